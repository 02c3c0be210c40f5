// Accounts that share traffic through exports and imports, on real servers
// read from configuration files, driven by raw protocol clients over TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/timer.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"
#include "link_test_util.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace net = torvan::base::net;
namespace base = torvan::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using srvtest::LineConn;
using srvtest::waitUntil;

namespace {

// Two accounts: A imports B's services "svc" (as svc.req) and "st"
// (streamed answers) and B's stream "foo" under the prefix "pre".
const char* kAccounts = R"(
accounts {
  A {
    users: [{user: a, password: a}]
    imports: [
      {service: {account: B, subject: svc}, to: svc.req}
      {service: {account: B, subject: st}}
      {stream: {account: B, subject: foo}, prefix: pre}
    ]
  }
  B {
    users: [{user: b, password: b}]
    exports: [
      {service: svc, latency: {sampling: 100, subject: lat}}
      {service: st, response: stream}
      {stream: foo}
    ]
  }
  SYS {}
}
system_account: SYS
)";

using linktest::Node;

std::shared_ptr<srv::Account> accountOf(Node& n, const std::string& name) { return n.s->accounts.Load(name); }

class AccountsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("vuzivo-accounts-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A server from the configuration text; `routeTo` (a cluster port) links
  // it to another server, `cluster` gives it a route listener.
  std::unique_ptr<Node> start(const std::string& conf, bool cluster = false, int routeTo = 0,
                              const std::function<void(srv::Options&)>& tweak = {}) {
    static int n = 0;
    auto path = dir_ / ("s" + std::to_string(n++) + ".conf");
    std::ofstream(path) << conf;
    auto o = srv::ProcessConfigFile(path.string());
    EXPECT_TRUE(o) << o.error().Text();
    if (!o) return nullptr;
    (*o)->Host = "127.0.0.1";
    (*o)->Port = -1;
    (*o)->NoSigs = true;
    if (cluster) {
      (*o)->Cluster.Host = "127.0.0.1";
      (*o)->Cluster.Port = -1;
      if (routeTo) (*o)->Routes.push_back(*srv::ParseURL("rivu://127.0.0.1:" + std::to_string(routeTo)));
    }
    if (tweak) tweak(**o);
    return linktest::startNode(*o);
  }
  // Two servers of kAccounts linked by a route (none when that fails).
  std::pair<std::unique_ptr<Node>, std::unique_ptr<Node>> routedPair() {
    auto s1 = start(kAccounts, true);
    if (!s1) return {};
    auto s2 = start(kAccounts, true, s1->clusterPort);
    if (!s2) return {};
    bool linked = waitUntil([&] { return s1->s->NumRoutes() == 1 && s2->s->NumRoutes() == 1; });
    EXPECT_TRUE(linked);
    if (!linked) return {};
    return {std::move(s1), std::move(s2)};
  }
  fs::path dir_;
};

// A raw client logged in as `user`; PINGs from the server are answered.
struct Raw {
  std::unique_ptr<LineConn> c;
  Raw(int port, const std::string& user) {
    auto nc = net::DialTCP("127.0.0.1:" + std::to_string(port), base::DeadlineIn(5s));
    EXPECT_TRUE(nc);
    c = std::make_unique<LineConn>(*nc);
    EXPECT_EQ(c->line().substr(0, 5), "INFO ");
    c->send(R"(CONNECT {"verbose":false,"user":")" + user + R"(","pass":")" + user + "\"}\r\nPING\r\n");
    EXPECT_EQ(next(), "PONG\r\n");
  }
  void send(const std::string& s) { c->send(s); }
  std::string next(base::Duration d = 5s) {
    for (;;) {
      std::string l = c->line(d);
      if (l == "PING\r\n") {
        send("PONG\r\n");
        continue;
      }
      return l;
    }
  }
  // A round trip: everything sent before has been processed.
  void sync() {
    send("PING\r\n");
    EXPECT_EQ(next(), "PONG\r\n");
  }
  // The next message as {subject, sid, reply ("" for none), payload}; empty
  // when the next line is no MSG.
  std::vector<std::string> msg(base::Duration d = 5s) {
    std::string l = next(d);
    if (!l.starts_with("MSG ")) return {};
    std::vector<std::string> f;
    for (size_t p = 4, q; p < l.size() - 2; p = q + 1) {
      q = std::min(l.find(' ', p), l.size() - 2);
      f.push_back(l.substr(p, q - p));
    }
    if (f.size() == 3) f.insert(f.begin() + 2, "");
    std::string payload = next(d);
    f.back() = payload.substr(0, payload.size() - 2);
    return f;
  }
  // Quiet for `d`: no message arrives.
  bool quiet(base::Duration d = 300ms) { return next(d).empty(); }
};

