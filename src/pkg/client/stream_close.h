// Closing a streaming connection without hanging on a server that is gone.
//
// The engine's streaming connections wait 30 s for their connect request, and
// the connection's close request shares that limit; a close that nobody
// answers would hold its caller for all of it. The close runs in a task of
// its own and is waited for at most `wait` (the close request's usual limit);
// after that the caller goes on, and the task ends once its request does
// (at once when the caller then closes the core connection under it).
#pragma once

#include <chrono>

#include "base/chan.h"
#include "base/go.h"
#include "broker/client/divo/divo.h"

namespace torvan::pkg::client {

inline constexpr base::Duration kStreamingCloseWait = std::chrono::seconds(2);

inline base::Error CloseStreamingWithin(const broker::client::divo::ConnPtr& sc,
                                        base::Duration wait = kStreamingCloseWait) {
  if (!sc) return {};
  auto done = base::MakeChan<base::Error>(1);
  if (!base::Go([sc, done] { (void)done.TrySend(sc->Close()); })) return sc->Close();
  auto r = done.RecvUntil(base::DeadlineIn(wait));
  if (!r.ok() || !r.value) return broker::client::divo::ErrCloseReqTimeout;
  return *r.value;
}

}  // namespace torvan::pkg::client
