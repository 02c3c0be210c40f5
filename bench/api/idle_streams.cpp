// 10,000 idle SubscribeToEvents streams from a grpc++ client against the API
// server over a pattern service that only registers them: the process's
// threads and resident memory before and after, and the per-stream cost.
//
//   build-api/bench/api/bench_api_idle [streams]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/timer.h"
#include "connectors/grpc/server.h"
#include "connectors/testing.h"
#include "protobuf/grpc/client.h"

namespace pg = torvan::protobuf::grpc;
namespace pb = torvan::protobuf;
namespace c = torvan::connectors;
using torvan::base::Error;
using torvan::base::Result;

namespace {

// A pattern service that holds subscriptions and delivers nothing, so the measured cost is that of
// the open streams. Event subscriptions are counted and their queues kept, DeleteClient is
// counted, and the other operations return an error.
class RegisterOnly final : public c::PatternService {
 public:
  // Atomic because server tasks raise them while main polls them.
  std::atomic<int64_t> subscribed{0}, deleted{0};
  Error No() { return Error::New("no"); }
  Result<pb::Result> SendEvents(const torvan::base::Context&, const pb::Event&) override { return std::unexpected(No()); }
  Result<pb::Result> SendEventsStore(const torvan::base::Context&, const pb::Event&) override { return std::unexpected(No()); }
  Result<pb::Response> SendCommand(const torvan::base::Context&, const pb::Request&) override { return std::unexpected(No()); }
  Result<pb::Response> SendQuery(const torvan::base::Context&, const pb::Request&) override { return std::unexpected(No()); }
  Error SendResponse(const torvan::base::Context&, const pb::Response&) override { return No(); }
  Result<pb::SendQueueMessageResult> SendQueueMessage(const torvan::base::Context&, const pb::QueueMessage&) override { return std::unexpected(No()); }
  Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(const torvan::base::Context&, const pb::QueueMessagesBatchRequest&) override { return std::unexpected(No()); }
  Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(const torvan::base::Context&, const pb::ReceiveQueueMessagesRequest&) override { return std::unexpected(No()); }
  Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(const torvan::base::Context&, const pb::AckAllQueueMessagesRequest&) override { return std::unexpected(No()); }
  Result<std::string> SubscribeEvents(const torvan::base::Context&, const pb::Subscribe& s, c::EventQueuePtr q) override {
    std::lock_guard l(mu);
    // Keeping the pointer holds the queue for as long as the engine lives, so its memory is part
    // of what is measured.
    queues.push_back(std::move(q));
    // The id is the running count followed by the client's own id: the first subscriber, if it is
    // "c0", gets "1c0". The count keeps ids distinct even for equal client ids.
    return std::to_string(subscribed.fetch_add(1) + 1) + s.ClientID;
  }
  Result<std::string> SubscribeEventsStore(const torvan::base::Context& ctx, const pb::Subscribe& s, c::EventQueuePtr q) override { return SubscribeEvents(ctx, s, q); }
  Result<std::string> SubscribeToCommands(const torvan::base::Context&, const pb::Subscribe&, c::RequestQueuePtr) override { return std::unexpected(No()); }
  Result<std::string> SubscribeToQueries(const torvan::base::Context&, const pb::Subscribe&, c::RequestQueuePtr) override { return std::unexpected(No()); }
  Error DeleteClient(const std::string&, bool) override {
    // Only the call is counted; the queue stays in queues.
    deleted.fetch_add(1);
    return {};
  }
  torvan::base::Mutex mu;
  std::vector<c::EventQueuePtr> queues;
};

// Returns the number that follows key on the first line starting with it, or -1 if there is none.
// atol skips the blanks and stops at the unit, so "VmRSS:  5120 kB" gives 5120.
long Status(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  auto engine = std::make_shared<RegisterOnly>();
  torvan::config::Config cfg;
  cfg.Connectors.Grpc.Port = "0";
  auto server = torvan::connectors::grpc::NewServer(
      c::Services{nullptr, std::make_shared<c::testing::FakeBroker>(true), nullptr, nullptr, engine}, cfg);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  ::grpc::ChannelArguments args;
  // -1 lifts the limit on the size of received messages.
  args.SetMaxReceiveMessageSize(-1);
  auto client = pg::NewTorvanClient(::grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string((*server)->BoundPort()), ::grpc::InsecureChannelCredentials(), args));
  {  // warm the channel and the server's pools
    ::grpc::ClientContext ctx;
    // A gRPC channel connects on first use, so without this call the connection and its threads
    // would be charged to the idle streams.
    client->Ping(&ctx, pb::Empty());
  }
  torvan::base::SleepFor(std::chrono::milliseconds(200));
  long threads0 = Status("Threads:"), rss0 = Status("VmRSS:");

  std::vector<std::unique_ptr<::grpc::ClientContext>> ctxs;
  std::vector<std::unique_ptr<pg::Torvan_SubscribeToEventsClient>> streams;
  ctxs.reserve(n);
  streams.reserve(n);
  for (int i = 0; i < n; ++i) {
    // A context has to outlive its stream and stay at one address; the unique_ptr keeps it in
    // place and the vector holds it until the end.
    ctxs.push_back(std::make_unique<::grpc::ClientContext>());
    pb::Subscribe sub;
    sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
    sub.Channel = "idle";
    sub.ClientID = "c" + std::to_string(i);
    auto st = client->SubscribeToEvents(ctxs.back().get(), sub);
    if (!st) {
      std::fprintf(stderr, "stream %d: %s\n", i, st.error().Text().c_str());
      return 1;
    }
    streams.push_back(std::move(*st));
  }
  // A subscription can reach the engine after the client's call has returned. The wait is about 10
  // s at most, and the count actually reached is printed beside n.
  for (int i = 0; i < 1000 && engine->subscribed.load() < n; ++i) torvan::base::SleepFor(std::chrono::milliseconds(10));
  torvan::base::SleepFor(std::chrono::seconds(1));
  long threads1 = Status("Threads:"), rss1 = Status("VmRSS:");
  std::printf("idle subscriber streams: %d (registered %lld)\n", n, static_cast<long long>(engine->subscribed.load()));
  std::printf("process threads: %ld before, %ld with the streams open\n", threads0, threads1);
  // Client and server share this process, so the difference covers both ends. Growing from 50,000
  // to 250,000 KiB with 10,000 streams would print 20.0 KiB per stream.
  std::printf("resident memory: %ld KiB before, %ld KiB after: %.1f KiB per stream (client and server sides)\n",
              rss0, rss1, static_cast<double>(rss1 - rss0) / n);

  // Cancelling from the client should lead the server to one DeleteClient per stream; this again
  // waits about 10 s at most.
  for (auto& ctx : ctxs) ctx->TryCancel();
  for (int i = 0; i < 1000 && engine->deleted.load() < n; ++i) torvan::base::SleepFor(std::chrono::milliseconds(10));
  std::printf("after cancelling every stream: %lld DeleteClient calls\n", static_cast<long long>(engine->deleted.load()));
  // Streams go before the contexts they were opened with, and both before the server closes.
  streams.clear();
  ctxs.clear();
  (*server)->Close();
  // The exit code is 0 only if DeleteClient was called exactly once for each stream in total, so a
  // leaked subscription fails the run.
  return engine->deleted.load() == n ? 0 : 1;
}
