// The engine's in-process client of the two embedded brokers.
//
//   auto o = NewClientOptions("sender-1");
//   o->SetMemoryPipe(cfg.Broker.MemoryPipe).SetClientToken(cfg.Broker.ClientToken);
//   auto c = NewRivuClient(o);               // or NewRivuStoreClient for events store
//   (*c)->SendEvents(ctx, event);            // fills an empty event.EventID
//   (*c)->Disconnect();                      // once, at the end
//
// Patterns and where they go (payload: the wire encoding of the record):
//   events        "_EVENTS_."       + channel  publish / subscribe (optional group)
//   events store  "_EVENTS_STORE_." + channel  async publish / durable subscription
//   commands      "_COMMANDS_."     + channel  request / reply (optional group)
//   queries       "_QUERIES_."      + channel  request / reply (optional group)
//   responses     the request's reply subject  publish
//
// Every connection is dialled through the in-memory pipe and presents the
// loopback client token. A lost core connection is closed and never made
// again; the queues of the client's subscriptions are then ended with the
// loss (their readers see the error after what was queued).
//
// Subscriptions hand decoded records to a caller-owned bounded queue
// (queue.h). A delivery waits at most the write deadline (2 s by default) for
// room, then drops the message with a warning; events-store messages are
// acknowledged only once the queue took them, so a dropped one comes back
// after the acknowledgement wait.
//
// Safe for concurrent use by many tasks. Calling order: a constructor, any
// operations, Disconnect.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "broker/client/divo/divo.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/subscription.h"
#include "pkg/client/queue.h"
#include "pkg/client/validate.h"
#include "pkg/logging/logger.h"
#include "protobuf/torvan_go.h"

namespace torvan::broker::pkg::pipe {
class Pipe;
}

namespace torvan::pkg::client {

class QueueDirectory;

namespace rivu = torvan::broker::client::rivu;

inline constexpr base::Duration kDefaultWriteDeadline = std::chrono::seconds(2);
// How long a new subscription waits for the message server to confirm it
// when its caller sets no deadline: as long as the caller stays, in effect.
inline constexpr base::Duration kSubscriptionConfirmLimit = std::chrono::hours(24);
inline constexpr std::string_view kEventsPrefix = "_EVENTS_.";
inline constexpr std::string_view kEventsStorePrefix = "_EVENTS_STORE_.";
inline constexpr std::string_view kCommandsPrefix = "_COMMANDS_.";
inline constexpr std::string_view kQueriesPrefix = "_QUERIES_.";

inline const base::Error ErrNoMemoryPipe = base::Error::New("no memory pipe exist");

// The largest encoded message a connection to the message server carries to
// a subscriber (config::MaxMessageBytesFor its payload limit).
int64_t MaxMessageBytes(const std::shared_ptr<rivu::Conn>& nc);
// The refusal of a message of `size` encoded bytes over `max`, or none.
base::Error CheckMessageSize(int64_t size, int64_t max);
inline const base::Error ErrInvalidReplyChannel = base::Error::New("invalid reply channel");

// The settings of one client to be made; the client keeps a reference.
struct Options {
  std::string ClientID;           // must not be empty
  base::Duration Deadline{0};     // delivery wait; 0: 2 s
  // When the connection's handshake with the message server must be done.
  // None: the handshake waits as long as the server takes to answer (the
  // pipe's close ends it); a fixed short wait failed connections of callers
  // that started thousands of subscriptions at once.
  std::optional<base::Deadline> ConnectDeadline;
  std::shared_ptr<broker::pkg::pipe::Pipe> MemoryPipe;  // required
  std::string ClientToken;        // the loopback token the message server asks for
  bool AutoReconnect = true;
  int64_t MaxInflight = 2048;     // queue setting carried along (no connection uses it)
  int64_t PubAckWaitSeconds = 60; // queue setting carried along (no connection uses it)
  // Acknowledgement wait of events-store subscriptions: how long a message
  // the subscriber did not take waits before it comes again. 0: 30 s.
  base::Duration StoreAckWait{0};
  // The client's log; when none is set, the process logger factory's.
  std::shared_ptr<logging::Logger> Logger;
  // Queue clients: which queues exist and who reads them (none: every queue
  // counts as existing and no reader is counted).
  std::shared_ptr<QueueDirectory> Queues;

