// The client API of a real torvan process beside the bare grpc++ server of
// the same service (bare_server.h), in one run: each server runs in a
// process of its own on the first half of this program's CPUs, the load on
// the other half; three rounds, alternating the servers; medians, the ratio
// torvan / bare and the bound each figure is held to.
//
//   TORVAN_BINARY_DIR=build [TORVAN_PREVIOUS_BINARY=old/torvan] [TORVAN_BENCH_CASES=idle,...]
//   [TORVAN_BENCH_SMAPS=1] [TORVAN_BENCH_IDLE_SECS=5] [TORVAN_BENCH_IDLE_WAIT=0] [TORVAN_BENCH_QUEUE_WAIT=0] [TORVAN_BENCH_QUEUE_RATE=1000]
//   [TORVAN_BENCH_RABBITMQ=0]
//     taskset -c 2-14 build/bench/api/bench_api_vs_bare [rounds]
//
// The load is asynchronous (async_load.h) and never waits on a call; each
// timed run prints the server's cores (and how much of them it spent
// waiting for a CPU the machine's other work held), the load's own cores and
// its busiest thread, flagged where that thread used >= 80 % of a core. The
// server's CPU per message is beside every rate.
//
// Cases: events 1→1, 1→8, 1→64, 1→512 and a group of 8 (delivered/s, server
// CPU per delivery); events-store sends of 128 B over one stream and unary,
// 64 in flight (results/s, server CPU per result, how many answered
// Sent:true; with TORVAN_PREVIOUS_BINARY set to a build that answered before
// the store's acknowledgement, the t/prev column is the cost of waiting);
// command round trips with 1 and 8 askers (p50/p99 µs, rate and server CPU
// per call, timed after 200 ms of asks; with one asker also the server's
// thread switches per round trip, and those by thread name); 30,000 queue
// messages sent, then received by pulls of 100 (server CPU per message over
// both and on each side, each side's rate, server threads created
// meanwhile); the queue's
// send→receive latency with both sides busy (a steady rate of sends while
// pulls of one message, 8 in flight, take them), with RabbitMQ beside it
// where it is installed (rabbit_queue.h); 10,000 idle subscriber streams
// from 16 connections, each of which has had a first event (resident KiB per
// stream, idle cores and thread switches per second, time for one event per
// channel), and 1,000 subscribers of one channel (time for one event to
// reach all, server CPU per delivery).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_callback.h>

#include "async_load.h"
#include "bare_server.h"
#include "base/timer.h"
#include "config/config.h"
#include "rabbit_queue.h"
#include "records.h"
#include "protobuf/grpc/client.h"
#include "protobuf/grpc/serialization.h"
#include "protobuf/torvan_go.h"

namespace {

namespace fs = std::filesystem;
namespace base = torvan::base;
namespace pb = torvan::protobuf;
namespace pg = torvan::protobuf::grpc;
namespace bt = torvan::bench;
using bt::Decode;
using bt::Encode;
using Clock = std::chrono::steady_clock;
using BB = ::grpc::ByteBuffer;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A port no socket holds now, from the kernel, and none given before: a port
// counted up from a fixed start could be held already by another program (a
// test run beside the benchmark), and the server given it never started.
int FreePort() {
  static std::set<int> given;
  for (int tries = 0; tries < 100; ++tries)
    if (auto port = torvan::config::getFreePort(); port && given.insert(*port).second) return *port;
  std::fprintf(stderr, "no free port\n");
  std::exit(1);
}

std::vector<int> AllowedCPUs() {
  cpu_set_t m;
  CPU_ZERO(&m);
  sched_getaffinity(0, sizeof m, &m);
  std::vector<int> out;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &m)) out.push_back(i);
  return out;
}

void Pin(const std::vector<int>& cpus) {
  cpu_set_t m;
  CPU_ZERO(&m);
  for (int c : cpus) CPU_SET(c, &m);
  sched_setaffinity(0, sizeof m, &m);
}

std::string ProcField(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line.substr(std::string(key).size());
  return "";
}
long RssKiB(pid_t pid) { return std::atol(ProcField(pid, "VmRSS:").c_str()); }
// User and system CPU seconds of the process.
double CpuSecs(pid_t pid) { return bt::StatCpuSecs("/proc/" + std::to_string(pid) + "/stat").value_or(0); }
// Calls fn with the /proc folder and the name ("?" when it has none) of each
// of the process's live threads.
template <class Fn>
void ForEachThread(pid_t pid, Fn&& fn) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::ifstream(e.path() / "comm") >> name;
    fn(e.path(), name.empty() ? std::string("?") : name);
  }
}
// Context switches of the process's live threads by thread name, voluntary
// or not: where the switches happen (grpc's threads, the task workers,
// grpc's executor). Involuntary ones (preempted while running) are marked
// apart with "(nv)".
std::map<std::string, long> SwitchesByName(pid_t pid) {
  std::map<std::string, long> out;
  ForEachThread(pid, [&](const fs::path& dir, const std::string& name) {
    std::ifstream in(dir / "status");
    for (std::string line; std::getline(in, line);)
      if (line.find("ctxt_switches:") != std::string::npos)
        out[name + (line.rfind("nonvoluntary", 0) == 0 ? "(nv)" : "")] +=
            std::atol(line.substr(line.find(':') + 1).c_str());
  });
  return out;
}
// Their sum.
long Switches(pid_t pid) {
  long n = 0;
  for (const auto& [name, k] : SwitchesByName(pid)) n += k;
  return n;
}
std::set<long> Tids(pid_t pid) {
  std::set<long> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    out.insert(std::atol(e.path().filename().c_str()));
  return out;
}
std::string ThreadName(pid_t pid, long tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "?" : name;
}

// A server under test in a process of its own.
struct Server {
  std::string name;
  pid_t pid = -1;
  int port = 0;
  fs::path dir;
  std::shared_ptr<pg::TorvanClient> client;
  std::vector<std::shared_ptr<::grpc::Channel>> channels;  // 16, each its own connection
  std::vector<std::unique_ptr<::grpc::GenericStub>> stubs;  // one on each of them

  std::shared_ptr<::grpc::Channel> Channel(int i) const { return channels[static_cast<size_t>(i) % channels.size()]; }
  ::grpc::GenericStub& Stub(int i) const { return *stubs[static_cast<size_t>(i) % stubs.size()]; }
  std::vector<::grpc::GenericStub*> StubPtrs() const {
    std::vector<::grpc::GenericStub*> out;
    for (auto& st : stubs) out.push_back(st.get());
    return out;
  }
};

// kind: "bare", "torvan" (TORVAN_BINARY_DIR's build) or "previous"
// (TORVAN_PREVIOUS_BINARY, an older torvan to compare with).
Server Start(const std::string& kind, const std::string& self, const std::vector<int>& cpus) {
  const bool bare = kind == "bare";
  Server s;
  s.name = kind;
  s.port = FreePort();
  s.dir = fs::temp_directory_path() / ("torvan-api-bench-" + std::to_string(::getpid()) + "-" + s.name);
  fs::remove_all(s.dir);
  fs::create_directories(s.dir);
  std::ofstream(s.dir / "config.yaml") << "Api:\n  Port: " << FreePort() << "\n  MetricsPort: " << FreePort() << "\nLog:\n  Level: 3\nBroker:\n  MonitoringPort: "
                                       << FreePort() << "\nConnectors:\n  Grpc:\n    Port: \"" << s.port
                                       << "\"\n  Rest:\n    Enable: false\n";
  const char* bindir = std::getenv("TORVAN_BINARY_DIR");
  std::string torvan = std::string(bindir ? bindir : ".") + "/src/torvan";
  if (kind == "previous") torvan = std::getenv("TORVAN_PREVIOUS_BINARY");
  torvan = fs::absolute(torvan).string();  // the child runs in its own directory
  std::string port = std::to_string(s.port);
  s.pid = fork();
  if (s.pid == 0) {
    Pin(cpus);
    if (chdir(s.dir.c_str()) != 0) _exit(127);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (bare)
      execl(self.c_str(), self.c_str(), "--serve-bare", port.c_str(), nullptr);
    else
      execl(torvan.c_str(), torvan.c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 16; ++i) {
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetMaxReceiveMessageSize(-1);
    s.channels.push_back(::grpc::CreateCustomChannel("127.0.0.1:" + port, ::grpc::InsecureChannelCredentials(), args));
    s.stubs.push_back(std::make_unique<::grpc::GenericStub>(s.channels.back()));
  }
  s.client = pg::NewTorvanClient(s.channels[0]);
  for (int i = 0; i < 600; ++i) {
    ::grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    if (s.client->Ping(&c, pb::Empty())) return s;
    base::SleepFor(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "%s did not start\n", s.name.c_str());
  std::exit(1);
}

void Stop(Server& s) {
  s.client.reset();
  s.stubs.clear();
  s.channels.clear();
  kill(s.pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) break;
    base::SleepFor(std::chrono::milliseconds(50));
    if (i == 299) {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, nullptr, 0);
    }
  }
  fs::remove_all(s.dir);
}

