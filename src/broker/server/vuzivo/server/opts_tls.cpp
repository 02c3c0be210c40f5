/*
 * Turns TLS options into OpenSSL contexts. GenTLSConfig loads the certificate, key and CA files
 * into a TLSConfig, and newContext later translates that into an SSL_CTX for the server or client
 * side. Suites and curves travel as numeric protocol ids, which the lookup tables map from
 * configuration names and which become OpenSSL names or NIDs only when a context is built.
 * ClientContextCache keeps the last client context so that repeated use of one configuration does
 * not rebuild it.
 */
#include "broker/server/vuzivo/server/opts_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "base/file.h"

namespace torvan::broker::server::vuzivo::server {

// The OpenSSL free functions drop one reference and accept null, so an object that a context also
// references lives on after its smart pointer is gone.
void X509Deleter::operator()(X509* x) const { X509_free(x); }
void PKeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void SSLCtxDeleter::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

namespace {

// Drains the calling thread's whole OpenSSL error queue and joins the entries with "; ", so no old
// entry shows up in a later message. The fallback is used when the queue was empty.
std::string sslErrorText(const std::string& fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? fallback : out;
}

// Reads certificates until the PEM reader returns null. The end of the data and an unreadable
// block both stop the loop, so the result holds whatever was read before that point.
std::vector<X509Ptr> readPEMCerts(std::string_view pem) {
  std::vector<X509Ptr> out;
  // The BIO reads straight from the caller's buffer without copying, so pem must stay valid until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x, X509Deleter{});
  // Running out of input leaves an error in the queue, which would otherwise appear in the next
  // sslErrorText.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// Maps TLS group ids to OpenSSL NIDs. Zero means unknown, and newContext leaves such ids out.
int groupNID(uint16_t id) {
  switch (id) {
    case 29: return NID_X25519;
    case 23: return NID_X9_62_prime256v1;
    case 24: return NID_secp384r1;
    case 25: return NID_secp521r1;
    default: return 0;
  }
}

// OpenSSL names of the TLS 1.2 suites among `ids`, and the TLS 1.3 suites.
void cipherNames(const std::vector<uint16_t>& ids, std::string& tls12, std::string& tls13) {
  // A throwaway context, opened to security level 0 and the full cipher list, so the lookup covers
  // the suites the linked library offers rather than just its defaults.
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) return;
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL");
  SSL* ssl = SSL_new(ctx);
  if (ssl) {
    STACK_OF(SSL_CIPHER)* all = SSL_get_ciphers(ssl);
    // The outer loop runs over ids, so the names keep the configured order of preference. An id
    // the library does not offer adds nothing.
    for (uint16_t id : ids) {
      for (int i = 0; all && i < sk_SSL_CIPHER_num(all); i++) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
        if (SSL_CIPHER_get_protocol_id(c) != id) continue;
        // TLS 1.3 suites have 0x13 as their high byte: 0x1301 >> 8 is 0x13, while 0xc02f >> 8 is
        // 0xc0. OpenSSL configures the two groups through separate calls.
        std::string& dst = (id >> 8) == 0x13 ? tls13 : tls12;
        if (!dst.empty()) dst += ":";
        dst += SSL_CIPHER_get_name(c);
        break;
      }
    }
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
}

// The store takes its own reference to each certificate, so the pool keeps its own. The caller
// owns the returned store and passes it on to SSL_CTX_set_cert_store.
X509_STORE* storeOf(const CertPool& pool) {
  X509_STORE* st = X509_STORE_new();
  for (const auto& c : pool.certs) X509_STORE_add_cert(st, c.get());
  return st;
}

// Returning 1 tells OpenSSL to go on whatever the chain check found. Used for the modes that ask
// for a client certificate without verifying it.
int acceptAnyCert(int, X509_STORE_CTX*) { return 1; }

base::Result<SSLCtxPtr> newContext(const TLSConfig& cfg, bool server) {
  SSL_CTX* raw = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!raw) return base::Unexpected(base::Error::New(sslErrorText("cannot create TLS context")));
  // From here ctx owns the raw pointer, so each early error return frees the context.
  SSLCtxPtr ctx(raw, SSLCtxDeleter{});
  // Never below TLS 1.2, whatever the configuration asks for.
  int minVersion = cfg.MinVersion >= kVersionTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(raw, minVersion);
  if (cfg.PreferServerCipherSuites) SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!cfg.CipherSuites.empty()) {
    std::string tls12, tls13;
    cipherNames(cfg.CipherSuites, tls12, tls13);
    // Unavailable suites are tolerated as long as at least one of the configured ids was found.
    if (tls12.empty() && tls13.empty())
      return base::Unexpected(base::Error::New("none of the configured cipher suites is available"));
    if (!tls12.empty() && SSL_CTX_set_cipher_list(raw, tls12.c_str()) != 1)
      return base::Unexpected(base::Error::New(sslErrorText("cannot set cipher suites")));
    // With only TLS 1.3 suites configured, the TLS 1.2 list would stay at the library's defaults,
    // so the minimum version is raised to keep those out.
    if (tls12.empty()) SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION);
    if (!tls13.empty() && SSL_CTX_set_ciphersuites(raw, tls13.c_str()) != 1)
      return base::Unexpected(base::Error::New(sslErrorText("cannot set TLS 1.3 cipher suites")));
  }
  if (!cfg.CurvePreferences.empty()) {
    std::vector<int> nids;
    for (uint16_t id : cfg.CurvePreferences)
      if (int n = groupNID(id)) nids.push_back(n);
    // If no id was recognised, the library's own group list stays in force.
    if (!nids.empty() && SSL_CTX_set1_groups(raw, nids.data(), static_cast<int>(nids.size())) != 1)
      return base::Unexpected(base::Error::New(sslErrorText("cannot set curve preferences")));
  }
  if (!cfg.Certificates.empty()) {
    // Only the first certificate is used, and it needs both its leaf and its key.
    const Certificate& cert = cfg.Certificates.front();
    if (!cert.Leaf || !cert.PrivateKey) return base::Unexpected(base::Error::New("incomplete certificate"));
    if (SSL_CTX_use_certificate(raw, cert.Leaf.get()) != 1 || SSL_CTX_use_PrivateKey(raw, cert.PrivateKey.get()) != 1)
      return base::Unexpected(base::Error::New(sslErrorText("cannot use certificate")));
    // Chain[0] is the leaf, already set above, so the intermediates start at 1. The add1 call
    // takes its own reference and leaves cert's pointers valid.
    for (size_t i = 1; i < cert.Chain.size(); i++) SSL_CTX_add1_chain_cert(raw, cert.Chain[i].get());
  }
  if (server) {
    if (cfg.ClientCAs) {
      // The context takes ownership of the store, so it must not be freed here.
      SSL_CTX_set_cert_store(raw, storeOf(*cfg.ClientCAs));
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      // The names are duplicated because the context takes over the list and its entries, while
      // the originals belong to the certificates. The list is sent to clients as a hint about
      // which issuers are accepted.
      for (const auto& c : cfg.ClientCAs->certs) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
      SSL_CTX_set_client_CA_list(raw, names);
    }
    // Two choices are combined here: SSL_VERIFY_FAIL_IF_NO_PEER_CERT makes a missing certificate
    // fatal, and the callback decides whether a failed chain check counts. A null callback keeps
    // OpenSSL's own verdict.
    switch (cfg.ClientAuth) {
      case ClientAuthType::NoClientCert:
        SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
        break;
      case ClientAuthType::RequestClientCert:
        SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, acceptAnyCert);
        break;
      case ClientAuthType::RequireAnyClientCert:
        SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCert);
        break;
      case ClientAuthType::VerifyClientCertIfGiven:
        SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
        break;
      case ClientAuthType::RequireAndVerifyClientCert:
        SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        break;
    }
  } else {
    // A configured pool replaces the default verify paths instead of adding to them.
    if (cfg.RootCAs) SSL_CTX_set_cert_store(raw, storeOf(*cfg.RootCAs));
    else SSL_CTX_set_default_verify_paths(raw);
    SSL_CTX_set_verify(raw, cfg.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

}  // namespace

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  auto certs = readPEMCerts(pem);
  for (auto& c : certs) this->certs.push_back(std::move(c));
  // Moving the elements out does not change the local vector's size, so this still tells whether
  // the text held a certificate.
  return !certs.empty();
}

