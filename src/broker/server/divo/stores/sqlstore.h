// The SQL store ("SQL"): the streaming server's identity, clients, channels,
// messages and subscriptions in a relational database (PostgreSQL, MariaDB
// or MySQL, SQLite) reached through sqldb. The database must hold the schema
// shipped in stores/sql/ (the store creates no table), and the store reaches
// it only through the fixed statements of sqlstmts.h, with bound parameters.
//
// Caching mode (NoCaching clear, the default): new messages wait in a
// per-channel write cache of at most 1024 messages until Flush, which writes
// them in one transaction; deliveries and acknowledgements of a subscription
// gather in memory and are written as one SubsPending row per subscription per
// flush (a background task flushes subscription stores about a second after
// their first change). Direct mode writes every change at once.
//
// Concurrency: every store here is safe for concurrent use by many tasks.
// Lock order: the root store's lock, then a channel store's lock, then the
// lock-row mutex or the flusher's mutex. Database calls run through
// base::Blocking; none is made while waiting for a lock other than the
// caller's own store lock.
//
// Secrets: the data source (which may hold a password) is never logged nor
// put into an error.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/timer.h"
#include "broker/server/divo/stores/common.h"
#include "broker/server/divo/stores/options.h"
#include "broker/server/divo/stores/sqldb/sqldb.h"
#include "broker/server/divo/stores/sqlstmts.h"

namespace torvan::broker::server::divo::stores {

class SQLSubStore;

// What the channel stores share with their root store.
struct sqlShared {
  sqldb::DBPtr db;
  SQLStmtTable texts;
  std::vector<sqldb::StmtPtr> stmts;  // prepared, by number
  SQLStoreOptions opts;
  bool postgres = false;
  std::vector<std::string> bulkInserts;  // PostgreSQL placeholder groups by row position
  std::atomic<int64_t> nowInNano{0};     // the clock task's cached time
  std::atomic<uint64_t> maxSubID{0};     // store-wide highest subscription ID
  LoggerPtr log;

  // Subscription stores waiting for the flusher task (caching mode).
  base::Mutex flushMu;
  std::map<SQLSubStore*, std::weak_ptr<SQLSubStore>> flushStores;
  bool signaled = false;
  base::Chan<base::Unit> signalCh = base::MakeChan<base::Unit>(1);

  const sqldb::Stmt& stmt(int i) const { return *stmts[i]; }
  // "sql: error executing %q: %v" for statement i.
  Error stmtErr(int i, const Error& cause) const;
  // Asks the flusher task to flush `ss` within about a second.
  void scheduleSubStoreFlush(const std::shared_ptr<SQLSubStore>& ss);
};
using sqlSharedPtr = std::shared_ptr<sqlShared>;

class SQLMsgStore;

class SQLStore final : public genericStore, public std::enable_shared_from_this<SQLStore> {
 public:
  // Opens the database under the driver's name ("postgres" opens "libpq"
  // and selects the PostgreSQL dialect), pings it, applies the options,
  // prepares every statement and starts the clock task (and the flusher in
  // caching mode). A failure leaves nothing open or running.
  static Result<std::shared_ptr<SQLStore>> New(LoggerPtr log, const std::string& driver, const std::string& source,
                                               const StoreLimits* limits = nullptr,
                                               const std::vector<SQLStoreOption>& opts = {});
  ~SQLStore() override;

  Result<ClientPtr> AddClient(const spb::ClientInfo& info) override;
  Error Close() override;
  Result<ChannelPtr> CreateChannel(const std::string& channel) override;
  // Marks the channel deleted at once; its rows go in a background task.
  Error DeleteChannel(const std::string& channel) override;
  Error DeleteClient(const std::string& clientID) override;
  // Waits (holding the store lock) up to about 4.5 s for a silent owner
  // before taking its row over.
  Result<bool> GetExclusiveLock() override;
  Error Init(const spb::ServerInfo& info) override;
  Result<RecoveredStatePtr> Recover() override;

  const sqlSharedPtr& shared() const { return sh; }

 private:
  SQLStore() = default;
  struct lockRead {
    bool taken = false;
    std::string id;
    uint64_t tick = 0;
  };
  Result<lockRead> acquireDBLock(bool steal);
  void updateDBLock();
  void releaseDBLockIfOwner();
  Error applyLimitsOnRecovery(SQLMsgStore& ms);
  Error deepChannelDelete(int64_t channelID);
  void timeTick();
  void subStoresFlusher();
  void lostLock();

  sqlSharedPtr sh;
  int64_t maxChannelID = 0;
  base::Chan<base::Unit> doneCh = base::MakeChan<base::Unit>(0);
  base::WaitGroup wg;
  // Per channel, the SQL stores themselves (a wrapper may replace the
  // Channel's Msgs).
  std::unordered_map<std::string, std::pair<std::shared_ptr<SQLMsgStore>, std::shared_ptr<SQLSubStore>>> sqlChans;

