// Account claims applied to a running server: new limits, revocations and
// signing keys act on live connections; an account whose import names an
// unknown exporter completes when the exporter arrives; concurrent fetches
// of one account agree; an expired account cannot become the system account.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/server/vuzivo/server/jwt_testing.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/resolver.h"
#include "broker/server/vuzivo/server/server.h"
#include "link_test_util.h"
#include "pkg/http/testing.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace net = torvan::base::net;
namespace base = torvan::base;
namespace nkeys = torvan::broker::pkg::nkeys;
using namespace std::chrono_literals;
using nlohmann::json;
using srvtest::LineConn;

namespace {

class AccountClaims : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int64_t now = srv::NowUnix();
    iat = now - 100;
    auto c = [&](json x) {
      x["iat"] = iat;
      x["jti"] = "j" + std::to_string(x.dump().size()) + x.value("name", "");
      return x;
    };
    auto acct = [&](const char* name, const char* sub, json rivu) {
      return json{{"signer", "op"}, {"claims", c({{"iss", "@op"}, {"sub", std::string("@") + sub}, {"name", name},
                                                  {"rivu", rivu}})}};
    };
    auto user = [&](const char* signer, const char* sub, bool viaSigningKey) {
      json rivu = viaSigningKey ? json{{"issuer_account", "@a"}} : json::object();
      return json{{"signer", signer},
                  {"claims", c({{"iss", std::string("@") + signer}, {"sub", std::string("@") + sub}, {"rivu", rivu}})}};
    };
    json keys = {{"op", "operator"}, {"a", "account"}, {"b", "account"}, {"imp", "account"}, {"exp", "account"},
                 {"sk1", "account"}, {"sk2", "account"}};
    for (const char* u : {"ua", "us1", "us2", "ub1", "ub2", "ub3"}) keys[u] = "user";
    json req = {
        {"keys", keys},
        {"jwts",
         {{"a0", acct("a0", "a", {{"signing_keys", {"@sk1", "@sk2"}}})},
          {"a1", acct("a1", "a", {{"signing_keys", {"@sk1", "@sk2"}}, {"revocations", {{"@ua", iat - 1}}}})},
          {"a2", acct("a2", "a", {{"signing_keys", {"@sk2"}}, {"revocations", {{"@ua", iat - 1}}}})},
          {"a3", acct("a3", "a", {{"signing_keys", {"@sk2"}}, {"revocations", {{"@ua", iat}}}})},
          {"b0", acct("b0", "b", json::object())},
          {"b1", acct("b1", "b", {{"limits", {{"conn", 2}}}})},
          {"imp", acct("imp", "imp", {{"imports", {{{"subject", "feed"}, {"account", "@exp"}, {"type", "stream"}}}}})},
          {"exp", acct("exp", "exp", {{"exports", {{{"subject", "feed"}, {"type", "stream"}}}}})},
          {"ua", user("a", "ua", false)},
          {"us1", user("sk1", "us1", true)},
          {"us2", user("sk2", "us2", true)},
          {"ub1", user("b", "ub1", false)},
          {"ub2", user("b", "ub2", false)},
          {"ub3", user("b", "ub3", false)}}}};
    minted = new json(srv::testing::PyMint(req));
  }
  static void TearDownTestSuite() { delete minted; }

  void SetUp() override {
    if (minted->is_discarded()) GTEST_SKIP() << "python3 with cryptography is needed to mint keys";
    mem = std::make_shared<srv::MemAccResolver>();
    for (const char* a : {"a", "b", "imp"}) (void)mem->Store(pub(a), tok(a == std::string("a") ? "a0" : a == std::string("b") ? "b0" : "imp"));
    auto o = std::make_shared<srv::Options>();
    o->Host = "127.0.0.1";
    o->Port = -1;
    o->NoSigs = true;
    o->TrustedKeys = {pub("op")};
    o->AccountResolver = mem;
    node = linktest::startNode(o);
    ASSERT_TRUE(node);
  }

  static std::string tok(const std::string& n) { return (*minted)["jwts"][n].get<std::string>(); }
  static std::string pub(const std::string& n) { return (*minted)["keys"][n]["pub"].get<std::string>(); }
  static std::string seed(const std::string& n) { return (*minted)["keys"][n]["seed"].get<std::string>(); }

  // A client logged in with the user's JWT; nullptr when refused.
  std::unique_ptr<LineConn> login(const std::string& user) {
    auto nc = net::DialTCP("127.0.0.1:" + std::to_string(node->clientPort), base::DeadlineIn(5s));
    EXPECT_TRUE(nc);
    auto c = std::make_unique<LineConn>(*nc);
    std::string info = c->line();
    auto j = json::parse(info.substr(5), nullptr, false);
    auto kp = nkeys::KeyPair::FromSeed(seed(user));
    auto sig = kp->Sign(j.value("nonce", ""));
    json connect = {{"verbose", false}, {"jwt", tok(user)}, {"sig", nkeys::Base64URLEncode(*sig)}};
    c->send("CONNECT " + connect.dump() + "\r\nPING\r\n");
    std::string l = c->line();
    EXPECT_EQ(l, "PONG\r\n") << user;
    return c;
  }
  static bool alive(LineConn& c) {
    c.send("PING\r\n");
    return c.line() == "PONG\r\n";
  }
  void update(const std::string& account, const std::string& jwt) {
    auto acc = node->s->accounts.Load(pub(account));
    ASSERT_TRUE(acc);
    ASSERT_FALSE(node->s->updateAccountWithClaimJWT(acc, tok(jwt)));
  }

  static json* minted;
  static int64_t iat;
  std::shared_ptr<srv::MemAccResolver> mem;
  std::unique_ptr<linktest::Node> node;
};
json* AccountClaims::minted = nullptr;
int64_t AccountClaims::iat = 0;

