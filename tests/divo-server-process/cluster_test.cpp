// Clustered streaming server processes, each on a message server of its own,
// the message servers joined by routes. The leader snapshots often, so a node
// that starts late or comes back catches up by a snapshot and by fetching
// the messages the snapshot names from the leader. One node can also run in
// a network namespace whose link carries its routes.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "broker/client/divo/divo.h"
#include "broker/client/divo/pb/protocol.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/subscription.h"
#include "../process/netns.h"
#include "procs.h"

namespace {

namespace fs = std::filesystem;
namespace dc = torvan::broker::client::divo;
namespace pb = torvan::broker::client::divo::pb;
namespace rivu = torvan::broker::client::rivu;
namespace base = torvan::base;
using divotest::sh;
using divotest::waitOut;
using torvan::testing::Proc;
using namespace std::chrono_literals;

constexpr int kNodes = 3;

class ClusterProcs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/divo-cluster-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    auto ports = torvan::testing::FreePorts(3 * kNodes);
    for (int i = 0; i < kNodes; ++i) {
      port[i] = ports[static_cast<size_t>(3 * i)];
      routePort[i] = ports[static_cast<size_t>(3 * i + 1)];
      http[i] = ports[static_cast<size_t>(3 * i + 2)];
    }
  }
  void TearDown() override {
    if (sc) sc->Close();
    if (nc) nc->Close();
    for (auto& p : procs) p.reset();
    fs::remove_all(root);
  }
  // Starts node i (its store and log kept across restarts) and waits for
  // its READY line.
  Proc& start(int i, std::vector<std::string> extra) {
    std::vector<std::string> routes;
    for (int j = 0; j < kNodes; ++j)
      if (j != i) routes.push_back(fmt::format("rivu://{}:{}", routeHost[j], routePort[j]));
    auto dir = root / fmt::format("n{}", i);
    fs::create_directories(dir);
    std::vector<std::string> args = {"--dir",     dir.string(),          "--port",         std::to_string(port[i]),
                                     "--http",    std::to_string(http[i]), "--id",         "pc",
                                     "--cluster", fmt::format("n{}", i),   "--cluster-port", std::to_string(routePort[i]),
                                     "--routes",  fmt::format("{}", fmt::join(routes, ",")),
                                     "--cluster-host", routeHost[i]};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string bin = divotest::binary();
    if (!netns[i].empty()) {
      args.insert(args.begin(), {"netns", "exec", netns[i], bin});
      bin = "/usr/sbin/ip";
    }
    procs[i] = std::make_unique<Proc>(root, args, std::map<std::string, std::string>{}, std::vector<int>{}, bin);
    EXPECT_TRUE(waitOut(*procs[i], "READY", 40s)) << procs[i]->err();
    return *procs[i];
  }
  void connect(int i) {
    rivu::Options ro = rivu::GetDefaultOptions();
    ro.Servers = {fmt::format("rivu://127.0.0.1:{}", port[i])};
    auto c = rivu::Connect(ro);
    ASSERT_TRUE(c) << c.error().Text();
    nc = *c;
    auto s = dc::Connect("pc", "c1", {dc::RivuConn(nc), dc::ConnectWait(10s), dc::PubAckWait(10s)});
    ASSERT_TRUE(s) << s.error().Text();
    sc = *s;
  }
  void publish(const std::string& ch, int from, int to) {
    for (int i = from; i <= to; ++i) {
      auto err = sc->Publish(ch, fmt::format("{}-{}", ch, i));
      ASSERT_FALSE(err) << ch << " " << i << ": " << err.Text();
    }
  }
  std::string jq(int i, const std::string& path, const std::string& filter) {
    std::string in = netns[i].empty() ? "" : "ip netns exec " + netns[i] + " ";
    return sh(fmt::format("{}curl -s -m 2 'http://127.0.0.1:{}{}' | jq -c '{}'", in, http[i], path, filter));
  }
  // "[first,last]" of a channel on node i.
  std::string range(int i, const std::string& ch) {
    return jq(i, "/streaming/channelsz?channel=" + ch, "[.first_seq,.last_seq]");
  }
  bool eventually(const std::function<bool()>& f, base::Duration within, int pump = -1) {
    auto dl = base::DeadlineIn(within);
    while (!f()) {
      if (base::Now() > dl) return false;
      if (pump >= 0 && procs[pump]) procs[pump]->Pump(100ms);
      else base::SleepFor(100ms);
    }
    return true;
  }
  // Reads every node's output, so that none blocks on a full pipe, until
  // node i's standard error holds `text` n times.
  bool waitErr(int i, const std::string& text, size_t n, base::Duration within) {
    auto dl = base::DeadlineIn(within);
    while (procs[i]->CountErr(text) < n) {
      if (base::Now() > dl) return false;
      for (auto& p : procs)
        if (p) p->Pump(30ms);
    }
    return true;
  }
  // The highest log index among node i's snapshot files, 0 without any.
  uint64_t latestSnapshot(int i) {
    uint64_t best = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root / fmt::format("n{}", i) / "raft" / "pc", ec)) {
      auto name = e.path().filename().string();
      if (name.starts_with("snapshot-")) best = std::max<uint64_t>(best, std::strtoull(name.c_str() + 9, nullptr, 10));
    }
    return best;
  }

  fs::path root;
  int port[kNodes]{}, routePort[kNodes]{}, http[kNodes]{};
  // Where each node listens for routes, and the network namespace it runs
  // in (empty: this one).
  std::string routeHost[kNodes] = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  std::string netns[kNodes];
  std::unique_ptr<Proc> procs[kNodes];
  std::shared_ptr<rivu::Conn> nc;
  dc::ConnPtr sc;
};

