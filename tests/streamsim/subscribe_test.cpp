// Subscriptions bound to stream consumers against the stand-in: set-up,
// ordered consumers, heartbeats, flow control and pull fetch.
#include <atomic>
#include <cstdio>
#include <limits>
#include <string>

#include <unistd.h>

#include "base/go.h"
#include "broker/client/rivu/errors.h"
#include "js_test_util.h"

namespace jstest {
namespace {

// The trailing dot keeps this a prefix, so one lookup finds the creates of every consumer name.
// Tests count these requests to tell the first set-up from a later re-creation.
constexpr std::string_view kCreate = "$JS.API.CONSUMER.CREATE.";
// It carries no Rivu-Last-Consumer header. Before any data it counts as plain activity; after data
// it is reported as a sequence mismatch.
const std::string kIdle = "RIVU/1.0 100 Idle Heartbeat\r\n\r\n";

// A subscription option that sets the requested heartbeat (no library option does).
rivu::SubOpt Heartbeat(base::Duration d) {
  // The option writes straight into the consumer configuration that subscribe sends, so the value
  // appears both in the create request and in the client's own record. The empty error means the
  // option is accepted.
  return rivu::SubOpt([d](rivu::subOpts& o) {
    o.cfg->Heartbeat = d;
    return base::Error();
  });
}

// The stream sequence comes first, then the consumer sequence: Ack(13, 4) gives
// "$JS.ACK.ORDERS.c.1.13.4.0.0". Gap checks compare the second number, and restart positions come
// from the first.
std::string Ack(uint64_t sseq, uint64_t dseq) { return fmt::format("$JS.ACK.ORDERS.c.1.{}.{}.0.0", sseq, dseq); }

std::string APIErrorBody(int code, int errCode, std::string desc) {
  return json({{"type", "io.rivu.api.v1.consumer_create_response"},
               {"error", {{"code", code}, {"err_code", errCode}, {"description", desc}}}})
      .dump();
}

// Gives each test its own server, connection and ORDERS stream. Asynchronous errors are collected
// in errs, where tests poll for them because they arrive outside the calling thread.
class SubTest : public ::testing::Test {
 protected:
  // The stream takes "orders.>", so a subscription to "orders.new" finds ORDERS by subject without
  // naming it, while "nowhere.x" matches no stream.
  void SetUp() override {
    nc = Dial(s, false, [this](rivu::Options& o) {
      o.AsyncErrorCB = [this](rivu::Conn*, rivu::Subscription*, base::Error e) {
        std::lock_guard l(errMu);
        errs.push_back(e);
      };
    });
    ASSERT_TRUE(nc);
    j = Js(nc);
    ASSERT_TRUE(j);
    auto cfg = Stream("ORDERS", {"orders.>"});
    ASSERT_TRUE(j->AddStream(&cfg).has_value());
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so the connection may be null. Closing
    // here, before the members are destroyed, matters because the error callback holds a pointer
    // to the fixture.
    if (nc) nc->Close();
  }
  // Returns a copy taken under the lock, so a test can index or walk the list while the callback
  // goes on appending.
  std::vector<base::Error> Errs() {
    std::lock_guard l(errMu);
    return errs;
  }
  // Reads the subject from the client's current record. An ordered consumer gets a new inbox when
  // it is reset, so a test that wants the old one must fetch it before causing the gap.
  std::string Deliver(const rivu::SubPtr& sub) { return JsTestPeer::Record(*sub)->deliver; }
  void Publish(int n) {
    // Numbering restarts at m0 on each call: Publish(2) followed by Publish(1) stores m0, m1, m0.
    for (int i = 0; i < n; i++) ASSERT_TRUE(j->Publish("orders.new", fmt::format("m{}", i)).has_value());
  }
  // With no create recorded the result is a null value, so a comparison on one of its fields fails
  // instead of the parser throwing on missing text.
  json LastCreate() {
    auto rs = s.RequestsFor(kCreate);
    return rs.empty() ? json() : json::parse(rs.back().data);
  }

