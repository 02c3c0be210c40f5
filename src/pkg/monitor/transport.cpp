/*
 * Supplies pooled, reference-counted Transport records for monitored messages and renders them as
 * text. The NewTransportFrom functions take a record from TransportPool with one reference and set
 * its kind, channel and body size. String and TransformToDtoString later use Kind to choose the
 * type to unmarshal into. Dropping the last reference resets the record and returns it to the
 * pool, or deletes it when the free list is full, so a holder must not touch it after its own
 * release.
 */
#include "pkg/monitor/transport.h"

#include <ctime>

#include <fmt/format.h>

#include "base/clock.h"
#include "pkg/entities/errors.h"
#include "pkg/logging/logger.h"
#include "pkg/monitor/jsontext.h"

namespace torvan::pkg::monitor {

namespace entities = torvan::pkg::entities;
using ojson = nlohmann::ordered_json;

namespace {

void LogError(const std::string& text) {
  // Without a logger factory the text is dropped; callers still return the error.
  if (auto* f = logging::LoggerFactory::Get()) f->NewLogger("monitor").Errorw(text);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Equal sizes are required first, so the loop may index b with a's positions.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// ---- ResponseError ----

std::string ResponseError::JsonString() const {
  // The ordered type keeps this member order, and all three are written even when empty.
  ojson j = {{"kind", Kind}, {"request_id", RequestID}, {"error", Error}};
  return jsontext::Write(j);
}

base::Error ResponseError::FromJson(std::string_view text) {
  nlohmann::ordered_json j =
      nlohmann::ordered_json::parse(jsontext::ValidUTF8(text), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error::New("invalid character in response error json");
  // A JSON null counts as success and leaves the fields as they were.
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Error::New("json: cannot unmarshal into a response error");
  base::Error err;
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string* field = EqualFold(it.key(), "kind")         ? &Kind
                         : EqualFold(it.key(), "request_id") ? &RequestID
                         : EqualFold(it.key(), "error")      ? &Error
                                                             : nullptr;
    // Unknown names and null members are skipped, so a field keeps its earlier value.
    if (!field || it->is_null()) continue;
    if (!it->is_string()) {
      // Only the first type mismatch is kept and the loop goes on, so the other text members are
      // filled even when an error is returned.
      if (!err) err = base::Error::New(fmt::format("json: cannot unmarshal into the text member {}", it.key()));
      continue;
    }
    *field = it->get<std::string>();
  }
  return err;
}

pb::Event ResponseError::ToMessage(std::string_view channel) const {
  pb::Event e;
  e.ClientID = "internal-response-err";
  e.Channel = std::string(channel);
  // Marks the body as ResponseError JSON; the middleware labels ordinary responses "response"
  // instead.
  e.Metadata = "response_error";
  e.Body = JsonString();
  return e;
}

// ---- reference counting ----

base::Error ReferenceCounter::DecrementReferenceCount() {
  uint32_t c = count_.load(std::memory_order_acquire);
  while (true) {
    // A release too many is refused here; subtracting from an unsigned zero would wrap to a huge
    // count.
    if (c == 0) {
      std::string name(Instance ? static_cast<ReferenceCounter*>(Instance)->TypeName() : TypeName());
      base::Error err = base::Error::New("this should not happen =>" + name);
      LogError(err.Text());
      return err;
    }
    // On failure the exchange loads the current count into c, so the zero test runs again on fresh
    // data. Of several concurrent releases, exactly one moves the count from 1 to 0.
    if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  // c is the count before this release: 2 means another holder remains, 1 means this caller
  // recycles the object.
  if (c != 1) return {};
  if (released_) released_->fetch_add(1, std::memory_order_relaxed);
  if (reset_) {
    // A failed reset returns before put, so Get does not hand out a partly cleared object.
    if (base::Error e = reset_(Instance ? Instance : this)) {
      base::Error err = base::Error::New("error while resetting an instance => " + e.Text());
      LogError(err.Text());
      return err;
    }
  }
  // Must be the last use of this object: put may delete it, or another task may take it from the
  // free list at once.
  if (destination_) destination_->put(this);
  return {};
}

// The caller must already hold a reference, or be the pool's Get. After the count reaches zero the
// object may be gone or belong to someone else.
void ReferenceCounter::IncrementReferenceCount() { count_.fetch_add(1, std::memory_order_acq_rel); }

ReferenceCountedPool::ReferenceCountedPool(Factory factory, Reset reset, size_t freeLimit)
    : factory_(std::move(factory)), reset_(std::move(reset)), freeLimit_(freeLimit) {}

ReferenceCountedPool::~ReferenceCountedPool() {
  // Only idle objects are deleted. Those still in use point back to this pool, so they must be
  // released before it is destroyed.
  for (auto* o : free_) delete o;
}

ReferenceCounter* ReferenceCountedPool::Get() {
  ReferenceCounter* o = nullptr;
  {
    std::lock_guard<base::Mutex> l(mu_);
    if (!free_.empty()) {
      // Takes the most recently returned object. The lock covers just the list; the factory runs
      // outside it.
      o = free_.back();
      free_.pop_back();
    }
  }
  if (!o) {
    // fetch_add returns the old value, so IDs start at 1.
    uint32_t id = allocated_.fetch_add(1, std::memory_order_relaxed) + 1;
    o = factory_();
    // These links are set once, on creation, and stay valid through later rounds in the pool
    // because Transport::Reset leaves them alone.
    o->destination_ = this;
    o->released_ = &returned_;
    o->reset_ = reset_;
    o->id_ = id;
  }
  o->SetInstance(o);
  // Counts calls to Get, not extra references, so it equals returned_ once all objects have been
  // released.
  referenced_.fetch_add(1, std::memory_order_relaxed);
  // New and recycled objects both arrive with a count of 0, so the caller starts with exactly one
  // reference.
  o->IncrementReferenceCount();
  return o;
}

void ReferenceCountedPool::put(ReferenceCounter* o) {
  {
    std::lock_guard<base::Mutex> l(mu_);
    // With a limit of 16, an object returned while 16 are idle is deleted, after the lock is
    // released.
    if (free_.size() < freeLimit_) {
      free_.push_back(o);
      return;
    }
  }
  delete o;
}

size_t ReferenceCountedPool::FreeCount() const {
  std::lock_guard<base::Mutex> l(mu_);
  return free_.size();
}

std::unique_ptr<ReferenceCountedPool> NewReferenceCountedPool(ReferenceCountedPool::Factory factory,
                                                              ReferenceCountedPool::Reset reset, size_t freeLimit) {
  return std::make_unique<ReferenceCountedPool>(std::move(factory), std::move(reset), freeLimit);
}

// ---- Transport ----

const base::Error& Transport::ErrMarshalUnknown() { return entities::ErrMarshalUnknownType; }
const base::Error& Transport::ErrUnmarshalUnknown() { return entities::ErrUnmarshalUnknownType; }

Transport& Transport::SetClient(std::string_view id) {
  // An empty ID is stored as "unknown", so a client that was set can be told from one cleared by
  // Reset.
  ClientID = id.empty() ? "unknown" : std::string(id);
  return *this;
}
Transport& Transport::SetClient2(std::string_view id) {
  ClientID2 = id.empty() ? "unknown" : std::string(id);
  return *this;
}
Transport& Transport::SetLatency(double l) {
  Latency = l;
  return *this;
}
Transport& Transport::SetError(base::Error e) {
  Error = std::move(e);
  return *this;
}
Transport& Transport::SetSubKind(std::string_view k) {
  SubKind = std::string(k);
  return *this;
}

// Clears what the previous message left behind. A field added to Transport needs clearing here
// too, or its old value shows up in the next message.
void Transport::Reset() {
  ClientID.clear();
  Channel.clear();
  Kind.clear();
  SubKind.clear();
  Error = {};
  // A large payload's buffer is not kept for the next message.
  if (Payload.capacity() > 64 * 1024) std::string().swap(Payload);
  else Payload.clear();
  BodySize = 0;
  ClientID2.clear();
  CacheKeyExist = CacheHit = ResponseEmpty = false;
  Latency = 0;
}

base::Error ResetTransport(ReferenceCountable* object) {
  auto* t = dynamic_cast<Transport*>(object);
  // The pool works on the base type, so another kind of object is reported as an error, which also
  // keeps it off the free list.
  if (!t) return entities::ErrInvalidObjectCasting;
  t->Reset();
  return {};
}

ReferenceCountedPool& TransportPool() {
  // Created on first use and never destroyed, so a transport released during program exit still
  // finds its pool.
  static ReferenceCountedPool* pool =
      NewReferenceCountedPool([]() -> ReferenceCounter* { return new Transport(); }, ResetTransport).release();
  return *pool;
}

// The cast holds because this pool's factory creates nothing but Transport objects.
Transport* GetTransport() { return static_cast<Transport*>(TransportPool().Get()); }

namespace {

Transport* Make(std::string_view kind, std::string channel, size_t bodyBytes) {
  Transport* t = GetTransport();
  t->Kind = std::string(kind);
  t->Channel = std::move(channel);
  // Size in thousands of bytes: a body of 1500 bytes gives 1.5.
  t->BodySize = static_cast<float>(static_cast<double>(bodyBytes) / 1000.0);
  return t;
}

}  // namespace

Transport* NewTransportFromMessageReceived(const pb::EventReceive& m) {
  return Make("event_receive", m.Channel, m.Body.size());
}
Transport* NewTransportFromQueueMessage(const pb::QueueMessage& m) { return Make("queue", m.Channel, m.Body.size()); }
Transport* NewTransportFromRequest(const pb::Request& r) {
  // Any request type other than Command is treated as a query.
  return Make(r.RequestTypeData == pb::Request_RequestType::Command ? "command" : "query", r.Channel, r.Body.size());
}
Transport* NewTransportFromResponse(const pb::Response& r) { return Make("response", "", r.Body.size()); }
Transport* NewTransportFromResponseError(const ResponseError& r) {
  // An error has no body, so the length of its text stands in for the size.
  return Make("response_error", "", r.Error.size());
}

// ---- renderings ----

namespace {

template <class R>
std::string RecordText(const Transport& t, std::string_view indent) {
  R r;
  // Unmarshal returns an error object, so a true result means failure.
  if (t.Unmarshal(&r)) return "error parsing object";
  ojson j;
  r.ToJSON(j);
  return jsontext::Write(j, indent);
}

std::string TagsText(const pb::Map<std::string, std::string>& tags) {
  nlohmann::json j = nlohmann::json::object();  // sorted by name
  // The sorted type makes the text independent of the map's own order. The result is a string, so
  // the display shows tags as quoted JSON inside JSON.
  for (const auto& [k, v] : tags) j[k] = v;
  return jsontext::Write(j);
}

std::string NowText() {
  return DateTimeText(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          base::WallClock::now().time_since_epoch())
                          .count());
}

}  // namespace

std::string Transport::String() const {
  if (Kind == "command" || Kind == "query") return RecordText<pb::Request>(*this, {});
  // Queue messages are the one kind rendered with indentation, one tab per level.
  if (Kind == "queue") return RecordText<pb::QueueMessage>(*this, "\t");
  if (Kind == "response") return RecordText<pb::Response>(*this, {});
  if (Kind == "event_receive") return RecordText<pb::EventReceive>(*this, {});
  if (Kind == "response_error") {
    ResponseError r;
    if (Unmarshal(&r)) return "error parsing object";
    return r.JsonString();
  }
  // An unknown kind yields the error's text as an ordinary string, so callers cannot detect it by
  // type.
  return entities::ErrInvalidTransportObject.Text();
}

namespace {

std::string SecondsText(int64_t secs64) {
  time_t secs = static_cast<time_t>(secs64);
  struct tm tm {};
  // Converts to the machine's local time zone, so the same timestamp reads differently on hosts in
  // different zones.
  localtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string DateTimeText(int64_t unixNanos) {
  int64_t secs = unixNanos / 1000000000;
  // Division truncates toward zero: -1500000000 gives -1 with a remainder, corrected to -2. Exact
  // seconds need no correction.
  if (unixNanos < 0 && unixNanos % 1000000000 != 0) secs--;  // floor
  return SecondsText(secs);
}

nlohmann::json DetectAndConvertToAny(std::string_view body) {
  nlohmann::json v;
  if (jsontext::ParseGeneric(body, &v)) {
    // A decoder into an object also takes a JSON null (an empty object
    // value, written back as null).
    if (v.is_object() || v.is_null()) return v;
    if (v.is_array()) {
      bool objects = true;
      // Arrays count as structured only if each element is an object or null. [{"a":1}] is kept,
      // [1,2] stays text, and an empty array passes.
      for (const auto& e : v) objects = objects && (e.is_object() || e.is_null());
      if (objects) return v;
    }
  }
  // Plain numbers, strings and unparsable bodies are shown as text, from the original bytes;
  // invalid UTF-8 is replaced when the value is written.
  return nlohmann::json(std::string(body));
}

base::Result<std::string> TransformToDtoString(const Transport& t) {
  // Members are written in the order they are assigned, so the sequence of statements in each
  // branch is the display order.
  ojson d = ojson::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) d[key] = v;
  };
  auto tags = [&](const pb::Map<std::string, std::string>& m) {
    if (!m.empty()) d["tags"] = TagsText(m);
  };
  auto body = [&](const std::string& b) { d["body"] = DetectAndConvertToAny(b); };
  // The displayed body goes in as a sorted generic value.
  auto done = [&]() { return jsontext::Write(d, "  "); };

  if (t.Kind == "event_receive") {
    pb::EventReceive m;
    // A payload that cannot be decoded is a successful result with the text "null"; only an
    // unknown kind returns an error.
    if (t.Unmarshal(&m)) return std::string("null");
    d["messageId"] = m.EventID;
    text("metadata", m.Metadata);
    body(m.Body);
    if (m.Timestamp > 0) d["timestamp"] = DateTimeText(m.Timestamp);
    if (m.Sequence) d["sequence"] = static_cast<int64_t>(m.Sequence);
    tags(m.Tags);
    return done();
  }
  if (t.Kind == "queue") {
    pb::QueueMessage m;
    if (t.Unmarshal(&m)) return std::string("null");
    d["messageId"] = m.MessageID;
    text("metadata", m.Metadata);
    body(m.Body);
    // Missing attributes are replaced by a default-constructed set, so the tests below need no
    // separate branch.
    const pb::QueueMessageAttributes a = m.Attributes.value_or(pb::QueueMessageAttributes{});
    if (a.Timestamp > 0) d["timestamp"] = DateTimeText(a.Timestamp);
    if (a.Sequence) d["sequence"] = static_cast<int64_t>(a.Sequence);
    tags(m.Tags);
    if (a.ReceiveCount) d["receivedCount"] = a.ReceiveCount;
    text("reRoutedFrom", a.ReRoutedFromQueue);
    if (a.ExpirationAt > 0) d["expirationAt"] = DateTimeText(a.ExpirationAt);
    if (a.DelayedTo > 0) d["delayedTo"] = DateTimeText(a.DelayedTo);
    return done();
  }
  if (t.Kind == "command" || t.Kind == "query") {
    pb::Request r;
    if (t.Unmarshal(&r)) return std::string("null");
    d["requestId"] = r.RequestID;
    text("metadata", r.Metadata);
    // The time of rendering, not of sending.
    d["timestamp"] = NowText();
    body(r.Body);
    if (r.Timeout) d["timeout"] = r.Timeout;
    tags(r.Tags);
    return done();
  }
  if (t.Kind == "response") {
    pb::Response r;
    if (t.Unmarshal(&r)) return std::string("null");
    d["requestId"] = r.RequestID;
    text("metadata", r.Metadata);
    // Responses omit an empty body, while the other kinds with a body show it as an empty string.
    if (!r.Body.empty()) body(r.Body);
    // This timestamp is already in seconds, unlike those of events and queue messages, which
    // DateTimeText divides down from nanoseconds.
    if (r.Timestamp > 0) d["timestamp"] = SecondsText(r.Timestamp);
    tags(r.Tags);
    text("error", r.Error);
    if (r.Executed) d["executed"] = true;
    return done();
  }
  if (t.Kind == "response_error") {
    ResponseError r;
    if (t.Unmarshal(&r)) return std::string("null");
    d["requestId"] = r.RequestID;
    text("error", r.Error);
    d["timestamp"] = NowText();
    return done();
  }
  return base::Unexpected(base::Error::New(fmt::format("unknown transport kind {}", t.Kind)));
}

}  // namespace torvan::pkg::monitor
