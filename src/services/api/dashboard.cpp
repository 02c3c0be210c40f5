// The dashboard service: the snapshot loop, the snapshot exchange between
// nodes, the cluster view and its chart traffic, the snapshot routes.
#include "services/api/dashboard.h"

#include <filesystem>
#include <unordered_map>

#include <fmt/format.h>

#include "base/go.h"
#include "base/region.h"
#include "base/timer.h"
#include "pkg/web/web.h"
#include "services/api/actions/client.h"
#include "services/api/server.h"
#include "services/broker/broker.h"
#include "services/metrics/exporter.h"

namespace torvan::services::api {

namespace web = torvan::pkg::web;
namespace tb = torvan::pkg::timebucket;
using ojson = nlohmann::ordered_json;

namespace {

const std::string kChannels = "channels";
const std::string kClients = "clients";
const std::string kQueues = "queues";

papi::EntitiesGroup CloneGroup(const std::map<std::string, papi::EntitiesGroup>& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end()) return papi::NewEntitiesGroup();
  auto c = it->second.Clone();
  return c ? std::move(*c) : papi::NewEntitiesGroup();
}

// The snapshot's group of that name, or an empty one.
const papi::EntitiesGroup& GroupOf(const papi::Snapshot& s, const std::string& name) {
  static const papi::EntitiesGroup none = papi::NewEntitiesGroup();
  auto it = s.Entities.find(name);
  return it == s.Entities.end() ? none : it->second;
}

// Of every queue entity, the waiting count the statistics give it: the last
// figure under its name, 0 when they do not name it.
template <class Family, class F>
void ForEachWaiting(Family& f, const broker::Queues& q, F fn) {
  std::unordered_map<std::string_view, int64_t> named;
  named.reserve(q.queues.size());
  for (const auto& s : q.queues) named.insert_or_assign(std::string_view(s.Name), s.Waiting);
  for (auto& [name, e] : f.Entities) {
    auto it = named.find(name);
    fn(e, it == named.end() ? 0 : it->second);
  }
}

// Reports the waiting count of every queue entity the statistics name.
void ReportWaiting(const papi::EntitiesGroup& channels, const broker::Queues& q) {
  const papi::EntitiesFamily* f = channels.GetFamily(kQueues);
  if (!f) return;
  for (const auto& s : q.queues)
    if (f->Entities.count(s.Name)) metrics::ReportWaiting(s.Name, static_cast<double>(s.Waiting));
}

// Sets the waiting count of every queue entity (0 where the statistics do
// not name it), and reports the named ones.
void SetWaiting(papi::EntitiesGroup& channels, const broker::Queues& q) {
  papi::EntitiesFamily* f = channels.GetFamily(kQueues);
  if (!f) return;
  ForEachWaiting(*f, q, [](papi::Entity& e, int64_t waiting) { e.Out.Waiting = waiting; });
  ReportWaiting(channels, q);
}

// Whether SetWaiting would change a waiting count of the group.
bool WaitingChanges(const papi::EntitiesGroup& channels, const broker::Queues& q) {
  const papi::EntitiesFamily* f = channels.GetFamily(kQueues);
  if (!f) return false;
  bool changes = false;
  ForEachWaiting(*f, q, [&](const papi::Entity& e, int64_t waiting) { changes = changes || e.Out.Waiting != waiting; });
  return changes;
}

// Sets the waiting count of every queue entity the statistics name, and
// leaves the others as they are.
void ApplyWaiting(papi::EntitiesGroup& channels, const broker::Queues& q) {
  papi::EntitiesFamily* f = channels.GetFamily(kQueues);
  if (!f) return;
  for (const auto& s : q.queues) {
    auto it = f->Entities.find(s.Name);
    if (it != f->Entities.end()) it->second.Out.Waiting = s.Waiting;
  }
}

// Whether ApplyWaiting would change a waiting count of the group.
bool NamedWaitingChanges(const papi::EntitiesGroup& channels, const broker::Queues& q) {
  const papi::EntitiesFamily* f = channels.GetFamily(kQueues);
  if (!f) return false;
  for (const auto& s : q.queues) {
    auto it = f->Entities.find(s.Name);
    if (it != f->Entities.end() && it->second.Out.Waiting != s.Waiting) return true;
  }
  return false;
}

}  // namespace

