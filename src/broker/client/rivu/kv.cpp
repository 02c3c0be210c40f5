// Key-value buckets: configuration, handles, reads, writes and markers,
// listings; the watch and what is built on it.
#include "broker/client/rivu/kv.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/go.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/errors.h"

namespace torvan::broker::client::rivu {

namespace {

using json = nlohmann::json;

constexpr std::string_view kKVStreamPrefix = "KV_";
constexpr std::string_view kKVOperation = "KV-Operation";
constexpr std::string_view kKVDel = "DEL";
constexpr std::string_view kKVPurge = "PURGE";
constexpr std::string_view kRollup = "Rivu-Rollup";
constexpr std::string_view kExpectedLastSubjSeq = "Rivu-Expected-Last-Subject-Sequence";
constexpr size_t kWatchQueue = 256;
constexpr base::Duration kDefaultDuplicates = std::chrono::minutes(2);
constexpr base::Duration kDefaultMarkerThreshold = std::chrono::minutes(30);

// Explicit ranges keep the test the same under every locale. Both name rules build on it:
// bucketValid takes these characters alone, keyValid adds a few more.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The result is a view into the argument, so callers copy it into a string before the source moves
// or dies. The prefix is removed once: "KV_orders" gives "orders", and a name without it passes
// unchanged.
std::string_view trimKVPrefix(std::string_view s) {
  if (s.starts_with(kKVStreamPrefix)) s.remove_prefix(kKVStreamPrefix.size());
  return s;
}

// Only the two exact marker values make a revision a delete or a purge. A missing header, or any
// other value in it, reads as an ordinary put.
KeyValueOp opOf(const Msg& m) {
  if (m.Header.Empty()) return KeyValueOp::KeyValuePut;
  const std::string op = m.Header.Get(kKVOperation);
  if (op == kKVDel) return KeyValueOp::KeyValueDelete;
  if (op == kKVPurge) return KeyValueOp::KeyValuePurge;
  return KeyValueOp::KeyValuePut;
}

// The server's record of a stream, with the raw JSON of its configuration;
// any failure gives none.
std::optional<std::pair<rivu::StreamInfo, std::string>> rawStreamInfo(js& j, std::string_view stream) {
  // A context set on the stream context is used as it is. Without one, a temporary context bounded
  // by the configured wait is made, and its cancel function has to run once the request is over.
  std::optional<base::Context> ctx = j.opts().ctx;
  base::CancelFunc cancel;
  if (!ctx) {
    auto [c, cf] = base::WithTimeout(base::Context::Background(), j.opts().wait);
    ctx = c;
    cancel = cf;
  }
  auto m = j.apiRequestWithContext(ctx, j.apiSubj("STREAM.INFO." + std::string(stream)), {});
  if (cancel) cancel();
  if (!m) return std::nullopt;
  streamInfoResponse r;
  if (Unmarshal((*m)->Data, r) || r.resp.Error || !r.info) return std::nullopt;
  // The reply is parsed a second time because the decoded record no longer tells an empty list
  // from an absent one. With exceptions turned off, bad text gives a non-object, and the text
  // falls back to "{}", which makes sameStreamConfig restore nothing.
  json raw = json::parse((*m)->Data, nullptr, false);
  std::string cfg = raw.is_object() && raw.contains("config") ? raw["config"].dump() : std::string("{}");
  return std::make_pair(std::move(*r.info), std::move(cfg));
}

}  // namespace

std::string String(KeyValueOp op) {
  switch (op) {
    case KeyValueOp::KeyValuePut:
      return "KeyValuePutOp";
    case KeyValueOp::KeyValueDelete:
      return "KeyValueDeleteOp";
    case KeyValueOp::KeyValuePurge:
      return "KeyValuePurgeOp";
  }
  // Reached only by a value cast from outside the enumerators.
  return "Unknown Operation";
}

// The name becomes both part of a stream name and one token of "$KV.<bucket>.", so a dot is
// refused: it would split the token and shift where the key begins.
bool bucketValid(std::string_view bucket) {
  return !bucket.empty() && std::all_of(bucket.begin(), bucket.end(), isWordChar);
}

// Dots may separate tokens inside a key but not begin or end it: "o.1" passes, ".o" and "o." fail.
// "*" and ">" are refused, so a valid key names a single subject and not a pattern.
bool keyValid(std::string_view key) {
  if (key.empty() || key.front() == '.' || key.back() == '.') return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return isWordChar(c) || c == '/' || c == '=' || c == '.'; });
}

