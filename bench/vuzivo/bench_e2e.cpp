// End-to-end load over TCP loopback against the message server program
// (vuzivo_server), run once with the server's tasks as coroutines and once
// with a thread per task, and printed side by side with their ratio:
//   - flat out, 128-byte messages: 1 to 1, 1 to 8 and 1 to a queue group of
//     8 (deliveries per second);
//   - 4 publishers to 4 subscribers (every subscriber gets every message) at
//     a fixed 100,000 messages/s: p50/p99 latency from publish to delivery,
//     and the server's CPU seconds (user + system, from /proc);
//   - idle TCP connections and idle pipe connections: server threads and
//     resident memory per connection.
//
//   bench_e2e [--server PATH] [--baseline PATH] [--msgs N] [--rate-secs S]
//             [--idle-tcp N] [--idle-pipe N] [--thread-idle N]
//             [--modes coroutines,threads] [--only flat,rate,idle] [--rounds N]
//             [--server-cpus LIST] [--load-cpus LIST]
//
// --server-cpus and --load-cpus (CPU lists as taskset takes them, "0-3,6")
// keep the server and this load program on CPUs of their own: on a shared
// machine the two otherwise preempt each other, and a flat-out rate follows
// whichever got more of a CPU that round. The server is started with its
// mask (so it sizes its workers by it); this program pins itself before it
// starts any task.
//
// --rounds (default 1) measures every mode N times, the order of the modes
// reversed every other round (the machine's load drifts, and a mode run
// first also pays for the load program's first touch of its memory), and
// prints each figure's median over the rounds, after one line per round
// with the flat-out ratios.
//
// --baseline runs another build of the server program (say, of an earlier
// commit) in the coroutine mode too and prints it as a third column, the
// ratio staying coroutines / threads. The fixed-rate case also counts the
// server's futex calls per delivered message when `perf stat` can attach to
// it (root, or a low perf_event_paranoid); otherwise that row shows 0.
//
// --msgs (default 2,000,000) is the number published in each flat-out case:
// enough for each to run for seconds, since runs of a few tens of
// milliseconds gave ratios that varied by half from run to run.
//
// A thread per task cannot hold 10,000 connections on this kind of machine
// (each costs two threads), so the thread mode's idle figures use
// --thread-idle connections (default 2,000) and are given per connection.
#include <fcntl.h>
#include <netinet/in.h>
#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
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
using namespace std::chrono_literals;

