/*
 * Turns configuration text in several formats into one JSON tree and fills a Config from it.
 * ReadText sends the text through Parse, which picks a reader and turns thrown exceptions into
 * errors, and keeps the result with lower-case keys as the store's only state. Decode then walks
 * the key table, takes each value from a bound environment variable or else from the tree, and has
 * Assign convert it to the field's type. UnknownKeys holds the same tree against the same table.
 * Both see a file only after ReadText has succeeded.
 */
#include "config/store.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <toml++/toml.h>
#include <utility>
#include <vector>

#include "base/text.h"

namespace torvan::config {

using json = nlohmann::json;

// Table paths, bindings and tree keys all go through this, so they compare equal whatever case
// they were written in. The cast keeps negative char values away from tolower, where they are
// undefined.
std::string LowerKey(std::string_view key) {
  std::string out(key);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

namespace {

// Also takes off a carriage return, so files with CRLF line ends read the same.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// ---- readers: every format becomes one JSON tree ----

// Configuration trees are bounded: the conversions below and the walks over
// the tree after them recurse once per level, and a YAML alias names one node
// any number of times, each use becoming a copy here (a few lines of aliases
// to aliases would expand to billions of values).
constexpr size_t kMaxDepth = base::kMaxJSONDepth;
constexpr size_t kMaxYamlValues = 100000;

struct YamlReader {
  size_t values = 0;

  json Read(const YAML::Node& n, size_t depth) {
    // Counts before looking at the type, so containers count too and an alias counts at each use.
    if (++values > kMaxYamlValues)
      throw std::runtime_error(fmt::format("yaml: the document expands to more than {} values", kMaxYamlValues));
    switch (n.Type()) {
      case YAML::NodeType::Map: {
        if (depth >= kMaxDepth) throw NestingError();
        json o = json::object();
        // A key that is not a scalar makes as() throw, which Parse turns into an error. A repeated
        // key keeps its last value.
        for (const auto& kv : n) o[kv.first.as<std::string>()] = Read(kv.second, depth + 1);
        return o;
      }
      case YAML::NodeType::Sequence: {
        if (depth >= kMaxDepth) throw NestingError();
        json a = json::array();
        for (const auto& v : n) a.push_back(Read(v, depth + 1));
        return a;
      }
      case YAML::NodeType::Scalar:
        // Scalars stay text, quoted or not; the conversions below make a number or boolean of them
        // once the key's type is known.
        return n.Scalar();
      default:
        // An empty value becomes null, which Decode treats as not set.
        return nullptr;
    }
  }

  static std::runtime_error NestingError() {
    return std::runtime_error(fmt::format("yaml: values nested deeper than {} levels", kMaxDepth));
  }
};

json FromYaml(const YAML::Node& n) { return YamlReader().Read(n, 0); }

// Whether a tree nests at most kMaxDepth arrays and objects deep; iterative.
bool DepthWithin(const json& root) {
  // An explicit stack, because FromLines may have built a tree too deep to recurse over; LowerKeys
  // recurses only after this has passed.
  std::vector<std::pair<const json*, size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth >= kMaxDepth) return false;
    for (const auto& e : *v) todo.emplace_back(&e, depth + 1);
  }
  return true;
}

// Dotted keys and table headers nest tables one level per dot.
json FromToml(const toml::node& n, size_t depth = 0) {
  if ((n.is_table() || n.is_array()) && depth >= kMaxDepth)
    throw std::runtime_error(fmt::format("toml: values nested deeper than {} levels", kMaxDepth));
  if (auto* t = n.as_table()) {
    json o = json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = FromToml(v, depth + 1);
    return o;
  }
  if (auto* a = n.as_array()) {
    json arr = json::array();
    for (const auto& v : *a) arr.push_back(FromToml(v, depth + 1));
    return arr;
  }
  if (auto* s = n.as_string()) return s->get();
  if (auto* i = n.as_integer()) return i->get();
  if (auto* f = n.as_floating_point()) return f->get();
  if (auto* b = n.as_boolean()) return b->get();
  std::ostringstream os;  // dates and times as their text
  n.visit([&](const auto& v) { os << v; });
  return os.str();
}

// Api.Port with the value 8080 becomes {"Api":{"Port":"8080"}}. The later line wins: Log=1
// followed by Log.Level=2 drops the 1 for an object, and in the opposite order the text replaces
// the section. `root` must be an object.
void SetPath(json& root, std::string_view dotted, std::string value) {
  json* cur = &root;
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    std::string part(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) {
      (*cur)[part] = std::move(value);
      return;
    }
    json& next = (*cur)[part];
    if (!next.is_object()) next = json::object();
    cur = &next;
    start = dot + 1;
  }
}

