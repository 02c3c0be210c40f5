// The engine's client of the persistent queues: one messaging connection and
// one streaming connection over it, both through the in-memory pipe.
//
//   auto c = NewQueueClient(opts, queueConfig);        // opts: ClientID, MemoryPipe, ...
//   auto r = (*c)->SendQueueMessage(ctx, msg);           // failures inside r
//   auto p = (*c)->ReceiveQueueMessages(ctx, pullReq);   // pull or peek
//   (*c)->Disconnect();
//
// Queue layout. A queue named C is the streaming channel "_QUEUES_." + C.
// Every reader of a queue (pull, peek, ack-all, the single-message stream,
// the downstream transactions) joins one durable queue group whose group and
// durable names are both "_QUEUES_." + C and which starts at the first stored
// message, so all readers share one position and one set of unacknowledged
// messages. A message sent with a delay waits in "_QUEUE_DELAY_" until the
// delayed-message processor moves it to its queue.
//
// Stored form: the wire encoding of the QueueMessage as send preparation
// leaves it (fresh attributes with ReceiveCount 0, ExpirationAt and
// DelayedTo; Timestamp and Sequence 0). On reading, Timestamp and Sequence
// come from the streaming message.
//
// Pulls of one client share one member of the group, which stays between
// pulls for a short while (QueueReaderTimings::PullMemberLinger) and leaves
// before any other reader of this client joins.
//
// Locking. `mu` is held for the whole run of a pull, peek, ack-all, watch or
// single-message stream, so those run one at a time on one client; Disconnect
// clears isUp first and then takes `mu`, so it waits for the running one.
// Sends, ProcessBackToQueue and the delayed-message processor take no lock
// and share the streaming connection, which allows concurrent publishing.
//
// Errors. Queue operations report failures inside their result or response
// records (IsError, Error with the catalogue text); only a client that is
// down (error 302) and an empty batch come back as an error value.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "broker/client/divo/divo.h"
#include "broker/client/divo/sub.h"
#include "broker/client/rivu/conn.h"
#include "config/config.h"
#include "pkg/client/client.h"
#include "pkg/client/pull_hold.h"
#include "pkg/logging/logger.h"
#include "protobuf/torvan_go.h"

namespace torvan::pkg::client {

inline constexpr std::string_view kQueuesPrefix = "_QUEUES_.";
inline constexpr std::string_view kQueueDelayChannel = "_QUEUE_DELAY_";

inline const base::Error ErrNoMessagesToSend = base::Error::New("no messages to send");

// "_QUEUES_." + queue.
std::string QueueSubject(std::string_view queue);

class QueueClient;
struct PullHoldState;
struct MessageHoldState;
using QueueClientPtr = std::shared_ptr<QueueClient>;
using QueueConfigPtr = std::shared_ptr<const config::QueueConfig>;

// Called with the client and each request of a single-message stream before
// the request is checked; an error refuses the request and ends the stream.
using QueueStreamMiddlewareFunc = std::function<base::Error(QueueClient*, pb::StreamQueueMessagesRequest&)>;

// What the message policy decided for a delivered (or returned) message.
enum class PolicyOutcome {
  kDeliver,  // within its receive limit: deliver it (or return it to its queue)
  kSettled,  // over its limit, and dead-lettered or dropped: acknowledge it
  kFailed,   // over its limit, and its dead-letter copy was not stored:
             // leave it unacknowledged so that it comes back
};

// Subscription timings the readers use. The defaults are the production
// values; tests shorten them so that redelivery is observable quickly.
struct QueueReaderTimings {
  base::Duration PullAckWait = std::chrono::seconds(120);
  // A message held by itself (ReceiveQueueMessagesHeldEach) for its holder.
  base::Duration HeldEachAckWait = std::chrono::hours(12);
  base::Duration AckAllAckWait = divo::kDefaultAckWait;
  base::Duration WatchAckWait = divo::kDefaultAckWait;
  // How long the pulls' member stays in the group after a pull of this
  // client settled, waiting for the next pull (see receiveQueueMessages).
  base::Duration PullMemberLinger = std::chrono::milliseconds(100);
};

// Reads opts->ClientID, MemoryPipe, ClientToken and AutoReconnect; cfg may be
// shared by many clients and is only read (none: the defaults). Errors: 101
// for an empty ClientID, "no memory pipe exist", or the connection's error;
// no client remains on failure.
base::Result<QueueClientPtr> NewQueueClient(OptionsPtr opts, QueueConfigPtr cfg);

class QueueClient : public std::enable_shared_from_this<QueueClient> {
  struct Tag {};

 public:
  QueueClient(Tag, OptionsPtr opts, QueueConfigPtr cfg);
  ~QueueClient();
  QueueClient(const QueueClient&) = delete;
  QueueClient& operator=(const QueueClient&) = delete;

