// The client API of a real torvan process beside the bare grpc++ server of
// the same service (bare_server.h), in one run: each server runs in a
// process of its own on the first half of this program's CPUs, the load on
// the other half; three rounds, alternating the servers; medians and the
// ratio torvan / bare.
//
//   TORVAN_BINARY_DIR=build [TORVAN_PREVIOUS_BINARY=old/torvan] [TORVAN_BENCH_CASES=idle,...]
//   [TORVAN_BENCH_SMAPS=1] [TORVAN_BENCH_IDLE_SECS=5]
//     build/bench/api/bench_api_vs_bare [rounds]
//
// Cases: events 1→1 and 1→8 and a group of 8 (delivered msgs/s), events-store
// sends over one stream and from 16 unary senders (results/s, server CPU per
// result; with TORVAN_PREVIOUS_BINARY set to a build that answered before the
// store's acknowledgement, the t/prev column is the cost of waiting), command round trips with 1 and 8 askers (p50/p99 µs and
// rate, timed after 200 ms of asks; with one asker also the server's CPU
// time and thread switches per round trip, and those by thread name), 100
// concurrent unary queue senders (rate, server threads created during the
// run, by name), 10,000 idle subscriber streams from 16 connections, each
// of which has had a first event (resident KiB per stream, idle cores and
// thread switches per second, time for one event per channel), and 1,000
// subscribers of one channel (time for one event to reach all, server CPU
// per delivery).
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

#include "bare_server.h"
#include "base/timer.h"
#include "protobuf/grpc/client.h"
#include "protobuf/grpc/serialization.h"
#include "protobuf/torvan_go.h"

namespace {

namespace fs = std::filesystem;
namespace base = torvan::base;
namespace pb = torvan::protobuf;
namespace pg = torvan::protobuf::grpc;
using Clock = std::chrono::steady_clock;
using BB = ::grpc::ByteBuffer;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int FreePort() {
  // The kernel's next ephemeral port is free often enough for a benchmark.
  static int next = 20000 + (::getpid() % 20000);
  return next++;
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
double CpuSecs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto r = all.rfind(')');
  if (r == std::string::npos) return 0;
  std::istringstream ss(all.substr(r + 2));
  std::string f;
  long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    ss >> f;
    if (i == 14) ut = std::atol(f.c_str());
    if (i == 15) st = std::atol(f.c_str());
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
// Context switches of the process's live threads, voluntary or not.
long Switches(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.find("ctxt_switches:") != std::string::npos) n += std::atol(line.substr(line.find(':') + 1).c_str());
  }
  return n;
}
// The same by thread name: where the switches happen (grpc's threads, the
// task workers, grpc's executor).
std::map<std::string, long> SwitchesByName(pid_t pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::ifstream(e.path() / "comm") >> name;
    std::ifstream in(e.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.find("ctxt_switches:") != std::string::npos)
        // Involuntary ones (preempted while running) marked apart.
        out[(name.empty() ? "?" : name) + (line.rfind("nonvoluntary", 0) == 0 ? "(nv)" : "")] +=
            std::atol(line.substr(line.find(':') + 1).c_str());
  }
  return out;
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

  std::shared_ptr<::grpc::Channel> Channel(int i) const { return channels[static_cast<size_t>(i) % channels.size()]; }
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
  std::ofstream(s.dir / "config.yaml") << "Api:\n  Port: " << FreePort() << "\nLog:\n  Level: 3\nBroker:\n  MonitoringPort: "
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

// ---- events: one sender stream, n subscriber streams (or one group of n)

