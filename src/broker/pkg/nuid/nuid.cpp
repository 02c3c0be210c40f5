#include "base/sync.h"
#include "broker/pkg/nuid/nuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

namespace torvan::broker::pkg::nuid {
namespace {

// The process-wide pseudo-random source for sequences and steps, seeded from
// the cryptographic source (the clock when that fails).
struct Prand {
  base::Mutex mu;
  std::mt19937_64 rng;
  Prand() {
    uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) == 1) {
      seed &= (uint64_t{1} << 63) - 1;
    } else {
      seed = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
    }
    rng.seed(seed);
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
  if (RAND_bytes(cb, kPreLen) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    std::fprintf(stderr, "nuid: failed generating crypto random number: %s\n", reason);
    std::abort();
  }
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

std::string Next() {
  LockedNUID& g = global();
  std::lock_guard<base::Mutex> l(g.mu);
  return g.n.Next();
}

}  // namespace torvan::broker::pkg::nuid
