// Unique identifiers: 22 characters of digits and ASCII letters, a random
// 12-character prefix followed by a 10-digit base-62 sequence. Consecutive
// identifiers of one generator share the prefix; the sequence advances by a
// random step and a new prefix is drawn from the cryptographic random source
// when the sequence space is used up.
//
//   std::string id = nuid::Next();     // process-wide generator (locked)
//   NUID n = NUID::New(); n.Next();    // private generator, one task at a time
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace torvan::broker::pkg::nuid {

inline constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr int kBase = 62;
inline constexpr int kPreLen = 12;
inline constexpr int kSeqLen = 10;
inline constexpr int kTotalLen = kPreLen + kSeqLen;
inline constexpr int64_t kMaxSeq = 839299365868340224LL;  // 62^10
inline constexpr int64_t kMinInc = 33;
inline constexpr int64_t kRangeInc = 300;  // increments are 33 to 332

class NUID {
 public:
  static NUID New();

  std::string Next();
  // Draws a new prefix from the cryptographic random source; ends the process
  // when the source fails.
  void RandomizePrefix();

  const char* prefix() const { return pre_; }
  int64_t seq() const { return seq_; }
  int64_t inc() const { return inc_; }
  // For tests: place the sequence and step.
  void set_state(int64_t seq, int64_t inc) {
    seq_ = seq;
    inc_ = inc;
  }

 private:
  NUID() = default;
  void resetSequential();

  char pre_[kPreLen] = {};
  int64_t seq_ = 0;
  int64_t inc_ = 0;
};

// The next identifier of the process-wide generator; safe from any task.
// Identifiers are unique, not secret: the ones after a known one can be
// guessed.
std::string Next();

// `n` characters of the alphabet, each drawn on its own from the
// cryptographic random source: for names that must not be guessable (reply
// subjects, inboxes). Safe from any task; ends the process when the source
// fails.
std::string RandomText(size_t n);

}  // namespace torvan::broker::pkg::nuid
