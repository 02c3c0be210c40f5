/*
 * Turns Ed25519 keys into checksummed base32 text and back, and signs and verifies with them
 * through libsodium. Encoding puts the kind in front and a CRC-16 behind, then applies base32.
 * Decoding of public keys and seeds alike starts in decodeRaw, so kind and length are looked at
 * only once the checksum holds. A KeyPair keeps just the 32-byte seed as private material, and the
 * expanded secret key is derived inside a call and erased there. The credentials parser cuts
 * marked value lines out of a text and hands the seed it finds to KeyPair::FromSeed.
 */
#include "broker/pkg/nkeys/nkeys.h"

#include <sodium.h>

#include <array>
#include <vector>

#include "base/text.h"

namespace torvan::broker::pkg::nkeys {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// sodium_init returns 0 on the first success, 1 when already initialised and -1 on failure, hence
// the >= 0. The static local runs it once, even with several threads calling, and keeps the
// result, so a failure is not retried.
bool initSodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The kinds a key pair may have. Seed and Private are left out because they mark private material,
// and Unknown because it stands for a failed lookup.
bool validPublicPrefix(uint8_t b) {
  switch (static_cast<PrefixByte>(b)) {
    case PrefixByte::Server:
    case PrefixByte::Cluster:
    case PrefixByte::Operator:
    case PrefixByte::Account:
    case PrefixByte::User:
      return true;
    default:
      return false;
  }
}

// Decoded bytes with the checksum verified and removed.
base::Result<std::string> decodeRaw(std::string_view text) {
  auto raw = base32Decode(text);
  if (!raw) return raw;
  // Two checksum bytes plus at least two more: callers may read the first byte of the result
  // without a length check of their own.
  if (raw->size() < 4) return base::Unexpected(ErrInvalidEncoding);
  size_t n = raw->size() - 2;
  // The checksum is stored low byte first. The casts to uint8_t keep a byte of 0x80 or more from
  // being sign-extended into the other half.
  uint16_t want = static_cast<uint8_t>((*raw)[n]) | (static_cast<uint8_t>((*raw)[n + 1]) << 8);
  if (crc16(std::string_view(raw->data(), n)) != want) return base::Unexpected(ErrInvalidChecksum);
  raw->resize(n);
  return raw;
}

}  // namespace

// Bitwise CRC with polynomial 0x1021 and start value 0, highest bit first. The single byte 0x01
// enters as 0x0100, reaches 0x8000 after seven shifts, and the eighth shift drops the top bit and
// leaves 0x1021.
uint16_t crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc ^= static_cast<uint16_t>(c) << 8;
    for (int i = 0; i < 8; i++) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// Collects bytes in buf and emits a character for every five bits, highest first. Bits already
// emitted stay in buf and fall off the top, which is harmless because the mask with 31 drops them.
// The byte 0xFF gives 31 ('7') with three bits over, padded to 11100 = 28 ('4'), so the text is
// "74".
std::string base32Encode(std::string_view raw) {
  std::string out;
  out.reserve((raw.size() * 8 + 4) / 5);
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buf << (5 - bits)) & 31];
  return out;
}

// Strict inverse of base32Encode: lower case, blanks and '=' are rejected. The check at the end
// gives each byte string a single accepted text. "74" decodes to 0xFF with two zero bits over,
// while "75" leaves the bits 01 and fails. Five or more bits over mean a surplus character, as
// with six characters: 30 bits are three bytes and six bits.
base::Result<std::string> base32Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buf = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z')
      v = ch - 'A';
    else if (ch >= '2' && ch <= '7')
      v = ch - '2' + 26;
    else
      return base::Unexpected(ErrInvalidEncoding);
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buf >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Left-over bits must be zero padding of the last character.
  if (bits >= 5 || (buf & ((1u << bits) - 1)) != 0) return base::Unexpected(ErrInvalidEncoding);
  return out;
}

// The checksum covers the prefix byte as well as the key, so a changed kind is noticed too. The
// length of raw is not checked here. Since the low three bits of a prefix byte are zero, its upper
// five alone choose the first character: User is 20 << 3, and index 20 is 'U'.
base::Result<std::string> Encode(PrefixByte prefix, std::string_view raw) {
  uint8_t p = static_cast<uint8_t>(prefix);
  if (!validPublicPrefix(p) && prefix != PrefixByte::Private) return base::Unexpected(ErrInvalidPrefixByte);
  std::string b;
  b += static_cast<char>(p);
  b.append(raw);
  uint16_t c = crc16(b);
  b += static_cast<char>(c & 0xff);
  b += static_cast<char>(c >> 8);
  return base32Encode(b);
}

