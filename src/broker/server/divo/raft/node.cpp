#include "broker/server/divo/raft/node.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "base/go.h"
#include "broker/server/divo/raft/framing.h"

namespace torvan::broker::server::divo::raft {

namespace {

constexpr std::string_view kTermKey = "CurrentTerm";
constexpr std::string_view kVoteKey = "LastVoteCand";
constexpr std::string_view kSnapPrefix = "snapshot-";
constexpr uint32_t kSnapMagic = 0x54525331;  // "TRS1"
constexpr size_t kPeerQueue = 512;
// The streams to a peer: votes, heartbeats and answers without a stream of
// the peer's own; appends with entries, in order; snapshots.
constexpr size_t kControlLane = 0, kAppendLane = 1, kSnapshotLane = 2;
constexpr size_t kBeforeTick = 4096;  // events handled ahead of a late tick, at most
// The engine's own threshold while no snapshot is due: it would otherwise
// snapshot as soon as the log is long enough, not on the interval.
constexpr unsigned kNoSnapshot = std::numeric_limits<unsigned>::max();

thread_local Node* onLoop = nullptr;

Node* nodeOf(raft_io* io) { return static_cast<Node*>(io->impl); }
Node* nodeOf(raft_fsm* f) { return static_cast<Node*>(f->data); }

uint8_t toLogType(unsigned short t) {
  switch (t) {
    case RAFT_BARRIER: return LogBarrier;
    case RAFT_CHANGE: return LogChange;
    default: return LogCommand;
  }
}
unsigned short fromLogType(uint8_t t) {
  switch (t) {
    case LogBarrier: return RAFT_BARRIER;
    case LogChange: return RAFT_CHANGE;
    default: return RAFT_COMMAND;
  }
}

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
}

// Snapshot files: magic, index, term, configuration index, the servers
// (id, address, role), then the data; numbers big-endian.
struct Writer {
  std::string out;
  void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  }
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out.append(s);
  }
};
struct Reader {
  std::string_view in;
  bool bad = false;
  bool need(size_t n) {
    if (in.size() < n) bad = true;
    return !bad;
  }
  uint64_t num(int bytes) {
    if (!need(static_cast<size_t>(bytes))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(in[static_cast<size_t>(i)]);
    in.remove_prefix(static_cast<size_t>(bytes));
    return v;
  }
  std::string_view str() {
    auto n = static_cast<size_t>(num(4));
    if (!need(n)) return {};
    auto s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
};

base::Error writeFileSynced(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::New(fmt::format("create {}: {}", tmp, std::strerror(errno)));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Error::New(fmt::format("write {}: {}", tmp, std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::Error::New(fmt::format("sync {}: {}", tmp, std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return base::Error::New(fmt::format("rename {}: {}", tmp, std::strerror(errno)));
  return {};
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::Error::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::string out;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Unexpected(base::Error::New(fmt::format("read {}: {}", path, std::strerror(e))));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Error EngineError(int code) { return base::Error::New(raft_strerror(code)); }

base::Duration SnapshotSendTimeout(base::Duration timeout, uint64_t size, uint64_t scale) {
  using ms = std::chrono::milliseconds;
  const auto cap = ms(UINT_MAX);
  auto base = std::chrono::duration_cast<ms>(timeout);
  if (base.count() <= 0) return timeout;
  if (scale == 0) scale = 1;
  unsigned __int128 grown = static_cast<unsigned __int128>(base.count()) * size / scale;
  if (grown >= static_cast<unsigned __int128>(cap.count())) return cap;
  return std::max<base::Duration>(timeout, ms(static_cast<int64_t>(grown)));
}

base::Result<raft_id> NodeDigest(const std::string& nodeID) {
  if (nodeID.empty()) return base::Unexpected(base::Error::New("raft: empty node ID"));
  raft_id d = testNodeDigest ? testNodeDigest(nodeID) : raft_digest(nodeID.c_str(), 0);
  if (d == 0) return base::Unexpected(base::Error::New(fmt::format("raft: node ID {} has no usable digest", nodeID)));
  return d;
}

struct Node::Link {
  RivuConnPtr c;
  base::Chan<std::string> q = base::MakeChan<std::string>(kPeerQueue);
};

// One of the streams this node dialled to a peer, with the frames waiting
// for it.
struct Node::Lane {
  base::Chan<std::string> q = base::MakeChan<std::string>(kPeerQueue);
  bool snapshots = false;  // the snapshot lane
  std::atomic<uint64_t> redial{0};  // bumped: the next frame goes on a fresh stream
};

struct Node::Peer {
  raft_id id = 0;
  std::string address;
  base::TimePoint redialled;  // made or last dialled anew
  uint64_t appends = 0;       // appends with entries sent, loop thread
  raft_index snapshotOut = 0;  // the index of a snapshot sent and not yet taken in, loop thread
  base::TimePoint snapshotDue;  // when the engine sends that one again
  base::TimePoint snapshotSentAt;
  base::TimePoint restartSeen;  // the first stream of its latest run came in
  raft_index stored = 0;        // the last index it said it stored, loop thread
  // A hand-over's "start an election now", held until the peer has stored
  // the entries it names (loop thread; empty: none held).
  std::string timeoutNow;
  raft_index timeoutNowIndex = 0;
  base::TimePoint timeoutNowDue;
  std::array<std::shared_ptr<Lane>, kLanes> lanes;
  void close() {
    for (auto& l : lanes) l->q.Close();
  }
  // The next frame of each lane goes on a fresh stream; the waiting ones stay.
  void redial(base::TimePoint now) {
    redialled = now;
    for (auto& l : lanes) l->redial.fetch_add(1, std::memory_order_release);
  }
};

// ---------------------------------------------------------------------------
// The engine's entry points into us; each runs on the loop thread.

struct IOGlue {
  static int init(raft_io*, raft_id, const char*) { return 0; }
  static void close(raft_io* io, raft_io_close_cb cb) {
    Node* n = nodeOf(io);
    n->ioClosed = true;
    n->tickCb = nullptr;
    n->recvCb = nullptr;
    // After the storage jobs still queued have reported back.
    if (cb) n->store([n, io, cb] { n->post([io, cb] { cb(io); }); });
  }
  static int load(raft_io* io, raft_term* term, raft_id* vote, raft_snapshot** snap, raft_index* start,
                  raft_entry* entries[], size_t* n) {
    return nodeOf(io)->ioLoad(term, vote, snap, start, entries, n);
  }
  static int start(raft_io* io, unsigned msecs, raft_io_tick_cb tick, raft_io_recv_cb recv) {
    Node* n = nodeOf(io);
    n->tickCb = tick;
    n->recvCb = recv;
    // The engine asks for a tick per heartbeat period, but its timers run
    // on its clock and are only looked at on a tick: a heartbeat due just
    // after a tick waited for the next one, and so did an expired election
    // time-out. Four ticks a period keep both within a quarter of it.
    n->tickEvery = std::chrono::milliseconds(std::max(1u, msecs / 4));
    n->nextTick = base::Now() + n->tickEvery;
    return 0;
  }
  static int bootstrap(raft_io* io, const raft_configuration* conf) { return nodeOf(io)->ioBootstrap(conf); }
  static int recover(raft_io*, const raft_configuration*) { return RAFT_INVALID; }
  static int setTerm(raft_io* io, raft_term term) {
    Node* n = nodeOf(io);
    if (n->cfg.Log->SetUint64(kTermKey, term) || n->cfg.Log->SetUint64(kVoteKey, 0)) return RAFT_IOERR;
    return 0;
  }
  static int setVote(raft_io* io, raft_id server) {
    return nodeOf(io)->cfg.Log->SetUint64(kVoteKey, server) ? RAFT_IOERR : 0;
  }
  static int send(raft_io* io, raft_io_send* req, const raft_message* m, raft_io_send_cb cb) {
    return nodeOf(io)->ioSend(req, m, cb);
  }
  static int append(raft_io* io, raft_io_append* req, const raft_entry entries[], unsigned n,
                    raft_io_append_cb cb) {
    return nodeOf(io)->ioAppend(req, entries, n, cb);
  }
  static int truncate(raft_io* io, raft_index index) { return nodeOf(io)->ioTruncate(index); }
  static int snapshotPut(raft_io* io, unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* s,
                         raft_io_snapshot_put_cb cb) {
    return nodeOf(io)->ioSnapshotPut(trailing, req, s, cb);
  }
  static int snapshotGet(raft_io* io, raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb) {
    return nodeOf(io)->ioSnapshotGet(req, cb);
  }
  static raft_time time(raft_io*) {
    return static_cast<raft_time>(
        std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch()).count());
  }
  static int random(raft_io* io, int min, int max) {
    if (max <= min) return min;
    // The engine asks for election time-outs between T and 2T. Drawn from
    // all of it, the second survivor of a lost leader (the one that wins,
    // the first being turned down while the other still heard a leader)
    // stands up to 2T after the last heartbeat; the spread only has to keep
    // two members from standing in the same round trip, and one heartbeat
    // period does that. A new leader then comes within T plus a heartbeat.
    Node* n = nodeOf(io);
    auto hb = std::chrono::duration_cast<std::chrono::milliseconds>(n->cfg.HeartbeatInterval).count();
    int spread = static_cast<int>(std::clamp<int64_t>(hb, 1, max - min));
    return std::uniform_int_distribution<int>(min, min + spread)(n->rng);
  }
  static int asyncWork(raft_io* io, raft_io_async_work* req, raft_io_async_work_cb cb) {
    Node* n = nodeOf(io);
    auto self = n->shared_from_this();
    if (!base::Go([self, req, cb] {
          int st = req->work(req);
          self->post([req, cb, st] { cb(req, st); });
        }))
      return RAFT_NOMEM;
    return 0;
  }

  static int fsmApply(raft_fsm* f, const raft_buffer* buf, void** result) {
    return nodeOf(f)->fsmApply(buf, result);
  }
  static int fsmSnapshot(raft_fsm* f, raft_buffer* bufs[], unsigned* n) { return nodeOf(f)->fsmSnapshot(bufs, n); }
  static int fsmSnapshotAsync(raft_fsm* f, raft_buffer* bufs[], unsigned* n) {
    return nodeOf(f)->fsmSnapshotAsync(bufs, n);
  }
  static int fsmSnapshotFinalize(raft_fsm* f, raft_buffer* bufs[], unsigned* n) {
    return nodeOf(f)->fsmSnapshotFinalize(bufs, n);
  }
  static int fsmRestore(raft_fsm* f, raft_buffer* buf) { return nodeOf(f)->fsmRestore(buf); }

  static void trace(raft_tracer* t, const char* file, int line, const char* message) {
    auto* n = static_cast<Node*>(t->impl);
    if (n->cfg.LogLine) n->cfg.LogLine(fmt::format("[DEBUG] raft: {}:{} {}", file, line, message));
  }
};

// ---------------------------------------------------------------------------
// Creation and the loop.

base::Result<NodePtr> Node::New(NodeConfig cfg, StateMachine* fsm) {
  if (!cfg.Log || !cfg.Layer || !fsm) return base::Unexpected(base::Error::New("raft: incomplete node config"));
  auto id = NodeDigest(cfg.NodeID);
  if (!id) return base::Unexpected(id.error());
  auto n = std::shared_ptr<Node>(new Node());
  n->cfg = std::move(cfg);
  n->fsm = fsm;
  n->id = *id;
  n->ids[n->id] = n->cfg.NodeID;
  if (n->cfg.SnapshotsKept < 1) n->cfg.SnapshotsKept = 1;
  if (::mkdir(n->cfg.Dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Unexpected(base::Error::New(fmt::format("raft: create {}: {}", n->cfg.Dir, std::strerror(errno))));

  auto last = n->cfg.Log->LastIndex();
  if (!last) return base::Unexpected(last.error());
  auto term = n->cfg.Log->GetUint64(kTermKey);
  n->hasState = *last > 0 || (term && *term > 0) || !n->Snapshots().empty();

  auto& io = n->io;
  io.version = 2;
  io.impl = n.get();
  io.init = IOGlue::init;
  io.close = IOGlue::close;
  io.load = IOGlue::load;
  io.start = IOGlue::start;
  io.bootstrap = IOGlue::bootstrap;
  io.recover = IOGlue::recover;
  io.set_term = IOGlue::setTerm;
  io.set_vote = IOGlue::setVote;
  io.send = IOGlue::send;
  io.append = IOGlue::append;
  io.truncate = IOGlue::truncate;
  io.snapshot_put = IOGlue::snapshotPut;
  io.snapshot_get = IOGlue::snapshotGet;
  io.time = IOGlue::time;
  io.random = IOGlue::random;
  io.async_work = IOGlue::asyncWork;
  auto& f = n->rfsm;
  f.version = 3;
  f.data = n.get();
  f.apply = IOGlue::fsmApply;
  f.snapshot = IOGlue::fsmSnapshot;
  f.restore = IOGlue::fsmRestore;
  f.snapshot_finalize = IOGlue::fsmSnapshotFinalize;
  f.snapshot_async = IOGlue::fsmSnapshotAsync;

  n->in = base::MakeChan<std::function<void()>>(4096);
  n->loop = std::thread([p = n.get()] { p->loopMain(); });
  int rv = 0;
  std::string msg;
  n->runOnLoop([&] {
    rv = raft_init(&n->r, &n->io, &n->rfsm, n->id, n->cfg.Address.c_str());
    if (rv != 0) {
      msg = raft_errmsg(&n->r);
      return;
    }
    n->r.data = n.get();
    if (n->cfg.LogLine) {
      n->tracer.impl = n.get();
      n->tracer.enabled = true;
      n->tracer.emit = IOGlue::trace;
      n->r.tracer = &n->tracer;
    }
    auto ms = [](base::Duration d) {
      return static_cast<unsigned>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    };
    raft_set_election_timeout(&n->r, ms(n->cfg.ElectionTimeout));
    raft_set_heartbeat_timeout(&n->r, ms(n->cfg.HeartbeatInterval));
    // Snapshots are taken on the interval (snapshotWhenDue).
    raft_set_snapshot_threshold(&n->r, kNoSnapshot);
    raft_set_snapshot_trailing(&n->r, n->cfg.TrailingLogs);
    // A snapshot sent on a stream to a peer that has just restarted is
    // lost; the engine sends it again only after this time-out (30 s by
    // default), and the peer stays behind until then. Each send sets it
    // anew for its snapshot's size (ioSend).
    raft_set_install_snapshot_timeout(&n->r, ms(n->cfg.SendTimeout));
    // A member that cannot reach a majority asks whether it could win
    // before it raises its term: one cut off by a partition comes back
    // with the term it had and deposes no leader.
    raft_set_pre_vote(&n->r, true);
  });
  if (rv != 0) {
    n->engineClosed = true;
    n->loopStop = true;
    n->in.Close();
    base::Blocking([&] { n->loop.join(); });
    return base::Unexpected(base::Error::New(fmt::format("raft: init: {}", msg.empty() ? raft_strerror(rv) : msg)));
  }
  auto self = n;
  n->tasks.Add(2);
  base::Go([self] {
    self->appliesMain();
    self->tasks.Done();
  });
  base::Go([self] {
    self->storeMain();
    self->tasks.Done();
  });
  return n;
}

Node::~Node() {
  if (loop.joinable() && loop.get_id() == std::this_thread::get_id()) {
    loop.detach();
  } else if (loop.joinable()) {
    loopStop = true;
    in.Close();
    loop.join();
  }
}

void Node::post(std::function<void()> fn) {
  if (onLoop == this) {
    local.push_back(std::move(fn));
    return;
  }
  (void)in.Send(std::move(fn));
}

void Node::postLocal(std::function<void()> fn) { local.push_back(std::move(fn)); }

bool Node::runOnLoop(std::function<void()> fn) {
  auto done = base::MakeChan<base::Unit>(1);
  if (!in.Send([&fn, done] {
        fn();
        (void)done.TrySend(base::Unit{});
      }))
    return false;
  return done.Recv().has_value();
}

void Node::loopMain() {
  onLoop = this;
  auto runLocal = [this] {
    while (!local.empty()) {
      auto f = std::move(local.front());
      local.pop_front();
      f();
      afterEvent();
    }
  };
  for (;;) {
    runLocal();
    if (loopStop) break;
    if (tickCb && base::Now() >= nextTick) {
      // What arrived while this thread was held up (a busy machine) is
      // handled before the tick, so that a heartbeat waiting in the queue
      // does not count as missed.
      for (size_t i = 0; i < kBeforeTick && !loopStop; ++i) {
        auto r = in.TryRecv();
        if (!r.value) break;
        (*r.value)();
        afterEvent();
        runLocal();
      }
      if (loopStop) break;
      if (!tickCb) continue;
      nextTick = base::Now() + tickEvery;
      tickCb(&io);
      afterEvent();
      if (started && !engineClosed && base::Now() >= nextSnapshotCheck) {
        nextSnapshotCheck = base::Now() + cfg.SnapshotInterval;
        snapshotWhenDue();
        afterEvent();
      }
      continue;
    }
    auto r = in.RecvUntil(tickCb ? nextTick : base::DeadlineIn(std::chrono::seconds(1)));
    if (r.status == base::ChanStatus::kClosed) break;
    if (r.value) {
      (*r.value)();
      afterEvent();
    }
  }
  // Whatever is still queued is dropped; its waiters see the closed loop.
  while (in.TryRecv().value) {
  }
  onLoop = nullptr;
}

void Node::afterEvent() {
  if (!started || engineClosed) return;
  int st = raft_state(&r);
  Role ro = Role::Shutdown;
  switch (st) {
    case RAFT_FOLLOWER: ro = Role::Follower; break;
    // Asking for pre-votes changes nothing yet (no term, no vote): the
    // member still follows, and a survivor turned down because the others
    // hear a leader does not flap its role.
    case RAFT_CANDIDATE: ro = r.candidate_state.in_pre_vote ? Role::Follower : Role::Candidate; break;
    case RAFT_LEADER: ro = Role::Leader; break;
    default: break;
  }
  role.store(static_cast<int>(ro), std::memory_order_release);
  bool leader = st == RAFT_LEADER;
  if ((lastState == RAFT_LEADER) != leader && (lastState != -1 || leader))
    if (cfg.Notify) (void)cfg.Notify.TrySend(leader);
  lastState = st;
  if (leader && restorePending.load(std::memory_order_acquire)) handLeadershipOver();

  bool inConf = false;
  for (unsigned i = 0; i < r.configuration.n; ++i)
    if (r.configuration.servers[i].id == id) inConf = true;
  if (inConf) {
    wasMember = true;
  } else if (wasMember && r.configuration.n > 0 && st != RAFT_UNAVAILABLE &&
             r.configuration_uncommitted_index == 0) {
    // Only once the change is committed: a leader that removes itself
    // leads until then, and a change that is not committed may yet be
    // undone by the next leader.
    removedFromGroup("");
  }
}

void Node::removedFromGroup(const std::string& how) {
  if (removedSignalled) return;
  removedSignalled = true;
  logf("INFO", "this node was removed from the group" + how);
  if (cfg.OnRemoved) base::Go(cfg.OnRemoved);
}

void Node::noticeRemoved(DecodedMessage& d) {
  const raft_message& m = d.Msg();
  if (raft_state(&r) != RAFT_LEADER || r.configuration_uncommitted_index != 0 || r.configuration_index == 0) return;
  std::string addr = d.Address();
  if (m.server_id == id || addr.empty()) return;
  for (unsigned i = 0; i < r.configuration.n; ++i)
    if (r.configuration.servers[i].id == m.server_id) return;
  auto now = base::Now();
  if (auto it = noticed.find(addr); it != noticed.end() && now - it->second < cfg.ElectionTimeout) return;
  noticed[addr] = now;
  std::string frame;
  EncodeRemovedNotice(id, cfg.Address.c_str(), r.current_term, frame);
  logf("INFO", fmt::format("telling {} that it is no longer in the group", addr));
  if (auto l = answerLinks.find(addr); l != answerLinks.end() && l->second->q.TrySend(frame) == base::ChanStatus::kOk)
    return;
  (void)peerFor(m.server_id, addr)->lanes[kControlLane]->q.TrySend(std::move(frame));
}

void Node::snapshotWhenDue() {
  if (raft_state(&r) == RAFT_UNAVAILABLE) return;
  bool due = r.last_applied - r.log.snapshot.last_index >= cfg.SnapshotThreshold;
  if (!due) {
    // Still armed from an earlier interval, but a snapshot installed from
    // the leader made the log short again.
    if (snapshotArmed) raft_set_snapshot_threshold(&r, kNoSnapshot);
    snapshotArmed = false;
    return;
  }
  raft_set_snapshot_threshold(&r, std::max(1u, cfg.SnapshotThreshold));
  snapshotArmed = true;
  if (raft_state(&r) != RAFT_LEADER || r.transfer) return;
  // The engine takes a snapshot when it applies an entry; in an idle
  // group none would come.
  auto* req = new struct raft_barrier();
  if (raft_barrier(&r, req, [](struct raft_barrier* q, int) { delete q; }) != 0) delete req;
}

void Node::logf(const char* level, const std::string& text) {
  if (cfg.LogLine) cfg.LogLine(fmt::format("[{}] raft: {}", level, text));
}

// ---------------------------------------------------------------------------
// Storage.

int Node::ioLoad(raft_term* term, raft_id* vote, raft_snapshot** snap, raft_index* start, raft_entry** entries,
                 size_t* n) {
  *snap = nullptr;
  *entries = nullptr;
  *n = 0;
  *start = 1;
  auto t = cfg.Log->GetUint64(kTermKey);
  *term = t ? *t : 0;
  auto v = cfg.Log->GetUint64(kVoteKey);
  *vote = v ? *v : 0;
  auto s = loadLatestSnapshot();
  if (!s) {
    logf("ERROR", fmt::format("unable to load snapshot: {}", s.error().Text()));
    return RAFT_CORRUPT;
  }
  *snap = *s;
  auto first = cfg.Log->FirstIndex();
  auto last = cfg.Log->LastIndex();
  if (!first || !last) return RAFT_IOERR;
  if (*snap) *start = (*snap)->index + 1;
  nextIndex = *start;
  if (*last == 0) return 0;
  std::vector<LogEntryPtr> got;
  got.reserve(static_cast<size_t>(*last - *first + 1));
  size_t total = 0;
  for (uint64_t i = *first; i <= *last; ++i) {
    auto e = cfg.Log->GetLog(i);
    if (!e) {
      logf("ERROR", fmt::format("unable to load log entry {}: {}", i, e.error().Text()));
      return RAFT_CORRUPT;
    }
    total += (*e)->Data.size();
    got.push_back(*e);
  }
  auto* arr = static_cast<raft_entry*>(raft_calloc(got.size(), sizeof(raft_entry)));
  auto* batch = static_cast<char*>(raft_malloc(std::max<size_t>(total, 1)));
  if (!arr || !batch) {
    raft_free(arr);
    raft_free(batch);
    return RAFT_NOMEM;
  }
  size_t off = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    arr[i].term = got[i]->Term;
    arr[i].type = fromLogType(got[i]->Type);
    arr[i].buf.base = batch + off;
    arr[i].buf.len = got[i]->Data.size();
    arr[i].batch = batch;
    std::memcpy(batch + off, got[i]->Data.data(), got[i]->Data.size());
    off += got[i]->Data.size();
  }
  *entries = arr;
  *n = got.size();
  *start = *first;
  nextIndex = *last + 1;
  return 0;
}

int Node::ioBootstrap(const raft_configuration* conf) {
  auto last = cfg.Log->LastIndex();
  auto term = cfg.Log->GetUint64(kTermKey);
  if (!last || *last != 0 || (term && *term != 0) || !Snapshots().empty()) return RAFT_CANTBOOTSTRAP;
  raft_buffer buf{};
  if (int rv = raft_configuration_encode(conf, &buf); rv != 0) return rv;
  auto e = std::make_shared<LogEntry>();
  e->Index = 1;
  e->Term = 1;
  e->Type = LogChange;
  e->Data.assign(static_cast<const char*>(buf.base), buf.len);
  e->AppendedAt = wallNanos();
  raft_free(buf.base);
  if (cfg.Log->StoreLog(e) || cfg.Log->SetUint64(kTermKey, 1)) return RAFT_IOERR;
  nextIndex = 2;
  return 0;
}

int Node::ioAppend(raft_io_append* req, const raft_entry entries[], unsigned n, raft_io_append_cb cb) {
  // The engine keeps the entries until the callback.
  uint64_t first = nextIndex;
  nextIndex += n;
  store([this, req, entries, n, cb, first] {
    int status = RAFT_IOERR;
    if (!storeFailed) {
      std::vector<LogEntryPtr> list;
      list.reserve(n);
      int64_t now = wallNanos();
      for (unsigned i = 0; i < n; ++i) {
        auto e = std::make_shared<LogEntry>();
        e->Index = first + i;
        e->Term = entries[i].term;
        e->Type = toLogType(entries[i].type);
        e->Data.assign(static_cast<const char*>(entries[i].buf.base), entries[i].buf.len);
        e->AppendedAt = now;
        list.push_back(std::move(e));
      }
      if (auto err = cfg.Log->StoreLogs(list))
        storeFailing(fmt::format("unable to store log entries: {}", err.Text()));
      else
        status = 0;
    }
    post([req, cb, status] { cb(req, status); });
  });
  return 0;
}

int Node::ioTruncate(raft_index index) {
  nextIndex = index;
  store([this, index] {
    if (storeFailed) return;
    auto last = cfg.Log->LastIndex();
    if (!last) {
      storeFailing(fmt::format("unable to truncate the log: {}", last.error().Text()));
      return;
    }
    if (index <= *last)
      if (auto err = cfg.Log->DeleteRange(index, *last))
        storeFailing(fmt::format("unable to truncate the log: {}", err.Text()));
  });
  return 0;
}

void Node::storeFailing(const std::string& why) {
  storeFailed = true;
  logf("ERROR", why + "; this node stores no further entries until it restarts");
}

void Node::store(std::function<void()> job) {
  {
    std::unique_lock g(storeMu);
    storeJobs.push_back(std::move(job));
  }
  (void)storeWake.TrySend(base::Unit{});
}

void Node::storeMain() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock g(storeMu);
      if (storeJobs.empty()) {
        if (storeStop) break;
        g.unlock();
        (void)storeWake.Recv();
        continue;
      }
      job = std::move(storeJobs.front());
      storeJobs.pop_front();
    }
    job();
  }
}

std::vector<std::string> Node::Snapshots() const {
  std::vector<std::string> out;
  DIR* d = ::opendir(cfg.Dir.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with(kSnapPrefix) && !name.ends_with(".tmp")) out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());  // fixed-width index first: numeric order
  return out;
}

int Node::ioSnapshotPut(unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* s,
                        raft_io_snapshot_put_cb cb) {
  // An installed snapshot replaces the whole log; the engine keeps the
  // snapshot until the callback.
  bool local = localSnapshot;
  if (!local) nextIndex = s->index + 1;
  store([this, trailing, req, s, cb, local] { snapshotPut(trailing, req, s, cb, local); });
  return 0;
}

void Node::snapshotPut(unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* s,
                       raft_io_snapshot_put_cb cb, bool local) {
  Writer w;
  w.u32(kSnapMagic);
  w.u64(s->index);
  w.u64(s->term);
  w.u64(s->configuration_index);
  w.u32(s->configuration.n);
  for (unsigned i = 0; i < s->configuration.n; ++i) {
    w.u64(s->configuration.servers[i].id);
    w.str(s->configuration.servers[i].address);
    w.u8(static_cast<uint8_t>(s->configuration.servers[i].role));
  }
  uint64_t len = 0;
  for (unsigned i = 0; i < s->n_bufs; ++i) len += s->bufs[i].len;
  w.u64(len);
  for (unsigned i = 0; i < s->n_bufs; ++i) w.out.append(static_cast<const char*>(s->bufs[i].base), s->bufs[i].len);
  std::string name = fmt::format("{}{:020}-{:020}", kSnapPrefix, s->index, s->term);
  int status = 0;
  if (auto err = base::Blocking([&] { return writeFileSynced(cfg.Dir + "/" + name, w.out); })) {
    logf("ERROR", fmt::format("unable to write snapshot: {}", err.Text()));
    status = RAFT_IOERR;
  }
  if (status == 0) {
    auto all = Snapshots();
    for (size_t i = 0; i + static_cast<size_t>(cfg.SnapshotsKept) < all.size(); ++i)
      ::unlink((cfg.Dir + "/" + all[i]).c_str());
    auto first = cfg.Log->FirstIndex();
    auto last = cfg.Log->LastIndex();
    if (first && last && *last > 0) {
      if (!local) {
        if (cfg.Log->DeleteRange(*first, *last)) status = RAFT_IOERR;
      } else if (s->index > trailing) {
        uint64_t upTo = std::min<uint64_t>(s->index - trailing, *last);
        if (upTo >= *first) {
          if (auto err = cfg.Log->DeleteRange(*first, upTo)) {
            logf("ERROR", fmt::format("unable to compact the log: {}", err.Text()));
            status = RAFT_IOERR;
          }
        }
      }
    }
  }
  post([req, cb, status] { cb(req, status); });
}

base::Result<raft_snapshot*> Node::loadLatestSnapshot() {
  auto all = Snapshots();
  if (all.empty()) return static_cast<raft_snapshot*>(nullptr);
  auto data = base::Blocking([&] { return readFile(cfg.Dir + "/" + all.back()); });
  if (!data) return base::Unexpected(data.error());
  Reader rd{*data};
  if (rd.num(4) != kSnapMagic) return base::Unexpected(base::Error::New(fmt::format("{}: not a snapshot", all.back())));
  auto* s = static_cast<raft_snapshot*>(raft_calloc(1, sizeof(raft_snapshot)));
  if (!s) return base::Unexpected(EngineError(RAFT_NOMEM));
  s->index = rd.num(8);
  s->term = rd.num(8);
  s->configuration_index = rd.num(8);
  raft_configuration_init(&s->configuration);
  auto nServers = static_cast<uint32_t>(rd.num(4));
  for (uint32_t i = 0; i < nServers && !rd.bad; ++i) {
    uint64_t sid = rd.num(8);
    std::string addr(rd.str());
    int srole = static_cast<int>(rd.num(1));
    if (!rd.bad && raft_configuration_add(&s->configuration, sid, addr.c_str(), srole) != 0) rd.bad = true;
  }
  auto len = static_cast<size_t>(rd.num(8));
  if (!rd.bad && rd.in.size() != len) rd.bad = true;
  if (rd.bad) {
    raft_configuration_close(&s->configuration);
    raft_free(s);
    return base::Unexpected(base::Error::New(fmt::format("{}: damaged snapshot", all.back())));
  }
  s->bufs = static_cast<raft_buffer*>(raft_calloc(1, sizeof(raft_buffer)));
  s->n_bufs = 1;
  s->bufs[0].base = raft_malloc(std::max<size_t>(len, 1));
  s->bufs[0].len = len;
  std::memcpy(s->bufs[0].base, rd.in.data(), len);
  return s;
}

int Node::ioSnapshotGet(raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb) {
  // After the snapshot files still being written.
  store([this, req, cb] {
    auto s = loadLatestSnapshot();
    raft_snapshot* snap = s ? *s : nullptr;
    int status = s ? (snap ? 0 : RAFT_NOTFOUND) : RAFT_IOERR;
    post([req, cb, snap, status] { cb(req, snap, status); });
  });
  return 0;
}

// ---------------------------------------------------------------------------
// Network.

std::shared_ptr<Node::Peer> Node::peerFor(raft_id pid, const std::string& address) {
  auto it = peers.find(pid);
  if (it != peers.end() && it->second->address == address) return it->second;
  if (it != peers.end()) it->second->close();
  auto p = std::make_shared<Peer>();
  p->id = pid;
  p->address = address;
  p->redialled = base::Now();
  peers[pid] = p;
  auto self = shared_from_this();
  for (auto& l : p->lanes) {
    l = std::make_shared<Lane>();
    l->snapshots = &l == &p->lanes[kSnapshotLane];
    tasks.Add(1);
    base::Go([self, address, l] {
      self->laneMain(address, *l);
      self->tasks.Done();
    });
  }
  return p;
}

bool Node::writeFrame(RivuConn& c, std::string_view frame, bool snapshot) {
  uint64_t rate = snapshot ? testSnapshotBytesPerSecond.load() : 0;
  if (rate == 0) return !c.Write(frame).err;
  // A tenth of a second's worth at a time.
  size_t piece = std::max<size_t>(1, static_cast<size_t>(rate / 10));
  while (!frame.empty()) {
    auto part = frame.substr(0, piece);
    if (c.Write(part).err) return false;
    frame.remove_prefix(part.size());
    if (!frame.empty() && stopping.RecvUntil(base::DeadlineIn(std::chrono::milliseconds(100))).status !=
                              base::ChanStatus::kTimeout)
      return false;
  }
  return true;
}

void Node::laneMain(const std::string& address, Lane& l) {
  RivuConnPtr c;
  uint64_t dialledAt = 0;
  bool dialFailed = false;
  while (auto frame = l.q.Recv()) {
    // A frame cut by a failed write goes once more, whole, on a fresh
    // stream; the peer drops the part it got on the old one.
    bool sent = false;
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
      uint64_t want = l.redial.load(std::memory_order_acquire);
      if (c && dialledAt != want) {
        (void)c->Close();
        c.reset();
      }
      if (!c) {
        auto d = cfg.Layer->Dial(address, cfg.SendTimeout);
        if (!d) {
          // Dropped: the engine sends again what still matters.
          if (!std::exchange(dialFailed, true))
            logf("WARN", fmt::format("unable to reach {}: {}", address, d.error().Text()));
          break;
        }
        if (std::exchange(dialFailed, false)) logf("INFO", fmt::format("reached {} again", address));
        c = *d;
        dialledAt = want;
        // The peer answers on this stream.
        auto self = shared_from_this();
        tasks.Add(1);
        base::Go([self, c] {
          self->readerMain(c, nullptr);
          self->tasks.Done();
        });
      }
      // An empty frame only has the stream dialled.
      if (frame->empty() || writeFrame(*c, *frame, l.snapshots)) {
        sent = true;
        break;
      }
      (void)c->Close();
      c.reset();
    }
    // The engine does not know that a snapshot was dropped, and copies it
    // sends meanwhile are held back: it is sent again now.
    if (!sent && l.snapshots && !frame->empty())
      post([this, address] {
        for (auto& [pid, p] : peers)
          if (p->address == address && p->snapshotOut != 0) snapshotLost(*p, "could not be sent");
      });
  }
  if (c) (void)c->Close();
}

namespace {
bool isAnswer(unsigned short type) {
  return type == RAFT_IO_APPEND_ENTRIES_RESULT || type == RAFT_IO_REQUEST_VOTE_RESULT;
}
}  // namespace

int Node::ioSend(raft_io_send* req, const raft_message* m, raft_io_send_cb cb) {
  raft_message out = *m;
  out.server_id = id;
  out.server_address = cfg.Address.c_str();
  std::string frame;
  int status = 0;
  std::string addr = m->server_address ? m->server_address : "";
  std::shared_ptr<Peer> p;
  auto l = answerLinks.find(addr);
  bool onLink = isAnswer(m->type) && l != answerLinks.end();
  uint64_t seq = 0;
  if (!onLink) {
    p = peerFor(m->server_id, addr);
    // A request that gets no answer for a while may be going to a peer
    // that restarted (a killed peer's streams end without a close marker):
    // its streams are dialled anew, and the frames waiting for them stay.
    auto now = base::Now();
    auto quiet = std::clamp<base::Duration>(2 * cfg.ElectionTimeout, std::chrono::seconds(1), cfg.SendTimeout);
    auto la = lastAnswer.find(addr);
    if (!isAnswer(m->type) && now - p->redialled > quiet && (la == lastAnswer.end() || now - la->second > quiet))
      p->redial(now);
    if (m->type == RAFT_IO_APPEND_ENTRIES) seq = m->append_entries.n_entries > 0 ? p->appends + 1 : p->appends;
  }
  if (EncodeMessage(out, frame, seq)) {
    status = RAFT_TOOBIG;
  } else if (onLink) {
    // An answer goes back on the stream its request came by: the stream
    // the requester dialled last, alive while the requester is.
    if (l->second->q.TrySend(std::move(frame)) != base::ChanStatus::kOk) status = RAFT_NOCONNECTION;
  } else {
    // Heartbeats and votes never wait behind an append or a snapshot.
    size_t lane = kControlLane;
    if (m->type == RAFT_IO_INSTALL_SNAPSHOT && p->snapshotOut == m->install_snapshot.last_index &&
        base::Now() < p->snapshotDue) {
      // The engine may send a snapshot again within moments of the first
      // (on a loaded machine several times over) while that one is still on
      // its way. The copy on its way arrives all the same (its lane writes
      // a frame again on a new stream when a write fails), so another copy
      // would only queue a second transfer behind it. A copy lost with a
      // restarted peer, or one the peer did not take in within its time,
      // clears the mark, and then the engine's next send goes.
      postLocal([req, cb] {
        if (cb) cb(req, 0);
      });
      return 0;
    }
    if (m->type == RAFT_IO_INSTALL_SNAPSHOT) {
      lane = kSnapshotLane;
      // The engine sends it again when the follower has not taken it in
      // this long: a big snapshot needs longer than a small one.
      auto t = SnapshotSendTimeout(cfg.SendTimeout, m->install_snapshot.data.len, cfg.SnapshotTimeoutScale);
      raft_set_install_snapshot_timeout(
          &r, static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()));
      snapshotsSent.fetch_add(1, std::memory_order_acq_rel);
      logf("INFO", fmt::format("sending a snapshot of {} bytes to {}, to be taken in within {} ms",
                               m->install_snapshot.data.len, addr,
                               std::chrono::duration_cast<std::chrono::milliseconds>(t).count()));
      p->snapshotOut = m->install_snapshot.last_index;
      p->snapshotSentAt = base::Now();
      p->snapshotDue = p->snapshotSentAt + t;
    }
    if (m->type == RAFT_IO_APPEND_ENTRIES && m->append_entries.n_entries > 0) lane = kAppendLane;
    if (m->type == RAFT_IO_TIMEOUT_NOW && p->stored < m->timeout_now.last_log_index) {
      // The engine asks the target to start an election once it has sent
      // it the whole log, not once the target stored it. A target that
      // still writes the last entries (or has not yet received them: they
      // travel on another stream) ignores the request, and the hand-over
      // waits out its time-out. It goes once the target said it stored
      // them; a hand-over that ended first drops it.
      p->timeoutNow = std::move(frame);
      p->timeoutNowIndex = m->timeout_now.last_log_index;
      p->timeoutNowDue = base::Now() + cfg.ElectionTimeout;
    } else if (p->lanes[lane]->q.TrySend(std::move(frame)) != base::ChanStatus::kOk)
      status = RAFT_NOCONNECTION;
    else if (lane == kAppendLane)
      p->appends = seq;
  }
  postLocal([req, cb, status] {
    if (cb) cb(req, status);
  });
  return 0;
}

void Node::snapshotLost(Peer& p, std::string_view why) {
  p.snapshotOut = 0;
  // The engine's time-out is one for all followers: a snapshot on its way
  // to another one would be sent again too.
  for (auto& [pid, q] : peers)
    if (q.get() != &p && q->snapshotOut != 0) return;
  logf("INFO", fmt::format("the snapshot for {} {}: sending it again", p.address, why));
  raft_set_install_snapshot_timeout(&r, 1);
}

void Node::received(DecodedMessage& d) {
  raft_message& m = d.Msg();
  noticeRemoved(d);
  if (isAnswer(m.type)) lastAnswer[d.Address()] = base::Now();
  if (m.type == RAFT_IO_APPEND_ENTRIES_RESULT)
    if (auto it = peers.find(m.server_id); it != peers.end()) {
      Peer& p = *it->second;
      // A refusal tells its last entry as it is (a restarted peer may have
      // lost some).
      const auto& res = m.append_entries_result;
      p.stored = res.rejected != 0 ? res.last_log_index : std::max(p.stored, res.last_log_index);
      if (!p.timeoutNow.empty() && p.stored >= p.timeoutNowIndex) {
        std::string frame = std::move(p.timeoutNow);
        p.timeoutNow.clear();
        if (base::Now() < p.timeoutNowDue) (void)p.lanes[kControlLane]->q.TrySend(std::move(frame));
      }
    }
  if (m.type == RAFT_IO_APPEND_ENTRIES_RESULT)
    if (auto it = peers.find(m.server_id); it != peers.end() && it->second->snapshotOut != 0) {
      Peer& p = *it->second;
      auto& res = m.append_entries_result;
      if (res.last_log_index >= p.snapshotOut) {
        p.snapshotOut = 0;  // the answer to the snapshot
      } else if (res.rejected == p.snapshotOut && base::Now() < p.snapshotDue) {
        // A heartbeat overtook the snapshot (they travel on streams of
        // their own) and was refused for the entry the snapshot brings.
        // The engine would take the refusal for a lost snapshot and send it
        // again, at every heartbeat while the snapshot is on its way; to it,
        // a refusal of another entry is a stale one.
        res.rejected = p.snapshotOut + 1;
      }
    }
  if (m.type != RAFT_IO_APPEND_ENTRIES) return;
  FollowAppend(claims[d.Address()], m.append_entries, d.Seq(), base::Now(), cfg.SendTimeout);
}

void Node::acceptMain() {
  for (;;) {
    auto c = cfg.Layer->Accept();
    if (!c) break;
    auto self = shared_from_this();
    auto link = std::make_shared<Link>();
    link->c = *c;
    tasks.Add(2);
    base::Go([self, link] {
      while (auto frame = link->q.Recv())
        if (link->c->Write(*frame).err) break;
      self->tasks.Done();
    });
    base::Go([self, link] {
      self->readerMain(link->c, link);
      self->tasks.Done();
    });
  }
}

void Node::readerMain(RivuConnPtr c, std::shared_ptr<Link> link) {
  std::string addr = c->RemoteAddr();
  if (link)
    post([this, link, addr] {
      if (auto it = answerLinks.find(addr); it != answerLinks.end()) it->second->q.Close();
      answerLinks[addr] = link;
      // A peer that dials here after answering nothing for an election
      // time-out may have restarted: the streams to it are dialled anew.
      auto now = base::Now();
      auto la = lastAnswer.find(addr);
      if (la != lastAnswer.end() && now - la->second <= cfg.ElectionTimeout) return;
      for (auto& [pid, p] : peers) {
        if (p->address != addr) continue;
        if (now - p->redialled > cfg.HeartbeatInterval) p->redial(now);
        // Its later streams come within an election time-out; a snapshot
        // sent after its first one went to this run.
        if (now - p->restartSeen > cfg.ElectionTimeout) p->restartSeen = now;
        if (p->snapshotOut != 0 && p->snapshotSentAt < p->restartSeen) snapshotLost(*p, "went to a run that ended");
      }
    });
  for (;;) {
    auto body = ReadFrame(*c);
    if (!body) break;
    auto dm = DecodeMessage(*body);
    if (!dm) {
      logf("WARN", fmt::format("dropping a damaged message from {}: {}", addr, dm.error().Text()));
      break;
    }
    auto held = std::make_shared<DecodedMessage>(std::move(*dm));
    post([this, held] {
      if (!recvCb || ioClosed) return;
      if (held->Msg().type == kRemovedNotice) {
        // From a leader of this term or a later one: an older one may
        // speak of a configuration the group has left behind.
        if (started && !engineClosed && held->NoticeTerm() >= r.current_term && raft_state(&r) != RAFT_LEADER)
          removedFromGroup(fmt::format(" (so says the leader at {})", held->Address()));
        return;
      }
      received(*held);
      recvCb(&io, &held->Msg());
      held->Release();
    });
  }
  (void)c->Close();
  if (link)
    post([this, link, addr] {
      link->q.Close();
      if (auto it = answerLinks.find(addr); it != answerLinks.end() && it->second == link) answerLinks.erase(it);
    });
}

// ---------------------------------------------------------------------------
// State machine glue.

void Node::pushApply(ApplyItem it) {
  {
    std::unique_lock g(applyMu);
    queue.push_back(std::move(it));
  }
  (void)applyWake.TrySend(base::Unit{});
}

void Node::appliesMain() {
  // Set when the member shut down with a restore still failing: nothing
  // after it may be applied to the old state.
  bool abandoned = false;
  for (;;) {
    ApplyItem it;
    {
      std::unique_lock g(applyMu);
      if (queue.empty()) {
        if (appliesStop) break;
        g.unlock();
        (void)applyWake.Recv();
        continue;
      }
      it = std::move(queue.front());
      queue.pop_front();
    }
    if (abandoned) {
      dropItem(it, ErrRaftShutdown);
      continue;
    }
    switch (it.kind) {
      case ApplyItem::Command: {
        auto res = fsm->Apply(it.index, it.data);
        base::Chan<ApplyResult> w;
        {
          std::unique_lock g(applyMu);
          if (auto f = waiters.find(it.index); f != waiters.end()) {
            w = f->second;
            waiters.erase(f);
          }
        }
        applied.store(it.index, std::memory_order_release);
        if (w) (void)w.TrySend(ApplyResult{{}, std::move(res), it.index});
        break;
      }
      case ApplyItem::Restore:
        abandoned = !restoreUntilDone(std::move(it));
        break;
      case ApplyItem::Call:
        it.fn();
        break;
    }
  }
  // Shut down: nobody applies what is still waited for.
  std::map<uint64_t, base::Chan<ApplyResult>> left;
  {
    std::unique_lock g(applyMu);
    left.swap(waiters);
  }
  for (auto& [i, w] : left) (void)w.TrySend(ApplyResult{ErrRaftShutdown, {}, i});
}

bool Node::restoreUntilDone(ApplyItem it) {
  const base::Error superseded = base::Error::New("raft: entry taken in by a newer snapshot");
  // Barriers passed by a newer snapshot: they hold once it is restored.
  std::vector<ApplyItem> reached;
  for (int attempt = 0;; ++attempt) {
    auto err = fsm->Restore(it.data);
    if (!err) {
      if (restorePending.exchange(false, std::memory_order_acq_rel)) logf("INFO", "snapshot restored");
      for (auto& b : reached) b.fn();
      return true;
    }
    restorePending.store(true, std::memory_order_release);
    auto pause = std::min(cfg.RestoreRetry * (1 << std::min(attempt, 4)), 10 * cfg.RestoreRetry);
    logf("ERROR", fmt::format("snapshot restore failed, trying again in {} ms: {}",
                              std::chrono::duration_cast<std::chrono::milliseconds>(pause).count(), err.Text()));
    // A leadership won meanwhile is handed over at once, not at the next event.
    post([] {});
    if (stopping.RecvUntil(base::DeadlineIn(pause)).status != base::ChanStatus::kTimeout) {
      for (auto& b : reached) dropItem(b, ErrRaftShutdown);
      return false;
    }
    // A newer snapshot queued meanwhile holds everything before it.
    std::deque<ApplyItem> passed;
    {
      std::unique_lock g(applyMu);
      auto newest = std::find_if(queue.rbegin(), queue.rend(),
                                 [](const ApplyItem& q) { return q.kind == ApplyItem::Restore; });
      if (newest != queue.rend()) {
        auto end = newest.base();  // one past the newest restore
        passed.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(end));
        queue.erase(queue.begin(), end);
        it = std::move(passed.back());
        passed.pop_back();
      }
    }
    // Commands and snapshots of the old state are not applied; a snapshot
    // written after the newer restore would not match its index.
    for (auto& q : passed) {
      if (q.kind == ApplyItem::Call && q.barrier)
        reached.push_back(std::move(q));
      else if (q.kind != ApplyItem::Restore)
        dropItem(q, superseded);
    }
  }
}

