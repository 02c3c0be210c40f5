// Helpers of the file store's tests: a logger that keeps its lines, a fresh
// temporary root directory, the shared state of a store, and small file
// helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

#include "base/sync.h"
#include "broker/server/divo/stores/common.h"
#include "broker/server/divo/stores/filestore_msgs.h"

namespace torvan::broker::server::divo::stores::testutil {

// Each level goes through add, which formats the message before storing it, so a test searches the
// finished text with its prefix, such as "ERR disk full". The mutex lets other threads log
// meanwhile.
class Recorder : public Logger {
 public:
  void Debugf(fmt::string_view f, fmt::printf_args a) override { add("DBG", f, a); }
  void Errorf(fmt::string_view f, fmt::printf_args a) override { add("ERR", f, a); }
  void Fatalf(fmt::string_view f, fmt::printf_args a) override { add("FTL", f, a); }
  void Noticef(fmt::string_view f, fmt::printf_args a) override { add("INF", f, a); }
  void Tracef(fmt::string_view f, fmt::printf_args a) override { add("TRC", f, a); }
  void Warnf(fmt::string_view f, fmt::printf_args a) override { add("WRN", f, a); }
  std::vector<std::string> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }
  bool has(const std::string& part) {
    std::lock_guard g(mu_);
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Counts lines, not occurrences: a line that holds the part twice adds one.
  size_t count(const std::string& part) {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) n++;
    return n;
  }
  void clear() {
    std::lock_guard g(mu_);
    lines_.clear();
  }

 private:
  void add(const char* lvl, fmt::string_view f, fmt::printf_args a) {
    std::lock_guard g(mu_);
    lines_.push_back(std::string(lvl) + " " + vuzivo::logger::Format(f, a));
  }
  base::Mutex mu_;
  std::vector<std::string> lines_;
};

// mkdtemp overwrites the six X characters in place, hence the writable string; the directory is
// left for the caller to remove.
inline std::string TempRoot(const char* tag) {
  std::string tmpl = std::string("/tmp/") + tag + "XXXXXX";
  return mkdtemp(tmpl.data());
}

// The state a message or subscription store shares with its file store:
// files below `root`, the options `o` (with their checksum table), and `log`
// (none when null).
inline fileStoreSharedPtr SharedState(const std::string& root, const FileStoreOptions& o,
                                      LoggerPtr log = nullptr) {
  auto s = std::make_shared<fileStoreShared>();
  s->opts = o;
  // The table is derived from the polynomial in the options passed in, so a test that wants
  // another polynomial must set it before this call.
  s->crc = CRCTable(static_cast<uint32_t>(o.CRCPolynomial));
  s->fm = std::make_shared<filesManager>(root, o.FileDescriptorsLimit);
  s->rootDir = root;
  s->log = std::move(log);
  return s;
}

// A file that cannot be opened reads as an empty string, the same result as an empty file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::string& data) {
  // Old content is dropped first; the stream's destructor flushes and closes, so the data can be
  // read back once the call returns.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline int64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  // -1 marks a file whose size cannot be read, which keeps it apart from an empty one with size 0.
  return ec ? -1 : static_cast<int64_t>(n);
}

inline mode_t Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace torvan::broker::server::divo::stores::testutil
