// Service imports beside their baselines, in one run (one server in this
// process, raw clients over TCP loopback):
//   - request/reply across accounts through a service import (each request
//     under a fresh reply subject and a response import) against the same
//     request/reply inside one account: requests per second with 64 requests
//     in flight, and p50/p99 round trips one request at a time; also across
//     accounts with latency tracking at 1 % (unsampled requests);
//   - newServiceReply: ns per reply subject and heap allocations per call;
//   - publishing in an account that holds a service import (the message is
//     not for it) against an account without any: messages per second.
//
//   bench_vuzivo_imports [--reqs N] [--msgs N]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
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

// Heap allocations of this process, for the allocations per call.
static std::atomic<int64_t> g_allocs{0};
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using torvan::bench::vuzivo::Client;
using torvan::bench::vuzivo::DialAs;
using torvan::bench::vuzivo::NowNs;

const char* kConf = R"(
host: 127.0.0.1
port: -1
accounts {
  A { users: [{user: a, password: a}], imports: [
      {service: {account: B, subject: svc}, to: svc.req}
      {service: {account: B, subject: tracked}}
  ] }
  B { users: [{user: b, password: b}], exports: [
      {service: svc}
      {service: tracked, latency: {sampling: 1, subject: lat}}
  ] }
  C { users: [{user: c, password: c}] }
  SYS {}
}
system_account: SYS
)";

// Reads whole MSG lines with their payloads; calls f(subject, reply) for
// each and answers PINGs. Ends when `stop` is set or the peer goes.
void ReadMsgs(Client& c, std::atomic<bool>& stop, const std::function<void(std::string_view, std::string_view)>& f) {
  std::string& b = c.buf;
  char tmp[65536];
  while (!stop.load()) {
    size_t pos = 0;
    for (;;) {
      size_t nl = b.find("\r\n", pos);
      if (nl == std::string::npos) break;
      std::string_view line(b.data() + pos, nl - pos);
      if (!line.starts_with("MSG ")) {
        if (line == "PING") c.c->Write("PONG\r\n");
        pos = nl + 2;
        continue;
      }
      size_t sp = line.rfind(' ');
      size_t sz = std::strtoul(line.data() + sp + 1, nullptr, 10);
      if (b.size() < nl + 2 + sz + 2) break;
      // MSG subject sid [reply] size
      std::vector<std::string_view> tok;
      for (size_t p = 4, q; p < line.size(); p = q + 1) {
        q = std::min(line.find(' ', p), line.size());
        tok.push_back(line.substr(p, q - p));
      }
      f(tok[0], tok.size() == 4 ? tok[2] : std::string_view());
      pos = nl + 2 + sz + 2;
    }
    b.erase(0, pos);
    c.c->SetReadDeadline(base::DeadlineIn(100ms));
    auto r = c.c->Read(std::span<char>(tmp, sizeof tmp));
    b.append(tmp, r.n);
    if (r.err && r.n == 0 && !r.err.Timeout()) return;
  }
}

struct RR {
  double per_sec = 0, p50_us = 0, p99_us = 0;
  int64_t done = 0;
};

// n requests from `requser` on `subject` answered by a responder of
// `respuser` subscribed to `service`: first n/4 one at a time (round trips),
// then n with 64 in flight (rate).
RR RequestReply(const std::string& addr, const std::string& requser, const std::string& subject,
                const std::string& respuser, const std::string& service, int n) {
  RR out;
  auto resp = DialAs(addr, respuser);
  auto req = DialAs(addr, requser);
  if (!resp || !req) return out;
  resp->c->Write("SUB " + service + " 1\r\nPING\r\n");
  resp->ReadUntil("PONG\r\n");
  req->c->Write("SUB inbox.bench 1\r\nPING\r\n");
  req->ReadUntil("PONG\r\n");
  std::atomic<bool> stop{false};
  base::WaitGroup wg;
  wg.Add();
  base::Go([&] {
    std::string batch;
    ReadMsgs(*resp, stop, [&](std::string_view, std::string_view reply) {
      if (reply.empty()) return;
      std::string m = "PUB " + std::string(reply) + " 2\r\nok\r\n";
      resp->c->Write(m);
    });
    wg.Done();
  });
  std::atomic<int64_t> got{0};
  wg.Add();
  base::Go([&] {
    ReadMsgs(*req, stop, [&](std::string_view, std::string_view) { got.fetch_add(1); });
    wg.Done();
  });
  const std::string msg = "PUB " + subject + " inbox.bench 2\r\nrq\r\n";
  // One at a time.
  std::vector<int64_t> lat;
  int single = std::max(1, n / 4);
  for (int i = 0; i < single; ++i) {
    int64_t want = got.load() + 1, t0 = NowNs();
    req->c->Write(msg);
    auto dl = base::DeadlineIn(5s);
    while (got.load() < want && base::Now() < dl) base::Yield();
    lat.push_back(NowNs() - t0);
  }
  std::sort(lat.begin(), lat.end());
  out.p50_us = double(lat[lat.size() / 2]) / 1e3;
  out.p99_us = double(lat[lat.size() * 99 / 100]) / 1e3;
  // 64 in flight.
  int64_t base0 = got.load(), t0 = NowNs();
  int sent = 0;
  auto dl = base::DeadlineIn(60s);
  while (got.load() - base0 < n && base::Now() < dl) {
    std::string batch;
    while (sent < n && sent - (got.load() - base0) < 64) {
      batch += msg;
      sent++;
    }
    if (!batch.empty()) req->c->Write(batch);
    base::Yield();
  }
  out.done = got.load() - base0;
  out.per_sec = double(out.done) / (double(NowNs() - t0) / 1e9);
  stop = true;
  wg.Wait();
  req->c->Close();
  resp->c->Close();
  return out;
}

