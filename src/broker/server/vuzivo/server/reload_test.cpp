// Configuration reload against servers made from configuration files: what
// a reload applies, what it refuses (and that a refusal changes nothing),
// the connections it closes, the route INFO and interest it re-sends, and
// option readers racing reloads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/go.h"
#include "base/tls/tls.h"
#include "base/timer.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/server/vuzivo/server/jwt_testing.h"
#include "broker/server/vuzivo/server/monitor.h"
#include "broker/server/vuzivo/server/monitor_views.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/opts_fields.h"
#include "broker/server/vuzivo/server/reload.h"
#include "broker/server/vuzivo/server/server.h"
#include "broker/server/vuzivo/server/server_test_util.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace base = torvan::base;
namespace net = torvan::base::net;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using srvtest::LineConn;

namespace {

// Polls `f` every 5ms until it holds or `t` has passed. `f` runs before the clock is read, so it
// is called at least once and a condition that already holds costs no wait. Tests use it for
// effects that may show only after a call such as Reload has returned.
template <class F>
bool Eventually(F f, base::Duration t = 10s) {
  auto dl = base::DeadlineIn(t);
  while (!f()) {
    if (base::Now() > dl) return false;
    base::SleepFor(5ms);
  }
  return true;
}

// Walks the whole field table, so an exported option added without telling the reload code fails
// here with the field's name instead of at somebody's reload. Unexported fields are skipped, since
// the diff covers exported ones only.
TEST(ReloadFields, EveryExportedFieldIsClassified) {
  auto o = srv::DefaultOptions();
  for (const auto& f : srv::OptionsFields()) {
    if (!f.exported) continue;
    EXPECT_TRUE(srv::reloadKnowsField(f.name)) << f.name;
    // An error object tests as true when it holds a failure, so EXPECT_FALSE means success here,
    // as does every ASSERT_FALSE around Reload further down.
    EXPECT_FALSE(srv::imposeOrder(*o, f.name)) << f.name;
  }
  EXPECT_EQ(srv::imposeOrder(*o, "Unheard").Text(), "OnReload, sort or explicitly skip type: Unheard");
  // Two equal records differ in nothing.
  auto a = srv::DefaultOptions(), b = srv::DefaultOptions();
  // The diff sorts the lists of both records in place, which is why it gets two separate records
  // that nothing else uses.
  auto d = srv::diffOptions(*a, *b);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_TRUE(d->empty());
}

TEST(ReloadFields, RoutesAndClusterChecks) {
  // Dereferences the parse result unchecked, so it suits only literals known to be well formed.
  auto u = [](const char* s) { return *srv::ParseURL(s); };
  // The old list is {a:1, b:2} and the new one {b:2, c:3}. b:2 stands in both and is reported in
  // neither half, c:3 is the one added and a:1 the one removed. The pair comes back as added
  // first, removed second.
  auto [add, remove] = srv::diffRoutes({u("rivu://a:1"), u("rivu://b:2")}, {u("rivu://b:2"), u("rivu://c:3")});
  ASSERT_EQ(add.size(), 1u);
  ASSERT_EQ(remove.size(), 1u);
  EXPECT_EQ(add[0].String(), "rivu://c:3");
  EXPECT_EQ(remove[0].String(), "rivu://a:1");
  srv::ClusterOpts a, b;
  // The ports start out equal so that the host is the only difference. The host is then put back
  // to empty before the port is changed, because the check reports a single field and each message
  // must come from its own cause.
  a.Port = b.Port = 5;
  b.Host = "h";
  EXPECT_EQ(srv::validateClusterOpts(a, b).Text(), "config reload not supported for cluster host: old=, new=h");
  b.Host = "";
  b.Port = 6;
  EXPECT_EQ(srv::validateClusterOpts(a, b).Text(), "config reload not supported for cluster port: old=5, new=6");
}

// Gives each test a temporary directory with one configuration file that Write replaces between
// reloads. Make turns the file into a server, keeps it in `servers` and runs Start in the
// background; Client opens a plain connection to it. Messages collect in `logs`, which a test may
// swap for a fresh one before it calls Make.
class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to the literal.
    char tmpl[] = "/tmp/vuzivo-reload-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/server.conf";
  }
  void TearDown() override {
    // The order matters. Wait returns only once every background Start has returned, which needs
    // the shutdowns first, and those threads use `wg` through `this`, so the fixture must outlive
    // them. The directory goes last, when no Start is running that could still use its files.
    for (auto& s : servers) s->Shutdown();
    wg.Wait();
    std::filesystem::remove_all(dir);
  }
  // Opening the stream empties the old file, and the temporary stream is closed at the end of the
  // statement, so the whole text is on disk before a following Reload reads it.
  void Write(const std::string& text) { std::ofstream(file) << text; }
  // A server made from the file; started when asked.
  std::shared_ptr<srv::Server> Make(const std::string& text, bool start = true) {
    Write(text);
    auto o = srv::ProcessConfigFile(file);
    // A fatal assertion needs a function returning void, so failures are recorded with EXPECT and
    // reported as a null pointer. Callers must check the result before using it.
    EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().Text());
    if (!o) return nullptr;
    (*o)->NoSigs = true;
    auto s = srv::NewServer(*o);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    if (!s) return nullptr;
    (*s)->SetLogger(logs, false, false);
    // Registered before the start, so TearDown shuts the server down even when a later check ends
    // the test early.
    servers.push_back(*s);
    if (start) {
      // Counted before the thread is launched; counted inside it, TearDown could find zero and
      // stop waiting while Start had yet to run. The thread holds its own shared pointer to the
      // server for as long as Start runs.
      wg.Add();
      auto sp = *s;
      base::Go([this, sp] {
        sp->Start();
        wg.Done();
      });
      EXPECT_TRUE(sp->ReadyForConnections(5s));
    }
    return *s;
  }
  // PING follows CONNECT in one write, and with verbose off nothing is sent for an accepted
  // CONNECT. PONG as the very next line therefore shows that the login succeeded, since a refusal
  // would put an -ERR line there. On return the server has handled the CONNECT.
  std::unique_ptr<LineConn> Client(srv::Server& s, const std::string& connect = "{\"verbose\":false}") {
    auto c = net::DialTCP(s.Addr()->String(), base::DeadlineIn(5s));
    EXPECT_TRUE(c.has_value());
    auto lc = std::make_unique<LineConn>(*c);
    EXPECT_EQ(lc->line().rfind("INFO ", 0), 0u);
    lc->send("CONNECT " + connect + "\r\nPING\r\n");
    EXPECT_EQ(lc->line(), "PONG\r\n");
    return lc;
  }
  // Matches on "Reload" rather than "Reloaded", because the client_advertise notice begins with
  // "Reload:". The closing "Reloaded server configuration" line is collected too.
  std::vector<std::string> ReloadNotices() {
    std::vector<std::string> out;
    for (auto& l : logs->lines())
      if (l.find("Reload") != std::string::npos) out.push_back(l);
    return out;
  }

  std::string dir, file;
  std::shared_ptr<srvtest::Logs> logs = std::make_shared<srvtest::Logs>();
  std::vector<std::shared_ptr<srv::Server>> servers;
  base::WaitGroup wg;
};

