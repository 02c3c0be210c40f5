// A messaging-client connection: the client side of the message server's
// text protocol over TCP, TLS, WebSocket or the in-memory pipe.
//
//   auto nc = rivu::Connect(opts);                 // CONNECTED (or RECONNECTING)
//   nc.value()->Publish("foo", "hello");
//   nc.value()->Close();                           // always: tasks hold the Conn
//
// Safe for concurrent use by many tasks. Tasks of one connection: the
// callback dispatcher (its life), the read loop of each transport (counted
// by `wg`), the reconnect task while one runs, and, only while they have
// work, a flush task and a delivery task per asynchronous subscription; the
// ping timer's function. They hold the Conn alive until Close.
//
// Lock order: `mu`, then `subsMu`, then a subscription's own lock; `mu`, then
// the callback queue's lock. Callbacks and message handlers run with none of
// them held.
//
// Waits: Flush* end at their timeout, context or the loss of the transport;
// Request* at their timeout or context or at Close; NextMsg likewise.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/go.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/timer.h"
#include "base/tls/tls.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/options.h"
#include "broker/client/rivu/parser.h"
#include "broker/client/rivu/writer.h"

namespace torvan::broker::client::rivu {

// Statistics of a connection.
struct Statistics {
  uint64_t InMsgs = 0;
  uint64_t OutMsgs = 0;
  uint64_t InBytes = 0;
  uint64_t OutBytes = 0;
  uint64_t Reconnects = 0;
};

// A parsed server URL. `host` keeps the port ("h:4222", "[::1]:4222").
struct URL {
  std::string scheme;
  std::string user;
  std::string password;
  bool hasUser = false;      // user information present ("u@", "u:p@", ":p@")
  bool hasPassword = false;
  std::string host;          // host and port
  std::string hostname;      // host without port and brackets
  std::string port;
  std::string path;          // anything after the host, kept as given
  std::string String() const;
  // The same with the password replaced by "xxxxx" (and the user name when
  // it is a token, i.e. no password is given).
  std::string Redacted() const;
};
base::Result<URL> ParseURL(std::string_view text);

// A server pool entry.
struct Srv {
  URL url;
  int64_t reconnects = 0;
  base::Error lastErr;
  bool isImplicit = false;
  std::string tlsName;
};
using SrvPtr = std::shared_ptr<Srv>;

// The server's INFO.
struct ServerInfo {
  std::string ID;          // "server_id"
  std::string Name;        // "server_name"
  int64_t Proto = 0;
  std::string Version;
  std::string Host;
  int64_t Port = 0;
  bool Headers = false;
  bool AuthRequired = false;
  bool TLSRequired = false;
  bool TLSAvailable = false;
  int64_t MaxPayload = 0;
  uint64_t CID = 0;        // "client_id"
  std::string ClientIP;    // "client_ip"
  std::string Nonce;
  std::string Cluster;
  std::vector<std::string> ConnectURLs;  // "connect_urls"
  bool LameDuckMode = false;             // "ldm"
};
// Decodes an INFO's JSON text (unknown keys ignored).
base::Result<ServerInfo> ParseServerInfo(std::string_view json);

// Splits "v1.2.3" into its numbers (see the .cpp for missing parts).
struct VersionParts {
  int major = 0, minor = 0, patch = 0;
};
base::Result<VersionParts> versionComponents(std::string_view version);

// A "-ERR" line's description: "-ERR" dropped, blanks trimmed, then the
// leading and trailing "'" removed.
std::string normalizeErr(std::string_view line);
// The authentication error a lower-cased server error text names, or none.
base::Error checkAuthError(std::string_view lower);
// Writes the error to standard error with the client number (and the
// subscription's subject).
void defaultErrHandler(Conn* nc, Subscription* sub, const base::Error& err);

// What resendSubscriptions needs of one subscription, read under its lock.
struct SubResendState {
  int64_t sid = 0;
  std::string subject;
  std::string queue;
  uint64_t max = 0;        // auto-unsubscribe limit, 0: none
  uint64_t delivered = 0;
};

// The FIFO callback queue and its dispatcher. The dispatcher is a task that
// runs only while callbacks wait: it ends when the queue is empty, and the
// next push starts another (to run next, as a woken one would), so an idle
// connection holds none. Callbacks still run one at a time in queue order.
class AsyncCallbacks {
 public:
  // Queues f; never waits on callback work, so it may be called under the
  // connection's lock. Requires: f is set.
  void push(std::function<void()> f);
  // Queues the end marker: what was queued before still runs, nothing after.
  void close();
  // From now on callbacks run, each dispatcher task holding `owner` (the
  // connection) while it runs; until then they are only queued.
  void start(std::shared_ptr<void> owner);

