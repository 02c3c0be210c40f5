// The stream context: a connection's handle on a server's persistent
// streams. It publishes into streams and waits for their acknowledgement
// (synchronously, or through futures), and runs the stream and consumer
// management requests, all as JSON requests on subjects under an API prefix
// ("$JS.API." by default).
//
//   auto js = nc->RodEvuzar();                        // Result<std::shared_ptr<RodEvuzarContext>>
//   auto ack = (*js)->Publish("orders.new", "{...}"); // Result<PubAck>
//   auto f = (*js)->PublishAsync("orders.new", "x");  // Result<PubAckFuturePtr>
//   (*f)->Ok().Recv();                                // the acknowledgement
//   auto si = (*js)->StreamInfo("ORDERS");            // Result<StreamInfo>
//   auto sub = (*js)->Subscribe("orders.*", cb, {OrderedConsumer()});
//   auto ps = (*js)->PullSubscribe("orders.*", "worker");  (*ps)->Fetch(10);
//
// Safe for concurrent use by many tasks. The context refers to its
// connection strongly and is referred to only weakly by the connection's
// reply subscription and by its futures, so no reference cycle outlives
// either. It has no close: its reply subscription ends with the connection.
// Its subscriptions refer to it weakly too: keep the context while they run,
// or their acknowledgements, ordered resets and consumer deletion stop.
//
// Waits: a synchronous publish ends at its time limit (the context's wait,
// 5 s) or its cancellation context; an asynchronous publish waits at most its
// stall wait (200 ms) for room; management requests end at the per-call
// deadline (the wait) or the cancellation context; listings end when the
// per-call context is done. A future that never gets a reply stays pending.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "broker/client/rivu/jsapi.h"
#include "broker/client/rivu/jserrors.h"
#include "broker/client/rivu/msg.h"

namespace torvan::broker::client::rivu {

class js;
using RodEvuzarContext = js;
class KeyValue;
class KeyValueStatus;
struct KeyValueConfig;
class ObjectStore;
class ObjectStoreStatus;
struct ObjectStoreConfig;
class ObjectOpt;
using KeyValuePtr = std::shared_ptr<KeyValue>;
using KeyValueStatusPtr = std::shared_ptr<const KeyValueStatus>;
using ObjectStorePtr = std::shared_ptr<ObjectStore>;
using ObjectStoreStatusPtr = std::shared_ptr<const ObjectStoreStatus>;
using RodEvuzarContextPtr = std::shared_ptr<js>;

// Callbacks around every API request of a context (when set by the option).
struct ClientTrace {
  std::function<void(std::string_view subject, std::string_view payload)> RequestSent;
  std::function<void(std::string_view subject, std::string_view payload, const Header& hdr)> ResponseReceived;
};

// Called with an asynchronous publish's failure.
using MsgErrHandler = std::function<void(RodEvuzarContext& js, const MsgPtr& m, const base::Error& err)>;

// A context's option record; a fresh, empty one is also built for each
// management call (getJSContextOpts).
struct jsOpts {
  std::optional<base::Context> ctx;
  std::string pre;
  base::Duration wait{0};
  MsgErrHandler aecb;
  int maxpa = 0;
  std::string domain;
  ClientTrace ctrace;
  bool shouldTrace = false;
  std::optional<StreamPurgeRequest> purgeOpts;
  std::optional<StreamInfoRequest> streamInfoOpts;
  std::string streamListSubject;
  bool directGet = false;
  std::string directNextFor;
  struct {
    bool useDurableConsumerCreate = false;
  } featureFlags;
};
// The record of a new context: prefix "$JS.API.", wait 5 s, 4000 pending.
jsOpts defaultJsOpts();

// A publish's options, built anew for each publish.
struct pubOpts {
  std::optional<base::Context> ctx;
  base::Duration ttl{0};
  std::string id, lid, str;
  std::optional<uint64_t> seq, lss;
  base::Duration rwait = std::chrono::milliseconds(250);
  int rnum = 2;
  base::Duration stallWait{0};
};

// An acknowledgement's options.
struct ackOpts {
  base::Duration ttl{0};
  std::optional<base::Context> ctx;
  base::Duration nakDelay{0};
};

// An option of a context or of a management call.
class JSOpt {
 public:
  JSOpt(std::function<base::Error(jsOpts&)> f) : f_(std::move(f)) {}  // jsOptFn
  JSOpt(ClientTrace t);
  JSOpt(StreamPurgeRequest r);
  JSOpt(StreamInfoRequest r);
  base::Error configure(jsOpts& o) const { return f_ ? f_(o) : base::Error(); }

