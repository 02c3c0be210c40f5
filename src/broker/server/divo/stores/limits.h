// Store and channel limits: how many channels a store holds and, per channel,
// how many messages and bytes it keeps, how old a message may grow, how many
// subscriptions it accepts and how long it may stay idle.
//
// A StoreLimits record holds the global values and optional per-channel
// entries whose names may hold the wildcard tokens "*" and ">". Build checks
// the record and then completes every entry in place by inheritance from the
// less specific entries and the global values; a store looks a channel's
// limits up by matching its name (the most specific entry wins).
//
// Meaning of the values: global values 0 = unlimited (negative refused); an
// entry's values before Build 0 = inherit, negative = unlimited; after Build
// the effective value, 0 = unlimited.
//
// Records are plain values; per-channel entries are shared references, so
// the caller's map sees what Build completes. Not safe for concurrent change.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace torvan::broker::server::divo::stores {

struct MsgStoreLimits {
  int64_t MaxMsgs = 0;          // "max_msgs"
  int64_t MaxBytes = 0;         // "max_bytes": sum of the encoded message sizes
  base::Duration MaxAge{};      // "max_age"
  bool operator==(const MsgStoreLimits&) const = default;
};

struct SubStoreLimits {
  int64_t MaxSubscriptions = 0;  // "max_subscriptions"
  bool operator==(const SubStoreLimits&) const = default;
};

struct ChannelLimits : MsgStoreLimits, SubStoreLimits {
  // "max_inactivity": how long a channel may stay without subscriptions and
  // without new messages before the server deletes it; 0 = never.
  base::Duration MaxInactivity{};
  bool operator==(const ChannelLimits&) const = default;
};
using ChannelLimitsPtr = std::shared_ptr<ChannelLimits>;
using PerChannelMap = std::map<std::string, ChannelLimitsPtr>;

struct StoreLimits : ChannelLimits {
  int64_t MaxChannels = 0;  // "max_channels"
  PerChannelMap PerChannel;  // "channels", left out of the JSON when empty

  // A copy with new copies of every per-channel entry.
  StoreLimits Clone() const;
  PerChannelMap ClonePerChannelMap() const;
  // Stores the record itself (not a copy) under the name, replacing an entry
  // of that name.
  void AddPerChannel(const std::string& name, ChannelLimitsPtr cl);
  // Checks everything (texts below), then applies inheritance in place. A
  // failed Build changes nothing. Not idempotent: a second Build turns
  // entries that were unlimited (negative, now 0) into inherited values.
  base::Error Build();
  // The report lines the server logs at start.
  std::vector<std::string> Print() const;
  // The JSON form of the store monitoring page (durations as integer ns).
  std::string ToJSON() const;

  // The global channel limits.
  const ChannelLimits& Global() const { return *this; }
  ChannelLimits& Global() { return *this; }

 private:
  base::Error checkGlobalLimits() const;
};

// The limits a store uses when given none: 100 channels, 1,000,000 messages,
// 1,024,000,000 bytes, unlimited age, 1000 subscriptions, no inactivity
// limit, no per-channel entries.
const StoreLimits& DefaultStoreLimits();

}  // namespace torvan::broker::server::divo::stores