// The options are built in memory and name no configuration file, so there is nothing to read
// again and Reload must say so.
TEST_F(Reload, NeedsAFile) {
  auto o = std::make_shared<srv::Options>();
  o->NoSigs = true;
  auto s = *srv::NewServer(o);
  EXPECT_EQ(s->Reload().Text(), "can only reload config when a file is provided using -c or --config");
}

// The second text holds the same accounts, users and routes in another order. Because both records
// are sorted before they are compared, no option is produced.
TEST_F(Reload, ReorderingAppliesNothing) {
  auto base = R"(
    host: 127.0.0.1
    port: -1
    accounts {
      A { users = [ {user: a1, password: p1}, {user: a2, password: p2} ] }
      B { users = [ {user: b1, password: p3} ] }
    }
    cluster { listen: "127.0.0.1:-1", routes = ["rivu://127.0.0.1:1", "rivu://127.0.0.1:2"] }
  )";
  auto s = Make(base, false);
  ASSERT_TRUE(s);
  Write(R"(
    host: 127.0.0.1
    port: -1
    accounts {
      B { users = [ {user: b1, password: p3} ] }
      A { users = [ {user: a2, password: p2}, {user: a1, password: p1} ] }
    }
    cluster { listen: "127.0.0.1:-1", routes = ["rivu://127.0.0.1:2", "rivu://127.0.0.1:1"] }
  )");
  ASSERT_FALSE(s->Reload());
  // The comparison is with the complete list of notices: an applied change would have logged a
  // line of its own ahead of the closing one.
  EXPECT_EQ(ReloadNotices(), (std::vector<std::string>{"[INF] Reloaded server configuration"}));
}

TEST_F(Reload, RefusedChangeAppliesNothingAndShowsNoSecret) {
  // zed stands before amy on purpose. Were the record in force sorted for the comparison, the
  // names would come out as amy, zed and the order check below would fail.
  const std::string users = "authorization { users = [ {user: zed, password: zpw}, {user: amy, password: apw} ] }\n";
  auto s = Make("host: 127.0.0.1\nport: -1\nhttp_port: 18222\n" + users, false);
  ASSERT_TRUE(s);
  auto before = s->getOpts();
  std::vector<std::string> order;
  for (auto& u : before->Users) order.push_back(u->Username);
  // A trace change ahead of the refused field is not applied either.
  Write("host: 127.0.0.1\nport: -1\ntrace: true\nhttp_port: 18223\n" + users);
  EXPECT_EQ(s->Reload().Text(), "config reload not supported for HTTPPort: old=18222, new=18223");
  // Compares the pointers, not the contents: after a refusal the server must still hold the very
  // same record, not an equal copy.
  EXPECT_EQ(s->getOpts(), before);
  EXPECT_FALSE(s->getOpts()->Trace);
  std::vector<std::string> after;
  for (auto& u : s->getOpts()->Users) after.push_back(u->Username);
  EXPECT_EQ(after, order) << "the record in force keeps its own order";
  EXPECT_TRUE(ReloadNotices().empty());

  // Gateway and leaf-node changes are refused; their passwords stay out of the text.
  struct Case {
    std::string before, after;
  } cases[] = {
      {"gateway { name: G, port: 17222, authorization { user: gu, password: GWSECRET } }\n",
       "gateway { name: G, port: 17223, authorization { user: gu, password: GWSECRET } }\n"},
      {"leafnodes { port: 17422, authorization { user: lu, password: LEAFSECRET } }\n",
       "leafnodes { port: 17423, authorization { user: lu, password: LEAFSECRET } }\n"},
      {"leafnodes { port: 17422, authorization { users = [ {user: l1, password: LEAFUSERSECRET} ] } }\n",
       "leafnodes { port: 17423, authorization { users = [ {user: l1, password: LEAFUSERSECRET} ] } }\n"},
  };
  for (const auto& c : cases) {
    auto t = Make("host: 127.0.0.1\nport: -1\n" + users + c.before, false);
    ASSERT_TRUE(t);
    Write("host: 127.0.0.1\nport: -1\n" + users + c.after);
    // The refusal prints the old and new value of the field, and these fields are whole structures
    // with credentials inside. Each case changes only the port, so the message has every reason to
    // print the structure and none to print a password.
    std::string err = t->Reload().Text();
    EXPECT_EQ(err.rfind("config reload not supported for ", 0), 0u) << err;
    for (const char* secret : {"GWSECRET", "LEAFSECRET", "LEAFUSERSECRET", "zpw", "apw"})
      EXPECT_EQ(err.find(secret), std::string::npos) << err;
  }
}

