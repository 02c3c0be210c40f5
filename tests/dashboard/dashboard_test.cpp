// The dashboard service of one node in process (the whole service set on
// free ports), driven over its HTTP routes by curl and jq: the first start,
// the actions, waiting counts, charts, cluster deletes with the broker's
// answer, the snapshot exchange rule and the idle-queue clean-up on an
// injected clock.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/timer.h"
#include "pkg/api/snapshot.h"
#include "pkg/logging/testing.h"
#include "services/api/dashboard.h"
#include "services/api/server.h"
#include "services/broker/broker.h"
#include "services/metrics/exporter.h"
#include "services/services.h"

namespace torvan::services {
namespace {

namespace papi = torvan::pkg::api;
namespace pb = torvan::protobuf;
using json = nlohmann::json;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }

// The real streaming server, except that deleting the queue "refused" fails
// as a busy store would.
class RefusingStreaming : public broker::StreamingControl {
 public:
  explicit RefusingStreaming(std::shared_ptr<broker::StreamingControl> s) : s_(std::move(s)) {}
  int64_t RaftState() override { return s_->RaftState(); }
  base::Error DeleteChannel(const std::string& name) override {
    if (name == "_QUEUES_.refused") return base::Error::New("channel busy");
    return s_->DeleteChannel(name);
  }
  bool HasChannel(const std::string& name) override { return s_->HasChannel(name); }
  void Shutdown() override { s_->Shutdown(); }

 private:
  std::shared_ptr<broker::StreamingControl> s_;
};

class DashboardNode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("curl") || !Have("jq")) GTEST_SKIP() << "curl or jq missing";
    // The service's lines on standard error, for the record of a failure.
    pkg::logging::LoggerFactory::Create(base::Context::Background(), "dashboard-test", {});
    // The process's exporter, with workers that outlive each service set;
    // its listener on any free port.
    metrics::InitExporter(base::Context::Background(), 0);
    cfg_ = std::make_shared<config::Config>(config::GetDefaultConfig());
    cfg_->Host = "dashboard-test";
    store_ = "dashboard-store-" + std::to_string(::getpid());
    std::filesystem::remove_all(store_);
    cfg_->Store.StorePath = store_;
    cfg_->Broker.MonitoringPort = *config::getFreePort();
    do cfg_->Api.Port = *config::getFreePort();
    while (cfg_->Api.Port == cfg_->Broker.MonitoringPort);
    bo_.run_streaming = [](const auto& o, auto m) -> base::Result<std::shared_ptr<broker::StreamingControl>> {
      auto s = broker::RunStreamingServer(o, std::move(m));
      if (!s) return s;
      return std::shared_ptr<broker::StreamingControl>(std::make_shared<RefusingStreaming>(*s));
    };
    auto set = Start(base::Context::Background(), cfg_, {.broker = &bo_});
    ASSERT_TRUE(set) << set.error().Text();
    set_ = *set;
    dashboard_ = set_->Api->DashboardService();
    url_ = "http://127.0.0.1:" + std::to_string(set_->Api->Port());
  }
  void TearDown() override {
    if (set_) set_->Close();
    std::filesystem::remove_all(store_);
  }

  // jq `filter` over the answer of a GET.
  std::string Get(const std::string& path, const std::string& filter = ".") {
    return Shell("curl -s '" + url_ + path + "' | jq -c '" + filter + "'");
  }
  // jq -c over the answer of an action.
  std::string Act(const std::string& body, const std::string& filter = ".") {
    FILE* f = std::fopen((store_ + ".body").c_str(), "w");
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
    std::string out = Shell("curl -s -X POST -H 'Content-Type: application/json' --data-binary @" + store_ +
                            ".body '" + url_ + "/api/request' | jq -c '" + filter + "'");
    std::filesystem::remove(store_ + ".body");
    return out;
  }
  std::string SendQueue(const std::string& channel) {
    return Act(R"({"type":"send_queue_message","data":{"channel":")" + channel + R"(","body":"m"}})", ".error");
  }
  // Polls the GET until jq's answer is `want`, at most `seconds`.
  ::testing::AssertionResult Eventually(const std::string& path, const std::string& filter, const std::string& want,
                                        int seconds = 15) {
    std::string last;
    for (int i = 0; i < seconds * 5; i++) {
      if ((last = Get(path, filter)) == want + "\n") return ::testing::AssertionSuccess();
      base::SleepFor(std::chrono::milliseconds(200));
    }
    return ::testing::AssertionFailure() << path << " | " << filter << " gave " << last << " and then "
                                         << Get(path, ".data | tostring | .[0:3000]");
  }
  std::set<std::string> StoredQueues() {
    auto q = set_->Broker->GetQueues(base::Context::Background());
    std::set<std::string> names;
    if (q)
      for (const auto& x : q->queues) names.insert(x.Name);
    return names;
  }

  std::shared_ptr<config::Config> cfg_;
  broker::ServiceOptions bo_;
  std::string store_;
  std::shared_ptr<SystemServices> set_;
  std::shared_ptr<api::Dashboard> dashboard_;
  std::string url_;
};

