// The single-message queue stream against the embedded brokers on a file
// store: receive, settle, visibility expiry, the stream's own drops, hook
// refusals and the return of an active message when the stream ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/sync.h"

#include "broker/server/divo/server/server.h"
#include "fixture.h"
#include "pkg/client/queue_directory.h"
#include "pkg/entities/errors.h"

namespace torvan::tests::queue_stream {
namespace {

namespace ent = torvan::pkg::entities;
using T = pb::StreamRequestType;

// Sends messages with one client, receives them on streams of another, and checks the answers to
// settling, expiry, refusal and cancellation. Most tests go from Put to ReceiveOne to a settle
// request, whose sequence comes from the delivered message, and then read the answer and the done
// signal. What a stream left behind is checked by opening another one: ExpectEmpty probes for
// leftovers, and a raised receive count shows that a message was returned. A stream delivers one
// message, so each further message needs a new stream.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(brokers.ok) << brokers.err;
    c = brokers.Client("stream-client");
    ASSERT_TRUE(c);
    producer = brokers.Client("producer");
    ASSERT_TRUE(producer);
  }
  // Runs even when SetUp stopped at a failed assertion, so either client may still be null.
  // Streams are locals of the test body and have ended by now.
  void TearDown() override {
    if (c) c->Disconnect();
    if (producer) producer->Disconnect();
  }

  // A failed assertion leaves only this helper; the test goes on and fails again where it misses
  // the message.
  void Put(pb::QueueMessage m) {
    auto r = producer->SendQueueMessage(base::Context(), m);
    ASSERT_FALSE(r.IsError) << r.Error;
  }
  // Opens a stream, receives one message and returns it (or none).
  std::optional<pb::QueueMessage> ReceiveOne(Stream& s, const std::string& queue, int visibility = 0, int wait = 2) {
    s.Send(Receive(queue, visibility, wait));
    auto r = s.Next();
    if (!r || r->IsError || !r->Message) {
      // ASSERT macros need a void function, so the failure is recorded by hand and the caller
      // asserts on the empty result.
      ADD_FAILURE() << "no delivery: " << (r ? r->Error : std::string("no response"));
      return std::nullopt;
    }
    return r->Message;
  }
  // Whether `queue` holds no message now (a fresh stream waits 1 s for one).
  void ExpectEmpty(const std::string& queue) {
    Stream s(brokers.Client("probe-" + queue));
    s.Send(Receive(queue, 0, 1));
    auto r = s.Next();
    ASSERT_TRUE(r);
    // A message found here is delivered to the probe instead of the timeout error, and its text is
    // printed with the failure.
    EXPECT_EQ(r->Error, ent::ErrNoNewMessageQueue.Text()) << (r->Message ? r->Message->String() : "");
  }

  Brokers brokers;
  client::QueueClientPtr c, producer;
};

TEST_F(StreamTest, EmptyQueueEndsWithWaitTimeoutAfterTheDefaultWait) {
  Stream s(c);
  auto start = base::Now();
  s.Send(Receive("empty"));
  // A second receive on the same stream is refused; the stream goes on.
  s.Send(Receive("empty"));
  // The refusal arrives first because the first receive is still waiting. Both requests carry the
  // ID receive-empty, so the error text is what tells the two answers apart.
  auto second = s.Next();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->IsError);
  EXPECT_EQ(second->Error, ent::ErrSubscriptionIsActive.Text());
  auto r = s.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, ent::ErrNoNewMessageQueue.Text());
  EXPECT_EQ(r->RequestID, "receive-empty");
  EXPECT_EQ(r->StreamRequestTypeData, T::ReceiveMessage);
  // The receive passed a wait of 0, which selects the default. The bound leaves 100 ms of slack
  // below that second.
  EXPECT_GE(base::Now() - start, 900ms);  // DefaultWaitTimeoutSeconds, 1 s
  EXPECT_TRUE(s.Done());
}

