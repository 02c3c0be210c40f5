/*
 * Turns HTTP requests into calls on the engine or broker, and their results into the JSON
 * envelope. ParseBody is the root of the request binders: it yields a JSON tree, the record fills
 * itself from that, and the wrapper binders then let BodyString override Body. Apart from the
 * ping, a handler builds a Call first, which sets the headers and the deadline, then binds, checks
 * that its service is present, runs the operation and leaves through Ok or Fail. The handlers keep
 * no state of their own between requests; what they share comes in through HandlerEnv.
 */
#include "connectors/rest/handlers.h"

#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "pkg/client/not_confirmed.h"
#include "pkg/entities/errors.h"
#include "services/authorization/authorization.h"
#include "services/metrics/exporter.h"

namespace torvan::connectors::rest {

namespace {

using ojson = nlohmann::ordered_json;

// A prefix test, so parameters after the type are accepted: "application/json; charset=utf-8"
// passes.
bool IsJSON(const Request& req) {
  std::string ct = req.Header("Content-Type");
  return ct.rfind("application/json", 0) == 0;
}

// The parsed body; a null value for an empty declared body.
base::Result<ojson> ParseBody(const Request& req) {
  // Emptiness is tested before the content type, so a GET with neither a body nor a Content-Type
  // header binds as an empty record instead of getting the 415 error. A missing length counts as
  // empty only when no body bytes arrived.
  if ((req.content_length && *req.content_length == 0) || (!req.content_length && req.body.empty()))
    return ojson(nullptr);
  if (!IsJSON(req)) return base::Unexpected(base::Error::New("code=415, message=Unsupported Media Type"));
  // The false argument turns exceptions off: bad input comes back as a discarded value, which must
  // be tested before the tree is used.
  auto j = ojson::parse(req.body, nullptr, false);
  if (j.is_discarded())
    return base::Unexpected(base::Error::New("code=400, message=Syntax error: invalid JSON body"));
  return j;
}

// "BodyString" of a wrapper (key without regard to case).
base::Result<std::string> BodyString(const ojson& j) {
  // A non-object, a missing key and a null all give the empty string, which callers take as "leave
  // Body alone". Only a value of another type, such as a number, is an error.
  if (!j.is_object()) return std::string();
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The first key that matches decides, in document order: {"bodystring":"a","BodyString":"b"}
    // gives "a".
    if (!base::EqualFold(it.key(), "BodyString")) continue;
    if (it.value().is_null()) return std::string();
    if (!it.value().is_string())
      return base::Unexpected(base::Error::New("code=400, message=Unmarshal type error: expected=string, field=BodyString"));
    return it.value().get<std::string>();
  }
  return std::string();
}

template <class R>
base::Error FromJSON(const ojson& j, R& rec) {
  // Covers both the empty body and a literal JSON null: the record keeps the values it had and its
  // own decoder is not run.
  if (j.is_null()) return {};
  if (auto err = rec.FromJSON(j)) return base::Error::New("code=400, message=" + err.Text());
  return {};
}

template <class R>
base::Error BindWrapped(const Request& req, R& rec) {
  auto j = ParseBody(req);
  if (!j) return j.error();
  // The record is filled before BodyString is applied, and that order makes BodyString win: with
  // both fields given and BodyString "hi", Body ends as the two bytes of "hi". An empty BodyString
  // keeps the decoded Body.
  if (auto err = FromJSON(*j, rec)) return err;
  auto bs = BodyString(*j);
  if (!bs) return bs.error();
  if (!bs->empty()) rec.Body = pb::Bytes(*bs);
  return {};
}

// Common steps: a context ended when the handler ends, the envelope, and
// the 400 answers of a decoding or an operation error (503 for a send that
// was not confirmed).
struct Call {
  base::Context ctx;
  base::CancelFunc cancel;
  Response res;
  // NewResponse ties res to the request's Context, so a Call must not outlive it. The context made
  // here carries the answer_by deadline and is what handlers pass to the services.
  Call(Context& c) : res(NewResponse(c)) { std::tie(ctx, cancel) = base::WithDeadline(c.ctx, c.answer_by); }
  // Runs on each return path, so nothing that works after the handler has returned may rely on
  // ctx.
  ~Call() { cancel(); }
  // A send whose store answer never came is 503: the caller may try again
  // (and may then have the message twice).
  base::Error Fail(const base::Error& err) {
    // The returned value is that of Send, which fails only for a Response without a Context. A
    // handler that answers 400 or 503 therefore still returns an empty Error: the failure is in
    // the envelope, not in the return value.
    return res.SetError(err).SetHttpCode(err.Is(pkg::client::ErrNotConfirmed) ? 503 : 400).Send();
  }
  template <class R>
  base::Error Ok(const R& rec) {
    return res.SetResponseBody(rec.MarshalJSON()).Send();
  }
};

// Borrowed from env and possibly null; the handlers test it after binding, so a malformed body is
// reported first even when there is no engine.
PatternService* Engine(const HandlerEnv& env) { return env.services.Array.get(); }

}  // namespace

