// The dashboard service behind the management API: every 5 s it takes the
// node's snapshot from the metrics exporter, merges it onto what the node
// knew before this process started, saves it, publishes the latest snapshot
// of every node it knows to the others, builds the cluster view and turns
// the change since the previous view into chart traffic. It answers the
// dashboard's snapshot routes, its actions (POST /api/request), the cluster
// channel requests and the four WebSocket feeds.
//
//   auto d = std::make_shared<Dashboard>(cfg, broker, logger);
//   d->Init(ctx, array, clusterComm);   // database, loops, handlers; then ready
//   ... routes call getSnapshot(c), handleRequests(c), the feeds ...
//   d->Close();                          // loops end, database closed
//
// One read-write lock guards the state. Nothing slow runs under it: the
// exporter's snapshot, the queue statistics, the encodings and the cluster
// view are made outside and put in place under the write lock. Snapshots
// and views are immutable and shared: the last snapshot is the per-host
// map's own entry, and readers take a reference, not a copy.
#pragma once

#include <array>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/go.h"
#include "base/sync.h"
#include "config/config.h"
#include "pkg/api/db.h"
#include "pkg/api/snapshot.h"
#include "pkg/api/views.h"
#include "pkg/authorization/access_control.h"
#include "pkg/logging/logger.h"
#include "pkg/timebucket/timebucket.h"
#include "protobuf/torvan_go.h"
#include "services/cluster_comm_internal/cluster_comm.h"

namespace torvan::pkg::web {
struct Context;
}
namespace torvan::services::array {
class Array;
}
namespace torvan::services::broker {
class Service;
}
namespace torvan::services::api::actions {
class InternalClient;
}

namespace torvan::services::api {

namespace base = torvan::base;
namespace papi = torvan::pkg::api;
namespace pb = torvan::protobuf;

struct DashboardOptions {
  base::Duration tick = std::chrono::seconds(5);
  base::Duration settle = std::chrono::milliseconds(100);  // publish to cluster view
  base::Duration cleanEvery = std::chrono::hours(1);
  base::Duration feedEvery = std::chrono::seconds(2);       // the cluster-view feed
  base::Duration readWait = std::chrono::seconds(10);       // each outside read of a tick
  base::Duration deleteWait = std::chrono::seconds(10);
};

// The rights of the caller whose token's claims ride on `ctx` (origin and
// token were checked before the route ran) on every record.
using AccessCheck =
    std::function<base::Error(const base::Context& ctx, const std::vector<pkg::authorization::ControlRecord>&)>;

class Dashboard : public std::enable_shared_from_this<Dashboard> {
 public:
  Dashboard(std::shared_ptr<config::Config> cfg, std::shared_ptr<broker::Service> broker, pkg::logging::Logger logger,
            DashboardOptions o = {});
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // Opens the database, loads what it holds, makes the in-process client,
  // registers the cluster handlers and starts the snapshot loop and the
  // queue clean-up under a child of `ctx`. A failure to open the database or
  // to make the client is returned and leaves the service not ready.
  base::Error Init(const base::Context& ctx, std::shared_ptr<array::Array> a,
                   std::shared_ptr<cluster_comm_internal::Service> cc);
  bool IsReady() const { return isReady_.load(); }
  // Ends the loops and the feeds, then closes the database.
  void Close();
  void SetAccessCheck(AccessCheck check) { access_ = std::move(check); }

  // Snapshots are shared, never changed once made: a change is a new copy.
  using SnapshotPtr = std::shared_ptr<const papi::Snapshot>;

  // One tick.
  void saveAndPublishEntitiesGroup(const base::Context& ctx);
  // With `content`, also the content number of its groups and topology:
  // two snapshots of one number hold equal ones.
  base::Result<SnapshotPtr> getCurrentSnapshot(const base::Context& ctx, uint64_t* content = nullptr);
  // The per-host map keeps the snapshot.
  base::Error publishSnapshot(const base::Context& ctx, SnapshotPtr s);
  void onSnapshotEventReceived(const pb::EventReceive& e);
  base::Error calculateClusterSnapshot(const base::Context& ctx);
  // Step 10 of a tick: both time-bucket maps saved to the database.
  void saveTimeBuckets();
  papi::ChartsArrayDTO getChartsArrayDataForChannels(const std::string& key, const std::string& range, int64_t tz);
  papi::ChartsArrayDTO getChartsArrayDataForClients(const std::string& key, const std::string& range, int64_t tz);

