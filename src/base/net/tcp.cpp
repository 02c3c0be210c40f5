// TCP connections and listeners on non-blocking sockets registered with the
// runtime's network poller: an operation that would block parks its task until
// the socket is ready, its deadline passes or the connection closes; Close and
// deadline changes wake the waiters at once. A connection costs one
// descriptor. A socket is never closed while another task may be using it:
// Close shuts it down and wakes the waiters, and the last operation to leave
// releases the descriptor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/chan.h"
#include "base/lock_internal.h"
#include "base/net/poll.h"
#include "base/sync.h"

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

// Gives host:port text, with brackets for IPv6. An address of another family yields an empty
// string.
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

// Asks the kernel, so after a bind to port 0 it shows the port really assigned. A failure leaves
// the address empty and is not reported.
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

// Turns off Nagle's algorithm, so a small write does not wait for earlier data to be acknowledged.
// The result is ignored because the connection works without it.
void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads and writes register themselves in ops_ through Op, try the system call first and go to
// Wait when it would block. Close sets closed_, shuts the socket down and evicts the waiters; the
// descriptor is released once closed_ is set and ops_ is back to zero, by Close itself or by the
// last Op.
class TcpConn final : public Conn {
 public:
  // Takes ownership of fd and pd; ReleaseLocked gives both back.
  TcpConn(int fd, detail::PollDesc* pd, Addr local, Addr remote)
      : fd_(fd), pd_(pd), local_(std::move(local)), remote_(std::move(remote)) {}
  ~TcpConn() override { Release(); }

  IoResult Read(std::span<char> p) override {
    // Must come before recv, which returns 0 for an empty buffer and would be taken for end of
    // stream. It also comes before the closed check, so an empty read succeeds even after Close.
    if (p.empty()) return {};
    Op op(this);
    if (op.err) return {0, op.err};
    // The call is tried before any wait. An edge-triggered poller reports changes, so data already
    // there must be looked for first, and it is delivered even when the deadline has passed.
    for (;;) {
      ssize_t n = recv(fd_, p.data(), p.size(), 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) {
        // The shutdown in our own Close also makes recv return 0; closed_ tells that apart from
        // the peer ending the stream.
        std::lock_guard<detail::FutexLock> l(mu_);
        return {0, closed_ ? ErrClosed : ErrEOF};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        std::lock_guard<detail::FutexLock> l(mu_);
        return {0, closed_ ? ErrClosed : OpError("read", errno)};
      }
      if (Error e = Wait(read_, detail::PollMode::kRead)) return {0, e};
    }
  }

  IoResult Write(std::string_view p) override {
    std::string_view one[1] = {p};
    return Writev(one);
  }

