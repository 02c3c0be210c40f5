// Callback streams: echo in order, queued writes drained before the
// status, runs of records written at once, hooks that refuse a call, recovery of a throwing method and of a
// throwing completion callback, and cancellation reaching the stream context.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "base/chan.h"
#include "base/go.h"
#include "base/timer.h"
#include "protobuf/grpc/client.h"
#include "protobuf/grpc/ping_only_test.h"
#include "protobuf/grpc/service.h"

namespace torvan::protobuf::grpc {
namespace {

using base::Error;
using base::Result;

using UnaryImpl = testutil::PingOnly;

// Echoes every event as a result, reading one at a time.
void EchoLoop(std::shared_ptr<CallbackStream> s) {
  auto ev = std::make_shared<pb::Event>();
  s->Read(Message::Borrow(ev.get()), [s, ev](Error err) {
    if (err) {
      s->Finish(err.Is(base::ErrEOF) ? Error() : err);
      return;
    }
    if (ev->Channel == "throw-in-callback") throw std::runtime_error("callback failed");
    pb::Result r;
    r.EventID = ev->EventID;
    r.Sent = true;
    s->Write(Message::Own(std::move(r)));
    *ev = pb::Event();
    EchoLoop(s);
  });
}

class StreamsImpl final : public TorvanStreams {
 public:
  base::Chan<base::Unit> cancelled = base::MakeChan<base::Unit>(1);
  base::Chan<base::Unit> read_run = base::MakeChan<base::Unit>(1);  // the client has read a run
  std::atomic<int> written{0};  // records whose done ran in order, without error
  std::atomic<int> dones{0};    // done callbacks run, with or without error
  base::Chan<std::shared_ptr<CallbackStream>> stalled_stream = base::MakeChan<std::shared_ptr<CallbackStream>>(1);

  void SendEventsStream(std::shared_ptr<CallbackStream> s) override { EchoLoop(std::move(s)); }
  void SubscribeToEvents(pb::Subscribe req, std::shared_ptr<CallbackStream> s) override {
    if (req.Channel == "throw") throw std::runtime_error("method failed");
    if (req.Channel == "hold") {
      // Waits in a task of its own for the end of the call.
      base::Go([s, c = cancelled] {
        s->Ctx().Done().Recv();
        c.TrySend(base::Unit{});
        s->Finish({});
      });
      return;
    }
    if (req.Channel == "abandon") {
      // Many records queued, one at a time and as runs, for a client that
      // leaves after the first few: each done runs exactly once.
      base::Go([this, s] {
        for (int i = 0; i < 500; ++i) s->Write(Message::Own(pb::EventReceive()), [this](Error) { dones.fetch_add(1); });
        std::vector<CallbackStream::Record> rs;
        for (int i = 0; i < 500; ++i)
          rs.emplace_back(Message::Own(pb::EventReceive()), [this](Error) { dones.fetch_add(1); });
        s->WriteAll(std::move(rs));
        s->Ctx().Done().Recv();
        s->Finish({});
      });
      return;
    }
    if (req.Channel == "runs") {
      // Two runs of records written at once; the stream stays open after
      // each until the client has read it, so a record left in grpc's
      // buffer would never arrive.
      base::Go([this, s] {
        uint64_t seq = 0;
        for (int run = 0; run < 2; ++run) {
          std::vector<CallbackStream::Record> rs;
          for (int i = 0; i < 50; ++i) {
            pb::EventReceive ev;
            ev.Sequence = ++seq;
            rs.emplace_back(Message::Own(std::move(ev)), [this, seq](Error err) {
              if (!err && written.load() + 1 == static_cast<int>(seq)) written.fetch_add(1);
            });
          }
          s->WriteAll(std::move(rs));
          (void)read_run.RecvUntil(base::DeadlineIn(std::chrono::seconds(10)));
        }
        s->Finish({});
      });
      return;
    }
    if (req.Channel == "fan") {
      // A task per stream queues its records while the others do, as
      // subscriptions do when one event reaches many. ClientID "stalled":
      // 16 MiB of them for a client that never reads, whose stream is kept
      // open until it leaves.
      const bool stalled = req.ClientID == "stalled";
      base::Go([this, s, stalled] {
        const int n = stalled ? 2000 : 200;
        for (int i = 1; i <= n; ++i) {
          pb::EventReceive ev;
          ev.Sequence = static_cast<uint64_t>(i);
          if (stalled) ev.Body = pb::Bytes(std::string(8192, 'b'));
          s->Write(Message::Own(std::move(ev)), [this](Error) { dones.fetch_add(1); });
        }
        if (!stalled) return s->Finish({});
        stalled_stream.TrySend(s);
        s->Ctx().Done().Recv();
        s->Finish({});
      });
      return;
    }
    const int n = static_cast<int>(req.ClientID.size());  // as many records as letters
    base::Go([s, n, ch = req.Channel] {
      for (int i = 1; i <= n; ++i) {
        pb::EventReceive ev;
        ev.Channel = ch;
        ev.Sequence = static_cast<uint64_t>(i);
        s->Write(Message::Own(std::move(ev)));
      }
      s->Finish({});
    });
  }
  void SubscribeToRequests(pb::Subscribe, std::shared_ptr<CallbackStream> s) override {
    s->Finish(StatusError(Code::kInternal, "Error 207: invalid subscribe type"));
  }
  void StreamQueueMessage(std::shared_ptr<CallbackStream> s) override { s->Finish({}); }
  void QueuesDownstream(std::shared_ptr<CallbackStream> s) override { s->Finish({}); }
  void QueuesUpstream(std::shared_ptr<CallbackStream> s) override { s->Finish({}); }
};

class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions o;
    o.streams = &streams_;
    o.callback.start = [this](::grpc::ServerContextBase* ctx, const CallbackStreamInfo& info) -> Error {
      started_.fetch_add(1);
      if (ctx->client_metadata().count("deny")) return StatusError(Code::kUnauthenticated, "denied");
      EXPECT_EQ(info.full_method.substr(0, 15), "/torvan.torvan/");
      return {};
    };
    o.callback.end = [this](::grpc::ServerContextBase*, const CallbackStreamInfo&, const Error& st) {
      ended_.fetch_add(1);
      last_end_code_.store(static_cast<int>(CodeOf(st)));
    };
    o.callback.recover = [](std::exception_ptr) { return Error::New(" value: boom: Error 200: recovered"); };
    svc_ = NewTorvanService(&unary_, std::move(o));
    ::grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
        server_ = svc_->BuildAndStart(b);
    ASSERT_TRUE(server_);
    client_ = NewTorvanClient(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                    ::grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    svc_->Shutdown(std::chrono::system_clock::time_point::max());
  }
  // Waits (bounded) for the end hook to have run `n` times.
  bool WaitEnded(int n) {
    for (int i = 0; i < 500 && ended_.load() < n; ++i) base::SleepFor(std::chrono::milliseconds(10));
    return ended_.load() >= n;
  }

