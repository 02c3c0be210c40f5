/*
 * Checks how the dashboard records count, merge, age and travel as JSON and binary. The builders
 * base and entity give records with predictable figures, and sample joins them into a full
 * snapshot that the tests of both forms write and read back. Where a whole record must stay the
 * same or equal another, its String or binary form is compared, so a field without a check of its
 * own still counts. The tests share no state and can run in any order.
 */
#include "pkg/api/snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace torvan::pkg::api {
namespace {

// Most figures follow from two arguments: base(3, 5, ...) has 3 messages, volume 30, and 5 each
// for waiting, expired and delayed. Errors and responses are fixed at 1 and 2, so a sum of two
// records shows 4 responses.
BaseValues base(int64_t m, int64_t w, std::vector<std::string> clients, int64_t seen) {
  BaseValues b;
  b.SetMessages(m).SetVolume(m * 10).SetErrors(1).SetWaiting(w).SetExpired(w).SetDelayed(w).SetResponses(2).SetLastSeen(seen);
  for (auto& c : clients) b.AddClient(c);
  return b;
}

// Both sides get equal figures but different clients, "a" and "b". Time is fixed at 1000, which
// makes the text of Key predictable, and seen is set on the entity and on both sides so that they
// agree.
Entity entity(std::string type, std::string name, int64_t seen, int64_t msgs = 1) {
  Entity e = NewEntity(std::move(type), std::move(name));
  e.Time = 1000;
  e.In = base(msgs, 5, {"a"}, seen);
  e.Out = base(msgs, 5, {"b"}, seen);
  e.LastSeen = seen;
  return e;
}

TEST(SnapshotModel, SetValues) {
  struct Case {
    std::vector<std::tuple<std::string, std::string, int64_t>> calls;
    int64_t inMessages, inWaiting, outMessages, inSeen, entitySeen;
  };
  // Each row is a list of calls and the figures expected after them. Messages add up, 5 + 5 = 10,
  // while waiting is replaced, 5 then 3 leaving 3. "Send" with a capital lands on the Out side.
  // For last_seen the side takes the latest call, 20, but the entity keeps the highest, 50. An
  // unknown name changes none of the checked figures.
  const std::vector<Case> cases = {
      {{{"send", "messages", 5}, {"send", "messages", 5}}, 10, 0, 0, 0, 0},
      {{{"send", "waiting", 5}, {"send", "waiting", 3}}, 0, 3, 0, 0, 0},
      {{{"Send", "messages", 5}}, 0, 0, 5, 0, 0},
      {{{"send", "last_seen", 50}, {"send", "last_seen", 20}}, 0, 0, 0, 20, 50},
      {{{"send", "bogus", 9}}, 0, 0, 0, 0, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Entity e = NewEntity("queues", "q");
    for (auto& [side, name, v] : cases[i].calls) e.SetValues(side, name, v);
    EXPECT_EQ(e.In.Messages, cases[i].inMessages) << i;
    EXPECT_EQ(e.In.Waiting, cases[i].inWaiting) << i;
    EXPECT_EQ(e.Out.Messages, cases[i].outMessages) << i;
    EXPECT_EQ(e.In.LastSeen, cases[i].inSeen) << i;
    EXPECT_EQ(e.LastSeen, cases[i].entitySeen) << i;
  }
  BaseValues b;
  // An empty client name is not counted, and neither is a repeated one, so three calls leave one
  // client.
  b.AddClient("");
  b.AddClient("x").AddClient("x");
  EXPECT_EQ(b.Clients, 1);
  EXPECT_EQ(b.ClientMap.size(), 1u);
}

TEST(SnapshotModel, AddMergeCombine) {
  BaseValues a = base(3, 5, {"a"}, 10), o = base(4, 7, {"b"}, 20);
  // Returns a new record: messages 3 + 4 = 7 and waiting 5 + 7 = 12. The checks on a and o below
  // confirm that neither operand was written to.
  BaseValues sum = a.CombineWIth(o);
  EXPECT_EQ(sum.Messages, 7);
  EXPECT_EQ(sum.Waiting, 12);  // Add sums gauges (family totals)
  EXPECT_EQ(sum.Clients, 2);
  EXPECT_EQ(sum.LastSeen, 20);
  EXPECT_EQ(a.Messages, 3);  // inputs unchanged
  EXPECT_EQ(o.Clients, 1);
  // Merge changes its target, so it works on a copy of a.
  BaseValues m = a;
  m.Merge(o);
  EXPECT_EQ(m.Messages, 7);
  EXPECT_EQ(m.Responses, 4);
  // A restart restore takes the newer gauges instead of doubling them.
  EXPECT_EQ(m.Waiting, 7);
  EXPECT_EQ(m.Expired, 7);
  EXPECT_EQ(m.Delayed, 7);
  EXPECT_EQ(m.Clients, 2);
}

// Figures from other nodes can be anything: sums and activity stay defined.
TEST(SnapshotModel, ExtremeFiguresSaturate) {
  // Plain addition would overflow in both sums, INT64_MAX + 5 and INT64_MIN - 5. Each must stop at
  // its limit.
  BaseValues a, b;
  a.Messages = INT64_MAX;
  b.Messages = 5;
  a.Volume = INT64_MIN;
  b.Volume = -5;
  a.Add(b);
  EXPECT_EQ(a.Messages, INT64_MAX);
  EXPECT_EQ(a.Volume, INT64_MIN);
  Entity e;
  // The age, now minus this value, does not fit in 64 bits, yet the answer still has to be
  // inactive.
  e.LastSeen = INT64_MIN;
  EXPECT_FALSE(e.IsActiveAt(1000));
  e.SetValues("send", "messages", INT64_MAX).SetValues("send", "messages", INT64_MAX);
  EXPECT_EQ(e.In.Messages, INT64_MAX);
  TopologyRecord r;
  r.LastSeen = INT64_MIN;
  EXPECT_FALSE(r.IsActiveAt(1000));
  EXPECT_EQ(SatSub(INT64_MIN, 1), INT64_MIN);
  // The exact result is one above INT64_MAX, so it is capped there.
  EXPECT_EQ(SatSub(0, INT64_MIN), INT64_MAX);
}

// The group's LastSeen decides whether anything is merged. With 100 on both sides even the entity
// "events/e", which g lacks, is not taken.
TEST(SnapshotModel, GroupMergeNeedsNewerLastSeen) {
  EntitiesGroup g = NewEntitiesGroup(), o = NewEntitiesGroup();
  g.AddEntity("queues", entity("queues", "q", 100));
  o.AddEntity("events", entity("events", "e", 100));
  o.AddEntity("queues", entity("queues", "q", 100));
  std::string before = g.String();
  g.Merge(o);  // equal LastSeen: nothing at all
  EXPECT_EQ(g.String(), before);
  // Adding under the same name replaces the old entry and lifts o to 200, which opens the merge.
  // Messages then give 1 + 1 = 2, while waiting takes the newer 5 and does not become 10.
  o.AddEntity("queues", entity("queues", "q", 200));
  g.Merge(o);
  EXPECT_EQ(g.LastSeen, 200);
  ASSERT_TRUE(g.HasEntity("events", "e"));
  Entity* q = g.GetEntity("queues", "q");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->In.Messages, 2);
  EXPECT_EQ(q->In.Waiting, 5);
  EXPECT_EQ(q->LastSeen, 200);
}

// Merging a group that is given away (its entries move) gives the same group
// as merging a copy: over an empty base, over one sharing families and
// entities, and over a newer base that takes nothing.
TEST(SnapshotModel, MergeOfAGivenGroupEqualsMergeOfACopy) {
  EntitiesGroup fresh = NewEntitiesGroup();
  fresh.AddEntity("queues", entity("queues", "q", 200, 3));
  fresh.AddEntity("queues", entity("queues", "new", 150));
  fresh.AddEntity("events", entity("events", "e", 120));
  EntitiesGroup shared = NewEntitiesGroup(), newer = NewEntitiesGroup();
  shared.AddEntity("queues", entity("queues", "q", 100, 2));
  shared.AddEntity("commands", entity("commands", "c", 90));
  // At 500 this base is newer than fresh, whose latest time is 200, so neither kind of merge may
  // change it.
  newer.AddEntity("queues", entity("queues", "q", 500));
  for (const EntitiesGroup* base : {&shared, &newer}) {
    for (bool empty : {true, false}) {
      // byMove is initialised from byCopy within the same declaration, so both start from equal
      // groups.
      EntitiesGroup byCopy = empty ? NewEntitiesGroup() : *base, byMove = byCopy;
      byCopy.Merge(fresh);
      // Merged from a copy because fresh is needed intact in every round.
      EntitiesGroup given = fresh;
      byMove.Merge(std::move(given));
      // Cleared on both sides, so the comparison rests on the merged contents and not on creation
      // times.
      byCopy.Created = byMove.Created = 0;
      EXPECT_EQ(byMove.String(), byCopy.String()) << "empty base: " << empty;
    }
  }
  // The target is a temporary that lives until the end of the full expression, so the pointer from
  // GetEntity is still valid when Messages is read.
  EXPECT_EQ(NewEntitiesGroup().Merge(EntitiesGroup(fresh)).GetEntity("queues", "q")->In.Messages, 3);
}

TEST(SnapshotModel, CombineLeavesInputsUnchanged) {
  EntitiesGroup a = NewEntitiesGroup(), b = NewEntitiesGroup();
  a.AddEntity("queues", entity("queues", "q", 100, 2));
  b.AddEntity("queues", entity("queues", "q", 300, 3));
  b.AddEntity("events", entity("events", "e", 50));
  std::string ja = a.String(), jb = b.String();
  EntitiesGroup sum = NewEntitiesGroup();
  // Unlike Merge, this has to add up whatever the times: 2 + 3 = 5 messages, with LastSeen as the
  // highest seen, 300. The events family comes from b alone and keeps its own 50.
  sum.CombineWith(a).CombineWith(b);
  EXPECT_EQ(a.String(), ja);
  EXPECT_EQ(b.String(), jb);
  EXPECT_EQ(sum.GetEntity("queues", "q")->In.Messages, 5);
  EXPECT_EQ(sum.GetEntity("queues", "q")->LastSeen, 300);
  EXPECT_EQ(sum.LastSeen, 300);
  EXPECT_EQ(sum.GetFamily("events")->LastSeen, 50);
}

TEST(SnapshotModel, FamilyListAndCleanUp) {
  EntitiesGroup g = NewEntitiesGroup();
  g.AddEntity("queues", entity("queues", "old", 10));
  g.AddEntity("queues", entity("queues", "new", 30));
  g.AddEntity("queues", entity("queues", "never", 0));
  g.AddEntity("events", entity("events", "mid", 20));
  // The list runs across families, newest first: "new" at 30 from queues comes before "mid" at 20
  // from events.
  auto l = g.List();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0]->Name, "new");
  EXPECT_EQ(l[1]->Name, "mid");
  // Drops the entity that was never seen, with LastSeen 0. "old" stays, as the family's time of 10
  // shows further down.
  g.RemoveDeleteEntities();
  EXPECT_FALSE(g.HasEntity("queues", "never"));
  // Deleting the newest entity lowers the times above it: queues falls from 30 to 10, and the
  // group to 20, which events still has.
  g.DeleteEntity("queues", "new");
  EXPECT_EQ(g.GetFamily("queues")->LastSeen, 10);
  EXPECT_EQ(g.LastSeen, 20);
  g.DeleteEntity("events", "mid");
  EXPECT_TRUE(g.GetFamily("events"));  // empty families stay
  EXPECT_EQ(g.GetFamily("events")->LastSeen, 0);
}

