// Whether access rules cover a wildcard subscription. A subscription such as
// "orders.*" or "orders.>" stands for every subject it can match ("*" one
// token, ">" one or more further tokens; wildcards only as whole tokens), so
// it may be allowed only when each of those subjects is allowed. A rule's
// channel pattern (a regular expression matched against the whole channel)
// is turned into an automaton of its own, and the set of subjects of the
// subscription is tested for inclusion in the union of the rules' languages.
//
// The judgement is sound, not complete: a pattern that uses a construct the
// automaton does not model (flags, word boundaries, Unicode classes, "^" or
// "$" other than at the ends, back-references, large counted repeats) covers
// nothing, so a subscription is refused unless the remaining rules cover it.
// Non-ASCII characters of subjects are modelled as one symbol standing for
// any of them.
//
// Compiled automata are read-only values, safe to share between tasks.
#pragma once

#include <bitset>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace torvan::pkg::authorization::policy {

// 0..127 the ASCII characters, 128 any non-ASCII character.
inline constexpr size_t kSymbols = 129;
using SymbolSet = std::bitset<kSymbols>;

class ChannelAutomaton {
 public:
  // nullptr when the pattern uses a construct outside the modelled set.
  static std::unique_ptr<const ChannelAutomaton> Compile(std::string_view pattern);

  struct Edge {
    SymbolSet on;
    int to;
  };
  struct State {
    std::vector<Edge> edges;
    std::vector<int> eps;  // moves that read nothing
  };
  std::vector<State> states;
  int start = 0;
  int accept = 0;
};

// Whether the text holds "*" or ">" as a whole token.
bool HasWildcardToken(std::string_view subject);

// Whether every subject that `subscription` can match is matched whole by
// at least one of `rules`. Gives false when the search grows beyond a fixed
// bound (the rules are then taken as not covering).
bool Covers(std::span<const ChannelAutomaton* const> rules, std::string_view subscription);

}  // namespace torvan::pkg::authorization::policy
