// Option records of the file and SQL stores, their defaults, and the option
// functions that set them. An option is a callable that receives the record
// being built and either stores its value or fails, leaving the field as it
// was; a store applies its options in order after the defaults and the first
// failure ends its creation with that error.
//
//   FileStoreOptions o = DefaultFileStoreOptions();
//   for (auto& opt : {BufferSize(0), SliceConfig(0, 64 << 20, 0s, "")})
//     if (auto err = opt(o)) return err;
//
// The four boolean fields of FileStoreOptions have no option functions of
// their own: AllOptions copies them, and a caller may set them on the record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace torvan::broker::server::divo::stores {

struct FileStoreOptions {
  // Largest write buffer of each message and subscription file; 0 writes
  // straight to the file.
  int64_t BufferSize = 2 * 1024 * 1024;
  // Compaction of the client and subscription files allowed.
  bool CompactEnabled = true;
  // Least time, in seconds, between two compactions of one file.
  int64_t CompactInterval = 300;
  // Least share, in percent, of obsolete records that triggers a compaction.
  int64_t CompactFragmentation = 50;
  // No compaction while a file's records total less (0: no minimum).
  int64_t CompactMinFileSize = 1024 * 1024;
  // Check the checksum of records read back.
  bool DoCRC = true;
  int64_t CRCPolynomial = 0xEDB88320;
  // Flushes of message and subscription files end with a sync to disk.
  bool DoSync = true;
  int64_t SliceMaxMsgs = 0;                  // 0: no limit
  int64_t SliceMaxBytes = 64 * 1024 * 1024;  // 0: no limit
  base::Duration SliceMaxAge{};              // 0: no limit
  std::string SliceArchiveScript;            // run for each removed slice
  int64_t FileDescriptorsLimit = 0;          // soft limit of open store files; 0: none
  int64_t ParallelRecovery = 1;              // channels recovered at the same time
  // At recovery, cut a file at a record that ends early instead of failing.
  bool TruncateUnexpectedEOF = false;
  int64_t ReadBufferSize = 2 * 1024 * 1024;  // read-ahead of message lookups
  // Period of the background flush and sync; 0 or less disables it.
  base::Duration AutoSync = std::chrono::seconds(60);

  bool operator==(const FileStoreOptions&) const = default;
};

// The defaults above, as one constant record.
const FileStoreOptions& DefaultFileStoreOptions();

using FileStoreOption = std::function<base::Error(FileStoreOptions&)>;

FileStoreOption BufferSize(int64_t size);
FileStoreOption ReadBufferSize(int64_t size);
FileStoreOption CompactInterval(int64_t seconds);
FileStoreOption CompactFragmentation(int64_t percent);
FileStoreOption CompactMinFileSize(int64_t size);
FileStoreOption CRCPolynomial(int64_t polynomial);
FileStoreOption AutoSync(base::Duration period);
FileStoreOption SliceConfig(int64_t maxMsgs, int64_t maxBytes, base::Duration maxAge, std::string script);
FileStoreOption FileDescriptorsLimit(int64_t limit);
FileStoreOption ParallelRecovery(int64_t count);
// Applies every checked option with the record's values, in the order
// BufferSize, CompactInterval, CompactFragmentation, CompactMinFileSize,
// CRCPolynomial, SliceConfig, FileDescriptorsLimit, ParallelRecovery,
// ReadBufferSize, AutoSync, stopping at the first failure (fields already set
// stay set); then copies CompactEnabled, DoCRC, DoSync and
// TruncateUnexpectedEOF.
FileStoreOption AllOptions(const FileStoreOptions& opts);

struct SQLStoreOptions {
  std::string Driver;  // "postgres" also selects the PostgreSQL dialect
  std::string Source;  // the driver's data-source text, passed through
  // Write every message, acknowledgement and pending record at once instead
  // of caching them until a flush.
  bool NoCaching = false;
  // Rows per multi-row insert when cached messages are flushed; below 5, one
  // insert per message inside one transaction.
  int64_t BulkInsertLimit = 0;
  // Upper bound on open connections; 0 or less: none.
  int64_t MaxOpenConns = 0;

  bool operator==(const SQLStoreOptions&) const = default;
};

using SQLStoreOption = std::function<base::Error(SQLStoreOptions&)>;

// Copies NoCaching, BulkInsertLimit and MaxOpenConns; never fails. Driver and
// Source reach the SQL store as arguments of its own.
SQLStoreOption SQLAllOptions(const SQLStoreOptions& opts);

}  // namespace torvan::broker::server::divo::stores
