// The dashboard's views: records shaped for the screen, built fresh from the
// data model (snapshot.h) and written as JSON with the keys in the order of
// the members below. Every counter comes with its text twin (texts.h).
//
// Views are plain values: not safe for concurrent use, and they take no lock.
// Whoever holds them (the dashboard service) serialises access. Nothing here
// fails: missing families give blank views, an unknown kind gives false, no
// change or no list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/snapshot.h"
#include "pkg/timebucket/timebucket.h"

namespace torvan::pkg::api {

using timebucket::TimeBucketItem;

struct BaseValuesDTO {
  int64_t Messages = 0;
  int64_t Volume = 0;
  int64_t Errors = 0;
  int64_t Waiting = 0;
  int64_t Clients = 0;
  int64_t LastActivity = 0;
  int64_t Expired = 0;
  int64_t Delayed = 0;
  int64_t Responses = 0;
  // When these values were filled (Unix ms), 0 for values never filled.
  // The texts are made from the numbers when asked, the age as of the fill:
  // a view holds thousands of these, and stored texts were most of its size.
  int64_t FilledAt = 0;

  // The texts; empty for values never filled.
  std::string MessagesHumanized() const;
  std::string VolumeHumanized() const;
  std::string ErrorsHumanized() const;
  std::string WaitingHumanized() const;
  std::string ClientsHumanized() const;
  std::string LastActivityHumanized() const;
  std::string ExpiredHumanized() const;
  std::string DelayedHumanized() const;
  std::string ResponsesHumanized() const;
};
BaseValuesDTO NewBaseValuesDTOFromBaseValues(const BaseValues& b);

// A client of a channel. A view holds one for every client the channel ever
// had, and the dashboard keeps two views: so the total of both sides and the
// age text are made when asked, from the sides and the time they were
// filled, instead of being held.
struct ClientDTO {
  std::string Name;
  int64_t LastActivity = 0;
  BaseValuesDTO Incoming;
  BaseValuesDTO Outgoing;
  int64_t TotalClients = 0;  // distinct identifiers of both sides together
  bool IsActive = false;
  // The age of LastActivity as of the fill; empty for a view never filled.
  std::string LastActivityHuman() const;
  // Both sides summed (Clients: TotalClients; the later LastActivity).
  BaseValuesDTO Total() const;
};
ClientDTO NewClientDTO(const std::string& name, const Entity& e);

struct MinimalBaseValuesDTO {
  int64_t Messages = 0, Volume = 0, Waiting = 0, Expired = 0, Delayed = 0, Responses = 0;
};
struct MinimalChannelDTO {
  std::string Name;
  std::string Type;
  int64_t LastActivity = 0;
  bool IsActive = false;
  MinimalBaseValuesDTO Incoming;
  MinimalBaseValuesDTO Outgoing;
};

// A channel. As with ClientDTO, the total, the age text and the key are
// made when asked: the dashboard keeps two views of every channel.
struct ChannelDTO {
  std::string Name;
  std::string Type;
  int64_t LastActivity = 0;
  BaseValuesDTO Incoming;
  BaseValuesDTO Outgoing;
  int64_t TotalClients = 0;  // distinct identifiers of both sides together
  bool IsActive = false;
  std::optional<std::vector<ClientDTO>> Clients;  // null when none

  // The age of LastActivity as of the fill; empty for a view never filled.
  std::string LastActivityHuman() const;
  // Both sides summed (Clients: TotalClients; the later LastActivity).
  BaseValuesDTO Total() const;
  // "<Type>-<Name>".
  std::string ChannelKey() const { return Type + "-" + Name; }

