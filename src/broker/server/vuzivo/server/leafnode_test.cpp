#include "broker/server/vuzivo/server/leafnode.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/server/vuzivo/server/jwt_testing.h"
#include "broker/server/vuzivo/server/routes.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/opts_tls.h"
#include "broker/server/vuzivo/server/server.h"
#include "link_test_util.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace nkeys = torvan::broker::pkg::nkeys;
namespace net = torvan::base::net;
namespace base = torvan::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using srvtest::LineConn;
using namespace linktest;

namespace {

// ---------------------------------------------------------------- line formats

TEST(LeafLines, SubArguments) {
  struct Case {
    std::string arg;
    bool ok;
    std::string subject, queue, key;
    int32_t weight;
  } cases[] = {
      {"foo", true, "foo", "", "foo", 1},
      {"foo q 3", true, "foo", "q", "foo q", 3},
      {"foo\tq   12", true, "foo", "q", "foo\tq", 12},
      {"foo q 3a", true, "foo", "q", "foo q", -1},  // a letter in the weight
      {"foo q 99999999999999999999", true, "foo", "q", "foo q", srv::kMaxQueueWeight},
      {"foo q", false, "", "", "", 0},  // two arguments
      {"", false, "", "", "", 0},
      {"foo q 1 x", false, "", "", "", 0},
  };
  for (auto& c : cases) {
    auto r = srv::parseLeafSubArgs(c.arg);
    ASSERT_EQ(bool(r), c.ok) << c.arg;
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(), "processLeafSub Parse Error: '" + c.arg + "'");
      continue;
    }
    EXPECT_EQ(r->subject, c.subject);
    EXPECT_EQ(r->queue, c.queue);
    EXPECT_EQ(r->key, c.key);
    EXPECT_EQ(r->weight, c.weight) << c.arg;
  }
}