// ------------------------------------------------------------ options

WatchOpt::WatchOpt(const ContextOpt& c) : f_(setContext<watchOpts>(c.ctx)) {}
PurgeOpt::PurgeOpt(const ContextOpt& c) : f_(setContext<purgeOpts>(c.ctx)) {}

WatchOpt IgnoreDeletes() {
  return WatchOpt([](watchOpts& o) {
    o.ignoreDeletes = true;
    return base::Error();
  });
}
WatchOpt MetaOnly() {
  return WatchOpt([](watchOpts& o) {
    o.metaOnly = true;
    return base::Error();
  });
}
WatchOpt IncludeHistory() {
  return WatchOpt([](watchOpts& o) {
    o.includeHistory = true;
    return base::Error();
  });
}

// ---------------------------------------------------- configuration

base::Result<StreamConfig> kvStreamConfig(const KeyValueConfig& cfg, bool discardNew) {
  // Widened from eight bits before the check. 0 becomes 1, 64 passes, and 65 to 255 are refused
  // rather than cut down to 64.
  int64_t history = cfg.History == 0 ? 1 : cfg.History;
  if (history > 64) return base::Unexpected(ErrHistoryToLarge);
  StreamConfig sc;
  sc.Name = std::string(kKVStreamPrefix) + cfg.Bucket;
  sc.Description = cfg.Description;
  sc.MaxMsgsPerSubject = history;
  // The bucket's 0 means no limit, while the stream's way to say so is -1; MaxValueSize is
  // translated in the same way below.
  sc.MaxBytes = cfg.MaxBytes == 0 ? -1 : cfg.MaxBytes;
  sc.MaxAge = cfg.TTL;
  sc.MaxMsgSize = cfg.MaxValueSize == 0 ? -1 : cfg.MaxValueSize;
  sc.Storage = cfg.Storage;
  sc.Replicas = cfg.Replicas == 0 ? 1 : cfg.Replicas;
  sc.Placement = cfg.Placement;
  // Purge depends on this: its marker carries a rollup header that replaces the key's earlier
  // revisions.
  sc.AllowRollup = true;
  sc.DenyDelete = true;
  // The duplicate window is the smaller of the TTL and two minutes, so it never outlasts the
  // messages. A TTL of 30 s gives 30 s, a TTL of 10 min gives 2 min, and no TTL (0) gives 2 min.
  sc.Duplicates = cfg.TTL > base::Duration::zero() && cfg.TTL < kDefaultDuplicates ? cfg.TTL : kDefaultDuplicates;
  sc.MaxMsgs = -1;
  sc.MaxConsumers = -1;
  sc.AllowDirect = true;
  sc.RePublish = cfg.RePublish;
  if (discardNew) sc.Discard = DiscardPolicy::New;
  // Takes its argument by value, so the caller's configuration stays untouched. Both spellings
  // work: "orders" becomes "KV_orders", and "KV_orders" is kept.
  auto withPrefix = [](StreamSource s) {
    if (!s.Name.starts_with(kKVStreamPrefix)) s.Name = std::string(kKVStreamPrefix) + s.Name;
    return s;
  };
  // A mirror wins over sources when both are given, and the bucket's own subjects are set only
  // when there is neither.
  if (cfg.Mirror) {
    sc.Mirror = withPrefix(*cfg.Mirror);  // a copy: the caller's record stays
    sc.MirrorDirect = true;
  } else if (!cfg.Sources.empty()) {
    for (const auto& s : cfg.Sources) sc.Sources.push_back(withPrefix(s));
  } else {
    sc.Subjects = {fmt::format("$KV.{}.>", cfg.Bucket)};
  }
  return sc;
}