// ---- what each case measures: the server's CPU over the timed part, and
// the load's own CPU beside it

// The process's live threads' scheduler times, in seconds, to the
// nanosecond (the stat's figures come in 10 ms ticks, coarse for a phase of
// a few tenths of a second); a thread that ended meanwhile takes its times
// with it. `run`: on a CPU; `wait`: ready to run but waiting for a CPU (on a
// busy machine, what the server's rate lost to others).
struct SchedTimes {
  double run = 0, wait = 0;
};
SchedTimes SchedSecs(pid_t pid) {
  SchedTimes out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "schedstat");
    double run = 0, wait = 0;
    if (in >> run >> wait) {
      out.run += run / 1e9;
      out.wait += wait / 1e9;
    }
  }
  return out;
}
double RunqueueWaitSecs(pid_t pid) { return SchedSecs(pid).wait; }
double RunSecs(pid_t pid) { return SchedSecs(pid).run; }

struct Measure {
  double cpu0 = 0, wait0 = 0;
  bt::ThreadTimes load0;
  Clock::time_point t0;
};
Measure Begin(const Server& s) { return {CpuSecs(s.pid), RunqueueWaitSecs(s.pid), bt::SnapThreads(), Clock::now()}; }
struct Took {
  double secs = 0, server_cpu = 0, server_wait = 0;
  bt::LoadCpu load;
};
Took End(const Server& s, const Measure& m) {
  Took out;
  out.server_cpu = CpuSecs(s.pid) - m.cpu0;
  out.server_wait = RunqueueWaitSecs(s.pid) - m.wait0;
  out.load = bt::LoadBetween(m.load0, bt::SnapThreads());
  out.secs = Secs(Clock::now() - m.t0);
  return out;
}


// Polls until done() or the time limit; false at the limit.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    base::SleepFor(std::chrono::milliseconds(1));
  }
  return true;
}

// A case's figures: its rate, the server's CPU µs per unit, the load's CPU.
struct Figures {
  double rate = 0, cpu_us = 0;
  bt::LoadCpu load;
};

void PrintLoad(const Server& s, const std::string& what, const Took& t) {
  const double secs = t.secs > 0 ? t.secs : 1;
  std::printf("  %-8s %-26s server %.2f cores (%.2f waiting for a CPU), %s\n", s.name.c_str(), what.c_str(),
              t.server_cpu / secs, t.server_wait / secs, t.load.Text().c_str());
}

// ---- events: one sender stream, n subscriber streams (or one group of n)

Figures Events(Server& s, int n, bool group, const std::string& tag) {
  const std::string channel = "bench.events." + tag;
  std::vector<std::unique_ptr<bt::StreamReader>> subs;
  for (int i = 0; i < n; ++i) {
    pb::Subscribe sub;
    sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
    sub.Channel = channel;
    sub.ClientID = "sub-" + std::to_string(i);
    if (group) sub.Group = "g";
    subs.push_back(std::make_unique<bt::StreamReader>(s.Stub(i), "/torvan.torvan/SubscribeToEvents", Encode(sub)));
  }
  auto got = [&] {
    int64_t sum = 0;
    for (auto& r : subs) sum += r->got.load(std::memory_order_relaxed);
    return sum;
  };
  bt::EventsWriter sender(s.Stub(0));
  pb::Event ev;
  ev.Channel = channel;
  ev.ClientID = "sender";
  // Probes until every subscriber (for a group: the group) has one.
  ev.Metadata = "probe";
  const BB probe = Encode(ev);
  for (int i = 0; i < 2000; ++i) {
    sender.Write(&probe, 1);
    (void)WaitFor([&] { return sender.Idle(); }, std::chrono::seconds(5));
    base::SleepFor(std::chrono::milliseconds(5));
    int ready = 0;
    for (auto& r : subs) ready += r->got.load() > 0;
    if (group ? ready > 0 : ready == n) break;
  }
  base::SleepFor(std::chrono::milliseconds(200));
  // About 800,000 deliveries a case, at most 200,000 events.
  const int64_t k = std::clamp<int64_t>(800000 / n, 1000, 200000);
  const int64_t want = group ? k : k * n;
  ev.Metadata = "m";
  ev.Body = std::string(64, 'x');
  const BB wire = Encode(ev);
  const int64_t base_count = got();
  auto m = Begin(s);
  sender.Write(&wire, k);
  // Until every event arrived. One that torvan dropped for a subscriber that
  // took nothing for its write deadline never comes: the wait then ends once
  // nothing arrived for 3 s, and the rate is over the time to the last
  // arrival, the loss told on its own line.
  int64_t seen = -1;
  auto moved = Clock::now();
  auto taken = Clock::now();
  Took t;
  int64_t t_got = 0;  // the events arrived when t was taken
  for (;;) {
    const int64_t now_got = got() - base_count;
    if (now_got >= want) {
      t = End(s, m);
      t_got = now_got;
      break;
    }
    if (now_got != seen) {
      seen = now_got;
      // The figures at the last arrival, should none follow; taken every
      // 50 ms of arrivals only, since reading them costs the load's thread.
      // The figures are those of the events arrived when they were taken,
      // so a loss leaves neither an empty figure nor arrivals counted
      // against the time and CPU of fewer.
      if (Clock::now() - taken > std::chrono::milliseconds(50)) {
        t = End(s, m);
        t_got = now_got;
        taken = Clock::now();
      }
      moved = Clock::now();
    } else if (Clock::now() - moved > std::chrono::seconds(3) || Clock::now() - m.t0 > std::chrono::seconds(40)) {
      break;
    }
    base::SleepFor(std::chrono::milliseconds(1));
  }
  const int64_t arrived = std::min(got() - base_count, want);
  if (arrived < want)
    std::printf("  %s: %lld of %lld events arrived\n", s.name.c_str(), static_cast<long long>(arrived),
                static_cast<long long>(want));
  PrintLoad(s, "events " + std::string(group ? "group of " : "1->") + std::to_string(n), t);
  Figures out;
  const int64_t delivered = std::min(t_got, want);
  out.rate = t.secs > 0 ? static_cast<double>(delivered) / t.secs : 0;
  out.cpu_us = delivered ? t.server_cpu * 1e6 / static_cast<double>(delivered) : 0;
  out.load = t.load;
  sender.Cancel();
  for (auto& r : subs) r->Cancel();
  (void)WaitFor([&] { return sender.Done(); }, std::chrono::seconds(10));
  for (auto& r : subs) (void)WaitFor([&] { return r->Done(); }, std::chrono::seconds(10));
  return out;
}

