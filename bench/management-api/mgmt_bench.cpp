// Management API benchmarks over 1,000 channels of the five kinds, each with
// two clients.
//
// HTTP: GET /v1/stats/channels on one keep-alive connection, plain and with
// gzip (answers per second and bytes per answer), beside GET /health as the
// baseline of the web layer itself.
// Snapshot: the exporter's dashboard snapshot from its registry rendered in
// process, beside the same snapshot from the text read back with a GET of
// its metrics listener over the loopback interface.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "config/config.h"
#include "pkg/http/http.h"
#include "services/api/server.h"
#include "services/metrics/exporter.h"

namespace api = torvan::services::api;
namespace metrics = torvan::services::metrics;
namespace prom = torvan::pkg::prometheus;
namespace base = torvan::base;

namespace {

// Measures how fast channel statistics are served and collected. One node, built on first use and
// kept for the process, holds an API server and a second exporter with its own registry, both
// exporters filled with the same synthetic figures. The HTTP runs send requests to the server over
// a small hand-written client that reuses one connection, so connecting is not timed. The snapshot
// runs use the second exporter, once directly and once by fetching and parsing its text.
constexpr int kChannels = 1000;
const char* const kKinds[] = {"queues", "events", "events_store", "commands", "queries"};

void Fill(metrics::Exporter& e) {
  for (int c = 0; c < kChannels; ++c) {
    std::string ch = fmt::format("channel-{:04}", c);
    // The modulus must match the length of the kind list. Channel 7 gets index 2, "events_store",
    // and each kind ends up with 200 channels.
    const char* kind = kKinds[c % 5];
    for (int k = 0; k < 2; ++k) {
      std::string id = fmt::format("client-{}", k);
      // Client 0 receives and client 1 sends, so each collector gets 2,000 label sets.
      metrics::Labels l{id, kind, k ? "send" : "receive", ch};
      // Values vary by channel: channel 7 has 1,007 messages and a volume of 100,007.
      e.messagesCollector().add(l, 1000 + c);
      e.volumeCollector().add(l, 100000 + c);
      e.lastSeenCollector().set(l, 1700000000000.0 + c);
    }
  }
}

struct Node {
  std::shared_ptr<api::Server> server;
  std::shared_ptr<metrics::Exporter> own;  // private registry, own listener
  Node() {
    auto e = metrics::InitExporter(base::Context::Background());
    Fill(*e);
    auto cfg = std::make_shared<torvan::config::Config>(torvan::config::GetDefaultConfig());
    // Any free port will do, as the clients ask the server for it; a fixed one could clash with a
    // running service.
    cfg->Api.Port = *torvan::config::getFreePort();
    server = *api::CreateApiServer(base::Context::Background(), nullptr, cfg);
    auto* reg = new prom::Registry();
    (void)reg->Register(prom::NewProcessCollector());
    (void)reg->Register(prom::NewRuntimeCollector());
    metrics::Options o;
    // No fixed port here either; the loopback run reads the one in use from the exporter.
    o.port = 0;
    o.registry = reg;
    own = *metrics::Exporter::New(base::Context::Background(), o);
    Fill(*own);
  }
};

Node& TheNode() {
  static Node* n = new Node();
  return *n;
}

// One keep-alive HTTP/1.1 connection; Get answers the body length.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Switches off Nagle's algorithm, so a small request leaves at once instead of waiting for
    // earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only remembered here; each Get then answers -1.
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  // -1 on failure.
  long Get(const std::string& path, bool gzip) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
    if (!ok_ || ::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return -1;
    // Reads until the blank line that ends the headers. The buffer may by then hold part of the
    // body, which is kept.
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return -1;
    std::string head = buf_.substr(0, end);
    // The length is required, in exactly this spelling; an answer without it, such as a chunked
    // one, counts as a failure. The 16 below is the length of the searched text.
    auto at = head.find("Content-Length: ");
    if (at == std::string::npos) return -1;
    size_t len = std::stoul(head.substr(at + 16));
    // Headers, the four bytes of the blank line, and the body: with end = 120 and len = 500 the
    // answer is complete at 624 bytes.
    while (buf_.size() < end + 4 + len)
      if (!Fill()) return -1;
    // Removes exactly one answer, so the next Get on this connection finds its own headers at the
    // front.
    buf_.erase(0, end + 4 + len);
    // The length as transferred, so with gzip it is the compressed size.
    return static_cast<long>(len);
  }

 private:
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // Zero means the peer closed the connection and a negative value an error; either way the
    // answer cannot be completed.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  bool ok_ = false;
  std::string buf_;
};

void Http(benchmark::State& st, const std::string& path, bool gzip) {
  Client c(TheNode().server->Port());
  long bytes = 0;
  for (auto _ : st) {
    bytes = c.Get(path, gzip);
    if (bytes < 0) {
      st.SkipWithError("request failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
  // The size of the last answer, not an average; -1 if the request failed.
  st.counters["bytes_per_answer"] = static_cast<double>(bytes);
}

void BM_Health(benchmark::State& st) { Http(st, "/health", false); }
void BM_ChannelsPlain(benchmark::State& st) { Http(st, "/v1/stats/channels", false); }
void BM_ChannelsGzip(benchmark::State& st) { Http(st, "/v1/stats/channels", true); }

void BM_SnapshotInProcess(benchmark::State& st) {
  auto& e = *TheNode().own;
  // The result is otherwise unused, so this keeps the compiler from dropping the work.
  for (auto _ : st) benchmark::DoNotOptimize(e.Snapshot());
}

void BM_SnapshotLoopbackGet(benchmark::State& st) {
  auto& e = *TheNode().own;
  std::string url = fmt::format("http://127.0.0.1:{}/metrics", e.Port());
  for (auto _ : st) {
    auto text = torvan::pkg::http::GetString(base::Context::Background(), url);
    if (!text) {
      st.SkipWithError("loopback GET failed");
      break;
    }
    // The timed work is the whole round trip: rendering and fetching the text, parsing it, then
    // building the snapshot from the parsed metrics.
    benchmark::DoNotOptimize(metrics::getSnapshot(metrics::parse(*text)));
  }
}

BENCHMARK(BM_Health)->UseRealTime();
BENCHMARK(BM_ChannelsPlain)->UseRealTime();
BENCHMARK(BM_ChannelsGzip)->UseRealTime();
BENCHMARK(BM_SnapshotInProcess)->UseRealTime();
BENCHMARK(BM_SnapshotLoopbackGet)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
