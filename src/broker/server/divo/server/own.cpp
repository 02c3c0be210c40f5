// The message server of its own that a streaming server starts when it is
// given no message-server URL, the logger it builds from the message-server
// options, and the optional signal handling.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/vuzivo/logger/log.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/opts_parse.h"
#include "broker/server/vuzivo/server/opts_tls.h"
#include "broker/server/vuzivo/server/opts_url.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::divo::server {

namespace vlog = ::torvan::broker::server::vuzivo::logger;

// Later calls do nothing, and a concurrent caller waits until the first has made the setting.
void allowUnknownConfigFields() {
  // Set here rather than by a static initializer, which the linker may drop.
  static std::once_flag once;
  std::call_once(once, [] { nsrv::NoErrOnUnknownFields(true); });
}

Error DivoServer::configureClusterOpts() {
  nsrv::Options& no = *rivuOpts;
  auto& c = no.Cluster;
  if (c.ListenStr.empty()) {
    if (c.Host.empty() && c.Port == 0) {
      if (!no.RoutesStr.empty()) {
        Error err = Error::New("solicited routes require cluster capabilities, e.g. --cluster");
        log->Fatalf("%s", err);
        return err;
      }
      return {};
    }
  } else {
    // The listen string may carry the cluster password: no error names it.
    std::string shown = redactURL(c.ListenStr);
    auto u = nsrv::ParseURL(c.ListenStr);
    if (!u) return Error::New(fmt::format("invalid cluster listen string {}", base::Quote(shown)));
    auto hp = splitHostPort(u->Host);
    if (!hp) return hp.error();
    int port = 0;
    const std::string& ps = hp->second;
    // Nine digits at most keeps atoi within int. An empty port, a sign or a letter is refused
    // here, since atoi would not report it.
    bool digits = !ps.empty() && ps.size() <= 9 && ps.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) return Error::New(fmt::format("invalid cluster port {} in {}", base::Quote(ps), base::Quote(shown)));
    port = std::atoi(ps.c_str());
    c.Host = hp->first;
    c.Port = port;
    if (u->HasUser) {
      if (!u->HasPassword) return Error::New("expected cluster password to be set");
      c.Username = u->Username;
      c.Password = u->Password;
    } else {
      // A listen string without a user also drops credentials set earlier, so the two sources are
      // never mixed.
      c.Username.clear();
      c.Password.clear();
    }
  }
  if (!no.RoutesStr.empty() && no.Routes.empty())
    if (auto r = nsrv::RoutesFromStr(no.RoutesStr)) no.Routes = *r;
  return {};
}

// One of the four settings is enough to build a TLS configuration; with none of them TLSConfig
// stays as it was.
Error DivoServer::configureRIVUServerTLS() {
  nsrv::Options& no = *rivuOpts;
  if (no.TLSCert.empty() && no.TLSKey.empty() && no.TLSCaCert.empty() && !no.TLSVerify) return {};
  nsrv::TLSConfigOpts tc;
  tc.CertFile = no.TLSCert;
  tc.KeyFile = no.TLSKey;
  tc.CaFile = no.TLSCaCert;
  tc.Verify = no.TLSVerify;
  auto cfg = nsrv::GenTLSConfig(tc);
  if (!cfg) return Error::New(fmt::format("unable to setup RIVU Server TLS:  {}", cfg.error().Text()));
  no.TLSConfig = *cfg;
  return {};
}

// Cluster and TLS options are completed first because NewServer is given the same record. Start
// runs on its own task while this one waits up to 10 seconds for readiness. On a timeout the
// server object stays in rivuServer.
Error DivoServer::startRIVUServer() {
  if (auto err = configureClusterOpts()) return err;
  if (auto err = configureRIVUServerTLS()) return err;
  auto ns = nsrv::NewServer(rivuOpts);
  if (!ns || !*ns) return Error::New("no RIVU Server object returned");
  auto srv = *ns;
  {
    // The lock covers just the pointer, so readers of rivuServer are not held up during the wait
    // below.
    std::unique_lock g(mu);
    rivuServer = srv;
  }
  log->SetRIVUServer(srv);
  base::Go([srv] { srv->Start(); });
  if (!srv->ReadyForConnections(10s))
    return Error::New(fmt::format("unable to start a RIVU Server on {}:{}", rivuOpts->Host, rivuOpts->Port));
  return {};
}

