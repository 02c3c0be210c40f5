#include "protobuf/grpc/callback.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/server_context.h>

#include "base/sync.h"
#include "protobuf/grpc/server_call.h"
#include "protobuf/grpc/serialization.h"

namespace torvan::protobuf::grpc {

namespace {

using BB = ::grpc::ByteBuffer;
using DoneFn = std::function<void(base::Error)>;

const base::Error ErrCallEnded = base::Error::New("grpc: the call has ended");
const base::Error ErrReadPending = base::Error::New("grpc: a read is already pending");

// The records queued on a stream and not yet handed to grpc, oldest first:
// a ring that holds no storage until the first record and then as many
// slots as the longest run queued, so an idle stream holds none and a busy
// one allocates nothing per record. Buffers move in by swap (grpc's buffer
// has no move, only a copy that makes a new buffer).
class WriteQueue {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }

  // Takes `buf` (left empty) and `done`.
  void Push(BB& buf, DoneFn done) {
    if (n_ == slots_.size()) Grow();
    Slot& s = slots_[(head_ + n_) & (slots_.size() - 1)];
    s.buf.Swap(&buf);
    s.done = std::move(done);
    ++n_;
  }
  // The oldest record into `buf` (which must be empty) and `done`.
  void Pop(BB* buf, DoneFn* done) {
    Slot& s = slots_[head_];
    buf->Swap(&s.buf);
    *done = std::move(s.done);
    s.done = nullptr;
    head_ = (head_ + 1) & (slots_.size() - 1);
    if (--n_ == 0) head_ = 0;
  }
  // Moves every record out, leaving this queue empty (its storage goes with them).
  WriteQueue Take() {
    WriteQueue out;
    out.slots_.swap(slots_);
    out.head_ = std::exchange(head_, 0);
    out.n_ = std::exchange(n_, 0);
    return out;
  }
  // Runs fn on the `done` of every record, oldest first.
  template <class F>
  void ForEachDone(F&& fn) {
    for (size_t i = 0; i < n_; ++i) fn(slots_[(head_ + i) & (slots_.size() - 1)].done);
  }

 private:
  struct Slot {
    BB buf;
    DoneFn done;
  };
  void Grow() {
    std::vector<Slot> bigger(slots_.empty() ? 2 : slots_.size() * 2);
    for (size_t i = 0; i < n_; ++i) {
      Slot& s = slots_[(head_ + i) & (slots_.size() - 1)];
      bigger[i].buf.Swap(&s.buf);
      bigger[i].done = std::move(s.done);
    }
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<Slot> slots_;  // a power of two in size, or none
  size_t head_ = 0, n_ = 0;
};

// The state of one streaming call, shared by the call and the handles given
// out. Operations are started by one driver at a time, under the lock; their
// completions come back on the queue's thread.
class StreamState final : public CallbackStream,
                          public CallHandler,
                          public QueueWork,
                          public std::enable_shared_from_this<StreamState> {
 public:
  StreamState(ServerCall* call, const CallbackStreamInfo& info, const CallbackStreamHooks* hooks)
      : call_(call), gctx_(&call->ctx), info_(info), hooks_(hooks) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  }

  ::grpc::ServerContextBase* ServerContext() override { return gctx_; }
  std::string_view FullMethod() const override { return info_.full_method; }
  const base::Context& Ctx() const override { return ctx_; }

  void Read(Message into, std::function<void(base::Error)> done) override {
    base::Error refuse;
    {
      std::lock_guard l(mu_);
      if (over_ || finish_requested_ || broken_) {
        refuse = ErrCallEnded;
      } else if (reading_) {
        refuse = ErrReadPending;
      } else {
        reading_ = true;
        read_into_ = std::move(into);
        read_done_ = std::move(done);
      }
    }
    if (refuse) {
      if (done) Guard([&] { done(refuse); });
      return;
    }
    Drive();
  }

  bool Finishing() const {
    std::lock_guard l(mu_);
    return finish_requested_ || over_;
  }

  void Write(Message m, std::function<void(base::Error)> done) override {
    BB buf = EncodeBuffer(m);
    {
      std::unique_lock l(mu_);
      if (over_ || finish_requested_ || broken_) {
        l.unlock();
        if (done) Guard([&] { done(ErrCallEnded); });
        return;
      }
      queue_.Push(buf, std::move(done));
    }
    Drive();
  }

