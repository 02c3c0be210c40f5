// Operator mode in a message server of its own (vuzivo_server -c): accounts
// preloaded into the in-memory resolver, clients admitted by user JWTs and a
// signature over the nonce, both minted by an independent Python tool, the
// claims' permissions enforced, and every kind of bad credential refused.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "broker/server/vuzivo/server/jwt_testing.h"
#include "proc.h"
#include "vuzivo_raw.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using torvan::broker::server::vuzivo::server::testing::PyMint;
using torvan::testing::FreePorts;
using torvan::testing::Proc;
using torvan::testing::Raw;
using torvan::testing::VuzivoServer;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each login's nonce is signed by a Python process of its own, which can take
// seconds to start on a loaded machine: longer than the default time a
// server gives a connection to log in.
const char* kLoginTime = "authorization { timeout: 10 }\n";

class OperatorProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(VuzivoServer())) GTEST_SKIP() << "vuzivo_server not built";
    dir_ = fs::temp_directory_path() / ("torvan-operator-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Connects with the user JWT, signing the nonce of the server's INFO with
  // `seed` (or signing `signText` instead, for a wrong signature).
  std::unique_ptr<Raw> connectJWT(int port, const std::string& jwt, const std::string& seed,
                                  const std::string& signText = "") {
    auto r = std::make_unique<Raw>(port);
    EXPECT_TRUE(r->ok());
    auto info = json::parse(r->info().substr(5), nullptr, false);
    EXPECT_TRUE(info.is_object() && info.contains("nonce")) << info.dump();
    std::string nonce = info.is_object() ? info.value("nonce", "") : "";
    auto sig = PyMint({{"sigs", {{"n", {{"seed", seed}, {"data", signText.empty() ? nonce : signText}}}}}});
    EXPECT_FALSE(sig.is_discarded());
    json c = {{"verbose", false}, {"jwt", jwt}, {"sig", sig.is_discarded() ? "" : sig["sigs"]["n"]}};
    r->send("CONNECT " + c.dump() + "\r\nPING\r\n");
    return r;
  }

  fs::path dir_;
};