// Any text that can't be written or parsed counts as different, so a doubtful comparison never
// leads CreateKeyValue to update an existing stream.
bool sameStreamConfig(const StreamConfig& existing, std::string_view rawExisting, const StreamConfig& wanted) {
  // Both go through the same writer, so every field is compared by content;
  // the writer shows an absent list and an empty one alike (null), so the
  // lists the server sent as [] are put back from its own text.
  auto a = Marshal(existing);
  auto b = Marshal(wanted);
  if (!a || !b) return false;
  json ja = json::parse(*a, nullptr, false), jb = json::parse(*b, nullptr, false);
  json raw = json::parse(rawExisting, nullptr, false);
  if (ja.is_discarded() || jb.is_discarded()) return false;
  // Changes a field only where the server's text holds an empty array; absent, null and filled
  // lists stay as the writer made them.
  auto restoreEmpty = [](json& into, const json& from, const char* key) {
    if (from.is_object() && from.contains(key) && from[key].is_array() && from[key].empty() && into.is_object())
      into[key] = json::array();
  };
  restoreEmpty(ja, raw, "subjects");
  restoreEmpty(ja, raw, "sources");
  if (raw.is_object() && raw.contains("placement") && ja.contains("placement"))
    restoreEmpty(ja["placement"], raw["placement"], "tags");
  return ja == jb;
}

// Derives every subject prefix once, from the stream's record, so later calls only append a key.
// Reads use pre; puts and markers use putPre when it is set.
std::shared_ptr<kvs> mapStreamToKVS(const std::shared_ptr<js>& j, const rivu::StreamInfo& info) {
  auto kv = std::make_shared<kvs>();
  const std::string bucket(trimKVPrefix(info.Config.Name));
  kv->name = bucket;
  kv->stream = info.Config.Name;
  kv->pre = fmt::format("$KV.{}.", bucket);
  kv->j = j;
  // With a non-default API prefix, writes have to carry that prefix too, so that they travel the
  // same route as the API requests.
  kv->useJSPfx = j->opts().pre != "$JS.API.";
  kv->useDirect = info.Config.AllowDirect;
  // Writes to a mirror go to the origin bucket. For an origin "orders" behind the external prefix
  // "$JS.hub.API", putPre becomes "$JS.hub.API.$KV.orders."; the external prefix already gives the
  // route, so useJSPfx is turned off. Reads then use the origin's subjects as well, because
  // mirrored messages keep the subject they were stored under.
  if (const auto& m = info.Config.Mirror) {
    const std::string origin(trimKVPrefix(m->Name));
    if (m->External && !m->External->APIPrefix.empty()) {
      kv->useJSPfx = false;
      kv->pre = fmt::format("$KV.{}.", origin);
      kv->putPre = fmt::format("{}.$KV.{}.", m->External->APIPrefix, origin);
    } else {
      kv->putPre = fmt::format("$KV.{}.", origin);
    }
  }
  return kv;
}

// ----------------------------------------------------- the context's calls

base::Result<KeyValuePtr> js::CreateKeyValue(const KeyValueConfig* cfg) {
  if (!nc->serverMinVersion(2, 6, 2)) return base::Unexpected(ErrNeeds262);
  if (!cfg) return base::Unexpected(ErrKeyValueConfigRequired);
  if (!bucketValid(cfg->Bucket)) return base::Unexpected(ErrInvalidBucketName);
  if (auto ai = AccountInfo(); !ai) return base::Unexpected(ai.error());
  auto sc = kvStreamConfig(*cfg, nc->serverMinVersion(2, 7, 2));
  if (!sc) return base::Unexpected(sc.error());
  auto si = AddStream(&*sc);
  if (!si && si.error() == ErrStreamNameAlreadyInUse) {
    // Adopt a stream made with the same configuration, whatever its
    // discard policy (servers before 2.7.2 made it discard old).
    if (auto existing = rawStreamInfo(*this, sc->Name)) {
      // Copying the wanted policy over the existing one takes it out of the comparison; the update
      // below then applies it to the stream.
      existing->first.Config.Discard = sc->Discard;
      // If the configurations differ, or the record could not be read, si still holds the
      // name-in-use error and the caller gets that.
      if (sameStreamConfig(existing->first.Config, existing->second, *sc)) si = UpdateStream(&*sc);
    }
  }
  if (!si) return base::Unexpected(si.error());
  return KeyValuePtr(mapStreamToKVS(shared_from_this(), *si));
}

