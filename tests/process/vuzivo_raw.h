// Message servers in processes of their own (vuzivo_server -c): the
// program's path and a raw protocol client of one server.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/net/conn.h"
#include "base/timer.h"

namespace torvan::testing {

namespace rawnet = torvan::base::net;
using namespace std::chrono_literals;

// A raw protocol client of one server.
class Raw {
 public:
  explicit Raw(int port, const std::string& host = "127.0.0.1") {
    auto c = rawnet::DialTCP(host + ":" + std::to_string(port), torvan::base::DeadlineIn(5s));
    EXPECT_TRUE(c) << port;
    if (c) c_ = *c;
  }
  ~Raw() {
    if (c_) c_->Close();
  }
  bool ok() const { return c_ != nullptr; }
  void send(std::string_view s) { (void)c_->Write(s); }
  // The next line without PINGs (answered) and INFOs; "" after `d` of quiet.
  std::string line(torvan::base::Duration d = 5s) {
    for (;;) {
      std::string l = raw(d);
      if (l == "PING\r\n") {
        send("PONG\r\n");
        continue;
      }
      if (l.starts_with("INFO ")) continue;
      return l;
    }
  }
  // Lines until the PONG of a PING sent before, skipping what comes first
  // (the messages of a subscription already in place); false when none came.
  bool untilPong(torvan::base::Duration d = 5s) {
    for (std::string l; !(l = line(d)).empty();)
      if (l == "PONG\r\n") return true;
    return false;
  }
  // The server's first INFO line ("" when none came).
  std::string info(torvan::base::Duration d = 5s) {
    std::string l = raw(d);
    return l.starts_with("INFO ") ? l : "";
  }
  // A client: its CONNECT sent and answered; `user` logs in with the same
  // text as password.
  bool connect(const std::string& user = "") {
    std::string creds = user.empty() ? "" : ",\"user\":\"" + user + "\",\"pass\":\"" + user + "\"";
    send("CONNECT {\"verbose\":false" + creds + "}\r\nPING\r\n");
    return line() == "PONG\r\n";
  }
  // The next MSG as {subject, payload}, its reply subject ("" for none) in
  // `reply` when given; none after `d` of quiet or when the next line is
  // something else.
  std::optional<std::pair<std::string, std::string>> msg(torvan::base::Duration d = 5s,
                                                         std::string* reply = nullptr) {
    std::string l = line(d);
    if (!l.starts_with("MSG ")) return std::nullopt;
    std::string subject = l.substr(4, l.find(' ', 4) - 4);
    if (reply) {
      // MSG <subject> <sid> [reply] <size>: a reply when there are four fields.
      size_t sid = l.find(' ', 4) + 1, afterSid = l.find(' ', sid) + 1, last = l.rfind(' ');
      *reply = afterSid - 1 < last ? l.substr(afterSid, last - afterSid) : "";
    }
    size_t len = std::stoul(l.substr(l.rfind(' ') + 1));
    std::string payload;
    while (payload.size() < len + 2) {
      std::string p = raw(d);
      if (p.empty()) break;
      payload += p;
    }
    payload.resize(std::min(len, payload.size()));
    return std::pair{subject, payload};
  }
  // MSG lines until quiet.
  int count(torvan::base::Duration quiet = 500ms) {
    int n = 0;
    for (std::string l; !(l = line(quiet)).empty();)
      if (l.starts_with("MSG ")) {
        n++;
        (void)raw(quiet);
      }
    return n;
  }

 private:
  std::string raw(torvan::base::Duration d) {
    auto dl = torvan::base::DeadlineIn(d);
    for (;;) {
      if (auto p = buf_.find("\r\n"); p != std::string::npos) {
        std::string l = buf_.substr(0, p + 2);
        buf_.erase(0, p + 2);
        return l;
      }
      c_->SetReadDeadline(dl);
      char b[4096];
      auto r = c_->Read(std::span<char>(b, sizeof b));
      if (r.n == 0) return "";
      buf_.append(b, r.n);
    }
  }
  rawnet::ConnPtr c_;
  std::string buf_;
};

// A client logged in as `user`; `id` gets the server's ID from its INFO.
inline std::unique_ptr<Raw> Login(int port, const std::string& user, std::string* id = nullptr) {
  auto c = std::make_unique<Raw>(port);
  std::string info = c->info();
  if (id) {
    const std::string key = "\"server_id\":\"";
    size_t at = info.find(key);
    *id = at == std::string::npos ? "" : info.substr(at + key.size(), info.find('"', at + key.size()) - at - key.size());
  }
  EXPECT_TRUE(c->connect(user)) << port;
  return c;
}

// The payload of the first answer to a request, or none within `wait`.
inline std::optional<std::string> Request(Raw& c, const std::string& subject, const std::string& payload,
                                          torvan::base::Duration wait = 5s) {
  static int seq = 0;
  std::string sid = std::to_string(++seq), inbox = "_INBOX.r" + sid;
  c.send("SUB " + inbox + " " + sid + "\r\nPUB " + subject + " " + inbox + " " + std::to_string(payload.size()) +
         "\r\n" + payload + "\r\n");
  auto m = c.msg(wait);
  c.send("UNSUB " + sid + "\r\n");
  if (!m || m->first != inbox) return std::nullopt;
  return m->second;
}

inline std::string VuzivoServer() {
  const char* dir = std::getenv("TORVAN_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/bench/vuzivo/vuzivo_server";
}

// A link's lines are handled one after the other, each traced just before it
// is handled, so the trace of an interest line alone does not show the
// interest in place. `c` subscribes to a fresh `marker` subject (sid `sid`)
// and `at` (a Proc) waits for the marker's trace `traced` on the link: every
// line that `c`'s server sent on the link before it has been handled then.
template <class P>
::testing::AssertionResult Settled(Raw& c, const std::string& sid, const std::string& marker, P& at,
                                   const std::string& traced) {
  c.send("SUB " + marker + " " + sid + "\r\nPING\r\n");
  if (std::string l = c.line(); l != "PONG\r\n") return ::testing::AssertionFailure() << "no PONG but " << l;
  if (!at.WaitFor(traced)) return ::testing::AssertionFailure() << "no " << traced << " in\n" << at.err();
  return ::testing::AssertionSuccess();
}

}  // namespace torvan::testing
