/*
 * Builds small chains around stub base members and checks which calls get through, what is
 * answered, and what is logged or counted. The stubs are lambdas that count calls or return fixed
 * answers, while LogCapture and TestExporter collect the side effects; Flush is called before
 * metric values are read. The storage probe is tested with made-up disk readings, and for its log
 * spacing with explicit times, so no test has to wait. The access helpers are checked with lists
 * of names that must match and near misses that must not.
 */
#include "services/array/decorators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/array/access.h"
#include "services/array/receivers.h"
#include "services/array/storage_probe.h"
#include "services/array/testing.h"
#include "services/metrics/testing.h"

namespace torvan::services::array {
namespace {

using metrics::testing::TestExporter;
using namespace std::chrono_literals;

// Fixes the nesting that the other tests and the service depend on: Chain wraps the base in list
// order, so the first decorator sits next to it and the last one is entered first.
TEST(ArrayChain, LastDecoratorIsOutermost) {
  std::vector<std::string> calls;
  auto tag = [&](std::string name) -> Decorator<EventsSender> {
    // `name` is copied because the returned functions outlive the call to `tag`. `calls` can be
    // held by reference, since it lives as long as the test.
    return [&calls, name](std::shared_ptr<EventsSender> next) {
      return MakeEventsSenderFunc([&calls, name, next](const base::Context& ctx, pb::Event& e) {
        calls.push_back(name);
        return next->SendEvents(ctx, e);
      });
    };
  };
  auto base = MakeEventsSenderFunc([&](const base::Context&, pb::Event& e) -> base::Result<pb::Result> {
    calls.push_back("client");
    pb::Result r;
    r.EventID = e.EventID;
    return r;
  });
  auto s = Chain<EventsSender>(base, {tag("first"), tag("second"), tag("third")});
  pb::Event e;
  e.EventID = "id-1";
  auto r = s->SendEvents({}, e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->EventID, "id-1");
  // Each tag records itself before calling `next`, so the list reads from the outermost member
  // inwards.
  EXPECT_EQ(calls, (std::vector<std::string>{"third", "second", "first", "client"}));
}

// The TTL of 60000 ms is far longer than the test runs, so a repeated query isn't a miss merely
// because its entry expired.
pb::Request Query(std::string channel, std::string id, std::string key) {
  pb::Request q;
  q.RequestTypeData = pb::Request_RequestType::Query;
  q.ClientID = "asker";
  q.Channel = std::move(channel);
  q.RequestID = std::move(id);
  q.CacheKey = std::move(key);
  q.CacheTTL = 60000;
  q.Timeout = 1000;
  return q;
}

// The query chain as the service builds it: Metrics, Cache, Logging.
TEST(ArrayChain, QueryCacheHitMakesNoReportAndIsKeyedByChannel) {
  TestExporter te;
  testing::LogCapture logs;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cache = pkg::cache::NewCacheWithJanitor(ctx, 60s, 10s);
  int calls = 0;
  auto base = MakeQuerySenderFunc([&](const base::Context&, pb::Request& r) -> base::Result<pb::Response> {
    calls++;
    pb::Response res;
    res.ClientID = "answerer";
    res.RequestID = r.RequestID;
    // Naming the channel in the body makes an answer served from another channel's entry visible.
    res.Body = "answer of " + r.Channel;
    res.Executed = true;
    return res;
  });
  // Metrics is innermost and Logging outermost, with the cache between them. A hit therefore skips
  // the report but still gets its log lines.
  auto s = Chain<QuerySender>(base, {QuerySenderMetrics(te.e), QuerySenderCache(cache), QuerySenderLogging(logs.Logger())});

  auto q1 = Query("prices", "r1", "k");
  auto a1 = s->SendQuery({}, q1);
  ASSERT_TRUE(a1);
  EXPECT_FALSE(a1->CacheHit);
  // Same channel and key as the first query but a new RequestID, which shows that the hit is
  // relabelled for the request at hand.
  auto q2 = Query("prices", "r2", "k");
  auto a2 = s->SendQuery({}, q2);
  ASSERT_TRUE(a2);
  EXPECT_TRUE(a2->CacheHit);
  EXPECT_EQ(a2->RequestID, "r2");
  EXPECT_EQ(a2->Body, "answer of prices");
  EXPECT_EQ(calls, 1);
  // The same key on another channel is a miss: it gets its own answer.
  auto q3 = Query("salaries", "r3", "k");
  auto a3 = s->SendQuery({}, q3);
  ASSERT_TRUE(a3);
  EXPECT_FALSE(a3->CacheHit);
  EXPECT_EQ(a3->Body, "answer of salaries");
  EXPECT_EQ(calls, 2);
  // The stored entry is untouched by the hit.
  auto again = s->SendQuery({}, q1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RequestID, "r1");

  te.Flush();
  // Three queries went to "prices", but only the first got past the cache to the metrics
  // decorator, so the count is 1.
  EXPECT_EQ(TestExporter::Get(te.e->messagesCollector(), {"asker", "queries", "send", "prices"}), 1);
  EXPECT_EQ(TestExporter::Get(te.e->messagesCollector(), {"asker", "queries", "send", "salaries"}), 1);
  // Four sends, two misses and two hits, each leave one result line because Logging sits outside
  // the cache.
  EXPECT_EQ(logs.Grep("send query a rpc request result").size(), 4u);
  cancel();
}

// Two identical queries must both reach the base. If an error were stored, or stopped later
// attempts, `calls` would stay at 1.
TEST(ArrayChain, QueryErrorIsNotCached) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cache = pkg::cache::NewCacheWithJanitor(ctx, 60s, 10s);
  int calls = 0;
  auto base = MakeQuerySenderFunc([&](const base::Context&, pb::Request&) -> base::Result<pb::Response> {
    calls++;
    return base::Unexpected(base::Error::New("Error 301: timeout for request message"));
  });
  auto s = Chain<QuerySender>(base, {QuerySenderCache(cache)});
  auto q = Query("c", "r", "k");
  EXPECT_FALSE(s->SendQuery({}, q));
  EXPECT_FALSE(s->SendQuery({}, q));
  EXPECT_EQ(calls, 2);
  cancel();
}

// The events-store chain: StorageUtilization, Metrics, Logging.
TEST(ArrayChain, StorageRefusalIsLoggedNotReported) {
  TestExporter te;
  testing::LogCapture logs;
  auto st = std::make_shared<StorageState>();
  int calls = 0;
  auto base = MakeEventsStoreSenderFunc([&](const base::Context&, pb::Event& e) -> base::Result<pb::Result> {
    calls++;
    pb::Result r;
    r.EventID = e.EventID;
    r.Sent = true;
    return r;
  });
  // The guard is innermost, so its refusal passes out through Metrics, which skips errors, and
  // then Logging, which writes the line. With the guard outermost, the refusal would not be
  // logged.
  auto s = Chain<EventsStoreSender>(
      base, {EventsStoreSenderStorageUtilization(st), EventsStoreSenderMetrics(te.e), EventsStoreSenderLogging(logs.Logger())});
  pb::Event e;
  e.ClientID = "c1";
  e.Channel = "orders";
  e.EventID = "e1";
  e.Store = true;
  // A fresh StorageState allows storage, so this send gets through. It accounts for the single
  // call and the single report expected further down.
  ASSERT_TRUE(s->SendEventsStore({}, e));

  // Written directly in place of the probe. The guard holds the same object through a pointer to
  // const, so the chain sees the change without being rebuilt. The value 95.06 also checks the
  // rounding to 95.1.
  st->storageUtilization = 95.06;
  st->allowStorageUsage = false;
  auto r = s->SendEventsStore({}, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "storage has reached to 95.1% utilization and is not allowed to send more events store messages");
  EXPECT_EQ(calls, 1);
  te.Flush();
  // Still 1, from the send that was let through; the refused one added nothing.
  EXPECT_EQ(TestExporter::Get(te.e->messagesCollector(), {"c1", "events_store", "send", "orders"}), 1);
  auto lines = logs.Grep("publish pub/sub event store error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"event_id\":\"e1\""), std::string::npos);

