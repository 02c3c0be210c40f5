// The metrics exporter: the one place where the server counts its traffic.
//
// Message paths hand it small reports (ReportEvent, ReportClient, ...); each
// report takes at the call the label texts, flags and encoded sizes its
// worker needs (never a message body, never a reference to the caller's
// records) and goes into a queue of 1000. Five worker tasks turn the
// reports into changes of the ten series vectors held in the process-wide
// registry; they take the queue's reports in batches, kBatchWait after the
// first of a batch came (at once when the queue is half full), so a report
// costs no task wake-up of its own. The registry is served in the text format at "/metrics" on port
// 36742 (the setting Api.MetricsPort) of all interfaces for scrapers; the
// statistics and dashboard snapshot parse the same text, rendered in process.
//
//   metrics::InitExporter(ctx, port);       // once, in the start sequence
//   metrics::ReportEvent(&event, &result);  // from any task
//   auto channels = metrics::GetExporter()->Channels();
//
// Everything here is safe for concurrent use by many tasks. A report waits
// at most 100 ms for room in the queue, then is dropped and counted
// (MetricsDropped); it never fails. On a thread that must not wait (grpc's
// callback threads, the HTTP server's I/O threads), reports are made under a
// NoWaitReports: a full queue drops them at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "pkg/api/snapshot.h"
#include "pkg/prometheus/registry.h"
#include "protobuf/torvan_go.h"
#include "services/metrics/stats.h"

namespace torvan::services::metrics {

namespace pb = torvan::protobuf;
namespace prom = torvan::pkg::prometheus;

inline constexpr int kMetricsPort = 36742;
inline constexpr size_t kQueueSize = 1000;
inline constexpr int kWorkers = 5;
inline constexpr base::Duration kInsertWait = std::chrono::milliseconds(100);
// How long reports gather in the queue before a worker takes them.
inline constexpr base::Duration kBatchWait = std::chrono::milliseconds(2);
// Each batch costs a timer: the runtime's service thread wakes to arm it and
// again when it fires, and a worker wakes for the batch. Reports that come
// as a trickle (one caller's commands, a report every few hundred
// microseconds) paid about one thread switch in ten of the whole server's
// for that. A worker whose last batch gathered fewer than kTrickleReports
// per kBatchWait waits kTrickleWait for its next one: at such a rate that
// stays well below half the queue, so a busy path (which leaves the trickle
// at its next batch) is batched as before.
inline constexpr base::Duration kTrickleWait = std::chrono::milliseconds(20);
inline constexpr size_t kTrickleReports = 25;

// The value of the "node" label: the host-name rule's name, taken once when
// the process starts.
const std::string& NodeName();
// The channels whose reports are discarded.
bool isSkippedChannel(std::string_view channel);

// The full label set of one series (node is always NodeName()).
struct Labels {
  std::string_view client_id;
  std::string_view type;
  std::string_view side;
  std::string_view channel;
};

class promCounterMetric {
 public:
  promCounterMetric(std::string subsystem, std::string name, std::string help);
  // +1, making the series at 0 first.
  void inc(const Labels& l) const;
  // Adds v when it is greater than 0; otherwise does nothing at all.
  void add(const Labels& l, double v) const;
  const std::shared_ptr<prom::MetricVec>& vec() const { return vec_; }

 private:
  std::shared_ptr<prom::MetricVec> vec_;
};

class promGaugeMetric {
 public:
  promGaugeMetric(std::string subsystem, std::string name, std::string help);
  void set(const Labels& l, double v) const;
  // Adds v (may be negative), making the series at 0 first.
  void add(const Labels& l, double v) const;
  const std::shared_ptr<prom::MetricVec>& vec() const { return vec_; }