  UnaryImpl unary_;
  StreamsImpl streams_;
  std::atomic<int> started_{0}, ended_{0}, last_end_code_{-1};
  std::unique_ptr<TorvanService> svc_;
  ::grpc::Server* server_ = nullptr;
  std::shared_ptr<TorvanClient> client_;
};

TEST_F(CallbackTest, BidiEchoesInOrderAndEndsOkAtHalfClose) {
  ::grpc::ClientContext ctx;
  auto st = client_->SendEventsStream(&ctx);
  ASSERT_TRUE(st);
  constexpr int kN = 200;
  for (int i = 0; i < kN; ++i) {
    pb::Event e;
    e.EventID = std::to_string(i);
    ASSERT_FALSE((*st)->Send(e));
  }
  ASSERT_FALSE((*st)->CloseSend());
  for (int i = 0; i < kN; ++i) {
    auto r = (*st)->Recv();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->EventID, std::to_string(i));
  }
  auto end = (*st)->Recv();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(base::ErrEOF)) << end.error().Text();
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_EQ(last_end_code_.load(), 0);
  // The sync unary path lives beside the callback streams.
  ::grpc::ClientContext pctx;
  auto ping = client_->Ping(&pctx, pb::Empty());
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Host, "h");
}

TEST_F(CallbackTest, QueuedWritesGoOutBeforeTheStatus) {
  ::grpc::ClientContext ctx;
  pb::Subscribe sub;
  sub.Channel = "c";
  sub.ClientID = std::string(1000, 'x');  // 1000 records queued at once
  auto st = client_->SubscribeToEvents(&ctx, sub);
  ASSERT_TRUE(st);
  for (uint64_t i = 1; i <= 1000; ++i) {
    auto ev = (*st)->Recv();
    ASSERT_TRUE(ev) << ev.error().Text();
    ASSERT_EQ(ev->Sequence, i);
  }
  EXPECT_TRUE((*st)->Recv().error().Is(base::ErrEOF));
}

TEST_F(CallbackTest, RunsWrittenAtOnceArriveWholeWhileTheStreamStaysOpen) {
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pb::Subscribe sub;
  sub.Channel = "runs";
  auto st = client_->SubscribeToEvents(&ctx, sub);
  ASSERT_TRUE(st);
  for (uint64_t i = 1; i <= 100; ++i) {
    auto ev = (*st)->Recv();
    ASSERT_TRUE(ev) << "record " << i << ": " << ev.error().Text();
    ASSERT_EQ(ev->Sequence, i);
    if (i % 50 == 0) streams_.read_run.TrySend(base::Unit{});
  }
  EXPECT_TRUE((*st)->Recv().error().Is(base::ErrEOF));
  EXPECT_EQ(streams_.written.load(), 100);
}

