// Client connections of a real server over TCP: the authentication timer,
// the subscription limit, the deny filter of wildcard subscriptions, the
// expiry of a user JWT and the pruning of a responder's reply permissions.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/server/vuzivo/server/resolver.h"
#include "link_test_util.h"

namespace {

namespace nkeys = torvan::broker::pkg::nkeys;
namespace srv = torvan::broker::server::vuzivo::server;
namespace base = torvan::base;
namespace net = torvan::base::net;
using base::SleepFor;
using linktest::nextLine;
using linktest::rawClient;
using nlohmann::json;
using srvtest::LineConn;
using namespace std::chrono_literals;

std::shared_ptr<srv::Options> plainOptions() {
  auto o = std::make_shared<srv::Options>();
  o->Host = "127.0.0.1";
  o->Port = -1;
  o->NoSigs = true;
  return o;
}

// A user with password "p" and permissions to fill in.
std::shared_ptr<srv::User> userWithPermissions(const std::string& name) {
  auto u = std::make_shared<srv::User>();
  u->Username = name;
  u->Password = "p";
  u->Permissions = std::make_shared<srv::Permissions>();
  return u;
}

std::unique_ptr<LineConn> dial(int port) {
  auto c = net::DialTCP("127.0.0.1:" + std::to_string(port), base::DeadlineIn(5s));
  EXPECT_TRUE(c);
  if (!c) return nullptr;
  auto lc = std::make_unique<LineConn>(*c);
  EXPECT_EQ(lc->line().substr(0, 5), "INFO ");
  return lc;
}

// A connection that never logs in is closed when its time is up; one that
// logs in in time is not, and without authentication nobody is timed.
TEST(ClientServer, AuthenticationTimer) {
  auto o = plainOptions();
  o->Username = "u";
  o->Password = "p";
  o->AuthTimeout = 0.3;
  auto n = linktest::startNode(o);
  ASSERT_TRUE(n);
  auto silent = dial(n->clientPort);
  auto prompt = dial(n->clientPort);
  prompt->send("CONNECT {\"verbose\":false,\"user\":\"u\",\"pass\":\"p\"}\r\nPING\r\n");
  EXPECT_EQ(prompt->line(), "PONG\r\n");
  EXPECT_EQ(silent->line(3s), "-ERR 'Authentication Timeout'\r\n");
  EXPECT_TRUE(silent->eof());
  EXPECT_TRUE(n->logs->waitFor("Client connection closed: Authentication Timeout"));
  SleepFor(500ms);  // past the time-out: the logged-in client is still served
  prompt->send("PING\r\n");
  EXPECT_EQ(nextLine(*prompt), "PONG\r\n");

  auto open = linktest::startNode(plainOptions());
  ASSERT_TRUE(open);
  auto quiet = dial(open->clientPort);
  SleepFor(1500ms);  // past the default second
  quiet->send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  EXPECT_EQ(nextLine(*quiet), "PONG\r\n");
}

// A SUB at the limit is refused and the connection stays; the limit counts
// the subscriptions held, so an UNSUB makes room again.
TEST(ClientServer, SubscriptionLimit) {
  auto o = plainOptions();
  o->MaxSubs = 2;
  auto n = linktest::startNode(o);
  ASSERT_TRUE(n);
  auto c = rawClient(n->clientPort);
  ASSERT_TRUE(c);
  c->send("SUB a 1\r\nSUB b 2\r\nSUB c 3\r\nPUB c 1\r\nx\r\nPING\r\n");
  EXPECT_EQ(nextLine(*c), "-ERR 'maximum subscriptions exceeded'\r\n");
  EXPECT_EQ(nextLine(*c), "PONG\r\n");  // nothing delivered on c
  c->send("UNSUB 1\r\nSUB c 4\r\nPUB c 1\r\ny\r\nPING\r\n");
  EXPECT_EQ(nextLine(*c), "MSG c 4 1\r\n");
  EXPECT_EQ(nextLine(*c), "y\r\n");
  EXPECT_EQ(nextLine(*c), "PONG\r\n");
}

// A denied subject cannot be subscribed to, and wildcard subscriptions that
// cover it are allowed but never receive it.
TEST(ClientServer, DenyFilterOfWildcardSubscriptions) {
  auto o = plainOptions();
  auto u = userWithPermissions("u");
  u->Permissions->Subscribe = std::make_shared<srv::SubjectPermission>();
  u->Permissions->Subscribe->Deny = srv::SubjectList{"foo.secret"};
  o->Users = {u};
  auto n = linktest::startNode(o);
  ASSERT_TRUE(n);
  auto c = rawClient(n->clientPort, "{\"verbose\":false,\"user\":\"u\",\"pass\":\"p\"}");
  ASSERT_TRUE(c);
  c->send("SUB foo.secret 1\r\nSUB foo.* 2\r\nSUB > 3\r\nPUB foo.secret 1\r\ns\r\nPUB foo.ok 1\r\nk\r\nPING\r\n");
  EXPECT_EQ(nextLine(*c), "-ERR 'Permissions Violation for Subscription to \"foo.secret\"'\r\n");
  std::multiset<std::string> got;
  for (std::string l; (l = nextLine(*c)) != "PONG\r\n" && !l.empty();) got.insert(l);
  EXPECT_EQ(got, (std::multiset<std::string>{"MSG foo.ok 2 1\r\n", "MSG foo.ok 3 1\r\n", "k\r\n", "k\r\n"}));
}

// A user whose JWT expires is closed when it does.
TEST(ClientServer, UserJWTExpiryClosesTheConnection) {
  auto op = nkeys::KeyPair::Create(nkeys::PrefixByte::Operator);
  auto acc = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  auto usr = nkeys::KeyPair::Create(nkeys::PrefixByte::User);
  ASSERT_TRUE(op && acc && usr);
  auto accJWT = srv::SignJWT(json{{"iss", op->PublicKey()}, {"sub", acc->PublicKey()}, {"iat", 1}}.dump(), *op);
  auto userJWT = srv::SignJWT(
      json{{"iss", acc->PublicKey()}, {"sub", usr->PublicKey()}, {"iat", 1}, {"exp", srv::NowUnix() + 3}}.dump(), *acc);
  ASSERT_TRUE(accJWT && userJWT);
  auto o = plainOptions();
  o->TrustedKeys = {op->PublicKey()};
  auto mem = std::make_shared<srv::MemAccResolver>();
  ASSERT_FALSE(mem->Store(acc->PublicKey(), *accJWT));
  o->AccountResolver = mem;
  auto n = linktest::startNode(o);
  ASSERT_TRUE(n);

  auto c = net::DialTCP("127.0.0.1:" + std::to_string(n->clientPort), base::DeadlineIn(5s));
  ASSERT_TRUE(c);
  LineConn lc(*c);
  std::string info = lc.line();
  auto nonce = json::parse(info.substr(5), nullptr, false).value("nonce", "");
  auto sig = usr->Sign(nonce);
  ASSERT_TRUE(sig);
  lc.send("CONNECT " + json{{"verbose", false}, {"jwt", *userJWT}, {"sig", nkeys::Base64URLEncode(*sig)}}.dump() +
          "\r\nPING\r\n");
  ASSERT_EQ(nextLine(lc), "PONG\r\n") << n->logs->lines().back();
  EXPECT_EQ(nextLine(lc, 5s), "-ERR 'User Authentication Expired'\r\n");
  EXPECT_TRUE(lc.eof());
  EXPECT_TRUE(n->logs->waitFor("Client connection closed: Authentication Expired"));
}

// A responder's table of replies it may publish to is pruned past 4,096
// entries: the used-up ones go, the ones still owed an answer stay.
TEST(ClientServer, ReplyPermissionsPrunedPastTheirLimit) {
  auto o = plainOptions();
  auto u = userWithPermissions("svc");
  u->Permissions->Publish = std::make_shared<srv::SubjectPermission>();
  u->Permissions->Publish->Allow = srv::SubjectList{"none"};
  u->Permissions->Response = std::make_shared<srv::ResponsePermission>(srv::ResponsePermission{1, 10min});
  o->Users = {u, std::make_shared<srv::User>(srv::User{"req", "p", nullptr, nullptr})};
  auto n = linktest::startNode(o);
  ASSERT_TRUE(n);
  auto svc = rawClient(n->clientPort, "{\"verbose\":false,\"name\":\"svc\",\"user\":\"svc\",\"pass\":\"p\"}");
  auto req = rawClient(n->clientPort, "{\"verbose\":false,\"user\":\"req\",\"pass\":\"p\"}");
  ASSERT_TRUE(svc && req);
  svc->send("SUB svc 1\r\nPING\r\n");
  ASSERT_TRUE(linktest::untilPong(*svc));

  auto requests = [&](int from, int to) {
    std::string batch;
    for (int i = from; i < to; i++) batch += "PUB svc r." + std::to_string(i) + " 0\r\n\r\n";
    req->send(batch + "PING\r\n");
    ASSERT_TRUE(linktest::untilPong(*req));
    svc->send("PING\r\n");
    ASSERT_TRUE(linktest::untilPong(*svc));  // every request delivered
  };
  requests(0, 10);
  std::string answers;
  for (int i = 0; i < 10; i++) answers += "PUB r." + std::to_string(i) + " 0\r\n\r\n";
  svc->send(answers + "PING\r\n");
  EXPECT_EQ(nextLine(*svc), "PONG\r\n");  // all ten allowed
  requests(10, 4097);

  auto repliesHeld = [&]() -> size_t {
    std::lock_guard<torvan::base::Mutex> g(n->s->mu);
    for (auto& [id, c] : n->s->clients) {
      std::lock_guard<torvan::base::Mutex> cg(c->mu);
      if (c->opts.Name == "svc") return c->replies ? c->replies->size() : 0;
    }
    return 0;
  };
  EXPECT_EQ(repliesHeld(), 4097u - 10u);
  svc->send("PUB r.11 0\r\n\r\nPUB r.0 0\r\n\r\nPING\r\n");
  EXPECT_EQ(nextLine(*svc), "-ERR 'Permissions Violation for Publish to \"r.0\"'\r\n");
  EXPECT_EQ(nextLine(*svc), "PONG\r\n");
}

}  // namespace
