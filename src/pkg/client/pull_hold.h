// The hold on the messages of one queue pull (see PullHold), apart from the
// queue client so that the API servers can settle holds without its headers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "protobuf/torvan_go.h"

namespace torvan::pkg::client {

namespace pb = torvan::protobuf;

// The messages one pull took, held unacknowledged by the pull's own member
// of the queue's group until the pull's caller settles them: Commit once the
// answer that carries them was handed to the transport, GiveBack when it
// cannot be (the caller went away, the write failed or timed out, the answer
// is over a size limit). Giving back leaves the messages unacknowledged with
// the member, for the next pull of the same client at once, and for the
// group's other readers once the member has left (after a short idle time,
// or before another reader of the client joins); nothing is re-sent, so a
// message keeps its sequence and its receive count. A hold dropped unsettled
// gives back.
//
// Safe for concurrent use; only the first settle counts. Commit and GiveBack
// wait for the acknowledgements to leave and for the member to go (call them
// from a task); Settle decides at once (dropping the hold right after it
// keeps that decision) and does the work in a task of its own, so a
// transport's completion callback may call it on any thread.
class PullHold {
 public:
  virtual ~PullHold() = default;
  virtual void Commit() = 0;
  virtual void GiveBack() = 0;
  // Commit when `sent`, else GiveBack, in a task.
  virtual void Settle(bool sent) = 0;
  // Runs fn once the hold is settled (at once when it is already).
  virtual void AfterSettle(std::function<void()> fn) = 0;
  // The number of messages held.
  virtual size_t Size() const = 0;
};
using PullHoldPtr = std::shared_ptr<PullHold>;

// A pull's answer and, when it delivered messages, the hold on them.
struct HeldPull {
  pb::ReceiveQueueMessagesResponse response;
  PullHoldPtr hold;  // none when nothing is held (no message, a peek, an error)
};

// One message held unacknowledged on a member of the queue's group of its
// own, whose in-flight limit of one keeps it from taking anything more, until
// the holder settles it: Commit acknowledges it, GiveBack returns it to the
// group in place (same sequence, same receive count). Holding may last long
// (a downstream transaction's life); a process that dies with it leaves the
// message to the group once the streaming server closes its client. A hold
// dropped unsettled gives back.
//
// Safe for concurrent use; only the first settle counts. Commit and GiveBack
// wait for the acknowledgement to leave and for the member to go (call them
// from a task).
class MessageHold {
 public:
  virtual ~MessageHold() = default;
  virtual void Commit() = 0;
  virtual void GiveBack() = 0;
};
using MessageHoldPtr = std::shared_ptr<MessageHold>;

// A pull whose messages are held one by one: holds[i] holds
// response.Messages[i].
struct HeldEach {
  pb::ReceiveQueueMessagesResponse response;
  std::vector<MessageHoldPtr> holds;
};

// For a caller that hands the answer over itself, at once: commits the
// pull's messages, or, when its caller has gone (`gone`), gives them back and
// answers with none.
inline pb::ReceiveQueueMessagesResponse SettleNow(HeldPull held, bool gone) {
  if (held.hold) {
    if (gone) {
      held.hold->GiveBack();
      held.response.Messages.clear();
      held.response.MessagesReceived = 0;
      held.response.MessagesExpired = 0;
    } else {
      held.hold->Commit();
    }
  }
  return std::move(held.response);
}

}  // namespace torvan::pkg::client
