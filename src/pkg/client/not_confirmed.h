// The error of a persistent send whose answer never came, for the engine's
// callers without the clients themselves.
#pragma once

#include "base/error.h"

namespace torvan::pkg::client {

// The streaming server's answer to a handed-over send did not come (its
// leader went away, the connection was lost, the ack wait or the caller's
// deadline passed): the message may or may not be stored, and the caller may
// send it again (and then possibly have it twice).
inline const base::Error ErrNotConfirmed =
    base::Error::New("send not confirmed (the message may or may not be stored)");

}  // namespace torvan::pkg::client
