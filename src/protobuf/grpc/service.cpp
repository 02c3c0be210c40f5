#include "protobuf/grpc/service.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/go.h"
#include "base/sync.h"
#include "protobuf/grpc/server_call.h"
#include "protobuf/grpc/serialization.h"

namespace torvan::protobuf::grpc {

namespace {

thread_local bool on_queue_thread = false;

// Status codes ride on the error's cause chain: one fixed error value per
// code, so the text of a StatusError stays exactly its message.
const std::array<base::Error, 17>& CodeMarks() {
  static const std::array<base::Error, 17> marks = [] {
    std::array<base::Error, 17> a;
    for (int i = 0; i < 17; ++i) a[i] = base::Error::New("rpc status code " + std::to_string(i));
    return a;
  }();
  return marks;
}

// One unary method: decode, then the interceptor or the implementation.
template <class Req, class Resp, base::Result<Resp> (TorvanServer::*Op)(UnaryCall*, Req*)>
base::Result<Message> Unary(TorvanServer* srv, UnaryCall* call, const DecodeFunc& dec,
                            const UnaryServerInterceptor& icpt, std::string_view full_method) {
  Req req;
  if (auto err = dec(Message::Borrow(&req))) return base::Unexpected(err);
  auto run = [srv](UnaryCall* c, const Message& m) -> base::Result<Message> {
    Req* r = m.As<Req>();
    if (!r)
      return base::Unexpected(StatusError(
          Code::kInternal, "grpc: request of type " + std::string(m.FullName()) + " given to a " +
                               std::string(Req::kFullName) + " handler"));
    auto res = (srv->*Op)(c, r);
    if (!res) return base::Unexpected(res.error());
    return Message::Own(std::move(*res));
  };
  base::Result<Message> out;
  if (!icpt) {
    out = run(call, Message::Borrow(&req));
  } else {
    out = icpt(call, Message::Borrow(&req), UnaryServerInfo{srv, full_method}, run);
  }
  if (out && !out->Is<Resp>())
    return base::Unexpected(StatusError(
        Code::kInternal, "grpc: response of type " + std::string(out->FullName()) +
                             " where " + std::string(Resp::kFullName) + " is due"));
  return out;
}

// The single request of a server-streaming method is read before the
// operation runs; a failed read ends the call and the operation never runs.
template <class Resp,
          base::Error (TorvanServer::*Op)(pb::Subscribe*, StreamServer<Resp, void>&)>
base::Error ServerStreaming(TorvanServer* srv, ServerStream& s) {
  pb::Subscribe req;
  if (auto err = s.RecvMsg(Message::Borrow(&req))) return err;
  StreamServer<Resp, void> st(s);
  return (srv->*Op)(&req, st);
}

template <class Resp, class Req, base::Error (TorvanServer::*Op)(StreamServer<Resp, Req>&)>
base::Error Bidi(TorvanServer* srv, ServerStream& s) {
  StreamServer<Resp, Req> st(s);
  return (srv->*Op)(st);
}

#define TORVAN_PATH(m) "/torvan.torvan/" #m
#define TORVAN_UNARY(m, Req, Resp)                                                     \
  UnaryMethodDesc {                                                                    \
    #m, TORVAN_PATH(m),                                                                \
        [](TorvanServer* srv, UnaryCall* call, const DecodeFunc& dec,                  \
           const UnaryServerInterceptor& icpt) {                                       \
          return Unary<pb::Req, pb::Resp, &TorvanServer::m>(srv, call, dec, icpt,       \
                                                            TORVAN_PATH(m));            \
        }                                                                              \
  }

const UnaryMethodDesc kUnaryMethods[] = {
    TORVAN_UNARY(SendEvent, Event, Result),
    TORVAN_UNARY(SendRequest, Request, Response),
    TORVAN_UNARY(SendResponse, Response, Empty),
    TORVAN_UNARY(SendQueueMessage, QueueMessage, SendQueueMessageResult),
    TORVAN_UNARY(SendQueueMessagesBatch, QueueMessagesBatchRequest, QueueMessagesBatchResponse),
    TORVAN_UNARY(ReceiveQueueMessages, ReceiveQueueMessagesRequest, ReceiveQueueMessagesResponse),
    TORVAN_UNARY(AckAllQueueMessages, AckAllQueueMessagesRequest, AckAllQueueMessagesResponse),
    TORVAN_UNARY(Ping, Empty, PingResult),
    TORVAN_UNARY(QueuesInfo, QueuesInfoRequest, QueuesInfoResponse),
};

const StreamDesc kStreams[] = {
    {"SendEventsStream", TORVAN_PATH(SendEventsStream),
     &Bidi<pb::Result, pb::Event, &TorvanServer::SendEventsStream>, true, true},
    {"SubscribeToEvents", TORVAN_PATH(SubscribeToEvents),
     &ServerStreaming<pb::EventReceive, &TorvanServer::SubscribeToEvents>, true, false},
    {"SubscribeToRequests", TORVAN_PATH(SubscribeToRequests),
     &ServerStreaming<pb::Request, &TorvanServer::SubscribeToRequests>, true, false},
    {"StreamQueueMessage", TORVAN_PATH(StreamQueueMessage),
     &Bidi<pb::StreamQueueMessagesResponse, pb::StreamQueueMessagesRequest,
           &TorvanServer::StreamQueueMessage>,
     true, true},
    {"QueuesDownstream", TORVAN_PATH(QueuesDownstream),
     &Bidi<pb::QueuesDownstreamResponse, pb::QueuesDownstreamRequest,
           &TorvanServer::QueuesDownstream>,
     true, true},
    {"QueuesUpstream", TORVAN_PATH(QueuesUpstream),
     &Bidi<pb::QueuesUpstreamResponse, pb::QueuesUpstreamRequest, &TorvanServer::QueuesUpstream>,
     true, true},
};

#undef TORVAN_UNARY
#undef TORVAN_PATH

const std::string_view kMethodNames[] = {
    "SendEvent",          "SendEventsStream",     "SubscribeToEvents",
    "SubscribeToRequests", "SendRequest",         "SendResponse",
    "SendQueueMessage",   "SendQueueMessagesBatch", "ReceiveQueueMessages",
    "StreamQueueMessage", "AckAllQueueMessages",  "Ping",
    "QueuesDownstream",   "QueuesUpstream",       "QueuesInfo",
};

// The engine's stream of one call for the streaming operations of
// TorvanServer, which run as a task: each send and receive waits for its
// completion.
class EngineServerStream final : public ServerStream {
 public:
  explicit EngineServerStream(std::shared_ptr<CallbackStream> s)
      : s_(std::move(s)), ctx_(static_cast<::grpc::ServerContext*>(s_->ServerContext())) {}