  // Writers take turns for a whole call, so concurrent writes never
  // interleave their bytes.
  IoResult Writev(std::span<const std::string_view> bufs) override {
    Op op(this);
    if (op.err) return {0, op.err};
    // Unlike mu_, this lock is held across waits. The Op is counted before queueing for the turn,
    // so a writer still in line keeps the descriptor open, and being declared first, it ends after
    // the turn is given up.
    std::lock_guard<Mutex> turn(wmu_);
    // bufs[idx] is the current buffer and off the number of its bytes already sent.
    size_t total = 0, idx = 0, off = 0;
    // Skip empty buffers as they are reached.
    auto skip = [&] {
      while (idx < bufs.size() && off == bufs[idx].size()) idx++, off = 0;
    };
    // From here on, idx is either at the end or on a buffer with unsent bytes, so each round below
    // has at least one piece to send.
    skip();
    iovec iov[64];
    while (idx < bufs.size()) {
      int cnt = 0;
      // Gathers up to 64 non-empty pieces; further buffers wait for a later round. Only the first
      // piece can start part way in.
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
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE could
      // end the process.
      ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          std::lock_guard<detail::FutexLock> l(mu_);
          return {total, closed_ ? ErrClosed : OpError("write", errno)};
        }
        // On failure total still reports the bytes sent so far. After a successful wait the pieces
        // are built again from idx and off.
        if (Error e = Wait(write_, detail::PollMode::kWrite)) return {total, e};
        continue;
      }
      total += static_cast<size_t>(n);
      size_t left = static_cast<size_t>(n);
      // Moves idx and off past the n bytes sent. With buffers of 5 and 10 bytes and n = 8, the
      // first round uses up 5 and steps to the second buffer, the next sets off to 3. An empty
      // buffer in between has room 0 and is stepped over.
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
    {
      std::lock_guard<detail::FutexLock> l(mu_);
      if (closed_) return ErrClosed;
      closed_ = true;
      // Done under mu_, while fd_ is known to be open. Shutdown ends the stream but keeps the
      // descriptor number taken, so a running call cannot hit a new socket with the same number.
      shutdown(fd_, SHUT_RDWR);
    }
    detail::PollEvict(pd_);
    std::lock_guard<detail::FutexLock> l(mu_);
    // With operations still running, the last Op to end does the release instead.
    if (ops_ == 0) ReleaseLocked();
    return {};
  }

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  Error SetDeadline(Deadline t) override {
    {
      std::lock_guard<detail::FutexLock> l(mu_);
      if (closed_) return ErrClosed;
      // Stored before the kicks: a woken waiter reads the deadline again in Wait, and with the
      // order reversed it could read the old one and go back to sleep.
      read_.deadline = write_.deadline = t;
    }
    detail::PollKick(pd_, detail::PollMode::kRead);
    detail::PollKick(pd_, detail::PollMode::kWrite);
    return {};
  }
  Error SetReadDeadline(Deadline t) override {
    {
      std::lock_guard<detail::FutexLock> l(mu_);
      if (closed_) return ErrClosed;
      read_.deadline = t;
    }
    detail::PollKick(pd_, detail::PollMode::kRead);
    return {};
  }
  Error SetWriteDeadline(Deadline t) override {
    {
      std::lock_guard<detail::FutexLock> l(mu_);
      if (closed_) return ErrClosed;
      write_.deadline = t;
    }
    detail::PollKick(pd_, detail::PollMode::kWrite);
    return {};
  }

 private:
  // State of one direction, so reads and writes can have different deadlines.
  struct Side {
    Deadline deadline = kNoDeadline;
  };

  // Marks an operation in progress so that Close leaves the descriptor open.
  struct Op {
    explicit Op(TcpConn* c) : c(c) {
      std::lock_guard<detail::FutexLock> l(c->mu_);
      if (c->closed_) {
        err = ErrClosed;
        // A null c tells the destructor that this operation was not counted.
        this->c = nullptr;
        return;
      }
      c->ops_++;
    }
    ~Op() {
      if (!c) return;
      std::lock_guard<detail::FutexLock> l(c->mu_);
      // The last operation to leave after Close releases the descriptor.
      if (--c->ops_ == 0 && c->closed_) c->ReleaseLocked();
    }
    TcpConn* c;
    Error err;
  };

  // Waits until the socket may be ready again; an error when the connection
  // closed or the side's deadline passed (then no further attempt is made).
  Error Wait(Side& s, detail::PollMode mode) {
    for (;;) {
      Deadline d;
      {
        // The deadline is copied and the lock dropped before PollWait; holding it there would keep
        // Close and the deadline setters from getting in to wake the waiter.
        std::lock_guard<detail::FutexLock> l(mu_);
        if (closed_) return ErrClosed;
        d = s.deadline;
      }
      // The one place that reports ErrDeadline: a timeout from PollWait just leads back here. If a
      // 30 ms deadline fires but was moved to 5 s meanwhile, the loop waits on for the rest.
      if (d != kNoDeadline && d <= Now()) return ErrDeadline;
      switch (detail::PollWait(pd_, mode, d)) {
        case detail::PollResult::kReady:
          return {};
        case detail::PollResult::kEvicted:
          return ErrClosed;
        case detail::PollResult::kTimeout:
          break;  // the deadline may have moved meanwhile: look again
      }
    }
  }

  Error OpError(std::string_view op, int e) const {
    return SysError(fmt::format("{} tcp {}->{}", op, local_.address, remote_.address), e);
  }

  // The caller holds mu_. Calling again does nothing, as fd_ is -1 after the first release, so the
  // destructor may follow a Close.
  void ReleaseLocked() {
    if (fd_ < 0) return;
    // Deregistering comes first, because a closed number can be given to a new socket at once.
    detail::PollClose(pd_);
    ::close(fd_);
    fd_ = -1;
  }
  void Release() {
    std::lock_guard<detail::FutexLock> l(mu_);
    ReleaseLocked();
  }

  int fd_;
  detail::PollDesc* pd_;
  // Read once at construction, so addresses and error texts remain available after Close.
  const Addr local_, remote_;
  // Guards closed_, ops_, both deadlines and the release of fd_; held for short steps, not across
  // waits.
  detail::FutexLock mu_;
  bool closed_ = false;
  // Reads and writes in progress, including writers queued for wmu_.
  int ops_ = 0;
  Side read_, write_;
  Mutex wmu_;
};

