// The message store of one channel of the file store. Messages lie in
// slices: a data file "msgs.N.dat" of typeless records and an index file
// "msgs.N.idx" of 32-byte entries (sequence, offset of the record, timestamp,
// payload size, CRC-32 of the first 28 bytes), one per record. New messages go
// to the last slice; records pass through a growable write buffer and their
// index entries wait in memory until the records reached the file.
//
// Every operation runs under the store's lock held exclusively (reads too:
// they move file positions and change the cache).
#pragma once

#include "base/sync.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "broker/server/divo/stores/common.h"
#include "broker/server/divo/stores/filestore_files.h"
#include "broker/server/divo/stores/options.h"

namespace torvan::broker::server::divo::stores {

inline constexpr size_t msgIndexRecSize = 32;
inline constexpr int64_t msgIndexOverhead = 40;  // record header + index entry
inline constexpr int64_t cacheEntryTTL = 1'000'000'000;  // ns
inline constexpr int64_t backgroundTickPeriod = 1'000'000'000;  // ns
inline constexpr int64_t idleSliceCloseDelay = 1'000'000'000;   // ns
inline constexpr int64_t bufferShrinkPeriod = 5'000'000'000;    // ns
inline constexpr int64_t expiryRetryDelay = 5'000'000'000;      // ns
// At most this much of an archive script's output goes to the log.
inline constexpr size_t archiveOutputMax = 4096;

// What a channel's stores share with the root store.
struct fileStoreShared {
  FileStoreOptions opts;
  CRCTable crc;
  std::shared_ptr<filesManager> fm;
  LoggerPtr log;
  std::string rootDir;
};
using fileStoreSharedPtr = std::shared_ptr<fileStoreShared>;

// Diagnoses a record that could not be read at `offset` of a file the caller
// holds: logs what it finds there, then, for a record cut short by the end of
// the file and with TruncateUnexpectedEOF, cuts the file at the offset and
// returns no error; otherwise returns `err`. `typed`: the file's records
// carry a type.
Error handleUnexpectedEOF(const fileStoreShared& fs, const Error& err, file* f, int64_t offset,
                          bool typed);
// Logs bytes 20 to a line in hexadecimal, with their text when asked; at most
// 256 bytes, then how many were left out.
void dumpBytes(Logger* log, std::string_view b, bool withText);

struct msgIndex {
  int64_t offset = 0;
  int64_t timestamp = 0;
  uint32_t msgSize = 0;
};

// Encodes one 32-byte index entry.
void addIndex(char* b, const CRCTable& crc, uint64_t seq, int64_t offset, int64_t timestamp,
              uint32_t size);
// Decodes one entry: PaddedEOFError for an all-zero entry; with checkCRC a
// checksum mismatch is "corrupted data, ...".
Result<std::pair<uint64_t, msgIndex>> readIndexFromBuffer(const char* b, const CRCTable& crc,
                                                          bool checkCRC);

struct fileSlice {
  filePtr file, idxFile;
  uint64_t firstSeq = 0;
  uint64_t lastSeq = 0;
  int64_t rmCount = 0;
  int64_t msgsCount = 0;
  uint64_t msgsSize = 0;
  int64_t firstWrite = 0;
  int64_t lastUsed = 0;
};
using fileSlicePtr = std::shared_ptr<fileSlice>;

// Messages read or stored recently, kept one second after their last use.
class msgsCache {
 public:
  void add(uint64_t seq, const MsgPtr& m, bool isNew, bool checkFirst, int64_t now);
  MsgPtr get(uint64_t seq, int64_t now);
  void evict(int64_t now);
  void empty();
  void remove(uint64_t seq);
  size_t size() const { return seqMaps_.size(); }
  std::atomic<int32_t> tryEvict{0};

 private:
  struct cachedMsg {
    int64_t expiration;
    uint64_t seq;
    MsgPtr msg;
  };
  std::list<cachedMsg> list_;  // non-decreasing expiration
  std::unordered_map<uint64_t, std::list<cachedMsg>::iterator> seqMaps_;
};

class FileMsgStore : public genericMsgStore {
 public:
  // dir is the channel's directory; the channel name is its name below the
  // root. With recover the slices found there are loaded.
  static Result<std::shared_ptr<FileMsgStore>> New(fileStoreSharedPtr fs,
                                                   const std::string& channel,
                                                   const MsgStoreLimits& limits, bool recover);
  ~FileMsgStore() override;

  Error Close() override;
  Error Empty() override;
  Error Flush() override;
  Result<MsgPtr> FirstMsg() override;
  Result<MsgPtr> LastMsg() override;
  Result<MsgPtr> Lookup(uint64_t seq) override;
  Result<uint64_t> GetSequenceFromTimestamp(int64_t timestamp) override;
  Result<uint64_t> Store(MsgPtr m) override;

  // For tests and the background work.
  size_t sliceCount();
  size_t cacheSize();
  int64_t openSliceFiles();

 private:
  FileMsgStore() = default;

