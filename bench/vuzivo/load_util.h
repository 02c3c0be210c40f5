// Helpers of the load programs that drive the message server program
// (vuzivo_server) as a child process.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/net/conn.h"
#include "base/timer.h"

extern char** environ;

namespace torvan::bench::vuzivo {

// The machine's load over the last minute.
inline double LoadAverage() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median and the 99th percentile of latencies in ns, in µs; sorts them.
inline void LatencyPercentiles(std::vector<int64_t>& ns, double* p50_us, double* p99_us) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  *p50_us = double(ns[ns.size() / 2]) / 1e3;
  *p99_us = double(ns[ns.size() * 99 / 100]) / 1e3;
}

// A table row: the figure of the server under test, of the one beside it,
// their ratio, and a baseline's figure when withBaseline.
inline void PrintRow(int nameWidth, bool withBaseline, const char* name, double a, double b, const char* fmt,
                     double base) {
  char x[32], y[32], z[32] = "";
  std::snprintf(x, sizeof x, fmt, a);
  std::snprintf(y, sizeof y, fmt, b);
  if (withBaseline) std::snprintf(z, sizeof z, fmt, base);
  std::printf("%-*s %14s %14s %8.2f %14s\n", nameWidth, name, x, y, b != 0 ? a / b : 0.0, z);
}

// Stops a child process: SIGTERM, up to 10 s for it to end, then SIGKILL.
inline void StopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st;
  for (int i = 0; i < 200 && waitpid(pid, &st, WNOHANG) == 0; ++i) base::SleepFor(std::chrono::milliseconds(50));
  if (waitpid(pid, &st, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
}

// Counts one perf event (a system-call tracepoint) of a running process
// with `perf stat`, from Start to Stop; -1 when perf could not count.
struct PerfEventCounter {
  std::string event;  // e.g. "raw_syscalls:sys_enter"
  std::string tag;    // names the output file under /tmp
  pid_t perf = 0;
  std::string out;

  PerfEventCounter(std::string e, std::string t) : event(std::move(e)), tag(std::move(t)) {}
  void Start(pid_t target) {
    out = "/tmp/" + tag + "." + std::to_string(getpid());
    std::string p = std::to_string(target);
    std::vector<char*> args = {const_cast<char*>("perf"), const_cast<char*>("stat"), const_cast<char*>("-x,"),
                               const_cast<char*>("-e"), event.data(), const_cast<char*>("-o"), out.data(),
                               const_cast<char*>("-p"), p.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&perf, "perf", &fa, nullptr, args.data(), environ) != 0) perf = 0;
    posix_spawn_file_actions_destroy(&fa);
    // perf needs a moment to attach to every thread.
    if (perf > 0) base::SleepFor(std::chrono::milliseconds(300));
  }
  int64_t Stop() {
    if (perf <= 0) return -1;
    kill(perf, SIGINT);
    int st;
    waitpid(perf, &st, 0);
    perf = 0;
    std::ifstream f(out);
    int64_t n = -1;
    // "COUNT,,EVENT,..." lines; comments start with '#'.
    for (std::string line; std::getline(f, line);)
      if (line.find(event) != std::string::npos && line[0] >= '0' && line[0] <= '9') n = std::atoll(line.c_str());
    std::remove(out.c_str());
    return n;
  }
};

// A loopback port the kernel just handed out and took back (for a child that
// takes its port on the command line; another process may take it first).
inline int FreePort() {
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

// A number field of /proc/<pid>/status ("VmRSS" gives KiB); -1 when absent.
inline long ProcStatus(int pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line, k = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::atol(line.c_str() + k.size());
  return -1;
}

// A CPU list ("0-3,6"); false when it names none or is malformed.
inline bool ParseCpus(const std::string& list, cpu_set_t* set) {
  CPU_ZERO(set);
  size_t i = 0;
  while (i < list.size()) {
    char* end = nullptr;
    long a = std::strtol(list.c_str() + i, &end, 10);
    if (end == list.c_str() + i) return false;
    long b = a;
    i = static_cast<size_t>(end - list.c_str());
    if (i < list.size() && list[i] == '-') {
      b = std::strtol(list.c_str() + i + 1, &end, 10);
      if (end == list.c_str() + i + 1) return false;
      i = static_cast<size_t>(end - list.c_str());
    }
    if (a < 0 || b < a || b >= CPU_SETSIZE) return false;
    for (long c = a; c <= b; ++c) CPU_SET(static_cast<int>(c), set);
    if (i < list.size() && list[i++] != ',') return false;
  }
  return CPU_COUNT(set) > 0;
}

// Pins every thread of this process (a thread started later inherits its
// starter's mask).
inline bool PinSelf(const cpu_set_t& set) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return false;
  bool ok = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (sched_setaffinity(std::atoi(e->d_name), sizeof set, &set) != 0) ok = false;
  }
  closedir(d);
  return ok;
}

// User and system CPU seconds of a process.
struct Cpu {
  double user = 0, sys = 0;
  double Total() const { return user + sys; }
};

