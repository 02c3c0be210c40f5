// One member of a raft group, run by the consensus engine behind our own
// storage, network and state-machine glue.
//
// Threads and tasks: the engine is single-threaded. One loop thread (the only
// thread of the streaming server outside the task workers) makes every
// engine call and runs every engine callback: the tick, received messages,
// completions of appends and sends. Tasks never wait for the loop thread
// directly: they post a closure and wait on a channel for its answer.
//
// Storage: the raft log (RaftLog) keeps the entries and the term and vote;
// snapshots are files "snapshot-<index>-<term>" in the node directory (the
// newest `SnapshotsKept` are kept). Network: frames (framing.h) over streams
// of the stream layer. This node dials three streams to each peer, each
// with its own queue and task: one for votes and heartbeats, one for
// appends with entries (in order), one for snapshots, so that a heartbeat
// never waits behind a big append or a snapshot; a heartbeat that overtook
// an append is made harmless on arrival (FollowAppend). Answers go back on
// the stream the peer dialled last. The streams to a peer are dialled anew
// when its answers stop coming; a frame cut by a failed write goes again,
// whole, on a fresh stream.
//
// Storage: appends, truncations and snapshot files are written by a storage
// task of their own, in the order the engine asked for them, and their
// completions come back to the loop thread; a slow disk then holds up
// neither heartbeats nor votes. A failed write stops every later one, so the
// log never gets a gap.
//
// Applies: the engine hands each committed command to the state machine on
// the loop thread; we copy it to the applies task, which runs the state
// machine's Apply in log order, so that an apply that takes seconds (a
// message restore) holds up neither heartbeats nor elections. A submitter
// waits for its own index to be applied there; Barrier waits until the
// applies task has reached the barrier's index; a snapshot is written by the
// applies task when it reaches the snapshot's index, and a snapshot restore
// runs there in order with the applies.
//
// Restores: the engine takes a snapshot's restore as done once its callback
// returns (it then answers the leader, truncates the log and applies what
// follows), so it never retries one that fails later on the applies task.
// The applies task does: a restore that fails (the state machine keeps its
// old state) is tried again with growing pauses until it succeeds, a newer
// snapshot takes its place, or the member shuts down; the entries after it
// wait, since they apply to the snapshot's state, and are never applied to
// the old one. Meanwhile the member hands away any leadership it wins.
//
// IDs: the engine's member IDs are raft_digest of the node ID text; 0 and a
// digest already used by another node ID are refused.
#pragma once

extern "C" {
#include <raft.h>
}

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "broker/server/divo/raft/framing.h"
#include "broker/server/divo/raft/raftlog.h"
#include "broker/server/divo/raft/stream.h"

