// The one write path of every publication.
#include <cstring>
#include <mutex>

#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/msg.h"

namespace torvan::broker::client::rivu {

namespace {

// A blank, tab, CR or LF in a subject would end the protocol line early and
// let the rest of the text pass as protocol: refused. Empty tokens are the
// server's to judge.
bool HasLineBreakers(std::string_view s) {
  for (char c : s)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
  return false;
}

// Writes v in decimal ending at `end`; returns the first digit.
char* PutUint(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  return end;
}

}  // namespace

base::Error Conn::Publish(std::string_view subject, std::string_view data) {
  return publish(subject, {}, nullptr, data);
}

base::Error Conn::PublishFlush(std::string_view subject, std::string_view data) {
  return publish(subject, {}, nullptr, data, true);
}

base::Error Conn::PublishRequest(std::string_view subject, std::string_view reply, std::string_view data) {
  return publish(subject, reply, nullptr, data);
}

base::Error Conn::PublishMsg(const MsgPtr& m) {
  if (!m) return ErrInvalidMsg;
  std::optional<std::string> hdr = m->headerBytes();
  return publish(m->Subject, m->Reply, hdr ? &*hdr : nullptr, m->Data);
}

base::Error Conn::publish(std::string_view subject, std::string_view reply, const std::string* hdr,
                          std::string_view data, bool flushNow) {
  if (subject.empty() || HasLineBreakers(subject) || HasLineBreakers(reply)) return ErrBadSubject;

  std::lock_guard l(mu);
  if (hdr && !hdr->empty() && !info.Headers) return ErrHeadersNotSupported;
  if (status == Status::CLOSED) return ErrConnectionClosed;
  if (status == Status::DRAINING_PUBS) return ErrConnectionDraining;
  const uint64_t hdrLen = hdr ? hdr->size() : 0;
  const uint64_t size = hdrLen + data.size();
  if (!initc && size > static_cast<uint64_t>(std::max<int64_t>(info.MaxPayload, 0))) return ErrMaxPayload;
  if (bw->atLimitIfUsingPending()) return ErrReconnectBufExceeded;

  // The line is built on the stack ("PUB " is the tail of "HPUB "); numbers
  // are written digit by digit.
  char num[48];
  char* const numEnd = num + sizeof(num);
  char* sizeStart = PutUint(numEnd, size);
  char* hdrStart = sizeStart;
  if (hdr) {
    *--hdrStart = ' ';
    hdrStart = PutUint(hdrStart, hdrLen);
  }
  const size_t numLen = static_cast<size_t>(numEnd - hdrStart);
  const size_t start = hdr ? 0 : 1;
  const size_t lineLen = (5 - start) + subject.size() + 1 + (reply.empty() ? 0 : reply.size() + 1) + numLen + 2;

  char scratch[512];
  std::string big;
  char* line;
  if (lineLen <= sizeof(scratch)) {
    line = scratch;
  } else {
    big.resize(lineLen);
    line = big.data();
  }
  std::memcpy(line, hdr ? "HPUB " : "PUB ", 5 - start);
  char* p = line + (5 - start);
  std::memcpy(p, subject.data(), subject.size());
  p += subject.size();
  *p++ = ' ';
  if (!reply.empty()) {
    std::memcpy(p, reply.data(), reply.size());
    p += reply.size();
    *p++ = ' ';
  }
  std::memcpy(p, hdrStart, numLen);
  p += numLen;
  *p++ = '\r';
  *p++ = '\n';

  if (auto e = bw->appendBufs({std::string_view(line, lineLen), hdr ? std::string_view(*hdr) : std::string_view(),
                               data, "\r\n"},
                              true))
    return e;
  OutMsgs.fetch_add(1, std::memory_order_relaxed);
  OutBytes.fetch_add(size, std::memory_order_relaxed);
  if (flushNow && !bw->usingPending()) {
    // As the flusher would: a failed write is the connection's error (the
    // transport is closed and the bytes stay for the next one), not this
    // publication's.
    if (base::Error e = bw->flush()) {
      if (!err) err = e;
      pushErr(nullptr, e);
    }
    return {};
  }
  kickFlusher();
  return {};
}

}  // namespace torvan::broker::client::rivu