// `b` subscribes to `service`; `a` listens on `inbox` (sid `sid`) and
// requests `subject` with it. Gives the request as `b` saw it.
std::vector<std::string> request(Raw& a, Raw& b, const std::string& service, const std::string& subject,
                                 const std::string& inbox, const std::string& sid = "1") {
  b.send("SUB " + service + " 1\r\n");
  b.sync();
  a.send("SUB " + inbox + " " + sid + "\r\nPUB " + subject + " " + inbox + " 2\r\nhi\r\n");
  auto req = b.msg();
  EXPECT_EQ(req.size(), 4u);
  if (req.size() != 4) return {"", "", "", ""};
  EXPECT_EQ(req[0], service);
  EXPECT_EQ(req[3], "hi");
  return req;
}

TEST_F(AccountsServer, ServiceImportRequestAndSingleAnswer) {
  auto n = start(kAccounts);
  ASSERT_TRUE(n);
  Raw a(n->clientPort, "a"), b(n->clientPort, "b");
  const std::string reply = request(a, b, "svc", "svc.req", "inbox.1")[2];
  // The export is tracked and system events run: the reply carries this
  // server's hash for the remote half of a measurement.
  EXPECT_EQ(reply.size(), 26u);
  EXPECT_TRUE(reply.starts_with("_R_.")) << reply;
  EXPECT_EQ(reply.substr(17), "." + n->s->sysHash() + ".T") << reply;
  b.send("PUB " + reply + " 3\r\nyes\r\nPUB " + reply + " 3\r\ntwo\r\n");
  auto ans = a.msg();
  ASSERT_EQ(ans.size(), 4u);
  EXPECT_EQ(ans[0], "inbox.1");
  EXPECT_EQ(ans[2], "");
  EXPECT_EQ(ans[3], "yes");
  // The response import went with the first answer.
  EXPECT_TRUE(a.quiet());
  EXPECT_EQ(accountOf(*n, "B")->NumServiceImports(), 0);

  // Without a reply nothing is registered.
  a.send("PUB svc.req 2\r\nno\r\n");
  auto plain = b.msg();
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain[2], "");
  EXPECT_EQ(plain[3], "no");
  EXPECT_EQ(accountOf(*n, "B")->NumServiceImports(), 0);

  // A client may not publish with a reply of the service-reply form.
  a.send("PUB svc.req _R_.x 1\r\nz\r\n");
  EXPECT_EQ(a.next(), "-ERR 'Permissions Violation for Publish with Reply of \"_R_.x\"'\r\n");
}

TEST_F(AccountsServer, StreamedAnswersUntilUnsubscribe) {
  auto n = start(kAccounts);
  ASSERT_TRUE(n);
  Raw a(n->clientPort, "a"), b(n->clientPort, "b");
  const std::string reply = request(a, b, "st", "st", "inbox.2", "7")[2];
  for (int i = 0; i < 3; ++i) b.send("PUB " + reply + " 1\r\n" + std::to_string(i) + "\r\n");
  for (int i = 0; i < 3; ++i) {
    auto m = a.msg();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], "inbox.2");
    EXPECT_EQ(m[3], std::to_string(i));
  }
  EXPECT_EQ(accountOf(*n, "B")->NumServiceImports(), 1);
  a.send("UNSUB 7\r\n");
  a.sync();
  EXPECT_EQ(accountOf(*n, "B")->NumServiceImports(), 0);
  b.send("PUB " + reply + " 1\r\nx\r\n");
  EXPECT_TRUE(a.quiet());
}

