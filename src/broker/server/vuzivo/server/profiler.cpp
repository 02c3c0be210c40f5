// The profiling listener: pages under /debug/pprof/ with what this runtime
// can tell of the process: the live tasks and their states, the threads,
// and the allocator's heap figures. There is no CPU or blocking profile: the
// runtime has no sampler, and one that walks task stacks from a signal is
// not cheap enough to keep in the server.
//
// The pages show the process's inner workings and the listener may be on
// every interface: like the stacks page of monitoring, only a peer on this
// machine's loopback gets them.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/go.h"
#include "base/tasks.h"
#include "broker/server/vuzivo/server/monitor.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

namespace {

constexpr std::string_view kProfPrefix = "/debug/pprof/";

// Leaves w.status alone, so error paths set it before calling. nosniff keeps a browser from
// treating text such as a thread's name as HTML.
void textPage(HTTPResponse& w, std::string body) {
  w.headers["Content-Type"] = "text/plain; charset=utf-8";
  w.headers["X-Content-Type-Options"] = "nosniff";
  w.body = std::move(body);
}

// The links are relative and resolve correctly only when the page's own address ends in a slash,
// as kProfPrefix does.
void indexPage(const HTTPRequest&, HTTPResponse& w) {
  w.headers["Content-Type"] = "text/html; charset=utf-8";
  w.body =
      "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "<a href=\"tasks\">tasks</a>: every live task, where it was started and what it waits on<br>\n"
      "<a href=\"threads\">threads</a>: the threads of the process, their state and CPU time<br>\n"
      "<a href=\"heap\">heap</a>: the allocator's figures (<a href=\"heap?format=xml\">per arena</a>)<br>\n"
      "<br>\nNo CPU or blocking profile: this runtime has no sampling profiler.\n</body>\n</html>\n";
}

void tasksPage(const HTTPRequest&, HTTPResponse& w) {
  // One snapshot feeds the total, the counts by state and the list, so the three agree with each
  // other. The map puts the states in alphabetical order.
  auto tasks = base::Tasks();
  std::map<std::string, size_t> byState;
  for (const auto& t : tasks) byState[t.state]++;
  std::string out = fmt::format("tasks: {}\n", tasks.size());
  for (const auto& [state, n] : byState) out += fmt::format("  {}: {}\n", state, n);
  for (const auto& t : tasks) out += fmt::format("\ntask {}: {}\n    {}\n", t.id, t.state, t.site);
  textPage(w, std::move(out));
}

// Reads to the end of the stream without asking for a size, since files under /proc report 0. A
// file that cannot be opened gives an empty string, which happens when a thread ends while the
// page is being built.
std::string readSmallFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct ThreadRow {
  long tid = 0;
  std::string name;
  // '?' and zero ticks are what the page shows for a thread whose stat could not be read.
  char state = '?';
  long long userTicks = 0, sysTicks = 0;
};

// /proc/self/task/<tid>/stat: "tid (name) S ..."; the name may hold
// blanks and parentheses, so the fields are counted after the last ')'.
ThreadRow threadRow(long tid) {
  ThreadRow r;
  r.tid = tid;
  std::string dir = "/proc/self/task/" + std::to_string(tid);
  r.name = readSmallFile(dir + "/comm");
  while (!r.name.empty() && (r.name.back() == '\n' || r.name.back() == '\r')) r.name.pop_back();
  std::string st = readSmallFile(dir + "/stat");
  // For "42 (a) b) S 1" the last ')' is the one after b, so the rest starts with " S 1" and the
  // state is still found.
  auto close = st.rfind(')');
  if (close == std::string::npos) return r;
  std::istringstream in(st.substr(close + 1));
  std::vector<std::string> f;
  for (std::string x; in >> x;) f.push_back(x);
  // After the name: state (field 2 of the file), then fields 3.. ; user and
  // system time are fields 13 and 14 counted from 0.
  if (!f.empty() && !f[0].empty()) r.state = f[0][0];
  // f[0] is field 2 of the file, so fields 13 and 14 are f[11] and f[12]. The size check ensures
  // that both exist.
  if (f.size() > 12) {
    r.userTicks = std::atoll(f[11].c_str());
    r.sysTicks = std::atoll(f[12].c_str());
  }
  return r;
}

void threadsPage(const HTTPRequest&, HTTPResponse& w) {
  std::vector<ThreadRow> rows;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long tid = std::strtol(e->d_name, &end, 10);
      // Keeps only entries that are numbers from end to end, which drops "." and "..". If the
      // directory cannot be opened, the page lists zero threads.
      if (end != e->d_name && *end == '\0') rows.push_back(threadRow(tid));
    }
    closedir(d);
  }
  // Ticks per second, used as a divisor below, so a failed or zero answer must be replaced. At
  // 100, a thread with 250 ticks shows 250 * 1000 / 100 = 2500 ms; multiplying first keeps the
  // fraction of a second.
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  std::string out = fmt::format("threads: {}\n", rows.size());
  out += fmt::format("task workers: {}; threads running tasks: {} ({} idle); live tasks: {}\n\n",
                     base::WorkerThreads(), base::PoolThreads(), base::PoolIdleThreads(), base::LiveTasks());
  out += fmt::format("{:<8} {:<5} {:>10} {:>10}  {}\n", "tid", "state", "user ms", "system ms", "name");
  for (const auto& r : rows)
    out += fmt::format("{:<8} {:<5} {:>10} {:>10}  {}\n", r.tid, r.state, r.userTicks * 1000 / hz,
                       r.sysTicks * 1000 / hz, r.name);
  textPage(w, std::move(out));
}