TEST(SnapshotModel, ActivityIsStrict) {
  // A fixed clock value makes the edges exact. An age of 300000 ms is already inactive and 299999
  // is still active; a time in the future counts as active, and 0 does not.
  const int64_t now = 10'000'000;
  struct Case {
    int64_t seen;
    bool entity, record;
  };
  const std::vector<Case> cases = {
      {0, false, false},         {now - 300000, false, false}, {now - 299999, true, true},
      {now + 3000, true, true},  {now, true, true},
  };
  for (const auto& c : cases) {
    Entity e;
    e.LastSeen = c.seen;
    EXPECT_EQ(e.IsActiveAt(now), c.entity) << c.seen;
    TopologyRecord r;
    r.SetLastSeen(c.seen);
    EXPECT_EQ(r.IsActiveAt(now), c.record) << c.seen;
  }
  Entity fresh;
  // IsActive and IsActiveFrom read the real clock. An age of one second is well inside the default
  // window and outside 500 ms, and a slow run only makes the second check more certain.
  fresh.LastSeen = NowMs() - 1000;
  EXPECT_TRUE(fresh.IsActive());
  EXPECT_FALSE(fresh.IsActiveFrom(500));
}

TEST(SnapshotModel, TopologyMerge) {
  Topology a, b;
  a.Hosts = {"b", "a"};
  b.Hosts = {"a", "c"};
  TopologyRecord r{"c1", "n1", "orders", "send", "queues", 100};
  a.AddRecord(r);
  a.AddRecord(TopologyRecord{"c2", "n1", "orders", "receive", "queues", 150});
  r.LastSeen = 200;
  b.AddRecord(r);
  Topology bcopy = b;
  // Hosts become a sorted union with "a" once. The record for c1 is in both, so the newer time,
  // 200, wins, and it then stands before c2 at 150.
  a.Merge(b);
  EXPECT_EQ(a.Hosts, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(a.Records.size(), 2u);
  EXPECT_EQ(a.Records[0].LastSeen, 200);
  EXPECT_EQ(a.Records[1].ClientID, "c2");
  EXPECT_EQ(b.Records.size(), bcopy.Records.size());
  // Type and channel must both match, and the result is the number of records removed: none for
  // events, both for queues.
  EXPECT_EQ(a.DeleteChannel("events", "orders"), 0);
  EXPECT_EQ(a.DeleteChannel("queues", "orders"), 2);
}

// A Key is the five texts joined without separator: records whose texts
// differ but join alike are one link. Ties keep this topology's records
// first, in list order; the moving merge keeps the same records.
TEST(SnapshotModel, TopologyMergeKeysAndTies) {
  // "ab" + "n" and "a" + "bn" both join to "abn", so the newest of those records, a|bn at 200,
  // replaces the ones at 100 and 50.
  Topology a, b;
  a.AddRecord({"ab", "n", "ch", "send", "queues", 100});
  a.AddRecord({"x", "n", "ch", "send", "queues", 300});
  a.AddRecord({"y", "n", "ch", "send", "queues", 300});
  b.AddRecord({"a", "bn", "ch", "send", "queues", 200});  // joins as the first one of a
  b.AddRecord({"z", "n", "ch", "send", "queues", 300});
  b.AddRecord({"x", "n", "ch", "send", "queues", 300});  // same link, same time: a's stays
  b.AddRecord({"ab", "n", "ch", "send", "queues", 50});
  // Puts a separator between client and node, so the result shows which of two records with the
  // same joined key was kept.
  auto keys = [](const Topology& t) {
    std::vector<std::string> out;
    for (const auto& r : t.Records) out.push_back(r.ClientID + "|" + r.Node + "|" + std::to_string(r.LastSeen));
    return out;
  };
  // Newest first. Among the three at 300, x and y come from a in its order and z from b follows;
  // the merged link at 200 is last.
  const std::vector<std::string> want = {"x|n|300", "y|n|300", "z|n|300", "a|bn|200"};
  Topology copied = a;
  EXPECT_EQ(keys(copied.Merge(b)), want);
  Topology moved = a, arg = b;
  EXPECT_EQ(keys(moved.Merge(std::move(arg))), want);
  // Source and target are the same object here. The result must be sorted without lost or doubled
  // records.
  Topology self = a;
  EXPECT_EQ(keys(self.Merge(self)), (std::vector<std::string>{"x|n|300", "y|n|300", "ab|n|100"}));
}

TEST(SnapshotModel, SystemSetters) {
  System s;
  // A zero leaves the earlier figure in place, so ProcessMemory is still the rounded 12.35.
  s.SetProcessMemory(12.345).SetProcessMemory(0).SetTotalCPUSeconds(12.3456);
  EXPECT_DOUBLE_EQ(s.ProcessMemory, 12.35);
  EXPECT_DOUBLE_EQ(s.TotalCPUSeconds, 12.35);
  // 0.125 has an exact binary form, so these are true halves, and they round away from zero on
  // both sides.
  const std::vector<std::pair<double, double>> rounding = {{0.125, 0.13}, {-0.125, -0.13}, {2.5, 2.5}, {1.994, 1.99}};
  for (auto [in, want] : rounding) EXPECT_DOUBLE_EQ(Round2(in), want) << in;
  const std::vector<std::pair<std::string, std::string>> roles = {
      {"standalone", "Standalone"}, {"LEADER", "Leader"}, {"follower", "Follower"}, {"", ""}, {"two words", "Two Words"}};
  for (auto& [in, want] : roles) EXPECT_EQ(s.SetRole(in).Role, want);
  // The span is the uptime passed times the number of CPUs. First (100 - 100) * 2 = 0, taken as 1,
  // and (3 - 1) / 1 gives 200 percent. Then (100 - 90) * 2 = 20, and (3 - 2) / 20 gives 5.
  s.TotalCPUs = 2;
  s.Uptime = 100;
  s.TotalCPUSeconds = 3;
  s.SetCPUUtilization(100, 1);  // span 0 counts as 1
  EXPECT_DOUBLE_EQ(s.CPUUtilization, 200);
  s.SetCPUUtilization(90, 2);
  EXPECT_DOUBLE_EQ(s.CPUUtilization, 5);
  s.TotalCPUSeconds = 0;
  EXPECT_DOUBLE_EQ(s.SetCPUUtilization(0, 0).CPUUtilization, 0);
}

TEST(SnapshotModel, CalcWithSources) {
  struct Case {
    double memory;
    int64_t limit;
    bool diskOk;
    int64_t total, avail;
    double wantMem, wantStorage;
    int64_t wantAvailMem;
  };
  // Memory is used over limit, 500 / 1000 = 50 percent; storage is the part not available, (1000 -
  // 250) / 1000 = 75. A limit of -1 is passed on as available memory with utilization 0, and a
  // failed disk query leaves storage at 0.
  const std::vector<Case> cases = {
      {500, 1000, true, 1000, 250, 50, 75, 1000},
      {2000, 1000, true, 1000, 1000, 100, 0, 1000},  // over the limit caps at 100
      {500, -1, false, 0, 0, 0, 0, -1},
      {500, 1000, true, 0, 0, 50, 0, 1000},  // a volume of size 0
  };
  for (const auto& c : cases) {
    System s;
    s.ProcessMemory = c.memory;
    s.StartTime = 5;
    // The two sources are passed in, so the case decides the limit and the disk figures, not the
    // machine running the test.
    s.Calc({[&] { return c.limit; },
            [&]() -> base::Result<std::pair<int64_t, int64_t>> {
              if (!c.diskOk) return base::Unexpected(base::Error::New("no disk"));
              return std::pair{c.total, c.avail};
            }});
    EXPECT_DOUBLE_EQ(s.MemoryUtilization, c.wantMem);
    EXPECT_DOUBLE_EQ(s.StorageUtilization, c.wantStorage);
    EXPECT_EQ(s.AvailableMemory, c.wantAvailMem);
    EXPECT_EQ(s.StartTime, 5);
    EXPECT_GT(s.Uptime, 0);
  }
  System idle;
  // The disk source would report 1, so a 7 that survives shows that the storage step was not
  // reached.
  idle.TotalStorage = 7;
  idle.Calc({[] { return int64_t{1}; }, [] { return base::Result<std::pair<int64_t, int64_t>>(std::pair{1L, 1L}); }});
  EXPECT_EQ(idle.TotalStorage, 7);  // no memory figure: stops early
  EXPECT_EQ(idle.MemoryUtilization, 0);
}

// The figures suit the JSON checks: a whole float 1024, a fraction 12.5, and 0.1, which has no
// exact binary form. Pk is 7 so that its loss in JSON and its survival in binary both show.
Snapshot sample() {
  Snapshot s = NewSnapshot();
  s.Pk = 7;
  s.Host = "node-1";
  System sys = NewSystem();
  sys.Hostname = "node-1";
  sys.ProcessMemory = 1024;
  sys.CPUUtilization = 12.5;
  sys.StartTime = 1700000000;
  sys.StorageUtilization = 0.1;
  sys.RuntimeTasks = 42;
  s.SetSystem(sys);
  Topology t;
  t.Hosts = {"node-1"};
  t.AddRecord({"c1", "node-1", "orders", "send", "queues", 100});
  s.SetTopology(t);
  EntitiesGroup ch = NewEntitiesGroup();
  ch.AddEntity("queues", entity("queues", "orders", 100));
  EntitiesGroup cl = NewEntitiesGroup();
  cl.AddEntity("queues/orders", entity("queues/orders", "c1", 100));
  s.SetChannelEntities(ch).SetClientsEntities(cl);
  return s;
}

TEST(SnapshotModel, JSONForm) {
  Snapshot s = sample();
  std::string j = ToJSON(s);
  EXPECT_EQ(j.find("\"pk\""), std::string::npos);
  EXPECT_NE(j.find("\"runtime_tasks\":42"), std::string::npos);
  EXPECT_NE(j.find("\"process_memory\":1024,"), std::string::npos);  // integral float without ".0"
  EXPECT_NE(j.find("\"cpu_utilization\":12.5,"), std::string::npos);
  EXPECT_NE(j.find("\"storage_utilization\":0.1,"), std::string::npos);
  auto back = SnapshotFromJSON(j);
  ASSERT_TRUE(back) << back.error().Text();
  // Compares texts and not records, because Pk does not travel in JSON.
  EXPECT_EQ(ToJSON(*back), j);
  // Absent records are null, unknown keys ignored, missing keys zero.
  Snapshot bare = NewSnapshot();
  std::string jb = ToJSON(bare);
  EXPECT_NE(jb.find("\"system\":null,\"topology\":null"), std::string::npos);
  // The unknown member is nested, so the reader has to pass over a whole subtree and not just a
  // plain value.
  auto r = SnapshotFromJSON(R"({"host":"h","extra":{"x":[1,2]},"system":null,"entities":{"channels":{"created":5}}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Host, "h");
  EXPECT_FALSE(r->System);
  EXPECT_EQ(r->Entities.at("channels").Created, 5);
  // In turn: cut-off text, a root that is no object, a wrong member type, and a family three
  // levels down that is a number. The last one shows that a deep error fails the whole snapshot.
  for (std::string_view bad : {"{", "[1]", R"({"time":"x"})", R"({"entities":{"c":{"entities":{"f":5}}}})"})
    EXPECT_FALSE(SnapshotFromJSON(bad)) << bad;
  // Text is written as valid UTF-8 even when a name is not.
  Snapshot odd = NewSnapshot();
  // The byte 0xff cannot occur in UTF-8. It comes back as the three bytes of U+FFFD, while the
  // quote and the line break are escaped and return unchanged.
  odd.Host = std::string("a\xff\"b\n", 5);
  auto o = SnapshotFromJSON(ToJSON(odd));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Host, "a\xef\xbf\xbd\"b\n");
}

TEST(SnapshotModel, PerHostMapRoundTrip) {
  std::map<std::string, Snapshot> m{{"node-1", sample()}, {"node-2", NewSnapshot()}};
  // The comparison below uses the binary form, which includes Pk, so a 7 left here would differ
  // from the record read back.
  m["node-1"].Pk = 0;  // not in JSON
  auto back = SnapshotMapFromJSON(ToJSON(m));
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 2u);
  for (const auto& [k, v] : m) EXPECT_EQ(back->at(k).ToBinary(), v.ToBinary()) << k;
}