// n messages on "foo" from `user` to one subscriber of the same account.
double Publish(const std::string& addr, const std::string& user, int n) {
  auto sub = DialAs(addr, user), pub = DialAs(addr, user);
  if (!sub || !pub) return 0;
  sub->c->Write("SUB foo 1\r\nPING\r\n");
  sub->ReadUntil("PONG\r\n");
  std::atomic<int64_t> got{0}, last{0};
  std::vector<int64_t> lat;
  base::WaitGroup wg;
  wg.Add();
  base::Go([&] {
    torvan::bench::vuzivo::ReadDeliveries(*sub, got, n, last, lat);
    wg.Done();
  });
  int64_t t0 = NowNs();
  std::string batch;
  for (int i = 0; i < n; ++i) {
    std::string head = "PUB foo 32\r\n";
    batch += head;
    std::string ts = std::to_string(NowNs());
    batch += std::string(19 - std::min<size_t>(19, ts.size()), '0') + ts;
    batch.append(13, '.');
    batch += "\r\n";
    if (batch.size() > 32768 || i == n - 1) {
      pub->c->Write(batch);
      batch.clear();
    }
  }
  wg.WaitUntil(base::DeadlineIn(70s));
  int64_t end = last.load() ? last.load() : NowNs();
  sub->c->Close();
  pub->c->Close();
  return double(got.load()) / (double(end - t0) / 1e9);
}

int PortOf(const std::optional<net::Addr>& a) {
  if (!a) return 0;
  auto hp = net::SplitHostPort(a->String());
  return hp ? std::atoi(hp->port.c_str()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int reqs = 40000, msgs = 400000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--reqs") reqs = std::atoi(argv[i + 1]);
    if (a == "--msgs") msgs = std::atoi(argv[i + 1]);
  }
  auto dir = std::filesystem::temp_directory_path() / ("bench-imports-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "s.conf") << kConf;
  auto o = srv::ProcessConfigFile((dir / "s.conf").string());
  std::filesystem::remove_all(dir);
  if (!o) {
    std::fprintf(stderr, "config: %s\n", o.error().Text().c_str());
    return 1;
  }
  (*o)->NoSigs = true;
  (*o)->NoLog = true;
  (*o)->MaxPending = 256ll << 20;
  auto s = *srv::NewServer(*o);
  base::Go([s] { s->Start(); });
  if (!s->ReadyForConnections(10s)) std::fprintf(stderr, "server not ready\n");
  std::string addr = "127.0.0.1:" + std::to_string(PortOf(s->Addr()));

  std::printf("%-34s %12s %10s %10s\n", "request/reply", "req/s", "p50 us", "p99 us");
  RR same = RequestReply(addr, "b", "svc", "b", "svc", reqs);
  RR cross = RequestReply(addr, "a", "svc.req", "b", "svc", reqs);
  RR tracked = RequestReply(addr, "a", "tracked", "b", "tracked", reqs);
  for (auto [name, r] : {std::pair{"same account", same}, std::pair{"across accounts (import)", cross},
                         std::pair{"across accounts, tracked 1 %", tracked}})
    std::printf("%-34s %12.0f %10.1f %10.1f%s\n", name, r.per_sec, r.p50_us, r.p99_us,
                r.done < reqs ? "  (incomplete)" : "");
  std::printf("ratio across/same: %.2f req/s, %.2f p50\n", same.per_sec > 0 ? cross.per_sec / same.per_sec : 0.0,
              same.p50_us > 0 ? cross.p50_us / same.p50_us : 0.0);

  // newServiceReply alone.
  {
    auto b = s->accounts.Load("B");
    constexpr int kN = 1000000;
    (void)b->newServiceReply(false);
    int64_t a0 = g_allocs.load(), t0 = NowNs();
    size_t sink = 0;
    for (int i = 0; i < kN; ++i) sink += b->newServiceReply(false).size();
    int64_t t1 = NowNs(), a1 = g_allocs.load();
    std::printf("newServiceReply: %.1f ns/op, %.2f allocations/op (%zu)\n", double(t1 - t0) / kN,
                double(a1 - a0) / kN, sink / kN);
  }

  double none = Publish(addr, "c", msgs);
  double withImport = Publish(addr, "a", msgs);
  std::printf("publish, account without imports: %.0f msgs/s; with a service import: %.0f msgs/s; ratio %.2f\n", none,
              withImport, none > 0 ? withImport / none : 0.0);
  s->Shutdown();
  return 0;
}
