#include "broker/server/vuzivo/server/routes.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/go.h"
#include "base/net/conn.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/opts_tls.h"
#include "broker/server/vuzivo/server/server.h"
#include "link_test_util.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace net = torvan::base::net;
namespace base = torvan::base;
using namespace std::chrono_literals;
using srvtest::LineConn;
using srvtest::Logs;
using namespace linktest;

namespace {

// ---------------------------------------------------------------- line parsers

TEST(RouteLines, HashOfText) {
  EXPECT_EQ(srv::getHash("abc"), "0wM5J1");
  EXPECT_EQ(srv::getHash("").size(), 6u);
}

TEST(RouteLines, RemoteSubArguments) {
  struct Case {
    std::string arg;
    bool ok;
    std::string key, queue;
    int32_t weight;
  } cases[] = {
      {"$G foo", true, "$G foo", "", 1},
      {"$G foo q 3", true, "$G foo q", "q", 3},
      {"$G  foo\tq   7", true, "$G  foo\tq", "q", 7},
      {"$G foo q x1", true, "$G foo q", "q", -1},
      {"$G foo q 99999999999999999999999", true, "$G foo q", "q", srv::kMaxQueueWeight},
      {"$G foo q 0", true, "$G foo q", "q", 0},
      {"$G", false, "", "", 0},
      {"$G foo q", false, "", "", 0},
      {"$G foo q 1 extra", false, "", "", 0},
  };
  for (auto& c : cases) {
    auto r = srv::parseRemoteSubArgs(c.arg);
    ASSERT_EQ(bool(r), c.ok) << c.arg;
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(), "processRemoteSub Parse Error: '" + c.arg + "'");
      continue;
    }
    EXPECT_EQ(r->key, c.key) << c.arg;
    EXPECT_EQ(r->queue, c.queue) << c.arg;
    EXPECT_EQ(r->weight, c.weight) << c.arg;
  }
  auto u = srv::parseUnsubProto("$G foo q");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->queue, "q");
  EXPECT_EQ(srv::parseUnsubProto("$G").error().Text(), "parse error: '$G'");
}

TEST(RouteLines, RoutedMessageArguments) {
  struct Case {
    std::string arg;
    std::string err;  // empty: parses
    std::string reply;
    std::vector<std::string> queues;
    int64_t size;
  } cases[] = {
      {"$G foo 5", "", "", {}, 5},
      {"$G foo bar 5", "", "bar", {}, 5},
      {"$G foo + bar q1 q2 5", "", "bar", {"q1", "q2"}, 5},
      {"$G foo | q1 5", "", "", {"q1"}, 5},
      {"$G foo x q1 5", "processRoutedMsgArgs Bad or Missing Reply Indicator: 'x'", "", {}, 0},
      {"$G foo 5a", "processRoutedMsgArgs Bad or Missing Size: '[$G foo 5a]'", "", {}, 0},
      {"$G foo 99999999999999999999", "processRoutedMsgArgs Bad or Missing Size: '[$G foo 99999999999999999999]'", "", {}, 0},
      {"$G foo", "processRoutedMsgArgs Parse Error: '[$G foo]'", "", {}, 0},
  };
  for (auto& c : cases) {
    srv::PubArg pa;
    auto err = srv::parseRoutedMsgArgs(c.arg, pa);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(), c.err) << c.arg;
      continue;
    }
    ASSERT_FALSE(err) << c.arg << ": " << err.Text();
    EXPECT_EQ(pa.account, "$G");
    EXPECT_EQ(pa.subject, "foo");
    EXPECT_EQ(pa.pacache, "$G foo");
    EXPECT_EQ(pa.reply, c.reply);
    EXPECT_EQ(std::vector<std::string>(pa.queues.begin(), pa.queues.end()), c.queues);
    EXPECT_EQ(pa.size, c.size);
  }
  // Many queue names never overflow a fixed buffer: beyond the bound the
  // line is refused.
  std::string many = "$G foo |";
  for (int i = 0; i < 200; ++i) many += " q" + std::to_string(i);
  many += " 1";
  srv::PubArg pa;
  EXPECT_TRUE(srv::parseRoutedMsgArgs(many, pa));
}

