// The message server program (vuzivo_server) beside a Redis server on the
// same fan-out, in one run: 4 publishers and 4 subscribers on one subject
// (one channel), a fixed 100,000 messages/s in all, every subscriber getting
// every message (400,000 deliveries/s), 128-byte payloads for both.
//
//   bench_vuzivo_redis [--server PATH] [--baseline PATH] [--redis PATH]
//                      [--secs S] [--rate N] [--rounds N]
//                      [--server-cpus LIST] [--load-cpus LIST] [--only redis|vuzivo]
//
// Per server it prints the server's CPU (user + system over all its
// threads, from /proc), its CPU per delivery, the deliveries per second and
// any loss, the server's system calls per delivery (`perf stat` on the
// raw_syscalls:sys_enter tracepoint, attached for the measured window; 0
// when perf cannot attach), publish-to-delivery p50/p99, its thread count,
// and this load program's own CPU; then the ratio message server / Redis.
// --rounds (default 3) runs every server once per round, the order reversed
// every other round, and prints each figure's median.
//
// Both sides do the same work: the publishers pipeline their messages and
// want no answer (the message server's CONNECT says verbose false; the
// Redis publishers send CLIENT REPLY OFF first, so Redis writes no count per
// PUBLISH), the subscribers read every delivery. Redis runs as Debian's
// `redis-server` with no persistence (--save '' --appendonly no) in a
// temporary folder, on a free port, with its default single I/O thread.
//
// --only runs one of the two (say, under a profiler); its ratio column is
// then meaningless.
// --server-cpus (default 13) is where each server runs, one after the
// other: pinned alike, so both get the same kind of core. --baseline adds
// another build of the server program (say, of an earlier commit) as a
// third column. The load side (this program's tasks, on --load-cpus or
// wherever it was started) is asynchronous: each publisher sends what is
// due every 250 us in one write, each subscriber reads up to 256 KiB at a
// time and parses it in place, so its CPU (printed) stays well below a core.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include <vector>

#include "base/go.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/timer.h"
#include "load_util.h"

extern char** environ;

namespace base = torvan::base;
namespace net = torvan::base::net;
namespace vz = torvan::bench::vuzivo;
using namespace std::chrono_literals;

