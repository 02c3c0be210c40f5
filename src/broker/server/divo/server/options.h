// Options of the streaming server and its clustering, and the server's
// lifecycle state.
//
//   Options o = DefaultOptions();
//   o.ID = "torvan";
//   o.RIVUServerURL = "rivu://127.0.0.1:4222";
//   auto s = RunServerWithOpts(&o, nullptr);
//
// The server always works on its own copy (Clone): the copy shares the
// RIVUClientOpts functions, the EncryptionKey bytes and the CustomLogger with
// the original and has its own PerChannel map and Peers list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "broker/client/rivu/options.h"
#include "broker/server/divo/logger/logger.h"
#include "broker/server/divo/stores/limits.h"
#include "broker/server/divo/stores/options.h"

namespace torvan::broker::server::divo::server {

namespace base = torvan::base;
namespace stores = torvan::broker::server::divo::stores;
namespace rivu = torvan::broker::client::rivu;
using namespace std::chrono_literals;

inline constexpr std::string_view kDefaultClusterID = "test-cluster";
inline constexpr std::string_view kDefaultDiscoverPrefix = "_DIVO.discover";
inline constexpr std::string_view kDefaultPubPrefix = "_DIVO.pub";
inline constexpr std::string_view kDefaultSubPrefix = "_DIVO.sub";
inline constexpr std::string_view kDefaultUnSubPrefix = "_DIVO.unsub";
inline constexpr std::string_view kDefaultSubClosePrefix = "_DIVO.subclose";
inline constexpr std::string_view kDefaultClosePrefix = "_DIVO.close";
inline constexpr std::string_view kDefaultAcksPrefix = "_DIVO.ack";
inline constexpr std::string_view kDefaultStoreType = "MEMORY";
inline constexpr int kDefaultIOBatchSize = 1024;
inline constexpr base::Duration kDefaultHeartBeatInterval = 30s;
inline constexpr base::Duration kDefaultClientHBTimeout = 10s;
inline constexpr int kDefaultMaxFailedHeartBeats = 10;
inline constexpr std::string_view kVersion = "0.25.6";

struct ClusteringOptions {
  bool Clustered = false;
  std::string NodeID;
  bool Bootstrap = false;
  std::vector<std::string> Peers;
  std::string RaftLogPath;
  int LogCacheSize = 0;
  int LogSnapshots = 0;
  int64_t TrailingLogs = 0;
  bool Sync = false;
  bool RaftLogging = false;
  bool NodesConnections = false;
  bool AllowAddRemoveNode = false;
  bool ProceedOnRestoreFailure = false;
  base::Duration RaftHeartbeatTimeout{0};
  base::Duration RaftElectionTimeout{0};
  base::Duration RaftLeaseTimeout{0};
  base::Duration RaftCommitTimeout{0};
  bool LogFreeListSync = false;
  bool LogFreeListMap = false;
};

struct Options {
  std::string ID{kDefaultClusterID};
  std::string DiscoverPrefix{kDefaultDiscoverPrefix};
  std::string StoreType{kDefaultStoreType};
  std::string FilestoreDir;
  stores::FileStoreOptions FileStoreOpts = stores::DefaultFileStoreOptions();
  stores::SQLStoreOptions SQLStoreOpts;
  stores::StoreLimits StoreLimits = stores::DefaultStoreLimits();
  bool EnableLogging = false;
  logger::LoggerPtr CustomLogger;
  bool Trace = false;
  bool Debug = false;
  bool HandleSignals = false;
  bool Secure = false;
  std::string ClientCert;
  std::string ClientKey;
  std::string ClientCA;
  bool TLSSkipVerify = false;
  std::string TLSServerName;
  int IOBatchSize = kDefaultIOBatchSize;
  int64_t IOSleepTime = 0;  // microseconds
  std::string RIVUServerURL;
  std::string RIVUCredentials;
  std::string Username;
  std::string Password;
  std::string Token;
  std::string NKeySeedFile;
  base::Duration ClientHBInterval = kDefaultHeartBeatInterval;
  base::Duration ClientHBTimeout = kDefaultClientHBTimeout;
  int ClientHBFailCount = kDefaultMaxFailedHeartBeats;
  std::string FTGroupName;
  bool Partitioning = false;
  std::string SyslogName;
  bool Encrypt = false;
  std::string EncryptionCipher;
  std::shared_ptr<std::string> EncryptionKey;  // shared with clones; null: none
  ClusteringOptions Clustering;
  std::vector<rivu::Option> RIVUClientOpts;
  bool ReplaceDurable = false;

  // A new record: every field copied; PerChannel entries and Peers are new
  // copies, nothing else is deep.
  Options Clone() const;
};

// A record of defaults (with the store's default limits).
Options DefaultOptions();

enum class State : int8_t {
  STANDALONE = 0,
  FT_ACTIVE = 1,
  FT_STANDBY = 2,
  FAILED = 3,
  SHUTDOWN = 4,
  CLUSTERED = 5,
};
// "STANDALONE", ... and "UNKNOW STATE" for any other value.
std::string_view String(State s);

}  // namespace torvan::broker::server::divo::server
