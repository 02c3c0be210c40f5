#include "broker/server/vuzivo/server/resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "base/timer.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/server/vuzivo/server/opts_tls.h"
#include "link_test_util.h"
#include "pkg/http/testing.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace nkeys = torvan::broker::pkg::nkeys;
namespace fs = std::filesystem;
namespace base = torvan::base;
namespace net = torvan::base::net;
using srvtest::LineConn;
using namespace std::chrono_literals;

namespace {

TEST(MemResolver, FetchAndStore) {
  srv::MemAccResolver r;
  auto miss = r.Fetch("A1");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Text(), "account missing");
  EXPECT_FALSE(r.Store("A1", "jwt"));
  EXPECT_EQ(r.Fetch("A1").value_or(""), "jwt");
}

class URLResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vuzivo-resolver-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "jwt");
    web_ = std::make_unique<torvan::pkg::http::testing::PythonServer>(dir_.string());
    if (!web_->ok()) GTEST_SKIP() << "python3 is needed for the HTTP fixture";
  }
  void TearDown() override {
    web_.reset();
    fs::remove_all(dir_);
  }
  std::string base() { return web_->Url("jwt"); }  // no trailing "/"
  fs::path dir_;
  std::unique_ptr<torvan::pkg::http::testing::PythonServer> web_;
};

TEST_F(URLResolver, FetchesBaseSlashKeyAndRefusesTheRest) {
  auto kp = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  auto missing = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  auto big = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  std::ofstream(dir_ / "jwt" / kp->PublicKey()) << "the-jwt";
  std::ofstream(dir_ / "jwt" / big->PublicKey()) << std::string(srv::kMaxResolverBody + 1, 'x');
  srv::URLAccResolver r(base());
  EXPECT_EQ(r.URL(), base() + "/");
  auto got = r.Fetch(kp->PublicKey());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "the-jwt");
  // The probe: the base URL answers (a directory listing).
  EXPECT_TRUE(r.Fetch(""));

  auto nf = r.Fetch(missing->PublicKey());
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().Text(), "could not fetch <\"" + base() + "/" + missing->PublicKey() + "\">: 404 File not found");
  auto tooBig = r.Fetch(big->PublicKey());
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().Text().find("body exceeds 1048576 bytes"), std::string::npos) << tooBig.error().Text();
  // A name that is no account key makes no request.
  for (const std::string& bad : {std::string("../etc/passwd"), std::string("?x=1"), kp->PublicKey() + "/x"}) {
    auto e = r.Fetch(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), "account missing");
  }
  EXPECT_EQ(r.Store("A", "x").Text(), "Store operation not supported for URL Resolver");

  // User information never shows in errors.
  std::string withUser = base();
  withUser.insert(withUser.find("://") + 3, "me:secret@");
  srv::URLAccResolver ru(withUser);
  auto e = ru.Fetch(missing->PublicKey());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text().find("secret"), std::string::npos) << e.error().Text();
}

using Listener = torvan::pkg::http::testing::ListeningProgram;

// Options of a server in operator mode (a fresh operator key) whose accounts
// come from the account server at `url`.
std::shared_ptr<srv::Options> operatorOptions(const std::string& url) {
  auto o = std::make_shared<srv::Options>();
  o->Host = "127.0.0.1";
  o->Port = -1;
  o->NoSigs = true;
  o->TrustedKeys = {nkeys::KeyPair::Create(nkeys::PrefixByte::Operator)->PublicKey()};
  o->AccountResolver = std::make_shared<srv::URLAccResolver>(url);
  return o;
}

// An account server over HTTPS with a throw-away certificate: refused until
// the resolver's TLS settings trust it, then served; the server applies
// resolver_tls to its resolver before the probe at creation.
TEST_F(URLResolver, HTTPSWithTheResolverTLSSettings) {
  fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  if (!srvtest::MakeCert(key.string(), cert.string(), "/CN=localhost", "IP:127.0.0.1"))
    GTEST_SKIP() << "openssl is needed for the HTTPS fixture";
  Listener tls(dir_.string(), {"openssl", "s_server", "-WWW", "-accept", "0", "-cert", cert.string(), "-key", key.string()});
  if (!tls.ok()) GTEST_SKIP() << "openssl s_server did not start";
  auto kp = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  std::ofstream(dir_ / "jwt" / kp->PublicKey()) << "the-jwt";
  std::string base = "https://127.0.0.1:" + std::to_string(tls.port()) + "/jwt";

  auto r = std::make_shared<srv::URLAccResolver>(base);
  auto untrusted = r->Fetch(kp->PublicKey());
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Text().find("certificate"), std::string::npos) << untrusted.error().Text();

  srv::TLSConfigOpts tc;
  tc.CaFile = cert.string();
  auto cfg = srv::GenTLSConfig(tc);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  r->SetTLSConfig(*cfg);
  auto got = r->Fetch(kp->PublicKey());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "the-jwt");
  r->SetTLSConfig(nullptr);
  EXPECT_FALSE(r->Fetch(kp->PublicKey()));

  // A server made with the setting probes the base URL over HTTPS at creation.
  auto o = operatorOptions(base);
  EXPECT_FALSE(srv::NewServer(o));
  o->AccountResolver = std::make_shared<srv::URLAccResolver>(base);
  o->AccountResolverTLSConfig = *cfg;
  auto s = srv::NewServer(o);
  ASSERT_TRUE(s) << s.error().Text();
  (*s)->Shutdown();
}

