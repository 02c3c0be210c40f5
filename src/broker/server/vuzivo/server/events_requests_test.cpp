// Requests answered on "$SYS." subjects: monitoring pages, subscriber counts
// in an account, locally and summed over routed servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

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
using namespace std::chrono_literals;

namespace {

// SYS exports the debugging service in the configuration too, so that A's
// import of it is accepted before the system account is installed.
std::string conf(const std::string& extra = "") {
  return R"(
host: 127.0.0.1
port: -1
accounts {
  SYS { users: [{user: sys, password: sys}], exports: [{service: "$SYS.DEBUG.SUBSCRIBERS"}] }
  A {
    users: [{user: a, password: a}]
    imports: [{service: {account: SYS, subject: "$SYS.DEBUG.SUBSCRIBERS"}, to: "subs"}]
  }
  B { users: [{user: b, password: b}] }
}
system_account: SYS
)" + extra;
}

std::unique_ptr<Node> start(const std::string& text) {
  static int n = 0;
  fs::path p = fs::temp_directory_path() / ("vuzivo-sysreq-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(n++) + ".conf");
  std::ofstream(p) << text;
  auto o = srv::ProcessConfigFile(p.string());
  fs::remove(p);
  EXPECT_TRUE(o) << o.error().Text();
  if (!o) return nullptr;
  (*o)->NoSigs = true;
  return linktest::startNode(*o);
}

std::unique_ptr<LineConn> login(const Node& n, const std::string& user) {
  return rawClient(n.clientPort, R"({"verbose":false,"user":")" + user + R"(","pass":")" + user + R"("})");
}

void sync(LineConn& c) {
  c.send("PING\r\n");
  ASSERT_TRUE(linktest::untilPong(c));
}

// Publishes with a fresh reply subject and gives the payload of the first
// answer, or nothing within `wait`.
std::optional<std::string> request(LineConn& c, const std::string& subject, const std::string& payload,
                                   base::Duration wait = 5s) {
  static int n = 0;
  std::string inbox = "_INBOX.t" + std::to_string(++n);
  c.send("SUB " + inbox + " r" + std::to_string(n) + "\r\nPUB " + subject + " " + inbox + " " +
         std::to_string(payload.size()) + "\r\n" + payload + "\r\n");
  std::string l = nextLine(c, wait);
  c.send("UNSUB r" + std::to_string(n) + "\r\n");
  if (!l.starts_with("MSG " + inbox + " ")) return std::nullopt;
  size_t len = std::stoul(l.substr(l.rfind(' ') + 1));
  std::string body;
  while (body.size() < len + 2) {
    std::string p = c.line(wait);
    if (p.empty()) break;
    body += p;
  }
  body.resize(len);
  return body;
}

std::vector<std::string> keys(const json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

TEST(SystemRequests, PagesByIDAndPing) {
  auto n = start(conf());
  ASSERT_TRUE(n && n->s->EventsEnabled());
  const std::string id = n->s->ID();
  auto sys = login(*n, "sys");
  auto a = login(*n, "a");

  auto ask = [&](const std::string& subject, const std::string& payload) {
    auto r = request(*sys, subject, payload);
    EXPECT_TRUE(r) << subject << " " << payload;
    return r ? json::parse(*r) : json();
  };
  for (const std::string& subject : {"$SYS.REQ.SERVER." + id + ".CONNZ", std::string("$SYS.REQ.SERVER.PING.CONNZ")}) {
    SCOPED_TRACE(subject);
    json r = ask(subject, "");
    EXPECT_EQ(keys(r), (std::vector<std::string>{"data", "server"}));
    EXPECT_EQ(r["server"]["id"], id);
    EXPECT_GE(r["server"]["seq"].get<uint64_t>(), 2u);
    EXPECT_EQ(r["data"]["server_id"], id);
    EXPECT_EQ(r["data"]["num_connections"], 2);
    // Options decode from the payload, keys matched without regard to case.
    json f = ask(subject, R"({"ACC":"A","auth":true})");
    ASSERT_EQ(f["data"]["num_connections"], 1) << f.dump();
    EXPECT_EQ(f["data"]["connections"][0]["account"], "A");
  }
  // Another server's ID: no answer here.
  EXPECT_FALSE(request(*sys, "$SYS.REQ.SERVER.NOTME.CONNZ", "", 300ms));

  struct Case {
    std::string payload;
    int code;  // 0: no error
    bool data;
  };
  for (const Case& c : std::vector<Case>{
           {"{bad", 400, false},
           {"[1]", 400, false},
           {R"({"offset":"x"})", 400, false},
           {R"({"cid":-1})", 400, false},
           {R"({"sort":"bogus"})", 500, true},
           {R"({"sort":"stop"})", 500, true},
           {R"({"sort":null,"unknown":[1]})", 0, true},
           {"null", 0, true},
       }) {
    SCOPED_TRACE(c.payload);
    json r = ask("$SYS.REQ.SERVER." + id + ".CONNZ", c.payload);
    std::vector<std::string> want;
    if (c.data) want.push_back("data");
    if (c.code) want.push_back("error");
    want.push_back("server");
    EXPECT_EQ(keys(r), want) << r.dump();
    if (c.code) {
      EXPECT_EQ(r["error"]["code"], c.code);
      EXPECT_EQ(keys(r["error"]), (std::vector<std::string>{"code", "description"}));
      EXPECT_FALSE(r["error"]["description"].get<std::string>().empty());
    }
    if (c.code == 500) {
      EXPECT_TRUE(r["data"].is_null());
    }
  }

  // Every page answers; VARZ the same record for any object.
  for (const char* page : {"VARZ", "SUBSZ", "ROUTEZ", "GATEWAYZ", "LEAFZ"}) {
    SCOPED_TRACE(page);
    json r = ask(std::string("$SYS.REQ.SERVER.PING.") + page, "{}");
    EXPECT_EQ(keys(r), (std::vector<std::string>{"data", "server"}));
    EXPECT_EQ(r["data"]["server_id"], id);
  }
  json v1 = ask("$SYS.REQ.SERVER." + id + ".VARZ", R"({"x":1})");
  EXPECT_EQ(keys(v1["data"]), keys(ask("$SYS.REQ.SERVER." + id + ".VARZ", "")["data"]));
  json subs = ask("$SYS.REQ.SERVER." + id + ".SUBSZ", R"({"subscriptions":true,"test":"foo.*"})");
  EXPECT_EQ(subs["error"]["code"], 500) << subs.dump();
  n->stop();
}

TEST(SystemRequests, SubscriberCountRules) {
  auto n = start(conf());
  ASSERT_TRUE(n);
  auto a1 = login(*n, "a"), a2 = login(*n, "a");
  a1->send("SUB foo 1\r\nSUB foo 2\r\nSUB foo q 3\r\nSUB foo r 4\r\nSUB foo.* 5\r\n");
  a2->send("SUB foo.bar 1\r\nSUB foo.bar q 2\r\nSUB foo.bar q 3\r\nSUB baz.> 4\r\n");
  sync(*a1);
  sync(*a2);
  auto asker = login(*n, "a");  // its own reply subscription counts under ">"

  struct Case {
    std::string ask;
    int want;
  };
  for (const Case& c : std::vector<Case>{
           {"foo", 4},             // plain and every queue member
           {"foo q", 1},           // only group q
           {"  foo r  ", 1},       // trimmed
           {"foo x", 0},
           {"foo  q", 0},          // given, empty: no group has an empty name
           {"foo q extra", 1},     // further pieces ignored
           {"foo.bar", 4},         // literal: what a message on it reaches
           {"foo.bar q", 2},
           {"foo.*", 4},           // wildcard: subscriptions it covers
           {"foo.* q", 2},
           {"foo.>", 4},
           {"baz.x.y", 1},
           {"baz.*", 0},           // "baz.>" is wider than "baz.*"
           {">", 10},
           {"nothing", 0},
           {"", 0},
       }) {
    SCOPED_TRACE(c.ask);
    auto r = request(*asker, "subs", c.ask);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::to_string(c.want));
  }

  // The system connection's subscriptions never count; a SYS client's do.
  auto sys = login(*n, "sys");
  EXPECT_EQ(request(*sys, "$SYS.DEBUG.SUBSCRIBERS", "$SYS.REQ.SERVER.PING"), "0");
  sys->send("SUB $SYS.REQ.SERVER.PING 9\r\n");
  sync(*sys);
  EXPECT_EQ(request(*sys, "$SYS.DEBUG.SUBSCRIBERS", "$SYS.REQ.SERVER.PING"), "1");
  n->stop();
}

TEST(SystemRequests, CountRequestBetweenServers) {
  auto n = start(conf());
  ASSERT_TRUE(n);
  auto a = login(*n, "a");
  a->send("SUB foo 1\r\nSUB foo q 2\r\nSUB foo 3\r\n");
  sync(*a);
  auto sys = login(*n, "sys");
  const std::string q = "cQ==";  // "q"
  struct Case {
    std::string payload;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"acc":"A","subject":"foo"})", "3"},
           {R"({"acc":"A","subject":"foo","queue":null})", "3"},  // not given
           {R"({"acc":"A","subject":"foo","queue":")" + q + R"("})", "1"},
           {R"({"acc":"A","subject":"foo","queue":""})", "0"},  // given and empty
           {R"({"ACC":"A","Subject":"*"})", "3"},
           {R"({"acc":"B","subject":"foo"})", std::nullopt},  // no connections here
           {R"({"acc":"NONE","subject":"foo"})", std::nullopt},
           {R"({"acc":"A","subject":"foo","queue":"!!"})", std::nullopt},
           {"{bad", std::nullopt},
       }) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(request(*sys, "$SYS.REQ.ACCOUNT.NSUBS", c.payload, c.want ? 5s : 300ms), c.want);
  }
  EXPECT_GE(n->logs->count("Error unmarshalling account nsubs request message"), 2u);
  n->stop();
}

