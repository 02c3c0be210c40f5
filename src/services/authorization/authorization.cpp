/*
 * Decides whether an access record is allowed, by matching the caller's token against the record's
 * client id and then asking a controller loaded from the configured policy.
 * CreateAuthorizationService picks one policy source and builds the controller; Authorize settles
 * identity and replies itself and hands the rest to Enforce. A slot guarded by a mutex shares one
 * service across the process, and MayReadQueue permits reads for as long as that slot is empty.
 */
#include "services/authorization/authorization.h"

#include <mutex>

#include "base/sync.h"
#include "pkg/entities/errors.h"

namespace torvan::services::authorization {

namespace entities = pkg::entities;
namespace authz = pkg::authorization;

namespace {
base::Mutex slot_mu;
std::shared_ptr<Service> slot;  // guarded by slot_mu
}  // namespace

void SetProcessService(std::shared_ptr<Service> s) {
  std::lock_guard l(slot_mu);
  slot = std::move(s);
}

std::shared_ptr<Service> ProcessService() {
  std::lock_guard l(slot_mu);
  // The shared_ptr is copied while the lock is held, so the caller's service stays alive even if
  // the slot is replaced right afterwards.
  return slot;
}

bool MayReadQueue(const base::Context& ctx, std::string_view name) {
  auto svc = ProcessService();
  if (!svc) return true;
  auto claims = authentication::ClaimsFrom(ctx);
  ControlRecord rec;
  rec.Resource = std::string(authz::kQueues);
  rec.ClientID = claims ? claims->StandardClaims.Subject : std::string();
  rec.Channel = std::string(name);
  rec.Read = true;
  // The client id comes from the same claims that Authorize compares it with, so with a token the
  // identity check can fail here only on an empty "sub". An empty error means allowed, hence the
  // negation; a service without a controller yields false.
  return !svc->Authorize(rec, Caller{claims.get(), {}});
}

std::string_view StripClientIdPrefix(std::string_view id) {
  // "---" + 36-character UUID (8-4-4-4-12 hexadecimal digits) + "---".
  constexpr size_t kLen = 3 + 36 + 3;
  // The length test must come first, because substr throws when its start lies past the end. The
  // UUID fills positions 3 to 38 and the closing dashes 39 to 41.
  if (id.size() < kLen || id.substr(0, 3) != "---" || id.substr(39, 3) != "---") return id;
  for (size_t i = 0; i < 36; ++i) {
    char c = id[3 + i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return id;
  }
  return id.substr(kLen);
}

base::Error Service::Enforce(const ControlRecord* record) const {
  if (!enforcer_) return entities::ErrNoEnforcer;
  if (!record) return entities::ErrInvalidAccessParameters;
  auto allowed = enforcer_->Enforce(record->Parameters());
  if (!allowed) return allowed.error();
  return *allowed ? base::Error() : entities::ErrAccessDenied;
}

base::Error Service::Authorize(const ControlRecord& record, const Caller& caller) const {
  if (!enforcer_) return entities::ErrNoEnforcer;
  if (caller.claims) {
    const std::string& sub = caller.claims->StandardClaims.Subject;
    std::string_view id = record.ClientID;
    if (record.Resource == authz::kEventsStore) id = StripClientIdPrefix(id);
    // This runs before the reply branch, so knowing a reply subject does not help a client that
    // sends under another id.
    if (sub.empty() || id != sub) return entities::ErrAccessDenied;
  }
  if (record.Resource == authz::kResponses) {
    // An empty std::function throws when called, so it is tested first and counts as "not a
    // reply".
    bool reply = caller.is_reply_subject && caller.is_reply_subject(record.Channel);
    return reply ? base::Error() : entities::ErrAccessDenied;
  }
  return Enforce(&record);
}

void Service::Close() {
  if (enforcer_) enforcer_->Close();
}

std::pair<std::shared_ptr<Service>, base::Error> CreateAuthorizationService(const base::Context& ctx,
                                                                           const config::Config& cfg) {
  auto s = std::make_shared<Service>();
  s->options_.InMemory = cfg.Authorization.PolicyData;
  s->options_.FilePath = cfg.Authorization.FilePath;
  s->options_.WebServiceUrl = cfg.Authorization.Url;
  s->options_.ReloadInterval = std::chrono::seconds(cfg.Authorization.AutoReload);
  std::shared_ptr<authz::Provider> provider;
  // The first setting that is not empty decides; if its load fails, the later ones are not tried.
  if (!s->options_.InMemory.empty()) provider = std::make_shared<authz::MemoryProvider>(s->options_.InMemory);
  else if (!s->options_.FilePath.empty()) provider = std::make_shared<authz::FileProvider>(s->options_.FilePath);
  else if (!s->options_.WebServiceUrl.empty())
    provider = std::make_shared<authz::WebServiceProvider>(s->options_.WebServiceUrl);
  else return {s, entities::ErrInvalidAuthorizationProvider};
  auto c = authz::NewAuthorizationController(ctx, std::move(provider), s->options_.ReloadInterval);
  if (!c) return {s, c.error()};
  s->enforcer_ = std::move(*c);
  return {s, {}};
}

}  // namespace torvan::services::authorization