// Requests through a service import that are never answered: past the
// exporting account's limit a pass removes the oldest response imports (and
// first those past the account's time to live), so a late answer to one of
// them reaches nobody, while the newer requests still get theirs.
TEST_F(AccountsServer, UnansweredRequestsExpireAtTheAccountLimit) {
  auto n = start(kAccounts);
  ASSERT_TRUE(n);
  auto acc = accountOf(*n, "B");
  acc->SetMaxAutoExpireResponseMaps(2);
  Raw a(n->clientPort, "a"), b(n->clientPort, "b");
  b.send("SUB svc 1\r\n");
  b.sync();
  a.send("SUB inbox.* 1\r\n");
  auto ask = [&](int i) {
    a.send("PUB svc.req inbox." + std::to_string(i) + " 2\r\nhi\r\n");
    auto req = b.msg();
    EXPECT_EQ(req.size(), 4u);
    return req.size() == 4 ? req[2] : std::string();
  };
  // Answers in the given order; what `a` gets is in the same order, so an
  // answer that went nowhere shows as a missing inbox.
  auto answer = [&](const std::vector<std::string>& replies) {
    for (const auto& r : replies) b.send("PUB " + r + " 3\r\nyes\r\n");
    b.sync();
    std::vector<std::string> got;
    for (auto m = a.msg(300ms); m.size() == 4; m = a.msg(300ms)) got.push_back(m[0]);
    return got;
  };
  using V = std::vector<std::string>;
  std::string r1 = ask(1), r2 = ask(2), r3 = ask(3);
  ASSERT_TRUE(waitUntil([&] { return acc->NumServiceImports() == 2; }));
  EXPECT_EQ(answer({r1, r3, r2}), (V{"inbox.3", "inbox.2"})) << "the oldest went";
  ASSERT_TRUE(waitUntil([&] { return acc->NumServiceImports() == 0; }));

  acc->SetAutoExpireTTL(100ms);
  std::string r4 = ask(4), r5 = ask(5);
  base::SleepFor(200ms);
  std::string r6 = ask(6);  // over the limit: both older ones are past their time
  ASSERT_TRUE(waitUntil([&] { return acc->NumServiceImports() == 1; }));
  EXPECT_EQ(answer({r5, r4, r6}), (V{"inbox.6"}));
}

TEST_F(AccountsServer, StreamImportWithPrefixAndShadows) {
  auto n = start(kAccounts);
  ASSERT_TRUE(n);
  Raw a(n->clientPort, "a"), b(n->clientPort, "b");
  auto bsl = accountOf(*n, "B")->sl;
  a.send("SUB pre.foo 1\r\nSUB pre.> 2\r\nSUB foo 3\r\n");
  a.sync();
  // One shadow for each subscription that the import covers.
  EXPECT_EQ(bsl->Count(), 2u);
  b.send("PUB foo 2\r\nhi\r\n");
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto m = a.msg();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], "pre.foo");
    got.insert(m[1]);
  }
  EXPECT_EQ(got, (std::set<std::string>{"1", "2"}));
  EXPECT_TRUE(a.quiet());  // A's own "foo" is A's subject, not B's
  a.send("UNSUB 1\r\nUNSUB 2\r\n");
  a.sync();
  EXPECT_EQ(bsl->Count(), 0u);
  b.send("PUB foo 2\r\nhi\r\n");
  EXPECT_TRUE(a.quiet());
}

