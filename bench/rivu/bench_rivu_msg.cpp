// Messaging-client load: publish 1 to 1 over the pipe and TCP (16 B to
// 64 KiB) beside a raw-socket publisher, 5,000 subscriptions on one
// connection, and request/reply latency at concurrency 1 and 64. The message
// server runs in this process.
//
//   bench_rivu_msg [--msgs N]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/net/conn.h"
#include "base/timer.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/subscription.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace base = torvan::base;
namespace net = torvan::base::net;
namespace rivu = torvan::broker::client::rivu;
namespace srv = torvan::broker::server::vuzivo::server;
using namespace std::chrono_literals;

// Allocations made by the calling thread.
static thread_local uint64_t tAllocs = 0;
// Replaces the global allocator for the whole program. The counter is per thread, so what the
// server and the delivery tasks allocate on other threads is not charged to the publisher. A size
// of 0 becomes 1 because malloc(0) may return null, which would be taken for exhaustion.
void* operator new(size_t n) {
  tAllocs++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms must release with free, since the memory came from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

double Secs(base::TimePoint a, base::TimePoint b) { return std::chrono::duration<double>(b - a).count(); }

// Returns the text after the colon of the first line that starts with key, with its leading
// whitespace and any unit kept, or "?" when no line matches.
std::string ProcStatus(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return line.substr(line.find(':') + 1);
  return "?";
}

// main fills the fields in order: server and pipe before the server task starts, tcpUrl only once
// the server is listening. Connect over TCP therefore works only after that.
struct Env {
  std::shared_ptr<srv::Server> server;
  std::shared_ptr<torvan::broker::pkg::pipe::Pipe> pipe;
  std::string tcpUrl;
  // Room for one value lets the server task signal its end without waiting for main to receive.
  base::Chan<base::Unit> done = base::MakeChan<base::Unit>(1);

  // Opens a new connection on each call and ends the process on failure, so callers use the result
  // unchecked.
  std::shared_ptr<rivu::Conn> Connect(bool overPipe) {
    rivu::Options o;
    o.DrainTimeout = 10s;
    o.AsyncErrorCB = [](rivu::Conn*, rivu::Subscription*, base::Error) {};
    if (overPipe) {
      o.CustomDialer = rivu::PipeDialer(pipe);
      o.Servers = {"rivu://127.0.0.1:4222"};
    } else {
      o.Servers = {tcpUrl};
    }
    auto nc = rivu::Connect(o);
    if (!nc) {
      std::fprintf(stderr, "connect: %s\n", nc.error().Text().c_str());
      std::exit(1);
    }
    return *nc;
  }
};

// Uses two connections, so messages pass through the server. The rate covers publishing, the flush
// and the wait for delivery, which gives up after 60 s; lost messages then show in the received
// column.
void PublishOneToOne(Env& env, bool overPipe, size_t size, int msgs) {
  auto sub = env.Connect(overPipe);
  auto pub = env.Connect(overPipe);
  std::atomic<int> got{0};
  // The flush that follows comes before the first publish, because messages reaching the server on
  // the other connection ahead of the subscription would not be delivered to it.
  auto s = *sub->Subscribe("p", [&](const rivu::MsgPtr&) { got++; });
  (void)s->SetPendingLimits(-1, -1);
  (void)sub->Flush();
  std::string payload(size, 'x');
  uint64_t a0 = tAllocs;
  auto t0 = base::Now();
  for (int i = 0; i < msgs; i++) (void)pub->Publish("p", payload);
  // Taken before the flush and the wait, so only the publish loop is counted.
  uint64_t allocs = tAllocs - a0;
  (void)pub->Flush();
  while (got.load() < msgs && Secs(t0, base::Now()) < 60) base::SleepFor(1ms);
  double sec = Secs(t0, base::Now());
  // MB/s counts payload bytes only, in units of 1e6: 400,000 msgs/s of 256 B is 102.4 MB/s.
  std::printf("%-6s %8zu %12.0f %10.1f %12.3f %10d\n", overPipe ? "pipe" : "tcp", size, got.load() / sec,
              got.load() * double(size) / sec / 1e6, double(allocs) / msgs, got.load());
  pub->Close();
  sub->Close();
}

// The same through a raw socket writing batched PUB lines (the server's own
// cost, as bench_vuzivo_e2e measures it), received by a client subscription.
void RawOneToOne(Env& env, size_t size, int msgs) {
  auto sub = env.Connect(false);
  std::atomic<int> got{0};
  auto s = *sub->Subscribe("p", [&](const rivu::MsgPtr&) { got++; });
  (void)s->SetPendingLimits(-1, -1);
  (void)sub->Flush();
  auto c = *net::DialTCP(env.tcpUrl.substr(7), base::DeadlineIn(5s));
  char tmp[4096];
  c->Read(tmp);  // INFO
  // With verbose off the server does not confirm each PUB, which matters because nothing reads
  // this socket from here on.
  c->Write("CONNECT {\"verbose\":false}\r\n");
  std::string one = "PUB p " + std::to_string(size) + "\r\n" + std::string(size, 'x') + "\r\n";
  std::string batch;
  while (batch.size() < 32768) batch += one;
  // The batch holds whole messages, so the division is exact. At 16 B one message is 28 bytes and
  // 1171 of them make 32,788; at 64 KiB a single message already passes the limit and per is 1.
  int per = static_cast<int>(batch.size() / one.size());
  auto t0 = base::Now();
  int sent = 0;
  for (; sent + per <= msgs; sent += per) c->Write(batch);
  // Sends the remainder singly so the total is exactly msgs: 200,000 at 1171 a batch is 170
  // batches and 930 single messages.
  for (; sent < msgs; sent++) c->Write(one);
  while (got.load() < msgs && Secs(t0, base::Now()) < 60) base::SleepFor(1ms);
  double sec = Secs(t0, base::Now());
  std::printf("%-6s %8zu %12.0f %10.1f %12s %10d\n", "raw", size, got.load() / sec,
              got.load() * double(size) / sec / 1e6, "-", got.load());
  c->Close();
  sub->Close();
}

void ManySubscriptions(Env& env, int n) {
  auto nc = env.Connect(true);
  auto pub = env.Connect(true);
  // Sampled after both connections are open, so the change seen later comes from the
  // subscriptions. The server shares this process, so its share is included.
  std::string threads0 = ProcStatus("Threads"), rss0 = ProcStatus("VmRSS");
  std::atomic<int> got{0};
  auto t0 = base::Now();
  for (int i = 0; i < n; i++) (void)nc->Subscribe("many." + std::to_string(i), [&](const rivu::MsgPtr&) { got++; });
  (void)nc->Flush();
  double subSec = Secs(t0, base::Now());
  std::string threads1 = ProcStatus("Threads"), rss1 = ProcStatus("VmRSS");
  const int rounds = 10;
  auto t1 = base::Now();
  // Each round touches every subject once, so 5000 subscriptions get 50,000 messages spread evenly
  // instead of in runs.
  for (int r = 0; r < rounds; r++)
    for (int i = 0; i < n; i++) (void)pub->Publish("many." + std::to_string(i), "m");
  (void)pub->Flush();
  while (got.load() < rounds * n && Secs(t1, base::Now()) < 60) base::SleepFor(1ms);
  double delSec = Secs(t1, base::Now());
  auto t2 = base::Now();
  nc->Close();
  double closeSec = Secs(t2, base::Now());
  // Gives threads a moment to exit before the last thread count is read in the printf.
  base::SleepFor(200ms);
  std::printf("%d subscriptions: subscribe %.1f ms; threads %s -> %s (pool %zu); RSS %s -> %s; "
              "delivery %.0f msgs/s (%d); close %.1f ms; threads after close %s\n",
              n, subSec * 1e3, threads0.c_str(), threads1.c_str(), base::PoolThreads(), rss0.c_str(), rss1.c_str(),
              got.load() / delSec, got.load(), closeSec * 1e3, ProcStatus("Threads").c_str());
  pub->Close();
}

// Each task keeps one request in flight on the shared client connection, so concurrency is the
// number outstanding. A request begun just before the end may overrun dur by up to its 5 s
// timeout.
void RequestReply(Env& env, bool overPipe, int concurrency, base::Duration dur) {
  auto svc = env.Connect(overPipe);
  auto cli = env.Connect(overPipe);
  (void)svc->Subscribe("rr", [](const rivu::MsgPtr& m) { (void)m->Respond("ok"); });
  (void)svc->Flush();
  base::Mutex mu;
  std::vector<int64_t> lat;
  base::WaitGroup wg;
  auto end = base::DeadlineIn(dur);
  std::atomic<int> errors{0};
  for (int c = 0; c < concurrency; c++) {
    wg.Add();
    base::Go([&] {
      // Samples stay local to the task and are merged once at the end, which keeps the lock out of
      // the measured loop.
      std::vector<int64_t> mine;
      while (base::Now() < end) {
        auto t = base::Now();
        auto r = cli->Request("rr", "q", 5s);
        if (!r) {
          // Failed requests are counted but leave no latency sample.
          errors++;
          continue;
        }
        mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now() - t).count());
      }
      std::lock_guard l(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
      wg.Done();
    });
  }
  wg.Wait();
  std::sort(lat.begin(), lat.end());
  // Truncates to an index and turns nanoseconds into microseconds: with 1000 samples, 0.99 picks
  // index 989.
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[size_t(p * (lat.size() - 1))] / 1e3; };
  std::printf("%-6s %6d %10zu %10.1f %10.1f %8d\n", overPipe ? "pipe" : "tcp", concurrency, lat.size(), pct(0.5),
              pct(0.99), errors.load());
  cli->Close();
  svc->Close();
}

}  // namespace