Dashboard::Dashboard(std::shared_ptr<config::Config> cfg, std::shared_ptr<broker::Service> broker,
                     pkg::logging::Logger logger, DashboardOptions o)
    : cfg_(std::move(cfg)), broker_(std::move(broker)), logger_(std::move(logger)), opts_(o) {
  ownHost_ = config::GetHostname();
}

Dashboard::~Dashboard() { Close(); }

void Dashboard::Close() {
  if (cancel_) cancel_();
  tasks_.Wait();
  (void)db_.Close();
}

void Dashboard::noteHold(base::TimePoint since) {
  int64_t d = (base::Now() - since).count();
  int64_t cur = longestHold_.load();
  while (d > cur && !longestHold_.compare_exchange_weak(cur, d)) {
  }
}

base::Error Dashboard::Init(const base::Context& ctx, std::shared_ptr<array::Array> a,
                            std::shared_ptr<cluster_comm_internal::Service> cc) {
  // 1.
  clusterComm_ = std::move(cc);
  // 2.
  std::string host = cfg_->Host.empty() ? config::GetHostname() : cfg_->Host;
  std::string dir = (std::filesystem::path(cfg_->Store.StorePath) / host).string();
  if (auto err = db_.Init(dir)) return base::Error::New("error initializing api db: " + err.Text());
  // 3.-6.
  {
    std::lock_guard l(mu_);
    if (auto r = db_.GetLastEntities(); !r) {
      logger_.Errorf("error getting last entities data from local db: %s", r.error().Text());
    } else {
      logger_.Infof("loading last entities group from local db");
      lastLoadedEntitiesGroups_ = std::move(*r);
      auto it = lastLoadedEntitiesGroups_->find(kChannels);
      if (it != lastLoadedEntitiesGroups_->end()) it->second.RemoveDeleteEntities();
      ++basesVersion_;
    }
    if (auto r = db_.GetLastTopology(); !r) {
      logger_.Errorf("error getting last topology data from local db: %s", r.error().Text());
    } else {
      logger_.Infof("loading last topology from local db");
      lastLoadedTopology_ = std::move(*r);
      ++basesVersion_;
    }
    if (auto r = db_.GetTimeBucketsChannelsMap(); !r) {
      logger_.Errorf("error getting channels time buckets map from local db: %s", r.error().Text());
    } else {
      logger_.Infof("loading channel time buckets map from local db");
      timeBucketsChannelsMap_ = std::move(*r);
      timeBucketsChannelsMap_.Restore();
      ++channelsBucketsVersion_;
    }
    if (auto r = db_.GetTimeBucketsClientsMap(); !r) {
      logger_.Errorf("error getting clients time buckets map from local db: %s", r.error().Text());
    } else {
      logger_.Infof("loading clients time buckets map from local db");
      timeBucketsClientsMap_ = std::move(*r);
      timeBucketsClientsMap_.Restore();
      ++clientsBucketsVersion_;
    }
  }
  // 7.
  actionClient_ = actions::NewInternalClient();
  if (auto err = actionClient_->Init(ctx, std::move(a), broker_))
    return base::Error::New("error initializing actions client: " + err.Text());
  // 8. The handlers hold the service weakly: the cluster client outlives it.
  std::weak_ptr<Dashboard> weak = weak_from_this();
  if (clusterComm_) {
    clusterComm_->RegisterEventFunc(cluster_comm_internal::kSnapshotsKey, [weak](const pb::EventReceive& e) {
      if (auto d = weak.lock()) d->onSnapshotEventReceived(e);
    });
    clusterComm_->RegisterRequestFunc(cluster_comm_internal::kRequestsKey,
                                      [weak](const pb::Request& r) -> cluster_comm_internal::RequestResult {
                                        if (auto d = weak.lock()) return d->onRequestsReceived(r);
                                        return std::optional<pb::Response>{};
                                      });
  }
  // 9. The loops end with `ctx` or with Close.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  run(ctx_);
  runCleanInactiveQueueProcess(ctx_);
  // 10.
  isReady_.store(true);
  logger_.Infof("api service is ready");
  return {};
}

void Dashboard::every(const base::Context& ctx, base::Duration period, std::function<void()> fn) {
  tasks_.Add();
  auto self = shared_from_this();
  if (!base::Go([self, ctx, period, fn = std::move(fn)] {
        // A ticker keeps one pending tick: ticks due while one runs merge
        // into the next.
        base::Ticker t(period);
        while (t.C().Recv(ctx).ok()) fn();
        t.Stop();
        self->tasks_.Done();
      }))
    tasks_.Done();
}