const char* kWaiting = "(.data.queues.channelsList // []) | sort_by(.name) | map({(.name): .outgoing.waiting}) | add";

TEST_F(DashboardNode, FirstStartActionsDeletesAndCharts) {
  // Until the first tick (5 s after the start) there is no cluster view.
  EXPECT_EQ(Get("/api/cluster-snapshot"), R"({"error":false,"error_string":"","data":null})"
                                          "\n");
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"type":"no_such_action","data":{}})", R"({"error":true,"error_string":"unknown action type: no_such_action","data":null})"},
      {"not json", R"({"error":true,"error_string":"invalid JSON text","data":null})"},
      {"", R"({"error":true,"error_string":"unknown action type: ","data":null})"},
      {R"({"type":"create_channel","data":{"type":"events","name":"made"}})", R"({"error":false,"error_string":"","data":null})"},
      {R"({"type":"send_pubsub_message","data":{"channel":"news","body":{"a":1},"isEvents":true}})",
       R"({"error":false,"error_string":"","data":null})"},
      {R"({"type":"delete_channel","data":{"type":"queues"}})", R"({"error":true,"error_string":"channel not set","data":null})"},
      {R"({"type":"get_charts_array","data":{"channel":"queues/unknown","time_range":"1h","time_zone":0}})",
       R"({"error":false,"error_string":"","data":{"incomingMessages":{"labels":[],"data":[]},"incomingVolume":{"labels":[],"data":[]},"outgoingMessages":{"labels":[],"data":[]},"outgoingVolume":{"labels":[],"data":[]}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Act(c.body), c.want + "\n") << c.body;

  for (int i = 0; i < 5; i++) ASSERT_EQ(SendQueue("q5"), "false\n");
  ASSERT_EQ(SendQueue("refused"), "false\n");
  // The waiting count comes from the queue statistics, in the node's
  // snapshot and in the cluster view.
  ASSERT_TRUE(Eventually("/api/cluster-snapshot", kWaiting, R"({"q5":5,"refused":1})"));
  EXPECT_EQ(Get("/api/snapshot", kWaiting), R"({"q5":5,"refused":1})"
                                            "\n");
  EXPECT_EQ(Get("/api/cluster-snapshot", "[.data.pubsub.channelsList[].name] | sort"), R"(["made","news"])"
                                                                                         "\n");

  // Traffic between two views goes into the chart buckets.
  ASSERT_EQ(SendQueue("q5"), "false\n");
  ASSERT_TRUE(Eventually("/api/last-diff", R"(.data | has("queues/q5"))", "true"));
  EXPECT_EQ(Act(R"({"type":"get_charts_array","data":{"channel":"queues/q5","time_range":"1h","time_zone":0}})",
                ".data.incomingMessages.data | map(tonumber) | add"),
            "1\n");

  // A delete is answered by this node (the master) after its next tick and
  // clears the views, the metrics and the chart buckets.
  auto t0 = base::Now();
  EXPECT_EQ(Act(R"({"type":"delete_channel","data":{"type":"queues","channel":"q5"}})"),
            R"({"error":false,"error_string":"","data":null})"
            "\n");
  EXPECT_LT(base::Now() - t0, std::chrono::seconds(7));
  EXPECT_EQ(Get("/api/cluster-snapshot", "[.data.queues.channelsList[].name]"), R"(["refused"])"
                                                                                 "\n");
  EXPECT_EQ(Get("/api/snapshot", "[.data.queues.channelsList[].name]"), R"(["refused"])"
                                                                         "\n");
  EXPECT_EQ(Get("/api/last-diff", R"(.data | has("queues/q5"))"), "false\n");
  EXPECT_EQ(Shell("curl -s '" + url_ + "/metrics' | grep -c 'channel=\"q5\"'"), "0\n");
  EXPECT_FALSE(StoredQueues().contains("q5")) << "the stored queue goes too";
  // A channel never stored (only made from the dashboard) has nothing to
  // delete in the broker: success.
  EXPECT_EQ(Act(R"({"type":"delete_channel","data":{"type":"events","channel":"made"}})", ".error"), "false\n");

  // The broker's refusal reaches the caller.
  EXPECT_EQ(Act(R"({"type":"delete_channel","data":{"type":"queues","channel":"refused"}})"),
            R"({"error":true,"error_string":"delete channel request failed: error deleting channel refused: channel busy","data":null})"
            "\n");
}

