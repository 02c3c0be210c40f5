// Key-value buckets kept on streams: every key is one subject under the
// bucket's prefix ("$KV.<bucket>.<key>"), every message on it one revision,
// the newest message the current value; a revision with the header
// "KV-Operation" marks a delete or a purge. A watch delivers the keys'
// values, then an empty marker, then every new revision.
//
//   KeyValueConfig cfg;  cfg.Bucket = "orders";  cfg.History = 5;
//   auto kv = js->CreateKeyValue(&cfg);              // Result<KeyValuePtr>
//   (*kv)->Put("o.1", "new");                         // Result<uint64_t>: the revision
//   auto e = (*kv)->Get("o.1");                       // Result<KeyValueEntryPtr>
//   auto w = (*kv)->WatchAll();  for (;;) { auto u = (*w)->Updates().Recv(); ... }
//
// A handle never changes after it is made and may be used by many tasks at
// once. It refers to its stream context strongly and never owns the
// connection.
//
// Waits: every request ends at the stream context's wait (5 s) or its
// cancellation context. A watch's handler waits while the watch's queue (256
// entries) is full, and gives up once the watch is stopped or its context
// ends; Stop closes the queue once the delivery task has ended. A bucket
// listing waits for its receiver without limit: drain it until it closes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "broker/client/rivu/js.h"
#include "broker/client/rivu/jsapi.h"
#include "broker/client/rivu/subscription.h"

namespace torvan::broker::client::rivu {

// The errors of the key-value layer.
inline const base::Error ErrKeyValueConfigRequired = base::Error::New("rivu: config required");
inline const base::Error ErrInvalidBucketName = base::Error::New("rivu: invalid bucket name");
inline const base::Error ErrInvalidKey = base::Error::New("rivu: invalid key");
inline const base::Error ErrBucketNotFound = base::Error::New("rivu: bucket not found");
inline const base::Error ErrBadBucket = base::Error::New("rivu: bucket not valid key-value store");
inline const base::Error ErrKeyNotFound = base::Error::New("rivu: key not found");
inline const base::Error ErrKeyDeleted = base::Error::New("rivu: key was deleted");
inline const base::Error ErrHistoryToLarge = base::Error::New("rivu: history limited to a max of 64");
inline const base::Error ErrNoKeysFound = base::Error::New("rivu: no keys found");
inline const base::Error ErrNeeds262 = base::Error::New("rivu: key-value requires at least server version 2.6.2");

enum class KeyValueOp : uint8_t { KeyValuePut = 0, KeyValueDelete = 1, KeyValuePurge = 2 };
// "KeyValuePutOp", "KeyValueDeleteOp", "KeyValuePurgeOp", "Unknown Operation".
std::string String(KeyValueOp op);

struct KeyValueConfig {
  std::string Bucket;
  std::string Description;
  int32_t MaxValueSize = 0;  // 0: no limit
  uint8_t History = 0;       // revisions kept per key; 0 means 1; at most 64
  base::Duration TTL{0};     // 0: revisions never expire
  int64_t MaxBytes = 0;      // 0: no limit
  StorageType Storage = StorageType::File;
  int Replicas = 0;  // 0 means 1
  std::optional<rivu::Placement> Placement;
  std::optional<rivu::RePublish> RePublish;
  std::optional<StreamSource> Mirror;  // the bucket mirrors another bucket
  std::vector<StreamSource> Sources;   // the bucket is fed from other buckets
};

// One revision of a key, as read or watched.
class KeyValueEntry {
 public:
  virtual ~KeyValueEntry() = default;
  virtual const std::string& Bucket() const = 0;
  virtual const std::string& Key() const = 0;
  virtual const std::string& Value() const = 0;
  virtual uint64_t Revision() const = 0;
  virtual rivu::Time Created() const = 0;
  // On a watch, the messages still pending behind this one; 0 on a read.
  virtual uint64_t Delta() const = 0;
  virtual KeyValueOp Operation() const = 0;
};
using KeyValueEntryPtr = std::shared_ptr<const KeyValueEntry>;

struct kve final : KeyValueEntry {
  std::string bucket, key, value;
  uint64_t revision = 0, delta = 0;
  rivu::Time created;
  KeyValueOp op = KeyValueOp::KeyValuePut;
  const std::string& Bucket() const override { return bucket; }
  const std::string& Key() const override { return key; }
  const std::string& Value() const override { return value; }
  uint64_t Revision() const override { return revision; }
  rivu::Time Created() const override { return created; }
  uint64_t Delta() const override { return delta; }
  KeyValueOp Operation() const override { return op; }
};

class KeyValueStatus {
 public:
  virtual ~KeyValueStatus() = default;
  virtual std::string Bucket() const = 0;
  virtual uint64_t Values() const = 0;   // stored revisions of all keys together
  virtual int64_t History() const = 0;   // revisions kept per key
  virtual base::Duration TTL() const = 0;
  virtual uint64_t Bytes() const = 0;
  virtual std::string BackingStore() const = 0;  // "RodEvuzar"
};
using KeyValueStatusPtr = std::shared_ptr<const KeyValueStatus>;

class KeyValueBucketStatus final : public KeyValueStatus {
 public:
  KeyValueBucketStatus(rivu::StreamInfo nfo, std::string bucket) : nfo_(std::move(nfo)), bucket_(std::move(bucket)) {}
  std::string Bucket() const override { return bucket_; }
  uint64_t Values() const override { return nfo_.State.Msgs; }
  int64_t History() const override { return nfo_.Config.MaxMsgsPerSubject; }
  base::Duration TTL() const override { return nfo_.Config.MaxAge; }
  uint64_t Bytes() const override { return nfo_.State.Bytes; }
  std::string BackingStore() const override { return "RodEvuzar"; }
  const rivu::StreamInfo& StreamInfo() const { return nfo_; }