TEST(RouteLines, CutAtEveryByteParsesTheSame) {
  const std::string in =
      "RS+ $G foo\r\nRS+ $G bar q 3\r\nRMSG $G foo + _INBOX.1 q 5\r\nhello\r\n"
      "RS- $G bar q\r\nRMSG $G foo 0\r\n\r\nrmsg $G foo | q 2\r\nhi\r\nPING\r\n";
  bool ok;
  auto whole = parseInPieces(srv::ROUTER, in, {}, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(whole.size(), 6u);
  for (size_t i = 1; i < in.size(); ++i) {
    auto cut = parseInPieces(srv::ROUTER, in, {i}, &ok);
    ASSERT_TRUE(ok) << i;
    EXPECT_EQ(cut, whole) << "cut at " << i;
  }
  std::vector<size_t> every;
  for (size_t i = 1; i < in.size(); ++i) every.push_back(i);
  EXPECT_EQ(parseInPieces(srv::ROUTER, in, every, &ok), whole);
}

// Bounded random input: link lines made of route verbs and noise never
// crash, hang or overrun (the sanitizer build runs this too).
TEST(RouteLines, RandomInputFindsNothing) {
  const char* pieces[] = {"RS+ ", "RS- ", "RMSG ", "$G ", "foo ", "q ", "+ ", "| ", "3", "99999999999999999999",
                          "\r\n", "\r", "\n", " ", "\t", "x", "PING\r\n", "-ERR 'x'\r\n", "INFO {}\r\n"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) in += pieces[rng() % std::size(pieces)];
    std::vector<size_t> cuts;
    for (int i = 0; i < 3; ++i) cuts.push_back(rng() % (in.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    bool ok;
    try {
      (void)parseInPieces(srv::ROUTER, in, cuts, &ok);
    } catch (const std::exception& e) {
      FAIL() << e.what() << " on " << testing::PrintToString(in) << " cut " << cuts[0] << "," << cuts[1] << "," << cuts[2];
    }
  }
}

// ---------------------------------------------------------------- servers on loopback

std::shared_ptr<srv::Options> clusterOpts(std::vector<std::string> routes = {}, int clusterPort = -1) {
  auto o = std::make_shared<srv::Options>();
  o->Host = "127.0.0.1";
  o->Port = -1;
  o->NoSigs = true;
  o->Cluster.Host = "127.0.0.1";
  o->Cluster.Port = clusterPort;
  for (auto& r : routes) {
    auto u = srv::ParseURL(r);
    EXPECT_TRUE(u) << r;
    if (u) o->Routes.push_back(*u);
  }
  return o;
}

std::string routeURL(const Node& n, const std::string& userinfo = "") {
  return "rivu://" + userinfo + "127.0.0.1:" + std::to_string(n.clusterPort);
}

uint32_t subCount(srv::Server& s) { return s.globalAccount()->sl->Count(); }

// Counts MSG lines (with their payloads) until quiet for `quiet`.
int countMsgs(LineConn& c, base::Duration quiet = 300ms) {
  int n = 0;
  for (;;) {
    std::string l = nextProto(c, quiet);
    if (l.empty()) return n;
    if (l.starts_with("MSG ") || l.starts_with("RMSG ")) {
      n++;
      (void)c.line(quiet);  // payload
    }
  }
}

TEST(Routes, ThreeServersFormAMeshAndDeliverOnce) {
  auto a = startNode(clusterOpts());
  ASSERT_TRUE(a);
  auto b = startNode(clusterOpts({routeURL(*a)}));
  auto c = startNode(clusterOpts({routeURL(*a)}));
  ASSERT_TRUE(b && c);
  // B and C learn each other from A and link directly.
  for (auto* n : {a.get(), b.get(), c.get()})
    ASSERT_TRUE(waitUntil([n] { return n->s->NumRoutes() == 2; })) << n->s->NumRoutes();

  std::vector<Node*> nodes{a.get(), b.get(), c.get()};
  std::vector<std::unique_ptr<LineConn>> subs;
  for (auto* n : nodes) {
    subs.push_back(rawClient(n->clientPort));
    subs.back()->send("SUB foo.> 1\r\nPING\r\n");
    ASSERT_EQ(nextProto(*subs.back()), "PONG\r\n");
  }
  for (auto* n : nodes) ASSERT_TRUE(waitUntil([n] { return subCount(*n->s) == 3; }));
  for (size_t from = 0; from < nodes.size(); ++from) {
    auto p = rawClient(nodes[from]->clientPort);
    p->send("PUB foo.bar 2\r\nhi\r\nPING\r\n");
    ASSERT_EQ(nextProto(*p), "PONG\r\n");
    for (size_t i = 0; i < subs.size(); ++i) EXPECT_EQ(countMsgs(*subs[i]), 1) << "from " << from << " to " << i;
  }
  // One server gone: the others drop its interest.
  c->stop();
  for (auto* n : {a.get(), b.get()})
    EXPECT_TRUE(waitUntil([n] { return n->s->NumRoutes() == 1 && subCount(*n->s) == 2; }));
}

TEST(Routes, DuplicatesSelfAndClientsOnTheRoutePort) {
  // A dials B and itself while B dials A: one route between them, the route
  // to itself dropped and not redialled.
  int pa = freePort(), pb = freePort();
  auto a = startNode(clusterOpts({loopURL(pb), loopURL(pa)}, pa));
  auto b = startNode(clusterOpts({loopURL(pa)}, pb));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(waitUntil([&] { return a->s->NumRoutes() == 1 && b->s->NumRoutes() == 1; }));
  ASSERT_TRUE(a->logs->waitFor("Router connection closed: Duplicate Route"));
  base::SleepFor(2500ms);
  EXPECT_EQ(a->s->NumRoutes(), 1);
  EXPECT_EQ(b->s->NumRoutes(), 1);
  // The route to itself is tried once.
  EXPECT_EQ(a->logs->count("Trying to connect to route on 127.0.0.1:" + std::to_string(pa)), 1u);

  // A client that dials the route port is told so and closed.
  auto rc = net::DialTCP("127.0.0.1:" + std::to_string(a->clusterPort), base::DeadlineIn(5s));
  ASSERT_TRUE(rc);
  LineConn l(*rc);
  EXPECT_EQ(l.line().substr(0, 5), "INFO ");
  l.send("CONNECT {\"lang\":\"raw\",\"verbose\":false}\r\n");
  EXPECT_EQ(nextProto(l), "-ERR 'attempted to connect to route port'\r\n");
  EXPECT_TRUE(l.eof());
}

TEST(Routes, CredentialsRefusedAndAccepted) {
  auto o = clusterOpts();
  o->Cluster.Username = "ruser";
  o->Cluster.Password = "p@:ss";
  auto a = startNode(o);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->logs->has("admits every route"));
  // A password with "@:" travels percent-encoded in the URL.
  auto good = startNode(clusterOpts({routeURL(*a, "ruser:p%40%3Ass@")}));
  ASSERT_TRUE(good);
  ASSERT_TRUE(waitUntil([&] { return a->s->NumRoutes() == 1 && good->s->NumRoutes() == 1; }));

  auto bad = startNode(clusterOpts({routeURL(*a, "ruser:wrong@")}));
  auto none = startNode(clusterOpts({routeURL(*a)}));
  ASSERT_TRUE(bad && none);
  // Refused with the reason, and redialled each second.
  ASSERT_TRUE(waitUntil([&] { return a->logs->count("Router connection closed: Authentication Failure") >= 4; }, 15s));
  EXPECT_TRUE(bad->logs->has("Route Error 'Authorization Violation'"));
  EXPECT_TRUE(none->logs->has("Route Error 'Authorization Violation'"));
  // Kept for the start's error of a node without routes.
  EXPECT_EQ(bad->s->LastRouteError(), "'Authorization Violation'");
  EXPECT_EQ(good->s->LastRouteError(), "");
  EXPECT_EQ(a->s->NumRoutes(), 1);
  for (auto* n : {a.get(), good.get(), bad.get(), none.get()})
    for (auto& l : n->logs->lines()) EXPECT_EQ(l.find("p@:ss"), std::string::npos) << l;
}

TEST(Routes, OpenClusterPortIsWarnedOnce) {
  auto a = startNode(clusterOpts());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->logs->count("Cluster port " + std::to_string(a->clusterPort) +
                           " admits every route: no cluster user is configured"),
            1u);
}

