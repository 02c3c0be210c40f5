/*
 * Carries the SDK's operations over one gRPC client: SDK values are copied into wire records,
 * sent, and the replies copied back. Single-reply calls run on the caller's task inside a
 * CallScope, which ties the gRPC call to the caller's context. Subscriptions run in a task of
 * their own and feed a returned channel. The Stream methods block their caller inside Pump, which
 * writes on the calling task and reads on a second one. NewGRPCTransport checks the options,
 * builds the channel and returns the transport in a shared_ptr, which Subscribe and
 * ReceiveQueueMessages need for shared_from_this.
 */
#include "sdk/grpc_transport.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/go.h"
#include "protobuf/grpc/client.h"
#include "sdk/queue.h"

namespace torvan::sdk {

namespace {

namespace rpc = ::torvan::protobuf::grpc;

int64_t UnixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
WallTime FromUnixNanos(int64_t ns) { return WallTime(std::chrono::nanoseconds(ns)); }
// Truncates toward zero, so 1.9 ms becomes 1 and 500 us becomes 0. The result is an int32_t, so d
// must stay within about 24.8 days.
int32_t Millis(Duration d) {
  return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
pb::Map<std::string, std::string> WireTags(const sdk::Tags& t) {
  pb::Map<std::string, std::string> out;
  for (const auto& [k, v] : t) out.emplace(k, v);
  return out;
}
sdk::Tags SdkTags(const pb::Map<std::string, std::string>& t) { return {t.begin(), t.end()}; }

// A client context bound to a call context: its deadline, its cancellation
// (through a task that lives as long as the scope) and the auth token.
class CallScope {
 public:
  CallScope(const Context& ctx, const Options& o) {
    // gRPC wants a system_clock time, so the time left on base::Clock is added to the current
    // system time: a deadline 5 s ahead becomes system now + 5 s. A deadline already passed gives
    // a time in the past, and the call then expires at once. kNoDeadline is a marker, not a time
    // to convert, and leaves the call without a deadline.
    if (auto d = ctx.GetDeadline(); d && *d != base::kNoDeadline)
      cc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          *d - base::Clock::now()));
    // Metadata has to be added before the call starts, which is why the token is set in the
    // constructor. An empty token sends no header.
    if (!o.authToken().empty()) cc.AddMetadata("authorization", o.authToken());
    // Without a Done channel there is nothing to watch: no task is started and stop_ stays unset,
    // which the destructor tests.
    if (ctx.Done()) {
      stop_ = base::MakeChan<Unit>(0);
      wg_.Add(1);
      // The watcher sleeps until ctx ends or the scope closes stop. Index 0 is the first case,
      // done, so only the end of ctx cancels the call. It reaches cc and wg_ through this, so it
      // must finish before the scope is destroyed.
      base::Go([this, ctx, stop = stop_] {
        Chan<Unit>::RecvCase done(ctx.Done()), stopped(stop);
        if (base::Select({&done, &stopped}) == 0) cc.TryCancel();
        wg_.Done();
      });
    }
  }
  // Closing stop_ wakes the watcher if ctx is still live. The wait then keeps cc alive until the
  // watcher can no longer call TryCancel on it.
  ~CallScope() {
    if (stop_) {
      stop_.Close();
      wg_.Wait();
    }
  }
  // The watcher task holds this object's address, so a scope must stay where it was built.
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  ::grpc::ClientContext cc;

 private:
  Chan<Unit> stop_;
  base::WaitGroup wg_;
};

// A stream that finished normally reports ErrEOF; the read loops use this to keep it out of the
// error channels.
bool IsEnd(const Error& err) { return err.Is(base::ErrEOF); }

class GRPCTransport final : public Transport, public std::enable_shared_from_this<GRPCTransport> {
 public:
  GRPCTransport(Options o, std::shared_ptr<rpc::TorvanClient> c)
      : o_(std::move(o)), c_(std::move(c)) {}