  ::grpc::ServerContext* Context() override { return ctx_; }
  base::Error SetHeader(const Metadata& md) override {
    if (header_sent_) return StatusError(Code::kInternal, "grpc: headers were already sent");
    for (const auto& [k, v] : md) ctx_->AddInitialMetadata(k, v);
    return {};
  }
  base::Error SendHeader(const Metadata& md) override {
    if (auto err = SetHeader(md)) return err;
    header_sent_ = true;
    return Wait([&](auto done) { SendStreamHeader(s_, std::move(done)); });
  }
  void SetTrailer(const Metadata& md) override {
    for (const auto& [k, v] : md) ctx_->AddTrailingMetadata(k, v);
  }
  base::Error SendMsg(const Message& m) override {
    header_sent_ = true;
    if (auto err = Wait([&](auto done) { s_->Write(m, std::move(done)); }))
      return ctx_->IsCancelled() || s_->Ctx().IsDone() ? StatusError(Code::kCanceled, "context canceled")
                                                       : base::ErrEOF;
    return {};
  }
  base::Error RecvMsg(const Message& m) override {
    auto err = Wait([&](auto done) { s_->Read(m, std::move(done)); });
    if (err.Is(base::ErrCanceled)) return StatusError(Code::kCanceled, "context canceled");
    return err;
  }

 private:
  // Starts an operation and waits in the task for its outcome.
  template <class F>
  base::Error Wait(F&& start) {
    auto ch = base::MakeChan<base::Error>(1);
    start([ch](base::Error err) mutable { ch.Send(std::move(err)); });
    auto r = ch.Recv();
    return r ? *r : base::ErrEOF;
  }

