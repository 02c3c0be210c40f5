// The exporter's vectors, queue and report processing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <tuple>

#include "base/go.h"
#include "pkg/prometheus/expfmt.h"
#include "services/metrics/testing.h"

namespace torvan::services::metrics {
namespace {

using testing::TestExporter;

// Channels whose reports leave no series and are not counted as drops either. The skipped-channel
// test runs through both names; the batch test in QueueSeries uses the first one to check how
// results pair with messages.
const char* kSkipped[] = {"torvan.cluster.internal.events.snapshots", "torvan.cluster.internal.requests"};

// The fixed id and body keep Size() the same for equal arguments, so a test can expect a volume of
// ev.Size() times the number of events sent. The store flag moves the event from the type label
// events to events_store.
pb::Event Event(std::string client, std::string channel, bool store = false) {
  pb::Event e;
  e.EventID = "e1";
  e.ClientID = std::move(client);
  e.Channel = std::move(channel);
  e.Body = "hello";
  e.Store = store;
  return e;
}

// Leaving the client empty, or passing Commands where an events subscription is needed, gives a
// record that ReportEventReceive refuses. Several tests build their drops this way.
pb::Subscribe Sub(pb::Subscribe_SubscribeType t, std::string client, std::string channel) {
  pb::Subscribe s;
  s.SubscribeTypeData = t;
  s.ClientID = std::move(client);
  s.Channel = std::move(channel);
  return s;
}

// ReplyChannel stays empty here, which puts the request on the send side. RequestAndResponseSeries
// fills it in by hand to get the receive side.
pb::Request Req(pb::Request_RequestType t, std::string client, std::string channel) {
  pb::Request r;
  r.RequestID = "r1";
  r.RequestTypeData = t;
  r.ClientID = std::move(client);
  r.Channel = std::move(channel);
  r.Body = "payload";
  r.Timeout = 1000;
  return r;
}

// The result of a send is a separate record, so one message can be reported once as accepted and
// once as failed.
pb::QueueMessage QMsg(std::string client, std::string channel, std::string body = "body") {
  pb::QueueMessage m;
  m.MessageID = "m1";
  m.ClientID = std::move(client);
  m.Channel = std::move(channel);
  m.Body = std::move(body);
  return m;
}

// Checks the ten vectors against a table of what dashboards and scrapers depend on: full name,
// metric type, help text and label set. Changing a string in the table means changing the exposed
// metric.
TEST(Exporter, VectorsNamesHelpAndLabels) {
  TestExporter t;
  auto& e = *t.e;
  struct Want {
    const prom::MetricVec* vec;
    const char* name;
    prom::MetricType type;
    const char* help;
  } want[] = {
      {e.messagesCollector().vec().get(), "torvan_messages_count", prom::MetricType::kCounter,
       "counts messages per node,type,side,channel"},
      {e.pendingCollector().vec().get(), "torvan_messages_pending", prom::MetricType::kGauge,
       "current pending messages per node,type,side,channel"},
      {e.volumeCollector().vec().get(), "torvan_messages_volume", prom::MetricType::kCounter,
       "sum volume per node,type,side,channel"},
      {e.clientsCollector().vec().get(), "torvan_clients_count", prom::MetricType::kGauge,
       "holds amount of connected clients per node,type,side,channel"},
      {e.errorsCollector().vec().get(), "torvan_errors_count", prom::MetricType::kCounter,
       "counts errors per node,type,side,channel"},
      {e.lastSeenCollector().vec().get(), "torvan_messages_last_seen", prom::MetricType::kGauge,
       "time of last seen message per node,type,side,channel"},
      {e.delayedCollector().vec().get(), "torvan_messages_delayed", prom::MetricType::kGauge,
       "counts how many messages are delayed per node,type,side,channel"},
      {e.expirationCollector().vec().get(), "torvan_messages_expired", prom::MetricType::kCounter,
       "counts how many messages are expired per node,type,side,channel"},
      {e.waitingCollector().vec().get(), "torvan_messages_waiting", prom::MetricType::kGauge,
       "counts how many queue messages are waiting per node,channel"},
      {e.responsesCollector().vec().get(), "torvan_messages_responses", prom::MetricType::kCounter,
       "counts how many responses per node,type,side,channel"},
  };
  // Before any report: no sample of the ten vectors, no processed report.
  EXPECT_EQ(t.Text().find("torvan_"), std::string::npos);
  // Zero stands for no report processed yet; the stamp moves when a worker finishes a record that
  // it did not discard.
  EXPECT_EQ(e.lastUpdateNanos(), 0);
  for (const auto& w : want) {
    EXPECT_EQ(w.vec->Name(), w.name);
    EXPECT_EQ(w.vec->Type(), w.type) << w.name;
    // The order matters as well as the names, because Add below takes the label values by
    // position.
    EXPECT_EQ(w.vec->LabelNames(), (std::vector<std::string>{"node", "client_id", "type", "side", "channel"}));
    // One series each, so the exposition shows the help text and all five labels.
    auto* v = const_cast<prom::MetricVec*>(w.vec);
    // Writes to the vector directly, past the report queue, so no flush is needed before the text
    // is read. A false result means that no error came back.
    ASSERT_FALSE(v->Add({NodeName(), "", "queues", "receive", "q"}, 1));
  }
  std::string text = t.Text();
  for (const auto& w : want) {
    // The trailing newline makes this a match of the whole help text and not just of its
    // beginning.
    EXPECT_NE(text.find(std::string("# HELP ") + w.name + " " + w.help + "\n"), std::string::npos) << w.name;
    // The text lists labels sorted by name, so channel comes first and type last, unlike the
    // declared order of node, client_id, type, side, channel.
    EXPECT_NE(text.find(std::string(w.name) + "{channel=\"q\",client_id=\"\",node=\"" + NodeName() +
                        "\",side=\"receive\",type=\"queues\"} 1\n"),
              std::string::npos)
        << text;
  }
}

// Puts a foreign vector under one of the exporter's names, lets creation fail on it, and then
// finds out which names were taken before the failure by trying to register each again.
TEST(Exporter, RegistrationOrderAndRefusal) {
  // The vectors register in the order messages, volume, clients, errors, last
  // seen, delayed, expired, responses, waiting, pending; a refused one stops
  // creation, so the ones after it are never registered.
  auto* reg = new prom::Registry();
  // The parts join to torvan_messages_last_seen, the fifth name in the exporter's order. Its help
  // and labels differ from the exporter's own, so the two cannot share the name.
  ASSERT_FALSE(reg->Register(prom::NewGaugeVec({"torvan", "messages", "last_seen", "taken"}, {"node"})));
  Options o;
  o.port = 0;
  o.registry = reg;
  auto r = Exporter::New(base::Context::Background(), o);
  ASSERT_FALSE(r.has_value());
  // The four names before last_seen must be taken and the later ones free. With last_seen fifth,
  // delayed, waiting and pending come after the stop.
  for (auto [sub, name, registered] : {std::tuple{"messages", "count", true}, {"messages", "volume", true},
                                       {"clients", "count", true}, {"errors", "count", true},
                                       {"messages", "delayed", false}, {"messages", "waiting", false},
                                       {"messages", "pending", false}}) {
    // The probe uses different help and labels, so it is refused exactly when the name is already
    // in the registry. A probe that succeeds takes the name itself, which is why no name appears
    // twice in the list.
    bool refused = static_cast<bool>(reg->Register(prom::NewGaugeVec({"torvan", sub, name, "again"}, {"node"})));
    EXPECT_EQ(refused, registered) << sub << "_" << name;
  }
}

// With the workers stopped, nothing leaves the queue, so its capacity and the wait of a blocked
// report can be measured exactly.
TEST(Exporter, FullQueueWithStoppedWorkersDropsAfterTheWait) {
  TestExporter t(5, /*stopped=*/true);
  base::SleepFor(std::chrono::milliseconds(20));  // the workers see the end of their context
  // Exactly kQueueSize reports fit. The count of drops must still be 0 after the last of them, and
  // the next report is the first to find no room.
  for (size_t i = 0; i < kQueueSize; i++) t.e->ReportClient("queues", "receive", "q", 1);
  EXPECT_EQ(t.e->MetricsDropped(), 0u);
  for (uint64_t i = 1; i <= 3; i++) {
    // Only the lower bound of the wait is checked, since a busy machine may make it longer. Each
    // of the three reports waits anew and adds one drop.
    auto start = std::chrono::steady_clock::now();
    t.e->ReportClient("queues", "receive", "q", 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kInsertWait);
    EXPECT_EQ(t.e->MetricsDropped(), i);
  }
  EXPECT_EQ(t.SeriesCount(), 0u) << "queued reports are never processed";
}

// A report made under NoWaitReports (nested or not) never waits for room:
// with an hour's insert wait and a full queue it comes back at once, dropped.
TEST(Exporter, NoWaitReportsDropAtOnceOnAFullQueue) {
  auto* reg = new prom::Registry();  // the listener keeps serving it
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // no worker takes a report
  // The queue of four is small enough to fill with the loop below. The insert wait of an hour
  // makes a report that does wait show up as a hanging test instead of a slightly slower one.
  Options o;
  o.port = 0;
  o.registry = reg;
  o.workers = 1;
  o.queue_size = 4;
  o.insert_wait = std::chrono::hours(1);
  auto r = Exporter::New(ctx, o);
  ASSERT_TRUE(r) << r.error().Text();
  auto& e = **r;
  for (int i = 0; i < 4; i++) e.ReportClient("queues", "receive", "q", 1);
  EXPECT_EQ(e.MetricsDropped(), 0u);
  {
    // The effect lasts as long as the object lives, so the braces around it are part of the test.
    NoWaitReports no_wait;
    {
      // The end of this inner scope must not switch waiting back on while the outer one is still
      // open, which the report after it checks.
      NoWaitReports inner;
      e.ReportClient("queues", "receive", "q", 1);
    }
    e.ReportClient("queues", "receive", "q", 1);  // the outer scope still holds
  }
  // One drop from the inner scope and one from the outer; the four reports that filled the queue
  // are not among them.
  EXPECT_EQ(e.MetricsDropped(), 2u);
}

// A refused report is turned away in the call itself: the drop is counted before the call returns,
// with no flush in between. Each entry of the table must add exactly one drop.
TEST(Exporter, RefusedReportsAreDroppedAndChangeNothing) {
  TestExporter t;
  auto& e = *t.e;
  pb::Event ev = Event("c", "ch");
  pb::Result res;
  pb::EventReceive er;
  er.Channel = "ch";
  pb::Subscribe cmdSub = Sub(pb::Subscribe_SubscribeType::Commands, "c", "ch");
  pb::Subscribe noClient = Sub(pb::Subscribe_SubscribeType::Events, "", "ch");
  pb::Request noChannel = Req(pb::Request_RequestType::Query, "c", "");
  pb::Response noClientResp;
  pb::QueueMessage qm = QMsg("c", "q");
  // The cases cover null records, empty client ids and channels, a subscription of the wrong type,
  // a send without a result, and a client change of 0. A new check in a report method belongs here
  // as one more entry.
  std::function<void()> refused[] = {
      [&] { e.ReportEvent(nullptr, &res); },
      [&] {
        pb::Event x = Event("", "ch");
        e.ReportEvent(&x, &res);
      },
      [&] {
        pb::Event x = Event("c", "");
        e.ReportEvent(&x, &res);
      },
      [&] { e.ReportEventReceive(nullptr, &cmdSub); },
      [&] { e.ReportEventReceive(&er, nullptr); },
      [&] { e.ReportEventReceive(&er, &cmdSub); },
      [&] { e.ReportEventReceive(&er, &noClient); },
      [&] { e.ReportRequest(nullptr, nullptr, {}); },
      [&] { e.ReportRequest(&noChannel, nullptr, {}); },
      [&] { e.ReportRequestReceived(&noChannel, "r"); },
      [&] { e.ReportSubscribe(&noClient); },
      [&] { e.ReportSubscribe(nullptr); },
      [&] { e.ReportQueueStreamConnection("c", "", "q"); },
      [&] { e.ReportQueueStreamConnection("", "receive", "q"); },
      [&] { e.ReportResponseReceived(&noClientResp, "c", "ch", pb::Request_RequestType::Query); },
      [&] { e.ReportResponseReceived(nullptr, "c", "ch", pb::Request_RequestType::Query); },
      [&] { e.ReportSendQueueMessage(&qm, nullptr); },
      [&] { e.ReportSendQueueMessageBatch(nullptr, nullptr); },
      [&] { e.ReportReceiveQueueMessages(nullptr, nullptr); },
      [&] { e.ReportReceiveStreamQueueMessage(nullptr, "c"); },
      [&] { e.ReportClient("queues", "receive", "q", 0); },
      [&] { e.ReportClient("", "receive", "q", 1); },
      [&] { e.ReportDelayed("", 1); },
      [&] { e.ReportWaiting("", 1); },
      [&] { e.ReportReQueueMessages(1, 1, "", "c"); },
  };
  uint64_t n = 0;
  for (auto& f : refused) {
    f();
    // Comparing after each call, and not once at the end, shows which entry failed to count or
    // counted twice.
    EXPECT_EQ(e.MetricsDropped(), ++n);
  }
  // A peek is not traffic: ignored, and not counted as dropped either.
  pb::ReceiveQueueMessagesRequest peek;
  peek.Channel = "q";
  peek.ClientID = "c";
  // The request has a client, a channel and one message in its response, so this flag is the sole
  // reason for it to be ignored.
  peek.IsPeak = true;
  pb::ReceiveQueueMessagesResponse peekResp;
  peekResp.Messages.push_back(qm);
  e.ReportReceiveQueueMessages(&peek, &peekResp);
  EXPECT_EQ(e.MetricsDropped(), n);
  // Had a refused report been queued all the same, the flush would turn it into a series and the
  // next check would fail.
  t.Flush();
  EXPECT_EQ(t.SeriesCount(), 0u) << t.Text();
}

// A skipped channel is a valid report that is left out on purpose, so it differs from a refused
// one: no series, but no drop either. Every report method that takes a channel has to keep this
// rule.
TEST(Exporter, SkippedChannelsChangeNothingForEveryType) {
  TestExporter t;
  auto& e = *t.e;
  for (const char* ch : kSkipped) {
    pb::Event ev = Event("c", ch);
    pb::Result ok;
    ok.Sent = true;
    pb::EventReceive er;
    er.Channel = ch;
    pb::Subscribe sub = Sub(pb::Subscribe_SubscribeType::Events, "c", ch);
    // Delivered on an ordinary channel to a subscription on a skipped one. With the case before
    // it, this shows that a skipped name on the subscription is enough.
    pb::EventReceive plain;
    plain.Channel = "plain";
    pb::Request rq = Req(pb::Request_RequestType::Query, "c", ch);
    pb::Response resp;
    resp.ClientID = "r";
    pb::QueueMessage qm = QMsg("c", ch);
    pb::SendQueueMessageResult qr;
    pb::QueueMessagesBatchRequest batch;
    batch.Messages.push_back(qm);
    pb::QueueMessagesBatchResponse batchResp;
    batchResp.Results.push_back(qr);
    pb::ReceiveQueueMessagesRequest pull;
    pull.Channel = ch;
    pull.ClientID = "c";
    pb::ReceiveQueueMessagesResponse pullResp;
    pullResp.Messages.push_back(qm);

    e.ReportEvent(&ev, &ok);
    e.ReportEventReceive(&er, &sub);
    pb::Subscribe plainSub = Sub(pb::Subscribe_SubscribeType::Events, "c", ch);
    e.ReportEventReceive(&plain, &plainSub);  // the subscription's channel alone discards it
    e.ReportRequest(&rq, &resp, {});
    e.ReportRequestReceived(&rq, "r");
    e.ReportSubscribe(&sub);
    e.ReportQueueStreamConnection("c", "receive", ch);
    e.ReportResponseReceived(&resp, "c", ch, pb::Request_RequestType::Query);
    e.ReportSendQueueMessage(&qm, &qr);
    e.ReportSendQueueMessageBatch(&batch, &batchResp);
    e.ReportReceiveQueueMessages(&pull, &pullResp);
    e.ReportReceiveStreamQueueMessage(&qm, "c");
    e.ReportClient("events", "receive", ch, 1);
    e.ReportDelayed(ch, 1);
    e.ReportWaiting(ch, 5);
    e.ReportReQueueMessages(2, 20, ch, "c");
  }
  t.Flush();
  EXPECT_EQ(t.SeriesCount(), 0u) << t.Text();
  EXPECT_EQ(e.MetricsDropped(), 0u);
  // A discarded record tells its worker not to move the time of the last update.
  for (int32_t type : {0, 1, 2, 3, 4, 5, 6, 7, 10, 12, 13, 14, 15, 17, 18}) {
    reportMetric r;
    r.reportType = type;
    // The name stands in channel, channel2 and the one item, so the record is discarded whichever
    // of these its type looks at.
    r.channel = kSkipped[1];
    r.channel2 = kSkipped[1];
    r.items.push_back({kSkipped[1], "c", true, false, 1});
    // Calls the processing step on the test's own thread, past the queue, because its return value
    // is not visible through the report methods.
    EXPECT_FALSE(e.processMetric(r)) << type;
  }
  EXPECT_EQ(t.SeriesCount(), 0u);
}

// Follows events from the sender's side, where the result decides which series move, to the
// receiver's side, where the subscription's type decides which client id is shown.
TEST(Exporter, EventSeries) {
  TestExporter t;
  auto& e = *t.e;
  pb::Event ev = Event("c1", "ch");
  pb::Event st = Event("c1", "ch", /*store=*/true);
  pb::Result sent, failed;
  sent.Sent = true;
  // A null result is accepted for an event, unlike for a queue message, where it is refused.
  e.ReportEvent(&ev, nullptr);
  t.Flush();
  Labels l{"c1", "events", "send", "ch"};
  // The gauge holds more than a time in seconds could: seconds since 1970 are about 1.7e9 and
  // would fail this check, while milliseconds are about 1.7e12.
  EXPECT_GT(t.Get(e.lastSeenCollector(), l), 1.6e12);
  EXPECT_EQ(t.Get(e.messagesCollector(), l), -1) << "no result: only the last-seen gauge";
  e.ReportEvent(&ev, &failed);
  e.ReportEvent(&ev, &sent);
  e.ReportEvent(&st, &sent);
  t.Flush();
  // Of the three reports with a result, the failed one adds an error and no bytes, the plain one
  // adds a message and its size, and the stored one goes to the events_store series checked below.
  EXPECT_EQ(t.Get(e.errorsCollector(), l), 1);
  EXPECT_EQ(t.Get(e.messagesCollector(), l), 1);
  EXPECT_EQ(t.Get(e.volumeCollector(), l), static_cast<double>(ev.Size()));
  EXPECT_EQ(t.Get(e.messagesCollector(), {"c1", "events_store", "send", "ch"}), 1);

  // Deliveries: events-store subscribers are counted under their own identifier.
  pb::EventReceive er;
  er.EventID = "e1";
  er.Channel = "ch";
  er.Body = "hello!";
  // The length matters: an events-store id of three dashes, 36 characters and three dashes more is
  // cut after those 42 characters, so "own" is left. The id "---short" is too short for that form
  // and stays whole.
  std::string uuid = "0123456789abcdef0123456789abcdef0123";
  ASSERT_EQ(uuid.size(), 36u);
  struct Case {
    pb::Subscribe_SubscribeType type;
    std::string id;
    Labels want;
  } cases[] = {
      {pb::Subscribe_SubscribeType::EventsStore, "---" + uuid + "---own", {"own", "events_store", "receive", "ch"}},
      {pb::Subscribe_SubscribeType::Events, "---" + uuid + "---own", {"", "events", "receive", "ch"}},
      {pb::Subscribe_SubscribeType::EventsStore, "---short", {"---short", "events_store", "receive", "ch"}},
  };
  // For a plain events subscription the id is not cut, even though it has the same form, so the
  // label is the full string.
  cases[1].want.client_id = cases[1].id;
  for (const auto& c : cases) {
    pb::Subscribe sub = Sub(c.type, c.id, "ch");
    // The subscribe report goes to the same labels as the delivery. The message count of 1 below
    // therefore also shows that subscribing sets last seen without counting a message.
    e.ReportEventReceive(&er, &sub);
    e.ReportSubscribe(&sub);
  }
  t.Flush();
  for (const auto& c : cases) {
    EXPECT_EQ(t.Get(e.messagesCollector(), c.want), 1) << c.id;
    EXPECT_EQ(t.Get(e.volumeCollector(), c.want), static_cast<double>(er.Size())) << c.id;
    EXPECT_GT(t.Get(e.lastSeenCollector(), c.want), 0) << c.id;
  }
  // ReportSubscribe takes a commands subscription, although ReportEventReceive refuses one.
  pb::Subscribe cmd = Sub(pb::Subscribe_SubscribeType::Commands, "resp", "cmdch");
  e.ReportSubscribe(&cmd);
  t.Flush();
  EXPECT_GT(t.Get(e.lastSeenCollector(), {"resp", "commands", "receive", "cmdch"}), 0);
  EXPECT_NE(e.lastUpdateNanos(), 0);
}

// The worker counts a run of reports for one series at once: every report
// of a run, and of the runs around it, still counts.
TEST(Exporter, RunsOfOneSeriesCountEveryReport) {
  TestExporter t;
  auto& e = *t.e;
  pb::Event ev = Event("c1", "ch"), other = Event("c2", "ch");
  pb::Result sent, failed;
  sent.Sent = true;
  pb::EventReceive er;
  er.Channel = "ch";
  er.Body = "hello!";
  pb::Subscribe a = Sub(pb::Subscribe_SubscribeType::Events, "a", "ch");
  pb::Subscribe b = Sub(pb::Subscribe_SubscribeType::Events, "b", "ch");
  // The failures share the labels of the successes but go to another vector, and the report for c2
  // has other labels. Both stand between the two runs for c1, so a run has to be closed and opened
  // again without losing its count.
  for (int i = 0; i < 5; ++i) e.ReportEvent(&ev, &sent);
  for (int i = 0; i < 2; ++i) e.ReportEvent(&ev, &failed);
  e.ReportEvent(&other, &sent);
  for (int i = 0; i < 3; ++i) e.ReportEvent(&ev, &sent);
  for (int i = 0; i < 4; ++i) e.ReportEventReceive(&er, &a);
  e.ReportEventReceive(&er, &b);
  for (int i = 0; i < 2; ++i) e.ReportEventReceive(&er, &a);
  t.Flush();
  Labels l{"c1", "events", "send", "ch"};
  // The runs of 5 and 3 add up to 8 messages. The two failed reports between them are in the
  // errors alone and add nothing to the volume.
  EXPECT_EQ(t.Get(e.messagesCollector(), l), 8);
  EXPECT_EQ(t.Get(e.volumeCollector(), l), 8.0 * static_cast<double>(ev.Size()));
  EXPECT_EQ(t.Get(e.errorsCollector(), l), 2);
  EXPECT_EQ(t.Get(e.messagesCollector(), {"c2", "events", "send", "ch"}), 1);
  Labels ra{"a", "events", "receive", "ch"}, rb{"b", "events", "receive", "ch"};
  // Four deliveries before b's and two after it, 6 in all.
  EXPECT_EQ(t.Get(e.messagesCollector(), ra), 6);
  EXPECT_EQ(t.Get(e.volumeCollector(), ra), 6.0 * static_cast<double>(er.Size()));
  EXPECT_EQ(t.Get(e.messagesCollector(), rb), 1);
}

// The exporter's own families of the exposition, with the last-seen values
// (times) left out.
std::string WithoutTimes(const std::string& text) {
  std::stringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find("torvan_") == std::string::npos) continue;
    // The value is cut but the series stays in the output, so a last-seen series that one exporter
    // has and the other lacks still shows as a difference. The cut is at the last space because a
    // label value may hold spaces too.
    if (line.rfind("torvan_messages_last_seen{", 0) == 0) line.resize(line.rfind(' '));
    out += line + "\n";
  }
  return out;
}