  // Traffic since `prev` (nullptr: since nothing); a counter that went down
  // gives 0. The timestamp is left to the caller.
  TimeBucketItem DiffChannel(const ChannelDTO* prev) const;
  // Per client name, only the items with a non-zero field.
  std::map<std::string, TimeBucketItem> DiffClients(const ChannelDTO* prev) const;
  int64_t ActiveClientsCount() const;
};
ChannelDTO NewChannelDTO(const std::string& kind, const std::string& name, const Entity& e,
                         const EntitiesFamily& clients);

struct FamilyDTO {
  std::string Name;
  int64_t LastActivity = 0;
  std::string LastActivityHuman;
  BaseValuesDTO Total;
  BaseValuesDTO Incoming;
  BaseValuesDTO Outgoing;
  std::vector<ChannelDTO> ChannelsList;  // latest activity first
  int64_t Channels = 0;
  std::string ChannelsHuman;
  int64_t Clients = 0;  // per channel, so a client of two channels counts twice
  std::string ClientsHuman;
  int64_t ActiveChannels = 0;
  std::string ActiveChannelsHuman;
  bool IsActive = false;
  BaseValues inBaseValues;   // running sums, not written
  BaseValues outBaseValues;

  // Merges another family view in (nothing for nullptr); Name stays.
  void Add(const FamilyDTO* o);
  // The same, moving the other family's channels in; `o` is left empty of them.
  void Add(FamilyDTO&& o);
  bool HasEntity(std::string_view kind, std::string_view name) const;
  // Removes the first such channel from the list; counts and totals stay.
  void DeleteEntity(std::string_view kind, std::string_view name);
  // Keeps the channels with activity; Channels becomes their number.
  void RemoveDeletedChannels();
  // True when RemoveDeletedChannels would change nothing.
  bool WithoutDeletedChannels() const;
  // The channels of that type whose name holds a match of `search` (RE2,
  // not anchored; empty matches all; an invalid pattern matches none).
  std::vector<MinimalChannelDTO> GetChannelsList(std::string_view kind, std::string_view search) const;
  // Per "<type>/<name>" (channels) or "<type>/<name>/<client>" (clients).
  std::map<std::string, TimeBucketItem> DiffChannel(const FamilyDTO* prev) const;
  std::map<std::string, TimeBucketItem> DiffClients(const FamilyDTO* prev) const;
};
FamilyDTO newFamilyDTO(const std::string& name);
FamilyDTO NewFamilyDTO(const EntitiesFamily& family, const EntitiesGroup& clients);

// ---- statistics cards and top channels ----

struct StatCardSectionDTO {
  std::string Title, Caption, Value;
  StatCardSectionDTO& SetTitle(std::string v) { Title = std::move(v); return *this; }
  StatCardSectionDTO& SetCaption(std::string v) { Caption = std::move(v); return *this; }
  StatCardSectionDTO& SetValue(std::string v) { Value = std::move(v); return *this; }
};

struct StatCardDTO {
  std::string PrimaryItemCaption;
  std::string PrimaryItemValue;
  std::string SecondaryItemCaption;  // left out of JSON when empty
  std::string SecondaryItemValue;
  std::optional<StatCardSectionDTO> Queues;
  std::optional<StatCardSectionDTO> PubSub;
  std::optional<StatCardSectionDTO> CommandsQueries;
  int64_t primaryItemValue = 0, secondaryItemValue = 0;
  int64_t queuesPrimaryItemValue = 0, queuesSecondaryItemValue = 0;
  int64_t pubsubPrimaryItemValue = 0, pubsubSecondaryItemValue = 0;
  int64_t commandsQueriesPrimaryItemValue = 0, commandsQueriesSecondaryItemValue = 0;

  StatCardDTO& AddQueuesFamily(int64_t first, int64_t second);
  StatCardDTO& AddPubSubFamily(int64_t first, int64_t second);
  StatCardDTO& AddCommandsQueriesFamily(int64_t first, int64_t second);
};

struct StatCardDTOs {
  std::optional<StatCardDTO> Channels, Outgoing, Incoming, Clients;  // null until filled

