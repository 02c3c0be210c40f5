// The live monitor's costs: a command through the chain's monitor and logging
// decorators on a channel nobody monitors against a monitored one (whose
// response is encoded and republished through the in-memory pipe), and
// display records rendered per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/timer.h"
#include "pkg/monitor/middleware.h"
#include "pkg/monitor/transport.h"
#include "services/array/decorators.h"
#include "services/array/testing/brokers.h"

namespace {

namespace arr = torvan::services::array;
namespace mon = torvan::pkg::monitor;
namespace pb = torvan::protobuf;
namespace base = torvan::base;
using namespace std::chrono_literals;

// Fixture shared by both command benchmarks. The constructor returns early when the brokers or the
// middleware fail to start, which leaves chain null; Command tests for that before it touches
// anything else. Brokers is a member, so its own constructor has finished by the time the body
// reads brokers.ok.
struct Env {
  Env() {
    if (!brokers.ok) return;
    auto m = mon::NewMonitorMiddleware(base::Context::Background(), brokers.cfg);
    if (!m) return;
    middleware = *m;
    auto o = torvan::pkg::client::NewClientOptions("bench-registrar");
    o->SetMemoryPipe(brokers.cfg->Broker.MemoryPipe).SetClientToken(brokers.cfg->Broker.ClientToken);
    registrar = *torvan::pkg::client::NewRivuClient(o);
    mon::registerChannel(3, "watched", *registrar);
    // The registration takes effect asynchronously, so its arrival is polled: 500 rounds of 10 ms,
    // about 5 s at most. Running out of rounds is not reported here; Command asks Registrations
    // again and skips the run.
    for (int i = 0; i < 500 && !middleware->Registrations("watched"); i++) base::SleepFor(10ms);
    // A responder that answers at once: the chain's own cost is measured.
    chain = arr::Chain<arr::CommandSender>(
        arr::MakeCommandSenderFunc([](const base::Context&, pb::Request& r) -> base::Result<pb::Response> {
          pb::Response res;
          res.RequestID = r.RequestID;
          res.Executed = true;
          return res;
        }),
        {arr::CommandSenderMonitor(middleware), arr::CommandSenderLogging(torvan::pkg::logging::Logger{})});
  }
  arr::testing::Brokers brokers;
  mon::MiddlewarePtr middleware;
  torvan::pkg::client::RivuClientPtr registrar;
  std::shared_ptr<arr::CommandSender> chain;
};

// Built on the first call and never deleted, so no Env destructor runs at process exit.
Env& E() {
  static Env* e = new Env();
  return *e;
}

void Command(benchmark::State& state, const char* channel) {
  auto& e = E();
  // The order matters: a null chain can mean that middleware is null too, so it must be tested
  // before middleware is dereferenced. The quiet run also requires the "watched" registration, so
  // both runs measure the same setup and differ only in the channel name.
  if (!e.chain || !e.middleware->Registrations("watched")) {
    state.SkipWithError("brokers or middleware did not start");
    return;
  }
  // The request is built once, outside the timed loop, so its allocations are not part of the cost
  // per command.
  pb::Request r;
  r.RequestID = "r1";
  r.RequestTypeData = pb::Request_RequestType::Command;
  r.Channel = channel;
  r.ClientID = "bench";
  r.Body = std::string(256, 'x');
  r.Timeout = 1000;
  base::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(e.chain->SendCommand(ctx, r));
}
void BM_CommandUnmonitored(benchmark::State& s) { Command(s, "quiet"); }
void BM_CommandMonitored(benchmark::State& s) { Command(s, "watched"); }
BENCHMARK(BM_CommandUnmonitored);
BENCHMARK(BM_CommandMonitored);

void BM_RenderDisplayRecord(benchmark::State& state) {
  pb::EventReceive ev;
  ev.EventID = "evt-123456";
  ev.Channel = "orders";
  ev.Metadata = "order<created>";
  ev.Body = R"({"id":123,"customer":{"name":"Ann & Bob","tier":"gold"},"items":[{"sku":"a1","qty":2},{"sku":"b2","qty":1}],"total":99.5})";
  ev.Timestamp = 1700000000123456789;
  ev.Sequence = 42;
  ev.Tags = {{"region", "eu"}, {"source", "web"}};
  for (auto _ : state) {
    // A new transport is made for each pass, so the time covers building it from the event,
    // setting the payload and rendering the text, but not filling in ev.
    mon::TransportRef t(mon::NewTransportFromMessageReceived(ev));
    t->SetPayload(ev);
    benchmark::DoNotOptimize(mon::TransformToDtoString(*t));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderDisplayRecord);

}  // namespace

BENCHMARK_MAIN();