base::Result<KeyValuePtr> js::KeyValue(std::string_view bucket) {
  if (!nc->serverMinVersion(2, 6, 2)) return base::Unexpected(ErrNeeds262);
  if (!bucketValid(bucket)) return base::Unexpected(ErrInvalidBucketName);
  auto si = StreamInfo(std::string(kKVStreamPrefix) + std::string(bucket));
  if (!si) return base::Unexpected(si.error() == ErrStreamNotFound ? ErrBucketNotFound : si.error());
  // A bucket is created with at least one message per subject, so a lower value, including -1 for
  // unlimited, marks a stream that merely has a matching name.
  if (si->Config.MaxMsgsPerSubject < 1) return base::Unexpected(ErrBadBucket);
  return KeyValuePtr(mapStreamToKVS(shared_from_this(), *si));
}

base::Error js::DeleteKeyValue(std::string_view bucket) {
  if (!bucketValid(bucket)) return ErrInvalidBucketName;
  return DeleteStream(std::string(kKVStreamPrefix) + std::string(bucket));
}

base::Chan<std::string> js::KeyValueStoreNames() {
  auto ch = base::MakeChan<std::string>(0);
  // The task holds the stream context strongly, so the listing may outlive the caller's own
  // reference. Closing the channel at the end is what tells the receiver that the list is
  // complete.
  base::Go([self = shared_from_this(), ch] {
    self->forEachStream("$KV.*.>", std::nullopt, [&](rivu::StreamInfo& si) {
      // The subject filter can also match streams that are not buckets; returning true passes over
      // them and goes on with the listing.
      if (!si.Config.Name.starts_with(kKVStreamPrefix)) return true;
      return ch.Send(si.Config.Name);
    });
    ch.Close();
  });
  return ch;
}

base::Chan<KeyValueStatusPtr> js::KeyValueStores() {
  auto ch = base::MakeChan<KeyValueStatusPtr>(0);
  base::Go([self = shared_from_this(), ch] {
    self->forEachStream("$KV.*.>", std::nullopt, [&](rivu::StreamInfo& si) {
      if (!si.Config.Name.starts_with(kKVStreamPrefix)) return true;
      // The bucket name must be copied before si is moved in the next statement, since the trimmed
      // view points into si.
      std::string bucket(trimKVPrefix(si.Config.Name));
      return ch.Send(std::make_shared<KeyValueBucketStatus>(std::move(si), std::move(bucket)));
    });
    ch.Close();
  });
  return ch;
}

// ------------------------------------------------------------- the handle

std::string kvs::writeSubject(std::string_view key) const {
  std::string s;
  if (useJSPfx) s = j->opts().pre;
  s += putPre.empty() ? pre : putPre;
  s += key;
  return s;
}

std::string kvs::updateSubject(std::string_view key) const {
  std::string s;
  if (useJSPfx) s = j->opts().pre;
  s += pre;
  s += key;
  return s;
}

// Revision 0 asks for the last message on the key's subject, any other value for the message with
// that stream sequence. Create relies on getting the entry together with ErrKeyDeleted, because it
// needs the marker's revision.
std::pair<KeyValueEntryPtr, base::Error> kvs::get(std::string_view key, uint64_t revision) {
  if (!keyValid(key)) return {nullptr, ErrInvalidKey};
  std::vector<JSOpt> opts;
  if (useDirect) opts.push_back(DirectGet());
  const std::string subj = readSubject(key);
  apiMsgGetRequest req;
  if (revision != 0)
    req.Seq = revision;
  else
    req.LastFor = subj;
  auto m = j->getMsg(stream, std::move(req), std::move(opts));
  if (!m) return {nullptr, m.error().Is(ErrMsgNotFound) ? ErrKeyNotFound : m.error()};
  // Sequences are shared by all keys of the bucket. If revision 7 was written to key "b", asking
  // for revision 7 of "a" fetches that message, and this check turns it into not found.
  if (revision != 0 && m->Subject != subj) return {nullptr, ErrKeyNotFound};
  auto e = std::make_shared<kve>();
  e->bucket = name;
  e->key = std::string(key);
  e->value = std::move(m->Data);
  e->revision = m->Sequence;
  e->created = m->Time;
  // opOf reads a message, so the fetched header is moved into an otherwise empty one.
  Msg probe;
  probe.Header = std::move(m->Header);
  e->op = opOf(probe);
  if (e->op != KeyValueOp::KeyValuePut) return {e, ErrKeyDeleted};
  return {e, {}};
}

base::Result<KeyValueEntryPtr> kvs::Get(std::string_view key) { return GetRevision(key, 0); }