  // Queue sends and batches get their own refusals.
  auto qs = Chain<QueueSender>(MakeQueueSenderFunc([](const base::Context&, pb::QueueMessage&) {
                                 // Fails the test if the guard ever calls the inner member.
                                 ADD_FAILURE() << "called while storage is disallowed";
                                 return pb::SendQueueMessageResult{};
                               }),
                               {QueueSenderStorageUtilization(st)});
  pb::QueueMessage m;
  m.MessageID = "m1";
  auto qr = qs->SendQueueMessage({}, m);
  EXPECT_EQ(qr.MessageID, "m1");
  EXPECT_TRUE(qr.IsError);
  EXPECT_EQ(qr.Error, "storage has reached to 95.1% utilization and is not allowed to send more messages");
  auto bs = Chain<QueueBatchSender>(
      MakeQueueBatchSenderFunc([](const base::Context&, pb::QueueMessagesBatchRequest&) {
        // A default result counts as success, so if the guard let the batch through, the assertion
        // that it fails would catch it.
        return base::Result<pb::QueueMessagesBatchResponse>{};
      }),
      {QueueBatchSenderStorageUtilization(st)});
  pb::QueueMessagesBatchRequest b;
  auto br = bs->SendQueueMessagesBatch({}, b);
  ASSERT_FALSE(br);
  // Compares with the single send's text, so the two queue guards can't drift apart in wording.
  EXPECT_EQ(br.error().Text(), qr.Error);
}

