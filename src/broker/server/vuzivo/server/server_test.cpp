#include "broker/server/vuzivo/server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/net/conn.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/monitor.h"
#include "server_test_util.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace net = torvan::base::net;
namespace pp = torvan::broker::pkg::pipe;
using namespace std::chrono_literals;
using srvtest::LineConn;
using srvtest::Logs;

namespace {

// Listening TCP sockets on a port, from /proc/net/tcp and tcp6 ("ADDR:PORT" in hex).
std::vector<std::string> listenersOnPort(int port) {
  std::vector<std::string> out;
  char want[8];
  snprintf(want, sizeof(want), "%04X", port);
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string sl, local, remote, st;
      ss >> sl >> local >> remote >> st;
      if (st != "0A") continue;  // LISTEN
      auto c = local.rfind(':');
      if (local.substr(c + 1) == want) out.push_back(local.substr(0, c));
    }
  }
  return out;
}

std::shared_ptr<srv::Options> loopbackOpts() {
  auto o = std::make_shared<srv::Options>();
  o->Host = "127.0.0.1";
  o->Port = -1;
  o->NoSigs = true;
  return o;
}

int boundPort(srv::Server& s) {
  auto a = s.Addr();
  EXPECT_TRUE(a);
  auto hp = net::SplitHostPort(a->String());
  return std::atoi(hp->port.c_str());
}

// Runs the server with the pipe in a task; `started` is done once Start returns.
template <class S>
void startWithPipe(const S& server, const std::shared_ptr<pp::Pipe>& p, torvan::base::WaitGroup& started) {
  started.Add();
  torvan::base::Go([server, p, &started] {
    server->StartWithPipe(p);
    started.Done();
  });
}

}  // namespace

// The server pings a TCP client when its interval passes, but never a
// client on the in-process pipe: a close of either end ends both, so an idle
// internal connection needs no timer.
TEST(Server, PingsTCPClientsButNotPipeClients) {
  auto opts = loopbackOpts();
  opts->PingInterval = 50ms;
  auto s = srv::NewServer(opts);
  ASSERT_TRUE(s) << s.error().Text();
  auto server = *s;
  auto p = pp::NewPipe("test-pipe-ping");
  torvan::base::WaitGroup started;
  startWithPipe(server, p, started);
  ASSERT_TRUE(server->ReadyForConnections(5s));

  auto pc = p->Dial("tcp", "rivu://pipe");
  ASSERT_TRUE(pc) << pc.error().Text();
  LineConn in(*pc);
  EXPECT_TRUE(in.line().starts_with("INFO {"));
  in.send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  EXPECT_EQ(in.line(), "PONG\r\n");
  auto tcp = net::DialTCP("127.0.0.1:" + std::to_string(boundPort(*server)), torvan::base::DeadlineIn(5s));
  ASSERT_TRUE(tcp);
  LineConn out(*tcp);
  EXPECT_TRUE(out.line().starts_with("INFO {"));
  out.send("CONNECT {\"verbose\":false}\r\n");
  // Three pings to the idle TCP client, each answered...
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(out.line(), "PING\r\n") << i;
    out.send("PONG\r\n");
  }
  // ...and in the same time none to the pipe client: its next line is the
  // answer to its own PING.
  in.send("PING\r\n");
  EXPECT_EQ(in.line(), "PONG\r\n");

  server->Shutdown();
  ASSERT_TRUE(started.WaitUntil(torvan::base::DeadlineIn(5s))) << "Start did not return";
}