 private:
  std::function<base::Error(jsOpts&)> f_;
};
class PubOpt {
 public:
  explicit PubOpt(std::function<base::Error(pubOpts&)> f) : f_(std::move(f)) {}
  base::Error configure(pubOpts& o) const { return f_ ? f_(o) : base::Error(); }

 private:
  std::function<base::Error(pubOpts&)> f_;
};
class AckOpt {
 public:
  explicit AckOpt(std::function<base::Error(ackOpts&)> f) : f_(std::move(f)) {}
  base::Error configure(ackOpts& o) const { return f_ ? f_(o) : base::Error(); }

 private:
  std::function<base::Error(ackOpts&)> f_;
};

// A stream subscription's option record, fresh for each subscribe.
struct subOpts {
  std::string stream;    // empty: found from the subject
  std::string consumer;  // empty: the durable name, if any
  std::shared_ptr<ConsumerConfig> cfg;
  bool bound = false;    // attach only, never create
  bool mack = false;     // no automatic acknowledgement
  bool ordered = false;
  std::optional<base::Context> ctx;
};
class SubOpt {
 public:
  SubOpt() = default;  // skipped
  explicit SubOpt(std::function<base::Error(subOpts&)> f) : f_(std::move(f)) {}  // subOptFn
  base::Error configureSubscribe(subOpts& o) const { return f_ ? f_(o) : base::Error(); }

 private:
  std::function<base::Error(subOpts&)> f_;
};

// A fetch's option record, fresh for each Fetch.
struct pullOpts {
  int64_t maxBytes = 0;
  base::Duration ttl{0};
  std::optional<base::Context> ctx;
  bool backgroundCtx = false;  // ctx is one that never ends
};
class PullOpt {
 public:
  explicit PullOpt(std::function<base::Error(pullOpts&)> f) : f_(std::move(f)) {}
  base::Error configurePull(pullOpts& o) const { return f_ ? f_(o) : base::Error(); }

 private:
  std::function<base::Error(pullOpts&)> f_;
};

// Subscription options.
SubOpt Durable(std::string name);
SubOpt OrderedConsumer();
SubOpt DeliverLastPerSubject();
SubOpt HeadersOnly();
SubOpt BindStream(std::string stream);

// One cancellation context, accepted by the context, its management calls,
// publishing and acknowledging; it only fills that call's `ctx`.
struct ContextOpt {
  base::Context ctx;
  operator JSOpt() const;
  operator PubOpt() const;
  operator AckOpt() const;
  operator SubOpt() const;
  operator PullOpt() const;
};

// An option function that stores a context in its record's `ctx`.
template <class R>
std::function<base::Error(R&)> setContext(const base::Context& c) {
  return [c](R& o) {
    o.ctx = c;
    return base::Error();
  };
}

// Asynchronous publish failures go to cb.
JSOpt PublishAsyncErrHandler(MsgErrHandler cb);
// Message reads use the direct-get subjects.
JSOpt DirectGet();

// A pending asynchronous publish.
class PubAckFuture {
 public:
  // One-slot queues: the acknowledgement (never, for a failed publish) and
  // the error (never, for an acknowledged one).
  base::Chan<PubAck> Ok();
  base::Chan<base::Error> Err();
  MsgPtr Msg();