base::Result<KeyValueEntryPtr> kvs::GetRevision(std::string_view key, uint64_t revision) {
  auto [e, err] = get(key, revision);
  // Callers see a deleted key and one that never existed as the same error; the marker entry is
  // dropped here.
  if (err == ErrKeyDeleted) return base::Unexpected(ErrKeyNotFound);
  if (err) return base::Unexpected(err);
  return e;
}

base::Result<uint64_t> kvs::Put(std::string_view key, std::string_view value) {
  if (!keyValid(key)) return base::Unexpected(ErrInvalidKey);
  auto pa = j->PublishMsg(NewMsg(writeSubject(key), value));
  if (!pa) return base::Unexpected(pa.error());
  // The sequence the stream gave the message is the key's new revision, the number GetRevision and
  // Update expect.
  return pa->Sequence;
}

base::Result<uint64_t> kvs::PutString(std::string_view key, std::string_view value) { return Put(key, value); }

base::Result<uint64_t> kvs::Update(std::string_view key, std::string_view value, uint64_t last) {
  if (!keyValid(key)) return base::Unexpected(ErrInvalidKey);
  auto m = NewMsg(updateSubject(key), value);
  // The server compares this with the last sequence on the key's subject and refuses the write on
  // a mismatch, so check and write are one step. With 0 the subject must hold no message.
  m->Header.Set(kExpectedLastSubjSeq, std::to_string(last));
  auto pa = j->PublishMsg(m);
  if (!pa) return base::Unexpected(pa.error());
  return pa->Sequence;
}

base::Result<uint64_t> kvs::Create(std::string_view key, std::string_view value) {
  // Tries the plain case first, at the cost of one request. If the key's last revision is a delete
  // marker, say 9, the second attempt expects exactly 9, so another writer who gets in between
  // makes it fail instead of being overwritten.
  auto rev = Update(key, value, 0);
  if (rev) return rev;
  // A key whose last revision is a marker counts as absent.
  if (auto [e, err] = get(key, 0); err == ErrKeyDeleted) return Update(key, value, e->Revision());
  // Adds readable text but keeps the server's error as the cause. Other failures of the first
  // attempt are returned unchanged.
  if (rev.error().Is(ErrKeyExists))
    return base::Unexpected(base::Error::WithCause(rev.error().Text() + ": key exists", rev.error()));
  return base::Unexpected(rev.error());
}

base::Error kvs::Delete(std::string_view key, std::vector<DeleteOpt> opts) {
  if (!keyValid(key)) return ErrInvalidKey;
  auto m = NewMsg(writeSubject(key), {});
  deleteOpts o;
  // Options run before anything is published, so a failing one leaves the key as it was.
  for (auto& opt : opts)
    if (auto e = opt.configureDelete(o)) return e;
  if (o.purge) {
    m->Header.Set(kKVOperation, kKVPurge);
    // The rollup is limited to this subject: the marker replaces all earlier revisions of this key
    // and leaves other keys alone. The plain delete marker below is added on top of the history
    // instead.
    m->Header.Set(kRollup, "sub");
  } else {
    // The key is not looked up first, so deleting an unknown key also stores a marker.
    m->Header.Set(kKVOperation, kKVDel);
  }
  auto pa = j->PublishMsg(m);
  return pa ? base::Error() : pa.error();
}

base::Error kvs::Purge(std::string_view key, std::vector<DeleteOpt> opts) {
  // Appended last, so it overrides whatever the caller's options set.
  opts.push_back(DeleteOpt([](deleteOpts& o) {
    o.purge = true;
    return base::Error();
  }));
  return Delete(key, std::move(opts));
}

base::Result<KeyValueStatusPtr> kvs::Status() {
  // Asks the server on each call; the returned status is a snapshot that does not change later.
  auto si = j->StreamInfo(stream);
  if (!si) return base::Unexpected(si.error());
  return KeyValueStatusPtr(std::make_shared<KeyValueBucketStatus>(std::move(*si), name));
}

// ------------------------------------------------------------------ watch