  // Declared first and therefore destroyed last: the connection and the stream context made from
  // it are released while the server still exists.
  streamsim::Server s;
  std::shared_ptr<rivu::Conn> nc;
  std::shared_ptr<rivu::js> j;
  base::Mutex errMu;
  std::vector<base::Error> errs;
};

// The payloads a handler received, in order.
struct Collected {
  base::Mutex mu;
  std::vector<std::string> got;
  // The handler keeps a bare pointer to this object, so the subscription must stop calling it
  // before the Collected goes out of scope. Tests with a local collector unsubscribe at their end
  // for that reason.
  rivu::MsgHandler Handler() {
    return [this](const rivu::MsgPtr& m) {
      std::lock_guard l(mu);
      got.push_back(m->Data);
    };
  }
  std::vector<std::string> Got() {
    std::lock_guard l(mu);
    return got;
  }
};

// For tests that look at set-up alone. A null handler would not do, since Subscribe refuses it.
rivu::MsgHandler Ignore() {
  return [](const rivu::MsgPtr&) {};
}

// Each case must be refused before anything is created on the server. The texts are compared in
// full because callers see them as they are.
TEST_F(SubTest, OptionAndOrderedErrors) {
  struct Case {
    std::string name;
    std::function<base::Result<rivu::SubPtr>()> call;
    std::string want;
  };
  // One option value is shared by three cases, which works because applying it changes the options
  // of the call and not the option itself.
  auto ord = rivu::OrderedConsumer();
  std::vector<Case> cases = {
      {"no handler", [&] { return j->Subscribe("orders.new", nullptr); }, "rivu: invalid subscription"},
      {"durable twice", [&] { return j->SubscribeSync("orders.new", {rivu::Durable("a"), rivu::Durable("b")}); },
       "rivu: option Durable set more than once"},
      {"durable with dot", [&] { return j->SubscribeSync("orders.new", {rivu::Durable("a.b")}); },
       "rivu: invalid consumer name"},
      {"two streams", [&] { return j->SubscribeSync("orders.new", {rivu::BindStream("A"), rivu::BindStream("B")}); },
       "rivu: duplicate stream name (A and B)"},
      {"no subject", [&] { return j->SubscribeSync(""); }, "rivu: subject required"},
      {"queue with dot", [&] { return j->QueueSubscribeSync("orders.new", "q.1"); }, "rivu: invalid consumer name"},
      {"ordered durable", [&] { return j->SubscribeSync("orders.new", {ord, rivu::Durable("d")}); },
       "rivu: durable can not be set for an ordered consumer"},
      {"ordered queue", [&] { return j->QueueSubscribeSync("orders.new", "q", {ord}); },
       "rivu: durable can not be set for an ordered consumer"},
      {"ordered pull", [&] { return j->PullSubscribe("orders.new", "", {ord}); },
       "rivu: can not use pull mode for an ordered consumer"},
      {"queue with heartbeat", [&] { return j->QueueSubscribeSync("orders.new", "q", {Heartbeat(1s)}); },
       "rivu: queue subscription doesn't support idle heartbeat nor flow control"},
      {"missing stream", [&] { return j->SubscribeSync("nowhere.x"); }, "rivu: no stream matches subject"},
  };
  for (auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // Even the case that has to look for a stream on the server stops before asking for a consumer.
  EXPECT_TRUE(s.RequestsFor(kCreate).empty());
  // An empty subject with a bound stream subscribes.
  auto r = j->SubscribeSync("", {rivu::BindStream("ORDERS")});
  EXPECT_TRUE(r.has_value()) << ErrText(r ? base::Error() : r.error());
}

// The two messages are stored before the subscription exists, so receiving both also shows that an
// ordered consumer starts from the beginning of the stream.
TEST_F(SubTest, OrderedCreateRequestAndNoAutoAck) {
  Publish(2);
  std::atomic<int> got{0};
  auto sub = j->Subscribe("orders.new", [&](const rivu::MsgPtr&) { got++; }, {rivu::OrderedConsumer()});
  ASSERT_TRUE(sub.has_value()) << ErrText(sub.error());
  ASSERT_TRUE(Eventually([&] { return got == 2; }));
  auto rs = s.RequestsFor(kCreate);
  // Exactly one create also shows that no reset took place; a reset would have added a second
  // request and made the first one less telling.
  ASSERT_EQ(rs.size(), 1u);
  // Checked the way an operator would read the request.
  std::string path = testing::TempDir() + "/ordered_create." + std::to_string(::getpid()) + ".json";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(rs[0].data.c_str(), f);
  std::fclose(f);
  // With -e, jq exits with 0 only if the last result is neither false nor null, so one wrong field
  // makes the whole command fail. Durations are in nanoseconds: 79200000000000 is 22 hours, and
  // 5000000000 is the 5s seen in the record below. The test needs jq on the path.
  std::string cmd = "jq -e '.config | .ack_policy == \"none\" and .max_deliver == 1 and .ack_wait == 79200000000000 "
                    "and .mem_storage == true and .num_replicas == 1 and .flow_control == true and "
                    ".idle_heartbeat == 5000000000' " + path + " >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << rs[0].data;
  std::remove(path.c_str());
  // Absence can't be waited for, so an unwanted ack gets a short time to show up before the check.
  base::SleepFor(50ms);
  EXPECT_TRUE(s.RequestsFor("$JS.ACK.").empty());
  auto rec = JsTestPeer::Record(**sub);
  EXPECT_TRUE(rec->ordered && rec->dc && rec->ackNone);
  EXPECT_EQ(rec->hbi, 5s);
}

// No durable option is given, so both the durable name and the deliver group must come from the
// queue name.
TEST_F(SubTest, QueueGroupIsDurableAndDeliverGroup) {
  auto sub = j->QueueSubscribe("orders.new", "workers", Ignore());
  ASSERT_TRUE(sub.has_value()) << ErrText(sub.error());
  EXPECT_TRUE(s.HasConsumer("ORDERS", "workers"));
  auto cfg = s.LastConsumerConfig();
  EXPECT_EQ(cfg["durable_name"], "workers");
  EXPECT_EQ(cfg["deliver_group"], "workers");
  EXPECT_EQ((*sub)->Queue, "workers");
  // A plain subscription cannot use the group's consumer.
  auto plain = j->SubscribeSync("orders.new", {rivu::Durable("workers")});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text(), "cannot create a subscription for a consumer with a deliver group \"workers\"");
}

TEST_F(SubTest, PushDeliveryAutoAcksAndDeletesOnlyWhatItCreated) {
  Publish(3);
  std::atomic<int> got{0};
  auto sub = j->Subscribe("orders.new", [&](const rivu::MsgPtr&) { got++; });
  ASSERT_TRUE(sub.has_value()) << ErrText(sub.error());
  ASSERT_TRUE(Eventually([&] { return got == 3; }));
  // The counter can reach three before the last ack has arrived at the server, so the acks are
  // waited for separately.
  ASSERT_EQ(s.WaitRequests("$JS.ACK.", 3).size(), 3u);
  for (auto& r : s.RequestsFor("$JS.ACK.")) EXPECT_EQ(r.data, "+ACK");
  std::string name = JsTestPeer::Record(**sub)->consumer;
  EXPECT_TRUE(s.HasConsumer("ORDERS", name));
  // An error value converts to true when it holds an error, so EXPECT_FALSE here means that the
  // call succeeded. The same form is used throughout.
  EXPECT_FALSE((*sub)->Unsubscribe());
  EXPECT_FALSE(s.HasConsumer("ORDERS", name));

  // Attached to an existing consumer: it stays.
  rivu::ConsumerConfig cc;
  cc.Durable = "keep";
  // A deliver subject makes this a push consumer. The subscription must listen on that subject
  // rather than on an inbox of its own, as the Subject check below shows.
  cc.DeliverSubject = "keep.deliver";
  cc.AckPolicy = rivu::AckPolicy::Explicit;
  ASSERT_TRUE(j->AddConsumer("ORDERS", &cc).has_value());
  auto att = j->SubscribeSync("orders.new", {rivu::Durable("keep")});
  ASSERT_TRUE(att.has_value()) << ErrText(att.error());
  EXPECT_EQ((*att)->Subject, "keep.deliver");
  EXPECT_FALSE((*att)->Unsubscribe());
  EXPECT_TRUE(s.HasConsumer("ORDERS", "keep"));
}

// The consumer is deleted behind the subscription's back, so the subscription's own delete at the
// end of the drain has nothing to remove.
TEST_F(SubTest, FailedDeleteAtDrainEndIsReported) {
  auto sub = j->SubscribeSync("orders.new");
  ASSERT_TRUE(sub.has_value());
  std::string name = JsTestPeer::Record(**sub)->consumer;
  ASSERT_FALSE(j->DeleteConsumer("ORDERS", name));
  // Drain returns success because it only starts the work. The failing delete comes later, and the
  // error callback is the one place where it can be seen.
  EXPECT_FALSE((*sub)->Drain());
  ASSERT_TRUE(Eventually([&] { return !Errs().empty(); }));
  EXPECT_TRUE(Errs().front().Is(rivu::ErrConsumerNotFound)) << ErrText(Errs().front());
}

// Calls the comparison directly with hand-made values, so no server state is involved. The steps
// change the same two structures in turn, so their order matters.
TEST_F(SubTest, ExistingConsumerChecks) {
  rivu::ConsumerInfo info;
  info.Config.DeliverSubject = "d";
  info.Config.AckWait = 10s;
  rivu::ConsumerConfig want;
  // The marker tells "not asked for" apart from a policy whose enum value is zero. Without it, the
  // defaults would count as requests and be compared with the consumer's settings.
  want.DeliverPolicy = static_cast<rivu::DeliverPolicy>(rivu::kPolicyNotSet);
  want.AckPolicy = static_cast<rivu::AckPolicy>(rivu::kPolicyNotSet);
  want.ReplayPolicy = static_cast<rivu::ReplayPolicy>(rivu::kPolicyNotSet);
  want.AckWait = 30s;
  auto r = rivu::processConsInfo(info, want, false, "orders.new", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "configuration requests ack wait to be 30s, but consumer's value is 10s");
  // A zero duration counts as not requested, so the consumer's 10s no longer conflicts and its
  // deliver subject is returned.
  want.AckWait = {};
  EXPECT_EQ(rivu::processConsInfo(info, want, false, "orders.new", "").value_or(""), "d");
  EXPECT_EQ(rivu::processConsInfo(info, want, true, "orders.new", "").error(), rivu::ErrPullSubscribeToPushConsumer);
  // Without a deliver subject the same record describes a pull consumer, which turns the outcome
  // around: now the push request is the wrong one.
  info.Config.DeliverSubject.clear();
  EXPECT_EQ(rivu::processConsInfo(info, want, false, "orders.new", "").error(), rivu::ErrPullSubscribeRequired);
  // Pull mode now fits the consumer, which leaves the differing filter subject as the reason for
  // refusal.
  info.Config.FilterSubject = "orders.old";
  EXPECT_EQ(rivu::processConsInfo(info, want, true, "orders.new", "").error(), rivu::ErrSubjectMismatch);
}

// Plays out another client creating the consumer between this one's lookup and its create. The
// first lookup finds nothing, the create is refused as a duplicate, and a second lookup must lead
// to the existing consumer.
TEST_F(SubTest, CreateRaceAttachesToTheExistingConsumer) {
  rivu::ConsumerConfig cc;
  cc.Durable = "D";
  cc.DeliverSubject = "existing.deliver";
  cc.AckPolicy = rivu::AckPolicy::Explicit;
  cc.Heartbeat = 2s;
  ASSERT_TRUE(j->AddConsumer("ORDERS", &cc).has_value());
  std::atomic<int> infos{0};
  s.SetHook([&](const streamsim::Request& r) {
    // The counter moves for info requests alone because of the short circuit. The first gets "not
    // found", and later ones reach the real consumer.
    if (r.subject.starts_with("$JS.API.CONSUMER.INFO.") && infos++ == 0)
      return streamsim::Answer::Replace(APIErrorBody(404, 10014, "consumer not found"));
    return streamsim::Answer::Pass();
  });
  // Set after AddConsumer, which needs a working create to put D in place.
  s.FailCreates(10105, "consumer already exists");
  auto sub = j->Subscribe("orders.new", Ignore(), {rivu::Durable("D")});
  ASSERT_TRUE(sub.has_value()) << ErrText(sub.error());
  EXPECT_EQ((*sub)->Subject, "existing.deliver");
  EXPECT_EQ((*sub)->Type(), rivu::SubscriptionType::AsyncSubscription);
  auto rec = JsTestPeer::Record(**sub);
  ASSERT_TRUE(rec);
  // The caller asked for no heartbeat, so this value can only have come from the configuration of
  // the consumer found on the server.
  EXPECT_EQ(rec->hbi, 2s);
  EXPECT_FALSE(rec->dc);

  // A create reply that is neither an error nor a record: cleaned up.
  s.SetHook([&](const streamsim::Request& r) {
    if (r.subject.starts_with(kCreate)) return streamsim::Answer::Replace("{\"type\":\"x\"}");
    return streamsim::Answer::Pass();
  });
  auto bad = j->SubscribeSync("orders.new");
  ASSERT_FALSE(bad.has_value());
  // The reply names no consumer, so subscribe has nothing to attach to and reports it as not found
  // instead of returning a half-built subscription.
  EXPECT_EQ(bad.error(), rivu::ErrConsumerNotFound);
}

// A consumer that may have many unacknowledged messages needs room for them on the client. For
// 1000000 the message limit becomes 1000000 and the byte limit 1000000 * 1048576 = 1048576000000.
// A value of 524288 leaves both defaults. Half the int64 maximum would overflow in that product,
// so the byte limit stops at the maximum.
TEST_F(SubTest, LargeMaxAckPendingRaisesLimits) {
  struct Case {
    int64_t maxAck;
    std::pair<int64_t, int64_t> want;
  } cases[] = {
      {1000000, {1000000, 1048576000000}},
      {524288, {rivu::kDefaultSubPendingMsgsLimit, rivu::kDefaultSubPendingBytesLimit}},
      {std::numeric_limits<int64_t>::max() / 2, {std::numeric_limits<int64_t>::max() / 2,
                                                 std::numeric_limits<int64_t>::max()}},
  };
  int i = 0;
  for (auto& c : cases) {
    rivu::ConsumerConfig cc;
    // Each case gets its own durable (P0, P1, P2), so no case attaches to a consumer with the
    // previous case's limit.
    cc.Durable = fmt::format("P{}", i++);
    cc.DeliverSubject = cc.Durable + ".deliver";
    cc.AckPolicy = rivu::AckPolicy::Explicit;
    cc.MaxAckPending = c.maxAck;
    ASSERT_TRUE(j->AddConsumer("ORDERS", &cc).has_value());
    // The call itself gives no MaxAckPending. The limits must follow from the configuration of the
    // consumer it attaches to.
    auto sub = j->Subscribe("orders.new", Ignore(), {rivu::Durable(cc.Durable)});
    ASSERT_TRUE(sub.has_value()) << ErrText(sub.error());
    auto lim = (*sub)->PendingLimits();
    ASSERT_TRUE(lim.has_value());
    EXPECT_EQ(*lim, c.want) << c.maxAck;
  }
}

// An empty durable leaves the naming to the server, and the subject for pull requests can be built
// only after that name has come back.
TEST_F(SubTest, PullNameFromServerAndDefaultErrorLine) {
  auto sub = j->PullSubscribe("orders.new", "");
  ASSERT_TRUE(sub.has_value()) << ErrText(sub.error());
  EXPECT_EQ((*sub)->Type(), rivu::SubscriptionType::PullSubscription);
  auto rec = JsTestPeer::Record(**sub);
  EXPECT_EQ(rec->nms, "$JS.API.CONSUMER.MSG.NEXT.ORDERS." + rec->consumer);
  EXPECT_TRUE(rec->consumer.starts_with("EPH")) << rec->consumer;
  // Capture starts after the subscription is set up, so the text holds what the handler prints.
  // The line must name the subject the caller asked for.
  testing::internal::CaptureStderr();
  rivu::defaultErrHandler(nc.get(), sub->get(), rivu::ErrConsumerNotActive);
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("for subscription on \"orders.new\""), std::string::npos) << line;
}

// ------------------------------------------------------- flow and order

TEST_F(SubTest, ControlMessages) {
  // The pair says whether the message is a control message and of which kind: 1 for a heartbeat, 2
  // for flow control, 0 for neither. An unknown description with status 100 still counts as
  // control, but the same status with a payload does not, so user data isn't swallowed.
  struct Case {
    std::string status, desc, data;
    bool ctrl;
    int kind;
  } cases[] = {
      {"100", "Idle Heartbeat", "", true, 1},  {"100", "FlowControl Request", "", true, 2},
      {"100", "Something", "", true, 0},       {"100", "Idle Heartbeat", "x", false, 0},
      {"404", "No Messages", "", false, 0},    {"", "", "", false, 0},
  };
  for (auto& c : cases) {
    rivu::Msg m;
    // Empty fields are left out rather than set to empty text, so the last row is a message
    // without headers.
    if (!c.status.empty()) m.Header.Set("Status", c.status);
    if (!c.desc.empty()) m.Header.Set("Description", c.desc);
    m.Data = c.data;
    EXPECT_EQ(rivu::isJSControlMessage(m), std::make_pair(c.ctrl, c.kind)) << c.status << " " << c.desc;
  }
}

// The answer tells the server that the messages sent before the request were consumed. With
// nothing queued it can go out at once; otherwise it must wait until those messages are handed
// over.
TEST_F(SubTest, FlowControlAnsweredNowOrAtHandOver) {
  auto sub = j->SubscribeSync("orders.new");
  ASSERT_TRUE(sub.has_value());
  std::string d = Deliver(*sub);
  const std::string fc = "RIVU/1.0 100 FlowControl Request\r\n\r\n";
  // The second argument is the reply subject. The client answers by publishing to it, so the
  // answer shows up as a request on "fc.now".
  s.Deliver(d, "fc.now", fc, "");
  ASSERT_EQ(s.WaitRequests("fc.now", 1).size(), 1u);
  s.Deliver(d, Ack(1, 1), "", "one");
  // "one" is still queued ahead of this request, so the answer is owed but not due yet.
  s.Deliver(d, "fc.later", fc, "");
  base::SleepFor(100ms);
  EXPECT_TRUE(s.RequestsFor("fc.later").empty());
  // Taking "one" empties what was queued before the request, and that hand-over releases the
  // answer.
  ASSERT_TRUE((*sub)->NextMsg(1s).has_value());
  ASSERT_EQ(s.WaitRequests("fc.later", 1).size(), 1u);
  // A stalled consumer's heartbeat names the reply it waits on.
  s.Deliver(d, "", "RIVU/1.0 100 Idle Heartbeat\r\nRivu-Consumer-Stalled: fc.stalled\r\n\r\n", "");
  ASSERT_EQ(s.WaitRequests("fc.stalled", 1).size(), 1u);
  // Control messages never reach the caller.
  EXPECT_EQ((*sub)->NextMsg(50ms).error(), rivu::ErrTimeout);
}

// The caller reads its own channel directly, so the client isn't told when a message is taken. It
// has to look at the channel from time to time to learn when an answer is due.
TEST_F(SubTest, CallerQueueWithFlowControlAnswersFromItsPeriodicCheck) {
  auto ch = base::MakeChan<rivu::MsgPtr>(8);
  auto sub = j->ChanSubscribe("orders.new", ch, {rivu::OrderedConsumer()});
  ASSERT_TRUE(sub.has_value());
  std::string d = Deliver(*sub);
  s.Deliver(d, Ack(1, 1), "", "one");
  s.Deliver(d, "fc.chan", "RIVU/1.0 100 FlowControl Request\r\n\r\n", "");
  base::SleepFor(100ms);
  EXPECT_TRUE(s.RequestsFor("fc.chan").empty());
  ASSERT_TRUE(ch.Recv().has_value());
  // The longer limit leaves room for the next periodic check, as receiving from the channel
  // triggers nothing by itself.
  ASSERT_EQ(s.WaitRequests("fc.chan", 1, 2s).size(), 1u);
}

// After consumer sequence 2 the client expects 3, but 4 arrives, so one message is missing. The
// last good message had stream sequence 11, so the new consumer must start at 12. The number 13
// from the gap message must not be used, or the lost message would be skipped.
TEST_F(SubTest, OrderedGapResetsFromTheStreamSequence) {
  Collected c;
  auto sub = j->Subscribe("orders.new", c.Handler(), {rivu::OrderedConsumer()});
  ASSERT_TRUE(sub.has_value());
  const int64_t oldSid = (*sub)->Sid();
  // Read once, so that all three messages go to the original inbox, including the one that causes
  // the reset.
  std::string d = Deliver(*sub);
  s.Deliver(d, Ack(10, 1), "", "one");
  s.Deliver(d, Ack(11, 2), "", "two");
  s.Deliver(d, Ack(13, 4), "", "four");
  ASSERT_EQ(s.WaitRequests(kCreate, 2).size(), 2u);
  json req = LastCreate();
  EXPECT_EQ(req["config"]["deliver_policy"], "by_start_sequence");
  EXPECT_EQ(req["config"]["opt_start_seq"], 12);
  const int64_t newSid = (*sub)->Sid();
  EXPECT_NE(newSid, oldSid);
  std::string inbox = JsTestPeer::Record(**sub)->deliver;
  EXPECT_EQ(req["config"]["deliver_subject"], inbox);
  // The new SUB may reach the server later than the create request. Waiting for it makes sure that
  // the copy of the lines taken next contains it.
  ASSERT_TRUE(s.WaitProtocolLine(fmt::format("SUB {}  {}\r\n", inbox, newSid)));
  auto lines = s.ProtocolLines();
  // The space before the line end is where a message limit would stand; in the SUB line the double
  // space is the empty queue name. The order matters: the old sid has to go before the new one
  // starts, so that late messages of the old consumer aren't mixed in.
  auto unsub = std::find(lines.begin(), lines.end(), fmt::format("UNSUB {} \r\n", oldSid));
  auto sub2 = std::find(lines.begin(), lines.end(), fmt::format("SUB {}  {}\r\n", inbox, newSid));
  ASSERT_NE(unsub, lines.end());
  EXPECT_LT(unsub, sub2);
  ASSERT_TRUE(Eventually([&] { return c.Got().size() == 2; }));
  base::SleepFor(50ms);
  // "four" arrived after the gap, so it is dropped rather than delivered out of order. Nothing was
  // published to the stream, so the new consumer adds nothing.
  EXPECT_EQ(c.Got(), (std::vector<std::string>{"one", "two"}));
  auto rec = JsTestPeer::Record(**sub);
  EXPECT_EQ(rec->consumer, req["config"].value("name", rec->consumer));
  EXPECT_FALSE((*sub)->Unsubscribe());  // before the collector goes
}

// Against the stand-in's own push delivery: flow control every 2 messages and
// a skipped consumer sequence; the ordered consumer hands over every message
// once, in order.
TEST_F(SubTest, OrderedConsumerOverServerPushDelivery) {
  s.SetFlowControlEvery(2);
  Publish(3);
  Collected c;
  auto count = [&] { return c.Got().size(); };
  auto sub = j->Subscribe("orders.new", c.Handler(), {rivu::OrderedConsumer()});
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(Eventually([&] { return count() == 3; }));
  // Taken before the skip because the reset replaces the consumer, and with it the name.
  const std::string first = JsTestPeer::Record(**sub)->consumer;
  // m3 has stream sequence 4 but now arrives with a jump in its consumer sequence. It is
  // discarded, and the new consumer starts at 3 + 1 = 4, so m3 to m5 come through once each.
  s.SkipConsumerSeq("ORDERS", first);
  for (int i = 3; i < 6; i++) ASSERT_TRUE(j->Publish("orders.new", fmt::format("m{}", i)).has_value());
  ASSERT_TRUE(Eventually([&] { return count() == 6; }));
  // The extra time lets a duplicate arrive, which the count of six reached above would not show.
  base::SleepFor(50ms);
  EXPECT_EQ(c.Got(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
  EXPECT_GE(s.RequestsFor("$JS.FC.").size(), 2u);
  const std::string second = JsTestPeer::Record(**sub)->consumer;
  EXPECT_NE(second, first);
  EXPECT_EQ(LastCreate()["config"]["opt_start_seq"], 4);
  // A heartbeat naming a sequence never seen resets it again.
  s.SendHeartbeat("ORDERS", second, "99");
  EXPECT_EQ(s.WaitRequests(kCreate, 3).size(), 3u);
  EXPECT_FALSE((*sub)->Unsubscribe());  // before the collector goes
}

// With flow control after each message the server holds the second until the first is answered.
// Nobody calls NextMsg here, so the answer stays owed and the consumer stalls on purpose.
TEST_F(SubTest, ServerHeartbeatsStalledAndMismatch) {
  s.SetFlowControlEvery(1);
  auto fc = rivu::SubOpt([](rivu::subOpts& o) {
    o.cfg->FlowControl = true;
    return base::Error();
  });
  Publish(2);
  auto sub = j->SubscribeSync("orders.new", {fc});
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(Eventually([&] { return (*sub)->QueuedMsgs().value_or(0) == 1; }));
  base::SleepFor(50ms);
  EXPECT_EQ((*sub)->QueuedMsgs().value_or(0), 1);  // held until flow control is answered
  const std::string name = JsTestPeer::Record(**sub)->consumer;
  // The client answers the named reply although "m0" is still queued. That frees the server to
  // send the second message and gets both sides out of the stall.
  s.SendHeartbeat("ORDERS", name);  // names the reply it is stalled on
  ASSERT_TRUE(Eventually([&] { return (*sub)->QueuedMsgs().value_or(0) == 2; }));
  EXPECT_TRUE(Errs().empty());
  // The server claims to have sent 7 while the client has seen 2. For a plain consumer this is
  // reported and not repaired, with the last stream sequence received as the place to resume.
  s.SendHeartbeat("ORDERS", name, "7");
  ASSERT_TRUE(Eventually([&] { return !Errs().empty(); }));
  auto det = Errs()[0].As<rivu::consumerSequenceMismatchDetail>();
  ASSERT_TRUE(det) << ErrText(Errs()[0]);
  EXPECT_EQ(det->err.ConsumerSequence, 2u);
  EXPECT_EQ(det->err.LastConsumerSequence, 7u);
  EXPECT_EQ(det->err.StreamResumeSequence, 2u);
}

TEST_F(SubTest, HeadersOnlyDeliveryOnLongAckSubjects) {
  // The longer ack subject carries a domain, which moves the positions of the other parts. Reading
  // the metadata below shows that the parser copes with the shift.
  s.SetLongAckSubjects(true, "hub");
  auto m = std::make_shared<rivu::Msg>();
  m->Subject = "orders.new";
  m->Header.Set("Kind", "big");
  m->Data = "payload";
  ASSERT_TRUE(j->PublishMsg(m).has_value());
  auto sub = j->SubscribeSync("orders.new", {rivu::HeadersOnly()});
  ASSERT_TRUE(sub.has_value()) << ErrText(sub.error());
  EXPECT_EQ(LastCreate()["config"]["headers_only"], true);
  auto got = (*sub)->NextMsg(2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Data, "");
  // The body is left out, and this header keeps its length: "payload" has 7 bytes.
  EXPECT_EQ((*got)->Header.Get("Rivu-Msg-Size"), "7");
  EXPECT_EQ((*got)->Header.Get("Kind"), "big");
  auto md = (*got)->Metadata();
  ASSERT_TRUE(md.has_value()) << (*got)->Reply;
  EXPECT_EQ(md->Domain, "hub");
  EXPECT_EQ(md->Stream, "ORDERS");
  EXPECT_EQ(md->Sequence.Stream, 1u);
  EXPECT_EQ(md->Sequence.Consumer, 1u);
  ASSERT_FALSE((*got)->Ack());
  // The flush waits for the server's reply, so the ack sent before it has been processed when the
  // list is read.
  ASSERT_FALSE(nc->Flush());
  auto acks = s.Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].subject, (*got)->Reply);
  EXPECT_EQ(acks[0].body, "+ACK");

  // The gap check reads the sequences of the long form too.
  Collected c;
  auto ord = j->Subscribe("orders.new", c.Handler(), {rivu::OrderedConsumer()});
  ASSERT_TRUE(ord.has_value());
  ASSERT_TRUE(Eventually([&] { return c.Got().size() == 1; }));
  // The ordered consumer has seen stream sequence 1, so the jump on the next message must restart
  // it at 2. Reading the sequences from the wrong place of the long subject would give another
  // start.
  s.SkipConsumerSeq("ORDERS", JsTestPeer::Record(**ord)->consumer);
  for (int i = 1; i < 3; i++) ASSERT_TRUE(j->Publish("orders.new", fmt::format("m{}", i)).has_value());
  ASSERT_TRUE(Eventually([&] { return c.Got().size() == 3; }));
  EXPECT_EQ(LastCreate()["config"]["opt_start_seq"], 2);
  EXPECT_EQ(c.Got(), (std::vector<std::string>{"payload", "m1", "m2"}));
  EXPECT_FALSE((*ord)->Unsubscribe());
}

// The caller owns the queue, so heartbeats have to be taken out before they reach it, while still
// counting as a sign of life.
TEST_F(SubTest, CallerQueueWithHeartbeatsAndNoFlowControl) {
  s.SetIdleHeartbeats(true);
  auto ch = base::MakeChan<rivu::MsgPtr>(8);
  auto sub = j->ChanSubscribe("orders.new", ch, {Heartbeat(20ms)});
  ASSERT_TRUE(sub.has_value()) << ErrText(sub.error());
  auto rec = JsTestPeer::Record(**sub);
  EXPECT_EQ(rec->hbi, 20ms);
  EXPECT_TRUE(rec->hbc);
  EXPECT_FALSE(rec->csfct);  // no flow control: no periodic check
  EXPECT_EQ(LastCreate()["config"].value("flow_control", false), false);
  Publish(2);
  for (int i = 0; i < 2; i++) {
    auto m = ch.Recv();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->Data, fmt::format("m{}", i));
  }
  // The server's beats keep it active over many checks, and never reach the queue.
  base::SleepFor(200ms);
  // The message after << is evaluated only on failure, so indexing the list is fine when it is
  // empty.
  EXPECT_TRUE(Errs().empty()) << ErrText(Errs()[0]);
  EXPECT_EQ(ch.Len(), 0u);
  // Stopping the beats turns the same subscription silent, which shows that the quiet period above
  // came from the beats and not from a check that doesn't run.
  s.SetIdleHeartbeats(false);
  ASSERT_TRUE(Eventually([&] { return !Errs().empty(); }));
  EXPECT_EQ(Errs()[0], rivu::ErrConsumerNotActive);
  EXPECT_FALSE((*sub)->Unsubscribe());
}

