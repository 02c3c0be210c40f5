// Account resolvers: where the server fetches the signed claims of an account
// it does not hold yet, by the account's public key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace torvan::broker::server::vuzivo::server {

struct TLSConfig;  // opts_tls.h

inline const base::Error ErrMissingAccountResolver = base::Error::New("account resolver missing");
inline const base::Error ErrAccountValidation = base::Error::New("account validation failed");
inline const base::Error ErrAccountResolverSameClaims = base::Error::New("account resolver no new claims");
inline const base::Error ErrAccountResolverUpdateTooSoon = base::Error::New("account resolver update too soon");

// Safe for concurrent use by many tasks. Fetch may wait (an HTTP resolver
// waits up to its time-out): call it from a task that may block.
class AccountResolver {
 public:
  virtual ~AccountResolver() = default;
  virtual base::Result<std::string> Fetch(const std::string& name) = 0;
  virtual base::Error Store(const std::string& name, const std::string& jwt) = 0;
};

// In memory: what was preloaded or stored.
class MemAccResolver : public AccountResolver {
 public:
  base::Result<std::string> Fetch(const std::string& name) override;
  base::Error Store(const std::string& name, const std::string& jwt) override;

 private:
  base::Mutex mu_;
  std::unordered_map<std::string, std::string> sm_;
};

// Over HTTP: GET of the base URL followed by the account's public key. Only
// 200 answers count; requests end after 2 s; bodies past 1 MiB are refused;
// http and https only, redirects included. Up to 10 idle connections are
// kept for reuse, each for at most 30 s. Texts never show the URL's user
// information. An https URL is checked against the system's roots unless
// SetTLSConfig names others.
class URLAccResolver : public AccountResolver {
 public:
  explicit URLAccResolver(const std::string& url);  // "/" appended when missing
  ~URLAccResolver() override;
  base::Result<std::string> Fetch(const std::string& name) override;
  base::Error Store(const std::string& name, const std::string& jwt) override;
  const std::string& URL() const { return url_; }
  // TLS settings of later requests: trusted roots (`RootCAs`, else the
  // block's CA file, `ClientCAs`), a client certificate, skipping the check
  // (`InsecureSkipVerify`) and the lowest version. Idle connections, made
  // under the old settings, are closed. Null: the defaults again.
  void SetTLSConfig(std::shared_ptr<const TLSConfig> cfg);

 private:
  // An idle handle or a new one, with the TLS settings to use it with.
  void* take(std::shared_ptr<const TLSConfig>& tls, uint64_t& gen);
  void give(void* h, uint64_t gen);  // back to the idle list (or freed)
  std::string url_;
  base::Mutex mu_;
  std::vector<void*> idle_;  // under mu_
  std::shared_ptr<const TLSConfig> tls_;  // under mu_
  uint64_t tlsGen_ = 0;  // under mu_; a handle taken before a change is not kept
};

inline constexpr size_t kMaxResolverBody = 1 << 20;

}  // namespace torvan::broker::server::vuzivo::server
