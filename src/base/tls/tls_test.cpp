/*
 * Runs TLS handshakes and transfers in one process over a Unix socketpair, so no port or network
 * is needed. Each test makes throwaway certificates, builds OpenSSL contexts from them, wraps the
 * two socket ends as plain connections and layers a TLS server and client on top. The contexts are
 * passed as raw pointers, so they are declared before the connections and outlive them in the
 * test. When both ends take part, one handshake runs in a second task, because each side needs the
 * other's bytes to go on. Results written by that task are read only after its wait group is done.
 */
#include "base/tls/tls.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/go.h"

namespace net = torvan::base::net;
namespace tls = torvan::base::tls;
using torvan::base::Deadline;
using torvan::base::Error;
using torvan::base::kNoDeadline;
namespace fs = std::filesystem;

namespace {

// A stream connection over one end of a socketpair, with read deadlines.
class FdConn : public net::Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { Close(); }
  // Waits in slices of at most 50 ms and reloads the descriptor and deadline each round, so a
  // Close or a new deadline from another thread is noticed without a wake-up. With 120 ms left it
  // polls 50, 50 and then about 20 ms before giving up.
  net::IoResult Read(std::span<char> p) override {
    for (;;) {
      int fd = fd_.load();
      if (fd < 0) return {0, net::ErrClosed};
      // -1 means no deadline. A deadline already past is clamped to 0, which still lets poll
      // report data that is ready.
      int timeout = -1;
      if (rdl_.load() != kNoDeadline.time_since_epoch().count()) {
        auto left = Deadline(Deadline::duration(rdl_.load())) - torvan::base::Now();
        timeout = std::max<int>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
      }
      pollfd pf{fd, POLLIN, 0};
      int r = poll(&pf, 1, timeout == -1 ? 50 : std::min(timeout, 50));
      if (r == 0) {
        // Only a slice that covered all the remaining time counts as expiry; after a shorter one
        // the loop goes on.
        if (timeout != -1 && timeout <= 50) return {0, net::ErrDeadline};
        continue;
      }
      ssize_t n = ::read(fd, p.data(), p.size());
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, torvan::base::ErrEOF};
      return {0, net::ErrClosed};
    }
  }
  // A stream socket may take only part of the data, so the loop sends the rest from the offset. On
  // failure the count tells how much went out before it.
  net::IoResult Write(std::string_view p) override {
    size_t off = 0;
    while (off < p.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the
      // whole test process.
      ssize_t n = ::send(fd_.load(), p.data() + off, p.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return {off, net::ErrClosed};
      off += static_cast<size_t>(n);
    }
    return {off, {}};
  }
  Error Close() override {
    // The exchange hands the descriptor to one caller only, so the destructor running after an
    // explicit Close does not close it twice.
    int fd = fd_.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    return {};
  }
  net::Addr LocalAddr() const override { return {"unix", "local"}; }
  net::Addr RemoteAddr() const override { return {"unix", "remote"}; }
  Error SetDeadline(Deadline t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(Deadline t) override {
    rdl_.store(t.time_since_epoch().count());
    return {};
  }
  // Write deadlines are accepted and ignored: a Write can block until the peer drains the socket.
  Error SetWriteDeadline(Deadline) override { return {}; }

 private:
  std::atomic<int> fd_;
  // Kept as a raw tick count so that it can be atomic and change while a Read is polling.
  std::atomic<Deadline::rep> rdl_{kNoDeadline.time_since_epoch().count()};
};

std::pair<net::ConnPtr, net::ConnPtr> rawPair() {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  return {std::make_shared<FdConn>(sv[0]), std::make_shared<FdConn>(sv[1])};
}

// Owns a temporary directory with a key and certificate for each side, removed with everything in
// it on destruction.
struct Certs {
  fs::path dir;
  Certs() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char t[] = "/tmp/tlstestXXXXXX";
    dir = mkdtemp(t);
    gen("server", "/CN=localhost");
    gen("client", "/CN=alice/O=Acme");
  }
  ~Certs() { fs::remove_all(dir); }
  // Makes a self-signed certificate, which can therefore serve as its own trust anchor. The key is
  // left unencrypted so that loading it asks for no passphrase, and the alternative name matches
  // the "localhost" the clients ask for. It returns void because ASSERT_EQ needs that.
  void gen(const std::string& name, const std::string& subj) {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '" +
                      subj + "' -addext 'subjectAltName=DNS:localhost' -keyout " + (dir / (name + ".key")).string() +
                      " -out " + (dir / (name + ".pem")).string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string pem(const std::string& n) const { return (dir / (n + ".pem")).string(); }
  std::string key(const std::string& n) const { return (dir / (n + ".key")).string(); }
};

std::shared_ptr<SSL_CTX> serverCtx(const Certs& c, bool requireClient) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), c.pem("server").c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), c.key("server").c_str(), SSL_FILETYPE_PEM), 1);
  if (requireClient) {
    SSL_CTX_load_verify_locations(ctx.get(), c.pem("client").c_str(), nullptr);
    // Without the second flag, a client that sends no certificate would still be let in.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

// With trustServer false the context gets no trust anchor while verification stays on, so the
// client rejects the server's certificate.
std::shared_ptr<SSL_CTX> clientCtx(const Certs& c, bool trustServer, bool withCert) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (trustServer) SSL_CTX_load_verify_locations(ctx.get(), c.pem("server").c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (withCert) {
    SSL_CTX_use_certificate_chain_file(ctx.get(), c.pem("client").c_str());
    SSL_CTX_use_PrivateKey_file(ctx.get(), c.key("client").c_str(), SSL_FILETYPE_PEM);
  }
  return ctx;
}

// Gives the slash-separated form that gen takes as its subject, so the two can be compared
// directly.
std::string subjectText(X509* x) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof(buf));
  return buf;
}

}  // namespace

