// Readiness of the embedded brokers: the raft-role tracker that debounces the
// streaming server's role, and the notifier through which the connectors and
// the management API learn of every change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/clock.h"
#include "base/sync.h"

namespace torvan::services::broker {

namespace base = torvan::base;

// Raft roles as the streaming server reports them, plus kRoleStandalone.
inline constexpr int32_t kRoleFollower = 0;
inline constexpr int32_t kRoleCandidate = 1;
inline constexpr int32_t kRoleLeader = 2;
inline constexpr int32_t kRoleShutdown = 3;
inline constexpr int32_t kRoleStandalone = 100;

// "follower", "candidate", "leader", "shutdown", "standalone", else "unknown".
std::string_view RoleName(int32_t role);

// Tracks the role seen by consecutive probes; a role settles after n equal
// probes. Update, and the writes it makes, belong to one task (the probe);
// the readers may run anywhere.
class ClusterState {
 public:
  explicit ClusterState(int64_t n);

  // One probe result; a negative role is ignored.
  void Update(int32_t role);
  // Settled on a follower or leader role.
  bool IsReady() const;
  // Time since the role settled while ready, else zero.
  base::Duration InReadyState() const;
  std::string_view State() const { return RoleName(current_.load()); }
  int32_t Current() const { return current_.load(); }
  // Set directly by the probe when the streaming server is not clustered.
  void SetCurrent(int32_t role) { current_.store(role); }

  // Receives true, without blocking, on every change or settling.
  base::Chan<bool> NotifyCh() const { return notify_; }

 private:
  void Offer();

  const int64_t ready_count_;
  std::atomic<int32_t> current_{0};
  std::atomic<int64_t> state_count_{0};
  std::atomic<bool> in_state_change_{true};
  std::atomic<int64_t> last_state_change_;  // nanoseconds since the Unix epoch
  base::Chan<bool> notify_;
};

// Named callbacks told of every readiness change.
class HealthNotifier {
 public:
  using Callback = std::function<void(bool ready)>;
  // A later registration under the same name replaces the earlier one.
  void Register(const std::string& name, Callback cb);
  void UnRegister(const std::string& name);
  // Calls every callback while holding the notifier's lock: a callback must
  // not register or unregister and should return quickly.
  void Send(bool ready);

 private:
  base::Mutex mu_;
  std::map<std::string, Callback, std::less<>> subscribers_;
};

struct HealthState {
  bool IsHealthy = false;
  bool IsReady = false;
  std::string CurrentLeadershipRole;
};
// {"is_healthy":…,"is_ready":…,"current_leadership_role":…}; with
// nlohmann::ordered_json in that order.
template <typename J>
void to_json(J& j, const HealthState& h) {
  j = J::object();
  j["is_healthy"] = h.IsHealthy;
  j["is_ready"] = h.IsReady;
  j["current_leadership_role"] = h.CurrentLeadershipRole;
}

}  // namespace torvan::services::broker
