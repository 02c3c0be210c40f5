// Subscriptions end to end: requests, delivery, acknowledgements,
// redelivery, durables, queue groups, unsubscribe, close and hand-over,
// through the message server over the pipe with the streaming client and raw
// protocol requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "base/go.h"
#include "base/sync.h"
#include "broker/client/divo/divo.h"
#include "broker/client/rivu/msg.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/divo/server/server_test_util.h"

namespace torvan::broker::server::divo::server {
namespace {

namespace dc = torvan::broker::client::divo;
using testutil::Eventually;
using testutil::MsgServer;

// A message server and a streaming server on it, and a core connection for
// clients and raw requests.
struct Env {
  MsgServer ms;
  ServerPtr srv;
  ConnPtr nc;

  explicit Env(const std::string& id, const std::function<void(Options&)>& tweak = {}) {
    Options o = ms.StreamingOpts(id);
    if (tweak) tweak(o);
    auto s = RunServerWithOpts(&o, nullptr);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    if (s) srv = *s;
    nc = ms.Connect();
  }
  ~Env() {
    if (srv) srv->Shutdown();
    if (nc) nc->Close();
  }
  dc::ConnPtr Client(const std::string& id) {
    auto sc = dc::Connect(srv->ClusterID(), id, {dc::RivuConn(nc)});
    EXPECT_TRUE(sc.has_value()) << (sc ? "" : sc.error().Text());
    return sc ? *sc : nullptr;
  }
  // Registers a client without heartbeat answers (the interval is long).
  void RawConnect(const std::string& id) {
    pb::ConnectRequest req;
    req.ClientID = id;
    req.HeartbeatInbox = rivu::NewInbox();
    auto r = nc->Request(srv->info.Discovery, req.Marshal(), 2s);
    ASSERT_TRUE(r.has_value());
    pb::ConnectResponse resp;
    ASSERT_FALSE(resp.Unmarshal((*r)->Data));
    ASSERT_EQ(resp.Error, "");
  }
  pb::SubscriptionResponse Raw(const std::string& subject, const std::string& data) {
    pb::SubscriptionResponse resp;
    auto r = nc->Request(subject, data, 2s);
    EXPECT_TRUE(r.has_value()) << subject;
    if (r) {
      EXPECT_FALSE(resp.Unmarshal((*r)->Data));
    }
    return resp;
  }
  pb::SubscriptionResponse RawSub(const pb::SubscriptionRequest& sr) { return Raw(srv->info.Subscribe, sr.Marshal()); }
  pb::SubscriptionResponse RawUnsub(const pb::UnsubscribeRequest& ur, bool close = false) {
    return Raw(close ? srv->info.SubClose : srv->info.Unsubscribe, ur.Marshal());
  }
  ChannelPtr Chan(const std::string& name) { return srv->channels->get(name); }
  // Online subscriptions of every channel.
  size_t Active() {
    size_t n = 0;
    for (auto& [name, c] : srv->channels->getAll()) n += c->ss->getAllSubs().size();
    return n;
  }
  QueueStatePtr Group(const std::string& channel, const std::string& key) {
    auto c = Chan(channel);
    if (!c) return nullptr;
    std::shared_lock g(c->ss->mu);
    auto it = c->ss->qsubs.find(key);
    return it == c->ss->qsubs.end() ? nullptr : it->second;
  }
  size_t Members(const std::string& channel, const std::string& key) {
    auto qs = Group(channel, key);
    if (!qs) return 0;
    std::shared_lock g(qs->mu);
    return qs->subs.size();
  }
};

pb::SubscriptionRequest Req(const std::string& client, const std::string& channel, const std::string& inbox) {
  pb::SubscriptionRequest sr;
  sr.ClientID = client;
  sr.Subject = channel;
  sr.Inbox = inbox;
  sr.MaxInFlight = 10;
  sr.AckWaitInSecs = 30;
  return sr;
}

// Collects the messages of one subscription. The handler shares the state:
// a redelivery (a short ack wait, a hand-over) can come after the scope of
// the Received has ended, while the server and the connection still run.
class Received {
 public:
  dc::MsgHandler H() {
    return [st = st_](const dc::MsgPtr& m) {
      std::lock_guard g(st->mu);
      st->msgs.push_back(m);
    };
  }
  size_t N() {
    std::lock_guard g(st_->mu);
    return st_->msgs.size();
  }
  bool WaitN(size_t n, base::Duration t = 5s) {
    return Eventually([&] { return N() >= n; }, t);
  }
  std::vector<uint64_t> Seqs(bool redelivered = false) {
    std::lock_guard g(st_->mu);
    std::vector<uint64_t> out;
    for (auto& m : st_->msgs)
      if (!redelivered || m->Redelivered) out.push_back(m->Sequence);
    return out;
  }
  dc::MsgPtr At(size_t i) {
    std::lock_guard g(st_->mu);
    return st_->msgs.at(i);
  }
  std::vector<dc::MsgPtr> Msgs() {
    std::lock_guard g(st_->mu);
    return st_->msgs;
  }

 private:
  struct State {
    base::Mutex mu;
    std::vector<dc::MsgPtr> msgs;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

std::vector<dc::SubscriptionOption> Manual(int inflight = 100, base::Duration ackWait = 30s) {
  return {dc::SetManualAckMode(), dc::MaxInflight(inflight), dc::AckWait(ackWait)};
}

void PublishN(const dc::ConnPtr& sc, const std::string& channel, int n) {
  for (int i = 0; i < n; ++i) ASSERT_FALSE(sc->Publish(channel, "m" + std::to_string(i)));
}

// A subscription store that fails what it is told to fail.
class FailingSubStore : public stores::SubStore {
 public:
  explicit FailingSubStore(stores::SubStorePtr in) : in_(std::move(in)) {}
  std::atomic<bool> failAdd{false}, failUpdate{false};
  Error AckSeqPending(uint64_t id, uint64_t seq) override { return in_->AckSeqPending(id, seq); }
  Error AddSeqPending(uint64_t id, uint64_t seq) override {
    return failAdd ? Error::New("add failed") : in_->AddSeqPending(id, seq);
  }
  Error Close() override { return in_->Close(); }
  Error CreateSub(spb::SubState& s) override { return in_->CreateSub(s); }
  Error DeleteSub(uint64_t id) override { return in_->DeleteSub(id); }
  Error Flush() override { return in_->Flush(); }
  Error UpdateSub(const spb::SubState& s) override {
    return failUpdate ? Error::New("update failed") : in_->UpdateSub(s);
  }

