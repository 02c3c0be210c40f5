// The message server as a whole, driven with raw protocol text over TCP and
// over its in-memory pipe.
#include <gtest/gtest.h>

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

class Peer {
 public:
  explicit Peer(net::ConnPtr c) : c_(std::move(c)) {}
  ~Peer() { c_->Close(); }
  void Send(std::string_view s) { ASSERT_FALSE(c_->Write(s).err); }
  std::string ReadUntil(std::string_view want, base::Duration t = 5s) {
    auto dl = base::DeadlineIn(t);
    char tmp[8192];
    while (buf_.find(want) == std::string::npos && base::Now() < dl) {
      c_->SetReadDeadline(dl);
      auto r = c_->Read(std::span<char>(tmp, sizeof tmp));
      buf_.append(tmp, r.n);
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

TEST(VuzivoE2E, TcpAndPipeClientsExchangeMessages) {
  auto opts = std::make_shared<srv::Options>();
  opts->Host = "127.0.0.1";
  opts->Port = srv::kRandomPort;
  opts->NoSigs = true;
  auto s = srv::NewServer(opts);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto server = *s;
  auto p = torvan::broker::pkg::pipe::NewPipe("e2e");
  base::WaitGroup wg;  // Start runs the accept loop until shutdown
  wg.Add();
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
  EXPECT_EQ(sub.ReadUntil("PONG\r\n"), "PONG\r\n");

  auto pc = p->Dial("pipe", "pipe");
  ASSERT_TRUE(pc.has_value());
  Peer pub(*pc);
  pub.ReadUntil("\r\n");
  pub.Send("CONNECT {\"verbose\":true}\r\nPUB foo.bar _INBOX.r 5\r\nhello\r\nPING\r\n");
  EXPECT_EQ(pub.ReadUntil("PONG\r\n"), "+OK\r\n+OK\r\nPONG\r\n");
  std::string got = sub.ReadUntil("hello\r\n");
  got += sub.ReadUntil("hello\r\n");
  EXPECT_NE(got.find("MSG foo.bar 1 _INBOX.r 5\r\nhello\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("MSG foo.bar 2 _INBOX.r 5\r\nhello\r\n"), std::string::npos) << got;

  server->Shutdown();
  server->Shutdown();  // idempotent
  EXPECT_TRUE(wg.WaitUntil(base::DeadlineIn(10s)));
}

}  // namespace
