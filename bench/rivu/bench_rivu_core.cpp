// Messaging-client core: parser throughput on whole and split chunks (beside
// a plain memchr scan of the same bytes), connect time over the pipe (beside
// the same handshake written by hand), and threads and RSS for 1,000 pipe
// connections.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>

#include "base/go.h"
#include "base/net/conn.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/parser.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace rivu = torvan::broker::client::rivu;
namespace srv = torvan::broker::server::vuzivo::server;
namespace base = torvan::base;
namespace net = torvan::base::net;
using namespace std::chrono_literals;

namespace {

// Counts what the parser delivers. The other callbacks are empty because stream() produces MSG
// operations only.
struct Sink : rivu::ParserHandler {
  size_t msgs = 0, bytes = 0;
  void processMsg(const rivu::MsgArg&, std::string_view p, std::string*) override {
    msgs++;
    bytes += p.size();
  }
  void processErr(std::string_view) override {}
  void processPing() override {}
  void processPong() override {}
  void processAsyncInfo(std::string_view) override {}
};

// Appends whole messages until at least total bytes are reached, so the text ends on a message
// boundary and may exceed total by less than one message. With payload 16 a message takes 52
// bytes: 32 up to and including the length, 2 for the line end, 16 of payload and 2 more. For 4
// MiB that makes 80660 messages, or 4194320 bytes, 16 over.
std::string stream(size_t payload, size_t total) {
  std::string one = "MSG foo.bar 1 _INBOX.abcdefgh " + std::to_string(payload) + "\r\n" + std::string(payload, 'p') + "\r\n";
  std::string s;
  while (s.size() < total) s += one;
  return s;
}

// Chunk 32768: the reader's buffer; 1000: operations split across chunks.
void BM_Parser(benchmark::State& st) {
  // A payload of 65536 is larger than either chunk size, so those messages are split even with
  // chunks of 32768.
  const size_t payload = st.range(0), chunk = st.range(1);
  const std::string s = stream(payload, 4 << 20);
  Sink sink;
  for (auto _ : st) {
    // One parser handles all chunks of a pass, because it must carry a half-read operation over to
    // the next chunk. The sink outlives the passes, so msgs is a total over all iterations, which
    // is what the rate counter needs.
    rivu::Parser p(&sink);
    for (size_t i = 0; i < s.size(); i += chunk) {
      if (p.parse(std::string_view(s).substr(i, chunk))) st.SkipWithError("parse error");
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * s.size());
  st.counters["msgs/s"] = benchmark::Counter(double(sink.msgs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Parser)->Args({16, 32768})->Args({16, 1000})->Args({1024, 32768})->Args({1024, 1000})
    ->Args({65536, 32768})->Args({65536, 1000});

// Baseline: one memchr pass for line ends over the same bytes.
void BM_ScanBaseline(benchmark::State& st) {
  const std::string s = stream(st.range(0), 4 << 20);
  size_t n = 0;
  for (auto _ : st) {
    const char* p = s.data();
    const char* end = p + s.size();
    // The text ends in a newline, so after the last match p equals end; memchr then searches zero
    // bytes, returns null and ends the loop.
    while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p)))) {
      n++;
      p++;
    }
    benchmark::DoNotOptimize(n);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * s.size());
}
BENCHMARK(BM_ScanBaseline)->Arg(16)->Arg(1024)->Arg(65536);

// A server inside the benchmark process, reached through pipe. Its task captures this, so the
// object must outlive the task; the wait in the destructor ensures that.
struct Server {
  std::shared_ptr<srv::Server> s;
  std::shared_ptr<torvan::broker::pkg::pipe::Pipe> pipe = torvan::broker::pkg::pipe::NewPipe("bench");
  base::WaitGroup wg;
  Server() {
    auto o = std::make_shared<srv::Options>();
    o->Host = "127.0.0.1";
    o->Port = srv::kRandomPort;
    o->NoSigs = true;
    o->MaxConn = 100000;
    s = *srv::NewServer(o);
    // Counted before the task starts, so a Wait can't slip through while the task is still
    // unregistered.
    wg.Add();
    base::Go([this] {
      s->StartWithPipe(pipe);
      wg.Done();
    });
    s->ReadyForConnections(10s);
  }
  // Shutdown has to come first: waiting before it would block on a task that is still serving.
  ~Server() {
    s->Shutdown();
    wg.Wait();
  }
};
// Started on first use, so a run filtered to the parser benchmarks starts no server. It is never
// deleted, so ~Server does not run at exit.
Server& server() {
  static Server* s = new Server();
  return *s;
}

