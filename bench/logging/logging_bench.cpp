// Logger throughput: records per second with two fields, written to a file
// (the standard-error path) and through the sink to the rotating log file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/logging/logger.h"

namespace {

using namespace torvan;
namespace fs = std::filesystem;

// Times loggers made by two long-lived setups, one writing to a plain file and one with the
// rotating log file enabled. A setup owns a temporary directory, a descriptor, a cancellable
// context and the logger factory built on them. The benchmarks make a logger from a setup and
// write in a loop; at exit the setup stops the sink before it removes what the sink writes to.
struct Setup {
  explicit Setup(bool rotating_file) {
    dir = fs::temp_directory_path() /
          ("bench-logging-" + std::to_string(::getpid()) + (rotating_file ? "-rotating" : "-plain"));
    fs::create_directories(dir);
    // With the rotating file on, output to the descriptor is discarded, so it adds little to the
    // cost of the file path.
    fd = ::open(rotating_file ? "/dev/null" : (dir / "stderr.log").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    config::LogConfig cfg;
    cfg.FileEnable = rotating_file;
    cfg.FilePath = dir.string();
    factory = std::make_unique<pkg::logging::LoggerFactory>(ctx, "bench-host", cfg, fd);
  }
  ~Setup() {
    // Order matters: cancel, wait for the sink to end, then close and delete, so the sink is not
    // cut off mid-write. The wait gives up after ten seconds.
    cancel();
    base::Chan<base::Unit>::RecvCase c(factory->Sink().Ended());
    base::Select({&c}, {.deadline = base::DeadlineIn(std::chrono::seconds(10))});
    ::close(fd);
    fs::remove_all(dir);
  }
  fs::path dir;
  int fd = -1;
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<pkg::logging::LoggerFactory> factory;
};

// One shared setup per kind, made on first use and ended at exit.
Setup& Shared(bool rotating_file) {
  // Both setups are built on the first call, whichever kind is asked for.
  static Setup plain(false);
  static Setup rotating(true);
  return rotating_file ? rotating : plain;
}

void BM_InfowToFile(benchmark::State& state) {
  auto log = Shared(false).factory->NewLogger("bench");
  // Local to each thread, so with four threads the same sequence numbers are logged four times
  // over.
  int64_t i = 0;
  for (auto _ : state) log.Infow("message sent", "channel", "orders.eu", "seq", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfowToFile)->Threads(1)->Threads(4)->UseRealTime();

void BM_InfofThroughRotatingFile(benchmark::State& state) {
  auto log = Shared(true).factory->NewLogger("bench");
  int64_t i = 0;
  for (auto _ : state) log.Infof("client %s sent %d bytes", "client-1", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfofThroughRotatingFile)->Threads(1)->UseRealTime();

void BM_DebugFiltered(benchmark::State& state) {
  // No level is set in the setup, so the default of the log configuration decides whether this
  // record is dropped.
  auto log = Shared(false).factory->NewLogger("bench");
  for (auto _ : state) log.Debugw("not written", "k", 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugFiltered);

}  // namespace

BENCHMARK_MAIN();
