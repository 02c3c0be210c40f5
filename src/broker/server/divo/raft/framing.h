// Our own encoding of the raft engine's messages inside a byte stream.
//
// A frame is a 4-byte big-endian body length, then the body:
//   u8 version (2), u16 type, u64 server id, str address, then per type
//   request vote:         u64 term, candidate, last log index, last log term; u8 flags
//                         (1 disrupt leader, 2 pre-vote)
//   request vote result:  u64 term; u8 granted; u8 pre-vote (0 unknown, 1 true, 2 false)
//   append entries:       u64 term, prev log index, prev log term, leader commit,
//                         sequence; u32 n; n × (u64 term, u16 type, u32 length, bytes)
//   append entries result: u64 term, rejected, last log index
//   install snapshot:     u64 term, last index, last term, conf index; u32 n;
//                         n × (u64 id, str address, u8 role); u64 length, bytes
//   timeout now:          u64 term, last log index, last log term
//   removed notice:       u64 term (our own type, kRemovedNotice, never
//                         handed to the engine)
// where str is a u32 length and the bytes. Numbers are big-endian. The
// sequence of an append is the sender's count of appends with entries sent
// to this receiver: an append's own number, or, for an empty one (a
// heartbeat), the number of the last one sent before it; the receiver tells
// by it whether a heartbeat overtook an append still on its way.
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

#include "base/clock.h"
#include "base/error.h"
#include "broker/server/divo/raft/stream.h"

namespace torvan::broker::server::divo::raft {

inline constexpr uint32_t kMaxFrame = 1u << 30;  // a snapshot travels in one frame
inline constexpr uint32_t kMaxAddress = 1024;
inline constexpr uint32_t kMaxServers = 4096;

// The leader's word to a node that talks to it from outside the group's
// committed configuration: it was removed. The engine has no message for
// it: the leader replicates to the members of the configuration only, so a
// removed follower would otherwise never see the entry that removed it.
inline constexpr unsigned short kRemovedNotice = 0x100;

// Appends the frame of `m` to `out`; fails when it would exceed kMaxFrame.
// `seq` is the sequence of an append, unused for other types.
base::Error EncodeMessage(const raft_message& m, std::string& out, uint64_t seq = 0);

// Appends the frame of a removed notice from the leader `from` at `term`.
void EncodeRemovedNotice(raft_id from, const char* address, raft_term term, std::string& out);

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
  uint64_t Seq() const { return seq; }
  // A kRemovedNotice: the leader's term.
  raft_term NoticeTerm() const { return noticeTerm; }

 private:
  friend base::Result<DecodedMessage> DecodeMessage(std::string_view body);
  void reset();
  raft_message msg{};
  std::string address;
  uint64_t seq = 0;
  raft_term noticeTerm = 0;
  bool owned = false;
};

// Decodes one frame body (without the length prefix).
base::Result<DecodedMessage> DecodeMessage(std::string_view body);

// What a follower knows of the appends from one leader, to tell a heartbeat
// that overtook an append still on its way (heartbeats and appends with
// entries travel on streams of their own).
struct AppendClaim {
  bool known = false;
  raft_term term = 0;       // of the last append taken as it was
  raft_index index = 0;     // its last entry (a heartbeat: the entry before it)
  raft_term indexTerm = 0;  // that entry's term
  uint64_t got = 0;         // highest sequence of an append with entries that arrived
  base::TimePoint behindSince{};  // heartbeats ahead of an append since then
};

// Takes a received append into the claim. A heartbeat that overtook an
// append with entries would, as it stands, name the leader's newest entry,
// which the follower lacks yet, and its refusal would make the leader send
// everything again; it is turned into a heartbeat for the last entries that
// arrived: the leader's log held them in that term, and it commits no
// further than them. When the append has not come within `lost`, it was
// lost: heartbeats go on as they are, and the leader hears of the gap.
// True when the message was changed.
bool FollowAppend(AppendClaim& c, raft_append_entries& a, uint64_t seq, base::TimePoint now, base::Duration lost);

// Reads one frame body from the stream; the buffer grows with the bytes
// that arrive, never ahead of them by more than 1 MiB.
base::Result<std::string> ReadFrame(RivuConn& c);

}  // namespace torvan::broker::server::divo::raft
