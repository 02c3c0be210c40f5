// The network poller (internal to base): every socket is registered once with
// one edge-triggered epoll set, served by the runtime's service thread. An
// operation that would block waits on its descriptor here: its task parks (a
// thread blocks) until the socket reports readiness, the deadline passes or
// the descriptor is evicted.
#pragma once

#include "base/clock.h"
#include "base/error.h"

namespace torvan::base::detail {

struct PollDesc;

enum class PollMode { kRead, kWrite };
enum class PollResult { kReady, kTimeout, kEvicted };

// Registers fd; nullptr (and *err) when epoll refuses it.
PollDesc* PollOpen(int fd, Error* err);
// Waits for readiness in mode. kReady may be spurious: the caller retries its
// operation and waits again when it would still block.
PollResult PollWait(PollDesc* pd, PollMode mode, Deadline d);
// Wakes the waiters of mode so they look at their deadline again.
void PollKick(PollDesc* pd, PollMode mode);
// Wakes every waiter; later waits return kEvicted at once.
void PollEvict(PollDesc* pd);
// Deregisters (before the caller closes fd) and recycles the descriptor.
void PollClose(PollDesc* pd);

}  // namespace torvan::base::detail