  Result<std::shared_ptr<rpc::TorvanClient>> GetGRPCRawClient() override { return c_; }
  // Does not stop running calls. A subscription task holds its own reference to the transport and
  // ends through its ctx, its stream or its output channel.
  Error Close() override { return {}; }

  Result<ServerInfo> Ping(const Context& ctx) override {
    CallScope s(ctx, o_);
    auto r = c_->Ping(&s.cc, pb::Empty{});
    if (!r) return base::Unexpected(r.error());
    return ServerInfo{r->Host, r->Version, r->ServerStartTime, r->ServerUpTimeSeconds};
  }

  Error SendEvent(const Context& ctx, const Event& e) override {
    CallScope s(ctx, o_);
    auto r = c_->SendEvent(&s.cc, WireEvent(e, false));
    if (!r) return r.error();
    // Two kinds of failure become one Error: the call itself failing (above) and a reply with Sent
    // false. The fallback text keeps the second from being blank when the server gave no reason.
    if (!r->Sent) return Error::New(r->Error.empty() ? "event not sent" : r->Error);
    return {};
  }

  Result<EventStoreResult> SendEventStore(const Context& ctx, const EventStore& e) override {
    CallScope s(ctx, o_);
    auto r = c_->SendEvent(&s.cc, WireEvent(e, true));
    if (!r) return base::Unexpected(r.error());
    // Unlike SendEvent, a reply with Sent false is returned as a value here, so callers must look
    // at the result as well as at the Error.
    return StoreResult(*r);
  }

  Result<CommandResponse> SendCommand(const Context& ctx, const Command& c) override {
    pb::Request req = WireRequest(c, pb::Request_RequestType::Command);
    CallScope s(ctx, o_);
    auto r = c_->SendRequest(&s.cc, req);
    if (!r) return base::Unexpected(r.error());
    // A reply that reports a failed command is still a successful return; callers must check
    // Executed and the error text.
    return CommandResponse{r->RequestID, r->ClientID,        r->Executed,
                           FromUnixNanos(r->Timestamp), r->Error, SdkTags(r->Tags)};
  }

  Result<QueryResponse> SendQuery(const Context& ctx, const Query& q) override {
    pb::Request req = WireRequest(q, pb::Request_RequestType::Query);
    req.CacheKey = q.CacheKey;
    // Sent in whole milliseconds, so a TTL below 1 ms goes out as 0.
    req.CacheTTL = Millis(q.CacheTTL);
    CallScope s(ctx, o_);
    auto r = c_->SendRequest(&s.cc, req);
    if (!r) return base::Unexpected(r.error());
    // The initialisers go by position, and the order differs from CommandResponse, where ClientID
    // comes second. Many neighbours are strings, so a wrong order could compile unnoticed.
    return QueryResponse{r->RequestID, r->Executed, FromUnixNanos(r->Timestamp), r->Metadata,
                         r->ClientID,  r->Body,     r->CacheHit, r->Error, SdkTags(r->Tags)};
  }

  Error SendResponse(const Context& ctx, const Response& resp) override {
    pb::Response w;
    w.ClientID = resp.ClientId.empty() ? o_.clientId() : resp.ClientId;
    w.RequestID = resp.RequestId;
    w.ReplyChannel = resp.ResponseTo;
    w.Metadata = resp.Metadata;
    w.Body = resp.Body;
    w.Timestamp = UnixNanos(resp.ExecutedAt);
    // Success is derived from the absence of Err, so the flag and the error cannot disagree.
    w.Executed = !resp.Err;
    w.Error = resp.Err.Text();
    if (resp.Tags) w.Tags = WireTags(*resp.Tags);
    CallScope s(ctx, o_);
    auto r = c_->SendResponse(&s.cc, w);
    return r ? Error() : r.error();
  }

