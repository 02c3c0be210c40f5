// Helpers of the load programs that drive the message server program
// (vuzivo_server) as a child process.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace torvan::bench::vuzivo {

// A loopback port the kernel just handed out and took back (for a child that
// takes its port on the command line; another process may take it first).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  int p = ntohs(a.sin_port);
  ::close(fd);
  return p;
}

// A number field of /proc/<pid>/status ("VmRSS" gives KiB); -1 when absent.
inline long ProcStatus(int pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line, k = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::atol(line.c_str() + k.size());
  return -1;
}

// The server program beside this one (argv[0]'s folder).
inline std::string ServerBeside(const std::string& self) {
  return self.substr(0, self.rfind('/') + 1) + "vuzivo_server";
}

}  // namespace torvan::bench::vuzivo
