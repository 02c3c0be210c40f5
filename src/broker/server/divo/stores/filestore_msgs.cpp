/*
 * Keeps one channel's messages in numbered slices, each a data file with a matching index file,
 * and finds them again by sequence or by timestamp. Store appends a record to the write slice and
 * writes its index entry at once, or parks the entry in bufferedMsgs_ while the record sits in the
 * write buffer. A lookup tries the cache, then the parked messages, then the files. Callers hold
 * mu and take a slice's files around each use. Recovery rebuilds the counters from the index, or
 * from the data when the index is unusable, before the background task starts.
 */
#include "broker/server/divo/stores/filestore_msgs.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.h"

namespace torvan::broker::server::divo::stores {

namespace {
constexpr size_t kRecoveryReadBuf = 10 * 1024 * 1024;
constexpr size_t kRecoveryIndexBuf = 32000;
// With O_APPEND a write lands at the end of the file wherever a lookup last moved the position, so
// reads and writes can share one handle.
constexpr int kSliceFlags = O_RDWR | O_CREAT | O_APPEND;

// The low byte goes first, whatever the host's byte order: put32 of 0x01020304 stores 04 03 02 01.
void put64(char* b, uint64_t v) {
  for (int i = 0; i < 8; i++) b[i] = static_cast<char>(v >> (8 * i));
}
void put32(char* b, uint32_t v) {
  for (int i = 0; i < 4; i++) b[i] = static_cast<char>(v >> (8 * i));
}
uint64_t get64(const char* b) {
  uint64_t v = 0;
  // The cast to uint8_t comes first because char may be signed; a byte of 0x80 would otherwise
  // widen with ones and spoil the higher bytes.
  for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}
uint32_t get32(const char* b) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}
// The recovery read buffer: no larger than the file (many small slices must
// not each cost the whole buffer).
size_t readBufFor(osFile* f) {
  auto n = f->Size();
  if (!n) return kRecoveryReadBuf;
  // A 200-byte file gets 4096 bytes and a 50 MB file gets the 10 MiB cap.
  return std::clamp<size_t>(static_cast<size_t>(*n), 4096, kRecoveryReadBuf);
}
Error crcError(uint32_t stored, uint32_t computed) {
  return damaged(
      fmt::format("corrupted data, expected crc to be 0x{:08x}, got 0x{:08x}", stored, computed));
}
}  // namespace


// ---- index entries ----

void addIndex(char* b, const CRCTable& crc, uint64_t seq, int64_t offset, int64_t timestamp,
              uint32_t size) {
  // An entry is 32 bytes: sequence at 0, offset at 8, timestamp at 16, message size at 24 and
  // checksum at 28. The checksum covers the 28 bytes before it, so it is written last.
  put64(b, seq);
  put64(b + 8, static_cast<uint64_t>(offset));
  put64(b + 16, static_cast<uint64_t>(timestamp));
  put32(b + 24, size);
  put32(b + 28, crc.Checksum(std::string_view(b, 28)));
}

Result<std::pair<uint64_t, msgIndex>> readIndexFromBuffer(const char* b, const CRCTable& crc,
                                                          bool checkCRC) {
  uint64_t seq = get64(b);
  msgIndex mi{static_cast<int64_t>(get64(b + 8)), static_cast<int64_t>(get64(b + 16)),
              get32(b + 24)};
  uint32_t stored = get32(b + 28);
  // An entry of zeros is padding at the end of the file, not damage. It is recognised before the
  // checksum test, so callers get the same answer with checks on or off.
  if (seq == 0 && mi.offset == 0 && mi.timestamp == 0 && mi.msgSize == 0 && stored == 0)
    return base::Unexpected(PaddedEOFError);
  if (checkCRC) {
    uint32_t sum = crc.Checksum(std::string_view(b, 28));
    if (sum != stored) return base::Unexpected(crcError(stored, sum));
  }
  return std::make_pair(seq, mi);
}

// ---- cache ----

void msgsCache::add(uint64_t seq, const MsgPtr& m, bool isNew, bool checkFirst, int64_t now) {
  // With checkFirst, a message already cached is kept, and the get() has renewed its place and its
  // expiry.
  if (checkFirst && get(seq, now)) return;
  if (auto it = seqMaps_.find(seq); it != seqMaps_.end()) {
    list_.erase(it->second);
    seqMaps_.erase(it);
  }
  // A newly stored message ages from its own timestamp, one read back from disk from the current
  // clock.
  int64_t exp = cacheEntryTTL + (isNew ? m->Timestamp : now);
  // The list must stay sorted by expiration, since evict stops at the first entry still alive. If
  // the tail expires at 100 and the new entry would at 90, it is given 100.
  if (!list_.empty() && list_.back().expiration > exp) exp = list_.back().expiration;
  list_.push_back({exp, seq, m});
  seqMaps_[seq] = std::prev(list_.end());
  // Going from empty to one entry switches on the background task's eviction; empty() switches it
  // off.
  if (seqMaps_.size() == 1) tryEvict.store(1);
}

MsgPtr msgsCache::get(uint64_t seq, int64_t now) {
  auto it = seqMaps_.find(seq);
  if (it == seqMaps_.end()) return nullptr;
  auto li = it->second;
  int64_t exp = now + cacheEntryTTL;
  if (!list_.empty() && list_.back().expiration > exp) exp = list_.back().expiration;
  li->expiration = exp;
  // splice moves the node without invalidating iterators, so the one stored in seqMaps_ stays
  // good.
  list_.splice(list_.end(), list_, li);
  return li->msg;
}

void msgsCache::evict(int64_t now) {
  if (list_.empty()) return;
  // The tail expires last, so once it is due the whole cache can go in one step.
  if (list_.back().expiration <= now) {
    empty();
    return;
  }
  while (!list_.empty() && list_.front().expiration <= now) {
    seqMaps_.erase(list_.front().seq);
    list_.pop_front();
  }
}

void msgsCache::remove(uint64_t seq) {
  auto it = seqMaps_.find(seq);
  if (it == seqMaps_.end()) return;
  list_.erase(it->second);
  seqMaps_.erase(it);
}

void msgsCache::empty() {
  list_.clear();
  seqMaps_.clear();
  tryEvict.store(0);
}

// ---- creation ----

Result<std::shared_ptr<FileMsgStore>> FileMsgStore::New(fileStoreSharedPtr fs,
                                                        const std::string& channel,
                                                        const MsgStoreLimits& limits,
                                                        bool recover) {
  std::shared_ptr<FileMsgStore> ms(new FileMsgStore());
  ms->fs_ = fs;
  ms->fm_ = fs->fm.get();
  ms->hasFDsLimit_ = fs->opts.FileDescriptorsLimit > 0;
  ms->channelName_ = channel;
  ms->dir_ = fs->rootDir + "/" + channel;
  ms->readBufSize_ = fs->opts.ReadBufferSize;
  // init hands over the limits that setSliceLimits reads, so it has to come first.
  ms->init(channel, fs->log, limits);
  ms->setSliceLimits();
  if (fs->opts.BufferSize > 0) ms->bw_ = std::make_unique<bufferedWriter>(512, fs->opts.BufferSize);
  if (recover) {
    if (auto err = ms->recover()) {
      // Close also works on a half-recovered store and closes the files of the slices registered
      // so far.
      ms->Close();
      return base::Unexpected(err);
    }
    std::unique_lock g(ms->mu);
    // Recovery does not know which messages had been removed from a kept slice, so the limits are
    // applied again, without the warning. Nobody holds files at this point, hence lockFiles is
    // true.
    ms->enforceLimits(false, true);
    const int64_t now = nowNanos();
    // The background task is not running yet, so the store's clock is set by hand.
    ms->timeTick_.store(now);
    const int64_t age = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.MaxAge).count();
    if (age > 0 && ms->totalCount > 0) ms->expireMsgs(now, age);
    // Leaves the write slice closed; the next doLockFiles reopens it and binds the writer again.
    if (ms->writeSlice_) {
      ms->fm_->closeFileIfOpened(ms->writeSlice_->file.get());
      ms->fm_->closeFileIfOpened(ms->writeSlice_->idxFile.get());
    }
  }
  // Started last, because the task reads the limits, the options and the buffer set up above.
  ms->startBackgroundTask();
  return ms;
}