 private:
  struct Entry {
    std::function<void()> f;  // empty: end marker
    std::unique_ptr<Entry> next;
  };
  void append(std::unique_ptr<Entry> e);  // mu held
  void kick();                            // mu held
  void dispatch();
  base::Mutex mu;
  std::unique_ptr<Entry> head;
  Entry* tail = nullptr;
  std::weak_ptr<void> owner_;
  bool started_ = false;
  bool running_ = false;  // a dispatcher task exists
  bool ended_ = false;    // the end marker was reached: nothing runs any more
};

class Conn final : public ParserHandler, public std::enable_shared_from_this<Conn> {
  struct Tag {};

 public:
  explicit Conn(Tag);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ===== lifecycle, flushing and connected-server queries (connection core) =====

  // Closes for good: the disconnect and closed callbacks are queued (unless
  // NoCallbacksAfterClientClose), waiting flushes and requests are released.
  void Close();
  // Waits until the server answered a PING sent after everything buffered.
  base::Error Flush();
  base::Error FlushTimeout(base::Duration timeout);
  // Requires a context with a deadline.
  base::Error FlushWithContext(const base::Context& ctx);
  base::Result<base::Duration> RTT();
  // Bytes buffered for the transport (or the pending buffer); -1 when closed.
  base::Result<int64_t> Buffered();

  std::string ConnectedUrl();
  // The URL with the password masked ("xxxxx"; also the user when it is a token).
  std::string ConnectedUrlRedacted();
  std::string ConnectedAddr();
  std::string ConnectedServerId();
  std::string ConnectedServerName();
  std::string ConnectedServerVersion();
  std::string ConnectedClusterName();
  base::Result<base::tls::ConnectionState> TLSConnectionState();
  bool serverMinVersion(int major, int minor, int patch);

  void SetDisconnectHandler(ConnHandler h);
  void SetDisconnectErrHandler(ConnErrHandler h);
  ConnErrHandler DisconnectErrHandler();
  void SetReconnectHandler(ConnHandler h);
  ConnHandler ReconnectHandler();
  void SetDiscoveredServersHandler(ConnHandler h);
  ConnHandler DiscoveredServersHandler();
  void SetClosedHandler(ConnHandler h);
  ConnHandler ClosedHandler();
  void SetErrorHandler(ErrHandler h);
  ErrHandler ErrorHandler();

  // A copy of the options in force.
  Options GetOpts();

  // ===== publishing, subscriptions, requests, drain and state queries =====
  // (publish.cpp, subscription.cpp, request.cpp, drain.cpp)

  base::Error Publish(std::string_view subject, std::string_view data);
  // Publish that writes the buffered bytes to the transport before it
  // returns instead of leaving them to the flusher task: for replies, where
  // the hand-over to another task is most of the wait.
  base::Error PublishFlush(std::string_view subject, std::string_view data);
  base::Error PublishRequest(std::string_view subject, std::string_view reply, std::string_view data);
  base::Error PublishMsg(const MsgPtr& m);

