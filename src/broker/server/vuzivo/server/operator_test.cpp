/*
 * Exercises reading operator JWTs, the checks on operator options, the parsing of trusted key
 * texts, and the notices a server logs at start. The file-based tests share one set of keys and
 * one operator JWT, minted once per process through Python, and are skipped when minting is not
 * possible. Their fixture gives each test a scratch directory and removes it afterwards. The last
 * test signs its own claims in C++, so it runs without Python, and compares the log of a started
 * node line by line.
 */
#include "broker/server/vuzivo/server/operator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/server/vuzivo/server/jwt_testing.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/resolver.h"
#include "broker/server/vuzivo/server/server.h"
#include "link_test_util.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The strings are filled from `m` and stay empty when minting failed, so test `m.is_discarded()`
// before using them.
struct Minted {
  json m;
  std::string op, sk1, sk2, jwt, seed;
};

// Mints on the first call and returns the same object afterwards; it lives until the process ends,
// so references to it stay valid. The operator JWT is signed by its own key `op` and lists `sk1`
// and `sk2` as signing keys, in that order, which the order checks below rely on.
const Minted& minted() {
  static Minted* v = [] {
    auto* x = new Minted;
    x->m = srv::testing::PyMint(
        {{"keys", {{"op", "operator"}, {"sk1", "operator"}, {"sk2", "operator"}}},
         {"jwts",
          {{"op",
            {{"signer", "op"},
             {"claims", {{"iss", "@op"}, {"sub", "@op"}, {"iat", 1}, {"rivu", {{"signing_keys", {"@sk1", "@sk2"}}}}}}}}}}});
    if (!x->m.is_discarded()) {
      x->op = x->m["keys"]["op"]["pub"];
      x->sk1 = x->m["keys"]["sk1"]["pub"];
      x->sk2 = x->m["keys"]["sk2"]["pub"];
      x->seed = x->m["keys"]["op"]["seed"];
      x->jwt = x->m["jwts"]["op"];
    }
    return x;
  }();
  return *v;
}

class OperatorFiles : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs, with `dir_` empty; that
  // is why it tests `dir_` before removing anything.
  void SetUp() override {
    if (minted().m.is_discarded()) GTEST_SKIP() << "python3 with cryptography is needed to mint keys";
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("vuzivo-op-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(OperatorFiles, JWTFromDecoratedFileInlineTextOrPlainFile) {
  const auto& k = minted();
  // The seed block comes second, so this text passes only if the reader stops at the first block.
  std::string decorated = "-----BEGIN OPERATOR JWT-----\n" + k.jwt +
                          "\n------END OPERATOR JWT------\n\n"
                          "************************* IMPORTANT *************************\n"
                          "-----BEGIN OPERATOR NKEY SEED-----\n" +
                          k.seed + "\n------END OPERATOR NKEY SEED------\n";
  // Both files are written while the list is built. The third entry is the JWT itself, which names
  // no readable file and so takes the inline path.
  for (const std::string& text : {write("dec.jwt", decorated), write("plain.jwt", k.jwt + "\n"), k.jwt}) {
    auto c = srv::ReadOperatorJWT(text);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->Subject, k.op);
    EXPECT_EQ((*c)->SigningKeys, (std::vector<std::string>{k.sk1, k.sk2}));
  }
  // A missing file whose name is no JWT gives the read error.
  auto missing = srv::ReadOperatorJWT((dir_ / "nope.jwt").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("nope.jwt"), std::string::npos) << missing.error().Text();
  // A file that does not decode.
  EXPECT_FALSE(srv::ReadOperatorJWT(write("junk.jwt", "eyJnot.a.jwt")));

  // The length must survive the wipe: six bytes in, six 'x' out.
  std::string buf = "SOSEED";
  srv::wipeSlice(buf);
  EXPECT_EQ(buf, "xxxxxx");
}

TEST_F(OperatorFiles, TrustedOperatorRulesInOrderAndKeyOrder) {
  const auto& k = minted();
  auto claims = *srv::ReadOperatorJWT(k.jwt);
  // Builds a fresh record that satisfies every rule, so each case below breaks just what it sets
  // and leaves nothing behind for the next. The claims object itself is shared by all of them.
  auto base = [&] {
    srv::Options o;
    o.TrustedOperators = {claims};
    o.AccountResolver = std::make_shared<srv::MemAccResolver>();
    return o;
  };
  struct Case {
    std::function<void(srv::Options&)> f;
    std::string err;
  } cases[] = {
      // New accounts allowed comes first even when the others fail too.
      {[](srv::Options& o) {
         o.AllowNewAccounts = true;
         o.AccountResolver = nullptr;
         o.TrustedKeys = {"X"};
       },
       "operators do not allow dynamic creation of new accounts"},
      {[](srv::Options& o) { o.AccountResolver = nullptr; }, "operators require an account resolver to be configured"},
      {[](srv::Options& o) { o.Accounts = {srv::NewAccount("A")}; },
       "operators do not allow Accounts to be configured directly"},
      {[](srv::Options& o) { o.Users = {std::make_shared<srv::User>()}; },
       "operators do not allow users to be configured directly"},
      {[](srv::Options& o) { o.Nkeys = {std::make_shared<srv::NkeyUser>()}; },
       "operators do not allow users to be configured directly"},
      {[&k](srv::Options& o) { o.TrustedKeys = {k.op}; }, "conflicting options for 'TrustedKeys' and 'TrustedOperators'"},
  };
  for (auto& c : cases) {
    auto o = base();
    c.f(o);
    // Compares the whole text, so a case fails if a different rule answers first.
    EXPECT_EQ(srv::validateTrustedOperators(o).Text(), c.err);
  }
  // The unchanged record passes, and the keys arrive with the operator's own key first and its
  // signing keys after it in claim order.
  auto o = base();
  EXPECT_FALSE(srv::validateTrustedOperators(o));
  EXPECT_EQ(o.TrustedKeys, (std::vector<std::string>{k.op, k.sk1, k.sk2}));
  // Without operators the rules do not apply: this record has no resolver and still passes.
  srv::Options none;
  EXPECT_FALSE(srv::validateTrustedOperators(none));
}

