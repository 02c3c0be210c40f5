// A TCP subscriber that reads slowly through a small receive buffer is cut
// off as a slow consumer once a write to it passes the write deadline, while
// the publisher and a fast subscriber on the same subject carry on and lose
// nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/go.h"
#include "broker/server/vuzivo/server/server.h"
#include "peer.h"

namespace srv = torvan::broker::server::vuzivo::server;
using namespace scaletest;

namespace {

// Enough to fill what the kernel buffers for the slow subscriber many times
// over (the sanitizers' builds send fewer, larger messages).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kMessages = 20000;
constexpr int kPayload = 1024;
#else
constexpr int kMessages = 100000;
constexpr int kPayload = 128;
#endif

// The slow subscriber on a plain socket, so that its receive buffer can be
// made small before it connects.
class SlowSubscriber {
 public:
  ~SlowSubscriber() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    if (!ReadUntil("\r\n")) return false;
    const std::string hello = "CONNECT {\"verbose\":false}\r\nSUB load 1\r\nPING\r\n";
    if (send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return false;
    return ReadUntil("PONG\r\n");
  }
  // Reads a little now and then (never blocking its worker) until the
  // server ends the connection or `stop` is set; once `hurry` is set, reads
  // what the kernel still holds for it as fast as it can, to reach the end.
  void ReadSlowly(const std::atomic<bool>& stop, const std::atomic<bool>& hurry) {
    char b[65536];
    while (!stop.load()) {
      ssize_t n = recv(fd_, b, hurry.load() ? sizeof b : 512, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closed_by_server_.store(true);
        return;
      }
      if (n > 0 && hurry.load()) continue;
      base::SleepFor(hurry.load() ? 1ms : 20ms);
    }
  }
  bool ClosedByServer() const { return closed_by_server_.load(); }

 private:
  bool ReadUntil(const std::string& want) {
    std::string got;
    char b[4096];
    while (got.find(want) == std::string::npos) {
      ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return false;
      got.append(b, static_cast<size_t>(n));
    }
    return true;
  }
  int fd_ = -1;
  std::atomic<bool> closed_by_server_{false};
};

TEST(SlowConsumer, SlowTcpSubscriberIsCutAtTheWriteDeadlineWhileOthersGoOn) {
  auto opts = LoopbackOptions();
  opts->WriteDeadline = 1s;
  // Far above what the test sends: only the deadline may end the subscriber.
  opts->MaxPending = int64_t{1} << 30;
  auto made = srv::NewServer(opts);
  ASSERT_TRUE(made) << made.error().Text();
  auto s = *made;
  base::WaitGroup running;
  running.Add();
  base::Go([&] {
    s->Start();
    running.Done();
  });
  struct Stop {
    std::shared_ptr<srv::Server> s;
    base::WaitGroup& running;
    ~Stop() {
      s->Shutdown();
      EXPECT_TRUE(running.WaitUntil(base::DeadlineIn(20s)));
    }
  } stop_server{s, running};
  ASSERT_TRUE(s->ReadyForConnections(10s));
  const std::string addr = s->Addr()->String();
  const int port = std::atoi(net::SplitHostPort(addr)->port.c_str());

  SlowSubscriber slow;
  ASSERT_TRUE(slow.Connect(port));
  Peer fast(*net::DialTCP(addr, base::DeadlineIn(5s)));
  ASSERT_TRUE(fast.Handshake());
  ASSERT_TRUE(fast.Send("SUB load 1\r\nPING\r\n"));
  ASSERT_EQ(fast.Line(), "PONG");
  Peer pub(*net::DialTCP(addr, base::DeadlineIn(5s)));
  ASSERT_TRUE(pub.Handshake());

  std::atomic<bool> stop{false}, hurry{false};
  base::WaitGroup readers;
  readers.Add(2);
  base::Go([&] {
    slow.ReadSlowly(stop, hurry);
    readers.Done();
  });
  // The fast subscriber counts whole, intact messages.
  std::atomic<int> fast_got{0}, fast_bad{0};
  base::Go([&] {
    const std::string header = "MSG load 1 " + std::to_string(kPayload);
    while (fast_got.load() < kMessages && !stop.load()) {
      std::string h = fast.Line(30s);
      if (h.empty()) break;
      std::string body = fast.Line(30s);
      if (h != header || body.size() != static_cast<size_t>(kPayload)) fast_bad++;
      fast_got++;
    }
    readers.Done();
  });

  const std::string one = "PUB load " + std::to_string(kPayload) + "\r\n" + std::string(kPayload, 'x') + "\r\n";
  std::string batch;
  for (int i = 0; i < 64; i++) batch += one;
  for (int i = 0; i < kMessages / 64; i++) ASSERT_TRUE(pub.Send(batch));
  for (int i = 0; i < kMessages % 64; i++) ASSERT_TRUE(pub.Send(one));
  // The publisher's own connection still answers.
  ASSERT_TRUE(pub.Send("PING\r\n"));
  EXPECT_EQ(pub.Line(30s), "PONG");

  // The slow subscriber is closed for the write deadline, and only it.
  std::string reason;
  for (int i = 0; i < 3000 && reason.empty(); i++) {
    for (auto& cc : s->closedClients()) reason = cc->info.Reason;
    if (reason.empty()) base::SleepFor(10ms);
  }
  EXPECT_EQ(reason, "Slow Consumer (Write Deadline)");
  EXPECT_EQ(s->closedClients().size(), 1u);
  // Its socket ends after the bytes the kernel had taken already.
  hurry.store(true);
  for (int i = 0; i < 3000 && !slow.ClosedByServer(); i++) base::SleepFor(10ms);
  EXPECT_TRUE(slow.ClosedByServer());

  // The fast subscriber got every message.
  for (int i = 0; i < 3000 && fast_got.load() < kMessages; i++) base::SleepFor(10ms);
  EXPECT_EQ(fast_got.load(), kMessages);
  EXPECT_EQ(fast_bad.load(), 0);
  EXPECT_EQ(s->NumClients(), 2);

  stop.store(true);
  fast.conn()->Close();  // ends the fast reader if it still waits
  readers.Wait();
}

}  // namespace
