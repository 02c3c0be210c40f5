// The clustered server's state machine and the constants of its raft code.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <string_view>

#include "broker/server/divo/server/server.h"

namespace torvan::broker::server::divo::server {

inline constexpr std::string_view kRaftPrefix = "_DIVO.raft";
inline constexpr std::string_view kSnapPrefix = "_DIVO.snap";
inline constexpr int kJoinAttempts = 5;
// A subscription's sent and acknowledged sequences are replicated once this
// many are pending, else at the next tick.
inline constexpr size_t kSentAckBatch = 100;
inline constexpr base::Duration kSentAckTick = 1s;
inline constexpr base::Duration kSentAckEndWait = 5s;
inline constexpr int kRestoreAttempts = 10;
inline constexpr uint64_t kRestoreRequestSpan = 100;
inline constexpr base::Duration kRestoreReplyWait = 2s;
// Stable key of the raft log, 1 while the newest snapshot file holds a state
// this node failed to restore (it keeps its older one meanwhile).
inline constexpr std::string_view kRestorePendingKey = "RestorePending";

inline const Error ErrServerShuttingDown = Error::New("server shutting down");

// Entries between two snapshots, and how often a node looks whether its
// log has that many past its last snapshot; tests lower both.
inline unsigned raftSnapshotThreshold = 8192;
inline base::Duration raftSnapshotInterval = std::chrono::seconds(120);
// The pause between two attempts of a channel's message restore while a
// snapshot is restored; tests lower it.
inline base::Duration restoreAttemptWait = 1s;
// Test hook: an error fails each message restore of that channel that has
// messages to fetch from the leader.
inline std::function<Error(const std::string& channel)> testRestoreMsgsFault;

// The replicated state machine: applies committed entries through the
// server's own operations, writes and restores snapshots. Every call comes
// from the raft node's applies task, one at a time.
class raftFSM final : public rft::StateMachine {
 public:
  explicit raftFSM(DivoServer* s) : server(s) {}
  std::any Apply(uint64_t index, std::string_view data) override;
  Error Persist(std::string& out) override;
  // Replaces the state by the snapshot's; on a failure (logged and
  // returned) the clients, subscriptions and channels stay as they were.
  Error Restore(std::string_view data) override;

  base::Mutex mu;  // held by every apply, snapshot and restore
  DivoServer* server;
  // Set when the node starts with snapshots of its own: a restore at start
  // only refreshes channels the server already has. Cleared by a restore.
  bool restoreFromInit = false;

 private:
  Result<bool> restore(std::string_view data, bool atStart);
};

}  // namespace torvan::broker::server::divo::server
