// The groups a snapshot's copies share: a change to one copy never shows in
// another, from one task or from several at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "base/go.h"
#include "base/sync.h"
#include "pkg/api/snapshot.h"

namespace torvan::pkg::api {
namespace {

using namespace std::chrono_literals;

// Channel i gets i + 1 messages and last_seen 100 + i, so no two entities are alike. ch0 exists
// for any count above zero, and the clients group starts empty.
Snapshot sample(int channels) {
  Snapshot s = NewSnapshot();
  EntitiesGroup g = NewEntitiesGroup();
  for (int i = 0; i < channels; ++i) {
    Entity e = NewEntity("events", "ch" + std::to_string(i));
    e.SetValues("send", "messages", i + 1).SetValues("send", "last_seen", 100 + i);
    g.AddEntity("events", std::move(e));
  }
  s.SetChannelEntities(std::move(g)).SetClientsEntities(NewEntitiesGroup());
  return s;
}

TEST(GroupMap, AChangedCopyLeavesTheOthersAsTheyWere) {
  // Each way of changing the groups, on a copy and on the original.
  const std::pair<const char*, std::function<void(Snapshot&)>> changes[] = {
      {"DeleteEntity", [](Snapshot& s) { s.DeleteEntity("events", "ch0"); }},
      {"operator[]", [](Snapshot& s) { s.Entities["channels"].DeleteEntity("events", "ch0"); }},
      {"find", [](Snapshot& s) { s.Entities.find("channels")->second.DeleteEntity("events", "ch0"); }},
      {"at", [](Snapshot& s) { s.Entities.at("channels").DeleteEntity("events", "ch0"); }},
      {"insert_or_assign", [](Snapshot& s) { s.SetChannelEntities(NewEntitiesGroup()); }},
      {"erase", [](Snapshot& s) { s.Entities.erase("channels"); }},
      {"clear", [](Snapshot& s) { s.Entities.clear(); }},
  };
  for (const auto& [name, change] : changes) {
    // Runs each change in both directions, since the side that keeps its groups may be the copy or
    // the original.
    for (bool changeOriginal : {false, true}) {
      Snapshot original = sample(3);
      const std::string before = original.ToBinary();
      Snapshot copy = original;
      Snapshot moved = *original.Clone();
      // Without sharing at the start, the checks below would hold trivially and prove nothing.
      EXPECT_TRUE(copy.Entities.Shares(original.Entities)) << name;
      Snapshot& changed = changeOriginal ? original : copy;
      const Snapshot& kept = changeOriginal ? copy : original;
      change(changed);
      // Each change, whether it deletes the entity, swaps in an empty group or drops the groups,
      // ends with ch0 gone, so one check fits the whole table.
      EXPECT_FALSE(changed.HasEntity("events", "ch0")) << name;
      EXPECT_TRUE(kept.HasEntity("events", "ch0")) << name;
      EXPECT_EQ(kept.ToBinary(), before) << name;
      EXPECT_EQ(moved.ToBinary(), before) << name;
      EXPECT_FALSE(changed.Entities.Shares(kept.Entities)) << name;
    }
  }
  // Reading a copy takes no copy of its own; a moved-from map is empty.
  Snapshot a = sample(2);
  Snapshot b = a;
  // The const reference selects the const find. The non-const one is among the changes in the
  // table above.
  const Snapshot& cb = b;
  EXPECT_NE(cb.Entities.find("channels"), cb.Entities.end());
  EXPECT_TRUE(b.Entities.Shares(a.Entities));
  Snapshot c = std::move(a);
  EXPECT_TRUE(c.Entities.Shares(b.Entities));
  EXPECT_TRUE(a.Entities.empty());  // NOLINT(bugprone-use-after-move)
  // Filling the moved-from map again must not reach c, which still has both its entities.
  a.Entities["channels"] = NewEntitiesGroup();
  EXPECT_EQ(c.Entities.at("channels").GetFamily("events")->Entities.size(), 2u);
}

TEST(GroupMap, CopiesOfOneSnapshotChangedByTasksAtOnce) {
  const Snapshot shared = sample(50);
  const std::string before = shared.ToBinary();
  base::WaitGroup wg;
  std::atomic<int> right{0};
  constexpr int kTasks = 4;
  for (int t = 0; t < kTasks; ++t) {
    // Counted before the task starts, so the wait cannot see zero while tasks are still to come.
    wg.Add(1);
    base::Go([&, t] {
      for (int i = 0; i < 20; ++i) {
        Snapshot mine = shared;
        Snapshot again = mine;  // a copy of a copy, changed after it
        mine.DeleteEntity("events", "ch" + std::to_string(t));
        // Changes the other group of the second copy, so mine and again each part from shared in a
        // different place.
        again.Entities["clients"].AddEntity("events/ch1", NewEntity("events/ch1", "c" + std::to_string(t)));
        // A round counts only if all four conditions hold: mine lost the channel, again and shared
        // still have it, and shared gained no client. Four tasks of 20 rounds must reach 80.
        if (!mine.HasEntity("events", "ch" + std::to_string(t)) && again.HasEntity("events", "ch" + std::to_string(t)) &&
            shared.HasEntity("events", "ch" + std::to_string(t)) && !shared.Entities.at("clients").HasEntity("events/ch1", "c0"))
          right.fetch_add(1);
      }
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(60s)));
  EXPECT_EQ(right.load(), kTasks * 20);
  EXPECT_EQ(shared.ToBinary(), before);
}

}  // namespace
}  // namespace torvan::pkg::api
