/*
 * Exercises the compact-token helpers: segment encoding, header parsing with its nesting bound,
 * decoding of the registered claims, refusal of unusable JWKs and refusal of signatures. Inputs
 * are built in place from literals and EncodeSegment, so no key file or other process is needed.
 * The parsing functions return results that are true on success, whereas VerifySignature returns
 * an error that is true on failure, so EXPECT_TRUE around it means the signature was refused.
 */
#include "pkg/authentication/jws.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace torvan::pkg::authentication {
namespace {

TEST(Segments, Base64urlWithoutPadding) {
  // The lengths cover each remainder modulo 3. The binary case passes its length, since a plain
  // literal would end at the NUL byte.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\xff\xfe\x00\x01", 4)}) {
    auto d = DecodeSegment(EncodeSegment(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  // The bits 111110 111111 1111(00) are the values 62, 63 and 60, so both letters that differ from
  // plain base64 appear.
  EXPECT_EQ(EncodeSegment("\xfb\xff"), "-_8");
  // Padding, the plain base64 letters, a space, and a lone letter whose six bits cannot fill a
  // byte.
  for (std::string bad : {"Zm9v=", "Zm+v", "Zm/v", "Zm 9", "A"}) EXPECT_FALSE(DecodeSegment(bad)) << bad;
}

TEST(Compact, HeaderFields) {
  auto t = ParseCompact(EncodeSegment(R"({"alg":"ES256","kid":"k1"})") + "." + EncodeSegment("{}") + ".AAAA");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->alg, "ES256");
  EXPECT_EQ(t->kid, "k1");
  // Four letters A are 24 zero bits, hence three NUL bytes.
  EXPECT_EQ(t->signature, std::string(3, '\0'));
  EXPECT_EQ(t->signing_input, EncodeSegment(R"({"alg":"ES256","kid":"k1"})") + "." + EncodeSegment("{}"));
  // A number is kept as its JSON text, and the empty signature part after the last dot still
  // parses.
  EXPECT_EQ(ParseCompact(EncodeSegment(R"({"alg":5})") + ".e30.").value().alg, "5");
  // By the JWS standard "crit" lists extensions the verifier must understand, so the header is
  // refused although its "alg" is a string.
  EXPECT_FALSE(ParseCompact(EncodeSegment(R"({"alg":"HS256","crit":["exp"]})") + ".e30."));
  EXPECT_FALSE(ParseCompact(EncodeSegment(R"(["alg"])") + ".e30."));
}

// A header or payload nested past the bound is refused before it is parsed:
// writing the "alg" member of 100,000 nested arrays overflowed the stack, and
// the header is read before any signature is checked.
TEST(Compact, DeepNestingRefused) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The enclosing object adds one level, so this makes 256 levels, which still parse.
  std::string ok = std::string(255, '[') + std::string(255, ']');
  auto header = ParseCompact(EncodeSegment("{\"alg\":" + deep + "}") + ".e30.");
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().Text(), "token is malformed: header: json nesting too deep");
  auto payload = ParseCompact(EncodeSegment(R"({"alg":"RS256"})") + "." + EncodeSegment("{\"aud\":" + deep + "}") + ".");
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().Text(), "token is malformed: payload: json nesting too deep");
  auto bound = ParseCompact(EncodeSegment("{\"alg\":" + ok + "}") + "." + EncodeSegment("{\"aud\":" + ok + "}") + ".");
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->alg, ok);
}

TEST(Claims, RegisteredClaimsDecode) {
  // The fraction of "exp" is cut off, a null "nbf" reads as 0, and the unknown "x" is ignored.
  auto c = DecodeStandardClaims(
      R"({"aud":["a","b"],"exp":1700000000.9,"jti":"j","iat":10,"iss":"https://idp","nbf":null,"sub":"s","x":{"y":1}})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Audience, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->ExpiresAt, 1700000000);
  EXPECT_EQ(c->IssuedAt, 10);
  EXPECT_EQ(c->NotBefore, 0);
  EXPECT_EQ(c->Issuer, "https://idp");
  EXPECT_EQ(c->Subject, "s");
  EXPECT_EQ(DecodeStandardClaims(R"({"aud":"one"})")->Audience, std::vector<std::string>{"one"});
  // The last two numbers do not fit a signed 64-bit integer and must be refused, not wrapped.
  for (std::string bad : {R"({"exp":"1"})", R"({"aud":[1]})", R"({"aud":{}})", R"({"sub":5})",
                          R"({"exp":1e300})", R"({"exp":18446744073709551615})", "[]", "{"})
    EXPECT_FALSE(DecodeStandardClaims(bad)) << bad;
}

TEST(Jwk, RefusesIncompleteKeys) {
  using nlohmann::json;
  for (json j : {json::array(), json{{"kty", "oct"}, {"k", "AAAA"}}, json{{"kty", "RSA"}, {"n", "AQAB"}},
                 json{{"kty", "EC"}, {"crv", "P-256"}, {"x", "AAAA"}, {"y", "AAAA"}},
                 json{{"kty", "EC"}, {"crv", "P-192"}, {"x", "AAAA"}, {"y", "AAAA"}}})
    EXPECT_FALSE(PublicKeyFromJwk(j)) << j.dump();
  // A point that is not on the curve.
  std::string zeros = EncodeSegment(std::string(32, '\x01'));
  // Each coordinate is 32 bytes of 0x01, the full P-256 length, so its length cannot be the reason
  // for the refusal.
  EXPECT_FALSE(PublicKeyFromJwk(json{{"kty", "EC"}, {"crv", "P-256"}, {"x", zeros}, {"y", zeros}}));
}

TEST(Signature, HmacLengthAndKeyKinds) {
  const Algorithm* hs = FindAlgorithm("HS256");
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(FindAlgorithm("hs256"), nullptr);
  EXPECT_EQ(FindAlgorithm("none"), nullptr);
  VerifyKey k{"secret", nullptr};
  EXPECT_TRUE(VerifySignature(*hs, k, "a.b", ""));
  EXPECT_TRUE(VerifySignature(*FindAlgorithm("RS256"), k, "a.b", "sig")) << "no public key";
  // 64 bytes is the right length for ES256 (two 32-byte numbers), which leaves the missing public
  // key as the reason.
  EXPECT_TRUE(VerifySignature(*FindAlgorithm("ES256"), k, "a.b", std::string(64, 'x')));
}

}  // namespace
}  // namespace torvan::pkg::authentication
