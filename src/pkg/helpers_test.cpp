/*
 * Exercises the small helpers for ids, storage limits and HTTP reading against real system
 * facilities instead of mocks. The storage test works on files in a temporary directory, and the
 * HTTP tests talk over loopback to a one-connection server defined here. That server listens
 * before its constructor returns, so a test can send its request at once. Table-driven cases cover
 * the error paths, including that credentials in a URL stay out of error texts.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "base/go.h"
#include "pkg/client_id.h"
#include "pkg/http/http.h"
#include "pkg/storage/storage.h"
#include "pkg/uuid/uuid.h"

namespace torvan::pkg {
namespace {

namespace fs = std::filesystem;

TEST(UUID, VersionAndVariant) {
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
  static const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string u = uuid::New();
    ASSERT_TRUE(std::regex_match(u, shape)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ClientId, Prefix) {
  std::string a = AddClientIdPrefix("abc"), b = AddClientIdPrefix("abc");
  // 45 is 3 dashes, a 36-character id, 3 more dashes and the 3 characters of "abc".
  ASSERT_EQ(a.size(), 45u);
  EXPECT_EQ(a.substr(0, 3), "---");
  EXPECT_EQ(a.substr(39, 3), "---");
  EXPECT_EQ(a.substr(42), "abc");
  EXPECT_EQ(a.substr(3, 36).size(), 36u);
  EXPECT_NE(a, b);
}

TEST(Storage, DiskUsageAndCgroupFiles) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("storage-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto u = storage::GetDiskUsageOf(dir.string());
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_GT(u->total, 0);
  EXPECT_LE(u->available, u->total);
  auto missing = storage::GetDiskUsageOf((dir / "missing").string());
  ASSERT_FALSE(missing);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(missing.error().Text().rfind("error getting disk space information: ", 0), 0u);
  EXPECT_TRUE(missing.error().Cause());  // the system error stays attached

  struct Case {
    const char* content;
    bool ok;
    int64_t value;
  } cases[] = {{"9223372036854771712\n", true, 9223372036854771712}, {"1024\n", true, 1024},
               {"", false, 0}, {"abc\n", false, 0}, {"12", false, 0} /* last byte dropped: "1" */};
  for (const auto& c : cases) {
    // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
    // and the file closed before it is read back.
    std::ofstream(dir / "limit", std::ios::trunc) << c.content;
    auto v = storage::readCgroupFile((dir / "limit").string());
    // The reader drops the last byte whether or not it is a newline: "1024\n" gives 1024, but "12"
    // gives 1. This row is checked here and skips the general checks below.
    if (std::string_view(c.content) == "12") {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, 1);
      continue;
    }
    EXPECT_EQ(v.has_value(), c.ok) << c.content;
    if (c.ok) EXPECT_EQ(*v, c.value);
  }
  EXPECT_EQ(storage::GetMemoryLimit((dir / "nothing").string()), -1);
  fs::remove_all(dir);
}

// A one-shot HTTP server on a loopback port answering with a fixed response.
class OneShotServer {
 public:
  // The address keeps port 0, so the system picks a free port, and getsockname then reads it back
  // for url().
  explicit OneShotServer(std::string response) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    base::Go([this, response] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        char buf[4096];
        (void)::recv(c, buf, sizeof(buf), 0);
        (void)!::send(c, response.data(), response.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        ::close(c);
      }
      done_.Add(-1);
    });
    done_.Add(1);
  }
  // Shutting the socket down wakes a task still waiting in accept. The wait then gives it up to
  // five seconds to end, because it uses members of this object.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    done_.WaitUntil(base::DeadlineIn(std::chrono::seconds(5)));
  }
  std::string url(const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_) + "/rules";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  base::WaitGroup done_;
};

std::string Response(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(Http, GetTable) {
  struct Case {
    int status;
    std::string body;
    size_t max_body;
    bool ok;
    std::string want_in_error;
  } cases[] = {
      {200, R"({"a":1}   {"b":2})", 1024, true, ""},  // the first JSON value
      {500, R"({"a":1})", 1024, false, "unexpected status 500"},
      {404, "not found", 1024, false, "unexpected status 404"},
      {200, std::string(4096, 'x'), 100, false, "exceeds 100 bytes"},
      {200, "not json", 1024, false, "parse"},
  };
  for (const auto& c : cases) {
    // A new server for each case, since one accepts only a single connection.
    OneShotServer s(Response(c.status, c.body));
    nlohmann::json target;
    base::Error e = http::Get(base::Context::Background(), s.url("user:secret@"), target,
                              {.timeout = std::chrono::seconds(5), .max_body = c.max_body});
    EXPECT_EQ(!e, c.ok) << c.status << " " << e.Text();
    if (c.ok) EXPECT_EQ(target["a"], 1);
    else {
      EXPECT_NE(e.Text().find(c.want_in_error), std::string::npos) << e.Text();
      EXPECT_EQ(e.Text().find("secret"), std::string::npos) << e.Text();
    }
  }
}

TEST(Http, GetStringAndContext) {
  {
    OneShotServer s(Response(200, "metric 1\n"));
    auto r = http::GetString(base::Context::Background(), s.url(), {.timeout = std::chrono::seconds(5)});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "metric 1\n");
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so GetString returns at its first check and never tries the
  // address.
  cancel();
  auto r = http::GetString(ctx, "http://127.0.0.1:1/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace torvan::pkg
