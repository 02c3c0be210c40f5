// Object stores kept on a stream: an object's bytes are cut into chunks,
// each one message on the object version's own chunk subject
// ("$O.<store>.C.<nuid>"), and one metadata record per name, a JSON text,
// is the newest message on the name's metadata subject
// ("$O.<store>.M.<base64url of the name>"). Replacing an object writes new
// chunks, then the record, then removes the old chunks.
//
//   ObjectStoreConfig cfg;  cfg.Bucket = "files";
//   auto os = js->CreateObjectStore(&cfg);           // Result<ObjectStorePtr>
//   (*os)->PutString("a.txt", "hello");               // Result<ObjectInfoPtr>
//   auto r = (*os)->Get("a.txt");  (*r)->Read(buf);   // ends with base::ErrEOF
//   (*os)->GetFile("a.txt", "/tmp/a.txt");
//
// A store handle never changes after it is made and may be used by many
// tasks at once; it refers to its stream context strongly.
//
// Waits: Put's chunks are published without waiting, then it waits at most
// the stream context's wait (5 s) for their acknowledgements before the
// record goes out, and as long again for the record's; a put that times out
// on the record leaves its chunks, since its record may still land. A get result's
// Read waits at most 2 s for the next chunk (the pipe's "i/o timeout"), or
// until its context ends; the chunk handler waits until the reader has taken
// each chunk, and fails once the result is closed. A watch's handler waits
// while its queue (32 records) is full and gives up once the watch is
// stopped. Store listings end with their context, 5 s without one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "broker/client/rivu/js.h"
#include "broker/client/rivu/jsapi.h"
#include "broker/client/rivu/kv.h"
#include "broker/client/rivu/msg.h"

namespace torvan::broker::client::rivu {

inline const base::Error ErrNeeds262ObjectStore =
    base::Error::New("rivu: object-store requires at least server version 2.6.2");
inline const base::Error ErrObjectConfigRequired = base::Error::New("rivu: object-store config required");
inline const base::Error ErrInvalidStoreName = base::Error::New("rivu: invalid object-store name");
inline const base::Error ErrNameRequired = base::Error::New("rivu: name is required");
inline const base::Error ErrObjectNotFound = base::Error::New("rivu: object not found");
inline const base::Error ErrBadObjectMeta = base::Error::New("rivu: object-store meta information invalid");
inline const base::Error ErrLinkNotAllowed =
    base::Error::New("rivu: link cannot be set when putting the object in bucket");
inline const base::Error ErrCantGetBucket = base::Error::New("rivu: invalid Get, object is a link to a bucket");
inline const base::Error ErrDigestMismatch = base::Error::New("rivu: received a corrupt object, digests do not match");
inline const base::Error ErrInvalidDigestFormat = base::Error::New("rivu: object digest hash has invalid format");
inline const base::Error ErrObjectRequired = base::Error::New("rivu: object required");
inline const base::Error ErrNoLinkToDeleted = base::Error::New("rivu: not allowed to link to a deleted object");
inline const base::Error ErrNoLinkToLink = base::Error::New("rivu: not allowed to link to another link");
inline const base::Error ErrObjectAlreadyExists = base::Error::New("rivu: an object already exists with that name");
inline const base::Error ErrBucketRequired = base::Error::New("rivu: bucket required");
inline const base::Error ErrBucketMalformed = base::Error::New("rivu: bucket malformed");
inline const base::Error ErrUpdateMetaDeleted = base::Error::New("rivu: cannot update meta for a deleted object");
inline const base::Error ErrNoObjectsFound = base::Error::New("rivu: no objects found");

struct ObjectStoreConfig {
  std::string Bucket;
  std::string Description;
  base::Duration TTL{0};  // 0: never expire
  int64_t MaxBytes = 0;   // 0: no limit
  StorageType Storage = StorageType::File;
  int Replicas = 0;  // 0 means 1
  std::optional<rivu::Placement> Placement;
};

// A link to an object of a store, or (no Name) to a whole store.
struct ObjectLink {
  std::string Bucket;
  std::string Name;
};

struct ObjectMetaOptions {
  std::optional<ObjectLink> Link;
  uint32_t ChunkSize = 0;  // 0: 128 KiB
};

struct ObjectMeta {
  std::string Name;
  std::string Description;
  std::optional<rivu::Header> Headers;
  std::shared_ptr<ObjectMetaOptions> Opts;
};

struct ObjectInfo : ObjectMeta {
  std::string Bucket;
  std::string NUID;
  uint64_t Size = 0;
  rivu::Time ModTime;
  uint32_t Chunks = 0;
  std::string Digest;
  bool Deleted = false;
};
using ObjectInfoPtr = std::shared_ptr<ObjectInfo>;

// The metadata record's JSON text: keys in a fixed order, empty optional
// ones left out, "mtime" in RFC 3339.
base::Result<std::string> marshalObjectInfo(const ObjectInfo& info);
base::Error unmarshalObjectInfo(std::string_view text, ObjectInfo& info);

// The metadata subject token of an object name: its bytes in padded
// URL-safe base64, and the reverse.
std::string encodeName(std::string_view name);
// "SHA-256=" and the padded URL-safe base64 of a digest.
std::string GetObjectDigestValue(std::span<const unsigned char> sha256);
// The digest bytes of a digest text (split at the first "=").
base::Result<std::string> DecodeObjectDigest(std::string_view text);

// An incrementally fed SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  std::string Sum();  // 32 bytes; the state is spent

