#include "base/region.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace torvan::base {
namespace {

using detail::RegionAlloc;
using detail::RegionFree;

TEST(Region, BlocksComeFromPagesOnlyInsideAScopeAndUpToTheLargestBlock) {
  EXPECT_EQ(RegionAlloc(64), nullptr);  // no scope
  int local = 0;
  auto heap = std::make_unique<int>(1);
  RegionScope outer;
  void* a = RegionAlloc(64);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(RegionAlloc(LargeBlocksMapped::kMappedFrom), nullptr);  // malloc maps it
  {
    RegionScope inner;  // nested: the same page goes on
    void* b = RegionAlloc(1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u);
    EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(a), 64);
    EXPECT_TRUE(RegionFree(b));
  }
  void* c = RegionAlloc(0);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, a);
  EXPECT_TRUE(RegionFree(a));
  EXPECT_TRUE(RegionFree(c));
  EXPECT_FALSE(RegionFree(&local));
  EXPECT_FALSE(RegionFree(heap.get()));
}

// A page is free once the scope let it go and its last block went, in either
// order, and its room is handed out again.
TEST(Region, PageIsFreedByItsLastBlockOrByTheScopeEnd) {
  const size_t before = GetRegionStats().pagesInUse;
  void* kept;
  {
    RegionScope s;
    kept = RegionAlloc(100);
    void* gone = RegionAlloc(100);
    ASSERT_NE(kept, nullptr);
    std::memset(kept, 0xab, 100);
    EXPECT_TRUE(RegionFree(gone));
    EXPECT_EQ(GetRegionStats().pagesInUse, before + 1);
  }
  EXPECT_EQ(GetRegionStats().pagesInUse, before + 1);  // the kept block holds it
  EXPECT_EQ(static_cast<unsigned char*>(kept)[99], 0xab);
  EXPECT_TRUE(RegionFree(kept));
  EXPECT_EQ(GetRegionStats().pagesInUse, before);
  {
    RegionScope s;
    void* again = RegionAlloc(100);
    EXPECT_EQ(GetRegionStats().pagesInUse, before + 1);
    EXPECT_TRUE(RegionFree(again));
    EXPECT_EQ(GetRegionStats().pagesInUse, before + 1);  // still being filled
  }
  EXPECT_EQ(GetRegionStats().pagesInUse, before);
}

// A block too large to share a page takes pages of its own, one or a run in
// a row, all of them free again when it goes; a freed run is taken again for
// a block of its length instead of new pages.
TEST(Region, LargerBlocksTakePagesOfTheirOwn) {
  struct Case {
    size_t size, pages;
  } cases[] = {{kRegionMaxBlock + 1, 1},
               {kRegionPage - __STDCPP_DEFAULT_NEW_ALIGNMENT__, 1},
               {kRegionPage, 2},
               {10000, 3},
               {LargeBlocksMapped::kMappedFrom - 1, 5}};
  // Nothing else allocates inside the scope while it is measured (new would
  // take from the region too).
  std::vector<void*> small;
  small.reserve(std::size(cases) + 1);
  RegionScope s;
  small.push_back(RegionAlloc(64));  // the page being filled goes on past them
  ASSERT_NE(small[0], nullptr);
  for (const auto& c : cases) {
    const size_t before = GetRegionStats().pagesInUse;
    char* p = static_cast<char*>(RegionAlloc(c.size));
    ASSERT_NE(p, nullptr) << c.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u) << c.size;
    std::memset(p, 0xcd, c.size);
    EXPECT_EQ(GetRegionStats().pagesInUse, before + c.pages) << c.size;
    small.push_back(RegionAlloc(64));
    EXPECT_EQ(static_cast<char*>(small.back()) - static_cast<char*>(small[small.size() - 2]), 64) << c.size;
    EXPECT_TRUE(RegionFree(p));
    EXPECT_EQ(GetRegionStats().pagesInUse, before) << c.size;
    if (c.pages > 1) {
      void* again = RegionAlloc(c.size);
      EXPECT_EQ(again, p) << c.size;
      EXPECT_TRUE(RegionFree(again));
    }
  }
  for (void* p : small) EXPECT_TRUE(RegionFree(p));
}

