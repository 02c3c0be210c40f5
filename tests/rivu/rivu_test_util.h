// Helpers of the messaging-client tests: a scripted fake server that records
// every protocol operation it receives, and the real message server started
// in the test process (TCP and the in-memory pipe).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/timer.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/subscription.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"
#include "../streamsim/wire.h"

namespace rivutest {

namespace base = torvan::base;
namespace net = torvan::base::net;
namespace rivu = torvan::broker::client::rivu;
namespace srv = torvan::broker::server::vuzivo::server;
using namespace std::chrono_literals;

// Accepts one client on a TCP port, sends `info`, answers every PING with
// PONG and records each other operation whole (a PUB or HPUB with its
// payload and line ends).
class FakeServer {
 public:
  explicit FakeServer(std::string info) : info_(std::move(info)) {
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    ln_ = *l;
    base::Go([this] { serve(); });
  }
  ~FakeServer() {
    ln_->Close();
    {
      std::lock_guard g(mu_);
      if (conn_) conn_->Close();
    }
    done_.Recv();
  }
  std::string Url() const { return "rivu://" + ln_->Address().String(); }

  // Waits until at least n operations arrived (or 5 s) and returns them all.
  std::vector<std::string> WaitOps(size_t n, base::Duration t = 5s) {
    auto dl = base::DeadlineIn(t);
    std::unique_lock g(mu_);
    cond_.WaitUntil(g, dl, [&] { return ops_.size() >= n; });
    return ops_;
  }
  std::vector<std::string> Ops() {
    std::lock_guard g(mu_);
    return ops_;
  }
  // Operations after the first `from` (the CONNECT is operation 0).
  std::vector<std::string> OpsFrom(size_t from, size_t n, base::Duration t = 5s) {
    auto all = WaitOps(from + n, t);
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }
  void Send(std::string_view s) {
    net::ConnPtr c;
    {
      std::unique_lock g(mu_);
      cond_.WaitUntil(g, base::DeadlineIn(5s), [&] { return conn_ != nullptr; });
      c = conn_;
    }
    if (c) c->Write(s);
  }
  void CloseClient() {
    std::lock_guard g(mu_);
    if (conn_) conn_->Close();
  }

 private:
  void serve() {
    auto c = ln_->Accept();
    if (!c) {
      done_.Send(base::Unit{});
      return;
    }
    {
      std::lock_guard g(mu_);
      conn_ = *c;
    }
    cond_.Broadcast();
    (*c)->Write(info_);
    std::string buf;
    char tmp[65536];
    for (;;) {
      auto r = (*c)->Read(std::span<char>(tmp, sizeof(tmp)));
      if (r.n == 0) break;
      buf.append(tmp, r.n);
      while (auto next = streamsim::NextOp(buf)) {
        std::string op = std::move(*next);
        if (op == "PING\r\n") {
          (*c)->Write("PONG\r\n");
          continue;
        }
        if (op == "PONG\r\n") continue;
        {
          std::lock_guard g(mu_);
          ops_.push_back(op);
        }
        cond_.Broadcast();
      }
    }
    done_.Send(base::Unit{});
  }

  std::string info_;
  net::ListenerPtr ln_;
  base::Mutex mu_;
  base::CondVar cond_;
  net::ConnPtr conn_;
  std::vector<std::string> ops_;
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>(1);
};

inline std::string FakeInfo(bool headers = true, int64_t maxPayload = 1024, std::string extra = "") {
  return std::string("INFO {\"server_id\":\"fake\",\"version\":\"2.10.0\",\"proto\":1,\"headers\":") +
         (headers ? "true" : "false") + ",\"max_payload\":" + std::to_string(maxPayload) + extra + "}\r\n";
}

inline std::shared_ptr<rivu::Conn> ConnectTo(const std::string& url, rivu::Options o = {}) {
  o.Servers = {url};
  auto nc = rivu::Connect(o);
  EXPECT_TRUE(nc.has_value()) << (nc ? "" : nc.error().Text());
  return nc ? *nc : nullptr;
}

// The message server of this system, in the test process.
class RealServer {
 public:
  // `writeDeadline`: how long the server waits on a client that does not
  // read (zero: the server's default).
  explicit RealServer(int32_t maxPayload = 0, base::Duration writeDeadline = {}) {
    auto opts = std::make_shared<srv::Options>();
    opts->Host = "127.0.0.1";
    opts->Port = srv::kRandomPort;
    opts->NoSigs = true;
    if (maxPayload) opts->MaxPayload = maxPayload;
    if (writeDeadline > base::Duration{}) opts->WriteDeadline = writeDeadline;
    auto s = srv::NewServer(opts);
    EXPECT_TRUE(s.has_value());
    server_ = *s;
    pipe_ = torvan::broker::pkg::pipe::NewPipe("rivu-test");
    base::Go([this] {
      server_->StartWithPipe(pipe_);
      done_.Send(base::Unit{});
    });
    EXPECT_TRUE(server_->ReadyForConnections(5s));
  }
  ~RealServer() {
    server_->Shutdown();
    done_.RecvUntil(base::DeadlineIn(10s));
  }
  std::string TcpUrl() { return "rivu://" + server_->Addr()->String(); }
  // A connection over TCP or over the pipe.
  std::shared_ptr<rivu::Conn> Connect(bool overPipe, rivu::Options o = {}) {
    if (overPipe) {
      o.CustomDialer = rivu::PipeDialer(pipe_);
      return ConnectTo("rivu://127.0.0.1:4222", o);
    }
    return ConnectTo(TcpUrl(), o);
  }

 private:
  std::shared_ptr<srv::Server> server_;
  std::shared_ptr<torvan::broker::pkg::pipe::Pipe> pipe_;
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>(1);
};

// Waits (bounded) for a condition that other tasks make true.
template <class F>
bool Eventually(F f, base::Duration t = 5s) {
  auto dl = base::DeadlineIn(t);
  while (!f()) {
    if (base::Now() > dl) return false;
    base::SleepFor(2ms);
  }
  return true;
}

}  // namespace rivutest
