/*
 * Checks the statistics from the JSON text up to the broker service. One fixture page, kPage,
 * feeds the conversion and filter tests and is also served over HTTP for the service test, so a
 * change to it shifts expected numbers in several places. Calc is tested on its own with a table
 * of sequences and clients, and the decoder with small inline pages. The last two tests call the
 * service against a local web server and against a port where nothing listens.
 */
#include "services/broker/stats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "services/broker/broker.h"
#include "services/broker/testing.h"

namespace torvan::services::broker {
namespace {

namespace fs = std::filesystem;

// A channel page as the streaming server writes it, sorted by name.
constexpr const char* kPage = R"({
  "cluster_id": "torvan", "server_id": "S1", "now": "2026-01-02T03:04:05Z",
  "offset": 0, "limit": 100000, "count": 9, "total": 9,
  "channels": [
    {"name": "_EVENTS_STORE_.es1", "msgs": 3, "bytes": 30, "first_seq": 1, "last_seq": 3,
     "subscriptions": [{"client_id": "c9", "inbox": "i", "ack_inbox": "a", "queue_name": "", "is_durable": false,
                        "is_offline": false, "max_inflight": 1, "ack_wait": 30, "last_sent": 3,
                        "pending_count": 0, "is_stalled": false}]},
    {"name": "_QUEUES_.QUEUE_1", "msgs": 10, "bytes": 100, "first_seq": 1, "last_seq": 10,
     "subscriptions": [
       {"client_id": "c1", "inbox": "i1", "ack_inbox": "a1", "queue_name": "q1:grp", "is_durable": true,
        "is_offline": false, "max_inflight": 10, "ack_wait": 30, "last_sent": 6, "pending_count": 2,
        "is_stalled": true},
       {"client_id": "plain", "inbox": "i2", "ack_inbox": "a2", "queue_name": "", "is_durable": false,
        "is_offline": false, "max_inflight": 10, "ack_wait": 30, "last_sent": 10, "pending_count": 7,
        "is_stalled": false}]},
    {"name": "_QUEUES_._QUEUES_.x", "msgs": 1, "bytes": 1, "first_seq": 4, "last_seq": 4},
    {"name": "_QUEUES_.a", "msgs": 2, "bytes": 20, "first_seq": 3, "last_seq": 4, "subscriptions": []},
    {"name": "_QUEUES_.b", "msgs": 1, "bytes": 10, "first_seq": 1, "last_seq": 1, "subscriptions": null},
    {"name": "_QUEUES_.gone", "msgs": 0, "bytes": 0, "first_seq": 5, "last_seq": 4, "subscriptions": []},
    {"name": "_QUEUES_.never", "msgs": 0, "bytes": 0, "first_seq": 0, "last_seq": 0,
     "subscriptions": [{"client_id": "c2", "queue_name": "g", "is_offline": true, "last_sent": 0,
                        "pending_count": 0, "is_stalled": false}]},
    {"name": "_QUEUE_DELAY_", "msgs": 5, "bytes": 50, "first_seq": 1, "last_seq": 5},
    {"name": "a_QUEUES_.b", "msgs": 1, "bytes": 1, "first_seq": 1, "last_seq": 1}
  ]})";

// Names in record order, so that one comparison checks both the selection and the order.
std::vector<std::string> Names(const Queues& q) {
  std::vector<std::string> out;
  for (auto& e : q.queues) out.push_back(e.Name);
  return out;
}

// Returns a pointer into `q`, valid while that record lives and its list is unchanged, or null
// when no queue has the name.
const Queue* Find(const Queues& q, const std::string& name) {
  for (auto& e : q.queues)
    if (e.Name == name) return &e;
  return nullptr;
}