namespace torvan::broker::server::divo::raft {

// The engine's error for a code, e.g. "not leader".
base::Error EngineError(int code);
inline const base::Error ErrNotLeader = EngineError(RAFT_NOTLEADER);
inline const base::Error ErrLeadershipLost = EngineError(RAFT_LEADERSHIPLOST);
inline const base::Error ErrRaftShutdown = EngineError(RAFT_SHUTDOWN);
inline const base::Error ErrLeadershipKept = base::Error::New("raft: leadership not taken over in time");
inline const base::Error ErrNoTransferTarget = base::Error::New("raft: no follower answers to take leadership over");

// The engine's ID of a node ID; an error for an empty text or a digest of 0.
base::Result<raft_id> NodeDigest(const std::string& nodeID);
// Test hook: the digest of a node ID instead of raft_digest's, so that tests
// can make digests that are 0 or collide.
inline std::function<raft_id(const std::string&)> testNodeDigest;

// The time allowed for sending a snapshot of `size` bytes: the larger of
// `timeout` and `timeout` × size / scale (a scale of 0 counts as 1), at most
// what the engine can hold (about 49 days).
base::Duration SnapshotSendTimeout(base::Duration timeout, uint64_t size, uint64_t scale);
// Test hook: snapshots go out at about this many bytes per second (0: at
// once), to have a send outlast the transport's time-out.
inline std::atomic<uint64_t> testSnapshotBytesPerSecond{0};

// Roles as the readiness probe reports them.
enum class Role : int { Follower = 0, Candidate = 1, Leader = 2, Shutdown = 3 };

// What the member's state machine does; every call runs on the applies task,
// one at a time, in log order.
class StateMachine {
 public:
  virtual ~StateMachine() = default;
  // One committed command; the result goes to the submitter on this node.
  virtual std::any Apply(uint64_t index, std::string_view data) = 0;
  // Writes the whole state into out.
  virtual base::Error Persist(std::string& out) = 0;
  // Replaces the state by a snapshot's content (possibly empty).
  virtual base::Error Restore(std::string_view data) = 0;
};

struct NodeConfig {
  std::string NodeID;
  std::string Address;   // this member's address in the stream layer
  std::string Dir;       // snapshot files
  RaftLog* Log = nullptr;
  RivuStreamLayerPtr Layer;
  // Follower time-out before an election (each member draws its own
  // between this and this plus one heartbeat period, and asks for pre-votes
  // first), and the leader's heartbeat period.
  base::Duration ElectionTimeout = std::chrono::seconds(2);
  base::Duration HeartbeatInterval = std::chrono::milliseconds(200);
  // Every SnapshotInterval a member whose log holds SnapshotThreshold
  // entries or more past its last snapshot takes one and compacts its log
  // down to TrailingLogs entries before it. The snapshot is taken when the
  // next entry is applied; a leader appends a barrier entry for it, so that
  // an idle group snapshots too (and its followers with it, when they are
  // due as well).
  base::Duration SnapshotInterval = std::chrono::seconds(120);
  unsigned SnapshotThreshold = 8192;
  unsigned TrailingLogs = 10240;
  int SnapshotsKept = 2;
  base::Duration SendTimeout = std::chrono::seconds(10);
  // The time a follower is given to take in a snapshot before it is sent
  // again: SendTimeout per SnapshotTimeoutScale bytes, at least SendTimeout.
  uint64_t SnapshotTimeoutScale = 256 << 10;
  // Lines of the engine and of this glue, "[LEVEL] text".
  std::function<void(const std::string&)> LogLine;
  // Leadership notifications: true on becoming leader, false on losing it.
  base::Chan<bool> Notify;
  // Called once (on a task of its own) when this member left the group:
  // the group's committed configuration no longer holds it, as its own log
  // says, or as the leader told it when it next talked to the leader.
  std::function<void()> OnRemoved;
  // The first pause before a failed snapshot restore is tried again; it
  // doubles up to ten times this.
  base::Duration RestoreRetry = std::chrono::seconds(1);
};

struct ApplyResult {
  base::Error err;  // the engine's failure (not leader, leadership lost, shut down)
  std::any result;  // the state machine's answer
  uint64_t index = 0;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  // Makes the member and its loop thread; nothing runs until Start.
  static base::Result<std::shared_ptr<Node>> New(NodeConfig cfg, StateMachine* fsm);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Whether the log or the snapshot store held state at creation.
  bool HasState() const { return hasState; }
  // Forms a group of the given (node ID, address) members: every member of
  // a group formed with a list of members is bootstrapped with the same
  // list; a seed bootstrapped alone takes the others in by AddVoter. Before
  // Start only; refused once the node has state.
  base::Error Bootstrap(const std::vector<std::pair<std::string, std::string>>& members);
  // Loads the stored state (restoring the newest snapshot) and starts the
  // timers and the network. On return State() is the role the start left
  // (a sole voter leads), and a leadership won is already notified.
  base::Error Start();
  // Submits one command; the channel gets its result once it is applied on
  // this node, or the engine's failure (ErrNotLeader also while leadership
  // is being handed over).
  base::Chan<ApplyResult> Apply(std::string data);
  // Submits without any interest in the outcome.
  void ApplyNoWait(std::string data);
  // Waits until every entry before the barrier is applied here.
  base::Error Barrier();
  base::Error AddVoter(const std::string& nodeID, const std::string& address);
  base::Error RemoveServer(const std::string& nodeID);
  // Hands leadership to the voter that has stored the most of the log among
  // those that answered lately, and waits until it leads (no error), or an
  // election time-out passed with this member still leading
  // (ErrLeadershipKept); ErrNoTransferTarget when no other voter answered
  // lately, the engine's error when it refused (not leader).
  base::Error TransferLeadership();
  Role State() const { return static_cast<Role>(role.load(std::memory_order_acquire)); }
  bool IsLeader() const { return State() == Role::Leader; }
  // The index the applies task has applied up to.
  uint64_t AppliedIndex() const { return applied.load(std::memory_order_acquire); }
  // Whether a snapshot restore failed and waits to be tried again.
  bool RestorePending() const { return restorePending.load(std::memory_order_acquire); }
  // Snapshots sent to followers (each send, also a repeated one).
  uint64_t SnapshotsSent() const { return snapshotsSent.load(std::memory_order_acquire); }
  // The snapshot files kept, oldest first.
  std::vector<std::string> Snapshots() const;
  // Closes the stream layer, then the member, and waits for the loop
  // thread and the tasks to end. A second call does nothing.
  base::Error Shutdown();

