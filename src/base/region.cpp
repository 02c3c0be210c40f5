#include "base/region.h"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace torvan::base {

namespace {

// The region is one reservation of address space: whether a freed block is
// the region's is two compares, so operator delete costs the rest of the
// program nothing. Pages are touched (and take memory) only when first used.
constexpr size_t kReserve = size_t(1) << 30;
constexpr size_t kPages = kReserve / kRegionPage;
constexpr size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
constexpr uint32_t kCold = 0x80000000u;  // a free page whose memory went back
// The longest run of pages a block of its own takes: blocks from
// LargeBlocksMapped::kMappedFrom on get mappings from malloc.
constexpr size_t kMaxRun = (LargeBlocksMapped::kMappedFrom + kAlign + kRegionPage - 1) / kRegionPage;

// At the start of every page. refs counts the page's live blocks, plus one
// while a thread fills it: whoever takes it to zero frees the page. A block
// too large to share a page starts right after the head of pages of its own:
// one, or a run of `pages` pages in a row.
struct alignas(kAlign) PageHead {
  std::atomic<int32_t> refs;
  uint32_t pages;
};
static_assert(sizeof(PageHead) == kAlign);

std::atomic<uintptr_t> g_lo{0}, g_hi{0};
std::once_flag g_reserved;
std::atomic<size_t> g_fresh{0};  // pages never used yet start here
std::atomic<size_t> g_inUse{0};

// The free pages, most recently freed on top: a stack of page numbers, a
// cold mark on those whose memory went back. Taken for a push or a pop only:
// a lock that spins, since operator delete must not park.
struct FreePages {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  uint32_t* stack = nullptr;  // kPages entries, mapped with the region
  size_t size = 0;
  size_t warm = 0;  // of the pages here and in the runs
  // Freed runs of 2 to kMaxRun pages, by length: the first page's number,
  // marked cold as above. A run is taken again whole for a block of its
  // length, so the runs made are never more than were once held at a time.
  struct Runs {
    uint32_t* stack = nullptr;  // kPages / length entries
    size_t size = 0;
  } runs[kMaxRun + 1];
  void lock() {
    while (busy.test_and_set(std::memory_order_acquire))
      while (busy.test(std::memory_order_relaxed)) __builtin_ia32_pause();
  }
  void unlock() { busy.clear(std::memory_order_release); }
} g_free;

// The stacks of free pages and of free runs, in one mapping: kPages entries
// for the pages, then kPages / length for each length of run.
constexpr size_t StackEntries() {
  size_t n = kPages;
  for (size_t len = 2; len <= kMaxRun; len++) n += kPages / len;
  return n;
}

void Reserve() {
  const int prot = PROT_READ | PROT_WRITE, flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  void* stack = ::mmap(nullptr, StackEntries() * sizeof(uint32_t), prot, flags, -1, 0);
  if (stack == MAP_FAILED) return;
  void* m = ::mmap(nullptr, kReserve, prot, flags, -1, 0);
  if (m == MAP_FAILED) {
    ::munmap(stack, StackEntries() * sizeof(uint32_t));
    return;
  }
  g_free.stack = static_cast<uint32_t*>(stack);
  uint32_t* next = g_free.stack + kPages;
  for (size_t len = 2; len <= kMaxRun; len++) {
    g_free.runs[len].stack = next;
    next += kPages / len;
  }
  g_lo.store(reinterpret_cast<uintptr_t>(m), std::memory_order_release);
  g_hi.store(reinterpret_cast<uintptr_t>(m) + kReserve, std::memory_order_release);
}

PageHead* PageAt(size_t i) { return reinterpret_cast<PageHead*>(g_lo.load(std::memory_order_acquire) + i * kRegionPage); }

void FreePage(PageHead* h) {
  const size_t i = (reinterpret_cast<uintptr_t>(h) - g_lo.load(std::memory_order_relaxed)) / kRegionPage;
  g_inUse.fetch_sub(1, std::memory_order_relaxed);
  g_free.lock();
  const bool keep = g_free.warm < kRegionWarmPages;
  if (keep) {
    g_free.stack[g_free.size++] = static_cast<uint32_t>(i);
    g_free.warm++;
    g_free.unlock();
    return;
  }
  g_free.unlock();
  // Its memory goes back before another thread can take it.
  ::madvise(h, kRegionPage, MADV_DONTNEED);
  g_free.lock();
  g_free.stack[g_free.size++] = static_cast<uint32_t>(i) | kCold;
  g_free.unlock();
}

PageHead* TakePage() {
  std::call_once(g_reserved, Reserve);
  if (!g_free.stack) return nullptr;
  PageHead* h = nullptr;
  g_free.lock();
  if (g_free.size > 0) {
    const uint32_t e = g_free.stack[--g_free.size];
    if (!(e & kCold)) g_free.warm--;
    h = PageAt(e & ~kCold);
  }
  g_free.unlock();
  if (!h) {
    const size_t i = g_fresh.fetch_add(1, std::memory_order_relaxed);
    if (i >= kPages) return nullptr;
    h = PageAt(i);
  }
  h->refs.store(1, std::memory_order_relaxed);
  h->pages = 1;
  g_inUse.fetch_add(1, std::memory_order_relaxed);
  return h;
}

// A run of h->pages pages freed: kept whole for a block of its length, its
// memory kept as the free pages' is while the warm ones are fewer than
// kRegionWarmPages.
void FreeRun(PageHead* h) {
  const size_t len = h->pages;
  const size_t i = (reinterpret_cast<uintptr_t>(h) - g_lo.load(std::memory_order_relaxed)) / kRegionPage;
  g_inUse.fetch_sub(len, std::memory_order_relaxed);
  auto& runs = g_free.runs[len];
  g_free.lock();
  if (g_free.warm + len <= kRegionWarmPages) {
    runs.stack[runs.size++] = static_cast<uint32_t>(i);
    g_free.warm += len;
    g_free.unlock();
    return;
  }
  g_free.unlock();
  ::madvise(h, len * kRegionPage, MADV_DONTNEED);
  g_free.lock();
  runs.stack[runs.size++] = static_cast<uint32_t>(i) | kCold;
  g_free.unlock();
}

// A run of `len` pages (2 to kMaxRun) in a row for one block: a freed run of
// that length, or pages never used.
PageHead* TakeRun(size_t len) {
  std::call_once(g_reserved, Reserve);
  if (!g_free.stack) return nullptr;
  PageHead* h = nullptr;
  auto& runs = g_free.runs[len];
  g_free.lock();
  if (runs.size > 0) {
    const uint32_t e = runs.stack[--runs.size];
    if (!(e & kCold)) g_free.warm -= len;
    h = PageAt(e & ~kCold);
  }
  g_free.unlock();
  if (!h) {
    const size_t i = g_fresh.fetch_add(len, std::memory_order_relaxed);
    if (i + len > kPages) return nullptr;
    h = PageAt(i);
  }
  h->refs.store(1, std::memory_order_relaxed);
  h->pages = static_cast<uint32_t>(len);
  g_inUse.fetch_add(len, std::memory_order_relaxed);
  return h;
}

void Unref(PageHead* h) {
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (h->pages > 1)
    FreeRun(h);
  else
    FreePage(h);
}

// The page this thread fills: trivially destructible, so the thread's exit
// runs nothing for it (a scope always lets its page go before it ends).
struct Filling {
  int depth = 0;
  PageHead* page = nullptr;
  char* next = nullptr;
  char* end = nullptr;
};
thread_local constinit Filling t_filling;

void LetGo(Filling& f) {
  if (!f.page) return;
  PageHead* h = f.page;
  f.page = nullptr;
  f.next = f.end = nullptr;
  Unref(h);
}

// The holders of LargeBlocksMapped, and malloc's threshold outside them.
std::mutex g_largeMu;
int g_large = 0;  // guarded by g_largeMu

// The environment's own setting stands; read once.
bool ThresholdGiven() {
  static const bool given = [] {
    if (const char* t = std::getenv("GLIBC_TUNABLES"); t && std::strstr(t, "glibc.malloc.mmap_threshold")) return true;
    return std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr;
  }();
  return given;
}

}  // namespace

