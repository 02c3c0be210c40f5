// Statistics and the dashboard snapshot read back from metrics text.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "config/config.h"
#include "services/metrics/testing.h"

namespace torvan::services::metrics {
namespace {

using testing::TestExporter;

// Unparsable text gives no rows rather than an error, because parse then returns an empty vector.
// A mistyped sample in a test therefore shows up as a wrong row count.
std::vector<Stats> Rows(std::string_view text) { return toStats(parse(text)); }

// One sample line of a torvan vector.
std::string Line(std::string_view family, std::string_view client, std::string_view type, std::string_view side,
                 std::string_view channel, std::string_view value) {
  // The doubled braces are how fmt writes literal ones. Arguments go in without escaping, so a
  // quote, backslash or newline in a label would break the line. The value is passed as text so
  // that a test controls its exact spelling, such as "1500000" against "1.5e+06".
  return fmt::format("{}{{channel=\"{}\",client_id=\"{}\",node=\"n1\",side=\"{}\",type=\"{}\"}} {}\n", family, channel,
                     client, side, type, value);
}

TEST(Parse, FailureGivesNoFamiliesAndOneLine) {
  ::testing::internal::CaptureStdout();
  // The label set has no closing brace: after the value "q" the parser meets a space and the
  // sample value where a comma or a brace should follow.
  auto fams = parse("torvan_messages_count{channel=\"q\" 1\n");
  // Ending the capture before the expectations lets a failed check print to the real standard
  // output, where gtest reports it.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fams.empty());
  EXPECT_EQ(out, "reading text format failed: text format parsing error in line 1: unexpected end of label value \"q\"\n");
}

TEST(Parse, FamiliesWithNumberTexts) {
  // One family of each kind sits in the same text. "u" has no TYPE line, which makes it untyped,
  // and "g" is the one sample that carries a timestamp.
  auto fams = parse(
      "# HELP torvan_messages_count counts\n"
      "# TYPE torvan_messages_count counter\n" +
      Line("torvan_messages_count", "c", "queues", "send", "q", "1500000") +
      "# TYPE g gauge\n"
      "g 0.25 1395066363000\n"
      "u 999999\n"
      "# TYPE s summary\n"
      "s{quantile=\"0.5\"} 4773\n"
      "s_sum 1.7560473e+07\n"
      "s_count 2693\n"
      "# TYPE h histogram\n"
      "h_bucket{le=\"0.05\"} 24054\n"
      "h_bucket{le=\"+Inf\"} 144320\n"
      "h_sum 0.00001\n"
      "h_count 144320\n");
  // Looking families up by name keeps the test independent of the order parse returns them in. The
  // pointers refer to elements of fams, so fams must stay unchanged while the map is in use.
  std::map<std::string, const Family*> by;
  for (const auto& f : fams) by[f.Name] = &f;
  // This has to stop the test on a mismatch: operator[] on a missing name would insert a null
  // pointer, and the lines below dereference it.
  ASSERT_EQ(by.size(), 5u);
  EXPECT_EQ(by["torvan_messages_count"]->Type, "COUNTER");
  EXPECT_EQ(by["torvan_messages_count"]->Help, "counts");
  // std::get throws when the variant holds another alternative, so this also checks that a counter
  // is stored as a Metric and not as a Summary or Histogram.
  const auto& m = std::get<Metric>(by["torvan_messages_count"]->Metrics[0]);
  // Numbers are written anew, not copied from the text: 1500000 comes back in exponent form, while
  // 999999 below keeps its plain digits. Code that reads Value has to accept both forms.
  EXPECT_EQ(m.Value, "1.5e+06");
  EXPECT_EQ(m.Labels.at("client_id"), "c");
  EXPECT_EQ(m.TimestampMs, "");
  const auto& g = std::get<Metric>(by["g"]->Metrics[0]);
  EXPECT_EQ(g.Value, "0.25");
  EXPECT_EQ(g.TimestampMs, "1395066363000");
  EXPECT_EQ(by["u"]->Type, "UNTYPED");
  EXPECT_EQ(std::get<Metric>(by["u"]->Metrics[0]).Value, "999999");
  const auto& s = std::get<Summary>(by["s"]->Metrics[0]);
  EXPECT_EQ(by["s"]->Type, "SUMMARY");
  EXPECT_EQ(s.Quantiles, (std::map<std::string, std::string>{{"0.5", "4773"}}));
  EXPECT_EQ(s.Count, "2693");
  EXPECT_EQ(s.Sum, "1.7560473e+07");
  const auto& h = std::get<Histogram>(by["h"]->Metrics[0]);
  EXPECT_EQ(by["h"]->Type, "HISTOGRAM");
  EXPECT_EQ(h.Buckets, (std::map<std::string, std::string>{{"0.05", "24054"}, {"+Inf", "144320"}}));
  // Small numbers change form as well: 0.00001 in the text is given back as 1e-05.
  EXPECT_EQ(h.Sum, "1e-05");

  // Rows come only from plain samples of families named with "torvan".
  auto rows = toStats(fams);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "messages_count");
  EXPECT_EQ(rows[0].Node, "n1");
  // Large counts have to be read through Float64, because the exponent form they come back in
  // makes Int64 give 0.
  EXPECT_EQ(rows[0].Float64(), 1500000);
  EXPECT_EQ(rows[0].Int64(), 0) << "exponent form is not a base-10 integer";
}

TEST(Stats, KindsAndValues) {
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"messages_count", "messages_count"},     {"messages_volume", "messages_volume"},
      {"errors_count", "errors_count"},         {"clients_count", "clients_count"},
      {"messages_pending", "messages_pending"}, {"messages_expired", "messages_expired"},
      {"messages_delayed", "messages_delayed"}, {"messages_last_seen", "last_seen"},
      {"messages_responses", "messages_responses"}, {"messages_waiting", ""},
  };
  // Kind searches inside the name, which is why "messages_last_seen" gives "last_seen". A name
  // that holds none of the known kinds, such as "messages_waiting", gives an empty text.
  for (const auto& c : cases) EXPECT_EQ(Stats{.Name = c.name}.Kind(), c.kind) << c.name;
  EXPECT_EQ(Stats{.Value = "12"}.Int64(), 12);
  EXPECT_EQ(Stats{.Value = "abc"}.Int64(), 0);
  EXPECT_EQ(Stats{.Value = "abc"}.Float64(), 0);
  EXPECT_EQ(Stats{.Value = "2.5"}.Float64(), 2.5);
}

