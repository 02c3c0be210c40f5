// The HTTP/1.1 and WebSocket sessions of the web server, templates over the
// stream (plain TCP or TLS). Included by session_plain.cpp and
// session_tls.cpp only, each instantiating them for its own stream.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/go.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/timer.h"
#include "pkg/web/server_impl.h"

namespace torvan::pkg::web::session {

namespace http = beast::http;
namespace websocket = beast::websocket;

// An upgraded connection. Every operation on the stream runs on its strand
// (the executor the socket was accepted with); frames are written one at a
// time from a queue.
template <class Stream>
class WsSession final : public WsConn, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  // How long the peer has to answer the close frame.
  static constexpr auto kCloseWait = std::chrono::seconds(2);

  // idle: see RestConfig::IdleTimeout (zero: never); max_message: the
  // largest frame taken, past which the connection closes with 1009.
  // open: the server's count of connections not yet torn down.
  WsSession(Stream&& s, std::weak_ptr<Server::Impl> srv, std::chrono::seconds idle,
            std::optional<int64_t> max_message, std::shared_ptr<std::atomic<int>> open)
      : srv_(std::move(srv)), ws_(std::move(s)), idle_(idle), max_message_(max_message), open_(std::move(open)) {
    open_->fetch_add(1);
  }
  ~WsSession() override {
    if (!torn_) open_->fetch_sub(1);
  }

