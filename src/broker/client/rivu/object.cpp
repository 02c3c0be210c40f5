// Object stores: records and their JSON, digests, the pipe a get streams
// through, put and get, and the record operations built on them.
#include "broker/client/rivu/object.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sodium.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/net/conn.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/subscription.h"
#include "broker/pkg/nuid/nuid.h"

namespace torvan::broker::client::rivu {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr std::string_view kObjStreamPrefix = "OBJ_";
constexpr uint32_t kDefaultChunkSize = 128 * 1024;
constexpr base::Duration kReadWait = std::chrono::seconds(2);
constexpr base::Duration kListWait = std::chrono::seconds(5);
constexpr size_t kObjWatchQueue = 32;

// Chunks are keyed by the upload's nuid and not by the object's name, so two versions of one
// object use separate subjects and each can be purged by itself.
std::string chunkSubject(std::string_view bucket, std::string_view nuid) {
  return fmt::format("$O.{}.C.{}", bucket, nuid);
}
// Bucket "docs" and name "a.b" give "$O.docs.M.YS5i": the name is encoded, so its dots and
// wildcards do not become part of the subject's structure.
std::string metaSubject(std::string_view bucket, std::string_view name) {
  return fmt::format("$O.{}.M.{}", bucket, encodeName(name));
}
std::string objStream(std::string_view bucket) { return std::string(kObjStreamPrefix) + std::string(bucket); }

// The error a done context stands for.
base::Error ctxErr(const base::Context& ctx) {
  // Anything other than cancellation, such as a passed deadline, is reported as ErrTimeout. A
  // context that is still running would give ErrTimeout too, so test IsDone first.
  return ctx.Err() == base::ErrCanceled ? base::ErrCanceled : ErrTimeout;
}

std::string b64url(std::span<const unsigned char> bin) {
  // The macro's length counts the terminating NUL that libsodium writes, which the resize below
  // cuts off: 32 bytes need 45 characters of room and leave a 44-character string, padding
  // included.
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_URLSAFE), '\0');
  sodium_bin2base64(out.data(), out.size(), bin.data(), bin.size(), sodium_base64_VARIANT_URLSAFE);
  out.resize(strlen(out.c_str()));
  return out;
}

base::Result<std::string> unb64url(std::string_view text) {
  std::string bin(text.size(), '\0');
  size_t n = 0;
  // With an end pointer given, libsodium stops at the first character it cannot decode and may
  // still report success, so the text counts as valid only if end has moved past its last byte.
  // The same pointer supplies the offset in the error.
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), text.data(), text.size(), nullptr,
                        &n, &end, sodium_base64_VARIANT_URLSAFE) != 0 ||
      end != text.data() + text.size())
    return base::Unexpected(base::Errorf("illegal base64 data at input byte {}",
                                         end ? static_cast<size_t>(end - text.data()) : size_t{0}));
  bin.resize(n);
  return bin;
}

// A reader over an open file descriptor; reads go through the blocking pool.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ReadResult Read(std::span<char> p) override {
    ssize_t n = base::Blocking([&] { return ::read(fd_, p.data(), p.size()); });
    if (n < 0) return {0, base::Errorf("read: {}", strerror(errno))};
    if (n == 0) return {0, base::ErrEOF};
    return {static_cast<size_t>(n), {}};
  }

 private:
  int fd_;
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) base::Blocking([this] { return ::close(fd); });
  }
};

}  // namespace

// ------------------------------------------------------------- records

base::Result<std::string> marshalObjectInfo(const ObjectInfo& info) {
  // The ordered JSON type keeps keys in the order they are set here. Empty optional parts are left
  // out, while name, bucket, nuid, size, mtime and chunks are written even when empty or zero, so
  // a deletion marker still carries them.
  ojson j;
  j["name"] = info.Name;
  if (!info.Description.empty()) j["description"] = info.Description;
  if (info.Headers && !info.Headers->Empty()) {
    ojson h = ojson::object();
    for (const auto& [k, vs] : *info.Headers) h[k] = vs;
    j["headers"] = h;
  }
  if (info.Opts) {
    ojson o = ojson::object();
    if (info.Opts->Link) {
      ojson l;
      l["bucket"] = info.Opts->Link->Bucket;
      if (!info.Opts->Link->Name.empty()) l["name"] = info.Opts->Link->Name;
      o["link"] = l;
    }
    if (info.Opts->ChunkSize) o["max_chunk_size"] = info.Opts->ChunkSize;
    j["options"] = o;
  }
  j["bucket"] = info.Bucket;
  j["nuid"] = info.NUID;
  j["size"] = info.Size;
  j["mtime"] = info.ModTime.RFC3339Nano();
  j["chunks"] = info.Chunks;
  if (!info.Digest.empty()) j["digest"] = info.Digest;
  if (info.Deleted) j["deleted"] = true;
  try {
    return j.dump();
  } catch (const std::exception& e) {  // text that is not UTF-8
    return base::Unexpected(base::Errorf("rivu: object meta: {}", e.what()));
  }
}