// Deliveries reported with a subscription's held series count exactly what
// reports with its Subscribe record count: the same series, values and
// drops, through wildcard channels, removed series and skipped channels.
TEST(Exporter, HeldDeliverySeriesCountAsTheSubscribeRecord) {
  // Each delivery goes to both exporters, to plain with the Subscribe record and to held with the
  // series object. Their texts and drop counts are then compared, so the test needs few expected
  // figures of its own.
  TestExporter plain, held;
  const std::string uuid(36, 'u');
  struct Subscription {
    pb::Subscribe sub;
    std::shared_ptr<DeliverySeries> series;
  };
  std::vector<Subscription> subs;
  for (auto [t, id, ch] : std::initializer_list<std::tuple<pb::Subscribe_SubscribeType, std::string, std::string>>{
           {pb::Subscribe_SubscribeType::Events, "a", "ch"},
           {pb::Subscribe_SubscribeType::EventsStore, "---" + uuid + "---own", "ch"},
           {pb::Subscribe_SubscribeType::Events, "w", "orders.>"},
           {pb::Subscribe_SubscribeType::Events, "s", "torvan.cluster.internal.requests"},
           {pb::Subscribe_SubscribeType::Commands, "c", "ch"},  // dropped: not an events type
           {pb::Subscribe_SubscribeType::Events, "", "ch"},     // dropped: no client id
       }) {
    pb::Subscribe sub = Sub(t, id, ch);
    // The series object is made once per subscription and reused for each of its deliveries, which
    // is what lets it hold on to series between them.
    subs.push_back({sub, std::make_shared<DeliverySeries>(sub)});
  }
  auto deliver = [&](size_t i, const std::string& channel, const std::string& body = "hello") {
    pb::EventReceive er;
    er.EventID = "e1";
    er.Channel = channel;
    er.Body = body;
    plain.e->ReportEventReceive(&er, &subs[i].sub);
    held.e->ReportEventReceive(&er, subs[i].series);
  };
  auto same = [&](const char* when) {
    // Both queues must be drained before the texts are read, or a report still waiting in one of
    // them would look like a difference.
    plain.Flush();
    held.Flush();
    EXPECT_EQ(WithoutTimes(held.Text()), WithoutTimes(plain.Text())) << when;
    EXPECT_EQ(held.e->MetricsDropped(), plain.e->MetricsDropped()) << when;
  };
  // Subscriptions 0 and 1 take turns, so each held object has to find its own series again after
  // the other has counted.
  for (int k = 0; k < 3; k++) {
    deliver(0, "ch");
    deliver(1, "ch", "a longer body");
  }
  // The wildcard subscription moves from orders.1 to orders.2 and back. The label is the delivered
  // channel, not the pattern orders.>, so what is held for one channel must not be used for the
  // next.
  deliver(2, "orders.1");
  deliver(2, "orders.2");
  deliver(2, "orders.1");
  deliver(2, "torvan.cluster.internal.events.snapshots");  // a skipped delivered channel
  deliver(3, "torvan.cluster.internal.requests");          // a skipped subscription
  deliver(4, "ch");
  deliver(5, "ch");
  {
    pb::EventReceive empty;  // no bytes: no volume series
    plain.e->ReportEventReceive(&empty, &subs[0].sub);
    held.e->ReportEventReceive(&empty, subs[0].series);
  }
  same("first deliveries");
  EXPECT_EQ(held.Get(held.e->messagesCollector(), {"own", "events_store", "receive", "ch"}), 3);
  EXPECT_EQ(held.Get(held.e->messagesCollector(), {"w", "events", "receive", "orders.1"}), 2);

  // Removed series are made again by the next delivery, from 0.
  for (auto* t : {&plain, &held}) {
    // Removes the series of type events. The events_store series on the same channel stays, which
    // explains the two different counts checked after the next deliveries.
    t->e->deleteChannel("events", "ch");
    t->e->deleteChannel("events", "orders.1");
  }
  same("after the deletion");
  // At this point the held object may still refer to a series that is gone from its vector.
  // Counting into that one would lose the delivery from the text.
  deliver(0, "ch");
  deliver(2, "orders.1");
  deliver(1, "ch");
  same("deliveries after the deletion");
  // The events series starts again and reaches 1, while the events_store series goes on from 3 to
  // 4.
  EXPECT_EQ(held.Get(held.e->messagesCollector(), {"a", "events", "receive", "ch"}), 1);
  EXPECT_EQ(held.Get(held.e->messagesCollector(), {"own", "events_store", "receive", "ch"}), 4);

  // A held series passed to another exporter counts there, not in the first.
  TestExporter other;
  pb::EventReceive er;
  er.Channel = "ch";
  // The object was last used with held, so it has to notice that the exporter has changed before
  // it counts.
  other.e->ReportEventReceive(&er, subs[0].series);
  other.Flush();
  EXPECT_EQ(other.Get(other.e->messagesCollector(), {"a", "events", "receive", "ch"}), 1);
  held.e->ReportEventReceive(&er, subs[0].series);
  held.Flush();
  // One delivery since the deletion and this one make 2; the delivery to other is not in it.
  EXPECT_EQ(held.Get(held.e->messagesCollector(), {"a", "events", "receive", "ch"}), 2);
  // An empty pointer is refused like any invalid report and counts as one drop. The two exporters
  // had equal drops until here, hence the difference of 1.
  held.e->ReportEventReceive(&er, std::shared_ptr<DeliverySeries>());
  EXPECT_EQ(held.e->MetricsDropped(), plain.e->MetricsDropped() + 1);
}