// A connection for a connected socket, registered with the poller; closes fd
// when that fails.
Result<ConnPtr> NewConn(int fd, detail::PollDesc* pd) {
  // A null pd means fd is not registered yet, as after accept; DialTCP passes the one it already
  // waited on.
  if (!pd) {
    Error e;
    pd = detail::PollOpen(fd, &e);
    if (!pd) {
      ::close(fd);
      return Unexpected(e);
    }
  }
  // The nothrow form yields null when memory runs out, so pd and fd can be given back below.
  auto c = std::shared_ptr<TcpConn>(new (std::nothrow) TcpConn(fd, pd, LocalOf(fd), RemoteOf(fd)));
  if (!c) {
    detail::PollClose(pd);
    ::close(fd);
    return Unexpected(SysError("tcp", ENOMEM));
  }
  return ConnPtr(std::move(c));
}

// Closes the same way as TcpConn: each Accept is counted in ops_, and the descriptor goes when the
// listener is closed and the last Accept has left.
class TcpListener final : public Listener {
 public:
  TcpListener(int fd, detail::PollDesc* pd, Addr addr) : fd_(fd), pd_(pd), addr_(std::move(addr)) {}
  ~TcpListener() override {
    std::lock_guard<detail::FutexLock> l(mu_);
    ReleaseLocked();
  }

  Result<ConnPtr> Accept() override {
    {
      std::lock_guard<detail::FutexLock> l(mu_);
      if (closed_) return Unexpected(ErrClosed);
      ops_++;
    }
    // Undoes the count on every way out of the loop below.
    struct Leave {
      TcpListener* t;
      ~Leave() {
        std::lock_guard<detail::FutexLock> l(t->mu_);
        if (--t->ops_ == 0 && t->closed_) t->ReleaseLocked();
      }
    } leave{this};
    for (;;) {
      {
        std::lock_guard<detail::FutexLock> l(mu_);
        if (closed_) return Unexpected(ErrClosed);
      }
      // On Linux an accepted socket does not inherit the non-blocking flag, so it is set here.
      // Setting close-on-exec in the same call leaves no gap in which a fork could leak the
      // descriptor.
      int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        SetNoDelay(c);
        return NewConn(c, nullptr);
      }
      int e = errno;
      // These concern the interrupted call or one connection that died in the queue, not the
      // listener, so the next one is tried.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EAGAIN) {
        if (detail::PollWait(pd_, detail::PollMode::kRead, kNoDeadline) == detail::PollResult::kEvicted)
          return Unexpected(ErrClosed);
        continue;
      }
      {
        // After the shutdown in Close, accept4 fails with an ordinary errno; closed_ turns that
        // into ErrClosed.
        std::lock_guard<detail::FutexLock> l(mu_);
        if (closed_) return Unexpected(ErrClosed);
      }
      return Unexpected(SysError("accept tcp " + addr_.address, e));
    }
  }

  Error Close() override {
    {
      std::lock_guard<detail::FutexLock> l(mu_);
      if (closed_) return ErrClosed;
      closed_ = true;
      shutdown(fd_, SHUT_RDWR);
    }
    detail::PollEvict(pd_);
    std::lock_guard<detail::FutexLock> l(mu_);
    if (ops_ == 0) ReleaseLocked();
    return {};
  }

  Addr Address() const override { return addr_; }

 private:
  void ReleaseLocked() {
    if (fd_ < 0) return;
    detail::PollClose(pd_);
    ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  detail::PollDesc* pd_;
  const Addr addr_;
  detail::FutexLock mu_;
  bool closed_ = false;
  int ops_ = 0;
};

