// The file message store's limits, expiry and background task: removal of
// the oldest messages beyond the count and byte limits (never the newest),
// removal of messages past the maximum age, removal (or archiving) of slices
// whose messages are all gone, and the per-channel task that keeps the
// store's clock, closes idle slice files, shrinks the write buffer, evicts the
// message cache and syncs periodically.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.h"
#include "broker/server/divo/stores/filestore_msgs.h"
#include "broker/server/divo/util/util.h"

extern char** environ;

namespace torvan::broker::server::divo::stores {

namespace {
constexpr const char* kEncryptionKeyVar = "RIVU_STREAMING_ENCRYPTION_KEY";
}

// ---- limits ----

Error FileMsgStore::enforceLimits(bool report, bool lockFiles) {
  // A limit of zero or less is switched off, so the cast of MaxBytes to unsigned is reached with a
  // positive value.
  auto over = [&] {
    return (limits.MaxMsgs > 0 && totalCount > limits.MaxMsgs) ||
           (limits.MaxBytes > 0 && totalBytes > static_cast<uint64_t>(limits.MaxBytes));
  };
  // At least one message stays: with MaxBytes 10 and a single 100-byte message, over() is true but
  // totalCount is 1, so nothing is removed.
  while (totalCount > 1 && first <= last && over()) {
    if (auto err = removeFirstMsg(nullptr, lockFiles)) {
      logger::Errorf(log.get(), "Unable to remove first message: %s", err);
      return {};
    }
    // hitLimit makes this one warning per store, however many messages go afterwards; Empty()
    // clears it.
    if (report && !hitLimit) {
      hitLimit = true;
      logger::Warnf(log.get(),
                    "Reached limits for store %s (msgs=%d/%d bytes=%s/%s), dropping old messages "
                    "to make room for new ones",
                    base::Quote(subject), totalCount, limits.MaxMsgs,
                    util::FriendlyBytes(static_cast<int64_t>(totalBytes)),
                    util::FriendlyBytes(limits.MaxBytes));
    }
  }
  return {};
}

// Moves first on without touching the counters. Once the last message is gone, first is last + 1,
// which is how an emptied store is told from one that never held a message (first is 0).
void FileMsgStore::skipMissingMsg() {
  first++;
  firstMsg_.reset();
  if (last < first) lastMsg_.reset();
}

// With an entry, the caller has already read it and the index file is not touched here. Without
// one, the entry of the first slice's firstSeq is looked up. A null entry means a sequence without
// a record: first moves on and the totals stay as they are.
Error FileMsgStore::removeFirstMsg(const msgIndex* entry, bool lockFile) {
  auto it = files_.find(firstFSlSeq_);
  if (it == files_.end()) return Error::New("no first slice");
  fileSlicePtr hold = it->second;
  fileSlice* sl = hold.get();
  std::optional<msgIndex> mi;
  if (entry) {
    mi = *entry;
  } else {
    // Store calls in with the write slice's files held and lockFile false, so the index is taken
    // here just for an older slice.
    const bool take = lockFile || sl != writeSlice_.get();
    if (take) {
      if (auto err = lockIndexFile(sl)) return err;
    }
    auto r = getMsgIndex(sl, sl->firstSeq);
    if (take) unlockIndexFile(sl);
    if (!r) return r.error();
    first = sl->firstSeq;
    mi = *r;
  }
  if (mi) {
    // rmCount and firstSeq rise together, so firstSeq - rmCount stays fixed and readMsgIndex can
    // still turn a sequence into a file position. msgsCount is not lowered; the slice is used up
    // when rmCount reaches it.
    sl->rmCount++;
    totalCount--;
    totalBytes -= mi->msgSize + msgIndexOverhead;
    skipMissingMsg();
    // The sole remaining slice is kept even when used up, because new messages are still appended
    // to it.
    if (sl->msgsCount == sl->rmCount && files_.size() > 1) {
      removeFirstSlice();
      return {};
    }
  } else {
    skipMissingMsg();
  }
  sl->firstSeq = first;
  return {};
}

void FileMsgStore::removeFirstSlice() {
  auto it = files_.find(firstFSlSeq_);
  if (it == files_.end()) storeFatal("Removed last slice!");
  fileSlicePtr sl = it->second;
  // Both files are closed and taken out of the files manager before their names change or vanish
  // on disk.
  for (file* f : {sl->file.get(), sl->idxFile.get()}) {
    fm_->closeLockedOrOpenedFile(f);
    fm_->remove(f);
  }
  const std::string dat = sl->file->name, idx = sl->idxFile->name;
  const std::string& script = fs_->opts.SliceArchiveScript;
  bool removeBoth = true;
  if (!script.empty()) {
    const std::string datBak = dat + ".bak", idxBak = idx + ".bak";
    if (std::rename(dat.c_str(), datBak.c_str()) == 0) {
      // From here the archive branch owns both files. If the data file cannot be renamed, the flag
      // stays true and the slice is simply deleted.
      removeBoth = false;
      if (std::rename(idx.c_str(), idxBak.c_str()) != 0) {
        std::remove(datBak.c_str());
        std::remove(idx.c_str());
      } else {
        // Counted before the task starts, so the wait in Close() includes it. The task works on
        // copies of the names and touches nothing of the store but this counter.
        allDone_.Add(1);
        LoggerPtr l = log;
        std::string channel = subject;
        base::WaitGroup* done = &allDone_;
        base::Go([l, script, channel, datBak, idxBak, done] {
          auto [err, out] = runArchiveScript(script, {channel, datBak, idxBak});
          if (err)
            logger::Noticef(l.get(), "Error invoking archive script %s: %s (output=%s)",
                            base::Quote(script), err, out);
          else
            logger::Noticef(l.get(), "Output of archive script for %s (%s and %s): %s", channel,
                            datBak, idxBak, out);
          done->Done();
        });
      }
    }
  }
  if (removeBoth) {
    std::remove(dat.c_str());
    std::remove(idx.c_str());
  }
  files_.erase(it);
  while (firstFSlSeq_ < lastFSlSeq_ && !files_.contains(firstFSlSeq_)) firstFSlSeq_++;
  if (firstFSlSeq_ > lastFSlSeq_ || files_.empty()) storeFatal("Removed last slice!");
}

// Compares addresses and does not dereference sl. expireMsgs needs this because removeFirstMsg may
// have dropped the slice and closed its files, which must then not be unlocked.
bool FileMsgStore::hasSlice(const fileSlice* sl) const {
  for (const auto& [n, s] : files_)
    if (s.get() == sl) return true;
  return false;
}

// ---- expiry ----

int64_t FileMsgStore::expireMsgs(int64_t now, int64_t maxAge) {
  // The caller holds mu. The result is the time at which the next message expires, or 0 when there
  // is nothing to wait for; expiration_ holds the same value.
  if (first == 0) {
    expiration_ = 0;
    return 0;
  }
  fileSlicePtr cur;  // its index file is held while set and still a slice
  auto giveBack = [&] {
    if (cur && hasSlice(cur.get())) unlockIndexFile(cur.get());
    cur.reset();
  };
  for (;;) {
    if (last < first) {
      expiration_ = 0;
      break;
    }
    if (!cur || cur->lastSeq < first || !hasSlice(cur.get())) {
      giveBack();
      // No slice covers first when it falls between two slices; the walk then jumps to the start
      // of the oldest one.
      fileSlice* sl = getFileSliceForSeq(first);
      if (!sl) {
        auto it = files_.find(firstFSlSeq_);
        if (it != files_.end()) {
          sl = it->second.get();
          first = sl->firstSeq;
        }
      }
      if (sl) {
        for (auto& [n, s] : files_)
          if (s.get() == sl) cur = s;
        // The old expiration is returned unchanged, so the background task comes back on its next
        // round.
        if (lockIndexFile(cur.get())) {
          cur.reset();
          return expiration_;
        }
      }
    }
    if (!cur) {
      expiration_ = 0;
      break;
    }
    auto r = getMsgIndex(cur.get(), first);
    if (!r) {
      logger::Errorf(log.get(), "Error during expiration: %s", r.error());
      giveBack();
      expiration_ = now + expiryRetryDelay;
      return expiration_;
    }
    if (!*r) {
      logger::Warnf(log.get(), "Skip expiration of missing sequence %d for channel %s", first,
                    base::Quote(subject));
      skipMissingMsg();
      cur->firstSeq = first;
      continue;
    }
    const msgIndex mi = **r;
    // The bound is inclusive: with a maximum age of 5 s, a message stamped at second 100 goes once
    // the clock reads 105.
    if (now - mi.timestamp >= maxAge) {
      removeFirstMsg(&mi, false);
      continue;
    }
    // The walk ends at the first message still young enough, so an older timestamp behind it waits
    // for that message to go.
    expiration_ = mi.timestamp + maxAge;
    break;
  }
  giveBack();
  return expiration_;
}

// ---- background task ----

void FileMsgStore::startBackgroundTask() {
  std::unique_lock g(mu);
  // Counted before the task starts, so Close() cannot miss it. This method takes mu itself; the
  // caller must not hold it.
  allDone_.Add(1);
  timeTick_.store(nowNanos());
  base::Go([this] { backgroundTasks(); });
}

void FileMsgStore::backgroundTasks() {
  int64_t maxAge, expiration, tick, autoSyncPeriod;
  bool hasBuffer;
  {
    std::shared_lock g(mu);
    // The age limit, the sync period and the presence of a buffer are read once and stay fixed for
    // the task's life. The local expiration is refreshed after an expiry run or a wake-up.
    maxAge = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.MaxAge).count();
    expiration = expiration_;
    tick = timeTick_.load();
    autoSyncPeriod = std::chrono::duration_cast<std::chrono::nanoseconds>(fs_->opts.AutoSync).count();
    hasBuffer = bw_ != nullptr;
  }
  int64_t lastCacheCheck = tick, lastBufShrink = tick, lastSync = tick;
  for (;;) {
    const int64_t now = nowNanos();
    // Store, lookup and doLockFiles read this clock instead of the system's, so their times can
    // lag by about one round.
    timeTick_.store(now);
    if (checkSlices_.load() == 1) {
      std::unique_lock g(mu);
      int open = 0;
      for (auto& [n, sl] : files_) {
        // Without a descriptor limit the write slice stays open. A lastUsed of 0 marks a slice
        // whose files were closed here.
        if (!hasFDsLimit_ && sl == writeSlice_) continue;
        if (sl->lastUsed > 0 && now - sl->lastUsed >= idleSliceCloseDelay) {
          sl->lastUsed = 0;
          fm_->closeFileIfOpened(sl->file.get());
          fm_->closeFileIfOpened(sl->idxFile.get());
        } else {
          open++;
        }
      }
      if (open == 0) checkSlices_.store(0);
    }
    if (hasBuffer && now - lastBufShrink >= bufferShrinkPeriod) {
      std::unique_lock g(mu);
      // Both files are held: a flush that fails on the way is undone, which
      // rewrites records and index entries.
      fileSlice* ws = writeSlice_.get();
      if (ws && bw_ && fm_->lockFileIfOpened(ws->file.get())) {
        if (fm_->lockFileIfOpened(ws->idxFile.get())) {
          // A successful shrink returns the writer to use from now on, so writer_ has to follow
          // it.
          auto w = bw_->tryShrinkBuffer(ws->file->handle.get());
          if (w) writer_ = *w;
          else undoFailedWrite(ws);
          fm_->unlockFile(ws->idxFile.get());
        }
        fm_->unlockFile(ws->file.get());
      }
      lastBufShrink = now;
    }
    if (maxAge > 0 && expiration > 0 && now >= expiration) {
      std::unique_lock g(mu);
      expiration = expireMsgs(now, maxAge);
    }
    if (now >= lastCacheCheck + cacheEntryTTL) {
      // Read without mu, so rounds with an empty cache do not disturb the store's lock.
      if (cache_.tryEvict.load() == 1) {
        std::unique_lock g(mu);
        cache_.evict(now);
      }
      lastCacheCheck = now;
    }
    if (autoSyncPeriod > 0 && now >= lastSync + autoSyncPeriod) {
      autoSync();
      lastSync = now;
    }
    base::Chan<bool>::RecvCase done(bkgTasksDone_), wake(bkgTasksWake_);
    int r = base::Select({&done, &wake},
                         {.deadline = base::Now() + std::chrono::nanoseconds(backgroundTickPeriod)});
    if (r == 0) {
      allDone_.Done();
      return;
    }
    // Store sends a wake-up when a new first message sets expiration_. Without the reload, a local
    // value of 0 would keep that message from expiring.
    if (r == 1) {
      std::shared_lock g(mu);
      expiration = expiration_;
    }
  }
}

