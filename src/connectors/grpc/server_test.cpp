// The gRPC server's chain (recovery, authentication before readiness, the
// Ping exemption), readiness following the broker, TLS material errors, TLS
// and mutual TLS handshakes, size limits and the client-identifier check.
#include "connectors/grpc/server.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_context.h>

#include "base/sync.h"
#include "connectors/grpc/middleware/recovery/recovery.h"
#include "connectors/testing.h"
#include "pkg/authentication/test_tokens.h"
#include "pkg/entities/errors.h"
#include "protobuf/grpc/client.h"

namespace torvan::connectors::grpc {
namespace {

namespace t = connectors::testing;
using base::Error;

// Port "0" lets the system pick a free port, so a test never depends on a fixed one being free;
// the port in use is read back with BoundPort().
config::Config Defaults() {
  config::Config c;
  c.Connectors.Grpc.Port = "0";
  c.SetVersion("v-test");
  return c;
}

// Accepts tokens signed with HS256 and the key that Token() uses; change the two together, or the
// "valid token" cases end as unauthenticated. A failure is reported with EXPECT because gtest's
// ASSERT macros need a function that returns void.
std::shared_ptr<services::authentication::Service> HmacAuth() {
  config::Config c;
  c.Authentication.Enable = true;
  c.Authentication.JwtConfig->SignatureType = "hs256";
  c.Authentication.JwtConfig->Key = "secret";
  auto [svc, err] = services::authentication::CreateAuthenticationService({}, c);
  EXPECT_FALSE(err) << err.Text();
  return svc;
}

// The bare token, which goes into the "authorization" metadata as it is, with no scheme word in
// front.
std::string Token() {
  return pkg::authentication::testing::SignHmac("HS256", "secret", {{"sub", "app"}});
}

// Null credentials mean plain text. Each call makes its own client for the given port on the
// loopback address.
std::shared_ptr<pg::TorvanClient> Client(int port, std::shared_ptr<::grpc::ChannelCredentials> creds = nullptr) {
  if (!creds) creds = ::grpc::InsecureChannelCredentials();
  ::grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  return pg::NewTorvanClient(::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), creds, args));
}

// The status of a Ping, a unary SendEvent and a SubscribeToEvents stream.
struct Codes {
  // The texts stay empty when the call succeeds, so a text check only makes sense next to a check
  // of the code.
  pg::Code ping, unary, stream;
  std::string unary_text, stream_text;
};
// Makes the three calls one after another under one absolute deadline, so together they take at
// most about 10 s. Each call has its own ClientContext, since grpc++ does not allow one to be
// reused for a second call.
Codes Call(pg::TorvanClient& c, const std::string& token) {
  Codes out{};
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    // An empty token sends no "authorization" entry at all, which is the "not supplied" case, not
    // an entry with an empty value.
    if (!token.empty()) ctx.AddMetadata("authorization", token);
    auto r = c.Ping(&ctx, pb::Empty());
    out.ping = r ? pg::Code::kOK : pg::CodeOf(r.error());
  }
  {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    if (!token.empty()) ctx.AddMetadata("authorization", token);
    auto r = c.SendEvent(&ctx, pb::Event());
    out.unary = r ? pg::Code::kOK : pg::CodeOf(r.error());
    if (!r) out.unary_text = r.error().Text();
  }
  {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    if (!token.empty()) ctx.AddMetadata("authorization", token);
    // Opening a stream can succeed on the client even though the server refuses the call; the
    // refusal then arrives as the result of the first Recv, so both places are looked at.
    auto st = c.SubscribeToEvents(&ctx, pb::Subscribe());
    if (!st) {
      out.stream = pg::CodeOf(st.error());
    } else {
      auto r = (*st)->Recv();
      out.stream = r ? pg::Code::kOK : pg::CodeOf(r.error());
      if (!r) out.stream_text = r.error().Text();
    }
  }
  return out;
}

