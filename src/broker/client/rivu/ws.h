// The WebSocket transport: the message-server protocol carried in binary
// WebSocket frames, optionally with per-message DEFLATE.
//
//   auto ws = wsHandshake(raw, {.host = "h:80", .compression = true, .timeout = 2s});
//   (*ws)->Read(buf);     // the protocol byte stream, frames decoded
//   (*ws)->Write(bytes);  // one masked binary frame per call
//
// WsConn is a net::Conn over the dialled (or TLS) transport. One task reads
// at a time; writes may come from several tasks (a write lock keeps frames
// whole). The reader answers pings and the server's close itself, through
// the same write lock. Read waits as the transport's read does; the
// transport's deadlines and Close apply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/sync.h"

namespace torvan::broker::client::rivu {

namespace base = torvan::base;
namespace net = torvan::base::net;

inline const base::Error ErrWsInvalidConnection = base::Error::New("invalid websocket connection");
inline const base::Error ErrWsCompressionNegotiation = base::Error::New("compression negotiation error");

inline constexpr int kWsCloseNormal = 1000;
inline constexpr int kWsCloseNoStatus = 1005;
inline constexpr int kWsCloseInvalidPayload = 1007;
inline constexpr size_t kWsMaxControlPayload = 125;
// Bound on a frame's declared length and a message's inflated size until the
// server's INFO gives max_payload (then max_payload plus a protocol line).
inline constexpr int64_t kWsReadLimitBeforeInfo = 1 << 20;

struct WsDialOptions {
  std::string host;       // host and port: the request URL's and the Host header
  bool tls = false;       // the request URL is https (TLS is already on the transport)
  std::string proxyPath;  // path of the upgrade request; "/" when empty
  bool compression = false;
  base::Duration timeout{0};  // time limit of the answer; 0: none
};

// Base64 of 16 bytes from the cryptographic random source.
base::Result<std::string> wsMakeChallengeKey();
// Base64 of SHA-1 of key + the RFC 6455 GUID.
std::string wsAcceptKey(std::string_view key);
// (offered, both no-context-takeover flags) from the answer's extension values.
std::pair<bool, bool> wsPMCExtensionSupport(const std::vector<std::string>& values);

class WsConn final : public net::Conn {
 public:
  // `leftover`: bytes read beyond the handshake answer (first frames).
  WsConn(net::ConnPtr transport, bool compress, std::string leftover);
  ~WsConn() override;

  net::IoResult Read(std::span<char> p) override;
  // Sends p as one binary frame (after any queued control frames); after the
  // close frame went out, writes are discarded and report success.
  net::IoResult Write(std::string_view p) override;
  base::Error Close() override { return t_->Close(); }
  net::Addr LocalAddr() const override { return t_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return t_->RemoteAddr(); }
  base::Error SetDeadline(base::Deadline d) override { return t_->SetDeadline(d); }
  base::Error SetReadDeadline(base::Deadline d) override { return t_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return t_->SetWriteDeadline(d); }

  // Queues the close frame (once per connection) and writes what is queued.
  base::Error EnqueueClose(int status, std::string_view text);
  // Writes queued control frames and a waiting close frame.
  base::Error FlushControl();
  // Largest frame or inflated message accepted (<= 0: kWsReadLimitBeforeInfo).
  void SetReadLimit(int64_t n);
  bool compress() const { return compress_; }

 private:
  struct Inflater;
  struct Deflater;

  // Reads more transport bytes into in_; false with *err set on failure.
  bool fill(base::Error* err);
  size_t avail() const { return in_.size() - inOff_; }
  base::Error handleControl(int op, std::string_view payload);
  base::Error inflateMessage();
  void appendFrameHeader(std::string& out, int op, bool compressed, uint64_t len);
  base::Error writeQueuedLocked(size_t* total);

  const net::ConnPtr t_;
  const bool compress_;

  // Reader (one task).
  std::string in_;      // transport bytes not yet parsed
  size_t inOff_ = 0;
  std::string out_;     // decoded bytes waiting for the caller
  size_t outOff_ = 0;
  uint64_t dataRemain_ = 0;  // payload bytes of the current uncompressed frame still to pass
  uint8_t maskKey_[4] = {};
  bool masked_ = false;
  uint64_t maskPos_ = 0;
  bool frameFinal_ = true;
  bool ff_ = true;      // no message in progress
  bool fc_ = false;     // the message in progress is compressed
  std::string comp_;    // compressed payload of the current message
  uint64_t compRemain_ = 0;
  bool eof_ = false;    // the server's close frame arrived
  std::atomic<int64_t> limit_{kWsReadLimitBeforeInfo};
  std::unique_ptr<Inflater> inflater_;

  // Writer (under wmu_).
  base::Mutex wmu_;
  std::vector<std::string> ctrlFrames_;
  std::string cm_;
  bool cmDone_ = false;
  bool noMoreSend_ = false;
  std::string frame_;   // header + masked payload of the frame being written
  std::unique_ptr<Deflater> deflater_;
};

// The opening handshake on a dialled transport: writes the upgrade request,
// reads the answer (at most `timeout`), checks it and returns the framed
// connection. Fails with ErrWsInvalidConnection or
// ErrWsCompressionNegotiation, or with the transport's or parser's error.
base::Result<std::shared_ptr<WsConn>> wsHandshake(net::ConnPtr transport, const WsDialOptions& o);

}  // namespace torvan::broker::client::rivu