TEST_F(AccountClaims, UpdatesActOnLiveConnections) {
  auto ua = login("ua");
  auto us1 = login("us1");
  auto us2 = login("us2");

  // The same claims again change nothing.
  auto acc = node->s->accounts.Load(pub("a"));
  ASSERT_TRUE(acc);
  EXPECT_EQ(node->s->updateAccountWithClaimJWT(acc, tok("a0")), srv::ErrAccountResolverSameClaims);

  // A revocation from before the user's JWT was issued leaves it.
  update("a", "a1");
  EXPECT_TRUE(alive(*ua));
  // A removed signing key closes only the users it issued.
  update("a", "a2");
  EXPECT_TRUE(us1->eof());
  EXPECT_TRUE(alive(*us2));
  EXPECT_TRUE(alive(*ua));
  // Revoked at the time the JWT was issued.
  update("a", "a3");
  EXPECT_EQ(ua->line(), "-ERR 'User Authentication Revoked'\r\n");
  EXPECT_TRUE(ua->eof());
  EXPECT_TRUE(alive(*us2));
  EXPECT_FALSE(acc->hasIssuer(pub("sk1")));
  EXPECT_TRUE(acc->hasIssuer(pub("sk2")));
}

TEST_F(AccountClaims, ConnectionLimitClosesTheOldest) {
  auto ub1 = login("ub1");
  base::SleepFor(5ms);
  auto ub2 = login("ub2");
  base::SleepFor(5ms);
  auto ub3 = login("ub3");
  update("b", "b1");
  EXPECT_EQ(ub1->line(), "-ERR 'maximum account active connections exceeded'\r\n");
  EXPECT_TRUE(alive(*ub2));
  EXPECT_TRUE(alive(*ub3));
}

TEST_F(AccountClaims, IncompleteAccountCompletesWhenItsExporterArrives) {
  auto imp = node->s->lookupAccount(pub("imp"));
  ASSERT_TRUE(imp) << imp.error().Text();
  EXPECT_TRUE((*imp)->incomplete);
  EXPECT_TRUE(node->logs->has("Can't locate account [" + pub("exp") + "]"));
  (void)mem->Store(pub("exp"), tok("exp"));
  auto exp = node->s->lookupAccount(pub("exp"));
  ASSERT_TRUE(exp) << exp.error().Text();
  std::shared_lock<base::RWMutex> g((*imp)->mu);
  EXPECT_FALSE((*imp)->incomplete);
  ASSERT_EQ((*imp)->imports.streams.size(), 1u);
  EXPECT_EQ((*imp)->imports.streams[0]->acc, *exp);
}