TEST(Server, TCPAndPipeEndToEndThenShutdown) {
  auto opts = loopbackOpts();
  auto s = srv::NewServer(opts);
  ASSERT_TRUE(s) << s.error().Text();
  auto server = *s;
  auto logs = std::make_shared<Logs>();
  server->SetLogger(logs, true, false);
  auto p = pp::NewPipe("test-pipe-1");

  torvan::base::WaitGroup started;
  startWithPipe(server, p, started);
  ASSERT_TRUE(server->ReadyForConnections(5s));
  int port = boundPort(*server);
  EXPECT_NE(port, 0);
  EXPECT_EQ(opts->Port, port);  // the bound port is written back
  EXPECT_TRUE(logs->has("Listening for client connections on 127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(logs->waitFor("In-Memory client server connection pipe: test-pipe-1 started"));

  // The client listener is on the configured interface only.
  auto ls = listenersOnPort(port);
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0], "0100007F");  // 127.0.0.1

  // A raw TCP client: INFO first, PONG after CONNECT and PING.
  auto tcp = net::DialTCP("127.0.0.1:" + std::to_string(port), torvan::base::DeadlineIn(5s));
  ASSERT_TRUE(tcp);
  LineConn pub(*tcp);
  std::string info = pub.line();
  ASSERT_TRUE(info.starts_with("INFO {")) << info;
  ASSERT_TRUE(info.ends_with("} \r\n")) << info;
  auto j = nlohmann::json::parse(info.substr(5, info.size() - 5 - 3));
  EXPECT_EQ(j["server_id"].get<std::string>().size(), 56u);
  EXPECT_EQ(j["server_id"].get<std::string>()[0], 'N');
  EXPECT_EQ(j["server_name"], j["server_id"]);
  EXPECT_EQ(j["version"], "2.1.9");
  EXPECT_EQ(j["proto"], 1);
  EXPECT_EQ(j["port"], port);
  EXPECT_EQ(j["host"], "127.0.0.1");
  EXPECT_FALSE(j.contains("auth_required"));
  EXPECT_FALSE(j.contains("nonce"));
  EXPECT_FALSE(j.contains("tls_required"));
  pub.send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  EXPECT_EQ(pub.line(), "PONG\r\n");

  // A subscriber over the pipe receives what the TCP client publishes.
  auto pc = p->Dial("tcp", "rivu://pipe");
  ASSERT_TRUE(pc) << pc.error().Text();
  LineConn sub(*pc);
  EXPECT_TRUE(sub.line().starts_with("INFO {"));
  sub.send("CONNECT {\"verbose\":false}\r\nSUB foo 1\r\nPING\r\n");
  EXPECT_EQ(sub.line(), "PONG\r\n");
  pub.send("PUB foo 5\r\nhello\r\nPING\r\n");
  EXPECT_EQ(pub.line(), "PONG\r\n");
  EXPECT_EQ(sub.line(), "MSG foo 1 5\r\n");
  EXPECT_EQ(sub.line(), "hello\r\n");
  EXPECT_EQ(server->NumClients(), 2);
  EXPECT_EQ(server->NumSubscriptions(), 1u);

  // Shutdown closes both connections with the shutdown reason and waits
  // for every task; a second call returns at once.
  torvan::base::WaitGroup down;
  down.Add();
  torvan::base::Go([&] {
    server->Shutdown();
    down.Done();
  });
  ASSERT_TRUE(down.WaitUntil(torvan::base::DeadlineIn(10s))) << "Shutdown hung";
  ASSERT_TRUE(started.WaitUntil(torvan::base::DeadlineIn(5s))) << "Start did not return";
  EXPECT_TRUE(pub.eof());
  EXPECT_TRUE(sub.eof());
  auto closedList = server->closedClients();
  ASSERT_EQ(closedList.size(), 2u);
  for (auto& cc : closedList) EXPECT_EQ(cc->info.Reason, "Server Shutdown");
  EXPECT_EQ(server->NumClients(), 0);
  EXPECT_TRUE(listenersOnPort(port).empty());
  EXPECT_FALSE(server->Addr());
  EXPECT_FALSE(server->MemoryPipe());
  EXPECT_TRUE(logs->has("In-Memory client server connection pipe: test-pipe-1 ended"));

  size_t notices = logs->count("Initiating Shutdown...");
  server->Shutdown();
  EXPECT_EQ(logs->count("Initiating Shutdown..."), notices);
  server->WaitForShutdown();
  EXPECT_TRUE(logs->has("Server Exiting.."));
  // A dial after shutdown fails at once.
  EXPECT_FALSE(p->Dial("tcp", "x"));
}

TEST(Server, ShutdownNeverHangsOnDialsInFlight) {
  auto s = *srv::NewServer(loopbackOpts());
  auto p = pp::NewPipe("test-pipe-2");
  torvan::base::WaitGroup started;
  started.Add();
  torvan::base::Go([&] {
    s->StartWithPipe(p);
    started.Done();
  });
  ASSERT_TRUE(s->ReadyForConnections(5s));
  // Dialers keep dialling through the shutdown; each dial must end.
  std::atomic<bool> stop{false};
  torvan::base::WaitGroup dialers;
  for (int i = 0; i < 8; i++) {
    dialers.Add();
    torvan::base::Go([&] {
      while (!stop.load()) {
        auto c = p->Dial("tcp", "x");
        if (!c) break;
        (*c)->Close();
      }
      dialers.Done();
    });
  }
  torvan::base::SleepFor(50ms);
  torvan::base::WaitGroup down;
  down.Add();
  torvan::base::Go([&] {
    s->Shutdown();
    down.Done();
  });
  ASSERT_TRUE(down.WaitUntil(torvan::base::DeadlineIn(10s))) << "Shutdown hung";
  stop.store(true);
  ASSERT_TRUE(dialers.WaitUntil(torvan::base::DeadlineIn(10s))) << "a dial hung";
  ASSERT_TRUE(started.WaitUntil(torvan::base::DeadlineIn(5s)));
}

