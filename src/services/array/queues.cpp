// The queue operations of the pattern service and the queue clients it
// takes from its three pools: single sends, receives and ack-all use a
// client per channel ("<channel>-sender", "<channel>-receiver"); batches and
// upstream streams, downstream and single-message streams use numbered
// names that wrap after 200, so at most 200 clients per pool.
#include <fmt/format.h>

#include "base/go.h"
#include "base/timer.h"
#include "pkg/client/delay_processor.h"
#include "pkg/entities/errors.h"
#include "services/array/array.h"
#include "services/metrics/exporter.h"

namespace torvan::services::array {

namespace entities = torvan::pkg::entities;
using pkg::client::QueueClientPtr;

namespace {

// Counted from 0, so connectSharedQueueClient makes up to 21 real tries before it gives up.
constexpr int kMaxConnectAttempt = 20;  // attempts are numbered 0 to 20
constexpr base::Duration kPoolKillAfter = std::chrono::seconds(60);
constexpr uint32_t kPoolMaxUsage = 10;

// These three formats take the channel first and the error text second; sendQueueCopiesLater
// passes its arguments in that order.
constexpr std::string_view kQueueLine = "error sending routed queue message to queue channel %s: %s";
constexpr std::string_view kQueueEventLine = "error sending routed queue message to events channel %s: %s";
constexpr std::string_view kQueueEventStoreLine = "error sending routed queue message to events_store channel %s: %s";

}  // namespace

// The remainder keeps the set of names finite: with kPoolNames at 200, counter 199 gives "_199",
// 200 gives "_0" and 201 gives "_1" again. Calls whose counters lie 200 apart therefore ask the
// pool for the same name.
std::string PoolName(std::string_view prefix, uint64_t counter) {
  return fmt::format("{}_{}", prefix, counter % kPoolNames);
}

// ---- start and close ----

void Array::startQueuePools(const base::Context& ctx) {
  // A poolKillAfter of zero counts as not set and falls back to 60 seconds; another value is used
  // as given.
  pkg::client::QueuePoolOptions po{.KillAfter = opts_.poolKillAfter.count() ? opts_.poolKillAfter : kPoolKillAfter,
                                   .MaxUsage = kPoolMaxUsage,
                                   .Queues = opts_.queues};
  // The three pools have equal limits but are separate, so a name taken in one never meets the
  // same name in another. A client must go back to the pool it came from.
  queueClientsPool_ = pkg::client::NewQueuePool(ctx, po, appConfig_);
  queueDownstreamClientsPool_ = pkg::client::NewQueuePool(ctx, po, appConfig_);
  queueUpstreamClientsPool_ = pkg::client::NewQueuePool(ctx, po, appConfig_);
}

// The returned pointer aims at the Queue section but shares ownership of the whole configuration,
// so the section stays valid for as long as a client holds it.
pkg::client::QueueConfigPtr Array::queueConfig() const {
  return pkg::client::QueueConfigPtr(appConfig_, &appConfig_->Queue);
}

// Blocks until a client connects, the attempts run out or the context's Sleep reports true. The
// last two return the same error, so a caller can't tell them apart.
base::Result<QueueClientPtr> Array::connectSharedQueueClient(const base::Context& ctx) {
  std::string id = fmt::format("shared-queue-client-_at_{}", appConfig_->Host);
  for (int attempt = 0;; attempt++) {
    logger_.Infof("try to connect to stream server for shared queue client, attempt: %d", attempt);
    // The test comes before the connect, so attempts 0 to 20 each try once and number 21 only logs
    // and returns. The pause also follows the last failed try.
    if (attempt > kMaxConnectAttempt) return base::Unexpected(entities::ErrPersistenceServerNotReady);
    auto c = pkg::client::NewQueueClient(clientOptions(id, true), queueConfig());
    if (c) {
      logger_.Infof("connection to stream server for shared queue client succeed");
      return c;
    }
    logger_.Infof("connection to stream server for shared queue client failed, error: %s", c.error().Text());
    if (ctx.Sleep(opts_.connectPause)) return base::Unexpected(entities::ErrPersistenceServerNotReady);
  }
}

// The options are read from the first client before it is moved into the holder, so that each
// replacement is made with the same identifier and settings. The array is captured weakly because
// a strong capture would let the holder keep the array alive.
pkg::client::SharedClientPtr<pkg::client::QueueClient> Array::sharedQueueHolder(QueueClientPtr first) {
  auto opts = first->GetOptions();
  auto cfg = queueConfig();
  std::weak_ptr<Array> weak = weak_from_this();
  return std::make_shared<pkg::client::SharedClient<pkg::client::QueueClient>>(
      std::move(first), [opts, cfg] { return pkg::client::NewQueueClient(opts, cfg); },
      [weak](const QueueClientPtr& lost, const QueueClientPtr& fresh) {
        // The lock also keeps the array alive while the processors are swapped. Once the array is
        // gone, the callback does nothing.
        auto self = weak.lock();
        if (!self) return;
        // The lost client's processor no longer reads anything; the new one
        // joins the same durable group and goes on where it stopped.
        if (lost) pkg::client::ShutdownDelayedMessagesProcessor(lost);
        // The new processor starts only after the old one was told to stop, and it runs on the
        // array's own context, not on that of a single call.
        pkg::client::SetDelayMessagesProcessor(fresh, self->context_);
      });
}

// Without a shared client there is no delayed-message processing, and the call does nothing. The
// processor goes on the client the holder has at this moment; later replacements get theirs from
// the callback in sharedQueueHolder.
void Array::startDelayProcessor() {
  if (sharedQueueClient_) pkg::client::SetDelayMessagesProcessor(sharedQueueClient_->Get(), context_);
}

// Each pointer is tested first, so this also works on an array whose shared client or pools were
// never made.
void Array::closeQueues() {
  // 3. The delayed-message processor, then its client.
  if (sharedQueueClient_)
    sharedQueueClient_->Close([](const QueueClientPtr& c) { pkg::client::ShutdownDelayedMessagesProcessor(c); });
  // 4. The pools: idle clients go now, the rest once released.
  for (auto* p : {&queueClientsPool_, &queueDownstreamClientsPool_, &queueUpstreamClientsPool_})
    if (*p) (*p)->Close();
}

// ---- queue clients ----

base::Result<QueueClientPtr> Array::NewQueueClient(const base::Context&, std::string_view clientID) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (clientID.empty()) return base::Unexpected(entities::ErrInvalidClientID);
  // The connection is made before the registry is looked at, so a second call with a known
  // identifier still opens a client of its own for a moment.
  auto made = pkg::client::NewQueueClient(clientOptions(clientID, true), queueConfig());
  if (!made) return made;
  clientsCount_.fetch_add(1);
  // The client registered first under the identifier wins.
  QueueClientPtr kept = queueClients_.Upsert(clientID, *made, [](bool exists, const QueueClientPtr& in, const QueueClientPtr& add) {
    // An entry that exists but holds null counts as free and is replaced by the new client.
    return exists && in ? in : add;
  });
  // If client A is registered under "x" and a second call makes B, Upsert returns A, B is
  // disconnected and the caller gets A. The returned client may thus be shared with earlier
  // callers.
  if (kept != *made) (void)(*made)->Disconnect();
  return kept;
}

