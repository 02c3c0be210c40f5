// Monitoring pages over loopback: requests per second of "/connz" (10,000
// connections, sorted by msgs_to, limit 1024) and "/varz", beside a page of
// the same router that answers a fixed body. Keep-alive HTTP/1.1 from a few
// client tasks; each measure runs for a fixed time, in turns.
//
//   bench_vuzivo_monitor [CONNECTIONS] [SECONDS]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/timer.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/server/monitor.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace base = torvan::base;
namespace net = torvan::base::net;
using namespace std::chrono_literals;

namespace {

// Reads one HTTP response (Content-Length framing); false on an error.
bool ReadResponse(const net::ConnPtr& c, std::string& buf) {
  auto dl = base::DeadlineIn(30s);
  char tmp[65536];
  for (;;) {
    size_t hend = buf.find("\r\n\r\n");
    if (hend != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > hend) cl = buf.find("content-length: ");
      if (cl != std::string::npos && cl < hend) {
        size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
        if (buf.size() >= hend + 4 + len) {
          buf.erase(0, hend + 4 + len);
          return true;
        }
      }
    }
    c->SetReadDeadline(dl);
    auto r = c->Read(std::span<char>(tmp, sizeof tmp));
    if (r.n == 0) return false;
    buf.append(tmp, r.n);
  }
}

// Requests per second of one path from `clients` keep-alive connections.
double Measure(const std::string& addr, const std::string& path, int clients, base::Duration d) {
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  base::WaitGroup wg;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int i = 0; i < clients; i++) {
    wg.Add();
    base::Go([&] {
      auto c = net::DialTCP(addr, base::DeadlineIn(5s));
      if (c) {
        std::string buf;
        while (!stop.load(std::memory_order_relaxed)) {
          if ((*c)->Write(req).err || !ReadResponse(*c, buf)) break;
          done.fetch_add(1, std::memory_order_relaxed);
        }
        (*c)->Close();
      }
      wg.Done();
    });
  }
  auto t0 = base::Now();
  base::SleepFor(d);
  stop = true;
  wg.Wait();
  return static_cast<double>(done.load()) / std::chrono::duration<double>(base::Now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int conns = argc > 1 ? std::atoi(argv[1]) : 10000;
  int secs = argc > 2 ? std::atoi(argv[2]) : 3;
  auto o = std::make_shared<srv::Options>();
  o->Host = "127.0.0.1";
  o->Port = -1;
  o->HTTPHost = "127.0.0.1";
  o->HTTPPort = -1;
  o->NoSigs = true;
  o->NoLog = true;
  o->MaxConn = conns + 100;
  auto s = *srv::NewServer(o);
  auto pipe = torvan::broker::pkg::pipe::NewPipe("bench-monitor");
  base::WaitGroup running;
  running.Add();
  base::Go([&] {
    s->StartWithPipe(pipe);
    running.Done();
  });
  if (!s->ReadyForConnections(10s)) {
    std::fprintf(stderr, "server not ready\n");
    return 1;
  }
  s->HTTPHandler()->Handle("/fixed", [](const srv::HTTPRequest& r, srv::HTTPResponse& w) {
    srv::ResponseHandler(w, r, "{\"fixed\": true}");
  });

  // Idle pipe clients, each with a subscription and a different number of
  // delivered messages, so the sort has work to do.
  std::vector<net::ConnPtr> held(static_cast<size_t>(conns));
  base::WaitGroup dial;
  constexpr int kDialers = 16;
  for (int d = 0; d < kDialers; d++) {
    dial.Add();
    base::Go([&, d] {
      char b[4096];
      for (int i = d; i < conns; i += kDialers) {
        auto c = pipe->Dial("pipe", "pipe", base::DeadlineIn(10s));
        if (!c) break;
        held[static_cast<size_t>(i)] = *c;
        (*c)->SetReadDeadline(base::DeadlineIn(10s));
        (void)(*c)->Read(std::span<char>(b, sizeof b));  // INFO
        std::string sub = "CONNECT {\"verbose\":false}\r\nSUB s." + std::to_string(i % 97) + " 1\r\nPING\r\n";
        (void)(*c)->Write(sub);
        std::string got;
        while (got.find("PONG\r\n") == std::string::npos) {
          auto r = (*c)->Read(std::span<char>(b, sizeof b));
          if (r.n == 0) break;
          got.append(b, r.n);
        }
      }
      dial.Done();
    });
  }
  dial.Wait();
  std::printf("connections: %d (server counts %d)\n", conns, s->NumClients());

  std::string addr = s->MonitorAddr()->String();
  const int clients = 4;
  struct Row {
    const char* name;
    std::string path;
    double rps = 0;
  } rows[] = {{"fixed router page", "/fixed"},
              {"/varz", "/varz"},
              {"/connz sort=msgs_to limit=1024", "/connz?sort=msgs_to&limit=1024"}};
  // Two rounds in turns, the better of each kept (the machine is shared).
  for (int round = 0; round < 2; round++)
    for (auto& r : rows) r.rps = std::max(r.rps, Measure(addr, r.path, clients, std::chrono::seconds(secs)));
  std::printf("%-34s %12s %10s\n", "page", "requests/s", "vs fixed");
  for (auto& r : rows) std::printf("%-34s %12.0f %9.3fx\n", r.name, r.rps, r.rps / rows[0].rps);

  for (auto& c : held)
    if (c) c->Close();
  s->Shutdown();
  running.Wait();
  return 0;
}