// With the streaming server's channels to look in, a receive on a queue
// nobody sent to ends as on an empty queue and makes no channel; one that a
// send makes during the wait is taken. The stream counts as the queue's
// reader from its receive to its end.
TEST_F(StreamTest, ReceiveOnAQueueNotMadeWaitsAsOnAnEmptyOneAndMakesNothing) {
  auto divo = brokers.StreamingServer();
  ASSERT_TRUE(divo);
  // The directory asks the streaming server itself whether a queue's channel exists, so it sees a
  // channel as soon as a send has made it.
  auto dir = std::make_shared<client::QueueDirectory>(
      [divo](std::string_view q) { return divo->HasChannel(client::QueueSubject(q)); });
  auto opts = brokers.ClientOptions("directory-client");
  opts->Queues = dir;
  auto made = client::NewQueueClient(opts, brokers.queueCfg);
  ASSERT_TRUE(made) << made.error().Text();
  client::QueueClientPtr reader = *made;
  {
    Stream s(reader);
    s.Send(Receive("never-made", 0, 1));
    EXPECT_EQ(dir->Readers("never-made"), 0) << "nothing counted before the receive ran";
    auto r = s.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Error, ent::ErrNoNewMessageQueue.Text());
    EXPECT_TRUE(s.Done());
  }
  EXPECT_FALSE(divo->HasChannel("_QUEUES_.never-made"));
  EXPECT_EQ(dir->Readers("never-made"), 0);
  {
    Stream s(reader);
    s.Send(Receive("made-later", 30, 5));
    // Waiting for the reader count to reach 1 proves that the receive is already running before
    // the send below makes the channel. Sending earlier would test an ordinary receive on an
    // existing queue.
    base::Deadline until = base::DeadlineIn(5s);
    while (dir->Readers("made-later") != 1 && base::Now() < until) base::SleepFor(10ms);
    EXPECT_EQ(dir->Readers("made-later"), 1);
    EXPECT_FALSE(divo->HasChannel("_QUEUES_.made-later"));
    Put(Message("made-later", "late"));
    auto r = s.Next();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Message) << r->Error;
    EXPECT_EQ(r->Message->Body, pb::Bytes("late"));
    s.Send(Settle(T::AckMessage, r->Message->Attributes->Sequence));
    EXPECT_TRUE(s.Done());
  }
  base::Deadline until = base::DeadlineIn(5s);
  while (dir->Readers("made-later") != 0 && base::Now() < until) base::SleepFor(10ms);
  EXPECT_EQ(dir->Readers("made-later"), 0);
  // This client was made outside SetUp, so TearDown does not disconnect it.
  reader->Disconnect();
}

TEST_F(StreamTest, RequestErrorsKeepTheStreamOpenUntilTheAck) {
  Put(Message("orders", "a"));
  Stream s(c);
  // Before any delivery.
  s.Send(Settle(T::AckMessage, 7));
  // Sequence 7 is not zero, so the request passes the sequence check and fails only for want of an
  // active message.
  auto noActive = s.Next();
  ASSERT_TRUE(noActive);
  EXPECT_EQ(noActive->Error, ent::ErrNoActiveMessageToAck.Text());

  auto m = ReceiveOne(s, "orders");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Attributes->ReceiveCount, 1);
  const uint64_t seq = m->Attributes->Sequence;
  struct Case {
    pb::StreamQueueMessagesRequest req;
    base::Error want;
  };
  // The two rows with a bad type carry the right sequence, so the type alone is at fault; the
  // other three have a valid type and a wrong sequence.
  Case cases[] = {
      {Settle(T::AckMessage, 0), ent::ErrInvalidAckSeq},          // the request check
      {Settle(T::AckMessage, seq + 100), ent::ErrInvalidAckSeq},  // not the active message
      {Settle(T::RejectMessage, seq + 100), ent::ErrInvalidAckSeq},
      {Settle(T::StreamRequestTypeUnknown, seq), ent::ErrInvalidStreamRequestType},
      {Settle(static_cast<T>(7), seq), ent::ErrInvalidStreamRequestType},
  };
  for (auto& tc : cases) {
    tc.req.RequestID = "bad-" + std::to_string(static_cast<int>(tc.req.StreamRequestTypeData));
    s.Send(tc.req);
    auto r = s.Next();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsError);
    EXPECT_EQ(r->Error, tc.want.Text());
    EXPECT_EQ(r->RequestID, tc.req.RequestID);
    EXPECT_FALSE(r->Message);
  }
  // This ack succeeds only if the five refusals above left the message active and the stream open.
  s.Send(Settle(T::AckMessage, seq));
  auto ok = s.Next();
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->IsError) << ok->Error;
  EXPECT_TRUE(s.Done());
  ExpectEmpty("orders");
}

