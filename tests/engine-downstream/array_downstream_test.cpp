// Downstream and upstream streams through the pattern service on the real
// brokers with a file store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "array_fixture.h"
#include "pkg/entities/errors.h"

namespace torvan::tests::downstream {
namespace {

namespace entities = torvan::pkg::entities;
using Kind = pb::QueuesDownstreamRequestType;

// Builds a request with every field filled in, whatever the kind. The RequestID comes from the
// kind's number, so two requests of one kind share it: a Get carries "r-1" and an AckAll "r-2",
// which the tests compare with RefRequestId. MaxItems of 10 is more than any test here puts in one
// queue, so a Get is not cut short unless the test lowers it.
pb::QueuesDownstreamRequest Req(Kind k, std::string channel = {}, std::string tx = {}, std::vector<int64_t> seqs = {},
                                std::string requeue = {}, std::string client = "consumer") {
  pb::QueuesDownstreamRequest r;
  r.RequestID = "r-" + std::to_string(static_cast<int>(k));
  r.ClientID = std::move(client);
  r.RequestTypeData = k;
  r.Channel = std::move(channel);
  r.MaxItems = 10;
  r.WaitTimeout = 1000;
  r.RefTransactionId = std::move(tx);
  r.SequenceRange.assign(seqs.begin(), seqs.end());
  r.ReQueueChannel = std::move(requeue);
  return r;
}

std::vector<std::string> Bodies(const pb::QueuesDownstreamResponse& r) {
  std::vector<std::string> out;
  for (auto& m : r.Messages) out.push_back(m.Body);
  return out;
}

// Gives 0 for a message without attributes, and casts to the signed type that Req takes for its
// sequence list.
int64_t Seq(const pb::QueueMessage& m) { return static_cast<int64_t>(m.Attributes ? m.Attributes->Sequence : 0); }

// One downstream stream as the gRPC method drives it.
struct Down {
  // The member initialisers below have already created both queues when this body hands them over.
  // If the stream can't be opened, h stays null, which End allows for, but a test that goes on to
  // use h would dereference null.
  explicit Down(arr::Array& a) {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    auto r = a.NewQueuesDownstream(ctx, reqs, resps);
    EXPECT_TRUE(r) << r.error().Text();
    if (r) h = *r;
  }
  ~Down() { End(); }
  // Runs again from the destructor after a test has called it, so cancelling and disposing must
  // both bear repetition.
  void End() {
    cancel();
    if (h) h->Dispose();
  }
  // A failed ASSERT leaves only this helper, not the calling test, which then carries on to wait
  // for a response.
  void Send(pb::QueuesDownstreamRequest r) {
    ASSERT_EQ(reqs->Offer(std::move(r), base::Context(), base::DeadlineIn(5s)), pkg::client::OfferStatus::kOk);
  }
  // The default context sets no limit of its own here, so the deadline is what ends the wait when
  // no response comes.
  base::Result<pb::QueuesDownstreamResponse> Next(base::Duration d = 10s) {
    return resps->Pop(base::Context(), base::DeadlineIn(d));
  }
  // Takes the next response on the stream without matching it to the request. An earlier request
  // that was answered but not read would therefore have its answer returned here. On a timeout it
  // records a failure and returns an empty response, so check the message count before indexing.
  pb::QueuesDownstreamResponse Get(const std::string& channel, bool autoAck = false,
                                   const std::string& client = "consumer") {
    auto g = Req(Kind::Get, channel, {}, {}, {}, client);
    g.AutoAck = autoAck;
    Send(g);
    auto r = Next();
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : pb::QueuesDownstreamResponse{};
  }
  // The not-found answer to a request naming `tx`; everything sent before it
  // has been taken by the loop by then.
  pb::QueuesDownstreamResponse Probe(const std::string& tx) {
    Send(Req(Kind::AckAll, {}, tx));
    auto r = Next();
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : pb::QueuesDownstreamResponse{};
  }

