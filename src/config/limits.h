// The size bounds one message meets on its way through the engine, and the
// largest client request the API servers need to read for one.
//
//   int64_t m = MaxMessageBytes(cfg);   // the engine refuses a larger encoded record
//   int64_t r = MaxRequestBytes(cfg);   // a transport reading a request stops there
//
// Pure functions of the configuration; safe from any task.
#pragma once

#include <algorithm>
#include <cstdint>

#include "config/config.h"

namespace torvan::config {

// What one internal subscription holds pending, in bytes: a message larger
// than this is dropped on its way to any subscriber, so the engine refuses it
// at the send instead.
inline constexpr int64_t kSubscriptionPendingBytes = int64_t{64} << 20;
// Room for what the brokers wrap around a message inside the process: the
// streaming server's publish and delivery records with their subjects and
// client identifiers (all of them bounded names).
inline constexpr int64_t kInternalEnvelopeBytes = int64_t{16} << 10;
// Room for what a client request holds besides the one encoded message: its
// framing and the field names of a JSON body. A JSON body that carries the
// message body in base64 grows by a third on top (see MaxJSONRequestBytes).
inline constexpr int64_t kRequestEnvelopeBytes = int64_t{1} << 20;

// The largest encoded message record (event, request, response, queue
// message) that can reach a subscriber: the message server's payload limit
// and what an internal subscription holds, less the internal envelope.
// `maxPayload`: the message server's payload limit (0 or less: none known).
inline int64_t MaxMessageBytesFor(int64_t maxPayload) {
  int64_t payload = maxPayload > 0 ? maxPayload : kSubscriptionPendingBytes;
  int64_t carried = std::min(payload, kSubscriptionPendingBytes);
  // A small payload limit keeps three quarters of itself for the message.
  return carried - std::min(kInternalEnvelopeBytes, carried / 4);
}
inline int64_t MaxMessageBytes(const Config& c) { return MaxMessageBytesFor(c.Broker.MaxPayload); }

// The default limit of a binary client request (a gRPC message): one message
// plus the envelope. Anything larger cannot be carried and need not be read.
inline int64_t MaxRequestBytes(const Config& c) { return MaxMessageBytes(c) + kRequestEnvelopeBytes; }

// The same for a JSON request body, whose message body may arrive in base64.
inline int64_t MaxJSONRequestBytes(const Config& c) {
  return MaxMessageBytes(c) / 3 * 4 + 4 + kRequestEnvelopeBytes;
}

}  // namespace torvan::config
