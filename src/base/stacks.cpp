// The process dump: every thread's native backtrace and every recorded task.
//
// Tasks are coroutines on a few worker threads, so a backtrace per thread
// shows only the tasks running at that moment; the task record (sched.cpp)
// lists the others with what they wait on. A thread's backtrace is taken in
// a signal handler on that thread, which only copies return addresses;
// names are looked up afterwards, outside the handler.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/runtime_internal.h"
#include "base/sync.h"
#include "base/tasks.h"

namespace torvan::base {
namespace {

// Frames kept per thread: of a deeper stack only the innermost 48 are recorded, so the outer
// callers are missing from the dump.
constexpr int kFrames = 48;
// The slots are a fixed static array, so the signal handler never allocates. ThreadDump leaves out
// threads beyond this number.
constexpr int kMaxThreads = 2048;
// One wait shared by all threads, not one for each: a single silent thread costs the dump 300 ms,
// and so do a hundred.
constexpr auto kAnswerWait = std::chrono::milliseconds(300);

// One thread's request and answer. ThreadDump writes `tid` and sets `n` to -1, the handler on that
// thread fills `frames` and then `n`, and ThreadDump reads them back.
struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> n{-1};  // frames written; -1 until the thread answered
  std::atomic<void*> frames[kFrames];
};

Slot g_slots[kMaxThreads];
// How many slots the handler may search. It is 0 outside a dump, so a signal that comes then
// writes nothing.
std::atomic<int> g_nslots{0};

// A function, since SIGRTMIN is a run-time value in glibc and not a constant.
int StackSignal() { return SIGRTMIN + 6; }

// Runs on the interrupted thread and finds its slot by kernel thread id. A thread without a slot
// returns with nothing written.
void OnStackSignal(int) {
  // The interrupted code may be about to read errno, which the calls below can change.
  int saved = errno;
  pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
  int n = g_nslots.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) {
    Slot& s = g_slots[i];
    if (s.tid.load(std::memory_order_relaxed) != me) continue;
    void* tmp[kFrames];
    int k = backtrace(tmp, kFrames);
    for (int j = 0; j < k; j++) s.frames[j].store(tmp[j], std::memory_order_relaxed);
    // Stored last, with release: a reader that sees a count of 0 or more through an acquire load
    // also sees the frames before it.
    s.n.store(k, std::memory_order_release);
    break;
  }
  errno = saved;
}

// Installs the handler once; false when another part of the process owns
// the signal.
bool InstallHandler() {
  // Tried once per process; a failure is remembered too, and every later dump then goes without
  // native backtraces.
  static const bool ok = [] {
    // The first backtrace loads the unwinder: not inside a handler.
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction old {};
    if (sigaction(StackSignal(), nullptr, &old) != 0) return false;
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) return false;
    struct sigaction sa {};
    sa.sa_handler = &OnStackSignal;
    // Many system calls the signal interrupts are restarted, but some, such as nanosleep, still
    // return EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(StackSignal(), &sa, nullptr) == 0;
  }();
  return ok;
}

// A snapshot: threads started later are missing, and one that ends before it is signalled stays in
// the list and never answers. Empty when /proc cannot be read.
std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  closedir(d);
  return out;
}