base::Error unmarshalObjectInfo(std::string_view text, ObjectInfo& info) {
  // With exceptions turned off, a parse failure gives a discarded value, which is not an object
  // and so takes the same exit as valid JSON of the wrong kind.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return ErrBadObjectMeta;
  try {
    // info is reset first and then filled field by field, so after an error it can hold a partial
    // record and must not be used. Absent keys take their defaults; a string field that holds
    // another type throws and ends in ErrBadObjectMeta.
    info = ObjectInfo{};
    info.Name = j.value("name", std::string());
    info.Description = j.value("description", std::string());
    if (j.contains("headers") && j["headers"].is_object()) {
      rivu::Header h;
      for (auto& [k, vs] : j["headers"].items())
        for (auto& v : vs) h.Add(k, v.get<std::string>());
      info.Headers = std::move(h);
    }
    if (j.contains("options") && j["options"].is_object()) {
      auto& o = j["options"];
      info.Opts = std::make_shared<ObjectMetaOptions>();
      if (o.contains("link") && o["link"].is_object())
        info.Opts->Link = ObjectLink{o["link"].value("bucket", std::string()), o["link"].value("name", std::string())};
      info.Opts->ChunkSize = o.value("max_chunk_size", uint32_t{0});
    }
    info.Bucket = j.value("bucket", std::string());
    info.NUID = j.value("nuid", std::string());
    info.Size = j.value("size", uint64_t{0});
    if (auto t = j.value("mtime", std::string()); !t.empty()) {
      auto p = ParseRFC3339(t);
      if (!p) return ErrBadObjectMeta;
      info.ModTime = *p;
    }
    info.Chunks = j.value("chunks", uint32_t{0});
    info.Digest = j.value("digest", std::string());
    info.Deleted = j.value("deleted", false);
  } catch (const std::exception&) {
    return ErrBadObjectMeta;
  }
  return {};
}

// Object names may hold blanks, dots or wildcards, which would split or widen a subject. The
// URL-safe alphabet has none of these, so a name becomes one token. The empty name would encode to
// nothing; GetInfo and Put refuse it before it gets here.
std::string encodeName(std::string_view name) {
  return b64url({reinterpret_cast<const unsigned char*>(name.data()), name.size()});
}

std::string GetObjectDigestValue(std::span<const unsigned char> sha256) { return "SHA-256=" + b64url(sha256); }

base::Result<std::string> DecodeObjectDigest(std::string_view text) {
  // The first '=' separates the algorithm from the value; any later one is base64 padding and
  // stays in the part that is decoded.
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return base::Unexpected(ErrInvalidDigestFormat);
  return unb64url(text.substr(eq + 1));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::Update(std::string_view data) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()); }
// Ends the digest: OpenSSL allows no further update or second final call on the context without a
// new init, so the sum is to be taken once, after the last byte. The result is 32 raw bytes, not
// text.
std::string Sha256::Sum() {
  std::string out(32, '\0');
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), reinterpret_cast<unsigned char*>(out.data()), &n);
  return out;
}

// Hands out the data in pieces of at most p's size and reports the end in a call of its own: 5
// bytes read through a 3-byte span come as 3, then 2, then 0 with ErrEOF.
ReadResult BytesReader::Read(std::span<char> p) {
  if (off_ >= data_.size()) return {0, base::ErrEOF};
  size_t n = std::min(p.size(), data_.size() - off_);
  std::copy_n(data_.data() + off_, n, p.data());
  off_ += n;
  return {n, {}};
}

// ------------------------------------------------------------------ pipe

base::Error syncPipe::Write(std::string_view data) {
  // A rendezvous, not a buffer: pending_ only points at the writer's bytes, so Write must not
  // return before the reader has copied all of them or closed its side. Ten bytes read through a
  // 4-byte span take three reads (4, 4, 2), and only the third releases the writer.
  std::unique_lock l(mu_);
  if (rclosed_ || wclosed_) return base::ErrClosedPipe;
  if (data.empty()) return {};
  pending_ = data;
  cv_.Broadcast();
  // The wait has no deadline, so a reader that stops early has to call CloseRead, or the writer
  // stays here. CloseWrite does not release it.
  cv_.WaitUntil(l, base::kNoDeadline, [&] { return pending_.empty() || rclosed_; });
  // Noted before pending_ is cleared: bytes left over mean the reader closed in the middle of the
  // data. Clearing drops the view, since the caller's buffer may go away after the return.
  const bool taken = pending_.empty();
  pending_ = {};
  return taken ? base::Error() : base::ErrClosedPipe;
}

// The order of the tests matters: a closed read side gives nothing more, bytes still pending come
// before the writer's end, and only then is it end of input. If none of these holds, the wait ran
// into d, and a later Read can go on where this one stopped.
ReadResult syncPipe::Read(std::span<char> p, base::Deadline d) {
  std::unique_lock l(mu_);
  cv_.WaitUntil(l, d, [&] { return !pending_.empty() || wclosed_ || rclosed_; });
  if (rclosed_) return {0, base::ErrClosedPipe};
  if (!pending_.empty()) {
    size_t n = std::min(p.size(), pending_.size());
    std::copy_n(pending_.data(), n, p.data());
    pending_.remove_prefix(n);
    if (pending_.empty()) cv_.Broadcast();
    return {n, {}};
  }
  if (wclosed_) return {0, base::ErrEOF};
  return {0, base::net::ErrDeadline};
}

void syncPipe::CloseWrite() {
  std::lock_guard l(mu_);
  wclosed_ = true;
  cv_.Broadcast();
}

base::Error syncPipe::CloseRead() {
  std::lock_guard l(mu_);
  rclosed_ = true;
  cv_.Broadcast();
  return {};
}

// ---------------------------------------------------------------- options