namespace {

// Spreads the kind over two bytes so that the text starts with 'S' and then the kind's letter. For
// Server (104) the first byte is 144 | 3 = 147 and the second is 8 << 3 = 64. The first five bits
// are 18 ('S'), the next five are 13 ('N').
base::Result<std::string> encodeSeed(PrefixByte kind, std::string_view seed) {
  uint8_t k = static_cast<uint8_t>(kind);
  if (!validPublicPrefix(k)) return base::Unexpected(ErrInvalidPrefixByte);
  std::string b;
  b += static_cast<char>(static_cast<uint8_t>(PrefixByte::Seed) | (k >> 5));
  b += static_cast<char>((k & 31) << 3);
  b.append(seed);
  uint16_t c = crc16(b);
  b += static_cast<char>(c & 0xff);
  b += static_cast<char>(c >> 8);
  return base32Encode(b);
}

struct DecodedSeed {
  PrefixByte kind;
  std::string seed;
};

// Undoes encodeSeed. The bytes 147 and 64 give b1 = 144, the seed marker, and b2 = (3 << 5) | 8 =
// 104, which is Server. The length check comes first because both prefix bytes are read after it.
base::Result<DecodedSeed> decodeSeed(std::string_view text) {
  auto raw = decodeRaw(text);
  if (!raw) return base::Unexpected(raw.error());
  // The decoded bytes hold the seed: erased on every way out.
  struct Erase {
    std::string& s;
    ~Erase() { sodium_memzero(s.data(), s.size()); }
  } erase{*raw};
  if (raw->size() != 2 + crypto_sign_SEEDBYTES) return base::Unexpected(ErrInvalidSeed);
  uint8_t b1 = static_cast<uint8_t>((*raw)[0]) & 248;
  uint8_t b2 = static_cast<uint8_t>(((static_cast<uint8_t>((*raw)[0]) & 7) << 5) |
                                    ((static_cast<uint8_t>((*raw)[1]) & 248) >> 3));
  if (b1 != static_cast<uint8_t>(PrefixByte::Seed)) return base::Unexpected(ErrInvalidSeed);
  if (!validPublicPrefix(b2)) return base::Unexpected(ErrInvalidPrefixByte);
  return DecodedSeed{static_cast<PrefixByte>(b2), raw->substr(2)};
}

}  // namespace

// Compares the kind only; the length of the returned bytes is not checked here. FromPublicKey gets
// its 32 bytes guaranteed by calling Prefix first.
base::Result<std::string> Decode(PrefixByte expected, std::string_view text) {
  auto raw = decodeRaw(text);
  if (!raw) return raw;
  if (static_cast<uint8_t>((*raw)[0]) != static_cast<uint8_t>(expected))
    return base::Unexpected(ErrInvalidPrefixByte);
  return raw->substr(1);
}

// Every failure, whether alphabet, checksum, length or kind, ends in Unknown. The length check
// keeps seeds out: they decode to 34 bytes after the checksum is removed, a public key to 33.
PrefixByte Prefix(std::string_view text) {
  auto raw = decodeRaw(text);
  if (!raw || raw->size() != 1 + crypto_sign_PUBLICKEYBYTES) return PrefixByte::Unknown;
  uint8_t p = static_cast<uint8_t>((*raw)[0]);
  return validPublicPrefix(p) ? static_cast<PrefixByte>(p) : PrefixByte::Unknown;
}

bool IsValidPublicKey(std::string_view text) { return Prefix(text) != PrefixByte::Unknown; }
bool IsValidPublicUserKey(std::string_view t) { return Prefix(t) == PrefixByte::User; }
bool IsValidPublicAccountKey(std::string_view t) { return Prefix(t) == PrefixByte::Account; }
bool IsValidPublicOperatorKey(std::string_view t) { return Prefix(t) == PrefixByte::Operator; }
bool IsValidPublicServerKey(std::string_view t) { return Prefix(t) == PrefixByte::Server; }

KeyPair::~KeyPair() { Wipe(); }

// Uses sodium_memzero because a plain memset on a dying object may be optimised away. Afterwards
// Seed and Sign fail with ErrCannotSign, while Verify still works from pk_. Each copy of a pair
// has its own seed bytes and clears only those.
void KeyPair::Wipe() {
  if (!seed_.empty()) sodium_memzero(seed_.data(), seed_.size());
  seed_.clear();
}