  StatCardDTOs& AddChannels(const std::string& active, const std::string& total, const FamilyDTO& q,
                            const FamilyDTO& p, const FamilyDTO& c);
  StatCardDTOs& AddClients(const std::string& total, const FamilyDTO& q, const FamilyDTO& p, const FamilyDTO& c);
  StatCardDTOs& AddIncoming(const std::string& messages, const std::string& volume, const FamilyDTO& q,
                            const FamilyDTO& p, const FamilyDTO& c);
  StatCardDTOs& AddOutgoing(const std::string& messages, const std::string& volume, const FamilyDTO& q,
                            const FamilyDTO& p, const FamilyDTO& c);
};

struct TopChannelDTO {
  std::string Type, Channel, LastActivity, Sent, Delivered, Clients, ChannelKey;
};
TopChannelDTO NewTopChannelDTO(const ChannelDTO& ch);
// "Queue", "Events", "Events-Store", "Commands", "Queries" or "Unknown".
std::string KindDisplayName(std::string_view kind);

// ---- topology and traffic ----

struct ClusterClientConnectionDTO {
  int ClusterNode = 0;
  int ClientNode = 0;
  bool operator==(const ClusterClientConnectionDTO&) const = default;
};
struct TopologyNodesDTO {
  std::vector<std::string> ClusterNodesList;
  std::vector<std::string> ClientNodesList;
  std::vector<ClusterClientConnectionDTO> ClusterClientConnections;
  TopologyNodesDTO& SetClusterNodesList(std::vector<std::string> v) { ClusterNodesList = std::move(v); return *this; }
  TopologyNodesDTO& SetClientNodesList(std::vector<std::string> v) { ClientNodesList = std::move(v); return *this; }
  TopologyNodesDTO& SetClusterClientConnections(std::vector<ClusterClientConnectionDTO> v) {
    ClusterClientConnections = std::move(v);
    return *this;
  }
};
struct TrafficChannelConnectionDTO {
  std::string ClientID, Side;
  TrafficChannelConnectionDTO& SetClientID(std::string v) { ClientID = std::move(v); return *this; }
  TrafficChannelConnectionDTO& SetSide(std::string v) { Side = std::move(v); return *this; }
};
struct TrafficChannelsDTO {
  std::map<std::string, std::vector<TrafficChannelConnectionDTO>> Channels;  // "<type>/<channel>"
  TrafficChannelsDTO& SetChannels(std::map<std::string, std::vector<TrafficChannelConnectionDTO>> v) {
    Channels = std::move(v);
    return *this;
  }
};
// Whether NewTopology().Merge(t) gives t itself: its hosts sorted, distinct
// and holding this host's name, its records latest first with distinct keys
// (told apart by hashes of the keys' bytes: two equal hashes answer false).
// A merged topology can then be viewed as it is, without a merged copy.
bool MergesToItself(const Topology& t);
// Both take only the records active now; neither changes the topology.
TopologyNodesDTO GetTopologyNodesDTO(const Topology& t);
TrafficChannelsDTO GetTrafficChannelsDTO(const Topology& t);

// ---- host rows and charts ----

struct HostInfoDTO {
  std::string Host, Version, LastUpdate, Status, Role, Uptime, MemoryAllocated, MemoryUsed;
  double MemoryUtilization = 0;
  int64_t OsThreads = 0;
  int CpuCores = 0;
  double CpuUtilization = 0;
  int ActiveClients = 0;
  std::string StorageAllocated, StorageUsed;
  double StorageUtilization = 0;
  std::string MemoryAvailable;
};
HostInfoDTO NewHostInfoDTO(const System& s);
HostInfoDTO NewHostInfoDTOAt(const System& s, int64_t nowMs);

struct ChartDataDTO {
  std::vector<std::string> Labels;
  std::vector<std::string> Data;
};
struct ChartsArrayDTO {
  ChartDataDTO IncomingMessages, IncomingVolume, OutgoingMessages, OutgoingVolume;
  // Appends the bucket's items; labels are printed `offsetMinutes` earlier.
  ChartsArrayDTO& SetTimeBucket(const timebucket::TimeBucket& b, int offsetMinutes);
};

// ---- the whole snapshot ----

struct SnapshotDTO {
  std::vector<HostInfoDTO> HostsInfo;  // ascending by Host
  TopologyNodesDTO TopologyNodes;
  TrafficChannelsDTO TrafficChannels;
  StatCardDTOs StatsCards;
  std::vector<TopChannelDTO> TopChannels;
  int64_t LastActivity = 0;
  std::string LastActivityHuman;
  BaseValuesDTO Total;
  BaseValuesDTO Incoming;
  BaseValuesDTO Outgoing;
  int64_t Channels = 0;
  std::string ChannelsHuman;
  int64_t Clients = 0;
  std::string ClientsHuman;
  int64_t ActiveChannels = 0;
  FamilyDTO Queues;
  FamilyDTO Pubsub;           // events and events_store, named "pubsub"
  FamilyDTO CommandsQueries;  // commands and queries, named "request_reply"
  std::string NodeType;       // "cluster" inside Kubernetes, else "standalone"
  std::string Node;
  // Running sums, not written. Empty once the view is made: its figures
  // (Total, Incoming, Outgoing and the families' own) are in place, and the
  // client maps would hold every client identifier of the view twice over;
  // so a made view's families take no further merge (FamilyDTO::Add).
  BaseValues inBaseValues;
  BaseValues outBaseValues;

