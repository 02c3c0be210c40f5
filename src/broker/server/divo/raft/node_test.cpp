#include "broker/server/divo/raft/node.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "broker/server/divo/server/server_test_util.h"

namespace torvan::broker::server::divo::raft {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::testutil::Eventually;
using server::testutil::MsgServer;

// A state machine that appends every command to a list; Persist writes the
// list joined by ",".
class ListFSM : public StateMachine {
 public:
  std::any Apply(uint64_t, std::string_view data) override {
    std::unique_lock g(mu);
    items.emplace_back(data);
    if (slowApply > base::Duration::zero()) base::SleepFor(slowApply);
    return std::string("ok:") + std::string(data);
  }
  base::Error Persist(std::string& out) override {
    std::unique_lock g(mu);
    for (auto& i : items) out += i + ",";
    ++persisted;
    return {};
  }
  base::Error Restore(std::string_view data) override {
    std::unique_lock g(mu);
    if (failRestore.load()) {
      restoreFailures.fetch_add(1);
      return base::Error::New("restore: leader unreachable");
    }
    items.clear();
    while (!data.empty()) {
      auto p = data.find(',');
      items.emplace_back(data.substr(0, p));
      data.remove_prefix(p + 1);
    }
    ++restored;
    return {};
  }
  std::vector<std::string> get() {
    std::unique_lock g(mu);
    return items;
  }
  int persistedCount() {
    std::unique_lock g(mu);
    return persisted;
  }
  int restoredCount() {
    std::unique_lock g(mu);
    return restored;
  }
  base::Mutex mu;
  std::vector<std::string> items;
  int persisted = 0, restored = 0;
  base::Duration slowApply{0};
  // While set, restores fail and keep the items.
  std::atomic<bool> failRestore{false};
  std::atomic<int> restoreFailures{0};
};

struct Member {
  std::string id, addr, dir;
  std::unique_ptr<RaftLog> log;
  ListFSM fsm;
  NodePtr node;
  std::shared_ptr<rivu::Conn> conn;
  base::Chan<bool> notify = base::MakeChan<bool>(64);
  base::Chan<base::Unit> removed = base::MakeChan<base::Unit>(1);
};

class NodeTest : public ::testing::Test {
 protected:
  MsgServer ms;
  fs::path root;
  std::vector<std::unique_ptr<Member>> members;
  unsigned threshold = 8192, trailing = 10240;
  base::Duration snapInterval = 120s;
  base::Duration electionTimeout = 300ms;

  void SetUp() override {
    char t[] = "/tmp/raftnode_test_XXXXXX";
    root = mkdtemp(t);
  }
  void TearDown() override {
    for (auto& m : members) stop(*m);
    testSnapshotBytesPerSecond = 0;
    fs::remove_all(root);
  }
  static std::string addrOf(const std::string& id) { return "c." + id + ".g"; }

