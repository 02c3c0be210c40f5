/*
 * Names and creates in-process pipes through the broker's nuid and pipe packages, and encodes
 * random bytes as a client token itself.
 */
#include "config/memory_pipe.h"

#include <openssl/rand.h>

#include <cstdint>

#include "broker/pkg/nuid/nuid.h"
#include "broker/pkg/pipe/pipe.h"

namespace torvan::config {

std::string NewMemoryPipeName() { return broker::pkg::nuid::Next(); }

std::shared_ptr<broker::pkg::pipe::Pipe> NewMemoryPipe(const std::string& name) {
  return broker::pkg::pipe::NewPipe(name);
}

std::string NewClientToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(43);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // 256 bits fill 42 characters and leave 4 bits over; shifted left by 2, these make the 43rd.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

}  // namespace torvan::config
