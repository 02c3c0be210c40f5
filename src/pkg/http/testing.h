// Test helpers: a program listening on a port it chose, such as
// `python3 -m http.server` serving a directory on a free loopback port,
// stopped with the helper.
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

// A program that listens on a port it chose and names it in a line of its
// standard output ("... port 41234 ..." or "ACCEPT [::]:41234"), started in
// `dir` (the current directory when empty) and stopped with the helper.
class ListeningProgram {
 public:
  ListeningProgram(const std::string& dir, std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // Kept open until the program ends: it never writes to a closed pipe.
    out_ = ::fdopen(out[0], "r");
    char line[512];
    while (out_ && port_ == 0 && std::fgets(line, sizeof line, out_)) {
      std::string l(line);
      if (auto at = l.find("ACCEPT"); at != std::string::npos && l.rfind(':') != std::string::npos && l.rfind(':') > at)
        port_ = std::atoi(l.c_str() + l.rfind(':') + 1);
      else if (auto p = l.find("port "); p != std::string::npos)
        port_ = std::atoi(l.c_str() + p + 5);
    }
  }
  ~ListeningProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (out_) std::fclose(out_);
  }
  ListeningProgram(const ListeningProgram&) = delete;
  ListeningProgram& operator=(const ListeningProgram&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
};

class PythonServer : public ListeningProgram {
 public:
  // Waits for the server's first line, which names its port.
  explicit PythonServer(const std::string& dir)
      : ListeningProgram("", {"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir, "0"}) {}

  // The URL of `name` below the served directory.
  std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port()) + "/" + name; }
};

}  // namespace torvan::pkg::http::testing