// A run of deliveries reported at once counts what one report per record
// counts: the stretches of one channel in a wildcard subscription's run, the
// bytes of each record, and a drop per record for a series that counts none.
TEST(Exporter, RunOfDeliveriesCountsAsOneReportPerRecord) {
  TestExporter single, runs;
  auto wild = std::make_shared<DeliverySeries>(Sub(pb::Subscribe_SubscribeType::Events, "w", "orders.>"));
  auto noClient = std::make_shared<DeliverySeries>(Sub(pb::Subscribe_SubscribeType::Events, "", "ch"));
  auto record = [](const std::string& channel, const std::string& body) {
    pb::EventReceive er;
    er.EventID = "e";
    er.Channel = channel;
    er.Body = body;
    return er;
  };
  // Gives the same records to both exporters, one at a time to single and as one run to runs. The
  // sizes are passed alongside, with the entry at each position belonging to the record at that
  // position.
  auto report = [&](const std::vector<pb::EventReceive>& run, const std::shared_ptr<DeliverySeries>& series) {
    std::vector<size_t> sizes;
    for (const auto& er : run) {
      single.e->ReportEventReceive(&er, series);
      sizes.push_back(er.Size());
    }
    runs.e->ReportEventsReceive(run, sizes, series);
  };
  // The run has three stretches: two records on orders.1, one on orders.2, one on orders.1 again.
  // The bodies of 1, 2, 3 and 0 bytes make a size added to the wrong channel show in the volumes.
  report({record("orders.1", "a"), record("orders.1", "bb"), record("orders.2", "ccc"), record("orders.1", "")},
         wild);
  report({record("orders.2", std::string(300, 'x'))}, wild);
  // Neither record counts, since the subscription has no client id, and the run adds two drops,
  // not one for the whole call.
  report({record("ch", "a"), record("ch", "b")}, noClient);
  report({}, wild);
  single.Flush();
  runs.Flush();
  EXPECT_EQ(WithoutTimes(runs.Text()), WithoutTimes(single.Text()));
  EXPECT_EQ(runs.e->MetricsDropped(), single.e->MetricsDropped());
  EXPECT_EQ(runs.e->MetricsDropped(), 2u);
  // Two records from the first stretch and one from the last make 3. The 2 on orders.2 are one
  // record from each of the first two runs.
  EXPECT_EQ(runs.Get(runs.e->messagesCollector(), {"w", "events", "receive", "orders.1"}), 3);
  EXPECT_EQ(runs.Get(runs.e->messagesCollector(), {"w", "events", "receive", "orders.2"}), 2);
  // Sizes that do not match the records count nothing: every record is a drop.
  pb::EventReceive er = record("orders.1", "a");
  const size_t one = er.Size();
  // One record with an empty list of sizes: the lengths differ, so the drops go from 2 to 3.
  runs.e->ReportEventsReceive(std::span<const pb::EventReceive>(&er, 1), std::span<const size_t>(&one, 0), wild);
  EXPECT_EQ(runs.e->MetricsDropped(), 3u);
}

