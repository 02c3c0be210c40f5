// A synchronous stream over a net::Conn for Boost.Beast's blocking read and
// write (its SyncReadStream and SyncWriteStream forms): a read returns what
// one Read gives, an end of stream reads as asio's eof, any other failure as
// a connection reset. Include it only in the .cpp files that use Beast.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/net/conn.h"

namespace torvan::base::net {

class ConnStream {
 public:
  explicit ConnStream(ConnPtr c) : c_(std::move(c)) {}

  template <class Buffers>
  size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = c_->Read(std::span<char>(static_cast<char*>(b.data()), b.size()));
      if (r.n > 0) return r.n;
      ec = r.err.Is(ErrEOF) ? boost::asio::error::make_error_code(boost::asio::error::eof)
                            : boost::asio::error::make_error_code(boost::asio::error::connection_reset);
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
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = c_->Write(std::string_view(static_cast<const char*>(b.data()), b.size()));
      total += r.n;
      if (r.err) {
        ec = boost::asio::error::make_error_code(boost::asio::error::connection_reset);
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
  ConnPtr c_;
};

}  // namespace torvan::base::net
