/*
 * Implements a message's header fields, their wire form in both directions, and replies to a
 * received message. On the way out, headerBytes turns a Header into the version line, one line per
 * value and an empty line; on the way in, decodeHeadersMsg checks the version line, hands the rest
 * to readMIMEHeader and then adds the inline status. The two directions are not exact mirrors:
 * writing drops keys that are not tokens, while reading keeps them as they came. Respond and
 * RespondMsg both get their connection through boundConn, which needs a subscription and a reply
 * subject.
 */
#include "broker/client/rivu/msg.h"

#include <mutex>

#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/subscription.h"

namespace torvan::broker::client::rivu {

void Header::Add(std::string_view key, std::string_view value) {
  auto it = m_.find(key);
  if (it == m_.end()) it = m_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Header::Set(std::string_view key, std::string_view value) {
  auto it = m_.find(key);
  if (it == m_.end()) it = m_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.assign(1, std::string(value));
}

std::string Header::Get(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() || it->second.empty() ? std::string() : it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view key) const {
  // Shared empty list, so an absent key can still be answered by reference. For a present key the
  // reference points into the map and is valid only until the key is deleted.
  static const std::vector<std::string> none;
  auto it = m_.find(key);
  return it == m_.end() ? none : it->second;
}

void Header::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

bool isHeaderToken(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

namespace {

std::string_view TrimBlankTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view TrimSpaceView(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The next line without its "\r\n" or "\n"; false at the end of input.
bool NextLine(std::string_view& in, std::string_view& line) {
  if (in.empty()) return false;
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) {
    // A last line without its end is not a complete line.
    return false;
  }
  line = in.substr(0, nl);
  in.remove_prefix(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

}  // namespace

// One key "A" with the value "b" gives the version line (10 bytes), "A: b" with its line end (6)
// and the empty line (2), 18 bytes in all.
std::optional<std::string> Msg::headerBytes() const {
  if (Header.Empty()) return std::nullopt;
  std::string b;
  b.reserve(64);
  b += kHdrLine;
  for (const auto& [key, values] : Header) {
    if (!isHeaderToken(key)) continue;
    for (const auto& v : values) {
      std::string clean(v);
      // A line break inside a value would end its line early and turn the remainder into a further
      // header line, so each becomes a blank.
      for (char& c : clean)
        if (c == '\r' || c == '\n') c = ' ';
      b += key;
      b += ": ";
      b += TrimBlankTab(clean);
      b += "\r\n";
    }
  }
  b += "\r\n";
  return b;
}

base::Error readMIMEHeader(std::string_view& in, rivu::Header& h) {
  std::string_view line;
  for (;;) {
    // Input that runs out before the empty line is an error, yet the fields read so far stay in h.
    if (!NextLine(in, line)) return base::ErrEOF;
    if (line.empty()) return {};
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return ErrBadHeaderMsg;
    if (colon == 0) continue;  // empty key: skipped
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    h.Add(line.substr(0, colon), value);
  }
}

base::Result<rivu::Header> decodeHeadersMsg(std::string_view block) {
  std::string_view in = block, first;
  if (!NextLine(in, first)) return base::Unexpected(ErrBadHeaderMsg);
  constexpr std::string_view kPrefix = "RIVU/1.0";
  if (first.size() < kPrefix.size() || first.substr(0, kPrefix.size()) != kPrefix)
    return base::Unexpected(ErrBadHeaderMsg);
  rivu::Header h;
  // Header lines are read before the inline status is added, so a "Status" line in the block comes
  // first in that key's list and is what Get returns.
  if (auto err = readMIMEHeader(in, h)) return base::Unexpected(err);
  if (first.size() > kPrefix.size()) {
    std::string_view rest = TrimSpaceView(first.substr(kPrefix.size()));
    if (!rest.empty()) {
      // A status shorter than three characters is taken whole, with no
      // description.
      size_t n = std::min<size_t>(3, rest.size());
      // "RIVU/1.0 503 No Responders" leaves "503 No Responders" as rest: Status becomes "503" and
      // Description "No Responders".
      h.Add(kStatusHdr, rest.substr(0, n));
      if (rest.size() > 3) {
        std::string_view descr = TrimSpaceView(rest.substr(3));
        if (!descr.empty()) h.Add(kDescrHdr, descr);
      }
    }
  }
  return h;
}

bool Msg::Equal(const Msg* other) const {
  if (other == this) return true;
  if (!other) return false;
  return Subject == other->Subject && Reply == other->Reply && Data == other->Data &&
         Header == other->Header;
}

// The connection of a bound message, read under the subscription's lock.
base::Result<std::shared_ptr<Conn>> Msg::boundConn() const {
  if (!Sub) return base::Unexpected(ErrMsgNotBound);
  if (Reply.empty()) return base::Unexpected(ErrMsgNoReply);
  std::lock_guard l(Sub->mu);
  // The subscription holds its connection weakly, so the result can be a null pointer without
  // being an error; callers test for both.
  return Sub->conn.lock();
}

base::Error Msg::Respond(std::string_view data) const {
  auto nc = boundConn();
  if (!nc) return nc.error();
  if (!*nc) return ErrInvalidConnection;
  return (*nc)->publish(Reply, {}, nullptr, data);
}

base::Error Msg::RespondMsg(const MsgPtr& resp) const {
  auto nc = boundConn();
  if (!nc) return nc.error();
  if (!resp) return ErrInvalidMsg;
  // resp is changed before the connection test, so its Subject is overwritten even when
  // ErrInvalidConnection is returned.
  resp->Subject = Reply;
  if (!*nc) return ErrInvalidConnection;
  return (*nc)->PublishMsg(resp);
}

}  // namespace torvan::broker::client::rivu