TEST(ChannelStats, ConvertsQueuesOfThePage) {
  auto page = DecodeChannels(std::string_view(kPage));
  // Stops the test here on failure, since the lines below dereference the page.
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->cluster_id, "torvan");
  EXPECT_EQ(page->total, 9);

  Queues q = ConvertChannels(*page, kQueuesPrefix);
  // Only names starting with the prefix; only the leading prefix is removed;
  // the emptied channel "gone" is left out; the page order is kept.
  EXPECT_EQ(Names(q), (std::vector<std::string>{"QUEUE_1", "_QUEUES_.x", "a", "b", "never"}));
  EXPECT_EQ(q.TotalQueues, 5);

  const Queue* q1 = Find(q, "QUEUE_1");
  ASSERT_NE(q1, nullptr);
  EXPECT_EQ(q1->Messages, 10);
  EXPECT_EQ(q1->Bytes, 100);
  EXPECT_EQ(q1->Sent, 10);
  EXPECT_EQ(q1->Delivered, 4);  // sent 6, of which 2 still unacknowledged
  // Last 10 plus pending 2 less last_sent 6. The plain subscription's pending 7 and last_sent 10
  // play no part.
  EXPECT_EQ(q1->Waiting, 6);
  EXPECT_EQ(q1->Subscribers, 1);  // the subscription without a queue group is not a client
  ASSERT_EQ(q1->clients.size(), 1u);
  EXPECT_EQ(q1->clients[0].ClientId, "c1");
  EXPECT_TRUE(q1->clients[0].Active);
  EXPECT_TRUE(q1->clients[0].IsStalled);
  EXPECT_EQ(q1->clients[0].Pending, 2);

  // Unlike "gone" (first 5, last 4), this channel has first = last = 0, so ConvertChannels keeps
  // it and Calc gives it zero counters.
  const Queue* never = Find(q, "never");
  ASSERT_NE(never, nullptr);
  EXPECT_EQ(never->Sent, 0);
  EXPECT_EQ(never->Waiting, 0);
  EXPECT_EQ(never->Delivered, 0);
  EXPECT_EQ(never->Subscribers, 0);  // an offline group reads nothing
  EXPECT_FALSE(never->clients[0].Active);

  // Totals: QUEUE_1 10/6/4, x 1/1/0, a 2/2/0, b 1/1/0, never 0/0/0.
  EXPECT_EQ(q.Sent, 14);
  EXPECT_EQ(q.Waiting, 10);
  EXPECT_EQ(q.Delivered, 4);

  // With the engine's readers, Subscribers is theirs.
  Queues counted = ConvertChannels(*page, kQueuesPrefix, [](std::string_view name) { return name == "a" ? 3 : 0; });
  // The callback is given the name without the prefix, which is why it can compare with "a".
  EXPECT_EQ(Find(counted, "a")->Subscribers, 3);
  // The page has c1 online here, but the callback's 0 replaces that count. Delivered still comes
  // from the page's clients.
  EXPECT_EQ(Find(counted, "QUEUE_1")->Subscribers, 0);
  EXPECT_EQ(Find(counted, "QUEUE_1")->Delivered, 4);

  Queues es = ConvertChannels(*page, kEventsStorePrefix);
  EXPECT_EQ(Names(es), std::vector<std::string>{"es1"});
  // With no clients all of 3 - 1 + 1 messages wait.
  EXPECT_EQ(es.queues[0].Waiting, 3);  // its subscriber is not a queue group
}

