// The statistics record and the system send loop, each beside a baseline in
// one run (servers in this process):
//   - gathering the statistics record, and gathering and encoding it, with
//     --conns client connections (over the in-memory pipe) beside the same
//     server kind with none: µs per record, rounds alternated;
//   - the send loop publishing to one subscriber over TCP loopback: queued
//     payloads and stamped count events per second, beside a client's PUBs
//     of the same payload to the same subscriber.
//
//   bench_vuzivo_stats [--conns N] [--events N]
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/go.h"
#include "base/net/conn.h"
#include "base/timer.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/server/events.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"
#include "load_util.h"

namespace base = torvan::base;
namespace net = torvan::base::net;
namespace srv = torvan::broker::server::vuzivo::server;
namespace bpipe = torvan::broker::pkg::pipe;
using namespace std::chrono_literals;

namespace {

using torvan::bench::vuzivo::Client;
using torvan::bench::vuzivo::DialAs;
using torvan::bench::vuzivo::NowNs;
using torvan::bench::vuzivo::ReadDeliveries;

const char* kConf = R"(
host: 127.0.0.1
port: -1
accounts {
  SYS { users: [{user: sys, password: sys}] }
  A { users: [{user: a, password: a}] }
}
system_account: SYS
)";

std::shared_ptr<srv::Server> startServer(const std::shared_ptr<bpipe::Pipe>& p) {
  auto path = std::filesystem::temp_directory_path() / ("bench-stats-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(path) << kConf;
  auto o = srv::ProcessConfigFile(path.string());
  std::filesystem::remove(path);
  if (!o) {
    std::fprintf(stderr, "config: %s\n", o.error().Text().c_str());
    std::exit(1);
  }
  (*o)->NoSigs = true;
  auto s = *srv::NewServer(*o);
  base::Go([s, p] { s->StartWithPipe(p); });
  if (!s->ReadyForConnections(10s)) std::fprintf(stderr, "server not ready\n");
  return s;
}

// µs per statistics record, gathered under the server lock as the heartbeat
// does; encoded too when asked.
double gatherUs(srv::Server& s, int n, bool encode) {
  size_t bytes = 0;
  int64_t t0 = NowNs();
  for (int i = 0; i < n; i++) {
    std::shared_ptr<srv::ServerStatsMsg> m;
    {
      std::lock_guard<base::Mutex> g(s.mu);
      m = s.gatherStatsz();
    }
    if (encode) bytes += srv::encodeEvent(m.get()).size();
  }
  double us = double(NowNs() - t0) / 1e3 / n;
  if (encode && bytes == 0) std::fprintf(stderr, "empty records\n");
  return us;
}

// Messages per second that `produce` gets to the subscriber `sub`.
template <typename F>
double toSubscriber(Client& sub, int64_t n, F produce) {
  std::atomic<int64_t> got{0}, last{0};
  std::vector<int64_t> lat;
  std::thread reader([&] { ReadDeliveries(sub, got, n, last, lat); });
  int64_t t0 = NowNs();
  produce();
  reader.join();
  if (got.load() < n) std::fprintf(stderr, "only %lld of %lld arrived\n", (long long)got.load(), (long long)n);
  return last.load() > t0 ? double(got.load()) / (double(last.load() - t0) / 1e9) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int conns = 10000;
  int64_t events = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--conns")) conns = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--events")) events = std::atoll(argv[i + 1]);
  }
  auto emptyPipe = bpipe::NewPipe("bench-stats-empty"), loadedPipe = bpipe::NewPipe("bench-stats-loaded");
  auto empty = startServer(emptyPipe), loaded = startServer(loadedPipe);

  std::vector<net::ConnPtr> held;
  held.reserve(conns);
  for (int i = 0; i < conns; i++) {
    auto c = loadedPipe->Dial("pipe", "pipe", base::DeadlineIn(10s));
    if (!c) {
      std::fprintf(stderr, "pipe dial %d: %s\n", i, c.error().Text().c_str());
      break;
    }
    (void)(*c)->Write("CONNECT {\"verbose\":false,\"user\":\"a\",\"pass\":\"a\"}\r\n");
    held.push_back(*c);
  }
  for (auto dl = base::DeadlineIn(60s); loaded->NumClients() < conns && base::Now() < dl;) base::SleepFor(10ms);

  std::printf("statistics record, %d connections beside none (us per record)\n", loaded->NumClients());
  std::printf("%-8s %12s %12s %16s %16s\n", "round", "gather 0", "gather N", "+encode 0", "+encode N");
  for (int r = 0; r < 3; r++) {
    double a = gatherUs(*empty, 2000, false), b = gatherUs(*loaded, 2000, false);
    double c = gatherUs(*empty, 2000, true), d = gatherUs(*loaded, 2000, true);
    std::printf("%-8d %12.2f %12.2f %16.2f %16.2f\n", r + 1, a, b, c, d);
  }
  for (auto& c : held) c->Close();
  held.clear();

  // One SYS subscriber of "$SYS.BENCH"; payloads begin with their send time.
  const std::string addr = empty->Addr()->String();
  auto sub = DialAs(addr, "sys");
  sub->c->Write("SUB $SYS.BENCH 1\r\nPING\r\n");
  sub->ReadUntil("PONG\r\n");
  auto pub = DialAs(addr, "sys");
  auto payload = [] {
    char b[64];
    std::snprintf(b, sizeof b, "%019lld-0123456789abcdef", (long long)NowNs());
    return std::string(b);
  };
  std::printf("\nto one subscriber, %lld messages per run (messages/s)\n", (long long)events);
  std::printf("%-8s %14s %14s %14s\n", "round", "client PUB", "send loop", "stamped");
  for (int r = 0; r < 3; r++) {
    double viaPub = toSubscriber(*sub, events, [&] {
      std::string batch;
      for (int64_t i = 0; i < events; i++) {
        std::string p = payload();
        batch += "PUB $SYS.BENCH " + std::to_string(p.size()) + "\r\n" + p + "\r\n";
        if (batch.size() > 60000) {
          pub->c->Write(batch);
          batch.clear();
        }
      }
      if (!batch.empty()) pub->c->Write(batch);
    });
    double viaLoop = toSubscriber(*sub, events, [&] {
      for (int64_t i = 0; i < events; i++)
        empty->sendInternalMsgLocked("$SYS.BENCH", "", std::make_shared<srv::RawMsg>(payload()), false);
    });
    double stamped = toSubscriber(*sub, events, [&] {
      for (int64_t i = 0; i < events; i++) {
        auto m = std::make_shared<srv::AccountNumConnsMsg>();
        m->Account = "A";
        m->Conns = 1;
        empty->sendInternalMsgLocked("$SYS.BENCH", "", std::move(m), true);
      }
    });
    std::printf("%-8d %14.0f %14.0f %14.0f\n", r + 1, viaPub, viaLoop, stamped);
  }
  sub.reset();
  pub.reset();
  empty->Shutdown();
  loaded->Shutdown();
  return 0;
}
