// Clustered streaming servers in one process, sharing one message server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "broker/client/divo/divo.h"
#include "broker/server/divo/raft/raftlog.h"
#include "broker/server/divo/server/cluster.h"
#include "broker/server/divo/server/server_test_util.h"
#include "broker/server/divo/stores/filestore_testutil.h"

namespace torvan::broker::server::divo::server {
namespace {

namespace fs = std::filesystem;
namespace dc = torvan::broker::client::divo;
using testutil::Eventually;
using testutil::MsgServer;

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class ClusterTest : public ::testing::Test {
 protected:
  MsgServer ms;
  fs::path root;
  std::map<std::string, ServerPtr> nodes;
  // For the nodes started next: their log, and a limit on every channel.
  logger::LoggerPtr logTo;
  int64_t maxMsgs = 0;
  bool configuredNodeID = true;  // else the node ID comes from the store
  base::Duration electionTimeout = 500ms;
  bool allowAddRemoveNode = false, raftLogging = false, nodesConnections = false;

  void SetUp() override {
    char t[] = "/tmp/divo_cluster_test_XXXXXX";
    root = mkdtemp(t);
  }
  void TearDown() override {
    for (auto& [id, s] : nodes)
      if (s) s->Shutdown();
    nodes.clear();
    raftSnapshotThreshold = 8192;
    raftSnapshotInterval = 120s;
    restoreAttemptWait = 1s;
    testRestoreMsgsFault = nullptr;
    fs::remove_all(root);
  }
  Result<ServerPtr> start(const std::string& id, bool seed) {
    Options o = ms.StreamingOpts("clus");
    o.StoreType = "FILE";
    o.FilestoreDir = (root / id / "store").string();
    auto& c = o.Clustering;
    c.Clustered = true;
    if (configuredNodeID) c.NodeID = id;
    c.Bootstrap = seed;
    c.RaftLogPath = (root / id / "raft").string();
    c.RaftHeartbeatTimeout = 500ms;
    c.RaftElectionTimeout = electionTimeout;
    c.LogSnapshots = 2;
    c.AllowAddRemoveNode = allowAddRemoveNode;
    c.RaftLogging = raftLogging;
    c.NodesConnections = nodesConnections;
    if (logTo) o.CustomLogger = logTo;
    if (maxMsgs > 0) o.StoreLimits.MaxMsgs = maxMsgs;
    auto s = RunServerWithOpts(&o, nullptr);
    if (s) nodes[id] = *s;
    return s;
  }
  void stop(const std::string& id) {
    nodes[id]->Shutdown();
    nodes[id].reset();
  }
  ServerPtr leader() {
    for (auto& [id, s] : nodes)
      if (s && s->RaftState() == 2 && s->isStandaloneOrLeader() && !s->promoting.load()) return s;
    return nullptr;
  }
  ServerPtr waitLeader() {
    ServerPtr l;
    Eventually([&] { return (l = leader()) != nullptr; }, 20s);
    return l;
  }
  static uint64_t lastSeq(const ServerPtr& s, const std::string& ch) {
    auto c = s->channels->get(ch);
    if (!c) return 0;
    auto l = c->store->Msgs->LastSequence();
    return l ? *l : 0;
  }
  std::shared_ptr<dc::Conn> client(std::shared_ptr<rivu::Conn>& nc, const std::string& id) {
    nc = ms.Connect();
    auto sc = dc::Connect("clus", id, {dc::RivuConn(nc), dc::ConnectWait(5s), dc::PubAckWait(10s)});
    EXPECT_TRUE(sc.has_value()) << (sc ? "" : sc.error().Text());
    return sc ? *sc : nullptr;
  }
  // Node n0 alone with client c1, one message on foo and a durable "d" on
  // it; snap gets the node's snapshot of that.
  void snapshotOfOneDurable(std::shared_ptr<rivu::Conn>& nc, std::shared_ptr<dc::Conn>& sc, std::string& snap) {
    ASSERT_TRUE(start("n0", true));
    sc = client(nc, "c1");
    ASSERT_TRUE(sc);
    ASSERT_FALSE(sc->Publish("foo", "1"));
    auto sub = sc->Subscribe("foo", [](const std::shared_ptr<dc::Msg>&) {}, {dc::DurableName("d")});
    ASSERT_TRUE(sub);
    ASSERT_FALSE(nodes["n0"]->raft->fsm->Persist(snap));
  }
  // The messages a new subscription gets from the start of the channel.
  static std::vector<std::string> readAll(const std::shared_ptr<dc::Conn>& sc, const std::string& ch, size_t want) {
    base::Mutex mu;
    std::vector<std::string> got;
    auto sub = sc->Subscribe(
        ch,
        [&](const std::shared_ptr<dc::Msg>& m) {
          std::lock_guard g(mu);
          got.push_back(m->Data);
        },
        {dc::DeliverAllAvailable()});
    EXPECT_TRUE(sub) << (sub ? "" : sub.error().Text());
    Eventually(
        [&] {
          std::lock_guard g(mu);
          return got.size() >= want;
        },
        10s);
    base::SleepFor(100ms);  // nothing more arrives
    if (sub) (void)(*sub)->Unsubscribe();
    std::lock_guard g(mu);
    return got;
  }
};

TEST_F(ClusterTest, SeedLeadsOthersJoinReplicateAndTakeOver) {
  ASSERT_TRUE(start("n0", true));
  ASSERT_EQ(nodes["n0"]->RaftState(), 2);
  EXPECT_TRUE(nodes["n0"]->isStandaloneOrLeader());
  ASSERT_TRUE(start("n1", false));
  ASSERT_TRUE(start("n2", false));
  EXPECT_EQ(nodes["n1"]->RaftState(), 0);
  EXPECT_FALSE(nodes["n1"]->isStandaloneOrLeader());
  EXPECT_EQ(nodes["n1"]->store->Name(), "RAFT_FILE");

  std::shared_ptr<rivu::Conn> nc;
  auto sc = client(nc, "c1");
  ASSERT_TRUE(sc);
  for (int i = 1; i <= 20; ++i) ASSERT_FALSE(sc->Publish("foo", "m" + std::to_string(i)));
  // Every node stores every message under the same channel ID.
  for (auto& [id, s] : nodes) EXPECT_TRUE(Eventually([&] { return lastSeq(s, "foo") == 20; })) << id;
  uint64_t cid = nodes["n0"]->channels->get("foo")->id;
  EXPECT_NE(cid, 0u);
  for (auto& [id, s] : nodes) EXPECT_EQ(s->channels->get("foo")->id, cid) << id;
  // The client and a durable subscription are known everywhere. Nothing is
  // acknowledged, so redeliveries come until the client closes: the handler
  // shares what it writes, as a call may still be under way after the end.
  struct Seen {
    base::Mutex mu;
    std::vector<uint64_t> seqs;
  };
  auto seen = std::make_shared<Seen>();
  auto dur = sc->Subscribe(
      "foo",
      [seen](const std::shared_ptr<dc::Msg>& m) {
        std::lock_guard g(seen->mu);
        seen->seqs.push_back(m->Sequence);
      },
      {dc::DeliverAllAvailable(), dc::DurableName("d"), dc::SetManualAckMode(), dc::AckWait(1s)});
  ASSERT_TRUE(dur) << dur.error().Text();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(seen->mu);
    return seen->seqs.size() == 20;
  }));
  for (auto& [id, s] : nodes) {
    EXPECT_TRUE(Eventually([&] { return s->clients->lookup("c1") != nullptr; })) << id;
    EXPECT_TRUE(Eventually([&] { return s->channels->get("foo")->ss->getAllSubs().size() == 1; })) << id;
  }
  // Sent but not acknowledged: the followers learn it by the lazy batches.
  auto f = nodes["n1"]->channels->get("foo")->ss->getAllSubs();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(Eventually([&] {
    std::shared_lock g(f[0]->mu);
    return f[0]->LastSent == 20 && f[0]->acksPending.size() == 20;
  }));

  // The leader goes: another takes over and serves the same client.
  stop("n0");
  auto l2 = waitLeader();
  ASSERT_TRUE(l2);
  for (int i = 21; i <= 25; ++i) {
    auto err = sc->Publish("foo", "m" + std::to_string(i));
    ASSERT_FALSE(err) << err.Text();
  }
  auto all = readAll(sc, "foo", 25);
  ASSERT_EQ(all.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], "m" + std::to_string(i + 1));
  // The new leader redelivers what the durable had not acknowledged.
  {
    std::lock_guard g(seen->mu);
    seen->seqs.clear();
  }
  EXPECT_TRUE(Eventually(
      [&] {
        std::lock_guard g(seen->mu);
        return seen->seqs.size() >= 25;
      },
      40s));

  // The old leader comes back as a follower and catches up.
  ASSERT_TRUE(start("n0", true));
  EXPECT_TRUE(Eventually([&] { return lastSeq(nodes["n0"], "foo") == 25; }, 20s))
      << lastSeq(nodes["n0"], "foo") << " role " << nodes["n0"]->RaftState() << " indexes "
      << nodes["n0"]->raft->node->Indexes().first << "/" << nodes["n0"]->raft->node->Indexes().second << " leader "
      << l2->raft->node->Indexes().first << "/" << l2->raft->node->Indexes().second;
  EXPECT_NE(nodes["n0"]->RaftState(), 2);
  sc->Close();
  nc->Close();
}