 private:
  std::shared_ptr<prom::MetricVec> vec_;
};

// What the report of a pull needs of its request and answer, taken before
// the answer is handed over, so that the report can follow its sending
// without a copy of the messages.
struct ReceivedQueueMessages {
  std::string channel;
  std::string clientID;
  bool isPeak = false;
  bool isError = false;
  int64_t count = 0;  // messages in the answer
  int64_t bytes = 0;  // their encoded sizes added
  static ReceivedQueueMessages Of(const pb::ReceiveQueueMessagesRequest& request,
                                  const pb::ReceiveQueueMessagesResponse& response);
};

class Exporter;

// The series one subscription's deliveries count, held for the
// subscription's life so that a delivery's report looks none of them up: a
// stream makes one with its Subscribe record and passes it with every
// delivery (ReportEventReceive). The series are resolved at the first
// delivery of a channel and again whenever they were removed (deleteChannel)
// or the delivered channel changes (a wildcard subscription's channels), so
// the counts are exactly those of reports made with the Subscribe record.
// Safe for concurrent use: the workers take its lock to change its series.
class DeliverySeries {
 public:
  explicit DeliverySeries(const pb::Subscribe& subscribe);
  DeliverySeries(const DeliverySeries&) = delete;
  DeliverySeries& operator=(const DeliverySeries&) = delete;

 private:
  friend class Exporter;
  bool valid_;    // an events or events-store subscription with a client id
  bool skipped_;  // its channel is a skipped one
  bool store_;
  std::string clientID_;  // the series' client_id
  base::Mutex mu_;
  const Exporter* exporter_ = nullptr;                 // guarded by mu_: whose vectors the handles are of
  std::string channel_;                                // guarded by mu_: the delivered channel they count
  prom::SeriesHandle lastSeen_, messages_, volume_;  // guarded by mu_
};

// One queued report: the report type and what its worker needs, copied at
// the call.
struct reportMetric {
  struct Item {  // one message of a batch or of a pull
    std::string channel;
    std::string clientID;
    bool hasResult = false;
    bool isError = false;
    int64_t size = 0;
  };
  int32_t reportType = 0;
  std::string channel;
  std::string channel2;  // type 1: the subscription's channel
  std::string clientID;
  std::string clientID2;  // types 2 and 15: the response's client
  std::string kind;       // type 7: the type text
  std::string side;       // types 7 and 13
  int32_t subType = 0;    // subscription type or request type
  bool store = false;
  bool hasResult = false;
  bool sent = false;
  bool hasResponse = false;
  bool hasError = false;
  bool isError = false;
  bool hasReply = false;  // type 2: the request has a reply channel
  int64_t size = 0;
  double value = 0;
  int64_t count = 0;
  int64_t bytes = 0;
  int64_t times = 1;  // type 1: the deliveries this report counts (size: their bytes)
  std::vector<Item> items;
  // Type 1 from a subscription's held series: clientID and channel2 are
  // then left empty.
  std::shared_ptr<DeliverySeries> series;
};

// Internal settings; InitExporter and GetExporter use the defaults. Tests
// make exporters of their own with a private registry and any free port.
struct Options {
  int port = kMetricsPort;  // 0: any free port
  size_t queue_size = kQueueSize;
  int workers = kWorkers;
  base::Duration insert_wait = kInsertWait;
  prom::Registry* registry = nullptr;  // nullptr: the default registry
};

// The rows behind the dashboard snapshot's entities and topology (the plain
// series of the "torvan" families) as one read found them: each vector's
// series state. `opaque`: a family that is no vector feeds rows too; its
// rows are not compared, so such a read never counts as unchanged.
struct RowsRead {
  std::vector<std::pair<const prom::MetricVec*, prom::SeriesState>> vecs;
  bool opaque = false;
};
RowsRead readRows(const prom::Registry& registry);
// The sum of the "clients_count" rows, as getOnlineClients adds them from
// the text's rows, read from the registry in place.
int64_t onlineClients(const prom::Registry& registry);

// Versions of reads of the rows: a read found otherwise than the one taken
// before it moves the version. Safe for concurrent use.
class RowsVersions {
 public:
  // The version of the rows `read` found.
  uint64_t Take(RowsRead read);

 private:
  base::Mutex mu_;
  RowsRead seen_;         // guarded by mu_
  uint64_t version_ = 0;  // guarded by mu_
};

class Exporter : public std::enable_shared_from_this<Exporter> {
 public:
  // Makes the vectors, registers them, starts the listener and the workers.
  // Fails only when a registration is refused.
  static base::Result<std::shared_ptr<Exporter>> New(const base::Context& ctx, const Options& o = {});