  Member& add(const std::string& id) {
    auto m = std::make_unique<Member>();
    m->id = id;
    m->addr = addrOf(id);
    m->dir = (root / ("m" + std::to_string(members.size()))).string();
    fs::create_directories(m->dir);
    members.push_back(std::move(m));
    return *members.back();
  }
  base::Error open(Member& m) {
    auto l = RaftLog::Open(nullptr, m.dir + "/raft.log", {});
    if (!l) return l.error();
    m.log = std::move(*l);
    m.conn = ms.Connect();
    auto layer = RivuStreamLayer::New(m.addr, m.conn, nullptr, std::chrono::seconds(10));
    if (!layer) return layer.error();
    NodeConfig c;
    c.NodeID = m.id;
    c.Address = m.addr;
    c.Dir = m.dir;
    c.Log = m.log.get();
    c.Layer = *layer;
    c.ElectionTimeout = electionTimeout;
    c.HeartbeatInterval = 50ms;
    c.SnapshotInterval = snapInterval;
    c.SnapshotThreshold = threshold;
    c.TrailingLogs = trailing;
    c.Notify = m.notify;
    c.OnRemoved = [ch = m.removed] { (void)ch.TrySend(base::Unit{}); };
    c.RestoreRetry = 50ms;
    // RAFT_TEST_LOG=1 prints each member's log and the engine's trace, each
    // line after the milliseconds of a steady clock.
    if (getenv("RAFT_TEST_LOG"))
      c.LogLine = [id = m.id](const std::string& l) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch()).count();
        fprintf(stderr, "%lld %s %s\n", static_cast<long long>(ms % 1000000), id.c_str(), l.c_str());
      };
    auto n = Node::New(std::move(c), &m.fsm);
    if (!n) return n.error();
    m.node = *n;
    return {};
  }
  void stop(Member& m) {
    if (m.node) EXPECT_FALSE(m.node->Shutdown());
    m.node.reset();
    if (m.log) (void)m.log->Close();
    m.log.reset();
  }
  Member* leader() {
    for (auto& m : members)
      if (m->node && m->node->IsLeader()) return m.get();
    return nullptr;
  }
  Member* waitLeader() {
    Member* l = nullptr;
    Eventually([&] { return (l = leader()) != nullptr; }, 15s);
    return l;
  }
  // Three members that snapshot every 16 entries, look for that every
  // 200 ms, and keep 4 behind; their leader.
  Member* compactingGroup3() {
    snapInterval = 200ms;
    threshold = 16;
    trailing = 4;
    group3();
    return waitLeader();
  }
  // Three members, each bootstrapped with the same configuration.
  void group3() {
    std::vector<std::pair<std::string, std::string>> conf;
    for (auto id : {"n0", "n1", "n2"}) {
      auto& m = add(id);
      ASSERT_FALSE(open(m));
      conf.emplace_back(m.id, m.addr);
    }
    for (auto& m : members) ASSERT_FALSE(m->node->Bootstrap(conf));
    for (auto& m : members) ASSERT_FALSE(m->node->Start());
  }
  // Three members; the leader, and a follower that has applied "a".
  std::pair<Member*, Member*> groupWithAFollowerAtA() {
    group3();
    // On a loaded machine the first leader may step down before its
    // followers' streams are up (it heard from no majority in time). The
    // group stands once a leader commits a barrier, which the state
    // machines never see, so that "a" is applied once.
    Member* l = waitLeader();
    for (auto until = base::Now() + 30s; l && l->node->Barrier() && base::Now() < until;) {
      base::SleepFor(50ms);
      l = waitLeader();
    }
    if (!l || apply(*l, "a") != "ok:a") return {nullptr, nullptr};
    Member* f = nullptr;
    for (auto& m : members)
      if (m.get() != l) f = m.get();
    if (!Eventually([&] { return f->fsm.get().size() == 1; })) return {l, nullptr};
    return {l, f};
  }
  static std::string apply(Member& l, std::string data) {
    auto r = l.node->Apply(std::move(data)).RecvUntil(base::DeadlineIn(10s));
    if (!r.value) return "no answer";
    if (r.value->err) return r.value->err.Text();
    return std::any_cast<std::string>(r.value->result);
  }
};

