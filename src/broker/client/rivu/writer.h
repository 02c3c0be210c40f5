// The connection's outbound writer, its time-limited transport writer and its
// inbound reader. None of them locks: the writer is used under the
// connection's lock, the reader by one task at a time (the handshake, then
// the read loop).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/buffer.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "broker/pkg/pipe/pipe.h"

namespace torvan::broker::client::rivu {

namespace base = torvan::base;
namespace net = torvan::base::net;

// Bounds every write to the transport by `timeout`. The first failure sticks:
// every later write fails at once with it, until a new writer is bound.
class TimeoutWriter {
 public:
  TimeoutWriter(base::Duration timeout, net::ConnPtr conn) : timeout_(timeout), conn_(std::move(conn)) {}
  net::IoResult Write(std::string_view p);
  const base::Error& err() const { return err_; }

 private:
  base::Duration timeout_;
  net::ConnPtr conn_;
  base::Error err_;
};

// Outbound bytes: `bufs` (written when it reaches `limit`, or by the flusher)
// or, while the connection is being re-established, the pending buffer.
class Writer {
 public:
  static constexpr size_t kLimit = 32768;

  // `bufs` grows with use: a connection that only ever sends a few protocol
  // lines (a subscriber's) never holds a write buffer of `kLimit` bytes.
  explicit Writer(int64_t plimit) : plimit_(plimit) {}

  // Binds a new transport (through a TimeoutWriter when timeout > 0) and
  // empties `bufs` (switchToPending already saved what it held).
  void bind(net::ConnPtr conn, base::Duration timeout);
  // Forgets the transport; later writes fail with "connection closed".
  void unbind() { conn_.reset(); tw_.reset(); }

  // Appends the pieces (empty ones add nothing). Without a pending buffer,
  // reaching `limit` writes everything at once; a failed write returns its
  // error. When `all_or_nothing` is set and that write fails, the bytes of
  // these pieces are taken out again (the caller reports the failure).
  base::Error appendBufs(std::initializer_list<std::string_view> pieces, bool all_or_nothing = false);
  base::Error appendString(std::string_view s) { return appendBufs({s}); }
  // Appends s and writes everything at once (no write with a pending
  // buffer). On a failed write s is taken out again and the error returned.
  base::Error appendAndFlush(std::string_view s);
  // Writes `bufs` in one write. With a pending buffer: nothing. A failed
  // write keeps the bytes (they go out after a reconnect).
  base::Error flush();
  // Writes each text straight to the transport. Any failed write closes the
  // transport, so the read loop notices the loss and reconnection starts.
  base::Error writeDirect(std::initializer_list<std::string_view> texts);
  size_t buffered() const { return pending_ ? pending_->Len() : bufs_.size(); }
  bool atLimitIfUsingPending() const {
    return pending_ && plimit_ >= 0 ? static_cast<int64_t>(pending_->Len()) >= plimit_ : pending_.has_value();
  }
  bool usingPending() const { return pending_.has_value(); }
  // Diverts appends into a new pending buffer; what `bufs` still held moves
  // to its front, so accepted bytes survive the loss of the transport.
  void switchToPending();
  // Writes the pending bytes in one write and empties the pending buffer.
  base::Error flushPendingBuffer();
  void doneWithPending() { pending_.reset(); }
  int64_t plimit() const { return plimit_; }
  const std::string& bufs() const { return bufs_; }

 private:
  net::IoResult write(std::string_view p);

  net::ConnPtr conn_;
  std::unique_ptr<TimeoutWriter> tw_;
  std::string bufs_;
  std::optional<base::Buffer> pending_;
  int64_t plimit_;
};

// Inbound bytes: one buffer shared by the handshake's line reads and the read
// loop's chunks. It starts small and doubles, up to `kMaxBufSize`, each time
// a read fills it, so a connection that receives little (an idle
// subscriber's) keeps little.
class Reader {
 public:
  static constexpr size_t kMinBufSize = 512;
  static constexpr size_t kMaxBufSize = 32768;

  Reader() : buf_(new char[kMinBufSize]), size_(kMinBufSize) {}
  void bind(net::ConnPtr conn) {
    conn_ = std::move(conn);
    pipe_ = dynamic_cast<pkg::pipe::PipeConn*>(conn_.get());
    n_ = 0;
    off_ = -1;
  }
  void unbind() {
    conn_.reset();
    pipe_ = nullptr;
  }
  // Instead of a Read that would wait: on an in-memory pipe with nothing
  // left behind and nothing queued, stores `resume` (called once by the next
  // write or close, see PipeConn::ParkRead) and returns true. False when the
  // transport is another, or a Read would not wait. A parked reader holds
  // no buffer: the next read makes one of the size reached.
  bool parks() const { return pipe_ != nullptr; }  // the transport is a pipe end
  bool park(std::function<void()> resume) {
    if (off_ >= 0 || !pipe_) return false;
    // Before the park: once parked, the resumed reader may run at once.
    buf_.reset();
    return pipe_->ParkRead(std::move(resume));
  }
  // Ends the bound transport (from a parked reader's resume).
  void closeTransport() {
    if (conn_) conn_->Close();
  }
  // The next chunk: bytes left behind by ReadString, else one transport read
  // (on a pipe, the pipe's own chunk). The view is valid until the next call
  // or park.
  std::string_view Read(base::Error* err);
  // On a pipe, the next chunk already queued (no wait); empty otherwise, and
  // whenever nothing is queued: the loop then goes back to park or Read,
  // which reports what ended the transport. The view is valid as Read's.
  std::string_view ReadQueued() {
    if (!pipe_ || off_ >= 0) return {};
    base::Error err;
    return pipe_->ReadChunk(false, &err);
  }
  // Text up to and including `delim` (a line split over reads comes whole).
  std::string ReadString(char delim, base::Error* err);
  size_t bufSize() const { return size_; }

 private:
  // One transport read into the buffer, grown first when the last read
  // filled it. Requires: no bytes left behind (off_ < 0).
  net::IoResult fill();

  net::ConnPtr conn_;
  pkg::pipe::PipeConn* pipe_ = nullptr;  // conn_, when it is a pipe end
  std::unique_ptr<char[]> buf_;
  size_t size_;
  int64_t off_ = -1;
  int64_t n_ = 0;
};

}  // namespace torvan::broker::client::rivu
