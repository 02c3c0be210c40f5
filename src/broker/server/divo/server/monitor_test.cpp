/*
 * Checks the monitoring pages end to end, together with the small helpers under them. The helper
 * tests are tables of inputs and wanted results. The page tests build a MonitorEnv, which joins a
 * streaming server to a message server over an in-process pipe, let clients publish and subscribe,
 * and hand requests straight to the page router, so no request crosses a socket. Bodies are parsed
 * as ordered JSON, which makes key order part of what is tested. The last test reads pages while
 * clients change the state behind them.
 */
#include "broker/server/divo/server/monitor.h"

#include <sys/resource.h>

#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/timer.h"
#include "broker/client/divo/divo.h"
#include "broker/client/rivu/conn.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/vuzivo/server/monitor.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"
#include "services/broker/stats.h"

namespace torvan::broker::server::divo::server {
namespace {

namespace dc = torvan::broker::client::divo;
namespace vsrv = torvan::broker::server::vuzivo::server;
using json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// Once a larger unit appears, the smaller ones are written even when zero. For example 3725s is
// 3600 + 120 + 5, giving 1h2m5s, and 400 days is 365 + 35, giving 1y35d0h0m0s. Fractions are cut,
// not rounded: 1500ms gives 1s.
TEST(DivoMonitorHelpers, Uptime) {
  struct Case {
    base::Duration d;
    std::string want;
  } cases[] = {
      {3725s, "1h2m5s"},     {59s, "59s"},          {0s, "0s"},     {60s, "1m0s"},
      {400 * 24h, "1y35d0h0m0s"}, {24h + 1s, "1d0h0m1s"}, {1500ms, "1s"},
  };
  for (auto& c : cases) EXPECT_EQ(myUptime(c.d), c.want) << c.d.count();
}

// Runs both helpers in a chain, so a row shows how the text of a query ends up as a range. With 5
// elements, offset=4&limit=9 would end at 13 and is cut to [4, 5), while offset=99 gives the empty
// range [5, 5). The rows with INT64_MAX fail if offset and limit are added before being clamped,
// since that sum overflows.
TEST(DivoMonitorHelpers, OffsetLimitAndPageBounds) {
  struct Case {
    std::string query;
    int64_t offset, limit;
    size_t begin, end;  // over 5 elements
  } cases[] = {
      {"", 0, 1024, 0, 5},
      {"offset=0&limit=0", 0, 1024, 0, 5},
      {"offset=-3&limit=-1", 0, 1024, 0, 5},
      {"offset=abc&limit=x1", 0, 1024, 0, 5},
      {"offset=1&limit=2", 1, 2, 1, 3},
      {"offset=4&limit=9", 4, 9, 4, 5},
      {"offset=5", 5, 1024, 5, 5},
      {"offset=99", 99, 1024, 5, 5},
      {"offset=2&limit=9223372036854775807", 2, INT64_MAX, 2, 5},
      {"offset=9223372036854775807&limit=9223372036854775807", INT64_MAX, INT64_MAX, 5, 5},
      {"limit=99999999999999999999", 0, 1024, 0, 5},  // out of range: not a number
      {"limit=3&limit=1", 0, 3, 0, 3},                  // the first value counts
  };
  for (auto& c : cases) {
    OffsetLimit ol = getOffsetAndLimit(c.query);
    EXPECT_EQ(ol.offset, c.offset) << c.query;
    EXPECT_EQ(ol.limit, c.limit) << c.query;
    EXPECT_EQ(pageBounds(5, ol), std::make_pair(c.begin, c.end)) << c.query;
  }
}

// The callback name is percent-decoded before it is judged: my%2Efn becomes my.fn and wraps the
// body, while a%3Cb becomes a<b and is refused. An empty or refused name is no error; the answer
// falls back to plain JSON.
TEST(DivoMonitorHelpers, ResponseHandlerJSONP) {
  struct Case {
    std::string query, type, body;
  } cases[] = {
      {"", "application/json", "{}"},
      {"callback=cb_1$.x", "application/javascript", "cb_1$.x({})"},
      {"subs=1&callback=my%2Efn", "application/javascript", "my.fn({})"},
      {"callback=", "application/json", "{}"},
      {"callback=alert(1)", "application/json", "{}"},
      {"callback=a%3Cb", "application/json", "{}"},
  };
  for (auto& c : cases) {
    vsrv::HTTPRequest r;
    r.query = c.query;
    vsrv::HTTPResponse w;
    vsrv::ResponseHandler(w, r, "{}");
    EXPECT_EQ(w.headers["Content-Type"], c.type) << c.query;
    EXPECT_EQ(w.body, c.body) << c.query;
  }
}

// Polls f every 2ms until it holds or the time is up. A slow f can overrun the deadline, because
// the clock is read between tries.
template <class F>
bool Eventually(F f, base::Duration t = 5s) {
  auto dl = base::DeadlineIn(t);
  while (!f()) {
    // Checked after a failed try, so f runs at least once even when t is 0.
    if (base::Now() > dl) return false;
    base::SleepFor(2ms);
  }
  return true;
}

// Keys come back in document order because json is the ordered variant; with the default nlohmann
// type they would be sorted and the order checks would mean nothing.
Keys keysOf(const json& j) {
  Keys k;
  for (auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

// A message server over the pipe and a streaming server whose monitoring
// runs on a monitoring-only message-server object.
class MonitorEnv {
 public:
  // The message server must accept connections before the streaming server starts, because the
  // latter connects to it during its start. A failed start is recorded but does not stop the
  // constructor; srv then stays null, which is why tests assert env.srv first.
  MonitorEnv() {
    auto opts = std::make_shared<vsrv::Options>();
    opts->Host = "127.0.0.1";
    opts->Port = vsrv::kRandomPort;
    opts->NoSigs = true;
    opts->NoLog = true;
    msg_ = *vsrv::NewServer(opts);
    pipe_ = pkg::pipe::NewPipe("divo-monitor-test");
    // StartWithPipe gets a task of its own, and done_ tells the destructor when it has returned.
    base::Go([this] {
      msg_->StartWithPipe(pipe_);
      done_.Send(base::Unit{});
    });
    EXPECT_TRUE(msg_->ReadyForConnections(5s));

    Options o = DefaultOptions();
    o.ID = "mon";
    // A non-empty URL keeps the streaming server from starting a full message server of its own.
    // The address is not dialled over the network, as the custom dialer below leads to the pipe.
    o.RIVUServerURL = "rivu://127.0.0.1:4222";
    o.RIVUClientOpts = {rivu::SetCustomDialer(rivu::PipeDialer(pipe_))};
    auto no = std::make_shared<vsrv::Options>();
    no->HTTPHost = "127.0.0.1";
    no->HTTPPort = -1;
    no->NoSigs = true;
    no->NoLog = true;
    auto s = RunServerWithOpts(&o, no);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    if (s) srv = *s;
  }
  // Takes things down in reverse order of dependence: clients close while the streaming server can
  // still answer, and that server stops while its message server still runs. The final wait
  // matters because the task started in the constructor uses members of this object.
  ~MonitorEnv() {
    for (auto& sc : conns) sc->Close();
    if (srv) srv->Shutdown();
    msg_->Shutdown();
    done_.RecvUntil(base::DeadlineIn(10s));
  }

  // The cluster name "mon" has to match the ID given to the streaming server. The connection is
  // also kept in conns, so a test need not close it itself.
  dc::ConnPtr Client(const std::string& id) {
    rivu::Options ro;
    ro.Servers = {"rivu://127.0.0.1:4222"};
    ro.CustomDialer = rivu::PipeDialer(pipe_);
    auto nc = rivu::Connect(ro);
    EXPECT_TRUE(nc.has_value());
    auto sc = dc::Connect("mon", id, {dc::RivuConn(*nc)});
    EXPECT_TRUE(sc.has_value()) << (sc ? "" : sc.error().Text());
    conns.push_back(*sc);
    return *sc;
  }

  // Splits the target at the first '?' and leaves the query percent-encoded, so decoding is left
  // to the code under test. Without a '?', find returns npos and substr yields the whole target as
  // the path.
  vsrv::HTTPResponse Get(const std::string& target) {
    vsrv::HTTPRequest r;
    r.method = "GET";
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    vsrv::HTTPResponse w;
    auto mux = srv->rivuServer->HTTPHandler();
    EXPECT_TRUE(mux);
    if (mux) mux->ServeHTTP(r, w);
    return w;
  }
  // For pages expected to succeed. A body that is not JSON makes parse throw, which gtest reports
  // as a failure of the test.
  json GetJSON(const std::string& target) {
    auto w = Get(target);
    EXPECT_EQ(w.status, 200) << target << ": " << w.body;
    EXPECT_EQ(w.headers["Content-Type"], "application/json") << target;
    return json::parse(w.body);
  }

  ServerPtr srv;
  std::vector<dc::ConnPtr> conns;

 private:
  std::shared_ptr<vsrv::Server> msg_;
  std::shared_ptr<pkg::pipe::Pipe> pipe_;
  // Room for one value lets the server task finish its send even if the destructor has stopped
  // waiting.
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>(1);
};

TEST(DivoMonitor, ChannelListsPagingAndErrors) {
  MonitorEnv env;
  ASSERT_TRUE(env.srv);
  // With no channels the list key is left out altogether, even with subs=1, instead of being an
  // empty array.
  json empty = env.GetJSON("/streaming/channelsz?subs=1");
  EXPECT_EQ(keysOf(empty), (Keys{"cluster_id", "server_id", "now", "offset", "limit", "count", "total"}));

  auto sc = env.Client("pub");
  // Published out of order on purpose, so that the names a, b, c below prove sorting. Publish
  // returns an error, hence false means success.
  for (std::string ch : {"c", "a", "b"}) ASSERT_FALSE(sc->Publish(ch, "x"));
  ASSERT_FALSE(sc->Publish("a", "yy"));

  json j = env.GetJSON("/streaming/channelsz");
  EXPECT_EQ(keysOf(j), (Keys{"cluster_id", "server_id", "now", "offset", "limit", "count", "total", "names"}));
  EXPECT_EQ(j["cluster_id"], "mon");
  EXPECT_EQ(j["offset"], 0);
  EXPECT_EQ(j["limit"], 1024);
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["names"], json({"a", "b", "c"}));
  EXPECT_TRUE(base::ParseRFC3339(j["now"].get<std::string>()).has_value());

  // Run over the three channels a, b and c. Here count is the size of the page, not the total:
  // offset=1 with the largest limit leaves b and c, so 2. A page past the end has neither list
  // key, and subs=2 does not switch to the detailed form.
  struct Case {
    std::string query;
    int64_t offset, limit, count;
    std::string key;  // "names", "channels" or "" for neither
  } cases[] = {
      {"offset=1&limit=1", 1, 1, 1, "names"},
      {"offset=-1&limit=0", 0, 1024, 3, "names"},
      {"offset=x&limit=y", 0, 1024, 3, "names"},
      {"offset=3", 3, 1024, 0, ""},
      {"offset=1&limit=9223372036854775807", 1, INT64_MAX, 2, "names"},
      {"subs=2", 0, 1024, 3, "names"},
      {"subs=1&offset=2", 2, 1024, 1, "channels"},
  };
  for (auto& c : cases) {
    json p = env.GetJSON("/streaming/channelsz?" + c.query);
    EXPECT_EQ(p["offset"], c.offset) << c.query;
    EXPECT_EQ(p["limit"], c.limit) << c.query;
    EXPECT_EQ(p["count"], c.count) << c.query;
    EXPECT_EQ(p.contains("names"), c.key == "names") << c.query;
    EXPECT_EQ(p.contains("channels"), c.key == "channels") << c.query;
  }

  // A single channel is answered as a bare object without the paging fields. Channel a received
  // "x" and "yy", hence two messages with sequences 1 to 2.
  json one = env.GetJSON("/streaming/channelsz?channel=a");
  EXPECT_EQ(keysOf(one), (Keys{"name", "msgs", "bytes", "first_seq", "last_seq", "subs_count"}));
  EXPECT_EQ(one["msgs"], 2);
  EXPECT_EQ(one["first_seq"], 1);
  EXPECT_EQ(one["last_seq"], 2);

  struct ErrCase {
    std::string target, body;
  } errs[] = {
      {"/streaming/channelsz?channel=zz%3Cb%3E", "Channel zz<b> not found\n"},
      {"/streaming/clientsz?client=nosuch", "Client nosuch not found\n"},
  };
  // The name is echoed decoded, with its <b> unescaped, so the text/plain type and the nosniff
  // header are what tell a browser not to render it as HTML.
  for (auto& e : errs) {
    auto w = env.Get(e.target);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, e.body);
    EXPECT_EQ(w.headers["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers["X-Content-Type-Options"], "nosniff");
  }
}

// Puts four subscriptions on channel a: a plain one and a queue member of c1, a durable of c2 and
// a durable queue member of c3. The last two are then closed, to show which pages still count
// them.
TEST(DivoMonitor, SubscriptionsOnlineOfflineAndQueues) {
  MonitorEnv env;
  ASSERT_TRUE(env.srv);
  auto c1 = env.Client("c1");
  auto c2 = env.Client("c2");
  auto c3 = env.Client("c3");
  ASSERT_FALSE(c1->Publish("a", "x"));
  ASSERT_FALSE(c1->Publish("empty", "x"));
  auto noop = [](const std::shared_ptr<dc::Msg>&) {};
  auto plain = c1->Subscribe("a", noop);
  ASSERT_TRUE(plain) << plain.error().Text();
  auto dur = c2->Subscribe("a", noop, {dc::DurableName("dur")});
  ASSERT_TRUE(dur);
  auto qm = c3->QueueSubscribe("a", "q", noop, {dc::DurableName("dq")});
  ASSERT_TRUE(qm);
  auto plainQ = c1->QueueSubscribe("a", "g", noop);
  ASSERT_TRUE(plainQ);
  ASSERT_FALSE((*dur)->Close());  // an offline durable
  ASSERT_FALSE((*qm)->Close());   // the group's last member: its shadow stays

  json page;
  // Index 0 is channel a, since it sorts before "empty". The page is captured outside the lambda
  // so that the last answer can be printed on failure and examined below.
  ASSERT_TRUE(Eventually([&] {
    page = env.GetJSON("/streaming/channelsz?limit=100000&subs=1");
    return page["channels"][0]["subs_count"] == 4;
  })) << page.dump(2);

  // The shape the broker supervisor reads.
  auto decoded = services::broker::DecodeChannels(page.dump(2));
  ASSERT_TRUE(decoded) << decoded.error().Text();
  ASSERT_EQ(decoded->channels.size(), 2u);
  EXPECT_EQ(decoded->count, 2);
  EXPECT_EQ(decoded->limit, 100000);
  const auto& a = decoded->channels[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.msgs, 1);
  EXPECT_EQ(a.last_seq, 1);
  ASSERT_EQ(a.subscriptions.size(), 4u);
  EXPECT_EQ(decoded->channels[1].name, "empty");
  // A channel without subscriptions omits the array but still reports a count of 0.
  EXPECT_FALSE(page["channels"][1].contains("subscriptions"));
  EXPECT_EQ(page["channels"][1]["subs_count"], 0);

  // Online plain first, then the offline durable, then the groups (member,
  // shadow) in no fixed order.
  const json& subs = page["channels"][0]["subscriptions"];
  EXPECT_EQ(keysOf(subs[0]), (Keys{"client_id", "inbox", "ack_inbox", "is_durable", "is_offline", "max_inflight",
                                   "ack_wait", "last_sent", "pending_count", "is_stalled"}));
  EXPECT_EQ(subs[0]["client_id"], "c1");
  EXPECT_EQ(subs[0]["is_offline"], false);
  EXPECT_EQ(subs[1]["client_id"], "c2");
  EXPECT_EQ(subs[1]["durable_name"], "dur");
  EXPECT_EQ(subs[1]["is_offline"], true);
  EXPECT_EQ(subs[1]["is_durable"], true);
  // Indexed by queue name because the groups have no fixed order; indexes 0 and 1 are the plain
  // subscription and the durable. Two entries in the map also prove that the names differ.
  std::map<std::string, json> byQueue;
  for (size_t i = 2; i < subs.size(); i++) byQueue[subs[i]["queue_name"]] = subs[i];
  ASSERT_EQ(byQueue.size(), 2u);
  EXPECT_EQ(byQueue["g"]["client_id"], "c1");
  EXPECT_EQ(byQueue["g"]["is_offline"], false);
  // A durable group is listed under durable name, colon and queue name, here dq and q, with no
  // separate durable_name field.
  EXPECT_EQ(byQueue["dq:q"]["client_id"], "c3");
  EXPECT_EQ(byQueue["dq:q"]["is_offline"], true);
  EXPECT_EQ(byQueue["dq:q"]["is_durable"], true);
  EXPECT_FALSE(byQueue["dq:q"].contains("durable_name"));

  EXPECT_EQ(env.GetJSON("/streaming/channelsz?channel=a")["subs_count"], 4);

  json cl = env.GetJSON("/streaming/clientsz");
  EXPECT_EQ(keysOf(cl), (Keys{"cluster_id", "server_id", "now", "offset", "limit", "count", "total", "clients"}));
  EXPECT_EQ(cl["total"], 3);
  EXPECT_EQ(cl["clients"][0]["id"], "c1");
  EXPECT_EQ(cl["clients"][0]["subs_count"], 2);
  EXPECT_FALSE(cl["clients"][0].contains("subscriptions"));
  EXPECT_EQ(cl["clients"][2]["id"], "c3");
  // The closed queue member no longer counts for c3, although its shadow still counts for the
  // channel. c1 keeps both of its subscriptions.
  EXPECT_EQ(cl["clients"][2]["subs_count"], 0);
  EXPECT_EQ(env.GetJSON("/streaming/clientsz?offset=2")["count"], 1);
  // Unlike the channel list, a client page past the end keeps its key with an empty array.
  EXPECT_EQ(env.GetJSON("/streaming/clientsz?offset=7")["clients"], json::array());

  json one = env.GetJSON("/streaming/clientsz?client=c1&subs=1");
  EXPECT_EQ(keysOf(one), (Keys{"id", "hb_inbox", "subs_count", "subscriptions"}));
  // A client's subscriptions are grouped by channel name, so both of c1's sit under "a".
  EXPECT_EQ(keysOf(one["subscriptions"]), (Keys{"a"}));
  EXPECT_EQ(one["subscriptions"]["a"].size(), 2u);
  EXPECT_FALSE(env.GetJSON("/streaming/clientsz?client=c3&subs=1").contains("subscriptions"));

  json sz = env.GetJSON("/streaming/serverz");
  // The server total includes the two offline subscriptions.
  EXPECT_EQ(sz["subscriptions"], 4);
  EXPECT_EQ(sz["clients"], 3);
  EXPECT_EQ(sz["channels"], 2);
}

TEST(DivoMonitor, ServerStoreFTAndRootPages) {
  MonitorEnv env;
  ASSERT_TRUE(env.srv);
  json sz = env.GetJSON("/streaming/serverz");
  EXPECT_EQ(keysOf(sz), (Keys{"cluster_id", "server_id", "version", "compiler", "state", "now", "start_time",
                              "uptime", "clients", "subscriptions", "channels", "total_msgs", "total_bytes",
                              "in_msgs", "in_bytes", "out_msgs", "out_bytes", "open_fds", "max_fds"}));
  EXPECT_EQ(sz["version"], "0.25.6");
  EXPECT_EQ(sz["state"], "STANDALONE");
  EXPECT_GT(sz["open_fds"].get<int64_t>(), 2);
  struct rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // The page must report the soft limit, rlim_cur, not the hard one.
  EXPECT_EQ(sz["max_fds"].get<uint64_t>(), rl.rlim_cur);
  auto now = base::ParseRFC3339(sz["now"].get<std::string>());
  auto start = base::ParseRFC3339(sz["start_time"].get<std::string>());
  ASSERT_TRUE(now && start);
  EXPECT_LE(*start, *now);

  json st = env.GetJSON("/streaming/storez");
  EXPECT_EQ(keysOf(st), (Keys{"cluster_id", "server_id", "now", "type", "limits", "total_msgs", "total_bytes"}));
  EXPECT_EQ(st["type"], "MEMORY");
  EXPECT_EQ(keysOf(st["limits"]), (Keys{"max_channels", "max_msgs", "max_bytes", "max_age", "max_subscriptions",
                                        "max_inactivity"}));

  // A standalone server is not the active member of a fault-tolerance group, so it gets 204 with
  // no body.
  auto ft = env.Get("/streaming/isFTActive");
  EXPECT_EQ(ft.status, 204);
  EXPECT_EQ(ft.body, "");

  auto jp = env.Get("/streaming/serverz?callback=show");
  EXPECT_EQ(jp.headers["Content-Type"], "application/javascript");
  // rfind from position 0 can match only at the start, which makes this a prefix test; it also
  // pins the two-space indentation.
  EXPECT_EQ(jp.body.rfind("show({\n  \"cluster_id\": \"mon\"", 0), 0u) << jp.body.substr(0, 40);
  EXPECT_EQ(jp.body.back(), ')');

  auto root = env.Get("/streaming");
  EXPECT_EQ(root.status, 200);
  // The links are relative: from /streaming, ./streaming/serverz resolves to /streaming/serverz.
  // The checks for "http:" and "https:" below make sure that no absolute address slips in.
  for (std::string link : {"./streaming/serverz", "./streaming/storez", "./streaming/clientsz",
                           "./streaming/channelsz"})
    EXPECT_NE(root.body.find("href=\"" + link + "\""), std::string::npos) << link;
  EXPECT_EQ(root.body.find("http:"), std::string::npos);
  EXPECT_EQ(root.body.find("https:"), std::string::npos);
  EXPECT_NE(root.body.find("RIVU Streaming"), std::string::npos);

  // Every method is answered; an unknown path is the router's 404.
  vsrv::HTTPRequest post;
  // Built by hand because Get sends GET requests only.
  post.method = "POST";
  post.target = post.path = "/streaming/storez";
  vsrv::HTTPResponse w;
  env.srv->rivuServer->HTTPHandler()->ServeHTTP(post, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(env.Get("/streaming/nothing").status, 404);
}


// Two tasks change channels and subscriptions while this thread reads pages, so the handlers run
// against registries in motion.
TEST(DivoMonitor, PagesReadWhileClientsWork) {
  MonitorEnv env;
  ASSERT_TRUE(env.srv);
  auto c1 = env.Client("w1");
  auto c2 = env.Client("w2");
  std::atomic<bool> stop{false};
  base::WaitGroup wg;
  // Added before the tasks start, so Wait cannot return early.
  wg.Add(2);
  base::Go([&] {
    for (int i = 0; !stop.load(); i++) (void)c1->Publish("w." + std::to_string(i % 8), "x");
    wg.Done();
  });
  base::Go([&] {
    auto noop = [](const std::shared_ptr<dc::Msg>&) {};
    for (int i = 0; !stop.load(); i++) {
      // The loop repeats every four rounds: odd i uses the durable on w.1, even i the group on
      // w.2. Rounds 0 and 1 close, which leaves the durable state behind, and rounds 2 and 3 pick
      // it up again and unsubscribe.
      auto s = i % 2 ? c2->Subscribe("w.1", noop, {dc::DurableName("d")})
                     : c2->QueueSubscribe("w.2", "g", noop, {dc::DurableName("dq")});
      if (s) (void)(i % 4 < 2 ? (*s)->Close() : (*s)->Unsubscribe());
    }
    wg.Done();
  });
  // A 404 is accepted, since w.1 may not have been created yet when its page is first read.
  for (int i = 0; i < 40; i++) {
    for (std::string t : {"/streaming/serverz", "/streaming/channelsz?subs=1", "/streaming/clientsz?subs=1",
                          "/streaming/channelsz?channel=w.1&subs=1", "/streaming/clientsz?client=w2&subs=1",
                          "/streaming/storez"})
      EXPECT_NE(env.Get(t).status, 500) << t;
  }
  // Both tasks hold references to locals, so they must end before this scope does.
  stop = true;
  wg.Wait();
}

}  // namespace
}  // namespace torvan::broker::server::divo::server
