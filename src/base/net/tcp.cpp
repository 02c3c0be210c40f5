// TCP connections and listeners on non-blocking sockets. Every blocking wait
// is a poll over the socket and an eventfd: Close and deadline changes write to
// the eventfd, so waiters wake at once without polling in a loop. A socket is
// never closed while another thread may be using it: Close shuts it down and
// wakes the waiters, and the last operation to leave releases the descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/net/conn.h"

namespace torvan::base::net {
namespace {

std::string ErrnoText(int e) {
  char buf[128];
  // GNU strerror_r returns the text (maybe not in buf). Error texts start in
  // lower case: "connection refused", "broken pipe".
  std::string t = strerror_r(e, buf, sizeof buf);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

// Errors worth retrying later (resource exhaustion) are temporary.
Error SysError(std::string_view op, int e) {
  unsigned flags = Error::kNetError;
  if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EAGAIN) flags |= Error::kTemporary;
  std::string t(op);
  t += ": ";
  t += ErrnoText(e);
  return Error::New(std::move(t), flags);
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN];
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
    return JoinHostPort(buf, ntohs(a->sin6_port));
  }
  return "";
}

Addr LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {"tcp", ""};
  return {"tcp", SockaddrText(ss)};
}

Addr RemoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {"tcp", ""};
  return {"tcp", SockaddrText(ss)};
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Wake(int efd) {
  if (efd < 0) return;
  uint64_t one = 1;
  ssize_t r = write(efd, &one, sizeof one);
  (void)r;  // a full counter is still readable, which is all a waiter needs
}

void Drain(int efd) {
  uint64_t v;
  ssize_t r = read(efd, &v, sizeof v);
  (void)r;
}

// Time left until d for ppoll; nullptr for no deadline.
const timespec* Timeout(Deadline d, timespec* ts) {
  if (d == kNoDeadline) return nullptr;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(d - Now()).count();
  if (left < 0) left = 0;
  ts->tv_sec = static_cast<time_t>(left / 1000000000);
  ts->tv_nsec = static_cast<long>(left % 1000000000);
  return ts;
}