void Node::dropItem(ApplyItem& it, const base::Error& why) {
  if (it.kind == ApplyItem::Call) {
    if (it.drop) it.drop();
    return;
  }
  if (it.kind != ApplyItem::Command) return;
  base::Chan<ApplyResult> w;
  {
    std::unique_lock g(applyMu);
    if (auto f = waiters.find(it.index); f != waiters.end()) {
      w = f->second;
      waiters.erase(f);
    }
  }
  if (w) (void)w.TrySend(ApplyResult{why, {}, it.index});
}

void Node::handLeadershipOver() {
  auto now = base::Now();
  if (lastHandOver != base::TimePoint{} && now - lastHandOver < cfg.ElectionTimeout) return;
  lastHandOver = now;
  logf("WARN", "a snapshot restore is pending: handing leadership over");
  auto* req = new struct raft_transfer();
  if (raft_transfer(&r, req, transferTarget(), [](struct raft_transfer* q) { delete q; }) != 0) delete req;
}

int Node::fsmApply(const raft_buffer* buf, void** result) {
  *result = nullptr;
  ApplyItem it;
  it.kind = ApplyItem::Command;
  it.index = r.last_applied + 1;  // the engine applies last_applied + 1 now
  it.data.assign(static_cast<const char*>(buf->base), buf->len);
  pushApply(std::move(it));
  return 0;
}

