/*
 * Opens a WebSocket over an already connected transport and then carries a byte stream through it.
 * wsHandshake sends the HTTP upgrade, checks the answer and hands the WsConn any bytes that
 * arrived behind it. Read parses frames out of in_, passes plain payloads straight to the caller
 * and collects compressed ones in comp_ until inflateMessage unpacks them into out_. Write masks
 * each call's bytes into one binary frame. Frames to send, queued control frames and the close
 * frame are guarded by wmu_, since Read also answers pings and closes; the parsing state has no
 * lock, so one reader at a time.
 */
#include "broker/client/rivu/ws.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include <boost/beast/http.hpp>

#include "base/text.h"

namespace torvan::broker::client::rivu {

namespace http = boost::beast::http;

namespace {

constexpr int kOpContinuation = 0;
constexpr int kOpText = 1;
constexpr int kOpBinary = 2;
constexpr int kOpClose = 8;
constexpr int kOpPing = 9;
constexpr int kOpPong = 10;
// Belongs to the first header byte, while kMaskBit, of equal value, belongs to the second.
constexpr uint8_t kFinalBit = 0x80;
constexpr uint8_t kRsv1Bit = 0x40;
constexpr uint8_t kMaskBit = 0x80;
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kReadChunk = 32768;

// The size is four characters per started group of three bytes: 16 bytes give 24, 20 give 28.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
std::string Base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(k));
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t w = base::DecodeRune(s, i, &r);
    if (w == 0) return false;
    i += w;
  }
  return true;
}