 private:
  rivu::StreamInfo nfo_;
  std::string bucket_;
};

// Delete options: a purge writes a purge marker instead of a delete marker.
struct deleteOpts {
  bool purge = false;
};
class DeleteOpt {
 public:
  DeleteOpt() = default;  // skipped
  explicit DeleteOpt(std::function<base::Error(deleteOpts&)> f) : f_(std::move(f)) {}  // deleteOptFn
  base::Error configureDelete(deleteOpts& o) const { return f_ ? f_(o) : base::Error(); }
  explicit operator bool() const { return static_cast<bool>(f_); }

 private:
  std::function<base::Error(deleteOpts&)> f_;
};

// Watch options, fresh for each watch.
struct watchOpts {
  std::optional<base::Context> ctx;  // ends the watch's subscription when done
  bool ignoreDeletes = false;        // delete and purge markers are not delivered
  bool includeHistory = false;       // every stored revision, not only the last of each key
  bool metaOnly = false;             // headers only: delivered entries have empty values
};
class WatchOpt {
 public:
  WatchOpt() = default;  // skipped
  explicit WatchOpt(std::function<base::Error(watchOpts&)> f) : f_(std::move(f)) {}  // watchOptFn
  WatchOpt(const ContextOpt& c);
  base::Error configureWatcher(watchOpts& o) const { return f_ ? f_(o) : base::Error(); }
  explicit operator bool() const { return static_cast<bool>(f_); }

 private:
  std::function<base::Error(watchOpts&)> f_;
};
WatchOpt IgnoreDeletes();
WatchOpt MetaOnly();
WatchOpt IncludeHistory();

// Options of PurgeDeletes: the age past which a marker goes with its key's
// whole history (0: 30 minutes), and a context for its watch.
struct purgeOpts {
  base::Duration dmthr{0};
  std::optional<base::Context> ctx;
};
class PurgeOpt {
 public:
  PurgeOpt() = default;  // skipped
  PurgeOpt(const ContextOpt& c);
  base::Error configurePurge(purgeOpts& o) const { return f_ ? f_(o) : base::Error(); }
  explicit operator bool() const { return static_cast<bool>(f_); }

