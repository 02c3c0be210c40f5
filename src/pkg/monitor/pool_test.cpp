// The reference-counted pool under concurrent gets and releases.
#include <atomic>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/go.h"
#include "base/sync.h"
#include "pkg/monitor/transport.h"

namespace torvan::pkg::monitor {
namespace {

// Each task takes transports, marks them as its own, sometimes shares one
// with a second reference, and checks that no transport it holds is ever
// handed to anybody else meanwhile.
TEST(PoolConcurrency, NoReferencedObjectHandedOut) {
  auto pool = NewReferenceCountedPool([]() -> ReferenceCounter* { return new Transport(); }, ResetTransport,
                                      /*freeLimit=*/16);
  constexpr int kTasks = 8, kRounds = 2000, kHeld = 8;
  std::atomic<int> violations{0};
  base::WaitGroup wg;
  for (int w = 0; w < kTasks; w++) {
    wg.Add();
    base::Go([&, w] {
      std::vector<Transport*> held;
      for (int i = 0; i < kRounds; i++) {
        auto* t = static_cast<Transport*>(pool->Get());
        if (t->References() != 1 || !t->ClientID.empty()) violations++;
        t->ClientID = std::to_string(w);
        if (i % 3 == 0) t->IncrementReferenceCount();
        held.push_back(t);
        if (held.size() == kHeld) {
          for (auto* h : held) {
            if (h->ClientID != std::to_string(w)) violations++;
            bool twice = h->References() == 2;
            (void)h->DecrementReferenceCount();
            if (twice) (void)h->DecrementReferenceCount();
          }
          held.clear();
        }
        if (i % 64 == 0) base::Yield();
      }
      for (auto* h : held)
        while (h->References() > 0) (void)h->DecrementReferenceCount();
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(pool->Returned(), pool->Referenced());
  EXPECT_LE(pool->FreeCount(), 16u);
}

// Two holders releasing one shared transport at once: exactly one of them
// recycles it.
TEST(PoolConcurrency, SharedReleaseRecyclesOnce) {
  auto pool = NewReferenceCountedPool([]() -> ReferenceCounter* { return new Transport(); }, ResetTransport);
  for (int i = 0; i < 500; i++) {
    auto* t = pool->Get();
    t->IncrementReferenceCount();
    size_t before = pool->FreeCount();
    base::WaitGroup wg;
    for (int k = 0; k < 2; k++) {
      wg.Add();
      base::Go([&] {
        EXPECT_FALSE(t->DecrementReferenceCount());
        wg.Done();
      });
    }
    wg.Wait();
    EXPECT_EQ(pool->FreeCount(), before + 1);
  }
}

}  // namespace
}  // namespace torvan::pkg::monitor
