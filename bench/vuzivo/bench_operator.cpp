// Operator mode: CONNECT-to-PONG over TCP (connections per second) with user
// JWTs beside nkey users and beside no authentication; user JWT decoding
// with its signature check beside the bare signature check of the same
// bytes; account lookups that hit the registry from 1 and from 8 tasks.
// Keys and JWTs come from tests/vuzivo/jwt_tool.py (python3 with the
// cryptography package).
//
//   bench_vuzivo_operator [SECONDS]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/timer.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/server/vuzivo/server/jwt_testing.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/resolver.h"
#include "broker/server/vuzivo/server/server.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace base = torvan::base;
namespace net = torvan::base::net;
namespace nkeys = torvan::broker::pkg::nkeys;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Running {
  std::shared_ptr<srv::Server> s;
  base::WaitGroup wg;
  std::string addr;
};

std::unique_ptr<Running> start(std::shared_ptr<srv::Options> o) {
  o->Host = "127.0.0.1";
  o->Port = -1;
  o->NoSigs = true;
  o->NoLog = true;
  auto s = srv::NewServer(o);
  if (!s) {
    std::fprintf(stderr, "server: %s\n", s.error().Text().c_str());
    std::exit(1);
  }
  auto r = std::make_unique<Running>();
  r->s = *s;
  r->wg.Add();
  auto* rp = r.get();
  base::Go([rp] {
    rp->s->Start();
    rp->wg.Done();
  });
  if (!r->s->ReadyForConnections(10s)) std::exit(1);
  r->addr = r->s->Addr()->String();
  return r;
}

// How a client logs in: the CONNECT for the nonce of the server's INFO.
using Login = std::function<std::string(const std::string& nonce)>;

bool readUntil(const net::ConnPtr& c, std::string& buf, std::string_view end) {
  char tmp[8192];
  while (buf.find(end) == std::string::npos) {
    auto r = c->Read(std::span<char>(tmp, sizeof tmp));
    if (r.n == 0) return false;
    buf.append(tmp, r.n);
  }
  return true;
}

