// Requests per second through the pattern service on both brokers in process:
// without access control (the baseline), with 100 rules matched whole (the
// last one allowing, or none), and subscriptions whose wildcards are judged
// against the rules beside literal ones.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "services/array/array.h"
#include "services/array/testing/array.h"
#include "services/authorization/authorization.h"

namespace {

namespace base = torvan::base;
namespace arr = torvan::services::array;
namespace client = torvan::pkg::client;
namespace pb = torvan::protobuf;

constexpr int kRules = 100;

std::shared_ptr<torvan::services::authorization::Service> Rules() {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < kRules; ++i)
    list.push_back({{"Events", true}, {"ClientID", "client-" + std::to_string(i)},
                    {"Channel", "orders\\." + std::to_string(i) + "\\..*"}, {"Read", true}, {"Write", true}});
  torvan::config::Config cfg;
  cfg.Authorization.PolicyData = list.dump();
  return torvan::services::authorization::CreateAuthorizationService({}, cfg).first;
}

// One pair of brokers per pattern service: the service's shared clients
// carry fixed identifiers.
struct Env {
  arr::testing::Brokers openBrokers, ruledBrokers;
  arr::ArrayPtr open, ruled;
  Env() {
    arr::StartOptions o;
    o.processServices = false;
    if (auto r = arr::testing::StartArray(base::Context::Background(), openBrokers, o)) open = *r;
    o.authorization = Rules();
    if (auto r = arr::testing::StartArray(base::Context::Background(), ruledBrokers, o)) ruled = *r;
  }
};

Env& E() {
  static Env* e = new Env();
  return *e;
}

// arg 0: 0 no access control, 1 rules allowing (the last of 100), 2 rules
// refusing (no rule names the client).
void BM_SendEvent(benchmark::State& st) {
  auto& e = E();
  int mode = static_cast<int>(st.range(0));
  auto& a = mode == 0 ? e.open : e.ruled;
  if (!a) return st.SkipWithError("no pattern service");
  std::string who = mode == 2 ? "intruder" : "client-" + std::to_string(kRules - 1);
  for (auto _ : st) {
    pb::Event ev;
    ev.ClientID = who;
    ev.Channel = "orders." + std::to_string(kRules - 1) + ".eu";
    ev.Body = std::string(100, 'x');
    auto r = a->SendEvents({}, ev);
    if (mode == 2 ? r.has_value() : (!r || !r->Sent)) st.SkipWithError("unexpected verdict");
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SendEvent)->ArgName("rules")->Arg(0)->Arg(1)->Arg(2)->Iterations(20000)->UseRealTime();

// A subscription made and ended per iteration. arg 0: rules (0 none, 1 the
// 100 rules); arg 1: the channel (0 literal, 1 "*", 2 ">").
void BM_Subscribe(benchmark::State& st) {
  auto& e = E();
  auto& a = st.range(0) == 0 ? e.open : e.ruled;
  if (!a) return st.SkipWithError("no pattern service");
  std::string base = "orders." + std::to_string(kRules - 1) + ".";
  std::string channel = base + (st.range(1) == 0 ? "eu" : st.range(1) == 1 ? "*" : ">");
  for (auto _ : st) {
    pb::Subscribe s;
    s.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
    s.ClientID = "client-" + std::to_string(kRules - 1);
    s.Channel = channel;
    auto k = a->SubscribeEvents({}, s, std::make_shared<client::EventQueue>(16));
    if (!k) return st.SkipWithError(k.error().Text().c_str());
    a->DeleteClient(*k);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Subscribe)
    ->ArgNames({"rules", "wildcard"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(500)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