base::Result<KeyPair> KeyPair::FromSeed(std::string_view seedText) {
  if (!initSodium()) return base::Unexpected(base::Error::New("nkeys: crypto library unavailable"));
  auto d = decodeSeed(seedText);
  if (!d) return base::Unexpected(d.error());
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(d->seed.data()));
  // Only the seed is kept; Sign derives the secret key again when it needs it.
  sodium_memzero(sk, sizeof(sk));
  KeyPair kp;
  kp.kind_ = d->kind;
  kp.pk_.assign(reinterpret_cast<char*>(pk), sizeof(pk));
  kp.seed_ = std::move(d->seed);
  auto pub = Encode(d->kind, kp.pk_);
  if (!pub) return base::Unexpected(pub.error());
  kp.public_ = *pub;
  return kp;
}

// Takes the new seed through its text form, so that FromSeed remains the one place where a signing
// pair is built.
base::Result<KeyPair> KeyPair::Create(PrefixByte kind) {
  if (!validPublicPrefix(static_cast<uint8_t>(kind))) return base::Unexpected(ErrInvalidPrefixByte);
  if (!initSodium()) return base::Unexpected(base::Error::New("nkeys: crypto library unavailable"));
  std::string seed(crypto_sign_SEEDBYTES, '\0');
  randombytes_buf(seed.data(), seed.size());
  auto text = encodeSeed(kind, seed);
  // Erased before the result is checked, so that the failure path leaves no copy either.
  sodium_memzero(seed.data(), seed.size());
  if (!text) return base::Unexpected(text.error());
  auto kp = FromSeed(*text);
  sodium_memzero(text->data(), text->size());
  return kp;
}

// seed_ stays empty, which is what makes the pair verify-only.
base::Result<KeyPair> KeyPair::FromPublicKey(std::string_view pubText) {
  PrefixByte p = Prefix(pubText);
  if (p == PrefixByte::Unknown) return base::Unexpected(ErrInvalidPublicKey);
  auto raw = Decode(p, pubText);
  if (!raw) return base::Unexpected(raw.error());
  KeyPair kp;
  kp.kind_ = p;
  kp.pk_ = *raw;
  kp.public_ = std::string(pubText);
  return kp;
}

// The returned text is the private key itself; keeping or erasing it is up to the caller.
base::Result<std::string> KeyPair::Seed() const {
  if (seed_.empty()) return base::Unexpected(ErrCannotSign);
  return encodeSeed(kind_, seed_);
}

// Returns the 64 raw signature bytes, not base64. There is no initSodium call because a non-empty
// seed_ can only come from FromSeed, which has made it.
base::Result<std::string> KeyPair::Sign(std::string_view data) const {
  if (seed_.empty()) return base::Unexpected(ErrCannotSign);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed_.data()));
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
  sodium_memzero(sk, sizeof(sk));
  return sig;
}

base::Error KeyPair::Verify(std::string_view data, std::string_view sig) const {
  if (!initSodium()) return base::Error::New("nkeys: crypto library unavailable");
  // libsodium takes both pointers without lengths and reads fixed sizes, so a short signature or
  // key has to be stopped here.
  if (sig.size() != crypto_sign_BYTES || pk_.size() != crypto_sign_PUBLICKEYBYTES) return ErrInvalidSignature;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                  reinterpret_cast<const unsigned char*>(pk_.data())) != 0)
    return ErrInvalidSignature;
  return {};
}

namespace {
std::string Base64Encode(std::string_view raw, int variant) {
  initSodium();
  // The length macro counts the terminating NUL, so the string is cut back to its text below.
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}
}  // namespace

std::string Base64URLEncode(std::string_view raw) { return Base64Encode(raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }
std::string Base64StdEncode(std::string_view raw) { return Base64Encode(raw, sodium_base64_VARIANT_ORIGINAL); }

base::Result<std::string> Base64Decode(std::string_view text, bool urlSafeNoPadding) {
  initSodium();
  int variant = urlSafeNoPadding ? sodium_base64_VARIANT_URLSAFE_NO_PADDING : sodium_base64_VARIANT_ORIGINAL;
  std::string out(text.size(), '\0');
  size_t n = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium may report success after stopping at a foreign character;
  // comparing end with the end of the text turns that into an error. No characters are set to be
  // ignored, so a line break is refused too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &n, &end, variant) != 0 ||
      end != text.data() + text.size())
    return base::Unexpected(base::Error::New("illegal base64 data"));
  out.resize(n);
  return out;
}

