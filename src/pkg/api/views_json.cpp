// JSON of the views, keys in member order.
#include "pkg/api/json_out.h"
#include "pkg/api/views.h"

namespace torvan::pkg::api {

namespace {

// The texts are worked out during the write by the DTO's own methods. Values that were never
// filled therefore write 0 beside an empty text, while a filled zero writes "0".
void write(JsonOut& w, const BaseValuesDTO& b) {
  w.BeginObject();
  w.KI("messages", b.Messages).KV("messagesHumanized", b.MessagesHumanized());
  w.KI("volume", b.Volume).KV("volumeHumanized", b.VolumeHumanized());
  w.KI("errors", b.Errors).KV("errorsHumanized", b.ErrorsHumanized());
  w.KI("waiting", b.Waiting).KV("waitingHumanized", b.WaitingHumanized());
  w.KI("clients", b.Clients).KV("clientsHumanized", b.ClientsHumanized());
  w.KI("lastActivity", b.LastActivity).KV("lastActivityHumanized", b.LastActivityHumanized());
  w.KI("expired", b.Expired).KV("expiredHumanized", b.ExpiredHumanized());
  w.KI("delayed", b.Delayed).KV("delayedHumanized", b.DelayedHumanized());
  w.KI("responses", b.Responses).KV("responsesHumanized", b.ResponsesHumanized());
  w.EndObject();
}

// Adds three keys to an object the caller has already opened and must still close. The three
// arguments share one type, so a swapped pair would compile and only show in the output.
void sides(JsonOut& w, const BaseValuesDTO& t, const BaseValuesDTO& in, const BaseValuesDTO& out) {
  w.Key("total");
  write(w, t);
  w.Key("incoming");
  write(w, in);
  w.Key("outgoing");
  write(w, out);
}

void write(JsonOut& w, const ClientDTO& c) {
  w.BeginObject();
  w.KV("name", c.Name).KI("lastActivity", c.LastActivity).KV("lastActivityHuman", c.LastActivityHuman());
  // The total is not stored in a client: Total() combines the two sides on each call, and the
  // temporary lives until sides returns.
  sides(w, c.Total(), c.Incoming, c.Outgoing);
  w.KB("isActive", c.IsActive);
  w.EndObject();
}

void write(JsonOut& w, const ChannelDTO& c) {
  w.BeginObject();
  w.KV("name", c.Name).KV("type", c.Type).KI("lastActivity", c.LastActivity);
  w.KV("lastActivityHuman", c.LastActivityHuman());
  sides(w, c.Total(), c.Incoming, c.Outgoing);
  w.KB("isActive", c.IsActive).KV("channelKey", c.ChannelKey());
  w.Key("clients");
  // No client list is written as null, which a reader can tell from an empty list, written as [].
  if (!c.Clients) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& cl : *c.Clients) write(w, cl);
    w.EndArray();
  }
  w.EndObject();
}

// A family stores its total and its texts, where a client and a channel compute theirs. What is
// written is thus as old as the last fill of those fields.
void write(JsonOut& w, const FamilyDTO& f) {
  w.BeginObject();
  w.KV("name", f.Name).KI("lastActivity", f.LastActivity).KV("lastActivityHuman", f.LastActivityHuman);
  sides(w, f.Total, f.Incoming, f.Outgoing);
  w.Key("channelsList").BeginArray();
  for (const auto& c : f.ChannelsList) write(w, c);
  w.EndArray();
  // The count is a field of its own and not the length of the list above: deleting a channel from
  // a view shortens the list and leaves the count.
  w.KI("channels", f.Channels).KV("channelsHuman", f.ChannelsHuman);
  w.KI("clients", f.Clients).KV("clientsHuman", f.ClientsHuman);
  w.KI("activeChannels", f.ActiveChannels).KV("activeChannelsHuman", f.ActiveChannelsHuman);
  w.KB("isActive", f.IsActive);
  w.EndObject();
}