  void WriteAll(std::vector<Record> records) override {
    std::vector<BB> bufs(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      BB b = EncodeBuffer(records[i].first);
      bufs[i].Swap(&b);
    }
    {
      std::unique_lock l(mu_);
      if (over_ || finish_requested_ || broken_) {
        l.unlock();
        for (auto& r : records)
          if (r.second) Guard([&] { r.second(ErrCallEnded); });
        return;
      }
      for (size_t i = 0; i < records.size(); ++i) queue_.Push(bufs[i], std::move(records[i].second));
    }
    Drive();
  }

  size_t PendingWrites() const override {
    std::lock_guard l(mu_);
    return queue_.size() + (writing_ ? 1 : 0);
  }

  void Finish(base::Error status) override {
    {
      std::lock_guard l(mu_);
      if (finish_requested_ || over_) return;
      finish_requested_ = true;
      status_ = std::move(status);
    }
    Drive();
  }

  void OnDone(std::function<void()> fn) override {
    {
      std::lock_guard l(mu_);
      if (!released_ && !cancelled_) {
        on_done_.push_back(std::move(fn));
        return;
      }
    }
    Guard(fn);
  }

  void SendHeader(std::function<void(base::Error)> done) {
    {
      std::unique_lock l(mu_);
      if (over_ || finish_requested_ || header_due_ || header_sent_) {
        l.unlock();
        if (done) Guard([&] { done(StatusError(Code::kInternal, "grpc: headers were already sent")); });
        return;
      }
      header_due_ = true;
      header_done_ = std::move(done);
    }
    Drive();
  }

  // Runs fn; an exception escaping it ends the call with the recovery status.
  template <class F>
  void Guard(F&& fn) {
    try {
      fn();
    } catch (...) {
      auto p = std::current_exception();
      base::Error st;
      if (hooks_ && hooks_->recover) {
        try {
          st = hooks_->recover(p);
        } catch (...) {
          st = StatusError(Code::kInternal, "grpc: the recovery handler failed");
        }
      } else {
        st = StatusError(Code::kInternal, FailureText(p));
      }
      ForceFinish(std::move(st));
    }
  }

  // Completions, on the queue's thread.
  void ReadDone(bool ok) override {
    // The buffer is decoded before the next read may start.
    Message into;
    std::function<void(base::Error)> done;
    bool cancelled;
    {
      std::lock_guard l(mu_);
      into = std::move(read_into_);
      done = std::move(read_done_);
      read_into_ = Message();
      cancelled = cancelled_;
    }
    base::Error err;
    if (ok) {
      if (auto e = DecodeBuffer(in_buf_, into)) err = StatusError(Code::kInternal, e.Text());
    } else if (cancelled || gctx_->IsCancelled() || ctx_.IsDone()) {
      err = base::ErrCanceled;
    } else {
      err = base::ErrEOF;
    }
    in_buf_.Clear();
    {
      std::lock_guard l(mu_);
      reading_ = false;
      read_started_ = false;
    }
    if (done) Guard([&] { done(err); });
    Drive();
  }

  void WriteDone(bool ok) override {
    DoneFn cb;
    WriteQueue failed;
    {
      std::lock_guard l(mu_);
      out_buf_.Clear();
      writing_ = false;
      cb = std::move(cur_done_);
      cur_done_ = nullptr;
      if (!ok) {
        broken_ = true;
        failed = queue_.Take();
      }
    }
    base::Error err = ok ? base::Error() : StatusError(Code::kUnavailable, "grpc: the stream is broken");
    if (cb) Guard([&] { cb(err); });
    failed.ForEachDone([&](DoneFn& d) {
      if (d) Guard([&] { d(err); });
    });
    Drive();
  }

  void HeaderDone(bool ok) override {
    DoneFn cb;
    {
      std::lock_guard l(mu_);
      header_pending_ = false;
      cb = std::move(header_done_);
      header_done_ = nullptr;
      if (!ok) broken_ = true;
    }
    if (cb) Guard([&] { cb(ok ? base::Error() : StatusError(Code::kUnavailable, "grpc: the stream is broken")); });
    Drive();
  }

  void FinishDone(bool) override {}

  void CallDone(bool cancelled) override {
    std::vector<std::function<void()>> fns;
    ServerCall* call;
    {
      std::lock_guard l(mu_);
      over_ = true;
      call = call_;
      if (cancelled) {
        cancelled_ = true;
        fns.swap(on_done_);
      }
    }
    if (cancelled) {
      cancel_();
      for (auto& fn : fns) Guard(fn);
    }
    call->Unref();  // no operation starts any more
  }

