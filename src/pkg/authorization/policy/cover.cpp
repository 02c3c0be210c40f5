/*
 * Decides whether a set of rule patterns together allow every subject a wildcard subscription can
 * match. Parser turns a pattern into a Node tree and Builder turns the tree into a
 * nondeterministic automaton; the subscription becomes an automaton the same way. Covers then
 * walks both sides in step, one symbol at a time, looking for a subject the subscription matches
 * and no rule accepts. Syntax outside the model and exceeded limits give a null automaton or the
 * answer false, so a doubtful case counts as not covered.
 */
#include "pkg/authorization/policy/cover.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace torvan::pkg::authorization::policy {

namespace {

// The one symbol shared by all characters outside ASCII. This works because the parser rejects
// non-ASCII literals, so a pattern can include or exclude such characters only as a group.
constexpr size_t kNonAscii = 128;
constexpr int kMaxCount = 100;        // counted repeats above this are not modelled
constexpr size_t kMaxStates = 20000;  // per automaton
constexpr size_t kMaxPairs = 100000;  // search bound of one coverage question

SymbolSet One(size_t c) {
  SymbolSet s;
  s.set(c);
  return s;
}

SymbolSet Range(size_t lo, size_t hi) {
  SymbolSet s;
  for (size_t c = lo; c <= hi; c++) s.set(c);
  return s;
}

SymbolSet Digits() { return Range('0', '9'); }
SymbolSet Word() { return Range('0', '9') | Range('A', 'Z') | Range('a', 'z') | One('_'); }
// Vertical tab is not a member, although TokenChars excludes it from tokens; `\v` has its own case
// in escape().
SymbolSet Space() { return One('\t') | One('\n') | One('\f') | One('\r') | One(' '); }

// What one subject token may hold: anything but the separator and the
// blanks that end a protocol field.
SymbolSet TokenChars() {
  SymbolSet s;
  s.set();
  s.reset('.');
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) s.reset(static_cast<unsigned char>(c));
  return s;
}

// A default Node is a kCat without kids, which matches just the empty text. A kSet uses `set`
// alone, and a kRepeat has exactly one kid.
struct Node {
  enum Kind { kCat, kAlt, kSet, kRepeat } kind = kCat;
  SymbolSet set;
  std::vector<Node> kids;
  int min = 0, max = -1;  // kRepeat; -1: no upper bound
};

Node SetNode(SymbolSet s) {
  Node n;
  n.kind = Node::kSet;
  n.set = s;
  return n;
}

Node RepeatNode(Node kid, int min, int max) {
  Node n;
  n.kind = Node::kRepeat;
  n.min = min;
  n.max = max;
  n.kids.push_back(std::move(kid));
  return n;
}