FileMsgStore::~FileMsgStore() { Close(); }

void FileMsgStore::setSliceLimits() {
  const auto& o = fs_->opts;
  slCountLim_ = o.SliceMaxMsgs;
  slSizeLim_ = static_cast<uint64_t>(o.SliceMaxBytes);
  slAgeLim_ = std::chrono::duration_cast<std::chrono::nanoseconds>(o.SliceMaxAge).count();
  // One slice option is enough to switch off the derived limits below; the channel's limits are
  // then not mixed in.
  if (slCountLim_ > 0 || slSizeLim_ > 0 || slAgeLim_ > 0) {
    slHasLimits_ = true;
    return;
  }
  // A slice gets a quarter of the channel's limit: 1000 messages give 250. Below 4 the division
  // would yield 0, which means no limit, so 1 is used.
  if (limits.MaxMsgs > 0) slCountLim_ = limits.MaxMsgs < 4 ? 1 : limits.MaxMsgs / 4;
  if (limits.MaxBytes > 0) slSizeLim_ = limits.MaxBytes < 4 ? 1 : limits.MaxBytes / 4;
  int64_t age = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.MaxAge).count();
  // A slice spans at least one second: a maximum age of 2 s gives 1 s, and 60 s gives 15 s.
  if (age > 0) slAgeLim_ = age < 4'000'000'000 ? 1'000'000'000 : age / 4;
  slHasLimits_ = slCountLim_ > 0 || slSizeLim_ > 0 || slAgeLim_ > 0;
}

size_t FileMsgStore::sliceCount() {
  std::unique_lock g(mu);
  return files_.size();
}

int64_t FileMsgStore::openSliceFiles() {
  std::unique_lock g(mu);
  int64_t n = 0;
  for (auto& [k, sl] : files_)
    for (file* f : {sl->file.get(), sl->idxFile.get()})
      if (int32_t st = f->state.load(); st == fileOpened || st == fileInUse) n++;
  return n;
}

size_t FileMsgStore::cacheSize() {
  std::unique_lock g(mu);
  return cache_.size();
}

// ---- taking files ----

Error FileMsgStore::doLockFiles(fileSlice* sl, bool indexOnly) {
  // lockFile tells whether the file was already open. Starting from true means that taking the
  // index alone does not count as reopening the data file.
  bool dataWasOpen = true;
  if (!indexOnly) {
    auto r = fm_->lockFile(sl->file.get());
    if (!r) return r.error();
    dataWasOpen = *r;
  }
  auto ri = fm_->lockFile(sl->idxFile.get());
  // The data file goes back to the state it was found in: released if it had been open, closed if
  // this call opened it.
  if (!ri) {
    if (!indexOnly) {
      if (dataWasOpen) fm_->unlockFile(sl->file.get());
      else fm_->closeLockedFile(sl->file.get());
    }
    return ri.error();
  }
  bool idxWasOpen = *ri;
  // A reopened data file has a new handle, so the writer and the write offset must be set again
  // before anything is appended.
  if (!indexOnly && sl == writeSlice_.get() && !dataWasOpen) {
    if (auto err = setFile(sl, -1)) {
      unlockFiles(sl);
      return err;
    }
  }
  if (hasFDsLimit_ || sl != writeSlice_.get()) {
    // Tells the background task that there are slice files to watch for idleness.
    if (!dataWasOpen || !idxWasOpen || indexOnly) checkSlices_.store(1);
    if (sl->lastUsed == 0) sl->lastUsed = timeTick_.load();
    else sl->lastUsed++;
  }
  return {};
}

void FileMsgStore::unlockFiles(fileSlice* sl) {
  fm_->unlockFile(sl->file.get());
  fm_->unlockFile(sl->idxFile.get());
}

void FileMsgStore::unlockIndexFile(fileSlice* sl) { fm_->unlockFile(sl->idxFile.get()); }

Error FileMsgStore::closeLockedFiles(fileSlice* sl) {
  // The data file goes first: its close callback pushes buffered records to disk, and the index
  // callback then writes the entries that point at them. Both closes are attempted, and the first
  // error wins.
  Error e1 = fm_->closeLockedFile(sl->file.get());
  Error e2 = fm_->closeLockedFile(sl->idxFile.get());
  return e1 ? e1 : e2;
}

// An offset of -1 means the end of the file. Must be called whenever the write slice's data handle
// changes, because writer_ is tied to that handle.
Error FileMsgStore::setFile(fileSlice* sl, int64_t offset) {
  osFile* h = sl->file->handle.get();
  if (bw_) writer_ = bw_->createNewWriter(h);
  else writer_ = h;
  if (offset == -1) {
    auto end = h->Seek(0, SEEK_END);
    if (!end) return end.error();
    wOffset_ = *end;
  } else {
    wOffset_ = offset;
  }
  return {};
}

// Close callbacks run on whatever thread closes the file, with the files
// manager's mutex held and the file held by nobody.
void FileMsgStore::setCloseCallbacks(const fileSlicePtr& sl) {
  // The callbacks compare the raw pointer with wsl_ and return before using it unless it is the
  // current write slice.
  fileSlice* p = sl.get();
  fm_->setBeforeCloseCb(sl->file.get(), [this, p] { return beforeDataFileClose(p); });
  fm_->setBeforeCloseCb(sl->idxFile.get(), [this, p] { return beforeIndexFileClose(p); });
}

Error FileMsgStore::beforeDataFileClose(fileSlice* sl) {
  // The write slice is read through the atomic wsl_, since the closing thread need not hold mu.
  // Other slices have nothing buffered.
  if (sl != wsl_.load()) return {};
  if (bw_ && bw_->buf() && bw_->buf()->Buffered() > 0) {
    if (auto err = bw_->buf()->Flush()) {
      undoFailedWrite(sl);
      return err;
    }
  }
  if (fs_->opts.DoSync && sl->file->handle) {
    if (auto err = sl->file->handle->Sync()) return err;
  }
  // The writer belongs to the handle about to close; doLockFiles makes a new one when the file is
  // opened again.
  writer_ = nullptr;
  return {};
}

Error FileMsgStore::beforeIndexFileClose(fileSlice* sl) {
  if (sl != wsl_.load()) return {};
  // Parked entries would have no open file to go to after the close, so they are written now, and
  // a failure is returned to the closer.
  if (hasBufferedMsgs()) {
    if (auto err = processBufferedMsgs(sl)) return err;
  }
  if (fs_->opts.DoSync && sl->idxFile->handle) {
    if (auto err = sl->idxFile->handle->Sync()) return err;
  }
  return {};
}

// ---- writing ----

Error FileMsgStore::writeIndex(osFile* f, uint64_t seq, int64_t offset, int64_t timestamp,
                               uint32_t size) {
  char b[msgIndexRecSize];
  addIndex(b, fs_->crc, seq, offset, timestamp, size);
  return f->Write(std::string_view(b, msgIndexRecSize));
}