 private:
  friend class js;
  std::weak_ptr<js> js_;
  MsgPtr msg;
  std::optional<PubAck> pa;
  base::WallTime st;
  base::Error err;
  base::Chan<base::Error> errCh;
  base::Chan<PubAck> doneCh;
};
using PubAckFuturePtr = std::shared_ptr<PubAckFuture>;

// A stored message read back from a stream.
struct RawStreamMsg {
  std::string Subject;
  uint64_t Sequence = 0;
  rivu::Header Header;
  std::string Data;
  rivu::Time Time;
};

class js final : public std::enable_shared_from_this<js> {
  struct Tag {};

 public:
  js(Tag, std::shared_ptr<Conn> nc, jsOpts opts);
  js(const js&) = delete;
  js& operator=(const js&) = delete;

  // ===== publishing =====
  base::Result<PubAck> Publish(std::string_view subject, std::string_view data, std::vector<PubOpt> opts = {});
  base::Result<PubAck> PublishMsg(const MsgPtr& m, std::vector<PubOpt> opts = {});
  base::Result<PubAckFuturePtr> PublishAsync(std::string_view subject, std::string_view data,
                                             std::vector<PubOpt> opts = {});
  // The message's reply subject is empty again on every way out.
  base::Result<PubAckFuturePtr> PublishMsgAsync(const MsgPtr& m, std::vector<PubOpt> opts = {});
  int PublishAsyncPending();
  // Fires (closes) once no future is pending; already fired when none is.
  base::Chan<base::Unit> PublishAsyncComplete();
  // Ends the reply subscription of asynchronous publishes (it otherwise
  // lives as long as the connection); a later acknowledgement is dropped,
  // and a later asynchronous publish makes a new one.
  void cleanupReplySub();

  // ===== stream and consumer management =====
  base::Result<rivu::AccountInfo> AccountInfo(std::vector<JSOpt> opts = {});
  base::Result<rivu::StreamInfo> AddStream(const StreamConfig* cfg, std::vector<JSOpt> opts = {});
  base::Result<rivu::StreamInfo> UpdateStream(const StreamConfig* cfg, std::vector<JSOpt> opts = {});
  base::Error DeleteStream(std::string_view name, std::vector<JSOpt> opts = {});
  base::Result<rivu::StreamInfo> StreamInfo(std::string_view name, std::vector<JSOpt> opts = {});
  base::Error PurgeStream(std::string_view name, std::vector<JSOpt> opts = {});
  base::Chan<rivu::StreamInfo> Streams(std::vector<JSOpt> opts = {});
  base::Chan<rivu::StreamInfo> StreamsInfo(std::vector<JSOpt> opts = {}) { return Streams(std::move(opts)); }
  base::Chan<std::string> StreamNames(std::vector<JSOpt> opts = {});
  base::Result<RawStreamMsg> GetMsg(std::string_view name, uint64_t seq, std::vector<JSOpt> opts = {});
  base::Result<RawStreamMsg> GetLastMsg(std::string_view name, std::string_view subject,
                                        std::vector<JSOpt> opts = {});
  base::Error DeleteMsg(std::string_view name, uint64_t seq, std::vector<JSOpt> opts = {});
  base::Error SecureDeleteMsg(std::string_view name, uint64_t seq, std::vector<JSOpt> opts = {});
  base::Result<rivu::ConsumerInfo> AddConsumer(std::string_view stream, const ConsumerConfig* cfg,
                                               std::vector<JSOpt> opts = {});
  base::Result<rivu::ConsumerInfo> UpdateConsumer(std::string_view stream, const ConsumerConfig* cfg,
                                                  std::vector<JSOpt> opts = {});
  base::Error DeleteConsumer(std::string_view stream, std::string_view consumer, std::vector<JSOpt> opts = {});
  base::Result<rivu::ConsumerInfo> ConsumerInfo(std::string_view stream, std::string_view consumer,
                                                std::vector<JSOpt> opts = {});
  base::Chan<rivu::ConsumerInfo> Consumers(std::string_view stream, std::vector<JSOpt> opts = {});
  base::Chan<rivu::ConsumerInfo> ConsumersInfo(std::string_view stream, std::vector<JSOpt> opts = {}) {
    return Consumers(stream, std::move(opts));
  }
  base::Chan<std::string> ConsumerNames(std::string_view stream, std::vector<JSOpt> opts = {});
  base::Result<std::string> StreamNameBySubject(std::string_view subject, std::vector<JSOpt> opts = {});