// Empty when the thread has ended meanwhile; the dump then leaves out the bracketed name.
std::string ThreadName(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", static_cast<int>(tid));
  std::string name;
  if (FILE* f = std::fopen(path, "r")) {
    char buf[64];
    if (std::fgets(buf, sizeof buf, f)) name = buf;
    std::fclose(f);
  }
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

// The function symbols of the program itself, which exports none to the
// dynamic linker: read once from its own symbol table.
struct ExeSym {
  // The address as the symbol table has it, before the load bias is added.
  uintptr_t addr;
  size_t size;
  std::string name;
};
struct ExeSymbols {
  uintptr_t bias = 0;
  std::vector<ExeSym> syms;
};

// Built on first use and never freed. Any failure leaves `syms` empty, and Symbol then falls back
// to module and offset.
const ExeSymbols& ProgramSymbols() {
  static const ExeSymbols* t = [] {
    auto* out = new ExeSymbols();
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          static_cast<ExeSymbols*>(data)->bias = info->dlpi_addr;
          return 1;  // the first entry is the program
        },
        out);
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    void* m = MAP_FAILED;
    // Checked so that the ELF header read below lies within the mapping.
    if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr)))
      m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED) return out;
    const char* base = static_cast<const char*>(m);
    size_t len = static_cast<size_t>(st.st_size);
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    bool ok = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
              eh->e_shoff + static_cast<size_t>(eh->e_shnum) * sizeof(Elf64_Shdr) <= len;
    if (ok) {
      auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
      for (int i = 0; i < eh->e_shnum; i++) {
        // A stripped program has no SHT_SYMTAB section, so nothing is collected. For this type
        // sh_link is the index of the section with the names.
        if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
        const Elf64_Shdr& strs = sh[sh[i].sh_link];
        if (sh[i].sh_offset + sh[i].sh_size > len || strs.sh_offset + strs.sh_size > len) continue;
        auto* sym = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
        size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
        for (size_t k = 0; k < n; k++) {
          if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || sym[k].st_value == 0) continue;
          if (sym[k].st_name >= strs.sh_size) continue;
          const char* nm = base + strs.sh_offset + sym[k].st_name;
          // The name is copied because the file is unmapped below; strnlen stops at the end of the
          // string table if no NUL comes first.
          out->syms.push_back({sym[k].st_value, sym[k].st_size, std::string(nm, strnlen(nm, strs.sh_size - sym[k].st_name))});
        }
      }
    }
    munmap(m, len);
    // Symbol's binary search needs this order.
    std::sort(out->syms.begin(), out->syms.end(), [](const ExeSym& a, const ExeSym& b) { return a.addr < b.addr; });
    return out;
  }();
  return *t;
}

// A name that is not a mangled C++ one, such as a C function's, comes back unchanged.
std::string Demangled(const char* name) {
  int st = 0;
  char* dem = abi::__cxa_demangle(name, nullptr, nullptr, &st);
  std::string out = st == 0 && dem ? dem : name;
  std::free(dem);
  return out;
}

// Tries the dynamic linker's names, then the program's own table, then module and offset, and last
// the bare address.
std::string Symbol(void* addr) {
  char line[512];
  Dl_info info{};
  if (dladdr(addr, &info) && info.dli_fname && !info.dli_sname) {
    // Perhaps the program's own: look in its symbol table.
    const ExeSymbols& t = ProgramSymbols();
    // Back to the table's addresses: with bias 0x555555554000, address 0x555555555139 gives v =
    // 0x1139. A function at 0x1120 of size 0x30 ends at 0x1150, so the result is its name with
    // +0x19.
    uintptr_t v = reinterpret_cast<uintptr_t>(addr) - t.bias;
    // Finds the first symbol that starts after v; the one before it is the only candidate.
    auto it = std::upper_bound(t.syms.begin(), t.syms.end(), v,
                               [](uintptr_t x, const ExeSym& s) { return x < s.addr; });
    if (it != t.syms.begin()) {
      --it;
      // A symbol of size 0 counts as one byte long and matches only its exact address.
      if (v < it->addr + std::max<size_t>(it->size, 1)) {
        return fmt::format("{} {}+0x{:x}", addr, Demangled(it->name.c_str()), v - it->addr);
      }
    }
  }
  if (info.dli_fname) {
    const char* mod = std::strrchr(info.dli_fname, '/');
    mod = mod ? mod + 1 : info.dli_fname;
    if (info.dli_sname) {
      std::snprintf(line, sizeof line, "%p %s+0x%lx (%s)", addr, Demangled(info.dli_sname).c_str(),
                    static_cast<unsigned long>(static_cast<char*>(addr) - static_cast<char*>(info.dli_saddr)), mod);
    } else {
      std::snprintf(line, sizeof line, "%p (%s+0x%lx)", addr, mod,
                    static_cast<unsigned long>(static_cast<char*>(addr) - static_cast<char*>(info.dli_fbase)));
    }
    return line;
  }
  std::snprintf(line, sizeof line, "%p", addr);
  return line;
}

