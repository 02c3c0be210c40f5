// The streaming client against the real message server (over its in-memory
// pipe) and a stand-in streaming server written here with the messaging
// client: it answers "_DIVO.discover.<cluster>" and the subjects it hands out.
#include "broker/client/divo/divo.h"

#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/go.h"
#include "base/timer.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/subscription.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::client::divo {

// Reaches the private state the ping tests drive by hand.
class ConnTestPeer {
 public:
  // base::Error and the counts checked here are private to the connection, so the tests come
  // through this friend. The ping count sits behind its own mutex, ping.mu, while PendingAcks
  // takes the connection's mu; a reader of one must not rely on the lock of the other.
  static int PingOut(Conn& c) {
    std::lock_guard l(c.ping.mu);
    return c.ping.out;
  }
  static void PingServer(Conn& c) { c.pingServer(); }
  static void PingResponse(Conn& c, const rivu::MsgPtr& m) { c.processPingResponse(m); }
  static void Ack(Conn& c, const rivu::MsgPtr& m) { c.processAck(m); }
  // Runs the heartbeat handler on the caller's thread with a message that carries just a reply
  // subject, so a test picks the exact moment at which a heartbeat counts as received.
  static void HeartBeat(Conn& c, std::string reply) {
    auto m = std::make_shared<rivu::Msg>();
    m->Reply = std::move(reply);
    c.processHeartBeat(m);
  }
  // A shared lock is enough for reading the map's size. Tests end on 0 here to show that an
  // acknowledgement, a timeout or a failed send took its entry out of the map.
  static size_t PendingAcks(Conn& c) {
    std::shared_lock l(c.mu);
    return c.pubAckMap.size();
  }
};

namespace {

namespace srv = torvan::broker::server::vuzivo::server;
using namespace std::chrono_literals;

// The message server on a pipe.
class MessageServer {
 public:
  // StartWithPipe gets its own thread, and the constructor then waits up to 5 s for readiness, so
  // a later Core() does not dial a server that is still starting.
  MessageServer() {
    auto opts = std::make_shared<srv::Options>();
    opts->Host = "127.0.0.1";
    // A random port keeps the server from clashing with another one on the same machine; the tests
    // themselves connect through the pipe.
    opts->Port = srv::kRandomPort;
    opts->NoSigs = true;
    auto s = srv::NewServer(opts);
    EXPECT_TRUE(s.has_value());
    server_ = *s;
    pipe_ = pkg::pipe::NewPipe("divo-test");
    // Counted before the thread starts. If Add were inside the lambda, the destructor's wait could
    // see a zero count and return while the thread still used the members.
    wg_.Add();
    base::Go([this] {
      server_->StartWithPipe(pipe_);
      wg_.Done();
    });
    EXPECT_TRUE(server_->ReadyForConnections(5s));
  }
  // The thread started in the constructor captures this, so it has to end before the members go.
  // The wait is bounded: a server that does not stop becomes a test failure after 10 s instead of
  // a hang.
  ~MessageServer() {
    server_->Shutdown();
    EXPECT_TRUE(wg_.WaitUntil(base::DeadlineIn(10s)));
  }
  rivu::Option Dialer() { return rivu::SetCustomDialer(rivu::PipeDialer(pipe_)); }
  // Makes a new core connection on each call, which the caller has to close. The custom dialer
  // supplies the transport, so "pipe" in the URL need not be a host that exists.
  std::shared_ptr<rivu::Conn> Core() {
    auto r = rivu::Connect("rivu://pipe", {Dialer()});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return *r;
  }

 private:
  std::shared_ptr<srv::Server> server_;
  std::shared_ptr<pkg::pipe::Pipe> pipe_;
  base::WaitGroup wg_;
};

// base::Error converts to true when it holds an error, so EXPECT_FALSE around a call means "it
// succeeded", here and in the tests below. A decoding failure is recorded but not fatal: the
// caller still gets r as far as it was filled.
template <class T>
T Decode(const rivu::MsgPtr& m) {
  T r;
  EXPECT_FALSE(r.Unmarshal(m->Data));
  return r;
}

// Waits (bounded) until pred holds.
template <class P>
bool Eventually(P pred, base::Duration limit = 5s) {
  auto dl = base::DeadlineIn(limit);
  while (!pred()) {
    if (base::Now() > dl) return false;
    base::SleepFor(5ms);
  }
  return true;
}

// A streaming server stand-in for cluster "X" on its own core connection.
class StandIn {
 public:
  // resp is the answer to a connect request. The discover handler marshals it afresh for each
  // request, so a test changes resp before Open to shape the next connection; a connection already
  // open keeps what it was told.
  explicit StandIn(MessageServer& ms) : nc(ms.Core()) {
    resp.PubPrefix = "_DIVO.pub.X";
    resp.SubRequests = "_DIVO.sub.X";
    resp.UnsubRequests = "_DIVO.unsub.X";
    resp.SubCloseRequests = "_DIVO.subclose.X";
    resp.CloseRequests = "_DIVO.close.X";
    resp.PingRequests = "_DIVO.discover.X.pings";
    resp.Protocol = 1;
    resp.PingInterval = 3600;  // the ping tests drive pings by hand
    resp.PingMaxOut = 2;
  }
  // The body of the destructor runs before the members are destroyed, so the connection is closed
  // while the vectors its handlers append to still exist.
  ~StandIn() { nc->Close(); }

  // The result comes back by value, so a test gets a copy of a record and can compare it after the
  // lock is released.
  template <class F>
  auto Locked(F f) {
    std::lock_guard l(mu);
    return f();
  }

