// Pages of their own for the blocks of a build that is made again every few
// seconds and lives until the next one replaces it.
//
//   auto view = base::Blocking([&] {
//     base::RegionScope region;  // small blocks of this thread from region pages
//     return BuildView(snapshot);
//   });
//
// Such a build (the dashboard's snapshot and view: thousands of small
// records for every client the node has seen) made on the shared heap is cut
// up into the holes that the message path's blocks leave a moment before,
// and every page that keeps one of its blocks cannot go back to the system
// while the build lives; as the builds grow with the clients, the heap's
// resident pages grow with them, though little of them is in use. While a
// RegionScope lives on a thread, each block of up to kRegionMaxBlock bytes
// that operator new gives on that thread is cut from a region page instead:
// 4 KiB that hold only such blocks, handed out one after another. A page is
// free again once its last block is freed, by whichever thread; past
// kRegionWarmPages free pages, a freed page's memory goes back to the
// system. A larger block, up to LargeBlocksMapped::kMappedFrom, takes pages
// of its own (one, or a run in a row, taken again whole by a later block of
// its length): the lists of a build, remade each time a little longer, are
// then not cut from the heap either, where each left a hole that the next,
// longer one did not fit. Blocks from kMappedFrom on get mappings of their
// own from malloc, and every block made outside a scope comes from malloc
// as before.
//
// Requires: the code inside a scope stays on its thread (a task that parks
// may go on on another worker): a scope is opened inside a Blocking call, or
// on a thread that runs no tasks. Scopes nest. Blocks from the region may be
// freed on any thread, at any time, as any other block.
//
// A block made in a scope holds its page for as long as it lives: what is to
// be kept for good (a cache, a series, a bucket) is not made in a scope. A
// scope also holds a LargeBlocksMapped (below), for the build's large blocks.
#pragma once

#include <cstddef>

namespace torvan::base {

inline constexpr size_t kRegionPage = 4096;
inline constexpr size_t kRegionMaxBlock = 1024;
inline constexpr size_t kRegionWarmPages = 256;

// While one lives anywhere in the process, a block of kMappedFrom bytes or
// more that malloc cannot cut from the heap's free room gets a mapping of
// its own instead of growing the heap (the threshold is the process's,
// lowered for that while; one given in the environment is left alone). A
// build's large blocks (its lists, its encodings, the database's
// copy of a value), growing with the records, are then never cut from the
// heap: there each found no hole the last one left, since the small blocks
// made between two builds had cut it up, and took new room at the top,
// while the small blocks left in the old room kept it from going back. A
// mapping goes back whole when its block is freed. Outside such a while, the
// message path's buffers stay in the heap (a mapping each would cost a
// system call and page faults per buffer). Safe anywhere, on any thread; a
// task may park while it holds one.
class LargeBlocksMapped {
 public:
  static constexpr size_t kMappedFrom = 16u << 10;
  LargeBlocksMapped();
  ~LargeBlocksMapped();
  LargeBlocksMapped(const LargeBlocksMapped&) = delete;
  LargeBlocksMapped& operator=(const LargeBlocksMapped&) = delete;
};

// Holds a LargeBlocksMapped too.
class RegionScope {
 public:
  RegionScope();
  ~RegionScope();
  RegionScope(const RegionScope&) = delete;
  RegionScope& operator=(const RegionScope&) = delete;

 private:
  LargeBlocksMapped large_;
};

struct RegionStats {
  size_t pagesInUse = 0;  // holding a live block, or being filled
  size_t warmPages = 0;   // free, their memory kept
};
RegionStats GetRegionStats();

namespace detail {
// A block of n bytes from the region, or nullptr when no scope is open on
// this thread, n is above kRegionMaxBlock or the region is used up.
void* RegionAlloc(size_t n);
// Frees p when it came from the region; false when it did not.
bool RegionFree(void* p);
}  // namespace detail

}  // namespace torvan::base
