/*
 * Checks the key texts, signatures and credentials parsing against fixed vectors and against
 * freshly created pairs. The constants belong together: kSeed yields kPub, and signing kNonce with
 * it yields one signature, given in both base64 forms. Calls returning base::Error are tested with
 * EXPECT_FALSE for success, since an empty error converts to false.
 */
#include "broker/pkg/nkeys/nkeys.h"

#include <gtest/gtest.h>

namespace nk = torvan::broker::pkg::nkeys;

// Keys and the signature were made with an independent Ed25519 implementation
// (seed bytes 1..32 signing the nonce text below).
constexpr const char* kSeed = "SUAACAQDAQCQMBYIBEFAWDANBYHRAEISCMKBKFQXDAMRUGY4DUPB6IC5CQ";
constexpr const char* kPub = "UB43KVROR7TFJ6KAPCYRF2FJROTZAH4FHLTJLPWX4DRZCC5NASLGJBFE";
constexpr const char* kNonce = "kS3vQ8pXyZ0aB1c";
constexpr const char* kSigURL =
    "criOXvNylUBRChNmUM7EpaTDV02UZXJo5DuUKvLe3MteQGVDbAGGhNWyGCVxBknVC-ys9jn1PjFllSyyjm9wBw";
constexpr const char* kSigStd =
    "criOXvNylUBRChNmUM7EpaTDV02UZXJo5DuUKvLe3MteQGVDbAGGhNWyGCVxBknVC+ys9jn1PjFllSyyjm9wBw==";

// Comparing the signature with a constant works because Ed25519 signing is deterministic: the same
// seed and data give the same 64 bytes. Reading the seed back also proves that encodeSeed and
// decodeSeed are inverses.
TEST(NKeys, SeedGivesTheIndependentPublicKeyAndSignature) {
  auto kp = nk::KeyPair::FromSeed(kSeed);
  ASSERT_TRUE(kp) << kp.error().Text();
  EXPECT_EQ(kp->PublicKey(), kPub);
  auto seed = kp->Seed();
  ASSERT_TRUE(seed);
  EXPECT_EQ(*seed, kSeed);
  auto sig = kp->Sign(kNonce);
  ASSERT_TRUE(sig);
  EXPECT_EQ(nk::Base64URLEncode(*sig), kSigURL);
}

TEST(NKeys, VerifyExternalSignatureInBothBase64Forms) {
  auto url = nk::Base64Decode(kSigURL, true);
  auto std = nk::Base64Decode(kSigStd, false);
  ASSERT_TRUE(url && std);
  EXPECT_EQ(*url, *std);
  EXPECT_FALSE(nk::Verify(kPub, kNonce, *url));
  EXPECT_TRUE(nk::Verify(kPub, "other nonce", *url).Is(nk::ErrInvalidSignature));
  std::string bad = *url;
  // One flipped bit keeps the length right, so the failure comes from the signature check itself;
  // "short" below fails on its length already.
  bad[5] ^= 1;
  EXPECT_TRUE(nk::Verify(kPub, kNonce, bad).Is(nk::ErrInvalidSignature));
  EXPECT_TRUE(nk::Verify(kPub, kNonce, "short").Is(nk::ErrInvalidSignature));
  EXPECT_FALSE(nk::Base64Decode(kSigStd, true));  // '+' is not URL-safe
  // '$' is in neither alphabet.
  EXPECT_FALSE(nk::Base64Decode("ab$", false));
}

