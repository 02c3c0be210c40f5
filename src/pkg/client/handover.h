// What a caller of the engine's persistent sends needs without the clients
// themselves: the error of a send whose answer never came, and the context
// through which a pipelining caller learns that a send was handed over.
#pragma once

#include <any>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace torvan::pkg::client {

// The streaming server's answer to a handed-over send did not come (its
// leader went away, the connection was lost, the ack wait or the caller's
// deadline passed): the message may or may not be stored, and the caller may
// send it again (and then possibly have it twice).
inline const base::Error ErrNotConfirmed =
    base::Error::New("send not confirmed (the message may or may not be stored)");

namespace detail {
inline const char kHandedOverKey = 0;
}  // namespace detail

// A caller that keeps several events-store sends in flight and must keep
// their order (a stream) sends with a context made here: `handedOver` runs in
// the sending task once the message was handed to the streaming connection
// (or that failed), before the send waits for the acknowledgement; the next
// send may start then. A send refused before (a bad event) may not run it.
inline base::Context WithHandedOver(const base::Context& ctx, std::function<void()> handedOver) {
  return base::WithValue(ctx, &detail::kHandedOverKey, std::move(handedOver));
}

// The hook WithHandedOver put on ctx, or none.
inline std::function<void()> HandedOverHook(const base::Context& ctx) {
  if (const std::any* v = ctx.Value(&detail::kHandedOverKey))
    if (auto* fn = std::any_cast<std::function<void()>>(v)) return *fn;
  return {};
}

}  // namespace torvan::pkg::client
