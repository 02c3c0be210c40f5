// Snapshot, family, channel, client and counter views, their lookup,
// removal, listing and change detection.
#include "pkg/api/views.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/config.h"
#include "pkg/api/texts.h"

namespace torvan::pkg::api {

namespace {

// Active: seen, and less than 5 minutes ago (a time ahead of now counts).
bool activeAt(int64_t lastActivity, int64_t now) { return lastActivity != 0 && SatSub(now, lastActivity) < 300000; }

// Latest activity first, ties in their present order. A channel view is a
// few hundred bytes, so the order is found on indices and each view then
// moves about once, in place: at thousands of channels a second list would
// be megabytes of fresh memory on every tick.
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

// The client identifiers that the running sums of a view being made unite,
// as views into the entities' maps. The sums then add the figures only, and
// the distinct identifiers are counted from these lists: united into the
// sums' own maps, every client identifier of the view was copied four times
// over (the family's sides and total, the view's), on every build.
struct SumIds {
  std::vector<std::string_view> in, out;
};

void addIds(std::vector<std::string_view>& into, const BaseValues& b) {
  for (const auto& [id, _] : b.ClientMap) into.push_back(id);
}

void appendIds(SumIds& into, const SumIds& o) {
  into.in.insert(into.in.end(), o.in.begin(), o.in.end());
  into.out.insert(into.out.end(), o.out.begin(), o.out.end());
}

// Leaves the list sorted, each identifier once; returns their number.
int64_t distinctIds(std::vector<std::string_view>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return static_cast<int64_t>(v.size());
}

// The number of distinct keys of two ranges sorted by key, each key once
// in each; `key` gives an element's key.
template <class A, class B, class Key>
int64_t unitedSorted(const A& a, const B& b, Key key) {
  int64_t n = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (key(*i) < key(*j)) {
      ++i;
    } else if (key(*j) < key(*i)) {
      ++j;
    } else {
      ++i;
      ++j;
    }
    ++n;
  }
  return n + static_cast<int64_t>(std::distance(i, a.end()) + std::distance(j, b.end()));
}

// The number of distinct identifiers of two lists left by distinctIds.
int64_t unitedIds(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  return unitedSorted(a, b, [](std::string_view id) { return id; });
}

// BaseValues::Add of the figures, the client maps left out.
void addFigures(BaseValues& into, const BaseValues& o) {
  into.Messages = SatAdd(into.Messages, o.Messages);
  into.Volume = SatAdd(into.Volume, o.Volume);
  into.Errors = SatAdd(into.Errors, o.Errors);
  into.Waiting = SatAdd(into.Waiting, o.Waiting);
  into.Expired = SatAdd(into.Expired, o.Expired);
  into.Delayed = SatAdd(into.Delayed, o.Delayed);
  into.Responses = SatAdd(into.Responses, o.Responses);
  into.LastSeen = std::max(into.LastSeen, o.LastSeen);
}

// Incoming, Outgoing and Total from running sums; with `ids`, the sums hold
// no client maps and the clients are counted from the lists.
template <class View>
void finishSums(View& v, SumIds* ids) {
  if (!ids) {
    v.Incoming = NewBaseValuesDTOFromBaseValues(v.inBaseValues);
    v.Outgoing = NewBaseValuesDTOFromBaseValues(v.outBaseValues);
    v.Total = NewBaseValuesDTOFromBaseValues(v.inBaseValues.CombineWIth(v.outBaseValues));
    return;
  }
  v.inBaseValues.Clients = distinctIds(ids->in);
  v.outBaseValues.Clients = distinctIds(ids->out);
  v.Incoming = NewBaseValuesDTOFromBaseValues(v.inBaseValues);
  v.Outgoing = NewBaseValuesDTOFromBaseValues(v.outBaseValues);
  BaseValues total = v.inBaseValues.CombineWIth(v.outBaseValues);  // maps empty: figures only
  total.Clients = unitedIds(ids->in, ids->out);
  v.Total = NewBaseValuesDTOFromBaseValues(total);
}

// Counts, totals and texts of a family view from its running sums (with
// `ids`, as finishSums says).
void finishFamily(FamilyDTO& f, int64_t now, SumIds* ids = nullptr) {
  finishSums(f, ids);
  f.ChannelsHuman = CountText(f.Channels);
  f.ClientsHuman = CountText(f.Clients);
  f.ActiveChannelsHuman = CountText(f.ActiveChannels);
  f.LastActivityHuman = AgeTextAt(f.LastActivity, now);
  f.IsActive = activeAt(f.LastActivity, now);
}

}  // namespace

