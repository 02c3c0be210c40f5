/*
 * Tests the routing controller and its table sources through real files and a local HTTP server.
 * Most cases install a table whose single key expands to one marker destination, change the
 * source, reload, and look the key up again to see which table is in force. Reloads are driven by
 * hand with interval 0, except in the test of the reload task, which has to wait on the clock.
 */
#include "pkg/routing/controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/go.h"
#include "base/timer.h"
#include "pkg/http/testing.h"

namespace torvan::pkg::routing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The two tables differ only in their destination, so the result of one lookup tells which of them
// is installed.
const std::string kTableA = R"([{"Key":"^k$","Routes":"events:from-a"}])";
const std::string kTableB = R"([{"Key":"^k$","Routes":"events:from-b"}])";

// The events destinations that 'route:k' expands to.
std::vector<std::string> EventsOfK(const Controller& c) { return c.GetRoutes("route:k").RoutesMap.at("events"); }

// Polls every 2 ms until the condition holds or the limit passes. The condition is tested before
// the clock, so it runs at least once even with a zero limit.
template <class F>
bool Eventually(F cond, base::Duration limit = 10s) {
  auto end = base::DeadlineIn(limit);
  while (!cond()) {
    if (base::Now() > end) return false;
    base::SleepFor(2ms);
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string rather than
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "routing_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = (fs::path(path_) / name).string();
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // caller reloads the file.
    std::ofstream(p, std::ios::trunc) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Packs each three bytes into 24 bits and emits four 6-bit digits, highest first. One byte left
// over gives two digits and "==", two give three digits and "=". For example "M" (77) becomes 77
// << 16; its top six bits are 19, "T", and the next six are 16, "Q", giving "TQ==".
std::string Base64(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep bytes of 0x80 and above from being sign-extended into the
    // neighbouring digits.
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += a[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += "=";
  }
  return out;
}

TEST(Controller, NoSource) {
  // The 1s interval has no effect here: without a provider the controller is returned before a
  // reload task is started.
  auto c = NewRoutingController({}, nullptr, 1s);
  ASSERT_TRUE(c);
  Route r = (*c)->GetRoutes("a;route:k;events:e");
  EXPECT_EQ(r.RoutesMap.at(""), std::vector<std::string>{"a"});
  EXPECT_EQ(r.RoutesMap.at("routes"), std::vector<std::string>{"k"});
  EXPECT_EQ(r.RoutesMap.at("events"), std::vector<std::string>{"e"});
  EXPECT_FALSE((*c)->ReloadTable());
  EXPECT_TRUE((*c)->Table()->Entries().empty());
}

TEST(MemoryProvider, Base64OrPlainJSON) {
  // 41 bytes: its base64 ends in "=".
  const std::string table = R"([{"Key":"^k$","Routes":"events:x;a"}]   )";
  std::string b64 = Base64(table);
  ASSERT_EQ(b64.back(), '=');
  // The line break falls after 20 characters, between two groups of four, and must be skipped by
  // the decoder.
  std::string b64_lines = b64.substr(0, 20) + "\n" + b64.substr(20);
  for (const std::string& data : {table, b64, b64_lines}) {
    MemoryProvider p(data);
    ASSERT_FALSE(p.Load()) << data;
    ASSERT_EQ(p.GetData().size(), 1u);
    EXPECT_EQ(p.GetData()[0].Routes, "events:x;a");
  }
  // Without its "=" fill the text is not base64, and as JSON it fails.
  std::string unpadded = b64.substr(0, b64.find('='));
  MemoryProvider bad(unpadded);
  base::Error e = bad.Load();
  // rfind with position 0 can match only at the start, so this is a prefix test; the decoder's own
  // wording after it is left open.
  EXPECT_EQ(e.Text().rfind("error unmarshaling rouuting table data: ", 0), 0u) << e.Text();
  EXPECT_TRUE(bad.GetData().empty());

  // An empty list is a successful load, unlike the failed one above, although GetData returns no
  // entries in both cases.
  MemoryProvider empty("[]");
  EXPECT_FALSE(empty.Load());
  EXPECT_TRUE(empty.GetData().empty());
}

TEST(FileProvider, LoadErrors) {
  TempDir dir;
  // The first entry is valid and the second has an empty key. GetData staying empty shows that the
  // load is refused as a whole, not cut short at the bad entry.
  std::string path = dir.Write("t.json", R"([{"Key":"^a$","Routes":"events:a"},{"Key":"","Routes":"queues:q"}])");
  FileProvider p(path);
  EXPECT_EQ(p.Load().Text(),
            "validation error on routing table entry, key:  routes: queues:q, error: invalid routing table entry key, "
            "cannot be empty");
  EXPECT_TRUE(p.GetData().empty());

  dir.Write("t.json", "[{");
  EXPECT_EQ(p.Load().Text().rfind("error unmarshaling rouuting table file: ", 0), 0u);

  FileProvider missing(dir.path() + "/none.json");
  EXPECT_EQ(missing.Load().Text().rfind("error loading access route table data file: open ", 0), 0u);
  // The first load's error comes back without the "error on reload" prefix, which only ReloadTable
  // adds.
  auto c = NewRoutingController({}, std::make_shared<FileProvider>(dir.path() + "/none.json"), 0s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().rfind("error loading access route table data file: ", 0), 0u);  // unchanged
}

TEST(Controller, ReloadKeepsTheTableUntilTheSourceIsRepaired) {
  TempDir dir;
  std::string path = dir.Write("t.json", kTableA);
  auto c = NewRoutingController({}, std::make_shared<FileProvider>(path), 0s);
  ASSERT_TRUE(c);
  EXPECT_EQ(EventsOfK(**c), std::vector<std::string>{"from-a"});

  dir.Write("t.json", "not json");
  base::Error e = (*c)->ReloadTable();
  EXPECT_EQ(e.Text().rfind("error on reload routing table entries list: error unmarshaling rouuting table file: ", 0),
            0u)
      << e.Text();
  EXPECT_EQ(EventsOfK(**c), std::vector<std::string>{"from-a"});

  dir.Write("t.json", kTableB);
  EXPECT_FALSE((*c)->ReloadTable());
  EXPECT_EQ(EventsOfK(**c), std::vector<std::string>{"from-b"});
}

TEST(Controller, ReloadTask) {
  TempDir dir;
  std::string path = dir.Write("t.json", kTableA);
  auto [ctx, cancel] = base::WithCancel({});
  auto reloading = NewRoutingController(ctx, std::make_shared<FileProvider>(path), 10ms);
  // Shares the file and context of the other controller but has no reload task, so it serves as
  // the control for the check after the swap.
  auto fixed = NewRoutingController(ctx, std::make_shared<FileProvider>(path), 0s);
  ASSERT_TRUE(reloading && fixed);

  dir.Write("t.json", "[");
  base::SleepFor(60ms);  // several failed reloads
  EXPECT_EQ(EventsOfK(**reloading), std::vector<std::string>{"from-a"});

  dir.Write("t.json", kTableB);
  // The moment of the next reload is not fixed, so this polls. Once it holds, the file has been
  // reread by the task, and the unchanged result of the other controller means something.
  EXPECT_TRUE(Eventually([&] { return EventsOfK(**reloading) == std::vector<std::string>{"from-b"}; }));
  EXPECT_EQ(EventsOfK(**fixed), std::vector<std::string>{"from-a"});  // interval 0 never reloads

  cancel();
  // Gives a reload already under way time to finish before the file changes; the longer sleep
  // after the write then spans several intervals in which a live task would have picked up the new
  // table.
  base::SleepFor(30ms);
  dir.Write("t.json", kTableA);
  base::SleepFor(60ms);
  EXPECT_EQ(EventsOfK(**reloading), std::vector<std::string>{"from-b"});  // the task ended with its context
}

using pkg::http::testing::PythonServer;

TEST(WebServiceProvider, A404KeepsTheOldTable) {
  TempDir dir;
  dir.Write("table.json", kTableA);
  PythonServer server(dir.path());
  ASSERT_TRUE(server.ok());
  auto [ctx, cancel] = base::WithCancel({});
  auto c = NewRoutingController(ctx, std::make_shared<WebServiceProvider>(ctx, server.Url("table.json")), 0s);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(EventsOfK(**c), std::vector<std::string>{"from-a"});

  // With the file gone the server answers 404. The expected text carries two prefixes, the outer
  // from ReloadTable and the inner from the provider's Load.
  fs::remove(fs::path(dir.path()) / "table.json");
  base::Error e = (*c)->ReloadTable();
  EXPECT_EQ(e.Text().rfind("error on reload routing table entries list: error unmarshaling rouuting table data: ", 0),
            0u);
  EXPECT_NE(e.Text().find("404"), std::string::npos) << e.Text();
  EXPECT_EQ(EventsOfK(**c), std::vector<std::string>{"from-a"});

  dir.Write("table.json", kTableB);
  EXPECT_FALSE((*c)->ReloadTable());
  EXPECT_EQ(EventsOfK(**c), std::vector<std::string>{"from-b"});

  // Here the request succeeds but the body is not JSON, and it ends in the same error prefix as a
  // failed request.
  dir.Write("bad.json", "<html>oops</html>");
  WebServiceProvider bad(ctx, server.Url("bad.json"));
  EXPECT_EQ(bad.Load().Text().rfind("error unmarshaling rouuting table data: ", 0), 0u);
  cancel();
}

// Lookups from many tasks while tables are swapped; run under ThreadSanitizer.
TEST(Controller, LookupsDuringReloads) {
  TempDir dir;
  std::string path = dir.Write("t.json", kTableA);
  auto c = NewRoutingController({}, std::make_shared<FileProvider>(path), 0s);
  ASSERT_TRUE(c);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  base::WaitGroup wg;
  for (int i = 0; i < 4; i++) {
    // Counted before the task starts, so the wait below cannot find a zero count while tasks are
    // still to come.
    wg.Add(1);
    base::Go([&] {
      while (!stop.load()) {
        auto ev = EventsOfK(**c);
        // Each lookup must see one whole table: exactly one destination, from either A or B. An
        // empty, mixed or unexpanded result counts as bad.
        if (ev.size() != 1 || (ev[0] != "from-a" && ev[0] != "from-b")) bad++;
      }
      wg.Done();
    });
  }
  for (int i = 0; i < 50; i++) {
    // Even rounds write B and odd rounds A. As A is installed first, every round offers a table
    // different from the one before.
    dir.Write("t.json", i % 2 ? kTableA : kTableB);
    (void)(*c)->ReloadTable();
  }
  stop = true;
  // The tasks use this test's locals by reference, so they have to finish before it returns.
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(30s)));
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace torvan::pkg::routing
