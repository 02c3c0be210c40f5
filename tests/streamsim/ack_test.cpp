// Answers to stream messages and their reply metadata, against the stand-in.
#include <limits>

#include "js_test_util.h"

namespace jstest {
namespace {

// Nine tokens: after the two fixed ones come stream ORDERS, consumer worker, delivery count 1,
// stream sequence 5, consumer sequence 3, a timestamp in nanoseconds and 7 still pending. The
// metadata test below expects these same numbers.
constexpr std::string_view kReply = "$JS.ACK.ORDERS.worker.1.5.3.1700000000000000000.7";

class AckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nc = Dial(s);
    ASSERT_TRUE(nc);
    auto sub = nc->SubscribeSync("work");
    ASSERT_TRUE(sub.has_value());
    // The local result shadows the member, hence the explicit this.
    this->sub = *sub;
    ASSERT_FALSE(nc->Flush());
  }
  void TearDown() override {
    if (nc) nc->Close();
  }
  // A stream message delivered to the subscription, with the reply subject.
  rivu::MsgPtr Next(std::string_view reply = kReply) {
    s.Deliver("work", reply, "", "payload");
    auto m = sub->NextMsg(5s);
    EXPECT_TRUE(m.has_value());
    return m ? *m : nullptr;
  }
  // The bodies sent on the reply subject so far.
  std::vector<std::string> Answers() {
    // Answers may still sit in the client's write buffer, so they are flushed before the record is
    // read. The record is never cleared, so the result covers the whole test so far.
    EXPECT_FALSE(nc->Flush());
    std::vector<std::string> out;
    for (auto& r : s.RequestsFor("$JS.ACK.")) out.push_back(r.data);
    return out;
  }
  // Declared before the connection and the subscription, so it is destroyed after them.
  streamsim::Server s;
  std::shared_ptr<rivu::Conn> nc;
  rivu::SubPtr sub;
};

TEST_F(AckTest, BodiesOfTheSixAnswers) {
  struct Case {
    std::function<base::Error(rivu::Msg&)> answer;
    std::string body;
  } cases[] = {
      {[](rivu::Msg& m) { return m.Ack(); }, "+ACK"},
      {[](rivu::Msg& m) { return m.Nak(); }, "-NAK"},
      {[](rivu::Msg& m) { return m.NakWithDelay(2s); }, "-NAK {\"delay\": 2000000000}"},
      {[](rivu::Msg& m) { return m.NakWithDelay(0s); }, "-NAK"},
      {[](rivu::Msg& m) { return m.InProgress(); }, "+WPI"},
      {[](rivu::Msg& m) { return m.Term(); }, "+TERM"},
      {[](rivu::Msg& m) { return m.AckSync(); }, "+ACK"},
  };
  for (auto& c : cases) {
    // Each row needs a fresh message, because a message takes only one final answer.
    auto m = Next();
    ASSERT_TRUE(m);
    EXPECT_FALSE(c.answer(*m)) << c.body;
  }
  auto got = Answers();
  // Must stop the test on a mismatch, since the loop below indexes the table by the position of
  // the answer.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], cases[i].body);
  for (auto& r : s.RequestsFor("$JS.ACK.")) {
    EXPECT_EQ(r.subject, kReply);
    EXPECT_TRUE(r.hdr.empty());
  }
  EXPECT_TRUE(s.RequestsFor("$JS.ACK.").back().reply.size() > 0);  // AckSync waits for a reply
}

TEST_F(AckTest, AnsweredOnceOnly) {
  auto m = Next();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->InProgress());
  EXPECT_FALSE(m->InProgress());
  // Progress reports leave the mark at 0, so they can be repeated and a final answer can still
  // follow.
  EXPECT_EQ(m->ackd.load(), 0u);
  EXPECT_FALSE(m->Ack());
  EXPECT_EQ(m->ackd.load(), 1u);
  EXPECT_EQ(m->Ack(), rivu::ErrMsgAlreadyAckd);
  EXPECT_EQ(m->Nak(), rivu::ErrMsgAlreadyAckd);
  EXPECT_EQ(m->Term(), rivu::ErrMsgAlreadyAckd);
  EXPECT_EQ(m->AckSync(), rivu::ErrMsgAlreadyAckd);
  // Three bodies for seven calls: the four refused answers sent nothing.
  EXPECT_EQ(Answers(), (std::vector<std::string>{"+WPI", "+WPI", "+ACK"}));

  // Messages not from a subscription, or without a reply.
  rivu::Msg own;
  // The reply subject is valid, so the error can only come from the missing subscription.
  own.Reply = std::string(kReply);
  EXPECT_EQ(own.Ack(), rivu::ErrMsgNotBound);
  EXPECT_EQ(own.Metadata().error(), rivu::ErrMsgNotBound);
  auto noReply = Next("");
  EXPECT_EQ(noReply->Ack(), rivu::ErrMsgNoReply);
  // A consumer with ack policy none takes no answers.
  auto m2 = Next();
  // Set after m2 was delivered: the flag is looked up through the subscription when the message is
  // answered, not stored at delivery.
  JsTestPeer::SetStreamRecord(*sub, true, nullptr);
  EXPECT_EQ(m2->Ack(), rivu::ErrCantAckIfConsumerAckNone);
  EXPECT_EQ(Answers().size(), 3u);
  // Options: a context and a time limit together are refused.
  JsTestPeer::SetStreamRecord(*sub, false, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  rivu::AckOpt ttl([](rivu::ackOpts& o) {
    o.ttl = 1s;
    return base::Error();
  });
  // This refusal, like the one above, leaves m2 unanswered, so the next Ack can succeed.
  EXPECT_EQ(m2->Ack({rivu::ContextOpt{ctx}, ttl}), rivu::ErrContextAndTimeout);
  // A context makes the answer wait for the reply.
  EXPECT_FALSE(m2->Ack({rivu::ContextOpt{ctx}}));
  EXPECT_EQ(s.RequestsFor("$JS.ACK.").back().data, "+ACK");
  EXPECT_FALSE(s.RequestsFor("$JS.ACK.").back().reply.empty());
  cancel();
}

