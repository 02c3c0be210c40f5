/*
 * Checks the routing service through its public calls: which list each destination lands in and in
 * what order, which fields a copy carries, and that copies are independent of their source and of
 * each other. Sample messages are built with values that must change or disappear on the way, so a
 * plain pass-through would fail. The last test covers the choice of table source, using a
 * temporary file and a local address that does not answer, and the process-wide slot, which it
 * leaves empty.
 */
#include "services/routing/routing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace torvan::services::routing {
namespace {

using Tags = pb::Map<std::string, std::string>;

// With the default empty `data` no source is configured, which still gives a working service that
// handles plain and prefixed destinations.
std::shared_ptr<Service> NewService(const std::string& data = "") {
  config::Config cfg;
  cfg.Routing.Data = data;
  auto s = CreateRoutingService({}, cfg);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : nullptr;
}

// The routed tag starts as "false", so a copy that merely inherited its tags would fail
// ExpectTagged. The Channel is a decoy: the route string is passed separately and the copies must
// take their channels from it.
pb::Event SampleEvent(bool store = false) {
  pb::Event e;
  e.EventID = "ev-1";
  e.ClientID = "client";
  e.Channel = "ignored";
  e.Metadata = "meta";
  e.Body = std::string("body bytes");
  e.Store = store;
  e.Tags = Tags{{"k", "v"}, {std::string(kRoutedTag), "false"}};
  return e;
}

// Attributes, Topic and Partition are filled so that a test can see them left behind, while the
// four Policy limits have distinct values so that a mix-up between them shows.
pb::QueueMessage SampleQueueMessage() {
  pb::QueueMessage q;
  q.MessageID = "msg-1";
  q.ClientID = "client";
  q.Channel = "ignored";
  q.Metadata = "meta";
  q.Body = std::string("queue body");
  q.Tags = Tags{{"k", "v"}};
  q.Attributes = pb::QueueMessageAttributes{};
  q.Attributes->Sequence = 7;
  q.Policy = pb::QueueMessagePolicy{};
  q.Policy->ExpirationSeconds = 10;
  q.Policy->DelaySeconds = 2;
  q.Policy->MaxReceiveCount = 3;
  q.Policy->MaxReceiveQueue = "dlq";
  q.Topic = "t";
  q.Partition = 4;
  return q;
}

// Keeps the list order, so comparing the result also checks which destination comes first.
std::vector<std::string> Channels(const auto& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.Channel);
  return out;
}

// Checks both halves of the tag rule: the routed tag is set and an unrelated tag survives.
void ExpectTagged(const Tags& t) {
  EXPECT_EQ(t.at(std::string(kRoutedTag)), "true");
  EXPECT_EQ(t.at("k"), "v");
}

TEST(RoutingService, EventFanOut) {
  auto svc = NewService();
  const pb::Event in = SampleEvent();
  // One destination of each kind; the unprefixed "a" counts as an events destination because Store
  // is clear.
  auto rm = svc->CreateRouteMessages("a;events_store:s;queues:q", in);
  ASSERT_TRUE(rm) << rm.error().Text();
  EXPECT_EQ(Channels(rm->Events), std::vector<std::string>{"a"});
  EXPECT_EQ(Channels(rm->EventsStore), std::vector<std::string>{"s"});
  EXPECT_EQ(Channels(rm->QueueMessages), std::vector<std::string>{"q"});
  for (const auto* list : {&rm->Events, &rm->EventsStore})
    for (const auto& e : *list) {
      EXPECT_EQ(e.EventID, "ev-1");
      EXPECT_EQ(e.ClientID, "client");
      EXPECT_EQ(e.Metadata, "meta");
      EXPECT_EQ(e.Body, "body bytes");
      ExpectTagged(e.Tags);
    }
  EXPECT_FALSE(rm->Events[0].Store);
  EXPECT_TRUE(rm->EventsStore[0].Store);
  const pb::QueueMessage& q = rm->QueueMessages[0];
  EXPECT_EQ(q.MessageID, "ev-1");
  EXPECT_EQ(q.ClientID, "client");
  EXPECT_EQ(q.Body, "body bytes");
  // An event has no queue limits to pass on, so its queue copy must have no Policy at all rather
  // than one full of zeros.
  EXPECT_FALSE(q.Policy);
  EXPECT_FALSE(q.Attributes);
  ExpectTagged(q.Tags);
  EXPECT_EQ(in.Tags.at(std::string(kRoutedTag)), "false");  // the incoming message is untouched
}