TEST_F(OperatorProcess, UserJWTsAdmittedWithTheirPermissionsAndBadCredentialsRefused) {
  int64_t now = nowUnix();
  auto claims = [&](json c) {
    c["iat"] = now - 5;
    c["jti"] = "t" + std::to_string(c.dump().size());
    return c;
  };
  auto user = [&](const char* signer, const char* iss, const char* sub, json extra = json::object()) {
    json c = {{"iss", std::string("@") + iss}, {"sub", std::string("@") + sub}};
    c.update(extra);
    return json{{"signer", signer}, {"claims", claims(c)}};
  };
  auto with = [](json a, const json& b) {
    a.update(b);
    return a;
  };
  json rivuPerms = {{"rivu", {{"pub", {{"allow", {"allowed.>"}}}}, {"sub", {{"allow", {"allowed.>"}}}}}}};
  json req = {
      {"keys",
       {{"op", "operator"}, {"op2", "operator"}, {"acc", "account"}, {"ask", "account"}, {"ask2", "account"},
        {"acc2", "account"}, {"acc3", "account"}, {"acc4", "account"}, {"u", "user"}, {"u2", "user"}, {"u3", "user"}}},
      {"jwts",
       {{"operator", {{"signer", "op"}, {"claims", claims({{"iss", "@op"}, {"sub", "@op"}, {"name", "op"}})}}},
        {"account",
         {{"signer", "op"},
          {"claims", claims({{"iss", "@op"},
                             {"sub", "@acc"},
                             {"rivu", {{"signing_keys", {"@ask"}}, {"revocations", {{"@u3", now - 5}}}}}})}}},
        // Signed by an operator the server does not trust.
        {"account2", {{"signer", "op2"}, {"claims", claims({{"iss", "@op2"}, {"sub", "@acc2"}})}}},
        // Expires while the test runs, late enough for a login on a loaded
        // machine, where minting and each nonce signature take seconds.
        {"account3", {{"signer", "op"}, {"claims", claims({{"iss", "@op"}, {"sub", "@acc3"}, {"exp", now + 10}})}}},
        // Preloaded, but expired: reported at start.
        {"account4", {{"signer", "op"}, {"claims", claims({{"iss", "@op"}, {"sub", "@acc4"}, {"exp", now - 5}})}}},
        {"user", user("acc", "acc", "u", rivuPerms)},
        {"userBySigningKey", user("ask", "ask", "u2", {{"rivu", {{"issuer_account", "@acc"}}}})},
        {"forged", with(user("acc", "acc", "u"), json{{"sig", "bad"}})},
        {"algNone", with(user("acc", "acc", "u"), json{{"header", {{"typ", "JWT"}, {"alg", "none"}}}})},
        {"algOther", with(user("acc", "acc", "u"), json{{"header", {{"typ", "JWT"}, {"alg", "ed25519"}}}})},
        {"typOther", with(user("acc", "acc", "u"), json{{"header", {{"typ", "JOSE"}, {"alg", "ed25519-nkey"}}}})},
        {"deepHeader", with(user("acc", "acc", "u"), json{{"header_raw", std::string(100000, '[') +
                                                                          std::string(100000, ']')}})},
        {"byUserKey", user("u", "u", "u")},
        {"untrustedAccount", user("acc2", "acc2", "u")},
        {"expired", user("acc", "acc", "u", {{"exp", now - 1}})},
        {"notYet", user("acc", "acc", "u", {{"nbf", now + 600}})},
        {"revoked", user("acc", "acc", "u3")},
        {"unknownSigner", user("ask2", "ask2", "u2", {{"rivu", {{"issuer_account", "@acc"}}}})},
        {"expiringAccount", user("acc3", "acc3", "u")}}}};
  json m = PyMint(req);
  if (m.is_discarded()) GTEST_SKIP() << "python3 with cryptography is needed to mint keys";
  auto tok = [&](const char* n) { return m["jwts"][n].get<std::string>(); };
  auto pub = [&](const char* n) { return m["keys"][n]["pub"].get<std::string>(); };
  auto seed = [&](const char* n) { return m["keys"][n]["seed"].get<std::string>(); };

  {
    std::ofstream f(dir_ / "op.jwt");
    f << tok("operator") << "\n";
  }
  int port = FreePorts(1)[0];
  {
    std::ofstream f(dir_ / "op.conf");
    f << kLoginTime << "host: 127.0.0.1\nport: " << port << "\nmax_control_line: 1MB\noperator: \"" << (dir_ / "op.jwt").string()
      << "\"\nresolver: MEM\nresolver_preload: {\n  " << pub("acc") << ": \"" << tok("account") << "\"\n  "
      << pub("acc2") << ": \"" << tok("account2") << "\"\n  " << pub("acc3") << ": \"" << tok("account3")
      << "\"\n  " << pub("acc4") << ": \"" << tok("account4") << "\"\n}\n";
  }
  auto s = std::make_unique<Proc>(dir_, std::vector<std::string>{"-c", "op.conf", "-D"},
                                  std::map<std::string, std::string>{}, std::vector<int>{}, VuzivoServer());
  ASSERT_TRUE(s->WaitFor("Server is ready")) << s->err();
  // Connected before its account expires; closed when it does. The first
  // login, so that only the mint, the start and one signature come between
  // the claims' time and the login.
  auto soon = connectJWT(port, tok("expiringAccount"), seed("u"));
  ASSERT_EQ(soon->line(), "PONG\r\n") << s->err() << "login " << nowUnix() - now
                                      << " s after the claims were made";
  EXPECT_TRUE(s->WaitFor("Account [" + pub("acc4") + "] has validation issues:", 5s)) << s->err();
  EXPECT_TRUE(s->WaitFor("  - claim is expired", 5s)) << s->err();

  // Admitted: the claims' permissions hold.
  auto c = connectJWT(port, tok("user"), seed("u"));
  ASSERT_EQ(c->line(), "PONG\r\n") << s->err();
  c->send("SUB allowed.x 1\r\nPUB allowed.x 2\r\nhi\r\nPING\r\n");
  EXPECT_EQ(c->line(), "MSG allowed.x 1 2\r\n");
  EXPECT_EQ(c->line(), "hi\r\n");
  EXPECT_EQ(c->line(), "PONG\r\n");
  c->send("PUB denied.x 2\r\nhi\r\nPING\r\n");
  EXPECT_EQ(c->line(), "-ERR 'Permissions Violation for Publish to \"denied.x\"'\r\n");
  EXPECT_EQ(c->line(), "PONG\r\n");
  c->send("SUB denied.y 2\r\nPING\r\n");
  EXPECT_EQ(c->line(), "-ERR 'Permissions Violation for Subscription to \"denied.y\"'\r\n");
  EXPECT_EQ(c->line(), "PONG\r\n");
  // A user issued by one of the account's signing keys.
  auto sk = connectJWT(port, tok("userBySigningKey"), seed("u2"));
  EXPECT_EQ(sk->line(), "PONG\r\n") << s->err();

  struct Refusal {
    const char* jwt;
    const char* seed;
    std::string signText;
    std::string debugLine;
  };
  const std::vector<Refusal> refusals = {
      {"forged", "u", "", "User JWT not valid: jwt: claim failed signature verification"},
      {"algNone", "u", "", "User JWT not valid: jwt: invalid header"},
      {"algOther", "u", "", "User JWT not valid: jwt: invalid header"},
      {"typOther", "u", "", "User JWT not valid: jwt: invalid header"},
      {"deepHeader", "u", "", "User JWT not valid: jwt: invalid header"},
      {"byUserKey", "u", "", "User JWT not valid: jwt: invalid claims: issuer is not a valid key for user claims"},
      {"untrustedAccount", "u", "", "Account JWT lookup error: account validation failed"},
      {"expired", "u", "", "User JWT no longer valid: {Issues:[{Description:claim is expired"},
      {"notYet", "u", "", "User JWT no longer valid: {Issues:[{Description:claim is not yet valid"},
      {"revoked", "u3", "", "User authentication revoked"},
      {"unknownSigner", "u2", "", "User JWT issuer is not known"},
      {"user", "u", "not the nonce", "Signature not verified"},
      {"user", "u2", "", "Signature not verified"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.jwt + std::string(" ") + r.debugLine);
    auto bad = connectJWT(port, tok(r.jwt), seed(r.seed), r.signText);
    EXPECT_EQ(bad->line(), "-ERR 'Authorization Violation'\r\n");
    EXPECT_TRUE(s->WaitFor(r.debugLine, 5s)) << s->err();
  }
  auto noJWT = std::make_unique<Raw>(port);
  (void)noJWT->info();
  noJWT->send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  EXPECT_EQ(noJWT->line(), "-ERR 'Authorization Violation'\r\n");
  EXPECT_TRUE(s->WaitFor("Authentication requires a user JWT", 5s)) << s->err();

  // The account's expiry closes its connection; later users are refused.
  EXPECT_EQ(soon->line(15s), "-ERR 'Account Authentication Expired'\r\n") << s->err();
  auto late = connectJWT(port, tok("expiringAccount"), seed("u"));
  EXPECT_EQ(late->line(), "-ERR 'Authorization Violation'\r\n");
  EXPECT_TRUE(s->WaitFor("Account JWT lookup error: account expired", 5s)) << s->err();

  // The first user is still served.
  c->send("PING\r\n");
  EXPECT_EQ(c->line(), "PONG\r\n");
  s->Signal(SIGTERM);
  EXPECT_EQ(s->Wait(), 0) << s->err();
  EXPECT_EQ(s->err().find(seed("u")), std::string::npos);
}

}  // namespace

