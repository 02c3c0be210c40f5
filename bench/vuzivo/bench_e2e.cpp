// End-to-end load over TCP loopback against the message server program
// (vuzivo_server, started here unless --addr names a running one):
//   publish 1 to 1, 1 to 8 and 1 to a queue group of 8 (messages per second,
//   p50/p99 latency from publish to delivery), and 1,000 idle connections
//   (server threads and resident memory).
//
//   bench_e2e [--server PATH] [--addr HOST:PORT] [--msgs N] [--idle N]
#include "base/sync.h"
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/net/conn.h"
#include "base/timer.h"

namespace base = torvan::base;
namespace net = torvan::base::net;
using namespace std::chrono_literals;

namespace {

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count(); }

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  int p = ntohs(a.sin_port);
  ::close(fd);
  return p;
}

struct Conn {
  net::ConnPtr c;
  std::string buf;
  bool readUntil(std::string_view want, base::Duration timeout = 10s) {
    auto dl = base::DeadlineIn(timeout);
    char tmp[65536];
    while (buf.find(want) == std::string::npos) {
      if (base::Now() > dl) return false;
      c->SetReadDeadline(dl);
      auto r = c->Read(std::span<char>(tmp, sizeof tmp));
      buf.append(tmp, r.n);
      if (r.err && r.n == 0) return false;
    }
    buf.erase(0, buf.find(want) + want.size());
    return true;
  }
};

std::unique_ptr<Conn> dial(const std::string& addr) {
  auto c = net::DialTCP(addr, base::DeadlineIn(5s));
  if (!c) return nullptr;
  auto k = std::make_unique<Conn>();
  k->c = *c;
  if (!k->readUntil("\r\n")) return nullptr;
  k->c->Write("CONNECT {\"verbose\":false,\"pedantic\":false}\r\nPING\r\n");
  if (!k->readUntil("PONG\r\n")) return nullptr;
  return k;
}

struct Result {
  double msgsPerSec = 0;
  int64_t p50 = 0, p99 = 0;
  int64_t received = 0;
};

// `gapNs` > 0 paces the publisher (one message per write, that far apart) so
// the latency is measured without a backlog; 0 publishes flat out in batches.
Result run(const std::string& addr, int nsubs, bool queue, int n, int64_t gapNs = 0) {
  std::vector<std::unique_ptr<Conn>> subs;
  for (int i = 0; i < nsubs; ++i) {
    auto c = dial(addr);
    if (!c) return {};
    c->c->Write(queue ? "SUB bench q 1\r\nPING\r\n" : "SUB bench 1\r\nPING\r\n");
    c->readUntil("PONG\r\n");
    subs.push_back(std::move(c));
  }
  auto pub = dial(addr);
  if (!pub) return {};
  const int64_t expected = queue ? n : int64_t(n) * nsubs;
  std::atomic<int64_t> got{0};
  std::atomic<int64_t> lastNs{0};
  base::Mutex mu;
  std::vector<int64_t> lat;
  base::WaitGroup wg;
  for (auto& s : subs) {
    wg.Add();
    Conn* sc = s.get();
    base::Go([&, sc] {
      std::string b = std::move(sc->buf);
      std::vector<int64_t> mine;
      char tmp[65536];
      auto dl = base::DeadlineIn(60s);
      while (got.load() < expected && base::Now() < dl) {
        size_t pos = 0;
        for (;;) {
          size_t e = b.find("\r\n", pos);
          if (e == std::string::npos) break;
          size_t sp = b.rfind(' ', e);
          size_t sz = std::strtoul(b.c_str() + sp + 1, nullptr, 10);
          if (b.size() < e + 2 + sz + 2) break;
          int64_t ts = std::strtoll(b.c_str() + e + 2, nullptr, 10);
          int64_t k = got.fetch_add(1) + 1;
          if (k % 8 == 0) mine.push_back(nowNs() - ts);
          if (k == expected) lastNs.store(nowNs());
          pos = e + 2 + sz + 2;
        }
        b.erase(0, pos);
        if (got.load() >= expected) break;
        sc->c->SetReadDeadline(base::DeadlineIn(200ms));
        auto r = sc->c->Read(std::span<char>(tmp, sizeof tmp));
        b.append(tmp, r.n);
        if (r.err && r.n == 0 && !r.err.Timeout()) break;
      }
      std::lock_guard lk(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
      wg.Done();
    });
  }
  const int64_t start = nowNs();
  std::string batch;
  for (int i = 0; i < n; ++i) {
    if (gapNs > 0)
      while (nowNs() < start + i * gapNs) {
      }
    char line[64];
    std::snprintf(line, sizeof line, "PUB bench 19\r\n%019lld\r\n", static_cast<long long>(nowNs()));
    batch += line;
    if (gapNs > 0 || batch.size() > 16384 || i == n - 1) {
      pub->c->Write(batch);
      batch.clear();
    }
  }
  wg.WaitUntil(base::DeadlineIn(70s));
  Result r;
  r.received = got.load();
  int64_t end = lastNs.load() ? lastNs.load() : nowNs();
  r.msgsPerSec = double(n) / (double(end - start) / 1e9);
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    r.p50 = lat[lat.size() / 2];
    r.p99 = lat[lat.size() * 99 / 100];
  }
  for (auto& s : subs) s->c->Close();
  pub->c->Close();
  return r;
}

