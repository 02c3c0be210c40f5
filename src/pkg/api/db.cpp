#include "pkg/api/db.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/api/msgpack_codec.h"

namespace torvan::pkg::api {

namespace {

enum Bucket { kTopology = 0, kTimebucket = 1, kEntities = 2 };
const char* const kBucketNames[] = {"topology", "timebucket", "entities"};

const base::Error ErrNotOpen = base::Error::New("database not open");
const base::Error ErrTimeout = base::Error::New("timeout", base::Error::kTimeout);

base::Error mdbError(std::string_view what, int rc) { return base::Errorf("{}: {}", what, mdb_strerror(rc)); }

// mkdir -p with 0700 for every directory it makes.
base::Error makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return {};  // the open reports what remains
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Errorf("mkdir {}: {}", part, std::strerror(errno));
  }
  return {};
}

int64_t ns(timebucket::Time t) { return t.time_since_epoch().count(); }
timebucket::Time fromNs(int64_t v) { return timebucket::Time{} + std::chrono::nanoseconds(v); }

}  // namespace

struct DB::Env {
  MDB_env* env = nullptr;
  MDB_dbi dbi[3] = {};
  int lockFd = -1;  // the data file itself
  // LMDB's read-only mapping of the data file (found by findMap), or null.
  std::pair<void*, size_t> map{nullptr, 0};
};

namespace {
// LMDB does not tell where it mapped the file (its info gives an address
// only for fixed maps), so the mapping is looked up in /proc/self/maps by
// the file's device and inode. Called after the open and after the map
// grows (LMDB maps it afresh).
std::pair<void*, size_t> findMap(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {nullptr, 0};
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return {nullptr, 0};
  std::pair<void*, size_t> found{nullptr, 0};
  char line[4096 + 256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long start, end, inode;
    unsigned major, minor;
    if (std::sscanf(line, "%lx-%lx %*s %*s %x:%x %lu", &start, &end, &major, &minor, &inode) != 5) continue;
    if (inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && end > start) {
      found = {reinterpret_cast<void*>(start), end - start};
      break;
    }
  }
  std::fclose(f);
  return found;
}

// Gives the pages of the file that a transaction read back to the page
// cache. LMDB reads the file through a read-only shared mapping, and every
// page a transaction looked at stays mapped in this process: as the values
// grow and move to fresh pages, the process's resident set took in, one
// page after another, the whole file. Dropping the mappings loses nothing
// (the pages are clean, the data stays in the file and in the page cache,
// and a later read maps them again). Requires: no transaction is open.
void dropMapped(const std::pair<void*, size_t>& map) {
  if (map.first) (void)::madvise(map.first, map.second, MADV_DONTNEED);
}
}  // namespace

namespace {
// One stream's persisted form with `items` as its exported items (a stored
// stream's, or a live one's buckets).
template <class Stream, class Items>
void packStream(bin::Packer& p, int idx, const Stream& s, const Items& items) {
  p.pack(idx);
  p.pack_array(4);
  p.pack(static_cast<int64_t>(s.Resolution.count())).pack(ns(s.BeginTime)).pack(ns(s.EndTime));
  p.pack_array(static_cast<uint32_t>(items.size()));
  for (const auto& it : items) {
    p.pack_array(5);
    p.pack(ns(it.Timestamp)).pack(it.InMessages).pack(it.OutMessages).pack(it.InVolume).pack(it.OutVolume);
  }
}
}  // namespace

std::string ToBinary(const timebucket::TimeBucketsMap& m) {
  return bin::Encode([&](bin::Packer& p) {
    p.pack_map(static_cast<uint32_t>(m.Channels.size()));
    for (const auto& [key, tb] : m.Channels) {
      p.pack(key);
      p.pack_map(static_cast<uint32_t>(tb.BackupData.size()));
      for (const auto& [idx, s] : tb.BackupData) packStream(p, idx, s, s.ExportedItems);
    }
  });
}

std::string ToBinaryLive(const timebucket::TimeBucketsMap& m, size_t sizeHint) {
  // Backup puts stream i under index i with its buckets as the exported items.
  return bin::Encode(
      [&](bin::Packer& p) {
        p.pack_map(static_cast<uint32_t>(m.Channels.size()));
        for (const auto& [key, tb] : m.Channels) {
          p.pack(key);
          const auto& streams = tb.series.DataStreams;
          p.pack_map(static_cast<uint32_t>(streams.size()));
          for (size_t i = 0; i < streams.size(); ++i) packStream(p, static_cast<int>(i), streams[i], streams[i].buckets);
        }
      },
      sizeHint);
}

