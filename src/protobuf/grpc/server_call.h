// Internal to the binding: one call as the service's completion queue
// delivers it, what its handler is told, and the streams served on it.
//
// Every completion runs on the queue's thread; a handler's reactions there
// must return quickly and leave waiting to a base::Go task. Operations may be
// started from any thread; a call is deleted once grpc is done with it and no
// handler holds it any more.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/generic/async_generic_service.h>

#include "protobuf/grpc/callback.h"

namespace torvan::protobuf::grpc {

// The text of a failure that escaped a handler, for the status it ends with.
std::string FailureText(std::exception_ptr failure);

class ServerCall;

// What a call's handler is told, on the queue's thread.
class CallHandler {
 public:
  virtual ~CallHandler() = default;
  virtual void ReadDone(bool) {}
  virtual void WriteDone(bool) {}
  virtual void HeaderDone(bool) {}
  virtual void FinishDone(bool) {}
  // The call is over: its status went out, or it was cancelled. The handler
  // starts no operation after this and lets go of its hold.
  virtual void CallDone(bool) {}
  // The last hold is gone and grpc is done with the call, which is deleted
  // right after; the context is still valid here. On any thread.
  virtual void Released() {}
};

// Work handed to the queue's thread (CallHost::Post).
class QueueWork {
 public:
  virtual void RunOnQueue() = 0;

 protected:
  ~QueueWork() = default;
};

// Whether the calling thread is a service's queue thread.
bool OnQueueThread();

// What owns the calls: told when one arrives and when one is gone.
class CallHost {
 public:
  virtual void Arrived(ServerCall* call, bool ok) = 0;
  virtual void Gone() = 0;
  // From any thread while a call of this host is not over: runs
  // w->RunOnQueue() on the queue's thread soon, with the rest of the work
  // posted meanwhile, in the order posted; the host keeps `w` until then.
  // False when the caller is to do the work itself: the queue's thread
  // takes no more, or it would be woken for this stream alone.
  virtual bool Post(std::shared_ptr<QueueWork> w) = 0;

 protected:
  ~CallHost() = default;
};

class ServerCall {
 public:
  enum Op { kArrived, kRead, kWrite, kHeader, kFinish, kDone, kOps };

  explicit ServerCall(CallHost* host) : host_(host) {
    for (int i = 0; i < kOps; ++i) tags_[i] = {this, static_cast<Op>(i)};
  }
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  ::grpc::GenericServerContext ctx;
  ::grpc::GenericServerAsyncReaderWriter rw{&ctx};
  // The method of a call requested for that one method; empty for one
  // requested for any method, whose context then names it.
  std::string_view method;

  // The tag of an operation about to start: the call stays until it completes.
  void* Tag(Op op) {
    refs_.fetch_add(1, std::memory_order_relaxed);
    return &tags_[op];
  }
  // The tag of the call's end, which comes only once the call has arrived.
  void* DoneTag() { return &tags_[kDone]; }
  // A hold on the call besides its operations (the handler's).
  void Hold() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (h_) h_->Released();
    CallHost* host = host_;
    delete this;
    host->Gone();
  }
  void SetHandler(std::shared_ptr<CallHandler> h) { h_ = std::move(h); }
  CallHost* host() const { return host_; }

  // On the queue's thread: the completion of one tag.
  static void Complete(void* tag, bool ok) {
    auto* t = static_cast<TagRec*>(tag);
    t->call->Run(t->op, ok);
  }

 private:
  struct TagRec {
    ServerCall* call;
    Op op;
  };

  void Run(Op op, bool ok) {
    switch (op) {
      case kArrived:
        host_->Arrived(this, ok);
        break;
      case kRead:
        h_->ReadDone(ok);
        break;
      case kWrite:
        h_->WriteDone(ok);
        break;
      case kHeader:
        h_->HeaderDone(ok);
        break;
      case kFinish:
        h_->FinishDone(ok);
        break;
      case kDone:
        if (h_) h_->CallDone(ctx.IsCancelled());
        break;
      case kOps:
        break;
    }
    Unref();
  }

  CallHost* host_;
  std::atomic<int> refs_{0};
  TagRec tags_[kOps];
  std::shared_ptr<CallHandler> h_;
};

// A streaming call served through a CallbackStream handle. Call once the
// call has arrived, on the queue's thread; `hooks` may be null, and then the
// call is not refused and nothing runs at its end. Returns the handle, or
// null when a start hook refused the call (its status is then on the way,
// after the request of a call that has a single one).
std::shared_ptr<CallbackStream> OpenStream(ServerCall* call, const CallbackStreamInfo& info,
                                           const CallbackStreamHooks* hooks);

// Runs the streaming method `name` of `streams` on an opened stream, on the
// queue's thread (the server-streaming ones once their request is read).
void BeginStream(std::string_view name, TorvanStreams* streams, const std::shared_ptr<CallbackStream>& s);

// Sends the headers of the call now, ahead of any record queued later;
// `done` gets the outcome. Only for streams from OpenStream.
void SendStreamHeader(const std::shared_ptr<CallbackStream>& s, std::function<void(base::Error)> done);

}  // namespace torvan::protobuf::grpc