namespace {

constexpr int kPayload = 128;  // bytes: a 19-digit send time, padded

using torvan::bench::vuzivo::Client;
using torvan::bench::vuzivo::Dial;
using torvan::bench::vuzivo::FreePort;
using torvan::bench::vuzivo::NowNs;
using torvan::bench::vuzivo::LatencyPercentiles;
using torvan::bench::vuzivo::LoadAverage;
using torvan::bench::vuzivo::Median;
using torvan::bench::vuzivo::PerfEventCounter;
using torvan::bench::vuzivo::PrintRow;
using torvan::bench::vuzivo::StopChild;
using torvan::bench::vuzivo::ProcStatus;
using torvan::bench::vuzivo::ReadDeliveries;
using torvan::bench::vuzivo::Cpu;
using torvan::bench::vuzivo::CpuSeconds;
using torvan::bench::vuzivo::ParseCpus;
using torvan::bench::vuzivo::PinSelf;

// The server's CPUs, when --server-cpus names them.
bool g_pin_server = false;
cpu_set_t g_server_cpus;

// Appends one message whose payload starts with its send time (19 digits);
// the rest comes from a template, so the publisher costs little.
void AppendMessage(std::string& out) {
  static const std::string tmpl = [] {
    std::string m = "PUB bench " + std::to_string(kPayload) + "\r\n";
    m.append(19, '0');
    m.append(kPayload - 19, '.');
    return m + "\r\n";
  }();
  static const size_t ts_at = tmpl.find('\n') + 1;
  size_t at = out.size() + ts_at;
  out += tmpl;
  auto t = static_cast<uint64_t>(NowNs());
  for (size_t i = 19; i > 0; --i, t /= 10) out[at + i - 1] = static_cast<char>('0' + t % 10);
}

struct Run {
  double deliveries_per_sec = 0;
  double cpu_ns_per_delivery = 0;  // the server's CPU (user + system)
  double p50_us = 0, p99_us = 0;
  int64_t delivered = 0, expected = 0;
};

// n messages from npubs publishers to nsubs subscribers (or one queue group).
// rate > 0 paces the publishers to that many messages per second in all;
// 0 publishes flat out in batches.
Run Load(const std::string& addr, int npubs, int nsubs, bool queue, int n, int rate) {
  std::vector<std::unique_ptr<Client>> subs, pubs;
  for (int i = 0; i < nsubs; ++i) {
    auto c = Dial(addr);
    if (!c) return {};
    c->c->Write(queue ? "SUB bench q 1\r\nPING\r\n" : "SUB bench 1\r\nPING\r\n");
    c->ReadUntil("PONG\r\n");
    subs.push_back(std::move(c));
  }
  for (int i = 0; i < npubs; ++i) {
    auto c = Dial(addr);
    if (!c) return {};
    pubs.push_back(std::move(c));
  }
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
  base::WaitGroup pwg;
  for (int p = 0; p < npubs; ++p) {
    pwg.Add();
    Client* pc = pubs[static_cast<size_t>(p)].get();
    const int share = n / npubs + (p < n % npubs ? 1 : 0);
    base::Go([&, pc, share] {
      std::string batch;
      if (rate <= 0) {
        for (int i = 0; i < share; ++i) {
          AppendMessage(batch);
          if (batch.size() > 16384 || i == share - 1) {
            pc->c->Write(batch);
            batch.clear();
          }
        }
      } else {
        // Every 250 us, send what is due by now at this publisher's share
        // of the rate.
        const double per_ns = double(rate) / npubs / 1e9;
        int sent = 0;
        while (sent < share) {
          int due = std::min<int>(share, static_cast<int>(double(NowNs() - start) * per_ns) + 1);
          for (; sent < due; ++sent) AppendMessage(batch);
          if (!batch.empty()) pc->c->Write(batch);
          batch.clear();
          base::SleepFor(250us);
        }
      }
      pwg.Done();
    });
  }
  pwg.Wait();
  wg.WaitUntil(base::DeadlineIn(70s));
  r.delivered = got.load();
  int64_t end = last_ns.load() ? last_ns.load() : NowNs();
  r.deliveries_per_sec = double(r.delivered) / (double(end - start) / 1e9);
  LatencyPercentiles(lat, &r.p50_us, &r.p99_us);
  for (auto& s : subs) s->c->Close();
  for (auto& p : pubs) p->c->Close();
  return r;
}

// The server program as a child process in the given task mode.
struct Server {
  pid_t pid = 0;
  int out = -1;
  std::string addr;

