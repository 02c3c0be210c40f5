// The dashboard's records: one Snapshot per node holds the node's System
// figures, its Topology of client-to-channel links and two EntitiesGroup
// trees of traffic counters ("channels" and "clients"). Each group holds
// families, each family entities, and each entity two BaseValues, one per
// side of the traffic: In for what is sent into a channel ("send"), Out for
// everything else.
//
// The records are plain values without locks; whoever holds a snapshot
// serialises access to it. Setters return the record so that calls chain.
//
// Two forms leave the process: JSON (keys in the order of the fields below,
// absent records as null; also what nodes exchange) and a binary form, a
// format byte followed by a msgpack array per record, which carries every
// field (Pk included) and is what the dashboard database stores. Readers of
// both forms return an error, never a partial record, on malformed input. All times are Unix milliseconds, except StartTime
// and Uptime of System, which are seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace torvan::pkg::api {

// Now in Unix milliseconds.
int64_t NowMs();
// Rounded to two decimals, halves away from zero.
double Round2(double v);
// Sum and difference held at the int64 bounds: counters arrive from other
// nodes and stored files, and no value of theirs may make arithmetic overflow.
inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}
inline int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

struct BaseValues {
  int64_t Messages = 0;
  int64_t Volume = 0;
  int64_t Errors = 0;
  int64_t Waiting = 0;
  int64_t Clients = 0;  // the number of entries of ClientMap
  int64_t LastSeen = 0;
  std::map<std::string, std::string> ClientMap;  // each identifier maps to itself
  int64_t Expired = 0;
  int64_t Delayed = 0;
  int64_t Responses = 0;

  BaseValues& SetMessages(int64_t v) { Messages = v; return *this; }
  BaseValues& SetVolume(int64_t v) { Volume = v; return *this; }
  BaseValues& SetErrors(int64_t v) { Errors = v; return *this; }
  BaseValues& SetWaiting(int64_t v) { Waiting = v; return *this; }
  BaseValues& SetLastSeen(int64_t v) { LastSeen = v; return *this; }
  BaseValues& SetExpired(int64_t v) { Expired = v; return *this; }
  BaseValues& SetDelayed(int64_t v) { Delayed = v; return *this; }
  BaseValues& SetResponses(int64_t v) { Responses = v; return *this; }
  // Puts a non-empty identifier into ClientMap and recounts Clients.
  BaseValues& AddClient(const std::string& id);
  // Sums the seven figures (gauges included, as family totals need), unites
  // the client maps and keeps the later LastSeen.
  BaseValues& Add(const BaseValues& o);
  // As Add, except that the gauges Waiting, Expired and Delayed take the
  // argument's value: Merge lays a fresh snapshot over the counters kept from
  // before a restart, and adding a gauge to its stored self would double it
  // for good.
  BaseValues& Merge(const BaseValues& o);
  // A new record combining both (as Add); neither input changes.
  BaseValues CombineWIth(const BaseValues& o) const;
};

struct Entity {
  int64_t Time = 0;
  std::string Type;  // the family the entity belongs to
  std::string Name;  // channel name or client identifier
  BaseValues In;
  BaseValues Out;
  int64_t LastSeen = 0;  // 0: never seen

  // Side "send" (byte for byte) selects In, any other side Out. "messages",
  // "volume", "errors", "responses" add the value; "waiting", "expired",
  // "delayed" set it; "last_seen" sets the side's LastSeen and raises the
  // entity's when larger; any other name changes nothing.
  Entity& SetValues(std::string_view side, std::string_view name, int64_t value);
  Entity& SetIn(BaseValues v) { In = std::move(v); return *this; }
  Entity& SetOut(BaseValues v) { Out = std::move(v); return *this; }
  // AddClient on In for the side "send", else on Out.
  Entity& SetClient(std::string_view side, const std::string& id);
  // "<Type>-<Name>-<Time>".
  std::string Key() const;
  std::string Bytes() const;   // JSON without indentation
  std::string String() const;  // the same text
  std::string ToBinary() const;
  // LastSeen the larger of both; each side absorbs the other's by Merge.
  Entity& Merge(const Entity& o);
  // LastSeen the larger of both; each side becomes the CombineWIth of both.
  Entity& CombineWith(const Entity& o);
  // Seen (LastSeen not 0) less than 300000 ms before now; a LastSeen later
  // than now counts as active.
  bool IsActive() const { return IsActiveFrom(300000); }
  bool IsActiveFrom(int64_t windowMs) const { return IsActiveAt(NowMs(), windowMs); }
  bool IsActiveAt(int64_t nowMs, int64_t windowMs = 300000) const;
};
base::Result<Entity> EntityFromBinary(std::string_view data);

// Time now, the given type and name, empty sides, LastSeen 0.
Entity NewEntity(std::string type, std::string name);

