// A real torvan process under a steady mixed load of all five patterns, its
// resident memory sampled as it goes: the slope over the last part of the
// run says whether something still grows, and a burst held by a slow
// consumer, then drained, says whether the memory it took is given back.
//
//   TORVAN_BINARY_DIR=build build/bench/soak/bench_soak
//       [--minutes 30] [--sample-secs 30] [--window-minutes 10] [--burst 20000]
//       [--rotate-secs 60]
//
// Load (bounded rates, loopback only): events to a subscriber stream,
// events-store sends to a subscriber stream, command and query round trips
// to a responder, queue sends drained by pulls. Every minute each subscriber,
// responder and puller is replaced by one with a new client id, as clients
// of a broker come and go, the new subscriber or responder a second before
// the old one leaves (--rotate-secs sets the period; 0 keeps them, which
// leaves out what the server keeps per client id). Each error is counted
// under its pattern and printed at the end with what it said. Prints RSS every sample,
// split into anonymous and file-mapped memory and the anonymous part by the
// mapping that holds it (the allocator's heaps, task and thread stacks, the
// rest), beside the heap in use and free by the allocator's count, the live
// tasks, the series and the client ids that the server's metrics name; the
// least-squares slope over the last window (MiB/min, the bound being 0.05)
// of each, with the heap's slope per new client id, and the server's CPU
// over that window (what keeps memory down must not cost CPU); then the burst:
// RSS before, while a paused events-store subscriber and a paused events
// subscriber hold it, and after they read it all and the process had 45 s
// to give it back (the bound being within 20 % of the level before).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/timer.h"
#include "protobuf/grpc/client.h"
#include "protobuf/torvan_go.h"

namespace {

namespace fs = std::filesystem;
namespace base = torvan::base;
namespace pb = torvan::protobuf;
namespace pg = torvan::protobuf::grpc;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A port the kernel picks on the loopback interface, closed again for the
// server to take: two soaks at once (or any other server here) never meet on
// one, as ports counted up from the process id did.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  if (port == 0) {
    std::fprintf(stderr, "no free port\n");
    std::exit(1);
  }
  return port;
}

// The process's resident memory in MiB: all of it, the part of it that is
// anonymous and the part that is file-mapped (the program, databases); and
// the anonymous part by the kind of mapping that holds it, from smaps: the
// allocator's heaps (the main heap and the arenas, which start on a 64 MiB
// boundary with their reserve behind them), stacks (right above a one-page
// guard: tasks' of 252 KiB, threads' of a MiB or more) and the rest (blocks
// mapped on their own, libraries' data).
struct Resident {
  double rss = 0, anon = 0, file = 0;
  double heap = 0, taskStacks = 0, threadStacks = 0, otherAnon = 0;
};
// The totals, from status alone (cheap: smaps walks every mapping).
Resident ResidentTotals(pid_t pid) {
  Resident r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) r.rss = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("RssAnon:", 0) == 0) r.anon = std::atof(line.c_str() + 8) / 1024.0;
    if (line.rfind("RssFile:", 0) == 0) r.file = std::atof(line.c_str() + 8) / 1024.0;
  }
  return r;
}
Resident ResidentOf(pid_t pid) {
  Resident r = ResidentTotals(pid);
  struct Map {
    uint64_t lo = 0, hi = 0;
    bool none = false;  // no access: a guard or a reserve
    std::string path;
    double anonKiB = 0;
  };
  std::vector<Map> maps;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Anonymous:", 0) == 0) {
      if (!maps.empty()) maps.back().anonKiB = std::atof(line.c_str() + 10);
      continue;
    }
    auto dash = line.find('-'), sp = line.find(' ');
    if (dash == std::string::npos || sp == std::string::npos || dash > sp || line[sp - 1] == ':') continue;
    Map m;
    m.lo = std::strtoull(line.c_str(), nullptr, 16);
    m.hi = std::strtoull(line.c_str() + dash + 1, nullptr, 16);
    m.none = line.compare(sp + 1, 3, "---") == 0;
    // address perms offset dev inode [path]
    size_t at = sp;
    for (int field = 0; field < 4 && at != std::string::npos; field++) at = line.find(' ', line.find_first_not_of(' ', at));
    if (at != std::string::npos && (at = line.find_first_not_of(' ', at)) != std::string::npos) m.path = line.substr(at);
    maps.push_back(std::move(m));
  }
  constexpr uint64_t kArenaAlign = 64ull << 20, kPage = 4096;
  for (size_t i = 0; i < maps.size(); i++) {
    const Map& m = maps[i];
    if (m.anonKiB == 0 || m.none) continue;
    const double mib = m.anonKiB / 1024.0;
    const uint64_t size = m.hi - m.lo;
    const bool guarded = i > 0 && maps[i - 1].none && maps[i - 1].hi == m.lo && maps[i - 1].hi - maps[i - 1].lo == kPage;
    const bool reserveBehind = i + 1 < maps.size() && maps[i + 1].none && maps[i + 1].lo == m.hi;
    if (m.path == "[heap]") r.heap += mib;
    else if (!m.path.empty()) r.otherAnon += mib;  // a file's private pages, [stack]
    else if (m.lo % kArenaAlign == 0 && (reserveBehind || size == kArenaAlign)) r.heap += mib;
    else if (guarded && size == (256u << 10) - kPage) r.taskStacks += mib;
    else if (guarded && size >= (1u << 20)) r.threadStacks += mib;
    else r.otherAnon += mib;
  }
  return r;
}
double RssMiB(pid_t pid) { return ResidentTotals(pid).rss; }