void FileMsgStore::autoSync() {
  std::unique_lock g(mu);
  // needSync_ is cleared by flush once both files are synced, so a failed attempt is repeated in
  // the next period. The forced flush syncs even with DoSync off.
  if (!needSync_ || closed || !writeSlice_) return;
  fileSlice* sl = writeSlice_.get();
  if (lockFiles(sl)) return;
  (void)flush(sl, true);
  unlockFiles(sl);
}

// ---- archive script ----

std::pair<Error, std::string> runArchiveScript(const std::string& script,
                                               const std::vector<std::string>& args) {
  std::vector<std::string> envs;
  // The equals sign keeps variables whose names merely begin with the same text.
  const std::string skip = std::string(kEncryptionKeyVar) + "=";
  for (char** e = environ; e && *e; e++)
    if (std::strncmp(*e, skip.c_str(), skip.size()) != 0) envs.emplace_back(*e);
  // These hold pointers into envs, prog and argStore, which must not change or go away until the
  // spawn has returned.
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = script;
  std::vector<std::string> argStore = args;
  argv.push_back(prog.data());
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the script; the copies made on descriptors 1 and 2
  // do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {sysError("pipe", script, errno), ""};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = 0;
  // Failures come back as the result, not in errno, and the program is not searched for in PATH.
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {sysError("fork/exec", script, rc), ""};
  }
  std::string out;
  size_t dropped = 0;
  base::Blocking([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Reading goes on past the cap so that the script does not block on a full pipe. With 100
      // bytes of room left and 4096 read, 100 are kept and 3996 counted as dropped.
      size_t keep = std::min(static_cast<size_t>(n), archiveOutputMax - std::min(archiveOutputMax, out.size()));
      out.append(buf, keep);
      dropped += static_cast<size_t>(n) - keep;
    }
  });
  ::close(fds[0]);
  int status = 0;
  base::Blocking([&] {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (dropped > 0) out += fmt::format("... ({} more bytes)", dropped);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {Error(), out};
  if (WIFEXITED(status))
    return {Error::New(fmt::format("exit status {}", WEXITSTATUS(status))), out};
  if (WIFSIGNALED(status))
    return {Error::New(fmt::format("signal: {}", strsignal(WTERMSIG(status)))), out};
  return {Error::New("archive script failed"), out};
}

}  // namespace torvan::broker::server::divo::stores