TEST(LeafLines, MessageArguments) {
  struct Case {
    std::string arg;
    std::string err;  // empty: parses
    std::string subject, reply;
    std::vector<std::string> queues;
    int64_t size;
  } cases[] = {
      {"foo 5", "", "foo", "", {}, 5},
      {"foo bar 5", "", "foo", "bar", {}, 5},
      {"foo + bar q1 q2 5", "", "foo", "bar", {"q1", "q2"}, 5},
      {"foo | q1 5", "", "foo", "", {"q1"}, 5},
      {"foo", "processLeafMsgArgs Parse Error: '[foo]'", "", "", {}, 0},
      {"foo x q1 5", "processLeafMsgArgs Bad or Missing Reply Indicator: 'x'", "", "", {}, 0},
      {"foo 5x", "processLeafMsgArgs Bad or Missing Size: '[foo 5x]'", "", "", {}, 0},
      {"foo 99999999999999999999", "processLeafMsgArgs Bad or Missing Size: '[foo 99999999999999999999]'", "",
       "", {}, 0},
  };
  for (auto& c : cases) {
    srv::PubArg pa;
    auto err = srv::parseLeafMsgArgs(c.arg, pa);
    if (!c.err.empty()) {
      ASSERT_TRUE(err) << c.arg;
      EXPECT_EQ(err.Text(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << c.arg << ": " << err.Text();
    EXPECT_EQ(pa.subject, c.subject);
    EXPECT_EQ(pa.reply, c.reply);
    std::vector<std::string> q(pa.queues.begin(), pa.queues.end());
    EXPECT_EQ(q, c.queues) << c.arg;
    EXPECT_EQ(pa.size, c.size);
  }
  // Queue names beyond the bound are refused, never overrun.
  std::string many = "foo |";
  for (int i = 0; i < 200; ++i) many += " q" + std::to_string(i);
  srv::PubArg pa;
  EXPECT_TRUE(srv::parseLeafMsgArgs(many + " 1", pa));
}

TEST(LeafLines, InterestLinesAndCredentialsFiles) {
  std::string b;
  srv::writeLeafSub(b, "foo", 2);
  srv::writeLeafSub(b, "foo q", 12);
  srv::writeLeafSub(b, "foo q", 0);
  srv::writeLeafSub(b, "foo", -1);
  srv::writeLeafSub(b, "", 1);
  EXPECT_EQ(b, "LS+ foo\r\nLS+ foo q 12\r\nLS- foo q\r\nLS- foo\r\n");

  auto ok = srv::parseLeafCredentials(
      "-----BEGIN USER JWT-----\neyJ0.abc.def\n------END USER JWT------\n\n"
      "************************* IMPORTANT *************************\n"
      "  -----BEGIN USER NKEY SEED-----\n  SUAXYZ\n\n  ------END USER NKEY SEED------\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->jwt, "eyJ0.abc.def");
  EXPECT_EQ(ok->seed, "SUAXYZ");
  auto one = srv::parseLeafCredentials("-----BEGIN USER JWT-----\neyJ0\n------END USER JWT------\n");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Text(), "Credentials file malformed");
}

TEST(LeafLines, CutAtEveryByteParsesTheSame) {
  const std::string in =
      "LS+ foo\r\nLS+ bar q 3\r\nLMSG foo + _INBOX.1 q 5\r\nhello\r\nLS- bar q\r\nLMSG foo 0\r\n\r\n"
      "lmsg foo | q 2\r\nhi\r\nPING\r\n";
  bool ok;
  auto whole = parseInPieces(srv::LEAF, in, {}, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(whole.size(), 6u);
  for (size_t i = 1; i < in.size(); ++i) {
    auto cut = parseInPieces(srv::LEAF, in, {i}, &ok);
    ASSERT_TRUE(ok) << i;
    EXPECT_EQ(cut, whole) << "cut at " << i;
  }
}

// Bounded random input of leaf verbs and noise never crashes, hangs or
// overruns (the sanitizer build runs this too).
TEST(LeafLines, RandomInputFindsNothing) {
  const char* pieces[] = {"LS+ ", "LS- ", "LMSG ", "foo ", "q ", "+ ", "| ", "3", "99999999999999999999",
                          "\r\n", "\r", "\n", " ", "\t", "x", "PING\r\n", "-ERR 'x'\r\n", "RS+ "};
  std::mt19937 rng(4242);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) in += pieces[rng() % std::size(pieces)];
    std::vector<size_t> cuts;
    for (int i = 0; i < 3; ++i) cuts.push_back(rng() % (in.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    bool ok;
    (void)parseInPieces(srv::LEAF, in, cuts, &ok);
  }
}

// ---------------------------------------------------------------- remote records

srv::URL url(const std::string& s) {
  auto u = srv::ParseURL(s);
  EXPECT_TRUE(u) << s;
  return u ? *u : srv::URL{};
}

TEST(LeafRemote, URLRotationAndLearnedURLs) {
  auto r = std::make_shared<srv::RemoteLeafOpts>();
  r->URLs = {url("rivu-leaf://10.0.0.1:7422"), url("rivu-leaf://u:p@10.0.0.2:7422")};
  srv::LeafNodeCfg cfg(r);
  EXPECT_EQ(cfg.credentials(), std::make_pair(std::string("u"), std::string("p")));
  std::vector<std::string> picks;
  for (int i = 0; i < 4; ++i) picks.push_back(cfg.pickNextURL().Host);
  EXPECT_EQ(picks, (std::vector<std::string>{"10.0.0.1:7422", "10.0.0.2:7422", "10.0.0.1:7422", "10.0.0.2:7422"}));

  // Announced URLs come first; one that is configured keeps its own entry
  // (and its user information); a bad one is skipped and logged.
  std::vector<std::string> errs;
  cfg.updateURLs({"10.0.0.9:7422", "10.0.0.2:7422", "10.0.0.8:7422", "[::1"},
                 [&](const std::string& e) { errs.push_back(e); });
  std::vector<std::string> hosts;
  for (auto& u : cfg.urlList()) hosts.push_back(u.Host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"10.0.0.9:7422", "10.0.0.8:7422", "10.0.0.1:7422", "10.0.0.2:7422"}));
  EXPECT_EQ(cfg.urlList()[3].Username, "u");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].rfind("Error parsing url \"[::1\"", 0), 0u) << errs[0];
  EXPECT_EQ(cfg.pickNextURL().Host, "10.0.0.9:7422");

  // Deny lists become the link's permissions.
  r->DenyExports = {"secret.>"};
  srv::LeafNodeCfg denied(r);
  ASSERT_TRUE(denied.perms());
  EXPECT_FALSE(denied.perms()->Publish);
  EXPECT_EQ(*denied.perms()->Subscribe->Deny, std::vector<std::string>{"secret.>"});
}

// ---------------------------------------------------------------- servers on loopback

// Counts MSG and LMSG lines (with their payloads) until quiet for `quiet`.
int countMsgs(LineConn& c, base::Duration quiet = 300ms) {
  int n = 0;
  for (;;) {
    std::string l = nextProto(c, quiet);
    if (l.empty()) return n;
    if (l.starts_with("MSG ") || l.starts_with("LMSG ")) {
      n++;
      (void)c.line(quiet);  // payload
    }
  }
}

// Options read from a configuration text (the file is removed again).
std::shared_ptr<srv::Options> confOpts(const std::string& text) {
  static int n = 0;
  fs::path p = fs::temp_directory_path() / fmt::format("vuzivo-leaf-{}-{}.conf", ::getpid(), n++);
  {
    std::ofstream f(p);
    f << text;
  }
  auto o = srv::ProcessConfigFile(p.string());
  fs::remove(p);
  EXPECT_TRUE(o) << o.error().Text();
  if (!o) return std::make_shared<srv::Options>();
  (*o)->NoSigs = true;
  (*o)->LeafNode.ReconnectInterval = 100ms;
  return *o;
}

std::string leafURL(int port, const std::string& userinfo = "") {
  return fmt::format("rivu-leaf://{}127.0.0.1:{}", userinfo, port);
}