// Owns a getaddrinfo list, so each return path of ListenTCP and DialTCP frees it.
struct AddrInfo {
  addrinfo* ai = nullptr;
  ~AddrInfo() {
    if (ai) freeaddrinfo(ai);
  }
};

// Input and result of one getaddrinfo call, kept together so that a pool job and its waiter can
// share them. A list nobody has taken is freed with it.
struct Lookup {
  std::string host, port;
  int flags = 0;
  int rc = 0, err = 0;
  addrinfo* ai = nullptr;
  ~Lookup() {
    if (ai) freeaddrinfo(ai);
  }
  void Run() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_ADDRCONFIG;
    // A null host means the wildcard address with AI_PASSIVE and loopback without it, so listening
    // on ":80" covers all interfaces while dialing ":80" reaches this machine.
    const char* h = host.empty() ? nullptr : host.c_str();
    const char* p = port.empty() ? "0" : port.c_str();
    rc = getaddrinfo(h, p, &hints, &ai);
    if (rc != 0) {
      // Again without AI_ADDRCONFIG: a machine with loopback only has no
      // "configured" address family.
      hints.ai_flags = flags;
      rc = getaddrinfo(h, p, &hints, &ai);
    }
    // errno belongs to the thread, so it is saved here, on the thread that ran the lookup.
    if (rc == EAI_SYSTEM) err = errno;
  }
};

// Resolves hp. Numeric addresses are converted at once; names are looked up
// on the blocking pool, and the wait ends at the deadline.
Error Resolve(std::string_view op, const HostPort& hp, int flags, Deadline deadline, AddrInfo* out) {
  auto lk = std::make_shared<Lookup>();
  lk->host = hp.host;
  lk->port = hp.port;
  // The first try accepts numbers alone and so needs no name server. A named host or service fails
  // it and goes on to the full lookup.
  lk->flags = flags | AI_NUMERICHOST | AI_NUMERICSERV;
  if (!hp.host.empty()) lk->Run();
  bool numeric_ok = !hp.host.empty() && lk->rc == 0;
  if (!numeric_ok) {
    if (lk->ai) freeaddrinfo(lk->ai);
    // Cleared after freeing, or the destructor would free the list again.
    lk->ai = nullptr;
    lk->flags = flags;
    // Outside a task and without a deadline, blocking the calling thread is acceptable.
    if (!detail::InTask() && deadline == kNoDeadline) {
      lk->Run();
    } else {
      auto done = MakeChan<Unit>(1);
      // The job holds its own reference to lk: after a timeout the lookup runs on, and its list is
      // freed when the job lets go.
      std::function<void()> job = [lk, done] {
        lk->Run();
        done.TrySend(Unit{});
      };
      if (!detail::GoBlocking(job)) {
        lk->Run();
      } else if (done.RecvUntil(deadline).status == ChanStatus::kTimeout) {
        return ErrDeadline;
      }
    }
  }
  if (lk->rc != 0) {
    std::string t(op);
    t += ": lookup ";
    t += hp.host.empty() ? hp.port : hp.host;
    t += ": ";
    t += lk->rc == EAI_SYSTEM ? ErrnoText(lk->err) : gai_strerror(lk->rc);
    return Error::New(std::move(t), Error::kNetError);
  }
  out->ai = lk->ai;
  // The list now belongs to out; clearing this pointer prevents a second free.
  lk->ai = nullptr;
  return {};
}

}  // namespace

