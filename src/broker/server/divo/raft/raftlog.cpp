/*
 * Keeps raft log entries, stable values and channel IDs in three named LMDB databases of one file.
 * Open locks the file, creates the databases and then builds the optional cipher and cache.
 * Writers pass a callback to one shared transaction runner, which grows the map and runs the
 * callback again when LMDB reports it full; readers copy bytes out of a read-only transaction
 * before ending it. Transactions hold txnMu shared, while growing the map and closing hold it
 * exclusively. The entry cache has its own lock, mu, and is filled after a commit, so it never
 * runs ahead of the file.
 */
#include "broker/server/divo/raft/raftlog.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

// Must stand before the include: msgpack's headers otherwise pull in Boost.
#define MSGPACK_NO_BOOST 1
#include <msgpack.hpp>

#include <fmt/format.h>

namespace torvan::broker::server::divo::raft {

const base::Error ErrLogNotFound = base::Error::New("log not found");
const base::Error ErrKeyNotFound = base::Error::New("not found");
const base::Error ErrLogClosed = base::Error::New("raft log: database not open");

namespace {

// These values index both kDBNames and Env::dbi, so the order of the names must match. A further
// database also means raising both array sizes and the limit given to mdb_env_set_maxdbs.
enum { kLogs = 0, kConf = 1, kChannels = 2 };
constexpr const char* kDBNames[3] = {"logs", "conf", "channels"};
constexpr size_t kInitialMap = size_t{64} << 20;

// A full map is told apart so that the write can grow the map and retry.
const base::Error errMapFull = base::Error::New("raft log: map full");

// A full map comes back as the bare sentinel, without `what`, so that write can recognise it with
// Is; other codes become text.
base::Error mdbError(const char* what, int rc) {
  if (rc == MDB_MAP_FULL) return errMapFull;
  return base::Errorf("raft log: {}: {}", what, mdb_strerror(rc));
}

// Big-endian bytes make LMDB's default bytewise key order equal numeric order, which GetIndex and
// DeleteRange rely on. 258 becomes 00 00 00 00 00 00 01 02; stored little-endian, 256 would sort
// before 1.
struct Key8 {
  unsigned char b[8];
  explicit Key8(uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<unsigned char>(v & 0xff);
  }
  // Points into this object, which must outlive the LMDB call using it.
  MDB_val val() { return MDB_val{8, b}; }
};

// Reverses Key8 but checks no length: bytes past the eighth are ignored, a shorter input gives a
// smaller number (01 02 reads as 258) and an empty one gives 0.
uint64_t be64(const void* p, size_t n) {
  uint64_t v = 0;
  auto* c = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < 8 && i < n; ++i) v = (v << 8) | c[i];
  return v;
}

// Borrows the bytes without copying. The const_cast is there because MDB_val has a plain void
// pointer; mdb_put reads through it and does not write.
MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// The smallest output stream msgpack::packer accepts: it needs just this write method.
struct Buf {
  std::string s;
  void write(const char* p, size_t n) { s.append(p, n); }
};

}  // namespace

// The LMDB handles and the lock descriptor, kept together so that close works from any stage of a
// partial open: a null env or a negative lockFd is skipped.
struct RaftLog::Env {
  MDB_env* env = nullptr;
  MDB_dbi dbi[3] = {};
  int lockFd = -1;
  void close() {
    // The environment goes first, while the flock is still held, so that another opener cannot get
    // the file before LMDB has let go of it.
    if (env) mdb_env_close(env);
    env = nullptr;
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
  }
};

