// Parse speed of a 1,000-line configuration with nested blocks: the lexer and
// parser alone (plain and with tokens), and the whole file processing into
// Options.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "broker/server/vuzivo/conf/parse.h"
#include "broker/server/vuzivo/server/opts_parse.h"

namespace {

using namespace torvan::broker::server::vuzivo;

// About 1,000 lines: top-level keys, a cluster block with routes, an
// authorization block with users and nested permissions, and accounts.
std::string makeConfig() {
  // The loops below stop on the running line count, not on a number of entries, so each call of
  // line must add exactly one line.
  std::string s;
  int lines = 0;
  auto line = [&](const std::string& l) {
    s += l;
    s += '\n';
    lines++;
  };
  line("# generated configuration");
  line("base_port: 4222");
  line("port: $base_port");
  line("host: \"0.0.0.0\"");
  line("max_payload: 1MB");
  line("max_pending: 64MB");
  line("ping_interval: \"2m\"");
  line("write_deadline: \"2s\"");
  line("cluster {");
  line("  listen: \"0.0.0.0:6222\"");
  line("  routes: [");
  // 11 lines come before the routes, so these 50 bring the count to 61.
  for (int i = 0; i < 50; i++) line(fmt::format("    rivu://node-{}.cluster.local:6222", i));
  line("  ]");
  line("}");
  line("authorization {");
  line("  timeout: 2");
  line("  default_permissions {");
  line("    publish { allow: [\"pub.>\"], deny: [\"pub.secret.>\"] }");
  line("    subscribe: [\"sub.>\", \"_INBOX.>\"]");
  line("  }");
  line("  users: [");
  // Starts at 70 lines and adds three per user, reaching 640 after 190 users.
  for (int i = 0; lines < 640; i++) {
    line(fmt::format("    {{ user: \"user{}\", password: \"pass{}\"", i, i));
    // The adjacent literals join into one line, and the doubled braces come out of fmt as single
    // ones.
    line(fmt::format("      permissions {{ publish: [\"svc.{}.>\", \"log.{}\"], subscribe {{ allow: [\"svc.{}.*\"] }}, "
                     "allow_responses: {{ max: 5, ttl: \"30s\" }} }}",
                     i, i, i));
    line("    }");
  }
  line("  ]");
  line("}");
  line("accounts {");
  // Starts at 643 lines and adds three per account: 118 accounts give 997, and the closing brace
  // makes 998.
  for (int i = 0; lines < 995; i++) {
    line(fmt::format("  ACC{} {{", i));
    line(fmt::format("    users: [ {{ user: \"acc{}\", password: \"p\" }} ]", i));
    line("  }");
  }
  line("}");
  return s;
}

const std::string& config() {
  static const std::string c = makeConfig();
  return c;
}

void BM_ParsePlain(benchmark::State& state) {
  for (auto _ : state) {
    auto m = conf::Parse(config());
    if (!m) state.SkipWithError(m.error().Text().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * config().size()));
}
BENCHMARK(BM_ParsePlain);

void BM_ParseWithTokens(benchmark::State& state) {
  for (auto _ : state) {
    // The text comes from memory; this benchmark writes no file of that name.
    auto m = conf::ParseWithChecks(config(), "bench.conf");
    if (!m) state.SkipWithError(m.error().Text().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * config().size()));
}
BENCHMARK(BM_ParseWithTokens);

void BM_ProcessConfigFile(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "confbenchXXXXXX").string();
  // mkdtemp replaces the X's in place, which is why the template is a writable string.
  std::string dir = mkdtemp(tmpl.data());
  std::string path = dir + "/bench.conf";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the loop reads it.
  std::ofstream(path) << config();
  for (auto _ : state) {
    // Fresh options and error list per iteration, so nothing carries over from the last pass;
    // making and freeing them is timed.
    server::Options o;
    server::processConfigErr pe;
    auto err = server::processConfigFile(o, path, pe);
    // Failure shows in two ways, as the returned error or as entries gathered in pe; the returned
    // one is reported first.
    if (err || !pe.errors.empty()) {
      state.SkipWithError(err ? err.Text().c_str() : pe.Error().c_str());
      // Leaves the loop rather than the function, so the directory is still removed below.
      break;
    }
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * config().size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_ProcessConfigFile);

}  // namespace

BENCHMARK_MAIN();