double Events(Server& s, int n, bool group, const std::string& tag) {
  const std::string channel = "bench.events." + tag;
  std::atomic<int64_t> measured{0};
  std::vector<std::atomic<int>> probes(static_cast<size_t>(n));
  std::vector<std::unique_ptr<::grpc::ClientContext>> ctxs;
  std::vector<std::thread> readers;
  for (int i = 0; i < n; ++i) {
    ctxs.push_back(std::make_unique<::grpc::ClientContext>());
    pb::Subscribe sub;
    sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
    sub.Channel = channel;
    sub.ClientID = "sub-" + std::to_string(i);
    if (group) sub.Group = "g";
    auto client = pg::NewTorvanClient(s.Channel(i));
    auto st = client->SubscribeToEvents(ctxs.back().get(), sub);
    if (!st) continue;
    readers.emplace_back([st = std::shared_ptr(std::move(*st)), &measured, &probes, i] {
      while (auto ev = st->Recv()) {
        if (ev->Metadata == "probe")
          probes[static_cast<size_t>(i)].fetch_add(1);
        else
          measured.fetch_add(1);
      }
    });
  }
  ::grpc::ClientContext sctx;
  auto sender = s.client->SendEventsStream(&sctx);
  if (!sender) return 0;
  pb::Event ev;
  ev.Channel = channel;
  ev.ClientID = "sender";
  // Probes until every subscriber (for a group: the group) has one.
  ev.Metadata = "probe";
  for (int i = 0; i < 2000; ++i) {
    (*sender)->Send(ev);
    base::SleepFor(std::chrono::milliseconds(5));
    int ready = 0;
    for (auto& p : probes) ready += p.load() > 0;
    if (group ? ready > 0 : ready == n) break;
  }
  base::SleepFor(std::chrono::milliseconds(200));
  const int64_t k = 200000;
  const int64_t want = group ? k : k * n;
  ev.Metadata = "m";
  ev.Body = std::string(64, 'x');
  auto t0 = Clock::now();
  for (int64_t i = 0; i < k; ++i) (*sender)->Send(ev);
  // Until every event arrived. One that torvan dropped for a subscriber that
  // took nothing for its write deadline never comes: the wait then ends once
  // nothing arrived for 3 s, and the rate is over the time to the last
  // arrival, the loss told on its own line.
  int64_t seen = -1;
  auto moved = Clock::now();
  while (measured.load() < want && Clock::now() - t0 < std::chrono::seconds(30)) {
    if (const int64_t m = measured.load(); m != seen) {
      seen = m;
      moved = Clock::now();
    } else if (Clock::now() - moved > std::chrono::seconds(3)) {
      break;
    }
    base::SleepFor(std::chrono::milliseconds(1));
  }
  const auto end = measured.load() == want ? Clock::now() : moved;
  double rate = static_cast<double>(measured.load()) / Secs(end - t0);
  if (measured.load() < want)
    std::printf("  %s: %lld of %lld events arrived\n", s.name.c_str(), static_cast<long long>(measured.load()),
                static_cast<long long>(want));
  (*sender)->CloseSend();
  sctx.TryCancel();
  for (auto& c : ctxs) c->TryCancel();
  for (auto& r : readers) r.join();
  return rate;
}

// ---- events-store sends: results per second over one stream (many in
// flight) and from 16 unary senders, with the server's CPU per result and the
// count answered Sent:true (which means stored where the server waits for
// the store's answer)

// n unary senders, each on a client of one of the server's connections,
// each calling the sender make(client, i) returns until 3 s have passed;
// returns the seconds taken.
template <class Make>
double RunSenders(Server& s, int n, Make make) {
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  const auto until = t0 + std::chrono::seconds(3);
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] {
      auto send = make(pg::NewTorvanClient(s.Channel(i)), i);
      while (Clock::now() < until) send();
    });
  for (auto& t : ts) t.join();
  return Secs(Clock::now() - t0);
}

struct StoreRun {
  double rate = 0, cpu_us = 0;
  int64_t sent = 0, answered = 0;
};

StoreRun StoreSends(Server& s, const std::string& tag) {
  ::grpc::ClientContext ctx;
  auto st = s.client->SendEventsStream(&ctx);
  if (!st) return {};
  const int k = 50000;
  std::atomic<int> results{0}, sent{0};
  std::thread reader([&] {
    while (auto r = (*st)->Recv()) {
      if (r->Sent) sent.fetch_add(1);
      results.fetch_add(1);
    }
  });
  pb::Event ev;
  ev.Channel = "bench.store." + tag;
  ev.ClientID = "store-sender";
  ev.Store = true;
  ev.Body = std::string(64, 'x');
  const double cpu0 = CpuSecs(s.pid);
  auto t0 = Clock::now();
  for (int i = 0; i < k; ++i) (*st)->Send(ev);
  while (results.load() < k && Clock::now() - t0 < std::chrono::seconds(60))
    base::SleepFor(std::chrono::milliseconds(1));
  StoreRun out;
  out.rate = results.load() / Secs(Clock::now() - t0);
  out.answered = results.load();
  out.sent = sent.load();
  out.cpu_us = out.answered ? (CpuSecs(s.pid) - cpu0) * 1e6 / static_cast<double>(out.answered) : 0;
  (*st)->CloseSend();
  ctx.TryCancel();
  reader.join();
  return out;
}

