// The client SDK: request builders for events, events store, commands,
// queries and responses, subscription records, client options, traces, and
// the Transport through which every builder sends. A builder is plain data
// with chained setters; Send hands the whole builder to the transport it was
// made with and returns the transport's answer unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace torvan::protobuf::grpc {
// Declares the data types that callers fill in and the abstract Transport that carries them, so
// the builders don't depend on a protocol. Event and EventStore share their setters through
// EventFields, and Command and Query through RequestFields; both templates take the concrete class
// as argument, so a chain keeps its type up to Send. Bound, beneath them, holds the transport and
// trace as shared pointers, which means that copies of a builder share both. Subscriptions have no
// transport of their own: Complete fills them from Options, Validate checks them, and they are
// then passed to a Transport.
class TorvanClient;
}
namespace torvan::protobuf {
// Declarations are enough here, because the two types only appear as channel elements in a
// Transport method's parameters. Code that implements or calls that method needs the full
// definitions.
struct StreamQueueMessagesRequest;
struct StreamQueueMessagesResponse;
}  // namespace torvan::protobuf

namespace torvan::sdk {

using base::Context;
using base::Duration;
using base::Error;
using base::Result;
using base::WallTime;
using Tags = std::map<std::string, std::string>;

// inline gives all translation units the same object instead of a copy each. Every builder's Send
// in sdk.cpp returns it when the transport pointer is null.
inline const Error ErrNoTransportLayer =
    Error::New("no transport layer defined, create object with client instance");

// The transport of a client.
enum class TransportType : int { kGRPC = 0, kREST = 1 };

// Client options; fields are read by the client and its transports.
class Options {
 public:
// Each use emits a setter, a getter and a private field, and opens with its own public: because
// the use before it ended in private:. The braces give unset options a zero value: empty string,
// 0, false, or kGRPC for the transport type.
#define TORVAN_SDK_OPTION(T, name, Setter) \
 public:                                   \
  Options& Setter(T v) {                   \
    name##_ = std::move(v);                \
    return *this;                          \
  }                                        \
  const T& name() const { return name##_; } \
                                           \
 private:                                  \
  T name##_{};
  // Validate reads only transportType, host, port and restUri; the other options are accepted as
  // they are.
  TORVAN_SDK_OPTION(std::string, host, SetHost)
  TORVAN_SDK_OPTION(int, port, SetPort)
  TORVAN_SDK_OPTION(bool, isSecured, SetSecured)
  TORVAN_SDK_OPTION(std::string, certFile, SetCertFile)
  TORVAN_SDK_OPTION(std::string, certData, SetCertData)
  TORVAN_SDK_OPTION(std::string, serverOverrideDomain, SetServerOverrideDomain)
  TORVAN_SDK_OPTION(std::string, authToken, SetAuthToken)
  TORVAN_SDK_OPTION(std::string, clientId, SetClientId)
  TORVAN_SDK_OPTION(int, receiveBufferSize, SetReceiveBufferSize)
  TORVAN_SDK_OPTION(std::string, defaultChannel, SetDefaultChannel)
  TORVAN_SDK_OPTION(Duration, defaultCacheTTL, SetDefaultCacheTTL)
  TORVAN_SDK_OPTION(TransportType, transportType, SetTransportType)
  TORVAN_SDK_OPTION(std::string, restUri, SetRestUri)
  TORVAN_SDK_OPTION(std::string, webSocketUri, SetWebSocketUri)
  TORVAN_SDK_OPTION(bool, autoReconnect, SetAutoReconnect)
  TORVAN_SDK_OPTION(Duration, reconnectInterval, SetReconnectInterval)
  TORVAN_SDK_OPTION(int, maxReconnect, SetMaxReconnect)
  TORVAN_SDK_OPTION(bool, checkConnection, SetCheckConnection)
#undef TORVAN_SDK_OPTION
 public:
  // "invalid host", "invalid port", "invalid address uri" or
  // "no transport type was set".
  Error Validate() const;
};

// A tracing span description that a request can carry.
class Trace {
 public:
  using Value = std::variant<std::string, int64_t, bool>;
  struct Attribute {
    std::string key;
    Value value;
  };
  // A trace holds a single annotation. Until AddAnnotation is called it has a default time and an
  // empty message, not a separate "unset" mark.
  struct Annotation {
    WallTime time{};
    std::string message;
    std::vector<Attribute> attributes;
  };

  explicit Trace(std::string name) : Name(std::move(name)) {}
  std::string Name;

  Trace& AddStringAttribute(std::string key, std::string value);
  Trace& AddInt64Attribute(std::string key, int64_t value);
  Trace& AddBoolAttribute(std::string key, bool value);
  // Replaces the annotation; its attribute set starts empty.
  Trace& AddAnnotation(WallTime t, std::string message);