// A snapshot of another node as its snapshot event carries it.
pb::EventReceive OtherNode(int64_t time, const std::string& version, const std::string& queue, int64_t lastSeen) {
  papi::Snapshot s = papi::NewSnapshot();
  s.Time = time;
  s.Host = "x-other";
  papi::System sys = papi::NewSystem();
  sys.Hostname = "x-other";
  sys.Version = version;
  s.SetSystem(sys);
  papi::EntitiesGroup channels = papi::NewEntitiesGroup();
  papi::Entity e = papi::NewEntity("queues", queue);
  e.LastSeen = lastSeen;
  e.In.LastSeen = lastSeen;
  channels.AddEntity("queues", e);
  s.SetChannelEntities(channels).SetClientsEntities(papi::NewEntitiesGroup());
  pb::EventReceive ev;
  ev.Body = pb::Bytes(papi::ToJSON(std::map<std::string, papi::Snapshot>{{"x-other", s}}));
  return ev;
}

TEST_F(DashboardNode, SnapshotExchangeAndIdleQueueCleanUp) {
  const int64_t later = papi::NowMs() + 2 * 3'600'000;  // the injected clock: two hours on
  // Received snapshots: an equal time keeps the stored one, a larger one
  // replaces it.
  const int64_t t = papi::NowMs();
  dashboard_->onSnapshotEventReceived(OtherNode(t, "v1", "used-elsewhere", later - 60'000));
  dashboard_->onSnapshotEventReceived(OtherNode(t, "v2", "used-elsewhere", later - 60'000));
  pb::EventReceive bad;
  bad.Body = pb::Bytes("{not json");
  dashboard_->onSnapshotEventReceived(bad);
  const char* version = R"(.data.hostsInfo | map({(.host): .version}) | add | .["x-other"])";
  ASSERT_TRUE(Eventually("/api/cluster-snapshot", version, R"("v1")"));
  dashboard_->onSnapshotEventReceived(OtherNode(t + 1, "v3", "used-elsewhere", later - 60'000));
  ASSERT_TRUE(Eventually("/api/cluster-snapshot", version, R"("v3")"));
  // The node's own events coming back are left undecoded, but only a body
  // it published itself: one that only carries its host name still counts.
  auto own = OtherNode(t + 2, "v4", "used-elsewhere", later - 60'000);
  own.Metadata = config::GetHostname();
  dashboard_->onSnapshotEventReceived(own);
  ASSERT_TRUE(Eventually("/api/cluster-snapshot", version, R"("v4")"));

  // Three idle queues: one holds 3 messages, one is empty, one is empty here
  // but was used through the other node within the hour.
  for (int i = 0; i < 3; i++) ASSERT_EQ(SendQueue("three-waiting"), "false\n");
  for (const char* q : {"empty", "used-elsewhere"}) {
    ASSERT_EQ(SendQueue(q), "false\n");
    ASSERT_EQ(Act(std::string(R"({"type":"receive_queue_messages","data":{"channel":")") + q + R"(","count":1}})",
                  ".data | length"),
              "1\n");
  }
  ASSERT_TRUE(Eventually("/api/snapshot",
                         "[(.data.queues.channelsList // [])[] | select(.name != \"q5\" and .name != \"refused\")] | "
                         "sort_by(.name) | map({(.name): .outgoing.waiting}) | add",
                         R"({"empty":0,"three-waiting":3,"used-elsewhere":0})"));
  // Judged now, nothing is idle.
  dashboard_->cleanInactiveQueueChannels(base::Context::Background(), papi::NowMs());
  EXPECT_EQ(StoredQueues(), (std::set<std::string>{"empty", "three-waiting", "used-elsewhere"}));
  dashboard_->cleanInactiveQueueChannels(base::Context::Background(), later);
  for (int i = 0; i < 50 && StoredQueues().contains("empty"); i++) base::SleepFor(std::chrono::milliseconds(200));
  EXPECT_EQ(StoredQueues(), (std::set<std::string>{"three-waiting", "used-elsewhere"}));

  // Cluster requests as other nodes send them.
  struct Req {
    std::string metadata;
    std::map<std::string, std::string> tags;
    std::string error;
  } refused[] = {
      {"rename-channel", {}, "unknown metadata: rename-channel"},
      {"delete-channel", {{"channel", "x"}}, "missing channel_type tag"},
      {"delete-channel", {{"channel_type", "queues"}}, "missing channel tag"},
      {"create-channel", {{"channel_type", "events"}, {"channel", "x"}}, "missing client_id tag"},
      {"list-channels", {}, "missing channel_type tag"},
  };
  auto request = [](const std::string& metadata, const std::map<std::string, std::string>& tags) {
    pb::Request r;
    r.Metadata = metadata;
    for (const auto& [k, v] : tags) r.Tags[k] = v;
    return r;
  };
  for (const auto& c : refused) {
    auto r = dashboard_->onRequestsReceived(request(c.metadata, c.tags));
    ASSERT_FALSE(r) << c.metadata;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // The master lists the channels of the cluster view by a regular
  // expression; one that does not compile lists none.
  auto names = [&](const std::map<std::string, std::string>& tags) {
    auto r = dashboard_->onRequestsReceived(request("list-channels", tags));
    std::set<std::string> out;
    if (!r || !*r || !(*r)->Executed) return std::set<std::string>{"(no answer)"};
    for (const auto& c : json::parse(std::string((*r)->Body))) out.insert(c["name"].get<std::string>());
    return out;
  };
  // The list comes from the cluster view, which a tick builds: wait until it
  // has caught up with the queues made above.
  ASSERT_TRUE(Eventually("/api/cluster-snapshot",
                         "[(.data.queues.channelsList // [])[] | select(.name == \"three-waiting\")] | length", "1"));
  EXPECT_EQ(names({{"channel_type", "queues"}, {"channel_search", "^three"}}), std::set<std::string>{"three-waiting"});
  EXPECT_EQ(names({{"channel_type", "queues"}, {"channel_search", "("}}), std::set<std::string>{});
  EXPECT_EQ(names({{"channel_type", "nothing"}}), std::set<std::string>{});
}

// A dashboard service without brokers (its start stops at the in-process
// client, with the database open and no loop), on a store of its own named
// after its host.
struct Brokerless {
  explicit Brokerless(const std::string& host)
      : e(metrics::InitExporter(base::Context::Background(), 0)),
        cfg(std::make_shared<config::Config>(config::GetDefaultConfig())),
        store("dashboard-" + host + "-" + std::to_string(::getpid())) {
    cfg->Host = host;
    cfg->Store.StorePath = store;
    std::filesystem::remove_all(store);
  }
  ~Brokerless() { std::filesystem::remove_all(store); }
  std::shared_ptr<api::Dashboard> Start() const {
    api::DashboardOptions o;
    o.settle = std::chrono::milliseconds(0);
    auto d = std::make_shared<api::Dashboard>(cfg, nullptr, pkg::logging::Logger{}, o);
    (void)d->Init(base::Context::Background(), nullptr, nullptr);
    return d;
  }
  std::shared_ptr<metrics::Exporter> e;
  std::shared_ptr<config::Config> cfg;
  const std::string store;
};

// The bucket saves that end a tick: new traffic always reaches the
// database, after a tick that wrote nothing too.
TEST(DashboardBuckets, ChangedMapsAreSaved) {
  Brokerless svc("buckets-test");
  auto& e = svc.e;
  const std::string& store = svc.store;
  const metrics::Labels l{"c1", "queues", "send", "bucket-q"};
  // Traffic moves the last-seen time on: a snapshot merged onto the stored
  // base takes only what is newer than the base.
  int64_t seen = papi::NowMs();
  e->lastSeenCollector().set(l, static_cast<double>(seen));
  // The messages of the channel and of its client in the stored maps.
  auto stored = [&]() -> std::pair<int64_t, int64_t> {
    papi::DB db;
    if (auto err = db.Init(store + "/buckets-test")) return {-1, -1};
    auto sum = [](const base::Result<pkg::timebucket::TimeBucketsMap>& m, const std::string& key) -> int64_t {
      if (!m || !m->Channels.contains(key)) return -1;
      int64_t n = 0;
      for (const auto& it : m->Channels.at(key).BackupData.at(0).ExportedItems) n += it.InMessages;
      return n;
    };
    return {sum(db.GetTimeBucketsChannelsMap(), "queues/bucket-q"),
            sum(db.GetTimeBucketsClientsMap(), "queues/bucket-q/c1")};
  };
  auto run = [&](const std::vector<int>& sends) {
    auto d = svc.Start();
    for (int n : sends) {
      if (n) {
        e->messagesCollector().add(l, n);
        e->lastSeenCollector().set(l, static_cast<double>(++seen));
      }
      d->saveAndPublishEntitiesGroup(base::Context::Background());
    }
    d->Close();
  };
  // The first tick makes the first view: the traffic after it is the diff.
  run({0, 5});
  EXPECT_EQ(stored(), std::make_pair(int64_t{5}, int64_t{5}));
  // A restart: the counters start again on top of the stored base; the
  // loaded maps are saved unchanged, then left alone, then changed.
  auto drop = [&] {
    e->messagesCollector().vec()->DeletePartialMatch({{"channel", "bucket-q"}});
    e->lastSeenCollector().vec()->DeletePartialMatch({{"channel", "bucket-q"}});
  };
  drop();
  e->lastSeenCollector().set(l, static_cast<double>(++seen));
  run({0, 0, 3});
  EXPECT_EQ(stored(), std::make_pair(int64_t{8}, int64_t{8}));
  drop();
}

// Ticks on a service without brokers: while the exporter's rows stand, a
// tick takes the last snapshot's groups and topology (same content number,
// equal groups) and the database keeps what it holds; a changed value, a new
// channel and a removed one each reach the next snapshot, and the store
// holds the last tick's groups whether that tick wrote them or not.
TEST(DashboardTicks, StandingRowsKeepTheSnapshotChangesReachIt) {
  Brokerless svc("ticks-test");
  auto& e = svc.e;
  const std::string& store = svc.store;
  const metrics::Labels a{"c1", "events", "send", "tick-a"}, b{"c2", "events", "receive", "tick-b"};
  auto groupsOf = [](const papi::Snapshot& s) {
    return papi::ToJSON(s.Entities.at("channels")) + papi::ToJSON(s.Entities.at("clients")) + papi::ToJSON(*s.Topology);
  };
  auto stored = [&] {
    papi::DB db;
    if (auto err = db.Init(store + "/ticks-test")) return std::string("no store");
    auto g = db.GetLastEntities();
    auto t = db.GetLastTopology();
    if (!g || !t) return std::string("nothing stored");
    return papi::ToJSON(g->at("channels")) + papi::ToJSON(g->at("clients")) + papi::ToJSON(*t);
  };
  auto messagesOf = [](papi::Snapshot s, const std::string& ch) -> int64_t {
    const papi::Entity* en = s.Entities.at("channels").GetEntity("events", ch);
    return en ? en->In.Messages + en->Out.Messages : -1;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool same;                      // as the tick before
    int64_t messagesA, messagesB;  // -1: no entity
  };
  const Step nothing{"nothing", [] {}, true, -2, -2};  // figures as before
  const Step moved{"a count moved", [&] { e->messagesCollector().add(a, 3); }, false, 5, -1};
  const Step added{"a new channel", [&] {
                     e->lastSeenCollector().set(b, static_cast<double>(papi::NowMs()));
                     e->messagesCollector().add(b, 1);
                   }, false, 5, 1};
  const Step removed{"a channel removed", [&] { e->deleteChannel("events", "tick-b"); }, false, 5, -1};
  const std::vector<Step> runs[] = {
      {nothing, moved},
      {nothing, nothing, moved, nothing, nothing},
      {moved, added, nothing, removed, nothing},
  };
  base::Context bg = base::Context::Background();
  for (size_t r = 0; r < std::size(runs); ++r) {
    std::filesystem::remove_all(store);
    for (const char* ch : {"tick-a", "tick-b"}) e->deleteChannel("events", ch);
    e->lastSeenCollector().set(a, static_cast<double>(papi::NowMs()));
    e->messagesCollector().add(a, 2);
    auto d = svc.Start();
    d->saveAndPublishEntitiesGroup(bg);
    uint64_t content = 0;
    auto first = d->getCurrentSnapshot(bg, &content);
    ASSERT_TRUE(first.has_value());
    uint64_t last = content;
    std::string lastGroups = groupsOf(**first);
    int64_t lastA = messagesOf(**first, "tick-a"), lastB = messagesOf(**first, "tick-b");
    EXPECT_EQ(lastA, 2);
    for (const auto& st : runs[r]) {
      st.change();
      d->saveAndPublishEntitiesGroup(bg);
      auto s = d->getCurrentSnapshot(bg, &content);
      ASSERT_TRUE(s.has_value()) << st.what;
      EXPECT_EQ(content == last, st.same) << "run " << r << ": " << st.what;
      EXPECT_EQ(messagesOf(**s, "tick-a"), st.messagesA == -2 ? lastA : st.messagesA) << r << ": " << st.what;
      EXPECT_EQ(messagesOf(**s, "tick-b"), st.messagesB == -2 ? lastB : st.messagesB) << r << ": " << st.what;
      if (st.same) EXPECT_EQ(groupsOf(**s), lastGroups) << r << ": " << st.what;
      last = content;
      lastGroups = groupsOf(**s);
      lastA = messagesOf(**s, "tick-a");
      lastB = messagesOf(**s, "tick-b");
    }
    d->Close();
    EXPECT_EQ(stored(), lastGroups) << "run " << r;
  }
  for (const char* ch : {"tick-a", "tick-b"}) e->deleteChannel("events", ch);
}

// Ticks whose snapshot stands make no cluster view of their own: a reader
// gets one made from the last of them, with that tick's host row and the
// snapshot's channels, and a change after standing ticks reaches the view
// and the channel's traffic.
TEST(DashboardTicks, StandingTicksLeaveTheViewToItsReader) {
  Brokerless svc("view-test");
  auto& e = svc.e;
  const metrics::Labels a{"c1", "events", "send", "view-a"};
  e->lastSeenCollector().set(a, static_cast<double>(papi::NowMs()));
  e->messagesCollector().add(a, 2);
  base::Context bg = base::Context::Background();
  auto d = svc.Start();
  auto view = [&] { return json::parse(d->ClusterViewJSON()); };
  auto messagesIn = [](const json& v) -> int64_t {
    for (const auto& c : v["pubsub"]["channelsList"])
      if (c["name"] == "view-a") return c["incoming"]["messages"].get<int64_t>();
    return -1;
  };
  auto traffic = [&] {
    int64_t n = 0;
    for (const auto& m : d->getChartsArrayDataForChannels("events/view-a", "1h", 0).IncomingMessages.Data)
      n += std::stoll(m);
    return n;
  };
  d->saveAndPublishEntitiesGroup(bg);
  const json first = view();
  EXPECT_EQ(messagesIn(first), 2);
  // The host row tells the time of its snapshot to the second.
  base::SleepFor(std::chrono::milliseconds(1100));
  d->saveAndPublishEntitiesGroup(bg);
  d->saveAndPublishEntitiesGroup(bg);
  const json standing = view();
  EXPECT_NE(standing["hostsInfo"][0]["lastUpdate"], first["hostsInfo"][0]["lastUpdate"]);
  EXPECT_EQ(standing["pubsub"]["channels"], first["pubsub"]["channels"]);
  EXPECT_EQ(messagesIn(standing), 2);
  EXPECT_EQ(view(), standing) << "a second reader gets the same view";
  // Standing ticks again, not read, then a change.
  d->saveAndPublishEntitiesGroup(bg);
  d->saveAndPublishEntitiesGroup(bg);
  e->messagesCollector().add(a, 3);
  e->lastSeenCollector().set(a, static_cast<double>(papi::NowMs()));
  d->saveAndPublishEntitiesGroup(bg);
  EXPECT_EQ(messagesIn(view()), 5);
  EXPECT_EQ(traffic(), 3);
  d->saveAndPublishEntitiesGroup(bg);
  EXPECT_EQ(messagesIn(view()), 5);
  EXPECT_EQ(traffic(), 3) << "a standing tick adds no traffic";
  d->Close();
  e->deleteChannel("events", "view-a");
}

}  // namespace
}  // namespace torvan::services
