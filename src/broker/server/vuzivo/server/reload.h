// Configuration reload: the diff of two option records field by field, the
// option kinds that apply each accepted change to a running server, and the
// refreshes that follow them (logging, trace levels, authorization, cluster
// permissions). Server::Reload (reload.cpp) drives it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "broker/server/vuzivo/server/opts.h"

namespace torvan::broker::server::vuzivo::server {

class Server;

// One accepted change. Apply runs with no lock held; each kind takes the
// locks it needs.
class option {
 public:
  virtual ~option() = default;
  virtual void Apply(Server& s) = 0;
  virtual bool IsAuthChange() const { return false; }
  virtual bool IsClusterPermsChange() const { return false; }
  virtual bool IsLoggingChange() const { return false; }
  virtual bool IsTraceLevelChange() const { return false; }
  // The kind's name ("maxConnOption"), for tests and logs.
  virtual const char* Kind() const = 0;
};
using OptionList = std::vector<std::unique_ptr<option>>;

// Compares `next` with `cur` over every exported field of the option record,
// in declared order. Both records have their lists sorted in place first
// (give copies: nothing else must see that). Fails on the first field that
// cannot change at run time, or that nobody classified.
base::Result<OptionList> diffOptions(Options& cur, Options& next);

// Sorts the lists of one field in place; fails for a field whose kind is
// neither sorted nor explicitly left alone.
base::Error imposeOrder(Options& o, std::string_view field);

// Whether the reload code knows the field (tests walk the field table).
bool reloadKnowsField(std::string_view field);

// (added, removed): URLs of `next` not in `old`, of `old` not in `next`.
std::pair<std::vector<URL>, std::vector<URL>> diffRoutes(const std::vector<URL>& old, const std::vector<URL>& next);

base::Error validateClusterOpts(const ClusterOpts& old, const ClusterOpts& next);

// The option checks of a new record (those the server runs at creation);
// trusted operators add their keys to `TrustedKeys`.
base::Error validateOptions(Options& o);

}  // namespace torvan::broker::server::vuzivo::server
