// Stream and consumer management of the stream context: one API request per
// operation (paged ones repeat), the listings fed by a task each, and the
// comparison of a consumer's configuration with a requested one.
#include <charconv>

#include <fmt/format.h>

#include "base/go.h"
#include "base/text.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/js.h"

namespace torvan::broker::client::rivu {

namespace {

// Kept as text because it is compared with a header value, not with a number.
constexpr std::string_view kStatusNotFound = "404";

// Sends one API request under the per-call record and decodes the reply.
template <class R>
base::Error Call(js& j, const jsOpts& o, std::string_view subject, std::string_view body, R& reply) {
  // An error returned from here means that the request or the decoding failed. A refusal by the
  // server still counts as success at this level: it lies in reply.resp.Error, and each caller
  // must look there before it uses the rest of the reply.
  auto m = j.apiRequestWithContext(o.ctx, j.apiSubj(subject), body);
  if (!m) return m.error();
  return Unmarshal((*m)->Data, reply);
}

// When nobody answers the API subject, the stream service is not running for this client, which
// tells a caller more than a missing responder does. An empty error passes through unchanged, and
// so does any other failure.
base::Error MapNoResponders(base::Error e) { return e == ErrNoResponders ? ErrRodevuzarNotEnabled : e; }

// The reply's error, mapped to the first predefined error it matches.
base::Error ReplyErr(const APIError& a, std::initializer_list<const base::Error*> known) {
  // The first match wins, so the order of the list matters if two entries could match. A match
  // returns the predefined error and drops the server's description; without one the server's own
  // text is kept. A reply with err_code 10059 and the text "stream gone away" thus becomes
  // ErrStreamNotFound if that is listed.
  base::Error e = NewAPIError(a);
  for (auto* k : known)
    if (e.Is(*k)) return *k;
  return e;
}

// Changes the source in place, so callers pass a copy of the user's record. The domain "hub"
// becomes the external API prefix "$JS.hub.API". The step is needed before Marshal, because Domain
// itself is not written to the JSON.
base::Error convertDomain(StreamSource& s) {
  if (s.Domain.empty()) return {};
  // Both fields would decide the API prefix, so setting the two together is refused rather than
  // letting one win.
  if (s.External) return ErrDomainAndExternal;
  s.External = ExternalStream{fmt::format("$JS.{}.API", s.Domain), ""};
  return {};
}

base::Result<RawStreamMsg> convertDirectGetMsgResponseToMsg(const Msg& r) {
  // Only a reply with an empty body can be a status reply; one with data is taken as a message
  // whatever its status header says. An empty body without a status is a stored message without
  // payload and goes on to the header checks.
  if (r.Data.empty()) {
    std::string st = r.Header.Get(kStatusHdr);
    if (!st.empty()) {
      if (st == kStatusNotFound) return base::Unexpected(ErrMsgNotFound);
      std::string d = r.Header.Get(kDescrHdr);
      return base::Unexpected(base::Errorf("rivu: {}", d.empty() ? "unable to get message" : d));
    }
  }
  // A direct reply has no JSON record around it: stream, sequence, time and subject come from
  // headers, so a missing one fails the whole read.
  if (r.Header.Empty()) return base::Unexpected(ErrResponseNoHeaders);
  if (r.Header.Get("Rivu-Stream").empty()) return base::Unexpected(base::Error::New("rivu: missing stream header"));
  std::string seqText = r.Header.Get("Rivu-Sequence");
  if (seqText.empty()) return base::Unexpected(base::Error::New("rivu: missing sequence header"));
  uint64_t seq = 0;
  // from_chars stops at the first character that does not fit, so the end pointer is checked as
  // well: "12a" parses as 12 but leaves the "a" and is refused. A number above 2^64 - 1 gives the
  // out-of-range text instead.
  auto [p, ec] = std::from_chars(seqText.data(), seqText.data() + seqText.size(), seq);
  if (ec != std::errc() || p != seqText.data() + seqText.size()) {
    std::string why = ec == std::errc::result_out_of_range
                          ? fmt::format("parsing \"{}\": value out of range", seqText)
                          : fmt::format("parsing \"{}\": invalid syntax", seqText);
    return base::Unexpected(base::Errorf("rivu: invalid sequence header '{}': {}", seqText, why));
  }
  std::string ts = r.Header.Get("Rivu-Time-Stamp");
  if (ts.empty()) return base::Unexpected(base::Error::New("rivu: missing timestamp header"));
  auto t = ParseRFC3339(ts);
  if (!t) {
    // "2006-01-02 15:04:05.999999999 +0000 UTC".
    std::string_view v = ts;
    // Prepared before the second format is tried, and used only if that fails too.
    base::Error second = base::Errorf("parsing time \"{}\": bad format", ts);
    // The suffix is ten characters long and is cut off. "2023-11-14 22:13:20.5 +0000 UTC" becomes
    // "2023-11-14 22:13:20.5", then gets a T at index 10 and a Z at the end, which ParseRFC3339
    // can read. The size checks come before the cut and before the access to index 10.
    if (v.size() > 15 && v.ends_with(" +0000 UTC")) {
      std::string iso(v.substr(0, v.size() - 10));
      if (iso.size() > 10 && iso[10] == ' ') {
        iso[10] = 'T';
        t = ParseRFC3339(iso + "Z");
      }
    }
    if (!t) return base::Unexpected(base::Errorf("rivu: invalid timestamp header '{}': {}", ts, second));
  }
  std::string subj = r.Header.Get("Rivu-Subject");
  if (subj.empty()) return base::Unexpected(base::Error::New("rivu: missing subject header"));
  return RawStreamMsg{subj, seq, r.Header, r.Data, *t};
}

}  // namespace

// The name becomes one token of the API subject, and a dot separates tokens. With "a.b",
// STREAM.INFO.a.b would have one token too many and address something else.
base::Error checkStreamName(std::string_view name) {
  if (name.empty()) return ErrStreamNameRequired;
  if (name.find('.') != std::string_view::npos) return ErrInvalidStreamName;
  return {};
}

// The same rule as for streams, since the consumer name also stands as a single token in the
// CONSUMER subjects.
base::Error checkConsumerName(std::string_view name) {
  if (name.empty()) return ErrConsumerNameRequired;
  if (name.find('.') != std::string_view::npos) return ErrInvalidConsumerName;
  return {};
}

// ---------------------------------------------------- configuration check

base::Error checkConfig(const ConsumerConfig& s, const ConsumerConfig& u) {
  // s is the consumer as it exists and u is the request. Only what u sets is compared, and the
  // first difference ends the check, so the order of the tests below decides which field the
  // message names.
  auto mismatch = [](std::string_view field, const std::string& want, const std::string& have) {
    return base::Errorf("configuration requests {} to be {}, but consumer's value is {}", field, want, have);
  };
  auto num = [](auto v) { return std::to_string(static_cast<int64_t>(v)); };
  auto unum = [](uint64_t v) { return std::to_string(v); };
  auto boolText = [](bool b) { return std::string(b ? "true" : "false"); };
  if (!u.Durable.empty() && u.Durable != s.Durable) return mismatch("durable", u.Durable, s.Durable);
  if (!u.Description.empty() && u.Description != s.Description)
    return mismatch("description", u.Description, s.Description);
  // Zero cannot mean "not requested" for a policy, so kPolicyNotSet does. A default ConsumerConfig
  // holds real policies: its ack policy is none, and against a consumer with AckExplicit that is a
  // mismatch.
  if (static_cast<int>(u.DeliverPolicy) != kPolicyNotSet && u.DeliverPolicy != s.DeliverPolicy)
    return mismatch("deliver policy", num(static_cast<int>(u.DeliverPolicy)), num(static_cast<int>(s.DeliverPolicy)));
  // For numbers and durations, zero means that the request leaves the value open. A request of 0
  // fits a consumer at 7, while a request of 5 does not.
  if (u.OptStartSeq > 0 && u.OptStartSeq != s.OptStartSeq)
    return mismatch("optional start sequence", unum(u.OptStartSeq), unum(s.OptStartSeq));
  // Equal compares instants, so the same moment in another offset is no mismatch. A requested time
  // does not fit a consumer that has none; that case is tested first because the pointer-like
  // access would be invalid, and it prints as <nil>.
  if (u.OptStartTime && !u.OptStartTime->IsZero() && (!s.OptStartTime || !s.OptStartTime->Equal(*u.OptStartTime)))
    return mismatch("optional start time", u.OptStartTime->String(),
                    s.OptStartTime ? s.OptStartTime->String() : std::string("<nil>"));
  if (static_cast<int>(u.AckPolicy) != kPolicyNotSet && u.AckPolicy != s.AckPolicy)
    return mismatch("ack policy", String(u.AckPolicy), String(s.AckPolicy));
  if (u.AckWait > base::Duration::zero() && u.AckWait != s.AckWait)
    return mismatch("ack wait", base::DurationString(u.AckWait), base::DurationString(s.AckWait));
  if (u.MaxDeliver > 0 && u.MaxDeliver != s.MaxDeliver)
    return mismatch("max deliver", num(u.MaxDeliver), num(s.MaxDeliver));
  if (static_cast<int>(u.ReplayPolicy) != kPolicyNotSet && u.ReplayPolicy != s.ReplayPolicy)
    return mismatch("replay policy", num(static_cast<int>(u.ReplayPolicy)), num(static_cast<int>(s.ReplayPolicy)));
  if (u.RateLimit > 0 && u.RateLimit != s.RateLimit) return mismatch("rate limit", unum(u.RateLimit), unum(s.RateLimit));
  if (!u.SampleFrequency.empty() && u.SampleFrequency != s.SampleFrequency)
    return mismatch("sample frequency", u.SampleFrequency, s.SampleFrequency);
  if (u.MaxWaiting > 0 && u.MaxWaiting != s.MaxWaiting)
    return mismatch("max waiting", num(u.MaxWaiting), num(s.MaxWaiting));
  if (u.MaxAckPending > 0 && u.MaxAckPending != s.MaxAckPending)
    return mismatch("max ack pending", num(u.MaxAckPending), num(s.MaxAckPending));
  // A bool has no unset state, so only true counts as a request. False against a consumer with
  // flow control passes, and memory storage below follows the same rule.
  if (u.FlowControl && !s.FlowControl) return mismatch("flow control", boolText(true), boolText(false));
  if (u.Heartbeat > base::Duration::zero() && u.Heartbeat != s.Heartbeat)
    return mismatch("heartbeat", base::DurationString(u.Heartbeat), base::DurationString(s.Heartbeat));
  if (u.Replicas > 0 && u.Replicas != s.Replicas) return mismatch("replicas", num(u.Replicas), num(s.Replicas));
  if (u.MemoryStorage && !s.MemoryStorage) return mismatch("memory storage", boolText(true), boolText(false));
  return {};
}

// ----------------------------------------------------------------- account

base::Result<rivu::AccountInfo> js::AccountInfo(std::vector<JSOpt> opts) {
  // c holds the merged options of this call together with the cancel function of its context, so
  // it has to stay alive until Call has returned.
  auto c = getJSContextOpts(opts);
  if (!c) return base::Unexpected(c.error());
  accountInfoResponse r;
  if (auto e = Call(*this, c->o, "INFO", {}, r)) return base::Unexpected(MapNoResponders(e));
  if (r.resp.Error) return base::Unexpected(ReplyErr(*r.resp.Error, {&ErrRodevuzarNotEnabledForAccount}));
  return r.info;
}

// ----------------------------------------------------------------- streams

base::Result<rivu::StreamInfo> js::AddStream(const StreamConfig* cfg, std::vector<JSOpt> opts) {
  if (!cfg) return base::Unexpected(ErrStreamConfigRequired);
  if (auto e = checkStreamName(cfg->Name)) return base::Unexpected(e);
  auto c = getJSContextOpts(opts);
  if (!c) return base::Unexpected(c.error());
  StreamConfig ncfg = *cfg;  // the caller's records stay as they are
  // Mirror and sources are converted before Marshal, on the copy. A conflict in any of them ends
  // the call before a request is sent.
  if (ncfg.Mirror)
    if (auto e = convertDomain(*ncfg.Mirror)) return base::Unexpected(e);
  for (auto& s : ncfg.Sources)
    if (auto e = convertDomain(s)) return base::Unexpected(e);
  auto body = Marshal(ncfg);
  if (!body) return base::Unexpected(body.error());
  streamCreateResponse r;
  if (auto e = Call(*this, c->o, "STREAM.CREATE." + ncfg.Name, *body, r)) return base::Unexpected(e);
  if (r.resp.Error) return base::Unexpected(ReplyErr(*r.resp.Error, {&ErrStreamNameAlreadyInUse}));
  // info is present only if the reply held one of its keys. A reply with neither an error nor a
  // record must not be dereferenced, so it is reported as an error.
  if (!r.info) return base::Unexpected(ErrStreamNotFound);
  return *r.info;
}

base::Result<rivu::StreamInfo> js::UpdateStream(const StreamConfig* cfg, std::vector<JSOpt> opts) {
  if (!cfg) return base::Unexpected(ErrStreamConfigRequired);
  if (auto e = checkStreamName(cfg->Name)) return base::Unexpected(e);
  auto c = getJSContextOpts(opts);
  if (!c) return base::Unexpected(c.error());
  auto body = Marshal(*cfg);
  if (!body) return base::Unexpected(body.error());
  streamInfoResponse r;
  if (auto e = Call(*this, c->o, "STREAM.UPDATE." + cfg->Name, *body, r)) return base::Unexpected(e);
  // Another server error, such as one about the configuration itself, keeps its own description
  // and err_code.
  if (r.resp.Error) return base::Unexpected(ReplyErr(*r.resp.Error, {&ErrStreamNotFound}));
  if (!r.info) return base::Unexpected(ErrStreamNotFound);  // a success without its record
  return *r.info;
}

base::Error js::DeleteStream(std::string_view name, std::vector<JSOpt> opts) {
  if (auto e = checkStreamName(name)) return e;
  auto c = getJSContextOpts(opts);
  if (!c) return c.error();
  successResponse r;
  if (auto e = Call(*this, c->o, "STREAM.DELETE." + std::string(name), {}, r)) return e;
  if (r.resp.Error) return ReplyErr(*r.resp.Error, {&ErrStreamNotFound});
  return {};
}

base::Result<rivu::StreamInfo> js::StreamInfo(std::string_view name, std::vector<JSOpt> opts) {
  if (auto e = checkStreamName(name)) return base::Unexpected(e);
  auto c = getJSContextOpts(opts);
  if (!c) return base::Unexpected(c.error());
  const std::string subj = "STREAM.INFO." + std::string(name);
  // Without stream info options a single request with an empty body is enough. The loop below is
  // for requests whose subject map may span several replies.
  if (!c->o.streamInfoOpts) {
    streamInfoResponse r;
    if (auto e = Call(*this, c->o, subj, {}, r)) return base::Unexpected(e);
    if (r.resp.Error) return base::Unexpected(ReplyErr(*r.resp.Error, {&ErrStreamNotFound}));
    if (!r.info) return base::Unexpected(ErrStreamNotFound);
    return *r.info;
  }
  StreamInfoRequest req = *c->o.streamInfoOpts;
  std::optional<std::map<std::string, uint64_t>> subjects;
  // Counts distinct subjects and serves as the offset of the next request. With 5 subjects and
  // pages of 2 the requests go out with offsets 0, 2 and 4, and the loop ends when the count
  // reaches 5.
  uint64_t gathered = 0;
  for (;;) {
    req.paged.Offset = static_cast<int64_t>(gathered);
    auto body = Marshal(req);
    if (!body) return base::Unexpected(body.error());
    streamInfoResponse r;
    if (auto e = Call(*this, c->o, subj, *body, r)) return base::Unexpected(e);
    if (r.resp.Error) return base::Unexpected(ReplyErr(*r.resp.Error, {&ErrStreamNotFound}));
    if (!r.info) return base::Unexpected(ErrStreamNotFound);
    auto& page = r.info->State.Subjects;
    // A reply without a total is taken as complete: the size of its page becomes the total, so a
    // first page of 3 ends the loop at 3.
    uint64_t total = r.paged.Total > 0 ? static_cast<uint64_t>(r.paged.Total) : page.size();
    const uint64_t before = gathered;
    if (!page.empty()) {
      if (!subjects) subjects.emplace();
      // insert_or_assign reports true only for a new key. A subject repeated on a later page takes
      // the newer count but does not move the offset.
      for (auto& [s, n] : page)
        if (subjects->insert_or_assign(s, n).second) gathered++;
    }
    // A page that adds nothing would repeat the same request for ever.
    if (gathered >= total || gathered == before) {
      // The record returned is the one from the last reply, with its partial subject map replaced
      // by the collected one. Moving from subjects is fine here, since the function returns right
      // after.
      r.info->State.Subjects = subjects ? std::move(*subjects) : std::map<std::string, uint64_t>{};
      return *r.info;
    }
  }
}

base::Error js::PurgeStream(std::string_view name, std::vector<JSOpt> opts) {
  if (auto e = checkStreamName(name)) return e;
  std::optional<StreamPurgeRequest> req;
  for (auto& opt : opts) {
    // An option is a function on a jsOpts record, so its kind cannot be seen from outside. Each is
    // applied to a fresh record to find out whether it sets purgeOpts. The first that does wins,
    // and one that fails on the blank record is passed over.
    jsOpts probe;
    if (opt.configure(probe)) continue;
    if (probe.purgeOpts) {
      req = probe.purgeOpts;
      break;
    }
  }
  return purgeStream(name, req ? &*req : nullptr, {});
}

base::Error js::purgeStream(std::string_view name, const StreamPurgeRequest* req, std::vector<JSOpt> opts) {
  auto c = getJSContextOpts(opts);
  if (!c) return c.error();
  std::string body;
  // A null request sends an empty body, which is not the same text as the "{}" of a request with
  // no field set.
  if (req) {
    auto b = Marshal(*req);
    if (!b) return b.error();
    body = std::move(*b);
  }
  streamPurgeResponse r;
  if (auto e = Call(*this, c->o, "STREAM.PURGE." + std::string(name), body, r)) return e;
  if (r.resp.Error) {
    base::Error e = NewAPIError(*r.resp.Error);
    // The text says which part was bad, and ErrBadRequest stays as the cause, so Is and
    // GetAPIError still find err_code 10003.
    if (e.Is(ErrBadRequest))
      return base::Error::WithCause(ErrBadRequest.Text() + ": invalid purge request body", ErrBadRequest);
    return e;
  }
  return {};
}

// ---------------------------------------------------------------- messages

base::Result<RawStreamMsg> js::GetMsg(std::string_view name, uint64_t seq, std::vector<JSOpt> opts) {
  apiMsgGetRequest req;
  req.Seq = seq;
  return getMsg(name, std::move(req), std::move(opts));
}

base::Result<RawStreamMsg> js::GetLastMsg(std::string_view name, std::string_view subject, std::vector<JSOpt> opts) {
  apiMsgGetRequest req;
  // LastFor selects the lookup by subject in getMsg; Seq is left at its default on this path.
  req.LastFor = subject;
  return getMsg(name, std::move(req), std::move(opts));
}

base::Result<RawStreamMsg> js::getMsg(std::string_view name, apiMsgGetRequest req, std::vector<JSOpt> opts) {
  auto c = getJSContextOpts(opts);
  if (!c) return base::Unexpected(c.error());
  if (auto e = checkStreamName(name)) return base::Unexpected(e);
  // A direct get is answered with the stored message itself, its metadata in headers. The other
  // path gets a JSON record with base64 data. Both end in the same RawStreamMsg.
  if (c->o.directGet) {
    base::Result<MsgPtr> m;
    // The subject travels inside the API subject and the body stays empty: stream ORDERS and
    // subject orders.new give DIRECT.GET.ORDERS.orders.new. A lookup by sequence sends its request
    // as JSON instead.
    if (!req.LastFor.empty()) {
      m = apiRequestWithContext(c->o.ctx, apiSubj(fmt::format("DIRECT.GET.{}.{}", name, req.LastFor)), {});
    } else {
      req.NextFor = c->o.directNextFor;
      auto body = Marshal(req);
      if (!body) return base::Unexpected(body.error());
      m = apiRequestWithContext(c->o.ctx, apiSubj(fmt::format("DIRECT.GET.{}", name)), *body);
    }
    if (!m) return base::Unexpected(m.error());
    return convertDirectGetMsgResponseToMsg(**m);
  }
  auto body = Marshal(req);
  if (!body) return base::Unexpected(body.error());
  apiMsgGetResponse r;
  if (auto e = Call(*this, c->o, "STREAM.MSG.GET." + std::string(name), *body, r)) return base::Unexpected(e);
  // Either can be missing, the message or the stream, so both are listed; their err_codes differ,
  // 10037 and 10059.
  if (r.resp.Error) return base::Unexpected(ReplyErr(*r.resp.Error, {&ErrMsgNotFound, &ErrStreamNotFound}));
  if (!r.Message) return base::Unexpected(ErrMsgNotFound);  // a success without its record
  // The header field is filled below only if the record has one, because the stored form is a raw
  // header block that must be decoded first. A block that cannot be decoded fails the whole call.
  RawStreamMsg out{r.Message->Subject, r.Message->Sequence, {}, r.Message->Data, r.Message->Time};
  if (!r.Message->Header.empty()) {
    auto h = decodeHeadersMsg(r.Message->Header);
    if (!h) return base::Unexpected(h.error());
    out.Header = std::move(*h);
  }
  return out;
}

namespace {
// noErase is the only difference between the two public deletes. DeleteMsg sends
// {"seq":5,"no_erase":true}; SecureDeleteMsg sends {"seq":5}, since a false flag is left out of
// the JSON.
base::Error DeleteMsgCommon(js& j, const jsOpts& o, std::string_view name, uint64_t seq, bool noErase) {
  auto body = Marshal(msgDeleteRequest{seq, noErase});
  if (!body) return body.error();
  successResponse r;
  if (auto e = Call(j, o, "STREAM.MSG.DELETE." + std::string(name), *body, r)) return e;
  // Not mapped to a predefined error, but a caller can still use Is, which compares the err_code.
  if (r.resp.Error) return NewAPIError(*r.resp.Error);
  return {};
}
}  // namespace

base::Error js::DeleteMsg(std::string_view name, uint64_t seq, std::vector<JSOpt> opts) {
  auto c = getJSContextOpts(opts);
  if (!c) return c.error();
  if (auto e = checkStreamName(name)) return e;
  return DeleteMsgCommon(*this, c->o, name, seq, true);
}

base::Error js::SecureDeleteMsg(std::string_view name, uint64_t seq, std::vector<JSOpt> opts) {
  auto c = getJSContextOpts(opts);
  if (!c) return c.error();
  if (auto e = checkStreamName(name)) return e;
  return DeleteMsgCommon(*this, c->o, name, seq, false);
}

// --------------------------------------------------------------- consumers

base::Result<rivu::ConsumerInfo> js::AddConsumer(std::string_view stream, const ConsumerConfig* cfg,
                                                 std::vector<JSOpt> opts) {
  // Null stands for a default configuration here, whereas UpdateConsumer refuses it. The default
  // has no name, so the lookup below is skipped.
  ConsumerConfig cc = cfg ? *cfg : ConsumerConfig{};
  std::string name = !cc.Name.empty() ? cc.Name : cc.Durable;
  if (!name.empty()) {
    // Looks for an existing consumer so that a conflicting create does not silently change it. The
    // two not-found errors are no obstacle: the create request goes out, and the server reports a
    // missing stream itself. Other failures end the call, because it is then unknown whether the
    // consumer exists.
    auto info = ConsumerInfo(stream, name);
    if (!info && !info.error().Is(ErrConsumerNotFound) && !info.error().Is(ErrStreamNotFound))
      return base::Unexpected(info.error());
    if (info) {
      // The order of the arguments matters: the existing configuration first, the request second.
      // If the consumer allows 3 deliveries, a request for 5 fails here, while one that leaves the
      // value at 0 goes on to the upsert.
      if (checkConfig(info->Config, cc))
        return base::Unexpected(base::Error::WithCause(
            fmt::format("{}: creating consumer \"{}\" on stream \"{}\"", ErrConsumerNameAlreadyInUse.Text(), name,
                        stream),
            ErrConsumerNameAlreadyInUse));
    }
  }
  return upsertConsumer(stream, name, cc, std::move(opts));
}

base::Result<rivu::ConsumerInfo> js::UpdateConsumer(std::string_view stream, const ConsumerConfig* cfg,
                                                    std::vector<JSOpt> opts) {
  if (!cfg) return base::Unexpected(ErrConsumerConfigRequired);
  // Name goes before Durable, the same choice as in AddConsumer, so both address the same consumer
  // for the same configuration.
  std::string name = !cfg->Name.empty() ? cfg->Name : cfg->Durable;
  if (name.empty()) return base::Unexpected(ErrConsumerNameRequired);
  return upsertConsumer(stream, name, *cfg, std::move(opts));
}

base::Result<rivu::ConsumerInfo> js::upsertConsumer(std::string_view stream, std::string_view consumerName,
                                                    const ConsumerConfig& cfg, std::vector<JSOpt> opts) {
  if (auto e = checkStreamName(stream)) return base::Unexpected(e);
  auto c = getJSContextOpts(opts);
  if (!c) return base::Unexpected(c.error());
  auto body = Marshal(createConsumerRequest{std::string(stream), cfg});
  if (!body) return base::Unexpected(body.error());
  std::string subj;
  // Without a name the subject ends at the stream, and the name of the new consumer has to be read
  // from the returned record.
  if (consumerName.empty()) {
    subj = fmt::format("CONSUMER.CREATE.{}", stream);
  } else {
    if (auto e = checkConsumerName(consumerName)) return base::Unexpected(e);
    // Servers below 2.9 get the durable form for every named consumer; newer ones get it only for
    // a durable with the feature flag set. Otherwise stream ORDERS, consumer c1 and filter
    // orders.new give CONSUMER.CREATE.ORDERS.c1.orders.new. An empty filter or ">" selects
    // everything and is left off the subject.
    if (!nc->serverMinVersion(2, 9, 0) || (!cfg.Durable.empty() && c->o.featureFlags.useDurableConsumerCreate))
      subj = fmt::format("CONSUMER.DURABLE.CREATE.{}.{}", stream, consumerName);
    else if (cfg.FilterSubject.empty() || cfg.FilterSubject == ">")
      subj = fmt::format("CONSUMER.CREATE.{}.{}", stream, consumerName);
    else
      subj = fmt::format("CONSUMER.CREATE.{}.{}.{}", stream, consumerName, cfg.FilterSubject);
  }
  consumerResponse r;
  if (auto e = Call(*this, c->o, subj, *body, r)) return base::Unexpected(MapNoResponders(e));
  if (r.resp.Error) return base::Unexpected(ReplyErr(*r.resp.Error, {&ErrStreamNotFound, &ErrConsumerNotFound}));
  if (!r.info) return base::Unexpected(ErrConsumerNotFound);  // a success without its record
  return *r.info;
}

base::Result<rivu::ConsumerInfo> js::ConsumerInfo(std::string_view stream, std::string_view consumer,
                                                  std::vector<JSOpt> opts) {
  if (auto e = checkStreamName(stream)) return base::Unexpected(e);
  if (auto e = checkConsumerName(consumer)) return base::Unexpected(e);
  auto c = getJSContextOpts(opts);
  if (!c) return base::Unexpected(c.error());
  return getConsumerInfoContext(c->o.ctx, stream, consumer);
}

base::Result<rivu::ConsumerInfo> js::getConsumerInfoContext(const std::optional<base::Context>& ctx,
                                                            std::string_view stream, std::string_view consumer) {
  // Call reads only the context from this record, so nothing else is filled in. The names are not
  // checked here; callers must have done that, as ConsumerInfo does.
  jsOpts o;
  o.ctx = ctx;
  consumerResponse r;
  if (auto e = Call(*this, o, fmt::format("CONSUMER.INFO.{}.{}", stream, consumer), {}, r))
    return base::Unexpected(MapNoResponders(e));
  if (r.resp.Error) return base::Unexpected(ReplyErr(*r.resp.Error, {&ErrConsumerNotFound, &ErrStreamNotFound}));
  if (!r.info) return base::Unexpected(ErrConsumerNotFound);  // a success without its record
  return *r.info;
}

base::Error js::DeleteConsumer(std::string_view stream, std::string_view consumer, std::vector<JSOpt> opts) {
  if (auto e = checkStreamName(stream)) return e;
  if (auto e = checkConsumerName(consumer)) return e;
  auto c = getJSContextOpts(opts);
  if (!c) return c.error();
  successResponse r;
  if (auto e = Call(*this, c->o, fmt::format("CONSUMER.DELETE.{}.{}", stream, consumer), {}, r)) return e;
  if (r.resp.Error) return ReplyErr(*r.resp.Error, {&ErrConsumerNotFound});
  return {};
}

base::Result<std::string> js::StreamNameBySubject(std::string_view subject, std::vector<JSOpt> opts) {
  auto c = getJSContextOpts(opts);
  if (!c) return base::Unexpected(c.error());
  auto body = Marshal(streamRequest{std::string(subject)});
  if (!body) return base::Unexpected(body.error());
  streamNamesResponse r;
  if (auto e = Call(*this, c->o, "STREAM.NAMES", *body, r)) return base::Unexpected(MapNoResponders(e));
  // A server error, no match and several matches all give the same error, because only a single
  // stream is a usable answer. The size test also guards the access to the first element.
  if (r.resp.Error || r.Streams.size() != 1) return base::Unexpected(ErrNoMatchingStream);
  return r.Streams[0];
}

// ---------------------------------------------------------------- listings

namespace {

// One kind of listing: its subject, request and page of items.
struct StreamsPage {
  using Item = rivu::StreamInfo;
  using Reply = streamListResponse;
  // Returns a reference so that Lister can move the page out of the reply without copying its
  // items.
  static std::vector<Item>& items(Reply& r) { return r.Streams; }
};
struct StreamNamesPage {
  using Item = std::string;
  using Reply = streamNamesResponse;
  static std::vector<Item>& items(Reply& r) { return r.Streams; }
};
struct ConsumersPage {
  using Item = rivu::ConsumerInfo;
  using Reply = consumerListResponse;
  static std::vector<Item>& items(Reply& r) { return r.Consumers; }
};
struct ConsumerNamesPage {
  using Item = std::string;
  using Reply = consumerNamesListResponse;
  static std::vector<Item>& items(Reply& r) { return r.Consumers; }
};

}  // namespace

// Pages through a listing with a private context; owned by its task.
template <class L>
class Lister {
 public:
  using Item = typename L::Item;
  // stream serves only the name check in Next; the subject already contains it. Stream listings
  // pass an empty name, and streamLister keeps that from being refused.
  Lister(std::shared_ptr<js> j, std::string subject, std::string stream, bool streamLister)
      : js_(std::move(j)), subject_(std::move(subject)), stream_(std::move(stream)), streamLister_(streamLister) {}