TEST_F(CallbackTest, StatusesOfRefusalsFailuresAndMethods) {
  struct Case {
    const char* name;
    bool deny;
    const char* channel;
    bool requests;
    Code code;
    const char* text;
  };
  const Case cases[] = {
      {"start hook refuses", true, "c", false, Code::kUnauthenticated, "denied"},
      {"method throws", false, "throw", false, Code::kUnknown, " value: boom: Error 200: recovered"},
      {"method finishes with error", false, "c", true, Code::kInternal, "Error 207: invalid subscribe type"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::grpc::ClientContext ctx;
    if (c.deny) ctx.AddMetadata("deny", "1");
    pb::Subscribe sub;
    sub.Channel = c.channel;
    Error err;
    if (c.requests) {
      auto st = client_->SubscribeToRequests(&ctx, sub);
      ASSERT_TRUE(st);
      err = (*st)->Recv().error();
    } else {
      auto st = client_->SubscribeToEvents(&ctx, sub);
      ASSERT_TRUE(st);
      err = (*st)->Recv().error();
    }
    EXPECT_EQ(CodeOf(err), c.code);
    EXPECT_EQ(err.Text(), c.text);
    ASSERT_TRUE(WaitEnded(++n));
    EXPECT_EQ(last_end_code_.load(), static_cast<int>(c.code));
  }
  // A throwing completion callback ends its call the same way.
  ::grpc::ClientContext ctx;
  auto st = client_->SendEventsStream(&ctx);
  ASSERT_TRUE(st);
  pb::Event e;
  e.Channel = "throw-in-callback";
  ASSERT_FALSE((*st)->Send(e));
  auto r = (*st)->Recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kUnknown);
  EXPECT_EQ(started_.load(), 4);
}

TEST_F(CallbackTest, ClientCancelEndsTheStreamContext) {
  ::grpc::ClientContext ctx;
  pb::Subscribe sub;
  sub.Channel = "hold";
  auto st = client_->SubscribeToEvents(&ctx, sub);
  ASSERT_TRUE(st);
  base::SleepFor(std::chrono::milliseconds(50));
  ctx.TryCancel();
  auto got = streams_.cancelled.RecvUntil(base::DeadlineIn(std::chrono::seconds(5)));
  EXPECT_TRUE(got.ok());
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_EQ(last_end_code_.load(), static_cast<int>(Code::kCanceled));
}

TEST_F(CallbackTest, EveryQueuedRecordIsAnsweredOnceWhenTheClientLeaves) {
  auto ctx = std::make_unique<::grpc::ClientContext>();
  pb::Subscribe sub;
  sub.Channel = "abandon";
  auto st = client_->SubscribeToEvents(ctx.get(), sub);
  ASSERT_TRUE(st);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*st)->Recv());
  ctx->TryCancel();
  ASSERT_TRUE(WaitEnded(1));
  for (int i = 0; i < 500 && streams_.dones.load() < 1000; ++i) base::SleepFor(std::chrono::milliseconds(10));
  base::SleepFor(std::chrono::milliseconds(50));
  EXPECT_EQ(streams_.dones.load(), 1000);
}

TEST_F(CallbackTest, FanOutFromManyTasksKeepsEachStreamsOrderPastAStalledStream) {
  // The stalled stream first, on the same connection as the others: its
  // writes wait for a window that never opens.
  ::grpc::ClientContext stalled_ctx;
  pb::Subscribe sub;
  sub.Channel = "fan";
  sub.ClientID = "stalled";
  auto stalled = client_->SubscribeToEvents(&stalled_ctx, sub);
  ASSERT_TRUE(stalled);
  auto held = streams_.stalled_stream.RecvUntil(base::DeadlineIn(std::chrono::seconds(10)));
  ASSERT_TRUE(held.ok());
  std::shared_ptr<CallbackStream> server_side = *held.value;

  constexpr int kStreams = 32, kRecords = 200;
  sub.ClientID = "c";
  std::vector<std::unique_ptr<::grpc::ClientContext>> ctxs;
  std::vector<std::unique_ptr<Torvan_SubscribeToEventsClient>> subs;
  for (int i = 0; i < kStreams; ++i) {
    ctxs.push_back(std::make_unique<::grpc::ClientContext>());
    ctxs.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto st = client_->SubscribeToEvents(ctxs.back().get(), sub);
    ASSERT_TRUE(st);
    subs.push_back(std::move(*st));
  }
  for (int i = 0; i < kStreams; ++i) {
    for (uint64_t k = 1; k <= kRecords; ++k) {
      auto ev = subs[static_cast<size_t>(i)]->Recv();
      ASSERT_TRUE(ev) << "stream " << i << " record " << k << ": " << ev.error().Text();
      ASSERT_EQ(ev->Sequence, k) << "stream " << i;
    }
    EXPECT_TRUE(subs[static_cast<size_t>(i)]->Recv().error().Is(base::ErrEOF)) << "stream " << i;
  }
  // The stalled one still holds its records (no more than queued), and
  // its client's leaving ends it and answers every one of them.
  EXPECT_GT(server_side->PendingWrites(), 0u);
  stalled_ctx.TryCancel();
  ASSERT_TRUE(WaitEnded(kStreams + 1));
  for (int i = 0; i < 500 && streams_.dones.load() < 2000 + kStreams * kRecords; ++i)
    base::SleepFor(std::chrono::milliseconds(10));
  EXPECT_EQ(streams_.dones.load(), 2000 + kStreams * kRecords);
}

}  // namespace
}  // namespace torvan::protobuf::grpc