// Sizes, uptime and the update time arrive as finished text; only the utilizations and the counts
// go out as numbers.
void write(JsonOut& w, const HostInfoDTO& h) {
  w.BeginObject();
  w.KV("host", h.Host).KV("version", h.Version).KV("lastUpdate", h.LastUpdate).KV("status", h.Status);
  w.KV("role", h.Role).KV("uptime", h.Uptime).KV("memoryAllocated", h.MemoryAllocated);
  w.KV("memoryUsed", h.MemoryUsed).KF("memoryUtilization", h.MemoryUtilization).KI("osThreads", h.OsThreads);
  w.KI("cpuCores", h.CpuCores).KF("cpuUtilization", h.CpuUtilization).KI("activeClients", h.ActiveClients);
  w.KV("storageAllocated", h.StorageAllocated).KV("storageUsed", h.StorageUsed);
  w.KF("storageUtilization", h.StorageUtilization).KV("memoryAvailable", h.MemoryAvailable);
  w.EndObject();
}

void write(JsonOut& w, const TopologyNodesDTO& t) {
  w.BeginObject();
  w.Key("clusterNodesList").BeginArray();
  for (const auto& s : t.ClusterNodesList) w.String(s);
  w.EndArray();
  w.Key("clientNodesList").BeginArray();
  for (const auto& s : t.ClientNodesList) w.String(s);
  w.EndArray();
  // Both numbers are positions in the two lists written above, so those lists must go out in their
  // stored order: {2,2} means the third node and the third client.
  w.Key("clusterClientConnections").BeginArray();
  for (const auto& c : t.ClusterClientConnections)
    w.BeginObject().KI("clusterNode", c.ClusterNode).KI("clientNode", c.ClientNode).EndObject();
  w.EndArray();
  w.EndObject();
}

void write(JsonOut& w, const TrafficChannelsDTO& t) {
  w.BeginObject();
  w.Key("channels").BeginObject();
  // The keys here are data, a type and a channel joined by a slash such as "queues/orders", and
  // follow the order of the map.
  for (const auto& [k, list] : t.Channels) {
    w.Key(k).BeginArray();
    for (const auto& c : list) w.BeginObject().KV("clientId", c.ClientID).KV("side", c.Side).EndObject();
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
}

void write(JsonOut& w, const StatCardSectionDTO& s) {
  w.BeginObject().KV("title", s.Title).KV("caption", s.Caption).KV("value", s.Value).EndObject();
}

// A card that is absent keeps its key with the value null, as the caller has already written the
// key and a value must follow it.
void write(JsonOut& w, const std::optional<StatCardDTO>& c) {
  if (!c) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.KV("primaryItemCaption", c->PrimaryItemCaption).KV("primaryItemValue", c->PrimaryItemValue);
  // An empty second caption or value leaves its key out altogether; the clients card takes this
  // path.
  if (!c->SecondaryItemCaption.empty()) w.KV("secondaryItemCaption", c->SecondaryItemCaption);
  if (!c->SecondaryItemValue.empty()) w.KV("secondaryItemValue", c->SecondaryItemValue);
  // The key is written only after the check, so an absent section leaves no key without a value.
  auto sec = [&](const char* k, const std::optional<StatCardSectionDTO>& s) {
    if (!s) return;
    w.Key(k);
    write(w, *s);
  };
  sec("queues", c->Queues);
  sec("pubsub", c->PubSub);
  sec("commandsQueries", c->CommandsQueries);
  w.EndObject();
}

void write(JsonOut& w, const StatCardDTOs& c) {
  w.BeginObject();
  w.Key("channels");
  write(w, c.Channels);
  w.Key("outgoing");
  write(w, c.Outgoing);
  w.Key("incoming");
  write(w, c.Incoming);
  w.Key("clients");
  write(w, c.Clients);
  w.EndObject();
}

void write(JsonOut& w, const TopChannelDTO& t) {
  w.BeginObject();
  w.KV("type", t.Type).KV("channel", t.Channel).KV("lastActivity", t.LastActivity).KV("sent", t.Sent);
  w.KV("delivered", t.Delivered).KV("clients", t.Clients).KV("channelKey", t.ChannelKey);
  w.EndObject();
}

// Labels and data are matched by index. The figures are strings too, so 15 messages go out as "15"
// in quotes.
void write(JsonOut& w, const ChartDataDTO& c) {
  w.BeginObject();
  w.Key("labels").BeginArray();
  for (const auto& s : c.Labels) w.String(s);
  w.EndArray();
  w.Key("data").BeginArray();
  for (const auto& s : c.Data) w.String(s);
  w.EndArray();
  w.EndObject();
}

void write(JsonOut& w, const MinimalBaseValuesDTO& b) {
  w.BeginObject();
  w.KI("messages", b.Messages).KI("volume", b.Volume).KI("waiting", b.Waiting).KI("expired", b.Expired);
  w.KI("delayed", b.Delayed).KI("responses", b.Responses);
  w.EndObject();
}

// Runs one value through a writer of its own. The overloads of write live in an unnamed namespace,
// which argument-dependent lookup does not search, so a new overload must be declared above this
// template to be found.
template <typename T>
std::string one(const T& v) {
  JsonOut w;
  write(w, v);
  return w.Take();
}

}  // namespace

