// The pattern service on both brokers in process, beside the internal client
// alone (the baseline: no shutdown test, access check or chain): events
// 1 → 1, 1 → 8 and 1 → 1 beside a stalled subscriber (delivered msgs/s,
// send-to-delivery p50/p99 in µs), command and query round trips (p50/p99
// in µs) and the events-store send rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/sync.h"
#include "base/timer.h"
#include "services/array/array.h"
#include "services/array/testing/array.h"

#include "latencies.h"

namespace {

namespace base = torvan::base;
namespace arr = torvan::services::array;
namespace client = torvan::pkg::client;
namespace pb = torvan::protobuf;
using namespace std::chrono_literals;

// A shared Env holds the brokers, the pattern service and a raw internal client, so both senders
// work against the same servers. The event and round-trip benchmarks follow one pattern:
// subscribe, flush so the server knows the subscription, start a task that drains the queue, then
// run the timed loop. They finish by cancelling the context, waiting for the tasks and deleting
// the clients by key; the tasks use locals by reference, so that order must hold. The events-store
// benchmark only sends.
struct Env {
  arr::testing::Brokers brokers;
  arr::ArrayPtr a;
  client::RivuClientPtr raw;
  Env() {
    auto r = arr::testing::StartArray(base::Context::Background(), brokers);
    if (r) a = *r;
    auto c = a->NewRawRivuClient({}, "baseline");
    if (c) raw = *c;
  }
};

// Built on first use and never destroyed, so the brokers and what they hold carry over from one
// benchmark to the next.
Env& E() {
  static Env* e = new Env();
  return *e;
}

using torvan::bench::Latencies;
using torvan::bench::NowNs;

pb::Subscribe Sub(pb::Subscribe_SubscribeType t, std::string channel, std::string id) {
  pb::Subscribe s;
  s.SubscribeTypeData = t;
  s.Channel = std::move(channel);
  s.ClientID = std::move(id);
  return s;
}

// Events to `fanout` readers (and one stalled subscriber when asked); the
// sender is Array (arg 0 = 1) or the internal client alone (arg 0 = 0).
void BM_Events(benchmark::State& st) {
  auto& e = E();
  bool viaArray = st.range(0) == 1;
  int fanout = static_cast<int>(st.range(1));
  bool stalled = st.range(2) == 1;
  // The function runs once for each argument set against the same brokers. A new channel each
  // time, bench.events.0 and then bench.events.1, keeps late deliveries of one run out of the
  // next.
  static std::atomic<int> round{0};
  std::string channel = "bench.events." + std::to_string(round++);
  std::vector<std::string> keys;
  std::atomic<int64_t> delivered{0};
  Latencies lat;
  base::WaitGroup readers;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  for (int i = 0; i < fanout; i++) {
    // Each reader has its own queue and subscription, so each receives every event instead of
    // sharing them out.
    auto q = std::make_shared<client::EventQueue>(1024);
    auto k = e.a->SubscribeEvents(ctx, Sub(pb::Subscribe_SubscribeType::Events, channel, "r"), q);
    // The key finds the client again, for the flush on its connection here and for the deletion at
    // the end.
    keys.push_back(*k);
    (void)e.a->GetClient(*k)->BaseConn()->Flush();
    // Counted before the task starts, so Wait can't see zero while a reader is still on its way.
    readers.Add();
    // q and ctx are copied because q ends with this loop pass. The counters and the wait group are
    // taken by reference, which holds because Wait runs before the function returns.
    base::Go([&, q, ctx = ctx] {
      // Pop yields an empty result once the context is cancelled, and that ends the reader.
      while (auto m = q->Pop(ctx)) {
        // The sender put its clock reading into Metadata as decimal text, so the difference is the
        // time from send to delivery.
        lat.Add(NowNs() - std::stoll(std::string(m->Metadata)));
        delivered++;
      }
      readers.Done();
    });
  }
  if (stalled) {
    // With room for one event and no reader, the queue is full after the first. Its subscriber is
    // left out of the expected total, which counts only the fanout readers.
    auto q = std::make_shared<client::EventQueue>(1);  // never read
    auto k = e.a->SubscribeEvents(ctx, Sub(pb::Subscribe_SubscribeType::Events, channel, "stalled"), q);
    keys.push_back(*k);
    (void)e.a->GetClient(*k)->BaseConn()->Flush();
  }
  int64_t sent = 0;
  // Started before the sends and read after the drain, so the rate covers delivery and not just
  // hand-over.
  auto start = base::Now();
  for (auto _ : st) {
    pb::Event ev;
    ev.ClientID = "bench";
    ev.Channel = channel;
    ev.Body = std::string(100, 'x');
    // Stamped last, so that building the body is not counted as latency.
    ev.Metadata = std::to_string(NowNs());
    auto r = viaArray ? e.a->SendEvents(ctx, ev) : e.raw->SendEvents(ctx, ev);
    if (!r || !r->Sent) st.SkipWithError("send failed");
    sent++;
  }
  // The limit ends the wait when events were dropped and the total can't be reached. With 8
  // readers and 20,000 sends that total is 160,000.
  auto until = base::DeadlineIn(20s);
  while (delivered.load() < sent * fanout && base::Now() < until) base::SleepFor(1ms);
  double secs = std::chrono::duration<double>(base::Now() - start).count();
  st.counters["delivered_msgs_per_s"] = delivered.load() / secs;
  lat.Report(st);
  // Cancelling releases the readers from Pop, and Wait then lets them finish before the clients
  // and the locals they use go away.
  cancel();
  readers.Wait();
  for (auto& k : keys) e.a->DeleteClient(k);
}
// The arguments come in the order of the names. Rows with equal fanout compare the two senders,
// and the last row differs from {1, 1, 0} only by the stalled subscriber.
BENCHMARK(BM_Events)
    ->ArgNames({"array", "fanout", "stalled"})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 8, 0})
    ->Args({1, 8, 0})
    ->Args({1, 1, 1})
    ->Iterations(20000)
    ->UseRealTime();