base::Result<std::unique_ptr<RaftLog>> RaftLog::Open(logger::LoggerPtr log, std::string fileName, RaftLogOptions opts) {
  std::unique_ptr<RaftLog> rl(new RaftLog());
  rl->log = std::move(log);
  rl->fileName = std::move(fileName);
  rl->sync = opts.Sync;
  // Stays out of rl->env until the open has succeeded; until then the failure branch below must
  // free it, as rl's destructor does not know of it.
  auto* e = new Env();
  base::Error err = base::Blocking([&]() -> base::Error {
    const std::string& path = rl->fileName;
    // This descriptor exists to carry the flock; LMDB opens the path itself. O_CLOEXEC keeps a
    // program started by exec from inheriting it and holding the lock on.
    e->lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (e->lockFd < 0) return base::Errorf("raft log: open {}: {}", path, std::strerror(errno));
    // Waiting for another holder would hang the node's start: refuse at once.
    if (::flock(e->lockFd, LOCK_EX | LOCK_NB) != 0)
      return base::Errorf("raft log: {} is in use by another process: {}", path, std::strerror(errno));
    int rc = mdb_env_create(&e->env);
    if (rc != 0) return mdbError("create", rc);
    // LMDB takes this setting only before mdb_env_open, and without it named databases cannot be
    // opened.
    mdb_env_set_maxdbs(e->env, 3);
    mdb_env_set_mapsize(e->env, opts.MapSize ? opts.MapSize : kInitialMap);
    // Transactions run on whichever pool thread Blocking picks; entry
    // commits are synced only with Sync (stable values sync explicitly).
    unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | (opts.Sync ? 0 : MDB_NOSYNC);
    rc = mdb_env_open(e->env, path.c_str(), flags, 0600);
    if (rc != 0) return mdbError(("open " + path).c_str(), rc);
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(e->env, nullptr, 0, &txn);
    if (rc != 0) return mdbError("begin", rc);
    // MDB_CREATE needs a write transaction. The handles become usable by later transactions once
    // this one commits, and stay valid until the environment is closed.
    for (int d : {kConf, kLogs, kChannels}) {
      rc = mdb_dbi_open(txn, kDBNames[d], MDB_CREATE, &e->dbi[d]);
      if (rc != 0) {
        mdb_txn_abort(txn);
        return mdbError((std::string("create ") + kDBNames[d]).c_str(), rc);
      }
    }
    rc = mdb_txn_commit(txn);
    if (rc != 0) return mdbError("commit", rc);
    return {};
  });
  // Also covers a failed mdb_env_open, after which LMDB still requires the environment to be
  // closed.
  if (err) {
    base::Blocking([&] { e->close(); });
    delete e;
    return base::Unexpected(err);
  }
  // From here rl owns the environment, so later failures go through Close. GetIndex below needs
  // this assignment to have been made.
  rl->env = e;
  if (opts.Encrypt) {
    auto last = rl->GetIndex(false);
    if (!last) {
      rl->Close();
      return base::Unexpected(last.error());
    }
    auto eds = stores::NewEDStore(opts.EncryptionCipher, opts.EncryptionKey, *last);
    if (!eds) {
      rl->Close();
      return base::Unexpected(eds.error());
    }
    rl->eds = std::move(*eds);
    rl->encryption = true;
    rl->encryptBuf.resize(100);
  }
  // Zero or a negative size leaves hasCache false; the code that takes an index modulo cacheSize
  // checks hasCache first, so it never divides by zero.
  if (opts.LogCacheSize > 0) {
    rl->hasCache = true;
    rl->cacheSize = static_cast<uint64_t>(opts.LogCacheSize);
    rl->cache.assign(rl->cacheSize, nullptr);
  }
  return rl;
}

RaftLog::~RaftLog() { Close(); }

base::Error RaftLog::Close() {
  std::lock_guard l(mu);
  if (closed) return {};
  closed = true;
  // Waits for running transactions to end, since LMDB must not be closed under them. Taken while
  // mu is held: code that needs both locks must take mu first, or it can deadlock with this.
  std::lock_guard t(txnMu);
  Env* e = env;
  env = nullptr;
  if (e) {
    base::Blocking([&] { e->close(); });
    delete e;
  }
  if (eds) eds->Close();
  cache.clear();
  return {};
}

