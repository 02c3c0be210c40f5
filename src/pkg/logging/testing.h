// Test helper: a logger factory writing its records to a temporary file that
// the test reads back, removed with the capture.
//
//   pkg::logging::testing::LogCapture logs("broker", 2);   // info and up
//   o.logger = logs.Logger();
//   EXPECT_EQ(logs.Grep("connected").size(), 1u);
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "pkg/logging/logger.h"

namespace torvan::pkg::logging::testing {

// Records at `level` and up (the configuration's numbering: 1 debug, 2 info)
// from loggers named `component`. Reading while loggers write is safe: a read
// sees the lines written so far.
class LogCapture {
 public:
  explicit LogCapture(std::string component, int64_t level = 1) : component_(std::move(component)) {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            (component_ + "-log-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    config::LogConfig cfg;
    cfg.Level = level;
    factory_ = std::make_unique<LoggerFactory>(ctx_, "node-1", cfg, fd_);
  }
  ~LogCapture() {
    cancel_();
    factory_.reset();
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  logging::Logger Logger() const { return factory_->NewLogger(component_); }
  const LoggerFactory* Factory() const { return factory_.get(); }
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
  std::string component_;
  std::filesystem::path path_;
  int fd_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<LoggerFactory> factory_;
};

}  // namespace torvan::pkg::logging::testing