  std::shared_ptr<CallbackStream> s_;
  ::grpc::ServerContext* ctx_;
  bool header_sent_ = false;
};

class UnaryCallHandler;

// The calls held by a task of their own (a unary operation, a streaming
// operation of TorvanServer) until the task lets go of them, or until the
// stop leaves them to their task. A call left behind gets one more hold that
// is never released: its task may still use it when it returns, after the
// service is gone, and grpc's part of it ended with the stop. Shared with the
// tasks, so that a task returning late finds it. Safe for concurrent use.
class HeldCalls {
 public:
  // `u` is the unary call's handler, null for a stream.
  void Add(ServerCall* c, UnaryCallHandler* u) {
    std::lock_guard l(mu_);
    held_.emplace(c, u);
    if (u) ++unary_;
  }
  // Called by the task that lets go: whether the call was still held here
  // (false once the stop left it to the task).
  bool Remove(ServerCall* c) {
    std::lock_guard l(mu_);
    auto it = held_.find(c);
    if (it == held_.end()) return false;
    if (it->second && --unary_ == 0 && stopping_) (void)unary_idle_.TrySend(base::Unit{});
    held_.erase(it);
    return true;
  }
  // From now on the last unary call to go is told (UnaryIdle).
  void Stopping() {
    std::lock_guard l(mu_);
    stopping_ = true;
    if (unary_ == 0) (void)unary_idle_.TrySend(base::Unit{});
  }
  // Receives once no unary call is held, after Stopping.
  base::Chan<base::Unit> UnaryIdle() const { return unary_idle_; }
  // Leaves the calls held (only the unary ones with `unary_only`) to their
  // tasks and returns them, each with its hold that is never released.
  std::vector<std::pair<ServerCall*, UnaryCallHandler*>> Leave(bool unary_only) {
    std::vector<std::pair<ServerCall*, UnaryCallHandler*>> out;
    std::lock_guard l(mu_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (unary_only && !it->second) {
        ++it;
        continue;
      }
      it->first->Hold();
      if (it->second) --unary_;
      out.push_back(*it);
      it = held_.erase(it);
    }
    return out;
  }

 private:
  base::Mutex mu_;
  std::unordered_map<ServerCall*, UnaryCallHandler*> held_;
  size_t unary_ = 0;
  bool stopping_ = false;
  base::Chan<base::Unit> unary_idle_ = base::MakeChan<base::Unit>(1);
};

// The answer a call's task hands to the queue's thread to write.
struct UnaryBusy {
  // The queue's thread is taking completions without sleeping, and takes a
  // handed answer (one at a time) between two of them.
  std::atomic<bool> looking{false};
  std::atomic<UnaryCallHandler*> handed{nullptr};

  // From a call's task: whether the queue's thread takes over writing h's
  // answer.
  bool Hand(UnaryCallHandler* h);
  // On the queue's thread: writes the answer handed over, if any.
  void SendHanded();
  // On the queue's thread, before it sleeps or ends: no answer is handed
  // to it from now on, and the one handed meanwhile is written.
  void StopLooking() {
    looking.store(false, std::memory_order_seq_cst);
    SendHanded();
  }
};

// One unary call: the request is read on the queue's thread, the operation
// runs as a task which finishes the call.
class UnaryCallHandler final : public CallHandler {
 public:
  using Run = std::function<void(UnaryCallHandler*)>;

  // `busy` counts the unary calls not yet answered, this one from now on;
  // `held` keeps the call while its answer is due.
  UnaryCallHandler(ServerCall* call, const UnaryMethodDesc& m, UnaryBusy* busy, std::shared_ptr<HeldCalls> held)
      : call_(call), m_(m), busy_(busy), held_(std::move(held)) {
    unary_.server = &call->ctx;
    auto d = call->ctx.deadline();
    if (d >= std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 365)) {
      std::tie(unary_.ctx, cancel_) = base::WithCancel(base::Context::Background());
    } else {
      auto left = std::chrono::duration_cast<base::Duration>(d - std::chrono::system_clock::now());
      std::tie(unary_.ctx, cancel_) = base::WithDeadline(base::Context::Background(), base::DeadlineIn(left));
    }
  }

  // On the queue's thread, once the call has arrived; `run` is the task's
  // body.
  void Start(Run run) {
    run_ = std::move(run);
    call()->Hold();  // until the task has finished the call
    held_->Add(call(), this);
    call()->rw.Read(&req_, call()->Tag(ServerCall::kRead));
  }

  void ReadDone(bool ok) override {
    if (!ok) return End(::grpc::Status(::grpc::StatusCode::INTERNAL, "grpc: no request payload"));
    if (!base::Go([this] { run_(this); }))
      End(::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "grpc: no task could start for the call"));
  }
  void CallDone(bool cancelled) override {
    if (cancelled) cancel_();
  }
  void Released() override { cancel_(); }

  ServerCall* call() const { return call_; }
  const UnaryMethodDesc& method() const { return m_; }
  const ::grpc::ByteBuffer& request() const { return req_; }
  // The call as the operation sees it; the operation may replace its
  // context with a derived one.
  UnaryCall unary_call() const { return unary_; }