void Dashboard::run(const base::Context& ctx) {
  logger_.Infof("starting api snapshot service");
  every(ctx, opts_.tick, [this, ctx] { saveAndPublishEntitiesGroup(ctx); });
}

void Dashboard::saveAndPublishEntitiesGroup(const base::Context& ctx) {
  // 1.-2. The bases, from the cluster's copy of our own snapshot or empty.
  {
    std::lock_guard l(mu_);
    auto own = clusterSnapshotPerHostMap_.find(ownHost_);
    if (!lastLoadedEntitiesGroups_ || !lastLoadedTopology_) ++basesVersion_;
    if (!lastLoadedEntitiesGroups_) {
      if (own != clusterSnapshotPerHostMap_.end()) {
        logger_.Infof("loading last entities group from cluster snapshot");
        lastLoadedEntitiesGroups_ = own->second->Entities;
      } else {
        logger_.Infof("no last entities group to load, starting with empty entities group");
        lastLoadedEntitiesGroups_.emplace();
        (*lastLoadedEntitiesGroups_)[kChannels] = papi::NewEntitiesGroup();
        (*lastLoadedEntitiesGroups_)[kClients] = papi::NewEntitiesGroup();
      }
    }
    if (!lastLoadedTopology_) {
      if (own != clusterSnapshotPerHostMap_.end()) {
        logger_.Infof("loading last topology from cluster snapshot");
        if (own->second->Topology) {
          lastLoadedTopology_ = *own->second->Topology;
        } else {
          logger_.Infof("there is no topology in cluster snapshot, starting with empty topology");
          lastLoadedTopology_ = papi::NewTopology();
        }
      } else {
        logger_.Infof("no last topology to load, starting with empty topology");
        lastLoadedTopology_ = papi::NewTopology();
      }
    }
  }
  // 3. Pending deletions.
  std::vector<Pending> deletions = all();
  for (auto& p : deletions) deleteLocally(p, false);
  // 4.
  uint64_t content = 0;
  auto snap = getCurrentSnapshot(ctx, &content);
  if (!snap) {
    logger_.Errorf("error getting snapshot: %s", snap.error().Text());
    return;
  }
  // 5.-6. What the database already holds is not encoded again; a closed
  // database still reports its failure.
  const papi::Snapshot& made = **snap;
  {
    std::lock_guard saving(snapshotSaveMu_);
    // The encodings and the database's copies of them grow with the
    // records: mappings of their own (base/region.h).
    base::LargeBlocksMapped large;
    if (!db_.IsOpen() || savedContent_ != content) {
      savedContent_.reset();
      if (auto err = db_.SaveLastEntitiesGroup(made.Entities)) {
        logger_.Errorf("error saving last entities group: %s", err.Text());
        return;
      }
      if (auto err = made.Topology ? db_.SaveLastTopology(*made.Topology) : db_.SaveLastTopology(papi::NewTopology())) {
        logger_.Errorf("error saving last topology: %s", err.Text());
        return;
      }
      savedContent_ = content;
    }
  }
  // 7.-9.
  if (auto err = publishSnapshot(ctx, std::move(*snap))) logger_.Errorf("error publishing snapshot to cluster: %s", err.Text());
  {
    base::Timer settle = base::NewTimer(opts_.settle);
    base::Chan<base::TimePoint>::RecvCase fired(settle.C());
    base::Chan<base::Unit>::RecvCase done(ctx.Done());
    base::Select({&fired, &done});
    settle.Stop();
  }
  if (auto err = calculateClusterSnapshot(ctx)) logger_.Errorf("error calculating cluster snapshot: %s", err.Text());
  // 10.
  saveTimeBuckets();
  // 11. What the tick may have brought back, then the waiters.
  for (auto& p : deletions) {
    deleteLocally(p, true);
    (void)p.signal.TrySend(p.result);
  }
}

void Dashboard::saveTimeBuckets() {
  std::lock_guard s(bucketSaveMu_);
  base::LargeBlocksMapped large;  // as the snapshot's save
  if (auto err = saveBuckets(timeBucketsChannelsMap_, channelsBucketsVersion_, channelsBucketsSaved_, true))
    logger_.Errorf("error saving channels time buckets map: %s", err.Text());
  if (auto err = saveBuckets(timeBucketsClientsMap_, clientsBucketsVersion_, clientsBucketsSaved_, false))
    logger_.Errorf("error saving clients time buckets map: %s", err.Text());
}