// A raw route peer on A's cluster port.
struct RawPeer {
  std::unique_ptr<LineConn> c;
  explicit RawPeer(const Node& n, const std::string& id = "RAWPEER") {
    auto rc = net::DialTCP("127.0.0.1:" + std::to_string(n.clusterPort), base::DeadlineIn(5s));
    EXPECT_TRUE(rc);
    c = std::make_unique<LineConn>(*rc);
    EXPECT_EQ(c->line().substr(0, 5), "INFO ");
    c->send("CONNECT {\"name\":\"" + id + "\",\"verbose\":false}\r\nINFO {\"server_id\":\"" + id +
            "\",\"host\":\"127.0.0.1\",\"port\":1}\r\n");
  }
};

TEST(Routes, QueueWeightsAndRoutedQueueDelivery) {
  auto a = startNode(clusterOpts());
  ASSERT_TRUE(a);
  RawPeer peer(*a);
  ASSERT_TRUE(waitUntil([&] { return a->s->NumRoutes() == 1; }));
  // Members join and leave: weights 1, 2, 3, then 2, 1, then RS-.
  std::vector<std::unique_ptr<LineConn>> members;
  for (int i = 0; i < 3; ++i) {
    members.push_back(rawClient(a->clientPort));
    members.back()->send("SUB foo q 1\r\nPING\r\n");
    ASSERT_EQ(nextProto(*members.back()), "PONG\r\n");
    EXPECT_EQ(nextProto(*peer.c), "RS+ $G foo q " + std::to_string(i + 1) + "\r\n");
  }
  for (int i = 2; i >= 0; --i) {
    members[i]->send("UNSUB 1\r\nPING\r\n");
    ASSERT_EQ(nextProto(*members[i]), "PONG\r\n");
    EXPECT_EQ(nextProto(*peer.c), i > 0 ? "RS+ $G foo q " + std::to_string(i) + "\r\n" : "RS- $G foo q\r\n");
  }
  // Two plain subscribers: one RS+ and one RS-, nothing in between.
  auto p1 = rawClient(a->clientPort), p2 = rawClient(a->clientPort);
  p1->send("SUB bar 1\r\nPING\r\n");
  p2->send("SUB bar 1\r\nPING\r\n");
  ASSERT_EQ(nextProto(*p1), "PONG\r\n");
  ASSERT_EQ(nextProto(*p2), "PONG\r\n");
  p1->send("UNSUB 1\r\nPING\r\n");
  p2->send("UNSUB 1\r\nPING\r\n");
  ASSERT_EQ(nextProto(*p1), "PONG\r\n");
  ASSERT_EQ(nextProto(*p2), "PONG\r\n");
  EXPECT_EQ(nextProto(*peer.c), "RS+ $G bar\r\n");
  EXPECT_EQ(nextProto(*peer.c), "RS- $G bar\r\n");

  // Three remote members against one local: about three quarters go out.
  auto local = rawClient(a->clientPort);
  local->send("SUB baz q 1\r\nSUB baz 2\r\nPING\r\n");
  ASSERT_EQ(nextProto(*local), "PONG\r\n");
  EXPECT_EQ(nextProto(*peer.c), "RS+ $G baz q 1\r\n");
  EXPECT_EQ(nextProto(*peer.c), "RS+ $G baz\r\n");
  peer.c->send("RS+ $G baz q 3\r\n");
  ASSERT_TRUE(waitUntil([&] { return subCount(*a->s) == 3; }));
  auto pub = rawClient(a->clientPort);
  const int kN = 400;
  std::string batch;
  for (int i = 0; i < kN; ++i) batch += "PUB baz 1\r\nx\r\n";
  pub->send(batch + "PING\r\n");
  ASSERT_EQ(nextProto(*pub), "PONG\r\n");
  int remote = countMsgs(*peer.c);
  int localN = countMsgs(*local);
  // The plain subscription on baz gets every message; the group shares.
  int localQueue = localN - kN;
  EXPECT_EQ(remote + localQueue, kN);
  EXPECT_GT(remote, kN * 3 / 4 - 60);
  EXPECT_LT(remote, kN * 3 / 4 + 60);

  // A routed message without a queue list reaches the plain subscriber
  // but no group member; with the group listed, one member.
  peer.c->send("RMSG $G baz 2\r\nhi\r\nRMSG $G baz | q 2\r\nhi\r\n");
  EXPECT_EQ(countMsgs(*local), 3);
  // Nothing routed comes back to the peer.
  EXPECT_EQ(countMsgs(*peer.c), 0);
}