// Ten clients against a new limit of 8 leave a surplus of 2, the number the log line must give.
// `cs` keeps the client ends open throughout, so a drop in the count can come only from the
// server.
TEST_F(Reload, MaxConnectionsClosesTheSurplus) {
  auto s = Make("host: 127.0.0.1\nport: -1\nmax_connections: 10\n");
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<LineConn>> cs;
  for (int i = 0; i < 10; i++) cs.push_back(Client(*s));
  Write("host: 127.0.0.1\nport: -1\nmax_connections: 8\n");
  ASSERT_FALSE(s->Reload());
  ASSERT_TRUE(Eventually([&] { return s->NumClients() == 8; }));
  EXPECT_TRUE(logs->has("Closed 2 connections to fall within max_connections"));
  EXPECT_TRUE(logs->has("Reloaded: max_connections = 8"));
  // The first check is met as soon as the count touches 8. The pause and second look catch a
  // server that goes on closing connections below the limit.
  base::SleepFor(50ms);
  EXPECT_EQ(s->NumClients(), 8);
}

// The name and password of mover are the same before and after; only the account changes, from A
// to B. Credentials that would still be accepted must therefore not be enough to keep a connection
// whose account has changed.
TEST_F(Reload, MovedUserIsClosedAndVarzFollows) {
  auto s = Make(R"(
    host: 127.0.0.1
    port: -1
    max_payload: 1000
    accounts {
      A { users = [ {user: mover, password: pm} ] }
      B { users = [ {user: stayer, password: ps} ] }
    }
  )");
  ASSERT_TRUE(s);
  auto mover = Client(*s, R"({"verbose":false,"user":"mover","pass":"pm"})");
  auto stayer = Client(*s, R"({"verbose":false,"user":"stayer","pass":"ps"})");
  // The PONG shows that the subscription was processed before the reload, so the delivery checked
  // later depends on it surviving and not on timing.
  stayer->send("SUB s 1\r\nPING\r\n");
  ASSERT_EQ(stayer->line(), "PONG\r\n");
  srv::HTTPRequest r;
  srv::HTTPResponse w;
  r.path = "/varz";
  s->HandleVarz(r, w);
  json v1 = json::parse(w.body);
  EXPECT_EQ(v1["max_payload"], 1000);

  // Puts a gap between the server's start and the reload, so the load time differs clearly from
  // the start time and from the value in the first response.
  base::SleepFor(10ms);
  Write(R"(
    host: 127.0.0.1
    port: -1
    max_payload: 2000
    accounts {
      A { users = [ ] }
      B { users = [ {user: stayer, password: ps}, {user: mover, password: pm} ] }
    }
  )");
  ASSERT_FALSE(s->Reload());
  EXPECT_TRUE(mover->eof());
  srv::ConnzOptions co;
  // Asks for closed connections only. The closed record may appear after the client has seen the
  // end of its stream, hence the polling; `cz` is declared outside the lambda so the last answer
  // can be examined afterwards.
  co.State = srv::ConnClosed;
  base::Result<srv::Connz> cz;
  ASSERT_TRUE(Eventually([&] {
    cz = s->Connz(&co);
    return cz && cz->Conns.size() == 1;
  }));
  EXPECT_EQ(cz->Conns[0].Reason, "Client Closed");
  // The other user keeps its connection and its subscription.
  auto pub = Client(*s, R"({"verbose":false,"user":"stayer","pass":"ps"})");
  pub->send("PUB s 2\r\nhi\r\nPING\r\n");
  EXPECT_EQ(pub->line(), "PONG\r\n");
  EXPECT_EQ(stayer->line(), "MSG s 1 2\r\n");

  // The cached record follows the reload at once.
  {
    // Looks at the stored record before asking for /varz again, so a refresh done by that request
    // cannot account for the new values. `s->mu` guards the record, and the inner block releases
    // it before HandleVarz is called.
    std::lock_guard<base::Mutex> g(s->mu);
    ASSERT_TRUE(s->varz);
    EXPECT_EQ(s->varz->MaxPayload, 2000);
    EXPECT_GT(s->varz->ConfigLoadTime, s->start);
  }
  w = {};
  s->HandleVarz(r, w);
  json v2 = json::parse(w.body);
  EXPECT_EQ(v2["max_payload"], 2000);
  EXPECT_NE(v2["config_load_time"], v1["config_load_time"]);
}

