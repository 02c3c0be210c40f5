/*
 * Gets the signed claims of accounts from memory or over HTTP, limits how often the remote source
 * is asked, and turns the claims into live accounts. A lookup runs from fetchAccount through
 * fetchAccountClaims to fetchRawAccountClaims, which asks the in-memory resolver directly and
 * sends other resolvers' requests through AccountFetches. The text that comes back is decoded, its
 * issuer and validity are checked, and its subject must match the name asked for before an account
 * is built and registered. Refreshing a known account joins the same path at
 * updateAccountWithClaimJWT. The resolvers and AccountFetches guard their state with their own
 * mutexes, released while a request runs; account fields use the account's lock.
 */
#include "broker/server/vuzivo/server/resolver.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "base/go.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "pkg/http/http.h"

#include "base/text.h"
#include "base/url.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/opts_tls.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

using base::Error;

base::Result<std::string> MemAccResolver::Fetch(const std::string& name) {
  std::lock_guard<base::Mutex> g(mu_);
  auto it = sm_.find(name);
  if (it == sm_.end()) return base::Unexpected(ErrMissingAccount);
  return it->second;
}

Error MemAccResolver::Store(const std::string& name, const std::string& jwt) {
  std::lock_guard<base::Mutex> g(mu_);
  sm_[name] = jwt;
  return {};
}

namespace {

struct Fetched {
  std::string body;
  std::string status;  // "404 Not Found"
  bool tooLong = false;
};

// libcurl may deliver a body in many pieces, so the size is checked before each append. A body of
// exactly 1048576 bytes passes; one more byte sets tooLong. Returning less than len makes libcurl
// fail the transfer with a write error, which is why Fetch looks at tooLong before the transfer's
// result code.
size_t onBody(char* p, size_t size, size_t n, void* user) {
  auto* f = static_cast<Fetched*>(user);
  size_t len = size * n;
  if (f->body.size() + len > kMaxResolverBody) {
    f->tooLong = true;
    return 0;  // ends the transfer
  }
  f->body.append(p, len);
  return len;
}

// The last status line's code and reason (after redirects).
size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* f = static_cast<Fetched*>(user);
  std::string_view line(p, size * n);
  // Header lines arrive one at a time, and each new status line overwrites the last. "HTTP/1.1 404
  // Not Found" leaves "404 Not Found"; a line without a space leaves an empty text, and Fetch then
  // shows the numeric code instead.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    f->status = std::string(base::TrimSpace(sp == std::string_view::npos ? "" : line.substr(sp + 1)));
  }
  return size * n;
}

// Applies the resolver's TLS settings to the context libcurl made for a
// connection: the trusted roots replace the default store, and the client
// certificate with its chain and key is offered.
CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
  auto* cfg = static_cast<const TLSConfig*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // RootCAs wins over ClientCAs. With neither set, the context keeps the store libcurl gave it.
  const auto& roots = cfg->RootCAs ? cfg->RootCAs : cfg->ClientCAs;
  if (roots) {
    X509_STORE* st = X509_STORE_new();
    if (!st) return CURLE_OUT_OF_MEMORY;
    for (const auto& c : roots->certs) X509_STORE_add_cert(st, c.get());
    // The context takes ownership of the new store and frees the one it had, so st must not be
    // freed here.
    SSL_CTX_set_cert_store(ctx, st);
  }
  // Only the first certificate is offered. A missing leaf or key, or one OpenSSL refuses, fails
  // the connection rather than going on without a client certificate.
  if (!cfg->Certificates.empty()) {
    const Certificate& cert = cfg->Certificates.front();
    if (!cert.Leaf || !cert.PrivateKey || SSL_CTX_use_certificate(ctx, cert.Leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, cert.PrivateKey.get()) != 1)
      return CURLE_SSL_CERTPROBLEM;
    // Element 0 is skipped: the leaf is already installed above. The add1 call takes its own
    // reference, so the shared configuration keeps its certificates.
    for (size_t i = 1; i < cert.Chain.size(); i++) SSL_CTX_add1_chain_cert(ctx, cert.Chain[i].get());
  }
  return CURLE_OK;
}

}  // namespace