TEST(NodeDigestTest, RefusesEmptyAndKeepsDistinctIDsApart) {
  EXPECT_FALSE(NodeDigest(""));
  auto a = NodeDigest("a"), b = NodeDigest("b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, 0u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, *NodeDigest("a"));
}

TEST_F(NodeTest, SingleMemberLeadsAppliesInOrderAndRefusesSecondBootstrap) {
  auto& m = add("solo");
  ASSERT_FALSE(open(m));
  EXPECT_FALSE(m.node->HasState());
  ASSERT_FALSE(m.node->Bootstrap({{m.id, m.addr}}));
  ASSERT_FALSE(m.node->Start());
  ASSERT_EQ(waitLeader(), &m);
  auto n = m.notify.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(n.value);
  EXPECT_TRUE(*n.value);

  std::vector<base::Chan<ApplyResult>> pending;
  for (int i = 0; i < 20; ++i) pending.push_back(m.node->Apply("e" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) {
    auto r = pending[static_cast<size_t>(i)].RecvUntil(base::DeadlineIn(10s));
    ASSERT_TRUE(r.value);
    ASSERT_FALSE(r.value->err);
    EXPECT_EQ(std::any_cast<std::string>(r.value->result), "ok:e" + std::to_string(i));
  }
  EXPECT_FALSE(m.node->Barrier());
  EXPECT_EQ(m.fsm.get().size(), 20u);
  EXPECT_EQ(m.fsm.get().front(), "e0");

  // The state is in the log: a second start neither bootstraps nor loses it.
  stop(m);
  ASSERT_FALSE(open(m));
  EXPECT_TRUE(m.node->HasState());
  EXPECT_TRUE(m.node->Bootstrap({{m.id, m.addr}}));  // "cannot bootstrap"
  ASSERT_FALSE(m.node->Start());
  ASSERT_EQ(waitLeader(), &m);
  EXPECT_FALSE(m.node->Barrier());
  EXPECT_EQ(m.fsm.get().size(), 40u);  // the fresh state machine replayed all 20 again
}

// A sole voter leads, and has said so, once its start returns: the server
// waits for its own promotion only when its member leads at start. Were the
// role set by the loop after the start's answer, a caller would now and then
// still see a follower; many fresh starts show that (on one core most often).
TEST_F(NodeTest, ASoleVoterLeadsOnceStartReturns) {
  for (int i = 0; i < 100; ++i) {
    auto& m = add("solo" + std::to_string(i));
    ASSERT_FALSE(open(m));
    ASSERT_FALSE(m.node->Bootstrap({{m.id, m.addr}}));
    ASSERT_FALSE(m.node->Start());
    EXPECT_EQ(m.node->State(), Role::Leader) << "start " << i;
    auto n = m.notify.TryRecv();
    EXPECT_TRUE(n.value && *n.value) << "start " << i;
    stop(m);
  }
}

TEST_F(NodeTest, ThreeMembersReplicateAndFailOver) {
  group3();
  Member* l = waitLeader();
  ASSERT_TRUE(l);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(apply(*l, "a" + std::to_string(i)), "ok:a" + std::to_string(i));
  for (auto& m : members)
    EXPECT_TRUE(Eventually([&] { return m->fsm.get().size() == 10; })) << m->id;

  // A follower refuses commands.
  for (auto& m : members) {
    if (m.get() != l) EXPECT_EQ(apply(*m, "x"), ErrNotLeader.Text());
  }

  // The leader goes away: another one takes over and keeps the order.
  stop(*l);
  Member* l2 = nullptr;
  ASSERT_TRUE(Eventually([&] { return (l2 = leader()) != nullptr; }, 15s));
  ASSERT_NE(l2, l);
  ASSERT_EQ(apply(*l2, "b"), "ok:b");
  for (auto& m : members) {
    if (!m->node) continue;
    EXPECT_TRUE(Eventually([&] { return m->fsm.get().size() == 11; })) << m->id;
    EXPECT_EQ(m->fsm.get().back(), "b");
  }

  // The old leader comes back from its log and catches up.
  ASSERT_FALSE(open(*l));
  ASSERT_FALSE(l->node->Start());
  EXPECT_TRUE(Eventually([&] { return l->fsm.get().size() == 21; }, 15s))  // 10 replayed + 11
      << l->fsm.get().size();
}

// A member whose connection dies without a word (as in a kill) and that comes
// back at the same address: the others' streams to it are dialled anew.
TEST_F(NodeTest, AMemberGoneWithoutCloseMarkersIsReachedAgainAfterRestart) {
  auto [l, f] = groupWithAFollowerAtA();
  ASSERT_TRUE(l && f);
  f->conn->Close();  // its streams end here without close markers
  stop(*f);
  ASSERT_EQ(apply(*l, "b"), "ok:b");
  ASSERT_FALSE(open(*f));
  ASSERT_FALSE(f->node->Start());
  EXPECT_TRUE(Eventually([&] { return f->fsm.get().size() == 3; }, 20s)) << f->fsm.get().size();  // a, a, b
  ASSERT_EQ(apply(*l, "c"), "ok:c");
  EXPECT_TRUE(Eventually([&] { return f->fsm.get().size() == 4; }, 20s)) << f->fsm.get().size();
}

// A member cut off from the others keeps the term it had while it stands
// for election again and again, so that it deposes nobody once it is back.
TEST_F(NodeTest, ACutOffMemberDoesNotRaiseItsTerm) {
  auto [l, f] = groupWithAFollowerAtA();
  ASSERT_TRUE(l && f);
  auto term = [](Member& m) { return m.log->GetUint64("CurrentTerm").value_or(0); };
  uint64_t before = term(*l);
  ASSERT_EQ(term(*f), before);
  f->conn->Close();
  base::SleepFor(10 * 300ms);  // ten election time-outs alone
  EXPECT_EQ(term(*f), before);
  EXPECT_NE(f->node->State(), Role::Candidate);
  EXPECT_EQ(leader(), l);

  // Back (from its log, on a fresh connection): the leader stays, in its term.
  stop(*f);
  ASSERT_FALSE(open(*f));
  ASSERT_FALSE(f->node->Start());
  ASSERT_EQ(apply(*l, "b"), "ok:b");
  EXPECT_TRUE(Eventually([&] { return f->fsm.get().size() == 3; }, 10s)) << f->fsm.get().size();  // a, a, b
  EXPECT_EQ(leader(), l);
  EXPECT_EQ(term(*l), before);
}

// Leadership goes to a follower that answers: the one the engine would pick
// first by itself (the first caught-up voter) has been cut off.
TEST_F(NodeTest, LeadershipIsHandedToAReachableFollower) {
  group3();
  Member* l = waitLeader();
  ASSERT_TRUE(l);
  ASSERT_EQ(apply(*l, "a"), "ok:a");
  std::vector<Member*> fs;
  for (auto& m : members)
    if (m.get() != l) fs.push_back(m.get());
  for (auto* f : fs) ASSERT_TRUE(Eventually([&] { return f->fsm.get().size() == 1; }));
  // The configuration lists the members by node ID.
  Member* cut = fs[0]->id < fs[1]->id ? fs[0] : fs[1];
  Member* other = cut == fs[0] ? fs[1] : fs[0];
  cut->conn->Close();
  base::SleepFor(3 * 300ms);  // the leader no longer counts it as heard from
  ASSERT_FALSE(l->node->TransferLeadership());
  EXPECT_FALSE(l->node->IsLeader());
  EXPECT_TRUE(Eventually([&] { return other->node->IsLeader(); }, 5s));
  EXPECT_EQ(apply(*other, "b"), "ok:b");
}

// Under a steady stream of entries the target is always writing the last
// ones when the leader hands over: every hand-over still succeeds.
TEST_F(NodeTest, HandOversUnderLoadSucceed) {
  group3();
  ASSERT_TRUE(waitLeader());
  std::atomic<bool> on{true};
  base::WaitGroup wg;
  for (int w = 0; w < 4; ++w) {
    wg.Add(1);
    base::Go([&, w] {
      for (int k = 0; on.load(); ++k) {
        Member* l = leader();
        if (!l) {
          base::SleepFor(5ms);
          continue;
        }
        (void)apply(*l, "w" + std::to_string(w) + "-" + std::to_string(k));
      }
      wg.Done();
    });
  }
  int failed = 0;
  for (int round = 0; round < 12; ++round) {
    Member* l = waitLeader();
    if (!l) break;
    base::SleepFor(100ms);  // entries flowing
    if (auto err = l->node->TransferLeadership()) {
      ++failed;
      ADD_FAILURE() << "round " << round << ": " << err.Text();
    }
    if (!Eventually([&] { return leader() != nullptr && leader() != l; }, 5s)) break;
  }
  on.store(false);
  wg.Wait();
  EXPECT_EQ(failed, 0);
}

TEST_F(NodeTest, SlowAppliesKeepTheLeaderAndSnapshotsCatchUpANewMember) {
  Member* l = compactingGroup3();
  ASSERT_TRUE(l);
  // Applies that take longer than an election time-out do not cost the
  // leadership: heartbeats run beside them.
  auto setSlow = [&](base::Duration d) {
    for (auto& m : members) {
      std::unique_lock g(m->fsm.mu);
      m->fsm.slowApply = d;
    }
  };
  setSlow(100ms);
  std::vector<base::Chan<ApplyResult>> pending;
  for (int i = 0; i < 8; ++i) pending.push_back(l->node->Apply("s" + std::to_string(i)));
  for (auto& p : pending) {
    auto r = p.RecvUntil(base::DeadlineIn(20s));
    ASSERT_TRUE(r.value);
    ASSERT_FALSE(r.value->err) << r.value->err.Text();
  }
  EXPECT_TRUE(l->node->IsLeader());
  setSlow({});

  for (int i = 0; i < 40; ++i) ASSERT_EQ(apply(*l, "t" + std::to_string(i)), "ok:t" + std::to_string(i));
  // Compacted after the snapshot file is written.
  ASSERT_TRUE(Eventually([&] { return !l->node->Snapshots().empty() && l->log->FirstIndex().value_or(0) > 1; }, 10s));
  EXPECT_GE(l->fsm.persistedCount(), 1);

  // A member that joins now gets the snapshot, then the rest of the log.
  auto& n3 = add("n3");
  ASSERT_FALSE(open(n3));
  ASSERT_FALSE(n3.node->Start());
  ASSERT_FALSE(l->node->AddVoter(n3.id, n3.addr));
  EXPECT_TRUE(Eventually([&] { return n3.fsm.get().size() == 48; }, 20s)) << n3.fsm.get().size();
  EXPECT_GE(n3.fsm.restoredCount(), 1);
  EXPECT_EQ(n3.fsm.get(), l->fsm.get());
  // Adding it again changes nothing; a node ID under another address is refused.
  EXPECT_FALSE(l->node->AddVoter(n3.id, n3.addr));
  EXPECT_TRUE(l->node->AddVoter(n3.id, "c.other.g"));
}

TEST_F(NodeTest, ShutdownFailsPendingAndIsIdempotent) {
  auto& m = add("solo");
  ASSERT_FALSE(open(m));
  ASSERT_FALSE(m.node->Bootstrap({{m.id, m.addr}}));
  ASSERT_FALSE(m.node->Start());
  ASSERT_EQ(waitLeader(), &m);
  EXPECT_FALSE(m.node->Shutdown());
  EXPECT_FALSE(m.node->Shutdown());
  EXPECT_EQ(m.node->State(), Role::Shutdown);
  auto r = m.node->Apply("late").RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(r.value);
  EXPECT_TRUE(r.value->err);
  EXPECT_TRUE(m.node->Barrier());
}

// The engine's member IDs are digests of the node IDs: an ID without a
// usable digest, or with another ID's, is refused wherever it comes in.
TEST_F(NodeTest, NodeIDsWithoutADigestOfTheirOwnAreRefused) {
  testNodeDigest = [](const std::string& id) -> raft_id {
    if (id == "zero") return 0;
    if (id == "twin-a" || id == "twin-b") return 77;
    return raft_digest(id.c_str(), 0);
  };
  struct Reset {
    ~Reset() { testNodeDigest = nullptr; }
  } reset;
  for (const char* id : {"", "zero"}) {
    auto& m = add(id);
    EXPECT_TRUE(open(m)) << "node ID \"" << id << "\"";
    EXPECT_FALSE(m.node);
  }
  auto& a = add("twin-a");
  ASSERT_FALSE(open(a));
  auto err = a.node->Bootstrap({{a.id, a.addr}, {"twin-b", addrOf("twin-b")}});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("have the same digest"), std::string::npos) << err.Text();
  EXPECT_FALSE(a.node->HasState());
  ASSERT_FALSE(a.node->Bootstrap({{a.id, a.addr}}));
  ASSERT_FALSE(a.node->Start());
  ASSERT_EQ(waitLeader(), &a);
  const std::pair<const char*, const char*> joins[] = {
      {"", "empty node ID"}, {"zero", "no usable digest"}, {"twin-b", "have the same digest"}};
  for (auto& [id, want] : joins) {
    auto jerr = a.node->AddVoter(id, addrOf(id));
    ASSERT_TRUE(jerr) << id;
    EXPECT_NE(jerr.Text().find(want), std::string::npos) << id << ": " << jerr.Text();
  }
  EXPECT_EQ(apply(a, "still"), "ok:still");
}

// A member that finds itself out of the group's configuration says so once;
// the server then stops it. The others go on.
TEST_F(NodeTest, AMemberLeftOutOfTheConfigurationStops) {
  group3();
  Member* l = waitLeader();
  ASSERT_TRUE(l);
  ASSERT_EQ(apply(*l, "a"), "ok:a");
  ASSERT_FALSE(l->node->RemoveServer(l->id));
  ASSERT_TRUE(l->removed.RecvUntil(base::DeadlineIn(10s)).value) << "no removal seen";
  EXPECT_FALSE(l->node->Shutdown());
  EXPECT_EQ(l->node->State(), Role::Shutdown);
  Member* l2 = nullptr;
  ASSERT_TRUE(Eventually([&] { return (l2 = leader()) != nullptr && l2 != l; }, 15s));
  EXPECT_EQ(apply(*l2, "b"), "ok:b");
  for (auto& m : members) {
    if (m.get() != l) {
      EXPECT_FALSE(m->removed.TryRecv().value) << m->id;
    }
  }
}

// A member brought up to date by a snapshot whose restore fails keeps its
// old state, applies nothing of what follows the snapshot, tries the
// restore again, and catches up once it succeeds. One that shuts down
// meanwhile applies nothing either.
TEST_F(NodeTest, AFailedRestoreIsTriedAgainAndHoldsTheEntriesAfterIt) {
  Member* l = compactingGroup3();
  ASSERT_TRUE(l);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(apply(*l, "t" + std::to_string(i)), "ok:t" + std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return !l->node->Snapshots().empty(); }, 10s));

  for (const char* id : {"late", "gone"}) {
    auto& m = add(id);
    ASSERT_FALSE(open(m));
    m.fsm.failRestore = true;
    ASSERT_FALSE(m.node->Start());
    ASSERT_FALSE(l->node->AddVoter(m.id, m.addr));
    ASSERT_TRUE(Eventually([&] { return m.fsm.restoreFailures.load() >= 2; }, 20s)) << id;
    EXPECT_TRUE(m.node->RestorePending());
  }
  for (int i = 0; i < 5; ++i) ASSERT_EQ(apply(*l, "u" + std::to_string(i)), "ok:u" + std::to_string(i));
  auto& late = *members[members.size() - 2];
  auto& gone = *members.back();
  // Both have the entries after the snapshot committed, and applied none.
  uint64_t last = l->node->Indexes().first;
  for (Member* m : {&late, &gone}) {
    EXPECT_TRUE(Eventually([&] { return m->node->Indexes().second >= last; }, 10s)) << m->id;
    EXPECT_TRUE(m->fsm.get().empty()) << m->id;
  }
  stop(gone);
  EXPECT_TRUE(gone.fsm.get().empty());

  late.fsm.failRestore = false;
  EXPECT_TRUE(Eventually([&] { return late.fsm.get() == l->fsm.get(); }, 20s)) << late.fsm.get().size();
  EXPECT_EQ(late.fsm.restoredCount(), 1);
  EXPECT_FALSE(late.node->RestorePending());
  ASSERT_EQ(apply(*l, "v"), "ok:v");
  EXPECT_TRUE(Eventually([&] { return late.fsm.get().size() == l->fsm.get().size(); }));
}

