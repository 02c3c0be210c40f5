// Restarts of the streaming server on one file-store directory, in process:
// the message server and the streaming clients stay up between the runs.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <set>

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

// Deliveries of one subscription, kept for the test to read. The handler
// shares the state, so a redelivery that comes after the test's own scope has
// ended (an unacknowledged message past its ack wait) still has somewhere to go.
class Inbox {
 public:
  dc::MsgHandler Handler(bool ack) {
    return [st = st_, ack](const std::shared_ptr<dc::Msg>& m) {
      {
        std::lock_guard g(st->mu);
        st->got.push_back({m->Sequence, m->Redelivered, m->RedeliveryCount});
      }
      if (ack) (void)m->Ack();
    };
  }
  std::vector<Got> Take() {
    std::lock_guard g(st_->mu);
    return std::exchange(st_->got, {});
  }
  size_t Size() {
    std::lock_guard g(st_->mu);
    return st_->got.size();
  }

 private:
  struct State {
    base::Mutex mu;
    std::vector<Got> got;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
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
    o.FileStoreOpts.TruncateUnexpectedEOF = truncate;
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
  bool truncate = false;  // repair damaged files at the next Start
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

// A client of the earlier run that is gone (its connection closed without a
// close request, as a killed process leaves it) is closed at start before
// anything is served: its plain subscription goes, its durable goes offline,
// and the messages its queue member held reach the live member at once. A
// client that still answers its heartbeat stays.
TEST_F(RecoveryTest, ClientsThatAreGoneAreClosedAtStart) {
  ASSERT_TRUE(Start());
  auto live = Client("live");
  auto gnc = ms.Connect();
  auto gone = dc::Connect("rec", "gone", {dc::RivuConn(gnc)});
  ASSERT_TRUE(gone) << gone.error().Text();
  Inbox held, plain, dur, member;
  auto q = (*gone)->QueueSubscribe("foo", "q", held.Handler(false),
                                   {dc::DurableName("dq"), dc::DeliverAllAvailable(), dc::SetManualAckMode(),
                                    dc::MaxInflight(10), dc::AckWait(3600s)});
  ASSERT_TRUE(q) << q.error().Text();
  ASSERT_TRUE((*gone)->Subscribe("foo", plain.Handler(true), {}));
  ASSERT_TRUE((*gone)->Subscribe("foo", dur.Handler(false),
                                 {dc::DurableName("d"), dc::SetManualAckMode(), dc::AckWait(3600s)}));
  for (int i = 0; i < 3; i++) ASSERT_FALSE(live->Publish("foo", "m"));
  ASSERT_TRUE(Eventually([&] { return held.Size() == 3 && dur.Size() == 3; }));
  ASSERT_TRUE(live->QueueSubscribe("foo", "q", member.Handler(true),
                                   {dc::DurableName("dq"), dc::SetManualAckMode(), dc::MaxInflight(10),
                                    dc::AckWait(3600s)}));
  base::SleepFor(50ms);
  EXPECT_EQ(member.Size(), 0u);  // the gone member holds all three

  Stop();
  gnc->Close();  // no close request reaches the server
  ASSERT_TRUE(Start());
  EXPECT_EQ(log->Count("Closed 1 recovered client(s) that did not answer"), 1);
  EXPECT_FALSE(srv->clients->lookup("gone"));
  EXPECT_TRUE(srv->clients->lookup("live"));
  // Handed over about 100 ms after the start, long before their ack wait.
  ASSERT_TRUE(Eventually([&] { return member.Size() == 3; })) << member.Size();
  ASSERT_FALSE(live->Publish("foo", "new"));
  ASSERT_TRUE(Eventually([&] { return member.Size() == 4; }));
  ChannelPtr foo = srv->channels->get("foo");
  ASSERT_TRUE(foo);
  std::shared_lock g(foo->ss->mu);
  EXPECT_EQ(foo->ss->psubs.size(), 0u);
  ASSERT_EQ(foo->ss->durables.size(), 1u);
  auto& off = foo->ss->durables.begin()->second;
  EXPECT_TRUE(off->ClientID.empty());
  EXPECT_EQ(off->savedClientID, "gone");
  EXPECT_EQ(off->acksPending.size(), 3u);  // kept for when it resumes
  auto qs = foo->ss->qsubs.at("dq:q");
  std::shared_lock qg(qs->mu);
  EXPECT_EQ(qs->subs.size(), 1u);
}

// Every member of a durable group gone: the group keeps its messages with
// its shadow and a new member receives them, within its in-flight limit.
TEST_F(RecoveryTest, GroupWhoseMembersAreAllGoneServesTheNextMember) {
  ASSERT_TRUE(Start());
  auto live = Client("live");
  std::vector<std::shared_ptr<rivu::Conn>> gone;
  std::vector<dc::ConnPtr> scs;  // never closed: their process "died"
  std::vector<Inbox> inboxes(3);
  for (int i = 0; i < 3; ++i) {
    gone.push_back(ms.Connect());
    auto sc = dc::Connect("rec", "gone" + std::to_string(i), {dc::RivuConn(gone.back())});
    ASSERT_TRUE(sc);
    scs.push_back(*sc);
    ASSERT_TRUE((*sc)->QueueSubscribe("foo", "q", inboxes[i].Handler(false),
                                      {dc::DurableName("dq"), dc::SetManualAckMode(), dc::MaxInflight(1),
                                       dc::AckWait(3600s)}));
  }
  for (int i = 0; i < 5; i++) ASSERT_FALSE(live->Publish("foo", "m"));
  ASSERT_TRUE(Eventually([&] { return inboxes[0].Size() + inboxes[1].Size() + inboxes[2].Size() == 3; }));
  Stop();
  for (auto& nc : gone) nc->Close();
  ASSERT_TRUE(Start());
  EXPECT_EQ(log->Count("Closed 3 recovered client(s) that did not answer"), 1);
  Inbox next;
  ASSERT_TRUE(live->QueueSubscribe("foo", "q", next.Handler(true),
                                   {dc::DurableName("dq"), dc::SetManualAckMode(), dc::MaxInflight(1),
                                    dc::AckWait(3600s)}));
  ASSERT_TRUE(Eventually([&] { return next.Size() == 5; })) << next.Size();
  std::set<uint64_t> seqs;
  for (auto& g : next.Take()) seqs.insert(g.seq);
  EXPECT_EQ(seqs, (std::set<uint64_t>{1, 2, 3, 4, 5}));
}

// Writes that fail (here: past the process's file-size limit, as a full disk
// fails them) fail the publishes they carried with the store's error, and
// later ones until a write succeeds again; reads go on, the process lives,
// and a restart finds every acknowledged message, with no gap.
TEST_F(RecoveryTest, FailedWritesFailTheirPublishesAndLoseNothingAcknowledged) {
  ASSERT_TRUE(Start());
  auto c1 = Client("c1");
  for (int i = 0; i < 10; i++) ASSERT_FALSE(c1->Publish("foo", "before"));
  auto file = std::filesystem::path(dir) / "foo" / "msgs.1.dat";
  // The buffered records reach the file at each batch's flush.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::file_size(file) > 4; }));
  const std::string body(200, 'x');
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldSig = ::signal(SIGXFSZ, SIG_IGN);
  rlimit lim = old;
  lim.rlim_cur = std::filesystem::file_size(file) + 5 * 250;  // room for a few more
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  int acked = 10, failed = 0;
  std::string failure;
  for (int i = 0; i < 30; i++) {
    if (Error err = c1->Publish("foo", body)) {
      failed++;
      failure = err.Text();
    } else {
      acked++;
    }
  }
  // Reads are served while writes fail.
  Inbox reader;
  ASSERT_TRUE(c1->Subscribe("foo", reader.Handler(true), {dc::DeliverAllAvailable()}));
  ASSERT_TRUE(Eventually([&] { return reader.Size() == static_cast<size_t>(acked); })) << reader.Size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, oldSig);
  EXPECT_GT(failed, 20);
  EXPECT_GT(acked, 10);
  EXPECT_NE(failure.find("unable to flush msg store: write "), std::string::npos) << failure;
  EXPECT_NE(failure.find("File too large"), std::string::npos) << failure;
  EXPECT_EQ(log->Count("publishes fail until a write succeeds"), 1);
  // Space again: publishes succeed, with no gap in the sequences.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(c1->Publish("foo", "after"));
  acked += 3;
  ASSERT_TRUE(Eventually([&] { return reader.Size() == static_cast<size_t>(acked); })) << reader.Size();
  EXPECT_EQ(log->Count("Message store writes succeed again"), 1);