base::Result<timebucket::TimeBucketsMap> TimeBucketsMapFromBinary(std::string_view data) {
  return bin::Decode<timebucket::TimeBucketsMap>(data, [](const msgpack::object& o) {
    timebucket::TimeBucketsMap m;
    const auto& keys = bin::Map(o);
    for (uint32_t i = 0; i < keys.size; ++i) {
      timebucket::TimeBuckets tb;
      const auto& streams = bin::Map(keys.ptr[i].val);
      for (uint32_t j = 0; j < streams.size; ++j) {
        int64_t idx = bin::Int(streams.ptr[j].key);
        if (idx < INT32_MIN || idx > INT32_MAX) bin::Fail("stream index out of range");
        const msgpack::object* a = bin::Array(streams.ptr[j].val, 4);
        timebucket::StoredStream s;
        s.Resolution = timebucket::Duration(bin::Int(a[0]));
        s.BeginTime = fromNs(bin::Int(a[1]));
        s.EndTime = fromNs(bin::Int(a[2]));
        const auto& items = bin::List(a[3]);
        s.ExportedItems.reserve(items.size);
        for (uint32_t k = 0; k < items.size; ++k) {
          const msgpack::object* f = bin::Array(items.ptr[k], 5);
          timebucket::TimeBucketItem it;
          it.Timestamp = fromNs(bin::Int(f[0]));
          it.InMessages = bin::Int(f[1]);
          it.OutMessages = bin::Int(f[2]);
          it.InVolume = bin::Int(f[3]);
          it.OutVolume = bin::Int(f[4]);
          s.ExportedItems.push_back(it);
        }
        tb.BackupData.insert_or_assign(static_cast<int>(idx), std::move(s));
      }
      m.Channels.insert_or_assign(bin::Str(keys.ptr[i].key), std::move(tb));
    }
    return m;
  });
}

DB::~DB() { Close(); }

