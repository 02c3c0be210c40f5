// The dashboard's records: one Snapshot per node holds the node's System
// figures, its Topology of client-to-channel links and two EntitiesGroup
// trees of traffic counters ("channels" and "clients"). Each group holds
// families, each family entities, and each entity two BaseValues, one per
// side of the traffic: In for what is sent into a channel ("send"), Out for
// everything else.
//
// The records are plain values without locks; whoever holds a snapshot
// serialises access to it. All times are Unix milliseconds, except StartTime
// and Uptime of System, which are seconds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvan::pkg::api {

// Now in Unix milliseconds.
int64_t NowMs();
// Rounded to two decimals, halves away from zero.
double Round2(double v);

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
};

// Time now, the given type and name, empty sides, LastSeen 0.
Entity NewEntity(std::string type, std::string name);

struct EntitiesFamily {
  int64_t LastSeen = 0;
  std::string Name;
  std::map<std::string, Entity> Entities;

  // LastSeen = the largest of the entities', 0 when there are none.
  void ReCalcLastSeen();
};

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
};

// Created now, LastSeen 0, no families.
EntitiesGroup NewEntitiesGroup();

struct TopologyRecord {
  std::string ClientID;
  std::string Node;
  std::string Channel;
  std::string Side;
  std::string Type;
  int64_t LastSeen = 0;
};

struct Topology {
  std::vector<std::string> Hosts;
  std::vector<TopologyRecord> Records;
};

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

  // Completes the record in place: the process start time when StartTime is
  // 0, the uptime, and from ProcessMemory (when not 0) the memory limit and
  // utilisation and the store volume's figures. Reads the cgroup limit file
  // and the file system's usage; never fails.
  System& Calc();
};

// Hostname = the host name the operating system reports, TotalCPUs = the
// CPUs available to the process, all else zero.
System NewSystem();

struct Snapshot {
  int Pk = 0;
  int64_t Time = 0;
  std::string Host;  // the node name (host-name rule)
  std::optional<::torvan::pkg::api::System> System;
  std::optional<::torvan::pkg::api::Topology> Topology;
  std::map<std::string, EntitiesGroup> Entities;
};

// Time now, Host by the host-name rule, no groups, no system, no topology.
Snapshot NewSnapshot();

// The host name as the operating system reports it.
std::string OSHostname();

}  // namespace torvan::pkg::api