// In operator mode a reload fetches every account again from the resolver
// with the new preloads: changed claims act on live users, an account no
// longer preloaded is dropped and its users refused.
TEST_F(Reload, OperatorModeFetchesEveryAccountAgain) {
  using json = nlohmann::json;  // the minting tool's
  // One issue time is shared by all tokens and by the revocation entry in a1. The revocation time
  // of ua thus equals the issue time of its token, and the test expects that token to be refused:
  // the boundary itself counts as revoked.
  int64_t iat = srv::NowUnix() - 10;
  auto c = [&](json x) {
    x["iat"] = iat;
    x["jti"] = "j" + std::to_string(x.dump().size());
    return x;
  };
  // A name with @ in front refers to a key that PyMint creates in the same call, so its public
  // value is not known yet when the claims are written.
  auto acct = [&](const char* sub, json rivu) {
    return json{{"signer", "op"}, {"claims", c({{"iss", "@op"}, {"sub", std::string("@") + sub}, {"rivu", rivu}})}};
  };
  auto user = [&](const char* acc, const char* sub) {
    return json{{"signer", acc}, {"claims", c({{"iss", std::string("@") + acc}, {"sub", std::string("@") + sub}})}};
  };
  // a0 and a1 are two claims for the same account key and differ in the revocation of ua. Swapping
  // one for the other in the preloads changes the account without changing its identity.
  auto m = srv::testing::PyMint(
      {{"keys", {{"op", "operator"}, {"a", "account"}, {"b", "account"}, {"ua", "user"}, {"ub", "user"}}},
       {"jwts",
        {{"operator", {{"signer", "op"}, {"claims", c({{"iss", "@op"}, {"sub", "@op"}, {"name", "op"}})}}},
         {"a0", acct("a", json::object())},
         {"a1", acct("a", {{"revocations", {{"@ua", iat}}}})},
         {"b0", acct("b", json::object())},
         {"ua", user("a", "ua")},
         {"ub", user("b", "ub")}}}});
  if (m.is_discarded()) GTEST_SKIP() << "python3 with cryptography is needed to mint keys";
  auto tok = [&](const char* n) { return m["jwts"][n].get<std::string>(); };
  auto pub = [&](const char* n) { return m["keys"][n]["pub"].get<std::string>(); };
  // Builds a configuration whose preloads map an account's public key to one of the minted tokens.
  // The account and the token are named separately, so that account a can be given either a0 or
  // a1.
  auto conf = [&](std::vector<std::pair<const char*, const char*>> preloads) {
    std::string t = "host: 127.0.0.1\nport: -1\noperator: \"" + tok("operator") + "\"\nresolver: MEM\n"
                    "resolver_preload: {\n";
    for (auto& [acc, jwt] : preloads) t += "  " + pub(acc) + ": \"" + tok(jwt) + "\"\n";
    return t + "}\n";
  };
  auto s = Make(conf({{"a", "a0"}, {"b", "b0"}}));
  ASSERT_TRUE(s);
  // The server's INFO line carries a nonce, which the client signs with the user's seed to prove
  // it owns the key named in the token. Five characters, "INFO ", are cut off before the JSON is
  // parsed.
  auto login = [&](const char* u) {
    auto nc = net::DialTCP(s->Addr()->String(), base::DeadlineIn(5s));
    EXPECT_TRUE(nc.has_value());
    auto lc = std::make_unique<LineConn>(*nc);
    auto info = json::parse(lc->line().substr(5), nullptr, false);
    auto kp = torvan::broker::pkg::nkeys::KeyPair::FromSeed(m["keys"][u]["seed"].get<std::string>());
    auto sig = kp->Sign(info.value("nonce", ""));
    json connect = {{"verbose", false}, {"jwt", tok(u)}, {"sig", torvan::broker::pkg::nkeys::Base64URLEncode(*sig)}};
    lc->send("CONNECT " + connect.dump() + "\r\nPING\r\n");
    EXPECT_EQ(lc->line(), "PONG\r\n") << u;
    return lc;
  };
  auto ua = login("ua");
  auto ub = login("ub");

  // One reload makes both changes: a gets the claims that revoke ua, and b disappears. The two
  // users must be told different reasons, since ua still has an account while the account of ub is
  // gone.
  Write(conf({{"a", "a1"}}));
  auto e = s->Reload();
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(ua->line(), "-ERR 'User Authentication Revoked'\r\n");
  EXPECT_EQ(ub->line(), "-ERR 'Authorization Violation'\r\n");
  EXPECT_TRUE(logs->has("Reloaded: deleting account [removed]: \"" + pub("b") + "\""));
  // The deletion notice puts keys in quotes, so a key of a followed by a quote would mean that a
  // had been listed there as well.
  EXPECT_FALSE(logs->has(pub("a") + "\"")) << "account a is kept";
  auto a = s->accounts.Load(pub("a"));
  ASSERT_TRUE(a);
  // The account's own lock covers its claim fields; a shared hold is enough for reading.
  std::shared_lock<base::RWMutex> g(a->mu);
  EXPECT_EQ(a->claimJWT, tok("a1"));
}

