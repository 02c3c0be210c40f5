// The streaming server: one DivoServer per cluster ID, bound to a message
// server through its own messaging-client connections, keeping its state in
// a store.
//
//   auto s = RunServerWithOpts(&opts, nullptr);   // Result<shared_ptr<DivoServer>>
//   ...
//   (*s)->Shutdown();                              // idempotent
//
// Every protocol handler runs on the delivery task of its internal
// subscription on `nc`, so requests of one kind are handled one at a time in
// arrival order.
//
// Lock orders: cliDupCIDsMu, closeMu, the client registry's lock, a client's
// lock, a subscription's lock; and closeMu, the channel store's lock, a
// channel's subStore lock, a queue group's lock, a subscription's lock. No
// task holds two subscription locks at once, and the channel store's lock is
// not held during delivery. `mu` is held for the whole of a start and by
// Shutdown only while it marks the server and collects what to close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/go.h"
#include "base/sync.h"
#include "base/timer.h"
#include "broker/client/divo/pb/protocol.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/subscription.h"
#include "broker/server/divo/logger/logger.h"
#include "broker/server/divo/raft/node.h"
#include "broker/server/divo/server/options.h"
#include "broker/server/divo/spb/protocol.h"
#include "broker/server/divo/stores/store.h"
#include "broker/server/divo/util/sublist.h"

namespace torvan::broker::server::vuzivo::server {
struct Options;
struct HTTPRequest;
struct HTTPResponse;
class Server;
}

namespace torvan::broker::server::divo::server {

namespace pb = ::torvan::broker::client::divo::pb;
namespace spb = ::torvan::broker::server::divo::spb;
namespace nsrv = ::torvan::broker::server::vuzivo::server;
// The raft package; DivoServer has a member named raft.
namespace rft = ::torvan::broker::server::divo::raft;
using base::Error;
using base::Result;
using ConnPtr = std::shared_ptr<rivu::Conn>;

// Answers of the protocol handlers.
inline const Error ErrInvalidConnReq = Error::New("divo: invalid connection request");
inline const Error ErrInvalidClientID =
    Error::New("divo: invalid clientID: only alphanumeric and `-` or `_` characters allowed");
inline const Error ErrInvalidCloseReq = Error::New("divo: invalid close request");
inline const Error ErrUnknownClient = Error::New("divo: unknown clientID");
inline const Error ErrClientIDRegistered = Error::New("divo: clientID already registered");
inline const Error ErrInvalidSubReq = Error::New("divo: invalid subscription request");
inline const Error ErrMissingClient = Error::New("divo: clientID missing");
inline const Error ErrInvalidAckWait = Error::New("divo: invalid ack wait time, should be >= 1s");
inline const Error ErrInvalidMaxInflight = Error::New("divo: invalid MaxInflight, should be >= 1");
inline const Error ErrInvalidStart = Error::New("divo: invalid start position");
inline const Error ErrInvalidSubject = Error::New("divo: invalid subject");
inline const Error ErrInvalidDurName =
    Error::New("divo: durable name of a durable queue subscriber can't contain the character ':'");
inline const Error ErrDupDurable = Error::New("divo: duplicate durable registration");
inline const Error ErrInvalidUnsubReq = Error::New("divo: invalid unsubscribe request");
inline const Error ErrUnknownChannel = Error::New("divo: unknown channel");
inline const Error ErrInvalidSub = Error::New("divo: invalid subscription");

// Fault-tolerance timing, process-wide: the active server's heartbeat period
// and how long a standby waits without a heartbeat before it tries the store
// lock. Each server draws its own values within 10 % of these at setup; set
// them only while no server is being set up.
inline base::Duration ftHBIntervalSetting = 1s;
inline base::Duration ftHBMissedIntervalSetting = 1250ms;

// An activation time as heartbeats carry it: seconds since January 1 of year
// 1 (UTC) and nanoseconds within the second. Ordered as instants.
struct ftTime {
  int64_t sec = 0;
  int32_t nsec = 0;
  auto operator<=>(const ftTime&) const = default;
};
ftTime toFTTime(base::WallTime t);
// The binary form: version 1, 8 bytes of seconds, 4 of nanoseconds and the
// zone offset in minutes, all big-endian; -1 as offset means UTC.
std::string encodeFTTime(const ftTime& t);
// Reads version 1 (15 bytes) and 2 (16 bytes, the offset's seconds last);
// any other length or version is an error, and nothing past the end is read.
Result<ftTime> decodeFTTime(std::string_view b);
// Logs the text at fatal level and ends the process with status 2: for
// states in which serving on would lose or duplicate data.
[[noreturn]] void endProcess(logger::DivoLogger& log, const std::string& text);
// A duration drawn uniformly within 10 % of d.
base::Duration ftGetRandomInterval(base::Duration d);

struct queueState;
using QueueStatePtr = std::shared_ptr<queueState>;

// What the clustering keeps of a subscription's sent and acknowledged
// sequences awaiting replication; guarded by the subscription's lock.
struct subReplicateState {
  std::set<uint64_t> sent, ack;
  uint64_t hiSentSeq = 0;
  uint64_t hiAckSeq = 0;  // hiSentSeq when it was acknowledged before it was replicated
  bool applying = false;  // a batch of it is being handed to the raft node
  bool stopped = false;
  base::Chan<base::Unit> ch;  // told when the batch being handed over is done
};

// One subscription. The embedded record is what the store keeps; an empty
// ClientID marks an offline subscription (a closed durable or the shadow of
// a durable queue group). Every field is guarded by mu.
struct subState : spb::SubState, std::enable_shared_from_this<subState> {
  base::RWMutex mu;
  std::string subject;  // the channel name
  QueueStatePtr qstate;
  base::Duration ackWait{0};
  base::Timer ackTimer;
  // Raised each time the ack timer is cleared, so that a firing of a cleared
  // timer whose task was already on its way does nothing to a subscription
  // resumed meanwhile.
  uint64_t ackTimerGen = 1;  // never 0, which names no timer
  rivu::SubPtr ackSub;
  // Pending sequence to its expiry (ns since the Unix epoch; 0: not known).
  std::map<uint64_t, int64_t> acksPending;
  stores::SubStorePtr store;
  std::string savedClientID;
  std::shared_ptr<subReplicateState> replicate;
  std::unordered_map<uint64_t, uint32_t> rdlvCount;
  bool initialized = false;
  bool stalled = false;
  bool newOnHold = false;
  bool hasFailedHB = false;  // its client misses heartbeats
  // The pending sequences a resumed durable took over when it came online,
  // in ascending order: what the sub-start task redelivers to it. Handed to
  // the sub-start item with the subscription response.
  std::vector<uint64_t> takenOver;