// An account server that answers slowly: past a second the fetch is logged
// as a warning, past two it times out and the lookup fails.
TEST_F(URLResolver, SlowAnswersWarnThenTimeOut) {
  const char* slow = R"(
import http.server, os, sys, time
d = sys.argv[1]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=d, **k)
    def do_GET(self):
        p = os.path.join(d, "jwt", os.path.basename(self.path) + ".delay")
        if os.path.exists(p):
            time.sleep(float(open(p).read()))
        try:
            super().do_GET()
        except OSError:
            pass
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
print("port", s.server_address[1], flush=True)
s.serve_forever()
)";
  Listener web(dir_.string(), {"python3", "-c", slow, dir_.string()});
  if (!web.ok()) GTEST_SKIP() << "python3 is needed for the HTTP fixture";
  auto late = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  auto lost = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  for (auto* kp : {late.operator->(), lost.operator->()}) std::ofstream(dir_ / "jwt" / kp->PublicKey()) << "not-a-jwt";
  std::ofstream(dir_ / "jwt" / (late->PublicKey() + ".delay")) << "1.3";
  std::ofstream(dir_ / "jwt" / (lost->PublicKey() + ".delay")) << "3";

  auto n = linktest::startNode(operatorOptions("http://127.0.0.1:" + std::to_string(web.port()) + "/jwt"));
  ASSERT_TRUE(n);
  // Fetched in time (the body then fails to decode), but slowly.
  EXPECT_FALSE(n->s->lookupAccount(late->PublicKey()));
  EXPECT_TRUE(n->logs->has("[WRN] Account [" + late->PublicKey() + "] fetch took 1.")) << n->logs->lines().back();
  auto r = n->s->lookupAccount(lost->PublicKey());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Timeout was reached"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(n->logs->has("[WRN] Account fetch failed: could not fetch <"));
}

// An account server in this process: answers the probe of the base URL at
// once, each account it holds after `delay`, and every other key with a 404
// after `delay`; it counts the account requests and the most it had open at
// once.
class AccountServer {
 public:
  explicit AccountServer(base::Duration delay) : delay_(delay) {
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) return;
    ln_ = *l;
    wg_.Add();
    base::Go([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) break;
        {
          std::lock_guard<base::Mutex> g(mu_);
          conns_.insert(*c);
        }
        wg_.Add();
        base::Go([this, c = *c] {
          serve(c);
          c->Close();
          {
            std::lock_guard<base::Mutex> g(mu_);
            conns_.erase(c);
          }
          wg_.Done();
        });
      }
      wg_.Done();
    });
  }
  ~AccountServer() {
    if (ln_) ln_->Close();
    {
      std::lock_guard<base::Mutex> g(mu_);
      for (auto& c : conns_) c->Close();
    }
    wg_.Wait();
  }
  std::string url() { return "http://" + ln_->Address().String() + "/jwt"; }
  void hold(const std::string& key, const std::string& jwt) {
    std::lock_guard<base::Mutex> g(mu_);
    jwts_[key] = jwt;
  }
  int fetches() { return fetches_.load(); }
  int mostAtOnce() { return most_.load(); }
  // Requests whose client went away before their answer.
  int abandoned() { return abandoned_.load(); }

 private:
  void serve(const net::ConnPtr& c) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto r = c->Read(std::span<char>(tmp, sizeof tmp));
        if (r.n == 0) return;
        buf.append(tmp, r.n);
      }
      std::string line = buf.substr(0, buf.find("\r\n"));
      buf.erase(0, end + 4);
      auto sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
      std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string key = path.substr(std::min(path.size(), std::string("/jwt/").size()));
      std::string status = "200 OK", body;
      if (!key.empty()) {
        fetches_++;
        int now = ++open_;
        for (int m = most_.load(); now > m && !most_.compare_exchange_weak(m, now);) {
        }
        // The answer waits out the delay. A client that gives up meanwhile
        // (its time-out closes the connection) is no longer waiting.
        (void)c->SetReadDeadline(base::DeadlineIn(delay_));
        auto r = c->Read(std::span<char>(tmp, sizeof tmp));
        (void)c->SetReadDeadline(base::kNoDeadline);
        open_--;
        if (r.n > 0) buf.append(tmp, r.n);
        if (r.n == 0 && !r.err.Is(net::ErrDeadline)) {
          abandoned_++;
          return;
        }
        std::lock_guard<base::Mutex> g(mu_);
        auto it = jwts_.find(key);
        if (it == jwts_.end()) status = "404 Not Found";
        else body = it->second;
      }
      std::string resp = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (c->Write(resp).err) {
        if (!key.empty()) abandoned_++;
        return;
      }
    }
  }

  base::Duration delay_;
  net::ListenerPtr ln_;
  base::WaitGroup wg_;
  base::Mutex mu_;
  std::set<net::ConnPtr> conns_;              // under mu_
  std::map<std::string, std::string> jwts_;  // under mu_
  std::atomic<int> fetches_{0}, open_{0}, most_{0}, abandoned_{0};
};