// Many workers counting held series while the channel is deleted and made
// again (run under ThreadSanitizer): nothing is counted twice, and once the
// deletions stop every delivery counts.
TEST(Exporter, HeldDeliverySeriesWithConcurrentDeletions) {
  TestExporter t(kWorkers);
  auto& e = *t.e;
  constexpr int kSubs = 6, kEach = 300;
  std::vector<std::shared_ptr<DeliverySeries>> series;
  // The pattern in.* lets the same held objects be used on in.busy during the deletions and on
  // in.quiet afterwards.
  for (int i = 0; i < kSubs; i++)
    series.push_back(std::make_shared<DeliverySeries>(
        Sub(pb::Subscribe_SubscribeType::Events, "s" + std::to_string(i), "in.*")));
  std::atomic<int> left{kSubs};
  base::WaitGroup wg;
  // The count is set before anything starts, so Wait cannot return early. The extra one is for the
  // routine that deletes.
  wg.Add(kSubs + 1);
  for (int i = 0; i < kSubs; i++) {
    base::Go([&, i] {
      pb::EventReceive er;
      er.Channel = "in.busy";
      er.Body = "x";
      for (int k = 0; k < kEach; k++) e.ReportEventReceive(&er, series[static_cast<size_t>(i)]);
      left.fetch_sub(1);
      wg.Done();
    });
  }
  base::Go([&] {
    // Deletes until the last producer has finished, giving way to the others after each round. The
    // producers lower left themselves, so the loop ends without a separate stop signal.
    while (left.load() > 0) {
      e.deleteChannel("events", "in.busy");
      base::Yield();
    }
    wg.Done();
  });
  // This waits for the deleting routine too, so no deletion runs while the deliveries on in.quiet
  // are made.
  wg.Wait();
  pb::EventReceive er;
  er.Channel = "in.quiet";
  for (int i = 0; i < kSubs; i++)
    for (int k = 0; k < 10; k++) e.ReportEventReceive(&er, series[static_cast<size_t>(i)]);
  // The results are polled because several workers empty the queue; the 30 seconds are a limit for
  // a slow machine and not an expected duration.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  double got = 0;
  // Drops are not told apart by channel, so each of them is allowed for: with 2 drops, 60
  // deliveries may show as 58.
  const double want = kSubs * 10 - static_cast<double>(e.MetricsDropped());
  while (std::chrono::steady_clock::now() < until) {
    got = 0;
    // Get gives -1 for a series that does not exist yet, so the sum takes such a client as 0.
    for (int i = 0; i < kSubs; i++)
      got += std::max(0.0, t.Get(e.messagesCollector(), {"s" + std::to_string(i), "events", "receive", "in.quiet"}));
    if (got >= want) break;
    base::SleepFor(std::chrono::milliseconds(5));
  }
  EXPECT_GE(got, want);
  // The upper bound is what catches a delivery counted twice; the lower bound above catches a lost
  // one.
  EXPECT_LE(got, kSubs * 10);
  // How much of in.busy outlives the deletions depends on timing, from no series at all up to the
  // 300 reports of one producer, so just the upper limit can be checked.
  for (int i = 0; i < kSubs; i++)
    EXPECT_LE(t.Get(e.messagesCollector(), {"s" + std::to_string(i), "events", "receive", "in.busy"}), kEach);
}