base::Error Dashboard::saveBuckets(const tb::TimeBucketsMap& m, const uint64_t& version, BucketsSaved& saved,
                                   bool channels) {
  // The map is encoded under the read lock, straight from its series (no
  // copy of it), into room for a little more than the last value; the write
  // happens outside the lock. A closed database still reports its failure.
  const bool open = db_.IsOpen();
  std::string data;
  uint64_t at;
  {
    std::shared_lock l(mu_);
    at = version;
    if (open && saved.version == at) return {};
    data = base::Blocking([&] { return papi::ToBinaryLive(m, saved.size + saved.size / 8); });
  }
  const size_t size = data.size();
  base::Error err = channels ? db_.SaveTimeBucketsChannelsBinary(std::move(data))
                             : db_.SaveTimeBucketsClientsBinary(std::move(data));
  if (err) return err;
  saved.version = at;
  saved.size = size;
  return {};
}

void Dashboard::deleteLocally(Pending& p, bool again) {
  const std::string& type = p.channelType;
  const std::string& name = p.channel;
  const std::string key = fmt::format("{}/{}", type, name);
  std::lock_guard l(mu_);
  auto t0 = base::Now();
  ++basesVersion_;
  auto dropFromViews = [&](bool log) {
    View& v = lastClusterSnapshot_;
    if (!v || !v->HasEntity(type, name)) return;
    if (log) logger_.Infof("deleting again channel:%s/%s from cluster snapshots", type, name);
    // Views are shared with readers: a changed one is a new copy.
    auto copy = std::make_shared<papi::SnapshotDTO>(*v);
    copy->DeleteEntity(type, name);
    v = std::move(copy);
  };
  auto dropFromLast = [&] {
    auto copy = std::make_shared<papi::Snapshot>(*lastSnapshot_);
    copy->DeleteEntity(type, name);
    if (viewDue_ == lastSnapshot_) viewDue_ = copy;
    lastSnapshot_ = std::move(copy);
  };
  auto filterTopology = [&] {
    if (lastLoadedTopology_) lastLoadedTopology_->DeleteChannel(type, name);
  };
  if (!again) {
    logger_.Infof("deleting channel:%s/%s from broker", type, name);
    if (broker_) p.result = broker_->DeleteChannel(type, name);
    logger_.Infof("deleting channel:%s/%s from metrics", type, name);
    if (auto e = metrics::GetExporter()) e->deleteChannel(type, name);
    logger_.Infof("deleting channel:%s/%s from entities", type, name);
    if (lastLoadedEntitiesGroups_) {
      auto it = lastLoadedEntitiesGroups_->find(kChannels);
      if (it != lastLoadedEntitiesGroups_->end()) it->second.DeleteEntity(type, name);
    }
    logger_.Infof("deleting channel:%s/%s from topology", type, name);
    filterTopology();
    if (lastSnapshot_) {
      logger_.Infof("deleting channel:%s/%s from last snapshot", type, name);
      dropFromLast();
    }
    logger_.Infof("deleting channel:%s/%s from cluster snapshots", type, name);
    dropFromViews(false);
  } else {
    if (lastLoadedEntitiesGroups_) {
      auto it = lastLoadedEntitiesGroups_->find(kChannels);
      if (it != lastLoadedEntitiesGroups_->end() && it->second.HasEntity(type, name)) {
        logger_.Infof("deleting again channel:%s/%s from entities and topology", type, name);
        it->second.DeleteEntity(type, name);
        filterTopology();
      }
    }
    if (lastSnapshot_ && lastSnapshot_->HasEntity(type, name)) {
      logger_.Infof("deleting again channel:%s/%s from last snapshot", type, name);
      dropFromLast();
    }
    dropFromViews(true);
  }
  // A view made later from a due snapshot must not bring the channel back.
  if (viewDue_ && viewDue_->HasEntity(type, name)) {
    auto copy = std::make_shared<papi::Snapshot>(*viewDue_);
    copy->DeleteEntity(type, name);
    viewDue_ = std::move(copy);
  }
  if (timeBucketsChannelsMap_.Channels.erase(key)) ++channelsBucketsVersion_;
  noteHold(t0);
}