TEST(GrpcServer, AuthenticationComesBeforeReadinessAndPingIsExempt) {
  t::LogCapture logs;
  // The broker starts out not ready, so NewServer stores false as the first readiness and logs the
  // "not accepting" line.
  auto broker = std::make_shared<t::FakeBroker>(false);
  Services svcs{nullptr, broker, HmacAuth(), logs.Factory()};
  auto s = NewServer(svcs, Defaults());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(broker->Registered(), 1);
  auto c = Client((*s)->BoundPort());
  const std::string tok = Token();
  // kUnimplemented is the sign of success for SendEvent and SubscribeToEvents here: the call
  // passed authentication and the readiness gate and reached a method with no engine behind it.
  const pg::Code kUnauth = pg::Code::kUnauthenticated, kUnavail = pg::Code::kUnavailable,
                 kNoEngine = pg::Code::kUnimplemented, kOK = pg::Code::kOK;

  struct Case {
    const char* name;
    bool ready;
    std::string token;
    pg::Code ping, unary, stream;
  };
  // The rows pin the order of the chain. In the first one both checks would fail: SendEvent stops
  // at authentication with kUnauth, while Ping skips authentication and stops at the readiness
  // gate with kUnavail. With the gate placed first, all three would be kUnavail.
  const Case cases[] = {
      {"not ready, no token", false, "", kUnavail, kUnauth, kUnauth},
      {"not ready, scheme word in front", false, "Bearer " + tok, kUnavail, kUnauth, kUnauth},
      {"not ready, valid token", false, tok, kUnavail, kUnavail, kUnavail},
      {"ready, no token", true, "", kOK, kUnauth, kUnauth},
      {"ready, valid token", true, tok, kOK, kNoEngine, kNoEngine},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Set reaches the server through the hook that NewServer registered, which stores the flag
    // read by the gate. The calls below start at once, so they rely on the new state being in
    // place when Set returns.
    broker->Set(cs.ready);
    auto got = Call(*c, cs.token);
    EXPECT_EQ(got.ping, cs.ping);
    EXPECT_EQ(got.unary, cs.unary) << got.unary_text;
    EXPECT_EQ(got.stream, cs.stream) << got.stream_text;
    // Code 14 is also what a client reports when it cannot connect; the text proves that the gate
    // itself answered.
    if (cs.unary == kUnavail) { EXPECT_EQ(got.unary_text, "grpc server is not ready to accept requests"); }
    if (cs.token.empty() && cs.unary == kUnauth) {
      EXPECT_EQ(got.unary_text, "Authorization token is not supplied");
      EXPECT_EQ(got.stream_text, "Authorization token is not supplied");
    }
  }
  EXPECT_FALSE(logs.Grep("grpc interface is not accepting traffic, waiting for broker").empty());
  EXPECT_FALSE(logs.Grep("grpc interface is accepting traffic").empty());
  // Port "0" is configured: the start line names the port the system chose.
  auto started = logs.Grep("started insecure grpc server at port ");
  // ASSERT rather than EXPECT, because started[0] is read next and would be out of range on an
  // empty result.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("\"port\":\"" + std::to_string((*s)->BoundPort()) + "\""), std::string::npos)
      << started[0];
  EXPECT_FALSE(logs.Grep("\"call\":\"/torvan.torvan/SubscribeToEvents\"").empty());

  (*s)->Close();
  // Close removes the hook and clears the readiness flag itself: the broker was last set to ready,
  // yet AcceptTraffic() is false. The destructor calls Close again later, which returns at once
  // because closed_ is already set.
  EXPECT_EQ(broker->Registered(), 0);
  EXPECT_FALSE((*s)->AcceptTraffic());
  EXPECT_FALSE(logs.Grep("grpc server shutdown completed").empty());
}

TEST(GrpcServer, WithoutAuthenticationNoMetadataIsNeededAndWithoutBrokerAllIsRefused) {
  auto broker = std::make_shared<t::FakeBroker>(true);
  auto s = NewServer(Services{nullptr, broker, nullptr, nullptr}, Defaults());
  ASSERT_TRUE(s) << s.error().Text();
  auto got = Call(*Client((*s)->BoundPort()), "");
  EXPECT_EQ(got.ping, pg::Code::kOK);
  EXPECT_EQ(got.unary, pg::Code::kUnimplemented);
  EXPECT_EQ(got.stream, pg::Code::kUnimplemented);

  // With no broker nothing ever raises the readiness flag from its initial false, so even Ping,
  // which needs no token, is refused by the gate.
  auto lone = NewServer(Services{}, Defaults());
  ASSERT_TRUE(lone);
  auto refused = Call(*Client((*lone)->BoundPort()), "");
  EXPECT_EQ(refused.ping, pg::Code::kUnavailable);
  EXPECT_EQ(refused.stream, pg::Code::kUnavailable);
}