  // Sends the answer (an empty one with an error status) and lets go of
  // the call. The answer (`resp`, taken from the caller) goes out from the
  // queue's thread when that thread is looking for completions anyway
  // (UnaryBusy::Hand): grpc writes it inline, for tens of µs, and the task
  // that answers has often just woken the tasks that carry its work on
  // (a command's answer is on its way to the asker), which would wait for
  // that write on this worker.
  //
  // A call the stop has answered already (Abandon) is only let go of: the
  // service may be gone by then, and with it `busy_`.
  void End(const ::grpc::Status& st, ::grpc::ByteBuffer* resp = nullptr) {
    if (!held_->Remove(call_)) {
      call_->Unref();
      return;
    }
    st_ = st;
    has_resp_ = resp != nullptr;
    if (resp) resp_.Swap(resp);
    if (busy_->Hand(this)) return;
    Send();
  }

  // At the stop, for a call left to its task (HeldCalls::Leave): the
  // operation's context ends and the caller gets code 14 now; the task's
  // own answer, whenever it comes, is dropped (End).
  void Abandon() {
    cancel_();
    call_->rw.Finish(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, std::string(kShuttingDown)),
                     call_->Tag(ServerCall::kFinish));
  }

  // Writes the answer kept by End and lets go of the call. Once, from End
  // or from the queue's thread.
  void Send() {
    ServerCall* c = call();
    if (has_resp_)
      c->rw.WriteAndFinish(resp_, ::grpc::WriteOptions(), st_, c->Tag(ServerCall::kFinish));
    else
      c->rw.Finish(st_, c->Tag(ServerCall::kFinish));
    c->Unref();
  }

 private:
  ServerCall* call_;
  UnaryCall unary_;
  const UnaryMethodDesc& m_;
  UnaryBusy* busy_;
  std::shared_ptr<HeldCalls> held_;
  base::CancelFunc cancel_;
  ::grpc::ByteBuffer req_;
  Run run_;
  ::grpc::Status st_;
  ::grpc::ByteBuffer resp_;
  bool has_resp_ = false;
};

bool UnaryBusy::Hand(UnaryCallHandler* h) {
  if (!looking.load(std::memory_order_seq_cst)) return false;
  UnaryCallHandler* none = nullptr;
  if (!handed.compare_exchange_strong(none, h, std::memory_order_seq_cst)) return false;
  if (looking.load(std::memory_order_seq_cst)) return true;
  // The thread went to sleep meanwhile: the answer is the caller's again,
  // unless the thread took it on its way.
  UnaryCallHandler* mine = h;
  return !handed.compare_exchange_strong(mine, nullptr, std::memory_order_seq_cst);
}

void UnaryBusy::SendHanded() {
  if (handed.load(std::memory_order_relaxed) == nullptr) return;
  if (UnaryCallHandler* h = handed.exchange(nullptr, std::memory_order_seq_cst)) h->Send();
}

// The service bound to grpc++: every call of "torvan.torvan" arrives on one
// completion queue as a generic call, served by one thread that hands each
// completion to the call's handler; operations run as tasks. Unary calls
// arrive as raw payloads decoded by the method's handler in the call's task.
class Service final : public TorvanService, public CallHost {
 public:
  Service(TorvanServer* impl, ServiceOptions opts)
      : impl_(impl), opts_(std::make_shared<const ServiceOptions>(std::move(opts))) {
    for (const auto& m : kTorvanServiceDesc.methods) unary_.emplace(m.full_method, &m);
    for (const auto& s : kTorvanServiceDesc.streams) streams_.emplace(s.full_method, &s);
  }
  ~Service() override { Shutdown(std::chrono::system_clock::now() + kDestroyGrace); }

  ::grpc::Server* BuildAndStart(::grpc::ServerBuilder& b) override {
    b.RegisterAsyncGenericService(&generic_);
    b.RegisterService(&listed_);
    cq_ = b.AddCompletionQueue();
    server_ = b.BuildAndStart();
    poller_ = std::thread([this] {
      Poll();
      poller_done_.Close();
    });
    if (server_) {
      for (int i = 0; i < kAccepts; ++i) Accept(false);
      for (int i = 0; i < kListedAccepts; ++i) Accept(true);
    }
    return server_.get();
  }