  arr::DownstreamRequestQueuePtr reqs = std::make_shared<arr::DownstreamRequestQueue>(10);
  arr::DownstreamResponseQueuePtr resps = std::make_shared<arr::DownstreamResponseQueue>(10);
  base::Context ctx;
  base::CancelFunc cancel;
  arr::QueueStreamTransactionsHandlerPtr h;
};

TEST(ArrayDownstream, SettleByRangeThenNackInListOrder) {
  ArrayOnFiles f;
  ASSERT_TRUE(f.a) << f.err.Text();
  ASSERT_TRUE(f.Put("dq", {"m1", "m2", "m3"}));
  Down d(*f.a);
  auto g = d.Get("dq");
  ASSERT_FALSE(g.IsError) << g.Error;
  ASSERT_EQ(Bodies(g), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(g.RefRequestId, "r-1");
  // Looked up while the transaction is still open and kept, because a completed one is later swept
  // and its id then finds nothing. The pointer still allows the count to be read at the end.
  auto t = d.h->Transaction(g.TransactionId);
  ASSERT_TRUE(t);
  int64_t s1 = Seq(g.Messages[0]), s2 = Seq(g.Messages[1]), s3 = Seq(g.Messages[2]);

  // The repeated s1 and the sequence 99, which is not among the three messages, must neither raise
  // an error nor upset the count: 3 held, less 1 acknowledged, less 2 returned, leaves the 0
  // checked below.
  d.Send(Req(Kind::AckRange, {}, g.TransactionId, {s1, s1, 99}));
  // Listed backwards on purpose, so that the order of return can be told apart from the original
  // queue order.
  d.Send(Req(Kind::NAckRange, {}, g.TransactionId, {s3, s2}));
  // Neither answers: the next response is the probe's.
  auto p = d.Probe("no-such-transaction");
  EXPECT_EQ(p.TransactionId, "no-such-transaction");
  EXPECT_EQ(p.RefRequestId, "r-2");
  EXPECT_EQ(p.RequestTypeData, Kind::AckAll);
  EXPECT_TRUE(p.IsError);
  EXPECT_EQ(p.Error, "transaction is completed or transaction id not found");

  // m3 and m2 are back on the queue in the order they were listed.
  auto again = d.Get("dq");
  ASSERT_FALSE(again.IsError) << again.Error;
  EXPECT_EQ(Bodies(again), (std::vector<std::string>{"m3", "m2"}));
  // The first delivery counted 1, and delivery after the negative acknowledgement makes it 2.
  for (auto& m : again.Messages) EXPECT_EQ(m.Attributes->ReceiveCount, 2) << m.Body;
  EXPECT_EQ(t->ActiveMessages(), 0);
  d.Send(Req(Kind::AckAll, {}, again.TransactionId));
}

// A transaction's messages stay in the queue, held for it alone: the next
// Get of the same stream is served beside it, another stream gets only
// what is not held, and a settle decides what the queue keeps.
TEST(ArrayDownstream, HeldMessagesStayInTheQueueBesideTheNextGet) {
  ArrayOnFiles f;
  ASSERT_TRUE(f.a) << f.err.Text();
  ASSERT_TRUE(f.Put("hq", {"m1", "m2", "m3", "m4"}));
  Down d(*f.a);
  // Like Down::Get, but with a chosen MaxItems, so that one stream can split the queue over two
  // transactions.
  auto get = [&](Down& on, int max) {
    auto g = Req(Kind::Get, "hq");
    g.MaxItems = max;
    on.Send(g);
    auto r = on.Next();
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : pb::QueuesDownstreamResponse{};
  };
  auto t1 = get(d, 2);
  EXPECT_EQ(Bodies(t1), (std::vector<std::string>{"m1", "m2"}));
  auto t2 = get(d, 2);
  EXPECT_EQ(Bodies(t2), (std::vector<std::string>{"m3", "m4"}));
  ASSERT_TRUE(f.Put("hq", {"m5"}));
  Down other(*f.a);
  // Asks for 10 but gets one message, since m1 to m4 are still held by the two open transactions
  // of the first stream.
  auto t3 = get(other, 10);
  EXPECT_EQ(Bodies(t3), std::vector<std::string>{"m5"});
  // Settled once the transaction has let go of them (the settle in the
  // queue follows in a task); a transaction swept away was complete.
  auto settled = [](Down& on, const std::string& tx) {
    auto t = on.h->Transaction(tx);
    // Polls up to 5000 times with 1 ms sleeps, so about 5 s at the least before giving up. A
    // missing transaction skips the loop and counts as settled.
    for (int i = 0; t && t->ActiveMessages() != 0 && i < 5000; i++) base::SleepFor(1ms);
    return !t || t->ActiveMessages() == 0;
  };
  d.Send(Req(Kind::AckAll, {}, t1.TransactionId));
  d.Send(Req(Kind::NAckAll, {}, t2.TransactionId));
  EXPECT_TRUE(settled(d, t1.TransactionId));
  EXPECT_TRUE(settled(d, t2.TransactionId));
  // The acknowledged m1 and m2 are gone, while m3 and m4 were returned and can now go to a
  // different stream from the one that first held them.
  auto back = get(other, 10);
  EXPECT_EQ(Bodies(back), (std::vector<std::string>{"m3", "m4"}));
  for (auto& m : back.Messages) EXPECT_EQ(m.Attributes->ReceiveCount, 2) << m.Body;
  other.Send(Req(Kind::AckAll, {}, back.TransactionId));
  other.Send(Req(Kind::AckAll, {}, t3.TransactionId));
  EXPECT_TRUE(settled(other, back.TransactionId));
  EXPECT_TRUE(settled(other, t3.TransactionId));
  // Both streams end before the last Get, because ending a stream gives back what it still holds.
  // Any message not really acknowledged would then show up in the final read.
  d.End();
  other.End();
  Down last(*f.a);
  EXPECT_EQ(Bodies(get(last, 10)), std::vector<std::string>{});
}

TEST(ArrayDownstream, InvalidRequeueKeepsMessagesAndAValidOneMovesThem) {
  ArrayOnFiles f;
  ASSERT_TRUE(f.a) << f.err.Text();
  ASSERT_TRUE(f.Put("src", {"a", "b"}));
  Down d(*f.a);
  auto g = d.Get("src");
  ASSERT_EQ(g.Messages.size(), 2u);
  // The trailing dot makes the queue name invalid. The request is answered with an error that
  // repeats its type, whereas a requeue that succeeds sends no answer.
  d.Send(Req(Kind::ReQueueAll, {}, g.TransactionId, {}, "bad."));
  auto e = d.Next();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsError);
  EXPECT_EQ(e->Error, entities::ErrInvalidQueueName.Text());
  EXPECT_EQ(e->RequestTypeData, Kind::ReQueueAll);
  // The refusal must leave both messages held by the same transaction, since the next request
  // moves them through that same id.
  EXPECT_EQ(d.h->Transaction(g.TransactionId)->ActiveMessages(), 2);

  d.Send(Req(Kind::ReQueueAll, {}, g.TransactionId, {}, "dst"));
  // As the valid requeue is silent, the next response belongs to this Get. The messages arrive in
  // their old order with Channel rewritten to the new queue.
  auto moved = d.Get("dst");
  EXPECT_EQ(Bodies(moved), (std::vector<std::string>{"a", "b"}));
  for (auto& m : moved.Messages) EXPECT_EQ(m.Channel, "dst");
}

TEST(ArrayDownstream, EndOfStreamReturnsHeldMessagesButNotAutoAckedOnes) {
  ArrayOnFiles f;
  ASSERT_TRUE(f.a) << f.err.Text();
  ASSERT_TRUE(f.Put("held", {"h1", "h2"}));
  ASSERT_TRUE(f.Put("auto", {"x1"}));
  {
    Down d(*f.a);
    ASSERT_EQ(d.Get("held").Messages.size(), 2u);
    // With AutoAck set the message is settled on delivery, so the end of the stream has nothing to
    // give back for this queue.
    auto a = d.Get("auto", true);
    ASSERT_EQ(Bodies(a), std::vector<std::string>{"x1"});
    // A request naming the auto-acknowledged transaction gets no answer.
    d.Send(Req(Kind::NAckAll, {}, a.TransactionId));
    EXPECT_EQ(d.Probe("p").TransactionId, "p");
    d.End();
    d.h->Dispose();  // a second disposal changes nothing
  }
  Down next(*f.a);
  // Unsettled messages come back in their original order once the first stream has gone.
  EXPECT_EQ(Bodies(next.Get("held")), (std::vector<std::string>{"h1", "h2"}));
  // An empty queue gives an ordinary response with no messages rather than an error or silence.
  auto none = next.Get("auto");
  EXPECT_FALSE(none.IsError) << none.Error;
  EXPECT_TRUE(none.Messages.empty());
}

TEST(ArrayDownstream, CompletedTransactionIsSweptUnderSteadyRequests) {
  ArrayOnFiles f;
  ASSERT_TRUE(f.a) << f.err.Text();
  ASSERT_TRUE(f.Put("sw", {"s"}));
  Down d(*f.a);
  auto g = d.Get("sw");
  ASSERT_EQ(g.Messages.size(), 1u);
  d.Send(Req(Kind::AckAll, {}, g.TransactionId));
  // A request every 200 ms never lets 5 s pass in silence; the sweep still
  // comes within a period or so.
  auto until = base::DeadlineIn(12s);
  // Ends as soon as the id is no longer found. The 12 s limit leaves room for two periods of 5 s,
  // and the check after the loop tells a sweep from a timeout.
  while (d.h->Transaction(g.TransactionId) && base::Now() < until) {
    // Each probe also pops its own answer, which keeps the response queue, with room for 10, from
    // filling up.
    d.Probe("keepalive");
    base::SleepFor(200ms);
  }
  EXPECT_FALSE(d.h->Transaction(g.TransactionId));
  // Once swept, a real id gets the same error as one that never existed.
  auto late = d.Probe(g.TransactionId);
  EXPECT_EQ(late.Error, "transaction is completed or transaction id not found");
}

TEST(ArrayDownstream, ReadOnlyClientCannotRequeueIntoAnotherQueue) {
  auto authz = [] {
    config::Config c;
    // The reader may only read, and only from the queue named exactly "ro". The default client id
    // "consumer" matches no rule, so each request below has to name "reader".
    c.Authorization.PolicyData = R"([
      {"Queues":true,"ClientID":"^producer$","Channel":".*","Write":true},
      {"Queues":true,"ClientID":"^reader$","Channel":"^ro$","Read":true}
    ])";
    auto [s, err] = services::authorization::CreateAuthorizationService(base::Context::Background(), c);
    EXPECT_FALSE(err) << err.Text();
    return s;
  }();
  ArrayOnFiles f(authz);
  ASSERT_TRUE(f.a) << f.err.Text();
  ASSERT_TRUE(f.Put("ro", {"r1"}));
  Down d(*f.a);
  // Reading elsewhere is refused before anything is pulled.
  auto refused = d.Get("other", false, "reader");
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(refused.Error, entities::ErrAccessDenied.Text());
  auto g = d.Get("ro", false, "reader");
  ASSERT_EQ(g.Messages.size(), 1u) << g.Error;
  // A requeue writes to the target queue, which no rule allows the reader. It is refused, and the
  // message stays held, as the count of 1 shows.
  d.Send(Req(Kind::ReQueueAll, {}, g.TransactionId, {}, "elsewhere", "reader"));
  auto e = d.Next();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsError);
  EXPECT_EQ(e->Error, entities::ErrAccessDenied.Text());
  EXPECT_EQ(d.h->Transaction(g.TransactionId)->ActiveMessages(), 1);
  // Its own queue takes it back.
  d.Send(Req(Kind::NAckAll, {}, g.TransactionId, {}, {}, "reader"));
  // Returning a message to the queue it was read from needs no write permission, so the reader can
  // receive it again.
  EXPECT_EQ(Bodies(d.Get("ro", false, "reader")), std::vector<std::string>{"r1"});
}

