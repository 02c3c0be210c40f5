// The rules a message, request, response or subscription must satisfy before
// the engine hands it to an embedded broker, the start options of an
// events-store subscription, and the conversion of a received event.
//
// Each validator tests its rules in order and returns the first broken rule's
// catalogue error (pkg/entities/errors.h), or no error. Channel tests look at
// the text exactly as given, without trimming. All functions are pure and
// safe from any task.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "broker/client/divo/sub.h"
#include "protobuf/torvan_go.h"

namespace torvan::pkg::client {

namespace base = torvan::base;
namespace pb = torvan::protobuf;
namespace divo = torvan::broker::client::divo;

// Name bounds. Every subject the engine builds from a client's names (with
// the pattern prefixes, reply subjects and queue groups) stays well inside
// the message server's 4,096-byte control line: a longer line makes the
// server close the connection, and a shared one carries everybody's
// traffic. A stored channel (events store, queue) also becomes a directory
// of the streaming server's file store, so with its prefix it must fit one
// 255-byte path component.
inline constexpr size_t kMaxNameBytes = 1024;          // client ids, groups, channels, route strings
inline constexpr size_t kMaxStoredChannelBytes = 240;  // events-store channels and queue names

inline const base::Error ErrClientIDTooLong =
    base::Error::New("invalid clientID value, cannot be longer than 1024 bytes");
inline const base::Error ErrChannelTooLong = base::Error::New("invalid channel value, cannot be longer than 1024 bytes");
inline const base::Error ErrGroupTooLong = base::Error::New("invalid group value, cannot be longer than 1024 bytes");
inline const base::Error ErrStoredChannelTooLong =
    base::Error::New("invalid channel value, an events store channel cannot be longer than 240 bytes");
inline const base::Error ErrQueueNameTooLong =
    base::Error::New("invalid queue name value, cannot be longer than 240 bytes");
inline const base::Error ErrInvalidStoredChannel =
    base::Error::New("invalid channel value, an events store channel cannot start with `.`, hold `..` or `/`");

// The bounds of the names in one client record, tested where a request
// enters the engine, before routing, access checks, metrics or pooled
// clients see them. A channel holding ";" or ":" is a route string: it is
// bounded as a whole, and each channel it expands to is validated on its
// own. Only lengths are tested here; the validators below test the rest.
base::Error CheckNameBounds(const pb::Event& e, bool store);
base::Error CheckNameBounds(const pb::Request& r);
base::Error CheckNameBounds(const pb::Response& r);
// `store`: an events-store subscription.
base::Error CheckNameBounds(const pb::Subscribe& s, bool store);
base::Error CheckNameBounds(const pb::QueueMessage& m);
base::Error CheckNameBounds(const pb::QueueMessagesBatchRequest& r);
base::Error CheckNameBounds(const pb::ReceiveQueueMessagesRequest& r);
base::Error CheckNameBounds(const pb::AckAllQueueMessagesRequest& r);
base::Error CheckNameBounds(const pb::StreamQueueMessagesRequest& r);
base::Error CheckNameBounds(const pb::QueuesDownstreamRequest& r);

// A queue name (also a dead-letter or re-queue target): not empty, no
// ending ".", blank or wildcard, and a channel the streaming server stores
// (no leading or doubled ".", no "/") → error 120; longer than 240 bytes →
// ErrQueueNameTooLong.
base::Error ValidateQueueName(std::string_view name);
// The channel of an events-store event or subscription beyond the common
// rules: at most 240 bytes and a channel the streaming server stores.
base::Error ValidateStoredChannel(std::string_view channel);

base::Error ValidateEventMessage(const pb::Event& e);
// ValidateEventMessage, then ValidateStoredChannel.
base::Error ValidateEventsStoreMessage(const pb::Event& e);
base::Error ValidateQueueMessage(const pb::QueueMessage& m);
base::Error ValidateReceiveQueueMessageRequest(const pb::ReceiveQueueMessagesRequest& r);
// `kind` Events (or any kind but EventsStore) allows wildcards and refuses
// start parameters; EventsStore refuses wildcards, needs a start type and
// a stored channel. Both bound the lengths of the names.
base::Error ValidateSubscriptionToEvents(const pb::Subscribe& s, pb::Subscribe_SubscribeType kind);
base::Error ValidateRequest(const pb::Request& r);
base::Error ValidateResponse(const pb::Response& r);
base::Error ValidateSubscriptionToRequests(const pb::Subscribe& s);

// The options of an events-store subscription: always the durable name
// "<Channel>-<Group>", then the start position from EventsStoreTypeData
// (none for an unknown type: new messages only).
std::vector<divo::SubscriptionOption> ParseSubscriptionRequest(const pb::Subscribe& s);

// Decodes an encoded Event into the record subscribers get: EventID, Channel,
// Metadata, Body and Tags; Timestamp and Sequence 0. A decoding error is
// returned unchanged.
base::Result<pb::EventReceive> UnmarshalToEventReceive(std::string_view data);

}  // namespace torvan::pkg::client
