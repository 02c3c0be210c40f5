// Test fixtures of the streaming server's tests: a message server in the
// test process reached over the pipe, and a polling helper.
#pragma once

#include <gtest/gtest.h>

#include "base/go.h"
#include "base/timer.h"
#include "broker/client/rivu/conn.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::divo::server::testutil {

namespace vsrv = torvan::broker::server::vuzivo::server;

// Polls f until it holds. f runs before the deadline is looked at, so a condition that already
// holds returns true even with a zero t, and a slow f can overrun t. A timeout is reported just
// through the result, so the caller has to check it.
template <class F>
bool Eventually(F f, base::Duration t = 5s) {
  auto dl = base::DeadlineIn(t);
  while (!f()) {
    if (base::Now() > dl) return false;
    base::SleepFor(2ms);
  }
  return true;
}

// A message store that hands every call to another one; tests override the
// calls they watch or fail.
class ForwardingMsgStore : public stores::MsgStore {
 public:
  // in must not be null: each call goes straight to it.
  explicit ForwardingMsgStore(stores::MsgStorePtr in) : in_(std::move(in)) {}
  Error Close() override { return in_->Close(); }
  Error Empty() override { return in_->Empty(); }
  Result<stores::FirstAndLast> FirstAndLastSequence() override { return in_->FirstAndLastSequence(); }
  Result<stores::MsgPtr> FirstMsg() override { return in_->FirstMsg(); }
  Result<uint64_t> FirstSequence() override { return in_->FirstSequence(); }
  Error Flush() override { return in_->Flush(); }
  Result<uint64_t> GetSequenceFromTimestamp(int64_t ts) override { return in_->GetSequenceFromTimestamp(ts); }
  Result<stores::MsgPtr> LastMsg() override { return in_->LastMsg(); }
  Result<uint64_t> LastSequence() override { return in_->LastSequence(); }
  Result<stores::MsgPtr> Lookup(uint64_t seq) override { return in_->Lookup(seq); }
  Result<stores::MsgStoreState> State() override { return in_->State(); }
  Result<uint64_t> Store(stores::MsgPtr m) override { return in_->Store(std::move(m)); }

 protected:
  // Protected, so an override can still reach the wrapped store after watching or failing a call.
  stores::MsgStorePtr in_;
};

// The message server in the test process, reached over the pipe.
class MsgServer {
 public:
  // Returns once the server accepts connections or 5 seconds have passed; a timeout marks the test
  // as failed but construction still completes.
  MsgServer() {
    auto opts = std::make_shared<vsrv::Options>();
    opts->Host = "127.0.0.1";
    // A random port keeps test processes on one host from colliding.
    opts->Port = vsrv::kRandomPort;
    opts->NoSigs = true;
    server_ = *vsrv::NewServer(opts);
    pipe_ = pkg::pipe::NewPipe("divo-server-test");
    // StartWithPipe runs on its own task and uses this object, which is why the destructor waits
    // for done_ before the members go away.
    base::Go([this] {
      server_->StartWithPipe(pipe_);
      done_.Send(base::Unit{});
    });
    EXPECT_TRUE(server_->ReadyForConnections(5s));
  }
  ~MsgServer() {
    server_->Shutdown();
    done_.RecvUntil(base::DeadlineIn(10s));
  }
  // The message server's TCP address ("127.0.0.1:port").
  std::string TCPAddr() {
    auto a = server_->Addr();
    return a ? a->String() : "";
  }
  // The URL only fills the option, since PipeDialer makes the connection over pipe_. On failure
  // the test is marked failed and null comes back, so callers check before use.
  std::shared_ptr<rivu::Conn> Connect() {
    rivu::Options o;
    o.Servers = {"rivu://127.0.0.1:4222"};
    o.CustomDialer = rivu::PipeDialer(pipe_);
    auto nc = rivu::Connect(o);
    EXPECT_TRUE(nc.has_value()) << (nc ? "" : nc.error().Text());
    return nc ? *nc : nullptr;
  }
  const std::shared_ptr<pkg::pipe::Pipe>& Pipe() const { return pipe_; }
  Options StreamingOpts(std::string id = "divo-test") {
    Options o = DefaultOptions();
    o.ID = std::move(id);
    o.RIVUServerURL = "rivu://127.0.0.1:4222";
    // The streaming server dials the same pipe, so it shares this message server with the
    // connections from Connect.
    o.RIVUClientOpts = {rivu::SetCustomDialer(rivu::PipeDialer(pipe_))};
    return o;
  }

 private:
  std::shared_ptr<vsrv::Server> server_;
  std::shared_ptr<pkg::pipe::Pipe> pipe_;
  // Room for one value lets the start task post its end and finish without a receiver waiting.
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>(1);
};

}  // namespace torvan::broker::server::divo::server::testutil
