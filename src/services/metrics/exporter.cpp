#include "services/metrics/exporter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "base/go.h"
#include "base/sync.h"
#include "config/config.h"

namespace torvan::services::metrics {

namespace {

const std::vector<std::string> kLabelNames = {"node", "client_id", "type", "side", "channel"};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t nowSeconds() { return nowMs() / 1000; }

// The values in the vectors' label order.
std::array<std::string_view, 5> values(const Labels& l) {
  return {NodeName(), l.client_id, l.type, l.side, l.channel};
}

// Taken when the process starts, before any configuration is read.
[[maybe_unused]] const std::string& g_node_at_start = NodeName();

}  // namespace

const std::string& NodeName() {
  static const std::string name = config::GetHostname();
  return name;
}

bool isSkippedChannel(std::string_view channel) {
  return channel == "torvan.cluster.internal.events.snapshots" || channel == "torvan.cluster.internal.requests";
}

// ---- wrappers ----

promCounterMetric::promCounterMetric(std::string subsystem, std::string name, std::string help)
    : vec_(prom::NewCounterVec({"torvan", std::move(subsystem), std::move(name), std::move(help)}, kLabelNames)) {}

void promCounterMetric::inc(const Labels& l) const {
  auto v = values(l);
  (void)vec_->Add(v, 1);
}

void promCounterMetric::add(const Labels& l, double value) const {
  if (!(value > 0)) return;
  auto v = values(l);
  (void)vec_->Add(v, value);
}

promGaugeMetric::promGaugeMetric(std::string subsystem, std::string name, std::string help)
    : vec_(prom::NewGaugeVec({"torvan", std::move(subsystem), std::move(name), std::move(help)}, kLabelNames)) {}

void promGaugeMetric::set(const Labels& l, double value) const {
  auto v = values(l);
  (void)vec_->Set(v, value);
}

void promGaugeMetric::add(const Labels& l, double value) const {
  auto v = values(l);
  (void)vec_->Add(v, value);
}

// ---- creation ----

Exporter::Exporter(const Options& o)
    : billingController_(nowSeconds()),
      messagesCollector_("messages", "count", "counts messages per node,type,side,channel"),
      pendingCollector_("messages", "pending", "current pending messages per node,type,side,channel"),
      volumeCollector_("messages", "volume", "sum volume per node,type,side,channel"),
      clientsCollector_("clients", "count", "holds amount of connected clients per node,type,side,channel"),
      errorsCollector_("errors", "count", "counts errors per node,type,side,channel"),
      lastSeenCollector_("messages", "last_seen", "time of last seen message per node,type,side,channel"),
      delayedCollector_("messages", "delayed", "counts how many messages are delayed per node,type,side,channel"),
      expirationCollector_("messages", "expired", "counts how many messages are expired per node,type,side,channel"),
      responsesCollector_("messages", "responses", "counts how many responses per node,type,side,channel"),
      waitingCollector_("messages", "waiting", "counts how many queue messages are waiting per node,channel"),
      queueSize_(std::max<size_t>(1, o.queue_size)),
      registry_(o.registry ? o.registry : &prom::DefaultRegistry()),
      insertWait_(o.insert_wait),
      port_(o.port) {}

base::Result<std::shared_ptr<Exporter>> Exporter::New(const base::Context& ctx, const Options& o) {
  std::shared_ptr<Exporter> e(new Exporter(o));
  for (const auto* vec : {&e->messagesCollector_.vec(), &e->volumeCollector_.vec(), &e->clientsCollector_.vec(),
                          &e->errorsCollector_.vec(), &e->lastSeenCollector_.vec(), &e->delayedCollector_.vec(),
                          &e->expirationCollector_.vec(), &e->responsesCollector_.vec(), &e->waitingCollector_.vec(),
                          &e->pendingCollector_.vec()}) {
    if (base::Error err = e->registry_->Register(*vec)) return base::Unexpected(err);
  }
  // The listener's start error is only kept for inspection: the exporter
  // works without it, and the statistics then fail with the GET's error.
  auto bound = startMetricsListener(o.port, [reg = e->registry_] { return prom::ServeText(*reg); });
  if (bound) {
    e->port_ = *bound;
  } else {
    e->listenErr_ = bound.error();
  }
  for (int i = 0; i < o.workers; i++) {
    base::Go([e, ctx] { e->runWorker(ctx); });
  }
  return e;
}

namespace {
// Room for more reports than this in an emptied buffer is given back once
// no report came for kIdleRoom (the buffers then hold some tens of KiB).
constexpr size_t kKeptReports = 256;
constexpr base::Duration kIdleRoom = std::chrono::seconds(1);
}  // namespace

void Exporter::runWorker(const base::Context& ctx) {
  std::vector<reportMetric> batch;
  // The buffers grow to the largest batch and are reused while reports
  // come; the room a burst grew (up to the queue's bound) would stay with
  // an idle server, in this worker and in the queue. A worker holding such
  // room waits at most kIdleRoom for the next batch, then gives it back
  // (once: the wait after that has no deadline).
  bool roomy = false;
  base::Duration wait = kBatchWait;  // kTrickleWait after a batch of a trickle
  // A worker whose context has ended takes no more reports, even when some
  // are waiting in the queue at the same moment.
  while (!ctx.IsDone()) {
    auto due = batchDue_.Recv(ctx, roomy ? base::DeadlineIn(kIdleRoom) : base::kNoDeadline);
    if (due.status == base::ChanStatus::kTimeout) {
      batch = std::vector<reportMetric>();
      std::lock_guard l(queueMu_);
      if (queue_.empty()) queue_ = std::vector<reportMetric>();
      roomy = false;
      continue;
    }
    if (!due.ok()) return;
    const base::TimePoint told = base::Now();
    if (batchFull_.Recv(ctx, base::DeadlineIn(wait)).status == base::ChanStatus::kCanceled) return;
    {
      std::lock_guard l(queueMu_);
      if (ctx.IsDone()) return;
      // This worker's emptied buffer becomes the queue: no allocation per
      // batch once the buffers have grown.
      batch.swap(queue_);
      told_ = false;
      roomy = queue_.capacity() > kKeptReports;
    }
    (void)batchFull_.TryRecv();  // a late "half full" for the batch just taken
    room_.Broadcast();
    // The rate the batch came at, as reports per kBatchWait, picks the next
    // wait.
    const base::Duration gathered = base::Now() - told;
    const bool trickle = static_cast<int64_t>(batch.size()) * kBatchWait.count() <
                         static_cast<int64_t>(kTrickleReports) * gathered.count();
    wait = trickle ? kTrickleWait : kBatchWait;
    // A run of reports for one series (a subscriber's deliveries, one
    // sender's events) is counted once: three series lookups per event
    // were most of this worker's CPU.
    bool any = false;
    for (size_t i = 0; i < batch.size();) {
      size_t j = i + 1;
      int64_t bytes = batch[i].size, times = batch[i].times;
      for (; j < batch.size() && SameSeries(batch[i], batch[j]); ++j) {
        bytes += batch[j].size;
        times += batch[j].times;
      }
      any = processMetric(batch[i], times, bytes) || any;
      i = j;
    }
    if (any) lastUpdate_.store(nowNanos());
    batch.clear();
    roomy = roomy || batch.capacity() > kKeptReports;
  }
}

namespace {
thread_local bool t_no_wait = false;
}  // namespace

NoWaitReports::NoWaitReports() : outer_(t_no_wait) { t_no_wait = true; }
NoWaitReports::~NoWaitReports() { t_no_wait = outer_; }

void Exporter::insertReport(reportMetric r) {
  bool tell = false, full = false;
  {
    std::unique_lock l(queueMu_);
    if (queue_.size() >= queueSize_ &&
        (t_no_wait ||
         !room_.WaitUntil(l, base::DeadlineIn(insertWait_), [&] { return queue_.size() < queueSize_; }))) {
      l.unlock();
      return dropped(r.times);
    }
    queue_.push_back(std::move(r));
    tell = !told_;
    told_ = true;
    full = queue_.size() == (queueSize_ + 1) / 2;
  }
  if (tell) (void)batchDue_.TrySend(base::Unit{});
  if (full) (void)batchFull_.TrySend(base::Unit{});
}

// The registry's own text, the same the listener serves. Read back over the
// loopback port, a second process on the host would read the figures of
// whichever process holds the port.
base::Result<std::string> Exporter::PrometheusString() const { return prom::ServeText(*registry_).body; }

prom::Reply Exporter::PrometheusHandler() const { return prom::ServeText(*registry_); }

// ---- the process's exporter ----

namespace {

base::Mutex g_mu;
std::shared_ptr<Exporter>* g_owner = nullptr;  // set once, under g_mu
bool g_tried = false;
std::atomic<Exporter*> g_exporter{nullptr};

std::shared_ptr<Exporter> create(const base::Context& ctx, int port) {
  std::lock_guard l(g_mu);
  if (!g_tried) {
    g_tried = true;
    Options o;
    o.port = port;
    auto e = Exporter::New(ctx, o);
    if (e) {
      g_owner = new std::shared_ptr<Exporter>(*e);  // lives for the whole process
      g_exporter.store(g_owner->get(), std::memory_order_release);
    }
  }
  return g_owner ? *g_owner : nullptr;
}

Exporter* current() { return g_exporter.load(std::memory_order_acquire); }

}  // namespace

std::shared_ptr<Exporter> InitExporter(const base::Context& ctx, int port) { return create(ctx, port); }

std::shared_ptr<Exporter> GetExporter() { return create(base::Context::Background(), kMetricsPort); }

base::WallTime LastUpdate() {
  Exporter* e = current();
  if (!e) return base::WallClock::now();
  return base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(
      std::chrono::nanoseconds(e->lastUpdateNanos())));
}

