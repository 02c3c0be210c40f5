// Message servers joined by routes in processes of their own (vuzivo_server
// -c), one killed with SIGKILL and restarted; torvan in cluster mode, with and
// without the route credentials.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/net/conn.h"
#include "base/timer.h"
#include "netns.h"
#include "proc.h"
#include "vuzivo_raw.h"

namespace {

namespace fs = std::filesystem;
namespace net = torvan::base::net;
using namespace std::chrono_literals;
using torvan::testing::FreePorts;
using torvan::testing::NetNS;
using torvan::testing::Proc;
using torvan::testing::Shell;
using torvan::testing::Raw;
using torvan::testing::Settled;
using torvan::testing::VuzivoServer;

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("torvan-cluster-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Three servers, B and C configured with A only; A killed and restarted.
TEST_F(Cluster, ThreeServersMeshHealAfterKill) {
  auto ports = FreePorts(6);
  int client[3] = {ports[0], ports[1], ports[2]}, route[3] = {ports[3], ports[4], ports[5]};
  for (int i = 0; i < 3; ++i) {
    std::ofstream f(dir_ / ("s" + std::to_string(i) + ".conf"));
    f << "host: 127.0.0.1\nport: " << client[i] << "\ncluster {\n  listen: \"127.0.0.1:" << route[i]
      << "\"\n  authorization { user: ruser, password: \"p@:ss\" }\n";
    if (i > 0) f << "  routes = [ \"rivu://ruser:p%40%3Ass@127.0.0.1:" << route[0] << "\" ]\n";
    f << "}\n";
  }
  auto start = [&](int i) {
    return std::make_unique<Proc>(dir_, std::vector<std::string>{"-c", "s" + std::to_string(i) + ".conf", "-D", "-V"},
                                  std::map<std::string, std::string>{}, std::vector<int>{}, VuzivoServer());
  };
  std::vector<std::unique_ptr<Proc>> p;
  for (int i = 0; i < 3; ++i) {
    p.push_back(start(i));
    ASSERT_TRUE(p[i]->WaitFor("Server is ready")) << p[i]->err();
  }
  std::vector<std::unique_ptr<Raw>> subs;
  for (int i = 0; i < 3; ++i) {
    subs.push_back(std::make_unique<Raw>(client[i]));
    ASSERT_TRUE(subs[i]->ok() && subs[i]->connect());
    subs[i]->send("SUB foo.> 1\r\nPING\r\n");
    ASSERT_EQ(subs[i]->line(), "PONG\r\n");
  }
  // Each server hears the interest of both others: B and C linked directly.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p[i]->WaitForCount("<<- [RS+ $G foo.>]", 2, 20s)) << i << "\n" << p[i]->err();
  // Each server's interest in place on both others (as Settled does it).
  auto settle = [&](const std::string& phase, const std::string& sid) {
    for (int i = 0; i < 3; ++i) {
      std::string marker = "mark." + phase + "." + std::to_string(i);
      subs[i]->send("SUB " + marker + " " + sid + "\r\nPING\r\n");
      ASSERT_EQ(subs[i]->line(), "PONG\r\n");
      for (int j = 0; j < 3; ++j)
        if (j != i) {
          ASSERT_TRUE(p[j]->WaitFor("<<- [RS+ $G " + marker + "]")) << j << "\n" << p[j]->err();
        }
    }
  };
  settle("first", "91");
  auto publishEverywhere = [&](std::vector<int> from) {
    for (int i : from) {
      Raw pub(client[i]);
      ASSERT_TRUE(pub.connect());
      pub.send("PUB foo.x 2\r\nhi\r\nPING\r\n");
      ASSERT_EQ(pub.line(), "PONG\r\n");
    }
  };
  publishEverywhere({0, 1, 2});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(subs[i]->count(), 3) << "subscriber on " << i;

  // A client on a route port is told where it is.
  {
    Raw r(route[1]);
    r.send("CONNECT {\"lang\":\"raw\",\"user\":\"ruser\",\"pass\":\"p@:ss\"}\r\n");
    EXPECT_EQ(r.line(), "-ERR 'attempted to connect to route port'\r\n");
  }

  // kill -9 of A: B and C drop its interest (foo.> and its marker), keep their
  // own route and redial A every second.
  p[0]->Signal(SIGKILL);
  (void)p[0]->Wait();
  subs[0].reset();
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(p[i]->WaitFor("Removing 2 subscriptions for account \"$G\"")) << p[i]->err();
    EXPECT_TRUE(p[i]->WaitForCount("Error trying to connect to route (attempt", 2, 10s)) << p[i]->err();
  }
  publishEverywhere({1, 2});
  for (int i = 1; i < 3; ++i) EXPECT_EQ(subs[i]->count(), 2) << "subscriber on " << i;

  // A back on the same ports: both rejoin it.
  p[0] = start(0);
  ASSERT_TRUE(p[0]->WaitFor("Server is ready")) << p[0]->err();
  subs[0] = std::make_unique<Raw>(client[0]);
  ASSERT_TRUE(subs[0]->connect());
  subs[0]->send("SUB foo.> 1\r\nPING\r\n");
  ASSERT_EQ(subs[0]->line(), "PONG\r\n");
  ASSERT_TRUE(p[0]->WaitForCount("<<- [RS+ $G foo.>]", 2, 20s)) << p[0]->err();
  // B and C hear A again; their own route stayed.
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(p[i]->WaitForCount("<<- [RS+ $G foo.>]", 3, 20s)) << p[i]->err();
  settle("again", "92");
  publishEverywhere({0, 1, 2});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(subs[i]->count(), 3) << "after the restart, subscriber on " << i;
  for (auto& x : p) {
    x->Signal(SIGTERM);
    EXPECT_EQ(x->Wait(), 0) << x->err();
    EXPECT_EQ(x->err().find("p@:ss"), std::string::npos) << "the route password is never logged";
  }
}

// Two accounts that share a service and a stream, on two servers in
// processes of their own joined by a route: a request made on the first is
// answered by a responder on the second under a fresh "_R_." reply, whose
// wildcard the first server announced to the route.
TEST_F(Cluster, AccountImportsAcrossARoute) {
  auto ports = FreePorts(4);
  int client[2] = {ports[0], ports[1]}, route[2] = {ports[2], ports[3]};
  for (int i = 0; i < 2; ++i) {
    std::ofstream f(dir_ / ("s" + std::to_string(i) + ".conf"));
    f << "host: 127.0.0.1\nport: " << client[i] << "\ncluster {\n  listen: \"127.0.0.1:" << route[i] << "\"\n";
    if (i > 0) f << "  routes = [ \"rivu://127.0.0.1:" << route[0] << "\" ]\n";
    f << "}\naccounts {\n"
         "  A { users: [{user: a, password: a}], imports: [\n"
         "    {service: {account: B, subject: svc}, to: svc.req}\n"
         "    {stream: {account: B, subject: foo}, prefix: pre} ] }\n"
         "  B { users: [{user: b, password: b}], exports: [ {service: svc}, {stream: foo} ] }\n"
         "}\n";
  }
  std::vector<std::unique_ptr<Proc>> p;
  for (int i = 0; i < 2; ++i) {
    p.push_back(std::make_unique<Proc>(dir_, std::vector<std::string>{"-c", "s" + std::to_string(i) + ".conf", "-D", "-V"},
                                       std::map<std::string, std::string>{}, std::vector<int>{}, VuzivoServer()));
    ASSERT_TRUE(p[i]->WaitFor("Server is ready")) << p[i]->err();
  }
  Raw b(client[1]), a(client[0]);
  ASSERT_TRUE(b.connect("b") && a.connect("a"));
  b.send("SUB svc 1\r\nPING\r\n");
  ASSERT_EQ(b.line(), "PONG\r\n");
  ASSERT_TRUE(p[0]->WaitFor("<<- [RS+ B svc]")) << p[0]->err();
  ASSERT_TRUE(Settled(b, "91", "mark.b", *p[0], "<<- [RS+ B mark.b]"));
  a.send("SUB inbox.1 1\r\nSUB pre.foo 2\r\nPUB svc.req inbox.1 2\r\nhi\r\n");
  std::string req = b.line();
  ASSERT_TRUE(req.starts_with("MSG svc 1 _R_.")) << req;
  std::string reply = req.substr(10, req.find(' ', 10) - 10);
  EXPECT_EQ(reply.size(), 17u) << req;
  EXPECT_EQ(b.line(), "hi\r\n");
  EXPECT_TRUE(p[1]->WaitFor("<<- [RS+ B " + reply.substr(0, 11) + ">]")) << p[1]->err();
  // The reply wildcard and the stream import's interest went out before it.
  ASSERT_TRUE(Settled(a, "92", "mark.a", *p[1], "<<- [RS+ A mark.a]"));
  b.send("PUB " + reply + " 3\r\nyes\r\nPUB " + reply + " 3\r\ntwo\r\n");
  EXPECT_EQ(a.line(), "MSG inbox.1 1 3\r\n");
  EXPECT_EQ(a.line(), "yes\r\n");
  EXPECT_EQ(a.count(), 0) << "a second answer reaches nobody";

  // The stream import's shadow interest reaches the other server too.
  ASSERT_TRUE(p[1]->WaitFor("<<- [RS+ B foo]")) << p[1]->err();
  b.send("PUB foo 1\r\nz\r\n");
  EXPECT_EQ(a.line(), "MSG pre.foo 2 1\r\n");
  EXPECT_EQ(a.line(), "z\r\n");
  for (auto& x : p) {
    x->Signal(SIGTERM);
    EXPECT_EQ(x->Wait(), 0) << x->err();
  }
}

// A server inside a network namespace: its link goes down, both sides drop
// the route as stale and the inner one redials; the link comes back and the
// route with it.
TEST_F(Cluster, ServerInANetworkNamespaceHealsAfterTheLinkReturns) {
  if (::geteuid() != 0 || !torvan::testing::ShellOK("command -v ip")) GTEST_SKIP() << "needs root and ip";
  NetNS ns;
  if (!ns.ok) GTEST_SKIP() << "cannot make a network namespace here";
  auto ports = FreePorts(4);
  auto conf = [&](const std::string& file, const std::string& ip, int client, int route, const std::string& to) {
    std::ofstream f(dir_ / file);
    f << "host: " << ip << "\nport: " << client << "\nping_interval: \"500ms\"\nping_max: 2\ncluster {\n  listen: \""
      << ip << ":" << route << "\"\n";
    if (!to.empty()) f << "  routes = [ \"" << to << "\" ]\n";
    f << "}\n";
  };
  conf("outer.conf", ns.hostIP(), ports[0], ports[1], "");
  conf("inner.conf", ns.innerIP(), ports[2], ports[3], "rivu://" + ns.hostIP() + ":" + std::to_string(ports[1]));
  Proc outer(dir_, {"-c", "outer.conf", "-D", "-V"}, {}, {}, VuzivoServer());
  ASSERT_TRUE(outer.WaitFor("Server is ready")) << outer.err();
  Proc inner(dir_, {"netns", "exec", ns.name, VuzivoServer(), "-c", "inner.conf", "-D"}, {}, {}, "/usr/sbin/ip");
  ASSERT_TRUE(inner.WaitFor("Server is ready")) << inner.err();
  ASSERT_TRUE(outer.WaitFor("Registering remote route")) << outer.err();
  ASSERT_TRUE(ns.link(false));
  EXPECT_TRUE(outer.WaitFor("Router connection closed: Stale Connection", 20s)) << outer.err();
  EXPECT_TRUE(inner.WaitFor("Router connection closed: Stale Connection", 20s)) << inner.err();
  EXPECT_TRUE(inner.WaitForCount("Error trying to connect to route (attempt", 2, 20s)) << inner.err();
  ASSERT_TRUE(ns.link(true));
  ASSERT_TRUE(outer.WaitForCount("Registering remote route", 2, 20s)) << outer.err();
  // Interest and messages cross the remade route.
  Raw sub(ports[2], ns.innerIP());
  ASSERT_TRUE(sub.ok() && sub.connect());
  sub.send("SUB foo 1\r\nPING\r\n");
  ASSERT_EQ(sub.line(), "PONG\r\n");
  ASSERT_TRUE(outer.WaitFor("<<- [RS+ $G foo]", 10s)) << outer.err();
  ASSERT_TRUE(Settled(sub, "2", "mark.ns", outer, "<<- [RS+ $G mark.ns]"));
  Raw pub(ports[0], ns.hostIP());
  ASSERT_TRUE(pub.ok() && pub.connect());
  pub.send("PUB foo 2\r\nhi\r\nPING\r\n");
  ASSERT_EQ(pub.line(), "PONG\r\n");
  EXPECT_EQ(sub.count(), 1);
  inner.Signal(SIGTERM);
  outer.Signal(SIGTERM);
  EXPECT_EQ(outer.Wait(), 0);
  (void)inner.Wait();
}

// torvan in cluster mode: without the route credentials it exits 1 naming
// both keys; with them the route listener opens on all interfaces, the start
// goes on to the streaming server (which, not a seed, finds no group to join
// and fails), and a planted password is in no log line, output or status
// file.
TEST_F(Cluster, TorvanClusterModeNeedsRouteCredentials) {
  auto ports = FreePorts(7);
  std::ofstream(dir_ / "config.yaml") << "Host: x-1\nBroker:\n  MonitoringPort: " << ports[0] << "\nApi:\n  Port: " << ports[1]
                                      << "\n  MetricsPort: " << ports[6] << "\nConnectors:\n  Grpc:\n    Port: \"" << ports[2] << "\"\n  Rest:\n    Port: \""
                                      << ports[3] << "\"\nCluster:\n  Enable: true\n  Port: " << ports[4]
                                      << "\n  Routes: \"127.0.0.1:" << ports[5] << "\"\n";
  {
    Proc p(dir_, {}, {});
    EXPECT_EQ(p.Wait(), 1) << p.err();
    EXPECT_NE(p.err().find("Cluster.Username and Cluster.Password (CLUSTER_USERNAME, CLUSTER_PASSWORD) are required"),
              std::string::npos)
        << p.err();
  }
  {
    Proc p(dir_, {}, {{"CLUSTER_USERNAME", "ruser"}, {"CLUSTER_PASSWORD", "planted@:Secret7"}});
    int st = p.Wait(30s);
    EXPECT_NE(st, -1) << p.err();
    EXPECT_NE(p.err().find("Listening for route connections on 0.0.0.0:" + std::to_string(ports[4])), std::string::npos)
        << p.err();
    EXPECT_NE(p.err().find("STREAM: Failed to start: failed to join Raft group"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("Error 405"), std::string::npos) << p.err();
    for (const std::string& s : {p.err(), p.out()}) {
      EXPECT_EQ(s.find("planted@:Secret7"), std::string::npos);
      EXPECT_EQ(s.find("Secret7"), std::string::npos);
    }
    size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(dir_)) {
      if (!e.is_regular_file()) continue;
      files++;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_EQ(ss.str().find("Secret7"), std::string::npos) << e.path();
    }
    EXPECT_GE(files, 2u);  // the configuration and the status file at least
  }
}


// Polls until `f` holds or `d` passed.
bool Until(const std::function<bool()>& f, torvan::base::Duration d) {
  auto dl = torvan::base::Now() + d;
  while (!f()) {
    if (torvan::base::Now() > dl) return false;
    torvan::base::SleepFor(20ms);
  }
  return true;
}

// Two clusters of two servers each, joined by gateways: A's servers know one
// server of B; B learns A from them and its second server through its route.
// Messages cross once, an account nobody in B uses is refused with A-, a
// queue group is served in the publisher's cluster while it has members
// there, and replies find their way back to the requester.
TEST_F(Cluster, TwoClustersJoinedByGateways) {
  auto ports = FreePorts(12);
  // Server i: client port ports[i], route port ports[4 + i], gateway port ports[8 + i];
  // 0, 1 form cluster A, 2, 3 cluster B.
  for (int i = 0; i < 4; ++i) {
    bool inA = i < 2;
    int seed = inA ? 0 : 2;
    std::ofstream f(dir_ / ("g" + std::to_string(i) + ".conf"));
    f << "host: 127.0.0.1\nport: " << ports[i] << "\ncluster {\n  listen: \"127.0.0.1:" << ports[4 + i] << "\"\n";
    if (i != seed) f << "  routes = [ \"rivu://127.0.0.1:" << ports[4 + seed] << "\" ]\n";
    f << "}\ngateway {\n  name: " << (inA ? "A" : "B") << "\n  listen: \"127.0.0.1:" << ports[8 + i] << "\"\n";
    if (inA) f << "  gateways = [ { name: B, url: \"rivu://127.0.0.1:" << ports[10] << "\" } ]\n";
    f << "}\n";
  }
  std::vector<std::unique_ptr<Proc>> p;
  for (int i = 0; i < 4; ++i) {
    p.push_back(std::make_unique<Proc>(dir_, std::vector<std::string>{"-c", "g" + std::to_string(i) + ".conf", "-D", "-V"},
                                       std::map<std::string, std::string>{}, std::vector<int>{}, VuzivoServer()));
    ASSERT_TRUE(p[i]->WaitFor("Server is ready")) << p[i]->err();
  }
  for (int i = 0; i < 4; ++i) {
    std::string other = i < 2 ? "\"B\"" : "\"A\"";
    ASSERT_TRUE(p[i]->WaitFor("Outbound gateway connection to " + other)) << i << "\n" << p[i]->err();
  }
  auto pump = [&] {
    for (auto& x : p) x->Pump(50ms);
  };
  auto publish = [&](int i, const std::string& line) {
    Raw pub(ports[i]);
    ASSERT_TRUE(pub.connect());
    pub.send(line + "PING\r\n");
    ASSERT_EQ(pub.line(), "PONG\r\n");
  };

  // Nobody in B uses the account: the link refuses it.
  publish(0, "PUB nobody 2\r\nhi\r\n");
  ASSERT_TRUE(Until(
      [&] {
        pump();
        return p[2]->CountErr("->> [A- $G]") + p[3]->CountErr("->> [A- $G]") >= 1;
      },
      10s));

  // A subscriber on every server; every publish reaches each of them once.
  std::vector<std::unique_ptr<Raw>> subs;
  for (int i = 0; i < 4; ++i) {
    subs.push_back(std::make_unique<Raw>(ports[i]));
    ASSERT_TRUE(subs[i]->connect());
    subs[i]->send("SUB foo 1\r\nPING\r\n");
    ASSERT_EQ(subs[i]->line(), "PONG\r\n");
  }
  // The first subscription in B takes the A- back.
  ASSERT_TRUE(Until(
      [&] {
        pump();
        return p[0]->CountErr("<<- [A+ $G]") + p[1]->CountErr("<<- [A+ $G]") >= 1;
      },
      10s));
  for (int from = 0; from < 4; ++from) publish(from, "PUB foo 2\r\nhi\r\n");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(subs[i]->count(), 4) << "subscriber on " << i;

  // A queue group with members in both clusters is served where it is published.
  Raw qa(ports[1]), qb(ports[3]);
  ASSERT_TRUE(qa.connect() && qb.connect());
  for (auto* q : {&qa, &qb}) {
    q->send("SUB work grp 1\r\nPING\r\n");
    ASSERT_EQ(q->line(), "PONG\r\n");
  }
  pump();
  torvan::base::SleepFor(500ms);  // the interest crosses routes and gateways
  for (int k = 0; k < 10; ++k) publish(0, "PUB work 2\r\nhi\r\n");
  EXPECT_EQ(qa.count(), 10);
  EXPECT_EQ(qb.count(), 0);
  for (int k = 0; k < 10; ++k) publish(2, "PUB work 2\r\nhi\r\n");
  EXPECT_EQ(qb.count(), 10);
  EXPECT_EQ(qa.count(), 0);

  // Requests from A answered in B: each reply comes back to the requester.
  Raw responder(ports[3]), requester(ports[0]);
  ASSERT_TRUE(responder.connect() && requester.connect());
  responder.send("SUB svc 1\r\nPING\r\n");
  ASSERT_EQ(responder.line(), "PONG\r\n");
  pump();
  torvan::base::SleepFor(500ms);
  for (int k = 0; k < 5; ++k) {
    std::string inbox = "_INBOX.req" + std::to_string(k);
    requester.send("SUB " + inbox + " " + std::to_string(10 + k) + "\r\nPUB svc " + inbox + " 2\r\nhi\r\nPING\r\n");
    ASSERT_EQ(requester.line(), "PONG\r\n");
    ASSERT_EQ(responder.line(), "MSG svc 1 " + inbox + " 2\r\n") << "the responder sees the reply as sent";
    (void)responder.line();
    responder.send("PUB " + inbox + " 2\r\nok\r\nPING\r\n");
    ASSERT_EQ(responder.line(), "PONG\r\n");
    EXPECT_EQ(requester.line(), "MSG " + inbox + " " + std::to_string(10 + k) + " 2\r\n");
    EXPECT_EQ(requester.line(), "ok\r\n");
  }
  for (auto& x : p) {
    x->Signal(SIGTERM);
    EXPECT_EQ(x->Wait(), 0) << x->err();
  }
}


// A service imported across a gateway: the request crosses with a service
// reply that the exporting account maps back, and the answer reaches the
// importer's subscriber once.
TEST_F(Cluster, ServiceImportAcrossAGateway) {
  auto ports = FreePorts(4);
  int client[2] = {ports[0], ports[1]}, gw[2] = {ports[2], ports[3]};
  for (int i = 0; i < 2; ++i) {
    std::ofstream f(dir_ / ("x" + std::to_string(i) + ".conf"));
    f << "host: 127.0.0.1\nport: " << client[i] << "\ngateway {\n  name: " << (i == 0 ? "X" : "Y")
      << "\n  listen: \"127.0.0.1:" << gw[i] << "\"\n";
    if (i == 0) f << "  gateways = [ { name: Y, url: \"rivu://127.0.0.1:" << gw[1] << "\" } ]\n";
    f << "}\naccounts {\n"
         "  A { users: [{user: a, password: a}], imports: [ {service: {account: B, subject: svc}, to: svc.req} ] }\n"
         "  B { users: [{user: b, password: b}], exports: [ {service: svc} ] }\n"
         "}\n";
  }
  std::vector<std::unique_ptr<Proc>> p;
  for (int i = 0; i < 2; ++i) {
    p.push_back(std::make_unique<Proc>(dir_, std::vector<std::string>{"-c", "x" + std::to_string(i) + ".conf", "-D", "-V"},
                                       std::map<std::string, std::string>{}, std::vector<int>{}, VuzivoServer()));
    ASSERT_TRUE(p[i]->WaitFor("Server is ready")) << p[i]->err();
  }
  ASSERT_TRUE(p[0]->WaitFor("Outbound gateway connection to \"Y\"")) << p[0]->err();
  ASSERT_TRUE(p[1]->WaitFor("Outbound gateway connection to \"X\"")) << p[1]->err();
  Raw b(client[1]), a(client[0]);
  ASSERT_TRUE(b.connect("b") && a.connect("a"));
  b.send("SUB svc 1\r\nPING\r\n");
  ASSERT_EQ(b.line(), "PONG\r\n");
  for (int k = 0; k < 3; ++k) {
    std::string inbox = "inbox." + std::to_string(k);
    a.send("SUB " + inbox + " " + std::to_string(k + 1) + "\r\nPUB svc.req " + inbox + " 2\r\nhi\r\nPING\r\n");
    ASSERT_EQ(a.line(), "PONG\r\n");
    std::string req = b.line();
    ASSERT_TRUE(req.starts_with("MSG svc 1 _R_.")) << req << "\n" << p[0]->err();
    std::string reply = req.substr(10, req.find(' ', 10) - 10);
    EXPECT_EQ(b.line(), "hi\r\n");
    b.send("PUB " + reply + " 3\r\nyes\r\nPING\r\n");
    ASSERT_EQ(b.line(), "PONG\r\n");
    EXPECT_EQ(a.line(), "MSG " + inbox + " " + std::to_string(k + 1) + " 3\r\n") << p[0]->err();
    EXPECT_EQ(a.line(), "yes\r\n");
  }
  EXPECT_EQ(a.count(), 0) << "each answer arrives once";
  for (auto& x : p) {
    x->Signal(SIGTERM);
    EXPECT_EQ(x->Wait(), 0) << x->err();
  }
}

// Three torvan processes in cluster mode on loopback, each with its own host
// name, store and ports, linked by routes with credentials from the
// environment: x-0 forms the streaming group and the others join. Under
// queue-send load through a follower (four senders, 60 s deadlines) the
// leader gets kill -9: another node leads within seconds, the sends caught in
// flight are answered long before their deadline (confirmed, or 503 "send
// not confirmed"), every confirmed send is received once through a
// survivor, the survivors' channels agree, and the killed node catches up
// after its restart.
TEST_F(Cluster, TorvanThreeNodesFailOverUnderQueueLoad) {
  if (Shell("curl --version >/dev/null 2>&1 && jq --version >/dev/null 2>&1 && echo ok") != "ok\n")
    GTEST_SKIP() << "curl and jq are needed";
  // Each node in a UTS namespace of its own named by its host name; without
  // the rights for one, the configuration names it.
  const bool uts = ::geteuid() == 0 && Shell("unshare --uts true && echo ok") == "ok\n";
  auto ports = FreePorts(18);
  struct Node {
    fs::path dir;
    int mon, api, grpc, rest, route, metrics;
    std::unique_ptr<Proc> p;
  } n[3];
  for (int i = 0; i < 3; ++i) {
    auto& x = n[i];
    x.dir = dir_ / ("x-" + std::to_string(i));
    fs::create_directories(x.dir);
    x.mon = ports[static_cast<size_t>(5 * i)], x.api = ports[static_cast<size_t>(5 * i + 1)];
    x.grpc = ports[static_cast<size_t>(5 * i + 2)], x.rest = ports[static_cast<size_t>(5 * i + 3)];
    x.route = ports[static_cast<size_t>(5 * i + 4)], x.metrics = ports[static_cast<size_t>(15 + i)];
  }
  for (int i = 0; i < 3; ++i) {
    std::string routes;
    for (int j = 0; j < 3; ++j)
      if (j != i) routes += (routes.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(n[j].route);
    std::ofstream(n[i].dir / "config.yaml")
        << (uts ? std::string() : "Host: x-" + std::to_string(i) + "\n") << "Broker:\n  MonitoringPort: " << n[i].mon
        << "\nApi:\n  Port: " << n[i].api
        << "\n  MetricsPort: " << n[i].metrics
        << "\nConnectors:\n  Grpc:\n    Port: \"" << n[i].grpc << "\"\n  Rest:\n    Port: \"" << n[i].rest
        << "\"\nCluster:\n  Enable: true\n  Port: " << n[i].route << "\n  Routes: \"" << routes << "\"\n";
  }
  const std::map<std::string, std::string> env{{"CLUSTER_USERNAME", "ruser"}, {"CLUSTER_PASSWORD", "route-pass-7"}};
  auto start = [&](int i) {
    if (!uts) {
      n[i].p = std::make_unique<Proc>(n[i].dir, std::vector<std::string>{}, env);
      return;
    }
    std::string cmd = "/usr/bin/hostname x-" + std::to_string(i) + " && exec " + torvan::testing::Binary();
    n[i].p = std::make_unique<Proc>(n[i].dir, std::vector<std::string>{"--uts", "/bin/sh", "-c", cmd}, env,
                                    std::vector<int>{}, "/usr/bin/unshare");
  };
  // Polls cond while reading every process's output, so that no pipe fills.
  auto until = [&](auto cond, std::chrono::seconds within) {
    auto dl = std::chrono::steady_clock::now() + within;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > dl) return false;
      for (auto& x : n)
        if (x.p) x.p->Pump(std::chrono::milliseconds(30));
    }
    return true;
  };
  auto role = [&](int i) {
    return Shell("curl -s -m 2 http://127.0.0.1:" + std::to_string(n[i].mon) + "/streaming/serverz | jq -r .role");
  };
  auto up = [&](int i) {
    return Shell("curl -s -m 2 -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(n[i].rest) + "/ping") ==
           "200";
  };
  auto tail = [&](int i) {
    const std::string& e = n[i].p ? n[i].p->err() : std::string();
    return e.substr(e.size() > 3000 ? e.size() - 3000 : 0);
  };

  start(0);
  ASSERT_TRUE(until([&] { return role(0) == "Leader\n"; }, 60s)) << tail(0);
  start(1);
  start(2);
  ASSERT_TRUE(until([&] { return up(0) && up(1) && up(2); }, 60s)) << tail(1) << tail(2);
  ASSERT_TRUE(until([&] { return role(1) == "Follower\n" && role(2) == "Follower\n"; }, 30s)) << tail(1);
  EXPECT_EQ(role(0), "Leader\n");

  // Load through x-1; x-0, the leader, is killed meanwhile.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> acked;
  std::string lastAnswer;
  double slowest = 0;    // seconds, of any send
  int unconfirmed = 0;   // 503 "send not confirmed"
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int k = 0; !stop.load(); ++k) {
        std::string body = "m-" + std::to_string(t) + "-" + std::to_string(k);
        auto t0 = std::chrono::steady_clock::now();
        auto r = Shell("curl -s -m 60 -w '\n%{http_code}' -X POST -H 'Content-Type: application/json' -d "
                       "'{\"ClientID\":\"load\",\"Channel\":\"fail-over\",\"BodyString\":\"" + body +
                       "\"}' http://127.0.0.1:" + std::to_string(n[1].rest) + "/queue/send");
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto nl = r.rfind('\n');
        const std::string code = nl == std::string::npos ? "" : r.substr(nl + 1);
        auto j = nlohmann::json::parse(nl == std::string::npos ? r : r.substr(0, nl), nullptr, false);
        std::lock_guard g(mu);
        slowest = std::max(slowest, took);
        if (code == "503" && j.is_object() && j.value("message", "").find("send not confirmed") != std::string::npos)
          unconfirmed++;
        if (j.is_object() && !j.value("is_error", true) && j.contains("data") && j["data"].is_object() &&
            !j["data"].value("IsError", false))
          acked.push_back(body);
        else
          lastAnswer = r;
      }
    });
  // A failed assertion below leaves the test with the load still running.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& ts;
    ~Joiner() {
      stop.store(true);
      for (auto& t : ts)
        if (t.joinable()) t.join();
    }
  } joiner{stop, senders};
  auto ackedCount = [&] {
    std::lock_guard g(mu);
    return acked.size();
  };
  ASSERT_TRUE(until([&] { return ackedCount() >= 20; }, 30s)) << lastAnswer << tail(1);
  n[0].p->Signal(SIGKILL);
  n[0].p->Wait();
  auto killedAt = std::chrono::steady_clock::now();
  int leader = -1;
  ASSERT_TRUE(until(
      [&] {
        for (int i : {1, 2})
          if (role(i) == "Leader\n") leader = i;
        return leader > 0;
      },
      30s))
      << tail(1) << tail(2);
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 20s);
  size_t before = ackedCount();
  EXPECT_TRUE(until([&] { return ackedCount() >= before + 20; }, 30s)) << tail(1);  // sends go on
  stop.store(true);
  for (auto& t : senders) t.join();
  // No send waited for its deadline: those the dead leader had were
  // answered once the new one confirmed later sends.
  EXPECT_LT(slowest, 30.0) << lastAnswer;
  std::printf("slowest send %.1f s, %d answered 503 not confirmed\n", slowest, unconfirmed);

  // Each answered send once, through the other survivor.
  std::multiset<std::string> got;
  auto allGot = [&] {
    for (auto& a : acked)
      if (!got.contains(a)) return false;
    return true;
  };
  auto pullUntil = std::chrono::steady_clock::now() + 40s;
  while (!allGot() && std::chrono::steady_clock::now() < pullUntil) {
    for (auto& x : n)
      if (x.p) x.p->Pump(std::chrono::milliseconds(10));
    auto r = Shell("curl -s -m 20 -X POST -H 'Content-Type: application/json' -d '{\"ClientID\":\"pull\",\"Channel\":"
                "\"fail-over\",\"MaxNumberOfMessages\":1000,\"WaitTimeSeconds\":1}' http://127.0.0.1:" +
                std::to_string(n[2].rest) + "/queue/receive | jq -r '.data.Messages[]?.Body | @base64d'");
    std::istringstream in(r);
    for (std::string line; std::getline(in, line);) got.insert(line);
  }
  for (auto& a : acked) EXPECT_EQ(got.count(a), 1u) << a;

  auto lastSeqs = [&](int i) {
    return Shell("curl -s -m 2 'http://127.0.0.1:" + std::to_string(n[i].mon) +
              "/streaming/channelsz?limit=100000&subs=1' | jq -c '[.channels[]? ] | map({name, last_seq}) | sort_by(.name)'");
  };
  std::string want;
  EXPECT_TRUE(until([&] { return (want = lastSeqs(1)) == lastSeqs(2) && want.find("fail-over") != std::string::npos; },
                    20s))
      << want << " / " << lastSeqs(2);

  // The killed node comes back and catches up.
  start(0);
  EXPECT_TRUE(until([&] { return lastSeqs(0) == want; }, 60s)) << lastSeqs(0) << " / " << want << tail(0);
  EXPECT_NE(role(0), "Leader\n");
  for (auto& x : n) {
    x.p->Signal(SIGTERM);
    EXPECT_NE(x.p->Wait(30s), -1);
  }
}

}  // namespace