base::Result<SSLCtxPtr> TLSConfig::NewServerContext() const { return newContext(*this, true); }
base::Result<SSLCtxPtr> TLSConfig::NewClientContext() const { return newContext(*this, false); }

// Holds a single context, matched by the identity of the config pointer, so a config edited in
// place keeps its old context and a new object triggers a rebuild. The lock is held while
// building, so concurrent callers do not build twice. cfg must not be null.
base::Result<SSLCtxPtr> ClientContextCache::get(const std::shared_ptr<TLSConfig>& cfg) {
  std::lock_guard<base::Mutex> g(mu_);
  if (ctx_ && for_ == cfg) return ctx_;
  auto ctx = cfg->NewClientContext();
  // A failure is returned but not stored; the earlier pair stays and the next call tries again.
  if (ctx) {
    ctx_ = *ctx;
    for_ = cfg;
  }
  return ctx;
}

// The transparent comparator lets parseCipher search with a string_view without building a string.
const std::map<std::string, uint16_t, std::less<>>& cipherSuiteIDs() {
  static const std::map<std::string, uint16_t, std::less<>> ids = {
      {"TLS_RSA_WITH_RC4_128_SHA", 0x0005},
      {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000a},
      {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002f},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003c},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009d},
      {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xc007},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a},
      {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xc011},
      {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xc012},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xc027},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xc023},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xcca8},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xcca9},
      {"TLS_AES_128_GCM_SHA256", 0x1301},
      {"TLS_AES_256_GCM_SHA384", 0x1302},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
  };
  return ids;
}