URLAccResolver::URLAccResolver(const std::string& url) : url_(url) {
  static std::once_flag init;
  // The global set-up of libcurl must come before its other use and run once per process, however
  // many resolvers are built.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Fetch appends the key directly, so the base must end in a slash: a base ending in "/accounts"
  // becomes "/accounts/" and then "/accounts/" plus the key.
  if (url_.empty() || url_.back() != '/') url_ += "/";
}

// Frees the idle handles only. A handle taken by a running Fetch is not in the list, so the
// resolver must outlive its fetches.
URLAccResolver::~URLAccResolver() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// The settings and their generation are read under the same lock as the handle, so the three
// belong together. The caller alone owns the handle until it passes it to give with that
// generation. Null comes back when libcurl cannot create one.
void* URLAccResolver::take(std::shared_ptr<const TLSConfig>& tls, uint64_t& gen) {
  {
    std::lock_guard<base::Mutex> g(mu_);
    tls = tls_;
    gen = tlsGen_;
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void URLAccResolver::SetTLSConfig(std::shared_ptr<const TLSConfig> cfg) {
  std::vector<void*> old;
  {
    std::lock_guard<base::Mutex> g(mu_);
    tls_ = std::move(cfg);
    tlsGen_++;
    // Emptying the list under the lock keeps take from handing out an old connection; closing the
    // handles, which can be slow, waits until the lock is released.
    old.swap(idle_);
  }
  for (void* h : old) curl_easy_cleanup(static_cast<CURL*>(h));
}

void URLAccResolver::give(void* h, uint64_t gen) {
  {
    std::lock_guard<base::Mutex> g(mu_);
    // A handle taken at generation 3 and returned after SetTLSConfig moved to 4 is freed, since
    // its open connection was made under the old settings. So is one returned when ten are already
    // idle.
    if (gen == tlsGen_ && idle_.size() < 10) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(h));
}

base::Result<std::string> URLAccResolver::Fetch(const std::string& name) {
  // Only the probe (empty) or an account key goes into the URL: no other
  // text can change the path asked for.
  if (!name.empty() && !pkg::nkeys::IsValidPublicAccountKey(name)) return base::Unexpected(ErrMissingAccount);
  std::string url = url_ + name;
  // Error texts use this redacted form; the full URL goes only to libcurl.
  std::string shown = base::Quote(base::RedactURL(url));
  std::shared_ptr<const TLSConfig> tls;
  uint64_t gen = 0;
  auto* h = static_cast<CURL*>(take(tls, gen));
  if (!h) return base::Unexpected(Error::New(fmt::format("could not fetch <{}>: cannot create a request", shown)));
  // Clears the options of the previous request, including pointers to its finished local buffers,
  // but keeps the open connections that make reuse worthwhile.
  curl_easy_reset(h);
  if (tls) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
    // libcurl gets a raw pointer, so the local tls reference must stay alive until the transfer
    // ends, even if SetTLSConfig replaces the settings meanwhile.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, tls.get());
    // These values are lower bounds: a configured minimum below TLS 1.2 still gives 1.2, and 1.3
    // or above gives 1.3.
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     tls->MinVersion >= kVersionTLS13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2);
    if (tls->InsecureSkipVerify) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }
  Fetched f;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for time-outs, which does not work in a process with many
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f);
  CURLcode rc = base::Blocking([&] { return curl_easy_perform(h); });
  long status = 0;
  // The code must be read before give, after which another task may be using the handle.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  give(h, gen);
  if (f.tooLong)
    return base::Unexpected(
        Error::New(fmt::format("could not fetch <{}>: body exceeds {} bytes", shown, kMaxResolverBody)));
  if (rc != CURLE_OK)
    return base::Unexpected(Error::New(fmt::format("could not fetch <{}>: {}", shown, curl_easy_strerror(rc))));
  if (status == 0) return base::Unexpected(Error::New(fmt::format("could not fetch <{}>: no response", shown)));
  // Redirects have been followed by now, so this is the final answer's code. Other success codes,
  // such as 204, are errors too.
  if (status != 200) {
    std::string text = f.status.empty() ? std::to_string(status) : f.status;
    return base::Unexpected(Error::New(fmt::format("could not fetch <{}>: {}", shown, text)));
  }
  return std::move(f.body);
}

