// Streaming methods of "torvan.torvan" served as callback streams: no thread
// or task waits on an idle stream. The implementation gets a CallbackStream
// handle and drives it with asynchronous reads and queued writes.
//
//   class Impl : public TorvanStreams {
//     void SubscribeToEvents(pb::Subscribe req, std::shared_ptr<CallbackStream> s) override {
//       base::Go([s, req] { ... s->Write(Message::Own(ev)); ... s->Finish({}); });
//     }
//   };
//   auto svc = NewTorvanService(&unary_impl, {.unary = chain, .streams = &impl, .callback = hooks});
//
// Every handler and every completion callback runs on the service's
// completion-queue thread: it must return quickly and leave blocking work to
// a base::Go task.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protobuf/grpc/message.h"
#include "protobuf/torvan_go.h"

namespace grpc {
class ServerContextBase;
}

namespace torvan::protobuf::grpc {

namespace pb = ::torvan::protobuf;

// One streaming call. The handle stays valid after the call has ended; its
// operations then fail (Read, Write) or do nothing (Finish). Safe for use from
// any task.
class CallbackStream {
 public:
  virtual ~CallbackStream() = default;
  // The call's context (metadata, peer, deadline); valid until the call ends.
  virtual ::grpc::ServerContextBase* ServerContext() = 0;
  virtual std::string_view FullMethod() const = 0;
  // Ends when the call ends: the client cancels or goes away, the deadline
  // passes, the server stops, or the status of Finish has gone out.
  virtual const base::Context& Ctx() const = 0;
  // Reads the next record into `into`, which the caller keeps alive until
  // `done` runs. `done` gets no error, ErrEOF once the client has closed its
  // side, or the reason the call broke. One read at a time: a second read
  // while one is pending fails at once.
  virtual void Read(Message into, std::function<void(base::Error)> done) = 0;
  // Queues a record; records go out one at a time in the order queued.
  // `done` (may be empty) runs once the record is written, or with an error
  // when the call ends first. A Write after Finish fails at once.
  virtual void Write(Message m, std::function<void(base::Error)> done = {}) = 0;
  // Queues several records at once, each with its own `done` as in Write:
  // they go out together, in one write to the socket where grpc can.
  using Record = std::pair<Message, std::function<void(base::Error)>>;
  virtual void WriteAll(std::vector<Record> records) = 0;
  // Records queued and not yet written.
  virtual size_t PendingWrites() const = 0;
  // Ends the call with the status of `status` (CodeOf, the text) once the
  // queued records are written. Only the first call counts. Every call must
  // be finished: until then it stays open.
  virtual void Finish(base::Error status) = 0;
  // Runs `fn` once, when the call is cancelled (client gone, deadline,
  // server stop) or has ended, whichever comes first; at once when that
  // already happened. It must not block.
  virtual void OnDone(std::function<void()> fn) = 0;
};

// The six streaming methods. Each is called once per call, on the queue's thread,
// after the stream hooks let the call through; it must not block. The two
// server-streaming methods get their single request already read.
class TorvanStreams {
 public:
  virtual ~TorvanStreams() = default;
  virtual void SendEventsStream(std::shared_ptr<CallbackStream> s) = 0;
  virtual void SubscribeToEvents(pb::Subscribe req, std::shared_ptr<CallbackStream> s) = 0;
  virtual void SubscribeToRequests(pb::Subscribe req, std::shared_ptr<CallbackStream> s) = 0;
  virtual void StreamQueueMessage(std::shared_ptr<CallbackStream> s) = 0;
  virtual void QueuesDownstream(std::shared_ptr<CallbackStream> s) = 0;
  virtual void QueuesUpstream(std::shared_ptr<CallbackStream> s) = 0;
};

struct CallbackStreamInfo {
  std::string_view full_method;  // "/torvan.torvan/SubscribeToEvents"
  bool client_streams;
  bool server_streams;
};

// What the server runs around every callback stream.
struct CallbackStreamHooks {
  // Before the method: an error ends the call with its status and the method
  // never runs (authentication, readiness). May be empty.
  std::function<base::Error(::grpc::ServerContextBase* ctx, const CallbackStreamInfo& info)> start;
  // Once, when the call has ended, with the status it ended with (an
  // empty error for OK). May be empty.
  // The context is still valid while it runs.
  std::function<void(::grpc::ServerContextBase* ctx, const CallbackStreamInfo& info, const base::Error& status)> end;
  // Turns an exception escaping the method or a completion callback into the
  // status the call ends with. Empty: code 13 with the exception's text.
  std::function<base::Error(std::exception_ptr failure)> recover;
};

}  // namespace torvan::protobuf::grpc