  bool Start(const std::string& path, const std::string& mode, int idle_pipes) {
    int port = FreePort();
    addr = "127.0.0.1:" + std::to_string(port);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string p = std::to_string(port), ip = std::to_string(idle_pipes);
    std::vector<char*> args = {const_cast<char*>(path.c_str()), const_cast<char*>("--host"),
                               const_cast<char*>("127.0.0.1"), const_cast<char*>("--port"), p.data()};
    if (idle_pipes > 0) {
      args.push_back(const_cast<char*>("--idle-pipes"));
      args.push_back(ip.data());
    }
    args.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TORVAN_TASKS=", 13) != 0) env_s.emplace_back(*e);
    env_s.push_back("TORVAN_TASKS=" + mode);
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    // The child inherits the spawning thread's mask: switch this thread's
    // for the spawn alone.
    cpu_set_t mine;
    bool pinned = g_pin_server && sched_getaffinity(0, sizeof mine, &mine) == 0 &&
                  sched_setaffinity(0, sizeof g_server_cpus, &g_server_cpus) == 0;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, args.data(), env.data());
    if (pinned) sched_setaffinity(0, sizeof mine, &mine);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out = fds[0];
    if (rc != 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (net::DialTCP(addr, base::DeadlineIn(1s))) return true;
      base::SleepFor(50ms);
    }
    return false;
  }
  // The next line the server prints on standard output.
  std::string Line(int timeout_ms) {
    std::string got;
    while (got.find('\n') == std::string::npos) {
      pollfd pf{out, POLLIN, 0};
      if (poll(&pf, 1, timeout_ms) <= 0) break;
      char b[256];
      ssize_t r = read(out, b, sizeof b);
      if (r <= 0) break;
      got.append(b, static_cast<size_t>(r));
    }
    return got;
  }
  void Stop() {
    if (pid <= 0) return;
    StopChild(pid);
    pid = 0;
    close(out);
  }
};

struct Idle {
  int conns = 0;
  long threads_before = 0, threads_after = 0;
  double kib_per_conn = 0;
};

// n idle TCP connections to the server (a few tasks side by side).
Idle IdleTcp(Server& s, int n) {
  Idle r;
  r.threads_before = ProcStatus(s.pid, "Threads");
  long m0 = ProcStatus(s.pid, "VmRSS");
  std::vector<std::unique_ptr<Client>> conns(static_cast<size_t>(n));
  constexpr int kDialers = 16;
  base::WaitGroup wg;
  for (int d = 0; d < kDialers; ++d) {
    wg.Add();
    base::Go([&, d] {
      for (int i = d; i < n; i += kDialers) conns[static_cast<size_t>(i)] = Dial(s.addr);
      wg.Done();
    });
  }
  wg.Wait();
  for (auto& c : conns) r.conns += c != nullptr;
  base::SleepFor(500ms);
  r.threads_after = ProcStatus(s.pid, "Threads");
  if (r.conns > 0) r.kib_per_conn = double(ProcStatus(s.pid, "VmRSS") - m0) / r.conns;
  for (auto& c : conns)
    if (c) c->c->Close();
  return r;
}

Idle IdlePipes(const std::string& path, const std::string& mode, int n) {
  Server s;
  Idle r;
  if (!s.Start(path, mode, n)) return r;
  std::string line = s.Line(120000);
  long m0 = 0, m1 = 0;
  if (std::sscanf(line.c_str(), "idle pipes %d %ld %ld %ld %ld", &r.conns, &r.threads_before, &r.threads_after,
                  &m0, &m1) == 5 &&
      r.conns > 0)
    r.kib_per_conn = double(m1 - m0) / r.conns;
  s.Stop();
  return r;
}

struct ModeResult {
  std::map<std::string, Run> runs;
  Cpu rate_cpu;
  int64_t rate_futex = -1;
  Idle tcp, pipe;
};

// Which parts run: all of them, or those --only lists ("flat,rate"): the
// flat-out loads ("flat"), the fixed-rate load ("rate"), the idle
// connections ("idle").
struct Parts {
  bool flat = true, rate = true, idle = true;
};

