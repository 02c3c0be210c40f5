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

std::string RunNode(int port, const std::string& ca, int* status) {
  std::string cmd = "timeout 60 node '" TORVAN_API_DIR "/grpc_api.js' 127.0.0.1:" + std::to_string(port) +
                    " '" TORVAN_PROTO_FILE "' api-secret " + ca + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST(ApiNode, GrpcClientPlainAndTLS) {
  const std::filesystem::path mods = TORVAN_API_DIR "/../node/node_modules";
  for (const char* pkg : {"@grpc/grpc-js", "@grpc/proto-loader", "grpc-js-reflection-client", "jose"})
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
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto cfg = std::make_shared<config::Config>();
    cfg->Connectors.Grpc.Port = "0";
    cfg->SetVersion("v-api");
    if (tls) {
      cfg->Security.Cert->Filename = certs.server;
      cfg->Security.Key->Filename = certs.server_key;
    }
    Services s{cfg, std::make_shared<t::FakeBroker>(true), auth, nullptr};
    auto server = grpc::NewServer(s, *cfg);
    ASSERT_TRUE(server) << server.error().Text();
    int status = 0;
    std::string out = RunNode((*server)->BoundPort(), tls ? certs.ca : "", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    for (const char* line : {"ok ping without token", "ok token missing", "ok scheme word refused",
                             "ok token accepted", "ok stream token missing", "ok reflection lists torvan.torvan"})
      EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
  }
}

}  // namespace
}  // namespace torvan::connectors
