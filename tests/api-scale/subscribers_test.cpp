// 10,000 subscriber streams from 16 client connections against a real torvan
// process: every subscription is confirmed, one event per channel reaches
// its stream, and the process's thread count does not grow with the streams.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_callback.h>

#include "../process/proc.h"
#include "protobuf/grpc/serialization.h"
#include "protobuf/torvan_go.h"

namespace {

namespace fs = std::filesystem;
namespace pb = torvan::protobuf;
namespace pg = torvan::protobuf::grpc;
using BB = ::grpc::ByteBuffer;

// The process's threads by name.
std::map<std::string, int> ThreadsByName(pid_t pid) {
  std::map<std::string, int> n;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    n[name]++;
  }
  return n;
}

std::string Names(const std::map<std::string, int>& n) {
  std::string out;
  for (auto& [name, k] : n) out += name + " x" + std::to_string(k) + ", ";
  return out;
}

// The runtime's threads (the task workers, its monitor and service threads,
// all named after the process) and grpc's fixed ones (event engine, pollers,
// resolver) are all there while one stream is served. grpc's executor and
// timer threads come and go under load within grpc's bound of twice the
// CPUs; so do the runtime's threads for blocking calls (background work such
// as the storage probe and the dashboard's statistics, never one per stream)
// and its spare workers, which stand in for a worker held in the kernel on a
// loaded machine.
void ExpectFlatThreads(pid_t pid, const std::map<std::string, int>& before) {
  auto now = ThreadsByName(pid);
  const int limit = 2 * static_cast<int>(std::thread::hardware_concurrency());
  for (auto& [name, k] : now) {
    auto it = before.find(name);
    int was = it == before.end() ? 0 : it->second;
    if (name == "default-executo" || name == "grpc_global_tim" || name == "torvan-blocking" ||
        name == "torvan-spare")
      EXPECT_LE(k, std::max(was, limit)) << Names(before) << "\n" << Names(now);
    else
      EXPECT_LE(k, was) << name << "\n" << Names(before) << "\n" << Names(now);
  }
}

// One SubscribeToEvents stream: the request, then reads until cancelled.
class Subscriber final : public ::grpc::ClientBidiReactor<BB, BB> {
 public:
  Subscriber(::grpc::GenericStub& stub, std::string channel, std::atomic<int>* got, std::atomic<int>* ended,
             std::atomic<int>* failed)
      : channel_(std::move(channel)), got_(got), ended_(ended), failed_(failed) {
    pb::Subscribe sub;
    sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
    sub.Channel = channel_;
    sub.ClientID = "scale-" + channel_;
    req_ = pg::EncodeBuffer(pg::Message::Borrow(&sub));
    stub.PrepareBidiStreamingCall(&ctx_, "/torvan.torvan/SubscribeToEvents", ::grpc::StubOptions(), this);
    StartWriteLast(&req_, ::grpc::WriteOptions());
    StartRead(&in_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    pb::EventReceive ev;
    if (!pg::DecodeBuffer(in_, pg::Message::Borrow(&ev)) && ev.Channel == channel_ && !received_.exchange(true)) got_->fetch_add(1);
    StartRead(&in_);
  }
  void OnDone(const ::grpc::Status& st) override {
    if (!st.ok() && st.error_code() != ::grpc::StatusCode::CANCELLED) {
      failed_->fetch_add(1);
      if (failed_->load() == 1) first_error = st.error_message();
    }
    ended_->fetch_add(1);
  }
  void Cancel() { ctx_.TryCancel(); }
  bool received() const { return received_.load(); }
  static inline std::string first_error;

 private:
  ::grpc::ClientContext ctx_;
  std::string channel_;
  BB req_, in_;
  std::atomic<bool> received_{false};
  std::atomic<int>*got_, *ended_, *failed_;
};

// The sender: one SendEventsStream; plain events that went out get no answer.
class Sender final : public ::grpc::ClientBidiReactor<BB, BB> {
 public:
  Sender(::grpc::GenericStub& stub, std::vector<pb::Event> events) : events_(std::move(events)) {
    stub.PrepareBidiStreamingCall(&ctx_, "/torvan.torvan/SendEventsStream", ::grpc::StubOptions(), this);
    StartRead(&in_);
    Next();
    StartCall();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return;
    Next();
  }
  void OnReadDone(bool ok) override {
    if (ok) answers.fetch_add(1);  // a failed send
  }
  void OnDone(const ::grpc::Status& st) override {
    status = st;
    done.store(true);
  }
  std::atomic<int> answers{0};
  std::atomic<bool> done{false};
  ::grpc::Status status;