// Recursive descent over the pattern syntax; nullopt for anything outside
// the modelled set (the rule then covers nothing).
class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  std::optional<Node> Parse() {
    auto n = alt(0);
    // Input left over means an unmatched ")": for "a)" the descent stops at the parenthesis, and
    // the pattern is refused.
    if (!n || i_ != p_.size()) return std::nullopt;
    return n;
  }

 private:
  bool more() const { return i_ < p_.size(); }
  char peek() const { return p_[i_]; }

  std::optional<Node> alt(int depth) {
    Node a;
    a.kind = Node::kAlt;
    while (true) {
      auto c = cat(depth);
      if (!c) return std::nullopt;
      // An empty branch is kept as an empty kCat, so "a|" matches "a" or nothing.
      a.kids.push_back(std::move(*c));
      if (!more() || peek() != '|') break;
      ++i_;
    }
    if (a.kids.size() == 1) return std::move(a.kids[0]);
    return a;
  }

  std::optional<Node> cat(int depth) {
    Node c;
    c.kind = Node::kCat;
    while (more() && peek() != '|' && peek() != ')') {
      // The channel is matched whole, so "^" opening and "$" closing a
      // top-level branch say nothing more; anywhere else they are not
      // modelled.
      if (peek() == '^') {
        // "^a|^b" passes, since each branch starts with no kids; "a^" and "(^a)" are refused.
        if (depth != 0 || !c.kids.empty()) return std::nullopt;
        ++i_;
        continue;
      }
      if (peek() == '$') {
        ++i_;
        // The "$" has been consumed by now, so what follows must be the end of the pattern or the
        // next branch.
        if (depth != 0 || (more() && peek() != '|')) return std::nullopt;
        continue;
      }
      auto r = repeat(depth);
      if (!r) return std::nullopt;
      c.kids.push_back(std::move(*r));
    }
    return c;
  }

  enum class Count { kNone, kOk, kTooBig };
  // "{n}", "{n,}" or "{n,m}" at the cursor; kNone leaves "{" as a literal.
  Count count(int* mn, int* mx) {
    size_t j = i_ + 1;
    auto number = [&](int* out) {
      size_t from = j;
      long v = 0;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') {
        // The cap keeps a long run of digits from overflowing while staying far above kMaxCount,
        // so such a count is still refused.
        v = std::min(v * 10 + (p_[j] - '0'), 100000L);
        j++;
      }
      *out = static_cast<int>(v);
      return j > from;
    };
    // A missing lower bound makes the brace a literal: "a{,3}" is read as the text itself. i_ has
    // not moved, so cat() picks the "{" up as the next atom.
    if (!number(mn)) return Count::kNone;
    *mx = *mn;
    if (j < p_.size() && p_[j] == ',') {
      j++;
      if (!number(mx)) *mx = -1;
    }
    if (j >= p_.size() || p_[j] != '}') return Count::kNone;
    // Reversed bounds such as "{3,2}" are refused here along with large ones. An open upper bound
    // is -1 and passes both tests on *mx.
    if (*mn > kMaxCount || *mx > kMaxCount || (*mx >= 0 && *mx < *mn)) return Count::kTooBig;
    i_ = j + 1;
    return Count::kOk;
  }

  std::optional<Node> repeat(int depth) {
    auto a = atom(depth);
    if (!a) return std::nullopt;
    Node n = std::move(*a);
    // Each further operator wraps the node built so far: "a{2}{3}" becomes three times two, six
    // "a" in all.
    while (more()) {
      int mn = 0, mx = -1;
      char c = peek();
      if (c == '*') {
        ++i_;
      } else if (c == '+') {
        mn = 1;
        ++i_;
      } else if (c == '?') {
        mx = 1;
        ++i_;
      } else if (c == '{') {
        Count k = count(&mn, &mx);
        if (k == Count::kNone) break;
        if (k == Count::kTooBig) return std::nullopt;
      } else {
        break;
      }
      if (more() && peek() == '?') ++i_;  // a lazy repeat matches the same texts
      n = RepeatNode(std::move(n), mn, mx);
    }
    return n;
  }

  std::optional<Node> atom(int depth) {
    char c = peek();
    if (c == '(') {
      ++i_;
      std::string_view rest = p_.substr(i_);
      if (rest.starts_with("?:")) {
        i_ += 2;
      } else if (rest.starts_with("?P<") || rest.starts_with("?<")) {
        size_t close = p_.find('>', i_);
        if (close == std::string_view::npos) return std::nullopt;
        // The group's name is skipped, as it has no bearing on which texts match.
        i_ = close + 1;
      } else if (rest.starts_with("?")) {
        return std::nullopt;  // flags
      }
      // The deeper level makes cat() refuse anchors inside the group. alt() stops at ")" without
      // consuming it, so the parenthesis is checked and skipped here.
      auto inner = alt(depth + 1);
      if (!inner || !more() || peek() != ')') return std::nullopt;
      ++i_;
      return inner;
    }
    if (c == '[') return cls();
    if (c == '.') {
      ++i_;
      SymbolSet s;
      s.set();
      s.reset('\n');
      return SetNode(s);
    }
    if (c == '\\') {
      auto e = escape();
      if (!e) return std::nullopt;
      return SetNode(*e);
    }
    // An operator with nothing before it is refused. So is a non-ASCII byte: mapping it to the
    // shared symbol would let a rule for one such character claim them all.
    if (c == '*' || c == '+' || c == '?' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    ++i_;
    return SetNode(One(static_cast<unsigned char>(c)));
  }

  // The escape at the cursor (its backslash included).
  std::optional<SymbolSet> escape() {
    ++i_;
    if (!more()) return std::nullopt;
    char c = p_[i_++];
    switch (c) {
      case 'd': return Digits();
      // Complements span the whole symbol range, so `\D`, `\W` and `\S` also take in kNonAscii.
      case 'D': return ~Digits();
      case 'w': return Word();
      case 'W': return ~Word();
      case 's': return Space();
      case 'S': return ~Space();
      case 'n': return One('\n');
      case 't': return One('\t');
      case 'r': return One('\r');
      case 'f': return One('\f');
      case 'v': return One('\v');
      case 'a': return One('\a');
      case 'x': {
        auto hex = [](char h) -> int {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          if (h >= 'A' && h <= 'F') return h - 'A' + 10;
          return -1;
        };
        if (i_ + 2 > p_.size()) return std::nullopt;
        int hi = hex(p_[i_]), lo = hex(p_[i_ + 1]);
        // Exactly two hex digits, ASCII only: `\x41` gives 4 * 16 + 1 = 65, "A", while `\x80` and
        // the brace form are refused.
        if (hi < 0 || lo < 0 || hi >= 8) return std::nullopt;
        i_ += 2;
        return One(static_cast<size_t>(hi * 16 + lo));
      }
      default: break;
    }
    unsigned char u = static_cast<unsigned char>(c);
    // An escaped punctuation mark stands for itself. Letters and digits not handled above, such as
    // `\b` or `\1`, refuse the pattern.
    bool punct = u > 0x20 && u < 0x7f && !std::isalnum(u);
    if (punct) return One(u);
    return std::nullopt;
  }

  std::optional<Node> cls() {
    ++i_;  // "["
    bool neg = false;
    if (more() && peek() == '^') {
      neg = true;
      ++i_;
    }
    SymbolSet s;
    bool first = true;
    while (true) {
      if (!more()) return std::nullopt;
      char c = peek();
      // A "]" in first place is a literal, so "[]a]" holds "]" and "a".
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      if (p_.substr(i_).starts_with("[:")) return std::nullopt;  // named classes
      SymbolSet lo;
      // Stays -1 for an escape that stands for several characters, which then cannot open a range:
      // "[\d-z]" is the digits, "-" and "z".
      int loChar = -1;
      if (c == '\\') {
        size_t at = i_;
        auto e = escape();
        if (!e) return std::nullopt;
        lo = *e;
        // A single-character escape may open a range; a class escape may not.
        if (e->count() == 1 && i_ - at == 2 && !std::isalpha(static_cast<unsigned char>(p_[at + 1])))
          loChar = static_cast<int>(p_[at + 1]);
        else if (e->count() == 1)
          for (size_t k = 0; k < kSymbols; k++)
            if (e->test(k)) loChar = static_cast<int>(k);
      } else {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        ++i_;
        loChar = static_cast<unsigned char>(c);
        lo = One(static_cast<size_t>(loChar));
      }
      // A "-" right before the closing bracket is a literal, so "[a-]" holds "a" and "-".
      if (loChar >= 0 && i_ + 1 < p_.size() && peek() == '-' && p_[i_ + 1] != ']') {
        ++i_;
        int hiChar;
        if (peek() == '\\') {
          auto e = escape();
          if (!e || e->count() != 1) return std::nullopt;
          hiChar = -1;
          for (size_t k = 0; k < kSymbols; k++)
            if (e->test(k)) hiChar = static_cast<int>(k);
        } else {
          if (static_cast<unsigned char>(peek()) >= 0x80) return std::nullopt;
          hiChar = static_cast<unsigned char>(peek());
          ++i_;
        }
        if (hiChar < loChar || hiChar >= static_cast<int>(kNonAscii)) return std::nullopt;
        s |= Range(static_cast<size_t>(loChar), static_cast<size_t>(hiChar));
      } else {
        s |= lo;
      }
    }
    // Flipping covers the whole symbol range, so "[^a]" takes in newline and kNonAscii as well.
    if (neg) s.flip();
    return SetNode(s);
  }

  std::string_view p_;
  size_t i_ = 0;
};

