/*
 * Wraps the senders and receivers of a messaging chain in functions that act before or after the
 * inner call. Each factory captures its dependency and returns a function taking `next`, which
 * builds a member whose lambda calls `next` and hands the answer outward. The storage guards and
 * the query cache can answer without calling `next`; the logging, metrics and monitor wrappers
 * pass on the answer they got. Position therefore matters: a wrapper placed outside a guard or the
 * cache sees its answers, one placed inside is not called for them. Events, requests and messages
 * to send travel as mutable references, so fields logged after the call are as the inner members
 * left them.
 */
#include "services/array/decorators.h"

#include <fmt/format.h>

namespace torvan::services::array {

namespace {

// Shared wording of the refusals, so that single and batch queue sends give the same text. One
// decimal is kept, rounded: 95.06 prints as 95.1%.
std::string StorageText(double u, std::string_view what) {
  return fmt::format("storage has reached to {:.1f}% utilization and is not allowed to send more {}", u, what);
}

}  // namespace

// The length prefix tells where the channel ends, since both parts may contain colons. Channel
// "a:b" with key "c" gives "3:a:b:c", and channel "a" with key "b:c" gives "1:a:b:c"; without the
// prefix both would be "a:b:c". The result is never empty, which QuerySenderCache relies on.
std::string QueryCacheKey(std::string_view channel, std::string_view cache_key) {
  return fmt::format("{}:{}:{}", channel.size(), channel, cache_key);
}

// Events.

Decorator<EventsSender> EventsSenderLogging(pkg::logging::Logger log) {
  return [log](std::shared_ptr<EventsSender> next) {
    return MakeEventsSenderFunc([log, next](const base::Context& ctx, pb::Event& e) {
      auto r = next->SendEvents(ctx, e);
      // Only failures are logged here; a successful event leaves no line.
      if (!r)
        log.Errorw("publish pub/sub event error", "channel", e.Channel, "client_id", e.ClientID, "event_id",
                   e.EventID, "error", r.error());
      return r;
    });
  };
}

Decorator<EventsSender> EventsSenderMetrics(ExporterPtr exporter) {
  return [exporter](std::shared_ptr<EventsSender> next) {
    return MakeEventsSenderFunc([exporter, next](const base::Context& ctx, pb::Event& e) {
      auto r = next->SendEvents(ctx, e);
      // Points into the local `r`, so the report has to be made before the function returns. A
      // failed send is passed as null, not skipped as EventsStoreSenderMetrics does.
      const pb::Result* res = r ? &*r : nullptr;
      if (exporter) exporter->ReportEvent(&e, res);
      else metrics::ReportEvent(&e, res);
      return r;
    });
  };
}

Decorator<EventsStoreSender> EventsStoreSenderLogging(pkg::logging::Logger log) {
  return [log](std::shared_ptr<EventsStoreSender> next) {
    return MakeEventsStoreSenderFunc([log, next](const base::Context& ctx, pb::Event& e) {
      auto r = next->SendEventsStore(ctx, e);
      if (!r)
        log.Errorw("publish pub/sub event store error", "channel", e.Channel, "client_id", e.ClientID, "event_id",
                   e.EventID, "error", r.error());
      return r;
    });
  };
}

// An empty error tests false and means the send may go on. The flag and the percentage are two
// separate relaxed loads, so the text may quote a reading newer than the one that cleared the
// flag; the decision rests on the flag alone.
base::Error EventsStoreStorageRefusal(const StorageState& s) {
  if (s.allowStorageUsage.load(std::memory_order_relaxed)) return {};
  return base::Error::New(StorageText(s.storageUtilization.load(std::memory_order_relaxed), "events store messages"));
}

Decorator<EventsStoreSender> EventsStoreSenderStorageUtilization(std::shared_ptr<const StorageState> s) {
  return [s](std::shared_ptr<EventsStoreSender> next) {
    return MakeEventsStoreSenderFunc(
        [s, next](const base::Context& ctx, pb::Event& e) -> base::Result<pb::Result> {
          // Returns before `next` is touched, so a refused event reaches no inner member.
          // Decorators further out receive the refusal as an ordinary error and treat it like a
          // failed send.
          if (base::Error err = EventsStoreStorageRefusal(*s)) return base::Unexpected(err);
          return next->SendEventsStore(ctx, e);
        });
  };
}

// Does in one step what EventsStoreSenderLogging and EventsStoreSenderMetrics do around a call.
// Keep the three in step, or a late answer will be logged or counted differently from an immediate
// one.
void ReportEventsStoreAnswer(const ExporterPtr& exporter, const pkg::logging::Logger& log, const pb::Event& e,
                             const base::Result<pb::Result>& r) {
  if (!r) {
    log.Errorw("publish pub/sub event store error", "channel", e.Channel, "client_id", e.ClientID, "event_id",
               e.EventID, "error", r.error());
    // An error ends here without a report, matching the metrics decorator, which skips failed
    // calls.
    return;
  }
  if (exporter) exporter->ReportEvent(&e, &*r);
  else metrics::ReportEvent(&e, &*r);
}

Decorator<EventsStoreSender> EventsStoreSenderMetrics(ExporterPtr exporter) {
  return [exporter](std::shared_ptr<EventsStoreSender> next) {
    return MakeEventsStoreSenderFunc([exporter, next](const base::Context& ctx, pb::Event& e) {
      auto r = next->SendEventsStore(ctx, e);
      // `&*r` needs a value, so this test guards the dereference as well as choosing what is
      // reported.
      if (r) {
        if (exporter) exporter->ReportEvent(&e, &*r);
        else metrics::ReportEvent(&e, &*r);
      }
      return r;
    });
  };
}

// Queries and commands.

Decorator<QuerySender> QuerySenderCache(pkg::cache::Cache cache) {
  return [cache](std::shared_ptr<QuerySender> next) {
    return MakeQuerySenderFunc(
        [cache, next](const base::Context& ctx, pb::Request& req) -> base::Result<pb::Response> {
          // Stays empty for a request without a CacheKey. That one test later decides about
          // storing, so such a request neither reads nor writes the cache.
          std::string key;
          if (!req.CacheKey.empty()) {
            key = QueryCacheKey(req.Channel, req.CacheKey);
            if (auto hit = cache.Get<std::shared_ptr<const pb::Response>>(key)) {
              // The entry is a shared pointer to a const response that other hits may be reading,
              // hence a full copy before CacheHit and RequestID are changed. The RequestID must be
              // that of this request: if r1 filled the entry and r2 hits it, the answer carries
              // r2.
              pb::Response copy = **hit;
              copy.CacheHit = true;
              copy.RequestID = req.RequestID;
              return copy;
            }
          }
          auto r = next->SendQuery(ctx, req);
          // Errors are returned before the store step, so a timeout is not remembered and the next
          // query with the same key calls the inner member again.
          if (!r) return r;
          // The cache gets its own copy of the response, so whatever the caller does with the
          // returned one can't alter the entry.
          if (!key.empty())
            cache.Set(key, std::make_shared<const pb::Response>(*r), std::chrono::milliseconds(req.CacheTTL));
          return r;
        });
  };
}

Decorator<QuerySender> QuerySenderLogging(pkg::logging::Logger log) {
  return [log](std::shared_ptr<QuerySender> next) {
    return MakeQuerySenderFunc([log, next](const base::Context& ctx, pb::Request& req) {
      log.Debugw("send query a rpc request", "channel", req.Channel, "client_id", req.ClientID, "request_id",
                 req.RequestID, "metadata", req.Metadata);
      auto r = next->SendQuery(ctx, req);
      // The branch matters for the fields too: on an error there is no response to read, so the
      // request's own ids are logged, while on success client and request id of the response are
      // shown beside the asker's.
      if (!r)
        log.Errorw("send query a rpc request error", "channel", req.Channel, "client_id", req.ClientID,
                   "request_id", req.RequestID, "error", r.error());
      else
        log.Debugw("send query a rpc request result", "channel", req.Channel, "request_client_id", req.ClientID,
                   "response_client_id", r->ClientID, "request_id", r->RequestID, "executed", r->Executed);
      return r;
    });
  };
}

Decorator<QuerySender> QuerySenderMonitor(pkg::monitor::MiddlewarePtr middleware) {
  return [middleware](std::shared_ptr<QuerySender> next) -> std::shared_ptr<QuerySender> {
    // Decided once, when the chain is built: `next` itself is returned, so no wrapper is added and
    // no call pays for a null test.
    if (!middleware) return next;
    return MakeQuerySenderFunc([middleware, next](const base::Context& ctx, pb::Request& req) {
      auto r = next->SendQuery(ctx, req);
      // The middleware gets either a response and an empty error, or null and the error, never
      // both. It runs after the inner call and before the answer is returned, so time spent in it
      // delays the caller.
      middleware->CheckAndSendQuery(ctx, req, r ? &*r : nullptr, r ? base::Error() : r.error());
      return r;
    });
  };
}

Decorator<CommandSender> CommandSenderMonitor(pkg::monitor::MiddlewarePtr middleware) {
  return [middleware](std::shared_ptr<CommandSender> next) -> std::shared_ptr<CommandSender> {
    if (!middleware) return next;
    return MakeCommandSenderFunc([middleware, next](const base::Context& ctx, pb::Request& req) {
      auto r = next->SendCommand(ctx, req);
      // Same pairing of response and error as in QuerySenderMonitor, handed to the command entry
      // point of the middleware.
      middleware->CheckAndSendCommand(ctx, req, r ? &*r : nullptr, r ? base::Error() : r.error());
      return r;
    });
  };
}

Decorator<QuerySender> QuerySenderMetrics(ExporterPtr exporter) {
  return [exporter](std::shared_ptr<QuerySender> next) {
    return MakeQuerySenderFunc([exporter, next](const base::Context& ctx, pb::Request& req) {
      auto r = next->SendQuery(ctx, req);
      const pb::Response* res = r ? &*r : nullptr;
      // Unlike the events-store metrics, failed requests are reported as well: the response is
      // then null and the error is set. On success the error is empty.
      base::Error err = r ? base::Error() : r.error();
      if (exporter) exporter->ReportRequest(&req, res, err);
      else metrics::ReportRequest(&req, res, err);
      return r;
    });
  };
}

Decorator<CommandSender> CommandSenderLogging(pkg::logging::Logger log) {
  return [log](std::shared_ptr<CommandSender> next) {
    return MakeCommandSenderFunc([log, next](const base::Context& ctx, pb::Request& req) {
      log.Debugw("send command rpc request", "channel", req.Channel, "client_id", req.ClientID, "request_id",
                 req.RequestID, "metadata", req.Metadata);
      auto r = next->SendCommand(ctx, req);
      if (!r)
        log.Errorw("send command rpc request error", "channel", req.Channel, "client_id", req.ClientID,
                   "request_id", req.RequestID, "error", r.error());
      else
        log.Debugw("send command rpc request result", "channel", req.Channel, "request_client_id", req.ClientID,
                   "response_client_id", r->ClientID, "request_id", r->RequestID, "executed", r->Executed);
      return r;
    });
  };
}

Decorator<CommandSender> CommandSenderMetrics(ExporterPtr exporter) {
  return [exporter](std::shared_ptr<CommandSender> next) {
    return MakeCommandSenderFunc([exporter, next](const base::Context& ctx, pb::Request& req) {
      auto r = next->SendCommand(ctx, req);
      // Null exactly when `err` below is set, as for queries, so the exporter can tell a failed
      // command from an answered one.
      const pb::Response* res = r ? &*r : nullptr;
      base::Error err = r ? base::Error() : r.error();
      if (exporter) exporter->ReportRequest(&req, res, err);
      else metrics::ReportRequest(&req, res, err);
      return r;
    });
  };
}

// The inner member returns a bare error instead of a result, so a true value here means failure.
// It is logged at debug level, where the query and command decorators use error level.
Decorator<ResponseSender> ResponseSenderLogging(pkg::logging::Logger log) {
  return [log](std::shared_ptr<ResponseSender> next) {
    return MakeResponseSenderFunc([log, next](const base::Context& ctx, pb::Response& res) {
      log.Debugw("send response for a rpc request", "client_id", res.ClientID, "request_id", res.RequestID,
                 "metadata", res.Metadata);
      base::Error err = next->SendResponse(ctx, res);
      if (err)
        log.Debugw("send response for a rpc request error", "client_id", res.ClientID, "request_id", res.RequestID,
                   "error", err);
      return err;
    });
  };
}

// Queues.

Decorator<QueueSender> QueueSenderLogging(pkg::logging::Logger log) {
  return [log](std::shared_ptr<QueueSender> next) {
    return MakeQueueSenderFunc([log, next](const base::Context& ctx, pb::QueueMessage& m) {
      log.Debugw("publish message to a queue", "queue", m.Channel, "client_id", m.ClientID, "message_id",
                 m.MessageID, "metadata", m.Metadata);
      auto r = next->SendQueueMessage(ctx, m);
      // This sender returns a plain result with no separate error, so one line serves both
      // outcomes and IsError tells them apart. The id comes from the result, whereas the line
      // before the call shows the one in the message.
      log.Debugw("publish message to queue result", "queue", m.Channel, "client_id", m.ClientID, "message_id",
                 r.MessageID, "metadata", m.Metadata, "sent", r.SentAt, "is_error", r.IsError, "error", r.Error);
      return r;
    });
  };
}

Decorator<QueueSender> QueueSenderStorageUtilization(std::shared_ptr<const StorageState> s) {
  return [s](std::shared_ptr<QueueSender> next) {
    return MakeQueueSenderFunc([s, next](const base::Context& ctx, pb::QueueMessage& m) {
      if (s->allowStorageUsage.load(std::memory_order_relaxed)) return next->SendQueueMessage(ctx, m);
      // A refusal has to be expressed inside the result: IsError and the text are set, and the
      // MessageID is copied so that the caller can match the answer to its message.
      pb::SendQueueMessageResult r;
      r.MessageID = m.MessageID;
      r.IsError = true;
      r.Error = StorageText(s->storageUtilization.load(std::memory_order_relaxed), "messages");
      return r;
    });
  };
}

Decorator<QueueBatchSender> QueueBatchSenderLogging(pkg::logging::Logger log) {
  return [log](std::shared_ptr<QueueBatchSender> next) {
    return MakeQueueBatchSenderFunc([log, next](const base::Context& ctx, pb::QueueMessagesBatchRequest& req) {
      // One line for each message before the call and one for each result after it. If the batch
      // fails as a whole there are no results, and a single error line stands for all of them.
      for (const auto& m : req.Messages)
        log.Debugw("batch publish message to queue", "queue", m.Channel, "client_id", m.ClientID, "message_id",
                   m.MessageID, "metadata", m.Metadata);
      auto r = next->SendQueueMessagesBatch(ctx, req);
      if (!r) {
        log.Errorw("batch publish message to queue", "error", r.error());
      } else {
        for (const auto& res : r->Results)
          log.Debugw("batch publish message to queue result", "message_id", res.MessageID, "sent", res.SentAt,
                     "is_error", res.IsError, "error", res.Error);
      }
      return r;
    });
  };
}

Decorator<QueueBatchSender> QueueBatchSenderStorageUtilization(std::shared_ptr<const StorageState> s) {
  return [s](std::shared_ptr<QueueBatchSender> next) {
    return MakeQueueBatchSenderFunc(
        [s, next](const base::Context& ctx,
                  pb::QueueMessagesBatchRequest& req) -> base::Result<pb::QueueMessagesBatchResponse> {
          // The flag is read once for the batch, so its messages are passed on together or refused
          // together, with one error and no results for single messages.
          if (!s->allowStorageUsage.load(std::memory_order_relaxed))
            return base::Unexpected(
                base::Error::New(StorageText(s->storageUtilization.load(std::memory_order_relaxed), "messages")));
          return next->SendQueueMessagesBatch(ctx, req);
        });
  };
}

Decorator<QueueReceiver> QueueReceiverLogging(pkg::logging::Logger log) {
  return [log](std::shared_ptr<QueueReceiver> next) {
    return MakeQueueReceiverFunc([log, next](const base::Context& ctx, const pb::ReceiveQueueMessagesRequest& req) {
      auto r = next->ReceiveQueueMessages(ctx, req);
      // Three outcomes: an error is logged, a reply with messages received or expired is logged,
      // and an empty one is silent, so that idle polling doesn't fill the log. A reply with 0
      // received and 2 expired still gets a line.
      if (!r)
        log.Errorw("pull/peek messages from a queue channel error", "channel", req.Channel, "client_id",
                   req.ClientID, "error", r.error());
      else if (r->MessagesReceived > 0 || r->MessagesExpired > 0)
        log.Infow("pull/peek messages from a queue channel", "channel", req.Channel, "client_id", req.ClientID,
                  "messages", r->MessagesReceived, "expired", r->MessagesExpired, "is_peek", req.IsPeak);
      return r;
    });
  };
}

Decorator<AckAllQueueMessages> AckAllQueueMessagesLogging(pkg::logging::Logger log) {
  return [log](std::shared_ptr<AckAllQueueMessages> next) {
    return MakeAckAllQueueMessagesFunc(
        [log, next](const base::Context& ctx, const pb::AckAllQueueMessagesRequest& req) {
          log.Infow("request ack all messages in a queue", "queue", req.Channel, "client_id", req.ClientID,
                    "request_id", req.RequestID);
          auto r = next->AckAll(ctx, req);
          // A failure can show up in two places: as an error instead of a response, logged here,
          // or as IsError within a response, which appears in the info line below.
          if (!r)
            log.Errorw("request ack all messages in a queue error", "queue", req.Channel, "client_id", req.ClientID,
                       "request_id", req.RequestID, "error", r.error());
          else
            log.Infow("request ack all messages in a queue result", "queue", req.Channel, "client_id",
                      req.ClientID, "request_id", req.RequestID, "affected", r->AffectedMessages, "is_error",
                      r->IsError, "error", r->Error);
          return r;
        });
  };
}

}  // namespace torvan::services::array
