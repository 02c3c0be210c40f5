// Restarts of the streaming server on one file-store directory, in process:
// the message server and the streaming clients stay up between the runs.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "broker/client/divo/divo.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/divo/server/server_test_util.h"
#include "broker/server/divo/stores/filestore.h"
#include "broker/server/vuzivo/logger/interface.h"

namespace torvan::broker::server::divo::server {
namespace {

namespace dc = torvan::broker::client::divo;
using testutil::Eventually;

// Keeps every line logged at warning and notice level.
class CapLog : public vuzivo::logger::Interface {
 public:
  void Debugf(fmt::string_view, fmt::printf_args) override {}
  void Tracef(fmt::string_view, fmt::printf_args) override {}
  void Errorf(fmt::string_view f, fmt::printf_args a) override { add(f, a); }
  void Fatalf(fmt::string_view f, fmt::printf_args a) override { add(f, a); }
  void Noticef(fmt::string_view f, fmt::printf_args a) override { add(f, a); }
  void Warnf(fmt::string_view f, fmt::printf_args a) override { add(f, a); }

  // The number of lines that hold the text.
  int Count(std::string_view text) {
    std::lock_guard g(mu_);
    int n = 0;
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) n++;
    return n;
  }

 private:
  void add(fmt::string_view f, fmt::printf_args a) {
    std::string line = fmt::vsprintf(f, a);
    std::lock_guard g(mu_);
    lines_.push_back(std::move(line));
  }
  base::Mutex mu_;
  std::vector<std::string> lines_;
};

struct Got {
  uint64_t seq;
  bool redelivered;
  uint32_t count;
};

// Deliveries of one subscription, kept for the test to read.
class Inbox {
 public:
  dc::MsgHandler Handler(bool ack) {
    return [this, ack](const std::shared_ptr<dc::Msg>& m) {
      {
        std::lock_guard g(mu_);
        got_.push_back({m->Sequence, m->Redelivered, m->RedeliveryCount});
      }
      if (ack) (void)m->Ack();
    };
  }
  std::vector<Got> Take() {
    std::lock_guard g(mu_);
    return std::exchange(got_, {});
  }
  size_t Size() {
    std::lock_guard g(mu_);
    return got_.size();
  }

 private:
  base::Mutex mu_;
  std::vector<Got> got_;
};

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/divo-recovery-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    for (auto& c : conns) c->Close();
    if (srv) srv->Shutdown();
    std::filesystem::remove_all(dir);
  }

  Result<ServerPtr> Start(const std::string& id = "rec") {
    log = std::make_shared<CapLog>();
    Options o = ms.StreamingOpts(id);
    o.StoreType = "file";
    o.FilestoreDir = dir;
    o.CustomLogger = log;
    auto s = RunServerWithOpts(&o, nullptr);
    if (s) srv = *s;
    return s;
  }
  void Stop() {
    srv->Shutdown();
    srv.reset();
  }
  dc::ConnPtr Client(const std::string& id) {
    auto sc = dc::Connect("rec", id, {dc::RivuConn(ms.Connect())});
    EXPECT_TRUE(sc.has_value()) << (sc ? "" : sc.error().Text());
    conns.push_back(*sc);
    return *sc;
  }
  // Removes clients from the stored state while no server runs, as a crash
  // between a client's removal and its subscriptions' would leave it.
  void ForgetClients(std::initializer_list<std::string> ids) {
    auto fs = stores::NewFileStore(nullptr, dir);
    ASSERT_TRUE(fs) << fs.error().Text();
    ASSERT_TRUE((*fs)->Recover());
    for (auto& id : ids) ASSERT_FALSE((*fs)->DeleteClient(id)) << id;
    ASSERT_FALSE((*fs)->Close());
  }

  testutil::MsgServer ms;
  std::string dir;
  std::shared_ptr<CapLog> log;
  ServerPtr srv;
  std::vector<dc::ConnPtr> conns;
};