Error URLAccResolver::Store(const std::string&, const std::string&) {
  return Error::New("Store operation not supported for URL Resolver");
}

// A bucket of starts, refilled by elapsed time and capped at 16. Half a second adds 4 starts at 8
// a second. Fractions are kept between calls: with 0.25 at hand the call fails and sets next to (1
// - 0.25) / 8, about 94 ms, from now. The first call adds nothing, as the bucket begins full.
bool AccountFetches::takeStart(base::TimePoint now, base::TimePoint* next) {
  using Seconds = std::chrono::duration<double>;
  if (refilled_ != base::TimePoint{})
    starts_ = std::min<double>(kAccountFetchBurst,
                               starts_ + Seconds(now - refilled_).count() * kAccountFetchesPerSecond);
  refilled_ = now;
  if (starts_ >= 1) {
    starts_ -= 1;
    return true;
  }
  *next = now + std::chrono::duration_cast<base::Duration>(Seconds((1 - starts_) / kAccountFetchesPerSecond));
  return false;
}

// Each pass of the loop checks everything again, because while this caller slept the account may
// have failed, been started by another task, or the object been closed. Successes are not
// remembered: once a fetch has ended well, the next call for that name runs fn again.
base::Result<std::string> AccountFetches::Fetch(const std::string& name, base::Deadline by, const FetchFunc& fn) {
  std::unique_lock<base::Mutex> l(mu_);
  for (;;) {
    if (closed_) return base::Unexpected(ErrAccountFetchesClosed);
    auto now = base::Now();
    if (auto f = failed_.find(name); f != failed_.end()) {
      if (now < f->second.until) return base::Unexpected(f->second.err);
      failed_.erase(f);
    }
    if (auto it = inFlight_.find(name); it != inFlight_.end()) {
      // This copy keeps the entry alive after the fetching task erases it from the map.
      auto e = it->second;
      while (!e->result && !closed_)
        if (!cv_.WaitUntil(l, by)) break;
      // A result that is there wins over both closing and a passed deadline.
      if (e->result) return *e->result;
      return base::Unexpected(closed_ ? ErrAccountFetchesClosed : ErrAccountFetchTimeout);
    }
    base::TimePoint wake = by;
    // The slot is checked before the bucket, so a caller held back by the limit of 8 running
    // fetches does not use up a start.
    if (running_ < kMaxAccountFetchesInFlight) {
      base::TimePoint next{};
      if (takeStart(now, &next)) break;
      // Nothing signals a refill, so the caller must wake itself when the next start is due, or at
      // its deadline if that is sooner. When all slots are taken it sleeps until a fetch ends.
      wake = by == base::kNoDeadline ? next : std::min(by, next);
    }
    // Tested after trying to start, so a caller whose deadline has passed still goes ahead if a
    // start is at hand.
    if (by != base::kNoDeadline && now >= by) return base::Unexpected(ErrAccountResolverBusy);
    cv_.WaitUntil(l, wake);
  }
  auto e = std::make_shared<InFlight>();
  // Registered before the lock is released, so that askers arriving during fn join this fetch
  // instead of starting their own.
  inFlight_[name] = e;
  running_++;
  l.unlock();
  auto r = fn(name);
  l.lock();
  running_--;
  inFlight_.erase(name);
  if (!r) {
    // Entries come only from fetches, whose rate is bounded, so the map
    // stays small; the stale ones go as new ones come.
    auto now = base::Now();
    std::erase_if(failed_, [&](const auto& kv) { return kv.second.until <= now; });
    // The time was read again after fn, so the five seconds count from the end of the fetch, not
    // from its start.
    failed_[name] = Failed{now + kAccountFetchFailureMemory, r.error()};
  }
  e->result = r;
  // Wakes the askers of this account and also callers of other accounts waiting for the freed
  // slot.
  cv_.Broadcast();
  return r;
}

