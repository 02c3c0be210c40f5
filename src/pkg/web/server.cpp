#include "pkg/web/server_impl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "base/timer.h"

namespace torvan::pkg::web {

namespace {

// Offers h2 and http/1.1 through the TLS protocol negotiation, h2 first: a
// client that offers both gets HTTP/2; one that upgrades to a WebSocket
// offers only http/1.1 (or nothing) and keeps HTTP/1.1.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  for (std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (n == want.size() && std::memcmp(in + i + 1, want.data(), n) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

bool Server::Impl::TrackSession(const std::shared_ptr<WsHandler>& h) {
  std::lock_guard l(ws_mu);
  if (closing.load()) return false;
  std::erase_if(ws_live, [](const std::weak_ptr<WsHandler>& w) { return w.expired(); });
  ws_live.push_back(h);
  ws_wg.Add(1);
  h->on_end = [w = weak_from_this()] {
    if (auto self = w.lock()) self->ws_wg.Done();
  };
  return true;
}

void Server::Impl::StopSessions() {
  std::vector<std::shared_ptr<WsHandler>> live;
  {
    std::lock_guard l(ws_mu);
    for (auto& w : ws_live)
      if (auto h = w.lock()) live.push_back(std::move(h));
    ws_live.clear();
  }
  for (auto& h : live) h->Stop();
  if (stop_cancel) stop_cancel();
}

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (ec) {
      if (self->closing.load() || !self->acceptor.is_open()) return;
      return self->Accept();
    }
    if (self->tls)
      StartTlsSession(self.get(), std::move(s), *self->tls);
    else
      StartSession(self.get(), std::move(s));
    self->Accept();
  });
}
namespace {

base::Error LoadTLS(ssl::context& ctx, const std::string& cert, const std::string& key, const std::string* ca) {
  SSL_CTX* s = ctx.native_handle();
  SSL_CTX_set_min_proto_version(s, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(s, SelectALPN, nullptr);
  beast::error_code ec;
  ctx.use_certificate_chain(asio::buffer(cert), ec);
  if (!ec) ctx.use_private_key(asio::buffer(key), ssl::context::pem, ec);
  if (!ec && SSL_CTX_check_private_key(s) != 1) {
    ERR_clear_error();
    return base::Error::New("tls: private key does not match public key");
  }
  if (ec) return base::Error::New("tls: " + ec.message());
  if (ca) {
    X509_STORE* store = SSL_CTX_get_cert_store(s);
    BIO* b = BIO_new_mem_buf(ca->data(), static_cast<int>(ca->size()));
    int n = 0;
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
      ++n;
    }
    BIO_free(b);
    ERR_clear_error();
    if (n == 0) return base::Error::New("tls: no certificate in the CA data");
    ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  return {};
}

}  // namespace

base::Error CheckTls(const TlsSettings& t) {
  ssl::context ctx(ssl::context::tls_server);
  return LoadTLS(ctx, t.cert, t.key, t.ca ? &*t.ca : nullptr);
}

base::Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& o, std::shared_ptr<Handler> handler) {
  auto impl = std::make_shared<Server::Impl>();
  std::tie(impl->stop, impl->stop_cancel) = base::WithCancel(base::Context::Background());
  impl->handler = std::move(handler);
  impl->read_timeout = o.read_timeout;
  impl->write_timeout = o.write_timeout;
  impl->ws_idle = o.ws_idle;
  impl->body_limit = o.body_limit;
  impl->stop_reply = o.stop_reply;
  if (o.listen && o.tls) {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    if (auto err = LoadTLS(*impl->tls, o.tls->cert, o.tls->key, o.tls->ca ? &*o.tls->ca : nullptr)) {
      impl->stop_cancel();
      return base::Unexpected(err);
    }
  }
  if (o.listen) {
    beast::error_code ec;
    auto addr = asio::ip::make_address(o.address, ec);
    if (ec) {
      impl->stop_cancel();
      return base::Unexpected(base::Error::New("listen tcp " + o.address + ": " + ec.message()));
    }
    tcp::endpoint ep(addr, static_cast<unsigned short>(o.port));
    impl->acceptor.open(ep.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      impl->stop_cancel();
      return base::Unexpected(base::Error::New("listen tcp :" + std::to_string(o.port) + ": " + ec.message()));
    }
    impl->port = impl->acceptor.local_endpoint().port();
    impl->Accept();
  }
  impl->work.emplace(impl->ioc.get_executor());
  int loops = 0;
  for (int i = 0; i < 2; ++i) {
    impl->threads.Add(1);
    // The I/O loop blocks in the kernel: it runs on the blocking pool, not
    // on a task worker.
    if (base::Go([impl] {
          base::Blocking([&] { impl->ioc.run(); });
          impl->threads.Done();
        }))
      ++loops;
    else
      impl->threads.Done();  // Close must not wait for a loop that never ran
  }
  if (loops == 0) {
    // Nothing would ever serve the port: the start fails. The pending
    // accept, aborted by the close, runs here and lets go of the server.
    impl->work.reset();
    impl->stop_cancel();
    impl->closing.store(true);
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->ioc.poll();
    return base::Unexpected(base::Error::New("web server: cannot start a task for its I/O"));
  }
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::move(impl);
  return s;
}

Reply ServerOptions::DefaultStopReply() {
  Reply r;
  r.status = 503;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = "server is shutting down";
  return r;
}

Server::~Server() { Close(std::chrono::seconds(3)); }

int Server::Port() const { return impl_ ? impl_->port : 0; }

const base::Context& Server::StopContext() const { return impl_->stop; }

void Server::Close(std::chrono::seconds requests) {
  if (closed_.exchange(true)) return;
  if (!impl_) return;
  auto impl = impl_;
  {
    std::lock_guard l(impl->ws_mu);
    impl->closing.store(true);
  }
  impl->StopSessions();
  asio::post(impl->accept_strand, [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  // Sessions end and requests in progress finish: their contexts ended
  // above, so waits in handlers return at once. The limit, shared by both,
  // is for a handler that does not look.
  auto limit = Clock::now() + requests;
  (void)impl->ws_wg.WaitUntil(limit);
  while (impl->inflight.load() > 0 && Clock::now() < limit) base::SleepFor(std::chrono::milliseconds(5));
  // What is left waits on something that the stop did not end: its client
  // is answered, and its connection closed, without it.
  impl->AbandonRunning();
  impl->CloseConns(kCloseGoingAway);
  // Those answers and the closing handshakes, each bounded by its own wait
  // for the peer.
  limit = Clock::now() + std::chrono::seconds(3);
  while ((impl->inflight.load() > 0 || impl->ws_open->load() > 0) && Clock::now() < limit)
    base::SleepFor(std::chrono::milliseconds(5));
  impl->work.reset();
  impl->ioc.stop();
  impl->threads.Wait();
  // The posted close may not have run before the loop stopped; nothing else
  // touches the acceptor now, and the port is free once Close returns.
  beast::error_code ec;
  impl->acceptor.close(ec);
}

}  // namespace torvan::pkg::web
