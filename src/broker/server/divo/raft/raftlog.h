// The persistent state of one raft node of the clustered streaming server:
// one LMDB file, "raft.log", holding the engine's log entries, its stable
// values (term, vote) and the channel name → raft channel ID table.
//
// Layout (named databases, all created when missing at every open):
//   "logs"     8-byte big-endian index → MessagePack entry (see LogEntry)
//   "conf"     the engine's key → raw bytes, or an 8-byte big-endian number
//   "channels" channel name → channel ID, 8-byte big-endian
//
// An entry is encoded as the MessagePack array
//   [index, term, type, data (bin), extensions (bin), appended at (int)].
// With encryption on, the data of a command entry (type 0) with non-empty
// data is stored sealed by the streaming stores' payload cipher; everything
// else is stored plain. Data that was stored plain before encryption was
// turned on reads back unchanged.
//
// Durability: entries follow `Sync` (false: commits reach the page cache,
// which survives `kill -9` of the process but not a power loss). Stable
// values (`Set`, `SetUint64`) are always synced to disk, because a term or a
// vote forgotten after a crash lets a node vote twice in one term.
//
// The file is locked with an exclusive flock while open; a second open of the
// same file (in this or another process) fails at once instead of waiting.
//
// Every call waits for LMDB through base::Blocking; nothing here waits on
// anything but the file. RaftLog is safe for concurrent use by many tasks:
// LMDB admits one write transaction at a time beside any number of readers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "broker/server/divo/logger/logger.h"
#include "broker/server/divo/stores/cryptostore.h"

namespace torvan::broker::server::divo::raft {

// Entry types; only command entries carry a replicated operation.
inline constexpr uint8_t LogCommand = 0;
inline constexpr uint8_t LogBarrier = 1;
inline constexpr uint8_t LogChange = 2;

struct LogEntry {
  uint64_t Index = 0;
  uint64_t Term = 0;
  uint8_t Type = LogCommand;
  std::string Data;
  std::string Extensions;
  int64_t AppendedAt = 0;  // unix nanoseconds
};
// Entries are shared, never changed once stored: the cache keeps the very
// records given to StoreLogs.
using LogEntryPtr = std::shared_ptr<const LogEntry>;

// "log not found": GetLog of an index that is not stored.
extern const base::Error ErrLogNotFound;
// "not found": a stable key never set. The engine glue recognises a missing
// key by this error.
extern const base::Error ErrKeyNotFound;
// Any call after Close.
extern const base::Error ErrLogClosed;

struct RaftLogOptions {
  bool Sync = false;          // sync entry commits
  int LogCacheSize = 0;       // ring of recent entries; 0: none
  bool Encrypt = false;
  std::string EncryptionCipher;
  std::string EncryptionKey;  // overwritten once the cipher is made
  size_t MapSize = 0;         // starting map size; 0: 64 MiB (it grows when full)
};

class RaftLog {
 public:
  // Opens or creates `fileName` (0600). Errors of the open, the databases
  // and the cipher are returned; the file is then closed again.
  static base::Result<std::unique_ptr<RaftLog>> Open(logger::LoggerPtr log, std::string fileName,
                                                     RaftLogOptions opts);
  ~RaftLog();
  RaftLog(const RaftLog&) = delete;
  RaftLog& operator=(const RaftLog&) = delete;

  // The lowest / highest stored index, 0 when the log is empty.
  base::Result<uint64_t> FirstIndex() { return GetIndex(true); }
  base::Result<uint64_t> LastIndex() { return GetIndex(false); }
  base::Result<uint64_t> GetIndex(bool first);

  // The entry at `index`, from the cache when it holds it (shared, not
  // copied), else read and opened from the file; ErrLogNotFound when absent.
  base::Result<LogEntryPtr> GetLog(uint64_t index);
  base::Error StoreLog(LogEntryPtr e) { return StoreLogs(std::span<const LogEntryPtr>(&e, 1)); }
  // All entries in one transaction: the first failure stores none of them.
  base::Error StoreLogs(std::span<const LogEntryPtr> entries);
  // Deletes every entry with min <= index <= max and empties the cache.
  base::Error DeleteRange(uint64_t min, uint64_t max);

  base::Error Set(std::string_view key, std::string_view value);
  base::Result<std::string> Get(std::string_view key);
  base::Error SetUint64(std::string_view key, uint64_t v);
  base::Result<uint64_t> GetUint64(std::string_view key);

  base::Error SetChannelID(std::string_view name, uint64_t id);
  // 0 and no error when the name is absent.
  base::Result<uint64_t> GetChannelID(std::string_view name);
  base::Error DeleteChannelID(std::string_view name);

  // Closes the file; a second call returns no error.
  base::Error Close();

  const std::string& FileName() const { return fileName; }

  // Test hook: called for each entry before it is encoded; an error fails
  // the encoding of that entry.
  std::function<base::Error(const LogEntry&)> testEncodeFault;

 private:
  struct Env;
  RaftLog() = default;
  base::Result<std::string> encode(const LogEntry& e);
  base::Result<LogEntryPtr> decode(std::string_view bytes) const;
  // Runs one write transaction; grows the map and runs it again when it is
  // full. `fn` gets the transaction and returns 0 or an LMDB code; `what`
  // names the operation in errors. Requires: txnMu not held.
  base::Error write(const char* what, const std::function<base::Error(void* txn)>& fn, bool forceSync = false);
  void resetCache();

  logger::LoggerPtr log;
  std::string fileName;
  bool sync = false;

  // Shared for every transaction, exclusive to grow the map and to close
  // (LMDB needs no transaction open for either).
  base::RWMutex txnMu;
  Env* env = nullptr;  // null once closed; guarded by txnMu

  base::RWMutex mu;  // guards closed and the cache
  bool closed = false;
  bool hasCache = false;
  std::vector<LogEntryPtr> cache;
  uint64_t cacheSize = 0;

  bool encryption = false;
  std::unique_ptr<stores::EDStore> eds;
  std::string encryptBuf;  // used only inside the write transaction
};

}  // namespace torvan::broker::server::divo::raft
