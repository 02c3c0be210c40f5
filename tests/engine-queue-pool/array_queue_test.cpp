// The pattern service's queue operations on both embedded brokers.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "base/context.h"
#include "base/go.h"
#include "base/timer.h"
#include "services/array/array.h"
#include "services/array/testing/array.h"
#include "services/routing/routing.h"

namespace torvan::tests::engine {
namespace {

namespace arr = torvan::services::array;
namespace pb = torvan::protobuf;
using namespace std::chrono_literals;

using Fixture = arr::testing::ArrayOnBrokers;

// Wall-clock time in nanoseconds since the epoch, the scale of DelayedTo and ExpirationAt, so the
// tests can compare those fields with it directly.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
}

pb::ReceiveQueueMessagesRequest Pull(std::string channel, int n, int wait, bool peek = false) {
  pb::ReceiveQueueMessagesRequest r;
  r.RequestID = "r";
  r.ClientID = "reader";
  r.Channel = std::move(channel);
  r.MaxNumberOfMessages = n;
  r.WaitTimeSeconds = wait;
  r.IsPeak = peek;
  return r;
}

// Follows one message with a 5 s delay and a 10 s expiration through sending, hiding, release and
// a last empty pull. The clock is read just before the send and just after the arrival, and the
// timestamps set by the service must fall between bounds derived from those readings.
TEST(ArrayQueues, DelayedMessageStaysHiddenUntilReleasedThenExpiresFromRelease) {
  Fixture f;
  ASSERT_TRUE(f.a) << f.err.Text() << f.brokers.err;
  auto& a = *f.a;
  pb::QueueMessage m;
  m.ClientID = "sender";
  m.Channel = "delayed";
  m.Body = "later";
  m.Policy.emplace();
  m.Policy->DelaySeconds = 5;
  m.Policy->ExpirationSeconds = 10;
  int64_t t = NowNanos();
  auto sent = a.SendQueueMessage(f.ctx, m);
  ASSERT_TRUE(sent) << sent.error().Text();
  ASSERT_FALSE(sent->IsError) << sent->Error;
  // The release time is computed after t was read, so t + 5 s is a firm lower bound. The upper
  // bound leaves one second for the send itself.
  EXPECT_GE(sent->DelayedTo, t + int64_t(5e9));
  EXPECT_LT(sent->DelayedTo, t + int64_t(6e9));

  // Hidden: a peek of one second sees nothing.
  auto peek = a.ReceiveQueueMessages(f.ctx, Pull("delayed", 10, 1, true));
  ASSERT_TRUE(peek) << peek.error().Text();
  EXPECT_EQ(peek->MessagesReceived, 0);

  pb::QueueMessage got;
  int64_t arrived = 0;
  // Twelve pulls that wait one second each outlast the 5 s delay plus the 2 s of lateness accepted
  // below. The loop stops at the first message, because arrived is then no longer zero.
  for (int i = 0; i < 12 && !arrived; i++) {
    auto r = a.ReceiveQueueMessages(f.ctx, Pull("delayed", 1, 1));
    ASSERT_TRUE(r) << r.error().Text();
    if (r->MessagesReceived > 0) {
      arrived = NowNanos();
      got = r->Messages[0];
    }
  }
  ASSERT_TRUE(arrived) << "the delayed message never reached its queue";
  EXPECT_GE(arrived, sent->DelayedTo);
  EXPECT_LT(arrived, sent->DelayedTo + int64_t(2e9)) << "released in the first pass after its time";
  EXPECT_EQ(got.Body, "later");
  EXPECT_EQ(got.MessageID, sent->MessageID);
  ASSERT_TRUE(got.Attributes);
  // Release clears DelayedTo, so a reader does not see the message as still delayed.
  EXPECT_EQ(got.Attributes->DelayedTo, 0);
  // Expiration is counted from the release, which lies somewhere between DelayedTo and arrived,
  // hence one bound from each. Counted from the send it would be near t + 10 s, about 5 s below
  // the lower bound of t + 15 s.
  EXPECT_GE(got.Attributes->ExpirationAt, sent->DelayedTo + int64_t(10e9));
  EXPECT_LE(got.Attributes->ExpirationAt, arrived + int64_t(10e9));
  // Released once: nothing more arrives.
  auto again = a.ReceiveQueueMessages(f.ctx, Pull("delayed", 10, 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->MessagesReceived, 0);
}

// Checks how the pools name and share clients: a fixed name gives both takers the same client,
// while numbered names come from a counter that wraps at 200.
TEST(ArrayQueues, PoolTakesShareOneClientAndNumberedNamesWrap) {
  Fixture f;
  ASSERT_TRUE(f.a) << f.err.Text() << f.brokers.err;
  auto& a = *f.a;
  // A concurrent first take: one client, two users.
  base::WaitGroup wg;
  pkg::client::QueueClientPtr got[2];
  for (int i = 0; i < 2; i++) {
    wg.Add();
    base::Go([&, i] {
      auto c = a.NewQueueClientFromPool("orders-sender");
      // The two tasks write to different slots, and the slots are read after Wait, so no lock is
      // needed.
      if (c) got[i] = *c;
      wg.Done();
    });
  }
  wg.Wait();
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_TRUE(got[0]->IsUp());
  EXPECT_EQ(a.QueueClientsPool()->ClientsCount(), 1u);
  // Two takes of one name count as two users, which is why two releases follow.
  EXPECT_EQ(a.QueueClientsPool()->Lookup("orders-sender")->UsedCounter(), 2u);
  a.ReleaseQueueClientToPool("orders-sender");
  a.ReleaseQueueClientToPool("orders-sender");

  // Numbered names: 1 to 199, then 0, then 1 again.
  std::vector<std::string> names;
  // The take at index i gets number (i + 1) mod 200: index 198 gives 199, index 199 gives 0 and
  // index 200 gives 1 again.
  for (int i = 0; i < 201; i++) {
    auto r = a.NewQueueDownstreamClientFromPool();
    ASSERT_TRUE(r) << r.error().Text();
    names.push_back(r->second);
    a.ReleaseQueueDownstreamClientFromPool(r->second);
  }
  EXPECT_EQ(names[0], "downstream_client_1");
  EXPECT_EQ(names[198], "downstream_client_199");
  EXPECT_EQ(names[199], "downstream_client_0");
  EXPECT_EQ(names[200], names[0]);
  // 201 takes used 200 different names. Releasing a client leaves it in its pool, so the last take
  // found name 1 still there.
  EXPECT_EQ(a.QueueDownstreamClientsPool()->ClientsCount(), 200u);
  auto up = a.NewQueueUpstreamClientFromPool();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->second, "upstream_client_1");
  a.ReleaseQueueUpstreamClientFromPool(up->second);
}

// Pulls `channel` until `n` messages came or five seconds passed.
int PullCount(arr::Array& a, const std::string& channel, int n) {
  int got = 0;
  for (int i = 0; i < 5 && got < n; i++) {
    auto r = a.ReceiveQueueMessages({}, Pull(channel, 10, 1));
    // A failed pull adds nothing but still uses up one of the five tries. One pull may bring up to
    // 10 messages, so the result can exceed n, and an unwanted extra copy would show up in a
    // caller's comparison if it came in the same pull.
    if (r) got += r->MessagesReceived;
  }
  return got;
}

// Needs a router, which is created first and handed to the fixture through the start options. One
// routed channel in a batch is enough to send the whole batch message by message, the plain one
// included.
TEST(ArrayQueues, RoutedBatchGoesSinglyAndQueueCopiesJoinTheFanOut) {
  auto [rctx, rcancel] = base::WithCancel(base::Context::Background());
  config::Config rc;
  auto router = services::routing::CreateRoutingService(rctx, rc);
  ASSERT_TRUE(router) << router.error().Text();
  arr::StartOptions o;
  o.router = *router;
  Fixture f(o);
  ASSERT_TRUE(f.a) << f.err.Text() << f.brokers.err;
  auto& a = *f.a;

  pb::QueueMessagesBatchRequest req;
  req.BatchID = "b1";
  // The second name lists two queues split by a semicolon, and both must receive a copy. The batch
  // still reports two results, one per request message and not one per copy.
  for (std::string ch : {"b-plain", "b-r1;b-r2"}) {
    pb::QueueMessage m;
    m.ClientID = "sender";
    m.Channel = ch;
    m.Body = "x";
    req.Messages.push_back(m);
  }
  auto r = a.SendQueueMessagesBatch(f.ctx, req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->BatchID, "b1");
  ASSERT_EQ(r->Results.size(), 2u);
  EXPECT_FALSE(r->HaveErrors);
  // Sent one by one through each channel's sender, no upstream client.
  EXPECT_TRUE(a.QueueClientsPool()->Lookup("b-plain-sender"));
  EXPECT_EQ(a.QueueUpstreamClientsPool()->ClientsCount(), 0u);
  EXPECT_EQ(PullCount(a, "b-plain", 1), 1);
  EXPECT_EQ(PullCount(a, "b-r1", 1), 1);
  EXPECT_EQ(PullCount(a, "b-r2", 1), 1) << "the second copy is sent by the fan-out task";

  // An event routed to a queue: its queue copy is stored.
  pb::Event e;
  e.ClientID = "sender";
  // The event goes to ev-a, and the "queues:" prefix adds a stored copy in queue ev-q.
  e.Channel = "ev-a;queues:ev-q";
  e.Body = "y";
  ASSERT_TRUE(a.SendEvents(f.ctx, e));
  EXPECT_EQ(PullCount(a, "ev-q", 1), 1);
  rcancel();
}

TEST(ArrayQueues, ShutdownRefusesQueueWork) {
  Fixture f;
  ASSERT_TRUE(f.a) << f.err.Text() << f.brokers.err;
  auto& a = *f.a;
  // Taken before Close and not yet released, so the pool counts it as in use while it shuts down.
  auto held = a.NewQueueClientFromPool("q-receiver");
  ASSERT_TRUE(held);
  a.Close();
  pb::QueueMessage m;
  m.Channel = "q";
  auto r = a.SendQueueMessage(f.ctx, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Error 409: server is in shutdown mode");
  EXPECT_FALSE(a.NewQueueDownstreamClientFromPool());
  // A client in use when the pools closed stays connected until released.
  EXPECT_TRUE((*held)->IsUp());
  // A release must still be accepted after Close, since users of a client may finish later than
  // the shutdown.
  a.ReleaseQueueClientToPool("q-receiver");
}

}  // namespace
}  // namespace torvan::tests::engine