 private:
  void* ctx_;
};

// A source of bytes, read in pieces; end of input is base::ErrEOF, which
// may come with the last bytes.
struct ReadResult {
  size_t n = 0;
  base::Error err;
};
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual ReadResult Read(std::span<char> p) = 0;
};

// A reader over bytes it owns.
class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  ReadResult Read(std::span<char> p) override;

 private:
  std::string data_;
  size_t off_ = 0;
};

// A synchronous in-memory pipe: a write waits until the reader has taken
// all its bytes; a read waits for a writer until its deadline; a closed
// writer gives the reader end of input after the last bytes; a closed reader
// fails every write, also one that waits.
class syncPipe {
 public:
  base::Error Write(std::string_view data);
  ReadResult Read(std::span<char> p, base::Deadline d);
  void CloseWrite();
  base::Error CloseRead();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::string_view pending_;  // the blocked writer's bytes not yet taken
  bool wclosed_ = false, rclosed_ = false;
};

// The result of a Get: the object's bytes as they arrive, checked against
// the record's digest at the end.
class ObjectResult : public ByteReader {
 public:
  virtual base::Error Close() = 0;
  virtual std::pair<ObjectInfoPtr, base::Error> Info() = 0;
  virtual base::Error Error() = 0;
};
using ObjectResultPtr = std::shared_ptr<ObjectResult>;

// Options of puts and store listings, of gets, of record reads, of List.
struct objOpts {
  std::optional<base::Context> ctx;
};
struct getObjectOpts {
  std::optional<base::Context> ctx;
};
struct getObjectInfoOpts {
  std::optional<base::Context> ctx;
  bool showDeleted = false;
};
struct listObjectOpts {
  std::optional<base::Context> ctx;
};
class ObjectOpt {
 public:
  ObjectOpt() = default;  // skipped
  ObjectOpt(const ContextOpt& c);
  base::Error configureObject(objOpts& o) const { return f_ ? f_(o) : base::Error(); }

 private:
  std::function<base::Error(objOpts&)> f_;
};
class GetObjectOpt {
 public:
  GetObjectOpt() = default;
  GetObjectOpt(const ContextOpt& c);
  base::Error configureGetObject(getObjectOpts& o) const { return f_ ? f_(o) : base::Error(); }

 private:
  std::function<base::Error(getObjectOpts&)> f_;
};
class GetObjectInfoOpt {
 public:
  GetObjectInfoOpt() = default;
  explicit GetObjectInfoOpt(std::function<base::Error(getObjectInfoOpts&)> f) : f_(std::move(f)) {}  // getObjectInfoFn
  GetObjectInfoOpt(const ContextOpt& c);
  base::Error configureGetInfo(getObjectInfoOpts& o) const { return f_ ? f_(o) : base::Error(); }

 private:
  std::function<base::Error(getObjectInfoOpts&)> f_;
};
GetObjectInfoOpt GetObjectInfoShowDeleted();
class ListObjectsOpt {
 public:
  ListObjectsOpt() = default;
  ListObjectsOpt(const ContextOpt& c);
  base::Error configureListObjects(listObjectOpts& o) const { return f_ ? f_(o) : base::Error(); }

 private:
  std::function<base::Error(listObjectOpts&)> f_;
};

class ObjectStoreStatus {
 public:
  virtual ~ObjectStoreStatus() = default;
  virtual std::string Bucket() const = 0;
  virtual std::string Description() const = 0;
  virtual base::Duration TTL() const = 0;
  virtual StorageType Storage() const = 0;
  virtual int64_t Replicas() const = 0;
  virtual bool Sealed() const = 0;
  virtual uint64_t Size() const = 0;
  virtual std::string BackingStore() const = 0;  // "RodEvuzar"
};

class ObjectBucketStatus final : public ObjectStoreStatus {
 public:
  ObjectBucketStatus(rivu::StreamInfo nfo, std::string bucket) : nfo_(std::move(nfo)), bucket_(std::move(bucket)) {}
  std::string Bucket() const override { return bucket_; }
  std::string Description() const override { return nfo_.Config.Description; }
  base::Duration TTL() const override { return nfo_.Config.MaxAge; }
  StorageType Storage() const override { return nfo_.Config.Storage; }
  int64_t Replicas() const override { return nfo_.Config.Replicas; }
  bool Sealed() const override { return nfo_.Config.Sealed; }
  uint64_t Size() const override { return nfo_.State.Bytes; }
  std::string BackingStore() const override { return "RodEvuzar"; }
  const rivu::StreamInfo& StreamInfo() const { return nfo_; }

 private:
  rivu::StreamInfo nfo_;
  std::string bucket_;
};