TEST_F(AccountsServer, LocalLatencyReport) {
  auto n = start(kAccounts);
  ASSERT_TRUE(n);
  base::Mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;
  auto snd = std::make_shared<srv::Server::InternalSender>();
  snd->shash = "hash01";
  snd->send = [&](srv::Account* acc, const std::string& subj, const std::string& msg) {
    std::lock_guard g(mu);
    sent.emplace_back((acc ? acc->Name : "") + " " + subj, msg);
    return base::Error{};
  };
  n->s->setInternalSender(snd);
  Raw a(n->clientPort, "a"), b(n->clientPort, "b");
  const std::string reply = request(a, b, "svc", "svc.req", "inbox.1")[2];
  EXPECT_EQ(reply.size(), 26u);
  EXPECT_TRUE(reply.ends_with(".hash01.T")) << reply;
  b.send("PUB " + reply + " 3\r\nyes\r\n");
  ASSERT_EQ(a.msg().size(), 4u);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard g(mu);
    return !sent.empty();
  }));
  std::lock_guard g(mu);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "B lat");
  // The responder's round trip is known from its CONNECT; the total is the
  // sum of the parts unless the service time was clamped at 0.
  auto rep = json::parse(sent[0].second);
  auto ns = [&](const json& v) { return v.get<int64_t>(); };
  EXPECT_GT(ns(rep["rivu"]["resp"]), 0);
  EXPECT_GE(ns(rep["total"]), ns(rep["rivu"]["req"]) + ns(rep["rivu"]["sys"]));
  if (ns(rep["svc"]) > 0)
    EXPECT_EQ(ns(rep["total"]),
              ns(rep["svc"]) + ns(rep["rivu"]["req"]) + ns(rep["rivu"]["resp"]) + ns(rep["rivu"]["sys"]));
  EXPECT_EQ(accountOf(*n, "B")->NumServiceImports(), 0);
}

// A responder on a second server answers a request made on the first; the
// reply wildcard of the exporter reached the route, and the responder's half
// of the latency measurement (handed from the second server's internal send
// to the first's handler) merges into one report.
TEST_F(AccountsServer, RoutedResponderAnswersWithOneLatencyReport) {
  auto [s1, s2] = routedPair();
  ASSERT_TRUE(s1 && s2);

  base::Mutex mu;
  std::vector<std::string> reports;
  auto snd1 = std::make_shared<srv::Server::InternalSender>();
  snd1->shash = "hash01";
  snd1->send = [&](srv::Account*, const std::string& subj, const std::string& msg) {
    std::lock_guard g(mu);
    reports.push_back(subj + " " + msg);
    return base::Error{};
  };
  s1->s->setInternalSender(snd1);
  auto snd2 = std::make_shared<srv::Server::InternalSender>();
  snd2->shash = "hash02";
  srv::Server* first = s1->s.get();
  std::atomic<int> halves{0};
  snd2->send = [&, first](srv::Account* acc, const std::string& subj, const std::string& msg) {
    EXPECT_EQ(acc, nullptr);
    EXPECT_EQ(subj, "$SYS.LATENCY.M2.hash01");
    halves++;
    first->remoteLatencyUpdate(subj, "", msg);
    return base::Error{};
  };
  s2->s->setInternalSender(snd2);

  Raw a(s1->clientPort, "a"), b(s2->clientPort, "b");
  b.send("SUB svc 1\r\n");
  b.sync();
  ASSERT_TRUE(waitUntil([&] { return accountOf(*s1, "B")->sl->Count() == 1; }));
  a.send("SUB inbox.1 1\r\nPUB svc.req inbox.1 2\r\nhi\r\n");
  auto req = b.msg();
  ASSERT_EQ(req.size(), 4u);
  const std::string reply = req[2];
  EXPECT_TRUE(reply.starts_with("_R_.") && reply.ends_with(".hash01.T")) << reply;
  // The first server's reply wildcard is the second's interest in B.
  ASSERT_TRUE(waitUntil([&] { return accountOf(*s2, "B")->sl->Count() == 2; }));
  b.send("PUB " + reply + " 3\r\nyes\r\n");
  auto ans = a.msg();
  ASSERT_EQ(ans.size(), 4u);
  EXPECT_EQ(ans[0], "inbox.1");
  EXPECT_EQ(ans[2], "");
  EXPECT_EQ(ans[3], "yes");
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard g(mu);
    return !reports.empty();
  }));
  base::SleepFor(100ms);
  std::lock_guard g(mu);
  EXPECT_EQ(halves.load(), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("lat {")) << reports[0];
  EXPECT_EQ(accountOf(*s1, "B")->NumServiceImports(), 0);
}

