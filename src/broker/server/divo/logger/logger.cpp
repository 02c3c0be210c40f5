/*
 * Sends formatted log calls to one replaceable logger and lets that logger's file be closed and
 * opened again while tasks go on logging. The setters store the logger, the file settings and two
 * separate pairs of debug and trace switches: one filters calls made here, the other is only
 * passed on to the message server. That server receives the logger and its switches in
 * SetRIVUServer and ReopenLogFile alone, so the logger and options should be set before the
 * server.
 */
#include "broker/server/divo/logger/logger.h"

#include <mutex>
#include <shared_mutex>

#include "broker/server/vuzivo/logger/log.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::divo::logger {

namespace {
// Becomes part of the printf format, so it must hold no percent sign, which would shift the
// arguments.
constexpr std::string_view kPrefix = "STREAM: ";

// Gives null both for an unset logger and for one that cannot be closed.
vuzivo::logger::Closer* closerOf(const LoggerPtr& l) { return dynamic_cast<vuzivo::logger::Closer*>(l.get()); }
}  // namespace

void DivoLogger::SetLogger(LoggerPtr log, bool logtime, bool debug, bool trace, std::string logfile) {
  std::unique_lock g(mu_);
  log_ = std::move(log);
  ltime_ = logtime;
  debug_ = debug;
  trace_ = trace;
  lfile_ = std::move(logfile);
}

void DivoLogger::SetLoggerWithOpts(LoggerPtr log, const vuzivo::server::Options& opts, bool debug, bool trace) {
  std::unique_lock g(mu_);
  log_ = std::move(log);
  debug_ = debug;
  trace_ = trace;
  ltime_ = opts.Logtime;
  lfile_ = opts.LogFile;
  fszl_ = opts.LogSizeLimit;
  ndbg_ = opts.Debug;
  ntrc_ = opts.Trace;
}

// Only stores the values: an open file and the message server keep their old settings until the
// next reopen.
void DivoLogger::UpdateRIVUOptions(const vuzivo::server::Options& opts) {
  std::unique_lock g(mu_);
  ltime_ = opts.Logtime;
  lfile_ = opts.LogFile;
  fszl_ = opts.LogSizeLimit;
  ndbg_ = opts.Debug;
  ntrc_ = opts.Trace;
}

void DivoLogger::SetFileSizeLimit(int64_t bytes) {
  std::unique_lock g(mu_);
  fszl_ = bytes;
}

void DivoLogger::SetRIVUServer(ServerPtr ns) {
  std::unique_lock g(mu_);
  ns_ = std::move(ns);
  if (ns_) ns_->SetLoggerV2(log_, ndbg_, ntrc_, false);
}

LoggerPtr DivoLogger::GetLogger() const {
  std::shared_lock g(mu_);
  return log_;
}

void DivoLogger::ReopenLogFile() {
  std::unique_lock g(mu_);
  if (lfile_.empty()) {
    // The lock must go first, since Noticef takes the same lock and would otherwise wait on
    // itself.
    g.unlock();
    Noticef("File log re-open ignored, not a file logger");
    return;
  }
  if (auto* c = closerOf(log_)) {
    if (base::Error err = c->Close()) {
      // The old logger stays in place after a failed close, and this error goes to it.
      g.unlock();
      Errorf("Unable to close logger: %s", err);
      return;
    }
  }
  std::shared_ptr<vuzivo::logger::Logger> fl = vuzivo::logger::NewFileLogger(lfile_, ltime_, true, true, true);
  // A limit of zero or less leaves the new logger's own setting alone.
  if (fszl_ > 0) (void)fl->SetSizeLimit(fszl_);
  if (ns_) ns_->SetLoggerV2(fl, ndbg_, ntrc_, false);
  log_ = fl;
  g.unlock();
  Noticef("File log re-opened");
}

base::Error DivoLogger::Close() {
  std::unique_lock g(mu_);
  if (auto* c = closerOf(log_)) return c->Close();
  return {};
}

void DivoLogger::executeLogCall(Level lvl, fmt::string_view f, fmt::printf_args args) {
  std::string format;
  format.reserve(kPrefix.size() + f.size());
  format.append(kPrefix);
  format.append(f.data(), f.size());
  // Exclusive although the fields are only read, because a shared lock would let two lines be
  // written at once.
  std::unique_lock g(mu_);
  if (!log_) return;
  switch (lvl) {
    case Level::kNotice: log_->Noticef(format, args); break;
    case Level::kError: log_->Errorf(format, args); break;
    case Level::kFatal: log_->Fatalf(format, args); break;
    case Level::kWarn: log_->Warnf(format, args); break;
    case Level::kDebug:
      if (debug_) log_->Debugf(format, args);
      break;
    case Level::kTrace:
      if (trace_) log_->Tracef(format, args);
      break;
  }
}

void DivoLogger::Noticef(fmt::string_view f, fmt::printf_args args) { executeLogCall(Level::kNotice, f, args); }
void DivoLogger::Errorf(fmt::string_view f, fmt::printf_args args) { executeLogCall(Level::kError, f, args); }
void DivoLogger::Fatalf(fmt::string_view f, fmt::printf_args args) { executeLogCall(Level::kFatal, f, args); }
void DivoLogger::Warnf(fmt::string_view f, fmt::printf_args args) { executeLogCall(Level::kWarn, f, args); }
void DivoLogger::Debugf(fmt::string_view f, fmt::printf_args args) { executeLogCall(Level::kDebug, f, args); }
void DivoLogger::Tracef(fmt::string_view f, fmt::printf_args args) { executeLogCall(Level::kTrace, f, args); }

}  // namespace torvan::broker::server::divo::logger