  base::Result<SubPtr> Subscribe(std::string_view subject, MsgHandler cb);
  base::Result<SubPtr> QueueSubscribe(std::string_view subject, std::string_view queue, MsgHandler cb);
  base::Result<SubPtr> SubscribeSync(std::string_view subject);
  base::Result<SubPtr> QueueSubscribeSync(std::string_view subject, std::string_view queue);
  base::Result<SubPtr> ChanSubscribe(std::string_view subject, base::Chan<MsgPtr> ch);
  base::Result<SubPtr> ChanQueueSubscribe(std::string_view subject, std::string_view queue,
                                          base::Chan<MsgPtr> ch);
  base::Result<SubPtr> QueueSubscribeSyncWithChan(std::string_view subject, std::string_view queue,
                                                  base::Chan<MsgPtr> ch);
  int NumSubscriptions();
  // Runs f once every asynchronous subscription handled what it had received.
  base::Error Barrier(std::function<void()> f);

  base::Result<MsgPtr> Request(std::string_view subject, std::string_view data, base::Duration timeout);
  base::Result<MsgPtr> RequestMsg(const MsgPtr& m, base::Duration timeout);
  base::Result<MsgPtr> RequestWithContext(const base::Context& ctx, std::string_view subject,
                                          std::string_view data);
  base::Result<MsgPtr> RequestMsgWithContext(const base::Context& ctx, const MsgPtr& m);
  std::string NewInbox();
  std::string NewRespInbox();

  base::Error Drain();
  bool IsDraining();

  // A stream context for this connection (js.h).
  base::Result<std::shared_ptr<class js>> RodEvuzar();
  base::Result<std::shared_ptr<class js>> RodEvuzar(std::vector<class JSOpt> opts);

  rivu::Status Status();
  bool IsClosed();
  bool IsReconnecting();
  bool IsConnected();
  base::Error LastError();
  Statistics Stats();
  int64_t MaxPayload();
  bool HeadersSupported();
  bool AuthRequired();
  bool TLSRequired();
  base::Result<uint64_t> GetClientID();
  // 16 bytes (IPv4 in its IPv4-mapped IPv6 form).
  base::Result<std::string> GetClientIP();
  std::vector<std::string> Servers();
  std::vector<std::string> DiscoveredServers();

  // Statistics, first as in the record; InMsgs/InBytes added atomically by
  // the read side, the others changed under `mu`.
  std::atomic<uint64_t> InMsgs{0};
  std::atomic<uint64_t> OutMsgs{0};
  std::atomic<uint64_t> InBytes{0};
  std::atomic<uint64_t> OutBytes{0};
  std::atomic<uint64_t> Reconnects{0};

 private:
  friend base::Result<std::shared_ptr<Conn>> Connect(std::shared_ptr<const Options> opts, ConnHandlers h);
  friend class ConnTestPeer;
  friend class Subscription;
  friend class js;
  friend struct Msg;
  friend void defaultErrHandler(Conn*, Subscription*, const base::Error&);

  // ===== connection core (conn.cpp, pool.cpp, flush.cpp, reconnect.cpp) =====

  // Pool (mu held).
  base::Error setupServerPool();
  base::Error addURLToPool(std::string_view text, bool implicit, bool saveTLSName);
  void shufflePool(size_t start);
  base::Result<SrvPtr> selectNextServer();
  std::pair<int, SrvPtr> currentServer();
  bool addURLsFromInfo(const std::vector<std::string>& urls);  // true: a new one
  std::string connScheme() const;
  std::vector<std::string> getServers(bool implicitOnly);

  // Establishment (mu held).
  void setup();
  base::Result<bool> connect();
  base::Error createConn();
  void bindToNewConn(net::ConnPtr c);
  base::Error processConnectInit();
  base::Error processExpectedInfo();
  base::Error checkForSecure();
  base::Error makeTLSConn();
  base::Result<net::ConnPtr> tlsClient(net::ConnPtr raw);  // runs the TLS handshake
  base::Error sendConnect();
  base::Result<std::string> connectProto();
  base::Error processInfo(std::string_view info);