namespace {

// The views are filled where they are to live: moving a channel view (a
// few hundred bytes of counters and texts) costs nearly as much as making it.
void fillValues(BaseValuesDTO& d, const BaseValues& b) {
  d.Messages = b.Messages;
  d.Volume = b.Volume;
  d.Errors = b.Errors;
  d.Waiting = b.Waiting;
  d.Clients = b.Clients;
  d.LastActivity = b.LastSeen;
  d.Expired = b.Expired;
  d.Delayed = b.Delayed;
  d.Responses = b.Responses;
  d.FilledAt = NowMs();
}

// The number of distinct identifiers of both maps.
int64_t unitedCount(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  return unitedSorted(a, b, [](const auto& e) -> const std::string& { return e.first; });
}

// The name, activity and figures a client view and a channel view share.
template <class View>
void fillFigures(View& c, const std::string& name, const Entity& e) {
  c.Name = name;
  c.LastActivity = e.LastSeen;
  fillValues(c.Incoming, e.In);
  fillValues(c.Outgoing, e.Out);
  c.TotalClients = unitedCount(e.In.ClientMap, e.Out.ClientMap);
  c.IsActive = e.IsActive();
}

void fillClient(ClientDTO& c, const std::string& name, const Entity& e) { fillFigures(c, name, e); }

void fillChannel(ChannelDTO& c, const std::string& kind, const std::string& name, const Entity& e,
                 const EntitiesFamily& clients) {
  // The figures of a channel are those of a client view of its entity.
  fillFigures(c, name, e);
  c.Type = kind;
  const std::vector<const Entity*> list = clients.List();
  const auto named = std::count_if(list.begin(), list.end(), [](const Entity* cl) { return !cl->Name.empty(); });
  if (named == 0) {
    c.Clients.reset();
    return;
  }
  // A view filled again keeps its client views' room. A channel's client
  // list only grows (a client that left keeps its entity), and the
  // dashboard keeps two views of it: grown by doubling, a list would hold up
  // to twice the room of its client views for good. A new list takes what
  // it needs, a list filled again grows by an eighth; the room of another
  // channel's list (the channels' order moves with their activity) more
  // than twice the size needed is given back.
  if (!c.Clients) c.Clients.emplace();
  const size_t want = static_cast<size_t>(named);
  if (c.Clients->capacity() > 2 * want + 8) std::vector<ClientDTO>().swap(*c.Clients);
  if (c.Clients->capacity() < want) c.Clients->reserve(c.Clients->capacity() == 0 ? want : want + want / 8);
  c.Clients->resize(want);
  size_t i = 0;
  for (const Entity* cl : list)
    if (!cl->Name.empty()) fillClient((*c.Clients)[i++], cl->Name, *cl);
}

}  // namespace

std::string BaseValuesDTO::MessagesHumanized() const { return FilledAt ? CountText(Messages) : std::string(); }
std::string BaseValuesDTO::VolumeHumanized() const { return FilledAt ? SizeText(Volume) : std::string(); }
std::string BaseValuesDTO::ErrorsHumanized() const { return FilledAt ? CountText(Errors) : std::string(); }
std::string BaseValuesDTO::WaitingHumanized() const { return FilledAt ? CountText(Waiting) : std::string(); }
std::string BaseValuesDTO::ClientsHumanized() const { return FilledAt ? CountText(Clients) : std::string(); }
std::string BaseValuesDTO::LastActivityHumanized() const {
  return FilledAt ? AgeTextAt(LastActivity, FilledAt) : std::string();
}
std::string BaseValuesDTO::ExpiredHumanized() const { return FilledAt ? CountText(Expired) : std::string(); }
std::string BaseValuesDTO::DelayedHumanized() const { return FilledAt ? CountText(Delayed) : std::string(); }
std::string BaseValuesDTO::ResponsesHumanized() const { return FilledAt ? CountText(Responses) : std::string(); }