  // The calls waiting to arrive come back failed once the server is shut
  // down; the server is destroyed only after every call is gone, since grpc
  // still needs it to hand those back. No wait here depends on an
  // operation returning: one that waits on something nobody will finish
  // keeps its call (left to its task), never the stop.
  void Shutdown(std::chrono::system_clock::time_point deadline) override {
    if (!cq_) return;
    if (server_) {
      held_->Stopping();
      // At `deadline` the unary calls not yet answered get code 14 and are
      // left to their tasks; grpc cancels what is still open kAnswersOut
      // later, once those answers are on their way.
      auto abandoned = base::MakeChan<base::Unit>(0);
      const base::Deadline at = base::DeadlineIn(std::chrono::duration_cast<base::Duration>(
          std::min(deadline, std::chrono::system_clock::now() + kFarAway) - std::chrono::system_clock::now()));
      const bool watching = base::Go([this, at, abandoned]() mutable {
        (void)held_->UnaryIdle().RecvUntil(at);
        AbandonUnary();
        abandoned.Close();
      });
      if (!watching) AbandonUnary();
      server_->Shutdown(deadline >= std::chrono::system_clock::time_point::max() - kAnswersOut ? deadline
                                                                                            : deadline + kAnswersOut);
      server_->Wait();
      if (watching) (void)abandoned.Recv();
    }
    stopping_.store(true);
    if (live_.load() == 0) ShutdownQueue();
    // Every call is over for grpc now, and grpc hands back their operations
    // at once. A call still held belongs to a task that has not returned:
    // after kLeaveAfter it is left to it, and the queue's thread ends
    // without it.
    if (poller_done_.RecvUntil(base::DeadlineIn(kLeaveAfter)).status == base::ChanStatus::kTimeout)
      for (size_t n = held_->Leave(false).size(); n > 0; --n) Gone();
    if (poller_.joinable()) poller_.join();
    server_.reset();
    cq_.reset();
  }

