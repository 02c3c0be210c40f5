// A message server on a TCP port with a streaming server on a file store,
// until SIGTERM (or SIGINT); the process-level restart tests drive it.
//
//   divo_server --dir D --port P --http H [--id ID] [--delay-ms N]
//               [--rivu-url URL] [--ft GROUP] [--store FILE|MEMORY]
//               [--channels A,B,...] [--own] [--signals --log FILE]
//               [--sql-driver D --sql-source S]   (with --store SQL)
//               [--host H] [--cluster NODE [--seed] [--cluster-host CH]
//                [--cluster-port C --routes URLS]
//                [--snapshot-threshold N] [--snapshot-interval-ms N] [--trailing-logs N]
//                [--restore-fault CHANNEL]] [--max-msgs N]
//
// With --rivu-url no message server is started: the streaming server uses the
// one at URL (P is then only echoed). --ft runs it in fault-tolerance mode;
// --channels partitioned, serving the channels listed ("-": none). With
// --own the streaming server starts the message server itself on P; with
// --signals it logs to FILE and handles the signals itself (INT and TERM end
// the process).
//
// --cluster runs the streaming server as member NODE of a raft group (its
// log under D/raft; --seed forms the group, the others join it). The message
// server then listens for routes on CH:C (CH 127.0.0.1 by default) and
// routes to URLS (comma-separated). H is the message server's client address
// (127.0.0.1 by default; the streaming server reaches it on loopback).
// --restore-fault makes every message restore of CHANNEL from the leader
// fail while the file D/restore-fault exists; --max-msgs limits every
// channel to N messages.
//
// Once both servers are up it prints one line on standard output:
//   READY <message-server port> <monitoring port> <pid>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/go.h"
#include "base/timer.h"
#include "broker/server/divo/server/cluster.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/vuzivo/logger/log.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace vsrv = torvan::broker::server::vuzivo::server;
namespace dsrv = torvan::broker::server::divo::server;
namespace lg = torvan::broker::server::vuzivo::logger;