void ReportEvent(const pb::Event* event, const pb::Result* result) {
  if (auto* e = current()) e->ReportEvent(event, result);
}
void ReportEventReceive(const pb::EventReceive* event, const pb::Subscribe* subscribe) {
  if (auto* e = current()) e->ReportEventReceive(event, subscribe);
}
void ReportEventsReceive(std::span<const pb::EventReceive> events, std::span<const size_t> sizes,
                         const std::shared_ptr<DeliverySeries>& series) {
  if (auto* e = current()) e->ReportEventsReceive(events, sizes, series);
}
void ReportRequest(const pb::Request* request, const pb::Response* response, const base::Error& err) {
  if (auto* e = current()) e->ReportRequest(request, response, err);
}
void ReportRequestReceived(const pb::Request* request, std::string_view clientID) {
  if (auto* e = current()) e->ReportRequestReceived(request, clientID);
}
void ReportSubscribe(const pb::Subscribe* subscribe) {
  if (auto* e = current()) e->ReportSubscribe(subscribe);
}
void ReportQueueStreamConnection(std::string_view clientID, std::string_view side, std::string_view channel) {
  if (auto* e = current()) e->ReportQueueStreamConnection(clientID, side, channel);
}
void ReportResponseReceived(const pb::Response* response, std::string_view clientID, std::string_view channel,
                            pb::Request_RequestType requestType) {
  if (auto* e = current()) e->ReportResponseReceived(response, clientID, channel, requestType);
}
void ReportSendQueueMessage(const pb::QueueMessage* message, const pb::SendQueueMessageResult* result) {
  if (auto* e = current()) e->ReportSendQueueMessage(message, result);
}
void ReportSendQueueMessageBatch(const pb::QueueMessagesBatchRequest* request,
                                 const pb::QueueMessagesBatchResponse* response) {
  if (auto* e = current()) e->ReportSendQueueMessageBatch(request, response);
}
void ReportReceiveQueueMessages(const pb::ReceiveQueueMessagesRequest* request,
                                const pb::ReceiveQueueMessagesResponse* response) {
  if (auto* e = current()) e->ReportReceiveQueueMessages(request, response);
}
void ReportReceiveQueueMessages(ReceivedQueueMessages pull) {
  if (auto* e = current()) e->ReportReceiveQueueMessages(std::move(pull));
}
void ReportReceiveStreamQueueMessage(const pb::QueueMessage* message, std::string_view clientID) {
  if (auto* e = current()) e->ReportReceiveStreamQueueMessage(message, clientID);
}
void ReportClient(std::string_view type, std::string_view side, std::string_view channel, double value) {
  if (auto* e = current()) e->ReportClient(type, side, channel, value);
}
void ReportDelayed(std::string_view channel, double value) {
  if (auto* e = current()) e->ReportDelayed(channel, value);
}
void ReportWaiting(std::string_view channel, double value) {
  if (auto* e = current()) e->ReportWaiting(channel, value);
}
void ReportReQueueMessages(int64_t count, int64_t bytes, std::string_view channel, std::string_view clientID) {
  if (auto* e = current()) e->ReportReQueueMessages(count, bytes, channel, clientID);
}