  void Arrived(ServerCall* call, bool ok) override {
    if (!ok) return;  // the server is stopping
    call->Hold();     // for the end of the call, now on the way
    if (!stopping_.load()) Accept(!call->method.empty());
    std::string_view name = call->method.empty() ? std::string_view(call->ctx.method()) : call->method;
    if (auto it = unary_.find(name); it != unary_.end()) {
      base::WakeWorkerAhead();  // awake by the time the request is read
      auto h = std::make_shared<UnaryCallHandler>(call, *it->second, &unary_busy_, held_);
      call->SetHandler(h);
      h->Start([impl = impl_, opts = opts_](UnaryCallHandler* u) { RunUnary(impl, *opts, u); });
      return;
    }
    if (auto it = streams_.find(name); it != streams_.end()) {
      const StreamDesc& d = *it->second;
      CallbackStreamInfo info{d.full_method, d.client_streams, d.server_streams};
      if (opts_->streams) {
        if (auto s = OpenStream(call, info, &opts_->callback)) BeginStream(d.name, opts_->streams, s);
        return;
      }
      // The operation may use the call's context until it returns.
      auto s = OpenStream(call, info, nullptr);
      call->Hold();
      held_->Add(call, nullptr);
      if (!base::Go([impl = impl_, opts = opts_, held = held_, &d, s, call] {
            RunStream(impl, *opts, d, s);
            (void)held->Remove(call);
            call->Unref();
          })) {
        s->Finish(StatusError(Code::kResourceExhausted, "grpc: no task could start for the call"));
        (void)held_->Remove(call);
        call->Unref();
      }
      return;
    }
    call->SetHandler(std::make_shared<CallHandler>());
    call->rw.Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, ""), call->Tag(ServerCall::kFinish));
  }

  void Gone() override {
    if (live_.fetch_sub(1) == 1 && stopping_.load()) ShutdownQueue();
  }

  // The queue's thread takes the work posted between two completions while
  // it is taking them. Asleep, it is woken once for what is posted until it
  // takes it (an alarm due at once); but the work of the first stream since
  // it last woke is left to the caller: a lone busy stream's operations then
  // start where they are asked for, as they did, and only a second stream
  // in the same spell (many streams written at once) costs the wake, which
  // the rest share.
  bool Post(std::shared_ptr<QueueWork> w) override {
    bool wake = false;
    {
      std::lock_guard l(posted_mu_);
      if (posted_closed_) return false;
      if (posted_.empty() && !wake_set_ && !unary_busy_.looking.load(std::memory_order_seq_cst)) {
        const uint64_t round = rounds_.load(std::memory_order_relaxed);
        if (inline_round_ != round || inline_work_ == w.get()) {
          inline_round_ = round;
          inline_work_ = w.get();
          return false;
        }
        wake = wake_set_ = true;
      }
      posted_.push_back(std::move(w));
    }
    if (wake) wake_.Set(cq_.get(), gpr_inf_past(GPR_CLOCK_MONOTONIC), &wake_);
    return true;
  }

 private:
  // Calls waiting to arrive at any time, of any method and of the listed one.
  static constexpr int kAccepts = 64;
  static constexpr int kListedAccepts = 2;
  // How long the answers of the calls the stop left behind (code 14) have
  // to go out before grpc cancels every call still open.
  static constexpr std::chrono::milliseconds kAnswersOut{250};
  // How long the stop waits, once grpc has cancelled every call, for the
  // tasks that hold one to return before it leaves those calls to them.
  static constexpr std::chrono::seconds kLeaveAfter{1};
  // The destructor's deadline, when Shutdown did not run.
  static constexpr std::chrono::seconds kDestroyGrace{3};
  // A deadline further away than this waits as if for ever.
  static constexpr std::chrono::hours kFarAway{24 * 365};
  // Lists the service with the server (its reflection shows the names of
  // registered services) through one method registered by name; the others
  // arrive as generic calls.
  class Listed final : public ::grpc::Service {
   public:
    static constexpr std::string_view kMethod = "/torvan.torvan/Ping";
    Listed() {
      AddMethod(new ::grpc::internal::RpcServiceMethod(kMethod.data(), ::grpc::internal::RpcMethod::BIDI_STREAMING,
                                                       nullptr));
      MarkMethodRaw(0);
    }
    void Request(ServerCall* c, ::grpc::ServerCompletionQueue* cq) {
      RequestAsyncBidiStreaming(0, &c->ctx, &c->rw, cq, cq, c->Tag(ServerCall::kArrived));
    }
  };

  void Accept(bool listed) {
    live_.fetch_add(1);
    auto* c = new ServerCall(this);
    c->ctx.AsyncNotifyWhenDone(c->DoneTag());
    if (listed) {
      c->method = Listed::kMethod;
      listed_.Request(c, cq_.get());
    } else {
      generic_.RequestCall(&c->ctx, &c->rw, cq_.get(), cq_.get(), c->Tag(ServerCall::kArrived));
    }
  }

  void ShutdownQueue() {
    if (!shut_.exchange(true)) cq_->Shutdown();
  }

  // Completions come in bursts: a task that answers a call or writes to a
  // stream from a worker starts several operations in a row. The thread
  // takes every completion that is ready without sleeping, then sleeps in
  // the queue's poll, which the next completion or a new call ends (grpc
  // kicks it out of epoll). It never polls while nothing is ready: a poll
  // that finds nothing is a system call and two takes of the queue's lock,
  // and looking for up to a millisecond after each call cost far more CPU
  // than the wake-ups it saved. While it takes completions it also writes
  // the unary answer handed to it and starts the stream operations posted
  // to it (Post); before it sleeps it does both for what came meanwhile.
  void Poll() {
    pthread_setname_np(pthread_self(), "torvan-grpc-cq");
    // A worker that starts an operation (an answer, a stream write) posts
    // its completion to this queue under the queue's lock and kicks this
    // thread. Woken as an ordinary thread, it would take the CPU from that
    // worker at once where they share one, only to wait for the lock the
    // worker still holds (four switches per operation instead of one). As
    // a batch thread it never preempts on waking: it runs once the CPU is
    // free (at once where another is idle) and takes the completions in
    // one go.
    sched_param none{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
    on_queue_thread = true;
    const gpr_timespec at_once = gpr_inf_past(GPR_CLOCK_MONOTONIC);
    void* tag;
    bool ok;
    // While it takes completions this thread needs a CPU of its own: where
    // the process has two, a worker woken beside two busy ones only made
    // all three wait for a CPU in turn (most of a core spent waiting at a
    // steady load, and dearer work from the switches).
    base::TakeCPU();
    for (;;) {
      unary_busy_.looking.store(true, std::memory_order_seq_cst);
      for (;;) {
        unary_busy_.SendHanded();
        RunPosted();
        const auto st = cq_->AsyncNext(&tag, &ok, at_once);
        if (st == ::grpc::CompletionQueue::GOT_EVENT) {
          Complete(tag, ok);
          continue;
        }
        if (st == ::grpc::CompletionQueue::SHUTDOWN) {
          base::GiveCPU();
          return StopPolling();
        }
        break;
      }
      unary_busy_.StopLooking();
      RunPosted();
      base::GiveCPU();
      if (!cq_->Next(&tag, &ok)) return StopPolling();
      base::TakeCPU();
      rounds_.fetch_add(1, std::memory_order_relaxed);
      unary_busy_.looking.store(true, std::memory_order_seq_cst);
      Complete(tag, ok);
    }
  }

  void Complete(void* tag, bool ok) {
    if (tag == &wake_) {
      std::lock_guard l(posted_mu_);
      wake_set_ = false;
      return;
    }
    ServerCall::Complete(tag, ok);
  }

  // On the queue's thread: the work posted so far, oldest first.
  void RunPosted() {
    {
      std::lock_guard l(posted_mu_);
      if (posted_.empty()) return;
      running_.swap(posted_);
    }
    for (auto& w : running_) w->RunOnQueue();
    running_.clear();
  }

  // The queue is shut down: every call is gone, and the work still posted
  // has nothing left to start.
  void StopPolling() {
    unary_busy_.StopLooking();
    std::vector<std::shared_ptr<QueueWork>> left;
    {
      std::lock_guard l(posted_mu_);
      posted_closed_ = true;
      left.swap(posted_);
    }
    on_queue_thread = false;
  }

  // The unary calls not yet answered get code 14 now and are left to their
  // tasks.
  void AbandonUnary() {
    for (auto& [call, u] : held_->Leave(true)) {
      u->Abandon();
      Gone();  // the left call is never deleted, so it never says so itself
    }
  }

  // In the call's task. The request belongs to the call until it is
  // finished. Touches nothing of the service: it may be gone by the time an
  // operation left behind by the stop returns.
  static void RunUnary(TorvanServer* impl, const ServiceOptions& opts, UnaryCallHandler* u) {
    const ::grpc::ByteBuffer& req = u->request();
    DecodeFunc dec = [&req](const Message& into) -> base::Error {
      if (!req.Valid()) return StatusError(Code::kInternal, "grpc: no request payload");
      if (auto err = DecodeBuffer(req, into)) return StatusError(Code::kInternal, err.Text());
      return {};
    };
    ::grpc::Status st;
    ::grpc::ByteBuffer resp;
    UnaryCall call = u->unary_call();
    const base::Context callCtx = call.ctx;  // interceptors may replace (and end) call.ctx
    // Taken by an operation that answers from a callback: u is the answer's
    // from then on, and may be gone once the operation returns.
    bool later = false;
    call.answer_later = [u, &later]() -> UnaryAnswer {
      later = true;
      return [u](base::Result<Message> out) { AnswerNow(u, out); };
    };
    try {
      auto out = u->method().handler(impl, &call, dec, opts.unary);
      if (later) return;
      if (!out) {
        st = ToStatus(out.error());
      } else {
        resp = EncodeBuffer(*out);
      }
    } catch (...) {
      if (later) return;
      // A task must not end with an exception: the call ends with code 13.
      st = ToStatus(StatusError(Code::kInternal, FailureText(std::current_exception())));
    }
    // The answer is handed over with Finish; it counts as sent when the call
    // was still live then. (grpc's own view once the call is done is no
    // better: a client that ends its stream at once after reading the
    // answer often shows as a cancel there.)
    const bool sent = st.ok() && !callCtx.Err();
    auto after = std::move(call.after_send);
    u->End(st, st.ok() ? &resp : nullptr);  // u may be gone from here on
    if (after) after(sent);
  }

  // A later answer (UnaryCall::answer_later), on whatever task or thread
  // the outcome came. Touches nothing of the service, as RunUnary.
  static void AnswerNow(UnaryCallHandler* u, const base::Result<Message>& out) {
    ::grpc::Status st;
    ::grpc::ByteBuffer resp;
    if (!out)
      st = ToStatus(out.error());
    else
      resp = EncodeBuffer(*out);
    u->End(st, st.ok() ? &resp : nullptr);
  }

  // In the call's task: the streaming operation of TorvanServer, inside the
  // stream interceptor. Touches nothing of the service, as RunUnary.
  static void RunStream(TorvanServer* impl, const ServiceOptions& opts, const StreamDesc& s,
                        std::shared_ptr<CallbackStream> cs) {
    EngineServerStream stream(cs);
    base::Error err;
    try {
      if (!opts.stream) {
        err = s.handler(impl, stream);
      } else {
        StreamHandler next = [impl, &s](ServerStream& ss) { return s.handler(impl, ss); };
        err = opts.stream(impl, stream, StreamServerInfo{s.full_method, s.client_streams, s.server_streams},
                          next);
      }
    } catch (...) {
      err = StatusError(Code::kInternal, FailureText(std::current_exception()));
    }
    cs->Finish(err);
  }

  TorvanServer* impl_;
  // Shared with the calls' tasks, which may outlive the service (see
  // HeldCalls).
  std::shared_ptr<const ServiceOptions> opts_;
  std::shared_ptr<HeldCalls> held_ = std::make_shared<HeldCalls>();
  std::unordered_map<std::string_view, const UnaryMethodDesc*> unary_;
  std::unordered_map<std::string_view, const StreamDesc*> streams_;
  ::grpc::AsyncGenericService generic_;
  Listed listed_;
  std::unique_ptr<::grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<::grpc::Server> server_;
  std::thread poller_;
  base::Chan<base::Unit> poller_done_ = base::MakeChan<base::Unit>(0);  // closed when Poll returns
  std::atomic<int> live_{0};  // calls not yet gone, those waiting to arrive included
  UnaryBusy unary_busy_;
  std::atomic<bool> stopping_{false}, shut_{false};
  // The work posted to the queue's thread (Post) and what wakes it for
  // that; the alarm goes before the queue.
  base::Mutex posted_mu_;
  std::vector<std::shared_ptr<QueueWork>> posted_, running_;
  bool posted_closed_ = false;
  bool wake_set_ = false;  // the alarm is due and not yet taken
  // The queue thread's wakes, the one in which work was last left to its
  // caller, and whose it was (only compared, never followed).
  std::atomic<uint64_t> rounds_{0};
  uint64_t inline_round_ = ~uint64_t{0};
  const QueueWork* inline_work_ = nullptr;
  ::grpc::Alarm wake_;
};

}  // namespace