void AccountFetches::Close() {
  std::lock_guard<base::Mutex> g(mu_);
  closed_ = true;
  cv_.Broadcast();
}

// Replacing the resolver does not disturb a fetch under way, which holds its own reference. The
// type is qualified because the method AccountResolver hides its name inside the class.
void Server::SetAccountResolver(std::shared_ptr<server::AccountResolver> r) {
  std::lock_guard<base::Mutex> g(mu);
  accResolver = std::move(r);
}

std::shared_ptr<server::AccountResolver> Server::AccountResolver() {
  std::lock_guard<base::Mutex> g(mu);
  return accResolver;
}

Error Server::configureResolver() {
  auto o = getOpts();
  accResolver = o->AccountResolver;
  if (!accResolver) return {};
  // TLS settings are ignored for other kinds of resolver. The clone gives the resolver a copy
  // separate from the options.
  if (o->AccountResolverTLSConfig)
    if (auto* url = dynamic_cast<URLAccResolver*>(accResolver.get()))
      url->SetTLSConfig(o->AccountResolverTLSConfig->Clone());
  if (!o->resolverPreloads.empty()) {
    auto* mem = dynamic_cast<MemAccResolver*>(accResolver.get());
    if (!mem) return Error::New("resolver preloads only available for resolver type MEM");
    for (const auto& [name, jwt] : o->resolverPreloads) {
      // Only decoding is tested here, and the first entry that fails ends the configuration with
      // an error. Issuer and validity are tested when the account is fetched.
      if (auto c = DecodeAccountClaims(jwt); !c)
        return Error::New(fmt::format("preload account error for {}: {}", base::Quote(name), c.error().Text()));
      (void)mem->Store(name, jwt);
    }
  }
  return {};
}

// Only logs: a preload that does not decode or has blocking issues stays in the resolver, and
// fetching it fails in verifyAccountClaims.
void Server::checkResolvePreloads() {
  auto o = getOpts();
  int64_t now = NowUnix();
  for (const auto& [name, jwt] : o->resolverPreloads) {
    auto c = DecodeAccountClaims(jwt);
    if (!c) {
      Errorf("Preloaded account [%s] not valid", name);
      continue;
    }
    auto vr = Validate(**c, now);
    if (vr.IsBlocking(true)) {
      Warnf("Account [%s] has validation issues:", name);
      for (const auto& i : vr.Issues) Warnf("  - %s", i.Description);
    }
  }
}

Result<std::string> Server::fetchRawAccountClaims(const std::string& name, base::Deadline by) {
  auto r = AccountResolver();
  if (!r) return base::Unexpected(ErrMissingAccountResolver);
  // Runs once per real request, so its warnings are not repeated for callers who share a result or
  // get a remembered failure; those leave just the debug line below.
  auto fetch = [this, &r](const std::string& n) -> Result<std::string> {
    auto start = base::Now();
    auto jwt = r->Fetch(n);
    auto took = base::Now() - start;
    if (took > std::chrono::seconds(1)) Warnf("Account [%s] fetch took %s", n, base::DurationString(took));
    else Debugf("Account [%s] fetch took %s", n, base::DurationString(took));
    if (!jwt) Warnf("Account fetch failed: %s", jwt.error().Text());
    return jwt;
  };
  // The in-memory resolver answers from a map: nothing to bound.
  if (dynamic_cast<MemAccResolver*>(r.get())) return fetch(name);
  auto jwt = accFetches_->Fetch(name, by == base::kNoDeadline ? base::DeadlineIn(kAccountFetchWait) : by, fetch);
  if (!jwt) Debugf("Account [%s] not fetched: %s", name, jwt.error().Text());
  return jwt;
}