StoreRun StoreUnarySends(Server& s, const std::string& tag) {
  std::atomic<int64_t> answered{0}, sent{0};
  const double cpu0 = CpuSecs(s.pid);
  const double secs = RunSenders(s, 16, [&](std::shared_ptr<pg::TorvanClient> c, int i) {
    pb::Event ev;
    ev.Channel = "bench.store.unary." + tag;
    ev.ClientID = "store-unary-" + std::to_string(i);
    ev.Store = true;
    ev.Body = std::string(64, 'x');
    return [&answered, &sent, c, ev] {
      ::grpc::ClientContext ctx;
      auto r = c->SendEvent(&ctx, ev);
      if (!r) return;
      answered.fetch_add(1);
      if (r->Sent) sent.fetch_add(1);
    };
  });
  StoreRun out;
  out.answered = answered.load();
  out.sent = sent.load();
  out.rate = out.answered / secs;
  out.cpu_us = out.answered ? (CpuSecs(s.pid) - cpu0) * 1e6 / static_cast<double>(out.answered) : 0;
  return out;
}

// ---- command round trips through a responder stream

struct Rtt {
  double p50_us = 0, p99_us = 0, rate = 0;
  // What one round trip costs the server: CPU and thread switches.
  double cpu_us = 0, switches = 0;
  std::map<std::string, double> switches_by_name;  // per round trip
};

Rtt Commands(Server& s, int askers, const std::string& tag) {
  const std::string channel = "bench.commands." + tag;
  ::grpc::ClientContext rctx;
  pb::Subscribe sub;
  sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Commands;
  sub.Channel = channel;
  sub.ClientID = "responder";
  auto rs = s.client->SubscribeToRequests(&rctx, sub);
  if (!rs) return {};
  auto rclient = pg::NewTorvanClient(s.Channel(1));
  std::thread responder([&, st = std::shared_ptr(std::move(*rs))] {
    while (auto r = st->Recv()) {
      pb::Response res;
      res.RequestID = r->RequestID;
      res.ReplyChannel = r->ReplyChannel;
      res.ClientID = "responder";
      res.Executed = true;
      ::grpc::ClientContext c;
      (void)rclient->SendResponse(&c, res);
    }
  });
  auto ask = [&](pg::TorvanClient& c, int64_t id, int timeout_ms = 10000) {
    pb::Request req;
    req.RequestTypeData = pb::Request_RequestType::Command;
    req.RequestID = "r" + std::to_string(id);
    req.Channel = channel;
    req.ClientID = "asker";
    req.Timeout = timeout_ms;
    req.Body = "do";
    ::grpc::ClientContext ctx;
    return static_cast<bool>(c.SendRequest(&ctx, req));
  };
  // Until the responder is subscribed: an ask before that waits out its
  // time-out.
  for (int i = 0; i < 500 && !ask(*s.client, -1 - i, 200); ++i) base::SleepFor(std::chrono::milliseconds(10));
  std::vector<std::vector<int64_t>> lat(static_cast<size_t>(askers));
  std::vector<std::shared_ptr<pg::TorvanClient>> clients;
  for (int a = 0; a < askers; ++a) clients.push_back(pg::NewTorvanClient(s.Channel(2 + a)));
  // Each asker asks for a while before the timed run, so that it measures
  // the server under way: the first asks after an idle spell wait for
  // sleeping threads, and on a virtual machine for CPUs the host has taken
  // away (a millisecond each here, for tens of milliseconds).
  std::vector<std::thread> ts;
  for (int a = 0; a < askers; ++a)
    ts.emplace_back([&, a] {
      for (auto end = Clock::now() + std::chrono::milliseconds(200); Clock::now() < end;) ask(*clients[static_cast<size_t>(a)], -1000000 - a);
    });
  for (auto& t : ts) t.join();
  ts.clear();
  const double cpu0 = CpuSecs(s.pid);
  const long sw0 = Switches(s.pid);
  const auto by_name0 = SwitchesByName(s.pid);
  auto t0 = Clock::now();
  const auto until = t0 + std::chrono::seconds(3);
  for (int a = 0; a < askers; ++a)
    ts.emplace_back([&, a] {
      auto& c = clients[static_cast<size_t>(a)];
      for (int64_t i = 0; Clock::now() < until; ++i) {
        auto b = Clock::now();
        if (!ask(*c, a * 10000000 + i)) continue;
        lat[static_cast<size_t>(a)].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - b).count());
      }
    });
  for (auto& t : ts) t.join();
  double el = Secs(Clock::now() - t0);
  const double cpu = CpuSecs(s.pid) - cpu0;
  const long sw = Switches(s.pid) - sw0;
  auto by_name = SwitchesByName(s.pid);
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Rtt out;
  if (!all.empty()) {
    // The round trip at a share of them, in thousandths, in µs.
    auto at = [&](size_t permille) { return all[all.size() * permille / 1000] / 1000.0; };
    out.p50_us = at(500);
    out.p99_us = at(990);
    // This run's spread: where its tail starts.
    std::printf("  %s commands, %d asker(s): %zu round trips, p50 %.0f p90 %.0f p95 %.0f p99 %.0f p99.9 %.0f max %.0f us\n",
                s.name.c_str(), askers, all.size(), out.p50_us, at(900), at(950), out.p99_us, at(999),
                all.back() / 1000.0);
    out.rate = all.size() / el;
    out.cpu_us = cpu * 1e6 / static_cast<double>(all.size());
    out.switches = static_cast<double>(sw) / static_cast<double>(all.size());
    // Threads that ended meanwhile drop out, so a name may come out below
    // zero; such figures are left out.
    for (auto& [name, n] : by_name) {
      auto it = by_name0.find(name);
      const double d = static_cast<double>(n - (it == by_name0.end() ? 0 : it->second)) / static_cast<double>(all.size());
      if (d > 0) out.switches_by_name[name] = d;
    }
  }
  rctx.TryCancel();
  responder.join();
  return out;
}

