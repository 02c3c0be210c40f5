// The access-control service: holds the list in force (through its
// controller) and answers, for one access record, whether it is allowed.
// Without a controller (no source, or a first load that failed) it refuses
// everything with error 414: access control fails closed.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "pkg/authorization/access_control.h"
#include "pkg/authorization/controller.h"
#include "services/authentication/authentication.h"

namespace torvan::services::authorization {

namespace base = torvan::base;
using pkg::authorization::ControlRecord;

struct Options {
  std::string InMemory;       // Authorization.PolicyData
  std::string FilePath;       // Authorization.FilePath
  std::string WebServiceUrl;  // Authorization.Url
  base::Duration ReloadInterval{};  // Authorization.AutoReload seconds
};

// What the pattern service knows of a call besides its record.
struct Caller {
  // The verified token of the call, when authentication is on; nullptr
  // otherwise.
  const authentication::Claims* claims = nullptr;
  // Whether a channel is the reply subject of a request that this server
  // delivered (knowing it means having received the request).
  std::function<bool(std::string_view)> is_reply_subject;
};

// Safe for concurrent use by many tasks; never waits.
class Service {
 public:
  // Nothing when allowed. "Error 414: access denied, no enforcer to
  // validate" without a controller, "Error 415: access denied, invalid
  // access parameters" without a record, the controller's error, or "Error
  // 412: access denied to resource".
  base::Error Enforce(const ControlRecord* record) const;

  // The whole decision for one call of a client (in-process calls of the
  // management API skip it in the caller):
  //  1. without a controller: 414;
  //  2. with a token: a token without "sub", or a record whose ClientID
  //     (without the "---<uuid>---" prefix of events-store subscribers) is
  //     not the token's "sub": 412;
  //  3. a reply ("responses"): allowed when its channel is a reply subject of
  //     a delivered request, else 412;
  //  4. otherwise Enforce.
  base::Error Authorize(const ControlRecord& record, const Caller& caller) const;

  bool HasController() const { return enforcer_ != nullptr; }
  // Ends the reload task; nothing else to release.
  void Close();

  const Options& options() const { return options_; }
  pkg::authorization::Controller* controller() const { return enforcer_.get(); }

 private:
  friend std::pair<std::shared_ptr<Service>, base::Error> CreateAuthorizationService(const base::Context&,
                                                                                    const config::Config&);
  Options options_;
  std::shared_ptr<pkg::authorization::Controller> enforcer_;
};

// Builds the service from the Authorization section: inline data first, then
// a file, then a URL ("Error 413: invalid or no authorization provider
// found" when none is set). The service is returned in every case; after an
// error it has no controller.
std::pair<std::shared_ptr<Service>, base::Error> CreateAuthorizationService(const base::Context& ctx,
                                                                           const config::Config& cfg);

// The process-wide slot that the start order fills before the pattern
// service takes it: the service as created, with or without its controller.
// Safe for concurrent use.
void SetProcessService(std::shared_ptr<Service> s);
std::shared_ptr<Service> ProcessService();

// Whether the caller of `ctx` may read the queue `name`, by the process's
// access-control service (SetProcessService): with a verified token as its
// "sub", without one as an empty client id. True when access control is off.
// Lists of queues shown to a client keep only these.
bool MayReadQueue(const base::Context& ctx, std::string_view name);

// The client identifier without the "---<uuid>---" prefix that events-store
// subscriptions carry, or unchanged when it has none.
std::string_view StripClientIdPrefix(std::string_view client_id);

}  // namespace torvan::services::authorization