struct EntitiesFamily {
  int64_t LastSeen = 0;
  std::string Name;
  std::map<std::string, Entity> Entities;

  // LastSeen = the largest of the entities', 0 when there are none.
  void ReCalcLastSeen();
  // Stores the entity under its Name (replacing one) and raises LastSeen.
  EntitiesFamily& AddEntity(Entity e);
  int64_t GetActiveEntitiesCount() const;
  // All entities, latest LastSeen first.
  std::vector<const Entity*> List() const;
  std::string ToBinary() const;
  // A deep copy, equal to a round trip through the binary form (which
  // cannot fail for a record this program holds).
  std::optional<EntitiesFamily> Clone() const;
  // Nothing when this family's LastSeen is at least the argument's; else
  // takes its LastSeen and merges each entity in (or adds it).
  EntitiesFamily& Merge(const EntitiesFamily& o);
  // The same, moving in the entities this family lacks instead of copying.
  EntitiesFamily& Merge(EntitiesFamily&& o);
  // Combines each entity in (or adds a copy), then ReCalcLastSeen.
  EntitiesFamily& CombineWith(const EntitiesFamily& o);
  std::string String() const;  // JSON indented by two spaces
  void DeleteEntity(const std::string& name);
  // Removes the entities never seen (LastSeen 0).
  void RemoveDeletedEntities();
};
base::Result<EntitiesFamily> EntitiesFamilyFromBinary(std::string_view data);

struct EntitiesGroup {
  int64_t Created = 0;
  int64_t LastSeen = 0;
  std::map<std::string, EntitiesFamily> Families;

  // Stores the entity under its Name in the family (made when missing; a
  // same-named entity is replaced) and raises the family's and then the
  // group's LastSeen to the entity's when larger.
  EntitiesGroup& AddEntity(const std::string& family, Entity e);
  // The entity, or nullptr when the family or the entity is missing.
  Entity* GetEntity(const std::string& family, const std::string& name);
  // Every family's LastSeen from its entities, then the group's from them.
  void ReCalcLastSeen();
  EntitiesFamily* GetFamily(const std::string& family);
  const EntitiesFamily* GetFamily(const std::string& family) const;
  bool HasEntity(const std::string& family, const std::string& name) const;
  // The entities of all families, latest LastSeen first.
  std::vector<const Entity*> List() const;
  int64_t GetActiveEntitiesCount() const;
  std::string ToBinary() const;
  // A deep copy with the LastSeen values recomputed, equal to a round trip
  // through the binary form.
  std::optional<EntitiesGroup> Clone() const;
  // Nothing when this group's LastSeen is at least the argument's; else takes
  // its LastSeen and merges each family in (or adds it unchanged).
  EntitiesGroup& Merge(const EntitiesGroup& o);
  // The same, moving in what this group lacks instead of copying it.
  EntitiesGroup& Merge(EntitiesGroup&& o);
  // Combines each family in (or adds a copy), then ReCalcLastSeen.
  EntitiesGroup& CombineWith(const EntitiesGroup& o);
  // Created as RFC 3339 to the second in the local zone.
  std::string Key() const;
  std::string String() const;  // JSON indented by two spaces
  EntitiesGroup& DeleteEntity(const std::string& family, const std::string& name);
  // In every family removes the entities never seen; empty families stay.
  EntitiesGroup& RemoveDeleteEntities();
};
// Reads from NewEntitiesGroup, then recomputes every LastSeen.
base::Result<EntitiesGroup> EntitiesGroupFromBinary(std::string_view data);

// Created now, LastSeen 0, no families.
EntitiesGroup NewEntitiesGroup();

struct TopologyRecord {
  std::string ClientID;
  std::string Node;
  std::string Channel;
  std::string Side;
  std::string Type;
  int64_t LastSeen = 0;

  TopologyRecord& SetClientID(std::string v) { ClientID = std::move(v); return *this; }
  TopologyRecord& SetNode(std::string v) { Node = std::move(v); return *this; }
  TopologyRecord& SetChannel(std::string v) { Channel = std::move(v); return *this; }
  TopologyRecord& SetSide(std::string v) { Side = std::move(v); return *this; }
  TopologyRecord& SetType(std::string v) { Type = std::move(v); return *this; }
  TopologyRecord& SetLastSeen(int64_t v) { LastSeen = v; return *this; }
  // Less than 5 minutes (24 hours) since LastSeen; 0 is simply long ago.
  bool IsActive() const { return IsActiveAt(NowMs()); }
  bool IsActiveAt(int64_t nowMs) const { return SatSub(nowMs, LastSeen) < 300000; }
  bool IsActiveLast24H() const { return SatSub(NowMs(), LastSeen) < 24LL * 3600 * 1000; }
  // ClientID, Node, Channel, Side and Type joined without separator.
  std::string Key() const { return ClientID + Node + Channel + Side + Type; }
};

