// The streaming client: the streaming protocol run on top of one
// messaging-client connection (the core connection).
//
//   auto sc = divo::Connect("cluster", "me", {divo::RivuConn(nc)});
//   (*sc)->Publish("orders", "data");                        // waits for the ack
//   (*sc)->PublishAsync("orders", "data", [](const std::string& guid, base::Error err) {});
//   auto sub = (*sc)->QueueSubscribe("orders", "workers", handler, {divo::DurableName("d")});
//   (*sub)->Close();  (*sc)->Close();
//
// Safe for concurrent use by many tasks. Tasks that enter a connection: the
// callers; the core subscriptions' delivery tasks (heartbeats, ping answers,
// acknowledgements, each subscription's messages); the ping timer; one timer
// per pending publish; the clean-up's report task; the connection-lost
// handler's task. Handlers never run under a lock of this package.
//
// Lock order: `pubMu`, then the connection's `mu`, then `ping.mu`. A
// subscription's lock is never held while `mu` is taken.
//
// Waits: Connect, Close and the subscription requests wait up to
// ConnectTimeout; Publish up to AckTimeout after its message was handed to
// the core connection, and no longer once a publish handed over after it was
// acknowledged or a heartbeat finds it waiting past kHandOverGrace
// (ErrPubAckLost); a publish beyond MaxPubAcksInflight waits for a slot until
// the connection closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "broker/client/divo/sub.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/options.h"
#include "broker/pkg/nuid/nuid.h"

namespace torvan::broker::client::divo {

// The streaming client's fixed errors, compared by identity.
#define DIVO_ERR(name, text) inline const base::Error name = base::Error::New(text)
DIVO_ERR(ErrConnectReqTimeout, "divo: connect request timeout (possibly wrong cluster ID?)");
DIVO_ERR(ErrCloseReqTimeout, "divo: close request timeout");
DIVO_ERR(ErrSubReqTimeout, "divo: subscribe request timeout");
DIVO_ERR(ErrUnsubReqTimeout, "divo: unsubscribe request timeout");
DIVO_ERR(ErrConnectionClosed, "divo: connection closed");
DIVO_ERR(ErrTimeout, "divo: publish ack timeout");
DIVO_ERR(ErrBadSubscription, "divo: invalid subscription");
DIVO_ERR(ErrBadConnection, "divo: invalid connection");
DIVO_ERR(ErrManualAck, "divo: cannot manually ack in auto-ack mode");
DIVO_ERR(ErrNilMsg, "divo: nil message");
DIVO_ERR(ErrNoServerSupport, "divo: not supported by server");
DIVO_ERR(ErrMaxPings, "divo: connection lost due to PING failure");
// A publish still waiting when the server acknowledged one handed over after
// it (the server acknowledges a connection's publishes in the order it got
// them), or when the server heartbeats the connection while it has been
// waiting for longer than kHandOverGrace: its answer was lost with the
// server that had it (a leader that went away). It may or may not have been
// stored.
DIVO_ERR(ErrPubAckLost, "divo: publish ack lost (streaming server changed), the message may or may not be stored");
#undef DIVO_ERR

inline constexpr std::string_view kDefaultRivuURL = "rivu://127.0.0.1:4222";
inline constexpr base::Duration kDefaultConnectWait = std::chrono::seconds(2);
inline constexpr base::Duration kDefaultAckTimeout = std::chrono::seconds(30);
inline constexpr std::string_view kDefaultDiscoverPrefix = "_DIVO.discover";
inline constexpr std::string_view kDefaultACKPrefix = "_DIVO.acks";
inline constexpr int kDefaultMaxPubAcksInflight = 16384;
inline constexpr int kDefaultPingInterval = 5;  // seconds
inline constexpr int kDefaultPingMaxOut = 88;
inline constexpr int32_t kProtocolOne = 1;
// A healthy server answers a publish within milliseconds: one that waits
// longer than this while the server heartbeats the connection went to a
// server that is gone (a heartbeat comes every few seconds, from the leader
// on a cluster, so a new leader's first one finds them).
inline constexpr base::Duration kHandOverGrace = std::chrono::seconds(5);

// Called once per publish when it is settled: no error when stored. It runs
// on the core connection's read loop (or a task settling publishes that
// will not be answered) and must not block: every message of the
// connection waits for it.
using AckHandler = std::function<void(const std::string& guid, base::Error err)>;
// Called in a task of its own when pings declare the connection lost.
using ConnectionLostHandler = std::function<void(Conn*, base::Error)>;

struct Options {
  std::string RivuURL{kDefaultRivuURL};
  std::shared_ptr<rivu::Conn> RivuConn;  // borrowed, never closed here
  std::vector<rivu::Option> RivuOptions;
  base::Duration ConnectTimeout = kDefaultConnectWait;
  base::Duration AckTimeout = kDefaultAckTimeout;
  std::string DiscoverPrefix{kDefaultDiscoverPrefix};
  int MaxPubAcksInflight = kDefaultMaxPubAcksInflight;
  int PingInterval = kDefaultPingInterval;  // seconds
  int PingMaxOut = kDefaultPingMaxOut;
  ConnectionLostHandler ConnectionLostCB;
  bool AllowCloseRetry = false;
};

// The defaults every Connect starts from.
Options GetDefaultOptions();

using Option = std::function<base::Error(Options&)>;

Option RivuURL(std::string url);
Option RivuConn(std::shared_ptr<rivu::Conn> nc);
Option ConnectWait(base::Duration d);
Option PubAckWait(base::Duration d);
// Fails with "invalid MaxPubAcksInflight value: %v (min=1)" below 1.
Option MaxPubAcksInflight(int max);
// Fails with "invalid ping values: interval=%v (min>0) maxOut=%v (min=2)"
// unless interval > 0 and maxOut >= 2.
Option Pings(int interval, int maxOut);
Option SetConnectionLostHandler(ConnectionLostHandler h);
// Lets a failed Close be retried.
Option AllowCloseRetry(bool allow);

class Conn : public std::enable_shared_from_this<Conn> {
  struct Tag {};

