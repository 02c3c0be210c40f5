// Partitioned streaming server processes of one cluster ID on one message
// server: each serves and stores only its own channels, requests for other
// channels get no answer from it, and overlapping channel sets refuse the
// server that starts second.
#include <signal.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "broker/client/divo/divo.h"
#include "broker/client/divo/pb/protocol.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/subscription.h"
#include "procs.h"

namespace {

namespace dc = torvan::broker::client::divo;
namespace pb = torvan::broker::client::divo::pb;
namespace rivu = torvan::broker::client::rivu;
namespace base = torvan::base;
using divotest::sh;
using divotest::waitOut;
using torvan::testing::Proc;
using namespace std::chrono_literals;

class Partitions : public divotest::HostFixture {
 protected:
  Proc& startPart(int i, const std::string& channels) {
    auto dir = root / fmt::format("p{}", i);
    std::filesystem::create_directories(dir);
    return startServer(
        {"--dir", dir.string(), "--http", std::to_string(http[i]), "--id", "pc", "--channels", channels});
  }
  std::string names(int i) {
    return sh(fmt::format("curl -s http://127.0.0.1:{}/streaming/channelsz | jq -c .names", http[i]));
  }
  static std::string serverID(Proc& p) {
    std::smatch m;
    std::regex re("ServerID: ([A-Za-z0-9]+)");
    return std::regex_search(p.err(), m, re) ? m[1].str() : "";
  }
  // A connect request of our own: the subjects the servers answer on.
  pb::ConnectResponse rawConnect(const std::string& clientID, const std::string& connID) {
    pb::ConnectRequest req;
    req.ClientID = clientID;
    req.HeartbeatInbox = rivu::NewInbox();
    req.Protocol = 1;
    req.ConnID = connID;
    pb::ConnectResponse resp;
    auto r = nc->Request("_DIVO.discover.pc", req.Marshal(), 5s);
    EXPECT_TRUE(r) << r.error().Text();
    if (r) {
      EXPECT_FALSE(resp.Unmarshal((*r)->Data));
    }
    return resp;
  }
};

TEST_F(Partitions, DisjointSetsEachServeTheirOwnChannels) {
  auto t0 = base::Now();
  Proc& a = startPart(0, "foo.a,foo.b");
  ASSERT_TRUE(waitOut(a, "READY")) << a.err();
  // Alone on the network: its list's answers are awaited for 1 s.
  EXPECT_GT(base::Now() - t0, 900ms);
  Proc& b = startPart(1, "bar.*");
  ASSERT_TRUE(waitOut(b, "READY")) << b.err();

  connectRivu();
  auto s = dc::Connect("pc", "c1", {dc::RivuConn(nc)});
  ASSERT_TRUE(s) << s.error().Text();
  sc = *s;
  ASSERT_FALSE(sc->Publish("foo.a", "1"));
  ASSERT_FALSE(sc->Publish("bar.x", "2"));
  EXPECT_EQ(names(0), R"(["foo.a"])");
  EXPECT_EQ(names(1), R"(["bar.x"])");
  auto sub = sc->Subscribe("bar.x", [](const std::shared_ptr<dc::Msg>&) {}, {dc::DeliverAllAvailable()});
  EXPECT_TRUE(sub) << sub.error().Text();

  // Requests for a channel that no server owns get no answer; the same
  // request for an owned channel does.
  auto subjects = rawConnect("raw", "rc");
  ASSERT_FALSE(subjects.UnsubRequests.empty());
  pb::SubscriptionRequest sr;
  sr.ClientID = "c1";
  sr.Subject = "baz";
  sr.Inbox = rivu::NewInbox();
  sr.AckWaitInSecs = 30;
  sr.MaxInFlight = 1;
  auto r = nc->Request(subjects.SubRequests, sr.Marshal(), 1500ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(rivu::ErrTimeout)) << r.error().Text();
  for (const std::string& subj : {subjects.UnsubRequests, subjects.SubCloseRequests}) {
    pb::UnsubscribeRequest ur;
    ur.ClientID = "c1";
    ur.Subject = "baz";
    ur.Inbox = "nope";
    r = nc->Request(subj, ur.Marshal(), 1500ms);
    ASSERT_FALSE(r) << subj;
    EXPECT_TRUE(r.error().Is(rivu::ErrTimeout)) << r.error().Text();
    ur.Subject = "foo.a";
    r = nc->Request(subj, ur.Marshal(), 5s);
    ASSERT_TRUE(r) << subj << ": " << r.error().Text();
    pb::SubscriptionResponse resp;
    EXPECT_FALSE(resp.Unmarshal((*r)->Data));
    EXPECT_EQ(resp.Error, "divo: invalid subscription");
  }

  // A publish and a subscription sent before their client's connect are
  // taken once the connect lands within 1 s; without a connect they fail.
  auto pubAcks = nc->SubscribeSync(rivu::NewInbox());
  auto subAcks = nc->SubscribeSync(rivu::NewInbox());
  ASSERT_TRUE(pubAcks && subAcks);
  pb::PubMsg pm;
  pm.ClientID = "late";
  pm.ConnID = "lc";
  pm.Guid = "g1";
  pm.Subject = "foo.b";
  pm.Data = "early";
  ASSERT_FALSE(nc->PublishRequest(subjects.PubPrefix + ".foo.b", (*pubAcks)->Subject, pm.Marshal()));
  sr.ClientID = "late";
  sr.Subject = "foo.b";
  ASSERT_FALSE(nc->PublishRequest(subjects.SubRequests, (*subAcks)->Subject, sr.Marshal()));
  ASSERT_FALSE(nc->Flush());
  base::SleepFor(300ms);
  rawConnect("late", "lc");
  auto ack = (*pubAcks)->NextMsg(5s);
  ASSERT_TRUE(ack) << ack.error().Text();
  pb::PubAck pa;
  ASSERT_FALSE(pa.Unmarshal((*ack)->Data));
  EXPECT_EQ(pa.Guid, "g1");
  EXPECT_EQ(pa.Error, "");
  auto sresp = (*subAcks)->NextMsg(5s);
  ASSERT_TRUE(sresp) << sresp.error().Text();
  pb::SubscriptionResponse resp;
  ASSERT_FALSE(resp.Unmarshal((*sresp)->Data));
  EXPECT_EQ(resp.Error, "");

  sr.ClientID = "nobody";
  r = nc->Request(subjects.SubRequests, sr.Marshal(), 5s);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE(resp.Unmarshal((*r)->Data));
  EXPECT_EQ(resp.Error, "divo: invalid subscription request");
  EXPECT_TRUE(a.WaitFor("[Client:nobody] Rejecting subscription on \"foo.b\": connection not created yet"));

  a.Signal(SIGTERM);
  b.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
}

// A wildcard of one server covering a channel of the other refuses the
// second, whichever of the two starts first.
TEST_F(Partitions, OverlapRefusesTheSecondServer) {
  for (bool wildcardFirst : {true, false}) {
    SCOPED_TRACE(wildcardFirst);
    Proc& first = startPart(0, wildcardFirst ? "foo.*" : "foo.bar");
    ASSERT_TRUE(waitOut(first, "READY")) << first.err();
    Proc& second = startPart(1, wildcardFirst ? "foo.bar" : "foo.*");
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.err().find(fmt::format("channel \"foo.bar\" causes conflict with channels on server \"{}\"",
                                            serverID(first))),
              std::string::npos)
        << second.err();
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
    servers.clear();
  }
  Proc& none = startPart(2, "-");
  EXPECT_EQ(none.Wait(), 1);
  EXPECT_NE(none.err().find("Failed to start: divo: no configured channel"), std::string::npos) << none.err();
}

}  // namespace