Result<ListenerPtr> ListenTCP(std::string_view hostport) {
  const std::string what = "listen tcp " + std::string(hostport);
  auto hp = SplitHostPort(hostport);
  if (!hp) return Unexpected(Error::Wrap(what, hp.error()));
  AddrInfo ai;
  if (Error e = Resolve(what, *hp, AI_PASSIVE, kNoDeadline, &ai)) return Unexpected(e);
  // An empty host means every interface: prefer the dual-stack IPv6 socket.
  // A named host ("localhost") listens on its first IPv4 address if it has one.
  const bool v6_first = hp->host.empty();
  addrinfo* order[64];
  size_t n = 0;
  // Two passes sort by family. With an empty host, pass 0 takes IPv6 and pass 1 the rest; with a
  // named host, pass 0 takes the rest and pass 1 IPv6. Order within a family is kept.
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
    // Must precede bind. It allows a restarted server to bind its port while old connections
    // linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Lets the IPv6 wildcard socket take IPv4 connections too, whatever the system default; this
    // also must be set before bind.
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
    Error pe;
    detail::PollDesc* pd = detail::PollOpen(fd, &pe);
    if (!pd) {
      ::close(fd);
      return Unexpected(Error::Wrap(what, pe));
    }
    // LocalOf runs after bind, so port 0 has become the real port.
    return ListenerPtr(std::make_shared<TcpListener>(fd, pd, LocalOf(fd)));
  }
  return Unexpected(last);
}

Result<ConnPtr> DialTCP(std::string_view hostport, Deadline deadline) {
  const std::string what = "dial tcp " + std::string(hostport);
  auto hp = SplitHostPort(hostport);
  if (!hp) return Unexpected(Error::Wrap("dial tcp", hp.error()));
  AddrInfo ai;
  if (Error e = Resolve("dial tcp", *hp, 0, deadline, &ai)) return Unexpected(e);
  Error last = Error::New(what + ": no usable address", Error::kNetError);
  // Addresses are tried one after another in resolver order, all against the same deadline; if
  // none connects, the last failure is returned.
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
    // Saved now, since PollOpen may change errno.
    int err = rc == 0 ? 0 : errno;
    Error pe;
    detail::PollDesc* pd = detail::PollOpen(fd, &pe);
    if (!pd) {
      ::close(fd);
      return Unexpected(Error::Wrap(what, pe));
    }
    if (err == EINPROGRESS) {
      for (;;) {
        auto r = detail::PollWait(pd, detail::PollMode::kWrite, deadline);
        if (r == detail::PollResult::kTimeout) {
          detail::PollClose(pd);
          ::close(fd);
          return Unexpected(ErrDeadline);
        }
        socklen_t len = sizeof err;
        // SO_ERROR holds the outcome of the background connect. Zero can mean success or still
        // under way, which the peer check below tells apart.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) break;
        // Connected once the socket has a peer (a first "ready" may be the
        // one a fresh registration starts with).
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) break;
        // ENOTCONN means the handshake is still running, so the loop waits again.
        if (errno != ENOTCONN) {
          err = errno;
          break;
        }
      }
    }
    if (err != 0) {
      last = SysError(what + ": connect", err);
      detail::PollClose(pd);
      ::close(fd);
      continue;
    }
    SetNoDelay(fd);
    // The registration used for the connect wait passes to the connection along with fd.
    return NewConn(fd, pd);
  }
  return Unexpected(last);
}

}  // namespace torvan::base::net
