// Holds many idle client connections to a message server from one thread, so
// that a test process does not need a descriptor for both ends of each.
//
//   runtime_scale_dialer HOST PORT COUNT
//
// Opens COUNT TCP connections (at most kInFlight handshakes at a time); each
// reads the INFO line, sends CONNECT and PING and waits for PONG. Then prints
// "ready OK FAILED" on standard output and holds the connections, answering
// the server's PINGs, until standard input ends; then closes them all and
// exits. It uses plain non-blocking sockets and one epoll set: no threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kInFlight = 256;
constexpr int kStdin = -1;

enum class St { kConnecting, kInfo, kPong, kIdle, kDone };

struct Peer {
  int fd = -1;
  St st = St::kConnecting;
  std::string in;
};

void Drop(int ep, Peer& p) {
  if (p.fd >= 0) {
    epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
    close(p.fd);
  }
  p.fd = -1;
  p.st = St::kDone;
}

bool SendAll(int fd, const char* s) {
  size_t n = std::strlen(s), off = 0;
  while (off < n) {
    ssize_t w = send(fd, s + off, n - off, MSG_NOSIGNAL);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return false;  // these lines are tiny: a full buffer is a fault here
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: runtime_scale_dialer HOST PORT COUNT\n");
    return 2;
  }
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
    std::fprintf(stderr, "dialer: bad address %s\n", argv[1]);
    return 2;
  }
  const int count = std::atoi(argv[3]);
  constexpr int kFirstClientPort = 10000, kClientPorts = 20000;
  std::vector<Peer> peers(static_cast<size_t>(count));
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int started = 0, pending = 0, ok = 0, failed = 0;

  auto start_one = [&] {
    Peer& p = peers[static_cast<size_t>(started)];
    epoll_event ev{};
    ev.data.u64 = static_cast<uint64_t>(started);
    started++;
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) {
      failed++;
      p.st = St::kDone;
      return;
    }
    int one = 1;
    setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Client ends take ports below the ephemeral range, so that holding
    // thousands of them never takes a fixed port another program listens on
    // (metrics, monitoring). A port that is taken falls back to an ephemeral one.
    setsockopt(p.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<uint16_t>(kFirstClientPort + (started - 1) % kClientPorts));
    (void)bind(p.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    if (connect(p.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      failed++;
      Drop(ep, p);
      return;
    }
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
    pending++;
  };

  auto fail = [&](Peer& p) {
    if (p.st != St::kIdle) pending--;
    failed++;
    Drop(ep, p);
  };

  std::vector<epoll_event> evs(1024);
  bool announced = false;
  for (;;) {
    while (started < count && pending < kInFlight) start_one();
    if (!announced && started == count && pending == 0) {
      std::printf("ready %d %d\n", ok, failed);
      std::fflush(stdout);
      announced = true;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = static_cast<uint64_t>(kStdin);
      epoll_ctl(ep, EPOLL_CTL_ADD, 0, &ev);
    }
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 1000);
    if (n < 0 && errno != EINTR) return 1;
    for (int i = 0; i < n; i++) {
      if (evs[i].data.u64 == static_cast<uint64_t>(kStdin)) {
        char b[256];
        if (read(0, b, sizeof b) <= 0) {
          for (Peer& p : peers) Drop(ep, p);
          return 0;
        }
        continue;
      }
      Peer& p = peers[evs[i].data.u64];
      if (p.st == St::kDone) continue;
      if (p.st == St::kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          fail(p);
          continue;
        }
        p.st = St::kInfo;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = evs[i].data.u64;
        epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
      }
      char b[4096];
      ssize_t r = recv(p.fd, b, sizeof b, 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) {
        fail(p);
        continue;
      }
      p.in.append(b, static_cast<size_t>(r));
      for (;;) {
        size_t e = p.in.find("\r\n");
        if (e == std::string::npos) break;
        std::string line = p.in.substr(0, e);
        p.in.erase(0, e + 2);
        if (line.rfind("-ERR", 0) == 0) {
          fail(p);
          break;
        }
        if (p.st == St::kInfo && line.rfind("INFO ", 0) == 0) {
          if (!SendAll(p.fd, "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nPING\r\n")) {
            fail(p);
            break;
          }
          p.st = St::kPong;
        } else if (p.st == St::kPong && line == "PONG") {
          p.st = St::kIdle;
          pending--;
          ok++;
        } else if (line == "PING") {
          if (!SendAll(p.fd, "PONG\r\n")) {
            fail(p);
            break;
          }
        }
      }
    }
  }
}