int main(int argc, char** argv) {
  std::string dir, id = "proc", rivuURL, ftGroup, storeType = "FILE", channels, logFile, sqlDriver, sqlSource;
  std::string node, routes, restoreFault, host = "127.0.0.1", clusterHost = "127.0.0.1";
  bool own = false, signals = false, seed = false;
  int port = -1, http = -1, delayMs = 0, clusterPort = 0, trailingLogs = -1;
  int64_t maxMsgs = 0;
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--own" || a == "--signals" || a == "--seed") {
      (a == "--own" ? own : a == "--seed" ? seed : signals) = true;
      i--;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "missing value of " << a << "\n";
      return 2;
    }
    std::string v = argv[i + 1];
    if (a == "--dir") dir = v;
    else if (a == "--port") port = std::atoi(v.c_str());
    else if (a == "--http") http = std::atoi(v.c_str());
    else if (a == "--id") id = v;
    else if (a == "--delay-ms") delayMs = std::atoi(v.c_str());
    else if (a == "--rivu-url") rivuURL = v;
    else if (a == "--ft") ftGroup = v;
    else if (a == "--store") storeType = v;
    else if (a == "--channels") channels = v;
    else if (a == "--log") logFile = v;
    else if (a == "--sql-driver") sqlDriver = v;
    else if (a == "--sql-source") sqlSource = v;
    else if (a == "--cluster") node = v;
    else if (a == "--cluster-port") clusterPort = std::atoi(v.c_str());
    else if (a == "--host") host = v;
    else if (a == "--cluster-host") clusterHost = v;
    else if (a == "--routes") routes = v;
    else if (a == "--snapshot-threshold") dsrv::raftSnapshotThreshold = static_cast<unsigned>(std::atoi(v.c_str()));
    else if (a == "--snapshot-interval-ms") dsrv::raftSnapshotInterval = std::chrono::milliseconds(std::atoi(v.c_str()));
    else if (a == "--trailing-logs") trailingLogs = std::atoi(v.c_str());
    else if (a == "--restore-fault") restoreFault = v;
    else if (a == "--max-msgs") maxMsgs = std::atoll(v.c_str());
    else {
      std::cerr << "unknown argument: " << a << "\n";
      return 2;
    }
  }
  if (dir.empty()) {
    std::cerr << "--dir is required\n";
    return 2;
  }
  // A write whose reader went away (standard error's, a peer's) fails with
  // EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto portOf = [](const std::optional<torvan::base::net::Addr>& a) {
    if (!a) return 0;
    return std::atoi(a->String().substr(a->String().rfind(':') + 1).c_str());
  };
  std::shared_ptr<vsrv::Server> msg;
  int msgPort = port;
  if (rivuURL.empty() && !own) {
    auto mo = std::make_shared<vsrv::Options>();
    mo->Host = host;
    mo->Port = port;
    mo->NoSigs = true;
    if (clusterPort > 0) {
      mo->Cluster.Host = clusterHost;
      mo->Cluster.Port = clusterPort;
      if (auto r = vsrv::RoutesFromStr(routes)) mo->Routes = *r;
    }
    auto ms = vsrv::NewServer(mo);
    if (!ms) {
      std::cerr << "message server: " << ms.error().Text() << "\n";
      return 1;
    }
    msg = *ms;
    torvan::base::Go([msg] { msg->Start(); });
    if (!msg->ReadyForConnections(std::chrono::seconds(10))) {
      std::cerr << "message server not ready\n";
      return 1;
    }
    msgPort = portOf(msg->Addr());
    rivuURL = "rivu://127.0.0.1:" + std::to_string(msgPort);
  }
  // The streaming server starts later, as a supervisor starts it after the
  // message server: clients have reconnected by then.
  if (delayMs > 0) torvan::base::SleepFor(std::chrono::milliseconds(delayMs));

  dsrv::Options o = dsrv::DefaultOptions();
  o.ID = id;
  o.StoreType = storeType;
  o.FTGroupName = ftGroup;
  o.SQLStoreOpts.Driver = sqlDriver;
  o.SQLStoreOpts.Source = sqlSource;
  if (!channels.empty()) {
    o.Partitioning = true;
    for (size_t at = 0; channels != "-" && at <= channels.size();) {
      size_t comma = std::min(channels.find(',', at), channels.size());
      o.StoreLimits.AddPerChannel(channels.substr(at, comma - at),
                                  std::make_shared<torvan::broker::server::divo::stores::ChannelLimits>());
      at = comma + 1;
    }
  }
  o.FilestoreDir = dir;
  o.StoreLimits.MaxMsgs = maxMsgs;
  if (!node.empty()) {
    auto& c = o.Clustering;
    c.Clustered = true;
    c.NodeID = node;
    c.Bootstrap = seed;
    c.RaftLogPath = dir + "/raft";
    c.RaftHeartbeatTimeout = std::chrono::milliseconds(500);
    c.RaftElectionTimeout = std::chrono::milliseconds(500);
    c.LogSnapshots = 2;
    if (trailingLogs >= 0) c.TrailingLogs = trailingLogs;
  }
  if (!restoreFault.empty())
    dsrv::testRestoreMsgsFault = [restoreFault, flag = dir + "/restore-fault"](const std::string& ch) {
      return ch == restoreFault && ::access(flag.c_str(), F_OK) == 0
                 ? torvan::base::Error::New("injected restore failure")
                 : torvan::base::Error();
    };
  o.RIVUServerURL = own ? "" : rivuURL;
  auto no = std::make_shared<vsrv::Options>();
  if (signals) {
    o.HandleSignals = true;
    o.EnableLogging = true;
    no->LogFile = logFile;
    no->Logtime = true;
  } else {
    o.CustomLogger = lg::NewStdLogger(true, false, false, false, false);
  }
  if (own) {
    no->Host = "127.0.0.1";
    no->Port = port;
  }
  no->HTTPHost = "127.0.0.1";
  no->HTTPPort = http;
  no->NoSigs = true;
  no->NoLog = true;
  auto s = dsrv::RunServerWithOpts(&o, no);
  if (!s) {
    std::cerr << "streaming server: " << s.error().Text() << "\n";
    if (msg) msg->Shutdown();
    return 1;
  }
  auto mon = (*s)->rivuServer ? (*s)->rivuServer->MonitorAddr() : std::nullopt;
  std::cout << "READY " << msgPort << " " << portOf(mon) << " " << ::getpid() << std::endl;

  if (signals)  // the server ends the process
    for (;;) torvan::base::SleepFor(std::chrono::hours(1));
  int sig = 0;
  sigwait(&set, &sig);
  (*s)->Shutdown();
  if (msg) msg->Shutdown();
  return 0;
}