// A reloaded certificate serves the connections made after the reload; those
// made before keep theirs.
TEST_F(Reload, NewCertificateForNewConnections) {
  for (const char* n : {"one", "two"})
    ASSERT_TRUE(srvtest::MakeCert(dir + "/" + n + ".key", dir + "/" + n + ".pem", std::string("/CN=") + n,
                                  "IP:127.0.0.1"));
  // The timeout is a parameter so the second configuration can change it together with the
  // certificate, which gives two separate notices from one reload.
  auto conf = [&](const char* n, const char* timeout = "1") {
    return "host: 127.0.0.1\nport: -1\ntls { cert_file: \"" + dir + "/" + n + ".pem\", key_file: \"" + dir + "/" +
           n + ".key\", timeout: " + timeout + " }\n";
  };
  auto s = Make(conf("one"));
  ASSERT_TRUE(s);
  // The context is handed to every connection made here, so it is shared and released with its
  // matching free function at the end of the test.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);  // only the name is looked at
  // A TLS client and the common name of the certificate it was shown.
  auto connect = [&](std::string& cn) {
    auto raw = net::DialTCP(s->Addr()->String(), base::DeadlineIn(5s));
    EXPECT_TRUE(raw.has_value());
    if (!raw) return std::unique_ptr<LineConn>();
    (*raw)->SetDeadline(base::DeadlineIn(5s));
    std::string info;  // read a byte at a time: nothing past it belongs to the plain text
    char ch;
    while (!info.ends_with("\r\n") && (*raw)->Read(std::span<char>(&ch, 1)).n == 1) info += ch;
    EXPECT_NE(info.find("\"tls_required\":true"), std::string::npos) << info;
    auto t = torvan::base::tls::Conn::Client(*raw, ctx.get(), "localhost");
    EXPECT_FALSE(t->Handshake());
    (*raw)->SetDeadline(base::kNoDeadline);
    auto peer = t->State().PeerCertificates;
    // Starts out empty, so a handshake that yields no peer certificate leaves `cn` empty and fails
    // the comparison instead of repeating the name from the previous call.
    char name[256] = "";
    if (!peer.empty())
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer[0].get()), NID_commonName, name, sizeof name);
    cn = name;
    auto c = std::make_unique<LineConn>(t);
    c->send("CONNECT {\"verbose\":false}\r\nPING\r\n");
    EXPECT_EQ(c->line(), "PONG\r\n");
    return c;
  };
  std::string cn;
  auto before = connect(cn);
  EXPECT_EQ(cn, "one");
  Write(conf("two", "2.5"));
  auto e = s->Reload();
  ASSERT_FALSE(e) << e.Text();
  EXPECT_TRUE(logs->has("[INF] Reloaded: tls = enabled"));
  EXPECT_TRUE(logs->has("[INF] Reloaded: tls timeout = 2.5"));
  auto after = connect(cn);
  EXPECT_EQ(cn, "two");
  // Both sessions are used once more: the one made under the old certificate must go on working
  // after the swap, not merely have been accepted.
  for (auto* c : {before.get(), after.get()}) {
    c->send("PING\r\n");
    EXPECT_EQ(c->line(), "PONG\r\n");
  }
}

TEST_F(Reload, ClusterPermissionChangeSendsInfoThenInterest) {
  auto s = Make(R"(
    host: 127.0.0.1
    port: -1
    cluster { listen: "127.0.0.1:-1", permissions { import: "keep.>", export: ">" } }
  )");
  ASSERT_TRUE(s);
  // Both subscriptions are in place before the route connects, but the import permission allows
  // only keep.>, so the peer may be told of keep.a and not of new.b.
  auto local = Client(*s);
  local->send("SUB keep.a 1\r\nSUB new.b 2\r\nPING\r\n");
  ASSERT_EQ(local->line(), "PONG\r\n");
  auto caddr = s->ClusterAddr();
  ASSERT_TRUE(caddr);
  auto rc = net::DialTCP(caddr->String(), base::DeadlineIn(5s));
  ASSERT_TRUE(rc.has_value());
  LineConn peer(*rc);
  ASSERT_EQ(peer.line().substr(0, 5), "INFO ");
  // The test plays the other server of the route by hand, sending the CONNECT and INFO a route
  // peer would send. The answer is the interest the present permissions let through.
  peer.send(R"(CONNECT {"name":"PEER","verbose":false,"protocol":1})"
            "\r\n"
            R"(INFO {"server_id":"PEER","host":"127.0.0.1","port":1,"proto":1})"
            "\r\n");
  EXPECT_EQ(peer.line(), "RS+ $G keep.a\r\n");
  Write(R"(
    host: 127.0.0.1
    port: -1
    cluster { listen: "127.0.0.1:-1", permissions { import: ["keep.>", "new.>"], export: ">" } }
  )");
  ASSERT_FALSE(s->Reload());
  std::string info = peer.line();
  // The server may send its own PING at any moment. It is answered and skipped, so that the order
  // of INFO and interest can be checked on the remaining lines.
  while (info == "PING\r\n") {
    peer.send("PONG\r\n");
    info = peer.line();
  }
  ASSERT_EQ(info.rfind("INFO ", 0), 0u) << info;
  EXPECT_NE(info.find("\"new.>\""), std::string::npos) << info;
  std::string next = peer.line();
  while (next == "PING\r\n") {
    peer.send("PONG\r\n");
    next = peer.line();
  }
  // The INFO must come first, because it carries the permissions that make the new interest valid.
  // The line after it is new.b, so keep.a, which the peer already knows, is not repeated ahead of
  // it.
  EXPECT_EQ(next, "RS+ $G new.b\r\n");
  EXPECT_TRUE(logs->has("Reloaded: cluster"));
}

