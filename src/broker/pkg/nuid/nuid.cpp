#include "base/sync.h"
#include "broker/pkg/nuid/nuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

namespace torvan::broker::pkg::nuid {
namespace {

// Fills `out` from the cryptographic random source; ends the process when
// the source fails, since every fallback (a clock above all) would make
// identifiers and reply subjects guessable.
void CryptoRandom(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  std::fprintf(stderr, "nuid: failed generating crypto random number: %s\n", reason);
  std::abort();
}

// The process-wide pseudo-random source for sequences and steps, seeded once
// from the cryptographic source.
struct Prand {
  base::Mutex mu;
  std::mt19937_64 rng;
  Prand() {
    uint64_t seed = 0;
    CryptoRandom(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
    rng.seed(seed & ((uint64_t{1} << 63) - 1));
  }
  // Uniform in [0, n).
  int64_t Int63n(int64_t n) {
    std::lock_guard<base::Mutex> l(mu);
    return std::uniform_int_distribution<int64_t>(0, n - 1)(rng);
  }
};

Prand& prand() {
  static Prand* p = new Prand();
  return *p;
}

struct LockedNUID {
  base::Mutex mu;
  NUID n = NUID::New();
};

LockedNUID& global() {
  static LockedNUID* g = new LockedNUID();
  return *g;
}

}  // namespace

NUID NUID::New() {
  NUID n;
  n.resetSequential();
  n.RandomizePrefix();
  return n;
}

void NUID::resetSequential() {
  seq_ = prand().Int63n(kMaxSeq);
  inc_ = kMinInc + prand().Int63n(kRangeInc);
}

void NUID::RandomizePrefix() {
  unsigned char cb[kPreLen];
  CryptoRandom(cb, kPreLen);
  for (int i = 0; i < kPreLen; i++) pre_[i] = kDigits[cb[i] % kBase];
}

std::string NUID::Next() {
  seq_ += inc_;
  if (seq_ >= kMaxSeq) {
    RandomizePrefix();
    resetSequential();
  }
  std::string out(kTotalLen, '0');
  std::copy(pre_, pre_ + kPreLen, out.begin());
  int64_t l = seq_;
  for (int i = kTotalLen; i > kPreLen; l /= kBase) {
    i--;
    out[static_cast<size_t>(i)] = kDigits[l % kBase];
  }
  return out;
}

std::string RandomText(size_t n) {
  // 248 = 4 * 62: bytes at or above it are drawn again, so every character
  // of the alphabet is equally likely.
  constexpr unsigned kLimit = 4 * kBase;
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    // A few spare bytes, so one draw nearly always suffices.
    size_t want = std::min(sizeof buf, n - out.size() + 8);
    CryptoRandom(buf, want);
    for (size_t i = 0; i < want; i++) {
      unsigned char b = buf[i];
      if (b >= kLimit) continue;
      out += kDigits[b % kBase];
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string Next() {
  LockedNUID& g = global();
  std::lock_guard<base::Mutex> l(g.mu);
  return g.n.Next();
}

}  // namespace torvan::broker::pkg::nuid