const std::map<uint16_t, std::string>& cipherSuiteNames() {
  // Derived once from cipherSuiteIDs, so a suite added there is known here too. Ids must stay
  // unique, or the name sorting last would win.
  static const std::map<uint16_t, std::string> names = [] {
    std::map<uint16_t, std::string> m;
    for (const auto& [name, id] : cipherSuiteIDs()) m[id] = name;
    return m;
  }();
  return names;
}

const std::map<std::string, uint16_t, std::less<>>& curveIDs() {
  static const std::map<std::string, uint16_t, std::less<>> ids = {
      {"X25519", 29}, {"CurveP256", 23}, {"CurveP384", 24}, {"CurveP521", 25}};
  return ids;
}

const std::vector<uint16_t>& defaultCipherSuites() {
  // The order matters, since cipherNames carries it over into the OpenSSL cipher list.
  static const std::vector<uint16_t> v = {0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030};
  return v;
}

const std::vector<uint16_t>& defaultCurvePreferences() {
  // In order: X25519, CurveP256, CurveP384, CurveP521.
  static const std::vector<uint16_t> v = {29, 23, 24, 25};
  return v;
}

std::string CipherSuiteName(uint16_t id) {
  auto it = cipherSuiteNames().find(id);
  if (it != cipherSuiteNames().end()) return it->second;
  // The id is printed in hex without padding, so 0x0001 gives "Unknown [0x1]".
  return fmt::format("Unknown [0x{:x}]", id);
}

base::Result<uint16_t> parseCipher(std::string_view name) {
  auto it = cipherSuiteIDs().find(name);
  if (it == cipherSuiteIDs().end()) return base::Unexpected(base::Errorf("unrecognized cipher {}", name));
  return it->second;
}

base::Result<uint16_t> parseCurvePreferences(std::string_view name) {
  auto it = curveIDs().find(name);
  if (it == curveIDs().end()) return base::Unexpected(base::Errorf("unrecognized curve preference {}", name));
  return it->second;
}