// Strips one matching pair of quotes and nothing more; escapes inside are left as they are.
// FromLines does this in all of its formats.
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

// key=value lines. `nested` turns dotted keys into sections; `sections`
// honours [section] headers (ini); `dotenv` allows "export " and quotes.
Result<json> FromLines(std::string_view text, bool nested, bool sections, bool dotenv) {
  json root = json::object();
  std::string section;
  size_t lineno = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    lineno++;
    line = Trim(line);
    // Comments are whole lines only: in "Port=8080 # web" the value is "8080 # web", which later
    // fails as an integer.
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '!') continue;
    if (sections && line.front() == '[') {
      if (line.back() != ']') return base::Unexpected(base::Errorf("line {}: unclosed section header", lineno));
      section = std::string(Trim(line.substr(1, line.size() - 2)));
      continue;
    }
    if (dotenv && line.starts_with("export ")) line = Trim(line.substr(7));
    // The first separator splits the line and later ones belong to the value, so
    // Cluster.Routes=a:1,b:2 splits at the equals sign.
    size_t sep = line.find_first_of(dotenv ? "=" : "=:");
    if (sep == std::string_view::npos || sep == 0)
      return base::Unexpected(base::Errorf("line {}: expected key=value", lineno));
    std::string key(Trim(line.substr(0, sep)));
    std::string value = Unquote(Trim(line.substr(sep + 1)));
    if (!section.empty()) key = section + "." + key;
    if (nested || sections)
      SetPath(root, key, std::move(value));
    else
      root[key] = std::move(value);
  }
  return root;
}

// Lets Decode and UnknownKeys look up lower-case paths. Keys that differ only in case collapse
// into one, and the last in the object's sorted order wins: Host and host leave the value of host.
json LowerKeys(json&& j) {
  if (j.is_object()) {
    json o = json::object();
    for (auto& [k, v] : j.items()) o[LowerKey(k)] = LowerKeys(std::move(v));
    return o;
  }
  if (j.is_array())
    for (auto& v : j) v = LowerKeys(std::move(v));
  return std::move(j);
}

// The tree returned is at most kMaxDepth levels deep, whatever the format, and the recursion in
// LowerKeys relies on that.
Result<json> Parse(std::string_view text, std::string_view format) {
  try {
    if (format == "yaml" || format == "yml") {
      YAML::Node n = YAML::Load(std::string(text));
      json j = FromYaml(n);
      // Null is let through for an empty YAML document; ReadText makes it an empty object.
      if (!j.is_null() && !j.is_object())
        return base::Unexpected(base::Error::New("yaml: the document is not a mapping of sections"));
      return j;
    }
    if (format == "toml") {
      toml::table t = toml::parse(text);
      return FromToml(t);
    }
    if (format == "json") {
      if (!base::JSONDepthWithin(text, kMaxDepth))
        return base::Unexpected(base::Errorf("json: values nested deeper than {} levels", kMaxDepth));
      json j = json::parse(text);
      if (!j.is_object()) return base::Unexpected(base::Error::New("json: the document is not an object"));
      return j;
    }
    // Dotted keys nest one level per dot.
    auto lines = [](Result<json> j) -> Result<json> {
      if (j && !DepthWithin(*j))
        return base::Unexpected(base::Errorf("keys nested deeper than {} levels", kMaxDepth));
      return j;
    };
    if (format == "properties" || format == "props" || format == "prop") return lines(FromLines(text, true, false, false));
    if (format == "dotenv" || format == "env") return FromLines(text, false, false, true);
    if (format == "ini") return lines(FromLines(text, true, true, false));
  } catch (const toml::parse_error& e) {
    return base::Unexpected(base::Errorf("toml: {} (line {})", e.description(), e.source().begin.line));
  } catch (const std::exception& e) {
    return base::Unexpected(base::Error::New(e.what()));
  }
  return base::Unexpected(base::Errorf("no reader for the {} format", format));
}

// ---- lenient conversions ----

