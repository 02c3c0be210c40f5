/*
 * Runs StreamQueueMessage against a scripted transport, so that no network is needed and every
 * request can be inspected afterwards. Next makes the consumer call the transport's stream method,
 * which records each request and answers it over channels, while the test checks what came back
 * and what was recorded. The mutex guards only the recorded list; on_receive is read without it,
 * so a test must set the mode before its first Next. A stream ends asynchronously, so the tests
 * that reuse a consumer poll with a time limit and do not expect it to be idle at once.
 */
#include "base/sync.h"
#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/timer.h"
#include "sdk/queue.h"
#include "sdk/test_transport.h"

namespace torvan::sdk {
namespace {

using pb::StreamRequestType;

// Plays the server side of StreamQueueMessage: a receive gets a message with
// sequence 7 (or what `on_receive` says), other requests an empty answer.
class ScriptTransport : public testing::StubTransport {
 public:
  enum class Receive { kMessage, kNothing, kErrorAnswer, kSilent, kMessageThenEnd };
  Receive on_receive = Receive::kMessage;

  std::vector<pb::StreamQueueMessagesRequest> Seen() {
    std::lock_guard<base::Mutex> l(mu_);
    return seen_;
  }

  // Serves one stream until the request channel ends, ctx ends or an answer can't be delivered.
  // Both ways out, the early return and the end of the loop, close done, so the consumer learns
  // that the stream is over.
  void StreamQueueMessage(const Context& ctx, Chan<pb::StreamQueueMessagesRequest> reqs,
                          Chan<pb::StreamQueueMessagesResponse> resps, Chan<Error>,
                          Chan<Unit> done) override {
    for (;;) {
      auto r = reqs.Recv(ctx);
      if (!r.ok() || !r.value) break;
      {
        // The lock covers only the append, so Seen() is not held up while the Send below waits for
        // a reader.
        std::lock_guard<base::Mutex> l(mu_);
        seen_.push_back(*r.value);
      }
      pb::StreamQueueMessagesResponse a;
      a.RequestID = r.value->RequestID;
      a.StreamRequestTypeData = r.value->StreamRequestTypeData;
      bool end = false;
      if (r.value->StreamRequestTypeData == StreamRequestType::ReceiveMessage) {
        switch (on_receive) {
          case Receive::kSilent:
            // Sends no answer and waits for ctx alone, so Next can return only through its own
            // context.
            ctx.SleepUntil(base::kNoDeadline);
            done.Close();
            return;
          case Receive::kNothing:
            break;
          case Receive::kErrorAnswer:
            a.IsError = true;
            a.Error = "queue is closed";
            break;
          case Receive::kMessageThenEnd:
            // Set before the fallthrough: the message is still built and sent, and the loop ends
            // only after that Send.
            end = true;
            [[fallthrough]];
          case Receive::kMessage:
            a.Message.emplace();
            a.Message->MessageID = "m1";
            a.Message->Attributes.emplace();
            // The tests look for this number again as RefSequence in the Ack and Reject requests.
            a.Message->Attributes->Sequence = 7;
            break;
        }
      }
      if (resps.Send(std::move(a), ctx) != base::ChanStatus::kOk) break;
      if (end) break;
    }
    done.Close();
  }