namespace {

class watcher final : public KeyWatcher, public std::enable_shared_from_this<watcher> {
 public:
  base::Mutex mu;  // guards the fields below; held while the handler sends
  base::Chan<KeyValueEntryPtr> updates = base::MakeChan<KeyValueEntryPtr>(kWatchQueue);
  SubPtr sub;
  bool initDone = false;
  uint64_t initPending = 0;
  uint64_t received = 0;
  std::optional<base::Context> ctx;
  // Ends with Stop and with ctx: a handler waiting on a full queue gives up.
  base::Context stopped;
  base::CancelFunc stop;

  std::optional<base::Context> Context() const override { return ctx; }
  base::Chan<KeyValueEntryPtr> Updates() const override { return updates; }
  base::Error Stop() override {
    // Must come before the lock: a handler waiting on a full queue holds mu, and only the ended
    // context makes it let go. Taking mu first would wait for as long as the queue stays full.
    stop();
    SubPtr s;
    {
      std::lock_guard l(mu);
      // Copied under the lock and unsubscribed outside it, since the handler needs mu as well.
      s = sub;
    }
    return s ? s->Unsubscribe() : base::Error();
  }
  // A send that gives up once the watch is stopped.
  void send(KeyValueEntryPtr e) { (void)updates.Send(std::move(e), stopped); }
};

}  // namespace

base::Result<KeyWatcherPtr> kvs::Watch(std::string_view keys, std::vector<WatchOpt> opts) {
  watchOpts o;
  for (auto& opt : opts)
    if (auto e = opt.configureWatcher(o)) return base::Unexpected(e);
  // The argument may be a pattern, so keyValid is not applied here.
  const std::string subject = pre + std::string(keys);
  auto w = std::make_shared<watcher>();
  w->ctx = o.ctx;
  // Derived from the caller's context, so either Stop or the end of that context releases a
  // waiting handler.
  std::tie(w->stopped, w->stop) = base::WithCancel(o.ctx ? *o.ctx : base::Context::Background());

  std::vector<SubOpt> sopts{BindStream(stream), OrderedConsumer()};
  // By default the initial values are the newest revision of each key; with history every stored
  // revision comes.
  if (!o.includeHistory) sopts.push_back(DeliverLastPerSubject());
  if (o.metaOnly) sopts.push_back(HeadersOnly());
  if (o.ctx) sopts.push_back(ContextOpt{*o.ctx});

  // The handler refers to the watcher weakly: the subscription outlives
  // neither, and a dropped watcher ends nothing by itself.
  std::weak_ptr<watcher> ww = w;
  const std::string bucket = name;
  const size_t preLen = pre.size();
  const bool ignoreDeletes = o.ignoreDeletes;
  MsgHandler handler = [ww, bucket, preLen, ignoreDeletes](const MsgPtr& m) {
    auto w = ww.lock();
    if (!w) return;
    auto fields = getMetadataFields(m->Reply);
    // A message without readable delivery metadata is dropped, because revision, time and pending
    // count all come from its reply subject.
    if (!fields) return;
    if (m->Subject.size() <= preLen) return;
    const auto& f = *fields;
    const KeyValueOp op = opOf(*m);
    const uint64_t delta = parseNum(f[10]);
    // Held across the sends, so entries and the marker reach the queue in the order they were
    // handled.
    std::lock_guard l(w->mu);
    if (!(ignoreDeletes && op != KeyValueOp::KeyValuePut)) {
      auto e = std::make_shared<kve>();
      e->bucket = bucket;
      e->key = m->Subject.substr(preLen);
      e->value = m->Data;
      e->revision = parseNum(f[7]);
      e->created = rivu::Time::UnixNano(static_cast<int64_t>(parseNum(f[9])));
      e->delta = delta;
      e->op = op;
      w->send(std::move(e));
    }
    // Markers hidden by ignoreDeletes are counted too; otherwise the count would fall short of the
    // pending number.
    if (!w->initDone) {
      w->received++;
      if (w->initPending == 0) w->initPending = delta;
      // The first message fixes the target. If it reports 2 behind it, the initial set is 3
      // messages, and the third gives 2 < 3. Counting matters because new writes can keep delta
      // above 0; a delta of 0 ends the phase at once.
      if (w->initPending < w->received || delta == 0) {
        w->initDone = true;
        w->send(nullptr);
      }
    }
  };

  std::lock_guard l(w->mu);  // no message is handled before the marker check below
  auto sub = j->Subscribe(subject, std::move(handler), std::move(sopts));
  if (!sub) {
    w->stop();
    return base::Unexpected(sub.error());
  }
  // The hook captures the queue and not the watcher, so it keeps no watcher alive and can still
  // close the queue after the watcher is gone.
  auto pending = (*sub)->setDoneHookWithPending([updates = w->updates] { updates.Close(); });
  // With nothing stored under the pattern, no message would arrive to trigger the marker, and a
  // reader such as Keys would wait. Setting initDone keeps the handler from sending a second one.
  if (pending && *pending == 0) {
    w->initDone = true;
    w->send(nullptr);
  }
  w->sub = *sub;
  return KeyWatcherPtr(w);
}