TEST_F(ClusterProcs, ALateNodeIsSentTheLeadersFirstAvailableMessage) {
  // Channels keep their last 11 messages; a snapshot every 32 entries,
  // looked for every 200 ms.
  const std::vector<std::string> opts = {"--max-msgs",      "11",  "--snapshot-threshold", "32",
                                         "--snapshot-interval-ms", "200", "--trailing-logs",      "4"};
  auto seedOpts = opts;
  seedOpts.push_back("--seed");
  start(0, seedOpts);
  ASSERT_EQ(jq(0, "/streaming/serverz", ".role"), "\"Leader\"");
  connect(0);
  ASSERT_FALSE(HasFatalFailure());
  // The leader's answers to the late node's fetch, seen on its message server.
  std::atomic<uint64_t> firstAvail{0};
  std::atomic<int> firstMarked{0};
  auto watch = nc->Subscribe("_INBOX.>", [&](const rivu::MsgPtr& m) {
    if (m->Reply != "sfa.first") return;
    firstMarked.fetch_add(1);
    pb::MsgProto mp;
    if (!m->Data.empty() && !mp.Unmarshal(m->Data)) firstAvail.store(mp.Sequence);
  });
  ASSERT_TRUE(watch);

  // foo holds 39..49 when a snapshot is taken; two new ones make sure the
  // last was taken after 49 was stored. A snapshot comes at the first look
  // after 32 entries: one after each batch of 32.
  publish("foo", 1, 49);
  uint64_t before = latestSnapshot(0), seen = before;
  int newOnes = 0;
  for (int b = 0; newOnes < 2 && b < 6; ++b) {
    publish("bar", 32 * b + 1, 32 * b + 32);
    if (eventually([&] { return latestSnapshot(0) != seen; }, 5s, 0)) {
      seen = latestSnapshot(0);
      ++newOnes;
    }
  }
  ASSERT_EQ(newOnes, 2) << "no snapshots after " << before;
  // 50..60 come after it: the leader's foo now begins at 50, below the
  // threshold of the next snapshot.
  publish("foo", 50, 60);
  ASSERT_EQ(range(0, "foo"), "[50,60]");
  ASSERT_EQ(latestSnapshot(0), seen);

  start(2, opts);
  // The snapshot names 39..49, which the leader no longer has: it answers
  // with 50, marked first available, and the node keeps no gap.
  EXPECT_TRUE(eventually([&] { return range(2, "foo") == "[50,60]"; }, 30s, 2))
      << range(2, "foo") << "\n" << procs[2]->err();
  EXPECT_GE(firstMarked.load(), 1);
  EXPECT_EQ(firstAvail.load(), 50u);
  EXPECT_EQ(range(2, "bar"), range(0, "bar"));
  EXPECT_EQ(jq(2, "/streaming/serverz", ".role"), "\"Follower\"");
  (void)(*watch)->Unsubscribe();
}

