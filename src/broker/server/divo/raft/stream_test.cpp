/*
 * Runs the raft stream layer against a test message server and checks what raft relies on: ordered
 * bytes both ways, end of stream, deadlines, dial and accept failures, and layer shutdown. A test
 * usually builds two layers with the fixture, starts an accept on one in a task and dials it from
 * the other, then reads and writes on the two ends. The accept has to be pending first, because a
 * dial waits for an acceptor's answer and times out without one. Some tests also use raw
 * connections to watch the messages or to play a dialler by hand.
 */
#include "broker/server/divo/raft/stream.h"

#include <gtest/gtest.h>

#include <atomic>

#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/subscription.h"
#include "broker/server/divo/server/server_test_util.h"

namespace torvan::broker::server::divo::raft {
namespace {

using server::testutil::Eventually;
using server::testutil::MsgServer;

class StreamTest : public ::testing::Test {
 protected:
  MsgServer ms;
  // Every layer gets a connection of its own, so two layers in a test can reach each other through
  // the server alone.
  RivuStreamLayerPtr layer(const std::string& addr) {
    auto l = RivuStreamLayer::New(addr, ms.Connect(), nullptr, std::chrono::seconds(10));
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    return l ? *l : nullptr;
  }
  // Accepts one stream on `l` in a task.
  base::Chan<base::Result<RivuConnPtr>> acceptOne(const RivuStreamLayerPtr& l) {
    // Room for one result lets the task finish its send even if the test has stopped early and
    // nobody receives. Capturing `l` by value keeps the layer alive until Accept returns.
    auto ch = base::MakeChan<base::Result<RivuConnPtr>>(1);
    base::Go([l, ch] { ch.Send(l->Accept()); });
    return ch;
  }
  // Returns the dialling end first and the accepting end second. If either side fails, both are
  // null, so one ASSERT on the pair is enough for the caller.
  std::pair<RivuConnPtr, RivuConnPtr> pair(const RivuStreamLayerPtr& a, const RivuStreamLayerPtr& b) {
    auto acc = acceptOne(b);
    auto d = a->Dial(b->Addr(), std::chrono::seconds(5));
    EXPECT_TRUE(d) << (d ? "" : d.error().Text());
    auto r = acc.RecvUntil(base::DeadlineIn(std::chrono::seconds(10)));
    EXPECT_TRUE(r.value && *r.value);
    if (!d || !r.value || !*r.value) return {nullptr, nullptr};
    return {*d, **r.value};
  }
  // Stops at `want` bytes or at the first failed read, end of stream included, so a short result
  // means the stream broke off. The last read is not capped, so the result may also be longer than
  // `want`.
  static std::string readAll(const RivuConnPtr& c, size_t want) {
    std::string out;
    char buf[64 << 10];
    while (out.size() < want) {
      auto n = c->Read(buf, sizeof buf);
      if (!n) break;
      out.append(buf, *n);
    }
    return out;
  }
};

TEST_F(StreamTest, BytesBothWaysPartialReadsAndCloseMarker) {
  auto a = layer("c.a.g"), b = layer("c.b.g");
  auto [da, ab] = pair(a, b);
  ASSERT_TRUE(da && ab);
  EXPECT_EQ(da->RemoteAddr(), "c.b.g");
  EXPECT_EQ(ab->RemoteAddr(), "c.a.g");
  EXPECT_EQ(a->NumConns(), 1u);
  EXPECT_EQ(b->NumConns(), 1u);

  ASSERT_FALSE(da->Write("hello world").err);
  ASSERT_FALSE(da->Write("!").err);
  char small[5];
  // A read serves bytes from one chunk at a time. Of the 11 bytes of "hello world", 5 go here and
  // 6 to the next read, and "!" needs a third read although the buffer has room for it.
  EXPECT_EQ(ab->Read(small, 5).value(), 5u);
  EXPECT_EQ(std::string(small, 5), "hello");
  char buf[64];
  EXPECT_EQ(ab->Read(buf, sizeof buf).value(), 6u);  // rest of the first chunk only
  EXPECT_EQ(ab->Read(buf, sizeof buf).value(), 1u);

  ASSERT_FALSE(ab->Write("back").err);
  EXPECT_EQ(readAll(da, 4), "back");

  // Bytes sent before the marker stay readable; then end of stream.
  ASSERT_FALSE(da->Write("tail").err);
  EXPECT_FALSE(da->Close());
  // Closing twice must be harmless: the second call reports no error either.
  EXPECT_FALSE(da->Close());
  EXPECT_EQ(readAll(ab, 4), "tail");
  auto eof = ab->Read(buf, sizeof buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(ErrEOF));
  // Both ends refuse writes now: this one because the marker reached it, the other because it
  // closed itself.
  EXPECT_TRUE(ab->Write("x").err.Is(ErrEOF));
  EXPECT_TRUE(da->Write("x").err.Is(ErrEOF));
  EXPECT_TRUE(Eventually([&] { return a->NumConns() == 0 && b->NumConns() == 0; }));
  a->Close();
  b->Close();
}

TEST_F(StreamTest, WritesAreCutAtTheMaximumPayload) {
  auto a = layer("c.a.g"), b = layer("c.b.g");
  auto [da, ab] = pair(a, b);
  ASSERT_TRUE(da && ab);
  // A third connection listens in on the requests sent to c.b.g. It flushes before the first write
  // so that the subscription is in place to see every message.
  auto spy = ms.Connect();
  auto sizes = base::MakeChan<size_t>(16);
  auto s = spy->Subscribe("raft.c.b.g.request.>", [sizes](const rivu::MsgPtr& m) { sizes.TrySend(m->Data.size()); });
  ASSERT_TRUE(s);
  ASSERT_FALSE(spy->Flush());

  // An empty message is the close marker, so an empty write that reached the wire would end the
  // stream.
  EXPECT_EQ(da->Write("").n, 0u);
  int64_t maxp = ms.Connect()->MaxPayload();
  ASSERT_GT(maxp, 0);
  // One byte over three full payloads forces a fourth message: with a limit of 1000, 3001 bytes
  // travel as 1000, 1000, 1000 and 1. The letters strewn in below make lost or swapped pieces show
  // up in the comparison.
  std::string data(static_cast<size_t>(3 * maxp + 1), 'q');
  for (size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>('a' + i % 26);
  auto w = da->Write(data);
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, data.size());
  EXPECT_EQ(readAll(ab, data.size()), data);
  std::vector<size_t> got;
  for (int i = 0; i < 4; ++i) {
    auto r = sizes.RecvUntil(base::DeadlineIn(std::chrono::seconds(5)));
    ASSERT_TRUE(r.value);
    got.push_back(*r.value);
  }
  // A message from the empty write would have come first, as size 0, and shifted this list.
  EXPECT_EQ(got, (std::vector<size_t>{size_t(maxp), size_t(maxp), size_t(maxp), 1}));
  // The empty write sent nothing: no fifth message.
  EXPECT_EQ(sizes.RecvUntil(base::DeadlineIn(std::chrono::milliseconds(100))).status, base::ChanStatus::kTimeout);
  a->Close();
  b->Close();
}

TEST_F(StreamTest, Deadlines) {
  auto a = layer("c.a.g"), b = layer("c.b.g");
  auto [da, ab] = pair(a, b);
  ASSERT_TRUE(da && ab);
  char buf[16];
  ab->SetReadDeadline(base::Now() - std::chrono::seconds(1));
  auto r = ab->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rivu: timeout");
  ASSERT_FALSE(da->Write("z").err);
  // The read deadline is still in the past here, so this also shows that data already received is
  // handed out despite an expired deadline. Reads made before the byte arrives fail and are
  // repeated.
  ASSERT_TRUE(Eventually([&] {
    auto n = ab->Read(buf, sizeof buf);
    return n && *n == 1;
  }));
  // A zero deadline waits until data comes.
  ab->SetDeadline(base::Deadline{});
  base::Go([da = da] {
    // The delay makes it likely that the read is already waiting when the bytes arrive; a zero
    // deadline taken as long past would fail it.
    base::SleepFor(std::chrono::milliseconds(50));
    (void)da->Write("late");
  });
  EXPECT_EQ(ab->Read(buf, sizeof buf).value(), 4u);
  a->Close();
  b->Close();
}

TEST_F(StreamTest, DialFailuresLeaveNothingBehind) {
  auto a = layer("c.a.g");
  // Nobody accepts: the request times out, no stream and no dial state stay.
  auto d = a->Dial("c.nobody.g", std::chrono::milliseconds(200));
  ASSERT_FALSE(d);
  EXPECT_EQ(a->NumConns(), 0u);

  auto nc = ms.Connect();
  auto l = RivuStreamLayer::New("c.z.g", nc, nullptr, std::chrono::seconds(10));
  ASSERT_TRUE(l);
  // Closed after the layer was built, so the failure comes from Dial and not from New.
  nc->Close();
  auto off = (*l)->Dial("c.a.g", std::chrono::seconds(1));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Text(), "raft-rivu: dial failed, not connected");
  a->Close();
}

// An acceptor whose check gets an empty answer (the dialler gave up) closes
// its side and goes on accepting.
TEST_F(StreamTest, AcceptorDropsAbandonedDialsAndKeepsAccepting) {
  auto b = layer("c.b.g");
  // This one Accept call must outlive the abandoned dial and return the real one further down.
  auto acc = acceptOne(b);
  auto raw = ms.Connect();
  auto check = raw->Subscribe("fake.check", [](const rivu::MsgPtr& m) { (void)m->Respond(""); });
  ASSERT_TRUE(check);
  auto markers = base::MakeChan<std::string>(4);
  auto in = raw->Subscribe("fake.inbox", [markers](const rivu::MsgPtr& m) { markers.TrySend(m->Data); });
  ASSERT_TRUE(in);
  // Plays the dialler by hand: the request names the stream inbox and the check subject, both
  // answered by the raw connection above.
  auto reply = raw->Request("raft.c.b.g.accept", R"({"id":"c.x.g","inbox":"fake.inbox","check":"fake.check"})",
                            std::chrono::seconds(5));
  ASSERT_TRUE(reply) << reply.error().Text();
  // The acceptor's stream closed with a marker to the would-be dialler.
  auto mk = markers.RecvUntil(base::DeadlineIn(std::chrono::seconds(5)));
  ASSERT_TRUE(mk.value);
  EXPECT_EQ(*mk.value, "");
  EXPECT_EQ(b->NumConns(), 0u);

  auto a = layer("c.a.g");
  auto d = a->Dial("c.b.g", std::chrono::seconds(5));
  ASSERT_TRUE(d) << d.error().Text();
  auto r = acc.RecvUntil(base::DeadlineIn(std::chrono::seconds(10)));
  ASSERT_TRUE(r.value && *r.value);
  // The pending Accept gives the stream of the real dialler, not that of c.x.g.
  EXPECT_EQ((**r.value)->RemoteAddr(), "c.a.g");
  a->Close();
  b->Close();
}

TEST_F(StreamTest, LayerCloseClosesStreamsAndEndsAccept) {
  auto a = layer("c.a.g"), b = layer("c.b.g");
  auto [da, ab] = pair(a, b);
  ASSERT_TRUE(da && ab);
  auto acc = acceptOne(a);
  a->Close();
  char buf[8];
  auto r = ab->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEOF));
  auto ended = acc.RecvUntil(base::DeadlineIn(std::chrono::seconds(10)));
  ASSERT_TRUE(ended.value);
  // A value arrived, but it holds an error: the pending Accept returned instead of hanging.
  EXPECT_FALSE(*ended.value);
  auto again = a->Dial("c.b.g", std::chrono::seconds(1));
  EXPECT_FALSE(again);
  b->Close();
}

}  // namespace
}  // namespace torvan::broker::server::divo::raft