TEST(Routes, PeerPermissionUpdateAnnouncesNewlyExportedSubjects) {
  auto a = startNode(clusterOpts());
  ASSERT_TRUE(a);
  auto local = rawClient(a->clientPort);
  local->send("SUB foo 1\r\nSUB bar 2\r\nPING\r\n");
  ASSERT_EQ(nextProto(*local), "PONG\r\n");
  auto rc = net::DialTCP("127.0.0.1:" + std::to_string(a->clusterPort), base::DeadlineIn(5s));
  ASSERT_TRUE(rc);
  LineConn peer(*rc);
  ASSERT_EQ(peer.line().substr(0, 5), "INFO ");
  peer.send("CONNECT {\"name\":\"P\",\"verbose\":false}\r\nINFO {\"server_id\":\"P\",\"host\":\"127.0.0.1\","
            "\"port\":1,\"export\":{\"allow\":[\"bar\"]}}\r\n");
  std::set<std::string> first{nextProto(peer), nextProto(peer)};
  EXPECT_EQ(first, (std::set<std::string>{"RS+ $G foo\r\n", "RS+ $G bar\r\n"}));
  // Now the peer exports foo as well: foo is announced again, bar is not.
  peer.send("INFO {\"server_id\":\"P\",\"host\":\"127.0.0.1\",\"port\":1,\"export\":{\"allow\":[\"bar\",\"foo\"]}}\r\n");
  EXPECT_EQ(nextProto(peer), "RS+ $G foo\r\n");
  EXPECT_EQ(nextProto(peer, 300ms), "");
}

