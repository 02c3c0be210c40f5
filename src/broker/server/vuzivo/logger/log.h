// Leveled loggers of the message server: a line logger writing to standard
// error or to a file (with size-based rotation), and a system-log logger
// (local daemon through syslog(3), or a remote receiver over UDP, TCP or a
// Unix socket with a small RFC 3164 sender).
#pragma once

#include "base/sync.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "broker/server/vuzivo/logger/interface.h"

namespace torvan::broker::server::vuzivo::logger {

class Logger;

// The open file behind a file logger.
class WriterAndCloser {
 public:
  virtual ~WriterAndCloser() = default;
  // Count written and the error that ended the write.
  virtual std::pair<size_t, base::Error> Write(std::string_view p) = 0;
  virtual base::Error Close() = 0;
  virtual const std::string& Name() const = 0;
};

// The file of a file logger: counts bytes and rotates past a size limit.
class FileLogger {
 public:
  // Opens (append, create, 0660) and reads the current size.
  static base::Result<std::unique_ptr<FileLogger>> Open(const std::string& filename, std::string pid,
                                                        bool time);
  // The line writer's sink; returns the count written and the error.
  std::pair<size_t, base::Error> Write(std::string_view p);
  void setLimit(int64_t limit);
  base::Error close();

  // For tests: replaces the file (the same as an opened one for the logger).
  void setFileForTest(std::unique_ptr<WriterAndCloser> f) { f_ = std::move(f); }
  int64_t out() const { return out_.load(); }
  int64_t limit() const { return limit_; }

  Logger* l = nullptr;

 private:
  FileLogger() = default;
  std::string directLine(std::string_view label, const std::string& text) const;

  std::atomic<int64_t> out_{0};
  std::atomic<int32_t> canRotate_{0};
  base::Mutex mu_;
  std::unique_ptr<WriterAndCloser> f_;
  int64_t limit_ = 0;
  int64_t olimit_ = 0;
  std::string pid_;
  bool time_ = false;
  bool closed_ = false;
};

// The leveled line logger: [pid prefix][date time][label]text\n.
class Logger : public Interface, public Closer {
 public:
  void Noticef(fmt::string_view format, fmt::printf_args args) override;
  void Warnf(fmt::string_view format, fmt::printf_args args) override;
  void Errorf(fmt::string_view format, fmt::printf_args args) override;
  void Fatalf(fmt::string_view format, fmt::printf_args args) override;
  void Debugf(fmt::string_view format, fmt::printf_args args) override;
  void Tracef(fmt::string_view format, fmt::printf_args args) override;

  // Only for a file logger; otherwise "can set log size limit only for file logger".
  base::Error SetSizeLimit(int64_t limit);
  base::Error Close() override;

  // Writes one line with the label (what every level operation does).
  void writeLine(const std::string& label, const std::string& text);

  std::string infoLabel, warnLabel, errorLabel, fatalLabel, debugLabel, traceLabel;
  bool debug = false;
  bool trace = false;

 private:
  friend std::shared_ptr<Logger> NewStdLogger(bool, bool, bool, bool, bool);
  friend std::shared_ptr<Logger> NewFileLogger(const std::string&, bool, bool, bool, bool);
  friend std::shared_ptr<Logger> NewLoggerWithWriter(std::function<void(std::string_view)>, bool, bool,
                                                     bool, bool, bool);
  Logger() = default;

  base::Mutex mu_;      // guards fl_ for SetSizeLimit
  base::Mutex lineMu_;  // serialises lines
  std::string prefix_;
  bool time_ = false;
  std::function<void(std::string_view)> sink_;  // standard error or the file
  std::shared_ptr<FileLogger> fl_;
};

std::shared_ptr<Logger> NewStdLogger(bool time, bool debug, bool trace, bool colors, bool pid);
std::shared_ptr<Logger> NewFileLogger(const std::string& filename, bool time, bool debug, bool trace,
                                      bool pid);
// A line logger writing into `sink` (tests and embedding programs).
std::shared_ptr<Logger> NewLoggerWithWriter(std::function<void(std::string_view)> sink, bool time,
                                            bool debug, bool trace, bool colors, bool pid);

std::string pidPrefix();
void setColoredLabelFormats(Logger& l);
void setPlainLabelFormats(Logger& l);

// Sends formatted records to a syslog receiver.
class SysLogWriter {
 public:
  virtual ~SysLogWriter() = default;
  // Sends one message at the given severity (the facility is the writer's).
  virtual void Send(int severity, const std::string& msg) = 0;
};

class SysLogger : public Interface {
 public:
  SysLogger(std::unique_ptr<SysLogWriter> w, bool debug, bool trace)
      : writer_(std::move(w)), debug(debug), trace(trace) {}
  void Noticef(fmt::string_view format, fmt::printf_args args) override;
  void Warnf(fmt::string_view format, fmt::printf_args args) override;
  void Errorf(fmt::string_view format, fmt::printf_args args) override;
  void Fatalf(fmt::string_view format, fmt::printf_args args) override;
  void Debugf(fmt::string_view format, fmt::printf_args args) override;
  void Tracef(fmt::string_view format, fmt::printf_args args) override;

 private:
  std::unique_ptr<SysLogWriter> writer_;

 public:
  bool debug = false;
  bool trace = false;
};

// Severities.
inline constexpr int kLogCrit = 2;
inline constexpr int kLogErr = 3;
inline constexpr int kLogNotice = 5;
inline constexpr int kLogDebug = 7;

std::string GetSysLoggerTag();
// Local system log, facility daemon. Exits with "error connecting to syslog: %q"
// when no local daemon socket can be reached.
std::shared_ptr<SysLogger> NewSysLogger(bool debug, bool trace);
// Remote receiver "udp://host:port", "tcp://host:port" or "unix:///path";
// facility 0. Exits on an address it cannot use or reach.
std::shared_ptr<SysLogger> NewRemoteSysLogger(const std::string& address, bool debug, bool trace);

struct NetworkAndAddr {
  std::string network;
  std::string addr;
};
// "udp"/"tcp" give the URL's host:port, "unix" its path; another scheme gives
// "error invalid network type: %q".
base::Result<NetworkAndAddr> getNetworkAndAddr(const std::string& url);

// The RFC 3164 line a remote writer sends (exposed for tests).
std::string formatSyslogLine(int priority, const std::string& hostname, const std::string& tag,
                             const std::string& msg, bool withHost);

}  // namespace torvan::broker::server::vuzivo::logger
