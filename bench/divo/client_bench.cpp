// The streaming client over the in-memory pipe against a stand-in streaming
// server (the message server plus a responder written with the messaging
// client that acknowledges every publication). PublishAsync: messages per
// second with the ack window open (16,384 in flight). Publish: one message at
// a time, p50 and p99 of the acknowledged round trip, beside the baseline of
// a plain core request/reply on the same pipe.
#include <algorithm>
#include <atomic>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/go.h"
#include "broker/client/divo/divo.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/subscription.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace {

namespace base = torvan::base;
namespace divo = torvan::broker::client::divo;
namespace pb = torvan::broker::client::divo::pb;
namespace rivu = torvan::broker::client::rivu;
namespace srv = torvan::broker::server::vuzivo::server;
using namespace std::chrono_literals;

struct Env {
  std::shared_ptr<srv::Server> server;
  std::shared_ptr<torvan::broker::pkg::pipe::Pipe> pipe;
  std::shared_ptr<rivu::Conn> standin, core;
  divo::ConnPtr sc;

  Env() {
    auto opts = std::make_shared<srv::Options>();
    opts->Host = "127.0.0.1";
    opts->Port = srv::kRandomPort;
    opts->NoSigs = true;
    server = *srv::NewServer(opts);
    pipe = torvan::broker::pkg::pipe::NewPipe("divo-bench");
    // The task holds its own copies of the two shared pointers, so the server and the pipe outlive
    // any use it makes of them.
    base::Go([s = server, p = pipe] { s->StartWithPipe(p); });
    // The start runs on another task, so dialing has to wait until the server accepts connections.
    server->ReadyForConnections(5s);
    standin = Core();
    // The subjects announced here must match the subscriptions below. The subscribe and
    // unsubscribe subjects get no responder, as the benchmarks only publish.
    pb::ConnectResponse resp{.PubPrefix = "_DIVO.pub.B", .SubRequests = "_DIVO.sub.B",
                             .UnsubRequests = "_DIVO.unsub.B", .CloseRequests = "_DIVO.close.B"};
    std::string answer = resp.Marshal();
    (void)standin->Subscribe("_DIVO.discover.B", [this, answer](const rivu::MsgPtr& m) {
      (void)standin->Publish(m->Reply, answer);
    });
    // The > wildcard takes in whatever subject tokens follow the prefix, for example
    // _DIVO.pub.B.orders.
    auto acker = standin->Subscribe("_DIVO.pub.B.>", [this](const rivu::MsgPtr& m) {
      pb::PubMsg pm;
      // Unmarshal returns an error that tests true on failure, so a record that can't be decoded
      // gets no acknowledgement. Otherwise the reply repeats the Guid, which tells the client
      // which publication it settles.
      if (pm.Unmarshal(m->Data)) return;
      (void)standin->Publish(m->Reply, pb::PubAck{.Guid = pm.Guid}.Marshal());
    });
    (void)(*acker)->SetPendingLimits(-1, -1);
    (void)standin->Subscribe("_DIVO.close.B", [this](const rivu::MsgPtr& m) {
      (void)standin->Publish(m->Reply, pb::CloseResponse{}.Marshal());
    });
    (void)standin->Subscribe("echo", [this](const rivu::MsgPtr& m) { (void)standin->Publish(m->Reply, m->Data); });
    (void)standin->Flush();
    core = Core();
    sc = *divo::Connect("B", "bench", {divo::RivuConn(core)});
  }
  // Dials a new connection over the pipe on each call, so pipe must be set and served first.
  std::shared_ptr<rivu::Conn> Core() {
    return *rivu::Connect("rivu://pipe", {rivu::SetCustomDialer(rivu::PipeDialer(pipe))});
  }
};

// The first caller pays for the set-up, before its timed loop. The Env is never deleted, so the
// handlers that captured its this pointer stay valid.
Env& E() {
  static Env* e = new Env;  // lives for the whole run
  return *e;
}

const std::string kPayload(128, 'p');

// Sorts the samples in place and picks by index: 20,000 samples give index 10,000 for p50 and
// 19,800 for p99. With one sample both indexes are 0, and with none no counter is set.
void Percentiles(benchmark::State& state, std::vector<int64_t>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
}

void BM_PublishAsync(benchmark::State& state) {
  Env& e = E();
  std::atomic<int64_t> acked{0};
  int64_t sent = 0;
  for (auto _ : state) {
    // The callback holds acked by reference and counts completions without looking at the error.
    // The wait after the loop keeps acked alive until the callbacks have run; the timer has
    // stopped by then, so that last stretch is not measured.
    auto r = e.sc->PublishAsync("orders", kPayload, [&](const std::string&, base::Error) { acked++; });
    if (!r) state.SkipWithError(r.error().Text().c_str());
    sent++;
  }
  while (acked.load() < sent) base::SleepFor(1ms);
  state.SetItemsProcessed(sent);
}

void BM_Publish(benchmark::State& state) {
  Env& e = E();
  std::vector<int64_t> ns;
  for (auto _ : state) {
    auto t0 = base::Now();
    if (base::Error err = e.sc->Publish("orders", kPayload)) state.SkipWithError(err.Text().c_str());
    // The clock is read before push_back stores the sample, so growth of the vector stays out of
    // the percentiles.
    ns.push_back((base::Now() - t0).count());
  }
  Percentiles(state, ns);
  state.SetItemsProcessed(state.iterations());
}

// Baseline: a request/reply of the same payload on the core connection.
void BM_CoreRequest_baseline(benchmark::State& state) {
  Env& e = E();
  std::vector<int64_t> ns;
  for (auto _ : state) {
    auto t0 = base::Now();
    // The echo handler sends the payload back, so 128 bytes travel each way, while a publish gets
    // only a small acknowledgement in return.
    auto r = e.core->Request("echo", kPayload, 5s);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    ns.push_back((base::Now() - t0).count());
  }
  Percentiles(state, ns);
  state.SetItemsProcessed(state.iterations());
}

// Much of the work happens on other threads, so wall time is the measure. The fixed iteration
// counts also fix the number of samples behind each percentile.
BENCHMARK(BM_PublishAsync)->UseRealTime()->Iterations(200000);
BENCHMARK(BM_Publish)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_CoreRequest_baseline)->UseRealTime()->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
