/*
 * Turns the raft roles seen by successive probes into a debounced ready state, and passes
 * readiness on to named callbacks. Update writes the atomics that IsReady and InReadyState read
 * from other tasks, while the callback map is guarded by a mutex.
 */
#include "services/broker/readiness.h"

namespace torvan::services::broker {

namespace {
int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
}
}  // namespace

std::string_view RoleName(int32_t role) {
  switch (role) {
    case kRoleFollower: return "follower";
    case kRoleCandidate: return "candidate";
    case kRoleLeader: return "leader";
    case kRoleShutdown: return "shutdown";
    case kRoleStandalone: return "standalone";
    default: return "unknown";
  }
}

ClusterState::ClusterState(int64_t n)
    : ready_count_(n - 1), last_state_change_(UnixNanos()), notify_(base::MakeChan<bool>(1)) {}

// The channel holds one value, so a signal offered while another is unread is dropped.
void ClusterState::Offer() { (void)notify_.TrySend(true); }

void ClusterState::Update(int32_t role) {
  if (role < 0) return;
  if (role == current_.load()) {
    // With n = 3 the limit is 2: a new role sets the count to 1, the second equal probe raises it
    // to 2, and the third settles it.
    if (state_count_.load() >= ready_count_ && in_state_change_.load()) {
      // Stored before the flag is cleared, so a reader that sees the settled state does not
      // compute with the old time.
      last_state_change_.store(UnixNanos());
      in_state_change_.store(false);
      Offer();
    }
    state_count_.fetch_add(1);
    return;
  }
  current_.store(role);
  in_state_change_.store(true);
  state_count_.store(1);
  Offer();
}

bool ClusterState::IsReady() const {
  if (in_state_change_.load()) return false;
  int32_t r = current_.load();
  return r == kRoleFollower || r == kRoleLeader;
}

base::Duration ClusterState::InReadyState() const {
  if (!IsReady()) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(UnixNanos() - last_state_change_.load()));
}

void HealthNotifier::Register(const std::string& name, Callback cb) {
  std::lock_guard l(mu_);
  subscribers_[name] = std::move(cb);
}

void HealthNotifier::UnRegister(const std::string& name) {
  std::lock_guard l(mu_);
  subscribers_.erase(name);
}

void HealthNotifier::Send(bool ready) {
  std::lock_guard l(mu_);
  for (auto& [name, cb] : subscribers_)
    if (cb) cb(ready);
}

}  // namespace torvan::services::broker
