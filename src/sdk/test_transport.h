// A Transport for the SDK's tests: every operation fails with "unused"
// unless a test overrides it.
#pragma once

#include "sdk/queue.h"
#include "sdk/sdk.h"

namespace torvan::sdk::testing {

// Lets a test override just the operations it cares about. Calls that return a result fail at
// once, so an unexpected call shows up as the text "unused" in the test's output.
class StubTransport : public Transport {
 public:
  static Error Unused() { return Error::New("unused"); }
  // `base::Unexpected` selects the error side of the `Result`; the methods that return a plain
  // `Error` hand over `Unused()` directly.
  Result<AckAllQueueMessagesResponse> AckAllQueueMessages(const Context&, const AckAllQueueMessagesRequest&) override { return base::Unexpected(Unused()); }
  // The exception among the calls that return an `Error`: an empty one means success, so tearing
  // down a client built on the stub reports nothing.
  Error Close() override { return {}; }
  Result<std::shared_ptr<protobuf::grpc::TorvanClient>> GetGRPCRawClient() override { return base::Unexpected(Unused()); }
  Result<ServerInfo> Ping(const Context&) override { return base::Unexpected(Unused()); }
  Result<sdk::QueuesInfo> QueuesInfo(const Context&, const std::string&) override { return base::Unexpected(Unused()); }
  Result<ReceiveQueueMessagesResponse> ReceiveQueueMessages(const Context&, const ReceiveQueueMessagesRequest&) override { return base::Unexpected(Unused()); }
  Result<CommandResponse> SendCommand(const Context&, const Command&) override { return base::Unexpected(Unused()); }
  Error SendEvent(const Context&, const Event&) override { return Unused(); }
  Result<EventStoreResult> SendEventStore(const Context&, const EventStore&) override { return base::Unexpected(Unused()); }
  Result<QueryResponse> SendQuery(const Context&, const Query&) override { return base::Unexpected(Unused()); }
  Result<SendQueueMessageResult> SendQueueMessage(const Context&, const QueueMessage&) override { return base::Unexpected(Unused()); }
  Result<std::vector<SendQueueMessageResult>> SendQueueMessages(const Context&, const std::vector<QueueMessage>&) override { return base::Unexpected(Unused()); }
  Error SendResponse(const Context&, const Response&) override { return Unused(); }
  // Returns at once without touching either channel, so no event is taken and no error is
  // reported. A test that waits for something on these channels has to override it.
  void StreamEvents(const Context&, Chan<Event>, Chan<Error>) override {}
  void StreamEventsStore(const Context&, Chan<EventStore>, Chan<EventStoreResult>, Chan<Error>) override {}
  // Closing `done` releases a caller that waits for the stream to end; without it such a wait
  // would have nothing to wake it. The other channels stay untouched.
  void StreamQueueMessage(const Context&, Chan<pb::StreamQueueMessagesRequest>, Chan<pb::StreamQueueMessagesResponse>, Chan<Error>, Chan<Unit> done) override { done.Close(); }
  // The failure comes back as the return value of the subscribe call; nothing is sent on the error
  // channel.
  Result<Chan<CommandReceive>> SubscribeToCommands(const Context&, const CommandsSubscription&, Chan<Error>) override { return base::Unexpected(Unused()); }
  Result<Chan<Event>> SubscribeToEvents(const Context&, const EventsSubscription&, Chan<Error>) override { return base::Unexpected(Unused()); }
  Result<Chan<EventStoreReceive>> SubscribeToEventsStore(const Context&, const EventsStoreSubscription&, Chan<Error>) override { return base::Unexpected(Unused()); }
  Result<Chan<QueryReceive>> SubscribeToQueries(const Context&, const QueriesSubscription&, Chan<Error>) override { return base::Unexpected(Unused()); }
};

}  // namespace torvan::sdk::testing