int Node::fsmSnapshot(raft_buffer* bufs[], unsigned* n) {
  *bufs = nullptr;
  *n = 0;
  localSnapshot = true;
  // Taken: the next one waits for the next interval.
  raft_set_snapshot_threshold(&r, kNoSnapshot);
  snapshotArmed = false;
  auto ch = base::MakeChan<base::Result<std::string>>(1);
  snapResult = ch;
  ApplyItem it;
  it.kind = ApplyItem::Call;
  it.fn = [this, ch] {
    std::string out;
    if (auto err = fsm->Persist(out))
      (void)ch.TrySend(base::Unexpected(err));
    else
      (void)ch.TrySend(std::move(out));
  };
  it.drop = [ch] { (void)ch.TrySend(base::Unexpected(ErrRaftShutdown)); };
  pushApply(std::move(it));
  return 0;
}

int Node::fsmSnapshotAsync(raft_buffer* bufs[], unsigned* n) {
  auto res = snapResult.Recv();
  if (!res || !*res) {
    logf("ERROR", fmt::format("unable to write snapshot: {}", res && !*res ? res->error().Text() : "shut down"));
    return RAFT_IOERR;
  }
  auto* b = static_cast<raft_buffer*>(raft_calloc(1, sizeof(raft_buffer)));
  if (!b) return RAFT_NOMEM;
  b->len = (*res)->size();
  b->base = raft_malloc(std::max<size_t>(b->len, 1));
  if (!b->base) {
    raft_free(b);
    return RAFT_NOMEM;
  }
  std::memcpy(b->base, (*res)->data(), b->len);
  *bufs = b;
  *n = 1;
  return 0;
}

