/*
 * Splits route strings into destination lists by kind, decodes routing tables from JSON, and
 * expands route keys through such a table. Route::Parse cuts a string at ";" and files the
 * segments by prefix. A RouteTable compiles its keys when built; getRoutes matches a route key
 * against them and fills the templates of the matching entries, and RouteTable::Parse feeds the
 * filled strings back into Route::Parse. A route string therefore has to be parsed into a Route
 * before the table can expand it.
 */
#include "pkg/routing/route.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace torvan::pkg::routing {

namespace {

// The colon is part of the prefix, so "events_store:s" cannot be taken for "events:" and the order
// of the rows does not matter.
constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
    {"events:", kEventsKind},
    {"events_store:", kEventsStoreKind},
    {"queues:", kQueuesKind},
    {"route:", kRoutesKind},
};

RE2::Options Re2Options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Appends to one list without duplicates. Short lists are searched; a list
// that grows long gets a set for the rest of the Parse call.
class ListAppender {
 public:
  explicit ListAppender(std::vector<std::string>& list) : list_(list) {}
  void Add(std::string_view d) {
    // The set is seeded from the whole list, so destinations added by earlier Parse calls count as
    // seen too. From then on list and set must grow together.
    if (!seen_ && list_.size() >= 16) seen_.emplace(list_.begin(), list_.end());
    if (seen_) {
      if (!seen_->emplace(d).second) return;
    } else {
      for (const auto& x : list_)
        if (x == d) return;
    }
    list_.emplace_back(d);
  }

 private:
  std::vector<std::string>& list_;
  std::optional<std::unordered_set<std::string>> seen_;
};

}  // namespace

// ---- Route ----

Route Route::New() {
  // Parse looks lists up but does not create them, so a kind left out here would silently lose its
  // destinations.
  Route r;
  for (std::string_view k : {kDefaultKind, kEventsKind, kEventsStoreKind, kQueuesKind, kRoutesKind})
    r.RoutesMap.emplace(std::string(k), std::vector<std::string>{});
  return r;
}

std::pair<std::string_view, std::string_view> Route::parseSegment(std::string_view segment) {
  for (const auto& [prefix, kind] : kPrefixes)
    if (segment.starts_with(prefix)) return {kind, segment.substr(prefix.size())};
  return {kDefaultKind, segment};
}