  // Cluster requests.
  cluster_comm_internal::RequestResult onRequestsReceived(const pb::Request& r);
  // One run of the idle-queue clean-up, judged at `nowMs` (Unix ms).
  void cleanInactiveQueueChannels(const base::Context& ctx, int64_t nowMs);

  // Routes.
  base::Error getSnapshot(pkg::web::Context& c);
  base::Error getLastDiffChannelsSnapshot(pkg::web::Context& c);
  base::Error getClusterSnapshot(pkg::web::Context& c);
  base::Error handleRequests(pkg::web::Context& c);
  // The feeds; `server` ends with the server (Close).
  base::Error handlerConnectionStatus(pkg::web::Context& c, const base::Context& server);
  base::Error handlerSubscribeToPubSub(pkg::web::Context& c, const base::Context& server);
  base::Error handlerSubscribeToCQRS(pkg::web::Context& c, const base::Context& server);
  base::Error handlerStreamQueueMessages(pkg::web::Context& c, const base::Context& server);

  // The cluster view's JSON text, or "null"; the encoding is kept until the
  // view changes.
  std::string ClusterViewJSON();
  std::string OwnHost() const { return ownHost_; }
  // The longest write-lock hold since the last call (benchmarks).
  base::Duration TakeLongestHold() { return base::Duration(longestHold_.exchange(0)); }
  // The size of the last published per-host map (benchmarks).
  size_t LastBodySize() const { return lastBodySize_.load(); }

 private:
  struct Pending {
    std::string channelType, channel;
    base::Chan<base::Error> signal;  // one place: signalling never blocks
    base::Error result;              // the broker's answer to the delete
  };
  using View = std::shared_ptr<const papi::SnapshotDTO>;

  base::Chan<base::Error> add(std::string channelType, std::string channel);
  std::vector<Pending> all();
  // Runs fn every period in a task of its own until ctx ends.
  void every(const base::Context& ctx, base::Duration period, std::function<void()> fn);
  void run(const base::Context& ctx);
  void runCleanInactiveQueueProcess(const base::Context& ctx);
  cluster_comm_internal::RequestResult processDeleteChannelRequest(const pb::Request& r);
  cluster_comm_internal::RequestResult processCreateChannelRequest(const pb::Request& r);
  cluster_comm_internal::RequestResult processListChannelsRequest(const pb::Request& r);
  base::Error handlerDeleteChannel(pkg::web::Context& c, const std::string& type, const std::string& channel);
  // Removes the channel from the bases, the last snapshot, the view and
  // the channel buckets; `again` names the second pass's log lines.
  void deleteLocally(Pending& p, bool again);
  base::Error check(const base::Context& ctx, const std::vector<pkg::authorization::ControlRecord>& records);
  void noteHold(base::TimePoint since);

  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<broker::Service> broker_;
  pkg::logging::Logger logger_;
  DashboardOptions opts_;
  std::string ownHost_;
  AccessCheck access_;

  std::atomic<bool> isReady_{false};
  papi::DB db_;
  std::shared_ptr<actions::InternalClient> actionClient_;
  std::shared_ptr<cluster_comm_internal::Service> clusterComm_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::WaitGroup tasks_;