base::Result<KeyWatcherPtr> kvs::WatchAll(std::vector<WatchOpt> opts) { return Watch(">", std::move(opts)); }

namespace {
// Stops the watcher on every way out.
struct StopOnExit {
  KeyWatcherPtr w;
  ~StopOnExit() { (void)w->Stop(); }
};
}  // namespace

base::Result<std::vector<std::string>> kvs::Keys(std::vector<WatchOpt> opts) {
  opts.push_back(IgnoreDeletes());
  // Only the names are needed, so values are not transferred.
  opts.push_back(MetaOnly());
  auto w = Watch(">", std::move(opts));
  if (!w) return base::Unexpected(w.error());
  StopOnExit stop{*w};
  std::vector<std::string> keys;
  // Recv gives nothing once the queue is closed, and an empty entry is the marker after the
  // initial values; either ends the loop. History and PurgeDeletes read in the same way.
  while (auto e = (*w)->Updates().Recv()) {
    if (!*e) break;
    keys.push_back((*e)->Key());
  }
  if (keys.empty()) return base::Unexpected(ErrNoKeysFound);
  return keys;
}

base::Result<std::vector<KeyValueEntryPtr>> kvs::History(std::string_view key, std::vector<WatchOpt> opts) {
  opts.push_back(IncludeHistory());
  auto w = Watch(key, std::move(opts));
  if (!w) return base::Unexpected(w.error());
  StopOnExit stop{*w};
  std::vector<KeyValueEntryPtr> entries;
  while (auto e = (*w)->Updates().Recv()) {
    if (!*e) break;
    entries.push_back(std::move(*e));
  }
  // Markers count as entries, so a deleted key still has a history; the error means that no
  // revision came at all.
  if (entries.empty()) return base::Unexpected(ErrKeyNotFound);
  return entries;
}

// Watches the last revision of each key, so a key with a current value yields no marker and is
// left alone. The markers are collected first and purged afterwards.
base::Error kvs::PurgeDeletes(std::vector<PurgeOpt> opts) {
  purgeOpts o;
  for (auto& opt : opts)
    if (auto e = opt.configurePurge(o)) return e;
  std::vector<WatchOpt> wopts;
  if (o.ctx) wopts.push_back(ContextOpt{*o.ctx});
  auto w = WatchAll(std::move(wopts));
  if (!w) return w.error();
  StopOnExit stop{*w};
  // Zero selects the default of 30 minutes. A negative threshold switches the age test off, and
  // every marker found goes with its history.
  const base::Duration threshold = o.dmthr == base::Duration::zero() ? kDefaultMarkerThreshold : o.dmthr;
  rivu::Time limit;
  if (threshold > base::Duration::zero())
    limit = rivu::Time::UnixNano(rivu::Time::Now().ToUnixNano() -
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(threshold).count());
  std::vector<KeyValueEntryPtr> markers;
  while (auto e = (*w)->Updates().Recv()) {
    if (!*e) break;
    if ((*e)->Operation() != KeyValueOp::KeyValuePut) markers.push_back(std::move(*e));
  }
  for (const auto& e : markers) {
    StreamPurgeRequest req;
    req.Subject = readSubject(e->Key());
    // With 30 minutes at 12:00 the limit is 11:30. A marker from 11:50 is kept as the key's only
    // message; one from 11:00 leaves Keep unset, and the whole subject is emptied.
    if (threshold > base::Duration::zero() && limit.Before(e->Created())) req.Keep = 1;
    // The first failure ends the run; purges already made stay in effect.
    if (auto err = j->purgeStream(stream, &req, {})) return err;
  }
  return {};
}

}  // namespace torvan::broker::client::rivu
