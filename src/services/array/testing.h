// Test helpers: a log capture.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "pkg/logging/logger.h"

namespace torvan::services::array::testing {

// A logger writing its records (debug and up) to a temporary file.
class LogCapture {
 public:
  explicit LogCapture(int64_t level = 1) {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("array-log-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    config::LogConfig cfg;
    cfg.Level = level;
    factory_ = std::make_unique<pkg::logging::LoggerFactory>(ctx_, "node-1", cfg, fd_);
    factory_->SetLevel(level);
  }
  ~LogCapture() {
    cancel_();
    factory_.reset();
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  pkg::logging::Logger Logger() const { return factory_->NewLogger("array"); }
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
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

}  // namespace torvan::services::array::testing