// A's clients on three routed servers: a count on one sums the servers'.
TEST(SystemRequests, SubscriberCountSumsRoutedServers) {
  int p1 = linktest::freePort();
  auto n1 = start(conf("cluster { listen: \"127.0.0.1:" + std::to_string(p1) + "\" }\n"));
  ASSERT_TRUE(n1);
  const std::string routed =
      "cluster { listen: \"127.0.0.1:-1\", routes: [\"rivu://127.0.0.1:" + std::to_string(p1) + "\"] }\n";
  auto n2 = start(conf(routed)), n3 = start(conf(routed));
  ASSERT_TRUE(n2 && n3);
  ASSERT_TRUE(waitUntil([&] {
    return n1->s->NumRoutes() == 2 && n2->s->NumRoutes() == 2 && n3->s->NumRoutes() == 2;
  })) << n1->s->NumRoutes() << n2->s->NumRoutes() << n3->s->NumRoutes();
  // A server sends an account's connection count when a client connects,
  // and again only at the next heartbeat: n2 and n3 must know n1's interest
  // in it first (their own subscription and the two routed ones).
  for (auto* n : {n2.get(), n3.get()})
    ASSERT_TRUE(waitUntil([&] { return n->s->SystemAccount()->sl->Match("$SYS.SERVER.ACCOUNT.A.CONNS")->psubs.size() == 3; }));
  auto r2 = login(*n2, "a"), r3 = login(*n3, "a");
  r2->send("SUB foo 1\r\nSUB foo q 2\r\n");
  r3->send("SUB foo q 1\r\nSUB foo.* 2\r\n");
  sync(*r2);
  sync(*r3);
  auto accA = n1->s->accounts.Load("A");
  ASSERT_TRUE(accA);
  ASSERT_TRUE(waitUntil([&] { return accA->expectedRemoteResponses() == 2; }));
  auto local = login(*n1, "a");
  local->send("SUB foo 1\r\n");
  sync(*local);
  // The routes' subscriptions on n1 for the others' interest do not count:
  // each server answers for its own clients.
  auto t0 = base::Now();
  EXPECT_EQ(request(*local, "subs", "foo"), "4");
  EXPECT_LT(base::Now() - t0, 450ms) << "every expected answer came";
  EXPECT_EQ(request(*local, "subs", "foo q"), "2");
  EXPECT_EQ(request(*local, "subs", "foo.>"), "1");
  // A server that shut down is no longer in the sum.
  r3.reset();
  n3->stop();
  ASSERT_TRUE(waitUntil([&] { return n1->s->NumRoutes() == 1; }));
  EXPECT_EQ(request(*local, "subs", "foo"), "3");
  n2->stop();
  n1->stop();
}

