// Node's @grpc/grpc-js, proto-loader, reflection client and jose against the
// API server, plain and with TLS; skipped when node or the packages are missing.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "connectors/grpc/server.h"
#include "connectors/testing.h"

namespace torvan::connectors {
namespace {

namespace t = connectors::testing;
namespace pb = torvan::protobuf;

// Joins the script's stderr to its stdout, so a failed expectation can print all of it. status
// receives the raw wait status from pclose, to be taken apart with WIFEXITED and WEXITSTATUS. When
// popen fails, status keeps the caller's value and the returned text holds none of the "ok" lines,
// which is what makes the test fail then.
std::string RunNode(int port, const std::string& ca, int* status) {
  // The time limit turns a hanging client into a non-zero exit instead of a stuck test. ca goes in
  // unquoted, so its path must hold no spaces.
  std::string cmd = "timeout 60 node '" TORVAN_API_DIR "/grpc_api.js' 127.0.0.1:" + std::to_string(port) +
                    " '" TORVAN_PROTO_FILE "' api-secret " + ca + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  // The output is read to its end before pclose; closing the pipe earlier could cut node off in
  // the middle of a write.
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST(ApiNode, GrpcClientPlainAndTLS) {
  const std::filesystem::path mods = TORVAN_API_DIR "/../node/node_modules";
  // Skipping returns from the test, so this comes before any certificate or server is made.
  for (const char* pkg : {"@grpc/grpc-js", "@grpc/proto-loader", "grpc-js-reflection-client", "jose"})
    if (!std::filesystem::exists(mods / pkg)) GTEST_SKIP() << "npm package " << pkg << " is not installed";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

  // Authentication has a config of its own: the server gets the finished service through Services,
  // and both passes of the loop share it.
  config::Config ac;
  ac.Authentication.Enable = true;
  ac.Authentication.JwtConfig->SignatureType = "hs256";
  // HS256 is symmetric, so this must be the same string that RunNode hands to the script; with a
  // different one the "ok token accepted" line could not appear.
  ac.Authentication.JwtConfig->Key = "api-secret";
  auto [auth, err] = services::authentication::CreateAuthenticationService({}, ac);
  ASSERT_FALSE(err) << err.Text();

  t::Certs certs;
  ASSERT_TRUE(certs.ok);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto cfg = std::make_shared<config::Config>();
    // Port 0 lets the system pick a free port, which BoundPort reports once the server is up, so
    // parallel runs don't collide.
    cfg->Connectors.Grpc.Port = "0";
    cfg->SetVersion("v-api");
    if (tls) {
      // Only a certificate and its key here. The mutual TLS test also sets Ca and has to give its
      // client a certificate.
      cfg->Security.Cert->Filename = certs.server;
      cfg->Security.Key->Filename = certs.server_key;
    }
    Services s{cfg, std::make_shared<t::FakeBroker>(true), auth, nullptr};
    auto server = grpc::NewServer(s, *cfg);
    ASSERT_TRUE(server) << server.error().Text();
    int status = 0;
    std::string out = RunNode((*server)->BoundPort(), tls ? certs.ca : "", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // The exit code alone would not show that a step was left out, so each expected line is looked
    // for as well.
    for (const char* line : {"ok ping without token", "ok token missing", "ok scheme word refused",
                             "ok token accepted", "ok stream token missing", "ok reflection lists torvan.torvan"})
      EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
  }
}

// Plain events go out; everything else answers empty records.
class QuietEngine final : public PatternService {
 public:
  base::Result<pb::Result> SendEvents(const base::Context&, const pb::Event& e) override {
    pb::Result r;
    r.EventID = e.EventID;
    // Sent with no error marks the event as gone out; the line "ok plain events get no result"
    // relies on it, as a stream answers only for events that failed.
    r.Sent = true;
    return r;
  }
  base::Result<pb::Result> SendEventsStore(const base::Context& c, const pb::Event& e) override {
    return SendEvents(c, e);
  }
  // No method of this engine returns an error, so the error codes the test expects have to come
  // from the server code in front of it.
  base::Result<pb::Response> SendCommand(const base::Context&, const pb::Request&) override { return pb::Response(); }
  base::Result<pb::Response> SendQuery(const base::Context&, const pb::Request&) override { return pb::Response(); }
  base::Error SendResponse(const base::Context&, const pb::Response&) override { return {}; }
  base::Result<pb::SendQueueMessageResult> SendQueueMessage(const base::Context&, const pb::QueueMessage&) override {
    return pb::SendQueueMessageResult();
  }
  base::Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(const base::Context&,
                                                                      const pb::QueueMessagesBatchRequest&) override {
    return pb::QueueMessagesBatchResponse();
  }
  base::Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(const base::Context&,
                                                                      const pb::ReceiveQueueMessagesRequest&) override {
    return pb::ReceiveQueueMessagesResponse();
  }
  base::Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(const base::Context&,
                                                                    const pb::AckAllQueueMessagesRequest&) override {
    return pb::AckAllQueueMessagesResponse();
  }
  // The queue is ignored, so a subscriber gets no events. All subscriptions share the key "k",
  // which does no harm because DeleteClient ignores its arguments.
  base::Result<std::string> SubscribeEvents(const base::Context&, const pb::Subscribe&, EventQueuePtr) override {
    return std::string("k");
  }
  base::Result<std::string> SubscribeEventsStore(const base::Context&, const pb::Subscribe&, EventQueuePtr) override {
    return std::string("k");
  }
  base::Result<std::string> SubscribeToCommands(const base::Context&, const pb::Subscribe&, RequestQueuePtr) override {
    return std::string("k");
  }
  base::Result<std::string> SubscribeToQueries(const base::Context&, const pb::Subscribe&, RequestQueuePtr) override {
    return std::string("k");
  }
  base::Error DeleteClient(const std::string&, bool) override { return {}; }
};

// The redirection is added at the end of cmd and so covers only its last command; callers pass a
// single one.
std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Over mutual TLS: the methods' codes, then readiness after the broker
// turns not ready; TLS 1.1 is refused.
TEST(ApiNode, GrpcCodesOverMutualTLSAndReadiness) {
  const std::filesystem::path mods = TORVAN_API_DIR "/../node/node_modules";
  for (const char* pkg : {"@grpc/grpc-js", "@grpc/proto-loader", "jose"})
    if (!std::filesystem::exists(mods / pkg)) GTEST_SKIP() << "npm package " << pkg << " is not installed";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

  config::Config ac;
  ac.Authentication.Enable = true;
  ac.Authentication.JwtConfig->SignatureType = "hs256";
  ac.Authentication.JwtConfig->Key = "api-secret";
  auto [auth, err] = services::authentication::CreateAuthenticationService({}, ac);
  ASSERT_FALSE(err) << err.Text();
  t::Certs certs;
  ASSERT_TRUE(certs.ok);
  auto cfg = std::make_shared<config::Config>();
  cfg->Connectors.Grpc.Port = "0";
  cfg->Security.Cert->Filename = certs.server;
  cfg->Security.Key->Filename = certs.server_key;
  // With a CA set, the server asks clients for a certificate, hence the client pair in the tls
  // arguments below.
  cfg->Security.Ca->Filename = certs.ca;
  // Kept in a variable because the test turns this same broker not ready later, while the server
  // is running.
  auto broker = std::make_shared<t::FakeBroker>(true);
  Services s{cfg, broker, auth, nullptr, std::make_shared<QuietEngine>()};
  auto server = grpc::NewServer(s, *cfg);
  ASSERT_TRUE(server) << server.error().Text();
  const std::string port = std::to_string((*server)->BoundPort());
  // Ends in a space: the mode ("ready" or "notready") and then the tls paths are appended to it.
  const std::string node = "timeout 60 node '" TORVAN_API_DIR "/grpc_codes.js' 127.0.0.1:" + port +
                           " '" TORVAN_PROTO_FILE "' api-secret ";
  const std::string tls = " " + certs.ca + " " + certs.client + " " + certs.client_key;

  int status = 0;
  std::string out = Shell(node + "ready" + tls, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // In gRPC's numbering 13 is INTERNAL, 3 INVALID_ARGUMENT and 2 UNKNOWN.
  for (const char* line : {"ok request type code 13", "ok subscribe type code 13", "ok store client id code 3",
                           "ok empty batch code 2", "ok plain events get no result"})
    EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;

  // The shell accepts a redirection anywhere in a command, so a version option appended after
  // </dev/null still reaches openssl. The empty input keeps s_client from waiting for typed data.
  const std::string sclient = "timeout 20 openssl s_client -connect 127.0.0.1:" + port + " -cert " + certs.client +
                              " -key " + certs.client_key + " -CAfile " + certs.ca + " </dev/null";
  Shell(sclient + " -tls1_1", &status);
  // Any failure of the command would satisfy this, so the TLS 1.2 run below serves as the control
  // with the same arguments.
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a TLS 1.1 handshake succeeded";
  // The same handshake at TLS 1.2 goes through (the server then closes, as
  // it speaks only HTTP/2).
  out = Shell(sclient + " -tls1_2", &status);
  EXPECT_NE(out.find("TLSv1.2"), std::string::npos) << out;

  // Must follow the "ready" run, whose calls need a ready broker.
  broker->Set(false);
  out = Shell(node + "notready" + tls, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // 14 is UNAVAILABLE. The second line pins the order of the checks: a bad token is reported as
  // such even while the broker is not ready.
  for (const char* line : {"ok not ready code 14", "ok token checked before readiness"})
    EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
}

}  // namespace
}  // namespace torvan::connectors
