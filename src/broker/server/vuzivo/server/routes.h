// Cluster routes: the links that join the message servers of several nodes
// into a full mesh. A server listens on its cluster port, dials its configured
// routes and the members it learns from its peers' INFO lines, keeps one route
// per peer, tells each route its interest (RS+/RS-) and sends it the messages
// that match (RMSG).
//
// Lock order: the server's mutex before a connection's mutex; a route's mutex
// before an account's mutex; an account's `sqmu` before its `mu`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "broker/server/vuzivo/server/client.h"
#include "broker/server/vuzivo/server/opts_tls.h"
#include "broker/server/vuzivo/server/opts_url.h"
#include "broker/server/vuzivo/server/sublist.h"

namespace torvan::broker::server::vuzivo::server {

class Account;
struct Info;
struct SubjectPermissionList;

enum RouteType : int { Implicit = 0, Explicit = 1 };

// The largest queue weight a peer may announce; larger weights are taken as
// this one, so the sum of a group's weights never overflows.
inline constexpr int32_t kMaxQueueWeight = 1 << 20;

// Route state of one route connection; guarded by the connection's mutex,
// except `pacache`, which only the connection's read task touches.
struct Route {
  std::string remoteID;
  std::string remoteName;
  bool didSolicit = false;
  bool retry = false;
  RouteType routeType = Implicit;
  std::optional<URL> url;
  bool authRequired = false;
  bool tlsRequired = false;
  std::vector<std::string> connectURLs;
  std::string gatewayURL;
  std::string leafnodeURL;
  std::string hash;
  int proto = 0;
  std::shared_ptr<SubjectPermissionList> peerImport, peerExport;

  struct CacheEntry {
    std::shared_ptr<Account> acc;
    ResultPtr r;
    uint64_t genid = 0;
  };
  StringMap<CacheEntry> pacache;  // "account subject" -> account and matches
  base::TimePoint lastPrune{};    // of pacache: entries holding closed subscriptions
};

// Six characters of the SHA-256 digest of the text (each of the first six
// bytes modulo 62 over digits, upper- then lower-case letters).
std::string getHash(std::string_view text);

// The fields of an RS+ line: account, subject and, for a queue subscription,
// queue and weight. `key` is the argument without the weight.
struct RemoteSubArgs {
  std::string_view account, subject, queue, key;
  bool isQueue = false;
  int32_t weight = 1;
};
base::Result<RemoteSubArgs> parseRemoteSubArgs(std::string_view arg);
// Link lines: arguments are separated by runs of spaces, tabs, CR and LF.
bool isLinkSpace(char b);
// Splits the argument into fields; false beyond `max` fields.
bool splitLinkFields(std::string_view arg, std::vector<std::string_view>& out, size_t max);
// The fields as "[a b c]", for error texts.
std::string joinLinkFields(const std::vector<std::string_view>& f);
// Reply, queues and size of a routed or leaf message from field `at` on.
base::Error parseLinkMsgTail(const std::vector<std::string_view>& f, size_t at, std::string_view op, PubArg& pa);
// A queue weight: decimal digits only, capped at kMaxQueueWeight; anything
// else is -1 (a member never picked).
int32_t parseQueueWeight(std::string_view w);
// The fields of an RS- line: account, subject and an optional queue.
struct RemoteUnsubArgs {
  std::string_view account, subject, queue;
};
base::Result<RemoteUnsubArgs> parseUnsubProto(std::string_view arg);
// Fills `pa` from an RMSG argument (views into `arg`).
base::Error parseRoutedMsgArgs(std::string_view arg, PubArg& pa);
// Parses an RMSG argument into the connection's `pa`; a size beyond `max`
// (when above 0) closes the connection for its payload.
base::Error processLinkMsgArgs(Client& c, std::string_view arg, int32_t max);
// Runs the TLS handshake of a link connection (`kind` names it in log lines:
// "route", "gateway") within the time-out; the socket is swapped under the
// connection's mutex and the handshake runs without it. On failure the
// error is logged (and given in `failure`), the peer told "Secure Connection
// - TLS Required" and the connection closed and torn down: false then, and
// also when the connection was closed meanwhile.
bool linkTLSHandshake(Client& c, const base::Result<SSLCtxPtr>& ctx, bool client, const std::string& serverName,
                      double timeoutSeconds, std::string_view kind, base::Error* failure = nullptr);
// The first checks of a CONNECT on a route or leaf-node port: an ordinary
// client (it names its language) is told it "attempted to connect to <port>",
// a gateway is refused "on the <gwPort>"; either closes the connection.
base::Error checkLinkConnect(Client& c, std::string_view arg, std::string_view port, std::string_view gwPort);
// Decodes an INFO line's JSON.
base::Result<Info> parseInfoJSON(std::string_view arg);

// The protocol handlers of route connections.
std::shared_ptr<LinkHandlers> newRouteLinks(class Server* s);

}  // namespace torvan::broker::server::vuzivo::server