// The name is the pool's key. After a success the caller must hand the same name to
// ReleaseQueueClientToPool; after an error there is nothing to release.
base::Result<QueueClientPtr> Array::NewQueueClientFromPool(std::string_view name) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (name.empty()) return base::Unexpected(entities::ErrInvalidClientID);
  return queueClientsPool_->GetClient(name);
}

void Array::ReleaseQueueClientToPool(std::string_view name) { queueClientsPool_->ReleaseClient(name); }

base::Result<std::pair<QueueClientPtr, std::string>> Array::NewQueueDownstreamClientFromPool() {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  // fetch_add returns the old value, so the added 1 makes a counter that began at 0 give
  // "downstream_client_1" first. The atomic step gives tasks that run at once different numbers.
  std::string name = PoolName("downstream_client", queueDownstreamCounter_.fetch_add(1) + 1);
  auto c = queueDownstreamClientsPool_->GetClient(name);
  if (!c) return base::Unexpected(c.error());
  // The name travels with the client because the caller can't work it out again and needs it for
  // the release.
  return std::make_pair(*c, std::move(name));
}

void Array::ReleaseQueueDownstreamClientFromPool(std::string_view name) {
  queueDownstreamClientsPool_->ReleaseClient(name);
}

base::Result<std::pair<QueueClientPtr, std::string>> Array::NewQueueUpstreamClientFromPool() {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  // Numbered like the downstream names, but with a counter and a pool of its own.
  std::string name = PoolName("upstream_client", queueUpstreamCounter_.fetch_add(1) + 1);
  auto c = queueUpstreamClientsPool_->GetClient(name);
  if (!c) return base::Unexpected(c.error());
  return std::make_pair(*c, std::move(name));
}