  // Handlers record a request before they answer it. A test whose call has returned with the
  // answer can therefore read the record at once; a test that gets no answer has to poll with
  // Eventually. This is a method apart from the constructor because gtest's ASSERT macros need a
  // function that returns void.
  void Start() {
    Sub("_DIVO.discover.X", [this](const rivu::MsgPtr& m) {
      std::string answer = Locked([&] {
        connects.push_back(Decode<pb::ConnectRequest>(m));
        return resp.Marshal();
      });
      if (answer_connect) (void)nc->Publish(m->Reply, answer);
    });
    // The ">" wildcard takes whatever follows the prefix, so one handler serves the publishes to
    // every channel; the channel name is read from the message's Subject field.
    Sub("_DIVO.pub.X.>", [this](const rivu::MsgPtr& m) {
      auto pm = Decode<pb::PubMsg>(m);
      std::string error = Locked([&] { return pub_error; });
      Locked([&] {
        pubs.push_back(pm);
        pub_replies.push_back(m->Reply);
      });
      // The acknowledgement repeats the publish's Guid, which is what the client matches on. With
      // answer_pubs off the publish is still recorded with its reply subject, and the test sends
      // the acknowledgement itself when it suits.
      if (answer_pubs) (void)nc->Publish(m->Reply, pb::PubAck{.Guid = pm.Guid, .Error = error}.Marshal());
    });
    Sub("_DIVO.sub.X", [this](const rivu::MsgPtr& m) {
      auto req = Decode<pb::SubscriptionRequest>(m);
      auto [delay, error] = Locked([&] { return std::pair{sub_delay, sub_error}; });
      // Each subscription gets its own numbered inbox, "_DIVO.subacks.1" for the first, and the
      // shared prefix lets a test tell an ack inbox from a delivery inbox.
      std::string ack_inbox = "_DIVO.subacks." + std::to_string(++sub_count);
      Locked([&] { sub_reqs.push_back(req); });
      // Collect the subscriber's acknowledgements.
      auto s = nc->Subscribe(ack_inbox, [this](const rivu::MsgPtr& a) {
        Locked([&] { acks.push_back(Decode<pb::Ack>(a)); });
      });
      // The flush that follows makes the message server know the ack inbox before the client
      // learns its name from the answer. Without it a quick client could acknowledge to a subject
      // that nobody listens on yet, and the ack would be lost.
      EXPECT_TRUE(s.has_value());
      (void)nc->Flush();
      // Delivers a message before the subscription is answered. The flush and the pause give it
      // time to reach the client while Subscribe is still waiting and does not know the ack inbox.
      if (early_msg) {
        (void)nc->Publish(req.Inbox, pb::MsgProto{.Sequence = 7, .Subject = req.Subject, .Data = "early"}.Marshal());
        (void)nc->Flush();
        base::SleepFor(100ms);
      }
      // The request is already recorded at this point, so a test can use a delay longer than the
      // client's wait and still read which inbox was asked for.
      if (delay.count() > 0) base::SleepFor(delay);
      (void)nc->Publish(m->Reply, pb::SubscriptionResponse{.AckInbox = ack_inbox, .Error = error}.Marshal());
    });
    Sub("_DIVO.unsub.X", [this](const rivu::MsgPtr& m) {
      Locked([&] { unsubs.push_back(Decode<pb::UnsubscribeRequest>(m)); });
      // A request without a reply subject is one whose sender does not wait, so it is recorded and
      // left unanswered.
      if (!m->Reply.empty()) (void)nc->Publish(m->Reply, pb::SubscriptionResponse{}.Marshal());
    });
    Sub("_DIVO.subclose.X", [this](const rivu::MsgPtr& m) {
      Locked([&] { sub_closes.push_back(Decode<pb::UnsubscribeRequest>(m)); });
      if (!m->Reply.empty()) (void)nc->Publish(m->Reply, pb::SubscriptionResponse{}.Marshal());
    });
    Sub("_DIVO.close.X", [this](const rivu::MsgPtr& m) {
      Locked([&] { closes.push_back(Decode<pb::CloseRequest>(m)); });
      // The close request is recorded even when it is not answered, so a test can count the
      // attempts that timed out.
      if (answer_close) (void)nc->Publish(m->Reply, pb::CloseResponse{}.Marshal());
    });
    // Pings are counted but not answered. The client's count of outstanding pings therefore goes
    // down only when a test hands it a response through ConnTestPeer.
    Sub("_DIVO.discover.X.pings", [this](const rivu::MsgPtr&) { ++pings; });
    // Waits for a round trip to the message server, so the subscriptions above are in place before
    // a client sends its connect request.
    ASSERT_FALSE(nc->Flush());
  }

  std::shared_ptr<rivu::Conn> nc;
  pb::ConnectResponse resp;
  // Atomic because the test switches them while the handlers may be running.
  std::atomic<bool> answer_connect{true}, answer_pubs{true}, answer_close{true}, early_msg{false};
  std::string pub_error, sub_error;  // guarded by mu
  base::Duration sub_delay{0};        // guarded by mu
  std::atomic<int> sub_count{0}, pings{0};

  // Also guards the vectors below: the handlers append to them while the test's thread reads, so
  // both sides go through Locked.
  base::Mutex mu;
  std::vector<pb::ConnectRequest> connects;
  std::vector<pb::PubMsg> pubs;
  std::vector<std::string> pub_replies;
  std::vector<pb::SubscriptionRequest> sub_reqs;
  std::vector<pb::UnsubscribeRequest> unsubs, sub_closes;
  std::vector<pb::CloseRequest> closes;
  std::vector<pb::Ack> acks;

 private:
  void Sub(const std::string& subject, rivu::MsgHandler h) {
    // A failed ASSERT leaves just this function; Start goes on to the next subject, and the test
    // is marked as failed.
    auto s = nc->Subscribe(subject, std::move(h));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
  }
};

class DivoTest : public ::testing::Test {
 protected:
  void SetUp() override { standin.Start(); }
  // A streaming connection over a borrowed core connection.
  ConnPtr Open(std::vector<Option> extra = {}) {
    // The new core replaces the one in core, while cores keeps them all for TearDown. The 500 ms
    // wait limits how long an unanswered request holds up a test, and the subscribe timeout test
    // counts on it being shorter than its 800 ms delay. On failure the result is null, so callers
    // check it before use.
    core = ms.Core();
    cores.push_back(core);
    extra.insert(extra.begin(), RivuConn(core));
    extra.push_back(ConnectWait(500ms));
    auto r = Connect("X", "me", extra);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : nullptr;
  }
  // Closing a streaming connection leaves a borrowed core open, so the fixture closes the cores
  // itself. This runs before the members are destroyed, with the message server still up.
  void TearDown() override {
    for (auto& c : cores) c->Close();
  }