std::string hubConf(const std::string& leafAuth = "") {
  return "host: 127.0.0.1\nport: -1\nleafnodes {\n  listen: \"127.0.0.1:-1\"\n" + leafAuth + "}\n";
}

std::string spokeConf(const std::string& remote, const std::string& extra = "") {
  return "host: 127.0.0.1\nport: -1\n" + extra + "leafnodes {\n  remotes = [ { " + remote + " } ]\n}\n";
}

// Subscribes and waits until the subscription is known.
void sub(LineConn& c, const std::string& line) {
  c.send(line + "\r\nPING\r\n");
  ASSERT_EQ(nextProto(c), "PONG\r\n");
}

TEST(Leafs, HubAndLeafCarryMessagesAndInterestBothWays) {
  auto hub = startNode(confOpts(hubConf()));
  ASSERT_TRUE(hub && hub->leafPort);
  auto leaf = startNode(confOpts(spokeConf("url: \"" + leafURL(hub->leafPort) + "\"")));
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(waitUntil([&] { return hub->s->NumLeafNodes() == 1 && leaf->s->NumLeafNodes() == 1; }));
  // The accepting side is not the spoke; the dialling side is.
  {
    auto lc = leaf->s->leafConns();
    ASSERT_EQ(lc.size(), 1u);
    std::lock_guard<base::Mutex> g(lc[0]->mu);
    EXPECT_TRUE(lc[0]->leaf->isSpoke);
  }

  auto hs = rawClient(hub->clientPort), ls = rawClient(leaf->clientPort);
  sub(*hs, "SUB to.hub 1");
  sub(*ls, "SUB to.leaf 1");
  sub(*hs, "SUB work grp 2");
  auto gsub = [](srv::Server& s) { return s.globalAccount()->sl->Count(); };
  // Each side holds the other's interest: 2 own + 1 of the peer's loop
  // subject + the other's plain and queue subscriptions.
  ASSERT_TRUE(waitUntil([&] { return gsub(*leaf->s) == 4 && gsub(*hub->s) == 4; }))
      << gsub(*leaf->s) << " " << gsub(*hub->s);

  auto pl = rawClient(leaf->clientPort), ph = rawClient(hub->clientPort);
  pl->send("PUB to.hub 2\r\nhi\r\nPUB work 1\r\nw\r\nPUB work 1\r\nw\r\nPING\r\n");
  ph->send("PUB to.leaf 3\r\nyo!\r\nPING\r\n");
  ASSERT_EQ(nextProto(*pl), "PONG\r\n");
  ASSERT_EQ(nextProto(*ph), "PONG\r\n");
  EXPECT_EQ(countMsgs(*hs), 3);  // to.hub once, both queue messages
  EXPECT_EQ(countMsgs(*ls), 1);
  // The publisher's own side never sees its message come back.
  sub(*ls, "SUB to.hub 2");
  pl->send("PUB to.hub 2\r\nhi\r\nPING\r\n");
  ASSERT_EQ(nextProto(*pl), "PONG\r\n");
  EXPECT_EQ(countMsgs(*ls), 1);
  EXPECT_EQ(countMsgs(*hs), 1);

  // An unsubscribe withdraws the interest on the other side.
  sub(*hs, "UNSUB 1");
  ASSERT_TRUE(waitUntil([&] { return gsub(*leaf->s) == 4; })) << gsub(*leaf->s);

  // The hub goes away: the leaf drops its interest and redials it; a new hub
  // on the same port is joined again.
  int port = hub->leafPort;
  hs.reset();
  ph.reset();
  hub->stop();
  ASSERT_TRUE(waitUntil([&] { return leaf->s->NumLeafNodes() == 0 && gsub(*leaf->s) == 2; })) << gsub(*leaf->s);
  ASSERT_TRUE(waitUntil([&] { return leaf->logs->count("Error trying to connect as leafnode to remote server") >= 2; }));
  auto hub2 = startNode(confOpts(hubConf().replace(hubConf().find("-1\"\n"), 2, std::to_string(port))));
  ASSERT_TRUE(hub2);
  ASSERT_EQ(hub2->leafPort, port);
  ASSERT_TRUE(waitUntil([&] { return leaf->s->NumLeafNodes() == 1 && gsub(*hub2->s) == 3; })) << gsub(*hub2->s);
  auto p2 = rawClient(hub2->clientPort);
  p2->send("PUB to.leaf 1\r\nx\r\nPING\r\n");
  ASSERT_EQ(nextProto(*p2), "PONG\r\n");
  EXPECT_EQ(countMsgs(*ls), 1);
}