TEST_F(StreamTest, ARequestBetweenReceiveAndDeliveryKeepsTheReceivesVisibility) {
  Stream s(c);
  // The queue is still empty, so this receive stays pending with its 30 s visibility while the
  // next request is handled.
  s.Send(Receive("late", 30, 5));
  s.Send(Settle(T::AckMessage, 0));  // refused by its check; it carries no visibility time
  auto bad = s.Next();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Error, ent::ErrInvalidAckSeq.Text());
  Put(Message("late", "a"));
  auto d = s.Next();
  ASSERT_TRUE(d && d->Message) << (d ? d->Error : "no response");
  // Silence for a second shows that the 30 s still apply. Had the refused ack's visibility of 0
  // replaced them, an expiry answer could arrive here.
  EXPECT_FALSE(s.Next(1s)) << "the message was held for no time";
  s.Send(Settle(T::AckMessage, d->Message->Attributes->Sequence));
  auto ack = s.Next();
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->IsError) << ack->Error;
}

TEST_F(StreamTest, VisibilityExpiryReturnsTheMessageWithItsCountRaised) {
  Put(Message("vis", "a"));
  {
    Stream s(c);
    auto m = ReceiveOne(s, "vis", 1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Attributes->ReceiveCount, 1);
    // Nothing is sent to the stream here: the answer comes from the 1 s visibility time running
    // out, well within the 5 s allowed.
    auto r = s.Next(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Error, ent::ErrVisibilityExpired.Text());
    EXPECT_TRUE(s.Done());
  }
  Stream again(c);
  auto m = ReceiveOne(again, "vis");
  ASSERT_TRUE(m);
  // The expired delivery counted as the first receive, so this one is the second.
  EXPECT_EQ(m->Attributes->ReceiveCount, 2);
  again.Send(Settle(T::AckMessage, m->Attributes->Sequence));
  ASSERT_TRUE(again.Next());
}

TEST_F(StreamTest, ModifyVisibilityKeepsTheMessageLonger) {
  Put(Message("extend", "a"));
  Stream s(c);
  auto m = ReceiveOne(s, "extend", 1);
  ASSERT_TRUE(m);
  auto ext = Settle(T::ModifyVisibility);
  // Timeline: the first visibility ends 1 s after delivery, the new one 4 s after this request.
  // The 1.5 s of silence checked below ends between the two, so the ack that follows still finds
  // the message held.
  ext.VisibilitySeconds = 4;
  s.Send(ext);
  auto r = s.Next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError) << r->Error;
  // Past the first visibility time the message is still held.
  EXPECT_FALSE(s.Next(1500ms)) << "the old visibility timer fired";
  s.Send(Settle(T::AckMessage, m->Attributes->Sequence));
  auto ack = s.Next();
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->IsError) << ack->Error;
}

TEST_F(StreamTest, RejectOverTheLimitGoesToTheDeadLetterQueue) {
  pb::QueueMessagePolicy p;
  // The first delivery already brings the count to 1, so a single reject reaches the limit and
  // moves the message instead of returning it.
  p.MaxReceiveCount = 1;
  p.MaxReceiveQueue = "dead";
  Put(Message("limited", "a", p));
  Stream s(c);
  auto m = ReceiveOne(s, "limited");
  ASSERT_TRUE(m);
  s.Send(Settle(T::RejectMessage, m->Attributes->Sequence));
  auto r = s.Next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError) << r->Error;
  EXPECT_TRUE(s.Done());

  Stream d(brokers.Client("dead-reader"));
  auto dl = ReceiveOne(d, "dead");
  ASSERT_TRUE(dl);
  // The same message ID shows that the original was moved; its count starts again in the new
  // queue.
  EXPECT_EQ(dl->MessageID, m->MessageID);
  EXPECT_TRUE(dl->Attributes->ReRouted);
  EXPECT_EQ(dl->Attributes->ReRoutedFromQueue, "limited");
  EXPECT_EQ(dl->Attributes->ReceiveCount, 1);  // stored with 0
  ExpectEmpty("limited");
}