ObjectOpt::ObjectOpt(const ContextOpt& c) : f_(setContext<objOpts>(c.ctx)) {}
GetObjectOpt::GetObjectOpt(const ContextOpt& c) : f_(setContext<getObjectOpts>(c.ctx)) {}
GetObjectInfoOpt::GetObjectInfoOpt(const ContextOpt& c) : f_(setContext<getObjectInfoOpts>(c.ctx)) {}
ListObjectsOpt::ListObjectsOpt(const ContextOpt& c) : f_(setContext<listObjectOpts>(c.ctx)) {}
GetObjectInfoOpt GetObjectInfoShowDeleted() {
  return GetObjectInfoOpt([](getObjectInfoOpts& o) {
    o.showDeleted = true;
    return base::Error();
  });
}

// ----------------------------------------------------- the context's calls

base::Result<ObjectStorePtr> js::CreateObjectStore(const ObjectStoreConfig* cfg) {
  if (!nc->serverMinVersion(2, 6, 2)) return base::Unexpected(ErrNeeds262ObjectStore);
  if (!cfg) return base::Unexpected(ErrObjectConfigRequired);
  if (!bucketValid(cfg->Bucket)) return base::Unexpected(ErrInvalidStoreName);
  StreamConfig sc;
  sc.Name = objStream(cfg->Bucket);
  sc.Description = cfg->Description;
  sc.Subjects = {fmt::format("$O.{}.C.>", cfg->Bucket), fmt::format("$O.{}.M.>", cfg->Bucket)};
  sc.MaxAge = cfg->TTL;
  sc.MaxBytes = cfg->MaxBytes == 0 ? -1 : cfg->MaxBytes;
  sc.Storage = cfg->Storage;
  sc.Replicas = cfg->Replicas == 0 ? 1 : cfg->Replicas;
  sc.Placement = cfg->Placement;
  sc.Discard = DiscardPolicy::New;
  // Records are published with a "Rivu-Rollup" header of "sub", by which a new record takes the
  // place of the older ones on its subject; the stream has to permit it.
  sc.AllowRollup = true;
  sc.AllowDirect = true;
  if (auto si = AddStream(&sc); !si) return base::Unexpected(si.error());
  auto s = std::make_shared<obs>();
  s->name = cfg->Bucket;
  s->stream = sc.Name;
  s->j = shared_from_this();
  return ObjectStorePtr(s);
}

base::Result<ObjectStorePtr> js::ObjectStore(std::string_view bucket) {
  if (!bucketValid(bucket)) return base::Unexpected(ErrInvalidStoreName);
  if (!nc->serverMinVersion(2, 6, 2)) return base::Unexpected(ErrNeeds262ObjectStore);
  // Asking for the stream makes an unknown bucket fail here and not at the first use of the store.
  auto si = StreamInfo(objStream(bucket));
  if (!si) return base::Unexpected(si.error());
  auto s = std::make_shared<obs>();
  s->name = std::string(bucket);
  s->stream = si->Config.Name;
  s->j = shared_from_this();
  return ObjectStorePtr(s);
}

base::Error js::DeleteObjectStore(std::string_view bucket) { return DeleteStream(objStream(bucket)); }

namespace {
// Runs a store listing in its own task, bounded by the given context or 5 s.
template <class T, class F>
base::Chan<T> listStores(const std::shared_ptr<js>& j, const std::vector<ObjectOpt>& opts, F make) {
  objOpts o;
  for (auto& opt : opts)
    if (opt.configureObject(o)) break;
  // The channel has no room, so the task waits in Send for each receive. A caller that stops
  // receiving early holds it there until ctx ends, so the listing needs a context that does end.
  auto ch = base::MakeChan<T>(0);
  base::CancelFunc cancel;
  if (!o.ctx) std::tie(o.ctx, cancel) = base::WithTimeout(base::Context::Background(), kListWait);
  base::Go([j, ch, ctx = *o.ctx, cancel, make = std::move(make)] {
    j->forEachStream("$O.*.C.>", ctx, [&](rivu::StreamInfo& si) {
      if (si.Config.Name.size() < 4 || !si.Config.Name.starts_with(kObjStreamPrefix)) return true;
      return ch.Send(make(si), ctx) == base::ChanStatus::kOk;
    });
    ch.Close();
    if (cancel) cancel();
  });
  return ch;
}
}  // namespace

base::Chan<std::string> js::ObjectStoreNames(std::vector<ObjectOpt> opts) {
  // The names are those of the streams, prefix included: bucket "docs" comes out as "OBJ_docs".
  // ObjectStores below cuts the prefix off.
  return listStores<std::string>(shared_from_this(), opts, [](rivu::StreamInfo& si) { return si.Config.Name; });
}

base::Chan<ObjectStoreStatusPtr> js::ObjectStores(std::vector<ObjectOpt> opts) {
  return listStores<ObjectStoreStatusPtr>(shared_from_this(), opts, [](rivu::StreamInfo& si) {
    std::string bucket = si.Config.Name.substr(kObjStreamPrefix.size());
    return ObjectStoreStatusPtr(std::make_shared<ObjectBucketStatus>(std::move(si), std::move(bucket)));
  });
}

// ---------------------------------------------------------------- records