// A reset must carry over what is left of the limit. After 7 of 10 messages the new sid gets 10 -
// 7 = 3. After all 10 nothing is left, so the gap ends the subscription instead of creating
// another consumer.
TEST_F(SubTest, OrderedGapWithAutoUnsubscribe) {
  struct Case {
    int received;
    std::string want;  // the line after the gap; {} = the old sid's bare UNSUB only
  } cases[] = {{7, "3"}, {10, ""}};
  // The gap must reach the client past its own limit.
  s.SetApplyUnsubMax(false);
  for (auto& c : cases) {
    auto sub = j->SubscribeSync("orders.new", {rivu::OrderedConsumer()});
    ASSERT_TRUE(sub.has_value());
    ASSERT_FALSE((*sub)->AutoUnsubscribe(10));
    std::string d = Deliver(*sub);
    const int64_t oldSid = (*sub)->Sid();
    ASSERT_TRUE(s.WaitProtocolLine(fmt::format("UNSUB {} 10\r\n", oldSid)));
    // Removes the create made by subscribing, so that any create found later belongs to a reset.
    s.ClearRequests();
    for (int i = 1; i <= c.received; i++) s.Deliver(d, Ack(i, i), "", "m");
    // The client expects 8 or 11 at this point, so 50 is a gap in both cases.
    s.Deliver(d, Ack(50, 50), "", "gap");
    if (c.want.empty()) {
      ASSERT_TRUE(s.WaitProtocolLine(fmt::format("UNSUB {} \r\n", oldSid)));
      base::SleepFor(50ms);
      EXPECT_EQ((*sub)->Sid(), oldSid);
      EXPECT_TRUE(s.RequestsFor(kCreate).empty());
    } else {
      ASSERT_TRUE(Eventually([&] { return (*sub)->Sid() != oldSid; }));
      EXPECT_TRUE(s.WaitProtocolLine(fmt::format("UNSUB {} {}\r\n", (*sub)->Sid(), c.want))) << c.received;
    }
  }
}

