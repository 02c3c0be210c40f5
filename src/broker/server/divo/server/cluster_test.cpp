// Clustered streaming servers in one process, sharing one message server.
#include <gtest/gtest.h>

#include <filesystem>

#include "broker/client/divo/divo.h"
#include "broker/server/divo/raft/raftlog.h"
#include "broker/server/divo/server/cluster.h"
#include "broker/server/divo/server/server_test_util.h"

namespace torvan::broker::server::divo::server {
namespace {

namespace fs = std::filesystem;
namespace dc = torvan::broker::client::divo;
using testutil::Eventually;
using testutil::MsgServer;

class ClusterTest : public ::testing::Test {
 protected:
  MsgServer ms;
  fs::path root;
  std::map<std::string, ServerPtr> nodes;

  void SetUp() override {
    char t[] = "/tmp/divo_cluster_test_XXXXXX";
    root = mkdtemp(t);
  }
  void TearDown() override {
    for (auto& [id, s] : nodes)
      if (s) s->Shutdown();
    nodes.clear();
    raftSnapshotThreshold = 8192;
    fs::remove_all(root);
  }
  Result<ServerPtr> start(const std::string& id, bool seed) {
    Options o = ms.StreamingOpts("clus");
    o.StoreType = "FILE";
    o.FilestoreDir = (root / id / "store").string();
    auto& c = o.Clustering;
    c.Clustered = true;
    c.NodeID = id;
    c.Bootstrap = seed;
    c.RaftLogPath = (root / id / "raft").string();
    c.RaftHeartbeatTimeout = 500ms;
    c.RaftElectionTimeout = 500ms;
    c.LogSnapshots = 2;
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
  // The client and a durable subscription are known everywhere.
  base::Mutex mu;
  std::vector<uint64_t> seen;
  auto dur = sc->Subscribe(
      "foo",
      [&](const std::shared_ptr<dc::Msg>& m) {
        std::lock_guard g(mu);
        seen.push_back(m->Sequence);
      },
      {dc::DeliverAllAvailable(), dc::DurableName("d"), dc::SetManualAckMode(), dc::AckWait(1s)});
  ASSERT_TRUE(dur) << dur.error().Text();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(mu);
    return seen.size() == 20;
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
    std::lock_guard g(mu);
    seen.clear();
  }
  EXPECT_TRUE(Eventually(
      [&] {
        std::lock_guard g(mu);
        return seen.size() >= 25;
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

}  // namespace
}  // namespace torvan::broker::server::divo::server
