/*
 * Turns a stream of batch requests into concurrent batch sends with a bounded number in flight.
 * One loop task takes a slot token, then a request, and hands both to a request task, which sends
 * the batch, offers the response and gives the token back. The tasks share the handler through
 * shared pointers, so it lives until the last of them ends. The service supplies the send function
 * and holds itself only weakly in it.
 */
#include "services/array/upstream.h"

#include <utility>

#include "base/go.h"
#include "pkg/entities/errors.h"
#include "services/array/array.h"

namespace torvan::services::array {

ArrayQueuesUpstreamHandler::ArrayQueuesUpstreamHandler(BatchSendFunc send, UpstreamRequestQueuePtr requests,
                                                       UpstreamResponseQueuePtr responses, UpstreamDoneQueuePtr done,
                                                       size_t maxInFlight)
    : sendQueueMessagesBatchFunc_(std::move(send)),
      responsesCh_(std::move(responses)),
      requestsCh_(std::move(requests)),
      done_(std::move(done)),
      slots_(base::MakeChan<base::Unit>(maxInFlight ? maxInFlight : 1)) {
  // Fills the channel to its capacity, so every slot starts free. A limit of 0 was raised to 1
  // above, as the loop could never take a token otherwise.
  for (size_t i = 0; i < slots_.Cap(); ++i) slots_.TrySend(base::Unit{});
}

bool ArrayQueuesUpstreamHandler::Start(const base::Context& ctx) {
  // Needs a handler owned by a shared_ptr. The loop's copy keeps it alive even when the caller
  // drops its own.
  auto self = shared_from_this();
  return base::Go([self, ctx] { self->loop(ctx); });
}

void ArrayQueuesUpstreamHandler::loop(base::Context ctx) {
  if (!requestsCh_) return;
  auto requests = requestsCh_->Chan();
  base::Chan<bool> doneCh = done_ ? done_->Chan() : base::Chan<bool>{};
  for (;;) {
    // A free slot first: a request is taken only when it can start, so a
    // client that floods the stream waits in its own queue.
    {
      base::Chan<base::Unit>::RecvCase slot(slots_);
      base::Chan<bool>::RecvCase done(doneCh);
      // Only index 0, a free slot, goes on; a done value or the end of the context leaves the
      // loop.
      if (base::Select({&slot, &done}, {.ctx = &ctx}) != 0) return;
    }
    base::Chan<pb::QueuesUpstreamRequest>::RecvCase next(requests);
    base::Chan<bool>::RecvCase done(doneCh);
    // The token taken above is not put back on this exit: the loop is its only taker and is
    // ending. A false ok means the request queue has ended.
    if (base::Select({&next, &done}, {.ctx = &ctx}) != 0 || !next.ok) return;
    inFlight_.fetch_add(1, std::memory_order_acq_rel);
    auto self = shared_from_this();
    // Held by a shared pointer so that the request is still here if the task cannot start. It then
    // runs on the loop itself, which takes no further request until that batch is done.
    auto req = std::make_shared<pb::QueuesUpstreamRequest>(std::move(*next.value));
    if (!base::Go([self, ctx, req] { self->requestTask(ctx, std::move(*req)); })) requestTask(ctx, std::move(*req));
  }
}

void ArrayQueuesUpstreamHandler::requestTask(const base::Context& ctx, pb::QueuesUpstreamRequest req) {
  pb::QueueMessagesBatchRequest batch;
  // Copied here because the same ID is moved into the response two lines below.
  batch.BatchID = req.RequestID;
  batch.Messages = std::move(req.Messages);
  pb::QueuesUpstreamResponse resp;
  resp.RefRequestID = std::move(req.RequestID);
  auto r = sendQueueMessagesBatchFunc_ ? sendQueueMessagesBatchFunc_(ctx, batch)
                                       : base::Result<pb::QueueMessagesBatchResponse>(base::Unexpected(
                                             base::Error::New("no batch sender")));
  // This error means the batch as a whole failed, for example because the service has shut down.
  if (!r) {
    resp.IsError = true;
    resp.Error = r.error().Text();
  } else {
    // A failed message is reported in its own result only.
    resp.Results = std::move(r->Results);
  }
  // Waits without a deadline until the response is taken or the context ends. With 10 slots, a
  // client that reads no responses stalls the stream once 10 batches wait here.
  if (responsesCh_) responsesCh_->Offer(std::move(resp), ctx, base::kNoDeadline);
  // Lowered before the token goes back, and raised only after one is taken, so the count never
  // exceeds the number of slots.
  inFlight_.fetch_sub(1, std::memory_order_acq_rel);
  slots_.TrySend(base::Unit{});
}

// The pattern service's side.

base::Result<ArrayQueuesUpstreamHandlerPtr> Array::queuesUpstream(const base::Context& ctx,
                                                                  UpstreamRequestQueuePtr requests,
                                                                  UpstreamResponseQueuePtr responses,
                                                                  UpstreamDoneQueuePtr done) {
  if (isShutdown_.load()) return base::Unexpected(pkg::entities::ErrShutdownMode);
  // A weak pointer, so an open stream does not keep the service alive. Each send locks it for its
  // own duration; once the service is gone, requests are answered with the shutdown error.
  std::weak_ptr<Array> self = weak_from_this();
  auto send = [self](const base::Context& c,
                     pb::QueueMessagesBatchRequest& batch) -> base::Result<pb::QueueMessagesBatchResponse> {
    auto a = self.lock();
    if (!a) return base::Unexpected(pkg::entities::ErrShutdownMode);
    return a->SendQueueMessagesBatch(c, batch);
  };
  auto h = std::make_shared<ArrayQueuesUpstreamHandler>(std::move(send), std::move(requests), std::move(responses),
                                                        std::move(done));
  if (!h->Start(ctx)) return base::Unexpected(base::Error::New("upstream stream could not start"));
  return h;
}

base::Error Array::QueuesUpstream(const base::Context& ctx, UpstreamRequestQueuePtr requests,
                                  UpstreamResponseQueuePtr responses, UpstreamDoneQueuePtr done) {
  // The handler pointer is dropped on return; the running loop holds the reference that keeps it
  // alive.
  auto h = queuesUpstream(ctx, std::move(requests), std::move(responses), std::move(done));
  return h ? base::Error{} : h.error();
}

}  // namespace torvan::services::array