  void Released() override {
    WriteQueue left;
    std::vector<std::function<void()>> on_done;
    base::Error status;
    bool cancelled;
    {
      std::lock_guard l(mu_);
      released_ = true;
      on_done.swap(on_done_);
      call_ = nullptr;
      left = queue_.Take();
      status = status_;
      cancelled = cancelled_;
    }
    cancel_();
    left.ForEachDone([&](DoneFn& d) {
      if (d) Guard([&] { d(ErrCallEnded); });
    });
    if (cancelled && !status) status = StatusError(Code::kCanceled, "context canceled");
    if (hooks_ && hooks_->end) {
      try {
        hooks_->end(gctx_, info_, status);
      } catch (...) {
      }
    }
    for (auto& fn : on_done) {
      try {
        fn();
      } catch (...) {
      }
    }
  }

  void Drive();

  // On the queue's thread: the operations posted by Drive start now.
  void RunOnQueue() override {
    {
      std::lock_guard l(mu_);
      posted_ = false;
    }
    Drive();
  }

 private:
  // Finish that also drops the queued records: after a failure nothing more
  // of the method's output is trusted.
  void ForceFinish(base::Error st) {
    WriteQueue dropped;
    {
      std::lock_guard l(mu_);
      if (!finish_requested_ && !over_) {
        finish_requested_ = true;
        status_ = std::move(st);
      }
      dropped = queue_.Take();
    }
    dropped.ForEachDone([](DoneFn& d) {
      if (d) {
        try {
          d(ErrCallEnded);
        } catch (...) {
        }
      }
    });
    Drive();
  }

  mutable base::Mutex mu_;
  ServerCall* call_;
  ::grpc::GenericServerContext* gctx_;
  CallbackStreamInfo info_;
  const CallbackStreamHooks* hooks_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  bool driving_ = false;
  bool posted_ = false;  // the queue's thread is to drive the stream
  bool cancelled_ = false;
  bool over_ = false;      // the call is over: no operation starts
  bool released_ = false;  // grpc is done with the call
  bool broken_ = false;
  bool finish_requested_ = false;
  bool finish_sent_ = false;
  base::Error status_;

  bool header_due_ = false, header_pending_ = false, header_sent_ = false;
  DoneFn header_done_;

  bool reading_ = false;
  bool read_started_ = false;
  Message read_into_;
  std::function<void(base::Error)> read_done_;
  BB in_buf_;