// The server sends no beats in this test, so a heartbeat interval of 30ms makes each subscription
// look silent soon after it is set up.
TEST_F(SubTest, SilenceAndMismatchReports) {
  // A silent ordered consumer on a live connection is re-created.
  auto ord = j->SubscribeSync("orders.new", {rivu::OrderedConsumer(), Heartbeat(30ms)});
  ASSERT_TRUE(ord.has_value());
  // At least two, because the new consumer is silent as well and may be replaced again before the
  // count is read.
  EXPECT_GE(s.WaitRequests(kCreate, 2, 3s).size(), 2u);
  ASSERT_FALSE((*ord)->Unsubscribe());

  // A silent plain one is reported, at every check.
  auto sub = j->SubscribeSync("orders.new", {Heartbeat(30ms)});
  ASSERT_TRUE(sub.has_value());
  // Two reports show that the check goes on after the first one.
  ASSERT_TRUE(Eventually([&] { return Errs().size() >= 2; }));
  EXPECT_EQ(Errs()[0], rivu::ErrConsumerNotActive);
  ASSERT_FALSE((*sub)->Unsubscribe());

  // A heartbeat without the last-consumer header: a mismatch with all ones.
  auto mm = j->SubscribeSync("orders.new");
  // Made without a heartbeat interval, so no silence report can mix with the mismatch looked for
  // below. The errors left by the earlier subscription are cleared before the messages are sent.
  ASSERT_TRUE(mm.has_value());
  std::string d = Deliver(*mm);
  { std::lock_guard l(errMu); errs.clear(); }
  s.Deliver(d, "", kIdle, "");  // before any data: no report
  s.Deliver(d, Ack(5, 3), "", "x");
  // Names the sequence just received, so both sides agree and nothing is reported.
  s.Deliver(d, "", "RIVU/1.0 100 Idle Heartbeat\r\nRivu-Last-Consumer: 3\r\n\r\n", "");
  s.Deliver(d, "", kIdle, "");
  ASSERT_TRUE(Eventually([&] { return !Errs().empty(); }));
  base::SleepFor(50ms);
  auto es = Errs();
  // One report for three heartbeats: the one before data and the matching one stay quiet.
  ASSERT_EQ(es.size(), 1u);
  auto det = es[0].As<rivu::consumerSequenceMismatchDetail>();
  ASSERT_TRUE(det);
  // The missing header is read as the largest 64-bit value. The text below subtracts what was
  // received: 18446744073709551615 - 3 = 18446744073709551612.
  EXPECT_EQ(det->err.LastConsumerSequence, 18446744073709551615ull);
  EXPECT_EQ(det->err.ConsumerSequence, 3u);
  EXPECT_EQ(det->err.StreamResumeSequence, 5u);
  EXPECT_EQ(es[0].Text(),
            "rivu: sequence mismatch for consumer at sequence 3 (18446744073709551612 sequences behind), should "
            "restart consumer from stream sequence 5");
}

