// The management API on a free port in process, with a broker supervisor
// that never started, driven by curl and jq.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/web/web.h"
#include "services/api/assets.h"
#include "services/api/server.h"
#include "services/broker/broker.h"

namespace torvan::services::api {
namespace {

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }

int FreePort() { return *config::getFreePort(); }

class ApiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("curl") || !Have("jq")) GTEST_SKIP() << "curl or jq missing";
    cfg_ = std::make_shared<config::Config>(config::GetDefaultConfig());
    cfg_->Host = "api-test";
    cfg_->Api.Port = FreePort();
    broker_ = broker::Service::New(cfg_);  // never started: neither healthy nor ready
    auto s = CreateApiServer(base::Context::Background(), broker_, cfg_);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    url_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override {
    if (server_) server_->Close();
  }
  // curl with `args` before the URL of `path`.
  std::string Curl(const std::string& args, const std::string& path) {
    return Shell("curl -s --path-as-is " + args + " '" + url_ + path + "'");
  }
  // "<status> <redirect>" of a GET.
  std::string Status(const std::string& path, const std::string& args = "") {
    return Curl("-o /dev/null -w '%{http_code} %{redirect_url}' " + args, path);
  }

  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<broker::Service> broker_;
  std::shared_ptr<Server> server_;
  std::string url_;
};

TEST_F(ApiServer, HealthAndReadinessBeforeTheBroker) {
  EXPECT_EQ(Curl("-w ' %{http_code}'", "/health"), "not healthy 500");
  EXPECT_EQ(Curl("-w ' %{http_code}'", "/ready"),
            "{\"is_healthy\":false,\"is_ready\":false,\"current_leadership_role\":\"follower\"}\n 500");
  EXPECT_EQ(Curl("", "/ready?pretty"),
            "{\n  \"is_healthy\": false,\n  \"is_ready\": false,\n  \"current_leadership_role\": \"follower\"\n}\n");
}