TEST(TLSConn, HandshakeAndFullDuplexTransfer) {
  Certs certs;
  auto sctx = serverCtx(certs, false);
  auto cctx = clientCtx(certs, true, false);
  auto [a, b] = rawPair();
  auto srv = tls::Conn::Server(a, sctx.get());
  auto cli = tls::Conn::Client(b, cctx.get(), "localhost");

  Error serr;
  torvan::base::WaitGroup wg;
  wg.Add();
  torvan::base::Go([&] {
    serr = srv->Handshake();
    wg.Done();
  });
  ASSERT_FALSE(cli->Handshake()) << cli->Handshake().Text();
  ASSERT_TRUE(wg.WaitUntil(torvan::base::DeadlineIn(std::chrono::seconds(10))));
  ASSERT_FALSE(serr) << serr.Text();

  auto st = srv->State();
  EXPECT_TRUE(st.HandshakeComplete);
  EXPECT_EQ(st.Version, 0x0304);
  EXPECT_NE(st.CipherSuite, 0);
  EXPECT_EQ(st.ServerName, "localhost");
  // This server context never asks for a client certificate, so there is none to report.
  EXPECT_TRUE(st.PeerCertificates.empty());

  // Both sides write 1 MiB while reading the other's (no deadlock of the
  // reader and writer sharing one session).
  const std::string payload(1 << 20, 'x');
  // Writes in a separate task while the caller reads. If both ends wrote everything before
  // reading, the socket buffers could fill and block both.
  auto pump = [&](const std::shared_ptr<tls::Conn>& c, std::string* got) {
    torvan::base::WaitGroup w;
    w.Add();
    torvan::base::Go([&] {
      EXPECT_FALSE(c->Write(payload).err);
      w.Done();
    });
    std::vector<char> buf(64 * 1024);
    while (got->size() < payload.size()) {
      auto r = c->Read(std::span<char>(buf.data(), buf.size()));
      // An error leaves the received text short, which the comparison with the payload then
      // reports.
      if (r.err) break;
      got->append(buf.data(), r.n);
    }
    // The writer task holds references to locals of this call, so it must finish before they go.
    w.Wait();
  };
  std::string fromClient, fromServer;
  wg.Add();
  torvan::base::Go([&] {
    pump(srv, &fromClient);
    wg.Done();
  });
  pump(cli, &fromServer);
  ASSERT_TRUE(wg.WaitUntil(torvan::base::DeadlineIn(std::chrono::seconds(20))));
  EXPECT_EQ(fromClient, payload);
  EXPECT_EQ(fromServer, payload);

  // Close gives the peer end of stream.
  cli->Close();
  std::vector<char> buf(16);
  // The server has already read the full payload, so nothing is left ahead of the end of stream.
  auto r = srv->Read(std::span<char>(buf.data(), buf.size()));
  EXPECT_TRUE(r.err.Is(torvan::base::ErrEOF)) << r.err.Text();
}

TEST(TLSConn, ClientCertificateIsSeenByServer) {
  Certs certs;
  auto sctx = serverCtx(certs, true);
  auto cctx = clientCtx(certs, true, true);
  auto [a, b] = rawPair();
  auto srv = tls::Conn::Server(a, sctx.get());
  auto cli = tls::Conn::Client(b, cctx.get(), "localhost");
  torvan::base::WaitGroup wg;
  wg.Add();
  torvan::base::Go([&] {
    EXPECT_FALSE(cli->Handshake());
    wg.Done();
  });
  ASSERT_FALSE(srv->Handshake());
  wg.Wait();
  auto st = srv->State();
  // The client's certificate is self-signed, so it is the whole chain.
  ASSERT_EQ(st.PeerCertificates.size(), 1u);
  EXPECT_EQ(subjectText(st.PeerCertificates[0].get()), "/CN=alice/O=Acme");
}

TEST(TLSConn, HandshakeFailures) {
  Certs certs;
  {  // Client does not trust the server: both sides fail, nobody hangs.
    auto sctx = serverCtx(certs, false);
    auto cctx = clientCtx(certs, false, false);
    auto [a, b] = rawPair();
    auto srv = tls::Conn::Server(a, sctx.get());
    auto cli = tls::Conn::Client(b, cctx.get(), "localhost");
    torvan::base::WaitGroup wg;
    wg.Add();
    Error serr;
    torvan::base::Go([&] {
      serr = srv->Handshake();
      wg.Done();
    });
    Error cerr = cli->Handshake();
    EXPECT_TRUE(cerr);
    // Closing the client's end keeps the server from waiting for more handshake bytes.
    cli->Close();
    ASSERT_TRUE(wg.WaitUntil(torvan::base::DeadlineIn(std::chrono::seconds(10))));
    EXPECT_TRUE(serr);
    EXPECT_FALSE(srv->HandshakeComplete());
    // Reads and writes after a failed handshake report the failure.
    EXPECT_TRUE(srv->Write("x").err);
  }
  {  // A peer that never speaks: the read deadline ends the handshake.
    auto sctx = serverCtx(certs, false);
    // The other end stays open but unused, so the server sees silence and not an end of stream.
    auto [a, b] = rawPair();
    auto srv = tls::Conn::Server(a, sctx.get());
    // Set on the plain connection beneath the TLS one. The check below also needs the error to
    // keep its identity on the way up through the handshake.
    a->SetReadDeadline(torvan::base::DeadlineIn(std::chrono::milliseconds(100)));
    Error e = srv->Handshake();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Is(net::ErrDeadline)) << e.Text();
  }
}
