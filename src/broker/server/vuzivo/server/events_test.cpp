#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>

#include "base/cpus.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/events.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"
#include "link_test_util.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using linktest::Node;
using linktest::nextLine;
using linktest::rawClient;
using srvtest::LineConn;
using srvtest::waitUntil;
namespace srv = linktest::srv;
namespace base = linktest::base;
namespace net = linktest::net;
using namespace std::chrono_literals;

namespace {

const char* kConf = R"(
host: 127.0.0.1
port: -1
accounts {
  SYS { users: [{user: sys, password: sys}] }
  A { users: [{user: a, password: a}] }
}
authorization { users: [{user: g, password: g}] }
system_account: SYS
)";

class Events : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { srv::SetEventsHeartbeat(300ms); }
  void SetUp() override {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("vuzivo-events-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<Node> start(const std::string& conf, const std::string& file = "s.conf") {
    auto path = dir_ / file;
    std::ofstream(path) << conf;
    auto o = srv::ProcessConfigFile(path.string());
    EXPECT_TRUE(o) << o.error().Text();
    if (!o) return nullptr;
    (*o)->NoSigs = true;
    return linktest::startNode(*o);
  }
  fs::path dir_;
};

std::string login(const std::string& user, const std::string& pass) {
  return R"({"verbose":false,"user":")" + user + R"(","pass":")" + pass + R"(","name":"n<&>"})";
}

// The next message as {subject, payload}; empty subject on a timeout.
std::pair<std::string, std::string> nextMsg(LineConn& c, base::Duration d = 5s) {
  std::string l = nextLine(c, d);
  if (!l.starts_with("MSG ")) return {};
  auto sp = l.find(' ', 4);
  std::string subject = l.substr(4, sp - 4);
  size_t len = std::stoul(l.substr(l.rfind(' ') + 1));
  std::string payload;
  while (payload.size() < len + 2) {
    std::string p = c.line(d);
    if (p.empty()) break;
    payload += p;
  }
  payload.resize(len);
  return {subject, payload};
}

// Messages until one on `subject`.
std::pair<std::string, json> waitFor(LineConn& c, const std::string& subject) {
  for (int i = 0; i < 50; i++) {
    auto [s, p] = nextMsg(c);
    if (s.empty()) break;
    if (s == subject) return {s, p.empty() ? json() : json::parse(p)};
  }
  ADD_FAILURE() << "no message on " << subject;
  return {};
}