// A failed write of entries may leave part of one at the end of the index:
// the file is cut back to its last whole entry, and the number of the
// entries written whole is returned.
size_t FileMsgStore::cutIndexBack(osFile* ih, int64_t before) {
  auto size = ih->Size();
  if (!size) return 0;
  // The 4 is the file header. With 32-byte entries, a file of 110 bytes holds three whole entries
  // and is cut to 100; if it had 36 bytes before the write, two of them are new.
  const int64_t whole = 4 + (std::max<int64_t>(*size, 4) - 4) / int64_t(msgIndexRecSize) *
                                int64_t(msgIndexRecSize);
  if (whole != *size) (void)ih->Truncate(whole);
  return whole > before ? static_cast<size_t>((whole - before) / int64_t(msgIndexRecSize)) : 0;
}

// Entries leave bufferedMsgs only once they are in the index file: after a
// failed write the rest wait for the next flush, and lookups keep finding
// them meanwhile.
Error FileMsgStore::processBufferedMsgs(fileSlice* sl) {
  // bufMu_ is held across the file write, so callers must not hold it.
  std::lock_guard g(bufMu_);
  osFile* ih = sl->idxFile->handle.get();
  if (!ih) return {};
  size_t needed = msgIndexRecSize * bufferedMsgs_.size();
  // Grown a tenth beyond the need, so 100 entries get about 3520 bytes and a slightly larger batch
  // can reuse the buffer.
  if (idxBuf_.size() < needed)
    idxBuf_ = std::vector<char>(static_cast<size_t>(static_cast<float>(needed) * 1.1f));
  size_t n = 0;
  std::vector<uint64_t> seqs;
  seqs.reserve(bufferedMsgs_.size());
  // Entries go out in the order the messages were stored, because readMsgIndex derives an entry's
  // position from its sequence.
  for (uint64_t seq : bufferedSeqs_) {
    auto it = bufferedMsgs_.find(seq);
    if (it == bufferedMsgs_.end()) continue;
    const msgIndex& mi = it->second.second;
    addIndex(idxBuf_.data() + n, fs_->crc, seq, mi.offset, mi.timestamp, mi.msgSize);
    n += msgIndexRecSize;
    seqs.push_back(seq);
  }
  if (n == 0) {
    bufferedSeqs_.clear();
    return {};
  }
  auto before = ih->Size();
  Error err = ih->Write(std::string_view(idxBuf_.data(), n));
  size_t done = seqs.size();
  // If five entries were due and 70 bytes got written, two are whole: the file loses the 6 spare
  // bytes, two entries leave the map and three stay parked. When the earlier size is unknown, none
  // count as written.
  if (err) done = before ? std::min(seqs.size(), cutIndexBack(ih, *before)) : 0;
  for (size_t i = 0; i < done; i++) bufferedMsgs_.erase(seqs[i]);
  bufferedSeqs_.assign(seqs.begin() + static_cast<std::ptrdiff_t>(done), seqs.end());
  return err;
}

// The caller holds both files. Records go before entries, so no entry on disk points at a record
// still in memory.
Error FileMsgStore::flush(fileSlice* sl, bool forceSync) {
  if (bw_ && bw_->buf() && bw_->buf()->Buffered() > 0) {
    if (auto err = bw_->buf()->Flush()) {
      undoFailedWrite(sl);
      return err;
    }
  }
  if (hasBufferedMsgs()) {
    if (auto err = processBufferedMsgs(sl)) return err;
  }
  // needSync_ is cleared after both syncs succeed; a failure leaves it set for the next attempt.
  // forceSync overrides a DoSync that is off.
  if (needSync_ && (fs_->opts.DoSync || forceSync)) {
    if (auto err = sl->file->handle->Sync()) return err;
    if (auto err = sl->idxFile->handle->Sync()) return err;
    needSync_ = false;
  }
  return {};
}

// A failed write may have left part of a record (or of the buffered records)
// in the file. The bytes still held are dropped, the file is cut back to where
// the first record not known to be complete begins, and the messages whose
// records sat in the buffer are written again straight to the file, so every
// index entry points at its own record. Messages that cannot be written again
// are given up: the counters go back to the last message on disk (the flush
// that lost them reports the failure).
void FileMsgStore::undoFailedWrite(fileSlice* sl) {
  // Dropped before the file is cut, so that no old bytes reach it behind the rewritten records.
  if (bw_ && bw_->buf()) bw_->buf()->Discard();
  osFile* h = sl->file->handle.get();
  if (!h) return;
  // A copy, because bufMu_ has to be free again when processBufferedMsgs runs at the end.
  std::vector<std::pair<uint64_t, std::pair<MsgPtr, msgIndex>>> pending;
  {
    std::lock_guard g(bufMu_);
    for (uint64_t seq : bufferedSeqs_) {
      auto it = bufferedMsgs_.find(seq);
      if (it != bufferedMsgs_.end()) pending.emplace_back(seq, it->second);
    }
  }
  // wOffset_ moves on after a record is complete, so with nothing parked it marks where the failed
  // record began. With records parked at 104 and 204 and wOffset_ at 304, the cut is at 104.
  int64_t cut = pending.empty() ? wOffset_ : pending.front().second.second.offset;
  size_t k = 0;
  // Truncate returns an error, so this branch is the successful one.
  if (!h->Truncate(cut)) {
    for (; k < pending.size(); k++) {
      auto& pm = pending[k].second;
      // The same messages in the same order and sizes land at their old offsets, which keeps the
      // parked entries valid.
      auto n = writeRecord(*static_cast<byteSink*>(h), tmpMsgBuf_, 0, *pm.first,
                           pm.second.msgSize, fs_->crc);
      if (!n) {
        h->Truncate(pm.second.offset);
        break;
      }
    }
  } else {
    // Without the cut nothing can be rewritten at its proper offset, so every parked message is
    // given up.
    k = 0;
  }
  if (k < pending.size()) {
    // Give up pending[k..]: their records are not in the file.
    wOffset_ = pending[k].second.second.offset;
    for (size_t i = k; i < pending.size(); i++) {
      uint64_t seq = pending[i].first;
      {
        std::lock_guard g(bufMu_);
        bufferedMsgs_.erase(seq);
      }
      // A cached copy would otherwise let lookups return a message that is no longer stored.
      cache_.remove(seq);
      totalCount--;
      totalBytes -= pending[i].second.second.msgSize + msgIndexOverhead;
      sl->msgsCount--;
      sl->msgsSize -= pending[i].second.second.msgSize + msgIndexOverhead;
    }
    // With 8, 9 and 10 parked and 9 failing, last becomes 8 and the counters drop by two.
    last = pending[k].first - 1;
    sl->lastSeq = last;
    // Zero means not set; the next Store fills both in.
    if (sl->msgsCount == 0) sl->firstSeq = sl->firstWrite = 0;
    if (totalCount == 0) {
      // An emptied store has first at last + 1, while one that never kept a message goes back to 0
      // and 0.
      first = last == 0 ? 0 : last + 1;
      firstMsg_.reset();
    }
    lastMsg_.reset();
  }
  // Writes the entries of the messages that made it back into the file.
  processBufferedMsgs(sl);
}