// Waits until fd is ready for `events`, the wake fd fires or the deadline
// passes. Returns false on timeout.
bool PollWait(int fd, short events, int wake, Deadline d) {
  pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  timespec ts;
  for (;;) {
    int n = ppoll(p, wake >= 0 ? 2 : 1, Timeout(d, &ts), nullptr);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

class TcpConn final : public Conn {
 public:
  TcpConn(int fd, Addr local, Addr remote) : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
  ~TcpConn() override { Release(); }

  IoResult Read(std::span<char> p) override {
    if (p.empty()) return {};
    Op op(this);
    if (op.err) return {0, op.err};
    for (;;) {
      ssize_t n = recv(fd_, p.data(), p.size(), 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) {
        std::lock_guard<std::mutex> l(mu_);
        return {0, closed_ ? ErrClosed : ErrEOF};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return {0, OpError("read", errno)};
      if (Error e = Wait(read_, POLLIN)) return {0, e};
    }
  }

  IoResult Write(std::string_view p) override {
    std::string_view one[1] = {p};
    return Writev(one);
  }

  IoResult Writev(std::span<const std::string_view> bufs) override {
    Op op(this);
    if (op.err) return {0, op.err};
    size_t total = 0, idx = 0, off = 0;
    // Skip empty buffers as they are reached.
    auto skip = [&] {
      while (idx < bufs.size() && off == bufs[idx].size()) idx++, off = 0;
    };
    skip();
    iovec iov[64];
    while (idx < bufs.size()) {
      int cnt = 0;
      for (size_t i = idx; i < bufs.size() && cnt < 64; i++) {
        size_t o = i == idx ? off : 0;
        if (bufs[i].size() == o) continue;
        iov[cnt].iov_base = const_cast<char*>(bufs[i].data() + o);
        iov[cnt].iov_len = bufs[i].size() - o;
        cnt++;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(cnt);
      ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          std::lock_guard<std::mutex> l(mu_);
          return {total, closed_ ? ErrClosed : OpError("write", errno)};
        }
        if (Error e = Wait(write_, POLLOUT)) return {total, e};
        continue;
      }
      total += static_cast<size_t>(n);
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        size_t room = bufs[idx].size() - off;
        if (left < room) {
          off += left;
          left = 0;
        } else {
          left -= room;
          idx++;
          off = 0;
        }
      }
      skip();
    }
    return {total, {}};
  }

  Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrClosed;
    closed_ = true;
    shutdown(fd_, SHUT_RDWR);
    Wake(read_.wake);
    Wake(write_.wake);
    if (ops_ == 0) ReleaseLocked();
    return {};
  }

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  Error SetDeadline(Deadline t) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrClosed;
    SetLocked(read_, t);
    SetLocked(write_, t);
    return {};
  }
  Error SetReadDeadline(Deadline t) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrClosed;
    SetLocked(read_, t);
    return {};
  }
  Error SetWriteDeadline(Deadline t) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrClosed;
    SetLocked(write_, t);
    return {};
  }

 private:
  struct Side {
    Deadline deadline = kNoDeadline;
    int wake = -1;     // eventfd, made on the first wait
    int waiting = 0;   // threads polling on this side
  };

  // Marks an operation in progress so that Close leaves the descriptors open.
  struct Op {
    explicit Op(TcpConn* c) : c(c) {
      std::lock_guard<std::mutex> l(c->mu_);
      if (c->closed_) {
        err = ErrClosed;
        this->c = nullptr;
        return;
      }
      c->ops_++;
    }
    ~Op() {
      if (!c) return;
      std::lock_guard<std::mutex> l(c->mu_);
      if (--c->ops_ == 0 && c->closed_) c->ReleaseLocked();
    }
    TcpConn* c;
    Error err;
  };

  void SetLocked(Side& s, Deadline t) {
    s.deadline = t;
    if (s.waiting > 0) Wake(s.wake);
  }

  // Blocks until the socket may be ready again; an error when the connection
  // closed or the side's deadline passed.
  Error Wait(Side& s, short events) {
    Deadline d;
    int wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return ErrClosed;
      if (s.deadline != kNoDeadline && s.deadline <= Now()) return ErrDeadline;
      if (s.wake < 0) {
        s.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (s.wake < 0) return SysError("eventfd", errno);
      }
      d = s.deadline;
      wake = s.wake;
      s.waiting++;
    }
    PollWait(fd_, events, wake, d);
    std::lock_guard<std::mutex> l(mu_);
    s.waiting--;
    if (closed_) return ErrClosed;  // leave the wake fd set for other waiters
    if (s.waiting == 0) Drain(wake);
    // A changed deadline is looked at again by the caller's next Wait; a
    // passed one is reported then, after one more try of the operation.
    return {};
  }

  Error OpError(std::string_view op, int e) const {
    return SysError(fmt::format("{} tcp {}->{}", op, local_.address, remote_.address), e);
  }

  void ReleaseLocked() {
    if (fd_ >= 0) ::close(fd_);
    if (read_.wake >= 0) ::close(read_.wake);
    if (write_.wake >= 0) ::close(write_.wake);
    fd_ = read_.wake = write_.wake = -1;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    ReleaseLocked();
  }

  int fd_;
  const Addr local_, remote_;
  std::mutex mu_;
  bool closed_ = false;
  int ops_ = 0;
  Side read_, write_;
};

class TcpListener final : public Listener {
 public:
  TcpListener(int fd, int wake, Addr addr) : fd_(fd), wake_(wake), addr_(std::move(addr)) {}
  ~TcpListener() override {
    std::lock_guard<std::mutex> l(mu_);
    ReleaseLocked();
  }

  Result<ConnPtr> Accept() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return Unexpected(ErrClosed);
      ops_++;
    }
    struct Leave {
      TcpListener* t;
      ~Leave() {
        std::lock_guard<std::mutex> l(t->mu_);
        if (--t->ops_ == 0 && t->closed_) t->ReleaseLocked();
      }
    } leave{this};
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) return Unexpected(ErrClosed);
      }
      int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        SetNoDelay(c);
        return std::make_shared<TcpConn>(c, LocalOf(c), RemoteOf(c));
      }
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EAGAIN) {
        PollWait(fd_, POLLIN, wake_, kNoDeadline);
        continue;
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) return Unexpected(ErrClosed);
      }
      return Unexpected(SysError("accept tcp " + addr_.address, e));
    }
  }

  Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrClosed;
    closed_ = true;
    shutdown(fd_, SHUT_RDWR);
    Wake(wake_);
    if (ops_ == 0) ReleaseLocked();
    return {};
  }

  Addr Address() const override { return addr_; }

 private:
  void ReleaseLocked() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
    fd_ = wake_ = -1;
  }

  int fd_, wake_;
  const Addr addr_;
  std::mutex mu_;
  bool closed_ = false;
  int ops_ = 0;
};