ModeResult Measure(const std::string& path, const std::string& mode, int msgs, int rate_secs, int idle_tcp,
                   int idle_pipe, Parts parts) {
  ModeResult m;
  Server s;
  if (!s.Start(path, mode, 0)) {
    std::fprintf(stderr, "cannot start %s\n", path.c_str());
    return m;
  }
  if (parts.flat) {
    // The server's CPU per delivery beside the rate: on a loaded machine the
    // rate follows the CPU share the server got, its cost per message much
    // less so.
    auto flat = [&](const char* name, int nsubs, bool queue) {
      Cpu c0 = CpuSeconds(s.pid);
      Run r = Load(s.addr, 1, nsubs, queue, msgs, 0);
      Cpu c1 = CpuSeconds(s.pid);
      if (r.delivered > 0) r.cpu_ns_per_delivery = (c1.Total() - c0.Total()) * 1e9 / double(r.delivered);
      m.runs[name] = r;
    };
    flat("1 to 1", 1, false);
    flat("1 to 8", 8, false);
    flat("1 to queue of 8", 8, true);
  }
  if (parts.rate) {
    constexpr int kRate = 100000;
    PerfEventCounter fc("syscalls:sys_enter_futex", "bench_e2e_futex");
    fc.Start(s.pid);
    Cpu c0 = CpuSeconds(s.pid);
    m.runs["4 to 4 at 100k/s"] = Load(s.addr, 4, 4, false, kRate * rate_secs, kRate);
    Cpu c1 = CpuSeconds(s.pid);
    m.rate_futex = fc.Stop();
    m.rate_cpu = Cpu{c1.user - c0.user, c1.sys - c0.sys};
  }
  if (parts.idle) m.tcp = IdleTcp(s, idle_tcp);
  s.Stop();
  if (parts.idle) m.pipe = IdlePipes(path, mode, idle_pipe);
  return m;
}

// A row: coroutines, threads, their ratio, and the baseline's coroutines
// when there is one.
bool g_baseline = false;
void Row(const char* name, double a, double b, const char* fmt, double base = 0) {
  PrintRow(38, g_baseline, name, a, b, fmt, base);
}

// Each figure's median over the rounds' results of one mode.
ModeResult MedianOf(const std::vector<ModeResult>& rs) {
  if (rs.size() == 1) return rs[0];
  ModeResult m;
  auto med = [&](auto get) {
    std::vector<double> v;
    for (const ModeResult& r : rs) v.push_back(double(get(r)));
    return Median(v);
  };
  if (rs.empty()) return m;
  for (const auto& [k, unused] : rs[0].runs) {
    // A round whose server did not start has no runs: it counts as zeros.
    auto run = [&](const ModeResult& r) -> Run {
      auto it = r.runs.find(k);
      return it == r.runs.end() ? Run{} : it->second;
    };
    Run& out = m.runs[k];
    out.deliveries_per_sec = med([&](const ModeResult& r) { return run(r).deliveries_per_sec; });
    out.cpu_ns_per_delivery = med([&](const ModeResult& r) { return run(r).cpu_ns_per_delivery; });
    out.p50_us = med([&](const ModeResult& r) { return run(r).p50_us; });
    out.p99_us = med([&](const ModeResult& r) { return run(r).p99_us; });
    out.delivered = static_cast<int64_t>(med([&](const ModeResult& r) { return run(r).delivered; }));
    out.expected = static_cast<int64_t>(med([&](const ModeResult& r) { return run(r).expected; }));
  }
  m.rate_cpu.user = med([](const ModeResult& r) { return r.rate_cpu.user; });
  m.rate_cpu.sys = med([](const ModeResult& r) { return r.rate_cpu.sys; });
  m.rate_futex = static_cast<int64_t>(med([](const ModeResult& r) { return r.rate_futex; }));
  auto idle = [&](auto side) {
    Idle i;
    i.conns = static_cast<int>(med([&](const ModeResult& r) { return side(r).conns; }));
    i.threads_before = static_cast<long>(med([&](const ModeResult& r) { return side(r).threads_before; }));
    i.threads_after = static_cast<long>(med([&](const ModeResult& r) { return side(r).threads_after; }));
    i.kib_per_conn = med([&](const ModeResult& r) { return side(r).kib_per_conn; });
    return i;
  };
  m.tcp = idle([](const ModeResult& r) -> const Idle& { return r.tcp; });
  m.pipe = idle([](const ModeResult& r) -> const Idle& { return r.pipe; });
  return m;
}