// Request round trips through Array, the responder answering through Array.
void BM_RoundTrip(benchmark::State& st) {
  auto& e = E();
  bool query = st.range(0) == 1;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto q = std::make_shared<client::RequestQueue>(1024);
  std::string channel = query ? "bench.queries" : "bench.commands";
  auto type = query ? pb::Subscribe_SubscribeType::Queries : pb::Subscribe_SubscribeType::Commands;
  // The responder must listen for the same kind of request that the loop sends, so both choices
  // hang on query.
  auto k = query ? e.a->SubscribeToQueries(ctx, Sub(type, channel, "responder"), q)
                 : e.a->SubscribeToCommands(ctx, Sub(type, channel, "responder"), q);
  (void)e.a->GetClient(*k)->BaseConn()->Flush();
  base::WaitGroup wg;
  wg.Add();
  base::Go([&, ctx = ctx] {
    while (auto r = q->Pop(ctx)) {
      pb::Response res;
      res.ClientID = "responder";
      // The ID and the reply channel are copied from the request; they lead the response back to
      // the waiting asker.
      res.RequestID = r->RequestID;
      res.ReplyChannel = r->ReplyChannel;
      res.Executed = true;
      res.Body = "ok";
      (void)e.a->SendResponse(ctx, res);
    }
    wg.Done();
  });
  Latencies lat;
  for (auto _ : st) {
    pb::Request req;
    req.RequestTypeData = query ? pb::Request_RequestType::Query : pb::Request_RequestType::Command;
    req.ClientID = "asker";
    req.Channel = channel;
    req.Body = "do";
    req.Timeout = 5000;
    // Read after the request is built, so only the call itself is measured.
    int64_t t0 = NowNs();
    auto r = query ? e.a->SendQuery(ctx, req) : e.a->SendCommand(ctx, req);
    lat.Add(NowNs() - t0);
    if (!r) st.SkipWithError("request failed");
  }
  lat.Report(st);
  // The responder task uses q by reference, so it is stopped and waited for before its client is
  // deleted.
  cancel();
  wg.Wait();
  e.a->DeleteClient(*k);
}
// Argument 0 runs commands and 1 runs queries, each giving 5,000 latency samples.
BENCHMARK(BM_RoundTrip)->ArgName("query")->Arg(0)->Arg(1)->Iterations(5000)->UseRealTime();

// Events-store sends (hand-over without waiting for the acknowledgement).
void BM_EventsStoreSend(benchmark::State& st) {
  auto& e = E();
  for (auto _ : st) {
    pb::Event ev;
    ev.ClientID = "bench";
    ev.Channel = "bench.store";
    ev.Store = true;
    ev.Body = std::string(100, 'x');
    // Success here means no error and Sent set; no subscriber takes part, so the figure says
    // nothing about delivery.
    auto r = e.a->SendEventsStore({}, ev);
    if (!r || !r->Sent) st.SkipWithError("send failed");
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_EventsStoreSend)->Iterations(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
