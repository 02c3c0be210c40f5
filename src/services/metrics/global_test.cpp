// The process's exporter on its real port 36742 (this program holds the
// port's test lock, so no other test program binds it meanwhile).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include <sys/wait.h>

#include "base/timer.h"
#include "services/metrics/exporter.h"

namespace torvan::services::metrics {
namespace {

// Returns the exit code and the combined output of a shell command. The appended redirect binds to
// the last command of a pipeline only, so for "curl | promtool" it captures promtool's complaints,
// which go to stderr, and not curl's.
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  // Without a pipe there is no exit code, so -1 stands in for one, as it does below for a command
  // ended by a signal.
  if (!p) return {-1, ""};
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The loop above has read to end of file first; closing while the command still writes could
  // kill it with a broken pipe and spoil the exit code.
  int rc = pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// Waits (bounded) until `pred` holds.
template <class F>
bool Eventually(F pred) {
  // The steady clock keeps the 20 second limit right even if the wall clock is set during the
  // test.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    base::SleepFor(std::chrono::milliseconds(5));
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

TEST(ProcessExporter, LifecycleTrafficAndExposition) {
  // No exporter yet: reports do nothing and LastUpdate is now.
  auto before = base::WallClock::now();
  pb::Event ev;
  ev.ClientID = "sender";
  ev.Channel = "ev";
  ev.Body = "hi";
  ReportEvent(&ev, nullptr);
  EXPECT_GE(LastUpdate(), before);

  // GetExporter first: InitExporter then returns the same one.
  auto e = GetExporter();
  ASSERT_TRUE(e);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_EQ(InitExporter(ctx), e);
  EXPECT_EQ(GetExporter(), e);
  // The ReportEvent above ran with no exporter, so it left no trace here.
  EXPECT_EQ(LastUpdate(), base::WallTime{}) << "the epoch before any processed report";
  // Skipping returns from the test at once, so everything below may rely on a bound port.
  if (e->ListenerError()) GTEST_SKIP() << "port 36742 is taken here: " << e->ListenerError().Text();
  EXPECT_EQ(e->Port(), kMetricsPort);
  auto text0 = e->PrometheusString();
  ASSERT_TRUE(text0.has_value()) << text0.error().Text();
  // A vector prints nothing until a first label set exists, while the process metrics are there
  // from the start.
  EXPECT_EQ(text0->find("torvan_"), std::string::npos);
  EXPECT_NE(text0->find("process_resident_memory_bytes"), std::string::npos);

  // Traffic of every report type.
  pb::Result ok;
  ok.Sent = true;
  // The same event as before, now with a result that says it was sent, so it counts as a message
  // and not only as a sighting of the client.
  ReportEvent(&ev, &ok);
  pb::EventReceive er;
  er.Channel = "ev";
  pb::Subscribe sub;
  sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
  sub.ClientID = "sub";
  sub.Channel = "ev";
  ReportEventReceive(&er, &sub);
  ReportSubscribe(&sub);
  pb::Request rq;
  rq.RequestTypeData = pb::Request_RequestType::Query;
  rq.ClientID = "sender";
  rq.Channel = "qq";
  pb::Response resp;
  resp.ClientID = "responder";
  ReportRequest(&rq, &resp, {});
  ReportRequestReceived(&rq, "responder");
  ReportResponseReceived(&resp, "sender", "qq", pb::Request_RequestType::Query);
  pb::QueueMessage qm;
  qm.ClientID = "sender";
  // The quotes and the backslash must be escaped in a label value; without that promtool would
  // fail to parse the text below.
  qm.Channel = "q \"quoted\"\\name";
  qm.Body = "b";
  pb::SendQueueMessageResult qr;
  ReportSendQueueMessage(&qm, &qr);
  pb::QueueMessagesBatchRequest batch;
  batch.Messages.push_back(qm);
  pb::QueueMessagesBatchResponse br;
  br.Results.push_back(qr);
  ReportSendQueueMessageBatch(&batch, &br);
  pb::ReceiveQueueMessagesRequest pull;
  pull.ClientID = "r";
  pull.Channel = qm.Channel;
  pb::ReceiveQueueMessagesResponse pr;
  pr.Messages.push_back(qm);
  ReportReceiveQueueMessages(&pull, &pr);
  ReportReceiveStreamQueueMessage(&qm, "r");
  ReportQueueStreamConnection("r", "receive", qm.Channel);
  ReportClient("queues", "receive", qm.Channel, 1);
  ReportDelayed(qm.Channel, 1);
  ReportWaiting(qm.Channel, 3);
  ReportReQueueMessages(1, 10, qm.Channel, "r");
  // No report in this test names "made", so finding it in the snapshot below depends on this call
  // alone.
  e->createChannel("events", "made", "creator");

  ASSERT_TRUE(Eventually([&] {
    // The "send" series of client "r" comes from ReportReQueueMessages alone: the other sends on
    // this channel are by "sender", and the other reports of "r" are on the receive side.
    auto v = e->messagesCollector().vec()->Value({NodeName(), "r", "queues", "send", qm.Channel});
    auto w = e->waitingCollector().vec()->Value({NodeName(), "", "queues", "receive", qm.Channel});
    auto c = e->clientsCollector().vec()->Value({NodeName(), "", "queues", "receive", qm.Channel});
    return v == 1 && w == 3 && c == 1;
  }));
  EXPECT_GT(LastUpdate(), before);

  // curl -s localhost:36742/metrics | promtool check metrics: no parse error.
  // The fixed names of the ten vectors draw promtool's naming advice (no
  // "_total" suffix, a "_count" suffix on a counter or gauge); nothing else may.
  auto [rc, out] = Shell("curl -s localhost:36742/metrics | promtool check metrics");
  // promtool exits with 3 when it only has lint advice. The code is that of the last command in
  // the pipe, so a failed curl does not show here; the next check catches that, because empty
  // input gives no advice naming our metric.
  EXPECT_TRUE(rc == 0 || rc == 3) << rc << "\n" << out;
  EXPECT_NE(out.find("torvan_messages_count"), std::string::npos) << "promtool saw our text: " << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 is a prefix test: the line must begin with our metric name.
    bool naming = line.rfind("torvan_", 0) == 0 && (line.find("should have \"_total\" suffix") != std::string::npos ||
                                                     line.find("should not have \"_count\" suffix") != std::string::npos);
    EXPECT_TRUE(naming) << line;
  }

  auto ch = e->Channels();
  ASSERT_TRUE(ch.has_value()) << ch.error().Text();
  EXPECT_FALSE(ch->empty());
  auto cl = e->Clients();
  ASSERT_TRUE(cl.has_value());
  EXPECT_EQ(cl->online, 1);
  auto bill = e->BillingSummery();
  ASSERT_TRUE(bill.has_value());
  EXPECT_GT(bill->Messages, 0);
  auto snap = e->Snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_NE(snap->Entities.at("channels").GetEntity("events", "made"), nullptr);

  // The listener answers only "/metrics".
  auto [rc404, body404] = Shell("curl -s -o /dev/null -w '%{http_code}' localhost:36742/other");
  EXPECT_EQ(body404, "404");
  cancel();
}

}  // namespace
}  // namespace torvan::services::metrics