  // The durable key as shown: "%s-%s-%s" (client ID, channel, durable name);
  // empty without durable name. mu held.
  std::string durableKey() const;
  // Subscribes AckInbox on the connection; an existing ack subscription is
  // replaced. Takes mu.
  Error startAckSub(const ConnPtr& nc, std::function<void(const rivu::MsgPtr&)> h);
  void clearAckTimer();  // mu held
  // Re-arms the ack timer for the next expiry, or clears it when nothing is
  // pending. Takes mu.
  void adjustAckTimer(int64_t nextExpirationTime);
  // Pending sequences in ascending order; mu held.
  std::vector<uint64_t> makeSortedSequences() const;
};
using SubStatePtr = std::shared_ptr<subState>;

// One queue group.
struct queueState {
  base::RWMutex mu;
  uint64_t lastSent = 0;
  std::vector<SubStatePtr> subs;  // online members, in order
  std::unordered_map<uint64_t, uint32_t> rdlvCount;
  // The group's offline member: for a durable group without members its
  // position and the messages its last member had pending; while the group
  // has members, the messages a leaving member had pending that no member
  // had room for, delivered before anything new as room appears.
  SubStatePtr shadow;
  int stalledSubCount = 0;
  bool newOnHold = false;
  queueState() { subs.reserve(4); }
};

// A pending message: its sequence and expiry.
struct pendingMsg {
  uint64_t seq = 0;
  int64_t expire = 0;
};

// Removes sub from the list by identity (the last element takes its place);
// the list is copied into a smaller one when more than half of a capacity
// over 8 is free. Returns whether it was found.
bool deleteFromList(std::vector<SubStatePtr>& list, const SubStatePtr& sub);

// One connected client.
struct client {
  base::RWMutex mu;
  spb::ClientInfo info;
  base::Timer hbt;  // heartbeat timer; unset once unregistered
  int fhb = 0;      // consecutive failed heartbeats
  std::vector<SubStatePtr> subs;
};
using ClientPtr = std::shared_ptr<client>;

// The registry of connected clients by client ID and connection ID.
class clientStore {
 public:
  explicit clientStore(std::shared_ptr<stores::Store> store) : store(std::move(store)) {}

  Result<ClientPtr> registerClient(const spb::ClientInfo& info);  // "register"
  // The removed client (null when unknown) and the store's DeleteClient error.
  std::pair<ClientPtr, Error> unregister(const std::string& id);
  bool isValid(const std::string& id, const std::string& connID);
  bool isValidWithTimeout(const std::string& id, const std::string& connID, base::Duration wait);
  ClientPtr lookup(const std::string& id);
  ClientPtr lookupByConnID(const std::string& connID);
  std::vector<SubStatePtr> getSubs(const std::string& id);
  bool addSub(const std::string& id, const SubStatePtr& sub);
  bool removeSub(const std::string& id, const SubStatePtr& sub);
  void recoverClients(const std::vector<stores::ClientPtr>& list);
  void setClientHB(const std::string& id, base::Duration interval, std::function<void()> fn);
  void removeClientHB(const ClientPtr& c);
  std::map<std::string, ClientPtr> getClients();
  int count();

