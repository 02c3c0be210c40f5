/*
 * Tests the pool that shares one client per name, counts its users and disconnects clients left
 * idle longer than KillAfter. Fake clients count their disconnects, and a maker remembers each
 * client it built, so the tests can also check clients that the pool has dropped. Most tests build
 * the pool directly and call Sweep themselves, which keeps removal under their control; one uses
 * NewBasicQueuePool, whose watcher sweeps in the background until its context ends. A take by
 * GetClient is paired with a ReleaseClient of the same name, and the count between them is what
 * protects a client from removal.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/go.h"
#include "base/timer.h"
#include "pkg/client/queue_pool.h"

namespace torvan::pkg::client {
namespace {

using namespace std::chrono_literals;

// Offers the two calls the pool tests rely on, Disconnect and IsLost. The fields are atomic
// because the pool may disconnect a client on one task while another checks it.
struct FakeClient {
  explicit FakeClient(int n) : id(n) {}
  int id;
  std::atomic<int> disconnects{0};
  base::Error Disconnect() {
    disconnects.fetch_add(1);
    return {};
  }
  bool down() const { return disconnects.load() > 0; }
  std::atomic<bool> lost{false};
  bool IsLost() const { return lost.load(); }
};
using FakePtr = std::shared_ptr<FakeClient>;
using Pool = BasicQueuePool<FakeClient>;

// Builds clients and keeps a reference to each, so one that lost a race or was swept can still be
// inspected.
struct Maker {
  std::atomic<int> made{0};
  std::vector<FakePtr> all;  // guarded by mu
  base::Mutex mu;
  // The returned function captures this, so the maker must outlive the pool's use of it; the tests
  // declare the maker before the pool.
  Pool::Maker fn() {
    return [this](const std::string&) -> base::Result<FakePtr> {
      // The id comes from an atomic increment outside the lock, so racing calls get different ids,
      // though their order in all may differ.
      auto c = std::make_shared<FakeClient>(made.fetch_add(1));
      std::lock_guard l(mu);
      all.push_back(c);
      return c;
    };
  }
  int disconnected() {
    std::lock_guard l(mu);
    int n = 0;
    for (auto& c : all) n += c->down();
    return n;
  }
};

TEST(QueuePool, RacingFirstTakesKeepOneClient) {
  // Both takes are inside the maker at once: each connects, one is kept.
  std::atomic<int> inside{0};
  auto gate = base::MakeChan<base::Unit>(0);
  Maker m;
  auto inner = m.fn();
  auto pool = std::make_shared<Pool>(QueuePoolOptions{.KillAfter = 60s}, [&](const std::string& n) {
    // The second call to enter sees 1 and closes the gate, which wakes both. Thus neither can
    // finish before the other has started.
    if (inside.fetch_add(1) == 1) gate.Close();
    (void)gate.Recv(base::Context::Background(), base::DeadlineIn(5s));
    return inner(n);
  });
  base::WaitGroup wg;
  FakePtr got[2];
  for (int i = 0; i < 2; i++) {
    wg.Add();
    base::Go([&, i] {
      auto c = pool->GetClient("q-sender");
      if (c) got[i] = *c;
      wg.Done();
    });
  }
  wg.Wait();
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(got[0], got[1]);
  // Two clients were built; the one that lost the race must be disconnected, or its connection
  // would leak. Both users count on the one that was kept.
  EXPECT_EQ(m.made.load(), 2);
  EXPECT_EQ(m.disconnected(), 1);
  EXPECT_FALSE(got[0]->down());
  EXPECT_EQ(pool->ClientsCount(), 1u);
  EXPECT_EQ(pool->Lookup("q-sender")->UsedCounter(), 2u);
}

// A maker's error reaches the caller unchanged and leaves no entry behind, and an empty name is
// refused.
TEST(QueuePool, ErrorsAndCounts) {
  auto failing = std::make_shared<Pool>(QueuePoolOptions{}, [](const std::string&) -> base::Result<FakePtr> {
    return base::Unexpected(base::Error::New("Error 302: queue client is not connected"));
  });
  auto r = failing->GetClient("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Error 302: queue client is not connected");
  EXPECT_EQ(failing->ClientsCount(), 0u);

  Maker m;
  auto pool = std::make_shared<Pool>(QueuePoolOptions{}, m.fn());
  auto empty = pool->GetClient("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "bad channel name, cannot be empty");
  // Users of one name count once; a stray release neither fails nor
  // underflows the count of a held client.
  ASSERT_TRUE(pool->GetClient("a"));
  ASSERT_TRUE(pool->GetClient("a"));
  ASSERT_TRUE(pool->GetClient("b"));
  EXPECT_EQ(pool->ClientsCount(), 2u);
  // Three takes needed two clients, since the second take of "a" shared the first.
  EXPECT_EQ(m.made.load(), 2);
  pool->ReleaseClient("never-taken");
  pool->ReleaseClient("b");
  // One release more than there were takes: the unsigned count stays at 0 instead of wrapping
  // round.
  pool->ReleaseClient("b");
  EXPECT_EQ(pool->Lookup("b")->UsedCounter(), 0u);
  EXPECT_EQ(pool->Lookup("a")->UsedCounter(), 2u);
}

TEST(QueuePool, SweepRemovesOnlyIdleClients) {
  Maker m;
  const auto kill = 50ms;
  auto pool = std::make_shared<Pool>(QueuePoolOptions{.KillAfter = kill}, m.fn());
  auto held = *pool->GetClient("held");
  auto idle = *pool->GetClient("idle");
  pool->ReleaseClient("idle");
  // Idle time runs from the release, so a client given back a moment ago survives this sweep.
  EXPECT_EQ(pool->Sweep(), 0u) << "released within KillAfter";
  // Sleeps 20 ms beyond KillAfter so that the idle client is clearly past the limit. The held one
  // is older still, but its user count keeps it.
  base::SleepFor(kill + 20ms);
  EXPECT_EQ(pool->Sweep(), 1u);
  EXPECT_TRUE(idle->down());
  EXPECT_FALSE(held->down()) << "held past KillAfter, still in use";
  EXPECT_FALSE(pool->Lookup("idle"));
  // The next take of the name makes a new client.
  auto again = *pool->GetClient("idle");
  EXPECT_NE(again, idle);
  EXPECT_EQ(m.made.load(), 3);
}

// Covers a connection that dies while in use: the next take replaces the client, and the user
// count moves to the replacement.
TEST(QueuePool, LostClientIsReplacedAndItsUsersReleaseByName) {
  Maker m;
  auto pool = std::make_shared<Pool>(QueuePoolOptions{.KillAfter = 60s}, m.fn());
  auto first = *pool->GetClient("q-sender");
  first->lost.store(true);  // its connection is gone while one user holds it
  auto second = *pool->GetClient("q-sender");
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->down()) << "the lost client is disconnected once replaced";
  EXPECT_FALSE(second->down());
  EXPECT_EQ(pool->ClientsCount(), 1u);
  // Both users give their client back by the name: the count ends at zero.
  EXPECT_EQ(pool->Lookup("q-sender")->UsedCounter(), 2u);
  pool->ReleaseClient("q-sender");
  pool->ReleaseClient("q-sender");
  EXPECT_EQ(pool->Lookup("q-sender")->UsedCounter(), 0u);
  // A count of zero does not drop the client; within KillAfter the next take gets the same one
  // back.
  EXPECT_EQ(*pool->GetClient("q-sender"), second);
}

TEST(QueuePool, CloseSparesClientsInUse) {
  Maker m;
  const auto kill = 50ms;
  auto pool = std::make_shared<Pool>(QueuePoolOptions{.KillAfter = kill}, m.fn());
  auto old = *pool->GetClient("old");
  pool->ReleaseClient("old");
  // Ages "old" beyond KillAfter before the others are taken, so Close meets one expired, one held
  // and one freshly released client.
  base::SleepFor(kill + 20ms);
  auto held = *pool->GetClient("held");
  auto just = *pool->GetClient("just");
  pool->ReleaseClient("just");

  pool->Close();
  EXPECT_TRUE(old->down());
  EXPECT_FALSE(held->down());
  EXPECT_FALSE(just->down()) << "released just before Close";
  // The held and the just released client remain in the pool; Close removed "old" alone.
  EXPECT_EQ(pool->ClientsCount(), 2u);
  auto r = pool->GetClient("held");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pool is shutting down, cannot create new clients");
  // Closing stops new takes, but a release still has to lower the count.
  pool->ReleaseClient("held");
  EXPECT_EQ(pool->Lookup("held")->UsedCounter(), 0u);
}

TEST(QueuePool, WatcherDisconnectsIdleClientAndEndsWithContext) {
  Maker m;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Unlike the directly built pools, this one sweeps by itself, so the test just releases the
  // client and waits.
  auto pool = NewBasicQueuePool<FakeClient>(ctx, QueuePoolOptions{.KillAfter = 20ms}, m.fn());
  auto c = *pool->GetClient("q");
  pool->ReleaseClient("q");
  // Bounded wait for the watcher's pass (two periods, with a wide margin).
  for (int i = 0; i < 500 && !c->down(); i++) base::SleepFor(5ms);
  EXPECT_TRUE(c->down());
  EXPECT_EQ(pool->ClientsCount(), 0u);
  cancel();
}

// Takes and releases race with sweeps that find every released client idle
// at once: a caller must never hold a client that was disconnected.
TEST(QueuePool, TakeAndSweepNeverDisconnectAHeldClient) {
  Maker m;
  // With KillAfter at zero, a client may be swept as soon as its count drops to zero, which makes
  // the race as tight as possible.
  auto pool = std::make_shared<Pool>(QueuePoolOptions{.KillAfter = 0ns}, m.fn());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  base::WaitGroup wg;
  for (int w = 0; w < 6; w++) {
    wg.Add();
    base::Go([&, w] {
      // Six workers share three names, two on each, so counts keep moving between 0, 1 and 2 while
      // sweeps run.
      std::string name = "q" + std::to_string(w % 3);
      for (int i = 0; i < 2000; i++) {
        auto c = pool->GetClient(name);
        if (!c) {
          bad++;
          break;
        }
        if ((*c)->down()) bad++;
        base::Yield();
        // Checked again after the yield, which gives the sweeper a chance to run while the client
        // is held.
        if ((*c)->down()) bad++;
        pool->ReleaseClient(name);
      }
      wg.Done();
    });
  }
  wg.Add();
  base::Go([&] {
    while (!stop.load()) {
      pool->Sweep();
      base::Yield();
    }
    wg.Done();
  });
  // Workers finish first, then the sweeper.
  while (wg.Count() > 1) base::SleepFor(1ms);
  stop = true;
  wg.Wait();
  EXPECT_EQ(bad.load(), 0);
  // Clears clients that were released after the sweeper's last pass, so the pool must now be empty
  // and the two totals must agree.
  pool->Sweep();
  EXPECT_EQ(pool->ClientsCount(), 0u);
  EXPECT_EQ(m.disconnected(), m.made.load()) << "every client made was disconnected once it went";
}

}  // namespace
}  // namespace torvan::pkg::client