base::Result<Dashboard::SnapshotPtr> Dashboard::getCurrentSnapshot(const base::Context& ctx, uint64_t* content) {
  auto exporter = metrics::GetExporter();
  // The rows' version first: whatever is read after it is at least as new.
  const uint64_t rows = exporter ? base::Blocking([&] { return exporter->RowsVersion(); }) : 0;
  // The bases and the previous figures, copied under the lock; or, when
  // neither the bases nor the rows changed since the last snapshot was
  // made, that snapshot, whose groups and topology a merge would give again.
  papi::EntitiesGroup channels, clients;
  papi::Topology topology;
  SnapshotPtr same;
  uint64_t bases = 0;
  double prevUptime = 0, prevCPU = 0;
  {
    std::shared_lock l(mu_);
    if (!lastLoadedEntitiesGroups_) return base::Unexpected(base::Error::New("api snapshot is not ready yet"));
    bases = basesVersion_;
    if (exporter && lastSnapshot_ && lastMadeFrom_.snapshot == lastSnapshot_.get() && lastMadeFrom_.rows == rows &&
        lastMadeFrom_.bases == bases) {
      same = lastSnapshot_;
    } else {
      channels = CloneGroup(*lastLoadedEntitiesGroups_, kChannels);
      clients = CloneGroup(*lastLoadedEntitiesGroups_, kClients);
      topology = lastLoadedTopology_ ? lastLoadedTopology_->Clone() : papi::NewTopology();
    }
    if (lastSnapshot_ && lastSnapshot_->System) {
      prevUptime = lastSnapshot_->System->Uptime;
      prevCPU = lastSnapshot_->System->TotalCPUSeconds;
    }
  }
  // The two reads, outside the lock, each bounded.
  if (!exporter) return base::Unexpected(base::Error::New("no metrics exporter"));
  uint64_t madeRows = rows;
  // The snapshot's records live until the next tick's replace them: they
  // are made on region pages (base/region.h), as the merge below and the
  // views are, not cut into the holes of the message path's blocks.
  auto fresh = base::Blocking([&] {
    base::RegionScope region;
    return same ? exporter->SystemSnapshot() : exporter->Snapshot(&madeRows);
  });
  if (!fresh) return base::Unexpected(fresh.error());
  // The host's clients are the ones connected now, as GET /v1/stats/clients
  // counts them ("TotalOnline"): the client entities that were active in the
  // last minutes also count clients long gone and the dashboard's own calls.
  // Read from the series in place: the statistics' own read renders the
  // whole metrics text and parses it back, for every channel and client
  // that ever had traffic, on every tick.
  const int64_t online = base::Blocking([&] { return exporter->OnlineClients(); });
  broker::Queues queues;
  if (broker_) {
    auto [qctx, done] = base::WithTimeout(ctx, opts_.readWait);
    auto q = broker_->GetQueues(qctx);
    done();
    if (!q) return base::Unexpected(q.error());
    queues = std::move(*q);
  }
  // The merge, on our own copies.
  papi::Snapshot& s = *fresh;
  base::Blocking([&] {
    base::RegionScope region;
    if (same) {
      // The groups are the last snapshot's own map, shared: a tick with
      // nothing new keeps one copy of them, not one per snapshot alive.
      s.Entities = same->Entities;
      topology = same->Topology ? *same->Topology : papi::NewTopology();
      return;
    }
    // The fresh groups are replaced below: their entries move.
    channels.Merge(std::move(s.Entities[kChannels]));
    clients.Merge(std::move(s.Entities[kClients]));
    if (s.Topology) topology.Merge(std::move(*s.Topology));
  });
  // The waiting counts: a snapshot whose counts stand as they were holds
  // the groups and topology of the one it took them from.
  bool unchanged = false;
  if (same) {
    unchanged = !WaitingChanges(GroupOf(s, kChannels), queues);
    if (unchanged)
      ReportWaiting(GroupOf(s, kChannels), queues);
    else
      SetWaiting(s.Entities[kChannels], queues);  // a copy of its own first
  } else {
    SetWaiting(channels, queues);
    s.Entities[kChannels] = std::move(channels);
    s.Entities[kClients] = std::move(clients);
  }
  if (!s.System) s.System = papi::NewSystem();
  s.System->SetRole(broker_ ? broker_->BrokerRole() : "unknown");
  s.System->SetCPUUtilization(prevUptime, prevCPU);
  s.System->ActiveClients = static_cast<int>(online);
  s.System->UpdatedAt = s.Time;
  s.Topology = std::move(topology);
  SnapshotPtr made = std::make_shared<const papi::Snapshot>(std::move(s)), old;
  {
    std::lock_guard l(mu_);
    auto t0 = base::Now();
    old = std::exchange(lastSnapshot_, made);
    // A snapshot taken from the last one keeps its number only while that
    // one is still the last: two ticks at once each make their own.
    const uint64_t number =
        unchanged && lastMadeFrom_.snapshot == same.get() ? lastMadeFrom_.content : ++lastContent_;
    lastMadeFrom_ = {made.get(), madeRows, bases, number};
    if (content) *content = number;
    noteHold(t0);
  }
  return made;  // the old one is freed outside the lock
}