// Builds the whole view in one writer. The order of the calls is the order of the keys, which a
// test compares with a stored document, so moving a line changes the output.
std::string ToJSON(const SnapshotDTO& s) {
  JsonOut w;
  w.BeginObject();
  w.Key("hostsInfo").BeginArray();
  for (const auto& h : s.HostsInfo) write(w, h);
  w.EndArray();
  w.Key("topologyNodes");
  write(w, s.TopologyNodes);
  w.Key("trafficChannels");
  write(w, s.TrafficChannels);
  w.Key("statsCards");
  write(w, s.StatsCards);
  w.Key("topChannels").BeginArray();
  for (const auto& t : s.TopChannels) write(w, t);
  w.EndArray();
  w.KI("lastActivity", s.LastActivity).KV("lastActivityHuman", s.LastActivityHuman);
  // The total, incoming and outgoing keys land directly in the top-level object, beside the three
  // families that each hold their own.
  sides(w, s.Total, s.Incoming, s.Outgoing);
  w.KI("channels", s.Channels).KV("channelsHuman", s.ChannelsHuman);
  w.KI("clients", s.Clients).KV("clientsHuman", s.ClientsHuman);
  w.KI("activeChannels", s.ActiveChannels);
  w.Key("queues");
  write(w, s.Queues);
  w.Key("pubsub");
  write(w, s.Pubsub);
  w.Key("commandsQueries");
  write(w, s.CommandsQueries);
  w.KV("nodeType", s.NodeType).KV("node", s.Node);
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const FamilyDTO& v) { return one(v); }
std::string ToJSON(const HostInfoDTO& v) { return one(v); }
std::string ToJSON(const TopologyNodesDTO& v) { return one(v); }
std::string ToJSON(const TrafficChannelsDTO& v) { return one(v); }

// The four charts go through the chart overload one by one, and the keys follow the member names.
std::string ToJSON(const ChartsArrayDTO& c) {
  JsonOut w;
  w.BeginObject();
  w.Key("incomingMessages");
  write(w, c.IncomingMessages);
  w.Key("incomingVolume");
  write(w, c.IncomingVolume);
  w.Key("outgoingMessages");
  write(w, c.OutgoingMessages);
  w.Key("outgoingVolume");
  write(w, c.OutgoingVolume);
  w.EndObject();
  return w.Take();
}

// An absent list gives null and an empty one []. The lookup returns the first for a name that is
// not a channel kind, such as "pubsub", and the second for a search pattern that cannot be parsed,
// such as "(".
std::string ToJSON(const std::optional<std::vector<MinimalChannelDTO>>& v) {
  if (!v) return "null";
  JsonOut w;
  w.BeginArray();
  for (const auto& c : *v) {
    w.BeginObject();
    w.KV("name", c.Name).KV("type", c.Type).KI("lastActivity", c.LastActivity).KB("isActive", c.IsActive);
    w.Key("incoming");
    write(w, c.Incoming);
    w.Key("outgoing");
    write(w, c.Outgoing);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace torvan::pkg::api