  uint64_t MetricsDropped() const { return metricsDropped_.load(); }
  // Unix nanoseconds of the last processed report; 0 before the first.
  int64_t lastUpdateNanos() const { return lastUpdate_.load(); }
  // The text exposition of the exporter's registry, rendered in process (the
  // listener's port may be held by another process). Never fails.
  base::Result<std::string> PrometheusString() const;
  // The registry's text exposition (what the listener serves).
  prom::Reply PrometheusHandler() const;
  // The port the listener was given (the bound one when it was 0), and the
  // error that kept it from listening.
  int Port() const { return port_; }
  base::Error ListenerError() const { return listenErr_; }

  // Report operations (the package-level ones forward here).
  void ReportEvent(const pb::Event* event, const pb::Result* result);
  void ReportEventReceive(const pb::EventReceive* event, const pb::Subscribe* subscribe);
  // The same report, with the subscription's held series.
  void ReportEventReceive(const pb::EventReceive* event, const std::shared_ptr<DeliverySeries>& series);
  // The reports of a run of records delivered to one subscription, in the
  // order delivered; sizes[i] is the length of the encoding of events[i].
  // One report per stretch of one channel: the counts are those of one
  // report per record, for a lock and a queued report per run.
  // Requires: sizes.size() == events.size().
  void ReportEventsReceive(std::span<const pb::EventReceive> events, std::span<const size_t> sizes,
                           const std::shared_ptr<DeliverySeries>& series);
  void ReportRequest(const pb::Request* request, const pb::Response* response, const base::Error& err);
  void ReportRequestReceived(const pb::Request* request, std::string_view clientID);
  void ReportSubscribe(const pb::Subscribe* subscribe);
  void ReportQueueStreamConnection(std::string_view clientID, std::string_view side, std::string_view channel);
  void ReportResponseReceived(const pb::Response* response, std::string_view clientID, std::string_view channel,
                              pb::Request_RequestType requestType);
  void ReportSendQueueMessage(const pb::QueueMessage* message, const pb::SendQueueMessageResult* result);
  void ReportSendQueueMessageBatch(const pb::QueueMessagesBatchRequest* request,
                                   const pb::QueueMessagesBatchResponse* response);
  void ReportReceiveQueueMessages(const pb::ReceiveQueueMessagesRequest* request,
                                  const pb::ReceiveQueueMessagesResponse* response);
  void ReportReceiveQueueMessages(ReceivedQueueMessages pull);
  void ReportReceiveStreamQueueMessage(const pb::QueueMessage* message, std::string_view clientID);
  void ReportClient(std::string_view type, std::string_view side, std::string_view channel, double value);
  void ReportDelayed(std::string_view channel, double value);
  void ReportWaiting(std::string_view channel, double value);
  void ReportReQueueMessages(int64_t count, int64_t bytes, std::string_view channel, std::string_view clientID);
  // Messages a subscriber lost because it did not take them in time: errors
  // of the receive side of the pattern `type` ("events", ...) on `channel`.
  void ReportDropped(std::string_view type, std::string_view channel, std::string_view clientID, int64_t count);

  // Called directly, in the caller's task (no queue, no skipped channels).
  // Sets the last-seen gauge of (clientID, type, "receive", channel) to now.
  void createChannel(std::string_view type, std::string_view channel, std::string_view clientID);
  // Removes the series of the type and channel from the messages count, last
  // seen, pending, volume, delayed, expired and waiting vectors.
  void deleteChannel(std::string_view type, std::string_view channel);

  // Statistics from the metrics text.
  base::Result<std::vector<Stats>> GetStats() const;
  base::Result<std::vector<ChannelStats>> Channels() const;
  base::Result<std::vector<ChannelsSummery>> ChannelSummery() const;
  std::vector<ChannelsSummery> ChannelSummery(const std::vector<ChannelStats>& channels) const;
  struct ClientsResult {
    std::vector<ClientsStats> clients;
    int64_t online = 0;
  };
  base::Result<ClientsResult> Clients() const;
  // The `online` count of Clients, read from the series in place: a few
  // loads per series, no text made or parsed.
  int64_t OnlineClients() const;
  base::Result<Billing> BillingSummery();
  // The dashboard snapshot from the metrics text; with `rowsVersion`, also
  // the version (see RowsVersion) of the rows it was made from.
  base::Result<pkg::api::Snapshot> Snapshot(uint64_t* rowsVersion = nullptr) const;
  // The snapshot's time, host and system record only: no entities, no
  // topology.
  base::Result<pkg::api::Snapshot> SystemSnapshot() const;
  // The version of the rows behind the snapshot's entities and topology. It
  // moves whenever a read of them (this call, or Snapshot's) finds them
  // otherwise than the read before, so a snapshot made with version v holds
  // what the rows still are while RowsVersion gives v. Cheap: no row is made.
  uint64_t RowsVersion() const;