namespace {

constexpr int kPayload = 128;  // bytes: a 19-digit send time, padded
constexpr int kPubs = 4, kSubs = 4;

enum class Kind { kVuzivo, kRedis };

// The frame a publisher sends for one message; the payload starts at `ts_at`
// with its send time (19 digits).
struct Frame {
  std::string tmpl;
  size_t ts_at = 0;
};

Frame MakeFrame(Kind k) {
  Frame f;
  const std::string size = std::to_string(kPayload);
  f.tmpl = k == Kind::kVuzivo ? "PUB bench " + size + "\r\n" : "*3\r\n$7\r\nPUBLISH\r\n$5\r\nbench\r\n$" + size + "\r\n";
  f.ts_at = f.tmpl.size();
  f.tmpl.append(19, '0');
  f.tmpl.append(kPayload - 19, '.');
  f.tmpl += "\r\n";
  return f;
}

void AppendMessage(const Frame& f, std::string& out) {
  size_t at = out.size() + f.ts_at;
  out += f.tmpl;
  auto t = static_cast<uint64_t>(vz::NowNs());
  for (size_t i = 19; i > 0; --i, t /= 10) out[at + i - 1] = static_cast<char>('0' + t % 10);
}

// Parses one RESP value of the kinds pushes carry (arrays of bulk strings
// and integers) at `pos`; returns its end, or 0 when it is not all there.
// `payload` gets the last bulk string of an array.
size_t RespValue(const char* d, size_t have, size_t pos, std::string_view* payload) {
  const char* nl = static_cast<const char*>(std::memchr(d + pos, '\n', have - pos));
  if (!nl) return 0;
  size_t e = static_cast<size_t>(nl - d) + 1;
  long n = std::strtol(d + pos + 1, nullptr, 10);
  switch (d[pos]) {
    case '*':
      for (long i = 0; i < n; ++i) {
        e = RespValue(d, have, e, payload);
        if (e == 0) return 0;
      }
      return e;
    case '$':
      if (n < 0) return e;
      if (have < e + static_cast<size_t>(n) + 2) return 0;
      *payload = std::string_view(d + e, static_cast<size_t>(n));
      return e + static_cast<size_t>(n) + 2;
    default:  // ':', '+', '-': one line
      return e;
  }
}

// The Redis twin of vz::ReadDeliveries: reads "message" pushes until `got`,
// shared by all readers, reaches `expected` or 60 s pass; the count moves
// once per read, and every 8th latency goes into `mine`.
void ReadRespDeliveries(vz::Client& sc, std::atomic<int64_t>& got, int64_t expected, std::atomic<int64_t>& last_ns,
                        std::vector<int64_t>& mine) {
  std::vector<char> b(1 << 18);
  size_t have = std::min(sc.buf.size(), b.size());
  std::memcpy(b.data(), sc.buf.data(), have);
  auto dl = base::DeadlineIn(60s);
  int64_t seen = 0;
  static constexpr std::string_view kMessage = "*3\r\n$7\r\nmessage\r\n";
  while (got.load() < expected && base::Now() < dl) {
    size_t pos = 0;
    int64_t fresh = 0;
    const char* d = b.data();
    while (pos < have) {
      std::string_view payload;
      size_t e = RespValue(d, have, pos, &payload);
      if (e == 0) break;
      if (e - pos > kMessage.size() && std::memcmp(d + pos, kMessage.data(), kMessage.size()) == 0) {
        if (++seen % 8 == 0) mine.push_back(vz::NowNs() - std::strtoll(payload.data(), nullptr, 10));
        ++fresh;
      }
      pos = e;
    }
    if (fresh > 0) {
      int64_t k = got.fetch_add(fresh) + fresh;
      if (k >= expected && k - fresh < expected) last_ns.store(vz::NowNs());
    }
    std::memmove(b.data(), b.data() + pos, have - pos);
    have -= pos;
    if (got.load() >= expected) break;
    sc.c->SetReadDeadline(base::DeadlineIn(200ms));
    auto rr = sc.c->Read(std::span<char>(b.data() + have, b.size() - have));
    have += rr.n;
    if (rr.err && rr.n == 0 && !rr.err.Timeout()) break;
  }
}

// A RESP client connected and past its first answer.
std::unique_ptr<vz::Client> DialRedis(const std::string& addr, const std::string& first, std::string_view answer) {
  auto c = net::DialTCP(addr, base::DeadlineIn(5s));
  if (!c) return nullptr;
  auto k = std::make_unique<vz::Client>();
  k->c = *c;
  k->c->Write(first);
  if (!answer.empty() && !k->ReadUntil(answer)) return nullptr;
  return k;
}

cpu_set_t g_server_cpus;

// A server as a child process on the server CPUs, its output (logs)
// discarded.
struct Child {
  pid_t pid = 0;
  std::string addr;
  std::string dir;  // Redis's working folder, removed at Stop

  bool Start(Kind k, const std::string& path) {
    int port = vz::FreePort();
    addr = "127.0.0.1:" + std::to_string(port);
    std::string p = std::to_string(port);
    std::vector<std::string> a;
    if (k == Kind::kVuzivo) {
      a = {path, "--host", "127.0.0.1", "--port", p};
    } else {
      char tmpl[] = "/tmp/bench_vuzivo_redis.XXXXXX";
      if (!mkdtemp(tmpl)) return false;
      dir = tmpl;
      a = {path, "--port", p, "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir,
           "--daemonize", "no", "--protected-mode", "no", "--logfile", ""};
    }
    std::vector<char*> args;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The child inherits the spawning thread's mask: switch this thread's
    // for the spawn alone.
    cpu_set_t mine;
    bool pinned = sched_getaffinity(0, sizeof mine, &mine) == 0 &&
                  sched_setaffinity(0, sizeof g_server_cpus, &g_server_cpus) == 0;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, args.data(), environ);
    if (pinned) sched_setaffinity(0, sizeof mine, &mine);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid = 0;
      return false;
    }
    for (int i = 0; i < 200; ++i) {
      if (net::DialTCP(addr, base::DeadlineIn(1s))) return true;
      base::SleepFor(50ms);
    }
    return false;
  }
  void Stop() {
    vz::StopChild(pid);
    pid = 0;
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      dir.clear();
    }
  }
};

