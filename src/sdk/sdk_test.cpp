/*
 * Checks the SDK's builders, subscriptions, options and queue requests through their public
 * setters, `Validate` and `Send`, with no server involved. Builders made without a transport must
 * fail with one fixed error, while those given a `RecordingTransport` hand themselves to it and
 * return its answer. The remaining tests look at state directly: which setters copy or share a
 * map, how `Complete` fills a missing client id from `Options`, and which problem `Validate`
 * reports first. Expected error texts are compared in full, so rewording a message breaks a test
 * here.
 */
#include "sdk/sdk.h"

#include <gtest/gtest.h>

#include "sdk/queue.h"
#include "sdk/test_transport.h"

namespace torvan::sdk {
namespace {

const char kNoTransport[] = "no transport layer defined, create object with client instance";

// Builders reach `Send` with no transport behind them. Those whose `Send` returns a plain `Error`
// are read with `Text()`, the others through the `error()` of their `Result`.
TEST(BuilderTest, SendWithoutTransportFails) {
  Context ctx;
  EXPECT_EQ(Event().Send(ctx).Text(), kNoTransport);
  EXPECT_EQ(EventStore().Send(ctx).error().Text(), kNoTransport);
  EXPECT_EQ(Command().Send(ctx).error().Text(), kNoTransport);
  EXPECT_EQ(Query().Send(ctx).error().Text(), kNoTransport);
  EXPECT_EQ(Response().Send(ctx).Text(), kNoTransport);
  // The text alone would also match a lookalike error; `Is` checks that callers can test for
  // `ErrNoTransportLayer` itself.
  EXPECT_TRUE(Event().Send(ctx).Is(ErrNoTransportLayer));
  EXPECT_EQ(QueueMessage().Send(ctx).error().Text(), kNoTransport);
  EXPECT_EQ(ReceiveQueueMessagesRequest().Send(ctx).error().Text(), kNoTransport);
  EXPECT_EQ(AckAllQueueMessagesRequest().Send(ctx).error().Text(), kNoTransport);
  EXPECT_EQ(StreamQueueMessage().Next(ctx, 1, 1).error().Text(), kNoTransport);
}

// Records what reached it; answers from the builder unchanged.
class RecordingTransport : public testing::StubTransport {
 public:
  // Kept as a copy, so the test can inspect the command after `Send` has returned.
  Command got_command;
  Error SendEvent(const Context&, const Event& e) override {
    // The channel is put into the error so that one return value proves both that the event
    // arrived and that the error travelled back.
    return Error::New("seen " + e.Channel);
  }
  Result<CommandResponse> SendCommand(const Context&, const Command& c) override {
    got_command = c;
    CommandResponse r;
    // Echoing the id ties the response to the very command that was sent.
    r.CommandId = c.Id;
    return r;
  }
};

TEST(BuilderTest, SendHandsTheWholeBuilderToTheTransport) {
  auto t = std::make_shared<RecordingTransport>();
  Context ctx;
  EXPECT_EQ(Event(t).SetChannel("c1").Send(ctx).Text(), "seen c1");  // errors come back unchanged
  Command c(t);
  c.SetId("id1").SetChannel("ch").SetTimeout(std::chrono::seconds(2)).AddTag("k", "v");
  // `AddTrace` returns the new trace, not the command, so the attribute lands on the trace and
  // this chain has to stay apart from the setters above.
  c.AddTrace("span").AddInt64Attribute("n", 1);
  auto r = c.Send(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CommandId, "id1");
  EXPECT_EQ(t->got_command.Timeout, std::chrono::seconds(2));
  EXPECT_EQ(t->got_command.Tags, (Tags{{"k", "v"}}));
  ASSERT_TRUE(t->got_command.trace());
  EXPECT_EQ(t->got_command.trace()->Name, "span");
}

TEST(BuilderTest, TagsAndTraces) {
  Tags mine{{"a", "1"}};
  Event e;
  e.SetTags(mine);
  auto shared = std::make_shared<Tags>(mine);
  Response resp;
  resp.SetTags(shared);
  // Both maps grow only after they were handed over, so the sizes below tell a copy (still 1) from
  // a shared map (now 2).
  mine["b"] = "2";
  (*shared)["b"] = "2";
  EXPECT_EQ(e.Tags.size(), 1u);         // a copy
  EXPECT_EQ(resp.Tags->size(), 2u);     // the caller's own map

  Query q;
  // Adding a key twice overwrites it: "x" ends as "2" and the map keeps one entry.
  q.AddTag("x", "1").AddTag("x", "2");
  EXPECT_EQ(q.Tags, (Tags{{"x", "2"}}));
  q.SetTags({{"y", "1"}});
  EXPECT_EQ(q.Tags, (Tags{{"y", "1"}}));  // SetTags after AddTag drops the added tag

  q.AddTrace("first");
  // A second `AddTrace` replaces the first trace, so the reference used from here on is the one
  // returned by this call.
  Trace& t = q.AddTrace("second");
  t.AddStringAttribute("k", "v").AddBoolAttribute("k", true).AddAnnotation(WallTime{}, "note");
  EXPECT_EQ(q.trace()->Name, "second");
  ASSERT_EQ(q.trace()->attributes().size(), 2u);  // the same key may repeat
  // Attributes keep the order of insertion, so index 1 is the later one. `std::get<bool>` also
  // checks the stored type, as it throws when the variant holds another.
  EXPECT_EQ(std::get<bool>(q.trace()->attributes()[1].value), true);
  EXPECT_EQ(q.trace()->annotation().message, "note");
}

TEST(SubscriptionTest, CompleteAndValidate) {
  Options with_id, without_id;
  with_id.SetClientId("opt-client");

  // A client id set on the subscription wins over the one in the options; `Complete` fills in only
  // an empty one.
  EventsSubscription keep{"ch", "", "mine"};
  EXPECT_EQ(keep.Complete(with_id).ClientId, "mine");
  EventsSubscription empty{"ch", "", ""};
  // With no id on either side `Complete` leaves the field empty, and it is `Validate` that reports
  // it.
  EXPECT_EQ(empty.Complete(without_id).Validate().Text(), "events subscription must have a clientId");

  struct Case {
    Error got;
    std::string want;
  };
  EventsStoreSubscription es_none;
  EventsStoreSubscription es_no_type{"ch", "", "c", nullptr};
  EventsStoreSubscription es_ok{"ch", "g", "c", StartFromSequence(5)};
  // An empty `want` means the subscription is valid. Where several fields are missing, as in the
  // queries case with three empty strings, the channel is reported first. An empty group is
  // accepted.
  const Case cases[] = {
      {es_none.Validate(), "events store subscription must have a channel"},
      {es_no_type.Validate(), "events store subscription must have a subscription type"},
      {es_ok.Validate(), ""},
      {CommandsSubscription{"", "", "c"}.Validate(), "commands subscription must have a channel"},
      {CommandsSubscription{"ch", "", ""}.Validate(), "commands subscription must have a clientId"},
      {QueriesSubscription{"", "", ""}.Validate(), "queries subscription must have a channel"},
      {QueriesSubscription{"ch", "", "c"}.Validate(), ""},
      {EventsSubscription{"", "", "c"}.Validate(), "events subscription must have a channel"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.Text(), c.want);

  SubscriptionOption o;
  es_ok.SubscriptionType->apply(o);
  EXPECT_EQ(o.kind, 4);
  EXPECT_EQ(o.value, 5);
  // The same option object is applied to again, so both fields must be overwritten: kind 4 with
  // value 5 becomes 6 with 90, the delta counted in whole seconds.
  StartFromTimeDelta(std::chrono::seconds(90))->apply(o);
  EXPECT_EQ(o.kind, 6);
  EXPECT_EQ(o.value, 90);
}

TEST(OptionsTest, Validate) {
  struct Case {
    Options o;
    std::string want;
  };
  // Options without a transport type are checked for host and port, as with gRPC, while REST needs
  // only its URI. The cast value 2 reaches the answer for an unknown type even though host and
  // port are set.
  const Case cases[] = {
      {Options().SetTransportType(TransportType::kGRPC).SetPort(50000), "invalid host"},
      {Options().SetHost("h"), "invalid port"},
      {Options().SetHost("h").SetPort(-1), "invalid port"},
      {Options().SetHost("h").SetPort(50000), ""},
      {Options().SetTransportType(TransportType::kREST), "invalid address uri"},
      {Options().SetTransportType(TransportType::kREST).SetRestUri("http://x"), ""},
      {Options().SetTransportType(static_cast<TransportType>(2)).SetHost("h").SetPort(1),
       "no transport type was set"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.o.Validate().Text(), c.want);
}

TEST(QueueBuilderTest, PolicySettersAndRequestChecks) {
  QueueMessage m;
  // The first policy setter creates the policy, and the fields it does not name start at zero.
  m.SetPolicyDelaySeconds(30);
  ASSERT_TRUE(m.Policy);
  EXPECT_EQ(m.Policy->DelaySeconds, 30);
  EXPECT_EQ(m.Policy->ExpirationSeconds, 0);
  EXPECT_EQ(m.Policy->MaxReceiveCount, 0);
  // 0x100000005 is 2^32 + 5, so keeping the low 32 bits leaves 5.
  m.SetPolicyMaxReceiveCount(0x100000005LL);  // stored as signed 32-bit
  EXPECT_EQ(m.Policy->MaxReceiveCount, 5);
  // Each setter fills in its field of the one policy, keeping the others.
  m.SetPolicyExpirationSeconds(60).SetPolicyMaxReceiveQueue("dead");
  EXPECT_EQ(m.Policy->DelaySeconds, 30);
  EXPECT_EQ(m.Policy->MaxReceiveCount, 5);
  EXPECT_EQ(m.Policy->ExpirationSeconds, 60);
  EXPECT_EQ(m.Policy->MaxReceiveQueue, "dead");
  QueueMessage fresh;
  fresh.SetPolicyMaxReceiveQueue("dead");
  ASSERT_TRUE(fresh.Policy);
  EXPECT_EQ(fresh.Policy->ExpirationSeconds, 0);
  // SetTags replaces the map with a copy; AddTag adds to it.
  sdk::Tags tags{{"a", "1"}};
  m.AddTag("old", "x").SetTags(tags).AddTag("b", "2");
  tags["c"] = "3";
  EXPECT_EQ(m.Tags.size(), 2u);
  EXPECT_EQ(m.Tags.count("old"), 0u);
  EXPECT_EQ(m.Tags["a"], "1");
  EXPECT_EQ(m.Tags["b"], "2");
  // The trailing space belongs to the expected text.
  EXPECT_EQ(m.Ack().Text(), "non-stream mode queue message ");
  EXPECT_EQ(m.Reject().Text(), "non-stream mode queue message ");
  EXPECT_EQ(m.Resend("other").Text(), "non-stream mode queue message ");

  Options o;
  o.SetClientId("opt");
  ReceiveQueueMessagesRequest r;
  r.SetChannel("q").Complete(o);
  EXPECT_EQ(r.ClientID, "opt");
  // Each setter call below removes one complaint and uncovers the next, which pins the order of
  // the checks: wait time before number of messages.
  EXPECT_EQ(r.Validate().Text(), "request must have a wait time seconds >0");
  r.SetWaitTimeSeconds(1);
  EXPECT_EQ(r.Validate().Text(), "request must have a max number of messages >0");
  r.SetMaxNumberOfMessages(0x100000000LL);  // signed 32-bit: 0
  EXPECT_EQ(r.Validate().Text(), "request must have a max number of messages >0");
  r.SetMaxNumberOfMessages(10).SetIsPeak(true);
  EXPECT_EQ(r.Validate().Text(), "");
  EXPECT_TRUE(r.IsPeak);
  EXPECT_EQ(ReceiveQueueMessagesRequest().Validate().Text(), "request must have a channel");

  AckAllQueueMessagesRequest a;
  a.SetChannel("q").SetClientId("c");
  EXPECT_EQ(a.Validate().Text(), "queues subscription must have a wait time seconds >0");
  // The wait time is missing here too, yet the client id is reported first.
  EXPECT_EQ(AckAllQueueMessagesRequest().SetChannel("q").Validate().Text(),
            "ack all must have a clientId");
}

TEST(QueueBuilderTest, QueuesInfoJSONKeys) {
  QueuesInfo q;
  q.TotalQueues = 1;
  // Each field gets a different number, so two swapped keys would show in the JSON below.
  q.Queues.push_back({"q1", 2, 3, 4, 5, 6, 7, 8, 9});
  // The totals stay 0 although the queue has counts: they are written as stored, not summed, and
  // zero fields are not left out.
  EXPECT_EQ(MarshalJSON(q),
            R"({"delivered":0,"queues":[{"bytes":3,"delivered":9,"first_sequence":4,"last_sequence":5,)"
            R"("messages":2,"name":"q1","sent":6,"subscribers":7,"waiting":8}],"sent":0,"total_queues":1,"waiting":0})");
}

}  // namespace
}  // namespace torvan::sdk
