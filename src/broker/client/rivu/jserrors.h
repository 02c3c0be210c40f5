// The errors of the stream extensions: the server's error record as an
// error value, and the predefined errors, compared by identity or by the
// server's error code:
//
//   auto e = js->StreamInfo("ORDERS");
//   if (!e && e.error().Is(ErrStreamNotFound)) ...   // also for a server reply with err_code 10059
//
// An error made from an APIError carries it as its detail, so matching by
// err_code works through any wrap; a predefined error without an APIError
// matches only itself.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "broker/client/rivu/jsapi.h"

namespace torvan::broker::client::rivu {

// The detail an error carries for an APIError: it accepts any other APIError
// detail with the same ErrorCode.
struct apiErrorDetail final : base::Error::Detail {
  explicit apiErrorDetail(APIError e) : err(std::move(e)) {}
  bool Accepts(const Detail& other) const override {
    auto o = dynamic_cast<const apiErrorDetail*>(&other);
    return o && o->err.ErrorCode == err.ErrorCode;
  }
  APIError err;
};

// The error of a server's error record: text "rivu: " + its description.
inline base::Error NewAPIError(const APIError& e) {
  return base::Error::WithDetail(e.Error(), std::make_shared<const apiErrorDetail>(e));
}
// The APIError behind an error (through wraps), or none.
inline std::optional<APIError> GetAPIError(const base::Error& e) {
  if (auto d = e.As<apiErrorDetail>()) return d->err;
  return std::nullopt;
}

namespace jsdetail {
// A predefined error with an APIError: "rivu: " + the description when it
// has one, else "rivu: " + the message.
inline base::Error jsErr(std::string message, int64_t code, uint16_t errCode, std::string description) {
  APIError a{code, errCode, std::move(description)};
  std::string text = "rivu: " + (a.Description.empty() ? message : a.Description);
  return base::Error::WithDetail(std::move(text), std::make_shared<const apiErrorDetail>(std::move(a)));
}
inline base::Error jsErr(std::string_view message) { return base::Error::New("rivu: " + std::string(message)); }
}  // namespace jsdetail

#define RIVU_JSERR(name, ...) inline const base::Error name = jsdetail::jsErr(__VA_ARGS__)
RIVU_JSERR(ErrRodevuzarNotEnabled, "rodevuzar not enabled", 503, 10076, "rodevuzar not enabled");
RIVU_JSERR(ErrRodevuzarNotEnabledForAccount, "rodevuzar not enabled for account", 503, 10039,
           "rodevuzar not enabled for account");
RIVU_JSERR(ErrStreamNotFound, "stream not found", 404, 10059, "stream not found");
RIVU_JSERR(ErrStreamNameAlreadyInUse, "stream name already in use", 400, 10058, "stream name already in use");
RIVU_JSERR(ErrConsumerNotFound, "consumer not found", 404, 10014, "consumer not found");
RIVU_JSERR(ErrMsgNotFound, "message not found", 404, 10037, "message not found");
RIVU_JSERR(ErrBadRequest, "bad request", 400, 10003, "bad request");
RIVU_JSERR(ErrKeyExists, "key exists", 400, 10071, "");
RIVU_JSERR(ErrConsumerNameAlreadyInUse, "consumer name already in use");
RIVU_JSERR(ErrConsumerNotActive, "consumer not active");
RIVU_JSERR(ErrInvalidJSAck, "invalid rodevuzar publish response");
RIVU_JSERR(ErrStreamConfigRequired, "stream configuration is required");
RIVU_JSERR(ErrStreamNameRequired, "stream name is required");
RIVU_JSERR(ErrConsumerNameRequired, "consumer name is required");
RIVU_JSERR(ErrConsumerConfigRequired, "consumer configuration is required");
RIVU_JSERR(ErrPullSubscribeToPushConsumer, "cannot pull subscribe to push based consumer");
RIVU_JSERR(ErrPullSubscribeRequired, "must use pull subscribe to bind to pull based consumer");
RIVU_JSERR(ErrMsgAlreadyAckd, "message was already acknowledged");
RIVU_JSERR(ErrNoStreamResponse, "no response from stream");
RIVU_JSERR(ErrNotJSMessage, "not a rodevuzar message");
RIVU_JSERR(ErrInvalidStreamName, "invalid stream name");
RIVU_JSERR(ErrInvalidConsumerName, "invalid consumer name");
RIVU_JSERR(ErrNoMatchingStream, "no stream matches subject");
RIVU_JSERR(ErrSubjectMismatch, "subject does not match consumer");
RIVU_JSERR(ErrContextAndTimeout, "context and timeout can not both be set");
RIVU_JSERR(ErrCantAckIfConsumerAckNone, "cannot acknowledge a message for a consumer with AckNone policy");
RIVU_JSERR(ErrConsumerDeleted, "consumer deleted");
RIVU_JSERR(ErrConsumerLeadershipChanged, "Leadership Changed");
#undef RIVU_JSERR

// Plain errors of the stream context and its operations.
inline const base::Error ErrStallWaitSync = base::Error::New("rivu: stall wait cannot be set to sync publish");
inline const base::Error ErrAsyncReplyNotEmpty = base::Error::New("rivu: reply subject should be empty");
inline const base::Error ErrAsyncReplyHandler = base::Error::New("rivu: error creating async reply handler");
inline const base::Error ErrTooManyStalledMsgs =
    base::Error::New("rivu: stalled with too many outstanding async published messages");
inline const base::Error ErrDomainAndExternal = base::Error::New("rivu: domain and external are both set");
inline const base::Error ErrSubjectRequired = base::Error::New("rivu: subject required");
inline const base::Error ErrDurableSetTwice = base::Error::New("rivu: option Durable set more than once");
inline const base::Error ErrQueueNoHbFc =
    base::Error::New("rivu: queue subscription doesn't support idle heartbeat nor flow control");
inline const base::Error ErrOrderedDurable = base::Error::New("rivu: durable can not be set for an ordered consumer");
inline const base::Error ErrOrderedAckPolicy =
    base::Error::New("rivu: ack policy can not be set for an ordered consumer");
inline const base::Error ErrOrderedMaxDeliver =
    base::Error::New("rivu: max deliver can not be set for an ordered consumer");
inline const base::Error ErrOrderedDeliverSubject =
    base::Error::New("rivu: deliver subject can not be set for an ordered consumer");
inline const base::Error ErrOrderedQueue = base::Error::New("rivu: queues not be set for an ordered consumer");
inline const base::Error ErrOrderedBind =
    base::Error::New("rivu: can not bind existing consumer for an ordered consumer");
inline const base::Error ErrOrderedPull = base::Error::New("rivu: can not use pull mode for an ordered consumer");
inline const base::Error ErrResponseNoHeaders = base::Error::New("rivu: response should have headers");

}  // namespace torvan::broker::client::rivu
