/*
 * Turns metric families into exposition text and reads such text back. On the way out, WriteText
 * calls AppendText for each family, which emits the header lines and then hands sample lines to
 * appendSample, all appending to one string. On the way in, ParseText runs a fresh Parser over the
 * text line by line; comment lines and sample lines meet in a shared map of families by name. A
 * TYPE line has to come before the samples of its family, because the recorded type decides how
 * later names and labels are joined. The first bad line ends the parse with an error that carries
 * its line number.
 */
#include "pkg/prometheus/expfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"

namespace torvan::pkg::prometheus {

// ---- numbers ----

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest digits, in scientific form: "-d.ddde+XX".
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double. The rest of the function only rearranges them: 1234.5 arrives as "1.2345e+03", which
  // becomes digits "12345" and exp 3, so the point goes after four digits.
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a minus but not a plus, so the plus of "e+03" has to be stepped over, or
  // exp would stay 0.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (neg) out += '-';
  // As %g with the shortest digits: exponent form below 1e-4 and from 1e+06.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 2.5e-7 is written "2.5e-07", while 1e100 keeps its
    // three.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  int dp = exp + 1;  // digits before the point
  // Values below 1 need zeros between the point and the first digit. For 0.00025 the digits are
  // "25" and exp is -4, so dp is -3 and the result is "0." + "000" + "25".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
    return;
  }
  // Whole numbers whose trailing zeros were dropped from the digits get them back: 1200 has digits
  // "12" and dp 4, so two zeros follow. Zero itself has digits "0" and dp 1 and comes out as "0".
  if (static_cast<int>(digits.size()) <= dp) {
    out += digits;
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
    return;
  }
  out.append(digits, 0, static_cast<size_t>(dp));
  out += '.';
  out.append(digits, static_cast<size_t>(dp));
}

std::string FormatFloat(double v) {
  std::string s;
  AppendFloat(s, v);
  return s;
}

// ---- writing ----

namespace {

void appendEscaped(std::string& out, std::string_view v, bool quote) {
  // Text with nothing to escape is copied in one go; the loop below runs only when at least one
  // character needs a backslash. The quote flag decides whether a double quote counts as such a
  // character.
  if (v.find_first_of(quote ? std::string_view("\\\n\"") : std::string_view("\\\n")) == std::string_view::npos) {
    out.append(v);
    return;
  }
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        // In help text a double quote needs no escape, so it joins the default case and is copied
        // as it stands.
        [[fallthrough]];
      default: out += c;
    }
  }
}

// name{labels[,extra="x"]} value [ts]
void appendSample(std::string& out, std::string_view name, std::string_view suffix, const Metric& m,
                  std::string_view extra_name, std::string_view extra_value, double v, bool as_uint = false,
                  uint64_t uv = 0) {
  out += name;
  out += suffix;
  if (!m.labels.empty() || !extra_name.empty()) {
    out += '{';
    bool first = true;
    for (const auto& l : m.labels) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      appendEscaped(out, l.value, true);
      out += '"';
    }
    // The extra pair is the "quantile" or "le" label, which the model holds as a number and not
    // among m.labels. Its value goes out unescaped, which holds because callers pass only
    // FormatFloat results or "+Inf".
    if (!extra_name.empty()) {
      if (!first) out += ',';
      out += extra_name;
      out += "=\"";
      out += extra_value;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  // Counts bypass AppendFloat: a double cannot hold each integer above 2^53, and from a million up
  // the text would switch to exponent form, so 1500000 would read "1.5e+06".
  if (as_uint) {
    out += std::to_string(uv);
  } else {
    AppendFloat(out, v);
  }
  // This tests whether a timestamp is present, not its value, so a timestamp of 0 is still
  // written.
  if (m.timestamp_ms) {
    out += ' ';
    out += std::to_string(*m.timestamp_ms);
  }
  out += '\n';
}

}  // namespace

void AppendEscapedLabelValue(std::string& out, std::string_view v) { appendEscaped(out, v, true); }

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  appendEscaped(out, v, true);
  return out;
}

std::string EscapeHelp(std::string_view v) {
  std::string out;
  appendEscaped(out, v, false);
  return out;
}

