// Options of a messaging-client connection, the option functions that change
// them, the connection status and the callback and dialer types.
//
//   rivu::Options o;                         // all zero: Connect fills what it needs
//   o.Url = "rivu://127.0.0.1:4222";
//   o.CustomDialer = rivu::PipeDialer(pipe);
//   auto nc = rivu::Connect(o);              // Result<std::shared_ptr<Conn>>
//
//   auto nc = rivu::Connect("rivu://a:4222, rivu://b:4222", {rivu::Name("x")});
//
// An Options value is a plain record; Connect copies it, so later changes to
// the caller's value have no effect on the connection. Connections with the
// same settings may share one immutable record instead (the Connect taking a
// shared_ptr<const Options>).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/net/conn.h"

namespace torvan::broker::pkg::pipe {
class Pipe;
}

namespace torvan::broker::client::rivu {

namespace base = torvan::base;
namespace net = torvan::base::net;

class Conn;
class Subscription;
struct Msg;
using MsgPtr = std::shared_ptr<Msg>;
using SubPtr = std::shared_ptr<Subscription>;

inline constexpr std::string_view kVersion = "1.22.1";
inline constexpr int kProtocol = 1;
// CONNECT "lang".
inline constexpr std::string_view kLangString = "cpp";

inline constexpr std::string_view kDefaultURL = "rivu://127.0.0.1:4222";
inline constexpr int kDefaultPort = 4222;
inline constexpr int64_t kDefaultMaxReconnect = 60;
inline constexpr base::Duration kDefaultReconnectWait = std::chrono::seconds(2);
inline constexpr base::Duration kDefaultReconnectJitter = std::chrono::milliseconds(100);
inline constexpr base::Duration kDefaultReconnectJitterTLS = std::chrono::seconds(1);
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(2);
inline constexpr base::Duration kDefaultDrainTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultPingInterval = std::chrono::minutes(2);
inline constexpr int64_t kDefaultMaxPingsOut = 2;
inline constexpr int64_t kDefaultReconnectBufSize = 8 * 1024 * 1024;
inline constexpr int64_t kDefaultSubChanLen = 64 * 1024;
inline constexpr int64_t kDefaultMaxChanLen = 64 * 1024;
inline constexpr int64_t kDefaultBufSize = 32768;
// Largest payload accepted before the server's INFO announced its own.
inline constexpr int64_t kDefaultMaxPayloadBeforeInfo = 64 * 1024 * 1024;

// Connection state.
enum class Status : int {
  DISCONNECTED = 0,
  CONNECTED = 1,
  CLOSED = 2,
  RECONNECTING = 3,
  CONNECTING = 4,
  DRAINING_SUBS = 5,
  DRAINING_PUBS = 6,
};
// "DISCONNECTED", "CONNECTED", ... and "unknown status" for other values.
std::string_view StatusString(Status s);
std::string_view StatusString(int s);

// Callback types. Callbacks run on the connection's callback task, never
// under a lock of the connection, so they may call back into it.
using ConnHandler = std::function<void(Conn*)>;
using ConnErrHandler = std::function<void(Conn*, base::Error)>;
using ErrHandler = std::function<void(Conn*, Subscription*, base::Error)>;
using ReconnectDelayHandler = std::function<base::Duration(int64_t attempts)>;
using UserJWTHandler = std::function<base::Result<std::string>()>;
using SignatureHandler = std::function<base::Result<std::string>(std::string_view nonce)>;
using AuthTokenHandler = std::function<std::string()>;
using MsgHandler = std::function<void(const MsgPtr&)>;

// Replaces the network dialer. The library passes the network "tcp" and a
// deadline: the dial must give up at it (the whole handshake shares it).
class CustomDialer {
 public:
  virtual ~CustomDialer() = default;
  virtual base::Result<net::ConnPtr> Dial(std::string_view network, std::string_view address,
                                          base::Deadline deadline) = 0;
  // True when the dialled transport needs no TLS upgrade.
  virtual bool SkipTLSHandshake() const { return false; }
};
using CustomDialerPtr = std::shared_ptr<CustomDialer>;

// The in-memory pipe as a dialer.
CustomDialerPtr PipeDialer(std::shared_ptr<pkg::pipe::Pipe> pipe);

class InProcessConnProvider {
 public:
  virtual ~InProcessConnProvider() = default;
  virtual base::Result<net::ConnPtr> InProcessConn() = 0;
};
using InProcessConnProviderPtr = std::shared_ptr<InProcessConnProvider>;

// TCP dialer; Timeout bounds one dial (0: none beyond the handshake's).
struct Dialer {
  base::Duration Timeout{0};
};

// TLS client settings. Defaults verify the server's chain against the
// system's roots (or RootCAsPEM) and its name.
struct TLSConfig {
  std::string ServerName;           // name to verify and send; empty: the URL's host
  bool InsecureSkipVerify = false;  // accept any certificate (tests only)
  std::vector<std::string> RootCAsPEM;  // trusted roots; empty: system roots
  std::string CertPEM, KeyPEM;      // client key pair; empty: none
  uint16_t MinVersion = 0x0303;     // TLS 1.2
};
using TLSConfigPtr = std::shared_ptr<TLSConfig>;

struct Options {
  std::string Url;
  InProcessConnProviderPtr InProcessServer;
  std::vector<std::string> Servers;
  bool NoRandomize = false;
  bool NoEcho = false;
  std::string Name;
  bool Verbose = false;
  bool Pedantic = false;
  bool Secure = false;
  TLSConfigPtr TLSConfig;
  bool AllowReconnect = false;
  int64_t MaxReconnect = 0;
  base::Duration ReconnectWait{0};
  ReconnectDelayHandler CustomReconnectDelayCB;
  base::Duration ReconnectJitter{0};
  base::Duration ReconnectJitterTLS{0};
  base::Duration Timeout{0};
  base::Duration DrainTimeout{0};
  base::Duration FlusherTimeout{0};
  base::Duration PingInterval{0};
  int64_t MaxPingsOut = 0;
  ConnHandler ClosedCB;
  ConnHandler DisconnectedCB;
  ConnErrHandler DisconnectedErrCB;
  ConnHandler ConnectedCB;
  ConnHandler ReconnectedCB;
  ConnHandler DiscoveredServersCB;
  ErrHandler AsyncErrorCB;
  int64_t ReconnectBufSize = 0;
  int64_t SubChanLen = 0;
  UserJWTHandler UserJWT;
  std::string Nkey;
  SignatureHandler SignatureCB;
  std::string User;
  std::string Password;
  std::string Token;
  AuthTokenHandler TokenHandler;
  std::shared_ptr<rivu::Dialer> Dialer;
  CustomDialerPtr CustomDialer;
  bool UseOldRequestStyle = false;
  bool NoCallbacksAfterClientClose = false;
  ConnHandler LameDuckModeHandler;
  bool RetryOnFailedConnect = false;
  bool Compression = false;
  std::string ProxyPath;
  std::string InboxPrefix;
  bool IgnoreAuthErrorAbort = false;
};

// The library defaults.
Options GetDefaultOptions();
// Gives the zero fields Connect fills their working values (ping limit,
// channel length, reconnect buffer, timeout, dialer).
void FillDefaults(Options& o);

// The handlers a connection may change after Connect (Conn::Set*Handler).
// Each connection keeps its own, even when it shares its Options.
struct ConnHandlers {
  ConnHandler ClosedCB;
  ConnHandler DisconnectedCB;
  ConnErrHandler DisconnectedErrCB;
  ConnHandler ReconnectedCB;
  ConnHandler DiscoveredServersCB;
  ErrHandler AsyncErrorCB;
};

// An option function: changes Options, may fail.
using Option = std::function<base::Error(Options&)>;

Option Name(std::string name);
Option MaxReconnects(int64_t max);
Option ReconnectBufSize(int64_t size);
Option SetCustomDialer(CustomDialerPtr dialer);
Option UserJWT(UserJWTHandler jwt, SignatureHandler sig);
// JWT and seed read from a credentials file at each CONNECT.
Option UserCredentials(std::string file);
Option Nkey(std::string pubKey, SignatureHandler sig);
// Reads the seed at once (to learn the public key) and again at each CONNECT.
base::Result<Option> NkeyOptionFromSeed(const std::string& seedFile);
Option RootCAs(std::vector<std::string> files);
Option ClientCert(std::string certFile, std::string keyFile);

// Connects to a comma-separated URL list after applying the options in
// order; the first failing option ends it.
base::Result<std::shared_ptr<Conn>> Connect(std::string_view urls, const std::vector<Option>& options = {});
// Connects with a copy of `opts`; zero fields get their working values.
base::Result<std::shared_ptr<Conn>> Connect(const Options& opts);
// Connects with `opts` itself, which must not change any more: connections
// made with the same settings share one record. Its handler fields are the
// connection's first handlers, each replaced by the one `h` sets. Zero fields
// get their working values in a private copy (FillDefaults on the shared
// record spares it).
base::Result<std::shared_ptr<Conn>> Connect(std::shared_ptr<const Options> opts, ConnHandlers h);

}  // namespace torvan::broker::client::rivu