template <class R>
base::Error Bind(const Request& req, R& rec) {
  auto j = ParseBody(req);
  if (!j) return j.error();
  // Unlike BindWrapped, BodyString gets no special treatment here.
  return FromJSON(*j, rec);
}

base::Error BindEvent(const Request& req, pb::Event& out) { return BindWrapped(req, out); }

base::Error BindEventText(std::string_view text, pb::Event& out) {
  // Errors from this decoder are returned as they are, without the "code=400" prefix the HTTP
  // binders add.
  if (auto err = out.UnmarshalJSON(text)) return err;
  // Most frames carry Body alone: only a frame that names the wrapper's
  // field is read a second time for it.
  if (base::ToLower(text).find("bodystring") == std::string::npos) return {};
  // Finding the word inside some value costs only this extra parse: BodyString looks at top-level
  // keys, so the text of a message can't replace Body by mentioning it.
  auto j = ojson::parse(text, nullptr, false);
  if (j.is_discarded()) return pkg::entities::ErrMarshalObject;
  auto bs = BodyString(j);
  if (!bs) return bs.error();
  if (!bs->empty()) out.Body = pb::Bytes(*bs);
  return {};
}
base::Error BindRequest(const Request& req, pb::Request& out) { return BindWrapped(req, out); }
base::Error BindResponse(const Request& req, pb::Response& out) { return BindWrapped(req, out); }
base::Error BindQueueMessage(const Request& req, pb::QueueMessage& out) { return BindWrapped(req, out); }

base::Result<pb::QueueMessagesBatchRequest> BindBatch(const Request& req) {
  auto j = ParseBody(req);
  if (!j) return base::Unexpected(j.error());
  pb::QueueMessagesBatchRequest out;
  // An empty body or a JSON null is an empty batch, not an error; the engine gets it as such.
  if (j->is_null()) return out;
  if (!j->is_object()) return base::Unexpected(base::Error::New("code=400, message=Unmarshal type error: expected=object"));
  for (auto it = j->begin(); it != j->end(); ++it) {
    // Keys are walked by hand because each message is itself a wrapper with its own BodyString.
    // Unknown keys are ignored.
    if (base::EqualFold(it.key(), "BatchID")) {
      if (it.value().is_string()) out.BatchID = it.value().get<std::string>();
      else if (!it.value().is_null())
        return base::Unexpected(base::Error::New("code=400, message=Unmarshal type error: expected=string, field=BatchID"));
    } else if (base::EqualFold(it.key(), "Messages")) {
      if (it.value().is_null()) continue;
      if (!it.value().is_array())
        return base::Unexpected(base::Error::New("code=400, message=Unmarshal type error: expected=array, field=Messages"));
      for (const auto& m : it.value()) {
        pb::QueueMessage qm;  // a null entry gives an empty message
        // One bad entry refuses the whole batch: the error leaves before the engine is called, so
        // no message of it is sent.
        if (auto err = FromJSON(m, qm)) return base::Unexpected(err);
        auto bs = BodyString(m);
        if (!bs) return base::Unexpected(bs.error());
        if (!bs->empty()) qm.Body = pb::Bytes(*bs);
        out.Messages.push_back(std::move(qm));
      }
    }
  }
  return out;
}