// Writes an empty message for each sequence between last and seq, so that sequences in the slice
// stay consecutive. If last is 5 and 9 arrives, 6, 7 and 8 are written with the timestamp of 9.
// They count towards the totals like other messages.
Error FileMsgStore::fillGaps(fileSlice* sl, uint64_t seq, int64_t timestamp) {
  // The placeholders bypass the write buffer, so earlier records must reach the file before them.
  if (auto err = flush(sl, false)) return err;
  lastMsg_.reset();
  osFile* h = sl->file->handle.get();
  osFile* ih = sl->idxFile->handle.get();
  for (uint64_t s = last + 1; s < seq; s++) {
    pb::MsgProto ph;
    ph.Sequence = s;
    ph.Subject = channelName_;
    ph.Timestamp = timestamp;
    size_t size = ph.Size();
    auto n = writeRecord(*static_cast<byteSink*>(h), tmpMsgBuf_, 0, ph, size, fs_->crc);
    if (!n) {
      // Cuts off the failed record. Placeholders written before it stay, with last and the
      // counters already matching them.
      h->Truncate(wOffset_);
      return n.error();
    }
    if (auto err = writeIndex(ih, s, wOffset_, timestamp, static_cast<uint32_t>(size))) {
      h->Truncate(wOffset_);
      cutIndexBack(ih, 0);
      return err;
    }
    wOffset_ += static_cast<int64_t>(*n);
    last = s;
    totalCount++;
    totalBytes += size + msgIndexOverhead;
    if (sl->firstSeq == 0) sl->firstSeq = s;
    if (sl->firstWrite == 0) sl->firstWrite = timestamp;
    if (first == 0) first = s;
    sl->lastSeq = s;
    sl->msgsCount++;
    sl->msgsSize += size + msgIndexOverhead;
  }
  return {};
}

Result<uint64_t> FileMsgStore::Store(MsgPtr m) {
  std::unique_lock g(mu);
  if (closed) return base::Unexpected(Error::New("store is closed"));
  const uint64_t seq = m->Sequence;
  // A sequence at or below last is taken as stored already and reported as success, with nothing
  // written.
  if (seq <= last) return seq;
  fileSlice* sl = writeSlice_.get();
  if (sl) {
    if (auto err = lockFiles(sl)) return base::Unexpected(err);
  }
  needSync_ = true;
  // Looks at writeSlice_ when called, not at sl, because rotation may have put a new slice in
  // place whose files are the ones held.
  auto fail = [&](Error err) -> Result<uint64_t> {
    if (writeSlice_) unlockFiles(writeSlice_.get());
    return base::Unexpected(err);
  };
  // Gaps are filled once something has been stored; the first message of a store may start at any
  // sequence.
  if (sl && last > 0 && seq > last + 1) {
    if (auto err = fillGaps(sl, seq, m->Timestamp)) return fail(err);
  }
  bool rotate = !sl;
  if (sl && slHasLimits_) {
    // Tested before the write, so a slice can pass its byte limit by its last message. With a
    // limit of three messages, the fourth opens a new slice.
    rotate = (slSizeLim_ > 0 && sl->msgsSize >= slSizeLim_) ||
             (slCountLim_ > 0 && sl->msgsCount >= slCountLim_) ||
             (slAgeLim_ > 0 && timeTick_.load() - sl->firstWrite >= slAgeLim_);
  }
  if (rotate) {
    int64_t n = lastFSlSeq_ + 1;
    fileSlicePtr prev = writeSlice_;
    if (prev) {
      // The old slice must still be the write slice here, because the close callbacks flush
      // buffered records and entries for that slice alone.
      if (auto err = closeLockedFiles(prev.get())) return base::Unexpected(err);
    }
    std::string dname = fmt::format("{}/msgs.{}.dat", channelName_, n);
    std::string iname = fmt::format("{}/msgs.{}.idx", channelName_, n);
    auto df = fm_->createFile(dname, kSliceFlags, nullptr);
    if (!df) return base::Unexpected(df.error());
    auto xf = fm_->createFile(iname, kSliceFlags, nullptr);
    if (!xf) {
      // createFile returns the file already held, so the data file is closed and dropped when its
      // index cannot be made.
      fm_->closeLockedFile(df->get());
      fm_->remove(df->get());
      return base::Unexpected(xf.error());
    }
    auto ns = std::make_shared<fileSlice>();
    ns->file = *df;
    ns->idxFile = *xf;
    ns->lastUsed = timeTick_.load();
    setCloseCallbacks(ns);
    files_[n] = ns;
    setWriteSlice(ns);
    sl = ns.get();
    if (firstFSlSeq_ == 0) firstFSlSeq_ = n;
    lastFSlSeq_ = n;
    // The data file may hold bytes from an earlier failed attempt: append.
    if (auto err = setFile(sl, -1)) return fail(err);
    // Every message of the old slice was removed: drop it.
    if (files_.size() == 2 && prev && prev->msgsCount == prev->rmCount) removeFirstSlice();
  }
  const size_t size = m->Size();
  // Enlarges the buffer when the record does not fit the free space and the maximum size is not
  // reached. The returned writer replaces the old one, and parked entries are written out.
  if (bw_ && writer_->Available() < size + recordHeaderSize && bw_->bufSize() < bw_->maxSize()) {
    auto w = bw_->expand(sl->file->handle.get(), static_cast<int64_t>(size + recordHeaderSize));
    if (!w) {
      undoFailedWrite(sl);
      return fail(w.error());
    }
    writer_ = *w;
    if (hasBufferedMsgs()) {
      if (auto err = processBufferedMsgs(sl)) return fail(err);
    }
  }
  auto n = writeRecord(*writer_, tmpMsgBuf_, 0, *m, size, fs_->crc);
  if (!n) {
    undoFailedWrite(sl);
    return fail(n.error());
  }
  bool pending = false;
  if (bw_) {
    bw_->checkShrinkRequest();
    // True when the buffer holds at least a whole record's bytes, in which case the entry is
    // parked with its message until a flush. Otherwise the entry is written to the index directly.
    pending = writer_->Buffered() >= size + recordHeaderSize;
  }
  if (pending) {
    std::lock_guard g(bufMu_);
    bufferedSeqs_.push_back(seq);
    bufferedMsgs_[seq] = {m, msgIndex{wOffset_, m->Timestamp, static_cast<uint32_t>(size)}};
  } else if (auto err = writeIndex(sl->idxFile->handle.get(), seq, wOffset_, m->Timestamp,
                                   static_cast<uint32_t>(size))) {
    // The record is in the file without its entry: cut it off.
    sl->file->handle->Truncate(wOffset_);
    cutIndexBack(sl->idxFile->handle.get(), 0);
    return fail(err);
  }
  // first equals seq when earlier messages were stored and have all been removed, since first then
  // stands at last + 1.
  if (first == 0 || first == seq) {
    first = seq;
    firstMsg_ = m;
    int64_t age = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.MaxAge).count();
    if (age > 0) {
      expiration_ = m->Timestamp + age;
      // One waiting signal is enough, as the task rereads expiration_ when it wakes.
      if (bkgTasksWake_.Len() == 0) bkgTasksWake_.TrySend(true);
    }
  }
  // The store's state changes after the record and its entry are written or parked, so the
  // failures above leave last and the totals without this message.
  last = seq;
  lastMsg_ = m;
  cache_.add(seq, m, true, false, timeTick_.load());
  wOffset_ += static_cast<int64_t>(size + recordHeaderSize);
  totalCount++;
  totalBytes += size + msgIndexOverhead;
  sl->msgsCount++;
  sl->msgsSize += size + msgIndexOverhead;
  if (sl->firstWrite == 0) sl->firstWrite = m->Timestamp;
  if (sl->firstSeq == 0) sl->firstSeq = seq;
  sl->lastSeq = seq;
  // Runs while the write slice's files are held, which is why lockFiles is false, and after the
  // totals include the new message.
  if (limits.MaxMsgs > 0 || limits.MaxBytes > 0) enforceLimits(true, false);
  unlockFiles(sl);
  return seq;
}