  base::RWMutex mu_;  // guards everything below
  SnapshotPtr lastSnapshot_;
  std::optional<std::map<std::string, papi::EntitiesGroup>> lastLoadedEntitiesGroups_;
  std::optional<papi::Topology> lastLoadedTopology_;
  uint64_t basesVersion_ = 0;  // moved with every change of the two bases above
  // What lastSnapshot_'s groups and topology were made from, when
  // getCurrentSnapshot made it: while the bases and the exporter's rows stay
  // the same, the next snapshot takes them instead of merging a fresh read.
  struct MadeFrom {
    const papi::Snapshot* snapshot = nullptr;
    uint64_t rows = 0, bases = 0;
    uint64_t content = 0;  // its groups' and topology's number
  };
  MadeFrom lastMadeFrom_;
  uint64_t lastContent_ = 0;  // the last content number given out
  // The current cluster view. The view before it is held only while the
  // next one is measured against it (calculateClusterSnapshot): nothing
  // reads it after that, and kept it was one more record of every channel
  // and of every client of a channel.
  View lastClusterSnapshot_;
  // The content number of the snapshot lastClusterSnapshot_ was read from,
  // when it was this node's own and the only one.
  std::optional<uint64_t> viewContent_;
  // A tick whose only snapshot holds the groups and topology the view was
  // made from makes no view: its traffic would be nothing, and only the
  // host figures and the age texts would move. It leaves that snapshot here
  // and the next reader makes the view from it (currentView).
  SnapshotPtr viewDue_;
  pkg::timebucket::TimeBucketsMap timeBucketsChannelsMap_;
  pkg::timebucket::TimeBucketsMap timeBucketsClientsMap_;
  // Changes made to each bucket map (Add, a removed key, the load).
  uint64_t channelsBucketsVersion_ = 0;
  uint64_t clientsBucketsVersion_ = 0;
  // When the bucket maps last freed the streams no chart can show any more
  // (a client gone for good keeps no buckets once its frames have passed);
  // guarded by mu_, like the maps.
  base::WallTime bucketsDroppedAt_{};
  std::map<std::string, SnapshotPtr> clusterSnapshotPerHostMap_;

  // The bucket saves run one at a time, each map encoded and written in
  // one go: a map whose changes all reached the database is not written
  // again, since that would store the same bytes. Taken before mu_.
  struct BucketsSaved {
    std::optional<uint64_t> version;  // the map's version in the database
    size_t size = 0;                  // of the last value written
  };
  // The content number whose groups and topology the database holds: a tick
  // whose snapshot has the same encodes and writes neither again.
  base::Mutex snapshotSaveMu_;
  std::optional<uint64_t> savedContent_;  // guarded by snapshotSaveMu_

  base::Mutex bucketSaveMu_;
  BucketsSaved channelsBucketsSaved_, clientsBucketsSaved_;  // guarded by bucketSaveMu_
  base::Error saveBuckets(const pkg::timebucket::TimeBucketsMap& m, const uint64_t& version, BucketsSaved& saved,
                          bool channels);

  base::Mutex pendingMu_;  // never held with mu_
  std::vector<Pending> channelDeleteRequestsMap_;

  // What this node published last (size and hash of each body): its own
  // events come back through its subscription, and decoding one would change
  // nothing, since the per-host map only ever takes newer entries.
  struct Published {
    size_t size = 0;
    size_t hash = 0;
  };
  base::Mutex publishedMu_;
  std::array<Published, 4> published_{};  // guarded by publishedMu_, a ring
  size_t publishedNext_ = 0;
  bool ownEcho(const pb::EventReceive& e);
  void notePublished(std::string_view body);

  // Views are made afresh on region pages (base/region.h) and freed whole:
  // a view filled over an older one's room kept that one's blocks alive, and
  // each such block held its region page, with the pages of every build
  // since, for good.
  //
  // The cluster view, made now from viewDue_ when a tick left it due.
  View currentView();
  // The view of one snapshot read in place (the single-node view).
  std::shared_ptr<const papi::SnapshotDTO> viewReading(const papi::Snapshot& s);
  // One view is made at a time, by a tick or by a reader. Taken before mu_.
  base::Mutex viewBuildMu_;

  base::Mutex viewJsonMu_;
  View viewJsonFor_;  // guarded by viewJsonMu_
  std::string viewJson_;

  std::atomic<int64_t> longestHold_{0};
  std::atomic<size_t> lastBodySize_{0};  // of the last published per-host map
};

}  // namespace torvan::services::api
