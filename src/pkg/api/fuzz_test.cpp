// Bounded random-input runs over the readers of stored and exchanged values:
// mutated bytes must give an error or a value, never a crash, a hang or an
// allocation the input cannot pay for.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "pkg/api/db.h"
#include "pkg/api/snapshot.h"
#include "pkg/api/views.h"

namespace torvan::pkg::api {
namespace {

// The values 3 and 100 matter: the JSON test looks for exactly these texts in order to replace
// them.
Snapshot sample() {
  Snapshot s;
  s.Host = "node-a";
  System sys;
  sys.Hostname = "node-a";
  sys.CPUUtilization = 1.5;
  s.SetSystem(sys);
  Topology t;
  t.Hosts = {"node-a"};
  t.AddRecord({"c1", "node-a", "orders", "send", "queues", 100});
  s.SetTopology(t);
  EntitiesGroup g;
  Entity e;
  e.Type = "queues";
  e.Name = "orders";
  e.SetClient("send", "c1").SetValues("send", "messages", 3).SetValues("send", "last_seen", 100);
  g.AddEntity("queues", e);
  s.SetChannelEntities(g);
  return s;
}

// Makes one to four edits: overwrite a byte, remove up to eight, insert one, or cut the rest off.
// The loop stops at an empty text, which keeps the modulo by its size valid.
std::string mutate(std::mt19937& rng, std::string s) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0: s[at] = static_cast<char>(rng()); break;
      case 1: s.erase(at, 1 + rng() % 8); break;
      case 2: s.insert(at, 1, static_cast<char>(rng())); break;
      default: s.resize(at); break;
    }
  }
  return s;
}

TEST(Fuzz, BinaryReaders) {
  // A fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(46);
  Snapshot s = sample();
  std::string snap = s.ToBinary();
  std::map<std::string, EntitiesGroup> groups{{"channels", s.Entities.at("channels")}};
  std::string grp = ToBinary(groups);
  timebucket::TimeBucketsMap m;
  m.Add("queues/orders", timebucket::Time{} + std::chrono::hours(1), timebucket::TimeBucketItem{}.SetInMessages(1));
  m.Backup();
  std::string tbm = ToBinary(m);
  int ok = 0;
  for (int i = 0; i < 20000; ++i) {
    ok += SnapshotFromBinary(mutate(rng, snap)).has_value();
    ok += EntitiesGroupMapFromBinary(mutate(rng, grp)).has_value();
    ok += TopologyFromBinary(mutate(rng, s.Topology->ToBinary())).has_value();
    auto r = TimeBucketsMapFromBinary(mutate(rng, tbm));
    if (r) {
      // A restored damaged map must still take traffic.
      r->Restore();
      // The new point lies 899 hours after the stored one, so the restored series must also cope
      // with a long gap.
      r->Add("queues/orders", timebucket::Time{} + std::chrono::hours(900), timebucket::TimeBucketItem{});
      ++ok;
    }
  }
  EXPECT_GT(ok, 0);
}

TEST(Fuzz, JSONReaders) {
  std::mt19937 rng(45);
  std::string text = ToJSON(std::map<std::string, Snapshot>{{"node-a", sample()}});
  // Whatever another node sends is combined and shown.
  std::string extreme = text;
  for (const char* k : {"\"messages\":3", "\"last_seen\":100"}) {
    auto at = extreme.find(k);
    // Keeps the text up to the colon and puts in the smallest int64, giving
    // "messages":-9223372036854775808, so that later sums and differences reach the limits.
    if (at != std::string::npos) extreme.replace(at, std::strlen(k), std::string(k).substr(0, std::string(k).find(':') + 1) + "-9223372036854775808");
  }
  ASSERT_TRUE(SnapshotMapFromJSON(extreme)) << extreme;
  for (int i = 0; i < 6000; ++i) {
    // Every third input is the extreme text unchanged; the others are mutations, of the plain text
    // for odd i and of the extreme one for even i.
    auto m = SnapshotMapFromJSON(i % 3 == 0 ? extreme : mutate(rng, i % 2 ? text : extreme));
    if (!m) continue;
    EntitiesGroup ch = NewEntitiesGroup(), cl = NewEntitiesGroup();
    Topology t;
    std::vector<System> systems;
    for (auto& [_, s] : *m) {
      // Combined twice because the first call may merely copy missing members in; the second one
      // surely adds values to themselves.
      for (auto& [name, g] : s.Entities) (name == "clients" ? cl : ch).CombineWith(g).CombineWith(g);
      if (s.Topology) t.Merge(*s.Topology);
      if (s.System) systems.push_back(*s.System);
    }
    SnapshotDTO v = NewSnapshotDTO(systems, ch, cl, t);
    (void)v.Queues.DiffChannel(&v.Queues);
    (void)ToJSON(v);
  }
  EXPECT_FALSE(SnapshotMapFromJSON(std::string(100000, '[')));
}

}  // namespace
}  // namespace torvan::pkg::api
