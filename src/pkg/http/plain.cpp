// A GET over plain HTTP/1.1 on base::net: the exchange parks its task on
// the socket instead of holding a thread.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <span>

#include "base/chan.h"
#include "base/go.h"
#include "base/net/conn.h"
#include "base/text.h"
#include "base/url.h"
#include "pkg/http/http.h"

namespace torvan::pkg::http {

namespace {

// Bounds the bytes buffered while the end of the response head is sought, and a trailer line in a
// chunked body. The head test runs between reads, so the buffer can pass the bound by up to one
// 16384-byte read.
constexpr size_t kMaxHead = 64u << 10;

struct Target {
  std::string hostport;  // "127.0.0.1:49000"
  std::string host;      // the Host header
  std::string path;      // "/streaming/channelsz?limit=1"
};

base::Result<Target> ParseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return base::Unexpected(base::Error::New("not an http:// URL"));
  std::string_view rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return base::Unexpected(base::Error::New("no host"));
  if (authority.find('@') != std::string_view::npos)
    return base::Unexpected(base::Error::New("user information is not supported"));
  Target t;
  t.host = std::string(authority);
  // An IPv6 literal has colons of its own, so in brackets only "]:" marks a port: "[::1]" is
  // dialled as "[::1]:80", while "[::1]:81" stays as it is.
  bool has_port = authority.front() == '['
                      ? authority.find("]:") != std::string_view::npos
                      : authority.find(':') != std::string_view::npos;
  t.hostport = has_port ? t.host : t.host + ":80";
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  path = path.substr(0, path.find('#'));
  t.path = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  return t;
}

bool IEquals(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A chunked body decoded as it arrives.
class Chunked {
 public:
  enum class State { kMore, kDone, kBad };
  // Decodes what `raw` holds past the part taken before, appending the data
  // to `out`. Taken() tells how much of raw is used up.
  State Feed(std::string_view raw, std::string& out) {
    // One call runs through as many chunks as raw holds. at_ and left_ carry the position over to
    // the next call, so input may be split at any byte.
    for (;;) {
      switch (at_) {
        case At::kSize: {
          size_t eol = raw.find("\r\n", pos_);
          // An unfinished size line is not taken: pos_ stays at its start and the line is read
          // again whole once more bytes have come. The 1024 limit stops a peer that never ends it.
          if (eol == std::string_view::npos) return raw.size() - pos_ > 1024 ? State::kBad : State::kMore;
          // Cuts off a chunk extension, so "5;x=y" is parsed as "5".
          std::string_view line = Trim(raw.substr(pos_, eol - pos_).substr(0, raw.substr(pos_, eol - pos_).find(';')));
          auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), left_, 16);
          // The number must fill the whole line, so "5g" is bad, and so is a size that overflows
          // 64 bits.
          if (line.empty() || ec != std::errc() || p != line.data() + line.size()) return State::kBad;
          pos_ = eol + 2;
          at_ = left_ == 0 ? At::kTrailer : At::kData;
          break;
        }
        case At::kData: {
          size_t have = raw.size() - pos_;
          if (have == 0) return State::kMore;
          // The minimum is taken in 64 bits first; the result is at most `have`, so the cast loses
          // nothing even for a huge chunk size.
          size_t take = static_cast<size_t>(std::min<uint64_t>(have, left_));
          out.append(raw.substr(pos_, take));
          pos_ += take;
          left_ -= take;
          if (left_ == 0) at_ = At::kDataEnd;
          break;
        }
        case At::kDataEnd:
          // The CRLF after the data may itself be split between two reads.
          if (raw.size() - pos_ < 2) return State::kMore;
          if (raw.substr(pos_, 2) != "\r\n") return State::kBad;
          pos_ += 2;
          at_ = At::kSize;
          break;
        case At::kTrailer: {
          // Trailer fields up to an empty line.
          size_t eol = raw.find("\r\n", pos_);
          if (eol == std::string_view::npos) return raw.size() - pos_ > kMaxHead ? State::kBad : State::kMore;
          bool empty = eol == pos_;
          pos_ = eol + 2;
          if (empty) return State::kDone;
          break;
        }
      }
    }
  }
  size_t Taken() const { return pos_; }
  // The caller dropped the part taken from the front of raw.
  void Dropped() { pos_ = 0; }

 private:
  enum class At { kSize, kData, kDataEnd, kTrailer } at_ = At::kSize;
  // Offset in raw of the first byte not yet taken. It is valid only while the caller passes the
  // same buffer, possibly grown at its end, or calls Dropped() after erasing the taken part.
  size_t pos_ = 0;
  // Data bytes of the current chunk still to come.
  uint64_t left_ = 0;
};

}  // namespace

