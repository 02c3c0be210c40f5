// Errors are values. An Error is either empty (no error) or refers to an
// immutable record holding its text, an optional wrapped cause and a few
// classification flags. Copies share the record, so identity comparison works:
// a fixed error value defined once (`inline const Error ErrFoo = Error::New(..)`)
// is recognised with `err.Is(ErrFoo)` wherever it travels, even wrapped.
//
// An error may also carry a detail: a typed record (an error record of a
// remote service, say) that matches by content rather than identity. Is()
// then also answers true when a detail in this error's chain accepts one in
// the target's chain, so two errors with the same service error code match
// through any number of wraps. Errors without a detail pay nothing for it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace torvan::base {

class Error {
 public:
  // Classification flags, asked by callers that treat some errors apart.
  enum Flags : unsigned {
    kNone = 0,
    kTimeout = 1u << 0,    // answers "is timeout"
    kTemporary = 1u << 1,  // answers "is temporary"
    kNetError = 1u << 2,   // a network error of the platform's kind (timeout and temporary known)
  };

  // A typed record carried by an error. Accepts(other) decides whether an
  // error holding this detail matches a target holding `other`.
  class Detail {
   public:
    virtual ~Detail() = default;
    virtual bool Accepts(const Detail& other) const = 0;
  };

  Error() = default;  // no error

  // A new error value with its own identity.
  static Error New(std::string text, unsigned flags = kNone) {
    return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr, flags, nullptr}));
  }
  // A new error with its own identity that carries `detail`.
  static Error WithDetail(std::string text, std::shared_ptr<const Detail> detail, unsigned flags = kNone) {
    return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr, flags, std::move(detail)}));
  }
  // A new error whose text is "<text>: <cause text>" and which wraps `cause`
  // (Is() looks through it). Flags are inherited from the cause unless given.
  static Error Wrap(std::string_view text, const Error& cause) {
    if (!cause) return New(std::string(text));
    std::string t(text);
    t += ": ";
    t += cause.Text();
    return Error(std::make_shared<const Rep>(Rep{std::move(t), cause.rep_, cause.flags(), nullptr}));
  }
  // A new error with exactly `text` that wraps `cause` (no text joining).
  static Error WithCause(std::string text, const Error& cause) {
    return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_, cause.flags(), nullptr}));
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  const std::string& Text() const {
    static const std::string empty;
    return rep_ ? rep_->text : empty;
  }
  const std::string& what() const { return Text(); }
  // The wrapped cause, or an empty Error.
  Error Cause() const { return rep_ ? Error(rep_->cause) : Error(); }
  unsigned flags() const { return rep_ ? rep_->flags : kNone; }
  bool Timeout() const { return (flags() & kTimeout) != 0; }
  bool Temporary() const { return (flags() & kTemporary) != 0; }
  bool IsNetError() const { return (flags() & kNetError) != 0; }

  // True when this error or any error it wraps is `target` (same identity),
  // or when a detail in this chain accepts a detail in the target's chain.
  bool Is(const Error& target) const {
    if (!target.rep_) return !rep_;
    bool details = false;
    for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
      if (r == target.rep_.get()) return true;
      details |= r->detail != nullptr;
    }
    if (!details) return false;
    for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
      if (!r->detail) continue;
      for (const Rep* t = target.rep_.get(); t; t = t->cause.get())
        if (t->detail && r->detail->Accepts(*t->detail)) return true;
    }
    return false;
  }
  // The first detail of type D in this error's chain, or null.
  template <typename D>
  const D* As() const {
    for (const Rep* r = rep_.get(); r; r = r->cause.get())
      if (auto d = dynamic_cast<const D*>(r->detail.get())) return d;
    return nullptr;
  }
  // Identity comparison (not text comparison).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
    unsigned flags;
    std::shared_ptr<const Detail> detail;  // null for most errors
  };
  explicit Error(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const Rep> rep_;
};

// fmt-style constructor for a fresh error: Errorf("bad value {}", v).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Result<T> carries a value or an Error.
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

// Well-known errors shared by the runtime.
inline const Error ErrEOF = Error::New("EOF");
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
inline const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");
inline const Error ErrShortWrite = Error::New("short write");

}  // namespace torvan::base

template <>
struct fmt::formatter<torvan::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const torvan::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};
