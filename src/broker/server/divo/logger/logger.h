// The logging interface of the streaming server, its stores and its
// clustering, and the adapter every one of their lines goes through.
//
// `Logger` is the message server's six-operation interface itself, so any
// logger of one is a logger of the other and the adapter hands its logger to
// an embedded message server unchanged.
//
// `DivoLogger` puts "STREAM: " in front of every format, drops debug and
// trace lines unless switched on, and holds its lock for the whole underlying
// call, so lines are written one at a time and a call waits while the logger
// is being replaced. Until a logger is set every call is dropped. Safe for
// concurrent use by many tasks. The underlying logger must not log back
// through the adapter.
//
// Formats are printf-style ("%s", "%d"); the variadic helpers turn an Error
// into its text and a Duration into its short text ("1.5s"), so "%s" prints
// them as "%v" would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/printf.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/text.h"
#include "broker/server/vuzivo/logger/interface.h"

namespace torvan::broker::server::vuzivo::server {
class Server;
struct Options;
}  // namespace torvan::broker::server::vuzivo::server

namespace torvan::broker::server::divo::logger {

using Logger = vuzivo::logger::Interface;
using LoggerPtr = std::shared_ptr<Logger>;

namespace detail {
inline std::string arg(const base::Error& e) { return e ? e.Text() : std::string("<nil>"); }
inline std::string arg(const base::Duration& d) { return base::DurationString(d); }
inline std::string arg(std::string_view s) { return std::string(s); }
inline const std::string& arg(const std::string& s) { return s; }
inline const char* arg(const char* s) { return s; }
template <typename T>
  requires std::is_arithmetic_v<T>
T arg(T v) {
  return v;
}
}  // namespace detail

// Null-safe variadic calls on any Logger: logger::Warnf(log, "x %s", err).
template <typename... A>
void Noticef(Logger* l, fmt::string_view f, const A&... a) {
  if (l) l->Noticef(f, fmt::make_printf_args(detail::arg(a)...));
}
template <typename... A>
void Warnf(Logger* l, fmt::string_view f, const A&... a) {
  if (l) l->Warnf(f, fmt::make_printf_args(detail::arg(a)...));
}
template <typename... A>
void Errorf(Logger* l, fmt::string_view f, const A&... a) {
  if (l) l->Errorf(f, fmt::make_printf_args(detail::arg(a)...));
}
template <typename... A>
void Fatalf(Logger* l, fmt::string_view f, const A&... a) {
  if (l) l->Fatalf(f, fmt::make_printf_args(detail::arg(a)...));
}
template <typename... A>
void Debugf(Logger* l, fmt::string_view f, const A&... a) {
  if (l) l->Debugf(f, fmt::make_printf_args(detail::arg(a)...));
}
template <typename... A>
void Tracef(Logger* l, fmt::string_view f, const A&... a) {
  if (l) l->Tracef(f, fmt::make_printf_args(detail::arg(a)...));
}

class DivoLogger : public Logger {
 public:
  using ServerPtr = std::shared_ptr<vuzivo::server::Server>;

  // Sets the logger and the streaming switches; the message server's
  // switches, the size limit and the message server stay.
  void SetLogger(LoggerPtr log, bool logtime, bool debug, bool trace, std::string logfile);
  // Sets the logger and the streaming switches, and reads the log time, log
  // file, size limit and the message server's debug and trace switches from
  // its options.
  void SetLoggerWithOpts(LoggerPtr log, const vuzivo::server::Options& opts, bool debug, bool trace);
  // Refreshes what SetLoggerWithOpts reads from the options (after a reload).
  void UpdateRIVUOptions(const vuzivo::server::Options& opts);
  void SetFileSizeLimit(int64_t bytes);
  // The message server writes its own lines (unprefixed) to the same logger
  // from now on, and follows a later ReopenLogFile.
  void SetRIVUServer(ServerPtr ns);
  LoggerPtr GetLogger() const;
  // Closes the file behind a file logger and opens it again (the log-rotation
  // signal). Ignored, with a notice, for a logger that is not a file logger.
  void ReopenLogFile();
  // Closes the logger when it owns a file; the logger stays set.
  base::Error Close();

  void Noticef(fmt::string_view f, fmt::printf_args args) override;
  void Errorf(fmt::string_view f, fmt::printf_args args) override;
  void Fatalf(fmt::string_view f, fmt::printf_args args) override;
  void Warnf(fmt::string_view f, fmt::printf_args args) override;
  void Debugf(fmt::string_view f, fmt::printf_args args) override;
  void Tracef(fmt::string_view f, fmt::printf_args args) override;

  // Variadic forms: log.Noticef("Channel %s created", name).
  template <typename... A>
  void Noticef(fmt::string_view f, const A&... a) {
    Noticef(f, fmt::printf_args(fmt::make_printf_args(detail::arg(a)...)));
  }
  template <typename... A>
  void Errorf(fmt::string_view f, const A&... a) {
    Errorf(f, fmt::printf_args(fmt::make_printf_args(detail::arg(a)...)));
  }
  template <typename... A>
  void Fatalf(fmt::string_view f, const A&... a) {
    Fatalf(f, fmt::printf_args(fmt::make_printf_args(detail::arg(a)...)));
  }
  template <typename... A>
  void Warnf(fmt::string_view f, const A&... a) {
    Warnf(f, fmt::printf_args(fmt::make_printf_args(detail::arg(a)...)));
  }
  template <typename... A>
  void Debugf(fmt::string_view f, const A&... a) {
    Debugf(f, fmt::printf_args(fmt::make_printf_args(detail::arg(a)...)));
  }
  template <typename... A>
  void Tracef(fmt::string_view f, const A&... a) {
    Tracef(f, fmt::printf_args(fmt::make_printf_args(detail::arg(a)...)));
  }

 private:
  enum class Level { kNotice, kError, kFatal, kWarn, kDebug, kTrace };
  void executeLogCall(Level lvl, fmt::string_view f, fmt::printf_args args);

  mutable base::RWMutex mu_;
  ServerPtr ns_;
  bool debug_ = false;
  bool trace_ = false;
  bool ltime_ = false;
  std::string lfile_;
  int64_t fszl_ = 0;
  bool ndbg_ = false;
  bool ntrc_ = false;
  LoggerPtr log_;
};

}  // namespace torvan::broker::server::divo::logger