// ---- events-store sends of 128 B: over one stream (each write started as
// the last completes, the answers read as they come), and unary (64 in
// flight over 16 connections); results per second, the server's CPU per
// result, and how many answered Sent:true (stored, where the server waits
// for the store before it answers)

struct StoreRun {
  Figures f;
  int64_t sent = 0, answered = 0;
  double switches = 0;  // the server's thread switches per result
};

StoreRun StoreSends(Server& s, bool unary, const std::string& tag) {
  const int64_t k = unary ? 20000 : 50000;
  pb::Event ev;
  ev.Channel = std::string(unary ? "bench.store.unary." : "bench.store.") + tag;
  ev.ClientID = "store-sender";
  ev.Store = true;
  ev.Body = std::string(128, 'x');
  const BB wire = Encode(ev);
  StoreRun out;
  Took t;
  const long sw0 = Switches(s.pid);
  const auto by_name0 = SwitchesByName(s.pid);
  if (!unary) {
    bt::EventsWriter st(s.Stub(0));
    auto m = Begin(s);
    st.Write(&wire, k);
    (void)WaitFor([&] { return st.results.load() >= k; }, std::chrono::seconds(60));
    t = End(s, m);
    out.answered = st.results.load();
    out.sent = st.sent_true.load();
    st.Cancel();
    (void)WaitFor([&] { return st.Done(); }, std::chrono::seconds(10));
  } else {
    std::atomic<int64_t> sent{0};
    auto m = Begin(s);
    {
      bt::UnaryLoad load(
          s.StubPtrs(), "/torvan.torvan/SendEvent", 64, k, Clock::now() + std::chrono::seconds(60),
          [&](int64_t) { return wire; },
          [&](int64_t, const ::grpc::Status& st, const BB& resp, Clock::duration) {
            if (st.ok() && Decode<pb::Result>(resp).Sent) sent.fetch_add(1, std::memory_order_relaxed);
          });
      load.Start();
      load.WaitFinished();
      t = End(s, m);
      out.answered = load.ok.load();
    }
    out.sent = sent.load();
  }
  const long sw = Switches(s.pid) - sw0;
  PrintLoad(s, unary ? "store unary" : "store stream", t);
  if (out.answered > 0) {
    out.switches = static_cast<double>(sw) / static_cast<double>(out.answered);
    std::printf("  %s switches per result by thread:", s.name.c_str());
    for (const auto& [name, k] : SwitchesByName(s.pid)) {
      auto it = by_name0.find(name);
      const double d = static_cast<double>(k - (it == by_name0.end() ? 0 : it->second)) /
                       static_cast<double>(out.answered);
      if (d >= 0.05) std::printf(" %s %.2f", name.c_str(), d);
    }
    std::printf("\n");
  }
  out.f.rate = t.secs > 0 ? static_cast<double>(out.answered) / t.secs : 0;
  out.f.cpu_us = out.answered ? t.server_cpu * 1e6 / static_cast<double>(out.answered) : 0;
  out.f.load = t.load;
  return out;
}

// ---- command round trips through a responder stream: each asker keeps one
// request in flight; the responder answers each request with a SendResponse
// started from the request's arrival

struct Rtt {
  double p50_us = 0, p99_us = 0, rate = 0;
  // What one round trip costs the server: CPU and thread switches.
  double cpu_us = 0, switches = 0;
  std::map<std::string, double> switches_by_name;  // per round trip
  bt::LoadCpu load;
};

// One SendResponse in flight, freed by its completion.
struct ResponseCall {
  ::grpc::ClientContext ctx;
  BB req, resp;
};

Rtt Commands(Server& s, int askers, const std::string& tag) {
  const std::string channel = "bench.commands." + tag;
  pb::Subscribe sub;
  sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Commands;
  sub.Channel = channel;
  sub.ClientID = "responder";
  auto& rstub = s.Stub(1);
  bt::StreamReader responder(s.Stub(0), "/torvan.torvan/SubscribeToRequests", Encode(sub), [&rstub](const BB& in) {
    auto r = Decode<pb::Request>(in);
    pb::Response res;
    res.RequestID = r.RequestID;
    res.ReplyChannel = r.ReplyChannel;
    res.ClientID = "responder";
    res.Executed = true;
    auto* c = new ResponseCall();
    c->req = Encode(res);
    rstub.UnaryCall(&c->ctx, "/torvan.torvan/SendResponse", ::grpc::StubOptions(), &c->req, &c->resp,
                    [c](::grpc::Status) { delete c; });
  });
  auto request = [&](int64_t id, int timeout_ms) {
    pb::Request req;
    req.RequestTypeData = pb::Request_RequestType::Command;
    req.RequestID = "r" + std::to_string(id);
    req.Channel = channel;
    req.ClientID = "asker";
    req.Timeout = timeout_ms;
    req.Body = "do";
    return Encode(req);
  };
  std::vector<::grpc::GenericStub*> stubs;
  for (int a = 0; a < askers; ++a) stubs.push_back(&s.Stub(2 + a));
  // Until the responder is subscribed: an ask before that waits out its
  // time-out.
  for (int i = 0; i < 500; ++i) {
    bt::UnaryLoad one(stubs, "/torvan.torvan/SendRequest", 1, 1, Clock::now() + std::chrono::seconds(5),
                      [&](int64_t) { return request(-1 - i, 200); }, nullptr);
    one.Start();
    one.WaitFinished();
    if (one.ok.load() == 1) break;
    base::SleepFor(std::chrono::milliseconds(10));
  }
  // Each asker asks for a while before the timed run, so that it measures
  // the server under way: the first asks after an idle spell wait for
  // sleeping threads, and on a virtual machine for CPUs the host has taken
  // away (a millisecond each here, for tens of milliseconds).
  {
    bt::UnaryLoad warm(stubs, "/torvan.torvan/SendRequest", askers, INT64_MAX,
                       Clock::now() + std::chrono::milliseconds(200),
                       [&](int64_t i) { return request(-1000000 - i, 10000); }, nullptr);
    warm.Start();
    warm.WaitFinished();
  }
  constexpr size_t kMaxSamples = 4000000;
  std::vector<int64_t> lat(kMaxSamples);
  std::atomic<size_t> nlat{0};
  const long sw0 = Switches(s.pid);
  const auto by_name0 = SwitchesByName(s.pid);
  auto m = Begin(s);
  Took t;
  {
    bt::UnaryLoad load(
        stubs, "/torvan.torvan/SendRequest", askers, INT64_MAX, Clock::now() + std::chrono::seconds(2),
        [&](int64_t i) { return request(i, 10000); },
        [&](int64_t, const ::grpc::Status& st, const BB&, Clock::duration rtt) {
          if (!st.ok()) return;
          const size_t at = nlat.fetch_add(1, std::memory_order_relaxed);
          if (at < kMaxSamples) lat[at] = std::chrono::duration_cast<std::chrono::nanoseconds>(rtt).count();
        });
    load.Start();
    load.WaitFinished();
    t = End(s, m);
  }
  const long sw = Switches(s.pid) - sw0;
  auto by_name = SwitchesByName(s.pid);
  std::vector<int64_t> all(lat.begin(), lat.begin() + static_cast<long>(std::min(nlat.load(), kMaxSamples)));
  std::sort(all.begin(), all.end());
  PrintLoad(s, "commands " + std::to_string(askers) + " asker(s)", t);
  Rtt out;
  out.load = t.load;
  if (!all.empty()) {
    // The round trip at a share of them, in thousandths, in µs.
    auto at = [&](size_t permille) { return all[all.size() * permille / 1000] / 1000.0; };
    out.p50_us = at(500);
    out.p99_us = at(990);
    // This run's spread: where its tail starts.
    std::printf("  %s commands, %d asker(s): %zu round trips, p50 %.0f p90 %.0f p95 %.0f p99 %.0f p99.9 %.0f max %.0f us\n",
                s.name.c_str(), askers, all.size(), out.p50_us, at(900), at(950), out.p99_us, at(999),
                all.back() / 1000.0);
    out.rate = static_cast<double>(all.size()) / t.secs;
    out.cpu_us = t.server_cpu * 1e6 / static_cast<double>(all.size());
    out.switches = static_cast<double>(sw) / static_cast<double>(all.size());
    // Threads that ended meanwhile drop out, so a name may come out below
    // zero; such figures are left out.
    for (auto& [name, n] : by_name) {
      auto it = by_name0.find(name);
      const double d = static_cast<double>(n - (it == by_name0.end() ? 0 : it->second)) / static_cast<double>(all.size());
      if (d > 0) out.switches_by_name[name] = d;
    }
  }
  responder.Cancel();
  (void)WaitFor([&] { return responder.Done(); }, std::chrono::seconds(10));
  return out;
}


