/*
 * Formats sixteen random bytes as hyphenated hex text after fixing the bits that mark its kind.
 */
#include "pkg/uuid/uuid.h"

#include <openssl/rand.h>

namespace torvan::pkg::uuid {

std::string New() {
  unsigned char b[16] = {};
  (void)RAND_bytes(b, sizeof(b));  // bytes the source did not fill stay zero
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10: 0xFF turns into 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

}  // namespace torvan::pkg::uuid