  Result<Chan<Event>> SubscribeToEvents(const Context& ctx, const EventsSubscription& sub,
                                        Chan<Error> errs) override {
    // Works on a copy because sub is const and Complete takes the options to finish it. Validation
    // comes after, so it judges the completed subscription. A failure here is returned directly
    // and no task is started; later failures go to errs.
    EventsSubscription s = sub;
    s.Complete(o_);
    if (auto err = s.Validate()) return base::Unexpected(err);
    return Subscribe<pb::EventReceive, Event>(
        ctx, WireSubscribe(pb::Subscribe_SubscribeType::Events, s), errs,
        [](rpc::TorvanClient& c, ::grpc::ClientContext* cc, const pb::Subscribe& w) {
          return c.SubscribeToEvents(cc, w);
        },
        [](pb::EventReceive& r) {
          Event e;
          e.Id = std::move(r.EventID);
          e.Channel = std::move(r.Channel);
          e.Metadata = std::move(r.Metadata);
          // str() exposes the std::string inside Bytes so that its buffer can be moved. Emptying r
          // is fine because Subscribe drops each record after converting it.
          e.Body = std::move(r.Body.str());
          e.Tags = SdkTags(r.Tags);
          return e;
        });
  }

  Result<Chan<EventStoreReceive>> SubscribeToEventsStore(const Context& ctx,
                                                         const EventsStoreSubscription& sub,
                                                         Chan<Error> errs) override {
    EventsStoreSubscription s = sub;
    s.Complete(o_);
    if (auto err = s.Validate()) return base::Unexpected(err);
    pb::Subscribe w = WireSubscribe(pb::Subscribe_SubscribeType::EventsStore, s);
    SubscriptionOption opt;
    // SubscriptionType is dereferenced, so it must be set by this point. apply writes the start
    // position into opt as a kind and a value.
    s.SubscriptionType->apply(opt);
    // A plain numeric cast: the SDK kinds must keep the same numbers as the wire enum.
    w.EventsStoreTypeData = static_cast<pb::Subscribe_EventsStoreType>(opt.kind);
    w.EventsStoreTypeValue = opt.value;
    return Subscribe<pb::EventReceive, EventStoreReceive>(
        ctx, w, errs,
        [](rpc::TorvanClient& c, ::grpc::ClientContext* cc, const pb::Subscribe& w) {
          return c.SubscribeToEvents(cc, w);
        },
        [client = s.ClientId](pb::EventReceive& r) {
          EventStoreReceive e;
          e.Id = std::move(r.EventID);
          e.Sequence = r.Sequence;
          e.Timestamp = FromUnixNanos(r.Timestamp);
          e.Channel = std::move(r.Channel);
          e.Metadata = std::move(r.Metadata);
          e.Body = std::move(r.Body.str());
          // The ID comes from the subscription, not from the received record. It is captured by
          // value because the converter runs in a task that outlives this method.
          e.ClientId = client;
          e.Tags = SdkTags(r.Tags);
          return e;
        });
  }

  Result<Chan<CommandReceive>> SubscribeToCommands(const Context& ctx,
                                                   const CommandsSubscription& sub,
                                                   Chan<Error> errs) override {
    CommandsSubscription s = sub;
    s.Complete(o_);
    if (auto err = s.Validate()) return base::Unexpected(err);
    return Subscribe<pb::Request, CommandReceive>(
        ctx, WireSubscribe(pb::Subscribe_SubscribeType::Commands, s), errs, RequestsCall,
        [](pb::Request& r) {
          return CommandReceive{std::move(r.RequestID), std::move(r.ClientID),
                                std::move(r.Channel),   std::move(r.Metadata),
                                std::move(r.Body.str()), std::move(r.ReplyChannel),
                                SdkTags(r.Tags)};
        });
  }

