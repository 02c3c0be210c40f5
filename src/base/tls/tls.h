// TLS over any net::Conn (TCP or the in-memory pipe) with OpenSSL. The record
// layer runs over memory BIOs, so the underlying connection keeps its own
// deadlines and close; one reader and one writer may work at the same time.
#pragma once

#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "base/net/conn.h"
#include "base/sync.h"

namespace torvan::base::tls {

using X509Ref = std::shared_ptr<X509>;

// What a completed handshake negotiated.
struct ConnectionState {
  bool HandshakeComplete = false;
  uint16_t Version = 0;      // 0x0303 for TLS 1.2, 0x0304 for TLS 1.3
  uint16_t CipherSuite = 0;  // IANA identifier
  std::string CipherSuiteName;  // IANA name ("TLS_AES_128_GCM_SHA256")
  std::string ServerName;    // SNI the client asked for
  // The peer's certificates, leaf first (empty when it sent none).
  std::vector<X509Ref> PeerCertificates;
};

class Conn : public net::Conn {
 public:
  // The accepting side. The context is shared (reference counted).
  static std::shared_ptr<Conn> Server(net::ConnPtr raw, SSL_CTX* ctx);
  // The dialling side; serverName is sent as SNI and, when the context
  // verifies peers, checked against the peer certificate.
  static std::shared_ptr<Conn> Client(net::ConnPtr raw, SSL_CTX* ctx, const std::string& serverName);
  ~Conn() override;

  // Runs the handshake to completion (bounded by the underlying connection's
  // deadlines); a second call after success does nothing.
  Error Handshake();
  bool HandshakeComplete() const;
  ConnectionState State() const;
  const net::ConnPtr& Underlying() const { return raw_; }

  net::IoResult Read(std::span<char> p) override;
  net::IoResult Write(std::string_view p) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetDeadline(Deadline t) override { return raw_->SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return raw_->SetWriteDeadline(t); }

 private:
  Conn(net::ConnPtr raw, SSL* ssl);
  // Moves what OpenSSL produced to the underlying connection (rawWriteMu_ held).
  Error flushOutLocked();
  // Reads once from the underlying connection into OpenSSL.
  Error fillIn();

  net::ConnPtr raw_;
  mutable Mutex mu_;   // guards ssl_ and the BIOs
  Mutex readMu_;       // one reader at a time
  Mutex rawWriteMu_;   // keeps records in order on the wire
  // Output a reader produced while a writer held rawWriteMu_: the holder
  // flushes it before it leaves, so a reader never waits for a writer that
  // is itself blocked on a full connection.
  std::atomic<bool> flushWanted_{false};
  void unlockWrite();
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;     // network -> OpenSSL
  BIO* wbio_ = nullptr;     // OpenSSL -> network
  bool handshakeDone_ = false;
  bool closed_ = false;
  Error handshakeErr_;
};

// The OpenSSL error queue as text (and cleared), or `fallback` when empty.
std::string LastErrorText(const std::string& fallback);

}  // namespace torvan::base::tls