// A raw peer in the hub's place: what a dialling leaf sends, line by line.
struct RawHub {
  net::ListenerPtr l;
  int port = 0;
  RawHub() {
    auto r = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(r);
    l = *r;
    port = portOf(l->Address());
  }
  ~RawHub() { l->Close(); }
  // The next dialled connection, sent an INFO with this nonce.
  std::unique_ptr<LineConn> accept(const std::string& nonce = "n0nce-n0nce-n0n") {
    auto c = l->Accept();
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    auto lc = std::make_unique<LineConn>(*c);
    lc->send(fmt::format(
        "INFO {{\"server_id\":\"RAWHUB\",\"version\":\"2.1.9\",\"proto\":1,\"host\":\"127.0.0.1\",\"port\":{},"
        "\"max_payload\":1048576,\"client_id\":7,\"nonce\":\"{}\",\"leafnode_urls\":[\"127.0.0.1:{}\"]}} \r\n",
        port, nonce, port));
    return lc;
  }
};

TEST(Leafs, InterestLinesAndLoopDetection) {
  RawHub hub;
  auto o = confOpts(spokeConf("url: \"" + leafURL(hub.port, "lu:lp@") + "\""));
  o->LeafNode.connDelay = 300ms;  // stands for the 30 s after a loop
  auto leaf = startNode(o);
  ASSERT_TRUE(leaf);
  // Three members of one group and two plain subscribers before the link.
  std::vector<std::unique_ptr<LineConn>> m;
  for (int i = 0; i < 3; ++i) {
    m.push_back(rawClient(leaf->clientPort));
    sub(*m.back(), "SUB foo q 1");
  }
  auto p1 = rawClient(leaf->clientPort), p2 = rawClient(leaf->clientPort);
  sub(*p1, "SUB bar 1");
  sub(*p2, "SUB bar 1");

  auto c = hub.accept();
  ASSERT_TRUE(c);
  std::string connect = nextProto(*c);
  ASSERT_EQ(connect.rfind("CONNECT ", 0), 0u) << connect;
  auto cj = nlohmann::json::parse(connect.substr(8));
  EXPECT_EQ(cj["user"], "lu");
  EXPECT_EQ(cj["pass"], "lp");
  EXPECT_EQ(cj["tls_required"], false);
  EXPECT_FALSE(cj.contains("is_hub"));
  EXPECT_EQ(cj["name"], leaf->s->ID());
  // The initial interest, in one write: the group with its weight, the plain
  // subject once and the account's loop-detection subject.
  std::set<std::string> initial;
  std::string lds;
  for (int i = 0; i < 3; ++i) {
    std::string l = nextProto(*c);
    initial.insert(l);
    if (l.starts_with("LS+ $LDS.")) lds = l.substr(4, l.size() - 6);
  }
  EXPECT_TRUE(initial.count("LS+ foo q 3\r\n")) << testing::PrintToString(initial);
  EXPECT_TRUE(initial.count("LS+ bar\r\n")) << testing::PrintToString(initial);
  ASSERT_FALSE(lds.empty());

  // A fourth member: weight 4; then they leave: 3, 2, 1, LS-.
  m.push_back(rawClient(leaf->clientPort));
  sub(*m.back(), "SUB foo q 1");
  EXPECT_EQ(nextProto(*c), "LS+ foo q 4\r\n");
  for (int i = 3; i >= 0; --i) {
    sub(*m[i], "UNSUB 1");
    EXPECT_EQ(nextProto(*c), i > 0 ? fmt::format("LS+ foo q {}\r\n", i) : "LS- foo q\r\n");
  }
  // Two plain subscribers: the first leaving says nothing, the second LS-.
  sub(*p1, "UNSUB 1");
  sub(*p2, "UNSUB 1");
  EXPECT_EQ(nextProto(*c), "LS- bar\r\n");

  // The peer's interest and messages reach the leaf's clients.
  auto s = rawClient(leaf->clientPort);
  c->send("LS+ from.hub\r\nLS+ w q 3a\r\n");
  ASSERT_TRUE(waitUntil([&] { return leaf->s->globalAccount()->sl->Count() == 2; }));
  sub(*s, "SUB from.hub 1");
  EXPECT_EQ(nextProto(*c), "LS+ from.hub\r\n");
  c->send("LMSG from.hub 2\r\nhi\r\n");
  EXPECT_EQ(countMsgs(*s), 1);
  auto pub = rawClient(leaf->clientPort);
  pub->send("PUB from.hub 1\r\nx\r\nPING\r\n");
  ASSERT_EQ(nextProto(*pub), "PONG\r\n");
  EXPECT_EQ(nextProto(*c), "LMSG from.hub 1\r\n");
  EXPECT_EQ(c->line(), "x\r\n");

  // Its own loop subject echoed back: an error line, closed as a protocol
  // violation, and the next dial waits the interval and the penalty.
  c->send("LS+ " + lds + "\r\n");
  std::string err = nextProto(*c);
  EXPECT_EQ(err, "-ERR 'Loop detected for leafnode account=\"$G\". Delaying attempt to reconnect for 300ms'\r\n");
  EXPECT_TRUE(c->eof());
  EXPECT_TRUE(leaf->logs->waitFor("LeafNode connection closed: Protocol Violation"));
  auto t0 = base::Now();
  auto again = hub.accept();
  ASSERT_TRUE(again);
  EXPECT_GE(base::Now() - t0, 350ms);
  EXPECT_EQ(nextProto(*again).rfind("CONNECT ", 0), 0u);
}

