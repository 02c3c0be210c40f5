// Report operations (the producer side: check, copy what the worker needs,
// queue) and their processing in the workers.
#include <array>
#include <chrono>
#include <mutex>

#include "services/metrics/exporter.h"

namespace torvan::services::metrics {

namespace {

// Wall-clock milliseconds since the epoch, the value of the last-seen series. Such numbers are far
// below 2^53, so the later cast to double is exact.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t size(const auto& record) { return static_cast<int64_t>(record.Size()); }

// Events-store subscribers carry "---<36-character UUID>---<own id>"; the
// series count them under their own identifier. A shorter identifier that
// merely starts with "---" is kept whole.
std::string_view subscriberID(std::string_view id, bool eventsStore) {
  // 3 dashes + 36 characters + 3 dashes = 42, so the own id starts at index 42. An id of exactly
  // 42 characters gives an empty one. The result is a view into the argument and must not outlive
  // it.
  if (eventsStore && id.size() >= 42 && id.substr(0, 3) == "---") return id.substr(42);
  return id;
}

// Any other type gives an empty label here, and the request is still counted under it.
std::string_view requestTypeText(int32_t t) {
  if (t == static_cast<int32_t>(pb::Request_RequestType::Query)) return "queries";
  if (t == static_cast<int32_t>(pb::Request_RequestType::Command)) return "commands";
  return "";
}

// Plain integers because reportMetric keeps the type as one; constexpr lets them serve as case
// labels in processMetric.
constexpr int32_t kSubEvents = static_cast<int32_t>(pb::Subscribe_SubscribeType::Events);
constexpr int32_t kSubEventsStore = static_cast<int32_t>(pb::Subscribe_SubscribeType::EventsStore);
constexpr int32_t kSubCommands = static_cast<int32_t>(pb::Subscribe_SubscribeType::Commands);
constexpr int32_t kSubQueries = static_cast<int32_t>(pb::Subscribe_SubscribeType::Queries);

}  // namespace

// ---- producers ----

void Exporter::ReportEvent(const pb::Event* event, const pb::Result* result) {
  // Every producer follows this pattern: refuse unusable input through dropped(), fill a
  // reportMetric, then move it into the queue. The report holds copies and no pointer to the
  // record, so the caller may free the record on return.
  if (!event || event->ClientID.empty() || event->Channel.empty()) return dropped();
  reportMetric r;
  // The number selects the case in processMetric and the rule in SameSeries, so all three must
  // agree.
  r.reportType = 0;
  r.channel = event->Channel;
  r.clientID = event->ClientID;
  r.store = event->Store;
  // Two flags keep three outcomes apart: no result only marks the client as seen, a sent one
  // counts message and volume, an unsent one counts an error.
  r.hasResult = result != nullptr;
  r.sent = result && result->Sent;
  r.size = size(*event);
  insertReport(std::move(r));
}

void Exporter::ReportEventReceive(const pb::EventReceive* event, const pb::Subscribe* subscribe) {
  if (!event || !subscribe) return dropped();
  int32_t t = static_cast<int32_t>(subscribe->SubscribeTypeData);
  if ((t != kSubEvents && t != kSubEventsStore) || subscribe->ClientID.empty()) return dropped();
  reportMetric r;
  r.reportType = 1;
  r.channel = event->Channel;
  // Kept beside the event's own channel because the worker skips the report if either of the two
  // is a skipped channel. Only the event's channel becomes a label.
  r.channel2 = subscribe->Channel;
  r.clientID = subscribe->ClientID;
  r.subType = t;
  r.size = size(*event);
  insertReport(std::move(r));
}

// Does the per-subscription work of an event delivery once: type check, skip test and id trimming.
// Reports that carry this object then need no Subscribe record. An invalid one can still be built;
// the producers refuse it when it is used.
DeliverySeries::DeliverySeries(const pb::Subscribe& subscribe) {
  const int32_t t = static_cast<int32_t>(subscribe.SubscribeTypeData);
  valid_ = (t == kSubEvents || t == kSubEventsStore) && !subscribe.ClientID.empty();
  skipped_ = isSkippedChannel(subscribe.Channel);
  store_ = t == kSubEventsStore;
  // Uses store_, so that must be set first. The trimmed view is copied into a string because the
  // Subscribe record may be gone before the series is used.
  clientID_ = std::string(subscriberID(subscribe.ClientID, store_));
}

void Exporter::ReportEventReceive(const pb::EventReceive* event, const std::shared_ptr<DeliverySeries>& series) {
  if (!event || !series || !series->valid_) return dropped();
  reportMetric r;
  r.reportType = 1;
  r.channel = event->Channel;
  r.subType = series->store_ ? kSubEventsStore : kSubEvents;
  r.size = size(*event);
  // The shared pointer keeps the series alive until a worker has processed the report, even if the
  // subscription ends before that. No client id is copied, as the series has it.
  r.series = series;
  insertReport(std::move(r));
}

// Queues one report for each run of neighbouring events on the same channel. Channels a, a, b, a
// give three reports with times 2, 1 and 1. Order is kept and nothing is sorted, so a channel may
// appear in more than one report. sizes[i] must be the size of events[i].
void Exporter::ReportEventsReceive(std::span<const pb::EventReceive> events, std::span<const size_t> sizes,
                                   const std::shared_ptr<DeliverySeries>& series) {
  // An empty batch is no fault and is not counted as dropped.
  if (events.empty()) return;
  if (!series || !series->valid_ || sizes.size() != events.size())
    return dropped(static_cast<int64_t>(events.size()));
  for (size_t i = 0; i < events.size();) {
    reportMetric r;
    r.reportType = 1;
    r.channel = events[i].Channel;
    r.subType = series->store_ ? kSubEventsStore : kSubEvents;
    r.series = series;
    // Starts from zero because the loop below also counts the first event of the run.
    r.times = 0;
    // The first test always succeeds, as r.channel was copied from this very event, so the outer
    // loop moves on by at least one each time.
    for (; i < events.size() && events[i].Channel == r.channel; ++i) {
      r.size += static_cast<int64_t>(sizes[i]);
      ++r.times;
    }
    insertReport(std::move(r));
  }
}

void Exporter::ReportRequest(const pb::Request* request, const pb::Response* response, const base::Error& err) {
  if (!request || request->Channel.empty() || request->ClientID.empty()) return dropped();
  reportMetric r;
  r.reportType = 2;
  r.channel = request->Channel;
  r.clientID = request->ClientID;
  r.subType = static_cast<int32_t>(request->RequestTypeData);
  // Only whether a reply channel is set matters: it turns the side label from "send" to "receive".
  r.hasReply = !request->ReplyChannel.empty();
  r.size = size(*request);
  r.hasResponse = response != nullptr;
  if (response) r.clientID2 = response->ClientID;
  // The worker looks at this only when there is no response; with a response the error is not
  // counted.
  r.hasError = static_cast<bool>(err);
  insertReport(std::move(r));
}

void Exporter::ReportRequestReceived(const pb::Request* request, std::string_view clientID) {
  if (!request || request->Channel.empty() || request->ClientID.empty()) return dropped();
  reportMetric r;
  r.reportType = 14;
  r.channel = request->Channel;
  // The series belongs to the receiver given by the caller. The request's own ClientID is only
  // checked for being present.
  r.clientID = std::string(clientID);
  r.subType = static_cast<int32_t>(request->RequestTypeData);
  r.size = size(*request);
  insertReport(std::move(r));
}

void Exporter::ReportSubscribe(const pb::Subscribe* subscribe) {
  if (!subscribe || subscribe->Channel.empty() || subscribe->ClientID.empty()) return dropped();
  reportMetric r;
  // A subscription moves no message, so the worker only sets the last-seen time for it.
  r.reportType = 12;
  r.channel = subscribe->Channel;
  r.clientID = subscribe->ClientID;
  r.subType = static_cast<int32_t>(subscribe->SubscribeTypeData);
  insertReport(std::move(r));
}

void Exporter::ReportQueueStreamConnection(std::string_view clientID, std::string_view side, std::string_view channel) {
  if (clientID.empty() || side.empty() || channel.empty()) return dropped();
  reportMetric r;
  r.reportType = 13;
  r.clientID = std::string(clientID);
  r.side = std::string(side);
  r.channel = std::string(channel);
  insertReport(std::move(r));
}

void Exporter::ReportResponseReceived(const pb::Response* response, std::string_view clientID,
                                      std::string_view channel, pb::Request_RequestType requestType) {
  // Only the responder's id is checked; clientID and channel are taken as given, even when empty.
  if (!response || response->ClientID.empty()) return dropped();
  reportMetric r;
  r.reportType = 15;
  r.clientID = std::string(clientID);
  r.clientID2 = response->ClientID;
  r.channel = std::string(channel);
  r.subType = static_cast<int32_t>(requestType);
  r.size = size(*response);
  insertReport(std::move(r));
}

void Exporter::ReportSendQueueMessage(const pb::QueueMessage* message, const pb::SendQueueMessageResult* result) {
  if (!message || !result) return dropped();
  reportMetric r;
  r.reportType = 3;
  r.channel = message->Channel;
  r.clientID = message->ClientID;
  r.isError = result->IsError;
  r.size = size(*message);
  insertReport(std::move(r));
}

void Exporter::ReportSendQueueMessageBatch(const pb::QueueMessagesBatchRequest* request,
                                           const pb::QueueMessagesBatchResponse* response) {
  if (!request || !response) return dropped();
  reportMetric r;
  r.reportType = 4;
  // The batch becomes one queued report with an item per message, since the messages may differ in
  // channel and client.
  r.items.reserve(request->Messages.size());
  for (size_t i = 0; i < request->Messages.size(); i++) {
    const auto& m = request->Messages[i];
    reportMetric::Item it;
    it.channel = m.Channel;
    it.clientID = m.ClientID;
    // Results match messages by position. With 3 messages and 2 results the third gets hasResult
    // false, and isError is then never read past the end.
    it.hasResult = i < response->Results.size();
    it.isError = it.hasResult && response->Results[i].IsError;
    it.size = size(m);
    r.items.push_back(std::move(it));
  }
  insertReport(std::move(r));
}

// Reduces a pull to its labels, a count and a byte sum, so the message bodies need not be kept
// until the report is made.
ReceivedQueueMessages ReceivedQueueMessages::Of(const pb::ReceiveQueueMessagesRequest& request,
                                                const pb::ReceiveQueueMessagesResponse& response) {
  ReceivedQueueMessages out;
  out.isPeak = request.IsPeak;
  if (out.isPeak) return out;  // peeks are not traffic: nothing more is needed
  out.channel = request.Channel;
  out.clientID = request.ClientID;
  out.isError = response.IsError;
  out.count = static_cast<int64_t>(response.Messages.size());
  for (const auto& m : response.Messages) out.bytes += size(m);
  return out;
}

void Exporter::ReportReceiveQueueMessages(const pb::ReceiveQueueMessagesRequest* request,
                                          const pb::ReceiveQueueMessagesResponse* response) {
  if (!request || !response) return dropped();
  ReportReceiveQueueMessages(ReceivedQueueMessages::Of(*request, *response));
}

void Exporter::ReportReceiveQueueMessages(ReceivedQueueMessages pull) {
  // Returns without dropped(), because a peek is a valid call that is simply not counted.
  if (pull.isPeak) return;  // peeks are not traffic
  reportMetric r;
  r.reportType = 5;
  r.channel = std::move(pull.channel);
  r.clientID = std::move(pull.clientID);
  r.isError = pull.isError;
  r.count = pull.count;
  r.bytes = pull.bytes;
  insertReport(std::move(r));
}

void Exporter::ReportReceiveStreamQueueMessage(const pb::QueueMessage* message, std::string_view clientID) {
  if (!message) return dropped();
  reportMetric r;
  r.reportType = 6;
  r.channel = message->Channel;
  r.clientID = std::string(clientID);
  r.size = size(*message);
  insertReport(std::move(r));
}

void Exporter::ReportClient(std::string_view type, std::string_view side, std::string_view channel, double value) {
  // The value is a change added to a gauge, such as 1 for a connect and -1 for a disconnect, so
  // zero would change nothing.
  if (type.empty() || side.empty() || channel.empty() || value == 0) return dropped();
  reportMetric r;
  r.reportType = 7;
  r.kind = std::string(type);
  r.side = std::string(side);
  r.channel = std::string(channel);
  r.value = value;
  insertReport(std::move(r));
}

void Exporter::ReportDelayed(std::string_view channel, double value) {
  if (channel.empty()) return dropped();
  reportMetric r;
  r.reportType = 10;
  r.channel = std::string(channel);
  // Added to the channel's delayed series by the worker, unlike the value of ReportWaiting, which
  // replaces the old one.
  r.value = value;
  insertReport(std::move(r));
}

void Exporter::ReportWaiting(std::string_view channel, double value) {
  // Zero is accepted here, unlike in ReportClient: the value is a level, and a queue that has
  // become empty must be able to report 0.
  if (channel.empty()) return dropped();
  reportMetric r;
  r.reportType = 17;
  r.channel = std::string(channel);
  r.value = value;
  insertReport(std::move(r));
}

void Exporter::ReportReQueueMessages(int64_t count, int64_t bytes, std::string_view channel,
                                     std::string_view clientID) {
  if (channel.empty()) return dropped();
  reportMetric r;
  r.reportType = 18;
  r.count = count;
  r.bytes = bytes;
  r.channel = std::string(channel);
  r.clientID = std::string(clientID);
  insertReport(std::move(r));
}

void Exporter::ReportDropped(std::string_view type, std::string_view channel, std::string_view clientID,
                             int64_t count) {
  // A count below 1 is refused, so the worker never adds zero or a negative number to the error
  // series.
  if (channel.empty() || count <= 0) return dropped();
  reportMetric r;
  r.reportType = 19;
  r.kind = std::string(type);
  r.channel = std::string(channel);
  r.clientID = std::string(clientID);
  r.count = count;
  insertReport(std::move(r));
}

// ---- processing ----

void Exporter::countQueueMessage(const std::string& channel, const std::string& clientID, bool isError,
                                 int64_t sz) {
  // The order is client, type, side, channel. The node name, which comes first in the full label
  // set, is not given here.
  Labels l{clientID, "queues", "send", channel};
  // Set before the outcome is looked at, so a failed send also marks the client as seen.
  lastSeenCollector_.set(l, static_cast<double>(nowMs()));
  if (isError) {
    errorsCollector_.inc(l);
  } else {
    messagesCollector_.inc(l);
    volumeCollector_.add(l, static_cast<double>(sz));
  }
}

// Counts deliveries through series handles held in the DeliverySeries, which saves a lookup by
// five labels on each update. Returns false if the channel is skipped and nothing was counted.
bool Exporter::countDelivery(const reportMetric& r, int64_t times, int64_t bytes, double now) {
  DeliverySeries& h = *r.series;
  if (isSkippedChannel(r.channel) || h.skipped_) return false;
  // Reports that share a series may be processed by different workers at once; the lock guards the
  // held handles and the pair they belong to.
  std::lock_guard l(h.mu_);
  // The handles fit one exporter and one channel. When either changes all three are reset
  // together, or counts would go to the previous channel's series. Deliveries that alternate
  // between two channels therefore look up anew each time.
  if (h.exporter_ != this || h.channel_ != r.channel) {
    h.exporter_ = this;
    h.channel_ = r.channel;
    h.lastSeen_.Reset();
    h.messages_.Reset();
    h.volume_.Reset();
  }
  // The same changes as a report with the Subscribe record makes; a series
  // that is not held (or was removed since) is found, or made, once.
  const std::array<std::string_view, 5> v = {NodeName(), h.clientID_, h.store_ ? "events_store" : "events",
                                               "receive", r.channel};
  // Each handle is tested separately, since one series can be removed while the others are still
  // held.
  if (h.lastSeen_.Live()) {
    h.lastSeen_.Set(now);
  } else {
    (void)lastSeenCollector_.vec()->Set(v, now, &h.lastSeen_);
  }
  if (h.messages_.Live()) {
    h.messages_.Add(static_cast<double>(times));
  } else {
    (void)messagesCollector_.vec()->Add(v, static_cast<double>(times), &h.messages_);
  }
  // With no bytes the volume series is neither changed nor created.
  if (bytes > 0) {
    if (h.volume_.Live()) {
      h.volume_.Add(static_cast<double>(bytes));
    } else {
      (void)volumeCollector_.vec()->Add(v, static_cast<double>(bytes), &h.volume_);
    }
  }
  return true;
}

// Tells whether two reports may be counted as one with summed times and bytes. It must compare
// every field that processMetric uses for labels or branches in these types; a field added there
// but not here would count events under the wrong series. Sizes are left out because they are
// summed.
bool Exporter::SameSeries(const reportMetric& a, const reportMetric& b) {
  if (a.reportType != b.reportType) return false;
  switch (a.reportType) {
    case 0:
      return a.store == b.store && a.hasResult == b.hasResult && a.sent == b.sent && a.clientID == b.clientID &&
             a.channel == b.channel;
    case 1:
      // Series are compared by identity, so two objects for the same client do not merge, nor does
      // a report with a series merge with one without.
      if (a.series || b.series) return a.series == b.series && a.channel == b.channel;
      return a.subType == b.subType && a.clientID == b.clientID && a.channel == b.channel &&
             a.channel2 == b.channel2;
    default:
      // The other types read their own size or count and ignore times and bytes, so merging them
      // would lose counts.
      return false;
  }
}

// Applies one report, or a run of equal ones, to the collectors. Most cases test for a skipped
// channel, build the labels, set the last-seen time and then add the counts. False is returned for
// skipped channels and unknown types.
bool Exporter::processMetric(const reportMetric& r, int64_t times, int64_t bytes) {
  // Only events reports (types 0 and 1) come in runs (SameSeries): for any
  // other, times is 1 and bytes its own size.
  const double now = static_cast<double>(nowMs());
  switch (r.reportType) {
    case 0: {
      if (isSkippedChannel(r.channel)) return false;
      Labels l{r.clientID, r.store ? "events_store" : "events", "send", r.channel};
      lastSeenCollector_.set(l, now);
      // Without a result the outcome is unknown, so the last-seen time is the only change.
      if (!r.hasResult) break;
      if (r.sent) {
        // A run of 3 events of 10 bytes each arrives as times 3 and bytes 30 and needs one update
        // per series.
        messagesCollector_.add(l, static_cast<double>(times));
        volumeCollector_.add(l, static_cast<double>(bytes));
      } else {
        errorsCollector_.add(l, static_cast<double>(times));
      }
      break;
    }
    case 1: {
      if (r.series) return countDelivery(r, times, bytes, now);
      if (isSkippedChannel(r.channel) || isSkippedChannel(r.channel2)) return false;
      bool store = r.subType == kSubEventsStore;
      Labels l{subscriberID(r.clientID, store), store ? "events_store" : "events", "receive", r.channel};
      lastSeenCollector_.set(l, now);
      messagesCollector_.add(l, static_cast<double>(times));
      volumeCollector_.add(l, static_cast<double>(bytes));
      break;
    }
    case 2: {
      if (isSkippedChannel(r.channel)) return false;
      std::string_view type = requestTypeText(r.subType);
      Labels l{r.clientID, type, r.hasReply ? "receive" : "send", r.channel};
      lastSeenCollector_.set(l, now);
      messagesCollector_.inc(l);
      volumeCollector_.add(l, static_cast<double>(r.size));
      // The request was already counted as a message above, whether or not it was answered. A
      // failure is added only if there is no response.
      if (!r.hasResponse) {
        if (r.hasError) errorsCollector_.inc(l);
        break;
      }
      // Stored under the responder's id, not the requester's: "sender" asking "responder" gives a
      // message for the first and a response for the second.
      responsesCollector_.inc({r.clientID2, type, "send", r.channel});
      break;
    }
    case 3:
      if (isSkippedChannel(r.channel)) return false;
      countQueueMessage(r.channel, r.clientID, r.isError, r.size);
      break;
    case 4: {
      // Stays false if every item is on a skipped channel or there are no items, and the report
      // then returns false like a single skipped message.
      bool any = false;
      for (const auto& it : r.items) {
        if (isSkippedChannel(it.channel)) continue;
        any = true;
        // A message without a result at its position is left uncounted.
        if (!it.hasResult) continue;
        countQueueMessage(it.channel, it.clientID, it.isError, it.size);
      }
      if (!any) return false;
      break;
    }
    case 5: {
      if (isSkippedChannel(r.channel)) return false;
      Labels l{r.clientID, "queues", "receive", r.channel};
      lastSeenCollector_.set(l, now);
      // An empty pull shows that the client is active but moves no messages, so it stops after the
      // last-seen time.
      if (r.count == 0) break;
      // One update of each series for the whole pull, not one per message.
      if (r.isError) {
        errorsCollector_.add(l, static_cast<double>(r.count));
      } else {
        messagesCollector_.add(l, static_cast<double>(r.count));
        volumeCollector_.add(l, static_cast<double>(r.bytes));
      }
      break;
    }
    case 6: {
      if (isSkippedChannel(r.channel)) return false;
      Labels l{r.clientID, "queues", "receive", r.channel};
      lastSeenCollector_.set(l, now);
      messagesCollector_.inc(l);
      volumeCollector_.add(l, static_cast<double>(r.size));
      break;
    }
    case 7:
      if (isSkippedChannel(r.channel)) return false;
      // The client label is left empty, so all clients of one channel and side share a single
      // gauge.
      clientsCollector_.add({"", r.kind, r.side, r.channel}, r.value);
      break;
    case 10: {
      if (isSkippedChannel(r.channel)) return false;
      Labels l{"", "queues", "send", r.channel};
      lastSeenCollector_.set(l, now);
      delayedCollector_.add(l, r.value);
      break;
    }
    case 12: {
      if (isSkippedChannel(r.channel)) return false;
      std::string_view type;
      switch (r.subType) {
        case kSubEvents: type = "events"; break;
        case kSubEventsStore: type = "events_store"; break;
        case kSubCommands: type = "commands"; break;
        case kSubQueries: type = "queries"; break;
        // An unknown type is not refused: the client is still marked as seen, under an empty type
        // label.
        default: type = "";
      }
      // The id is trimmed the same way as for deliveries, so both reach the same last-seen series.
      lastSeenCollector_.set({subscriberID(r.clientID, r.subType == kSubEventsStore), type, "receive", r.channel},
                             now);
      break;
    }
    case 13:
      if (isSkippedChannel(r.channel)) return false;
      lastSeenCollector_.set({r.clientID, "queues", r.side, r.channel}, now);
      break;
    case 14: {
      if (isSkippedChannel(r.channel)) return false;
      Labels l{r.clientID, requestTypeText(r.subType), "receive", r.channel};
      lastSeenCollector_.set(l, now);
      messagesCollector_.inc(l);
      volumeCollector_.add(l, static_cast<double>(r.size));
      break;
    }
    case 15: {
      if (isSkippedChannel(r.channel)) return false;
      std::string_view type;
      if (r.subType == static_cast<int32_t>(pb::Request_RequestType::Command)) {
        type = "commands";
      } else if (r.subType == static_cast<int32_t>(pb::Request_RequestType::Query)) {
        type = "queries";
      } else {
        // Leaves the switch without counting, yet the function still returns true.
        break;
      }
      // One response is counted twice on purpose: as received by the requester and as sent by the
      // responder, each with the full size.
      for (const Labels& l : {Labels{r.clientID, type, "receive", r.channel}, Labels{r.clientID2, type, "send", r.channel}}) {
        lastSeenCollector_.set(l, now);
        messagesCollector_.inc(l);
        volumeCollector_.add(l, static_cast<double>(r.size));
      }
      break;
    }
    case 17:
      if (isSkippedChannel(r.channel)) return false;
      // set replaces the old level: 3 followed by 1 leaves 1, not 4.
      waitingCollector_.set({"", "queues", "receive", r.channel}, r.value);
      break;
    case 18: {
      if (isSkippedChannel(r.channel)) return false;
      // Re-queued messages count as sends by the given client. A count of 1 with 10 bytes adds 1
      // to its messages and 10 to its volume.
      Labels l{r.clientID, "queues", "send", r.channel};
      lastSeenCollector_.set(l, now);
      messagesCollector_.add(l, static_cast<double>(r.count));
      volumeCollector_.add(l, static_cast<double>(r.bytes));
      break;
    }
    case 19:
      if (isSkippedChannel(r.channel)) return false;
      // Dropped messages appear as errors on the receive side, without touching the last-seen
      // time.
      errorsCollector_.add({r.clientID, r.kind, "receive", r.channel}, static_cast<double>(r.count));
      break;
    default: return false;
  }
  return true;
}

}  // namespace torvan::services::metrics