// Configuration text may hold bytes that are not UTF-8; they show as U+FFFD.
std::string dumpValue(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string Show(const json& v) { return v.is_string() ? base::Quote(v.get<std::string>()) : dumpValue(v); }

// Reads the prefixes 0x, 0o and 0b, and a bare leading 0 as octal: 0x10 is 16, 010 is 8, -0b11 is
// -3, and 08 is refused. Empty text is 0, not an error.
Result<int64_t> ParseInt(const std::string& s) {
  if (s.empty()) return 0;
  std::string_view t = s;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() > 1 && t[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(t[1])));
    if (p == 'x') base = 16, t.remove_prefix(2);
    else if (p == 'o') base = 8, t.remove_prefix(2);
    else if (p == 'b') base = 2, t.remove_prefix(2);
    else base = 8, t.remove_prefix(1);
  }
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), u, base);
  // from_chars stops at the first character it cannot use, so the end is compared too; otherwise
  // 1e3 would read as 1.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size())
    return base::Unexpected(base::Errorf("cannot parse {} as an integer", base::Quote(s)));
  // The magnitude is kept unsigned so that -9223372036854775808, one beyond the positive limit,
  // still fits; 0 - u then wraps to the negative value.
  uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  if (u > limit) return base::Unexpected(base::Errorf("value {} is out of range", base::Quote(s)));
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

Result<int64_t> ToInt(const json& v) {
  // Asked first because is_number_integer is also true for unsigned numbers, and a value above the
  // signed limit would change sign there.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return base::Unexpected(base::Errorf("value {} is out of range", dumpValue(v)));
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound is 2^63 as a double. Casting a value outside the range is undefined, so it is
    // refused first; what passes is cut toward zero, 2.9 to 2.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
      return base::Unexpected(base::Errorf("value {} is out of range", dumpValue(v)));
    return static_cast<int64_t>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return ParseInt(v.get<std::string>());
  return base::Unexpected(base::Errorf("cannot use {} as an integer", Show(v)));
}

// Text must match one of the listed spellings exactly, so yes, on and tRUE are errors. Empty text
// is false, and a number is true unless it is 0.
Result<bool> ToBool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return false;
    for (auto* t : kTrue)
      if (s == t) return true;
    for (auto* f : kFalse)
      if (s == f) return false;
  }
  return base::Unexpected(base::Errorf("cannot parse {} as a boolean", Show(v)));
}

// Text passes unchanged, while a number is printed from its value: 1.50 stays 1.50 from YAML but
// becomes 1.5 from JSON.
Result<std::string> ToText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number()) return dumpValue(v);
  return base::Unexpected(base::Errorf("cannot use {} as a text", Show(v)));
}

// Text is split at commas without trimming: "GET, POST" gives "GET" and " POST", and a trailing
// comma adds an empty item. Elements of an array are not split.
Result<std::vector<std::string>> ToList(const json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) {
      auto t = ToText(e);
      if (!t) return base::Unexpected(t.error());
      out.push_back(std::move(*t));
    }
    return out;
  }
  auto t = ToText(v);
  if (!t) return base::Unexpected(t.error());
  std::string_view s = *t;
  if (s.empty()) return out;
  while (true) {
    size_t c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

Error Assign(const KeyDef& k, Config& c, const json& v) {
  void* f = k.field(c);
  switch (k.type) {
    case KeyType::kBool: {
      auto r = ToBool(v);
      if (!r) return r.error();
      *static_cast<bool*>(f) = *r;
      return {};
    }
    case KeyType::kInt64:
    case KeyType::kInt32: {
      auto r = ToInt(v);
      if (!r) return r.error();
      if (k.type == KeyType::kInt64) {
        *static_cast<int64_t*>(f) = *r;
        return {};
      }
      if (*r < std::numeric_limits<int32_t>::min() || *r > std::numeric_limits<int32_t>::max())
        return base::Errorf("value {} is out of range for a 32-bit integer", *r);
      *static_cast<int32_t*>(f) = static_cast<int32_t>(*r);
      return {};
    }
    case KeyType::kString: {
      auto r = ToText(v);
      if (!r) return r.error();
      *static_cast<std::string*>(f) = std::move(*r);
      return {};
    }
    case KeyType::kList: {
      auto r = ToList(v);
      if (!r) return r.error();
      *static_cast<std::vector<std::string>*>(f) = std::move(*r);
      return {};
    }
  }
  return {};
}

}  // namespace

struct Store::Impl {
  json tree;  // lower-case keys; null when no file was read
};

Store::Store() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, as unique_ptr needs to delete it. A moved-from Store has
// no Impl and must be assigned to before it is used again.
Store::~Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

// The order is the priority: within a directory LoadConfig takes the first extension that has a
// file and a reader. With hcl and tfvars listed, such a file is noticed and skipped with a
// warning.
const std::vector<std::string>& Store::SearchExtensions() {
  static const std::vector<std::string> exts = {"json",   "toml", "yaml",   "yml", "properties", "props",
                                                "prop",   "hcl",  "tfvars", "dotenv", "env",   "ini"};
  return exts;
}