// The CPU time the process has used (user and system), in seconds.
double CpuSecs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // "pid (name) S ..." : utime and stime are the 12th and 13th fields after the name.
  const auto p = stat.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(stat.substr(p + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 1; i <= 13 && in >> field; i++) {
    if (i == 12) utime = std::atof(field.c_str());
    if (i == 13) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The body of GET `path` on the loopback port, or empty (bounded: 5 s to
// connect and to read, 16 MiB at most).
std::string HttpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      for (ssize_t n; out.size() < (16u << 20) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    }
  }
  ::close(fd);
  auto body = out.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : out.substr(body + 4);
}

// What the server's own metrics say of its memory and of the records that
// follow client ids: heap bytes in use, and the client ids its series name.
struct Figures {
  double heapMiB = 0;
  double tasks = 0;
  double systemMiB = 0;  // heap memory taken from the system (free beside it: system less in use)
  size_t series = 0;
  size_t clientIds = 0;
};
Figures ReadFigures(int port) {
  Figures f;
  std::string text = HttpGet(port, "/metrics");
  std::vector<std::string> ids;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.rfind("runtime_memory_allocated_bytes ", 0) == 0)
      f.heapMiB = std::atof(std::string(line.substr(31)).c_str()) / (1024.0 * 1024.0);
    if (line.rfind("runtime_memory_system_bytes ", 0) == 0)
      f.systemMiB = std::atof(std::string(line.substr(28)).c_str()) / (1024.0 * 1024.0);
    if (line.rfind("runtime_tasks ", 0) == 0) f.tasks = std::atof(std::string(line.substr(14)).c_str());
    if (line.rfind("torvan_", 0) != 0) continue;
    f.series++;
    auto at = line.find("client_id=\"");
    if (at == std::string_view::npos) continue;
    at += 11;
    auto close = line.find('"', at);
    if (close != std::string_view::npos && close > at) ids.emplace_back(line.substr(at, close - at));
  }
  std::sort(ids.begin(), ids.end());
  f.clientIds = static_cast<size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
  return f;
}

struct Torvan {
  pid_t pid = -1;
  int metricsPort = 0;
  fs::path dir;
  std::shared_ptr<::grpc::Channel> channel;
  std::shared_ptr<pg::TorvanClient> client;
};