// Hands back the original text with the claims, so that callers can store it and later recognise
// the same claims by comparing strings.
Result<std::pair<std::shared_ptr<AccountClaims>, std::string>> Server::verifyAccountClaims(const std::string& jwt) {
  auto c = DecodeAccountClaims(jwt);
  if (!c) return base::Unexpected(c.error());
  if (!isTrustedIssuer((*c)->Issuer)) return base::Unexpected(ErrAccountValidation);
  if (Validate(**c, NowUnix()).IsBlocking(true)) return base::Unexpected(ErrAccountValidation);
  return std::pair{*c, jwt};
}

Result<std::pair<std::shared_ptr<AccountClaims>, std::string>> Server::fetchAccountClaims(const std::string& name,
                                                                                          base::Deadline by) {
  auto raw = fetchRawAccountClaims(name, by);
  if (!raw) return base::Unexpected(raw.error());
  auto v = verifyAccountClaims(*raw);
  if (!v) return base::Unexpected(v.error());
  // Claims of another account under this name would let one account's key
  // stand for another.
  if (v->first->Subject != name) return base::Unexpected(ErrAccountValidation);
  return v;
}

Result<std::shared_ptr<Account>> Server::fetchAccount(const std::string& name, base::Deadline by) {
  auto fc = fetchAccountClaims(name, by);
  if (!fc) return base::Unexpected(fc.error());
  auto [acc, built] = buildInternalAccount(*fc->first);
  // An account that was not newly built is returned as it is, without setting its claims or
  // registering it again.
  if (!built) return acc;
  {
    std::unique_lock<base::RWMutex> g(acc->mu);
    // Set before registration, so that others who find the account also find the text its claims
    // came from.
    acc->claimJWT = fc->second;
  }
  auto other = registerAccount(acc);
  if (!other) return acc;
  // Another task registered this account first: bring it up to these claims.
  if (Error e = updateAccountWithClaimJWT(other, fc->second); e && e != ErrAccountResolverSameClaims)
    return base::Unexpected(e);
  return other;
}

Error Server::updateAccountWithClaimJWT(const std::shared_ptr<Account>& acc, const std::string& jwt) {
  if (!acc) return ErrMissingAccount;
  {
    std::shared_lock<base::RWMutex> g(acc->mu);
    // The same text is applied again while the account is marked incomplete; otherwise it ends
    // here, before the cost of verifying.
    if (!acc->claimJWT.empty() && acc->claimJWT == jwt && !acc->incomplete) {
      g.unlock();
      Debugf("Requested account update for [%s], same claims detected", acc->Name);
      return ErrAccountResolverSameClaims;
    }
  }
  auto v = verifyAccountClaims(jwt);
  if (!v) return v.error();
  if (v->first->Subject != acc->Name) return ErrAccountValidation;
  {
    std::unique_lock<base::RWMutex> g(acc->mu);
    acc->claimJWT = jwt;
  }
  // Called after the account's lock is released, with claims that have passed all the checks
  // above.
  updateAccountClaimsWithRefresh(acc, *v->first, true);
  return {};
}

Error Server::updateAccount(const std::shared_ptr<Account>& acc) {
  {
    // An expired account is looked up by every connection that names it:
    // fetch at most once a second.
    std::unique_lock<base::RWMutex> g(acc->mu);
    auto now = base::Now();
    if (acc->updated != base::TimePoint{} && now - acc->updated < std::chrono::seconds(1)) {
      g.unlock();
      Debugf("Requested account update for [%s] ignored, too soon", acc->Name);
      return ErrAccountResolverUpdateTooSoon;
    }
    // Stamped before the fetch, so failed attempts count too and simultaneous callers are turned
    // away. After an update at 10.0 s, a call at 10.4 s is refused and one at 11.0 s goes through.
    acc->updated = now;
  }
  auto raw = fetchRawAccountClaims(acc->Name);
  if (!raw) return raw.error();
  return updateAccountWithClaimJWT(acc, *raw);
}

}  // namespace torvan::broker::server::vuzivo::server