void Array::ReleaseQueueUpstreamClientFromPool(std::string_view name) { queueUpstreamClientsPool_->ReleaseClient(name); }

// ---- sends ----

base::Result<pb::SendQueueMessageResult> Array::SendQueueMessage(const base::Context& ctx, pb::QueueMessage& message) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (base::Error err = pkg::client::CheckNameBounds(message)) return base::Unexpected(err);
  // A routable channel is expanded into copies first. Each queue copy then passes through
  // sendQueueMessage, which checks the rights for the copy's own channel.
  if (IsRoutable(message.Channel)) return processQueueMessageRoutingMessages(ctx, message);
  return sendQueueMessage(ctx, message);
}

base::Result<pb::SendQueueMessageResult> Array::sendQueueMessage(const base::Context& ctx, pb::QueueMessage& message) {
  // Checked again here because background copies enter this method directly, perhaps long after
  // the call that caused them.
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  // Authorized before a client is taken, so a refused message needs no release.
  if (base::Error err = authorizeQueueMessage(ctx, message)) return base::Unexpected(err);
  // Sends to channel "orders" ask for the client "orders-sender", while receives on it use
  // "orders-receiver".
  std::string name = message.Channel + "-sender";
  auto client = NewQueueClientFromPool(name);
  if (!client) return base::Unexpected(client.error());
  QueueClientPtr c = *client;
  // A send whose answer never came fails the call (the caller retries, and
  // may then have the message twice), where the store's own refusals travel
  // in the result. The chain runs in this task.
  base::Error unconfirmed;
  // The lambda fills unconfirmed by reference, which works only because the chain is finished
  // before this method returns. Logging stands last in the list, so it wraps the storage step and
  // the client.
  auto sender = Chain<QueueSender>(
      MakeQueueSenderFunc([c, &unconfirmed](const base::Context& x, pb::QueueMessage& m) {
        return c->SendQueueMessage(x, m, &unconfirmed);
      }),
      {QueueSenderStorageUtilization(storage_), QueueSenderLogging(logger_)});
  pb::SendQueueMessageResult result = sender->SendQueueMessage(ctx, message);
  // Released before the outcome is looked at, so the error return and the normal one both give the
  // client back.
  queueClientsPool_->ReleaseClient(name);
  if (unconfirmed) return base::Unexpected(unconfirmed);
  // Only messages the store accepted are counted. The array's own exporter goes first, and the
  // global metrics functions serve when none is set.
  if (!result.IsError) {
    if (opts_.exporter) opts_.exporter->ReportSendQueueMessage(&message, &result);
    else metrics::ReportSendQueueMessage(&message, &result);
  }
  return result;
}

base::Result<pb::QueueMessagesBatchResponse> Array::SendQueueMessagesBatch(const base::Context& ctx,
                                                                          pb::QueueMessagesBatchRequest& request) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (base::Error err = pkg::client::CheckNameBounds(request)) return base::Unexpected(err);
  // One routable message sends the whole batch down the one-by-one path: ten messages with one
  // routed channel become ten separate sends.
  for (const auto& m : request.Messages)
    if (IsRoutable(m.Channel)) return sendQueueMessagesBatchWithRouting(ctx, request);
  return sendQueueMessagesBatch(ctx, request);
}