 private:
  base::Mutex mu_;
  std::vector<pb::StreamQueueMessagesRequest> seen_;
};

// Next until the record is idle again (bounded).
Result<std::optional<QueueMessage>> NextWhenIdle(StreamQueueMessage& s, const Context& ctx) {
  // Retries only on the "active" refusal; a message or a different error returns at once. After
  // ten seconds the refusal itself is returned, so the caller's assertion shows it instead of
  // hanging.
  auto deadline = base::DeadlineIn(std::chrono::seconds(10));
  for (;;) {
    auto r = s.Next(ctx, 5, 5);
    if (r || r.error().Text() != "active queue message wait for ack/reject" ||
        base::Clock::now() > deadline)
      return r;
    base::SleepFor(std::chrono::milliseconds(5));
  }
}

TEST(StreamQueueMessageTest, ReceiveThenAnswerStepsOnTheSameStream) {
  auto t = std::make_shared<ScriptTransport>();
  StreamQueueMessage s(t);
  s.SetId("r1").SetClientId("c1").SetChannel("q");
  Context ctx;
  auto got = s.Next(ctx, 30, 10);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  QueueMessage& m = **got;
  EXPECT_EQ(m.MessageID, "m1");

  EXPECT_EQ(s.Next(ctx, 1, 1).error().Text(), "active queue message wait for ack/reject");
  EXPECT_EQ(t->Seen().size(), 1u);  // nothing sent for the refused Next

  // An Error converts to true when it is set, so ASSERT_FALSE means the step succeeded.
  ASSERT_FALSE(m.Ack());
  ASSERT_FALSE(m.Reject());
  ASSERT_FALSE(m.ExtendVisibility(45));
  ASSERT_FALSE(m.Resend("other"));
  QueueMessage replacement;
  replacement.SetId("m2").SetBody("new").SetPolicyMaxReceiveCount(3);
  // Set only to show that it is dropped: the recorded message must have an empty Topic.
  replacement.Topic = "not carried";
  ASSERT_FALSE(s.ResendWithNewMessage(replacement));

  auto seen = t->Seen();
  // One receive, four answers on the message and one replacement make six; the refused Next adds
  // none.
  ASSERT_EQ(seen.size(), 6u);
  struct Want {
    StreamRequestType type;
    std::string channel;
    int32_t visibility, wait;
    uint64_t ref;
  };
  // Only Ack and Reject refer to sequence 7. Resend carries the target channel "other" in place of
  // "q", and the replacement carries no channel at all.
  const Want want[] = {{StreamRequestType::ReceiveMessage, "q", 30, 10, 0},
                       {StreamRequestType::AckMessage, "q", 0, 0, 7},
                       {StreamRequestType::RejectMessage, "q", 0, 0, 7},
                       {StreamRequestType::ModifyVisibility, "q", 45, 0, 0},
                       {StreamRequestType::ResendMessage, "other", 0, 0, 0},
                       {StreamRequestType::SendModifiedMessage, "", 0, 0, 0}};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].RequestID, "r1");
    EXPECT_EQ(seen[i].ClientID, "c1");
    EXPECT_EQ(seen[i].StreamRequestTypeData, want[i].type);
    EXPECT_EQ(seen[i].Channel, want[i].channel);
    EXPECT_EQ(seen[i].VisibilitySeconds, want[i].visibility);
    EXPECT_EQ(seen[i].WaitTimeSeconds, want[i].wait);
    EXPECT_EQ(seen[i].RefSequence, want[i].ref);
    EXPECT_EQ(seen[i].ModifiedMessage.has_value(), i == 5);
  }
  const auto& mod = *seen[5].ModifiedMessage;
  EXPECT_EQ(mod.MessageID, "m2");
  EXPECT_EQ(mod.Body, "new");
  EXPECT_TRUE(mod.Attributes.has_value());
  ASSERT_TRUE(mod.Policy.has_value());
  EXPECT_EQ(mod.Policy->MaxReceiveCount, 3);
  EXPECT_EQ(mod.Topic, "");

  // Close ends the stream; the record becomes idle and Next opens a new one.
  s.Close();
  // Spares the test the watcher's 1-second wait. TrySend does not block, and if nobody takes the
  // value, the polling below still covers the delay.
  s.releaseCh().TrySend(Unit{});
  auto again = NextWhenIdle(s, ctx);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->has_value());
}

TEST(StreamQueueMessageTest, ReceiveOutcomes) {
  Context ctx;
  struct Case {
    ScriptTransport::Receive mode;
    std::string err;
  };
  for (const Case& c : {Case{ScriptTransport::Receive::kNothing, "no new queue message available"},
                        Case{ScriptTransport::Receive::kErrorAnswer, "queue is closed"}}) {
    // A fresh transport for each case, with its mode set before any stream can read it.
    auto t = std::make_shared<ScriptTransport>();
    t->on_receive = c.mode;
    StreamQueueMessage s(t);
    s.SetChannel("q");
    auto r = s.Next(ctx, 1, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
    // Still idle: the next Next is not refused as "active".
    EXPECT_EQ(s.Next(ctx, 1, 1).error().Text(), c.err);
  }
}

TEST(StreamQueueMessageTest, ContextEndingFirstGivesNeitherMessageNorError) {
  auto t = std::make_shared<ScriptTransport>();
  t->on_receive = ScriptTransport::Receive::kSilent;
  StreamQueueMessage s(t);
  // The 50 ms limit is what ends the wait, since a silent server never answers.
  auto [ctx, cancel] = base::WithTimeout(Context(), std::chrono::milliseconds(50));
  auto r = s.Next(ctx, 1, 1);
  cancel();
  // Success with an empty optional is a third outcome, distinct from both a message and an error.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->has_value());
}

TEST(StreamQueueMessageTest, ServerEndingTheStreamReturnsTheRecordToIdle) {
  auto t = std::make_shared<ScriptTransport>();
  t->on_receive = ScriptTransport::Receive::kMessageThenEnd;
  StreamQueueMessage s(t);
  s.SetChannel("q");
  Context ctx;
  auto first = s.Next(ctx, 1, 1);
  ASSERT_TRUE(first && first->has_value());
  s.releaseCh().TrySend(Unit{});
  auto second = NextWhenIdle(s, ctx);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->has_value());
  // The first message's stream is gone: its answer steps find no active one
  // once the second stream ends too.
  s.Close();
  auto deadline = base::DeadlineIn(std::chrono::seconds(10));
  Error err;
  // Close does not end the stream at once, so Ack may give another result for a while. The check
  // after the loop repeats the comparison, which makes a timeout fail the test.
  while ((err = (*first)->Ack()).Text() != "no active message to ack, call Next first" &&
         base::Clock::now() < deadline)
    base::SleepFor(std::chrono::milliseconds(5));
  EXPECT_EQ(err.Text(), "no active message to ack, call Next first");
}

}  // namespace
}  // namespace torvan::sdk