TEST(RoutingService, OwnKindFirstAndRequired) {
  auto svc = NewService();
  // `store` selects the events or the events-store processing, and an empty `err` means the route
  // must succeed. The same "events_store:s" route fails for a plain event and succeeds for a
  // stored one.
  struct Case {
    std::string route;
    bool store;
    std::string err;
    std::vector<std::string> events, events_store;
  } cases[] = {
      {"events_store:s", false, "no valid events channel destination was found in routes", {}, {}},
      {"events_store:s", true, "", {}, {"s"}},
      {"events:e", true, "no valid events_store channel destination was found in routes", {}, {}},
      {"a;events:a", false, "", {"a", "a"}, {}},  // duplicates removed within a list only
      {"events:e1;d1;events:e2;d2", false, "", {"d1", "d2", "e1", "e2"}, {}},  // defaults first
      {"events:e1;d1;events_store:s", true, "", {"e1"}, {"d1", "s"}},
      {"route:nothing", false, "no valid events channel destination was found in routes", {}, {}},
      {";;", false, "no valid events channel destination was found in routes", {}, {}},
  };
  for (const auto& c : cases) {
    auto rm = svc->CreateRouteMessages(c.route, SampleEvent(c.store));
    if (!c.err.empty()) {
      ASSERT_FALSE(rm) << c.route;
      EXPECT_EQ(rm.error().Text(), c.err);
      // A failed result holds no lists, so the checks below apply to successful cases only.
      continue;
    }
    ASSERT_TRUE(rm) << c.route << ": " << rm.error().Text();
    EXPECT_EQ(Channels(rm->Events), c.events) << c.route;
    EXPECT_EQ(Channels(rm->EventsStore), c.events_store) << c.route;
  }
}

TEST(RoutingService, QueueMessageCopies) {
  auto svc = NewService();
  const pb::QueueMessage in = SampleQueueMessage();
  // The queue destinations are split around other kinds on purpose: q1 is unprefixed and q2
  // prefixed, and both must end up in QueueMessages with q1 first.
  auto rm = svc->CreateRouteMessages("events:e;q1;events_store:s;queues:q2", in);
  ASSERT_TRUE(rm) << rm.error().Text();
  EXPECT_EQ(Channels(rm->QueueMessages), (std::vector<std::string>{"q1", "q2"}));
  for (const auto& q : rm->QueueMessages) {
    EXPECT_EQ(q.MessageID, "msg-1");
    ASSERT_TRUE(q.Policy);
    EXPECT_EQ(q.Policy->ExpirationSeconds, 10);
    EXPECT_EQ(q.Policy->DelaySeconds, 2);
    EXPECT_EQ(q.Policy->MaxReceiveCount, 3);
    EXPECT_EQ(q.Policy->MaxReceiveQueue, "dlq");
    EXPECT_FALSE(q.Attributes);
    EXPECT_TRUE(q.Topic.empty());
    EXPECT_EQ(q.Partition, 0);
    ExpectTagged(q.Tags);
  }
  ASSERT_EQ(rm->Events.size(), 1u);
  ASSERT_EQ(rm->EventsStore.size(), 1u);
  EXPECT_EQ(rm->Events[0].EventID, "msg-1");
  EXPECT_FALSE(rm->Events[0].Store);
  EXPECT_TRUE(rm->EventsStore[0].Store);
  ExpectTagged(rm->EventsStore[0].Tags);

  // An events destination alone does not satisfy a queue message, which needs one of its own kind.
  auto none = svc->CreateRouteMessages("events:e", in);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no valid queue message channel destination was found in routes");

  // The copy function is called directly here with the optional parts removed, to show that absent
  // values stay absent instead of turning into defaults.
  pb::QueueMessage plain = in;
  plain.Policy.reset();
  plain.Body.SetNil();
  plain.MessageID.clear();
  auto c = copyQueueMessageToQueueMessage(plain);
  EXPECT_EQ(c.Channel, "ignored");  // the caller sets the destination
  EXPECT_FALSE(c.Policy);
  EXPECT_TRUE(c.Body.IsNil());  // no body in, no body out
  EXPECT_TRUE(c.MessageID.empty());
}