// Because of the retry, fn can run several times for one call, each time in a fresh transaction
// after the former one was dropped. It must therefore build its work anew and leave no effects
// outside the transaction that a second run would spoil.
base::Error RaftLog::write(const char* what, const std::function<base::Error(void*)>& fn, bool forceSync) {
  for (int attempt = 0;; ++attempt) {
    int full = 0;
    base::Error err;
    {
      // Shared although this is a writer: LMDB itself queues writers, and this lock just keeps the
      // map from being resized or closed meanwhile.
      std::shared_lock t(txnMu);
      if (!env) return ErrLogClosed;
      Env* e = env;
      err = base::Blocking([&]() -> base::Error {
        MDB_txn* txn = nullptr;
        int rc = mdb_txn_begin(e->env, nullptr, 0, &txn);
        if (rc != 0) return mdbError("begin", rc);
        base::Error ferr = fn(txn);
        if (ferr) {
          mdb_txn_abort(txn);
          if (ferr.Is(errMapFull)) full = 1;
          return ferr;
        }
        rc = mdb_txn_commit(txn);
        // The map can also run out at commit, when LMDB writes its remaining pages, so both places
        // set the flag.
        if (rc == MDB_MAP_FULL) full = 1;
        if (rc != 0) return mdbError("commit", rc);
        // With Sync on, the commit has already flushed. Otherwise the 1 forces a flush despite
        // MDB_NOSYNC, which also brings earlier unsynced entry commits to disk. On failure here
        // the commit itself stays in place although the caller gets an error.
        if (forceSync && !sync) {
          rc = mdb_env_sync(e->env, 1);
          if (rc != 0) return mdbError("sync", rc);
        }
        return {};
      });
    }
    // Attempts count from 0, so one call makes at most 21 runs with 20 doublings between them.
    // Starting from 64 MiB, the first retries see 128 and then 256 MiB.
    if (!err || !full || attempt >= 20) {
      if (err) return base::Errorf("{}: {}", what, err.Text());
      return {};
    }
    // The map is full: grow it while no transaction is open, then write again.
    std::lock_guard t(txnMu);
    // The shared lock was released before the exclusive one was taken, so Close may have run in
    // between.
    if (!env) return ErrLogClosed;
    Env* e = env;
    int rc = base::Blocking([&] {
      MDB_envinfo info;
      mdb_env_info(e->env, &info);
      return mdb_env_set_mapsize(e->env, info.me_mapsize * 2);
    });
    if (rc != 0) return mdbError("grow map", rc);
  }
}

