// Snapshot, family, channel, client and counter views, their lookup,
// removal, listing and change detection.
#include "pkg/api/views.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/config.h"
#include "pkg/api/texts.h"

namespace torvan::pkg::api {

namespace {

// Active: seen, and less than 5 minutes ago (a time ahead of now counts).
bool activeAt(int64_t lastActivity, int64_t now) { return lastActivity != 0 && SatSub(now, lastActivity) < 300000; }

// Latest activity first, ties in their present order. A channel view is
// about a kilobyte of strings, so the order is found on indices and each
// view then moves about once, in place: at thousands of channels a second
// list would be megabytes of fresh memory on every tick.
void sortChannels(std::vector<ChannelDTO>& v) {
  std::vector<size_t> order(v.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&v](size_t a, size_t b) { return v[a].LastActivity > v[b].LastActivity; });
  // Position i takes the view at order[i]: each cycle of the permutation is
  // walked once, and a walked position is marked by order[i] == i.
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    ChannelDTO held = std::move(v[i]);
    size_t at = i;
    while (order[at] != i) {
      size_t from = order[at];
      v[at] = std::move(v[from]);
      order[at] = at;
      at = from;
    }
    v[at] = std::move(held);
    order[at] = at;
  }
}

int64_t positive(int64_t v) { return v > 0 ? v : 0; }

TimeBucketItem diff(const BaseValuesDTO& in, const BaseValuesDTO& out, const BaseValuesDTO* pin,
                    const BaseValuesDTO* pout) {
  TimeBucketItem it;
  it.InMessages = positive(SatSub(in.Messages, pin ? pin->Messages : 0));
  it.InVolume = positive(SatSub(in.Volume, pin ? pin->Volume : 0));
  it.OutMessages = positive(SatSub(out.Messages, pout ? pout->Messages : 0));
  it.OutVolume = positive(SatSub(out.Volume, pout ? pout->Volume : 0));
  return it;
}

MinimalBaseValuesDTO minimal(const BaseValuesDTO& b) {
  return {b.Messages, b.Volume, b.Waiting, b.Expired, b.Delayed, b.Responses};
}

// Counts, totals and texts of a family view from its running sums.
void finishFamily(FamilyDTO& f, int64_t now) {
  f.Incoming = NewBaseValuesDTOFromBaseValues(f.inBaseValues);
  f.Outgoing = NewBaseValuesDTOFromBaseValues(f.outBaseValues);
  f.Total = NewBaseValuesDTOFromBaseValues(f.inBaseValues.CombineWIth(f.outBaseValues));
  f.ChannelsHuman = CountText(f.Channels);
  f.ClientsHuman = CountText(f.Clients);
  f.ActiveChannelsHuman = CountText(f.ActiveChannels);
  f.LastActivityHuman = AgeTextAt(f.LastActivity, now);
  f.IsActive = activeAt(f.LastActivity, now);
}

}  // namespace

BaseValuesDTO NewBaseValuesDTOFromBaseValues(const BaseValues& b) {
  BaseValuesDTO d;
  d.Messages = b.Messages;
  d.MessagesHumanized = CountText(b.Messages);
  d.Volume = b.Volume;
  d.VolumeHumanized = SizeText(b.Volume);
  d.Errors = b.Errors;
  d.ErrorsHumanized = CountText(b.Errors);
  d.Waiting = b.Waiting;
  d.WaitingHumanized = CountText(b.Waiting);
  d.Clients = b.Clients;
  d.ClientsHumanized = CountText(b.Clients);
  d.LastActivity = b.LastSeen;
  d.LastActivityHumanized = AgeText(b.LastSeen);
  d.Expired = b.Expired;
  d.ExpiredHumanized = CountText(b.Expired);
  d.Delayed = b.Delayed;
  d.DelayedHumanized = CountText(b.Delayed);
  d.Responses = b.Responses;
  d.ResponsesHumanized = CountText(b.Responses);
  return d;
}

ClientDTO NewClientDTO(const std::string& name, const Entity& e) {
  ClientDTO c;
  c.Name = name;
  c.LastActivity = e.LastSeen;
  c.LastActivityHuman = AgeText(e.LastSeen);
  c.Total = NewBaseValuesDTOFromBaseValues(e.In.CombineWIth(e.Out));
  c.Incoming = NewBaseValuesDTOFromBaseValues(e.In);
  c.Outgoing = NewBaseValuesDTOFromBaseValues(e.Out);
  c.IsActive = e.IsActive();
  return c;
}