TEST_F(ClusterTest, ANodeBehindACompactedLogCatchesUpBySnapshotAndRestore) {
  raftSnapshotThreshold = 16;
  raftSnapshotInterval = 200ms;
  ASSERT_TRUE(start("n0", true));
  ASSERT_TRUE(start("n1", false));
  std::shared_ptr<rivu::Conn> nc;
  auto sc = client(nc, "c1");
  ASSERT_TRUE(sc);
  auto sub = sc->Subscribe("bar", [](const std::shared_ptr<dc::Msg>&) {}, {dc::DurableName("keep")});
  ASSERT_TRUE(sub);
  for (int i = 1; i <= 60; ++i) ASSERT_FALSE(sc->Publish(i % 2 ? "foo" : "bar", std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return lastSeq(nodes["n1"], "foo") == 30; }));
  auto l = leader();
  ASSERT_TRUE(l);
  // The log was compacted: its first entry is past the first publishes.
  ASSERT_TRUE(Eventually([&] {
    auto first = l->raft->store->FirstIndex();
    return first && *first > 20;
  })) << *l->raft->store->FirstIndex() << " " << *l->raft->store->LastIndex() << " " << l->raft->node->Snapshots().size();

  ASSERT_TRUE(start("n2", false));
  auto& n2 = nodes["n2"];
  EXPECT_TRUE(Eventually([&] { return lastSeq(n2, "foo") == 30 && lastSeq(n2, "bar") == 30; }, 20s));
  EXPECT_FALSE(n2->raft->node->Snapshots().empty());  // it was sent the leader's
  auto c = n2->channels->get("foo");
  ASSERT_TRUE(c);
  auto m = c->store->Msgs->Lookup(1);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->Data, "1");
  EXPECT_TRUE(Eventually([&] { return n2->clients->lookup("c1") != nullptr; }));
  EXPECT_EQ(n2->channels->get("bar")->ss->getAllSubs().size(), 1u);
  EXPECT_EQ(n2->channels->get("bar")->id, l->channels->get("bar")->id);
  sc->Close();
  nc->Close();
}


// The leader takes nodes in and out on request. A follower removed while
// it runs learns it from the leader, stops its raft member and says so
// (through the engine's lines too); the group goes on without it, and it
// still stops when told to.
TEST_F(ClusterTest, TheLeaderAddsAndRemovesNodesAndARemovedFollowerStopsItsMember) {
  using Rec = stores::testutil::Recorder;
  allowAddRemoveNode = true;
  auto leaderLog = std::make_shared<Rec>();
  logTo = leaderLog;
  ASSERT_TRUE(start("n0", true));
  logTo = nullptr;
  ASSERT_TRUE(start("n1", false));
  auto removedLog = std::make_shared<Rec>();
  logTo = removedLog;
  raftLogging = true;
  ASSERT_TRUE(start("n2", false));
  auto raw = ms.Connect();
  auto ask = [&](const char* what, const std::string& id) -> std::string {
    auto r = raw->Request(std::string("_DIVO.raft.clus.node.") + what, id, 10s);
    return r ? std::string((*r)->Data) : "no reply: " + r.error().Text();
  };
  EXPECT_EQ(ask("add", ""), "-ERR adding node \"\": invalid node ID");
  EXPECT_TRUE(leaderLog->has("ERR STREAM: Error adding node \"\": invalid node ID"));
  // A member already in changes nothing.
  EXPECT_EQ(ask("add", "n2"), "+OK");
  EXPECT_TRUE(leaderLog->has("INF STREAM: Added node \"n2\""));
  auto unknown = ask("remove", "zz");
  EXPECT_TRUE(unknown.starts_with("-ERR removing node \"zz\": ")) << unknown;
  EXPECT_TRUE(leaderLog->has("ERR STREAM: Error removing node \"zz\": "));

  EXPECT_EQ(ask("remove", "n2"), "+OK");
  EXPECT_TRUE(leaderLog->has("INF STREAM: Removed node \"n2\""));
  auto& n2 = nodes["n2"];
  EXPECT_TRUE(Eventually([&] { return n2->RaftState() == 3; }, 15s)) << n2->RaftState();
  EXPECT_TRUE(removedLog->has("INF STREAM: This node was removed from the Raft group, stopping its Raft node"));
  EXPECT_TRUE(
      removedLog->has("INF STREAM: raft: this node was removed from the group (so says the leader at clus.n0.clus)"));
  EXPECT_FALSE(n2->isStandaloneOrLeader());
  std::shared_ptr<rivu::Conn> nc;
  auto sc = client(nc, "c1");
  ASSERT_TRUE(sc);
  ASSERT_FALSE(sc->Publish("foo", "after"));
  EXPECT_TRUE(Eventually([&] { return lastSeq(nodes["n1"], "foo") == 1; }));
  EXPECT_EQ(lastSeq(n2, "foo"), 0u);
  sc->Close();
  nc->Close();
  auto t0 = base::Now();
  stop("n2");
  EXPECT_LT(base::Now() - t0, 10s);
}