int main(int argc, char** argv) {
  int msgs = 200000;
  for (int i = 1; i + 1 < argc; i++)
    if (std::string(argv[i]) == "--msgs") msgs = std::atoi(argv[i + 1]);

  auto opts = std::make_shared<srv::Options>();
  opts->Host = "127.0.0.1";
  opts->Port = srv::kRandomPort;
  opts->NoSigs = true;
  opts->MaxPayload = 1 << 20;
  Env env;
  env.server = *srv::NewServer(opts);
  env.pipe = torvan::broker::pkg::pipe::NewPipe("bench");
  // The server runs on its own task while main waits for readiness; done is sent when the start
  // call returns.
  base::Go([&] {
    env.server->StartWithPipe(env.pipe);
    env.done.Send(base::Unit{});
  });
  if (!env.server->ReadyForConnections(5s)) return 1;
  // The port is picked at random, so the address can be read only after the server is ready.
  env.tcpUrl = "rivu://" + env.server->Addr()->String();

  std::printf("publish 1->1 (%d msgs)\n%-6s %8s %12s %10s %12s %10s\n", msgs, "path", "size", "msgs/s", "MB/s",
              "allocs/pub", "received");
  for (size_t size : {16, 256, 4096, 65536}) {
    // The largest size runs a tenth of the messages: 20,000 of 64 KiB is already 1.3 GB of
    // payload.
    int n = size >= 65536 ? msgs / 10 : msgs;
    RawOneToOne(env, size, n);
    PublishOneToOne(env, false, size, n);
    PublishOneToOne(env, true, size, n);
  }
  std::printf("\n");
  ManySubscriptions(env, 5000);
  std::printf("\nrequest/reply (2 s each)\n%-6s %6s %10s %10s %10s %8s\n", "path", "conc", "requests", "p50(us)",
              "p99(us)", "errors");
  for (bool p : {true, false})
    for (int c : {1, 64}) RequestReply(env, p, c, 2s);
  env.server->Shutdown();
  // The server task refers to env, a local of main, so main waits up to 10 s for it to finish.
  env.done.RecvUntil(base::DeadlineIn(10s));
  return 0;
}