base::Error handlerSendMessage(Context& c, const HandlerEnv& env) {
  Call call(c);
  pb::Event e;
  if (auto err = BindEvent(c.req, e)) return call.Fail(err);
  auto* a = Engine(env);
  if (!a) return call.Fail(ErrNoPatternService);
  // The event's own Store flag chooses between the stored and the plain send; both results go
  // through the same Ok.
  auto r = e.Store ? a->SendEventsStore(call.ctx, e) : a->SendEvents(call.ctx, e);
  if (!r) return call.Fail(r.error());
  return call.Ok(*r);
}

base::Error handlerSendRequest(Context& c, const HandlerEnv& env) {
  Call call(c);
  pb::Request req;
  if (auto err = BindRequest(c.req, req)) return call.Fail(err);
  // Every type but these two is refused here, which lets the choice below treat "not Command" as
  // Query.
  if (req.RequestTypeData != pb::Request_RequestType::Command && req.RequestTypeData != pb::Request_RequestType::Query)
    return call.Fail(pkg::entities::ErrInvalidRequestType);
  auto* a = Engine(env);
  if (!a) return call.Fail(ErrNoPatternService);
  auto r = req.RequestTypeData == pb::Request_RequestType::Command ? a->SendCommand(call.ctx, req)
                                                                   : a->SendQuery(call.ctx, req);
  if (!r) return call.Fail(r.error());
  // Reached only when the engine returned a response; failed requests are not reported here.
  services::metrics::ReportResponseReceived(&*r, req.ClientID, req.Channel, req.RequestTypeData);
  return call.Ok(*r);
}

base::Error handlerSendResponse(Context& c, const HandlerEnv& env) {
  Call call(c);
  pb::Response r;
  if (auto err = BindResponse(c.req, r)) return call.Fail(err);
  auto* a = Engine(env);
  if (!a) return call.Fail(ErrNoPatternService);
  if (auto err = a->SendResponse(call.ctx, r)) return call.Fail(err);
  // There is no record to return, so the envelope carries "OK" with null data.
  return call.res.Send();
}

base::Error handlerSendQueueMessage(Context& c, const HandlerEnv& env) {
  Call call(c);
  pb::QueueMessage m;
  if (auto err = BindQueueMessage(c.req, m)) return call.Fail(err);
  auto* a = Engine(env);
  if (!a) return call.Fail(ErrNoPatternService);
  auto r = a->SendQueueMessage(call.ctx, m);
  if (!r) return call.Fail(r.error());
  return call.Ok(*r);
}

base::Error handlerSendBatchQueueMessages(Context& c, const HandlerEnv& env) {
  Call call(c);
  auto b = BindBatch(c.req);
  if (!b) return call.Fail(b.error());
  auto* a = Engine(env);
  if (!a) return call.Fail(ErrNoPatternService);
  auto r = a->SendQueueMessagesBatch(call.ctx, *b);
  if (!r) return call.Fail(r.error());
  return call.Ok(*r);
}

base::Error handlerReceiveQueueMessages(Context& c, const HandlerEnv& env) {
  Call call(c);
  pb::ReceiveQueueMessagesRequest req;
  if (auto err = Bind(c.req, req)) return call.Fail(err);
  auto* a = Engine(env);
  if (!a) return call.Fail(ErrNoPatternService);
  // The pulled messages stay with the queue until the answer is written; an
  // answer that is not (the client left, the write timed out) gives them back.
  auto r = a->ReceiveQueueMessagesHeld(call.ctx, req);
  if (!r) {
    // A failed pull is reported too, with a null response.
    services::metrics::ReportReceiveQueueMessages(&req, nullptr);
    return call.Fail(r.error());
  }
  // Shared because the callback below needs the response after this function's locals are gone,
  // while Ok still reads it now.
  auto resp = std::make_shared<const pb::ReceiveQueueMessagesResponse>(std::move(r->response));
  // Without a hold there is nothing to settle, so the report needn't wait for the write.
  if (!r->hold) {
    services::metrics::ReportReceiveQueueMessages(&req, resp.get());
  } else {
    // Captures by value, since it runs after the handler has returned. Settle gets the outcome in
    // both cases, but the messages count as received only when the answer was written.
    c.after_write = [hold = r->hold, req, resp](bool written) {
      if (written) services::metrics::ReportReceiveQueueMessages(&req, resp.get());
      hold->Settle(written);
    };
  }
  return call.Ok(*resp);
}