// A responder's table of requests tracked for another server is bounded:
// once it holds the account's limit, the entries older than the account's
// expiry go, and only the answers still tracked send their half of the
// latency measurement.
TEST_F(AccountsServer, RemoteTrackingPrunedAtTheAccountLimit) {
  auto [s1, s2] = routedPair();
  ASSERT_TRUE(s1 && s2);
  auto snd2 = std::make_shared<srv::Server::InternalSender>();
  snd2->shash = "hash02";
  std::atomic<int> halves{0};
  snd2->send = [&](srv::Account*, const std::string&, const std::string&) {
    halves++;
    return base::Error{};
  };
  s2->s->setInternalSender(snd2);
  auto b2 = accountOf(*s2, "B");
  b2->SetMaxAutoExpireResponseMaps(3);
  b2->SetAutoExpireTTL(100ms);

  Raw a(s1->clientPort, "a"), b(s2->clientPort, "b");
  b.send("SUB svc 1\r\n");
  b.sync();
  ASSERT_TRUE(waitUntil([&] { return accountOf(*s1, "B")->sl->Count() == 1; }));
  a.send("SUB inbox.1 1\r\n");
  auto ask = [&] {
    a.send("PUB svc.req inbox.1 2\r\nhi\r\n");
    auto req = b.msg();
    EXPECT_EQ(req.size(), 4u);
    return req.size() == 4 ? req[2] : std::string();
  };
  std::string r1 = ask(), r2 = ask();
  base::SleepFor(200ms);  // r1 and r2 are past the account's expiry
  std::string r3 = ask();  // the table is full: r1 and r2 go
  b.send("PUB " + r3 + " 3\r\nyes\r\nPUB " + r1 + " 3\r\nyes\r\n");
  EXPECT_EQ(a.msg().size(), 4u);
  EXPECT_EQ(a.msg().size(), 4u);
  base::SleepFor(100ms);
  EXPECT_EQ(halves.load(), 1);
}

