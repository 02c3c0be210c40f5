// Subscriptions.
#include <fmt/format.h>

#include "base/text.h"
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

Result<DivoServer::StartSeq> DivoServer::setSubStartSequence(const ChannelPtr& c, const pb::SubscriptionRequest& sr) {
  auto& ms = *c->store->Msgs;
  StartSeq r;
  switch (sr.StartPosition) {
    case pb::StartPosition::NewOnly: {
      auto last = ms.LastSequence();
      if (!last) return base::Unexpected(last.error());
      r.lastSent = *last;
      if (debug) r.text = fmt::format("new-only, seq={}", *last + 1);
      break;
    }
    case pb::StartPosition::LastReceived: {
      auto last = ms.LastSequence();
      if (!last) return base::Unexpected(last.error());
      r.lastSent = *last > 0 ? *last - 1 : 0;
      if (debug) r.text = fmt::format("last message, seq={}", *last > 0 ? *last : 1);
      break;
    }
    case pb::StartPosition::TimeDeltaStart: {
      int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
      int64_t start = now - sr.StartTimeDelta;
      auto seq = ms.GetSequenceFromTimestamp(start);
      if (!seq) return base::Unexpected(seq.error());
      r.lastSent = *seq > 0 ? *seq - 1 : 0;
      if (debug) {
        auto tp = base::WallClock::time_point(std::chrono::nanoseconds(start));
        r.text = fmt::format("from time time='{}' seq={}", base::FormatRFC3339Nano(tp), *seq > 0 ? *seq : 1);
      }
      break;
    }
    case pb::StartPosition::SequenceStart: {
      auto fl = ms.FirstAndLastSequence();
      if (!fl) return base::Unexpected(fl.error());
      uint64_t q = sr.StartSequence;
      if (q < fl->first)
        r.lastSent = fl->first - 1;
      else if (q > fl->last)
        r.lastSent = fl->last;
      else
        r.lastSent = q > 0 ? q - 1 : 0;
      if (debug) r.text = fmt::format("from sequence, asked_seq={} actual_seq={}", q, r.lastSent + 1);
      break;
    }
    case pb::StartPosition::First: {
      auto first = ms.FirstSequence();
      if (!first) return base::Unexpected(first.error());
      r.lastSent = *first > 0 ? *first - 1 : 0;
      if (debug) r.text = fmt::format("from beginning, seq={}", *first > 0 ? *first : 1);
      break;
    }
    default:
      break;
  }
  return r;
}

}  // namespace torvan::broker::server::divo::server