// Re-creating a consumer needs a working connection. While the client is reconnecting the silence
// can only be reported, and no create may be sent or left waiting.
TEST_F(SubTest, SilentOrderedConsumerWhileReconnectingIsReported) {
  nc->Close();
  nc = Dial(s, false, [this](rivu::Options& o) {
    o.AllowReconnect = true;
    o.MaxReconnect = 100;
    // Far longer than the test needs, so the client stays in the reconnecting state while the
    // heartbeat checks run.
    o.ReconnectWait = 30s;
    o.AsyncErrorCB = [this](rivu::Conn*, rivu::Subscription*, base::Error e) {
      std::lock_guard l(errMu);
      errs.push_back(e);
    };
  });
  ASSERT_TRUE(nc);
  j = Js(nc);
  auto sub = j->SubscribeSync("orders.new", {rivu::OrderedConsumer(), Heartbeat(30ms)});
  ASSERT_TRUE(sub.has_value());
  // Activity keeps the first check quiet; then the connection goes.
  s.Deliver(Deliver(*sub), "", kIdle, "");
  s.DropClients(true);
  ASSERT_TRUE(Eventually([&] { return nc->Status() == rivu::Status::RECONNECTING; }));
  s.ClearRequests();
  // Looks through the whole list, since losing the connection may put other errors ahead of the
  // expected one.
  ASSERT_TRUE(Eventually([&] {
    auto es = Errs();
    return std::any_of(es.begin(), es.end(), [](const base::Error& e) { return e == rivu::ErrConsumerNotActive; });
  }));
  EXPECT_TRUE(s.RequestsFor(kCreate).empty());
}