TEST(ChannelStats, Calc) {
  // Clients in the table are written in field order: id, active, last sequence sent, stalled,
  // pending. So {"c", true, 6, false, 2} is an online member sent up to 6 with 2 unacknowledged.
  struct Case {
    const char* what;
    int64_t msgs, first, last;
    std::vector<Client> clients;
    int64_t sent, waiting, delivered;
    int subscribers;
  };
  std::vector<Case> cases = {
      {"no clients", 10, 1, 10, {}, 10, 10, 0, 0},
      {"one client", 10, 1, 10, {{"c", true, 6, false, 2}}, 10, 6, 4, 1},
      {"two members of the group count its messages once", 10, 1, 10,
       {{"c", true, 6, false, 2}, {"d", true, 8, false, 1}}, 10, 5, 5, 2},
      {"offline group: what it handed out unacknowledged still waits", 3, 1, 3, {{"c", false, 3, false, 3}}, 3, 3, 0, 0},
      {"offline group after acknowledged reads", 3, 1, 3, {{"c", false, 2, false, 0}}, 3, 1, 2, 0},
      {"client behind the first sequence", 6, 5, 10, {{"c", true, 3, false, 0}}, 6, 7, 0, 1},
      {"client past the last sequence: pending not added", 1, 10, 10, {{"c", true, 12, false, 4}}, 1, -2, 1, 1},
      {"all messages gone", 0, 5, 4, {{"c", true, 4, false, 0}}, 0, 0, 0, 0},
      {"never used", 0, 0, 0, {}, 0, 0, 0, 0},
      {"one message at sequence 0 is not the never-used case", 1, 0, 0, {}, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh queue per case, filled only with what Calc reads; name and bytes have no influence.
    Queue q;
    q.Messages = c.msgs;
    q.FirstSequence = c.first;
    q.LastSequence = c.last;
    q.clients = c.clients;
    q.Calc();
    // The case's text is printed on a mismatch, as the line number alone would not tell which row
    // failed.
    EXPECT_EQ(q.Sent, c.sent) << c.what;
    EXPECT_EQ(q.Waiting, c.waiting) << c.what;
    // The clamp shows in the client behind the first sequence: Waiting is 10 + 0 - 3 = 7, Sent
    // less Waiting is -1, and Delivered stays at 0.
    EXPECT_EQ(q.Delivered, c.delivered) << c.what;
    EXPECT_EQ(q.Subscribers, c.subscribers) << c.what;
  }
}

TEST(ChannelStats, Filter) {
  auto page = DecodeChannels(std::string_view(kPage));
  ASSERT_TRUE(page);
  Queues all = ConvertChannels(*page, kQueuesPrefix);

  Queues same = all.Filter("");
  EXPECT_EQ(Names(same), Names(all));
  // Equal because an empty list copies the whole record; a filter with names stamps the current
  // time instead.
  EXPECT_EQ(same.Now, all.Now);

  EXPECT_EQ(Names(all.Filter("b;a")), (std::vector<std::string>{"a", "b"}));  // statistics order
  Queues twice = all.Filter("a;a");
  EXPECT_EQ(Names(twice), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(twice.TotalQueues, 2);
  // Queue "a" holds sequences 3 to 4, so Sent is 2, and its second copy is added to the totals
  // again.
  EXPECT_EQ(twice.Sent, 4);
  EXPECT_EQ(twice.Waiting, 4);
  // "A" and "queue_1" differ in case and " a" has a leading space, so none of them matches.
  EXPECT_TRUE(all.Filter("A; a;queue_1;missing").queues.empty());  // exact, untrimmed
  Queues one = all.Filter("QUEUE_1;");
  // The trailing ";" adds an empty item, which equals no queue name on this page.
  EXPECT_EQ(Names(one), std::vector<std::string>{"QUEUE_1"});
  // The totals are built anew from the picked queue: 10 sent less 6 waiting.
  EXPECT_EQ(one.Delivered, 4);
}

TEST(ChannelStats, DecodeErrors) {
  // Fails in the parser itself, while most cases below are well-formed JSON that the reader
  // rejects by shape.
  EXPECT_FALSE(DecodeChannels(std::string_view("{")));
  EXPECT_FALSE(DecodeChannels(std::string_view("[]")));
  // "channels" is known as a list, so an object in its place is a type error and is not skipped.
  EXPECT_FALSE(DecodeChannels(std::string_view(R"({"channels": {"a": 1}})")));
  EXPECT_FALSE(DecodeChannels(std::string_view(R"({"channels": [{"name": "x", "msgs": "many"}]})")));
  // A bare number inside the list is refused, as its elements must be objects.
  EXPECT_FALSE(DecodeChannels(std::string_view(R"({"channels": [5]})")));
  EXPECT_FALSE(DecodeChannels(std::string_view(R"({"channels": [{"subscriptions": [{"last_sent": "x"}]}]})")));
  EXPECT_FALSE(DecodeChannels(std::string_view(R"({"total": true})")));
  // A scalar at the top level arrives while the frame stack is still empty, which the reader
  // reports as not being an object.
  EXPECT_FALSE(DecodeChannels(std::string_view("7")));
  // Null is accepted even for a list and leaves it empty.
  auto empty = DecodeChannels(std::string_view(R"({"channels": null})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->channels.empty());

  // Fields that are not used are skipped whatever their shape, nulls keep
  // the defaults, and the keys of skipped values do not leak into fields.
  auto skipped = DecodeChannels(std::string_view(R"({
    "now": "2026", "extra": {"channels": [{"name": "inner"}], "total": 99}, "total": 1,
    "channels": [{"name": "_QUEUES_.a", "msgs": null, "first_seq": 2, "last_seq": 3, "more": [[1], {"msgs": 8}],
                  "subscriptions": [{"queue_name": "g", "last_sent": 3, "inbox": {"x": [1, 2]}, "pending_count": 1}]}]})"));
  ASSERT_TRUE(skipped) << skipped.error().Text();
  // The 99 sits inside the skipped "extra" object; the reader is back at the root frame when it
  // meets the real total.
  EXPECT_EQ(skipped->total, 1);
  // The "inner" channel inside "extra" must not be appended.
  ASSERT_EQ(skipped->channels.size(), 1u);
  EXPECT_EQ(skipped->channels[0].name, "_QUEUES_.a");
  // Null keeps the default 0, and the 8 lies in the skipped "more" array.
  EXPECT_EQ(skipped->channels[0].msgs, 0);
  EXPECT_EQ(skipped->channels[0].first_seq, 2);
  ASSERT_EQ(skipped->channels[0].subscriptions.size(), 1u);
  EXPECT_EQ(skipped->channels[0].subscriptions[0].last_sent, 3);
  // Comes after the skipped "inbox" object, so it shows that the subscription's frame is current
  // again once that object closes.
  EXPECT_EQ(skipped->channels[0].subscriptions[0].pending_count, 1);
}

TEST(ChannelStats, JsonForm) {
  Queues q;
  // The 5 nanoseconds check that the fraction is padded with zeros to nine digits.
  q.Now = base::WallTime(std::chrono::seconds(1767323045) + std::chrono::nanoseconds(5));
  Queue e;
  e.Name = "a";
  // Added so that the check for a missing "clients" key below has a client that could show up.
  e.clients.push_back({"c", true, 1, false, 0});
  // Calc was not run, so the counters are 0 in the expected JSON.
  q.Add(e);
  nlohmann::json j = q;
  EXPECT_EQ(j["now"], "2026-01-02T03:04:05.000000005Z");
  EXPECT_EQ(j["total_queues"], 1);
  ASSERT_EQ(j["queues"].size(), 1u);
  EXPECT_EQ(j["queues"][0]["name"], "a");
  EXPECT_FALSE(j["queues"][0].contains("clients"));
  // ordered_json keeps insertion order, so this fixes the order in which to_json writes the
  // members.
  EXPECT_EQ(nlohmann::ordered_json(q.queues[0]).dump(),
            R"({"name":"a","messages":0,"bytes":0,"first_sequence":0,"last_sequence":0,"sent":0,"subscribers":0,)"
            R"("waiting":0,"delivered":0})");
  nlohmann::ordered_json o = q;
  EXPECT_EQ(o.begin().key(), "now");
  // Plain nlohmann::json sorts its keys, hence the alphabetical order here.
  EXPECT_EQ(nlohmann::json(q.queues[0].clients[0]).dump(),
            R"({"active":true,"client_id":"c","is_stalled":false,"last_sequence_sent":1,"pending":0})");
}

// The service reads the page from the monitoring port on the loopback
// interface; a fixture page stands in for the streaming server.
TEST(ChannelStats, ServiceReadsTheMonitoringPage) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("broker-stats-" + std::to_string(::getpid()));
  fs::create_directories(dir / "streaming");
  // The temporary stream is closed at the end of the statement, so the page is completely written
  // before the server starts. Its path under `dir` matches the URL path "/streaming/channelsz".
  std::ofstream(dir / "streaming" / "channelsz") << kPage;
  std::ofstream(dir / "bad") << "{";
  testing::PythonServer web(dir.string());
  ASSERT_TRUE(web.ok()) << "python3 -m http.server did not start";
  testing::LogCapture logs;

  config::BrokerConfig cfg;
  // Points the service at the fixture server in place of a streaming server.
  cfg.MonitoringPort = web.port();
  Service svc(cfg, logs.Logger(), nullptr);
  auto q = svc.GetQueues(base::Context::Background());
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(Names(*q), (std::vector<std::string>{"QUEUE_1", "_QUEUES_.x", "a", "b", "never"}));
  // The same page serves both calls; only the prefix of the selected channels differs.
  auto es = svc.GetEventsStores(base::Context::Background());
  ASSERT_TRUE(es) << es.error().Text();
  EXPECT_EQ(Names(*es), std::vector<std::string>{"es1"});

  // A page that does not decode is an error.
  fs::remove(dir / "streaming" / "channelsz");
  // copy_file without options fails if the target exists, so the good page is removed first.
  fs::copy_file(dir / "bad", dir / "streaming" / "channelsz");
  EXPECT_FALSE(svc.GetQueues(base::Context::Background()));
  // A missing page (404) is an error.
  fs::remove(dir / "streaming" / "channelsz");
  auto missing = svc.GetQueues(base::Context::Background());
  ASSERT_FALSE(missing);
  // The status code has to appear in the error text, which tells this failure apart from a page
  // that does not decode.
  EXPECT_NE(missing.error().Text().find("404"), std::string::npos) << missing.error().Text();
  // An ended context is an error before any request.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(svc.GetQueues(ctx));
  fs::remove_all(dir);
}

TEST(ChannelStats, ServiceWithoutStreamingServer) {
  // A port nobody listens on: bind one, note it, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value initialisation leaves the port at 0, which lets the system choose a free one on bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // getsockname reads back the chosen port and must run before the close, while the descriptor
  // still refers to the socket.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  testing::LogCapture logs;
  config::BrokerConfig cfg;
  // The address holds the port in network byte order, so it is converted for the config.
  cfg.MonitoringPort = ntohs(a.sin_port);
  Service svc(cfg, logs.Logger(), nullptr);
  // With nothing listening, both calls must return an error and not an empty record.
  EXPECT_FALSE(svc.GetQueues(base::Context::Background()));
  EXPECT_FALSE(svc.GetEventsStores(base::Context::Background()));
}

}  // namespace
}  // namespace torvan::services::broker
