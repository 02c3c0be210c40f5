#include "broker/server/vuzivo/server/gateway.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/net/conn.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/opts_tls.h"
#include "broker/server/vuzivo/server/routes.h"
#include "broker/server/vuzivo/server/server.h"
#include "link_test_util.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace net = torvan::base::net;
namespace base = torvan::base;
using namespace std::chrono_literals;
using srvtest::LineConn;
using srvtest::Logs;
using namespace linktest;

srv::SrvGateway& gw(Node& n) { return *n.s->gateway; }

namespace {

// ---------------------------------------------------------------- helpers

TEST(GatewayHelpers, HashesModesAndOptions) {
  EXPECT_EQ(srv::getHash("abc"), "0wM5J1");
  EXPECT_EQ(srv::getOldHash("abc"), "ba78");
  EXPECT_STREQ(srv::GatewayInterestModeString(srv::Optimistic), "Optimistic");
  EXPECT_STREQ(srv::GatewayInterestModeString(srv::Transitioning), "Transitioning");
  EXPECT_STREQ(srv::GatewayInterestModeString(srv::InterestOnly), "Interest-Only");
  EXPECT_STREQ(srv::GatewayInterestModeString(7), "Unknown");

  auto remote = [](std::string name, bool url) {
    auto r = std::make_shared<srv::RemoteGatewayOpts>();
    r->Name = std::move(name);
    if (url) r->URLs.push_back(*srv::ParseURL("rivu://127.0.0.1:1"));
    return r;
  };
  struct Case {
    std::string name;
    int port;
    std::vector<std::shared_ptr<srv::RemoteGatewayOpts>> remotes;
    std::string err;
  } cases[] = {
      {"", 0, {}, ""},
      {"A", -1, {remote("B", true)}, ""},
      {"", 5222, {}, "gateway has no name"},
      {"A", 0, {}, "gateway \"A\" has no port specified (select -1 for random port)"},
      {"A", -1, {remote("B", true), remote("", true)}, "gateway in the list 1 has no name"},
      {"A", -1, {remote("B", false)}, "gateway \"B\" has no URL"},
  };
  for (auto& c : cases) {
    srv::Options o;
    o.Gateway.Name = c.name;
    o.Gateway.Port = c.port;
    o.Gateway.Gateways = c.remotes;
    auto e = srv::validateGatewayOptions(o);
    EXPECT_EQ(e ? e.Text() : "", c.err) << c.name << " " << c.port;
  }
}

// ---------------------------------------------------------------- servers on loopback

// A server of gateway `name` that dials the listed remotes (name, URL).
std::shared_ptr<srv::Options> gatewayOpts(const std::string& name,
                                          std::vector<std::pair<std::string, std::string>> remotes = {}) {
  auto o = std::make_shared<srv::Options>();
  o->Host = "127.0.0.1";
  o->Port = -1;
  o->NoSigs = true;
  o->Gateway.Name = name;
  o->Gateway.Host = "127.0.0.1";
  o->Gateway.Port = -1;
  o->gatewaysSolicitDelay = 10ms;
  for (auto& [n, u] : remotes) {
    auto r = std::make_shared<srv::RemoteGatewayOpts>();
    r->Name = n;
    r->URLs.push_back(*srv::ParseURL(u));
    o->Gateway.Gateways.push_back(r);
  }
  return o;
}

// Sends and waits for the server to have read it.
void sendSync(LineConn& c, std::string_view s) {
  c.send(s);
  c.send("PING\r\n");
  ASSERT_EQ(nextProto(c), "PONG\r\n") << s;
}

// Sends, then gives what came back (INFO lines left out) before the PONG.
std::string exchange(LineConn& c, std::string_view s) {
  c.send(s);
  c.send("PING\r\n");
  std::string got;
  for (std::string l; !(l = nextProto(c)).empty() && l != "PONG\r\n";) got += l;
  return got;
}

nlohmann::json infoOf(const std::string& line) {
  EXPECT_TRUE(line.starts_with("INFO ")) << line;
  if (!line.starts_with("INFO ")) return {};
  return nlohmann::json::parse(line.substr(5), nullptr, false);
}

// A peer of gateway "B" that dials a server's gateway port (so the server
// holds an inbound connection and tells the peer its interest).
std::unique_ptr<LineConn> inboundPeer(Node& n, nlohmann::json* serverInfo = nullptr) {
  auto c = net::DialTCP("127.0.0.1:" + std::to_string(n.gatewayPort), base::DeadlineIn(5s));
  EXPECT_TRUE(c);
  if (!c) return nullptr;
  auto lc = std::make_unique<LineConn>(*c);
  auto in = infoOf(lc->line());
  if (serverInfo) *serverInfo = in;
  lc->send("CONNECT {\"echo\":false,\"verbose\":false,\"pedantic\":false,\"name\":\"PEER\",\"gateway\":\"B\"}\r\n");
  lc->send("INFO {\"server_id\":\"PEER\",\"gateway\":\"B\",\"gateway_nrp\":true}\r\n");
  return lc;
}

// A listener standing for the one server of gateway "B"; the node under test
// dials it (and so holds the outbound connection the messages travel on).
struct OutboundPeer {
  net::ListenerPtr l;
  int port = 0;
  OutboundPeer() {
    auto r = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(r);
    l = *r;
    port = portOf(l->Address());
  }
  ~OutboundPeer() { l->Close(); }
  // Accepts the node's connection and completes the handshake; the node's
  // CONNECT goes into `connect`.
  std::unique_ptr<LineConn> accept(bool nrp = true, std::string* connect = nullptr) {
    auto c = l->Accept();
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    auto lc = std::make_unique<LineConn>(*c);
    lc->send(fmt::format("INFO {{\"server_id\":\"PEERB\",\"gateway\":\"B\"{}}}\r\n", nrp ? ",\"gateway_nrp\":true" : ""));
    std::string cl = nextLine(*lc);
    if (connect) *connect = cl;
    EXPECT_TRUE(cl.starts_with("CONNECT ")) << cl;
    EXPECT_TRUE(nextLine(*lc).starts_with("INFO ")) << "its own INFO follows";
    return lc;
  }
};

// ---------------------------------------------------------------- connections

TEST(Gateways, ListenerInfoAndWrongPeers) {
  auto a = startNode(gatewayOpts("A"));
  ASSERT_TRUE(a && a->gatewayPort > 0);
  nlohmann::json in;
  {
    auto p = inboundPeer(*a, &in);
    ASSERT_TRUE(p);
    ASSERT_TRUE(waitUntil([&] {
      std::vector<srv::ClientPtr> v;
      gw(*a).getInboundGatewayConnections(v);
      return v.size() == 1;
    }));
  }
  EXPECT_EQ(in["gateway"], "A");
  EXPECT_EQ(in["gateway_nrp"], true);
  std::string url = "127.0.0.1:" + std::to_string(a->gatewayPort);
  EXPECT_EQ(in["gateway_url"], url);
  EXPECT_EQ(in["gateway_urls"], nlohmann::json::array({url}));
  EXPECT_EQ(in["proto"], 0) << "a gateway INFO carries protocol 0";
  EXPECT_EQ(gw(*a).getGatewayURL(), url);
  EXPECT_TRUE(a->logs->has("Gateway port " + std::to_string(a->gatewayPort) +
                           " admits every gateway: no gateway user is configured"));
  EXPECT_EQ(gw(*a).replyPfx, "_GR_." + srv::getHash("A") + "." + srv::getHash(a->s->ID()) + ".");
  EXPECT_EQ(gw(*a).oldReplyPfx, "$GR." + srv::getOldHash("A") + ".");

  // A client on the gateway port.
  {
    auto c = net::DialTCP("127.0.0.1:" + std::to_string(a->gatewayPort), base::DeadlineIn(5s));
    ASSERT_TRUE(c);
    LineConn lc(*c);
    (void)lc.line();
    lc.send("CONNECT {\"verbose\":false}\r\n");
    EXPECT_EQ(nextLine(lc), "-ERR 'attempted to connect to gateway port'\r\n");
    EXPECT_TRUE(lc.eof());
  }
  // A peer that sends anything before its CONNECT is refused.
  {
    auto c = net::DialTCP("127.0.0.1:" + std::to_string(a->gatewayPort), base::DeadlineIn(5s));
    ASSERT_TRUE(c);
    LineConn lc(*c);
    (void)lc.line();
    lc.send("RMSG $G foo 2\r\nhi\r\n");
    EXPECT_TRUE(lc.eof());
  }
  // RS+ and RS- belong on outbound connections only.
  for (std::string verb : {"RS+", "RS-"}) {
    auto p = inboundPeer(*a);
    p->send(verb + " $G foo\r\n");
    EXPECT_TRUE(p->eof());
    EXPECT_TRUE(waitUntil([&] { return a->logs->has("Received " + verb + " from gateway on inbound connection"); }));
  }
}

TEST(Gateways, RejectUnknownAndCredentials) {
  auto o = gatewayOpts("A");
  o->Gateway.RejectUnknown = true;
  o->Gateway.Username = "gw";
  o->Gateway.Password = "s3cr@t";
  auto a = startNode(o);
  ASSERT_TRUE(a);
  struct Case {
    std::string connect, reply;
  } cases[] = {
      {R"({"gateway":"B","user":"gw","pass":"s3cr@t"})", "-ERR 'Connection to gateway \"A\" rejected'\r\n"},
      {R"({"gateway":"B","user":"gw","pass":"wrong"})", "-ERR 'Authorization Violation'\r\n"},
      {R"({"gateway":"B"})", "-ERR 'Authorization Violation'\r\n"},
  };
  for (auto& c : cases) {
    auto d = net::DialTCP("127.0.0.1:" + std::to_string(a->gatewayPort), base::DeadlineIn(5s));
    ASSERT_TRUE(d);
    LineConn lc(*d);
    EXPECT_EQ(infoOf(lc.line())["auth_required"], true);
    lc.send("CONNECT " + c.connect + "\r\n");
    EXPECT_EQ(nextLine(lc), c.reply) << c.connect;
    EXPECT_TRUE(lc.eof());
  }
}

TEST(Gateways, TwoClustersLinkBothWaysAndRedial) {
  auto b = startNode(gatewayOpts("B"));
  ASSERT_TRUE(b);
  // A knows B; B learns A from A's INFO and dials it back.
  auto a = startNode(gatewayOpts("A", {{"B", loopURL(b->gatewayPort)}}));
  ASSERT_TRUE(a);
  for (auto* n : {a.get(), b.get()})
    ASSERT_TRUE(waitUntil([n] { return n->s->NumOutboundGateways() == 1; })) << n->s->NumOutboundGateways();
  auto bcfg = gw(*b).getRemoteGateway("A");
  ASSERT_TRUE(bcfg);
  EXPECT_TRUE(bcfg->isImplicit());
  EXPECT_FALSE(gw(*a).getRemoteGateway("B")->isImplicit());

  // Plain messages both ways.
  auto subA = rawClient(a->clientPort), subB = rawClient(b->clientPort);
  sendSync(*subA, "SUB foo 1\r\n");
  sendSync(*subB, "SUB foo 1\r\n");
  for (auto* from : {a.get(), b.get()}) {
    auto p = rawClient(from->clientPort);
    sendSync(*p, "PUB foo 2\r\nhi\r\n");
    for (auto* s : {subA.get(), subB.get()}) {
      EXPECT_EQ(nextProto(*s), "MSG foo 1 2\r\n");
      EXPECT_EQ(s->line(), "hi\r\n");
    }
  }

  // B goes and comes back on the same port: A redials the explicit remote.
  int port = b->gatewayPort;
  b->stop();
  ASSERT_TRUE(waitUntil([&] { return a->s->NumOutboundGateways() == 0; }));
  auto o = gatewayOpts("B");
  o->Gateway.Port = port;
  b = startNode(o);
  ASSERT_TRUE(b);
  ASSERT_TRUE(waitUntil([&] { return a->s->NumOutboundGateways() == 1 && b->s->NumOutboundGateways() == 1; }));
}

// ---------------------------------------------------------------- interest (receiving side)

TEST(Gateways, NoInterestAnswersAndTheSwitchToInterestOnly) {
  auto a = startNode(gatewayOpts("A"));
  ASSERT_TRUE(a);
  auto q = rawClient(a->clientPort);
  sendSync(*q, "SUB work grp 1\r\n");
  auto p = inboundPeer(*a);
  ASSERT_TRUE(p);
  // A new link hears every queue group (weight 1), and no plain interest.
  EXPECT_EQ(nextProto(*p), "RS+ $G work grp 1\r\n");

  // An account without any subscription: one A-, then silence.
  EXPECT_EQ(exchange(*p, "RMSG OTHER x 2\r\nhi\r\n"), "A- OTHER\r\n");
  EXPECT_EQ(exchange(*p, "RMSG OTHER y 2\r\nhi\r\n"), "");

  // A subject nobody wants: RS-, once per subject.
  EXPECT_EQ(exchange(*p, "RMSG $G s.0 2\r\nhi\r\n"), "RS- $G s.0\r\n");
  EXPECT_EQ(exchange(*p, "RMSG $G s.0 2\r\nhi\r\n"), "");
  // A wildcard subscription covering it takes it back with one RS+.
  auto c = rawClient(a->clientPort);
  sendSync(*c, "SUB s.* 1\r\n");
  EXPECT_EQ(nextProto(*p), "RS+ $G s.*\r\n");
  sendSync(*c, "UNSUB 1\r\n");

  // The 1000th unwanted subject still gets its RS-; the next switches the
  // account: command 2, every plain subscription, command 3.
  sendSync(*c, "SUB keep 2\r\n");
  std::string batch;
  for (int i = 1; i <= 1000; ++i) batch += fmt::format("RMSG $G n.{} 2\r\nhi\r\n", i);
  p->send(batch + "PING\r\n");
  int rsMinus = 0;
  std::string l;
  while ((l = nextProto(*p, 2s)).starts_with("RS- $G n.")) rsMinus++;
  EXPECT_EQ(rsMinus, 1000);
  EXPECT_EQ(l, "PONG\r\n");
  p->send("RMSG $G n.1001 2\r\nhi\r\n");
  auto start = infoOf(nextLine(*p));
  EXPECT_EQ(start["gateway_cmd"], 2);
  EXPECT_EQ(start["gateway_cmd_payload"], "JEc=") << "the account as base64";
  EXPECT_EQ(start["gateway"], "A");
  EXPECT_EQ(nextLine(*p), "RS+ $G keep\r\n") << "the queue group is not repeated";
  EXPECT_EQ(infoOf(nextLine(*p))["gateway_cmd"], 3);
  EXPECT_TRUE(a->logs->waitFor("Gateway \"B\": switching account \"$G\" to Interest-Only mode complete"));
  std::vector<srv::ClientPtr> ins;
  gw(*a).getInboundGatewayConnections(ins);
  ASSERT_EQ(ins.size(), 1u);
  auto ai = gw(*a).accountsInterest(*ins[0]);
  ASSERT_EQ(ai.size(), 2u);
  EXPECT_EQ(ai[0].account, "$G");
  EXPECT_EQ(ai[0].mode, srv::InterestOnly);
  EXPECT_TRUE(ai[1].noInterest) << "OTHER";

  // Interest-only: the first and last subscription of a subject are told.
  sendSync(*c, "SUB fresh 3\r\nSUB fresh 4\r\n");
  EXPECT_EQ(nextProto(*p), "RS+ $G fresh\r\n");
  sendSync(*c, "UNSUB 3\r\n");
  sendSync(*c, "UNSUB 4\r\n");
  EXPECT_EQ(nextProto(*p), "RS- $G fresh\r\n");
  // And a first subscription in the account marked with A- sends A+.
  auto other = a->s->RegisterAccount("OTHER");
  ASSERT_TRUE(other);
  auto sub = std::make_shared<srv::Subscription>();
  sub->subject = "z";
  a->s->GatewayUpdateSubInterest("OTHER", sub, 1);
  EXPECT_EQ(nextProto(*p), "A+ OTHER\r\n");
}

// ---------------------------------------------------------------- interest (sending side) and messages

TEST(Gateways, SendingSideFollowsThePeersInterest) {
  OutboundPeer peer;
  auto a = startNode(gatewayOpts("A", {{"B", loopURL(peer.port)}}));
  ASSERT_TRUE(a);
  std::string connect;
  auto b = peer.accept(true, &connect);
  ASSERT_TRUE(b);
  auto cj = nlohmann::json::parse(connect.substr(8));
  EXPECT_EQ(cj["gateway"], "A");
  EXPECT_EQ(cj["echo"], false);
  EXPECT_EQ(cj["name"], a->s->ID());
  ASSERT_TRUE(waitUntil([&] { return a->s->NumOutboundGateways() == 1; }));

  auto pub = rawClient(a->clientPort);
  auto expectMsg = [&](const std::string& pubLine, const std::string& want) {
    sendSync(*pub, pubLine);
    std::string l = nextProto(*b, want.empty() ? 300ms : 5s);
    EXPECT_EQ(l, want) << pubLine;
    if (!l.empty()) (void)b->line();
  };
  // Optimistic: everything goes.
  expectMsg("PUB foo 2\r\nhi\r\n", "RMSG $G foo 2\r\n");
  // A- stops the account, A+ opens it again.
  sendSync(*b, "A- $G\r\n");
  expectMsg("PUB foo 2\r\nhi\r\n", "");
  sendSync(*b, "A+ $G\r\n");
  expectMsg("PUB foo 2\r\nhi\r\n", "RMSG $G foo 2\r\n");
  // RS- stops one subject; a wildcard RS+ takes it back.
  sendSync(*b, "RS- $G foo\r\n");
  expectMsg("PUB foo 2\r\nhi\r\n", "");
  expectMsg("PUB bar 2\r\nhi\r\n", "RMSG $G bar 2\r\n");
  sendSync(*b, "RS+ $G f*\r\n");  // not a wildcard token: foo stays unwanted
  expectMsg("PUB foo 2\r\nhi\r\n", "");
  sendSync(*b, "RS+ $G >\r\n");
  expectMsg("PUB foo 2\r\nhi\r\n", "RMSG $G foo 2\r\n");

  // A remote queue group: named in the RMSG unless served here first.
  sendSync(*b, "RS+ $G work grp 1\r\n");
  EXPECT_EQ(a->s->GatewayTotalQSubs(), 1);
  expectMsg("PUB work 2\r\nhi\r\n", "RMSG $G work | grp 2\r\n");
  auto member = rawClient(a->clientPort);
  sendSync(*member, "SUB work grp 1\r\n");
  expectMsg("PUB work 2\r\nhi\r\n", "RMSG $G work 2\r\n");
  EXPECT_EQ(nextProto(*member), "MSG work 1 2\r\n");
  (void)member->line();
  sendSync(*member, "UNSUB 1\r\n");
  sendSync(*b, "RS- $G work grp\r\n");
  EXPECT_EQ(a->s->GatewayTotalQSubs(), 0);

  // Interest-only after command 2 and 3: only what the peer listed.
  sendSync(*b, "INFO {\"gateway\":\"B\",\"gateway_cmd\":2,\"gateway_cmd_payload\":\"JEc=\"}\r\n");
  sendSync(*b, "RS+ $G only\r\n");
  sendSync(*b, "INFO {\"gateway\":\"B\",\"gateway_cmd\":3,\"gateway_cmd_payload\":\"JEc=\"}\r\n");
  std::vector<srv::ClientPtr> outs;
  gw(*a).getOutboundGatewayConnections(outs);
  ASSERT_EQ(outs.size(), 1u);
  auto ai = gw(*a).accountsInterest(*outs[0]);
  ASSERT_EQ(ai.size(), 1u);
  EXPECT_EQ(ai[0].mode, srv::InterestOnly);
  EXPECT_EQ(ai[0].subs, 1u);
  expectMsg("PUB bar 2\r\nhi\r\n", "");
  expectMsg("PUB only 2\r\nhi\r\n", "RMSG $G only 2\r\n");
  // A command without account is a protocol violation.
  b->send("INFO {\"gateway\":\"B\",\"gateway_cmd\":2}\r\n");
  EXPECT_EQ(nextProto(*b), "-ERR 'Account absent from receive-all-subscriptions-start command'\r\n");
  EXPECT_TRUE(b->eof());
}

// A peer that keeps reporting unwanted subjects without ever switching the
// account grows the set only up to the threshold; later subjects still flow.
TEST(Gateways, UnwantedSubjectsAreBoundedPerAccount) {
  OutboundPeer peer;
  auto a = startNode(gatewayOpts("A", {{"B", loopURL(peer.port)}}));
  ASSERT_TRUE(a);
  auto b = peer.accept(true);
  ASSERT_TRUE(b);
  ASSERT_TRUE(waitUntil([&] { return a->s->NumOutboundGateways() == 1; }));
  std::string batch;
  for (int i = 1; i <= srv::kGatewayMaxRUnsubBeforeSwitch + 50; ++i) batch += fmt::format("RS- $G n.{}\r\n", i);
  sendSync(*b, batch + "RS- $G n.1\r\n");
  std::vector<srv::ClientPtr> outs;
  gw(*a).getOutboundGatewayConnections(outs);
  ASSERT_EQ(outs.size(), 1u);
  auto ai = gw(*a).accountsInterest(*outs[0]);
  ASSERT_EQ(ai.size(), 1u);
  EXPECT_EQ(ai[0].noInterestSubjects, size_t(srv::kGatewayMaxRUnsubBeforeSwitch));
  auto pub = rawClient(a->clientPort);
  sendSync(*pub, "PUB n.1000 2\r\nhi\r\nPUB n.1001 2\r\nhi\r\n");
  EXPECT_EQ(nextProto(*b), "RMSG $G n.1001 2\r\n") << "the 1000th is unwanted, the 1001st still sent";
}

TEST(Gateways, RepliesOfRecentSubscribersAreMapped) {
  for (bool nrp : {true, false}) {
    OutboundPeer peer;
    auto a = startNode(gatewayOpts("A", {{"B", loopURL(peer.port)}}));
    ASSERT_TRUE(a);
    auto b = peer.accept(nrp);
    ASSERT_TRUE(b);
    ASSERT_TRUE(waitUntil([&] { return a->s->NumOutboundGateways() == 1; }));
    std::string pfx = nrp ? gw(*a).replyPfx : gw(*a).oldReplyPfx;
    auto req = rawClient(a->clientPort);
    // Subscribed 100 ms before the request: the reply is mapped.
    sendSync(*req, "SUB _INBOX.one 1\r\n");
    base::SleepFor(100ms);
    sendSync(*req, "PUB svc _INBOX.one 2\r\nhi\r\n");
    EXPECT_EQ(nextProto(*b), "RMSG $G svc " + pfx + "_INBOX.one 2\r\n");
    (void)b->line();
    // 300 ms: the remote cluster knows the interest by now; no mapping.
    sendSync(*req, "SUB _INBOX.two 2\r\n");
    base::SleepFor(300ms);
    sendSync(*req, "PUB svc _INBOX.two 2\r\nhi\r\n");
    EXPECT_EQ(nextProto(*b), "RMSG $G svc _INBOX.two 2\r\n");
    (void)b->line();
  }
}

TEST(Gateways, RequestAndReplyAcrossTwoClusters) {
  auto b = startNode(gatewayOpts("B"));
  ASSERT_TRUE(b);
  auto a = startNode(gatewayOpts("A", {{"B", loopURL(b->gatewayPort)}}));
  ASSERT_TRUE(a);
  for (auto* n : {a.get(), b.get()}) ASSERT_TRUE(waitUntil([n] { return n->s->NumOutboundGateways() == 1; }));
  auto responder = rawClient(b->clientPort);
  sendSync(*responder, "SUB svc 1\r\n");
  auto req = rawClient(a->clientPort);
  for (int i = 0; i < 3; ++i) {
    // A fresh inbox per request: each reply comes back through the mapping.
    std::string inbox = "_INBOX.r" + std::to_string(i);
    sendSync(*req, "SUB " + inbox + " " + std::to_string(10 + i) + "\r\n");
    sendSync(*req, "PUB svc " + inbox + " 2\r\nhi\r\n");
    EXPECT_EQ(nextProto(*responder), "MSG svc 1 " + inbox + " 2\r\n") << "the responder sees the short reply";
    (void)responder->line();
    sendSync(*responder, "PUB " + inbox + " 2\r\nok\r\n");
    EXPECT_EQ(nextProto(*req), "MSG " + inbox + " " + std::to_string(10 + i) + " 2\r\n");
    EXPECT_EQ(req->line(), "ok\r\n");
  }
  // A queue group with members in both clusters is served by the local one.
  auto qa = rawClient(a->clientPort), qb = rawClient(b->clientPort);
  sendSync(*qa, "SUB work grp 1\r\n");
  sendSync(*qb, "SUB work grp 1\r\n");
  ASSERT_TRUE(waitUntil([&] { return a->s->GatewayTotalQSubs() == 1; }));
  for (int i = 0; i < 5; ++i) sendSync(*req, "PUB work 2\r\nhi\r\n");
  int got = 0;
  for (std::string l; !(l = nextProto(*qa, 300ms)).empty();)
    if (l.starts_with("MSG ")) {
      got++;
      (void)qa->line();
    }
  EXPECT_EQ(got, 5);
  EXPECT_EQ(nextProto(*qb, 300ms), "");
  // Without a local member the remote one serves.
  sendSync(*qa, "UNSUB 1\r\n");
  sendSync(*req, "PUB work 2\r\nhi\r\n");
  EXPECT_EQ(nextProto(*qb), "MSG work 1 2\r\n");
}


// ---------------------------------------------------------------- gossip

TEST(Gateways, GossipMakesImplicitEntries) {
  auto o = gatewayOpts("A", {{"B", "rivu://127.0.0.1:1"}});
  o->Gateway.ConnectRetries = 1000;  // the implicit entries stay while dialled
  auto a = startNode(o);
  ASSERT_TRUE(a);
  auto& g = gw(*a);
  auto gossip = [](std::string name, std::vector<std::string> urls) {
    srv::Info in;
    in.Gateway = std::move(name);
    in.GatewayURLs = std::move(urls);
    in.GatewayCmd = srv::gatewayCmdGossip;
    return in;
  };
  g.processImplicitGateway(gossip("A", {"127.0.0.1:2"}));
  EXPECT_FALSE(g.getRemoteGateway("A")) << "the own gateway";
  g.processImplicitGateway(gossip("C", {}));
  EXPECT_FALSE(g.getRemoteGateway("C")) << "no URL";
  g.processImplicitGateway(gossip("C", {"127.0.0.1:3", "not a url:x:y"}));
  auto c = g.getRemoteGateway("C");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->isImplicit());
  EXPECT_EQ(c->getURLsAsStrings(), std::vector<std::string>{"127.0.0.1:3"});
  EXPECT_EQ(c->getURLs().at(0).Scheme, "rivu");
  // A known gateway gains only new URLs; an INFO with a shorter list drops
  // the learned ones, never the configured.
  g.processImplicitGateway(gossip("B", {"127.0.0.1:1", "127.0.0.1:4"}));
  auto b = g.getRemoteGateway("B");
  EXPECT_EQ(b->getURLsAsStrings(), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:4"}));
  EXPECT_FALSE(b->isImplicit());
  b->updateURLs({"127.0.0.1:5"});
  EXPECT_EQ(b->getURLsAsStrings(), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:5"}));
  // The cluster's own URL set feeds the INFO of inbound links.
  EXPECT_TRUE(g.addGatewayURL("127.0.0.1:9"));
  EXPECT_FALSE(g.addGatewayURL("127.0.0.1:9"));
  nlohmann::json in;
  auto p = inboundPeer(*a, &in);
  EXPECT_EQ(in["gateway_urls"].size(), 2u);
  EXPECT_TRUE(g.removeGatewayURL("127.0.0.1:9"));
  a->s->Shutdown();
  EXPECT_FALSE(g.removeGatewayURL("127.0.0.1:" + std::to_string(a->gatewayPort))) << "not while shutting down";
}

// A reply for another server of this cluster arrives over a gateway: it goes
// on over the route to that server; one naming no known server is delivered
// here; one for another cluster is dropped.
TEST(Gateways, RoutedRepliesReachTheRequestersServer) {
  auto o1 = gatewayOpts("A");
  o1->Cluster.Host = "127.0.0.1";
  o1->Cluster.Port = -1;
  auto a1 = startNode(o1, true);
  ASSERT_TRUE(a1);
  auto o2 = gatewayOpts("A");
  o2->Cluster.Host = "127.0.0.1";
  o2->Cluster.Port = -1;
  o2->Routes.push_back(*srv::ParseURL(loopURL(portOf(a1->s->ClusterAddr()))));
  auto a2 = startNode(o2);
  ASSERT_TRUE(a2);
  ASSERT_TRUE(waitUntil([&] { return a1->s->NumRoutes() == 1 && a2->s->NumRoutes() == 1; }));
  auto c1 = rawClient(a1->clientPort), c2 = rawClient(a2->clientPort);
  sendSync(*c1, "SUB _INBOX.one 1\r\n");
  sendSync(*c2, "SUB _INBOX.two 1\r\n");
  auto p = inboundPeer(*a2);
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitUntil([&] {
    std::vector<srv::ClientPtr> v;
    gw(*a2).getInboundGatewayConnections(v);
    return v.size() == 1 && a1->s->globalAccount()->sl->Count() == 2;
  }));
  std::string cluster = srv::getHash("A");
  std::string toA1 = "_GR_." + cluster + "." + gw(*a1).hash + "._INBOX.one";
  sendSync(*p, "RMSG $G " + toA1 + " 2\r\nok\r\n");
  EXPECT_EQ(nextProto(*c1), "MSG _INBOX.one 1 2\r\n");
  EXPECT_EQ(c1->line(), "ok\r\n");
  EXPECT_TRUE(a1->logs->waitFor("<<- [RMSG $G " + toA1 + " 2]")) << "forwarded as it came";
  sendSync(*p, "RMSG $G _GR_." + cluster + ".zzzzzz._INBOX.two 2\r\nok\r\n");
  EXPECT_EQ(nextProto(*c2), "MSG _INBOX.two 1 2\r\n");
  (void)c2->line();
  sendSync(*p, "RMSG $G _GR_." + srv::getHash("C") + "." + gw(*a2).hash + "._INBOX.two 2\r\nok\r\n");
  EXPECT_EQ(nextProto(*c2, 300ms), "") << "a reply for another cluster is dropped";
}


TEST(Gateways, TLSGatewaysCarryMessages) {
  SelfSignedTLS cert;
  if (!cert.tls) GTEST_SKIP() << "openssl could not make a test certificate";
  auto ob = gatewayOpts("B");
  ob->Gateway.TLSConfig = cert.tls;
  auto b = startNode(ob);
  ASSERT_TRUE(b);
  auto oa = gatewayOpts("A", {{"B", loopURL(b->gatewayPort)}});
  oa->Gateway.TLSConfig = cert.tls;
  auto a = startNode(oa);
  ASSERT_TRUE(a);
  for (auto* n : {a.get(), b.get()}) ASSERT_TRUE(waitUntil([n] { return n->s->NumOutboundGateways() == 1; }));
  EXPECT_TRUE(a->logs->has("TLS certificate chain and hostname of solicited gateways will not be verified"));
  auto sub = rawClient(b->clientPort);
  sendSync(*sub, "SUB foo 1\r\n");
  auto pub = rawClient(a->clientPort);
  sendSync(*pub, "PUB foo 2\r\nhi\r\n");
  EXPECT_EQ(nextProto(*sub), "MSG foo 1 2\r\n");
  // Plain text on the TLS gateway port is refused.
  auto plain = net::DialTCP("127.0.0.1:" + std::to_string(b->gatewayPort), base::DeadlineIn(5s));
  ASSERT_TRUE(plain);
  (void)(*plain)->Write("CONNECT {\"gateway\":\"X\"}\r\n");
  EXPECT_TRUE(b->logs->waitFor("TLS gateway handshake error"));
  (*plain)->Close();
}


// An implicit gateway is dialled ConnectRetries + 1 times and then dropped,
// unless some cluster links in to this one: then it is kept and dialled on,
// once a second.
TEST(Gateways, ImplicitGatewaysGiveUpUnlessLinkedIn) {
  auto o = gatewayOpts("A");
  o->Gateway.ConnectRetries = 2;
  auto a = startNode(o);
  ASSERT_TRUE(a);
  int dead = [] {
    auto l = net::ListenTCP("127.0.0.1:0");
    int p = portOf((*l)->Address());
    (*l)->Close();
    return p;
  }();
  srv::Info in;
  in.Gateway = "C";
  in.GatewayURLs = {"127.0.0.1:" + std::to_string(dead)};
  in.GatewayCmd = srv::gatewayCmdGossip;
  gw(*a).processImplicitGateway(in);
  ASSERT_TRUE(gw(*a).getRemoteGateway("C"));
  ASSERT_TRUE(waitUntil([&] { return !gw(*a).getRemoteGateway("C"); }, 10s));
  EXPECT_EQ(a->logs->count("Connecting to implicit gateway \"C\""), 3u);

  auto p = inboundPeer(*a);
  ASSERT_TRUE(waitUntil([&] {
    std::vector<srv::ClientPtr> v;
    gw(*a).getInboundGatewayConnections(v);
    return v.size() == 1;
  }));
  in.Gateway = "D";
  gw(*a).processImplicitGateway(in);
  ASSERT_TRUE(waitUntil([&] { return a->logs->count("Connecting to implicit gateway \"D\"") >= 4; }, 10s));
  EXPECT_TRUE(gw(*a).getRemoteGateway("D"));
  auto at = [&](int n) {
    // Dial attempts come a second apart, also past the retries.
    return a->logs->count("Connecting to implicit gateway \"D\"") >= static_cast<size_t>(n);
  };
  // Counted from what has been seen by now (on a loaded machine the fourth
  // and the fifth may be seen together): the next one comes later, and the
  // two after it a second apart each, so three more take two seconds at
  // least.
  auto t0 = base::Now();
  const int seen = static_cast<int>(a->logs->count("Connecting to implicit gateway \"D\""));
  ASSERT_TRUE(waitUntil([&] { return at(seen + 3); }, 10s));
  EXPECT_GE(base::Now() - t0, 1500ms);
}

}  // namespace