  SnapshotDTO& UpdateStatCards();
  SnapshotDTO& CreateTopChannels();
  bool HasEntity(std::string_view kind, std::string_view name) const;
  void DeleteEntity(std::string_view kind, std::string_view name);
  SnapshotDTO& RemoveDeletedChannels();
  // True when RemoveDeletedChannels would change nothing, so a shared view
  // needs no copy for it.
  bool WithoutDeletedChannels() const;
  // nullopt for a kind that selects no family.
  std::optional<std::vector<MinimalChannelDTO>> GetChannelsList(std::string_view kind, std::string_view search) const;
  // The family view a kind selects, or nullptr.
  const FamilyDTO* Family(std::string_view kind) const;
  FamilyDTO* Family(std::string_view kind);
};
// The traffic between two cluster views: DiffChannel and DiffClients of the
// three families of `now`, each against the same family of `prev`, in the
// order queues, pubsub, request_reply (a key met again takes the later item).
struct SnapshotDiffs {
  std::map<std::string, TimeBucketItem> Channels;
  std::map<std::string, TimeBucketItem> Clients;
};
SnapshotDiffs DiffSnapshots(const SnapshotDTO& now, const SnapshotDTO& prev);
SnapshotDTO newSnapshot(const std::vector<System>& systems, const Topology& t);
// Removes the never-seen channel entities from `channels` first: the
// caller's group changes.
// `reuse`: a view no longer wanted, whose channel lists the new view takes
// over (filled anew, their memory kept); it is left without channels.
SnapshotDTO NewSnapshotDTO(const std::vector<System>& systems, EntitiesGroup& channels, const EntitiesGroup& clients,
                           const Topology& t, SnapshotDTO* reuse = nullptr);
// The same view, leaving the channel group as it is: the never-seen channel
// entities are passed over instead of removed (a shared group needs no copy).
SnapshotDTO NewSnapshotDTOReading(const std::vector<System>& systems, const EntitiesGroup& channels,
                                  const EntitiesGroup& clients, const Topology& t, SnapshotDTO* reuse = nullptr);

// ---- JSON ----
std::string ToJSON(const SnapshotDTO& v);
std::string ToJSON(const FamilyDTO& v);
std::string ToJSON(const ChartsArrayDTO& v);
std::string ToJSON(const HostInfoDTO& v);
std::string ToJSON(const TopologyNodesDTO& v);
std::string ToJSON(const TrafficChannelsDTO& v);
std::string ToJSON(const std::optional<std::vector<MinimalChannelDTO>>& v);

}  // namespace torvan::pkg::api
