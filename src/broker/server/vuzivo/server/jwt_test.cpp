/*
 * Checks that JWT claims decode, validate, get revoked and get signed as the server expects. The
 * fixture builds a single request of named keys and tokens, has the Python tool mint it once, and
 * the fixture's tests then look results up by name through tok and pub. Strings such as "@op" in
 * the request stand for the public key of the key with that name, which is why the tests can
 * compare decoded fields with pub("op"). Decoding covers form, signature and key kinds, while
 * times and signing keys are left to Validate, so the two are tested apart. The last two tests use
 * no minted data.
 */
#include "broker/server/vuzivo/server/jwt.h"

#include <gtest/gtest.h>

#include <limits>

#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/jwt_testing.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace nkeys = torvan::broker::pkg::nkeys;
using nlohmann::json;
using srv::testing::PyMint;

namespace {

// One minting run shared by the tests: every key and token comes from the
// Python tool.
class JWTTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The mint time is taken here, so the
  // time-dependent tokens are relative to it and not to the moment a test runs.
  static void SetUpTestSuite() {
    int64_t now = srv::NowUnix();
    json base = {{"iat", now - 10}, {"jti", "j1"}};
    // Lays extra over a copy of base, so a key given in both takes the value from extra. The
    // wrongType token relies on this: its "iat" of "yesterday" replaces the numeric one.
    auto claims = [&](json extra) {
      json c = base;
      c.update(extra);
      return c;
    };
    // 100000 nested arrays, sent as the raw header of deepHeader. The decoder has to refuse this
    // depth with an error and not exhaust the stack, whereas the eight levels inside deepClaims
    // must still pass.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Keys map a name to its kind, and jwts map a name to a signer and claims. The optional "sig",
    // "header" and "header_raw" entries spoil one part of a token and leave the rest well formed,
    // so a refusal can be traced to that part. The signer is given apart from "iss", which lets
    // otherSigner carry an issuer whose key did not sign it.
    json req = {
        {"keys",
         {{"op", "operator"}, {"op2", "operator"}, {"acc", "account"}, {"ask", "account"}, {"imp", "account"},
          {"u", "user"}}},
        {"jwts",
         {
             {"operator",
              {{"signer", "op"},
               {"claims", claims({{"iss", "@op"}, {"sub", "@op"}, {"name", "O"},
                                  {"rivu", {{"signing_keys", {"@op2"}}, {"account_server_url", "http://x/jwt/v1"}}}})}}},
             {"account",
              {{"signer", "op"},
               {"claims",
                claims({{"iss", "@op"},
                        {"sub", "@acc"},
                        {"exp", now + 3600},
                        {"rivu",
                         {{"signing_keys", {"@ask"}},
                          {"revocations", {{"@u", now}}},
                          {"limits", {{"subs", 10}, {"payload", 1LL << 40}, {"conn", -1}, {"leaf", -(1LL << 40)}}},
                          {"exports",
                           {{{"subject", "svc.>"},
                             {"type", "service"},
                             {"token_req", true},
                             {"response_type", "Stream"},
                             {"revocations", {{"@imp", now}}},
                             {"service_latency", {{"sampling", 50}, {"results", "lat"}}}},
                            {{"subject", "feed"}, {"type", "stream"}}}},
                          {"imports",
                           {{{"subject", "x"}, {"account", "@imp"}, {"type", "stream"}, {"to", "in"},
                             {"token", "http://t/1"}}}}}}})}}},
             {"user",
              {{"signer", "ask"},
               {"claims", claims({{"iss", "@ask"},
                                  {"sub", "@u"},
                                  {"rivu",
                                   {{"pub", {{"allow", {"a.>"}}, {"deny", {"a.b"}}}},
                                    {"sub", {{"allow", {"_INBOX.>"}}}},
                                    {"resp", {{"max", 3}, {"ttl", 1000000000}}},
                                    {"issuer_account", "@acc"}}}})}}},
             {"activation",
              {{"signer", "acc"},
               {"claims", claims({{"iss", "@acc"},
                                  {"sub", "@imp"},
                                  {"rivu", {{"subject", "svc.a"}, {"kind", "service"}}}})}}},
             {"expired", {{"signer", "acc"}, {"claims", claims({{"iss", "@acc"}, {"sub", "@u"}, {"exp", now - 1}})}}},
             {"notyet", {{"signer", "acc"}, {"claims", claims({{"iss", "@acc"}, {"sub", "@u"}, {"nbf", now + 600}})}}},
             {"badSigningKey",
              {{"signer", "op"},
               {"claims", claims({{"iss", "@op"}, {"sub", "@acc"}, {"rivu", {{"signing_keys", {"@op2"}}}}})}}},
             // Refusals, each decoded as user claims.
             {"forged", {{"signer", "acc"}, {"sig", "bad"}, {"claims", claims({{"iss", "@acc"}, {"sub", "@u"}})}}},
             {"otherSigner", {{"signer", "imp"}, {"claims", claims({{"iss", "@acc"}, {"sub", "@u"}})}}},
             {"algNone",
              {{"signer", "acc"},
               {"header", {{"typ", "JWT"}, {"alg", "none"}}},
               {"claims", claims({{"iss", "@acc"}, {"sub", "@u"}})}}},
             {"algOther",
              {{"signer", "acc"},
               {"header", {{"typ", "JWT"}, {"alg", "ed25519"}}},
               {"claims", claims({{"iss", "@acc"}, {"sub", "@u"}})}}},
             {"typOther",
              {{"signer", "acc"},
               {"header", {{"typ", "JWS"}, {"alg", "ed25519-nkey"}}},
               {"claims", claims({{"iss", "@acc"}, {"sub", "@u"}})}}},
             {"noTyp",
              {{"signer", "acc"},
               {"header", {{"alg", "ed25519-nkey"}}},
               {"claims", claims({{"iss", "@acc"}, {"sub", "@u"}})}}},
             {"deepHeader",
              {{"signer", "acc"}, {"header_raw", deep}, {"claims", claims({{"iss", "@acc"}, {"sub", "@u"}})}}},
             {"deepClaims",
              {{"signer", "acc"},
               {"claims", claims({{"iss", "@acc"}, {"sub", "@u"}, {"rivu", {{"x", json::parse("[[[[[[[[1]]]]]]]]")}}}})}}},
             {"userByUser", {{"signer", "u"}, {"claims", claims({{"iss", "@u"}, {"sub", "@u"}})}}},
             {"userByOperator", {{"signer", "op"}, {"claims", claims({{"iss", "@op"}, {"sub", "@u"}})}}},
             {"subNotUser", {{"signer", "acc"}, {"claims", claims({{"iss", "@acc"}, {"sub", "@imp"}})}}},
             {"wrongType",
              {{"signer", "acc"}, {"claims", claims({{"iss", "@acc"}, {"sub", "@u"}, {"iat", "yesterday"}})}}},
         }}};
    // Kept behind a pointer so that its lifetime runs from suite setup to teardown. Output that
    // does not parse arrives as a discarded value, not as an exception.
    minted = new json(PyMint(req));
  }
  static void TearDownTestSuite() {
    delete minted;
    minted = nullptr;
  }
  // Runs before each fixture test. Skipping here keeps tok and pub from indexing a discarded value
  // on machines that cannot mint.
  void SetUp() override {
    if (minted->is_discarded()) GTEST_SKIP() << "python3 with cryptography is needed to mint keys";
  }
  // A misspelled name makes operator[] insert a null, and get then throws a type error, so the
  // test fails instead of going on with an empty token.
  static std::string tok(const char* name) { return (*minted)["jwts"][name].get<std::string>(); }
  static std::string pub(const char* name) { return (*minted)["keys"][name]["pub"].get<std::string>(); }

