// System events beside their baselines, in one run (servers in this process,
// raw clients over TCP loopback):
//   - connection churn (connect, CONNECT, PING/PONG, close) on a server with
//     a system account, whose every connection raises connect, disconnect
//     and count events, against the same server without one: connections
//     per second, rounds alternated;
//   - the subscriber count of an account holding 100,000 subscriptions, for
//     a literal subject and for a wildcard one: the count itself in µs, and
//     the round trip of the request through an imported service beside a
//     PING/PONG round trip on the same connection.
//
//   bench_vuzivo_events [--conns N] [--subs N]
#include <unistd.h>

#include <algorithm>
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
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"
#include "load_util.h"

namespace base = torvan::base;
namespace net = torvan::base::net;
namespace srv = torvan::broker::server::vuzivo::server;
using namespace std::chrono_literals;

namespace {

using torvan::bench::vuzivo::Client;
using torvan::bench::vuzivo::DialAs;
using torvan::bench::vuzivo::NowNs;

std::string conf(bool events) {
  std::string c = R"(
host: 127.0.0.1
port: -1
accounts {
  SYS { users: [{user: sys, password: sys}], exports: [{service: "$SYS.DEBUG.SUBSCRIBERS"}] }
  A {
    users: [{user: a, password: a}]
    imports: [{service: {account: SYS, subject: "$SYS.DEBUG.SUBSCRIBERS"}, to: "subs"}]
  }
}
)";
  if (events) c += "system_account: SYS\n";
  return c;
}

std::shared_ptr<srv::Server> startServer(bool events) {
  auto p = std::filesystem::temp_directory_path() /
           ("bench-events-" + std::to_string(::getpid()) + (events ? "-on" : "-off") + ".conf");
  std::ofstream(p) << conf(events);
  auto o = srv::ProcessConfigFile(p.string());
  std::filesystem::remove(p);
  if (!o) {
    std::fprintf(stderr, "config: %s\n", o.error().Text().c_str());
    std::exit(1);
  }
  (*o)->NoSigs = true;
  auto s = *srv::NewServer(*o);
  base::Go([s] { s->Start(); });
  if (!s->ReadyForConnections(10s)) std::fprintf(stderr, "server not ready\n");
  return s;
}

std::string addrOf(srv::Server& s) { return s.Addr()->String(); }

// Connections per second: `threads` loops, `n` connections in all.
double churn(const std::string& addr, int n, int threads) {
  std::atomic<int> left{n}, failed{0};
  int64_t t0 = NowNs();
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; i++)
    ts.emplace_back([&] {
      while (left.fetch_sub(1) > 0) {
        auto c = DialAs(addr, "a");
        if (!c) failed++;
        else c->c->Close();
      }
    });
  for (auto& t : ts) t.join();
  double secs = double(NowNs() - t0) / 1e9;
  if (failed) std::fprintf(stderr, "%d connections failed\n", failed.load());
  return n / secs;
}

// Median round trip in µs of `send` answered by `want`.
double roundTrip(Client& c, const std::string& send, const std::string& want, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; i++) {
    int64_t t0 = NowNs();
    c.c->Write(send);
    if (!c.ReadUntil(want)) {
      std::fprintf(stderr, "no answer to %s\n", send.c_str());
      return -1;
    }
    us.push_back(double(NowNs() - t0) / 1e3);
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int conns = 4000, subs = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--conns")) conns = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--subs")) subs = std::atoi(argv[i + 1]);
  }
  auto off = startServer(false), on = startServer(true);

  std::printf("connection churn, %d connections per round, 4 threads\n", conns);
  std::printf("%-8s %16s %16s %8s\n", "round", "no events c/s", "events c/s", "ratio");
  double sumOff = 0, sumOn = 0;
  for (int r = 0; r < 3; r++) {
    double a = churn(addrOf(*off), conns, 4);
    double b = churn(addrOf(*on), conns, 4);
    sumOff += a;
    sumOn += b;
    std::printf("%-8d %16.0f %16.0f %8.2f\n", r + 1, a, b, a > 0 ? b / a : 0.0);
  }
  std::printf("%-8s %16.0f %16.0f %8.2f\n", "mean", sumOff / 3, sumOn / 3, sumOff > 0 ? sumOn / sumOff : 0.0);

  // 100,000 subscriptions in A: "s.<i>.x", every tenth a member of queue q.
  std::vector<std::unique_ptr<Client>> holders;
  const int perClient = 25000;
  for (int done = 0; done < subs; done += perClient) {
    auto h = DialAs(addrOf(*on), "a");
    std::string lines;
    for (int i = done; i < std::min(subs, done + perClient); i++)
      lines += "SUB s." + std::to_string(i) + ".x" + (i % 10 == 0 ? " q " : " ") + std::to_string(i) + "\r\n";
    lines += "PING\r\n";
    h->c->Write(lines);
    h->ReadUntil("PONG\r\n", 60s);
    holders.push_back(std::move(h));
  }
  auto acc = on->accounts.Load("A");
  std::printf("\nsubscriber count, %d subscriptions in the account\n", subs);
  for (auto [subject, what] : {std::pair<std::string, const char*>{"s.7.x", "literal"}, {"s.*.x", "wildcard"}}) {
    const int n = subject.find('*') == std::string::npos ? 20000 : 20;
    int32_t got = 0;
    int64_t t0 = NowNs();
    for (int i = 0; i < n; i++) got = srv::Server::countSubs(*acc, subject, std::nullopt);
    std::printf("  countSubs %-8s %-6s %10.2f us/op (count %d)\n", what, subject.c_str(),
                double(NowNs() - t0) / 1e3 / n, got);
  }
  auto asker = DialAs(addrOf(*on), "a");
  asker->c->Write("SUB _INBOX.b 1\r\nPING\r\n");
  asker->ReadUntil("PONG\r\n");
  double ping = roundTrip(*asker, "PING\r\n", "PONG\r\n", 200);
  double lit = roundTrip(*asker, "PUB subs _INBOX.b 5\r\ns.7.x\r\n", "\r\n1\r\n", 200);
  double wild = roundTrip(*asker, "PUB subs _INBOX.b 5\r\ns.*.x\r\n", "\r\n" + std::to_string(subs) + "\r\n", 20);
  std::printf("  round trip p50: PING/PONG %.1f us, count literal %.1f us, count wildcard %.1f us\n", ping, lit,
              wild);
  holders.clear();
  asker.reset();
  on->Shutdown();
  off->Shutdown();
  return 0;
}