base::Error Dashboard::publishSnapshot(const base::Context& ctx, SnapshotPtr s) {
  if (!s) return base::Error::New("no snapshot to publish");
  // Nobody but this node's own subscription would get the map (a single
  // node, or peers not yet connected): it is stored, neither copied for
  // encoding nor sent.
  const bool listened = !clusterComm_ || clusterComm_->HasOtherListeners(cluster_comm_internal::kSnapshotsKey);
  SnapshotPtr old;
  std::map<std::string, SnapshotPtr> hosts;  // references: encoded outside the lock
  {
    std::lock_guard l(mu_);
    auto t0 = base::Now();
    old = std::exchange(clusterSnapshotPerHostMap_[s->Host], std::move(s));
    if (listened) hosts = clusterSnapshotPerHostMap_;
    noteHold(t0);
  }
  if (!listened) return {};
  // Room for a little more than the previous body: the text is not grown
  // (and copied) step by step.
  const size_t hint = lastBodySize_.load();
  std::string body = base::Blocking([&] { return papi::ToJSON(hosts, hint + hint / 8); });
  lastBodySize_.store(body.size());
  if (!clusterComm_) return base::Error::New("no cluster communication client");
  notePublished(body);
  pb::Event e;
  e.EventID = std::to_string(papi::NowMs());
  e.Metadata = config::GetHostname();
  e.Body = pb::Bytes(std::move(body));
  e.Store = false;
  return clusterComm_->PublishEvents(ctx, cluster_comm_internal::kSnapshotsKey, std::move(e));
}

void Dashboard::notePublished(std::string_view body) {
  std::lock_guard l(publishedMu_);
  published_[publishedNext_] = {body.size(), std::hash<std::string_view>{}(body)};
  publishedNext_ = (publishedNext_ + 1) % published_.size();
}

bool Dashboard::ownEcho(const pb::EventReceive& e) {
  if (e.Metadata != config::GetHostname()) return false;
  const std::string_view body = e.Body;
  const size_t hash = std::hash<std::string_view>{}(body);
  std::lock_guard l(publishedMu_);
  for (const auto& p : published_)
    if (p.size == body.size() && p.size != 0 && p.hash == hash) return true;
  return false;
}

void Dashboard::onSnapshotEventReceived(const pb::EventReceive& e) {
  // A node's own map coming back holds nothing newer than what it has, and
  // at thousands of channels decoding it costs more than the rest of a tick.
  if (ownEcho(e)) return;
  auto m = base::Blocking([&] { return papi::SnapshotMapFromJSON(e.Body); });
  if (!m) {
    logger_.Errorf("error decoding leader snapshot: %s", m.error().Text());
    return;
  }
  // What is replaced is freed after the lock, with the rest of the map.
  std::vector<SnapshotPtr> replaced;
  std::lock_guard l(mu_);
  auto t0 = base::Now();
  for (auto& [host, snap] : *m) {
    auto it = clusterSnapshotPerHostMap_.find(host);
    if (it == clusterSnapshotPerHostMap_.end())
      clusterSnapshotPerHostMap_.emplace(host, std::make_shared<const papi::Snapshot>(std::move(snap)));
    else if (it->second->Time < snap.Time)
      replaced.push_back(std::exchange(it->second, std::make_shared<const papi::Snapshot>(std::move(snap))));
  }
  noteHold(t0);
}

std::shared_ptr<const papi::SnapshotDTO> Dashboard::viewReading(const papi::Snapshot& s) {
  std::vector<papi::System> systems;
  if (s.System) systems.push_back(*s.System);
  return std::make_shared<const papi::SnapshotDTO>(base::Blocking([&] {
    base::RegionScope region;
    papi::Topology topology = papi::NewTopology();
    const papi::Topology* t = &topology;
    if (s.Topology && papi::MergesToItself(*s.Topology))
      t = &*s.Topology;
    else if (s.Topology)
      topology.Merge(*s.Topology);
    return papi::NewSnapshotDTOReading(systems, GroupOf(s, kChannels), GroupOf(s, kClients), *t);
  }));
}