namespace {

// The age text of a view's last activity as of its fill; empty for a view
// never filled.
std::string fillAgeText(int64_t lastActivity, const BaseValuesDTO& in) {
  return in.FilledAt ? AgeTextAt(lastActivity, in.FilledAt) : std::string();
}

// A view's total: both sides summed, as BaseValues::CombineWIth sums an
// entity's, with the distinct clients of both.
BaseValuesDTO totalOf(const BaseValuesDTO& in, const BaseValuesDTO& out, int64_t clients) {
  BaseValuesDTO d;
  d.Messages = SatAdd(in.Messages, out.Messages);
  d.Volume = SatAdd(in.Volume, out.Volume);
  d.Errors = SatAdd(in.Errors, out.Errors);
  d.Waiting = SatAdd(in.Waiting, out.Waiting);
  d.Clients = clients;
  d.LastActivity = std::max(in.LastActivity, out.LastActivity);
  d.Expired = SatAdd(in.Expired, out.Expired);
  d.Delayed = SatAdd(in.Delayed, out.Delayed);
  d.Responses = SatAdd(in.Responses, out.Responses);
  d.FilledAt = in.FilledAt;
  return d;
}

}  // namespace

BaseValuesDTO ClientDTO::Total() const { return totalOf(Incoming, Outgoing, TotalClients); }
BaseValuesDTO ChannelDTO::Total() const { return totalOf(Incoming, Outgoing, TotalClients); }
std::string ClientDTO::LastActivityHuman() const { return fillAgeText(LastActivity, Incoming); }
std::string ChannelDTO::LastActivityHuman() const { return fillAgeText(LastActivity, Incoming); }

BaseValuesDTO NewBaseValuesDTOFromBaseValues(const BaseValues& b) {
  BaseValuesDTO d;
  fillValues(d, b);
  return d;
}

ClientDTO NewClientDTO(const std::string& name, const Entity& e) {
  ClientDTO c;
  fillClient(c, name, e);
  return c;
}

ChannelDTO NewChannelDTO(const std::string& kind, const std::string& name, const Entity& e,
                         const EntitiesFamily& clients) {
  ChannelDTO c;
  fillChannel(c, kind, name, e, clients);
  return c;
}

TimeBucketItem ChannelDTO::DiffChannel(const ChannelDTO* prev) const {
  return diff(Incoming, Outgoing, prev ? &prev->Incoming : nullptr, prev ? &prev->Outgoing : nullptr);
}

namespace {
// Calls emit(name, item) for each client of `c` with traffic since the
// previous client of its name (the first one of that name in `prev`).
template <typename F>
void eachClientDiff(const ChannelDTO& c, const ChannelDTO* prev, F emit) {
  if (!c.Clients) return;
  const std::vector<ClientDTO>* before = prev && prev->Clients ? &*prev->Clients : nullptr;
  // A channel has a few clients as a rule: those are found by a scan.
  std::unordered_map<std::string_view, const ClientDTO*> byName;
  const bool many = before && before->size() > 8;
  if (many) {
    byName.reserve(before->size());
    for (const auto& b : *before) byName.emplace(b.Name, &b);
  }
  for (const auto& cl : *c.Clients) {
    const ClientDTO* p = nullptr;
    if (many) {
      auto it = byName.find(cl.Name);
      if (it != byName.end()) p = it->second;
    } else if (before) {
      for (const auto& b : *before)
        if (b.Name == cl.Name) {
          p = &b;
          break;
        }
    }
    TimeBucketItem d = diff(cl.Incoming, cl.Outgoing, p ? &p->Incoming : nullptr, p ? &p->Outgoing : nullptr);
    if (!d.IsEmpty()) emit(cl.Name, d);
  }
}
}  // namespace