std::vector<std::string> keys(const json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

TEST(EventsJSON, EncodingConventions) {
  struct M : srv::EventMsg {
    srv::ojson toJSON() const override {
      srv::ojson j;
      j["z"] = "<a&b>";
      j["a"] = 1;
      return j;
    }
  } m;
  EXPECT_EQ(srv::encodeEvent(&m), "{\n  \"z\": \"\\u003ca\\u0026b\\u003e\",\n  \"a\": 1\n}");
  EXPECT_EQ(srv::encodeEvent(nullptr), "");
  // Invalid UTF-8 cannot be encoded: an empty payload.
  struct Bad : srv::EventMsg {
    srv::ojson toJSON() const override { return srv::ojson("\xff"); }
  } bad;
  EXPECT_EQ(srv::encodeEvent(&bad), "");

  using namespace std::chrono;
  base::WallTime t{seconds(1700000000)};
  EXPECT_EQ(srv::eventTime(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(srv::eventTime(t + nanoseconds(120000000)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(srv::eventTime(t + nanoseconds(1)), "2023-11-14T22:13:20.000000001Z");

  auto j = nlohmann::json::parse(R"({"ACC":"x","acc2":null,"Conns":3,"conns":4})");
  ASSERT_NE(srv::findKeyFold(j, "acc"), nullptr);
  EXPECT_EQ(*srv::findKeyFold(j, "acc"), "x");
  EXPECT_EQ(*srv::findKeyFold(j, "conns"), 4);  // the exact key wins
  EXPECT_EQ(srv::findKeyFold(j, "acc2"), nullptr);
  EXPECT_EQ(srv::findKeyFold(j, "none"), nullptr);
  EXPECT_EQ(srv::serverHash("abc").size(), 6u);
}

TEST_F(Events, WithoutSystemAccountNothingRuns) {
  auto n = start("host: 127.0.0.1\nport: -1\n");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->s->EventsEnabled());
  EXPECT_EQ(n->s->SystemAccount(), nullptr);
  EXPECT_EQ(n->s->sendInternalAccountMsg(nullptr, "x", "y").Text(), "system account not setup");
  auto r = n->s->systemSubscribe("foo", false, [](auto&&...) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "system account not setup");
  auto sub = rawClient(n->clientPort);
  sub->send("SUB $SYS.> 1\r\nPING\r\n");
  EXPECT_EQ(nextLine(*sub), "PONG\r\n");
  { auto other = rawClient(n->clientPort); }
  EXPECT_EQ(nextLine(*sub, 300ms), "");
  n->stop();  // shutdown with no eventing state
}

TEST_F(Events, ConnectionEventsAndShutdown) {
  auto n = start(kConf);
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->s->EventsEnabled());
  const std::string id = n->s->ID();
  EXPECT_EQ(n->s->SetSystemAccount("SYS").Text(), "account exists");
  {
    // The internal subscriptions take ids from "1" in order.
    auto c = n->s->SystemClientForLog();
    std::lock_guard<base::Mutex> g(c->mu);
    EXPECT_TRUE(c->subs.contains("1") && c->subs.contains("4"));
    EXPECT_EQ(c->subs.at("1")->subject.substr(0, 12), "$SYS._INBOX.");
  }
  auto sys = rawClient(n->clientPort, login("sys", "sys"));
  sys->send("SUB $SYS.> 1\r\nPING\r\n");
  // The system account's own events may come before the PONG.
  ASSERT_TRUE(linktest::untilPong(*sys));

  uint64_t seq = 0;
  auto checkServer = [&](const json& s) {
    EXPECT_EQ(keys(s), (std::vector<std::string>{"name", "host", "id", "ver", "seq", "time"}));
    EXPECT_EQ(s["id"], id);
    EXPECT_EQ(s["ver"], "2.1.9");
    EXPECT_GT(s["seq"].get<uint64_t>(), seq) << "one rising sequence";
    seq = s["seq"];
  };

  auto a = rawClient(n->clientPort, login("a", "a"));
  auto [cs, ce] = waitFor(*sys, "$SYS.ACCOUNT.A.CONNECT");
  EXPECT_EQ(cs, "$SYS.ACCOUNT.A.CONNECT");
  EXPECT_EQ(keys(ce), (std::vector<std::string>{"server", "client"}));
  checkServer(ce["server"]);
  EXPECT_EQ(keys(ce["client"]), (std::vector<std::string>{"start", "host", "id", "acc", "user", "name"}));
  EXPECT_EQ(ce["client"]["acc"], "A");
  EXPECT_EQ(ce["client"]["user"], "N/A");
  EXPECT_EQ(ce["client"]["name"], "n<&>");
  auto [ns, nc] = waitFor(*sys, "$SYS.SERVER.ACCOUNT.A.CONNS");
  EXPECT_EQ(ns, "$SYS.SERVER.ACCOUNT.A.CONNS");
  EXPECT_EQ(keys(nc), (std::vector<std::string>{"server", "acc", "conns", "leafnodes", "total_conns"}));
  checkServer(nc["server"]);
  EXPECT_EQ(nc["conns"], 1);
  // While A has a connection, its count repeats every heartbeat.
  auto [hs, hb] = waitFor(*sys, "$SYS.SERVER.ACCOUNT.A.CONNS");
  EXPECT_EQ(hb["conns"], 1);

  a->send("PUB x 2\r\nhi\r\nPING\r\n");
  ASSERT_EQ(nextLine(*a), "PONG\r\n");
  a.reset();
  auto [ds, de] = waitFor(*sys, "$SYS.ACCOUNT.A.DISCONNECT");
  EXPECT_EQ(ds, "$SYS.ACCOUNT.A.DISCONNECT");
  EXPECT_EQ(keys(de), (std::vector<std::string>{"server", "client", "sent", "received", "reason"}));
  EXPECT_EQ(de["reason"], "Client Closed");
  EXPECT_EQ(de["sent"]["msgs"], 1);
  EXPECT_EQ(de["sent"]["bytes"], 2);
  EXPECT_TRUE(de["client"].contains("stop"));
  auto [zs, zc] = waitFor(*sys, "$SYS.SERVER.ACCOUNT.A.CONNS");
  EXPECT_EQ(zc["conns"], 0);

  // "$G" connections raise no event; a failed login does, in any account.
  { auto g = rawClient(n->clientPort, login("g", "g")); }
  {
    auto nc2 = net::DialTCP("127.0.0.1:" + std::to_string(n->clientPort), base::DeadlineIn(5s));
    ASSERT_TRUE(nc2);
    LineConn bad(*nc2);
    ASSERT_EQ(bad.line().substr(0, 5), "INFO ");
    bad.send("CONNECT " + login("a", "wrong") + "\r\n");
    EXPECT_TRUE(bad.eof());
  }
  auto [es, ee] = waitFor(*sys, "$SYS.SERVER." + id + ".CLIENT.AUTH.ERR");
  EXPECT_EQ(es, "$SYS.SERVER." + id + ".CLIENT.AUTH.ERR");
  EXPECT_EQ(ee["reason"], "Authentication Failure");
  EXPECT_EQ(ee["client"]["acc"], "$G");
  // Nothing about A after its count dropped to zero: no heartbeat.
  int sysBeats = 0;
  for (auto until = base::Now() + 1s; base::Now() < until;) {
    auto [s, p] = nextMsg(*sys, 1s);
    if (s.empty()) break;
    EXPECT_NE(s, "$SYS.SERVER.ACCOUNT.A.CONNS") << p;
    sysBeats += s == "$SYS.SERVER.ACCOUNT.SYS.CONNS";
  }
  EXPECT_GE(sysBeats, 2) << "the subscriber's own account keeps beating";

  // A claims update that no trusted operator signed changes nothing.
  auto accA = n->s->accounts.Load("A");
  sys->send("PUB $SYS.ACCOUNT.A.CLAIMS.UPDATE 9\r\nnot.a.jwt\r\nPING\r\n");
  ASSERT_TRUE(linktest::untilPong(*sys));
  {
    std::shared_lock<base::RWMutex> g(accA->mu);
    EXPECT_EQ(accA->claimJWT, "");
  }

  // The shutdown event is the last message, with an empty payload.
  auto down = base::MakeChan<base::Unit>(1);
  base::Go([s = n->s, down] {
    s->Shutdown();
    down.Send({});
  });
  std::pair<std::string, std::string> last;
  for (;;) {
    auto m = nextMsg(*sys, 3s);
    if (m.first.empty()) break;
    last = m;
  }
  EXPECT_EQ(last.first, "$SYS.SERVER." + id + ".SHUTDOWN");
  EXPECT_EQ(last.second, "");
  (void)down.Recv();
  n->stop();
  EXPECT_FALSE(n->s ? n->s->EventsEnabled() : false);
}

// The internal subscriptions in the order that gives their ids, the first
// stamped event, and the statistics record of the heartbeat and the
// statistics requests.
TEST_F(Events, SubscriptionsSequenceAndStatistics) {
  auto path = dir_ / "s.conf";
  std::ofstream(path) << kConf;
  auto o = srv::ProcessConfigFile(path.string());
  ASSERT_TRUE(o);
  (*o)->NoSigs = true;
  Node n;
  auto s = srv::NewServer(*o);
  ASSERT_TRUE(s);
  n.s = *s;
  n.logs = std::make_shared<srvtest::Logs>();
  n.s->SetLoggerV2(n.logs, true, true, true);  // the system client traces too
  n.wg.Add();
  base::Go([&n] {
    n.s->Start();
    n.wg.Done();
  });
  ASSERT_TRUE(n.s->ReadyForConnections(10s));
  const int port = linktest::portOf(n.s->Addr());
  const std::string id = n.s->ID();
  const std::string h = srv::serverHash(id);

  const std::vector<std::string> want = {
      "$SYS._INBOX." + h + ".*",    "$SYS.SERVER.ACCOUNT.*.CONNS",    "$SYS._INBOX_." + id,
      "$SYS.REQ.ACCOUNT.*.CONNS",   "$SYS.REQ.ACCOUNT.NSUBS",         "$SYS.SERVER.*.SHUTDOWN",
      "$SYS.ACCOUNT.*.CLAIMS.UPDATE", "$SYS.REQ.SERVER." + id + ".STATSZ", "$SYS.REQ.SERVER.PING",
  };
  {
    auto c = n.s->SystemClientForLog();
    std::lock_guard<base::Mutex> g(c->mu);
    ASSERT_EQ(c->subs.size(), 24u);
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(c->subs.at(std::to_string(i + 1))->subject, want[i]) << i + 1;
    for (int i = 10; i <= 21; i += 2) {
      std::string page = c->subs.at(std::to_string(i + 1))->subject.substr(strlen("$SYS.REQ.SERVER.PING."));
      EXPECT_EQ(c->subs.at(std::to_string(i))->subject, "$SYS.REQ.SERVER." + id + "." + page) << i;
    }
    EXPECT_EQ(c->subs.at("22")->subject, "$SYS.ACCOUNT.*.LEAFNODE.CONNECT");
    EXPECT_EQ(c->subs.at("23")->subject, "$SYS.LATENCY.M2." + h);
    EXPECT_EQ(c->subs.at("24")->subject, "$SYS.DEBUG.SUBSCRIBERS");
  }
  // The first publication is the system account's own count, sequence 2.
  // (traced quoted: each quote of the payload escaped)
  ASSERT_TRUE(n.logs->waitFor(R"(seq\": )"));
  for (auto& l : n.logs->lines()) {
    if (l.find(R"(seq\": )") == std::string::npos) continue;
    EXPECT_NE(l.find(R"(acc\": \"SYS\")"), std::string::npos) << l;
    EXPECT_NE(l.find(R"(seq\": 2,)"), std::string::npos) << l;
    break;
  }

  auto sys = rawClient(port, login("sys", "sys"));
  sys->send("SUB $SYS.SERVER.*.STATSZ 1\r\nSUB _r 2\r\nPING\r\n");
  // A heartbeat may come before the PONG.
  ASSERT_TRUE(linktest::untilPong(*sys));
  auto checkStats = [&](const json& m) {
    EXPECT_EQ(keys(m), (std::vector<std::string>{"server", "statsz"}));
    EXPECT_EQ(m["server"]["id"], id);
    const json& st = m["statsz"];
    // No routes or gateways: neither key.
    EXPECT_EQ(keys(st), (std::vector<std::string>{"start", "mem", "cores", "cpu", "connections", "total_connections",
                                                  "active_accounts", "subscriptions", "sent", "received",
                                                  "slow_consumers"}));
    EXPECT_EQ(st["cores"], base::UsableCPUs());
    EXPECT_GT(st["mem"].get<int64_t>(), 0);
    EXPECT_EQ(st["connections"], 1);
    EXPECT_GE(st["subscriptions"].get<int>(), 24 + 2);
  };
  auto [hs, hb] = waitFor(*sys, "$SYS.SERVER." + id + ".STATSZ");
  checkStats(hb);
  for (const std::string& subj : {std::string("$SYS.REQ.SERVER.PING"), "$SYS.REQ.SERVER." + id + ".STATSZ"}) {
    sys->send("PUB " + subj + " _r 0\r\n\r\n");
    auto [rs, r] = waitFor(*sys, "_r");
    checkStats(r);
  }
  // Another server's ID, or no reply subject: no answer.
  sys->send("PUB $SYS.REQ.SERVER.NOTME.STATSZ _r 0\r\n\r\nPUB $SYS.REQ.SERVER.PING 0\r\n\r\nPING\r\n");
  for (std::string l; (l = nextLine(*sys)) != "PONG\r\n";) {
    ASSERT_FALSE(l.empty());
    EXPECT_FALSE(l.starts_with("MSG _r ")) << l;
  }
  n.stop();
}

// Connection counts of other servers and the table of servers heard from:
// the sequence rule, a shutdown event and the sweep.
TEST_F(Events, RemoteServers) {
  {
    auto off = start("host: 127.0.0.1\nport: -1\n");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->s->TrackedRemoteServers(), -1);
  }
  auto n = start(kConf);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->s->TrackedRemoteServers(), 0);
  auto accA = n->s->accounts.Load("A");
  auto sys = rawClient(n->clientPort, login("sys", "sys"));
  auto report = [&](uint64_t seq, int conns) {
    std::string p = fmt::format(R"({{"server":{{"id":"SRVX","seq":{}}},"acc":"A","conns":{},"leafnodes":0}})", seq,
                                conns);
    sys->send(fmt::format("PUB $SYS.SERVER.ACCOUNT.A.CONNS {}\r\n{}\r\nPING\r\n", p.size(), p));
    ASSERT_EQ(nextLine(*sys), "PONG\r\n");
  };
  report(5, 3);
  ASSERT_TRUE(waitUntil([&] { return accA->NumRemoteConnections() == 3; }, 5s));
  EXPECT_EQ(n->s->TrackedRemoteServers(), 1);
  report(5, 4);  // the same sequence again
  EXPECT_TRUE(n->logs->waitFor("Received out of order remote server update from: \"SRVX\""));
  report(6, 2);
  ASSERT_TRUE(waitUntil([&] { return accA->NumRemoteConnections() == 2; }, 5s));
  EXPECT_EQ(n->logs->count("out of order"), 1u);

  // Its shutdown event drops its counts at once; the entry waits for the
  // sweep.
  sys->send("PUB $SYS.SERVER.SRVX.SHUTDOWN 0\r\n\r\nPING\r\n");
  ASSERT_EQ(nextLine(*sys), "PONG\r\n");
  ASSERT_TRUE(waitUntil([&] { return accA->NumRemoteConnections() == 0; }, 5s));
  EXPECT_EQ(n->s->TrackedRemoteServers(), 1);
  EXPECT_TRUE(waitUntil([&] { return n->s->TrackedRemoteServers() == 0; }, 10s));
  EXPECT_TRUE(n->logs->has("Detected orphan remote server: \"SRVX\""));

  // A server that falls silent is dropped by the sweep with its counts.
  report(7, 5);
  ASSERT_TRUE(waitUntil([&] { return accA->NumRemoteConnections() == 5; }, 5s));
  EXPECT_EQ(n->s->TrackedRemoteServers(), 1);
  EXPECT_TRUE(waitUntil([&] { return accA->NumRemoteConnections() == 0; }, 10s));
  EXPECT_EQ(n->s->TrackedRemoteServers(), 0);
}

// After an authorization reload the system account is the registry's new
// one, with its export, and the send loop publishes in it.
TEST_F(Events, ReloadMovesEventsToTheNewSystemAccount) {
  auto n = start(kConf);
  ASSERT_TRUE(n);
  auto before = n->s->SystemAccount();
  ASSERT_TRUE(before);
  // A changed user list reloads the authorization.
  std::string conf = kConf;
  conf.replace(conf.find("{user: a, password: a}"), 22, "{user: a, password: a}, {user: b, password: b}");
  std::ofstream(dir_ / "s.conf") << conf;
  ASSERT_FALSE(n->s->Reload());
  auto after = n->s->SystemAccount();
  EXPECT_NE(after, before);
  EXPECT_EQ(after, n->s->accounts.Load("SYS"));
  {
    std::shared_lock<base::RWMutex> g(after->mu);
    EXPECT_TRUE(after->exports.services.contains("$SYS.DEBUG.SUBSCRIBERS"));
  }
  auto sys = rawClient(n->clientPort, login("sys", "sys"));
  sys->send("SUB $SYS.ACCOUNT.*.CONNECT 1\r\nPING\r\n");
  // The system account's own events may come before the PONG.
  ASSERT_TRUE(linktest::untilPong(*sys));
  auto a = rawClient(n->clientPort, login("a", "a"));
  auto [s, m] = waitFor(*sys, "$SYS.ACCOUNT.A.CONNECT");
  EXPECT_EQ(m["client"]["acc"], "A");
}

// Three servers joined by routes: statistics from each of them with its two
// routes, a subscriber count over all three, and a server's counts dropped
// by its shutdown event while it stays in the table until the sweep.
TEST_F(Events, ThreeRoutedServers) {
  const std::string accounts = R"(
host: 127.0.0.1
port: -1
accounts {
  SYS { users: [{user: sys, password: sys}], exports: [{service: "$SYS.DEBUG.SUBSCRIBERS"}] }
  A {
    users: [{user: a, password: a}]
    imports: [{service: {account: SYS, subject: "$SYS.DEBUG.SUBSCRIBERS"}, to: "subs"}]
  }
}
system_account: SYS
)";
  auto conf = [&](int seed) {
    std::string c = accounts + "cluster { host: 127.0.0.1, port: -1";
    if (seed) c += ", routes: [rivu://127.0.0.1:" + std::to_string(seed) + "]";
    return c + " }\n";
  };
  std::vector<std::unique_ptr<Node>> ns;
  ns.push_back(start(conf(0), "n0.conf"));
  ASSERT_TRUE(ns[0]);
  for (int i = 1; i < 3; i++) {
    ns.push_back(start(conf(ns[0]->clusterPort), "n" + std::to_string(i) + ".conf"));
    ASSERT_TRUE(ns.back());
  }
  for (auto& n : ns) ASSERT_TRUE(waitUntil([&] { return n->s->NumRoutes() == 2; }, 10s));

  // A subscriber of foo in A on every server.
  std::vector<std::unique_ptr<LineConn>> subs;
  for (auto& n : ns) {
    subs.push_back(rawClient(n->clientPort, login("a", "a")));
    subs.back()->send("SUB foo 1\r\nPING\r\n");
    ASSERT_EQ(nextLine(*subs.back()), "PONG\r\n");
  }
  auto accA = ns[0]->s->accounts.Load("A");
  ASSERT_TRUE(waitUntil([&] { return accA->NumRemoteConnections() == 2; }, 5s));
  ASSERT_TRUE(waitUntil([&] { return ns[0]->s->TrackedRemoteServers() == 2; }, 5s));
  // ...and the interest of all three reached server 0.
  ASSERT_TRUE(waitUntil([&] { return accA->RoutedSubs() >= 1; }, 5s));

  auto sys = rawClient(ns[0]->clientPort, login("sys", "sys"));
  sys->send("SUB _r 1\r\nPING\r\n");
  ASSERT_EQ(nextLine(*sys), "PONG\r\n");
  sys->send("PUB $SYS.REQ.SERVER.PING _r 0\r\n\r\n");
  std::set<std::string> ids;
  for (int i = 0; i < 3; i++) {
    auto [s, m] = waitFor(*sys, "_r");
    ids.insert(m["server"]["id"].get<std::string>());
    const json& routes = m["statsz"]["routes"];
    ASSERT_EQ(routes.size(), 2u) << m.dump();
    for (const auto& r : routes) {
      EXPECT_EQ(keys(r), (std::vector<std::string>{"rid", "name", "sent", "received", "pending"})) << r.dump();
    }
    EXPECT_FALSE(m["statsz"].contains("gateways"));
  }
  EXPECT_EQ(ids.size(), 3u);

  auto asker = rawClient(ns[0]->clientPort, login("a", "a"));
  asker->send("SUB _c 1\r\nPUB subs _c 3\r\nfoo\r\n");
  auto [cs, count] = nextMsg(*asker);
  EXPECT_EQ(cs, "_c");
  EXPECT_EQ(count, "3");

  // Server 2 shuts down: its counts go at once; its entry stays until a
  // sweep finds it silent.
  ns[2]->stop();
  ASSERT_TRUE(waitUntil([&] { return accA->NumRemoteConnections() == 1; }, 5s));
  EXPECT_EQ(ns[0]->s->TrackedRemoteServers(), 2);
  EXPECT_TRUE(waitUntil([&] { return ns[0]->s->TrackedRemoteServers() == 1; }, 10s));
}

