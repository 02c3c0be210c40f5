// In-memory pipe throughput: one writer and one reader, and eight writers
// sharing one end. range(0) is the write size in bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "base/go.h"
#include "broker/pkg/pipe/pipe.h"

namespace torvan::broker::pkg::pipe {
namespace {

// Reads until end of stream; reports the byte count.
base::Chan<size_t> Drain(const std::shared_ptr<PipeConn>& c) {
  auto done = base::MakeChan<size_t>(1);
  base::Go([c, done] {
    std::vector<char> buf(64 << 10);
    size_t total = 0;
    for (;;) {
      net::IoResult r = c->Read(buf);
      total += r.n;
      if (r.err) break;
    }
    done.Send(total);
  });
  return done;
}

void BM_PipeOneWriter(benchmark::State& state) {
  PipeConns p = NewPipeConns(DefaultOptions().MaxPipeBuffer);
  auto done = Drain(p.c2);
  std::string msg(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) p.c1->Write(msg);
  p.c1->Close();
  benchmark::DoNotOptimize(done.Recv());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipeOneWriter)->Arg(64)->Arg(1024)->Arg(16 << 10)->UseRealTime();

// Eight writer tasks share one end; one reader drains the other. Each
// iteration is a batch of kBatch writes per writer.
void BM_PipeEightWriters(benchmark::State& state) {
  constexpr int kWriters = 8, kBatch = 1000;
  PipeConns p = NewPipeConns(DefaultOptions().MaxPipeBuffer);
  auto done = Drain(p.c2);
  std::string msg(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    base::WaitGroup wg;
    wg.Add(kWriters);
    for (int w = 0; w < kWriters; w++) {
      base::Go([&] {
        for (int i = 0; i < kBatch; i++) p.c1->Write(msg);
        wg.Done();
      });
    }
    wg.Wait();
  }
  p.c1->Close();
  benchmark::DoNotOptimize(done.Recv());
  state.SetBytesProcessed(state.iterations() * kWriters * kBatch * state.range(0));
  state.SetItemsProcessed(state.iterations() * kWriters * kBatch);
}
BENCHMARK(BM_PipeEightWriters)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace
}  // namespace torvan::broker::pkg::pipe

BENCHMARK_MAIN();