namespace {

// Claims updates published on the system account's update subject: one
// signed by the operator changes the account's limits on its live
// connections; a forged one, or one for another account, changes nothing.
TEST_F(OperatorProcess, ClaimsUpdatesOnTheSystemSubjectAreVerified) {
  int64_t now = nowUnix();
  auto acct = [&](const char* sub, int64_t iat, json rivu = json::object(), json extra = json::object()) {
    json c = {{"iss", "@op"}, {"sub", std::string("@") + sub}, {"iat", iat}, {"jti", std::string(sub) +
                                                                                       std::to_string(iat)}};
    if (!rivu.empty()) c["rivu"] = rivu;
    json j = {{"signer", "op"}, {"claims", c}};
    j.update(extra);
    return j;
  };
  auto user = [&](const char* iss, const char* sub) {
    return json{{"signer", iss},
                {"claims", {{"iss", std::string("@") + iss}, {"sub", std::string("@") + sub}, {"iat", now - 5},
                            {"jti", std::string("u") + sub}}}};
  };
  json small = {{"limits", {{"payload", 4}}}};
  json req = {{"keys", {{"op", "operator"}, {"sys", "account"}, {"acc", "account"}, {"acc2", "account"},
                        {"su", "user"}, {"u", "user"}}},
              {"jwts",
               {{"operator", {{"signer", "op"}, {"claims", {{"iss", "@op"}, {"sub", "@op"}, {"iat", now - 5}}}}},
                {"sys", acct("sys", now - 5)},
                {"acc", acct("acc", now - 5)},
                {"acc2", acct("acc2", now - 5)},
                {"sysUser", user("sys", "su")},
                {"user", user("acc", "u")},
                {"forged", acct("acc", now - 3, small, {{"sig", "bad"}})},
                {"otherAccount", acct("acc2", now - 2, small)},
                {"update", acct("acc", now - 1, small)}}}};
  json m = PyMint(req);
  if (m.is_discarded()) GTEST_SKIP() << "python3 with cryptography is needed to mint keys";
  auto tok = [&](const char* n) { return m["jwts"][n].get<std::string>(); };
  auto pub = [&](const char* n) { return m["keys"][n]["pub"].get<std::string>(); };
  auto seed = [&](const char* n) { return m["keys"][n]["seed"].get<std::string>(); };
  std::ofstream(dir_ / "op.jwt") << tok("operator") << "\n";
  int port = FreePorts(1)[0];
  {
    std::ofstream f(dir_ / "sys.conf");
    f << kLoginTime << "host: 127.0.0.1\nport: " << port << "\noperator: \"" << (dir_ / "op.jwt").string()
      << "\"\nsystem_account: " << pub("sys") << "\nresolver: MEM\nresolver_preload: {\n";
    for (const char* a : {"sys", "acc", "acc2"}) f << "  " << pub(a) << ": \"" << tok(a) << "\"\n";
    f << "}\n";
  }
  auto s = std::make_unique<Proc>(dir_, std::vector<std::string>{"-c", "sys.conf", "-D"},
                                  std::map<std::string, std::string>{}, std::vector<int>{}, VuzivoServer());
  ASSERT_TRUE(s->WaitFor("Server is ready")) << s->err();

  auto c = connectJWT(port, tok("user"), seed("u"));
  ASSERT_EQ(c->line(), "PONG\r\n") << s->err();
  auto admin = connectJWT(port, tok("sysUser"), seed("su"));
  ASSERT_EQ(admin->line(), "PONG\r\n") << s->err();
  auto publishes = [&](const std::string& payload) {
    c->send("PUB x " + std::to_string(payload.size()) + "\r\n" + payload + "\r\nPING\r\n");
    return c->line() == "PONG\r\n";
  };
  auto update = [&](const char* jwt) {
    std::string t = tok(jwt);
    admin->send("PUB $SYS.ACCOUNT." + pub("acc") + ".CLAIMS.UPDATE " + std::to_string(t.size()) + "\r\n" + t +
                "\r\nPING\r\n");
    ASSERT_EQ(admin->line(), "PONG\r\n");
  };
  ASSERT_TRUE(publishes("ten bytes!"));
  for (const char* ignored : {"forged", "otherAccount"}) {
    SCOPED_TRACE(ignored);
    update(ignored);
    EXPECT_TRUE(publishes("ten bytes!")) << s->err();
  }
  update("update");
  c->send("PUB x 10\r\nten bytes!\r\n");
  EXPECT_EQ(c->line(), "-ERR 'Maximum Payload Violation'\r\n") << s->err();
  s->Signal(SIGTERM);
  EXPECT_EQ(s->Wait(), 0) << s->err();
}

}  // namespace
