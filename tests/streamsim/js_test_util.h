// Helpers of the stream-extension tests: connections to the stand-in, the
// seam that sets what no option of the library sets, and waiting.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/timer.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/js.h"
#include "broker/client/rivu/subscription.h"
#include "streamsim.h"
#include "../rivu/rivu_test_util.h"

namespace torvan::broker::client::rivu {

// Test seam: the context's prefix, wait and pending limit, and a
// subscription's stream record.
class JsTestPeer {
 public:
  static void SetWait(js& j, base::Duration d) { j.opts_.wait = d; }
  static void SetMaxPending(js& j, int n) { j.opts_.maxpa = n; }
  static void SetPrefix(js& j, std::string p) { j.opts_.pre = std::move(p); }
  static void SetStreamRecord(Subscription& s, bool ackNone, const std::shared_ptr<js>& ctx) {
    auto rec = std::make_shared<jsSub>();
    rec->ackNone = ackNone;
    rec->js = ctx;
    std::lock_guard l(s.mu);
    s.jsi = rec;
  }
  // A copy of a subscription's stream record (empty without one).
  static std::optional<jsSub> Record(Subscription& s) {
    std::lock_guard l(s.mu);
    if (!s.jsi) return std::nullopt;
    return *s.jsi;
  }
};

}  // namespace torvan::broker::client::rivu

namespace jstest {

namespace base = torvan::base;
namespace rivu = torvan::broker::client::rivu;
using json = nlohmann::json;
using namespace std::chrono_literals;
using rivu::JsTestPeer;

// A connection to the stand-in, over TCP or over its pipe.
inline std::shared_ptr<rivu::Conn> Dial(streamsim::Server& s, bool overPipe = false,
                                        const std::function<void(rivu::Options&)>& edit = {}) {
  rivu::Options o;
  if (edit) edit(o);
  if (overPipe) {
    o.CustomDialer = rivu::PipeDialer(s.Pipe());
    o.Servers = {"rivu://127.0.0.1:4222"};
  } else {
    o.Servers = {s.Url()};
  }
  auto nc = rivu::Connect(o);
  EXPECT_TRUE(nc.has_value()) << (nc ? "" : nc.error().Text());
  return nc ? *nc : nullptr;
}

inline std::shared_ptr<rivu::js> Js(const std::shared_ptr<rivu::Conn>& nc, std::vector<rivu::JSOpt> opts = {}) {
  auto j = nc->RodEvuzar(std::move(opts));
  EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().Text());
  return j ? *j : nullptr;
}

inline rivu::StreamConfig Stream(std::string name, std::vector<std::string> subjects) {
  rivu::StreamConfig c;
  c.Name = std::move(name);
  c.Subjects = std::move(subjects);
  return c;
}

using rivutest::Eventually;

// A stand-in, a connection to it and a stream context, made anew by Connect
// (settings of the stand-in, such as its version, apply to it).
class JsFixture : public ::testing::Test {
 protected:
  void SetUp() override { Connect(); }
  void Connect() {
    if (nc) nc->Close();
    nc = Dial(s);
    ASSERT_TRUE(nc);
    j = Js(nc);
    ASSERT_TRUE(j);
  }
  void TearDown() override {
    if (nc) nc->Close();
  }
  streamsim::Server s;
  std::shared_ptr<rivu::Conn> nc;
  std::shared_ptr<rivu::js> j;
};

// The output of a shell command.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline std::string ErrText(const base::Error& e) { return e ? e.Text() : "<nil>"; }

}  // namespace jstest