TEST(Stats, ChannelTotalsAndOrder) {
  // Queue q gets messages from a sender and a receiver, c1 has errors but no messages, and
  // only-seen has nothing but a last-seen gauge. Together they show which series create an entry
  // and which add to one.
  std::string text = "# TYPE torvan_messages_count counter\n" +
                     Line("torvan_messages_count", "a", "queues", "send", "q", "2") +
                     Line("torvan_messages_count", "b", "queues", "receive", "q", "3") +
                     Line("torvan_messages_count", "a", "events", "send", "q", "10") +
                     "# TYPE torvan_messages_volume counter\n" +
                     Line("torvan_messages_volume", "a", "queues", "send", "q", "200") +
                     "# TYPE torvan_errors_count counter\n" + Line("torvan_errors_count", "b", "queues", "receive", "q", "1") +
                     Line("torvan_errors_count", "a", "commands", "send", "c1", "4") +
                     "# TYPE torvan_messages_last_seen gauge\n" +
                     Line("torvan_messages_last_seen", "a", "events", "receive", "only-seen", "1700000000000");
  // The expected order follows the message totals: events/q with 10, queues/q with 2 + 3 = 5, then
  // commands/c1 with 0. Kind and name together identify an entry, so the two channels called q
  // stay apart.
  auto ch = toChannelStats(Rows(text));
  ASSERT_EQ(ch.size(), 3u) << "a channel with only last-seen series is not listed";
  EXPECT_EQ(ch[0].Kind, "events");
  EXPECT_EQ(ch[0].TotalMessages, 10);
  EXPECT_EQ(ch[1].Kind, "queues");
  EXPECT_EQ(ch[1].Name, "q");
  EXPECT_EQ(ch[1].TotalMessages, 5) << "both sides and all clients add into one entry";
  EXPECT_EQ(ch[1].TotalVolume, 200);
  EXPECT_EQ(ch[1].TotalErrors, 1);
  EXPECT_EQ(ch[2].Kind, "commands");
  EXPECT_EQ(ch[2].TotalErrors, 4);
  EXPECT_TRUE(toChannelStats({}).empty());

  std::vector<ChannelStats> more = ch;
  // The added row makes queues the largest kind: 5 + 20 = 25 messages, 200 + 1 = 201 volume and 1
  // + 2 = 3 errors. Events came first in the input with 10, so queues leading the result shows
  // that the summary is ordered by messages and not by first appearance.
  more.push_back({"queues", "q9", 20, 1, 2});
  auto sum = toChannelsSummery(more);
  ASSERT_EQ(sum.size(), 3u);
  EXPECT_EQ(sum[0].Kind, "queues");
  EXPECT_EQ(sum[0].TotalChannels, 2);
  EXPECT_EQ(sum[0].TotalMessages, 25);
  EXPECT_EQ(sum[0].TotalVolume, 201);
  EXPECT_EQ(sum[0].TotalErrors, 3);
  EXPECT_EQ(sum[1].Kind, "events");
  EXPECT_EQ(sum[2].Kind, "commands");
  EXPECT_TRUE(toChannelsSummery({}).empty());
}