bool OnQueueThread() { return on_queue_thread; }

const ServiceDesc kTorvanServiceDesc = {kServiceName, kUnaryMethods, kStreams, kSchemaFile};

std::span<const std::string_view> MethodNames() { return kMethodNames; }

base::Error StatusError(Code code, std::string message) {
  int c = static_cast<int>(code);
  if (c < 0 || c > 16) c = static_cast<int>(Code::kUnknown);
  return base::Error::WithCause(std::move(message), CodeMarks()[c]);
}

Code CodeOf(const base::Error& err) {
  if (!err) return Code::kOK;
  const auto& marks = CodeMarks();
  for (int i = 1; i < 17; ++i)
    if (err.Is(marks[i])) return static_cast<Code>(i);
  return Code::kUnknown;
}

UnaryServerInterceptor ChainUnaryInterceptors(std::vector<UnaryServerInterceptor> list) {
  std::erase_if(list, [](const auto& f) { return !f; });
  if (list.empty()) return {};
  if (list.size() == 1) return list[0];
  // Step i runs interceptor i with step i + 1 as its continuation; each
  // continuation holds a pointer and an index, which std::function keeps in
  // place (nothing is allocated per call for the chain).
  struct Steps {
    const std::vector<UnaryServerInterceptor>& list;
    const UnaryServerInfo& info;
    const UnaryHandler& last;
    base::Result<Message> Run(size_t i, UnaryCall* c, const Message& r) const {
      if (i == list.size()) return last(c, r);
      UnaryHandler next = [this, i](UnaryCall* c2, const Message& r2) { return Run(i + 1, c2, r2); };
      return list[i](c, r, info, next);
    }
  };
  return [list = std::move(list)](UnaryCall* call, const Message& req, const UnaryServerInfo& info,
                                  const UnaryHandler& last) -> base::Result<Message> {
    return Steps{list, info, last}.Run(0, call, req);
  };
}

