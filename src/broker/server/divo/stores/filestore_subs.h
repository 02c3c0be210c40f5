// The subscription store of one channel of the file store: the channel's
// subscriptions and, for each, the sequences sent and not yet acknowledged,
// kept as an append-only log in the channel's "subs.dat" of typed records:
//
//   1 SubState        created            4 SubStateUpdate  acknowledged
//   2 SubState        changed            5 SubStateUpdate  sent, awaiting ack
//   3 SubStateDelete  removed
//
// The log is rewritten (compacted) through a synced temporary file when
// enough of it became obsolete. Records pass through a write buffer that
// grows to fit and shrinks by halves every 5 s; a sync timer flushes and
// syncs after activity every AutoSync.
//
// Every operation, the timer callbacks included, runs under the store's lock
// held exclusively. Close waits for timers that may still fire.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/timer.h"
#include "broker/server/divo/stores/filestore_msgs.h"

namespace torvan::broker::server::divo::stores {

inline constexpr uint8_t subRecNew = 1;
inline constexpr uint8_t subRecUpdate = 2;
inline constexpr uint8_t subRecDel = 3;
inline constexpr uint8_t subRecAck = 4;
inline constexpr uint8_t subRecMsg = 5;

struct fileSubscription {
  std::shared_ptr<spb::SubState> sub;  // null: a placeholder while CreateSub writes
  PendingAcks seqnos;
};

class FileSubStore : public genericSubStore<fileSubscription> {
 public:
  // The channel's directory is fs->rootDir/channel and must exist. With
  // recover, subs.dat is replayed (and then closed until the first write).
  static Result<std::shared_ptr<FileSubStore>> New(fileStoreSharedPtr fs, const std::string& channel,
                                                   const SubStoreLimits& limits, bool recover);
  ~FileSubStore() override;

  Error AckSeqPending(uint64_t subid, uint64_t seqno) override;
  Error AddSeqPending(uint64_t subid, uint64_t seqno) override;
  Error Close() override;
  Error CreateSub(spb::SubState& sub) override;
  Error DeleteSub(uint64_t subid) override;
  Error Flush() override;
  Error UpdateSub(const spb::SubState& sub) override;

  // Copies of the subscriptions and their pending sets (for recovery).
  std::vector<RecoveredSubscriptionPtr> Subscriptions();

  // For tests.
  struct counters {
    int64_t fileSize, numRecs, delRecs, synced;
    uint64_t maxSubID;
  };
  counters Counters();

 private:
  FileSubStore() = default;

  Error recoverSubscriptions();
  Error lockFile();
  template <typename R>
  Error writeRecord(byteSink* w, uint8_t type, const R& rec);
  void countRecord(uint8_t type);
  Error flush(bool forceSync);
  // After a failed write (a full disk): cuts the file back to the end of
  // the last record that reached it whole, so that a record written in part
  // never stops a recovery. The records still in the write buffer stay
  // there and go out with the next flush that succeeds. mu held.
  void cutBack();
  bool shouldCompact() const;
  Error compact(const std::string& path);
  void shrinkBuffer();
  void autoSync();

  fileStoreSharedPtr fs_;
  filesManager* fm_ = nullptr;
  std::string channel_;
  filePtr file_;
  std::unique_ptr<bufferedWriter> bw_;
  byteSink* writer_ = nullptr;
  std::vector<char> tmpSubBuf_;
  spb::SubStateDelete delSub_;
  spb::SubStateUpdate updateSub_;
  int64_t compactItvl_ = 0;  // ns
  int64_t fileSize_ = 0;
  int64_t numRecs_ = 0;
  int64_t delRecs_ = 0;
  int64_t compactTS_ = 0;  // ns; 0 until the first compaction
  std::atomic<bool> activity_{false};
  base::Timer shrinkTimer_, syncTimer_;
  std::atomic<int64_t> synced_{0};  // also counted by the close callback
  base::WaitGroup allDone_;
};
using FileSubStorePtr = std::shared_ptr<FileSubStore>;

}  // namespace torvan::broker::server::divo::stores
