/*
 * Runs a server implementation behind a real gRPC server on a loopback port and checks it from the
 * caller's side. Start builds the service, channel and client and has to run before a test uses
 * them; TearDown stops the service if the test has not already dropped it. Typed client calls
 * cover ordinary traffic, while generic stubs send payloads and call sequences that the typed
 * client does not offer. Operations run on other threads than the test, so the two meet through
 * channels and atomic counters in the implementation. A few tests need no server and check process
 * setup, error codes and the descriptor table directly.
 */
#include "base/sync.h"
#include "protobuf/grpc/service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "base/chan.h"
#include "base/timer.h"
#include "protobuf/grpc/client.h"
#include "protobuf/grpc/serialization.h"

namespace torvan::protobuf::grpc {
namespace {

using base::Error;
using base::Result;
using base::Unexpected;

// A TorvanServer that answers from its inputs and counts what reached it.
class TestServer : public TorvanServer {
 public:
  // Raised on server threads and read by the test, hence atomic. Several operations,
  // ReceiveQueueMessages and SendRequest among them, leave it alone, so a zero proves something
  // just for the operations that count.
  std::atomic<int> calls{0};
  // Room for one signal lets the operation leave it before the test begins to wait.
  base::Chan<base::Unit> stream_started = base::MakeChan<base::Unit>(1);

  Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(
      UnaryCall*, pb::AckAllQueueMessagesRequest* r) override {
    ++calls;
    pb::AckAllQueueMessagesResponse out;
    out.RequestID = r->RequestID;
    return out;
  }
  Result<pb::PingResult> Ping(UnaryCall*, pb::Empty*) override {
    ++calls;
    pb::PingResult out;
    out.Host = "test-host";
    out.ServerStartTime = 42;
    return out;
  }
  Error QueuesDownstream(Torvan_QueuesDownstreamServer&) override { return {}; }
  Result<pb::QueuesInfoResponse> QueuesInfo(UnaryCall*,
                                            pb::QueuesInfoRequest* r) override {
    ++calls;
    pb::QueuesInfoResponse out;
    out.RefRequestID = r->RequestID;
    out.Info.emplace();  // present but empty
    return out;
  }
  Error QueuesUpstream(Torvan_QueuesUpstreamServer&) override { return {}; }
  // "hold": waits for the end of its call.
  base::Chan<base::Unit> holding = base::MakeChan<base::Unit>(1);
  // Set after the wait in "hold" is over, so a true value means the call's context really ended.
  std::atomic<bool> hold_ended{false};
  // "stuck": waits, its context ignored, until `release` closes; then
  // notes whether its call's context had ended.
  base::Chan<base::Unit> release = base::MakeChan<base::Unit>(0);
  // The counters stand for operations begun, operations returned, and those that found their
  // context ended.
  std::atomic<int> stuck{0}, stuck_returned{0}, stuck_saw_end{0};
  // The unary and the streaming operation learn of their end in different ways, so each passes its
  // own check. The check runs after `release` closes, which lets a test stop the service first.
  // `stuck_returned` goes up last: once it has its final value, `stuck_saw_end` has too.
  void Stuck(const std::function<bool()>& call_ended) {
    ++stuck;
    (void)release.Recv();
    if (call_ended()) ++stuck_saw_end;
    ++stuck_returned;
  }

  Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(
      UnaryCall* call, pb::ReceiveQueueMessagesRequest* r) override {
    if (r->Channel == "stuck") {
      Stuck([call] { return call->ctx.IsDone(); });
      return pb::ReceiveQueueMessagesResponse{};
    }
    if (r->Channel == "hold") {
      // Signalled before the wait, so the test knows the call has reached the operation and not
      // merely left the client.
      holding.TrySend(base::Unit{});
      // Nothing but the end of the call's context gets past this line; a cancel or a stop of the
      // service is what the tests use.
      call->ctx.Done().Recv();
      hold_ended = true;
      return Unexpected(StatusError(Code::kCanceled, "ended"));
    }
    return pb::ReceiveQueueMessagesResponse{};
  }
  Result<pb::Result> SendEvent(UnaryCall*, pb::Event* e) override {
    ++calls;
    // The event's channel picks the failure: one error carries a status code, the other has none
    // and reaches the caller as kUnknown.
    if (e->Channel == "fail-internal") return Unexpected(StatusError(Code::kInternal, "Error 123: bad"));
    if (e->Channel == "fail-plain") return Unexpected(Error::New("plain failure"));
    pb::Result out;
    out.EventID = e->EventID;
    out.Sent = true;
    return out;
  }
  Error SendEventsStream(Torvan_SendEventsStreamServer& s) override {
    ++calls;
    // Sent ahead of the first Recv, which lets a test show that the operation runs before a
    // request arrives.
    stream_started.TrySend(base::Unit{});
    for (;;) {
      auto ev = s.Recv();
      // The client's half-close shows up as ErrEOF and counts as success; another receive error
      // becomes the result of the call.
      if (!ev) return ev.error().Is(base::ErrEOF) ? Error() : ev.error();
      pb::Result r;
      r.EventID = ev->EventID;
      r.Sent = true;
      if (auto err = s.Send(r)) return err;
    }
  }
  Result<pb::SendQueueMessageResult> SendQueueMessage(UnaryCall*,
                                                      pb::QueueMessage* m) override {
    pb::SendQueueMessageResult out;
    out.MessageID = m->MessageID;
    return out;
  }
  Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(
      UnaryCall*, pb::QueueMessagesBatchRequest*) override {
    return pb::QueueMessagesBatchResponse{};
  }
  Result<pb::Response> SendRequest(UnaryCall*, pb::Request* r) override {
    pb::Response out;
    out.RequestID = r->RequestID;
    return out;
  }
  Result<pb::Empty> SendResponse(UnaryCall*, pb::Response*) override {
    return pb::Empty{};
  }
  Error StreamQueueMessage(Torvan_StreamQueueMessageServer&) override { return {}; }
  Error SubscribeToEvents(pb::Subscribe* sub, Torvan_SubscribeToEventsServer& s) override {
    ++calls;
    // Sequence numbers run from 1 to 3; returning without an error afterwards is what the client
    // sees as ErrEOF.
    for (int i = 1; i <= 3; ++i) {
      pb::EventReceive ev;
      ev.Channel = sub->Channel;
      ev.Sequence = i;
      if (auto err = s.Send(ev)) return err;
    }
    return {};
  }
  Error SubscribeToRequests(pb::Subscribe* sub, Torvan_SubscribeToRequestsServer& s) override {
    ++calls;
    // For other channels the operation returns at once and the stream ends without a message.
    if (sub->Channel == "stuck")
      Stuck([&s] { return s.Context()->IsCancelled(); });
    return {};
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  // The options go to the service before the server is built, so interceptors are in place from
  // the first call. A failed assertion here leaves this function, not the test that called it.
  void Start(ServiceOptions opts = {}) {
    svc_ = NewTorvanService(&impl_, std::move(opts));
    ::grpc::ServerBuilder b;
    // Port 0 asks the system for a free port. The number is stored here by BuildAndStart, so the
    // channel can be made only after that call.
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
        server_ = svc_->BuildAndStart(b);
    ASSERT_TRUE(server_);
    ASSERT_GT(port, 0);
    channel_ = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     ::grpc::InsecureChannelCredentials());
    client_ = NewTorvanClient(channel_);
  }
  // Tests that drop the service themselves leave a null pointer, which is skipped. The two-second
  // limit bounds the wait for calls still open.
  void TearDown() override {
    if (svc_) svc_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }
  // Turns a call that would hang into a failed one after ten seconds. It must be applied before
  // the call starts, since gRPC reads the deadline at that point.
  static void Bound(::grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }
  // Sends raw payload bytes to a method and returns the call's status.
  ::grpc::Status RawUnary(const std::string& method, const std::string& payload,
                          std::string* reply = nullptr) {
    ::grpc::GenericStub stub(channel_);
    ::grpc::ClientContext ctx;
    Bound(ctx);
    ::grpc::Slice s(payload);
    ::grpc::ByteBuffer req(&s, 1), resp;
    base::Mutex mu;
    base::CondVar cv;
    bool done = false;
    ::grpc::Status out;
    // The callback runs on a gRPC thread and refers to locals of this function, as does the call
    // itself. The wait below is therefore needed before returning, whatever the outcome of the
    // call.
    stub.UnaryCall(&ctx, method, ::grpc::StubOptions(), &req, &resp, [&](::grpc::Status st) {
      std::lock_guard<base::Mutex> l(mu);
      out = st;
      done = true;
      // Signalled with the lock held: the waiter cannot leave and destroy `cv` while this call is
      // still using it.
      cv.Signal();
    });
    std::unique_lock<base::Mutex> l(mu);
    // The predicate also covers a callback that finished before the wait began.
    cv.Wait(l, [&] { return done; });
    if (reply && out.ok()) {
      std::vector<::grpc::Slice> slices;
      (void)resp.Dump(&slices);
      // Appends to what the caller's string already holds; a failed call leaves the string alone.
      for (auto& sl : slices) reply->append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    }
    return out;
  }

