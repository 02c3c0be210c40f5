// Our own encoding of the raft engine's messages inside a byte stream.
//
// A frame is a 4-byte big-endian body length, then the body:
//   u8 version (1), u16 type, u64 server id, str address, then per type
//   request vote:         u64 term, candidate, last log index, last log term; u8 flags
//                         (1 disrupt leader, 2 pre-vote)
//   request vote result:  u64 term; u8 granted; u8 pre-vote (0 unknown, 1 true, 2 false)
//   append entries:       u64 term, prev log index, prev log term, leader commit; u32 n;
//                         n × (u64 term, u16 type, u32 length, bytes)
//   append entries result: u64 term, rejected, last log index
//   install snapshot:     u64 term, last index, last term, conf index; u32 n;
//                         n × (u64 id, str address, u8 role); u64 length, bytes
//   timeout now:          u64 term, last log index, last log term
// where str is a u32 length and the bytes. Numbers are big-endian.
//
// Decoding checks every length against what is left of the body and against
// fixed bounds before allocating, so a damaged or hostile frame gives an
// error, never a partial message.
#pragma once

// The engine's header declares no C linkage of its own.
extern "C" {
#include <raft.h>
}

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "broker/server/divo/raft/stream.h"

namespace torvan::broker::server::divo::raft {

inline constexpr uint32_t kMaxFrame = 1u << 30;  // a snapshot travels in one frame
inline constexpr uint32_t kMaxAddress = 1024;
inline constexpr uint32_t kMaxServers = 4096;

// Appends the frame of `m` to `out`; fails when it would exceed kMaxFrame.
base::Error EncodeMessage(const raft_message& m, std::string& out);

// A decoded message whose memory is allocated the way the engine frees it
// (raft_malloc): the entries array and one batch buffer holding every
// entry's data, the snapshot's configuration and data, and the address.
// Freed on destruction unless released to the engine.
class DecodedMessage {
 public:
  DecodedMessage() = default;
  DecodedMessage(DecodedMessage&& o) noexcept { *this = std::move(o); }
  DecodedMessage& operator=(DecodedMessage&& o) noexcept;
  ~DecodedMessage() { reset(); }
  raft_message& Msg() { return msg; }
  // The engine now owns the entries, batch, configuration and snapshot data;
  // the address stays ours (the engine copies it).
  void Release() { owned = false; }
  const char* Address() const { return address.c_str(); }

 private:
  friend base::Result<DecodedMessage> DecodeMessage(std::string_view body);
  void reset();
  raft_message msg{};
  std::string address;
  bool owned = false;
};

// Decodes one frame body (without the length prefix).
base::Result<DecodedMessage> DecodeMessage(std::string_view body);

// Reads one frame body from the stream; the buffer grows with the bytes
// that arrive, never ahead of them by more than 1 MiB.
base::Result<std::string> ReadFrame(RivuConn& c);

}  // namespace torvan::broker::server::divo::raft