// Many builds on many threads, their blocks freed by other threads than the
// ones that made them: every page and run comes back, and past the warm
// ones their memory goes back to the system.
TEST(Region, BlocksFreedOnOtherThreadsGiveEveryPageBack) {
  const size_t before = GetRegionStats().pagesInUse;
  constexpr int kThreads = 4, kBuilds = 20, kBlocks = 600;
  std::vector<std::vector<void*>> made(kThreads * kBuilds);
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; t++)
    makers.emplace_back([&, t] {
      for (int b = 0; b < kBuilds; b++) {
        auto& out = made[t * kBuilds + b];
        out.reserve(kBlocks);  // the list itself is not one of the build's blocks
        RegionScope s;
        for (int i = 0; i < kBlocks; i++) {
          // Now and then a block that takes a run of pages of its own.
          const size_t n = i % 100 == 99 ? 6000 + i : 16 + (i * 37) % 500;
          void* p = RegionAlloc(n);
          ASSERT_NE(p, nullptr);
          std::memset(p, t, n);
          out.push_back(p);
        }
      }
    });
  for (auto& m : makers) m.join();
  EXPECT_GT(GetRegionStats().pagesInUse, before + kRegionWarmPages);
  std::atomic<size_t> next{0};
  std::vector<std::thread> freers;
  for (int t = 0; t < kThreads; t++)
    freers.emplace_back([&] {
      for (size_t k; (k = next.fetch_add(1)) < made.size();)
        for (void* p : made[k]) EXPECT_TRUE(RegionFree(p));
    });
  for (auto& f : freers) f.join();
  const RegionStats after = GetRegionStats();
  EXPECT_EQ(after.pagesInUse, before);
  EXPECT_EQ(after.warmPages, kRegionWarmPages);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// What new gives inside a scope comes from the region and goes back with
// delete, on another thread too; large blocks and blocks outside a scope
// come from the heap and take no page.
TEST(Region, NewAndDeleteUseTheRegionInsideAScope) {
  const size_t before = GetRegionStats().pagesInUse;
  std::vector<std::unique_ptr<std::string>> names;
  names.reserve(200);  // outside the scope: from the heap
  {
    RegionScope s;
    for (int i = 0; i < 200; i++)
      names.push_back(std::make_unique<std::string>("a client identifier of some length " + std::to_string(i)));
    auto large = std::make_unique<char[]>(64 << 10);
  }
  EXPECT_GT(GetRegionStats().pagesInUse, before);
  auto outside = std::make_unique<std::string>(100, 'x');
  std::thread([&] { names.clear(); }).join();
  EXPECT_EQ(GetRegionStats().pagesInUse, before);
}

// While a holder lives (nested, on two threads), blocks of the threshold's
// size that the heap has no room for get mappings of their own instead of
// growing it; after the last one, the heap grows for them again. (malloc
// cuts such a block from the heap's top while the top has room.)
TEST(Region, LargeBlocksAreMappedWhileAHolderLives) {
  constexpr size_t kSize = LargeBlocksMapped::kMappedFrom + 1024;
  // More than the heap's top can hold (it keeps up to the trim threshold).
  constexpr int kBlocks = 400;
  auto mapped = [&] {
    const size_t before = mallinfo2().hblks;
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; i++) {
      char* volatile p = static_cast<char*>(std::malloc(kSize));
      p[0] = 1;
      blocks.push_back(p);
    }
    const bool own = mallinfo2().hblks > before;
    for (void* p : blocks) std::free(p);
    return own;
  };
  EXPECT_FALSE(mapped());
  {
    LargeBlocksMapped a;
    EXPECT_TRUE(mapped());
    bool other = false;
    std::thread([&] {
      RegionScope s;  // holds one too
      other = mapped();
    }).join();
    EXPECT_TRUE(other);
    EXPECT_TRUE(mapped());  // the inner holder's end left the outer one's
  }
  EXPECT_FALSE(mapped());
}
#endif

}  // namespace
}  // namespace torvan::base