// A gRPC call that carries no metadata at all (no user agent, no length):
// grpc++ clients always send some, so the call is made by hand over
// HTTP/2. With authentication on it is refused with code 3 before anything
// else, unary and streaming alike.
TEST(GrpcServer, CallWithoutAnyMetadataIsRefusedWithCodeThree) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  auto broker = std::make_shared<t::FakeBroker>(true);
  auto s = NewServer(Services{nullptr, broker, HmacAuth(), nullptr}, Defaults());
  ASSERT_TRUE(s) << s.error().Text();
  // A writable array, since mkstemp replaces the X characters in place; afterwards it holds the
  // real file name used in the curl command.
  char body[] = "/tmp/grpc-empty-XXXXXX";
  int fd = mkstemp(body);
  ASSERT_GE(fd, 0);
  // A gRPC message starts with a compression flag byte and a four-byte length, so five zero bytes
  // are a whole message of length 0. The count is given explicitly because the literal has a sixth
  // byte, its terminator.
  ASSERT_EQ(write(fd, "\0\0\0\0\0", 5), 5);  // one empty message, uncompressed
  close(fd);
  for (const char* method : {"SendEvent", "SubscribeToEvents"}) {
    SCOPED_TRACE(method);
    // A header given to curl with nothing after the colon is left out of the request, which
    // removes the ones curl adds by itself. "-D -" prints the response headers, where the
    // grpc-status is looked for, and the body is thrown away.
    std::string cmd = std::string("curl -s -m 10 -D - -o /dev/null --http2-prior-knowledge") +
                      " -H 'content-type: application/grpc' -H 'te: trailers' -H 'User-Agent:' -H 'Accept:' -H 'Content-Length:'" +
                      " --data-binary @" + body + " http://127.0.0.1:" + std::to_string((*s)->BoundPort()) +
                      "/torvan.torvan/" + method;
    std::string out = base::Blocking([&] {
      std::string o;
      // Reads until curl exits, bounded by its 10 s limit. If popen fails the output stays empty
      // and the checks below fail.
      if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) o.append(buf, n);
        pclose(f);
      }
      return o;
    });
    // The line end is part of the match, so the whole value is compared and not just its
    // beginning.
    EXPECT_NE(out.find("grpc-status: 3\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("grpc-message: Retrieving metadata is failed\r\n"), std::string::npos) << out;
  }
  unlink(body);
  (*s)->Close();
}

TEST(GrpcServer, RecoveryAnswersCodeTwoAndTheNextCallWorks) {
  // Runs the chain directly, with no server or network. Recovery comes first and so wraps the
  // rest: an exception from the handler unwinds through the gate to it. The gate's flag is true,
  // so calls get through to the handler.
  auto chain = middleware::ChainUnaryServer(
      {middleware::recovery::UnaryServerInterceptor({middleware::recovery::WithRecoveryHandler(recoveryFunc)}),
       middleware::UnaryTrafficServerInterceptor(std::make_shared<std::atomic<bool>>(true))});
  pg::UnaryServerInfo info{nullptr, "/torvan.torvan/SendEvent"};
  pg::UnaryHandler boom = [](pg::UnaryCall*, const pg::Message&) -> base::Result<pg::Message> {
    throw std::runtime_error("index out of range");
  };
  pg::UnaryHandler fine = [](pg::UnaryCall*, const pg::Message&) -> base::Result<pg::Message> {
    return pg::Message::Own(pb::Empty());
  };
  ::testing::internal::CaptureStdout();
  auto r = chain(nullptr, pg::Message(), info, boom);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "crashed\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), " value: index out of range: Error 200: server crushed and recovered");
  EXPECT_TRUE(r.error().Is(pkg::entities::ErrServerCrashed));
  EXPECT_EQ(pg::CodeOf(r.error()), pg::Code::kUnknown);  // a plain error
  // The same chain object is used again, which shows that a caught failure leaves nothing behind
  // that blocks later calls.
  EXPECT_TRUE(chain(nullptr, pg::Message(), info, fine));

  // Without a handler: code 13 with the failure's text.
  auto bare = middleware::recovery::UnaryServerInterceptor();
  auto r2 = bare(nullptr, pg::Message(), info, boom);
  ASSERT_FALSE(r2);
  EXPECT_EQ(pg::CodeOf(r2.error()), pg::Code::kInternal);
  EXPECT_EQ(r2.error().Text(), "index out of range");
}