  // The order matters: standin is built from ms, and being declared later it is destroyed first,
  // so it closes its connection while the server is still running.
  MessageServer ms;
  StandIn standin{ms};
  std::shared_ptr<rivu::Conn> core;  // of the last Open
  std::vector<std::shared_ptr<rivu::Conn>> cores;
};

// ---- options and connect --------------------------------------------------------------

TEST(DivoOptions, ChecksAndDefaults) {
  Options o = GetDefaultOptions();
  EXPECT_EQ(o.RivuURL, "rivu://127.0.0.1:4222");
  EXPECT_EQ(o.ConnectTimeout, 2s);
  EXPECT_EQ(o.AckTimeout, 30s);
  EXPECT_EQ(o.DiscoverPrefix, "_DIVO.discover");
  EXPECT_EQ(o.MaxPubAcksInflight, 16384);
  EXPECT_EQ(o.PingInterval, 5);
  EXPECT_EQ(o.PingMaxOut, 88);
  EXPECT_FALSE(o.AllowCloseRetry);
  EXPECT_EQ(Pings(0, 5)(o).Text(), "invalid ping values: interval=0 (min>0) maxOut=5 (min=2)");
  EXPECT_EQ(Pings(5, 1)(o).Text(), "invalid ping values: interval=5 (min>0) maxOut=1 (min=2)");
  // 1 and 2 are the smallest accepted values; the two lines above go one below each limit in turn,
  // 0 for the interval and 1 for the maximum.
  EXPECT_FALSE(Pings(1, 2)(o));
  EXPECT_EQ(o.PingInterval, 1);
  EXPECT_EQ(MaxPubAcksInflight(0)(o).Text(), "invalid MaxPubAcksInflight value: 0 (min=1)");
  EXPECT_EQ(MaxPubAcksInflight(-3)(o).Text(), "invalid MaxPubAcksInflight value: -3 (min=1)");
  EXPECT_FALSE(MaxPubAcksInflight(1)(o));
  // An option error comes back before any connection is made.
  auto r = Connect("X", "me", {Pings(0, 5), RivuURL("rivu://nowhere:1")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid ping values: interval=0 (min>0) maxOut=5 (min=2)");
  // The twelve errors are distinct values.
  const base::Error all[] = {ErrConnectReqTimeout, ErrCloseReqTimeout, ErrSubReqTimeout, ErrUnsubReqTimeout,
                             ErrConnectionClosed,  ErrTimeout,         ErrBadSubscription, ErrBadConnection,
                             ErrManualAck,         ErrNilMsg,          ErrNoServerSupport, ErrMaxPings};
  // Compares all 144 ordered pairs; equality is expected on the diagonal alone.
  for (size_t i = 0; i < std::size(all); i++)
    for (size_t j = 0; j < std::size(all); j++) EXPECT_EQ(all[i] == all[j], i == j);
}

TEST_F(DivoTest, ConnectRequestAndServerError) {
  auto sc = Open({Pings(7, 9)});
  ASSERT_TRUE(sc);
  pb::ConnectRequest req = standin.Locked([&] { return standin.connects.at(0); });
  EXPECT_EQ(req.ClientID, "me");
  // rfind with position 0 can match only at the start of the string, so a result of 0 means
  // "begins with". The same idiom is used for the other subject prefixes below.
  EXPECT_EQ(req.HeartbeatInbox.rfind("_INBOX.", 0), 0u);
  EXPECT_EQ(req.Protocol, 1);
  EXPECT_EQ(req.ConnID.size(), 22u);
  EXPECT_EQ(req.PingInterval, 7);
  EXPECT_EQ(req.PingMaxOut, 9);
  // Heartbeats are answered with an empty message.
  auto hb = standin.nc->Request(req.HeartbeatInbox, "are you there", 2s);
  ASSERT_TRUE(hb.has_value()) << hb.error().Text();
  EXPECT_EQ((*hb)->Data, "");
  EXPECT_EQ(sc->RivuConn(), core);
  EXPECT_FALSE(sc->Close());
  EXPECT_EQ(sc->RivuConn(), nullptr);
  EXPECT_FALSE(sc->Close());  // a second Close returns at once
  // Two calls to Close, one request: the second call sends nothing.
  EXPECT_EQ(standin.Locked([&] { return standin.closes.size(); }), 1u);

  standin.Locked([&] { standin.resp.Error = "divo: clientID already registered"; });
  // Reusing core also shows that the Close above left the borrowed connection open. The server's
  // error text comes back to the caller unchanged.
  auto again = Connect("X", "me", {RivuConn(core), ConnectWait(500ms)});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "divo: clientID already registered");
}

TEST_F(DivoTest, NoResponderClosesTheOwnedCore) {
  // The callback sets this through a reference, possibly from another thread, hence the atomic and
  // the polling at the end of the test.
  std::atomic<bool> core_closed{false};
  rivu::Option watch = [&](rivu::Options& o) {
    o.ClosedCB = [&](rivu::Conn*) { core_closed = true; };
    return base::Error();
  };
  auto r = Connect("nobody", "me",
                   {RivuURL("rivu://pipe"), ConnectWait(300ms), [&](Options& o) {
                      o.RivuOptions = {ms.Dialer(), watch};
                      return base::Error();
                    }});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrConnectReqTimeout)) << r.error().Text();
  EXPECT_TRUE(Eventually([&] { return core_closed.load(); }));
}

TEST_F(DivoTest, CloseClosesAnOwnedCoreAfterTheCloseRequest) {
  std::atomic<bool> core_closed{false};
  rivu::Option watch = [&](rivu::Options& o) {
    o.ClosedCB = [&](rivu::Conn*) { core_closed = true; };
    return base::Error();
  };
  auto r = Connect("X", "owner", {RivuURL("rivu://pipe"), [&](Options& o) {
                                    o.RivuOptions = {ms.Dialer(), watch};
                                    return base::Error();
                                  }});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Taken before Close, because RivuConn() returns null afterwards.
  auto nc = (*r)->RivuConn();
  ASSERT_TRUE(nc);
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ(standin.Locked([&] { return standin.closes.at(0).ClientID; }), "owner");
  EXPECT_TRUE(nc->IsClosed());
  EXPECT_TRUE(Eventually([&] { return core_closed.load(); }));
}

TEST_F(DivoTest, DisconnectedBorrowedCoreIsRefused) {
  auto c = ms.Core();
  c->Close();
  auto r = Connect("X", "me", {RivuConn(c)});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrBadConnection));
  // Nothing was subscribed and no connect request went out, so the refusal comes before any work
  // on the core.
  EXPECT_EQ(c->NumSubscriptions(), 0);
  EXPECT_EQ(standin.Locked([&] { return standin.connects.size(); }), 0u);
}

