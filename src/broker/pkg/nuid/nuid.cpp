#include "base/sync.h"
#include "broker/pkg/nuid/nuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Bytes from the cryptographic source, drawn a block at a time into a
// buffer of the calling thread and each handed out once (and wiped as it
// goes): one draw per reply token, each taking the source's locks, was 2 %
// of the server's CPU for a command's round trip. Nothing in it is reused,
// so a token is as unguessable as one drawn on its own. A forked child
// drops what it inherited, or it would hand out its parent's next bytes.
// Takes no lock and never waits, so any task may call it.
std::atomic<uint64_t> g_forks{0};

void TakeRandom(unsigned char* out, size_t n) {
  static const bool watching = [] {
    pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)watching;
  struct Block {
    unsigned char buf[1024];
    size_t pos = sizeof buf;
    uint64_t forks = 0;
  };
  thread_local Block b;
  const uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (b.forks != forks) {
    std::memset(b.buf, 0, sizeof b.buf);
    b.pos = sizeof b.buf;
    b.forks = forks;
  }
  while (n > 0) {
    if (b.pos == sizeof b.buf) {
      CryptoRandom(b.buf, sizeof b.buf);
      b.pos = 0;
    }
    const size_t k = std::min(n, sizeof b.buf - b.pos);
    std::memcpy(out, b.buf + b.pos, k);
    std::memset(b.buf + b.pos, 0, k);
    b.pos += k;
    out += k;
    n -= k;
  }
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
    size_t want = std::min(sizeof buf, n - out.size());
    TakeRandom(buf, want);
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