TEST_F(AccountClaims, ConcurrentFetchesOfOneAccountAgree) {
  constexpr int kTasks = 8;
  std::vector<std::shared_ptr<srv::Account>> got(kTasks);
  std::atomic<int> failed{0};
  base::WaitGroup wg;
  for (int i = 0; i < kTasks; ++i) {
    wg.Add();
    base::Go([&, i] {
      auto r = node->s->lookupAccount(pub("b"));
      if (r) got[i] = *r;
      else failed++;
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(20s)));
  EXPECT_EQ(failed.load(), 0);
  auto reg = node->s->accounts.Load(pub("b"));
  ASSERT_TRUE(reg);
  for (auto& a : got) EXPECT_EQ(a, reg);
}

// Claims updates of one account while its users connect and leave: the
// updates walk the connection set, close the oldest over the limit and
// apply limits while logins add to it and closes take from it. Nothing may
// race, and the account is whole afterwards.
TEST_F(AccountClaims, UpdatesWhileConnectionsChurn) {
  auto acc = node->s->lookupAccount(pub("b"));
  ASSERT_TRUE(acc) << acc.error().Text();
  std::atomic<bool> stop{false};
  std::atomic<int> admitted{0};
  base::WaitGroup wg;
  const std::string addr = "127.0.0.1:" + std::to_string(node->clientPort);
  for (const char* u : {"ub1", "ub2", "ub3"}) {
    wg.Add();
    std::string user = u, jwt = tok(u);
    auto kp = nkeys::KeyPair::FromSeed(seed(u));
    base::Go([&, jwt, kp] {
      while (!stop.load()) {
        auto nc = net::DialTCP(addr, base::DeadlineIn(5s));
        if (!nc) break;
        LineConn c(*nc);
        auto info = json::parse(c.line().substr(5), nullptr, false);
        std::string nonce = info.is_object() ? info.value("nonce", "") : "";
        json connect = {{"verbose", false}, {"jwt", jwt}, {"sig", nkeys::Base64URLEncode(*kp->Sign(nonce))}};
        c.send("CONNECT " + connect.dump() + "\r\nSUB churn.x 1\r\nPING\r\n");
        // The limit may close it at any moment: only count the logins.
        if (c.line() == "PONG\r\n") admitted++;
      }
      wg.Done();
    });
  }
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE(node->s->updateAccountWithClaimJWT(*acc, tok(i % 2 ? "b0" : "b1")));  // ends unlimited
    base::SleepFor(2ms);
  }
  stop = true;
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(20s)));
  EXPECT_GT(admitted.load(), 0);
  // Every churned connection gone, and a new user served.
  EXPECT_TRUE(srvtest::waitUntil([&] { return (*acc)->NumLocalConnections() == 0; }, 10s));
  auto ub1 = login("ub1");
  EXPECT_TRUE(alive(*ub1));
  EXPECT_EQ((*acc)->NumLocalConnections(), 1);
}

}  // namespace