// A failing RAND_bytes does not stop a frame: the key then comes from a generator each thread
// seeds once. wsMakeChallengeKey returns an error in the same case.
void MaskKey(uint8_t key[4]) {
  if (RAND_bytes(key, 4) != 1) {
    static thread_local std::minstd_rand rng{std::random_device{}()};
    uint32_t v = static_cast<uint32_t>(rng()) & 0x7fffffff;
    for (int i = 0; i < 4; i++) key[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// XOR undoes itself, so this both masks and unmasks. `pos` is the offset of p within the frame's
// payload; a chunk starting at offset 5 begins with key[1], so a payload handled in pieces comes
// out as if done in one.
void Mask(char* p, size_t n, const uint8_t key[4], uint64_t pos = 0) {
  for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(p[i] ^ key[(pos + i) & 3]);
}

std::string_view TrimSpTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> wsMakeChallengeKey() {
  unsigned char k[16];
  if (RAND_bytes(k, sizeof(k)) != 1) return base::Unexpected(base::Error::New("crypto/rand: random source failed"));
  return Base64(k, sizeof(k));
}

std::string wsAcceptKey(std::string_view key) {
  std::string in(key);
  in += kGUID;
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return Base64(d, sizeof(d));
}

// Returns {offered, both no-takeover parameters present}. The first permessage-deflate entry
// decides: "foo, permessage-deflate; server_no_context_takeover" skips foo, lacks the client
// parameter and gives {true, false}. Entries are split at commas, their parameters at semicolons,
// and names match in any case.
std::pair<bool, bool> wsPMCExtensionSupport(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    std::string_view rest = v;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view ext = TrimSpTab(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      bool found = false, srv = false, cli = false;
      while (true) {
        size_t semi = ext.find(';');
        std::string_view param = TrimSpTab(ext.substr(0, semi));
        if (!found) {
          found = base::EqualFold(param, "permessage-deflate");
        } else {
          if (base::EqualFold(param, "server_no_context_takeover")) srv = true;
          if (base::EqualFold(param, "client_no_context_takeover")) cli = true;
          if (srv && cli) return {true, true};
        }
        if (semi == std::string_view::npos) break;
        ext = ext.substr(semi + 1);
      }
      if (found) return {true, false};
      if (comma == std::string_view::npos) break;
    }
  }
  return {false, false};
}

// ---------------------------------------------------------------- zlib

struct WsConn::Deflater {
  // Negative window bits select raw DEFLATE, with no zlib header or checksum, as Inflater expects
  // too. A failed init leaves `ok` false, which Compress reports and the destructor heeds.
  z_stream z{};
  bool ok = false;
  Deflater() { ok = deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
  // Appends the raw DEFLATE form of p to out, without the trailing 00 00 FF FF.
  base::Error Compress(std::string_view p, std::string& out) {
    if (!ok) return base::Error::New("flate: compressor unavailable");
    // Each message starts with an empty window, which keeps the client_no_context_takeover
    // promised in the handshake.
    deflateReset(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
    z.avail_in = static_cast<uInt>(p.size());
    size_t start = out.size();
    do {
      size_t have = out.size();
      // Grows by half the input plus 64, at least 1024: 4000 bytes of input add 2064 per round. A
      // completely filled piece means deflate may hold more, so the loop goes round again;
      // Z_BUF_ERROR then only says nothing was left.
      out.resize(have + std::max<size_t>(p.size() / 2 + 64, 1024));
      z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      z.avail_out = static_cast<uInt>(out.size() - have);
      int r = deflate(&z, Z_SYNC_FLUSH);
      out.resize(out.size() - z.avail_out);
      if (r != Z_OK && r != Z_BUF_ERROR) return base::Error::New("flate: compression failed");
    } while (z.avail_in > 0 || z.avail_out == 0);
    // The sync flush ends in 00 00 FF FF, which the message format leaves off. Measuring from
    // `start` keeps bytes already in `out` from being cut.
    if (out.size() - start >= 4) out.resize(out.size() - 4);
    return {};
  }
};

struct WsConn::Inflater {
  z_stream z{};
  bool ok = false;
  Inflater() { ok = inflateInit2(&z, -15) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }
};

// Requires a whole message in comp_, still without its tail. Every return past the tail's append
// leaves comp_ empty, so the next message never starts behind old bytes.
base::Error WsConn::inflateMessage() {
  if (!inflater_) inflater_ = std::make_unique<Inflater>();
  if (!inflater_->ok) return base::Error::New("flate: decompressor unavailable");
  // The first four bytes restore the tail the sender cut off; the other five are an empty final
  // block, which makes inflate report Z_STREAM_END.
  static constexpr char kTail[] = {0, 0, '\xff', '\xff', 1, 0, 0, '\xff', '\xff'};
  comp_.append(kTail, sizeof(kTail));
  z_stream& z = inflater_->z;
  // The counterpart of server_no_context_takeover: no message refers back to an earlier one's
  // data.
  inflateReset(&z);
  z.next_in = reinterpret_cast<Bytef*>(comp_.data());
  z.avail_in = static_cast<uInt>(comp_.size());
  const size_t limit = static_cast<size_t>(limit_.load());
  std::string& out = out_;
  for (;;) {
    size_t have = out.size();
    // Room for one byte more than the limit is enough to notice an excess: with a limit of 100 the
    // first round gets 101 bytes, and filling them fails the check below. A small input thus
    // cannot grow `out` far past the limit.
    size_t room = std::min<size_t>(kReadChunk, limit + 1 - std::min(limit + 1, have - outOff_));
    if (room == 0) {
      comp_.clear();
      return base::Errorf("websocket message inflates beyond the limit of {} bytes", limit);
    }
    out.resize(have + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(room);
    int r = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    if (out.size() - outOff_ > limit) {
      comp_.clear();
      return base::Errorf("websocket message inflates beyond the limit of {} bytes", limit);
    }
    if (r == Z_STREAM_END) break;
    // Input used up without a final block also ends the message. Z_BUF_ERROR is tolerated below,
    // so without this break the loop would spin.
    if (r == Z_BUF_ERROR && z.avail_in == 0) break;
    if (r != Z_OK && r != Z_BUF_ERROR) {
      comp_.clear();
      return base::Errorf("flate: corrupt input: {}", z.msg ? z.msg : "inflate error");
    }
  }
  comp_.clear();
  // Cleared only at the end of the message, because continuation frames carry no compression bit
  // and rely on the value from the first frame.
  fc_ = false;
  return {};
}

// ---------------------------------------------------------------- WsConn

WsConn::WsConn(net::ConnPtr transport, bool compress, std::string leftover)
    : t_(std::move(transport)), compress_(compress), in_(std::move(leftover)) {}

// Defined here, where Deflater and Inflater are complete types, as destroying the pointers to them
// requires.
WsConn::~WsConn() = default;

// Zero or a negative n falls back to the default. Read loads the limit at each data frame, so a
// change applies from the next one.
void WsConn::SetReadLimit(int64_t n) { limit_.store(n > 0 ? n : kWsReadLimitBeforeInfo); }

// Drops the consumed front of in_, then appends one transport read. Pointers into in_ are invalid
// afterwards and inOff_ is 0. Any bytes count as success, even with an error beside them; no bytes
// and no error becomes ErrEOF.
bool WsConn::fill(base::Error* err) {
  if (inOff_ > 0) {
    in_.erase(0, inOff_);
    inOff_ = 0;
  }
  size_t have = in_.size();
  in_.resize(have + kReadChunk);
  net::IoResult r = t_->Read(std::span<char>(in_.data() + have, kReadChunk));
  in_.resize(have + r.n);
  if (r.n > 0) return true;
  *err = r.err ? r.err : base::ErrEOF;
  return false;
}

// Returns as soon as it has some bytes, often fewer than p holds. Each pass serves what is left of
// the current frame or message first and parses a new header only when nothing is left, so a
// header never overwrites the mask state of an unfinished payload.
net::IoResult WsConn::Read(std::span<char> p) {
  if (p.empty()) return {};
  base::Error err;
  for (;;) {
    if (outOff_ < out_.size()) {
      size_t n = std::min(p.size(), out_.size() - outOff_);
      std::memcpy(p.data(), out_.data() + outOff_, n);
      outOff_ += n;
      if (outOff_ == out_.size()) {
        out_.clear();
        outOff_ = 0;
      }
      return {n, {}};
    }
    // Set by the peer's close frame; from then on each Read ends here without touching the
    // transport.
    if (eof_) return {0, base::ErrEOF};

    if (dataRemain_ > 0) {  // an uncompressed payload passes straight through
      if (avail() == 0 && !fill(&err)) return {0, err};
      // Never crosses the frame's end. With 10 bytes due, 4 buffered and room for 100, it returns
      // 4, and maskPos_ 4 lets the next call unmask the other 6 correctly.
      size_t n = static_cast<size_t>(std::min<uint64_t>({dataRemain_, avail(), p.size()}));
      std::memcpy(p.data(), in_.data() + inOff_, n);
      if (masked_) Mask(p.data(), n, maskKey_, maskPos_);
      maskPos_ += n;
      inOff_ += n;
      dataRemain_ -= n;
      return {n, {}};
    }
    if (compRemain_ > 0) {
      if (avail() == 0 && !fill(&err)) return {0, err};
      size_t n = static_cast<size_t>(std::min<uint64_t>(compRemain_, avail()));
      size_t at = comp_.size();
      comp_.append(in_.data() + inOff_, n);
      if (masked_) Mask(comp_.data() + at, n, maskKey_, maskPos_);
      maskPos_ += n;
      inOff_ += n;
      compRemain_ -= n;
      // The end of a non-final frame only leads to the next header; comp_ keeps growing until the
      // final frame is complete.
      if (compRemain_ == 0 && frameFinal_)
        if (auto e = inflateMessage()) return {0, e};
      continue;
    }

    // The next frame header.
    while (avail() < 2)
      if (!fill(&err)) return {0, err};
    const uint8_t b0 = static_cast<uint8_t>(in_[inOff_]);
    const uint8_t b1 = static_cast<uint8_t>(in_[inOff_ + 1]);
    const int op = b0 & 0x0f;
    const bool fin = (b0 & kFinalBit) != 0;
    const bool rsv1 = (b0 & kRsv1Bit) != 0;
    const bool mask = (b1 & kMaskBit) != 0;
    const int len7 = b1 & 0x7f;
    switch (op) {
      case kOpContinuation:
        // ff_ is true when the last data frame ended its message, so there is nothing to continue.
        // The compression bit may stand only on a message's first frame.
        if (ff_ || rsv1) return {0, base::Error::New("invalid continuation frame")};
        ff_ = fin;
        break;
      case kOpText:
      case kOpBinary:
        if (!ff_) return {0, base::Error::New("new message started before final frame for previous message was received")};
        ff_ = fin;
        fc_ = rsv1;
        break;
      case kOpClose:
      case kOpPing:
      case kOpPong:
        // Control frames may arrive between the fragments of a message, so these cases leave ff_
        // and fc_ alone.
        if (len7 > static_cast<int>(kWsMaxControlPayload))
          return {0, base::Errorf("control frame length bigger than maximum allowed of {} bytes", kWsMaxControlPayload)};
        if (rsv1) return {0, base::Error::New("control frame should not be compressed")};
        if (!fin) return {0, base::Error::New("control frame does not have final bit set")};
        break;
      default:
        return {0, base::Errorf("unknown opcode {}", op)};
    }
    // Lengths 126 and 127 announce 2 or 8 further length bytes, and a mask adds 4: a masked frame
    // with 126 has a header of 8 bytes, an unmasked one with 127 has 10.
    const size_t hlen = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (mask ? 4 : 0);
    while (avail() < hlen)
      if (!fill(&err)) return {0, err};
    // Taken only after the loop above, since fill moves in_.
    const unsigned char* h = reinterpret_cast<const unsigned char*>(in_.data() + inOff_);
    uint64_t len = static_cast<uint64_t>(len7);
    size_t at = 2;
    if (len7 == 126) {
      // Big-endian: the bytes 01 00 mean 256.
      len = (uint64_t{h[2]} << 8) | h[3];
      at = 4;
    } else if (len7 == 127) {
      len = 0;
      for (int i = 0; i < 8; i++) len = (len << 8) | h[2 + i];
      at = 10;
    }
    masked_ = mask;
    maskPos_ = 0;
    if (mask) std::memcpy(maskKey_, h + at, 4);
    inOff_ += hlen;

    if (op >= kOpClose) {
      // Waits for the whole payload, which the length check above keeps small.
      while (avail() < len)
        if (!fill(&err)) return {0, err};
      std::string payload(in_.data() + inOff_, static_cast<size_t>(len));
      if (masked_) Mask(payload.data(), payload.size(), maskKey_);
      inOff_ += static_cast<size_t>(len);
      if (auto e = handleControl(op, payload)) return {0, e};
      continue;
    }
    // The declared length is checked, never allocated.
    const uint64_t limit = static_cast<uint64_t>(limit_.load());
    // Compressed fragments add up in comp_, so their sum is tested: with a limit of 1000 and 700
    // collected, a frame of 400 is refused. Testing len alone first keeps the sum from wrapping.
    // Plain payloads are not collected, so only the single frame counts.
    if (len > limit || (fc_ && comp_.size() + len > limit))
      return {0, base::Errorf("websocket frame of {} bytes exceeds the limit of {} bytes", len, limit)};
    frameFinal_ = fin;
    if (fc_) {
      compRemain_ = len;
      // An empty final frame leaves compRemain_ at 0, so the collecting branch would never run and
      // the message would never be unpacked.
      if (len == 0 && fin)
        if (auto e = inflateMessage()) return {0, e};
    } else {
      dataRemain_ = len;
    }
  }
}

// Answers a close with a close and a ping with a pong; a pong needs no reply.
base::Error WsConn::handleControl(int op, std::string_view payload) {
  if (op == kOpClose) {
    int status = kWsCloseNoStatus;
    std::string_view text;
    if (payload.size() >= 2) {
      // Big-endian status: 03 E8 is 1000. A payload under two bytes keeps kWsCloseNoStatus.
      status = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
      text = payload.substr(2);
      if (!ValidUTF8(text)) {
        status = kWsCloseInvalidPayload;
        text = "invalid utf8 body in close frame";
      }
    }
    eof_ = true;
    (void)EnqueueClose(status, text);
    return {};
  }
  if (op == kOpPing) {
    // Read runs this while other tasks may be in Write; the lock keeps the pong from landing
    // inside another frame.
    std::lock_guard l(wmu_);
    std::string f;
    appendFrameHeader(f, kOpPong, false, payload.size());
    uint8_t key[4];
    MaskKey(key);
    f.append(reinterpret_cast<char*>(key), 4);
    size_t at = f.size();
    f.append(payload);
    Mask(f.data() + at, payload.size(), key);
    ctrlFrames_.push_back(std::move(f));
    size_t total = 0;
    (void)writeQueuedLocked(&total);  // a failed answer shows on the next write
  }
  return {};
}

// Writes a header with the final and mask bits set; the caller must append the 4 key bytes and the
// masked payload. The shortest length form is used: 5 gives 85, 200 gives FE 00 C8, and 70000
// gives FF and eight bytes ending in 01 11 70 (hex).
void WsConn::appendFrameHeader(std::string& out, int op, bool compressed, uint64_t len) {
  out += static_cast<char>(op | kFinalBit | (compressed ? kRsv1Bit : 0));
  if (len <= 125) {
    out += static_cast<char>(kMaskBit | len);
  } else if (len <= 65535) {
    out += static_cast<char>(kMaskBit | 126);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xff);
  } else {
    out += static_cast<char>(kMaskBit | 127);
    for (int i = 7; i >= 0; i--) out += static_cast<char>((len >> (8 * i)) & 0xff);
  }
}

// Requires wmu_ held. On a failure the frame that failed is dropped with those already sent, as
// part of it may have gone out: if the second of three fails, only the third stays queued.
base::Error WsConn::writeQueuedLocked(size_t* total) {
  size_t i = 0;
  for (; i < ctrlFrames_.size(); i++) {
    net::IoResult r = t_->Write(ctrlFrames_[i]);
    *total += r.n;
    if (r.err) {
      ctrlFrames_.erase(ctrlFrames_.begin(), ctrlFrames_.begin() + static_cast<long>(i + 1));
      return r.err;
    }
  }
  ctrlFrames_.clear();
  return {};
}

base::Error WsConn::FlushControl() {
  std::lock_guard l(wmu_);
  if (noMoreSend_) return {};
  size_t total = 0;
  if (auto e = writeQueuedLocked(&total)) return e;
  if (!cm_.empty()) {
    net::IoResult r = t_->Write(cm_);
    cm_.clear();
    // Set even if the write failed: the close frame is tried once, and no frame follows it.
    noMoreSend_ = true;
    return r.err;
  }
  return {};
}

base::Error WsConn::EnqueueClose(int status, std::string_view text) {
  {
    // Held for this block only, because FlushControl takes wmu_ itself. The first close wins;
    // later calls return without error and change nothing.
    std::lock_guard l(wmu_);
    if (cmDone_) return {};
    std::string payload;
    payload += static_cast<char>((status >> 8) & 0xff);
    payload += static_cast<char>(status & 0xff);
    // Cut so that the two status bytes and the text fit in one control frame.
    payload.append(text.substr(0, kWsMaxControlPayload - 2));
    appendFrameHeader(cm_, kOpClose, false, payload.size());
    uint8_t key[4];
    MaskKey(key);
    cm_.append(reinterpret_cast<char*>(key), 4);
    Mask(payload.data(), payload.size(), key);
    cm_ += payload;
    cmDone_ = true;
  }
  return FlushControl();
}

// Sends queued control frames, then p as one complete message, then a waiting close frame. The
// count is in bytes of p, not of the frame. An empty p sends just the queued frames.
net::IoResult WsConn::Write(std::string_view p) {
  std::lock_guard l(wmu_);
  // After the close frame, data is dropped but reported as written.
  if (noMoreSend_) return {p.size(), {}};
  size_t total = 0;
  if (auto e = writeQueuedLocked(&total)) return {0, e};
  if (!p.empty()) {
    frame_.clear();
    std::string_view payload = p;
    std::string packed;
    if (compress_) {
      if (!deflater_) deflater_ = std::make_unique<Deflater>();
      if (auto e = deflater_->Compress(p, packed)) return {0, e};
      payload = packed;
    }
    appendFrameHeader(frame_, kOpBinary, compress_, payload.size());
    uint8_t key[4];
    MaskKey(key);
    frame_.append(reinterpret_cast<char*>(key), 4);
    size_t at = frame_.size();
    frame_.append(payload);
    Mask(frame_.data() + at, payload.size(), key);
    net::IoResult r = t_->Write(frame_);
    // frame_ is reused between calls, but a capacity above 131072 bytes is given back, so one
    // large message does not hold its memory for the connection's life.
    if (frame_.capacity() > 4 * kReadChunk) std::string().swap(frame_);
    if (r.err) return {0, r.err};
  }
  if (!cm_.empty()) {
    net::IoResult r = t_->Write(cm_);
    cm_.clear();
    noMoreSend_ = true;
    if (r.err) return {p.size(), r.err};
  }
  return {p.size(), {}};
}

// ---------------------------------------------------------------- handshake

base::Result<std::shared_ptr<WsConn>> wsHandshake(net::ConnPtr t, const WsDialOptions& o) {
  // The key is kept until the answer is in, because the expected accept value is computed from it.
  auto key = wsMakeChallengeKey();
  if (!key) return base::Unexpected(key.error());
  // An empty path becomes "/", and "ws" becomes "/ws".
  std::string path = o.proxyPath.empty() ? "/" : o.proxyPath;
  if (path.front() != '/') path.insert(path.begin(), '/');

  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + o.host +
                    "\r\nUser-Agent: rivu-cpp\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: " + *key + "\r\nSec-WebSocket-Version: 13\r\n";
  // Both parameters are requested because Compress and inflateMessage start afresh for each
  // message.
  if (o.compression)
    req += "Sec-Websocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n";
  req += "\r\n";
  if (auto r = t->Write(req); r.err) return base::Unexpected(r.err);

  if (o.timeout > base::Duration::zero()) (void)t->SetReadDeadline(base::DeadlineIn(o.timeout));
  // Lifts the deadline on every return, or it would later cut off normal reads. The raw pointer
  // stays valid: on failure t still owns the transport, on success the returned WsConn does.
  struct ClearDeadline {
    net::Conn* c;
    ~ClearDeadline() { (void)c->SetReadDeadline(base::kNoDeadline); }
  } clear{t.get()};

  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an upgrade answer carries no body
  std::string acc;
  size_t used = 0;
  bool needMore = true;
  while (!parser.is_header_done()) {
    if (needMore) {
      size_t have = acc.size();
      acc.resize(have + 4096);
      net::IoResult r = t->Read(std::span<char>(acc.data() + have, 4096));
      acc.resize(have + r.n);
      if (r.n == 0) return base::Unexpected(r.err ? r.err : base::ErrUnexpectedEOF);
    }
    boost::system::error_code ec;
    // Parses from `used` on; bytes the parser did not take stay in acc and are offered again
    // together with the next read.
    size_t n = parser.put(boost::asio::buffer(acc.data() + used, acc.size() - used), ec);
    used += n;
    needMore = ec == http::error::need_more;
    if (ec && !needMore) return base::Unexpected(base::Errorf("malformed HTTP response: {}", ec.message()));
    if (!ec && !parser.is_header_done()) needMore = true;
  }
  const auto& res = parser.get();
  auto field = [&](std::string_view name) {
    auto it = res.find(boost::beast::string_view(name.data(), name.size()));
    return it == res.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
  };
  // All four must hold. The accept value is compared exactly, the two header words in any case.
  if (res.result_int() != 101 || !base::EqualFold(field("Upgrade"), "websocket") ||
      !base::EqualFold(field("Connection"), "upgrade") || field("Sec-Websocket-Accept") != wsAcceptKey(*key))
    return base::Unexpected(ErrWsInvalidConnection);

  bool compress = false;
  if (o.compression) {
    std::vector<std::string> values;
    // The header may be repeated, so every occurrence is gathered.
    for (auto [it, end] = res.equal_range("Sec-Websocket-Extensions"); it != end; ++it)
      values.emplace_back(it->value().data(), it->value().size());
    auto [offered, noCtx] = wsPMCExtensionSupport(values);
    // A server that keeps its window between messages would send data the per-message reset cannot
    // unpack. One that does not offer compression is accepted, and frames go out plain.
    if (offered && !noCtx) return base::Unexpected(ErrWsCompressionNegotiation);
    compress = offered;
  }
  // One read may bring the answer and the first frames together: if 180 bytes came and the answer
  // took 130, the last 50 start in_.
  return std::make_shared<WsConn>(std::move(t), compress, acc.substr(used));
}

}  // namespace torvan::broker::client::rivu