  // For tests.
  size_t knownInvalidCount();

 private:
  void addKnownInvalid(const std::string& key);  // mu held exclusively

  base::RWMutex mu;
  std::map<std::string, ClientPtr> clients;
  std::map<std::string, ClientPtr> connIDs;
  // Client ID to the signal its registration closes, and how many wait on it.
  struct registerWait {
    base::Chan<base::Unit> ch;
    int waiters = 0;
  };
  std::map<std::string, registerWait> waitOnRegister;
  std::set<std::string> knownInvalid;
  std::shared_ptr<stores::Store> store;
};

struct channel;
class DivoServer;

// The channels of a partitioned server, and the check that no other server
// of the cluster ID serves one of them. channels and sl are fixed at start;
// mu serialises the checks and shutdown.
struct partitions {
  base::Mutex mu;
  std::string serverID;
  std::shared_ptr<logger::DivoLogger> log;
  std::vector<std::string> channels;
  util::Sublist<int> sl;
  ConnPtr nc;  // "pc"
  std::string sendListSubject;
  rivu::SubPtr processChanSub;
  rivu::SubPtr inboxSub;
  std::vector<rivu::SubPtr> pubSubs;  // on the server's nc
  bool isShutdown = false;

  void createChannelsMapAndSublist(const stores::PerChannelMap& perChannel);
  // Whether this server serves the channel (wildcards of the list included).
  bool owns(const std::string& channel);
  // One publish subscription per configured channel on the server's nc.
  Error initSubscriptions(DivoServer& s);
  // Requires: mu held.
  Error checkChannelsUniqueInCluster();
  void processChannelsListRequests(const rivu::MsgPtr& m);
  void topologyChanged();
  void shutdown();
};
// How long an answer to a channel list is awaited, and how long a check
// after new servers appeared waits first.
inline base::Duration partitionsReplyWait = 1s;
inline base::Duration partitionsTopologyDelay = 500ms;

// The identity of a durable without queue group: client ID, channel, durable
// name. Kept as a tuple so that names holding "-" never collide.
using DurableKey = std::tuple<std::string, std::string, std::string>;

// The subscriptions of one channel.
struct subStore {
  base::RWMutex mu;
  std::vector<SubStatePtr> psubs;  // online subscriptions without queue group
  std::map<std::string, QueueStatePtr> qsubs;
  std::map<DurableKey, SubStatePtr> durables;  // online and offline durables without group
  std::map<std::string, SubStatePtr> acks;     // ack inbox to online subscription
  std::map<std::string, SubStatePtr> inboxes;  // delivery inbox to online subscription
  DivoServer* divo = nullptr;                  // set by the channel store; outlives its channels

  subStore() { psubs.reserve(4); }
  bool hasActiveSubs();  // takes the read lock
  // Persists a new subscription (assigning its ID standalone) and indexes it.
  Error Store(const SubStatePtr& sub);
  // Indexes a subscription, new or recovered; mu held exclusively.
  void updateState(const SubStatePtr& sub);
  std::vector<SubStatePtr> getAllSubs();
  SubStatePtr LookupByDurable(const DurableKey& key);
  SubStatePtr LookupByAckInbox(const std::string& ackInbox);
  SubStatePtr LookupByInbox(const std::string& inbox);
  // Ends or suspends a subscription; the server's closeMu is held.
  void Remove(const std::shared_ptr<channel>& c, const SubStatePtr& sub, bool unsubscribe);
};

// An item of the sub-start queue.
struct subStartInfo {
  std::shared_ptr<channel> c;
  SubStatePtr sub;
  QueueStatePtr qs;
  bool isDurable = false;
  // The subscription as it came online: its ack inbox (a durable closed and
  // resumed again before this item is handled has another one) and the
  // pending messages it took over.
  std::string ackInbox;
  std::vector<uint64_t> takenOver;
};
inline constexpr size_t kSubStartChanSize = 2048;
// How long a client recovered at start has to answer its first heartbeat.
inline constexpr base::Duration kRecoveredClientProbeTimeout = 1s;

// Inactivity-deletion state of a channel whose MaxInactivity is above zero.
// Guarded by the channel store's lock.
struct channelActivity {
  base::TimePoint last;
  base::Duration maxInactivity{0};
  base::Timer timer;
  bool deleteInProgress = false;
  bool preventDelete = false;
  bool timerSet = false;
};

struct channel {
  std::atomic<uint64_t> firstSeq{0};
  uint64_t nextSequence = 1;  // written by the IO loop only
  std::string name;
  uint64_t id = 0;
  stores::ChannelPtr store;
  std::shared_ptr<subStore> ss = std::make_shared<subStore>();
  std::atomic<int64_t> lTimestamp{0};  // written by the IO loop
  std::weak_ptr<DivoServer> divo;
  std::unique_ptr<channelActivity> activity;
  uint64_t nextSubID = 1;
  bool lSeqChecked = false;

