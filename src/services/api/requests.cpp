// The dashboard's actions (POST /api/request), the cluster channel requests
// and the hourly clean-up of idle queues.
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/timer.h"
#include "pkg/uuid/uuid.h"
#include "pkg/web/web.h"
#include "services/api/actions/client.h"
#include "services/api/dashboard.h"
#include "services/api/server.h"
#include "services/authentication/authentication.h"
#include "services/broker/broker.h"
#include "services/metrics/exporter.h"

namespace torvan::services::api {

namespace web = torvan::pkg::web;
namespace rec = torvan::pkg::api::actions;
namespace authz = torvan::pkg::authorization;
using ojson = nlohmann::ordered_json;

namespace {

// Sent as the Timeout of the delete request in handlerDeleteChannel. The node that answers waits
// separately, for opts_.deleteWait, so a change to one of the two has to be weighed against the
// other.
constexpr int32_t kDeleteTimeoutMs = 10000;

// A record's JSON for the envelope.
template <class T>
std::string Json(const T& v) {
  // to_json is found through the record's own namespace. The replace handler writes U+FFFD for
  // bytes that are not valid UTF-8; with the default handler dump would throw on them.
  rec::Json j;
  to_json(j, v);
  return j.dump(-1, ' ', false, rec::Json::error_handler_t::replace);
}

// The values of the named tags, in order; the first one missing fails with
// "missing %s tag".
base::Result<std::vector<std::string>> RequiredTags(const pb::Request& r, std::initializer_list<const char*> names) {
  // The values stand in the order of names, so a caller may index them: for {"channel_type",
  // "channel"} the type is [0] and the channel [1]. A tag that is present but empty passes.
  std::vector<std::string> out;
  for (const char* name : names) {
    auto it = r.Tags.find(name);
    if (it == r.Tags.end()) return base::Unexpected(base::Error::New(fmt::format("missing {} tag", name)));
    out.push_back(it->second);
  }
  return out;
}

// The record of an action on a channel that the dashboard names by its
// kind ("queues", "events", ...): a write changes the channel as a send
// does, a read shows what travels on it as a subscription does. A kind that
// is none of the patterns' words matches no rule.
authz::ControlRecord ChannelRecord(std::string kind, std::string channel, bool read) {
  // Exactly one of the last two fields is true. The client id is only a stand-by: CheckRights puts
  // the token's subject in its place when the caller has claims.
  return authz::ControlRecord{std::move(kind), std::string(actions::kClientID), std::move(channel), read, !read};
}

// The most channels a client's chart key is checked for.
constexpr size_t kMaxChartChannels = 32;

// The reads a chart asks for. A channel's key is "kind/channel"; a client's
// is "kind/channel/client", and since channel and client may both hold "/",
// the key stands for every channel that ends at one of its "/": each of them
// must be readable. Past kMaxChartChannels, access control refuses the key
// (an empty kind matches no rule).
std::vector<authz::ControlRecord> ChartRecords(const rec::GetChartsArrayDataRequest& r) {
  // The first "/" ends the kind, and everything after it is the rest. The channel key "events/a/b"
  // gives the kind "events" and the single channel "a/b".
  const std::string& key = r.IsChannel() ? r.Channel : r.Client;
  size_t slash = key.find('/');
  // Without a "/" the key names no kind, so the record carries an empty one and the whole key as
  // its channel.
  if (slash == std::string::npos) return {ChannelRecord("", key, true)};
  std::string kind = key.substr(0, slash);
  std::string rest = key.substr(slash + 1);
  if (r.IsChannel()) return {ChannelRecord(kind, rest, true)};
  std::vector<authz::ControlRecord> out;
  // For the client key "queues/a/b/c" the rest is "a/b/c" and the loop adds "a" and then "a/b":
  // the client may be "b/c" on channel "a" or "c" on channel "a/b".
  for (size_t at = rest.find('/'); at != std::string::npos; at = rest.find('/', at + 1)) {
    // Tested before the push, so 32 channels still pass and the next "/" replaces the whole list
    // with the one refused record. Cutting the list short instead would leave channels of the key
    // unchecked.
    if (out.size() == kMaxChartChannels) return {ChannelRecord("", key, true)};
    out.push_back(ChannelRecord(kind, rest.substr(0, at), true));
  }
  // A client key with no second "/" is checked as a channel. The list must not come back empty,
  // because CheckRights passes an empty list.
  if (out.empty()) out.push_back(ChannelRecord(kind, rest, true));
  return out;
}

}  // namespace

// Without an access function every record passes. CreateApiServer installs one that ends in
// Server::Impl::CheckRights, which takes the claims from ctx, so ctx must be the request's own or
// one derived from it.
base::Error Dashboard::check(const base::Context& ctx, const std::vector<authz::ControlRecord>& records) {
  return access_ ? access_(ctx, records) : base::Error();
}

// Each known type goes through the same order: parse the envelope into its record, check the
// rights on the channels it names, and only then act. A new action has to keep the check ahead of
// its first effect. Outcomes, good or bad, are answered through Response.
base::Error Dashboard::handleRequests(web::Context& c) {
  // An empty body binds nothing: its type is empty.
  rec::Request env;
  if (!base::TrimSpace(c.req.body).empty()) {
    auto r = rec::ReadRequest(c.req.body);
    if (!r) return Response(c).SetError(r.error()).Send();
    env = std::move(*r);
  }
  // Refers into env, so env must not be moved from below this line.
  const std::string& type = env.Type;
  // Returns what Send returns, an empty error, and not err itself. An error handed back to the
  // server would reach its ErrorHandler, which discards the envelope and answers with a redirect
  // or a plain-text 404.
  auto fail = [&](const base::Error& err) { return Response(c).SetError(err).Send(); };
  auto okNull = [&] { return Response(c).Send(); };
  // Binding the temporary to a const reference keeps it alive to the end of the function.
  const std::string& id = std::string(actions::kClientID);
  if (type == rec::kCreateChannel) {
    rec::CreateChannelRequest r;
    if (auto err = r.ParseRequest(env)) return fail(err);
    // Creating counts as a write on the channel, as deleting does below.
    if (auto err = check(c.ctx, {ChannelRecord(r.Type, r.Name, false)})) return fail(err);
    actionClient_->CreateChannel(c.ctx, r);
    return okNull();
  }
  if (type == rec::kDeleteChannel) {
    rec::DeleteChannelRequest r;
    if (auto err = r.ParseRequest(env)) return fail(err);
    // Who asked is on record for every delete, refused ones included.
    auto claims = authentication::ClaimsFrom(c.ctx);
    // The token's subject when the request carries claims, otherwise the dashboard's own client
    // id.
    const std::string who = claims ? claims->StandardClaims.Subject : id;
    logger_.Infof("delete channel request from client id: %s, sender: %s, channel_type: %s, channel: %s", who,
                  c.req.peer, r.Type, r.Channel);
    if (auto err = check(c.ctx, {ChannelRecord(r.Type, r.Channel, false)})) {
      logger_.Infof("delete channel request from client id: %s refused: %s", who, err.Text());
      return fail(err);
    }
    return handlerDeleteChannel(c, r.Type, r.Channel);
  }
  if (type == rec::kGetChartsArray) {
    rec::GetChartsArrayDataRequest r;
    if (auto err = r.ParseRequest(env)) return fail(err);
    // A client key can stand for several channels; one that is refused refuses the whole chart.
    if (auto err = check(c.ctx, ChartRecords(r))) return fail(err);
    // Chooses by IsChannel just as ChartRecords does. The two must agree, or the key that was
    // checked would not be the key that is read.
    papi::ChartsArrayDTO dto = r.IsChannel() ? getChartsArrayDataForChannels(r.Channel, r.TimeRange, r.TimeZone)
                                             : getChartsArrayDataForClients(r.Client, r.TimeRange, r.TimeZone);
    return Response(c).SendData(papi::ToJSON(dto));
  }
  if (type == rec::kSendQueueMessage) {
    rec::SendQueueMessageRequest r;
    if (auto err = r.ParseRequest(env)) return fail(err);
    // Built only to derive the access record, hence no more than the channel and client id; the
    // action itself works from r. The branches below do the same with their own message types.
    pb::QueueMessage m;
    m.Channel = r.Channel;
    m.ClientID = id;
    if (auto err = check(c.ctx, {authz::CreateAccessControlRecord(m)})) return fail(err);
    auto res = actionClient_->SendQueueMessage(c.ctx, r);
    if (!res) return fail(res.error());
    return Response(c).SendData(Json(*res));
  }
  // Purging is judged by the same access record as receiving, so the two types share the parsing
  // and the check and part only for the action.
  if (type == rec::kPurgeQueueChannel || type == rec::kReceiveQueueMessages) {
    const bool purge = type == rec::kPurgeQueueChannel;
    rec::PurgeQueueChannelRequest p;
    rec::ReceiveQueueMessagesRequest q;
    // Only the record of the requested type is parsed; the other keeps its defaults and must not
    // be read.
    if (auto err = purge ? p.ParseRequest(env) : q.ParseRequest(env)) return fail(err);
    pb::ReceiveQueueMessagesRequest m;
    m.Channel = purge ? p.Channel : q.Channel;
    m.ClientID = id;
    if (auto err = check(c.ctx, {authz::CreateAccessControlRecord(m)})) return fail(err);
    if (purge) {
      auto res = actionClient_->PurgeQueueChannel(c.ctx, p);
      if (!res) return fail(res.error());
      return Response(c).SendData(Json(*res));
    }
    auto res = actionClient_->ReceiveQueueMessages(c.ctx, q);
    if (!res) return fail(res.error());
    // Starts as an array, so a receive that found nothing answers [] and not null.
    rec::Json list = rec::Json::array();
    for (const auto& x : *res) {
      rec::Json j;
      to_json(j, x);
      list.push_back(std::move(j));
    }
    return Response(c).SendData(list.dump(-1, ' ', false, rec::Json::error_handler_t::replace));
  }
  if (type == rec::kSendPubSubMessage) {
    rec::SendPubSubMessageRequest r;
    if (auto err = r.ParseRequest(env)) return fail(err);
    pb::Event m;
    m.Channel = r.Channel;
    m.ClientID = id;
    // The access record is derived from this message, so Store has to follow the pattern the
    // request asks for: it is set when IsEvents is not.
    m.Store = !r.IsEvents;
    if (auto err = check(c.ctx, {authz::CreateAccessControlRecord(m)})) return fail(err);
    if (auto err = actionClient_->SendPubSubMessage(c.ctx, r)) return fail(err);
    return okNull();
  }
  if (type == rec::kSendCQRSMessageRequest) {
    rec::SendCQRSMessageRequest r;
    if (auto err = r.ParseRequest(env)) return fail(err);
    pb::Request m;
    m.Channel = r.Channel;
    m.ClientID = id;
    // Commands and queries are told apart here for the access record, from the same flag the
    // action gets in r.
    m.RequestTypeData = r.IsCommands ? pb::Request_RequestType::Command : pb::Request_RequestType::Query;
    if (auto err = check(c.ctx, {authz::CreateAccessControlRecord(m)})) return fail(err);
    auto res = actionClient_->SendCQRSMessageRequest(c.ctx, r);
    if (!res) return fail(res.error());
    return Response(c).SendData(Json(*res));
  }
  if (type == rec::kSendCQRSMessageResponse) {
    rec::SendCQRSMessageResponse r;
    if (auto err = r.ParseRequest(env)) return fail(err);
    pb::Response m;
    // A response names no request channel; what is checked is the reply channel it goes to.
    m.ReplyChannel = r.ReplyChannel;
    m.ClientID = id;
    if (auto err = check(c.ctx, {authz::CreateAccessControlRecord(m)})) return fail(err);
    if (auto err = actionClient_->SendCQRSMessageResponse(c.ctx, r)) return fail(err);
    return okNull();
  }
  // An empty body ends here too, with nothing after the colon.
  return Response(c).SetErrorWithText("unknown action type: " + type).Send();
}

// Asks the whole cluster instead of the local broker. Each node that gets the request runs
// processDeleteChannelRequest, and of the nodes that complete the wait only the master answers, so
// the reply here is the master's outcome.
base::Error Dashboard::handlerDeleteChannel(web::Context& c, const std::string& type, const std::string& channel) {
  if (!clusterComm_) return Response(c).SetErrorWithText("no cluster communication client").Send();
  pb::Request r;
  r.RequestID = pkg::uuid::New();
  r.RequestTypeData = pb::Request_RequestType::Query;
  // onRequestsReceived picks the handler by this word, and RequiredTags looks for the two tag
  // names below. A change on one side needs the same change on the other.
  r.Metadata = "delete-channel";
  r.Timeout = kDeleteTimeoutMs;
  r.Tags["channel_type"] = type;
  r.Tags["channel"] = channel;
  auto res = clusterComm_->SendRequest(c.ctx, cluster_comm_internal::kRequestsKey, std::move(r));
  if (!res) return Response(c).SetError(res.error()).Send();
  // A failed result above means that no usable answer came. Here a node did answer, and its Error
  // says why the channel was not deleted, for instance that its own wait ran out.
  if (!res->Executed) return Response(c).SetErrorWithText("delete channel request failed: " + res->Error).Send();
  return Response(c).Send();
}

// A handler can end in three ways: an error, a response, or an empty optional, by which this node
// leaves the answer to another one.
cluster_comm_internal::RequestResult Dashboard::onRequestsReceived(const pb::Request& r) {
  if (r.Metadata == "list-channels") return processListChannelsRequest(r);
  if (r.Metadata == "create-channel") return processCreateChannelRequest(r);
  if (r.Metadata == "delete-channel") return processDeleteChannelRequest(r);
  return base::Unexpected(base::Error::New("unknown metadata: " + r.Metadata));
}

// Queues a deletion and returns the channel on which its outcome arrives. The channel holds one
// value, so the outcome can be left there without a receiver, even after the waiter has given up.
base::Chan<base::Error> Dashboard::add(std::string channelType, std::string channel) {
  auto signal = base::MakeChan<base::Error>(1);
  std::lock_guard l(pendingMu_);
  channelDeleteRequestsMap_.push_back(Pending{std::move(channelType), std::move(channel), signal, {}});
  return signal;
}

// The swap empties the list under the lock, so each pending entry is handed out once and one added
// later waits for the next call. The caller then owns the entries and has to signal them.
std::vector<Dashboard::Pending> Dashboard::all() {
  std::vector<Pending> out;
  std::lock_guard l(pendingMu_);
  out.swap(channelDeleteRequestsMap_);
  return out;
}

// Does not delete anything itself: it queues the deletion with add and blocks until that is
// signalled, the deadline passes or the dashboard's context ends.
cluster_comm_internal::RequestResult Dashboard::processDeleteChannelRequest(const pb::Request& r) {
  auto tags = RequiredTags(r, {"channel_type", "channel"});
  if (!tags) return base::Unexpected(tags.error());
  const std::string& type = (*tags)[0];
  const std::string& channel = (*tags)[1];
  logger_.Infof("received delete channel event for channel_type: %s, channel: %s", type, channel);
  auto signal = add(type, channel);
  auto got = signal.Recv(ctx_, base::DeadlineIn(opts_.deleteWait));
  // Only the master deletes in the broker, so only its answer carries the
  // outcome; the others clear their own views and stay silent.
  const bool master = broker_ && broker_->IsMaster();
  // Executed stays unset on the failure paths, which makes handlerDeleteChannel show Error to the
  // user; only the last path sets it.
  pb::Response res;
  if (!got.ok()) {
    logger_.Errorf("channel_type: %s, channel: %s delete timeout", type, channel);
    if (!master) return std::optional<pb::Response>{};
    res.Error = "timeout waiting for delete channel request";
    return res;
  }
  logger_.Infof("channel_type: %s, channel: %s deleted locally", type, channel);
  if (!master) return std::optional<pb::Response>{};
  // The signal carries an error value: a set one means the deletion was tried and failed, an empty
  // one that it succeeded.
  if (*got.value) {
    res.Error = got.value->Text();
    return res;
  }
  res.Executed = true;
  return res;
}

// Unlike delete and list, this is answered by every node that handles it, master or not.
cluster_comm_internal::RequestResult Dashboard::processCreateChannelRequest(const pb::Request& r) {
  auto tags = RequiredTags(r, {"channel_type", "channel", "client_id"});
  if (!tags) return base::Unexpected(tags.error());
  if (auto e = metrics::GetExporter()) e->createChannel((*tags)[0], (*tags)[1], (*tags)[2]);
  // Limits saving and publishing to ten seconds under the dashboard's own context. The exporter
  // has been told of the channel before, so that what is published can include it.
  auto [ctx, done] = base::WithTimeout(ctx_, std::chrono::seconds(10));
  saveAndPublishEntitiesGroup(ctx);
  done();
  pb::Response res;
  res.Executed = true;
  return res;
}

cluster_comm_internal::RequestResult Dashboard::processListChannelsRequest(const pb::Request& r) {
  auto tags = RequiredTags(r, {"channel_type"});
  if (!tags) return base::Unexpected(tags.error());
  const std::string& type = (*tags)[0];
  // An optional tag, so it is looked up by hand; RequiredTags would refuse a request without it.
  // Absent, the search is empty.
  auto found = r.Tags.find("channel_search");
  const std::string search = found == r.Tags.end() ? std::string() : found->second;
  if (!broker_ || !broker_->IsMaster()) {
    logger_.Infof("received list channels event for channel_type: %s, ignoring because not master", type);
    return std::optional<pb::Response>{};
  }
  logger_.Infof("received list channels request for channel_type: %s and regular expression: %s", type, search);
  std::vector<papi::MinimalChannelDTO> list;
  // With no view yet, or a failed lookup, the list stays empty and the request still counts as
  // executed.
  if (View view = currentView())
    if (auto got = view->GetChannelsList(type, search)) list = std::move(*got);
  logger_.Infof("response list channels request for channel_type: %s and regular expression: %s, %d items", type,
                search, static_cast<int>(list.size()));
  // Parsed again only to be written with indentation; the ordered type keeps the keys in their
  // order. With exceptions turned off, bad text gives a discarded value, which is tested next.
  ojson j = ojson::parse(papi::ToJSON(std::optional(std::move(list))), nullptr, false);
  if (j.is_discarded()) return base::Unexpected(base::Error::New("error encoding channels list"));
  pb::Response res;
  res.Executed = true;
  res.Body = pb::Bytes(j.dump(2, ' ', false, ojson::error_handler_t::replace));
  return res;
}

void Dashboard::runCleanInactiveQueueProcess(const base::Context& ctx) {
  logger_.Infof("starting clean queue data process");
  // The clock is read inside the callback, so each run judges idleness by its own time and not by
  // the time the process started.
  every(ctx, opts_.cleanEvery, [this, ctx] { cleanInactiveQueueChannels(ctx, papi::NowMs()); });
}

// Works in two steps: candidates are picked from the snapshots under mu_, then the broker is asked
// again without the lock and only queues that are still empty are cleaned. Does nothing on a node
// that is not the master.
void Dashboard::cleanInactiveQueueChannels(const base::Context& ctx, int64_t nowMs) {
  constexpr int64_t kHourMs = 3'600'000;
  if (!broker_ || !broker_->IsMaster()) return;
  std::vector<std::string> idle;
  {
    std::lock_guard l(mu_);
    if (!lastSnapshot_) return;
    auto g = lastSnapshot_->Entities.find("channels");
    if (g == lastSnapshot_->Entities.end()) return;
    const papi::EntitiesFamily* f = g->second.GetFamily("queues");
    if (!f) return;
    for (const auto& [name, e] : f->Entities) {
      // A queue seen half an hour ago is kept, one seen two hours ago goes on to the next tests.
      // LastSeen 0 means no activity on record and counts as idle.
      if (e.LastSeen != 0 && e.IsActiveAt(nowMs, kHourMs)) continue;
      if (e.Out.Waiting != 0) continue;
      // A queue used through another node is active too.
      bool elsewhere = false;
      for (const auto& [host, s] : clusterSnapshotPerHostMap_) {
        if (host == ownHost_) continue;
        auto og = s->Entities.find("channels");
        if (og == s->Entities.end()) continue;
        const papi::EntitiesFamily* of = og->second.GetFamily("queues");
        if (!of) continue;
        auto oe = of->Entities.find(name);
        if (oe != of->Entities.end() && oe->second.LastSeen != 0 && oe->second.IsActiveAt(nowMs, kHourMs)) {
          elsewhere = true;
          break;
        }
      }
      if (elsewhere) continue;
      logger_.Debugf("queue %s is not active more than 1 hour, delete store", name);
      // The name is copied because the snapshot may be replaced once the lock is released.
      idle.push_back(name);
    }
  }
  if (idle.empty()) return;
  // The waiting counts afresh: messages sent since the last tick stay.
  auto [qctx, done] = base::WithTimeout(ctx, opts_.readWait);
  // Called after mu_ is released, so a slow broker does not hold up the users of the snapshots.
  auto q = broker_->GetQueues(qctx);
  done();
  // Without fresh counts nothing is cleaned; the snapshot's counts alone are not enough to drop a
  // queue's messages.
  if (!q) {
    logger_.Errorf("error reading queues before clean-up: %s", q.error().Text());
    return;
  }
  for (const auto& name : idle) {
    bool waiting = false;
    // One entry of that name with waiting messages keeps the queue. A name the broker no longer
    // lists counts as empty.
    for (const auto& s : q->queues)
      if (s.Name == name && s.Waiting != 0) waiting = true;
    if (!waiting) broker_->CleanQueue(name);
  }
}

}  // namespace torvan::services::api