TEST(SnapshotSendTimeoutTest, GrowsWithTheSizeFromTheBase) {
  constexpr uint64_t kScale = 256 << 10;
  const struct {
    uint64_t size, scale;
    base::Duration want;
  } cases[] = {
      {0, kScale, 10s},
      {1800, kScale, 10s},
      {kScale, kScale, 10s},
      {1 << 20, kScale, 40s},
      {(1 << 20) + (128 << 10), kScale, 45s},
      {10, 0, 100s},  // a scale of 0 counts as 1
      {1ull << 40, 1, std::chrono::milliseconds(UINT_MAX)},  // what the engine can hold
  };
  for (auto& c : cases)
    EXPECT_EQ(SnapshotSendTimeout(10s, c.size, c.scale), c.want) << c.size << " bytes, scale " << c.scale;
}

// A member snapshots on its interval once its log has grown by the
// threshold, also when nothing is applied any more; never in between.
TEST_F(NodeTest, SnapshotsAreTakenOnTheInterval) {
  threshold = 16;
  trailing = 4;
  snapInterval = 1h;
  auto& never = add("never");
  ASSERT_FALSE(open(never));
  snapInterval = 300ms;
  auto& due = add("due");
  ASSERT_FALSE(open(due));
  for (Member* m : {&never, &due}) {
    ASSERT_FALSE(m->node->Bootstrap({{m->id, m->addr}}));
    ASSERT_FALSE(m->node->Start());
    ASSERT_TRUE(Eventually([&] { return m->node->IsLeader(); }, 15s)) << m->id;
    for (int i = 0; i < 40; ++i) ASSERT_EQ(apply(*m, "t" + std::to_string(i)), "ok:t" + std::to_string(i));
  }
  // Idle now; the snapshot comes all the same, and the log is cut down to
  // the trailing entries before it.
  ASSERT_TRUE(Eventually([&] { return due.node->Snapshots().size() == 1 && due.log->FirstIndex().value_or(0) > 1; }, 10s));
  auto first = due.log->FirstIndex();
  auto last = due.log->LastIndex();
  ASSERT_TRUE(first && last);
  EXPECT_GT(*first, 30u);
  EXPECT_LE(*last - *first, trailing + 1);
  // Fewer new entries than the threshold: no second one.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(apply(due, "u" + std::to_string(i)), "ok:u" + std::to_string(i));
  base::SleepFor(4 * 300ms);
  EXPECT_EQ(due.fsm.persistedCount(), 1);
  // The one with the long interval had the same time and entries.
  EXPECT_TRUE(never.node->Snapshots().empty());
  EXPECT_EQ(never.fsm.persistedCount(), 0);
  EXPECT_EQ(never.log->FirstIndex().value_or(0), 1u);
}