TEST(Stats, ClientTotalsAndOnlineClients) {
  // Each client tests one rule: busy adds up over two channels, idle has a zero total, failing has
  // errors alone, waiter has pending messages alone, and the 99 messages have no client identifier
  // to be listed under.
  std::string text = "# TYPE torvan_messages_count counter\n" +
                     Line("torvan_messages_count", "busy", "queues", "send", "q", "5") +
                     Line("torvan_messages_count", "busy", "events", "send", "e", "1") +
                     Line("torvan_messages_count", "idle", "queues", "send", "q", "0") +
                     Line("torvan_messages_count", "", "queues", "send", "q", "99") +
                     "# TYPE torvan_errors_count counter\n" +
                     Line("torvan_errors_count", "failing", "queues", "send", "q", "2") +
                     "# TYPE torvan_messages_pending gauge\n" +
                     Line("torvan_messages_pending", "waiter", "queues", "send", "q", "3") +
                     "# TYPE torvan_clients_count gauge\n" + Line("torvan_clients_count", "", "queues", "receive", "q", "2") +
                     Line("torvan_clients_count", "", "events", "receive", "e", "1.9") +
                     "# TYPE torvan_messages_waiting gauge\n" +
                     Line("torvan_messages_waiting", "", "queues", "receive", "q", "7");
  auto rows = Rows(text);
  auto cl = toClientStats(rows);
  ASSERT_EQ(cl.size(), 3u) << "zero totals and empty identifiers are left out";
  EXPECT_EQ(cl[0].Name, "busy");
  EXPECT_EQ(cl[0].TotalMessages, 6);
  EXPECT_EQ(cl[1].TotalMessages + cl[2].TotalMessages, 0);
  // failing and waiter both have 0 messages and so tie in the ordering. Comparing them as a set
  // keeps the test from depending on which comes first.
  std::set<std::string> names = {cl[1].Name, cl[2].Name};
  EXPECT_EQ(names, (std::set<std::string>{"failing", "waiter"}));
  EXPECT_EQ(getOnlineClients(rows), 3) << "2 + 1.9 cut to 1";
  // The waiting series have no kind, so no aggregation counts them.
  EXPECT_EQ(toChannelStats(rows).size(), 2u);
}