  // The stored form of a published message with the given sequence; the
  // timestamps of a channel never move backwards.
  std::shared_ptr<pb::MsgProto> pubMsgToMsgProto(const pb::PubMsg& pm, uint64_t seq);
  // The same, the payload moved out of the publish (which keeps its other fields).
  std::shared_ptr<pb::MsgProto> pubMsgToMsgProto(pb::PubMsg&& pm, uint64_t seq);
  void stampMsgProto(pb::MsgProto& m, const pb::PubMsg& pm, uint64_t seq);
  // The three timer operations; the channel store's write lock is held.
  void startDeleteTimer();
  void resetDeleteTimer(base::Duration d);
  void stopDeleteTimer();
};
using ChannelPtr = std::shared_ptr<channel>;

inline const Error ErrChanDelInProgress = Error::New("divo: channel is being deleted");
inline const Error ErrInvalidPubReq = Error::New("divo: invalid publish request");

class channelStore {
 public:
  channelStore(std::shared_ptr<stores::Store> st, std::weak_ptr<DivoServer> s) : store(std::move(st)), divo(std::move(s)) {}

  ChannelPtr get(const std::string& name);
  ChannelPtr getIfNotAboutToBeDeleted(const std::string& name);
  std::map<std::string, ChannelPtr> getAll();
  int count();
  // Message count and bytes of one channel, or of all with an empty name.
  Result<stores::MsgStoreState> msgsState(const std::string& name);
  Result<ChannelPtr> createChannel(DivoServer* s, const std::string& name);
  // Requires: mu held exclusively.
  Result<ChannelPtr> createChannelLocked(DivoServer* s, const std::string& name, uint64_t id);
  Result<ChannelPtr> create(DivoServer* s, const std::string& name, stores::ChannelPtr sc);  // mu held
  Error checkCase(const std::string& name);  // mu held
  void maybeStartChannelDeleteTimer(const std::string& name, ChannelPtr c);
  void stopDeleteTimer(const ChannelPtr& c);
  void turnOffPreventDelete(const ChannelPtr& c);

  base::RWMutex mu;
  std::map<std::string, ChannelPtr> channels;
  std::map<std::string, ChannelPtr> channelsLC;
  std::shared_ptr<stores::Store> store;
  std::weak_ptr<DivoServer> divo;
};

// One item of the IO queue: a publish, a channel deletion (dc) or a pause
// (sc and sdc set).
struct ioPendingMsg {
  rivu::MsgPtr m;
  pb::PubMsg pm;
  pb::PubAck pa;
  ChannelPtr c;
  uint64_t seq = 0;  // the sequence a stored publish got
  bool dc = false;
  base::Chan<base::Unit> sc, sdc;
};
using IOItem = std::shared_ptr<ioPendingMsg>;
inline constexpr size_t kIOChannelSize = 65536;

// Whether a client ID has the allowed form: one or more of [a-zA-Z0-9_-].
bool isValidClientID(std::string_view id);

class raftFSM;

// The raft member of a clustered server.
struct raftNode {
  // 1 from the end of a leader promotion to the start of a stepdown.
  std::atomic<int64_t> leader{0};
  base::Mutex mu;  // guards closed
  bool closed = false;
  rft::NodePtr node;
  std::shared_ptr<rft::RaftLog> store;
  rft::RivuStreamLayerPtr transport;
  base::Chan<bool> notifyCh;  // leadership notifications
  rivu::SubPtr joinSub;
  std::shared_ptr<raftFSM> fsm;
  // Closes the transport, the member and the raft log, once.
  Error shutdown();
};

// The subscriptions whose sent and acknowledged sequences wait for
// replication: waiting (some changes), ready (100 or more, or the tick came).
struct subsSentAndAckReplication {
  base::Mutex mu;  // guards both sets
  std::set<std::shared_ptr<subState>> ready, waiting;
  base::Chan<base::Unit> notifyCh = base::MakeChan<base::Unit>(1);
};

class DivoServer : public std::enable_shared_from_this<DivoServer> {
 public:
  struct Stats {
    std::atomic<int64_t> inMsgs{0}, inBytes{0}, outMsgs{0}, outBytes{0};
  };

  // Accessors, each under mu.
  divo::server::State State();
  Error LastError();
  std::string ClusterID();
  std::string ClientURL();

  // Stops the server; a second call only logs.
  void Shutdown();
  // A clustered leader that is about to stop hands leadership to the most
  // up-to-date follower and waits, within about an election time-out, for
  // its own stepdown, so that the others see one change of leader instead
  // of an election after a time-out. Nothing on a follower or alone, and
  // nothing after its first try; Shutdown calls it too.
  void HandOverLeadership();

  // The raft role: -1 standalone, 0 follower, 1 candidate, 2 leader, 3 shut
  // down.
  int RaftState();