base::Result<ObjectInfoPtr> obs::GetInfo(std::string_view objName, std::vector<GetObjectInfoOpt> opts) {
  if (objName.empty()) return base::Unexpected(ErrNameRequired);
  getObjectInfoOpts o;
  for (auto& opt : opts)
    if (auto e = opt.configureGetInfo(o)) return base::Unexpected(e);
  apiMsgGetRequest req;
  req.LastFor = metaSubject(name, objName);
  auto m = j->getMsg(objStream(name), std::move(req), {});
  if (!m) return base::Unexpected(m.error().Is(ErrMsgNotFound) ? ErrObjectNotFound : m.error());
  auto info = std::make_shared<ObjectInfo>();
  if (unmarshalObjectInfo(m->Data, *info)) return base::Unexpected(ErrBadObjectMeta);
  // A deletion leaves a marker record behind, so the name still has a message. Callers that must
  // see it, such as Put and Delete, ask with GetObjectInfoShowDeleted.
  if (info->Deleted && !o.showDeleted) return base::Unexpected(ErrObjectNotFound);
  info->ModTime = m->Time;
  return info;
}

base::Error obs::publishMeta(ObjectInfo& info, js& ctx) {
  // The time is reset for the stored text, because GetInfo takes it from the message that carries
  // the record; the local clock's value set at the end serves only the caller's copy.
  info.ModTime = rivu::Time();
  auto text = marshalObjectInfo(info);
  if (!text) return text.error();
  auto m = NewMsg(metaSubject(info.Bucket, info.Name));
  m->Header.Set("Rivu-Rollup", "sub");
  m->Data = std::move(*text);
  if (auto pa = ctx.PublishMsg(m); !pa) return pa.error();
  info.ModTime = rivu::Time::Now().UTC();
  return {};
}

// -------------------------------------------------------------------- put

base::Result<ObjectInfoPtr> obs::Put(ObjectMeta* meta, ByteReader* r, std::vector<ObjectOpt> opts) {
  // Stores the chunks first under a fresh nuid, waits until none is outstanding, then stores the
  // record that names them, and purges the previous version last. Until the new record lands,
  // readers go on finding the old one. A null r stores a record alone, without chunks or digest.
  if (!meta || meta->Name.empty()) return base::Unexpected(ErrBadObjectMeta);
  if (meta->Opts) {
    if (meta->Opts->Link) return base::Unexpected(ErrLinkNotAllowed);
    // The default is written into the caller's own options, which are also stored with the record.
    if (meta->Opts->ChunkSize == 0) meta->Opts->ChunkSize = kDefaultChunkSize;
  } else {
    meta->Opts = std::make_shared<ObjectMetaOptions>();
    meta->Opts->ChunkSize = kDefaultChunkSize;
  }
  objOpts o;
  for (auto& opt : opts)
    if (auto e = opt.configureObject(o)) return base::Unexpected(e);

  const std::string nuid = torvan::broker::pkg::nuid::Next();
  const std::string chunkSubj = chunkSubject(name, nuid);

  // Deleted records are asked for as well, and only ErrObjectNotFound counts as a new name; other
  // failures stop the put before anything is sent. The old record supplies the nuid to purge at
  // the end.
  auto einfo = GetInfo(meta->Name, {GetObjectInfoShowDeleted()});
  if (!einfo && einfo.error() != ErrObjectNotFound) return base::Unexpected(einfo.error());

  // The error slot: the last asynchronous publish failure.
  struct Slot {
    base::Mutex mu;
    base::Error err;
  };
  auto slot = std::make_shared<Slot>();
  auto getErr = [&] {
    std::lock_guard l(slot->mu);
    return slot->err;
  };
  auto pubCtx = j->conn()->RodEvuzar({PublishAsyncErrHandler([slot](js&, const MsgPtr&, const base::Error& e) {
    std::lock_guard l(slot->mu);
    slot->err = e;
  })});
  if (!pubCtx) return base::Unexpected(pubCtx.error());
  js& pj = **pubCtx;
  // The second context lives for this put alone: its reply subscription
  // would otherwise stay on the connection for good, one per put.
  struct ReplyCleanup {
    js& j;
    ~ReplyCleanup() { j.cleanupReplySub(); }
  } replyCleanup{pj};

  auto purgePartial = [&] {
    StreamPurgeRequest req;
    req.Subject = chunkSubj;
    (void)j->purgeStream(stream, &req, {});
  };

  auto info = std::make_shared<ObjectInfo>();
  static_cast<ObjectMeta&>(*info) = *meta;  // the options record stays shared with the caller's
  info->Bucket = name;
  info->NUID = nuid;

  if (r) {
    Sha256 h;
    std::string buf(meta->Opts->ChunkSize, '\0');
    uint64_t total = 0;
    uint32_t chunks = 0;
    for (;;) {
      if (o.ctx && o.ctx->IsDone()) {
        purgePartial();
        return base::Unexpected(ctxErr(*o.ctx));
      }
      // One Read makes one chunk, so a reader that returns short pieces gives smaller and more
      // chunks. 300 KiB read through full 128 KiB buffers gives 128, 128 and 44 KiB, thus Chunks 3
      // and Size 307200.
      ReadResult rr = r->Read(std::span<char>(buf.data(), buf.size()));
      if (rr.err && rr.err != base::ErrEOF) {
        purgePartial();
        return base::Unexpected(rr.err);
      }
      if (rr.n > 0) {
        auto m = NewMsg(chunkSubj);
        m->Data.assign(buf.data(), rr.n);
        h.Update(m->Data);
        if (auto f = pj.PublishMsgAsync(m); !f) {
          purgePartial();
          return base::Unexpected(f.error());
        }
        if (auto e = getErr()) {
          purgePartial();
          return base::Unexpected(e);
        }
        total += rr.n;
        chunks++;
      }
      if (rr.err == base::ErrEOF) {
        info->Size = total;
        info->Chunks = chunks;
        std::string sum = h.Sum();
        info->Digest = GetObjectDigestValue({reinterpret_cast<const unsigned char*>(sum.data()), sum.size()});
        break;
      }
    }
    // Every chunk is stored before the record that names them goes out: a
    // chunk refused after the record was stored would leave the name on a
    // version that cannot be read, its previous version already rolled up.
    if (pj.PublishAsyncComplete().RecvUntil(base::DeadlineIn(j->opts().wait)).status ==
        base::ChanStatus::kTimeout) {
      purgePartial();
      return base::Unexpected(ErrTimeout);
    }
    // Completion only means that nothing is outstanding; whether the chunks were accepted is told
    // by the error slot.
    if (auto e = getErr()) {
      purgePartial();
      return base::Unexpected(e);
    }
  }

  auto text = marshalObjectInfo(*info);
  if (!text) {
    if (r) purgePartial();
    return base::Unexpected(text.error());
  }
  auto mm = NewMsg(metaSubject(name, info->Name));
  mm->Header.Set("Rivu-Rollup", "sub");
  mm->Data = std::move(*text);
  if (auto f = pj.PublishMsgAsync(mm); !f) {
    if (r) purgePartial();
    return base::Unexpected(f.error());
  }
  if (pj.PublishAsyncComplete().RecvUntil(base::DeadlineIn(j->opts().wait)).status == base::ChanStatus::kTimeout)
    return base::Unexpected(ErrTimeout);  // its record may still land: the chunks stay
  if (auto e = getErr()) {
    if (r) purgePartial();
    return base::Unexpected(e);
  }
  info->ModTime = rivu::Time::Now().UTC();
  // The old version's chunks go last, once the new record is stored, so an earlier failure leaves
  // them alone. A failed purge costs space and is not reported. Chunks of a deleted version are
  // purged by Delete.
  if (einfo && !(*einfo)->Deleted) {
    StreamPurgeRequest req;
    req.Subject = chunkSubject(name, (*einfo)->NUID);
    (void)j->purgeStream(stream, &req, {});
  }
  return info;
}