void BM_ConnectPipe(benchmark::State& st) {
  auto& s = server();
  rivu::Options o;
  o.CustomDialer = rivu::PipeDialer(s.pipe);
  for (auto _ : st) {
    auto nc = rivu::Connect(o);
    if (!nc) st.SkipWithError(nc.error().Text().c_str());
    // Closing is kept out of the measurement, here and in the raw baseline, so both time only
    // dialing and the handshake.
    st.PauseTiming();
    (*nc)->Close();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectPipe)->Unit(benchmark::kMicrosecond);

// Baseline: the same handshake by hand on a raw pipe end.
void BM_ConnectPipeRawBaseline(benchmark::State& st) {
  auto& s = server();
  char buf[4096];
  for (auto _ : st) {
    auto c = s.pipe->Dial("tcp", "bench");
    // The server speaks first. A read may return only part of its line, so the pieces are
    // collected until the line end appears; the wait for PONG below works the same way.
    std::string got;
    while (got.find("\r\n") == std::string::npos) got.append(buf, (*c)->Read(buf).n);
    (*c)->Write("CONNECT {\"verbose\":false,\"pedantic\":false,\"lang\":\"cpp\",\"version\":\"1.22.1\",\"protocol\":1}\r\nPING\r\n");
    got.clear();
    while (got.find("PONG\r\n") == std::string::npos) got.append(buf, (*c)->Read(buf).n);
    st.PauseTiming();
    (*c)->Close();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectPipeRawBaseline)->Unit(benchmark::kMicrosecond);

// Returns the number after key in this process's status, or -1 if no line starts with it. The key
// includes the colon; stol skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives
// 5120.
long procStatus(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// 1,000 idle connections over the pipe: threads and resident memory they add.
void BM_ThousandPipeConnections(benchmark::State& st) {
  // Called before the first reading, so the server's own startup is not counted as added by the
  // connections.
  auto& s = server();
  for (auto _ : st) {
    // Gives threads of earlier benchmarks time to wind down before the starting values are read.
    base::SleepFor(300ms);
    long t0 = procStatus("Threads:"), r0 = procStatus("VmRSS:");
    // Holds every connection open until the second reading. Client and server share the process,
    // so the figures cover both ends of each connection.
    std::vector<std::shared_ptr<rivu::Conn>> conns;
    rivu::Options o;
    o.CustomDialer = rivu::PipeDialer(s.pipe);
    auto start = base::Now();
    for (int i = 0; i < 1000; i++) {
      auto nc = rivu::Connect(o);
      if (!nc) {
        st.SkipWithError(nc.error().Text().c_str());
        break;
      }
      conns.push_back(*nc);
    }
    // Taken before the second pause, so connect_all_ms covers connecting only, whereas the
    // benchmark's own time includes both 300 ms sleeps.
    auto took = base::Now() - start;
    base::SleepFor(300ms);
    long t1 = procStatus("Threads:"), r1 = procStatus("VmRSS:");
    st.counters["threads_added"] = double(t1 - t0);
    st.counters["rss_added_KiB"] = double(r1 - r0);
    st.counters["KiB_per_conn"] = double(r1 - r0) / 1000.0;
    st.counters["connect_all_ms"] = std::chrono::duration<double, std::milli>(took).count();
    for (auto& c : conns) c->Close();
  }
}
// One iteration, because the counters are overwritten on each pass and memory kept from a first
// pass would distort the growth seen in a second.
BENCHMARK(BM_ThousandPipeConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