TEST_F(ClusterProcs, AFailedRestoreKeepsTheOldStateAndTheNodeCatchesUpLater) {
  // Nodes 0 and 2 snapshot often and keep the quorum while node 1 is away,
  // so that node 1 catches up by a snapshot whichever of them leads then.
  const std::vector<std::string> often = {"--snapshot-threshold", "16", "--snapshot-interval-ms", "200",
                                          "--trailing-logs", "4"};
  auto seedOpts = often;
  seedOpts.push_back("--seed");
  start(0, seedOpts);
  start(1, {});
  start(2, often);
  connect(0);
  ASSERT_FALSE(HasFatalFailure());
  auto dur = sc->Subscribe("foo", [](const std::shared_ptr<dc::Msg>&) {}, {dc::DurableName("d"), dc::DeliverAllAvailable()});
  ASSERT_TRUE(dur) << dur.error().Text();
  publish("foo", 1, 5);
  publish("bar", 1, 2);
  const std::string subs = "/streaming/channelsz?channel=foo&subs=1";
  ASSERT_TRUE(eventually([&] { return range(1, "foo") == "[1,5]" && range(1, "bar") == "[1,2]"; }, 20s, 1));
  ASSERT_TRUE(eventually([&] { return jq(1, subs, "[.subscriptions[].durable_name]") == "[\"d\"]"; }, 20s, 1));

  procs[1]->Signal(SIGTERM);
  ASSERT_EQ(procs[1]->Wait(20s), 0);
  // Meanwhile a client and a durable come, and the leader's log moves past
  // node 1's.
  auto sc2 = dc::Connect("pc", "c2", {dc::RivuConn(nc), dc::ConnectWait(10s), dc::PubAckWait(10s)});
  ASSERT_TRUE(sc2) << sc2.error().Text();
  auto dur2 = (*sc2)->Subscribe("foo", [](const std::shared_ptr<dc::Msg>&) {}, {dc::DurableName("d2")});
  ASSERT_TRUE(dur2) << dur2.error().Text();
  publish("foo", 6, 40);
  publish("bar", 3, 10);
  ASSERT_TRUE(eventually([&] { return latestSnapshot(0) > 40 && latestSnapshot(2) > 40; }, 20s));

  // Every message restore of foo fails on node 1 while its fault file is
  // there. The node stays up and keeps what it had: nothing of the
  // snapshot's clients and subscriptions is swapped in, and foo stays as it
  // was, through more than one restore.
  const std::string durables = "[.subscriptions[]?.durable_name]";
  auto fault = root / "n1" / "restore-fault";
  { std::ofstream(fault) << "on"; }
  auto& p = start(1, {"--restore-fault", "foo"});
  ASSERT_TRUE(waitErr(1, "error restoring from snapshot: channel \"foo\" - unable to restore messages, aborting", 2, 90s))
      << p.err();
  EXPECT_EQ(range(1, "foo"), "[1,5]");
  EXPECT_EQ(jq(1, subs, durables + " | contains([\"d2\"])"), "false");
  EXPECT_EQ(jq(1, "/streaming/clientsz", "[.clients[].id] | contains([\"c2\"])"), "false");
  EXPECT_EQ(jq(1, "/streaming/serverz", ".role"), "\"Follower\"");

  // Without the fault a later try succeeds, from what it kept.
  fs::remove(fault);
  EXPECT_TRUE(eventually([&] { return range(1, "foo") == "[1,40]" && range(1, "bar") == "[1,10]"; }, 60s, 1))
      << range(1, "foo") << " " << range(1, "bar") << "\n" << procs[1]->err();
  EXPECT_EQ(jq(1, subs, durables + " | sort"), "[\"d\",\"d2\"]");
  EXPECT_EQ(jq(1, "/streaming/clientsz", "[.clients[].id] | sort"), "[\"c1\",\"c2\"]");
  (void)(*dur2)->Close();
  (*sc2)->Close();
  (void)(*dur)->Close();
}

