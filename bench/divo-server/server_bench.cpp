// Publishing through the streaming server: one process with the message
// server (over the in-memory pipe) and the streaming server on the memory
// store; one streaming client publishing 128-byte messages with up to 1,024
// publishes awaiting their acknowledgements.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/sync.h"
#include "broker/client/divo/divo.h"
#include "broker/client/rivu/conn.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace {
namespace base = torvan::base;
namespace rivu = torvan::broker::client::rivu;
namespace dc = torvan::broker::client::divo;
namespace ds = torvan::broker::server::divo::server;
namespace vsrv = torvan::broker::server::vuzivo::server;
using namespace std::chrono_literals;

void BM_PublishWithAcks(benchmark::State& state) {
  auto vopts = std::make_shared<vsrv::Options>();
  vopts->Host = "127.0.0.1";
  vopts->Port = vsrv::kRandomPort;
  vopts->NoSigs = true;
  auto vs = *vsrv::NewServer(vopts);
  auto pipe = torvan::broker::pkg::pipe::NewPipe("divo-bench");
  auto done = base::MakeChan<base::Unit>(1);
  base::Go([&] {
    vs->StartWithPipe(pipe);
    done.Send(base::Unit{});
  });
  vs->ReadyForConnections(5s);
  ds::Options o = ds::DefaultOptions();
  o.ID = "bench";
  o.RIVUServerURL = "rivu://127.0.0.1:4222";
  o.RIVUClientOpts = {rivu::SetCustomDialer(rivu::PipeDialer(pipe))};
  o.StoreLimits.MaxMsgs = 0;
  auto srv = ds::RunServerWithOpts(&o, nullptr);
  if (!srv) {
    state.SkipWithError(srv.error().Text().c_str());
    return;
  }
  rivu::Options no;
  no.Servers = {"rivu://127.0.0.1:4222"};
  no.CustomDialer = rivu::PipeDialer(pipe);
  auto nc = *rivu::Connect(no);
  auto sc = *dc::Connect("bench", "pub", {dc::RivuConn(nc), dc::MaxPubAcksInflight(1024)});
  std::string payload(128, 'x');

  std::vector<int64_t> lat;
  int64_t total = 0;
  for (auto _ : state) {
    const int n = 20000;
    lat.assign(n, 0);
    std::atomic<int> left{n};
    auto fin = base::MakeChan<base::Unit>(1);
    for (int i = 0; i < n; ++i) {
      auto t0 = base::Now();
      auto r = sc->PublishAsync("bench.chan", payload, [&, i, t0](const std::string&, base::Error) {
        lat[i] = std::chrono::duration_cast<std::chrono::microseconds>(base::Now() - t0).count();
        if (left.fetch_sub(1) == 1) fin.Send(base::Unit{});
      });
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
    }
    fin.RecvUntil(base::DeadlineIn(60s));
    total += n;
  }
  std::sort(lat.begin(), lat.end());
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = static_cast<double>(lat[lat.size() / 2]);
  state.counters["p99_us"] = static_cast<double>(lat[lat.size() * 99 / 100]);
  sc->Close();
  nc->Close();
  (*srv)->Shutdown();
  vs->Shutdown();
  done.RecvUntil(base::DeadlineIn(10s));
}
BENCHMARK(BM_PublishWithAcks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Baseline: the same publishes as plain messages on the messaging client,
// each answered by a responder (request and reply over the same pipe).
void BM_PlainRequestBaseline(benchmark::State& state) {
  auto vopts = std::make_shared<vsrv::Options>();
  vopts->Host = "127.0.0.1";
  vopts->Port = vsrv::kRandomPort;
  vopts->NoSigs = true;
  auto vs = *vsrv::NewServer(vopts);
  auto pipe = torvan::broker::pkg::pipe::NewPipe("divo-bench-base");
  auto done = base::MakeChan<base::Unit>(1);
  base::Go([&] {
    vs->StartWithPipe(pipe);
    done.Send(base::Unit{});
  });
  vs->ReadyForConnections(5s);
  rivu::Options no;
  no.Servers = {"rivu://127.0.0.1:4222"};
  no.CustomDialer = rivu::PipeDialer(pipe);
  auto nc = *rivu::Connect(no);
  auto responder = *rivu::Connect(no);
  auto sub = *responder->Subscribe("bench.req", [&](const rivu::MsgPtr& m) { (void)responder->Publish(m->Reply, "ok"); });
  (void)sub->SetPendingLimits(-1, -1);
  (void)responder->Flush();
  std::string payload(128, 'x');
  std::atomic<int> got{0};
  auto fin = base::MakeChan<base::Unit>(1);
  std::atomic<int> target{0};
  auto inbox = nc->NewInbox();
  auto rsub = *nc->Subscribe(inbox, [&](const rivu::MsgPtr&) {
    if (got.fetch_add(1) + 1 == target) fin.Send(base::Unit{});
  });
  (void)rsub->SetPendingLimits(-1, -1);
  int64_t total = 0;
  for (auto _ : state) {
    const int n = 20000;
    got = 0;
    target.store(n);
    for (int i = 0; i < n; ++i) (void)nc->PublishRequest("bench.req", inbox, payload);
    (void)nc->Flush();
    fin.RecvUntil(base::DeadlineIn(60s));
    total += n;
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  nc->Close();
  responder->Close();
  vs->Shutdown();
  done.RecvUntil(base::DeadlineIn(10s));
}
BENCHMARK(BM_PlainRequestBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
BENCHMARK_MAIN();
