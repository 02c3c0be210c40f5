/*
 * Loads an access-control list through a provider, turns its rule text into a policy engine and
 * answers requests with that engine. A provider decodes into a fresh list and hands it to Check,
 * which replaces the held list only after both validations pass. Controller::build then reads the
 * provider's text, builds an engine and swaps it in under the lock that Enforce takes shared. The
 * first load and build finish before the controller is handed out. provider_ and warned_ have no
 * lock of their own, so two loads or builds must not run at once.
 */
#include "pkg/authorization/controller.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/go.h"
#include "base/timer.h"
#include "pkg/http/http.h"

namespace torvan::pkg::authorization {

namespace {

// The assignment comes last, so an error return leaves `acl`, and with it the text GetPolicy
// returns, untouched.
base::Error Check(AccessControlList& acl, AccessControlList next) {
  if (auto e = next.Validate()) return base::Errorf("access control list validation error: {}", e.Text());
  if (auto e = validatePolicy(next.RuleSet())) return e;
  acl = std::move(next);
  return {};
}

// Keeps empty fields, so the result has one more entry than the line has commas: "p,,x" gives
// three fields and an empty line gives one empty field.
std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> out;
  size_t s = 0;
  while (true) {
    size_t e = line.find(',', s);
    out.emplace_back(line.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s));
    if (e == std::string_view::npos) return out;
    s = e + 1;
  }
}

}  // namespace

base::Error MemoryProvider::Load(const base::Context&) {
  auto [next, err] = UnmarshalAccessControlList(data_);
  if (err) return base::Errorf("error unmarshaling access control list file: {}", err.Text());
  return Check(acl_, std::move(next));
}

base::Error FileProvider::Load(const base::Context&) {
  auto data = base::Blocking([&] { return base::ReadFile(path_); });
  if (!data) return base::Errorf("error loading access contorl list file: {}", data.error().Text());
  auto [next, err] = UnmarshalAccessControlList(*data);
  if (err) return base::Errorf("error unmarshaling access contorl list file: {}", err.Text());
  return Check(acl_, std::move(next));
}

base::Error WebServiceProvider::Load(const base::Context& ctx) {
  auto body = base::Blocking([&] { return http::GetString(ctx, url_); });
  if (!body) return base::Errorf("error unmarshaling access control list file: {}", body.error().Text());
  auto [next, err] = UnmarshalAccessControlListJson(*body);
  if (err) return base::Errorf("error unmarshaling access control list file: {}", err.Text());
  return Check(acl_, std::move(next));
}

base::Result<std::shared_ptr<const policy::Enforcer>> BuildEnforcer(std::string_view text) {
  auto e = std::make_shared<policy::Enforcer>();
  size_t s = 0;
  // The bound is <= so that the text after the last newline is a line too, even when empty: "a\n"
  // yields "a" and then "". Without a newline `end` becomes the text size, and `s = end + 1` then
  // ends the loop.
  while (s <= text.size()) {
    size_t end = text.find('\n', s);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(s, end - s);
    auto added = e->AddPolicy(SplitFields(piece));
    if (!added) return base::Unexpected(added.error());
    if (!*added) return base::Unexpected(base::Errorf("rule {} was not added", piece));
    s = end + 1;
  }
  // Runs once, after the last rule went in; from the return on the engine is shared as const.
  e->Compile();
  return std::shared_ptr<const policy::Enforcer>(std::move(e));
}

Controller::~Controller() { Close(); }

base::Error Controller::build() {
  std::string text = provider_->GetPolicy();
  auto e = BuildEnforcer(text);
  if (!e) return e.error();
  // Comes after the error check, so a policy that fails to build neither logs nor marks its
  // patterns as reported.
  warnUnanchored(text);
  std::lock_guard l(mu_);
  enforcer_ = std::move(*e);
  return {};
}

void Controller::warnUnanchored(std::string_view text) {
  size_t s = 0;
  while (s <= text.size()) {
    size_t end = text.find('\n', s);
    if (end == std::string_view::npos) end = text.size();
    auto fields = SplitFields(text.substr(s, end - s));
    s = end + 1;
    if (fields.size() != 4) continue;
    for (size_t i : {size_t{1}, size_t{2}}) {
      const std::string& p = fields[i];
      // The anchor test runs first, so warned_ collects unanchored patterns only; insert reports
      // false for one logged by an earlier load.
      if (policy::WrittenAnchored(p) || !warned_.insert(p).second) continue;
      log_.Warnf("access rule pattern %s is written without anchors: it must now match the whole %s, not a part of it",
                 p, i == 1 ? "client id" : "channel");
    }
  }
}

base::Result<bool> Controller::Enforce(std::span<const std::string> request) const {
  // Readers share the lock for the whole evaluation: no reference count is
  // touched per request, and a swap waits only for evaluations in flight.
  std::shared_lock l(mu_);
  // Reached only on a controller no build has succeeded for, such as a default-constructed one.
  if (!enforcer_) return base::Unexpected(base::Error::New("error on enforce parameters: no policy in force"));
  auto r = enforcer_->Enforce(request);
  if (!r) return base::Unexpected(base::Errorf("error on enforce parameters: {}", r.error().Text()));
  return r;
}

base::Error Controller::ReloadPolicy(const base::Context& ctx) {
  if (auto e = provider_->Load(ctx)) return base::Errorf("error on reload access control list: {}", e.Text());
  return build();
}

void Controller::Close() {
  // cancel_ is empty when no reload task was started. The call does not wait for the task, and the
  // destructor repeats it after an explicit Close.
  if (cancel_) cancel_();
}

base::Result<std::shared_ptr<Controller>> NewAuthorizationController(const base::Context& ctx,
                                                                     std::shared_ptr<Provider> provider,
                                                                     base::Duration reload_interval) {
  auto c = std::shared_ptr<Controller>(new Controller());
  c->provider_ = std::move(provider);
  // Set before the first build, which may already log pattern warnings.
  if (auto* f = pkg::logging::LoggerFactory::Get()) c->log_ = f->NewLogger("authorization");
  if (auto e = c->provider_->Load(ctx)) return base::Unexpected(e);
  if (auto e = c->build()) return base::Unexpected(e);
  if (reload_interval > base::Duration::zero()) {
    // Derived from `ctx`, so the end of the caller's context and Close both wake the task.
    auto [rctx, cancel] = base::WithCancel(ctx);
    c->cancel_ = cancel;
    // The task holds the controller only weakly between reloads, so dropping
    // the last owner ends it as well.
    std::weak_ptr<Controller> weak = c;
    base::Go([weak, rctx = rctx, reload_interval] {
      while (true) {
        base::Timer t = base::NewTimer(reload_interval);
        base::Chan<base::TimePoint>::RecvCase fired(t.C());
        base::Chan<base::Unit>::RecvCase done(rctx.Done());
        if (base::Select({&fired, &done}) != 0) {
          t.Stop();
          return;
        }
        // The strong reference lasts for one reload. If it turns out to be the last, the
        // controller is destroyed here on the task, and its destructor cancels `rctx`.
        auto self = weak.lock();
        if (!self) return;
        if (auto e = self->ReloadPolicy(rctx))
          self->log_.Errorf("access control list reload failed, the policy in force stays: %s", e);
        self->reloads_.fetch_add(1, std::memory_order_acq_rel);
      }
    });
  }
  return c;
}

}  // namespace torvan::pkg::authorization