int Node::fsmSnapshotFinalize(raft_buffer* bufs[], unsigned* n) {
  if (*bufs) {
    for (unsigned i = 0; i < *n; ++i) raft_free((*bufs)[i].base);
    raft_free(*bufs);
  }
  *bufs = nullptr;
  *n = 0;
  localSnapshot = false;
  return 0;
}

int Node::fsmRestore(raft_buffer* buf) {
  ApplyItem it;
  it.kind = ApplyItem::Restore;
  it.data.assign(static_cast<const char*>(buf->base), buf->len);
  raft_free(buf->base);
  pushApply(std::move(it));
  return 0;
}

// ---------------------------------------------------------------------------
// Operations of the tasks.

base::Error Node::Bootstrap(const std::vector<std::pair<std::string, std::string>>& members) {
  raft_configuration conf;
  raft_configuration_init(&conf);
  base::Error err;
  // Every member of a new group stores this configuration as its first
  // entry; in one order, so that the entries are the same bytes everywhere.
  auto sorted = members;
  std::sort(sorted.begin(), sorted.end());
  for (auto& [nid, addr] : sorted) {
    auto d = NodeDigest(nid);
    if (!d) {
      err = d.error();
      break;
    }
    if (auto it = ids.find(*d); it != ids.end() && it->second != nid) {
      err = base::Error::New(fmt::format("raft: node IDs {} and {} have the same digest", nid, it->second));
      break;
    }
    ids[*d] = nid;
    if (int rv = raft_configuration_add(&conf, *d, addr.c_str(), RAFT_VOTER); rv != 0) {
      err = base::Error::New(fmt::format("raft: member {}: {}", nid, raft_strerror(rv)));
      break;
    }
  }
  if (!err) {
    int rv = 0;
    if (!runOnLoop([&] { rv = raft_bootstrap(&r, &conf); })) rv = RAFT_SHUTDOWN;
    if (rv != 0) err = EngineError(rv);
  }
  raft_configuration_close(&conf);
  return err;
}

