// Cancellation, deadlines and request-scoped values, passed down call chains.
//
//   auto [ctx, cancel] = WithCancel(parent);   // cancel() ends ctx and its children
//   auto [tctx, tcancel] = WithTimeout(ctx, 2s);
//   ctx.Done()   -> a channel closed when the context ends (nil for Background)
//   ctx.Err()    -> empty, ErrCanceled ("context canceled") or
//                   ErrDeadlineExceeded ("context deadline exceeded")
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"

namespace torvan::base {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded =
    Error::New("context deadline exceeded", Error::kTimeout | Error::kTemporary);

namespace detail {
struct CtxNode;
}

using CancelFunc = std::function<void()>;

class Context {
 public:
  Context() = default;  // the background context: never done, no values
  static Context Background() { return Context(); }

  // Closed when the context is canceled or its deadline passes. The nil channel
  // for a context that can never end.
  Chan<Unit> Done() const;
  Error Err() const;
  bool IsDone() const { return static_cast<bool>(Err()); }
  std::optional<Deadline> GetDeadline() const;
  // The value stored under `key` by WithValue here or in an ancestor. Keys are
  // compared by address: use the address of a static object.
  const std::any* Value(const void* key) const;

  // Blocks until the context ends or `d` passes; returns Err() (empty on timeout).
  Error SleepUntil(Deadline d) const;
  Error Sleep(Duration d) const { return SleepUntil(DeadlineIn(d)); }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Deadline);
  friend Context WithValue(const Context&, const void*, std::any);
  explicit Context(std::shared_ptr<detail::CtxNode> n) : n_(std::move(n)) {}
  std::shared_ptr<detail::CtxNode> n_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Deadline d);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, DeadlineIn(d));
}
Context WithValue(const Context& parent, const void* key, std::any value);

}  // namespace torvan::base
