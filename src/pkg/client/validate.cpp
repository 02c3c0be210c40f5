/*
 * Checks client records against naming and content rules, and turns an accepted events-store
 * subscription into start options. The CheckNameBounds overloads measure lengths only, so empty
 * names and route strings get through them, while the Validate functions also test shape and
 * required fields and share the same length helpers. Each check returns the first error it meets,
 * so the order of the tests decides which error a caller sees. ParseSubscriptionRequest tests
 * nothing itself and counts on ValidateSubscriptionToEvents having accepted the record.
 */
#include "pkg/client/validate.h"

#include <chrono>

#include "broker/server/divo/util/sublist.h"
#include "pkg/entities/errors.h"

namespace torvan::pkg::client {

namespace ent = torvan::pkg::entities;
using ST = pb::Subscribe_EventsStoreType;

namespace {

// The empty test must come first, because back() on an empty view is undefined.
bool EndsWithDot(std::string_view s) { return !s.empty() && s.back() == '.'; }
// Blank means the space character alone; tabs and newlines are not looked for.
bool HasBlank(std::string_view s) { return s.find(' ') != std::string_view::npos; }
// Matches anywhere in the text, so "a*b" counts as well as "a.*".
bool HasWildcard(std::string_view s) { return s.find_first_of("*>") != std::string_view::npos; }
bool BadQueueName(std::string_view s) { return s.empty() || EndsWithDot(s) || HasBlank(s) || HasWildcard(s); }
bool IsRouteString(std::string_view s) { return s.find_first_of(";:") != std::string_view::npos; }

// A length equal to `max` passes: with 1024, a name of 1024 bytes is accepted and 1025 is refused.
// The default Error tests false, which the `if (auto err = ...)` chains rely on to go on.
base::Error Bound(std::string_view s, size_t max, const base::Error& err) { return s.size() > max ? err : base::Error{}; }

base::Error ClientIDBound(std::string_view id) { return Bound(id, kMaxNameBytes, ErrClientIDTooLong); }

// A channel of the message server, or a route string of any pattern.
base::Error ChannelBound(std::string_view ch) { return Bound(ch, kMaxNameBytes, ErrChannelTooLong); }

// A route string can list several channels, so it gets the 1024-byte limit: 300 bytes pass with a
// ";" inside, but a plain channel of 300 fails.
base::Error StoredChannelBound(std::string_view ch) {
  if (IsRouteString(ch)) return ChannelBound(ch);
  return Bound(ch, kMaxStoredChannelBytes, ErrStoredChannelTooLong);
}

// An overlong route string reports ErrChannelTooLong here, not ErrQueueNameTooLong.
base::Error QueueNameBound(std::string_view q) {
  if (IsRouteString(q)) return ChannelBound(q);
  return Bound(q, kMaxStoredChannelBytes, ErrQueueNameTooLong);
}

// The names of a queue message: its sender, its queue and its dead-letter
// queue, which is never routed.
base::Error QueueMessageBounds(const pb::QueueMessage& m) {
  if (auto err = ClientIDBound(m.ClientID)) return err;
  if (auto err = QueueNameBound(m.Channel)) return err;
  // Bounded at 240 even if it holds ";" or ":". An empty name has length 0 and passes.
  if (m.Policy) return Bound(m.Policy->MaxReceiveQueue, kMaxStoredChannelBytes, ErrQueueNameTooLong);
  return {};
}

// The channel rules shared by most validators: empty, ending dot, blank,
// and wildcards when `wildcards` is false.
base::Error CheckChannel(std::string_view ch, bool wildcards) {
  // With several rules broken the earliest wins: "a b.*" reports the blank, not the wildcard.
  if (ch.empty()) return ent::ErrInvalidChannel;
  if (EndsWithDot(ch)) return ent::ErrInvalidEndOfChannel;
  if (HasBlank(ch)) return ent::ErrInvalidWhitespace;
  if (!wildcards && HasWildcard(ch)) return ent::ErrInvalidWildcards;
  return {};
}

// The lengths of a subscriber's names; `store` bounds the channel as a
// stored one.
base::Error SubscribeBounds(const pb::Subscribe& s, bool store) {
  if (auto err = ClientIDBound(s.ClientID)) return err;
  // A stored subscription goes to Bound directly, not StoredChannelBound, so a ";" in its channel
  // does not raise the limit to 1024.
  if (auto err = store ? Bound(s.Channel, kMaxStoredChannelBytes, ErrStoredChannelTooLong) : ChannelBound(s.Channel))
    return err;
  return Bound(s.Group, kMaxNameBytes, ErrGroupTooLong);
}

}  // namespace

// ---- name bounds at the engine's entry ----

base::Error CheckNameBounds(const pb::Event& e, bool store) {
  if (auto err = ClientIDBound(e.ClientID)) return err;
  return store ? StoredChannelBound(e.Channel) : ChannelBound(e.Channel);
}

base::Error CheckNameBounds(const pb::Request& r) {
  if (auto err = ClientIDBound(r.ClientID)) return err;
  return ChannelBound(r.Channel);
}

base::Error CheckNameBounds(const pb::Response& r) {
  if (auto err = ClientIDBound(r.ClientID)) return err;
  return ChannelBound(r.ReplyChannel);
}

base::Error CheckNameBounds(const pb::Subscribe& s, bool store) { return SubscribeBounds(s, store); }

base::Error CheckNameBounds(const pb::QueueMessage& m) { return QueueMessageBounds(m); }

base::Error CheckNameBounds(const pb::QueueMessagesBatchRequest& r) {
  // Stops at the first message that breaks a bound; an empty batch passes.
  for (const auto& m : r.Messages)
    if (auto err = QueueMessageBounds(m)) return err;
  return {};
}

base::Error CheckNameBounds(const pb::ReceiveQueueMessagesRequest& r) {
  if (auto err = ClientIDBound(r.ClientID)) return err;
  return QueueNameBound(r.Channel);
}

base::Error CheckNameBounds(const pb::AckAllQueueMessagesRequest& r) {
  if (auto err = ClientIDBound(r.ClientID)) return err;
  return QueueNameBound(r.Channel);
}

base::Error CheckNameBounds(const pb::StreamQueueMessagesRequest& r) {
  if (auto err = ClientIDBound(r.ClientID)) return err;
  // No allowance for route strings here: the channel is held to 240 bytes whatever it contains.
  if (auto err = Bound(r.Channel, kMaxStoredChannelBytes, ErrQueueNameTooLong)) return err;
  if (r.ModifiedMessage) return QueueMessageBounds(*r.ModifiedMessage);
  return {};
}

base::Error CheckNameBounds(const pb::QueuesDownstreamRequest& r) {
  if (auto err = ClientIDBound(r.ClientID)) return err;
  if (auto err = Bound(r.Channel, kMaxStoredChannelBytes, ErrQueueNameTooLong)) return err;
  // An empty re-queue channel passes, so a request without one is accepted.
  return Bound(r.ReQueueChannel, kMaxStoredChannelBytes, ErrQueueNameTooLong);
}

base::Error ValidateQueueName(std::string_view name) {
  // Shape is tested before length, so an overlong name with a wildcard reports
  // ErrInvalidQueueName.
  if (BadQueueName(name)) return ent::ErrInvalidQueueName;
  if (name.size() > kMaxStoredChannelBytes) return ErrQueueNameTooLong;
  // Catches what BadQueueName lets through, such as "a..b", ".a" and "a/b".
  if (!broker::server::divo::util::IsChannelNameValid(name, false)) return ent::ErrInvalidQueueName;
  return {};
}

// Both callers in this file run CheckChannel first, so "a." is reported as ErrInvalidEndOfChannel
// and not as ErrInvalidStoredChannel.
base::Error ValidateStoredChannel(std::string_view channel) {
  if (channel.size() > kMaxStoredChannelBytes) return ErrStoredChannelTooLong;
  if (!broker::server::divo::util::IsChannelNameValid(channel, false)) return ErrInvalidStoredChannel;
  return {};
}

// ---- validators ----

base::Error ValidateEventMessage(const pb::Event& e) {
  if (e.ClientID.empty()) return ent::ErrInvalidClientID;
  if (auto err = CheckChannel(e.Channel, false)) return err;
  // Either metadata or a body is enough; only a message with neither is refused.
  if (e.Metadata.empty() && e.Body.empty()) return ent::ErrMessageEmpty;
  return CheckNameBounds(e, false);
}

base::Error ValidateEventsStoreMessage(const pb::Event& e) {
  if (auto err = ValidateEventMessage(e)) return err;
  // A channel of 241 to 1024 bytes passes the common rules and fails here; a longer one has
  // already failed with ErrChannelTooLong.
  return ValidateStoredChannel(e.Channel);
}

base::Error ValidateQueueMessage(const pb::QueueMessage& m) {
  if (m.ClientID.empty()) return ent::ErrInvalidClientID;
  if (auto err = ValidateQueueName(m.Channel)) return err;
  if (m.Metadata.empty() && m.Body.empty()) return ent::ErrMessageEmpty;
  // ValidateQueueName has already bounded the channel, which leaves the client id.
  return ClientIDBound(m.ClientID);
}

base::Error ValidateReceiveQueueMessageRequest(const pb::ReceiveQueueMessagesRequest& r) {
  if (r.ClientID.empty()) return ent::ErrInvalidClientID;
  if (auto err = ValidateQueueName(r.Channel)) return err;
  return ClientIDBound(r.ClientID);
}

base::Error ValidateSubscriptionToEvents(const pb::Subscribe& s, pb::Subscribe_SubscribeType kind) {
  if (s.ClientID.empty()) return ent::ErrInvalidClientID;
  if (kind != pb::Subscribe_SubscribeType::EventsStore) {
    if (auto err = CheckChannel(s.Channel, true)) return err;
    // Only the type is tested, so a leftover value with an undefined type is accepted.
    if (s.EventsStoreTypeData != ST::EventsStoreTypeUndefined) return ent::ErrInvalidEventStoreParams;
    return SubscribeBounds(s, false);
  }
  if (auto err = CheckChannel(s.Channel, false)) return err;
  // Runs before the stored-channel test so that an overlong client id or group is reported ahead
  // of a malformed channel.
  if (auto err = SubscribeBounds(s, true)) return err;
  if (auto err = ValidateStoredChannel(s.Channel)) return err;
  switch (s.EventsStoreTypeData) {
    case ST::EventsStoreTypeUndefined:
      return ent::ErrInvalidSubscriptionType;
    case ST::StartAtSequence:
      // ParseSubscriptionRequest casts this value to unsigned, where -1 would become
      // 18446744073709551615.
      if (s.EventsStoreTypeValue <= 0) return ent::ErrInvalidStartSequenceValue;
      break;
    case ST::StartAtTime:
      if (s.EventsStoreTypeValue <= 0) return ent::ErrInvalidStartAtTimeValue;
      break;
    case ST::StartAtTimeDelta:
      if (s.EventsStoreTypeValue <= 0) return ent::ErrInvalidStartAtTimeDeltaValue;
      break;
    // The remaining types take no value, so it is ignored, and an unknown type number is accepted
    // too.
    default:
      break;
  }
  return {};
}

base::Error ValidateRequest(const pb::Request& r) {
  if (r.ClientID.empty()) return ent::ErrInvalidClientID;
  if (auto err = CheckChannel(r.Channel, false)) return err;
  if (r.Timeout <= 0) return ent::ErrInvalidSetTimeout;
  if (r.Metadata.empty() && r.Body.empty()) return ent::ErrRequestEmpty;
  // The TTL matters only with a cache key; without one even a negative TTL passes.
  if (!r.CacheKey.empty() && r.CacheTTL <= 0) return ent::ErrInvalidCacheTTL;
  return CheckNameBounds(r);
}

base::Error ValidateResponse(const pb::Response& r) {
  if (r.ClientID.empty()) return ent::ErrInvalidClientID;
  if (auto err = CheckChannel(r.ReplyChannel, false)) return err;
  if (r.RequestID.empty()) return ent::ErrInvalidRequestID;
  return CheckNameBounds(r);
}

base::Error ValidateSubscriptionToRequests(const pb::Subscribe& s) {
  if (s.ClientID.empty()) return ent::ErrInvalidClientID;
  if (auto err = CheckChannel(s.Channel, true)) return err;
  return SubscribeBounds(s, false);
}

std::vector<divo::SubscriptionOption> ParseSubscriptionRequest(const pb::Subscribe& s) {
  std::vector<divo::SubscriptionOption> opts;
  // An empty group still leaves the hyphen: channel "orders" gives "orders-".
  opts.push_back(divo::DurableName(s.Channel + "-" + s.Group));
  const int64_t v = s.EventsStoreTypeValue;
  switch (s.EventsStoreTypeData) {
    case ST::StartNewOnly:
      opts.push_back(divo::StartAt(divo::pb::StartPosition::NewOnly));
      break;
    case ST::StartFromFirst:
      opts.push_back(divo::DeliverAllAvailable());
      break;
    case ST::StartFromLast:
      opts.push_back(divo::StartWithLastReceived());
      break;
    case ST::StartAtSequence:
      opts.push_back(divo::StartAtSequence(static_cast<uint64_t>(v)));
      break;
    case ST::StartAtTime:
      // The delta is taken when the option is applied, so the start time
      // works out to the given point in time.
      opts.push_back([v](divo::SubscriptionOptions& o) -> base::Error {
        // `v` counts nanoseconds since the epoch and is cut to the clock's own tick.
        auto at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(v)));
        // If `v` means 10:00 and the option is applied at 10:05, the delta is five minutes, which
        // leads back to 10:00.
        return divo::StartAtTimeDelta(std::chrono::system_clock::now() - at)(o);
      });
      break;
    case ST::StartAtTimeDelta: {
      // Seconds; a value whose nanoseconds do not fit in 64 bits saturates.
      constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
      // The limit is 9223372036 seconds. Only the upper side is clamped, as the validator refuses
      // values of zero or less.
      int64_t secs = v > kMaxSeconds ? kMaxSeconds : v;
      opts.push_back(divo::StartAtTimeDelta(std::chrono::seconds(secs)));
      break;
    }
    default:
      break;
  }
  return opts;
}

base::Result<pb::EventReceive> UnmarshalToEventReceive(std::string_view data) {
  pb::Event e;
  if (auto err = e.Unmarshal(data)) return base::Unexpected(err);
  pb::EventReceive r;
  // The decoded event is local, so its fields can be moved out rather than copied.
  r.EventID = std::move(e.EventID);
  r.Channel = std::move(e.Channel);
  r.Metadata = std::move(e.Metadata);
  r.Body = std::move(e.Body);
  r.Tags = std::move(e.Tags);
  return r;
}

}  // namespace torvan::pkg::client