// A request through a service import also goes to the other clusters under
// its new reply, naming the queue groups served here; the answer from there
// comes back to the requester.
TEST_F(AccountsServer, ServiceImportAcrossGateways) {
  auto gw = [](const std::string& name, int dial) {
    return [name, dial](srv::Options& o) {
      o.Gateway.Name = name;
      o.Gateway.Host = "127.0.0.1";
      o.Gateway.Port = -1;
      o.gatewaysSolicitDelay = 10ms;
      if (dial) {
        auto r = std::make_shared<srv::RemoteGatewayOpts>();
        r->Name = "C2";
        r->URLs.push_back(*srv::ParseURL("rivu://127.0.0.1:" + std::to_string(dial)));
        o.Gateway.Gateways.push_back(r);
      }
    };
  };
  auto g2 = start(kAccounts, false, 0, gw("C2", 0));
  ASSERT_TRUE(g2);
  auto g1 = start(kAccounts, false, 0, gw("C1", g2->gatewayPort));
  ASSERT_TRUE(g1);
  ASSERT_TRUE(waitUntil([&] { return g1->s->NumOutboundGateways() == 1 && g2->s->NumOutboundGateways() == 1; }));

  Raw a(g1->clientPort, "a"), local(g1->clientPort, "b"), remote(g2->clientPort, "b"), remoteQ(g2->clientPort, "b");
  local.send("SUB svc q 1\r\n");
  local.sync();
  remoteQ.send("SUB svc q 1\r\n");
  remoteQ.sync();
  remote.send("SUB svc 1\r\n");
  remote.sync();
  ASSERT_TRUE(waitUntil([&] { return g1->s->GatewayTotalQSubs() == 1; }));
  a.send("SUB inbox.1 1\r\nPUB svc.req inbox.1 2\r\nhi\r\n");
  auto mine = local.msg();
  ASSERT_EQ(mine.size(), 4u);
  auto there = remote.msg();
  ASSERT_EQ(there.size(), 4u);
  EXPECT_EQ(there[0], "svc");
  EXPECT_TRUE(there[2].starts_with("_R_.")) << there[2];
  EXPECT_EQ(there[2], mine[2]) << "one new reply, here and there";
  EXPECT_TRUE(remoteQ.quiet()) << "the queue group was served in the first cluster";
  remote.send("PUB " + there[2] + " 3\r\nyes\r\n");
  auto ans = a.msg();
  ASSERT_EQ(ans.size(), 4u);
  EXPECT_EQ(ans[0], "inbox.1");
  EXPECT_EQ(ans[3], "yes");

  // Once the reply wildcard is no longer new, replies travel unmapped; the
  // answer still finds its way back.
  base::SleepFor(400ms);
  a.send("PUB svc.req inbox.1 2\r\nhi\r\n");
  (void)local.msg();
  there = remote.msg();
  ASSERT_EQ(there.size(), 4u);
  remote.send("PUB " + there[2] + " 5\r\nagain\r\n");
  ans = a.msg();
  ASSERT_EQ(ans.size(), 4u);
  EXPECT_EQ(ans[3], "again");
  // Both measurements merged their remote halves: no response import is
  // left waiting.
  EXPECT_TRUE(waitUntil([&] { return accountOf(*g1, "B")->NumServiceImports() == 0; }, 5s))
      << accountOf(*g1, "B")->NumServiceImports();
}

// A responder behind a leaf node bound to the exporting account answers a
// request made on the hub: the reply wildcard reached the leaf node.
TEST_F(AccountsServer, ResponderBehindALeafNode) {
  auto hub = start(std::string(kAccounts) +
                   "leafnodes {\n  listen: \"127.0.0.1:-1\"\n"
                   "  authorization { users = [ {user: lb, password: lb, account: B} ] }\n}\n");
  ASSERT_TRUE(hub && hub->leafPort);
  auto leaf = start("leafnodes {\n  remotes = [ { url: \"rivu-leaf://lb:lb@127.0.0.1:" + std::to_string(hub->leafPort) +
                        "\" } ]\n}\n",
                    false, 0, [](srv::Options& o) { o.LeafNode.ReconnectInterval = 100ms; });
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(waitUntil([&] { return hub->s->NumLeafNodes() == 1 && leaf->s->NumLeafNodes() == 1; }));
  auto responder = linktest::rawClient(leaf->clientPort);
  responder->send("SUB svc 1\r\nPING\r\n");
  ASSERT_EQ(linktest::nextProto(*responder), "PONG\r\n");
  auto hubB = accountOf(*hub, "B");
  ASSERT_TRUE(waitUntil([&] { return hubB->SubscriptionInterest("svc"); }));
  Raw a(hub->clientPort, "a");
  a.send("SUB inbox.1 1\r\nPUB svc.req inbox.1 2\r\nhi\r\n");
  std::string req = linktest::nextProto(*responder);
  ASSERT_TRUE(req.starts_with("MSG svc 1 _R_.")) << req;
  EXPECT_EQ(responder->line(), "hi\r\n");
  std::string reply = req.substr(10, req.find(' ', 10) - 10);
  auto leafG = leaf->s->globalAccount();
  ASSERT_TRUE(waitUntil([&] { return leafG->SubscriptionInterest(reply); }));
  responder->send("PUB " + reply + " 3\r\nyes\r\n");
  auto ans = a.msg();
  ASSERT_EQ(ans.size(), 4u);
  EXPECT_EQ(ans[0], "inbox.1");
  EXPECT_EQ(ans[3], "yes");
  // The leaf server runs no system events and never sends the remote half
  // of the measurement, so the hub's response import is not checked here.
}