// -------------------------------------------------------------------- get

namespace {

// What a get's chunk handler shares with its result.
struct getState {
  syncPipe pipe;
  Sha256 digest;  // fed only by the handler; read after end of input
};

class objResult final : public ObjectResult {
 public:
  // Dropping the result counts as giving up: closing the read side makes the handler's pending or
  // next Write fail, and the handler then unsubscribes.
  ~objResult() override {
    if (st) (void)st->pipe.CloseRead();
  }
  ReadResult Read(std::span<char> p) override {
    std::lock_guard l(mu);
    if (ctx && ctx->IsDone()) err = ctxErr(*ctx);
    if (err) return {0, err};
    if (!st || checked) return {0, base::ErrEOF};
    ReadResult rr = st->pipe.Read(p, base::DeadlineIn(kReadWait));
    // Running into kReadWait is not stored in err, so the caller may call Read again and go on.
    if (rr.err == base::net::ErrDeadline) {
      if (ctx && ctx->IsDone()) return {0, ctxErr(*ctx)};
      return rr;
    }
    if (rr.err == base::ErrEOF) {
      // The handler feeds the digest with a chunk before it closes the pipe, so at end of input
      // the sum covers every byte handed out.
      std::string sum = st->digest.Sum();
      auto want = DecodeObjectDigest(info->Digest);
      if (!want) {
        err = want.error();
        return {0, err};
      }
      if (*want != sum) {
        err = ErrDigestMismatch;
        return {0, err};
      }
      checked = true;
      return {rr.n, base::ErrEOF};
    }
    return rr;
  }
  base::Error Close() override {
    std::lock_guard l(mu);
    return st ? st->pipe.CloseRead() : base::Error();
  }
  std::pair<ObjectInfoPtr, base::Error> Info() override {
    std::lock_guard l(mu);
    return {info, err};
  }
  base::Error Error() override {
    std::lock_guard l(mu);
    return err;
  }
  void setErr(base::Error e) {
    std::lock_guard l(mu);
    err = std::move(e);
  }

  base::Mutex mu;
  ObjectInfoPtr info;
  std::shared_ptr<getState> st;  // none for an object of size 0
  base::Error err;
  std::optional<base::Context> ctx;
  bool checked = false;  // the digest matched at end of input
};

}  // namespace

base::Result<ObjectResultPtr> obs::Get(std::string_view objName, std::vector<GetObjectOpt> opts) {
  getObjectOpts o;
  for (auto& opt : opts)
    if (auto e = opt.configureGetObject(o)) return base::Unexpected(e);
  return get(objName, o, kMaxLinkDepth);
}