 private:
  void Next() {
    if (next_ == events_.size()) {
      StartWritesDone();
      return;
    }
    out_ = pg::EncodeBuffer(pg::Message::Borrow(&events_[next_++]));
    StartWrite(&out_);
  }
  ::grpc::ClientContext ctx_;
  std::vector<pb::Event> events_;
  size_t next_ = 0;
  BB out_, in_;
};

TEST(ApiScale, TenThousandSubscriberStreamsEachGetTheirEvent) {
  constexpr int kStreams = 10000;
  constexpr int kConnections = 16;
  constexpr int kWorkers = 4;
  fs::path dir = fs::temp_directory_path() / ("torvan-api-scale-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto ports = torvan::testing::FreePorts(4);
  const int grpc_port = ports[0];
  // Ports of its own; the REST server stays off.
  std::ofstream(dir / "config.yaml") << "Api:\n  Port: " << ports[2] << "\n  MetricsPort: " << ports[3] << "\nBroker:\n  MonitoringPort: " << ports[1]
                                     << "\nConnectors:\n  Grpc:\n    Port: \"" << grpc_port
                                     << "\"\n  Rest:\n    Enable: false\n";
  torvan::testing::Proc p(dir, {}, {{"TORVAN_WORKER_THREADS", std::to_string(kWorkers)}});
  ASSERT_TRUE(p.WaitFor("grpc interface is accepting traffic", std::chrono::seconds(30))) << p.err();

  std::vector<std::unique_ptr<::grpc::GenericStub>> stubs;
  for (int i = 0; i < kConnections; ++i) {
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    stubs.push_back(std::make_unique<::grpc::GenericStub>(::grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(grpc_port), ::grpc::InsecureChannelCredentials(), args)));
  }
  std::atomic<int> got{0}, ended{0}, failed{0};
  const std::string kSubscribed = "\"subscribe to a pub/sub events\"";
  // One stream first: the process's own threads (grpc's pool, the workers)
  // are all there once it serves one.
  std::vector<std::unique_ptr<Subscriber>> subs;
  subs.push_back(std::make_unique<Subscriber>(*stubs[0], "scale.0", &got, &ended, &failed));
  ASSERT_TRUE(p.WaitForCount(kSubscribed, 1, std::chrono::seconds(20))) << p.err();
  p.Pump(std::chrono::milliseconds(300));
  const auto before = ThreadsByName(p.pid());

  {
    // All of them at once: a subscription waits for its broker connection
    // and its confirmation as long as its call lasts, so a burst that keeps
    // the server busy for seconds fails none. The process's log lines are
    // read meanwhile: with the pipe full, its workers would wait in the
    // kernel writing them, and the runtime would rightly start spare workers.
    std::atomic<bool> started{false};
    std::thread drain([&] {
      while (!started.load()) p.Pump(std::chrono::milliseconds(10));
    });
    for (int i = 1; i < kStreams; ++i)
      subs.push_back(
          std::make_unique<Subscriber>(*stubs[i % kConnections], "scale." + std::to_string(i), &got, &ended, &failed));
    started = true;
    drain.join();
  }
  ASSERT_TRUE(p.WaitForCount(kSubscribed, kStreams, std::chrono::seconds(60)))
      << p.CountErr(kSubscribed) << " subscribed, " << failed.load() << " failed (" << Subscriber::first_error << ")";
  EXPECT_EQ(failed.load(), 0) << Subscriber::first_error;
  ExpectFlatThreads(p.pid(), before);

  std::vector<pb::Event> events;
  for (int i = 0; i < kStreams; ++i) {
    pb::Event ev;
    ev.Channel = "scale." + std::to_string(i);
    ev.ClientID = "scale-sender";
    ev.Body = "x";
    events.push_back(std::move(ev));
  }
  Sender sender(*stubs[0], std::move(events));
  for (int i = 0; i < 400 && got.load() < kStreams; ++i) p.Pump(std::chrono::milliseconds(50));
  EXPECT_EQ(got.load(), kStreams);
  EXPECT_EQ(sender.answers.load(), 0);
  ExpectFlatThreads(p.pid(), before);

  for (auto& s : subs) s->Cancel();
  for (int i = 0; i < 400 && (ended.load() < kStreams || !sender.done.load()); ++i) p.Pump(std::chrono::milliseconds(50));
  EXPECT_EQ(ended.load(), kStreams);
  EXPECT_TRUE(sender.status.ok()) << sender.status.error_message();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0);
  fs::remove_all(dir);
}

}  // namespace