 private:
  stores::SubStorePtr in_;
};

std::shared_ptr<FailingSubStore> InjectStore(const SubStatePtr& sub) {
  std::unique_lock g(sub->mu);
  auto f = std::make_shared<FailingSubStore>(sub->store);
  sub->store = f;
  return f;
}

// ---------------------------------------------------------------------------

TEST(DivoSubRequests, ChecksInOrderAndDurableKeys) {
  Env e("subreq");
  ASSERT_TRUE(e.srv);
  e.RawConnect("raw");
  struct Case {
    const char* name;
    std::function<void(pb::SubscriptionRequest&)> change;
    std::string err;
  } cases[] = {
      {"no client", [](auto& r) { r.ClientID = ""; }, "divo: clientID missing"},
      {"ack wait 0", [](auto& r) { r.AckWaitInSecs = 0; }, "divo: invalid ack wait time, should be >= 1s"},
      {"inflight 0", [](auto& r) { r.MaxInFlight = 0; }, "divo: invalid MaxInflight, should be >= 1"},
      {"start 5", [](auto& r) { r.StartPosition = pb::StartPosition(5); }, "divo: invalid start position"},
      {"start -1", [](auto& r) { r.StartPosition = pb::StartPosition(-1); }, "divo: invalid start position"},
      {"wildcard channel", [](auto& r) { r.Subject = "foo.*"; }, "divo: invalid subject"},
      {"empty channel", [](auto& r) { r.Subject = ""; }, "divo: invalid subject"},
      {"empty inbox", [](auto& r) { r.Inbox = ""; }, "divo: invalid subscription request"},
      {"wildcard inbox", [](auto& r) { r.Inbox = "in.*"; }, "divo: invalid subscription request"},
      {"full wildcard inbox", [](auto& r) { r.Inbox = ">"; }, "divo: invalid subscription request"},
      {"empty token", [](auto& r) { r.Inbox = "in..x"; }, "divo: invalid subscription request"},
      {"blank in inbox", [](auto& r) { r.Inbox = "in x"; }, "divo: invalid subscription request"},
      {"control byte", [](auto& r) { r.Inbox = "in\x01x"; }, "divo: invalid subscription request"},
      {"server subject", [](auto& r) { r.Inbox = "_DIVO.sub.subreq"; }, "divo: invalid subscription request"},
      {"unknown client", [](auto& r) { r.ClientID = "nobody"; }, "divo: unknown clientID"},
      {"colon durable queue",
       [](auto& r) {
         r.QGroup = "q";
         r.DurableName = "d:x";
       },
       "divo: durable name of a durable queue subscriber can't contain the character ':'"},
      {"plain", [](auto&) {}, ""},
      {"durable", [](auto& r) { r.DurableName = "dur"; }, ""},
      {"same durable online", [](auto& r) { r.DurableName = "dur"; }, "divo: duplicate durable registration"},
  };
  int ok = 0;
  for (auto& c : cases) {
    auto sr = Req("raw", "foo", rivu::NewInbox());
    c.change(sr);
    auto resp = e.RawSub(sr);
    EXPECT_EQ(resp.Error, c.err) << c.name;
    if (c.err.empty()) {
      ++ok;
      EXPECT_TRUE(resp.AckInbox.starts_with("_INBOX.")) << resp.AckInbox;
    }
  }
  EXPECT_EQ(e.Raw(e.srv->info.Subscribe, "\xff\xff\xff").Error, "divo: invalid subscription request");
  EXPECT_EQ(e.srv->numSubs(), ok);
  EXPECT_EQ(e.srv->clients->getSubs("raw").size(), static_cast<size_t>(ok));

  // Durables are told apart by client ID, channel and name, even where the
  // shown key "%s-%s-%s" of both is "a-x-b-x-c".
  e.RawConnect("a-x-b");
  e.RawConnect("a");
  auto d1 = Req("a-x-b", "x", rivu::NewInbox());
  d1.DurableName = "c";
  auto d2 = Req("a", "x", rivu::NewInbox());
  d2.DurableName = "b-x-c";
  EXPECT_EQ(e.RawSub(d1).Error, "");
  EXPECT_EQ(e.RawSub(d2).Error, "");
  EXPECT_EQ(e.Chan("x")->ss->durables.size(), 2u);
}

TEST(DivoSubRequests, UnsubscribeAndCloseTexts) {
  Env e("unsubreq");
  ASSERT_TRUE(e.srv);
  e.RawConnect("owner");
  e.RawConnect("other");
  std::string inbox = rivu::NewInbox();
  auto resp = e.RawSub(Req("owner", "foo", inbox));
  ASSERT_EQ(resp.Error, "");
  ASSERT_EQ(e.srv->numSubs(), 1);

  struct Case {
    const char* name;
    pb::UnsubscribeRequest req;
    bool close;
    std::string err;
  } cases[] = {
      {"unknown channel", {"owner", "bar", resp.AckInbox, ""}, false, "divo: unknown channel"},
      {"unknown inbox", {"owner", "foo", "nope", ""}, false, "divo: invalid subscription"},
      {"another client's", {"other", "foo", resp.AckInbox, ""}, false, "divo: unknown clientID"},
      {"another client's close", {"other", "foo", inbox, ""}, true, "divo: unknown clientID"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(e.RawUnsub(c.req, c.close).Error, c.err) << c.name;
    EXPECT_EQ(e.srv->numSubs(), 1) << c.name;
  }
  EXPECT_EQ(e.Raw(e.srv->info.Unsubscribe, "\xff\xff\xff").Error, "divo: invalid unsubscribe request");
  EXPECT_EQ(e.Raw(e.srv->info.SubClose, "\xff\xff\xff").Error, "divo: invalid unsubscribe request");
  // The delivery inbox finds the subscription too.
  EXPECT_EQ(e.RawUnsub({"owner", "foo", inbox, ""}).Error, "");
  EXPECT_EQ(e.srv->numSubs(), 0);
  EXPECT_TRUE(e.srv->clients->getSubs("owner").empty());
}

// ---------------------------------------------------------------------------

TEST(DivoDelivery, MaxInFlightOneAndLimitsJump) {
  Env e("inflight", [](Options& o) { o.StoreLimits.MaxMsgs = 3; });
  ASSERT_TRUE(e.srv);
  auto sc = e.Client("c1");
  ASSERT_TRUE(sc);
  PublishN(sc, "foo", 1);
  Received r;
  auto opts = Manual(1);
  opts.push_back(dc::DeliverAllAvailable());
  auto sub = sc->Subscribe("foo", r.H(), opts);
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(r.WaitN(1));
  // Stalled at one pending: what follows waits for the acknowledgement, and
  // meanwhile the count limit drops 2 and 3.
  PublishN(sc, "foo", 5);
  base::SleepFor(100ms);
  EXPECT_EQ(r.N(), 1u);
  ASSERT_FALSE(r.At(0)->Ack());
  ASSERT_TRUE(r.WaitN(2));
  EXPECT_EQ(r.At(1)->Sequence, 4u);  // jumped to the first stored message
  ASSERT_FALSE(r.At(1)->Ack());
  ASSERT_TRUE(r.WaitN(3));
  EXPECT_EQ(r.At(2)->Sequence, 5u);
  EXPECT_FALSE(r.At(2)->Redelivered);
}

// Pending messages that the count limit removed are dropped at redelivery
// as if acknowledged; the others are redelivered.
TEST(DivoDelivery, PendingRemovedByLimitsIsDropped) {
  Env e("limitdrop", [](Options& o) { o.StoreLimits.MaxMsgs = 3; });
  ASSERT_TRUE(e.srv);
  auto sc = e.Client("c1");
  ASSERT_TRUE(sc);
  Received r;
  ASSERT_TRUE(sc->Subscribe("foo", r.H(), Manual(100, 1s)).has_value());
  PublishN(sc, "foo", 5);  // 1 and 2 are gone once 5 is stored
  ASSERT_TRUE(r.WaitN(5));
  ASSERT_TRUE(r.WaitN(8, 4s));
  EXPECT_EQ(r.Seqs(true), (std::vector<uint64_t>{3, 4, 5}));
  auto sub = e.Chan("foo")->ss->getAllSubs().at(0);
  std::shared_lock g(sub->mu);
  EXPECT_EQ(sub->makeSortedSequences(), (std::vector<uint64_t>{3, 4, 5}));
}

TEST(DivoDelivery, RedeliveryOrderAndCounts) {
  Env e("redeliver");
  ASSERT_TRUE(e.srv);
  auto sc = e.Client("c1");
  ASSERT_TRUE(sc);
  PublishN(sc, "foo", 3);
  Received r;
  auto opts = Manual(100, 1s);
  opts.push_back(dc::DeliverAllAvailable());
  ASSERT_TRUE(sc->Subscribe("foo", r.H(), opts).has_value());
  ASSERT_TRUE(r.WaitN(9, 6s));  // first delivery and two redeliveries
  std::vector<uint64_t> want{1, 2, 3, 1, 2, 3, 1, 2, 3};
  EXPECT_EQ(r.Seqs(), want);
  for (size_t i = 0; i < 9; ++i) {
    auto m = r.At(i);
    EXPECT_EQ(m->Redelivered, i >= 3) << i;
    EXPECT_EQ(m->RedeliveryCount, i / 3) << i;
  }
  for (size_t i = 6; i < 9; ++i) ASSERT_FALSE(r.At(i)->Ack());
  auto c = e.Chan("foo");
  SubStatePtr s = c->ss->getAllSubs().at(0);
  ASSERT_TRUE(Eventually([&] {
    std::shared_lock g(s->mu);
    return s->acksPending.empty() && s->rdlvCount.empty();
  }));
  size_t n = r.N();
  base::SleepFor(1200ms);
  EXPECT_EQ(r.N(), n);
  std::shared_lock g(s->mu);
  EXPECT_FALSE(s->ackTimer);  // nothing pending: the timer went
}

// Pending messages read back after a restart carry no expiry: the first
// redelivery run gives each its message's timestamp plus AckWait, then
// redelivers those already due, in order.
TEST(DivoDelivery, UnknownExpiriesAreFixedUpThenRedelivered) {
  Env e("fixup");
  ASSERT_TRUE(e.srv);
  auto sc = e.Client("c1");
  ASSERT_TRUE(sc);
  PublishN(sc, "foo", 3);
  base::SleepFor(1100ms);  // older than one AckWait
  Received r;
  auto opts = Manual(100, 1s);
  opts.push_back(dc::DeliverAllAvailable());
  ASSERT_TRUE(sc->Subscribe("foo", r.H(), opts).has_value());
  ASSERT_TRUE(r.WaitN(3));
  auto sub = e.Chan("foo")->ss->getAllSubs().at(0);
  {
    std::unique_lock g(sub->mu);
    for (auto& [seq, exp] : sub->acksPending) exp = 0;
  }
  e.srv->performAckExpirationRedelivery(sub, true);
  ASSERT_TRUE(r.WaitN(6));
  EXPECT_EQ(r.Seqs(true), (std::vector<uint64_t>{1, 2, 3}));
  std::shared_lock g(sub->mu);
  for (auto& [seq, exp] : sub->acksPending) EXPECT_NE(exp, 0) << seq;
}

// A client that misses heartbeats: its plain subscription gets no
// redelivery (the timer is only re-armed), and a queue member of it gets no
// new message while another member qualifies.
TEST(DivoDelivery, MissedHeartbeatsHoldRedeliveryAndQueueShare) {
  Env e("missedhb");
  ASSERT_TRUE(e.srv);
  auto sc = e.Client("c1");
  ASSERT_TRUE(sc);
  PublishN(sc, "foo", 1);
  Received r;
  auto opts = Manual(100, 1s);
  opts.push_back(dc::DeliverAllAvailable());
  ASSERT_TRUE(sc->Subscribe("foo", r.H(), opts).has_value());
  ASSERT_TRUE(r.WaitN(1));
  auto sub = e.Chan("foo")->ss->getAllSubs().at(0);
  e.srv->setSubsFailedHB({sub}, true);
  base::SleepFor(1500ms);
  EXPECT_EQ(r.N(), 1u);
  {
    std::shared_lock g(sub->mu);
    EXPECT_TRUE(sub->ackTimer);
  }
  e.srv->setSubsFailedHB({sub}, false);
  ASSERT_TRUE(r.WaitN(2, 3s));
  EXPECT_TRUE(r.At(1)->Redelivered);

  Received a, b;
  ASSERT_TRUE(sc->QueueSubscribe("q", "g", a.H(), Manual()).has_value());
  ASSERT_TRUE(sc->QueueSubscribe("q", "g", b.H(), Manual()).has_value());
  auto qs = e.Group("q", "g");
  SubStatePtr first;
  {
    std::shared_lock g(qs->mu);
    first = qs->subs.at(0);
  }
  e.srv->setSubsFailedHB({first}, true);
  PublishN(sc, "q", 3);
  ASSERT_TRUE(Eventually([&] { return a.N() + b.N() == 3; }));
  EXPECT_EQ(a.N(), 0u);
  EXPECT_EQ(b.Seqs(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(DivoQueue, RotationStallsAndCrossMemberAcks) {
  Env e("queue");
  ASSERT_TRUE(e.srv);
  auto sc = e.Client("c1");
  ASSERT_TRUE(sc);

  // Two idle members take turns.
  Received a, b;
  ASSERT_TRUE(sc->QueueSubscribe("rot", "g", a.H(), Manual()).has_value());
  ASSERT_TRUE(sc->QueueSubscribe("rot", "g", b.H(), Manual()).has_value());
  PublishN(sc, "rot", 4);
  ASSERT_TRUE(Eventually([&] { return a.N() + b.N() == 4; }));
  EXPECT_EQ(a.Seqs(), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(b.Seqs(), (std::vector<uint64_t>{2, 4}));

  // A stalled member is passed over.
  Received s, t;
  ASSERT_TRUE(sc->QueueSubscribe("stall", "g", s.H(), Manual(1)).has_value());
  ASSERT_TRUE(sc->QueueSubscribe("stall", "g", t.H(), Manual()).has_value());
  PublishN(sc, "stall", 4);
  ASSERT_TRUE(Eventually([&] { return s.N() + t.N() == 4; }));
  EXPECT_EQ(s.Seqs(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(t.Seqs(), (std::vector<uint64_t>{2, 3, 4}));

  // An expired message moves to the less loaded member; the first member's
  // late acknowledgement removes it there.
  Received x, y;
  ASSERT_TRUE(sc->QueueSubscribe("cross", "g", x.H(), Manual(100, 1s)).has_value());
  ASSERT_TRUE(sc->QueueSubscribe("cross", "g", y.H(), Manual()).has_value());
  PublishN(sc, "cross", 1);
  ASSERT_TRUE(x.WaitN(1));
  ASSERT_TRUE(y.WaitN(1, 4s));
  EXPECT_TRUE(y.At(0)->Redelivered);
  EXPECT_EQ(y.At(0)->RedeliveryCount, 1u);
  auto qs = e.Group("cross", "g");
  ASSERT_TRUE(qs);
  SubStatePtr ys;
  {
    std::shared_lock g(qs->mu);
    for (auto& m : qs->subs) {
      std::shared_lock sg(m->mu);
      if (m->acksPending.contains(1)) ys = m;
    }
  }
  ASSERT_TRUE(ys);
  ASSERT_FALSE(x.At(0)->Ack());
  EXPECT_TRUE(Eventually([&] {
    std::shared_lock g(ys->mu);
    return ys->acksPending.empty();
  }));
  std::shared_lock g(qs->mu);
  EXPECT_TRUE(qs->rdlvCount.empty());
}

// ---------------------------------------------------------------------------

TEST(DivoDurable, ResumeAfterCloseAndForgetOnUnsubscribe) {
  Env e("durable");
  ASSERT_TRUE(e.srv);
  auto sc = e.Client("d1");
  ASSERT_TRUE(sc);
  PublishN(sc, "foo", 3);
  Received r1;
  auto opts = Manual();
  opts.push_back(dc::DurableName("D"));
  auto all = opts;
  all.push_back(dc::DeliverAllAvailable());
  auto sub = sc->Subscribe("foo", r1.H(), all);
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(r1.WaitN(3));
  ASSERT_FALSE(r1.At(0)->Ack());
  ASSERT_FALSE(r1.At(1)->Ack());
  base::SleepFor(50ms);
  ASSERT_FALSE((*sub)->Close());
  EXPECT_EQ(e.Active(), 0u);
  EXPECT_EQ(e.srv->numSubs(), 1);  // offline durables count
  auto d = e.Chan("foo")->ss->LookupByDurable({"d1", "foo", "D"});
  ASSERT_TRUE(d);
  {
    std::shared_lock g(d->mu);
    EXPECT_TRUE(d->ClientID.empty());
    EXPECT_EQ(d->savedClientID, "d1");
    EXPECT_EQ(d->LastSent, 3u);
  }
  PublishN(sc, "foo", 1);

  // Resumed: the unacknowledged 3 first, then 4; the start position is ignored.
  Received r2;
  auto sub2 = sc->Subscribe("foo", r2.H(), opts);
  ASSERT_TRUE(sub2.has_value());
  ASSERT_TRUE(r2.WaitN(2));
  EXPECT_EQ(r2.Seqs(), (std::vector<uint64_t>{3, 4}));
  EXPECT_TRUE(r2.At(0)->Redelivered);
  EXPECT_FALSE(r2.At(1)->Redelivered);

  // Unsubscribed, it is forgotten: the same name starts afresh (new only).
  ASSERT_FALSE((*sub2)->Unsubscribe());
  EXPECT_FALSE(e.Chan("foo")->ss->LookupByDurable({"d1", "foo", "D"}));
  Received r3;
  ASSERT_TRUE(sc->Subscribe("foo", r3.H(), opts).has_value());
  PublishN(sc, "foo", 1);
  ASSERT_TRUE(r3.WaitN(1));
  EXPECT_EQ(r3.Seqs(), (std::vector<uint64_t>{5}));
}

TEST(DivoDurable, ReplaceDurableTakesOver) {
  Env e("replace", [](Options& o) { o.ReplaceDurable = true; });
  ASSERT_TRUE(e.srv);
  e.RawConnect("rc");
  auto first = Req("rc", "foo", "first.inbox");
  first.DurableName = "D";
  auto second = first;
  second.Inbox = "second.inbox";
  ASSERT_EQ(e.RawSub(first).Error, "");
  ASSERT_EQ(e.RawSub(second).Error, "");
  auto c = e.Chan("foo");
  EXPECT_EQ(c->ss->psubs.size(), 1u);
  EXPECT_FALSE(c->ss->LookupByInbox("first.inbox"));
  auto d = c->ss->LookupByDurable({"rc", "foo", "D"});
  ASSERT_TRUE(d);
  EXPECT_EQ(c->ss->LookupByInbox("second.inbox"), d);
  EXPECT_EQ(e.srv->clients->getSubs("rc").size(), 1u);
}

TEST(DivoDurable, QueueShadowTakenOverByNewMember) {
  Env e("shadow");
  ASSERT_TRUE(e.srv);
  auto m1 = e.Client("m1");
  auto m2 = e.Client("m2");
  ASSERT_TRUE(m1 && m2);
  Received r1;
  auto opts = Manual();
  opts.push_back(dc::DurableName("dq"));
  auto sub1 = m1->QueueSubscribe("foo", "g", r1.H(), opts);
  ASSERT_TRUE(sub1.has_value());
  PublishN(m1, "foo", 2);
  ASSERT_TRUE(r1.WaitN(2));
  ASSERT_FALSE(r1.At(0)->Ack());
  base::SleepFor(50ms);
  ASSERT_FALSE((*sub1)->Close());
  auto qs = e.Group("foo", "dq:g");
  ASSERT_TRUE(qs);
  {
    std::shared_lock g(qs->mu);
    ASSERT_TRUE(qs->shadow);
    EXPECT_TRUE(qs->subs.empty());
  }
  EXPECT_EQ(e.Active(), 0u);
  EXPECT_EQ(e.srv->numSubs(), 1);  // so does a queue shadow

  // Another client's member takes the shadow over with its pending 2.
  Received r2;
  auto sub2 = m2->QueueSubscribe("foo", "g", r2.H(), opts);
  ASSERT_TRUE(sub2.has_value());
  ASSERT_TRUE(r2.WaitN(1));
  EXPECT_EQ(r2.At(0)->Sequence, 2u);
  EXPECT_TRUE(r2.At(0)->Redelivered);
  PublishN(m1, "foo", 1);
  ASSERT_TRUE(r2.WaitN(2));
  EXPECT_EQ(r2.At(1)->Sequence, 3u);
  {
    std::shared_lock g(qs->mu);
    EXPECT_FALSE(qs->shadow);
    EXPECT_EQ(qs->subs.size(), 1u);
  }
  // Unsubscribing the last member deletes the group.
  ASSERT_FALSE((*sub2)->Unsubscribe());
  EXPECT_FALSE(e.Group("foo", "dq:g"));
}

// A durable's sub-start item handled only after new messages reached it
// (the sub-start task was busy): the item redelivers what the durable took
// over when it came online, once, and nothing it received since. Cases: a
// new member of a durable group, a group's shadow resumed with nothing
// pending, one resumed with sequence 1 pending, and a plain durable.
TEST(DivoDurable, LateSubStartRedeliversOnlyWhatWasTakenOver) {
  struct Case {
    const char* name;
    bool queue;
    int pendingBefore;  // left unacknowledged by an earlier subscriber (0: none)
  } cases[] = {
      {"new durable member", true, -1},
      {"resumed shadow, nothing pending", true, 0},
      {"resumed shadow, one pending", true, 1},
      {"resumed plain durable, one pending", false, 1},
  };
  Env e("latestart");
  ASSERT_TRUE(e.srv);
  auto sc = e.Client("c1");
  ASSERT_TRUE(sc);
  int n = 0;
  for (auto& c : cases) {
    const std::string ch = "late" + std::to_string(n++);
    auto opts = Manual();
    opts.push_back(dc::DurableName("d"));
    auto subscribe = [&](Received& r) {
      return c.queue ? sc->QueueSubscribe(ch, "g", r.H(), opts) : sc->Subscribe(ch, r.H(), opts);
    };
    uint64_t pub = 0;
    if (c.pendingBefore >= 0) {
      Received r0;
      auto s0 = subscribe(r0);
      ASSERT_TRUE(s0.has_value()) << c.name;
      PublishN(sc, ch, 1);
      pub = 1;
      ASSERT_TRUE(r0.WaitN(1)) << c.name;
      if (c.pendingBefore == 0) ASSERT_FALSE(r0.At(0)->Ack());
      base::SleepFor(50ms);  // the ack reaches the server before the close
      ASSERT_FALSE((*s0)->Close()) << c.name;
    }

    // Hold the sub-start task on an item of its own: it waits for the lock
    // of a plain subscription of another channel.
    Received rp;
    ASSERT_TRUE(sc->Subscribe(ch + "-hold", rp.H(), Manual()).has_value());
    auto hold = e.Chan(ch + "-hold")->ss->getAllSubs().at(0);
    std::unique_lock held(hold->mu);
    ASSERT_TRUE(e.srv->queueSubStart({.c = e.Chan(ch + "-hold"), .sub = hold}));

    Received r;
    ASSERT_TRUE(subscribe(r).has_value()) << c.name;
    PublishN(sc, ch, 3);
    if (c.pendingBefore == 1) {
      // New messages wait until what was pending has gone out again.
      base::SleepFor(100ms);
      EXPECT_EQ(r.N(), 0u) << c.name;
    } else {
      // The IO loop delivers these at once...
      ASSERT_TRUE(Eventually([&] { return r.N() >= 3; })) << c.name;
    }
    held.unlock();  // ...and the member's own item runs after them

    // An item queued behind the member's shows it has been handled.
    Received after;
    auto ao = Manual();
    ao.push_back(dc::DeliverAllAvailable());
    ASSERT_TRUE(sc->Subscribe(ch, after.H(), ao).has_value());
    ASSERT_TRUE(after.WaitN(pub + 3)) << c.name;
    base::SleepFor(50ms);

    std::vector<uint64_t> want;
    if (c.pendingBefore == 1) want.push_back(1);  // redelivered once
    for (uint64_t q = pub + 1; q <= pub + 3; ++q) want.push_back(q);
    auto got = r.Seqs();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(r.Seqs(true), c.pendingBefore == 1 ? std::vector<uint64_t>{1} : std::vector<uint64_t>{}) << c.name;
  }
}

// A shadow resumed after its pending messages' expiries have long passed:
// the resumed member gets a whole ack wait from its own delivery, so an ack
// timer run soon after redelivers nothing; and a run of a timer cleared
// before the resume does nothing even once they are due.
TEST(DivoDurable, ResumedShadowGetsAWholeAckWait) {
  Env e("resumewait");
  ASSERT_TRUE(e.srv);
  auto sc = e.Client("c1");
  ASSERT_TRUE(sc);
  auto opts = Manual(100, 30s);
  opts.push_back(dc::DurableName("dq"));
  Received r1;
  auto s1 = sc->QueueSubscribe("rw", "g", r1.H(), opts);
  ASSERT_TRUE(s1.has_value());
  PublishN(sc, "rw", 2);
  ASSERT_TRUE(r1.WaitN(2));
  auto qs = e.Group("rw", "dq:g");
  SubStatePtr sub;
  uint64_t firstTimer;
  {
    std::shared_lock g(qs->mu);
    sub = qs->subs.at(0);
    std::shared_lock sg(sub->mu);
    ASSERT_TRUE(sub->ackTimer);
    firstTimer = sub->ackTimerGen;
  }
  ASSERT_FALSE((*s1)->Close());
  auto minuteAgo = [&] {
    std::unique_lock g(sub->mu);
    for (auto& [seq, exp] : sub->acksPending) exp -= int64_t(60e9);  // as if offline for a minute
  };
  minuteAgo();

  const int64_t resumed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              base::WallClock::now().time_since_epoch())
                              .count();
  Received r2;
  ASSERT_TRUE(sc->QueueSubscribe("rw", "g", r2.H(), opts).has_value());
  ASSERT_TRUE(r2.WaitN(2));
  uint64_t timer;
  {
    std::shared_lock g(sub->mu);
    ASSERT_EQ(sub->acksPending.size(), 2u);
    for (auto& [seq, exp] : sub->acksPending) EXPECT_GE(exp, resumed + int64_t(30e9)) << seq;
    timer = sub->ackTimerGen;
  }
  EXPECT_NE(timer, firstTimer);
  e.srv->performAckExpirationRedelivery(sub, false, timer);
  base::SleepFor(100ms);
  EXPECT_EQ(r2.N(), 2u);  // nothing was due

  minuteAgo();  // now due: only the armed timer's run redelivers them
  e.srv->performAckExpirationRedelivery(sub, false, firstTimer);
  base::SleepFor(100ms);
  EXPECT_EQ(r2.N(), 2u);
  e.srv->performAckExpirationRedelivery(sub, false, timer);
  ASSERT_TRUE(r2.WaitN(4));
  EXPECT_EQ(r2.Seqs(true), (std::vector<uint64_t>{1, 2, 1, 2}));
}

// ---------------------------------------------------------------------------

// A member holding 5, 6 and 7 leaves a group of three. The remaining list is
// [B, A] (the last member takes the leaver's place), so 5 and 7 go to B and 6
// to A, and all three are redelivered about 100 ms later. A member that
// cannot record a message passes it on; when none can, the group holds it.
TEST(DivoQueue, HandOverOfALeavingMembersMessages) {
  struct Case {
    const char* name;
    bool failA, failB;
    std::vector<uint64_t> wantA, wantB, wantHeld;
  } cases[] = {
      {"all take", false, false, {6}, {5, 7}, {}},
      {"B cannot record", false, true, {5, 6, 7}, {}, {}},
      {"none can record", true, true, {}, {}, {5, 6, 7}},
  };
  Env e("handover");
  ASSERT_TRUE(e.srv);
  auto sc = e.Client("c1");
  ASSERT_TRUE(sc);
  int n = 0;
  for (auto& c : cases) {
    std::string ch = "ho" + std::to_string(n++);
    Received x, a, b;
    auto sx = sc->QueueSubscribe(ch, "g", x.H(), Manual());
    ASSERT_TRUE(sx.has_value());
    PublishN(sc, ch, 7);
    ASSERT_TRUE(x.WaitN(7));
    for (size_t i = 0; i < 4; ++i) ASSERT_FALSE(x.At(i)->Ack());
    auto xs = e.Chan(ch)->ss->getAllSubs().at(0);
    ASSERT_TRUE(Eventually([&] {
      std::shared_lock g(xs->mu);
      return xs->acksPending.size() == 3;
    }));
    ASSERT_TRUE(sc->QueueSubscribe(ch, "g", a.H(), Manual()).has_value());
    ASSERT_TRUE(sc->QueueSubscribe(ch, "g", b.H(), Manual()).has_value());
    auto qs = e.Group(ch, "g");
    SubStatePtr as, bs;
    {
      std::shared_lock g(qs->mu);
      ASSERT_EQ(qs->subs.size(), 3u);
      as = qs->subs[1];
      bs = qs->subs[2];
    }
    if (c.failA) InjectStore(as)->failAdd = true;
    if (c.failB) InjectStore(bs)->failAdd = true;
    ASSERT_FALSE((*sx)->Unsubscribe());
    {
      // Read before the 100 ms redelivery can move anything (it needs the
      // group's lock).
      std::shared_lock g(qs->mu);
      auto pending = [](const SubStatePtr& s) {
        std::shared_lock sg(s->mu);
        return s->makeSortedSequences();
      };
      EXPECT_EQ(pending(as), c.wantA) << c.name;
      EXPECT_EQ(pending(bs), c.wantB) << c.name;
      EXPECT_EQ(qs->shadow ? pending(qs->shadow) : std::vector<uint64_t>{}, c.wantHeld) << c.name;
      EXPECT_EQ(qs->subs.size(), 2u);
    }
    if (c.failA || c.failB) continue;
    ASSERT_TRUE(Eventually([&] { return a.N() + b.N() == 3; }, 3s)) << c.name;
    auto got = a.Seqs(true);
    for (auto q : b.Seqs(true)) got.push_back(q);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<uint64_t>{5, 6, 7}));
  }
}

// The pending messages of every online member of a channel's groups, and
// whether any member holds more than its in-flight limit.
bool OverLimit(const ChannelPtr& c) {
  for (auto& sub : c->ss->getAllSubs()) {
    std::shared_lock g(sub->mu);
    if (sub->acksPending.size() > static_cast<size_t>(sub->MaxInFlight)) return true;
  }
  return false;
}

// A leaving member's messages go only to members below their in-flight
// limit; the rest stays with the group and follows as acknowledgements make
// room, before anything new. No member is ever over its limit.
TEST(DivoQueue, HandOverGivesOnlyWhatMembersHaveRoomFor) {
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable group" : "plain group");
    Env e(durable ? "room-d" : "room-p");
    ASSERT_TRUE(e.srv);
    auto sc = e.Client("c1");
    ASSERT_TRUE(sc);
    std::string key = durable ? "dq:g" : "g";
    auto opts = [&](int inflight) {
      auto o = Manual(inflight);
      if (durable) o.push_back(dc::DurableName("dq"));
      return o;
    };
    Received x, a, b;
    auto sx = sc->QueueSubscribe("room", "g", x.H(), opts(10));
    ASSERT_TRUE(sx.has_value());
    PublishN(sc, "room", 4);
    ASSERT_TRUE(x.WaitN(4));
    ASSERT_TRUE(sc->QueueSubscribe("room", "g", a.H(), opts(1)).has_value());
    ASSERT_TRUE(sc->QueueSubscribe("room", "g", b.H(), opts(1)).has_value());
    PublishN(sc, "room", 1);  // sequence 5 goes to a or b: that one is full
    ASSERT_TRUE(Eventually([&] { return a.N() + b.N() == 1; }));
    // x leaves with 1..4: the member with room takes 1, the group holds 2..4.
    ASSERT_FALSE((*sx)->Close());
    ASSERT_TRUE(Eventually([&] { return a.N() + b.N() == 2; }));
    auto c = e.Chan("room");
    auto qs = e.Group("room", key);
    ASSERT_TRUE(qs);
    {
      std::shared_lock g(qs->mu);
      ASSERT_TRUE(qs->shadow);
      std::shared_lock hg(qs->shadow->mu);
      EXPECT_EQ(qs->shadow->makeSortedSequences(), (std::vector<uint64_t>{2, 3, 4}));
    }
    EXPECT_FALSE(OverLimit(c));
    PublishN(sc, "room", 2);  // 6 and 7 wait behind the held ones
    // Acknowledging one at a time brings the rest.
    std::vector<uint64_t> order;
    size_t acked = 0;
    for (int round = 0; round < 6; ++round) {
      ASSERT_TRUE(Eventually([&] { return a.N() + b.N() > acked; })) << "round " << round;
      EXPECT_FALSE(OverLimit(c)) << "round " << round;
      dc::MsgPtr next;
      for (Received* r : {&a, &b})
        for (auto& m : r->Msgs())
          if (std::find(order.begin(), order.end(), m->Sequence) == order.end() && !next) next = m;
      ASSERT_TRUE(next);
      order.push_back(next->Sequence);
      ASSERT_FALSE(next->Ack());
      acked++;
    }
    ASSERT_TRUE(Eventually([&] { return a.N() + b.N() == 7; }));
    std::vector<uint64_t> all = a.Seqs();
    for (auto q : b.Seqs()) all.push_back(q);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
    {
      std::shared_lock g(qs->mu);
      EXPECT_FALSE(qs->shadow) << "a shadow that holds nothing goes while the group has members";
    }
  }
}

// A member that acknowledges what it has and closes right after (a pull
// settling) hands nothing over: its acknowledgements are handled before its
// close, so the other member gets none of those messages again.
TEST(DivoQueue, AcknowledgementsBeforeACloseAreNotHandedOver) {
  Env e("ack-close");
  ASSERT_TRUE(e.srv);
  auto sc = e.Client("c1");
  ASSERT_TRUE(sc);
  for (int round = 0; round < 5; ++round) {
    std::string ch = "ac" + std::to_string(round);
    auto opts = [] {
      auto o = Manual(1000);
      o.push_back(dc::DurableName("dq"));
      return o;
    };
    Received a, b;
    auto sa = sc->QueueSubscribe(ch, "g", a.H(), opts());
    ASSERT_TRUE(sa.has_value());
    PublishN(sc, ch, 100);
    ASSERT_TRUE(a.WaitN(100));
    ASSERT_TRUE(sc->QueueSubscribe(ch, "g", b.H(), opts()).has_value());
    for (size_t i = 0; i < 100; ++i) ASSERT_FALSE(a.At(i)->Ack());
    ASSERT_FALSE((*sa)->Close());
    base::SleepFor(250ms);  // a hand-over is redelivered 100 ms after the close
    EXPECT_EQ(b.N(), 0u) << "round " << round;
  }
}

// A member joining a durable group without members takes over the shadow
// only when what it holds fits the member's in-flight limit; otherwise the
// shadow's messages come to it one by one.
TEST(DivoQueue, JoiningMemberGetsNoMoreThanItsInFlightLimit) {
  Env e("join-room");
  ASSERT_TRUE(e.srv);
  auto sc = e.Client("c1");
  ASSERT_TRUE(sc);
  Received x, y;
  auto sx = sc->QueueSubscribe("jr", "g", x.H(), {dc::SetManualAckMode(), dc::MaxInflight(10), dc::AckWait(30s),
                                                   dc::DurableName("dq")});
  ASSERT_TRUE(sx.has_value());
  PublishN(sc, "jr", 3);
  ASSERT_TRUE(x.WaitN(3));
  ASSERT_FALSE((*sx)->Close());  // the group's shadow holds 1..3
  ASSERT_TRUE(sc->QueueSubscribe("jr", "g", y.H(),
                                 {dc::SetManualAckMode(), dc::MaxInflight(1), dc::AckWait(30s), dc::DurableName("dq")})
                  .has_value());
  auto c = e.Chan("jr");
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(y.WaitN(i + 1)) << i;
    base::SleepFor(20ms);
    EXPECT_EQ(y.N(), i + 1);
    EXPECT_FALSE(OverLimit(c));
    EXPECT_EQ(y.At(i)->Sequence, i + 1);
    ASSERT_FALSE(y.At(i)->Ack());
  }
}

// A member on its way out (its client already cleared, not yet off the list)
// is passed over: a message goes to a member that can take it rather than
// waiting for the next member to join.
TEST(DivoQueue, LeavingMemberIsPassedOver) {
  Env e("leaving");
  ASSERT_TRUE(e.srv);
  auto sc = e.Client("c1");
  ASSERT_TRUE(sc);
  Received a, b;
  ASSERT_TRUE(sc->QueueSubscribe("lv", "g", a.H(), Manual(1)).has_value());
  ASSERT_TRUE(sc->QueueSubscribe("lv", "g", b.H(), Manual(1)).has_value());
  auto qs = e.Group("lv", "g");
  ASSERT_TRUE(qs);
  SubStatePtr first;
  std::string id;
  {
    std::shared_lock g(qs->mu);
    ASSERT_EQ(qs->subs.size(), 2u);
    first = qs->subs.front();
    std::unique_lock sg(first->mu);
    id = first->ClientID;
    first->ClientID.clear();
  }
  PublishN(sc, "lv", 1);
  EXPECT_TRUE(Eventually([&] { return a.N() + b.N() == 1; }, 3s));
  std::unique_lock sg(first->mu);
  first->ClientID = id;
}

// Members of one durable group, each taking a single message at a time and
// leaving once it is acknowledged; a member busy with its message drops what
// else it is sent, which then moves on through hand-overs and redeliveries.
// However those interleave, every message is acknowledged in the end.
TEST(DivoQueue, ChurningMembersLoseNoMessage) {
  Env e("churn");
  ASSERT_TRUE(e.srv);
  auto pub = e.Client("pub");
  ASSERT_TRUE(pub);
  constexpr int kTotal = 400, kMembers = 8;
  PublishN(pub, "churn", kTotal);
  base::Mutex mu;
  std::set<uint64_t> acked;  // guarded by mu
  auto count = [&] {
    std::lock_guard l(mu);
    return acked.size();
  };
  std::atomic<bool> stop{false};
  base::WaitGroup wg;
  for (int w = 0; w < kMembers; w++) {
    wg.Add(1);
    base::Go([&, w] {
      auto sc = e.Client("w" + std::to_string(w));
      while (sc && !stop.load() && count() < size_t(kTotal)) {
        auto busy = std::make_shared<std::atomic<bool>>(false);
        auto ch = base::MakeChan<dc::MsgPtr>(1);
        auto opts = Manual(1, 43200s);
        opts.push_back(dc::DurableName("dq"));
        opts.push_back(dc::DeliverAllAvailable());
        auto sub = sc->QueueSubscribe(
            "churn", "g",
            [busy, ch](const dc::MsgPtr& m) {
              bool idle = false;
              if (busy->compare_exchange_strong(idle, true)) (void)ch.TrySend(m);
            },
            opts);
        if (!sub) continue;
        if (auto r = ch.RecvUntil(base::DeadlineIn(1s)); r.ok()) {
          (void)(*r.value)->Ack();
          std::lock_guard l(mu);
          acked.insert((*r.value)->Sequence);
        }
        (void)(*sub)->Close();
      }
      wg.Done();
    });
  }
  EXPECT_TRUE(Eventually([&] { return count() == size_t(kTotal); }, 60s)) << count() << " of " << kTotal;
  stop = true;
  wg.Wait();
}

TEST(DivoRollback, FailedCreationsLeaveNoTrace) {
  Env e("rollback", [](Options& o) { o.StoreLimits.MaxSubscriptions = 1; });
  ASSERT_TRUE(e.srv);
  e.RawConnect("rb");

  // A new subscription refused by the store.
  ASSERT_EQ(e.RawSub(Req("rb", "foo", "in.1")).Error, "");
  EXPECT_EQ(e.RawSub(Req("rb", "foo", "in.2")).Error, "too many subscriptions per channel");
  auto c = e.Chan("foo");
  EXPECT_EQ(c->ss->psubs.size(), 1u);
  EXPECT_EQ(c->ss->acks.size(), 1u);
  EXPECT_FALSE(c->ss->LookupByInbox("in.2"));
  EXPECT_EQ(e.srv->clients->getSubs("rb").size(), 1u);

  // A resumed durable whose update fails goes back offline.
  auto dr = Req("rb", "bar", "in.3");
  dr.DurableName = "D";
  auto resp = e.RawSub(dr);
  ASSERT_EQ(resp.Error, "");
  ASSERT_EQ(e.RawUnsub({"rb", "bar", resp.AckInbox, ""}, true).Error, "");
  auto bar = e.Chan("bar");
  auto d = bar->ss->LookupByDurable({"rb", "bar", "D"});
  ASSERT_TRUE(d);
  auto fs = InjectStore(d);
  fs->failUpdate = true;
  EXPECT_EQ(e.RawSub(dr).Error, "update failed");
  {
    std::shared_lock g(d->mu);
    EXPECT_TRUE(d->ClientID.empty());
    EXPECT_FALSE(d->ackSub);
  }
  EXPECT_TRUE(bar->ss->psubs.empty());
  EXPECT_TRUE(bar->ss->acks.empty());
  EXPECT_EQ(bar->ss->LookupByDurable({"rb", "bar", "D"}), d);
  EXPECT_EQ(e.srv->clients->getSubs("rb").size(), 1u);
  fs->failUpdate = false;
  EXPECT_EQ(e.RawSub(dr).Error, "");
  EXPECT_EQ(bar->ss->psubs.size(), 1u);

  // A durable queue shadow whose takeover fails stays the shadow.
  auto qr = Req("rb", "baz", "in.4");
  qr.DurableName = "Q";
  qr.QGroup = "g";
  resp = e.RawSub(qr);
  ASSERT_EQ(resp.Error, "");
  ASSERT_EQ(e.RawUnsub({"rb", "baz", resp.AckInbox, ""}, true).Error, "");
  auto qs = e.Group("baz", "Q:g");
  ASSERT_TRUE(qs);
  SubStatePtr shadow;
  {
    std::shared_lock g(qs->mu);
    shadow = qs->shadow;
  }
  ASSERT_TRUE(shadow);
  InjectStore(shadow)->failUpdate = true;
  EXPECT_EQ(e.RawSub(qr).Error, "update failed");
  std::shared_lock g(qs->mu);
  EXPECT_EQ(qs->shadow, shadow);
  EXPECT_TRUE(qs->subs.empty());
}

TEST(DivoClose, ClientCloseEndsPlainAndSuspendsDurables) {
  Env e("cliclose");
  ASSERT_TRUE(e.srv);
  auto sc = e.Client("cc");
  ASSERT_TRUE(sc);
  Received r;
  ASSERT_TRUE(sc->Subscribe("foo", r.H()).has_value());
  ASSERT_TRUE(sc->Subscribe("foo", r.H(), {dc::DurableName("D")}).has_value());
  ASSERT_TRUE(sc->QueueSubscribe("foo", "g", r.H()).has_value());
  ASSERT_TRUE(sc->QueueSubscribe("foo", "h", r.H(), {dc::DurableName("E")}).has_value());
  EXPECT_EQ(e.srv->numSubs(), 4);
  ASSERT_FALSE(sc->Close());
  EXPECT_EQ(e.Active(), 0u);
  EXPECT_EQ(e.srv->numSubs(), 2);  // the offline durable and the shadow
  auto c = e.Chan("foo");
  EXPECT_TRUE(c->ss->acks.empty());
  EXPECT_TRUE(c->ss->inboxes.empty());
  auto d = c->ss->LookupByDurable({"cc", "foo", "D"});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->ClientID.empty());
  EXPECT_TRUE(d->IsClosed);
  EXPECT_FALSE(e.Group("foo", "g"));
  auto qs = e.Group("foo", "E:h");
  ASSERT_TRUE(qs);
  EXPECT_TRUE(qs->shadow);
}

// ---------------------------------------------------------------------------

// Publishers, acknowledgements, ack timers, unsubscribes and client closes at
// once; run under ThreadSanitizer.
TEST(DivoConcurrency, DeliveryAcksTimersUnsubscribesAndClosesAtOnce) {
  Env e("subconc");
  ASSERT_TRUE(e.srv);
  base::WaitGroup wg;
  std::atomic<bool> stop{false};
  // Shared with the handlers: half of what they get is never acknowledged and
  // comes again each second, so a call may still be under way after its
  // client's Close, when the round (or the test) has ended.
  auto delivered = std::make_shared<std::atomic<int>>(0);
  auto pub = e.Client("pub");
  ASSERT_TRUE(pub);
  wg.Add(1);
  base::Go([&] {
    for (int i = 0; i < 300 && !stop; ++i)
      (void)pub->PublishAsync(i % 2 ? "ca" : "cb", "data", nullptr);
    wg.Done();
  });
  for (int w = 0; w < 3; ++w) {
    wg.Add(1);
    base::Go([&, w] {
      for (int round = 0; round < 3; ++round) {
        auto sc = dc::Connect(e.srv->ClusterID(), "w" + std::to_string(w), {dc::RivuConn(e.nc)});
        if (!sc) continue;
        auto n = std::make_shared<std::atomic<int>>(0);
        auto ackHalf = [n, delivered](const dc::MsgPtr& m) {
          delivered->fetch_add(1);
          if (n->fetch_add(1) % 2 == 0) (void)m->Ack();
        };
        auto opts = Manual(5, 1s);
        opts.push_back(dc::DeliverAllAvailable());
        auto s1 = (*sc)->Subscribe("ca", ackHalf, opts);
        auto s2 = (*sc)->QueueSubscribe("cb", "g", ackHalf, opts);
        auto dopts = opts;
        dopts.push_back(dc::DurableName("d"));
        auto s3 = (*sc)->QueueSubscribe("ca", "dg", ackHalf, dopts);
        base::SleepFor(std::chrono::milliseconds(300 + 200 * w));
        if (s1) (void)(*s1)->Unsubscribe();
        if (s2 && round % 2) (void)(*s2)->Close();
        (void)(*sc)->Close();
      }
      wg.Done();
    });
  }
  bool done = wg.WaitUntil(base::DeadlineIn(40s));
  stop = true;
  ASSERT_TRUE(done);
  EXPECT_GT(delivered->load(), 0);
  EXPECT_TRUE(Eventually([&] { return e.Active() == 0; }));
  (void)pub->Close();
}

}  // namespace
}  // namespace torvan::broker::server::divo::server