TEST(Billing, DeltasBetweenSummaries) {
  // The second client adds a constant 1, so a first argument of 1.5e+06 totals 1500001.
  // other_messages_count is a decoy: its name lacks "torvan", and its 1000 must not reach the
  // totals.
  auto fams = [](std::string_view msgs, std::string_view vol) {
    return parse("# TYPE torvan_messages_count counter\n" + Line("torvan_messages_count", "a", "queues", "send", "q", msgs) +
                 Line("torvan_messages_count", "b", "events", "send", "e", "1") +
                 "# TYPE torvan_messages_volume counter\n" + Line("torvan_messages_volume", "a", "queues", "send", "q", vol) +
                 "# TYPE other_messages_count counter\nother_messages_count 1000\n");
  };
  // The creation time stands in for the previous report, so the first summary at 1010 has an
  // uptime of 10.
  BillingController bc(1000);
  // The steps share one controller and must run in this order, as each expected value is the
  // change since the step before. After "2" and "50" the totals are 3 and 50, so messages change
  // by 3 - 1500001 = -1499998 and volume by 50 - 150.5 = -100.5.
  struct Step {
    std::vector<Family> families;
    int64_t now;
    Billing want;
  } steps[] = {
      {fams("1.5e+06", "100"), 1010, {"", 10, 1500001, 100, 1010}},
      {fams("1.5e+06", "100"), 1020, {"", 10, 0, 0, 1010}},       // no traffic: the earlier LastMessage
      {fams("1.5e+06", "150.5"), 1025, {"", 5, 0, 50.5, 1010}},  // bytes alone move no LastMessage
      {fams("2", "50"), 1030, {"", 5, -1499998, -100.5, 1010}},  // after a channel deletion
      {{}, 1040, {"", 10, -3, -50, 1010}},                        // a text that did not parse
      {fams("2", "50"), 1050, {"", 10, 3, 50, 1050}},            // then the full totals again
  };
  for (const auto& s : steps) {
    Billing b = bc.getBilling(s.families, s.now);
    EXPECT_EQ(b.Uptime, s.want.Uptime) << s.now;
    EXPECT_EQ(b.Messages, s.want.Messages) << s.now;
    EXPECT_EQ(b.Volume, s.want.Volume) << s.now;
    // LastMessage moves to the current time on a positive message change, as at 1010 and 1050. A
    // zero or negative change keeps the earlier time.
    EXPECT_EQ(b.LastMessage, s.want.LastMessage) << s.now;
    EXPECT_EQ(b.Hostname, "");
  }
}

TEST(Snapshot, SingleSampleValues) {
  Family one{"f", "", "GAUGE", {Metric{{}, "", "12"}}};
  Family frac{"f", "", "GAUGE", {Metric{{}, "", "1.5"}}};
  Family notNum{"f", "", "GAUGE", {Metric{{}, "", "abc"}}};
  Family two{"f", "", "GAUGE", {Metric{{}, "", "1"}, Metric{{}, "", "2"}}};
  Family sum{"f", "", "SUMMARY", {Summary{}}};
  // The integer reader tells two cases apart: a single sample whose text is not an integer gives
  // -1, while a family without exactly one plain sample gives 0.
  EXPECT_EQ(getInt64Value(one), 12);
  EXPECT_EQ(getInt64Value(frac), -1);
  EXPECT_EQ(getInt64Value(notNum), -1);
  EXPECT_EQ(getInt64Value(two), 0);
  EXPECT_EQ(getInt64Value(sum), 0);
  EXPECT_EQ(getFloatValue(frac), 1.5);
  // Unlike the integer reader, the float reader gives 0 for text that is not a number, so its
  // callers cannot tell that case from a real zero.
  EXPECT_EQ(getFloatValue(notNum), 0);
  EXPECT_EQ(getFloatValue(two), 0);
  EXPECT_EQ(getFloatValue(sum), 0);
}