// The engine's lines become server lines: the level from the letter after
// the first bracket, the text from after the closing one.
TEST_F(ClusterTest, EngineLinesAreLoggedByTheirLevel) {
  auto logs = std::make_shared<stores::testutil::Recorder>();
  logTo = logs;
  raftLogging = true;
  ASSERT_TRUE(start("n0", true));
  auto& s = nodes["n0"];
  const std::pair<const char*, const char*> lines[] = {
      {"2024/01/01 [WARN] raft-rivu:   slow peer", "WRN STREAM: raft-rivu:   slow peer"},
      {"[ERROR] broken", "ERR STREAM: broken"},
      {"[INFO]\tstarted", "INF STREAM: started"},
      {"[Eno closing bracket", "ERR STREAM: Eno closing bracket"},
      {"x [TRACE] odd level", "INF STREAM: x [TRACE] odd level"},
  };
  for (auto& [line, want] : lines) {
    logs->clear();
    s->raftLogWrite(line);
    EXPECT_EQ(logs->lines(), std::vector<std::string>{want}) << line;
  }
  // Dropped: debug lines while the server does not debug, lines without a
  // bracket or without text.
  logs->clear();
  for (const char* line : {"[DEBUG] detail", "no level at all", "[WARN]   "}) s->raftLogWrite(line);
  EXPECT_TRUE(logs->lines().empty()) << logs->lines().front();
}

// Two nodes both started to bootstrap the group each find the other.
TEST_F(ClusterTest, ASecondBootstrappingNodeIsReportedByBoth) {
  using Rec = stores::testutil::Recorder;
  auto a = std::make_shared<Rec>(), b = std::make_shared<Rec>();
  logTo = a;
  ASSERT_TRUE(start("n0", true));
  logTo = b;
  ASSERT_TRUE(start("n1", true));
  auto said = [](Rec& r, const std::string& other) {
    return r.has("FTL STREAM: Server " + other + " was also started with -cluster_bootstrap");
  };
  EXPECT_TRUE(Eventually([&] { return said(*a, nodes["n1"]->serverID); }, 10s));
  EXPECT_TRUE(Eventually([&] { return said(*b, nodes["n0"]->serverID); }, 10s));
  EXPECT_FALSE(said(*a, nodes["n0"]->serverID));  // its own announcements are not reported
  EXPECT_EQ(nodes["n0"]->RaftState(), 2);         // both go on
  EXPECT_EQ(nodes["n1"]->RaftState(), 2);
}

// With a connection per peer, each named after both ends, the group
// replicates and fails over as with the shared one.
TEST_F(ClusterTest, ConnectionsPerPeerCarryTheGroup) {
  nodesConnections = true;
  ASSERT_TRUE(start("n0", true));
  ASSERT_TRUE(start("n1", false));
  ASSERT_TRUE(start("n2", false));
  const std::pair<const char*, const char*> names[] = {
      {"clus.n1.clus", "_NSS-clus-n0-to-n1"}, {"n2", "_NSS-clus-n0-to-n2"}, {"clus.x.y", "_NSS-clus-n0-to-x.y"}};
  for (auto& [addr, want] : names) {
    auto c = nodes["n0"]->createNewRaftRIVUConn(addr);
    ASSERT_TRUE(c) << addr;
    EXPECT_EQ((*c)->GetOpts().Name, want) << addr;
    (*c)->Close();
  }
  std::shared_ptr<rivu::Conn> nc;
  auto sc = client(nc, "c1");
  ASSERT_TRUE(sc);
  for (int i = 1; i <= 10; ++i) ASSERT_FALSE(sc->Publish("foo", std::to_string(i)));
  for (auto& [id, s] : nodes) EXPECT_TRUE(Eventually([&] { return lastSeq(s, "foo") == 10; })) << id;
  stop("n0");
  ASSERT_TRUE(waitLeader());
  auto err = sc->Publish("foo", "11");
  EXPECT_FALSE(err) << err.Text();
  for (const char* id : {"n1", "n2"}) EXPECT_TRUE(Eventually([&] { return lastSeq(nodes[id], "foo") == 11; })) << id;
  sc->Close();
  nc->Close();
}

// A node whose store holds channels but lost its server record (server.dat
// damaged or cut) cannot make its node ID up again: without one in its
// options the start is refused with the way out.
TEST_F(ClusterTest, ANodeThatLostItsServerRecordNeedsItsNodeIDConfigured) {
  ASSERT_TRUE(start("n0", true));
  ASSERT_TRUE(waitLeader());
  std::shared_ptr<rivu::Conn> nc;
  auto sc = client(nc, "c1");
  ASSERT_TRUE(sc);
  ASSERT_FALSE(sc->Publish("foo", "1"));
  sc->Close();
  stop("n0");
  fs::resize_file(root / "n0" / "store" / "server.dat", 4);
  configuredNodeID = false;
  auto s = start("n0", true);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("the node ID it held cannot be rebuilt: set the node ID in the clustering "
                                  "options, or remove the store directory to start this node afresh"),
            std::string::npos)
      << s.error().Text();
}

