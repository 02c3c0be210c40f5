#include "connectors/grpc/server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <iostream>
#include <utility>

#include <grpcpp/impl/service_type.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "config/limits.h"
#include "connectors/grpc/middleware/recovery/recovery.h"
#include "services/authorization/authorization.h"
#include "pkg/entities/errors.h"
#include "protobuf/grpc/schema.h"

namespace torvan::connectors::grpc {

namespace entities = torvan::pkg::entities;

namespace {

const base::Error ErrNoPatternService = pg::StatusError(pg::Code::kUnimplemented, "the pattern service is not available");

// "<message>: Error 201: error on loading TLS keys", recognised as error 201.
base::Error TLSError(const std::string& message) {
  return base::Error::WithCause(message + ": " + entities::ErrLoadTLSKeys.Text(), entities::ErrLoadTLSKeys);
}

std::string OpenSSLText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "invalid PEM data";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Checks that the PEM texts hold a certificate and the private key that
// belongs to it.
base::Error CheckKeyPair(const std::string& cert, const std::string& key) {
  BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (!x) return base::Error::New("tls: failed to find any PEM data in certificate input: " + OpenSSLText());
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!k) {
    X509_free(x);
    return base::Error::New("tls: failed to find any PEM data in key input: " + OpenSSLText());
  }
  int ok = X509_check_private_key(x, k);
  X509_free(x);
  EVP_PKEY_free(k);
  if (ok != 1) {
    ERR_clear_error();
    return base::Error::New("tls: private key does not match public key");
  }
  return {};
}

// How many certificates of the PEM text load.
int CountCertificates(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    ++n;
    X509_free(x);
  }
  ERR_clear_error();
  BIO_free(b);
  return n;
}

const char* ModeText(config::SecurityModeType m) {
  switch (m) {
    case config::kSecurityModeTLS:
      return "started TLS secured grpc server at port ";
    case config::kSecurityModeMTLS:
      return "started mTLS secured grpc server at port ";
    default:
      return "started insecure grpc server at port ";
  }
}

// The transport credentials of the security mode.
base::Result<std::shared_ptr<::grpc::ServerCredentials>> Credentials(const config::SecurityConfig& sec) {
  auto mode = sec.Mode();
  if (mode == config::kSecurityModeNone) return ::grpc::InsecureServerCredentials();
  auto cert = sec.Cert->Get();
  if (!cert) return base::Unexpected(TLSError("invalid cert data : " + cert.error().Text()));
  auto key = sec.Key->Get();
  if (!key) return base::Unexpected(TLSError("invalid key data: " + key.error().Text()));
  if (auto err = CheckKeyPair(*cert, *key)) return base::Unexpected(TLSError("error creating c509k certification: " + err.Text()));
  ::grpc::SslServerCredentialsOptions o(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  o.pem_key_cert_pairs.push_back({*key, *cert});
  if (mode == config::kSecurityModeMTLS) {
    auto ca = sec.Ca->Get();
    if (!ca) return base::Unexpected(TLSError("invalid ca data: " + ca.error().Text()));
    if (CountCertificates(*ca) == 0) return base::Unexpected(TLSError("credentials: failed to append certificates"));
    o.pem_root_certs = *ca;
    o.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  // grpc's TLS stack accepts TLS 1.2 and 1.3 only.
  return ::grpc::SslServerCredentials(o);
}

// Every method of "torvan.torvan" is a callback method; the reflection
// service is the only one grpc serves on its sync threads, one call per
// thread. A few of them at most.
constexpr int kSyncThreads = 4;

int ClampSize(int64_t n) { return n <= 0 ? -1 : (n > INT_MAX ? INT_MAX : static_cast<int>(n)); }

// How long Close lets the calls it ended write their status before the
// service answers what is left with code 14 and cancels it (a call whose
// operation does not return in time: a wait in the engine that nothing
// ends).
constexpr auto kStopGrace = std::chrono::seconds(2);

const base::Error ErrShuttingDown = pg::StatusError(pg::Code::kUnavailable, std::string(pg::kShuttingDown));

}  // namespace

// The streaming methods, recorded while open so that Close can finish them
// with code 14: a stream ended by grpc's own stop would end with code 1 or
// 13, and a subscription ended from inside with code 0, neither of which
// tells the client to go elsewhere.
class Server::LiveStreams final : public pg::TorvanStreams {
 public:
  explicit LiveStreams(pg::TorvanStreams* impl) : impl_(impl) {}

  void SendEventsStream(std::shared_ptr<pg::CallbackStream> s) override { impl_->SendEventsStream(Track(s)); }
  void SubscribeToEvents(pb::Subscribe req, std::shared_ptr<pg::CallbackStream> s) override {
    impl_->SubscribeToEvents(std::move(req), Track(s));
  }
  void SubscribeToRequests(pb::Subscribe req, std::shared_ptr<pg::CallbackStream> s) override {
    impl_->SubscribeToRequests(std::move(req), Track(s));
  }
  void StreamQueueMessage(std::shared_ptr<pg::CallbackStream> s) override { impl_->StreamQueueMessage(Track(s)); }
  void QueuesDownstream(std::shared_ptr<pg::CallbackStream> s) override { impl_->QueuesDownstream(Track(s)); }
  void QueuesUpstream(std::shared_ptr<pg::CallbackStream> s) override { impl_->QueuesUpstream(Track(s)); }

  // Finishes every open stream, and every one that opens from now on.
  void FinishAll(const base::Error& status) {
    std::vector<std::shared_ptr<pg::CallbackStream>> open;
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      for (auto& w : live_)
        if (auto s = w.lock()) open.push_back(std::move(s));
      live_.clear();
    }
    for (auto& s : open) s->Finish(status);
  }

 private:
  std::shared_ptr<pg::CallbackStream>& Track(std::shared_ptr<pg::CallbackStream>& s) {
    bool stopped;
    {
      std::lock_guard l(mu_);
      stopped = stopped_;
      if (!stopped) {
        // Streams that ended are dropped now and then, so the list stays
        // near the number of open ones.
        if (live_.size() >= 2 * swept_ + 64) {
          std::erase_if(live_, [](const std::weak_ptr<pg::CallbackStream>& w) { return w.expired(); });
          swept_ = live_.size();
        }
        live_.push_back(s);
      }
    }
    if (stopped) s->Finish(ErrShuttingDown);
    return s;
  }

  pg::TorvanStreams* impl_;
  base::Mutex mu_;
  std::vector<std::weak_ptr<pg::CallbackStream>> live_;
  size_t swept_ = 0;
  bool stopped_ = false;
};

