// Process figures from /proc and the runtime's own figures.
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include "base/region.h"
#include "base/sync.h"
#include "pkg/prometheus/registry.h"

namespace torvan::pkg::prometheus {

namespace {

// Reads in chunks until the end instead of asking for the size first, since files under /proc
// commonly report a size of 0. False means that the file could not be opened, and then *out is
// unchanged.
bool readSmallFile(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

// The whole view has to be a decimal number: empty text, surrounding blanks or a trailing unit
// make it fail.
bool toInt(std::string_view s, int64_t* v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The value after "Key:" in a status-style file, as an integer.
bool statusField(const std::string& content, std::string_view key, int64_t* v) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view line(content.data() + pos, (nl == std::string::npos ? content.size() : nl) - pos);
    // The colon must follow the key directly, so a longer key that starts with the same letters
    // does not match. The length check comes first and keeps line[key.size()] in range.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::string_view rest = line.substr(key.size() + 1);
      while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
      // Cuts off a unit after the number, so "1234 kB" is read as 1234.
      size_t end = rest.find_first_of(" \t");
      return toInt(rest.substr(0, end), v);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return false;
}

// Builds a family with one unlabelled sample. The type defaults to a gauge, but a caller can pass
// another, as the CPU time does.
MetricFamily gauge(std::string name, std::string help, double v, MetricType t = MetricType::kGauge) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = t;
  Metric m;
  m.value = v;
  f.metrics.push_back(std::move(m));
  return f;
}

int64_t bootTime() {
  // Read once, on the first call, and kept for the life of the process; initialization of a local
  // static is thread-safe. The value is 0 if the line cannot be read.
  static const int64_t bt = [] {
    std::string s;
    int64_t v = 0;
    if (readSmallFile("/proc/stat", &s)) {
      // The leading newline ties the match to the start of a line. The 7 added below is the length
      // of the search text, newline and blank included.
      size_t p = s.find("\nbtime ");
      if (p != std::string::npos) {
        size_t e = s.find('\n', p + 7);
        toInt(std::string_view(s).substr(p + 7, e == std::string::npos ? std::string::npos : e - p - 7), &v);
      }
    }
    return v;
  }();
  return bt;
}

class ProcessCollector : public Collector {
 public:
  explicit ProcessCollector(std::string dir) : dir_(std::move(dir)) {}

  // Lists what Collect can produce. A single collection may yield fewer families, since a figure
  // whose source cannot be read is left out.
  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total", "process_open_fds",           "process_max_fds",
            "process_virtual_memory_bytes", "process_virtual_memory_max_bytes", "process_resident_memory_bytes",
            "process_start_time_seconds"};
  }

  void Collect(std::vector<MetricFamily>& out) const override {
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100);
    static const double page = static_cast<double>(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
    std::string stat;
    if (readSmallFile(dir_ + "/stat", &stat)) {
      // Fields after the command name, which is in parentheses and may hold blanks.
      size_t close = stat.rfind(')');
      // The entries are views into stat, so that string must stay unchanged while they are in use.
      std::vector<std::string_view> f;
      // The search ran from the back because the command name may itself contain a closing
      // parenthesis.
      if (close != std::string::npos) {
        std::string_view rest(stat.data() + close + 1, stat.size() - close - 1);
        size_t i = 0;
        while (i < rest.size()) {
          while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) i++;
          size_t j = i;
          while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') j++;
          if (j > i) f.push_back(rest.substr(i, j - i));
          i = j;
        }
      }
      // f[0] is the state (field 3); utime is field 14, so f[11].
      int64_t utime, stime, start, vsize, rss;
      // The index is the field number less 3, so f[21] is field 24, the highest one needed. The
      // four figures below appear together or not at all.
      if (f.size() > 21 && toInt(f[11], &utime) && toInt(f[12], &stime) && toInt(f[19], &start) &&
          toInt(f[20], &vsize) && toInt(f[21], &rss)) {
        // Both times are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make
        // 3 seconds.
        out.push_back(gauge("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                            static_cast<double>(utime + stime) / ticks, MetricType::kCounter));
        out.push_back(gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", static_cast<double>(vsize)));
        out.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                            static_cast<double>(rss) * page));
        // The start field counts ticks since boot, so the boot time is added to get an epoch time.
        // With boot at 1700000000, 100 ticks a second and start 12345, the result is
        // 1700000123.45.
        out.push_back(gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                            static_cast<double>(bootTime()) + static_cast<double>(start) / ticks));
      }
    }
    if (DIR* d = opendir((dir_ + "/fd").c_str())) {
      int64_t n = 0;
      while (dirent* e = readdir(d)) {
        // Skips the "." and ".." entries, which are not descriptors.
        if (e->d_name[0] != '.') n++;
      }
      closedir(d);
      if (dir_ == "/proc/self") n--;  // the directory's own descriptor
      out.push_back(gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(n)));
    }
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
      out.push_back(gauge("process_max_fds", "Maximum number of open file descriptors.", limitValue(rl.rlim_cur)));
    if (getrlimit(RLIMIT_AS, &rl) == 0)
      out.push_back(gauge("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
                          limitValue(rl.rlim_cur)));
  }

 private:
  static double limitValue(rlim_t v) {
    // An unlimited value is reported as the largest uint64_t, which rounds to 2^64 as a double.
    if (v == RLIM_INFINITY) return static_cast<double>(std::numeric_limits<uint64_t>::max());
    return static_cast<double>(v);
  }
  std::string dir_;
};