// Builds a config from the options, stopping at the first error. Certificate and key files must be
// given together or not at all; with neither, Certificates stays empty. Empty cipher or curve
// lists are passed on as they are, and newContext then leaves the library's defaults in place.
base::Result<std::shared_ptr<TLSConfig>> GenTLSConfig(const TLSConfigOpts& tc) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->MinVersion = kVersionTLS12;
  cfg->PreferServerCipherSuites = true;
  cfg->CipherSuites = tc.Ciphers;
  cfg->CurvePreferences = tc.CurvePreferences;
  cfg->InsecureSkipVerify = tc.Insecure;

  if (!tc.CertFile.empty() && tc.KeyFile.empty())
    return base::Unexpected(base::Error::New("missing 'key_file' in TLS configuration"));
  if (tc.CertFile.empty() && !tc.KeyFile.empty())
    return base::Unexpected(base::Error::New("missing 'cert_file' in TLS configuration"));
  if (!tc.CertFile.empty()) {
    // Puts the same prefix on each failure of the pair, from unreadable files to a key that does
    // not match.
    auto pairErr = [](const std::string& why) {
      return base::Unexpected(base::Errorf("error parsing X509 certificate/key pair: {}", why));
    };
    auto certPEM = base::ReadFile(tc.CertFile);
    if (!certPEM) return pairErr(certPEM.error().Text());
    auto keyPEM = base::ReadFile(tc.KeyFile);
    if (!keyPEM) return pairErr(keyPEM.error().Text());
    Certificate cert;
    cert.Chain = readPEMCerts(*certPEM);
    if (cert.Chain.empty()) return pairErr("failed to find any PEM data in certificate input");
    BIO* kb = BIO_new_mem_buf(keyPEM->data(), static_cast<int>(keyPEM->size()));
    EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    if (kb) BIO_free(kb);
    // The key text is not needed any more; overwrite it.
    std::fill(keyPEM->begin(), keyPEM->end(), 'x');
    if (!key) {
      ERR_clear_error();
      return pairErr("failed to find any PEM data in key input");
    }
    cert.PrivateKey = PKeyPtr(key, PKeyDeleter{});
    // Only the first certificate is compared with the key, so the certificate file must begin with
    // the leaf, followed by any intermediates.
    if (X509_check_private_key(cert.Chain.front().get(), key) != 1) {
      ERR_clear_error();
      return pairErr("private key does not match public key");
    }
    // The leaf: parsed again from its DER form so that a damaged chain entry
    // is reported apart from the pair.
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free.
    int n = i2d_X509(cert.Chain.front().get(), &der);
    if (n <= 0) return base::Unexpected(base::Errorf("error parsing certificate: {}", sslErrorText("bad encoding")));
    // d2i_X509 advances the pointer it is given, so a second one is used and der still marks the
    // start of the buffer to free.
    const unsigned char* p = der;
    X509* leaf = d2i_X509(nullptr, &p, n);
    OPENSSL_free(der);
    if (!leaf) return base::Unexpected(base::Errorf("error parsing certificate: {}", sslErrorText("bad encoding")));
    cert.Leaf = X509Ptr(leaf, X509Deleter{});
    cfg->Certificates.push_back(std::move(cert));
  }
  if (tc.Verify) cfg->ClientAuth = ClientAuthType::RequireAndVerifyClientCert;
  if (!tc.CaFile.empty()) {
    auto ca = base::ReadFile(tc.CaFile);
    if (!ca) return base::Unexpected(ca.error());
    auto pool = std::make_shared<CertPool>();
    if (!pool->AppendCertsFromPEM(*ca)) return base::Unexpected(base::Error::New("failed to parse root ca certificate"));
    // newContext reads ClientCAs for server contexts only; RootCAs is left unset here.
    cfg->ClientCAs = std::move(pool);
  }
  return cfg;
}

}  // namespace torvan::broker::server::vuzivo::server