base::Result<pb::QueueMessagesBatchResponse> Array::sendQueueMessagesBatch(const base::Context& ctx,
                                                                          pb::QueueMessagesBatchRequest& request) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  // The whole batch is authorized before a client is taken, so one refused message means that
  // nothing is sent.
  for (const auto& m : request.Messages)
    if (base::Error err = authorizeQueueMessage(ctx, m)) return base::Unexpected(err);
  auto taken = NewQueueUpstreamClientFromPool();
  if (!taken) return base::Unexpected(taken.error());
  // The lambda below copies c through an init capture, since plain capture of a structured binding
  // isn't allowed before C++20.
  auto [c, name] = *taken;
  auto sender = Chain<QueueBatchSender>(
      MakeQueueBatchSenderFunc([c = c](const base::Context& x, pb::QueueMessagesBatchRequest& r) {
        return c->SendQueueMessagesBatch(x, r);
      }),
      {QueueBatchSenderStorageUtilization(storage_), QueueBatchSenderLogging(logger_)});
  auto res = sender->SendQueueMessagesBatch(ctx, request);
  ReleaseQueueUpstreamClientFromPool(name);
  if (res) {
    if (opts_.exporter) opts_.exporter->ReportSendQueueMessageBatch(&request, &*res);
    else metrics::ReportSendQueueMessageBatch(&request, &*res);
  }
  return res;
}

base::Result<pb::QueueMessagesBatchResponse> Array::sendQueueMessagesBatchWithRouting(
    const base::Context& ctx, pb::QueueMessagesBatchRequest& request) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  pb::QueueMessagesBatchResponse resp;
  resp.BatchID = request.BatchID;
  // Each message on its own, routed or through its channel's sender.
  for (auto& m : request.Messages) {
    // An error here ends the batch at once: if the third of five messages fails this way, two are
    // already sent and the last two are not tried.
    auto r = SendQueueMessage(ctx, m);
    if (!r) return base::Unexpected(r.error());
    // A refusal inside the result only sets the flag and the loop goes on, so Results keeps one
    // entry per message in request order.
    if (r->IsError) resp.HaveErrors = true;
    resp.Results.push_back(std::move(*r));
  }
  return resp;
}

base::Result<pb::SendQueueMessageResult> Array::processQueueMessageRoutingMessages(const base::Context& ctx,
                                                                                  pb::QueueMessage& message) {
  if (!router_) return base::Unexpected(ErrNoRouter);
  auto rm = router_->CreateRouteMessages(message.Channel, message);
  if (!rm) return base::Unexpected(rm.error());
  // At least one queue copy is required because the caller's answer is the result of the first
  // one. A route to events channels alone is an error.
  if (rm->QueueMessages.empty()) return base::Unexpected(routing::ErrNoQueueDestination);
  // The copies are validated together before the first goes out, so a bad one can't leave the
  // route half sent.
  if (base::Error err = ValidateCopies(*rm)) return base::Unexpected(err);
  auto first = sendQueueMessage(ctx, rm->QueueMessages.front());
  // A call error on the first copy stops the route before the others start. A refusal inside the
  // result does not: the remaining copies still go.
  if (!first) return first;
  if (rm->QueueMessages.size() > 1) {
    // The first copy stays in place and the others are moved out. Of three queue copies, one is
    // sent within the call and two in the background.
    std::vector<pb::QueueMessage> rest(std::make_move_iterator(rm->QueueMessages.begin() + 1),
                                       std::make_move_iterator(rm->QueueMessages.end()));
    sendQueueCopiesLater(ctx, std::move(rest), kQueueLine);
  }
  if (!rm->Events.empty()) sendCopiesLater(ctx, std::move(rm->Events), false, kQueueEventLine);
  if (!rm->EventsStore.empty()) sendCopiesLater(ctx, std::move(rm->EventsStore), true, kQueueEventStoreLine);
  return first;
}

void Array::sendQueueCopiesLater(const base::Context& ctx, std::vector<pb::QueueMessage> copies,
                                 std::string_view failLine) {
  // The task holds the array strongly, so it can't vanish during the sends. failLine is only a
  // view, so it must point to text that outlives the task, as the constants above do. The copies
  // go out one after another.
  base::Go([self = shared_from_this(), ctx = CopiesContext(ctx), copies = std::move(copies), failLine]() mutable {
    for (auto& c : copies) {
      // A failure inside the result is the queue's answer, not logged here.
      auto r = self->sendQueueMessage(ctx, c);
      if (!r) self->logger_.Errorf(failLine, c.Channel, r.error().Text());
    }
  });
}