nkeys::KeyPair newKey(nkeys::PrefixByte kind) {
  auto k = nkeys::KeyPair::Create(kind);
  EXPECT_TRUE(k);
  return *k;
}

// A user of a fresh account, with its JWT signed by the account key.
struct FreshUser {
  nkeys::KeyPair account = newKey(nkeys::PrefixByte::Account);
  nkeys::KeyPair user = newKey(nkeys::PrefixByte::User);
  std::string jwt;
  FreshUser() {
    auto t = srv::SignJWT(
        nlohmann::json{{"iss", account.PublicKey()}, {"sub", user.PublicKey()}, {"iat", 1}}.dump(), account);
    EXPECT_TRUE(t);
    jwt = t.value_or("");
  }
};

// Logs in over TCP, signing the nonce with `signer`: the first line the
// server answers with ("" when none came within 10 s).
std::string login(int port, const FreshUser& u, const nkeys::KeyPair& signer) {
  auto c = net::DialTCP("127.0.0.1:" + std::to_string(port), base::DeadlineIn(10s));
  if (!c) return "dial: " + c.error().Text();
  LineConn lc(*c);
  // In a storm the kernel completes the dials long before the server has
  // accepted them all: on a starved machine (a sanitizer build sharing its
  // cores) the last greetings came after more than 10 s.
  std::string info = lc.line(30s);
  if (!info.starts_with("INFO ")) return std::string(lc.eof(0s) ? "closed before INFO: " : "no INFO in 30 s: ") + info;
  auto j = nlohmann::json::parse(info.substr(5), nullptr, false);
  std::string nonce = j.is_object() ? j.value("nonce", "") : "";
  auto sig = signer.Sign(nonce);
  if (!sig) return "sign: " + sig.error().Text();
  nlohmann::json connect = {{"verbose", false}, {"jwt", u.jwt}, {"sig", nkeys::Base64URLEncode(*sig)}};
  lc.send("CONNECT " + connect.dump() + "\r\nPING\r\n");
  return linktest::nextLine(lc, 10s);
}

long processThreads() {
  long n = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "Threads:", 8) == 0) n = std::atol(line + 8);
    std::fclose(f);
  }
  return n;
}

