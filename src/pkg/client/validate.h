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

base::Error ValidateEventMessage(const pb::Event& e);
base::Error ValidateQueueMessage(const pb::QueueMessage& m);
base::Error ValidateReceiveQueueMessageRequest(const pb::ReceiveQueueMessagesRequest& r);
// `kind` Events (or any kind but EventsStore) allows wildcards and refuses
// start parameters; EventsStore refuses wildcards and needs a start type.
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