void ReportDropped(std::string_view type, std::string_view channel, std::string_view clientID, int64_t count) {
  if (auto* e = current()) e->ReportDropped(type, channel, clientID, count);
}

// ---- statistics ----

base::Result<std::vector<Stats>> Exporter::GetStats() const {
  auto text = PrometheusString();
  if (!text) return base::Unexpected(text.error());
  return toStats(parse(*text));
}

base::Result<std::vector<ChannelStats>> Exporter::Channels() const {
  auto rows = GetStats();
  if (!rows) return base::Unexpected(rows.error());
  return toChannelStats(*rows);
}

base::Result<std::vector<ChannelsSummery>> Exporter::ChannelSummery() const {
  auto ch = Channels();
  if (!ch) return base::Unexpected(ch.error());
  return toChannelsSummery(*ch);
}

std::vector<ChannelsSummery> Exporter::ChannelSummery(const std::vector<ChannelStats>& channels) const {
  return toChannelsSummery(channels);
}

base::Result<Exporter::ClientsResult> Exporter::Clients() const {
  auto rows = GetStats();
  if (!rows) return base::Unexpected(rows.error());
  ClientsResult r;
  r.online = getOnlineClients(*rows);
  r.clients = toClientStats(*rows);
  return r;
}

int64_t Exporter::OnlineClients() const { return onlineClients(*registry_); }

