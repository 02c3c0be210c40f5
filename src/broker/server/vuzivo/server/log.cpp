// The server's logging facade: every message passes through executeLogCall
// to the current logger, which can be replaced at any time.
#include "base/sync.h"
#include <sys/stat.h>
#include <unistd.h>

#include "broker/server/vuzivo/logger/log.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

// Takes the level as a pointer to a Logger member, so one function serves all levels. The shared
// lock stays held while the logger runs: callers can log in parallel, yet SetLoggerV2 cannot close
// or swap the logger in the middle of a call. With no logger set, the message is dropped.
void Server::executeLogCall(void (Logger::*op)(fmt::string_view, fmt::printf_args), fmt::string_view f,
                            fmt::printf_args args) {
  std::shared_lock<base::RWMutex> g(logging.mu);
  if (!logging.logger) return;
  try {
    (logging.logger.get()->*op)(f, args);
  } catch (...) {
    // A logger failing must not take the caller down.
  }
}

// Returns an owning copy, so the logger object outlives a later replacement, though SetLoggerV2
// may already have closed it.
std::shared_ptr<Logger> Server::currentLogger() {
  std::shared_lock<base::RWMutex> g(logging.mu);
  return logging.logger;
}

// The line goes in as an argument to "%s", never as the format, so a percent sign in it, as in
// "50% done", is printed as it stands.
void Server::Log(LogLevel lvl, const std::string& line) {
  switch (lvl) {
    case LogLevel::kTrace:
      Tracef("%s", line);
      break;
    case LogLevel::kDebug:
      Debugf("%s", line);
      break;
    case LogLevel::kNotice:
      Noticef("%s", line);
      break;
    case LogLevel::kWarn:
      Warnf("%s", line);
      break;
    case LogLevel::kError:
      Errorf("%s", line);
      break;
    case LogLevel::kFatal:
      Fatalf("%s", line);
      break;
  }
}

void Server::Errors(std::string_view scope, const Error& e) { Errorf("%s - %s", std::string(scope), e); }

void Server::Errorc(std::string_view ctx, const Error& e) { Errorf("%s: %s", std::string(ctx), e); }

// With scope "cid:5", context "parsing" and error "boom" this logs "cid:5 - parsing: boom".
void Server::Errorsc(std::string_view scope, std::string_view ctx, const Error& e) {
  Errorf("%s - %s: %s", std::string(scope), std::string(ctx), e);
}

// Passes false for sysTrace, so a call through this form also turns traceSysAcc off.
void Server::SetLogger(std::shared_ptr<Logger> l, bool debug, bool trace) { SetLoggerV2(std::move(l), debug, trace, false); }

void Server::SetLoggerV2(std::shared_ptr<Logger> l, bool debug, bool trace, bool sysTrace) {
  logging.debug.store(debug ? 1 : 0);
  logging.trace.store(trace ? 1 : 0);
  logging.traceSysAcc.store(sysTrace ? 1 : 0);
  Error closeErr;
  std::shared_ptr<Logger> old;
  {
    std::unique_lock<base::RWMutex> g(logging.mu);
    old = std::move(logging.logger);
    // The cast gives null both for a logger without Close and for an empty slot, so a first
    // install closes nothing.
    if (auto* c = dynamic_cast<logger::Closer*>(old.get())) closeErr = c->Close();
    logging.logger = std::move(l);
  }
  // Reported only after the lock is released, since Errorf takes the same lock in executeLogCall;
  // the message therefore lands in the new logger.
  if (closeErr) Errorf("Error closing logger: %s", closeErr);
}

namespace {
std::shared_ptr<logger::Logger> fileLogger(const Options& o) {
  return logger::NewFileLogger(o.LogFile, o.Logtime, o.Debug, o.Trace, true);
}
}  // namespace

void Server::ConfigureLogger() {
  auto o = getOpts();
  // Leaves whatever logger is already set in place.
  if (o->NoLog) return;
  std::shared_ptr<Logger> l;
  // The first match wins: file, then remote syslog, then local syslog, then standard error.
  if (!o->LogFile.empty()) {
    auto fl = fileLogger(*o);
    if (o->LogSizeLimit > 0) (void)fl->SetSizeLimit(o->LogSizeLimit);
    l = fl;
  } else if (!o->RemoteSyslog.empty()) {
    l = logger::NewRemoteSysLogger(o->RemoteSyslog, o->Debug, o->Trace);
  } else if (o->Syslog) {
    l = logger::NewSysLogger(o->Debug, o->Trace);
  } else {
    struct stat st {};
    // Colors only when descriptor 2 is a character device such as a terminal; a file or a pipe
    // gets plain labels.
    bool colors = ::fstat(2, &st) == 0 && S_ISCHR(st.st_mode);
    l = logger::NewStdLogger(o->Logtime, o->Debug, o->Trace, colors, true);
  }
  SetLoggerV2(l, o->Debug, o->Trace, o->TraceVerbose);
}

void Server::ReOpenLogFile() {
  if (!currentLogger()) {
    Noticef("File log re-open ignored, no logger");
    return;
  }
  auto o = getOpts();
  if (o->LogFile.empty()) {
    Noticef("File log re-open ignored, not a file logger");
    return;
  }
  // Opens the configured path anew while the old logger still holds its file. If that file was
  // renamed, earlier lines stay in it and later ones go to a new file at the path.
  auto fl = fileLogger(*o);
  SetLogger(fl, o->Debug, o->Trace);
  if (o->LogSizeLimit > 0) (void)fl->SetSizeLimit(o->LogSizeLimit);
  Noticef("File log re-opened");
}

}  // namespace torvan::broker::server::vuzivo::server
