// What the crash writer and its test agree on: the store's settings and the
// content of every message, so the test can check each recovered message
// without being told what was written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "broker/server/divo/stores/filestore.h"

namespace torvan::tests::divo_filestore {

namespace st = ::torvan::broker::server::divo::stores;

inline constexpr int kChannels = 3;
inline constexpr int64_t kMaxMsgs = 300;

inline std::string channelName(int c) { return "crash.c" + std::to_string(c); }

// 128 B to 64 KiB, most of them small.
inline size_t payloadSize(int c, uint64_t seq) {
  uint64_t h = (seq * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(c) << 32);
  h ^= h >> 29;
  unsigned shift = static_cast<unsigned>(h % 16);
  if (shift > 9) shift = h % 3;
  return size_t{128} << shift;
}

inline char payloadByte(int c, uint64_t seq) { return static_cast<char>('A' + (seq * 7 + c) % 26); }

inline st::MsgPtr makeMsg(int c, uint64_t seq) {
  auto m = std::make_shared<st::pb::MsgProto>();
  m->Sequence = seq;
  m->Subject = channelName(c);
  m->Data = std::string(payloadSize(c, seq), payloadByte(c, seq));
  m->Timestamp = static_cast<int64_t>(seq) * 1000;
  return m;
}

inline bool checkMsg(int c, uint64_t seq, const st::pb::MsgProto& m) {
  return m.Sequence == seq && m.Subject == channelName(c) && m.Data.size() == payloadSize(c, seq) &&
         m.Data.front() == payloadByte(c, seq) && m.Data.back() == payloadByte(c, seq);
}

inline st::StoreLimits limits() {
  st::StoreLimits l;
  l.MaxMsgs = kMaxMsgs;
  return l;
}

inline std::vector<st::FileStoreOption> options(bool truncate) {
  return {st::SliceConfig(40, 0, {}, ""), st::CompactMinFileSize(16 * 1024),
          st::CompactFragmentation(30), st::CompactInterval(1), st::BufferSize(256 * 1024),
          [truncate](st::FileStoreOptions& o) {
            // A SIGKILL keeps what reached the kernel: syncs do not change
            // what survives it, and would only slow the rounds down.
            o.DoSync = false;
            o.TruncateUnexpectedEOF = truncate;
            return base::Error();
          }};
}

}  // namespace torvan::tests::divo_filestore
