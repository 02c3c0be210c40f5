// The record of one message a live monitor observed, on its way from the
// watcher to the connection, taken from a process-wide pool and returned to it
// by reference counting.
//
//   Transport* t = NewTransportFromMessageReceived(event);   // one reference
//   t->SetPayload(event);
//   ...hand over...
//   std::string frame = *TransformToDtoString(*t);            // display JSON
//   t->DecrementReferenceCount();                             // back to the pool
//
// TransportRef holds one reference and drops it when destroyed, so a
// transport that is never handed over still goes back.
//
// The pool and the counts are safe for concurrent use; a transport itself is
// used by one task at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/sync.h"
#include "protobuf/torvan_go.h"

namespace torvan::pkg::monitor {

namespace base = torvan::base;
namespace pb = torvan::protobuf;

// The record of a failed command or query, reported by the middleware.
struct ResponseError {
  std::string Kind;       // always "error"
  std::string RequestID;
  std::string Error;

  // {"kind":…,"request_id":…,"error":…}
  std::string JsonString() const;
  // Members matched without regard to case; unknown members ignored.
  base::Error FromJson(std::string_view text);
  // The error report event on `channel`.
  pb::Event ToMessage(std::string_view channel) const;
};

class ReferenceCountedPool;

class ReferenceCountable {
 public:
  virtual ~ReferenceCountable() = default;
  // Drops one reference; at zero the object is reset and goes back to its
  // pool. Dropping a reference that is not held is an error and changes
  // nothing.
  virtual base::Error DecrementReferenceCount() = 0;
  virtual void IncrementReferenceCount() = 0;
  virtual void SetInstance(ReferenceCountable* object) = 0;
};

// The counting part of a pooled object.
class ReferenceCounter : public ReferenceCountable {
 public:
  base::Error DecrementReferenceCount() override;
  void IncrementReferenceCount() override;
  void SetInstance(ReferenceCountable* object) override { Instance = object; }
  uint32_t References() const { return count_.load(std::memory_order_acquire); }
  uint32_t ID() const { return id_; }

  ReferenceCountable* Instance = nullptr;

 protected:
  // The type name used in the error text of a misplaced release.
  virtual std::string_view TypeName() const = 0;

 private:
  friend class ReferenceCountedPool;
  std::atomic<uint32_t> count_{0};
  ReferenceCountedPool* destination_ = nullptr;
  std::atomic<uint32_t>* released_ = nullptr;
  std::function<base::Error(ReferenceCountable*)> reset_;
  uint32_t id_ = 0;
};

// A bounded thread-safe free list of pooled objects. Get never hands out an
// object that is still referenced: an object enters the list only when its
// last reference was dropped. Objects beyond the bound are freed.
class ReferenceCountedPool {
 public:
  using Factory = std::function<ReferenceCounter*()>;
  using Reset = std::function<base::Error(ReferenceCountable*)>;
  static constexpr size_t kDefaultFreeLimit = 4096;

  ReferenceCountedPool(Factory factory, Reset reset, size_t freeLimit = kDefaultFreeLimit);
  ~ReferenceCountedPool();
  ReferenceCountedPool(const ReferenceCountedPool&) = delete;
  ReferenceCountedPool& operator=(const ReferenceCountedPool&) = delete;

  // An object holding one reference.
  ReferenceCounter* Get();

  uint32_t Allocated() const { return allocated_.load(); }
  uint32_t Returned() const { return returned_.load(); }
  uint32_t Referenced() const { return referenced_.load(); }
  size_t FreeCount() const;

 private:
  friend class ReferenceCounter;
  void put(ReferenceCounter* object);

  Factory factory_;
  Reset reset_;
  const size_t freeLimit_;
  mutable base::Mutex mu_;
  std::vector<ReferenceCounter*> free_;  // guarded by mu_
  std::atomic<uint32_t> returned_{0}, allocated_{0}, referenced_{0};
};

std::unique_ptr<ReferenceCountedPool> NewReferenceCountedPool(ReferenceCountedPool::Factory factory,
                                                              ReferenceCountedPool::Reset reset,
                                                              size_t freeLimit = ReferenceCountedPool::kDefaultFreeLimit);

class Transport final : public ReferenceCounter {
 public:
  std::string ClientID;
  std::string Channel;
  // "event_receive", "queue", "command", "query", "response", "response_error"
  std::string Kind;
  std::string SubKind;
  base::Error Error;
  std::string Payload;     // the encoded observed record
  float BodySize = 0;      // kilobytes: bytes / 1000
  float BodySize2 = 0;
  bool CacheKeyExist = false;
  bool CacheHit = false;
  bool ResponseEmpty = false;
  std::string ClientID2;
  double Latency = 0;

