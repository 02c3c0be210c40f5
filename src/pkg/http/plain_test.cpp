/*
 * Checks GetPlain against a local CannedServer, comparing the returned body or error text with
 * what is expected. The first test sends a table of raw responses through one server, covering
 * each way a body can be framed and the ways it can be cut or malformed, and also checks the
 * request that was sent. It ends with URLs that are refused outright. The second test covers a
 * wait that no response ends.
 */
#include <gtest/gtest.h>

#include "base/go.h"
#include "base/sync.h"
#include "base/timer.h"
#include "pkg/http/canned_server.h"
#include "pkg/http/http.h"

namespace torvan::pkg::http {
namespace {

using testing::CannedServer;

TEST(GetPlain, ResponseShapes) {
  CannedServer srv({.piece = 3});
  ASSERT_TRUE(srv.ok());
  struct Case {
    const char* name;
    std::string response;
    std::string body;   // when it succeeds
    std::string error;  // a part of the error text otherwise
    // The "long" cases set 4 against the five bytes of "hello", one byte over the limit.
    size_t max_body = 1024;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", ""},
      {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: v\r\n\r\n",
       "hello world", ""},
      {"until close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nto the end", "to the end", ""},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", ""},
      {"status", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "", "unexpected status 404"},
      {"long by length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", "response body exceeds 4 bytes", 4},
      {"long chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "",
       "response body exceeds 4 bytes", 4},
      {"long until close", "HTTP/1.1 200 OK\r\n\r\nhello", "", "response body exceeds 4 bytes", 4},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "",
       "malformed chunked body"},
      {"chunk without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", "",
       "malformed chunked body"},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "", "before the whole body"},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-", "", "before the response head"},
      {"no http", "SSH-2.0-x\r\n\r\n", "", "malformed status line"},
  };
  // The answer is set before each call and the request is taken after it, also for failing cases,
  // so each request is matched with its own case.
  for (const auto& c : cases) {
    srv.Answer(c.response);
    auto r = GetPlain(base::Context::Background(), srv.Url("/p?q=1"), {.max_body = c.max_body});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, c.body) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.name << ": " << r.error().Text();
      // rfind with position 0 matches only at the start, so this is a prefix test.
      EXPECT_EQ(r.error().Text().rfind("GET " + srv.Url("/p?q=1") + ": ", 0), 0u) << c.name << ": " << r.error().Text();
    }
    std::string req = srv.TakeRequest();
    EXPECT_EQ(req.rfind("GET /p?q=1 HTTP/1.1\r\nHost: " + srv.HostPort() + "\r\n", 0), 0u) << c.name << req;
  }
  // One URL for each refusal in ParseUrl: scheme, user information, empty host. They fail before
  // any connection is tried.
  for (std::string bad : {"https://127.0.0.1:1/", "http://user:pw@127.0.0.1:1/", "http:///x"})
    EXPECT_FALSE(GetPlain(base::Context::Background(), bad)) << bad;
}

// A page that never comes: the caller's context and the time limit each end
// the wait, with their own errors.
TEST(GetPlain, WaitEndsWithContextOrTimeLimit) {
  CannedServer srv({.hold = true});
  ASSERT_TRUE(srv.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels from another task, as this one is parked inside GetPlain by then.
  base::Go([cancel] {
    base::SleepFor(std::chrono::milliseconds(100));
    cancel();
  });
  auto t0 = base::Now();
  auto r = GetPlain(ctx, srv.Url("/"));
  ASSERT_FALSE(r);
  // The bare context error is expected here, without the "GET ..." prefix.
  EXPECT_EQ(r.error(), ctx.Err()) << r.error().Text();
  EXPECT_LT(base::Now() - t0, std::chrono::seconds(5));

  // The background context has not ended, so the connection's own timeout text comes through,
  // prefixed.
  auto late = GetPlain(base::Context::Background(), srv.Url("/"), {.timeout = std::chrono::milliseconds(100)});
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().Text().find("i/o timeout"), std::string::npos) << late.error().Text();
}

}  // namespace
}  // namespace torvan::pkg::http