// A file that cannot be opened reads as an empty string, which lets callers poll for a file that
// has not been written yet.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One reload per option kind, each on a server of its own: the notice names
// the key and the new value in its text form, and a kind that changes
// logging has the logger rebuilt (the closing notice goes to the log file
// of the new configuration) while any other kind leaves it alone.
TEST_F(Reload, EachOptionKindNamesItsNewValue) {
  namespace nkeys = torvan::broker::pkg::nkeys;
  // Real generated user keys, since an nkey user in the configuration is named by its public key
  // and the two cases need distinct ones.
  const std::string nk1 = nkeys::KeyPair::Create(nkeys::PrefixByte::User)->PublicKey();
  const std::string nk2 = nkeys::KeyPair::Create(nkeys::PrefixByte::User)->PublicKey();
  struct Case {
    std::string before, after;
    std::vector<std::string> notices;
    bool logging;
  };
  const std::string other = dir + "/other.log";
  // An empty `before` means the option starts at its default. Values are expected as the server
  // prints them, not as written: "90s" appears as 1m30s and "1500ms" as 1.5s. Notices for user
  // names, passwords and tokens end without a value, so no credential reaches the log.
  const Case cases[] = {
      {"", "trace: true", {"Reloaded: trace = true"}, true},
      {"", "trace_verbose: true", {"Reloaded: trace_verbose = true"}, true},
      {"", "debug: true", {"Reloaded: debug = true"}, true},
      {"logtime: true", "logtime: false", {"Reloaded: logtime = false"}, true},
      {"", "syslog: true", {"Reloaded: syslog = true"}, true},
      {"", "remote_syslog: \"udp://127.0.0.1:1\"", {"Reloaded: remote_syslog = udp://127.0.0.1:1"}, true},
      {"authorization { user: u1, password: p1, timeout: 1 }",
       "authorization { user: u2, password: p2, timeout: 2.5 }",
       {"Reloaded: authorization username", "Reloaded: authorization password",
        "Reloaded: authorization timeout = 2.5"},
       false},
      {"authorization { token: t1 }", "authorization { token: t2 }", {"Reloaded: authorization token"}, false},
      {"authorization { users = [ {user: u1, password: p1} ] }",
       "authorization { users = [ {user: u2, password: p2} ] }", {"Reloaded: authorization users"}, false},
      {"accounts { A { users = [ {user: u1, password: p1} ] } }",
       "accounts { A { users = [ {user: u1, password: p1} ] }, B {} }", {"Reloaded: accounts"}, false},
      {"authorization { users = [ {nkey: " + nk1 + "} ] }", "authorization { users = [ {nkey: " + nk2 + "} ] }",
       {"Reloaded: authorization nkey users"}, false},
      {"max_control_line: 1024", "max_control_line: 2048", {"Reloaded: max_control_line = 2048"}, false},
      {"max_payload: 1024", "max_payload: 2048", {"Reloaded: max_payload = 2048"}, false},
      {"ping_interval: \"2m\"", "ping_interval: \"90s\"", {"Reloaded: ping_interval = 1m30s"}, false},
      {"ping_max: 2", "ping_max: 3", {"Reloaded: ping_max = 3"}, false},
      {"write_deadline: \"2s\"", "write_deadline: \"1500ms\"", {"Reloaded: write_deadline = 1.5s"}, false},
      {"", "client_advertise: \"example.com:4333\"", {"Reload: client_advertise = example.com:4333"}, false},
      {"", "connect_error_reports: 5", {"Reloaded: connect_error_reports = 5"}, false},
      {"", "reconnect_error_reports: 7", {"Reloaded: reconnect_error_reports = 7"}, false},
      {"", "max_traced_msg_len: 10", {"Reloaded: max_traced_msg_len = 10"}, false},
      {"", "ports_file_dir: \"" + dir + "\"", {"Reloaded: ports_file_dir = " + dir}, false},
  };
  const std::string logFile = dir + "/server.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    // All cases use the same log path and earlier servers run until TearDown. Removing the file
    // and replacing `logs` before Make keeps a closing notice from an earlier case from passing
    // for this one.
    std::filesystem::remove(logFile);
    logs = std::make_shared<srvtest::Logs>();
    const std::string head = "host: 127.0.0.1\nport: -1\nlog_file: \"" + logFile + "\"\n";
    auto s = Make(head + c.before + "\n");
    ASSERT_TRUE(s);
    Write(head + c.after + "\n");
    ASSERT_FALSE(s->Reload());
    for (const auto& n : c.notices) EXPECT_TRUE(logs->has("[INF] " + n)) << n;
    // Make installs the in-memory logger although the configuration names a log file. Only a
    // rebuild of the logger during the reload switches output to that file, so the closing notice
    // must be in the file when `logging` is set and in memory otherwise.
    EXPECT_EQ(logs->has("Reloaded server configuration"), !c.logging);
    EXPECT_EQ(ReadAll(logFile).find("Reloaded server configuration") != std::string::npos, c.logging);
  }

  // A new log file: the closing notice is its first line.
  logs = std::make_shared<srvtest::Logs>();
  auto s = Make("host: 127.0.0.1\nport: -1\n");
  ASSERT_TRUE(s);
  Write("host: 127.0.0.1\nport: -1\nlog_file: \"" + other + "\"\n");
  ASSERT_FALSE(s->Reload());
  // The notice about the new log file still goes to the old logger: changes are applied first and
  // the logger is rebuilt afterwards, before the closing notice.
  EXPECT_TRUE(logs->has("[INF] Reloaded: log_file = " + other));
  EXPECT_NE(ReadAll(other).find("Reloaded server configuration"), std::string::npos);
}