Dashboard::View Dashboard::currentView() {
  {
    std::shared_lock l(mu_);
    if (!viewDue_) return lastClusterSnapshot_;
  }
  std::lock_guard building(viewBuildMu_);
  for (;;) {
    SnapshotPtr due;
    {
      std::shared_lock l(mu_);
      if (!viewDue_) return lastClusterSnapshot_;
      due = viewDue_;
    }
    View view = viewReading(*due), oldPrev;  // the old one is freed after the lock
    std::lock_guard l(mu_);
    // A deletion meanwhile left a snapshot without the channel: again.
    if (viewDue_ != due) continue;
    auto t0 = base::Now();
    viewDue_ = nullptr;
    oldPrev = std::exchange(lastClusterSnapshot_, view);
    noteHold(t0);
    return view;
  }
}

base::Error Dashboard::calculateClusterSnapshot(const base::Context& ctx) {
  bool have;
  {
    std::shared_lock l(mu_);
    have = lastSnapshot_ != nullptr;
  }
  if (!have)
    if (auto r = getCurrentSnapshot(ctx); !r) return r.error();
  std::vector<SnapshotPtr> list;
  std::optional<uint64_t> own;  // the content number, when the list is only our own last snapshot
  {
    std::shared_lock l(mu_);
    for (const auto& [host, s] : clusterSnapshotPerHostMap_) list.push_back(s);
    if (list.empty() && lastSnapshot_) list.push_back(lastSnapshot_);
    if (list.size() == 1 && list[0] == lastSnapshot_ && lastMadeFrom_.snapshot == list[0].get())
      own = lastMadeFrom_.content;
  }
  // The queue statistics first: without them no view is made.
  std::optional<broker::Queues> queues;
  if (broker_) {
    auto [qctx, done] = base::WithTimeout(ctx, opts_.readWait);
    auto q = broker_->GetQueues(qctx);
    done();
    if (!q) return q.error();
    queues = std::move(*q);
  }
  // A reader waiting for its view waits for this build, not for the queue
  // statistics.
  std::lock_guard building(viewBuildMu_);
  // One node whose waiting counts stand: combining its groups into empty
  // ones would only copy them, so the view reads its snapshot in place.
  const bool reading = list.size() == 1 && !(queues && NamedWaitingChanges(GroupOf(*list[0], kChannels), *queues));
  if (reading && own) {
    std::lock_guard l(mu_);
    if (lastClusterSnapshot_ && viewContent_ == own) {
      viewDue_ = list[0];
      return {};
    }
  }
  std::shared_ptr<const papi::SnapshotDTO> view;
  if (reading) {
    view = viewReading(*list[0]);
  } else {
    std::vector<papi::System> systems;
    papi::Topology topology = papi::NewTopology();
    for (const auto& s : list)
      if (s->System) systems.push_back(*s->System);
    papi::EntitiesGroup channels = papi::NewEntitiesGroup(), clients = papi::NewEntitiesGroup();
    base::Blocking([&] {
      base::RegionScope region;
      for (const auto& s : list) {
        if (s->Topology) topology.Merge(*s->Topology);
        channels.CombineWith(GroupOf(*s, kChannels));
        clients.CombineWith(GroupOf(*s, kClients));
      }
    });
    if (queues) ApplyWaiting(channels, *queues);
    view = std::make_shared<const papi::SnapshotDTO>(base::Blocking([&] {
      base::RegionScope region;
      return papi::NewSnapshotDTO(systems, channels, clients, topology);
    }));
  }
  View prev;
  {
    std::shared_lock l(mu_);
    prev = lastClusterSnapshot_;
  }
  // The traffic since the previous view, measured outside the lock.
  std::map<std::string, tb::TimeBucketItem> chDiffs, clDiffs;
  if (prev) {
    // The view is shared with readers, so dropping its deleted channels
    // takes a copy; at thousands of channels that copy is the tick's largest
    // allocation, and most ticks have nothing to drop.
    if (!prev->WithoutDeletedChannels()) {
      auto copy = std::make_shared<papi::SnapshotDTO>(*prev);
      copy->RemoveDeletedChannels();
      prev = copy;
    }
    auto d = papi::DiffSnapshots(*view, *prev);
    chDiffs = std::move(d.Channels);
    clDiffs = std::move(d.Clients);
  }
  View oldCurrent;  // freed after the lock, with prev
  std::lock_guard l(mu_);
  auto t0 = base::Now();
  oldCurrent = std::exchange(lastClusterSnapshot_, view);
  viewDue_ = nullptr;
  viewContent_ = reading ? own : std::nullopt;
  auto now = base::WallClock::now();
  for (auto& [k, v] : chDiffs) timeBucketsChannelsMap_.Add(k, now, v);
  for (auto& [k, v] : clDiffs) timeBucketsClientsMap_.Add(k, now, v);
  if (!chDiffs.empty()) ++channelsBucketsVersion_;
  if (!clDiffs.empty()) ++clientsBucketsVersion_;
  // Once a minute: a pass over every key's eight streams. What it frees no
  // chart shows and no later traffic finds, so the maps' saved form stands.
  if (now - bucketsDroppedAt_ >= std::chrono::minutes(1)) {
    bucketsDroppedAt_ = now;
    timeBucketsChannelsMap_.DropIdle(now);
    timeBucketsClientsMap_.DropIdle(now);
  }
  noteHold(t0);
  return {};
}

