// TLS settings of the message server: the input record read from a tls block
// (TLSConfigOpts), the TLS configuration built from it (TLSConfig), the
// cipher-suite and curve name tables, and the OpenSSL contexts made from a
// configuration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"
#include "base/sync.h"

namespace torvan::broker::server::vuzivo::server {

// What a tls block says (file paths, flags, timeout in seconds, suites, curves).
struct TLSConfigOpts {
  std::string CertFile;
  std::string KeyFile;
  std::string CaFile;
  bool Verify = false;
  bool Insecure = false;
  bool Map = false;
  double Timeout = 0;
  std::vector<uint16_t> Ciphers;
  std::vector<uint16_t> CurvePreferences;
};

// Owning handles for the OpenSSL objects a configuration keeps.
struct X509Deleter { void operator()(X509* x) const; };
struct PKeyDeleter { void operator()(EVP_PKEY* k) const; };
struct SSLCtxDeleter { void operator()(SSL_CTX* c) const; };
using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;
using SSLCtxPtr = std::shared_ptr<SSL_CTX>;

// A set of CA certificates.
struct CertPool {
  std::vector<X509Ptr> certs;
  // Adds every PEM certificate of `pem`; true when at least one was added.
  bool AppendCertsFromPEM(std::string_view pem);
};

// A certificate chain with its private key; `Leaf` is the first certificate.
struct Certificate {
  std::vector<X509Ptr> Chain;
  PKeyPtr PrivateKey;
  X509Ptr Leaf;
};

enum class ClientAuthType {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// The TLS configuration of a listener or a dialer.
struct TLSConfig {
  std::vector<Certificate> Certificates;
  ClientAuthType ClientAuth = ClientAuthType::NoClientCert;
  std::shared_ptr<CertPool> ClientCAs;
  std::shared_ptr<CertPool> RootCAs;
  std::vector<uint16_t> CipherSuites;
  std::vector<uint16_t> CurvePreferences;
  uint16_t MinVersion = 0;
  bool PreferServerCipherSuites = false;
  bool InsecureSkipVerify = false;
  std::string ServerName;  // name checked against the peer's certificate (dialer side)

  std::shared_ptr<TLSConfig> Clone() const { return std::make_shared<TLSConfig>(*this); }

  // OpenSSL context for accepting connections with these settings.
  base::Result<SSLCtxPtr> NewServerContext() const;
  // OpenSSL context for dialling with these settings.
  base::Result<SSLCtxPtr> NewClientContext() const;
};

// The dialling context of a link's TLS configuration, made once per
// configuration and kept for every later dial. Making one loads the system's
// trusted roots when no roots are configured, which can take longer than the
// peer's handshake timeout allows once the connection is open: dial loops
// make it (through base::Blocking, as it reads files) before they dial.
class ClientContextCache {
 public:
  base::Result<SSLCtxPtr> get(const std::shared_ptr<TLSConfig>& cfg);

 private:
  base::Mutex mu_;
  std::shared_ptr<TLSConfig> for_;
  SSLCtxPtr ctx_;
};

// Name tables (exact, case-sensitive names).
const std::map<std::string, uint16_t, std::less<>>& cipherSuiteIDs();
const std::map<uint16_t, std::string>& cipherSuiteNames();
const std::map<std::string, uint16_t, std::less<>>& curveIDs();
const std::vector<uint16_t>& defaultCipherSuites();
const std::vector<uint16_t>& defaultCurvePreferences();

// Display name of a negotiated suite, "Unknown [0x%x]" when not in the table.
std::string CipherSuiteName(uint16_t id);

base::Result<uint16_t> parseCipher(std::string_view name);
base::Result<uint16_t> parseCurvePreferences(std::string_view name);

// Builds the TLS configuration a tls block describes (see TLSConfigOpts).
base::Result<std::shared_ptr<TLSConfig>> GenTLSConfig(const TLSConfigOpts& tc);

}  // namespace torvan::broker::server::vuzivo::server