TEST_F(StreamTest, ResendAndSendModifiedMoveTheMessageAndSettleIt) {
  // One message for each way of moving: the first block takes "a", the second "b".
  Put(Message("src", "a"));
  Put(Message("src", "b"));
  {
    Stream s(c);
    auto m = ReceiveOne(s, "src");
    ASSERT_TRUE(m);
    auto resend = Settle(T::ResendMessage);
    // For a resend, Channel names the target queue; the message itself is the one the stream
    // holds.
    resend.Channel = "dst";
    s.Send(resend);
    auto r = s.Next();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->IsError) << r->Error;
    EXPECT_TRUE(s.Done());
    Stream d(brokers.Client("dst-reader"));
    auto got = ReceiveOne(d, "dst");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->MessageID, m->MessageID);
    EXPECT_EQ(got->Body, "a");
    EXPECT_EQ(got->Attributes->ReceiveCount, 1);  // stored with 0
    EXPECT_NE(got->Attributes->Sequence, 0u);
  }
  {
    Stream s(c);
    auto m = ReceiveOne(s, "src");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Body, "b");
    auto mod = Settle(T::SendModifiedMessage);
    mod.ModifiedMessage = Message("modified", "b2");
    // An ID of its own shows that the replacement is stored as given and does not take over the ID
    // of the message it replaces.
    mod.ModifiedMessage->MessageID = "mod-1";
    s.Send(mod);
    auto r = s.Next();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->IsError) << r->Error;
    EXPECT_TRUE(s.Done());
    Stream d(brokers.Client("mod-reader"));
    auto got = ReceiveOne(d, "modified");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->MessageID, "mod-1");
    EXPECT_EQ(got->Body, "b2");
  }
  // A message left unsettled would have gone back to src when its stream ended, so an empty queue
  // shows that both moves also settled the original.
  ExpectEmpty("src");
}

TEST_F(StreamTest, AnExpiredMessageIsDroppedWithoutAResponse) {
  pb::QueueMessagePolicy p;
  p.ExpirationSeconds = 1;
  Put(Message("exp", "old", p));
  // Sleeping 1.1 s takes the first message past its 1 s expiration; the second has no expiration
  // and stays valid.
  base::SleepFor(1100ms);
  Put(Message("exp", "new"));
  Stream s(c);
  // ReceiveOne reads just the next answer, so getting "new" from it also shows that the drop of
  // "old" produced no answer.
  auto m = ReceiveOne(s, "exp", 0, 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body, "new");
  s.Send(Settle(T::AckMessage, m->Attributes->Sequence));
  ASSERT_TRUE(s.Next());
  ExpectEmpty("exp");
}

// A receive that finds only an expired message still ends with the wait
// timeout: dropping the message leaves the receive waiting out its time.
TEST_F(StreamTest, AReceiveThatFindsOnlyAnExpiredMessageEndsWithTheWaitTimeout) {
  pb::QueueMessagePolicy p;
  p.ExpirationSeconds = 1;
  Put(Message("exp-only", "old", p));
  base::SleepFor(1100ms);
  Stream s(c);
  s.Send(Receive("exp-only", 0, 1));
  // Next allows 5 s against the receive's 1 s wait, so no answer at all means that the receive was
  // lost with the dropped message.
  auto r = s.Next();
  ASSERT_TRUE(r) << "the receive got no answer";
  EXPECT_EQ(r->Error, ent::ErrNoNewMessageQueue.Text()) << (r->Message ? r->Message->String() : "");
  EXPECT_TRUE(s.Done());
}

TEST_F(StreamTest, EndingTheStreamReturnsTheActiveMessage) {
  Put(Message("held", "a"));
  {
    Stream s(c);
    auto m = ReceiveOne(s, "held");
    ASSERT_TRUE(m);
    // Cancel returns true only once the stream's task has ended, so the second stream starts after
    // the first has let go of the message. The receive asked for no visibility time, so expiry
    // cannot be what returned it.
    ASSERT_TRUE(s.Cancel());
  }
  Stream again(c);
  auto m = ReceiveOne(again, "held");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body, "a");
  EXPECT_EQ(m->Attributes->ReceiveCount, 2);
}