TEST(Server, WithoutPipeAndNeverStarted) {
  auto s = *srv::NewServer(loopbackOpts());
  auto logs = std::make_shared<Logs>();
  s->SetLogger(logs, false, false);
  // Shutdown of a server that never started completes.
  s->Shutdown();
  s->WaitForShutdown();
  // And it is never started afterwards.
  s->Start();
  EXPECT_FALSE(s->Addr());

  auto s2 = *srv::NewServer(loopbackOpts());
  auto logs2 = std::make_shared<Logs>();
  s2->SetLogger(logs2, false, false);
  torvan::base::WaitGroup started;
  started.Add();
  torvan::base::Go([&] {
    s2->Start();
    started.Done();
  });
  ASSERT_TRUE(s2->ReadyForConnections(5s));
  EXPECT_TRUE(logs2->waitFor("No in-memory pipe initiated, client server connection is local TCP"));
  s2->Shutdown();
  ASSERT_TRUE(started.WaitUntil(torvan::base::DeadlineIn(5s)));
}

TEST(Server, MaxConnectionsRefusesWithInfoThenErr) {
  auto opts = loopbackOpts();
  opts->MaxConn = 1;
  auto s = *srv::NewServer(opts);
  torvan::base::Go([s] { s->Start(); });
  ASSERT_TRUE(s->ReadyForConnections(5s));
  std::string addr = "127.0.0.1:" + std::to_string(boundPort(*s));
  LineConn a(*net::DialTCP(addr, torvan::base::DeadlineIn(5s)));
  EXPECT_TRUE(a.line().starts_with("INFO "));
  a.send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  EXPECT_EQ(a.line(), "PONG\r\n");
  LineConn b(*net::DialTCP(addr, torvan::base::DeadlineIn(5s)));
  EXPECT_TRUE(b.line().starts_with("INFO "));
  EXPECT_EQ(b.line(), "-ERR 'maximum connections exceeded'\r\n");
  EXPECT_TRUE(b.eof());
  bool found = false;
  for (int i = 0; i < 100 && !found; i++) {
    for (auto& cc : s->closedClients()) found |= cc->info.Reason == "Maximum Connections Exceeded";
    if (!found) torvan::base::SleepFor(10ms);
  }
  EXPECT_TRUE(found);
  s->Shutdown();
}

TEST(Server, LameDuckWithoutClientsShutsDown) {
  auto s = *srv::NewServer(loopbackOpts());
  auto logs = std::make_shared<Logs>();
  s->SetLogger(logs, false, false);
  torvan::base::Go([s] { s->Start(); });
  ASSERT_TRUE(s->ReadyForConnections(5s));
  int port = boundPort(*s);
  torvan::base::WaitGroup wg;
  wg.Add();
  torvan::base::Go([&] {
    s->lameDuckMode();
    wg.Done();
  });
  // No clients: no 10 s delay.
  ASSERT_TRUE(wg.WaitUntil(torvan::base::DeadlineIn(5s)));
  EXPECT_TRUE(logs->has("Entering lame duck mode, stop accepting new clients"));
  EXPECT_TRUE(logs->has("Server Exiting.."));
  EXPECT_TRUE(listenersOnPort(port).empty());
  s->lameDuckMode();  // after shutdown: nothing
}