TEST(GrpcServer, TLSMaterialErrorsAndModes) {
  t::Certs certs;
  ASSERT_TRUE(certs.ok) << "openssl req failed";
  struct Case {
    const char* name;
    std::string cert, key, ca;  // file names; "" unset
    std::string ca_data;
    std::string error;          // expected prefix of the error; "" starts
  };
  const std::string tail = ": Error 201: error on loading TLS keys";
  // Without a certificate the mode is insecure and no TLS material is read, so the first two rows
  // start. The certificate is read before the key and the pair is checked before the CA, so each
  // later row supplies good material up to the step it wants to fail.
  const Case cases[] = {
      {"key only: insecure", "", certs.server_key, "", "", ""},
      {"ca only: insecure", "", "", certs.ca, "", ""},
      {"missing cert file", "/nonexistent/cert.pem", certs.server_key, "", "", "invalid cert data : "},
      {"missing key file", certs.server, "/nonexistent/key.pem", "", "", "invalid key data: "},
      {"key of another certificate", certs.server, certs.client_key, "", "", "error creating c509k certification: "},
      {"ca without a certificate", certs.server, certs.server_key, "", "not a certificate",
       "credentials: failed to append certificates" + tail},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A fresh configuration for each row, so that file names from an earlier row do not carry
    // over.
    auto cfg = Defaults();
    cfg.Security.Cert->Filename = cs.cert;
    cfg.Security.Key->Filename = cs.key;
    cfg.Security.Ca->Filename = cs.ca;
    cfg.Security.Ca->Data = cs.ca_data;
    auto s = NewServer(Services{}, cfg);
    if (cs.error.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s);
    // Prefix and suffix are checked separately because the text between them comes from the system
    // or from OpenSSL. The CA row has nothing in between, so its expected prefix is the full
    // error.
    EXPECT_EQ(s.error().Text().rfind(cs.error, 0), 0u) << s.error().Text();
    EXPECT_TRUE(s.error().Text().ends_with(tail)) << s.error().Text();
    EXPECT_TRUE(s.error().Is(pkg::entities::ErrLoadTLSKeys));
  }
}

// Without a certificate the client only verifies the server; with one it also presents itself, as
// mutual TLS requires. The key is read only when a certificate is given.
std::shared_ptr<::grpc::ChannelCredentials> Tls(const t::Certs& c, const std::string& cert = "",
                                                const std::string& key = "") {
  ::grpc::SslCredentialsOptions o;
  o.pem_root_certs = t::ReadFile(c.ca);
  if (!cert.empty()) {
    o.pem_cert_chain = t::ReadFile(cert);
    o.pem_private_key = t::ReadFile(key);
  }
  return ::grpc::SslCredentials(o);
}

// Ping needs neither a token nor an engine, so with a ready broker kOK means that the transport
// works. The deadline bounds the wait when a handshake fails.
pg::Code PingCode(pg::TorvanClient& c) {
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto r = c.Ping(&ctx, pb::Empty());
  return r ? pg::Code::kOK : pg::CodeOf(r.error());
}