double FutexPerMsg(const ModeResult& m) {
  auto r = m.runs.find("4 to 4 at 100k/s");
  if (r == m.runs.end() || m.rate_futex < 0 || r->second.delivered <= 0) return 0;
  return double(m.rate_futex) / double(r->second.delivered);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, baseline;
  int msgs = 2000000, rate_secs = 3, idle_tcp = 10000, idle_pipe = 20000, thread_idle = 2000;
  std::string modes = "coroutines,threads", only;
  int rounds = 1;
  std::string server_cpus, load_cpus;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--server") server = argv[i + 1];
    else if (a == "--baseline") baseline = argv[i + 1];
    else if (a == "--msgs") msgs = std::atoi(argv[i + 1]);
    else if (a == "--rate-secs") rate_secs = std::atoi(argv[i + 1]);
    else if (a == "--idle-tcp") idle_tcp = std::atoi(argv[i + 1]);
    else if (a == "--idle-pipe") idle_pipe = std::atoi(argv[i + 1]);
    else if (a == "--thread-idle") thread_idle = std::atoi(argv[i + 1]);
    else if (a == "--modes") modes = argv[i + 1];
    else if (a == "--only") only = argv[i + 1];
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--server-cpus") server_cpus = argv[i + 1];
    else if (a == "--load-cpus") load_cpus = argv[i + 1];
  }
  if (!server_cpus.empty()) {
    if (!ParseCpus(server_cpus, &g_server_cpus)) {
      std::fprintf(stderr, "bad --server-cpus: %s\n", server_cpus.c_str());
      return 2;
    }
    g_pin_server = true;
  }
  if (!load_cpus.empty()) {
    cpu_set_t set;
    if (!ParseCpus(load_cpus, &set) || !PinSelf(set)) {
      std::fprintf(stderr, "bad --load-cpus: %s\n", load_cpus.c_str());
      return 2;
    }
  }
  if (!server_cpus.empty() || !load_cpus.empty())
    std::printf("server on CPUs %s, load on CPUs %s\n", server_cpus.empty() ? "any" : server_cpus.c_str(),
                load_cpus.empty() ? "any" : load_cpus.c_str());
  Parts parts;
  if (!only.empty()) {
    auto has = [&](const char* p) { return only.find(p) != std::string::npos; };
    parts = Parts{has("flat"), has("rate"), has("idle")};
  }
  if (server.empty()) {
    server = torvan::bench::vuzivo::ServerBeside(argv[0]);
  }
  // --modes coroutines (or threads) runs one mode alone, e.g. under a profiler.
  const bool run_co = modes.find("coroutines") != std::string::npos;
  const bool run_th = modes.find("threads") != std::string::npos;
  g_baseline = !baseline.empty();
  std::vector<ModeResult> cos, ths, bls;
  for (int round = 0; round < rounds; ++round) {
    // Coroutines, threads, baseline; every other round the other way round.
    std::vector<int> order = {0, 1, 2};
    if (round % 2) std::reverse(order.begin(), order.end());
    for (int which : order) {
      if (which == 0 && run_co) cos.push_back(Measure(server, "coroutines", msgs, rate_secs, idle_tcp, idle_pipe, parts));
      if (which == 1 && run_th) ths.push_back(Measure(server, "threads", msgs, rate_secs, thread_idle, thread_idle, parts));
      if (which == 2 && g_baseline)
        bls.push_back(Measure(baseline, "coroutines", msgs, rate_secs, idle_tcp, idle_pipe, parts));
    }
    if (rounds > 1 && parts.flat) {
      std::printf("round %d (load %.1f)", round + 1, LoadAverage());
      for (const char* k : {"1 to 1", "1 to 8", "1 to queue of 8"}) {
        double c = run_co ? cos.back().runs[k].deliveries_per_sec : 0;
        double t = run_th ? ths.back().runs[k].deliveries_per_sec : 0;
        double b = g_baseline ? bls.back().runs[k].deliveries_per_sec : 0;
        std::printf("  %s: %.2f", k, t != 0 ? c / t : 0.0);
        if (g_baseline) std::printf(" (baseline %.2f)", t != 0 ? b / t : 0.0);
      }
      auto cpu = [](std::vector<ModeResult>& v, bool on) { return on ? v.back().runs["1 to 1"].cpu_ns_per_delivery : 0.0; };
      std::printf("  1 to 1 CPU ns per delivery: %.0f / %.0f", cpu(cos, run_co), cpu(ths, run_th));
      if (g_baseline) std::printf(" (baseline %.0f)", cpu(bls, true));
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  ModeResult co = MedianOf(cos), th = MedianOf(ths), bl = MedianOf(bls);
  if (rounds > 1) std::printf("medians of %d rounds\n", rounds);

  std::printf("%-38s %14s %14s %8s %14s\n", "server, 128 B messages", "coroutines", "threads", "ratio",
              g_baseline ? "baseline" : "");
  for (const char* k : {"1 to 1", "1 to 8", "1 to queue of 8"}) {
    std::string name = std::string(k) + " (deliveries/s)";
    Row(name.c_str(), co.runs[k].deliveries_per_sec, th.runs[k].deliveries_per_sec, "%.0f",
        bl.runs[k].deliveries_per_sec);
    Row("  server CPU per delivery (ns)", co.runs[k].cpu_ns_per_delivery, th.runs[k].cpu_ns_per_delivery, "%.0f",
        bl.runs[k].cpu_ns_per_delivery);
  }
  const char* kRateRun = "4 to 4 at 100k/s";
  const Run& rc = co.runs[kRateRun];
  const Run& rt = th.runs[kRateRun];
  const Run& rb = bl.runs[kRateRun];
  Row("4 to 4 at 100k msgs/s: p50 (us)", rc.p50_us, rt.p50_us, "%.1f", rb.p50_us);
  Row("4 to 4 at 100k msgs/s: p99 (us)", rc.p99_us, rt.p99_us, "%.1f", rb.p99_us);
  Row("4 to 4 at 100k msgs/s: server CPU (s)", co.rate_cpu.Total(), th.rate_cpu.Total(), "%.2f",
      bl.rate_cpu.Total());
  Row("  of it user (s)", co.rate_cpu.user, th.rate_cpu.user, "%.2f", bl.rate_cpu.user);
  Row("  of it system (s)", co.rate_cpu.sys, th.rate_cpu.sys, "%.2f", bl.rate_cpu.sys);
  Row("  futex calls per delivery", FutexPerMsg(co), FutexPerMsg(th), "%.4f", FutexPerMsg(bl));
  Row("4 to 4 delivered (of expected)", double(rc.delivered) / std::max<int64_t>(1, rc.expected),
      double(rt.delivered) / std::max<int64_t>(1, rt.expected), "%.3f",
      double(rb.delivered) / std::max<int64_t>(1, rb.expected));
  Row("idle TCP connections", co.tcp.conns, th.tcp.conns, "%.0f", bl.tcp.conns);
  Row("  server threads before", co.tcp.threads_before, th.tcp.threads_before, "%.0f", bl.tcp.threads_before);
  Row("  server threads after", co.tcp.threads_after, th.tcp.threads_after, "%.0f", bl.tcp.threads_after);
  Row("  resident KiB per connection", co.tcp.kib_per_conn, th.tcp.kib_per_conn, "%.1f", bl.tcp.kib_per_conn);
  Row("idle pipe connections", co.pipe.conns, th.pipe.conns, "%.0f", bl.pipe.conns);
  Row("  server threads before", co.pipe.threads_before, th.pipe.threads_before, "%.0f", bl.pipe.threads_before);
  Row("  server threads after", co.pipe.threads_after, th.pipe.threads_after, "%.0f", bl.pipe.threads_after);
  Row("  resident KiB per connection", co.pipe.kib_per_conn, th.pipe.kib_per_conn, "%.1f", bl.pipe.kib_per_conn);
  return 0;
}