TEST(Snapshot, SystemFigures) {
  auto [sys, rows] = parseFamily(parse(
      "runtime_os_threads 17\n"
      "runtime_tasks 1e+06\n"
      "runtime_memory_system_bytes 1234.5678\n"
      "runtime_memory_allocated_bytes 999\n"
      "process_resident_memory_bytes 2048.125\n"
      "process_cpu_seconds_total 12.3456\n"
      "process_start_time_seconds 1700000000.25\n" +
      Line("torvan_messages_count", "c", "queues", "send", "q", "1")));
  EXPECT_EQ(sys.OSThreads, 17);
  EXPECT_EQ(sys.RuntimeTasks, -1) << "an integer figure that is not an integer";
  EXPECT_EQ(sys.ProcessMemoryAllocation, 1234.57);
  // 2048.125 lies exactly between two results at two decimals, and the expected 2048.13 fixes that
  // such ties round up here.
  EXPECT_EQ(sys.ProcessMemory, 2048.13) << "the resident size wins over the allocated one";
  EXPECT_EQ(sys.TotalCPUSeconds, 12.35);
  EXPECT_EQ(sys.StartTime, 1700000000.25);
  // These figures depend on the clock and the machine, so the test can check no more than their
  // sign.
  EXPECT_GT(sys.Uptime, 0);
  EXPECT_GT(sys.TotalCPUs, 0);
  EXPECT_GE(sys.MemoryUtilization, 0);
  ASSERT_EQ(rows.size(), 1u);

  auto [alloc, _] = parseFamily(parse("runtime_memory_allocated_bytes 999\n"));
  EXPECT_EQ(alloc.ProcessMemory, 999) << "without a resident figure the allocated one";
  // Without the process series the start time comes from the process itself.
  auto [bare, __] = parseFamily({});
  EXPECT_EQ(bare.TotalCPUSeconds, 0);
  EXPECT_EQ(bare.StartTime, static_cast<double>(config::ProcessStartTimeMs() / 1000));
  EXPECT_EQ(bare.ProcessMemory, 0);
  EXPECT_EQ(bare.MemoryUtilization, 0);
  EXPECT_EQ(bare.TotalStorage, 0);
}

TEST(Snapshot, EntitiesAndTopologyFromReports) {
  TestExporter t;
  auto& e = *t.e;
  pb::QueueMessage m;
  m.MessageID = "m";
  m.ClientID = "sender";
  m.Channel = "q1";
  m.Body = "x";
  pb::SendQueueMessageResult ok;
  e.ReportSendQueueMessage(&m, &ok);
  // Both receivers pull the same message, so the outgoing side of q1 should show 2 clients, 2
  // messages and twice the message size, against 1 message on the incoming side.
  for (const char* r : {"r1", "r2"}) {
    pb::ReceiveQueueMessagesRequest pull;
    pull.ClientID = r;
    pull.Channel = "q1";
    pb::ReceiveQueueMessagesResponse resp;
    resp.Messages.push_back(m);
    e.ReportReceiveQueueMessages(&pull, &resp);
  }
  e.ReportClient("queues", "receive", "q1", 2);
  e.ReportDelayed("q1", 1);  // a last-seen series without a client
  e.ReportWaiting("q1", 3);
  e.createChannel("events", "ev1", "creator");
  // Reports are processed by a worker after they are queued, so the snapshot must wait for this
  // flush or it could miss some of them.
  t.Flush();
  // Flush leaves a waiting series on its own queue channel. Without this deletion that channel
  // would appear in the snapshot as another queue.
  e.deleteChannel("queues", std::string(testing::kFlushChannel));

  auto snapOrErr = e.Snapshot();  // through the listener
  ASSERT_TRUE(snapOrErr.has_value()) << snapOrErr.error().Text();
  pkg::api::Snapshot& snap = *snapOrErr;
  EXPECT_EQ(snap.Host, config::GetHostname());
  ASSERT_TRUE(snap.System.has_value());
  EXPECT_GT(snap.System->OSThreads, 0);
  EXPECT_GT(snap.System->ProcessMemory, 0);
  ASSERT_TRUE(snap.Topology.has_value());
  ASSERT_EQ(snap.Entities.size(), 2u);
  auto& channels = snap.Entities.at("channels");
  auto& clients = snap.Entities.at("clients");

  pkg::api::Entity* q = channels.GetEntity("queues", "q1");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Type, "queues");
  // The send side is In and the receive side is Out. The delayed report has no client, and its
  // series does not raise the count of 1 here.
  EXPECT_EQ(q->In.Clients, 1);
  EXPECT_EQ(q->Out.Clients, 2);
  EXPECT_EQ(q->In.ClientMap, (std::map<std::string, std::string>{{"sender", "sender"}}));
  EXPECT_EQ(q->In.Messages, 1);
  EXPECT_EQ(q->Out.Messages, 2);
  EXPECT_EQ(q->Out.Volume, 2 * static_cast<int64_t>(m.Size()));
  EXPECT_EQ(q->In.Delayed, 1);
  EXPECT_GT(q->LastSeen, 0);

  // The two groups are keyed differently: channels has a family per type with channels as
  // entities, while clients has a family per type and channel, "queues/q1", with clients as
  // entities.
  ASSERT_TRUE(clients.Families.count("queues/q1"));
  auto& fam = clients.Families.at("queues/q1");
  std::set<std::string> names;
  for (const auto& [n, ent] : fam.Entities) {
    names.insert(n);
    EXPECT_EQ(ent.Type, "queues/q1");
  }
  EXPECT_EQ(names, (std::set<std::string>{"", "sender", "r1", "r2"}))
      << "the per-channel series give a client entity with an empty name";
  EXPECT_EQ(fam.Entities.at("r1").Out.Messages, 1);
  EXPECT_EQ(fam.Entities.at("sender").In.Messages, 1);

  pkg::api::Entity* ev = channels.GetEntity("events", "ev1");
  ASSERT_NE(ev, nullptr) << "a created channel is part of the snapshot before any traffic";
  EXPECT_EQ(ev->Out.ClientMap, (std::map<std::string, std::string>{{"creator", "creator"}}));
  EXPECT_EQ(ev->In.Clients, 0);

  // The delayed series has no client, and topology lists it under the placeholder
  // "unknown_client_id", whereas the clients group keeps the empty name. The creator's record is
  // on the receive side, matching the Out entry above.
  bool unknown = false, creator = false;
  for (const auto& r : snap.Topology->Records) {
    if (r.ClientID == "unknown_client_id" && r.Channel == "q1" && r.Side == "send" && r.Type == "queues") unknown = true;
    if (r.ClientID == "creator" && r.Side == "receive" && r.Type == "events") creator = true;
    EXPECT_GT(r.LastSeen, 0);
    EXPECT_EQ(r.Node, NodeName());
  }
  EXPECT_TRUE(unknown);
  EXPECT_TRUE(creator);
  ASSERT_EQ(snap.Topology->Hosts.size(), 1u);

  // Last-seen times roll up by maximum: a family takes the latest of its entities, and the group
  // the latest of its families.
  int64_t maxSeen = 0;
  for (const auto& [_, f] : channels.Families) {
    int64_t m2 = 0;
    for (const auto& [__, en] : f.Entities) m2 = std::max(m2, en.LastSeen);
    EXPECT_EQ(f.LastSeen, m2);
    maxSeen = std::max(maxSeen, f.LastSeen);
  }
  EXPECT_EQ(channels.LastSeen, maxSeen);
  EXPECT_GT(clients.LastSeen, 0);
}