Error FileMsgStore::Flush() {
  std::unique_lock g(mu);
  if (!writeSlice_) return {};
  fileSlice* sl = writeSlice_.get();
  if (auto err = lockFiles(sl)) return err;
  Error err = flush(sl, false);
  unlockFiles(sl);
  return err;
}

Error FileMsgStore::closeAll() {
  Error result;
  // Goes on after a failed close, so every handle is released, and returns the first error.
  for (auto& [n, sl] : files_) {
    for (file* f : {sl->file.get(), sl->idxFile.get()}) {
      fm_->remove(f);
      if (f->handle) {
        Error e = f->handle->Close();
        f->handle.reset();
        if (e && !result) result = e;
      }
    }
  }
  return result;
}

Error FileMsgStore::Close() {
  {
    std::unique_lock g(mu);
    if (closed) return {};
    closed = true;
    // Signalled under mu, which is then released: the task may need mu to finish its round, and
    // waiting for it with mu held would hang.
    bkgTasksDone_.TrySend(true);
  }
  // The background task and any archive script end first.
  allDone_.Wait();
  std::unique_lock g(mu);
  Error result;
  if (writeSlice_) {
    fileSlice* sl = writeSlice_.get();
    if (auto err = lockFiles(sl)) {
      result = err;
    } else {
      // The sync is forced, so a regular close leaves the data on disk even with DoSync off.
      result = flush(sl, true);
      unlockFiles(sl);
    }
  }
  Error e = closeAll();
  if (!result) result = e;
  return result;
}

Error FileMsgStore::Empty() {
  std::unique_lock g(mu);
  Error result = closeAll();
  files_.clear();
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename().string();
    // Wants a second dot after the prefix, so msgs.1.dat and msgs.1.idx go, and so does an
    // archived msgs.1.dat.bak.
    if (name.rfind("msgs.", 0) == 0 && name.find('.', 5) != std::string::npos)
      std::filesystem::remove(e.path(), ec);
  }
  first = last = 0;
  totalCount = 0;
  totalBytes = 0;
  hitLimit = false;
  writer_ = nullptr;
  // Without a write slice the next Store opens a new one; with the slice numbers reset, it is
  // number 1.
  setWriteSlice(nullptr);
  cache_.empty();
  wOffset_ = 0;
  firstMsg_.reset();
  lastMsg_.reset();
  expiration_ = 0;
  firstFSlSeq_ = lastFSlSeq_ = 0;
  // A fresh buffer discards bytes meant for the deleted files.
  if (bw_) bw_ = std::make_unique<bufferedWriter>(512, fs_->opts.BufferSize);
  {
    std::lock_guard g(bufMu_);
    bufferedSeqs_.clear();
    bufferedMsgs_.clear();
  }
  return result;
}

// ---- reading ----

fileSlice* FileMsgStore::getFileSliceForSeq(uint64_t seq) {
  if (files_.empty()) return nullptr;
  if (writeSlice_ && writeSlice_->firstSeq <= seq && seq <= writeSlice_->lastSeq)
    return writeSlice_.get();
  // Slices are in sequence order: find the last whose first sequence is not
  // above seq.
  for (auto& [n, sl] : files_)
    if (sl->firstSeq <= seq && seq <= sl->lastSeq) return sl.get();
  // Reached for a sequence between two slices. A used-up slice has firstSeq above lastSeq and so
  // matches nothing.
  return nullptr;
}

Result<std::optional<msgIndex>> FileMsgStore::getMsgIndex(fileSlice* sl, uint64_t seq) {
  {
    // Parked entries are not in the index file yet, so they are tried first. The caller must hold
    // the slice's index file for the fallback.
    std::lock_guard g(bufMu_);
    if (auto it = bufferedMsgs_.find(seq); it != bufferedMsgs_.end()) return it->second.second;
  }
  return readMsgIndex(sl, seq);
}

Result<std::optional<msgIndex>> FileMsgStore::readMsgIndex(fileSlice* sl, uint64_t seq) {
  // Guards the unsigned subtraction below against wrapping for a sequence before the slice's
  // start.
  if (seq + sl->rmCount < sl->firstSeq) return std::optional<msgIndex>();
  // rmCount makes up for firstSeq having moved. A slice that began at 10 and lost three messages
  // has firstSeq 13 and rmCount 3, so sequence 15 is entry 15 + 3 - 13 = 5, at 5 * 32 + 4 = 164.
  int64_t pos = static_cast<int64_t>((seq + sl->rmCount - sl->firstSeq) * msgIndexRecSize + 4);
  osFile* ih = sl->idxFile->handle.get();
  auto p = ih->Seek(pos, SEEK_SET);
  if (!p) return base::Unexpected(p.error());
  char b[msgIndexRecSize];
  Error err = readFull(*ih, std::span<char>(b, msgIndexRecSize));
  if (err && err != base::ErrEOF) return base::Unexpected(err);
  if (!err) {
    auto e = readIndexFromBuffer(b, fs_->crc, fs_->opts.DoCRC);
    if (!e && e.error() != PaddedEOFError) return base::Unexpected(e.error());
    if (e && e->first == seq) return std::optional<msgIndex>(e->second);
  }
  // If sequences were skipped in the slice, an entry sits earlier than computed, possibly with the
  // computed place past the end, so the search goes backwards from there.
  return backtrackIndex(sl, seq, pos);
}

Result<std::optional<msgIndex>> FileMsgStore::backtrackIndex(fileSlice* sl, uint64_t seq,
                                                             int64_t pos) {
  osFile* ih = sl->idxFile->handle.get();
  char b[msgIndexRecSize];
  for (pos -= msgIndexRecSize; pos >= 4; pos -= msgIndexRecSize) {
    if (!ih->Seek(pos, SEEK_SET)) break;
    Error err = readFull(*ih, std::span<char>(b, msgIndexRecSize));
    // Still past the end of the file; step further back.
    if (err == base::ErrEOF) continue;
    if (err) break;
    auto e = readIndexFromBuffer(b, fs_->crc, fs_->opts.DoCRC);
    if (!e) break;
    if (e->first == seq) return std::optional<msgIndex>(e->second);
    // Entries ascend, so a lower sequence means the wanted one does not exist. A damaged entry or
    // a failed read also ends the walk as not found.
    if (e->first < seq) break;
  }
  return std::optional<msgIndex>();
}

// Leaves the record in tmpMsgBuf_ with the message itself starting at byte 8, after size and
// checksum. The buffer is shared, so the caller must decode it before the next read or write uses
// it.
Error FileMsgStore::readMsgRecord(osFile* f, size_t size) {
  size_t needed = size + recordHeaderSize;
  ensureBuffer(tmpMsgBuf_, needed);
  if (auto err = readFull(*f, std::span<char>(tmpMsgBuf_.data(), needed))) return err;
  uint32_t sz = get32(tmpMsgBuf_.data());
  uint32_t stored = get32(tmpMsgBuf_.data() + 4);
  if (sz == 0 && stored == 0) return PaddedEOFError;
  if (sz != size) return damaged(fmt::format("expected size to be {}, got {}", size, sz));
  if (fs_->opts.DoCRC) {
    uint32_t sum = fs_->crc.Checksum(std::string_view(tmpMsgBuf_.data() + 8, size));
    if (sum != stored) return crcError(stored, sum);
  }
  return {};
}

