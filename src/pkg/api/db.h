// The node's dashboard database: one LMDB file "<dir>/torvan.db" holding the
// last entity groups, the last topology and the two time-bucket maps, so that
// counters, links and charts survive a restart.
//
//   bucket        key                 value (binary form)
//   "topology"    "__last__"          Topology
//   "entities"    "__last__"          map of group name to EntitiesGroup
//   "timebucket"  "__last__"          the channels' TimeBucketsMap
//   "timebucket"  "__last_clients__"  the clients' TimeBucketsMap
//
// Each save replaces its value whole in its own write transaction (a value
// equal to the stored one is left in place, not written again); each
// getter reads and decodes inside one read transaction and returns the
// value exactly as stored. Every transaction runs through base::Blocking.
//
// Safe for concurrent use by many tasks: calls are serialised, and Close
// waits for a transaction under way. After Close (or before Init) every call
// fails without touching the store.
//
// LMDB lets a second process open the same file, so Init takes an exclusive
// flock on the data file, tried for 1 second. The pages of the file that a
// transaction read are not left mapped in the process after it.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "base/error.h"
#include "base/sync.h"
#include "pkg/api/snapshot.h"
#include "pkg/timebucket/timebucket.h"

namespace torvan::pkg::api {

class DB {
 public:
  DB() = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Makes the directory when missing (0700), opens or creates the file
  // (0600) and the three buckets. Requires: called once.
  base::Error Init(const std::string& dir);
  base::Error Close();

  base::Error SaveLastTopology(const Topology& t);
  base::Error SaveLastEntitiesGroup(const std::map<std::string, EntitiesGroup>& groups);
  // Both call Backup of every key first.
  base::Error SaveTimeBucketsChannelsMap(timebucket::TimeBucketsMap& m);
  base::Error SaveTimeBucketsClientsMap(timebucket::TimeBucketsMap& m);
  // The same with the map already encoded (ToBinaryLive).
  base::Error SaveTimeBucketsChannelsBinary(std::string data);
  base::Error SaveTimeBucketsClientsBinary(std::string data);

  base::Result<std::map<std::string, EntitiesGroup>> GetLastEntities();
  base::Result<Topology> GetLastTopology();
  // The stored form: BackupData filled, the live series not yet restored.
  base::Result<timebucket::TimeBucketsMap> GetTimeBucketsChannelsMap();
  base::Result<timebucket::TimeBucketsMap> GetTimeBucketsClientsMap();

  // The file's path ("" before Init).
  const std::string& Path() const { return path_; }
  // Between Init and Close.
  bool IsOpen();

 private:
  struct Env;
  base::Error save(int bucket, const std::string& key, std::string value);
  template <typename T, typename F>
  base::Result<T> get(int bucket, const std::string& key, const char* notFound, F decode);

  base::Mutex mu_;
  Env* env_ = nullptr;  // guarded by mu_
  std::atomic<size_t> entitiesSize_{0}, topologySize_{0};  // the last encodings' sizes
  std::string path_;
};

// The persisted form of a time-bucket map (the BackupData of every key).
std::string ToBinary(const timebucket::TimeBucketsMap& m);
// The bytes ToBinary gives after Backup, read from the live series: the map
// is not changed, and nothing is copied on the way. `sizeHint`: room to
// reserve for the value (the previous one's size, say).
std::string ToBinaryLive(const timebucket::TimeBucketsMap& m, size_t sizeHint = 0);
base::Result<timebucket::TimeBucketsMap> TimeBucketsMapFromBinary(std::string_view data);

}  // namespace torvan::pkg::api