  Result<Chan<QueryReceive>> SubscribeToQueries(const Context& ctx, const QueriesSubscription& sub,
                                                Chan<Error> errs) override {
    QueriesSubscription s = sub;
    s.Complete(o_);
    if (auto err = s.Validate()) return base::Unexpected(err);
    return Subscribe<pb::Request, QueryReceive>(
        ctx, WireSubscribe(pb::Subscribe_SubscribeType::Queries, s), errs, RequestsCall,
        [](pb::Request& r) {
          // Channel precedes ClientID here, the reverse of CommandReceive. Both are strings, so
          // swapping them would compile.
          return QueryReceive{std::move(r.RequestID),  std::move(r.Channel),
                              std::move(r.ClientID),   std::move(r.Metadata),
                              std::move(r.Body.str()), std::move(r.ReplyChannel),
                              SdkTags(r.Tags)};
        });
  }

  void StreamEvents(const Context& ctx, Chan<Event> events, Chan<Error> errs) override {
    // Runs on Pump's reader task. Only events that were not sent are reported; successes pass
    // silently.
    RunEventsStream<Event>(ctx, events, errs, [errs, ctx](pb::Result& r) {
      if (!r.Sent) errs.Send(Error::New(r.Error.empty() ? "event not sent" : r.Error), ctx);
    });
  }

  void StreamEventsStore(const Context& ctx, Chan<EventStore> events,
                         Chan<EventStoreResult> results, Chan<Error> errs) override {
    // Every answer is forwarded, failed ones included, so errs carries only stream failures.
    RunEventsStream<EventStore>(ctx, events, errs, [results, ctx](pb::Result& r) {
      results.Send(StoreResult(r), ctx);
    });
  }

  Result<SendQueueMessageResult> SendQueueMessage(const Context& ctx,
                                                  const QueueMessage& m) override {
    CallScope s(ctx, o_);
    auto r = c_->SendQueueMessage(&s.cc, WireQueueMessage(m));
    if (!r) return base::Unexpected(r.error());
    return SdkResult(*r);
  }

  Result<std::vector<SendQueueMessageResult>> SendQueueMessages(
      const Context& ctx, const std::vector<QueueMessage>& msgs) override {
    pb::QueueMessagesBatchRequest req;
    for (const auto& m : msgs) req.Messages.push_back(WireQueueMessage(m));
    CallScope s(ctx, o_);
    auto r = c_->SendQueueMessagesBatch(&s.cc, req);
    if (!r) return base::Unexpected(r.error());
    std::vector<SendQueueMessageResult> out;
    // Failure is reported per message: a batch call that succeeds can still hold results with
    // IsError set.
    for (const auto& res : r->Results) out.push_back(SdkResult(res));
    return out;
  }

  Result<ReceiveQueueMessagesResponse> ReceiveQueueMessages(
      const Context& ctx, const ReceiveQueueMessagesRequest& req) override {
    pb::ReceiveQueueMessagesRequest w;
    w.RequestID = req.RequestID;
    w.ClientID = req.ClientID.empty() ? o_.clientId() : req.ClientID;
    w.Channel = req.Channel;
    w.MaxNumberOfMessages = req.MaxNumberOfMessages;
    w.WaitTimeSeconds = req.WaitTimeSeconds;
    w.IsPeak = req.IsPeak;
    CallScope s(ctx, o_);
    auto r = c_->ReceiveQueueMessages(&s.cc, w);
    if (!r) return base::Unexpected(r.error());
    ReceiveQueueMessagesResponse out{r->RequestID, {}, r->MessagesReceived, r->MessagesExpired,
                                     r->IsPeak, r->IsError, r->Error};
    // Each message is handed this transport along with its record. shared_from_this throws
    // std::bad_weak_ptr unless a shared_ptr owns the object.
    for (auto& m : r->Messages) out.Messages.emplace_back(std::move(m), shared_from_this());
    return out;
  }