TEST(ArrayUpstream, BatchesWithAnInvalidMessageAndRefusalsDuringShutdown) {
  ArrayOnFiles f;
  ASSERT_TRUE(f.a) << f.err.Text();
  auto reqs = std::make_shared<arr::UpstreamRequestQueue>(10);
  auto resps = std::make_shared<arr::UpstreamResponseQueue>(10);
  auto done = std::make_shared<pkg::client::SubQueue<bool>>(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The call returns an error value, false when the stream has started. It comes back before any
  // request is offered, so the requests are served after it returns.
  ASSERT_FALSE(f.a->QueuesUpstream(ctx, reqs, resps, done));

  pb::QueuesUpstreamRequest r;
  r.RequestID = "batch-1";
  // The space makes the middle channel name invalid. Placing it between two good ones shows that a
  // bad message neither stops the batch nor shifts the results, which keep the order of the
  // messages.
  for (auto ch : {"up", "bad channel", "up"}) {
    pb::QueueMessage m;
    m.ClientID = "producer";
    m.Channel = ch;
    m.Body = ch;
    r.Messages.push_back(m);
  }
  ASSERT_EQ(reqs->Offer(r, base::Context(), base::DeadlineIn(5s)), pkg::client::OfferStatus::kOk);
  auto got = resps->Pop(base::Context(), base::DeadlineIn(10s));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->RefRequestID, "batch-1");
  // The batch as a whole is no error even though one message failed, so a sender has to look at
  // each result.
  EXPECT_FALSE(got->IsError) << got->Error;
  ASSERT_EQ(got->Results.size(), 3u);
  EXPECT_FALSE(got->Results[0].IsError);
  EXPECT_TRUE(got->Results[1].IsError);
  EXPECT_FALSE(got->Results[2].IsError);
  {
    Down d(*f.a);
    // Confirms that the two valid messages were stored. The inner scope ends this stream before
    // the array is closed.
    EXPECT_EQ(d.Get("up").Messages.size(), 2u);
  }

  // The upstream stream is told to finish and its context cancelled before Close, so the calls
  // that follow meet an array that is already shut down.
  done->Put(true);
  cancel();
  f.a->Close();
  auto down = f.a->NewQueuesDownstream(base::Context(), std::make_shared<arr::DownstreamRequestQueue>(1),
                                       std::make_shared<arr::DownstreamResponseQueue>(1));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "error creating new queue downstream client: Error 409: server is in shutdown mode");
  // Upstream returns the shutdown error itself, while the downstream call above wraps it in a
  // longer text.
  EXPECT_EQ(f.a->QueuesUpstream(base::Context(), reqs, resps, done), entities::ErrShutdownMode);
}

}  // namespace
}  // namespace torvan::tests::downstream
