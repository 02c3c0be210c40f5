// Leaf nodes: single links that extend this server's subject space to another
// server for one account on each side. A server accepts leaf-node connections
// on its leaf-node port and dials the remotes of its options (rotating through
// their URLs and redialling lost links); over each link both sides announce
// interest with LS+/LS- and forward matching messages with LMSG.
//
// One side of each link may be a spoke: the dialling side unless its remote is
// configured as the hub, or the accepting side when the dialler says it is the
// hub. A spoke announces only local interest to the hub and never passes the
// hub's interest or messages on to routes or gateways.
//
// Lock order: the server's mutex before a connection's mutex; a connection's
// mutex before a remote's (LeafNodeCfg) mutex and before an account's mutex.
// Interest updates take an account's lock only to copy its leaf connections,
// then each connection's lock in turn, never two at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "broker/server/vuzivo/server/client.h"
#include "broker/server/vuzivo/server/opts_auth.h"
#include "broker/server/vuzivo/server/opts_tls.h"
#include "broker/server/vuzivo/server/opts_url.h"

namespace torvan::broker::server::vuzivo::server {

class Server;
struct RemoteLeafOpts;
struct Options;

inline constexpr const char* kLDSPrefix = "$LDS.";
// Extra wait before a dialling side reconnects after a loop or a permission
// violation.
inline constexpr base::Duration kLeafConnectDelayAfterLoop = std::chrono::seconds(30);
// The per-connection match cache of inbound leaf messages.
inline constexpr size_t kLeafCacheMax = 512;
inline constexpr size_t kLeafCachePrune = 33;
// How long the subscriptions counted in a connection's initial interest are
// remembered, so that their own late additions are not counted twice.
inline constexpr base::Duration kLeafTempSubsTTL = std::chrono::seconds(5);

// One remote of the options, built once when the server solicits its remotes
// and kept for the server's life. Safe for concurrent use: every field below
// the options is read and written under `mu`.
class LeafNodeCfg {
 public:
  explicit LeafNodeCfg(std::shared_ptr<RemoteLeafOpts> remote);

  // The remote's options (shared with the option record; read-only here).
  const std::shared_ptr<RemoteLeafOpts> remote;

  // The URL to try next: the list rotates by one after each pick once the
  // current URL is its head, so a list A, B gives A, B, A, B...
  URL pickNextURL();
  std::optional<URL> getCurrentURL() const;
  base::Duration getConnectDelay() const;
  void setConnectDelay(base::Duration d);
  // Rebuilds the list from a peer's announced URLs (learned ones first,
  // then the configured ones); the current URL stays.
  void updateURLs(const std::vector<std::string>& announced, const std::function<void(const std::string&)>& logErr);
  std::vector<URL> urlList() const;
  std::string tlsNameOf() const;
  void clearTLSName();
  // Whether TLS is used on this remote: configured, or asked for by a peer
  // once (then for every later connection).
  bool tlsRequired() const;
  void setTLSRequired();
  // The TLS context for dialling this remote (see ClientContextCache).
  base::Result<SSLCtxPtr> clientTLSContext();
  // User information of the first configured URL carrying any.
  std::pair<std::string, std::string> credentials() const;
  // Subscribe deny (DenyExports) and publish deny (DenyImports); absent when
  // both lists are empty.
  const std::optional<Permissions>& perms() const { return perms_; }

 private:
  void saveTLSHostname(const URL& u);  // mu held
  mutable base::RWMutex mu_;
  std::vector<URL> urls_;
  std::optional<URL> curURL_;
  std::string tlsName_;
  std::string username_, password_;
  std::optional<Permissions> perms_;
  base::Duration connDelay_{0};
  bool tls_ = false;
  ClientContextCache ctx_;
};

// The leaf-node state of one leaf connection; guarded by the connection's
// mutex. `remote` and `isSpoke` are set before the connection is visible to
// other tasks (dialling side) or by its own read task at CONNECT (accepting
// side) and only read afterwards.
struct Leaf {
  // Interest announced to the peer, by key ("subject" or "subject queue");
  // absent until the initial interest is sent.
  std::optional<std::map<std::string, int32_t>> smap;
  std::shared_ptr<LeafNodeCfg> remote;  // dialling side only
  bool isSpoke = false;
  // Subscriptions counted in the initial interest, dropped after 5 s.
  std::unordered_set<SubPtr> tsub;
  base::Timer tsubt;
  SubPtr gwReplySub;  // this connection's "_GR_.>" entry in the gateway reply index
};

// ---- line formats (exposed for tests)

// LS+ arguments: subject, or subject, queue and weight (digits only, capped
// at kMaxQueueWeight; anything else is -1). `key` is the text without the
// weight.
struct LeafSubArgs {
  std::string_view subject, queue, key;
  bool isQueue = false;
  int32_t weight = 1;
};
base::Result<LeafSubArgs> parseLeafSubArgs(std::string_view arg);
// Fills `pa` from an LMSG argument (views into `arg`).
base::Error parseLeafMsgArgs(std::string_view arg, PubArg& pa);
// Appends one LS+ (count > 0) or LS- line for a key; an empty key adds nothing.
void writeLeafSub(std::string& buf, std::string_view key, int32_t count);

// Reads a credentials file's text: the user JWT and the NKey seed, the
// contents of its first two framed items.
struct LeafCredentials {
  std::string jwt, seed;
};
base::Result<LeafCredentials> parseLeafCredentials(std::string_view text);

// Checks of the leaf-node options: the authorization block, and a system
// account when leaf nodes and gateways are both configured.
base::Error validateLeafNodeAuthOptions(const Options& o);
base::Error validateLeafNode(const Options& o);

// The protocol handlers of leaf-node connections.
std::shared_ptr<LinkHandlers> newLeafLinks(Server* s);

}  // namespace torvan::broker::server::vuzivo::server