// A pull of up to `max` messages of `channel` that waits at most a second.
BB PullWire(const std::string& client, const std::string& channel, int max) {
  pb::ReceiveQueueMessagesRequest pull;
  pull.ClientID = client;
  pull.Channel = channel;
  pull.MaxNumberOfMessages = max;
  pull.WaitTimeSeconds = 1;
  return Encode(pull);
}
// ---- queues: 30,000 messages sent (64 unary sends in flight over 16
// connections), then received by 4 pulls of up to 100 in flight; the
// server's CPU per message over both, each side's rate, and the server
// threads created meanwhile, by name

struct QueueRun {
  double send_rate = 0, recv_rate = 0, cpu_us = 0;
  double send_cpu_us = 0, recv_cpu_us = 0;  // each side's share, per message
  bt::LoadCpu send_load, recv_load;
  int64_t received = 0;
  size_t threads_created = 0;
  std::map<std::string, int> created_by_name;  // what the new threads are called
};

QueueRun Queue(Server& s, const std::string& tag) {
  constexpr int64_t k = 30000;
  const std::string channel = "bench.queue." + tag;
  const auto start = Tids(s.pid);
  pb::QueueMessage msg;
  msg.Channel = channel;
  msg.ClientID = "queue-sender";
  msg.Body = std::string(64, 'x');
  const BB wire = Encode(msg);
  QueueRun out;
  std::atomic<int64_t> sent{0};
  const double run0 = RunSecs(s.pid);
  auto m = Begin(s);
  Took ts;
  {
    bt::UnaryLoad load(
        s.StubPtrs(), "/torvan.torvan/SendQueueMessage", 64, k, Clock::now() + std::chrono::seconds(60),
        [&](int64_t) { return wire; },
        [&](int64_t, const ::grpc::Status& st, const BB& resp, Clock::duration) {
          if (st.ok() && !Decode<pb::SendQueueMessageResult>(resp).IsError) sent.fetch_add(1, std::memory_order_relaxed);
        });
    load.Start();
    load.WaitFinished();
    ts = End(s, m);
  }
  const double run1 = RunSecs(s.pid);
  std::map<long, std::string> seen;
  for (long t : Tids(s.pid))
    if (!start.count(t)) seen[t] = ThreadName(s.pid, t);
  const BB pull_wire = PullWire("queue-receiver", channel, 100);
  // TORVAN_BENCH_QUEUE_WAIT=N waits N seconds between the sends and the
  // receives, for a profiler to attach to the server and see the receives
  // alone.
  if (const char* wait_env = std::getenv("TORVAN_BENCH_QUEUE_WAIT")) {
    std::printf("  %s: pid %d, the receives start in %d s\n", s.name.c_str(), static_cast<int>(s.pid),
                std::atoi(wait_env));
    std::fflush(stdout);
    base::SleepFor(std::chrono::seconds(std::max(0, std::atoi(wait_env))));
  }
  std::atomic<int64_t> received{0};
  const double run2 = RunSecs(s.pid);
  double run3 = run2;
  auto mr = Begin(s);
  Took tr;
  {
    bt::UnaryLoad* self = nullptr;
    bt::UnaryLoad load(
        s.StubPtrs(), "/torvan.torvan/ReceiveQueueMessages", 4, INT64_MAX, Clock::now() + std::chrono::seconds(60),
        [&](int64_t) { return pull_wire; },
        [&](int64_t, const ::grpc::Status& st, const BB& resp, Clock::duration) {
          if (!st.ok()) return;
          auto r = Decode<pb::ReceiveQueueMessagesResponse>(resp);
          if (received.fetch_add(r.MessagesReceived) + r.MessagesReceived >= sent.load()) self->Stop();
        });
    self = &load;
    load.Start();
    (void)WaitFor([&] { return received.load() >= sent.load(); }, std::chrono::seconds(60));
    tr = End(s, mr);
    run3 = RunSecs(s.pid);
    load.Stop();
    load.WaitFinished();
  }
  const auto end = Tids(s.pid);
  for (long t : end)
    if (!start.count(t) && !seen.count(t)) seen[t] = ThreadName(s.pid, t);
  // The receive side takes a few tenths of a second: its CPU is taken from
  // the threads' own run times, when every thread of the start lived through
  // both sides (else the stat's figures stand).
  if (std::all_of(start.begin(), start.end(), [&](long t) { return end.count(t) > 0; }) && run1 >= run0 &&
      run3 >= run2) {
    ts.server_cpu = run1 - run0;
    tr.server_cpu = run3 - run2;
  }
  PrintLoad(s, "queue sends", ts);
  PrintLoad(s, "queue receives", tr);
  out.received = received.load();
  if (out.received != sent.load() || sent.load() != k)
    std::printf("  %s queue: %lld sent of %lld, %lld received\n", s.name.c_str(), static_cast<long long>(sent.load()),
                static_cast<long long>(k), static_cast<long long>(out.received));
  out.send_rate = static_cast<double>(sent.load()) / ts.secs;
  out.recv_rate = static_cast<double>(out.received) / tr.secs;
  out.cpu_us = sent.load() ? (ts.server_cpu + tr.server_cpu) * 1e6 / static_cast<double>(sent.load()) : 0;
  out.send_cpu_us = sent.load() ? ts.server_cpu * 1e6 / static_cast<double>(sent.load()) : 0;
  out.recv_cpu_us = out.received ? tr.server_cpu * 1e6 / static_cast<double>(out.received) : 0;
  out.send_load = ts.load;
  out.recv_load = tr.load;
  out.threads_created = seen.size();
  for (auto& [t, name] : seen) out.created_by_name[name]++;
  return out;
}

// ---- queue send -> receive latency with both sides busy: messages sent at
// a steady rate while pulls of one message each (8 in flight) take them;
// the time from a send's start to the pull answer that carries it. Each
// message carries its send time in its metadata.

struct Latency {
  double p50_us = 0, p99_us = 0, cpu_us = 0;
  int64_t received = 0;
  bt::LoadCpu load;
};

// One unary call, freed by its completion.
struct OneCall {
  ::grpc::ClientContext ctx;
  BB req, resp;
};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

