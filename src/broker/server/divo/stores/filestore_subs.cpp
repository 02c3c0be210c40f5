/*
 * Applies changes to a channel's subscriptions, appends each as a record to the log and rebuilds
 * the state from that log. New opens or replays subs.dat and arms the timers; after that,
 * writeRecord locks the file through the files manager, writes, counts the record and unlocks.
 * fileSize_, numRecs_ and delRecs_ decide when to compact and where cutBack truncates, so they
 * have to follow what is written. The store's lock is taken before the file's, and Close ends the
 * timers before it takes the file from the manager.
 */
#include "broker/server/divo/stores/filestore_subs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fcntl.h>

#include <fmt/format.h>

namespace torvan::broker::server::divo::stores {

namespace {
constexpr size_t kSubsReadBuf = 10 * 1024 * 1024;
constexpr size_t kSubsCompactBuf = 10 * 1024 * 1024;
constexpr int64_t kSubsMinBuffer = 128;
constexpr auto kShrinkPeriod = std::chrono::seconds(5);
// O_APPEND puts each write at the current end of the file, so after cutBack truncates it the next
// record follows the last whole one without a seek.
constexpr int kSubsFlags = O_RDWR | O_CREAT | O_APPEND;
}  // namespace

Result<std::shared_ptr<FileSubStore>> FileSubStore::New(fileStoreSharedPtr fs,
                                                        const std::string& channel,
                                                        const SubStoreLimits& limits,
                                                        bool recover) {
  std::shared_ptr<FileSubStore> ss(new FileSubStore());
  ss->fs_ = fs;
  ss->fm_ = fs->fm.get();
  ss->channel_ = channel;
  ss->init(fs->log, limits);
  ss->compactItvl_ = fs->opts.CompactInterval * 1'000'000'000;
  auto wrap = [&](const Error& err) {
    return base::Unexpected(Error::New(fmt::format("unable to {} subscription store for [{}]: {}",
                                                   recover ? "recover" : "create", channel,
                                                   err.Text())));
  };
  // The callbacks hold a plain pointer: a shared one, kept by the store's own file and timers,
  // would keep the store from ever being destroyed. Close, which the destructor calls, waits for
  // the timers first.
  FileSubStore* self = ss.get();
  // Runs when the files manager closes the file: buffered records have to reach the handle before
  // it goes. lockFile sets writer_ again at the next write.
  auto f = ss->fm_->createFile(channel + "/subs.dat", kSubsFlags, [self] {
    self->writer_ = nullptr;
    return self->flush(false);
  });
  if (!f) return wrap(f.error());
  ss->file_ = *f;
  osFile* h = ss->file_->handle.get();
  ss->writer_ = h;
  if (fs->opts.BufferSize > 0) {
    ss->bw_ = std::make_unique<bufferedWriter>(kSubsMinBuffer, fs->opts.BufferSize);
    ss->writer_ = ss->bw_->createNewWriter(h);
  }
  if (recover) {
    if (auto err = ss->recoverSubscriptions()) {
      // createFile left the file locked, and Close cannot remove a file that is in use.
      ss->fm_->unlockFile(ss->file_.get());
      ss->Close();
      return wrap(err);
    }
  }
  if (fs->opts.BufferSize > kSubsMinBuffer) {
    std::unique_lock g(ss->mu);
    // An armed timer owes one Done, given by Close when Stop succeeds and otherwise by the
    // callback that finds the store closed.
    ss->allDone_.Add(1);
    ss->shrinkTimer_ = base::AfterFunc(kShrinkPeriod, [self] { self->shrinkBuffer(); });
  }
  if (recover) {
    if (auto err = ss->fm_->closeLockedFile(ss->file_.get())) {
      ss->Close();
      return wrap(err);
    }
  } else {
    ss->fm_->unlockFile(ss->file_.get());
  }
  if (fs->opts.AutoSync.count() > 0) {
    std::unique_lock g(ss->mu);
    ss->allDone_.Add(1);
    ss->syncTimer_ = base::AfterFunc(fs->opts.AutoSync, [self] { self->autoSync(); });
  }
  return ss;
}

FileSubStore::~FileSubStore() { Close(); }

// Applies the records in file order. off stays at the end of the last record applied, which is
// where the file is cut if the next one cannot be read.
Error FileSubStore::recoverSubscriptions() {
  osFile* h = file_->handle.get();
  auto size = h->Size();
  if (!size) return size.error();
  if (auto p = h->Seek(4, SEEK_SET); !p) return p.error();
  // Small files do not need the whole read buffer.
  bufReader br(h, std::clamp<size_t>(static_cast<size_t>(*size), 4096, kSubsReadBuf));
  int64_t off = 4;
  for (;;) {
    auto r = readRecord(br, tmpSubBuf_, true, fs_->crc, fs_->opts.DoCRC, 0);
    if (!r) {
      const Error& e = r.error();
      if (e == base::ErrEOF) return {};
      if (e == PaddedEOFError) return fm_->truncateFile(file_.get(), off);
      return handleUnexpectedEOF(*fs_, e, file_.get(), off, true);
    }
    std::string_view payload(tmpSubBuf_.data(), r->size);
    // A record that does not decode is damaged like one that fails its
    // checksum: the readable part of the file ends before it.
    auto bad = [&](const Error& e) {
      return handleUnexpectedEOF(*fs_, damaged(e.Text()), file_.get(), off, true);
    };
    switch (r->type) {
      case subRecNew:
      case subRecUpdate: {
        auto st = std::make_shared<spb::SubState>();
        if (auto err = st->Unmarshal(payload)) return bad(err);
        auto it = subs.find(st->ID);
        // A change keeps the pending set and makes one earlier record obsolete. For an ID not in
        // memory it acts as a creation; a repeated creation starts with an empty set.
        if (r->type == subRecUpdate && it != subs.end() && it->second.sub) {
          it->second.sub = st;
          delRecs_++;
        } else {
          subs.insert_or_assign(st->ID, fileSubscription{st, {}});
        }
        maxSubID = std::max(maxSubID, st->ID);
        numRecs_++;
        break;
      }
      case subRecDel: {
        spb::SubStateDelete d;
        if (auto err = d.Unmarshal(payload)) return bad(err);
        if (auto it = subs.find(d.ID); it != subs.end()) {
          // The creation and the records of sequences still pending become obsolete. Created, sent
          // 10, sent 11, acknowledged 10 gives delRecs_ 1; the removal adds 1 + 1, so all 3
          // counted records are obsolete.
          delRecs_ += 1 + static_cast<int64_t>(it->second.seqnos.size());
          subs.erase(it);
        }
        maxSubID = std::max(maxSubID, d.ID);
        break;
      }
      case subRecAck:
      case subRecMsg: {
        spb::SubStateUpdate u;
        if (auto err = u.Unmarshal(payload)) return bad(err);
        auto it = subs.find(u.ID);
        // The record changes nothing in memory, but its bytes still count in fileSize_ and off
        // below.
        if (it == subs.end()) break;
        if (r->type == subRecAck) {
          it->second.seqnos.erase(u.Seqno);
          delRecs_++;
        } else {
          // Sending writes no new SubState, so LastSent is brought up to date from the sent
          // records.
          if (it->second.sub->LastSent < u.Seqno) it->second.sub->LastSent = u.Seqno;
          it->second.seqnos.insert(u.Seqno);
          numRecs_++;
        }
        break;
      }
      default:
        return bad(Error::New(fmt::format("unexpected record type: {}", r->type)));
    }
    fileSize_ += static_cast<int64_t>(recordHeaderSize + r->size);
    off += static_cast<int64_t>(recordHeaderSize + r->size);
  }
}

// Locks the file, which the files manager reopens if it had closed it. A false result means the
// handle is new and the writer has to be built over it. After an error callers do not unlock.
Error FileSubStore::lockFile() {
  auto r = fm_->lockFile(file_.get());
  if (!r) return r.error();
  if (!*r) {
    osFile* h = file_->handle.get();
    if (!bw_) {
      writer_ = h;
      return {};
    }
    // Records a failed flush kept go on to the writer over the new handle.
    std::string held;
    if (bw_->buf()) held = std::string(bw_->buf()->Held());
    bufWriter* nw = bw_->createNewWriter(h);
    writer_ = nw;
    if (!held.empty()) {
      if (auto err = nw->Write(held)) {
        cutBack();
        fm_->unlockFile(file_.get());
        return err;
      }
    }
  }
  return {};
}

// numRecs_ counts records that carry state, delRecs_ those made obsolete. A change counts in both,
// as it adds a record and replaces an older one.
void FileSubStore::countRecord(uint8_t type) {
  switch (type) {
    case subRecNew: numRecs_++; break;
    case subRecUpdate: numRecs_++; delRecs_++; break;
    case subRecDel: delRecs_++; break;
    case subRecAck: delRecs_++; break;
    case subRecMsg: numRecs_++; break;
    default: storeFatal(fmt::format("record type {} unknown", type));
  }
}

// With w null the record goes to the store's own writer, with the file locked around the write.
// compact passes a writer of its own, so it needs no lock or cutBack and handles a failure itself.
// Counting comes after the write in both cases, so a record that failed is not in fileSize_ when
// cutBack uses it.
template <typename R>
Error FileSubStore::writeRecord(byteSink* w, uint8_t type, const R& rec) {
  const size_t size = rec.Size();
  const bool own = w == nullptr;
  bool buffered = false;
  if (own) {
    if (auto err = lockFile()) return err;
    if (bw_ && bw_->buf() && bw_->bufSize() < bw_->maxSize() &&
        bw_->buf()->Available() < size + recordHeaderSize) {
      // Growing flushes what the buffer holds: a flush that fails part way
      // leaves part of a record in the file.
      auto nw = bw_->expand(file_->handle.get(), static_cast<int64_t>(size + recordHeaderSize));
      if (!nw) {
        cutBack();
        fm_->unlockFile(file_.get());
        return nw.error();
      }
      writer_ = *nw;
    }
    // Read only now, since lockFile and expand can both replace the writer.
    w = writer_;
    buffered = bw_ != nullptr;
  }
  auto n = stores::writeRecord(*w, tmpSubBuf_, type, rec, size, fs_->crc);
  if (!n) {
    if (own) {
      cutBack();
      fm_->unlockFile(file_.get());
    }
    return n.error();
  }
  if (buffered) bw_->checkShrinkRequest();
  activity_.store(true);
  countRecord(type);
  fileSize_ += static_cast<int64_t>(*n);
  if (own) fm_->unlockFile(file_.get());
  return {};
}

// The full state enters subs only once its record is written; a failed write takes the entry out
// again. The map holds a copy, so later changes to the caller's sub do not reach it.
Error FileSubStore::CreateSub(spb::SubState& sub) {
  std::unique_lock g(mu);
  if (auto err = createSub(sub)) return err;
  if (auto err = writeRecord(nullptr, subRecNew, sub)) {
    subs.erase(sub.ID);
    return err;
  }
  subs[sub.ID] = fileSubscription{std::make_shared<spb::SubState>(sub), {}};
  return {};
}

Error FileSubStore::UpdateSub(const spb::SubState& sub) {
  std::unique_lock g(mu);
  if (auto err = writeRecord(nullptr, subRecUpdate, sub)) return err;
  auto copy = std::make_shared<spb::SubState>(sub);
  auto it = subs.find(sub.ID);
  if (it != subs.end()) it->second.sub = std::move(copy);
  else subs.emplace(sub.ID, fileSubscription{std::move(copy), {}});
  return {};
}

Error FileSubStore::DeleteSub(uint64_t subid) {
  std::unique_lock g(mu);
  delSub_.ID = subid;
  Error err = writeRecord(nullptr, subRecDel, delSub_);
  if (auto it = subs.find(subid); it != subs.end()) {
    // writeRecord counted one obsolete record; the sent records still pending are added here.
    // Created and sent twice, then removed, gives 1 + 2 = 3 of 3.
    delRecs_ += static_cast<int64_t>(it->second.seqnos.size());
    subs.erase(it);
    if (shouldCompact()) {
      // An open handle would go on pointing at the replaced file after the rename.
      fm_->closeFileIfOpened(file_.get());
      (void)compact(file_->name);
    }
  }
  return err;
}

Error FileSubStore::AddSeqPending(uint64_t subid, uint64_t seqno) {
  std::unique_lock g(mu);
  updateSub_.ID = subid;
  updateSub_.Seqno = seqno;
  if (auto err = writeRecord(nullptr, subRecMsg, updateSub_)) return err;
  if (auto it = subs.find(subid); it != subs.end() && it->second.sub) {
    // A lower sequence, sent again, does not bring LastSent down.
    if (it->second.sub->LastSent < seqno) it->second.sub->LastSent = seqno;
    it->second.seqnos.insert(seqno);
  }
  return {};
}

Error FileSubStore::AckSeqPending(uint64_t subid, uint64_t seqno) {
  std::unique_lock g(mu);
  updateSub_.ID = subid;
  updateSub_.Seqno = seqno;
  if (auto err = writeRecord(nullptr, subRecAck, updateSub_)) return err;
  if (auto it = subs.find(subid); it != subs.end()) {
    it->second.seqnos.erase(seqno);
    if (shouldCompact()) {
      fm_->closeFileIfOpened(file_.get());
      (void)compact(file_->name);
    }
  }
  return {};
}

bool FileSubStore::shouldCompact() const {
  const auto& o = fs_->opts;
  if (!o.CompactEnabled) return false;
  if (o.CompactMinFileSize > 0 && fileSize_ < o.CompactMinFileSize) return false;
  // Whole percent, rounded down: 1 obsolete of 3 is 33 and 2 of 3 is 66, so a threshold of 50 is
  // reached at the second. With no record counted the result is 100, which also avoids dividing by
  // zero.
  int64_t frag = numRecs_ == 0 ? 100 : delRecs_ * 100 / numRecs_;
  return frag >= o.CompactFragmentation && nowNanos() - compactTS_ >= compactItvl_;
}

// Writes the live state to a temporary file in the root directory, syncs it
// and renames it over subs.dat, then syncs the channel's directory so the
// rename survives a crash. The store's file stays closed: the next write
// reopens the new one.
Error FileSubStore::compact(const std::string& path) {
  // Made under the store's root because a rename cannot cross file systems.
  auto tmp = getTempFile(fs_->rootDir, "subs");
  if (!tmp) return tmp.error();
  osFilePtr tf = std::move(*tmp);
  const std::string tmpName = tf->Name();
  const int64_t sNum = numRecs_, sDel = delRecs_, sSize = fileSize_;
  // writeRecord counts the records of the new file from zero; fail restores the old values, as the
  // old file then stays in use.
  numRecs_ = delRecs_ = fileSize_ = 0;
  auto fail = [&](Error err) {
    tf->Close();
    std::remove(tmpName.c_str());
    numRecs_ = sNum;
    delRecs_ = sDel;
    fileSize_ = sSize;
    return err;
  };
  {
    // The live records are no more than the file holds now.
    bufWriter w(tf.get(), std::clamp<size_t>(static_cast<size_t>(sSize), 4096, kSubsCompactBuf));
    spb::SubStateUpdate u;
    // A subscription goes before its sequences, since recovery skips sequences of an ID it has not
    // met. Two subscriptions with 3 and 0 pending make 2 + 3 = 5 records.
    for (auto& [id, s] : subs) {
      if (!s.sub) continue;
      if (auto err = writeRecord(&w, subRecNew, *s.sub)) return fail(err);
      u.ID = id;
      for (uint64_t seq : s.seqnos) {
        u.Seqno = seq;
        if (auto err = writeRecord(&w, subRecMsg, u)) return fail(err);
      }
    }
    if (auto err = w.Flush()) return fail(err);
  }
  // Synced before the rename, so that a crash cannot leave subs.dat naming data that never reached
  // the disk.
  if (auto err = tf->Sync()) return fail(err);
  if (auto err = tf->Close()) return fail(err);
  if (std::rename(tmpName.c_str(), path.c_str()) != 0) return fail(sysError("rename", tmpName, errno));
  std::string dir = path.substr(0, path.rfind('/'));
  (void)syncDir(dir);
  // Records a failed flush kept were for the old file; the new one holds
  // the state they described.
  if (bw_ && bw_->buf()) bw_->buf()->Discard();
  compactTS_ = nowNanos();
  return {};
}

// With 3 records of 20 bytes counted and the last still buffered, the file is cut to 4 + 60 - 20 =
// 44 bytes.
void FileSubStore::cutBack() {
  const int64_t held = bw_ && bw_->buf() ? static_cast<int64_t>(bw_->buf()->Buffered()) : 0;
  // The file holds its 4-byte version header, then the records; fileSize_
  // counts those held too.
  if (file_->handle) (void)file_->handle->Truncate(4 + fileSize_ - held);
  // What is held goes out with the next flush (the sync timer's, at the
  // latest).
  if (held > 0) activity_.store(true);
}

// Does nothing when no record was written since the last call. activity_ is cleared first; cutBack
// sets it again when records stay in the buffer, so the next timer run retries them. The sync
// timer and Close force a sync even with DoSync off.
Error FileSubStore::flush(bool forceSync) {
  if (!activity_.load()) return {};
  activity_.store(false);
  if (bw_ && bw_->buf() && bw_->buf()->Buffered() > 0) {
    if (auto err = bw_->buf()->Flush()) {
      cutBack();
      return err;
    }
  }
  if ((fs_->opts.DoSync || forceSync) && file_->handle) {
    if (auto err = file_->handle->Sync()) return err;
    synced_++;
  }
  return {};
}

Error FileSubStore::Flush() {
  std::unique_lock g(mu);
  if (closed) return {};
  if (auto err = lockFile()) return err;
  Error err = flush(false);
  fm_->unlockFile(file_.get());
  return err;
}

// The timer is armed again with mu held, so Close finds either a timer it can stop or a callback
// that will see closed and call Done.
void FileSubStore::autoSync() {
  std::unique_lock g(mu);
  if (closed) {
    allDone_.Done();
    return;
  }
  if (activity_.load() && !lockFile()) {
    (void)flush(true);
    fm_->unlockFile(file_.get());
  }
  syncTimer_.Reset(fs_->opts.AutoSync);
}

void FileSubStore::shrinkBuffer() {
  std::unique_lock g(mu);
  if (closed) {
    allDone_.Done();
    return;
  }
  shrinkTimer_.Reset(kShrinkPeriod);
  // A file the manager has closed is not reopened just to shrink the buffer.
  if (fm_->lockFileIfOpened(file_.get())) {
    auto w = bw_->tryShrinkBuffer(file_->handle.get());
    if (w) writer_ = *w;
    else cutBack();  // the flush before shrinking failed
    fm_->unlockFile(file_.get());
  }
}

Error FileSubStore::Close() {
  {
    std::unique_lock g(mu);
    if (closed) return {};
    closed = true;
    if (shrinkTimer_ && shrinkTimer_.Stop()) allDone_.Done();
    if (syncTimer_ && syncTimer_.Stop()) allDone_.Done();
  }
  // Waits without mu, which a callback that already started needs before it can call Done.
  allDone_.Wait();
  std::unique_lock g(mu);
  // Null when createFile failed in New and the destructor calls Close.
  if (!file_) return {};
  if (!fm_->remove(file_.get()))
    return Error::New(fmt::format("unable to close file \"{}\": still in use", file_->name));
  if (!file_->handle) return {};
  Error err = flush(true);
  Error cerr = file_->handle->Close();
  file_->handle.reset();
  return err ? err : cerr;
}

std::vector<RecoveredSubscriptionPtr> FileSubStore::Subscriptions() {
  std::unique_lock g(mu);
  std::vector<RecoveredSubscriptionPtr> out;
  out.reserve(subs.size());
  for (auto& [id, s] : subs) {
    if (!s.sub) continue;
    auto r = std::make_shared<RecoveredSubscription>();
    r->Sub = std::make_shared<spb::SubState>(*s.sub);
    r->Pending = s.seqnos;
    out.push_back(std::move(r));
  }
  return out;
}

FileSubStore::counters FileSubStore::Counters() {
  std::unique_lock g(mu);
  return {fileSize_, numRecs_, delRecs_, synced_.load(), maxSubID};
}

}  // namespace torvan::broker::server::divo::stores