TEST_F(DivoTest, NoPingsWhenTheServerAsksNone) {
  // Either condition alone turns pings off: protocol 0 despite an interval of 5, and an interval
  // of 0 despite protocol 1. A connection with pings on holds four subscriptions instead of the
  // three expected here.
  for (auto [proto, interval] : {std::pair{0, 5}, std::pair{1, 0}}) {
    standin.resp.Protocol = proto;
    standin.resp.PingInterval = interval;
    auto sc = Open();
    ASSERT_TRUE(sc);
    // The heartbeat and ack subscriptions and the core's request-reply
    // subscription: the ping inbox is gone.
    EXPECT_EQ(core->NumSubscriptions(), 3);
    EXPECT_FALSE(sc->Close());
    EXPECT_EQ(core->NumSubscriptions(), 1);  // a borrowed core keeps nothing of ours
  }
}

// ---- pings ------------------------------------------------------------------------------

TEST_F(DivoTest, PingsDeclareTheConnectionLostAtTheThirdTick) {
  // With an interval of 1 s and a maximum of 2, the first two ticks send pings, at about 1 s and 2
  // s. The third, at about 3 s, finds two unanswered and gives up.
  standin.resp.PingInterval = 1;
  standin.resp.PingMaxOut = 2;
  // One slot and TrySend keep the handler from blocking the thread that calls it.
  auto lost = base::MakeChan<base::Error>(1);
  auto start = base::Now();
  auto sc = Open({SetConnectionLostHandler([&](Conn*, base::Error err) { (void)lost.TrySend(err); })});
  ASSERT_TRUE(sc);
  auto got = lost.RecvUntil(base::DeadlineIn(10s));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value->Is(ErrMaxPings));
  // 2.5 s lies between the second tick and the third, so giving up one tick early fails here.
  EXPECT_GE(base::Now() - start, 2500ms);  // the third firing, not the second
  EXPECT_EQ(standin.pings.load(), 2);      // the third firing sends none
  EXPECT_TRUE(sc->Publish("foo", "x").Is(ErrConnectionClosed));
  EXPECT_FALSE(sc->Close());  // closed, not fully: the close request still goes out
  EXPECT_EQ(standin.Locked([&] { return standin.closes.size(); }), 1u);
}

TEST_F(DivoTest, PingAnswersResetTheCountExceptNoResponders) {
  auto lost = base::MakeChan<base::Error>(1);
  auto sc = Open({SetConnectionLostHandler([&](Conn*, base::Error err) { (void)lost.TrySend(err); })});
  ASSERT_TRUE(sc);
  ConnTestPeer::PingServer(*sc);
  EXPECT_EQ(ConnTestPeer::PingOut(*sc), 1);
  EXPECT_TRUE(Eventually([&] { return standin.pings.load() == 1; }));  // sent to PingRequests

  auto no_responders = std::make_shared<rivu::Msg>();
  // A 503 status is the message server saying that nobody listens on the subject. It is no sign of
  // life from the streaming server, so the count stays at 1.
  no_responders->Header.Add("Status", "503");
  ConnTestPeer::PingResponse(*sc, no_responders);
  EXPECT_EQ(ConnTestPeer::PingOut(*sc), 1);
  auto undecodable = std::make_shared<rivu::Msg>();
  undecodable->Data = "\xFF";
  ConnTestPeer::PingResponse(*sc, undecodable);
  EXPECT_EQ(ConnTestPeer::PingOut(*sc), 1);
  // An empty message decodes as a response without an error, which is a good answer and sets the
  // count back to 0.
  ConnTestPeer::PingResponse(*sc, std::make_shared<rivu::Msg>());
  EXPECT_EQ(ConnTestPeer::PingOut(*sc), 0);

  // From 0, two pings bring the count to 2, which equals the maximum and is still tolerated; the
  // third passes it and reports the loss.
  ConnTestPeer::PingServer(*sc);
  ConnTestPeer::PingServer(*sc);
  EXPECT_EQ(lost.TryRecv().status, base::ChanStatus::kWouldBlock);
  ConnTestPeer::PingServer(*sc);  // the third unanswered
  auto got = lost.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value->Is(ErrMaxPings));

  // An error answer declares it lost too, with the server's text.
  auto sc2 = Open({SetConnectionLostHandler([&](Conn*, base::Error err) { (void)lost.TrySend(err); })});
  ASSERT_TRUE(sc2);
  auto refused = std::make_shared<rivu::Msg>();
  refused->Data = pb::PingResponse{.Error = "client has been replaced or is no longer registered"}.Marshal();
  ConnTestPeer::PingResponse(*sc2, refused);
  got = lost.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->Text(), "client has been replaced or is no longer registered");
}

// ---- publishing ------------------------------------------------------------------------

TEST_F(DivoTest, PublishIsAcknowledged) {
  auto sc = Open();
  ASSERT_TRUE(sc);
  EXPECT_FALSE(sc->Publish("orders", "hello"));
  auto pm = standin.Locked([&] { return standin.pubs.at(0); });
  EXPECT_EQ(pm.ClientID, "me");
  EXPECT_EQ(pm.Subject, "orders");
  EXPECT_EQ(pm.Data, "hello");
  EXPECT_EQ(pm.Guid.size(), 22u);
  EXPECT_EQ(pm.ConnID, standin.Locked([&] { return standin.connects.at(0).ConnID; }));
  EXPECT_EQ(standin.Locked([&] { return standin.pub_replies.at(0); }).rfind("_DIVO.acks.", 0), 0u);

  auto done = base::MakeChan<std::pair<std::string, base::Error>>(1);
  // The acknowledgement may arrive before PublishAsync has returned, so the callback works from
  // the guid it is passed, not from the variable being assigned.
  auto guid = sc->PublishAsync("orders", "x", [&](const std::string& g, base::Error e) { (void)done.TrySend({g, e}); });
  ASSERT_TRUE(guid.has_value());
  auto got = done.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->first, *guid);
  EXPECT_FALSE(got.value->second);

  standin.Locked([&] { standin.pub_error = "divo: invalid publish request"; });
  EXPECT_EQ(sc->Publish("orders", "x").Text(), "divo: invalid publish request");
  // An acknowledgement that carries an error ends the publish like a good one and leaves no entry
  // behind.
  EXPECT_EQ(ConnTestPeer::PendingAcks(*sc), 0u);
}