base::Error Node::Start() {
  int rv = 0;
  std::string msg;
  if (!runOnLoop([&] {
        rv = raft_start(&r);
        if (rv != 0) {
          msg = raft_errmsg(&r);
          return;
        }
        started = true;
        nextSnapshotCheck = base::Now() + cfg.SnapshotInterval;
        // The members learn at once that this one (re)started: each gets a
        // stream dialled from here, and its streams to here, possibly to
        // an earlier run of this node, are dialled anew. Otherwise this
        // node would hear no leader until the leader found its streams
        // dead, and would start an election meanwhile.
        for (unsigned i = 0; i < r.configuration.n; ++i) {
          const raft_server& sv = r.configuration.servers[i];
          if (sv.id != id && sv.address) (void)peerFor(sv.id, sv.address)->lanes[kControlLane]->q.TrySend(std::string());
        }
        // The role is published before the caller hears back, not by the
        // loop's pass after this call: a sole voter leads at once, and the
        // caller may look at once (the server waits for its promotion then).
        afterEvent();
      }))
    return ErrRaftShutdown;
  if (rv != 0) return base::Error::New(fmt::format("raft: start: {}", msg.empty() ? raft_strerror(rv) : msg));
  auto self = shared_from_this();
  tasks.Add(1);
  base::Go([self] {
    self->acceptMain();
    self->tasks.Done();
  });
  return {};
}

