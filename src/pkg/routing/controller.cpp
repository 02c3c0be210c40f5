/*
 * Three table sources share one load path: read the text, decode it to entries, and hand them to
 * Install, which validates the list before it replaces the last good one. The controller takes a
 * copy of that list through GetData, compiles it into an immutable table and swaps it in under its
 * own mutex. Lookups copy the table pointer and expand the route without the lock. An error at any
 * step returns before the swap, so lookups keep the former table.
 */
#include "pkg/routing/controller.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/go.h"
#include "config/config.h"

namespace torvan::pkg::routing {

// ---- sources ----

EntryList ProviderBase::GetData() const {
  std::lock_guard l(mu_);
  return table_;
}

base::Error ProviderBase::Install(EntryList entries) {
  // Checks the caller's list before the lock is taken, so one bad entry leaves table_ as it was
  // and GetData never waits on validation.
  for (const auto& e : entries)
    if (base::Error err = e.Validate())
      return base::Errorf("validation error on routing table entry, key: {} routes: {}, error: {}", e.Key, e.Routes,
                          err.Text());
  std::lock_guard l(mu_);
  table_ = std::move(entries);
  return {};
}

base::Error MemoryProvider::Load() {
  // Base64 has to be tried first; a plain JSON table opens with "[", which is outside the base64
  // alphabet, so it falls through to data_ unchanged.
  auto decoded = config::Base64Decode(data_);
  auto entries = DecodeTable(decoded ? std::string_view(*decoded) : std::string_view(data_));
  if (!entries) return base::Errorf("error unmarshaling rouuting table data: {}", entries.error().Text());
  return Install(std::move(*entries));
}

base::Error FileProvider::Load() {
  auto text = base::Blocking([&] { return base::ReadFile(path_); });
  if (!text) return base::Errorf("error loading access route table data file: {}", text.error().Text());
  auto entries = DecodeTable(*text);
  if (!entries) return base::Errorf("error unmarshaling rouuting table file: {}", entries.error().Text());
  return Install(std::move(*entries));
}

base::Error WebServiceProvider::Load() {
  nlohmann::json doc;
  base::Error err = base::Blocking([&] { return http::Get(ctx_, url_, doc, opts_); });
  base::Result<EntryList> entries = err ? base::Result<EntryList>(base::Unexpected(err)) : DecodeTableDocument(doc);
  if (!entries) return base::Errorf("error unmarshaling rouuting table data: {}", entries.error().Text());
  return Install(std::move(*entries));
}

// ---- controller ----

void Controller::initRoutingTable(EntryList entries) {
  auto t = std::make_shared<const RouteTable>(std::move(entries));  // compiled outside the lock
  std::lock_guard l(mu_);
  // After the swap t holds the former table. Being declared before the lock, t is released after
  // it, so freeing a large table never happens under mu_.
  table_.swap(t);
}

base::Error Controller::ReloadTable() {
  if (!provider_) return {};
  if (base::Error e = provider_->Load()) return base::Errorf("error on reload routing table entries list: {}", e.Text());
  initRoutingTable(provider_->GetData());
  return {};
}

Route Controller::GetRoutes(std::string_view route) const {
  Route r = Route::New();
  r.Parse(route);
  // Tables never change once built, so the expansion needs the lock only to
  // take the table in force: no lookup waits for another, and a swap never
  // waits behind a stream of lookups.
  Table()->Parse(r);
  return r;
}

std::shared_ptr<const RouteTable> Controller::Table() const {
  std::lock_guard l(mu_);
  return table_;
}

base::Result<std::shared_ptr<Controller>> NewRoutingController(const base::Context& ctx,
                                                               std::shared_ptr<Provider> provider,
                                                               base::Duration reload_interval) {
  std::shared_ptr<Controller> c(new Controller());
  if (!provider) return c;
  if (base::Error e = provider->Load()) return base::Unexpected(e);
  // Set before the reload task starts and not changed afterwards, which is why ReloadTable reads
  // provider_ without the lock.
  c->provider_ = std::move(provider);
  c->initRoutingTable(c->provider_->GetData());
  if (reload_interval > base::Duration::zero()) {
    // The task's own copy of c keeps the controller and its provider alive until the context ends,
    // even if the caller drops its pointer sooner.
    base::Go([ctx, c, reload_interval] {
      while (!ctx.Sleep(reload_interval)) (void)c->ReloadTable();
    });
  }
  return c;
}

}  // namespace torvan::pkg::routing