TEST(Leafs, CredentialsFileSignsTheNonce) {
  auto kp = nkeys::KeyPair::Create(nkeys::PrefixByte::User);
  ASSERT_TRUE(kp);
  fs::path dir = fs::temp_directory_path() / fmt::format("vuzivo-leaf-creds-{}", ::getpid());
  fs::create_directories(dir);
  fs::path creds = dir / "user.creds";
  {
    std::ofstream f(creds);
    f << "-----BEGIN USER JWT-----\neyJhbGciOi.payload.sig\n------END USER JWT------\n\n"
      << "-----BEGIN USER NKEY SEED-----\n" << *kp->Seed() << "\n------END USER NKEY SEED------\n";
  }
  RawHub hub;
  auto leaf = startNode(confOpts(
      spokeConf("url: \"" + leafURL(hub.port) + "\", credentials: \"" + creds.string() + "\", hub: true")));
  ASSERT_TRUE(leaf);
  const std::string nonce = "abcdefghijklmno";
  auto c = hub.accept(nonce);
  std::string connect = nextProto(*c);
  ASSERT_EQ(connect.rfind("CONNECT ", 0), 0u) << connect;
  auto cj = nlohmann::json::parse(connect.substr(8));
  EXPECT_EQ(cj["jwt"], "eyJhbGciOi.payload.sig");
  EXPECT_EQ(cj["is_hub"], true);
  EXPECT_FALSE(cj.contains("user"));
  std::string sig = cj["sig"];
  auto raw = nkeys::Base64Decode(sig, true);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(kp->Verify(nonce, *raw));
  // Checked by an independent Ed25519 implementation as well.
  std::string py = fmt::format(
      "import base64,sys\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "s='{}'\nraw=base64.b32decode(s+'='*(-len(s)%8))\n"
      "sig=base64.urlsafe_b64decode('{}'+'='*(-len('{}')%4))\n"
      "Ed25519PrivateKey.from_private_bytes(raw[2:34]).public_key().verify(sig,b'{}')\n",
      *kp->Seed(), sig, sig, nonce);
  fs::path script = dir / "verify.py";
  {
    std::ofstream f(script);
    f << py;
  }
  int rc = std::system(("python3 -c 'import cryptography' 2>/dev/null || exit 77; python3 " + script.string()).c_str());
  fs::remove_all(dir);
  if (WEXITSTATUS(rc) == 77) GTEST_SKIP() << "python3 without cryptography";
  EXPECT_EQ(rc, 0);
}

std::string accountsConf() {
  return "accounts {\n  A { users = [ {user: a, password: a} ] }\n  B { users = [ {user: b, password: b} ] }\n}\n";
}

TEST(Leafs, UsersAccountsAndRefusals) {
  auto hub = startNode(confOpts(accountsConf() + hubConf(
      "  authorization { users = [ {user: la, password: lp, account: A}, {user: lg, password: lg} ] }\n")));
  ASSERT_TRUE(hub && hub->leafPort);
  // A leaf user bound to A sees A's traffic only.
  auto leaf = startNode(confOpts(spokeConf("url: \"" + leafURL(hub->leafPort, "la:lp@") + "\"")));
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(waitUntil([&] { return hub->s->NumLeafNodes() == 1; }));
  {
    auto lc = hub->s->leafConns();
    ASSERT_EQ(lc.size(), 1u);
    EXPECT_EQ(lc[0]->Account()->AccountName(), "A");
  }
  auto ls = rawClient(leaf->clientPort);
  sub(*ls, "SUB news 1");
  auto accA = *hub->s->lookupAccount("A");
  ASSERT_TRUE(waitUntil([&] { return accA->sl->Count() == 2; }));  // news and the loop subject
  auto pa = rawClient(hub->clientPort, R"({"verbose":false,"user":"a","pass":"a"})");
  auto pb = rawClient(hub->clientPort, R"({"verbose":false,"user":"b","pass":"b"})");
  pb->send("PUB news 1\r\nb\r\nPING\r\n");
  pa->send("PUB news 1\r\na\r\nPING\r\n");
  ASSERT_EQ(nextProto(*pa), "PONG\r\n");
  ASSERT_EQ(nextProto(*pb), "PONG\r\n");
  EXPECT_EQ(nextProto(*ls), "MSG news 1 1\r\n");
  EXPECT_EQ(ls->line(), "a\r\n");
  EXPECT_EQ(countMsgs(*ls), 0);

  // A wrong password is refused and the leaf tries again.
  auto bad = startNode(confOpts(spokeConf("url: \"" + leafURL(hub->leafPort, "la:nope@") + "\"")));
  ASSERT_TRUE(bad);
  ASSERT_TRUE(waitUntil([&] { return bad->logs->count("Leafnode Error 'Authorization Violation'") >= 2; }));
  EXPECT_TRUE(hub->logs->has("LeafNode connection closed: Authentication Failure"));
  EXPECT_EQ(hub->s->NumLeafNodes(), 1);

  // An ordinary client on the leaf-node port, and a leaf dialling a client port.
  {
    auto rc = net::DialTCP("127.0.0.1:" + std::to_string(hub->leafPort), base::DeadlineIn(5s));
    ASSERT_TRUE(rc);
    LineConn c(*rc);
    EXPECT_EQ(c.line().substr(0, 5), "INFO ");
    c.send(R"(CONNECT {"lang":"raw","user":"lg","pass":"lg"})" "\r\n");
    EXPECT_EQ(nextProto(c), "-ERR 'attempted to connect to leaf node port'\r\n");
  }
  auto wrong = startNode(confOpts(spokeConf("url: \"" + leafURL(hub->clientPort) + "\"")));
  ASSERT_TRUE(wrong);
  ASSERT_TRUE(waitUntil([&] { return wrong->logs->count("LeafNode connection closed: Incorrect Port") >= 2; }));
  EXPECT_TRUE(wrong->logs->has("attempted to connect to wrong port"));
}