base::Error DB::Init(const std::string& dir) {
  std::lock_guard l(mu_);
  if (env_) return base::Error::New("database already open");
  if (base::Error err = base::Blocking([&] { return makeDirs(dir); })) return err;
  std::string path = dir + "/torvan.db";
  auto* e = new Env();
  base::Error err = base::Blocking([&]() -> base::Error {
    e->lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (e->lockFd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
    // Another process holding the file: try for 1 second, then time out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (::flock(e->lockFd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return base::Errorf("flock {}: {}", path, std::strerror(errno));
      if (std::chrono::steady_clock::now() >= deadline) return ErrTimeout;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int rc = mdb_env_create(&e->env);
    if (rc != 0) return mdbError("mdb_env_create", rc);
    mdb_env_set_maxdbs(e->env, 3);
    mdb_env_set_mapsize(e->env, size_t{8} << 20);
    // Transactions run on whichever pool thread Blocking picks.
    rc = mdb_env_open(e->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
    if (rc != 0) return mdbError("open " + path, rc);
    e->map = findMap(e->lockFd);
    return {};
  });
  if (err) {
    if (e->env) mdb_env_close(e->env);
    if (e->lockFd >= 0) ::close(e->lockFd);
    delete e;
    return err;
  }
  env_ = e;
  path_ = path;
  // Each missing bucket in its own write transaction; on failure the store
  // stays open.
  for (int b : {kTopology, kTimebucket, kEntities}) {
    err = base::Blocking([&]() -> base::Error {
      MDB_txn* txn = nullptr;
      int rc = mdb_txn_begin(e->env, nullptr, 0, &txn);
      if (rc != 0) return mdbError("begin", rc);
      rc = mdb_dbi_open(txn, kBucketNames[b], MDB_CREATE, &e->dbi[b]);
      if (rc != 0) {
        mdb_txn_abort(txn);
        return mdbError(std::string("create bucket ") + kBucketNames[b], rc);
      }
      rc = mdb_txn_commit(txn);
      if (rc != 0) return mdbError("commit", rc);
      return {};
    });
    if (err) return err;
  }
  return {};
}

base::Error DB::Close() {
  std::lock_guard l(mu_);
  if (!env_) return {};
  Env* e = env_;
  env_ = nullptr;
  base::Blocking([&] {
    mdb_env_close(e->env);
    ::close(e->lockFd);
  });
  delete e;
  return {};
}

base::Error DB::save(int bucket, const std::string& key, std::string value) {
  std::lock_guard l(mu_);
  if (!env_) return ErrNotOpen;
  Env* e = env_;
  // The transactions' work; the pages they read go back with it, in the
  // same blocking call.
  auto write = [&]() -> base::Error {
    for (int attempt = 0;; ++attempt) {
      MDB_txn* txn = nullptr;
      int rc = mdb_txn_begin(e->env, nullptr, 0, &txn);
      if (rc != 0) return mdbError("begin", rc);
      MDB_val k{key.size(), const_cast<char*>(key.data())};
      // A value equal to the stored one is not written again: the file
      // holds the same bytes either way, and the write would copy every
      // page of it and sync them.
      MDB_val cur{};
      if (mdb_get(txn, e->dbi[bucket], &k, &cur) == 0 && cur.mv_size == value.size() &&
          std::memcmp(cur.mv_data, value.data(), value.size()) == 0) {
        mdb_txn_abort(txn);
        return {};
      }
      MDB_val v{value.size(), value.data()};
      rc = mdb_put(txn, e->dbi[bucket], &k, &v, 0);
      if (rc == 0) {
        rc = mdb_txn_commit(txn);
      } else {
        mdb_txn_abort(txn);
      }
      if (rc == 0) return {};
      if (rc != MDB_MAP_FULL || attempt >= 16) return mdbError("save", rc);
      // The map is full: grow it (no transaction is open, the lock is held)
      // and write again.
      MDB_envinfo info;
      mdb_env_info(e->env, &info);
      size_t grown = std::max(info.me_mapsize * 2, info.me_mapsize + value.size() * 4);
      rc = mdb_env_set_mapsize(e->env, grown);
      e->map = findMap(e->lockFd);
      if (rc != 0) return mdbError("grow map", rc);
    }
  };
  return base::Blocking([&]() -> base::Error {
    base::Error err = write();
    dropMapped(e->map);
    return err;
  });
}

template <typename T, typename F>
base::Result<T> DB::get(int bucket, const std::string& key, const char* notFound, F decode) {
  std::lock_guard l(mu_);
  if (!env_) return base::Unexpected(ErrNotOpen);
  Env* e = env_;
  return base::Blocking([&]() -> base::Result<T> {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(e->env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return base::Unexpected(mdbError("begin", rc));
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{};
    rc = mdb_get(txn, e->dbi[bucket], &k, &v);
    if (rc != 0) {
      mdb_txn_abort(txn);
      dropMapped(e->map);
      if (rc == MDB_NOTFOUND) return base::Unexpected(base::Error::New(notFound));
      return base::Unexpected(mdbError("read", rc));
    }
    // The bytes live in the map only while the transaction is open.
    const std::string_view bytes(static_cast<const char*>(v.mv_data), v.mv_size);
    base::Result<T> out = decode(bytes);
    mdb_txn_abort(txn);
    dropMapped(e->map);
    return out;
  });
}

// Each encoding starts with room for the size of the previous one.
base::Error DB::SaveLastTopology(const Topology& t) {
  std::string v = t.ToBinary(topologySize_.load(std::memory_order_relaxed));
  topologySize_.store(v.size(), std::memory_order_relaxed);
  return save(kTopology, "__last__", std::move(v));
}

base::Error DB::SaveLastEntitiesGroup(const std::map<std::string, EntitiesGroup>& groups) {
  std::string v = ToBinary(groups, entitiesSize_.load(std::memory_order_relaxed));
  entitiesSize_.store(v.size(), std::memory_order_relaxed);
  return save(kEntities, "__last__", std::move(v));
}

base::Error DB::SaveTimeBucketsChannelsMap(timebucket::TimeBucketsMap& m) {
  m.Backup();
  return save(kTimebucket, "__last__", ToBinary(m));
}

base::Error DB::SaveTimeBucketsClientsMap(timebucket::TimeBucketsMap& m) {
  m.Backup();
  return save(kTimebucket, "__last_clients__", ToBinary(m));
}

base::Error DB::SaveTimeBucketsChannelsBinary(std::string data) {
  return save(kTimebucket, "__last__", std::move(data));
}

base::Error DB::SaveTimeBucketsClientsBinary(std::string data) {
  return save(kTimebucket, "__last_clients__", std::move(data));
}

bool DB::IsOpen() {
  std::lock_guard l(mu_);
  return env_ != nullptr;
}

base::Result<std::map<std::string, EntitiesGroup>> DB::GetLastEntities() {
  return get<std::map<std::string, EntitiesGroup>>(kEntities, "__last__", "last entities not found",
                                                   EntitiesGroupMapFromBinary);
}

base::Result<Topology> DB::GetLastTopology() {
  return get<Topology>(kTopology, "__last__", "last topology not found", TopologyFromBinary);
}

base::Result<timebucket::TimeBucketsMap> DB::GetTimeBucketsChannelsMap() {
  return get<timebucket::TimeBucketsMap>(kTimebucket, "__last__", "last timebucket not found",
                                         TimeBucketsMapFromBinary);
}

base::Result<timebucket::TimeBucketsMap> DB::GetTimeBucketsClientsMap() {
  return get<timebucket::TimeBucketsMap>(kTimebucket, "__last_clients__", "last timebucket not found",
                                         TimeBucketsMapFromBinary);
}

}  // namespace torvan::pkg::api