base::Result<uint64_t> RaftLog::GetIndex(bool first) {
  std::shared_lock t(txnMu);
  if (!env) return base::Unexpected(ErrLogClosed);
  Env* e = env;
  return base::Blocking([&]() -> base::Result<uint64_t> {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(e->env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return base::Unexpected(mdbError("begin", rc));
    MDB_cursor* cur = nullptr;
    rc = mdb_cursor_open(txn, e->dbi[kLogs], &cur);
    if (rc != 0) {
      mdb_txn_abort(txn);
      return base::Unexpected(mdbError("cursor", rc));
    }
    MDB_val k{}, v{};
    rc = mdb_cursor_get(cur, &k, &v, first ? MDB_FIRST : MDB_LAST);
    // The key points into the map and must be read before the transaction ends. An empty log gives
    // MDB_NOTFOUND and so index 0, which is not treated as an error.
    uint64_t idx = rc == 0 ? be64(k.mv_data, k.mv_size) : 0;
    // Ending a read-only transaction does not free its cursors, so this one is closed by hand.
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    if (rc != 0 && rc != MDB_NOTFOUND) return base::Unexpected(mdbError("index", rc));
    return idx;
  });
}

// Must run inside the write transaction, because sealing uses the shared encryptBuf. The field
// order here is the one decode reads by position.
base::Result<std::string> RaftLog::encode(const LogEntry& e) {
  if (testEncodeFault)
    if (base::Error err = testEncodeFault(e)) return base::Unexpected(err);
  std::string_view data = e.Data;
  if (encryption && e.Type == LogCommand && !e.Data.empty()) {
    auto sealed = eds->Encrypt(encryptBuf, e.Data);
    if (!sealed) return base::Unexpected(sealed.error());
    data = *sealed;
  }
  Buf b;
  // The 48 covers the framing at its largest: 1 byte for the array, 9 each for index, term and
  // time, 2 for the type and 5 for each of the two binary headers, 40 in all.
  b.s.reserve(data.size() + e.Extensions.size() + 48);
  msgpack::packer<Buf> pk(b);
  pk.pack_array(6);
  pk.pack_uint64(e.Index);
  pk.pack_uint64(e.Term);
  pk.pack_uint8(e.Type);
  pk.pack_bin(static_cast<uint32_t>(data.size()));
  pk.pack_bin_body(data.data(), static_cast<uint32_t>(data.size()));
  pk.pack_bin(static_cast<uint32_t>(e.Extensions.size()));
  pk.pack_bin_body(e.Extensions.data(), static_cast<uint32_t>(e.Extensions.size()));
  pk.pack_int64(e.AppendedAt);
  // A member of a local is not moved implicitly, so without std::move the whole buffer would be
  // copied.
  return std::move(b.s);
}

// Checks each field's type before use and turns whatever msgpack throws, for example on truncated
// bytes, into an error. Elements beyond the sixth are ignored.
base::Result<LogEntryPtr> RaftLog::decode(std::string_view bytes) const {
  auto out = std::make_shared<LogEntry>();
  try {
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
    const msgpack::object& o = oh.get();
    if (o.type != msgpack::type::ARRAY || o.via.array.size < 6) return base::Unexpected(base::Error::New("raft log: malformed entry"));
    const msgpack::object* f = o.via.array.ptr;
    auto uint = [](const msgpack::object& x) -> std::optional<uint64_t> {
      if (x.type != msgpack::type::POSITIVE_INTEGER) return std::nullopt;
      return x.via.u64;
    };
    // Strings and nil are accepted besides binary; nil reads as empty.
    auto bin = [](const msgpack::object& x) -> std::optional<std::string> {
      if (x.type == msgpack::type::BIN) return std::string(x.via.bin.ptr, x.via.bin.size);
      if (x.type == msgpack::type::STR) return std::string(x.via.str.ptr, x.via.str.size);
      if (x.type == msgpack::type::NIL) return std::string();
      return std::nullopt;
    };
    auto idx = uint(f[0]), term = uint(f[1]), type = uint(f[2]);
    auto data = bin(f[3]), ext = bin(f[4]);
    int64_t at = 0;
    // msgpack unpacks a non-negative integer as POSITIVE_INTEGER even when it was packed as
    // signed, so both kinds occur here. A value above INT64_MAX is refused rather than wrapped to
    // a negative time.
    if (f[5].type == msgpack::type::POSITIVE_INTEGER && f[5].via.u64 <= INT64_MAX)
      at = static_cast<int64_t>(f[5].via.u64);
    else if (f[5].type == msgpack::type::NEGATIVE_INTEGER)
      at = f[5].via.i64;
    else
      return base::Unexpected(base::Error::New("raft log: malformed entry"));
    // The limit on type keeps the cast to uint8_t below from cutting it: 256 would otherwise turn
    // into 0, a command entry.
    if (!idx || !term || !type || *type > 255 || !data || !ext)
      return base::Unexpected(base::Error::New("raft log: malformed entry"));
    out->Index = *idx;
    out->Term = *term;
    out->Type = static_cast<uint8_t>(*type);
    out->Data = std::move(*data);
    out->Extensions = std::move(*ext);
    out->AppendedAt = at;
  } catch (const std::exception& ex) {
    return base::Unexpected(base::Errorf("raft log: malformed entry: {}", ex.what()));
  }
  if (encryption && out->Type == LogCommand && !out->Data.empty()) {
    // Gets a fresh string rather than encryptBuf, since reads can run beside the writer that is
    // using that buffer.
    auto opened = eds->Decrypt(std::string(), out->Data);
    if (!opened) return base::Unexpected(opened.error());
    out->Data = std::move(*opened);
  }
  return LogEntryPtr(std::move(out));
}

// Tries the cache under mu, releases it, then reads the file under txnMu. An entry read from the
// file is not put into the cache.
base::Result<LogEntryPtr> RaftLog::GetLog(uint64_t index) {
  {
    std::shared_lock r(mu);
    if (closed) return base::Unexpected(ErrLogClosed);
    if (hasCache) {
      // Indexes that differ by a multiple of cacheSize share a slot: with 512 slots, 518 and 1030
      // both map to 6. The stored Index decides whether it is a hit.
      const LogEntryPtr& c = cache[index % cacheSize];
      if (c && c->Index == index) return c;
    }
  }
  std::string bytes;
  {
    std::shared_lock t(txnMu);
    if (!env) return base::Unexpected(ErrLogClosed);
    Env* e = env;
    base::Error err = base::Blocking([&]() -> base::Error {
      MDB_txn* txn = nullptr;
      int rc = mdb_txn_begin(e->env, nullptr, MDB_RDONLY, &txn);
      if (rc != 0) return mdbError("begin", rc);
      Key8 key(index);
      MDB_val k = key.val(), v{};
      rc = mdb_get(txn, e->dbi[kLogs], &k, &v);
      // Copied because the value points into the map and is valid only until the transaction ends;
      // decoding can then run without the lock.
      if (rc == 0) bytes.assign(static_cast<const char*>(v.mv_data), v.mv_size);
      mdb_txn_abort(txn);
      if (rc == MDB_NOTFOUND) return ErrLogNotFound;
      if (rc != 0) return mdbError("get log", rc);
      return {};
    });
    if (err) return base::Unexpected(err);
  }
  return decode(bytes);
}

// The pointers must not be null, as they are dereferenced unchecked. An index already stored is
// overwritten, and no check is made that indexes follow on from each other.
base::Error RaftLog::StoreLogs(std::span<const LogEntryPtr> entries) {
  {
    std::shared_lock r(mu);
    if (closed) return ErrLogClosed;
  }
  if (entries.empty()) return {};
  // Encoding (and sealing into the one encryptBuf) happens inside the write
  // transaction, which LMDB admits one at a time.
  base::Error err = write("store logs", [&](void* t) -> base::Error {
    auto* txn = static_cast<MDB_txn*>(t);
    for (const LogEntryPtr& e : entries) {
      // Runs again for each entry when write retries after a full map, so an entry may be sealed
      // more than once.
      auto bytes = encode(*e);
      if (!bytes) return bytes.error();
      Key8 key(e->Index);
      MDB_val k = key.val(), v = val(*bytes);
      int rc = mdb_put(txn, env->dbi[kLogs], &k, &v, 0);
      if (rc != 0) return mdbError("put", rc);
    }
    return {};
  });
  if (err) return err;
  // Filled after the commit, so that a failed batch leaves no trace in the cache. If the batch is
  // longer than the ring, later entries replace earlier ones.
  if (hasCache) {
    std::lock_guard w(mu);
    if (!closed)
      for (const LogEntryPtr& e : entries) cache[e->Index % cacheSize] = e;
  }
  return {};
}

void RaftLog::resetCache() {
  std::lock_guard w(mu);
  if (hasCache && !closed) cache.assign(cacheSize, nullptr);
}

// Both bounds are inclusive. With min above max, the first key found is already past max and
// nothing is deleted.
base::Error RaftLog::DeleteRange(uint64_t min, uint64_t max) {
  // The whole ring is dropped before the transaction, so it is emptied even if the deletion then
  // fails; reads go to the file until new entries are stored.
  resetCache();
  logger::Noticef(log.get(), "Deleting raft logs from %d to %d", min, max);
  auto start = std::chrono::steady_clock::now();
  base::Error err = write("delete range", [&](void* t) -> base::Error {
    auto* txn = static_cast<MDB_txn*>(t);
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, env->dbi[kLogs], &cur);
    if (rc != 0) return mdbError("cursor", rc);
    Key8 from(min);
    MDB_val k = from.val(), v{};
    // Finds the first key at or above min, so min itself need not exist. With 5, 7 and 9 stored,
    // deleting 6 to 8 lands on 7, removes it, then lands on 9 and stops.
    rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    while (rc == 0 && be64(k.mv_data, k.mv_size) <= max) {
      rc = mdb_cursor_del(cur, 0);
      if (rc != 0) break;
      // Seek again: once the last entry is gone the cursor has no current
      // position (EINVAL), not MDB_NOTFOUND.
      k = from.val();
      rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    }
    mdb_cursor_close(cur);
    // The loop ends with 0 when a key above max remains, or MDB_NOTFOUND when none is left; both
    // are success.
    if (rc != 0 && rc != MDB_NOTFOUND) return mdbError("delete", rc);
    return {};
  });
  // Measured and logged whether or not the deletion succeeded; the error itself goes to the
  // caller.
  auto took = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  if (took <= std::chrono::seconds(2))
    logger::Noticef(log.get(), "Deletion took %s", took);
  else
    logger::Errorf(log.get(), "Deletion took %s", took);
  return err;
}