base::Error recoveryFunc(std::exception_ptr failure) {
  std::cout << "crashed" << std::endl;
  return base::Error::WithCause(" value: " + middleware::recovery::FailureText(failure) + ": " +
                                    entities::ErrServerCrashed.Text(),
                                entities::ErrServerCrashed);
}

base::Error Server::validateClientID(std::string_view id) {
  static const base::Error kInvalid =
      base::Error::New("invalid clientID, must be alphanumeric and can contain '_' or '-'");
  if (id.empty()) return kInvalid;
  for (unsigned char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return kInvalid;
  return {};
}

base::Result<std::unique_ptr<Server>> NewServer(const Services& services, const config::Config& cfg) {
  std::unique_ptr<Server> s(new Server());
  s->options_ = options{cfg.Connectors.Grpc.Port, cfg.Security, cfg.Connectors.Grpc.BodyLimit,
                        cfg.Connectors.Grpc.SubBuffSize};
  s->services_ = services;
  s->logger_ = services.NewLogger("grpc");
  auto fail = [&](const base::Error& err) {
    s->logger_.Errorw(" error grpc server", "error", err.Text());
    s->closed_.store(true);  // never served: nothing to shut down
    return base::Unexpected(err);
  };

  // configureServer: limits, credentials, chains, reflection.
  auto creds = Credentials(s->options_.security);
  if (!creds) return fail(creds.error());
  if (auto err = pg::EnableServerReflection()) return fail(err);
  namespace mw = middleware;
  namespace rc = middleware::recovery;
  std::vector<rc::Option> ro{rc::WithRecoveryHandler(recoveryFunc)};
  pg::ServiceOptions so;
  so.unary = mw::ChainUnaryServer({rc::UnaryServerInterceptor(ro), mw::UnaryLoggerServerInterceptor(s->logger_),
                                   mw::UnaryAuthServerInterceptor(services.Authentication),
                                   mw::UnaryTrafficServerInterceptor(s->acceptTraffic_, s->calls_)});
  s->live_ = std::make_shared<Server::LiveStreams>(s.get());
  so.streams = s->live_.get();
  so.callback = mw::ChainStreamServer({rc::StreamServerInterceptor(ro), mw::StreamLoggerServerInterceptor(s->logger_),
                                       mw::StreamAuthServerInterceptor(services.Authentication, s->claims_),
                                       mw::StreamTrafficServerInterceptor(s->acceptTraffic_)});
  so.callback.recover = rc::RecoverFrom(ro);
  s->service_ = pg::NewTorvanService(s.get(), std::move(so));

  // runServer: the listener on every interface; the service's calls arrive
  // on its own completion queue.
  ::grpc::ServerBuilder b;
  // A port held by another process ends the start, as with any listener.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Only reflection is left on grpc's sync threads, one poller and a
  // bounded few threads.
  b.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  b.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  b.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 1);
  ::grpc::ResourceQuota quota("torvan-grpc");
  quota.SetMaxThreads(kSyncThreads);
  b.SetResourceQuota(quota);
  // A message the broker could never carry is refused as it arrives; a
  // BodyLimit other than the built-in one is taken as set.
  int64_t receive = s->options_.maxSize;
  if (receive <= 0 || receive == config::GrpcConfig{}.BodyLimit) receive = config::MaxRequestBytes(cfg);
  b.SetMaxReceiveMessageSize(ClampSize(receive));
  b.SetMaxSendMessageSize(ClampSize(s->options_.maxSize));
  b.AddListeningPort("0.0.0.0:" + s->options_.port, *creds, &s->bound_port_);
  s->grpcServer_ = s->service_->BuildAndStart(b);
  if (!s->grpcServer_ || s->bound_port_ == 0) {
    s->service_->Shutdown(std::chrono::system_clock::now());
    s->grpcServer_ = nullptr;
    return fail(base::Error::New("listen tcp :" + s->options_.port + ": bind: address already in use or not available"));
  }
  // The port listened on: the configured one, or the one the system chose
  // for "0".
  s->logger_.Warnw(ModeText(s->options_.security.Mode()), "port", std::to_string(s->bound_port_));

  if (services.Broker) {
    s->acceptTraffic_->store(services.Broker->IsReady());
    s->UpdateBrokerStatus(s->acceptTraffic_->load());
    Server* self = s.get();
    services.Broker->RegisterToNotifyState("grpc", [self](bool ready) { self->UpdateBrokerStatus(ready); });
    s->hooked_ = true;
  }
  return s;
}