 public:
  explicit Conn(Tag);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Closes the streaming connection: no more publishes or deliveries;
  // pending publishes are settled with "divo: connection closed"; then the
  // server is told (waiting up to ConnectTimeout). A second Close returns at
  // once, unless AllowCloseRetry let a failed one be retried.
  base::Error Close();
  // The core connection; none once the streaming connection is closed.
  std::shared_ptr<rivu::Conn> RivuConn();
  // Publishes and waits for the server's acknowledgement.
  base::Error Publish(std::string_view subject, std::string_view data);
  // Publishes without waiting; the outcome reaches `ah` (which may be empty)
  // exactly once. Returns the publish identifier.
  base::Result<std::string> PublishAsync(std::string_view subject, std::string_view data, AckHandler ah);
  base::Result<SubscriptionPtr> QueueSubscribe(std::string_view subject, std::string_view qgroup, MsgHandler cb,
                                               const std::vector<SubscriptionOption>& options = {});
  base::Result<SubscriptionPtr> Subscribe(std::string_view subject, MsgHandler cb,
                                          const std::vector<SubscriptionOption>& options = {});

 private:
  friend base::Result<std::shared_ptr<Conn>> Connect(std::string_view clusterID, std::string_view clientID,
                                                      const std::vector<Option>& options);
  friend class Subscription;
  friend struct Msg;
  friend class ConnTestPeer;

  // One pending publish.
  struct ack {
    AckHandler ah;
    base::Chan<base::Error> ch;  // one slot
    uint64_t handedAt = 0;       // its place in `handed`; 0 until handed over
    base::TimePoint handedTime;  // when it was handed over
    // Set once the message is with the core connection: from then on the
    // sweep times it out at `due` (until then publishAsync settles it).
    bool timed = false;
    base::TimePoint due;
  };
  using AckPtr = std::shared_ptr<ack>;

  base::Error connect(std::string_view clusterID);
  void failConnect(base::Error err);
  void cleanupOnClose();  // Requires: mu held, except in failConnect
  base::Result<std::string> publishAsync(std::string_view subject, std::string_view data, AckHandler ah,
                                         base::Chan<base::Error> ch);
  // Takes the publish out of the pending ones. `overtakes`, when given, is
  // set to whether publishes handed over before it still wait.
  AckPtr removeAck(const std::string& guid, bool* overtakes = nullptr);
  // One timer per connection times the publishes out, not one per publish:
  // it is armed for the earliest `due` of the timed ones, and each sweep
  // settles those past due with ErrTimeout and arms itself for the next.
  void armAckSweep(base::TimePoint due);  // Requires: mu held
  void sweepAcks();
  // Settles, with ErrPubAckLost, the publishes handed over before `handedAt`
  // that still wait.
  void settleOvertaken(uint64_t handedAt);
  // The hand-over number of the first pending publish handed over at or
  // after `t` (one past the last when none). Requires: mu held.
  uint64_t firstHandedSince(base::TimePoint t) const;
  void pingServer();
  void closeDueToPing(base::Error err);
  base::Result<SubscriptionPtr> subscribe(std::string_view subject, std::string_view qgroup, MsgHandler cb,
                                          const std::vector<SubscriptionOption>& options);

  // Handlers of the core subscriptions.
  void processHeartBeat(const rivu::MsgPtr& m);
  void processPingResponse(const rivu::MsgPtr& m);
  void processAck(const rivu::MsgPtr& m);
  void processMsg(const rivu::MsgPtr& m);

  base::RWMutex mu;
  std::string clientID;
  std::string connID;
  std::string pubPrefix, subRequests, unsubRequests, subCloseRequests, closeRequests;
  std::string ackSubject;
  rivu::SubPtr ackSubscription, hbSubscription;
  std::unordered_map<std::string, SubscriptionPtr> subMap;
  std::unordered_map<std::string, AckPtr> pubAckMap;
  // The pending publishes that were handed to the core connection, in the
  // order they were: hand-over number -> publish identifier.
  std::map<uint64_t, std::string> handed;
  base::Timer ackSweep;  // none when no sweep is pending
  base::TimePoint ackSweepAt;
  // Held across numbering a publish and handing it over, so that the numbers
  // follow the order on the wire.
  base::Mutex pubMu;
  uint64_t handedCount = 0;  // Requires: pubMu held
  base::Chan<base::Unit> pubAckChan;       // one token per publish awaiting its ack
  base::Chan<base::Unit> pubAckCloseChan;  // closed once by the clean-up
  Options opts;
  std::shared_ptr<rivu::Conn> nc;  // set in Connect, then never changed
  bool ncOwned = false;
  pkg::nuid::NUID pubNUID;  // Requires: mu held
  ConnectionLostHandler connLostCB;
  bool closed = false;
  bool fullyClosed = false;

  struct pingInfo {
    base::Mutex mu;
    rivu::SubPtr sub;
    base::Timer timer;  // none when pings are off or stopped
    std::string proto;
    std::string requests;
    std::string inbox;
    base::Duration interval{0};
    int maxOut = 0;
    int out = 0;
  } ping;
};

using ConnPtr = std::shared_ptr<Conn>;

// Opens a streaming connection to the streaming server of clusterID under
// clientID. Option errors are returned unchanged before anything is made.
base::Result<ConnPtr> Connect(std::string_view clusterID, std::string_view clientID,
                              const std::vector<Option>& options = {});

}  // namespace torvan::broker::client::divo