  static json* minted;
};
json* JWTTest::minted = nullptr;

// One well-formed token of each kind goes through its own decoder. The ASSERT lines come before
// the dereferences because a failed decode or an absent optional part has nothing to read.
TEST_F(JWTTest, DecodesEveryKindWithItsFields) {
  auto op = srv::DecodeOperatorClaims(tok("operator"));
  ASSERT_TRUE(op) << op.error().Text();
  EXPECT_EQ((*op)->Subject, pub("op"));
  EXPECT_EQ((*op)->SigningKeys, std::vector<std::string>{pub("op2")});
  EXPECT_EQ((*op)->AccountServerURL, "http://x/jwt/v1");
  EXPECT_EQ((*op)->JWT, tok("operator"));

  auto acc = srv::DecodeAccountClaims(tok("account"));
  ASSERT_TRUE(acc) << acc.error().Text();
  const auto& a = **acc;
  EXPECT_EQ(a.Issuer, pub("op"));
  EXPECT_EQ(a.Subject, pub("acc"));
  EXPECT_EQ(a.SigningKeys, std::vector<std::string>{pub("ask")});
  EXPECT_EQ(a.Limits.Subs, 10);
  EXPECT_EQ(a.Limits.Payload, std::numeric_limits<int32_t>::max());  // clamped, not wrapped to 0
  // A negative limit inside the 32-bit range passes through unchanged; clamping touches just the
  // values outside it, such as -(1LL << 40) on the next line.
  EXPECT_EQ(a.Limits.Conn, -1);
  EXPECT_EQ(a.Limits.Leaf, std::numeric_limits<int32_t>::min());
  ASSERT_EQ(a.Exports.size(), 2u);
  EXPECT_EQ(a.Exports[0].Type, srv::ExportType::Service);
  EXPECT_TRUE(a.Exports[0].TokenReq);
  EXPECT_EQ(a.Exports[0].ResponseType, "Stream");
  ASSERT_TRUE(a.Exports[0].Latency);
  EXPECT_EQ(a.Exports[0].Latency->Sampling, 50);
  EXPECT_EQ(a.Exports[0].Latency->Results, "lat");
  EXPECT_EQ(a.Exports[0].Revocations.count(pub("imp")), 1u);
  EXPECT_EQ(a.Exports[1].Type, srv::ExportType::Stream);
  ASSERT_EQ(a.Imports.size(), 1u);
  EXPECT_EQ(a.Imports[0].Account, pub("imp"));
  EXPECT_EQ(a.Imports[0].To, "in");
  EXPECT_EQ(a.Imports[0].Token, "http://t/1");
  // No issue is expected because "exp" lies 3600 seconds after minting and the listed signing key
  // is of the account kind.
  EXPECT_TRUE(srv::Validate(a, srv::NowUnix()).IsEmpty());

  // This token is issued and signed by "ask", a signing key and not the account's own key.
  // Decoding accepts it on its own signature, and IssuerAccount carries the account it belongs to.
  auto u = srv::DecodeUserClaims(tok("user"));
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ((*u)->Pub.Allow, std::vector<std::string>{"a.>"});
  EXPECT_EQ((*u)->Pub.Deny, std::vector<std::string>{"a.b"});
  EXPECT_EQ((*u)->Sub.Allow, std::vector<std::string>{"_INBOX.>"});
  ASSERT_TRUE((*u)->Resp);
  EXPECT_EQ((*u)->Resp->MaxMsgs, 3);
  // The ttl of 1000000000 is expected back as the same number, with no change of unit.
  EXPECT_EQ((*u)->Resp->Expires, 1000000000);
  EXPECT_EQ((*u)->IssuerAccount, pub("acc"));

  auto act = srv::DecodeActivationClaims(tok("activation"));
  ASSERT_TRUE(act) << act.error().Text();
  EXPECT_EQ((*act)->Subject, pub("imp"));
  EXPECT_EQ((*act)->ImportSubject, "svc.a");
  EXPECT_EQ((*act)->ImportType, srv::ExportType::Service);
}

