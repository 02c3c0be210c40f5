/*
 * Builds a connection's settings from the library defaults and a list of small functions, which
 * change one Options value in place and report an error or success. An option captures its
 * arguments when it is made, but files are read and checked only when it runs. The list form of
 * Connect takes the defaults, adds the servers, runs the options in list order and hands the
 * result to the Connect that takes Options. RootCAs and ClientCert write to one common TLS record,
 * so either may come first.
 */
#include "broker/client/rivu/options.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/file.h"
#include "base/text.h"
#include "broker/client/rivu/errors.h"
#include "broker/pkg/pipe/pipe.h"

namespace torvan::broker::client::rivu {

std::string_view StatusString(int s) {
  switch (s) {
    case 0: return "DISCONNECTED";
    case 1: return "CONNECTED";
    case 2: return "CLOSED";
    case 3: return "RECONNECTING";
    case 4: return "CONNECTING";
    case 5: return "DRAINING_SUBS";
    case 6: return "DRAINING_PUBS";
    default: return "unknown status";
  }
}
std::string_view StatusString(Status s) { return StatusString(static_cast<int>(s)); }

// Fields not set here keep the zero or empty value of a fresh Options. AllowReconnect needs
// setting because a plain Options has it false.
Options GetDefaultOptions() {
  Options o;
  o.AllowReconnect = true;
  o.MaxReconnect = kDefaultMaxReconnect;
  o.ReconnectWait = kDefaultReconnectWait;
  o.ReconnectJitter = kDefaultReconnectJitter;
  o.ReconnectJitterTLS = kDefaultReconnectJitterTLS;
  o.Timeout = kDefaultTimeout;
  o.DrainTimeout = kDefaultDrainTimeout;
  o.PingInterval = kDefaultPingInterval;
  o.MaxPingsOut = kDefaultMaxPingsOut;
  o.SubChanLen = kDefaultMaxChanLen;
  o.ReconnectBufSize = kDefaultReconnectBufSize;
  return o;
}

namespace {

class PipeDialerImpl final : public CustomDialer {
 public:
  // The shared pointer keeps the pipe alive for as long as the dialer exists.
  explicit PipeDialerImpl(std::shared_ptr<pkg::pipe::Pipe> p) : p_(std::move(p)) {}
  base::Result<net::ConnPtr> Dial(std::string_view network, std::string_view address,
                                  base::Deadline deadline) override {
    return p_->Dial(network, address, deadline);
  }

 private:
  std::shared_ptr<pkg::pipe::Pipe> p_;
};

// Creates the TLS record only when there is none, so a second TLS option adds to what the first
// one stored instead of replacing it.
TLSConfig& ensureTLS(Options& o) {
  if (!o.TLSConfig) o.TLSConfig = std::make_shared<TLSConfig>();
  return *o.TLSConfig;
}

// Counts the PEM certificates in text; -1 when none parses.
int countCerts(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return -1;
  int n = 0;
  // Each call reads on from where the last one stopped, and null ends the loop. Only the number is
  // wanted, so each certificate is freed at once.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    n++;
  }
  BIO_free(bio);
  return n;
}

}  // namespace

CustomDialerPtr PipeDialer(std::shared_ptr<pkg::pipe::Pipe> pipe) {
  return std::make_shared<PipeDialerImpl>(std::move(pipe));
}

Option Name(std::string name) {
  return [name = std::move(name)](Options& o) {
    o.Name = name;
    return base::Error();
  };
}

// The value is stored unchecked, so -1 reaches the server pool, where it means no limit.
Option MaxReconnects(int64_t max) {
  return [max](Options& o) {
    o.MaxReconnect = max;
    return base::Error();
  };
}

Option ReconnectBufSize(int64_t size) {
  return [size](Options& o) {
    o.ReconnectBufSize = size;
    return base::Error();
  };
}

Option SetCustomDialer(CustomDialerPtr dialer) {
  return [dialer = std::move(dialer)](Options& o) {
    o.CustomDialer = dialer;
    return base::Error();
  };
}