ChannelDTO NewChannelDTO(const std::string& kind, const std::string& name, const Entity& e,
                         const EntitiesFamily& clients) {
  // The figures of a channel are those of a client view of its entity.
  ClientDTO v = NewClientDTO(name, e);
  ChannelDTO c;
  c.Name = std::move(v.Name);
  c.Type = kind;
  c.LastActivity = v.LastActivity;
  c.LastActivityHuman = std::move(v.LastActivityHuman);
  c.Total = std::move(v.Total);
  c.Incoming = std::move(v.Incoming);
  c.Outgoing = std::move(v.Outgoing);
  c.IsActive = v.IsActive;
  c.ChannelKey = fmt::format("{}-{}", kind, name);
  for (const Entity* cl : clients.List()) {
    if (cl->Name.empty()) continue;
    if (!c.Clients) c.Clients.emplace();
    c.Clients->push_back(NewClientDTO(cl->Name, *cl));
  }
  return c;
}

TimeBucketItem ChannelDTO::DiffChannel(const ChannelDTO* prev) const {
  return diff(Incoming, Outgoing, prev ? &prev->Incoming : nullptr, prev ? &prev->Outgoing : nullptr);
}

std::map<std::string, TimeBucketItem> ChannelDTO::DiffClients(const ChannelDTO* prev) const {
  std::map<std::string, const ClientDTO*> before;
  if (prev && prev->Clients)
    for (const auto& c : *prev->Clients) before.emplace(c.Name, &c);
  std::map<std::string, TimeBucketItem> out;
  if (!Clients) return out;
  for (const auto& c : *Clients) {
    auto it = before.find(c.Name);
    const ClientDTO* p = it == before.end() ? nullptr : it->second;
    TimeBucketItem d = diff(c.Incoming, c.Outgoing, p ? &p->Incoming : nullptr, p ? &p->Outgoing : nullptr);
    if (!d.IsEmpty()) out.insert_or_assign(c.Name, d);
  }
  return out;
}

int64_t ChannelDTO::ActiveClientsCount() const {
  if (!Clients) return 0;
  return std::count_if(Clients->begin(), Clients->end(), [](const ClientDTO& c) { return c.IsActive; });
}

FamilyDTO newFamilyDTO(const std::string& name) {
  FamilyDTO f;
  f.Name = name;
  f.LastActivityHuman = AgeText(0);
  f.ChannelsHuman = CountText(0);
  f.ClientsHuman = CountText(0);
  return f;
}

FamilyDTO NewFamilyDTO(const EntitiesFamily& family, const EntitiesGroup& clients) {
  int64_t now = NowMs();
  FamilyDTO f = newFamilyDTO(family.Name);
  static const EntitiesFamily none;
  f.ChannelsList.reserve(family.Entities.size());
  for (const auto& [_, e] : family.Entities) {
    const EntitiesFamily* cf = clients.GetFamily(family.Name + "/" + e.Name);
    ChannelDTO ch = NewChannelDTO(family.Name, e.Name, e, cf ? *cf : none);
    f.inBaseValues.Add(e.In);
    f.outBaseValues.Add(e.Out);
    f.LastActivity = std::max(f.LastActivity, ch.LastActivity);
    f.Channels++;
    f.Clients += ch.Total.Clients;
    if (e.IsActiveAt(now)) f.ActiveChannels++;
    f.ChannelsList.push_back(std::move(ch));
  }
  sortChannels(f.ChannelsList);
  finishFamily(f, now);
  return f;
}

void FamilyDTO::Add(const FamilyDTO* o) {
  if (!o) return;
  FamilyDTO copy = *o;
  Add(std::move(copy));
}

void FamilyDTO::Add(FamilyDTO&& o) {
  inBaseValues.Add(o.inBaseValues);
  outBaseValues.Add(o.outBaseValues);
  Clients += o.Clients;
  ActiveChannels += o.ActiveChannels;
  ChannelsList.reserve(ChannelsList.size() + o.ChannelsList.size());
  std::move(o.ChannelsList.begin(), o.ChannelsList.end(), std::back_inserter(ChannelsList));
  o.ChannelsList.clear();
  sortChannels(ChannelsList);
  Channels = static_cast<int64_t>(ChannelsList.size());
  LastActivity = std::max(LastActivity, o.LastActivity);
  finishFamily(*this, NowMs());
}

