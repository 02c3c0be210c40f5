// Routed publishing between two message servers joined by a route, beside
// the same load on one server alone, in one run (both servers in this
// process, clients over TCP loopback):
//   - 128-byte and 1 KiB messages, to 1 and to 100 subscriptions, and to a
//     queue group of 8: deliveries per second and p99 latency from publish
//     to delivery;
//   - the announcement of 100,000 subscriptions to a route that registers:
//     the time until the new peer holds all of them.
//
//   bench_vuzivo_routes [--msgs N] [--subs-announced N]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/net/conn.h"
#include "base/sync.h"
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
using torvan::bench::vuzivo::Dial;
using torvan::bench::vuzivo::NowNs;
using torvan::bench::vuzivo::ReadDeliveries;

int PortOf(const std::optional<net::Addr>& a) {
  if (!a) return 0;
  auto hp = net::SplitHostPort(a->String());
  return hp ? std::atoi(hp->port.c_str()) : 0;
}

struct Node {
  std::shared_ptr<srv::Server> s;
  std::string addr;
  int clusterPort = 0;
};

Node StartNode(const std::string& route) {
  auto o = std::make_shared<srv::Options>();
  o->Host = "127.0.0.1";
  o->Port = -1;
  o->NoSigs = true;
  o->NoLog = true;
  o->MaxPending = 256ll << 20;
  o->Cluster.Host = "127.0.0.1";
  o->Cluster.Port = -1;
  if (!route.empty()) o->Routes.push_back(*srv::ParseURL(route));
  Node n;
  n.s = *srv::NewServer(o);
  auto s = n.s;
  base::Go([s] { s->Start(); });
  if (!s->ReadyForConnections(10s)) std::fprintf(stderr, "server not ready\n");
  n.addr = "127.0.0.1:" + std::to_string(PortOf(s->Addr()));
  n.clusterPort = PortOf(s->ClusterAddr());
  return n;
}

void AppendMessage(std::string& out, int size) {
  std::string head = "PUB bench " + std::to_string(size) + "\r\n";
  size_t at = out.size() + head.size();
  out += head;
  out.append(19, '0');
  out.append(static_cast<size_t>(size - 19), '.');
  out += "\r\n";
  auto t = static_cast<uint64_t>(NowNs());
  for (size_t i = 19; i > 0; --i, t /= 10) out[at + i - 1] = static_cast<char>('0' + t % 10);
}

struct Run {
  double per_sec = 0, p99_us = 0;
  int64_t delivered = 0, expected = 0;
};