Result<std::string> DivoServer::ownServerURL() {
  std::shared_ptr<nsrv::Server> ns;
  {
    std::shared_lock g(mu);
    ns = rivuServer;
  }
  auto a = ns ? ns->Addr() : std::nullopt;
  if (!a) return base::Unexpected(Error::New("no RIVU Server object returned"));
  auto hp = splitHostPort(a->String());
  if (!hp) return base::Unexpected(hp.error());
  std::string host = hp->first;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::" || host == "[::]") host = "::1";
  // A colon in the host means an IPv6 address; the brackets keep its colons apart from the one
  // before the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("rivu://{}:{}", host, hp->second);
}

// The first configured target wins, in the order file, remote syslog, local syslog, standard
// error. Debug and trace are on if either set of options asks for them.
void DivoServer::configureLogger() {
  const nsrv::Options& no = *rivuOpts;
  bool debug = no.Debug || opts.Debug, trace = no.Trace || opts.Trace;
  logger::LoggerPtr l;
  if (!no.LogFile.empty()) {
    // A file that cannot be opened ends the process, as the message
    // server's own file logger does.
    auto fl = vlog::NewFileLogger(no.LogFile, no.Logtime, debug, trace, true);
    if (no.LogSizeLimit > 0) (void)fl->SetSizeLimit(no.LogSizeLimit);
    l = fl;
  } else if (!no.RemoteSyslog.empty()) {
    l = vlog::NewRemoteSysLogger(no.RemoteSyslog, debug, trace);
  } else if (no.Syslog) {
    l = vlog::NewSysLogger(debug, trace);
  } else {
    struct stat st {};
    // Colours are for a character device such as a terminal; a pipe or a regular file gets plain
    // text.
    bool colors = ::fstat(2, &st) == 0 && S_ISCHR(st.st_mode);
    l = vlog::NewStdLogger(no.Logtime, debug, trace, colors, true);
  }
  log->SetLoggerWithOpts(l, no, opts.Debug, opts.Trace);
}

// Copies what it needs under the read lock, so the reload itself runs without holding mu. The
// server reloads first; if that or reading the file again fails, rivuOpts and the logger keep
// their previous settings.
void DivoServer::reloadOwnServer() {
  std::shared_ptr<nsrv::Server> ns;
  std::shared_ptr<nsrv::Options> no;
  bool own = false;
  {
    std::shared_lock g(mu);
    own = opts.RIVUServerURL.empty();
    ns = rivuServer;
    no = rivuOpts;
  }
  if (!own || !ns) {
    log->Warnf("Reload supported only for embedded RIVU Server's configuration");
    return;
  }
  if (auto err = ns->Reload()) {
    log->Errorf("Reload: %v", err);
    return;
  }
  auto fileOpts = nsrv::ProcessConfigFile(no->ConfigFile);
  if (!fileOpts) return;
  auto merged = nsrv::MergeOptions(*fileOpts, no);
  std::shared_ptr<nsrv::Options> copy = merged->Clone();
  {
    // Swapping the pointer leaves the old record intact for code that still holds it.
    std::unique_lock g(mu);
    rivuOpts = copy;
  }
  log->UpdateRIVUOptions(*copy);
}

// One task turns signals into channel values and a second acts on them, so a slow action does not
// delay the next sigwait.
void DivoServer::handleSignals() {
  auto sigs = base::MakeChan<int>(1);
  // sigwait holds its thread: it runs on the blocking pool, for the life of
  // the process.
  base::Go([sigs] {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&set, s);
    for (;;) {
      int sig = 0;
      if (base::Blocking([&] { return ::sigwait(&set, &sig); }) != 0) continue;
      (void)sigs.TrySend(sig);  // dropped while one is pending
    }
  });
  // Holding self keeps the server alive for as long as this loop runs.
  base::Go([self = shared_from_this(), sigs] {
    for (;;) {
      base::Chan<int>::RecvCase got(sigs);
      base::Chan<base::Unit>::RecvCase done(self->shutdownCh);
      // Index 0 is the signal case; index 1 means shutdownCh fired, which ends the loop.
      if (base::Select({&got, &done}) != 0 || !got.ok) return;
      switch (*got.value) {
        case SIGINT:
        case SIGTERM: {
          // 143 is 128 + 15, the usual shell status for a process ended by SIGTERM.
          int code = *got.value == SIGINT ? 0 : 143;
          self->Shutdown();
          // _Exit runs no exit handlers or static destructors and need not flush stdio, so
          // buffered output has to be written first.
          std::fflush(nullptr);
          std::_Exit(code);
        }
        case SIGUSR1:
          self->log->ReopenLogFile();
          break;
        case SIGHUP:
          self->reloadOwnServer();
          break;
      }
    }
  });
}

}  // namespace torvan::broker::server::divo::server
