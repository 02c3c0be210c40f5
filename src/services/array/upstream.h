// The upstream stream: a client sends queue messages in batches over one
// long-lived stream and gets one result record per batch.
//
//   auto h = std::make_shared<ArrayQueuesUpstreamHandler>(sendBatch, requests, responses, done);
//   h->Start(streamCtx);    // the loop runs in a task of its own
//   ...                      // the caller feeds `requests`, drains `responses`
//   done->Offer(true, ...);  // then cancels streamCtx when its stream ends
//
// Every request becomes one batch send in a task of its own, so batches of
// one stream travel concurrently and their responses arrive in the order the
// sends finish; clients match them by RefRequestID. At most `maxInFlight`
// batches (10 by default) run at once: the loop takes the next request only
// when a slot is free, so a client cannot start tasks without bound. A batch
// holds its slot until its response is taken or dropped.
//
// The handler owns nothing: the queues belong to the caller, the messages
// pass unchanged into the batch. It holds no lock; the response queue is
// shared by the request tasks.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pkg/client/queue.h"
#include "protobuf/torvan_go.h"

namespace torvan::services::array {

namespace base = torvan::base;
namespace pb = torvan::protobuf;

using UpstreamRequestQueue = pkg::client::SubQueue<pb::QueuesUpstreamRequest>;
using UpstreamRequestQueuePtr = std::shared_ptr<UpstreamRequestQueue>;
using UpstreamResponseQueue = pkg::client::SubQueue<pb::QueuesUpstreamResponse>;
using UpstreamResponseQueuePtr = std::shared_ptr<UpstreamResponseQueue>;

// The batch send of one request (the pattern service's batch operation).
// Any value on it, or its end, ends the loop.
using UpstreamDoneQueuePtr = pkg::client::SubQueuePtr<bool>;

using BatchSendFunc = std::function<base::Result<pb::QueueMessagesBatchResponse>(const base::Context&,
                                                                                 pb::QueueMessagesBatchRequest&)>;

inline constexpr size_t kUpstreamMaxInFlight = 10;

class ArrayQueuesUpstreamHandler : public std::enable_shared_from_this<ArrayQueuesUpstreamHandler> {
 public:
  ArrayQueuesUpstreamHandler(BatchSendFunc send, UpstreamRequestQueuePtr requests, UpstreamResponseQueuePtr responses,
                             UpstreamDoneQueuePtr done, size_t maxInFlight = kUpstreamMaxInFlight);
  ArrayQueuesUpstreamHandler(const ArrayQueuesUpstreamHandler&) = delete;
  ArrayQueuesUpstreamHandler& operator=(const ArrayQueuesUpstreamHandler&) = delete;

  // Starts the loop; it ends with ctx, with `done`, or when the request
  // queue ends. Request tasks still running finish their send with ctx;
  // their responses are dropped once ctx has ended. False when no task could
  // start. Requires: called once.
  bool Start(const base::Context& ctx);

  // Batches running now (a slot is held until the response is taken).
  size_t InFlight() const { return inFlight_.load(std::memory_order_acquire); }

 private:
  void loop(base::Context ctx);
  void requestTask(const base::Context& ctx, pb::QueuesUpstreamRequest req);

  BatchSendFunc sendQueueMessagesBatchFunc_;
  UpstreamResponseQueuePtr responsesCh_;
  UpstreamRequestQueuePtr requestsCh_;
  UpstreamDoneQueuePtr done_;
  // One token per free slot.
  base::Chan<base::Unit> slots_;
  std::atomic<size_t> inFlight_{0};
};
using ArrayQueuesUpstreamHandlerPtr = std::shared_ptr<ArrayQueuesUpstreamHandler>;

}  // namespace torvan::services::array
