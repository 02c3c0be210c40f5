// The pattern service's single-message stream under access control: every
// request is checked with the stream's context, and moving the message into
// another queue needs write rights there.
#include <gtest/gtest.h>

#include "fixture.h"
#include "services/array/array.h"
#include "services/array/testing.h"
#include "services/authorization/authorization.h"

namespace torvan::tests::queue_stream {
namespace {

namespace arr = torvan::services::array;
using T = pb::StreamRequestType;

// Starts the pattern service with an authorization service built from these rules and runs settle
// requests by different clients against it, then looks into the target queue to see which took
// effect. Secured owns the brokers and the service; ApiStream opens one stream on that service and
// carries requests, answers and the done signal. Each table row follows one order: receive, await
// the delivery, settle, read the answer, await done. A row opens a stream of its own because a
// refusal ends the stream just as a settled message does.
constexpr const char* kRules = R"([
  {"Queues":true,"ClientID":"^reader$","Channel":".*","Read":true},
  {"Queues":true,"ClientID":"^writer$","Channel":".*","Read":true,"Write":true},
  {"Queues":true,"ClientID":"^producer$","Channel":".*","Write":true}
])";

// Member order matters: the brokers are built first and destroyed last, so they outlive the
// service running on their configuration. If they fail to start, `a` stays null and startErr
// empty, so a test checks brokers.ok before `a`.
struct Secured {
  Secured() {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    if (!brokers.ok) return;
    config::Config c;
    c.Authorization.PolicyData = kRules;
    auto [authz, err] = services::authorization::CreateAuthorizationService(ctx, c);
    EXPECT_FALSE(err) << err.Text();
    arr::StartOptions o;
    o.logger = logs.Logger();
    o.processServices = false;
    o.authorization = authz;
    o.disk = [] { return base::Result<pkg::storage::DiskUsage>(pkg::storage::DiskUsage{100, 90}); };
    auto r = arr::Start(ctx, brokers.cfg, std::move(o));
    if (r) a = *r;
    else startErr = r.error().Text();
  }
  // The service is closed before its context is cancelled; `a` is null here when the brokers or
  // the service did not start.
  ~Secured() {
    if (a && !a->IsShutdown()) a->Close();
    cancel();
  }
  Brokers brokers;
  arr::testing::LogCapture logs;
  base::Context ctx;
  base::CancelFunc cancel;
  arr::ArrayPtr a;
  std::string startErr;
};

// A stream opened through the pattern service, as an API method opens it.
struct ApiStream {
  ApiStream(arr::Array& a, const base::Context& parent) : a_(a) {
    std::tie(ctx, cancel) = base::WithCancel(parent);
    // Returns a name while the stream goes on serving the three queues. On failure the name stays
    // empty, and the destructor then releases nothing.
    auto n = a.StreamQueueMessage(ctx, requests, responses, done);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Text());
    if (n) name = *n;
  }
  ~ApiStream() {
    cancel();
    if (!name.empty()) a_.ReleaseQueueDownstreamClientFromPool(name);
  }
  // The client ID is set on each request, so the same prepared request can be sent under different
  // rights.
  void Send(pb::StreamQueueMessagesRequest r, std::string clientID) {
    r.ClientID = std::move(clientID);
    requests->Offer(std::move(r), base::Context(), base::DeadlineIn(5s));
  }
  std::optional<pb::StreamQueueMessagesResponse> Next() {
    auto r = responses->Pop(base::Context(), base::DeadlineIn(5s));
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  bool Done() { return done->Pop(base::Context(), base::DeadlineIn(5s)).has_value(); }

  arr::Array& a_;
  base::Context ctx;
  base::CancelFunc cancel;
  std::string name;
  client::SubQueuePtr<pb::StreamQueueMessagesRequest> requests =
      std::make_shared<client::SubQueue<pb::StreamQueueMessagesRequest>>(1);
  client::SubQueuePtr<pb::StreamQueueMessagesResponse> responses =
      std::make_shared<client::SubQueue<pb::StreamQueueMessagesResponse>>(1);
  client::SubQueuePtr<bool> done = std::make_shared<client::SubQueue<bool>>(1);
};

TEST(ArrayStream, ReadOnlyRightsCannotMoveTheMessageIntoAQueue) {
  Secured f;
  ASSERT_TRUE(f.brokers.ok) << f.brokers.err;
  ASSERT_TRUE(f.a) << f.startErr;
  auto& a = *f.a;
  // One message for each table row. Message() names producer as the sender, whose rule grants the
  // write these sends need.
  for (int i = 0; i < 3; i++) {
    auto m = Message("jobs", "job-" + std::to_string(i));
    auto r = a.SendQueueMessage(f.ctx, m);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_FALSE(r->IsError) << r->Error;
  }
  auto resend = Settle(T::ResendMessage);
  resend.Channel = "stolen";
  auto modified = Settle(T::SendModifiedMessage);
  // Message() also fills in producer here, and producer may write to every queue, so the sender
  // has to be replaced before this request can show a refusal.
  modified.ModifiedMessage = Message("stolen", "forged");
  // Checked as a send of its own sender (with authentication on, the
  // token's subject must be that sender).
  modified.ModifiedMessage->ClientID = "reader";
  struct Case {
    const char* who;
    pb::StreamQueueMessagesRequest req;
    bool allowed;
  };
  // The same resend appears for reader and writer, so only the client's rights can account for the
  // different outcomes.
  Case cases[] = {
      {"reader", resend, false},
      {"reader", modified, false},
      {"writer", resend, true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.who) + " type " + std::to_string(static_cast<int>(tc.req.StreamRequestTypeData)));
    ApiStream s(a, f.ctx);
    s.Send(Receive("jobs", 30, 2), tc.who);
    // The settle request must wait for this delivery; without an active message it would fail for
    // a reason unrelated to rights.
    auto d = s.Next();
    ASSERT_TRUE(d && d->Message) << (d ? d->Error : "no response");
    s.Send(tc.req, tc.who);
    auto r = s.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->IsError, !tc.allowed) << r->Error;
    if (!tc.allowed) EXPECT_NE(r->Error.find("412"), std::string::npos) << r->Error;
    EXPECT_TRUE(s.Done());  // a refusal ends the stream, like a settled message
  }
  // Only the writer's resend reached the queue.
  ApiStream check(a, f.ctx);
  check.Send(Receive("stolen", 30, 1), "writer");
  auto got = check.Next();
  ASSERT_TRUE(got && got->Message) << (got ? got->Error : "no response");
  // The forged message carries reader as its sender, so producer here shows that this is the
  // resent job.
  EXPECT_EQ(got->Message->ClientID, "producer");
  check.Send(Settle(T::AckMessage, got->Message->Attributes->Sequence), "writer");
  ASSERT_TRUE(check.Next());
  ApiStream none(a, f.ctx);
  none.Send(Receive("stolen", 30, 1), "writer");
  // The first message was acknowledged and its answer read, so anything delivered now would be a
  // second message that got through.
  auto empty = none.Next();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsError);
  EXPECT_FALSE(empty->Message) << empty->Message->String();
}

}  // namespace
}  // namespace torvan::tests::queue_stream