Latency QueueLatency(Server& s, const std::string& tag) {
  const int rate = EnvInt("TORVAN_BENCH_QUEUE_RATE", 1000);
  const int secs = 3;
  const std::string channel = "bench.queue.latency." + tag;
  constexpr size_t kMaxSamples = 1000000;
  std::vector<int64_t> lat(kMaxSamples);
  std::atomic<size_t> nlat{0};
  std::atomic<int64_t> received{0};
  const BB pull_wire = PullWire("latency-receiver", channel, 1);
  bt::UnaryLoad pulls(
      s.StubPtrs(), "/torvan.torvan/ReceiveQueueMessages", 8, INT64_MAX, Clock::now() + std::chrono::seconds(secs + 20),
      [&](int64_t) { return pull_wire; },
      [&](int64_t, const ::grpc::Status& st, const BB& resp, Clock::duration) {
        if (!st.ok()) return;
        const int64_t now = SteadyNs();
        auto r = Decode<pb::ReceiveQueueMessagesResponse>(resp);
        for (auto& q : r.Messages) {
          received.fetch_add(1, std::memory_order_relaxed);
          const size_t at = nlat.fetch_add(1, std::memory_order_relaxed);
          if (at < kMaxSamples) lat[at] = now - std::atoll(q.Metadata.c_str());
        }
      });
  pulls.Start();
  base::SleepFor(std::chrono::milliseconds(300));  // the pulls are waiting
  pb::QueueMessage msg;
  msg.Channel = channel;
  msg.ClientID = "latency-sender";
  msg.Body = std::string(64, 'x');
  int64_t issued = 0;
  auto m = Begin(s);
  const auto t0 = Clock::now();
  for (;;) {
    const double el = Secs(Clock::now() - t0);
    if (el >= secs) break;
    for (const auto due = static_cast<int64_t>(el * rate); issued < due; ++issued) {
      msg.Metadata = std::to_string(SteadyNs());
      auto* c = new OneCall();
      c->req = Encode(msg);
      s.Stub(static_cast<int>(issued)).UnaryCall(&c->ctx, "/torvan.torvan/SendQueueMessage", ::grpc::StubOptions(),
                                                 &c->req, &c->resp, [c](::grpc::Status) { delete c; });
    }
    base::SleepFor(std::chrono::microseconds(200));
  }
  (void)WaitFor([&] { return received.load() >= issued; }, std::chrono::seconds(10));
  Took t = End(s, m);
  pulls.Stop();
  pulls.WaitFinished();
  PrintLoad(s, "queue latency", t);
  Latency out;
  out.load = t.load;
  out.received = received.load();
  if (out.received < issued)
    std::printf("  %s queue latency: %lld of %lld received\n", s.name.c_str(), static_cast<long long>(out.received),
                static_cast<long long>(issued));
  std::vector<int64_t> all(lat.begin(), lat.begin() + static_cast<long>(std::min(nlat.load(), kMaxSamples)));
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    out.p50_us = all[all.size() / 2] / 1000.0;
    out.p99_us = all[all.size() * 99 / 100] / 1000.0;
    std::printf("  %s queue latency at %d/s: %zu messages, p50 %.0f p99 %.0f max %.0f us\n", s.name.c_str(), rate,
                all.size(), out.p50_us, out.p99_us, all.back() / 1000.0);
  }
  out.cpu_us = issued ? t.server_cpu * 1e6 / static_cast<double>(issued) : 0;
  return out;
}

// The queue latency on RabbitMQ, at the rate and for the time the servers
// get, with the broker's CPU per message.
template <class Put, class Limited>
void RabbitRound(const std::vector<int>& cpus, const std::string& tag, Put& put, Limited& limited) {
  const fs::path dir = fs::temp_directory_path() / ("torvan-api-bench-" + std::to_string(::getpid()) + "-rabbitmq");
  auto r = bt::StartRabbit(cpus, FreePort(), FreePort(), FreePort(), dir);
  if (!r) return;
  const int rate = EnvInt("TORVAN_BENCH_QUEUE_RATE", 1000);
  base::SleepFor(std::chrono::seconds(1));  // past its start-up work
  const double cpu0 = CpuSecs(r->pid);
  const auto load0 = bt::SnapThreads();
  const auto t0 = Clock::now();
  auto l = bt::RabbitQueueLatency(*r, "bench.queue.latency." + tag, rate, 3);
  const double secs = Secs(Clock::now() - t0);
  const double cpu = CpuSecs(r->pid) - cpu0;
  const auto load = bt::LoadBetween(load0, bt::SnapThreads());
  std::printf("  rabbitmq queue latency      server %.2f cores, %s\n", cpu / secs, load.Text().c_str());
  std::printf("  rabbitmq queue latency at %d/s: %lld sent, %lld confirmed, %lld received, p50 %.0f p99 %.0f us\n", rate,
              static_cast<long long>(l.sent), static_cast<long long>(l.confirmed), static_cast<long long>(l.received),
              l.p50_us, l.p99_us);
  put("queue send->receive busy p50 us", "rabbitmq", l.p50_us);
  put("queue send->receive busy p99 us", "rabbitmq", l.p99_us);
  put("queue send->receive busy: server CPU us per msg", "rabbitmq", l.sent ? cpu * 1e6 / static_cast<double>(l.sent) : 0);
  limited("queue send->receive busy", "rabbitmq", load);
  bt::StopRabbit(*r);
}

// ---- 10,000 idle subscriber streams from 16 connections, and 1,000
// subscribers of one channel

class Sub final : public ::grpc::ClientBidiReactor<BB, BB> {
 public:
  Sub(::grpc::GenericStub& stub, const std::string& channel, std::atomic<int>* got) : got_(got) {
    pb::Subscribe sub;
    sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
    sub.Channel = channel;
    sub.ClientID = "idle";
    req_ = pg::EncodeBuffer(pg::Message::Borrow(&sub));
    stub.PrepareBidiStreamingCall(&ctx_, "/torvan.torvan/SubscribeToEvents", ::grpc::StubOptions(), this);
    StartWriteLast(&req_, ::grpc::WriteOptions());
    StartRead(&in_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    mine.fetch_add(1);
    got_->fetch_add(1);
    StartRead(&in_);
  }
  void OnDone(const ::grpc::Status& st) override {
    ended_early = !cancelled.load() && !st.ok();
    done.store(true);
  }
  void Cancel() {
    cancelled.store(true);
    ctx_.TryCancel();
  }
  std::atomic<bool> done{false}, cancelled{false};
  std::atomic<int> mine{0};  // events this stream got
  bool ended_early = false;  // the server ended the stream before the cancel

 private:
  ::grpc::ClientContext ctx_;
  BB req_, in_;
  std::atomic<int>* got_;
};

// Resident KiB of a process by kind of mapping: the task stacks (mappings of
// one stack's size, less its guard page), the heap and other anonymous
// memory, and files.
std::map<std::string, long> RssByKind(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> out;
  std::string kind;
  for (std::string line; std::getline(in, line);) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && line.find(" kB") == std::string::npos) {
      std::istringstream ls(line);
      std::string range, p, off, dev, inode, name;
      ls >> range >> p >> off >> dev >> inode;
      std::getline(ls, name);
      name.erase(0, name.find_first_not_of(' '));
      const unsigned long kib = (hi - lo) / 1024;
      if (!name.empty())
        kind = name[0] == '[' ? name : "files";
      else if (kib == 252 || kib == 256)
        kind = "anon " + std::to_string(kib) + " KiB (task stacks)";
      else if (kib == 64 * 256)
        kind = "anon 16 MiB (unguarded task stacks)";
      else if (kib >= 60 * 1024)
        kind = "anon >= 60 MiB (malloc arenas)";
      else
        kind = "anon other";
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) out[kind] += std::atol(line.c_str() + 4);
  }
  return out;
}

// CPU seconds of each of the process's live threads, by thread name.
std::map<std::string, double> CpuByName(pid_t pid) {
  std::map<std::string, double> out;
  ForEachThread(pid, [&](const fs::path& dir, const std::string& name) {
    if (auto secs = bt::StatCpuSecs(dir / "stat")) out[name] += *secs;
  });
  return out;
}