namespace {

// Claims of the activation tests: the exporter "exp" requires an activation
// for its stream export "feed.>"; importers import "feed.a" from it.
struct ActivationClaims {
  int64_t now = srv::NowUnix();
  // The expiry of a short-lived token: minting and starting the python
  // fixtures took over 6 s on a loaded 2-core machine, and the token must
  // still hold when the server first reads it.
  int64_t soon = now + 15;
  json claims(json x) const {
    x["iat"] = now - 10;
    return x;
  }
  json exporter() const {
    return json{{"signer", "op"},
                {"claims", claims({{"iss", "@op"},
                                   {"sub", "@exp"},
                                   {"rivu", {{"exports", {{{"subject", "feed.>"}, {"type", "stream"},
                                                           {"token_req", true}}}}}}})}};
  }
  // An activation of the export for account `sub`.
  json activation(const char* sub, json extra) const {
    json x = {{"iss", "@exp"}, {"sub", std::string("@") + sub}, {"rivu", {{"subject", "feed.>"}, {"kind", "stream"}}}};
    x.update(extra);
    return json{{"signer", "exp"}, {"claims", claims(x)}};
  }
  // Account `sub` importing "feed.a" with the activation `token`.
  json importer(const char* sub, const std::string& token) const {
    return json{{"signer", "op"},
                {"claims", claims({{"iss", "@op"},
                                   {"sub", std::string("@") + sub},
                                   {"rivu", {{"imports", {{{"subject", "feed.a"}, {"account", "@exp"},
                                                           {"type", "stream"}, {"token", token}}}}}}})}};
  }
};

// A server trusting the minted operator "op", its accounts from `res`.
std::unique_ptr<linktest::Node> startOperatorNode(const json& m, std::shared_ptr<srv::AccountResolver> res) {
  auto o = std::make_shared<srv::Options>();
  o->Host = "127.0.0.1";
  o->Port = -1;
  o->NoSigs = true;
  o->TrustedKeys = {m["keys"]["op"]["pub"].get<std::string>()};
  o->AccountResolver = std::move(res);
  return linktest::startNode(o);
}

// The account's stream imports that are not invalid (-1: no such account).
int validStreams(linktest::Node& n, const std::string& pub) {
  auto a = n.s->lookupAccount(pub);
  EXPECT_TRUE(a) << pub;
  if (!a) return -1;
  std::shared_lock<base::RWMutex> g((*a)->mu);
  int valid = 0;
  for (auto& si : (*a)->imports.streams)
    if (!si->invalid) valid++;
  return valid;
}

TEST_F(AccountClaims, ActivationsOpenOnlyTheirImportUntilTheyExpire) {
  ActivationClaims ac;
  int64_t now = ac.now;
  // Activations sort before the importers that name them ("@@act...").
  json m = srv::testing::PyMint(
      {{"keys", {{"op", "operator"}, {"exp", "account"}, {"i1", "account"}, {"i2", "account"}, {"i3", "account"},
                 {"i4", "account"}, {"x", "account"}}},
       {"jwts",
        {{"act1", ac.activation("i1", {{"exp", ac.soon}})},
         {"act2", ac.activation("x", json::object())},
         {"act4", ac.activation("i4", {{"exp", now - 1}})},
         {"exporter", ac.exporter()},
         {"imp1", ac.importer("i1", "@@act1")},
         {"imp2", ac.importer("i2", "@@act2")},
         {"imp3", ac.importer("i3", "file:///etc/passwd")},
         {"imp4", ac.importer("i4", "@@act4")}}}});
  ASSERT_FALSE(m.is_discarded());
  auto pubOf = [&](const char* n) { return m["keys"][n]["pub"].get<std::string>(); };
  auto res = std::make_shared<srv::MemAccResolver>();
  (void)res->Store(pubOf("exp"), m["jwts"]["exporter"]);
  for (int i = 1; i <= 4; ++i)
    (void)res->Store(pubOf(("i" + std::to_string(i)).c_str()), m["jwts"]["imp" + std::to_string(i)]);
  auto n = startOperatorNode(m, res);
  ASSERT_TRUE(n);
  auto streamsOf = [&](const char* name) { return validStreams(*n, pubOf(name)); };
  // Only the importer named by a live activation gets the import: not one
  // holding another account's activation, a file URL or an expired one.
  EXPECT_EQ(streamsOf("i1"), 1);
  EXPECT_EQ(streamsOf("i2"), 0);
  EXPECT_EQ(streamsOf("i3"), 0);
  EXPECT_EQ(streamsOf("i4"), 0);
  // The activation's expiry closes the import.
  EXPECT_TRUE(srvtest::waitUntil([&] { return streamsOf("i1") == 0; }, 30s));
}

// An account whose claims run out while it is registered is refused as the
// system account, and events stay off.
TEST(AccountExpiry, ExpiredAccountIsNoSystemAccount) {
  // The claims must outlast minting the keys and starting the node, which
  // take seconds on a loaded machine, and then run out.
  int64_t now = srv::NowUnix();
  json m = srv::testing::PyMint(
      {{"keys", {{"op", "operator"}, {"sx", "account"}}},
       {"jwts",
        {{"sx", {{"signer", "op"}, {"claims", {{"iss", "@op"}, {"sub", "@sx"}, {"iat", now - 10}, {"exp", now + 20}}}}}}}});
  if (m.is_discarded()) GTEST_SKIP() << "python3 with cryptography is needed to mint keys";
  const std::string key = m["keys"]["sx"]["pub"];
  auto res = std::make_shared<srv::MemAccResolver>();
  (void)res->Store(key, m["jwts"]["sx"]);
  auto n = startOperatorNode(m, res);
  ASSERT_TRUE(n);
  auto acc = n->s->lookupAccount(key);
  ASSERT_TRUE(acc) << acc.error().Text();
  EXPECT_FALSE((*acc)->IsExpired());
  ASSERT_TRUE(srvtest::waitUntil([&] { return (*acc)->IsExpired(); }, 40s));
  EXPECT_EQ(n->s->SetSystemAccount(key).Text(), "account expired");
  EXPECT_FALSE(n->s->EventsEnabled());
  EXPECT_EQ(n->s->SystemAccount(), nullptr);
}

}  // namespace