  // Refers to the trace's own vector: adding another attribute can move the elements, so don't
  // keep iterators across such a call.
  const std::vector<Attribute>& attributes() const { return attributes_; }
  const Annotation& annotation() const { return annotation_; }

 private:
  std::vector<Attribute> attributes_;
  Annotation annotation_;
};

class Transport;
// The queue types are defined in queue.h, which itself includes this header, so they can only be
// declared here. Sources that use the queue methods of Transport must include queue.h too.
class QueueMessage;
struct SendQueueMessageResult;
class ReceiveQueueMessagesRequest;
struct ReceiveQueueMessagesResponse;
class AckAllQueueMessagesRequest;
struct AckAllQueueMessagesResponse;
struct QueuesInfo;

// Shared parts of the builders: the transport and the optional trace.
class Bound {
 public:
  // Leaves the transport null. Such a builder can still be filled in and read, but its Send
  // returns ErrNoTransportLayer.
  Bound() = default;
  explicit Bound(std::shared_ptr<Transport> t) : transport_(std::move(t)) {}
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  const std::shared_ptr<Trace>& trace() const { return trace_; }

 protected:
  // Makes a new Trace instead of changing the old one, so a copy of the builder taken earlier
  // keeps its own. A reference returned by an earlier call becomes invalid once no builder holds
  // that trace any more.
  Trace& NewTrace(std::string name) {
    trace_ = std::make_shared<Trace>(std::move(name));
    return *trace_;
  }
  std::shared_ptr<Transport> transport_;
  // Null until NewTrace runs, so readers of trace() must check it first.
  std::shared_ptr<Trace> trace_;
};

// Field serves as both the member's name and the setter's suffix: Id gives SetId, which assigns
// Id. The cast returns the concrete builder when the setter sits in a template base, and changes
// nothing when Self is the class itself.
#define TORVAN_SDK_SET(Self, Field, T) \
  Self& Set##Field(T v) {              \
    Field = std::move(v);              \
    return static_cast<Self&>(*this);  \
  }

// The fields and setters shared by Event and EventStore.
template <class Self>
class EventFields : public Bound {
 public:
  using Bound::Bound;
  std::string Id, Channel, Metadata;
  std::string Body;
  std::string ClientId;
  // The member hides the alias of the same name inside the class, which is why the type is written
  // as sdk::Tags here and in the setters.
  sdk::Tags Tags;

  TORVAN_SDK_SET(Self, Id, std::string)
  TORVAN_SDK_SET(Self, ClientId, std::string)
  TORVAN_SDK_SET(Self, Metadata, std::string)
  TORVAN_SDK_SET(Self, Channel, std::string)
  TORVAN_SDK_SET(Self, Body, std::string)
  // Keeps a copy: later changes to the caller's map do not show here.
  Self& SetTags(const sdk::Tags& t) {
    Tags = t;
    return self();
  }
  // A repeated key overwrites: adding "a" with "1" and then "a" with "2" leaves one entry, "2".
  Self& AddTag(std::string key, std::string value) {
    Tags[std::move(key)] = std::move(value);
    return self();
  }

 private:
  // The cast is valid only if Self is the class that derives from EventFields<Self>; naming a
  // different class there would be undefined behaviour.
  Self& self() { return static_cast<Self&>(*this); }
};

// Unlike the command and query builders, it offers no AddTrace, so its trace() stays null unless a
// derived class calls NewTrace.
class Event : public EventFields<Event> {
 public:
  using EventFields::EventFields;
  Error Send(const Context& ctx) const;
};

// An error can arrive in two places: as the failure side of the Result that Send returns, or as
// Err inside a delivered result. Callers should look at both.
struct EventStoreResult {
  std::string Id;
  bool Sent = false;
  Error Err;
};

class EventStore : public EventFields<EventStore> {
 public:
  using EventFields::EventFields;
  Result<EventStoreResult> Send(const Context& ctx) const;
};

struct CommandResponse {
  std::string CommandId, ResponseClientId;
  bool Executed = false;
  WallTime ExecutedAt{};
  // Plain text, not an error object: in this struct the name hides base::Error, so a member added
  // below it must write base::Error to mean the type.
  std::string Error;
  sdk::Tags Tags;
};

struct QueryResponse {
  std::string QueryId;
  bool Executed = false;
  WallTime ExecutedAt{};
  std::string Metadata, ResponseClientId;
  std::string Body;
  bool CacheHit = false;
  std::string Error;
  sdk::Tags Tags;
};

// The fields and setters shared by Command and Query.
template <class Self>
class RequestFields : public Bound {
 public:
  using Bound::Bound;
  std::string Id, Channel, Metadata;
  std::string Body;
  // Zero unless set, and passed to the transport as it is; no default is filled in here.
  Duration Timeout{};
  std::string ClientId;
  sdk::Tags Tags;