  Result<AckAllQueueMessagesResponse> AckAllQueueMessages(
      const Context& ctx, const AckAllQueueMessagesRequest& req) override {
    pb::AckAllQueueMessagesRequest w;
    w.RequestID = req.RequestID;
    w.ClientID = req.ClientID.empty() ? o_.clientId() : req.ClientID;
    w.Channel = req.Channel;
    w.WaitTimeSeconds = req.WaitTimeSeconds;
    CallScope s(ctx, o_);
    auto r = c_->AckAllQueueMessages(&s.cc, w);
    if (!r) return base::Unexpected(r.error());
    return AckAllQueueMessagesResponse{r->RequestID, r->AffectedMessages, r->IsError, r->Error};
  }

  Result<sdk::QueuesInfo> QueuesInfo(const Context& ctx, const std::string& queue) override {
    pb::QueuesInfoRequest w;
    w.QueueName = queue;
    CallScope s(ctx, o_);
    auto r = c_->QueuesInfo(&s.cc, w);
    if (!r) return base::Unexpected(r.error());
    sdk::QueuesInfo out;
    // A reply without an info record yields a default QueuesInfo and no error.
    if (const auto* in = r->GetInfo()) {
      out.TotalQueues = in->TotalQueue;
      out.Sent = in->Sent;
      out.Waiting = in->Waiting;
      out.Delivered = in->Delivered;
      for (const auto& q : in->Queues)
        out.Queues.push_back({q.Name, q.Messages, q.Bytes, q.FirstSequence, q.LastSequence,
                              q.Sent, static_cast<int>(q.Subscribers), q.Waiting, q.Delivered});
    }
    return out;
  }

  void StreamQueueMessage(const Context& ctx, Chan<pb::StreamQueueMessagesRequest> reqs,
                          Chan<pb::StreamQueueMessagesResponse> resps, Chan<Error> errs,
                          Chan<Unit> done) override {
    {
      // The inner block destroys the stream, then the scope, before done is closed, so whoever
      // waits on done finds the call fully torn down. done is closed whether or not the stream
      // opened.
      CallScope s(ctx, o_);
      auto st = c_->StreamQueueMessage(&s.cc);
      if (!st) {
        errs.Send(st.error(), ctx);
      } else {
        Pump<pb::StreamQueueMessagesRequest, pb::StreamQueueMessagesResponse>(
            ctx, **st, reqs, [](pb::StreamQueueMessagesRequest r) { return r; },
            [&](pb::StreamQueueMessagesResponse& r) { resps.Send(std::move(r), ctx); },
            [&](const Error& e) { errs.Send(e, ctx); });
      }
    }
    done.Close();
  }

