/*
 * Keeps one channel's messages as database rows, with the sequence range, count and byte total
 * held in memory beside them. Store encodes a message and either inserts it at once or puts it in
 * a sequence-ordered cache that flush later commits; lookups by sequence try that cache before
 * querying. Count and size limits are applied during Store, while age is handled by a one-shot
 * timer that rearms itself for the oldest message. Operations and the timer callback take the
 * store lock mu, which the private helpers expect to be held already. Close has to run before
 * destruction, as it makes the last flush and waits for the callback.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "broker/server/divo/stores/sqlstore.h"
#include "broker/server/divo/util/util.h"

namespace torvan::broker::server::divo::stores {

using namespace std::chrono_literals;
using sqldb::Bytes;

namespace {

// A BulkInsertLimit of 4 makes flush insert row by row; 5 or more selects bulkInsert.
constexpr int64_t kMinBulkLimit = 5;
constexpr base::Duration kExpireRetry = 1s;

}  // namespace

SQLMsgStore::SQLMsgStore(sqlSharedPtr s, int64_t id, std::string subject, LoggerPtr l, const MsgStoreLimits& lim)
    : sh(std::move(s)), channelID(id), caching(!sh->opts.NoCaching) {
  init(std::move(subject), std::move(l), lim);
}

SQLMsgStore::~SQLMsgStore() {
  if (expireTimer) expireTimer.Stop();
}

size_t SQLMsgStore::cachedCount() {
  std::unique_lock g(mu);
  return cache.size();
}

bool SQLMsgStore::hasExpireTimer() {
  std::unique_lock g(mu);
  return static_cast<bool>(expireTimer);
}

Result<uint64_t> SQLMsgStore::Store(MsgPtr m) {
  if (!m) return uint64_t{0};
  std::unique_lock g(mu);
  uint64_t seq = m->Sequence;
  // A sequence at or below last counts as stored already, so offering a message twice changes
  // nothing and still succeeds.
  if (seq <= last) return seq;
  std::string data;
  if (!freeData.empty()) {
    data = std::move(freeData.back());
    freeData.pop_back();
  }
  size_t n = m->Size();
  data.resize(n);
  // EncodeBack gets the end of the buffer and fills it towards the front, so the buffer must first
  // be sized to exactly n.
  m->EncodeBack(data.data() + n);
  if (caching) {
    // A full cache is flushed before the new message goes in. If that fails, the message is
    // refused with last and the totals unchanged, so the same sequence can be offered again.
    if (static_cast<int64_t>(cache.size()) >= kCacheMax)
      if (auto err = flush()) {
        freeData.push_back(std::move(data));
        return base::Unexpected(err);
      }
    cache.emplace(seq, cached{m, std::move(data)});
  } else {
    auto r = sh->db->Exec(sh->stmt(9), {channelID, seq, m->Timestamp, static_cast<int64_t>(n), Bytes{data}});
    freeData.push_back(std::move(data));
    if (!r) return base::Unexpected(sh->stmtErr(9, r.error()));
  }
  // The second case follows an expiry that removed everything: with last at 10 it leaves first at
  // 11, and message 11 then becomes the oldest and supplies fTimestamp.
  if (first == 0 || first == seq) {
    first = seq;
    fTimestamp = m->Timestamp;
  }
  last = seq;
  totalCount++;
  totalBytes += n;
  if (limits.MaxMsgs > 0 || limits.MaxBytes > 0) {
    // The test for more than one message spares the newest even if it alone exceeds MaxBytes. With
    // MaxMsgs 3, storing message 4 makes the count 4, so message 1 goes and the loop ends with
    // first 2 and count 3.
    while (totalCount > 1 && ((limits.MaxMsgs > 0 && totalCount > limits.MaxMsgs) ||
                              (limits.MaxBytes > 0 && totalBytes > static_cast<uint64_t>(limits.MaxBytes)))) {
      uint64_t size = 0;
      // Cached messages are newer than the flushed rows, so the oldest one is still unwritten only
      // when the cache begins at first; it can then go without a database call.
      if (caching && !cache.empty() && cache.begin()->first == first) {
        size = cache.begin()->second.data.size();
        freeData.push_back(std::move(cache.begin()->second.data));
        cache.erase(cache.begin());
      } else {
        auto r = sh->db->QueryRow(sh->stmt(16), {channelID, first});
        if (!r && r.error() != sqldb::NoRowsError) return base::Unexpected(sh->stmtErr(16, r.error()));
        if (r) size = (*r)[0].Uint();
        if (size > 0)
          if (auto d = sh->db->Exec(sh->stmt(17), {channelID, first}); !d)
            return base::Unexpected(sh->stmtErr(17, d.error()));
      }
      // A missing row (removed outside the store) is stepped over: the
      // count still covers it, so the loop ends.
      totalCount--;
      totalBytes -= std::min<uint64_t>(size, totalBytes);
      first++;
      if (!hitLimit) {
        hitLimit = true;
        logger::Warnf(log.get(),
                      "Reached limits for store %s (msgs=%d/%d bytes=%s/%s), dropping old messages to make "
                      "room for new ones",
                      base::Quote(subject), totalCount, limits.MaxMsgs,
                      util::FriendlyBytes(static_cast<int64_t>(totalBytes)), util::FriendlyBytes(limits.MaxBytes));
      }
    }
  }
  // Expiry queries see only rows, so in caching mode starting the timer is left to flush, after
  // its commit.
  if (!caching && limits.MaxAge.count() > 0 && !expireTimer) createExpireTimer();
  return seq;
}

Result<MsgPtr> SQLMsgStore::lookup(uint64_t seq) {
  // Covers both empty states: first is 0 before any message or after Empty, and first is above
  // last once everything has expired.
  if (seq < first || seq > last || first == 0) return MsgPtr();
  int64_t ts = 0;
  MsgPtr m;
  if (auto it = cache.find(seq); it != cache.end()) {
    m = it->second.msg;
    ts = m->Timestamp;
  } else {
    auto r = sh->db->QueryRow(sh->stmt(10), {channelID, seq});
    if (!r) {
      if (r.error() == sqldb::NoRowsError) return MsgPtr();
      return base::Unexpected(sh->stmtErr(10, r.error()));
    }
    ts = (*r)[0].Int();
    auto dm = std::make_shared<pb::MsgProto>();
    if (auto err = dm->Unmarshal((*r)[1].Str())) return base::Unexpected(err);
    m = std::move(dm);
  }
  int64_t age = static_cast<int64_t>(limits.MaxAge.count());
  // Hides a message that is past its age but not yet removed by the timer.
  if (age > 0 && ts + age < sh->nowInNano.load()) return MsgPtr();
  return m;
}

Result<MsgPtr> SQLMsgStore::Lookup(uint64_t seq) {
  std::unique_lock g(mu);
  return lookup(seq);
}

Result<MsgPtr> SQLMsgStore::FirstMsg() {
  std::unique_lock g(mu);
  return lookup(first);
}

Result<MsgPtr> SQLMsgStore::LastMsg() {
  std::unique_lock g(mu);
  return lookup(last);
}

Result<uint64_t> SQLMsgStore::GetSequenceFromTimestamp(int64_t timestamp) {
  std::unique_lock g(mu);
  if (first == 0) return uint64_t{0};
  if (last < first) return last + 1;
  auto r = sh->db->QueryRow(sh->stmt(11), {channelID, timestamp});
  if (!r) {
    if (r.error() == sqldb::NoRowsError) return last + 1;
    return base::Unexpected(sh->stmtErr(11, r.error()));
  }
  return (*r)[0].Uint();
}

// Keeps one statement per row count for reuse. With a limit of 500, flushing 1024 messages takes
// batches of 500, 500 and 24, hence two statements. For PostgreSQL, bulkInserts must hold at least
// `rows` groups.
const sqldb::Stmt& SQLMsgStore::bulkStmt(size_t rows) {
  auto& st = bulkStmts[rows];
  if (!st) {
    std::string text = "INSERT INTO Messages (id, seq, timestamp, size, data) VALUES ";
    for (size_t j = 0; j < rows; j++) {
      if (j) text += ",";
      text += sh->postgres ? sh->bulkInserts[j] : "(?,?,?,?,?)";
    }
    st = sh->db->NewStmt(text);
  }
  return *st;
}

// Multi-row inserts of up to `limit` rows, inside the flush's transaction.
Error SQLMsgStore::bulkInsert(sqldb::Tx& tx, size_t limit) {
  // A limit of 0 would never advance the iterator; flush passes at least 5. The cache is only read
  // here, because the rows do not count until the caller commits.
  auto it = cache.begin();
  while (it != cache.end()) {
    size_t rows = std::min(limit, static_cast<size_t>(std::distance(it, cache.end())));
    sqldb::Args args;
    args.reserve(rows * 5);
    for (size_t j = 0; j < rows; j++, ++it) {
      const auto& c = it->second;
      args.insert(args.end(), {channelID, it->first, c.msg->Timestamp, static_cast<int64_t>(c.data.size()),
                               Bytes{c.data}});
    }
    auto& st = bulkStmt(rows);
    if (auto r = tx.Exec(st, args); !r)
      return Error::WithCause(fmt::format("sql: error executing {}: {}", base::Quote(st.Text()), r.error().Text()),
                              r.error());
  }
  return {};
}

Error SQLMsgStore::flush() {
  if (cache.empty()) return {};
  Error err;
  auto tx = sh->db->Begin();
  if (!tx) {
    err = tx.error();
  } else {
    if (sh->opts.BulkInsertLimit >= kMinBulkLimit) {
      err = bulkInsert(**tx, static_cast<size_t>(sh->opts.BulkInsertLimit));
    } else {
      for (auto& [seq, c] : cache) {
        auto r = (*tx)->Exec(sh->stmt(9), {channelID, seq, c.msg->Timestamp, static_cast<int64_t>(c.data.size()),
                                           Bytes{c.data}});
        if (!r) {
          err = r.error();
          break;
        }
      }
    }
    if (err)
      (void)(*tx)->Rollback();
    else
      err = (*tx)->Commit();
  }
  if (limits.MaxAge.count() > 0 && !expireTimer && !err) createExpireTimer();
  // A failed flush keeps every message cached for the next one.
  if (err) return err;
  for (auto& [seq, c] : cache) freeData.push_back(std::move(c.data));
  cache.clear();
  return {};
}

Error SQLMsgStore::Flush() {
  std::unique_lock g(mu);
  return flush();
}

// The weak pointer keeps an armed timer from prolonging the store's life. The store must be owned
// by a shared_ptr for this to work.
void SQLMsgStore::rearm(int64_t in) {
  std::weak_ptr<SQLMsgStore> w = weak_from_this();
  expireTimer = base::AfterFunc(std::chrono::nanoseconds(in), [w] {
    if (auto s = w.lock()) s->expireMsgs();
  });
}

void SQLMsgStore::createExpireTimer() {
  // This single count carries over each rearm. It is given back by the callback when it finds
  // nothing left or the store closed, or by Empty or Close if they stop the timer in time.
  wg.Add(1);
  rearm(msgExpireIn(fTimestamp));
}

void SQLMsgStore::expireMsgs() {
  std::unique_lock g(mu);
  if (closed) {
    wg.Done();
    return;
  }
  int64_t age = static_cast<int64_t>(limits.MaxAge.count());
  Error err;
  // Each pass removes what is too old, then checks the new oldest message; if that is already due,
  // the loop runs again instead of arming a timer.
  for (;;) {
    auto r = sh->db->QueryRow(sh->stmt(13), {channelID, nowNanos() - age});
    if (!r) {
      err = sh->stmtErr(13, r.error());
      break;
    }
    int64_t count = (*r)[0].Int();
    uint64_t maxSeq = (*r)[1].Uint(), bytes = (*r)[2].Uint();
    if (count > 0) {
      // When the newest message expires too, no row remains to show the highest sequence, so it is
      // recorded for the channel before the delete. If messages 1 to 10 all expire, 10 is recorded
      // and first becomes 11; if only 1 to 4 do, first becomes 5.
      if (maxSeq == last)
        if (auto u = sh->db->Exec(sh->stmt(12), {maxSeq, channelID}); !u) {
          err = sh->stmtErr(12, u.error());
          break;
        }
      if (auto d = sh->db->Exec(sh->stmt(15), {channelID, maxSeq}); !d) {
        err = sh->stmtErr(15, d.error());
        break;
      }
      first = maxSeq + 1;
      totalCount -= std::min(count, totalCount);
      totalBytes -= std::min(bytes, totalBytes);
    }
    fTimestamp = 0;
    if (totalCount > 0) {
      auto t = sh->db->QueryRow(sh->stmt(14), {channelID, first});
      if (!t) {
        err = sh->stmtErr(14, t.error());
        break;
      }
      fTimestamp = (*t)[0].Int();
    }
    if (fTimestamp == 0) {
      expireTimer = base::Timer();
      wg.Done();
      return;
    }
    int64_t in = msgExpireIn(fTimestamp);
    if (in > 0) {
      rearm(in);
      return;
    }
  }
  // The timer is rearmed without touching wg, so Close still waits for the retry or stops it.
  logger::Errorf(log.get(), "Unable to perform expiration for channel %s: %s", base::Quote(subject), err.Text());
  rearm(std::chrono::duration_cast<std::chrono::nanoseconds>(kExpireRetry).count());
}

Error SQLMsgStore::Empty() {
  std::unique_lock g(mu);
  // Both changes share a transaction, and the memory state is reset only after the commit, so a
  // failed statement leaves the cache and counters as they were.
  auto tx = sh->db->Begin();
  if (!tx) return tx.error();
  if (auto r = (*tx)->Exec(sh->stmt(15), {channelID, last}); !r) {
    (void)(*tx)->Rollback();
    return r.error();
  }
  if (auto r = (*tx)->Exec(sh->stmt(12), {uint64_t{0}, channelID}); !r) {
    (void)(*tx)->Rollback();
    return r.error();
  }
  if (auto err = (*tx)->Commit()) return err;
  first = last = 0;
  totalCount = 0;
  totalBytes = 0;
  hitLimit = false;
  if (expireTimer) {
    // Stop returning false means the callback has already started, and giving back the count is
    // then its job.
    if (expireTimer.Stop()) wg.Done();
    expireTimer = base::Timer();
  }
  for (auto& [seq, c] : cache) freeData.push_back(std::move(c.data));
  cache.clear();
  return {};
}

Error SQLMsgStore::Close() {
  Error err;
  {
    std::unique_lock g(mu);
    if (closed) return {};
    err = flush();
    // Set under the lock, so a callback already waiting for mu sees it and leaves without
    // rearming.
    closed = true;
    if (expireTimer) {
      if (expireTimer.Stop()) wg.Done();
      expireTimer = base::Timer();
    }
  }
  // The wait is outside the lock because the callback needs mu to finish; waiting with it held
  // would deadlock.
  wg.Wait();
  return err;
}

}  // namespace torvan::broker::server::divo::stores
