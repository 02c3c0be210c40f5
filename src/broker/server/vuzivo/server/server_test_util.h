// Helpers for the server tests: a line-oriented raw protocol connection, a
// logger that keeps what it is given and throw-away certificates.
#pragma once

#include "base/sync.h"
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/net/conn.h"
#include "base/timer.h"
#include "broker/server/vuzivo/logger/interface.h"

namespace srvtest {

namespace net = torvan::base::net;
using namespace std::chrono_literals;

// A self-signed P-256 certificate valid for two days, written with the
// openssl program; false when that fails.
inline bool MakeCert(const std::string& keyFile, const std::string& certFile, const std::string& subject,
                     const std::string& altNames) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '" +
                    subject + "' -addext 'subjectAltName=" + altNames + "' -keyout " + keyFile + " -out " + certFile +
                    " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class LineConn {
 public:
  explicit LineConn(net::ConnPtr c) : c_(std::move(c)) {}
  ~LineConn() {
    if (c_) c_->Close();
  }
  void send(std::string_view s) { c_->Write(s); }
  // The next line with its CR LF ("" on a timeout or end of stream).
  std::string line(torvan::base::Duration timeout = 5s) {
    auto dl = torvan::base::DeadlineIn(timeout);
    for (;;) {
      auto p = buf_.find("\r\n");
      if (p != std::string::npos) {
        std::string l = buf_.substr(0, p + 2);
        buf_.erase(0, p + 2);
        return l;
      }
      if (!fill(dl)) return "";
    }
  }
  // True when the peer closed within the timeout (after any pending data).
  bool eof(torvan::base::Duration timeout = 5s) {
    auto dl = torvan::base::DeadlineIn(timeout);
    while (fill(dl)) buf_.clear();
    return closed_;
  }
  const net::ConnPtr& conn() const { return c_; }

 private:
  bool fill(torvan::base::Deadline dl) {
    c_->SetReadDeadline(dl);
    char b[4096];
    auto r = c_->Read(std::span<char>(b, sizeof(b)));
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

// Polls `f` until it holds or `d` passed; true when it held.
inline bool waitUntil(const std::function<bool()>& f, torvan::base::Duration d = 10s) {
  auto dl = torvan::base::Now() + d;
  while (!f()) {
    if (torvan::base::Now() > dl) return false;
    torvan::base::SleepFor(5ms);
  }
  return true;
}

class Logs : public torvan::broker::server::vuzivo::logger::Interface {
 public:
  void Debugf(fmt::string_view f, fmt::printf_args a) override { add("[DBG] ", f, a); }
  void Errorf(fmt::string_view f, fmt::printf_args a) override { add("[ERR] ", f, a); }
  void Fatalf(fmt::string_view f, fmt::printf_args a) override { add("[FTL] ", f, a); }
  void Noticef(fmt::string_view f, fmt::printf_args a) override { add("[INF] ", f, a); }
  void Tracef(fmt::string_view f, fmt::printf_args a) override { add("[TRC] ", f, a); }
  void Warnf(fmt::string_view f, fmt::printf_args a) override { add("[WRN] ", f, a); }

  std::vector<std::string> lines() {
    std::lock_guard<torvan::base::Mutex> g(mu_);
    return lines_;
  }
  size_t count(const std::string& text) {
    size_t n = 0;
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) n++;
    return n;
  }
  bool has(const std::string& text) { return count(text) > 0; }
  bool waitFor(const std::string& text, torvan::base::Duration d = 5s) {
    auto dl = torvan::base::DeadlineIn(d);
    while (!has(text)) {
      if (torvan::base::Now() > dl) return false;
      torvan::base::SleepFor(5ms);
    }
    return true;
  }

 private:
  void add(const char* label, fmt::string_view f, fmt::printf_args a) {
    std::string s = label + torvan::broker::server::vuzivo::logger::Format(f, a);
    std::lock_guard<torvan::base::Mutex> g(mu_);
    lines_.push_back(std::move(s));
  }
  torvan::base::Mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace srvtest
