// Waiting for the streaming server's acknowledgement of one publish, no
// longer than the caller stays.
//
//   if (auto err = PublishConfirmed(ctx, sc, subject, data)) {
//     if (err.Is(ErrNotConfirmed)) ...;  // the answer never came: retryable
//     else ...;                          // the server refused it: not stored
//   }
//
// A publish is confirmed by its acknowledgement and by nothing else. When the
// answer cannot come any more (the server that had the message went away and
// a later publish was acknowledged first, the acknowledgement wait passed,
// the connection closed, the caller left or its deadline passed) the outcome
// is ErrNotConfirmed: the message may or may not have been stored, so the
// caller may send it again and then possibly have it twice.
//
// Safe for concurrent use; waits until the acknowledgement, the streaming
// connection's settlement of the publish (never later than its ack wait) or
// the end of ctx.
#pragma once

#include <algorithm>
#include <chrono>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "broker/client/divo/divo.h"
#include "pkg/client/not_confirmed.h"

namespace torvan::pkg::client {

// The answer of a handed-over publish did not come: ErrNotConfirmed with the
// cause's text after it. Any other error (the server's refusal) is kept.
inline base::Error NotConfirmedUnlessRefused(const base::Error& err) {
  namespace divo = broker::client::divo;
  if (!err || err.Is(ErrNotConfirmed)) return err;
  if (err.Is(divo::ErrPubAckLost) || err.Is(divo::ErrTimeout) || err.Is(divo::ErrConnectionClosed))
    return base::Error::WithCause(ErrNotConfirmed.Text() + ": " + err.Text(), ErrNotConfirmed);
  return err;
}

// The end of a caller that stopped waiting for an answer.
inline base::Error NotConfirmedByContext(const base::Context& ctx) {
  base::Error why = ctx.Err();
  return base::Error::WithCause(ErrNotConfirmed.Text() + ": " + (why ? why.Text() : "the caller went away"),
                                ErrNotConfirmed);
}

// How long before the caller's deadline a wait for the acknowledgement gives
// up, at most (a tenth of the time left when that is less).
inline constexpr base::Duration kAnswerAhead = std::chrono::milliseconds(250);

// Publishes and waits for the acknowledgement, or for ctx to end (answering
// shortly before its deadline). A failed
// hand-over (nothing sent) is returned as it is.
inline base::Error PublishConfirmed(const base::Context& ctx, const broker::client::divo::ConnPtr& sc,
                                    std::string_view subject, std::string_view data) {
  auto answer = base::MakeChan<base::Error>(1);
  auto r = sc->PublishAsync(subject, data,
                            [answer](const std::string&, base::Error err) { (void)answer.TrySend(std::move(err)); });
  if (!r) return r.error();
  // A caller with a deadline is answered before it: one that gave up learns
  // nothing from an answer that comes after, and cannot tell a lost send
  // from a slow one.
  base::Deadline until = base::kNoDeadline;
  if (auto d = ctx.GetDeadline()) {
    base::Duration left = *d - base::Clock::now();
    until = *d - std::min<base::Duration>(kAnswerAhead, left / 10);
  }
  auto got = answer.Recv(ctx, until);
  if (got.ok() && got.value) return NotConfirmedUnlessRefused(*got.value);
  if (ctx.Err()) return NotConfirmedByContext(ctx);
  return base::Error::WithCause(ErrNotConfirmed.Text() + ": no answer before the caller's deadline", ErrNotConfirmed);
}

}  // namespace torvan::pkg::client