// A route that registers later hears the interest of an account with no
// client on this server: the service-reply wildcard of an exporter and the
// subscription a stream import places in it. Without them, answers and
// stream messages from the peer's side would be lost.
TEST(Routes, LaterRouteHearsInterestOfAccountsWithoutClients) {
  auto a = startNode(clusterOpts());
  ASSERT_TRUE(a);
  auto b = a->s->RegisterAccount("B");
  ASSERT_TRUE(b);
  ASSERT_FALSE((*b)->AddStreamExport("feed", nullptr));
  ASSERT_FALSE(a->s->globalAccount()->AddStreamImport(*b, "feed", "pre"));
  std::string reply = (*b)->newServiceReply(false);
  ASSERT_TRUE(reply.starts_with("_R_.")) << reply;
  std::string wildcard = reply.substr(0, 11) + ">";
  auto local = rawClient(a->clientPort);
  local->send("SUB pre.feed 1\r\nPING\r\n");
  ASSERT_EQ(nextProto(*local), "PONG\r\n");

  RawPeer peer(*a);
  std::set<std::string> got;
  for (int i = 0; i < 3; ++i) got.insert(nextProto(*peer.c));
  EXPECT_EQ(got, (std::set<std::string>{"RS+ $G pre.feed\r\n", "RS+ B feed\r\n", "RS+ B " + wildcard + "\r\n"}));
  EXPECT_EQ(nextProto(*peer.c, 300ms), "");
}

// The next INFO line within `d` ("" when none came).
std::string nextInfo(LineConn& c, base::Duration d = 5s) {
  for (;;) {
    std::string l = c.line(d);
    if (l.empty() || l.starts_with("INFO ")) return l;
    if (l == "PING\r\n") c.send("PONG\r\n");
  }
}

TEST(Routes, ClientsLearnThePeersConnectURLs) {
  auto a = startNode(clusterOpts());
  ASSERT_TRUE(a);
  auto rc = net::DialTCP("127.0.0.1:" + std::to_string(a->clientPort), base::DeadlineIn(5s));
  ASSERT_TRUE(rc);
  LineConn cl(*rc);
  ASSERT_EQ(cl.line().substr(0, 5), "INFO ");
  cl.send("CONNECT {\"verbose\":false,\"protocol\":1}\r\nPING\r\n");
  ASSERT_EQ(cl.line(), "PONG\r\n");
  auto b = startNode(clusterOpts({routeURL(*a)}));
  ASSERT_TRUE(b);
  std::string bURL = "127.0.0.1:" + std::to_string(b->clientPort);
  std::string info = nextInfo(cl);
  EXPECT_NE(info.find(bURL), std::string::npos) << info;
  b->stop();
  info = nextInfo(cl);
  EXPECT_NE(info, "");
  EXPECT_EQ(info.find(bURL), std::string::npos) << info;
}

// A member learned from a peer's INFO is dialled once, then ConnectRetries
// more times a second apart; a configured route would be dialled for ever.
TEST(Routes, ImplicitRoutesTryConnectRetriesTimes) {
  for (int retries : {0, 2}) {
    auto o = clusterOpts();
    o->Cluster.ConnectRetries = retries;
    auto a = startNode(o);
    ASSERT_TRUE(a);
    RawPeer peer(*a);
    ASSERT_TRUE(waitUntil([&] { return a->s->NumRoutes() == 1; }));
    auto l = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    int gone = portOf((*l)->Address());
    (*l)->Close();
    peer.c->send("INFO {\"server_id\":\"OTHER\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(gone) +
                 ",\"ip\":\"rivu-route://127.0.0.1:" + std::to_string(gone) + "/\"}\r\n");
    std::string tried = "Trying to connect to route on 127.0.0.1:" + std::to_string(gone);
    ASSERT_TRUE(a->logs->waitFor(tried));
    base::SleepFor(std::chrono::milliseconds(1000 * retries + 1500));
    EXPECT_EQ(a->logs->count(tried), static_cast<size_t>(retries + 1)) << "retries " << retries;
  }
}