bool FamilyDTO::HasEntity(std::string_view kind, std::string_view name) const {
  return std::any_of(ChannelsList.begin(), ChannelsList.end(),
                     [&](const ChannelDTO& c) { return c.Name == name && c.Type == kind; });
}

void FamilyDTO::DeleteEntity(std::string_view kind, std::string_view name) {
  auto it = std::find_if(ChannelsList.begin(), ChannelsList.end(),
                         [&](const ChannelDTO& c) { return c.Name == name && c.Type == kind; });
  if (it != ChannelsList.end()) ChannelsList.erase(it);
}

void FamilyDTO::RemoveDeletedChannels() {
  std::erase_if(ChannelsList, [](const ChannelDTO& c) { return c.LastActivity == 0; });
  Channels = static_cast<int64_t>(ChannelsList.size());
}

bool FamilyDTO::WithoutDeletedChannels() const {
  return Channels == static_cast<int64_t>(ChannelsList.size()) &&
         std::none_of(ChannelsList.begin(), ChannelsList.end(), [](const ChannelDTO& c) { return c.LastActivity == 0; });
}

std::vector<MinimalChannelDTO> FamilyDTO::GetChannelsList(std::string_view kind, std::string_view search) const {
  std::vector<MinimalChannelDTO> out;
  std::optional<RE2> re;
  if (!search.empty()) {
    RE2::Options opt;
    opt.set_log_errors(false);
    re.emplace(re2::StringPiece(search.data(), search.size()), opt);
    if (!re->ok()) return out;
  }
  for (const auto& c : ChannelsList) {
    if (c.Type != kind) continue;
    if (re && !RE2::PartialMatch(c.Name, *re)) continue;
    out.push_back(MinimalChannelDTO{c.Name, c.Type, c.LastActivity, c.IsActive, minimal(c.Incoming), minimal(c.Outgoing)});
  }
  return out;
}

namespace {
std::map<std::string, const ChannelDTO*> byKey(const FamilyDTO* f) {
  std::map<std::string, const ChannelDTO*> m;
  if (f)
    for (const auto& c : f->ChannelsList) m.emplace(fmt::format("{}/{}", c.Type, c.Name), &c);
  return m;
}
}  // namespace

std::map<std::string, TimeBucketItem> FamilyDTO::DiffChannel(const FamilyDTO* prev) const {
  auto before = byKey(prev);
  std::map<std::string, TimeBucketItem> out;
  for (const auto& c : ChannelsList) {
    std::string key = fmt::format("{}/{}", c.Type, c.Name);
    auto it = before.find(key);
    TimeBucketItem d = c.DiffChannel(it == before.end() ? nullptr : it->second);
    if (!d.IsEmpty()) out.insert_or_assign(std::move(key), d);
  }
  return out;
}

std::map<std::string, TimeBucketItem> FamilyDTO::DiffClients(const FamilyDTO* prev) const {
  auto before = byKey(prev);
  std::map<std::string, TimeBucketItem> out;
  for (const auto& c : ChannelsList) {
    std::string key = fmt::format("{}/{}", c.Type, c.Name);
    auto it = before.find(key);
    for (auto& [client, d] : c.DiffClients(it == before.end() ? nullptr : it->second))
      out.insert_or_assign(fmt::format("{}/{}", key, client), d);
  }
  return out;
}

const FamilyDTO* SnapshotDTO::Family(std::string_view kind) const {
  if (kind == "queues") return &Queues;
  if (kind == "events" || kind == "events_store") return &Pubsub;
  if (kind == "commands" || kind == "queries") return &CommandsQueries;
  return nullptr;
}

FamilyDTO* SnapshotDTO::Family(std::string_view kind) {
  return const_cast<FamilyDTO*>(static_cast<const SnapshotDTO*>(this)->Family(kind));
}

bool SnapshotDTO::HasEntity(std::string_view kind, std::string_view name) const {
  const FamilyDTO* f = Family(kind);
  return f && f->HasEntity(kind, name);
}

void SnapshotDTO::DeleteEntity(std::string_view kind, std::string_view name) {
  if (FamilyDTO* f = Family(kind)) f->DeleteEntity(kind, name);
}

