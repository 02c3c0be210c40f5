// The web server's WebSocket sessions against a plain socket client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/sync.h"
#include "pkg/web/web.h"

namespace torvan::pkg::web {
namespace {

// Keeps the connection it is handed until the test lets go of it, as a
// feed whose task ends late does.
class KeepingHandler final : public WsHandler {
 public:
  void Run(std::shared_ptr<WsConn> conn) override {
    {
      std::lock_guard l(mu);
      kept = std::move(conn);
    }
    (void)ran.TrySend(base::Unit{});
    if (on_end) on_end();
  }
  void Abort(base::Error) override {
    (void)ran.TrySend(base::Unit{});
    if (on_end) on_end();
  }
  void Stop() override {}

  base::Mutex mu;
  std::shared_ptr<WsConn> kept;  // guarded by mu
  base::Chan<base::Unit> ran = base::MakeChan<base::Unit>(1);
};

class Upgrading final : public Handler {
 public:
  bool Before(Context&) override { return true; }
  void BodyTooLarge(Context&) override {}
  void Handle(Context& c) override {
    if (CheckHandshake(c.req)) {
      c.res.status = 400;
      return;
    }
    c.upgrade = next;
  }
  std::shared_ptr<KeepingHandler> next;
};

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A handler may hold its connection past the server's close and the end of
// the server itself; letting go of it then must find what the stream needs
// still there (the server's I/O context goes with the last hold).
TEST(WebServer, AConnectionHeldPastTheServerIsLetGoSafely) {
  for (int round = 0; round < 5; ++round) {
    auto routes = std::make_shared<Upgrading>();
    routes->next = std::make_shared<KeepingHandler>();
    ServerOptions o;
    o.address = "127.0.0.1";
    auto s = Server::Start(o, routes);
    ASSERT_TRUE(s) << s.error().Text();
    int fd = Dial((*s)->Port());
    ASSERT_GE(fd, 0);
    const std::string hello = "GET /feed HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    ASSERT_TRUE(routes->next->ran.Recv(base::Context::Background(), base::DeadlineIn(std::chrono::seconds(10))).ok());
    std::shared_ptr<WsConn> conn;
    {
      std::lock_guard l(routes->next->mu);
      conn = std::exchange(routes->next->kept, nullptr);
    }
    ASSERT_TRUE(conn) << "upgraded";
    ::close(fd);  // the closing handshake then ends at once
    (*s)->Close(std::chrono::seconds(1));
    s->reset();
    // The server is gone and the connection still held: its stream's end
    // comes now.
    conn.reset();
  }
}

}  // namespace
}  // namespace torvan::pkg::web
