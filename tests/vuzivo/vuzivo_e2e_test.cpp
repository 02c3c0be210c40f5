// The message server as a whole, driven with raw protocol text over TCP and
// over its in-memory pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/net/conn.h"
#include "base/timer.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace base = torvan::base;
namespace net = torvan::base::net;
using namespace std::chrono_literals;

namespace {

// Owns one client connection and closes it at the end. Bytes read past what a caller asked for
// stay in buf_ for the next ReadUntil.
class Peer {
 public:
  explicit Peer(net::ConnPtr c) : c_(std::move(c)) {}
  ~Peer() { c_->Close(); }
  void Send(std::string_view s) { ASSERT_FALSE(c_->Write(s).err); }
  // Returns everything up to and including want and keeps the rest: with "+OK\r\nPONG\r\n"
  // buffered, asking for "\r\n" gives "+OK\r\n" and leaves "PONG\r\n". On failure nothing is taken
  // from the buffer, and the marker shows what had arrived.
  std::string ReadUntil(std::string_view want, base::Duration t = 5s) {
    auto dl = base::DeadlineIn(t);
    char tmp[8192];
    while (buf_.find(want) == std::string::npos && base::Now() < dl) {
      c_->SetReadDeadline(dl);
      auto r = c_->Read(std::span<char>(tmp, sizeof tmp));
      buf_.append(tmp, r.n);
      // A timeout is left to the loop's own deadline check; any other error without bytes means no
      // more will come.
      if (r.err && r.n == 0 && !r.err.Timeout()) break;
    }
    auto p = buf_.find(want);
    if (p == std::string::npos) return "<missing:" + buf_ + ">";
    std::string out = buf_.substr(0, p + want.size());
    buf_.erase(0, p + want.size());
    return out;
  }