// A leader that shuts down hands leadership over: with an election
// time-out longer than the test waits, only a transfer makes a new leader,
// in the next term, and it serves the client at once.
TEST_F(ClusterTest, AStoppingLeaderHandsLeadershipOver) {
  electionTimeout = 5s;
  ASSERT_TRUE(start("n0", true));
  ASSERT_TRUE(start("n1", false));
  ASSERT_TRUE(start("n2", false));
  std::shared_ptr<rivu::Conn> nc;
  auto sc = client(nc, "c1");
  ASSERT_TRUE(sc);
  for (int i = 1; i <= 5; ++i) ASSERT_FALSE(sc->Publish("foo", std::to_string(i)));
  auto termOf = [&](const std::string& id) { return nodes[id]->raft->store->GetUint64("CurrentTerm").value_or(0); };
  uint64_t term = termOf("n0");
  stop("n0");
  ServerPtr l;
  ASSERT_TRUE(Eventually([&] { return (l = leader()) != nullptr; }, 3s));
  for (auto id : {"n1", "n2"}) EXPECT_EQ(termOf(id), term + 1) << id;
  ASSERT_FALSE(sc->Publish("foo", "6"));
  EXPECT_EQ(lastSeq(l, "foo"), 6u);
  sc->Close();
  nc->Close();
}

TEST_F(ClusterTest, AJoinWithoutLeaderGivesUpAfterFiveTries) {
  // A member that never answers: each request waits out its time-out.
  auto watcher = ms.Connect();
  std::atomic<int> asked{0};
  auto sub = watcher->Subscribe("_DIVO.raft.clus.join", [&](const rivu::MsgPtr&) { asked.fetch_add(1); });
  ASSERT_TRUE(sub);
  ASSERT_FALSE(watcher->FlushTimeout(5s));
  auto s = start("lone", false);
  ASSERT_FALSE(s);
  // The error says why: nobody leads, so the seed is missing or unreachable.
  EXPECT_EQ(s.error().Text(), "failed to join Raft group clus: no leader answered: " + rivu::ErrTimeout.Text() +
                                  " (no seed? one node forms the group: the one with Cluster.IsSeed, or whose host "
                                  "name ends in \"-0\"; the others reach it over the routes)");
  EXPECT_EQ(asked.load(), kJoinAttempts);
  watcher->Close();
}