// A follower that was stopped while the group went on and compacted its log
// past it catches up through the leader's snapshot when it comes back, with
// every entry. The snapshot (over a MiB) travels slower than the 10 s of
// the transport's time-out: the leader gives it the time its size asks for
// and does not send it again meanwhile.
TEST_F(NodeTest, AFollowerBehindACompactedLogCatchesUpThroughASlowSnapshot) {
  // 280 applies of 4 KiB with one follower down: a leader that misses its
  // follower's answers for an election time-out (a loaded machine) steps
  // down and fails the applies on the way.
  electionTimeout = 1s;
  snapInterval = 200ms;
  threshold = 16;
  trailing = 4;
  auto [l, f] = groupWithAFollowerAtA();
  ASSERT_TRUE(l && f);
  stop(*f);
  const std::string pad(4 << 10, 'x');
  std::vector<base::Chan<ApplyResult>> pending;
  for (int i = 0; i < 280; ++i) pending.push_back(l->node->Apply(std::to_string(i) + pad));
  for (auto& p : pending) {
    auto r = p.RecvUntil(base::DeadlineIn(30s));
    ASSERT_TRUE(r.value);
    ASSERT_FALSE(r.value->err) << r.value->err.Text();
  }
  ASSERT_TRUE(Eventually([&] { return l->log->FirstIndex().value_or(0) > 200; }, 15s));

  std::string snap;
  ASSERT_FALSE(l->fsm.Persist(snap));
  ASSERT_GT(snap.size(), 1u << 20);
  const auto allowed = SnapshotSendTimeout(10s, snap.size(), NodeConfig{}.SnapshotTimeoutScale);
  EXPECT_GT(allowed, 40s);
  // About 14 s on the way.
  testSnapshotBytesPerSecond = 80 << 10;
  auto sent = [&] {
    uint64_t n = 0;
    for (auto& m : members)
      if (m->node) n += m->node->SnapshotsSent();
    return n;
  };
  ASSERT_FALSE(open(*f));
  uint64_t sentBefore = sent(), sentLast = sentBefore;
  auto lastSend = base::Now();
  ASSERT_FALSE(f->node->Start());
  ASSERT_TRUE(Eventually(
      [&] {
        if (uint64_t n = sent(); n != sentLast) sentLast = n, lastSend = base::Now();
        return f->fsm.get().size() == 281;
      },
      60s))
      << f->fsm.get().size();
  // The snapshot that brought it up was on its way for longer than 10 s,
  // and nothing was sent after it. (A send lost on the way, a stream to the
  // follower not dialled in time on a loaded machine, may have gone before.)
  auto took = base::Now() - lastSend;
  EXPECT_GT(took, 10s);
  EXPECT_LT(took, allowed);
  EXPECT_GE(sentLast - sentBefore, 1u);
  EXPECT_LE(sentLast - sentBefore, 2u);
  EXPECT_EQ(f->fsm.get(), l->fsm.get());
  EXPECT_GE(f->fsm.restoredCount(), 1);
  testSnapshotBytesPerSecond = 0;
  ASSERT_EQ(apply(*l, "after"), "ok:after");
  EXPECT_TRUE(Eventually([&] { return f->fsm.get().size() == 282; }));
}

