#include "services/broker/options.h"

#include <fmt/format.h>

#include <filesystem>

#include "config/memory_pipe.h"

namespace torvan::services::broker {

namespace vs = torvan::broker::server::vuzivo::server;
namespace ds = torvan::broker::server::divo::server;
namespace st = torvan::broker::server::divo::stores;
namespace rivu = torvan::broker::client::rivu;

namespace {
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

vs::OptionsPtr RivuOptions(const config::Config& cfg, const std::string& authorization) {
  auto o = std::make_shared<vs::Options>();
  o->Host = "127.0.0.1";
  o->Port = static_cast<int>(cfg.Broker.Port);
  o->WriteDeadline = std::chrono::milliseconds(cfg.Broker.WriteDeadline);
  o->MaxConn = static_cast<int>(cfg.Broker.MaxConn);
  o->MaxPayload = static_cast<int32_t>(cfg.Broker.MaxPayload);
  o->MaxPending = kMessageServerMaxPending;
  o->NoSigs = true;
  o->Authorization = authorization;
  if (cfg.Cluster.Enable) {
    o->Cluster.Host = "0.0.0.0";
    o->Cluster.Port = static_cast<int>(cfg.Cluster.Port);
    std::string routes;
    if (!cfg.Cluster.Name.empty()) routes = fmt::format("rivu://{}:{}", cfg.Cluster.Name, cfg.Cluster.Port);
    if (!cfg.Cluster.Routes.empty()) {
      routes.clear();
      std::string_view list = cfg.Cluster.Routes;
      for (size_t start = 0;;) {
        size_t end = list.find(',', start);
        if (start > 0) routes += ',';
        // Each item is trimmed first: "rivu:// b:5228" would not parse.
        routes += fmt::format("rivu://{}", Trim(list.substr(start, end == list.npos ? list.npos : end - start)));
        if (end == list.npos) break;
        start = end + 1;
      }
    }
    if (!routes.empty()) {
      if (auto r = vs::RoutesFromStr(routes)) o->Routes = std::move(*r);
    }
    // Every node requires the cluster's route credentials and presents them
    // on each route it dials. A Routes entry never carries its own.
    o->Cluster.Username = cfg.Cluster.Username;
    o->Cluster.Password = cfg.Cluster.Password;
    for (auto& u : o->Routes) {
      u.Username = cfg.Cluster.Username;
      u.Password = cfg.Cluster.Password;
      u.HasUser = !u.Username.empty();
      u.HasPassword = !u.Password.empty();
    }
  }
  return o;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return ".";
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

ds::Options DivoOptions(const config::Config& cfg, const std::string& authorization,
                        std::shared_ptr<torvan::broker::server::vuzivo::logger::Interface> log) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  constexpr int64_t kMiB = 1048576;
  ds::Options o = ds::DefaultOptions();
  o.ID = cfg.Cluster.Enable ? cfg.Cluster.Name : "torvan";
  o.StoreType = "FILE";
  o.FilestoreDir = JoinPath({cfg.Store.StorePath, cfg.Host});

  st::FileStoreOptions& f = o.FileStoreOpts;
  f = st::DefaultFileStoreOptions();
  f.BufferSize = cfg.Broker.WriteBufferSize * kMiB;
  f.CompactEnabled = false;
  f.CompactInterval = 300;
  f.CompactFragmentation = 50;
  f.CompactMinFileSize = kMiB;
  // Every record is checked against its checksum when read: a damaged one
  // is found (and dropped) rather than delivered or recovered as it is.
  f.DoCRC = true;
  f.CRCPolynomial = 3988292384;
  f.DoSync = false;
  f.SliceMaxMsgs = cfg.Broker.SliceMaxMessages;
  f.SliceMaxBytes = cfg.Broker.SliceMaxBytes * kMiB;
  f.SliceMaxAge = seconds(cfg.Broker.SliceMaxAgeSeconds);
  f.SliceArchiveScript.clear();
  f.FileDescriptorsLimit = 0;
  f.ParallelRecovery = cfg.Broker.ParallelRecovery;
  // A record cut short by a crash was never acknowledged: it is cut off
  // (and the diagnosis logged) rather than keeping the node from starting.
  f.TruncateUnexpectedEOF = true;
  f.ReadBufferSize = cfg.Broker.ReadBufferSize * kMiB;
  f.AutoSync = seconds(cfg.Broker.DiskSyncSeconds);

  st::StoreLimits& l = o.StoreLimits;
  l = st::StoreLimits{};
  l.MaxChannels = cfg.Store.MaxQueues >= 1 ? cfg.Store.MaxQueues + 1 : cfg.Store.MaxQueues;
  l.MaxMsgs = static_cast<decltype(l.MaxMsgs)>(cfg.Store.MaxMessages);
  l.MaxBytes = cfg.Store.MaxQueueSize;
  l.MaxAge = minutes(cfg.Store.MaxRetention);
  l.MaxSubscriptions = static_cast<decltype(l.MaxSubscriptions)>(cfg.Store.MaxSubscribers);
  l.MaxInactivity = minutes(cfg.Store.MaxPurgeInactive);
  l.AddPerChannel("_QUEUE_DELAY_", std::make_shared<st::ChannelLimits>());

  o.EnableLogging = true;
  o.CustomLogger = std::move(log);
  o.Debug = cfg.Log.Level == 0 || cfg.Log.Level == 1;
  o.Trace = cfg.Log.Level == 0;
  // Only a label: every connection goes through the pipe.
  o.RIVUServerURL = fmt::format("rivu://0.0.0.0:{}", cfg.Broker.Port);
  if (cfg.Broker.MemoryPipe)
    o.RIVUClientOpts.push_back(rivu::SetCustomDialer(rivu::PipeDialer(cfg.Broker.MemoryPipe)));
  o.RIVUClientOpts.push_back([authorization](rivu::Options& co) {
    co.Token = authorization;
    return base::Error{};
  });
  // The server sets the connection's token from this field after the client
  // options; both carry the same token.
  o.Token = authorization;
  // A streaming client that has gone without closing (its connection lost,
  // its node gone) must not keep its subscriptions' messages for long: with
  // a heartbeat every 5 s and the third miss closing it, it is found within
  // about 15 s (a gone client's inbox has no responder, so each miss is
  // immediate), and within 25 s when its inbox exists but never answers.
  o.ClientHBInterval = seconds(5);
  o.ClientHBTimeout = seconds(3);
  o.ClientHBFailCount = 2;
  o.HandleSignals = false;
  if (cfg.Cluster.Enable) {
    ds::ClusteringOptions& c = o.Clustering;
    c.Clustered = true;
    c.NodeID = cfg.Host;
    c.Bootstrap = cfg.Cluster.IsSeed || (cfg.Host.size() >= 2 && cfg.Host.ends_with("-0"));
    c.RaftLogPath = JoinPath({cfg.Store.StorePath, cfg.Host});
    c.LogCacheSize = 512;
    c.LogSnapshots = 2;
    c.Sync = false;
  }
  return o;
}

BrokerOptions getBrokerOptions(const config::Config& cfg,
                               std::shared_ptr<torvan::broker::server::vuzivo::logger::Interface> log) {
  return {RivuOptions(cfg, cfg.Broker.ClientToken), DivoOptions(cfg, cfg.Broker.ClientToken, std::move(log))};
}

base::Result<std::string> NewClientToken() {
  std::string t = config::NewClientToken();
  if (t.empty()) return base::Unexpected(base::Error::New("cannot make a client token"));
  return t;
}

namespace {

// Why `s` cannot be a part of a subject; empty when it can.
std::string SubjectFault(std::string_view s) {
  if (s.empty()) return "is empty";
  if (s.find_first_of(" \t\r\n") != std::string_view::npos) return "contains a blank, tab or line break";
  for (size_t start = 0;;) {
    size_t end = s.find('.', start);
    std::string_view part = s.substr(start, end == s.npos ? s.npos : end - start);
    if (part.empty()) return "has an empty dot-separated part";
    if (part == "*" || part == ">") return "has a wildcard part";
    if (end == s.npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace

base::Error CheckClusterNames(const config::Config& cfg) {
  if (!cfg.Cluster.Enable) return {};
  if (auto f = SubjectFault(cfg.Cluster.Name); !f.empty())
    return base::Errorf("Cluster.Name {}: it must fit inside a subject", f);
  // The streaming raft directory is StorePath/Host/<name>, beside the channel
  // directories: a name a channel could also have would let deleting that
  // channel delete the raft log.
  if (cfg.Cluster.Name.starts_with('_')) return base::Errorf("Cluster.Name must not start with \"_\"");
  if (auto f = SubjectFault(cfg.Host); !f.empty()) return base::Errorf("Host {}: it must fit inside a subject", f);
  return {};
}

}  // namespace torvan::services::broker