// ---- receive and ack-all ----

base::Result<pb::ReceiveQueueMessagesResponse> Array::ReceiveQueueMessages(
    const base::Context& ctx, const pb::ReceiveQueueMessagesRequest& request) {
  // The pull and its checks live in the held variant; this one settles the hold before returning.
  auto r = ReceiveQueueMessagesHeld(ctx, request);
  if (!r) return base::Unexpected(r.error());
  // The context is read after the pull, so SettleNow learns whether it ended in the meantime.
  return SettleNow(std::move(*r), bool(ctx.Err()));
}

base::Result<pkg::client::HeldPull> Array::ReceiveQueueMessagesHeld(const base::Context& ctx,
                                                                    const pb::ReceiveQueueMessagesRequest& request) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (base::Error err = pkg::client::CheckNameBounds(request)) return base::Unexpected(err);
  if (base::Error err = Authorize(ctx, request)) return base::Unexpected(err);
  std::string name = request.Channel + "-receiver";
  auto client = NewQueueClientFromPool(name);
  if (!client) return base::Unexpected(client.error());
  QueueClientPtr c = *client;
  // The QueueReceiver interface returns only the response, so the hold leaves the chain through
  // this local variable, which the lambda fills by reference.
  pkg::client::PullHoldPtr hold;
  auto receiver = Chain<QueueReceiver>(
      MakeQueueReceiverFunc([c, &hold](const base::Context& x,
                                       const pb::ReceiveQueueMessagesRequest& r) -> base::Result<pb::ReceiveQueueMessagesResponse> {
        auto held = c->ReceiveQueueMessagesHeld(x, r);
        if (!held) return base::Unexpected(held.error());
        hold = std::move(held->hold);
        return std::move(held->response);
      }),
      {QueueReceiverLogging(logger_)});
  auto res = receiver->ReceiveQueueMessages(ctx, request);
  if (!res) {
    // The hold is given back before its client is released, because the client carries the pull
    // until then.
    if (hold) hold->GiveBack();
    queueClientsPool_->ReleaseClient(name);
    return base::Unexpected(res.error());
  }
  // Without a hold there is nothing to settle, and the client goes back now. Otherwise the release
  // waits for AfterSettle, whose callback copies the pool pointer and the name and so doesn't need
  // the array.
  if (!hold) {
    queueClientsPool_->ReleaseClient(name);
    return pkg::client::HeldPull{std::move(*res), nullptr};
  }
  // The pooled client carries the pull's member until the hold is settled.
  hold->AfterSettle([pool = queueClientsPool_, name] { pool->ReleaseClient(name); });
  return pkg::client::HeldPull{std::move(*res), std::move(hold)};
}

base::Result<pb::AckAllQueueMessagesResponse> Array::AckAllQueueMessages(const base::Context& ctx,
                                                                        const pb::AckAllQueueMessagesRequest& request) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (base::Error err = pkg::client::CheckNameBounds(request)) return base::Unexpected(err);
  if (base::Error err = Authorize(ctx, request)) return base::Unexpected(err);
  // The same name as for receives, so both ask the pool for the same client of a channel.
  std::string name = request.Channel + "-receiver";
  auto client = NewQueueClientFromPool(name);
  if (!client) return base::Unexpected(client.error());
  QueueClientPtr c = *client;
  // The full qualification is needed: inside Array the bare name finds this member function, not
  // the interface class.
  auto acker = Chain<::torvan::services::array::AckAllQueueMessages>(
      MakeAckAllQueueMessagesFunc([c](const base::Context& x, const pb::AckAllQueueMessagesRequest& r) {
        return c->AckAllQueueMessages(x, r);
      }),
      {AckAllQueueMessagesLogging(logger_)});
  auto res = acker->AckAll(ctx, request);
  queueClientsPool_->ReleaseClient(name);
  return res;
}

}  // namespace torvan::services::array
