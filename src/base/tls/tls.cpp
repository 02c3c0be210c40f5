/*
 * Runs TLS between a caller and a raw connection, with OpenSSL working only on two memory buffers.
 * Bytes read from raw_ are fed into rbio_, and whatever OpenSSL leaves in wbio_ is flushed to
 * raw_; Read and Write run the handshake first if it is not done. mu_ covers the OpenSSL calls but
 * is released for network reads and writes, so one blocked direction does not stop the other.
 * readMu_ and rawWriteMu_ are taken before mu_, and new code must keep that order.
 */
#include "base/tls/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

namespace torvan::base::tls {

namespace {

// Caps one raw read, not a record: if a record is still incomplete, OpenSSL asks for more and
// fillIn runs again.
constexpr size_t kReadChunk = 16 * 1024;

// Pass upRef as true for a borrowed pointer, which then gains its own reference, and false to hand
// over a reference the caller already owns.
X509Ref ref(X509* x, bool upRef) {
  if (!x) return nullptr;
  if (upRef) X509_up_ref(x);
  return X509Ref(x, X509_free);
}

}  // namespace

// Removes the entries oldest first and joins them with "; ". OpenSSL keeps this queue per thread,
// so it has to be read on the thread where the call failed.
std::string LastErrorText(const std::string& fallback) {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? fallback : out;
}

Conn::Conn(net::ConnPtr raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // An empty input buffer then means "try again" and not end of stream, which is what makes
  // OpenSSL report WANT_READ and lets the loops below fetch more bytes.
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);  // ssl_ owns both
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
}

// Returns null when OpenSSL cannot create the session. No bytes move here; the handshake waits for
// Handshake or the first Read or Write.
std::shared_ptr<Conn> Conn::Server(net::ConnPtr raw, SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return nullptr;
  SSL_set_accept_state(ssl);
  return std::shared_ptr<Conn>(new Conn(std::move(raw), ssl));
}

std::shared_ptr<Conn> Conn::Client(net::ConnPtr raw, SSL_CTX* ctx, const std::string& serverName) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return nullptr;
  SSL_set_connect_state(ssl);
  if (!serverName.empty()) {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    if (SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER) SSL_set1_host(ssl, serverName.c_str());
  }
  return std::shared_ptr<Conn>(new Conn(std::move(raw), ssl));
}

// Copies the output under mu_ and sends it after releasing mu_, so a slow peer does not block
// readers. The caller's hold on rawWriteMu_ keeps chunks going out in the order they were taken.
Error Conn::flushOutLocked() {
  std::string out;
  {
    std::lock_guard<base::Mutex> g(mu_);
    size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) return {};
    out.resize(pending);
    int n = BIO_read(wbio_, out.data(), static_cast<int>(pending));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (out.empty()) return {};
  auto r = raw_->Write(out);
  return r.err;
}

// Waits on the network without mu_, so writers can go on meanwhile. Callers hold readMu_,
// otherwise two chunks could enter rbio_ in the wrong order.
Error Conn::fillIn() {
  std::vector<char> buf(kReadChunk);
  auto r = raw_->Read(std::span<char>(buf.data(), buf.size()));
  if (r.n > 0) {
    std::lock_guard<base::Mutex> g(mu_);
    BIO_write(rbio_, buf.data(), static_cast<int>(r.n));
    return {};
  }
  // A read that gives neither bytes nor an error counts as end of stream, which keeps the callers'
  // loops from spinning.
  return r.err ? r.err : ErrEOF;
}

// Holding readMu_ throughout makes a second caller wait and then get the stored outcome. A failure
// is kept as well, so later calls return the same error without trying again.
Error Conn::Handshake() {
  std::lock_guard<base::Mutex> rg(readMu_);
  {
    std::lock_guard<base::Mutex> g(mu_);
    if (handshakeDone_) return {};
    if (handshakeErr_) return handshakeErr_;
  }
  for (;;) {
    int r, err;
    {
      std::lock_guard<base::Mutex> g(mu_);
      // SSL_get_error also looks at the thread's error queue, so a leftover entry could make this
      // call's result look like a failure.
      ERR_clear_error();
      r = SSL_do_handshake(ssl_);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    Error werr;
    {
      std::lock_guard<base::Mutex> wg(rawWriteMu_);
      // Flushes before the result is examined: the peer must receive our messages before it can
      // answer, and a failed handshake may have left an alert to send.
      werr = flushOutLocked();
    }
    std::lock_guard<base::Mutex> g2(mu_);
    if (r == 1) {
      if (werr) return handshakeErr_ = werr;
      handshakeDone_ = true;
      return {};
    }
    if (err == SSL_ERROR_WANT_READ) {
      if (werr) return handshakeErr_ = werr;
      // Lets go of mu_ during the blocking read. It must be locked again before any exit, because
      // the guard g2 unlocks it at the end of the scope.
      mu_.unlock();
      Error e = fillIn();
      mu_.lock();
      if (e) {
        if (e.Is(ErrEOF)) e = Error::New("tls: handshake failed: EOF");
        return handshakeErr_ = e;
      }
      continue;
    }
    // The flush above has already emptied wbio_, so it is enough to try again.
    if (err == SSL_ERROR_WANT_WRITE) continue;
    return handshakeErr_ = Error::New("tls: " + LastErrorText("handshake failure"));
  }
}

bool Conn::HandshakeComplete() const {
  std::lock_guard<base::Mutex> g(mu_);
  return handshakeDone_;
}

ConnectionState Conn::State() const {
  std::lock_guard<base::Mutex> g(mu_);
  ConnectionState st;
  st.HandshakeComplete = handshakeDone_;
  if (!handshakeDone_) return st;
  st.Version = static_cast<uint16_t>(SSL_version(ssl_));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) {
    st.CipherSuite = SSL_CIPHER_get_protocol_id(c);
    if (const char* n = SSL_CIPHER_standard_name(c)) st.CipherSuiteName = n;
  }
  if (const char* sn = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) st.ServerName = sn;
  X509* leaf = SSL_get1_peer_certificate(ssl_);
  // The get1 call returned a reference of our own, so it is handed over; the chain entries below
  // are borrowed and need one more.
  if (leaf) st.PeerCertificates.push_back(ref(leaf, false));
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
    for (int i = 0; i < sk_X509_num(chain); i++) {
      X509* x = sk_X509_value(chain, i);
      // OpenSSL includes the leaf in the chain on the client side but not on the server side;
      // skipping it here lists it once in both cases.
      if (leaf && X509_cmp(x, leaf) == 0) continue;
      st.PeerCertificates.push_back(ref(x, true));
    }
  }
  return st;
}

