// Account resolvers: where the server fetches the signed claims of an account
// it does not hold yet, by the account's public key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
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

inline const base::Error ErrAccountResolverBusy = base::Error::New("account resolver busy");
inline const base::Error ErrAccountFetchTimeout = base::Error::New("account resolver fetch timed out");
inline const base::Error ErrAccountFetchesClosed = base::Error::New("account resolver closed");

// Bounds on the fetches of one server. Any login can name an account the
// server does not hold, and a fetch costs a request to the resolver and a
// thread of the blocking pool while it waits: without these, a storm of
// logins with fresh account keys is a storm of requests and threads.
inline constexpr int kMaxAccountFetchesInFlight = 8;
inline constexpr int kAccountFetchBurst = 16;
inline constexpr int kAccountFetchesPerSecond = 8;
inline constexpr base::Duration kAccountFetchFailureMemory = std::chrono::seconds(5);
// How long a caller without a deadline of its own waits for a fetch: the
// URL resolver's time-out and a margin.
inline constexpr base::Duration kAccountFetchWait = std::chrono::seconds(3);

// The fetches of one server's resolver: one fetch in flight per account
// (later askers wait for its result); a failed fetch remembered for
// kAccountFetchFailureMemory and given to every asker meanwhile; at most
// kMaxAccountFetchesInFlight at once, started at no more than
// kAccountFetchesPerSecond beyond a burst of kAccountFetchBurst. A caller
// waits, parked, until its deadline (kNoDeadline: no limit) for a fetch of
// its account to end or for its turn to start one, and then gets
// ErrAccountFetchTimeout or ErrAccountResolverBusy.
//
// Safe for concurrent use by many tasks. Fetch calls fn without a lock of
// its own; fn may block (through base::Blocking).
class AccountFetches {
 public:
  using FetchFunc = std::function<base::Result<std::string>(const std::string& name)>;
  base::Result<std::string> Fetch(const std::string& name, base::Deadline by, const FetchFunc& fn);
  // Ends every wait (with ErrAccountFetchesClosed) and refuses later
  // fetches; a fetch already running ends on its own.
  void Close();

 private:
  struct InFlight {
    std::optional<base::Result<std::string>> result;
  };
  struct Failed {
    base::TimePoint until;
    base::Error err;
  };
  // Requires: mu_ held. True when a start was taken; else *next is when
  // the next one is due.
  bool takeStart(base::TimePoint now, base::TimePoint* next);

  base::Mutex mu_;
  base::CondVar cv_;  // a fetch ended, or Close
  std::unordered_map<std::string, std::shared_ptr<InFlight>> inFlight_;  // under mu_
  std::unordered_map<std::string, Failed> failed_;                       // under mu_
  int running_ = 0;                                                      // under mu_
  double starts_ = kAccountFetchBurst;                                   // under mu_: starts at hand
  base::TimePoint refilled_{};                                           // under mu_
  bool closed_ = false;                                                  // under mu_
};

}  // namespace torvan::broker::server::vuzivo::server