// Options of a server whose remotes both refuse: the dials alternate.
TEST(Leafs, RefusedURLsAreTriedInTurn) {
  int a = freePort(), b = freePort();
  auto o = confOpts(spokeConf(fmt::format("urls: [\"{}\", \"{}\"]", leafURL(a), leafURL(b))));
  auto leaf = startNode(o);
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(waitUntil([&] { return leaf->logs->count("Trying to connect as leafnode") >= 3; }));
  std::vector<std::string> tried;
  for (auto& l : leaf->logs->lines())
    if (auto p = l.find("Trying to connect as leafnode to remote server on \""); p != std::string::npos)
      tried.push_back(l.substr(p + 51, l.find('"', p + 51) - p - 51));
  ASSERT_GE(tried.size(), 3u);
  std::string A = fmt::format("127.0.0.1:{}", a), B = fmt::format("127.0.0.1:{}", b);
  EXPECT_EQ(std::vector<std::string>(tried.begin(), tried.begin() + 3), (std::vector<std::string>{A, B, A}));
  // On the first connect only the first attempt is an error; the rest are debug.
  EXPECT_EQ(leaf->logs->count("[ERR] Error trying to connect as leafnode"), 1u);
}

// A spoke keeps its hub's interest and messages off its routes, and tells
// the hub nothing its routes told it.
TEST(Leafs, SpokeKeepsHubInterestOffItsRoutes) {
  auto hub = startNode(confOpts(hubConf()));
  ASSERT_TRUE(hub);
  auto spoke = startNode(confOpts(spokeConf("url: \"" + leafURL(hub->leafPort) + "\"",
                                            "cluster { listen: \"127.0.0.1:-1\" }\n")));
  ASSERT_TRUE(spoke);
  auto peerOpts = confOpts("host: 127.0.0.1\nport: -1\ncluster { listen: \"127.0.0.1:-1\"\n routes = [\"rivu://127.0.0.1:" +
                           std::to_string(spoke->clusterPort) + "\"] }\n");
  auto peer = startNode(peerOpts);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(waitUntil([&] { return spoke->s->NumRoutes() == 1 && spoke->s->NumLeafNodes() == 1; }));
  auto gsub = [](srv::Server& s) { return s.globalAccount()->sl->Count(); };
  auto onPeer = rawClient(peer->clientPort), onHub = rawClient(hub->clientPort);
  sub(*onPeer, "SUB from.peer 1");
  sub(*onHub, "SUB from.hub 1");
  // The spoke holds both; the hub hears nothing of the peer's subscription,
  // the peer nothing of the hub's.
  ASSERT_TRUE(waitUntil([&] { return gsub(*spoke->s) == 3; })) << gsub(*spoke->s);
  base::SleepFor(200ms);
  EXPECT_EQ(gsub(*hub->s), 2u);   // own + the spoke's loop subject
  EXPECT_EQ(gsub(*peer->s), 1u);  // own only
  auto pubPeer = rawClient(peer->clientPort);
  pubPeer->send("PUB from.hub 1\r\nx\r\nPING\r\n");
  ASSERT_EQ(nextProto(*pubPeer), "PONG\r\n");
  EXPECT_EQ(countMsgs(*onHub), 0);
  // A message from the hub reaches the spoke's clients but not its routes.
  auto onSpoke = rawClient(spoke->clientPort);
  sub(*onSpoke, "SUB from.peer 2");
  ASSERT_TRUE(waitUntil([&] { return gsub(*hub->s) == 3; }));
  auto pubHub = rawClient(hub->clientPort);
  pubHub->send("PUB from.peer 1\r\nx\r\nPING\r\n");
  ASSERT_EQ(nextProto(*pubHub), "PONG\r\n");
  EXPECT_EQ(countMsgs(*onSpoke), 1);
  EXPECT_EQ(countMsgs(*onPeer), 0);
}