// Thompson construction: one fragment (entry, exit) per node.
class Builder {
 public:
  explicit Builder(ChannelAutomaton& a) : a_(a) {}

  std::optional<std::pair<int, int>> Build(const Node& n) {
    // Checked on entry to every node, because repeats copy their kid: "((a{100}){100}){100}" would
    // need over a million states, and the recursion stops soon after the limit is passed.
    if (a_.states.size() > kMaxStates) return std::nullopt;
    switch (n.kind) {
      case Node::kSet: {
        int s = add(), e = add();
        a_.states[static_cast<size_t>(s)].edges.push_back({n.set, e});
        return std::pair{s, e};
      }
      case Node::kCat: {
        // With no kids the entry is also the exit, which accepts the empty text.
        int s = add(), cur = s;
        for (const Node& k : n.kids) {
          auto f = Build(k);
          if (!f) return std::nullopt;
          eps(cur, f->first);
          cur = f->second;
        }
        return std::pair{s, cur};
      }
      case Node::kAlt: {
        int s = add(), e = add();
        for (const Node& k : n.kids) {
          auto f = Build(k);
          if (!f) return std::nullopt;
          eps(s, f->first);
          eps(f->second, e);
        }
        return std::pair{s, e};
      }
      case Node::kRepeat: {
        int s = add(), cur = s;
        // The mandatory part is spelled out as `min` separate copies in a row, since the automaton
        // has no counters.
        for (int i = 0; i < n.min; i++) {
          auto f = Build(n.kids[0]);
          if (!f) return std::nullopt;
          eps(cur, f->first);
          cur = f->second;
        }
        if (n.max < 0) {
          auto f = Build(n.kids[0]);
          if (!f) return std::nullopt;
          // The back edge leads to this state, behind the mandatory copies, so the loop may run
          // zero or more times. For "a{2,}" that is two copies of "a" and then a looping third.
          int loop = add();
          eps(cur, loop);
          eps(loop, f->first);
          eps(f->second, loop);
          return std::pair{s, loop};
        }
        // Each optional copy can be bypassed by the direct edge from `cur` to `next`. "a{2,4}"
        // thus has two mandatory and two optional copies.
        for (int i = n.min; i < n.max; i++) {
          auto f = Build(n.kids[0]);
          if (!f) return std::nullopt;
          int next = add();
          eps(cur, f->first);
          eps(cur, next);
          eps(f->second, next);
          cur = next;
        }
        return std::pair{s, cur};
      }
    }
    return std::nullopt;
  }