  // Test view of the engine's last index and commit index.
  std::pair<uint64_t, uint64_t> Indexes();

 private:
  struct ApplyItem {
    enum Kind { Command, Restore, Call } kind = Command;
    uint64_t index = 0;
    std::string data;
    std::function<void()> fn;    // Call
    std::function<void()> drop;  // Call: answers its waiter when it never runs
    bool barrier = false;        // Call: holds once the state reaches it, by any road
  };
  struct Peer;
  struct Lane;
  struct Link;
  static constexpr size_t kLanes = 3;
  friend struct IOGlue;
  Node() = default;
  // Runs fn on the loop thread once the engine runs, and waits for the
  // error fn (or a callback it arranged) sends; ErrRaftShutdown when the
  // engine or the loop ended first.
  base::Error askEngine(std::function<void(const base::Chan<base::Error>&)> fn);
  // Runs fn on the loop thread and waits for it to end; false once closed.
  bool runOnLoop(std::function<void()> fn);
  void post(std::function<void()> fn);
  void postLocal(std::function<void()> fn);  // loop thread only
  void loopMain();
  void afterEvent();  // loop thread: role and membership checks
  void pushApply(ApplyItem it);
  // Queues a storage job (loop thread); jobs run one at a time, in order.
  void store(std::function<void()> job);
  void storeMain();
  void appliesMain();
  // Restores it, trying again while it fails; false when the member shut
  // down first.
  bool restoreUntilDone(ApplyItem it);
  // Answers the waiter of an item that is not applied.
  void dropItem(ApplyItem& it, const base::Error& why);
  void handLeadershipOver();  // loop thread
  raft_id transferTarget();   // loop thread; 0: let the engine pick
  void acceptMain();
  // Reads frames of a stream; link: an accepted stream, on which the
  // answers to the peer go back.
  void readerMain(RivuConnPtr c, std::shared_ptr<Link> link);
  // Writes the frames of one lane to a peer, on a stream it dials.
  void laneMain(const std::string& address, Lane& l);
  // Writes one frame; false when the write failed or the node stops.
  bool writeFrame(RivuConn& c, std::string_view frame, bool snapshot);
  // Loop thread: bookkeeping of a received message before the engine gets
  // it; may turn a heartbeat that overtook an append into one for what
  // arrived.
  void received(DecodedMessage& d);
  // Loop thread: the snapshot on its way to the peer is lost (it went to a
  // run of the peer that ended, or could not be written); the engine sends
  // it again at once instead of after the snapshot's time-out, unless
  // another follower's is on its way. why ends "the snapshot for ADDR ...".
  void snapshotLost(Peer& p, std::string_view why);
  void logf(const char* level, const std::string& text);
  // Loop thread: at each snapshot interval, has the next applied entry take
  // a snapshot when the log is long enough.
  void snapshotWhenDue();
  // Loop thread: tells a sender outside the committed configuration that it
  // was removed (at most once an election time-out per sender).
  void noticeRemoved(DecodedMessage& d);
  // Loop thread: this member is out of the group; tells the server once.
  void removedFromGroup(const std::string& how);