TEST_F(DivoTest, AckTimeoutAndALateAckIsDropped) {
  standin.answer_pubs = false;
  auto sc = Open({PubAckWait(200ms)});
  ASSERT_TRUE(sc);
  auto start = base::Now();
  EXPECT_TRUE(sc->Publish("orders", "x").Is(ErrTimeout));
  // Just a lower bound is checked, since a busy machine can stretch the wait.
  EXPECT_GE(base::Now() - start, 200ms);

  std::atomic<int> calls{0};
  auto guid = sc->PublishAsync("orders", "y", [&](const std::string&, base::Error e) {
    EXPECT_TRUE(e.Is(ErrTimeout));
    ++calls;
  });
  ASSERT_TRUE(guid.has_value());
  EXPECT_TRUE(Eventually([&] { return calls.load() == 1; }));
  // The acknowledgement that comes after the timeout finds nothing.
  auto late = std::make_shared<rivu::Msg>();
  late->Data = pb::PubAck{.Guid = *guid}.Marshal();
  // The late acknowledgement goes in twice, first straight into the handler and then over the
  // wire, to cover both the lookup and the subscription that feeds it.
  ConnTestPeer::Ack(*sc, late);
  std::string ack_subject = standin.Locked([&] { return standin.pub_replies.back(); });
  ASSERT_FALSE(standin.nc->Publish(ack_subject, late->Data));
  ASSERT_FALSE(standin.nc->Publish(ack_subject, "\xFF"));  // undecodable: dropped
  ASSERT_FALSE(standin.nc->Flush());
  // Gives a wrongly repeated callback time to show up before the count is checked again.
  base::SleepFor(50ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ConnTestPeer::PendingAcks(*sc), 0u);
}

// Publishes handed over at different times each get their own ack wait,
// never less: the one timer of the connection, after settling the first,
// waits on for the later ones.
TEST_F(DivoTest, EachPublishTimesOutAfterItsOwnAckWait) {
  standin.answer_pubs = false;
  auto sc = Open({PubAckWait(300ms)});
  ASSERT_TRUE(sc);
  constexpr int kN = 3;
  struct Times {
    base::TimePoint sent[kN];
    std::atomic<int64_t> waited[kN] = {};  // ms, once timed out
  };
  // Shared with the callbacks, so the arrays live as long as a callback may write to them.
  auto t = std::make_shared<Times>();
  for (int i = 0; i < kN; ++i) {
    t->sent[i] = base::Now();
    auto guid = sc->PublishAsync("orders", "x", [t, i](const std::string&, base::Error e) {
      EXPECT_TRUE(e.Is(ErrTimeout)) << i;
      t->waited[i] = std::chrono::duration_cast<std::chrono::milliseconds>(base::Now() - t->sent[i]).count();
    });
    ASSERT_TRUE(guid.has_value());
    // Publishes go out at about 0, 120 and 240 ms and are due at about 300, 420 and 540 ms. If the
    // timer settled everything at its first firing, the second would have waited about 180 ms and
    // the third 60 ms, and the check against 300 would fail.
    base::SleepFor(120ms);
  }
  EXPECT_TRUE(Eventually([&] { return t->waited[kN - 1].load() > 0; }));
  for (int i = 0; i < kN; ++i) EXPECT_GE(t->waited[i].load(), 300) << i;
  EXPECT_EQ(ConnTestPeer::PendingAcks(*sc), 0u);
}

// A server acknowledges one connection's publishes in the order it got them:
// one still waiting when a later one is acknowledged went to a server that
// is gone (a leader that died), and is settled at once instead of at its
// ack wait. A refusal says nothing about order and settles nothing else; the
// settled publishes give their slots back.
TEST_F(DivoTest, PublishOvertakenByALaterAckIsSettledAsLost) {
  standin.answer_pubs = false;
  // Three slots are filled by the first three publishes, so the later ones can go out only if
  // slots come back. With an ack wait of one hour no outcome here can come from the timer.
  auto sc = Open({MaxPubAcksInflight(3), PubAckWait(1h)});
  ASSERT_TRUE(sc);
  // Shared with the callbacks: the last publish's answer may come after
  // the test's scope has ended.
  struct Outcomes {
    base::Mutex mu;
    std::map<std::string, std::vector<std::string>> by_guid;  // errors, "" for none
  };
  auto outcomes = std::make_shared<Outcomes>();
  auto publish = [&] {
    // Outcomes are appended, not overwritten, so a publish settled twice shows up as a list of
    // two.
    auto g = sc->PublishAsync("orders", "x", [outcomes](const std::string& guid, base::Error e) {
      std::lock_guard l(outcomes->mu);
      outcomes->by_guid[guid].push_back(e.Text());
    });
    EXPECT_TRUE(g.has_value());
    return g ? *g : std::string();
  };
  auto outcome = [&](const std::string& guid) {
    std::lock_guard l(outcomes->mu);
    // A guid without an outcome yields an empty list, which the checks read as "still waiting".
    return outcomes->by_guid[guid];
  };
  std::string m1 = publish(), m2 = publish(), m3 = publish();
  ASSERT_TRUE(Eventually([&] { return standin.Locked([&] { return standin.pubs.size(); }) == 3; }));
  // One reply subject serves for all the answers of this connection, because the client finds the
  // publish by the Guid in the acknowledgement.
  const std::string ack_subject = standin.Locked([&] { return standin.pub_replies.at(0); });
  auto answer = [&](const std::string& guid, std::string error) {
    ASSERT_FALSE(standin.nc->Publish(ack_subject, pb::PubAck{.Guid = guid, .Error = std::move(error)}.Marshal()));
    ASSERT_FALSE(standin.nc->Flush());
  };

  // m1 was sent before m2 and is settled as lost; m3 was sent after it and keeps waiting. m1 is
  // checked without a further wait, so it has to be settled no later than m2.
  answer(m2, "");
  ASSERT_TRUE(Eventually([&] { return outcome(m2).size() == 1; }));
  EXPECT_EQ(outcome(m1), std::vector<std::string>{ErrPubAckLost.Text()});
  EXPECT_EQ(outcome(m2), std::vector<std::string>{""});
  EXPECT_TRUE(outcome(m3).empty());
  // Two slots free again: these do not wait.
  std::string m4 = publish(), m5 = publish();
  ASSERT_TRUE(Eventually([&] { return standin.Locked([&] { return standin.pubs.size(); }) == 5; }));

  // m3 and m4 are both older than m5, yet a refusal must leave them alone. The good answer to m4
  // afterwards is what settles m3.
  answer(m5, "divo: invalid publish request");
  ASSERT_TRUE(Eventually([&] { return outcome(m5).size() == 1; }));
  EXPECT_TRUE(outcome(m3).empty());
  EXPECT_TRUE(outcome(m4).empty());
  answer(m4, "");
  ASSERT_TRUE(Eventually([&] { return outcome(m4).size() == 1; }));
  EXPECT_EQ(outcome(m3), std::vector<std::string>{ErrPubAckLost.Text()});
  EXPECT_EQ(outcome(m4), std::vector<std::string>{""});
  EXPECT_EQ(ConnTestPeer::PendingAcks(*sc), 0u);

  // The late answer of a settled one finds nothing; each was settled once.
  answer(m1, "");
  base::SleepFor(50ms);
  for (const auto& g : {m1, m2, m3, m4, m5}) EXPECT_EQ(outcome(g).size(), 1u) << g;
  // A waiting Publish is settled the same way.
  auto waiting = base::MakeChan<base::Error>(1);
  // Publish blocks, so it needs its own thread. The copy of sc keeps the connection alive for it.
  base::Go([&, sc] { (void)waiting.TrySend(sc->Publish("orders", "y")); });
  ASSERT_TRUE(Eventually([&] { return standin.Locked([&] { return standin.pubs.size(); }) == 6; }));
  answer(publish(), "");
  auto got = waiting.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value->Is(ErrPubAckLost));
}