struct AddrInfo {
  addrinfo* ai = nullptr;
  ~AddrInfo() {
    if (ai) freeaddrinfo(ai);
  }
};

Error Resolve(std::string_view op, const HostPort& hp, int flags, AddrInfo* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_ADDRCONFIG;
  const char* host = hp.host.empty() ? nullptr : hp.host.c_str();
  const char* port = hp.port.empty() ? "0" : hp.port.c_str();
  int rc = getaddrinfo(host, port, &hints, &out->ai);
  if (rc != 0) {
    // Again without AI_ADDRCONFIG: a machine with loopback only has no
    // "configured" address family.
    hints.ai_flags = flags;
    rc = getaddrinfo(host, port, &hints, &out->ai);
  }
  if (rc != 0) {
    std::string t(op);
    t += ": lookup ";
    t += hp.host.empty() ? hp.port : hp.host;
    t += ": ";
    t += rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return Error::New(std::move(t), Error::kNetError);
  }
  return {};
}

}  // namespace

Result<ListenerPtr> ListenTCP(std::string_view hostport) {
  const std::string what = "listen tcp " + std::string(hostport);
  auto hp = SplitHostPort(hostport);
  if (!hp) return Unexpected(Error::Wrap(what, hp.error()));
  AddrInfo ai;
  if (Error e = Resolve(what, *hp, AI_PASSIVE, &ai)) return Unexpected(e);
  // An empty host means every interface: prefer the dual-stack IPv6 socket.
  // A named host ("localhost") listens on its first IPv4 address if it has one.
  const bool v6_first = hp->host.empty();
  addrinfo* order[64];
  size_t n = 0;
  for (int pass = 0; pass < 2; pass++)
    for (addrinfo* a = ai.ai; a && n < 64; a = a->ai_next)
      if ((a->ai_family == AF_INET6) == (v6_first == (pass == 0))) order[n++] = a;
  Error last = Error::New(what + ": no usable address", Error::kNetError);
  for (size_t i = 0; i < n; i++) {
    addrinfo* a = order[i];
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = SysError(what + ": socket", errno);
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6 && hp->host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      last = SysError(what + ": bind", errno);
      ::close(fd);
      continue;
    }
    if (listen(fd, SOMAXCONN) != 0) {
      last = SysError(what + ": listen", errno);
      ::close(fd);
      continue;
    }
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      Error e = SysError(what + ": eventfd", errno);
      ::close(fd);
      return Unexpected(e);
    }
    return std::make_shared<TcpListener>(fd, wake, LocalOf(fd));
  }
  return Unexpected(last);
}

Result<ConnPtr> DialTCP(std::string_view hostport, Deadline deadline) {
  const std::string what = "dial tcp " + std::string(hostport);
  auto hp = SplitHostPort(hostport);
  if (!hp) return Unexpected(Error::Wrap("dial tcp", hp.error()));
  AddrInfo ai;
  if (Error e = Resolve("dial tcp", *hp, 0, &ai)) return Unexpected(e);
  Error last = Error::New(what + ": no usable address", Error::kNetError);
  for (addrinfo* a = ai.ai; a; a = a->ai_next) {
    if (deadline != kNoDeadline && deadline <= Now()) return Unexpected(ErrDeadline);
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = SysError(what + ": socket", errno);
      continue;
    }
    int rc;
    do {
      rc = connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      if (!PollWait(fd, POLLOUT, -1, deadline)) {
        ::close(fd);
        return Unexpected(ErrDeadline);
      }
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      last = SysError(what + ": connect", err);
      ::close(fd);
      continue;
    }
    SetNoDelay(fd);
    return std::make_shared<TcpConn>(fd, LocalOf(fd), RemoteOf(fd));
  }
  return Unexpected(last);
}

}  // namespace torvan::base::net