TEST(Server, PortsFileIsWrittenAndRemoved) {
  char t[] = "/tmp/portsXXXXXX";
  std::string dir = mkdtemp(t);
  auto opts = loopbackOpts();
  opts->PortsFileDir = dir;
  auto s = *srv::NewServer(opts);
  torvan::base::Go([s] { s->Start(); });
  ASSERT_TRUE(s->ReadyForConnections(5s));
  std::string path = s->portFile("");
  EXPECT_EQ(std::filesystem::path(path).parent_path().string(), dir);
  EXPECT_TRUE(path.ends_with("_" + std::to_string(getpid()) + ".ports"));
  for (int i = 0; i < 200 && !std::filesystem::exists(path); i++) torvan::base::SleepFor(10ms);
  ASSERT_TRUE(std::filesystem::exists(path));
  torvan::base::SleepFor(20ms);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream in(path);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = nlohmann::json::parse(body);
  ASSERT_EQ(j["rivu"].size(), 1u);
  EXPECT_EQ(j["rivu"][0], "rivu://127.0.0.1:" + std::to_string(boundPort(*s)));
  EXPECT_FALSE(j.contains("monitoring"));
  s->Shutdown();
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

TEST(Server, MonitoringListener) {
  {  // both ports, or HTTPS without TLS: errors before anything listens
    auto o = loopbackOpts();
    o->HTTPPort = 8222;
    o->HTTPSPort = 8443;
    auto s = *srv::NewServer(o);
    EXPECT_EQ(s->StartMonitoring().Text(), "can't specify both HTTP (8222) and HTTPs (8443) ports");
    auto o2 = loopbackOpts();
    o2->HTTPSPort = -1;
    auto s2 = *srv::NewServer(o2);
    EXPECT_EQ(s2->StartMonitoring().Text(), "TLS cert and key required for HTTPS");
  }
  auto o = loopbackOpts();
  o->HTTPHost = "127.0.0.1";
  o->HTTPPort = -1;
  o->HTTPBasePath = "mon";
  auto s = *srv::NewServer(o);
  EXPECT_EQ(s->httpBasePath, "/mon");
  auto logs = std::make_shared<Logs>();
  s->SetLogger(logs, false, false);
  EXPECT_FALSE(s->MonitorAddr());
  EXPECT_FALSE(s->HTTPHandler());
  // Monitoring alone, on a server that is never started.
  ASSERT_FALSE(s->StartMonitoring());
  auto addr = s->MonitorAddr();
  ASSERT_TRUE(addr);
  EXPECT_TRUE(logs->has("Starting http monitor on " + addr->String()));
  auto router = s->HTTPHandler();
  ASSERT_TRUE(router);
  router->Handle("/mon/connz", [](const srv::HTTPRequest& r, srv::HTTPResponse& w) { w.body = "connz:" + r.query; });
  auto get = [&](const std::string& target) {
    auto c = net::DialTCP(addr->String(), torvan::base::DeadlineIn(5s));
    EXPECT_TRUE(c);
    (*c)->SetReadDeadline(torvan::base::DeadlineIn(5s));
    (*c)->Write("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string resp;
    char buf[4096];
    for (;;) {
      auto r = (*c)->Read(std::span<char>(buf, sizeof(buf)));
      if (r.n == 0) break;
      resp.append(buf, r.n);
    }
    return resp;
  };
  auto r1 = get("/mon/connz?limit=2");
  EXPECT_TRUE(r1.starts_with("HTTP/1.1 200")) << r1;
  EXPECT_TRUE(r1.ends_with("connz:limit=2")) << r1;
  EXPECT_TRUE(get("/connz").starts_with("HTTP/1.1 404"));
  s->Shutdown();
  EXPECT_FALSE(s->HTTPHandler());
  EXPECT_FALSE(s->MonitorAddr());
  EXPECT_FALSE(logs->has("Error starting monitor"));
}

// The peer's close of an in-process connection may wake the server's parked
// read after the server closed its own end (the close woke the peer's park
// first, which here holds on): shutdown waits for that read, so the server
// is never freed under it.
TEST(Server, ShutdownWaitsForAParkedReadThePeersCloseWakes) {
  auto s = *srv::NewServer(loopbackOpts());
  auto p = pp::NewPipe("test-pipe-late-wake");
  torvan::base::WaitGroup started;
  startWithPipe(s, p, started);
  ASSERT_TRUE(s->ReadyForConnections(5s));
  auto dialed = p->Dial("tcp", "rivu://pipe");
  ASSERT_TRUE(dialed);
  auto pc = std::dynamic_pointer_cast<pp::PipeConn>(*dialed);
  ASSERT_TRUE(pc);
  LineConn in(pc);
  EXPECT_TRUE(in.line().starts_with("INFO {"));
  in.send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  EXPECT_EQ(in.line(), "PONG\r\n");
  // The server's read parks once it has answered; a close before that would
  // find its read under way, not parked, and leave nothing to wait for.
  const auto parkedBy = torvan::base::DeadlineIn(10s);
  while (!pc->PeerParked() && torvan::base::Now() < parkedBy) torvan::base::SleepFor(1ms);
  ASSERT_TRUE(pc->PeerParked());
  // The client's end parks a read whose resume holds the close until let go.
  pc->SetReadDeadline(torvan::base::kNoDeadline);
  auto holding = torvan::base::MakeChan<torvan::base::Unit>(1);
  auto letGo = torvan::base::MakeChan<torvan::base::Unit>(0);
  ASSERT_TRUE(pc->ParkRead([holding, letGo] {
    (void)holding.TrySend(torvan::base::Unit{});
    (void)letGo.Recv();
  }));
  torvan::base::WaitGroup closed;
  closed.Add();
  torvan::base::Go([pc, &closed] {
    pc->Close();
    closed.Done();
  });
  ASSERT_TRUE(holding.Recv().has_value());
  auto down = torvan::base::MakeChan<torvan::base::Unit>(1);
  torvan::base::Go([s, down]() mutable {
    s->Shutdown();
    (void)down.TrySend(torvan::base::Unit{});
  });
  s.reset();  // the task holds the last reference: the server goes with Shutdown
  EXPECT_FALSE(down.RecvUntil(torvan::base::DeadlineIn(200ms)).ok()) << "Shutdown returned under a parked read";
  letGo.Close();
  EXPECT_TRUE(down.RecvUntil(torvan::base::DeadlineIn(10s)).ok());
  EXPECT_TRUE(closed.WaitUntil(torvan::base::DeadlineIn(10s)));
  EXPECT_TRUE(started.WaitUntil(torvan::base::DeadlineIn(5s)));
}

TEST(Server, LameDuckClosesNewPipeConnectionsAndYieldsToShutdown) {
  auto s = *srv::NewServer(loopbackOpts());
  auto logs = std::make_shared<Logs>();
  s->SetLogger(logs, false, false);
  auto p = pp::NewPipe("test-pipe-ldm");
  torvan::base::Go([s, p] { s->StartWithPipe(p); });
  ASSERT_TRUE(s->ReadyForConnections(5s));
  int port = boundPort(*s);
  LineConn tcp(*net::DialTCP("127.0.0.1:" + std::to_string(port), torvan::base::DeadlineIn(5s)));
  EXPECT_TRUE(tcp.line().starts_with("INFO "));
  tcp.send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  ASSERT_EQ(tcp.line(), "PONG\r\n");

  torvan::base::WaitGroup ldm;
  ldm.Add();
  torvan::base::Go([&] {
    s->lameDuckMode();
    ldm.Done();
  });
  ASSERT_TRUE(logs->waitFor("Entering lame duck mode, stop accepting new clients"));
  for (int i = 0; i < 200 && s->Addr(); i++) torvan::base::SleepFor(5ms);
  EXPECT_FALSE(s->Addr());
  EXPECT_TRUE(listenersOnPort(port).empty());

  // A pipe connection made now gets INFO and is closed at once, unregistered.
  auto pc = p->Dial("tcp", "x");
  ASSERT_TRUE(pc);
  LineConn late(*pc);
  EXPECT_TRUE(late.line().starts_with("INFO "));
  EXPECT_TRUE(late.eof());
  EXPECT_EQ(s->NumClients(), 1);

  // Shutdown during the initial wait ends lame-duck mode quietly.
  s->Shutdown();
  ASSERT_TRUE(ldm.WaitUntil(torvan::base::DeadlineIn(5s)));
  EXPECT_FALSE(logs->has("Closing existing clients"));
  EXPECT_TRUE(tcp.eof());
}

TEST(Server, LameDuckClosesClientsOverTheSpreadThenShutsDown) {
  auto opts = loopbackOpts();
  opts->LameDuckDuration = 5s;  // spread of 1 s after the fixed 10 s wait
  auto s = *srv::NewServer(opts);
  auto logs = std::make_shared<Logs>();
  s->SetLogger(logs, false, false);
  torvan::base::Go([s] { s->Start(); });
  ASSERT_TRUE(s->ReadyForConnections(5s));
  std::string addr = "127.0.0.1:" + std::to_string(boundPort(*s));
  std::vector<std::unique_ptr<LineConn>> cs;
  for (int i = 0; i < 3; i++) {
    cs.push_back(std::make_unique<LineConn>(*net::DialTCP(addr, torvan::base::DeadlineIn(5s))));
    cs.back()->line();
    cs.back()->send("CONNECT {\"verbose\":false}\r\nPING\r\n");
    ASSERT_EQ(cs.back()->line(), "PONG\r\n");
  }
  torvan::base::WaitGroup ldm;
  ldm.Add();
  auto t0 = torvan::base::Now();
  torvan::base::Go([&] {
    s->lameDuckMode();
    ldm.Done();
  });
  ASSERT_TRUE(ldm.WaitUntil(torvan::base::DeadlineIn(30s)));
  EXPECT_GE(torvan::base::Now() - t0, 10s);
  EXPECT_TRUE(logs->has("Closing existing clients"));
  EXPECT_TRUE(logs->has("Server Exiting.."));
  for (auto& c : cs) EXPECT_TRUE(c->eof());
  int shutdownReasons = 0;
  for (auto& cc : s->closedClients()) shutdownReasons += cc->info.Reason == "Server Shutdown";
  EXPECT_EQ(shutdownReasons, 3);
}

// The first RTT PING follows CONNECT by 2 to 2.4 s on any host, whatever the
// steady clock's origin; a connection that never sends CONNECT waits for the
// full ping interval.
TEST(Server, FirstPingFollowsConnectOnly) {
  auto opts = loopbackOpts();
  opts->PingInterval = std::chrono::minutes(2);
  auto s = *srv::NewServer(opts);
  torvan::base::Go([s] { s->Start(); });
  ASSERT_TRUE(s->ReadyForConnections(5s));
  std::string addr = "127.0.0.1:" + std::to_string(boundPort(*s));
  LineConn silent(*net::DialTCP(addr, torvan::base::DeadlineIn(5s)));
  EXPECT_TRUE(silent.line().starts_with("INFO "));
  LineConn a(*net::DialTCP(addr, torvan::base::DeadlineIn(5s)));
  EXPECT_TRUE(a.line().starts_with("INFO "));
  auto sent = torvan::base::Now();
  a.send("CONNECT {\"verbose\":false}\r\n");
  EXPECT_EQ(a.line(4s), "PING\r\n");
  auto after = torvan::base::Now() - sent;
  EXPECT_GE(after, 1900ms);
  EXPECT_LE(after, 3s);
  EXPECT_EQ(silent.line(100ms), "");
  s->Shutdown();
}

// Whether a publish reaches anyone but its sender: the sender's own
// subscriptions never count; another connection's plain, wildcard or queue
// subscription does, until it is gone; an unknown connection counts as
// interest.
TEST(Server, InterestBesidesTheSender) {
  auto s = srv::NewServer(loopbackOpts());
  ASSERT_TRUE(s) << s.error().Text();
  auto server = *s;
  auto p = pp::NewPipe("test-pipe-interest");
  torvan::base::WaitGroup started;
  startWithPipe(server, p, started);
  ASSERT_TRUE(server->ReadyForConnections(5s));

  auto dial = [&](uint64_t& cid) {
    auto c = p->Dial("tcp", "rivu://pipe");
    EXPECT_TRUE(c) << c.error().Text();
    auto lc = std::make_unique<LineConn>(*c);
    std::string info = lc->line();
    EXPECT_TRUE(info.starts_with("INFO {")) << info;
    cid = nlohmann::json::parse(info.substr(5, info.size() - 5 - 3))["client_id"].get<uint64_t>();
    return lc;
  };
  uint64_t self = 0, other = 0;
  auto me = dial(self);
  auto them = dial(other);
  me->send("CONNECT {\"verbose\":false}\r\nSUB snap.x 1\r\nSUB snap.* g 2\r\nPING\r\n");
  ASSERT_EQ(me->line(), "PONG\r\n");
  them->send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  ASSERT_EQ(them->line(), "PONG\r\n");
  EXPECT_FALSE(server->HasInterestBesides(self, "snap.x"));
  EXPECT_TRUE(server->HasInterestBesides(other, "snap.x"));
  EXPECT_TRUE(server->HasInterestBesides(self + other + 100, "snap.x"));

  for (const char* sub : {"SUB snap.x 7\r\n", "SUB snap.> 7\r\n", "SUB snap.x g 7\r\n"}) {
    them->send(std::string(sub) + "PING\r\n");
    ASSERT_EQ(them->line(), "PONG\r\n");
    EXPECT_TRUE(server->HasInterestBesides(self, "snap.x")) << sub;
    EXPECT_FALSE(server->HasInterestBesides(self, "other")) << sub;
    them->send("UNSUB 7\r\nPING\r\n");
    ASSERT_EQ(them->line(), "PONG\r\n");
    EXPECT_FALSE(server->HasInterestBesides(self, "snap.x")) << sub;
  }
  server->Shutdown();
  ASSERT_TRUE(started.WaitUntil(torvan::base::DeadlineIn(10s)));
}