Server::~Server() { Close(); }

void Server::Close() {
  if (closed_.exchange(true)) return;
  acceptTraffic_->store(false);
  if (hooked_ && services_.Broker) services_.Broker->UnRegisterToNotifyState("grpc");
  if (grpcServer_) {
    StopCalls();
    service_->Shutdown(std::chrono::system_clock::now() + kStopGrace);
  }
  logger_.Warnw("grpc server shutdown completed");
}

void Server::StopCalls() {
  calls_->CancelAll();
  if (live_) live_->FinishAll(ErrShuttingDown);
}

void Server::UpdateBrokerStatus(bool ready) {
  acceptTraffic_->store(ready);
  if (ready)
    logger_.Warnw("grpc interface is accepting traffic");
  else
    logger_.Warnw("grpc interface is not accepting traffic, waiting for broker");
}

// ---- methods that need no pattern service ----

base::Result<pb::PingResult> Server::Ping(pg::UnaryCall*, pb::Empty*) {
  config::ServerState st;
  if (services_.AppConfig) {
    const auto& c = *services_.AppConfig;
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    st = {c.Host, c.GetVersion(), c.StartTime(), now - c.StartTime()};
  } else {
    st = config::GetServerState();
  }
  pb::PingResult r;
  r.Host = st.Host;
  r.Version = st.Version;
  r.ServerStartTime = st.ServerStartTime;
  r.ServerUpTimeSeconds = st.ServerUpTimeSeconds;
  return r;
}

base::Result<pb::QueuesInfoResponse> Server::QueuesInfo(pg::UnaryCall* call, pb::QueuesInfoRequest* req) {
  if (!services_.Broker) return base::Unexpected(base::Error::New("broker service is not available"));
  auto qs = services_.Broker->GetQueues(call->ctx);
  if (!qs) return base::Unexpected(qs.error());
  auto kept = qs->Filter(req->QueueName);
  // With access control on, only the queues the caller may read are shown.
  std::erase_if(kept.queues, [&](const auto& q) { return !services::authorization::MayReadQueue(call->ctx, q.Name); });
  pb::QueuesInfo info;
  info.TotalQueue = static_cast<int32_t>(kept.queues.size());
  for (const auto& q : kept.queues) {
    info.Sent += q.Sent;
    info.Delivered += q.Delivered;
    info.Waiting += q.Waiting;
    pb::QueueInfo qi;
    qi.Name = q.Name;
    qi.Messages = q.Messages;
    qi.Bytes = q.Bytes;
    qi.FirstSequence = q.FirstSequence;
    qi.LastSequence = q.LastSequence;
    qi.Sent = q.Sent;
    qi.Delivered = q.Delivered;
    qi.Waiting = q.Waiting;
    qi.Subscribers = q.Subscribers;
    info.Queues.push_back(std::move(qi));
  }
  pb::QueuesInfoResponse r;
  r.RefRequestID = req->RequestID;
  r.Info = std::move(info);
  return r;
}

// ---- methods of the queue engine, not built into this server yet ----


base::Error Server::QueuesDownstream(pg::Torvan_QueuesDownstreamServer&) { return ErrNoPatternService; }
base::Error Server::QueuesUpstream(pg::Torvan_QueuesUpstreamServer&) { return ErrNoPatternService; }
base::Error Server::SendEventsStream(pg::Torvan_SendEventsStreamServer&) { return ErrNoPatternService; }
base::Error Server::StreamQueueMessage(pg::Torvan_StreamQueueMessageServer&) { return ErrNoPatternService; }
base::Error Server::SubscribeToEvents(pb::Subscribe*, pg::Torvan_SubscribeToEventsServer&) { return ErrNoPatternService; }
base::Error Server::SubscribeToRequests(pb::Subscribe*, pg::Torvan_SubscribeToRequestsServer&) { return ErrNoPatternService; }

}  // namespace torvan::connectors::grpc
