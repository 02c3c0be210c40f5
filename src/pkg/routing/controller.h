// The routing controller: owns the routing table in force, loads it from one
// table source, reloads it on an interval, and answers route lookups.
//
//   auto c = NewRoutingController(ctx, std::make_shared<FileProvider>(path), 30s);
//   Route r = (*c)->GetRoutes("a;route:orders.eu");
//
// GetRoutes is safe for concurrent use by many tasks while the reload task
// installs new tables: a table is never changed once built, and a new one
// replaces the old as a whole under the controller's mutex, which a lookup
// holds only to take the table in force. Loading and compiling run outside
// the mutex, so a slow source delays only the reload task. The reload task
// ends with the context given at creation; Close does nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "pkg/http/http.h"
#include "pkg/routing/route.h"

namespace torvan::pkg::routing {

// A table source. Load reads the source, decodes the table and validates every
// entry; only a load that passes every step replaces the entries GetData
// returns. Safe for concurrent use.
class Provider {
 public:
  virtual ~Provider() = default;
  // The entries of the last successful Load; empty before the first.
  virtual EntryList GetData() const = 0;
  virtual base::Error Load() = 0;
};

// Shared part of the three sources: the last good list and its validation.
class ProviderBase : public Provider {
 public:
  EntryList GetData() const override;

 protected:
  // Validates in list order (the first failing entry fails the load:
  // "validation error on routing table entry, key: <Key> routes: <Routes>,
  // error: <text>") and installs the list.
  base::Error Install(EntryList entries);

 private:
  mutable base::Mutex mu_;
  EntryList table_;
};

// The configured text, as base64 (standard alphabet with its "=" fill; line
// breaks skipped) or, when that does not decode, as plain JSON. A document
// that does not decode: "error unmarshaling rouuting table data: <text>".
class MemoryProvider : public ProviderBase {
 public:
  explicit MemoryProvider(std::string data) : data_(std::move(data)) {}
  base::Error Load() override;

 private:
  std::string data_;
};

// A JSON file, read whole through base::Blocking. Errors: "error loading
// access route table data file: <text>", "error unmarshaling rouuting table
// file: <text>".
class FileProvider : public ProviderBase {
 public:
  explicit FileProvider(std::string path) : path_(std::move(path)) {}
  base::Error Load() override;

 private:
  std::string path_;
};

// The JSON body of a GET of an http or https address, through pkg/http's Get
// (in base::Blocking) bound to `ctx`: 60 s at most, a body of at most 64 MiB,
// and a status other than 2xx is an error, so an error page never replaces a
// good table. Any failure: "error unmarshaling rouuting table data: <text>".
class WebServiceProvider : public ProviderBase {
 public:
  WebServiceProvider(base::Context ctx, std::string url, http::GetOptions opts = {})
      : ctx_(std::move(ctx)), url_(std::move(url)), opts_(opts) {}
  base::Error Load() override;

 private:
  base::Context ctx_;
  std::string url_;
  http::GetOptions opts_;
};

class Controller {
 public:
  // Installs a new table holding `entries`; never fails.
  void initRoutingTable(EntryList entries);
  // Loads the source again and installs its entries; on failure "error on
  // reload routing table entries list: <text>" and the table in force stays.
  base::Error ReloadTable();
  // The route string parsed and its route keys expanded through the table in
  // force when the call takes it; never fails.
  Route GetRoutes(std::string_view route) const;
  void Close() {}

  // The table in force (for tests and diagnostics).
  std::shared_ptr<const RouteTable> Table() const;

 private:
  friend base::Result<std::shared_ptr<Controller>> NewRoutingController(const base::Context&,
                                                                        std::shared_ptr<Provider>, base::Duration);
  Controller() = default;

  mutable base::Mutex mu_;  // guards table_ (the reference, not the table)
  std::shared_ptr<Provider> provider_;
  std::shared_ptr<const RouteTable> table_ = std::make_shared<const RouteTable>();
};

// Without a provider: an empty table and no reload. With one: the first Load
// must succeed (its error is returned unchanged), its entries are installed,
// and when `reload_interval` is positive a task reloads every interval,
// measured from the end of the previous reload, until `ctx` ends. A failed
// reload keeps the table in force and is neither logged nor retried early.
base::Result<std::shared_ptr<Controller>> NewRoutingController(const base::Context& ctx,
                                                               std::shared_ptr<Provider> provider,
                                                               base::Duration reload_interval);

}  // namespace torvan::pkg::routing