  TORVAN_SDK_SET(Self, Id, std::string)
  TORVAN_SDK_SET(Self, ClientId, std::string)
  TORVAN_SDK_SET(Self, Channel, std::string)
  TORVAN_SDK_SET(Self, Metadata, std::string)
  TORVAN_SDK_SET(Self, Body, std::string)
  TORVAN_SDK_SET(Self, Timeout, Duration)
  Self& SetTags(const sdk::Tags& t) {
    // Replaces the whole map, so the order of calls matters: a tag added before SetTags is lost,
    // while one added afterwards joins the copy and leaves the caller's map alone.
    Tags = t;
    return static_cast<Self&>(*this);
  }
  Self& AddTag(std::string key, std::string value) {
    Tags[std::move(key)] = std::move(value);
    return static_cast<Self&>(*this);
  }
  // A new trace, replacing any earlier one; returned for chaining.
  Trace& AddTrace(std::string name) { return NewTrace(std::move(name)); }
};

class Command : public RequestFields<Command> {
 public:
  using RequestFields::RequestFields;
  Result<CommandResponse> Send(const Context& ctx) const;
};

class Query : public RequestFields<Query> {
 public:
  using RequestFields::RequestFields;
  std::string CacheKey;
  Duration CacheTTL{};
  // Query names itself as Self, so a chain can mix these setters with the inherited ones in either
  // order.
  TORVAN_SDK_SET(Query, CacheKey, std::string)
  TORVAN_SDK_SET(Query, CacheTTL, Duration)
  Result<QueryResponse> Send(const Context& ctx) const;
};

// The answer to a received command or query.
class Response : public Bound {
 public:
  using Bound::Bound;
  std::string RequestId, ResponseTo, Metadata;
  std::string Body;
  std::string ClientId;
  WallTime ExecutedAt{};
  Error Err;
  // Shared with the caller: SetTags stores the caller's map itself.
  std::shared_ptr<sdk::Tags> Tags;