// A heartbeat (the serving server is alive) settles as lost the publishes
// waiting for longer than the grace, even when nothing else is sent; a
// younger one is left to its answer.
TEST_F(DivoTest, HeartbeatSettlesPublishesWaitingPastTheGrace) {
  standin.answer_pubs = false;
  // An ack wait of one hour leaves the heartbeat as the one thing that can settle a publish in
  // this test.
  auto sc = Open({PubAckWait(1h)});
  ASSERT_TRUE(sc);
  // Room for more than the two possible outcomes, so TrySend cannot drop one and hide a publish
  // settled by mistake.
  auto outcome = base::MakeChan<base::Error>(4);
  auto old = sc->PublishAsync("orders", "1", [outcome](const std::string&, base::Error e) { (void)outcome.TrySend(e); });
  ASSERT_TRUE(old.has_value());
  // The publish is only just out, well within the grace, so this first heartbeat must leave it
  // waiting.
  ConnTestPeer::HeartBeat(*sc, "_INBOX.server.t1");
  EXPECT_EQ(outcome.TryRecv().status, base::ChanStatus::kWouldBlock);
  base::SleepFor(kHandOverGrace + 100ms);
  auto young = sc->PublishAsync("orders", "2", [outcome](const std::string&, base::Error e) { (void)outcome.TrySend(e); });
  ASSERT_TRUE(young.has_value());
  ConnTestPeer::HeartBeat(*sc, "_INBOX.server.t2");
  auto got = outcome.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value->Is(ErrPubAckLost));
  EXPECT_EQ(outcome.TryRecv().status, base::ChanStatus::kWouldBlock);
  // The entry left over is the young publish, which still waits for its answer.
  EXPECT_EQ(ConnTestPeer::PendingAcks(*sc), 1u);
}

TEST_F(DivoTest, OneInFlightMakesTheSecondPublishWait) {
  standin.answer_pubs = false;
  auto sc = Open({MaxPubAcksInflight(1)});
  ASSERT_TRUE(sc);
  // A null callback is allowed; the publish takes up a slot all the same until it is settled.
  auto first = sc->PublishAsync("orders", "1", nullptr);
  ASSERT_TRUE(first.has_value());
  auto second = base::MakeChan<base::Result<std::string>>(1);
  base::Go([&, sc] { (void)second.TrySend(sc->PublishAsync("orders", "2", nullptr)); });
  EXPECT_EQ(second.RecvUntil(base::DeadlineIn(200ms)).status, base::ChanStatus::kTimeout);
  EXPECT_EQ(standin.Locked([&] { return standin.pubs.size(); }), 1u);
  // The first's acknowledgement frees the slot.
  std::string ack_subject = standin.Locked([&] { return standin.pub_replies.at(0); });
  ASSERT_FALSE(standin.nc->Publish(ack_subject, pb::PubAck{.Guid = *first}.Marshal()));
  auto got = second.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value->has_value());

  // A third waits for the second's slot; Close ends the wait.
  auto third = base::MakeChan<base::Result<std::string>>(1);
  base::Go([&, sc] { (void)third.TrySend(sc->PublishAsync("orders", "3", nullptr)); });
  EXPECT_EQ(third.RecvUntil(base::DeadlineIn(200ms)).status, base::ChanStatus::kTimeout);
  // The second publish is left unanswered and holds the slot, so just Close can release the third,
  // with an error instead of a guid.
  EXPECT_FALSE(sc->Close());
  got = third.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got.value->has_value());
  EXPECT_TRUE(got.value->error().Is(ErrConnectionClosed));
}

TEST_F(DivoTest, CloseSettlesEachPendingPublishOnce) {
  standin.answer_pubs = false;
  auto sc = Open();
  ASSERT_TRUE(sc);
  std::atomic<int> closed_calls{0}, other_calls{0};
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(sc->PublishAsync("orders", "x", [&](const std::string&, base::Error e) {
                    (e.Is(ErrConnectionClosed) ? closed_calls : other_calls)++;
                  }).has_value());
  }
  auto waiting = base::MakeChan<base::Error>(1);
  base::Go([&, sc] { (void)waiting.TrySend(sc->Publish("orders", "y")); });
  ASSERT_TRUE(Eventually([&] { return standin.Locked([&] { return standin.pubs.size(); }) == 4; }));
  EXPECT_FALSE(sc->Close());
  auto got = waiting.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value->Is(ErrConnectionClosed));
  EXPECT_TRUE(Eventually([&] { return closed_calls.load() == 3; }));
  // Leaves time for a second callback to appear, so that the count of exactly 3 means once per
  // publish.
  base::SleepFor(50ms);
  EXPECT_EQ(closed_calls.load(), 3);
  EXPECT_EQ(other_calls.load(), 0);
  EXPECT_TRUE(sc->PublishAsync("orders", "z", nullptr).error().Is(ErrConnectionClosed));
}