// The snapshot built from the gathered series is the one their text reads
// back as, for label texts that need escapes or cleaning and for values that
// are large, fractional, negative, written in exponent form or not numbers.
TEST(Snapshot, GatheredSeriesGiveTheSnapshotOfTheirText) {
  TestExporter t;
  auto& e = *t.e;
  const std::string tricky[] = {"plain", "quo\"te", "back\\slash", "new\nline", "bad\xff\xfeutf8", "ünï©ødé", ""};
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is stored as 9007199254740992.
  // 1e18 still fits a signed 64-bit integer, while 1e21 does not.
  const double values[] = {1, 2.5, 1e18, 9007199254740993.0, 1e21, -3, std::nan("")};
  int i = 0;
  for (const auto& ch : tricky) {
    for (const auto& client : tricky) {
      // The index is taken before the increment, and type and side use the value after it. With
      // seven clients and seven values, a client gets the same value on each channel: "plain" gets
      // 1 and the empty client gets NaN.
      double v = values[static_cast<size_t>(i++) % std::size(values)];
      const char* type = i % 2 ? "events" : "queues";
      const char* side = i % 3 ? "receive" : "send";
      // Counters may not decrease, so the -3 goes in as 3 here. The gauges below take it with its
      // sign.
      e.messagesCollector().add({client, type, side, ch}, std::abs(v));
      e.volumeCollector().add({client, type, side, ch}, 10 * std::abs(v));
      e.lastSeenCollector().set({client, type, side, ch}, v);
      e.clientsCollector().add({"", type, side, ch}, 1);
      e.waitingCollector().set({client, "queues", "receive", ch}, v);
    }
  }
  // Entity and group times are the instant each was made: left out.
  auto stripped = [](pkg::api::Snapshot s) {
    // The snapshot is a copy, so clearing the times leaves the caller's own untouched. The system
    // record is left out of the comparison because its figures change between two calls.
    for (auto& [_, g] : s.Entities) {
      g.Created = 0;
      for (auto& [__, f] : g.Families)
        for (auto& [___, en] : f.Entities) en.Time = 0;
    }
    return pkg::api::ToJSON(s.Entities.at("channels")) + pkg::api::ToJSON(s.Entities.at("clients")) +
           pkg::api::ToJSON(*s.Topology);
  };
  auto direct = e.Snapshot();
  ASSERT_TRUE(direct.has_value());
  std::string read = stripped(getSnapshot(parse(t.Text())));
  EXPECT_EQ(stripped(*direct), read);
  // Two empty snapshots would also compare equal. Finding this label proves that the series were
  // there and that non-ASCII text survives the trip.
  EXPECT_NE(read.find("ünï©ødé"), std::string::npos);
}