  // Parser callbacks (the read loop's task).
  void processErr(std::string_view text) override;
  void processPing() override;
  void processPong() override;
  void processAsyncInfo(std::string_view info) override;
  void readLoop();
  // The read loop proper. On an in-memory pipe it parks when nothing is
  // queued: the task ends (the reader still counts in wg), and the next
  // write or close starts readOn again as a new task.
  void readOn();

  // Outbound (mu held unless said).
  void sendProto(std::string_view proto);  // takes mu
  // Queues a flush task for the current transport unless one is queued.
  void kickFlusher();
  // The flush task: writes what is buffered, if `c` is still the transport.
  void flusher(const net::ConnPtr& c);  // takes mu
  void sendPing(base::Chan<base::Unit> waiter);
  bool removeFlushEntry(const base::Chan<base::Unit>& waiter);  // takes mu
  void processPingTimer();
  void stopPingTimer();
  void clearPendingFlushCalls();

  // Events, errors, reconnection, close.
  void push(std::function<void()> f) { ach.push(std::move(f)); }  // any lock state
  // Queues AsyncErrorCB(this, s, err) when set. Requires: mu held.
  void pushErr(const SubPtr& s, base::Error err);
  void pushErr(Subscription* s, base::Error err);  // same; s may be null
  void processOpErr(base::Error err);
  void processPermissionsViolation(std::string_view text);
  bool processAuthError(base::Error err);  // mu held
  void doReconnect(base::Error err);
  void resendSubscriptions();  // mu held
  void close(rivu::Status status, bool doCBs, base::Error err);
  void waitForExits();

  // The settings, never changed once Connect returns (so they are read
  // without a lock), and often shared with other connections. Until then
  // Connect may change them through ownOpts.
  std::shared_ptr<const Options> Opts;
  // Makes Opts this connection's own and returns it. Requires: Connect has
  // not returned yet.
  Options& ownOpts();
  ConnHandlers cbs;  // guarded by mu
  base::RWMutex mu;
  base::WaitGroup wg;
  std::vector<SrvPtr> srvPool;
  SrvPtr current;
  std::unordered_map<std::string, bool> urls;
  net::ConnPtr conn;
  std::unique_ptr<Writer> bw;
  std::unique_ptr<Reader> br;
  bool flushQueued = false;  // a flush task is queued and has not started
  ServerInfo info;
  AsyncCallbacks ach;
  // Oldest first; nil entry: nobody waits. A vector: it holds a few at
  // most, and an empty one, unlike a deque, allocates nothing. Guarded by
  // pongMu (taken inside mu where both are held), so the reader matches a
  // PONG without waiting for mu, which a publisher may hold while its write
  // waits for the server.
  base::Mutex pongMu;
  std::vector<base::Chan<base::Unit>> pongs;
  bool pongsLive = false;
  rivu::Status status = rivu::Status::DISCONNECTED;
  bool initc = false;
  base::Error err;
  std::unique_ptr<Parser> ps;
  base::Timer ptmr;
  std::atomic<int64_t> pout{0};  // pings with no PONG yet
  bool ar = false;
  // Closed by Close to end a reconnect's pause between attempts; made by
  // the first reconnect (null until then). Under mu.
  base::Chan<base::Unit> rqch;
  bool ws = false;

  // ===== subscription, request, drain and WebSocket state =====
  // This section belongs to the publish/subscription/request/drain/WebSocket
  // code, which may change it. The connection core uses only what the hooks
  // below declare.