  // Closes the streaming connection, then the messaging one; waits for the
  // running reader or stream first. A failed streaming close is returned and
  // leaves the messaging connection open. A second call returns at once.
  base::Error Disconnect();

  void SetQueueStreamMiddlewareFunc(QueueStreamMiddlewareFunc fn);

  // ---- sends (no lock) ----

  // Never an error value: every failure, a down client (302) included, is in
  // the result. Fills an empty MessageID and replaces Attributes in `msg`.
  // Waits for the streaming server's acknowledgement until the connection
  // settles the publish or ctx ends; when the answer never came the result's
  // error is ErrNotConfirmed's (the message may or may not be stored) and
  // `unconfirmed`, when given, gets that error.
  pb::SendQueueMessageResult SendQueueMessage(const base::Context& ctx, pb::QueueMessage& msg,
                                              base::Error* unconfirmed = nullptr);
  // Results in message order. HaveErrors is set when any result carries an
  // error. An empty batch: the response with BatchID and "no messages to send".
  base::Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(const base::Context& ctx,
                                                                      pb::QueueMessagesBatchRequest& req);
  // Sends copies of messages to `channel`: each gets that Channel; those
  // over their receive limit are dead-lettered or dropped; the rest are
  // published one by one. Says for each message, in order, whether it is
  // stored (or settled by its policy); failures are also logged with the
  // message identifier.
  std::vector<bool> ProcessBackToQueue(std::string_view channel, std::vector<pb::QueueMessage> msgs);

  // ---- readers (each holds mu for its whole run) ----

  // Pull, or peek when IsPeak is set. The error value is only error 302.
  // The pull's messages are acknowledged before it returns, unless its
  // context ended by then: it then hands back no messages and gives the
  // ones it took back to the queue's group.
  base::Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(const base::Context& ctx,
                                                                      const pb::ReceiveQueueMessagesRequest& req);
  // The same, with the pull's messages held until the caller settles them
  // (PullHold). A pull waits in line until the earlier pulls of this client
  // have finished taking (they may still hold their messages); a pull whose
  // context ends while it waits, or before it subscribed, takes nothing. The client's lock is held only while the
  // pull takes messages, not while they are held.
  base::Result<HeldPull> ReceiveQueueMessagesHeld(const base::Context& ctx,
                                                  const pb::ReceiveQueueMessagesRequest& req);
  // A pull whose messages are held one by one (MessageHold), each on a
  // member of its own, for as long as the caller keeps them, without waiting
  // for or holding up the client's other pulls. Takes up to
  // MaxNumberOfMessages within WaitTimeSeconds, as a pull does; a pull whose
  // context ends hands back nothing and gives back what it took. The error
  // value is only error 302; IsPeak is ignored.
  base::Result<HeldEach> ReceiveQueueMessagesHeldEach(const base::Context& ctx,
                                                      const pb::ReceiveQueueMessagesRequest& req);
  // Removes and counts what the queue delivers within WaitTimeSeconds. The
  // error value is only error 302.
  base::Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(const base::Context& ctx,
                                                                    const pb::AckAllQueueMessagesRequest& req);
  // A live feed of messages stored from now on, taking nothing from the
  // queue; runs until ctx ends or a message cannot be decoded. Reports go to
  // the three channels (an error, then done); a message nobody takes within
  // 1 s is dropped. Putting an error waits for room, at most until ctx ends.
  void MonitorQueueMessages(const base::Context& ctx, std::string_view queue, SubQueuePtr<pb::QueueMessage> messages,
                            SubQueuePtr<base::Error> errors, SubQueuePtr<bool> done);

  // ---- single-message stream (defined in queue_stream.cpp) ----
  // (declared here by the stream's author)
  void StreamQueueMessage(const base::Context& ctx, SubQueuePtr<pb::StreamQueueMessagesRequest> requests, SubQueuePtr<pb::StreamQueueMessagesResponse> responses, SubQueuePtr<bool> done, QueueStreamMiddlewareFunc hook = nullptr);  // hook: this stream's own, in place of the client's

  // ---- delayed-message processor (defined in the processor's files) ----
  // (declared here by the processor's author)

  // ---- building blocks of the readers, the stream and the transactions ----