// The same failing base is put behind both metrics decorators to show where they differ: the plain
// events one reports without a result, the store one doesn't report at all.
TEST(ArrayChain, FailedEventsSendReportedWithoutResultFailedStoreSendNot) {
  TestExporter te;
  auto fail = [](const base::Context&, pb::Event&) -> base::Result<pb::Result> {
    return base::Unexpected(base::Error::New("Error 302: connection not available, please retry"));
  };
  auto ev = Chain<EventsSender>(MakeEventsSenderFunc(fail), {EventsSenderMetrics(te.e)});
  auto es = Chain<EventsStoreSender>(MakeEventsStoreSenderFunc(fail), {EventsStoreSenderMetrics(te.e)});
  pb::Event e;
  e.ClientID = "c1";
  e.Channel = "ch";
  EXPECT_FALSE(ev->SendEvents({}, e));
  EXPECT_FALSE(es->SendEventsStore({}, e));
  te.Flush();
  // A report without a result only marks the channel as seen.
  EXPECT_GT(TestExporter::Get(te.e->lastSeenCollector(), {"c1", "events", "send", "ch"}), 0);
  // Get yields -1 for labels that have no value. A failed event thus adds no message count, and a
  // failed store send leaves no trace even in the last-seen collector.
  EXPECT_EQ(TestExporter::Get(te.e->messagesCollector(), {"c1", "events", "send", "ch"}), -1);
  EXPECT_EQ(TestExporter::Get(te.e->lastSeenCollector(), {"c1", "events_store", "send", "ch"}), -1);
}

TEST(ArrayChain, QueueLogLines) {
  testing::LogCapture logs;
  auto empty = Chain<QueueReceiver>(
      MakeQueueReceiverFunc([](const base::Context&, const pb::ReceiveQueueMessagesRequest&) {
        // Both counts are 0 in a default response, the case for which the receiver decorator keeps
        // silent.
        return base::Result<pb::ReceiveQueueMessagesResponse>{};
      }),
      {QueueReceiverLogging(logs.Logger())});
  pb::ReceiveQueueMessagesRequest req;
  req.Channel = "q";
  ASSERT_TRUE(empty->ReceiveQueueMessages({}, req));
  EXPECT_TRUE(logs.Grep("pull/peek").empty());

  auto some = Chain<QueueReceiver>(
      MakeQueueReceiverFunc([](const base::Context&, const pb::ReceiveQueueMessagesRequest&) {
        pb::ReceiveQueueMessagesResponse r;
        // MessagesReceived stays 0, so this proves that expired messages alone are enough for a
        // line.
        r.MessagesExpired = 2;
        return base::Result<pb::ReceiveQueueMessagesResponse>(r);
      }),
      {QueueReceiverLogging(logs.Logger())});
  req.IsPeak = true;
  ASSERT_TRUE(some->ReceiveQueueMessages({}, req));
  auto lines = logs.Grep("pull/peek messages from a queue channel");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"expired\":2"), std::string::npos);
  EXPECT_NE(lines[0].find("\"is_peek\":true"), std::string::npos);

  auto ack = Chain<AckAllQueueMessages>(
      MakeAckAllQueueMessagesFunc([](const base::Context&, const pb::AckAllQueueMessagesRequest&) {
        pb::AckAllQueueMessagesResponse r;
        r.AffectedMessages = 7;
        return base::Result<pb::AckAllQueueMessagesResponse>(r);
      }),
      {AckAllQueueMessagesLogging(logs.Logger())});
  pb::AckAllQueueMessagesRequest ar;
  ar.Channel = "q";
  ASSERT_TRUE(ack->AckAll({}, ar));
  // The quote at the end of the pattern closes the message text in the JSON line. Without it the
  // result line, which starts with the same words, would match too and the count would be 2.
  EXPECT_EQ(logs.Grep("request ack all messages in a queue\"").size(), 1u);
  auto res = logs.Grep("request ack all messages in a queue result");
  ASSERT_EQ(res.size(), 1u);
  EXPECT_NE(res[0].find("\"affected\":7"), std::string::npos);
}

