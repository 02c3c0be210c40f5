// The decorators of the sender chains: logging, metrics reports, live
// monitoring, the query response cache and the storage guard. Each captures its inner member and
// its own shared state and keeps nothing between calls, so a chain is safe
// for concurrent use by many tasks when its base member is.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/cache/cache.h"
#include "pkg/logging/logger.h"
#include "pkg/monitor/middleware.h"
#include "services/array/senders.h"
#include "services/metrics/exporter.h"

namespace torvan::services::array {

// The storage guard's two fields: written by the storage probe alone, read
// without a lock by the storage decorators (a send may pass just before the
// probe disallows storage).
struct StorageState {
  std::atomic<double> storageUtilization{0};
  std::atomic<bool> allowStorageUsage{true};
};

// The metrics decorators report to `exporter`, or to the process exporter
// when it is null.
using ExporterPtr = std::shared_ptr<metrics::Exporter>;

Decorator<EventsSender> EventsSenderLogging(pkg::logging::Logger log);
// Reports after every call; a failed one without a result.
Decorator<EventsSender> EventsSenderMetrics(ExporterPtr exporter);

Decorator<EventsStoreSender> EventsStoreSenderLogging(pkg::logging::Logger log);
// Refuses with "storage has reached to <u>% utilization and is not allowed
// to send more events store messages" while storage is disallowed.
Decorator<EventsStoreSender> EventsStoreSenderStorageUtilization(std::shared_ptr<const StorageState> s);
// That refusal while storage is disallowed, else none.
base::Error EventsStoreStorageRefusal(const StorageState& s);
// What the events-store chain's logging and metrics decorators do with an
// answer, for a send that answers later: an error is logged, a result
// reported.
void ReportEventsStoreAnswer(const ExporterPtr& exporter, const pkg::logging::Logger& log, const pb::Event& e,
                             const base::Result<pb::Result>& r);
// Reports only calls that returned no error.
Decorator<EventsStoreSender> EventsStoreSenderMetrics(ExporterPtr exporter);

// Answers from `cache` by channel and CacheKey: a hit returns a copy with
// CacheHit set and the request's RequestID; a miss calls the inner member and
// stores a copy of its response for CacheTTL ms (0: the cache's default).
// Keyed by the channel too, so a hit never hands one channel's answer to a
// request that passed the access check of another.
Decorator<QuerySender> QuerySenderCache(pkg::cache::Cache cache);
Decorator<QuerySender> QuerySenderLogging(pkg::logging::Logger log);
Decorator<QuerySender> QuerySenderMetrics(ExporterPtr exporter);

// Hand every request with its response or error to the monitor middleware,
// which republishes it when the channel is monitored; the inner result is
// returned unchanged. A null middleware makes them pass calls through.
Decorator<QuerySender> QuerySenderMonitor(pkg::monitor::MiddlewarePtr middleware);
Decorator<CommandSender> CommandSenderMonitor(pkg::monitor::MiddlewarePtr middleware);

Decorator<CommandSender> CommandSenderLogging(pkg::logging::Logger log);
Decorator<CommandSender> CommandSenderMetrics(ExporterPtr exporter);

Decorator<ResponseSender> ResponseSenderLogging(pkg::logging::Logger log);

Decorator<QueueSender> QueueSenderLogging(pkg::logging::Logger log);
Decorator<QueueSender> QueueSenderStorageUtilization(std::shared_ptr<const StorageState> s);
Decorator<QueueBatchSender> QueueBatchSenderLogging(pkg::logging::Logger log);
Decorator<QueueBatchSender> QueueBatchSenderStorageUtilization(std::shared_ptr<const StorageState> s);
Decorator<QueueReceiver> QueueReceiverLogging(pkg::logging::Logger log);
Decorator<AckAllQueueMessages> AckAllQueueMessagesLogging(pkg::logging::Logger log);

// The cache key of a query: channel and CacheKey, unambiguous for any texts.
std::string QueryCacheKey(std::string_view channel, std::string_view cache_key);

}  // namespace torvan::services::array