  void setSliceLimits();
  Error doLockFiles(fileSlice* sl, bool indexOnly);
  Error lockFiles(fileSlice* sl) { return doLockFiles(sl, false); }
  Error lockIndexFile(fileSlice* sl) { return doLockFiles(sl, true); }
  void unlockFiles(fileSlice* sl);
  void unlockIndexFile(fileSlice* sl);
  Error closeLockedFiles(fileSlice* sl);
  Error setFile(fileSlice* sl, int64_t offset);  // -1: end
  void setCloseCallbacks(const fileSlicePtr& sl);
  Error beforeDataFileClose(fileSlice* sl);
  Error beforeIndexFileClose(fileSlice* sl);
  Error fillGaps(fileSlice* sl, uint64_t seq, int64_t timestamp);
  Error processBufferedMsgs(fileSlice* sl);
  size_t cutIndexBack(osFile* ih, int64_t before);
  Error flush(fileSlice* sl, bool forceSync);
  Error writeIndex(osFile* f, uint64_t seq, int64_t offset, int64_t timestamp, uint32_t size);
  Result<std::optional<msgIndex>> getMsgIndex(fileSlice* sl, uint64_t seq);
  Result<std::optional<msgIndex>> readMsgIndex(fileSlice* sl, uint64_t seq);
  Result<std::optional<msgIndex>> backtrackIndex(fileSlice* sl, uint64_t seq, int64_t pos);
  fileSlice* getFileSliceForSeq(uint64_t seq);
  Result<MsgPtr> lookup(uint64_t seq);
  // Sequences found unreadable, each logged once.
  std::unordered_set<uint64_t> damagedSeqs_;
  Error readMsgRecord(osFile* f, size_t size);
  Result<MsgPtr> readAheadMsgs(fileSlice* sl, uint64_t seq);
  Result<MsgPtr> decodeMsg(const char* p, size_t n);
  // Cuts the write slice's data file back to wOffset after a failed write.
  void undoFailedWrite(fileSlice* sl);
  Error recover();
  Error recoverOneMsgFile(const fileSlicePtr& sl, int64_t n, bool useIndex);
  Error ensureLastMsgAndIndexMatch(fileSlice* sl, uint64_t seq, const msgIndex& idx);
  Error closeAll();
  // Limits and age (the lock held exclusively).
  Error enforceLimits(bool report, bool lockFiles);
  Error removeFirstMsg(const msgIndex* mi, bool lockFile);
  void skipMissingMsg();
  void removeFirstSlice();
  int64_t expireMsgs(int64_t now, int64_t maxAge);
  bool hasSlice(const fileSlice* sl) const;
  // The background task and its periodic flush (they take the lock).
  void startBackgroundTask();
  void backgroundTasks();
  void autoSync();
  void setWriteSlice(fileSlicePtr sl) {
    writeSlice_ = std::move(sl);
    wsl_.store(writeSlice_.get());
  }

  fileStoreSharedPtr fs_;
  filesManager* fm_ = nullptr;
  bool hasFDsLimit_ = false;
  std::atomic<int64_t> checkSlices_{0};
  std::atomic<int64_t> timeTick_{0};
  std::vector<char> tmpMsgBuf_;
  std::unique_ptr<bufferedWriter> bw_;
  byteSink* writer_ = nullptr;
  std::map<int64_t, fileSlicePtr> files_;
  fileSlicePtr writeSlice_;
  // The write slice as the close callbacks see it: they may run in another
  // store's call, without this store's lock.
  std::atomic<fileSlice*> wsl_{nullptr};
  // Scratch of processBufferedMsgs, used only while the write slice's files
  // are held or inside its close callback (never both at once).
  std::vector<char> idxBuf_;
  std::string channelName_;
  std::string dir_;
  int64_t firstFSlSeq_ = 0, lastFSlSeq_ = 0;
  int64_t slCountLim_ = 0;
  uint64_t slSizeLim_ = 0;
  int64_t slAgeLim_ = 0;
  bool slHasLimits_ = false;
  msgsCache cache_;
  int64_t wOffset_ = 4;
  MsgPtr firstMsg_, lastMsg_;
  int64_t expiration_ = 0;
  // Messages whose index entries wait for the write buffer's flush. The files
  // manager may write them out from another store's task (closing this
  // store's index file to stay under its descriptor limit) without this
  // store's lock, so they have a lock of their own, taken last.
  mutable base::Mutex bufMu_;
  std::vector<uint64_t> bufferedSeqs_;
  std::unordered_map<uint64_t, std::pair<MsgPtr, msgIndex>> bufferedMsgs_;
  bool hasBufferedMsgs() const {
    std::lock_guard g(bufMu_);
    return !bufferedMsgs_.empty();
  }
  int64_t readBufSize_ = 0;
  bool needSync_ = false;
  base::Chan<bool> bkgTasksDone_ = base::MakeChan<bool>(1);
  base::Chan<bool> bkgTasksWake_ = base::MakeChan<bool>(1);
  // The background task and every archive-script task still running.
  base::WaitGroup allDone_;
};

// Runs an archive script (no shell: the program with three arguments) and
// returns its exit failure, if any, and its output (standard output and
// standard error together, at most archiveOutputMax bytes kept). The
// encryption key variable is left out of its environment.
std::pair<Error, std::string> runArchiveScript(const std::string& script,
                                               const std::vector<std::string>& args);

}  // namespace torvan::broker::server::divo::stores