  void Accept(http::request<http::string_body> req, std::vector<std::pair<std::string, std::string>> headers,
              std::shared_ptr<WsHandler> h) {
    req_ = std::move(req);
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout to{};
    // Bounds the closing handshake too: a peer that does not answer the
    // close frame is cut off.
    to.handshake_timeout = kCloseWait;
    // A connection whose peer went silent (gone without a close, or stuck)
    // would hold its subscription for good: after half the idle time a ping
    // goes out, and the connection closes when nothing arrives in time.
    to.idle_timeout = idle_.count() > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle_)
                                        : websocket::stream_base::none();
    to.keep_alive_pings = idle_.count() > 0;
    ws_.set_option(to);
    // The size limit is kept here, not by the stream: the stream's own
    // refusal closes the socket while the peer is still sending the frame,
    // and the reset that follows takes the close frame (1009) with it.
    limit_ = max_message_ ? static_cast<uint64_t>(*max_message_) : ws_.read_message_max();
    ws_.read_message_max(0);
    ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::response_type& r) {
      for (const auto& [k, v] : headers) r.set(k, v);
    }));
    ws_.write_buffer_bytes(10240);
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.async_accept(req_, [self = this->shared_from_this(), h](beast::error_code ec) {
      if (ec) {
        self->CloseNow();
        return h->Abort(base::Error::New("websocket: " + ec.message()));
      }
      h->Run(self->Handed());
    });
  }

  void WriteText(std::string text, std::function<void(base::Error)> done) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text),
                                    done = std::move(done)]() mutable {
      if (self->closed_) {
        if (done) done(base::Error::New("websocket: close sent"));
        return;
      }
      self->wq_.emplace_back(std::move(text), std::move(done));
      if (!self->writing_) self->DoWrite();
    });
  }

  void Read(std::function<void(base::Error, bool, std::string)> done) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), done = std::move(done)]() mutable {
      if (self->closed_) return done(base::Error::New("websocket: use of closed network connection"), false, {});
      self->ReadPart(std::move(done));
    });
  }

  void Close(uint16_t code) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), code] { self->CloseWith(code); });
  }

 private:
  // How much of a message one read takes at most.
  static constexpr size_t kReadChunk = 64 * 1024;
  static constexpr uint16_t kCloseTooBig = 1009;

  // Reads a message in parts, so that one past the limit is refused before
  // it is held whole: the closing handshake (1009) then reads and drops the
  // rest of it until the peer's close frame.
  void ReadPart(std::function<void(base::Error, bool, std::string)> done) {
    ws_.async_read_some(rbuf_, kReadChunk, [self = this->shared_from_this(), done = std::move(done)](
                                                beast::error_code ec, size_t) mutable {
      if (!ec && self->rbuf_.size() > self->limit_) {
        self->rbuf_.consume(self->rbuf_.size());
        self->CloseWith(kCloseTooBig);
        return done(base::Error::New(websocket::make_error_code(websocket::error::message_too_big).message()), false,
                    {});
      }
      if (!ec && !self->ws_.is_message_done()) return self->ReadPart(std::move(done));
      if (ec) {
        // After the closing handshake, or a close the stream sent itself
        // (a frame too large, a protocol fault), nothing more may be sent.
        if (ec == websocket::error::closed || ec == websocket::error::message_too_big ||
            ec == websocket::condition::protocol_violation)
          self->write_failed_ = true;
        return done(base::Error::New(ec.message()), false, {});
      }
      std::string data = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      done({}, self->ws_.got_text(), std::move(data));
    });
  }

  void DoWrite() {
    writing_ = true;
    const bool through_stream = ws_.is_open();
    auto next = [self = this->shared_from_this(), through_stream](beast::error_code ec, size_t) {
      // A read that fails while a frame is being written (the client closed
      // its sending side) marks the stream failed, and the stream then
      // reports the write aborted although its one socket write (a server
      // frame is neither masked nor fragmented) went out whole: the frame
      // counts as written and the frames after it go out as any after a
      // read failure do. Were the socket broken, those fail in their turn.
      if (ec == asio::error::operation_aborted && through_stream && !self->ws_.is_open() && !self->torn_ &&
          !self->write_failed_)
        ec = {};
      if (ec) self->write_failed_ = true;
      auto done = std::move(self->wq_.front().second);
      self->wq_.pop_front();
      self->writing_ = false;
      if (done) done(ec ? base::Error::New(ec.message()) : base::Error());
      if (self->writing_) return;
      if (!self->wq_.empty()) {
        // Frames queued before a close still go out, unless the connection broke.
        if (self->torn_ || self->write_failed_) {
          for (auto& [t, d] : self->wq_)
            if (d) d(base::Error::New("websocket: close sent"));
          self->wq_.clear();
        } else {
          return self->DoWrite();
        }
      }
      if (self->close_code_) self->SendClose();
    };
    if (ws_.is_open()) {
      ws_.text(true);
      return ws_.async_write(asio::buffer(wq_.front().first), std::move(next));
    }
    // The stream stops writing after a read failure, though the client may
    // still be reading (it only closed its sending side): the frame goes out
    // as it would have, unless an earlier write broke off mid-frame.
    if (write_failed_ || torn_) return next(asio::error::operation_aborted, 0);
    raw_ = FrameHeader(wq_.front().first.size());
    std::array<asio::const_buffer, 2> bufs{asio::buffer(raw_), asio::buffer(wq_.front().first)};
    asio::async_write(ws_.next_layer(), bufs, std::move(next));
  }

  // The header of an unmasked, final text frame of n bytes.
  static std::string FrameHeader(size_t n) {
    std::string h(1, static_cast<char>(0x81));
    if (n < 126) {
      h += static_cast<char>(n);
    } else if (n < 65536) {
      h += static_cast<char>(126);
      h += static_cast<char>((n >> 8) & 0xff);
      h += static_cast<char>(n & 0xff);
    } else {
      h += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) h += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
    }
    return h;
  }

  // The closing handshake with `code` after the frames already queued.
  void CloseWith(uint16_t code) {
    if (closed_) return;
    closed_ = true;
    close_code_ = code;
    if (!writing_) SendClose();
  }
  void SendClose() {
    uint16_t code = *close_code_;
    close_code_.reset();
    if (torn_) return;
    if (!ws_.is_open() || write_failed_) return CloseNow();
    ws_.async_close(websocket::close_reason(code),
                    [self = this->shared_from_this()](beast::error_code) { self->CloseNow(); });
  }

  void CloseNow() {
    closed_ = true;
    if (torn_) return;
    torn_ = true;
    open_->fetch_sub(1);
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }


  // The connection as its handler holds it: with the server's state, whose
  // I/O context the stream needs until its end. A handler's tasks may let go
  // of the connection after the server has closed and been dropped; the
  // stream's end then still finds its context, which goes after it. Only
  // the handler's hold keeps the server's state: the I/O context's own
  // pending operations hold the session alone, or they would keep their
  // context alive themselves.
  std::shared_ptr<WsConn> Handed() {
    struct Hold {
      std::shared_ptr<Server::Impl> srv;
      std::shared_ptr<WsConn> conn;  // let go of before srv
    };
    auto srv = srv_.lock();
    if (!srv) return this->shared_from_this();
    auto hold = std::make_shared<Hold>(Hold{std::move(srv), this->shared_from_this()});
    return std::shared_ptr<WsConn>(hold, hold->conn.get());
  }

  std::weak_ptr<Server::Impl> srv_;
  websocket::stream<Stream> ws_;
  http::request<http::string_body> req_;
  beast::flat_buffer rbuf_;
  std::deque<std::pair<std::string, std::function<void(base::Error)>>> wq_;  // strand only
  std::string raw_;
  std::chrono::seconds idle_;
  std::optional<int64_t> max_message_;
  uint64_t limit_ = 0;  // the largest message taken (set by Accept)
  std::shared_ptr<std::atomic<int>> open_;
  std::optional<uint16_t> close_code_;  // a close waiting for the queued frames
  bool writing_ = false;
  bool write_failed_ = false;
  bool closed_ = false;  // no more frames are taken
  bool torn_ = false;    // the socket is closed
};

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;
  // The largest body of a refused request that is read and dropped to keep
  // the connection.
  static constexpr uint64_t kDrainBytes = 64 * 1024;
  static constexpr auto kLingerFor = std::chrono::seconds(2);

  template <class... A>
  Session(Server::Impl* srv, tcp::socket s, A&&... a) : srv_(srv), stream_(std::move(s), std::forward<A>(a)...) {}

  void Start() {
    if constexpr (kTLS) {
      Expire(srv_->read_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->Close();
                                // A client that chose HTTP/2 is served by the
                                // HTTP/2 session from here on.
                                const unsigned char* proto = nullptr;
                                unsigned int len = 0;
                                SSL_get0_alpn_selected(self->stream_.native_handle(), &proto, &len);
                                if (len == 2 && std::memcmp(proto, "h2", 2) == 0)
                                  return StartH2Session(self->srv_, std::move(self->stream_));
                                self->DoRead();
                              });
    } else {
      DoRead();
    }
  }

 private:
  void Expire(std::chrono::seconds d) {
    if (d.count() > 0)
      beast::get_lowest_layer(stream_).expires_after(d);
    else
      beast::get_lowest_layer(stream_).expires_never();
  }

  void DoRead() {
    if (srv_->closing.load()) return Close();
    parser_.emplace();
    parser_->header_limit(1 << 16);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    Expire(srv_->read_timeout);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Close();
    write_deadline_ = Clock::now() + srv_->write_timeout;
    c_ = std::make_shared<Context>();
    std::tie(c_->ctx, peer_gone_) = base::WithCancel(srv_->stop);
    if (srv_->write_timeout.count() > 0) c_->answer_by = base::DeadlineIn(srv_->write_timeout);
    const auto& h = parser_->get();
    c_->req.method = std::string(h.method_string());
    c_->req.target = std::string(h.target());
    auto q = c_->req.target.find('?');
    c_->req.path = c_->req.target.substr(0, q);
    if (q != std::string::npos) c_->req.query = c_->req.target.substr(q + 1);
    for (const auto& f : h) c_->req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (auto n = parser_->content_length()) c_->req.content_length = *n;
    beast::error_code pe;
    auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(pe);
    if (!pe) c_->req.peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    keep_ = h.keep_alive();
    srv_->inflight.fetch_add(1);
    auto keep = srv_->shared_from_this();
    if (!base::Go([self = this->shared_from_this(), keep] {
          bool go_on = keep->handler->Before(*self->c_);
          asio::post(self->stream_.get_executor(), [self, go_on] { go_on ? self->ReadBody() : self->Refused(); });
        }))
      NoTask();
  }

  // Without a task for the handler the request would wait for an answer that
  // never comes: it is answered with an error, and the connection closes.
  void NoTask() {
    keep_ = false;
    c_->res = {};
    c_->res.status = 500;
    c_->res.Set("Content-Type", "text/plain; charset=utf-8");
    c_->res.body = "server cannot start a task for the request";
    Write();
  }

  // A request answered before its body was read. The unread body must not
  // be parsed as the next request: a small one is read and dropped, and the
  // connection goes on; a large one, or one the client holds back until it
  // hears "100 Continue", is not read, and the connection closes after the
  // answer.
  void Refused() {
    if (parser_->is_done()) return Write();
    const auto& h = parser_->get();
    bool expect = base::EqualFold(std::string_view(h[http::field::expect]), "100-continue");
    auto n = parser_->content_length();
    if (expect || (n && *n > kDrainBytes)) {
      keep_ = false;
      return Write();
    }
    parser_->body_limit(kDrainBytes);
    http::async_read(stream_, buf_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) self->keep_ = false;
      self->parser_->get().body().clear();
      self->Write();
    });
  }

  void ReadBody() {
    if (srv_->body_limit) parser_->body_limit(static_cast<uint64_t>(*srv_->body_limit));
    if (parser_->is_done()) return OnBody({});
    http::async_read(stream_, buf_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    auto keep = srv_->shared_from_this();
    if (ec == http::error::body_limit) {
      keep_ = false;
      if (!base::Go([self = this->shared_from_this(), keep] {
            keep->handler->BodyTooLarge(*self->c_);
            asio::post(self->stream_.get_executor(), [self] { self->Write(); });
          }))
        NoTask();
      return;
    }
    if (ec) {
      srv_->inflight.fetch_sub(1);
      return Close();
    }
    c_->req.body = std::move(parser_->get().body());
    WatchPeer();
    claimed_.store(false);
    run_id_ = srv_->Running([weak = this->weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->stream_.get_executor(), [self] { self->Abandon(); });
    });
    if (!base::Go([self = this->shared_from_this(), keep] {
          keep->handler->Handle(*self->c_);
          keep->Ran(self->run_id_);
          if (self->claimed_.exchange(true)) return self->Dropped();
          asio::post(self->stream_.get_executor(), [self] { self->c_->upgrade ? self->Upgrade() : self->Write(); });
        })) {
      srv_->Ran(run_id_);
      NoTask();
    }
  }

  // At the stop, for a request whose handler has not returned: the stop's
  // answer goes out in place of the handler's, and the connection closes.
  // The handler's context ended long before. On the strand.
  void Abandon() {
    if (claimed_.exchange(true)) return;  // the handler's own answer is on its way
    StopWatching();
    keep_ = false;
    const Reply& r = srv_->stop_reply;
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(r.status));
    for (const auto& [k, v] : r.headers) res_.insert(k, v);
    res_.body() = r.body;
    res_.keep_alive(false);
    res_.prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(kLingerFor);
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code, size_t) {
      self->srv_->inflight.fetch_sub(1);
      self->Close();
    });
  }
  // In the handler's task, once it returned after the stop answered for it:
  // its answer is dropped, and told so.
  void Dropped() {
    if (c_->upgrade) std::exchange(c_->upgrade, nullptr)->Abort(base::Error::New("server is closing"));
    AfterWrite(false);
  }

  // Hands the connection to a WebSocket session of the route's handler.
  void Upgrade();

  // While the handler runs nothing reads the connection, so a client that
  // closes it would go unnoticed: the handler's context ends once the peer
  // has closed (end of stream or an error on a read test, or the socket past
  // its established state while unread bytes, such as a pipelined request
  // or TLS records, keep it readable).
  // Each request's watch has its own number: a wait or a timer of an
  // earlier request's watch that completes late (its cancel and the next
  // request's start can reach the strand in either order when the I/O
  // threads are slow to run) is not taken for this one's, nor its abort for
  // the peer's close.
  void WatchPeer() {
    watching_ = true;
    WaitPeer(++watch_);
  }
  void WaitPeer(uint64_t watch) {
    beast::get_lowest_layer(stream_).socket().async_wait(
        tcp::socket::wait_read,
        [self = this->shared_from_this(), watch](beast::error_code ec) { self->OnPeerReadable(watch, ec); });
  }
  void OnPeerReadable(uint64_t watch, beast::error_code ec) {
    if (!watching_ || watch != watch_) return;
    if (ec) return PeerGone();
    const int fd = beast::get_lowest_layer(stream_).socket().native_handle();
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return PeerGone();
    if (n < 0) return WaitPeer(watch);
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && ti.tcpi_state != TCP_ESTABLISHED)
      return PeerGone();
    if (!peer_timer_) peer_timer_ = std::make_unique<asio::steady_timer>(stream_.get_executor());
    peer_timer_->expires_after(std::chrono::milliseconds(100));
    peer_timer_->async_wait([self = this->shared_from_this(), watch](beast::error_code e) {
      if (!e) self->OnPeerReadable(watch, {});
    });
  }
  void PeerGone() {
    watching_ = false;
    closed_by_peer_ = true;
    peer_gone_();
  }
  void StopWatching() {
    if (!watching_) return;
    watching_ = false;
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().cancel(ec);
    if (peer_timer_) peer_timer_->cancel();
  }
  // Once per request whose handler asked for it.
  void AfterWrite(bool written) {
    if (!c_ || !c_->after_write) return;
    auto fn = std::move(c_->after_write);
    c_->after_write = nullptr;
    fn(written);
  }

  void Write() {
    StopWatching();
    // The answer must be written within the write timeout from the end of
    // the request's headers; later, the connection closes without it. An
    // answer to a client that has closed is not written either.
    if ((srv_->write_timeout.count() > 0 && Clock::now() >= write_deadline_) || closed_by_peer_) {
      srv_->inflight.fetch_sub(1);
      AfterWrite(false);
      return Close();
    }
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(c_->res.status));
    for (const auto& [k, v] : c_->res.headers) res_.insert(k, v);
    res_.body() = std::move(c_->res.body);
    res_.keep_alive(keep_ && !srv_->closing.load());
    res_.prepare_payload();
    if (srv_->write_timeout.count() > 0)
      beast::get_lowest_layer(stream_).expires_at(write_deadline_);
    else
      beast::get_lowest_layer(stream_).expires_never();
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->srv_->inflight.fetch_sub(1);
      self->AfterWrite(!ec);
      if (ec) return self->Close();
      if (!self->res_.keep_alive()) return self->parser_->is_done() ? self->Close() : self->Linger();
      self->c_.reset();
      self->DoRead();
    });
  }

  // Closes after an answer while the client may still be sending the body:
  // closing a socket with unread data resets the connection, and a reset can
  // make the client drop the answer before reading it. So the sending side
  // shuts first, and what arrives is read and dropped until the client
  // closes or kLingerFor passes.
  void Linger() {
    auto& sock = beast::get_lowest_layer(stream_).socket();
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    linger_until_ = Clock::now() + kLingerFor;
    DrainSocket();
  }
  void DrainSocket() {
    auto left = linger_until_ - Clock::now();
    if (left <= Clock::duration::zero()) return Close();
    beast::get_lowest_layer(stream_).expires_after(left);
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(*scratch_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
          if (ec) return self->Close();
          self->DrainSocket();
        });
  }

  void Close() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  Server::Impl* srv_;
  Stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Context> c_;
  http::response<http::string_body> res_;
  Clock::time_point write_deadline_;
  Clock::time_point linger_until_;
  std::unique_ptr<std::array<char, 16384>> scratch_;
  bool keep_ = true;
  // Whether the handler's return or the stop's answer (Abandon) decides
  // the request's answer: the first to set it.
  std::atomic<bool> claimed_{false};
  uint64_t run_id_ = 0;  // the request's entry in Impl::running
  // The peer watch while a handler runs (strand only).
  base::CancelFunc peer_gone_;
  bool watching_ = false, closed_by_peer_ = false;
  uint64_t watch_ = 0;  // the number of the request's watch (WatchPeer)
  std::unique_ptr<asio::steady_timer> peer_timer_;
};

template <class Stream>
void Session<Stream>::Upgrade() {
  StopWatching();
  auto h = std::move(c_->upgrade);
  srv_->inflight.fetch_sub(1);
  if (!srv_->TrackSession(h)) return h->Abort(base::Error::New("server is closing"));
  auto ws = std::make_shared<WsSession<Stream>>(std::move(stream_), srv_->weak_from_this(), srv_->ws_idle,
                                                srv_->body_limit, srv_->ws_open);
  srv_->TrackConn(ws);
  ws->Accept(parser_->release(), std::move(c_->res.headers), std::move(h));
  c_.reset();
}

}  // namespace torvan::pkg::web::session