 private:
  net::ConnPtr c_;
  std::string buf_;
};

// A server on a loopback port the kernel picks, without signal handlers.
std::shared_ptr<srv::Options> loopbackOptions() {
  auto opts = std::make_shared<srv::Options>();
  opts->Host = "127.0.0.1";
  opts->Port = srv::kRandomPort;
  opts->NoSigs = true;
  return opts;
}

TEST(VuzivoE2E, TcpAndPipeClientsExchangeMessages) {
  auto s = srv::NewServer(loopbackOptions());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto server = *s;
  auto p = torvan::broker::pkg::pipe::NewPipe("e2e");
  base::WaitGroup wg;  // Start runs the accept loop until shutdown
  wg.Add();
  // The task borrows server, p and wg by reference, so the test waits for it before they go out of
  // scope.
  base::Go([&] {
    server->StartWithPipe(p);
    wg.Done();
  });
  ASSERT_TRUE(server->ReadyForConnections(5s));
  auto addr = server->Addr();
  ASSERT_TRUE(addr.has_value());

  auto tc = net::DialTCP(addr->String(), base::DeadlineIn(5s));
  ASSERT_TRUE(tc.has_value());
  Peer sub(*tc);
  std::string info = sub.ReadUntil("\r\n");
  EXPECT_EQ(info.rfind("INFO {", 0), 0u) << info;
  EXPECT_EQ(info.substr(info.size() - 3), " \r\n");
  sub.Send("CONNECT {\"verbose\":false}\r\nSUB foo.* 1\r\nSUB foo.bar g 2\r\nPING\r\n");
  // An exact match: with verbose off, neither CONNECT nor SUB is answered with +OK. It also shows
  // that both subscriptions stand before anything is published.
  EXPECT_EQ(sub.ReadUntil("PONG\r\n"), "PONG\r\n");

  auto pc = p->Dial("pipe", "pipe");
  ASSERT_TRUE(pc.has_value());
  Peer pub(*pc);
  pub.ReadUntil("\r\n");
  pub.Send("CONNECT {\"verbose\":true}\r\nPUB foo.bar _INBOX.r 5\r\nhello\r\nPING\r\n");
  // One +OK for CONNECT and one for PUB; PING is answered by PONG alone.
  EXPECT_EQ(pub.ReadUntil("PONG\r\n"), "+OK\r\n+OK\r\nPONG\r\n");
  // The two deliveries may come in either order, so both are read first and then searched for.
  std::string got = sub.ReadUntil("hello\r\n");
  got += sub.ReadUntil("hello\r\n");
  EXPECT_NE(got.find("MSG foo.bar 1 _INBOX.r 5\r\nhello\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("MSG foo.bar 2 _INBOX.r 5\r\nhello\r\n"), std::string::npos) << got;

  server->Shutdown();
  server->Shutdown();  // idempotent
  EXPECT_TRUE(wg.WaitUntil(base::DeadlineIn(10s)));
}

// Several publishers to several subscribers of one subject, in bursts: the
// readers' writes to the subscribers are then often left to the subscribers'
// writers, to be written for many publishers' reads at once. Every
// subscriber still gets every message once, in each publisher's order.
TEST(VuzivoE2E, ManyPublishersToManySubscribersInBursts) {
  auto s = srv::NewServer(loopbackOptions());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto server = *s;
  base::WaitGroup wg;
  wg.Add();
  base::Go([&] {
    server->Start();
    wg.Done();
  });
  ASSERT_TRUE(server->ReadyForConnections(5s));
  auto addr = server->Addr();
  ASSERT_TRUE(addr.has_value());
  // Each publisher sends 40 * 50 = 2000 messages, so each subscriber must receive 4 * 2000 = 8000.
  constexpr int kPubs = 4, kSubs = 4, kBursts = 40, kPerBurst = 50;
  auto dial = [&] {
    auto c = net::DialTCP(addr->String(), base::DeadlineIn(5s));
    EXPECT_TRUE(c.has_value());
    auto peer = std::make_unique<Peer>(c ? *c : nullptr);
    peer->ReadUntil("\r\n");
    peer->Send("CONNECT {\"verbose\":false}\r\n");
    return peer;
  };
  std::vector<std::unique_ptr<Peer>> subs, pubs;
  for (int i = 0; i < kSubs; ++i) {
    subs.push_back(dial());
    subs.back()->Send("SUB t 1\r\nPING\r\n");
    // Waiting for PONG makes sure the subscription stands before the publishers start; a later one
    // would miss messages.
    ASSERT_EQ(subs.back()->ReadUntil("PONG\r\n"), "PONG\r\n");
  }
  for (int i = 0; i < kPubs; ++i) pubs.push_back(dial());

  base::WaitGroup pwg;
  for (int p = 0; p < kPubs; ++p) {
    pwg.Add();
    // p is copied because the loop goes on changing it; the rest is borrowed, which pwg.Wait()
    // below makes possible.
    base::Go([&, p] {
      int seq = 0;
      for (int b = 0; b < kBursts; ++b) {
        std::string burst;
        for (int i = 0; i < kPerBurst; ++i, ++seq) {
          // The body names the publisher and its running number, which continues across bursts: "2
          // 57" goes out as "PUB t 4\r\n2 57\r\n".
          std::string body = std::to_string(p) + " " + std::to_string(seq);
          burst += "PUB t " + std::to_string(body.size()) + "\r\n" + body + "\r\n";
        }
        pubs[static_cast<size_t>(p)]->Send(burst);
        base::SleepFor(1ms);
      }
      pwg.Done();
    });
  }
  pwg.Wait();
  for (auto& sub : subs) {
    // The number expected next from each publisher. Publishers may interleave freely, but a lost,
    // repeated or reordered message breaks its own publisher's count.
    std::vector<int> next(kPubs, 0);
    int got = 0;
    for (; got < kPubs * kBursts * kPerBurst; ++got) {
      std::string head = sub->ReadUntil("\r\n");
      ASSERT_EQ(head.rfind("MSG t 1 ", 0), 0u) << head;
      std::string body = sub->ReadUntil("\r\n");
      // atoi stops at the blank, so this reads the publisher; the number after the blank is the
      // sequence.
      int p = std::atoi(body.c_str());
      ASSERT_TRUE(p >= 0 && p < kPubs) << body;
      ASSERT_EQ(std::atoi(body.c_str() + body.find(' ') + 1), next[static_cast<size_t>(p)]) << body;
      next[static_cast<size_t>(p)]++;
    }
    EXPECT_EQ(got, kPubs * kBursts * kPerBurst);
    sub->Send("PING\r\n");
    // ReadUntil would return any surplus message in front of PONG, so equality proves there was
    // none.
    EXPECT_EQ(sub->ReadUntil("PONG\r\n"), "PONG\r\n");  // nothing more came
  }
  subs.clear();
  pubs.clear();
  server->Shutdown();
  EXPECT_TRUE(wg.WaitUntil(base::DeadlineIn(10s)));
}

}  // namespace
