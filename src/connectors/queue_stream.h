// The steps both API servers take for one single-message queue stream: the
// engine's three queues, the channel and client id its first requests name,
// the writing loop that drains what is left after the engine's done signal,
// and the end (the pooled client given back, the stop logged). The servers
// only read and write their own transport.
//
//   auto s = QueueStream::Start(array, ctx, log);     // the engine's stream runs
//   ... reader: s->Offer(req) for every request decoded ...
//   s->Drain(std::chrono::milliseconds(10), [&](const Resp& r) { return WriteAndWait(r); });
//   s->End();
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "connectors/services.h"
#include "pkg/logging/logger.h"
#include "protobuf/torvan_go.h"
#include "services/metrics/exporter.h"

namespace torvan::connectors {

// A text set once by one task and read by others.
class RecordedText {
 public:
  // Sets the value while it is still empty; true when this call set it.
  bool SetOnce(const std::string& v) {
    std::lock_guard l(mu_);
    if (!v_.empty() || v.empty()) return false;
    v_ = v;
    return true;
  }
  std::string Get() const {
    std::lock_guard l(mu_);
    return v_;
  }

 private:
  mutable base::Mutex mu_;
  std::string v_;
};

class QueueStream {
 public:
  using Req = protobuf::StreamQueueMessagesRequest;
  using Resp = protobuf::StreamQueueMessagesResponse;

  // Starts the engine's stream under ctx (whose end ends it). Fails with the
  // engine's error; nothing is then held.
  static base::Result<std::shared_ptr<QueueStream>> Start(PatternService* a, const base::Context& ctx,
                                                          pkg::logging::Logger log) {
    if (!a) return base::Unexpected(ErrNoPatternService);
    auto s = std::shared_ptr<QueueStream>(new QueueStream(a, ctx, std::move(log)));
    auto key = a->StreamQueueMessage(ctx, s->reqs_, s->resps_, s->done_);
    if (!key) return base::Unexpected(key.error());
    s->key_ = std::move(*key);
    return s;
  }

  const QueuePtr<Req>& Requests() const { return reqs_; }

  // Puts one request on the engine's queue, waiting for room until the
  // context ends (false then), and records what it names.
  bool Offer(Req r) {
    Req copy = r;
    if (reqs_->Offer(std::move(r), ctx_, base::kNoDeadline) != pkg::client::OfferStatus::kOk) return false;
    Queued(copy);
    return true;
  }

  // After a request went on the queue: the first channel named logs the
  // stream's start and reports the connection; the first client id is kept
  // for the delivery reports.
  void Queued(const Req& r) {
    if (channel_.SetOnce(r.Channel)) {
      log_.Infow("stream queue messages started", "channel", r.Channel, "client_id", r.ClientID);
      services::metrics::ReportQueueStreamConnection(r.ClientID, "receive", r.Channel);
    }
    client_.SetOnce(r.ClientID);
  }

  // Writes the engine's responses one at a time with `write` (a callable
  // taking the response and returning the write's base::Error) until the
  // context ends, the engine closes its side, a write fails, or the done
  // signal was seen and `quiet` passes without a response. Until done the
  // loop wakes only for a response, the signal or the end. Every delivery
  // written is reported.
  template <class Write>
  void Drain(base::Duration quiet, Write&& write) {
    bool finished = false;
    base::Chan<bool> done_ch = done_->Chan();
    for (;;) {
      base::Chan<Resp>::RecvCase resp(resps_->Chan());
      base::Chan<bool>::RecvCase fin(done_ch);
      auto deadline = finished ? base::DeadlineIn(quiet) : base::kNoDeadline;
      int which = base::Select({&resp, &fin}, {.deadline = deadline, .ctx = &ctx_});
      if (which == base::kSelectCanceled) return;
      if (which == base::kSelectTimeout) {
        if (finished) return;
        continue;
      }
      if (which == 1) {
        finished = true;
        if (!fin.ok) done_ch = base::Chan<bool>();  // closed: its end is noted, never read again
        continue;
      }
      if (!resp.ok) return;  // the engine closed its side: nothing more can come
      const Resp& r = *resp.value;
      if (base::Error err = write(r)) {
        log_.Errorw("error on send stream queue response", "error", err.Text());
        return;
      }
      if (r.StreamRequestTypeData == protobuf::StreamRequestType::ReceiveMessage && r.Message)
        services::metrics::ReportReceiveStreamQueueMessage(&*r.Message, client_.Get());
    }
  }

  // The end steps, once: the pooled client goes back, the stop is logged when
  // a channel was named, and the request queue closes so a reader waiting
  // for room returns.
  void End() {
    {
      std::lock_guard l(mu_);
      if (ended_) return;
      ended_ = true;
    }
    a_->ReleaseQueueDownstreamClientFromPool(key_);
    if (auto ch = channel_.Get(); !ch.empty())
      log_.Infow("stream queue messages stopped", "channel", ch, "client_id", client_.Get());
    reqs_->Close();
  }

 private:
  QueueStream(PatternService* a, base::Context ctx, pkg::logging::Logger log)
      : a_(a), ctx_(std::move(ctx)), log_(std::move(log)) {}

  PatternService* a_;
  base::Context ctx_;
  pkg::logging::Logger log_;
  QueuePtr<Req> reqs_ = std::make_shared<pkg::client::SubQueue<Req>>(1);
  QueuePtr<Resp> resps_ = std::make_shared<pkg::client::SubQueue<Resp>>(1);
  QueuePtr<bool> done_ = std::make_shared<pkg::client::SubQueue<bool>>(1);
  std::string key_;
  RecordedText channel_, client_;
  base::Mutex mu_;
  bool ended_ = false;
};

}  // namespace torvan::connectors