TEST(GrpcServer, TLSAndMutualTLSHandshakes) {
  t::Certs certs;
  ASSERT_TRUE(certs.ok);
  auto broker = std::make_shared<t::FakeBroker>(true);
  t::LogCapture logs;

  auto cfg = Defaults();
  cfg.Security.Cert->Filename = certs.server;
  // The certificate comes from a file and the key as inline data, so both sources are covered by
  // one start.
  cfg.Security.Key->Data = t::ReadFile(certs.server_key);
  auto tls = NewServer(Services{nullptr, broker, nullptr, logs.Factory()}, cfg);
  ASSERT_TRUE(tls) << tls.error().Text();
  int tls_port = (*tls)->BoundPort();
  EXPECT_EQ(PingCode(*Client(tls_port, Tls(certs))), pg::Code::kOK);
  EXPECT_EQ(PingCode(*Client(tls_port)), pg::Code::kUnavailable);  // plain text to a TLS port
  EXPECT_FALSE(logs.Grep("started TLS secured grpc server at port ").empty());
  // TLS 1.1 is refused; TLS 1.2 is taken.
  auto handshake = [&](const char* version) {
    std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(tls_port) + " " + version +
                      " </dev/null 2>/dev/null | grep -q '^New, TLSv1.2, Cipher is'";
    // The status of a pipeline is that of its last command, here grep, so 0 means that the
    // expected session line was printed.
    return std::system(cmd.c_str()) == 0;
  };
  EXPECT_FALSE(handshake("-tls1_1"));
  EXPECT_TRUE(handshake("-tls1_2"));

  // Adding a CA to the same certificate and key is all that turns the mode from TLS into mutual
  // TLS.
  cfg.Security.Ca->Filename = certs.ca;
  auto mtls = NewServer(Services{nullptr, broker, nullptr, logs.Factory()}, cfg);
  ASSERT_TRUE(mtls) << mtls.error().Text();
  int mport = (*mtls)->BoundPort();
  EXPECT_FALSE(logs.Grep("started mTLS secured grpc server at port ").empty());
  EXPECT_EQ(PingCode(*Client(mport, Tls(certs, certs.client, certs.client_key))), pg::Code::kOK);
  EXPECT_EQ(PingCode(*Client(mport, Tls(certs))), pg::Code::kUnavailable);
  // A client certificate that does not verify against the configured CA is refused in the same way
  // as a missing one.
  EXPECT_EQ(PingCode(*Client(mport, Tls(certs, certs.other_client, certs.other_client_key))),
            pg::Code::kUnavailable);
}

TEST(GrpcServer, PortInUseEndsTheStartAndBodyLimitRefusesLargeMessages) {
  auto cfg = Defaults();
  // NewServer takes a limit other than the built-in one as set; the built-in one would be replaced
  // by the size derived from the broker's limits.
  cfg.Connectors.Grpc.BodyLimit = 1024;
  auto broker = std::make_shared<t::FakeBroker>(true);
  auto first = NewServer(Services{nullptr, broker, nullptr, nullptr}, cfg);
  ASSERT_TRUE(first);
  // The first server is still listening on this port. The second start fails only because
  // NewServer turns port reuse off; with it on, both could bind the same port.
  cfg.Connectors.Grpc.Port = std::to_string((*first)->BoundPort());
  auto second = NewServer(Services{nullptr, broker, nullptr, nullptr}, cfg);
  EXPECT_FALSE(second);

  auto c = Client((*first)->BoundPort());
  ::grpc::ClientContext ctx;
  pb::Event big;
  // 2048 bytes exceed the limit of 1024, so grpc refuses the message before SendEvent runs;
  // otherwise the code would be kUnimplemented, as for the 100-byte message below.
  big.Body = std::string(2048, 'x');
  auto r = c->SendEvent(&ctx, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(pg::CodeOf(r.error()), pg::Code::kResourceExhausted);
  ::grpc::ClientContext small_ctx;
  pb::Event small;
  small.Body = std::string(100, 'x');
  auto ok = c->SendEvent(&small_ctx, small);
  EXPECT_EQ(ok ? pg::Code::kOK : pg::CodeOf(ok.error()), pg::Code::kUnimplemented);  // past the limit check
}

TEST(GrpcServer, ValidateClientID) {
  struct Case {
    std::string id;
    bool ok;
  };
  // "-" and "---x" pass because no rule singles out the first character. "é" fails because it is
  // encoded in bytes above the ASCII range, and the check goes byte by byte.
  const Case cases[] = {{"abc_DEF-123", true}, {"-", true}, {"", false}, {"a.b", false},
                        {"a b", false},        {"é", false}, {"---x", true}, {"a/b", false}};
  for (const auto& c : cases) {
    Error err = Server::validateClientID(c.id);
    // An Error is true when it holds a failure, so !err means that the identifier was accepted.
    EXPECT_EQ(!err, c.ok) << c.id;
    if (err) { EXPECT_EQ(err.Text(), "invalid clientID, must be alphanumeric and can contain '_' or '-'"); }
  }
}

}  // namespace
}  // namespace torvan::connectors::grpc