// Node 2 runs in a network namespace: its routes go over link 0, its
// client comes over link 1. With link 0 down it cannot lead and its
// client's sends fail while nodes 0 and 1 serve; with the link back the
// group converges.
TEST_F(ClusterProcs, APartitionedNodeCannotLeadAndCatchesUpWhenTheLinkReturns) {
  if (::geteuid() != 0 || !torvan::testing::ShellOK("command -v ip")) GTEST_SKIP() << "needs root and ip";
  torvan::testing::NetNS ns(2);
  if (!ns.ok) GTEST_SKIP() << "cannot make a network namespace here";
  routeHost[0] = routeHost[1] = ns.hostIP(0);
  routeHost[2] = ns.innerIP(0);
  netns[2] = ns.name;
  start(0, {"--seed"});
  start(1, {});
  start(2, {"--host", "0.0.0.0"});
  auto role = [&](int i) { return jq(i, "/streaming/serverz", ".role"); };
  ASSERT_TRUE(eventually([&] { return role(1) == "\"Follower\"" && role(2) == "\"Follower\""; }, 30s))
      << role(1) << role(2) << procs[2]->err();
  connect(0);
  ASSERT_FALSE(HasFatalFailure());
  rivu::Options ro = rivu::GetDefaultOptions();
  ro.Servers = {fmt::format("rivu://{}:{}", ns.innerIP(1), port[2])};
  auto nc2 = rivu::Connect(ro);
  ASSERT_TRUE(nc2) << nc2.error().Text();
  // Pings lenient enough that the partition does not close the client.
  auto sc2 = dc::Connect("pc", "c2", {dc::RivuConn(*nc2), dc::ConnectWait(10s), dc::PubAckWait(2s), dc::Pings(5, 100)});
  ASSERT_TRUE(sc2) << sc2.error().Text();
  publish("part", 1, 5);
  ASSERT_FALSE((*sc2)->Publish("part", "through node 2"));
  for (int i = 0; i < kNodes; ++i) EXPECT_TRUE(eventually([&] { return range(i, "part") == "[1,6]"; }, 20s)) << i;

  ASSERT_TRUE(ns.link(false));
  EXPECT_TRUE((*sc2)->Publish("part", "lost")) << "a send through the cut-off node";
  publish("part", 7, 16);
  // Several election time-outs pass: node 2 never leads, one of the others
  // does.
  for (int k = 0; k < 8; ++k) {
    EXPECT_NE(role(2), "\"Leader\"");
    base::SleepFor(500ms);
  }
  EXPECT_TRUE(role(0) == "\"Leader\"" || role(1) == "\"Leader\"") << role(0) << role(1);
  EXPECT_EQ(range(2, "part"), "[1,6]");
  EXPECT_TRUE((*sc2)->Publish("part", "lost too"));

  ASSERT_TRUE(ns.link(true));
  // Once the routes are back, node 2's client is served again and every
  // node holds the same messages under one leader.
  EXPECT_TRUE(eventually([&] { return !(*sc2)->Publish("part", "after"); }, 30s)) << procs[2]->err();
  std::string want;
  EXPECT_TRUE(eventually(
      [&] { return (want = range(0, "part")) == range(1, "part") && want == range(2, "part"); }, 30s))
      << want << " " << range(1, "part") << " " << range(2, "part");
  int leaders = 0;
  for (int i = 0; i < kNodes; ++i) leaders += role(i) == "\"Leader\"";
  EXPECT_EQ(leaders, 1);
  (*sc2)->Close();
  (*nc2)->Close();
}

}  // namespace