// A query passes through four reports' worth of labels: sender and responder, each with a send and
// a receive side. The request's size goes to the sender's send and the responder's receive, the
// response's size to the other two.
TEST(Exporter, RequestAndResponseSeries) {
  TestExporter t;
  auto& e = *t.e;
  pb::Request q = Req(pb::Request_RequestType::Query, "sender", "qch");
  pb::Response resp;
  resp.ClientID = "responder";
  resp.RequestID = "r1";
  resp.Body = "answer";
  e.ReportRequest(&q, &resp, {});
  pb::Request c = Req(pb::Request_RequestType::Command, "sender", "cch");
  // A failed request counts both as a message and as an error, unlike a failed event, which counts
  // as an error alone.
  e.ReportRequest(&c, nullptr, base::Error::New("Error 301: timeout for request message"));
  // This type has no name among the labels, so the type label is empty.
  pb::Request unknown = Req(pb::Request_RequestType::RequestTypeUnknown, "sender", "uch");
  unknown.ReplyChannel = "_INBOX.x";
  e.ReportRequest(&unknown, nullptr, {});
  e.ReportRequestReceived(&q, "responder");
  e.ReportResponseReceived(&resp, "sender", "qch", pb::Request_RequestType::Query);
  t.Flush();
  EXPECT_EQ(t.Get(e.responsesCollector(), {"responder", "queries", "send", "qch"}), 1);
  EXPECT_EQ(t.Get(e.errorsCollector(), {"sender", "commands", "send", "cch"}), 1);
  EXPECT_EQ(t.Get(e.messagesCollector(), {"sender", "commands", "send", "cch"}), 1);
  EXPECT_EQ(t.Get(e.messagesCollector(), {"sender", "", "receive", "uch"}), 1) << "reply channel: receive side";
  // With no response and no error there is nothing to count as failed, so the errors series is not
  // even made.
  EXPECT_EQ(t.Get(e.errorsCollector(), {"sender", "", "receive", "uch"}), -1);
  double qs = static_cast<double>(q.Size()), rs = static_cast<double>(resp.Size());
  // The sender's request, then the response delivered back to it.
  EXPECT_EQ(t.Get(e.messagesCollector(), {"sender", "queries", "send", "qch"}), 1);
  EXPECT_EQ(t.Get(e.volumeCollector(), {"sender", "queries", "send", "qch"}), qs);
  EXPECT_EQ(t.Get(e.messagesCollector(), {"sender", "queries", "receive", "qch"}), 1);
  EXPECT_EQ(t.Get(e.volumeCollector(), {"sender", "queries", "receive", "qch"}), rs);
  // The responder received the request and sent the response.
  EXPECT_EQ(t.Get(e.volumeCollector(), {"responder", "queries", "receive", "qch"}), qs);
  EXPECT_EQ(t.Get(e.volumeCollector(), {"responder", "queries", "send", "qch"}), rs);

  // A response with a request type that is neither changes nothing but is processed.
  size_t before = t.SeriesCount();
  t.Flush();
  // Taken after a flush, so that the later stamp can be put down to the one report that follows.
  // The worker moves the stamp although no series changes, which a discarded record on a skipped
  // channel does not do.
  int64_t stamp = e.lastUpdateNanos();
  e.ReportResponseReceived(&resp, "sender", "zch", pb::Request_RequestType::RequestTypeUnknown);
  t.Flush();
  EXPECT_EQ(t.SeriesCount(), before);
  EXPECT_GT(e.lastUpdateNanos(), stamp);
}