std::string procField(int pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) {
      auto v = line.substr(key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, addr;
  int msgs = 200000, idle = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--server") server = argv[i + 1];
    else if (a == "--addr") addr = argv[i + 1];
    else if (a == "--msgs") msgs = std::atoi(argv[i + 1]);
    else if (a == "--idle") idle = std::atoi(argv[i + 1]);
  }
  pid_t pid = 0;
  if (addr.empty()) {
    if (server.empty()) {
      std::string self = argv[0];
      server = self.substr(0, self.rfind('/') + 1) + "vuzivo_server";
    }
    int port = freePort();
    addr = "127.0.0.1:" + std::to_string(port);
    pid = fork();
    if (pid == 0) {
      std::string p = std::to_string(port);
      execl(server.c_str(), server.c_str(), "--host", "127.0.0.1", "--port", p.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (net::DialTCP(addr, base::DeadlineIn(1s))) break;
      base::SleepFor(50ms);
    }
  }
  std::printf("%-22s %14s %10s %10s %10s\n", "scenario", "msgs/s", "p50(us)", "p99(us)", "received");
  struct Sc {
    const char* name;
    int subs;
    bool queue;
  };
  for (auto sc : {Sc{"1 to 1", 1, false}, Sc{"1 to 8", 8, false}, Sc{"1 to queue of 8", 8, true}}) {
    auto r = run(addr, sc.subs, sc.queue, msgs);
    std::printf("%-22s %14.0f %10.1f %10.1f %10lld\n", sc.name, r.msgsPerSec, r.p50 / 1e3, r.p99 / 1e3,
                static_cast<long long>(r.received));
  }
  std::printf("paced at 20000 msgs/s (latency without backlog):\n");
  for (auto sc : {Sc{"1 to 1", 1, false}, Sc{"1 to 8", 8, false}, Sc{"1 to queue of 8", 8, true}}) {
    auto r = run(addr, sc.subs, sc.queue, 20000, 50000);
    std::printf("%-22s %14.0f %10.1f %10.1f %10lld\n", sc.name, r.msgsPerSec, r.p50 / 1e3, r.p99 / 1e3,
                static_cast<long long>(r.received));
  }
  if (pid > 0) {
    std::string t0 = procField(pid, "Threads"), m0 = procField(pid, "VmRSS");
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < idle; ++i) {
      auto c = dial(addr);
      if (!c) break;
      conns.push_back(std::move(c));
    }
    base::SleepFor(500ms);
    std::printf("idle connections: %zu; server threads %s -> %s; resident %s -> %s\n", conns.size(),
                t0.c_str(), procField(pid, "Threads").c_str(), m0.c_str(), procField(pid, "VmRSS").c_str());
    for (auto& c : conns) c->c->Close();
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
  }
  return 0;
}