// Follows links by calling itself, each step with a depth one lower, then returns a result that a
// chunk subscription fills while the caller reads. An object of size 0 gets neither pipe nor
// subscription, and its first Read gives ErrEOF.
base::Result<ObjectResultPtr> obs::get(std::string_view objName, const getObjectOpts& o, int depth) {
  std::vector<GetObjectInfoOpt> iopts;
  if (o.ctx) iopts.push_back(ContextOpt{*o.ctx});
  auto info = GetInfo(objName, std::move(iopts));
  if (!info) return base::Unexpected(info.error());
  if ((*info)->NUID.empty()) return base::Unexpected(ErrBadObjectMeta);
  if ((*info)->Opts && (*info)->Opts->Link) {
    const ObjectLink& ln = *(*info)->Opts->Link;
    if (ln.Name.empty()) return base::Unexpected(ErrCantGetBucket);
    // A chain of links (only a foreign writer stores one) ends here, a
    // link to itself included.
    if (depth <= 0) return base::Unexpected(ErrNoLinkToLink);
    if (ln.Bucket == name) return get(ln.Name, {}, depth - 1);
    auto other = j->ObjectStore(ln.Bucket);
    if (!other) return base::Unexpected(other.error());
    // ObjectStore builds an obs, so the cast holds. other keeps the store alive during the call,
    // and the result refers to no store, so it may go afterwards.
    auto* ob = dynamic_cast<obs*>(other->get());
    return ob->get(ln.Name, {}, depth - 1);
  }
  auto res = std::make_shared<objResult>();
  res->info = *info;
  res->ctx = o.ctx;
  if ((*info)->Size == 0) return ObjectResultPtr(res);

  res->st = std::make_shared<getState>();
  // The handler owns the pipe and the digest but only watches the result. A strong pointer would
  // keep the result alive as long as the handler, and its destructor, which ends an abandoned get,
  // would not run.
  std::weak_ptr<objResult> wres = res;
  MsgHandler handler = [st = res->st, wres, ctx = o.ctx](const MsgPtr& m) {
    auto fail = [&](base::Error e) {
      st->pipe.CloseWrite();
      if (m->Sub) (void)m->Sub->Unsubscribe();
      if (auto r = wres.lock()) r->setErr(std::move(e));
    };
    if (ctx && ctx->IsDone()) return fail(ctxErr(*ctx));
    auto f = getMetadataFields(m->Reply);
    if (!f) return fail(f.error());
    if (auto e = st->pipe.Write(m->Data)) return fail(e);
    // Has to come before the pipe is closed, as Read takes the sum on seeing the end.
    st->digest.Update(m->Data);
    // This field reads "0" on the last chunk, which ends both the flow of bytes and the
    // subscription.
    if ((*f)[10] == "0") {
      st->pipe.CloseWrite();
      if (m->Sub) (void)m->Sub->Unsubscribe();
    }
  };
  auto sub = j->Subscribe(chunkSubject(name, (*info)->NUID), std::move(handler), {OrderedConsumer()});
  if (!sub) return base::Unexpected(sub.error());
  return ObjectResultPtr(res);
}

// --------------------------------------------------- records and links

base::Error obs::Delete(std::string_view objName) {
  // A marker already there is found too, so deleting twice is no error by itself: the marker is
  // published again.
  auto info = GetInfo(objName, {GetObjectInfoShowDeleted()});
  if (!info) return info.error();
  if ((*info)->NUID.empty()) return ErrBadObjectMeta;
  (*info)->Deleted = true;
  (*info)->Size = 0;
  (*info)->Chunks = 0;
  (*info)->Digest.clear();
  // The marker goes out before the chunks are purged: in the opposite order a reader could find a
  // live record whose bytes are gone.
  if (auto e = publishMeta(**info, *j)) return e;
  StreamPurgeRequest req;
  req.Subject = chunkSubject(name, (*info)->NUID);
  return j->purgeStream(stream, &req, {});
}

namespace {
// The existing-name test of a new link: only a link may be replaced.
base::Error linkNameFree(obs& s, std::string_view linkName) {
  auto e = s.GetInfo(linkName, {GetObjectInfoShowDeleted()});
  if (e) return (*e)->Opts && (*e)->Opts->Link ? base::Error() : ErrObjectAlreadyExists;
  return e.error() == ErrObjectNotFound ? base::Error() : e.error();
}
}  // namespace

base::Result<ObjectInfoPtr> obs::AddLink(std::string_view linkName, const ObjectInfo* target) {
  if (linkName.empty()) return base::Unexpected(ErrNameRequired);
  if (!target || target->Name.empty()) return base::Unexpected(ErrObjectRequired);
  if (target->Deleted) return base::Unexpected(ErrNoLinkToDeleted);
  if (target->Opts && target->Opts->Link) return base::Unexpected(ErrNoLinkToLink);
  if (auto e = linkNameFree(*this, linkName)) return base::Unexpected(e);
  auto info = std::make_shared<ObjectInfo>();
  info->Name = std::string(linkName);
  info->Opts = std::make_shared<ObjectMetaOptions>();
  // The link names a bucket and an object, not a version, so a get through it finds whatever the
  // target's name holds at that time.
  info->Opts->Link = ObjectLink{target->Bucket, target->Name};
  info->Bucket = name;
  info->NUID = torvan::broker::pkg::nuid::Next();
  if (auto e = publishMeta(*info, *j)) return base::Unexpected(e);
  return info;
}

base::Result<ObjectInfoPtr> obs::AddBucketLink(std::string_view linkName, ObjectStore* store) {
  if (linkName.empty()) return base::Unexpected(ErrNameRequired);
  if (!store) return base::Unexpected(ErrBucketRequired);
  auto* target = dynamic_cast<obs*>(store);
  if (!target) return base::Unexpected(ErrBucketMalformed);
  if (auto e = linkNameFree(*this, linkName)) return base::Unexpected(e);
  auto info = std::make_shared<ObjectInfo>();
  info->Name = std::string(linkName);
  info->Opts = std::make_shared<ObjectMetaOptions>();
  // The empty object name is what makes this a bucket link; a get of it fails with
  // ErrCantGetBucket.
  info->Opts->Link = ObjectLink{target->name, ""};
  info->Bucket = name;
  info->NUID = torvan::broker::pkg::nuid::Next();
  if (auto e = publishMeta(*info, *j)) return base::Unexpected(e);
  return info;
}