// Drives the sent/ack collection of a subscription by hand: the server is
// never started, so no replicator takes what becomes ready.
TEST(ClusterSentAck, ASubscriptionIsReadyAtTheHundredthChange) {
  struct Case {
    const char* name;
    int sent, acked;  // sent 1..sent, then acknowledged 1..acked
    int ackedUnsent;  // acknowledgements of sequences this batch never saw sent
    bool ready;
  };
  const Case cases[] = {
      {"99 sent", 99, 0, 0, false},
      {"100 sent", 100, 0, 0, true},
      {"60 sent and 39 acks of older ones", 60, 0, 39, false},
      {"60 sent and 40 acks of older ones", 60, 0, 40, true},
      // An acknowledgement of a pending sent one cancels it out.
      {"100 sent, 1 acked: ready once, at the hundredth", 100, 1, 0, true},
      {"99 sent, 10 acked", 99, 10, 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = std::make_shared<DivoServer>();
    s->ssarepl = std::make_shared<subsSentAndAckReplication>();
    auto sub = std::make_shared<subState>();
    std::unique_lock g(sub->mu);
    for (int i = 1; i <= tc.sent; ++i) s->collectSentOrAck(*sub, true, static_cast<uint64_t>(1000 + i));
    for (int i = 1; i <= tc.acked; ++i) s->collectSentOrAck(*sub, false, static_cast<uint64_t>(1000 + i));
    for (int i = 1; i <= tc.ackedUnsent; ++i) s->collectSentOrAck(*sub, false, static_cast<uint64_t>(i));
    std::lock_guard rg(s->ssarepl->mu);
    EXPECT_EQ(s->ssarepl->ready.count(sub), tc.ready ? 1u : 0u);
    EXPECT_EQ(s->ssarepl->waiting.count(sub), tc.ready ? 0u : 1u);
    EXPECT_EQ(s->ssarepl->notifyCh.Len(), tc.ready ? 1u : 0u);
  }
}

TEST(ClusterSentAck, TheBatchCarriesSentAcksAndTheAcknowledgedHighest) {
  auto s = std::make_shared<DivoServer>();
  s->ssarepl = std::make_shared<subsSentAndAckReplication>();
  auto sub = std::make_shared<subState>();
  sub->subject = "foo";
  sub->AckInbox = "ack.1";
  std::unique_lock g(sub->mu);
  s->collectSentOrAck(*sub, false, 3);  // acknowledged, sent in an earlier batch
  for (uint64_t q : {4, 5, 6}) s->collectSentOrAck(*sub, true, q);
  s->collectSentOrAck(*sub, false, 6);  // the highest sent, acknowledged at once
  spb::RaftOperation op;
  ASSERT_FALSE(op.Unmarshal(s->createSubSentAndAckProto(*sub, *sub->replicate)));
  ASSERT_EQ(op.OpType, spb::RaftOperation_Type::SendAndAck);
  ASSERT_TRUE(op.SubSentAck);
  EXPECT_EQ(op.SubSentAck->Channel, "foo");
  EXPECT_EQ(op.SubSentAck->AckInbox, "ack.1");
  // 6 is sent and acknowledged, so a follower records it as the last sent.
  EXPECT_EQ(op.SubSentAck->Sent, (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(op.SubSentAck->Ack, (std::vector<uint64_t>{3, 6}));
  EXPECT_TRUE(sub->replicate->sent.empty() && sub->replicate->ack.empty());
}

TEST_F(ClusterTest, FollowerAppliesEachOperationTypeAndTellsIncarnationsApart) {
  ASSERT_TRUE(start("n0", true));
  ASSERT_TRUE(start("n1", false));
  auto& f = nodes["n1"];
  // Entries handed straight to the follower's state machine, on a channel
  // and a client the leader never sees.
  auto apply = [&](spb::RaftOperation op) { return f->raft->fsm->Apply(0, op.Marshal()); };
  auto errOf = [](const std::any& r) {
    auto* e = std::any_cast<Error>(&r);
    return e ? *e : Error();
  };
  auto publish = [](uint64_t chID, std::vector<uint64_t> seqs) {
    spb::RaftOperation op;
    op.OpType = spb::RaftOperation_Type::Publish;
    op.ChannelID = chID;
    auto& b = op.PublishBatch.emplace();
    for (auto q : seqs) {
      pb::MsgProto m;
      m.Subject = "t";
      m.Sequence = q;
      m.Data = fmt::format("{}@{}", q, chID);
      b.Messages.push_back(m);
    }
    return op;
  };
  auto data = [&](uint64_t seq) {
    auto m = f->channels->get("t")->store->Msgs->Lookup(seq);
    return m && *m ? (*m)->Data : std::string("-");
  };

  spb::RaftOperation conn;
  conn.OpType = spb::RaftOperation_Type::Connect;
  auto& cr = conn.ClientConnect.emplace().Request.emplace();
  cr.ClientID = "c9";
  cr.HeartbeatInbox = "hb.c9";
  EXPECT_FALSE(errOf(apply(conn)));
  EXPECT_TRUE(f->clients->lookup("c9"));

  EXPECT_FALSE(errOf(apply(publish(5, {1, 2}))));
  ASSERT_TRUE(f->channels->get("t"));
  EXPECT_EQ(f->channels->get("t")->id, 5u);
  EXPECT_EQ(lastSeq(f, "t"), 2u);
  // A replay of stored messages changes nothing; an older incarnation's
  // entry is ignored.
  auto replay = publish(5, {2, 3});
  replay.PublishBatch->Messages[0].Data = "changed";
  EXPECT_FALSE(errOf(apply(replay)));
  EXPECT_FALSE(errOf(apply(publish(4, {4}))));
  EXPECT_EQ(lastSeq(f, "t"), 3u);
  EXPECT_EQ(data(2), "2@5");

  spb::RaftOperation sub;
  sub.OpType = spb::RaftOperation_Type::Subscribe;
  sub.ChannelID = 5;
  auto& as = sub.Sub.emplace();
  as.AckInbox = "ack.t.7";
  as.ID = 7;
  auto& sr = as.Request.emplace();
  sr.ClientID = "c9";
  sr.Subject = "t";
  sr.Inbox = "in.t";
  sr.MaxInFlight = 10;
  sr.AckWaitInSecs = 30;
  sr.DurableName = "dur";
  sr.StartPosition = pb::StartPosition::First;
  apply(sub);
  auto subs = f->channels->get("t")->ss->getAllSubs();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]->ID, 7u);
  // A subscription entry of an older incarnation is refused.
  auto stale = sub;
  stale.ChannelID = 4;
  stale.Sub->ID = 8;
  stale.Sub->AckInbox = "ack.t.8";
  apply(stale);
  EXPECT_EQ(f->channels->get("t")->ss->getAllSubs().size(), 1u);

  spb::RaftOperation ssa;
  ssa.OpType = spb::RaftOperation_Type::SendAndAck;
  auto& sa = ssa.SubSentAck.emplace();
  sa.Channel = "t";
  sa.AckInbox = "ack.t.7";
  sa.Sent = {1, 2, 3};
  sa.Ack = {1};
  apply(ssa);
  {
    std::shared_lock g(subs[0]->mu);
    EXPECT_EQ(subs[0]->LastSent, 3u);
    std::vector<uint64_t> pending;
    for (auto& [q, exp] : subs[0]->acksPending) pending.push_back(q);
    EXPECT_EQ(pending, (std::vector<uint64_t>{2, 3}));
  }

  // Closing keeps the durable offline; removing ends it.
  spb::RaftOperation unsub;
  unsub.OpType = spb::RaftOperation_Type::CloseSubscription;
  auto& ur = unsub.Unsub.emplace();
  ur.ClientID = "c9";
  ur.Subject = "t";
  ur.Inbox = "ack.t.7";
  ur.DurableName = "dur";
  EXPECT_FALSE(errOf(apply(unsub)));
  EXPECT_TRUE(f->channels->get("t")->ss->getAllSubs().empty());
  auto offline = f->channels->get("t")->ss->LookupByDurable(DurableKey{"c9", "t", "dur"});
  ASSERT_TRUE(offline);
  {
    std::shared_lock g(offline->mu);
    EXPECT_TRUE(offline->ClientID.empty());
  }
  sub.Sub->ID = 9;
  sub.Sub->AckInbox = "ack.t.9";
  apply(sub);  // the durable resumes
  ASSERT_EQ(f->channels->get("t")->ss->getAllSubs().size(), 1u);
  unsub.OpType = spb::RaftOperation_Type::RemoveSubscription;
  unsub.Unsub->Inbox = "ack.t.9";
  EXPECT_FALSE(errOf(apply(unsub)));
  EXPECT_TRUE(f->channels->get("t")->ss->getAllSubs().empty());
  EXPECT_FALSE(f->channels->get("t")->ss->LookupByDurable(DurableKey{"c9", "t", "dur"}));

  // A newer incarnation replaces the channel and its messages.
  EXPECT_FALSE(errOf(apply(publish(6, {1}))));
  EXPECT_EQ(f->channels->get("t")->id, 6u);
  EXPECT_EQ(lastSeq(f, "t"), 1u);
  EXPECT_EQ(data(1), "1@6");

  spb::RaftOperation del;
  del.OpType = spb::RaftOperation_Type::DeleteChannel;
  del.Channel = "t";
  del.ChannelID = 5;  // the old incarnation: the channel stays
  apply(del);
  EXPECT_TRUE(f->channels->get("t"));
  del.ChannelID = 6;
  apply(del);
  EXPECT_FALSE(f->channels->get("t"));

  spb::RaftOperation disc;
  disc.OpType = spb::RaftOperation_Type::Disconnect;
  disc.ClientDisconnect.emplace().ClientID = "c9";
  EXPECT_FALSE(errOf(apply(disc)));
  EXPECT_FALSE(f->clients->lookup("c9"));
  // An entry that does not decode is an error, not an apply.
  EXPECT_TRUE(errOf(f->raft->fsm->Apply(0, "\xff\xff\xff")));
}

// The leader's answers to message restore requests, as a raw client sees
// them: a marker in each reply's reply subject, the message (or nothing) as
// payload. foo holds 50..60 on the leader.
TEST_F(ClusterTest, TheRestoreServiceAnswersByInboxKindAndChannelContent) {
  auto rec = std::make_shared<stores::testutil::Recorder>();
  logTo = rec;
  maxMsgs = 11;
  ASSERT_TRUE(start("n0", true));
  std::shared_ptr<rivu::Conn> nc;
  auto sc = client(nc, "c1");
  ASSERT_TRUE(sc);
  for (int i = 1; i <= 60; ++i) ASSERT_FALSE(sc->Publish("foo", std::to_string(i)));
  ASSERT_EQ(nodes["n0"]->channels->get("foo")->store->Msgs->FirstSequence().value(), 50u);

  auto raw = ms.Connect();
  struct Reply {
    std::string marker;
    uint64_t seq;  // 0: no payload
    bool operator==(const Reply&) const = default;
  };
  auto ask = [&](const std::string& channel, bool capable, std::string payload) {
    std::string inbox = raw->NewInbox() + (capable ? ".sfa" : "");
    auto sub = raw->SubscribeSync(inbox);
    EXPECT_TRUE(sub);
    std::vector<Reply> got;
    if (!sub) return got;
    EXPECT_FALSE(raw->PublishRequest("_DIVO.snap.clus." + channel, inbox, payload));
    // Replies come at once; the short wait at the end shows there is no more.
    for (;;) {
      auto m = (*sub)->NextMsg(got.empty() ? 2s : 300ms);
      if (!m) break;
      Reply r{(*m)->Reply, 0};
      if (!(*m)->Data.empty()) {
        pb::MsgProto mp;
        EXPECT_FALSE(mp.Unmarshal((*m)->Data));
        r.seq = mp.Sequence;
      }
      got.push_back(r);
    }
    (void)(*sub)->Unsubscribe();
    return got;
  };
  auto range = [](uint64_t first, uint64_t last) {
    std::string b(16, '\0');
    for (int i = 0; i < 8; ++i) {
      b[static_cast<size_t>(i)] = static_cast<char>(first >> (8 * i));
      b[static_cast<size_t>(8 + i)] = static_cast<char>(last >> (8 * i));
    }
    return b;
  };
  std::vector<Reply> from50{{"sfa.first", 50}};
  for (uint64_t q = 51; q <= 60; ++q) from50.push_back({"sfa", q});
  struct Case {
    const char* what;
    std::string channel;
    bool capable;
    std::string payload;
    std::vector<Reply> want;
  };
  const Case cases[] = {
      {"a channel the leader lacks", "ghost", true, range(1, 5), {{"sfa", 0}}},
      {"a channel the leader lacks, plain inbox", "ghost", false, range(1, 5), {{"", 0}}},
      {"a missing message, plain inbox", "foo", false, range(10, 12), {{"", 0}}},
      {"asked from 10: the first available, then the rest", "foo", true, range(10, 60), from50},
      {"held messages", "foo", true, range(55, 56), {{"sfa", 55}, {"sfa", 56}}},
      {"past the last message", "foo", true, range(61, 62), {{"sfa.first", 0}}},
      {"a request of 15 bytes", "foo", true, range(1, 2).substr(0, 15), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.channel, c.capable, c.payload), c.want) << c.what;
  EXPECT_TRUE(rec->has("Invalid snapshot request, data len=15"));
  raw->Close();
  sc->Close();
  nc->Close();
}

// A follower fetching a channel's messages from the leader, where foo holds
// 50..60 and solo exists on the follower only.
TEST_F(ClusterTest, AFollowerFetchesOnlyWhatItLacksAndKeepsNoGap) {
  maxMsgs = 11;
  ASSERT_TRUE(start("n0", true));
  ASSERT_TRUE(start("n1", false));
  std::shared_ptr<rivu::Conn> nc;
  auto sc = client(nc, "c1");
  ASSERT_TRUE(sc);
  for (int i = 1; i <= 60; ++i) ASSERT_FALSE(sc->Publish("foo", std::to_string(i)));
  auto& f = nodes["n1"];
  ASSERT_TRUE(Eventually([&] { return lastSeq(f, "foo") == 60; }));
  auto watcher = ms.Connect();
  // Shared with the handler: the request for solo below is not waited for,
  // so its count may come after the test's end.
  auto requests = std::make_shared<std::atomic<int>>(0);
  auto count = watcher->Subscribe("_DIVO.snap.clus.>", [requests](const rivu::MsgPtr&) { requests->fetch_add(1); });
  ASSERT_TRUE(count);
  ASSERT_FALSE(watcher->FlushTimeout(5s));
  // The applies task is kept out while the test drives the fetch.
  std::lock_guard g(f->raft->fsm->mu);
  auto foo = f->channels->get("foo");
  auto firstLast = [](const ChannelPtr& c) {
    auto fl = c->store->Msgs->FirstAndLastSequence();
    return fl ? std::pair{fl->first, fl->last} : std::pair{uint64_t{99}, uint64_t{99}};
  };

  // Everything wanted is here: nobody is asked.
  ASSERT_FALSE(f->restoreMsgsFromSnapshot(foo, 1, 60, false));
  base::SleepFor(200ms);
  EXPECT_EQ(requests->load(), 0);

  // From an empty store, 10..60 asked: the leader begins at 50.
  ASSERT_FALSE(foo->store->Msgs->Empty());
  foo->firstSeq.store(0);
  ASSERT_FALSE(f->restoreMsgsFromSnapshot(foo, 10, 60, false));
  EXPECT_EQ(firstLast(foo), (std::pair<uint64_t, uint64_t>{50, 60}));
  EXPECT_EQ(foo->firstSeq.load(), 50u);
  EXPECT_EQ(foo->store->Msgs->Lookup(50).value()->Data, "50");
  // The watcher sees the request on its own delivery task, maybe later.
  EXPECT_TRUE(Eventually([&] { return requests->load() >= 1; }));

  // solo holds 1..2 here; 4..6 is wanted, so 1..2 are dropped (they would
  // leave a gap), and the leader has no such channel.
  auto made = f->raftLookupOrCreateChannel("solo", 0);
  ASSERT_TRUE(made && *made);
  auto solo = *made;
  for (uint64_t q : {1, 2}) {
    auto m = std::make_shared<pb::MsgProto>();
    m->Subject = "solo";
    m->Sequence = q;
    ASSERT_TRUE(solo->store->Msgs->Store(m));
  }
  ASSERT_EQ(firstLast(solo), (std::pair<uint64_t, uint64_t>{1, 2}));
  ASSERT_FALSE(f->restoreMsgsFromSnapshot(solo, 4, 6, false));
  EXPECT_EQ(firstLast(solo), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(solo->firstSeq.load(), 5u);
  // An empty channel reports the first sequence it was restored to.
  EXPECT_EQ(f->getChannelFirstAndlLastSeq(solo).value(), (std::pair<uint64_t, uint64_t>{5, 4}));
  watcher->Close();
  sc->Close();
  nc->Close();
}

// A leader of an older kind answers a missing message with an empty reply
// and no marker. After ten such replies in a row the fetch finds the first
// message the leader has by halving the rest of the range, instead of
// asking for each sequence in turn.
TEST_F(ClusterTest, TenEmptyRepliesStartABisectionForTheFirstAvailableMessage) {
  ASSERT_TRUE(start("n0", true));
  auto& s = nodes["n0"];
  // The node's own service makes way for the old leader below.
  ASSERT_FALSE(s->snapReqSub->Unsubscribe());
  auto old = ms.Connect();
  std::atomic<uint64_t> from{0};  // the old leader's first message, 0: none
  std::atomic<int> requests{0};
  auto svc = old->Subscribe("_DIVO.snap.clus.old", [&](const rivu::MsgPtr& m) {
    requests.fetch_add(1);
    uint64_t first = 0, last = 0;
    for (int i = 7; i >= 0; --i) {
      first = (first << 8) | static_cast<uint8_t>(m->Data[static_cast<size_t>(i)]);
      last = (last << 8) | static_cast<uint8_t>(m->Data[static_cast<size_t>(8 + i)]);
    }
    for (uint64_t q = first; q <= last; ++q) {
      if (from.load() == 0 || q < from.load()) {
        (void)old->Publish(m->Reply, "");
        return;
      }
      pb::MsgProto mp;
      mp.Subject = "old";
      mp.Sequence = q;
      mp.Data = std::to_string(q);
      (void)old->Publish(m->Reply, mp.Marshal());
    }
  });
  ASSERT_TRUE(svc);
  ASSERT_FALSE(old->FlushTimeout(5s));
  std::lock_guard g(s->raft->fsm->mu);
  auto made = s->raftLookupOrCreateChannel("old", 0);
  ASSERT_TRUE(made && *made);
  auto c = *made;
  struct Case {
    uint64_t from;
    uint64_t firstSeq;
    std::pair<uint64_t, uint64_t> store;
    int requests;  // a walk over each sequence would take about 50
  };
  const Case cases[] = {
      {45, 45, {45, 60}, 18},  // 10 empty, the last, 6 halvings, then 45..60
      {12, 12, {12, 60}, 18},
      {0, 61, {0, 0}, 11},  // nothing up to the last: it ends at once
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(c->store->Msgs->Empty());
    c->firstSeq.store(0);
    from.store(k.from);
    requests.store(0);
    ASSERT_FALSE(s->restoreMsgsFromSnapshot(c, 1, 60, false)) << k.from;
    EXPECT_EQ(c->firstSeq.load(), k.firstSeq) << k.from;
    auto fl = c->store->Msgs->FirstAndLastSequence();
    ASSERT_TRUE(fl);
    EXPECT_EQ((std::pair{fl->first, fl->last}), k.store) << k.from;
    EXPECT_EQ(requests.load(), k.requests) << k.from;
  }
  old->Close();
}

// A message store whose flushes fail while `failing` is set.
class FailingFlush final : public testutil::ForwardingMsgStore {
 public:
  using ForwardingMsgStore::ForwardingMsgStore;
  std::atomic<bool> failing{false};
  Error Flush() override { return failing.load() ? Error::New("flush: disk gone") : in_->Flush(); }
};

TEST_F(ClusterTest, AFlushFailureInThePublishApplyReachesThePublisher) {
  ASSERT_TRUE(start("n0", true));
  std::shared_ptr<rivu::Conn> nc;
  auto sc = client(nc, "c1");
  ASSERT_TRUE(sc);
  ASSERT_FALSE(sc->Publish("foo", "1"));
  auto c = nodes["n0"]->channels->get("foo");
  ASSERT_TRUE(c);
  // Nothing else reads the store of this channel while it is swapped.
  auto failing = std::make_shared<FailingFlush>(c->store->Msgs);
  c->store->Msgs = failing;
  failing->failing = true;
  auto err = sc->Publish("foo", "2");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("flush: disk gone"), std::string::npos) << err.Text();
  // The channel goes on once the store does.
  failing->failing = false;
  EXPECT_FALSE(sc->Publish("foo", "3"));
  EXPECT_EQ(lastSeq(nodes["n0"], "foo"), 3u);
  sc->Close();
  nc->Close();
}

TEST_F(ClusterTest, SnapshotsArePaddedAndRestoreWhatTheyHold) {
  std::shared_ptr<rivu::Conn> nc;
  std::shared_ptr<dc::Conn> sc;
  std::string snap;
  snapshotOfOneDurable(nc, sc, snap);
  ASSERT_FALSE(HasFatalFailure());
  auto& s = nodes["n0"];
  // A small state still makes a record of at least 1800 bytes after its
  // 4-byte length.
  ASSERT_GE(snap.size(), 4u + 1800u);
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(snap[static_cast<size_t>(i)]);
  EXPECT_EQ(n, snap.size() - 4);
  spb::RaftSnapshot rec;
  ASSERT_FALSE(rec.Unmarshal(std::string_view(snap).substr(4)));
  ASSERT_EQ(rec.Clients.size(), 1u);
  EXPECT_EQ(rec.Clients[0].ID, "c1");
  ASSERT_EQ(rec.Channels.size(), 1u);
  EXPECT_EQ(rec.Channels[0].Last, 1u);
  ASSERT_EQ(rec.Channels[0].Subscriptions.size(), 1u);

  ASSERT_FALSE(s->raft->fsm->Restore(snap));
  EXPECT_TRUE(s->clients->lookup("c1"));
  EXPECT_EQ(s->channels->get("foo")->ss->getAllSubs().size(), 1u);
  EXPECT_EQ(lastSeq(s, "foo"), 1u);

  // A cut stream fails and changes nothing.
  for (size_t cut : {size_t{2}, snap.size() - 1}) {
    EXPECT_TRUE(s->raft->fsm->Restore(std::string_view(snap).substr(0, cut))) << cut;
    EXPECT_TRUE(s->clients->lookup("c1")) << cut;
    EXPECT_EQ(s->channels->get("foo")->ss->getAllSubs().size(), 1u) << cut;
  }
  // An empty one drops the clients and subscriptions, and keeps the channels.
  ASSERT_FALSE(s->raft->fsm->Restore(""));
  EXPECT_FALSE(s->clients->lookup("c1"));
  ASSERT_TRUE(s->channels->get("foo"));
  EXPECT_TRUE(s->channels->get("foo")->ss->getAllSubs().empty());
  EXPECT_EQ(lastSeq(s, "foo"), 1u);
  sc->Close();
  nc->Close();
}


// A snapshot restore whose messages cannot be fetched fails, says why, and
// leaves the clients, subscriptions and channels as they were: the channel
// it had created is gone again, the one it would have deleted stays. The
// node keeps a mark of it (a restart then restores in full) until a restore
// succeeds.
TEST_F(ClusterTest, AFailedSnapshotRestoreKeepsTheOldState) {
  auto logs = std::make_shared<stores::testutil::Recorder>();
  logTo = logs;
  restoreAttemptWait = 10ms;
  std::shared_ptr<rivu::Conn> nc, nc2;
  std::shared_ptr<dc::Conn> sc;
  std::string snap;
  snapshotOfOneDurable(nc, sc, snap);
  ASSERT_FALSE(HasFatalFailure());
  auto& s = nodes["n0"];
  // After the snapshot: another client, and a channel of its own.
  auto sc2 = client(nc2, "c2");
  ASSERT_TRUE(sc2);
  ASSERT_FALSE(sc2->Publish("extra", "x"));

  // This one also names a channel the node lacks, and more of foo than it
  // holds; every fetch of foo fails.
  spb::RaftSnapshot rec;
  ASSERT_FALSE(rec.Unmarshal(std::string_view(snap).substr(4)));
  rec.Padding.clear();
  ASSERT_EQ(rec.Channels.size(), 1u);
  rec.Channels[0].Last = 5;
  spb::ChannelSnapshot fresh;
  fresh.Channel = "fresh";
  fresh.First = 1;
  rec.Channels.insert(rec.Channels.begin(), fresh);
  std::string body = rec.MarshalPadded();
  std::string failing(4, '\0');
  for (int i = 0; i < 4; ++i) failing[static_cast<size_t>(i)] = static_cast<char>(body.size() >> (8 * i));
  failing += body;
  testRestoreMsgsFault = [](const std::string& ch) { return ch == "foo" ? Error::New("rivu: timeout") : Error(); };

  auto err = s->raft->fsm->Restore(failing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "channel \"foo\" - unable to restore messages, aborting");
  EXPECT_TRUE(logs->has("error restoring from snapshot: channel \"foo\" - unable to restore messages, aborting"));
  EXPECT_TRUE(s->clients->lookup("c1"));
  EXPECT_TRUE(s->clients->lookup("c2"));
  EXPECT_EQ(s->channels->get("foo")->ss->getAllSubs().size(), 1u);
  EXPECT_EQ(lastSeq(s, "foo"), 1u);
  EXPECT_TRUE(s->channels->get("extra"));
  EXPECT_FALSE(s->channels->get("fresh"));
  EXPECT_EQ(s->raft->store->GetUint64(kRestorePendingKey).value_or(0), 1u);

  // The first snapshot restores: the later client and channel go.
  testRestoreMsgsFault = nullptr;
  ASSERT_FALSE(s->raft->fsm->Restore(snap));
  EXPECT_TRUE(s->clients->lookup("c1"));
  EXPECT_FALSE(s->clients->lookup("c2"));
  EXPECT_EQ(s->channels->get("foo")->ss->getAllSubs().size(), 1u);
  EXPECT_FALSE(s->channels->get("extra"));
  EXPECT_EQ(s->raft->store->GetUint64(kRestorePendingKey).value_or(1), 0u);
  sc2->Close();
  nc2->Close();
  sc->Close();
  nc->Close();
}


// The log's entries read back with the standard tools: the LMDB dump, a
// MessagePack decoder for the entry and a protobuf decoder for its data.
TEST_F(ClusterTest, LogEntriesDecodeWithStandardTools) {
  const char* py = "/usr/bin/python3";
  if (std::system("command -v mdb_dump protoc >/dev/null 2>&1") != 0 ||
      std::system(fmt::format("{} -c 'import msgpack' 2>/dev/null", py).c_str()) != 0)
    GTEST_SKIP() << "needs mdb_dump, protoc and python3-msgpack";
  ASSERT_TRUE(start("n0", true));
  std::shared_ptr<rivu::Conn> nc;
  auto sc = client(nc, "c1");
  ASSERT_TRUE(sc);
  // A leading '?' is no protobuf tag: protoc shows the data as text.
  ASSERT_FALSE(sc->Publish("foo", "?payload-one"));
  auto script = root / "entries.py";
  {
    // mdb_dump prints a header, then key and value lines in hexadecimal.
    std::ofstream f(script);
    f << "import sys, msgpack\n"
         "lines = sys.stdin.read().split('\\n')\n"
         "body = lines[lines.index('HEADER=END') + 1:lines.index('DATA=END')]\n"
         "for key, val in zip(body[0::2], body[1::2]):\n"
         "    e = msgpack.unpackb(bytes.fromhex(val.strip()))\n"
         "    index, term, typ, data = e[0], e[1], e[2], e[3]\n"
         "    assert index == int(key.strip(), 16)\n"
         "    if typ == 0 and data:\n"
         "        last = data\n"
         "sys.stdout.buffer.write(last)\n";
  }
  // The last command is the publish: a batch (2) of one message (1) whose
  // subject and data protoc shows as text.
  auto raw = shell(fmt::format("mdb_dump -n -s logs {}/n0/raft/clus/raft.log | {} {} | protoc --decode_raw",
                               root.string(), py, script.string()));
  EXPECT_NE(raw.find("2 {"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"foo\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"?payload-one\""), std::string::npos) << raw;
  sc->Close();
  nc->Close();
}


// A replicated publish that finds the channel's earlier messages missing
// fetches them from the leader; while the leader does not answer, the apply
// waits and tries again instead of ending the process.
TEST_F(ClusterTest, ARestoreInsideAnApplyOutlastsAnUnansweringLeader) {
  ASSERT_TRUE(start("n0", true));
  ASSERT_TRUE(start("n1", false));
  std::atomic<int> asked{0};
  testRestoreMsgsFault = [&](const std::string& ch) {
    if (ch != "x") return Error();
    return asked.fetch_add(1) < 2 ? Error::New("rivu: timeout") : Error();
  };
  spb::RaftOperation op;
  op.OpType = spb::RaftOperation_Type::Publish;
  auto& batch = op.PublishBatch.emplace();
  for (uint64_t q : {5, 6}) {
    pb::MsgProto m;
    m.Subject = "x";
    m.Sequence = q;
    m.Data = std::to_string(q);
    batch.Messages.push_back(m);
  }
  auto& f = nodes["n1"];
  auto r = f->raft->fsm->Apply(0, op.Marshal());
  auto* err = std::any_cast<Error>(&r);
  EXPECT_TRUE(!err || !*err) << err->Text();
  EXPECT_EQ(asked.load(), 3);
  // The leader has no such channel: nothing before 5 is kept.
  auto c = f->channels->get("x");
  ASSERT_TRUE(c);
  auto fl = c->store->Msgs->FirstAndLastSequence();
  ASSERT_TRUE(fl);
  EXPECT_EQ(fl->first, 5u);
  EXPECT_EQ(fl->last, 6u);
  EXPECT_TRUE(f->raft->node->State() != rft::Role::Shutdown);
}

}  // namespace
}  // namespace torvan::broker::server::divo::server