TEST_F(StreamTest, AnUndecodableMessageCanOnlyBeAcknowledged) {
  // Publishing straight to the queue's subject bypasses the client's encoding and stores bytes
  // that do not decode as a queue message.
  ASSERT_FALSE(producer->QueueConn()->Publish(client::QueueSubject("raw"), "\xff\xff\xff"));
  Stream s(c);
  s.Send(Receive("raw"));
  auto r = s.Next();
  ASSERT_TRUE(r);
  // The delivery comes as an error, so the test cannot read a sequence from a message and uses 1
  // below.
  EXPECT_EQ(r->Error, ent::ErrUnmarshalUnknownType.Text());
  // The sequence is the streaming message's; the first one in a new channel.
  for (T t : {T::RejectMessage, T::ResendMessage}) {
    auto req = Settle(t, 1);
    req.Channel = "elsewhere";
    s.Send(req);
    auto e = s.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Error, ent::ErrUnmarshalUnknownType.Text()) << static_cast<int>(t);
  }
  // The stream is still open after both refusals, and the ack removes the message without needing
  // its content.
  s.Send(Settle(T::AckMessage, 1));
  auto ack = s.Next();
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->IsError) << ack->Error;
  EXPECT_TRUE(s.Done());
}

TEST_F(StreamTest, AHookRefusalAnswersWithItsTextAndEndsTheStream) {
  Put(Message("guarded", "a"));
  const base::Error refused = base::Error::New("refused by hook");
  // The hook refuses only resends, so the receive passes and the stream holds a message when the
  // refusal comes.
  Stream s(c, [refused](client::QueueClient*, pb::StreamQueueMessagesRequest& r) {
    return r.StreamRequestTypeData == T::ResendMessage ? refused : base::Error();
  });
  auto m = ReceiveOne(s, "guarded", 30);
  ASSERT_TRUE(m);
  auto resend = Settle(T::ResendMessage);
  resend.Channel = "other";
  s.Send(resend);
  auto r = s.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, refused.Text());
  // Unlike a request with a bad sequence or type, a hook refusal ends the stream. That returns the
  // message long before its 30 s visibility runs out.
  EXPECT_TRUE(s.Done());
  // The refused stream held the message: it is back in its queue, not moved.
  ExpectEmpty("other");
  Stream again(c);
  auto back = ReceiveOne(again, "guarded");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->MessageID, m->MessageID);
}

TEST_F(StreamTest, ConcurrentStreamsOnOneQueueTakeEachMessageOnce) {
  constexpr int kMessages = 24, kWorkers = 4;
  for (int i = 0; i < kMessages; i++) Put(Message("shared", std::to_string(i)));
  base::Mutex mu;
  std::vector<std::string> taken;
  base::WaitGroup wg;
  for (int w = 0; w < kWorkers; w++) {
    wg.Add(1);
    auto wc = brokers.Client("worker-" + std::to_string(w));
    ASSERT_TRUE(wc);
    // The client and the worker number are copied because both change or go away with the loop;
    // the locals taken by reference stay alive until wg.Wait() returns.
    base::Go([&, wc, w] {
      for (;;) {
        // A settled or cancelled stream is finished, so each round opens a new one on the same
        // client.
        Stream s(wc);
        s.Send(Receive("shared", 30, 1));
        auto r = s.Next();
        if (!r || !r->Message) break;  // 138: the queue is drained
        // Every other worker drops its stream instead of settling it, so
        // returns race with the other members' deliveries.
        if ((w % 2) == 1 && r->Message->Attributes->ReceiveCount == 1) {
          // Only a first delivery is dropped: a returned message comes back with count 2 and is
          // then settled, so the loop cannot go on for ever. The worker that dropped it keeps
          // reading, so a reader remains even if the others have already quit.
          s.Cancel();
          continue;
        }
        s.Send(Settle(T::AckMessage, r->Message->Attributes->Sequence));
        auto a = s.Next();
        if (a && !a->IsError) {
          // A body is recorded only after a successful ack, so dropped deliveries do not count as
          // taken.
          std::lock_guard l(mu);
          taken.push_back(r->Message->Body);
        }
      }
      wc->Disconnect();
      wg.Done();
    });
  }
  wg.Wait();
  // Sorting puts equal bodies side by side, where adjacent_find detects them. With no duplicates,
  // a size of 24 means that each message was taken exactly once.
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end()) << "a message was taken twice";
  EXPECT_EQ(taken.size(), static_cast<size_t>(kMessages));
}

}  // namespace
}  // namespace torvan::tests::queue_stream
