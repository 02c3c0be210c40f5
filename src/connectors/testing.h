// Test helpers of the API servers: a broker whose readiness the test sets, a
// log capture, and certificates made with `openssl req`.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/go.h"
#include "connectors/services.h"
#include "pkg/logging/testing.h"
#include "services/broker/readiness.h"

namespace torvan::connectors::testing {

// A fake single-message queue stream: answers each request with its own id,
// type and channel; after the request "last" it signals done and sends one
// more answer, "after-done", which must still reach the client within the
// drain that follows done.
inline void EchoQueueStream(const base::Context& ctx,
                            QueuePtr<protobuf::StreamQueueMessagesRequest> reqs,
                            QueuePtr<protobuf::StreamQueueMessagesResponse> resps, QueuePtr<bool> done) {
  base::Go([ctx, reqs, resps, done] {
    while (auto r = reqs->Pop(ctx)) {
      protobuf::StreamQueueMessagesResponse out;
      out.RequestID = r->RequestID;
      out.StreamRequestTypeData = r->StreamRequestTypeData;
      out.Message.emplace().Channel = r->Channel;
      if (resps->Offer(out, ctx, base::kNoDeadline) != pkg::client::OfferStatus::kOk) return;
      if (r->RequestID == "last") {
        done->Offer(true, ctx, base::kNoDeadline);
        out.RequestID = "after-done";
        resps->Offer(out, ctx, base::kNoDeadline);
        return;
      }
    }
  });
}

class FakeBroker final : public BrokerState {
 public:
  explicit FakeBroker(bool ready) : ready_(ready) {}
  bool IsReady() const override { return ready_.load(); }
  void RegisterToNotifyState(const std::string& name, std::function<void(bool)> cb) override {
    notifier_.Register(name, std::move(cb));
    registered_.fetch_add(1);
  }
  void UnRegisterToNotifyState(const std::string& name) override {
    notifier_.UnRegister(name);
    registered_.fetch_sub(1);
  }
  base::Result<services::broker::Queues> GetQueues(const base::Context&) const override {
    if (!queues_error_.empty()) return base::Unexpected(base::Error::New(queues_error_));
    return queues_;
  }
  // Sets the readiness and tells the hooks, as the supervisor's probe does.
  void Set(bool ready) {
    ready_.store(ready);
    notifier_.Send(ready);
  }
  int Registered() const { return registered_.load(); }

  services::broker::Queues queues_;
  std::string queues_error_;

 private:
  std::atomic<bool> ready_;
  std::atomic<int> registered_{0};
  services::broker::HealthNotifier notifier_;
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "torvan-api-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A CA, a server certificate for 127.0.0.1/localhost and a client
// certificate signed by it, and a second CA that signed nothing here.
struct Certs {
  TempDir dir;
  std::string ca, ca_key, server, server_key, client, client_key, other_ca, other_client, other_client_key;
  bool ok = false;
  Certs() {
    auto f = [&](const char* n) { return dir.file(n); };
    std::string d = dir.path.string();
    std::string cmd =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
        "-out server.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=client -keyout client.key -out client.csr && "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout other.key -out other.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=intruder -keyout intruder.key -out intruder.csr && "
        "openssl x509 -req -in intruder.csr -CA other.pem -CAkey other.key -CAcreateserial -days 2 "
        "-out intruder.pem";
    ok = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
    ca = f("ca.pem");
    ca_key = f("ca.key");
    server = f("server.pem");
    server_key = f("server.key");
    client = f("client.pem");
    client_key = f("client.key");
    other_ca = f("other.pem");
    other_client = f("intruder.pem");
    other_client_key = f("intruder.key");
  }
};

// The API servers' log records, debug and up, in a file the test reads back.
class LogCapture : public pkg::logging::testing::LogCapture {
 public:
  LogCapture() : pkg::logging::testing::LogCapture("api") {}
};

}  // namespace torvan::connectors::testing
