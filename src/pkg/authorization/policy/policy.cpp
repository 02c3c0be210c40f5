#include "pkg/authorization/policy/policy.h"

#include <re2/re2.h>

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

base::Result<std::unique_ptr<re2::RE2>> Compile(const std::string& pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, o);
  if (!re->ok()) return base::Unexpected(base::Errorf("error parsing regexp: {}: `{}`", re->error(), pattern));
  return re;
}

}  // namespace

Enforcer::Enforcer() = default;
Enforcer::~Enforcer() = default;

base::Result<bool> Enforcer::AddPolicy(std::vector<std::string> fields) {
  if (seen_.count(fields)) return false;
  auto line = std::make_unique<Line>();
  if (fields.size() == kFields) {
    for (auto [re, i] : {std::pair{&line->sub, 1}, std::pair{&line->obj, 2}, std::pair{&line->act, 3}}) {
      auto c = Compile(fields[i]);
      if (!c) return base::Unexpected(c.error());
      *re = std::move(*c);
    }
  } else if (bad_size_.empty()) {
    bad_size_ = fmt::format("invalid policy size: expected {}, got {}, pvals: [{}]", kFields, fields.size(),
                            fmt::join(fields, " "));
  }
  seen_.insert(fields);
  line->fields = std::move(fields);
  if (line->fields.size() == kFields) by_resource_[line->fields[0]].push_back(line.get());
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
  for (const Line* l : it->second)
    if (RE2::PartialMatch(r[3], *l->act) && RE2::PartialMatch(r[1], *l->sub) && RE2::PartialMatch(r[2], *l->obj))
      return true;
  return false;
}

}  // namespace torvan::pkg::authorization::policy