// Other servers' answers to the count request, played by a SYS client: a
// number is added, anything else counts as an answer that adds nothing, and
// a missing answer is waited out.
TEST(SystemRequests, RemoteAnswersSummedOrWaitedOut) {
  auto n = start(conf());
  ASSERT_TRUE(n);
  auto a = login(*n, "a");
  a->send("SUB foo q 1\r\n");
  sync(*a);
  auto sys = login(*n, "sys");
  for (const std::string id : {"P1", "P2"}) {
    std::string m = R"({"server":{"id":")" + id + R"(","seq":1},"acc":"A","conns":1})";
    sys->send("PUB $SYS.SERVER.ACCOUNT.A.CONNS " + std::to_string(m.size()) + "\r\n" + m + "\r\n");
  }
  sys->send("SUB $SYS.REQ.ACCOUNT.NSUBS 1\r\n");
  sync(*sys);
  auto accA = n->s->accounts.Load("A");
  ASSERT_TRUE(waitUntil([&] { return accA->expectedRemoteResponses() == 2; }));

  auto asker = login(*n, "a");
  asker->send("SUB _INBOX.c 1\r\n");
  sync(*asker);
  // The request, then the answers given to its reply subject.
  auto round = [&](const std::vector<std::string>& answers) {
    asker->send("PUB subs _INBOX.c 5\r\nfoo q\r\n");
    std::string l = nextLine(*sys);
    EXPECT_TRUE(l.starts_with("MSG $SYS.REQ.ACCOUNT.NSUBS 1 $SYS._INBOX.")) << l;
    std::string reply = l.substr(l.find("$SYS._INBOX."));
    reply = reply.substr(0, reply.find(' '));
    EXPECT_EQ(json::parse(nextLine(*sys)), json::parse(R"({"acc":"A","subject":"foo","queue":"cQ=="})"));
    for (const auto& v : answers)
      sys->send("PUB " + reply + " " + std::to_string(v.size()) + "\r\n" + v + "\r\n");
    auto t0 = base::Now();
    std::string m = nextLine(*asker);
    EXPECT_TRUE(m.starts_with("MSG _INBOX.c 1 ")) << m;
    return std::pair{nextLine(*asker), base::Now() - t0};
  };
  auto [both, tBoth] = round({"5", "x"});
  EXPECT_EQ(both, "6\r\n");
  EXPECT_LT(tBoth, 450ms);
  auto [one, tOne] = round({"5"});
  EXPECT_EQ(one, "6\r\n");
  EXPECT_GE(tOne, 250ms) << "the missing answer is waited out";
  n->stop();
}

