// Stream connections and listeners: one interface for TCP, TLS and the
// in-memory pipe, so protocol code drives all of them the same way.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace torvan::base::net {

struct Addr {
  std::string network;  // "tcp", "pipe", "memory", ...
  std::string address;  // "127.0.0.1:4222", "[::1]:80", "pipe", ...
  const std::string& Network() const { return network; }
  const std::string& String() const { return address; }
};

// Count of bytes moved and the error that ended the operation, if any. A read
// may return data together with an error; end of stream is base::ErrEOF.
struct IoResult {
  size_t n = 0;
  Error err;
};

// The error a deadline produces on TCP and TLS connections: "i/o timeout",
// a network error that is a timeout (and temporary).
inline const Error ErrDeadline =
    Error::New("i/o timeout", Error::kTimeout | Error::kTemporary | Error::kNetError);
// Use of a connection or listener after Close.
inline const Error ErrClosed = Error::New("use of closed network connection", Error::kNetError);

class Conn {
 public:
  virtual ~Conn() = default;
  // Waits for at least one byte (or end of stream / error / deadline).
  virtual IoResult Read(std::span<char> p) = 0;
  // Writes all of p unless an error (or the deadline) ends it.
  virtual IoResult Write(std::string_view p) = 0;
  // Writes the buffers in order as one stream; transports with vectored I/O
  // override it.
  virtual IoResult Writev(std::span<const std::string_view> bufs);
  // Ends the connection; blocked reads and writes return at once.
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  // kNoDeadline removes the deadline. A deadline only ends a wait: data that
  // is ready is still transferred.
  virtual Error SetDeadline(Deadline t) = 0;
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; fails once the listener is closed.
  virtual Result<ConnPtr> Accept() = 0;
  virtual Error Close() = 0;
  virtual Addr Address() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// TCP. Addresses are "host:port"; an empty host listens on all interfaces;
// port 0 picks a free port (Address() tells which).
Result<ListenerPtr> ListenTCP(std::string_view hostport);
Result<ConnPtr> DialTCP(std::string_view hostport, Deadline deadline = kNoDeadline);

// "host:port" helpers with IPv6 brackets ("[::1]:80").
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace torvan::base::net