  // Members are destroyed in reverse order, so the implementation outlives the service that was
  // given its address.
  TestServer impl_;
  std::unique_ptr<TorvanService> svc_;
  ::grpc::Server* server_ = nullptr;
  std::shared_ptr<::grpc::Channel> channel_;
  std::shared_ptr<TorvanClient> client_;
};

// grpc's abseil checks the order of every mutex lock and ends the process
// when two locks are ever taken in both orders; the process's setting turns
// those checks off, and with them their process-wide lock.
TEST(InitGrpcForProcessTest, MutexLockOrderIsNotChecked) {
  // One thread takes a then b, and after that b then a. This cannot deadlock, but an active order
  // check would see the cycle and end the process.
  auto lockBothWays = [] {
    // Has to come before the first lock, or the check could already be at work.
    InitGrpcForProcess();
    absl::Mutex a, b;
    for (auto [first, second] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      first->Lock();
      second->Lock();
      second->Unlock();
      first->Unlock();
    }
    // Leaves at once with code 0, without static destructors or exit handlers. Getting here is the
    // proof, since an aborted process would end in another way.
    std::_Exit(0);
  };
  // The child starts afresh: no grpc thread of an earlier test lives on in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lockBothWays(), ::testing::ExitedWithCode(0), "");
}

TEST(StatusErrorTest, CodeTravelsWithUnchangedText) {
  Error e = StatusError(Code::kUnauthenticated, "Error 301: token missing");
  EXPECT_EQ(e.Text(), "Error 301: token missing");
  EXPECT_EQ(CodeOf(e), Code::kUnauthenticated);
  // The code is found through the wrapping error as well; an error without a code gives kUnknown
  // and an empty error gives kOK.
  EXPECT_EQ(CodeOf(Error::Wrap("outer", e)), Code::kUnauthenticated);
  EXPECT_EQ(CodeOf(Error::New("plain")), Code::kUnknown);
  EXPECT_EQ(CodeOf(Error()), Code::kOK);
}

TEST(ServiceDescTest, FifteenMethodsWithPathsAndFlags) {
  EXPECT_EQ(kTorvanServiceDesc.service_name, "torvan.torvan");
  EXPECT_EQ(kTorvanServiceDesc.metadata, "torvan_go.proto");
  std::vector<std::string_view> unary, streams;
  for (const auto& m : kTorvanServiceDesc.methods) {
    unary.push_back(m.name);
    EXPECT_EQ(m.full_method, "/torvan.torvan/" + std::string(m.name));
  }
  // The comparison includes the order, so moving an entry in the table fails here even if the
  // names stay the same.
  EXPECT_EQ(unary, (std::vector<std::string_view>{
                       "SendEvent", "SendRequest", "SendResponse", "SendQueueMessage",
                       "SendQueueMessagesBatch", "ReceiveQueueMessages", "AckAllQueueMessages",
                       "Ping", "QueuesInfo"}));
  struct Flags {
    std::string_view name;
    bool server, client;
  };
  const Flags want[] = {{"SendEventsStream", true, true},  {"SubscribeToEvents", true, false},
                        {"SubscribeToRequests", true, false}, {"StreamQueueMessage", true, true},
                        {"QueuesDownstream", true, true},  {"QueuesUpstream", true, true}};
  // An assertion rather than an expectation, because the loop below indexes both tables up to this
  // size.
  ASSERT_EQ(kTorvanServiceDesc.streams.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& s = kTorvanServiceDesc.streams[i];
    EXPECT_EQ(s.name, want[i].name);
    EXPECT_EQ(s.server_streams, want[i].server);
    EXPECT_EQ(s.client_streams, want[i].client);
  }
  // Nine unary methods and six streams make the 15.
  EXPECT_EQ(MethodNames().size(), 15u);
}

TEST(ServiceDescTest, UnaryHandlerWithoutInterceptorCallsImplementation) {
  TestServer impl;
  UnaryCall call;
  pb::Event in;
  in.EventID = "e1";
  std::string wire = in.Marshal();
  // The handler supplies the record and this callback fills it, standing in for the network. It
  // refers to `wire`, which must live until the handler returns.
  DecodeFunc dec = [&](const Message& m) { return m.Unmarshal(wire); };
  // Index 0 is SendEvent according to the order checked in the test above.
  const UnaryMethodDesc& send_event = kTorvanServiceDesc.methods[0];
  // The empty last argument means no interceptor, so the handler goes straight to the
  // implementation.
  auto out = send_event.handler(&impl, &call, dec, {});
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_NE(out->As<pb::Result>(), nullptr);
  EXPECT_EQ(out->As<pb::Result>()->EventID, "e1");
  EXPECT_EQ(impl.calls, 1);
}

TEST_F(ServiceTest, UnaryCallsRoundTrip) {
  Start();
  {
    ::grpc::ClientContext ctx;
    Bound(ctx);
    auto r = client_->Ping(&ctx, pb::Empty{});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Host, "test-host");
    EXPECT_EQ(r->ServerStartTime, 42);
  }
  {
    ::grpc::ClientContext ctx;
    Bound(ctx);
    pb::QueuesInfoRequest req;
    req.RequestID = "q1";
    auto r = client_->QueuesInfo(&ctx, req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->RefRequestID, "q1");
    EXPECT_TRUE(r->Info.has_value());  // a present empty record survives the call
  }
}

TEST_F(ServiceTest, UnknownMethodsAreUnimplemented) {
  Start();
  // Covers an unknown method of the known service, a known method name under another service, and
  // an empty method name.
  for (const char* m : {"/torvan.torvan/NoSuchMethod", "/other.Service/Ping", "/torvan.torvan/"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(RawUnary(m, "").error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  }
  // The method registered by name for the listing answers like the others.
  ::grpc::ClientContext ctx;
  Bound(ctx);
  EXPECT_TRUE(client_->Ping(&ctx, pb::Empty{}));
}

// Shutdown ends a call whose operation waits for it: the caller gets an
// error and the operation returns; the server goes with the service.
TEST_F(ServiceTest, ShutdownEndsCallsStillWaiting) {
  Start();
  ::grpc::ClientContext ctx;
  Bound(ctx);
  auto waiting = base::MakeChan<bool>(1);
  // The typed call blocks until it is answered, so it needs a thread of its own while the test
  // stops the service.
  std::thread caller([&] {
    pb::ReceiveQueueMessagesRequest req;
    req.Channel = "hold";
    // Sends true when the call failed, which is the outcome the test wants.
    waiting.Send(!client_->ReceiveQueueMessages(&ctx, req).has_value());
  });
  // Without this wait the stop could come before the operation had begun, and the test would show
  // nothing about waiting calls.
  ASSERT_TRUE(impl_.holding.RecvUntil(base::DeadlineIn(std::chrono::seconds(5))).ok());
  svc_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  // The operation's context ended at the stop's deadline, when its call was
  // answered and left to its task: the task may still be on its way back
  // (a worker woken for it, or preempted) when Shutdown returns.
  for (int i = 0; i < 5000 && !impl_.hold_ended.load(); ++i) base::SleepFor(std::chrono::milliseconds(1));
  EXPECT_TRUE(impl_.hold_ended.load());
  auto failed = waiting.RecvUntil(base::DeadlineIn(std::chrono::seconds(5)));
  caller.join();
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(*failed.value);
  // Drops the service while the channel and client still exist; TearDown then finds nothing to
  // stop.
  svc_.reset();
}

// Operations that wait on something nobody will finish, their contexts
// ignored, keep neither the stop nor their callers waiting: Shutdown returns
// within its bound, the unary caller gets code 14 and the stream's caller an
// end; the operations' contexts have ended, and when they return at last
// the service is gone.
TEST_F(ServiceTest, ShutdownLeavesOperationsThatNeverReturn) {
  Start();
  pb::ReceiveQueueMessagesRequest req;
  req.Channel = "stuck";
  ::grpc::ByteBuffer in = EncodeBuffer(Message::Borrow(&req)), out;
  ::grpc::ClientContext unary_ctx;
  Bound(unary_ctx);
  auto unary_status = base::MakeChan<::grpc::Status>(1);
  ::grpc::GenericStub stub(channel_);
  // The callback interface returns at once, so this blocked call needs no thread. The channel is
  // captured by value and still reaches the same queue as the test's copy.
  stub.UnaryCall(&unary_ctx, "/torvan.torvan/ReceiveQueueMessages", ::grpc::StubOptions(), &in, &out,
                 [unary_status](::grpc::Status st) mutable { unary_status.TrySend(st); });
  auto stream_end = base::MakeChan<bool>(1);
  ::grpc::ClientContext stream_ctx;
  Bound(stream_ctx);
  std::thread reader([&] {
    pb::Subscribe sub;
    sub.Channel = "stuck";
    auto st = client_->SubscribeToRequests(&stream_ctx, sub);
    // True if opening the stream failed or the first receive did; either way the caller was not
    // left waiting.
    stream_end.Send(!st || !(*st)->Recv().has_value());
  });
  // Waits up to 500 times 10 ms, five seconds, for both operations: one unary and one streaming.
  for (int i = 0; i < 500 && impl_.stuck.load() < 2; ++i) base::SleepFor(std::chrono::milliseconds(10));
  ASSERT_EQ(impl_.stuck.load(), 2);

  const auto t0 = std::chrono::steady_clock::now();
  svc_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  const auto took = std::chrono::steady_clock::now() - t0;
  // Both operations are still blocked here, so their later return happens with the service already
  // destroyed.
  svc_.reset();
  // The stop had 200 ms; four seconds leave room for a slow machine yet stay well below the
  // callers' ten-second deadline, so a return brought about by that deadline would fail.
  EXPECT_LT(took, std::chrono::seconds(4)) << "the stop waited for the operations";

  auto st = unary_status.RecvUntil(base::DeadlineIn(std::chrono::seconds(5)));
  ASSERT_TRUE(st.ok()) << "the unary caller got no answer";
  EXPECT_EQ(st.value->error_code(), ::grpc::StatusCode::UNAVAILABLE) << st.value->error_message();
  EXPECT_EQ(st.value->error_message(), kShuttingDown);
  auto ended = stream_end.RecvUntil(base::DeadlineIn(std::chrono::seconds(5)));
  reader.join();
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(*ended.value) << "the stream's caller got no end";

  // Closing wakes both receivers at once, where a single sent value would wake one.
  impl_.release.Close();
  // The two operations still touch `impl_`, so the test waits for them before the fixture is
  // destroyed.
  for (int i = 0; i < 500 && impl_.stuck_returned.load() < 2; ++i) base::SleepFor(std::chrono::milliseconds(10));
  EXPECT_EQ(impl_.stuck_returned.load(), 2);
  EXPECT_EQ(impl_.stuck_saw_end.load(), 2) << "an operation's context did not end with the stop";
}

// CPU time used so far by the threads of this process with the given name,
// in clock ticks.
long ThreadTicks(const std::string& name) {
  long ticks = 0;
  std::error_code ec;
  // If the directory cannot be opened, the error code keeps the constructor from throwing, the
  // loop is empty and the result is 0.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    // Linux keeps at most 15 characters of a thread name. "torvan-grpc-cq" has 14, so comparing
    // the whole name works.
    std::getline(std::ifstream(e.path() / "comm"), comm);
    if (comm != name) continue;
    std::string stat;
    // A thread name may itself hold a parenthesis, so the last one in the line is searched for;
    // adding 2 steps over it and the space after it.
    std::getline(std::ifstream(e.path() / "stat"), stat);
    // The fields after the name, which is in parentheses: utime and stime
    // are the 12th and 13th of them.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string f;
    for (int i = 1; i <= 13 && rest >> f; ++i)
      if (i >= 12) ticks += std::atol(f.c_str());
  }
  return ticks;
}

// The queue's thread keeps looking for completions for a while after each
// one when unary calls are under way; a call that waits for long (a pull)
// must not keep it spinning.
TEST_F(ServiceTest, QueueThreadSleepsWhileALongCallWaits) {
  Start();
  ::grpc::ClientContext ctx;
  Bound(ctx);
  // Started on grpc's callback API: nothing here waits for the call.
  pb::ReceiveQueueMessagesRequest req;
  req.Channel = "hold";
  ::grpc::ByteBuffer in = EncodeBuffer(Message::Borrow(&req)), out;
  auto ended = base::MakeChan<base::Unit>(1);
  ::grpc::GenericStub stub(channel_);
  stub.UnaryCall(&ctx, "/torvan.torvan/ReceiveQueueMessages", ::grpc::StubOptions(), &in, &out,
                 [ended](::grpc::Status) mutable { ended.TrySend(base::Unit{}); });
  ASSERT_TRUE(impl_.holding.RecvUntil(base::DeadlineIn(std::chrono::seconds(5))).ok());
  // Lets the period of active looking that follows the last completion run out before the first
  // sample.
  base::SleepFor(std::chrono::milliseconds(50));
  const long before = ThreadTicks("torvan-grpc-cq");
  base::SleepFor(std::chrono::seconds(1));
  // With 100 ticks per second the limit below is 25 ticks, a quarter of a second of CPU time
  // within about one second of waiting.
  const long used = ThreadTicks("torvan-grpc-cq") - before;
  ctx.TryCancel();
  // The callback must have run before `ctx`, `in` and `out` leave scope, because the call refers
  // to them.
  ASSERT_TRUE(ended.RecvUntil(base::DeadlineIn(std::chrono::seconds(10))).ok());
  // A thread that spins takes the whole second; a sleeping one next to none.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "the queue's thread spun while the call waited";
}

TEST_F(ServiceTest, ErrorsBecomeStatusCodes) {
  Start();
  struct Case {
    std::string channel;
    Code code;
    std::string text;
  };
  for (const Case& c : {Case{"fail-internal", Code::kInternal, "Error 123: bad"},
                        Case{"fail-plain", Code::kUnknown, "plain failure"}}) {
    ::grpc::ClientContext ctx;
    Bound(ctx);
    pb::Event ev;
    ev.Channel = c.channel;
    // The channel name makes the implementation fail. The code crosses as the gRPC status code,
    // and the text must arrive without a prefix or other change.
    auto r = client_->SendEvent(&ctx, ev);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.channel;
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST_F(ServiceTest, UndecodablePayloadReachesNeitherInterceptorNorImplementation) {
  // Counts requests that got past decoding, next to the implementation's own counter.
  std::atomic<int> intercepted{0};
  Start({.unary = [&](UnaryCall* ctx, const Message& req, const UnaryServerInfo&,
                      const UnaryHandler& next) {
    ++intercepted;
    return next(ctx, req);
  }});
  // Key 0x00: field number 0.
  ::grpc::Status st = RawUnary("/torvan.torvan/SendEvent", std::string("\x00\x01", 2));
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
  // The key byte splits into the field number, 0x00 >> 3 = 0, and the wire type in its low three
  // bits, also 0.
  EXPECT_EQ(st.error_message(), "proto: Event: illegal tag 0 (wire type 0)");
  // A string length running past the end.
  st = RawUnary("/torvan.torvan/SendEvent", std::string("\x0a\x05" "ab", 4));
  // 0x0a is field 1 with a length-delimited value, 0x05 announces five bytes, and just "ab"
  // follows. The literal is split so that the letters do not become part of the hex escape.
  EXPECT_EQ(st.error_message(), "unexpected EOF");
  EXPECT_EQ(intercepted, 0);
  EXPECT_EQ(impl_.calls, 0);

  // A good payload passes both; unknown fields reach the implementation.
  pb::Event ev;
  ev.EventID = "x";
  std::string reply;
  // 0x78 is 15 << 3 | 0, field 15 as a varint, with the value 5. Fields simply follow one another
  // on the wire, so adding these bytes to an encoded event gives a valid payload.
  st = RawUnary("/torvan.torvan/SendEvent", ev.Marshal() + std::string("\x78\x05", 2), &reply);
  ASSERT_TRUE(st.ok()) << st.error_message();
  pb::Result res;
  // Unmarshal returns an error, which tests false when there is none.
  ASSERT_FALSE(res.Unmarshal(reply));
  EXPECT_EQ(res.EventID, "x");
  EXPECT_EQ(intercepted, 1);
  EXPECT_EQ(impl_.calls, 1);
}

TEST_F(ServiceTest, InterceptorChainSeesFullPathAndRunsInOrder) {
  // Interceptors run on server threads, so the shared list needs a lock.
  base::Mutex mu;
  std::vector<std::string> seen;
  auto mark = [&](std::string tag) {
    // The tag is copied into the interceptor because the parameter is gone once `mark` returns;
    // the list and the mutex are used by reference.
    return [&, tag](UnaryCall* ctx, const Message& req, const UnaryServerInfo& info,
                    const UnaryHandler& next) -> Result<Message> {
      {
        // The inner block gives the lock back before `next` runs. `next` leads from the first
        // marker into the second, which takes the same mutex.
        std::lock_guard<base::Mutex> l(mu);
        seen.push_back(tag + " " + std::string(info.full_method) + " " +
                       std::string(req.FullName()));
      }
      return next(ctx, req);
    };
  };
  // Last in the chain: it lets Ping through and answers the rest itself. As it does not call
  // `next` for them, the implementation is not reached.
  auto refuse = [](UnaryCall* ctx, const Message& req, const UnaryServerInfo& info,
                   const UnaryHandler& next) -> Result<Message> {
    if (info.full_method.find("Ping") != std::string_view::npos) return next(ctx, req);
    return Unexpected(StatusError(Code::kUnavailable, "not ready"));
  };
  Start({.unary = ChainUnaryInterceptors({mark("a"), mark("b"), refuse})});
  ::grpc::ClientContext ctx;
  Bound(ctx);
  ASSERT_TRUE(client_->Ping(&ctx, pb::Empty{}));
  // Compared before the refused call below, since the markers stand ahead of `refuse` and would
  // record that call too.
  EXPECT_EQ(seen, (std::vector<std::string>{"a /torvan.torvan/Ping torvan.Empty",
                                            "b /torvan.torvan/Ping torvan.Empty"}));
  ::grpc::ClientContext ctx2;
  Bound(ctx2);
  auto r = client_->SendEvent(&ctx2, pb::Event{});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kUnavailable);
  EXPECT_EQ(impl_.calls, 1);  // only the Ping
}

TEST_F(ServiceTest, InterceptorReturningWrongRecordIsAnInternalError) {
  // Answers without calling `next`, and with an Empty where Ping promises a PingResult. The
  // mismatch has to reach the caller as an error, not as a reply of the wrong type.
  Start({.unary = [](UnaryCall*, const Message&, const UnaryServerInfo&,
                     const UnaryHandler&) -> Result<Message> { return Message::Own(pb::Empty{}); }});
  ::grpc::ClientContext ctx;
  Bound(ctx);
  auto r = client_->Ping(&ctx, pb::Empty{});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kInternal);
}

TEST_F(ServiceTest, ServerStreamDeliversAllThenEOF) {
  std::vector<std::string> streams_seen;
  Start({.stream = [&](TorvanServer*, ServerStream& s, const StreamServerInfo& info,
                       const StreamHandler& next) {
    // Noted before `next` starts the operation, so the entry exists by the time an event reaches
    // the client.
    streams_seen.push_back(std::string(info.full_method));
    return next(s);
  }});
  ::grpc::ClientContext ctx;
  Bound(ctx);
  pb::Subscribe sub;
  sub.Channel = "c1";
  auto st = client_->SubscribeToEvents(&ctx, sub);
  ASSERT_TRUE(st);
  for (uint64_t i = 1; i <= 3; ++i) {
    auto ev = (*st)->Recv();
    ASSERT_TRUE(ev) << ev.error().Text();
    EXPECT_EQ(ev->Channel, "c1");
    EXPECT_EQ(ev->Sequence, i);
  }
  // After the three events a fourth receive reports ErrEOF, which tells a normal end from a failed
  // stream.
  auto end = (*st)->Recv();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(base::ErrEOF)) << end.error().Text();
  EXPECT_EQ(streams_seen, std::vector<std::string>{"/torvan.torvan/SubscribeToEvents"});
}

TEST_F(ServiceTest, ServerStreamWithoutRequestNeverRunsTheOperation) {
  Start();
  ::grpc::GenericStub stub(channel_);
  ::grpc::ClientContext ctx;
  Bound(ctx);
  ::grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, "/torvan.torvan/SubscribeToRequests", &cq);
  void* tag;
  bool ok;
  // The numbers serve as tags for the queue. One step is outstanding at a time, so the test takes
  // each completion before starting the next.
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  // Half-closes without sending a message, which leaves the server no Subscribe record to hand to
  // the operation.
  call->WritesDone(reinterpret_cast<void*>(2));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  ::grpc::Status st;
  call->Finish(&st, reinterpret_cast<void*>(3));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error_message(), "EOF");
  EXPECT_EQ(impl_.calls, 0);
  // gRPC requires a completion queue to be shut down and emptied before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

