// Token verification per signing method beside a cache hit, and access
// checks against lists of 10, 100 and 1,000 rules.
//
// RS256 and ES256 tokens are signed by npm jose through Node with keys from
// `openssl genpkey`; without Node those two are skipped.
#include <benchmark/benchmark.h>

#include <map>

#include "pkg/authentication/local/local.h"
#include "pkg/authentication/test_tokens.h"
#include "services/authentication/authentication.h"
#include "services/authorization/authorization.h"

namespace {

namespace t = torvan::pkg::authentication::testing;
using torvan::pkg::authentication::local::Local;
using torvan::pkg::authentication::local::UnixNow;

struct Fixture {
  t::TempDir dir;
  std::map<std::string, std::pair<std::string, std::string>> by_alg;  // alg -> (settings, token)
  Fixture() {
    nlohmann::json claims = {{"sub", "bench"}, {"exp", UnixNow() + 3600}};
    by_alg["HS256"] = {nlohmann::json{{"method", "HS256"}, {"key", "secret"}}.dump(), t::SignHmac("HS256", "secret", claims)};
    if (!t::NodeMissing().empty()) return;
    auto rsa = t::GenKey(dir, "rsa", "rsa");
    auto ec = t::GenKey(dir, "P-256", "ec");
    auto tok = t::Mint({{"RS256", "", rsa.private_file, claims}, {"ES256", "", ec.private_file, claims}});
    if (tok.size() != 2) return;
    by_alg["RS256"] = {nlohmann::json{{"method", "RS256"}, {"key", rsa.public_pem}}.dump(), tok[0]};
    by_alg["ES256"] = {nlohmann::json{{"method", "ES256"}, {"key", ec.public_pem}}.dump(), tok[1]};
  }
  static Fixture& Get() {
    static Fixture f;
    return f;
  }
};

void Verify(benchmark::State& state, const std::string& alg) {
  auto& f = Fixture::Get();
  auto it = f.by_alg.find(alg);
  if (it == f.by_alg.end()) {
    state.SkipWithError("node or jose missing");
    return;
  }
  Local l;
  if (l.Init(it->second.first)) {
    state.SkipWithError("init failed");
    return;
  }
  for (auto _ : state) {
    auto c = l.Verify({}, it->second.second);
    if (!c) state.SkipWithError(c.error().Text().c_str());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK_CAPTURE(Verify, HS256, std::string("HS256"));
BENCHMARK_CAPTURE(Verify, RS256, std::string("RS256"));
BENCHMARK_CAPTURE(Verify, ES256, std::string("ES256"));

// The baseline: Authenticate of a token already in the cache.
void AuthenticateCacheHit(benchmark::State& state) {
  torvan::config::Config cfg;
  cfg.Authentication.JwtConfig->SignatureType = "HS256";
  cfg.Authentication.JwtConfig->Key = "secret";
  auto [svc, err] = torvan::services::authentication::CreateAuthenticationService({}, cfg);
  std::string tok = Fixture::Get().by_alg["HS256"].second;
  (void)svc->Authenticate(tok);
  for (auto _ : state) {
    auto c = svc->Authenticate(tok);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(AuthenticateCacheHit)->ThreadRange(1, 4);

std::shared_ptr<torvan::services::authorization::Service> Rules(int n, bool shared_client = false) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < n; ++i)
    list.push_back({{"Events", true}, {"ClientID", shared_client ? std::string(".*") : "^client-" + std::to_string(i) + "$"},
                    {"Channel", "^orders\\." + std::to_string(i) + "\\..*"}, {"Read", true}, {"Write", true}});
  torvan::config::Config cfg;
  cfg.Authorization.PolicyData = list.dump();
  return torvan::services::authorization::CreateAuthorizationService({}, cfg).first;
}

// The rule that matches is the last one: every line is tried.
void EnforceAllowedLast(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto svc = Rules(n);
  torvan::pkg::authorization::ControlRecord r{"events", "client-" + std::to_string(n - 1),
                                              "orders." + std::to_string(n - 1) + ".eu", false, true};
  for (auto _ : state) {
    auto e = svc->Enforce(&r);
    if (e) state.SkipWithError(e.Text().c_str());
  }
}
BENCHMARK(EnforceAllowedLast)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(EnforceAllowedLast)->Arg(100)->Threads(4);

// Every rule names the same client pattern: the client lookup narrows
// nothing and every channel pattern is tried.
void EnforceSharedClient(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto svc = Rules(n, true);
  torvan::pkg::authorization::ControlRecord r{"events", "client-1", "orders." + std::to_string(n - 1) + ".eu", false, true};
  for (auto _ : state) {
    auto e = svc->Enforce(&r);
    if (e) state.SkipWithError(e.Text().c_str());
  }
}
BENCHMARK(EnforceSharedClient)->Arg(10)->Arg(100)->Arg(1000);

// The baseline: the engine trying its lines one by one (no combined
// automaton), the last line matching.
void EnforceLineByLine(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  torvan::pkg::authorization::policy::Enforcer e;
  for (int i = 0; i < n; ++i)
    (void)e.AddPolicy({"events", "^client-" + std::to_string(i) + "$", "^orders\\." + std::to_string(i) + "\\..*", ".*"});
  std::vector<std::string> req{"events", "client-" + std::to_string(n - 1), "orders." + std::to_string(n - 1) + ".eu", "write"};
  for (auto _ : state) {
    auto r = e.Enforce(req);
    if (!r || !*r) state.SkipWithError("not allowed");
  }
}
BENCHMARK(EnforceLineByLine)->Arg(10)->Arg(100)->Arg(1000);

// A wildcard subscription judged against the rules: "orders.<n-1>.*" and
// "orders.<n-1>.>" must lie within the last rule's channel pattern; beside
// the literal channel of EnforceAllowedLast.
void EnforceWildcard(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto svc = Rules(n);
  std::string channel = "orders." + std::to_string(n - 1) + (state.range(1) == 0 ? ".eu" : state.range(1) == 1 ? ".*" : ".>");
  torvan::pkg::authorization::ControlRecord r{"events", "client-" + std::to_string(n - 1), channel, true, false};
  for (auto _ : state) {
    auto e = svc->Enforce(&r);
    if (e) state.SkipWithError(e.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EnforceWildcard)->ArgNames({"rules", "wildcard"})->ArgsProduct({{10, 1000}, {0, 1, 2}});

void EnforceDenied(benchmark::State& state) {
  auto svc = Rules(static_cast<int>(state.range(0)));
  torvan::pkg::authorization::ControlRecord r{"events", "intruder", "orders.1.eu", false, true};
  for (auto _ : state) benchmark::DoNotOptimize(svc->Enforce(&r));
}
BENCHMARK(EnforceDenied)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
