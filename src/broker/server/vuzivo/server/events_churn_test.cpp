// Connections coming and going while system events are on and the send
// queue is full, then a shutdown in the middle of it: no task stays blocked
// on the queue and the shutdown ends.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "broker/server/vuzivo/server/events.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"
#include "link_test_util.h"

namespace fs = std::filesystem;
using linktest::Node;
using linktest::nextLine;
using linktest::rawClient;
using srvtest::waitUntil;
namespace srv = linktest::srv;
namespace base = linktest::base;
namespace net = linktest::net;
using namespace std::chrono_literals;

TEST(EventsChurn, QueueFullThenShutdown) {
  fs::path p = fs::temp_directory_path() / ("vuzivo-churn-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(p) << R"(
host: 127.0.0.1
port: -1
accounts {
  SYS { users: [{user: sys, password: sys}] }
  A { users: [{user: a, password: a}] }
}
system_account: SYS
)";
  auto o = srv::ProcessConfigFile(p.string());
  fs::remove(p);
  ASSERT_TRUE(o) << o.error().Text();
  (*o)->NoSigs = true;
  const size_t tasksBefore = base::LiveTasks();
  auto n = linktest::startNode(*o);
  ASSERT_TRUE(n && n->s->EventsEnabled());
  const int port = n->clientPort;

  // A reader of every system message, which keeps up.
  auto sys = rawClient(port, R"({"verbose":false,"user":"sys","pass":"sys"})");
  sys->send("SUB $SYS.> 1\r\nPING\r\n");
  ASSERT_TRUE(linktest::untilPong(*sys));  // its own account's events may come first
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string l = sys->line(200ms);
      if (l.starts_with("MSG ")) seen++;
      if (l.empty() && stop.load()) break;
    }
  });

  // Each connection raises four events: connect, count, disconnect, count.
  // Capped, so that the closed connections' ports stay few.
  std::atomic<int> made{0}, limit{1500};
  auto churn = [&] {
    while (!stop.load()) {
      if (made.load() >= limit.load()) {
        base::SleepFor(1ms);
        continue;
      }
      auto c = net::DialTCP("127.0.0.1:" + std::to_string(port), base::DeadlineIn(2s));
      if (!c) continue;
      (void)(*c)->Write(std::string_view("CONNECT {\"verbose\":false,\"user\":\"a\",\"pass\":\"a\"}\r\nPING\r\n"));
      (*c)->Close();
      made++;
    }
  };
  std::vector<std::thread> churners;

  // The send loop is held on the system connection's lock while the
  // connections pile their events up behind a full queue.
  auto sc = n->s->SystemClientForLog();
  ASSERT_TRUE(sc);
  sc->mu.lock();
  for (int i = 0; i < 4; i++) churners.emplace_back(churn);
  ASSERT_TRUE(waitUntil([&] { return made.load() >= 1500; }, 30s)) << made.load();
  // The server raises the events behind the clients' backs: the queue is
  // full only once it has taken their connections in.
  ASSERT_TRUE(waitUntil([&] { return n->s->SystemSendQueueLen() >= srv::kSendQueueLen; }, 30s))
      << n->s->SystemSendQueueLen();
  sc->mu.unlock();
  ASSERT_TRUE(waitUntil([&] { return seen.load() >= 4096; }, 30s)) << seen.load();
  EXPECT_GE(n->logs->count("Internal system send queue > 75%"), 1u);

  // Shut down while the churn goes on and the queue fills again.
  sc->mu.lock();
  limit = made.load() + 1500;
  ASSERT_TRUE(waitUntil([&] { return made.load() >= limit.load(); }, 30s)) << made.load();
  auto down = base::MakeChan<base::Unit>(1);
  base::Go([s = n->s, down] {
    s->Shutdown();
    down.Send({});
  });
  base::SleepFor(100ms);
  sc->mu.unlock();
  EXPECT_TRUE(down.RecvUntil(base::DeadlineIn(30s)).ok()) << "shutdown ended";
  stop = true;
  for (auto& t : churners) t.join();
  reader.join();
  n->stop();
  // No connection's task stays parked on the queue of a stopped send loop.
  EXPECT_TRUE(waitUntil([&] { return base::LiveTasks() <= tasksBefore; }, 10s))
      << base::LiveTasks() << " tasks, " << tasksBefore << " before";
}
