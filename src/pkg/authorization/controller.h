// Where the access-control list comes from (inline data, a file or an HTTP
// URL), and the controller that holds the policy engine in force and
// replaces it, whole, when the list is reloaded.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "pkg/authorization/access_control.h"
#include "pkg/authorization/policy/policy.h"
#include "pkg/logging/logger.h"

namespace torvan::pkg::authorization {

// A source of the list. Load and GetPolicy are for one caller at a time (the
// controller's start, then its reload task).
class Provider {
 public:
  virtual ~Provider() = default;
  // The policy text of the list loaded last.
  virtual std::string GetPolicy() const = 0;
  // Fetches, decodes and validates the list, starting from an empty one. A
  // failed load keeps the list loaded before. May wait on a file or the
  // network; `ctx` ends a network wait.
  virtual base::Error Load(const base::Context& ctx) = 0;
};

// The configured bytes (base64 of JSON, or JSON).
class MemoryProvider final : public Provider {
 public:
  explicit MemoryProvider(std::string data) : data_(std::move(data)) {}
  std::string GetPolicy() const override { return acl_.RuleSet(); }
  base::Error Load(const base::Context& ctx) override;

 private:
  std::string data_;
  AccessControlList acl_;
};

// A file holding base64 of JSON, or JSON; read whole at every load.
class FileProvider final : public Provider {
 public:
  explicit FileProvider(std::string path) : path_(std::move(path)) {}
  std::string GetPolicy() const override { return acl_.RuleSet(); }
  base::Error Load(const base::Context& ctx) override;

 private:
  std::string path_;
  AccessControlList acl_;
};

// An HTTP or HTTPS URL serving the JSON array (60 s and 64 MiB at most; a
// status other than 2xx is an error).
class WebServiceProvider final : public Provider {
 public:
  explicit WebServiceProvider(std::string url) : url_(std::move(url)) {}
  std::string GetPolicy() const override { return acl_.RuleSet(); }
  base::Error Load(const base::Context& ctx) override;

 private:
  std::string url_;
  AccessControlList acl_;
};

// A policy engine built from a policy text: every line split at "," and
// added. A line the engine holds already fails the build with
// "rule <line> was not added".
base::Result<std::shared_ptr<const policy::Enforcer>> BuildEnforcer(std::string_view policy_text);

// Holds the engine in force. Enforce is safe for concurrent use by many
// tasks and never waits for a reload: a reload builds a complete new engine
// first and swaps it in under the lock in one step.
class Controller {
 public:
  Controller() = default;
  ~Controller();
  // Allowed or not; "error on enforce parameters: <why>" for a request the
  // engine cannot evaluate.
  base::Result<bool> Enforce(std::span<const std::string> request) const;
  // Loads the list again and builds a new engine; on any failure the engine
  // in force stays ("error on reload access control list: <why>" for a
  // failed load).
  base::Error ReloadPolicy(const base::Context& ctx);
  // Ends the reload task; nothing else to release.
  void Close();
  // Reloads finished by the reload task, failed ones included.
  uint64_t Reloads() const { return reloads_.load(std::memory_order_acquire); }

 private:
  friend base::Result<std::shared_ptr<Controller>> NewAuthorizationController(const base::Context&,
                                                                              std::shared_ptr<Provider>,
                                                                              base::Duration);
  base::Error build();
  // Logs, once per pattern over the controller's life, each client or
  // channel pattern of the policy whose meaning the whole-text match changed.
  void warnUnanchored(std::string_view policy_text);

  std::shared_ptr<Provider> provider_;  // used by one task at a time: the start, then the reload task
  mutable base::RWMutex mu_;            // guards enforcer_
  std::shared_ptr<const policy::Enforcer> enforcer_;
  base::CancelFunc cancel_;
  std::atomic<uint64_t> reloads_{0};
  std::set<std::string> warned_;  // used by one task at a time, as provider_
  pkg::logging::Logger log_;
};

// Loads the provider and builds the first engine (errors unchanged); with an
// interval above zero, starts the reload task, which waits the interval (from
// the end of the previous reload) or the end of `ctx`, reloads, and logs a
// failed reload at error level.
base::Result<std::shared_ptr<Controller>> NewAuthorizationController(const base::Context& ctx,
                                                                     std::shared_ptr<Provider> provider,
                                                                     base::Duration reload_interval);

}  // namespace torvan::pkg::authorization