// Signals every thread and gathers the answers (called through Blocking).
std::string ThreadDump() {
  // Uses the global slots, so only one call may run at a time; AllStacks holds DumpMu around it.
  std::string out;
  std::vector<pid_t> tids = ThreadIds();
  if (tids.size() > static_cast<size_t>(kMaxThreads)) tids.resize(kMaxThreads);
  std::map<pid_t, int> workers;
  for (auto [w, tid] : detail::WorkerThreadIds()) workers[tid] = w;
  bool traced = InstallHandler();
  if (traced) {
    // Closes the slots while they are rewritten, so a late signal from an earlier dump does not
    // match a half-prepared one.
    g_nslots.store(0, std::memory_order_release);
    for (size_t i = 0; i < tids.size(); i++) {
      g_slots[i].tid.store(tids[i], std::memory_order_relaxed);
      g_slots[i].n.store(-1, std::memory_order_relaxed);
    }
    // The release store publishes the prepared slots to the handler's acquire load, and must come
    // before the first signal.
    g_nslots.store(static_cast<int>(tids.size()), std::memory_order_release);
    pid_t pid = getpid();
    // The result is ignored: a thread that has already ended keeps n at -1 and is listed as giving
    // no answer.
    for (pid_t tid : tids) syscall(SYS_tgkill, pid, tid, StackSignal());
    auto until = std::chrono::steady_clock::now() + kAnswerWait;
    for (;;) {
      bool all = true;
      for (size_t i = 0; i < tids.size() && all; i++)
        if (g_slots[i].n.load(std::memory_order_acquire) < 0) all = false;
      if (all || std::chrono::steady_clock::now() >= until) break;
      struct timespec ts {0, 1000000};
      nanosleep(&ts, nullptr);
    }
  }
  out += std::to_string(tids.size()) + " threads\n";
  for (size_t i = 0; i < tids.size(); i++) {
    pid_t tid = tids[i];
    out += "\nthread " + std::to_string(tid);
    if (auto w = workers.find(tid); w != workers.end()) out += " (worker " + std::to_string(w->second) + ")";
    std::string name = ThreadName(tid);
    if (!name.empty()) out += " [" + name + "]";
    out += ":\n";
    // Read again, so an answer that came after the wait ran out is still shown.
    int n = traced ? g_slots[i].n.load(std::memory_order_acquire) : -1;
    if (n < 0) {
      out += traced ? "    (no answer to the stack request)\n" : "    (native backtraces are not available)\n";
      continue;
    }
    // The first frames are the handler's own.
    for (int j = 0; j < n; j++)
      out += "    #" + std::to_string(j) + " " + Symbol(g_slots[i].frames[j].load(std::memory_order_relaxed)) + "\n";
  }
  // Late answers find no slot.
  g_nslots.store(0, std::memory_order_release);
  return out;
}

Mutex& DumpMu() {
  static Mutex* m = new Mutex();
  return *m;
}

}  // namespace

// Copies at most `size` bytes, adds no terminating NUL and returns the count. With a small buffer
// the end is cut, so the task list is lost first.
size_t AllStacks(char* buf, size_t size) {
  std::string text;
  {
    std::lock_guard<Mutex> l(DumpMu());
    // ThreadDump sleeps and reads files, which would hold a worker if it ran on one.
    text = Blocking([] { return ThreadDump(); });
  }
  // Taken after the backtraces and outside the lock, so the two halves show slightly different
  // moments.
  std::vector<TaskInfo> tasks = Tasks();
  text += "\n" + std::to_string(tasks.size()) + " tasks\n";
  for (const auto& t : tasks) text += "\ntask " + std::to_string(t.id) + " [" + t.state + "]:\n    started at " + t.site + "\n";
  size_t n = std::min(size, text.size());
  std::memcpy(buf, text.data(), n);
  return n;
}

}  // namespace torvan::base
