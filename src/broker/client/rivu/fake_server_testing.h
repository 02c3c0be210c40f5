// A scripted protocol peer for connection tests: accepts on an in-memory
// pipe and runs a script per accepted connection. Every read is bounded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/go.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "broker/client/rivu/options.h"
#include "broker/pkg/pipe/pipe.h"

namespace torvan::broker::client::rivu::testing {

namespace base = torvan::base;
namespace net = torvan::base::net;
using namespace std::chrono_literals;

inline constexpr std::string_view kInfo =
    "INFO {\"server_id\":\"SRV\",\"server_name\":\"fake\",\"version\":\"2.10.4\",\"proto\":1,"
    "\"max_payload\":1048576,\"client_id\":7}\r\n";

class Peer {
 public:
  explicit Peer(net::ConnPtr c) : c_(std::move(c)) {}
  ~Peer() { c_->Close(); }
  void Send(std::string_view s) { (void)c_->Write(s); }
  // Bytes up to and including `want`; "" when it did not come in time.
  std::string ReadUntil(std::string_view want, base::Duration t = 5s) {
    auto dl = base::DeadlineIn(t);
    char tmp[16384];
    while (buf_.find(want) == std::string::npos && base::Now() < dl) {
      c_->SetReadDeadline(dl);
      auto r = c_->Read(std::span<char>(tmp, sizeof tmp));
      buf_.append(tmp, r.n);
      if (r.err && r.n == 0 && !r.err.Timeout()) break;
    }
    auto p = buf_.find(want);
    if (p == std::string::npos) return "";
    std::string out = buf_.substr(0, p + want.size());
    buf_.erase(0, p + want.size());
    return out;
  }
  std::string ReadLine(base::Duration t = 5s) { return ReadUntil("\n", t); }
  // INFO, then CONNECT and PING answered by PONG. Returns the CONNECT line.
  std::string Handshake(std::string_view info = kInfo) {
    Send(info);
    std::string connect = ReadLine();
    std::string ping = ReadLine();
    EXPECT_EQ(ping, "PING\r\n");
    Send("PONG\r\n");
    return connect;
  }
  // Answers PINGs with PONGs until the client goes; collects everything else.
  std::string ServeUntilClosed(base::Duration t = 10s) {
    auto dl = base::DeadlineIn(t);
    std::string seen;
    while (base::Now() < dl) {
      std::string line = ReadLine(dl - base::Now());
      if (line.empty()) break;
      if (line == "PING\r\n") {
        Send("PONG\r\n");
        continue;
      }
      seen += line;
    }
    return seen;
  }
  void Close() { c_->Close(); }
  const std::string& buffered() const { return buf_; }

 private:
  net::ConnPtr c_;
  std::string buf_;
};

class FakeServer {
 public:
  using Script = std::function<void(Peer&, int index)>;
  explicit FakeServer(Script s) : script_(std::move(s)), pipe_(pkg::pipe::NewPipe("fake")) {
    wg_.Add();
    base::Go([this] {
      for (int i = 0;; i++) {
        auto c = pipe_->Accept();
        if (!c) break;
        accepted_++;
        wg_.Add();
        base::Go([this, c = *c, i] {
          Peer p(c);
          script_(p, i);
          wg_.Done();
        });
      }
      wg_.Done();
    });
  }
  ~FakeServer() {
    pipe_->Close();
    EXPECT_TRUE(wg_.WaitUntil(base::DeadlineIn(20s))) << "fake server scripts did not end";
  }
  CustomDialerPtr Dialer() const { return PipeDialer(pipe_); }
  int accepted() const { return accepted_.load(); }

 private:
  Script script_;
  std::shared_ptr<pkg::pipe::Pipe> pipe_;
  base::WaitGroup wg_;
  std::atomic<int> accepted_{0};
};

// Waits (bounded) until pred holds.
template <class P>
bool Eventually(P pred, base::Duration t = 5s) {
  auto dl = base::DeadlineIn(t);
  while (!pred()) {
    if (base::Now() > dl) return false;
    base::SleepFor(2ms);
  }
  return true;
}

}  // namespace torvan::broker::client::rivu::testing
