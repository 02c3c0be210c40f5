// The rotating log file: appends lines to one active file, moves it to a
// time-stamped backup before a write would make it exceed MaxSize megabytes,
// and removes (optionally compresses) old backups on a clean-up task.
#pragma once

#include "base/sync.h"
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pkg/logging/logger.h"

namespace torvan::pkg::logging {

// `dir` joined with `name` as a path.
std::string JoinLogPath(const std::string& dir, const std::string& name);

class LogRotator : public Sinker {
 public:
  base::Context Ctx;     // its end stops the clean-up task
  std::string Filename;  // the active file; empty: torvan-log.log in the temporary directory
  int64_t MaxSize = 0;   // megabytes of 1,048,576 bytes; 0 means 100
  int64_t MaxAge = 0;    // days; 0: no age limit
  int64_t MaxBackups = 0;  // 0: no count limit
  bool LocalTime = false;  // backup time stamps in local time instead of UTC
  bool Compress = false;   // gzip backups

  ~LogRotator() override;

  WriteResult Write(std::string_view p) override;
  base::Error Close() override;
  base::Error Rotate();

  // Creates or truncates `path` write-only with the mode of `info`, then gives
  // it the owner and group of `info`.
  static base::Error chown(const std::string& path, const struct stat& info);

  // Runs one clean-up pass now (the task runs the same pass).
  base::Error millRunOnce();

  // Backup names and their time stamps (exposed for tests).
  std::string backupName(int64_t unix_ms) const;
  static std::string FormatTimestamp(int64_t unix_ms, bool local);
  // The UTC time of a backup's stamp, or an error for a non-backup name.
  base::Result<int64_t> timeFromName(const std::string& name) const;

 private:
  int64_t max() const;
  std::string filename() const;
  base::Error openExistingOrNew(size_t write_len);
  base::Error openNew();
  base::Error closeFile();
  void mill();
  base::Error compressLogFile(const std::string& src, const std::string& dst);

  base::Mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::once_flag start_mill_;
  base::Chan<base::Unit> mill_ch_;
};

}  // namespace torvan::pkg::logging