TEST_F(SubTest, OrderedResetFailureDrainsAndReports) {
  // An API error, and a reply with neither an error nor a consumer record.
  struct Case {
    std::function<void()> fault;
    std::string want;
  } cases[] = {
      {[&] { s.FailCreates(10999, "boom"); }, "rivu: boom: recreating ordered consumer"},
      {[&] {
         s.SetHook([](const streamsim::Request& r) {
           if (r.subject.starts_with(kCreate)) return streamsim::Answer::Replace("{\"type\":\"x\"}");
           return streamsim::Answer::Pass();
         });
       },
       "rivu: consumer not found: recreating ordered consumer"},
  };
  for (auto& c : cases) {
    {
      // Without this, the first error found would be the one left by the previous case.
      std::lock_guard l(errMu);
      errs.clear();
    }
    auto sub = j->SubscribeSync("orders.new", {rivu::OrderedConsumer()});
    ASSERT_TRUE(sub.has_value());
    // Set after subscribing, because the first create has to succeed. The fault then hits the
    // create made by the reset.
    c.fault();
    // A new consumer starts at sequence 1, so a first message with 2 is already a gap.
    s.Deliver(Deliver(*sub), Ack(1, 2), "", "gap");
    ASSERT_TRUE(Eventually([&] { return !Errs().empty(); })) << c.want;
    EXPECT_EQ(Errs()[0].Text(), c.want);
    // The error is reported before the drain is done, so the end of the subscription is waited for
    // separately.
    ASSERT_TRUE(Eventually([&] { return !(*sub)->IsValid(); })) << c.want;
    s.SetHook({});
  }
}