base::Error handlerAckAllQueueMessages(Context& c, const HandlerEnv& env) {
  Call call(c);
  pb::AckAllQueueMessagesRequest req;
  if (auto err = Bind(c.req, req)) return call.Fail(err);
  auto* a = Engine(env);
  if (!a) return call.Fail(ErrNoPatternService);
  auto r = a->AckAllQueueMessages(call.ctx, req);
  if (!r) return call.Fail(r.error());
  return call.Ok(*r);
}

base::Error handlerQueueInfo(Context& c, const HandlerEnv& env) {
  Call call(c);
  pb::QueuesInfoRequest req;
  if (auto err = Bind(c.req, req)) return call.Fail(err);
  // A GET names its filter in the query as well as in a body.
  if (req.QueueName.empty()) req.QueueName = c.req.Query("QueueName");
  if (!env.services.Broker) return call.Fail(base::Error::New("broker service is not available"));
  auto qs = env.services.Broker->GetQueues(call.ctx);
  if (!qs) return call.Fail(qs.error());  // answered, not dropped
  auto kept = qs->Filter(req.QueueName);
  // With access control on, only the queues the caller may read are shown.
  std::erase_if(kept.queues, [&](const auto& q) { return !services::authorization::MayReadQueue(call.ctx, q.Name); });
  pb::QueuesInfo info;
  // Counted after the access filter, as are the sums below, so the totals cover only the queues
  // listed: of three matching queues with one refused, TotalQueue is 2.
  info.TotalQueue = static_cast<int32_t>(kept.queues.size());
  for (const auto& q : kept.queues) {
    info.Sent += q.Sent;
    info.Delivered += q.Delivered;
    info.Waiting += q.Waiting;
    pb::QueueInfo qi;
    qi.Name = q.Name;
    qi.Messages = q.Messages;
    qi.Bytes = q.Bytes;
    qi.FirstSequence = q.FirstSequence;
    qi.LastSequence = q.LastSequence;
    qi.Sent = q.Sent;
    qi.Delivered = q.Delivered;
    qi.Waiting = q.Waiting;
    qi.Subscribers = q.Subscribers;
    info.Queues.push_back(std::move(qi));
  }
  pb::QueuesInfoResponse r;
  r.RefRequestID = req.RequestID;
  r.Info = std::move(info);
  return call.Ok(r);
}

base::Error handlerPing(Context& c, const HandlerEnv& env) {
  // No Call is needed: nothing here waits on a service, so there is no context to end.
  Response res = NewResponse(c);
  config::ServerState st;
  if (env.services.AppConfig) {
    const auto& cfg = *env.services.AppConfig;
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    // The values follow the field order of ServerState. Up time is the difference of two times in
    // seconds: started at 1000 and asked at 1060 gives 60.
    st = {cfg.Host, cfg.GetVersion(), cfg.StartTime(), now - cfg.StartTime()};
  } else {
    st = config::GetServerState();
  }
  pb::PingResult r;
  r.Host = st.Host;
  r.Version = st.Version;
  r.ServerStartTime = st.ServerStartTime;
  r.ServerUpTimeSeconds = st.ServerUpTimeSeconds;
  return res.SetResponseBody(r.MarshalJSON()).Send();
}

}  // namespace torvan::connectors::rest

namespace torvan::connectors::rest {
// The body of Bind is in this source file, so other files can link only to the record types
// instantiated here; a new type needs its own line.
template base::Error Bind(const Request&, pb::ReceiveQueueMessagesRequest&);
template base::Error Bind(const Request&, pb::AckAllQueueMessagesRequest&);
template base::Error Bind(const Request&, pb::QueuesInfoRequest&);
template base::Error Bind(const Request&, pb::Event&);
}  // namespace torvan::connectors::rest