// Replaces an existing value. The closing `true` makes write flush to disk before returning, even
// with Sync off. LMDB refuses an empty key, which comes back as an error.
base::Error RaftLog::Set(std::string_view key, std::string_view value) {
  return write("set", [&](void* t) -> base::Error {
    MDB_val k = val(key), v = val(value);
    int rc = mdb_put(static_cast<MDB_txn*>(t), env->dbi[kConf], &k, &v, 0);
    return rc == 0 ? base::Error() : mdbError("put", rc);
  }, true);
}

base::Error RaftLog::SetUint64(std::string_view key, uint64_t v) {
  Key8 b(v);
  // The view points at the local b, which lives until Set has finished its transaction.
  return Set(key, std::string_view(reinterpret_cast<const char*>(b.b), 8));
}

namespace {
// Callers must hold txnMu shared throughout, so that the environment is not closed or resized
// during the read. The value is copied out before the transaction ends.
base::Result<std::string> getFrom(MDB_env* env, MDB_dbi dbi, std::string_view key) {
  return base::Blocking([&]() -> base::Result<std::string> {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return base::Unexpected(mdbError("begin", rc));
    MDB_val k = val(key), v{};
    rc = mdb_get(txn, dbi, &k, &v);
    std::string out;
    if (rc == 0) out.assign(static_cast<const char*>(v.mv_data), v.mv_size);
    mdb_txn_abort(txn);
    if (rc == MDB_NOTFOUND) return base::Unexpected(ErrKeyNotFound);
    if (rc != 0) return base::Unexpected(mdbError("get", rc));
    return out;
  });
}
}  // namespace