namespace {
struct ApplyCtx {
  struct raft_apply req{};
  base::Chan<ApplyResult> ch;
  Node* node = nullptr;
};
}  // namespace

base::Chan<ApplyResult> Node::Apply(std::string data) {
  auto ch = base::MakeChan<ApplyResult>(1);
  auto self = shared_from_this();
  auto sent = in.Send([self, ch, data = std::move(data)] {
    if (!self->started || self->engineClosed) {
      (void)ch.TrySend(ApplyResult{ErrRaftShutdown});
      return;
    }
    // A leader handing leadership over takes no new entries: under load the
    // target would never be caught up with a log that keeps growing, and
    // the transfer would run out its time-out.
    if (self->r.transfer) {
      (void)ch.TrySend(ApplyResult{ErrNotLeader});
      return;
    }
    raft_buffer b{};
    b.len = data.size();
    b.base = raft_malloc(std::max<size_t>(b.len, 1));
    std::memcpy(b.base, data.data(), b.len);
    auto* ctx = new ApplyCtx();
    ctx->ch = ch;
    ctx->node = self.get();
    ctx->req.data = ctx;
    int rv = raft_apply(&self->r, &ctx->req, &b, 1, [](struct raft_apply* req, int status, void*) {
      auto* c = static_cast<ApplyCtx*>(req->data);
      if (status != 0 && c->ch) {
        bool mine = false;
        {
          std::unique_lock g(c->node->applyMu);
          if (auto f = c->node->waiters.find(req->index); f != c->node->waiters.end() && f->second == c->ch) {
            c->node->waiters.erase(f);
            mine = true;
          }
        }
        if (mine) (void)c->ch.TrySend(ApplyResult{EngineError(status), {}, req->index});
      }
      delete c;
    });
    if (rv != 0) {
      raft_free(b.base);
      delete ctx;
      (void)ch.TrySend(ApplyResult{EngineError(rv)});
      return;
    }
    if (ch) {
      std::unique_lock g(self->applyMu);
      self->waiters[ctx->req.index] = ch;
    }
  });
  if (!sent) (void)ch.TrySend(ApplyResult{ErrRaftShutdown});
  return ch;
}