struct Topology {
  std::vector<std::string> Hosts;
  std::vector<TopologyRecord> Records;

  Topology& SetRecords(std::vector<TopologyRecord> r) { Records = std::move(r); return *this; }
  Topology& AddRecord(TopologyRecord r) { Records.push_back(std::move(r)); return *this; }
  Topology Clone() const { return *this; }
  // `sizeHint`: room to make for the encoding at once.
  std::string ToBinary(size_t sizeHint = 0) const;
  // Both lists of records, latest LastSeen first, the first of each Key
  // kept; the hosts become the sorted union. The argument is not changed.
  Topology& Merge(const Topology& o);
  // The same, moving the kept records out of the argument.
  Topology& Merge(Topology&& o);
  // Removes the records of that kind and channel; returns how many.
  int DeleteChannel(const std::string& kind, const std::string& channel);
};
// Reads from NewTopology (its host list replaced by the stored one).
base::Result<Topology> TopologyFromBinary(std::string_view data);

// Hosts = the host name the operating system reports, no records.
Topology NewTopology();

struct System {
  std::string Hostname;
  std::string Version;
  std::string Role;
  double ProcessMemory = 0;            // bytes in use
  double ProcessMemoryAllocation = 0;  // bytes obtained from the system
  int64_t RuntimeTasks = 0;
  int64_t OSThreads = 0;
  double TotalCPUSeconds = 0;
  int TotalCPUs = 0;
  double StartTime = 0;  // Unix seconds
  double Uptime = 0;     // seconds
  double CPUUtilization = 0;
  double MemoryUtilization = 0;
  int64_t UpdatedAt = 0;
  int ActiveClients = 0;
  int64_t TotalStorage = 0;
  int64_t AvailableStorage = 0;
  double StorageUtilization = 0;
  int64_t AvailableMemory = 0;

  System& SetVersion(std::string v) { Version = std::move(v); return *this; }
  System& SetRuntimeTasks(int64_t v) { RuntimeTasks = v; return *this; }
  System& SetOSThreads(int64_t v) { OSThreads = v; return *this; }
  System& SetStartTime(double v) { StartTime = v; return *this; }
  System& SetUpdatedAt(int64_t v) { UpdatedAt = v; return *this; }
  System& SetActiveClients(int v) { ActiveClients = v; return *this; }
  // Exactly 0 keeps the earlier value; others are stored to two decimals.
  System& SetProcessMemory(double v);
  System& SetProcessMemoryAllocation(double v);
  System& SetTotalCPUSeconds(double v) { TotalCPUSeconds = Round2(v); return *this; }
  // Title case: each word's first letter upper, the rest lower.
  System& SetRole(std::string_view role);
  // Percent of all CPUs used since the previous snapshot's uptime and CPU
  // seconds; a span of 0 counts as 1.
  System& SetCPUUtilization(double prevUptime, double prevCPUSeconds);

  // Where Calc reads the memory limit (-1: none) and the store volume.
  struct Sources {
    std::function<int64_t()> memoryLimit;
    std::function<base::Result<std::pair<int64_t, int64_t>>()> diskUsage;  // total, available
  };
  // Completes the record in place: the process start time when StartTime is
  // 0, the uptime, and from ProcessMemory (when not 0) the memory limit and
  // utilisation and the store volume's figures. Reads the cgroup limit file
  // and the file system's usage; never fails.
  System& Calc();
  System& Calc(const Sources& src);
};

// Hostname = the host name the operating system reports, TotalCPUs = the
// CPUs available to the process, all else zero.
System NewSystem();

// A snapshot's groups by name: a map whose copies share it until one of
// them is changed, which then takes a copy of its own first. A dashboard
// tick whose groups stand as they were makes a snapshot that holds the last
// one's groups instead of a second copy of every channel and client entity.
//
// A plain value like the map: a change must not run beside any other use of
// the same object, while copies of one object may be used (and changed) by
// different tasks at once. A shared map is never changed in place: even its
// last holder copies it before a change.
class GroupMap {
 public:
  using Map = std::map<std::string, EntitiesGroup>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;
  using value_type = Map::value_type;