 private:
  // Serves both Event and EventStore; store tells the server which kind it is. An empty ClientId
  // is replaced by the one in the options.
  template <class E>
  pb::Event WireEvent(const E& e, bool store) const {
    pb::Event w;
    w.EventID = e.Id;
    w.ClientID = e.ClientId.empty() ? o_.clientId() : e.ClientId;
    w.Channel = e.Channel;
    w.Metadata = e.Metadata;
    w.Body = e.Body;
    w.Store = store;
    w.Tags = WireTags(e.Tags);
    return w;
  }
  // Sent and the error are copied independently; empty error text becomes "no error" rather than
  // an Error with a blank message.
  static EventStoreResult StoreResult(const pb::Result& r) {
    return EventStoreResult{r.EventID, r.Sent, r.Error.empty() ? Error() : Error::New(r.Error)};
  }
  template <class R>
  pb::Request WireRequest(const R& c, pb::Request_RequestType type) const {
    pb::Request w;
    w.RequestID = c.Id;
    w.RequestTypeData = type;
    w.ClientID = c.ClientId.empty() ? o_.clientId() : c.ClientId;
    w.Channel = c.Channel;
    w.Metadata = c.Metadata;
    w.Body = c.Body;
    w.Timeout = Millis(c.Timeout);
    w.Tags = WireTags(c.Tags);
    return w;
  }
  // Copies ClientId as it stands, without the fallback of the other builders, so callers pass a
  // subscription that has been through Complete. The events-store start fields are left for
  // SubscribeToEventsStore to fill.
  template <class S>
  static pb::Subscribe WireSubscribe(pb::Subscribe_SubscribeType type, const S& s) {
    pb::Subscribe w;
    w.SubscribeTypeData = type;
    w.ClientID = s.ClientId;
    w.Channel = s.Channel;
    w.Group = s.Group;
    return w;
  }
  pb::QueueMessage WireQueueMessage(const QueueMessage& m) const {
    // The default client ID goes into a copy, leaving the caller's message unchanged.
    pb::QueueMessage w = m;
    if (w.ClientID.empty()) w.ClientID = o_.clientId();
    return w;
  }
  static SendQueueMessageResult SdkResult(const pb::SendQueueMessageResult& r) {
    return {r.MessageID, r.SentAt, r.ExpirationAt, r.DelayedTo, r.IsError, r.Error};
  }
  // Shared by commands and queries; SubscribeTypeData in w is what tells them apart.
  static rpc::StreamResult<rpc::Torvan_SubscribeToRequestsClient> RequestsCall(
      rpc::TorvanClient& c, ::grpc::ClientContext* cc, const pb::Subscribe& w) {
    return c.SubscribeToRequests(cc, w);
  }

  // Zero or negative settings give 10, and 50 gives 50. Testing the sign first keeps a negative
  // number from turning into a huge size_t.
  size_t BufferSize() const {
    return o_.receiveBufferSize() > 0 ? static_cast<size_t>(o_.receiveBufferSize()) : 10;
  }

  // Runs a subscription in its own task: received records go to the returned
  // channel (closed when the stream ends), failures to errs.
  template <class Wire, class Out, class Open, class Convert>
  Result<Chan<Out>> Subscribe(const Context& ctx, pb::Subscribe w, Chan<Error> errs, Open open,
                              Convert convert) {
    auto out = base::MakeChan<Out>(BufferSize());
    // Subscribe returns while this task is still running, so everything is captured by value, and
    // self keeps o_ and c_ alive until the stream ends.
    base::Go([self = shared_from_this(), ctx, w = std::move(w), errs, out, open, convert] {
      CallScope s(ctx, self->o_);
      // Opening happens inside the task, so a refused subscription shows up on errs followed by a
      // closed channel, not in the returned Result.
      auto st = open(*self->c_, &s.cc, w);
      if (!st) {
        errs.Send(st.error(), ctx);
      } else {
        for (;;) {
          auto r = (*st)->Recv();
          if (!r) {
            // A normal end and errors caused by the caller's own cancellation are not reported.
            if (!IsEnd(r.error()) && !ctx.IsDone()) errs.Send(r.error(), ctx);
            break;
          }
          // Any status but kOk means the record was not delivered, so reading stops instead of
          // dropping records silently.
          if (out.Send(convert(*r), ctx) != base::ChanStatus::kOk) break;
        }
        // The stream refers to s.cc, so it must go before the scope does; resetting it here also
        // releases it before consumers see out close.
        st->reset();
      }
      // Reached on every path, so a consumer looping over the channel is not left waiting. errs
      // stays open because it belongs to the caller.
      out.Close();
    });
    return out;
  }

  template <class E, class OnResult>
  void RunEventsStream(const Context& ctx, Chan<E> events, Chan<Error> errs, OnResult on_result) {
    constexpr bool store = std::is_same_v<E, EventStore>;
    // Declared before st so that the context outlives the stream that uses it.
    CallScope s(ctx, o_);
    auto st = c_->SendEventsStream(&s.cc);
    if (!st) {
      errs.Send(st.error(), ctx);
      return;
    }
    Pump<E, pb::Result>(
        ctx, **st, events, [this](const E& e) { return WireEvent(e, store); }, on_result,
        [&](const Error& e) { errs.Send(e, ctx); });
  }

