// Test helper: an HTTP server on a free loopback port that answers every
// request with one canned response, on the runtime's own sockets (its tasks
// park; it starts no thread, so tests that count the process's threads can
// use it).
//
//   pkg::http::testing::CannedServer page({.delay = std::chrono::seconds(1)});
//   page.Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
//   auto body = pkg::http::GetPlain(ctx, page.Url("/x"));
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/go.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/timer.h"

namespace torvan::pkg::http::testing {

class CannedServer {
 public:
  struct Options {
    base::Duration delay{0};  // before each answer
    size_t piece = 0;         // written in pieces of this size (0: at once), a moment apart
    bool hold = false;        // never answers; connections stay open until the server goes
  };
  explicit CannedServer(Options o) : o_(o) {
    auto l = base::net::ListenTCP("127.0.0.1:0");
    if (!l) return;
    l_ = *l;
    wg_.Add();
    base::Go([this] {
      for (auto c = l_->Accept(); c; c = l_->Accept()) {
        wg_.Add();
        base::Go([this, conn = *c] {
          Serve(conn);
          wg_.Done();
        });
      }
      wg_.Done();
    });
  }
  CannedServer() : CannedServer(Options{}) {}
  ~CannedServer() {
    if (!l_) return;
    (void)l_->Close();
    stop_.Close();
    wg_.Wait();
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  bool ok() const { return static_cast<bool>(l_); }
  std::string HostPort() const { return l_->Address().String(); }
  std::string Url(std::string_view target) const { return "http://" + HostPort() + std::string(target); }
  void Answer(std::string r) {
    std::lock_guard l(mu_);
    response_ = std::move(r);
  }
  // The head of the oldest request not looked at yet ("" when none).
  std::string TakeRequest() {
    auto r = requests_.TryRecv();
    return r.ok() ? *r.value : "";
  }

 private:
  void Serve(const base::net::ConnPtr& conn) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto r = conn->Read(std::span<char>(buf, sizeof buf));
      head.append(buf, r.n);
      if (r.err) break;
    }
    (void)requests_.TrySend(head);
    if (o_.hold || o_.delay > base::Duration::zero()) {
      base::Chan<base::Unit>::RecvCase stop(stop_);
      base::Select({&stop}, {.deadline = o_.hold ? base::kNoDeadline : base::DeadlineIn(o_.delay)});
    }
    std::string out;
    {
      std::lock_guard l(mu_);
      out = response_;
    }
    if (!o_.hold) {
      size_t piece = o_.piece ? o_.piece : out.size();
      for (size_t i = 0; i < out.size(); i += piece) {
        if (conn->Write(std::string_view(out).substr(i, piece)).err) break;
        if (o_.piece) base::SleepFor(std::chrono::microseconds(200));
      }
    }
    (void)conn->Close();
  }

  Options o_;
  base::net::ListenerPtr l_;
  base::WaitGroup wg_;
  base::Mutex mu_;
  std::string response_;
  base::Chan<std::string> requests_ = base::MakeChan<std::string>(256);
  base::Chan<base::Unit> stop_ = base::MakeChan<base::Unit>(0);
};

}  // namespace torvan::pkg::http::testing
