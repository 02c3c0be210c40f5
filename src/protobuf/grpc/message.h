// Records of the wire schema as seen by the gRPC binding: a type-erased handle
// to one record (Message), the status codes that errors carry to clients, and
// the metadata of a call. No gRPC header is needed to use these.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace torvan::protobuf::grpc {

// A record of the schema: it has a full name and its own codec.
template <class T>
concept Record = requires(T& m, const T& c, std::string_view in, char* out) {
  { T::kFullName } -> std::convertible_to<std::string_view>;
  { c.Size() } -> std::convertible_to<size_t>;
  { c.MarshalToUnchecked(out) } -> std::same_as<char*>;
  { m.Unmarshal(in) } -> std::same_as<base::Error>;
};

// The operations of one record type, shared by every Message of that type.
struct MessageOps {
  std::string_view full_name;
  size_t (*size)(const void*);
  char* (*marshal)(const void*, char*);  // writes size() bytes, returns the end
  base::Error (*unmarshal)(void*, std::string_view);
  std::string (*text)(const void*);  // compact text form
};

template <Record T>
inline constexpr MessageOps kMessageOps = {
    T::kFullName,
    [](const void* p) -> size_t { return static_cast<const T*>(p)->Size(); },
    [](const void* p, char* out) { return static_cast<const T*>(p)->MarshalToUnchecked(out); },
    [](void* p, std::string_view in) { return static_cast<T*>(p)->Unmarshal(in); },
    [](const void* p) -> std::string {
      if constexpr (requires(const T& t) { { t.String() } -> std::convertible_to<std::string>; })
        return static_cast<const T*>(p)->String();
      else
        return std::string(T::kFullName);
    },
};

// A handle to one record of any type of the schema: either borrowed (the
// record lives elsewhere and must outlive the handle) or owned (the handle and
// its copies keep it alive). An empty Message holds no record and encodes as
// nothing. Handles are cheap to copy; copies refer to the same record.
class Message {
 public:
  Message() = default;

  template <Record T>
  static Message Borrow(T* m) {
    return Message(m, &kMessageOps<T>, nullptr);
  }
  // Read-only borrow, for sending; receiving into it is a programming error.
  template <Record T>
  static Message Borrow(const T* m) {
    return Message(const_cast<T*>(m), &kMessageOps<T>, nullptr);
  }
  template <Record T>
  static Message Own(T m) {
    auto keep = std::make_shared<T>(std::move(m));
    T* p = keep.get();
    return Message(p, &kMessageOps<T>, std::move(keep));
  }

  explicit operator bool() const { return p_ != nullptr; }
  const MessageOps* ops() const { return ops_; }
  std::string_view FullName() const { return ops_ ? ops_->full_name : std::string_view(); }

  // The record when it is of type T, else nullptr.
  template <Record T>
  T* As() const {
    return ops_ == &kMessageOps<T> ? static_cast<T*>(p_) : nullptr;
  }
  template <Record T>
  bool Is() const {
    return ops_ == &kMessageOps<T>;
  }

  size_t Size() const { return p_ ? ops_->size(p_) : 0; }
  char* MarshalTo(char* out) const { return p_ ? ops_->marshal(p_, out) : out; }
  std::string Marshal() const {
    std::string out(Size(), '\0');
    MarshalTo(out.data());
    return out;
  }
  base::Error Unmarshal(std::string_view in) const {
    if (!p_) return base::Error::New("grpc: no record to decode into");
    return ops_->unmarshal(p_, in);
  }
  std::string String() const { return p_ ? ops_->text(p_) : std::string("nil"); }

 private:
  Message(void* p, const MessageOps* ops, std::shared_ptr<void> keep)
      : p_(p), ops_(ops), keep_(std::move(keep)) {}
  void* p_ = nullptr;
  const MessageOps* ops_ = nullptr;
  std::shared_ptr<void> keep_;
};

// Call metadata (headers and trailers): keys are lower-case, a key may repeat.
using Metadata = std::multimap<std::string, std::string>;

// Status codes of a finished call; the numbers are those of the gRPC protocol.
enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// An error whose text is `message` and which ends a call with `code`. The text
// stays exactly `message`; CodeOf() recovers the code, also through wraps.
base::Error StatusError(Code code, std::string message);
// The code an error ends a call with: kOK for no error, the code given to
// StatusError, else kUnknown.
Code CodeOf(const base::Error& err);

}  // namespace torvan::protobuf::grpc
