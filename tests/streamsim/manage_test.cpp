// Stream and consumer management through the stream context, against the
// stand-in and against this system's own message server.
#include "js_test_util.h"

namespace jstest {
namespace {

class ManageTest : public JsFixture {
 protected:
  // A failed ASSERT in here leaves just this helper. The calling test is marked as failed but runs
  // on.
  void AddStream(std::string name, std::vector<std::string> subjects) {
    auto cfg = Stream(std::move(name), std::move(subjects));
    auto r = j->AddStream(&cfg);
    ASSERT_TRUE(r.has_value()) << ErrText(r.error());
  }
  json LastBody(std::string_view prefix) {
    auto rs = s.RequestsFor(prefix);
    EXPECT_FALSE(rs.empty()) << prefix;
    // Some requests have no body, and parsing an empty text would throw, so such a body is read as
    // JSON null.
    return rs.empty() ? json() : json::parse(rs.back().data.empty() ? "null" : rs.back().data);
  }
};

TEST_F(ManageTest, StreamLifecycle) {
  AddStream("ORDERS", {"orders.>"});
  auto again = Stream("ORDERS", {"other"});
  // The same name with other subjects is a conflict. The lookup that follows shows that the first
  // config survived the refused create.
  EXPECT_EQ(j->AddStream(&again).error(), rivu::ErrStreamNameAlreadyInUse);
  auto si = j->StreamInfo("ORDERS");
  ASSERT_TRUE(si.has_value());
  EXPECT_EQ(si->Config.Name, "ORDERS");
  EXPECT_EQ(si->Config.Subjects, std::vector<std::string>{"orders.>"});
  auto upd = Stream("ORDERS", {"orders.>", "more"});
  auto u = j->UpdateStream(&upd);
  ASSERT_TRUE(u.has_value()) << ErrText(u.error());
  EXPECT_EQ(u->Config.Subjects.size(), 2u);
  auto ai = j->AccountInfo();
  ASSERT_TRUE(ai.has_value()) << ErrText(ai.error());
  // One create, one refused create and one update leave a single stream.
  EXPECT_EQ(ai->Tier.Streams, 1);
  EXPECT_FALSE(j->DeleteStream("ORDERS"));
  // Deleting twice is reported as a missing stream, not passed over.
  EXPECT_EQ(j->DeleteStream("ORDERS"), rivu::ErrStreamNotFound);
  EXPECT_EQ(j->StreamInfo("ORDERS").error(), rivu::ErrStreamNotFound);
  // The config itself is well formed, so this error means that the stream does not exist.
  auto missing = Stream("NOPE", {});
  EXPECT_EQ(j->UpdateStream(&missing).error(), rivu::ErrStreamNotFound);
  EXPECT_EQ(j->AddStream(nullptr).error(), rivu::ErrStreamConfigRequired);
  EXPECT_EQ(j->UpdateStream(nullptr).error(), rivu::ErrStreamConfigRequired);
}

TEST_F(ManageTest, NameRulesRefuseBeforeAnyRequest) {
  // Starting from an empty record lets the last check prove that none of the calls below reached
  // the server.
  s.ClearRequests();
  auto dotted = Stream("a.b", {});
  // Stream and consumer names become parts of the request subject, as in $JS.API.STREAM.INFO.S,
  // where a dot would start a new token.
  EXPECT_EQ(j->AddStream(&dotted).error(), rivu::ErrInvalidStreamName);
  EXPECT_EQ(j->StreamInfo("").error(), rivu::ErrStreamNameRequired);
  EXPECT_EQ(j->DeleteConsumer("S", ""), rivu::ErrConsumerNameRequired);
  EXPECT_EQ(j->ConsumerInfo("S", "c.d").error(), rivu::ErrInvalidConsumerName);
  EXPECT_EQ(j->GetMsg("x.y", 1).error(), rivu::ErrInvalidStreamName);
  EXPECT_EQ(j->PurgeStream(""), rivu::ErrStreamNameRequired);
  rivu::ConsumerConfig noName;
  // No stream S was added, so a server would have had a different complaint. The missing name is
  // noticed first.
  EXPECT_EQ(j->UpdateConsumer("S", &noName).error(), rivu::ErrConsumerNameRequired);
  EXPECT_EQ(j->UpdateConsumer("S", nullptr).error(), rivu::ErrConsumerConfigRequired);
  EXPECT_TRUE(s.RequestsFor("$JS.").empty());
}

TEST_F(ManageTest, DomainsTurnIntoExternalOnACopy) {
  AddStream("A", {"a"});
  rivu::StreamConfig cfg = Stream("B", {"b"});
  // The domain is a client-side shorthand: "hub" has to leave as the external API "$JS.hub.API".
  cfg.Sources = {rivu::StreamSource{.Name = "A", .Domain = "hub"}};
  const rivu::StreamConfig before = cfg;
  ASSERT_TRUE(j->AddStream(&cfg).has_value());
  json sent = LastBody("$JS.API.STREAM.CREATE.B");
  EXPECT_EQ(sent["sources"][0], json::parse(R"({"name":"A","external":{"api":"$JS.hub.API"}})"));
  // The translation works on a copy, so the caller's config keeps its domain and gains no external
  // part.
  EXPECT_FALSE(cfg.Sources[0].External.has_value());
  EXPECT_EQ(cfg.Sources[0].Domain, before.Sources[0].Domain);
  ASSERT_TRUE(j->UpdateStream(&cfg).has_value());
  // An update does not translate the domain. The source goes out with its name alone.
  EXPECT_EQ(LastBody("$JS.API.STREAM.UPDATE.B")["sources"][0], json::parse(R"({"name":"A"})"));
  // A mirror with both is refused and nothing is sent.
  s.ClearRequests();
  rivu::StreamConfig m = Stream("C", {"c"});
  // Domain and external API both say where the origin lives, so giving both is refused instead of
  // picking one.
  m.Mirror = rivu::StreamSource{.Name = "A", .External = rivu::ExternalStream{"x", ""}, .Domain = "hub"};
  EXPECT_EQ(j->AddStream(&m).error(), rivu::ErrDomainAndExternal);
  EXPECT_TRUE(s.RequestsFor("$JS.").empty());
}

TEST_F(ManageTest, StreamInfoPagesSubjects) {
  AddStream("S", {"s.>"});
  for (int i = 0; i < 5; i++) ASSERT_TRUE(j->Publish("s." + std::to_string(i), "x").has_value());
  // A second message on s.0 makes six messages on five subjects, which tells a count of subjects
  // from a count of messages.
  ASSERT_TRUE(j->Publish("s.0", "x").has_value());
  // Two subjects per page turn five subjects into pages of 2, 2 and 1, fetched at offsets 0, 2 and
  // 4.
  s.SetPageSize(2);
  s.ClearRequests();
  rivu::StreamInfoRequest req;
  req.SubjectsFilter = "s.>";
  auto si = j->StreamInfo("S", {req});
  ASSERT_TRUE(si.has_value()) << ErrText(si.error());
  EXPECT_EQ(si->State.Subjects.size(), 5u);
  EXPECT_EQ(si->State.Subjects.at("s.0"), 2u);
  auto rs = s.RequestsFor("$JS.API.STREAM.INFO.S");
  ASSERT_EQ(rs.size(), 3u);
  std::vector<int> offsets;
  // The first request carries no offset field at all, as the last check of this test shows, so 0
  // is filled in here.
  for (auto& r : rs) offsets.push_back(json::parse(r.data).value("offset", 0));
  EXPECT_EQ(offsets, (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(json::parse(rs[0].data), json::parse(R"({"subjects_filter":"s.>"})"));
}

// A page that adds nothing short of the total ends the paging with what was
// gathered instead of asking again for ever.
TEST_F(ManageTest, StreamInfoPageWithoutProgressEnds) {
  AddStream("S", {"s.>"});
  ASSERT_TRUE(j->Publish("s.1", "x").has_value());
  std::atomic<int> calls{0};
  // The same page comes back for each info request: one subject out of a claimed total of 10. The
  // first call gathers s.1, the second adds nothing new, and paging stops there, hence two calls.
  s.SetHook([&](const streamsim::Request& r) {
    if (!r.subject.starts_with("$JS.API.STREAM.INFO.")) return streamsim::Answer::Pass();
    calls++;
    return streamsim::Answer::Replace(
        R"({"type":"t","total":10,"config":{"name":"S"},"state":{"messages":1,"subjects":{"s.1":1}}})");
  });
  rivu::StreamInfoRequest req;
  req.SubjectsFilter = ">";
  auto si = j->StreamInfo("S", {req});
  ASSERT_TRUE(si.has_value()) << ErrText(si.error());
  EXPECT_EQ(si->State.Subjects.size(), 1u);
  EXPECT_EQ(calls.load(), 2);
}

// A success reply without its record is no success.
TEST_F(ManageTest, SuccessWithoutTheRecord) {
  AddStream("S", {"s"});
  // This goes in after AddStream, because from here on API requests are answered with a type but
  // neither an error nor a record. Each call has to turn that into its own not-found error instead
  // of returning empty data.
  s.SetHook([](const streamsim::Request& r) {
    return r.subject.starts_with("$JS.API.") ? streamsim::Answer::Replace(R"({"type":"t"})") : streamsim::Answer::Pass();
  });
  EXPECT_EQ(j->StreamInfo("S").error(), rivu::ErrStreamNotFound);
  auto cfg = Stream("S", {"s"});
  EXPECT_EQ(j->UpdateStream(&cfg).error(), rivu::ErrStreamNotFound);
  EXPECT_EQ(j->GetMsg("S", 1).error(), rivu::ErrMsgNotFound);
  EXPECT_EQ(j->GetLastMsg("S", "s").error(), rivu::ErrMsgNotFound);
  EXPECT_EQ(j->ConsumerInfo("S", "c").error(), rivu::ErrConsumerNotFound);
}

TEST_F(ManageTest, ReadingAndDeletingMessages) {
  AddStream("S", {"s.>"});
  auto m = std::make_shared<rivu::Msg>();
  m->Subject = "s.a";
  m->Data = "first";
  m->Header.Set("K", "v");
  ASSERT_TRUE(j->PublishMsg(m).has_value());
  ASSERT_TRUE(j->Publish("s.b", "second").has_value());
  // The clock is set just before the third publish, so the time checked below can belong to that
  // message alone. The odd nanoseconds show that no digit is lost between the wire text and Time.
  s.SetClock([] { return int64_t{1700000000123456789}; });
  ASSERT_TRUE(j->Publish("s.a", "third").has_value());
  auto g = j->GetMsg("S", 1);
  ASSERT_TRUE(g.has_value()) << ErrText(g.error());
  EXPECT_EQ(g->Subject, "s.a");
  EXPECT_EQ(g->Data, "first");
  EXPECT_EQ(g->Header.Get("K"), "v");
  auto last = j->GetLastMsg("S", "s.a");
  ASSERT_TRUE(last.has_value());
  // Sequence 2 went to s.b, so the last message on s.a is number 3.
  EXPECT_EQ(last->Sequence, 3u);
  EXPECT_EQ(last->Time.RFC3339Nano(), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(j->GetMsg("S", 9).error(), rivu::ErrMsgNotFound);
  // A missing stream and a missing message are told apart.
  EXPECT_EQ(j->GetMsg("NONE", 1).error(), rivu::ErrStreamNotFound);
  EXPECT_FALSE(j->DeleteMsg("S", 2));
  // An ordinary delete asks the server not to erase the data. The secure one leaves the field out.
  EXPECT_EQ(LastBody("$JS.API.STREAM.MSG.DELETE.S"), json::parse(R"({"seq":2,"no_erase":true})"));
  EXPECT_FALSE(j->SecureDeleteMsg("S", 1));
  EXPECT_EQ(LastBody("$JS.API.STREAM.MSG.DELETE.S"), json::parse(R"({"seq":1})"));
  auto e = j->DeleteMsg("S", 1);
  EXPECT_TRUE(e.Is(rivu::ErrMsgNotFound));  // the API error, matched by code
  // Three messages were published and two deleted. The repeated delete of sequence 1 changed
  // nothing.
  EXPECT_EQ(s.Messages("S").size(), 1u);
}

TEST_F(ManageTest, DirectGetForms) {
  AddStream("S", {"s.>"});
  // A time ending in a single nanosecond shows whether the timestamp header is read at full
  // precision.
  s.SetClock([] { return int64_t{1700000000000000001}; });
  ASSERT_TRUE(j->Publish("s.a", "one").has_value());
  auto direct = rivu::DirectGet();
  auto g = j->GetLastMsg("S", "s.a", {direct});
  ASSERT_TRUE(g.has_value()) << ErrText(g.error());
  EXPECT_EQ(g->Data, "one");
  EXPECT_EQ(g->Sequence, 1u);
  // A direct answer is the raw message, so the stream, sequence, time and subject are taken from
  // its headers and not from a JSON body.
  EXPECT_EQ(g->Header.Get("Rivu-Stream"), "S");
  EXPECT_TRUE(g->Time.Equal(rivu::Time::UnixNano(1700000000000000001)));
  // For the last message of a subject, that subject is appended to the request subject and the
  // body stays empty. A read by sequence sends a body instead.
  EXPECT_EQ(s.RequestsFor("$JS.API.DIRECT.GET.").back().subject, "$JS.API.DIRECT.GET.S.s.a");
  EXPECT_TRUE(s.RequestsFor("$JS.API.DIRECT.GET.").back().data.empty());
  auto bySeq = j->GetMsg("S", 1, {direct});
  ASSERT_TRUE(bySeq.has_value()) << ErrText(bySeq.error());
  EXPECT_EQ(LastBody("$JS.API.DIRECT.GET.S"), json::parse(R"({"seq":1})"));
  EXPECT_EQ(j->GetMsg("S", 5, {direct}).error(), rivu::ErrMsgNotFound);  // status 404

  // The rows follow the order of the checks: first the status, then whether there are headers at
  // all, then stream, sequence, time and subject. From the fourth row on, each one supplies what
  // an earlier row lacked, so the next check is the one that fails. A status without a description
  // (408) gets a general text, one with a description (409) passes it on.
  struct Case {
    std::string hdr, data, want;
  } cases[] = {
      {"RIVU/1.0 408\r\n\r\n", "", "rivu: unable to get message"},
      {"RIVU/1.0 409 Busy Now\r\n\r\n", "", "rivu: Busy Now"},
      {"", "data", "rivu: response should have headers"},
      {"RIVU/1.0\r\nRivu-Sequence: 1\r\n\r\n", "d", "rivu: missing stream header"},
      {"RIVU/1.0\r\nRivu-Stream: S\r\n\r\n", "d", "rivu: missing sequence header"},
      {"RIVU/1.0\r\nRivu-Stream: S\r\nRivu-Sequence: 1x\r\n\r\n", "d",
       "rivu: invalid sequence header '1x': parsing \"1x\": invalid syntax"},
      {"RIVU/1.0\r\nRivu-Stream: S\r\nRivu-Sequence: 1\r\n\r\n", "d", "rivu: missing timestamp header"},
      {"RIVU/1.0\r\nRivu-Stream: S\r\nRivu-Sequence: 1\r\nRivu-Time-Stamp: yesterday\r\n\r\n", "d",
       "rivu: invalid timestamp header 'yesterday': parsing time \"yesterday\": bad format"},
      {"RIVU/1.0\r\nRivu-Stream: S\r\nRivu-Sequence: 1\r\nRivu-Time-Stamp: 2024-01-02T03:04:05Z\r\n\r\n", "d",
       "rivu: missing subject header"},
      // The second time form.
      {"RIVU/1.0\r\nRivu-Stream: S\r\nRivu-Sequence: 4\r\nRivu-Time-Stamp: 2024-01-02 03:04:05.5 +0000 UTC\r\n"
       "Rivu-Subject: s.q\r\n\r\n",
       "d", ""},
  };
  for (auto& c : cases) {
    s.SetHook([&](const streamsim::Request& r) {
      // Replace takes the data first and the header second, the reverse of the table's columns.
      return r.subject.starts_with("$JS.API.DIRECT.") ? streamsim::Answer::Replace(c.data, c.hdr)
                                                     : streamsim::Answer::Pass();
    });
    auto r = j->GetLastMsg("S", "s.a", {direct});
    // An empty expected text marks the row that must succeed. Its 05.5 seconds at +0000 print as
    // 05.5Z.
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << ErrText(r.error());
      EXPECT_EQ(r->Subject, "s.q");
      EXPECT_EQ(r->Sequence, 4u);
      EXPECT_EQ(r->Time.RFC3339Nano(), "2024-01-02T03:04:05.5Z");
    } else {
      ASSERT_FALSE(r.has_value()) << c.hdr;
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

TEST_F(ManageTest, PurgeUsesOnlyThePurgeRequest) {
  AddStream("S", {"s.>"});
  // Sequences 1, 3 and 5 go to s.even, 2 and 4 to s.odd.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(j->Publish(i % 2 ? "s.odd" : "s.even", "x").has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // a done context is ignored by PurgeStream
  rivu::StreamPurgeRequest keep{.Subject = "s.even", .Keep = 1};
  EXPECT_FALSE(j->PurgeStream("S", {rivu::ContextOpt{ctx}, keep}));
  EXPECT_EQ(LastBody("$JS.API.STREAM.PURGE.S"), json::parse(R"({"filter":"s.even","keep":1})"));
  // Keeping one message of s.even removes 1 and 3, so 2, 4 and 5 are left.
  EXPECT_EQ(s.Messages("S").size(), 3u);
  EXPECT_FALSE(j->PurgeStream("S", {rivu::StreamPurgeRequest{.Sequence = 5}}));
  // A purge by sequence stops short of the number given: with 5 the messages 2 and 4 go and 5
  // stays.
  EXPECT_EQ(s.Messages("S").size(), 1u);
  EXPECT_FALSE(j->PurgeStream("S"));
  // Without a purge request the body is empty, which clears the whole stream.
  EXPECT_TRUE(s.RequestsFor("$JS.API.STREAM.PURGE.S").back().data.empty());
  EXPECT_TRUE(s.Messages("S").empty());
  // Sequence and Keep exclude each other, and the answer to both is a bad request.
  auto bad = j->PurgeStream("S", {rivu::StreamPurgeRequest{.Sequence = 2, .Keep = 1}});
  EXPECT_EQ(bad.Text(), "rivu: bad request: invalid purge request body");
  EXPECT_TRUE(bad.Is(rivu::ErrBadRequest));
  EXPECT_EQ(j->PurgeStream("NONE").Text(), "rivu: stream not found");
}

TEST_F(ManageTest, ListingsPageAndClose) {
  for (int i = 0; i < 5; i++) AddStream("S" + std::to_string(i), {"s" + std::to_string(i)});
  // Five streams at two per page need three requests. The first body is an empty object and the
  // later ones carry offsets 2 and 4.
  s.SetPageSize(2);
  s.ClearRequests();
  std::vector<std::string> names;
  auto ch = j->StreamNames();
  while (auto n = ch.Recv()) names.push_back(*n);
  EXPECT_EQ(names, (std::vector<std::string>{"S0", "S1", "S2", "S3", "S4"}));
  auto rs = s.RequestsFor("$JS.API.STREAM.NAMES");
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(json::parse(rs[0].data), json::object());
  EXPECT_EQ(json::parse(rs[1].data), json::parse(R"({"offset":2})"));
  EXPECT_EQ(json::parse(rs[2].data), json::parse(R"({"offset":4})"));
  int infos = 0;
  auto all = j->Streams();
  while (auto si = all.Recv()) infos += si->Config.Name.starts_with("S");
  EXPECT_EQ(infos, 5);

  // With the page size still at 2, three consumers make the consumer listings page as well.
  for (auto c : {"a", "b", "c"}) {
    rivu::ConsumerConfig cc;
    cc.Durable = c;
    ASSERT_TRUE(j->AddConsumer("S0", &cc).has_value());
  }
  std::vector<std::string> cs;
  auto cn = j->ConsumerNames("S0");
  while (auto n = cn.Recv()) cs.push_back(*n);
  EXPECT_EQ(cs, (std::vector<std::string>{"a", "b", "c"}));
  int cinfos = 0;
  auto ci = j->Consumers("S0");
  while (auto c = ci.Recv()) cinfos += c->Stream == "S0";
  EXPECT_EQ(cinfos, 3);
  // A failing listing closes without items; bad options give no queue.
  auto none = j->ConsumerNames("NONE");
  // The queue carries no error, so a receiver cannot tell a missing stream or a refused name from
  // a list without entries.
  EXPECT_FALSE(none.Recv().has_value());
  auto bad = j->ConsumerNames("a.b");
  EXPECT_FALSE(bad.Recv().has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  rivu::JSOpt wait([](rivu::jsOpts& o) {
    o.wait = 1s;
    return base::Error();
  });
  // A context and a wait exclude each other. This mistake is found before a queue exists, so the
  // returned queue itself tests false.
  EXPECT_FALSE(static_cast<bool>(j->StreamNames({rivu::ContextOpt{ctx}, wait})));
  // A receiver that stops early: the task ends with the per-call context.
  auto early = j->StreamNames({rivu::ContextOpt{ctx}});
  // Taking one item shows that the listing is under way before it is cancelled with names left
  // over.
  ASSERT_TRUE(early.Recv().has_value());
  cancel();
  // The queue is closed by the listing task some time after cancel returns, so the check has to
  // poll.
  ASSERT_TRUE(Eventually([&] { return early.Closed(); }));
}

TEST_F(ManageTest, StreamNameBySubject) {
  AddStream("A", {"x.*"});
  AddStream("B", {"y.>"});
  auto n = j->StreamNameBySubject("x.1");
  ASSERT_TRUE(n.has_value()) << ErrText(n.error());
  EXPECT_EQ(*n, "A");
  // The subject is sent along, so the server does the matching.
  EXPECT_EQ(LastBody("$JS.API.STREAM.NAMES"), json::parse(R"({"subject":"x.1"})"));
  AddStream("C", {"x.1"});
  // x.1 now matches both A's "x.*" and C's "x.1". Two matches give the same error as none, because
  // the call cannot choose between them.
  EXPECT_EQ(j->StreamNameBySubject("x.1").error(), rivu::ErrNoMatchingStream);
  EXPECT_EQ(j->StreamNameBySubject("z").error(), rivu::ErrNoMatchingStream);
}

TEST_F(ManageTest, ConsumerCreateSubjectsByVersionAndFilter) {
  // Below 2.9.0 a named consumer, whether by Durable or by Name, is created on the DURABLE.CREATE
  // subject. From 2.9.0 on the name follows CREATE.S, and a filter is appended unless it is empty
  // or ">", so n4 with s.one ends in "S.n4.s.one". The durableFlag column brings the older subject
  // back. Without any name the subject stops at the stream.
  struct Case {
    std::string version;
    rivu::ConsumerConfig cfg;
    bool durableFlag;
    std::string subject;
  } cases[] = {
      {"2.8.4", {.Durable = "d1"}, false, "$JS.API.CONSUMER.DURABLE.CREATE.S.d1"},
      {"2.8.4", {.Name = "n1"}, false, "$JS.API.CONSUMER.DURABLE.CREATE.S.n1"},
      {"2.9.0", {.Durable = "d2", .FilterSubject = ">"}, false, "$JS.API.CONSUMER.CREATE.S.d2"},
      {"2.9.0", {.Durable = "d3"}, false, "$JS.API.CONSUMER.CREATE.S.d3"},
      {"2.9.0", {.Name = "n4", .FilterSubject = "s.one"}, false, "$JS.API.CONSUMER.CREATE.S.n4.s.one"},
      {"2.9.0", {.Durable = "d5"}, true, "$JS.API.CONSUMER.DURABLE.CREATE.S.d5"},
      {"2.9.0", {}, false, "$JS.API.CONSUMER.CREATE.S"},
      {"2.1.9", {}, false, "$JS.API.CONSUMER.CREATE.S"},
  };
  AddStream("S", {"s.>"});
  for (auto& c : cases) {
    s.SetVersion(c.version);
    // j picks the subject by the connected server's version, so each row needs a new connection.
    Connect();
    s.ClearRequests();
    std::vector<rivu::JSOpt> opts;
    if (c.durableFlag)
      opts.push_back(rivu::JSOpt([](rivu::jsOpts& o) {
        o.featureFlags.useDurableConsumerCreate = true;
        return base::Error();
      }));
    auto ci = j->AddConsumer("S", &c.cfg, opts);
    ASSERT_TRUE(ci.has_value()) << c.subject << ": " << ErrText(ci.error());
    // The prefix also covers the lookup that AddConsumer may send first, so the last request is
    // taken as the create.
    auto rs = s.RequestsFor("$JS.API.CONSUMER.");
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().subject, c.subject);
    json body = json::parse(rs.back().data);
    EXPECT_EQ(body["stream_name"], "S");
    EXPECT_TRUE(body["config"].is_object());
  }
  // The filter in the create subject is not part of the name: the consumer is n4 and not
  // "n4.s.one".
  EXPECT_TRUE(s.HasConsumer("S", "n4"));
}

TEST_F(ManageTest, ConsumerOperations) {
  AddStream("S", {"s.>"});
  rivu::ConsumerConfig cc{.Durable = "d", .AckPolicy = rivu::AckPolicy::Explicit, .AckWait = 10s};
  const rivu::ConsumerConfig before = cc;
  auto ci = j->AddConsumer("S", &cc);
  ASSERT_TRUE(ci.has_value()) << ErrText(ci.error());
  EXPECT_EQ(ci->Name, "d");
  EXPECT_EQ(ci->Config.AckWait, 10s);
  EXPECT_EQ(cc.Durable, before.Durable);
  // The same durable with another ack wait: refused, nothing created.
  s.ClearRequests();
  rivu::ConsumerConfig other = cc;
  // Ten seconds are stored and thirty are asked for, so the two configs differ in just this field.
  other.AckWait = 30s;
  auto dup = j->AddConsumer("S", &other);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "rivu: consumer name already in use: creating consumer \"d\" on stream \"S\"");
  EXPECT_TRUE(dup.error().Is(rivu::ErrConsumerNameAlreadyInUse));
  // AddConsumer looked up the existing consumer and compared the configs itself, so the refusal
  // came without a create request.
  EXPECT_TRUE(s.RequestsFor("$JS.API.CONSUMER.CREATE").empty());
  // The first argument is what the consumer has, the second what the caller asks for. This text
  // gives the reason that the error above leaves out.
  EXPECT_EQ(rivu::checkConfig(ci->Config, other).Text(),
            "configuration requests ack wait to be 30s, but consumer's value is 10s");
  // The same configuration is fine (an update of nothing).
  EXPECT_TRUE(j->AddConsumer("S", &cc).has_value());
  // The change that AddConsumer refuses is accepted here, since UpdateConsumer is meant to alter
  // an existing consumer.
  auto upd = j->UpdateConsumer("S", &other);
  ASSERT_TRUE(upd.has_value());
  EXPECT_EQ(upd->Config.AckWait, 30s);
  // Without the stream the create is still sent.
  s.ClearRequests();
  EXPECT_EQ(j->AddConsumer("NONE", &cc).error(), rivu::ErrStreamNotFound);
  EXPECT_EQ(s.RequestsFor("$JS.API.CONSUMER.CREATE.NONE").size(), 1u);
  // Ephemeral: the server names it.
  auto eph = j->AddConsumer("S", nullptr);
  ASSERT_TRUE(eph.has_value());
  EXPECT_FALSE(eph->Name.empty());
  auto info = j->ConsumerInfo("S", "d");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Stream, "S");
  EXPECT_FALSE(j->DeleteConsumer("S", "d"));
  EXPECT_EQ(j->DeleteConsumer("S", "d"), rivu::ErrConsumerNotFound);
  EXPECT_EQ(j->ConsumerInfo("S", "d").error(), rivu::ErrConsumerNotFound);
  // Here the stream itself is missing, and that is reported instead of a missing consumer.
  EXPECT_EQ(j->ConsumerInfo("NONE", "d").error(), rivu::ErrStreamNotFound);
}

TEST(CheckConfig, FirstMismatch) {
  rivu::ConsumerConfig have{.Durable = "d", .DeliverPolicy = rivu::DeliverPolicy::All, .AckPolicy = rivu::AckPolicy::Explicit,
                            .MaxDeliver = 3, .FlowControl = true, .Heartbeat = 5s, .Replicas = 1};
  // Zero is a real deliver policy (All, shown as 0 in a message below), so an unset policy needs a
  // value of its own. The other fields count as not set when empty or zero: a MaxDeliver of 0 does
  // not clash with the consumer's 3.
  rivu::ConsumerConfig open{.DeliverPolicy = static_cast<rivu::DeliverPolicy>(rivu::kPolicyNotSet),
                            .AckPolicy = static_cast<rivu::AckPolicy>(rivu::kPolicyNotSet),
                            .ReplayPolicy = static_cast<rivu::ReplayPolicy>(rivu::kPolicyNotSet)};
  EXPECT_FALSE(rivu::checkConfig(have, open));
  // Each row changes one field, and the expected text fixes how the values are printed: durations
  // as 22h0m0s, an ack policy by name but a deliver policy by number, and a start time of 500
  // nanoseconds as .0000005.
  struct Case {
    std::function<void(rivu::ConsumerConfig&)> set;
    std::string want;
  } cases[] = {
      {[](auto& c) { c.Durable = "x"; }, "configuration requests durable to be x, but consumer's value is d"},
      {[](auto& c) { c.AckPolicy = rivu::AckPolicy::All; },
       "configuration requests ack policy to be AckAll, but consumer's value is AckExplicit"},
      {[](auto& c) { c.DeliverPolicy = rivu::DeliverPolicy::New; },
       "configuration requests deliver policy to be 2, but consumer's value is 0"},
      {[](auto& c) { c.MaxDeliver = 4; }, "configuration requests max deliver to be 4, but consumer's value is 3"},
      {[](auto& c) { c.Heartbeat = 22h; }, "configuration requests heartbeat to be 22h0m0s, but consumer's value is 5s"},
      {[](auto& c) { c.MemoryStorage = true; },
       "configuration requests memory storage to be true, but consumer's value is false"},
      {[](auto& c) { c.OptStartTime = rivu::Time::Unix(0, 500); },
       "configuration requests optional start time to be 1970-01-01 00:00:00.0000005 +0000 UTC, but consumer's value "
       "is <nil>"},
  };
  for (auto& c : cases) {
    // A fresh copy per row is needed. The check reports the first mismatch, so a durable left over
    // from the first row would hide the later ones.
    rivu::ConsumerConfig u = open;
    c.set(u);
    EXPECT_EQ(rivu::checkConfig(have, u).Text(), c.want);
  }
  rivu::ConsumerConfig fc = open;
  fc.FlowControl = true;  // the consumer has it: no mismatch
  fc.OptStartTime = rivu::Time{};  // the zero time counts as not set
  EXPECT_FALSE(rivu::checkConfig(have, fc));
}

TEST_F(ManageTest, PerCallOptions) {
  AddStream("S", {"s"});
  // A negative wait leaves the call without a context.
  JsTestPeer::SetWait(*j, -1s);
  EXPECT_EQ(j->StreamInfo("S").error(), rivu::ErrInvalidContext);
  // A usable wait is put back, or the calls below would fail for the same reason.
  JsTestPeer::SetWait(*j, 5s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  rivu::JSOpt wait([](rivu::jsOpts& o) {
    o.wait = 1s;
    return base::Error();
  });
  // This comes before cancel, so the error can only stem from giving both a context and a wait.
  EXPECT_EQ(j->StreamInfo("S", {rivu::ContextOpt{ctx}, wait}).error(), rivu::ErrContextAndTimeout);
  // An option's own error reaches the caller unchanged, both from a single call and when a stream
  // context is made.
  rivu::JSOpt failing([](rivu::jsOpts&) { return base::Error::New("option refused"); });
  EXPECT_EQ(j->StreamInfo("S", {failing}).error().Text(), "option refused");
  EXPECT_EQ(nc->RodEvuzar({failing}).error().Text(), "option refused");
  cancel();
  EXPECT_EQ(j->StreamInfo("S", {rivu::ContextOpt{ctx}}).error(), base::ErrCanceled);
  // A per-call wait makes the call's own deadline.
  s.SetHook([](const streamsim::Request& r) {
    return r.subject.starts_with("$JS.API.STREAM.INFO.") ? streamsim::Answer::Drop() : streamsim::Answer::Pass();
  });
  rivu::JSOpt shortWait([](rivu::jsOpts& o) {
    o.wait = 150ms;
    return base::Error();
  });
  auto start = base::Now();
  EXPECT_EQ(j->StreamInfo("S", {shortWait}).error(), base::ErrDeadlineExceeded);
  // The context's own wait is 5s. Ending within 4s shows that the 150ms of this call were used.
  EXPECT_LT(base::Now() - start, 4s);
  // The hook has to go, or the traced call below would get no answer either.
  s.SetHook(nullptr);
  // Tracing: from the context's own options.
  std::vector<std::string> seen;
  // The two callbacks write into one list, so the check covers their order as well: first the
  // request, then its answer.
  rivu::ClientTrace trace{[&](std::string_view subj, std::string_view) { seen.push_back("sent " + std::string(subj)); },
                          [&](std::string_view subj, std::string_view, const rivu::Header&) {
                            seen.push_back("got " + std::string(subj));
                          }};
  // A second context on the same connection carries the trace, and j stays without it.
  auto traced = Js(nc, {trace});
  ASSERT_TRUE(traced->StreamInfo("S").has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"sent $JS.API.STREAM.INFO.S", "got $JS.API.STREAM.INFO.S"}));
  // Another prefix.
  s.SetPrefix("$JS.hub.API.");
  JsTestPeer::SetPrefix(*j, "$JS.hub.API.");
  EXPECT_TRUE(j->StreamInfo("S").has_value());
  EXPECT_EQ(s.RequestsFor("$JS.hub.API.").back().subject, "$JS.hub.API.STREAM.INFO.S");
  EXPECT_EQ(j->apiSubj("X"), "$JS.hub.API.X");
  // An empty prefix is taken literally and not replaced by the default.
  JsTestPeer::SetPrefix(*j, "");
  EXPECT_EQ(j->apiSubj("X"), "X");
  // No server listening: the consumer operations say the API is not enabled.
  JsTestPeer::SetPrefix(*j, "$NOBODY.");
  EXPECT_EQ(j->ConsumerInfo("S", "c").error(), rivu::ErrRodevuzarNotEnabled);
  EXPECT_EQ(j->AccountInfo().error(), rivu::ErrRodevuzarNotEnabled);
  // A stream lookup passes on the plain no-responders error, which the consumer and account calls
  // above translate.
  EXPECT_EQ(j->StreamInfo("S").error(), rivu::ErrNoResponders);
}

// This system's own message server offers no stream API and announces no
// headers, so nobody answers: a management call ends at its deadline.
TEST(OwnServer, ManagementEndsWithTheDeadline) {
  rivutest::RealServer srv;
  auto nc = srv.Connect(true);
  ASSERT_TRUE(nc);
  EXPECT_FALSE(nc->HeadersSupported());
  EXPECT_FALSE(nc->serverMinVersion(2, 9, 0));
  auto j = Js(nc);
  // The wait is shortened because the whole of it will be spent.
  JsTestPeer::SetWait(*j, 300ms);
  auto start = base::Now();
  auto r = j->StreamInfo("ORDERS");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), base::ErrDeadlineExceeded);
  // The lower bound shows that the call really waited. An immediate failure would pass the error
  // check alone if it gave the same error.
  EXPECT_GE(base::Now() - start, 290ms);
  // Publishing with headers is refused before anything is sent.
  auto m = std::make_shared<rivu::Msg>();
  m->Subject = "orders";
  // A single header field is enough to make this a message with headers.
  m->Header.Set("Rivu-Msg-Id", "1");
  EXPECT_EQ(j->PublishMsg(m).error(), rivu::ErrHeadersNotSupported);
  nc->Close();
}

}  // namespace
}  // namespace jstest