inline Cpu CpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(')');
  if (p == std::string::npos) return {};
  // Fields after the command: state is field 3; utime and stime are 14, 15.
  std::vector<std::string> fields;
  size_t i = p + 2;
  while (i < s.size() && fields.size() < 13) {
    size_t e = s.find(' ', i);
    fields.push_back(s.substr(i, e - i));
    i = e + 1;
  }
  if (fields.size() < 13) return {};
  const double tck = double(sysconf(_SC_CLK_TCK));
  return Cpu{double(std::atoll(fields[11].c_str())) / tck, double(std::atoll(fields[12].c_str())) / tck};
}

// The server program beside this one (argv[0]'s folder).
inline std::string ServerBeside(const std::string& self) {
  return self.substr(0, self.rfind('/') + 1) + "vuzivo_server";
}

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(torvan::base::Now().time_since_epoch()).count();
}

// A raw protocol client over TCP.
struct Client {
  torvan::base::net::ConnPtr c;
  std::string buf;
  bool ReadUntil(std::string_view want, torvan::base::Duration timeout = std::chrono::seconds(10)) {
    auto dl = torvan::base::DeadlineIn(timeout);
    char tmp[65536];
    while (buf.find(want) == std::string::npos) {
      if (torvan::base::Now() > dl) return false;
      c->SetReadDeadline(dl);
      auto r = c->Read(std::span<char>(tmp, sizeof tmp));
      buf.append(tmp, r.n);
      if (r.err && r.n == 0) return false;
    }
    buf.erase(0, buf.find(want) + want.size());
    return true;
  }
};

// A client connected with the CONNECT options `connect` (JSON members):
// INFO read, CONNECT sent and answered.
inline std::unique_ptr<Client> DialWith(const std::string& addr, const std::string& connect) {
  auto c = torvan::base::net::DialTCP(addr, torvan::base::DeadlineIn(std::chrono::seconds(5)));
  if (!c) return nullptr;
  auto k = std::make_unique<Client>();
  k->c = *c;
  if (!k->ReadUntil("\r\n")) return nullptr;
  k->c->Write("CONNECT {\"verbose\":false," + connect + "}\r\nPING\r\n");
  if (!k->ReadUntil("PONG\r\n")) return nullptr;
  return k;
}

// A connected client: INFO read, CONNECT sent and answered.
inline std::unique_ptr<Client> Dial(const std::string& addr) { return DialWith(addr, "\"pedantic\":false"); }

// The same, logged in as `user` with the same text as password.
inline std::unique_ptr<Client> DialAs(const std::string& addr, const std::string& user) {
  return DialWith(addr, "\"user\":\"" + user + "\",\"pass\":\"" + user + "\"");
}

// Reads MSG deliveries (payloads that start with their 19-digit send time)
// until `got`, shared by all readers, reaches `expected` or 60 s pass. The
// shared count moves once per read, not once per message: the readers must
// cost far less than the server they measure. Every 8th latency goes into
// `mine`; `last_ns` is set by the read that completes the count. PINGs are
// answered.
inline void ReadDeliveries(Client& sc, std::atomic<int64_t>& got, int64_t expected, std::atomic<int64_t>& last_ns,
                           std::vector<int64_t>& mine) {
  // One fixed buffer: a read goes in after the unparsed rest, which moves to
  // the front afterwards (it is shorter than one message).
  std::vector<char> b(1 << 18);
  size_t have = std::min(sc.buf.size(), b.size());
  std::memcpy(b.data(), sc.buf.data(), have);
  auto dl = torvan::base::DeadlineIn(std::chrono::seconds(60));
  int64_t seen = 0;
  while (got.load() < expected && torvan::base::Now() < dl) {
    size_t pos = 0;
    int64_t fresh = 0;
    const char* d = b.data();
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(d + pos, '\n', have - pos));
      if (!nl) break;
      size_t e = static_cast<size_t>(nl - d);  // the line ends "\r\n" at e - 1
      if (std::memcmp(d + pos, "MSG ", 4) != 0) {  // PING, +OK: no payload
        if (std::memcmp(d + pos, "PING", 4) == 0) sc.c->Write("PONG\r\n");
        pos = e + 1;
        continue;
      }
      size_t sp = e;
      while (sp > pos && d[sp - 1] != ' ') --sp;
      size_t sz = std::strtoul(d + sp, nullptr, 10);
      if (have < e + 1 + sz + 2) break;
      if (++seen % 8 == 0) mine.push_back(NowNs() - std::strtoll(d + e + 1, nullptr, 10));
      ++fresh;
      pos = e + 1 + sz + 2;
    }
    if (fresh > 0) {
      int64_t k = got.fetch_add(fresh) + fresh;
      if (k >= expected && k - fresh < expected) last_ns.store(NowNs());
    }
    std::memmove(b.data(), b.data() + pos, have - pos);
    have -= pos;
    if (got.load() >= expected) break;
    sc.c->SetReadDeadline(torvan::base::DeadlineIn(std::chrono::milliseconds(200)));
    auto rr = sc.c->Read(std::span<char>(b.data() + have, b.size() - have));
    have += rr.n;
    if (rr.err && rr.n == 0 && !rr.err.Timeout()) break;
  }
}

}  // namespace torvan::bench::vuzivo
