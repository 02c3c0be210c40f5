// Publishing through the streaming server: one process with the message
// server (over the in-memory pipe) and the streaming server on the memory
// store (arg file=0) or the file store in a temporary directory (file=1, as
// torvan runs it: no sync per flush); one streaming client publishing
// 128-byte messages with up to 1,024 publishes awaiting their
// acknowledgements. cpu_us is the process's CPU (every thread: client,
// message server, streaming server, store) per acknowledged message.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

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

// Adds the user and system time of the whole process, so work done on server and store threads
// counts too. Whole seconds and microseconds are summed apart and then joined: 1 s and 2 s with
// 300,000 us and 200,000 us give 3.5. The value is a running total, so callers subtract an earlier
// reading.
double ProcessCpuSecs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_PublishWithAcks(benchmark::State& state) {
  auto vopts = std::make_shared<vsrv::Options>();
  vopts->Host = "127.0.0.1";
  vopts->Port = vsrv::kRandomPort;
  vopts->NoSigs = true;
  auto vs = *vsrv::NewServer(vopts);
  auto pipe = torvan::broker::pkg::pipe::NewPipe("divo-bench");
  auto done = base::MakeChan<base::Unit>(1);
  // StartWithPipe runs beside the benchmark, and done tells when it has returned. The lambda
  // borrows vs, pipe and done by reference, which is why the teardown waits on done before these
  // locals go away.
  base::Go([&] {
    vs->StartWithPipe(pipe);
    done.Send(base::Unit{});
  });
  vs->ReadyForConnections(5s);
  ds::Options o = ds::DefaultOptions();
  o.ID = "bench";
  // The connection is made by the custom dialer through the pipe. The message server itself
  // listens on a random port, so the port in this URL is not the one it listens on.
  o.RIVUServerURL = "rivu://127.0.0.1:4222";
  o.RIVUClientOpts = {rivu::SetCustomDialer(rivu::PipeDialer(pipe))};
  o.StoreLimits.MaxMsgs = 0;
  const bool file = state.range(0) != 0;
  std::string dir;
  if (file) {
    char tmpl[] = "/tmp/divo-pub-bench-XXXXXX";
    // mkdtemp fills in the X's in place, so it needs a writable array. It returns a pointer into
    // that array, which ends with this block; dir keeps its own copy for the removal at the end.
    dir = mkdtemp(tmpl);
    o.StoreType = "FILE";
    o.FilestoreDir = dir;
    o.FileStoreOpts.DoSync = false;
  }
  auto srv = ds::RunServerWithOpts(&o, nullptr);
  if (!srv) {
    state.SkipWithError(srv.error().Text().c_str());
    return;
  }
  rivu::Options no;
  no.Servers = {"rivu://127.0.0.1:4222"};
  no.CustomDialer = rivu::PipeDialer(pipe);
  auto nc = *rivu::Connect(no);
  // The first argument must match o.ID above, since it names the streaming server to reach. The
  // client is handed nc instead of dialing for itself, so nc has to outlive it.
  auto sc = *dc::Connect("bench", "pub", {dc::RivuConn(nc), dc::MaxPubAcksInflight(1024)});
  std::string payload(128, 'x');

  std::vector<int64_t> lat;
  int64_t total = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSecs();
    const int n = 20000;
    // One slot per publish: callbacks write to different elements and need no lock. The slots are
    // reset for each iteration, so after the loop lat holds the last iteration's latencies.
    lat.assign(n, 0);
    std::atomic<int> left{n};
    auto fin = base::MakeChan<base::Unit>(1);
    for (int i = 0; i < n; ++i) {
      // Taken before the call, so time spent inside PublishAsync waiting for room among the
      // outstanding publishes is part of the latency.
      auto t0 = base::Now();
      auto r = sc->PublishAsync("bench.chan", payload, [&, i, t0](const std::string&, base::Error) {
        lat[i] = std::chrono::duration_cast<std::chrono::microseconds>(base::Now() - t0).count();
        // fetch_sub returns the value before the subtraction, so exactly one callback sees 1 and
        // signals fin. The error argument is not looked at: a failed publish counts down as well,
        // and the wait below can still end.
        if (left.fetch_sub(1) == 1) fin.Send(base::Unit{});
      });
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
    }
    fin.RecvUntil(base::DeadlineIn(60s));
    // Read after the wait, so the CPU covers the handling of the acknowledgements and not just the
    // sending loop.
    cpu += ProcessCpuSecs() - cpu0;
    total += n;
  }
  std::sort(lat.begin(), lat.end());
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  // Seconds to microseconds per message: 0.5 s over 100,000 messages gives 5. The max keeps the
  // divisor from being zero.
  state.counters["cpu_us"] = cpu * 1e6 / static_cast<double>(std::max<int64_t>(total, 1));
  // Indexes into the sorted latencies: with 20,000 entries p50 reads element 10,000 and p99
  // element 19,800.
  state.counters["p50_us"] = static_cast<double>(lat[lat.size() / 2]);
  state.counters["p99_us"] = static_cast<double>(lat[lat.size() * 99 / 100]);
  // Taken down from the outside in: the streaming client while its connection is still up, then
  // the connection, the streaming server and the message server. The directory goes last, once the
  // file store in it has been shut down.
  sc->Close();
  nc->Close();
  (*srv)->Shutdown();
  vs->Shutdown();
  done.RecvUntil(base::DeadlineIn(10s));
  if (file) std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PublishWithAcks)->ArgName("file")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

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
  // The responder has its own connection, so a request and its reply both pass through the message
  // server. The subscription is flushed before the first publish, because a request with no
  // subscriber would get no reply and the count would fall short.
  auto sub = *responder->Subscribe("bench.req", [&](const rivu::MsgPtr& m) { (void)responder->Publish(m->Reply, "ok"); });
  (void)sub->SetPendingLimits(-1, -1);
  (void)responder->Flush();
  std::string payload(128, 'x');
  std::atomic<int> got{0};
  auto fin = base::MakeChan<base::Unit>(1);
  std::atomic<int> target{0};
  // One inbox takes the replies to all requests. They are counted and not matched to their
  // requests, so this measures throughput and no latency.
  auto inbox = nc->NewInbox();
  auto rsub = *nc->Subscribe(inbox, [&](const rivu::MsgPtr&) {
    if (got.fetch_add(1) + 1 == target) fin.Send(base::Unit{});
  });
  (void)rsub->SetPendingLimits(-1, -1);
  int64_t total = 0;
  for (auto _ : state) {
    const int n = 20000;
    // got is cleared before the requests go out, so the reply that brings it to 20,000 is the one
    // that signals fin.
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

// One message server and one streaming server (memory store) over the pipe.
struct BenchEnv {
  std::shared_ptr<vsrv::Server> vs;
  std::shared_ptr<torvan::broker::pkg::pipe::Pipe> pipe;
  base::Chan<base::Unit> done = base::MakeChan<base::Unit>(1);
  ds::ServerPtr srv;
  std::shared_ptr<rivu::Conn> nc;

  // Builds in order of need: message server, streaming server, then a plain client connection. If
  // the streaming server does not start, srv stays null, so callers must check it before use. The
  // name is also the streaming server's ID, which callers pass on when they connect.
  explicit BenchEnv(const std::string& name) {
    auto vopts = std::make_shared<vsrv::Options>();
    vopts->Host = "127.0.0.1";
    vopts->Port = vsrv::kRandomPort;
    vopts->NoSigs = true;
    vs = *vsrv::NewServer(vopts);
    pipe = torvan::broker::pkg::pipe::NewPipe(name);
    base::Go([this] {
      vs->StartWithPipe(pipe);
      done.Send(base::Unit{});
    });
    vs->ReadyForConnections(5s);
    ds::Options o = ds::DefaultOptions();
    o.ID = name;
    o.RIVUServerURL = "rivu://127.0.0.1:4222";
    o.RIVUClientOpts = {rivu::SetCustomDialer(rivu::PipeDialer(pipe))};
    o.StoreLimits.MaxMsgs = 0;
    auto s = ds::RunServerWithOpts(&o, nullptr);
    if (s) srv = *s;
    rivu::Options no;
    no.Servers = {"rivu://127.0.0.1:4222"};
    no.CustomDialer = rivu::PipeDialer(pipe);
    nc = *rivu::Connect(no);
  }
  // Callers close their streaming client first, because it runs on nc. The wait on done keeps the
  // members alive until the task using them through this has finished.
  ~BenchEnv() {
    nc->Close();
    if (srv) srv->Shutdown();
    vs->Shutdown();
    done.RecvUntil(base::DeadlineIn(10s));
  }
};

double ProcessCPUSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Delivery of published messages to state.range(0) subscriptions of one
// channel (automatic acknowledgements); msgs/s counts deliveries.
void BM_DeliveryToSubs(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  BenchEnv e("divo-bench-dlv" + std::to_string(subs));
  if (!e.srv) {
    state.SkipWithError("no server");
    return;
  }
  auto sc = *dc::Connect(e.srv->ClusterID(), "dlv", {dc::RivuConn(e.nc), dc::MaxPubAcksInflight(1024)});
  std::atomic<int64_t> got{0}, target{0};
  auto fin = base::MakeChan<base::Unit>(1);
  std::vector<dc::SubscriptionPtr> keep;
  for (int i = 0; i < subs; ++i) {
    auto sub = sc->Subscribe("dlv.chan", [&](const dc::MsgPtr&) {
      // The subscriptions share one counter. Each delivery gets a different value from fetch_add,
      // so a single callback reaches the target and signals fin.
      if (got.fetch_add(1) + 1 == target.load()) fin.Send(base::Unit{});
    }, {dc::MaxInflight(1024)});
    if (!sub) {
      state.SkipWithError(sub.error().Text().c_str());
      return;
    }
    (void)(*sub)->SetPendingLimits(-1, -1);
    keep.push_back(*sub);
  }
  std::string payload(128, 'x');
  int64_t total = 0;
  for (auto _ : state) {
    const int n = 20000;
    got = 0;
    // Every subscription gets its own copy of a message: with 8 subscriptions, 20,000 publishes
    // make a target of 160,000 deliveries.
    target = static_cast<int64_t>(n) * subs;
    // No acknowledgement callback is needed here, as the end of the round is judged by deliveries.
    for (int i = 0; i < n; ++i) (void)sc->PublishAsync("dlv.chan", payload, nullptr);
    fin.RecvUntil(base::DeadlineIn(120s));
    total += static_cast<int64_t>(n) * subs;
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  sc->Close();
}
BENCHMARK(BM_DeliveryToSubs)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Redelivery of 10,000 pending messages of one subscription with AckWait 1 s:
// the time from the first to the last redelivered message, and the process
// CPU time spent in that window.
void BM_Redelivery10k(benchmark::State& state) {
  BenchEnv e("divo-bench-rdlv");
  if (!e.srv) {
    state.SkipWithError("no server");
    return;
  }
  auto sc = *dc::Connect(e.srv->ClusterID(), "rdlv", {dc::RivuConn(e.nc), dc::MaxPubAcksInflight(1024)});
  const int n = 10000;
  std::string payload(128, 'x');
  double spanMs = 0, cpuS = 0;
  int rounds = 0;
  for (auto _ : state) {
    // A fresh channel per round, because the subscription asks for everything available and would
    // otherwise also receive the messages of earlier rounds.
    std::string ch = "rdlv.chan" + std::to_string(rounds);
    for (int i = 0; i < n; ++i) (void)sc->PublishAsync(ch, payload, nullptr);
    std::atomic<int> first{0}, again{0};
    base::TimePoint t0, t1;
    double c0 = 0;
    auto fin = base::MakeChan<base::Unit>(1);
    base::Mutex mu;
    // Manual mode with no acknowledgement sent leaves the messages pending, so they come again
    // after AckWait. MaxInflight(n) lets all 10,000 be pending together; a lower limit would hold
    // back the rest and stretch the window.
    auto sub = sc->Subscribe(ch, [&](const dc::MsgPtr& m) {
      if (!m->Redelivered) {
        first.fetch_add(1);
        return;
      }
      // k numbers the redeliveries from 0: k = 0 opens the window and k = 9,999 closes it. Later
      // redeliveries match neither test and leave the figures alone.
      int k = again.fetch_add(1);
      if (k == 0) {
        std::lock_guard g(mu);
        t0 = base::Now();
        c0 = ProcessCPUSeconds();
      }
      if (k + 1 == n) {
        std::lock_guard g(mu);
        t1 = base::Now();
        cpuS += ProcessCPUSeconds() - c0;
        fin.Send(base::Unit{});
      }
    }, {dc::SetManualAckMode(), dc::MaxInflight(n), dc::AckWait(1s), dc::DeliverAllAvailable()});
    if (!sub) {
      state.SkipWithError(sub.error().Text().c_str());
      return;
    }
    (void)(*sub)->SetPendingLimits(-1, -1);
    fin.RecvUntil(base::DeadlineIn(60s));
    {
      // t0 and t1 are written in the subscription's callback, so they are read under the same
      // mutex.
      std::lock_guard g(mu);
      spanMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    }
    (void)(*sub)->Unsubscribe();
    ++rounds;
  }
  // Mean per round; rounds also numbered the channels above.
  state.counters["redelivery_ms"] = spanMs / rounds;
  state.counters["redelivery_cpu_ms"] = cpuS * 1000 / rounds;
  sc->Close();
}
BENCHMARK(BM_Redelivery10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
