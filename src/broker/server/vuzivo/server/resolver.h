// Account resolvers: where the server fetches the signed claims of an account
// it does not hold yet, by the account's public key.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace torvan::broker::server::vuzivo::server {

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
// information.
class URLAccResolver : public AccountResolver {
 public:
  explicit URLAccResolver(const std::string& url);  // "/" appended when missing
  ~URLAccResolver() override;
  base::Result<std::string> Fetch(const std::string& name) override;
  base::Error Store(const std::string& name, const std::string& jwt) override;
  const std::string& URL() const { return url_; }

 private:
  void* take();        // an idle handle or a new one
  void give(void* h);  // back to the idle list (or freed)
  std::string url_;
  base::Mutex mu_;
  std::vector<void*> idle_;  // under mu_
};

inline constexpr size_t kMaxResolverBody = 1 << 20;

}  // namespace torvan::broker::server::vuzivo::server