  Transport& SetClient(std::string_view id);   // "unknown" when empty
  Transport& SetClient2(std::string_view id);  // "unknown" when empty
  Transport& SetLatency(double l);
  Transport& SetError(base::Error e);
  Transport& SetSubKind(std::string_view k);
  // Payload = the encoding of the record; empty when it cannot be encoded.
  template <class R>
  Transport& SetPayload(const R& record) {
    auto p = marshal(record);
    Payload = p ? std::move(*p) : std::string();
    return *this;
  }

  // The wire encoding of a wire record, the JSON of a ResponseError; error
  // 106 for any other type.
  template <class R>
  static base::Result<std::string> marshal(const R& record) {
    if constexpr (std::is_same_v<R, ResponseError>) {
      return record.JsonString();
    } else if constexpr (std::is_same_v<R, pb::EventReceive> || std::is_same_v<R, pb::Result> ||
                         std::is_same_v<R, pb::Event> || std::is_same_v<R, pb::Request> ||
                         std::is_same_v<R, pb::Response> || std::is_same_v<R, pb::QueueMessage>) {
      return record.Marshal();
    } else {
      return base::Unexpected(ErrMarshalUnknown());
    }
  }
  // Decodes Payload into `target` (same seven types; error 105 for others).
  template <class R>
  base::Error Unmarshal(R* target) const {
    if (!target) return ErrUnmarshalUnknown();
    if constexpr (std::is_same_v<R, ResponseError>) {
      return target->FromJson(Payload);
    } else if constexpr (std::is_same_v<R, pb::EventReceive> || std::is_same_v<R, pb::Result> ||
                         std::is_same_v<R, pb::Event> || std::is_same_v<R, pb::Request> ||
                         std::is_same_v<R, pb::Response> || std::is_same_v<R, pb::QueueMessage>) {
      return target->Unmarshal(Payload);
    } else {
      return ErrUnmarshalUnknown();
    }
  }

  // The observed record as JSON: compact, or tab-indented for a queue
  // message; "error parsing object" when the payload does not decode; error
  // 304's text for an unknown kind.
  std::string String() const;

  // Drops one reference (as DecrementReferenceCount).
  base::Error Finish() { return DecrementReferenceCount(); }
  // Clears every data field but BodySize2.
  void Reset();

 protected:
  std::string_view TypeName() const override { return "monitor.Transport"; }

 private:
  static const base::Error& ErrMarshalUnknown();
  static const base::Error& ErrUnmarshalUnknown();
};

// The pool's reset operation: error 104 for an object that is no Transport.
base::Error ResetTransport(ReferenceCountable* object);

// The process-wide pool of transports.
ReferenceCountedPool& TransportPool();
// A transport from the process pool, holding one reference.
Transport* GetTransport();

// Constructors, each holding one reference.
Transport* NewTransportFromMessageReceived(const pb::EventReceive& m);
Transport* NewTransportFromQueueMessage(const pb::QueueMessage& m);
Transport* NewTransportFromRequest(const pb::Request& r);
Transport* NewTransportFromResponse(const pb::Response& r);
Transport* NewTransportFromResponseError(const ResponseError& r);

// The display record as two-space-indented JSON ("null" when the payload does
// not decode); fails with "unknown transport kind <kind>".
base::Result<std::string> TransformToDtoString(const Transport& t);

// The displayed body: a JSON object, an array of objects, else the text.
nlohmann::json DetectAndConvertToAny(std::string_view body);
// Local time "YYYY-MM-DD HH:MM:SS" of Unix nanoseconds.
std::string DateTimeText(int64_t unixNanos);

// One held reference, dropped when the holder goes away.
class TransportRef {
 public:
  TransportRef() = default;
  explicit TransportRef(Transport* t) : t_(t) {}
  TransportRef(TransportRef&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
  TransportRef& operator=(TransportRef&& o) noexcept {
    if (this != &o) {
      reset();
      t_ = std::exchange(o.t_, nullptr);
    }
    return *this;
  }
  TransportRef(const TransportRef&) = delete;
  TransportRef& operator=(const TransportRef&) = delete;
  ~TransportRef() { reset(); }

  Transport* get() const { return t_; }
  Transport* operator->() const { return t_; }
  Transport& operator*() const { return *t_; }
  explicit operator bool() const { return t_ != nullptr; }
  void reset() {
    if (t_) (void)std::exchange(t_, nullptr)->DecrementReferenceCount();
  }

 private:
  Transport* t_ = nullptr;
};

}  // namespace torvan::pkg::monitor
