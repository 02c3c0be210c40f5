// Test helper: `python3 -m http.server` serving a directory on a free
// loopback port, stopped with the helper.
//
//   pkg::http::testing::PythonServer web(dir);
//   if (!web.ok()) GTEST_SKIP() << "no python3";
//   auto body = pkg::http::Get(web.Url("table.json"));
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace torvan::pkg::http::testing {

class PythonServer {
 public:
  // Waits for the server's first line, which names its port.
  explicit PythonServer(const std::string& dir) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"python3", "-u",          "-m", "http.server", "--bind",
                                     "127.0.0.1", "--directory", dir, "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
    FILE* f = ::fdopen(out[0], "r");
    char line[512];
    if (f && std::fgets(line, sizeof line, f)) {
      std::string s(line);
      auto at = s.find(" port ");
      if (at != std::string::npos) port_ = std::atoi(s.c_str() + at + 6);
    }
    if (f) std::fclose(f);
  }
  ~PythonServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  // The URL of `name` below the served directory.
  std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace torvan::pkg::http::testing
