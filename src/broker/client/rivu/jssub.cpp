// Subscriptions bound to stream consumers: the options, the one subscribe
// that attaches to or creates the consumer, the checks against an existing
// consumer, and the pull fetch.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/go.h"
#include "base/text.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/js.h"
#include "broker/client/rivu/subscription.h"

namespace torvan::broker::client::rivu {

namespace {

constexpr int64_t kMaxPendingBytesUnit = 1024 * 1024;

// a × b for non-negative values, saturating at the int64 maximum.
int64_t satMul(int64_t a, int64_t b) {
  // Dividing first keeps the test itself from overflowing. With a = 2^43 and b = 2^20, max / a is
  // 1048575, so b is larger and the result saturates; the plain product would be 2^63, one past
  // the maximum. A zero a skips the division.
  if (a > 0 && b > std::numeric_limits<int64_t>::max() / a) return std::numeric_limits<int64_t>::max();
  return a * b;
}

// Works for each of the policy enums: the sentinel is stored by casting it into the enum, so the
// comparison has to go back through int.
template <class P>
bool notSet(P p) {
  return static_cast<int>(p) == kPolicyNotSet;
}

}  // namespace

// ------------------------------------------------------------------ options

SubOpt Durable(std::string name) {
  return SubOpt([name = std::move(name)](subOpts& o) -> base::Error {
    // A second Durable is refused even when it repeats the same name. A consumer name already
    // chosen by another option is accepted only if it is identical, so the two can't point at
    // different consumers.
    if (!o.cfg->Durable.empty()) return ErrDurableSetTwice;
    if (!o.consumer.empty() && o.consumer != name)
      return base::Errorf("rivu: duplicate consumer names ({} and {})", o.consumer, name);
    if (auto e = checkConsumerName(name)) return e;
    o.cfg->Durable = name;
    return {};
  });
}

SubOpt OrderedConsumer() {
  return SubOpt([](subOpts& o) {
    o.ordered = true;
    return base::Error();
  });
}

SubOpt DeliverLastPerSubject() {
  return SubOpt([](subOpts& o) {
    o.cfg->DeliverPolicy = DeliverPolicy::LastPerSubject;
    return base::Error();
  });
}

SubOpt HeadersOnly() {
  return SubOpt([](subOpts& o) {
    o.cfg->HeadersOnly = true;
    return base::Error();
  });
}

SubOpt BindStream(std::string stream) {
  return SubOpt([stream = std::move(stream)](subOpts& o) -> base::Error {
    // Repeating the same stream is harmless, unlike a repeated Durable; only two different names
    // are an error.
    if (!o.stream.empty() && o.stream != stream)
      return base::Errorf("rivu: duplicate stream name ({} and {})", o.stream, stream);
    o.stream = stream;
    return {};
  });
}

ContextOpt::operator SubOpt() const {
  return SubOpt([c = ctx](subOpts& o) {
    // This context outlives the subscribe call: js::subscribe derives a cancellable child from it
    // and unsubscribes once that child is done.
    o.ctx = c;
    return base::Error();
  });
}

ContextOpt::operator PullOpt() const {
  return PullOpt([c = ctx](pullOpts& o) {
    o.ctx = c;
    // Fetch uses this flag to refuse a context that can neither expire nor be cancelled, while one
    // that is merely without a deadline gets a timeout added.
    o.backgroundCtx = !c.Done();  // the nil channel: a context that never ends
    return base::Error();
  });
}

// ------------------------------------------------------------ the 7 forms

base::Result<SubPtr> js::Subscribe(std::string_view subject, MsgHandler cb, std::vector<SubOpt> opts) {
  // An empty handler has to be stopped here, because subscribe reads an empty cb as one of the
  // forms that has no callback.
  if (!cb) return base::Unexpected(ErrBadSubscription);
  return subscribe(subject, {}, std::move(cb), {}, false, false, std::move(opts));
}
base::Result<SubPtr> js::SubscribeSync(std::string_view subject, std::vector<SubOpt> opts) {
  return subscribe(subject, {}, nullptr, {}, true, false, std::move(opts));
}
base::Result<SubPtr> js::QueueSubscribe(std::string_view subject, std::string_view queue, MsgHandler cb,
                                        std::vector<SubOpt> opts) {
  if (!cb) return base::Unexpected(ErrBadSubscription);
  return subscribe(subject, queue, std::move(cb), {}, false, false, std::move(opts));
}
base::Result<SubPtr> js::QueueSubscribeSync(std::string_view subject, std::string_view queue,
                                            std::vector<SubOpt> opts) {
  return subscribe(subject, queue, nullptr, {}, true, false, std::move(opts));
}
base::Result<SubPtr> js::ChanSubscribe(std::string_view subject, base::Chan<MsgPtr> ch, std::vector<SubOpt> opts) {
  return subscribe(subject, {}, nullptr, std::move(ch), false, false, std::move(opts));
}
base::Result<SubPtr> js::ChanQueueSubscribe(std::string_view subject, std::string_view queue, base::Chan<MsgPtr> ch,
                                            std::vector<SubOpt> opts) {
  return subscribe(subject, queue, nullptr, std::move(ch), false, false, std::move(opts));
}
base::Result<SubPtr> js::PullSubscribe(std::string_view subject, std::string_view durable,
                                       std::vector<SubOpt> opts) {
  // The durable argument goes through the same option as a caller's own, and runs last. Passing
  // both a durable argument and a Durable option therefore fails with ErrDurableSetTwice, even if
  // the names agree.
  if (!durable.empty()) opts.push_back(Durable(std::string(durable)));
  return subscribe(subject, {}, nullptr, {}, true, true, std::move(opts));
}

// --------------------------------------------------------------- subscribe

base::Result<SubPtr> js::subscribe(std::string_view subject, std::string_view queue, MsgHandler cb,
                                   base::Chan<MsgPtr> ch, bool isSync, bool isPull, std::vector<SubOpt> opts) {
  auto cfg = std::make_shared<ConsumerConfig>();
  // The three policies start at a sentinel outside their normal values, so an explicit choice can
  // be told from no choice. The ordered checks and the defaults for a new consumer depend on this.
  cfg->DeliverPolicy = static_cast<DeliverPolicy>(kPolicyNotSet);
  cfg->AckPolicy = static_cast<AckPolicy>(kPolicyNotSet);
  cfg->ReplayPolicy = static_cast<ReplayPolicy>(kPolicyNotSet);
  subOpts o;
  o.cfg = cfg;
  // Options apply in the order given and the first error ends the call, before any request is made
  // or subscription opened.
  for (auto& opt : opts)
    if (auto e = opt.configureSubscribe(o)) return base::Unexpected(e);

  // An empty subject is allowed once a stream is named, since the subject is otherwise needed to
  // look the stream up.
  if (subject.empty() && o.stream.empty()) return base::Unexpected(ErrSubjectRequired);
  bool hasHeartbeats = cfg->Heartbeat > base::Duration::zero();
  bool hasFC = cfg->FlowControl;
  if (isPull && !cfg->DeliverSubject.empty()) return base::Unexpected(ErrPullSubscribeToPushConsumer);
  if (!queue.empty()) {
    if (cfg->Heartbeat > base::Duration::zero() || cfg->FlowControl) return base::Unexpected(ErrQueueNoHbFc);
    // With no consumer named, the queue name becomes the durable name, so members of queue
    // "workers" all meet at consumer "workers". It is checked first because it must now also be
    // valid as a consumer name.
    if (o.consumer.empty() && cfg->Durable.empty()) {
      if (auto e = checkConsumerName(queue)) return base::Unexpected(e);
      cfg->Durable = queue;
    }
  }
  base::Duration hbi{0};
  // Settings that conflict with ordered delivery are rejected before the block below overwrites
  // them; checked afterwards, the caller's choice would be lost. MaxDeliver may be 1 because that
  // is the value it is given anyway.
  if (o.ordered) {
    if (!cfg->Durable.empty()) return base::Unexpected(ErrOrderedDurable);
    if (!notSet(cfg->AckPolicy)) return base::Unexpected(ErrOrderedAckPolicy);
    if (cfg->MaxDeliver != 0 && cfg->MaxDeliver != 1) return base::Unexpected(ErrOrderedMaxDeliver);
    if (!cfg->DeliverSubject.empty()) return base::Unexpected(ErrOrderedDeliverSubject);
    if (!queue.empty()) return base::Unexpected(ErrOrderedQueue);
    if (!o.consumer.empty()) return base::Unexpected(ErrOrderedBind);
    if (isPull) return base::Unexpected(ErrOrderedPull);
    cfg->FlowControl = true;
    cfg->AckPolicy = AckPolicy::None;
    cfg->MaxDeliver = 1;
    cfg->AckWait = std::chrono::hours(22);  // not used with no acks
    cfg->Replicas = 1;
    cfg->MemoryStorage = true;
    // A heartbeat interval chosen by the caller is kept; only a missing or negative one becomes
    // five seconds.
    if (cfg->Heartbeat <= base::Duration::zero()) cfg->Heartbeat = std::chrono::seconds(5);
    hasHeartbeats = hasFC = true;
    o.mack = true;
    hbi = cfg->Heartbeat;
  }

  // An empty name from here on means that neither a consumer nor a durable was given: the lookup
  // is skipped, a consumer is created, and its name is taken from the reply.
  std::string consumer = !o.consumer.empty() ? o.consumer : cfg->Durable;
  std::string stream = o.stream;
  if (stream.empty()) {
    auto r = StreamNameBySubject(subject);
    if (!r) return base::Unexpected(r.error());
    stream = *r;
  }

  std::optional<rivu::ConsumerInfo> info;
  base::Error lookupErr;
  bool notFound = false, lookupFailed = false;
  if (!consumer.empty()) {
    auto r = ConsumerInfo(stream, consumer);
    if (r) {
      info = std::move(*r);
    } else {
      lookupErr = r.error();
      notFound = lookupErr.Is(ErrConsumerNotFound);
      // These errors say nothing about whether the consumer exists, as opposed to an answer that
      // it is missing. Only a bound pull subscription may continue past them.
      lookupFailed =
          lookupErr == ErrRodevuzarNotEnabled || lookupErr == ErrTimeout || lookupErr == base::ErrDeadlineExceeded;
    }
  }

  std::string deliver;
  int64_t maxAckPending = 0;
  bool create = false;
  std::shared_ptr<createConsumerRequest> ccreq;
  // Three outcomes: a record was found and must fit the request; the lookup failed, or a bound
  // consumer is missing, which is an error; or there is nothing to attach to and a consumer will
  // be created.
  if (info) {
    auto d = processConsInfo(*info, *cfg, isPull, subject, queue);
    if (!d) return base::Unexpected(d.error());
    deliver = *d;
    // For an existing consumer the recorded flow control and heartbeat replace the caller's
    // options, since they describe what will actually be delivered.
    hasFC = info->Config.FlowControl;
    hbi = info->Config.Heartbeat;
    hasHeartbeats = hbi > base::Duration::zero();
    maxAckPending = info->Config.MaxAckPending;
  } else if (lookupErr && (!notFound || o.bound)) {
    // Pull may go on without a record when the lookup itself failed.
    if (!(isPull && lookupFailed && o.bound)) return base::Unexpected(lookupErr);
  } else {
    create = true;
    if (!cfg->DeliverSubject.empty()) {
      deliver = cfg->DeliverSubject;
    } else if (!isPull) {
      deliver = nc->NewInbox();
      cfg->DeliverSubject = deliver;
    }
    cfg->FilterSubject = subject;
    if (!queue.empty()) cfg->DeliverGroup = queue;
    if (notSet(cfg->DeliverPolicy)) cfg->DeliverPolicy = DeliverPolicy::All;
    if (notSet(cfg->AckPolicy)) cfg->AckPolicy = AckPolicy::Explicit;
    if (notSet(cfg->ReplayPolicy)) cfg->ReplayPolicy = ReplayPolicy::Instant;
    // Without an explicit limit, unacknowledged deliveries are capped at what the receiving
    // channel can hold: a channel with capacity 256 gives 256. Callback subscriptions leave the
    // value at zero, as does an unbuffered channel.
    if (cfg->MaxAckPending == 0 && cfg->AckPolicy != AckPolicy::None) {
      if (ch)
        cfg->MaxAckPending = static_cast<int64_t>(ch.Cap());
      else if (isSync)
        cfg->MaxAckPending = nc->Opts->SubChanLen;
    }
    // Built only after the inbox, filter, group and defaults are filled in, so the stored request
    // matches what is sent to create the consumer.
    ccreq = std::make_shared<createConsumerRequest>(createConsumerRequest{stream, *cfg});
    hbi = cfg->Heartbeat;
  }

  std::string nms;
  // A pull subscription listens on its own inbox, which serves as the reply subject of each fetch.
  // If the consumer has no name yet, this request subject is provisional and is rebuilt once
  // creation returns one.
  if (isPull) {
    nms = apiSubj(fmt::format("CONSUMER.MSG.NEXT.{}.{}", stream, consumer));
    deliver = nc->NewInbox();
  }

  base::CancelFunc cancel;
  std::optional<base::Context> subCtx;
  if (o.ctx) {
    // Cancelling the derived context releases this subscription's watcher without touching the
    // caller's context.
    auto [c, f] = base::WithCancel(*o.ctx);
    subCtx = c;
    cancel = f;
  }

  auto jsi = std::make_shared<jsSub>();
  // Held weakly, so a subscription does not keep the js object alive. Users of this field must
  // lock it and handle failure, as Fetch and ConsumerInfo do.
  jsi->js = weak_from_this();
  jsi->stream = stream;
  jsi->consumer = consumer;
  jsi->deliver = deliver;
  jsi->hbi = hbi;
  jsi->ordered = o.ordered;
  jsi->ccreq = ccreq;
  jsi->dseq = 1;
  jsi->pull = isPull;
  jsi->nms = nms;
  jsi->psubj = std::string(subject);
  jsi->cancel = cancel;
  jsi->ackNone = cfg->AckPolicy == AckPolicy::None;

  // Acknowledges after the user's handler returns, so a handler that throws leaves the message
  // unacknowledged. Manual ack and a no-ack policy both keep the handler unwrapped.
  if (cb && !o.mack && cfg->AckPolicy != AckPolicy::None) {
    cb = [user = std::move(cb)](const MsgPtr& m) {
      user(m);
      (void)m->Ack();
    };
  }

  auto fail = [&](base::Error e) -> base::Result<SubPtr> {
    if (cancel) cancel();
    return base::Unexpected(std::move(e));
  };
  // Interest is registered before the consumer is created, so the first deliveries have somewhere
  // to go. cb and ch are passed without moving because the attach path below may subscribe with
  // them a second time.
  auto sr = nc->subscribe(deliver, queue, cb, ch, isSync, jsi);
  if (!sr) return fail(sr.error());
  SubPtr sub = *sr;
  // The consumer is not this subscription's to delete, nor do its hooks act.
  auto cleanUp = [&] {
    {
      std::lock_guard l(sub->mu);
      sub->jsi.reset();
    }
    (void)sub->Unsubscribe();
  };

  if (create) {
    auto r = upsertConsumer(stream, cfg->Durable, *cfg, {});
    if (r) {
      // The subscription is already live and shares jsi, so these fields may only change under its
      // mutex.
      std::lock_guard l(sub->mu);
      jsi->dc = true;
      // Messages delivered before this reply arrived are added back: 40 still pending and 2
      // delivered give 42.
      jsi->pending = r->NumPending + r->Delivered.Consumer;
      if (consumer.empty()) {
        jsi->consumer = r->Name;
        if (isPull) jsi->nms = apiSubj(fmt::format("CONSUMER.MSG.NEXT.{}.{}", stream, r->Name));
      }
      maxAckPending = r->Config.MaxAckPending;
    } else {
      auto api = GetAPIError(r.error());
      if (!api) {
        cleanUp();
        return fail(r.error());
      }
      // Only a named consumer can be attached to after a failed create, and only for these two
      // codes. Other failures undo the subscription and are returned.
      if (consumer.empty() || (api->ErrorCode != 10105 && api->ErrorCode != 10013)) {
        cleanUp();
        if (api->ErrorCode == 10059) return fail(ErrStreamNotFound);
        return fail(r.error());
      }
      // The consumer came to exist meanwhile: attach to it.
      size_t cap = 0;
      {
        std::lock_guard l(sub->mu);
        // Read before cleanUp, because the replacement channel for a sync subscription has to be
        // as large as the first one.
        cap = sub->mch.Cap();
      }
      // A push subscription may be listening on the wrong subject, since the existing consumer has
      // its own, so it is dropped and reopened. A pull inbox does not depend on the consumer and
      // stays, which is why the pull error paths below clean up themselves.
      if (!isPull) cleanUp();
      auto ci = ConsumerInfo(stream, consumer);
      if (!ci) {
        if (isPull) cleanUp();
        return fail(ci.error());
      }
      auto d = processConsInfo(*ci, *cfg, isPull, subject, queue);
      if (!d) {
        if (isPull) cleanUp();
        return fail(d.error());
      }
      maxAckPending = ci->Config.MaxAckPending;
      if (!isPull) {
        if (isSync) {
          ch = base::MakeChan<MsgPtr>(cap);
        } else if (ch) {
          // The caller's channel is reused, so whatever is still queued in it is discarded before
          // the new subscription starts to fill it.
          while (ch.TryRecv().ok()) {
          }
        }
        // The same jsi moves to the new subscription; cleanUp detached it from the old one. Its
        // subject and heartbeat are corrected before subscribing, while no live subscription
        // refers to it.
        jsi->deliver = *d;
        jsi->hbi = ci->Config.Heartbeat;
        auto sr2 = nc->subscribe(*d, queue, cb, ch, isSync, jsi);
        if (!sr2) return fail(sr2.error());
        sub = *sr2;
        hasFC = ci->Config.FlowControl;
        hasHeartbeats = jsi->hbi > base::Duration::zero();
      }
    }
  }

  // The local limits must not be smaller than what the consumer may have outstanding. The byte
  // limit allows 1 MiB per message: 1,000,000 messages give 1,048,576,000,000 bytes, and it never
  // falls below the default.
  if (maxAckPending > kDefaultSubPendingMsgsLimit)
    (void)sub->SetPendingLimits(maxAckPending, std::max(satMul(maxAckPending, kMaxPendingBytesUnit),
                                                        kDefaultSubPendingBytesLimit));
  if (hasHeartbeats) sub->scheduleHeartbeatCheck();
  if (hasFC && sub->Type() == SubscriptionType::ChanSubscription) sub->chanSubcheckForFlowControlResponse();
  if (subCtx) {
    // The watcher holds only a weak reference, so waiting on the context does not keep the
    // subscription alive. It wakes when either the caller's context or the derived one ends.
    base::Go([c = *subCtx, w = std::weak_ptr<Subscription>(sub)] {
      base::Chan<base::Unit>::RecvCase done(c.Done());
      (void)base::Select({&done}, {});
      if (auto s = w.lock()) (void)s->Unsubscribe();
    });
  }
  return sub;
}

// ---------------------------------------------------- existing consumers

base::Result<std::string> processConsInfo(const rivu::ConsumerInfo& info, const ConsumerConfig& userCfg, bool isPull,
                                          std::string_view subject, std::string_view queue) {
  const ConsumerConfig& ccfg = info.Config;
  // The comparison is literal, with no wildcard matching: a consumer filtered on "orders.*" does
  // not accept a subscription to "orders.new". A consumer without a filter accepts any subject.
  if (!ccfg.FilterSubject.empty() && ccfg.FilterSubject != subject) return base::Unexpected(ErrSubjectMismatch);
  if (isPull && !ccfg.DeliverSubject.empty()) return base::Unexpected(ErrPullSubscribeToPushConsumer);
  if (!isPull && ccfg.DeliverSubject.empty()) return base::Unexpected(ErrPullSubscribeRequired);
  if (isPull) {
    if (auto e = checkConfig(ccfg, userCfg)) return base::Unexpected(e);
    // Empty on purpose: a pull consumer has no deliver subject, and the caller uses its own inbox
    // instead.
    return std::string();
  }
  if (ccfg.DeliverGroup.empty()) {
    if (!queue.empty())
      return base::Unexpected(base::Error::New("cannot create a queue subscription for a consumer without a deliver group"));
    // Checked only without a deliver group, since members of a group are meant to share the
    // consumer.
    if (info.PushBound) return base::Unexpected(base::Error::New("consumer is already bound to a subscription"));
  } else {
    if (queue.empty())
      return base::Unexpected(base::Errorf("cannot create a subscription for a consumer with a deliver group {}",
                                           base::Quote(ccfg.DeliverGroup)));
    if (queue != ccfg.DeliverGroup)
      return base::Unexpected(base::Errorf("cannot create a queue subscription {} for a consumer with a deliver group {}",
                                           base::Quote(queue), base::Quote(ccfg.DeliverGroup)));
  }
  if (auto e = checkConfig(ccfg, userCfg)) return base::Unexpected(e);
  return ccfg.DeliverSubject;
}

// -------------------------------------------------------------------- pull

std::pair<bool, base::Error> checkMsg(const Msg& m, bool checkSts, bool isNoWait) {
  // The first result says whether the message belongs to the user. Anything with data, without
  // headers or without a status does; a status message does not, and yields its error only if
  // checkSts is set.
  if (!m.Data.empty() || m.Header.Empty()) return {true, {}};
  const std::string status = m.Header.Get(kStatusHdr);
  if (status.empty()) return {true, {}};
  if (!checkSts) return {false, {}};
  const std::string desc = m.Header.Get(kDescrHdr);
  if (status == "408") return {false, isNoWait ? ErrRequestsPending : ErrTimeout};
  if (status == "409") {
    std::string lower = desc;
    // The description is matched regardless of case. The unsigned char parameter matters, as
    // tolower is undefined for negative char values. A 409 with another text falls through to the
    // general error at the end.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("consumer deleted") != std::string::npos) return {false, ErrConsumerDeleted};
    if (lower.find("leadership change") != std::string::npos) return {false, ErrConsumerLeadershipChanged};
  } else if (status == "404") {
    return {false, ErrNoMessages};
  } else if (status == kNoResponders) {
    return {false, ErrNoResponders};
  }
  return {false, base::Error::New("rivu: " + desc)};
}

namespace {

// The pull request body; zero members are left out.
std::string nextRequestJSON(int64_t expires, int64_t batch, bool noWait, int64_t maxBytes) {
  std::string out = "{";
  auto sep = [&] {
    // A length above 1 means a member already follows the brace. For example, 4990000000 ns, a
    // batch of 10 and noWait give {"expires":4990000000,"batch":10,"no_wait":true}.
    if (out.size() > 1) out += ',';
  };
  if (expires != 0) out += fmt::format("\"expires\":{}", expires);
  if (batch != 0) {
    sep();
    out += fmt::format("\"batch\":{}", batch);
  }
  if (noWait) {
    sep();
    out += "\"no_wait\":true";
  }
  if (maxBytes != 0) {
    sep();
    out += fmt::format("\"max_bytes\":{}", maxBytes);
  }
  out += '}';
  return out;
}

}  // namespace

// Takes queued messages first, then requests the remainder and waits for it within one deadline.
// An error is returned only when nothing was collected; otherwise the caller gets a shorter batch
// and the error is dropped.
base::Result<std::vector<MsgPtr>> Subscription::Fetch(int batch, std::vector<PullOpt> opts) {
  if (batch < 1) return base::Unexpected(ErrInvalidArg);
  pullOpts o;
  for (auto& opt : opts)
    if (auto e = opt.configurePull(o)) return base::Unexpected(e);
  if (o.ctx && o.ttl != base::Duration::zero()) return base::Unexpected(ErrContextAndTimeout);

  std::shared_ptr<Conn> nc;
  std::string nms, rply;
  std::shared_ptr<js> j;
  bool queued = false;
  {
    // Everything needed from the subscription is copied under the lock, so that it is not held
    // while publishing or waiting.
    std::lock_guard l(mu);
    if (!jsi || !jsi->pull) return base::Unexpected(ErrTypeSubscription);
    nc = conn.lock();
    nms = jsi->nms;
    rply = jsi->deliver;
    j = jsi->js.lock();
    queued = mch && mch.Len() > 0;
  }
  if (!nc || !j) return base::Unexpected(ErrBadSubscription);
  const base::Duration ttl = o.ttl != base::Duration::zero() ? o.ttl : j->opts().wait;

  base::Context ctx;
  base::CancelFunc cancel;
  // Three cases: no context gets a timeout of ttl; a context with a deadline is used as it is; one
  // without a deadline gets the default wait, unless it can never end. A caller's ttl can't appear
  // beside a context, as that was refused above.
  if (!o.ctx) {
    std::tie(ctx, cancel) = base::WithTimeout(base::Context::Background(), ttl);
  } else if (o.ctx->GetDeadline()) {
    ctx = *o.ctx;
  } else {
    if (o.backgroundCtx) return base::Unexpected(ErrNoDeadlineContext);
    std::tie(ctx, cancel) = base::WithTimeout(*o.ctx, ttl);
  }
  // Releases the timeout context on every return path. The function stays empty when the caller's
  // own context is used, hence the test.
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() {
      if (f) f();
    }
  } cancelOnReturn{cancel};

