// Topology and traffic views, host rows and chart series.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "pkg/api/texts.h"
#include "pkg/api/views.h"

namespace torvan::pkg::api {

// Answers whether merging t into a new topology would give t back, without doing the merge. Hosts
// must be strictly ascending with this machine among them, records latest first, and no record key
// may occur twice. Keys are compared by hash, so a collision can only turn a true into a false.
bool MergesToItself(const Topology& t) {
  // Strictly less, so a repeated host fails just as an unsorted one does.
  for (size_t i = 1; i < t.Hosts.size(); ++i)
    if (!(t.Hosts[i - 1] < t.Hosts[i])) return false;
  // The binary search needs the order just checked; with no hosts the answer is false here.
  if (!std::binary_search(t.Hosts.begin(), t.Hosts.end(), OSHostname())) return false;
  std::vector<uint64_t> keys;
  keys.reserve(t.Records.size());
  for (size_t i = 0; i < t.Records.size(); ++i) {
    const TopologyRecord& r = t.Records[i];
    if (i > 0 && t.Records[i - 1].LastSeen < r.LastSeen) return false;
    // FNV-1a, with the five fields run together in this order and nothing between them: client
    // "c1" on node "n" hashes like client "c" on node "1n".
    uint64_t h = 14695981039346656037ull;  // over the bytes of Key()
    for (const std::string* f : {&r.ClientID, &r.Node, &r.Channel, &r.Side, &r.Type})
      for (unsigned char c : *f) h = (h ^ c) * 1099511628211ull;
    keys.push_back(h);
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

TopologyNodesDTO GetTopologyNodesDTO(const Topology& t) {
  int64_t now = NowMs();
  TopologyNodesDTO d;
  d.ClusterNodesList = t.Hosts;
  std::unordered_map<std::string, int> nodes, clients;
  for (size_t i = 0; i < t.Hosts.size(); ++i) nodes.emplace(t.Hosts[i], static_cast<int>(i));
  std::unordered_set<std::string> pairs;
  for (const auto& r : t.Records) {
    if (!r.IsActiveAt(now)) continue;
    // The size before the push is the new name's index, and a known name keeps its own.
    // Connections hold these indices, so neither list may be reordered afterwards.
    auto [n, newNode] = nodes.emplace(r.Node, static_cast<int>(d.ClusterNodesList.size()));
    if (newNode) d.ClusterNodesList.push_back(r.Node);
    auto [c, newClient] = clients.emplace(r.ClientID, static_cast<int>(d.ClientNodesList.size()));
    if (newClient) d.ClientNodesList.push_back(r.ClientID);
    if (pairs.insert(r.Node + ":" + r.ClientID).second)
      d.ClusterClientConnections.push_back({n->second, c->second});
  }
  std::sort(d.ClusterClientConnections.begin(), d.ClusterClientConnections.end(),
            [](const ClusterClientConnectionDTO& a, const ClusterClientConnectionDTO& b) {
              return a.ClusterNode != b.ClusterNode ? a.ClusterNode < b.ClusterNode : a.ClientNode < b.ClientNode;
            });
  return d;
}

TrafficChannelsDTO GetTrafficChannelsDTO(const Topology& t) {
  int64_t now = NowMs();
  TrafficChannelsDTO d;
  for (const auto& r : t.Records) {
    if (!r.IsActiveAt(now)) continue;
    d.Channels[fmt::format("{}/{}", r.Type, r.Channel)].push_back(
        TrafficChannelConnectionDTO{}.SetClientID(r.ClientID).SetSide(r.Side));
  }
  // Stable, so connections of one side keep the order of the records.
  for (auto& [_, v] : d.Channels)
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.Side < b.Side; });
  return d;
}

namespace {

std::string localDateTime(int64_t ms) {
  // Division truncates toward zero, so a time before 1970 with a remainder needs one second less:
  // -1 ms gives second -1, and -1000 ms gives -1 too.
  std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Whole bytes of a floating-point amount, truncated toward zero.
int64_t truncBytes(double v) {
  // Casting NaN, an infinity or a value past int64_t is undefined, so these are settled before the
  // cast.
  if (!std::isfinite(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace

HostInfoDTO NewHostInfoDTO(const System& s) { return NewHostInfoDTOAt(s, NowMs()); }

HostInfoDTO NewHostInfoDTOAt(const System& s, int64_t now) {
  HostInfoDTO h;
  h.Host = s.Hostname;
  h.Version = s.Version;
  h.LastUpdate = localDateTime(s.UpdatedAt);
  // Exactly ten seconds without an update still counts as running; 10001 ms does not.
  h.Status = SatSub(now, s.UpdatedAt) > 10000 ? "Disconnected" : "Running";
  h.Role = s.Role;
  h.Uptime = DurationText(truncBytes(s.Uptime));
  h.MemoryAllocated = SizeText(truncBytes(s.ProcessMemoryAllocation));
  h.MemoryUsed = SizeText(truncBytes(s.ProcessMemory));
  h.MemoryUtilization = s.MemoryUtilization;
  h.OsThreads = s.OSThreads;
  h.CpuCores = s.TotalCPUs;
  h.CpuUtilization = s.CPUUtilization;
  h.ActiveClients = s.ActiveClients;
  h.StorageAllocated = SizeText(s.TotalStorage);
  h.StorageUsed = SizeText(SatSub(s.TotalStorage, s.AvailableStorage));
  h.StorageUtilization = s.StorageUtilization;
  h.MemoryAvailable = s.AvailableMemory > 0 ? SizeText(s.AvailableMemory) : "N/A";
  return h;
}

// Appends one label and one figure per item to each of the four charts, so a second call adds to
// the first. The offset is subtracted: 120 turns 09:05 into 07:05, and -60 turns it into 10:05.
ChartsArrayDTO& ChartsArrayDTO::SetTimeBucket(const timebucket::TimeBucket& b, int offsetMinutes) {
  // The offset comes from the viewer: in nanoseconds it is held in range.
  int64_t shift = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(offsetMinutes), int64_t{60'000'000'000}, &shift))
    shift = offsetMinutes > 0 ? INT64_MAX : INT64_MIN;
  for (const auto& it : b.Items) {
    timebucket::Time at{timebucket::Duration(SatSub(it.Timestamp.time_since_epoch().count(), shift))};
    // Without a format function the label is empty but still pushed, which keeps labels and data
    // the same length.
    std::string label = b.TimeFormatFunc ? b.TimeFormatFunc(at) : std::string();
    for (ChartDataDTO* c : {&IncomingMessages, &IncomingVolume, &OutgoingMessages, &OutgoingVolume})
      c->Labels.push_back(label);
    IncomingMessages.Data.push_back(fmt::format("{}", it.InMessages));
    IncomingVolume.Data.push_back(fmt::format("{}", it.InVolume));
    OutgoingMessages.Data.push_back(fmt::format("{}", it.OutMessages));
    OutgoingVolume.Data.push_back(fmt::format("{}", it.OutVolume));
  }
  return *this;
}

}  // namespace torvan::pkg::api