  Options& SetMemoryPipe(std::shared_ptr<broker::pkg::pipe::Pipe> p) {
    MemoryPipe = std::move(p);
    return *this;
  }
  Options& SetClientToken(std::string t) {
    ClientToken = std::move(t);
    return *this;
  }
  Options& SetDeadline(base::Duration d) {
    Deadline = d;
    return *this;
  }
  Options& SetConnectDeadline(std::optional<base::Deadline> d) {
    ConnectDeadline = d;
    return *this;
  }
  Options& SetAutoReconnect(bool v) {
    AutoReconnect = v;
    return *this;
  }
  Options& SetMaxInflight(int64_t v) {
    MaxInflight = v;
    return *this;
  }
  Options& SetPubAckWaitSeconds(int64_t v) {
    PubAckWaitSeconds = v;
    return *this;
  }
  Options& SetStoreAckWait(base::Duration d) {
    StoreAckWait = d;
    return *this;
  }
  Options& SetLogger(logging::Logger l) {
    Logger = std::make_shared<logging::Logger>(std::move(l));
    return *this;
  }
};
using OptionsPtr = std::shared_ptr<Options>;

// Deadline 0, no pipe, AutoReconnect, MaxInflight 2048, PubAckWaitSeconds 60.
OptionsPtr NewClientOptions(std::string clientID);

using EventQueue = SubQueue<pb::EventReceive>;
using EventQueuePtr = std::shared_ptr<EventQueue>;
using RequestQueue = SubQueue<pb::Request>;
using RequestQueuePtr = std::shared_ptr<RequestQueue>;

class RivuClient;
using RivuClientPtr = std::shared_ptr<RivuClient>;

// A core client: one message-server connection.
base::Result<RivuClientPtr> NewRivuClient(OptionsPtr opts);
// A store client: a core connection and a streaming connection over it.
base::Result<RivuClientPtr> NewRivuStoreClient(OptionsPtr opts);

class RivuClient : public std::enable_shared_from_this<RivuClient> {
  struct Tag {};

 public:
  RivuClient(Tag, OptionsPtr opts, bool store);
  ~RivuClient();
  RivuClient(const RivuClient&) = delete;
  RivuClient& operator=(const RivuClient&) = delete;

  // Sends. Events ignore ctx; an empty EventID is filled in
  // the caller's record. A publish failure comes back in the Result (Sent
  // false, Error its text), not as an error.
  base::Result<pb::Result> SendEvents(const base::Context& ctx, pb::Event& event);
  // Store clients only. Sent true means stored: the send waits for the
  // streaming server's acknowledgement, until the connection settles it (its
  // ack wait, a later publish answered first, the connection closed) or ctx
  // ends. A refusal or an answer that never came is Sent false with the
  // error's text (ErrNotConfirmed's when the message may have been stored).
  base::Result<pb::Result> SendEventsStore(const base::Context& ctx, pb::Event& event);
  // SendEventsStore for a caller that keeps many in flight: the message is
  // handed over before the call returns (so calls from one task keep their
  // order), and `done` gets the answer once, in this task when it is known
  // at once, else on the streaming connection's task (it must not block).
  // The wait ends as the connection settles the publish, not with a caller.
  using StoreAnswer = std::function<void(base::Result<pb::Result>)>;
  void SendEventsStoreAsync(pb::Event& event, StoreAnswer done);

  // Requests: ctx is the parent of the request's deadline (Timeout ms). An
  // empty RequestID is filled in the caller's record. Any request/reply
  // failure is error 301, an undecodable reply 303. A command's answer
  // carries no Metadata, Body or CacheHit.
  base::Result<pb::Response> SendCommand(const base::Context& ctx, pb::Request& request);
  base::Result<pb::Response> SendQuery(const base::Context& ctx, pb::Request& request);
  // Publishes on the response's ReplyChannel, which must be a reply subject
  // of a request ("invalid reply channel" otherwise, nothing sent).
  base::Error SendResponse(const base::Context& ctx, const pb::Response& response);

  // Subscriptions: ctx is the subscription's life (deliveries in progress are
  // abandoned once it ends). The queue stays the caller's.
  base::Error SubscribeToEvents(const base::Context& ctx, const pb::Subscribe& sub, EventQueuePtr queue);
  // Store clients only.
  base::Error SubscribeToEventsStore(const base::Context& ctx, const pb::Subscribe& sub, EventQueuePtr queue);
  base::Error SubscribeToCommands(const base::Context& ctx, const pb::Subscribe& sub, RequestQueuePtr queue);
  base::Error SubscribeToQueries(const base::Context& ctx, const pb::Subscribe& sub, RequestQueuePtr queue);
  // Events whose hand-over waits for room without deadline or context.
  base::Result<rivu::SubPtr> SubscribeToAddHockEvents(const base::Context& ctx, const pb::Subscribe& sub,
                                                      EventQueuePtr queue);

  // Raw access, with no prefix, validation or state test.
  base::Error PublishRawMessage(std::string_view subject, std::string_view data);
  // A plain subscription on "_EVENTS_." + pattern handing raw messages to h.
  base::Error SubscribeToWildcard(const base::Context& ctx, std::string_view pattern, rivu::MsgHandler h);