  if (auto e = ctx.Err()) return base::Unexpected(o.ctx ? e : ErrTimeout);

  std::vector<MsgPtr> msgs;
  msgs.reserve(static_cast<size_t>(batch));
  base::Error err;
  if (queued) {
    while (static_cast<int>(msgs.size()) < batch) {
      auto m = nextMsgWithContext(nullptr, base::kNoDeadline, true, false);
      if (!m) {
        // ErrNoMessages just means the queue is drained, so the request below still goes out.
        // Another error stops the fetch.
        if (m.error() != ErrNoMessages) err = m.error();
        break;
      }
      // Status messages left from earlier requests are skipped without being treated as errors, as
      // they say nothing about this fetch.
      if (checkMsg(**m, false, false).first) msgs.push_back(std::move(*m));
    }
  }
  if (!err && static_cast<int>(msgs.size()) < batch) {
    // When more than one message is missing, the first request takes what is available without
    // waiting. With batch 10 and 3 already queued, 7 are requested, and a 404 then returns the 3
    // at once. A single missing message is waited for directly.
    bool noWait = batch - static_cast<int>(msgs.size()) > 1;
    auto sendReq = [&]() -> base::Error {
      auto dl = ctx.GetDeadline();
      if (auto e = ctx.Err()) return e;
      base::Duration left = dl ? *dl - base::Now() : ttl;
      // The request expires 10 ms before the local deadline, leaving time for its status to
      // arrive: 5 s becomes 4.99 s. Below 20 ms the remaining time is used unchanged.
      base::Duration expires = left >= std::chrono::milliseconds(20) ? left - std::chrono::milliseconds(10) : left;
      std::string body = nextRequestJSON(std::chrono::duration_cast<std::chrono::nanoseconds>(expires).count(),
                                         batch - static_cast<int64_t>(msgs.size()), noWait, o.maxBytes);
      return nc->publish(nms, rply, nullptr, body);
    };
    err = sendReq();
    while (!err && static_cast<int>(msgs.size()) < batch) {
      auto m = nextMsgWithContext(&ctx, base::kNoDeadline, true, true);
      if (!m) {
        err = m.error();
        break;
      }
      auto [usr, e] = checkMsg(**m, true, noWait);
      if (usr) {
        msgs.push_back(std::move(*m));
        continue;
      }
      if (!e) continue;
      // Nothing was available and nothing has been collected, so the request is repeated in its
      // waiting form. Clearing noWait means this happens at most once, and sendReq works out the
      // remaining time again.
      if (noWait && msgs.empty() && (e == ErrNoMessages || e == ErrRequestsPending)) {
        noWait = false;
        err = sendReq();
      } else if (e == ErrTimeout && msgs.empty()) {
        continue;
      } else {
        err = e;
      }
    }
  }
  if (err && msgs.empty()) {
    // The timeout context was internal here, so the caller sees ErrTimeout. With a caller's
    // context, its own error is passed through.
    if (!o.ctx && err == base::ErrDeadlineExceeded) err = ErrTimeout;
    return base::Unexpected(err);
  }
  return msgs;
}

// Names are copied under the lock and the request is made after releasing it. A subscription whose
// consumer name is not yet known gets ErrTypeSubscription, as does one without a consumer.
base::Result<rivu::ConsumerInfo> Subscription::ConsumerInfo() {
  std::shared_ptr<js> j;
  std::string stream, consumer;
  {
    std::lock_guard l(mu);
    if (!jsi || jsi->consumer.empty()) return base::Unexpected(ErrTypeSubscription);
    j = jsi->js.lock();
    stream = jsi->stream;
    consumer = jsi->consumer;
  }
  if (!j) return base::Unexpected(ErrTypeSubscription);
  return j->getConsumerInfo(stream, consumer);
}

// Bounds the lookup by the configured wait, for callers that have no context of their own.
base::Result<rivu::ConsumerInfo> js::getConsumerInfo(std::string_view stream, std::string_view consumer) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.wait);
  auto r = getConsumerInfoContext(ctx, stream, consumer);
  cancel();
  return r;
}

}  // namespace torvan::broker::client::rivu