Torvan Start() {
  Torvan t;
  const int port = FreePort();
  t.dir = fs::temp_directory_path() / ("torvan-soak-" + std::to_string(::getpid()));
  fs::remove_all(t.dir);
  fs::create_directories(t.dir);
  t.metricsPort = FreePort();
  std::ofstream(t.dir / "config.yaml") << "Api:\n  Port: " << FreePort() << "\n  MetricsPort: " << t.metricsPort
                                       << "\nLog:\n  Level: 4\nBroker:\n  MonitoringPort: " << FreePort()
                                       << "\nConnectors:\n  Grpc:\n    Port: \"" << port
                                       << "\"\n  Rest:\n    Enable: false\n";
  const char* bindir = std::getenv("TORVAN_BINARY_DIR");
  std::string bin = fs::absolute(std::string(bindir ? bindir : ".") + "/src/torvan").string();
  t.pid = fork();
  if (t.pid == 0) {
    if (chdir(t.dir.c_str()) != 0) _exit(127);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(bin.c_str(), bin.c_str(), nullptr);
    _exit(127);
  }
  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  t.channel = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials(),
                                          args);
  t.client = pg::NewTorvanClient(t.channel);
  for (int i = 0; i < 600; ++i) {
    ::grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 500ms);
    if (t.client->Ping(&c, pb::Empty())) return t;
    base::SleepFor(100ms);
  }
  std::fprintf(stderr, "torvan did not start (%s)\n", bin.c_str());
  std::exit(1);
}

void Stop(Torvan& t) {
  t.client.reset();
  t.channel.reset();
  kill(t.pid, SIGTERM);
  for (int i = 0; i < 600 && waitpid(t.pid, nullptr, WNOHANG) != t.pid; ++i) base::SleepFor(50ms);
  if (waitpid(t.pid, nullptr, WNOHANG) == 0) {
    kill(t.pid, SIGKILL);
    waitpid(t.pid, nullptr, 0);
  }
  fs::remove_all(t.dir);
}

std::unique_ptr<::grpc::ClientContext> Ctx(std::chrono::milliseconds d = 5000ms) {
  auto c = std::make_unique<::grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + d);
  return c;
}