  // Joins the queue's shared durable group "_QUEUES_." + queue (group and
  // durable name), starting at the first stored message, with manual acks.
  base::Result<divo::SubscriptionPtr> SubscribeQueueGroup(std::string_view queue, int maxInflight,
                                                          base::Duration ackWait, divo::MsgHandler handler);
  // Whether the queue has a channel (Options::Queues; without it: true).
  bool QueueExists(std::string_view queue) const;
  // Waits until the queue has a channel, at most until `until` or ctx ends;
  // true once it has. A reader subscribes only then: the subscription would
  // make the channel, and a queue nobody sent to would appear everywhere.
  bool WaitForQueue(const base::Context& ctx, std::string_view queue, base::Deadline until) const;
  // Counts a reader of the queue while the mark lives (none without
  // Options::Queues).
  std::shared_ptr<void> MarkReading(std::string_view queue) const;
  // Acknowledges one message delivered by a manual-ack subscription.
  static base::Error AckQueueMessage(const divo::MsgPtr& m);

  // Checks, filling their defaults into the request.
  base::Error checkChannelNameValidity(std::string_view name) const;
  base::Error checkAndEnforceMessagePolicy(pb::QueueMessagePolicy& policy) const;
  base::Error checkAndEnforceReceiveQueueMessageRequest(pb::ReceiveQueueMessagesRequest& req) const;
  base::Error checkAndEnforceAckAllRequest(pb::AckAllQueueMessagesRequest& req) const;
  base::Error checkAndEnforceStreamQueueMessageRequest(pb::StreamQueueMessagesRequest& req) const;

  // Fills MessageID and fresh attributes (steps that change `msg` even when a
  // later check fails), then tests isUp and the message.
  pb::SendQueueMessageResult preSendQueueMessage(pb::QueueMessage& msg);
  // Publishes one prepared message synchronously on its subject.
  void dispatchSync(const base::Context& ctx, const pb::QueueMessage& msg, pb::SendQueueMessageResult& result,
                    base::Error* unconfirmed);
  // Callers raise ReceiveCount first (ProcessBackToQueue does not).
  PolicyOutcome processMessagePolicy(const pb::QueueMessage& msg);
  // Returns a delivered message to its queue with the count the receiver
  // saw: raises msg's ReceiveCount; over the limit it dead-letters (or drops)
  // and acknowledges `raw` itself; else publishes the copy and leaves `raw`
  // for the caller to acknowledge. A failed dead-letter copy is returned as
  // an error and `raw` stays unacknowledged.
  base::Error sendCopyQueueMessage(pb::QueueMessage& msg, const divo::MsgPtr& raw);

  // ---- state ----

  bool IsUp() const { return isUp_.load(); }
  const OptionsPtr& GetOptions() const { return options_; }
  // Up, but its messaging connection is gone or the streaming server lost
  // its session: nothing works on it any more, and its owner replaces it.
  bool IsLost() const;
  const std::string& ClientID() const { return options_->ClientID; }
  const config::QueueConfig& PolicyConfig() const { return *policyCfg_; }
  logging::Logger& Logger() { return logger_; }
  divo::ConnPtr QueueConn() const { return queueConn_; }
  std::shared_ptr<rivu::Conn> BaseConn() const { return baseConn_; }
  // The lock the readers and the stream hold.
  base::Mutex& Mu() { return mu_; }
  QueueStreamMiddlewareFunc StreamMiddleware() const;

  // Shortens the readers' acknowledgement waits (tests).
  void SetReaderTimings(QueueReaderTimings t) { timings_ = t; }
  const QueueReaderTimings& ReaderTimings() const { return timings_; }

 private:
  friend base::Result<QueueClientPtr> NewQueueClient(OptionsPtr opts, QueueConfigPtr cfg);
  friend struct PullHoldState;
  friend struct MessageHoldState;

  base::Error connect();
  base::Result<HeldPull> receiveQueueMessages(const base::Context& ctx, const pb::ReceiveQueueMessagesRequest& req);
  base::Result<pb::ReceiveQueueMessagesResponse> receiveQueueMessagesForPeek(
      const base::Context& ctx, const pb::ReceiveQueueMessagesRequest& req);
  // The subject a prepared message goes to: its queue, or the delay channel.
  static std::string sendSubject(const pb::QueueMessage& msg);
  // Joins the queue's group for a reader other than a pull; the pulls'
  // member, when it waits idle, leaves first, so the reader sees what was
  // delivered to it.
  base::Result<divo::SubscriptionPtr> subscribeGroup(std::string_view queue, int maxInflight, base::Duration ackWait,
                                                     bool manualAcks, divo::MsgHandler handler);
  base::Result<divo::SubscriptionPtr> joinGroup(std::string_view queue, int maxInflight, base::Duration ackWait,
                                                bool manualAcks, divo::MsgHandler handler);

