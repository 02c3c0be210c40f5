// Small utilities of the streaming server: an exclusive lock file, the
// package's little-endian byte order with 4-byte integer read and write, a
// backoff gate that thins repeated log lines, a human-readable byte size and
// the decoding of the channel-list encoding (a run of entries, each a 2-byte
// little-endian length and that many bytes of channel name).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/sync.h"

namespace torvan::broker::server::divo::util {

inline const base::Error LockBusyError = base::Error::New("unable to acquire the lock at the moment");

// An exclusive, process-wide lock on a file. Safe for concurrent use.
class LockFile {
 public:
  virtual ~LockFile() = default;
  // Releases the lock and closes the file; a second call returns no error.
  virtual base::Error Close() = 0;
  // True once closed.
  virtual bool IsClosed() = 0;
};

// Opens (creating and truncating, mode 0600) the file at `path` and takes a
// non-blocking POSIX write lock over all of it. Another holder gives
// LockBusyError; a missing directory or a permission failure gives the
// system's open error. A failed attempt leaves no descriptor open. The lock
// lasts until Close (or the end of the process).
base::Result<std::unique_ptr<LockFile>> CreateLockFile(const std::string& path);

// The package byte order: little-endian.
struct LittleEndian {
  static void PutUint16(char* b, uint16_t v) {
    b[0] = static_cast<char>(v);
    b[1] = static_cast<char>(v >> 8);
  }
  static uint16_t Uint16(const char* b) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8);
  }
  static void PutUint32(char* b, uint32_t v) {
    for (int i = 0; i < 4; i++) b[i] = static_cast<char>(v >> (8 * i));
  }
  static uint32_t Uint32(const char* b) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << (8 * i);
    return v;
  }
  static void PutUint64(char* b, uint64_t v) {
    for (int i = 0; i < 8; i++) b[i] = static_cast<char>(v >> (8 * i));
  }
  static uint64_t Uint64(const char* b) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
    return v;
  }
};
inline constexpr LittleEndian ByteOrder{};

// Writes the 4 bytes of v in the package byte order with one Write call and
// returns that call's error. W is any writer whose Write(std::string_view)
// returns a base::net::IoResult.
template <typename W>
base::Error WriteInt(W& w, uint32_t v) {
  char b[4];
  ByteOrder.PutUint32(b, v);
  return w.Write(std::string_view(b, 4)).err;
}

// Reads exactly 4 bytes (repeating reads) and decodes them. End of input
// before 4 bytes gives ErrUnexpectedEOF (ErrEOF when nothing was read). R is
// any reader whose Read(std::span<char>) returns a base::net::IoResult.
template <typename R>
base::Result<uint32_t> ReadInt(R& r) {
  char b[4];
  size_t got = 0;
  while (got < 4) {
    base::net::IoResult res = r.Read(std::span<char>(b + got, 4 - got));
    got += res.n;
    if (got >= 4) break;
    if (res.err) {
      if (res.err == base::ErrEOF && got > 0) return base::Unexpected(base::ErrUnexpectedEOF);
      return base::Unexpected(res.err);
    }
    if (res.n == 0) return base::Unexpected(base::ErrUnexpectedEOF);  // a reader that makes no progress
  }
  return ByteOrder.Uint32(b);
}

// A gate that allows a call at once, then at growing intervals (times factor,
// up to the maximum), and starts over after a silence of twice the maximum.
// Not locked: one task uses it.
class BackoffTimeCheck {
 public:
  // Fails unless min > 0, factor >= 1 and max >= min.
  static base::Result<BackoffTimeCheck> New(base::Duration minFrequency, int factor,
                                            base::Duration maxFrequency);
  bool Ok() { return OkAt(base::Now()); }
  // Ok as of `now` (tests drive the clock with it).
  bool OkAt(base::TimePoint now);

  base::TimePoint nextTime{};  // zero: not started
  base::Duration frequency{};
  base::Duration minFrequency{};
  base::Duration maxFrequency{};
  int factor = 0;
};
inline base::Result<BackoffTimeCheck> NewBackoffTimeCheck(base::Duration minFrequency, int factor,
                                                          base::Duration maxFrequency) {
  return BackoffTimeCheck::New(minFrequency, factor, maxFrequency);
}

// "512 B", "1.50 KB", "976.56 MB".
std::string FriendlyBytes(int64_t bytes);

// The channel names of one chunk of the channel-list encoding.
base::Result<std::vector<std::string>> DecodeChannels(std::string_view data);

}  // namespace torvan::broker::server::divo::util