// Two accounts that import each other's services exchange requests from
// many connections while the pruning passes run: no deadlock, no race.
TEST_F(AccountsServer, MutualImportsUnderLoad) {
  auto n = start(R"(
accounts {
  X { users: [{user: x, password: x}], exports: [{service: "x.svc"}], imports: [{service: {account: Y, subject: "y.svc"}}] }
  Y { users: [{user: y, password: y}], exports: [{service: "y.svc"}], imports: [{service: {account: X, subject: "x.svc"}}] }
}
)");
  ASSERT_TRUE(n);
  for (auto name : {"X", "Y"}) accountOf(*n, name)->SetMaxAutoExpireResponseMaps(4);
  constexpr int kConns = 4, kReqs = 200;
  base::WaitGroup wg;
  std::atomic<int> answered{0};
  for (int i = 0; i < kConns; ++i) {
    for (auto [user, mine, theirs] : {std::tuple{"x", "x.svc", "y.svc"}, std::tuple{"y", "y.svc", "x.svc"}}) {
      wg.Add();
      base::Go([&, i, user = std::string(user), mine = std::string(mine), theirs = std::string(theirs)] {
        Raw c(n->clientPort, user);
        // Requests may arrive before the PONG of a round trip here: the
        // read loop below sorts them out.
        c.send("SUB " + mine + " q\r\nSUB inbox." + std::to_string(i) + " 2\r\n");
        for (int k = 0; k < kReqs; ++k) c.send("PUB " + theirs + " inbox." + std::to_string(i) + " 1\r\nr\r\n");
        c.send("PING\r\n");
        // Answer every request; count the answers that come back until the
        // PONG of a final round trip after all were sent.
        bool pong = false;
        for (int quiet = 0; quiet < 3;) {
          std::string l = c.next(300ms);
          if (l.empty()) {
            if (pong) quiet++;
            continue;
          }
          if (l == "PONG\r\n") {
            pong = true;
            continue;
          }
          if (!l.starts_with("MSG ")) continue;
          (void)c.next();  // payload
          // MSG <subject> <sid> [reply] <size>
          std::vector<std::string> f;
          for (size_t p = 4, q; p < l.size() - 2; p = q + 1) {
            q = std::min(l.find(' ', p), l.size() - 2);
            f.push_back(l.substr(p, q - p));
          }
          if (f.size() == 4 && f[0] == mine)
            c.send("PUB " + f[2] + " 1\r\na\r\n");
          else if (f[0] != mine)
            answered++;
        }
        wg.Done();
      });
    }
  }
  auto done = base::MakeChan<base::Unit>(1);
  base::Go([&] {
    wg.Wait();
    done.TrySend(base::Unit{});
  });
  ASSERT_NE(done.RecvUntil(base::DeadlineIn(60s)).status, base::ChanStatus::kTimeout) << "no progress";
  // Every request went out under a new reply; pruning may have taken some of
  // the pending imports before their answers came.
  EXPECT_GT(answered.load(), 0);
  for (auto name : {"X", "Y"}) {
    auto acc = accountOf(*n, name);
    ASSERT_TRUE(waitUntil([&] {
      std::shared_lock g(acc->mu);
      return !acc->pruning;
    }));
    std::shared_lock g(acc->mu);
    EXPECT_EQ(acc->nae, static_cast<int32_t>(std::count_if(acc->imports.services.begin(), acc->imports.services.end(),
                                                            [](auto& e) { return e.second->ae; })));
  }
}

}  // namespace
