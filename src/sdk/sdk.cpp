/*
 * Implements the parts of the SDK that need full type definitions or shared helpers. Each Send
 * refuses a builder without a transport and otherwise passes the builder itself on. The StartFrom
 * functions turn a starting point into a small object that later writes a kind and a value into a
 * SubscriptionOption. Subscriptions go through two shared templates, and Complete has to run
 * before Validate if the client id is to come from the options.
 */
#include "sdk/sdk.h"

#include <chrono>

#include "sdk/queue.h"

namespace torvan::sdk {

// Checks only the fields of the chosen transport and reports the first problem. Default options
// select kGRPC with an empty host and port 0, so they give "invalid host", not "invalid port".
Error Options::Validate() const {
  switch (transportType_) {
    case TransportType::kGRPC:
      if (host_.empty()) return Error::New("invalid host");
      if (port_ <= 0) return Error::New("invalid port");
      return {};
    case TransportType::kREST:
      if (restUri_.empty()) return Error::New("invalid address uri");
      return {};
  }
  // Reached only when the enum holds a number that is neither enumerator, such as a cast from 2.
  return Error::New("no transport type was set");
}

// Attributes are appended without looking at the key, so adding one key twice keeps both entries
// in order.
Trace& Trace::AddStringAttribute(std::string key, std::string value) {
  attributes_.push_back({std::move(key), std::move(value)});
  return *this;
}
Trace& Trace::AddInt64Attribute(std::string key, int64_t value) {
  attributes_.push_back({std::move(key), value});
  return *this;
}
Trace& Trace::AddBoolAttribute(std::string key, bool value) {
  attributes_.push_back({std::move(key), value});
  return *this;
}
Trace& Trace::AddAnnotation(WallTime t, std::string message) {
  annotation_ = Annotation{t, std::move(message), {}};
  return *this;
}

Error Event::Send(const Context& ctx) const {
  if (!transport_) return ErrNoTransportLayer;
  return transport_->SendEvent(ctx, *this);
}
Result<EventStoreResult> EventStore::Send(const Context& ctx) const {
  // Unexpected puts the error on the failure side of the Result; the methods that return a plain
  // Error don't need it.
  if (!transport_) return base::Unexpected(ErrNoTransportLayer);
  return transport_->SendEventStore(ctx, *this);
}
Result<CommandResponse> Command::Send(const Context& ctx) const {
  if (!transport_) return base::Unexpected(ErrNoTransportLayer);
  return transport_->SendCommand(ctx, *this);
}
Result<QueryResponse> Query::Send(const Context& ctx) const {
  if (!transport_) return base::Unexpected(ErrNoTransportLayer);
  return transport_->SendQuery(ctx, *this);
}
Error Response::Send(const Context& ctx) const {
  if (!transport_) return ErrNoTransportLayer;
  return transport_->SendResponse(ctx, *this);
}

namespace {

// Immutable after construction, so one instance can serve several subscriptions. apply overwrites
// both fields, leaving nothing of an earlier option.
class StartOption final : public SubscriptionType {
 public:
  StartOption(int32_t kind, int64_t value) : kind_(kind), value_(value) {}
  void apply(SubscriptionOption& o) const override {
    o.kind = kind_;
    o.value = value_;
  }

 private:
  int32_t kind_;
  int64_t value_;
};

std::shared_ptr<const SubscriptionType> Make(pb::Subscribe_EventsStoreType kind, int64_t value) {
  return std::make_shared<StartOption>(static_cast<int32_t>(kind), value);
}

// Fills an empty client identifier, then checks channel and client.
template <class S>
S& CompleteSub(S& s, const Options& o) {
  // An id set by the caller wins. If the options have none either, it stays empty and ValidateSub
  // reports it.
  if (s.ClientId.empty()) s.ClientId = o.clientId();
  return s;
}
template <class S>
Error ValidateSub(const S& s, std::string_view what) {
  if (s.Channel.empty()) return Error::New(std::string(what) + " must have a channel");
  if (s.ClientId.empty()) return Error::New(std::string(what) + " must have a clientId");
  return {};
}

}  // namespace

std::shared_ptr<const SubscriptionType> StartFromNewEvents() {
  // The kind alone fixes the start here, so the value is just 0.
  return Make(pb::Subscribe_EventsStoreType::StartNewOnly, 0);
}
std::shared_ptr<const SubscriptionType> StartFromFirstEvent() {
  return Make(pb::Subscribe_EventsStoreType::StartFromFirst, 0);
}
std::shared_ptr<const SubscriptionType> StartFromLastEvent() {
  return Make(pb::Subscribe_EventsStoreType::StartFromLast, 0);
}
std::shared_ptr<const SubscriptionType> StartFromSequence(int64_t sequence) {
  return Make(pb::Subscribe_EventsStoreType::StartAtSequence, sequence);
}
std::shared_ptr<const SubscriptionType> StartFromTime(WallTime since) {
  return Make(pb::Subscribe_EventsStoreType::StartAtTime,
              std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count());
}
// The cast drops fractions of a second: 1500 ms becomes 1, and 999 ms becomes 0.
std::shared_ptr<const SubscriptionType> StartFromTimeDelta(Duration delta) {
  return Make(pb::Subscribe_EventsStoreType::StartAtTimeDelta,
              std::chrono::duration_cast<std::chrono::seconds>(delta).count());
}

EventsSubscription& EventsSubscription::Complete(const Options& o) { return CompleteSub(*this, o); }
Error EventsSubscription::Validate() const { return ValidateSub(*this, "events subscription"); }

EventsStoreSubscription& EventsStoreSubscription::Complete(const Options& o) {
  return CompleteSub(*this, o);
}
Error EventsStoreSubscription::Validate() const {
  // The shared checks come first, so a missing channel is reported before a missing start.
  if (auto err = ValidateSub(*this, "events store subscription")) return err;
  // Inside this class the name means the pointer member, not the type; it is null until the caller
  // assigns a start.
  if (!SubscriptionType) return Error::New("events store subscription must have a subscription type");
  return {};
}

CommandsSubscription& CommandsSubscription::Complete(const Options& o) {
  return CompleteSub(*this, o);
}
Error CommandsSubscription::Validate() const { return ValidateSub(*this, "commands subscription"); }

QueriesSubscription& QueriesSubscription::Complete(const Options& o) { return CompleteSub(*this, o); }
Error QueriesSubscription::Validate() const { return ValidateSub(*this, "queries subscription"); }

}  // namespace torvan::sdk
