/*
 * Tests policy decisions, service creation, the policy sources, reloading and the identity rules,
 * against real files and a local HTTP server. WithData builds a configuration, MustCreate turns it
 * into a service and Verdict reduces a decision to text that can be compared. Verdict goes
 * straight to Enforce, so the token and reply rules are covered only where a test calls Authorize.
 * The reload test depends on the controller's reload counter to know when a changed file has been
 * read.
 */
#include "services/authorization/authorization.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/timer.h"
#include "pkg/authentication/test_tokens.h"
#include "pkg/entities/errors.h"

namespace torvan::services::authorization {
namespace {

namespace t = pkg::authentication::testing;
namespace entities = pkg::entities;
using pkg::authorization::ControlRule;

// The defaults leave file and URL empty and the reload interval at zero, so a test names just the
// source it needs. An empty `data` is needed to reach the file, and an empty file to reach the
// URL.
config::Config WithData(const std::string& data, const std::string& file = "", const std::string& url = "",
                        int64_t reload = 0) {
  config::Config c;
  c.Authorization.Enable = true;
  c.Authorization.PolicyData = data;
  c.Authorization.FilePath = file;
  c.Authorization.Url = url;
  c.Authorization.AutoReload = reload;
  return c;
}

// EXPECT is used because ASSERT works only in functions returning void. The test goes on after a
// failure, which is possible because the service is returned even then.
std::shared_ptr<Service> MustCreate(const config::Config& c) {
  auto [s, err] = CreateAuthorizationService({}, c);
  EXPECT_FALSE(err) << err.Text();
  return s;
}

// The record is taken by value so that a temporary can be passed and still have an address for
// Enforce.
std::string Verdict(const Service& s, ControlRecord r) {
  auto e = s.Enforce(&r);
  return e ? e.Text() : "allowed";
}

const std::string kDenied = "Error 412: access denied to resource";

TEST(Enforce, AnchoredUnanchoredDenyAndActions) {
  // The last rule matches every command but sets neither Read nor Write, so it grants nothing; the
  // "commands" case below expects a refusal for that reason.
  auto s = MustCreate(WithData(R"([
    {"Events":true,"ClientID":"^app","Channel":"^orders$","Read":true,"Write":true},
    {"Queues":true,"ClientID":"reader","Channel":"jobs","Read":true},
    {"Queues":true,"ClientID":"writer","Channel":"jobs","Write":true},
    {"Commands":true,"ClientID":".*","Channel":".*"}])"));
  struct Case {
    ControlRecord r;
    std::string verdict;
  };
  for (const Case& c : std::vector<Case>{
           // Patterns match the whole value: "^app" is the client "app" alone.
           {{"events", "app", "orders", false, true}, "allowed"},
           {{"events", "app", "orders", true, false}, "allowed"},
           {{"events", "app-1", "orders", false, true}, kDenied},
           {{"events", "my-app", "orders", false, true}, kDenied},
           {{"events", "app", "orders-2", false, true}, kDenied},
           {{"queues", "reader", "jobs", true, false}, "allowed"},
           {{"queues", "my-reader", "all-jobs", true, false}, kDenied},
           {{"queues", "reader", "jobs", false, true}, kDenied},
           {{"queues", "writer", "jobs", true, false}, kDenied},
           {{"queues", "writer", "jobs", false, true}, "allowed"},
           {{"commands", "x", "y", false, true}, kDenied},
           {{"", "app", "orders", true, false}, kDenied},
       })
    EXPECT_EQ(Verdict(*s, c.r), c.verdict) << c.r.Rule();
  // A record with every field empty yields an evaluation error, not a plain refusal. Calling rfind
  // with position 0 tests for a prefix, leaving the rest of the message open.
  auto other = Verdict(*s, ControlRecord{});
  EXPECT_EQ(other.rfind("error on enforce parameters: ", 0), 0u) << other;
  EXPECT_EQ(s->Enforce(nullptr), entities::ErrInvalidAccessParameters);
}

TEST(Create, FailuresLeaveNoController) {
  // `err` is the expected beginning of the message, since the JSON, regex and file errors continue
  // with details that the test does not fix.
  struct Case {
    const char* name;
    config::Config cfg;
    std::string err;
  };
  std::vector<Case> cases;
  cases.push_back({"no source", WithData(""), "Error 413: invalid or no authorization provider found"});
  cases.push_back({"bad json", WithData("[{"), "error unmarshaling access control list file: json: "});
  cases.push_back({"empty", WithData("[]"), "access control list validation error: empty access control list"});
  // Both rules are the same in every field, and one repeated rule is enough to fail the whole
  // load.
  cases.push_back({"duplicate",
                   WithData(R"([{"Events":true,"ClientID":"a","Channel":"b","Read":true,"Write":true},
                                {"Events":true,"ClientID":"a","Channel":"b","Read":true,"Write":true}])"),
                   "rule events,a,b,.* was not added"});
  cases.push_back({"blank", WithData(R"([{"Events":true,"ClientID":"my app","Channel":"b","Read":true}])"),
                   "error at line 0, worng csv line format: events,my app,b,read"});
  cases.push_back({"regex", WithData(R"([{"Events":true,"ClientID":"a(","Channel":"b","Read":true}])"),
                   "access control list validation error: error on rule: 0, error: invalid clinet_id regular expression, error: "});
  cases.push_back({"missing file", WithData("", "/nonexistent/acl.json"), "error loading access contorl list file: open /nonexistent/acl.json"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, err] = CreateAuthorizationService({}, c.cfg);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(err.Text().substr(0, c.err.size()), c.err) << err.Text();
    EXPECT_FALSE(s->HasController());
    // The record is well formed, so the error below can come only from the absent controller.
    // Enforce and Authorize each check for that themselves, and both have to refuse.
    ControlRecord r{"events", "a", "b", true, false};
    EXPECT_EQ(s->Enforce(&r), entities::ErrNoEnforcer);
    EXPECT_EQ(s->Authorize(r, {}), entities::ErrNoEnforcer);
  }
}

const std::string kAcl = R"([{"Events":true,"ClientID":"^a$","Channel":".*","Read":true,"Write":true}])";
const std::string kAclB = R"([{"Events":true,"ClientID":"^b$","Channel":".*","Read":true,"Write":true}])";

// `python3 -m http.server` serving a directory, for the scope's life.
struct HttpServer {
  FILE* proc = nullptr;
  int pid = 0, port = 0;
  explicit HttpServer(const std::string& dir) {
    // The shell prints its own process id and then exec replaces it with python3 under the same
    // id, so the number read is the one to signal. Port 0 lets the system choose a free port, and
    // -u makes python3 write its banner at once instead of holding it in a buffer for the pipe.
    std::string cmd = "cd '" + dir + "' && echo $$ && exec python3 -u -m http.server 0 --bind 127.0.0.1 2>/dev/null";
    proc = popen(cmd.c_str(), "r");
    // The order of the reads follows the command: first the process id, then the banner with the
    // port. If python3 does not start, `port` stays 0, which the test checks.
    char line[256];
    if (proc && std::fgets(line, sizeof line, proc)) pid = std::atoi(line);
    if (proc && std::fgets(line, sizeof line, proc)) std::sscanf(line, "Serving HTTP on %*s port %d", &port);
  }
  ~HttpServer() {
    // The signal has to come before pclose, which waits for the process to end and would otherwise
    // hang on a running server.
    if (pid) kill(pid, SIGTERM);
    if (proc) pclose(proc);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + path; }
};

TEST(Sources, FileAndUrl) {
  t::TempDir dir;
  t::WriteAll(dir.path / "acl.json", kAcl);
  // base64 of kAcl
  t::WriteAll(dir.path / "acl.b64",
              "W3siRXZlbnRzIjp0cnVlLCJDbGllbnRJRCI6Il5hJCIsIkNoYW5uZWwiOiIuKiIsIlJlYWQiOnRy\ndWUsIldyaXRlIjp0cnVlfV0=\n");
  ControlRecord a{"events", "a", "x", false, true};
  // Both files hold the same list, once as plain JSON and once as base64 with a line break inside,
  // so the verdicts must agree.
  for (auto f : {"acl.json", "acl.b64"}) {
    auto s = MustCreate(WithData("", dir.file(f)));
    EXPECT_EQ(Verdict(*s, a), "allowed") << f;
  }
  // The inline list allows only client "b" and the file only client "a", so a refusal for "a"
  // shows which source was used.
  EXPECT_EQ(Verdict(*MustCreate(WithData(kAclB, dir.file("acl.json"))), a), kDenied) << "inline data comes first";

  HttpServer web(dir.path.string());
  ASSERT_NE(web.port, 0) << "python3 -m http.server did not start";
  EXPECT_EQ(Verdict(*MustCreate(WithData("", "", web.Url("acl.json"))), a), "allowed");
  auto [missing, err] = CreateAuthorizationService({}, WithData("", "", web.Url("none.json")));
  EXPECT_NE(err.Text().find("unexpected status 404"), std::string::npos) << err.Text();
  auto [b64, err2] = CreateAuthorizationService({}, WithData("", "", web.Url("acl.b64")));
  EXPECT_TRUE(err2) << "a URL serves plain JSON only";
}

TEST(Reload, ChangedFileTakesEffectBrokenOneIsIgnored) {
  t::TempDir dir;
  std::string path = dir.file("acl.json");
  t::WriteAll(path, kAcl);
  // The last argument reloads the file every second.
  auto s = MustCreate(WithData("", path, "", 1));
  ControlRecord a{"events", "a", "x", false, true};
  ControlRecord b{"events", "b", "x", false, true};
  ASSERT_EQ(Verdict(*s, a), "allowed");
  ASSERT_EQ(Verdict(*s, b), kDenied);

  // Polls up to 100 times at 50 ms, about 5 seconds, which leaves room for the two one-second
  // reloads awaited below. The count is read again after the loop, so a timeout returns false.
  auto wait_reloads = [&](uint64_t n) {
    for (int i = 0; i < 100 && s->controller()->Reloads() < n; ++i) base::SleepFor(std::chrono::milliseconds(50));
    return s->controller()->Reloads() >= n;
  };
  uint64_t r0 = s->controller()->Reloads();
  t::WriteAll(path, kAclB);
  // One more reload would not be enough: it may have read the old file before the write. If r0 is
  // 3, reload 4 can still carry the old list, while reload 5 begins after the write.
  ASSERT_TRUE(wait_reloads(r0 + 2));  // a whole reload after the write
  EXPECT_EQ(Verdict(*s, b), "allowed");
  EXPECT_EQ(Verdict(*s, a), kDenied);

  uint64_t r1 = s->controller()->Reloads();
  t::WriteAll(path, "[{\"Events\":true,");
  // The counter has to rise for failed loads too, or this wait would time out on the broken file.
  ASSERT_TRUE(wait_reloads(r1 + 2));
  EXPECT_EQ(Verdict(*s, b), "allowed") << "the policy in force stays";
  s->Close();
}

TEST(Authorize, IdentityAndReplies) {
  // No rule covers "responses", so a reply that is allowed below shows that the decision was made
  // without asking the list.
  auto s = MustCreate(WithData(R"([
    {"Events":true,"EventsStore":true,"ClientID":".*","Channel":".*","Read":true,"Write":true}])"));
  authentication::Claims app{"", {.Subject = "app"}};
  authentication::Claims nosub{"", {}};
  // Stands in for the server's knowledge of delivered requests: a channel under "_INBOX." counts
  // as a reply subject.
  auto replies = [](std::string_view ch) { return ch.starts_with("_INBOX."); };
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* name;
    ControlRecord r;
    const authentication::Claims* claims;
    std::string verdict;
  };
  // The same prefixed id appears under "events_store" and "events": it equals "app" only in the
  // first, because Authorize strips the prefix for that resource alone. In "bad prefix" the text
  // between the dashes is not a UUID, so the id stays whole and differs from "app".
  for (const Case& c : std::vector<Case>{
           {"no token", {"events", "anyone", "x", false, true}, nullptr, "allowed"},
           {"own id", {"events", "app", "x", false, true}, &app, "allowed"},
           {"another id", {"events", "app2", "x", false, true}, &app, kDenied},
           {"no sub", {"events", "", "x", false, true}, &nosub, kDenied},
           {"store prefix", {"events_store", "---" + uuid + "---app", "x", true, false}, &app, "allowed"},
           {"prefix elsewhere", {"events", "---" + uuid + "---app", "x", true, false}, &app, kDenied},
           {"bad prefix", {"events_store", "---not-a-uuid---app", "x", true, false}, &app, kDenied},
           {"reply", {"responses", "app", "_INBOX.abc", false, true}, &app, "allowed"},
           {"reply anonymous", {"responses", "r", "_INBOX.abc", false, true}, nullptr, "allowed"},
           {"not a reply subject", {"responses", "app", "orders", false, true}, &app, kDenied},
           {"reply as another", {"responses", "app2", "_INBOX.abc", false, true}, &app, kDenied},
       }) {
    base::Error e = s->Authorize(c.r, Caller{c.claims, replies});
    EXPECT_EQ(e ? e.Text() : "allowed", c.verdict) << c.name;
  }
  // With no callback, even a channel that looks like a reply subject is refused.
  EXPECT_EQ(s->Authorize({"responses", "app", "_INBOX.abc", false, true}, Caller{&app, nullptr}), entities::ErrAccessDenied);
  // The boundary case: an id of exactly 42 characters is all prefix and leaves an empty string.
  EXPECT_EQ(StripClientIdPrefix("---" + uuid + "---"), "");
}

}  // namespace
}  // namespace torvan::services::authorization
