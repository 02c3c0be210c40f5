// A trie from "."-separated channel names to lists of stored values, with the
// wildcard tokens "*" (exactly one token) and ">" (one or more trailing
// tokens), and a bounded cache of match results.
//
//   Sublist<std::shared_ptr<Limits>> sl;
//   sl.Insert("foo.*", a);  sl.Insert("foo.bar", b);
//   auto r = sl.Match("foo.bar");   // [a, b]: the last value is the most specific
//
// Match order: for the subject's tokens from left to right, first the ">"
// entries of each level, then everything matched through a "*" at that level,
// then what follows along the literal path; after the last token the "*"
// entry, then the exact entry. The last element is therefore the most
// specific entry. A query token is always taken literally.
//
// Values are compared with ==. Match returns a shared, immutable list: callers
// must not change it, and a later Insert never changes a list already
// returned (it replaces the cached list by a longer copy, with the new value
// last even where a fresh match would place it earlier).
//
// Safe for concurrent use by many tasks: Insert, Remove and a Match that
// misses the cache hold the write lock; a cache hit, Count, CacheCount and
// Subjects hold it shared. NumLevels takes no lock: only call it on a trie
// that no other task changes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace torvan::broker::server::divo::util {

inline const base::Error InvalidSubjectError = base::Error::New("sublist: invalid subject");
inline const base::Error NoMatchError = base::Error::New("sublist: no match found");

// Whether a channel name (or, with wildcards allowed, a limit-entry name) is
// acceptable: not empty, no leading, trailing or doubled ".", no "/"; without
// wildcards no "*" or ">" at all; with them "*" and ">" only as whole tokens
// and ">" only as the last one.
bool IsChannelNameValid(std::string_view name, bool wildcardsAllowed);

