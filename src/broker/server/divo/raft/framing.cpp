/*
 * Turns raft messages into length-prefixed frames and back, and adjusts heartbeats that arrive
 * ahead of an append. Encoding appends fields to a string behind a zero length that is patched
 * once the size is known; decoding consumes a view of the body in exactly the same order, so a
 * change to one side needs the same change in the other. On the receiving side ReadFrame supplies
 * a body, DecodeMessage builds the message with engine-compatible memory, and FollowAppend can
 * then use its sequence number. Read failures are sticky: a short body makes later reads return
 * zeros, and the result is rejected before it reaches the caller.
 */
#include "broker/server/divo/raft/framing.h"

#include <algorithm>
#include <cstring>

namespace torvan::broker::server::divo::raft {

namespace {

// The decoder refuses any other value, so a change of layout needs a new number here; otherwise
// peers would misread each other's fields instead of failing.
constexpr uint8_t kVersion = 2;
constexpr uint32_t kMaxEntries = 1u << 20;

// Writes straight into the caller's string and never looks at what is already there, which lets
// several frames be gathered in one buffer.
struct W {
  std::string& s;
  void u8(uint8_t v) { s.push_back(static_cast<char>(v)); }
  void be(uint64_t v, int n) {
    // Starts with the most significant byte: be(0x0102, 2) pushes 0x01 and then 0x02.
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void u16(uint16_t v) { be(v, 2); }
  void u32(uint32_t v) { be(v, 4); }
  void u64(uint64_t v) { be(v, 8); }
  void bytes(const void* p, size_t n) { s.append(static_cast<const char*>(p), n); }
  void str(const char* p) {
    // A null pointer is written as length 0, so the receiver can't tell it from an empty string.
    size_t n = p ? std::strlen(p) : 0;
    u32(static_cast<uint32_t>(n));
    bytes(p, n);
  }
};

// A cursor over the body. After the first short read ok stays false and nothing more is consumed,
// so callers may read a run of fields and check once, provided that they don't act on a count or
// length before checking it.
struct R {
  std::string_view s;
  bool ok = true;
  uint64_t be(int n) {
    if (!ok || s.size() < static_cast<size_t>(n)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    // The cast matters where char is signed: a byte of 0x80 or above would otherwise be
    // sign-extended and set all the higher bits of v.
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
    s.remove_prefix(n);
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(be(1)); }
  uint16_t u16() { return static_cast<uint16_t>(be(2)); }
  uint32_t u32() { return static_cast<uint32_t>(be(4)); }
  uint64_t u64() { return be(8); }
  // Returns a view into the body, not a copy, so the bytes have to be copied before the body goes
  // away. n is 64 bits wide so that a large length is compared in full rather than cut down first.
  std::string_view take(uint64_t n) {
    if (!ok || s.size() < n) {
      ok = false;
      return {};
    }
    auto v = s.substr(0, n);
    s.remove_prefix(n);
    return v;
  }
};

base::Error malformed(const char* what) { return base::Errorf("raft frame: malformed {}", what); }

}  // namespace

// Writes the common header, then the fields of the one union member selected by m.type. The
// message is only read; its entries, addresses and data remain the caller's.
base::Error EncodeMessage(const raft_message& m, std::string& out, uint64_t seq) {
  size_t start = out.size();
  W w{out};
  w.u32(0);  // length, filled in below
  w.u8(kVersion);
  w.u16(m.type);
  w.u64(m.server_id);
  w.str(m.server_address);
  switch (m.type) {
    case RAFT_IO_REQUEST_VOTE: {
      auto& r = m.request_vote;
      w.u64(r.term), w.u64(r.candidate_id), w.u64(r.last_log_index), w.u64(r.last_log_term);
      // Two flags share a byte: a pre-vote that also disrupts the leader is sent as 1 | 2 = 3.
      w.u8((r.disrupt_leader ? 1 : 0) | (r.pre_vote ? 2 : 0));
      break;
    }
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      auto& r = m.request_vote_result;
      w.u64(r.term), w.u8(r.vote_granted ? 1 : 0), w.u8(static_cast<uint8_t>(r.pre_vote));
      break;
    }
    case RAFT_IO_APPEND_ENTRIES: {
      auto& a = m.append_entries;
      w.u64(a.term), w.u64(a.prev_log_index), w.u64(a.prev_log_term), w.u64(a.leader_commit);
      w.u64(seq);
      w.u32(a.n_entries);
      for (unsigned i = 0; i < a.n_entries; ++i) {
        const raft_entry& e = a.entries[i];
        // Checked before the length is narrowed to 32 bits below, where a larger value would be
        // silently cut.
        if (e.buf.len > kMaxFrame) return base::Error::New("raft frame: entry too large");
        w.u64(e.term), w.u16(e.type), w.u32(static_cast<uint32_t>(e.buf.len));
        w.bytes(e.buf.base, e.buf.len);
        // Tested after each entry, so a long list stops growing soon after it passes the limit
        // instead of being copied in full first.
        if (out.size() - start > kMaxFrame) return base::Error::New("raft frame: message too large");
      }
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT: {
      auto& r = m.append_entries_result;
      w.u64(r.term), w.u64(r.rejected), w.u64(r.last_log_index);
      break;
    }
    case RAFT_IO_INSTALL_SNAPSHOT: {
      auto& s = m.install_snapshot;
      w.u64(s.term), w.u64(s.last_index), w.u64(s.last_term), w.u64(s.conf_index);
      w.u32(s.conf.n);
      for (unsigned i = 0; i < s.conf.n; ++i) {
        w.u64(s.conf.servers[i].id);
        w.str(s.conf.servers[i].address);
        w.u8(static_cast<uint8_t>(s.conf.servers[i].role));
      }
      if (s.data.len > kMaxFrame) return base::Error::New("raft frame: snapshot too large");
      w.u64(s.data.len);
      w.bytes(s.data.base, s.data.len);
      break;
    }
    case RAFT_IO_TIMEOUT_NOW: {
      auto& t = m.timeout_now;
      w.u64(t.term), w.u64(t.last_log_index), w.u64(t.last_log_term);
      break;
    }
    default:
      // Takes back the header already written, leaving the frames that were in the buffer before
      // this call.
      out.resize(start);
      return base::Errorf("raft frame: unknown message type {}", m.type);
  }
  // The prefix counts the body alone, so its own 4 bytes are subtracted.
  size_t len = out.size() - start - 4;
  if (len > kMaxFrame) {
    out.resize(start);
    return base::Error::New("raft frame: message too large");
  }
  // Overwrites the placeholder, high byte first: for i = 0 the shift is 24, for i = 3 it is 0. A
  // body of 34 bytes gives 00 00 00 22 in hex.
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>((len >> (8 * (3 - i))) & 0xff);
  return {};
}

// Shares the header layout with EncodeMessage, so DecodeMessage can read it. The body is 23 bytes
// plus the address: 1 + 2 + 8 + 4 for the header and 8 for the term.
void EncodeRemovedNotice(raft_id from, const char* address, raft_term term, std::string& out) {
  size_t start = out.size();
  W w{out};
  w.u32(0);
  w.u8(kVersion);
  w.u16(kRemovedNotice);
  w.u64(from);
  w.str(address);
  w.u64(term);
  size_t len = out.size() - start - 4;
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>((len >> (8 * (3 - i))) & 0xff);
}

// Also does the work of the move constructor. What this object still owns is freed first, and the
// source gives up ownership so that the buffers aren't freed twice.
DecodedMessage& DecodedMessage::operator=(DecodedMessage&& o) noexcept {
  if (this != &o) {
    reset();
    msg = o.msg;
    address = std::move(o.address);
    seq = o.seq;
    noticeTerm = o.noticeTerm;
    owned = o.owned;
    o.owned = false;
    o.msg = raft_message{};
  }
  // Set again after the move because a short string keeps its characters inside the string object;
  // the pointer copied with msg could still refer to the source.
  msg.server_address = address.c_str();
  return *this;
}

// Does nothing after Release or for messages without engine memory. The type decides what is
// freed, so msg.type must not be changed while owned is set.
void DecodedMessage::reset() {
  if (!owned) return;
  owned = false;
  if (msg.type == RAFT_IO_APPEND_ENTRIES && msg.append_entries.entries) {
    // The entries share a single batch, so it is freed once, through the first entry, and before
    // the array that holds the pointer to it.
    if (msg.append_entries.n_entries > 0) raft_free(msg.append_entries.entries[0].batch);
    raft_free(msg.append_entries.entries);
  }
  if (msg.type == RAFT_IO_INSTALL_SNAPSHOT) {
    raft_configuration_close(&msg.install_snapshot.conf);
    raft_free(msg.install_snapshot.data.base);
  }
  msg = raft_message{};
}

// Returns early on the first bad field. Whatever was built up to then belongs to d, whose
// destructor frees it once owned is set; before that, nothing may be left allocated on a return.
base::Result<DecodedMessage> DecodeMessage(std::string_view body) {
  R r{body};
  if (r.u8() != kVersion || !r.ok) return base::Unexpected(malformed("version"));
  DecodedMessage d;
  raft_message& m = d.msg;
  m.type = r.u16();
  m.server_id = r.u64();
  uint32_t alen = r.u32();
  if (!r.ok || alen > kMaxAddress) return base::Unexpected(malformed("address"));
  d.address = std::string(r.take(alen));
  // An embedded NUL is refused because the address is handed on as a C string and would be seen
  // cut off at that point.
  if (!r.ok || d.address.find('\0') != std::string::npos) return base::Unexpected(malformed("address"));
  m.server_address = d.address.c_str();
  switch (m.type) {
    case RAFT_IO_REQUEST_VOTE: {
      auto& v = m.request_vote;
      v.term = r.u64(), v.candidate_id = r.u64(), v.last_log_index = r.u64(), v.last_log_term = r.u64();
      uint8_t f = r.u8();
      v.disrupt_leader = f & 1;
      v.pre_vote = f & 2;
      break;
    }
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      auto& v = m.request_vote_result;
      v.term = r.u64();
      v.vote_granted = r.u8() != 0;
      uint8_t pv = r.u8();
      // Checked before the cast, so no value outside the three known ones enters the enum.
      if (pv > raft_tribool_false) return base::Unexpected(malformed("pre-vote"));
      v.pre_vote = static_cast<raft_tribool>(pv);
      break;
    }
    case RAFT_IO_APPEND_ENTRIES: {
      auto& a = m.append_entries;
      a.term = r.u64(), a.prev_log_index = r.u64(), a.prev_log_term = r.u64(), a.leader_commit = r.u64();
      d.seq = r.u64();
      uint32_t n = r.u32();
      // Each entry takes at least 14 bytes, so n is bounded by the body too.
      if (!r.ok || n > kMaxEntries || n > r.s.size() / 14) return base::Unexpected(malformed("entries"));
      // First pass: check lengths and size the batch.
      R scan = r;
      // Can't overflow: each length counted here was already taken from the body, so the sum stays
      // below the body's size.
      size_t total = 0;
      for (uint32_t i = 0; i < n; ++i) {
        scan.u64(), scan.u16();
        uint32_t len = scan.u32();
        scan.take(len);
        if (!scan.ok) return base::Unexpected(malformed("entry"));
        total += len;
      }
      // A heartbeat needs no memory, so owned stays false and reset() has nothing to free.
      if (n == 0) {
        a.entries = nullptr;
        a.n_entries = 0;
        break;
      }
      auto* entries = static_cast<raft_entry*>(raft_calloc(n, sizeof(raft_entry)));
      // Asks for at least one byte, since an allocation of zero may return null and would look
      // like a failure when all entries are empty.
      void* batch = raft_malloc(std::max<size_t>(total, 1));
      if (!entries || !batch) {
        raft_free(entries);
        raft_free(batch);
        return base::Unexpected(base::Error::New("raft frame: out of memory"));
      }
      char* p = static_cast<char*>(batch);
      // Second pass, from the position before the entries, as the scan advanced its own copy of
      // the reader. The lengths are known to fit, so these reads can't run short.
      for (uint32_t i = 0; i < n; ++i) {
        entries[i].term = r.u64();
        entries[i].type = r.u16();
        uint32_t len = r.u32();
        auto data = r.take(len);
        std::memcpy(p, data.data(), len);
        entries[i].buf.base = len ? p : nullptr;
        entries[i].buf.len = len;
        entries[i].batch = batch;
        p += len;
      }
      a.entries = entries;
      a.n_entries = n;
      // Set after the array and count are stored, because reset() finds the memory through them.
      d.owned = true;
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT: {
      auto& v = m.append_entries_result;
      v.term = r.u64(), v.rejected = r.u64(), v.last_log_index = r.u64();
      break;
    }
    case RAFT_IO_INSTALL_SNAPSHOT: {
      auto& s = m.install_snapshot;
      s.term = r.u64(), s.last_index = r.u64(), s.last_term = r.u64(), s.conf_index = r.u64();
      uint32_t n = r.u32();
      if (!r.ok || n > kMaxServers) return base::Unexpected(malformed("configuration"));
      raft_configuration_init(&s.conf);
      d.owned = true;  // from here reset() frees what was built
      for (uint32_t i = 0; i < n; ++i) {
        uint64_t id = r.u64();
        uint32_t l = r.u32();
        if (!r.ok || l > kMaxAddress) return base::Unexpected(malformed("server"));
        std::string addr(r.take(l));
        int role = r.u8();
        if (!r.ok || addr.find('\0') != std::string::npos) return base::Unexpected(malformed("server"));
        if (int rc = raft_configuration_add(&s.conf, id, addr.c_str(), role); rc != 0)
          return base::Unexpected(base::Errorf("raft frame: configuration: {}", raft_strerror(rc)));
      }
      uint64_t len = r.u64();
      // Compared with the bytes that remain before allocating, so a made-up length can't cause a
      // huge allocation.
      if (!r.ok || len > r.s.size()) return base::Unexpected(malformed("snapshot data"));
      s.data.base = raft_malloc(std::max<uint64_t>(len, 1));
      if (!s.data.base) return base::Unexpected(base::Error::New("raft frame: out of memory"));
      std::memcpy(s.data.base, r.take(len).data(), len);
      s.data.len = len;
      break;
    }
    case RAFT_IO_TIMEOUT_NOW: {
      auto& t = m.timeout_now;
      t.term = r.u64(), t.last_log_index = r.u64(), t.last_log_term = r.u64();
      break;
    }
    case kRemovedNotice:
      d.noticeTerm = r.u64();
      break;
    default:
      return base::Unexpected(base::Errorf("raft frame: unknown message type {}", m.type));
  }
  // Covers the message types that have no check of their own: their fields may hold zeros from a
  // short read until this point.
  if (!r.ok) return base::Unexpected(malformed("message"));
  // Leftover bytes mean that sender and receiver disagree about the layout, even though all the
  // fields could be read.
  if (!r.s.empty()) return base::Unexpected(malformed("message (trailing bytes)"));
  return d;
}

bool FollowAppend(AppendClaim& c, raft_append_entries& a, uint64_t seq, base::TimePoint now, base::Duration lost) {
  // An append with entries is passed on as it is and moves the claim to its last entry: two
  // entries after index 10 give index 12. The highest sequence is kept with max, since an older
  // append may arrive late.
  if (a.n_entries > 0) {
    c = AppendClaim{true, a.term, a.prev_log_index + a.n_entries, a.entries[a.n_entries - 1].term,
                    std::max(c.got, seq), {}};
    return false;
  }
  // Nothing was overtaken, or there is no claim from this term to fall back on. The heartbeat's
  // own position becomes the claim, and any running wait is cleared.
  if (seq <= c.got || !c.known || c.term != a.term) {
    c = AppendClaim{true, a.term, a.prev_log_index, a.prev_log_term, c.got, {}};
    return false;
  }
  // A default time point means that no wait is running; the first heartbeat that is ahead starts
  // it, and later ones don't restart it.
  if (c.behindSince == base::TimePoint{}) c.behindSince = now;
  // At exactly `lost` the heartbeat is still rewritten. Beyond it the claim isn't touched, so the
  // heartbeats that follow also pass unchanged until an append or a covered heartbeat renews it.
  if (now - c.behindSince > lost) return false;
  a.prev_log_index = c.index;
  a.prev_log_term = c.indexTerm;
  // With a claim at index 12, a commit of 14 becomes 12, while a commit of 11 stays 11.
  a.leader_commit = std::min<raft_index>(a.leader_commit, c.index);
  return true;
}

base::Result<std::string> ReadFrame(RivuConn& c) {
  auto readFull = [&](std::string& into, size_t want) -> base::Error {
    char buf[64 << 10];
    while (into.size() < want) {
      // Asks for no more than is missing, so bytes of the next frame stay in the stream for the
      // next call.
      auto n = c.Read(buf, std::min(sizeof buf, want - into.size()));
      if (!n) return n.error();
      into.append(buf, *n);
    }
    return {};
  };
  std::string hdr;
  if (base::Error err = readFull(hdr, 4)) return base::Unexpected(err);
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(hdr[i]);
  if (len > kMaxFrame) return base::Unexpected(base::Errorf("raft frame: {} bytes is over the limit", len));
  std::string body;
  // The announced length isn't trusted for the reservation: at most 1 MiB is set aside up front,
  // and a larger body grows as its bytes arrive.
  body.reserve(std::min<size_t>(len, 1 << 20));
  if (base::Error err = readFull(body, len)) return base::Unexpected(err);
  return body;
}

}  // namespace torvan::broker::server::divo::raft