void AppendText(std::string& out, const MetricFamily& f) {
  // A family without samples leaves nothing in the output, not even its HELP and TYPE lines.
  if (f.metrics.empty()) return;
  if (!f.help.empty()) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendEscaped(out, f.help, false);
    out += '\n';
  }
  out += "# TYPE ";
  out += f.name;
  out += ' ';
  // A gauge histogram goes out under the plain histogram word, which is among the words
  // parseComment accepts. Read back, the family therefore has type kHistogram.
  out += f.type == MetricType::kGaugeHistogram ? "histogram" : TypeWord(f.type);
  out += '\n';
  for (const auto& m : f.metrics) {
    switch (f.type) {
      case MetricType::kSummary:
        for (const auto& q : m.quantiles) appendSample(out, f.name, "", m, "quantile", FormatFloat(q.quantile), q.value);
        appendSample(out, f.name, "_sum", m, "", "", m.sample_sum);
        appendSample(out, f.name, "_count", m, "", "", 0, true, m.sample_count);
        break;
      case MetricType::kHistogram:
      case MetricType::kGaugeHistogram: {
        bool inf = false;
        for (const auto& b : m.buckets) {
          // Only positive infinity counts as the closing bucket. Buckets are written in their
          // stored order, without sorting.
          if (std::isinf(b.upper_bound) && b.upper_bound > 0) inf = true;
          appendSample(out, f.name, "_bucket", m, "le", FormatFloat(b.upper_bound), 0, true, b.cumulative_count);
        }
        // Each observation is at or below +Inf, so the cumulative count of that bucket equals the
        // total sample count.
        if (!inf) appendSample(out, f.name, "_bucket", m, "le", "+Inf", 0, true, m.sample_count);
        appendSample(out, f.name, "_sum", m, "", "", m.sample_sum);
        appendSample(out, f.name, "_count", m, "", "", 0, true, m.sample_count);
        break;
      }
      default: appendSample(out, f.name, "", m, "", "", m.value);
    }
  }
}

std::string WriteText(const std::vector<MetricFamily>& families) {
  std::string out;
  size_t n = 0;
  for (const auto& f : families) n += f.metrics.size();
  // A rough guess of the final size to save regrowth; longer output still fits, since the string
  // grows as needed.
  out.reserve(n * 160 + families.size() * 128);
  for (const auto& f : families) AppendText(out, f);
  return out;
}

// ---- parsing ----