base::Result<Billing> Exporter::BillingSummery() {
  auto text = PrometheusString();
  if (!text) return base::Unexpected(text.error());
  return billingController_.getBilling(parse(*text));
}

base::Result<pkg::api::Snapshot> Exporter::Snapshot(uint64_t* rowsVersion) const {
  if (!rowsVersion) return getSnapshot(*registry_);
  RowsRead rows;
  pkg::api::Snapshot s = getSnapshot(*registry_, &rows);
  *rowsVersion = rowsVersions_.Take(std::move(rows));
  return s;
}

base::Result<pkg::api::Snapshot> Exporter::SystemSnapshot() const { return getSystemSnapshot(*registry_); }

uint64_t Exporter::RowsVersion() const { return rowsVersions_.Take(readRows(*registry_)); }

// ---- direct series changes ----

void Exporter::createChannel(std::string_view type, std::string_view channel, std::string_view clientID) {
  lastSeenCollector_.set({clientID, type, "receive", channel}, static_cast<double>(nowMs()));
}

void Exporter::deleteChannel(std::string_view type, std::string_view channel) {
  prom::LabelPair match[] = {{"type", std::string(type)}, {"channel", std::string(channel)}};
  for (const auto* vec : {&messagesCollector_.vec(), &lastSeenCollector_.vec(), &pendingCollector_.vec(),
                          &volumeCollector_.vec(), &delayedCollector_.vec(), &expirationCollector_.vec(),
                          &waitingCollector_.vec()})
    (*vec)->DeletePartialMatch(match);
}

}  // namespace torvan::services::metrics