  // Fetches the next page; false when the listing has ended.
  bool Next() {
    // A failure is kept, so each later call returns false without sending another request.
    if (err_) return false;
    if (!streamLister_)
      if ((err_ = checkStreamName(stream_))) return false;
    // paged_ is empty before the first reply, so the first request is sent whatever the offset.
    // With a total of 5 and pages of 2, the offsets are 0, 2 and 4; then 5 >= 5 ends the listing
    // without a fourth request.
    if (paged_ && offset_ >= paged_->Total) return false;
    base::Result<std::string> b = streamLister_
                                      ? Marshal(streamNamesRequest{{offset_}, js_->opts_.streamListSubject})
                                      : Marshal(consumersRequest{{offset_}});
    if (!b) {
      err_ = b.error();
      return false;
    }
    jsOpts o;
    o.ctx = js_->opts_.ctx;
    base::CancelFunc cancel;
    // Without a caller's context each page gets its own timeout of opts_.wait. A long listing is
    // thus limited per request and not as a whole.
    if (!o.ctx) {
      auto [c, cf] = base::WithTimeout(base::Context::Background(), js_->opts_.wait);
      o.ctx = c;
      cancel = cf;
    }
    typename L::Reply r;
    base::Error e = Call(*js_, o, subject_, *b, r);
    // Runs after success and failure alike, so the timeout context is released before the next
    // page creates another.
    if (cancel) cancel();
    if (!e && r.resp.Error) e = NewAPIError(*r.resp.Error);
    if (e) {
      err_ = e;
      return false;
    }
    // The old page is replaced as a whole, so a caller may move items out of Page(), but must
    // finish with them before it calls Next again.
    page_ = std::move(L::items(r));
    paged_ = r.paged;
    // Advances by the items received and not by a page limit, so a page shorter than usual leaves
    // no gap.
    offset_ += static_cast<int64_t>(page_.size());
    // An empty page short of the total would be asked for again and again
    // with the same offset: it ends the listing.
    return !page_.empty();
  }
  std::vector<Item>& Page() { return page_; }