base::Error Verify(std::string_view pubText, std::string_view data, std::string_view sig) {
  auto kp = KeyPair::FromPublicKey(pubText);
  if (!kp) return kp.error();
  return kp->Verify(data, sig);
}

namespace {

// The values of the credential blocks, in order. A block: optional white
// space, a marker line (three or more dashes, any text, three or more
// dashes), a value line ([A-Za-z0-9_.=-]+), and a second marker line.
std::vector<std::string_view> credBlocks(std::string_view t) {
  // The views point into t and are valid only as long as its text is.
  std::vector<std::string_view> out;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  // A marker line at i (no leading blanks); returns the index after its
  // line end, or npos.
  auto marker = [&](size_t i) -> size_t {
    size_t e = t.find('\n', i);
    std::string_view line = t.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The trailing count stops where the leading one ended, so a line of dashes alone has no
    // trailing dashes and is no marker.
    size_t lead = 0, trail = 0;
    while (lead < line.size() && line[lead] == '-') lead++;
    while (trail < line.size() - lead && line[line.size() - 1 - trail] == '-') trail++;
    if (lead < 3 || trail < 3) return std::string_view::npos;
    return e == std::string_view::npos ? t.size() : e + 1;
  };
  auto valueChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '=';
  };
  size_t pos = 0;
  while (pos < t.size()) {
    // Find the next place where a block starts.
    size_t start = pos;
    bool found = false;
    for (size_t i = start; i < t.size(); i++) {
      // A marker may begin at the search start, on a new line or after white space, so indented
      // markers count.
      if (i != start && t[i - 1] != '\n' && !isSpace(t[i - 1])) continue;
      if (t[i] != '-') continue;
      size_t v = marker(i);
      // An opening marker that ends the text has no value line after it. A closing marker may end
      // the text.
      if (v == std::string_view::npos || v >= t.size()) continue;
      size_t ve = v;
      while (ve < t.size() && valueChar(t[ve])) ve++;
      if (ve == v) continue;
      size_t m2 = ve;
      if (m2 < t.size() && t[m2] == '\r') m2++;
      // The value must fill its line: anything but LF or CRLF after it, even a blank, rules this
      // candidate out.
      if (m2 >= t.size() || t[m2] != '\n') continue;
      m2++;
      size_t after = marker(m2);
      if (after == std::string_view::npos) continue;
      out.push_back(t.substr(v, ve - v));
      // Continues behind the closing marker, so that it cannot also serve as the opening marker of
      // the next block.
      pos = after;
      found = true;
      break;
    }
    if (!found) break;
  }
  return out;
}

}  // namespace

base::Result<std::string> ParseDecoratedJWT(std::string_view contents) {
  auto blocks = credBlocks(contents);
  if (blocks.empty()) return std::string(contents);
  return std::string(base::TrimSpace(blocks[0]));
}

// A second block is used whatever its prefix, and FromSeed judges it. The line scan knows only
// three prefixes, so a server seed ("SN") is accepted inside a block but not found as a bare line.
base::Result<KeyPair> ParseDecoratedNKey(std::string_view contents) {
  auto blocks = credBlocks(contents);
  std::string_view seed;
  if (blocks.size() >= 2) {
    seed = blocks[1];
  } else {
    auto isSeedPrefix = [](std::string_view s) {
      return s.starts_with("SO") || s.starts_with("SA") || s.starts_with("SU");
    };
    bool found = false;
    size_t i = 0;
    // i may equal the size when the text ends in a line feed; the last line is then empty and the
    // loop ends.
    while (i <= contents.size()) {
      size_t e = contents.find('\n', i);
      std::string_view line = contents.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
      if (isSeedPrefix(base::TrimSpace(line))) {
        seed = line;
        found = true;
        break;
      }
      if (e == std::string_view::npos) break;
      i = e + 1;
    }
    if (!found) return base::Unexpected(ErrNoSeedFound);
    // The scan matched the trimmed line, this test looks at the line as it stands. An indented
    // seed therefore ends in ErrNotSeed, while trailing blanks or a CR pass and are trimmed next.
    if (!isSeedPrefix(seed)) return base::Unexpected(ErrNotSeed);
    seed = base::TrimSpace(seed);
  }
  return KeyPair::FromSeed(seed);
}

}  // namespace torvan::broker::pkg::nkeys