// A follower removed from the group, connected or stopped at the time,
// learns it from the leader when it next talks to it (it stands for
// election once the heartbeats stop), and says so once.
TEST_F(NodeTest, ARemovedFollowerLearnsItFromTheLeader) {
  auto [l, f] = groupWithAFollowerAtA();
  ASSERT_TRUE(l && f);
  Member* o = nullptr;
  for (auto& m : members)
    if (m.get() != l && m.get() != f) o = m.get();
  stop(*f);
  ASSERT_FALSE(l->node->RemoveServer(f->id));
  ASSERT_FALSE(l->node->RemoveServer(o->id));
  ASSERT_TRUE(o->removed.RecvUntil(base::DeadlineIn(15s)).value) << "the connected one";
  stop(*o);  // as its server does
  EXPECT_EQ(apply(*l, "b"), "ok:b");

  ASSERT_FALSE(open(*f));
  ASSERT_FALSE(f->node->Start());
  ASSERT_TRUE(f->removed.RecvUntil(base::DeadlineIn(15s)).value) << "the stopped one";
  EXPECT_EQ(apply(*l, "c"), "ok:c");
  EXPECT_TRUE(l->node->IsLeader());
  EXPECT_FALSE(l->removed.TryRecv().value);
  EXPECT_FALSE(f->removed.RecvUntil(base::DeadlineIn(1s)).value) << "said twice";
}

}  // namespace
}  // namespace torvan::broker::server::divo::raft