 private:
  std::shared_ptr<js> js_;
  std::string subject_;
  std::string stream_;
  bool streamLister_;
  std::vector<Item> page_;
  // Set once by a failed check, write, request or server reply, and not cleared afterwards.
  base::Error err_;
  int64_t offset_ = 0;
  std::optional<apiPaged> paged_;
};

template <class L>
base::Chan<typename L::Item> js::startListing(const std::vector<JSOpt>& opts, std::string subject,
                                              std::string stream, bool streamLister) {
  using Item = typename L::Item;
  auto c = getJSContextOpts(opts);
  // A bad option gives a default channel, and no task is started.
  if (!c) return {};
  // The task outlives this function, so the cancel function is taken out of c; otherwise the
  // context could be cancelled when c goes away, before the listing is done.
  base::CancelFunc cancel = std::exchange(c->cancel, nullptr);
  // Copied before the next line moves the options into the private js. The task needs the context
  // for its sends, the lister for its requests.
  std::optional<base::Context> ctx = c->o.ctx;
  auto priv = std::make_shared<js>(Tag{}, nc, std::move(c->o));
  auto ch = base::MakeChan<Item>(0);
  // The task owns the lister, which holds the private js, so nothing in it refers to the object on
  // which the listing was started. The lambda is mutable because Next changes the lister and the
  // items are moved out.
  base::Go([lister = Lister<L>(priv, std::move(subject), std::move(stream), streamLister), ch, ctx,
            cancel = std::move(cancel)]() mutable {
    while (lister.Next()) {
      for (auto& item : lister.Page()) {
        // With a context, a send that is still waiting ends when the context does, so a receiver
        // that stops reading can free the task by cancelling. An unsuccessful send ends the whole
        // listing, not just this page.
        bool ok = ctx ? ch.Send(std::move(item), *ctx) == base::ChanStatus::kOk : ch.Send(std::move(item));
        if (!ok) goto done;
      }
    }
  done:
    // The jump lands here from inside both loops, so every way out closes the channel and then
    // cancels the context. Without the close, a receiver would wait for ever after the last item.
    ch.Close();
    if (cancel) cancel();
  });
  return ch;
}

base::Chan<rivu::StreamInfo> js::Streams(std::vector<JSOpt> opts) {
  return startListing<StreamsPage>(opts, "STREAM.LIST", {}, true);
}
base::Chan<std::string> js::StreamNames(std::vector<JSOpt> opts) {
  return startListing<StreamNamesPage>(opts, "STREAM.NAMES", {}, true);
}
base::Chan<rivu::ConsumerInfo> js::Consumers(std::string_view stream, std::vector<JSOpt> opts) {
  // The name goes into the subject unchecked, but Next checks it before the first request. With a
  // bad name nothing is sent and the channel is closed without an item.
  return startListing<ConsumersPage>(opts, fmt::format("CONSUMER.LIST.{}", stream), std::string(stream), false);
}
base::Chan<std::string> js::ConsumerNames(std::string_view stream, std::vector<JSOpt> opts) {
  return startListing<ConsumerNamesPage>(opts, fmt::format("CONSUMER.NAMES.{}", stream), std::string(stream),
                                         false);
}

void js::forEachStream(std::string filter, std::optional<base::Context> ctx,
                       const std::function<bool(rivu::StreamInfo&)>& f) {
  // Works on a copy of the options, so the filter and the context apply to this walk alone and the
  // js object stays as it is.
  jsOpts o = opts_;
  o.ctx = std::move(ctx);
  o.streamListSubject = std::move(filter);
  Lister<StreamsPage> lister(std::make_shared<js>(Tag{}, nc, std::move(o)), "STREAM.LIST", {}, true);
  // Runs in the calling task, without a channel. Pages are fetched as needed, and when f returns
  // false no further page is requested.
  while (lister.Next())
    for (auto& item : lister.Page())
      if (!f(item)) return;
}

}  // namespace torvan::broker::client::rivu
