/*
 * Keeps one channel's subscriptions, and the sequences delivered to them but not yet acknowledged,
 * in SQL tables. In direct mode a delivery or acknowledgement runs its statements at once. In
 * caching mode both change sets in cacheSubs, and flush() later writes them as one row per
 * subscription, with reference counts that tell when a row is spent and can be deleted.
 * recoverPendingRow rebuilds this state from the table. The capitalized methods take mu, while
 * flush() and ackSeq() expect it to be held.
 */
#include <fmt/format.h>

#include "broker/server/divo/stores/sqlstore.h"

namespace torvan::broker::server::divo::stores {

using sqldb::Bytes;
using sqldb::Null;

std::string sqlEncodeSeqs(const std::set<uint64_t>& seqs) {
  std::string out = "[";
  for (auto s : seqs) {
    // A size above 1 means a number already follows the bracket, so the comma goes before the
    // second and later numbers.
    if (out.size() > 1) out += ',';
    out += std::to_string(s);
  }
  out += ']';
  return out;
}

// Calls fn while parsing, so on an error fn has already seen the numbers before the bad spot:
// "[1,x]" delivers 1 and then fails.
Error sqlDecodeSeqs(std::string_view d, const std::function<void(uint64_t)>& fn) {
  static const Error bad = Error::New("sql: malformed array of sequences");
  size_t i = 0;
  auto ws = [&] {
    while (i < d.size() && (d[i] == ' ' || d[i] == '\n' || d[i] == '\t' || d[i] == '\r')) i++;
  };
  ws();
  if (i >= d.size() || d[i] != '[') return bad;
  i++;
  ws();
  if (i < d.size() && d[i] == ']') return {};
  for (;;) {
    ws();
    if (i >= d.size() || d[i] < '0' || d[i] > '9') return bad;
    uint64_t v = 0;
    while (i < d.size() && d[i] >= '0' && d[i] <= '9') {
      uint64_t nv = v * 10 + static_cast<uint64_t>(d[i] - '0');
      // Undoing the step must give v back. With 20 nines, v is 9999999999999999999 after 19
      // digits, and the next step wraps past 64 bits, so nv / 10 differs.
      if (nv / 10 != v) return bad;  // overflow
      v = nv;
      i++;
    }
    fn(v);
    ws();
    if (i < d.size() && d[i] == ',') {
      i++;
      continue;
    }
    if (i < d.size() && d[i] == ']') {
      i++;
      ws();
      return i == d.size() ? Error() : bad;
    }
    return bad;
  }
}

// caching reads the member sh because s has been moved from, so the class must declare sh ahead of
// caching.
SQLSubStore::SQLSubStore(sqlSharedPtr s, int64_t id, LoggerPtr l, const SubStoreLimits& lim)
    : sh(std::move(s)), channelID(id), limits(lim), caching(!sh->opts.NoCaching) {
  log = std::move(l);
}

Error SQLSubStore::CreateSub(spb::SubState& sub) {
  std::unique_lock g(mu);
  if (limits.MaxSubscriptions > 0) {
    auto r = sh->db->QueryRow(sh->stmt(18), {channelID});
    if (!r) return sh->stmtErr(18, r.error());
    if ((*r)[0].Int() >= limits.MaxSubscriptions) return TooManySubscriptionsError;
  }
  // The ID is set before Marshal so that the stored bytes carry it. A failed insert uses the
  // number up and resets the caller's ID to 0.
  sub.ID = sh->maxSubID.fetch_add(1) + 1;
  std::string data = sub.Marshal();
  if (auto r = sh->db->Exec(sh->stmt(19), {channelID, sub.ID, Bytes{data}}); !r) {
    sub.ID = 0;
    return sh->stmtErr(19, r.error());
  }
  // Marked rows go after the insert: the new row now holds a higher ID, so the highest one handed
  // out stays in the table.
  if (hasMarkedAsDel) {
    if (auto r = sh->db->Exec(sh->stmt(23), {channelID}); !r) return sh->stmtErr(23, r.error());
    hasMarkedAsDel = false;
  }
  return {};
}

Error SQLSubStore::UpdateSub(const spb::SubState& sub) {
  std::unique_lock g(mu);
  std::string data = sub.Marshal();
  auto r = sh->db->Exec(sh->stmt(20), {Bytes{data}, channelID, sub.ID});
  if (!r) return sh->stmtErr(20, r.error());
  // When the update reports no row, the same bytes are inserted instead.
  if (*r == 0)
    if (auto i = sh->db->Exec(sh->stmt(19), {channelID, sub.ID, Bytes{data}}); !i) return sh->stmtErr(19, i.error());
  return {};
}

Error SQLSubStore::DeleteSub(uint64_t subid) {
  std::unique_lock g(mu);
  if (subid == sh->maxSubID.load()) {
    // The highest ID stays in the table so that it is not handed out again
    // after a restart.
    if (auto r = sh->db->Exec(sh->stmt(21), {channelID, subid}); !r) return sh->stmtErr(21, r.error());
    hasMarkedAsDel = true;
  } else if (auto r = sh->db->Exec(sh->stmt(22), {channelID, subid}); !r) {
    return sh->stmtErr(22, r.error());
  }
  if (caching)
    cacheSubs.erase(subid);
  else
    subLastSent.erase(subid);
  (void)sh->db->Exec(sh->stmt(24), {subid});
  return {};
}

// The first change after a flush registers the store for a later one; further changes find
// needsFlush set and skip that. lastSent can rise but not fall, so acknowledging an older sequence
// leaves it as it is.
SQLSubStore::acksPending& SQLSubStore::getOrCreateAcksPending(uint64_t subid, uint64_t seq) {
  if (!needsFlush) {
    needsFlush = true;
    sh->scheduleSubStoreFlush(shared_from_this());
  }
  auto& ap = cacheSubs[subid];
  ap.lastSent = std::max(ap.lastSent, seq);
  return ap;
}

Error SQLSubStore::AddSeqPending(uint64_t subid, uint64_t seqno) {
  std::unique_lock g(mu);
  if (closed) return {};
  if (!caching) {
    auto& ls = subLastSent[subid];
    ls = std::max(ls, seqno);
    // Direct mode writes one row per sequence. Recovery raises curRow to the highest stored row,
    // so numbering goes on from there.
    curRow++;
    if (auto r = sh->db->Exec(sh->stmt(26), {subid, curRow, seqno}); !r) return sh->stmtErr(26, r.error());
    return {};
  }
  auto& ap = getOrCreateAcksPending(subid, seqno);
  ap.msgs.insert(seqno);
  if (ap.msgs.size() >= kFlushAt) return flush();
  return {};
}

Error SQLSubStore::deleteSubPendingRow(uint64_t subid, uint64_t row) {
  if (auto r = sh->db->Exec(sh->stmt(29), {subid, row}); !r) return sh->stmtErr(29, r.error());
  return {};
}

Result<bool> SQLSubStore::ackSeq(uint64_t subid, uint64_t seq) {
  auto& ap = getOrCreateAcksPending(subid, seq);
  // A sequence still in msgs was not written to a row yet, so the table holds nothing to cancel.
  if (ap.msgs.erase(seq)) return ap.acks.size() >= kFlushAt;
  auto it = ap.msgToRow.find(seq);
  if (it != ap.msgToRow.end()) {
    RowPtr row = it->second;
    ap.acks.insert(seq);
    ap.msgToRow.erase(it);
    row->msgsRefs--;
    // With row 1 pending [1,2] and row 2 acks [1], acknowledging 2 leaves row 1 without references
    // and deletes it. The loop then takes 1 off row 2, which is deleted too.
    if (row->msgsRefs == 0) {
      if (row->acksRefs == 0) {
        if (auto err = deleteSubPendingRow(subid, row->ID)) return base::Unexpected(err);
        ap.acks.erase(seq);
      }
      for (auto s : row->msgs) {
        auto at = ap.ackToRow.find(s);
        if (at != ap.ackToRow.end()) {
          RowPtr r2 = at->second;
          ap.ackToRow.erase(at);
          r2->acksRefs--;
          if (r2->acksRefs == 0 && r2->msgsRefs == 0)
            if (auto err = deleteSubPendingRow(subid, r2->ID)) return base::Unexpected(err);
        } else {
          // The acknowledgement is not in a row yet: with the row of its
          // sequence gone, it need not be written.
          ap.acks.erase(s);
        }
      }
      row->msgs.clear();
    }
  }
  return ap.acks.size() >= kFlushAt;
}

Error SQLSubStore::AckSeqPending(uint64_t subid, uint64_t seqno) {
  std::unique_lock g(mu);
  if (closed) return {};
  if (!caching) {
    auto it = subLastSent.find(subid);
    uint64_t l = it == subLastSent.end() ? 0 : it->second;
    if (seqno > l) subLastSent[subid] = seqno;
    // An equal sequence must be written as well, because AddSeqPending raised lastsent in memory
    // but not in the table.
    if (seqno >= l)
      if (auto r = sh->db->Exec(sh->stmt(25), {seqno, channelID, subid}); !r) return sh->stmtErr(25, r.error());
    if (auto r = sh->db->Exec(sh->stmt(28), {subid, seqno}); !r) return sh->stmtErr(28, r.error());
    return {};
  }
  auto full = ackSeq(subid, seqno);
  if (!full) return full.error();
  if (*full) return flush();
  return {};
}

// Writes one row per changed subscription in one transaction. The memory
// state changes only once the transaction committed, so a failed flush
// leaves everything to write for the next one.
Error SQLSubStore::flush() {
  if (!caching || !needsFlush || closed) return {};
  struct planned {
    uint64_t subid;
    // Points into cacheSubs, so no entry may be added or removed until the second loop is done.
    acksPending* ap;
    uint64_t row = 0;  // 0: only lastsent changed
  };
  std::vector<planned> plan;
  auto tx = sh->db->Begin();
  if (!tx) return tx.error();
  // Counted in a local, so the row numbers of a rolled back transaction are used again.
  uint64_t row = curRow;
  for (auto& [subid, ap] : cacheSubs) {
    if (ap.msgs.empty() && ap.acks.empty()) {
      if (ap.lastSent == ap.prevLastSent) continue;
      if (auto r = (*tx)->Exec(sh->stmt(25), {ap.lastSent, channelID, subid}); !r) {
        (void)(*tx)->Rollback();
        return r.error();
      }
      plan.push_back({subid, &ap, 0});
      continue;
    }
    row++;
    std::string pending, acks;
    if (!ap.msgs.empty()) pending = sqlEncodeSeqs(ap.msgs);
    if (!ap.acks.empty()) acks = sqlEncodeSeqs(ap.acks);
    sqldb::Arg p = pending.empty() ? sqldb::Arg(Null{}) : sqldb::Arg(Bytes{pending});
    sqldb::Arg a = acks.empty() ? sqldb::Arg(Null{}) : sqldb::Arg(Bytes{acks});
    if (auto r = (*tx)->Exec(sh->stmt(27), {subid, row, ap.lastSent, p, a}); !r) {
      (void)(*tx)->Rollback();
      return r.error();
    }
    plan.push_back({subid, &ap, row});
  }
  if (auto err = (*tx)->Commit()) return err;
  for (auto& pl : plan) {
    auto& ap = *pl.ap;
    if (pl.row == 0) {
      ap.prevLastSent = ap.lastSent;
      continue;
    }
    auto r = std::make_shared<pendingRow>();
    r->ID = pl.row;
    for (auto s : ap.msgs) {
      r->msgsRefs++;
      ap.msgToRow[s] = r;
    }
    r->msgs = std::move(ap.msgs);
    ap.msgs.clear();
    for (auto s : ap.acks) {
      r->acksRefs++;
      ap.ackToRow[s] = r;
    }
    ap.acks.clear();
    ap.prevLastSent = ap.lastSent;
  }
  curRow = row;
  needsFlush = false;
  return {};
}

Error SQLSubStore::Flush() {
  std::unique_lock g(mu);
  return flush();
}

Error SQLSubStore::Close() {
  std::unique_lock g(mu);
  if (closed) return {};
  auto err = flush();
  // Set after flush(), which does nothing on a closed store.
  closed = true;
  return err;
}

// Rows must arrive in ascending row order, since an acknowledgement cancels a sequence that an
// earlier row put in pending. With a null ap, pending and LastSent are rebuilt without row
// references.
Error SQLSubStore::recoverPendingRow(const sqldb::Row& r, spb::SubState& sub, acksPending* ap, PendingAcks& pending,
                                     std::set<uint64_t>* toDelete) {
  uint64_t rowID = r[0].Uint(), seq = r[1].Uint(), lastSent = r[2].Uint();
  curRow = std::max(curRow, rowID);
  // A row with seq set comes from direct mode and stands for one pending sequence; caching rows
  // leave seq at 0.
  if (seq > 0) {
    sub.LastSent = std::max(sub.LastSent, seq);
    pending.insert(seq);
    return {};
  }
  RowPtr row;
  if (ap) {
    row = std::make_shared<pendingRow>();
    row->ID = rowID;
    ap->lastSent = lastSent;
    ap->prevLastSent = lastSent;
  }
  sub.LastSent = std::max(sub.LastSent, lastSent);
  if (!r[3].Str().empty())
    if (auto err = sqlDecodeSeqs(r[3].Str(), [&](uint64_t s) {
          pending.insert(s);
          if (ap) {
            row->msgs.insert(s);
            row->msgsRefs++;
            ap->msgToRow[s] = row;
          }
        }))
      return err;
  if (!r[4].Str().empty())
    if (auto err = sqlDecodeSeqs(r[4].Str(), [&](uint64_t s) {
          if (!pending.erase(s)) return;
          if (!ap) return;
          row->acksRefs++;
          ap->ackToRow[s] = row;
          auto it = ap->msgToRow.find(s);
          if (it != ap->msgToRow.end()) {
            RowPtr r1 = it->second;
            ap->msgToRow.erase(it);
            r1->msgsRefs--;
            // If row 1 has pending [1,2] and rows 2 and 3 have acks [1] and [2], row 1 ends
            // without references. Its ID is passed to the caller rather than deleted here.
            if (r1->msgsRefs == 0 && r1->acksRefs == 0 && toDelete) toDelete->insert(r1->ID);
          }
        }))
      return err;
  return {};
}

}  // namespace torvan::broker::server::divo::stores