namespace {

// Activations given as URLs, served by a python http.server: fetched with no
// account lock held, refused on an error page or for another importer, and
// fetched again when they expire, so a renewed token keeps the import.
TEST(AccountActivations, ByURLFetchedOutsideTheLocksAndRenewed) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vuzivo-activations-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};
  torvan::pkg::http::testing::PythonServer web(dir.string());
  if (!web.ok()) GTEST_SKIP() << "python3 is needed for the HTTP fixture";

  ActivationClaims ac;
  int64_t now = ac.now;
  auto act = [&](const char* sub, json extra) { return ac.activation(sub, std::move(extra)); };
  auto importer = [&](const char* sub, const std::string& file) { return ac.importer(sub, web.Url(file)); };
  json m = srv::testing::PyMint(
      {{"keys", {{"op", "operator"}, {"exp", "account"}, {"ok", "account"}, {"nf", "account"},
                 {"third", "account"}, {"renew", "account"}, {"lapse", "account"}, {"x", "account"}}},
       {"jwts",
        {{"exporter", ac.exporter()},
         {"actOK", act("ok", json::object())},
         {"actThird", act("x", json::object())},
         {"actRenew", act("renew", {{"exp", ac.soon}})},
         {"actRenewed", act("renew", {{"exp", now + 600}})},
         {"actLapse", act("lapse", {{"exp", ac.soon}})},
         {"ok", importer("ok", "ok.jwt")},
         {"nf", importer("nf", "missing.jwt")},
         {"third", importer("third", "third.jwt")},
         {"renew", importer("renew", "renew.jwt")},
         {"lapse", importer("lapse", "lapse.jwt")}}}});
  if (m.is_discarded()) GTEST_SKIP() << "python3 with cryptography is needed to mint keys";
  auto pubOf = [&](const char* n) { return m["keys"][n]["pub"].get<std::string>(); };
  auto serve = [&](const char* file, const char* jwt) {
    std::ofstream f(dir / (std::string(file) + ".tmp"));
    f << m["jwts"][jwt].get<std::string>();
    f.close();
    fs::rename(dir / (std::string(file) + ".tmp"), dir / file);  // never half a token
  };
  serve("ok.jwt", "actOK");
  serve("third.jwt", "actThird");
  serve("renew.jwt", "actRenew");
  serve("lapse.jwt", "actLapse");

  auto res = std::make_shared<srv::MemAccResolver>();
  (void)res->Store(pubOf("exp"), m["jwts"]["exporter"]);
  for (const char* i : {"ok", "nf", "third", "renew", "lapse"}) (void)res->Store(pubOf(i), m["jwts"][i]);
  auto n = startOperatorNode(m, res);
  ASSERT_TRUE(n);
  auto valid = [&](const char* name) { return validStreams(*n, pubOf(name)); };
  EXPECT_EQ(valid("ok"), 1);
  EXPECT_EQ(valid("nf"), 0);     // the 404 page is no activation
  EXPECT_EQ(valid("third"), 0);  // the activation names another importer
  EXPECT_EQ(valid("renew"), 1);
  EXPECT_EQ(valid("lapse"), 1);

  // At expiry the URL is fetched again: the renewed token keeps its import,
  // the lapsed one closes.
  serve("renew.jwt", "actRenewed");
  EXPECT_TRUE(srvtest::waitUntil([&] { return valid("lapse") == 0; }, 30s));
  base::SleepFor(1s);
  EXPECT_EQ(valid("renew"), 1);
}