  // Puts a report into the queue, waiting at most the insert wait.
  void insertReport(reportMetric r);
  // Processes one report; false when it was discarded (a skipped channel).
  bool processMetric(const reportMetric& r) { return processMetric(r, 1, r.size); }
  // Processes `times` reports that count the same series as `r` (see
  // SameSeries), carrying `bytes` between them.
  bool processMetric(const reportMetric& r, int64_t times, int64_t bytes);
  // True when b is an events send or receive report that counts exactly the
  // series a counts, so the two are counted as one with their sizes added.
  static bool SameSeries(const reportMetric& a, const reportMetric& b);

  const promCounterMetric& messagesCollector() const { return messagesCollector_; }
  const promGaugeMetric& pendingCollector() const { return pendingCollector_; }
  const promCounterMetric& volumeCollector() const { return volumeCollector_; }
  const promGaugeMetric& clientsCollector() const { return clientsCollector_; }
  const promCounterMetric& errorsCollector() const { return errorsCollector_; }
  const promGaugeMetric& lastSeenCollector() const { return lastSeenCollector_; }
  const promGaugeMetric& delayedCollector() const { return delayedCollector_; }
  const promCounterMetric& expirationCollector() const { return expirationCollector_; }
  const promCounterMetric& responsesCollector() const { return responsesCollector_; }
  const promGaugeMetric& waitingCollector() const { return waitingCollector_; }

  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

 private:
  explicit Exporter(const Options& o);
  void runWorker(const base::Context& ctx);
  void dropped(int64_t n = 1) { metricsDropped_.fetch_add(static_cast<uint64_t>(n)); }
  // Type 1 through the subscription's held series.
  bool countDelivery(const reportMetric& r, int64_t times, int64_t bytes, double now);
  void countQueueMessage(const std::string& channel, const std::string& clientID, bool isError, int64_t size);

  BillingController billingController_;
  promCounterMetric messagesCollector_;
  promGaugeMetric pendingCollector_;
  promCounterMetric volumeCollector_;
  promGaugeMetric clientsCollector_;
  promCounterMetric errorsCollector_;
  promGaugeMetric lastSeenCollector_;
  promGaugeMetric delayedCollector_;
  promCounterMetric expirationCollector_;
  promCounterMetric responsesCollector_;
  promGaugeMetric waitingCollector_;
  // The queue: reports not yet taken by a worker, at most queueSize_.
  // A worker told (batchDue_) takes them all at once after kBatchWait (or
  // kTrickleWait), or when told the queue is half full (batchFull_).
  base::Mutex queueMu_;
  std::vector<reportMetric> queue_;  // guarded by queueMu_
  bool told_ = false;                // guarded by queueMu_: a worker was told of the queue's reports
  base::CondVar room_;               // with queueMu_: a worker took the queue's reports
  base::Chan<base::Unit> batchDue_ = base::MakeChan<base::Unit>(1);
  base::Chan<base::Unit> batchFull_ = base::MakeChan<base::Unit>(1);
  size_t queueSize_;
  std::atomic<uint64_t> metricsDropped_{0};
  std::atomic<int64_t> lastUpdate_{0};