// ------------------------------------------------ convenience forms

base::Result<ObjectInfoPtr> obs::PutBytes(std::string_view objName, std::string data, std::vector<ObjectOpt> opts) {
  ObjectMeta meta;
  meta.Name = std::string(objName);
  BytesReader r(std::move(data));
  return Put(&meta, &r, std::move(opts));
}

base::Result<ObjectInfoPtr> obs::PutString(std::string_view objName, std::string data, std::vector<ObjectOpt> opts) {
  return PutBytes(objName, std::move(data), std::move(opts));
}

base::Result<ObjectInfoPtr> obs::PutFile(const std::string& path, std::vector<ObjectOpt> opts) {
  int fd = base::Blocking([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return base::Unexpected(base::Errorf("open {}: {}", path, strerror(errno)));
  FdCloser closer{fd};
  ObjectMeta meta;
  meta.Name = path;
  FileReader r(fd);
  return Put(&meta, &r, std::move(opts));
}

base::Result<std::string> obs::GetBytes(std::string_view objName, std::vector<GetObjectOpt> opts) {
  auto res = Get(objName, std::move(opts));
  if (!res) return base::Unexpected(res.error());
  struct Closer {
    ObjectResultPtr r;
    ~Closer() { (void)r->Close(); }
  } closer{*res};
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    ReadResult rr = (*res)->Read(std::span<char>(buf, sizeof buf));
    // Bytes are kept before the error is looked at. An error other than ErrEOF, a read that ran
    // into its deadline included, throws the partial text away.
    out.append(buf, rr.n);
    if (rr.err == base::ErrEOF) break;
    if (rr.err) return base::Unexpected(rr.err);
  }
  return out;
}

base::Result<std::string> obs::GetString(std::string_view objName, std::vector<GetObjectOpt> opts) {
  return GetBytes(objName, std::move(opts));
}

base::Error obs::GetFile(std::string_view objName, const std::string& path, std::vector<GetObjectOpt> opts) {
  // The object goes to a temporary file beside the path, which replaces the
  // path only once every byte is in and the digest matched: a failed get
  // leaves an existing file as it was.
  struct stat old {};
  const bool exists = base::Blocking([&] { return ::stat(path.c_str(), &old); }) == 0;
  const mode_t mode = exists ? (old.st_mode & 07777) : 0600;
  // mkstemp writes the chosen name over the six X in place, so tmp afterwards holds the real path.
  // Lying in the same directory, the file can be moved by rename, which does not work across file
  // systems.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = base::Blocking([&] { return ::mkstemp(tmp.data()); });
  if (fd < 0) return base::Errorf("open {}: {}", path, strerror(errno));
  bool keep = false;
  struct Cleanup {
    int fd;
    const std::string& tmp;
    // A reference, so that setting keep after the rename reaches the destructor; until then each
    // return removes the temporary file.
    bool& keep;
    ~Cleanup() {
      base::Blocking([&] {
        if (fd >= 0) ::close(fd);
        if (!keep) ::unlink(tmp.c_str());
        return 0;
      });
    }
  } cleanup{fd, tmp, keep};
  if (base::Blocking([&] { return ::fchmod(fd, mode); }) != 0) return base::Errorf("chmod {}: {}", tmp, strerror(errno));

  auto res = Get(objName, std::move(opts));
  if (!res) return res.error();
  struct Closer {
    ObjectResultPtr r;
    ~Closer() { (void)r->Close(); }
  } closer{*res};
  std::string buf(256 * 1024, '\0');
  for (;;) {
    ReadResult rr = (*res)->Read(std::span<char>(buf.data(), buf.size()));
    for (size_t off = 0; off < rr.n;) {
      ssize_t w = base::Blocking([&] { return ::write(fd, buf.data() + off, rr.n - off); });
      if (w < 0) return base::Errorf("write {}: {}", tmp, strerror(errno));
      off += static_cast<size_t>(w);
    }
    if (rr.err == base::ErrEOF) break;
    if (rr.err) return rr.err;
  }
  // The data is forced to disk before the rename, so that after a crash the path does not name a
  // file whose contents were not yet written.
  if (base::Blocking([&] { return ::fsync(fd); }) != 0) return base::Errorf("sync {}: {}", tmp, strerror(errno));
  if (base::Blocking([&] { return ::rename(tmp.c_str(), path.c_str()); }) != 0)
    return base::Errorf("rename {}: {}", path, strerror(errno));
  keep = true;
  return {};
}

base::Error obs::UpdateMeta(std::string_view objName, const ObjectMeta* meta) {
  if (!meta) return ErrBadObjectMeta;
  auto info = GetInfo(objName);
  if (!info) return info.error().Is(ErrObjectNotFound) ? ErrUpdateMetaDeleted : info.error();
  // A rename needs a name that is unused or held only by a deletion marker. An empty new name
  // fails in GetInfo with ErrNameRequired.
  if (meta->Name != objName) {
    auto other = GetInfo(meta->Name, {GetObjectInfoShowDeleted()});
    if (!other && other.error() != ErrObjectNotFound) return other.error();
    if (other && !(*other)->Deleted) return ErrObjectAlreadyExists;
  }
  (*info)->Name = meta->Name;
  (*info)->Description = meta->Description;
  (*info)->Headers = meta->Headers;
  // The nuid is unchanged, so a rename from "a" to "b" moves no chunks: the record is published
  // under "b", and then the one under "a" is purged. In this order the object stays reachable
  // under one of its names. Options given in meta are not taken over.
  if (auto e = publishMeta(**info, *j)) return e;
  if (meta->Name == objName) return {};
  StreamPurgeRequest req;
  req.Subject = metaSubject(name, objName);
  return j->purgeStream(stream, &req, {});
}

base::Error obs::Seal() {
  auto si = j->StreamInfo(objStream(name));
  if (!si) return si.error();
  StreamConfig cfg = si->Config;
  cfg.Sealed = true;
  auto u = j->UpdateStream(&cfg);
  return u ? base::Error() : u.error();
}

base::Result<ObjectStoreStatusPtr> obs::Status() {
  auto si = j->StreamInfo(stream);
  if (!si) return base::Unexpected(si.error());
  return ObjectStoreStatusPtr(std::make_shared<ObjectBucketStatus>(std::move(*si), name));
}

// ------------------------------------------------------------ watch, list

namespace {

class objWatcher final : public ObjectWatcher {
 public:
  base::Chan<ObjectInfoPtr> updates = base::MakeChan<ObjectInfoPtr>(kObjWatchQueue);
  SubPtr sub;
  bool initDoneMarker = false;  // written by Watch before the subscription, then by the handler only
  base::Context stopped;        // ends with Stop: a handler waiting on a full queue gives up
  base::CancelFunc stop;

  base::Chan<ObjectInfoPtr> Updates() const override { return updates; }
  base::Error Stop() override {
    // Comes first so that a handler waiting in Send on a full queue is released before the
    // subscription is ended.
    stop();
    return sub ? sub->Unsubscribe() : base::Error();
  }
};

}  // namespace

base::Result<ObjectWatcherPtr> obs::Watch(std::vector<WatchOpt> opts) {
  watchOpts o;
  for (auto& opt : opts)
    if (auto e = opt.configureWatcher(o)) return base::Unexpected(e);
  auto w = std::make_shared<objWatcher>();
  std::tie(w->stopped, w->stop) = base::WithCancel(base::Context::Background());
  const std::string subject = fmt::format("$O.{}.M.>", name);
  apiMsgGetRequest req;
  req.LastFor = subject;
  // An empty bucket delivers no record, so the handler would not reach the test that sends the
  // null marker until something is written; the marker is queued here instead. The fresh queue has
  // room, so Send does not wait.
  if (auto m = j->getMsg(stream, std::move(req), {}); !m && m.error().Is(ErrMsgNotFound)) {
    w->initDoneMarker = true;
    (void)w->updates.Send(nullptr);
  }
  std::vector<SubOpt> sopts{OrderedConsumer()};
  if (!o.includeHistory) sopts.push_back(DeliverLastPerSubject());
  // The watcher holds the subscription this handler serves, so the handler holds the watcher
  // weakly; once it is gone, messages are ignored.
  std::weak_ptr<objWatcher> ww = w;
  const bool ignoreDeletes = o.ignoreDeletes;
  MsgHandler handler = [ww, ignoreDeletes](const MsgPtr& m) {
    auto w = ww.lock();
    if (!w) return;
    auto info = std::make_shared<ObjectInfo>();
    if (unmarshalObjectInfo(m->Data, *info)) return;
    auto md = m->Metadata();
    if (!md) return;
    // Only the sending is skipped for deletions. The marker test below still runs, since the last
    // of the initial records may be one of them.
    if (!(ignoreDeletes && info->Deleted)) {
      info->ModTime = md->Timestamp;
      (void)w->updates.Send(info, w->stopped);
    }
    if (!w->initDoneMarker && md->NumPending == 0) {
      w->initDoneMarker = true;
      (void)w->updates.Send(nullptr, w->stopped);
    }
  };
  auto sub = j->Subscribe(subject, std::move(handler), std::move(sopts));
  if (!sub) {
    w->stop();
    return base::Unexpected(sub.error());
  }
  w->sub = *sub;
  return ObjectWatcherPtr(w);
}

base::Result<std::vector<ObjectInfoPtr>> obs::List(std::vector<ListObjectsOpt> opts) {
  listObjectOpts o;
  for (auto& opt : opts)
    if (auto e = opt.configureListObjects(o)) return base::Unexpected(e);
  // Listing is a watch read up to its null marker. Deleted objects are filtered out there, so a
  // bucket that holds only deletion markers ends in ErrNoObjectsFound.
  auto w = Watch({IgnoreDeletes()});
  if (!w) return base::Unexpected(w.error());
  struct Stopper {
    ObjectWatcherPtr w;
    ~Stopper() { (void)w->Stop(); }
  } stopper{*w};
  const base::Context ctx = o.ctx ? *o.ctx : base::Context::Background();
  std::vector<ObjectInfoPtr> out;
  for (;;) {
    auto r = (*w)->Updates().Recv(ctx);
    if (r.status == base::ChanStatus::kCanceled) return base::Unexpected(ctx.Err());
    if (!r.ok() || !r.value || !*r.value) break;
    out.push_back(std::move(*r.value));
  }
  if (out.empty()) return base::Unexpected(ErrNoObjectsFound);
  return out;
}

}  // namespace torvan::broker::client::rivu