  // Forwards every item of `in` to the stream while a task hands every answer
  // to on_answer; ends when `in` closes, ctx ends or the server ends the call.
  template <class In, class Answer, class Stream, class ToWire, class OnAnswer, class OnError>
  static void Pump(const Context& ctx, Stream& st, Chan<In> in, ToWire to_wire,
                   OnAnswer on_answer, OnError on_error) {
    // Closed by the reader when the stream ends, to wake the writer loop while it waits for an
    // item that may not come.
    auto finished = base::MakeChan<Unit>(0);
    base::WaitGroup wg;
    wg.Add(1);
    // Capturing locals by reference works only because wg.Wait() below keeps this frame alive
    // until the reader is done. on_answer and on_error run on this task, not on the caller's.
    base::Go([&] {
      for (;;) {
        auto r = st.Recv();
        if (!r) {
          if (!IsEnd(r.error()) && !ctx.IsDone()) on_error(r.error());
          break;
        }
        on_answer(*r);
      }
      // Must come before wg.Done(): after Done, Pump may return and destroy finished.
      finished.Close();
      wg.Done();
    });
    for (;;) {
      typename Chan<In>::RecvCase item(in);
      Chan<Unit>::RecvCase fin(finished);
      int r = base::Select({&item, &fin}, {.ctx = &ctx});
      // Nonzero means the server ended the call or ctx ended; index 0 without a value means that
      // in was closed.
      if (r != 0 || !item.value) break;
      if (st.Send(to_wire(*item.value))) break;  // the reader sees why
    }
    // Ends only the sending half. If three events were sent before in closed, their answers can
    // still arrive and reach on_answer.
    st.CloseSend();
    // With ctx ended there is no point in waiting for the server to finish; cancelling makes a
    // blocked Recv return, so the wait below cannot hang on it.
    if (ctx.IsDone()) st.Context()->TryCancel();
    wg.Wait();
  }

  // Not reassigned after construction; it supplies the client ID, token and buffer size used when
  // a request leaves them open.
  Options o_;
  std::shared_ptr<rpc::TorvanClient> c_;
};

// Binary mode keeps the bytes unchanged. Failure to open is an error; an empty file gives an empty
// string.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Unexpected(Error::New("cannot read the certificate file " + path));
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

Result<std::shared_ptr<Transport>> NewGRPCTransport(const Options& o) {
  if (auto err = o.Validate()) return base::Unexpected(err);
  // Plaintext is the starting choice, replaced below only when the options ask for TLS.
  std::shared_ptr<::grpc::ChannelCredentials> creds = ::grpc::InsecureChannelCredentials();
  ::grpc::ChannelArguments args;
  if (o.isSecured()) {
    ::grpc::SslCredentialsOptions ssl;
    // Inline certificate data wins over a file. With neither, pem_root_certs stays empty and gRPC
    // uses its default roots.
    if (!o.certData().empty()) {
      ssl.pem_root_certs = o.certData();
    } else if (!o.certFile().empty()) {
      auto pem = ReadFile(o.certFile());
      if (!pem) return base::Unexpected(pem.error());
      ssl.pem_root_certs = *pem;
    }
    creds = ::grpc::SslCredentials(ssl);
    // Changes the name the server certificate is checked against, not the address dialled.
    if (!o.serverOverrideDomain().empty()) args.SetSslTargetNameOverride(o.serverOverrideDomain());
  }
  // Creating a channel does not connect. An unreachable server shows up on the first call, not
  // here.
  auto channel = ::grpc::CreateCustomChannel(o.host() + ":" + std::to_string(o.port()), creds, args);
  return std::shared_ptr<Transport>(
      std::make_shared<GRPCTransport>(o, rpc::NewTorvanClient(std::move(channel))));
}

}  // namespace torvan::sdk