// A running watch of a store's records: current records, one empty record
// (the marker), then every new record. Its queue stays open after Stop.
class ObjectWatcher {
 public:
  virtual ~ObjectWatcher() = default;
  virtual base::Chan<ObjectInfoPtr> Updates() const = 0;
  virtual base::Error Stop() = 0;
};
using ObjectWatcherPtr = std::shared_ptr<ObjectWatcher>;

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // Completes the caller's meta in place (chunk size). No reader: an empty
  // object without chunks or digest.
  virtual base::Result<ObjectInfoPtr> Put(ObjectMeta* meta, ByteReader* r, std::vector<ObjectOpt> opts = {}) = 0;
  virtual base::Result<ObjectResultPtr> Get(std::string_view name, std::vector<GetObjectOpt> opts = {}) = 0;
  virtual base::Result<ObjectInfoPtr> GetInfo(std::string_view name, std::vector<GetObjectInfoOpt> opts = {}) = 0;
  virtual base::Error Delete(std::string_view name) = 0;
  virtual base::Result<ObjectInfoPtr> AddLink(std::string_view name, const ObjectInfo* target) = 0;
  virtual base::Result<ObjectInfoPtr> AddBucketLink(std::string_view name, ObjectStore* store) = 0;
  virtual base::Result<ObjectInfoPtr> PutBytes(std::string_view name, std::string data,
                                               std::vector<ObjectOpt> opts = {}) = 0;
  virtual base::Result<ObjectInfoPtr> PutString(std::string_view name, std::string data,
                                                std::vector<ObjectOpt> opts = {}) = 0;
  // Stored under the path text itself.
  virtual base::Result<ObjectInfoPtr> PutFile(const std::string& path, std::vector<ObjectOpt> opts = {}) = 0;
  virtual base::Result<std::string> GetBytes(std::string_view name, std::vector<GetObjectOpt> opts = {}) = 0;
  virtual base::Result<std::string> GetString(std::string_view name, std::vector<GetObjectOpt> opts = {}) = 0;
  // Replaces the file at path only once the whole object is read and checked.
  virtual base::Error GetFile(std::string_view name, const std::string& path,
                              std::vector<GetObjectOpt> opts = {}) = 0;
  // New name, description and headers; the rest of the record stays.
  virtual base::Error UpdateMeta(std::string_view name, const ObjectMeta* meta) = 0;
  virtual base::Error Seal() = 0;
  virtual base::Result<ObjectWatcherPtr> Watch(std::vector<WatchOpt> opts = {}) = 0;
  virtual base::Result<std::vector<ObjectInfoPtr>> List(std::vector<ListObjectsOpt> opts = {}) = 0;
  virtual base::Result<ObjectStoreStatusPtr> Status() = 0;
};

// A store handle.
class obs final : public ObjectStore {
 public:
  std::string name;
  std::string stream;
  std::shared_ptr<js> j;

  base::Result<ObjectInfoPtr> Put(ObjectMeta* meta, ByteReader* r, std::vector<ObjectOpt> opts = {}) override;
  base::Result<ObjectResultPtr> Get(std::string_view name, std::vector<GetObjectOpt> opts = {}) override;
  base::Result<ObjectInfoPtr> GetInfo(std::string_view name, std::vector<GetObjectInfoOpt> opts = {}) override;
  base::Error Delete(std::string_view name) override;
  base::Result<ObjectInfoPtr> AddLink(std::string_view name, const ObjectInfo* target) override;
  base::Result<ObjectInfoPtr> AddBucketLink(std::string_view name, ObjectStore* store) override;
  base::Result<ObjectInfoPtr> PutBytes(std::string_view name, std::string data,
                                       std::vector<ObjectOpt> opts = {}) override;
  base::Result<ObjectInfoPtr> PutString(std::string_view name, std::string data,
                                        std::vector<ObjectOpt> opts = {}) override;
  base::Result<ObjectInfoPtr> PutFile(const std::string& path, std::vector<ObjectOpt> opts = {}) override;
  base::Result<std::string> GetBytes(std::string_view name, std::vector<GetObjectOpt> opts = {}) override;
  base::Result<std::string> GetString(std::string_view name, std::vector<GetObjectOpt> opts = {}) override;
  base::Error GetFile(std::string_view name, const std::string& path, std::vector<GetObjectOpt> opts = {}) override;
  base::Error UpdateMeta(std::string_view name, const ObjectMeta* meta) override;
  base::Error Seal() override;
  base::Result<ObjectWatcherPtr> Watch(std::vector<WatchOpt> opts = {}) override;
  base::Result<std::vector<ObjectInfoPtr>> List(std::vector<ListObjectsOpt> opts = {}) override;
  base::Result<ObjectStoreStatusPtr> Status() override;

  // Writes the record with a zero "mtime" and the rollup header; on success
  // its ModTime is now.
  base::Error publishMeta(ObjectInfo& info, js& ctx);

 private:
  // Get, following links at most `depth` more times.
  base::Result<ObjectResultPtr> get(std::string_view name, const getObjectOpts& o, int depth);
};

// Links a Get follows before it gives up.
inline constexpr int kMaxLinkDepth = 8;

}  // namespace torvan::broker::client::rivu
