// Waiting for a store's answer against the real message server (over its
// in-memory pipe) and a streaming server stand-in that acknowledges,
// refuses or stays silent by the payload.
#include "pkg/client/confirm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/go.h"
#include "base/timer.h"
#include "broker/client/divo/pb/protocol.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/subscription.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::pkg::client {
namespace {

namespace divo = broker::client::divo;
namespace rivu = broker::client::rivu;
namespace srv = broker::server::vuzivo::server;
namespace dpb = broker::client::divo::pb;
using namespace std::chrono_literals;

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opts = std::make_shared<srv::Options>();
    opts->Host = "127.0.0.1";
    opts->Port = srv::kRandomPort;
    opts->NoSigs = true;
    auto s = srv::NewServer(opts);
    ASSERT_TRUE(s.has_value());
    server_ = *s;
    pipe_ = broker::pkg::pipe::NewPipe("confirm-test");
    wg_.Add();
    base::Go([this] {
      server_->StartWithPipe(pipe_);
      wg_.Done();
    });
    ASSERT_TRUE(server_->ReadyForConnections(5s));
    standin_ = Core();
    auto d = standin_->Subscribe("_DIVO.discover.X", [this](const rivu::MsgPtr& m) {
      dpb::ConnectResponse r{.PubPrefix = "_DIVO.pub.X", .CloseRequests = "_DIVO.close.X"};
      (void)standin_->Publish(m->Reply, r.Marshal());
    });
    ASSERT_TRUE(d.has_value());
    auto p = standin_->Subscribe("_DIVO.pub.X.>", [this](const rivu::MsgPtr& m) {
      dpb::PubMsg pm;
      ASSERT_FALSE(pm.Unmarshal(m->Data));
      if (pm.Data == "silent") return;
      dpb::PubAck a{.Guid = pm.Guid, .Error = pm.Data == "refuse" ? "store refused" : ""};
      (void)standin_->Publish(m->Reply, a.Marshal());
    });
    ASSERT_TRUE(p.has_value());
    auto c = standin_->Subscribe("_DIVO.close.X", [this](const rivu::MsgPtr& m) {
      (void)standin_->Publish(m->Reply, dpb::CloseResponse{}.Marshal());
    });
    ASSERT_TRUE(c.has_value());
    ASSERT_FALSE(standin_->Flush());
    core_ = Core();
    auto sc = divo::Connect("X", "me", {divo::RivuConn(core_), divo::ConnectWait(2s)});
    ASSERT_TRUE(sc.has_value()) << sc.error().Text();
    sc_ = *sc;
  }
  void TearDown() override {
    if (core_) core_->Close();
    if (standin_) standin_->Close();
    server_->Shutdown();
    EXPECT_TRUE(wg_.WaitUntil(base::DeadlineIn(10s)));
  }
  std::shared_ptr<rivu::Conn> Core() {
    auto r = rivu::Connect("rivu://pipe", {rivu::SetCustomDialer(rivu::PipeDialer(pipe_))});
    EXPECT_TRUE(r.has_value());
    return r ? *r : nullptr;
  }

  std::shared_ptr<srv::Server> server_;
  std::shared_ptr<broker::pkg::pipe::Pipe> pipe_;
  base::WaitGroup wg_;
  std::shared_ptr<rivu::Conn> standin_, core_;
  divo::ConnPtr sc_;
};

// Stored is no error and a refusal is the store's own error; an answer that
// cannot come ends with ErrNotConfirmed just before the caller's deadline or at its cancel,
// or at once when the connection closes under the wait.
TEST_F(Fixture, EndsWithTheAnswerTheCallerOrTheConnection) {
  const base::Context bg;
  EXPECT_FALSE(PublishConfirmed(bg, sc_, "c", "ok"));
  auto refused = PublishConfirmed(bg, sc_, "c", "refuse");
  EXPECT_EQ(refused.Text(), "store refused");
  EXPECT_FALSE(refused.Is(ErrNotConfirmed));

  auto [dctx, dcancel] = base::WithTimeout(bg, 100ms);
  auto start = base::Now();
  auto late = PublishConfirmed(dctx, sc_, "c", "silent");
  EXPECT_TRUE(late.Is(ErrNotConfirmed)) << late.Text();
  // Answered shortly before the deadline, while the caller still listens.
  EXPECT_EQ(late.Text(), ErrNotConfirmed.Text() + ": no answer before the caller's deadline");
  EXPECT_LT(base::Now() - start, 5s);
  dcancel();

  auto [cctx, cancel] = base::WithCancel(bg);
  base::Go([cancel = cancel] {
    base::SleepFor(50ms);
    cancel();
  });
  EXPECT_TRUE(PublishConfirmed(cctx, sc_, "c", "silent").Is(ErrNotConfirmed));

  auto closing = base::MakeChan<base::Error>(1);
  base::Go([&] { (void)closing.TrySend(PublishConfirmed(bg, sc_, "c", "silent")); });
  base::SleepFor(50ms);
  EXPECT_FALSE(sc_->Close());
  auto got = closing.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value->Is(ErrNotConfirmed)) << got.value->Text();
  EXPECT_NE(got.value->Text().find(divo::ErrConnectionClosed.Text()), std::string::npos);

  // Nothing was handed over: the connection's own error.
  auto never = PublishConfirmed(bg, sc_, "c", "ok");
  EXPECT_TRUE(never.Is(divo::ErrConnectionClosed));
  EXPECT_FALSE(never.Is(ErrNotConfirmed));
}

}  // namespace
}  // namespace torvan::pkg::client