TEST(ArrayChain, SubscriptionLinesCarryTheStartType) {
  testing::LogCapture logs;
  auto r = Chain<EventsStoreReceiver>(
      MakeEventsStoreReceiverFunc([](const base::Context&, const pb::Subscribe&, EventQueuePtr) { return base::Error(); }),
      {EventsStoreReceiverLogging(logs.Logger())});
  pb::Subscribe s;
  s.Channel = "orders";
  s.ClientID = "c";
  s.EventsStoreTypeData = pb::Subscribe_EventsStoreType::StartAtSequence;
  s.EventsStoreTypeValue = 5;
  // Subscribing returns a bare error, so false means success here, the reverse of the result types
  // above. The queue may be null because the stub ignores it.
  ASSERT_FALSE(r->SubscribeToEventsStore({}, s, nullptr));
  auto lines = logs.Grep("subscribe to a pub/sub events store");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"type\":\"StartAtSequence\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"type_value\":5"), std::string::npos);
}

// The storage probe.

pkg::storage::DiskUsage Used(double percent) {
  // 1,000,000 blocks: 0.1 % is 1,000 of them.
  return {1000000, static_cast<int64_t>(1000000 - percent * 10000)};
}

// Each limit belongs to the band below it: 80 still gives 5 s, 90 gives 3 s and 95 is still
// allowed at 2 s, while 95.1 is refused at 1 s. The closer the disk is to full, the sooner the
// next probe.
TEST(ArrayStorageProbe, ThresholdsAndIntervals) {
  struct Case {
    base::Result<pkg::storage::DiskUsage> usage;
    bool allow;
    base::Duration interval;
  } cases[] = {
      {Used(50), true, 5s},   {Used(80), true, 5s},   {Used(80.1), true, 3s},  {Used(90), true, 3s},
      {Used(90.1), true, 2s}, {Used(95), true, 2s},   {Used(95.1), false, 1s}, {Used(100), false, 1s},
      {pkg::storage::DiskUsage{0, 0}, false, 5s},  // no number: refused
  };
  testing::LogCapture logs;
  for (auto& c : cases) {
    // A new state for each case starts out allowing storage, so a refusal must come from this
    // reading and not from the case before.
    auto st = std::make_shared<StorageState>();
    StorageProbe p(st, logs.Logger(), base::Now());
    EXPECT_EQ(p.Update(base::Now(), c.usage), c.interval);
    EXPECT_EQ(st->allowStorageUsage.load(), c.allow) << st->storageUtilization.load();
  }
  // A failed reading keeps what the last one found.
  auto st = std::make_shared<StorageState>();
  StorageProbe p(st, logs.Logger(), base::Now());
  p.Update(base::Now(), Used(99));
  // The reading of 99% had set a refusal and a 1 s interval; the failed one must return the same
  // interval and leave the flag cleared. Falling back to the defaults would reopen storage on a
  // disk last seen nearly full.
  EXPECT_EQ(p.Update(base::Now(), base::Unexpected(base::Error::New("statfs failed"))), 1s);
  EXPECT_FALSE(st->allowStorageUsage.load());
  EXPECT_EQ(logs.Grep("error getting disk usage: statfs failed").size(), 1u);
  // Nothing was logged about the level: every probe was in its first 5 s.
  EXPECT_TRUE(logs.Grep("storage utilization").empty());
}

