// The access-control policy engine, written for one fixed model:
//
//   [request_definition]  r =res, sub, obj, act
//   [policy_definition]   p = res, sub, obj, act
//   [policy_effect]       e = some(where (p.eft == allow))
//   [matchers]            m = r.res==p.res && regexMatch(r.sub, p.sub) &&
//                             regexMatch(r.obj, p.obj) && regexMatch(r.act,p.act)
//
// A request of four values is allowed when at least one policy line matches
// it: the resources are equal, and the line's client, channel and action
// patterns (RE2 syntax) each match the request's whole value, as if written
// between "^" and "$" (a rule for "carol" is not one for "xcarolx").
// Patterns are compiled once, when the line is added.
//
// A channel holding the wildcard tokens "*" or ">" (a subscription) stands
// for every subject it can match: it is allowed only when the channel
// patterns of the lines that allow the client and the action together
// match all of them (see cover.h).
//
// Building (AddPolicy) is for one owner; a built engine is only read, and
// Enforce is then safe for concurrent use by many tasks. Nothing here waits.
#pragma once

#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "pkg/authorization/policy/cover.h"

namespace re2 {
class RE2;
}

namespace torvan::pkg::authorization::policy {

namespace base = torvan::base;

// The model above in the engine's text form.
extern const std::string_view kModelText;

// Whether a pattern is written so that matching it against the whole value
// means what it meant when matched anywhere in it: it opens with "^" or
// ".*" and closes with "$" or ".*".
bool WrittenAnchored(std::string_view pattern);

class Enforcer {
 public:
  Enforcer();
  ~Enforcer();
  Enforcer(const Enforcer&) = delete;
  Enforcer& operator=(const Enforcer&) = delete;

  // Adds one line of the kind "p". False when the engine holds the same
  // line already; an error when one of its patterns does not compile. A line
  // of other than four fields is kept, and every later Enforce fails with
  // the size error, as the model cannot evaluate it.
  base::Result<bool> AddPolicy(std::vector<std::string> fields);

  // Whether any line allows the request. Errors: a request of other than four
  // values, or a line of other than four fields in the engine.
  base::Result<bool> Enforce(std::span<const std::string> request) const;

  // Prepares the lookup of client patterns: one pass of a combined automaton
  // per request instead of one match per line. Requires: called after the
  // last AddPolicy and before Enforce is called concurrently; without it (or
  // when the combined automaton cannot be built) lines are tried one by one.
  void Compile();

  size_t Size() const { return lines_.size(); }

 private:
  struct Line {
    std::vector<std::string> fields;
    std::unique_ptr<re2::RE2> sub, obj, act;
    // The channel pattern for wildcard questions; nullptr when the pattern
    // is not modelled (it then covers no wildcard subscription).
    std::unique_ptr<const ChannelAutomaton> cover;
  };
  std::vector<std::unique_ptr<Line>> lines_;
  struct Bucket;  // the lines of one resource
  base::Result<bool> enforceWildcard(const Bucket& b, std::span<const std::string> r) const;
  std::unordered_map<std::string, std::unique_ptr<Bucket>> by_resource_;
  std::set<std::vector<std::string>> seen_;
  std::string bad_size_;  // the first line of the wrong size, as shown in the error
};

}  // namespace torvan::pkg::authorization::policy