namespace {

papi::ChartsArrayDTO Charts(const tb::TimeBucketsMap& m, const std::string& key, const std::string& range,
                            int64_t tz) {
  std::optional<tb::TimeBucket> b = m.Get(key, range);
  if (!b) {
    b.emplace();
    b->Resolution = range;
    for (const auto& r : tb::resolutionsBucket())
      if (r.Name == range) b->TimeFormatFunc = r.Format;
  }
  papi::ChartsArrayDTO dto;
  dto.SetTimeBucket(*b, static_cast<int>(std::clamp<int64_t>(tz, INT32_MIN, INT32_MAX)));
  return dto;
}

}  // namespace

papi::ChartsArrayDTO Dashboard::getChartsArrayDataForChannels(const std::string& key, const std::string& range,
                                                              int64_t tz) {
  std::shared_lock l(mu_);
  return Charts(timeBucketsChannelsMap_, key, range, tz);
}

papi::ChartsArrayDTO Dashboard::getChartsArrayDataForClients(const std::string& key, const std::string& range,
                                                             int64_t tz) {
  std::shared_lock l(mu_);
  return Charts(timeBucketsClientsMap_, key, range, tz);
}

// ---- routes ----

base::Error Dashboard::getSnapshot(web::Context& c) {
  bool have;
  {
    std::shared_lock l(mu_);
    have = lastSnapshot_ != nullptr;
  }
  if (!have)
    if (auto r = getCurrentSnapshot(c.ctx); !r) return Response(c).SetError(r.error()).Send();
  SnapshotPtr s;
  {
    std::shared_lock l(mu_);
    s = lastSnapshot_;
  }
  std::vector<papi::System> systems;
  if (s->System) systems.push_back(*s->System);
  std::string json = base::Blocking([&] {
    papi::EntitiesGroup channels = GroupOf(*s, kChannels);  // the view drops its never-seen entities
    return papi::ToJSON(
        papi::NewSnapshotDTO(systems, channels, GroupOf(*s, kClients), s->Topology ? *s->Topology : papi::NewTopology()));
  });
  return Response(c).SendData(std::move(json));
}

base::Error Dashboard::getLastDiffChannelsSnapshot(web::Context& c) {
  std::string json;
  {
    std::shared_lock l(mu_);
    json = "{";
    bool first = true;
    for (const auto& [key, buckets] : timeBucketsChannelsMap_.Channels) {
      json += first ? "" : ",";
      first = false;
      json += ojson(key).dump() + ":{";
      bool f2 = true;
      for (const auto& [frame, b] : buckets.All()) {
        json += f2 ? "" : ",";
        f2 = false;
        json += ojson(frame).dump() + ":" + tb::ToJSON(b);
      }
      json += "}";
    }
    json += "}";
  }
  return Response(c).SendData(std::move(json));
}

std::string Dashboard::ClusterViewJSON() {
  View v = currentView();
  if (!v) return "null";
  std::lock_guard l(viewJsonMu_);
  if (viewJsonFor_ != v) {
    viewJson_ = base::Blocking([&] { return papi::ToJSON(*v); });
    viewJsonFor_ = v;
  }
  return viewJson_;
}

base::Error Dashboard::getClusterSnapshot(web::Context& c) { return Response(c).SendData(ClusterViewJSON()); }

}  // namespace torvan::services::api