  GroupMap() = default;
  GroupMap(Map m) : m_(std::make_shared<Map>(std::move(m))), own_(true) {}
  GroupMap(std::initializer_list<value_type> l) : GroupMap(Map(l)) {}
  GroupMap(const GroupMap& o) : m_(o.m_) { o.own_.store(false, std::memory_order_relaxed); }
  GroupMap(GroupMap&& o) noexcept : m_(std::move(o.m_)), own_(o.own_.load(std::memory_order_relaxed)) {
    o.own_.store(false, std::memory_order_relaxed);
  }
  GroupMap& operator=(const GroupMap& o) {
    if (this != &o) {
      m_ = o.m_;
      o.own_.store(false, std::memory_order_relaxed);
      own_.store(false, std::memory_order_relaxed);
    }
    return *this;
  }
  GroupMap& operator=(GroupMap&& o) noexcept {
    if (this != &o) {
      m_ = std::move(o.m_);
      own_.store(o.own_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      o.own_.store(false, std::memory_order_relaxed);
    }
    return *this;
  }

  // Reading: the map as it stands (an empty one when none was made).
  const Map& view() const { return m_ ? *m_ : Empty(); }
  operator const Map&() const { return view(); }
  const_iterator begin() const { return view().begin(); }
  const_iterator end() const { return view().end(); }
  const_iterator find(const std::string& k) const { return view().find(k); }
  const EntitiesGroup& at(const std::string& k) const { return view().at(k); }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  size_t count(const std::string& k) const { return view().count(k); }
  // Whether both hold the one map (a copy not changed since).
  bool Shares(const GroupMap& o) const { return m_ && m_ == o.m_; }

  // Changing: the map of this object alone, copied first when shared.
  Map& edit();
  iterator begin() { return edit().begin(); }
  iterator end() { return edit().end(); }
  iterator find(const std::string& k) { return edit().find(k); }
  EntitiesGroup& at(const std::string& k) { return edit().at(k); }
  EntitiesGroup& operator[](const std::string& k) { return edit()[k]; }
  template <class... A>
  std::pair<iterator, bool> emplace(A&&... a) { return edit().emplace(std::forward<A>(a)...); }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(const std::string& k, V&& v) { return edit().insert_or_assign(k, std::forward<V>(v)); }
  size_t erase(const std::string& k) { return edit().erase(k); }
  void clear() { *this = GroupMap(); }

 private:
  static const Map& Empty();
  std::shared_ptr<Map> m_;
  // This object made m_ and never gave it to a copy: a change may go in
  // place. Atomic because copies of one const object clear it from several
  // tasks at once.
  mutable std::atomic<bool> own_{false};
};

struct Snapshot {
  int Pk = 0;
  int64_t Time = 0;
  std::string Host;  // the node name (host-name rule)
  std::optional<::torvan::pkg::api::System> System;
  std::optional<::torvan::pkg::api::Topology> Topology;
  GroupMap Entities;

  Snapshot& SetChannelEntities(EntitiesGroup g) { Entities.insert_or_assign("channels", std::move(g)); return *this; }
  Snapshot& SetClientsEntities(EntitiesGroup g) { Entities.insert_or_assign("clients", std::move(g)); return *this; }
  Snapshot& SetSystem(::torvan::pkg::api::System s) { System = std::move(s); return *this; }
  Snapshot& SetTopology(::torvan::pkg::api::Topology t) { Topology = std::move(t); return *this; }
  std::string ToBinary() const;
  // A copy, equal to a round trip through the binary form; its groups are
  // shared until either side changes them.
  std::optional<Snapshot> Clone() const;
  // Whether the "channels" group holds that entity in that family.
  bool HasEntity(const std::string& family, const std::string& name) const;
  // Removes it from the "channels" group; no LastSeen is recomputed.
  void DeleteEntity(const std::string& family, const std::string& name);
};
base::Result<Snapshot> SnapshotFromBinary(std::string_view data);

// Time now, Host by the host-name rule, no groups, no system, no topology.
Snapshot NewSnapshot();

// The host name as the operating system reports it.
std::string OSHostname();

// JSON of the records. A per-host map of snapshots is what nodes exchange.
std::string ToJSON(const Snapshot& s);
std::string ToJSON(const std::map<std::string, Snapshot>& hosts);
// `sizeHint`: room to reserve for the text (the previous one's size, say).
std::string ToJSON(const std::map<std::string, std::shared_ptr<const Snapshot>>& hosts, size_t sizeHint = 0);
std::string ToJSON(const EntitiesGroup& g, int indent = 0);
std::string ToJSON(const Topology& t);
std::string ToJSON(const System& s);
base::Result<Snapshot> SnapshotFromJSON(std::string_view text);
base::Result<std::map<std::string, Snapshot>> SnapshotMapFromJSON(std::string_view text);
base::Result<EntitiesGroup> EntitiesGroupFromJSON(std::string_view text);

// Binary form of a map from group name to group (the stored entities).
std::string ToBinary(const std::map<std::string, EntitiesGroup>& groups, size_t sizeHint = 0);
base::Result<std::map<std::string, EntitiesGroup>> EntitiesGroupMapFromBinary(std::string_view data);

}  // namespace torvan::pkg::api