  // --- Operations the start, fault-tolerance and clustering code call. ---
  Error start(divo::server::State runningState);
  Result<ConnPtr> createRivuClientConn(std::string_view role);
  Error initInternalSubs(bool createPub);
  void unsubscribeInternalSubs();
  void setLastError(const Error& err);
  // Runs fn as a task counted by wg unless shutdown has begun.
  bool startServerTask(std::function<void()> fn);
  // Runs fn once every message already received on nc's and nca's
  // subscriptions has been handled; nothing on a closed connection.
  void barrier(std::function<void()> fn);

  // Clients.
  void connectCB(const rivu::MsgPtr& m);
  void handleConnect(const pb::ConnectRequest& req, const rivu::MsgPtr& m, bool replaceOld);
  bool isDuplicateConnect(const ClientPtr& c);
  Error processConnect(const pb::ConnectRequest& req, bool replaceOld);
  void finishConnectRequest(const pb::ConnectRequest& req, const std::string& reply);
  void sendConnectErr(const std::string& reply, const std::string& text);
  void checkClientHealth(const std::string& clientID);
  // With deferFlush, the subscription stores to flush are added to it
  // instead of being flushed here.
  Error closeClient(const std::string& clientID, std::map<std::string, stores::SubStorePtr>* deferFlush = nullptr);
  void processCloseRequest(const rivu::MsgPtr& m);
  void sendCloseResponse(const std::string& reply, const Error& err);
  // Sets hasFailedHB of each subscription, each under its own lock.
  void setSubsFailedHB(const std::vector<SubStatePtr>& subs, bool failed);
  // Removes the subscriptions of a closed client: non-durable ones end,
  // durable ones go offline.
  void removeClientSubs(const ClientPtr& c, std::map<std::string, stores::SubStorePtr>* deferFlush = nullptr);

  // Channels.
  Result<ChannelPtr> lookupOrCreateChannel(const std::string& name);
  // The channel, and whether preventDelete was set by this call.
  Result<std::pair<ChannelPtr, bool>> lookupOrCreateChannelPreventDelete(const std::string& name);
  void handleChannelDelete(const ChannelPtr& c);  // IO loop only
  void processDeleteChannel(const std::string& name);
  int numSubs();
  // Deletes a channel once it is idle (1 s after its last use from now on).
  Error DeleteChannel(const std::string& name);
  bool HasChannel(const std::string& name);

  // Subscriptions. The sequence after which delivery of a new subscription
  // starts, and the debug text (built only with debug on).
  struct StartSeq {
    std::string text;
    uint64_t lastSent = 0;
  };
  Result<StartSeq> setSubStartSequence(const ChannelPtr& c, const pb::SubscriptionRequest& sr);

  // Subscription requests (the handler of the subscribe subject).
  void processSubscriptionRequest(const rivu::MsgPtr& m);
  // Creates or resumes a subscription: registered, persisted and, standalone
  // or on the leader, listening on its ack inbox. subID is 0 standalone.
  // The request is changed in place for durable queue groups.
  Result<SubStatePtr> processSub(const ChannelPtr& c, pb::SubscriptionRequest& sr, const std::string& ackInbox,
                                 uint64_t subID);
  Error closeDurableIfDuplicate(const ChannelPtr& c, const pb::SubscriptionRequest& sr);
  Error addSubscription(subStore& ss, const SubStatePtr& sub);
  Error updateDurable(subStore& ss, const SubStatePtr& sub, const std::string& clientID);
  void sendSubscriptionResponseErr(const std::string& reply, const Error& err);
  // The sub-start task's body.
  void processSubscriptionsStart();
  // Puts an item on the sub-start queue, waiting while it is full; false
  // once the server shuts down.
  bool queueSubStart(subStartInfo info);
  // Whether this node acts as standalone server or raft leader.
  bool isStandaloneOrLeader() const {
    return !isClustered || (raft && raft->leader.load(std::memory_order_acquire) == 1);
  }
  // Records a sent (or acknowledged) sequence for replication; sub's mu held.
  void collectSentOrAck(subState& sub, bool sent, uint64_t seq);
  // One debug line about a created or removed subscription.
  struct TraceDetails {
    std::string clientID;
    bool isRemove = false, isNew = false, isUnsubscribe = false, isGroupEmpty = false;
    std::string startTrace;
  };
  void traceSubState(const SubStatePtr& sub, const TraceDetails& d);

