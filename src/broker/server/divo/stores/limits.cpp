/*
 * Checks store and channel limits, fills in the values that channel entries inherit, and renders
 * the result as report lines or JSON. Build validates the record while it gathers the entries in a
 * sublist, whose matches are taken to run from the broadest wildcard to the most specific name,
 * and then completes each entry from the one before it. Print builds the same kind of sublist to
 * find an entry's parent and depth, while ToJSON walks the map directly. Since the sublist holds
 * the same pointers as the map, inherited values land in the caller's entries.
 */
#include "broker/server/divo/stores/limits.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "broker/server/divo/util/sublist.h"
#include "broker/server/divo/util/util.h"

namespace torvan::broker::server::divo::stores {

namespace {

struct channelLimitInfo {
  std::string name;
  ChannelLimitsPtr limits;  // shared with the map
  bool isLiteral = false;
  // Set once inheritance has run, because in a second pass a 0 that already means unlimited would
  // be taken as a request to inherit.
  bool isProcessed = false;
};
using InfoPtr = std::shared_ptr<channelLimitInfo>;
using InfoList = util::Sublist<InfoPtr>;

bool isLiteral(const std::string& name) {
  return name.find_first_of("*>") == std::string::npos;
}

// Negative: unlimited (0); zero: the parent's value; positive: kept.
template <typename T>
void inheritValue(T& v, const T& parent) {
  // With a parent of 1000, -1 becomes 0, 0 becomes 1000 and 5 stays 5. The two tests are
  // exclusive, so a negative value does not go on to take the parent's once it has become 0.
  if (v < T{}) {
    v = T{};
  } else if (v == T{}) {
    v = parent;
  }
}

// The parent must be complete itself, or its unresolved negative or zero values would be copied
// down.
void inheritLimits(channelLimitInfo& info, const ChannelLimits& parent) {
  ChannelLimits& cl = *info.limits;
  inheritValue(cl.MaxSubscriptions, parent.MaxSubscriptions);
  inheritValue(cl.MaxMsgs, parent.MaxMsgs);
  inheritValue(cl.MaxBytes, parent.MaxBytes);
  inheritValue(cl.MaxAge, parent.MaxAge);
  inheritValue(cl.MaxInactivity, parent.MaxInactivity);
  info.isProcessed = true;
}

void applyInheritance(const ChannelLimits& global, InfoList& sl) {
  for (const std::string& name : sl.Subjects()) {
    auto r = sl.Match(name);
    if (r->empty()) continue;
    const InfoPtr& first = r->front();
    if (first->isLiteral && first->isProcessed) continue;
    if (!first->isProcessed) inheritLimits(*first, global);
    const channelLimitInfo* prev = first.get();
    for (size_t i = 1; i < r->size(); i++) {
      channelLimitInfo& cur = *(*r)[i];
      if (!cur.isProcessed) inheritLimits(cur, *prev->limits);
      // Moves on even past an entry finished for an earlier subject, so the next one inherits from
      // its nearest broader entry: for foo.bar under ">" and "foo.>", that is "foo.>".
      prev = &cur;
    }
  }
}

enum class Kind { kNumber, kSize, kDuration };

template <typename T>
std::string valueText(T v, Kind kind) {
  if (v == T{}) return "unlimited";
  if constexpr (std::is_same_v<T, base::Duration>) {
    return base::DurationString(v);
  } else {
    if (kind == Kind::kSize) return util::FriendlyBytes(v);
    return std::to_string(v);
  }
}

// "%13s%s": the value right-aligned in 13 characters, then " *" for a global
// value equal to its default. In per-channel form a value equal to the
// parent's gives an empty text (the line is left out).
template <typename T>
std::string getLimitStr(bool isGlobal, T val, T ref, Kind kind) {
  if (!isGlobal && val == ref) return "";
  return fmt::format("{:>13}{}", valueText(val, kind), val == ref ? " *" : "");
}

std::vector<std::string> getGlobalLimitsPrintLines(const ChannelLimits& cl) {
  const StoreLimits& d = DefaultStoreLimits();
  return {
      "  Subscriptions: " + getLimitStr(true, cl.MaxSubscriptions, d.MaxSubscriptions, Kind::kNumber),
      "  Messages     : " + getLimitStr(true, cl.MaxMsgs, d.MaxMsgs, Kind::kNumber),
      "  Bytes        : " + getLimitStr(true, cl.MaxBytes, d.MaxBytes, Kind::kSize),
      "  Age          : " + getLimitStr(true, cl.MaxAge, d.MaxAge, Kind::kDuration),
      "  Inactivity   : " + getLimitStr(true, cl.MaxInactivity, d.MaxInactivity, Kind::kDuration),
  };
}

void getChannelLimitsPrintLines(size_t j, int levels, size_t& width, const std::string& name,
                                const ChannelLimits& cl, const ChannelLimits& parent,
                                std::vector<std::string>& out) {
  const std::string texts[] = {
      getLimitStr(false, cl.MaxSubscriptions, parent.MaxSubscriptions, Kind::kNumber),
      getLimitStr(false, cl.MaxMsgs, parent.MaxMsgs, Kind::kNumber),
      getLimitStr(false, cl.MaxBytes, parent.MaxBytes, Kind::kSize),
      getLimitStr(false, cl.MaxAge, parent.MaxAge, Kind::kDuration),
      getLimitStr(false, cl.MaxInactivity, parent.MaxInactivity, Kind::kDuration),
  };
  static constexpr const char* kLabels[] = {"Subscriptions ", "Messages      ", "Bytes         ",
                                            "Age           ", "Inactivity    "};
  const std::string indent(j, ' ');
  // Indent and gap add up to the deepest level, so the arrows line up: with 2 levels, depth 0
  // takes 0 + 2 spaces and depth 1 takes 1 + 1. The guard keeps the unsigned subtraction from
  // wrapping.
  const std::string gap(levels > static_cast<int>(j) ? static_cast<size_t>(levels) - j : 0, ' ');
  auto add = [&](std::string line) {
    width = std::max(width, line.size());
    out.push_back(std::move(line));
  };
  add(indent + name);
  for (size_t i = 0; i < 5; i++) {
    if (texts[i].empty()) continue;
    add(indent + gap + " |-> " + kLabels[i] + texts[i]);
  }
}

}  // namespace

const StoreLimits& DefaultStoreLimits() {
  // Initialised once, on first use and thread-safely; callers share this object, so changes belong
  // on a Clone.
  static const StoreLimits d = [] {
    StoreLimits l;
    l.MaxChannels = 100;
    l.MaxMsgs = 1000000;
    l.MaxBytes = 1024000000;  // decimal-ish on purpose: 1000 * 1024 * 1000
    l.MaxSubscriptions = 1000;
    return l;
  }();
  return d;
}

PerChannelMap StoreLimits::ClonePerChannelMap() const {
  PerChannelMap m;
  for (const auto& [name, cl] : PerChannel) m.emplace(name, std::make_shared<ChannelLimits>(*cl));
  return m;
}

StoreLimits StoreLimits::Clone() const {
  StoreLimits c;
  // Copies just the channel part; assigning the whole record would share the entry pointers, and a
  // Build of the copy would change the source.
  static_cast<ChannelLimits&>(c) = Global();
  c.MaxChannels = MaxChannels;
  c.PerChannel = ClonePerChannelMap();
  return c;
}

void StoreLimits::AddPerChannel(const std::string& name, ChannelLimitsPtr cl) {
  PerChannel.insert_or_assign(name, std::move(cl));
}

base::Error StoreLimits::checkGlobalLimits() const {
  if (MaxChannels < 0) return base::Errorf("max channels limit cannot be negative ({})", MaxChannels);
  if (MaxSubscriptions < 0)
    return base::Errorf("max subscriptions limit cannot be negative ({})", MaxSubscriptions);
  if (MaxMsgs < 0) return base::Errorf("max messages limit cannot be negative ({})", MaxMsgs);
  if (MaxBytes < 0) return base::Errorf("max bytes limit cannot be negative ({})", MaxBytes);
  if (MaxAge < base::Duration::zero())
    return base::Errorf("max age limit cannot be negative ({})", base::DurationString(MaxAge));
  if (MaxInactivity < base::Duration::zero())
    return base::Errorf("max inactivity limit cannot be negative ({})", base::DurationString(MaxInactivity));
  return {};
}

base::Error StoreLimits::Build() {
  if (base::Error err = checkGlobalLimits()) return err;
  if (PerChannel.empty()) return {};
  InfoList sl;
  int64_t literals = 0;
  // Every check runs before the first entry is changed.
  for (const auto& [name, cl] : PerChannel) {
    if (!util::IsChannelNameValid(name, true)) return base::Errorf("invalid channel name {}", base::Quote(name));
    const bool lit = isLiteral(name);
    if (lit) {
      literals++;
      // Stops at the first literal over the limit, so with a maximum of 2 and five literals the
      // error says 3, not 5. Wildcards are not counted, and 0 turns the check off.
      if (MaxChannels > 0 && literals > MaxChannels) {
        return base::Errorf("too many channels defined ({}). The max channels limit is set to {}",
                            literals, MaxChannels);
      }
    }
    (void)sl.Insert(name, std::make_shared<channelLimitInfo>(channelLimitInfo{name, cl, lit, false}));
  }
  applyInheritance(Global(), sl);
  return {};
}

std::vector<std::string> StoreLimits::Print() const {
  InfoList sl;
  for (const auto& [name, cl] : PerChannel)
    (void)sl.Insert(name, std::make_shared<channelLimitInfo>(channelLimitInfo{name, cl, isLiteral(name), false}));
  const int levels = sl.NumLevels();
  // 34 is the length of the fixed heading lines, and so the least width of the report.
  size_t width = 34;
  std::vector<std::string> lines;
  lines.push_back("---------- Store Limits ----------");
  lines.push_back("Channels:        " +
                  getLimitStr(true, MaxChannels, DefaultStoreLimits().MaxChannels, Kind::kNumber));
  lines.push_back("--------- Channels Limits --------");
  for (auto& l : getGlobalLimitsPrintLines(Global())) lines.push_back(std::move(l));
  if (!PerChannel.empty()) {
    std::vector<std::string> channelLines;
    for (const std::string& name : sl.Subjects()) {
      auto r = sl.Match(name);
      // The position of the name among its matches is its depth, and the entry just before it is
      // the parent it is compared with.
      size_t j = 0;
      while (j < r->size() && (*r)[j]->name != name) j++;
      if (j == r->size()) continue;
      const ChannelLimits& parent = j == 0 ? Global() : *(*r)[j - 1]->limits;
      getChannelLimitsPrintLines(j, levels, width, name, *(*r)[j]->limits, parent, channelLines);
    }
    // 18 is the length of the title with its spaces. A width of 34 leaves 8 dashes on each side;
    // an odd width puts the extra dash on the right. The channel lines are made first because they
    // settle the width.
    const size_t left = width > 18 ? (width - 18) / 2 : 0;
    const size_t right = width > 18 + left ? width - 18 - left : 0;
    lines.push_back(std::string(left, '-') + " List of Channels " + std::string(right, '-'));
    for (auto& l : channelLines) lines.push_back(std::move(l));
  }
  lines.push_back(std::string(width, '-'));
  return lines;
}

namespace {
nlohmann::ordered_json channelJSON(const ChannelLimits& cl) {
  // The ordered variant keeps keys in insertion order, where plain json would sort them by name.
  nlohmann::ordered_json j;
  j["max_msgs"] = cl.MaxMsgs;
  j["max_bytes"] = cl.MaxBytes;
  j["max_age"] = cl.MaxAge.count();
  j["max_subscriptions"] = cl.MaxSubscriptions;
  j["max_inactivity"] = cl.MaxInactivity.count();
  return j;
}
}  // namespace

std::string StoreLimits::ToJSON() const {
  nlohmann::ordered_json j;
  j["max_channels"] = MaxChannels;
  // Held in a variable because items() refers to the object it iterates; a temporary would be gone
  // before the loop body ran.
  const nlohmann::ordered_json global = channelJSON(Global());
  for (const auto& [k, v] : global.items()) j[k] = v;
  if (!PerChannel.empty()) {
    nlohmann::ordered_json ch = nlohmann::ordered_json::object();
    for (const auto& [name, cl] : PerChannel) ch[name] = channelJSON(*cl);
    j["channels"] = std::move(ch);
  }
  return j.dump();
}

}  // namespace torvan::broker::server::divo::stores