SnapshotDTO& SnapshotDTO::RemoveDeletedChannels() {
  Queues.RemoveDeletedChannels();
  Pubsub.RemoveDeletedChannels();
  CommandsQueries.RemoveDeletedChannels();
  return *this;
}

bool SnapshotDTO::WithoutDeletedChannels() const {
  return Queues.WithoutDeletedChannels() && Pubsub.WithoutDeletedChannels() && CommandsQueries.WithoutDeletedChannels();
}

std::optional<std::vector<MinimalChannelDTO>> SnapshotDTO::GetChannelsList(std::string_view kind,
                                                                           std::string_view search) const {
  const FamilyDTO* f = Family(kind);
  if (!f) return std::nullopt;
  return f->GetChannelsList(kind, search);
}

SnapshotDiffs DiffSnapshots(const SnapshotDTO& now, const SnapshotDTO& prev) {
  SnapshotDiffs d;
  for (auto [cur, before] : {std::pair{&now.Queues, &prev.Queues}, std::pair{&now.Pubsub, &prev.Pubsub},
                             std::pair{&now.CommandsQueries, &prev.CommandsQueries}}) {
    for (auto& [k, v] : cur->DiffChannel(before)) d.Channels.insert_or_assign(k, v);
    for (auto& [k, v] : cur->DiffClients(before)) d.Clients.insert_or_assign(k, v);
  }
  return d;
}

SnapshotDTO newSnapshot(const std::vector<System>& systems, const Topology& t) {
  SnapshotDTO s;
  for (const auto& sys : systems) s.HostsInfo.push_back(NewHostInfoDTO(sys));
  std::stable_sort(s.HostsInfo.begin(), s.HostsInfo.end(),
                   [](const HostInfoDTO& a, const HostInfoDTO& b) { return a.Host < b.Host; });
  s.TopologyNodes = GetTopologyNodesDTO(t);
  s.TrafficChannels = GetTrafficChannelsDTO(t);
  s.Queues = newFamilyDTO("queues");
  s.Pubsub = newFamilyDTO("pubsub");
  s.CommandsQueries = newFamilyDTO("commandsQueries");
  s.NodeType = config::IsKubernetes() ? "cluster" : "standalone";
  s.Node = config::GetHostname();
  return s;
}

SnapshotDTO NewSnapshotDTO(const std::vector<System>& systems, EntitiesGroup& channels, const EntitiesGroup& clients,
                           const Topology& t) {
  channels.RemoveDeleteEntities();
  SnapshotDTO s = newSnapshot(systems, t);
  auto fold = [&](const FamilyDTO& f, int64_t channelCount) {
    s.inBaseValues.Add(f.inBaseValues);
    s.outBaseValues.Add(f.outBaseValues);
    s.Channels += channelCount;
    s.ActiveChannels += f.ActiveChannels;
    s.Clients += f.Clients;
    s.LastActivity = std::max(s.LastActivity, f.LastActivity);
  };
  if (const EntitiesFamily* q = channels.GetFamily("queues")) s.Queues = NewFamilyDTO(*q, clients);
  fold(s.Queues, s.Queues.Channels);

  auto pair = [&](FamilyDTO& into, const char* first, const char* second, const char* name) {
    if (const EntitiesFamily* f = channels.GetFamily(first)) into = NewFamilyDTO(*f, clients);
    if (const EntitiesFamily* f = channels.GetFamily(second)) {
      into.Add(NewFamilyDTO(*f, clients));
    }
    fold(into, static_cast<int64_t>(into.ChannelsList.size()));
    into.Name = name;
  };
  pair(s.Pubsub, "events", "events_store", "pubsub");
  pair(s.CommandsQueries, "commands", "queries", "request_reply");

  s.RemoveDeletedChannels();
  s.Incoming = NewBaseValuesDTOFromBaseValues(s.inBaseValues);
  s.Outgoing = NewBaseValuesDTOFromBaseValues(s.outBaseValues);
  s.Total = NewBaseValuesDTOFromBaseValues(s.inBaseValues.CombineWIth(s.outBaseValues));
  s.LastActivityHuman = AgeText(s.LastActivity);
  s.ChannelsHuman = CountText(s.Channels);
  s.ClientsHuman = CountText(s.Clients);
  s.UpdateStatCards().CreateTopChannels();
  return s;
}

}  // namespace torvan::pkg::api
