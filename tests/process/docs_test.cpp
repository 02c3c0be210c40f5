// The examples of docs/api.md run against a real torvan: every `sh` block
// followed by a `json` block is run in the document's order, and its output
// must be the JSON shown ("…" stands for any value).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/timer.h"
#include "proc.h"

namespace {

namespace fs = std::filesystem;
using torvan::testing::FreePorts;
using torvan::testing::Proc;
using torvan::testing::Shell;

// Turns the API reference into a test. The Markdown is cut into command and answer pairs, one
// server process is started on free ports with a config written to a temporary directory, and each
// command goes through the shell with the documented addresses rewritten to those ports. The
// answer shown and the real output are both parsed as JSON and compared recursively. The examples
// share that one process, so a later command sees whatever earlier ones changed.
struct Example {
  int line = 0;
  std::string command;
  std::string answer;
};

// The (sh, json) pairs of a Markdown text, in order.
std::vector<Example> Examples(const std::string& text) {
  std::vector<Example> out;
  std::istringstream in(text);
  std::string line, block, lang;
  int n = 0, start = 0;
  bool inside = false;
  std::optional<Example> pending;
  while (std::getline(in, line)) {
    n++;
    if (!line.starts_with("```")) {
      if (inside) block += line + "\n";
      else if (!line.empty()) pending.reset();  // an answer follows its command directly
      continue;
    }
    if (!inside) {
      inside = true;
      lang = line.substr(3);
      block.clear();
      start = n;
      continue;
    }
    inside = false;
    if (lang == "sh") {
      // The line kept is that of the opening fence, which failure messages cite. A second sh block
      // before a json one replaces the first, whose command then never runs.
      pending = Example{start, block, ""};
    } else if (lang == "json" && pending) {
      pending->answer = block;
      out.push_back(*pending);
      pending.reset();
    }
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end.
void Replace(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Whether `got` has exactly the shape and values of `want`, "…" matching
// any value; `why` says where it differs.
bool Matches(const nlohmann::json& want, const nlohmann::json& got, const std::string& path, std::string& why) {
  // Tested before the types, so the wildcard also accepts null, an array or an object. The key
  // itself must still be present.
  if (want.is_string() && want.get<std::string>() == "…") return true;
  if (want.is_object()) {
    if (!got.is_object()) return why = path + ": not an object", false;
    for (auto& [k, v] : want.items()) {
      if (!got.contains(k)) return why = path + "." + k + ": missing", false;
      if (!Matches(v, got[k], path + "." + k, why)) return false;
    }
    // Second pass, for keys the document leaves out: {"a":1} against {"a":1,"b":2} fails with ".b:
    // not documented".
    for (auto& [k, v] : got.items())
      if (!want.contains(k)) return why = path + "." + k + ": not documented", false;
    return true;
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() != want.size()) return why = path + ": another array", false;
    for (size_t i = 0; i < want.size(); i++)
      if (!Matches(want[i], got[i], path + "[" + std::to_string(i) + "]", why)) return false;
    return true;
  }
  if (want != got) return why = path + ": " + got.dump() + " in place of " + want.dump(), false;
  return true;
}

TEST(ApiReference, EveryExampleAnswersAsDocumented) {
  const char* src = std::getenv("TORVAN_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream doc(fs::path(src) / "docs" / "api.md");
  ASSERT_TRUE(doc) << "docs/api.md";
  std::stringstream text;
  text << doc.rdbuf();
  std::vector<Example> examples = Examples(text.str());
  // A floor on the count, so that a parser finding few or no pairs fails here instead of passing
  // with an empty loop.
  ASSERT_GE(examples.size(), 10u);

  fs::path dir = fs::temp_directory_path() / ("torvan-docs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<int> ports = FreePorts(5);
  const std::string rest = std::to_string(ports[0]), api = std::to_string(ports[3]);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the process starts.
  std::ofstream(dir / "config.yaml") << "Api:\n  Port: " << api << "\n  MetricsPort: " << ports[4]
                                     << "\nBroker:\n  MonitoringPort: " << ports[2] << "\nConnectors:\n  Grpc:\n    Port: \""
                                     << ports[1] << "\"\n  Rest:\n    Port: \"" << rest << "\"\n";
  Proc p(dir, {}, {});
  ASSERT_TRUE(p.WaitFor("routing service loaded")) << p.err();
  // Until the REST server answers.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + rest + "/ping") != "200") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << p.err();
    p.Pump(std::chrono::milliseconds(50));
  }
  for (auto& e : examples) {
    std::string cmd = e.command;
    Replace(cmd, "localhost:9090", "127.0.0.1:" + rest);
    Replace(cmd, "localhost:8080", "127.0.0.1:" + api);
    std::string out = Shell(cmd);
    auto want = nlohmann::json::parse(e.answer, nullptr, false);
    ASSERT_FALSE(want.is_discarded()) << "docs/api.md:" << e.line << ": the answer shown is not JSON";
    auto got = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << "docs/api.md:" << e.line << ": " << out;
    std::string why;
    // Not fatal, unlike the parse checks above, so one wrong answer does not hide the ones after
    // it.
    EXPECT_TRUE(Matches(want, got, "", why)) << "docs/api.md:" << e.line << ": " << why << "\n" << out;
    p.Pump(std::chrono::milliseconds(0));
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  fs::remove_all(dir);
}

}  // namespace