TEST(Exporter, QueueSeries) {
  TestExporter t;
  auto& e = *t.e;
  pb::QueueMessage m1 = QMsg("s", "q1", "one"), m2 = QMsg("s", "q1", "second"), m3 = QMsg("s", "q1", "third!");
  pb::SendQueueMessageResult ok, bad;
  bad.IsError = true;
  e.ReportSendQueueMessage(&m1, &ok);
  e.ReportSendQueueMessage(&m1, &bad);
  t.Flush();
  Labels send{"s", "queues", "send", "q1"};
  EXPECT_EQ(t.Get(e.messagesCollector(), send), 1);
  EXPECT_EQ(t.Get(e.errorsCollector(), send), 1);
  // The same message was reported twice, but the failed send adds no bytes, so its size is in the
  // volume once.
  EXPECT_EQ(t.Get(e.volumeCollector(), send), static_cast<double>(m1.Size()));

  // A batch of four: the first on a skipped channel; results pair by position,
  // and the last message has no result at all.
  pb::QueueMessagesBatchRequest batch;
  // If leaving out the skipped message also shifted the results, the second message would be
  // paired with the first result and count as sent. The right pairs are skipped with ok, m2 with
  // bad and m3 with ok.
  batch.Messages.push_back(QMsg("s", kSkipped[0]));
  batch.Messages.push_back(m2);
  batch.Messages.push_back(m3);
  batch.Messages.push_back(QMsg("s", "q1", "no result"));
  pb::QueueMessagesBatchResponse br;
  br.Results.push_back(ok);
  br.Results.push_back(bad);
  br.Results.push_back(ok);
  // Taken before the call, because filtering the batch in place would change a request that the
  // caller still uses.
  pb::QueueMessagesBatchRequest copy = batch;
  e.ReportSendQueueMessageBatch(&batch, &br);
  t.Flush();
  EXPECT_TRUE(batch.Equal(copy)) << "the caller's request is never changed";
  EXPECT_EQ(t.Get(e.errorsCollector(), send), 2) << "second message against the second result";
  EXPECT_EQ(t.Get(e.messagesCollector(), send), 2) << "third message against the third result";
  // m1 from the single send and m3 from the batch. m2 failed, and the message without a result
  // adds neither a message nor an error nor bytes.
  EXPECT_EQ(t.Get(e.volumeCollector(), send), static_cast<double>(m1.Size() + m3.Size()));

  // Pulls: an error answer with no messages only sets last seen.
  pb::ReceiveQueueMessagesRequest pull;
  pull.ClientID = "r";
  pull.Channel = "q1";
  pb::ReceiveQueueMessagesResponse errResp;
  errResp.IsError = true;
  e.ReportReceiveQueueMessages(&pull, &errResp);
  t.Flush();
  Labels recv{"r", "queues", "receive", "q1"};
  EXPECT_GT(t.Get(e.lastSeenCollector(), recv), 0);
  EXPECT_EQ(t.Get(e.errorsCollector(), recv), -1);
  EXPECT_EQ(t.Get(e.messagesCollector(), recv), -1);
  pb::ReceiveQueueMessagesResponse two;
  two.Messages.push_back(m1);
  two.Messages.push_back(m2);
  e.ReportReceiveQueueMessages(&pull, &two);
  e.ReportReceiveStreamQueueMessage(&m3, "r");
  e.ReportQueueStreamConnection("r", "receive", "q2");
  t.Flush();
  // Two messages from the pull and one from the stream, all under the client that pulled them and
  // not under the sender s.
  EXPECT_EQ(t.Get(e.messagesCollector(), recv), 3);
  EXPECT_EQ(t.Get(e.volumeCollector(), recv), static_cast<double>(m1.Size() + m2.Size() + m3.Size()));
  EXPECT_GT(t.Get(e.lastSeenCollector(), {"r", "queues", "receive", "q2"}), 0);

  // Gauges and requeues.
  e.ReportClient("queues", "receive", "q1", 1);
  e.ReportClient("queues", "receive", "q1", -1);
  // Delayed takes changes, so 1 + 1 - 1 leaves 1, on the send side. Waiting below takes the
  // current figure, so 4 replaces 7 and is not added to it, on the receive side.
  e.ReportDelayed("q1", 1);
  e.ReportDelayed("q1", 1);
  e.ReportDelayed("q1", -1);
  e.ReportWaiting("q1", 7);
  e.ReportWaiting("q1", 4);
  // The arguments are the number of messages, their bytes, the channel and the client. A count of
  // 0 still marks the channel as seen.
  e.ReportReQueueMessages(0, 0, "q3", "s");
  e.ReportReQueueMessages(3, 30, "q4", "s");
  t.Flush();
  EXPECT_EQ(t.Get(e.clientsCollector(), {"", "queues", "receive", "q1"}), 0) << "+1 then -1: the series stays at 0";
  EXPECT_EQ(t.Get(e.delayedCollector(), {"", "queues", "send", "q1"}), 1);
  EXPECT_GT(t.Get(e.lastSeenCollector(), {"", "queues", "send", "q1"}), 0);
  EXPECT_EQ(t.Get(e.waitingCollector(), {"", "queues", "receive", "q1"}), 4);
  EXPECT_GT(t.Get(e.lastSeenCollector(), {"s", "queues", "send", "q3"}), 0);
  EXPECT_EQ(t.Get(e.messagesCollector(), {"s", "queues", "send", "q3"}), -1) << "count 0: no series";
  EXPECT_EQ(t.Get(e.volumeCollector(), {"s", "queues", "send", "q3"}), -1);
  EXPECT_EQ(t.Get(e.messagesCollector(), {"s", "queues", "send", "q4"}), 3);
  EXPECT_EQ(t.Get(e.volumeCollector(), {"s", "queues", "send", "q4"}), 30);
}

