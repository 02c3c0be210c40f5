/*
 * Decides requests by keeping policy lines in one bucket per resource and looking there for a line
 * whose client, channel and action patterns match. AddPolicy compiles each pattern singly; Compile
 * then builds two combined sets per bucket, whose hits Enforce intersects by line index. When the
 * sets are missing or cannot answer, lines are tried one after another with the same result. A
 * channel with wildcard tokens takes its own path: the channel automata of the lines that fit
 * client and action go to Covers together.
 */
#include "pkg/authorization/policy/policy.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace torvan::pkg::authorization::policy {

const std::string_view kModelText =
    "[request_definition]\n"
    "r =res, sub, obj, act\n"
    "\n"
    "[policy_definition]\n"
    "p = res, sub, obj, act\n"
    "\n"
    "[policy_effect]\n"
    "e = some(where (p.eft == allow))\n"
    "\n"
    "[matchers]\n"
    "m = r.res==p.res && regexMatch(r.sub, p.sub) && regexMatch(r.obj, p.obj) && regexMatch(r.act,p.act)\n";

namespace {

constexpr size_t kFields = 4;

base::Result<std::unique_ptr<re2::RE2>> CompilePattern(const std::string& pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, o);
  if (!re->ok()) return base::Unexpected(base::Errorf("error parsing regexp: {}: `{}`", re->error(), pattern));
  return re;
}

}  // namespace

bool WrittenAnchored(std::string_view p) {
  bool open = p.starts_with('^') || p.starts_with(".*");
  // A closing "$" or ".*" that a backslash escapes is a literal.
  auto closes = [&](std::string_view tail) {
    if (!p.ends_with(tail)) return false;
    size_t at = p.size() - tail.size(), slashes = 0;
    // An odd number of backslashes before the tail means the last one escapes it. In ^a\$ there is
    // one, so "$" is a literal; in ^a\\$ there are two, an escaped backslash and then a real "$".
    while (at > 0 && p[at - 1] == '\\') {
      --at;
      ++slashes;
    }
    return slashes % 2 == 0;
  };
  return open && (closes("$") || closes(".*"));
}

// A null set means not built or stale, and the lines are then tried directly. The Line pointers
// are borrowed from lines_, which owns them.
struct Enforcer::Bucket {
  std::vector<const Line*> lines;
  std::unique_ptr<re2::RE2::Set> subs;  // client patterns, in the order of lines
  std::unique_ptr<re2::RE2::Set> objs;  // channel patterns, in the same order
};

namespace {
// The lines whose patterns in `set` match `value`, sorted; false when the
// automaton could not answer (out of memory).
bool Hits(const re2::RE2::Set& set, const std::string& value, std::vector<int>& out) {
  re2::RE2::Set::ErrorInfo info{};
  // Match also returns false when nothing matched; kNoError tells that case apart, and it counts
  // as an answer with no hits.
  if (!set.Match(value, &out, &info) && info.kind != re2::RE2::Set::kNoError) return false;
  std::sort(out.begin(), out.end());
  return true;
}
}  // namespace

Enforcer::Enforcer() = default;
Enforcer::~Enforcer() = default;

base::Result<bool> Enforcer::AddPolicy(std::vector<std::string> fields) {
  if (seen_.count(fields)) return false;
  auto line = std::make_unique<Line>();
  if (fields.size() == kFields) {
    // All patterns compile before anything is stored, so a bad one leaves the engine unchanged.
    for (auto [re, i] : {std::pair{&line->sub, 1}, std::pair{&line->obj, 2}, std::pair{&line->act, 3}}) {
      auto c = CompilePattern(fields[i]);
      if (!c) return base::Unexpected(c.error());
      *re = std::move(*c);
    }
    line->cover = ChannelAutomaton::Compile(fields[2]);
  } else if (bad_size_.empty()) {
    bad_size_ = fmt::format("invalid policy size: expected {}, got {}, pvals: [{}]", kFields, fields.size(),
                            fmt::join(fields, " "));
  }
  seen_.insert(fields);
  line->fields = std::move(fields);
  if (line->fields.size() == kFields) {
    auto& b = by_resource_[line->fields[0]];
    if (!b) b = std::make_unique<Bucket>();
    b->lines.push_back(line.get());
    b->subs.reset();  // stale until the next Compile
    b->objs.reset();
  }
  lines_.push_back(std::move(line));
  return true;
}

base::Result<bool> Enforcer::Enforce(std::span<const std::string> r) const {
  if (r.size() != kFields)
    return base::Unexpected(
        base::Errorf("invalid request size: expected {}, got {}, rvals: [{}]", kFields, r.size(), fmt::join(r, " ")));
  if (!bad_size_.empty()) return base::Unexpected(base::Error::New(bad_size_));
  auto it = by_resource_.find(r[0]);
  if (it == by_resource_.end()) return false;
  const Bucket& b = *it->second;
  if (HasWildcardToken(r[2])) return enforceWildcard(b, r);
  if (b.subs && b.objs) {
    std::vector<int> subs, objs;
    if (Hits(*b.subs, r[1], subs) && Hits(*b.objs, r[2], objs)) {
      // Lines whose client and channel patterns both match; then the action.
      auto o = objs.begin();
      for (int i : subs) {
        while (o != objs.end() && *o < i) ++o;
        if (o == objs.end()) break;
        if (*o == i && RE2::FullMatch(r[3], *b.lines[static_cast<size_t>(i)]->act)) return true;
      }
      return false;
    }
    // An automaton ran out of memory: try the lines one by one.
  }
  for (const Line* l : b.lines)
    if (RE2::FullMatch(r[3], *l->act) && RE2::FullMatch(r[1], *l->sub) && RE2::FullMatch(r[2], *l->obj))
      return true;
  return false;
}

base::Result<bool> Enforcer::enforceWildcard(const Bucket& b, std::span<const std::string> r) const {
  std::vector<const ChannelAutomaton*> rules;
  auto take = [&](const Line* l) {
    if (l->cover && RE2::FullMatch(r[3], *l->act)) rules.push_back(l->cover.get());
  };
  std::vector<int> subs;
  if (b.subs && Hits(*b.subs, r[1], subs)) {
    for (int i : subs) take(b.lines[static_cast<size_t>(i)]);
  } else {
    for (const Line* l : b.lines)
      if (RE2::FullMatch(r[1], *l->sub)) take(l);
  }
  return Covers(rules, r[2]);
}

void Enforcer::Compile() {
  RE2::Options o;
  o.set_log_errors(false);
  for (auto& [res, b] : by_resource_) {
    auto build = [&](size_t field) -> std::unique_ptr<re2::RE2::Set> {
      // ANCHOR_BOTH matches whole values, as RE2::FullMatch does on the line-by-line path; both
      // paths must give the same answer.
      auto set = std::make_unique<re2::RE2::Set>(o, RE2::ANCHOR_BOTH);
      for (const Line* l : b->lines)
        if (set->Add(l->fields[field], nullptr) < 0) return nullptr;
      // A set that cannot be built stays null, which costs speed but changes no decision.
      return set->Compile() ? std::move(set) : nullptr;
    };
    b->subs = build(1);
    b->objs = build(2);
  }
}

}  // namespace torvan::pkg::authorization::policy