Result<MsgPtr> FileMsgStore::decodeMsg(const char* p, size_t n) {
  auto m = std::make_shared<pb::MsgProto>();
  if (auto err = m->Unmarshal(std::string_view(p, n))) return base::Unexpected(err);
  return MsgPtr(std::move(m));
}

// Reads a run of records in one go, returns the first and caches them all. An error here is not
// final: lookup falls back to reading the single record.
Result<MsgPtr> FileMsgStore::readAheadMsgs(fileSlice* sl, uint64_t seq) {
  osFile* ih = sl->idxFile->handle.get();
  osFile* dh = sl->file->handle.get();
  if (seq + sl->rmCount < sl->firstSeq) return base::Unexpected(Error::New("no entry"));
  int64_t pos = static_cast<int64_t>((seq + sl->rmCount - sl->firstSeq) * msgIndexRecSize + 4);
  if (auto p = ih->Seek(pos, SEEK_SET); !p) return base::Unexpected(p.error());
  auto& pool = bufferPool::Default();
  std::vector<char> buf = pool.Get(static_cast<size_t>(readBufSize_));
  // Returns the buffer to the pool on each way out. It refers to buf itself, so after the swap
  // below it is the larger buffer that goes back.
  struct Back {
    bufferPool& p;
    std::vector<char>& b;
    ~Back() { p.Put(std::move(b)); }
  } back{pool, buf};
  // Limited to the end of the slice and to the entries that fit the read buffer: 65536 bytes hold
  // 2048.
  uint64_t count = sl->lastSeq - seq + 1;
  uint64_t maxCount = static_cast<uint64_t>(readBufSize_) / msgIndexRecSize;
  if (maxCount == 0) maxCount = 1;
  if (count > maxCount) count = maxCount;
  if (buf.size() < count * msgIndexRecSize) buf.resize(count * msgIndexRecSize);
  if (auto err = readFull(*ih, std::span<char>(buf.data(), count * msgIndexRecSize)))
    return base::Unexpected(err);
  std::vector<uint32_t> sizes;
  int64_t start = 0;
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; i++) {
    auto e = readIndexFromBuffer(buf.data() + i * msgIndexRecSize, fs_->crc, fs_->opts.DoCRC);
    if (!e) return base::Unexpected(e.error());
    // The run must be consecutive; a gap ends the read-ahead with an error.
    if (e->first != seq + i)
      return base::Unexpected(
          Error::New(fmt::format("wrong sequence, wanted {} got {}", seq + i, e->first)));
    uint64_t rec = e->second.msgSize + recordHeaderSize;
    // The first record is taken whatever its size, later ones while they fit. With a buffer of
    // 1000 and records of 400, two are read.
    if (i == 0) start = e->second.offset;
    else if (total + rec > static_cast<uint64_t>(readBufSize_)) break;
    sizes.push_back(e->second.msgSize);
    total += rec;
  }
  // The index bytes in buf are finished with, as the sizes have been copied out, so the buffer can
  // be swapped for a larger one.
  if (total > buf.size()) {
    pool.Put(std::move(buf));
    buf = pool.Get(total);
  }
  if (auto p = dh->Seek(start, SEEK_SET); !p) return base::Unexpected(p.error());
  // One read covers the run because records lie back to back from the first offset.
  if (auto err = readFull(*dh, std::span<char>(buf.data(), total))) return base::Unexpected(err);
  MsgPtr firstOut;
  size_t off = 0;
  int64_t now = timeTick_.load();
  for (size_t i = 0; i < sizes.size(); i++) {
    const char* rec = buf.data() + off;
    if (fs_->opts.DoCRC) {
      uint32_t stored = get32(rec + 4);
      uint32_t sum = fs_->crc.Checksum(std::string_view(rec + 8, sizes[i]));
      if (sum != stored) return base::Unexpected(crcError(stored, sum));
    }
    auto m = decodeMsg(rec + 8, sizes[i]);
    if (!m) return base::Unexpected(m.error());
    cache_.add(seq + i, *m, false, true, now);
    if (i == 0) firstOut = *m;
    off += sizes[i] + recordHeaderSize;
  }
  return firstOut;
}

// The caller holds mu. A null message without an error means there is no readable message with
// that sequence.
Result<MsgPtr> FileMsgStore::lookup(uint64_t seq) {
  if (seq < first || seq > last || seq == 0) return MsgPtr();
  int64_t now = timeTick_.load();
  if (MsgPtr m = cache_.get(seq, now)) return m;
  MsgPtr buffered;
  {
    std::lock_guard g(bufMu_);
    if (auto it = bufferedMsgs_.find(seq); it != bufferedMsgs_.end()) buffered = it->second.first;
  }
  if (buffered) {
    cache_.add(seq, buffered, false, false, now);
    return buffered;
  }
  fileSlice* sl = getFileSliceForSeq(seq);
  if (!sl) return MsgPtr();
  if (auto err = lockFiles(sl)) return base::Unexpected(err);
  // Records still in the write buffer must reach the file before reading.
  if (sl == writeSlice_.get() && bw_ && bw_->buf() && bw_->buf()->Buffered() > 0) {
    if (auto err = flush(sl, false)) {
      unlockFiles(sl);
      return base::Unexpected(err);
    }
  }
  // The slice's last message has nothing after it worth reading ahead. A failed read-ahead is
  // ignored, and the single read below decides.
  if (readBufSize_ > 0 && seq != sl->lastSeq) {
    auto r = readAheadMsgs(sl, seq);
    if (r) {
      unlockFiles(sl);
      return r;
    }
  }
  auto idx = readMsgIndex(sl, seq);
  Error err;
  if (!idx) {
    err = idx.error();
  } else if (*idx) {
    auto p = sl->file->handle->Seek((*idx)->offset, SEEK_SET);
    if (!p) err = p.error();
    else err = readMsgRecord(sl->file->handle.get(), (*idx)->msgSize);
  }
  const std::string name = sl->file->name;
  unlockFiles(sl);
  Result<MsgPtr> m = MsgPtr();
  // Decoding after the files are released is fine because tmpMsgBuf_ is guarded by mu, which is
  // still held.
  if (!err && *idx) m = decodeMsg(tmpMsgBuf_.data() + 8, (*idx)->msgSize);
  if (!m) err = damaged(m.error().Text());
  if (err) {
    // A record that fails its check, or an entry pointing past the data,
    // is damage on disk: reading it again gives the same answer, so the
    // message counts as missing (readers step over it) rather than as an
    // error that would stop them at it. Errors of the file system stay errors.
    const bool isDamage = err.Is(DamagedRecordError) || err == base::ErrUnexpectedEOF ||
                          err == base::ErrEOF || err == PaddedEOFError;
    if (!isDamage) return base::Unexpected(err);
    // Logged once per sequence, however many readers ask for it.
    if (damagedSeqs_.insert(seq).second)
      logger::Errorf(fs_->log.get(), "Message %d of channel %s in file %s is unreadable (%s): skipped",
                     seq, base::Quote(channelName_), base::Quote(name), err.Text());
    return MsgPtr();
  }
  if (!*idx) return MsgPtr();
  cache_.add(seq, *m, false, false, now);
  return m;
}

Result<MsgPtr> FileMsgStore::Lookup(uint64_t seq) {
  std::unique_lock g(mu);
  return lookup(seq);
}