// A leaf connection's subscriptions count on the hub, where they stand for
// the leaf's clients, and not on the leaf server, where they stand for the
// hub's.
TEST(SystemRequests, LeafSubscriptionsCountOnTheHubOnly) {
  auto hub = start(conf("leafnodes {\n  listen: \"127.0.0.1:-1\"\n"
                        "  authorization { users = [ {user: la, password: lp, account: A} ] }\n}\n"));
  ASSERT_TRUE(hub && hub->leafPort);
  auto leaf = start(conf("leafnodes {\n  remotes = [ { url: \"rivu-leaf://la:lp@127.0.0.1:" +
                         std::to_string(hub->leafPort) + "\", account: A } ]\n}\n"));
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(waitUntil([&] { return hub->s->NumLeafNodes() == 1 && leaf->s->NumLeafNodes() == 1; }));
  auto onHub = login(*hub, "a"), onLeaf = login(*leaf, "a");
  onHub->send("SUB foo 1\r\n");
  onLeaf->send("SUB foo 1\r\nSUB foo 2\r\n");
  sync(*onHub);
  sync(*onLeaf);
  auto hubA = hub->s->accounts.Load("A"), leafA = leaf->s->accounts.Load("A");
  auto fooSubs = [](srv::Account& a) {
    srv::SublistPtr sl;
    {
      std::shared_lock<base::RWMutex> g(a.mu);
      sl = a.sl;
    }
    return sl ? sl->Match("foo")->psubs.size() : 0;
  };
  // Each side holds its own and the other side's interest in "foo".
  ASSERT_TRUE(waitUntil([&] { return fooSubs(*hubA) == 2 && fooSubs(*leafA) == 3; }));
  EXPECT_EQ(request(*onHub, "subs", "foo"), "2");   // its client and the leaf's
  EXPECT_EQ(request(*onLeaf, "subs", "foo"), "2");  // its clients only
  leaf->stop();
  hub->stop();
}