  // Engine glue (loop thread).
  int ioLoad(raft_term* term, raft_id* vote, raft_snapshot** snap, raft_index* start, raft_entry** entries,
             size_t* n);
  int ioBootstrap(const raft_configuration* conf);
  int ioSend(raft_io_send* req, const raft_message* m, raft_io_send_cb cb);
  int ioAppend(raft_io_append* req, const raft_entry entries[], unsigned n, raft_io_append_cb cb);
  int ioTruncate(raft_index index);
  int ioSnapshotPut(unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* s,
                    raft_io_snapshot_put_cb cb);
  int ioSnapshotGet(raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb);
  // Storage task: writes the snapshot file and compacts or replaces the log.
  void snapshotPut(unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* s, raft_io_snapshot_put_cb cb,
                   bool local);
  void storeFailing(const std::string& why);
  base::Result<raft_snapshot*> loadLatestSnapshot();
  int fsmApply(const raft_buffer* buf, void** result);
  int fsmSnapshot(raft_buffer* bufs[], unsigned* n);
  int fsmSnapshotAsync(raft_buffer* bufs[], unsigned* n);
  int fsmSnapshotFinalize(raft_buffer* bufs[], unsigned* n);
  int fsmRestore(raft_buffer* buf);
  std::shared_ptr<Peer> peerFor(raft_id id, const std::string& address);

  NodeConfig cfg;
  StateMachine* fsm = nullptr;
  raft_id id = 0;
  bool hasState = false;

  struct raft r {};
  struct raft_io io {};
  struct raft_fsm rfsm {};
  struct raft_tracer tracer {};

  // Loop thread.
  std::thread loop;
  base::Chan<std::function<void()>> in;
  std::deque<std::function<void()>> local;
  raft_io_tick_cb tickCb = nullptr;
  raft_io_recv_cb recvCb = nullptr;
  base::Duration tickEvery{0};
  base::TimePoint nextTick{};
  bool ioClosed = false;
  bool loopStop = false;
  int lastState = -1;
  bool wasMember = false;
  bool removedSignalled = false;
  uint64_t lastIndex = 0;  // of the log, loop thread
  bool localSnapshot = false;
  base::TimePoint nextSnapshotCheck{};
  bool snapshotArmed = false;
  std::map<std::string, base::TimePoint> noticed;  // removed notices sent, by address
  std::map<raft_id, std::shared_ptr<Peer>> peers;
  std::map<std::string, base::TimePoint> lastAnswer;  // by peer address
  std::map<std::string, std::shared_ptr<Link>> answerLinks;
  std::map<std::string, AppendClaim> claims;  // by leader address
  // raft_id -> node ID, for the collision check.
  std::map<raft_id, std::string> ids;
  uint64_t nextIndex = 1;  // of the next appended entry, loop thread
  bool started = false;
  bool engineClosed = false;
  std::mt19937 rng{std::random_device{}()};

  std::atomic<int> role{static_cast<int>(Role::Follower)};
  std::atomic<uint64_t> applied{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> restorePending{false};
  std::atomic<uint64_t> snapshotsSent{0};
  base::TimePoint lastHandOver{};  // loop thread
  base::Chan<base::Unit> stopping = base::MakeChan<base::Unit>(0);  // closed by Shutdown
  base::Mutex shutdownMu;
  bool shutDone = false;

  // Storage task.
  base::Mutex storeMu;  // guards storeJobs, storeStop
  std::deque<std::function<void()>> storeJobs;
  bool storeStop = false;
  base::Chan<base::Unit> storeWake = base::MakeChan<base::Unit>(1);
  bool storeFailed = false;  // storage task only

  // Applies task.
  base::Mutex applyMu;  // guards queue, waiters
  std::deque<ApplyItem> queue;
  bool appliesStop = false;
  base::Chan<base::Unit> applyWake = base::MakeChan<base::Unit>(1);
  std::map<uint64_t, base::Chan<ApplyResult>> waiters;
  base::Chan<base::Unit> appliesDone = base::MakeChan<base::Unit>(0);
  base::WaitGroup tasks;  // accept, readers, senders
  base::Chan<base::Unit> closeDone = base::MakeChan<base::Unit>(0);
  // The snapshot being written: its result.
  base::Chan<base::Result<std::string>> snapResult;
};
using NodePtr = std::shared_ptr<Node>;

}  // namespace torvan::broker::server::divo::raft