// Waits (up to 6 s) for a round of torvan's statistics to run and end: the
// CPU of its "torvan-blocking" threads grows, then stays put for 100 ms.
// Nothing to wait for in a process without such threads (the bare server).
void AfterStatisticsRound(const Server& s) {
  auto blocking = [&] {
    auto by = CpuByName(s.pid);
    auto it = by.find("torvan-blocking");
    return it == by.end() ? -1.0 : it->second;
  };
  double last = blocking();
  if (last < 0) return;
  const auto until = Clock::now() + std::chrono::seconds(6);
  bool ran = false;
  auto still_since = Clock::now();
  while (Clock::now() < until) {
    base::SleepFor(std::chrono::milliseconds(10));
    const double now = blocking();
    if (now != last) {
      ran = true;
      last = now;
      still_since = Clock::now();
    } else if (ran && Clock::now() - still_since >= std::chrono::milliseconds(100)) {
      return;
    }
  }
  std::printf("  %s: no statistics round seen before the fan-out\n", s.name.c_str());
}

struct Idle {
  double kib_per_stream = 0, idle_cores = 0, idle_switches = 0, fanout_ms = 0;
  double kib_after_trim = 0;  // the same, read after the server's idle trims
  double one_channel_ms = 0, one_channel_cpu_us = 0;  // one event to 1,000 subscribers of one channel
  int failed = 0;  // streams the server ended with an error
};

// Waits until `want` events arrived in all (or 30 s passed); the time taken
// in ms, -1 when they did not all come.
double WaitFor(const std::atomic<int>& got, int want, Clock::time_point t0) {
  while (got.load() < want && Clock::now() - t0 < std::chrono::seconds(30))
    base::SleepFor(std::chrono::microseconds(200));
  return got.load() >= want ? Secs(Clock::now() - t0) * 1000 : -1;
}

// Seconds after the first reading of the idle streams' memory to the
// second: past the server's 30-s heap trim and its 10-s round of idle stacks.
constexpr int kTrimWaitSecs = 32;

Idle IdleStreams(Server& s, const std::string& tag) {
  constexpr int kOneChannel = 1000, kOneChannelEvents = 50;
  // TORVAN_BENCH_IDLE_STREAMS sets another number of idle streams (10,000
  // by default): a run with fewer beside one with the default shows what
  // each stream costs apart from what the server holds anyway.
  const char* streams_env = std::getenv("TORVAN_BENCH_IDLE_STREAMS");
  const int kStreams = streams_env ? std::max(16, std::atoi(streams_env)) : 10000;
  std::vector<std::unique_ptr<::grpc::GenericStub>> stubs;
  for (int i = 0; i < 16; ++i) stubs.push_back(std::make_unique<::grpc::GenericStub>(s.Channel(i)));
  base::SleepFor(std::chrono::milliseconds(300));
  // TORVAN_BENCH_IDLE_WAIT=N waits N seconds before the streams open, for a
  // heap profiler to attach to the server (heaptrack -p) and see every
  // allocation the streams make.
  if (const char* wait_env = std::getenv("TORVAN_BENCH_IDLE_WAIT")) {
    std::printf("  %s: pid %d, the streams open in %d s\n", s.name.c_str(), static_cast<int>(s.pid), std::atoi(wait_env));
    std::fflush(stdout);
    base::SleepFor(std::chrono::seconds(std::max(0, std::atoi(wait_env))));
  }
  long rss0 = RssKiB(s.pid);
  const bool smaps = std::getenv("TORVAN_BENCH_SMAPS") != nullptr;
  std::map<std::string, long> kinds0;
  if (smaps) kinds0 = RssByKind(s.pid);
  std::atomic<int> got{0};
  std::vector<std::unique_ptr<Sub>> subs;
  auto channel = [&](int i) { return "idle." + tag + "." + std::to_string(i); };
  for (int i = 0; i < kStreams; ++i) subs.push_back(std::make_unique<Sub>(*stubs[static_cast<size_t>(i % 16)], channel(i), &got));
  ::grpc::ClientContext sctx;
  auto sender = s.client->SendEventsStream(&sctx);
  auto send = [&](const std::string& ch) {
    pb::Event ev;
    ev.Channel = ch;
    ev.ClientID = "fan";
    ev.Body = "x";
    (*sender)->Send(ev);
  };
  // Neither server says when a subscription is in place: one event per
  // channel, again every 200 ms to the streams still without one, until
  // every stream has had its first event.
  Idle out;
  auto first = Clock::now();
  for (int missing = kStreams; missing > 0 && Clock::now() - first < std::chrono::seconds(60);) {
    missing = 0;
    for (int i = 0; i < kStreams; ++i)
      if (subs[static_cast<size_t>(i)]->mine.load() == 0) {
        send(channel(i));
        ++missing;
      }
    if (missing) base::SleepFor(std::chrono::milliseconds(200));
  }
  int without = 0;
  for (auto& sub : subs) without += sub->mine.load() == 0;
  if (without) std::printf("  %s: %d of %d streams had no first event\n", s.name.c_str(), without, kStreams);
  std::printf("  %s: every stream had its first event after %.1f s\n", s.name.c_str(), Secs(Clock::now() - first));
  std::fflush(stdout);
  // Then what the first events set off settles: the streams that got a
  // second one from the repeats have it, and the next round of torvan's
  // 5-second statistics (the first after the traffic, which takes in the
  // new channels) is over.
  for (int seen = -1; got.load() != seen;) {
    seen = got.load();
    base::SleepFor(std::chrono::seconds(1));
  }
  base::SleepFor(std::chrono::seconds(6));
  const auto settled = Clock::now();
  out.kib_per_stream = static_cast<double>(RssKiB(s.pid) - rss0) / kStreams;
  if (smaps)
    for (auto& [kind, kib] : RssByKind(s.pid))
      std::printf("  %s %-40s %9ld KiB, %6.2f KiB per stream\n", s.name.c_str(), kind.c_str(), kib,
                  static_cast<double>(kib - kinds0[kind]) / kStreams);
  // TORVAN_BENCH_IDLE_SECS lengthens the idle window (5 s by default), for
  // a profiler to attach meanwhile.
  const char* idle_env = std::getenv("TORVAN_BENCH_IDLE_SECS");
  const int idle_secs = idle_env ? std::max(1, std::atoi(idle_env)) : 5;
  const auto by_name0 = CpuByName(s.pid);
  const double c0 = CpuSecs(s.pid);
  const long sw0 = Switches(s.pid);
  base::SleepFor(std::chrono::seconds(idle_secs));
  out.idle_cores = (CpuSecs(s.pid) - c0) / idle_secs;
  out.idle_switches = static_cast<double>(Switches(s.pid) - sw0) / idle_secs;
  std::printf("  %s idle: %.4f cores, %.0f switches/s; CPU ms/s by thread:", s.name.c_str(), out.idle_cores,
              out.idle_switches);
  for (auto& [name, secs] : CpuByName(s.pid))
    if (double d = (secs - (by_name0.count(name) ? by_name0.at(name) : 0)) / idle_secs; d > 0)
      std::printf(" %s %.1f", name.c_str(), d * 1000);
  std::printf("\n");
  // Read again once the server's own idle rounds have given back what the
  // subscribe burst left free: torvan's scheduler returns task stacks no
  // task took for 10 s and trims the heap every 30 s.
  if (auto left = settled + std::chrono::seconds(kTrimWaitSecs) - Clock::now(); left > Clock::duration::zero())
    base::SleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  out.kib_after_trim = static_cast<double>(RssKiB(s.pid) - rss0) / kStreams;
  if (smaps)
    for (auto& [kind, kib] : RssByKind(s.pid))
      std::printf("  %s after trims %-40s %9ld KiB, %6.2f KiB per stream\n", s.name.c_str(), kind.c_str(), kib,
                  static_cast<double>(kib - kinds0[kind]) / kStreams);
  // One event per channel, all 10,000 sent at once, right after a round of
  // torvan's 5-second statistics: the merge of a snapshot of 10,000
  // channels (its "torvan-blocking" threads) costs the server's one CPU up
  // to a few hundred ms, which otherwise lands in the window at random and
  // is not the fan-out's. The round's cost shows in the idle cores.
  AfterStatisticsRound(s);
  const int before = got.load();
  const auto fan_by_name0 = CpuByName(s.pid);
  const double fan_cpu0 = CpuSecs(s.pid), fan_wait0 = RunqueueWaitSecs(s.pid);
  auto t0 = Clock::now();
  for (int i = 0; i < kStreams; ++i) send(channel(i));
  out.fanout_ms = WaitFor(got, before + kStreams, t0);
  if (out.fanout_ms < 0) std::printf("  %s: %d of %d streams got their event\n", s.name.c_str(), got.load() - before, kStreams);
  // What the server spent meanwhile, by thread: a figure far off the
  // others of its kind shows here what landed in its window.
  std::printf("  %s one event each: %.1f ms, server CPU %.1f ms, waiting for a CPU %.1f ms; by thread:",
              s.name.c_str(), out.fanout_ms, (CpuSecs(s.pid) - fan_cpu0) * 1000,
              (RunqueueWaitSecs(s.pid) - fan_wait0) * 1000);
  for (auto& [name, secs] : CpuByName(s.pid))
    if (double d = secs - (fan_by_name0.count(name) ? fan_by_name0.at(name) : 0); d > 0)
      std::printf(" %s %.1f", name.c_str(), d * 1000);
  std::printf("\n");

  // 1,000 more streams on one channel: one event at a time to all of them,
  // the median time until the last has it, and the server's CPU per
  // delivery over all the events.
  std::atomic<int> one{0};
  std::vector<std::unique_ptr<Sub>> crowd;
  const std::string shared = "idle." + tag + ".one";
  for (int i = 0; i < kOneChannel; ++i) crowd.push_back(std::make_unique<Sub>(*stubs[static_cast<size_t>(i % 16)], shared, &one));
  first = Clock::now();
  for (int have = 0; have < kOneChannel && Clock::now() - first < std::chrono::seconds(60);) {
    send(shared);
    base::SleepFor(std::chrono::milliseconds(200));
    have = 0;
    for (auto& c : crowd) have += c->mine.load() > 0;
  }
  base::SleepFor(std::chrono::milliseconds(500));
  std::printf("  %s: %d subscribers of one channel\n", s.name.c_str(), kOneChannel);
  std::fflush(stdout);
  std::vector<double> times;
  const double cpu0 = CpuSecs(s.pid);
  for (int k = 0; k < kOneChannelEvents; ++k) {
    const int at = one.load();
    auto t = Clock::now();
    send(shared);
    times.push_back(WaitFor(one, at + kOneChannel, t));
  }
  out.one_channel_cpu_us = (CpuSecs(s.pid) - cpu0) * 1e6 / (kOneChannel * kOneChannelEvents);
  std::sort(times.begin(), times.end());
  out.one_channel_ms = times.front() < 0 ? -1 : times[times.size() / 2];

  (*sender)->CloseSend();
  sctx.TryCancel();
  for (auto* all : {&subs, &crowd})
    for (auto& sub : *all) sub->Cancel();
  for (auto* all : {&subs, &crowd})
    for (auto& sub : *all)
      while (!sub->done.load()) base::SleepFor(std::chrono::milliseconds(1));
  for (auto* all : {&subs, &crowd})
    for (auto& sub : *all) out.failed += sub->ended_early ? 1 : 0;
  std::printf("  %s: %d of %d streams failed\n", s.name.c_str(), out.failed, kStreams + kOneChannel);
  return out;
}

