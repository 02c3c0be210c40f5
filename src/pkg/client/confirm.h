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

// Publishes and waits for the acknowledgement, or for ctx to end. A failed
// hand-over (nothing sent) is returned as it is.
inline base::Error PublishConfirmed(const base::Context& ctx, const broker::client::divo::ConnPtr& sc,
                                    std::string_view subject, std::string_view data) {
  auto answer = base::MakeChan<base::Error>(1);
  auto r = sc->PublishAsync(subject, data,
                            [answer](const std::string&, base::Error err) { (void)answer.TrySend(std::move(err)); });
  if (!r) return r.error();
  auto got = answer.Recv(ctx);
  if (!got.ok() || !got.value) return NotConfirmedByContext(ctx);
  return NotConfirmedUnlessRefused(*got.value);
}

}  // namespace torvan::pkg::client
