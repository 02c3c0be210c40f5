/*
 * Sends log lines to syslog, either through the C library's local interface or over a UDP, TCP or
 * Unix socket with the lines formatted here. Two factory functions choose the writer, open a
 * connection at startup and end the process through die when that fails. After that, the SysLogger
 * methods format a message, pick a severity and pass both to the writer. The socket writer owns
 * its descriptor and redials with the same function that opened the first connection.
 */
#include "base/sync.h"
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "broker/server/vuzivo/logger/log.h"

namespace torvan::broker::server::vuzivo::logger {

namespace {

// Reports a startup failure on standard error, since it is the logger itself that could not be
// made. _Exit then ends the process without running destructors or atexit handlers.
[[noreturn]] void die(const std::string& msg) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // A tm counts years from 1900 and months from 0, so a tm_mon of 0 prints as 01.
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msg);
  (void)!::write(2, line.data(), line.size());
  std::_Exit(1);
}

// Connects a socket of the given network to the address; -1 and errno on failure.
int dialSocket(const std::string& network, const std::string& addr, std::string* err) {
  if (network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The comparison is >= because the path needs one byte for its terminating NUL; the zeroed
    // struct supplies that byte after the copy.
    if (addr.size() >= sizeof(sa.sun_path)) {
      *err = "unix socket path too long";
      return -1;
    }
    std::memcpy(sa.sun_path, addr.data(), addr.size());
    // A Unix socket accepts only peers of its own type, so a datagram connection is tried first
    // and a stream one if that fails. The error text is built before close, which could overwrite
    // errno.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return fd;
      *err = std::string("dial unix ") + addr + ": " + std::strerror(errno);
      ::close(fd);
    }
    return -1;
  }
  // The last colon separates the port, so the colons inside an IPv6 address stay in the host:
  // "[::1]:514" gives "[::1]" and "514".
  auto hp = addr.rfind(':');
  if (hp == std::string::npos) {
    *err = "address " + addr + ": missing port in address";
    return -1;
  }
  std::string host = addr.substr(0, hp), port = addr.substr(hp + 1);
  // getaddrinfo takes an IPv6 literal without brackets, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  // Every network name other than "udp" gets a stream socket here. The address family stays
  // unspecified, which admits both IPv4 and IPv6 results.
  hints.ai_socktype = network == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":514", is passed as null, which getaddrinfo resolves to the loopback
  // address. The lookup can wait on the network, so it is wrapped like the send further down.
  int rc = base::Blocking([&] { return ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); });
  if (rc != 0) {
    *err = std::string("lookup ") + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    *err = std::string("dial ") + network + " " + addr + ": " + std::strerror(errno);
    ::close(fd);
    // Without this reset, a failure on the last address would return a descriptor that is already
    // closed.
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

// Local time in the RFC 3164 form. The day is padded with a space, not a zero, so the fifth takes
// as much room as the fifteenth.
std::string rfc3164Stamp() {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{} {:>2} {:02d}:{:02d}:{:02d}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

// Sends RFC 3164 lines over a socket; reconnects once when a send fails.
class NetSysLogWriter : public SysLogWriter {
 public:
  // Takes ownership of the connected descriptor; the destructor or a failed send closes it.
  NetSysLogWriter(std::string network, std::string addr, int facility, std::string tag, int fd)
      : network_(std::move(network)), addr_(std::move(addr)), facility_(facility), tag_(std::move(tag)),
        fd_(fd) {
    // The zeroed buffer and the length one short of its size keep the name terminated even when
    // gethostname truncates it.
    char h[256] = {0};
    if (::gethostname(h, sizeof(h) - 1) == 0) hostname_ = h;
    if (hostname_.empty()) hostname_ = "localhost";
  }
  ~NetSysLogWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void Send(int severity, const std::string& msg) override {
    // The low three bits of a priority are the severity and the rest is the facility: facility 24
    // with severity 3 gives 27. The host name is left out for a Unix socket.
    std::string line = formatSyslogLine((facility_ & ~7) | (severity & 7), hostname_, tag_, msg,
                                        network_ != "unix");
    // Held through dialing and sending, so lines from concurrent callers cannot interleave on a
    // stream and only one caller replaces fd_.
    std::lock_guard<base::Mutex> g(mu_);
    for (int attempt = 0; attempt < 2; attempt++) {
      if (fd_ < 0) {
        std::string err;
        // If the redial fails, the line is dropped without a report. fd_ stays negative, so the
        // next Send dials again.
        fd_ = dialSocket(network_, addr_, &err);
        if (fd_ < 0) return;
      }
      // A stream socket may block on a slow daemon: the send runs off the workers.
      ssize_t sent = base::Blocking([&] { return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL); });
      // Anything short of the whole line counts as a failure. The connection is then dropped, and
      // the second round sends the line again from its start. MSG_NOSIGNAL makes a closed peer
      // show up here as an error and not as SIGPIPE.
      if (sent == static_cast<ssize_t>(line.size())) return;
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  base::Mutex mu_;
  std::string network_, addr_;
  int facility_;
  std::string tag_;
  std::string hostname_;
  int fd_;
};

// The local daemon through syslog(3).
class LocalSysLogWriter : public SysLogWriter {
 public:
  explicit LocalSysLogWriter(std::string tag) : tag_(std::move(tag)) {
    ::openlog(tag_.c_str(), LOG_PID, LOG_DAEMON);
  }
  void Send(int severity, const std::string& msg) override {
    ::syslog(LOG_DAEMON | (severity & 7), "%s", msg.c_str());
  }

 private:
  std::string tag_;  // openlog keeps the pointer
};

}  // namespace

std::string formatSyslogLine(int priority, const std::string& hostname, const std::string& tag,
                             const std::string& msg, bool withHost) {
  // A line ends in a newline, which separates messages on a stream; one already present in the
  // message is not doubled.
  std::string nl = (!msg.empty() && msg.back() == '\n') ? "" : "\n";
  if (withHost)
    return fmt::format("<{}>{} {} {}[{}]: {}{}", priority, rfc3164Stamp(), hostname, tag, ::getpid(), msg, nl);
  return fmt::format("<{}>{} {}[{}]: {}{}", priority, rfc3164Stamp(), tag, ::getpid(), msg, nl);
}

// Gives the last non-empty path segment of the program name, so "/opt/app/" yields "app" and "/"
// yields an empty tag. A name without a slash is returned unchanged.
std::string GetSysLoggerTag() {
  std::string name = program_invocation_name ? program_invocation_name : "";
  if (name.find('/') == std::string::npos) return name;
  std::string last;
  size_t start = 0;
  while (start <= name.size()) {
    size_t e = name.find('/', start);
    if (e == std::string::npos) e = name.size();
    if (e > start) last = name.substr(start, e - start);
    // When no slash is left, e equals the size, so this step moves start past the end and stops
    // the loop.
    start = e + 1;
  }
  return last;
}

base::Result<NetworkAndAddr> getNetworkAndAddr(const std::string& url) {
  auto sep = url.find("://");
  std::string scheme = sep == std::string::npos ? std::string() : url.substr(0, sep);
  std::string rest = sep == std::string::npos ? url : url.substr(sep + 3);
  auto slash = rest.find('/');
  std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
  std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  if (scheme == "udp" || scheme == "tcp") return NetworkAndAddr{scheme, authority};
  if (scheme == "unix") return NetworkAndAddr{"unix", path};
  return base::Unexpected(base::Error::New("error invalid network type: " + base::Quote(scheme)));
}

std::shared_ptr<SysLogger> NewSysLogger(bool debug, bool trace) {
  // syslog(3) never reports an unreachable daemon; look for its socket first.
  std::string err = "Unix syslog delivery error";
  bool found = false;
  for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
    std::string e;
    int fd = dialSocket("unix", path, &e);
    // The connection only proves that a daemon is listening; it is closed at once because
    // syslog(3) opens its own.
    if (fd >= 0) {
      ::close(fd);
      found = true;
      break;
    }
  }
  if (!found) die("error connecting to syslog: " + base::Quote(err));
  return std::make_shared<SysLogger>(std::make_unique<LocalSysLogWriter>(GetSysLoggerTag()), debug, trace);
}

std::shared_ptr<SysLogger> NewRemoteSysLogger(const std::string& address, bool debug, bool trace) {
  auto na = getNetworkAndAddr(address);
  // die does not return, so na holds a value from here on.
  if (!na) die(na.error().Text());
  std::string err;
  int fd = dialSocket(na->network, na->addr, &err);
  // On success the descriptor passes to the writer, which keeps the network and address as well
  // for redialing.
  if (fd < 0) die("error connecting to syslog: " + base::Quote(err));
  return std::make_shared<SysLogger>(
      std::make_unique<NetSysLogWriter>(na->network, na->addr, 0, GetSysLoggerTag(), fd), debug, trace);
}

void SysLogger::Noticef(fmt::string_view f, fmt::printf_args a) { writer_->Send(kLogNotice, Format(f, a)); }
void SysLogger::Warnf(fmt::string_view f, fmt::printf_args a) { writer_->Send(kLogNotice, Format(f, a)); }
void SysLogger::Errorf(fmt::string_view f, fmt::printf_args a) { writer_->Send(kLogErr, Format(f, a)); }
// Logs at critical severity and returns; ending the process is left to the caller.
void SysLogger::Fatalf(fmt::string_view f, fmt::printf_args a) { writer_->Send(kLogCrit, Format(f, a)); }
void SysLogger::Debugf(fmt::string_view f, fmt::printf_args a) {
  // The flag is tested before Format, so a disabled debug line costs no formatting. Tracef does
  // the same with its own flag.
  if (debug) writer_->Send(kLogDebug, Format(f, a));
}
void SysLogger::Tracef(fmt::string_view f, fmt::printf_args a) {
  if (trace) writer_->Send(kLogNotice, Format(f, a));
}

}  // namespace torvan::broker::server::vuzivo::logger