void heapPage(const HTTPRequest& r, HTTPResponse& w) {
  if (QueryValue(r.query, "format") == "xml") {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) {
      w.status = 500;
      return textPage(w, "cannot make the allocator's report\n");
    }
    int rc = malloc_info(0, f);
    // Must come before buf and len are used: closing the stream flushes it and settles both. The
    // buffer belongs to the caller, hence the free() after the copy.
    std::fclose(f);
    std::string xml(buf ? buf : "", len);
    std::free(buf);
    // Tested only now so that the stream and its buffer are released on the failure path too.
    if (rc != 0) {
      w.status = 500;
      return textPage(w, "the allocator gave no report\n");
    }
    w.headers["Content-Type"] = "text/xml; charset=utf-8";
    w.body = std::move(xml);
    return;
  }
  struct mallinfo2 mi = mallinfo2();
  std::string out = "heap of the C allocator (glibc malloc)\n";
  // Blocks mapped with mmap are not part of uordblks, so the two are added to give the total in
  // use.
  out += fmt::format("in use: {} bytes\n", mi.uordblks + mi.hblkhd);
  out += fmt::format("arena: {} bytes (taken from the system, not by mmap)\n", mi.arena);
  out += fmt::format("uordblks: {} bytes (in use, in the arenas)\n", mi.uordblks);
  out += fmt::format("fordblks: {} bytes (free, in the arenas)\n", mi.fordblks);
  out += fmt::format("ordblks: {} (free chunks)\n", mi.ordblks);
  out += fmt::format("smblks: {} (free fast-bin chunks)\n", mi.smblks);
  out += fmt::format("fsmblks: {} bytes (in free fast-bin chunks)\n", mi.fsmblks);
  out += fmt::format("hblks: {} (blocks mapped with mmap)\n", mi.hblks);
  out += fmt::format("hblkhd: {} bytes (in blocks mapped with mmap)\n", mi.hblkhd);
  out += fmt::format("keepcost: {} bytes (free at the top, could go back to the system)\n", mi.keepcost);
  textPage(w, std::move(out));
}

void registerProfilingPages(MonitorServer& srv) {
  // Wraps a page so that the peer's address is checked on each request before the page runs. A new
  // page must be registered through it as well, or it would answer peers outside loopback. `page`
  // is captured by value because the handler outlives this call.
  auto guarded = [](void (*page)(const HTTPRequest&, HTTPResponse&)) {
    return [page](const HTTPRequest& r, HTTPResponse& w) {
      if (!isLoopbackPeer(r.remoteAddr)) {
        w.status = 403;
        return textPage(w, "403 forbidden\n");
      }
      page(r, w);
    };
  };
  std::string p(kProfPrefix);
  srv.Handle(p, guarded(&indexPage));
  srv.Handle(p + "tasks", guarded(&tasksPage));
  srv.Handle(p + "threads", guarded(&threadsPage));
  srv.Handle(p + "heap", guarded(&heapPage));
}

}  // namespace

Error Server::StartProfiler() {
  auto o = getOpts();
  // Port 0 asks the system to pick a free port.
  int port = o->ProfPort == kRandomPort ? 0 : o->ProfPort;
  std::string hp = net::JoinHostPort(o->Host, port);
  auto l = net::ListenTCP(hp);
  if (!l) {
    Fatalf("error starting profiler: %s", l.error());
    return l.error();
  }
  net::ListenerPtr ln = *l;
  int bound = port;
  // Reads the port actually bound, which differs from `port` when the system chose it. If the
  // address cannot be split, the requested number is logged.
  if (auto sp = net::SplitHostPort(ln->Address().String())) bound = std::atoi(sp->port.c_str());
  Noticef("profiling port: %d", bound);

  auto srv = std::make_shared<MonitorServer>();
  registerProfilingPages(*srv);
  {
    std::lock_guard<base::Mutex> g(mu);
    // The flag is tested and the listener stored under one hold of mu, so a shutdown that sets the
    // flag under the same lock either is seen here or finds the listener in place.
    if (shutdown) {
      ln->Close();
      return net::ErrClosed;
    }
    profiler = ln;
    profilingServer_ = srv;
  }
  auto self = shared_from_this();
  // The captured self keeps the server alive for as long as the task runs, and srv and ln are held
  // the same way.
  base::Go([self, srv, ln] {
    Error e = srv->Serve(ln);
    bool down;
    {
      std::lock_guard<base::Mutex> g(self->mu);
      down = self->shutdown;
    }
    // Closing the listener makes Serve() return, so ErrClosed or an error during shutdown is a
    // normal end. Only other errors are fatal. The lock is released before Fatalf() is called.
    if (e && !down && !e.Is(net::ErrClosed)) self->Fatalf("error starting profiler: %s", e);
    srv->Close();
    // Sent however Serve() ended, so a waiter on `done` gets its signal after a failure as well.
    self->done.Send(true);
  });
  return {};
}

}  // namespace torvan::broker::server::vuzivo::server