  // Delivery, acknowledgements and redelivery. sendMsgToSub needs sub's mu
  // (and for a queue member its group's) held; returns (sent, send more).
  std::pair<bool, bool> sendMsgToSub(const SubStatePtr& sub, const pb::MsgProto& m, bool force);
  void sendAvailableMessages(const ChannelPtr& c, const SubStatePtr& sub);
  void sendAvailableMessagesToQueue(const ChannelPtr& c, const QueueStatePtr& qs);
  stores::MsgPtr getNextMsg(const ChannelPtr& c, uint64_t& nextSeq, uint64_t& lastSent);
  // The group's lock is held. With a holder (the member redelivering a
  // message it has pending), the message stays with the holder unless the
  // member chosen has room under its in-flight limit.
  std::pair<SubStatePtr, bool> sendMsgToQueueGroup(const QueueStatePtr& qs, const pb::MsgProto& m, bool force,
                                                   const SubStatePtr& holder = nullptr);
  void processAckMsg(const rivu::MsgPtr& m);
  void processAck(const ChannelPtr& c, const SubStatePtr& sub, uint64_t seq, bool fromUser);
  // timerGen names the firing timer (its ackTimerGen when armed); 0 runs
  // whatever timer is armed (recovery).
  void performAckExpirationRedelivery(const SubStatePtr& sub, bool isStartup, uint64_t timerGen = 0);
  // Redelivers the messages a durable took over when it came online (the
  // item's takenOver), while it is still the subscription of that item.
  void performDurableRedelivery(const ChannelPtr& c, const SubStatePtr& sub, const subStartInfo& si);
  std::shared_ptr<pb::MsgProto> getMsgForRedelivery(const ChannelPtr& c, const SubStatePtr& sub, uint64_t seq);
  bool dropMovedPending(const QueueStatePtr& qs, const SubStatePtr& sub, uint64_t seq);
  Error persistAck(subState& sub, uint64_t seq);
  // Arms sub's ack timer for d (mu held).
  void setAckTimer(const SubStatePtr& sub, base::Duration d);

  // Unsubscribe and subscription close.
  void processUnsubscribeRequest(const rivu::MsgPtr& m);
  void processSubCloseRequest(const rivu::MsgPtr& m);
  void performUnsubOrCloseSubscription(const rivu::MsgPtr& m, const pb::UnsubscribeRequest& req, bool isSubClose);
  void handleUnsubOrClose(const std::string& reply, const pb::UnsubscribeRequest& req, bool isSubClose);
  std::pair<ChannelPtr, SubStatePtr> getChannelAndSubForSubCloseOrUnsub(const pb::UnsubscribeRequest& req);
  // closeMu held.
  Error unsubscribeSub(const ChannelPtr& c, const std::string& clientID, const SubStatePtr& sub, bool isSubClose,
                       bool shouldFlush);
  // Hands the pending messages of a leaving queue member to the remaining
  // members (the group's lock held); the members that received some.
  // The leaving member's ID, client ID and pending sequences (ascending)
  // were taken before; storageUpdate is cleared once the group's lastSent
  // was handed over.
  // Only members below their in-flight limit take messages; the sequences
  // none could take are added to left.
  std::vector<SubStatePtr> handOverPending(const std::string& channelName, const std::string& clientID,
                                           uint64_t subID, const std::vector<uint64_t>& seqs,
                                           const QueueStatePtr& qs, bool& storageUpdate,
                                           std::vector<uint64_t>& left);
  // Keeps sequences that no member could take with the group (the group's
  // lock held): the group's shadow holds them, and the leaving member sub
  // becomes that shadow when there is none. True when sub did and its record
  // stays.
  bool holdForGroup(const QueueStatePtr& qs, const SubStatePtr& sub, const std::vector<uint64_t>& left);
  // Sends what the group's shadow holds to members with room, lowest
  // sequence first, and drops the shadow once it holds nothing (the group
  // has members and its lock is held). False while something is still held.
  bool sendHeldToQueue(const ChannelPtr& c, const QueueStatePtr& qs);

  // Publishing.
  void startIOLoop();
  void ioLoop(base::Chan<base::Unit> ready);
  void processClientPublish(const rivu::MsgPtr& m);
  void sendPublishErr(const std::string& reply, const std::string& guid, const Error& err);
  void logErrAndSendPublishErr(const IOItem& it, const Error& err);
  void ackPublisher(const IOItem& it);
  void processClientPings(const rivu::MsgPtr& m);
  // Offers a channel's subscriptions the messages they have not had yet.
  void processMsg(const ChannelPtr& c);
  // Queues an item, waiting while the queue is full; false once stopped.
  bool queueIOItem(IOItem it);

  // --- Monitoring pages (monitor.cpp); each answers any method. ---
  Error startMonitoring(const std::shared_ptr<nsrv::Options>& o);
  void HandleRootz(const nsrv::HTTPRequest& r, nsrv::HTTPResponse& w);
  void HandleServerz(const nsrv::HTTPRequest& r, nsrv::HTTPResponse& w);
  void HandleStorez(const nsrv::HTTPRequest& r, nsrv::HTTPResponse& w);
  void HandleClientsz(const nsrv::HTTPRequest& r, nsrv::HTTPResponse& w);
  void HandleChannelsz(const nsrv::HTTPRequest& r, nsrv::HTTPResponse& w);
  void HandleIsFTActivez(const nsrv::HTTPRequest& r, nsrv::HTTPResponse& w);

