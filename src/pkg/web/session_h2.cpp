// HTTP/2 over TLS: a connection whose client chose "h2" through the TLS
// protocol negotiation. The protocol's framing, header compression and flow
// control are nghttp2's; each request stream becomes one Context handed to
// the same Handler as an HTTP/1.1 request, in a task of its own, and its
// Reply goes back on the same stream. WebSocket upgrades stay on HTTP/1.1
// (a client that upgrades chooses "http/1.1").
#include <nghttp2/nghttp2.h>

#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/beast/ssl.hpp>

#include "pkg/web/server_impl.h"

namespace torvan::pkg::web {

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Bounds of one request's header block, as for HTTP/1.1 requests.
constexpr size_t kMaxHeaderBytes = 1 << 16;
constexpr uint32_t kMaxConcurrentStreams = 100;

class H2Session;

// One request stream. Fields are touched on the session's strand only,
// except the Context, which the handler's task owns while it runs.
struct H2Stream {
  // Key of the stream in streams_ and the id that the reply or a reset goes out on.
  int32_t id = 0;
  std::shared_ptr<Context> c = std::make_shared<Context>();
  base::CancelFunc gone;  // ends c->ctx: the stream or the connection closed
  // Name plus value lengths over the stream's HEADERS frames; trailers add to the same sum.
  size_t header_bytes = 0;
  bool too_large = false;   // the body grew past the body limit
  bool bad = false;         // a header block the server refuses
  bool dispatched = false;  // handed to the handler
  bool answered = false;    // the reply is submitted
  bool closed = false;
  std::string out;  // the reply's body, sent from `sent` on
  size_t sent = 0;
  Clock::time_point write_deadline;
};

// Runs one HTTP/2 connection. DoRead feeds received bytes to nghttp2, whose callbacks build
// streams and dispatch them; Answer submits replies and Flush drains what nghttp2 wants sent.
// session_ is not for concurrent use, so handler tasks post back to the stream's executor before
// touching it. Pending reads, writes and tasks hold shared pointers that keep the session alive.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(Server::Impl* srv, TlsStream&& s) : srv_(srv), stream_(std::move(s)) {}
  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  void Start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Session::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Session::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Session::OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Session::OnStreamClose);
    int rv = nghttp2_session_server_new(&session_, cb, this);
    // nghttp2 copied the callbacks into the session, so the table can go, whether or not creation
    // succeeded.
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Close();
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // The server's SETTINGS must be the first frame it sends, so they are flushed before any
    // request is read.
    Flush();
    DoRead();
  }

 private:
  static H2Session* Self(void* p) { return static_cast<H2Session*>(p); }
  H2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p) {
    // Only a HEADERS frame that opens a request makes a stream. Trailers arrive under the same id
    // and must keep the entry already there.
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* self = Self(p);
    auto st = std::make_shared<H2Stream>();
    st->id = f->hd.stream_id;
    // The context derives from the server's stop context, so it ends with the server as well as
    // through gone.
    std::tie(st->c->ctx, st->gone) = base::WithCancel(self->srv_->stop);
    st->c->req.peer = self->peer_;
    self->streams_[st->id] = std::move(st);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* p) {
    H2Stream* st = Self(p)->Find(f->hd.stream_id);
    if (!st || f->hd.type != NGHTTP2_HEADERS) return 0;
    st->header_bytes += namelen + valuelen;
    // Exactly 65536 bytes pass and one more marks the stream bad. The refusal waits for Dispatch;
    // returning 0 lets nghttp2 decode the rest of the block, which keeps the connection's shared
    // header compression state in step.
    if (st->header_bytes > kMaxHeaderBytes) {
      st->bad = true;
      return 0;
    }
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = st->c->req;
    if (n == ":method") {
      r.method = std::move(v);
    } else if (n == ":path") {
      r.target = std::move(v);
      auto q = r.target.find('?');
      // "/a?b=1" gives path "/a" and query "b=1". Without a '?', q is npos, so the path is the
      // whole target and the query stays empty.
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) r.query = r.target.substr(q + 1);
    } else if (n == ":authority") {
      // HTTP/2 carries the host in a pseudo-header; it is stored as Host, where HTTP/1.1 handlers
      // look for it.
      r.headers.emplace_back("Host", std::move(v));
    } else if (!n.empty() && n[0] != ':') {
      if (n == "content-length") {
        uint64_t len = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
        // Set only when the whole value is a number that fits: "12x" or an overflowing value
        // leaves it unset, though the header itself is still kept.
        if (ec == std::errc() && end == v.data() + v.size()) r.content_length = len;
      }
      r.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* p) {
    auto* self = Self(p);
    H2Stream* st = self->Find(id);
    if (!st || st->too_large) return 0;
    std::string& body = st->c->req.body;
    // With a limit of 1000, 900 bytes held and a chunk of 200 make 1100, so the body is dropped
    // and later chunks are ignored. The stream still runs to its end, where the task calls
    // BodyTooLarge instead of Handle.
    if (self->srv_->body_limit && body.size() + len > static_cast<uint64_t>(*self->srv_->body_limit)) {
      st->too_large = true;
      body.clear();
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* p) {
    auto* self = Self(p);
    // END_STREAM comes on HEADERS for a request without a body or with trailers, else on the last
    // DATA frame.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (auto it = self->streams_.find(f->hd.stream_id); it != self->streams_.end()) self->Dispatch(it->second);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* p) {
    auto* self = Self(p);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    // This reference keeps the stream alive after the erase, for the calls below.
    std::shared_ptr<H2Stream> st = std::move(it->second);
    self->streams_.erase(it);
    st->closed = true;
    // A handler still at work learns that nobody waits for its answer.
    st->gone();
    // An unanswered stream keeps its after_write: Answer later finds closed set and reports false.
    // Moving the function out first means it runs once.
    if (st->answered && st->c->after_write) {
      auto fn = std::move(st->c->after_write);
      fn(st->sent == st->out.size());
    }
    return 0;
  }

  // The request is whole: the handler's steps run in a task, as for HTTP/1.1.
  void Dispatch(const std::shared_ptr<H2Stream>& st) {
    if (st->dispatched) return;
    st->dispatched = true;
    Context& c = *st->c;
    // Refused before inflight is raised, so this path has nothing to lower.
    if (st->bad || c.req.method.empty() || c.req.path.empty()) return Reset(st->id, NGHTTP2_PROTOCOL_ERROR);
    if (srv_->write_timeout.count() > 0) c.answer_by = base::DeadlineIn(srv_->write_timeout);
    // Counted from the moment the request is whole. With a zero timeout this is already past,
    // which is why Answer tests the timeout before comparing.
    st->write_deadline = Clock::now() + srv_->write_timeout;
    // Raised before the task starts; lowered once, by Answer, or below when no task could start.
    srv_->inflight.fetch_add(1);
    // The task holds the server, the session and the stream, so all three outlive a connection
    // that closes while the handler works.
    auto keep = srv_->shared_from_this();
    auto self = shared_from_this();
    if (!base::Go([self, keep, st] {
          Context& c = *st->c;
          if (keep->handler->Before(c)) {
            if (st->too_large)
              keep->handler->BodyTooLarge(c);
            else
              keep->handler->Handle(c);
          }
          // The reply is submitted on the session's strand, even when Before returned false and
          // left a refusal in c.res.
          asio::post(self->stream_.get_executor(), [self, st] { self->Answer(st); });
        })) {
      srv_->inflight.fetch_sub(1);
      c.res = {};
      c.res.status = 500;
      c.res.Set("Content-Type", "text/plain; charset=utf-8");
      c.res.body = "server cannot start a task for the request";
      // The count is already lowered, so Answer must not lower it again.
      Answer(st, false);
    }
  }

  // Submits the handler's reply on its stream (strand only).
  void Answer(const std::shared_ptr<H2Stream>& st, bool counted = true) {
    if (counted) srv_->inflight.fetch_sub(1);
    Context& c = *st->c;
    // An upgrade is an HTTP/1.1 affair: a route that accepted one gets
    // nothing to run on here.
    if (c.upgrade) {
      auto h = std::move(c.upgrade);
      h->Abort(base::Error::New("websocket: upgrade needs HTTP/1.1"));
      c.res = {};
      c.res.status = 400;
      c.res.body = "websocket upgrades need HTTP/1.1";
    }
    const bool late = srv_->write_timeout.count() > 0 && Clock::now() >= st->write_deadline;
    // A closed stream has nowhere to send the reply, and a late one is reset rather than answered;
    // both report false to after_write.
    if (st->closed || late) {
      if (c.after_write) {
        auto fn = std::move(c.after_write);
        fn(false);
      }
      if (!st->closed) Reset(st->id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    // Set before anything is sent, because the stream can close inside Flush and OnStreamClose
    // reads this flag.
    st->answered = true;
    // nghttp2 pulls the body piece by piece after this method returns, so the stream has to own
    // it.
    st->out = std::move(c.res.body);
    std::vector<std::string> names, values;
    names.push_back(":status");
    values.push_back(std::to_string(c.res.status));
    for (auto& [k, v] : c.res.headers) {
      std::string n = k;
      // HTTP/2 field names are lowercase, and the comparisons below rely on it.
      for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Connection-specific fields have no place in HTTP/2.
      if (n == "connection" || n == "keep-alive" || n == "transfer-encoding" || n == "upgrade" ||
          n == "proxy-connection" || n == "content-length")
        continue;
      names.push_back(std::move(n));
      values.push_back(v);
    }
    // Replaces any length the handler set with the real size; a HEAD reply states it too, though
    // no body follows.
    names.push_back("content-length");
    values.push_back(std::to_string(st->out.size()));
    std::vector<nghttp2_nv> nva;
    // Runs only once both vectors are full: the entries point into the strings, and a growing
    // vector would move them.
    for (size_t i = 0; i < names.size(); i++)
      nva.push_back({reinterpret_cast<uint8_t*>(names[i].data()), reinterpret_cast<uint8_t*>(values[i].data()),
                     names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider body{};
    body.source.ptr = st.get();
    body.read_callback = &H2Session::ReadBody;
    // Without a data provider the HEADERS frame ends the stream.
    const bool head = c.req.method == "HEAD" || st->out.empty();
    if (nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), head ? nullptr : &body) != 0)
      Reset(st->id, NGHTTP2_INTERNAL_ERROR);
    Flush();
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    // A raw pointer, valid because streams_ holds the stream until it closes, and after Close,
    // Flush no longer asks nghttp2 for data.
    auto* st = static_cast<H2Stream*>(src->ptr);
    // Asked for 16384 bytes at a time, a 40000-byte body goes out as 16384, 16384 and 7232; the
    // last piece sets EOF, which ends the stream.
    size_t n = std::min(length, st->out.size() - st->sent);
    std::memcpy(buf, st->out.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void Reset(int32_t id, uint32_t code) {
    // This only queues the frame; Flush sends it.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    Flush();
  }

  void DoRead() {
    // An idle connection (no request under way) closes after the read
    // timeout; one waiting for a handler's answer does not.
    if (streams_.empty() && srv_->read_timeout.count() > 0)
      beast::get_lowest_layer(stream_).expires_after(srv_->read_timeout);
    else
      beast::get_lowest_layer(stream_).expires_never();
    stream_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      ssize_t rv = nghttp2_session_mem_recv(self->session_, self->rbuf_.data(), n);
      if (rv < 0) return self->Close();
      self->Flush();
      // Once the server is closing, the client is told a single time to open no new streams and
      // which stream was the last one processed.
      if (self->srv_->closing.load() && !self->goaway_) {
        self->goaway_ = true;
        nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(self->session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        self->Flush();
      }
      if (nghttp2_session_want_read(self->session_) || nghttp2_session_want_write(self->session_)) self->DoRead();
    });
  }

  // Writes what the session has to send, one write at a time.
  void Flush() {
    // wbuf_ belongs to the write under way. Its completion calls Flush again, so frames queued
    // meanwhile are not lost.
    if (writing_ || closed_) return;
    wbuf_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      // nghttp2's pointer holds only until the next call, so the bytes are copied.
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      // Checked after the append, so a batch can pass 64 KiB by part of a frame; the rest follows
      // when this write completes.
      if (wbuf_.size() >= (1 << 16)) break;
    }
    if (wbuf_.empty()) {
      // Nothing to send and neither direction wanted means the protocol is finished, for instance
      // after GOAWAY and the last stream.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) Close();
      return;
    }
    writing_ = true;
    asio::async_write(stream_, asio::buffer(wbuf_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->Close();
      self->Flush();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    // Handlers still running see their context end, and their later Answer takes the closed path
    // without using session_.
    for (auto& [id, st] : streams_) {
      st->closed = true;
      st->gone();
    }
    streams_.clear();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    // Closing the socket makes pending reads and writes finish with an error, which releases their
    // hold on the session.
    sock.close(ec);
  }

 public:
  // Set before Start, since each new stream copies it into its request.
  std::string peer_;

 private:
  Server::Impl* srv_;
  TlsStream stream_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::array<uint8_t, 16384> rbuf_{};
  std::string wbuf_;
  bool writing_ = false, closed_ = false, goaway_ = false;
};

}  // namespace

void StartH2Session(Server::Impl* srv, beast::ssl_stream<beast::tcp_stream>&& s) {
  beast::error_code ec;
  // Read before the stream is moved into the session; on failure the peer stays empty and the
  // connection is served anyway.
  auto ep = beast::get_lowest_layer(s).socket().remote_endpoint(ec);
  auto session = std::make_shared<H2Session>(srv, std::move(s));
  if (!ec) session->peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  session->Start();
}

}  // namespace torvan::pkg::web