// The process identifier file: written at start, written again at its new
// path by a reload, left alone (and not logged) when the path is removed,
// and a path that cannot be written is an error in the log, not a stop.
TEST_F(Reload, PidFileFollowsTheConfiguration) {
  const std::string first = dir + "/first.pid", second = dir + "/second.pid";
  const std::string pid = std::to_string(::getpid());
  auto s = Make("host: 127.0.0.1\nport: -1\npid_file: \"" + first + "\"\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadAll(first), pid) << "the identifier in decimal, without a line end";
  Write("host: 127.0.0.1\nport: -1\npid_file: \"" + second + "\"\n");
  ASSERT_FALSE(s->Reload());
  EXPECT_EQ(ReadAll(second), pid);
  // The file must give no read, write or execute permission to users outside its owner and group.
  EXPECT_EQ(std::filesystem::status(second).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
  EXPECT_TRUE(logs->has("[INF] Reloaded: pid_file = " + second));

  logs = std::make_shared<srvtest::Logs>();
  // The server already exists, so a fresh log has to be installed by hand. Without it the pid_file
  // notice of the previous reload would make the negative check fail.
  s->SetLogger(logs, false, false);
  Write("host: 127.0.0.1\nport: -1\n");
  ASSERT_FALSE(s->Reload());
  EXPECT_FALSE(logs->has("pid_file"));
  EXPECT_TRUE(logs->has("Reloaded server configuration"));

  const std::string bad = dir + "/missing/dir/x.pid";
  Write("host: 127.0.0.1\nport: -1\npid_file: \"" + bad + "\"\n");
  // Reload reports success although the file cannot be written, so the error has to be looked for
  // in the log.
  ASSERT_FALSE(s->Reload());
  EXPECT_TRUE(logs->has("[ERR] Failed to write pidfile: open " + bad + ": No such file or directory"));
  EXPECT_TRUE(s->ReadyForConnections(1s));
}

// The ports file leaves the old directory and is written in the new one.
TEST_F(Reload, PortsFileMovesWithItsDirectory) {
  const std::string one = dir + "/one", two = dir + "/two";
  std::filesystem::create_directories(one);
  std::filesystem::create_directories(two);
  // Matches on the extension, so the test need not know how the server composes the file name.
  auto portsFiles = [](const std::string& d) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(d))
      if (e.path().extension() == ".ports") out.push_back(e.path().string());
    return out;
  };
  auto s = Make("host: 127.0.0.1\nport: -1\nports_file_dir: \"" + one + "\"\n");
  ASSERT_TRUE(s);
  ASSERT_TRUE(Eventually([&] { return portsFiles(one).size() == 1; }));
  Write("host: 127.0.0.1\nport: -1\nports_file_dir: \"" + two + "\"\n");
  ASSERT_FALSE(s->Reload());
  // Checked without polling: the old file must be gone by the time Reload returns.
  EXPECT_TRUE(portsFiles(one).empty());
  // Waits for content as well as for the file, since a reader can catch it after it is created and
  // before it is filled.
  ASSERT_TRUE(Eventually([&] { return portsFiles(two).size() == 1 && !ReadAll(portsFiles(two)[0]).empty(); }));
  auto ports = json::parse(ReadAll(portsFiles(two)[0]), nullptr, false);
  ASSERT_TRUE(ports.is_object()) << ReadAll(portsFiles(two)[0]);
  EXPECT_NE(ports.dump().find(s->Addr()->String()), std::string::npos) << ports.dump();
}

// A route taken out of the configuration is closed and not dialled again;
// put back, it is dialled.
TEST_F(Reload, RoutesRemovedAndAdded) {
  // The peer starts first because it listens on a port chosen by the system, and the route's URL
  // can be written only once that port is known.
  auto peer = Make("host: 127.0.0.1\nport: -1\ncluster { listen: \"127.0.0.1:-1\" }\n");
  ASSERT_TRUE(peer);
  const std::string route = "rivu://" + peer->ClusterAddr()->String();
  const std::string withRoute =
      "host: 127.0.0.1\nport: -1\ncluster { listen: \"127.0.0.1:-1\", routes = [\"" + route + "\"] }\n";
  const std::string without = "host: 127.0.0.1\nport: -1\ncluster { listen: \"127.0.0.1:-1\" }\n";
  auto s = Make(withRoute);
  ASSERT_TRUE(s);
  // Each server counts the route for itself, so both counts are awaited before the configuration
  // changes.
  ASSERT_TRUE(Eventually([&] { return s->NumRoutes() == 1 && peer->NumRoutes() == 1; }));
  Write(without);
  ASSERT_FALSE(s->Reload());
  EXPECT_TRUE(logs->has("[INF] Removed route " + route));
  EXPECT_TRUE(logs->has("[INF] Reloaded: cluster routes"));
  ASSERT_TRUE(Eventually([&] { return s->NumRoutes() == 0 && peer->NumRoutes() == 0; }));
  base::SleepFor(1500ms);  // past a reconnect delay: nobody dials again
  EXPECT_EQ(s->NumRoutes(), 0);
  Write(withRoute);
  ASSERT_FALSE(s->Reload());
  EXPECT_TRUE(Eventually([&] { return s->NumRoutes() == 1 && peer->NumRoutes() == 1; }));
}