  // --- Fault tolerance (ft.cpp). ---
  // Requires: the connections exist (ftnc among them); called once.
  Error ftSetup();
  // The standby loop, then the start as active. No error when shutdown ends
  // the standby loop.
  Error ftStart();
  Result<bool> ftGetStoreLock();
  // The heartbeat task of the active server; ends on ftQuit.
  void ftSendHBLoop(ftTime activationTime);

  // --- Own message server, logger and signals (own.cpp). ---
  Error startRIVUServer();
  Error configureClusterOpts();
  Error configureRIVUServerTLS();
  // "rivu://host:port" of the own message server, wildcard hosts as loopback.
  Result<std::string> ownServerURL();
  void configureLogger();
  // Requires: SIGINT, SIGTERM, SIGUSR1 and SIGHUP blocked in every thread
  // (the program blocks them before its first task starts).
  void handleSignals();
  void reloadOwnServer();

  // --- Partitioning (partitions.cpp). Requires: mu held. ---
  Error initPartitions();

  // --- Recovery on start (recovery.cpp). ---
  // The recovery step of start (mu held): the recovered state (null when
  // nothing was stored) and the subscriptions brought back online.
  Error recoverOnStart(stores::RecoveredStatePtr& recovered, std::vector<SubStatePtr>& subs);
  Result<std::vector<SubStatePtr>> processRecoveredChannels(
      const std::map<std::string, stores::RecoveredChannelPtr>& chans);
  // The channel's subStore lock is held. The list is used only when the set
  // is empty.
  SubStatePtr recoverOneSub(const ChannelPtr& c, const spb::SubState& rec, const stores::PendingAcks& pending,
                            const std::vector<uint64_t>& pendingList);
  // Standalone: sends every recovered client one heartbeat and closes those
  // that do not answer within kRecoveredClientProbeTimeout, before anything
  // is served, so that no subscription of a client that is gone holds
  // messages. Returns the recovered subscriptions that are still online.
  std::vector<SubStatePtr> closeDeadRecoveredClients(const std::vector<stores::ClientPtr>& clients,
                                                     std::vector<SubStatePtr> subs);
  void postRecoveryProcessing(const std::vector<stores::ClientPtr>& clients, const std::vector<SubStatePtr>& subs);
  void performRedeliveryOnStartup(const std::vector<SubStatePtr>& subs);
  Error initSubscriptions();

