// The single-message queue stream of the pattern service: a client of the
// downstream pool runs the stream, and every request of it is authorized
// with the context of the stream it belongs to.
#include "base/go.h"
#include "pkg/entities/errors.h"
#include "services/array/array.h"

namespace torvan::services::array {

namespace entities = torvan::pkg::entities;

namespace {
const base::Error ErrStreamNotStarted = base::Error::New("queue stream could not be started");
}

base::Error Array::queueStreamMessageMiddleware(const base::Context& ctx,
                                                const pb::StreamQueueMessagesRequest& req) const {
  if (base::Error err = pkg::client::CheckNameBounds(req)) return err;
  auto rec = pkg::authorization::CreateAccessControlRecord(req);
  // A resend writes into its target queue: a client that may only read
  // there must not put messages into it.
  if (req.StreamRequestTypeData == pb::StreamRequestType::ResendMessage) {
    rec.Read = false;
    rec.Write = true;
  }
  if (base::Error err = authorizeRecord(ctx, rec)) return err;
  // A modified message is a send of its own, under its channel and sender.
  if (req.StreamRequestTypeData == pb::StreamRequestType::SendModifiedMessage && req.ModifiedMessage)
    return authorizeQueueMessage(ctx, *req.ModifiedMessage);
  return {};
}

base::Result<std::string> Array::StreamQueueMessage(const base::Context& ctx,
                                                    pkg::client::SubQueuePtr<pb::StreamQueueMessagesRequest> requests,
                                                    pkg::client::SubQueuePtr<pb::StreamQueueMessagesResponse> responses,
                                                    pkg::client::SubQueuePtr<bool> done) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  auto got = NewQueueDownstreamClientFromPool();
  if (!got) return base::Unexpected(got.error());
  auto [client, name] = std::move(*got);
  // The hook goes with this stream alone: a pooled client may serve other
  // callers' streams after this one, each checked with its own context.
  std::weak_ptr<const Array> self = weak_from_this();
  pkg::client::QueueStreamMiddlewareFunc hook = [self, ctx](pkg::client::QueueClient*,
                                                            pb::StreamQueueMessagesRequest& req) -> base::Error {
    auto a = self.lock();
    if (!a) return entities::ErrShutdownMode;
    return a->queueStreamMessageMiddleware(ctx, req);
  };
  bool started = base::Go([client, ctx, requests = std::move(requests), responses = std::move(responses),
                           done = std::move(done), hook = std::move(hook)]() mutable {
    client->StreamQueueMessage(ctx, std::move(requests), std::move(responses), std::move(done), std::move(hook));
  });
  if (!started) {
    ReleaseQueueDownstreamClientFromPool(name);
    return base::Unexpected(ErrStreamNotStarted);
  }
  return name;
}

}  // namespace torvan::services::array