// n messages of `size` bytes published on pubAt to nsubs subscriptions (or a
// queue group of nsubs members) held on subAt; `interestAt` is the server
// whose index must hold the subscriptions before publishing starts.
Run Load(const Node& pubAt, const Node& subAt, srv::Server& interestAt, int nsubs, bool queue, int n, int size) {
  uint32_t before = interestAt.globalAccount()->sl->Count();
  std::vector<std::unique_ptr<Client>> subs;
  for (int i = 0; i < nsubs; ++i) {
    auto c = Dial(subAt.addr);
    if (!c) return {};
    c->c->Write(queue ? "SUB bench q 1\r\nPING\r\n" : "SUB bench 1\r\nPING\r\n");
    c->ReadUntil("PONG\r\n");
    subs.push_back(std::move(c));
  }
  // Plain interest stands once per subject on the other server; a queue
  // group once per group.
  uint32_t want = before + (&interestAt == subAt.s.get() ? uint32_t(nsubs) : 1u);
  auto dl = base::DeadlineIn(10s);
  while (interestAt.globalAccount()->sl->Count() < want && base::Now() < dl) base::SleepFor(1ms);
  auto pub = Dial(pubAt.addr);
  if (!pub) return {};
  Run r;
  r.expected = queue ? n : int64_t(n) * nsubs;
  std::atomic<int64_t> got{0}, last_ns{0};
  base::Mutex mu;
  std::vector<int64_t> lat;
  base::WaitGroup wg;
  for (auto& s : subs) {
    wg.Add();
    Client* sc = s.get();
    base::Go([&, sc] {
      std::vector<int64_t> mine;
      ReadDeliveries(*sc, got, r.expected, last_ns, mine);
      std::lock_guard lk(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
      wg.Done();
    });
  }
  const int64_t start = NowNs();
  std::string batch;
  for (int i = 0; i < n; ++i) {
    AppendMessage(batch, size);
    if (batch.size() > 32768 || i == n - 1) {
      pub->c->Write(batch);
      batch.clear();
    }
  }
  wg.WaitUntil(base::DeadlineIn(70s));
  r.delivered = got.load();
  int64_t end = last_ns.load() ? last_ns.load() : NowNs();
  r.per_sec = double(r.delivered) / (double(end - start) / 1e9);
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) r.p99_us = double(lat[lat.size() * 99 / 100]) / 1e3;
  for (auto& s : subs) s->c->Close();
  pub->c->Close();
  // The subscriptions' removal reaches the other server before the next case.
  dl = base::DeadlineIn(10s);
  while (interestAt.globalAccount()->sl->Count() > before && base::Now() < dl) base::SleepFor(1ms);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int msgs = 200000, announced = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--msgs") msgs = std::atoi(argv[i + 1]);
    if (a == "--subs-announced") announced = std::atoi(argv[i + 1]);
  }
  Node alone = StartNode("");
  Node a = StartNode("");
  Node b = StartNode("rivu://127.0.0.1:" + std::to_string(a.clusterPort));
  auto dl = base::DeadlineIn(10s);
  while ((a.s->NumRoutes() != 1 || b.s->NumRoutes() != 1) && base::Now() < dl) base::SleepFor(5ms);

  struct Case {
    const char* name;
    int size, subs;
    bool queue;
  } cases[] = {
      {"128 B, 1 sub", 128, 1, false},   {"128 B, 100 subs", 128, 100, false}, {"1 KiB, 1 sub", 1024, 1, false},
      {"1 KiB, 100 subs", 1024, 100, false}, {"128 B, queue of 8", 128, 8, true},
  };
  std::printf("%-20s %16s %10s %16s %10s %8s\n", "case", "alone msgs/s", "p99 us", "routed msgs/s", "p99 us",
              "ratio");
  for (auto& c : cases) {
    int n = c.subs >= 100 ? msgs / 20 : msgs;
    Run one = Load(alone, alone, *alone.s, c.subs, c.queue, n, c.size);
    Run routed = Load(a, b, *a.s, c.subs, c.queue, n, c.size);
    std::printf("%-20s %16.0f %10.0f %16.0f %10.0f %8.2f%s\n", c.name, one.per_sec, one.p99_us, routed.per_sec,
                routed.p99_us, one.per_sec > 0 ? routed.per_sec / one.per_sec : 0.0,
                (one.delivered != one.expected || routed.delivered != routed.expected) ? "  (incomplete)" : "");
  }

  // The full announcement to a route that registers.
  {
    auto c = Dial(a.addr);
    std::string batch;
    for (int i = 0; i < announced; ++i) {
      batch += "SUB announce." + std::to_string(i) + " " + std::to_string(i + 1) + "\r\n";
      if (batch.size() > 65536) {
        c->c->Write(batch);
        batch.clear();
      }
    }
    c->c->Write(batch + "PING\r\n");
    c->ReadUntil("PONG\r\n", 60s);
    int64_t t0 = NowNs();
    Node fresh = StartNode("rivu://127.0.0.1:" + std::to_string(a.clusterPort));
    auto until = base::DeadlineIn(60s);
    while (fresh.s->globalAccount()->sl->Count() < uint32_t(announced) && base::Now() < until) base::SleepFor(1ms);
    std::printf("announce %d subscriptions to a new route: %.1f ms (held %u)\n", announced,
                double(NowNs() - t0) / 1e6, fresh.s->globalAccount()->sl->Count());
    fresh.s->Shutdown();
    c->c->Close();
  }
  for (auto* n : {&alone, &a, &b}) n->s->Shutdown();
  return 0;
}