// Code that frees what a handler uses can rely on the hook only if no handler call follows it. The
// second counter records any call that sees the hook as already run.
TEST_F(SubTest, DoneHookRunsOnceAfterTheLastHandlerCall) {
  std::atomic<int> done{0}, after{0}, calls{0};
  auto sub = nc->Subscribe("plain", [&](const rivu::MsgPtr&) {
    calls++;
    if (done) after++;
    // Slows the handler so that messages are likely to be still queued when Unsubscribe comes,
    // which is where a late call could slip through.
    base::SleepFor(1ms);
  });
  ASSERT_TRUE(sub.has_value());
  (*sub)->SetDoneHook([&] { done++; });
  for (int i = 0; i < 50; i++) ASSERT_FALSE(nc->Publish("plain", "x"));
  ASSERT_FALSE(nc->Flush());
  // Makes sure the handler has been running before the subscription is ended, so the test covers a
  // busy subscription.
  ASSERT_TRUE(Eventually([&] { return calls > 0; }));
  ASSERT_FALSE((*sub)->Unsubscribe());
  ASSERT_TRUE(Eventually([&] { return done == 1; }));
  base::SleepFor(30ms);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(after, 0);

  // An idle subscription runs it too: on unsubscribe, at the connection's
  // close, and at once when set after the close.
  std::atomic<int> idle{0};
  auto a = nc->Subscribe("idle.a", [](const rivu::MsgPtr&) {});
  auto b = nc->Subscribe("idle.b", [](const rivu::MsgPtr&) {});
  ASSERT_TRUE(a.has_value() && b.has_value());
  (*a)->SetDoneHook([&] { idle++; });
  (*b)->SetDoneHook([&] { idle++; });
  // The shared counter tells the three triggers apart by order: unsubscribing brings it to 1,
  // closing the connection to 2, and setting a hook afterwards to 3.
  ASSERT_FALSE((*a)->Unsubscribe());
  ASSERT_TRUE(Eventually([&] { return idle == 1; }));
  nc->Close();
  ASSERT_TRUE(Eventually([&] { return idle == 2; }));
  (*a)->SetDoneHook([&] { idle++; });
  ASSERT_TRUE(Eventually([&] { return idle == 3; }));
}

// -------------------------------------------------------------- fetch

TEST_F(SubTest, FetchRequests) {
  // A short default wait keeps the time-outs quick. The value is read at each fetch, as the change
  // to 5s further down affects a subscription that already exists.
  JsTestPeer::SetWait(*j, 300ms);
  auto push = j->SubscribeSync("orders.new");
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ((*push)->Fetch(1).error(), rivu::ErrTypeSubscription);
  auto sub = j->PullSubscribe("orders.new", "pull");
  ASSERT_TRUE(sub.has_value()) << ErrText(sub.error());
  EXPECT_EQ((*sub)->Fetch(0).error(), rivu::ErrInvalidArg);
  // A context without a deadline could wait forever, so it is refused rather than given the
  // default wait.
  EXPECT_EQ((*sub)->Fetch(1, {rivu::ContextOpt{base::Context::Background()}}).error(), rivu::ErrNoDeadlineContext);

  // An empty consumer: no_wait, 404, a waiting re-ask, then the time-out.
  s.ClearRequests();
  auto t0 = base::Now();
  auto none = (*sub)->Fetch(10);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), rivu::ErrTimeout);
  // Slightly below the 300ms wait to allow for timer slack, yet long enough to show that the first
  // "no messages" reply did not end the fetch.
  EXPECT_GE(base::Now() - t0, 250ms);
  auto rs = s.RequestsFor("$JS.API.CONSUMER.MSG.NEXT.ORDERS.pull");
  ASSERT_EQ(rs.size(), 2u);
  // The first request takes what is there at once. The second omits no_wait so that the server
  // holds it until messages come or it expires, and it still asks for all 10 because none had
  // arrived.
  EXPECT_EQ(json::parse(rs[0].data).value("no_wait", false), true);
  EXPECT_FALSE(json::parse(rs[1].data).contains("no_wait"));
  EXPECT_EQ(json::parse(rs[1].data)["batch"], 10);

  // Two of ten: returned without error when the wait ends.
  Publish(2);
  auto two = (*sub)->Fetch(10);
  ASSERT_TRUE(two.has_value()) << ErrText(two.error());
  EXPECT_EQ(two->size(), 2u);

  // A batch of one with the default wait.
  JsTestPeer::SetWait(*j, 5s);
  Publish(1);
  s.ClearRequests();
  auto one = (*sub)->Fetch(1);
  ASSERT_TRUE(one.has_value()) << ErrText(one.error());
  EXPECT_EQ((*one)[0]->Data, "m0");
  rs = s.RequestsFor("$JS.API.CONSUMER.MSG.NEXT.");
  ASSERT_EQ(rs.size(), 1u);
  json body = json::parse(rs[0].data);
  // A batch of one has nothing to collect in a first quick pass, so it goes straight to the
  // waiting form.
  EXPECT_FALSE(body.contains("no_wait"));
  EXPECT_EQ(body["batch"], 1);
  // In nanoseconds, between 4.9s and 4.99s for a wait of 5s. The request must expire on the server
  // a little before the client gives up, or a message could be sent to a fetch that has already
  // ended.
  EXPECT_LT(body["expires"].get<int64_t>(), 4990000000);
  EXPECT_GT(body["expires"].get<int64_t>(), 4900000000);
}