 private:
  std::function<base::Error(purgeOpts&)> f_;
};

// A running watch. Updates yields entries, one empty entry (the marker) once
// the initial values are through, then every new revision; it closes after
// Stop or the context's end.
class KeyWatcher {
 public:
  virtual ~KeyWatcher() = default;
  virtual std::optional<base::Context> Context() const = 0;
  virtual base::Chan<KeyValueEntryPtr> Updates() const = 0;
  virtual base::Error Stop() = 0;
};
using KeyWatcherPtr = std::shared_ptr<KeyWatcher>;

class KeyValue {
 public:
  virtual ~KeyValue() = default;
  virtual std::string Bucket() const = 0;
  virtual base::Result<KeyValueEntryPtr> Get(std::string_view key) = 0;
  // Revision 0 reads the current value.
  virtual base::Result<KeyValueEntryPtr> GetRevision(std::string_view key, uint64_t revision) = 0;
  virtual base::Result<uint64_t> Put(std::string_view key, std::string_view value) = 0;
  virtual base::Result<uint64_t> PutString(std::string_view key, std::string_view value) = 0;
  // Only when the key has no current value.
  virtual base::Result<uint64_t> Create(std::string_view key, std::string_view value) = 0;
  // Only when the key's last revision is `last` (0: none).
  virtual base::Result<uint64_t> Update(std::string_view key, std::string_view value, uint64_t last) = 0;
  virtual base::Error Delete(std::string_view key, std::vector<DeleteOpt> opts = {}) = 0;
  // A marker that also removes the key's earlier revisions.
  virtual base::Error Purge(std::string_view key, std::vector<DeleteOpt> opts = {}) = 0;
  virtual base::Result<KeyValueStatusPtr> Status() = 0;
  // Keys: one key, or a pattern with "*" (one token) and ">" (the rest).
  virtual base::Result<KeyWatcherPtr> Watch(std::string_view keys, std::vector<WatchOpt> opts = {}) = 0;
  virtual base::Result<KeyWatcherPtr> WatchAll(std::vector<WatchOpt> opts = {}) = 0;
  virtual base::Result<std::vector<std::string>> Keys(std::vector<WatchOpt> opts = {}) = 0;
  // Every stored revision of the key, oldest first, markers included.
  virtual base::Result<std::vector<KeyValueEntryPtr>> History(std::string_view key,
                                                              std::vector<WatchOpt> opts = {}) = 0;
  // Removes delete and purge markers: an old one with its key's history, a
  // young one (younger than the threshold) keeps as the key's only message.
  virtual base::Error PurgeDeletes(std::vector<PurgeOpt> opts = {}) = 0;
};

// The bucket-name and key rules.
bool bucketValid(std::string_view bucket);
bool keyValid(std::string_view key);

// A bucket handle; made by CreateKeyValue, KeyValue and mapStreamToKVS.
class kvs final : public KeyValue {
 public:
  std::string name;
  std::string stream;
  std::string pre;     // reads, watches and updates: "$KV.<bucket>."
  std::string putPre;  // puts, deletes and purges; empty: pre serves
  std::shared_ptr<js> j;
  bool useJSPfx = false;  // write subjects begin with the context's API prefix
  bool useDirect = false;

  std::string Bucket() const override { return name; }
  base::Result<KeyValueEntryPtr> Get(std::string_view key) override;
  base::Result<KeyValueEntryPtr> GetRevision(std::string_view key, uint64_t revision) override;
  base::Result<uint64_t> Put(std::string_view key, std::string_view value) override;
  base::Result<uint64_t> PutString(std::string_view key, std::string_view value) override;
  base::Result<uint64_t> Create(std::string_view key, std::string_view value) override;
  base::Result<uint64_t> Update(std::string_view key, std::string_view value, uint64_t last) override;
  base::Error Delete(std::string_view key, std::vector<DeleteOpt> opts = {}) override;
  base::Error Purge(std::string_view key, std::vector<DeleteOpt> opts = {}) override;
  base::Result<KeyValueStatusPtr> Status() override;
  base::Result<KeyWatcherPtr> Watch(std::string_view keys, std::vector<WatchOpt> opts = {}) override;
  base::Result<KeyWatcherPtr> WatchAll(std::vector<WatchOpt> opts = {}) override;
  base::Result<std::vector<std::string>> Keys(std::vector<WatchOpt> opts = {}) override;
  base::Result<std::vector<KeyValueEntryPtr>> History(std::string_view key, std::vector<WatchOpt> opts = {}) override;
  base::Error PurgeDeletes(std::vector<PurgeOpt> opts = {}) override;

  // The write, update and read subjects of a key.
  std::string writeSubject(std::string_view key) const;
  std::string updateSubject(std::string_view key) const;
  std::string readSubject(std::string_view key) const { return pre + std::string(key); }

  // The entry of a revision (0: the current one); for a marker both the
  // entry and ErrKeyDeleted.
  std::pair<KeyValueEntryPtr, base::Error> get(std::string_view key, uint64_t revision);
};

// The handle of a bucket's stream record.
std::shared_ptr<kvs> mapStreamToKVS(const std::shared_ptr<js>& j, const rivu::StreamInfo& info);

// The stream configuration CreateKeyValue asks for (history checked).
base::Result<StreamConfig> kvStreamConfig(const KeyValueConfig& cfg, bool discardNew);

// Deep comparison of two stream configurations; `rawExisting` is the
// server's JSON of the first, so a list it sent as [] differs from one left
// absent.
bool sameStreamConfig(const StreamConfig& existing, std::string_view rawExisting, const StreamConfig& wanted);

}  // namespace torvan::broker::client::rivu