// A hub in a cluster linked by gateways: the queue interest of the other
// cluster reaches the leaf, at its first interest and later, and the leaf's
// messages cross the gateway to it.
TEST(Leafs, GatewayInterestReachesTheLeaf) {
  auto b = startNode(confOpts("host: 127.0.0.1\nport: -1\ngateway { name: B, listen: \"127.0.0.1:-1\" }\n"));
  ASSERT_TRUE(b && b->gatewayPort);
  auto m1 = rawClient(b->clientPort);
  sub(*m1, "SUB work grp1 1");
  auto oa = confOpts(fmt::format(
      "host: 127.0.0.1\nport: -1\nsystem_account: SYS\naccounts {{ SYS {{}} }}\n"
      "gateway {{ name: A, listen: \"127.0.0.1:-1\", gateways = [ {{name: B, url: \"rivu://127.0.0.1:{}\"}} ] }}\n"
      "leafnodes {{ listen: \"127.0.0.1:-1\" }}\n",
      b->gatewayPort));
  oa->gatewaysSolicitDelay = 10ms;
  auto a = startNode(oa);
  ASSERT_TRUE(a && a->leafPort);
  ASSERT_TRUE(waitUntil([&] { return a->s->NumOutboundGateways() == 1 && b->s->NumOutboundGateways() == 1; }));
  auto leaf = startNode(confOpts(spokeConf("url: \"" + leafURL(a->leafPort) + "\"")), true);
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(leaf->logs->waitFor("<<- [LS+ work grp1 1]")) << "initial interest";
  auto m2 = rawClient(b->clientPort);
  sub(*m2, "SUB work grp2 1");
  ASSERT_TRUE(leaf->logs->waitFor("<<- [LS+ work grp2 1]")) << "later interest";
  // A line is traced just before it is handled: wait for both groups in the
  // leaf's index.
  ASSERT_TRUE(waitUntil([&] { return leaf->s->globalAccount()->sl->Match("work")->qsubs.size() == 2; }));
  auto p = rawClient(leaf->clientPort);
  p->send("PUB work 2\r\nhi\r\nPING\r\n");
  ASSERT_EQ(nextProto(*p), "PONG\r\n");
  EXPECT_EQ(countMsgs(*m1), 1);
  EXPECT_EQ(countMsgs(*m2), 1);
  // The other cluster's group goes away: so does the leaf's interest.
  sub(*m2, "UNSUB 1");
  EXPECT_TRUE(leaf->logs->waitFor("<<- [LS- work grp2]"));
}

// A hub whose leaf-node port requires TLS: a leaf with TLS settings links and
// carries messages; one without them is told by the INFO, tries TLS, and
// fails to verify the hub's self-signed certificate.
TEST(Leafs, TLSLeafNodes) {
  SelfSignedTLS cert;
  if (!cert.tls) GTEST_SKIP() << "openssl could not make a test certificate";
  auto oh = confOpts(hubConf());
  oh->LeafNode.TLSConfig = cert.tls;
  auto hub = startNode(oh);
  ASSERT_TRUE(hub && hub->leafPort);

  auto ol = confOpts(spokeConf("url: \"" + leafURL(hub->leafPort) + "\""));
  ol->LeafNode.Remotes[0]->TLSConfig = cert.tls;
  auto leaf = startNode(ol);
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(waitUntil([&] { return hub->s->NumLeafNodes() == 1; }));
  EXPECT_TRUE(leaf->logs->has("Starting TLS leafnode client handshake"));
  auto s = rawClient(hub->clientPort);
  sub(*s, "SUB secure 1");
  ASSERT_TRUE(waitUntil([&] { return leaf->s->globalAccount()->sl->Count() == 2; }));
  auto p = rawClient(leaf->clientPort);
  p->send("PUB secure 2\r\nhi\r\nPING\r\n");
  ASSERT_EQ(nextProto(*p), "PONG\r\n");
  EXPECT_EQ(countMsgs(*s), 1);

  auto plain = startNode(confOpts(spokeConf("url: \"" + leafURL(hub->leafPort) + "\"")));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->logs->waitFor("TLS handshake error"));
  EXPECT_TRUE(plain->logs->has("Starting TLS leafnode client handshake"));
  EXPECT_EQ(hub->s->NumLeafNodes(), 1);
}