  // Removes the last streaming subscription (and its durable position), then
  // the last core subscription, whose result is returned.
  base::Error UnSubscribe();
  // Closes the streaming connection, then the core one. Always succeeds; a
  // second call does nothing.
  base::Error Disconnect();

  bool IsUp() const { return isUp_.load(); }
  // Up, but a connection of it is gone (closed by the server, or the
  // streaming server lost its session): every operation fails with error
  // 302 from then on, and its owner replaces it.
  bool IsLost() const;
  bool IsStoreClient() const { return isStoreClient_; }
  const OptionsPtr& GetOptions() const { return options_; }
  base::Duration WriteDeadline() const { return writeDeadline_; }
  std::shared_ptr<rivu::Conn> BaseConn() const { return baseConn_; }
  divo::ConnPtr StoreConn() const { return storeConn_; }

 private:
  friend base::Result<RivuClientPtr> getBaseClient(OptionsPtr opts, bool store);

  base::Error connectCore();
  base::Error connectStore();
  base::Error confirmSubscription(const base::Context& ctx);
  base::Result<pb::Response> sendRequest(const base::Context& ctx, pb::Request& request, bool command);
  base::Error subscribeRequests(const base::Context& ctx, const pb::Subscribe& sub, RequestQueuePtr queue,
                                bool command);
  base::Result<pb::Result> sendEvent(const base::Context& ctx, pb::Event& event, bool store);
  // The checks and the encoding of a send into `data`; the answer when the
  // send ends here, else none.
  std::optional<base::Result<pb::Result>> prepareSend(pb::Event& event, bool store, std::string& data);
  // Remembers a queue to end when the connection is lost. Held weakly, so a
  // queue whose owner and subscription are gone is forgotten; one entry is a
  // weak pointer and a plain function, no allocation of its own.
  template <class Q>
  void track(const std::shared_ptr<Q>& q) {
    trackQueue(q, [](void* p, const base::Error& err) { static_cast<Q*>(p)->Fail(err); });
  }
  void trackQueue(std::weak_ptr<void> q, void (*fail)(void*, const base::Error&));
  void connectionLost(base::Error err);
  // Notes what the client subscribes to, for the reports of dropped messages.
  void noteSubscription(std::string_view kind, std::string_view channel);
  // The messaging client's asynchronous errors: a subscription past its
  // pending limits drops messages.
  void asyncError(rivu::Subscription* s, const base::Error& err);

  const OptionsPtr options_;
  base::Mutex mu_;
  logging::Logger logger_;
  std::atomic<bool> isUp_{false};
  std::shared_ptr<rivu::Conn> baseConn_;
  rivu::SubPtr rivuSubscriber_;  // guarded by subMu_
  divo::ConnPtr storeConn_;
  divo::SubscriptionPtr storeSubscriber_;  // guarded by mu_
  base::Duration writeDeadline_;
  const bool isStoreClient_;

  base::Mutex subMu_;  // rivuSubscriber_ and the tracked queues
  struct Tracked {
    std::weak_ptr<void> q;
    void (*fail)(void*, const base::Error&);
  };
  std::vector<Tracked> tracked_;
  bool lost_ = false;
  base::Error lostErr_;
  std::atomic<bool> lostFlag_{false};  // lost_, read without the lock
  std::string subKind_, subChannel_;     // guarded by subMu_
  int64_t droppedReported_ = 0;          // guarded by subMu_
};

// One item of a dispatch: `id` keys its outcome.
struct DispatchItem {
  int64_t id = 0;
  std::string channel;  // streaming channel
  std::string data;     // encoded message
};

// Publishes batches on a streaming connection without waiting for each
// acknowledgement, and collects one outcome per item.
class AsyncDispatcher {
 public:
  explicit AsyncDispatcher(divo::ConnPtr conn) : conn_(std::move(conn)) {}
  // One entry per item, keyed by id: empty error on acknowledgement, else
  // the hand-over failure, the server's refusal, or ErrNotConfirmed when the
  // answer never came (ack wait, a later publish answered first, the close,
  // the end of ctx). Returns once every accepted item was answered (at most
  // the acknowledgement wait) or ctx ended.
  std::map<int64_t, base::Error> DispatchAsync(const std::vector<DispatchItem>& items,
                                               const base::Context& ctx = base::Context::Background());

 private:
  divo::ConnPtr conn_;
};
using AsyncDispatcherPtr = std::shared_ptr<AsyncDispatcher>;

AsyncDispatcherPtr NewDispatcher(divo::ConnPtr conn);

}  // namespace torvan::pkg::client