Route& Route::Parse(std::string_view route) {
  // The appenders hold references into RoutesMap. These stay valid because map nodes do not move
  // and the loop inserts no kind.
  std::map<std::string_view, ListAppender> appenders;
  size_t start = 0;
  while (true) {
    size_t end = route.find(';', start);
    std::string_view seg = route.substr(start, end == std::string_view::npos ? route.npos : end - start);
    auto [kind, dest] = parseSegment(seg);
    if (!dest.empty()) {
      auto a = appenders.find(kind);
      if (a == appenders.end()) {
        auto list = RoutesMap.find(kind);
        if (list != RoutesMap.end()) a = appenders.emplace(kind, ListAppender(list->second)).first;
      }
      if (a != appenders.end()) a->second.Add(dest);
    }
    // Tested after the segment is filed, so the last one, with no ";" behind it, still counts.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return *this;
}

bool Route::HasRoutes() const {
  auto it = RoutesMap.find(kRoutesKind);
  return it != RoutesMap.end() && !it->second.empty();
}

std::string Route::Default(std::string_view kind) const {
  if (auto d = RoutesMap.find(kDefaultKind); d != RoutesMap.end() && !d->second.empty()) return d->second.front();
  if (auto k = RoutesMap.find(kind); k != RoutesMap.end() && !k->second.empty()) return k->second.front();
  return "";
}

// ---- entries and their JSON form ----

base::Error RouteTableEntry::Validate() const {
  // Checked first because an empty pattern compiles and would match every route key.
  if (Key.empty()) return base::Error::New("invalid routing table entry key, cannot be empty");
  RE2 re(Key, Re2Options());
  if (!re.ok()) return base::Errorf("invalid routing table entry key, regular expression error: {}", re.error());
  if (Routes.empty()) return base::Error::New("invalid routing table entry routes data, cannot be empty");
  return {};
}

namespace {

template <class J>
base::Result<EntryList> DecodeEntries(const J& doc) {
  auto fail = [](std::string text) { return base::Unexpected(base::Error::New(std::move(text))); };
  EntryList out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return fail(fmt::format("cannot unmarshal {} into a routing table (an array)", doc.type_name()));
  out.reserve(doc.size());
  for (const auto& el : doc) {
    RouteTableEntry e;
    if (!el.is_null()) {
      if (!el.is_object()) return fail(fmt::format("cannot unmarshal {} into a routing table entry", el.type_name()));
      for (auto it = el.begin(); it != el.end(); ++it) {
        std::string* field = nullptr;
        const char* name = nullptr;
        if (base::EqualFold(it.key(), "Key")) {
          field = &e.Key;
          name = "Key";
        } else if (base::EqualFold(it.key(), "Routes")) {
          field = &e.Routes;
          name = "Routes";
        } else {
          continue;
        }
        // A null leaves the field as it stands: after "Key":"a", a "key":null keeps "a".
        if (it.value().is_null()) continue;
        if (!it.value().is_string())
          return fail(
              fmt::format("cannot unmarshal {} into routing table entry field {} of type string", it.value().type_name(), name));
        *field = it.value().template get<std::string>();
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

base::Result<EntryList> DecodeTable(std::string_view json_text) {
  nlohmann::ordered_json doc;  // document order: a later duplicate member wins
  try {
    doc = nlohmann::ordered_json::parse(json_text);
  } catch (const std::exception& e) {
    return base::Unexpected(base::Error::New(e.what()));
  }
  return DecodeEntries(doc);
}

// A plain nlohmann::json holds its members sorted, so of "Key" and "key" the lower-case one wins
// wherever it stood in the text.
base::Result<EntryList> DecodeTableDocument(const nlohmann::json& doc) { return DecodeEntries(doc); }

// ---- RouteTable ----

struct RouteTable::KeySet {
  KeySet() : set(Re2Options(), RE2::UNANCHORED) {}
  RE2::Set set;
  // Keys that do not compile take no place in the set: with entry 0 broken, set index 0 stands for
  // entry 1.
  std::vector<size_t> entry;  // set index -> table index
};

RouteTable::RouteTable(EntryList entries) : routingTable_(std::move(entries)) {
  compiled_.reserve(routingTable_.size());
  auto ks = std::make_unique<KeySet>();
  bool set_ok = true;
  for (size_t i = 0; i < routingTable_.size(); i++) {
    auto re = std::make_unique<RE2>(routingTable_[i].Key, Re2Options());
    if (!re->ok()) {
      compiled_.push_back(nullptr);
      continue;
    }
    compiled_.push_back(std::move(re));
    // One refused Add gives up the set, since a partial one would miss entries; set_ then stays
    // null and getRoutes falls back to compiled_.
    if (set_ok && ks->set.Add(routingTable_[i].Key, nullptr) >= 0)
      ks->entry.push_back(i);
    else
      set_ok = false;
  }
  if (set_ok && !ks->entry.empty() && ks->set.Compile()) set_ = std::move(ks);
}

// Defaulted here, where KeySet and RE2 are complete types, as destroying the unique_ptr members
// requires.
RouteTable::RouteTable() = default;
RouteTable::~RouteTable() = default;
RouteTable::RouteTable(RouteTable&&) noexcept = default;
RouteTable& RouteTable::operator=(RouteTable&&) noexcept = default;

bool RouteTable::matchRegex(std::string_view pattern, std::string_view text) {
  RE2 re(pattern, Re2Options());
  return re.ok() && RE2::PartialMatch(text, re);
}

namespace {

// The smallest placeholder number in [from, n] that occurs in `text` as "{m}"
// (decimal, no leading zeros), or 0.
size_t NextPlaceholder(std::string_view text, size_t from, size_t n) {
  size_t best = 0;
  for (size_t i = text.find('{'); i != std::string_view::npos; i = text.find('{', i + 1)) {
    size_t j = i + 1;
    if (j >= text.size() || text[j] < '1' || text[j] > '9') continue;
    size_t v = 0;
    bool big = false;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      // Stops v from growing once it exceeds n, so a long run of digits cannot overflow it. With n
      // = 3, "{400}" stops at v = 4.
      if (v > n) big = true;  // already past every part; keep scanning the digits
      if (!big) v = v * 10 + static_cast<size_t>(text[j] - '0');
      j++;
    }
    if (j >= text.size() || text[j] != '}' || big || v < from || v > n) continue;
    if (best == 0 || v < best) best = v;
    if (best == from) break;
  }
  return best;
}

// Replaces every non-overlapping `from`, left to right; false when the result
// would exceed the limit.
bool ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // Inserted text is not searched again within one call, so a part holding its own placeholder
  // cannot loop. On failure `text` keeps its old value.
  std::string out;
  size_t pos = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
    out.append(text, pos, at - pos);
    out.append(to);
    pos = at + from.size();
    // Checked after each replacement, so the buffer is abandoned soon after it passes the limit
    // instead of being built in full.
    if (out.size() > kMaxFilledRouteLength) return false;
  }
  out.append(text, pos, std::string::npos);
  if (out.size() > kMaxFilledRouteLength) return false;
  text = std::move(out);
  return true;
}

}  // namespace

std::string RouteTable::processTemplate(std::string_view route_key, std::string_view tmpl) {
  if (tmpl.find('{') == std::string_view::npos) return std::string(tmpl);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = route_key.find('.', start);
    parts.push_back(route_key.substr(start, dot == std::string_view::npos ? route_key.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const size_t n = parts.size();
  std::string text(tmpl);
  if (text.size() > kMaxFilledRouteLength) return "";
  // Filling "{1}" .. "{n}" in order; numbers that do not occur change
  // nothing, so skip straight to the next one that does.
  for (size_t i = 1; i <= n;) {
    size_t m = NextPlaceholder(text, i, n);
    if (m == 0) break;
    if (!ReplaceAll(text, fmt::format("{{{}}}", m), parts[m - 1])) return "";
    i = m + 1;
  }
  return text;
}

std::vector<std::string> RouteTable::getRoutes(std::string_view route_key) const {
  std::vector<std::string> out;
  if (set_) {
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    // Match returns false both when nothing matches and when it fails; info.kind tells the two
    // apart.
    if (set_->set.Match(route_key, &hits, &info)) {
      std::vector<size_t> idx;
      idx.reserve(hits.size());
      for (int h : hits) idx.push_back(set_->entry[static_cast<size_t>(h)]);
      // Order matters to the caller: Route::Parse keeps destinations in the order first seen, so
      // unsorted hits could change which one Default returns.
      std::sort(idx.begin(), idx.end());  // table order
      for (size_t i : idx) out.push_back(processTemplate(route_key, routingTable_[i].Routes));
      return out;
    }
    if (info.kind == RE2::Set::kNoError) return out;  // no entry matches
    // The automaton ran out of memory: match entry by entry.
  }
  for (size_t i = 0; i < routingTable_.size(); i++) {
    if (!compiled_[i] || !RE2::PartialMatch(route_key, *compiled_[i])) continue;
    out.push_back(processTemplate(route_key, routingTable_[i].Routes));
  }
  return out;
}

Route& RouteTable::Parse(Route& route) const {
  auto it = route.RoutesMap.find(kRoutesKind);
  if (it == route.RoutesMap.end() || it->second.empty()) return route;
  // A copy, because route.Parse may append to this very list and reallocate it under the loop. A
  // key added that way, such as "other" from the template "route:other;events:c", is kept in the
  // list but not expanded.
  const std::vector<std::string> keys = it->second;  // fixed when the expansion starts
  for (const auto& key : keys)
    for (const auto& filled : getRoutes(key)) route.Parse(filled);
  return route;
}

}  // namespace torvan::pkg::routing