Result<MsgPtr> FileMsgStore::FirstMsg() {
  std::unique_lock g(mu);
  // Loaded on demand and kept until first moves. In an empty store the lookup gives null, so
  // nothing is kept.
  if (!firstMsg_) {
    auto m = lookup(first);
    if (!m) return m;
    firstMsg_ = *m;
  }
  return firstMsg_;
}

Result<MsgPtr> FileMsgStore::LastMsg() {
  std::unique_lock g(mu);
  if (!lastMsg_) {
    auto m = lookup(last);
    if (!m) return m;
    lastMsg_ = *m;
  }
  return lastMsg_;
}

// Entries that are missing (a damaged index, or one with gaps) are skipped:
// the answer always lies within first..last+1.
Result<uint64_t> FileMsgStore::GetSequenceFromTimestamp(int64_t t) {
  std::unique_lock g(mu);
  if (first == 0) return uint64_t{0};
  if (last < first) return last + 1;
  // Answers from the remembered first and last messages where possible, without touching files.
  if (firstMsg_ && firstMsg_->Timestamp >= t) return first;
  if (lastMsg_) {
    if (lastMsg_->Timestamp == t) return last;
    if (lastMsg_->Timestamp < t) return last + 1;
  }
  auto clamp = [&](uint64_t s) { return std::clamp(s, first, last + 1); };
  // Finds the first sequence whose timestamp is at least t, assuming timestamps rise. With 5, 6
  // and 7 stamped 10, 20 and 30, t = 15 gives 6 and t = 35 gives 8.
  for (int64_t n = firstFSlSeq_; n <= lastFSlSeq_; n++) {
    auto it = files_.find(n);
    if (it == files_.end()) continue;
    fileSlice* sl = it->second.get();
    if (auto err = lockIndexFile(sl)) return base::Unexpected(err);
    auto done = [&](Result<uint64_t> r) {
      unlockIndexFile(sl);
      return r;
    };
    uint64_t lo = std::max(sl->firstSeq, first);
    auto fe = getMsgIndex(sl, lo);
    if (!fe) return done(base::Unexpected(fe.error()));
    if (*fe && (*fe)->timestamp >= t) return done(clamp(lo));
    auto le = getMsgIndex(sl, sl->lastSeq);
    if (!le) return done(base::Unexpected(le.error()));
    // The whole slice is older than t, so the next one is tried without reading the entries
    // between.
    if (*le && (*le)->timestamp < t) {
      unlockIndexFile(sl);
      continue;
    }
    if (*le && (*le)->timestamp == t) return done(clamp(sl->lastSeq));
    for (uint64_t s = lo + 1; s < sl->lastSeq; s++) {
      auto e = getMsgIndex(sl, s);
      if (!e) return done(base::Unexpected(e.error()));
      if (*e && (*e)->timestamp >= t) return done(clamp(s));
    }
    if (*le) return done(clamp(sl->lastSeq));
    unlockIndexFile(sl);  // no usable last entry: look further
  }
  return last + 1;
}

// ---- recovery ----

Error FileMsgStore::recover() {
  std::error_code ec;
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    if (e.is_directory(ec)) continue;
    names.push_back(e.path().filename().string());
  }
  if (ec) return Error::New(fmt::format("unable to list {}: {}", dir_, ec.message()));
  // Sorting by name puts msgs.10.dat before msgs.2.dat, so recoverOneMsgFile may not rely on
  // slices arriving in number order.
  std::sort(names.begin(), names.end());
  auto wrap = [&](const std::string& f, const Error& cause) {
    return Error::New(fmt::format("unable to recover message store for [{}](file: \"{}\"): {}",
                                  channelName_, f, cause.Text()));
  };
  for (const auto& name : names) {
    // Nine characters are the prefix and suffix together. For msgs.12.dat, eleven long, the number
    // is the two characters from position 5.
    if (name.size() < 9 || name.rfind("msgs.", 0) != 0 ||
        name.compare(name.size() - 4, 4, ".dat") != 0)
      continue;
    std::string num = name.substr(5, name.size() - 9);
    int64_t n = 0;
    auto [p, perr] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (num.empty() || perr != std::errc() || p != num.data() + num.size())
      return wrap("", Error::New(fmt::format("message log has an invalid name: {}", name)));
    std::string dname = channelName_ + "/" + name;
    std::string iname = fmt::format("{}/msgs.{}.idx", channelName_, n);
    // Checked before createFile, which would create an empty index and hide that there was none.
    bool useIndex = std::filesystem::exists(fs_->rootDir + "/" + iname, ec);
    auto df = fm_->createFile(dname, kSliceFlags, nullptr);
    if (!df) return wrap(dname, df.error());
    auto xf = fm_->createFile(iname, kSliceFlags, nullptr);
    if (!xf) {
      fm_->unlockFile(df->get());
      return wrap(iname, xf.error());
    }
    auto sl = std::make_shared<fileSlice>();
    sl->file = *df;
    sl->idxFile = *xf;
    sl->lastUsed = nowNanos();
    if (auto err = recoverOneMsgFile(sl, n, useIndex)) return wrap(iname, err);
  }
  if (lastFSlSeq_ > 0) {
    // The slice with the highest number takes new messages. Its data file is opened briefly to set
    // the writer and the write offset to its end.
    setWriteSlice(files_[lastFSlSeq_]);
    auto r = fm_->lockFile(writeSlice_->file.get());
    if (!r) return wrap("", r.error());
    Error err = setFile(writeSlice_.get(), -1);
    fm_->unlockFile(writeSlice_->file.get());
    if (err) return wrap("", err);
    for (auto& [k, sl] : files_) setCloseCallbacks(sl);
    // Has the background task look for idle slices from its first round.
    checkSlices_.store(1);
  }
  return {};
}

// Checks that the index belongs to the data: the record at the last entry's offset must be
// readable and carry that entry's sequence. The checksum is verified here whatever DoCRC says.
Error FileMsgStore::ensureLastMsgAndIndexMatch(fileSlice* sl, uint64_t seq, const msgIndex& idx) {
  osFile* dh = sl->file->handle.get();
  std::string prefix =
      fmt::format("Verification of last message for file \"{}\" failed", sl->file->name);
  if (!dh->Seek(idx.offset, SEEK_SET))
    return Error::New(fmt::format("{}: unable to set position to {}", prefix, idx.offset));
  auto r = readRecord(*dh, tmpMsgBuf_, false, fs_->crc, true, idx.msgSize);
  if (!r) return Error::New(fmt::format("{}: unable to read last record: {}", prefix, r.error()));
  auto m = decodeMsg(tmpMsgBuf_.data(), r->size);
  if (!m) return Error::New(fmt::format("{}: error decoding message: {}", prefix, m.error()));
  if ((*m)->Sequence != seq)
    return Error::New(fmt::format("{}: last message sequence in index is {}, data file is {}",
                                  prefix, seq, (*m)->Sequence));
  return {};
}