// Every token here must fail to decode as user claims.
TEST_F(JWTTest, RefusesTokensOutsideTheOneAcceptedForm) {
  // The last two names are correctly signed tokens of other kinds, refused because their subject
  // is an account and not a user. Expired and notyet are absent on purpose, since decoding does
  // not look at times.
  for (const char* name : {"forged", "otherSigner", "algNone", "algOther", "typOther", "noTyp", "deepHeader",
                           "userByUser", "userByOperator", "subNotUser", "wrongType", "account", "activation"}) {
    // Adds the token name to a failure message, which would otherwise not tell the loop rounds
    // apart.
    SCOPED_TRACE(name);
    EXPECT_FALSE(srv::DecodeUserClaims(tok(name)));
  }
  // Small nesting inside the claims is fine.
  EXPECT_TRUE(srv::DecodeUserClaims(tok("deepClaims")));
  // Account claims signed by an account key, and activations issued by an operator.
  EXPECT_FALSE(srv::DecodeAccountClaims(tok("activation")));
  EXPECT_FALSE(srv::DecodeActivationClaims(tok("account")));
  // The operator did sign this one, but its subject is an account key, so a valid signature alone
  // is not enough.
  EXPECT_FALSE(srv::DecodeOperatorClaims(tok("account")));

  // Starts from a token that decodes and breaks its three-part form. The cases are empty text, a
  // lone fragment, a missing signature part, a fourth part, a claims part of "!!" that is not
  // base64url, and an empty signature.
  std::string good = tok("user");
  size_t d1 = good.find('.'), d2 = good.rfind('.');
  for (std::string bad : {std::string(), std::string("eyJ"), good.substr(0, d2), good + ".x", good.substr(0, d1 + 1) +
                          "!!" + good.substr(d2), good.substr(0, d2 + 1)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(srv::DecodeUserClaims(bad));
  }
}

// Tokens outside their time window still decode. Validate judges them against the time passed in,
// so the test can move the clock without waiting.
TEST_F(JWTTest, ValidationReportsTimesAndBadKeys) {
  int64_t now = srv::NowUnix();
  auto exp = srv::DecodeUserClaims(tok("expired"));
  ASSERT_TRUE(exp);
  auto vr = srv::Validate(**exp, now);
  // The argument of IsBlocking says whether time checks count. Expiry is recorded as a time check
  // that does not block by itself, so false lets it through and true stops it.
  EXPECT_FALSE(vr.IsBlocking(false));
  EXPECT_TRUE(vr.IsBlocking(true));
  EXPECT_EQ(vr.String(), "{Issues:[{Description:claim is expired Blocking:false TimeCheck:true}]}");

  auto nyv = srv::DecodeUserClaims(tok("notyet"));
  ASSERT_TRUE(nyv);
  EXPECT_TRUE(srv::Validate(**nyv, now).IsBlocking(true));
  // "nbf" is 600 seconds after minting and now is no earlier than minting, so now + 601 is past
  // it.
  EXPECT_FALSE(srv::Validate(**nyv, now + 601).IsBlocking(true));

  // An operator key is no account signing key.
  auto bsk = srv::DecodeAccountClaims(tok("badSigningKey"));
  ASSERT_TRUE(bsk);
  // Blocks even with time checks left out, because a signing key of the wrong kind does not mend
  // with time.
  EXPECT_TRUE(srv::Validate(**bsk, now).IsBlocking(false));
}

// The stored number is a cut-off on the issue time. With 100 stored, tokens issued at 99 and 100
// are revoked and one issued at 101 is not; a key without an entry is not revoked however old its
// token.
TEST(JWT, RevocationCoversTokensIssuedAtOrBeforeIt) {
  std::map<std::string, int64_t> revs{{"U1", 100}};
  EXPECT_TRUE(srv::IsRevoked(revs, "U1", 99));
  EXPECT_TRUE(srv::IsRevoked(revs, "U1", 100));
  EXPECT_FALSE(srv::IsRevoked(revs, "U1", 101));
  EXPECT_FALSE(srv::IsRevoked(revs, "U2", 1));
}

// Signs and decodes with the C++ code alone, so it runs without Python. It also shows that account
// claims need neither "exp" nor a "rivu" section to decode.
TEST(JWT, SignedTokensDecode) {
  auto op = nkeys::KeyPair::Create(nkeys::PrefixByte::Operator);
  auto acc = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  ASSERT_TRUE(op && acc);
  std::string payload = json{{"iss", op->PublicKey()}, {"sub", acc->PublicKey()}, {"iat", 1}}.dump();
  auto t = srv::SignJWT(payload, *op);
  ASSERT_TRUE(t);
  auto c = srv::DecodeAccountClaims(*t);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Subject, acc->PublicKey());
}

}  // namespace