StreamServerInterceptor ChainStreamInterceptors(std::vector<StreamServerInterceptor> list) {
  std::erase_if(list, [](const auto& f) { return !f; });
  if (list.empty()) return {};
  if (list.size() == 1) return list[0];
  return [list = std::move(list)](TorvanServer* srv, ServerStream& stream,
                                  const StreamServerInfo& info,
                                  const StreamHandler& last) -> base::Error {
    std::function<base::Error(size_t, ServerStream&)> run = [&](size_t i,
                                                                ServerStream& s) -> base::Error {
      if (i == list.size()) return last(s);
      StreamHandler next = [&run, i](ServerStream& s2) { return run(i + 1, s2); };
      return list[i](srv, s, info, next);
    };
    return run(0, stream);
  };
}

std::unique_ptr<TorvanService> NewTorvanService(TorvanServer* impl, ServiceOptions opts) {
  return std::make_unique<Service>(impl, std::move(opts));
}

void InitGrpcForProcess() {
  // The abseil build grpc links against checks every mutex lock for lock
  // order cycles, in one graph behind one process-wide spin lock: every
  // thread that touches grpc (the queue's thread, each worker answering a
  // call or writing to a stream) then takes that lock many times per
  // operation, and they queue behind each other there (on four threads
  // with mutexes of their own, 25 times slower per lock). grpc's own locks
  // are not ours to check.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // grpc's default executor keeps its threads. Without them every job it is
  // given runs on the thread that scheduled it, long ones too: a socket
  // write that finds the kernel's buffer full starts grpc's backup poller,
  // which polls for 10 s at a time and again while any write waits. It then
  // ran where that write was started: on the completion queue's thread,
  // inside a stream's write, where no completion of any call was taken
  // meanwhile (a subscriber reading as fast as it could saw its stream stop
  // for good), or on a worker, inside the stream's lock.
  grpc_init();  // never shut down
}

}  // namespace torvan::protobuf::grpc