void Node::ApplyNoWait(std::string data) {
  auto self = shared_from_this();
  (void)in.Send([self, data = std::move(data)] {
    if (!self->started || self->engineClosed || self->r.transfer) return;
    raft_buffer b{};
    b.len = data.size();
    b.base = raft_malloc(std::max<size_t>(b.len, 1));
    std::memcpy(b.base, data.data(), b.len);
    auto* req = new struct raft_apply();
    if (raft_apply(&self->r, req, &b, 1, [](struct raft_apply* q, int, void*) { delete q; }) != 0) {
      raft_free(b.base);
      delete req;
    }
  });
}

namespace {
struct BarrierCtx {
  struct raft_barrier req{};
  base::Chan<base::Error> ch;
  Node* node = nullptr;
};
struct ChangeCtx {
  struct raft_change req{};
  base::Chan<base::Error> ch;
  raft_id target = 0;
  Node* node = nullptr;
};
struct TransferCtx {
  struct raft_transfer req{};
  base::Chan<base::Error> ch;
  Node* node = nullptr;
};
// A request the engine refused at once: no callback comes.
template <class Ctx>
void refused(Ctx* ctx, const base::Chan<base::Error>& answer, int rv) {
  delete ctx;
  (void)answer.TrySend(EngineError(rv));
}
}  // namespace

base::Error Node::askEngine(std::function<void(const base::Chan<base::Error>&)> fn) {
  auto ch = base::MakeChan<base::Error>(1);
  auto self = shared_from_this();
  if (!in.Send([self, ch, fn = std::move(fn)] {
        if (!self->started || self->engineClosed) {
          (void)ch.TrySend(ErrRaftShutdown);
          return;
        }
        fn(ch);
      }))
    return ErrRaftShutdown;
  // A shutdown can stop the loop before the call runs, or the engine before
  // it calls back: the wait ends with the shutdown, never waits for good.
  base::Chan<base::Error>::RecvCase got(ch);
  base::Chan<base::Unit>::RecvCase stop(stopping);
  if (base::Select({&got, &stop}) == 0 && got.ok && got.value) return *got.value;
  if (auto late = ch.TryRecv(); late.ok() && late.value) return *late.value;
  return ErrRaftShutdown;
}

