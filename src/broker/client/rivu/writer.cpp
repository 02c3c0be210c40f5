#include "broker/client/rivu/writer.h"

#include <cstring>

#include "broker/client/rivu/errors.h"

namespace torvan::broker::client::rivu {

namespace {
const base::Error ErrNoTransport = base::Error::New("connection closed");
}

net::IoResult TimeoutWriter::Write(std::string_view p) {
  if (err_) return {0, err_};
  conn_->SetWriteDeadline(base::DeadlineIn(timeout_));
  auto r = conn_->Write(p);
  err_ = r.err;
  conn_->SetWriteDeadline(base::kNoDeadline);
  return {r.n, err_};
}

void Writer::bind(net::ConnPtr conn, base::Duration timeout) {
  conn_ = std::move(conn);
  tw_.reset();
  if (timeout > base::Duration::zero() && conn_) tw_ = std::make_unique<TimeoutWriter>(timeout, conn_);
  bufs_.clear();
}

net::IoResult Writer::write(std::string_view p) {
  if (!conn_) return {0, ErrNoTransport};
  net::IoResult r = tw_ ? tw_->Write(p) : conn_->Write(p);
  // A transport that failed a write is done: closing it lets the read loop
  // see the loss at once, so a broken (or sticky timed-out) writer never
  // sits behind a CONNECTED state.
  if (r.err) conn_->Close();
  return r;
}

base::Error Writer::appendBufs(std::initializer_list<std::string_view> pieces, bool all_or_nothing) {
  if (pending_) {
    for (auto p : pieces)
      if (!p.empty()) pending_->Append(p);
    return {};
  }
  size_t before = bufs_.size();
  for (auto p : pieces)
    if (!p.empty()) bufs_.append(p);
  if (bufs_.size() < kLimit) return {};
  auto r = write(bufs_);
  if (!r.err) {
    bufs_.clear();
    return {};
  }
  // The bytes stay for the next transport; a caller that reports the
  // failure takes its own back out, so they are not sent twice.
  if (all_or_nothing) bufs_.resize(before);
  return r.err;
}

base::Error Writer::appendAndFlush(std::string_view s) {
  if (pending_) {
    pending_->Append(s);
    return {};
  }
  size_t before = bufs_.size();
  bufs_.append(s);
  auto r = write(bufs_);
  if (!r.err) {
    bufs_.clear();
    return {};
  }
  bufs_.resize(before);
  return r.err;
}

base::Error Writer::flush() {
  if (pending_) return {};
  auto r = write(bufs_);
  if (!r.err) bufs_.clear();
  return r.err;
}

base::Error Writer::writeDirect(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    auto r = write(t);
    if (r.err) return r.err;
  }
  return {};
}

void Writer::switchToPending() {
  pending_.emplace();
  if (!bufs_.empty()) {
    pending_->Append(bufs_);
    bufs_.clear();
  }
}

base::Error Writer::flushPendingBuffer() {
  if (!pending_ || pending_->Empty()) return {};
  auto r = write(pending_->View());
  // Kept on failure: the next transport gets the same bytes.
  if (!r.err) pending_->Reset();
  return r.err;
}

net::IoResult Reader::fill() {
  if (static_cast<size_t>(n_) == size_ && size_ < kMaxBufSize) {
    size_ *= 2;
    buf_.reset(new char[size_]);
  } else if (!buf_) {
    buf_.reset(new char[size_]);  // released while parked
  }
  auto r = conn_->Read(std::span<char>(buf_.get(), size_));
  n_ = static_cast<int64_t>(r.n);
  return r;
}

std::string_view Reader::Read(base::Error* err) {
  *err = {};
  if (off_ >= 0) {
    std::string_view v(buf_.get() + off_, static_cast<size_t>(n_ - off_));
    off_ = -1;
    return v;
  }
  if (!conn_) {
    *err = ErrNoTransport;
    return {};
  }
  // A pipe's chunk is parsed where it lies: no buffer to fill (or to make
  // again after each park) and no copy.
  if (pipe_) return pipe_->ReadChunk(true, err);
  auto r = fill();
  *err = r.err;
  return std::string_view(buf_.get(), r.n);
}

std::string Reader::ReadString(char delim, base::Error* err) {
  *err = {};
  std::string out;
  for (;;) {
    if (off_ >= 0) {
      const char* start = buf_.get() + off_;
      const void* hit = std::memchr(start, delim, static_cast<size_t>(n_ - off_));
      if (hit) {
        int64_t i = static_cast<const char*>(hit) - buf_.get();
        out.append(start, static_cast<size_t>(i + 1 - off_));
        off_ = i + 1;
        if (off_ >= n_) off_ = -1;
        return out;
      }
      out.append(start, static_cast<size_t>(n_ - off_));
      off_ = -1;
    }
    if (!conn_) {
      *err = ErrNoTransport;
      return out;
    }
    auto r = fill();
    if (r.n > 0) off_ = 0;
    if (r.err) {
      // Keep what arrived with the error in the result.
      if (off_ >= 0) {
        out.append(buf_.get(), r.n);
        off_ = -1;
      }
      *err = r.err;
      return out;
    }
  }
}

}  // namespace torvan::broker::client::rivu