TEST_F(DivoTest, CloseRequestTimeoutStillClosesFullyWithoutRetry) {
  standin.answer_close = false;
  auto sc = Open();
  ASSERT_TRUE(sc);
  EXPECT_TRUE(sc->Close().Is(ErrCloseReqTimeout));
  // Without the retry option the timed-out Close has closed the connection for good, so this call
  // succeeds without sending a request, and the count stays at 1.
  EXPECT_FALSE(sc->Close());
  EXPECT_EQ(standin.Locked([&] { return standin.closes.size(); }), 1u);

  auto retry = Open({AllowCloseRetry(true)});
  ASSERT_TRUE(retry);
  // With the retry option a failed Close can be repeated: the next one sends a new request, and
  // once that is answered a further call sends nothing. Together with the first connection's
  // request that makes 3.
  EXPECT_TRUE(retry->Close().Is(ErrCloseReqTimeout));
  standin.answer_close = true;
  EXPECT_FALSE(retry->Close());  // sent again
  EXPECT_FALSE(retry->Close());
  EXPECT_EQ(standin.Locked([&] { return standin.closes.size(); }), 3u);
}

TEST_F(DivoTest, ServerGivenSubjectsPassThroughPublishChecks) {
  // The space makes the prefix invalid as a subject. Connect accepts it, and the core connection's
  // own check refuses it at the first publish.
  standin.resp.PubPrefix = "bad prefix";
  auto sc = Open();
  ASSERT_TRUE(sc);
  EXPECT_TRUE(sc->Publish("orders", "x").Is(rivu::ErrBadSubject));
  // The failed send must not leave its entry in the map, where it would hold a slot.
  EXPECT_EQ(ConnTestPeer::PendingAcks(*sc), 0u);
}

// ---- subscriptions -----------------------------------------------------------------------

TEST_F(DivoTest, EarlyMessageWaitsAndIsAckedToTheAckInbox) {
  standin.early_msg = true;
  auto sc = Open();
  ASSERT_TRUE(sc);
  auto got = base::MakeChan<MsgPtr>(4);
  auto sub = sc->Subscribe("orders", [&](const MsgPtr& m) { (void)got.TrySend(m); },
                           {AckWait(1900ms), DurableName("d"), MaxInflight(7)});
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  auto m = got.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m.value)->Sequence, 7u);
  EXPECT_EQ((*m.value)->Data, "early");
  // The message came in before Subscribe had returned, yet it has to point at the very
  // subscription that Subscribe hands out.
  EXPECT_EQ((*m.value)->Sub, *sub);
  ASSERT_TRUE(Eventually([&] { return standin.Locked([&] { return standin.acks.size(); }) == 1; }));
  pb::Ack a = standin.Locked([&] { return standin.acks.at(0); });
  EXPECT_EQ(a.Subject, "orders");
  EXPECT_EQ(a.Sequence, 7u);

  pb::SubscriptionRequest req = standin.Locked([&] { return standin.sub_reqs.at(0); });
  EXPECT_EQ(req.ClientID, "me");
  EXPECT_EQ(req.Subject, "orders");
  EXPECT_EQ(req.Inbox, (*sub)->Inbox());
  EXPECT_EQ(req.AckWaitInSecs, 1);  // 1.9 s, whole seconds
  EXPECT_EQ(req.DurableName, "d");
  EXPECT_EQ(req.MaxInFlight, 7);
  EXPECT_EQ(req.StartPosition, pb::StartPosition::NewOnly);
}