// A service import opened by an activation that expires: requests reach the
// responder while the activation holds, and none do once it has run out.
TEST(AccountActivations, ServiceImportClosesWhenItsActivationExpires) {
  ActivationClaims ac;
  auto claims = [&](json x) { return ac.claims(std::move(x)); };
  auto user = [&](const char* signer, const char* sub) {
    return json{{"signer", signer},
                {"claims", claims({{"iss", std::string("@") + signer}, {"sub", std::string("@") + sub}})}};
  };
  json m = srv::testing::PyMint(
      {{"keys", {{"op", "operator"}, {"exp", "account"}, {"imp", "account"}, {"uexp", "user"}, {"uimp", "user"}}},
       {"jwts",
        {{"act", {{"signer", "exp"},
                  {"claims", claims({{"iss", "@exp"}, {"sub", "@imp"}, {"exp", ac.soon},
                                     {"rivu", {{"subject", "svc.>"}, {"kind", "service"}}}})}}},
         {"exporter", {{"signer", "op"},
                       {"claims", claims({{"iss", "@op"}, {"sub", "@exp"},
                                          {"rivu", {{"exports", {{{"subject", "svc.>"}, {"type", "service"},
                                                                  {"token_req", true}}}}}}})}}},
         {"importer", {{"signer", "op"},
                       {"claims", claims({{"iss", "@op"}, {"sub", "@imp"},
                                          {"rivu", {{"imports", {{{"subject", "svc.a"}, {"account", "@exp"},
                                                                  {"type", "service"}, {"token", "@@act"}}}}}}})}}},
         {"uexp", user("exp", "uexp")},
         {"uimp", user("imp", "uimp")}}}});
  if (m.is_discarded()) GTEST_SKIP() << "python3 with cryptography is needed to mint keys";
  auto res = std::make_shared<srv::MemAccResolver>();
  (void)res->Store(m["keys"]["exp"]["pub"], m["jwts"]["exporter"]);
  (void)res->Store(m["keys"]["imp"]["pub"], m["jwts"]["importer"]);
  auto n = startOperatorNode(m, res);
  ASSERT_TRUE(n);
  auto login = [&](const char* u) {
    auto nc = net::DialTCP("127.0.0.1:" + std::to_string(n->clientPort), base::DeadlineIn(5s));
    EXPECT_TRUE(nc);
    auto c = std::make_unique<LineConn>(*nc);
    auto info = json::parse(c->line().substr(5), nullptr, false);
    auto kp = nkeys::KeyPair::FromSeed(m["keys"][u]["seed"].get<std::string>());
    json connect = {{"verbose", false},
                    {"jwt", m["jwts"][u]},
                    {"sig", nkeys::Base64URLEncode(*kp->Sign(info.value("nonce", "")))}};
    c->send("CONNECT " + connect.dump() + "\r\nPING\r\n");
    EXPECT_EQ(c->line(), "PONG\r\n") << u;
    return c;
  };
  auto responder = login("uexp");
  auto requester = login("uimp");
  responder->send("SUB svc.> 1\r\nPING\r\n");
  ASSERT_EQ(responder->line(), "PONG\r\n");
  // The next line that is not the server's PING (which is answered).
  auto next = [](LineConn& c) {
    for (;;) {
      std::string l = c.line();
      if (l != "PING\r\n") return l;
      c.send("PONG\r\n");
    }
  };
  // The responder's next line: a request, or its PONG when none came.
  auto ask = [&] {
    requester->send("PUB svc.a inbox 2\r\nhi\r\nPING\r\n");
    EXPECT_EQ(next(*requester), "PONG\r\n");
    responder->send("PING\r\n");
    std::string l = next(*responder);
    if (l.starts_with("MSG ")) {
      next(*responder);  // the payload
      EXPECT_EQ(next(*responder), "PONG\r\n");
    }
    return l.starts_with("MSG svc.a 1 _R_.");
  };
  EXPECT_TRUE(ask());
  EXPECT_TRUE(srvtest::waitUntil([&] { return !ask(); }, 30s)) << "the import outlived its activation";
  EXPECT_GE(srv::NowUnix(), ac.soon);
}

}  // namespace
