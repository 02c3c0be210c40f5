// Subscriptions.
#include "broker/server/divo/server/server.h"

namespace torvan::broker::server::divo::server {

void DivoServer::setSubsFailedHB(const std::vector<SubStatePtr>& subs, bool failed) {
  for (auto& s : subs) {
    std::lock_guard g(s->mu);
    s->hasFailedHB = failed;
  }
}

void DivoServer::removeClientSubs(const ClientPtr& /*c*/) {}

void DivoServer::processMsg(const ChannelPtr& /*c*/) {}

}  // namespace torvan::broker::server::divo::server