// With gateways on, a leaf node that connects in an account is announced on
// the account's leaf-node subject, stamped with the gateway's name.
// What other servers ask of this one: the connection count of an account
// (answered only for a registered account with connections here, naming the
// account of the payload, not of the subject), and a leaf node's connect
// elsewhere, which switches the account to interest-only on the inbound
// gateways. Payloads that do not decode are logged and dropped.
TEST_F(Events, RequestsOfOtherServers) {
  auto hub = start(std::string(kConf) + "gateway { name: G, host: 127.0.0.1, port: -1 }\n");
  ASSERT_TRUE(hub && hub->gatewayPort);
  auto sys = rawClient(hub->clientPort, login("sys", "sys"));
  sys->send("SUB my.inbox 1\r\nPING\r\n");
  ASSERT_EQ(nextLine(*sys), "PONG\r\n");
  // The answer on my.inbox (it is sent from the server's own queue, after
  // the request's round trip), or an empty one.
  auto ask = [&](const std::string& subject, const std::string& payload) {
    sys->send(fmt::format("PUB {} my.inbox {}\r\n{}\r\n", subject, payload.size(), payload));
    for (int i = 0; i < 50; i++) {
      auto [s, p] = nextMsg(*sys, 500ms);
      if (s.empty()) return json();
      if (s == "my.inbox") return json::parse(p);
    }
    return json();
  };
  EXPECT_TRUE(ask("$SYS.REQ.ACCOUNT.A.CONNS", R"({"acc":"A"})").is_null()) << "no connection of A here";
  auto a = rawClient(hub->clientPort, login("a", "a"));
  auto got = ask("$SYS.REQ.ACCOUNT.X.CONNS", R"({"acc":"A"})");
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["acc"], "A");
  EXPECT_EQ(got["conns"], 1);
  EXPECT_EQ(got.value("leafnodes", 0), 0);
  EXPECT_EQ(got["total_conns"], 1);
  EXPECT_EQ(got["server"]["id"], hub->s->ID());
  EXPECT_TRUE(ask("$SYS.REQ.ACCOUNT.NOPE.CONNS", R"({"acc":"NOPE"})").is_null());
  EXPECT_TRUE(ask("$SYS.REQ.ACCOUNT.A.CONNS", "{").is_null());
  EXPECT_TRUE(hub->logs->waitFor("Error unmarshalling account connections request message"));

  // A peer of gateway B that dialled in.
  auto gc = net::DialTCP("127.0.0.1:" + std::to_string(hub->gatewayPort), base::DeadlineIn(5s));
  ASSERT_TRUE(gc);
  LineConn peer(*gc);
  ASSERT_TRUE(peer.line().starts_with("INFO "));
  peer.send("CONNECT {\"echo\":false,\"verbose\":false,\"pedantic\":false,\"name\":\"PEER\",\"gateway\":\"B\"}\r\n"
            "INFO {\"server_id\":\"PEER\",\"gateway\":\"B\",\"gateway_nrp\":true}\r\nPING\r\n");
  ASSERT_TRUE(linktest::untilPong(peer));
  a->send("SUB kept 1\r\nPING\r\n");
  ASSERT_EQ(nextLine(*a), "PONG\r\n");
  sys->send("PUB $SYS.ACCOUNT.A.LEAFNODE.CONNECT 1\r\n{\r\nPING\r\n");
  ASSERT_EQ(nextLine(*sys), "PONG\r\n");
  EXPECT_TRUE(waitUntil([&] { return hub->logs->count("Error unmarshalling account connections request message") == 2; },
                        5s));
  const std::string ev = R"({"acc":"A"})";
  sys->send(fmt::format("PUB $SYS.ACCOUNT.A.LEAFNODE.CONNECT {}\r\n{}\r\n", ev.size(), ev));
  std::string l = nextLine(peer);
  ASSERT_TRUE(l.starts_with("INFO ")) << l;
  auto start = json::parse(l.substr(5));
  EXPECT_EQ(start["gateway_cmd"], 2);
  EXPECT_EQ(start["gateway_cmd_payload"], "QQ==") << "the account as base64";
  EXPECT_EQ(nextLine(peer), "RS+ A kept\r\n");
  l = nextLine(peer);
  ASSERT_TRUE(l.starts_with("INFO ")) << l;
  EXPECT_EQ(json::parse(l.substr(5))["gateway_cmd"], 3);
}