TEST_F(OperatorFiles, TrustedKeyTextsAndIssuers) {
  const auto& k = minted();
  // Leading, trailing and mixed white space only separates keys. Further down, blank text gives
  // none, and one bad key voids the whole text even though the first key is good.
  EXPECT_EQ(srv::checkTrustedKeyString(" " + k.op + "\n\t" + k.sk1 + " "), (std::vector<std::string>{k.op, k.sk1}));
  EXPECT_FALSE(srv::checkTrustedKeyString("   "));
  EXPECT_FALSE(srv::checkTrustedKeyString(k.op + " OABC"));

  // With no trusted keys the empty issuer is accepted and a real operator key is not; the server
  // with a key list below shows the reverse.
  auto plain = srv::NewServer(std::make_shared<srv::Options>());
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)->isTrustedIssuer(""));
  EXPECT_FALSE((*plain)->isTrustedIssuer(k.op));

  auto o = std::make_shared<srv::Options>();
  // Only the operator key is listed, with no claims to bring in its signing keys, so `sk1` stays
  // untrusted.
  o->TrustedKeys = {k.op};
  auto trusted = srv::NewServer(o);
  ASSERT_TRUE(trusted) << trusted.error().Text();
  EXPECT_TRUE((*trusted)->isTrustedIssuer(k.op));
  EXPECT_FALSE((*trusted)->isTrustedIssuer(""));
  EXPECT_FALSE((*trusted)->isTrustedIssuer(k.sk1));
}

// The start names each trusted operator, its times in local time, and
// warns while no system account is set. Keys and claims are made here with
// the code's own signer: the decoding is tested elsewhere.
TEST(TrustedOperatorNotices, EachOperatorAndTheSystemAccountWarning) {
  namespace nkeys = torvan::broker::pkg::nkeys;
  // The notices print local time, so the zone must be fixed before the node starts or the expected
  // texts would vary by machine.
  setenv("TZ", "UTC", 1);
  tzset();
  auto op = nkeys::KeyPair::Create(nkeys::PrefixByte::Operator);
  auto sys = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  ASSERT_TRUE(op && sys);
  // The times are picked to be checked by hand: 1700000000 is 2023-11-14 22:13:20 UTC and
  // 1800000000 is 2027-01-15 08:00:00 UTC. The quotes in the name test escaping.
  auto opJWT = srv::SignJWT(json{{"iss", op->PublicKey()}, {"sub", op->PublicKey()}, {"name", "ops \"main\""},
                                 {"aud", "sys-a"}, {"iat", 1700000000}, {"exp", 1800000000}}.dump(), *op);
  auto sysJWT = srv::SignJWT(json{{"iss", op->PublicKey()}, {"sub", sys->PublicKey()}, {"iat", 1}}.dump(), *op);
  ASSERT_TRUE(opJWT && sysJWT);
  auto claims = srv::DecodeOperatorClaims(*opJWT);
  ASSERT_TRUE(claims) << claims.error().Text();

  for (bool withSystemAccount : {false, true}) {
    SCOPED_TRACE(withSystemAccount);
    auto o = std::make_shared<srv::Options>();
    o->Host = "127.0.0.1";
    // This is kRandomPort, which avoids a clash with a server already on the default port.
    o->Port = -1;
    o->NoSigs = true;
    o->TrustedOperators = {*claims};
    auto mem = std::make_shared<srv::MemAccResolver>();
    // An error converts to true, so ASSERT_FALSE means the store succeeded. The account JWT must
    // be stored before the start, under the same key that SystemAccount names.
    ASSERT_FALSE(mem->Store(sys->PublicKey(), *sysJWT));
    o->AccountResolver = mem;
    if (withSystemAccount) o->SystemAccount = sys->PublicKey();
    auto n = linktest::startNode(o);
    ASSERT_TRUE(n);
    auto lines = n->logs->lines();
    auto at = std::find(lines.begin(), lines.end(), "[INF] Trusted Operators");
    ASSERT_NE(at, lines.end());
    // The header and its four detail lines must all exist before at[1] to at[4] are read.
    ASSERT_GE(lines.end() - at, 5);
    EXPECT_EQ(at[1], "[INF]   System  : \"sys-a\"");
    EXPECT_EQ(at[2], "[INF]   Operator: \"ops \\\"main\\\"\"");
    EXPECT_EQ(at[3], "[INF]   Issued  : 2023-11-14 22:13:20 +0000 UTC");
    EXPECT_EQ(at[4], "[INF]   Expires : 2027-01-15 08:00:00 +0000 UTC");
    // The warning must appear exactly when no system account is set.
    EXPECT_EQ(n->logs->has("[WRN] Trusted Operators should utilize a System Account"), !withSystemAccount);
  }
}

}  // namespace