TEST_F(AckTest, AckSyncTimesOutAtTheContextsWaitAndMayBeRetried) {
  auto j = Js(nc);
  JsTestPeer::SetWait(*j, 300ms);
  // Links the subscription to j, which is how AckSync comes to use the 300ms wait.
  JsTestPeer::SetStreamRecord(*sub, false, j);
  std::atomic<bool> drop{true};
  // The hook reads drop on each request, so clearing the flag later lets the retry through without
  // a new hook.
  s.SetHook([&](const streamsim::Request&) { return drop ? streamsim::Answer::Drop() : streamsim::Answer::Pass(); });
  auto m = Next();
  auto start = base::Now();
  EXPECT_EQ(m->AckSync(), rivu::ErrTimeout);
  auto took = base::Now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  // A timed-out AckSync does not count as an answer; otherwise the retry below would get
  // ErrMsgAlreadyAckd.
  EXPECT_EQ(m->ackd.load(), 0u);
  drop = false;
  EXPECT_FALSE(m->AckSync());
  EXPECT_EQ(m->ackd.load(), 1u);
}

TEST(AckMetadata, ReplySubjectGrammar) {
  struct Case {
    std::string subject;
    bool ok;
    std::string domain, stream, consumer;
    uint64_t delivered, sseq, cseq, pending;
  } cases[] = {
      {"$JS.ACK.ORDERS.worker.1.5.3.1700000000000000000.7", true, "", "ORDERS", "worker", 1, 5, 3, 7},
      {"$JS.ACK._.HASH.ORDERS.worker.2.6.4.1700000000000000000.8.extra", true, "", "ORDERS", "worker", 2, 6, 4, 8},
      {"$JS.ACK.hub.HASH.ORDERS.worker.2.6.4.1700000000000000000.8", true, "hub", "ORDERS", "worker", 2, 6, 4, 8},
      {"$JS.ACK.ORDERS.worker.x1..3.1.7", true, "", "ORDERS", "worker", ~uint64_t{0}, ~uint64_t{0}, 3, 7},
      // 2^64 + 1 wraps to 1.
      {"$JS.ACK.S.c.18446744073709551617.1.1.1.1", true, "", "S", "c", 1, 1, 1, 1},
      {"$JS.ACK.hub.HASH.ORDERS.worker.2.6.4.1700000000000000000", false},  // 10 tokens
      {"$JS.NAK.ORDERS.worker.1.5.3.1.7", false},
      {"$JS.ACK.ORDERS.worker.1.5.3.1", false},
      {"", false},
  };
  for (auto& c : cases) {
    // Both layouts come back in the longer form of at least 11 fields. The nine-token subject
    // gains an empty domain at index 2 and a filler at 3, so the stream is at index 4 either way.
    // A domain of "_" also becomes empty, and extra trailing tokens are accepted.
    auto f = rivu::getMetadataFields(c.subject);
    ASSERT_EQ(f.has_value(), c.ok) << c.subject;
    if (!c.ok) {
      EXPECT_EQ(f.error(), rivu::ErrNotJSMessage);
      continue;
    }
    ASSERT_GE(f->size(), 11u);
    EXPECT_EQ((*f)[2], c.domain);
    EXPECT_EQ((*f)[4], c.stream);
    EXPECT_EQ((*f)[5], c.consumer);
    // A field that is empty or not a number parses to all ones instead of failing: "x1" and ""
    // both give 2^64 - 1.
    EXPECT_EQ(rivu::parseNum((*f)[6]), c.delivered) << c.subject;
    EXPECT_EQ(rivu::parseNum((*f)[7]), c.sseq);
    EXPECT_EQ(rivu::parseNum((*f)[8]), c.cseq);
    EXPECT_EQ(rivu::parseNum((*f)[10]), c.pending);
  }
}

TEST_F(AckTest, MetadataOfADeliveredMessage) {
  auto m = Next();
  auto md = m->Metadata();
  ASSERT_TRUE(md.has_value()) << ErrText(md.error());
  EXPECT_EQ(md->Stream, "ORDERS");
  EXPECT_EQ(md->Consumer, "worker");
  EXPECT_EQ(md->NumDelivered, 1u);
  EXPECT_EQ(md->Sequence.Stream, 5u);
  EXPECT_EQ(md->Sequence.Consumer, 3u);
  EXPECT_EQ(md->NumPending, 7u);
  EXPECT_TRUE(md->Timestamp.Equal(rivu::Time::UnixNano(1700000000000000000)));
  // The timestamp token "x" parses to all ones, which is -1 as a signed 64-bit count of
  // nanoseconds. Metadata() therefore still succeeds on a malformed number.
  auto bad = Next("$JS.ACK.S.c.1.1.1.x.1");
  auto bmd = bad->Metadata();
  ASSERT_TRUE(bmd.has_value());
  EXPECT_TRUE(bmd->Timestamp.Equal(rivu::Time::UnixNano(-1)));  // one nanosecond before the epoch
}

}  // namespace
}  // namespace jstest