 private:
  // Hands out an index, not a reference, because growing the vector may move the states. Code that
  // links states must look them up again after every add().
  int add() {
    a_.states.emplace_back();
    return static_cast<int>(a_.states.size() - 1);
  }
  void eps(int from, int to) { a_.states[static_cast<size_t>(from)].eps.push_back(to); }

  ChannelAutomaton& a_;
};

std::unique_ptr<const ChannelAutomaton> FromNode(const Node& n) {
  auto a = std::make_unique<ChannelAutomaton>();
  auto f = Builder(*a).Build(n);
  // Builder tests the limit only on entering a node, so the last additions can still exceed it;
  // this catches them.
  if (!f || a->states.size() > kMaxStates) return nullptr;
  a->start = f->first;
  a->accept = f->second;
  return a;
}

// The subjects a subscription can match, as an automaton of the same kind.
std::unique_ptr<const ChannelAutomaton> SubscriptionAutomaton(std::string_view subject) {
  Node all;
  // One or more token characters: a wildcard never stands for an empty token.
  Node token = RepeatNode(SetNode(TokenChars()), 1, -1);
  size_t start = 0;
  bool firstToken = true;
  while (true) {
    size_t dot = subject.find('.', start);
    std::string_view t = subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!firstToken) all.kids.push_back(SetNode(One('.')));
    firstToken = false;
    if (t == "*") {
      all.kids.push_back(token);
    } else if (t == ">") {
      // Becomes one token followed by any number of "." and token pairs, so "a.>" includes "a.b"
      // and "a.b.c" but not "a".
      Node more;
      more.kids.push_back(SetNode(One('.')));
      more.kids.push_back(token);
      all.kids.push_back(token);
      all.kids.push_back(RepeatNode(std::move(more), 0, -1));
    } else {
      for (unsigned char c : t) {
        if (c < 0x80) all.kids.push_back(SetNode(One(c)));
        else if ((c & 0xC0) != 0x80) all.kids.push_back(SetNode(One(kNonAscii)));  // one per character
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return FromNode(all);
}

// States of several automata in one number space.
class Union {
 public:
  explicit Union(std::span<const ChannelAutomaton* const> parts) : parts_(parts.begin(), parts.end()) {
    int at = 0;
    for (const auto* p : parts_) {
      offsets_.push_back(at);
      at += static_cast<int>(p->states.size());
    }
  }

  std::vector<int> Starts() const {
    std::vector<int> s;
    for (size_t i = 0; i < parts_.size(); i++) s.push_back(offsets_[i] + parts_[i]->start);
    return Closure(std::move(s));
  }

  // One accepting part is enough, which is what lets several rules share the work. The binary
  // search needs the sorted order Closure returns.
  bool Accepts(const std::vector<int>& set) const {
    for (size_t i = 0; i < parts_.size(); i++)
      if (std::binary_search(set.begin(), set.end(), offsets_[i] + parts_[i]->accept)) return true;
    return false;
  }

  std::vector<int> Step(const std::vector<int>& set, size_t sym) const {
    std::vector<int> next;
    for (int g : set) {
      auto [part, local] = locate(g);
      for (const auto& e : part->states[static_cast<size_t>(local)].edges)
        if (e.on.test(sym)) next.push_back(g - local + e.to);
    }
    return Closure(std::move(next));
  }

  void CollectSets(std::vector<SymbolSet>& out) const {
    for (const auto* p : parts_)
      for (const auto& st : p->states)
        for (const auto& e : st.edges) out.push_back(e.on);
  }

 private:
  std::pair<const ChannelAutomaton*, int> locate(int g) const {
    // The last offset not above `g` marks the part. With parts of 5 and 3 states the offsets are 0
    // and 5, and global state 6 is state 1 of the second part.
    size_t i = static_cast<size_t>(std::upper_bound(offsets_.begin(), offsets_.end(), g) - offsets_.begin()) - 1;
    return {parts_[i], g - offsets_[i]};
  }

  // Adds all states reachable without reading a symbol. Returning them sorted and without
  // duplicates gives equal sets equal vectors, which the `seen` lookup in Covers depends on.
  std::vector<int> Closure(std::vector<int> set) const {
    std::vector<int> stack = set;
    std::set<int> seen(set.begin(), set.end());
    while (!stack.empty()) {
      int g = stack.back();
      stack.pop_back();
      auto [part, local] = locate(g);
      for (int to : part->states[static_cast<size_t>(local)].eps)
        if (seen.insert(g - local + to).second) stack.push_back(g - local + to);
    }
    return {seen.begin(), seen.end()};
  }

  std::vector<const ChannelAutomaton*> parts_;
  std::vector<int> offsets_;
};

}  // namespace

// Returns null for a pattern outside the modelled syntax or too large. Covers dereferences each
// rule it is given, so null results must be left out of its list.
std::unique_ptr<const ChannelAutomaton> ChannelAutomaton::Compile(std::string_view pattern) {
  auto n = Parser(pattern).Parse();
  if (!n) return nullptr;
  return FromNode(*n);
}

// Only a whole token counts as a wildcard: "a.*" has one, "a*b" has none.
bool HasWildcardToken(std::string_view s) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view t = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (t == "*" || t == ">") return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// The rules are judged as a union: `a\.x.*` and `a\.[^x].*` cover "a.*" together, though neither
// does alone. With only `a\.b.*`, the walk fails on a "c" after "a.", where no rule state is left.
bool Covers(std::span<const ChannelAutomaton* const> rules, std::string_view subscription) {
  if (rules.empty()) return false;
  auto sub = SubscriptionAutomaton(subscription);
  if (!sub) return false;
  const ChannelAutomaton* subp = sub.get();
  Union s(std::span<const ChannelAutomaton* const>(&subp, 1));
  Union r(rules);

  // Symbols that no edge tells apart need one try between them.
  std::vector<SymbolSet> sets;
  s.CollectSets(sets);
  r.CollectSets(sets);
  std::unordered_map<std::string, size_t> classes;
  for (size_t sym = 0; sym < kSymbols; sym++) {
    // The signature records which edge sets contain the symbol, and emplace keeps the first symbol
    // for each signature. With the sets {a} and {a,b}, "a" gives 11, "b" gives 01 and everything
    // else 00, so three symbols are tried.
    std::string sig(sets.size(), '0');
    for (size_t j = 0; j < sets.size(); j++)
      if (sets[j].test(sym)) sig[j] = '1';
    classes.emplace(std::move(sig), sym);
  }
  std::vector<size_t> reps;
  for (auto& [sig, sym] : classes) reps.push_back(sym);
  // The map's order is unspecified; sorting makes the walk the same on every run.
  std::sort(reps.begin(), reps.end());

  // Every state of the subscription's automaton leads on to a subject, so a
  // step that leaves no rule alive already shows a subject none allows.
  using Pair = std::pair<std::vector<int>, std::vector<int>>;
  std::set<Pair> seen;
  std::deque<Pair> todo;
  Pair first{s.Starts(), r.Starts()};
  seen.insert(first);
  todo.push_back(std::move(first));
  while (!todo.empty()) {
    Pair cur = std::move(todo.front());
    todo.pop_front();
    for (size_t sym : reps) {
      std::vector<int> ns = s.Step(cur.first, sym);
      // No subject of the subscription continues with this symbol, so the rules need not answer
      // for it.
      if (ns.empty()) continue;
      std::vector<int> nr = r.Step(cur.second, sym);
      if (nr.empty()) return false;
      // A subject may end here, yet no rule accepts it, even if some could go on to match a longer
      // one.
      if (s.Accepts(ns) && !r.Accepts(nr)) return false;
      Pair next{std::move(ns), std::move(nr)};
      // Each pair is queued once, which lets the walk end although wildcards loop without limit.
      if (seen.insert(next).second) {
        if (seen.size() > kMaxPairs) return false;
        todo.push_back(std::move(next));
      }
    }
  }
  // Every reachable pair has been tried without finding a subject that the rules leave out.
  return true;
}

}  // namespace torvan::pkg::authorization::policy