TEST_F(Events, LeafNodeConnectWithGateways) {
  auto hub = start(std::string(kConf) +
                       "gateway { name: G, host: 127.0.0.1, port: -1 }\n"
                       "leafnodes { listen: \"127.0.0.1:-1\" }\n",
                   "hub.conf");
  ASSERT_TRUE(hub && hub->leafPort);
  auto sys = rawClient(hub->clientPort, login("sys", "sys"));
  sys->send("SUB $SYS.ACCOUNT.*.LEAFNODE.CONNECT 1\r\nPING\r\n");
  ASSERT_EQ(nextLine(*sys), "PONG\r\n");
  auto spoke = start("host: 127.0.0.1\nport: -1\nleafnodes { remotes = [ { url: \"rivu-leaf://a:a@127.0.0.1:" +
                         std::to_string(hub->leafPort) + "\" } ] }\n",
                     "spoke.conf");
  ASSERT_TRUE(spoke);
  auto [s, m] = waitFor(*sys, "$SYS.ACCOUNT.A.LEAFNODE.CONNECT");
  EXPECT_EQ(keys(m), (std::vector<std::string>{"server", "acc"}));
  EXPECT_EQ(m["acc"], "A");
  EXPECT_EQ(m["server"]["cluster"], "G");
  EXPECT_EQ(m["server"]["id"], hub->s->ID());

  // A server heard from for the first time hears of the leaf-node accounts
  // again; a known one does not.
  auto report = [&](uint64_t seq) {
    std::string p = fmt::format(R"({{"server":{{"id":"SRVY","seq":{}}},"acc":"SYS","conns":1}})", seq);
    sys->send(fmt::format("PUB $SYS.SERVER.ACCOUNT.SYS.CONNS {}\r\n{}\r\n", p.size(), p));
  };
  report(1);
  auto [s2, m2] = waitFor(*sys, "$SYS.ACCOUNT.A.LEAFNODE.CONNECT");
  EXPECT_EQ(m2["acc"], "A");
  report(2);
  sys->send("PING\r\n");
  EXPECT_EQ(nextLine(*sys), "PONG\r\n");
  EXPECT_EQ(nextLine(*sys, 500ms), "");
}