LargeBlocksMapped::LargeBlocksMapped() {
  if (ThresholdGiven()) return;
  std::lock_guard l(g_largeMu);
  if (g_large++ == 0) mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedFrom));
}

LargeBlocksMapped::~LargeBlocksMapped() {
  if (ThresholdGiven()) return;
  std::lock_guard l(g_largeMu);
  // glibc's own threshold (the allocator's tuning leaves it there).
  if (--g_large == 0) mallopt(M_MMAP_THRESHOLD, 128 << 10);
}

RegionScope::RegionScope() { t_filling.depth++; }

RegionScope::~RegionScope() {
  if (--t_filling.depth == 0) LetGo(t_filling);
}

RegionStats GetRegionStats() {
  RegionStats s;
  s.pagesInUse = g_inUse.load(std::memory_order_relaxed);
  g_free.lock();
  s.warmPages = g_free.warm;
  g_free.unlock();
  return s;
}

namespace detail {

void* RegionAlloc(size_t n) {
  Filling& f = t_filling;
  if (f.depth == 0 || n >= LargeBlocksMapped::kMappedFrom) return nullptr;
  if (n > kRegionMaxBlock) {
    // Pages of its own, given back whole when it goes: one, or a run.
    const size_t len = (n + sizeof(PageHead) + kRegionPage - 1) / kRegionPage;
    PageHead* h = len == 1 ? TakePage() : TakeRun(len);
    return h ? reinterpret_cast<char*>(h) + sizeof(PageHead) : nullptr;
  }
  n = n == 0 ? kAlign : (n + kAlign - 1) & ~(kAlign - 1);
  if (static_cast<size_t>(f.end - f.next) < n) {
    LetGo(f);
    PageHead* h = TakePage();
    if (!h) return nullptr;
    f.page = h;
    f.next = reinterpret_cast<char*>(h) + sizeof(PageHead);
    f.end = reinterpret_cast<char*>(h) + kRegionPage;
  }
  void* p = f.next;
  f.next += n;
  f.page->refs.fetch_add(1, std::memory_order_relaxed);
  return p;
}

bool RegionFree(void* p) {
  // A block of the region reached this thread after it was made, and so
  // after the bounds were set: a relaxed read sees them.
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (a < g_lo.load(std::memory_order_relaxed) || a >= g_hi.load(std::memory_order_relaxed)) return false;
  Unref(reinterpret_cast<PageHead*>(a & ~(uintptr_t{kRegionPage} - 1)));
  return true;
}

}  // namespace detail

}  // namespace torvan::base

// operator new and delete of the program go through the region: outside a
// scope a thread-local read more than malloc, and for delete two compares.
// The sanitizers' builds keep their own (they check every new and delete).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {
void* Allocate(size_t n) {
  if (void* p = torvan::base::detail::RegionAlloc(n)) return p;
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}
void* AllocateNoThrow(size_t n) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void Release(void* p) noexcept {
  if (p && !torvan::base::detail::RegionFree(p)) std::free(p);
}
}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return AllocateNoThrow(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return AllocateNoThrow(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

#endif
