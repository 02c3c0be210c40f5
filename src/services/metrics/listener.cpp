// The metrics listener: HTTP/1.1 over Boost.Beast on a net::Conn, one task
// per connection, one route ("/metrics").
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/go.h"
#include "base/timer.h"
#include "base/net/conn.h"
#include "services/metrics/exporter.h"

namespace torvan::services::metrics {

namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;
namespace net = torvan::base::net;

constexpr size_t kMaxHeaderBytes = 1 << 20;

// A synchronous stream over a net::Conn for Beast's blocking read and write.
class ConnStream {
 public:
  explicit ConnStream(net::ConnPtr c) : c_(std::move(c)) {}

  template <class Buffers>
  size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = c_->Read(std::span<char>(static_cast<char*>(b.data()), b.size()));
      if (r.n > 0) return r.n;
      ec = r.err.Is(base::ErrEOF) ? asio::error::make_error_code(asio::error::eof)
                                  : asio::error::make_error_code(asio::error::connection_reset);
      return 0;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = c_->Write(std::string_view(static_cast<const char*>(b.data()), b.size()));
      total += r.n;
      if (r.err) {
        ec = asio::error::make_error_code(asio::error::connection_reset);
        return total;
      }
    }
    return total;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  net::ConnPtr c_;
};

void serveConn(const net::ConnPtr& c, const std::function<prom::Reply()>& handler) {
  ConnStream stream(c);
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    http::read(stream, buf, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    http::response<http::string_body> res;
    res.version(req.version());
    if (path == "/metrics") {
      prom::Reply r = handler();
      res.result(static_cast<http::status>(r.status));
      res.set(http::field::content_type, r.content_type);
      if (req.method() != http::verb::head) res.body() = std::move(r.body);
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found\n";
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

}  // namespace

base::Result<int> startMetricsListener(int port, std::function<prom::Reply()> handler) {
  auto l = net::ListenTCP(":" + std::to_string(port));
  if (!l) return base::Unexpected(l.error());
  net::ListenerPtr ln = *l;
  int bound = port;
  if (auto hp = net::SplitHostPort(ln->Address().String())) bound = std::atoi(hp->port.c_str());
  base::Go([ln, handler = std::move(handler)] {
    for (;;) {
      auto c = ln->Accept();
      if (!c) {
        if (c.error().Is(net::ErrClosed)) return;
        base::SleepFor(std::chrono::milliseconds(50));  // out of descriptors: try again shortly
        continue;
      }
      base::Go([conn = *c, handler] {
        serveConn(conn, handler);
        conn->Close();
      });
    }
  });
  return bound;
}

}  // namespace torvan::services::metrics