// Prefix has to name the kind of good keys and fall back to Unknown for the rest. "not-a-key"
// fails on its lower-case letters and the empty text on the minimum length. kSeed has a valid
// checksum and is refused for its length, 34 bytes instead of 33.
TEST(NKeys, PublicKeyKindsAndValidation) {
  struct Case {
    const char* key;
    nk::PrefixByte kind;
  } cases[] = {
      {"UDNCT2K3ALQA76QVMRLXL6Y5FORCFIMUGOK65IDLSTRMAV5XXZU5B56Q", nk::PrefixByte::User},
      {"ADNCT2K3ALQA76QVMRLXL6Y5FORCFIMUGOK65IDLSTRMAV5XXZU5AZNP", nk::PrefixByte::Account},
      {"ODNCT2K3ALQA76QVMRLXL6Y5FORCFIMUGOK65IDLSTRMAV5XXZU5APBJ", nk::PrefixByte::Operator},
      // checksum broken by one character
      {"UDNCT2K3ALQA76QVMRLXL6Y5FORCFIMUGOK65IDLSTRMAV5XXZU5B56A", nk::PrefixByte::Unknown},
      {"not-a-key", nk::PrefixByte::Unknown},
      {"", nk::PrefixByte::Unknown},
      {kSeed, nk::PrefixByte::Unknown},  // a seed is not a public key
  };
  for (auto& c : cases) EXPECT_EQ(nk::Prefix(c.key), c.kind) << c.key;
  EXPECT_TRUE(nk::IsValidPublicUserKey(kPub));
  EXPECT_FALSE(nk::IsValidPublicAccountKey(kPub));
  EXPECT_TRUE(nk::IsValidPublicOperatorKey(cases[2].key));
}

TEST(NKeys, CreateServerPairIsFreshAndSigns) {
  auto a = nk::KeyPair::Create(nk::PrefixByte::Server);
  auto b = nk::KeyPair::Create(nk::PrefixByte::Server);
  ASSERT_TRUE(a && b);
  // Prefix, key and checksum are 1 + 32 + 2 = 35 bytes, or 280 bits, which makes exactly 56
  // characters.
  EXPECT_EQ(a->PublicKey().size(), 56u);
  EXPECT_EQ(a->PublicKey()[0], 'N');
  EXPECT_TRUE(nk::IsValidPublicServerKey(a->PublicKey()));
  EXPECT_NE(a->PublicKey(), b->PublicKey());
  auto sig = a->Sign("data");
  ASSERT_TRUE(sig);
  EXPECT_FALSE(nk::Verify(a->PublicKey(), "data", *sig));
  // A pair made from the public text alone must refuse to sign yet accept the signature of the
  // full pair.
  auto verifyOnly = nk::KeyPair::FromPublicKey(a->PublicKey());
  ASSERT_TRUE(verifyOnly);
  EXPECT_FALSE(verifyOnly->Sign("x"));
  EXPECT_FALSE(verifyOnly->Verify("data", *sig));
}

TEST(NkeysCreds, DecoratedJWTAndSeed) {
  const std::string jwtOnly = "-----BEGIN RIVU USER JWT-----\neyJhbGc.e30.sig\n------END RIVU USER JWT------\n";
  EXPECT_EQ(*nk::ParseDecoratedJWT(jwtOnly), "eyJhbGc.e30.sig");
  // No block: the whole text, untouched.
  EXPECT_EQ(*nk::ParseDecoratedJWT("  raw.jwt.text\n"), "  raw.jwt.text\n");

  // The blank line between the blocks must not hinder finding the second one.
  const std::string two = jwtOnly + "\n-----BEGIN USER NKEY SEED-----\n" + kSeed + "\n------END USER NKEY SEED------\n";
  auto kp = nk::ParseDecoratedNKey(two);
  ASSERT_TRUE(kp) << kp.error().Text();
  EXPECT_EQ(kp->PublicKey(), kPub);

  // Texts without blocks, which take the line scan. The indented seed is found but refused because
  // its line does not start with the prefix. "SUAAAA" passes the prefix test and fails in base32:
  // six characters are 30 bits, three bytes with six bits left over.
  struct Case {
    std::string text;
    const char* err;  // nullptr: ok
  } cases[] = {
      {std::string(kSeed) + "\n", nullptr},
      {std::string("some text\n") + kSeed + "\nmore\n", nullptr},
      {std::string("   ") + kSeed + "\n", "nkeys: doesn't contain a seed nkey"},
      {"no seed here\n", "nkeys: no nkey seed found"},
      {"SUAAAA\n", "nkeys: invalid encoded key"},
  };
  for (const auto& c : cases) {
    auto r = nk::ParseDecoratedNKey(c.text);
    if (!c.err) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(r->PublicKey(), kPub);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}