// Meant for names from SearchExtensions; an unknown name also yields true and fails later in
// Parse.
bool Store::HasReader(std::string_view f) { return f != "hcl" && f != "tfvars"; }

// A failed parse leaves the earlier tree in place; a good one replaces it whole, without merging.
Error Store::ReadText(std::string_view text, std::string_view format) {
  auto j = Parse(text, format);
  if (!j) return j.error();
  impl_->tree = LowerKeys(std::move(*j));
  if (impl_->tree.is_null()) impl_->tree = json::object();
  return {};
}

bool Store::HasFile() const { return !impl_->tree.is_null(); }

std::vector<std::string> Store::UnknownKeys() const {
  std::vector<std::string> out;
  if (!impl_->tree.is_object()) return out;
  // Every key and every section above one, by lower-case path, with the
  // path as written in the record.
  std::map<std::string, std::string> known;
  for (const KeyDef& k : AllKeys()) {
    std::string_view path = k.path;
    // For Api.Port this adds api at the first dot, then api.port when no dot is left and the loop
    // ends.
    for (size_t dot = 0; dot != std::string_view::npos;) {
      dot = path.find('.', dot == 0 ? 0 : dot + 1);
      std::string_view prefix = path.substr(0, dot);
      known.emplace(LowerKey(prefix), std::string(prefix));
    }
  }
  // Siblings at one level, for the nearest name: "a.b" -> {"a.b", "a.c"}.
  auto siblings = [&](std::string_view parent) {
    std::vector<std::string> v;
    for (const auto& [lower, path] : known) {
      std::string_view l = lower;
      if (!parent.empty() && !(l.starts_with(parent) && l.size() > parent.size() && l[parent.size()] == '.'))
        continue;
      std::string_view rest = parent.empty() ? l : l.substr(parent.size() + 1);
      if (rest.find('.') == std::string_view::npos) v.push_back(path);
    }
    return v;
  };
  // The walk stops at known keys (their values may be lists) and at the
  // first unknown name of a branch; the tree's depth is already bounded.
  std::vector<std::pair<const json*, std::string>> todo{{&impl_->tree, ""}};
  while (!todo.empty()) {
    auto [node, parent] = todo.back();
    todo.pop_back();
    for (const auto& [name, value] : node->items()) {
      std::string path = parent.empty() ? name : parent + "." + name;
      auto it = known.find(path);
      if (it == known.end()) {
        std::string near = NearestName(path, siblings(parent));
        out.push_back(near.empty() ? fmt::format("unknown configuration key {} in the configuration file", path)
                                   : fmt::format("unknown configuration key {} in the configuration file; did you "
                                                 "mean {}?",
                                                 path, near));
        continue;
      }
      bool is_key = false;
      // `known` holds sections as well, so the table is asked again to tell a key from a section.
      for (const KeyDef& k : AllKeys()) is_key = is_key || LowerKey(k.path) == path;
      if (!is_key && value.is_object()) todo.emplace_back(&value, path);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A bound variable that is set and not empty beats the file, and a key with neither keeps what `c`
// held. The walk stops at the first bad value with earlier fields already written, so `c` should
// be dropped after an error. With `use_env` false, `getenv` is not called and may be empty.
Error Store::Decode(Config& c, const GetEnvFn& getenv, bool use_env) const {
  auto bound = use_env ? BoundVariables() : std::map<std::string, std::string>{};
  for (const KeyDef& k : AllKeys()) {
    std::string lower = LowerKey(k.path);
    std::optional<json> value;
    std::string source;
    if (use_env) {
      auto it = bound.find(lower);
      if (it != bound.end()) {
        const char* v = getenv(it->second.c_str());
        if (v && *v) {
          value = std::string(v);
          source = "environment variable " + it->second;
        }
      }
    }
    if (!value && impl_->tree.is_object()) {
      const json* cur = &impl_->tree;
      std::string_view rest = lower;
      // Goes down one path part per turn: for api.port it finds api, shortens `rest` to port,
      // finds that and stops, as no dot is left. A missing part, or a plain value where a section
      // is needed, counts as not set.
      while (cur && cur->is_object()) {
        size_t dot = rest.find('.');
        auto it = cur->find(std::string(rest.substr(0, dot)));
        if (it == cur->end()) {
          cur = nullptr;
          break;
        }
        cur = &*it;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
        if (!cur->is_object()) cur = nullptr;
      }
      if (cur && !cur->is_null()) {
        value = *cur;
        source = "configuration file";
      }
    }
    if (!value) continue;
    if (Error e = Assign(k, c, *value)) return base::Errorf("key {} ({}): {}", k.path, source, e.Text());
  }
  return {};
}

}  // namespace torvan::config