  // The pulls' member of a queue's group, kept from one pull of this client
  // to the next (queue_readers.cpp). A client has one current member; one
  // that stopped being current leaves once its last pull settled.
  struct PullMember {
    PullMember(std::string q, int w, base::Duration aw)
        : queue(std::move(q)), window(w), ackWait(aw), deliveries(base::MakeChan<divo::MsgPtr>(size_t(w))) {
      std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    }
    const std::string queue;
    const int window;              // its in-flight limit
    const base::Duration ackWait;
    divo::SubscriptionPtr sub;     // set once it joined, before it is shared
    // Delivered (or given back) and not yet taken by a pull. The window
    // bounds what the server has in flight with the member, taken messages
    // included, so a handler waits here only behind a resend of a message
    // still in the buffer, and a give back always finds room.
    base::Chan<divo::MsgPtr> deliveries;
    base::Context ctx;             // ends once the member leaves: its handler and linger stop waiting
    base::CancelFunc cancel;
    // Guarded by the client's memberMu_:
    int users = 0;                 // pulls taking from it or holding its messages
    bool leaving = false;          // no longer current: it leaves once users is 0
    bool lingering = false;        // its linger task runs
    base::TimePoint idleSince{};   // when users last fell to 0
    void stop() const { cancel(); }
  };
  using PullMemberPtr = std::shared_ptr<PullMember>;
  // The current member when it fits the pull (same queue, a window and an
  // acknowledgement wait at least as large), else a new one that becomes
  // current; counts the pull as a user. None when the subscribe failed.
  PullMemberPtr takePullMember(std::string_view queue, int window, base::Duration ackWait);
  // A pull of the member settled. `spoil`: it left a message with the member
  // unacknowledged on purpose, which comes back only once the member left,
  // so the member leaves. The last user of a member that is no longer
  // current, or of a client going down, makes it leave; else it waits idle
  // for the next pull, for ReaderTimings().PullMemberLinger, and leaves then.
  void releasePullMember(const PullMemberPtr& m, bool spoil);
  // The member leaves the group after its acknowledgements left this client;
  // what it still had unacknowledged goes back to the group.
  void closePullMember(const PullMemberPtr& m);
  // The current member stops being current: it leaves now when no pull uses
  // it, else after its last pull settled.
  void dropIdlePullMember();
  // Ends the idle member after its linger (a task per kept member).
  void lingerPullMember(PullMemberPtr m);
  // Closes a reader's subscription (the durable group stays), after making
  // sure the acknowledgements sent before it left this client.
  void closeReaderSubscription(const divo::SubscriptionPtr& sub, std::string_view queue, std::string_view failText);
  void logExpired(const pb::QueueMessage& msg);
  // What a pull or a peek does with one delivered message, whose receive
  // count it raises before its policy is applied.
  enum class ReadStep {
    kTake,   // appended to resp.Messages and counted
    kAck,    // dead-lettered, dropped or expired (counted and logged): acknowledge it
    kLeave,  // its dead-letter copy was not stored: leave it unacknowledged, it comes back
    kStop,   // undecodable: the error is in resp, and the reader ends
  };
  ReadStep readStep(const divo::MsgPtr& m, pb::ReceiveQueueMessagesResponse& resp);

  base::Mutex mu_;
  logging::Logger logger_;
  std::atomic<bool> isUp_{false};
  std::shared_ptr<rivu::Conn> baseConn_;
  divo::ConnPtr queueConn_;
  std::shared_ptr<std::atomic<bool>> streamLost_ = std::make_shared<std::atomic<bool>>(false);
  const OptionsPtr options_;
  const QueueConfigPtr policyCfg_;
  mutable base::Mutex hookMu_;  // guards queueStreamMiddlewareFunc_
  QueueStreamMiddlewareFunc queueStreamMiddlewareFunc_;
  QueueReaderTimings timings_;
  // One pull taking at a time, from its start until it took its messages;
  // the others wait here, each until its context ends. A token in the
  // channel is the turn.
  base::Chan<base::Unit> pullTurn_ = base::MakeChan<base::Unit>(1);
  base::Mutex memberMu_;         // guards member_ and the members' use; never held while waiting on the server
  PullMemberPtr member_;         // the current pulls' member

 public:
  // One-slot signal: a value stops the delayed-message processor.
  base::Chan<bool> delayProcessorDone = base::MakeChan<bool>(1);
  // The delayed-message processor's state, owned by its files.
  struct DelayedState;
  std::shared_ptr<DelayedState> delayed;
};

// A copy with MessageID, ClientID, Channel, Metadata, Body, Tags, and the
// attributes and policy when present; Topic, Partition, PartitionKey are not
// copied.
pb::QueueMessage copyQueueMessage(const pb::QueueMessage& msg);
// ExpirationAt above 0 and before now.
bool isExpired(const pb::QueueMessage& msg);
// Decodes a stored message; Timestamp and Sequence from the streaming message.
base::Result<pb::QueueMessage> unmarshalToQueueMessage(std::string_view data, int64_t timestamp, uint64_t sequence);

}  // namespace torvan::pkg::client
