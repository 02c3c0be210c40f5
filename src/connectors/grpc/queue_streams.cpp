// The three queue streams: the single-message stream, the upstream of
// batches and the transactional downstream. Records read from the client go
// to the engine's request queue from a task (a full queue never holds a gRPC
// thread); the answers are written by one task per stream.
#include <atomic>
#include <memory>
#include <utility>

#include <grpcpp/server_context.h>

#include "base/chan.h"
#include "base/go.h"
#include "base/sync.h"
#include "connectors/grpc/server.h"
#include "connectors/queue_stream.h"
#include "services/metrics/exporter.h"

namespace torvan::connectors::grpc {

namespace metrics = torvan::services::metrics;

namespace {

base::Error Internal(const base::Error& err) { return pg::StatusError(pg::Code::kInternal, err.Text()); }
const base::Error ErrNoEngine = pg::StatusError(pg::Code::kUnimplemented, "the pattern service is not available");

// Reads records until the client's side ends, a read fails or the context
// ends; each is put on the queue (waiting for room), then `queued` runs.
template <class T>
struct Reader : std::enable_shared_from_this<Reader<T>> {
  std::shared_ptr<pg::CallbackStream> s;
  QueuePtr<T> q;
  base::Context ctx;
  std::function<void(const T&)> queued;
  T rec;

  void Next() {
    if (ctx.IsDone()) return;
    rec = T();
    auto self = this->shared_from_this();
    s->Read(pg::Message::Borrow(&rec), [self](base::Error err) {
      if (err) return;  // end of the client's side, or the call broke: reading stops
      base::Go([self] {
        T r = std::move(self->rec);
        T copy = r;
        if (self->q->Offer(std::move(r), self->ctx, base::kNoDeadline) != pkg::client::OfferStatus::kOk) return;
        if (self->queued) self->queued(copy);
        self->Next();
      });
    });
  }
};

template <class T>
void StartReader(std::shared_ptr<pg::CallbackStream> s, QueuePtr<T> q, base::Context ctx,
                 std::function<void(const T&)> queued) {
  auto r = std::make_shared<Reader<T>>();
  r->s = std::move(s);
  r->q = std::move(q);
  r->ctx = std::move(ctx);
  r->queued = std::move(queued);
  r->Next();
}

// Writes one record and waits for it to go out (or the call to end).
template <class T>
base::Error WriteAndWait(const std::shared_ptr<pg::CallbackStream>& s, const T& rec) {
  auto done = base::MakeChan<base::Error>(1);
  s->Write(pg::Message::Borrow(&rec), [done](base::Error err) mutable { done.Send(std::move(err)); });
  auto r = done.Recv();
  return r ? *r : base::Error::New("stream ended");
}

}  // namespace

void Server::StreamQueueMessage(std::shared_ptr<pg::CallbackStream> s) {
  if (!services_.Array) return s->Finish(ErrNoEngine);
  auto base_ctx = StreamContext(s);
  base::Go([this, s, base_ctx] {
    auto [ctx, cancel] = base::WithCancel(base_ctx);
    auto qs = QueueStream::Start(services_.Array.get(), ctx, logger_);
    if (!qs) {
      cancel();
      return s->Finish(Internal(qs.error()));
    }
    auto stream = *qs;
    StartReader<pb::StreamQueueMessagesRequest>(
        s, stream->Requests(), ctx, [stream](const pb::StreamQueueMessagesRequest& r) { stream->Queued(r); });
    // After the queue side is done, what is still queued goes out until
    // 10 ms pass without a response.
    stream->Drain(std::chrono::milliseconds(10),
                  [&s](const pb::StreamQueueMessagesResponse& r) { return WriteAndWait(s, r); });
    stream->End();
    cancel();
    s->Finish({});
  });
}

void Server::QueuesUpstream(std::shared_ptr<pg::CallbackStream> s) {
  if (!services_.Array) return s->Finish(ErrNoEngine);
  auto base_ctx = StreamContext(s);
  base::Go([this, s, base_ctx] {
    auto [ctx, cancel] = base::WithCancel(base_ctx);
    auto reqs = std::make_shared<pkg::client::SubQueue<pb::QueuesUpstreamRequest>>(10);
    auto resps = std::make_shared<pkg::client::SubQueue<pb::QueuesUpstreamResponse>>(10);
    auto done = std::make_shared<pkg::client::SubQueue<bool>>(1);
    if (auto err = services_.Array->QueuesUpstream(ctx, reqs, resps, done)) {
      cancel();
      return s->Finish(Internal(err));
    }
    StartReader<pb::QueuesUpstreamRequest>(s, reqs, ctx, nullptr);
    for (;;) {
      auto r = resps->Pop(ctx);
      if (!r) break;
      if (auto err = WriteAndWait(s, *r)) {
        logger_.Errorw("error on send queue upstream response", "error", err.Text());
        break;
      }
    }
    done->Offer(true, base::Context(), base::DeadlineIn(std::chrono::seconds(1)));
    cancel();
    s->Finish({});
  });
}

void Server::QueuesDownstream(std::shared_ptr<pg::CallbackStream> s) {
  if (!services_.Array) return s->Finish(ErrNoEngine);
  auto base_ctx = StreamContext(s);
  base::Go([this, s, base_ctx] {
    auto [ctx, cancel] = base::WithCancel(base_ctx);
    auto reqs = std::make_shared<pkg::client::SubQueue<pb::QueuesDownstreamRequest>>(1);
    auto resps = std::make_shared<pkg::client::SubQueue<pb::QueuesDownstreamResponse>>(1);
    auto handler = services_.Array->NewQueuesDownstream(ctx, reqs, resps);
    if (!handler) {
      cancel();
      return s->Finish(Internal(handler.error()));
    }
    auto client = std::make_shared<RecordedText>();
    StartReader<pb::QueuesDownstreamRequest>(s, reqs, ctx, [client](const pb::QueuesDownstreamRequest& r) {
      if (client->SetOnce(r.ClientID)) metrics::ReportQueueStreamConnection(r.ClientID, "receive", r.Channel);
    });
    for (;;) {
      auto r = resps->Pop(ctx);
      if (!r) break;
      if (r->RequestTypeData == pb::QueuesDownstreamRequestType::Get && !r->Messages.empty()) {
        auto msgs = std::make_shared<pb::List<pb::QueueMessage>>(r->Messages);
        auto id = client->Get();
        base::Go([msgs, id] {
          for (const auto& m : *msgs) metrics::ReportReceiveStreamQueueMessage(&m, id);
        });
      }
      if (auto err = WriteAndWait(s, *r)) {
        logger_.Errorw("error on send queue downstream responses", "error", err.Text());
        break;
      }
    }
    // The handler gives back what it holds in a task of its own; the call
    // does not wait for it.
    auto h = *handler;
    if (!base::Go([h] { h->Dispose(); })) h->Dispose();
    cancel();
    s->Finish({});
  });
}

}  // namespace torvan::connectors::grpc