// The dashboard's count of online clients, read from the series in place,
// is the statistics' count from the metrics text: each channel's count cut
// towards zero, then added.
TEST(Exporter, OnlineClientsInPlaceEqualsTheCountFromTheText) {
  TestExporter t;
  auto& e = *t.e;
  EXPECT_EQ(e.OnlineClients(), 0);
  e.ReportClient("events", "receive", "a", 2);
  e.ReportClient("queues", "receive", "b", 1);
  e.ReportClient("queues", "receive", "c", 1);
  // Brings channel c to 1.5, which counts as 1.
  e.ReportClient("queues", "receive", "c", 0.5);
  e.ReportClient("queues", "send", "d", 1);
  e.ReportClient("queues", "send", "d", -1);
  t.Flush();
  auto text = e.Clients();
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  // The channels give 2 for a, 1 for b, 1 for c and 0 for d, whose client came and left again.
  EXPECT_EQ(text->online, 4);
  EXPECT_EQ(e.OnlineClients(), text->online);
}

// A counter can only grow, so a change of 0 or less is ignored before a series is made for it. The
// adds go to the vectors directly and need no flush.
TEST(Exporter, CounterAddOfZeroOrLessAddsNoSample) {
  TestExporter t;
  t.e->messagesCollector().add({"c", "queues", "send", "q"}, 0);
  t.e->messagesCollector().add({"c", "queues", "send", "q"}, -5);
  EXPECT_EQ(t.Text().find("torvan_"), std::string::npos);
  // For a gauge 0 is a real value, so the same call does make a series.
  t.e->pendingCollector().add({"c", "queues", "send", "q"}, 0);
  EXPECT_NE(t.Text().find("torvan_messages_pending"), std::string::npos) << "a gauge add makes the series";
}

TEST(Exporter, CreateAndDeleteChannel) {
  TestExporter t;
  auto& e = *t.e;
  // Works on the vectors at once and not through the queue, so the next line can read the result
  // without a flush.
  e.createChannel("queues", "q1", "creator");
  EXPECT_GT(t.Get(e.lastSeenCollector(), {"creator", "queues", "receive", "q1"}), 1.6e12);
  // Every vector gets a series on q1 (two clients, both sides) and on q2.
  for (const char* ch : {"q1", "q2"}) {
    for (Labels l : {Labels{"a", "queues", "send", ch}, Labels{"b", "queues", "receive", ch}}) {
      // The series are written directly so that each of the ten vectors has something to lose on
      // q1 and something to keep on q2.
      e.messagesCollector().inc(l);
      e.volumeCollector().add(l, 10);
      e.errorsCollector().inc(l);
      e.responsesCollector().inc(l);
      e.expirationCollector().inc(l);
      e.lastSeenCollector().set(l, 1);
      e.pendingCollector().set(l, 1);
      e.delayedCollector().set(l, 1);
      e.waitingCollector().set(l, 1);
      e.clientsCollector().add(l, 1);
    }
  }
  e.messagesCollector().inc({"a", "events", "send", "q1"});  // another type, same name
  // Deletion goes by type and channel, whatever the client and side. It covers seven of the ten
  // vectors; errors, responses and connected clients keep their series.
  e.deleteChannel("queues", "q1");
  for (const auto* m : {&e.messagesCollector(), &e.volumeCollector(), &e.expirationCollector()})
    EXPECT_EQ(t.Get(*m, {"a", "queues", "send", "q1"}), -1) << m->vec()->Name();
  for (const auto* m : {&e.lastSeenCollector(), &e.pendingCollector(), &e.delayedCollector(), &e.waitingCollector()})
    EXPECT_EQ(t.Get(*m, {"b", "queues", "receive", "q1"}), -1) << m->vec()->Name();
  // The series made by createChannel is removed too, although its client has no messages.
  EXPECT_EQ(t.Get(e.lastSeenCollector(), {"creator", "queues", "receive", "q1"}), -1);
  // These three vectors survive the deletion, so a channel made again under the same name goes on
  // from its old errors and responses.
  EXPECT_EQ(t.Get(e.errorsCollector(), {"a", "queues", "send", "q1"}), 1);
  EXPECT_EQ(t.Get(e.responsesCollector(), {"a", "queues", "send", "q1"}), 1);
  EXPECT_EQ(t.Get(e.clientsCollector(), {"b", "queues", "receive", "q1"}), 1);
  EXPECT_EQ(t.Get(e.messagesCollector(), {"a", "events", "send", "q1"}), 1);
  EXPECT_EQ(t.Get(e.messagesCollector(), {"a", "queues", "send", "q2"}), 1);
  EXPECT_EQ(t.Get(e.waitingCollector(), {"b", "queues", "receive", "q2"}), 1);
}