  // Hooks the connection core calls.
  // The read loop's delivery of one MSG/HMSG (never waits).
  void processMsg(const MsgArg& ma, std::string_view payload, std::string* owned) override;
  // Close, step "subscriptions": under subsMu closes every subscription
  // (synchronous queues closed, delivery tasks woken) and drops the table.
  // Requires: mu held.
  void closeSubscriptionsLocked();
  // Close, step "requests": releases every waiting request. Requires: mu held.
  void clearPendingRequestCalls();
  // Reconnect: the table's subscriptions (table order). Takes subsMu in read
  // mode and each subscription's lock. Requires: mu held. The connection
  // core turns them into SUB/UNSUB lines written ahead of the pending bytes.
  std::vector<SubResendState> subscriptionsForResend();
  // WebSocket transport: the opening handshake on a dialled transport, the
  // end-of-handshake notice and the close frame queued by Close. Require: mu.
  base::Result<net::ConnPtr> wsInitHandshake(net::ConnPtr raw);
  void wsHandshakeDone();
  void wsEnqueueCloseMsg();
  // The subject the default error handler prints for a subscription (its
  // stream hook's subject when it has one); takes the subscription's lock.
  static std::string subjectForErr(Subscription* s);

  // The one publish path (mu taken inside). `hdr` null: no header block.
  // `flushNow`: the bytes are written in this call (requests and replies);
  // otherwise a flush task writes them.
  base::Error publish(std::string_view subject, std::string_view reply, const std::string* hdr,
                      std::string_view data, bool flushNow = false);

  // Subscriptions (subscription.cpp).
  base::Result<SubPtr> subscribe(std::string_view subject, std::string_view queue, MsgHandler cb,
                                 base::Chan<MsgPtr> ch, bool isSync, std::shared_ptr<struct jsSub> js);
  // Requires: mu held.
  base::Result<SubPtr> subscribeLocked(std::string_view subject, std::string_view queue, MsgHandler cb,
                                       base::Chan<MsgPtr> ch, bool isSync, std::shared_ptr<jsSub> js);
  // Deletes the table entry and closes the subscription. Requires: mu held.
  void removeSub(const SubPtr& s);
  // Records err as the last error and queues the error handler from one
  // reporting task per connection, so the read loop never waits on mu.
  void reportAsyncErr(const SubPtr& s, base::Error e);

  // Requests (request.cpp). Require: mu held, unless said.
  void initNewResp();
  std::string newRespInbox();
  // A fresh 8-character token from the cryptographic source.
  std::string newRespToken();
  // The token of a reply subject under the response prefix; empty when none.
  std::string respToken(std::string_view subject) const;
  bool useOldRequestStyle();  // takes mu (read)
  struct NewRequest {
    base::Chan<MsgPtr> ch;
    std::string token;
  };
  base::Result<NewRequest> createNewRequestAndSend(std::string_view subject, const std::string* hdr,
                                                   std::string_view data);  // takes mu
  void respHandler(const MsgPtr& m);
  void removeRespEntry(const std::string& token);  // takes mu
  base::Result<MsgPtr> request(std::string_view subject, const std::string* hdr, std::string_view data,
                               base::Duration timeout);
  base::Result<MsgPtr> requestWithContext(const base::Context& ctx, std::string_view subject,
                                          const std::string* hdr, std::string_view data);
  base::Result<MsgPtr> oldRequest(const base::Context* ctx, base::Deadline deadline,
                                  std::string_view subject, const std::string* hdr, std::string_view data);

  // Drain (drain.cpp).
  void drainConnection();

  // Reports of the read side waiting for reportAsyncErr's one task.
  base::Mutex aerrMu;
  std::vector<std::pair<SubPtr, base::Error>> aerrQ;  // guarded by aerrMu
  bool aerrRunning = false;                           // guarded by aerrMu

  // The framing layer of a WebSocket transport (ws.cpp); null otherwise.
  std::shared_ptr<class WsConn> wsConn;

  base::RWMutex subsMu;
  std::unordered_map<int64_t, SubPtr> subs;
  int64_t ssid = 0;
  // The shared response subscription of requests, made by the first one
  // (most connections never ask). Under mu.
  struct RespState {
    std::string prefix;  // the inbox and "."; a token follows
    std::string sub;     // prefix and "*"
    SubPtr mux;          // the subscription on sub, once made
    std::unordered_map<std::string, base::Chan<MsgPtr>> waiting;  // by token
  };
  std::unique_ptr<RespState> resp;
};

}  // namespace torvan::broker::client::rivu