  // Through this macro SetTags stores a pointer, not a copy, so later edits to the caller's map
  // show up in this response. The pointer is null by default, and there is no AddTag that would
  // create a map.
  TORVAN_SDK_SET(Response, RequestId, std::string)
  TORVAN_SDK_SET(Response, ResponseTo, std::string)
  TORVAN_SDK_SET(Response, Metadata, std::string)
  TORVAN_SDK_SET(Response, Body, std::string)
  TORVAN_SDK_SET(Response, Tags, std::shared_ptr<sdk::Tags>)
  TORVAN_SDK_SET(Response, ClientId, std::string)
  TORVAN_SDK_SET(Response, ExecutedAt, WallTime)
  Response& SetError(Error e) {
    Err = std::move(e);
    return *this;
  }
  // Returns the Trace, not the Response, so calls chained after it act on the trace. Keep the
  // response in a variable in order to Send it.
  Trace& AddTrace(std::string name) { return NewTrace(std::move(name)); }
  Error Send(const Context& ctx) const;
};

#undef TORVAN_SDK_SET

// Received records, filled by the transport.
struct CommandReceive {
  std::string Id, ClientId, Channel, Metadata;
  std::string Body;
  std::string ResponseTo;
  sdk::Tags Tags;
};
struct QueryReceive {
  std::string Id, Channel, ClientId, Metadata;
  std::string Body;
  std::string ResponseTo;
  sdk::Tags Tags;
};
struct EventStoreReceive {
  std::string Id;
  // Unsigned here, whereas StartFromSequence takes an int64_t, so resuming from a received
  // sequence involves a conversion.
  uint64_t Sequence = 0;
  WallTime Timestamp{};
  std::string Channel, Metadata;
  std::string Body;
  std::string ClientId;
  sdk::Tags Tags;
};
struct ServerInfo {
  std::string Host, Version;
  int64_t ServerStartTime = 0;
  int64_t ServerUpTimeSeconds = 0;
};

// Where an events-store subscription starts: a kind (the wire
// Subscribe_EventsStoreType number) and the value the kind needs.
struct SubscriptionOption {
  int32_t kind = 0;
  int64_t value = 0;
};
// Describes a starting point without exposing its kind. apply is const and subscriptions hold a
// pointer to const, so the same object can be given to more than one of them.
class SubscriptionType {
 public:
  virtual ~SubscriptionType() = default;
  virtual void apply(SubscriptionOption& o) const = 0;
};
std::shared_ptr<const SubscriptionType> StartFromNewEvents();
std::shared_ptr<const SubscriptionType> StartFromFirstEvent();
std::shared_ptr<const SubscriptionType> StartFromLastEvent();
std::shared_ptr<const SubscriptionType> StartFromSequence(int64_t sequence);
std::shared_ptr<const SubscriptionType> StartFromTime(WallTime since);  // Unix nanoseconds
std::shared_ptr<const SubscriptionType> StartFromTimeDelta(Duration delta);  // whole seconds

// Group is neither filled by Complete nor checked by Validate, so an empty one passes. Complete
// returns the record, which allows Complete(o).Validate() in one expression.
struct EventsSubscription {
  std::string Channel, Group, ClientId;
  EventsSubscription& Complete(const Options& o);
  Error Validate() const;
};
struct EventsStoreSubscription {
  std::string Channel, Group, ClientId;
  // Qualified because the member takes the type's name. It starts out null, which Validate
  // rejects, so a start must be chosen explicitly.
  std::shared_ptr<const sdk::SubscriptionType> SubscriptionType;
  EventsStoreSubscription& Complete(const Options& o);
  Error Validate() const;
};
struct CommandsSubscription {
  std::string Channel, Group, ClientId;
  CommandsSubscription& Complete(const Options& o);
  Error Validate() const;
};
struct QueriesSubscription {
  std::string Channel, Group, ClientId;
  QueriesSubscription& Complete(const Options& o);
  Error Validate() const;
};

using base::Chan;
using base::Unit;

// What every transport offers the builders.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<AckAllQueueMessagesResponse> AckAllQueueMessages(
      const Context& ctx, const AckAllQueueMessagesRequest& req) = 0;
  virtual Error Close() = 0;
  virtual Result<std::shared_ptr<protobuf::grpc::TorvanClient>> GetGRPCRawClient() = 0;
  virtual Result<ServerInfo> Ping(const Context& ctx) = 0;
  // The return type needs sdk:: because the method has the same name and hides it inside this
  // class.
  virtual Result<sdk::QueuesInfo> QueuesInfo(const Context& ctx, const std::string& queue) = 0;
  virtual Result<ReceiveQueueMessagesResponse> ReceiveQueueMessages(
      const Context& ctx, const ReceiveQueueMessagesRequest& req) = 0;
  virtual Result<CommandResponse> SendCommand(const Context& ctx, const Command& c) = 0;
  virtual Error SendEvent(const Context& ctx, const Event& e) = 0;
  virtual Result<EventStoreResult> SendEventStore(const Context& ctx, const EventStore& e) = 0;
  virtual Result<QueryResponse> SendQuery(const Context& ctx, const Query& q) = 0;
  virtual Result<SendQueueMessageResult> SendQueueMessage(const Context& ctx,
                                                          const QueueMessage& m) = 0;
  virtual Result<std::vector<SendQueueMessageResult>> SendQueueMessages(
      const Context& ctx, const std::vector<QueueMessage>& msgs) = 0;
  virtual Error SendResponse(const Context& ctx, const Response& r) = 0;
  // Returns nothing, so a failure can reach the caller only through errs.
  virtual void StreamEvents(const Context& ctx, Chan<Event> events, Chan<Error> errs) = 0;
  virtual void StreamEventsStore(const Context& ctx, Chan<EventStore> events,
                                 Chan<EventStoreResult> results, Chan<Error> errs) = 0;
  // Requests flow in through reqs and answers out through resps, while done signals the end of the
  // stream. An implementation has to close or signal done on every way out, or a consumer waiting
  // for it can't become idle again.
  virtual void StreamQueueMessage(const Context& ctx,
                                  Chan<protobuf::StreamQueueMessagesRequest> reqs,
                                  Chan<protobuf::StreamQueueMessagesResponse> resps,
                                  Chan<Error> errs, Chan<Unit> done) = 0;
  // A failed Result means there is no channel to read from; errs is a separate path for errors and
  // must be watched as well.
  virtual Result<Chan<CommandReceive>> SubscribeToCommands(const Context& ctx,
                                                           const CommandsSubscription& s,
                                                           Chan<Error> errs) = 0;
  virtual Result<Chan<Event>> SubscribeToEvents(const Context& ctx, const EventsSubscription& s,
                                                Chan<Error> errs) = 0;
  virtual Result<Chan<EventStoreReceive>> SubscribeToEventsStore(
      const Context& ctx, const EventsStoreSubscription& s, Chan<Error> errs) = 0;
  virtual Result<Chan<QueryReceive>> SubscribeToQueries(const Context& ctx,
                                                        const QueriesSubscription& s,
                                                        Chan<Error> errs) = 0;
};

}  // namespace torvan::sdk