// The rows' version stands while the rows do, whoever reads them, and a
// snapshot's version is that of the rows it holds: a change it read moves
// the version even when the rows go back before the next read.
TEST(Snapshot, RowsVersionFollowsTheRows) {
  TestExporter t;
  auto& e = *t.e;
  const Labels l{"c", "events", "receive", "ch"};
  // Setting the collector directly takes effect at once, without the report queue, so this test
  // needs no flush.
  e.lastSeenCollector().set(l, 5);
  const uint64_t v1 = e.RowsVersion();
  EXPECT_EQ(e.RowsVersion(), v1);
  uint64_t made = 0;
  auto s = e.Snapshot(&made);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(made, v1);
  EXPECT_EQ(s->Entities.at("channels").GetEntity("events", "ch")->LastSeen, 5);

  e.lastSeenCollector().set(l, 6);
  ASSERT_TRUE(e.Snapshot(&made).has_value());
  EXPECT_NE(made, v1);
  e.lastSeenCollector().set(l, 5);
  const uint64_t v3 = e.RowsVersion();
  // The value is 5 again, as it was at v1, yet the version is new. A version marks a change and is
  // not a fingerprint of the contents, so an old number does not come back with old rows.
  EXPECT_NE(v3, made);
  EXPECT_NE(v3, v1);
  EXPECT_EQ(e.RowsVersion(), v3);

  // A new series is a change of the rows.
  e.clientsCollector().add({"", "events", "receive", "other"}, 1);
  EXPECT_NE(e.RowsVersion(), v3);

  // The system-only snapshot: the same system record, no groups.
  auto sys = e.SystemSnapshot();
  ASSERT_TRUE(sys.has_value());
  ASSERT_TRUE(sys->System.has_value());
  // The start time is compared because it stays fixed while the process runs, unlike uptime or
  // memory, which may differ between the two snapshots.
  EXPECT_EQ(sys->System->StartTime, s->System->StartTime);
  EXPECT_TRUE(sys->Entities.empty());
  EXPECT_FALSE(sys->Topology.has_value());
}

TEST(Snapshot, UnparsableTextGivesEmptyGroups) {
  ::testing::internal::CaptureStdout();
  // Standard output is captured around this call just to keep the parse failure line out of the
  // test log; the text itself is dropped.
  auto snap = getSnapshot(parse("not a { metrics text"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(snap.System.has_value());
  EXPECT_EQ(snap.System->StartTime, static_cast<double>(config::ProcessStartTimeMs() / 1000));
  // Both groups must exist even when empty, since at() throws for a missing key. Readers of a full
  // snapshot can therefore look them up without checking first.
  EXPECT_TRUE(snap.Entities.at("channels").Families.empty());
  EXPECT_TRUE(snap.Entities.at("clients").Families.empty());
  EXPECT_TRUE(snap.Topology->Records.empty());
}

}  // namespace
}  // namespace torvan::services::metrics