net::IoResult Conn::Read(std::span<char> p) {
  if (!HandshakeComplete()) {
    // Has to come before readMu_ is locked below, since Handshake locks it too.
    if (Error e = Handshake()) return {0, e};
  }
  if (p.empty()) return {};
  std::lock_guard<base::Mutex> rg(readMu_);
  for (;;) {
    int n, err;
    bool pendingOut;
    {
      std::lock_guard<base::Mutex> g(mu_);
      ERR_clear_error();
      // The cap keeps the length within an int; a larger buffer is just filled less.
      n = SSL_read(ssl_, p.data(), static_cast<int>(std::min<size_t>(p.size(), 1 << 30)));
      err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
      pendingOut = BIO_ctrl_pending(wbio_) > 0;
    }
    if (pendingOut) {
      // Reading can also produce output, such as a key update reply. The flag is set before the
      // lock is tried: if a writer holds the lock, it finds the flag in unlockWrite and sends the
      // data.
      flushWanted_.store(true);
      if (rawWriteMu_.try_lock()) unlockWrite();
    }
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (err == SSL_ERROR_ZERO_RETURN) return {0, ErrEOF};
    if (err == SSL_ERROR_WANT_READ) {
      if (Error e = fillIn()) return {0, e};
      continue;
    }
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) {
      std::string t = LastErrorText("");
      if (t.empty()) return {0, ErrEOF};
      return {0, Error::New("tls: " + t)};
    }
    return {0, Error::New("tls: " + LastErrorText("read failure"))};
  }
}

net::IoResult Conn::Write(std::string_view p) {
  if (!HandshakeComplete()) {
    if (Error e = Handshake()) return {0, e};
  }
  // Held from encryption to flush, so records leave in the order they were encrypted.
  rawWriteMu_.lock();
  {
    std::unique_lock<base::Mutex> g(mu_);
    if (closed_) {
      g.unlock();
      unlockWrite();
      return {0, net::ErrClosed};
    }
    size_t off = 0;
    // The whole message is encrypted into wbio_ before the flush. SSL_write may take less than
    // offered, so off advances by what it accepted.
    while (off < p.size()) {
      ERR_clear_error();
      int n = SSL_write(ssl_, p.data() + off, static_cast<int>(std::min<size_t>(p.size() - off, 1 << 20)));
      if (n <= 0) {
        Error e = Error::New("tls: " + LastErrorText("write failure"));
        // mu_ goes first, because unlockWrite may flush, and flushing locks mu_.
        g.unlock();
        unlockWrite();
        return {0, e};
      }
      off += static_cast<size_t>(n);
    }
  }
  Error e = flushOutLocked();
  unlockWrite();
  if (e) return {0, e};
  return {p.size(), {}};
}

void Conn::unlockWrite() {
  for (;;) {
    while (flushWanted_.exchange(false)) (void)flushOutLocked();
    rawWriteMu_.unlock();
    // Checks again after unlocking: a reader may set the flag after the loop saw it clear, yet
    // fail its try_lock because the lock was still held. Without this check that output would wait
    // for the next write.
    if (!flushWanted_.load()) return;
    if (!rawWriteMu_.try_lock()) return;  // the new holder flushes it
  }
}

Error Conn::Close() {
  {
    std::lock_guard<base::Mutex> g(mu_);
    if (closed_) return raw_->Close();
    // Later writes see this and return ErrClosed; a second Close only closes the raw connection
    // again.
    closed_ = true;
    if (handshakeDone_) SSL_shutdown(ssl_);  // queues close_notify
  }
  // Best effort: send the close_notify unless a writer is busy.
  if (rawWriteMu_.try_lock()) {
    // Limits the farewell to 100ms, so a peer that has stopped reading cannot hold up Close.
    raw_->SetWriteDeadline(DeadlineIn(std::chrono::milliseconds(100)));
    (void)flushOutLocked();
    rawWriteMu_.unlock();
  }
  return raw_->Close();
}

}  // namespace torvan::base::tls