TEST_F(RecoveryTest, RestartRedeliversPendingFirstAndDropsWhatLostItsClient) {
  ASSERT_TRUE(Start());
  auto c1 = Client("c1");
  auto c2 = Client("c2");
  auto c3 = Client("c3");
  for (int i = 0; i < 3; i++) ASSERT_FALSE(c1->Publish("foo", "m"));
  Inbox dur, plain, member, stalled;
  auto s1 = c1->Subscribe("foo", dur.Handler(false),
                          {dc::DurableName("dur"), dc::DeliverAllAvailable(), dc::SetManualAckMode(),
                           dc::MaxInflight(10), dc::AckWait(1s)});
  ASSERT_TRUE(s1) << s1.error().Text();
  // As many pending as MaxInFlight: it comes back stalled.
  auto s4 = c1->Subscribe("foo", stalled.Handler(false),
                          {dc::DurableName("full"), dc::DeliverAllAvailable(), dc::SetManualAckMode(),
                           dc::MaxInflight(3), dc::AckWait(1s)});
  ASSERT_TRUE(s4);
  ASSERT_TRUE(c2->Subscribe("foo", plain.Handler(true), {dc::DeliverAllAvailable()}));
  ASSERT_TRUE(c3->QueueSubscribe("foo", "q", member.Handler(false),
                                 {dc::DurableName("dq"), dc::DeliverAllAvailable(), dc::SetManualAckMode(),
                                  dc::AckWait(30s)}));
  ASSERT_TRUE(Eventually([&] { return dur.Size() == 3 && stalled.Size() == 3 && member.Size() == 3; }));

  Stop();
  for (auto& g : dur.Take()) EXPECT_FALSE(g.redelivered);
  stalled.Take();
  ForgetClients({"c2", "c3"});
  // Past the ack wait: the pending messages are due at the next start.
  base::SleepFor(1100ms);
  ASSERT_TRUE(Start());
  EXPECT_EQ(log->Count("Recovered 1 channel(s)"), 1);
  EXPECT_EQ(log->Count("Not recovering ghost durable queue subscriber: [c3]:[dq:q] subject=foo inbox="), 1);
  EXPECT_TRUE(srv->clients->lookup("c1"));
  EXPECT_FALSE(srv->clients->lookup("c2"));
  EXPECT_FALSE(srv->clients->lookup("c3"));
  ASSERT_FALSE(c1->Publish("foo", "new"));  // sequence 4

  ASSERT_TRUE(Eventually([&] { return dur.Size() == 4; })) << dur.Size() << " stalled " << stalled.Size();
  auto after = dur.Take();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(after[i].seq, static_cast<uint64_t>(i + 1));
    EXPECT_TRUE(after[i].redelivered);
    EXPECT_EQ(after[i].count, 1u);
  }
  EXPECT_EQ(after[3].seq, 4u);
  EXPECT_FALSE(after[3].redelivered);

  // The stalled one gets its three again and nothing new.
  ASSERT_TRUE(Eventually([&] { return stalled.Size() == 3; }));
  base::SleepFor(50ms);
  auto st = stalled.Take();
  ASSERT_EQ(st.size(), 3u);
  for (auto& g : st) EXPECT_TRUE(g.redelivered);

  ChannelPtr foo = srv->channels->get("foo");
  ASSERT_TRUE(foo);
  {
    std::shared_lock g(foo->ss->mu);
    EXPECT_EQ(foo->ss->psubs.size(), 2u);  // c2's plain subscription was dropped
    for (auto& [name, qs] : foo->ss->qsubs) {
      std::shared_lock qg(qs->mu);
      EXPECT_TRUE(qs->subs.empty()) << name;
      EXPECT_FALSE(qs->shadow) << name;
    }
  }

  // The ghost was deleted from the store: the next start does not see it.
  Stop();
  ASSERT_TRUE(Start());
  EXPECT_EQ(log->Count("Not recovering ghost durable queue subscriber"), 0);
}

TEST_F(RecoveryTest, OfflineDurablesAndShadowsComeBackOffline) {
  ASSERT_TRUE(Start());
  auto c1 = Client("c1");
  ASSERT_FALSE(c1->Publish("foo", "m"));
  Inbox a, b, resumed;
  auto d = c1->Subscribe("foo", a.Handler(true), {dc::DurableName("dur"), dc::DeliverAllAvailable()});
  ASSERT_TRUE(d);
  auto q = c1->QueueSubscribe("foo", "q", b.Handler(true), {dc::DurableName("dq"), dc::DeliverAllAvailable()});
  ASSERT_TRUE(q);
  ASSERT_TRUE(Eventually([&] { return a.Size() == 1 && b.Size() == 1; }));
  ASSERT_FALSE((*d)->Close());
  ASSERT_FALSE((*q)->Close());
  ASSERT_FALSE(c1->Publish("foo", "m2"));

  Stop();
  ASSERT_TRUE(Start());
  ChannelPtr foo = srv->channels->get("foo");
  ASSERT_TRUE(foo);
  {
    std::shared_lock g(foo->ss->mu);
    EXPECT_TRUE(foo->ss->psubs.empty());
    ASSERT_EQ(foo->ss->durables.size(), 1u);
    auto& off = foo->ss->durables.begin()->second;
    EXPECT_TRUE(off->ClientID.empty());
    EXPECT_EQ(off->savedClientID, "c1");
    ASSERT_EQ(foo->ss->qsubs.count("dq:q"), 1u);
    auto qs = foo->ss->qsubs["dq:q"];
    EXPECT_TRUE(qs->subs.empty());
    ASSERT_TRUE(qs->shadow);
    EXPECT_TRUE(qs->shadow->ClientID.empty());
  }
  // The offline durable resumes where it stopped.
  auto r = c1->Subscribe("foo", resumed.Handler(true), {dc::DurableName("dur")});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(Eventually([&] { return resumed.Size() == 1; }));
  EXPECT_EQ(resumed.Take()[0].seq, 2u);
}

TEST_F(RecoveryTest, ClusterIDMustMatchTheStoredOne) {
  ASSERT_TRUE(Start("rec"));
  Stop();
  auto s = Start("other");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "cluster ID \"other\" does not match recovered value of \"rec\"");
}

TEST_F(RecoveryTest, ChannelsWithoutServerRecordAreRecoveredAfterInit) {
  ASSERT_TRUE(Start());
  auto c1 = Client("c1");
  for (int i = 0; i < 2; i++) ASSERT_FALSE(c1->Publish("foo", "m"));
  Stop();
  // The file keeps its version header and nothing else.
  std::filesystem::resize_file(std::filesystem::path(dir) / "server.dat", 4);

  auto s = Start();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(log->Count("Server information was not recovered, however channels are present. Will initialize "
                       "server and restart recovery!"),
            1);
  EXPECT_EQ(log->Count("Recovering the state..."), 2);
  EXPECT_EQ(log->Count("Recovered 1 channel(s)"), 1);
  auto st = srv->channels->msgsState("foo");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->count, 2);
  ASSERT_FALSE(c1->Publish("foo", "m"));  // the stored subjects are served again
  EXPECT_EQ(srv->channels->get("foo")->store->Msgs->LastSequence().value_or(0), 3u);
}

}  // namespace
}  // namespace torvan::broker::server::divo::server