std::map<std::string, TimeBucketItem> ChannelDTO::DiffClients(const ChannelDTO* prev) const {
  std::map<std::string, TimeBucketItem> out;
  eachClientDiff(*this, prev, [&](const std::string& name, const TimeBucketItem& d) { out.insert_or_assign(name, d); });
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

namespace {
// The family view; with `seenOnly` the entities never seen (LastSeen 0) are
// left out, as if removed from the family first. The channel views are
// filled over those of `room` (a list no longer wanted), whose memory they
// take: fill functions set every member.
FamilyDTO familyDTO(const EntitiesFamily& family, const EntitiesGroup& clients, bool seenOnly,
                    std::vector<ChannelDTO>* room = nullptr, SumIds* ids = nullptr) {
  int64_t now = NowMs();
  FamilyDTO f = newFamilyDTO(family.Name);
  static const EntitiesFamily none;
  // A channel's LastActivity is its entity's LastSeen: the entities taken in
  // the list's order (latest first, ties in map order) give the sorted list
  // without moving a view.
  std::vector<const Entity*> order;
  order.reserve(family.Entities.size());
  for (const auto& [_, e] : family.Entities) {
    if (seenOnly && e.LastSeen == 0) continue;
    order.push_back(&e);
    // The sums in map order: held at the bounds, they need not associate.
    if (ids) {
      addFigures(f.inBaseValues, e.In);
      addFigures(f.outBaseValues, e.Out);
      addIds(ids->in, e.In);
      addIds(ids->out, e.Out);
    } else {
      f.inBaseValues.Add(e.In);
      f.outBaseValues.Add(e.Out);
    }
  }
  std::stable_sort(order.begin(), order.end(), [](const Entity* a, const Entity* b) { return a->LastSeen > b->LastSeen; });
  // A list twice the size needed is left to be freed: room is kept while
  // the channels stay about as many, not for good after they shrank.
  if (room && room->capacity() / 2 <= order.size()) f.ChannelsList = std::move(*room);
  f.ChannelsList.resize(order.size());
  std::string key = family.Name + "/";  // the client family's name, made in place
  const size_t stem = key.size();
  for (size_t i = 0; i < order.size(); ++i) {
    const Entity& e = *order[i];
    key.resize(stem);
    key += e.Name;
    const EntitiesFamily* cf = clients.GetFamily(key);
    ChannelDTO& ch = f.ChannelsList[i];
    fillChannel(ch, family.Name, e.Name, e, cf ? *cf : none);
    f.LastActivity = std::max(f.LastActivity, ch.LastActivity);
    f.Channels++;
    f.Clients += ch.TotalClients;
    if (e.IsActiveAt(now)) f.ActiveChannels++;
  }
  finishFamily(f, now, ids);
  return f;
}
}  // namespace

FamilyDTO NewFamilyDTO(const EntitiesFamily& family, const EntitiesGroup& clients) {
  return familyDTO(family, clients, false);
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

// Channels are matched by the key "<type>/<name>", found without making it:
// the hash runs over the key's bytes, and keys of different types can only
// be equal when a type holds a "/".
size_t keyHash(const ChannelDTO& c) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view w) {
    for (unsigned char ch : w) h = (h ^ ch) * 1099511628211ull;
  };
  mix(c.Type);
  mix("/");
  mix(c.Name);
  return static_cast<size_t>(h);
}
bool sameKey(const ChannelDTO& a, const ChannelDTO& b) {
  if (a.Type.size() + a.Name.size() != b.Type.size() + b.Name.size()) return false;
  if (a.Type == b.Type) return a.Name == b.Name;
  return fmt::format("{}/{}", a.Type, a.Name) == fmt::format("{}/{}", b.Type, b.Name);
}
struct KeyHash {
  size_t operator()(const ChannelDTO* c) const { return keyHash(*c); }
};
struct KeyEq {
  bool operator()(const ChannelDTO* a, const ChannelDTO* b) const { return sameKey(*a, *b); }
};

// Both diffs of a family against the previous one (the first channel of a
// key in `prev` is the one compared), into whichever maps are given; a key
// met again takes the later item.
void diffFamily(const FamilyDTO& now, const FamilyDTO* prev, std::map<std::string, TimeBucketItem>* channels,
                std::map<std::string, TimeBucketItem>* clients) {
  std::unordered_set<const ChannelDTO*, KeyHash, KeyEq> before;
  if (prev) {
    before.reserve(prev->ChannelsList.size());
    for (const auto& c : prev->ChannelsList) before.insert(&c);
  }
  for (const auto& c : now.ChannelsList) {
    auto it = before.find(&c);
    const ChannelDTO* p = it == before.end() ? nullptr : *it;
    if (channels) {
      TimeBucketItem d = c.DiffChannel(p);
      if (!d.IsEmpty()) channels->insert_or_assign(fmt::format("{}/{}", c.Type, c.Name), d);
    }
    if (clients)
      eachClientDiff(c, p, [&](const std::string& name, const TimeBucketItem& d) {
        clients->insert_or_assign(fmt::format("{}/{}/{}", c.Type, c.Name, name), d);
      });
  }
}

}  // namespace