base::Error Node::Barrier() {
  return askEngine([self = shared_from_this()](const base::Chan<base::Error>& ch) {
    auto* ctx = new BarrierCtx();
    ctx->ch = ch;
    ctx->node = self.get();
    ctx->req.data = ctx;
    int rv = raft_barrier(&self->r, &ctx->req, [](struct raft_barrier* req, int status) {
      auto* c = static_cast<BarrierCtx*>(req->data);
      if (status != 0) {
        (void)c->ch.TrySend(EngineError(status));
      } else {
        ApplyItem it;
        it.kind = ApplyItem::Call;
        it.fn = [ch = c->ch] { (void)ch.TrySend(base::Error{}); };
        it.drop = [ch = c->ch] { (void)ch.TrySend(ErrRaftShutdown); };
        it.barrier = true;
        c->node->pushApply(std::move(it));
      }
      delete c;
    });
    if (rv != 0) refused(ctx, ch, rv);
  });
}

base::Error Node::AddVoter(const std::string& nodeID, const std::string& address) {
  auto d = NodeDigest(nodeID);
  if (!d) return d.error();
  raft_id target = *d;
  return askEngine([self = shared_from_this(), target, nodeID, address](const base::Chan<base::Error>& ch) {
    if (auto it = self->ids.find(target); it != self->ids.end() && it->second != nodeID) {
      (void)ch.TrySend(
          base::Error::New(fmt::format("raft: node IDs {} and {} have the same digest", nodeID, it->second)));
      return;
    }
    for (unsigned i = 0; i < self->r.configuration.n; ++i) {
      auto& s = self->r.configuration.servers[i];
      if (s.id != target) continue;
      if (address != s.address) {
        (void)ch.TrySend(
            base::Error::New(fmt::format("raft: node ID {} collides with the member at {}", nodeID, s.address)));
        return;
      }
      if (s.role == RAFT_VOTER) {
        (void)ch.TrySend(base::Error{});  // already a voter
        return;
      }
    }
    self->ids[target] = nodeID;
    auto* ctx = new ChangeCtx();
    ctx->ch = ch;
    ctx->target = target;
    ctx->node = self.get();
    ctx->req.data = ctx;
    auto assign = [](struct raft_change* req, int status) {
      auto* c = static_cast<ChangeCtx*>(req->data);
      (void)c->ch.TrySend(status == 0 ? base::Error{} : EngineError(status));
      delete c;
    };
    bool known = false;
    for (unsigned i = 0; i < self->r.configuration.n; ++i)
      if (self->r.configuration.servers[i].id == target) known = true;
    int rv;
    if (known) {
      rv = raft_assign(&self->r, &ctx->req, target, RAFT_VOTER, assign);
    } else {
      rv = raft_add(&self->r, &ctx->req, target, address.c_str(), [](struct raft_change* req, int status) {
        auto* c = static_cast<ChangeCtx*>(req->data);
        if (status != 0) {
          (void)c->ch.TrySend(EngineError(status));
          delete c;
          return;
        }
        // Catches the new member up, then makes it a voter.
        int rv2 = raft_assign(&c->node->r, &c->req, c->target, RAFT_VOTER, [](struct raft_change* q, int st) {
          auto* cc = static_cast<ChangeCtx*>(q->data);
          (void)cc->ch.TrySend(st == 0 ? base::Error{} : EngineError(st));
          delete cc;
        });
        if (rv2 != 0) {
          (void)c->ch.TrySend(EngineError(rv2));
          delete c;
        }
      });
    }
    if (rv != 0) refused(ctx, ch, rv);
  });
}

base::Error Node::RemoveServer(const std::string& nodeID) {
  auto d = NodeDigest(nodeID);
  if (!d) return d.error();
  raft_id target = *d;
  return askEngine([self = shared_from_this(), target](const base::Chan<base::Error>& ch) {
    auto* ctx = new ChangeCtx();
    ctx->ch = ch;
    ctx->req.data = ctx;
    int rv = raft_remove(&self->r, &ctx->req, target, [](struct raft_change* req, int status) {
      auto* c = static_cast<ChangeCtx*>(req->data);
      (void)c->ch.TrySend(status == 0 ? base::Error{} : EngineError(status));
      delete c;
    });
    if (rv != 0) refused(ctx, ch, rv);
  });
}

raft_id Node::transferTarget() {
  // The voter that has stored the most of the log among those that
  // answered within the last few heartbeats, else among those that answered
  // within an election time-out or that the engine heard from since its
  // last check (a mark that outlives a peer that just stopped). The
  // engine's own pick (0) takes any voter that is fully caught up, else the
  // last one listed, reachable or not.
  if (raft_state(&r) != RAFT_LEADER || !r.leader_state.progress) return 0;
  auto now = base::Now();
  raft_id best[2] = {0, 0};
  raft_index most[2] = {0, 0};
  for (unsigned i = 0; i < r.configuration.n; ++i) {
    const raft_server& sv = r.configuration.servers[i];
    const raft_progress& p = r.leader_state.progress[i];
    if (sv.id == id || sv.role != RAFT_VOTER) continue;
    auto la = sv.address ? lastAnswer.find(sv.address) : lastAnswer.end();
    auto age = la != lastAnswer.end() ? now - la->second : base::Duration::max();
    bool lately = age <= 3 * cfg.HeartbeatInterval;
    // The engine's mark is cleared at every election time-out and set again
    // by the next answer: a follower that answers at every heartbeat went
    // without it for a moment after each clearing, and had no transfer
    // target then.
    if (!lately && !p.recent_recv && age > cfg.ElectionTimeout) continue;
    for (int k = lately ? 0 : 1; k < 2; ++k)
      if (best[k] == 0 || p.match_index > most[k]) best[k] = sv.id, most[k] = p.match_index;
  }
  return best[0] ? best[0] : best[1];
}

base::Error Node::TransferLeadership() {
  return askEngine([self = shared_from_this()](const base::Chan<base::Error>& ch) {
    raft_id target = self->transferTarget();
    // Without a follower that answers, a transfer would only wait out its
    // time-out.
    if (target == 0 && raft_state(&self->r) == RAFT_LEADER) {
      (void)ch.TrySend(ErrNoTransferTarget);
      return;
    }
    auto* ctx = new TransferCtx();
    ctx->ch = ch;
    ctx->req.data = ctx;
    ctx->node = self.get();
    // The engine calls back once the target leads or an election time-out
    // passed; only the first tells whether leadership went.
    int rv = raft_transfer(&self->r, &ctx->req, target, [](struct raft_transfer* req) {
      auto* c = static_cast<TransferCtx*>(req->data);
      // Looked at once the event that called back is over: the engine may
      // call while it is still turning this member into a follower.
      c->node->postLocal([c] {
        bool gone = c->node->engineClosed || raft_state(&c->node->r) != RAFT_LEADER;
        (void)c->ch.TrySend(gone ? base::Error{} : ErrLeadershipKept);
        delete c;
      });
    });
    if (rv != 0) refused(ctx, ch, rv);
  });
}

std::pair<uint64_t, uint64_t> Node::Indexes() {
  std::pair<uint64_t, uint64_t> out{0, 0};
  runOnLoop([&] {
    if (!engineClosed) out = {raft_last_index(&r), r.commit_index};
  });
  return out;
}

base::Error Node::Shutdown() {
  {
    std::unique_lock g(shutdownMu);
    if (shutDone) return {};
    shutDone = true;
  }
  closed.store(true);
  (void)stopping.Close();
  base::Error err = cfg.Layer->Close();
  // The engine fails what is still pending, then calls us back.
  bool closing = runOnLoop([&] {
    if (engineClosed) {
      (void)closeDone.Close();
      return;
    }
    raft_close(&r, [](struct raft* rr) {
      auto* n = static_cast<Node*>(rr->data);
      n->engineClosed = true;
      (void)n->closeDone.Close();
    });
  });
  if (closing) (void)closeDone.Recv();
  role.store(static_cast<int>(Role::Shutdown), std::memory_order_release);
  runOnLoop([&] {
    for (auto& [pid, p] : peers) p->close();
    for (auto& [addr, l] : answerLinks) l->q.Close();
    loopStop = true;
  });
  in.Close();
  base::Blocking([&] { loop.join(); });
  {
    std::unique_lock g(applyMu);
    appliesStop = true;
  }
  (void)applyWake.TrySend(base::Unit{});
  {
    std::unique_lock g(storeMu);
    storeStop = true;
  }
  (void)storeWake.TrySend(base::Unit{});
  tasks.Wait();
  return err;
}

}  // namespace torvan::broker::server::divo::raft