// Connections per second: each of `clients` tasks dials, reads the INFO,
// sends the CONNECT and a PING, waits for the PONG and closes, again and
// again for `d`.
double connectRate(const std::string& addr, const Login& login, int clients, base::Duration d) {
  std::atomic<int64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  base::WaitGroup wg;
  for (int i = 0; i < clients; i++) {
    wg.Add();
    base::Go([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto c = net::DialTCP(addr, base::DeadlineIn(5s));
        if (!c) {
          failed++;
          break;
        }
        (*c)->SetDeadline(base::DeadlineIn(5s));
        std::string buf;
        bool ok = readUntil(*c, buf, "\r\n");
        if (ok) {
          auto info = json::parse(buf.substr(5, buf.find("\r\n") - 5), nullptr, false);
          std::string nonce = info.is_object() ? info.value("nonce", "") : "";
          buf.clear();
          ok = !(*c)->Write("CONNECT " + login(nonce) + "\r\nPING\r\n").err && readUntil(*c, buf, "PONG\r\n");
        }
        (*c)->Close();
        if (!ok) {
          failed++;
          break;
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
      wg.Done();
    });
  }
  auto t0 = base::Now();
  base::SleepFor(d);
  stop = true;
  wg.Wait();
  if (failed.load()) std::fprintf(stderr, "  %lld logins failed\n", static_cast<long long>(failed.load()));
  return static_cast<double>(done.load()) / std::chrono::duration<double>(base::Now() - t0).count();
}

// Nanoseconds per call of `f`, the best of three runs of `n` calls.
template <class F>
double nsPer(int n, F f) {
  double best = 1e18;
  for (int round = 0; round < 3; round++) {
    auto t0 = base::Now();
    for (int i = 0; i < n; i++) f();
    best = std::min(best, std::chrono::duration<double, std::nano>(base::Now() - t0).count() / n);
  }
  return best;
}

// Lookups per second of one registered account from `tasks` tasks.
double lookupRate(srv::Server& s, const std::string& name, int tasks, int each) {
  std::atomic<int64_t> misses{0};
  base::WaitGroup wg;
  auto t0 = base::Now();
  for (int t = 0; t < tasks; t++) {
    wg.Add();
    base::Go([&] {
      for (int i = 0; i < each; i++)
        if (!s.lookupAccount(name)) misses++;
      wg.Done();
    });
  }
  wg.Wait();
  double secs = std::chrono::duration<double>(base::Now() - t0).count();
  if (misses.load()) std::fprintf(stderr, "  %lld lookups missed\n", static_cast<long long>(misses.load()));
  return tasks * static_cast<double>(each) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  int secs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (!std::getenv("TORVAN_SOURCE_DIR")) setenv("TORVAN_SOURCE_DIR", TORVAN_SOURCE_DIR_DEFAULT, 0);
  int64_t iat = srv::NowUnix() - 10;
  json m = srv::testing::PyMint(
      {{"keys", {{"op", "operator"}, {"acc", "account"}, {"u", "user"}}},
       {"jwts",
        {{"acc", {{"signer", "op"}, {"claims", {{"iss", "@op"}, {"sub", "@acc"}, {"iat", iat}, {"jti", "a"}}}}},
         {"u",
          {{"signer", "acc"},
           {"claims",
            {{"iss", "@acc"},
             {"sub", "@u"},
             {"iat", iat},
             {"jti", "u"},
             {"rivu", {{"pub", {{"allow", {"bench.>"}}}}, {"sub", {{"allow", {"bench.>"}}}}}}}}}}}}});
  if (m.is_discarded()) {
    std::fprintf(stderr, "python3 with cryptography is needed to mint keys\n");
    return 1;
  }
  const std::string accPub = m["keys"]["acc"]["pub"], userJWT = m["jwts"]["u"];
  auto userKey = *nkeys::KeyPair::FromSeed(m["keys"]["u"]["seed"].get<std::string>());
  auto nkeyUser = *nkeys::KeyPair::Create(nkeys::PrefixByte::User);

  auto plain = start(std::make_shared<srv::Options>());
  auto nko = std::make_shared<srv::Options>();
  auto nu = std::make_shared<srv::NkeyUser>();
  nu->Nkey = nkeyUser.PublicKey();
  nko->Nkeys = {nu};
  auto withNkeys = start(nko);
  auto opo = std::make_shared<srv::Options>();
  auto mem = std::make_shared<srv::MemAccResolver>();
  (void)mem->Store(accPub, m["jwts"]["acc"].get<std::string>());
  opo->TrustedKeys = {m["keys"]["op"]["pub"].get<std::string>()};
  opo->AccountResolver = mem;
  auto withJWTs = start(opo);

  struct Row {
    const char* name;
    Running* r;
    Login login;
    double cps = 0;
  } rows[] = {
      {"no authentication", plain.get(), [](const std::string&) { return std::string(R"({"verbose":false})"); }},
      {"nkey user", withNkeys.get(),
       [&](const std::string& nonce) {
         json c = {{"verbose", false},
                   {"nkey", nkeyUser.PublicKey()},
                   {"sig", nkeys::Base64URLEncode(*nkeyUser.Sign(nonce))}};
         return c.dump();
       }},
      {"user JWT", withJWTs.get(),
       [&](const std::string& nonce) {
         json c = {{"verbose", false}, {"jwt", userJWT}, {"sig", nkeys::Base64URLEncode(*userKey.Sign(nonce))}};
         return c.dump();
       }},
  };
  const int clients = 4;
  // Two rounds in turns, the better of each kept (the machine is shared).
  for (int round = 0; round < 2; round++)
    for (auto& r : rows)
      r.cps = std::max(r.cps, connectRate(r.r->addr, r.login, clients, std::chrono::seconds(secs)));
  std::printf("CONNECT to PONG over TCP, %d clients\n%-20s %14s %10s\n", clients, "login", "connections/s",
              "vs none");
  for (auto& r : rows) std::printf("%-20s %14.0f %9.3fx\n", r.name, r.cps, r.cps / rows[0].cps);

  // Decoding a user JWT (parts, JSON, claims, signature) beside the
  // signature check alone over the same bytes.
  size_t lastDot = userJWT.rfind('.');
  std::string signedPart = userJWT.substr(0, lastDot);
  std::string sig = *nkeys::Base64Decode(userJWT.substr(lastDot + 1), true);
  const std::string issuer = accPub;
  volatile bool sink = false;
  double verifyNs = nsPer(20000, [&] { sink = !nkeys::Verify(issuer, signedPart, sig); });
  double decodeNs = nsPer(20000, [&] { sink = static_cast<bool>(srv::DecodeUserClaims(userJWT)); });
  (void)sink;
  std::printf("\n%-34s %10s %10s\n", "user JWT", "us/op", "vs verify");
  std::printf("%-34s %10.2f %9.2fx\n", "Ed25519 verify of header.payload", verifyNs / 1000, 1.0);
  std::printf("%-34s %10.2f %9.2fx\n", "DecodeUserClaims (verifies too)", decodeNs / 1000, decodeNs / verifyNs);

  // Registry hits: the account is registered by the first lookup.
  auto& s = *withJWTs->s;
  (void)s.lookupAccount(accPub);
  const int each = 200000;
  double one = 0, eight = 0;
  for (int round = 0; round < 2; round++) {
    one = std::max(one, lookupRate(s, accPub, 1, each));
    eight = std::max(eight, lookupRate(s, accPub, 8, each));
  }
  std::printf("\n%-34s %14s %10s\n", "lookupAccount hits", "lookups/s", "vs 1 task");
  std::printf("%-34s %14.0f %9.2fx\n", "1 task", one, 1.0);
  std::printf("%-34s %14.0f %9.2fx\n", "8 tasks", eight, eight / one);

  for (auto* r : {plain.get(), withNkeys.get(), withJWTs.get()}) {
    r->s->Shutdown();
    r->wg.Wait();
  }
  return 0;
}