namespace {

// Metric names may contain a colon, label names may not, hence the two pairs of helpers. Digits
// are allowed in both, but not in first place.
bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }
bool labelStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool labelChar(char c) { return labelStart(c) || (c >= '0' && c <= '9'); }
bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The sign is taken off first and applied at the end, since from_chars does not accept a leading
// plus. On failure *out is left as it was.
bool ParseFloat(std::string_view s, double* out) {
  if (s.empty()) return false;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (base::EqualFold(body, "inf") || base::EqualFold(body, "infinity")) {
    *out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (base::EqualFold(body, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // A second sign has to be refused here: from_chars takes a minus by itself, so "--1" would
  // otherwise come out as 1.
  if (body.empty() || body[0] == '+' || body[0] == '-') return false;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The number must use up the whole text, so "1.5x" fails although "1.5" was read.
  if (r.ptr != body.data() + body.size()) return false;
  // On a range error from_chars leaves v unchanged and does not tell overflow from underflow, so
  // strtod supplies the value: "1e400" becomes infinity. The copy into a string gives strtod the
  // terminating null that a string_view lacks.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity, underflow as zero.
    v = std::strtod(std::string(body).c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return false;
  }
  *out = neg ? -v : v;
  return true;
}

namespace {

bool parseFloat(std::string_view s, double* out) { return ParseFloat(s, out); }

bool parseInt64(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Bookkeeping that is needed only while parsing. Both index and the values of by_sig are
// positions, not pointers, because the vectors they refer to may move their elements as they grow.
struct FamilyState {
  size_t index;                                  // in the output
  bool has_help = false;
  bool has_type = false;
  bool has_samples = false;
  std::unordered_map<std::string, size_t> by_sig;  // summary/histogram sample by labels
};

class Parser {
 public:
  base::Result<std::vector<MetricFamily>> Run(std::string_view text) {
    size_t pos = 0;
    // The comparison includes the end of the text, so a final newline is followed by one more,
    // empty line, which parseLine accepts. Empty text takes the same path and gives an empty list.
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      line_no_++;
      if (auto e = parseLine(line)) return base::Unexpected(e);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    // The result is moved out of the member, so a Parser is good for one run.
    return std::move(out_);
  }

 private:
  base::Error fail(std::string what) const {
    return base::Error::New(fmt::format("text format parsing error in line {}: {}", line_no_, what));
  }

  static void skipBlanks(std::string_view s, size_t& i) {
    while (i < s.size() && blank(s[i])) i++;
  }
  static std::string_view token(std::string_view s, size_t& i) {
    size_t j = i;
    while (j < s.size() && !blank(s[j])) j++;
    std::string_view t = s.substr(i, j - i);
    i = j;
    return t;
  }
  static bool validName(std::string_view n) {
    if (n.empty() || !nameStart(n[0])) return false;
    for (char c : n)
      if (!nameChar(c)) return false;
    return true;
  }

  // Finds the family or creates it as untyped with no samples. The returned reference stays valid
  // while other families are added, as std::map does not move its entries. References into out_ do
  // not have that guarantee, so callers look up out_[st.index] only after this call.
  FamilyState& family(const std::string& name) {
    auto it = fams_.find(name);
    if (it != fams_.end()) return it->second;
    MetricFamily f;
    f.name = name;
    out_.push_back(std::move(f));
    FamilyState st;
    st.index = out_.size() - 1;
    return fams_.emplace(name, std::move(st)).first->second;
  }

  base::Error parseLine(std::string_view line) {
    size_t i = 0;
    skipBlanks(line, i);
    if (i == line.size()) return {};
    if (line[i] == '#') return parseComment(line, i + 1);
    return parseSample(line, i);
  }

  base::Error parseComment(std::string_view line, size_t i) {
    skipBlanks(line, i);
    std::string_view word = token(line, i);
    if (word != "HELP" && word != "TYPE") return {};  // a plain comment
    skipBlanks(line, i);
    std::string_view name = token(line, i);
    if (name.empty()) return {};  // "# HELP" alone is a comment too
    if (!validName(name)) return fail(fmt::format("invalid metric name in comment: {}", base::Quote(name)));
    // One blank run separates the name from the rest.
    skipBlanks(line, i);
    std::string_view rest = line.substr(i);
    // A HELP or TYPE line is enough to create the family, so the result can contain families
    // without samples.
    FamilyState& st = family(std::string(name));
    MetricFamily& f = out_[st.index];
    if (word == "HELP") {
      if (st.has_help) return fail(fmt::format("second HELP line for metric name {}", base::Quote(name)));
      std::string help;
      // Undoes the escaping of help text. Only an escaped backslash and \n are accepted; an
      // escaped double quote is an error here, unlike in label values.
      for (size_t k = 0; k < rest.size(); k++) {
        if (rest[k] != '\\') {
          help += rest[k];
          continue;
        }
        if (k + 1 >= rest.size()) return fail("invalid escape sequence at end of line");
        char c = rest[++k];
        if (c == '\\') {
          help += '\\';
        } else if (c == 'n') {
          help += '\n';
        } else {
          return fail(fmt::format("invalid escape sequence {}", base::Quote(std::string("\\") + c)));
        }
      }
      f.help = std::move(help);
      st.has_help = true;
      return {};
    }
    while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
    // The type has to be settled before the first sample, because parseSample stores values
    // differently for grouped and plain families and does not rearrange them later.
    if (st.has_type || st.has_samples)
      return fail(fmt::format("second TYPE line for metric name {}, or TYPE reported after samples", base::Quote(name)));
    std::string t = base::ToLower(rest);
    if (t == "counter") {
      f.type = MetricType::kCounter;
    } else if (t == "gauge") {
      f.type = MetricType::kGauge;
    } else if (t == "summary") {
      f.type = MetricType::kSummary;
    } else if (t == "histogram") {
      f.type = MetricType::kHistogram;
    } else if (t == "untyped") {
      f.type = MetricType::kUntyped;
    } else {
      return fail(fmt::format("unknown metric type {}", base::Quote(rest)));
    }
    st.has_type = true;
    return {};
  }

  // The family a sample name belongs to, and which part of it the line is.
  enum class Part { kPlain, kSum, kCount, kBucket };
  // An exact family name wins over a suffix match. After a TYPE line declaring "rpc" a summary,
  // "rpc_sum" resolves to "rpc" with kSum, unless a family named "rpc_sum" already exists. With no
  // matching summary or histogram, the full name gets an untyped family of its own.
  FamilyState& resolve(const std::string& name, Part* part) {
    *part = Part::kPlain;
    if (fams_.count(name)) return fams_.find(name)->second;
    auto base_of = [&](std::string_view suffix) -> FamilyState* {
      // The name has to be longer than the suffix, so a metric called just "_sum" does not resolve
      // to a family with an empty name.
      if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return nullptr;
      auto it = fams_.find(name.substr(0, name.size() - suffix.size()));
      if (it == fams_.end()) return nullptr;
      MetricType t = out_[it->second.index].type;
      if (t != MetricType::kSummary && t != MetricType::kHistogram) return nullptr;
      // Summaries have no buckets, so "x_bucket" next to a summary "x" becomes a separate family.
      if (suffix == "_bucket" && t != MetricType::kHistogram) return nullptr;
      return &it->second;
    };
    if (auto* s = base_of("_sum")) {
      *part = Part::kSum;
      return *s;
    }
    if (auto* s = base_of("_count")) {
      *part = Part::kCount;
      return *s;
    }
    if (auto* s = base_of("_bucket")) {
      *part = Part::kBucket;
      return *s;
    }
    return family(name);
  }

  base::Error parseSample(std::string_view line, size_t i) {
    size_t start = i;
    if (!nameStart(line[i])) return fail(fmt::format("invalid metric name {}", base::Quote(token(line, start))));
    while (i < line.size() && nameChar(line[i])) i++;
    std::string name(line.substr(start, i - start));
    std::vector<LabelPair> labels;
    skipBlanks(line, i);
    if (i < line.size() && line[i] == '{') {
      i++;
      // Each round reads one label pair. The closing brace is also checked at the start of a
      // round, which admits both an empty set "{}" and a trailing comma as in {a="1",}.
      for (;;) {
        skipBlanks(line, i);
        if (i >= line.size()) return fail("unexpected end of label set");
        if (line[i] == '}') {
          i++;
          break;
        }
        size_t ls = i;
        if (!labelStart(line[i])) return fail(fmt::format("invalid label name for metric {}", base::Quote(name)));
        while (i < line.size() && labelChar(line[i])) i++;
        std::string lname(line.substr(ls, i - ls));
        skipBlanks(line, i);
        if (i >= line.size() || line[i] != '=')
          return fail(fmt::format("expected '=' after label name, found {}",
                                  base::Quote(i < line.size() ? line.substr(i, 1) : "")));
        i++;
        skipBlanks(line, i);
        if (i >= line.size() || line[i] != '"')
          return fail(fmt::format("expected '\"' at start of label value, found {}",
                                  base::Quote(i < line.size() ? line.substr(i, 1) : "")));
        i++;
        std::string value;
        bool closed = false;
        while (i < line.size()) {
          char c = line[i++];
          if (c == '"') {
            closed = true;
            break;
          }
          if (c != '\\') {
            value += c;
            continue;
          }
          // A backslash at the very end of the line leaves closed false, so it is reported as an
          // unterminated value.
          if (i >= line.size()) break;
          char e = line[i++];
          if (e == '\\') {
            value += '\\';
          } else if (e == '"') {
            value += '"';
          } else if (e == 'n') {
            value += '\n';
          } else {
            return fail(fmt::format("invalid escape sequence {}", base::Quote(std::string("\\") + e)));
          }
        }
        if (!closed) return fail(fmt::format("unterminated label value for metric {}", base::Quote(name)));
        for (const auto& l : labels)
          if (l.name == lname) return fail(fmt::format("duplicate label names for metric {}", base::Quote(name)));
        labels.push_back({std::move(lname), std::move(value)});
        skipBlanks(line, i);
        if (i < line.size() && line[i] == ',') {
          i++;
          continue;
        }
        if (i < line.size() && line[i] == '}') {
          i++;
          break;
        }
        return fail(fmt::format("unexpected end of label value {}", base::Quote(labels.back().value)));
      }
    }
    skipBlanks(line, i);
    std::string_view vtext = token(line, i);
    double v = 0;
    if (vtext.empty()) return fail("unexpected end of input stream");
    if (!parseFloat(vtext, &v)) return fail(fmt::format("expected float as value, got {}", base::Quote(vtext)));
    skipBlanks(line, i);
    std::optional<int64_t> ts;
    if (i < line.size()) {
      std::string_view t = token(line, i);
      int64_t tv = 0;
      if (!parseInt64(t, &tv)) return fail(fmt::format("expected integer as timestamp, got {}", base::Quote(t)));
      ts = tv;
      skipBlanks(line, i);
      if (i < line.size()) return fail(fmt::format("spurious string after timestamp: {}", base::Quote(line.substr(i))));
    }

    Part part;
    FamilyState& st = resolve(name, &part);
    // From here on, a TYPE line for this family is an error.
    st.has_samples = true;
    MetricFamily& f = out_[st.index];
    bool grouped = f.type == MetricType::kSummary || f.type == MetricType::kHistogram;
    // Each plain line becomes a sample of its own, even when an earlier line had the same labels.
    if (!grouped) {
      Metric m;
      std::sort(labels.begin(), labels.end(), [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
      m.labels = std::move(labels);
      m.value = v;
      m.timestamp_ms = ts;
      f.metrics.push_back(std::move(m));
      return {};
    }
    // Summary and histogram lines: pull out the quantile or le label, join by the rest.
    std::string_view special = f.type == MetricType::kSummary ? "quantile" : "le";
    std::optional<double> bound;
    // Only quantile and bucket lines carry the special label. The _sum and _count lines skip this
    // step and keep their labels as they are.
    if (part == Part::kPlain || part == Part::kBucket) {
      auto it = std::find_if(labels.begin(), labels.end(), [&](const LabelPair& l) { return l.name == special; });
      if (it == labels.end()) return fail(fmt::format("missing label {} for metric {}", base::Quote(special), base::Quote(name)));
      double b = 0;
      if (!parseFloat(it->value, &b))
        return fail(fmt::format("expected float as {} label, got {}", special, base::Quote(it->value)));
      bound = b;
      // The label has to go before the signature is built, so that lines differing only in "le" or
      // "quantile" share one sample. Its value was read first, as erasing invalidates the
      // iterator.
      labels.erase(it);
      if (f.type == MetricType::kHistogram && part == Part::kPlain)
        return fail(fmt::format("histogram sample {} without _bucket suffix", base::Quote(name)));
    }
    std::sort(labels.begin(), labels.end(), [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    // The key is built from sorted labels, so their order in the text does not matter. The
    // separator is a byte that does not occur in UTF-8 text and keeps neighbouring parts distinct:
    // a label ab="c" and a label a="bc" give different keys.
    std::string sig;
    for (const auto& l : labels) {
      sig += l.name;
      sig += '\xff';
      sig += l.value;
      sig += '\xff';
    }
    size_t idx;
    auto found = st.by_sig.find(sig);
    if (found == st.by_sig.end()) {
      Metric m;
      m.labels = std::move(labels);
      f.metrics.push_back(std::move(m));
      idx = f.metrics.size() - 1;
      st.by_sig.emplace(std::move(sig), idx);
    } else {
      idx = found->second;
    }
    // Taken only after the possible push_back above, which may move the elements of f.metrics.
    Metric& m = f.metrics[idx];
    // The lines of one sample share a single timestamp: the last one given wins, and a line
    // without one leaves it alone.
    if (ts) m.timestamp_ms = ts;
    switch (part) {
      case Part::kSum: m.sample_sum = v; break;
      case Part::kCount:
        // Written as a negated comparison so that NaN fails too, since NaN compares false with
        // everything. The cast below needs a finite value and drops any fraction, so 2.7 is stored
        // as 2.
        if (!(v >= 0) || std::isinf(v)) return fail(fmt::format("expected count as non-negative number, got {}", base::Quote(vtext)));
        m.sample_count = static_cast<uint64_t>(v);
        break;
      case Part::kBucket:
        if (!(v >= 0) || std::isinf(v)) return fail(fmt::format("expected bucket count as non-negative number, got {}", base::Quote(vtext)));
        // The bound is always set here, as the step above either filled it for bucket and plain
        // lines or returned an error.
        m.buckets.push_back({*bound, static_cast<uint64_t>(v)});
        break;
      case Part::kPlain: m.quantiles.push_back({*bound, v}); break;
    }
    return {};
  }

  size_t line_no_ = 0;
  std::vector<MetricFamily> out_;
  std::map<std::string, FamilyState, std::less<>> fams_;
};

}  // namespace

base::Result<std::vector<MetricFamily>> ParseText(std::string_view text) {
  Parser p;
  return p.Run(text);
}

}  // namespace torvan::pkg::prometheus