// Failures carry the prefix "GET <redacted url>: ", except that an ended context is returned as
// its own error, so callers can compare it with ctx.Err().
base::Result<std::string> GetPlain(const base::Context& ctx, std::string_view url, const GetOptions& o) {
  if (base::Error e = ctx.Err()) return base::Unexpected(e);
  std::string shown = base::RedactURL(url);
  auto fail = [&](const std::string& why) { return base::Unexpected(base::Errorf("GET {}: {}", shown, why)); };
  auto t = ParseUrl(url);
  if (!t) return fail(t.error().Text());
  // The earlier of the request's time limit and the context's deadline governs both the dial and
  // the later reads and writes.
  base::Deadline deadline = base::DeadlineIn(o.timeout);
  if (auto d = ctx.GetDeadline(); d && *d < deadline) deadline = *d;

  auto conn = base::net::DialTCP(t->hostport, deadline);
  if (!conn) return ctx.Err() ? base::Unexpected(ctx.Err()) : fail(conn.error().Text());
  base::net::ConnPtr c = *conn;
  (void)c->SetDeadline(deadline);
  // The caller's context ending closes the connection, which ends any wait.
  auto finished = base::MakeChan<base::Unit>(0);
  if (base::Chan<base::Unit> done = ctx.Done()) {
    base::Go([c, done, finished] {
      // The task holds its own copies of the connection and channels, so it may outlive this call.
      // Case 0 is the context ending; closing `finished` selects case 1 and lets the task go.
      base::Chan<base::Unit>::RecvCase end(done), over(finished);
      if (base::Select({&end, &over}) == 0) (void)c->Close();
    });
  }
  // Runs on each return from here on. Without closing `finished`, the watching task would stay
  // until the context ended.
  struct Closer {
    base::net::ConnPtr c;
    base::Chan<base::Unit> finished;
    ~Closer() {
      finished.Close();
      (void)c->Close();
    }
  } closer{c, finished};
  // After a cancel the read or write fails merely because the connection was closed under it, so
  // the context's error is looked at first.
  auto io_error = [&](const base::Error& e) { return ctx.Err() ? base::Unexpected(ctx.Err()) : fail(e.Text()); };

  std::string req = "GET " + t->path + " HTTP/1.1\r\nHost: " + t->host +
                    "\r\nUser-Agent: torvan\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
  if (auto w = c->Write(req); w.err) return io_error(w.err);

  std::string raw;
  char buf[16384];
  bool eof = false;
  auto read_more = [&]() -> base::Error {
    // Bytes may arrive together with an error or the end of the stream, so they are appended
    // before the error is examined. The end is only recorded in eof, since the body's framing
    // decides whether it is a failure.
    auto r = c->Read(std::span<char>(buf, sizeof buf));
    raw.append(buf, r.n);
    if (r.err == base::ErrEOF) {
      eof = true;
      return {};
    }
    return r.n > 0 ? base::Error() : r.err;
  };

  // The head.
  size_t head_end;
  while ((head_end = raw.find("\r\n\r\n")) == std::string::npos) {
    if (raw.size() > kMaxHead) return fail("response head too long");
    if (eof) return fail("connection closed before the response head");
    if (base::Error e = read_more()) return io_error(e);
  }
  // A view into raw: it must not be used once raw is changed below. Status, length and chunked are
  // plain values and stay valid.
  std::string_view head(raw.data(), head_end);
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  int status = 0;
  // "HTTP/1.1 200" is 12 characters, with the code at offsets 9 to 11; from_chars must consume all
  // three.
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." ||
      std::from_chars(status_line.data() + 9, status_line.data() + 12, status).ptr != status_line.data() + 12)
    return fail("malformed status line");
  std::optional<uint64_t> length;
  bool chunked = false;
  // `at` is the CRLF before the line being read, hence the +2. A head with only a status line has
  // eol == npos and skips the loop.
  for (size_t at = eol; at != std::string_view::npos && at < head.size();) {
    size_t next = head.find("\r\n", at + 2);
    std::string_view line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    at = next;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (IEquals(name, "Content-Length")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // A repeated Content-Length is accepted only when it has the same value.
      if (ec != std::errc() || p != value.data() + value.size() || (length && *length != n))
        return fail("malformed Content-Length");
      length = n;
    } else if (IEquals(name, "Transfer-Encoding")) {
      std::string_view last = Trim(value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1));
      chunked = IEquals(last, "chunked");
      if (!chunked) return fail("unsupported Transfer-Encoding");
    }
  }
  raw.erase(0, head_end + 4);
  if (status < 200 || status > 299) return fail("unexpected status " + std::to_string(status));
  auto too_long = [&] { return fail("response body exceeds " + std::to_string(o.max_body) + " bytes"); };

  std::string body;
  if (status == 204 || status == 304) return body;
  // Chunked framing is tried before the length, so it wins when a response has both.
  if (chunked) {
    Chunked dec;
    for (;;) {
      auto st = dec.Feed(raw, body);
      if (st == Chunked::State::kBad) return fail("malformed chunked body");
      // Tested before kDone, so a body that is complete but too long is still refused.
      if (body.size() > o.max_body) return too_long();
      if (st == Chunked::State::kDone) return body;
      // Keep only what the decoder has not taken.
      raw.erase(0, dec.Taken());
      dec.Dropped();
      // Tested only after Feed, so bytes that came with the end of the stream are decoded first.
      if (eof) return fail("connection closed inside the chunked body");
      if (base::Error e = read_more()) return io_error(e);
    }
  }
  if (length) {
    // A declared length over the limit fails before more of the body is read.
    if (*length > o.max_body) return too_long();
    while (raw.size() < *length) {
      if (eof) return fail("connection closed before the whole body");
      if (base::Error e = read_more()) return io_error(e);
    }
    // Drops whatever followed the declared length.
    raw.resize(static_cast<size_t>(*length));
    return raw;
  }
  // Up to the close.
  while (!eof) {
    if (raw.size() > o.max_body) return too_long();
    if (base::Error e = read_more()) return io_error(e);
  }
  // The last read can add bytes and set eof at once, which leaves the loop before its own check.
  if (raw.size() > o.max_body) return too_long();
  return raw;
}

}  // namespace torvan::pkg::http