// Guards the pointer below and the function it points to.
base::Mutex g_task_mu;
std::function<int64_t()>* g_task_source = nullptr;

int64_t procThreads() {
  std::string s;
  int64_t v = 0;
  if (readSmallFile("/proc/self/status", &s) && statusField(s, "Threads", &v)) return v;
  return 0;
}

class RuntimeCollector : public Collector {
 public:
  std::vector<std::string> Names() const override {
    return {std::string(kRuntimeThreads), std::string(kRuntimeTasks), std::string(kRuntimeMemorySystem),
            std::string(kRuntimeMemoryAllocated)};
  }

  void Collect(std::vector<MetricFamily>& out) const override {
    int64_t threads = procThreads();
    // The thread count stands in for the task count when no source is set or the one set is empty.
    int64_t tasks = threads;
    {
      // The lock is held during the call itself, so SetTaskCountSource cannot delete the function
      // while it runs.
      std::lock_guard l(g_task_mu);
      if (g_task_source && *g_task_source) tasks = (*g_task_source)();
    }
    struct mallinfo2 mi = mallinfo2();
    // Pages of the region (base/region.h) are heap memory too, outside
    // malloc's count: those holding blocks are in use, the warm ones only
    // obtained.
    const base::RegionStats region = base::GetRegionStats();
    const double regionUsed = static_cast<double>(region.pagesInUse * base::kRegionPage);
    const double regionWarm = static_cast<double>(region.warmPages * base::kRegionPage);
    out.push_back(gauge(std::string(kRuntimeThreads), "Number of OS threads of the process.", static_cast<double>(threads)));
    out.push_back(gauge(std::string(kRuntimeTasks), "Number of live tasks.", static_cast<double>(tasks)));
    // hblkhd, the bytes malloc got through mmap, is added here and to the allocated figure below,
    // because such blocks are in use as a whole. Warm region pages count only here.
    out.push_back(gauge(std::string(kRuntimeMemorySystem), "Bytes of heap memory obtained from the system.",
                        static_cast<double>(mi.arena + mi.hblkhd) + regionUsed + regionWarm));
    out.push_back(gauge(std::string(kRuntimeMemoryAllocated), "Bytes of heap memory allocated and in use.",
                        static_cast<double>(mi.uordblks + mi.hblkhd) + regionUsed));
  }
};

}  // namespace

// Replaces any earlier source; on the first call the pointer is null, and deleting null does
// nothing. An empty function brings back the thread count as the reported value.
void SetTaskCountSource(std::function<int64_t()> fn) {
  std::lock_guard l(g_task_mu);
  delete g_task_source;
  g_task_source = new std::function<int64_t()>(std::move(fn));
}

std::shared_ptr<Collector> NewProcessCollector(std::string proc_dir) {
  return std::make_shared<ProcessCollector>(std::move(proc_dir));
}

std::shared_ptr<Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace torvan::pkg::prometheus