// Limits lowered by a reload hold for the clients already connected, not
// only for new ones; a trace switched on by a reload traces the clients
// already connected, and a change of the log time alone does not.
TEST_F(Reload, LimitsAndTracingReachConnectedClients) {
  const std::string logFile = dir + "/server.log";
  const std::string head = "host: 127.0.0.1\nport: -1\nlog_file: \"" + logFile + "\"\n";
  auto s = Make(head + "max_payload: 1024\nmax_control_line: 1024\n");
  ASSERT_TRUE(s);
  // Three connections opened under the old limits, one for each behaviour, so a protocol error on
  // one cannot disturb the next check.
  auto payload = Client(*s);
  auto control = Client(*s);
  auto traced = Client(*s);
  Write(head + "max_payload: 16\nmax_control_line: 64\n");
  ASSERT_FALSE(s->Reload());

  // 17 bytes is one more than the new limit of 16 and far below the 1024 in force when this client
  // connected, so the refusal shows that the new limit is used.
  payload->send("PUB a 17\r\n" + std::string(17, 'x') + "\r\n");
  EXPECT_EQ(payload->line(), "-ERR 'Maximum Payload Violation'\r\n");
  // The limit holds for a control line still without its end.
  control->send("PUB " + std::string(80, 's'));
  EXPECT_EQ(control->line(), "-ERR 'maximum control line exceeded'\r\n");
  auto fresh = net::DialTCP(s->Addr()->String(), base::DeadlineIn(5s));
  ASSERT_TRUE(fresh.has_value());
  LineConn fc(*fresh);
  EXPECT_NE(fc.line().find("\"max_payload\":16"), std::string::npos);

  // Each new file repeats the earlier settings, because a reload compares whole configurations and
  // a line left out would itself be a change. Here only logtime differs: the logger is rebuilt,
  // but tracing stays off.
  Write(head + "max_payload: 16\nmax_control_line: 64\nlogtime: false\n");
  ASSERT_FALSE(s->Reload());
  traced->send("PUB untraced 1\r\nx\r\nPING\r\n");
  ASSERT_EQ(traced->line(), "PONG\r\n");
  Write(head + "max_payload: 16\nmax_control_line: 64\nlogtime: false\ntrace: true\n");
  ASSERT_FALSE(s->Reload());
  traced->send("PUB now.traced 1\r\nx\r\nPING\r\n");
  ASSERT_EQ(traced->line(), "PONG\r\n");
  ASSERT_TRUE(Eventually([&] { return ReadAll(logFile).find("now.traced") != std::string::npos; }));
  // Looked for only after "now.traced" has reached the file. The other message was published
  // earlier, so its trace would already be there if it had been made.
  EXPECT_EQ(ReadAll(logFile).find("untraced"), std::string::npos);
}

TEST_F(Reload, OptionReadersRaceReloads) {
  auto s = Make("host: 127.0.0.1\nport: -1\nmax_payload: 1000\n");
  ASSERT_TRUE(s);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> seen{0};
  base::WaitGroup readers;
  for (int i = 0; i < 4; i++) {
    readers.Add();
    // Copied into the thread's closure, as the loop variable ends with each round while the reader
    // goes on using the connection.
    std::shared_ptr<LineConn> c = Client(*s);
    base::Go([&, c] {
      while (!stop.load()) {
        // Both values are read from one record taken once, so they belong to the same
        // configuration even when a reload replaces the server's record in between.
        auto o = s->getOpts();
        seen += o->MaxPayload + o->MaxConn;
        c->send("PUB x 1\r\na\r\n");  // the read path checks the payload limit
        srv::HTTPRequest r;
        srv::HTTPResponse w;
        r.path = "/varz";
        s->HandleVarz(r, w);
        base::Yield();
      }
      readers.Done();
    });
  }
  for (int i = 0; i < 20; i++) {
    // Two options change together in nearly every round; in round 0 max_payload stays at 1000 and
    // only max_connections moves. The limit of at least 100 leaves room for the four readers, so
    // none is closed as surplus.
    Write("host: 127.0.0.1\nport: -1\nmax_payload: " + std::to_string(1000 + i) + "\nmax_connections: " +
          std::to_string(100 + i) + "\n");
    ASSERT_FALSE(s->Reload());
  }
  stop = true;
  readers.Wait();
  EXPECT_GT(seen.load(), 0);
  // The last round has i = 19, so the record left in force must hold 1000 + 19.
  EXPECT_EQ(s->getOpts()->MaxPayload, 1019);
}

}  // namespace