// Replays the index (checking its last entry against the data file), or
// rebuilds it from the data file. Records the data file holds past the last
// index entry (a crash between the two writes) get their entries; a record
// torn at the end of the file is cut off there.
Error FileMsgStore::recoverOneMsgFile(const fileSlicePtr& slp, int64_t n, bool useIndex) {
  fileSlice* sl = slp.get();
  osFile* dh = sl->file->handle.get();
  osFile* ih = sl->idxFile->handle.get();
  const CRCTable& crc = fs_->crc;
  int64_t dataPos = 4;  // where the scan of the data file starts
  bool scanned = false;
  Error outcome;
  // A replay that fails halfway has already counted entries; the scan of the data file must start
  // from zero.
  auto resetCounts = [&] {
    sl->firstSeq = sl->lastSeq = 0;
    sl->msgsCount = 0;
    sl->msgsSize = 0;
    sl->firstWrite = 0;
  };
  auto count = [&](uint64_t seq, const msgIndex& mi) {
    if (sl->firstSeq == 0) sl->firstSeq = seq;
    sl->lastSeq = seq;
    sl->msgsCount++;
    sl->msgsSize += mi.msgSize + msgIndexOverhead;
    if (sl->firstWrite == 0) sl->firstWrite = mi.timestamp;
  };
  if (useIndex) {
    if (auto p = ih->Seek(4, SEEK_SET); !p) outcome = p.error();
    bufReader br(ih, readBufFor(ih));
    int64_t pos = 4;
    std::optional<std::pair<uint64_t, msgIndex>> lastEntry;
    char b[msgIndexRecSize];
    while (!outcome) {
      Error err = readFull(br, std::span<char>(b, msgIndexRecSize));
      if (err == base::ErrEOF) break;
      if (err) {
        outcome = err;
        break;
      }
      auto e = readIndexFromBuffer(b, crc, fs_->opts.DoCRC);
      if (!e) {
        // Zeros at the end are cut off and the entries before them stay in use. Other errors make
        // the whole index unusable.
        if (e.error() == PaddedEOFError) outcome = fm_->truncateFile(sl->idxFile.get(), pos);
        else outcome = e.error();
        // The handle is fetched again after truncateFile, in case it was replaced.
        ih = sl->idxFile->handle.get();
        break;
      }
      count(e->first, e->second);
      lastEntry = *e;
      pos += msgIndexRecSize;
    }
    // An index without entries proves nothing about the data, so scanned stays false and the whole
    // data file is read.
    if (!outcome && lastEntry) {
      if (auto err = ensureLastMsgAndIndexMatch(sl, lastEntry->first, lastEntry->second)) {
        logger::Errorf(fs_->log.get(), "%s", err.Text());
        outcome = err;
      } else {
        // The scan resumes right behind the last indexed record: offset 504, size 92 and the
        // 8-byte header give 604.
        dataPos = lastEntry->second.offset + lastEntry->second.msgSize + recordHeaderSize;
        scanned = true;
      }
    }
    if (outcome) {
      logger::Errorf(fs_->log.get(),
                     "Error with index file \"%s\": %s. Truncating and recovering from data file",
                     sl->idxFile->name, outcome.Text());
      // The index must be empty before it is rebuilt, or new entries would follow the bad ones; if
      // it cannot be cut, recovery stops.
      if (auto terr = fm_->truncateFile(sl->idxFile.get(), 4))
        storeFatal(fmt::format(
            "error during recovery of file \"{}\": {}, you need to manually remove index file "
            "\"{}\" (truncate failed with err: {})",
            sl->file->name, outcome.Text(), sl->idxFile->name, terr.Text()));
      ih = sl->idxFile->handle.get();
      resetCounts();
      outcome = {};
    }
  }
  // Scan the data file from dataPos: the whole file without a usable index,
  // or only what lies past the last index entry.
  {
    const bool tail = scanned;
    if (auto p = dh->Seek(dataPos, SEEK_SET); !p) outcome = p.error();
    bufReader br(dh, readBufFor(dh));
    bufWriter iw(ih, kRecoveryIndexBuf);
    int64_t off = dataPos;
    while (!outcome) {
      auto r = readRecord(br, tmpMsgBuf_, false, crc, fs_->opts.DoCRC, 0);
      if (!r) {
        const Error& e = r.error();
        // The file ends exactly between two records, which is the normal way out.
        if (e == base::ErrEOF) break;
        if (e == PaddedEOFError) {
          outcome = fm_->truncateFile(sl->file.get(), off);
        } else if (e == base::ErrUnexpectedEOF && tail) {
          // Past the last index entry: a write torn by a crash, never acknowledged.
          logger::Warnf(fs_->log.get(), "Truncating file \"%s\" at offset %d (record cut short)",
                        sl->file->name, off);
          outcome = fm_->truncateFile(sl->file.get(), off);
        } else {
          outcome = handleUnexpectedEOF(*fs_, e, sl->file.get(), off, false);
        }
        dh = sl->file->handle.get();
        break;
      }
      auto m = decodeMsg(tmpMsgBuf_.data(), r->size);
      if (!m) {
        outcome = handleUnexpectedEOF(*fs_, damaged(m.error().Text()), sl->file.get(), off, false);
        dh = sl->file->handle.get();
        break;
      }
      msgIndex mi{off, (*m)->Timestamp, static_cast<uint32_t>(r->size)};
      // Sequences must rise within a slice, because positions in the index and the backward search
      // depend on it. Zero or a repeated sequence is treated as damage.
      if ((*m)->Sequence == 0 || (sl->lastSeq > 0 && (*m)->Sequence <= sl->lastSeq)) {
        outcome = handleUnexpectedEOF(
            *fs_,
            damaged(fmt::format("sequence {} after {} at offset {}", (*m)->Sequence, sl->lastSeq, off)),
            sl->file.get(), off, false);
        dh = sl->file->handle.get();
        break;
      }
      count((*m)->Sequence, mi);
      char b[msgIndexRecSize];
      addIndex(b, crc, (*m)->Sequence, off, mi.timestamp, mi.msgSize);
      if (auto err = iw.Write(std::string_view(b, msgIndexRecSize))) {
        outcome = err;
        break;
      }
      off += static_cast<int64_t>(r->size + recordHeaderSize);
    }
    // The rebuilt or added entries are written and synced here, independent of DoSync.
    if (!outcome) outcome = iw.Flush();
    if (!outcome) outcome = ih->Sync();
    if (outcome) {
      // A half-built index is deleted so that the next start reads the data file instead of
      // trusting it. An index that was merely being extended is kept.
      if (!tail) {
        fm_->closeLockedFile(sl->idxFile.get());
        fm_->remove(sl->idxFile.get());
        std::error_code ec;
        if (!std::filesystem::remove(sl->idxFile->name, ec) && ec)
          storeFatal(fmt::format(
              "error during recovery of file \"{}\": {}, you need to manually remove index file "
              "\"{}\" (remove failed with err: {})",
              sl->file->name, outcome.Text(), sl->idxFile->name, ec.message()));
      } else {
        fm_->closeLockedFile(sl->idxFile.get());
      }
      fm_->closeLockedFile(sl->file.get());
      return outcome;
    }
  }
  // Files are closed slice by slice, so recovery does not hold descriptors for every slice at
  // once.
  fm_->closeLockedFile(sl->file.get());
  fm_->closeLockedFile(sl->idxFile.get());
  // A slice without messages is not registered and adds nothing to the totals.
  if (sl->msgsCount == 0) {
    fm_->remove(sl->file.get());
    fm_->remove(sl->idxFile.get());
    return {};
  }
  // Taken as minimum and maximum, here and for the slice numbers below, because slices may arrive
  // out of order.
  if (first == 0 || first > sl->firstSeq) first = sl->firstSeq;
  if (last < sl->lastSeq) last = sl->lastSeq;
  totalCount += sl->msgsCount;
  totalBytes += sl->msgsSize;
  files_[n] = slp;
  if (firstFSlSeq_ == 0 || firstFSlSeq_ > n) firstFSlSeq_ = n;
  if (lastFSlSeq_ < n) lastFSlSeq_ = n;
  return {};
}

}  // namespace torvan::broker::server::divo::stores