TEST(SnapshotModel, BinaryForm) {
  Snapshot s = sample();
  auto back = SnapshotFromBinary(s.ToBinary());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Pk, 7);
  EXPECT_EQ(ToJSON(*back), ToJSON(s));
  auto clone = s.Clone();
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->ToBinary(), s.ToBinary());
  // The group reader recomputes LastSeen values.
  EntitiesGroup g = s.Entities.at("channels");
  g.LastSeen = 999;
  auto gb = EntitiesGroupFromBinary(g.ToBinary());
  ASSERT_TRUE(gb);
  EXPECT_EQ(gb->LastSeen, 100);
  // A clone is the binary round trip, down to the stale LastSeen values a
  // group recomputes and a family keeps, and a key that is not its name.
  g.Families["queues"].LastSeen = 5;
  // The entity sits under "alias" while its Name stays "orders", so a copy that rebuilt keys from
  // names would be noticed.
  g.Families["queues"].Entities["alias"] = *g.GetEntity("queues", "orders");
  EXPECT_EQ(g.Clone()->ToBinary(), EntitiesGroupFromBinary(g.ToBinary())->ToBinary());
  // A family has no recompute step of its own, so the stale 5 must be kept.
  EXPECT_EQ(g.Families["queues"].Clone()->ToBinary(), g.Families["queues"].ToBinary());
  s.Entities["channels"] = g;
  EXPECT_EQ(s.Clone()->ToBinary(), SnapshotFromBinary(s.ToBinary())->ToBinary());
  auto tb = TopologyFromBinary(s.Topology->ToBinary());
  ASSERT_TRUE(tb);
  EXPECT_EQ(tb->Records.size(), 1u);
  auto eb = EntityFromBinary(g.GetEntity("queues", "orders")->ToBinary());
  ASSERT_TRUE(eb);
  EXPECT_EQ(eb->Bytes(), g.GetEntity("queues", "orders")->Bytes());
  // Every truncation and a few corruptions fail cleanly.
  std::string bytes = s.ToBinary();
  // Starts at n = 0, so empty input is covered as well.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(SnapshotFromBinary(bytes.substr(0, n))) << n;
  // A complete snapshot with one byte behind it is refused too.
  EXPECT_FALSE(SnapshotFromBinary(bytes + "x"));
  std::string wrongFormat = bytes;
  wrongFormat[0] = 9;
  EXPECT_FALSE(SnapshotFromBinary(wrongFormat));
  // A claimed huge array does not allocate for it.
  EXPECT_FALSE(SnapshotFromBinary(std::string("\x01\xdd\xff\xff\xff\xff", 6)));
  // A topology is an array of two where a group needs three, so the wrong kind of record is caught
  // by its length.
  EXPECT_FALSE(EntitiesGroupFromBinary(Topology{}.ToBinary()));
}

TEST(SnapshotModel, SnapshotEntityLookup) {
  Snapshot s = sample();
  EXPECT_TRUE(s.HasEntity("queues", "orders"));
  EXPECT_FALSE(s.HasEntity("events", "orders"));
  // The group's own DeleteEntity lowers LastSeen, as FamilyListAndCleanUp shows; deleting through
  // the snapshot leaves it at 100.
  s.DeleteEntity("queues", "orders");
  EXPECT_FALSE(s.HasEntity("queues", "orders"));
  EXPECT_EQ(s.Entities.at("channels").LastSeen, 100);  // not recomputed
  Entity e = entity("queues", "x", 1);
  // The last part is Time, which the builder sets to 1000, and not the LastSeen of 1 given here.
  EXPECT_EQ(e.Key(), "queues-x-1000");
}

}  // namespace
}  // namespace torvan::pkg::api