// Messages already queued are used first. Three are waiting and three are wanted, so no request
// goes to the server.
TEST_F(SubTest, FetchQueuedAndStatusReplies) {
  JsTestPeer::SetWait(*j, 300ms);
  auto sub = j->PullSubscribe("orders.new", "pull");
  ASSERT_TRUE(sub.has_value());
  std::string inbox = Deliver(*sub);
  s.ClearRequests();
  for (int i = 0; i < 3; i++) s.Deliver(inbox, Ack(i + 1, i + 1), "", "q");
  // Fetching before all three are queued would make the client ask the server for the rest and
  // spoil the check below.
  ASSERT_TRUE(Eventually([&] { return (*sub)->QueuedMsgs().value_or(0) == 3; }));
  auto q = (*sub)->Fetch(3);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->size(), 3u);
  EXPECT_TRUE(s.RequestsFor("$JS.API.CONSUMER.MSG.NEXT.").empty());

  // The description is in capitals here but in mixed case in the status table below, so the match
  // must ignore case. The reply has headers and no body, as a status must.
  s.SetHook([](const streamsim::Request& r) {
    if (r.subject.starts_with("$JS.API.CONSUMER.MSG.NEXT."))
      return streamsim::Answer::Replace("", "RIVU/1.0 409 CONSUMER DELETED\r\n\r\n");
    return streamsim::Answer::Pass();
  });
  EXPECT_EQ((*sub)->Fetch(1).error(), rivu::ErrConsumerDeleted);
  s.SetHook({});

  // The deletion was claimed by the hook and did not happen, so the consumer can still be looked
  // up.
  auto ci = (*sub)->ConsumerInfo();
  ASSERT_TRUE(ci.has_value()) << ErrText(ci.error());
  EXPECT_EQ(ci->Name, "pull");
  auto plain = nc->SubscribeSync("plain");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->ConsumerInfo().error(), rivu::ErrTypeSubscription);
}

// The second argument asks for statuses to be turned into errors. A 408 depends on the third: for
// a no_wait request it means that other requests are pending, otherwise that the wait ran out.
TEST(CheckMsg, StatusTable) {
  struct Case {
    std::string status, desc;
    bool noWait;
    base::Error want;
  } cases[] = {
      {"404", "", false, rivu::ErrNoMessages},
      {"408", "", true, rivu::ErrRequestsPending},
      {"408", "", false, rivu::ErrTimeout},
      {"409", "Consumer Deleted", false, rivu::ErrConsumerDeleted},
      {"409", "Leadership Change", false, rivu::ErrConsumerLeadershipChanged},
      {"503", "", false, rivu::ErrNoResponders},
  };
  for (auto& c : cases) {
    rivu::Msg m;
    m.Header.Set("Status", c.status);
    if (!c.desc.empty()) m.Header.Set("Description", c.desc);
    auto [usr, err] = rivu::checkMsg(m, true, c.noWait);
    EXPECT_FALSE(usr);
    EXPECT_EQ(err, c.want) << c.status << " " << c.desc;
    // With status checking off, the message is still recognised as not meant for the user, but no
    // error is made of it.
    EXPECT_EQ(rivu::checkMsg(m, false, false), std::make_pair(false, base::Error())) << c.status;
  }
  rivu::Msg m;
  m.Header.Set("Status", "409");
  m.Header.Set("Description", "Exceeded MaxWaiting");
  // A 409 with a description that has no error of its own passes the server's text on behind the
  // "rivu: " prefix.
  EXPECT_EQ(rivu::checkMsg(m, true, false).second.Text(), "rivu: Exceeded MaxWaiting");
  // A payload makes it a user message even with an error status in its headers.
  m.Data = "x";
  EXPECT_TRUE(rivu::checkMsg(m, true, false).first);
}

// Readers, heartbeat timers, resets and Unsubscribe at once.
TEST_F(SubTest, ResetsRaceUnsubscribe) {
  // Each round unsubscribes at another moment, from 5ms to 25ms after the start, so that it meets
  // resets and timer checks at different stages.
  for (int round = 0; round < 5; round++) {
    auto sub = j->Subscribe("orders.new", [](const rivu::MsgPtr&) {}, {rivu::OrderedConsumer(), Heartbeat(5ms)});
    ASSERT_TRUE(sub.has_value());
    base::WaitGroup wg;
    wg.Add(1);
    base::Go([&] {
      for (int i = 1; i < 40; i++) {
        // Read again on each turn because a reset changes the inbox. A null record means the
        // subscription has ended; the loop then stops but still reaches Done, so the wait below
        // returns.
        auto rec = JsTestPeer::Record(**sub);
        if (!rec) break;
        // Every third message carries 99 and forces a gap; the others carry 1, the number a new
        // consumer starts with. Resets therefore follow each other closely.
        s.Deliver(rec->deliver, Ack(i, i % 3 == 0 ? 99 : 1), "", "x");
        s.Deliver(rec->deliver, "", kIdle, "");
        base::SleepFor(1ms);
      }
      wg.Done();
    });
    base::SleepFor(std::chrono::milliseconds(5 * round + 5));
    (void)(*sub)->Unsubscribe();
    // The sender uses sub and wg of this round by reference, so it has to finish before the round
    // ends.
    wg.Wait();
  }
  EXPECT_TRUE(nc->IsConnected());
}

}  // namespace
}  // namespace jstest