  prom::Registry* registry_;
  mutable RowsVersions rowsVersions_;
  base::Duration insertWait_;
  int port_;
  base::Error listenErr_;
};

// The process's exporter, made on the first call of either; the context of
// InitExporter's first call stops the workers (GetExporter's never ends), and
// its port is the listener's (GetExporter's: kMetricsPort). Empty when
// creation failed.
std::shared_ptr<Exporter> InitExporter(const base::Context& ctx, int port = kMetricsPort);
std::shared_ptr<Exporter> GetExporter();
// The instant of the last processed report (the epoch before any); the
// current instant when there is no exporter.
base::WallTime LastUpdate();

// Package-level report operations: return at once when no exporter exists.
void ReportEvent(const pb::Event* event, const pb::Result* result);
void ReportEventReceive(const pb::EventReceive* event, const pb::Subscribe* subscribe);
// The reports of a run of records delivered to one subscription, with its
// held series (made once per subscription from its Subscribe record;
// Exporter::ReportEventsReceive).
void ReportEventsReceive(std::span<const pb::EventReceive> events, std::span<const size_t> sizes,
                         const std::shared_ptr<DeliverySeries>& series);
void ReportRequest(const pb::Request* request, const pb::Response* response, const base::Error& err);
void ReportRequestReceived(const pb::Request* request, std::string_view clientID);
void ReportSubscribe(const pb::Subscribe* subscribe);
void ReportQueueStreamConnection(std::string_view clientID, std::string_view side, std::string_view channel);
void ReportResponseReceived(const pb::Response* response, std::string_view clientID, std::string_view channel,
                            pb::Request_RequestType requestType);
void ReportSendQueueMessage(const pb::QueueMessage* message, const pb::SendQueueMessageResult* result);
void ReportSendQueueMessageBatch(const pb::QueueMessagesBatchRequest* request,
                                 const pb::QueueMessagesBatchResponse* response);
void ReportReceiveQueueMessages(const pb::ReceiveQueueMessagesRequest* request,
                                const pb::ReceiveQueueMessagesResponse* response);
// The same report from what was taken of the pull's answer beforehand.
void ReportReceiveQueueMessages(ReceivedQueueMessages pull);
void ReportReceiveStreamQueueMessage(const pb::QueueMessage* message, std::string_view clientID);
void ReportClient(std::string_view type, std::string_view side, std::string_view channel, double value);
void ReportDelayed(std::string_view channel, double value);
void ReportWaiting(std::string_view channel, double value);
void ReportReQueueMessages(int64_t count, int64_t bytes, std::string_view channel, std::string_view clientID);
void ReportDropped(std::string_view type, std::string_view channel, std::string_view clientID, int64_t count);

// While one lives, the reports its thread makes take room in the queue only
// when there is some: a full queue drops them (counted) instead of holding
// the thread up to the insert wait. Scopes nest.
class NoWaitReports {
 public:
  NoWaitReports();
  ~NoWaitReports();
  NoWaitReports(const NoWaitReports&) = delete;
  NoWaitReports& operator=(const NoWaitReports&) = delete;

 private:
  bool outer_;
};

// ---- dashboard snapshot pieces ----
pkg::api::Snapshot getSnapshot(const std::vector<Family>& families);
// The same snapshot from the registry's families as gathered, without their
// text: only the few process and runtime families are turned into parsed
// ones, the exporter's series become rows directly.
pkg::api::Snapshot getSnapshot(const std::vector<prom::MetricFamily>& gathered);
// The same again, with the exporter's vectors read in place: no family, label
// list or value text is made for their series.
pkg::api::Snapshot getSnapshot(const prom::Registry& registry, RowsRead* rows = nullptr);
// Its time, host and system record only: the vectors are not read.
pkg::api::Snapshot getSystemSnapshot(const prom::Registry& registry);
std::pair<pkg::api::System, std::vector<Stats>> parseFamily(const std::vector<Family>& families);
struct Entities {
  pkg::api::EntitiesGroup channels;
  pkg::api::EntitiesGroup clients;
  std::vector<pkg::api::TopologyRecord> records;
};
Entities makeEntities(const std::vector<Stats>& rows);
int64_t getInt64Value(const Family& f);
double getFloatValue(const Family& f);

// The metrics listener (listener.cpp): binds at once, then serves "/metrics"
// with `handler` in a task of its own for the rest of the process. Gives the
// bound port, or the listen error.
base::Result<int> startMetricsListener(int port, std::function<prom::Reply()> handler);

}  // namespace torvan::services::metrics