// ---- 100 concurrent unary queue senders

struct Senders {
  double rate = 0;
  size_t threads_created = 0;
  std::map<std::string, int> created_by_name;  // what the new threads are called
};

Senders QueueSenders(Server& s, const std::string& tag) {
  const auto start = Tids(s.pid);
  std::map<long, std::string> seen;
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    while (!stop.load()) {
      for (long t : Tids(s.pid))
        if (!start.count(t) && !seen.count(t)) seen[t] = ThreadName(s.pid, t);
      base::SleepFor(std::chrono::milliseconds(2));
    }
  });
  std::atomic<int64_t> sent{0};
  const double secs = RunSenders(s, 100, [&](std::shared_ptr<pg::TorvanClient> c, int i) {
    pb::QueueMessage m;
    m.Channel = "bench.queue." + tag;
    m.ClientID = "qs-" + std::to_string(i);
    m.Body = std::string(64, 'x');
    return [&sent, c, m] {
      ::grpc::ClientContext ctx;
      auto r = c->SendQueueMessage(&ctx, m);
      if (r && !r->IsError) sent.fetch_add(1);
    };
  });
  Senders out;
  out.rate = sent.load() / secs;
  stop.store(true);
  watch.join();
  out.threads_created = seen.size();
  for (auto& [t, name] : seen) out.created_by_name[name]++;
  return out;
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
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::ifstream(e.path() / "comm") >> name;
    std::ifstream in(e.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    auto r = all.rfind(')');
    if (r == std::string::npos) continue;
    std::istringstream ss(all.substr(r + 2));
    std::string f;
    long t = 0;
    for (int i = 3; i <= 15; ++i) {
      ss >> f;
      if (i == 14 || i == 15) t += std::atol(f.c_str());
    }
    out[name.empty() ? "?" : name] += static_cast<double>(t) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return out;
}

