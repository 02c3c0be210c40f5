/*
 * Exercises the validators, the entry length checks, the subscription options and the event
 * decoder, mostly through tables of input and expected error. Small builders make records that are
 * valid apart from what a case changes, and Text turns each result into a string so that failures
 * print readably. Many cases break one rule while satisfying the earlier ones, which pins the
 * order of the tests as well as their outcome. The option tests apply the parsed options to a
 * fresh record and look at the result.
 */
#include "pkg/client/validate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "pkg/entities/errors.h"

namespace torvan::pkg::client {
namespace {

namespace ent = torvan::pkg::entities;
using ST = pb::Subscribe_EventsStoreType;
using Kind = pb::Subscribe_SubscribeType;

// No error becomes "ok", so success and failure are compared the same way. Errors are matched by
// their text, not by identity.
std::string Text(const base::Error& e) { return e ? e.Text() : "ok"; }

// An empty `body` argument leaves the Body field untouched, so the case sees an event that never
// had one.
pb::Event Ev(std::string client, std::string channel, std::string meta, std::string body = "") {
  pb::Event e;
  e.ClientID = std::move(client);
  e.Channel = std::move(channel);
  e.Metadata = std::move(meta);
  if (!body.empty()) e.Body = body;
  return e;
}

// Several rows break more than one rule to fix the order: "a b.*" has a blank and a wildcard and
// must report the blank, and " a " has no content either but must fail on its channel first.
TEST(Validate, Events) {
  struct Case {
    pb::Event e;
    base::Error want;
  } cases[] = {
      {Ev("", "", ""), ent::ErrInvalidClientID},  // first rule wins
      {Ev("c", "", "m"), ent::ErrInvalidChannel},
      {Ev("c", "a.", "m"), ent::ErrInvalidEndOfChannel},
      {Ev("c", "a b.*", "m"), ent::ErrInvalidWhitespace},
      {Ev("c", "a.*", "m"), ent::ErrInvalidWildcards},
      {Ev("c", "a.>", "m"), ent::ErrInvalidWildcards},
      {Ev("c", " a ", ""), ent::ErrInvalidWhitespace},  // no trimming
      {Ev("c", "a", ""), ent::ErrMessageEmpty},
      {Ev("c", "a.b", "m"), {}},
      {Ev("c", "a.b", "", "body"), {}},
  };
  // The channel is printed on failure because it is what tells most rows apart.
  for (auto& c : cases) EXPECT_EQ(Text(ValidateEventMessage(c.e)), Text(c.want)) << c.e.Channel;
}

// Queue names fold all their shape rules into one error, unlike event channels, so the five bad
// names expect the same text from both validators.
TEST(Validate, QueueMessagesAndReceiveRequests) {
  for (std::string ch : {"", "q.", "q r", "q.*", "q.>"}) {
    pb::QueueMessage m;
    m.ClientID = "c";
    m.Channel = ch;
    // A body is set so that the channel is the only thing wrong with the message.
    m.Body = "b";
    EXPECT_EQ(Text(ValidateQueueMessage(m)), Text(ent::ErrInvalidQueueName)) << ch;
    pb::ReceiveQueueMessagesRequest r;
    r.ClientID = "c";
    r.Channel = ch;
    EXPECT_EQ(Text(ValidateReceiveQueueMessageRequest(r)), Text(ent::ErrInvalidQueueName)) << ch;
  }
  // This message starts with two faults, no client id and no content. Filling in one field at a
  // time shows the next rule in turn until the message passes.
  pb::QueueMessage m;
  m.Channel = "q";
  EXPECT_EQ(Text(ValidateQueueMessage(m)), Text(ent::ErrInvalidClientID));
  m.ClientID = "c";
  EXPECT_EQ(Text(ValidateQueueMessage(m)), Text(ent::ErrMessageEmpty));
  // Metadata without a body is enough to count as content.
  m.Metadata = "x";
  EXPECT_EQ(Text(ValidateQueueMessage(m)), "ok");
  pb::ReceiveQueueMessagesRequest r;
  r.Channel = "q";
  EXPECT_EQ(Text(ValidateReceiveQueueMessageRequest(r)), Text(ent::ErrInvalidClientID));
  r.ClientID = "c";
  EXPECT_EQ(Text(ValidateReceiveQueueMessageRequest(r)), "ok");
}

// The defaults give a subscription with client "c", no start type and an empty group, so a case
// names only what it changes. The client comes last because few cases need to clear it.
pb::Subscribe Sub(std::string channel, ST type = ST::EventsStoreTypeUndefined, int64_t value = 0,
                  std::string client = "c") {
  pb::Subscribe s;
  s.ClientID = std::move(client);
  s.Channel = std::move(channel);
  s.EventsStoreTypeData = type;
  s.EventsStoreTypeValue = value;
  return s;
}

// The same channel can pass for one kind and fail for the other: "a.*" is fine for Events and
// refused for EventsStore. The rows with type 7 and with StartFromFirst at -7 show that types
// without a value rule accept what they are given.
TEST(Validate, Subscriptions) {
  struct Case {
    pb::Subscribe s;
    Kind kind;
    base::Error want;
  } cases[] = {
      {Sub("a", ST::StartNewOnly, 0, ""), Kind::Events, ent::ErrInvalidClientID},
      {Sub(""), Kind::Events, ent::ErrInvalidChannel},
      {Sub("a."), Kind::Events, ent::ErrInvalidEndOfChannel},
      {Sub("a b"), Kind::Events, ent::ErrInvalidWhitespace},
      {Sub("a.*"), Kind::Events, {}},
      {Sub("a.>"), Kind::Events, {}},
      {Sub("a", ST::StartFromLast), Kind::Events, ent::ErrInvalidEventStoreParams},
      {Sub("a", ST::EventsStoreTypeUndefined, 5), Kind::Events, {}},  // the value alone is not looked at
      {Sub("a.*", ST::StartNewOnly), Kind::EventsStore, ent::ErrInvalidWildcards},
      {Sub("a"), Kind::EventsStore, ent::ErrInvalidSubscriptionType},
      {Sub("a", ST::StartAtSequence, 0), Kind::EventsStore, ent::ErrInvalidStartSequenceValue},
      {Sub("a", ST::StartAtSequence, -1), Kind::EventsStore, ent::ErrInvalidStartSequenceValue},
      {Sub("a", ST::StartAtTime, 0), Kind::EventsStore, ent::ErrInvalidStartAtTimeValue},
      {Sub("a", ST::StartAtTimeDelta, 0), Kind::EventsStore, ent::ErrInvalidStartAtTimeDeltaValue},
      {Sub("a", ST::StartAtSequence, 10), Kind::EventsStore, {}},
      {Sub("a", ST::StartFromFirst, -7), Kind::EventsStore, {}},
      {Sub("a", static_cast<ST>(7), 0), Kind::EventsStore, {}},
  };
  // The type number is printed as well, since many rows share the channel "a".
  for (auto& c : cases)
    EXPECT_EQ(Text(ValidateSubscriptionToEvents(c.s, c.kind)), Text(c.want))
        << c.s.Channel << " type " << static_cast<int>(c.s.EventsStoreTypeData);

  EXPECT_EQ(Text(ValidateSubscriptionToRequests(Sub("orders.*"))), "ok");
  // A start type is ignored for request subscriptions, whereas an Events subscription would refuse
  // it.
  EXPECT_EQ(Text(ValidateSubscriptionToRequests(Sub("orders.>", ST::StartFromLast))), "ok");
  EXPECT_EQ(Text(ValidateSubscriptionToRequests(Sub("a", ST::StartNewOnly, 0, ""))), Text(ent::ErrInvalidClientID));
  EXPECT_EQ(Text(ValidateSubscriptionToRequests(Sub(""))), Text(ent::ErrInvalidChannel));
  EXPECT_EQ(Text(ValidateSubscriptionToRequests(Sub("a."))), Text(ent::ErrInvalidEndOfChannel));
  EXPECT_EQ(Text(ValidateSubscriptionToRequests(Sub("a b"))), Text(ent::ErrInvalidWhitespace));
}

TEST(Validate, RequestsAndResponses) {
  // Starts from a request that passes and lets `f` spoil it, so an error can come only from what
  // the lambda changed.
  auto req = [](std::function<void(pb::Request&)> f) {
    pb::Request r;
    r.ClientID = "c";
    r.Channel = "a";
    r.Timeout = 1000;
    r.Body = "b";
    f(r);
    return Text(ValidateRequest(r));
  };
  EXPECT_EQ(req([](pb::Request&) {}), "ok");
  // With both names cleared, the client id must be reported, as it is tested first.
  EXPECT_EQ(req([](pb::Request& r) { r.ClientID.clear(), r.Channel.clear(); }), Text(ent::ErrInvalidClientID));
  EXPECT_EQ(req([](pb::Request& r) { r.Channel.clear(); }), Text(ent::ErrInvalidChannel));
  EXPECT_EQ(req([](pb::Request& r) { r.Channel = "a."; }), Text(ent::ErrInvalidEndOfChannel));
  EXPECT_EQ(req([](pb::Request& r) { r.Channel = "a b"; }), Text(ent::ErrInvalidWhitespace));
  EXPECT_EQ(req([](pb::Request& r) { r.Channel = "a.>"; }), Text(ent::ErrInvalidWildcards));
  EXPECT_EQ(req([](pb::Request& r) { r.Timeout = 0; }), Text(ent::ErrInvalidSetTimeout));
  EXPECT_EQ(req([](pb::Request& r) { r.Timeout = -5; }), Text(ent::ErrInvalidSetTimeout));
  // Metadata was never set, so dropping the body leaves the request without content.
  EXPECT_EQ(req([](pb::Request& r) { r.Body.SetNil(); }), Text(ent::ErrRequestEmpty));
  // CacheTTL stays at its default here, which must be refused once a key is present.
  EXPECT_EQ(req([](pb::Request& r) { r.CacheKey = "k"; }), Text(ent::ErrInvalidCacheTTL));
  EXPECT_EQ(req([](pb::Request& r) { r.CacheKey = "k", r.CacheTTL = 10; }), "ok");
  EXPECT_EQ(req([](pb::Request& r) { r.CacheTTL = -3; }), "ok");  // no key: TTL not looked at

  // The same scheme for responses. The base record has no body or metadata, which shows that a
  // response needs neither.
  auto resp = [](std::function<void(pb::Response&)> f) {
    pb::Response r;
    r.ClientID = "c";
    r.ReplyChannel = "_INBOX.x";
    r.RequestID = "id";
    f(r);
    return Text(ValidateResponse(r));
  };
  EXPECT_EQ(resp([](pb::Response&) {}), "ok");
  EXPECT_EQ(resp([](pb::Response& r) { r.ClientID.clear(); }), Text(ent::ErrInvalidClientID));
  EXPECT_EQ(resp([](pb::Response& r) { r.ReplyChannel.clear(); }), Text(ent::ErrInvalidChannel));
  EXPECT_EQ(resp([](pb::Response& r) { r.ReplyChannel = "x."; }), Text(ent::ErrInvalidEndOfChannel));
  EXPECT_EQ(resp([](pb::Response& r) { r.ReplyChannel = "x y"; }), Text(ent::ErrInvalidWhitespace));
  EXPECT_EQ(resp([](pb::Response& r) { r.ReplyChannel = "x.*"; }), Text(ent::ErrInvalidWildcards));
  EXPECT_EQ(resp([](pb::Response& r) { r.RequestID.clear(); }), Text(ent::ErrInvalidRequestID));
}

// Names at and past their bounds, through the entry check and through the
// validator the name's client runs.
TEST(Validate, NameBoundsAndStoredChannels) {
  // Each bound comes as a pair, the last accepted length and the first refused one: 1024 and 1025
  // bytes for names, 240 and 241 for stored channels.
  const std::string name(kMaxNameBytes, 'n'), longName(kMaxNameBytes + 1, 'n');
  const std::string stored(kMaxStoredChannelBytes, 's'), longStored(kMaxStoredChannelBytes + 1, 's');
  // The prefix "events:a;" takes 9 bytes and the filler 1015, which makes exactly 1024. Adding one
  // more "r" tips it over.
  const std::string route = "events:a;" + std::string(kMaxNameBytes - 9, 'r');  // a route string at its bound
  struct Case {
    std::string what;
    // The call is deferred to the loop below. The lambdas capture the strings above by reference,
    // which works because the table runs in the same scope.
    std::function<base::Error()> check;
    base::Error want;
  } cases[] = {
      {"event channel at bound", [&] { return ValidateEventMessage(Ev("c", name, "m")); }, {}},
      {"event channel", [&] { return ValidateEventMessage(Ev("c", longName, "m")); }, ErrChannelTooLong},
      {"event client", [&] { return ValidateEventMessage(Ev(longName, "a", "m")); }, ErrClientIDTooLong},
      {"entry event route string", [&] { return CheckNameBounds(Ev("c", route, "m"), true); }, {}},
      {"entry event long route", [&] { return CheckNameBounds(Ev("c", route + "r", "m"), false); }, ErrChannelTooLong},
      {"store channel at bound", [&] { return ValidateEventsStoreMessage(Ev("c", stored, "m")); }, {}},
      {"store channel", [&] { return ValidateEventsStoreMessage(Ev("c", longStored, "m")); }, ErrStoredChannelTooLong},
      {"entry store channel", [&] { return CheckNameBounds(Ev("c", longStored, "m"), true); }, ErrStoredChannelTooLong},
      {"entry events channel", [&] { return CheckNameBounds(Ev("c", longStored, "m"), false); }, {}},
      {"store a..b", [&] { return ValidateEventsStoreMessage(Ev("c", "a..b", "m")); }, ErrInvalidStoredChannel},
      {"store .a", [&] { return ValidateEventsStoreMessage(Ev("c", ".a", "m")); }, ErrInvalidStoredChannel},
      {"store a/b", [&] { return ValidateEventsStoreMessage(Ev("c", "a/b", "m")); }, ErrInvalidStoredChannel},
      {"store a. keeps 119", [&] { return ValidateEventsStoreMessage(Ev("c", "a.", "m")); }, ent::ErrInvalidEndOfChannel},
      {"events a..b", [&] { return ValidateEventMessage(Ev("c", "a..b", "m")); }, {}},
      {"queue at bound", [&] { return ValidateQueueName(stored); }, {}},
      {"queue", [&] { return ValidateQueueName(longStored); }, ErrQueueNameTooLong},
      {"queue a..b", [&] { return ValidateQueueName("a..b"); }, ent::ErrInvalidQueueName},
      {"queue .a", [&] { return ValidateQueueName(".a"); }, ent::ErrInvalidQueueName},
      {"queue a/b", [&] { return ValidateQueueName("a/b"); }, ent::ErrInvalidQueueName},
      {"subscription group", [&] { auto s = Sub("a"); s.Group = longName; return ValidateSubscriptionToRequests(s); }, ErrGroupTooLong},
      {"subscription pattern", [&] { return ValidateSubscriptionToEvents(Sub(longName + ".>"), Kind::Events); }, ErrChannelTooLong},
      {"store subscription", [&] { return ValidateSubscriptionToEvents(Sub(longStored, ST::StartNewOnly), Kind::EventsStore); }, ErrStoredChannelTooLong},
      {"store subscription a..b", [&] { return ValidateSubscriptionToEvents(Sub("a..b", ST::StartNewOnly), Kind::EventsStore); }, ErrInvalidStoredChannel},
      {"entry dead letter", [&] {
         // The message has no content, yet only the length error is expected, because the entry
         // check does not look at content.
         pb::QueueMessage m;
         m.ClientID = "c", m.Channel = "q";
         m.Policy.emplace().MaxReceiveQueue = longStored;
         return CheckNameBounds(m);
       }, ErrQueueNameTooLong},
      {"entry re-queue", [&] {
         pb::QueuesDownstreamRequest r;
         r.ClientID = "c", r.Channel = "q", r.ReQueueChannel = longStored;
         return CheckNameBounds(r);
       }, ErrQueueNameTooLong},
      {"entry modified message", [&] {
         // The outer channel is empty and passes with length 0, so the error must come from the
         // nested message's client id.
         pb::StreamQueueMessagesRequest r;
         r.ClientID = "c";
         r.ModifiedMessage.emplace().ClientID = longName;
         return CheckNameBounds(r);
       }, ErrClientIDTooLong},
      {"entry batch", [&] {
         // The first message is within bounds and the second is not, which proves that the loop
         // goes past the first. The client ids are left empty, since a length check accepts that.
         pb::QueueMessagesBatchRequest b;
         b.Messages.emplace_back().Channel = "q";
         b.Messages.emplace_back().Channel = longStored;
         return CheckNameBounds(b);
       }, ErrQueueNameTooLong},
      {"request client", [&] {
         // Everything but the client id is valid, because ValidateRequest tests lengths last and
         // another fault would hide this error.
         pb::Request r;
         r.ClientID = longName, r.Channel = "a", r.Timeout = 1, r.Body = "b";
         return ValidateRequest(r);
       }, ErrClientIDTooLong},
  };
  for (auto& c : cases) EXPECT_EQ(Text(c.check()), Text(c.want)) << c.what;
}

// Applies the options in list order to one default record. The call sits inside EXPECT_FALSE,
// which runs each option and also checks that it returned no error.
divo::SubscriptionOptions Apply(const std::vector<divo::SubscriptionOption>& opts) {
  divo::SubscriptionOptions o;
  for (auto& f : opts) EXPECT_FALSE(f(o));
  return o;
}

// Covers the durable name, each start type and the times worked out from the clock. Most checks
// look at the applied record rather than the option list, since options are opaque functions.
TEST(ParseSubscriptionRequest, DurableNameAndStartPositions) {
  using P = divo::pb::StartPosition;
  auto s = Sub("orders", ST::StartAtSequence, 10);
  s.Group = "g1";
  auto o = Apply(ParseSubscriptionRequest(s));
  EXPECT_EQ(o.DurableName, "orders-g1");
  EXPECT_EQ(o.StartAt, P::SequenceStart);
  EXPECT_EQ(o.StartSequence, 10u);

  // Sub leaves the group empty, so the name ends in the hyphen.
  EXPECT_EQ(Apply(ParseSubscriptionRequest(Sub("orders", ST::StartNewOnly))).DurableName, "orders-");
  struct Case {
    ST type;
    P want;
    // The expected list size: 2 is the durable name plus a start option, 1 the durable name alone.
    // In the second case NewOnly is the default of the options record.
    size_t count;
  } cases[] = {
      {ST::StartNewOnly, P::NewOnly, 2},           {ST::StartFromFirst, P::First, 2},
      {ST::StartFromLast, P::LastReceived, 2},     {static_cast<ST>(7), P::NewOnly, 1},
      {ST::EventsStoreTypeUndefined, P::NewOnly, 1},
  };
  for (auto& c : cases) {
    auto list = ParseSubscriptionRequest(Sub("a", c.type));
    EXPECT_EQ(list.size(), c.count);
    EXPECT_EQ(Apply(list).StartAt, c.want) << static_cast<int>(c.type);
  }

  using namespace std::chrono;
  // Taken before the options are applied, so the start time is computed slightly later; the 2000
  // ms tolerance below absorbs the gap.
  auto now = system_clock::now();
  auto delta = Apply(ParseSubscriptionRequest(Sub("a", ST::StartAtTimeDelta, 60)));
  EXPECT_EQ(delta.StartAt, P::TimeDeltaStart);
  // A delta of 60 seconds must lie about 60000 ms back, which also shows that the value is read as
  // seconds.
  EXPECT_NEAR(duration_cast<milliseconds>(now - delta.StartTime).count(), 60000, 2000);

  auto at = now - hours(1);
  int64_t ns = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  auto atTime = Apply(ParseSubscriptionRequest(Sub("a", ST::StartAtTime, ns)));
  // A point in time is passed on as a delta, so the position reads TimeDeltaStart and not a type
  // of its own.
  EXPECT_EQ(atTime.StartAt, P::TimeDeltaStart);
  // Compared with the requested moment, an hour ago, so the difference should be close to zero.
  EXPECT_NEAR(duration_cast<milliseconds>(atTime.StartTime - at).count(), 0, 2000);

  // A delta in seconds too large for nanoseconds does not wrap into the future.
  auto huge = Apply(ParseSubscriptionRequest(Sub("a", ST::StartAtTimeDelta, INT64_MAX)));
  // The delta is cut to 9223372036 seconds, about 292 years, so the start must fall before `now`.
  EXPECT_LT(huge.StartTime, now);
}

// Sends an event through Marshal and back. ClientID and Store are set too, though the conversion
// does not copy them.
TEST(UnmarshalToEventReceive, CarriesTheEventFields) {
  pb::Event e = Ev("client", "ch", "meta", "body");
  e.EventID = "id1";
  e.Store = true;
  e.Tags["k"] = "v";
  auto r = UnmarshalToEventReceive(e.Marshal());
  // ASSERT ends the test on failure, so the lines below never read a missing value.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->EventID, "id1");
  EXPECT_EQ(r->Channel, "ch");
  EXPECT_EQ(r->Metadata, "meta");
  EXPECT_EQ(r->Body, "body");
  EXPECT_EQ(r->Tags.at("k"), "v");
  EXPECT_EQ(r->Timestamp, 0);
  EXPECT_EQ(r->Sequence, 0u);
  // In the protobuf wire format a set high bit means that another byte follows, so this input ends
  // inside its first tag and must give an error.
  EXPECT_FALSE(UnmarshalToEventReceive(std::string("\xff\xff\xff", 3)).has_value());
}

}  // namespace
}  // namespace torvan::pkg::client
