// Memory after a burst: the message server program (vuzivo_server, a child
// process) takes ten rounds of ten subscribers that never read while a
// publisher floods their subject, so that each is cut as a slow consumer
// with its pending bytes. After each round the subscribers go away; the
// server's resident memory is printed after the round and again once it has
// been quiet for a few seconds (when freed memory should be back with the
// system).
//
//   bench_burst [--server PATH] [--rounds N] [--subs N] [--mib-per-round N]
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/timer.h"
#include "load_util.h"

extern char** environ;

namespace {

using torvan::bench::vuzivo::FreePort;
using torvan::bench::vuzivo::ProcStatus;

// A blocking socket connected to the server, past its INFO line.
int Connect(int port, bool small_buffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (small_buffer) {
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool ReadUntil(int fd, const char* want) {
  std::string got;
  char b[4096];
  while (got.find(want) == std::string::npos) {
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    got.append(b, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  int rounds = 10, subs = 10, mib = 96;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--server") server = argv[i + 1];
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--subs") subs = std::atoi(argv[i + 1]);
    else if (a == "--mib-per-round") mib = std::atoi(argv[i + 1]);
  }
  if (server.empty()) {
    server = torvan::bench::vuzivo::ServerBeside(argv[0]);
  }
  const int port = FreePort();
  std::string p = std::to_string(port);
  char* args[] = {server.data(), const_cast<char*>("--host"), const_cast<char*>("127.0.0.1"),
                  const_cast<char*>("--port"), p.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, server.c_str(), nullptr, nullptr, args, environ) != 0) return 1;
  int pub = -1;
  for (int i = 0; i < 200 && pub < 0; i++) {
    pub = Connect(port, false);
    if (pub < 0) torvan::base::SleepFor(std::chrono::milliseconds(50));
  }
  if (pub < 0 || !ReadUntil(pub, "\r\n") || !SendAll(pub, "CONNECT {\"verbose\":false}\r\nPING\r\n") ||
      !ReadUntil(pub, "PONG\r\n"))
    return 1;
  std::printf("start: resident %ld KiB\n", ProcStatus(pid, "VmRSS"));
  const std::string payload(32768, 'x');
  const std::string msg = "PUB burst " + std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
  long after = 0, quiet = 0;
  for (int r = 1; r <= rounds; r++) {
    std::vector<int> fds;
    for (int s = 0; s < subs; s++) {
      int fd = Connect(port, true);
      if (fd < 0 || !ReadUntil(fd, "\r\n") ||
          !SendAll(fd, "CONNECT {\"verbose\":false}\r\nSUB burst 1\r\nPING\r\n") || !ReadUntil(fd, "PONG\r\n"))
        return 1;
      fds.push_back(fd);
    }
    // Flood until far past the pending limit, then a round trip so the
    // server has handled every message.
    long n = static_cast<long>(mib) * (1 << 20) / static_cast<long>(msg.size());
    std::string batch;
    for (int i = 0; i < 8; i++) batch += msg;
    for (long i = 0; i < n / 8; i++)
      if (!SendAll(pub, batch)) return 1;
    if (!SendAll(pub, "PING\r\n") || !ReadUntil(pub, "PONG\r\n")) return 1;
    long peak = ProcStatus(pid, "VmRSS");
    for (int fd : fds) close(fd);
    torvan::base::SleepFor(std::chrono::milliseconds(500));
    after = ProcStatus(pid, "VmRSS");
    std::printf("round %2d: resident at the end of the flood %ld KiB, after the subscribers left %ld KiB\n", r,
                peak, after);
    std::fflush(stdout);
  }
  torvan::base::SleepFor(std::chrono::seconds(5));
  quiet = ProcStatus(pid, "VmRSS");
  std::printf("after 5 s quiet: resident %ld KiB\n", quiet);
  close(pub);
  kill(pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
  return 0;
}