// Runs fn about `rate` times a second until stop.
void Paced(const std::atomic<bool>& stop, int rate, const std::function<void(uint64_t)>& fn) {
  auto next = Clock::now();
  const auto every = std::chrono::nanoseconds(1'000'000'000 / rate);
  for (uint64_t i = 0; !stop.load(); i++) {
    fn(i);
    next += every;
    auto now = Clock::now();
    if (next > now) std::this_thread::sleep_for(next - now);
    else if (now - next > 1s) next = now;  // behind: no catch-up burst
  }
}

// Seconds each subscriber, responder and puller keeps its client id
// (--rotate-secs; 0: for the whole run, which leaves out what the records
// kept per client id cost).
int g_rotateSecs = 60;

// The counts of one pattern, and the text of each kind of error it met with
// how often (printed at the end: an error is told by what it said).
struct Counters {
  std::atomic<int64_t> sent{0}, received{0}, errors{0};
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> kinds;
  void Error(std::string text) {
    errors++;
    std::lock_guard lock(mu);
    for (auto& [t, n] : kinds)
      if (t == text) {
        n++;
        return;
      }
    if (kinds.size() < 20) kinds.emplace_back(std::move(text), 1);
  }
};

// Client ids of streaming connections take letters, digits, - and _.
std::string IdOf(const std::string& prefix, std::string channel, int gen) {
  std::replace(channel.begin(), channel.end(), '.', '-');
  return prefix + channel + "-" + std::to_string(gen);
}

// Streams opened by open(ctx, gen), each replaced after a minute by the
// next generation (a new client id), every item read handed to each; a
// stream that cannot be opened, or reads nothing, is an error. Each
// generation reads on a thread of its own, and the next one is opened a
// second before the last is cancelled, as a client handing over to its
// successor would. Replaced the other way round, a request sent while the
// only responder was leaving, or before the next one came, found none and
// timed out: about one per replacement, counted as an error though the
// server did what it must.
template <class Open, class Each>
void Rotating(const std::atomic<bool>& stop, Counters& c, Open open, Each each) {
  auto run = [&](::grpc::ClientContext* ctx, int gen) {
    auto st = open(ctx, gen);
    if (!st) {
      c.Error("subscribe: " + st.error().Text());
      return;
    }
    int64_t got = 0;
    while (auto item = (*st)->Recv()) {
      got++;
      each(*item, gen);
    }
    if (got == 0 && !stop.load()) c.Error("a stream read nothing");
  };
  auto ctx = std::make_unique<::grpc::ClientContext>();
  std::thread reader(run, ctx.get(), 0);
  for (int gen = 1;; gen++) {
    for (int i = 0; (g_rotateSecs == 0 || i < g_rotateSecs * 10) && !stop.load(); i++) base::SleepFor(100ms);
    if (stop.load()) break;
    auto next = std::make_unique<::grpc::ClientContext>();
    std::thread nextReader(run, next.get(), gen);
    base::SleepFor(1s);
    ctx->TryCancel();
    reader.join();
    ctx = std::move(next);
    reader = std::move(nextReader);
  }
  ctx->TryCancel();
  reader.join();
}

// An events or events-store subscriber.
void Subscriber(const std::atomic<bool>& stop, const Torvan& t, pb::Subscribe_SubscribeType type,
                const std::string& channel, Counters& c) {
  Rotating(
      stop, c,
      [&](::grpc::ClientContext* ctx, int gen) {
        pb::Subscribe s;
        s.SubscribeTypeData = type;
        s.ClientID = IdOf("soak-sub-", channel, gen);
        s.Channel = channel;
        if (type == pb::Subscribe_SubscribeType::EventsStore) {
          s.Group = "g";
          s.EventsStoreTypeData = pb::Subscribe_EventsStoreType::StartNewOnly;
        }
        return t.client->SubscribeToEvents(ctx, s);
      },
      [&](const pb::EventReceive&, int) { c.received++; });
}

// A responder of commands or queries.
void Responder(const std::atomic<bool>& stop, const Torvan& t, bool command, const std::string& channel,
               Counters& c) {
  Rotating(
      stop, c,
      [&](::grpc::ClientContext* ctx, int gen) {
        pb::Subscribe s;
        s.SubscribeTypeData = command ? pb::Subscribe_SubscribeType::Commands : pb::Subscribe_SubscribeType::Queries;
        s.ClientID = IdOf("soak-responder-", channel, gen);
        s.Channel = channel;
        return t.client->SubscribeToRequests(ctx, s);
      },
      [&](const pb::Request& req, int gen) {
        pb::Response r;
        r.ClientID = IdOf("soak-responder-", channel, gen);
        r.RequestID = req.RequestID;
        r.ReplyChannel = req.ReplyChannel;
        r.Metadata = "answer";
        r.Body = std::string(128, 'r');
        r.Executed = true;
        auto rc = Ctx();
        if (auto sent = t.client->SendResponse(rc.get(), r); !sent) c.Error("response: " + sent.error().Text());
      });
}

double Slope(const std::vector<std::pair<double, double>>& pts) {
  if (pts.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0, n = static_cast<double>(pts.size());
  for (auto& [x, y] : pts) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

int Arg(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return def;
}

// The burst: a paused events-store subscriber and a paused events subscriber
// while `n` events of 1 KiB go to each channel, then both read everything.
void Burst(const Torvan& t, int n) {
  const double before = RssMiB(t.pid);
  struct Paused {
    pb::Subscribe s;
    ::grpc::ClientContext ctx;
    std::unique_ptr<pg::Torvan_SubscribeToEventsClient> st;
  };
  Paused es, ev;
  es.s.SubscribeTypeData = pb::Subscribe_SubscribeType::EventsStore;
  es.s.ClientID = "soak-slow-es";
  es.s.Channel = "soak.burst.es";
  es.s.Group = "g";
  es.s.EventsStoreTypeData = pb::Subscribe_EventsStoreType::StartNewOnly;
  ev.s.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
  ev.s.ClientID = "soak-slow-ev";
  ev.s.Channel = "soak.burst.ev";
  for (Paused* p : {&es, &ev}) {
    auto st = t.client->SubscribeToEvents(&p->ctx, p->s);
    if (!st) {
      std::printf("burst: subscribe failed: %s\n", st.error().Text().c_str());
      return;
    }
    p->st = std::move(*st);
  }
  base::SleepFor(500ms);
  for (int i = 0; i < n; i++) {
    for (auto [channel, store] : {std::pair{"soak.burst.es", true}, std::pair{"soak.burst.ev", false}}) {
      pb::Event e;
      e.ClientID = "soak-burst-sender";
      e.Channel = channel;
      e.Store = store;
      e.Body = std::string(1024, 'b');
      auto c = Ctx();
      (void)t.client->SendEvent(c.get(), e);
    }
  }
  base::SleepFor(5s);
  const double held = RssMiB(t.pid);
  std::atomic<int64_t> got{0};
  std::vector<std::thread> readers;
  for (Paused* p : {&es, &ev})
    readers.emplace_back([p, &got] {
      while (p->st->Recv()) got++;
    });
  // Read until nothing came for 5 s (60 s at most).
  int64_t last = -1;
  for (int i = 0; i < 60 && got.load() != last; i += 5) {
    last = got.load();
    base::SleepFor(5s);
  }
  es.ctx.TryCancel();
  ev.ctx.TryCancel();
  for (auto& r : readers) r.join();
  const double drained = RssMiB(t.pid);
  base::SleepFor(45s);
  const double after = RssMiB(t.pid);
  std::printf("burst of %d events per subscriber: RSS before %.1f MiB, held %.1f, drained %.1f (%lld read), "
              "45 s later %.1f (%.0f %% of before; bound 120 %%)\n",
              n, before, held, drained, static_cast<long long>(got.load()), after, 100.0 * after / before);
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = Arg(argc, argv, "--minutes", 30);
  const int sampleSecs = Arg(argc, argv, "--sample-secs", 30);
  const int window = Arg(argc, argv, "--window-minutes", std::min(10, minutes));
  const int burst = Arg(argc, argv, "--burst", 20000);
  g_rotateSecs = std::max(0, Arg(argc, argv, "--rotate-secs", 60));
  signal(SIGPIPE, SIG_IGN);
  Torvan t = Start();

  std::atomic<bool> stop{false};
  Counters events, store, commands, queries, queues;
  std::vector<std::thread> load;
  const std::string body(256, 'x');
  for (int k = 0; k < 2; k++) {
    const std::string ch = "soak.events." + std::to_string(k), sch = "soak.store." + std::to_string(k);
    load.emplace_back(Subscriber, std::cref(stop), std::cref(t), pb::Subscribe_SubscribeType::Events, ch,
                      std::ref(events));
    load.emplace_back(Subscriber, std::cref(stop), std::cref(t), pb::Subscribe_SubscribeType::EventsStore, sch,
                      std::ref(store));
    load.emplace_back([&, ch, sch] {
      Paced(stop, 200, [&](uint64_t i) {
        for (auto [channel, isStore, c] : {std::tuple{ch, false, &events}, std::tuple{sch, true, &store}}) {
          pb::Event e;
          e.ClientID = "soak-sender";
          e.Channel = channel;
          e.Store = isStore;
          e.Metadata = std::to_string(i);
          e.Body = body;
          auto ctx = Ctx();
          auto r = t.client->SendEvent(ctx.get(), e);
          if (r && r->Sent) c->sent++;
          else c->Error(r ? "send: " + r->Error : "send: " + r.error().Text());
        }
      });
    });
  }
  for (auto [command, c] : {std::pair{true, &commands}, std::pair{false, &queries}}) {
    const std::string ch = command ? "soak.commands" : "soak.queries";
    load.emplace_back(Responder, std::cref(stop), std::cref(t), command, ch, std::ref(*c));
    load.emplace_back([&, command, c, ch] {
      base::SleepFor(1s);
      Paced(stop, 100, [&](uint64_t i) {
        pb::Request r;
        r.RequestTypeData = command ? pb::Request_RequestType::Command : pb::Request_RequestType::Query;
        r.ClientID = "soak-asker";
        r.Channel = ch;
        r.Metadata = std::to_string(i);
        r.Body = body;
        r.Timeout = 5000;  // the call waits longer, to see the server's answer to one that timed out
        if (!command && i % 2 == 0) {
          r.CacheKey = "key-" + std::to_string(i % 1000);
          r.CacheTTL = 10;
        }
        auto ctx = Ctx(6000ms);
        auto res = t.client->SendRequest(ctx.get(), r);
        if (res && res->Error.empty()) c->received++;
        else c->Error(res ? "request: " + res->Error : "request: " + res.error().Text());
      });
    });
  }
  load.emplace_back([&] {
    Paced(stop, 200, [&](uint64_t i) {
      pb::QueueMessage m;
      m.ClientID = "soak-queue-sender";
      m.Channel = "soak.queue." + std::to_string(i % 4);
      m.Body = body;
      auto ctx = Ctx();
      auto r = t.client->SendQueueMessage(ctx.get(), m);
      if (r && !r->IsError) queues.sent++;
      else queues.Error(r ? "queue send: " + r->Error : "queue send: " + r.error().Text());
    });
  });
  for (int k = 0; k < 4; k++)
    load.emplace_back([&, k] {
      for (int gen = 0; !stop.load(); gen++) {
        pb::ReceiveQueueMessagesRequest req;
        req.ClientID = "soak-puller-" + std::to_string(k) + "-" + std::to_string(g_rotateSecs ? gen / g_rotateSecs : 0);
        req.Channel = "soak.queue." + std::to_string(k);
        req.MaxNumberOfMessages = 100;
        req.WaitTimeSeconds = 1;
        auto ctx = Ctx(10000ms);
        auto r = t.client->ReceiveQueueMessages(ctx.get(), req);
        if (r && !r->IsError) queues.received += static_cast<int64_t>(r->Messages.size());
        else queues.Error(r ? "pull: " + r->Error : "pull: " + r.error().Text());
      }
    });

  std::printf("soak: %d min, RSS every %d s, slope over the last %d min (torvan pid %d)\n", minutes, sampleSecs, window,
              static_cast<int>(t.pid));
  // (minutes, MiB or count)
  std::vector<std::pair<double, double>> samples, anon, file, heap, ids, tasks, heapMaps, stacks, otherAnon, heapFree,
      cpu;
  const auto t0 = Clock::now();
  for (auto next = t0;; next += std::chrono::seconds(sampleSecs)) {
    std::this_thread::sleep_until(next);
    const double m = std::chrono::duration<double>(Clock::now() - t0).count() / 60.0;
    const Resident res = ResidentOf(t.pid);
    const Figures fig = ReadFigures(t.metricsPort);
    samples.emplace_back(m, res.rss);
    anon.emplace_back(m, res.anon);
    file.emplace_back(m, res.file);
    heap.emplace_back(m, fig.heapMiB);
    ids.emplace_back(m, static_cast<double>(fig.clientIds));
    tasks.emplace_back(m, fig.tasks);
    heapMaps.emplace_back(m, res.heap);
    stacks.emplace_back(m, res.taskStacks + res.threadStacks);
    otherAnon.emplace_back(m, res.otherAnon);
    heapFree.emplace_back(m, fig.systemMiB - fig.heapMiB);
    cpu.emplace_back(m, CpuSecs(t.pid));
    std::printf("t=%6.1f min  RSS %7.1f MiB (anon %6.1f: heaps %5.2f task stacks %4.2f thread stacks %4.2f other %4.2f; "
                "file %5.1f)  heap %6.2f MiB (free %4.2f)  tasks %.0f  series %zu  client ids %zu  "
                "events %lld/%lld  store %lld/%lld  commands %lld  queries %lld  queues %lld/%lld  errors %lld (events %lld store %lld commands %lld queries %lld queues %lld)\n",
                m, res.rss, res.anon, res.heap, res.taskStacks, res.threadStacks, res.otherAnon, res.file, fig.heapMiB,
                fig.systemMiB - fig.heapMiB, fig.tasks, fig.series, fig.clientIds,
                (long long)events.sent, (long long)events.received, (long long)store.sent,
                (long long)store.received, (long long)commands.received, (long long)queries.received,
                (long long)queues.sent, (long long)queues.received,
                (long long)(events.errors + store.errors + commands.errors + queries.errors + queues.errors),
                (long long)events.errors, (long long)store.errors, (long long)commands.errors,
                (long long)queries.errors, (long long)queues.errors);
    std::fflush(stdout);
    if (m >= minutes) break;
  }
  stop = true;
  for (auto& th : load) th.join();
  auto lastWindow = [&](const std::vector<std::pair<double, double>>& all) {
    std::vector<std::pair<double, double>> last;
    for (auto& s : all)
      if (s.first >= all.back().first - window) last.push_back(s);
    return last;
  };
  std::printf("RSS %.1f -> %.1f MiB; slope over the last %d min: %.3f MiB/min (bound 0.05)\n", samples.front().second,
              samples.back().second, window, Slope(lastWindow(samples)));
  std::printf("of it anonymous %.1f -> %.1f MiB, slope %.3f MiB/min; file-mapped %.1f -> %.1f MiB, slope %.3f MiB/min; "
              "tasks %.0f -> %.0f, slope %.2f/min\n",
              anon.front().second, anon.back().second, Slope(lastWindow(anon)), file.front().second,
              file.back().second, Slope(lastWindow(file)), tasks.front().second, tasks.back().second,
              Slope(lastWindow(tasks)));
  std::printf("anonymous by mapping, slope over the last %d min (MiB/min): heaps %.3f (free in them %.3f), stacks %.3f, "
              "other %.3f\n",
              window, Slope(lastWindow(heapMaps)), Slope(lastWindow(heapFree)), Slope(lastWindow(stacks)),
              Slope(lastWindow(otherAnon)));
  // The server's CPU beside its memory: what keeps the memory down must not
  // cost CPU under the same load.
  const auto cpuWindow = lastWindow(cpu);
  std::printf("server CPU over the last %d min: %.3f cores (%.1f s in all)\n", window,
              cpuWindow.size() > 1 ? (cpuWindow.back().second - cpuWindow.front().second) /
                                         ((cpuWindow.back().first - cpuWindow.front().first) * 60.0)
                                   : 0.0,
              cpu.back().second);
  // The part of the slope that the records kept per client id explain: the
  // heap's slope over the new client ids a minute.
  const double heapSlope = Slope(lastWindow(heap)), idRate = Slope(lastWindow(ids));
  std::printf("heap in use %.1f -> %.1f MiB; slope over the last %d min: %.3f MiB/min; %.1f new client ids/min "
              "(%.1f KiB of heap per client id)\n",
              heap.front().second, heap.back().second, window, heapSlope, idRate,
              idRate > 0 ? heapSlope * 1024.0 / idRate : 0.0);
  for (auto [name, c] : {std::pair{"events", &events}, std::pair{"store", &store}, std::pair{"commands", &commands},
                         std::pair{"queries", &queries}, std::pair{"queues", &queues}})
    for (auto& [text, n] : c->kinds) std::printf("errors of %s: %lld x %s\n", name, (long long)n, text.c_str());
  std::fflush(stdout);
  if (burst > 0) Burst(t, burst);
  Stop(t);
  return 0;
}