  // --- State. ---
  Stats stats;
  base::RWMutex mu;
  bool shutdown = false;
  base::Chan<base::Unit> shutdownCh = base::MakeChan<base::Unit>(0);
  std::string serverID;
  spb::ServerInfo info;
  Options opts;
  std::shared_ptr<nsrv::Options> rivuOpts;
  base::TimePoint startTime;
  ConnPtr nc, ncs, nca, ncr, ncsr, ncp, ftnc;
  // Fault tolerance: fixed by ftSetup before any task reads them.
  std::string ftSubject;
  base::Duration ftHBInterval{0}, ftHBMissedInterval{0};
  // Without room: a heartbeat is dropped unless a task waits for it.
  base::Chan<rivu::MsgPtr> ftHBCh = base::MakeChan<rivu::MsgPtr>(0);
  base::Chan<base::Unit> ftQuit = base::MakeChan<base::Unit>(1);
  rivu::SubPtr ftSub;
  std::shared_ptr<::torvan::broker::server::divo::server::partitions> partitions;  // set by a partitioned start
  base::WaitGroup wg;
  base::Duration dupCIDTimeout = 500ms;
  std::unique_ptr<clientStore> clients;
  base::Mutex cliDupCIDsMu;
  std::set<std::string> cliDipCIDsMap;
  std::shared_ptr<stores::Store> store;
  std::unique_ptr<channelStore> channels;
  base::Chan<IOItem> ioChannel;
  base::Chan<base::Unit> ioChannelQuit = base::MakeChan<base::Unit>(0);
  std::string tmpBuf;
  std::string pingResponseOKBytes, pingResponseInvalidClientBytes;
  base::WaitGroup ioChannelWG;
  bool ioRunning = false;
  base::Mutex closeMu;
  base::Chan<base::Unit> subStartQuit = base::MakeChan<base::Unit>(1);
  base::Chan<subStartInfo> subStartCh = base::MakeChan<subStartInfo>(kSubStartChanSize);
  divo::server::State state = divo::server::State::STANDALONE;
  Error lastError;
  bool trace = false;
  bool debug = false;
  std::shared_ptr<logger::DivoLogger> log = std::make_shared<logger::DivoLogger>();
  bool raftLogging = false;
  bool isClustered = false;
  rivu::SubPtr connectSub, closeSub, pubSub, subSub, subCloseSub, subUnsubSub, cliPingSub, snapReqSub,
      addNodeSub, rmNodeSub;
  // --- Clustering (cluster.cpp, snapshot.cpp). ---
  std::shared_ptr<raftNode> raft;  // set by startRaftNode, never replaced
  std::shared_ptr<subsSentAndAckReplication> ssarepl;
  std::atomic<bool> promoting{false};
  std::atomic<bool> handOverTried{false};  // HandOverLeadership ran
  // Start: creates the member, forms or joins the group, starts the
  // leadership watcher; returns once the node is a follower or finished
  // its first promotion. mu held.
  Error startRaftNode(bool recoveredState);
  Error createServerRaftNode(bool recoveredState);
  Result<bool> createRaftNode(const std::string& name);
  Error bootstrapCluster(const std::string& name);
  Error joinCluster(const std::string& name);
  void processJoinRequest(const rivu::MsgPtr& m);
  void detectBootstrapMisconfig(const std::string& name);
  Result<ConnPtr> createNewRaftRIVUConn(const std::string& addr);
  void processAddNode(const rivu::MsgPtr& m);
  void processRemoveNode(const rivu::MsgPtr& m);
  // The engine's lines ("[LEVEL] text") as server log lines.
  void raftLogWrite(std::string_view line);
  void leadershipWatcher(base::Chan<base::Unit> ready);
  Error leadershipAcquired();
  void leadershipLost();
  void subChangesOnLeadershipAcquired(const SubStatePtr& sub);
  void subChangesOnLeadershipLost(const SubStatePtr& sub);
  // Leader side: each waits for its entry to be applied here (or fails).
  using PendingReplication = base::Chan<rft::ApplyResult>;
  Result<std::map<ChannelPtr, PendingReplication>> replicate(std::vector<IOItem>& pending);
  Result<SubStatePtr> replicateSub(const ChannelPtr& c, const pb::SubscriptionRequest& sr,
                                   const std::string& ackInbox, uint64_t subID);
  Error replicateSubCloseOrUnsubscribe(const pb::UnsubscribeRequest& req, spb::RaftOperation_Type op,
                                       const SubStatePtr& sub);
  Error replicateConnect(const pb::ConnectRequest& req, bool refresh);
  Error replicateConnClose(const pb::CloseRequest& req, bool endReplication);
  void replicateDeleteChannel(const ChannelPtr& c);
  PendingReplication submit(const spb::RaftOperation& op);
  // The engine's failure, or the server's shutdown; the result in out.
  Error waitReplicated(const PendingReplication& p, rft::ApplyResult* out);
  // First and last sequence; clustered, an empty store reports the
  // snapshot's first sequence (and that minus one as last).
  Result<std::pair<uint64_t, uint64_t>> getChannelFirstAndlLastSeq(const ChannelPtr& c);
  // Apply side (the raft node's applies task).
  ChannelPtr raftLookupChannel(const std::string& name, uint64_t id);
  Result<ChannelPtr> raftLookupOrCreateChannel(const std::string& name, uint64_t id);
  // Lazy replication of sent and acknowledged sequences.
  void replicateSubSentAndAck(const SubStatePtr& sub);
  std::string createSubSentAndAckProto(subState& sub, subReplicateState& r);
  void endSubSentAndAckReplication(const SubStatePtr& sub, bool removing);
  void clearSentAndAck(subState& sub);  // sub's mu held
  void subsSentAndAckReplicator();
  void processReplicatedSendAndAck(const spb::SubSentAndAck& ssa);
  // Message restore from the leader.
  Error subToSnapshotRestoreRequests();
  void processSnapshotRestoreRequest(const rivu::MsgPtr& m, std::string& buf);
  Error restoreMsgsFromSnapshot(const ChannelPtr& c, uint64_t first, uint64_t last, bool fromApply);
  friend class raftFSM;

  std::vector<std::string> serverURLs;
  std::string providedServerURL;
  // The own message server without RIVUServerURL, else one that serves
  // monitoring only; stopped by Shutdown.
  std::shared_ptr<nsrv::Server> rivuServer;

  // The URL list of the internal connections.
  Result<std::vector<std::string>> buildServerURLs();
  Error createRivuConnections();
  // The probe that fails a start when another server answers on the cluster ID.
  Error ensureRunningStandAlone();
  // One internal subscription on nc whose messages go to the member function.
  Error subscribeInternal(rivu::SubPtr& field, const std::string& subject, std::string_view name, bool unlimited,
                          void (DivoServer::*h)(const rivu::MsgPtr&));
};
using ServerPtr = std::shared_ptr<DivoServer>;

// Creates and starts a server. Null options give the defaults; the server
// works on copies. With an error no server is returned (what was built is
// shut down first).
Result<ServerPtr> RunServerWithOpts(const Options* sOpts, std::shared_ptr<nsrv::Options> nOpts);

// Host and port of "host:port" or "[v6]:port".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp);
// Lets the message server's configuration files hold unknown top-level
// fields; done once per process, before the first server starts.
void allowUnknownConfigFields();

// A URL with everything between "://" and "@" replaced by "[REDACTED]".
std::string redactURL(std::string_view url);

}  // namespace torvan::broker::server::divo::server