// TORVAN_BENCH_CASES=idle,events,store,commands,queue runs only those
// groups of cases (all of them without it); events1, events8 and group8
// pick single events cases, storestream and storeunary one events-store
// case.
bool Wanted(const std::string& group) {
  const char* only = std::getenv("TORVAN_BENCH_CASES");
  if (!only || !*only) return true;
  std::stringstream ss(only);
  for (std::string g; std::getline(ss, g, ',');)
    if (g == group) return true;
  return false;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve-bare") {
    torvan::bench::RunBareServer(std::atoi(argv[2]));
    return 0;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::string self = fs::canonical("/proc/self/exe");
  auto cpus = AllowedCPUs();
  size_t half = std::max<size_t>(1, cpus.size() / 2);
  std::vector<int> server_cpus(cpus.begin(), cpus.begin() + static_cast<long>(half));
  std::vector<int> load_cpus(cpus.begin() + static_cast<long>(half), cpus.end());
  if (load_cpus.empty()) load_cpus = server_cpus;
  Pin(load_cpus);
  std::printf("server CPUs %zu, load CPUs %zu, %d rounds\n", server_cpus.size(), load_cpus.size(), rounds);

  // case -> server -> values
  std::map<std::string, std::map<std::string, std::vector<double>>> res;
  std::vector<std::string> order;
  auto put = [&](const std::string& name, const std::string& server, double v) {
    if (!res.count(name)) order.push_back(name);
    res[name][server].push_back(v);
  };
  // Runs whose load had a thread at >= 80 % of a core: their figures may
  // tell the load's limit rather than the server's.
  std::vector<std::string> load_limited;
  std::set<std::string> limited_cases;
  auto limited = [&](const std::string& what, const std::string& server, const bt::LoadCpu& l) {
    if (!l.limited) return;
    load_limited.push_back(what + " (" + server + ", " + l.Text() + ")");
    limited_cases.insert(what);
  };
  std::vector<std::string> kinds = {"bare", "torvan"};
  if (std::getenv("TORVAN_PREVIOUS_BINARY")) kinds.push_back("previous");
  // RabbitMQ for the one figure it is compared on (TORVAN_BENCH_RABBITMQ=0
  // leaves it out).
  if (Wanted("queuelatency")) {
    std::string why;
    const char* env = std::getenv("TORVAN_BENCH_RABBITMQ");
    if (env && std::string(env) == "0")
      std::printf("rabbitmq left out (TORVAN_BENCH_RABBITMQ=0)\n");
    else if (!bt::RabbitAvailable(&why))
      std::printf("rabbitmq left out: %s\n", why.c_str());
    else
      kinds.push_back("rabbitmq");
  }
  const std::vector<std::string> first_order = kinds;
  for (int r = 0; r < rounds; ++r) {
    // Each round starts with another server: the first order turned by r
    // (turning the last round's order again, by 0, 1, 2, ..., gave three
    // servers the orders 012, 120, 012, so one never ran first and each
    // always ran after the same other).
    std::vector<std::string> order_now = first_order;
    std::rotate(order_now.begin(), order_now.begin() + (r % static_cast<int>(order_now.size())), order_now.end());
    for (const auto& kind : order_now) {
      std::string tag = std::to_string(r);
      if (kind == "rabbitmq") {
        RabbitRound(server_cpus, tag, put, limited);
        std::printf("round %d %s done\n", r + 1, kind.c_str());
        std::fflush(stdout);
        continue;
      }
      Server s = Start(kind, self, server_cpus);
      // First, while the process is fresh: its resident memory grows by
      // what the streams hold.
      if (Wanted("idle")) {
        auto idle = IdleStreams(s, tag);
        put("10k idle streams: KiB per stream", s.name, idle.kib_per_stream);
        put("10k idle streams: KiB per stream after trims", s.name, idle.kib_after_trim);
        put("10k idle streams: idle cores", s.name, idle.idle_cores);
        put("10k idle streams: idle switches/s", s.name, idle.idle_switches);
        put("10k idle streams: one event each, ms", s.name, idle.fanout_ms);
        put("1k subscribers of one channel: event, ms", s.name, idle.one_channel_ms);
        put("1k subscribers: server CPU us/delivery", s.name, idle.one_channel_cpu_us);
        put("idle streams: failed streams", s.name, idle.failed);
      }
      // "events" runs the five events cases; "events1", "events8",
      // "events64", "events512" and "group8" one of them each.
      auto events = [&](const char* key, const std::string& label, int n, bool group, const std::string& t) {
        if (!Wanted("events") && !Wanted(key)) return;
        auto f = Events(s, n, group, t);
        put(label + " delivered/s", s.name, f.rate);
        put(label + ": server CPU us per delivery", s.name, f.cpu_us);
        limited(label, s.name, f.load);
      };
      events("events1", "events 1->1", 1, false, tag + "a");
      events("events8", "events 1->8", 8, false, tag + "b");
      events("events64", "events 1->64", 64, false, tag + "d");
      events("events512", "events 1->512", 512, false, tag + "e");
      events("group8", "events group of 8", 8, true, tag + "c");
      // "store" runs both events-store cases; "storestream" and
      // "storeunary" one of them each.
      for (bool unary : {false, true}) {
        if (Wanted("store") || Wanted(unary ? "storeunary" : "storestream")) {
          auto st = StoreSends(s, unary, tag);
          const std::string what = unary ? "events-store unary x64" : "events-store stream";
          put(what + " sends/s", s.name, st.f.rate);
          put(what + ": server CPU us per send", s.name, st.f.cpu_us);
          put(what + ": server switches per send", s.name, st.switches);
          limited(what, s.name, st.f.load);
          if (st.sent != st.answered)
            std::printf("  %s %s: %lld of %lld answered Sent:true\n", s.name.c_str(), what.c_str(),
                        static_cast<long long>(st.sent), static_cast<long long>(st.answered));
        }
      }
      if (Wanted("commands")) {
        auto c1 = Commands(s, 1, tag + "a");
        put("command 1 asker p50 us", s.name, c1.p50_us);
        put("command 1 asker p99 us", s.name, c1.p99_us);
        put("command 1 asker /s", s.name, c1.rate);
        put("command 1 asker: server CPU us per call", s.name, c1.cpu_us);
        put("command 1 asker: server switches per call", s.name, c1.switches);
        limited("command 1 asker", s.name, c1.load);
        std::printf("  %s switches per round trip by thread:", s.name.c_str());
        for (auto& [name, d] : c1.switches_by_name) std::printf(" %s %.1f", name.c_str(), d);
        std::printf("\n");
        auto c8 = Commands(s, 8, tag + "b");
        put("command 8 askers /s", s.name, c8.rate);
        put("command 8 askers: server CPU us per call", s.name, c8.cpu_us);
        limited("command 8 askers", s.name, c8.load);
      }
      if (Wanted("queue")) {
        auto q = Queue(s, tag);
        put("queue send+receive: server CPU us per msg", s.name, q.cpu_us);
        put("queue sends: server CPU us per msg", s.name, q.send_cpu_us);
        put("queue receives: server CPU us per msg", s.name, q.recv_cpu_us);
        put("queue sends (64 in flight) /s", s.name, q.send_rate);
        put("queue receives (4 pulls of 100) /s", s.name, q.recv_rate);
        put("queue: server threads created", s.name, static_cast<double>(q.threads_created));
        limited("queue sends", s.name, q.send_load);
        limited("queue receives", s.name, q.recv_load);
        if (!q.created_by_name.empty()) {
          std::printf("  %s created during the queue run:", s.name.c_str());
          for (auto& [name, k] : q.created_by_name) std::printf(" %s x%d", name.c_str(), k);
          std::printf("\n");
        }
      }
      if (Wanted("queuelatency")) {
        auto l = QueueLatency(s, tag);
        put("queue send->receive busy p50 us", s.name, l.p50_us);
        put("queue send->receive busy p99 us", s.name, l.p99_us);
        put("queue send->receive busy: server CPU us per msg", s.name, l.cpu_us);
        limited("queue send->receive busy", s.name, l.load);
      }
      Stop(s);
      std::printf("round %d %s done\n", r + 1, kind.c_str());
      std::fflush(stdout);
    }
  }
  // The bounds the figures are held to: on the ratio torvan / bare, or on
  // torvan's own figure.
  struct Bound {
    bool ratio, at_most;
    double v;
  };
  auto bound_of = [](const std::string& name) -> std::optional<Bound> {
    auto has = [&](const char* p) { return name.find(p) != std::string::npos; };
    if (has("server CPU us per delivery")) return Bound{true, true, 1.5};
    if (has("command") && has("server CPU us per call")) return Bound{true, true, 2.0};
    if (name == "command 1 asker p99 us") return Bound{true, true, 1.5};
    if (has("queue send+receive: server CPU")) return Bound{true, true, 2.5};
    if (has("queue receives") && has("/s")) return Bound{true, false, 0.5};
    if (has("events-store") && has("server CPU us per send")) return Bound{false, true, 30};
    if (name == "10k idle streams: KiB per stream") return Bound{false, true, 24};
    if (name == "10k idle streams: KiB per stream after trims") return Bound{false, true, 24};
    if (name == "10k idle streams: idle cores") return Bound{false, true, 0.02};
    if (name == "10k idle streams: one event each, ms") return Bound{true, true, 1.5};
    return std::nullopt;
  };
  // The queue latency's bound is on torvan / RabbitMQ, printed in its own
  // columns.
  auto rabbit_bound_of = [](const std::string& name) -> std::optional<Bound> {
    if (name == "queue send->receive busy p50 us") return Bound{true, true, 1.5};
    return std::nullopt;
  };
  auto bound_text = [](const Bound& bd, double v) {
    // A ratio of 0 is torvan's figure missing (nothing measured), never a bound met.
    const bool met = (!bd.ratio || v > 0) && (bd.at_most ? v <= bd.v : v >= bd.v);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%g%s %s", bd.at_most ? "<=" : ">=", bd.v, bd.ratio ? "x" : "", met ? "ok" : "NO");
    return std::string(buf);
  };
  bool rabbit = false;
  for (auto& [name, by] : res) rabbit = rabbit || by.count("rabbitmq");
  const bool prev = res.begin() != res.end() && res.begin()->second.count("previous");
  std::printf("\n%-48s %12s %12s %8s %12s", "case (median of rounds)", "torvan", "bare", "t/bare", "bound");
  if (prev) std::printf(" %12s %8s", "previous", "t/prev");
  if (rabbit) std::printf(" %12s %8s %12s", "rabbitmq", "t/rmq", "bound");
  std::printf("\n");
  for (auto& name : order) {
    double t = Median(res[name]["torvan"]), b = Median(res[name]["bare"]);
    // Small figures (idle cores) need more places.
    const int places = std::max(std::abs(t), std::abs(b)) < 10 ? 3 : 1;
    const double ratio = b != 0 ? t / b : 0.0;
    std::string bound;
    if (auto bd = bound_of(name)) bound = bound_text(*bd, bd->ratio ? ratio : t);
    std::printf("%-48s %12.*f %12.*f %8.2f %12s", name.c_str(), places, t, places, b, ratio, bound.c_str());
    if (prev) {
      double p = Median(res[name]["previous"]);
      std::printf(" %12.*f %8.2f", places, p, p != 0 ? t / p : 0.0);
    }
    if (rabbit && res[name].count("rabbitmq")) {
      const double q = Median(res[name]["rabbitmq"]);
      const double rq = q != 0 ? t / q : 0.0;
      auto bd = rabbit_bound_of(name);
      std::printf(" %12.*f %8.2f %12s", places, q, rq, bd ? bound_text(*bd, rq).c_str() : "");
    }
    for (auto& c : limited_cases)
      if (name.rfind(c, 0) == 0) {
        std::printf("  (a load thread >= 80%% in a run)");
        break;
      }
    std::printf("\n");
  }
  if (!load_limited.empty()) {
    std::printf("\nruns whose load may have been the limit:\n");
    for (auto& l : load_limited) std::printf("  %s\n", l.c_str());
  } else {
    std::printf("\nno load thread reached 80%% of a core in any timed run\n");
  }
  return 0;
}