// A remote's deny lists: the peer's interest in a denied subject and its
// message on one close the link as violations, and the next dial waits out
// the penalty.
TEST(Leafs, DenyListsCloseOnViolations) {
  RawHub hub;
  auto o = confOpts(spokeConf("url: \"" + leafURL(hub.port) + "\", deny_exports: [\"secret.>\"], deny_imports: [\"bad\"]"));
  o->LeafNode.connDelay = 200ms;
  auto leaf = startNode(o);
  ASSERT_TRUE(leaf);
  struct Case {
    std::string send, err;
  } cases[] = {
      {"LS+ secret.x\r\n", "-ERR 'Permissions Violation for Subscription to \"secret.x\"'\r\n"},
      {"LMSG bad 1\r\nx\r\n", "-ERR 'Permissions Violation for Publish to \"bad\"'\r\n"},
  };
  for (auto& c : cases) {
    auto t0 = base::Now();
    auto conn = hub.accept();
    ASSERT_TRUE(conn);
    ASSERT_EQ(nextProto(*conn).rfind("CONNECT ", 0), 0u);
    if (&c != &cases[0]) EXPECT_GE(base::Now() - t0, 250ms) << "the penalty and the interval";
    // Allowed interest stays: a subject outside the lists.
    conn->send("LS+ open\r\n" + c.send);
    std::string l;
    do l = nextProto(*conn);
    while (l.starts_with("LS+ "));
    EXPECT_EQ(l, c.err);
    EXPECT_TRUE(conn->eof());
  }
  EXPECT_EQ(leaf->logs->count("Violation on"), 2u);
  EXPECT_TRUE(leaf->logs->has("Subscription Violation on \"secret.x\" - Check other side configuration"));
}

// A hub in operator mode whose leaf-node port sets no rules of its own: a
// leaf is admitted like a client, by a user JWT and the nonce signed with the
// key of its credentials file, and bound to the JWT's account; one whose
// account the hub's operator did not sign is refused.
TEST(Leafs, OperatorHubAdmitsLeafsByUserJWT) {
  int64_t iat = srv::NowUnix() - 10;
  auto c = [&](nlohmann::json x) {
    x["iat"] = iat;
    x["jti"] = "j" + std::to_string(x.dump().size());
    return x;
  };
  auto m = srv::testing::PyMint(
      {{"keys",
        {{"op", "operator"}, {"op2", "operator"}, {"acc", "account"}, {"acc2", "account"}, {"u", "user"},
         {"u2", "user"}}},
       {"jwts",
        {{"operator", {{"signer", "op"}, {"claims", c({{"iss", "@op"}, {"sub", "@op"}})}}},
         {"acc", {{"signer", "op"}, {"claims", c({{"iss", "@op"}, {"sub", "@acc"}})}}},
         {"acc2", {{"signer", "op2"}, {"claims", c({{"iss", "@op2"}, {"sub", "@acc2"}})}}},
         {"u", {{"signer", "acc"}, {"claims", c({{"iss", "@acc"}, {"sub", "@u"}})}}},
         {"u2", {{"signer", "acc2"}, {"claims", c({{"iss", "@acc2"}, {"sub", "@u2"}})}}}}}});
  if (m.is_discarded()) GTEST_SKIP() << "python3 with cryptography is needed to mint keys";
  auto tok = [&](const char* n) { return m["jwts"][n].get<std::string>(); };
  auto pub = [&](const char* n) { return m["keys"][n]["pub"].get<std::string>(); };
  fs::path dir = fs::temp_directory_path() / fmt::format("vuzivo-leaf-jwt-{}", ::getpid());
  fs::create_directories(dir);
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};
  auto creds = [&](const char* u) {
    fs::path p = dir / (std::string(u) + ".creds");
    std::ofstream f(p);
    f << "-----BEGIN USER JWT-----\n" << tok(u) << "\n------END USER JWT------\n\n"
      << "-----BEGIN USER NKEY SEED-----\n" << m["keys"][u]["seed"].get<std::string>()
      << "\n------END USER NKEY SEED------\n";
    return p.string();
  };
  auto hub = startNode(confOpts("operator: \"" + tok("operator") + "\"\nresolver: MEM\nresolver_preload: {\n  " +
                                pub("acc") + ": \"" + tok("acc") + "\"\n  " + pub("acc2") + ": \"" + tok("acc2") +
                                "\"\n}\n" + hubConf()));
  ASSERT_TRUE(hub && hub->leafPort);
  auto remote = [&](const char* u) {
    return spokeConf("url: \"" + leafURL(hub->leafPort) + "\", credentials: \"" + creds(u) + "\"");
  };
  auto leaf = startNode(confOpts(remote("u")));
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(waitUntil([&] { return hub->s->NumLeafNodes() == 1; }));
  {
    auto lc = hub->s->leafConns();
    ASSERT_EQ(lc.size(), 1u);
    EXPECT_EQ(lc[0]->Account()->AccountName(), pub("acc"));
  }
  auto bad = startNode(confOpts(remote("u2")));
  ASSERT_TRUE(bad);
  ASSERT_TRUE(waitUntil([&] { return bad->logs->count("Leafnode Error 'Authorization Violation'") >= 1; }));
  EXPECT_TRUE(hub->logs->has("Account JWT lookup error: account validation failed"));
  EXPECT_EQ(hub->s->NumLeafNodes(), 1);
}

}  // namespace
