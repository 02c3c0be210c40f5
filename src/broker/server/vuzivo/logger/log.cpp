/*
 * Turns leveled log calls into complete lines and hands them to a sink, which is standard error, a
 * caller's function or a file that can rotate by size. A level method formats its text, writeLine
 * adds prefix, time and label, and the sink gets the line while lineMu_ is held. For a file the
 * sink is FileLogger::Write, which counts bytes and, once a limit is set, takes its own mu_ and
 * may swap the file. The lock order is therefore lineMu_ before mu_, and code holding mu_ must not
 * call writeLine. A log file that cannot be opened ends the process.
 */
#include "base/sync.h"
#include "broker/server/vuzivo/logger/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"

namespace torvan::broker::server::vuzivo::logger {

namespace {

// Repeats after a short write until the text is out. Any error other than an interrupted call
// drops the rest, and the caller gets no sign of it.
void writeAllFd(int fd, std::string_view p) {
  while (!p.empty()) {
    ssize_t n = ::write(fd, p.data(), p.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p.remove_prefix(static_cast<size_t>(n));
  }
}

// std::tm stops at whole seconds, so the fraction travels beside it in nanos.
struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

LocalTime localNow() {
  auto now = std::chrono::system_clock::now();
  // Cutting to whole seconds leaves a remainder of 0 to 999999999 for nanos, taken from the same
  // clock reading as the date.
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  LocalTime lt;
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  // localtime_r fills the caller's struct, so threads logging at once do not share the static
  // buffer of localtime.
  localtime_r(&t, &lt.tm);
  lt.nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  return lt;
}

std::string timeStamp() {
  LocalTime lt = localNow();
  // tm_year counts from 1900 and tm_mon from 0. The division cuts to microseconds: 1234567 ns is
  // printed as 001234.
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", lt.tm.tm_year + 1900,
                     lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec,
                     lt.nanos / 1000);
}

// The process's default standard-error line: date and time to the second.
[[noreturn]] void dieWithLine(const std::string& msg) {
  LocalTime lt = localNow();
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}", lt.tm.tm_year + 1900,
                                 lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min,
                                 lt.tm.tm_sec, msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  writeAllFd(2, line);
  // _Exit runs no destructors or exit handlers and flushes no streams; the line is already out
  // because it went straight to the descriptor.
  std::_Exit(1);
}

// A later strerror call may change the returned text, so it is copied into a string at once.
std::string errnoText(int e) { return std::strerror(e); }

// Owns one descriptor, with -1 in fd_ meaning closed. Close and the destructor both take it by
// exchange, so only one of them closes it; a second close could hit an unrelated file that was
// given the same number.
class OsFile : public WriterAndCloser {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  std::pair<size_t, base::Error> Write(std::string_view p) override {
    size_t done = 0;
    while (done < p.size()) {
      // Read again on each pass, so a Close that comes between two partial writes is noticed.
      int fd = fd_.load();
      if (fd < 0) return {done, base::Error::New("write " + name_ + ": file already closed")};
      ssize_t n = ::write(fd, p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The count says how many bytes reached the file before the error.
        return {done, base::Error::New("write " + name_ + ": " + errnoText(errno))};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }
  // A second call is an error here; FileLogger::close hides that behind closed_.
  base::Error Close() override {
    int fd = fd_.exchange(-1);
    if (fd < 0) return base::Error::New("close " + name_ + ": file already closed");
    int r = ::close(fd);
    if (r != 0) return base::Error::New("close " + name_ + ": " + errnoText(errno));
    return {};
  }
  const std::string& Name() const override { return name_; }

 private:
  std::atomic<int> fd_;
  std::string name_;
};

base::Result<std::unique_ptr<OsFile>> openLogFile(const std::string& name, int64_t* size) {
  // O_APPEND places each write at the current end, so existing content is kept. The process's
  // umask can narrow the 0660 mode.
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return base::Unexpected(base::Error::New("open " + name + ": " + errnoText(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved because the close that follows may overwrite it.
    int e = errno;
    ::close(fd);
    return base::Unexpected(base::Error::New("stat " + name + ": " + errnoText(e)));
  }
  if (size) *size = static_cast<int64_t>(st.st_size);
  return std::make_unique<OsFile>(fd, name);
}

std::string coloredLabel(const char* code, const char* name) {
  return fmt::format("[\x1b[{}m{}\x1b[0m] ", code, name);
}

}  // namespace

std::string pidPrefix() { return fmt::format("[{}] ", ::getpid()); }

void setPlainLabelFormats(Logger& l) {
  l.infoLabel = "[INF] ";
  l.debugLabel = "[DBG] ";
  l.warnLabel = "[WRN] ";
  l.errorLabel = "[ERR] ";
  l.fatalLabel = "[FTL] ";
  l.traceLabel = "[TRC] ";
}

void setColoredLabelFormats(Logger& l) {
  l.infoLabel = coloredLabel("32", "INF");
  l.debugLabel = coloredLabel("36", "DBG");
  l.warnLabel = coloredLabel("0;93", "WRN");
  l.errorLabel = coloredLabel("31", "ERR");
  l.fatalLabel = coloredLabel("31", "FTL");
  l.traceLabel = coloredLabel("33", "TRC");
}

// ---- leveled line logger ----

std::shared_ptr<Logger> NewLoggerWithWriter(std::function<void(std::string_view)> sink, bool time,
                                            bool debug, bool trace, bool colors, bool pid) {
  // The constructor is private and open only to the friend functions, so std::make_shared could
  // not call it.
  auto l = std::shared_ptr<Logger>(new Logger());
  l->sink_ = std::move(sink);
  l->time_ = time;
  l->debug = debug;
  l->trace = trace;
  if (pid) l->prefix_ = pidPrefix();
  if (colors)
    setColoredLabelFormats(*l);
  else
    setPlainLabelFormats(*l);
  return l;
}

std::shared_ptr<Logger> NewStdLogger(bool time, bool debug, bool trace, bool colors, bool pid) {
  return NewLoggerWithWriter([](std::string_view p) { writeAllFd(2, p); }, time, debug, trace, colors,
                             pid);
}

std::shared_ptr<Logger> NewFileLogger(const std::string& filename, bool time, bool debug, bool trace,
                                      bool pid) {
  // The file gets its own copy of the prefix because rotation notices do not pass through the
  // logger's writeLine.
  std::string pre = pid ? pidPrefix() : std::string();
  auto fl = FileLogger::Open(filename, pre, time);
  if (!fl) dieWithLine(fmt::format("error opening file: {}", fl.error().Text()));
  std::shared_ptr<FileLogger> file(std::move(*fl));
  // The sink and fl_ share ownership of the file, while the file points back with the raw pointer
  // l, so no ownership cycle forms. The write result is discarded: a failed log write is not
  // reported to the code that logs.
  auto l = NewLoggerWithWriter([file](std::string_view p) { (void)file->Write(p); }, time, debug,
                               trace, false, pid);
  l->fl_ = file;
  file->l = l.get();
  return l;
}

void Logger::writeLine(const std::string& label, const std::string& text) {
  std::string line;
  // 27 is the length of a timestamp: ten characters of date, a space, eight of time, a dot, six
  // digits and a space.
  line.reserve(prefix_.size() + 27 + label.size() + text.size() + 1);
  line += prefix_;
  if (time_) line += timeStamp();
  line += label;
  line += text;
  // Text that already ends in a newline gets no second one, and empty text still makes a line.
  if (text.empty() || text.back() != '\n') line += '\n';
  // Only the sink call is under the lock. Lines do not mix, but two threads may deliver theirs in
  // a different order than their timestamps.
  std::lock_guard<base::Mutex> g(lineMu_);
  if (sink_) sink_(line);
}

void Logger::Noticef(fmt::string_view f, fmt::printf_args a) { writeLine(infoLabel, Format(f, a)); }
void Logger::Warnf(fmt::string_view f, fmt::printf_args a) { writeLine(warnLabel, Format(f, a)); }
void Logger::Errorf(fmt::string_view f, fmt::printf_args a) { writeLine(errorLabel, Format(f, a)); }
void Logger::Fatalf(fmt::string_view f, fmt::printf_args a) {
  writeLine(fatalLabel, Format(f, a));
  std::_Exit(1);
}
void Logger::Debugf(fmt::string_view f, fmt::printf_args a) {
  // The check comes before Format, so a disabled level costs no formatting.
  if (debug) writeLine(debugLabel, Format(f, a));
}
void Logger::Tracef(fmt::string_view f, fmt::printf_args a) {
  if (trace) writeLine(traceLabel, Format(f, a));
}

base::Error Logger::SetSizeLimit(int64_t limit) {
  std::shared_ptr<FileLogger> fl;
  {
    std::lock_guard<base::Mutex> g(mu_);
    // The pointer is copied under the lock and used after it, so mu_ is not held while setLimit
    // logs or rotates.
    fl = fl_;
  }
  if (!fl) return base::Error::New("can set log size limit only for file logger");
  fl->setLimit(limit);
  return {};
}

base::Error Logger::Close() {
  std::shared_ptr<FileLogger> fl;
  {
    std::lock_guard<base::Mutex> g(mu_);
    fl = fl_;
  }
  if (fl) return fl->close();
  return {};
}

// ---- file with rotation ----

base::Result<std::unique_ptr<FileLogger>> FileLogger::Open(const std::string& filename, std::string pid,
                                                           bool time) {
  int64_t size = 0;
  auto f = openLogFile(filename, &size);
  if (!f) return base::Unexpected(f.error());
  auto fl = std::unique_ptr<FileLogger>(new FileLogger());
  fl->f_ = std::move(*f);
  // Existing content counts toward a later limit: a file of 990 bytes starts at 990.
  fl->out_.store(size);
  fl->pid_ = std::move(pid);
  fl->time_ = time;
  return fl;
}

// Builds the notices written during rotation. Write may be running under lineMu_ at that point, so
// going through writeLine would lock it again. Unlike ordinary lines, these end in "\r\n".
std::string FileLogger::directLine(std::string_view label, const std::string& text) const {
  std::string b;
  b.reserve(256);
  b += pid_;
  if (time_) b += timeStamp();
  b += label;
  b += text;
  b += "\r\n";
  return b;
}

std::pair<size_t, base::Error> FileLogger::Write(std::string_view p) {
  // Until setLimit is called no lock is taken here, but bytes are still counted, so a limit set
  // later starts from the right size.
  if (canRotate_.load() == 0) {
    auto r = f_->Write(p);
    if (!r.second) out_.fetch_add(static_cast<int64_t>(r.first));
    return r;
  }
  std::unique_lock<base::Mutex> g(mu_);
  auto r = f_->Write(p);
  if (r.second) return r;
  out_.fetch_add(static_cast<int64_t>(r.first));
  // The line is written before the check, so the one that crosses the limit stays in the old file.
  // With a limit of 1000, a total of exactly 1000 stays and 1008 rotates.
  if (out_.load() <= limit_) return r;

  // Rotation.
  if (base::Error cerr = f_->Close()) {
    limit_ *= 2;
    std::string line = directLine(
        l ? l->errorLabel : "[ERR] ",
        fmt::format("Unable to close logfile for rotation ({}), will attempt next rotation at size {}",
                    cerr.Text(), limit_));
    auto w = f_->Write(line);
    return {w.first, cerr};
  }
  // Copied because Name() refers to a string inside the file object, which is destroyed when f_ is
  // replaced below.
  std::string name = f_->Name();
  LocalTime lt = localNow();
  // Zero-padded fields make backups sort by name in local time order, and the nanoseconds tell
  // apart two rotations in the same second.
  std::string backup = fmt::format("{}.{:04d}.{:02d}.{:02d}.{:02d}.{:02d}.{:02d}.{:09d}", name,
                                   lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour,
                                   lt.tm.tm_min, lt.tm.tm_sec, lt.nanos);
  (void)::rename(name.c_str(), backup.c_str());
  auto nf = openLogFile(name, nullptr);
  if (!nf) {
    // With no file left to log to, the reason goes to standard error and the process exits with
    // status 1.
    g.unlock();
    dieWithLine(fmt::format("Unable to re-open the logfile {} after rotation: {}", base::Quote(name),
                            nf.error().Text()));
  }
  f_ = std::move(*nf);
  std::string line = directLine(l ? l->infoLabel : "[INF] ",
                                fmt::format("Rotated log, backup saved as {}", base::Quote(backup)));
  auto w = f_->Write(line);
  // The notice is all the new file holds, so the count restarts at its length.
  out_.store(static_cast<int64_t>(line.size()));
  limit_ = olimit_;
  return w;
}

void FileLogger::setLimit(int64_t limit) {
  int64_t cur;
  {
    std::lock_guard<base::Mutex> g(mu_);
    olimit_ = limit_ = limit;
    canRotate_.store(1);
    cur = out_.load();
  }
  // mu_ has to be released by now, because this line comes back through the sink into Write, which
  // locks it. The line itself triggers the rotation: at 500 bytes with a limit of 400, writing it
  // finds the total too large.
  if (cur > limit && l) l->writeLine(l->infoLabel, "Rotating logfile...");
}

base::Error FileLogger::close() {
  std::lock_guard<base::Mutex> g(mu_);
  // A repeated close reports success, whatever the first one returned.
  if (closed_) return {};
  closed_ = true;
  return f_->Close();
}

}  // namespace torvan::broker::server::vuzivo::logger