  Stop();
  ASSERT_TRUE(Start());
  auto c = srv->channels->get("foo");
  ASSERT_TRUE(c);
  auto fl = c->store->Msgs->FirstAndLastSequence();
  ASSERT_TRUE(fl);
  EXPECT_EQ(fl->first, 1u);
  EXPECT_EQ(fl->last, static_cast<uint64_t>(acked));
  for (uint64_t q = 1; q <= fl->last; ++q) {
    auto m = c->store->Msgs->Lookup(q);
    ASSERT_TRUE(m && *m) << q;
    EXPECT_EQ((*m)->Data, q <= 10 ? "before" : q > fl->last - 3 ? "after" : body) << q;
  }
}

// The last message of a channel is cut off at the start (its record was
// damaged): a subscription that had been sent it goes on from the channel's
// new end, so the message that takes its sequence again reaches it.
TEST_F(RecoveryTest, SubscriptionAheadOfACutChannelGetsTheNextMessages) {
  ASSERT_TRUE(Start());
  auto c1 = Client("c1");
  for (int i = 0; i < 5; i++) ASSERT_FALSE(c1->Publish("foo", "m"));
  Inbox dur;
  ASSERT_TRUE(c1->Subscribe("foo", dur.Handler(true),
                            {dc::DurableName("dur"), dc::DeliverAllAvailable(), dc::SetManualAckMode()}));
  ASSERT_TRUE(Eventually([&] { return dur.Size() == 5; }));
  base::SleepFor(100ms);  // the acknowledgements reach the store
  Stop();
  dur.Take();
  const auto data = std::filesystem::path(dir) / "foo" / "msgs.1.dat";
  std::filesystem::resize_file(data, std::filesystem::file_size(data) - 3);

  truncate = true;
  ASSERT_TRUE(Start());
  EXPECT_EQ(srv->channels->get("foo")->store->Msgs->LastSequence().value_or(0), 4u);
  EXPECT_EQ(log->Count("was sent up to sequence 5, but the channel's messages end at 4"), 1);
  ASSERT_FALSE(c1->Publish("foo", "again"));  // sequence 5 once more
  ASSERT_TRUE(Eventually([&] { return dur.Size() == 1; }));
  auto got = dur.Take();
  EXPECT_EQ(got[0].seq, 5u);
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