struct Run {
  double server_user = 0, server_sys = 0;  // s
  double load_cpu = 0;                      // s
  double secs = 0;                          // first publish to last delivery
  int64_t delivered = 0, expected = 0;
  int64_t syscalls = -1;
  double p50_us = 0, p99_us = 0;
  long threads = 0;
  double Server() const { return server_user + server_sys; }
  double CpuUsPerDelivery() const { return delivered > 0 ? Server() * 1e6 / double(delivered) : 0; }
  double PerSec() const { return secs > 0 ? double(delivered) / secs : 0; }
  double SyscallsPerDelivery() const {
    return syscalls >= 0 && delivered > 0 ? double(syscalls) / double(delivered) : 0;
  }
};

double LoadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

Run Measure(Kind k, const std::string& path, int rate, int secs) {
  Run r;
  Child srv;
  if (!srv.Start(k, path)) {
    std::fprintf(stderr, "cannot start %s\n", path.c_str());
    srv.Stop();
    return r;
  }
  std::vector<std::unique_ptr<vz::Client>> subs, pubs;
  for (int i = 0; i < kSubs; ++i) {
    std::unique_ptr<vz::Client> c;
    if (k == Kind::kVuzivo) {
      c = vz::Dial(srv.addr);
      if (c) {
        c->c->Write("SUB bench 1\r\nPING\r\n");
        if (!c->ReadUntil("PONG\r\n")) c.reset();
      }
    } else {
      c = DialRedis(srv.addr, "*2\r\n$9\r\nSUBSCRIBE\r\n$5\r\nbench\r\n", ":1\r\n");
    }
    if (!c) {
      std::fprintf(stderr, "subscriber %d could not connect to %s\n", i, path.c_str());
      srv.Stop();
      return r;
    }
    subs.push_back(std::move(c));
  }
  for (int i = 0; i < kPubs; ++i) {
    auto c = k == Kind::kVuzivo ? vz::Dial(srv.addr)
                                : DialRedis(srv.addr, "*3\r\n$6\r\nCLIENT\r\n$5\r\nREPLY\r\n$3\r\nOFF\r\n", "");
    if (!c) {
      srv.Stop();
      return r;
    }
    pubs.push_back(std::move(c));
  }
  r.threads = vz::ProcStatus(srv.pid, "Threads");
  const int64_t n = int64_t(rate) * secs;
  r.expected = n * kSubs;
  std::atomic<int64_t> got{0}, last_ns{0};
  base::Mutex mu;
  std::vector<int64_t> lat;
  vz::PerfEventCounter sc("raw_syscalls:sys_enter", "bench_vuzivo_redis_sys");
  sc.Start(srv.pid);
  const vz::Cpu c0 = vz::CpuSeconds(srv.pid);
  const double l0 = LoadCpuSeconds();
  base::WaitGroup wg;
  for (auto& s : subs) {
    wg.Add();
    vz::Client* cl = s.get();
    base::Go([&, cl] {
      std::vector<int64_t> mine;
      if (k == Kind::kVuzivo)
        vz::ReadDeliveries(*cl, got, r.expected, last_ns, mine);
      else
        ReadRespDeliveries(*cl, got, r.expected, last_ns, mine);
      std::lock_guard lk(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
      wg.Done();
    });
  }
  const Frame frame = MakeFrame(k);
  const int64_t start = vz::NowNs();
  base::WaitGroup pwg;
  for (int p = 0; p < kPubs; ++p) {
    pwg.Add();
    vz::Client* pc = pubs[static_cast<size_t>(p)].get();
    const int64_t share = n / kPubs + (p < n % kPubs ? 1 : 0);
    base::Go([&, pc, share] {
      // Every 250 us, what is due by now at this publisher's share of the
      // rate, in one write.
      std::string batch;
      const double per_ns = double(rate) / kPubs / 1e9;
      int64_t sent = 0;
      while (sent < share) {
        int64_t due = std::min<int64_t>(share, static_cast<int64_t>(double(vz::NowNs() - start) * per_ns) + 1);
        for (; sent < due; ++sent) AppendMessage(frame, batch);
        if (!batch.empty() && pc->c->Write(batch).err) break;
        batch.clear();
        base::SleepFor(250us);
      }
      pwg.Done();
    });
  }
  pwg.Wait();
  wg.WaitUntil(base::DeadlineIn(70s));
  const vz::Cpu c1 = vz::CpuSeconds(srv.pid);
  r.load_cpu = LoadCpuSeconds() - l0;
  r.syscalls = sc.Stop();
  r.server_user = c1.user - c0.user;
  r.server_sys = c1.sys - c0.sys;
  r.delivered = got.load();
  int64_t end = last_ns.load() ? last_ns.load() : vz::NowNs();
  r.secs = double(end - start) / 1e9;
  vz::LatencyPercentiles(lat, &r.p50_us, &r.p99_us);
  for (auto& s : subs) s->c->Close();
  for (auto& p : pubs) p->c->Close();
  srv.Stop();
  return r;
}

// Each figure's median over the rounds.
Run MedianOf(const std::vector<Run>& rs) {
  Run m;
  auto med = [&](auto get) {
    std::vector<double> v;
    for (const Run& r : rs) v.push_back(double(get(r)));
    return vz::Median(v);
  };
  m.server_user = med([](const Run& r) { return r.server_user; });
  m.server_sys = med([](const Run& r) { return r.server_sys; });
  m.load_cpu = med([](const Run& r) { return r.load_cpu; });
  m.secs = med([](const Run& r) { return r.secs; });
  m.delivered = static_cast<int64_t>(med([](const Run& r) { return r.delivered; }));
  m.expected = static_cast<int64_t>(med([](const Run& r) { return r.expected; }));
  m.syscalls = static_cast<int64_t>(med([](const Run& r) { return r.syscalls; }));
  m.p50_us = med([](const Run& r) { return r.p50_us; });
  m.p99_us = med([](const Run& r) { return r.p99_us; });
  m.threads = static_cast<long>(med([](const Run& r) { return r.threads; }));
  return m;
}

bool g_baseline = false;

// A row: message server, Redis, their ratio, and the baseline's figure.
void Row(const char* name, double v, double rd, const char* fmt, double bl = 0) {
  vz::PrintRow(40, g_baseline, name, v, rd, fmt, bl);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, baseline, redis = "redis-server", server_cpus = "13", load_cpus, only;
  int secs = 5, rate = 100000, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--server") server = argv[i + 1];
    else if (a == "--baseline") baseline = argv[i + 1];
    else if (a == "--redis") redis = argv[i + 1];
    else if (a == "--secs") secs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--rate") rate = std::max(kPubs, std::atoi(argv[i + 1]));
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--server-cpus") server_cpus = argv[i + 1];
    else if (a == "--load-cpus") load_cpus = argv[i + 1];
    else if (a == "--only") only = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
      return 2;
    }
  }
  if (!vz::ParseCpus(server_cpus, &g_server_cpus)) {
    std::fprintf(stderr, "bad --server-cpus: %s\n", server_cpus.c_str());
    return 2;
  }
  if (!load_cpus.empty()) {
    cpu_set_t set;
    if (!vz::ParseCpus(load_cpus, &set) || !vz::PinSelf(set)) {
      std::fprintf(stderr, "bad --load-cpus: %s\n", load_cpus.c_str());
      return 2;
    }
  }
  if (redis.find('/') == std::string::npos) {
    // posix_spawn takes a path: look the program up on PATH.
    for (const char* d : {"/usr/bin/", "/usr/local/bin/", "/usr/sbin/"})
      if (access((std::string(d) + redis).c_str(), X_OK) == 0) {
        redis = std::string(d) + redis;
        break;
      }
  }
  if (server.empty()) server = vz::ServerBeside(argv[0]);
  g_baseline = !baseline.empty();
  std::printf("4 publishers -> 4 subscribers on one subject, %d msgs/s in all, %d B payloads, %d s per run\n", rate,
              kPayload, secs);
  std::printf("servers on CPUs %s, load on CPUs %s\n", server_cpus.c_str(),
              load_cpus.empty() ? "(inherited)" : load_cpus.c_str());
  std::vector<Run> vs, rs, bs;
  for (int round = 0; round < rounds; ++round) {
    std::vector<int> order = {0, 1, 2};
    if (round % 2) std::reverse(order.begin(), order.end());
    for (int which : order) {
      if (which == 0) vs.push_back(only != "redis" ? Measure(Kind::kVuzivo, server, rate, secs) : Run{});
      if (which == 1) rs.push_back(only != "vuzivo" ? Measure(Kind::kRedis, redis, rate, secs) : Run{});
      if (which == 2 && g_baseline) bs.push_back(Measure(Kind::kVuzivo, baseline, rate, secs));
    }
    std::printf("round %d (load %.1f): CPU us per delivery %.3f / Redis %.3f = %.2f", round + 1, vz::LoadAverage(),
                vs.back().CpuUsPerDelivery(), rs.back().CpuUsPerDelivery(),
                rs.back().CpuUsPerDelivery() > 0 ? vs.back().CpuUsPerDelivery() / rs.back().CpuUsPerDelivery() : 0);
    if (g_baseline) std::printf(" (baseline %.3f)", bs.back().CpuUsPerDelivery());
    std::printf("\n");
    std::fflush(stdout);
  }
  Run v = MedianOf(vs), r = MedianOf(rs), b = g_baseline ? MedianOf(bs) : Run{};
  std::printf("medians of %d rounds\n", rounds);
  std::printf("%-40s %14s %14s %8s %14s\n", "", "vuzivo_server", "redis-server", "ratio", g_baseline ? "baseline" : "");
  Row("server CPU per delivery (us)", v.CpuUsPerDelivery(), r.CpuUsPerDelivery(), "%.3f", b.CpuUsPerDelivery());
  Row("server CPU (s)", v.Server(), r.Server(), "%.2f", b.Server());
  Row("  of it user (s)", v.server_user, r.server_user, "%.2f", b.server_user);
  Row("  of it system (s)", v.server_sys, r.server_sys, "%.2f", b.server_sys);
  Row("system calls per delivery", v.SyscallsPerDelivery(), r.SyscallsPerDelivery(), "%.4f", b.SyscallsPerDelivery());
  Row("deliveries/s", v.PerSec(), r.PerSec(), "%.0f", b.PerSec());
  Row("delivered (of expected)", double(v.delivered) / double(std::max<int64_t>(1, v.expected)),
      double(r.delivered) / double(std::max<int64_t>(1, r.expected)), "%.4f",
      double(b.delivered) / double(std::max<int64_t>(1, b.expected)));
  Row("p50 publish to delivery (us)", v.p50_us, r.p50_us, "%.1f", b.p50_us);
  Row("p99 publish to delivery (us)", v.p99_us, r.p99_us, "%.1f", b.p99_us);
  Row("server threads", double(v.threads), double(r.threads), "%.0f", double(b.threads));
  Row("load program CPU (s)", v.load_cpu, r.load_cpu, "%.2f", b.load_cpu);
  Row("load program CPU (cores)", v.secs > 0 ? v.load_cpu / v.secs : 0, r.secs > 0 ? r.load_cpu / r.secs : 0, "%.2f",
      b.secs > 0 ? b.load_cpu / b.secs : 0);
  return 0;
}