  // ===== subscriptions bound to consumers =====
  base::Result<SubPtr> Subscribe(std::string_view subject, MsgHandler cb, std::vector<SubOpt> opts = {});
  base::Result<SubPtr> SubscribeSync(std::string_view subject, std::vector<SubOpt> opts = {});
  base::Result<SubPtr> QueueSubscribe(std::string_view subject, std::string_view queue, MsgHandler cb,
                                      std::vector<SubOpt> opts = {});
  base::Result<SubPtr> QueueSubscribeSync(std::string_view subject, std::string_view queue,
                                          std::vector<SubOpt> opts = {});
  base::Result<SubPtr> ChanSubscribe(std::string_view subject, base::Chan<MsgPtr> ch, std::vector<SubOpt> opts = {});
  base::Result<SubPtr> ChanQueueSubscribe(std::string_view subject, std::string_view queue, base::Chan<MsgPtr> ch,
                                          std::vector<SubOpt> opts = {});
  base::Result<SubPtr> PullSubscribe(std::string_view subject, std::string_view durable,
                                     std::vector<SubOpt> opts = {});

  // ===== key-value buckets (kv.h) =====
  base::Result<KeyValuePtr> CreateKeyValue(const KeyValueConfig* cfg);
  base::Result<KeyValuePtr> KeyValue(std::string_view bucket);
  base::Error DeleteKeyValue(std::string_view bucket);
  // Stream names ("KV_<bucket>") and statuses of the buckets; the queue
  // closes at the end.
  base::Chan<std::string> KeyValueStoreNames();
  base::Chan<KeyValueStatusPtr> KeyValueStores();

  // ===== object stores (object.h) =====
  base::Result<ObjectStorePtr> CreateObjectStore(const ObjectStoreConfig* cfg);
  base::Result<ObjectStorePtr> ObjectStore(std::string_view bucket);
  base::Error DeleteObjectStore(std::string_view bucket);
  // Stream names ("OBJ_<store>") and statuses of the stores; bounded by the
  // given context, else by 5 s; the queue closes at the end.
  base::Chan<std::string> ObjectStoreNames(std::vector<ObjectOpt> opts = {});
  base::Chan<ObjectStoreStatusPtr> ObjectStores(std::vector<ObjectOpt> opts = {});

  // Pages through the stream records whose subjects match `filter`, handing
  // each to f until it returns false; each page request is bounded by ctx,
  // or without one by the context's wait for that page alone.
  void forEachStream(std::string filter, std::optional<base::Context> ctx,
                     const std::function<bool(rivu::StreamInfo&)>& f);

  // The consumer record, bounded by the context's wait.
  base::Result<rivu::ConsumerInfo> getConsumerInfo(std::string_view stream, std::string_view consumer);

  // Shared steps (also for the key-value and object stores).
  base::Result<RawStreamMsg> getMsg(std::string_view name, apiMsgGetRequest req, std::vector<JSOpt> opts);
  base::Error purgeStream(std::string_view name, const StreamPurgeRequest* req, std::vector<JSOpt> opts);

  // The API subject of a request: the prefix, then the subject.
  std::string apiSubj(std::string_view subject) const;
  // One API request with no headers, bound to ctx ("rivu: invalid context"
  // without one), traced when the context's record says so.
  base::Result<MsgPtr> apiRequestWithContext(const std::optional<base::Context>& ctx, std::string_view subject,
                                             std::string_view data);

  const jsOpts& opts() const { return opts_; }
  const std::shared_ptr<Conn>& conn() const { return nc; }