TEST(RoutingService, CopiesShareNoBytes) {
  auto svc = NewService();
  pb::Event in = SampleEvent();
  in.Body = std::string(1000, 'x');
  auto rm = svc->CreateRouteMessages("a;b;queues:q", in);
  ASSERT_TRUE(rm);
  // The source and the first copy are changed at different positions after routing, so a shared
  // buffer would show up as a 'Y' at index 0 or a 'Z' at index 1 in the other copies.
  in.Body[0] = 'Y';
  in.Tags["k"] = "changed";
  in.Metadata[0] = 'M';
  rm->Events[0].Body[1] = 'Z';
  rm->Events[0].Tags["k"] = "mine";
  EXPECT_EQ(rm->Events[1].Body, std::string(1000, 'x'));
  EXPECT_EQ(rm->Events[1].Tags.at("k"), "v");
  EXPECT_EQ(rm->Events[1].Metadata, "meta");
  EXPECT_EQ(rm->QueueMessages[0].Body, std::string(1000, 'x'));
  EXPECT_EQ(rm->QueueMessages[0].Tags.at("k"), "v");
  EXPECT_NE(rm->Events[0].Body.data(), rm->Events[1].Body.data());
}

TEST(RoutingService, OtherRecordsGiveEmptyLists) {
  auto svc = NewService();
  // A Request is neither an event nor a queue message, so the template overload takes it: the
  // route is parsed, but no destination is required and no copy is made.
  auto rm = svc->CreateRouteMessages("a;events:b", pb::Request{});
  ASSERT_TRUE(rm);
  EXPECT_TRUE(rm->Events.empty() && rm->EventsStore.empty() && rm->QueueMessages.empty());
  EXPECT_EQ(rm->Route.RoutesMap.at(""), std::vector<std::string>{"a"});
}

TEST(RoutingService, SourcesAndRouteKeys) {
  // The key is a regular expression, and the numbered placeholders take the dot-separated parts of
  // the looked-up name: "orders.eu" turns "audit.{2}" into "audit.eu".
  const std::string table = R"([{"Key":"^orders\\.","Routes":"events:audit.{2};queues:{1}-{2}"}])";
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("routing_svc_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "table.json").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before any service loads it.
  std::ofstream(file) << R"([{"Key":"^orders\\.","Routes":"events:from-file"}])";

  struct Case {
    std::string name, data, path, url;
    // "!" marks a case whose creation must fail. An empty string marks a service that is created
    // without a table, where the "route:" part adds nothing and only "x" remains.
    std::string want_event;  // empty: creation fails
  } cases[] = {
      {"data over file", table, file, "", "audit.eu"},
      {"data over a broken file", table, (dir / "missing.json").string(), "", "audit.eu"},
      {"file over url", "", file, "http://127.0.0.1:1/x", "from-file"},
      {"no source", "", "", "", ""},
      {"bad data", "[{", file, "", "!"},
      {"unreachable url", "", "", "http://127.0.0.1:1/x", "!"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Routing.Enable = false;  // not consulted
    cfg.Routing.Data = c.data;
    cfg.Routing.FilePath = c.path;
    cfg.Routing.Url = c.url;
    auto s = CreateRoutingService({}, cfg);
    if (c.want_event == "!") {
      ASSERT_FALSE(s) << c.name;
      // Searching backwards from position 0 makes this a prefix test, as the rest of the text
      // depends on the cause.
      EXPECT_EQ(s.error().Text().rfind("error unmarshaling rouuting table data: ", 0), 0u) << s.error().Text();
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    // "x" is a direct destination and is expected in every successful case; the "route:" part is
    // looked up in the table and shows which source was loaded.
    auto rm = (*s)->CreateRouteMessages("x;route:orders.eu", SampleEvent());
    ASSERT_TRUE(rm) << c.name;
    std::vector<std::string> want = {"x"};
    if (!c.want_event.empty()) want.push_back(c.want_event);
    EXPECT_EQ(Channels(rm->Events), want) << c.name;
  }
  std::filesystem::remove_all(dir);

  // The slot outlives a single test, so it is emptied before the check and again at the end.
  SetProcessService(nullptr);
  EXPECT_FALSE(ProcessService());
  auto svc = NewService(table);
  SetProcessService(svc);
  EXPECT_EQ(ProcessService(), svc);
  SetProcessService(nullptr);
}

}  // namespace
}  // namespace torvan::services::routing
