// Helpers for the runtime scale tests: a raw protocol peer over any
// connection, and the process's own counters from /proc.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/net/conn.h"
#include "base/timer.h"
#include "broker/server/vuzivo/server/opts.h"

namespace scaletest {

namespace base = torvan::base;
namespace net = torvan::base::net;
using namespace std::chrono_literals;

// One protocol connection read line by line. Not for concurrent use.
class Peer {
 public:
  explicit Peer(net::ConnPtr c) : c_(std::move(c)) {}
  ~Peer() {
    if (c_) c_->Close();
  }
  bool Send(std::string_view s) { return !c_->Write(s).err; }
  // The next line without its CR LF; "" on a timeout or end of stream. The
  // server's keep-alive PINGs are answered and skipped.
  std::string Line(base::Duration timeout = 10s) {
    auto dl = base::DeadlineIn(timeout);
    for (;;) {
      auto p = buf_.find("\r\n");
      if (p != std::string::npos) {
        std::string l = buf_.substr(0, p);
        buf_.erase(0, p + 2);
        if (l == "PING") {
          Send("PONG\r\n");
          continue;
        }
        return l;
      }
      if (!Fill(dl)) return "";
    }
  }
  // True when the peer closed within the timeout (pending data is skipped).
  bool Eof(base::Duration timeout = 10s) {
    auto dl = base::DeadlineIn(timeout);
    while (Fill(dl)) buf_.clear();
    return closed_;
  }
  // INFO, then CONNECT and PING answered by PONG: a served connection.
  bool Handshake() {
    if (Line().rfind("INFO ", 0) != 0) return false;
    if (!Send("CONNECT {\"verbose\":false,\"pedantic\":false}\r\nPING\r\n")) return false;
    return Line() == "PONG";
  }
  const net::ConnPtr& conn() const { return c_; }
  std::string& buffer() { return buf_; }

 private:
  bool Fill(base::Deadline dl) {
    c_->SetReadDeadline(dl);
    char b[4096];
    auto r = c_->Read(std::span<char>(b, sizeof b));
    if (r.n > 0) {
      buf_.append(b, r.n);
      return true;
    }
    if (r.err && !r.err.Timeout()) closed_ = true;
    return false;
  }
  net::ConnPtr c_;
  std::string buf_;
  bool closed_ = false;
};

// A field of /proc/self/status as a number ("Threads", "VmRSS" in KiB).
inline long ProcStatus(const char* key) {
  long v = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    size_t k = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, key, k) == 0 && line[k] == ':') v = std::atol(line + k + 1);
    std::fclose(f);
  }
  return v;
}

inline std::shared_ptr<torvan::broker::server::vuzivo::server::Options> LoopbackOptions() {
  auto o = std::make_shared<torvan::broker::server::vuzivo::server::Options>();
  o->Host = "127.0.0.1";
  o->Port = torvan::broker::server::vuzivo::server::kRandomPort;
  o->NoSigs = true;
  return o;
}

}  // namespace scaletest