TEST(Exporter, InvalidUTF8LabelIsCleanedAndTheWorkerGoesOn) {
  TestExporter t;
  // The client id has two bad bytes in a row and the channel ends in the first byte of a two-byte
  // character. A run of bad bytes becomes one replacement character, EF BF BD, so each label gets
  // exactly one.
  pb::Event ev = Event("bad\xff\xfeid", "ch\xc3");
  pb::Result ok;
  ok.Sent = true;
  t.e->ReportEvent(&ev, &ok);
  // Sent after the bad one to show that the bad label did not stop the processing of reports.
  pb::Event good = Event("c", "ch");
  t.e->ReportEvent(&good, &ok);
  t.Flush();
  EXPECT_EQ(t.Get(t.e->messagesCollector(), {"bad\xEF\xBF\xBDid", "events", "send", "ch\xEF\xBF\xBD"}), 1);
  EXPECT_EQ(t.Get(t.e->messagesCollector(), {"c", "events", "send", "ch"}), 1);
  EXPECT_TRUE(pkg::prometheus::ParseText(t.Text()).has_value());
}

// Takes a free port and holds it without accepting connections, so that another socket cannot
// listen there. Returns the descriptor and the port in one number, or -1 when the bind fails; the
// caller must close the descriptor.
int BoundButNotListening() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system choose; getsockname then tells which port it was.
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The port fills the low 16 bits and the descriptor the bits above: descriptor 5 and port 40000
  // give 5 * 65536 + 40000 = 367680. The caller takes them apart with a shift and a mask.
  return fd << 16 | ntohs(a.sin_port);
}

TEST(Exporter, TakenPortCreationSucceedsStatisticsReadOwnFigures) {
  int v = BoundButNotListening();
  ASSERT_GT(v, 0);
  int fd = v >> 16, port = v & 0xffff;
  TestExporter t(1, false, port);
  ASSERT_TRUE(t.e);
  // The failure to listen is kept for the caller to ask about and does not make creation fail.
  EXPECT_TRUE(t.e->ListenerError());
  pb::Event ev = Event("c", "ch");
  pb::Result ok;
  ok.Sent = true;
  t.e->ReportEvent(&ev, &ok);
  t.Flush();
  EXPECT_EQ(t.Get(t.e->messagesCollector(), {"c", "events", "send", "ch"}), 1) << "reports are still counted";
  // Whatever holds the port, the statistics are this exporter's own.
  auto ch = t.e->Channels();
  ASSERT_TRUE(ch.has_value()) << ch.error().Text();
  // One channel was reported, so a second row would mean that figures from elsewhere had been
  // mixed in.
  ASSERT_EQ(ch->size(), 1u);
  EXPECT_EQ((*ch)[0].Name, "ch");
  EXPECT_EQ((*ch)[0].TotalMessages, 1);
  EXPECT_TRUE(t.e->Clients().has_value());
  EXPECT_TRUE(t.e->ChannelSummery().has_value());
  EXPECT_TRUE(t.e->BillingSummery().has_value());
  EXPECT_TRUE(t.e->Snapshot().has_value());
  // Closed last, so the port stays taken while the statistics are read.
  close(fd);
}

// Runs reports, deletions, creations and statistics side by side. Exact totals are checked on the
// two channels that nobody deletes.
TEST(Exporter, ManyProducersAndWorkersWithReadersAndDeletions) {
  TestExporter t(kWorkers);
  auto& e = *t.e;
  constexpr int kProducers = 8, kEach = 400;
  base::WaitGroup wg;
  wg.Add(kProducers + 1);
  for (int p = 0; p < kProducers; p++) {
    base::Go([&, p] {
      // The remainder spreads the producers: 0, 3 and 6 report on ch0, 1, 4 and 7 on ch1, 2 and 5
      // on ch2.
      pb::Event ev = Event("c" + std::to_string(p), "ch" + std::to_string(p % 3));
      pb::Result ok;
      ok.Sent = true;
      for (int i = 0; i < kEach; i++) {
        e.ReportEvent(&ev, &ok);
        if (i % 50 == 0) e.ReportClient("events", "receive", ev.Channel, 1);
      }
      wg.Done();
    });
  }
  base::Go([&] {
    for (int i = 0; i < 20; i++) {
      e.deleteChannel("events", "ch2");
      e.createChannel("events", "ch2", "creator");
      // Reads the text while reports and deletions go on; it must still parse into a snapshot with
      // both entities, whichever channels are present at that moment.
      auto snap = getSnapshot(parse(t.Text()));
      EXPECT_EQ(snap.Entities.size(), 2u);
      auto rows = e.GetStats();
      EXPECT_TRUE(rows.has_value());
    }
    wg.Done();
  });
  wg.Wait();
  // Wait until every report is processed: the figures of ch0 and ch1 add up.
  double want = 0;
  // Producers on ch2 are left out, as the deletions take away part of their counts. Six producers
  // with 400 events each give 2400.
  for (int p = 0; p < kProducers; p++)
    if (p % 3 != 2) want += kEach;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  double got = 0;
  while (std::chrono::steady_clock::now() < until) {
    got = 0;
    for (int p = 0; p < kProducers; p++)
      if (p % 3 != 2)
        got += std::max(0.0, t.Get(e.messagesCollector(), {"c" + std::to_string(p), "events", "send",
                                                           "ch" + std::to_string(p % 3)}));
    // Drops count towards the target, since a dropped report will not arrive however long the loop
    // waits.
    if (got + static_cast<double>(e.MetricsDropped()) >= want) break;
    base::SleepFor(std::chrono::milliseconds(5));
  }
  // A report may only be missing when it was counted as dropped.
  EXPECT_LE(got, want);
  EXPECT_GE(got + static_cast<double>(e.MetricsDropped()), want);
}

}  // namespace
}  // namespace torvan::services::metrics