TEST_F(ServiceTest, BidiOperationStartsBeforeAnyRequest) {
  Start();
  {
    // A raw call that only opens the stream: the operation runs at once.
    ::grpc::GenericStub stub(channel_);
    ::grpc::ClientContext ctx;
    Bound(ctx);
    ::grpc::CompletionQueue cq;
    auto call = stub.PrepareCall(&ctx, "/torvan.torvan/SendEventsStream", &cq);
    void* tag;
    bool ok;
    call->StartCall(reinterpret_cast<void*>(1));
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_TRUE(impl_.stream_started.RecvUntil(base::DeadlineIn(std::chrono::seconds(10))).ok());
    // The operation is waiting for an event that will not come; cancelling ends that wait.
    ctx.TryCancel();
    ::grpc::Status st;
    call->Finish(&st, reinterpret_cast<void*>(2));
    // Passes over other completions until the one for Finish, because `st` is filled in by then
    // and must stay alive until that point.
    while (cq.Next(&tag, &ok) && tag != reinterpret_cast<void*>(2)) {
    }
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
  // The stub's stream: requests and answers in turn, then a clean end.
  ::grpc::ClientContext ctx;
  Bound(ctx);
  auto st = client_->SendEventsStream(&ctx);
  ASSERT_TRUE(st);
  for (std::string id : {"a", "b"}) {
    pb::Event ev;
    ev.EventID = id;
    ASSERT_FALSE((*st)->Send(ev));
    auto r = (*st)->Recv();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->EventID, id);
    EXPECT_TRUE(r->Sent);
  }
  // The half-close becomes ErrEOF in the operation, which turns it into success, so the client's
  // next receive reports ErrEOF as well.
  ASSERT_FALSE((*st)->CloseSend());
  auto end = (*st)->Recv();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(base::ErrEOF));
}

}  // namespace
}  // namespace torvan::protobuf::grpc
