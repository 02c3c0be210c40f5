// Channel send/receive between one producer and one consumer task.
#include <benchmark/benchmark.h>

#include "base/chan.h"
#include "base/go.h"

namespace torvan::base {
namespace {

// range(0): channel capacity (0 = unbuffered rendezvous).
void BM_ChanSendRecv(benchmark::State& state) {
  auto ch = MakeChan<int64_t>(static_cast<size_t>(state.range(0)));
  auto done = MakeChan<int64_t>(1);
  Go([ch, done] {
    int64_t sum = 0;
    while (auto v = ch.Recv()) sum += *v;
    done.Send(sum);
  });
  int64_t i = 0;
  for (auto _ : state) ch.Send(i++);
  ch.Close();
  benchmark::DoNotOptimize(done.Recv());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanSendRecv)->Arg(0)->Arg(1)->Arg(128)->Arg(1024)->UseRealTime();

// Non-blocking try operations on one thread (the uncontended fast path).
void BM_ChanTrySendTryRecv(benchmark::State& state) {
  auto ch = MakeChan<int64_t>(1);
  for (auto _ : state) {
    ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryRecv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanTrySendTryRecv);

// Select over a value channel and a quit channel, as loops do.
void BM_SelectTwoCases(benchmark::State& state) {
  auto ch = MakeChan<int64_t>(128);
  auto quit = MakeChan<Unit>(0);
  auto done = MakeChan<int64_t>(1);
  Go([ch, quit, done] {
    int64_t n = 0;
    for (;;) {
      Chan<int64_t>::RecvCase v(ch);
      Chan<Unit>::RecvCase q(quit);
      if (Select({&v, &q}) == 1) break;
      n++;
    }
    done.Send(n);
  });
  for (auto _ : state) ch.Send(1);
  while (ch.Len() > 0) {
  }
  quit.Close();
  benchmark::DoNotOptimize(done.Recv());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectTwoCases)->UseRealTime();

// A request and its answer between two tasks over unbuffered channels, as a
// caller waits for a server task: the answerer is woken onto the asker's
// worker, and runs once the asker waits for the answer.
void BM_TaskPingPong(benchmark::State& state) {
  auto req = MakeChan<int64_t>(0);
  auto resp = MakeChan<int64_t>(0);
  Go([req, resp] {
    while (auto v = req.Recv()) resp.Send(*v);
  });
  auto rounds = MakeChan<int64_t>(0);
  auto took = MakeChan<int64_t>(1);
  Go([req, resp, rounds, took] {
    while (auto n = rounds.Recv()) {
      const auto t0 = Now();
      for (int64_t i = 0; i < *n; i++) {
        req.Send(i);
        (void)resp.Recv();
      }
      took.Send(std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - t0).count());
    }
  });
  for (auto _ : state) {
    rounds.Send(1000);
    state.SetIterationTime(static_cast<double>(*took.Recv()) / 1e9);
  }
  rounds.Close();
  req.Close();
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TaskPingPong)->UseManualTime();

}  // namespace
}  // namespace torvan::base

BENCHMARK_MAIN();