namespace detail {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Splits at every "."; tokens may be empty.
inline void Tokenize(std::string_view subject, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  for (size_t i = 0; i < subject.size(); i++) {
    if (subject[i] == '.') {
      out.push_back(subject.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(subject.substr(start));
}

inline bool IsPwc(std::string_view t) { return !t.empty() && t[0] == '*'; }
inline bool IsFwc(std::string_view t) { return !t.empty() && t[0] == '>'; }

// Whether the literal subject is matched by the pattern, walking both texts
// character by character ("*" skips the literal to its next "." or end; ">"
// matches whatever remains).
inline bool MatchLiteral(std::string_view literal, std::string_view pattern) {
  size_t li = 0;
  const size_t ll = literal.size();
  for (size_t i = 0; i < pattern.size(); i++) {
    const char c = pattern[i];
    if (li >= ll) return false;
    if (c == '*') {
      while (li < ll && literal[li] != '.') li++;
      continue;
    }
    if (c == '>') return true;
    if (c != literal[li]) return false;
    li++;
  }
  return li >= ll;
}

}  // namespace detail

template <typename T>
class Sublist {
 public:
  using Result = std::shared_ptr<const std::vector<T>>;
  static constexpr size_t kMaxCache = 1024;

  Sublist() = default;
  Sublist(const Sublist&) = delete;
  Sublist& operator=(const Sublist&) = delete;

  // Stores the value under the subject (duplicates are kept). An empty token
  // or a token after ">" gives InvalidSubjectError.
  base::Error Insert(std::string_view subject, T value) {
    std::vector<std::string_view> toks;
    detail::Tokenize(subject, toks);
    std::unique_lock<base::RWMutex> g(mu_);
    Level* l = &root_;
    Node* n = nullptr;
    bool sawFwc = false;
    for (std::string_view t : toks) {
      if (t.empty() || sawFwc) return InvalidSubjectError;
      std::unique_ptr<Node>* slot;
      if (detail::IsPwc(t)) {
        slot = &l->pwc;
      } else if (detail::IsFwc(t)) {
        slot = &l->fwc;
        sawFwc = true;
      } else {
        auto it = l->nodes.find(t);
        if (it == l->nodes.end()) it = l->nodes.emplace(std::string(t), nullptr).first;
        slot = &it->second;
      }
      if (!*slot) *slot = std::make_unique<Node>();
      n = slot->get();
      if (!n->next) n->next = std::make_unique<Level>();
      l = n->next.get();
    }
    n->elements.push_back(value);
    for (auto& [cached, list] : cache_) {
      if (!detail::MatchLiteral(cached, subject)) continue;
      auto grown = std::make_shared<std::vector<T>>();
      grown->reserve(list->size() + 1);
      grown->insert(grown->end(), list->begin(), list->end());
      grown->push_back(value);
      list = std::move(grown);
    }
    count_++;
    return {};
  }

  // The values whose subjects match the (literal) subject, least specific
  // first. Never null.
  Result Match(std::string_view subject) {
    {
      std::shared_lock<base::RWMutex> r(mu_);
      auto it = cache_.find(subject);
      if (it != cache_.end()) return it->second;
    }
    std::vector<std::string_view> toks;
    detail::Tokenize(subject, toks);
    auto out = std::make_shared<std::vector<T>>();
    std::unique_lock<base::RWMutex> g(mu_);
    matchLevel(&root_, std::span<const std::string_view>(toks), *out);
    Result res = std::move(out);
    cache_.insert_or_assign(std::string(subject), res);
    if (cache_.size() > kMaxCache) cache_.erase(cache_.begin());
    return res;
  }

  // Removes the first value equal to `value` stored under the subject, then
  // prunes nodes left empty and drops the cached results the subject matches.
  base::Error Remove(std::string_view subject, const T& value) {
    std::vector<std::string_view> toks;
    detail::Tokenize(subject, toks);
    std::unique_lock<base::RWMutex> g(mu_);
    struct Step {
      Level* l;
      Node* n;
      std::string_view t;
    };
    std::vector<Step> path;
    path.reserve(toks.size());
    Level* l = &root_;
    Node* n = nullptr;
    bool sawFwc = false;
    for (std::string_view t : toks) {
      if (t.empty() || sawFwc) return InvalidSubjectError;
      if (!l) return NoMatchError;
      if (detail::IsPwc(t)) {
        n = l->pwc.get();
      } else if (detail::IsFwc(t)) {
        n = l->fwc.get();
        sawFwc = true;
      } else {
        auto it = l->nodes.find(t);
        n = it == l->nodes.end() ? nullptr : it->second.get();
      }
      if (n) {
        path.push_back({l, n, t});
        l = n->next.get();
      } else {
        l = nullptr;
      }
    }
    if (!n) return NoMatchError;
    auto& els = n->elements;
    size_t i = 0;
    while (i < els.size() && !(els[i] == value)) i++;
    if (i == els.size()) return NoMatchError;
    if (i != els.size() - 1) els[i] = std::move(els.back());
    els.pop_back();
    if (els.capacity() > 8 && els.size() < els.capacity() / 2) els.shrink_to_fit();
    count_--;
    for (size_t k = path.size(); k-- > 0;) {
      Step& s = path[k];
      if (!s.n->elements.empty() || !levelEmpty(s.n->next.get())) continue;
      if (detail::IsPwc(s.t)) {
        s.l->pwc.reset();
      } else if (detail::IsFwc(s.t)) {
        s.l->fwc.reset();
      } else {
        auto it = s.l->nodes.find(s.t);
        if (it != s.l->nodes.end()) s.l->nodes.erase(it);
      }
    }
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (detail::MatchLiteral(it->first, subject))
        it = cache_.erase(it);
      else
        ++it;
    }
    return {};
  }

  uint32_t Count() const {
    std::shared_lock<base::RWMutex> r(mu_);
    return count_;
  }
  size_t CacheCount() const {
    std::shared_lock<base::RWMutex> r(mu_);
    return cache_.size();
  }
  // Depth of the trie: 0 when empty, 2 for foo.bar alone. No locking.
  int NumLevels() const { return visitLevel(&root_, 0); }

  // Every stored subject: at each level the ">" entry first, then the "*"
  // branch, then the literal branches (in token order).
  std::vector<std::string> Subjects() const {
    std::shared_lock<base::RWMutex> r(mu_);
    std::vector<std::string> out;
    collectSubjects(&root_, "", out);
    return out;
  }

 private:
  struct Level;
  struct Node {
    Node() { elements.reserve(4); }
    std::unique_ptr<Level> next;
    std::vector<T> elements;
  };
  struct Level {
    std::unordered_map<std::string, std::unique_ptr<Node>, detail::StringHash, std::equal_to<>> nodes;
    std::unique_ptr<Node> pwc;
    std::unique_ptr<Node> fwc;
  };

  static bool levelEmpty(const Level* l) { return !l || (l->nodes.empty() && !l->pwc && !l->fwc); }

  static void append(std::vector<T>& out, const Node* n) {
    out.insert(out.end(), n->elements.begin(), n->elements.end());
  }

  static void matchLevel(const Level* l, std::span<const std::string_view> toks, std::vector<T>& out) {
    const Node* pwc = nullptr;
    const Node* n = nullptr;
    for (size_t i = 0; i < toks.size(); i++) {
      if (!l) return;
      if (l->fwc) append(out, l->fwc.get());
      pwc = l->pwc.get();
      if (pwc) matchLevel(pwc->next.get(), toks.subspan(i + 1), out);
      auto it = l->nodes.find(toks[i]);
      n = it == l->nodes.end() ? nullptr : it->second.get();
      l = n ? n->next.get() : nullptr;
    }
    if (pwc) append(out, pwc);
    if (n) append(out, n);
  }

  static int visitLevel(const Level* l, int depth) {
    if (levelEmpty(l)) return depth;
    int best = depth + 1;
    auto visit = [&](const Node* n) {
      if (!n) return;
      int d = visitLevel(n->next.get(), depth + 1);
      if (d > best) best = d;
    };
    for (const auto& [tok, n] : l->nodes) visit(n.get());
    visit(l->pwc.get());
    visit(l->fwc.get());
    return best;
  }

  static void collectSubjects(const Level* l, const std::string& prefix, std::vector<std::string>& out) {
    if (!l) return;
    auto join = [&](std::string_view tok) {
      return prefix.empty() ? std::string(tok) : prefix + "." + std::string(tok);
    };
    if (l->fwc) out.push_back(join(">"));
    if (l->pwc) {
      std::string s = join("*");
      if (!l->pwc->elements.empty()) out.push_back(s);
      collectSubjects(l->pwc->next.get(), s, out);
    }
    std::vector<const std::string*> toks;
    toks.reserve(l->nodes.size());
    for (const auto& [tok, n] : l->nodes) toks.push_back(&tok);
    std::sort(toks.begin(), toks.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* tok : toks) {
      const Node* n = l->nodes.find(*tok)->second.get();
      std::string s = join(*tok);
      if (!n->elements.empty()) out.push_back(s);
      collectSubjects(n->next.get(), s, out);
    }
  }

  mutable base::RWMutex mu_;
  Level root_;
  std::unordered_map<std::string, Result, detail::StringHash, std::equal_to<>> cache_;
  uint32_t count_ = 0;
};

}  // namespace torvan::broker::server::divo::util