// Times are passed in as offsets from `t0`, which lets the test hit the limits to the millisecond.
// The spacing is shared by the levels: the 92% reading at 7 s is held back by the 96% line written
// at 5.001 s.
TEST(ArrayStorageProbe, LinesAtLeastFiveSecondsApart) {
  testing::LogCapture logs;
  auto st = std::make_shared<StorageState>();
  base::TimePoint t0 = base::Now();
  StorageProbe p(st, logs.Logger(), t0);
  // The limit itself is still silent: at exactly 5 s nothing is written, and 1 ms later a line is.
  for (auto at : {1s, 4s, 5s}) p.Update(t0 + at, Used(96));  // the first 5 s: none
  EXPECT_TRUE(logs.Grep("storage utilization").empty());
  p.Update(t0 + 5s + 1ms, Used(96));     // logged; next at 10.001 s
  p.Update(t0 + 7s, Used(92));           // too soon
  p.Update(t0 + 10s, Used(85));          // too soon
  p.Update(t0 + 10s + 2ms, Used(85));    // logged
  p.Update(t0 + 11s, Used(50));          // below the levels: nothing
  p.Update(t0 + 16s, Used(92));          // logged
  auto lines = logs.Grep("storage utilization has reached");
  // The lines come from 5.001 s, 10.002 s and 16 s. The next was due only after 15.002 s, so the
  // reading at 16 s is free to log.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("critical level of 96.0%, storage is disabled"), std::string::npos);
  EXPECT_NE(lines[0].find("\"lvl\":\"ERROR\""), std::string::npos);
  EXPECT_NE(lines[1].find("warning level of 85.0%. Storage will be disabled when reached to 95%"),
            std::string::npos);
  EXPECT_NE(lines[1].find("\"lvl\":\"WARN\""), std::string::npos);
  // At 92% the text says storage will be disabled, not that it is, in line with the limit of 95 in
  // the test above.
  EXPECT_NE(lines[2].find("critical level of 92.0%. Storage will be disabled"), std::string::npos);
}

// Access helpers.

TEST(ArrayAccess, ReservedChannelsAndPatterns) {
  for (auto ch : {"torvan_monitor", "torvan_reports.3.orders", "torvan.cluster.internal.requests",
                  "torvan.cluster.internal.events.snapshots"})
    EXPECT_TRUE(IsReservedChannel(ch)) << ch;
  // Near misses: a longer name that merely starts like a reserved one, prefixes with nothing after
  // them, and a sibling branch under "torvan.cluster".
  for (auto ch : {"torvan_monitor2", "torvan_reports", "torvan.cluster.internal", "orders", "torvan.cluster.x"})
    EXPECT_FALSE(IsReservedChannel(ch)) << ch;

  // A star stands for one token and > for the rest, so a pattern can reach a reserved channel
  // without spelling it out: "*" covers "torvan_monitor", and "torvan.*.internal.*" covers
  // "torvan.cluster.internal.requests".
  for (auto p : {">", "*", "torvan.>", "torvan.*.internal.*", "*.cluster.>", "torvan_reports.*.*", "torvan_reports.>", "*.>",
                 "torvan.cluster.internal.*"})
    EXPECT_TRUE(PatternMayMatchReserved(p)) << p;
  // These have too few tokens or a different first one. "torvan.cluster.*" ends at three tokens
  // while the internal channels have at least four, and "a.*.internal.>" can't begin with
  // "torvan".
  for (auto p : {"orders.>", "*.*", "torvan.cluster.*", "torvan.*", "torvan_reports", "torvan_reports.*", "a.*.internal.>"})
    EXPECT_FALSE(PatternMayMatchReserved(p)) << p;
}

TEST(ArrayAccess, ReplySubjectsAndRouteStrings) {
  // The accepted form is the prefix, 22 characters, a dot and 8 characters.
  EXPECT_TRUE(IsReplySubject("_INBOX.abcdefghijklmnopqrstuv.AB12cd34"));
  // One deviation or more each: 7 or 9 characters at the end, the dot moved by one place, another
  // prefix, a wildcard inside, a > where the dot belongs, and the empty string.
  for (auto s : {"_INBOX.abcdefghijklmnopqrstuv.AB12cd3", "_INBOX.abcdefghijklmnopqrstuv.AB12cd345",
                 "_INBOX.abcdefghijklmnopqrstu.vAB12cd34", "_EVENTS_.abcdefghijklmnopqrstuv.AB12cd3",
                 "_INBOX.abcdefghijklmnopqrstuv.AB12cd3*", "_INBOX.abcdefghijklmnopqrstuv>AB12cd34", ""})
    EXPECT_FALSE(IsReplySubject(s)) << s;
  // Both accepted strings contain a semicolon or a colon; dots alone don't make a string routable.
  EXPECT_TRUE(IsRoutable("a;b"));
  EXPECT_TRUE(IsRoutable("events:a"));
  EXPECT_FALSE(IsRoutable("a.b.c"));
  auto ctx = WithInProcessMarker(base::Context::Background());
  // The marker must survive derivation, since a request may be handled under a child context. The
  // plain background context stays unmarked, so marking yields a new context and doesn't change
  // the one passed in.
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_TRUE(HasInProcessMarker(child));
  EXPECT_FALSE(HasInProcessMarker(base::Context::Background()));
  cancel();
}

}  // namespace
}  // namespace torvan::services::array
