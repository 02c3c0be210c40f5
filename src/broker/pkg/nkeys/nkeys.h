// NKeys: Ed25519 keys in their text form. A public key is the base32 (RFC 4648
// alphabet, no padding) of one prefix byte naming its kind, the 32 key bytes
// and a CRC-16 (XMODEM, little-endian) of both; a seed carries two prefix
// bytes (the seed marker and the kind) before the 32 seed bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace torvan::broker::pkg::nkeys {

enum class PrefixByte : uint8_t {
  Seed = 18 << 3,      // 'S'
  Private = 15 << 3,   // 'P'
  Server = 13 << 3,    // 'N'
  Cluster = 2 << 3,    // 'C'
  Operator = 14 << 3,  // 'O'
  Account = 0,         // 'A'
  User = 20 << 3,      // 'U'
  Unknown = 23 << 3,   // 'X'
};

inline const base::Error ErrInvalidPrefixByte = base::Error::New("nkeys: invalid prefix byte");
inline const base::Error ErrInvalidKey = base::Error::New("nkeys: invalid key");
inline const base::Error ErrInvalidPublicKey = base::Error::New("nkeys: invalid public key");
inline const base::Error ErrInvalidSeed = base::Error::New("nkeys: invalid seed");
inline const base::Error ErrInvalidEncoding = base::Error::New("nkeys: invalid encoded key");
inline const base::Error ErrInvalidSignature = base::Error::New("nkeys: signature verification failed");
inline const base::Error ErrInvalidChecksum = base::Error::New("nkeys: invalid checksum");
inline const base::Error ErrCannotSign = base::Error::New("nkeys: can not sign, no private key available");

uint16_t crc16(std::string_view data);
std::string base32Encode(std::string_view raw);
base::Result<std::string> base32Decode(std::string_view text);

// Text form of raw key bytes of the given kind.
base::Result<std::string> Encode(PrefixByte prefix, std::string_view raw);
// Raw key bytes of a text of the expected kind.
base::Result<std::string> Decode(PrefixByte expected, std::string_view text);
// The kind of a public key text (Unknown when invalid).
PrefixByte Prefix(std::string_view text);

bool IsValidPublicKey(std::string_view text);
bool IsValidPublicUserKey(std::string_view text);
bool IsValidPublicAccountKey(std::string_view text);
bool IsValidPublicOperatorKey(std::string_view text);
bool IsValidPublicServerKey(std::string_view text);

class KeyPair {
 public:
  // A fresh pair from the system's cryptographic random source.
  static base::Result<KeyPair> Create(PrefixByte kind);
  static base::Result<KeyPair> FromSeed(std::string_view seedText);
  // A verify-only pair of a public key text.
  static base::Result<KeyPair> FromPublicKey(std::string_view pubText);
  ~KeyPair();
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;

  const std::string& PublicKey() const { return public_; }
  base::Result<std::string> Seed() const;
  base::Result<std::string> Sign(std::string_view data) const;
  // Empty error when sig is a valid signature of data.
  base::Error Verify(std::string_view data, std::string_view sig) const;
  // Overwrites the private material.
  void Wipe();

 private:
  KeyPair() = default;
  PrefixByte kind_ = PrefixByte::Unknown;
  std::string public_;  // text
  std::string pk_;      // 32 raw bytes
  std::string seed_;    // 32 raw bytes, empty for verify-only pairs
};

// Base64: URL-safe without padding, or the standard padded alphabet.
std::string Base64URLEncode(std::string_view raw);
std::string Base64StdEncode(std::string_view raw);
base::Result<std::string> Base64Decode(std::string_view text, bool urlSafeNoPadding);

// Verifies sig over data with the public key text.
base::Error Verify(std::string_view pubText, std::string_view data, std::string_view sig);

inline const base::Error ErrNoSeedFound = base::Error::New("nkeys: no nkey seed found");
inline const base::Error ErrNotSeed = base::Error::New("nkeys: doesn't contain a seed nkey");

// Credentials text: blocks of a marker line ("---...---"), one value line and
// a second marker line. The first block is the JWT; a text without any block
// is taken whole as the JWT.
base::Result<std::string> ParseDecoratedJWT(std::string_view contents);
// The key pair of the second block's seed; with fewer than two blocks, of
// the first line whose trimmed text begins with an operator, account or user
// seed prefix ("SO", "SA", "SU").
base::Result<KeyPair> ParseDecoratedNKey(std::string_view contents);

}  // namespace torvan::broker::pkg::nkeys