  // The lock row.
  base::Mutex lockMu;
  bool haveLock = false;  // the lock record exists
  std::string lockID;
  bool isOwner = false;
};
using SQLStorePtr = std::shared_ptr<SQLStore>;

inline Result<SQLStorePtr> NewSQLStore(LoggerPtr log, const std::string& driver, const std::string& source,
                                       const StoreLimits* limits = nullptr,
                                       const std::vector<SQLStoreOption>& opts = {}) {
  return SQLStore::New(std::move(log), driver, source, limits, opts);
}

class SQLMsgStore final : public genericMsgStore, public std::enable_shared_from_this<SQLMsgStore> {
 public:
  static constexpr int64_t kCacheMax = 1024;
  SQLMsgStore(sqlSharedPtr sh, int64_t channelID, std::string subject, LoggerPtr log,
              const MsgStoreLimits& limits);
  ~SQLMsgStore() override;

  Result<uint64_t> Store(MsgPtr m) override;
  Result<MsgPtr> Lookup(uint64_t seq) override;
  Result<MsgPtr> FirstMsg() override;
  Result<MsgPtr> LastMsg() override;
  Result<uint64_t> GetSequenceFromTimestamp(int64_t timestamp) override;
  // Writes the cached messages in one transaction; on failure they stay
  // cached for the next flush.
  Error Flush() override;
  Error Empty() override;
  Error Close() override;

  int64_t ChannelID() const { return channelID; }
  // For tests: cached messages, and whether an expiry timer is armed.
  size_t cachedCount();
  bool hasExpireTimer();

 private:
  friend class SQLStore;
  struct cached {
    MsgPtr msg;
    std::string data;  // its encoding
  };
  Result<MsgPtr> lookup(uint64_t seq);
  Error flush();
  Error bulkInsert(sqldb::Tx& tx, size_t limit);
  void createExpireTimer();
  void expireMsgs();
  void rearm(int64_t in);
  const sqldb::Stmt& bulkStmt(size_t rows);

  sqlSharedPtr sh;
  int64_t channelID;
  bool caching;
  base::Timer expireTimer;
  int64_t fTimestamp = 0;
  base::WaitGroup wg;  // 1 while an expiry timer is armed or running
  std::map<uint64_t, cached> cache;     // by sequence, oldest first
  std::vector<std::string> freeData;    // encoding buffers kept for reuse
  std::map<size_t, sqldb::StmtPtr> bulkStmts;
};

class SQLSubStore final : public SubStore, protected commonStore, public std::enable_shared_from_this<SQLSubStore> {
 public:
  static constexpr size_t kFlushAt = 2000;
  SQLSubStore(sqlSharedPtr sh, int64_t channelID, LoggerPtr log, const SubStoreLimits& limits);

  Error AckSeqPending(uint64_t subid, uint64_t seqno) override;
  Error AddSeqPending(uint64_t subid, uint64_t seqno) override;
  Error Close() override;
  Error CreateSub(spb::SubState& sub) override;
  Error DeleteSub(uint64_t subid) override;
  Error Flush() override;
  Error UpdateSub(const spb::SubState& sub) override;

 private:
  friend class SQLStore;
  struct pendingRow {
    uint64_t ID = 0;
    std::set<uint64_t> msgs;
    int64_t msgsRefs = 0;
    int64_t acksRefs = 0;
  };
  using RowPtr = std::shared_ptr<pendingRow>;
  struct acksPending {
    uint64_t lastSent = 0;
    uint64_t prevLastSent = 0;
    std::unordered_map<uint64_t, RowPtr> msgToRow;
    std::unordered_map<uint64_t, RowPtr> ackToRow;
    std::set<uint64_t> msgs;
    std::set<uint64_t> acks;
  };
  acksPending& getOrCreateAcksPending(uint64_t subid, uint64_t seq);
  Result<bool> ackSeq(uint64_t subid, uint64_t seq);
  Error flush();
  Error deleteSubPendingRow(uint64_t subid, uint64_t row);
  // Feeds one row of statement 38 (row, seq, lastsent, pending, acks).
  Error recoverPendingRow(const sqldb::Row& r, spb::SubState& sub, acksPending* ap, PendingAcks& pending,
                          std::set<uint64_t>* toDelete);

  sqlSharedPtr sh;
  int64_t channelID;
  SubStoreLimits limits;
  bool caching;
  bool hasMarkedAsDel = false;
  std::unordered_map<uint64_t, uint64_t> subLastSent;  // direct mode
  uint64_t curRow = 0;
  std::unordered_map<uint64_t, acksPending> cacheSubs;  // caching mode
  bool needsFlush = false;
};

// The JSON array of sequences "[12,10,11]" and back.
std::string sqlEncodeSeqs(const std::set<uint64_t>& seqs);
Error sqlDecodeSeqs(std::string_view data, const std::function<void(uint64_t)>& fn);

}  // namespace torvan::broker::server::divo::stores