// Routes over TLS: both servers present a certificate (verification left
// out here: the certificate is self-signed), and messages cross as before.
TEST(Routes, TLSRoutesCarryMessages) {
  SelfSignedTLS cert;
  if (!cert.tls) GTEST_SKIP() << "openssl could not make a test certificate";
  auto oa = clusterOpts();
  oa->Cluster.TLSConfig = cert.tls;
  auto a = startNode(oa);
  ASSERT_TRUE(a);
  auto ob = clusterOpts({routeURL(*a)});
  ob->Cluster.TLSConfig = cert.tls;
  auto b = startNode(ob);
  ASSERT_TRUE(b);
  ASSERT_TRUE(waitUntil([&] { return a->s->NumRoutes() == 1 && b->s->NumRoutes() == 1; }));
  // Logged by the dialling task after its read task started, which may
  // register the route first.
  EXPECT_TRUE(b->logs->waitFor("TLS handshake complete"));
  auto sub = rawClient(b->clientPort);
  sub->send("SUB foo 1\r\nPING\r\n");
  ASSERT_EQ(nextProto(*sub), "PONG\r\n");
  ASSERT_TRUE(waitUntil([&] { return subCount(*a->s) == 1; }));
  auto pub = rawClient(a->clientPort);
  pub->send("PUB foo 2\r\nhi\r\n");
  EXPECT_EQ(countMsgs(*sub), 1);
  // A peer that speaks plain text on the TLS route port is refused.
  auto plain = net::DialTCP("127.0.0.1:" + std::to_string(a->clusterPort), base::DeadlineIn(5s));
  ASSERT_TRUE(plain);
  (void)(*plain)->Write("CONNECT {\"name\":\"PLAIN\"}\r\n");
  EXPECT_TRUE(a->logs->waitFor("TLS route handshake error"));
  (*plain)->Close();
}

TEST(Routes, RoutedMessageBeyondMaxPayloadCloses) {
  auto o = clusterOpts();
  o->MaxPayload = 16;
  auto a = startNode(o);
  ASSERT_TRUE(a);
  RawPeer peer(*a);
  ASSERT_TRUE(waitUntil([&] { return a->s->NumRoutes() == 1; }));
  peer.c->send("RMSG $G foo 17\r\n");
  EXPECT_TRUE(a->logs->waitFor("Router connection closed: Maximum Message Payload Exceeded"));
}

TEST(Routes, LostRouteIsRemade) {
  auto a = startNode(clusterOpts());
  ASSERT_TRUE(a);
  int port = a->clusterPort;
  auto b = startNode(clusterOpts({routeURL(*a)}));
  ASSERT_TRUE(b);
  ASSERT_TRUE(waitUntil([&] { return b->s->NumRoutes() == 1; }));
  auto sub = rawClient(b->clientPort);
  sub->send("SUB foo 1\r\nPING\r\n");
  ASSERT_EQ(nextProto(*sub), "PONG\r\n");
  a->stop();
  ASSERT_TRUE(waitUntil([&] { return b->s->NumRoutes() == 0; }));
  // A comes back on the same port: B redials it and announces its interest again.
  auto a2 = startNode(clusterOpts({}, port));
  ASSERT_TRUE(a2);
  bool rejoined = waitUntil([&] { return a2->s->NumRoutes() == 1 && subCount(*a2->s) == 1; });
  if (!rejoined) {
    std::string all;
    for (auto& l : b->logs->lines()) all += "B: " + l + "\n";
    for (auto& l : a2->logs->lines()) all += "A2: " + l + "\n";
    FAIL() << "routes " << a2->s->NumRoutes() << ", subscriptions " << subCount(*a2->s) << "\n" << all;
  }
  EXPECT_TRUE(b->logs->has("Attempting reconnect for solicited route"));
  auto p = rawClient(a2->clientPort);
  p->send("PUB foo 2\r\nhi\r\n");
  EXPECT_EQ(countMsgs(*sub), 1);
}

}  // namespace