std::map<std::string, TimeBucketItem> FamilyDTO::DiffChannel(const FamilyDTO* prev) const {
  std::map<std::string, TimeBucketItem> out;
  diffFamily(*this, prev, &out, nullptr);
  return out;
}

std::map<std::string, TimeBucketItem> FamilyDTO::DiffClients(const FamilyDTO* prev) const {
  std::map<std::string, TimeBucketItem> out;
  diffFamily(*this, prev, nullptr, &out);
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
  // One pass per family for both maps, each channel matched once.
  SnapshotDiffs d;
  for (auto [cur, before] : {std::pair{&now.Queues, &prev.Queues}, std::pair{&now.Pubsub, &prev.Pubsub},
                             std::pair{&now.CommandsQueries, &prev.CommandsQueries}})
    diffFamily(*cur, before, &d.Channels, &d.Clients);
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
                           const Topology& t, SnapshotDTO* reuse) {
  channels.RemoveDeleteEntities();
  return NewSnapshotDTOReading(systems, channels, clients, t, reuse);
}

SnapshotDTO NewSnapshotDTOReading(const std::vector<System>& systems, const EntitiesGroup& channels,
                                  const EntitiesGroup& clients, const Topology& t, SnapshotDTO* reuse) {
  SnapshotDTO s = newSnapshot(systems, t);
  std::vector<ChannelDTO>* room[3] = {};
  if (reuse) {
    room[0] = &reuse->Queues.ChannelsList;
    room[1] = &reuse->Pubsub.ChannelsList;
    room[2] = &reuse->CommandsQueries.ChannelsList;
  }
  auto fold = [&](const FamilyDTO& f, int64_t channelCount) {
    s.inBaseValues.Add(f.inBaseValues);
    s.outBaseValues.Add(f.outBaseValues);
    s.Channels += channelCount;
    s.ActiveChannels += f.ActiveChannels;
    s.Clients += f.Clients;
    s.LastActivity = std::max(s.LastActivity, f.LastActivity);
  };
  // The families' sums and the view's carry no client maps (SumIds): the
  // identifiers of each, and of the view, are counted from these.
  SumIds all;
  {
    SumIds ids;
    if (const EntitiesFamily* q = channels.GetFamily("queues")) s.Queues = familyDTO(*q, clients, true, room[0], &ids);
    appendIds(all, ids);
  }
  fold(s.Queues, s.Queues.Channels);

  auto pair = [&](FamilyDTO& into, const char* first, const char* second, const char* name,
                  std::vector<ChannelDTO>* spare) {
    SumIds ids;
    if (const EntitiesFamily* f = channels.GetFamily(first)) into = familyDTO(*f, clients, true, spare, &ids);
    if (const EntitiesFamily* f = channels.GetFamily(second)) {
      SumIds more;
      into.Add(familyDTO(*f, clients, true, nullptr, &more));
      appendIds(ids, more);
      finishFamily(into, NowMs(), &ids);  // the clients of both, counted once
    }
    appendIds(all, ids);
    fold(into, static_cast<int64_t>(into.ChannelsList.size()));
    into.Name = name;
  };
  pair(s.Pubsub, "events", "events_store", "pubsub", room[1]);
  pair(s.CommandsQueries, "commands", "queries", "request_reply", room[2]);

  s.RemoveDeletedChannels();
  finishSums(s, &all);
  s.LastActivityHuman = AgeText(s.LastActivity);
  s.ChannelsHuman = CountText(s.Channels);
  s.ClientsHuman = CountText(s.Clients);
  s.UpdateStatCards().CreateTopChannels();
  // The running sums have given every figure they feed: a finished view
  // drops them.
  for (FamilyDTO* f : {&s.Queues, &s.Pubsub, &s.CommandsQueries}) {
    f->inBaseValues = BaseValues{};
    f->outBaseValues = BaseValues{};
  }
  s.inBaseValues = BaseValues{};
  s.outBaseValues = BaseValues{};
  return s;
}

}  // namespace torvan::pkg::api