struct Idle {
  double kib_per_stream = 0, idle_cores = 0, idle_switches = 0, fanout_ms = 0;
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

Idle IdleStreams(Server& s, const std::string& tag) {
  constexpr int kStreams = 10000, kOneChannel = 1000, kOneChannelEvents = 50;
  std::vector<std::unique_ptr<::grpc::GenericStub>> stubs;
  for (int i = 0; i < 16; ++i) stubs.push_back(std::make_unique<::grpc::GenericStub>(s.Channel(i)));
  base::SleepFor(std::chrono::milliseconds(300));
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
  // One event per channel, all 10,000 sent at once.
  const int before = got.load();
  auto t0 = Clock::now();
  for (int i = 0; i < kStreams; ++i) send(channel(i));
  out.fanout_ms = WaitFor(got, before + kStreams, t0);
  if (out.fanout_ms < 0) std::printf("  %s: %d of %d streams got their event\n", s.name.c_str(), got.load() - before, kStreams);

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
// pick single events cases.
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
  std::vector<std::string> kinds = {"bare", "torvan"};
  if (std::getenv("TORVAN_PREVIOUS_BINARY")) kinds.push_back("previous");
  for (int r = 0; r < rounds; ++r) {
    // Each round starts with another server.
    std::rotate(kinds.begin(), kinds.begin() + (r % static_cast<int>(kinds.size())), kinds.end());
    for (const auto& kind : kinds) {
      Server s = Start(kind, self, server_cpus);
      std::string tag = std::to_string(r);
      // First, while the process is fresh: its resident memory grows by
      // what the streams hold.
      if (Wanted("idle")) {
        auto idle = IdleStreams(s, tag);
        put("10k idle streams: KiB per stream", s.name, idle.kib_per_stream);
        put("10k idle streams: idle cores", s.name, idle.idle_cores);
        put("10k idle streams: idle switches/s", s.name, idle.idle_switches);
        put("10k idle streams: one event each, ms", s.name, idle.fanout_ms);
        put("1k subscribers of one channel: event, ms", s.name, idle.one_channel_ms);
        put("1k subscribers: server CPU us/delivery", s.name, idle.one_channel_cpu_us);
        put("idle streams: failed streams", s.name, idle.failed);
      }
      // "events" runs the three events cases; "events1", "events8" and
      // "group8" one of them each.
      if (Wanted("events") || Wanted("events1")) put("events 1->1 msgs/s", s.name, Events(s, 1, false, tag + "a"));
      if (Wanted("events") || Wanted("events8")) put("events 1->8 msgs/s", s.name, Events(s, 8, false, tag + "b"));
      if (Wanted("events") || Wanted("group8"))
        put("events group of 8 msgs/s", s.name, Events(s, 8, true, tag + "c"));
      if (Wanted("store")) {
        for (bool unary : {false, true}) {
          auto st = unary ? StoreUnarySends(s, tag) : StoreSends(s, tag);
          const std::string what = unary ? "events-store 16 unary senders" : "events-store stream";
          put(what + " sends/s", s.name, st.rate);
          put(what + ": server CPU us per send", s.name, st.cpu_us);
          if (st.sent != st.answered)
            std::printf("  %s %s: %lld of %lld answered Sent:true\n", s.name.c_str(), what.c_str(),
                        static_cast<long long>(st.sent), static_cast<long long>(st.answered));
        }
      }
      if (Wanted("commands")) {
        auto c1 = Commands(s, 1, tag + "a");
        put("command 1 asker p50 us", s.name, c1.p50_us);
        put("command 1 asker p99 us", s.name, c1.p99_us);
        put("command 1 asker: server CPU us per call", s.name, c1.cpu_us);
        put("command 1 asker: server switches per call", s.name, c1.switches);
        std::printf("  %s switches per round trip by thread:", s.name.c_str());
        for (auto& [name, d] : c1.switches_by_name) std::printf(" %s %.1f", name.c_str(), d);
        std::printf("\n");
        put("command 8 askers /s", s.name, Commands(s, 8, tag + "b").rate);
      }
      if (Wanted("queue")) {
        auto q = QueueSenders(s, tag);
        put("100 queue senders /s", s.name, q.rate);
        put("100 queue senders: threads created", s.name, static_cast<double>(q.threads_created));
        if (!q.created_by_name.empty()) {
          std::printf("  %s created during the queue senders:", s.name.c_str());
          for (auto& [name, k] : q.created_by_name) std::printf(" %s x%d", name.c_str(), k);
          std::printf("\n");
        }
      }
      Stop(s);
      std::printf("round %d %s done\n", r + 1, kind.c_str());
      std::fflush(stdout);
    }
  }
  const bool prev = res.begin() != res.end() && res.begin()->second.count("previous");
  std::printf("\n%-40s %12s %12s %8s", "case (median of rounds)", "torvan", "bare", "t/bare");
  if (prev) std::printf(" %12s %8s", "previous", "t/prev");
  std::printf("\n");
  for (auto& name : order) {
    double t = Median(res[name]["torvan"]), b = Median(res[name]["bare"]);
    // Small figures (idle cores) need more places.
    const int places = std::max(std::abs(t), std::abs(b)) < 10 ? 3 : 1;
    std::printf("%-40s %12.*f %12.*f %8.2f", name.c_str(), places, t, places, b, b != 0 ? t / b : 0.0);
    if (prev) {
      double p = Median(res[name]["previous"]);
      std::printf(" %12.*f %8.2f", places, p, p != 0 ? t / p : 0.0);
    }
    std::printf("\n");
  }
  return 0;
}