  WriteQueue queue_;
  bool writing_ = false;
  BB out_buf_;
  DoneFn cur_done_;
  std::vector<std::function<void()>> on_done_;
};

// Operations start under the lock: their completions never run inline, they
// come back on the queue's thread.
//
// From another thread the stream is posted to the queue's thread (once
// until it has run), where the completions run too: grpc starts an
// operation from there inline and takes its completion in the same pass of
// the queue, where from a task's worker each operation costs a kick of the
// queue's thread besides. A fan-out, where the tasks of many streams each
// queue a record at once, so costs one wake of the queue's thread, which
// then writes to the streams one after the other. The host leaves the
// first stream of a spell to its caller (CallHost::Post): a lone stream
// costs no extra wake. A stream that waits (a full window) holds only its
// own operations: the others go on.
void StreamState::Drive() {
  auto self = shared_from_this();
  std::unique_lock l(mu_);
  if (driving_ || posted_) return;  // the driver looks again before it stops
  if (!over_ && !finish_sent_ && !OnQueueThread()) {
    if (call_->host()->Post(self)) {
      posted_ = true;
      return;
    }
  }
  driving_ = true;
  while (!over_ && !finish_sent_) {
    auto& rw = call_->rw;
    if (reading_ && !read_started_ && !finish_requested_) {
      read_started_ = true;
      rw.Read(&in_buf_, call_->Tag(ServerCall::kRead));
      continue;
    }
    if (header_pending_ || writing_) {
      // One send at a time: the header, then each record, then the status.
    } else if (header_due_) {
      header_due_ = false;
      header_pending_ = header_sent_ = true;
      rw.SendInitialMetadata(call_->Tag(ServerCall::kHeader));
      continue;
    } else if (!queue_.empty() && !broken_) {
      writing_ = true;
      const bool first = !header_sent_;
      header_sent_ = true;
      queue_.Pop(&out_buf_, &cur_done_);
      // With more records queued behind it the record may wait in grpc's
      // buffer of the stream (its write completes at once): the last one
      // of a run sends them together, in one write to the socket instead
      // of one each.
      ::grpc::WriteOptions opts;
      if (!queue_.empty() && !first) opts.set_buffer_hint();
      rw.Write(out_buf_, opts, call_->Tag(ServerCall::kWrite));
      continue;
    } else if (finish_requested_ && (queue_.empty() || broken_)) {
      finish_sent_ = true;
      rw.Finish(ToStatus(status_), call_->Tag(ServerCall::kFinish));
      break;
    }
    break;
  }
  driving_ = false;
}

enum class Method { kSendEventsStream, kSubscribeToEvents, kSubscribeToRequests, kStreamQueueMessage,
                    kQueuesDownstream, kQueuesUpstream };

Method MethodOf(std::string_view name) {
  if (name == "SubscribeToEvents") return Method::kSubscribeToEvents;
  if (name == "SubscribeToRequests") return Method::kSubscribeToRequests;
  if (name == "StreamQueueMessage") return Method::kStreamQueueMessage;
  if (name == "QueuesDownstream") return Method::kQueuesDownstream;
  if (name == "QueuesUpstream") return Method::kQueuesUpstream;
  return Method::kSendEventsStream;
}

void Begin(Method m, TorvanStreams* impl, const std::shared_ptr<StreamState>& s) {
  switch (m) {
    case Method::kSendEventsStream:
      s->Guard([&] { impl->SendEventsStream(s); });
      return;
    case Method::kStreamQueueMessage:
      s->Guard([&] { impl->StreamQueueMessage(s); });
      return;
    case Method::kQueuesDownstream:
      s->Guard([&] { impl->QueuesDownstream(s); });
      return;
    case Method::kQueuesUpstream:
      s->Guard([&] { impl->QueuesUpstream(s); });
      return;
    case Method::kSubscribeToEvents:
    case Method::kSubscribeToRequests: {
      // The single request first; the method starts once it is read.
      auto req = std::make_shared<pb::Subscribe>();
      std::weak_ptr<StreamState> weak = s;
      s->Read(Message::Borrow(req.get()), [req, weak, m, impl](base::Error err) {
        auto st = weak.lock();
        if (!st) return;
        if (err) {
          st->Finish(err.Is(base::ErrEOF)
                         ? StatusError(Code::kInternal, "grpc: the stream ended before its request")
                         : err);
          return;
        }
        if (m == Method::kSubscribeToEvents)
          impl->SubscribeToEvents(std::move(*req), st);
        else
          impl->SubscribeToRequests(std::move(*req), st);
      });
      return;
    }
  }
}

}  // namespace

std::string FailureText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const base::Error& e) {
    return e.Text();
  } catch (...) {
    return "unknown failure";
  }
}

std::shared_ptr<CallbackStream> OpenStream(ServerCall* call, const CallbackStreamInfo& info,
                                           const CallbackStreamHooks* hooks) {
  auto s = std::make_shared<StreamState>(call, info, hooks);
  call->SetHandler(s);
  call->Hold();  // until the call is over
  base::Error refused;
  if (hooks && hooks->start) s->Guard([&] { refused = hooks->start(&call->ctx, info); });
  if (refused) {
    if (info.client_streams) {
      s->Finish(refused);
      return nullptr;
    }
    // A call with a single request gets its status once that request is
    // read, as a unary call does. Sent while the client's side is still
    // open, the status goes out with a reset of the stream behind it, and
    // HTTP/2 clients that are still sending their request when the reset
    // comes (curl among them) drop the response and see only the reset.
    auto req = std::make_shared<pb::Subscribe>();
    s->Read(Message::Borrow(req.get()), [req, weak = std::weak_ptr<StreamState>(s), refused](base::Error) {
      if (auto st = weak.lock()) st->Finish(refused);
    });
    return nullptr;
  }
  if (s->Finishing()) return nullptr;
  return s;
}

void BeginStream(std::string_view name, TorvanStreams* streams, const std::shared_ptr<CallbackStream>& s) {
  Begin(MethodOf(name), streams, std::static_pointer_cast<StreamState>(s));
}

void SendStreamHeader(const std::shared_ptr<CallbackStream>& s, std::function<void(base::Error)> done) {
  static_cast<StreamState*>(s.get())->SendHeader(std::move(done));
}

}  // namespace torvan::protobuf::grpc