// Fetches of one account share one request; a failed one is given to every
// asker until it is forgotten, and the nonce's signature is checked before
// any fetch.
TEST(AccountFetches, CoalescedFailuresRememberedAndSignatureFirst) {
  AccountServer web(300ms);
  auto o = operatorOptions(web.url());
  auto op = newKey(nkeys::PrefixByte::Operator);
  o->TrustedKeys = {op.PublicKey()};
  auto n = linktest::startNode(o);
  ASSERT_TRUE(n);

  auto lookupsAtOnce = [&](const std::string& key, int askers) {
    std::atomic<int> found{0};
    base::WaitGroup wg;
    for (int i = 0; i < askers; i++) {
      wg.Add();
      base::Go([&] {
        if (auto a = n->s->lookupAccount(key); a && *a) found++;
        wg.Done();
      });
    }
    wg.Wait();
    return found.load();
  };
  // Unknown: one request for all askers, then none while it is remembered.
  auto missing = newKey(nkeys::PrefixByte::Account);
  EXPECT_EQ(lookupsAtOnce(missing.PublicKey(), 50), 0);
  EXPECT_EQ(web.fetches(), 1);
  EXPECT_EQ(lookupsAtOnce(missing.PublicKey(), 10), 0);
  EXPECT_EQ(web.fetches(), 1);

  // Known: one request, every asker gets the account.
  auto acc = newKey(nkeys::PrefixByte::Account);
  auto accJWT = srv::SignJWT(nlohmann::json{{"iss", op.PublicKey()}, {"sub", acc.PublicKey()}, {"iat", 1}}.dump(), op);
  ASSERT_TRUE(accJWT);
  web.hold(acc.PublicKey(), *accJWT);
  EXPECT_EQ(lookupsAtOnce(acc.PublicKey(), 20), 20);
  EXPECT_EQ(web.fetches(), 2);

  // A wrong signature over the nonce: refused, nothing fetched.
  FreshUser u;
  EXPECT_EQ(login(n->clientPort, u, newKey(nkeys::PrefixByte::User)), "-ERR 'Authorization Violation'\r\n");
  EXPECT_TRUE(n->logs->has("Signature not verified"));
  EXPECT_EQ(web.fetches(), 2);

  // Once forgotten, the failed account is asked for again: a resolver
  // that comes to hold it is not shut out for good.
  auto missingJWT =
      srv::SignJWT(nlohmann::json{{"iss", op.PublicKey()}, {"sub", missing.PublicKey()}, {"iat", 1}}.dump(), op);
  ASSERT_TRUE(missingJWT);
  web.hold(missing.PublicKey(), *missingJWT);
  base::SleepFor(srv::kAccountFetchFailureMemory);
  EXPECT_EQ(lookupsAtOnce(missing.PublicKey(), 5), 5);
  EXPECT_EQ(web.fetches(), 3);
}

// 1,000 logins at once, each naming an account nobody holds, against a
// resolver that takes 300 ms an answer: every login is refused, the
// resolver sees no more requests than the rate allows and never more than
// the in-flight bound at once, and the process gains no thread per login.
TEST(AccountFetches, LoginStormWithFreshAccountKeys) {
  AccountServer web(300ms);
  auto o = operatorOptions(web.url());
  o->AuthTimeout = 2;
  auto n = linktest::startNode(o);
  ASSERT_TRUE(n);
  constexpr int kLogins = 1000;
  std::vector<FreshUser> users(kLogins);

  long before = processThreads();
  std::atomic<long> most{before};
  std::atomic<bool> storming{true};
  base::WaitGroup sampler;
  sampler.Add();
  base::Go([&] {
    while (storming.load()) {
      long t = processThreads();
      for (long m = most.load(); t > m && !most.compare_exchange_weak(m, t);) {
      }
      base::SleepFor(10ms);
    }
    sampler.Done();
  });

  std::atomic<int> refused{0};
  base::Mutex mu;
  std::map<std::string, int> other;
  auto start = base::Now();
  base::WaitGroup wg;
  for (int i = 0; i < kLogins; i++) {
    wg.Add();
    base::Go([&, i] {
      std::string got = login(n->clientPort, users[i], users[i].user);
      if (got == "-ERR 'Authorization Violation'\r\n" || got == "-ERR 'Authentication Timeout'\r\n") {
        refused++;
      } else {
        std::lock_guard<base::Mutex> g(mu);
        other[got]++;
      }
      wg.Done();
    });
  }
  wg.Wait();
  double took = std::chrono::duration<double>(base::Now() - start).count();
  storming = false;
  sampler.Wait();

  std::string others;
  for (const auto& [got, count] : other) others += fmt::format("{} x \"{}\"; ", count, got);
  EXPECT_EQ(refused.load(), kLogins) << others;
  int bound = srv::kAccountFetchBurst + static_cast<int>(std::ceil(took * srv::kAccountFetchesPerSecond));
  EXPECT_GE(web.fetches(), 1);
  EXPECT_LE(web.fetches(), bound) << "in " << took << " s";
  // A fetch the resolver gave up on (its HTTP time-out, on a loaded
  // machine) leaves its bound while the server may still hold the request.
  EXPECT_LE(web.mostAtOnce(), srv::kMaxAccountFetchesInFlight + web.abandoned()) << web.abandoned() << " abandoned";
  // Each fetch waits on a thread of the blocking pool, so the storm adds at
  // most the in-flight bound of them, not one per login (a thousand without
  // the bound). The pool also serves the process's other blocking calls (the
  // log's writes among them), which hold threads longer on a loaded machine:
  // the margin is for those.
  EXPECT_LE(most.load(), before + srv::kMaxAccountFetchesInFlight + 24) << "threads before: " << before;
  std::printf(
      "%d logins in %.1f s: %d fetches (bound %d), at most %d at once, %d given up; threads %ld before, %ld at most\n",
      kLogins, took, web.fetches(), bound, web.mostAtOnce(), web.abandoned(), before, most.load());
}

}  // namespace
