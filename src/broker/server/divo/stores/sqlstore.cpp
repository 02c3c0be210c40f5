#include "broker/server/divo/stores/sqlstore.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "broker/pkg/nuid/nuid.h"
#include "broker/server/divo/stores/cryptostore.h"

namespace torvan::broker::server::divo::stores {

using namespace std::chrono_literals;
using sqldb::Args;
using sqldb::Bytes;
using sqldb::Text;

namespace {

constexpr base::Duration kLockInterval = 1s;
constexpr int kLockPolls = 3;
constexpr int kLockMaxFailures = 3;
constexpr int64_t kDeleteBatch = 1000;

}  // namespace

Error sqlShared::stmtErr(int i, const Error& cause) const {
  return Error::WithCause(fmt::format("sql: error executing {}: {}", base::Quote(texts[i]), cause.Text()), cause);
}

void sqlShared::scheduleSubStoreFlush(const std::shared_ptr<SQLSubStore>& ss) {
  bool wake = false;
  {
    std::lock_guard g(flushMu);
    flushStores[ss.get()] = ss;
    if (!signaled) {
      signaled = true;
      wake = true;
    }
  }
  if (wake) (void)signalCh.TrySend(base::Unit{});
}

// ---------------------------------------------------------------------------
// Construction and tasks.

Result<std::shared_ptr<SQLStore>> SQLStore::New(LoggerPtr log, const std::string& driver, const std::string& source,
                                                const StoreLimits* limits, const std::vector<SQLStoreOption>& opts) {
  bool postgres = driver == "postgres";
  auto db = sqldb::DB::Open(postgres ? "libpq" : driver, source);
  if (!db) return base::Unexpected(db.error());
  if (auto err = (*db)->Ping()) {
    (*db)->Close();
    return base::Unexpected(err);
  }
  SQLStoreOptions o;
  for (auto& opt : opts)
    if (auto err = opt(o)) {
      (*db)->Close();
      return base::Unexpected(err);
    }
  o.Driver = driver;
  // The source may hold a password: the store keeps it only inside the pool.
  o.Source.clear();
  (*db)->SetMaxOpenConns(o.MaxOpenConns);

  std::shared_ptr<SQLStore> s(new SQLStore());
  s->sh = std::make_shared<sqlShared>();
  auto& sh = *s->sh;
  sh.db = *db;
  sh.opts = o;
  sh.postgres = postgres;
  sh.log = log;
  sh.texts = SQLStatements(driver);
  if (auto err = s->init(std::string(TypeSQL), log, limits)) {
    sh.db->Close();
    return base::Unexpected(err);
  }
  if (postgres && o.BulkInsertLimit > 0)
    for (int64_t j = 0; j < o.BulkInsertLimit; j++)
      sh.bulkInserts.push_back(
          fmt::format("(${},${},${},${},${})", 5 * j + 1, 5 * j + 2, 5 * j + 3, 5 * j + 4, 5 * j + 5));
  for (auto& text : sh.texts) {
    auto st = sh.db->Prepare(text);
    if (!st) {
      sh.db->Close();
      return base::Unexpected(Error::WithCause(
          fmt::format("unable to prepare statement {}: {}", base::Quote(text), st.error().Text()), st.error()));
    }
    sh.stmts.push_back(*st);
  }
  sh.nowInNano.store(nowNanos());
  std::unique_lock g(s->mu);
  s->wg.Add(1);
  base::Go([s] { s->timeTick(); });
  if (!o.NoCaching) {
    s->wg.Add(1);
    base::Go([s] { s->subStoresFlusher(); });
  }
  return s;
}

SQLStore::~SQLStore() {
  if (sh && sh->db) sh->db->Close();
}

void SQLStore::timeTick() {
  base::Ticker t(1s);
  for (;;) {
    base::Chan<base::TimePoint>::RecvCase tick(t.C());
    base::Chan<base::Unit>::RecvCase done(doneCh);
    if (base::Select({&tick, &done}) == 1) break;
    sh->nowInNano.store(nowNanos());
  }
  t.Stop();
  wg.Done();
}

void SQLStore::subStoresFlusher() {
  base::Timer t = base::NewTimer(1h);
  for (;;) {
    base::Chan<base::TimePoint>::RecvCase fire(t.C());
    base::Chan<base::Unit>::RecvCase wake(sh->signalCh);
    base::Chan<base::Unit>::RecvCase done(doneCh);
    int r = base::Select({&fire, &wake, &done});
    if (r == 2) break;
    if (r == 1) {
      t.Reset(1s);
      continue;
    }
    std::map<SQLSubStore*, std::weak_ptr<SQLSubStore>> stores;
    {
      std::lock_guard g(sh->flushMu);
      stores.swap(sh->flushStores);
      sh->signaled = false;
    }
    for (auto& [p, w] : stores)
      if (auto ss = w.lock()) (void)ss->Flush();
    t.Reset(1h);
  }
  t.Stop();
  wg.Done();
}

// ---------------------------------------------------------------------------
// The lock row.

Result<SQLStore::lockRead> SQLStore::acquireDBLock(bool steal) {
  std::lock_guard g(lockMu);
  auto tx = sh->db->Begin();
  if (!tx) return base::Unexpected(tx.error());
  lockRead out;
  bool hasRow = true;
  auto row = (*tx)->QueryRow(sh->stmt(0));
  if (!row) {
    if (row.error() != sqldb::NoRowsError) {
      (void)(*tx)->Rollback();
      return base::Unexpected(sh->stmtErr(0, row.error()));
    }
    hasRow = false;
  } else {
    out.id = (*row)[0].Str();
    out.tick = (*row)[1].Uint();
  }
  if (!hasRow || steal || out.id.empty() || out.id == lockID) {
    if (steal) out.tick = 0;
    int i = hasRow ? 2 : 1;
    auto r = (*tx)->Exec(sh->stmt(i), {Text{lockID}, uint64_t{out.tick + 1}});
    if (!r) {
      (void)(*tx)->Rollback();
      return base::Unexpected(sh->stmtErr(i, r.error()));
    }
    out.taken = true;
  }
  if (auto err = (*tx)->Commit()) return base::Unexpected(err);
  return out;
}

Result<bool> SQLStore::GetExclusiveLock() {
  std::unique_lock g(mu);
  if (closed) return false;
  if (!haveLock) {
    haveLock = true;
    lockID = broker::pkg::nuid::Next();
  }
  if (isOwner) return true;
  auto r = acquireDBLock(false);
  if (!r) return base::Unexpected(r.error());
  if (!r->taken) {
    std::string id = r->id;
    uint64_t tick = r->tick;
    for (int i = 0;; i++) {
      if (i == kLockPolls) {
        r = acquireDBLock(true);
        if (!r) return base::Unexpected(r.error());
        if (!r->taken) return false;
        break;
      }
      base::SleepFor(kLockInterval * 3 / 2);
      r = acquireDBLock(false);
      if (!r) return base::Unexpected(r.error());
      if (r->taken) break;
      if (r->id != id || r->tick != tick) return false;  // the owner is alive
    }
  }
  {
    std::lock_guard lg(lockMu);
    isOwner = true;
  }
  wg.Add(1);
  auto self = shared_from_this();
  base::Go([self] { self->updateDBLock(); });
  return true;
}

void SQLStore::lostLock() {
  logger::Fatalf(sh->log.get(), "%s", "lost store lock, aborting");
  std::fputs("lost store lock, aborting\n", stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

void SQLStore::updateDBLock() {
  base::Ticker t(kLockInterval);
  int failed = 0;
  for (;;) {
    base::Chan<base::TimePoint>::RecvCase tick(t.C());
    base::Chan<base::Unit>::RecvCase done(doneCh);
    if (base::Select({&tick, &done}) == 1) break;
    auto r = acquireDBLock(false);
    if (r && r->taken) {
      failed = 0;
      continue;
    }
    if (!r) {
      failed++;
      logger::Errorf(sh->log.get(), "Unable to update store lock (failed=%d err=%s)", failed, r.error().Text());
    }
    if ((r && !r->taken) || failed >= kLockMaxFailures) lostLock();
  }
  t.Stop();
  wg.Done();
}

void SQLStore::releaseDBLockIfOwner() {
  std::lock_guard g(lockMu);
  if (isOwner) (void)sh->db->Exec(sh->stmt(2), {Text{""}, uint64_t{0}});
}

// ---------------------------------------------------------------------------
// Identity and clients.

Error SQLStore::Init(const spb::ServerInfo& info) {
  std::unique_lock g(mu);
  auto row = sh->db->QueryRow(sh->stmt(3));
  int64_t count = 0;
  if (!row) {
    if (row.error() != sqldb::NoRowsError) return sh->stmtErr(3, row.error());
  } else {
    count = (*row)[0].Int();
  }
  std::string data = info.Marshal();
  int i = count == 0 ? 5 : 4;
  auto r = sh->db->Exec(sh->stmt(i), {Text{info.ClusterID}, Bytes{data}, int64_t{1}});
  if (!r) return sh->stmtErr(i, r.error());
  return {};
}

Result<ClientPtr> SQLStore::AddClient(const spb::ClientInfo& info) {
  std::string data = info.Marshal();
  auto c = std::make_shared<Client>(info);
  std::unique_lock g(mu);
  Args args{Text{info.ID}, Text{info.HbInbox}, Bytes{data}};
  if (sh->db->Exec(sh->stmt(6), args)) return c;
  if (auto r = sh->db->Exec(sh->stmt(7), {Text{info.ID}}); !r) return base::Unexpected(sh->stmtErr(7, r.error()));
  if (auto r = sh->db->Exec(sh->stmt(6), args); !r) return base::Unexpected(sh->stmtErr(6, r.error()));
  return c;
}

Error SQLStore::DeleteClient(const std::string& clientID) {
  std::unique_lock g(mu);
  if (auto r = sh->db->Exec(sh->stmt(7), {Text{clientID}}); !r) return sh->stmtErr(7, r.error());
  return {};
}

// ---------------------------------------------------------------------------
// Channels.

Result<ChannelPtr> SQLStore::CreateChannel(const std::string& channel) {
  std::unique_lock g(mu);
  if (channels.contains(channel)) return base::Unexpected(AlreadyExistsError);
  if (limits.MaxChannels > 0 && static_cast<int64_t>(channels.size()) >= limits.MaxChannels)
    return base::Unexpected(TooManyChannelsError);
  const ChannelLimits cl = getChannelLimits(channel);
  int64_t id = maxChannelID + 1;
  auto r = sh->db->Exec(sh->stmt(8), {id, Text{channel}, cl.MaxMsgs, cl.MaxBytes,
                                      static_cast<int64_t>(cl.MaxAge.count())});
  if (!r) return base::Unexpected(sh->stmtErr(8, r.error()));
  maxChannelID = id;
  auto ms = std::make_shared<SQLMsgStore>(sh, id, channel, log, cl);
  auto ss = std::make_shared<SQLSubStore>(sh, id, log, cl);
  auto c = std::make_shared<Channel>();
  c->Msgs = ms;
  c->Subs = ss;
  channels.emplace(channel, c);
  sqlChans[channel] = {ms, ss};
  return c;
}

Error SQLStore::DeleteChannel(const std::string& channel) {
  std::unique_lock g(mu);
  auto it = sqlChans.find(channel);
  if (it == sqlChans.end() || !channels.contains(channel)) return NotFoundError;
  auto [ms, ss] = it->second;
  int64_t id = ms->ChannelID();
  if (auto r = sh->db->Exec(sh->stmt(46), {id}); !r) return r.error();
  auto c = channels[channel];
  channels.erase(channel);
  sqlChans.erase(it);
  (void)c->Msgs->Close();
  (void)c->Subs->Close();
  wg.Add(1);
  auto self = shared_from_this();
  base::Go([self, id, channel] {
    if (auto err = self->deepChannelDelete(id))
      logger::Errorf(self->log.get(), "Unable to completely delete channel %s: %s", base::Quote(channel),
                     err.Text());
    self->wg.Done();
  });
  return {};
}

Error SQLStore::deepChannelDelete(int64_t channelID) {
  for (;;) {
    auto rows = sh->db->Query(sh->stmt(47), {channelID, kDeleteBatch});
    if (!rows) return sh->stmtErr(47, rows.error());
    for (auto& r : *rows)
      if (auto d = sh->db->Exec(sh->stmt(48), {r[0].Uint()}); !d) return sh->stmtErr(48, d.error());
    if (static_cast<int64_t>(rows->size()) < kDeleteBatch) break;
  }
  for (;;) {
    auto r = sh->db->QueryRow(sh->stmt(50), {channelID, kDeleteBatch});
    if (!r) return sh->stmtErr(50, r.error());
    uint64_t maxSeq = (*r)[0].Uint();
    if (maxSeq == 0) break;
    if (auto d = sh->db->Exec(sh->stmt(51), {channelID, maxSeq}); !d) return sh->stmtErr(51, d.error());
  }
  if (auto d = sh->db->Exec(sh->stmt(49), {channelID}); !d) return sh->stmtErr(49, d.error());
  if (auto d = sh->db->Exec(sh->stmt(52), {channelID}); !d) return sh->stmtErr(52, d.error());
  return {};
}

// ---------------------------------------------------------------------------
// Recovery.

Error SQLStore::applyLimitsOnRecovery(SQLMsgStore& ms) {
  const auto& l = ms.limits;
  int64_t id = ms.channelID;
  auto stored = sh->db->QueryRow(sh->stmt(39), {id});
  if (!stored) return sh->stmtErr(39, stored.error());
  int64_t sMsgs = (*stored)[0].Int(), sBytes = (*stored)[1].Int(), sAge = (*stored)[2].Int();
  int64_t age = static_cast<int64_t>(l.MaxAge.count());
  bool changed = sMsgs != l.MaxMsgs || sBytes != l.MaxBytes || sAge != age;
  if (age > 0)
    if (auto r = sh->db->Exec(sh->stmt(40), {id, nowNanos() - age}); !r) return sh->stmtErr(40, r.error());
  if (l.MaxMsgs > 0 && sMsgs > l.MaxMsgs) {
    auto cnt = sh->db->QueryRow(sh->stmt(41), {id});
    if (!cnt) return sh->stmtErr(41, cnt.error());
    int64_t n = (*cnt)[0].Int();
    if (n > 1 && n > l.MaxMsgs) {
      auto lo = sh->db->QueryRow(sh->stmt(42), {id, l.MaxMsgs});
      if (!lo) return sh->stmtErr(42, lo.error());
      uint64_t seq = (*lo)[0].Uint();
      if (seq > 1)
        if (auto r = sh->db->Exec(sh->stmt(15), {id, seq - 1}); !r) return sh->stmtErr(15, r.error());
    }
  }
  if (l.MaxBytes > 0 && sBytes > l.MaxBytes) {
    auto tot = sh->db->QueryRow(sh->stmt(43), {id});
    if (!tot) return sh->stmtErr(43, tot.error());
    if ((*tot)[0].Int() > l.MaxBytes) {
      auto lo = sh->db->QueryRow(sh->stmt(44), {id, l.MaxBytes});
      if (!lo) return sh->stmtErr(44, lo.error());
      uint64_t seq = (*lo)[0].Uint();
      if (seq == 0) {
        auto hi = sh->db->QueryRow(sh->stmt(53), {id});
        if (!hi) return sh->stmtErr(53, hi.error());
        seq = (*hi)[0].Uint();
      }
      if (seq > 1)
        if (auto r = sh->db->Exec(sh->stmt(15), {id, seq - 1}); !r) return sh->stmtErr(15, r.error());
    }
  }
  if (changed)
    if (auto r = sh->db->Exec(sh->stmt(45), {l.MaxMsgs, l.MaxBytes, age, id}); !r) return sh->stmtErr(45, r.error());
  return {};
}

Result<RecoveredStatePtr> SQLStore::Recover() {
  std::unique_lock g(mu);
  auto& db = *sh->db;
  auto srow = db.QueryRow(sh->stmt(30));
  if (!srow) {
    if (srow.error() != sqldb::NoRowsError) return base::Unexpected(sh->stmtErr(30, srow.error()));
    auto mc = db.QueryRow(sh->stmt(32));
    if (mc && (*mc)[0].Int() > 0) return base::Unexpected(NoStateRecoveredError);
    return RecoveredStatePtr();
  }
  int64_t version = (*srow)[2].Int();
  if (version != 1)
    return base::Unexpected(Error::New(fmt::format("sql: unsupported version: {} (supports [1..{}])", version, 1)));
  auto info = std::make_shared<spb::ServerInfo>();
  if (auto err = info->Unmarshal((*srow)[1].Str())) return base::Unexpected(err);
  if ((*srow)[0].Str() != info->ClusterID)
    return base::Unexpected(Error::New(fmt::format("sql: id {} in column does not match cluster ID in data {}",
                                                   base::Quote((*srow)[0].Str()), base::Quote(info->ClusterID))));
  auto rs = std::make_shared<RecoveredState>();
  rs->Info = info;
  auto crows = db.Query(sh->stmt(31));
  if (!crows) return base::Unexpected(sh->stmtErr(31, crows.error()));
  for (auto& r : *crows) {
    auto c = std::make_shared<Client>();
    if (!r[2].Str().empty()) {
      spb::ClientInfo ci;
      (void)ci.Unmarshal(r[2].Str());
      c = std::make_shared<Client>(ci);
    } else {
      c->ID = r[0].Str();
      c->HbInbox = r[1].Str();
    }
    rs->Clients.push_back(c);
  }
  auto mc = db.QueryRow(sh->stmt(32));
  if (!mc) return base::Unexpected(sh->stmtErr(32, mc.error()));
  maxChannelID = (*mc)[0].Int();
  if (maxChannelID == 0) return rs;
  auto ms = db.QueryRow(sh->stmt(33));
  if (!ms) return base::Unexpected(sh->stmtErr(33, ms.error()));
  sh->maxSubID.store((*ms)[0].Uint());
  auto chrows = db.Query(sh->stmt(34));
  if (!chrows) return base::Unexpected(sh->stmtErr(34, chrows.error()));
  for (auto& cr : *chrows) {
    int64_t id = cr[0].Int();
    std::string name = cr[1].Str();
    uint64_t maxseq = cr[2].Uint();
    const ChannelLimits cl = getChannelLimits(name);
    auto msgs = std::make_shared<SQLMsgStore>(sh, id, name, log, cl);
    auto hi = db.QueryRow(sh->stmt(53), {id});
    if (!hi) return base::Unexpected(sh->stmtErr(53, hi.error()));
    maxseq = std::max(maxseq, (*hi)[0].Uint());
    if (auto err = applyLimitsOnRecovery(*msgs)) return base::Unexpected(err);
    auto st = db.QueryRow(sh->stmt(35), {id});
    if (!st) return base::Unexpected(sh->stmtErr(35, st.error()));
    msgs->totalCount = (*st)[0].Int();
    msgs->first = (*st)[1].Uint();
    msgs->last = (*st)[2].Uint();
    msgs->totalBytes = (*st)[3].Uint();
    auto subs = std::make_shared<SQLSubStore>(sh, id, log, cl);
    subs->needsFlush = true;  // recovery schedules no flush
    auto rc = std::make_shared<RecoveredChannel>();
    auto srows = db.Query(sh->stmt(36), {id});
    if (!srows) return base::Unexpected(sh->stmtErr(36, srows.error()));
    for (auto& sr : *srows) {
      uint64_t lastSent = sr[0].Uint();
      if (sr[1].null) {
        maxseq = std::max(maxseq, lastSent);
        continue;
      }
      auto sub = std::make_shared<spb::SubState>();
      if (auto err = sub->Unmarshal(sr[1].Str())) return base::Unexpected(err);
      sub->LastSent = std::max(sub->LastSent, lastSent);
      if (!subs->caching)
        if (auto r = db.Exec(sh->stmt(37), {sub->ID, msgs->first}); !r)
          return base::Unexpected(sh->stmtErr(37, r.error()));
      SQLSubStore::acksPending* ap = subs->caching ? &subs->cacheSubs[sub->ID] : nullptr;
      auto prows = db.Query(sh->stmt(38), {sub->ID});
      if (!prows) return base::Unexpected(sh->stmtErr(38, prows.error()));
      auto recSub = std::make_shared<RecoveredSubscription>();
      std::set<uint64_t> toDelete;
      for (auto& pr : *prows)
        if (auto err = subs->recoverPendingRow(pr, *sub, ap, recSub->Pending, subs->caching ? &toDelete : nullptr))
          return base::Unexpected(err);
      if (!subs->caching) {
        subs->subLastSent[sub->ID] = sub->LastSent;
      } else {
        for (auto row : toDelete)
          if (auto r = db.Exec(sh->stmt(29), {sub->ID, row}); !r) return base::Unexpected(sh->stmtErr(29, r.error()));
      }
      maxseq = std::max(maxseq, sub->LastSent);
      recSub->Sub = sub;
      rc->Subscriptions.push_back(recSub);
    }
    if (msgs->last < maxseq) {
      msgs->first = maxseq + 1;
      msgs->last = maxseq;
    }
    subs->needsFlush = false;
    auto c = std::make_shared<Channel>();
    c->Msgs = msgs;
    c->Subs = subs;
    rc->Channel = c;
    channels.emplace(name, c);
    sqlChans[name] = {msgs, subs};
    rs->Channels.emplace(name, rc);
  }
  return rs;
}

// ---------------------------------------------------------------------------

Error SQLStore::Close() {
  Error first;
  {
    std::unique_lock g(mu);
    if (closed) return {};
    closed = true;
    first = close();
    doneCh.Close();
  }
  wg.Wait();
  std::unique_lock g(mu);
  if (haveLock) releaseDBLockIfOwner();
  sh->db->Close();
  return first;
}

}  // namespace torvan::broker::server::divo::stores
