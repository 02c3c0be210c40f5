// Test helpers: a log capture and a `python3 -m http.server` on a directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "pkg/logging/logger.h"

extern char** environ;

namespace torvan::services::broker::testing {

// A logger writing its records to a temporary file.
class LogCapture {
 public:
  LogCapture() {
    static int n = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("broker-log-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    config::LogConfig cfg;
    cfg.Level = 2;  // info
    factory_ = std::make_unique<pkg::logging::LoggerFactory>(ctx_, "node-1", cfg, fd_);
  }
  ~LogCapture() {
    cancel_();
    factory_.reset();
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  pkg::logging::Logger Logger() const { return factory_->NewLogger("broker"); }
  const pkg::logging::LoggerFactory* Factory() const { return factory_.get(); }
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The lines holding `text`.
  std::vector<std::string> Grep(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<pkg::logging::LoggerFactory> factory_;
};

// `python3 -m http.server` serving a directory on a free loopback port.
class PythonServer {
 public:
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
  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace torvan::services::broker::testing