TEST_F(ApiServer, RedirectsAndNotFound) {
  struct Case {
    std::string method, path, status, body;
  } cases[] = {
      {"GET", "/dashboard", "301 " + url_ + "/dashboard/", ""},
      {"GET", "/dashboardx", "301 " + url_ + "/dashboard", ""},
      {"GET", "/dash-anything", "301 " + url_ + "/dashboard", ""},
      {"GET", "/cqrs/unknown", "301 " + url_ + "/cqrs", ""},
      {"GET", "/queues/nothing/here", "301 " + url_ + "/queues", ""},
      {"GET", "/pubsub/Channel", "301 " + url_ + "/pubsub/Channel/", ""},
      {"GET", "/nothing", "404 ", "code=404, message=Not Found"},
      {"POST", "/health", "404 ", "code=405, message=Method Not Allowed"},
      {"POST", "/nothing", "404 ", "code=405, message=Method Not Allowed"},
      {"GET", "/%zz", "404 ", "failed to unescape path variable: invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Status(c.path, "-X " + c.method), c.status) << c.method << " " << c.path;
    if (!c.body.empty()) EXPECT_EQ(Curl("-X " + c.method, c.path), c.body) << c.path;
  }
  EXPECT_NE(Curl("", "/dashboard/").find("<title>torvan</title>"), std::string::npos);
}

TEST_F(ApiServer, GatedRoutesAnswerTheEnvelopeByteForByte) {
  const std::string want = "{\n\t\"error\": true,\n\t\"error_string\": \"api service not ready\",\n\t\"data\": null\n}\n";
  EXPECT_EQ(Curl("-w '%{http_code} %{content_type}'", "/api/snapshot"), want + "200 application/json; charset=UTF-8");
  EXPECT_EQ(Curl("-X POST -H 'Content-Type: application/json' -d '{}'", "/api/request"), want);
  // A WebSocket feed is not upgraded while gated.
  EXPECT_EQ(Curl("-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
                 "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -w '%{http_code}'",
                 "/api/subscribe/pubsub"),
            want + "200");
  server_->SetReady();
  EXPECT_TRUE(server_->Ready());
}

TEST_F(ApiServer, GzipOnlyUnderStats) {
  const std::string gz = "-H 'Accept-Encoding: gzip' -o /dev/null -w '%{content_type}|' -D - ";
  EXPECT_NE(Curl(gz, "/v1/stats/clients").find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_NE(Curl(gz, "/v1/stats/channels").find("Content-Encoding: gzip"), std::string::npos);
  for (const char* p : {"/health", "/config", "/billing", "/metrics", "/dashboard/", "/ready"})
    EXPECT_EQ(Curl(gz, p).find("Content-Encoding"), std::string::npos) << p;
  EXPECT_EQ(Curl("-D - -o /dev/null", "/v1/stats/clients").find("Content-Encoding"), std::string::npos)
      << "only for clients that take it";
  // The compressed answer is the envelope: no clients, zero sums.
  EXPECT_EQ(Shell("curl -s -H 'Accept-Encoding: gzip' '" + url_ +
                "/v1/stats/clients' | gunzip | jq -c '[.error, .data.Host, .data.TotalClients, .data.TotalMessages, "
                ".data.TotalErrors, .data.TotalVolume, .data.Clients]'"),
            "[false,\"api-test\",0,0,0,0,[]]\n");
  EXPECT_EQ(Shell("curl -s '" + url_ + "/v1/stats/channels' | jq -c '[.data.Channels, .data.Summery]'"), "[[],[]]\n");
}

TEST_F(ApiServer, FilesWithETagsAndRanges) {
  std::string head = Curl("-D - -o /dev/null", "/index.html");
  auto at = head.find("ETag: ");
  ASSERT_NE(at, std::string::npos) << head;
  std::string etag = head.substr(at + 6, head.find('\r', at) - at - 6);
  EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_EQ(Status("/index.html", "-H 'If-None-Match: " + etag + "'"), "304 ");
  EXPECT_EQ(Status("/index.html", "-H 'If-None-Match: \"other\"'"), "200 ");
  EXPECT_EQ(Curl("-H 'Range: bytes=0-14' -w ' %{http_code}'", "/index.html"), "<!DOCTYPE html> 206");
  EXPECT_NE(Curl("-H 'Range: bytes=-5' -D -", "/index.html").find("Content-Range: bytes "), std::string::npos);
  EXPECT_EQ(Status("/index.html", "-H 'Range: bytes=999999-'"), "416 ");
  EXPECT_NE(Curl("-D - -o /dev/null", "/torvan-icon.png").find("Content-Type: image/png"), std::string::npos);
  // Escaped dots and slashes stay inside the set.
  for (const char* p : {"/%2e%2e/%2e%2e/etc/passwd", "/..%2f..%2fetc%2fpasswd", "/../../etc/passwd",
                        "/_nuxt/%2e%2e/%2e%2e/%2e%2e/etc/hostname", "//etc/passwd"}) {
    std::string body = Curl("", p);
    EXPECT_EQ(body.find("root:"), std::string::npos) << p;
    EXPECT_EQ(Status(p), "404 ") << p;
  }
  EXPECT_EQ(Status("/%2e%2e/index.html"), "200 ") << "cleaned onto the set's own root";
}

TEST_F(ApiServer, CorsAnyOriginWithoutCredentials) {
  std::string pre = Curl("-X OPTIONS -H 'Origin: http://elsewhere' -H 'Access-Control-Request-Method: POST' "
                         "-H 'Access-Control-Request-Headers: X-A' -D - -o /dev/null",
                         "/v1/stats/clients");
  EXPECT_NE(pre.find("HTTP/1.1 204"), std::string::npos) << pre;
  EXPECT_NE(pre.find("Access-Control-Allow-Origin: *"), std::string::npos) << pre;
  EXPECT_NE(pre.find("Access-Control-Allow-Methods: GET,HEAD,PUT,PATCH,POST,DELETE"), std::string::npos) << pre;
  EXPECT_NE(pre.find("Access-Control-Allow-Headers: X-A"), std::string::npos) << pre;
  EXPECT_EQ(pre.find("Credentials"), std::string::npos) << pre;
  EXPECT_NE(Curl("-H 'Origin: http://elsewhere' -D - -o /dev/null", "/health").find("Access-Control-Allow-Origin: *"),
            std::string::npos);
}

TEST_F(ApiServer, PrivilegedRoutesRefuseForeignOrigins) {
  const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
  auto post = [&](const std::string& origin) {
    return Shell("curl -s -X POST -d '{}' " + (origin.empty() ? std::string() : "-H 'Origin: " + origin + "' ") + "'" +
               url_ + "/api/request' | jq -r .error_string");
  };
  EXPECT_EQ(post("http://evil.example"), "origin not allowed\n");
  EXPECT_EQ(post("http://" + host + ".evil.example"), "origin not allowed\n");
  EXPECT_EQ(post("http://" + host), std::string(kNotReady) + "\n");
  EXPECT_EQ(post(""), std::string(kNotReady) + "\n");
  EXPECT_EQ(Shell("curl -s -H 'Origin: http://evil.example' '" + url_ + "/api/monitor?channel=a&kind=events' | jq -r "
                ".error_string"),
            "origin not allowed\n");
  // An unknown kind is refused by the monitor before any upgrade: an empty answer.
  EXPECT_EQ(Status("/api/monitor?channel=a&kind=nothing"), "200 ");
  EXPECT_EQ(Curl("", "/api/monitor?channel=a&kind=nothing"), "");
}

TEST_F(ApiServer, ConfigShowsTextOnlyForKnownKeys) {
  server_->Close();
  // A marker in every text key, the secrets included.
  std::vector<std::string> text_keys;
  for (const auto& k : config::AllKeys()) {
    void* f = k.field(*cfg_);
    if (k.type == config::KeyType::kString) {
      *static_cast<std::string*>(f) = std::string("MARK:") + k.path;
      text_keys.push_back(k.path);
    } else if (k.type == config::KeyType::kList) {
      *static_cast<std::vector<std::string>*>(f) = {std::string("MARK:") + k.path};
      text_keys.push_back(k.path);
    }
  }
  cfg_->Routing.Url = "http://user:MARK-secret@routes.example/table?token=MARK-tok&x=1";
  cfg_->Cluster.Routes = "rivu://a:MARK-one@h1:5228,rivu://MARK-two@h2:5228?jwt=MARK-jwt";
  auto s = CreateApiServer(base::Context::Background(), broker_, cfg_);
  ASSERT_TRUE(s) << s.error().Text();
  server_ = *s;
  url_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  for (const char* p : {"/config", "/api/config"}) {
    std::string body = Curl("", p);
    auto j = nlohmann::json::parse(body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << body;
    EXPECT_EQ(body.find("MARK-secret"), std::string::npos);
    EXPECT_EQ(body.find("MARK-one"), std::string::npos);
    EXPECT_EQ(j["Routing"]["Url"], "http://user:xxxxx@routes.example/table?token=xxxxx&x=1");
    EXPECT_EQ(j["Cluster"]["Routes"], "rivu://a:xxxxx@h1:5228,rivu://xxxxx@h2:5228?jwt=xxxxx");
    const std::set<std::string> shown = {
        "Host", "Log.FilePath", "Cluster.Name", "Store.StorePath", "Connectors.Grpc.Port", "Connectors.Rest.Port",
        "Connectors.Rest.Cors.AllowOrigins", "Connectors.Rest.Cors.AllowMethods", "Connectors.Rest.Cors.AllowHeaders",
        "Connectors.Rest.Cors.ExposeHeaders", "Notification.ReportChannelPrefix", "Authorization.FilePath",
        "Authentication.JwtConfig.FilePath", "Authentication.JwtConfig.SignatureType", "Routing.FilePath",
        "Security.Cert.Filename", "Security.Key.Filename", "Security.Ca.Filename", "Authorization.Url"};
    for (const auto& k : text_keys) {
      bool marked = body.find("\"MARK:" + k + "\"") != std::string::npos;
      EXPECT_EQ(marked, shown.contains(k)) << k;
    }
    for (const char* secret : {"Security.Key.Data", "Authentication.JwtConfig.Key", "Authentication.Config",
                               "ConfigData", "Authorization.PolicyData", "Routing.Data", "Security.Cert.Data"})
      EXPECT_EQ(body.find(std::string("MARK:") + secret), std::string::npos) << secret;
    EXPECT_EQ(body.find(cfg_->Broker.ClientToken), std::string::npos) << "the loopback token is no key";
    EXPECT_EQ(j["Authentication"]["jwtConfig"]["key"], "");
    EXPECT_TRUE(body.starts_with("{\n\t\"Host\""));
  }
}

// The view feed of a client that reads nothing and answers no ping (it
// sends no frame at all) is closed after the idle time, with the feed's
// reader, loop and close running side by side.
TEST_F(ApiServer, SilentViewFeedIsClosedWhenIdle) {
  server_->Close();
  cfg_->Connectors.Rest.IdleTimeout = 2;
  auto s = CreateApiServer(base::Context::Background(), broker_, cfg_);
  ASSERT_TRUE(s) << s.error().Text();
  server_ = *s;
  server_->SetReady();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string hello = "GET /api/connection HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
  std::string got;
  auto start = std::chrono::steady_clock::now();
  char buf[512];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  auto open = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  EXPECT_EQ(n, 0) << "closed by the server, not timed out here";
  EXPECT_GE(open, std::chrono::milliseconds(1500));
  EXPECT_LT(open, std::chrono::seconds(8));
}

TEST(ApiResponse, EncodingFailuresAndInvalidText) {
  pkg::web::Context c;
  Response(c).SetResponseBody(nlohmann::ordered_json{{"v", std::numeric_limits<double>::quiet_NaN()}}).Send();
  EXPECT_EQ(c.res.status, 200);
  EXPECT_EQ(c.res.body, "{\n\t\"error\": true,\n\t\"error_string\": \"json: unsupported value: NaN\",\n\t\"data\": null\n}\n");
  pkg::web::Context d;
  Response(d).SetResponseBody(nlohmann::ordered_json{{"v", std::string("a\xff") + "b"}}).Send();
  EXPECT_EQ(d.res.body, "{\n\t\"error\": false,\n\t\"error_string\": \"\",\n\t\"data\": {\n\t\t\"v\": \"a\xef\xbf\xbd" "b\"\n\t}\n}\n");
  std::string data;
  EXPECT_FALSE(Response::Unmarshal(d.res.body, &data));
  EXPECT_EQ(data, "{\"v\":\"a\xef\xbf\xbd" "b\"}");
  EXPECT_TRUE(d.store.contains("result"));
}

TEST(ApiPaths, Clean) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"}, {"/", "/"}, {"/a//b/", "/a/b"}, {"/../..", "/"}, {"/a/../../b", "/b"}, {"/./a/.", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(ApiServerStart, PortInUseIsTheError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  auto cfg = std::make_shared<config::Config>(config::GetDefaultConfig());
  cfg->Api.Port = ntohs(a.sin_port);
  auto s = CreateApiServer(base::Context::Background(), nullptr, cfg);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("Address already in use"), std::string::npos) << s.error().Text();
  ::close(fd);
}

}  // namespace
}  // namespace torvan::services::api