TEST_F(DivoTest, StartPositions) {
  auto sc = Open();
  ASSERT_TRUE(sc);
  auto delta = StartAtTimeDelta(10s);
  SubscriptionOptions probe;
  // Applying the option here fixes the start time in probe, and the subscribe below copies that
  // state, so the pause in between must show up in the delta that is sent.
  ASSERT_FALSE(delta(probe));
  base::SleepFor(200ms);  // the delta grows by the time before the request
  ASSERT_TRUE(sc->QueueSubscribe("a", "g", nullptr, {[&](SubscriptionOptions& o) {
                                   o = probe;
                                   return base::Error();
                                 }}).has_value());
  ASSERT_TRUE(sc->Subscribe("b", nullptr, {StartAtSequence(42)}).has_value());
  ASSERT_TRUE(sc->Subscribe("c", nullptr, {DeliverAllAvailable()}).has_value());
  ASSERT_TRUE(sc->Subscribe("d", nullptr, {StartWithLastReceived()}).has_value());
  auto reqs = standin.Locked([&] { return standin.sub_reqs; });
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].QGroup, "g");
  EXPECT_EQ(reqs[0].StartPosition, pb::StartPosition::TimeDeltaStart);
  // In nanoseconds: 10 s plus the 200 ms pause gives at least 10.2 s. The upper limit of 15 s
  // leaves room for a slow machine.
  EXPECT_GE(reqs[0].StartTimeDelta, 10'200'000'000);
  EXPECT_LT(reqs[0].StartTimeDelta, 15'000'000'000);
  EXPECT_EQ(reqs[0].StartSequence, 0u);
  EXPECT_EQ(reqs[1].StartPosition, pb::StartPosition::SequenceStart);
  EXPECT_EQ(reqs[1].StartSequence, 42u);
  EXPECT_EQ(reqs[1].StartTimeDelta, 0);
  EXPECT_EQ(reqs[2].StartPosition, pb::StartPosition::First);
  EXPECT_EQ(reqs[3].StartPosition, pb::StartPosition::LastReceived);
}

TEST_F(DivoTest, SubscribeTimeoutSendsACloseRequestNamingTheDeliveryInbox) {
  // 800 ms against the client's wait of 500 ms: Subscribe gives up about 300 ms before the answer
  // is sent.
  standin.Locked([&] { standin.sub_delay = 800ms; });
  auto sc = Open();  // ConnectWait 500ms
  ASSERT_TRUE(sc);
  auto sub = sc->Subscribe("orders", nullptr);
  ASSERT_FALSE(sub.has_value());
  EXPECT_TRUE(sub.error().Is(ErrSubReqTimeout));
  ASSERT_TRUE(Eventually([&] { return standin.Locked([&] { return standin.sub_closes.size(); }) == 1; }));
  pb::UnsubscribeRequest ur = standin.Locked([&] { return standin.sub_closes.at(0); });
  EXPECT_EQ(ur.ClientID, "me");
  EXPECT_EQ(ur.Subject, "orders");
  // The client learns the ack inbox from the answer, which did not come in time, so the delivery
  // inbox it chose itself is the name it can give the server.
  EXPECT_EQ(ur.Inbox, standin.Locked([&] { return standin.sub_reqs.at(0).Inbox; }));
  // The heartbeat, ping and ack subscriptions and the core's request-reply
  // subscription: the delivery inbox is gone.
  EXPECT_EQ(core->NumSubscriptions(), 4);

  standin.Locked([&] {
    standin.sub_delay = base::Duration(0);
    standin.sub_error = "divo: invalid subject";
  });
  auto refused = sc->Subscribe("orders", nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "divo: invalid subject");
  // A refused subscription must take its delivery inbox down as well, so the number is the same as
  // after the timeout.
  EXPECT_EQ(core->NumSubscriptions(), 4);
}

TEST_F(DivoTest, ManualAndAutoAcks) {
  struct Case {
    const char* name;
    bool manual;
    bool handler;
  };
  const Case cases[] = {{"auto", false, true}, {"auto without a handler", false, false}, {"manual", true, true}};
  auto sc = Open();
  ASSERT_TRUE(sc);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = base::MakeChan<MsgPtr>(4);
    std::vector<SubscriptionOption> so;
    if (c.manual) so.push_back(SetManualAckMode());
    MsgHandler h;
    // In the case without a handler h stays empty, which shows that acknowledging does not depend
    // on the user having given one.
    if (c.handler) h = [&](const MsgPtr& m) { (void)got.TrySend(m); };
    std::string subject = "chan" + std::to_string(n);
    auto sub = sc->Subscribe(subject, h, so);
    ASSERT_TRUE(sub.has_value());
    size_t acks_before = standin.Locked([&] { return standin.acks.size(); });
    ASSERT_FALSE(standin.nc->Publish((*sub)->Inbox(), pb::MsgProto{.Sequence = 3, .Subject = subject}.Marshal()));
    ASSERT_FALSE(standin.nc->Publish((*sub)->Inbox(), "\xFF"));  // undecodable: dropped, not acked
    ASSERT_FALSE(standin.nc->Flush());
    MsgPtr m;
    if (c.handler) {
      auto r = got.RecvUntil(base::DeadlineIn(5s));
      ASSERT_TRUE(r.ok());
      m = *r.value;
    }
    if (c.manual) {
      // Waits long enough for an unwanted automatic acknowledgement to arrive before checking that
      // there is none.
      base::SleepFor(100ms);
      EXPECT_EQ(standin.Locked([&] { return standin.acks.size(); }), acks_before);
      EXPECT_FALSE(m->Ack());
    } else if (m) {
      // In automatic mode the client acknowledges by itself, so an explicit Ack is refused and
      // sends nothing; the count below still goes up by exactly one.
      EXPECT_TRUE(m->Ack().Is(ErrManualAck));
    }
    ASSERT_TRUE(Eventually([&] { return standin.Locked([&] { return standin.acks.size(); }) == acks_before + 1; }));
    // A second acknowledgement, such as one for the undecodable message, would arrive during this
    // pause and break the exact count.
    base::SleepFor(50ms);
    EXPECT_EQ(standin.Locked([&] { return standin.acks.size(); }), acks_before + 1);
    pb::Ack a = standin.Locked([&] { return standin.acks.back(); });
    EXPECT_EQ(a.Subject, subject);
    EXPECT_EQ(a.Sequence, 3u);
    if (c.manual) {
      EXPECT_FALSE((*sub)->Close());
      // A message kept after its subscription is closed can no longer be acknowledged.
      EXPECT_TRUE(m->Ack().Is(ErrBadSubscription));
    }
    n++;
  }
  EXPECT_TRUE(Ack(nullptr).Is(ErrNilMsg));
  // A message made by hand belongs to no subscription, so there is nowhere to send its
  // acknowledgement.
  Msg foreign;
  EXPECT_TRUE(foreign.Ack().Is(ErrBadSubscription));
}

TEST_F(DivoTest, CloseNotSupportedThenUnsubscribe) {
  standin.resp.SubCloseRequests = "";
  auto sc = Open();
  ASSERT_TRUE(sc);
  auto sub = sc->Subscribe("orders", nullptr);
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE((*sub)->IsValid());
  // -5 cannot be a real count, so a failed call would not pass for the expected 0.
  EXPECT_EQ((*sub)->Delivered().value_or(-5), 0);
  EXPECT_TRUE((*sub)->Close().Is(ErrNoServerSupport));
  EXPECT_FALSE((*sub)->IsValid());  // locally closed all the same
  auto delivered = (*sub)->Delivered();
  ASSERT_FALSE(delivered.has_value());
  EXPECT_TRUE(delivered.error().Is(ErrBadSubscription));
  EXPECT_TRUE((*sub)->SetPendingLimits(1, 1).Is(ErrBadSubscription));
  // Close sent no request, so the server still holds the subscription. Unsubscribe must therefore
  // work once more after it, although the local side has ended; a second Unsubscribe is refused
  // and sends nothing.
  EXPECT_FALSE((*sub)->Unsubscribe());
  auto unsubs = standin.Locked([&] { return standin.unsubs; });
  ASSERT_EQ(unsubs.size(), 1u);
  EXPECT_EQ(unsubs[0].Subject, "orders");
  EXPECT_EQ(unsubs[0].Inbox.rfind("_DIVO.subacks.", 0), 0u);  // the ack inbox
  EXPECT_TRUE((*sub)->Unsubscribe().Is(ErrBadSubscription));
  EXPECT_EQ(standin.Locked([&] { return standin.unsubs.size(); }), 1u);

  // After the connection closed: the local side ends, the request does not go.
  auto other = sc->Subscribe("other", nullptr);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(sc->Close());
  // The error says that the request could not go out; the subscription is ended locally
  // regardless, as the next line checks.
  EXPECT_TRUE((*other)->Unsubscribe().Is(ErrConnectionClosed));
  EXPECT_FALSE((*other)->IsValid());
  EXPECT_TRUE(sc->Subscribe("more", nullptr).error().Is(ErrConnectionClosed));
}

}  // namespace
}  // namespace torvan::broker::client::divo
