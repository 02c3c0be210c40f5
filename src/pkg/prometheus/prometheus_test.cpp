/*
 * Checks metric vectors, the registry, the text writer and the text parser, mostly by comparing
 * exact exposition text or by writing text and reading it back. Vector tests make series through
 * Add and Set, then compare what the different readers (Value, State, Table, Gather, WriteText)
 * report. Parser tests take a fixture apart field by field, walk a table of malformed inputs, and
 * hand text plus our samples as JSON to a Python script whose exit status is the verdict. The
 * concurrent tests start tasks that capture locals by reference, so they wait on the WaitGroup
 * before looking at results or returning.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/go.h"
#include "pkg/prometheus/expfmt.h"
#include "pkg/prometheus/registry.h"

namespace torvan::pkg::prometheus {
namespace {

// A path that cannot be opened gives an empty string, not an error, so a wrong folder shows up
// only in the caller's later checks.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The test's own folder in the source tree. CTest gives the tree's root;
// __FILE__ may be relative to some build directory (compiler caches make it so).
std::string SourceDir() {
  if (const char* root = std::getenv("TORVAN_SOURCE_DIR")) return std::string(root) + "/src/pkg/prometheus";
  std::string f = __FILE__;
  // Cuts the file name off at the last slash: "src/pkg/prometheus/prometheus_test.cpp" gives
  // "src/pkg/prometheus".
  return f.substr(0, f.rfind('/'));
}

// The table pins where plain digits give way to an exponent: 999999 stays plain but 1e6 becomes
// "1e+06", and 0.0001 stays plain but 1e-5 becomes "1e-05". 0.1 + 0.2 needs all seventeen digits,
// since any shorter text reads back as a different double.
TEST(FormatFloat, ShortestRoundTripText) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},         {5, "5"},
      {999999, "999999"}, {1e6, "1e+06"},
      {1.5e7, "1.5e+07"}, {1500000, "1.5e+06"},
      {1e-5, "1e-05"},  {0.0001, "0.0001"},
      {0.25, "0.25"},   {123456.7, "123456.7"},
      {1234567.5, "1.2345675e+06"}, {-2.5, "-2.5"},
      {100, "100"},     {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},  {1.7560473e+07, "1.7560473e+07"},
      {1e100, "1e+100"}, {5e-324, "5e-324"},
      {INFINITY, "+Inf"}, {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;

  // The fixed seed gives the same bit patterns on every run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; i++) {
    uint64_t bits = rng();
    double v;
    // Using raw random bits as a double reaches extreme exponents and both signs, which evenly
    // spread decimal numbers would hardly touch.
    std::memcpy(&v, &bits, sizeof v);
    // NaN never equals itself, so the comparison below would fail even after a correct round trip.
    if (std::isnan(v)) continue;
    double back = 0;
    ASSERT_TRUE(ParseFloat(FormatFloat(v), &back)) << FormatFloat(v);
    ASSERT_EQ(back, v) << FormatFloat(v);
  }
}

// Labels are declared as node, channel but written as channel, node, because output follows
// label-name order. Families are ordered by name too, so clients comes before messages although it
// is registered second.
TEST(Registry, ExpositionOfVectors) {
  Registry reg;
  auto c = NewCounterVec({"torvan", "messages", "count", "counts messages"}, {"node", "channel"});
  auto g = NewGaugeVec({"torvan", "clients", "count", "help with \\ and\nnewline"}, {"node", "channel"});
  // A base::Error is true when it carries a failure, so ASSERT_FALSE here means the call succeeded
  // and EXPECT_TRUE further down means it was refused.
  ASSERT_FALSE(reg.Register(c));
  ASSERT_FALSE(reg.Register(g));
  EXPECT_EQ(WriteText(reg.Gather()), "") << "vectors without series give no family";

  // This value holds a quote, a backslash and a newline, the three characters the expected text
  // shows escaped. The next two calls name one series, so it ends at 1 + 0.5 = 1.5.
  ASSERT_FALSE(c->Add({"n", "q\"1\\\n"}, 2));
  ASSERT_FALSE(c->Add({"n", "a"}, 1));
  ASSERT_FALSE(c->Add({"n", "a"}, 0.5));
  // An empty label value is a value like any other and is written as channel="".
  ASSERT_FALSE(g->Set({"n", ""}, -3));
  EXPECT_TRUE(c->Add({"n"}, 1)) << "wrong count of label values";
  EXPECT_TRUE(c->Set({"n", "a"}, 1)) << "a counter cannot be set";

  EXPECT_EQ(WriteText(reg.Gather()),
            "# HELP torvan_clients_count help with \\\\ and\\nnewline\n"
            "# TYPE torvan_clients_count gauge\n"
            "torvan_clients_count{channel=\"\",node=\"n\"} -3\n"
            "# HELP torvan_messages_count counts messages\n"
            "# TYPE torvan_messages_count counter\n"
            "torvan_messages_count{channel=\"a\",node=\"n\"} 1.5\n"
            "torvan_messages_count{channel=\"q\\\"1\\\\\\n\",node=\"n\"} 2\n");

  // The two paths differ inside: Gather copies each series into a MetricFamily first, while the
  // registry's own writer lets a vector append its lines directly.
  EXPECT_EQ(reg.WriteText(), WriteText(reg.Gather())) << "the direct writer gives the same text";

  // Type, help and labels all differ from the first vector; the shared full name alone makes
  // registration fail.
  auto dup = NewGaugeVec({"torvan", "messages", "count", "again"}, {"node"});
  EXPECT_TRUE(reg.Register(dup));
}

// Both pairs must match for a series to go, so the first call removes q1/send and q1/receive of
// type queues and leaves the events series and q2.
TEST(Registry, DeletePartialMatchAndCleaning) {
  auto v = NewGaugeVec({"", "", "g", "h"}, {"type", "side", "channel"});
  ASSERT_FALSE(v->Set({"queues", "send", "q1"}, 1));
  ASSERT_FALSE(v->Set({"queues", "receive", "q1"}, 2));
  ASSERT_FALSE(v->Set({"events", "send", "q1"}, 3));
  ASSERT_FALSE(v->Set({"queues", "send", "q2"}, 4));
  EXPECT_EQ(v->DeletePartialMatch({{"type", "queues"}, {"channel", "q1"}}), 2u);
  // A label name the vector does not have makes the whole match fail. If it were ignored, the
  // empty remainder would match every series.
  EXPECT_EQ(v->DeletePartialMatch({{"nolabel", "x"}}), 0u);
  EXPECT_EQ(v->SeriesCount(), 2u);
  EXPECT_EQ(v->Value({"events", "send", "q1"}), 3);
  EXPECT_EQ(v->Value({"queues", "send", "q2"}), 4);

  // A value that is not UTF-8 is cleaned; its clean form names the same series.
  std::string bad = "ch\xff\xfe-\xc3\x28";
  // The two adjacent bad bytes become one replacement character. The \xc3 wants a continuation
  // byte and gets "(", so it becomes a second one and the "(" is kept.
  ASSERT_FALSE(v->Set({"queues", "send", bad}, 7));
  ASSERT_FALSE(v->Set({"queues", "send", "ch\xEF\xBF\xBD-\xEF\xBF\xBD("}, 8));
  // Two series were left after the deletion and the dirty and clean spellings share a third, so
  // the count is 3 and not 4.
  EXPECT_EQ(v->SeriesCount(), 3u);
  std::string text = WriteText([&] {
    std::vector<MetricFamily> f;
    v->Collect(f);
    return f;
  }());
  EXPECT_NE(text.find("channel=\"ch\xEF\xBF\xBD-\xEF\xBF\xBD(\""), std::string::npos) << text;
  EXPECT_TRUE(ParseText(text).has_value());
}

// A series keeps its labels as one key in label-name order: labels given in
// another order come back under their own names, a value that begins a
// longer one sorts first, an empty value is kept, and the text, the families
// and the table list the series in the same order.
TEST(Registry, SeriesKeyOrderAndLabels) {
  Registry reg;
  // The declared order is the exact reverse of name order, so {"t", "b", "ab"} is stored as ab, b,
  // t and mixing up the two orders would show in the text.
  auto v = NewGaugeVec({"torvan", "k", "g", "h"}, {"type", "client_id", "channel"});
  ASSERT_FALSE(reg.Register(v));
  ASSERT_FALSE(v->Set({"t", "b", "ab"}, 1));
  ASSERT_FALSE(v->Set({"t", "b", "a"}, 2));
  ASSERT_FALSE(v->Set({"t", "", "a"}, 3));
  ASSERT_FALSE(v->Set({"t", "a", "a"}, 4));
  ASSERT_FALSE(v->Set({"", "b", "a"}, 5));
  const std::string want =
      "# HELP torvan_k_g h\n"
      "# TYPE torvan_k_g gauge\n"
      "torvan_k_g{channel=\"a\",client_id=\"\",type=\"t\"} 3\n"
      "torvan_k_g{channel=\"a\",client_id=\"a\",type=\"t\"} 4\n"
      "torvan_k_g{channel=\"a\",client_id=\"b\",type=\"\"} 5\n"
      "torvan_k_g{channel=\"a\",client_id=\"b\",type=\"t\"} 2\n"
      "torvan_k_g{channel=\"ab\",client_id=\"b\",type=\"t\"} 1\n";
  EXPECT_EQ(reg.WriteText(), want);
  EXPECT_EQ(WriteText(reg.Gather()), want);

  SeriesTable t;
  v->Table(t);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t.label_names, (std::vector<std::string>{"channel", "client_id", "type"}));
  // Arguments are the row and the label's place in name order: row 0 is the series with value 3,
  // and place 1 is client_id.
  EXPECT_EQ(t.label(0, 1), "");
  EXPECT_EQ(t.label(2, 2), "");
  EXPECT_EQ(t.label(4, 0), "ab");
  // The values are the numbers given at insertion, so this list reads as the order in which the
  // five series come out.
  EXPECT_EQ(t.values, (std::vector<double>{3, 4, 5, 2, 1}));

  EXPECT_EQ(v->Value({"t", "b", "a"}), 2);
  // Too few label values give no result instead of an error.
  EXPECT_EQ(v->Value({"t", "b"}), std::nullopt);
  // Matches the series with values 1 and 2, which differ in channel. The one holding 5 also has
  // client_id b but an empty type, so it stays.
  EXPECT_EQ(v->DeletePartialMatch({{"client_id", "b"}, {"type", "t"}}), 2u);
  // An empty match value means exactly the empty string, not "anything"; no channel here is empty.
  EXPECT_EQ(v->DeletePartialMatch({{"channel", ""}}), 0u);
  EXPECT_EQ(v->SeriesCount(), 3u);
  EXPECT_EQ(v->Value({"", "b", "a"}), 5);
}
// A read's state equals the previous one's exactly when no series was made
// or removed and no value moved; a table read gives the same state.
TEST(Registry, SeriesStateMovesWithEveryChange) {
  auto v = NewGaugeVec({"", "", "g", "h"}, {"channel"});
  struct Step {
    const char* what;
    std::function<void()> change;
    bool same;
  };
  // The steps run in order on one vector and build on each other, so moving or removing one
  // changes what the later ones test. Only the states at the reads are compared: a value that
  // moves away and returns between two reads counts as unchanged.
  const Step steps[] = {
      {"nothing", [] {}, true},
      {"a new series", [&] { (void)v->Set({"q1"}, 1); }, false},
      {"the same value set again", [&] { (void)v->Set({"q1"}, 1); }, true},
      {"a value moved", [&] { (void)v->Add({"q1"}, 1); }, false},
      {"another series", [&] { (void)v->Set({"q2"}, 0); }, false},
      {"a value moved and back", [&] {
         (void)v->Set({"q2"}, 5);
         (void)v->Set({"q2"}, 0);
       }, true},
      {"a series removed", [&] { v->DeletePartialMatch({{"channel", "q2"}}); }, false},
      {"a series made again at its old value", [&] { (void)v->Set({"q2"}, 0); }, false},
      {"a series replaced by one of the same value", [&] {
         // The new series holds the same 0 as the removed one, so the values alone may not tell
         // the states apart. The removal and the insertion each raise the generation, and that
         // makes them differ.
         v->DeletePartialMatch({{"channel", "q2"}});
         (void)v->Set({"q3"}, 0);
       }, false},
  };
  SeriesState before;
  v->State(before);
  for (const auto& st : steps) {
    st.change();
    // One state is read on its own and one together with the table; with no other task running
    // they must be equal.
    SeriesState now, tabled;
    v->State(now);
    SeriesTable t;
    v->Table(t, &tabled);
    EXPECT_EQ(now == before, st.same) << st.what;
    EXPECT_EQ(tabled, now) << st.what;
    // Each step is measured against the one before it, not against the empty vector.
    before = now;
  }
}

// A held series is the vector's series until it is removed; after that the
// holder's changes go nowhere, and a change through the vector makes it anew.
TEST(Registry, HeldSeriesFollowsItsSeriesUntilRemoved) {
  auto v = NewCounterVec({"", "", "c", "h"}, {"type", "channel"});
  SeriesHandle h;
  // A handle that was never filled holds no record and counts as not live.
  EXPECT_FALSE(h.Live());
  // The call adds 2 and also points h at the series, so the later h.Add(3) brings the vector's
  // value to 5 without passing any labels.
  ASSERT_FALSE(v->Add({"events", "q1"}, 2, &h));
  ASSERT_TRUE(h.Live());
  SeriesState before;
  v->State(before);
  h.Add(3);
  EXPECT_EQ(v->Value({"events", "q1"}), 5);
  SeriesState after;
  v->State(after);
  EXPECT_EQ(after.generation, before.generation) << "a change through the handle makes no series";

  SeriesHandle copy = h;  // a second holder of the same series
  v->DeletePartialMatch({{"channel", "q1"}});
  EXPECT_FALSE(h.Live());
  EXPECT_FALSE(copy.Live());
  // The addition lands in the detached record that h and copy still share; the vector no longer
  // finds it.
  h.Add(1);
  EXPECT_EQ(v->SeriesCount(), 0u) << "a stale handle's change makes nothing";
  // Adding through the vector makes a new record starting from zero and moves h to it, so the
  // value is 1. The copy keeps pointing at the removed record and stays dead.
  ASSERT_FALSE(v->Add({"events", "q1"}, 1, &h));
  EXPECT_TRUE(h.Live());
  EXPECT_FALSE(copy.Live());
  EXPECT_EQ(v->Value({"events", "q1"}), 1);

  // Gauges set through the handle; a counter is refused before anything is held.
  auto g = NewGaugeVec({"", "", "g", "h"}, {"channel"});
  SeriesHandle gh, ch;
  ASSERT_FALSE(g->Set({"q1"}, 7, &gh));
  gh.Set(9);
  EXPECT_EQ(g->Value({"q1"}), 9);
  // The refusal comes before any lookup, so neither a series nor a held reference results from it.
  EXPECT_TRUE(v->Set({"events", "q2"}, 1, &ch));
  EXPECT_FALSE(ch.Live());
  // A handle may outlive its vector: the record stays until the last holder.
  g.reset();
  EXPECT_FALSE(gh.Live());
  // Writes into memory that only gh still keeps allocated, which must be valid even though the
  // vector is gone.
  gh.Set(1);
}

// Holders changing their series while others remove and remake it (run
// under ThreadSanitizer).
TEST(Registry, HeldSeriesUnderConcurrentRemoval) {
  auto v = NewCounterVec({"", "", "c", "h"}, {"channel"});
  constexpr int kHolders = 4, kEach = 2000;
  // Counts the holders still working, so the remover keeps deleting until the last of them is
  // through.
  std::atomic<int> left{kHolders};
  base::WaitGroup wg;
  // The extra one is for the remover task.
  wg.Add(kHolders + 1);
  for (int i = 0; i < kHolders; i++) {
    base::Go([&] {
      SeriesHandle h;
      for (int k = 0; k < kEach; k++) {
        // The series may be removed between this check and the Add, and the addition then goes to
        // a detached record. Additions can therefore be lost from the vector, and only an upper
        // bound is checked at the end.
        if (h.Live()) {
          h.Add(1);
        } else {
          (void)v->Add({"q"}, 1, &h);
        }
      }
      left.fetch_sub(1);
      wg.Done();
    });
  }
  base::Go([&] {
    while (left.load() > 0) {
      v->DeletePartialMatch({{"channel", "q"}});
      base::Yield();
    }
    wg.Done();
  });
  wg.Wait();
  // Absent when the last removal came after the last addition. Otherwise the value is at most 4 *
  // 2000 = 8000, as no addition may count twice.
  auto got = v->Value({"q"});
  if (got) {
    EXPECT_LE(*got, kHolders * kEach);
  }
  // Adding 0 makes the series if it is missing, which shows the vector still works after all the
  // removals.
  ASSERT_FALSE(v->Add({"q"}, 0));
  EXPECT_TRUE(v->Value({"q"}).has_value());
}

TEST(Parser, FixtureFamilies) {
  auto r = ParseText(ReadFile(SourceDir() + "/testdata/fixture.prom"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Holds pointers into the parsed result, so r must stay alive and unchanged while the map is
  // used.
  std::map<std::string, const MetricFamily*> by;
  for (const auto& f : *r) by[f.name] = &f;
  ASSERT_EQ(by.size(), 7u);

  const auto& req = *by["http_requests_total"];
  EXPECT_EQ(req.type, MetricType::kCounter);
  EXPECT_EQ(req.help, "The total number of HTTP requests.");
  ASSERT_EQ(req.metrics.size(), 2u);
  EXPECT_EQ(req.metrics[1].value, 3);
  EXPECT_EQ(req.metrics[1].timestamp_ms, 1395066363000);
  EXPECT_EQ(req.metrics[1].labels, (std::vector<LabelPair>{{"code", "400"}, {"method", "post"}}));

  const auto& dos = *by["msdos_file_access_time_seconds"];
  EXPECT_EQ(dos.type, MetricType::kUntyped);
  // The parser has already decoded the escapes, so the value holds a real newline and bare quotes.
  EXPECT_EQ(dos.metrics[0].labels[0].value, "Cannot find file:\n\"FILE.TXT\"");
  EXPECT_EQ(dos.metrics[0].labels[1].value, "C:\\DIR\\FILE.TXT");

  EXPECT_TRUE(std::isinf(by["something_weird"]->metrics[0].value));
  // Timestamps may lie before the epoch, so the sign has to survive parsing.
  EXPECT_EQ(by["something_weird"]->metrics[0].timestamp_ms, -3982045);
  EXPECT_EQ(by["escaped_help"]->help, "A help text with a backslash \\ and a newline \n in it.");
  // Tested with isnan because an equality check on NaN would fail for a correct value.
  EXPECT_TRUE(std::isnan(by["escaped_help"]->metrics[1].value));

  const auto& h = *by["http_request_duration_seconds"];
  EXPECT_EQ(h.type, MetricType::kHistogram);
  // The _bucket, _sum and _count lines are folded into a single metric instead of giving one
  // metric per line.
  ASSERT_EQ(h.metrics.size(), 1u);
  ASSERT_EQ(h.metrics[0].buckets.size(), 6u);
  EXPECT_EQ(h.metrics[0].buckets[2].upper_bound, 0.2);
  EXPECT_EQ(h.metrics[0].buckets[2].cumulative_count, 100392u);
  EXPECT_EQ(h.metrics[0].sample_count, 144320u);
  EXPECT_EQ(h.metrics[0].sample_sum, 53423);

  const auto& s = *by["rpc_duration_seconds"];
  EXPECT_EQ(s.type, MetricType::kSummary);
  ASSERT_EQ(s.metrics.size(), 2u);
  EXPECT_EQ(s.metrics[0].quantiles.size(), 3u);
  EXPECT_EQ(s.metrics[0].sample_sum, 1.7560473e+07);
  EXPECT_EQ(s.metrics[1].sample_count, 2u);
  EXPECT_EQ(s.metrics[1].timestamp_ms, 1395066363000);
  EXPECT_EQ(s.metrics[1].labels, (std::vector<LabelPair>{{"service", "b"}}));

  // Written out and read again, the families are the same text.
  std::string once = WriteText(*r);
  // The first writing may change the layout of the input; after that, reading and writing must
  // reproduce the text exactly. Comparing text also copes with the NaN in the fixture, which would
  // be unequal to itself as a number.
  auto again = ParseText(once);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(WriteText(*again), once);
}

TEST(Parser, Errors) {
  struct Case {
    const char* text;
    const char* want;  // a part of the error text
  } cases[] = {
      {"a 1\nb{x=\"1\" 2\n", "line 2: unexpected end of label value"},
      {"a{x=1} 2\n", "expected '\"' at start of label value"},
      {"a{x\"1\"} 2\n", "expected '=' after label name"},
      {"a{x=\"\\t\"} 2\n", "invalid escape sequence"},
      {"a{x=\"1\",x=\"2\"} 2\n", "duplicate label names"},
      {"a one\n", "expected float as value, got \"one\""},
      {"a 1 12.5\n", "expected integer as timestamp"},
      {"a 1 12 extra\n", "spurious string after timestamp"},
      {"a\n", "unexpected end of input stream"},
      {"# TYPE a counter\n# TYPE a gauge\n", "second TYPE line for metric name \"a\""},
      {"a 1\n# TYPE a counter\n", "TYPE reported after samples"},
      {"# HELP a x\n# HELP a y\n", "second HELP line"},
      {"# TYPE a fancy\n", "unknown metric type \"fancy\""},
      {"1a 2\n", "invalid metric name"},
      {"# TYPE s summary\ns 1\n", "missing label \"quantile\""},
      {"# TYPE h histogram\nh_bucket{le=\"x\"} 1\n", "expected float as le label"},
      {"# TYPE h histogram\nh_count -1\n", "expected count as non-negative number"},
  };
  for (const auto& c : cases) {
    auto r = ParseText(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << c.text << " -> " << r.error().Text();
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the prefix.
    EXPECT_EQ(r.error().Text().rfind("text format parsing error in line ", 0), 0u) << r.error().Text();
  }
  // Comments, blank lines and a missing final newline are fine.
  auto ok = ParseText("# just a comment\n\n   \n#\n# HELP\na 1");
  ASSERT_TRUE(ok.has_value());
  // The lone "#" and the "# HELP" without a name make no family, which leaves just "a".
  EXPECT_EQ(ok->size(), 1u);
}

// Our families expanded into samples as the reference client names them.
nlohmann::json SamplesJSON(const std::vector<MetricFamily>& fams) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : fams) {
    nlohmann::json samples = nlohmann::json::array();
    // The optional pair adds the label that tells the lines of one metric apart: quantile for
    // summaries, le for histogram buckets.
    auto labels = [](const Metric& m, const char* extra = nullptr, std::string v = "") {
      nlohmann::json l = nlohmann::json::object();
      for (const auto& p : m.labels) l[p.name] = p.value;
      if (extra) l[extra] = v;
      return l;
    };
    auto ts = [](const Metric& m) { return m.timestamp_ms ? nlohmann::json(*m.timestamp_ms) : nlohmann::json(); };
    for (const auto& m : f.metrics) {
      switch (f.type) {
        case MetricType::kSummary:
          for (const auto& q : m.quantiles)
            samples.push_back({f.name, labels(m, "quantile", FormatFloat(q.quantile)), FormatFloat(q.value), ts(m)});
          samples.push_back({f.name + "_sum", labels(m), FormatFloat(m.sample_sum), ts(m)});
          samples.push_back({f.name + "_count", labels(m), std::to_string(m.sample_count), ts(m)});
          break;
        case MetricType::kHistogram:
          for (const auto& b : m.buckets)
            samples.push_back({f.name + "_bucket", labels(m, "le", FormatFloat(b.upper_bound)),
                               std::to_string(b.cumulative_count), ts(m)});
          samples.push_back({f.name + "_sum", labels(m), FormatFloat(m.sample_sum), ts(m)});
          samples.push_back({f.name + "_count", labels(m), std::to_string(m.sample_count), ts(m)});
          break;
        case MetricType::kCounter: {
          std::string n = f.name;
          // Counter samples must end in "_total": "torvan_messages_count" gets the suffix,
          // "http_requests_total" stays as it is. The size test comes first because size() - 6
          // would wrap around for a shorter name.
          if (n.size() < 6 || n.compare(n.size() - 6, 6, "_total") != 0) n += "_total";
          samples.push_back({n, labels(m), FormatFloat(m.value), ts(m)});
          break;
        }
        default: samples.push_back({f.name, labels(m), FormatFloat(m.value), ts(m)});
      }
    }
    // The elements are two-item lists that start with a string, so the library builds an object
    // here, where the four-item lists above become arrays.
    out.push_back({{"name", f.name}, {"type", std::string(TypeWord(f.type))}, {"help", f.help}, {"samples", samples}});
  }
  return out;
}

// Parses the text with our parser, writes the text and our samples to a fresh temporary folder,
// and runs the script on both files. A failed ASSERT leaves only this function, not the test that
// called it.
void ExpectOracleAgrees(const std::string& text) {
  auto r = ParseText(text);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/promoracleXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string tf = std::string(dir) + "/text", jf = std::string(dir) + "/ours.json";
  // The unnamed stream is closed at the end of the statement, so both files are complete on disk
  // before the script starts.
  std::ofstream(tf) << text;
  std::ofstream(jf) << SamplesJSON(*r).dump();
  // Joining stderr to stdout brings a Python traceback into the failure message.
  std::string cmd = "/usr/bin/python3 " + SourceDir() + "/testdata/oracle.py " + tf + " " + jf + " 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  // rmdir removes only an empty folder, so both files have to go first.
  std::remove(tf.c_str());
  std::remove(jf.c_str());
  rmdir(dir);
}

TEST(Parser, AgreesWithReferenceParserOnFixture) { ExpectOracleAgrees(ReadFile(SourceDir() + "/testdata/fixture.prom")); }

TEST(Parser, AgreesWithReferenceParserOnOurExposition) {
  Registry reg;
  ASSERT_FALSE(reg.Register(NewProcessCollector()));
  ASSERT_FALSE(reg.Register(NewRuntimeCollector()));
  auto c = NewCounterVec({"torvan", "messages", "count", "counts messages per node,type,side,channel"},
                         {"node", "client_id", "type", "side", "channel"});
  ASSERT_FALSE(reg.Register(c));
  // Covers an empty label value, the characters that need escaping, and a number that is written
  // with an exponent (1.5e+06).
  ASSERT_FALSE(c->Add({"n", "", "queues", "send", "a \"quoted\" \\ name\nwith newline"}, 1500000));
  // The stray byte must have been replaced by the time the text is written, because the script
  // reads it as well.
  ASSERT_FALSE(c->Add({"n", "c\xff", "events", "receive", "q"}, 0.125));
  ExpectOracleAgrees(WriteText(reg.Gather()));
}

TEST(Collectors, ProcessAndRuntimeFigures) {
  Registry reg;
  ASSERT_FALSE(reg.Register(NewProcessCollector()));
  ASSERT_FALSE(reg.Register(NewRuntimeCollector()));
  EXPECT_TRUE(reg.Register(NewProcessCollector())) << "the same names twice";
  std::map<std::string, double> v;
  for (const auto& f : reg.Gather()) {
    // Each of these families is a single figure, so taking metrics[0] below loses nothing.
    ASSERT_EQ(f.metrics.size(), 1u) << f.name;
    v[f.name] = f.metrics[0].value;
    EXPECT_EQ(f.name.find("torvan"), std::string::npos);
  }
  for (const char* n : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                        "process_resident_memory_bytes", "process_start_time_seconds", "runtime_os_threads",
                        "runtime_tasks", "runtime_memory_system_bytes", "runtime_memory_allocated_bytes"})
    EXPECT_TRUE(v.count(n)) << n;
  // 1 << 20 is 1048576 bytes, a floor that a running test process easily passes.
  EXPECT_GT(v["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(v["runtime_os_threads"], 1);
  EXPECT_GT(v["process_open_fds"], 2);
  double now = static_cast<double>(std::time(nullptr));
  // The extra second allows for rounding in the start time; the lower bound expects the test
  // process to be less than an hour old.
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  EXPECT_GT(v["process_start_time_seconds"], now - 3600);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // A sanitizer's allocator replaces the one these figures come from.
  EXPECT_GT(v["runtime_memory_allocated_bytes"], 0);
  EXPECT_GE(v["runtime_memory_system_bytes"], v["runtime_memory_allocated_bytes"] * 0.5);
#endif

  // A fixed answer proves that the gathered figure comes from the installed source.
  SetTaskCountSource([] { return int64_t{4242}; });
  for (const auto& f : reg.Gather())
    if (f.name == kRuntimeTasks) EXPECT_EQ(f.metrics[0].value, 4242);
  // The source was set through a free function, not on this registry, so it is taken out again
  // before other tests run.
  SetTaskCountSource(nullptr);
}

TEST(Registry, ConcurrentChangesDeletionsAndGathers) {
  Registry reg;
  auto v = NewCounterVec({"", "", "c", "h"}, {"channel", "client"});
  ASSERT_FALSE(reg.Register(v));
  constexpr int kTasks = 6, kOps = 3000;
  base::WaitGroup wg;
  // Two more than the adders: one task deletes and one gathers.
  wg.Add(kTasks + 2);
  for (int t = 0; t < kTasks; t++) {
    // The task number is captured by value because the loop variable moves on while the task runs;
    // the rest is shared by reference.
    base::Go([&, t] {
      for (int i = 0; i < kOps; i++) {
        // Seven channels times six clients give at most 42 series. A client belongs to one task,
        // while deletions and gathers cut across all of them.
        std::string ch = "ch" + std::to_string(i % 7), cl = "cl" + std::to_string(t);
        (void)v->Add({ch, cl}, 1);
      }
      wg.Done();
    });
  }
  base::Go([&] {
    for (int i = 0; i < 200; i++) v->DeletePartialMatch({{"channel", "ch3"}});
    wg.Done();
  });
  base::Go([&] {
    for (int i = 0; i < 50; i++) {
      // Whatever mix of additions and deletions a gather meets, its text must still parse.
      auto text = WriteText(reg.Gather());
      EXPECT_TRUE(ParseText(text).has_value());
    }
    wg.Done();
  });
  wg.Wait();
  // Channels that were never deleted hold every addition.
  double total = 0;
  for (int t = 0; t < kTasks; t++) total += v->Value({"ch0", "cl" + std::to_string(t)}).value_or(0);
  // Multiples of 7 below 3000 number (3000 + 6) / 7 = 429, so six tasks give 2574. Whole numbers
  // this small are exact in a double, so equality is a fair test.
  EXPECT_EQ(total, kTasks * ((kOps + 6) / 7));
}

}  // namespace
}  // namespace torvan::pkg::prometheus