base::Result<std::string> RaftLog::Get(std::string_view key) {
  std::shared_lock t(txnMu);
  if (!env) return base::Unexpected(ErrLogClosed);
  return getFrom(env->env, env->dbi[kConf], key);
}

// The stored length is not checked: a value written by Set with fewer than 8 bytes still yields a
// number, and an empty one yields 0.
base::Result<uint64_t> RaftLog::GetUint64(std::string_view key) {
  auto v = Get(key);
  if (!v) return base::Unexpected(v.error());
  return be64(v->data(), v->size());
}

// Not forced to disk, unlike Set: this commit follows the Sync option. An existing ID for the name
// is replaced.
base::Error RaftLog::SetChannelID(std::string_view name, uint64_t id) {
  Key8 b(id);
  return write("set channel ID", [&](void* t) -> base::Error {
    MDB_val k = val(name), v = b.val();
    int rc = mdb_put(static_cast<MDB_txn*>(t), env->dbi[kChannels], &k, &v, 0);
    return rc == 0 ? base::Error() : mdbError("put", rc);
  });
}

base::Result<uint64_t> RaftLog::GetChannelID(std::string_view name) {
  std::shared_lock t(txnMu);
  if (!env) return base::Unexpected(ErrLogClosed);
  auto v = getFrom(env->env, env->dbi[kChannels], name);
  if (!v) {
    // A stored ID of 0 would look the same as an absent name to the caller.
    if (v.error().Is(ErrKeyNotFound)) return uint64_t{0};
    return base::Unexpected(v.error());
  }
  return be64(v->data(), v->size());
}

base::Error RaftLog::DeleteChannelID(std::string_view name) {
  return write("delete channel ID", [&](void* t) -> base::Error {
    MDB_val k = val(name);
    int rc = mdb_del(static_cast<MDB_txn*>(t), env->dbi[kChannels], &k, nullptr);
    // A missing name counts as success, so deleting twice does no harm.
    return rc == 0 || rc == MDB_NOTFOUND ? base::Error() : mdbError("delete", rc);
  });
}

}  // namespace torvan::broker::server::divo::raft