 private:
  friend base::Result<RodEvuzarContextPtr> NewRodEvuzar(std::shared_ptr<Conn> nc, std::vector<JSOpt> opts);
  friend class PubAckFuture;
  friend class JsTestPeer;
  template <class L> friend class Lister;

  // The per-call record and its cancel action (empty when none was made).
  struct CallOpts {
    jsOpts o;
    base::CancelFunc cancel;
    CallOpts() = default;
    CallOpts(CallOpts&&) = default;
    CallOpts& operator=(CallOpts&&) = default;
    ~CallOpts() {
      if (cancel) cancel();
    }
  };
  base::Result<CallOpts> getJSContextOpts(const std::vector<JSOpt>& opts) const;

  base::Result<SubPtr> subscribe(std::string_view subject, std::string_view queue, MsgHandler cb,
                                 base::Chan<MsgPtr> ch, bool isSync, bool isPull, std::vector<SubOpt> opts);
  std::string newAsyncReply();  // takes mu
  void handleAsyncReply(const MsgPtr& m);
  void removeFuture(const std::string& token);
  base::Result<rivu::ConsumerInfo> upsertConsumer(std::string_view stream, std::string_view consumerName,
                                                  const ConsumerConfig& cfg, std::vector<JSOpt> opts);
  template <class L>
  base::Chan<typename L::Item> startListing(const std::vector<JSOpt>& opts, std::string subject, std::string stream,
                                            bool streamLister);
  base::Result<rivu::ConsumerInfo> getConsumerInfoContext(const std::optional<base::Context>& ctx,
                                                          std::string_view stream, std::string_view consumer);

  std::shared_ptr<Conn> nc;
  jsOpts opts_;

  base::RWMutex mu;  // guards everything below and the futures' queues
  std::string rpre;
  SubPtr rsub;
  std::unordered_map<std::string, PubAckFuturePtr> pafs;
  base::Chan<base::Unit> stc;  // closed to fire
  base::Chan<base::Unit> dch;  // closed to fire
  std::mt19937_64 rr;
};

// A message to publish: subject and data, no headers.
MsgPtr NewMsg(std::string_view subject, std::string_view data = {});

// Makes a context for the connection with the defaults, then applies the
// options in order; the first failure is returned and no context made.
base::Result<RodEvuzarContextPtr> NewRodEvuzar(std::shared_ptr<Conn> nc, std::vector<JSOpt> opts = {});

// The stream-name and consumer-name rules: not empty, no ".".
base::Error checkStreamName(std::string_view name);
base::Error checkConsumerName(std::string_view name);

// The first mismatch between a consumer's configuration and a requested one
// ("configuration requests %s to be %v, but consumer's value is %v"), or none.
base::Error checkConfig(const ConsumerConfig& s, const ConsumerConfig& u);

// The deliver subject to subscribe on for an existing consumer (empty for
// pull), or why the subscription does not fit it.
base::Result<std::string> processConsInfo(const rivu::ConsumerInfo& info, const ConsumerConfig& userCfg, bool isPull,
                                          std::string_view subject, std::string_view queue);

// Whether a fetched message is a stream message; with checkSts, the error a
// status message stands for.
std::pair<bool, base::Error> checkMsg(const Msg& m, bool checkSts, bool isNoWait);

// Stream-message reply metadata.
struct MsgMetadata {
  SequencePair Sequence;
  uint64_t NumDelivered = 0;
  uint64_t NumPending = 0;
  rivu::Time Timestamp;
  std::string Stream;
  std::string Consumer;
  std::string Domain;
};
// The tokens of an acknowledgement reply subject, normalised to at least 11.
base::Result<std::vector<std::string>> getMetadataFields(std::string_view subject);
// The stream and consumer sequence tokens of an acknowledgement reply
// subject, as views into it; false when it is not one.
bool getSequenceFields(std::string_view subject, std::string_view& sseq, std::string_view& dseq);
// A token's number: all ones (-1) for an empty or non-digit token; digits
// beyond 64 bits wrap.
uint64_t parseNum(std::string_view d);

}  // namespace torvan::broker::client::rivu