Option UserJWT(UserJWTHandler jwt, SignatureHandler sig) {
  return [jwt = std::move(jwt), sig = std::move(sig)](Options& o) {
    // Both handlers are checked before anything is stored, so a failure leaves the Options as they
    // were.
    if (!jwt) return ErrNoUserCB;
    if (!sig) return ErrUserButNoSigCB;
    o.UserJWT = jwt;
    o.SignatureCB = sig;
    return base::Error();
  };
}

Option Nkey(std::string pubKey, SignatureHandler sig) {
  return [pubKey = std::move(pubKey), sig = std::move(sig)](Options& o) {
    // Stored before the check, unlike in UserJWT. An empty key without a handler succeeds and
    // clears both fields. SignatureCB is shared with UserJWT, so the later option wins.
    o.Nkey = pubKey;
    o.SignatureCB = sig;
    if (!pubKey.empty() && !sig) return ErrNkeyButNoSigCB;
    return base::Error();
  };
}

Option RootCAs(std::vector<std::string> files) {
  return [files = std::move(files)](Options& o) {
    // Collected apart from the Options, so a bad file late in the list changes nothing. On success
    // the list replaces earlier roots.
    std::vector<std::string> roots;
    for (const auto& f : files) {
      auto text = base::ReadFile(f);
      if (!text || text->empty()) {
        // An unreadable file brings its own error; an empty one was read successfully and needs
        // one made here.
        base::Error cause = text ? base::Error::New("empty file") : text.error();
        return base::Error::WithCause(fmt::format("rivu: error loading or parsing rootCA file: {}", cause.Text()),
                                      cause);
      }
      if (countCerts(*text) <= 0)
        return base::Errorf("rivu: failed to parse root certificate from {}", base::Quote(f));
      roots.push_back(std::move(*text));
    }
    auto& t = ensureTLS(o);
    t.RootCAsPEM = std::move(roots);
    o.Secure = true;
    return base::Error();
  };
}

Option ClientCert(std::string certFile, std::string keyFile) {
  return [certFile = std::move(certFile), keyFile = std::move(keyFile)](Options& o) {
    auto cert = base::ReadFile(certFile);
    if (!cert) return base::Error::WithCause("rivu: error loading client certificate: " + cert.error().Text(), cert.error());
    auto key = base::ReadFile(keyFile);
    if (!key) return base::Error::WithCause("rivu: error loading client certificate: " + key.error().Text(), key.error());
    // The pair must load and the key must match the first certificate.
    BIO* cb = BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size()));
    // Reads just the first certificate for the check; CertPEM later gets the whole text, with any
    // that follow.
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(key->data(), static_cast<int>(key->size()));
    EVP_PKEY* pk = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // Failures are gathered here instead of returned, so that the certificate and key below are
    // freed on every path.
    base::Error e;
    if (!x) {
      e = base::Error::New("rivu: error parsing client certificate: x509: malformed certificate");
    } else if (!pk) {
      e = base::Error::New("rivu: error loading client certificate: tls: failed to find any PEM data in key input");
    } else if (X509_check_private_key(x, pk) != 1) {
      e = base::Error::New("rivu: error loading client certificate: tls: private key does not match public key");
    }
    if (x) X509_free(x);
    if (pk) EVP_PKEY_free(pk);
    if (e) return e;
    auto& t = ensureTLS(o);
    t.CertPEM = std::move(*cert);
    t.KeyPEM = std::move(*key);
    o.Secure = true;
    return base::Error();
  };
}

base::Result<std::shared_ptr<Conn>> Connect(std::string_view urls, const std::vector<Option>& options) {
  Options o = GetDefaultOptions();
  size_t i = 0;
  // Runs once more when i equals the size, which covers an empty list and a trailing comma. For
  // "a," the pieces are "a" and an empty one at offset 2, which is skipped; i then becomes 3 and
  // ends the loop.
  while (i <= urls.size()) {
    size_t e = urls.find(',', i);
    if (e == std::string_view::npos) e = urls.size();
    std::string_view piece = base::TrimSpace(urls.substr(i, e - i));
    if (!piece.empty()) o.Servers.emplace_back(piece);
    i = e + 1;
  }
  for (const auto& opt : options) {
    // Calling an empty std::function would throw, so null entries are passed over.
    if (!opt) continue;
    if (auto e = opt(o)) return base::Unexpected(e);
  }
  return Connect(o);
}

}  // namespace torvan::broker::client::rivu
