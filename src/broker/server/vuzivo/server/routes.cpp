// Cluster routes: listener, dialling and redialling, the CONNECT and INFO
// exchange, registration and duplicates, gossip of members and client URLs,
// removal; then route interest (RS+/RS-) and routed messages (RMSG).
#include "broker/server/vuzivo/server/routes.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/timer.h"
#include "base/tls/tls.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/certs.h"
#include "broker/server/vuzivo/server/gateway.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

namespace nkeys = ::torvan::broker::pkg::nkeys;
using namespace std::chrono_literals;

namespace {

// The limit counts every field of the argument, so "acc subj | q1 ... qn size" has room for 60
// queue names, and the "+" form, which also carries a reply, for 59.
constexpr size_t kMaxRouteFields = 64;  // an RMSG names at most this many queues
// Estimated bytes of RS+ lines above which sendSubsToRoute builds them in a separate task instead
// of in its caller's.
constexpr size_t kAnnounceInOwnTask = 1048576;
// Entries a route's pacache may reach before processInboundRoutedMsg drops half of them.
constexpr size_t kPACacheMax = 4096;

// Lets host:port texts be compared without regard to case. The cast to unsigned char is needed
// because tolower is undefined for negative char values.
std::string lowerHostPort(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string routeURLText(const std::string& host, int port) {
  return fmt::format("rivu-route://{}/", net::JoinHostPort(host, port));
}

// Going through a floating-point duration keeps fractions: a time-out of 0.5 stays half a second
// instead of being cut to zero.
Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// Null stays null, which PermTester reads as "no restriction"; an empty list object would say the
// same, but a list with an empty Allow would admit nothing.
std::shared_ptr<SubjectPermissionList> permList(const std::shared_ptr<SubjectPermission>& p) {
  if (!p) return nullptr;
  auto l = std::make_shared<SubjectPermissionList>();
  l->Allow = p->Allow;
  l->Deny = p->Deny;
  return l;
}

// Route permissions: Import becomes the publish permission (what this server
// announces to the route), Export the subscribe permission (what it accepts).
void setRoutePermissions(Client& c, const std::shared_ptr<RoutePermissions>& rp) {
  // No configured permissions clears whatever the connection had before, so that a route is then
  // unrestricted by this server.
  if (!rp) {
    c.setPermissions(nullptr);
    return;
  }
  Permissions p;
  p.Publish = rp->Import;
  p.Subscribe = rp->Export;
  c.setPermissions(&p);
}

// Appends one RS+ or RS- line.
void appendSubLine(std::string& buf, bool plus, std::string_view acc, std::string_view subject,
                   std::string_view queue, bool isQueue, int32_t weight) {
  buf += plus ? "RS+ " : "RS- ";
  buf += acc;
  buf += ' ';
  buf += subject;
  if (isQueue) {
    buf += ' ';
    buf += queue;
    // Only RS+ for a queue carries a weight, as in "RS+ A foo q 3". RS- stops after the queue
    // name, since parseUnsubProto refuses a fourth field.
    if (plus && weight >= 1) {
      buf += ' ';
      buf += std::to_string(weight);
    }
  }
  buf += "\r\n";
}

}  // namespace

// ---------------------------------------------------------------- helpers

bool isLinkSpace(char b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; }

// Splits at runs of spaces, tabs, CR and LF; false beyond `max` fields.
bool splitLinkFields(std::string_view arg, std::vector<std::string_view>& out, size_t max) {
  // The fields are views into `arg`, not copies. They are valid only while its buffer is, and the
  // parsers below subtract arg.data() from them to find where a field ends.
  out.clear();
  size_t i = 0;
  while (i < arg.size()) {
    while (i < arg.size() && isLinkSpace(arg[i])) i++;
    size_t st = i;
    while (i < arg.size() && !isLinkSpace(arg[i])) i++;
    if (i > st) {
      // Tested before the push, so exactly `max` fields still pass, also with blanks after the
      // last one.
      if (out.size() == max) return false;
      out.push_back(arg.substr(st, i - st));
    }
  }
  return true;
}

std::string joinLinkFields(const std::vector<std::string_view>& f) {
  std::string s = "[";
  for (size_t i = 0; i < f.size(); ++i) {
    if (i) s += ' ';
    s += f[i];
  }
  return s + "]";
}

// Short name for a server ID: each of the first six SHA-256 bytes picks one of 62 digits, so a
// byte of 65 gives index 3, the character '3'. The same ID gives the same hash on every server.
// Two IDs could share one, which is why removeRoute checks whose entry it erases.
std::string getHash(std::string_view text) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out(6, '0');
  for (int i = 0; i < 6; ++i) out[i] = kDigits[d[i] % 62];
  return out;
}

// Gives -1 for an empty text or one with any character that is not a digit, so "+3" and "-3" are
// both -1.
int32_t parseQueueWeight(std::string_view w) {
  if (w.empty()) return -1;
  int64_t n = 0;
  for (char ch : w) {
    if (ch < '0' || ch > '9') return -1;
    n = n * 10 + (ch - '0');
    if (n > kMaxQueueWeight) n = kMaxQueueWeight;  // stays bounded however long
  }
  return static_cast<int32_t>(n);
}

// Accepts "account subject" or "account subject queue weight"; three fields are refused because a
// queue must come with its weight. The key is the part without the weight: "A foo q 3" is stored
// as "A foo q", the very text a later "RS- A foo q" carries.
base::Result<RemoteSubArgs> parseRemoteSubArgs(std::string_view arg) {
  std::vector<std::string_view> f;
  bool ok = splitLinkFields(arg, f, 4);
  if (!ok || (f.size() != 2 && f.size() != 4))
    return base::Unexpected(base::Error::New(fmt::format("processRemoteSub Parse Error: '{}'", arg)));
  RemoteSubArgs a;
  a.account = f[0];
  a.subject = f[1];
  a.key = arg;
  if (f.size() == 4) {
    a.isQueue = true;
    a.queue = f[2];
    a.weight = parseQueueWeight(f[3]);
    // The key ends where the weight field begins.
    size_t end = static_cast<size_t>(f[3].data() - arg.data());
    while (end > 0 && isLinkSpace(arg[end - 1])) end--;
    // The key is a slice of the original text, so blanks between its fields are kept as sent. The
    // later RS- has to use the same spacing to be found.
    a.key = arg.substr(0, end);
  } else {
    size_t end = static_cast<size_t>(f[1].data() - arg.data()) + f[1].size();
    a.key = arg.substr(0, end);
  }
  return a;
}

// Checks the shape and yields the account name. The subscription itself is looked up by the caller
// with the unparsed argument.
base::Result<RemoteUnsubArgs> parseUnsubProto(std::string_view arg) {
  std::vector<std::string_view> f;
  bool ok = splitLinkFields(arg, f, 3);
  if (!ok || (f.size() != 2 && f.size() != 3))
    return base::Unexpected(base::Error::New(fmt::format("parse error: '{}'", arg)));
  RemoteUnsubArgs a;
  a.account = f[0];
  a.subject = f[1];
  if (f.size() == 3) a.queue = f[2];
  return a;
}

// The fields after a routed or leaf message's subject: an optional reply,
// or "+" reply queues... / "|" queues..., then the size. `at` is the index of
// the first of them; `op` names the caller in the error texts.
base::Error parseLinkMsgTail(const std::vector<std::string_view>& f, size_t at, std::string_view op, PubArg& pa) {
  // Counts the fields from `at` on, with the size among them. The caller must ensure at least one
  // is there. One field means just a size: "A foo 5" has no reply, "A foo r 5" has reply r, "A foo
  // + r q1 5" has reply r and queue q1, "A foo | q1 5" has queue q1 alone.
  const size_t n = f.size() - at;
  if (n == 2) {
    pa.reply = f[at];
  } else if (n >= 3) {
    if (f[at] == "+") {
      pa.reply = f[at + 1];
      // Stopping one short of the end keeps the size field out of the queue names.
      for (size_t i = at + 2; i + 1 < f.size(); ++i) pa.queues.push_back(f[i]);
    } else if (f[at] == "|") {
      for (size_t i = at + 1; i + 1 < f.size(); ++i) pa.queues.push_back(f[i]);
    } else {
      // Cleared on each error, so that no half-filled arguments stay behind on the connection.
      pa.clear();
      return base::Error::New(fmt::format("{} Bad or Missing Reply Indicator: '{}'", op, f[at]));
    }
  }
  pa.szb = f.back();
  pa.size = parseSize(pa.szb);
  if (pa.size < 0) {
    pa.clear();
    return base::Error::New(fmt::format("{} Bad or Missing Size: '{}'", op, joinLinkFields(f)));
  }
  return {};
}

// Fills `pa` with views into `arg`, which must therefore stay in place until the message that
// follows has been handled.
base::Error parseRoutedMsgArgs(std::string_view arg, PubArg& pa) {
  std::vector<std::string_view> f;
  if (!splitLinkFields(arg, f, kMaxRouteFields))
    return base::Error::New(fmt::format("processRoutedMsgArgs Parse Error: '{}'", arg));
  pa.clear();
  // Account, subject and size are the least a routed message has; this also guarantees
  // parseLinkMsgTail a field to read as the size.
  if (f.size() < 3) return base::Error::New(fmt::format("processRoutedMsgArgs Parse Error: '{}'", joinLinkFields(f)));
  pa.arg = arg;
  pa.account = f[0];
  pa.subject = f[1];
  if (auto err = parseLinkMsgTail(f, 2, "processRoutedMsgArgs", pa)) return err;
  // The cache key runs from the start of the argument to the end of the subject, for example "A
  // foo". The account belongs in it because one subject can match different subscriptions in
  // different accounts.
  size_t keyEnd = static_cast<size_t>(pa.subject.data() - arg.data()) + pa.subject.size();
  pa.pacache = arg.substr(0, keyEnd);
  return {};
}

// A `max` of zero or less turns the limit off.
base::Error processLinkMsgArgs(Client& c, std::string_view arg, int32_t max) {
  if (auto err = parseRoutedMsgArgs(arg, c.pa)) return err;
  // A link carries no more than a client may publish.
  if (max > 0 && c.pa.size > max) {
    // Copied first, since the violation is reported after pa has been cleared.
    int64_t sz = c.pa.size;
    c.pa.clear();
    c.maxPayloadViolation(sz, max);
    return ErrMaxPayload;
  }
  return {};
}

// Reads a peer's INFO leniently: a field that is missing or of the wrong type keeps its default,
// and unknown fields are ignored. The only failure is text that is no JSON object. Parsing runs
// with exceptions off, so bad text arrives here as a discarded value rather than a throw.
base::Result<Info> parseInfoJSON(std::string_view arg) {
  auto j = nlohmann::json::parse(arg.begin(), arg.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Unexpected(base::Error::New("invalid INFO: malformed JSON object"));
  Info in;
  auto str = [&](const char* k, std::string& dst) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) dst = it->get<std::string>();
  };
  auto boolean = [&](const char* k, bool& dst) {
    if (auto it = j.find(k); it != j.end() && it->is_boolean()) dst = it->get<bool>();
  };
  // Missing and non-integer values both give 0, so a caller cannot tell them from a real 0.
  auto integer = [&](const char* k) -> int64_t {
    if (auto it = j.find(k); it != j.end() && it->is_number_integer()) return it->get<int64_t>();
    return 0;
  };
  auto list = [&](const char* k, std::vector<std::string>& dst) {
    if (auto it = j.find(k); it != j.end() && it->is_array())
      for (auto& e : *it)
        if (e.is_string()) dst.push_back(e.get<std::string>());
  };
  // Keeps three cases apart: no object gives null (no restriction), a missing side leaves that
  // side unset, and an empty "allow" array sets an empty list, which lets PermTester allow
  // nothing.
  auto perm = [&](const char* k) -> std::shared_ptr<SubjectPermissionList> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_object()) return nullptr;
    auto p = std::make_shared<SubjectPermissionList>();
    for (const char* side : {"allow", "deny"}) {
      auto s = it->find(side);
      if (s == it->end() || !s->is_array()) continue;
      std::vector<std::string> v;
      for (auto& e : *s)
        if (e.is_string()) v.push_back(e.get<std::string>());
      (side[0] == 'a' ? p->Allow : p->Deny) = std::move(v);
    }
    return p;
  };
  str("server_id", in.ID);
  str("server_name", in.Name);
  str("version", in.Version);
  in.Proto = static_cast<int>(std::clamp<int64_t>(integer("proto"), INT32_MIN, INT32_MAX));
  str("host", in.Host);
  // Clamped while still 64 bits wide, so that narrowing cannot wrap: a port of 70000 becomes 65535
  // and not 4464.
  in.Port = static_cast<int>(std::clamp<int64_t>(integer("port"), -1, 65535));
  boolean("auth_required", in.AuthRequired);
  boolean("tls_required", in.TLSRequired);
  boolean("tls_verify", in.TLSVerify);
  in.MaxPayload = static_cast<int32_t>(std::clamp<int64_t>(integer("max_payload"), INT32_MIN, INT32_MAX));
  str("ip", in.IP);
  str("nonce", in.Nonce);
  str("cluster", in.Cluster);
  list("connect_urls", in.ClientConnectURLs);
  in.Import = perm("import");
  in.Export = perm("export");
  str("gateway", in.Gateway);
  list("gateway_urls", in.GatewayURLs);
  str("gateway_url", in.GatewayURL);
  list("leafnode_urls", in.LeafNodeURLs);
  in.GatewayCmd = static_cast<uint8_t>(std::clamp<int64_t>(integer("gateway_cmd"), 0, 255));
  // A payload that is not valid Base64 is dropped without failing the rest of the INFO.
  std::string payload;
  str("gateway_cmd_payload", payload);
  if (!payload.empty())
    if (auto d = nkeys::Base64Decode(payload, false)) in.GatewayCmdPayload = *d;
  boolean("gateway_nrp", in.GatewayNRP);
  return in;
}

// ---------------------------------------------------------------- protocol handlers

namespace {

// Connects the protocol parser's link callbacks to the server for routes. createRoute gives the
// same object to every route, so nothing that belongs to one connection may be kept here; that
// state lives in the Client and its Route.
class RouteLinks : public LinkHandlers {
 public:
  explicit RouteLinks(Server* s) : s_(s) {}

  base::Error processRemoteSub(Client* c, std::string_view arg) override;
  base::Error processRemoteUnsub(Client* c, std::string_view arg) override;
  base::Error processRoutedMsgArgs(Client* c, std::string_view arg) override;
  void processInboundRoutedMsg(Client* c, std::string_view msg) override;
  base::Error processLinkConnect(Client* c, std::string_view arg) override {
    return s_->processRouteConnect(*c, arg);
  }
  base::Error processLinkInfo(Client* c, std::string_view arg) override {
    auto in = parseInfoJSON(arg);
    if (!in) return in.error();
    s_->processRouteInfo(*c, std::move(*in));
    return {};
  }

 private:
  // Not owned: the server has to outlive this object.
  Server* s_;
};

// A route's interest counts only once the peer is known: lines that come
// before its INFO are dropped.
bool routeRegistered(Client& c) { return (c.flags & infoSeen) && c.route; }

// Handles RS+: finds the account, records the subscription on the connection and in the account's
// sublist, then tells gateways and leaf connections. An unknown account is created when new
// accounts are allowed; otherwise the line is skipped without an error. Gateways and leaf
// connections are told after c->mu is released.
base::Error RouteLinks::processRemoteSub(Client* c, std::string_view arg) {
  c->in.subs++;
  auto a = parseRemoteSubArgs(arg);
  if (!a) return a.error();
  std::string accName(a->account);
  std::shared_ptr<Account> acc;
  if (auto r = s_->lookupAccount(accName)) {
    acc = *r;
  } else if (s_->NewAccountsAllowed()) {
    acc = s_->lookupOrRegisterAccount(accName).first;
  } else {
    c->Debugf(fmt::format("Unknown account {} for subject {}", base::Quote(accName), base::Quote(a->subject)));
    return {};
  }
  if (!acc || !acc->sl) return {};
  bool invalid = false;
  base::Error ierr;
  SubPtr added;
  {
    std::lock_guard lk(c->mu);
    // Checked under the lock that removeRemoteSubs takes to empty c->subs. A record added for a
    // closed connection after that would stay in the account's sublist with nobody left to remove
    // it.
    if (c->isClosed() || !routeRegistered(*c)) return {};
    if (!c->canSubscribe(a->subject)) {
      c->Debugf(fmt::format("Can not export {}, ignoring remote subscription request", base::Quote(a->subject)));
      return {};
    }
    // A repeated RS+ adds no second record. For a queue it is a weight update, passed on to the
    // sublist; for a plain subject it changes nothing. `added` stays empty in both cases, so the
    // interest counted elsewhere does not grow.
    if (auto it = c->subs.find(a->key); it != c->subs.end()) {
      if (a->isQueue) {
        it->second->qw.store(a->weight, std::memory_order_relaxed);
        acc->sl->UpdateRemoteQSub(it->second);
      }
    } else {
      auto sub = std::make_shared<Subscription>();
      sub->client = c->shared_from_this();
      sub->subject.assign(a->subject);
      sub->hasQueue = a->isQueue;
      sub->queue.assign(a->queue);
      // The sid is the map key as well, so the erase after a failed insert and the lookup for RS-
      // use the same text.
      sub->sid.assign(a->key);
      sub->qw.store(a->isQueue ? a->weight : 1, std::memory_order_relaxed);
      c->subs.emplace(sub->sid, sub);
      if ((ierr = acc->sl->Insert(sub))) {
        // Taken back so that c->subs never lists a subscription the sublist refused.
        c->subs.erase(sub->sid);
        invalid = true;
      } else {
        added = sub;
      }
    }
  }
  if (added) s_->GatewayUpdateSubInterest(accName, added, 1);
  if (invalid) {
    c->Errorf("Could not insert subscription: " + ierr.Text());
    c->sendErr("Invalid Subscription");
    return {};
  }
  // Leaf connections count each route's record once: a weight update
  // changes nothing there.
  if (added) s_->updateLeafNodes(acc.get(), added, 1);
  if (c->opts.Verbose) c->sendOK();
  return {};
}

// Handles RS-, undoing what processRemoteSub did. A line for a subscription the connection does
// not hold changes nothing and is no error.
base::Error RouteLinks::processRemoteUnsub(Client* c, std::string_view arg) {
  c->in.subs++;
  auto a = parseUnsubProto(arg);
  if (!a) return base::Error::New("processRemoteUnsub " + a.error().Text());
  auto r = s_->lookupAccount(std::string(a->account));
  if (!r || !(*r)->sl) {
    c->Debugf(fmt::format("Unknown account {} for subject {}", base::Quote(a->account), base::Quote(a->subject)));
    return {};
  }
  auto acc = *r;
  SubPtr removed;
  {
    std::lock_guard lk(c->mu);
    if (c->isClosed()) return {};
    // The whole argument is the key: parseRemoteSubArgs left the weight out of it so that both
    // lines agree.
    if (auto it = c->subs.find(arg); it != c->subs.end()) {
      removed = it->second;
      c->subs.erase(it);
    }
  }
  if (removed) {
    // Marked closed before the removal, because cached match results may still hold the
    // subscription; the pruning in processInboundRoutedMsg looks for this mark.
    removed->closed.store(1);
    // The gateway count goes down only when the sublist really held the subscription.
    if (!acc->sl->Remove(removed)) s_->GatewayUpdateSubInterest(acc->Name, removed, -1);
    s_->updateLeafNodes(acc.get(), removed, -1);
  }
  if (c->opts.Verbose) c->sendOK();
  return {};
}

base::Error RouteLinks::processRoutedMsgArgs(Client* c, std::string_view arg) {
  return processLinkMsgArgs(*c, arg, s_->getOpts()->MaxPayload);
}

// Delivers one RMSG whose arguments processRoutedMsgArgs left in c->pa. A gateway reply is dealt
// with first and ends the work; otherwise the match comes from this route's cache or from the
// account's sublist. The cache is used without a lock because it belongs to the route's read task.
void RouteLinks::processInboundRoutedMsg(Client* c, std::string_view msg) {
  c->in.msgs++;
  // The message ends in CR LF, which is not counted as payload.
  c->in.bytes += static_cast<int32_t>(msg.size() - 2);
  if (c->opts.Verbose) c->sendOK();
  Route* rt = c->route.get();  // set before the read task starts, never replaced
  if (!rt) return;
  if (s_->gateway->handleGatewayReply(*c, msg)) return;
  auto& cache = rt->pacache;
  // Every 5 minutes the entries that hold a closed subscription go: they
  // would keep its connection alive until their subject came again.
  if (auto now = base::Now(); now - rt->lastPrune >= std::chrono::minutes(5)) {
    rt->lastPrune = now;
    // Checks both plain and queue subscriptions; one closed entry is enough to drop the whole
    // cached result, which is simply matched again when next needed.
    std::erase_if(cache, [](const auto& e) {
      auto closed = [](const SubPtr& s) { return s->closed.load() == 1; };
      if (!e.second.r) return false;
      if (std::any_of(e.second.r->psubs.begin(), e.second.r->psubs.end(), closed)) return true;
      for (auto& g : e.second.r->qsubs)
        if (std::any_of(g.begin(), g.end(), closed)) return true;
      return false;
    });
  }
  std::shared_ptr<Account> acc;
  ResultPtr r;
  // A cached result counts only while the account's sublist has the generation stored with it;
  // after any change of generation the subject is looked up and matched anew.
  if (auto it = cache.find(c->pa.pacache); it != cache.end()) {
    if (it->second.acc && it->second.acc->sl && it->second.acc->sl->GenID() == it->second.genid) {
      acc = it->second.acc;
      r = it->second.r;
    }
  }
  if (!r) {
    if (!acc) {
      auto ar = s_->lookupAccount(std::string(c->pa.account));
      if (!ar || !(*ar)->sl) {
        c->Debugf(fmt::format("Unknown account {} for routed message on subject: {}", base::Quote(c->pa.account),
                              base::Quote(c->pa.subject)));
        return;
      }
      acc = *ar;
    }
    // The generation must be read before the match. If the sublist changes between the two, the
    // entry carries an old number and is refused next time; read afterwards, the new number would
    // vouch for an outdated result.
    uint64_t gen = acc->sl->GenID();
    r = acc->sl->Match(c->pa.subject);
    // At 4096 entries, 2048 go in the container's own order, not by age. This bounds what a peer
    // that sends on ever new subjects can make the route hold.
    if (cache.size() >= kPACacheMax) {
      size_t n = 0;
      for (auto it = cache.begin(); it != cache.end() && n < kPACacheMax / 2;) {
        it = cache.erase(it);
        n++;
      }
    }
    cache[std::string(c->pa.pacache)] = Route::CacheEntry{acc, r, gen};
  }
  // Requests and responses that cross accounts here through service imports.
  if (acc->hasSvcImports.load(std::memory_order_relaxed)) c->checkForImportServices(*acc, msg);
  if (!r->empty()) c->processMsgResults(acc.get(), r, msg, c->pa.subject, c->pa.reply, 0);
}

}  // namespace

// RouteLinks is local to this file, so the server obtains it through this function.
std::shared_ptr<LinkHandlers> newRouteLinks(Server* s) { return std::make_shared<RouteLinks>(s); }

// ---------------------------------------------------------------- listener and dialling

void Server::StartRouting(base::Chan<base::Unit> clientListenReady) {
  {
    // Waits for the client listener or for shutdown. Select returns the position in the list, so 1
    // means quitCh.
    base::Chan<base::Unit>::RecvCase rc(clientListenReady);
    base::Chan<base::Unit>::RecvCase qc(quitCh);
    if (base::Select({&rc, &qc}, {}) == 1) return;
  }
  // Passed to the accept loop, which signals it once the listener is published, so that dialling
  // does not start before the route INFO has its address.
  auto ready = base::MakeChan<base::Unit>(0);
  if (!startGoRoutine([this, ready] { routeAcceptLoop(ready); })) return;
  {
    base::Chan<base::Unit>::RecvCase rc(ready);
    base::Chan<base::Unit>::RecvCase qc(quitCh);
    if (base::Select({&rc, &qc}, {}) == 1) return;
  }
  // The ready signal alone does not prove success: routeAcceptLoop can return before it sets
  // routeListener, so the listener itself is looked at, under mu.
  bool listening;
  {
    std::lock_guard<base::Mutex> g(mu);
    listening = routeListener != nullptr;
  }
  // Without a route listener this server could not be dialled back and its
  // INFO would carry no address: it stays out of the cluster.
  if (!listening) return;
  solicitRoutes(getOpts()->Routes);
}

// Opens the route listener, fills in the INFO that each route is sent, then accepts until the
// server stops. The INFO is complete before routeListener is set and `ready` is signalled.
void Server::routeAcceptLoop(base::Chan<base::Unit> ready) {
  ReadyCloser closeReady(ready);
  auto o = getOpts();
  auto bl = listenOnPort(o->Cluster.Host, o->Cluster.Port);
  if (!bl) {
    Fatalf("Error listening on router port: %d - %s", o->Cluster.Port, bl.error());
    return;
  }
  net::ListenerPtr ln = bl->l;
  int bound = bl->port;
  Noticef("Listening for route connections on %s", net::JoinHostPort(o->Cluster.Host, bound));
  {
    std::unique_lock<base::Mutex> g(mu);
    // A shutdown that ran before routeListener was set could not have closed this listener, so it
    // is closed here.
    if (shutdown) {
      g.unlock();
      ln->Close();
      return;
    }
    // With a port chosen by the system, the real one is written back before the INFO is built;
    // otherwise peers would be given a port they cannot dial.
    if (o->Cluster.Port == kRandomPort || o->Cluster.Port == 0) o->Cluster.Port = bound;
    routeInfo = Info{};
    routeInfo.ID = info.ID;
    routeInfo.Name = info.Name;
    routeInfo.Version = info.Version;
    routeInfo.RuntimeVersion = info.RuntimeVersion;
    routeInfo.Proto = 2;
    routeInfo.TLSRequired = o->Cluster.TLSConfig != nullptr;
    routeInfo.TLSVerify = routeInfo.TLSRequired;
    routeInfo.MaxPayload = info.MaxPayload;
    if (!o->Cluster.NoAdvertise) routeInfo.ClientConnectURLs = clientConnectURLs;
    if (!o->LeafNode.NoAdvertise && !leafNodeInfo.IP.empty()) routeInfo.LeafNodeURLs = {leafNodeInfo.IP};
    routeInfo.AuthRequired = !o->Cluster.Username.empty();
    routeInfo.GatewayURL = gateway->getGatewayURL();
    if (o->Cluster.Permissions) {
      routeInfo.Import = permList(o->Cluster.Permissions->Import);
      routeInfo.Export = permList(o->Cluster.Permissions->Export);
    }
    if (Error e = setRouteInfoHostPortAndIP()) {
      g.unlock();
      Fatalf("Error setting route INFO with Cluster.Advertise value of %s, err=%s", o->Cluster.Advertise, e);
      ln->Close();
      return;
    }
    routeListener = ln;
    // The insert succeeds only the first time for "cluster", which keeps the warning from being
    // repeated.
    if (o->Cluster.Username.empty() && !o->CustomRouterAuthentication && warnedOpenPorts_.insert("cluster").second)
      Warnf("Cluster port %d admits every route: no cluster user is configured", bound);
  }
  closeReady();

  // Wait after a failed accept: acceptError takes the current value and returns the next one, and
  // a successful accept sets it back to 10 ms.
  Duration delay = std::chrono::milliseconds(10);
  while (isRunning()) {
    auto r = ln->Accept();
    if (!r) {
      if (!isRunning()) break;
      delay = acceptError("Route", r.error(), delay);
      continue;
    }
    delay = std::chrono::milliseconds(10);
    net::ConnPtr conn = *r;
    // Each connection is set up in its own task, so a slow TLS handshake does not hold up the
    // others. If no task can be started, nobody else would close the connection.
    if (!startGoRoutine([this, conn] { createRoute(conn, std::nullopt); })) conn->Close();
  }
  Debugf("Router accept loop exiting..");
  done.Send(true);
}

// The caller holds mu, which guards routeInfo. The advertised address wins over the one listened
// on, and the cluster port stands in when Advertise names none.
Error Server::setRouteInfoHostPortAndIP() {
  auto o = getOpts();
  if (!o->Cluster.Advertise.empty()) {
    auto hp = parseHostPort(o->Cluster.Advertise, o->Cluster.Port);
    if (!hp) return hp.error();
    routeInfo.Host = hp->host;
    routeInfo.Port = hp->port;
    routeInfo.IP = routeURLText(hp->host, hp->port);
  } else {
    routeInfo.Host = o->Cluster.Host;
    routeInfo.Port = o->Cluster.Port;
    // Left empty on purpose of the exchange: a peer that gets no IP fills it in from the address
    // it sees, in processRouteInfo, before passing the INFO on.
    routeInfo.IP.clear();
  }
  generateRouteInfoJSON();
  return {};
}

// Needs mu held. Every call makes a new nonce, and createRoute calls it for each connection, so
// two peers are not given the same INFO text.
void Server::generateRouteInfoJSON() {
  routeInfo.Nonce = generateNonce();
  routeInfoJSON = "INFO " + routeInfo.ToJSON() + " \r\n";
}

// One task per URL, so that a peer that cannot be reached does not delay the rest. The task gets
// its own copy because the list may be gone by the time it runs.
void Server::solicitRoutes(const std::vector<URL>& urls) {
  for (const auto& u : urls) {
    URL copy = u;
    startGoRoutine([this, copy] { connectToRoute(copy, true, true); });
  }
}

// Tells whether the current options still list the URL, so that redialling ends when a route is
// taken out of them.
bool Server::routeStillValid(const URL& u) {
  auto o = getOpts();
  for (const auto& r : o->Routes)
    if (r == u) return true;
  return false;
}

// Dials until a connection is made, the server stops or the tries are used up. With `tryForEver`,
// meant for configured routes, the number of tries is unlimited but the URL must remain in the
// options. It blocks throughout, so callers run it in a task.
void Server::connectToRoute(const URL& u, bool tryForEver, bool firstConnect) {
  auto o = getOpts();
  // Made now, not between the peer's INFO and its handshake timeout; an
  // error is reported by the handshake that needs the context.
  if (auto tls = o->Cluster.TLSConfig) (void)base::Blocking([&] { return routeTLSCtx_.get(tls); });
  int attempts = 0;
  while (isRunning()) {
    if (tryForEver && !routeStillValid(u)) return;
    Debugf("Trying to connect to route on %s", u.Host);
    auto conn = net::DialTCP(u.Host, base::DeadlineIn(1s));
    if (conn) {
      // Asked again because the options may have changed during the dial, which can take up to a
      // second.
      if (tryForEver && !routeStillValid(u)) {
        (*conn)->Close();
        return;
      }
      createRoute(*conn, u);
      return;
    }
    attempts++;
    if (shouldReportConnectErr(firstConnect, attempts))
      Errorf("Error trying to connect to route (attempt %d): %s", attempts, conn.error());
    else
      Debugf("Error trying to connect to route (attempt %d): %s", attempts, conn.error());
    // ConnectRetries counts the tries after the first: with 0 one failed dial ends it, with 2 the
    // third failure does (3 > 2).
    if (!tryForEver && (o->Cluster.ConnectRetries <= 0 || attempts > o->Cluster.ConnectRetries)) return;
    base::Chan<TimePoint> t = base::After(1s);
    base::Chan<TimePoint>::RecvCase tc(t);
    base::Chan<base::Unit>::RecvCase qc(quitCh);
    if (base::Select({&tc, &qc}, {}) == 1) return;
  }
}

// Redials after a lost route. The random 0 to 99 ms keeps servers that lost each other from
// redialling in step; a configured route waits a further second, 1000 to 1099 ms in all, and is
// then tried for ever.
void Server::reConnectToRoute(const URL& u, int rtype) {
  thread_local std::mt19937_64 rng(static_cast<uint64_t>(base::Now().time_since_epoch().count()));
  Duration d = std::chrono::milliseconds(rng() % 100);
  if (rtype == Explicit) d += 1s;
  base::Chan<TimePoint> t = base::After(d);
  base::Chan<TimePoint>::RecvCase tc(t);
  base::Chan<base::Unit>::RecvCase qc(quitCh);
  if (base::Select({&tc, &qc}, {}) == 1) return;
  connectToRoute(u, rtype == Explicit, false);
}

// Replaces c.nc with a TLS connection over it and completes the handshake, as client or server.
// Call it without c.mu held, before the read task starts. On false the connection is already
// closed and torn down and must not be used further; `failure`, when given, then holds the error
// if the handshake itself failed.
bool linkTLSHandshake(Client& c, const base::Result<SSLCtxPtr>& ctx, bool client, const std::string& serverName,
                      double timeoutSeconds, std::string_view kind, Error* failure) {
  std::shared_ptr<base::tls::Conn> tc;
  net::ConnPtr raw;
  if (ctx) {
    std::lock_guard<base::Mutex> g(c.mu);
    raw = c.nc;
    // The socket is null when the connection was closed in the meantime; no handshake is tried and
    // the default error below is reported.
    if (raw) {
      c.Debugf(fmt::format("Starting TLS {} {} handshake", kind, client ? "client" : "server"));
      tc = client ? base::tls::Conn::Client(raw, ctx->get(), serverName) : base::tls::Conn::Server(raw, ctx->get());
      c.nc = tc;
      c.isTLS = true;
    }
  }
  Error herr = ctx ? Error::New("tls: connection closed") : ctx.error();
  if (tc) {
    // Set on the raw socket, so that a peer that stays silent ends the handshake with a time-out
    // instead of blocking it.
    raw->SetReadDeadline(base::DeadlineIn(seconds(timeoutSeconds)));
    herr = tc->Handshake();
  }
  if (herr) {
    if (failure) *failure = herr;
    if (herr.Timeout())
      c.Errorf("TLS handshake timeout");
    else
      c.Errorf(fmt::format("TLS {} handshake error: {}", kind, herr.Text()));
    c.sendErr("Secure Connection - TLS Required");
    c.closeConnection(TLSHandshakeFailure);
    c.teardownConn();
    return false;
  }
  // Without this the handshake's deadline would also cut off ordinary reads later on.
  raw->SetReadDeadline(base::kNoDeadline);
  bool closed;
  {
    std::lock_guard<base::Mutex> g(c.mu);
    c.flags |= tlsHandshakeDone;
    closed = c.isClosed();
  }
  if (closed) {  // the teardown takes the connection's mutex itself
    c.teardownConn();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- creation and handshake

std::shared_ptr<Client> Server::createRoute(net::ConnPtr conn, std::optional<URL> url) {
  // Sets up both kinds of route: `url` is given for a connection this server dialled and empty for
  // an accepted one. A null return means the connection has already been closed. Registration does
  // not happen here but when the peer's INFO reaches processRouteInfo.
  auto o = getOpts();
  auto rt = std::make_shared<Route>();
  rt->didSolicit = url.has_value();
  if (url) {
    // An address learnt from another server but also configured here counts as Explicit, so it is
    // redialled without limit like the configured ones.
    std::string hp = lowerHostPort(url->Host);
    for (const auto& r : o->Routes)
      if (lowerHostPort(r.Host) == hp) rt->routeType = Explicit;
  }
  auto c = std::make_shared<Client>(this, conn, ROUTER);
  c->mpay = -1;
  c->msubs = -1;
  c->links = routeLinks.get();
  // A peer asks for +OK only through its CONNECT; a dialled route gets none.
  c->opts.Verbose = false;
  c->opts.Pedantic = false;

  std::string infoJSON;
  bool authRequired, tlsRequired;
  {
    std::lock_guard<base::Mutex> g(mu);
    // Made afresh for this connection's nonce and copied while mu is held, since the next
    // connection overwrites routeInfoJSON.
    generateRouteInfoJSON();
    infoJSON = routeInfoJSON;
    authRequired = routeInfo.AuthRequired;
    tlsRequired = routeInfo.TLSRequired;
  }
  {
    std::lock_guard<base::Mutex> g(c->mu);
    c->route = rt;
    c->initClient();
    // A dialled route keeps the URL it was reached by; for an accepted one processRouteInfo builds
    // it from the peer's INFO.
    if (url)
      rt->url = *url;
    else
      c->flags |= connectExpected;
  }

  if (tlsRequired) {
    auto ctx = url ? routeTLSCtx_.get(o->Cluster.TLSConfig) : o->Cluster.TLSConfig->NewServerContext();
    if (!linkTLSHandshake(*c, ctx, url.has_value(), url ? url->Hostname() : "", o->Cluster.TLSTimeout, "route"))
      return nullptr;
  }

  {
    std::lock_guard<base::Mutex> g(c->mu);
    // An accepted route gets its permissions when its CONNECT arrives. The dialling side receives
    // no CONNECT, so they are set here.
    if (url) setRoutePermissions(*c, o->Cluster.Permissions);
    c->setFirstPingTimer();
  }
  // Keeps track of the connection until addRoute moves it to `routes`. A refusal means the server
  // is shutting down, hence no reconnect.
  if (!addToTempClients(c->cid, c)) {
    c->setNoReconnect();
    c->closeConnection(ServerShutdown);
    c->teardownConn();
    return nullptr;
  }
  {
    std::lock_guard<base::Mutex> g(c->mu);
    // Every accepted route must send its CONNECT first, within the
    // authentication time-out, whether or not credentials are required.
    (void)authRequired;
    if (!url) c->setAuthTimer(seconds(o->Cluster.AuthTimeout));
  }
  // CONNECT and INFO are queued before the read task starts: the peer's
  // INFO may be read at once, and what its registration sends (this
  // server's interest) must not reach the peer ahead of the CONNECT.
  {
    std::unique_lock<base::Mutex> g(c->mu);
    if (url) {
      nlohmann::ordered_json cj;
      cj["echo"] = true;
      cj["verbose"] = false;
      cj["pedantic"] = false;
      if (!url->Username.empty()) cj["user"] = url->Username;
      if (!url->Password.empty()) cj["pass"] = url->Password;
      cj["tls_required"] = tlsRequired;
      // The peer stores this name as remoteID and compares it with the ID in the INFO that
      // follows: equal means the INFO describes this server itself, different means it is about
      // another one.
      cj["name"] = publicKey;
      // By default dump throws on invalid UTF-8, which a configured user or password could
      // contain; here such bytes are replaced.
      c->enqueueProto("CONNECT " + cj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\r\n");
      c->Debugf("Route connect msg sent");
    }
    c->enqueueProto(infoJSON);
  }
  if (!startGoRoutine([c] { c->readLoop(); })) {
    c->setNoReconnect();
    c->closeConnection(ServerShutdown);
    c->teardownConn();
    return nullptr;
  }
  // Unlike the failures above, this one does not call teardownConn: the read task is already
  // running on the connection.
  if (!startGoRoutine([c] { c->writeLoop(); })) {
    c->setNoReconnect();
    c->closeConnection(ServerShutdown);
    return nullptr;
  }
  if (tlsRequired) logTLSHandshakeComplete(*c);
  c->Noticef("Route connection created");
  return c;
}

// Turns away whatever does not belong on this port. A language in the options marks an ordinary
// client, and a "gateway" field marks a gateway; both are sent an error and closed. Malformed JSON
// is only returned as an error. `port` and `gwPort` serve the message texts alone.
Error checkLinkConnect(Client& c, std::string_view arg, std::string_view port, std::string_view gwPort) {
  std::string lang;
  {
    std::lock_guard<base::Mutex> g(c.mu);
    lang = c.opts.Lang;
  }
  if (!lang.empty()) {
    std::string text = fmt::format("attempted to connect to {}", port);
    c.sendErrAndErr(text);
    c.closeConnection(IncorrectPort);
    return Error::New(text);
  }
  auto j = nlohmann::json::parse(arg.begin(), arg.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("invalid CONNECT: malformed JSON object");
  std::string gw;
  if (auto it = j.find("gateway"); it != j.end() && it->is_string()) gw = it->get<std::string>();
  if (!gw.empty()) {
    c.sendErrAndErr(fmt::format("Rejecting connection from gateway {} on the {}", base::Quote(gw), gwPort));
    c.closeConnection(WrongGateway);
    return Error::New("wrong gateway");
  }
  return {};
}

// The accepting side's half of the handshake: notes the ID the peer claims, which processRouteInfo
// then compares with its INFO, and applies the cluster permissions.
Error Server::processRouteConnect(Client& c, std::string_view arg) {
  if (Error e = checkLinkConnect(c, arg, "route port", "Route port")) return e;
  auto o = getOpts();
  std::lock_guard<base::Mutex> g(c.mu);
  if (c.route) c.route->remoteID = c.opts.Name;
  setRoutePermissions(c, o->Cluster.Permissions);
  return {};
}

namespace {

// A tester of one side of a peer's permissions: true when the subject is
// allowed (no list: everything).
class PermTester {
 public:
  explicit PermTester(const std::shared_ptr<SubjectPermissionList>& p) {
    if (!p) return;
    if (p->Allow) allow_ = build(*p->Allow);
    if (p->Deny) deny_ = build(*p->Deny);
  }
  // A subject must match the allow list, if there is one, and must not match the deny list. With
  // allow "foo.*" and deny "foo.bar", "foo.baz" passes while "foo.bar" and "x" do not.
  bool allows(std::string_view subject) const {
    if (allow_ && allow_->Match(subject)->psubs.empty()) return false;
    if (deny_ && !deny_->Match(subject)->psubs.empty()) return false;
    return true;
  }

 private:
  // The list becomes subscriptions in a sublist, so wildcards are matched by the same code as real
  // interest. An entry that is no valid subject is left out.
  static SublistPtr build(const std::vector<std::string>& l) {
    auto sl = NewSublistNoCache();
    for (auto& e : l) {
      auto sub = std::make_shared<Subscription>();
      sub->subject = e;
      (void)sl->Insert(sub);
    }
    return sl;
  }
  SublistPtr allow_, deny_;
};

}  // namespace

// Runs with c.mu held. Announces the local interest of the global account that the peer's new
// Export list admits and its old one did not; subjects admitted both before and after were sent
// earlier and are skipped.
void Server::updateRemoteRoutePerms(Client& c, const Info& in) {
  Route* r = c.route.get();
  // Must come before peerExport is overwritten below, or both testers would see the new list.
  PermTester before(r->peerExport), after(in.Export);
  r->peerImport = in.Import;
  r->peerExport = in.Export;
  auto acc = gacc;
  if (!acc || !acc->sl) return;
  std::vector<SubPtr> local;
  local.reserve(4096);
  acc->sl->localSubs(local);
  std::string buf;
  std::set<std::string> sent;  // one line per subject and queue
  for (auto& s : local) {
    if (!after.allows(s->subject) || before.allows(s->subject)) continue;
    if (!sent.insert(s->hasQueue ? s->subject + " " + s->queue : s->subject).second) continue;
    // The peer's permissions are one side; this server's own import permission for the route must
    // allow the subject too.
    if (!c.pubAllowedFullCheck(s->subject, false)) continue;
    // A queue's weight is its count in the account's rm map, under "subject queue": three local
    // members on "foo q" are announced as 3. The account's lock is taken inside the client's, the
    // same order as in sendSubsToRoute.
    int32_t w = 1;
    if (s->hasQueue) {
      std::shared_lock<base::RWMutex> g(acc->mu);
      if (acc->rm)
        if (auto it = acc->rm->find(s->subject + " " + s->queue); it != acc->rm->end()) w = it->second;
    }
    appendSubLine(buf, true, acc->Name, s->subject, s->queue, s->hasQueue, w);
  }
  if (!buf.empty()) c.enqueueProto(buf);
}

// Sorts out the kinds of INFO a route carries: gateway news, news of a third server, and the
// peer's own. The peer's first own INFO registers the route and triggers the exchange of interest;
// later ones only update it. c.mu is released before addRoute, which takes mu first and the
// client's lock inside it.
void Server::processRouteInfo(Client& c, Info in) {
  auto o = getOpts();
  {
    std::unique_lock<base::Mutex> g(c.mu);
    Route* r = c.route.get();
    if (!r || c.isClosed()) return;
    if (!in.Gateway.empty()) {
      std::string rid = r->remoteID;
      g.unlock();
      if (GatewaysEnabled())
        gateway->processGatewayInfoFromRoute(in, rid);
      else
        Errorf("Received information about gateway %s from %s, but gateway is not configured",
               base::Quote(in.Gateway), in.ID);
      return;
    }
    // The peer is known by another ID, so this INFO was passed on for a third server. On a dialled
    // route remoteID is empty until the first INFO, which is therefore taken as the peer's own.
    if (!r->remoteID.empty() && r->remoteID != in.ID) {
      g.unlock();
      processImplicitRoute(in);
      return;
    }
    r->remoteID = in.ID;
    r->proto = in.Proto;
    // The server has reached itself, perhaps through its own entry in the route list. Suppressing
    // the reconnect keeps it from dialling itself again and again.
    if (in.ID == publicKey) {
      c.flags |= reconnectSuppressed;
      g.unlock();
      c.closeConnection(DuplicateRoute);
      return;
    }
    r->authRequired = in.AuthRequired;
    r->tlsRequired = in.TLSRequired;
    r->gatewayURL = in.GatewayURL;
    r->remoteName = in.Name;
    if (in.LeafNodeURLs.size() == 1) r->leafnodeURL = in.LeafNodeURLs[0];
    r->hash = getHash(in.ID);
    if (c.flags & infoSeen) {
      // An update of the peer's own permissions.
      updateRemoteRoutePerms(c, in);
      return;
    }
    r->peerImport = in.Import;
    r->peerExport = in.Export;
    if (!r->url) {
      auto u = ParseURL(routeURLText(in.Host, in.Port));
      // The host is checked separately because an address built from an empty host, such as
      // ":5000", may still parse.
      if (!u || u->Host.empty() || in.Host.empty()) {
        g.unlock();
        Errorf("Error parsing URL from INFO: %s\n", u ? Error::New("missing host") : u.error());
        c.closeConnection(ParseError);
        return;
      }
      r->url = *u;
    }
    // From here on routeRegistered holds, so the peer's RS+ lines are accepted, and its next INFO
    // counts as an update.
    c.flags |= infoSeen;
  }
  ClientPtr self = c.shared_from_this();
  auto [added, sendInfo] = addRoute(self, in);
  if (!added) {
    c.Debugf(fmt::format("Detected duplicate remote route {}", base::Quote(in.ID)));
    c.closeConnection(DuplicateRoute);
    return;
  }
  c.Debugf(fmt::format("Registering remote route {}", base::Quote(in.ID)));
  // Sent after registration, so that a change of interest made meanwhile also goes to this route.
  // The peer may then see a line twice, which processRemoteSub tolerates; the other order could
  // lose one.
  sendSubsToRoute(self);
  if (GatewaysEnabled()) {
    if (!in.GatewayURL.empty() && gateway->addGatewayURL(in.GatewayURL)) gateway->sendAsyncGatewayInfo();
    gateway->sendGatewayConfigsToRoute(self);
  }
  if (sendInfo) {
    // The peer gave no address of its own, so the one it connected from is joined with the port in
    // its INFO. The servers told about it need something to dial.
    if (in.IP.empty()) {
      std::lock_guard<base::Mutex> g(c.mu);
      if (c.nc && !c.host.empty())
        in.IP = routeURLText(c.host, in.Port);
      else if (c.route->url)
        in.IP = "rivu-route://" + c.route->url->Host + "/";  // never the credentials
    }
    forwardNewRouteInfoToKnownServers(in);
  }
  if (!o->Cluster.NoAdvertise && !in.ClientConnectURLs.empty())
    updateServerINFOAndSendINFOToClients(in.ClientConnectURLs, true);
}

// Compares text only: a route configured by name does not match the same server reported by IP
// address.
bool Server::hasThisRouteConfigured(const Info& in) {
  std::string hp = lowerHostPort(net::JoinHostPort(in.Host, in.Port));
  for (const auto& r : getOpts()->Routes)
    if (lowerHostPort(r.Host) == hp) return true;
  return false;
}

// Dials a server learnt from a peer, unless it is this one, is already registered or is configured
// and so dialled anyway. Two servers can still dial each other at the same moment; addRoute
// settles that.
void Server::processImplicitRoute(const Info& in) {
  auto o = getOpts();
  {
    std::lock_guard<base::Mutex> g(mu);
    if (in.ID == publicKey || remotes.count(in.ID)) return;
  }
  if (hasThisRouteConfigured(in)) return;
  auto u = ParseURL(in.IP);
  if (!u || u->Host.empty()) {
    Errorf("Error parsing URL from INFO: %s\n", u ? Error::New("missing host") : u.error());
    return;
  }
  // The address passed on carries no credentials, so this server uses its own cluster user for the
  // dial.
  if (in.AuthRequired) {
    u->Username = o->Cluster.Username;
    u->Password = o->Cluster.Password;
    u->HasUser = !u->Username.empty();
    u->HasPassword = !u->Password.empty();
  }
  URL copy = *u;
  startGoRoutine([this, copy] { connectToRoute(copy, false, true); });
}

// Tells the registered routes about a new peer, leaving out the peer itself. They handle the line
// in processImplicitRoute, since its ID differs from the sender's.
void Server::forwardNewRouteInfoToKnownServers(const Info& in) {
  std::string line = "INFO " + in.ToJSON() + "\r\n";
  std::lock_guard<base::Mutex> g(mu);
  for (auto& [id, r] : routes) {
    std::lock_guard<base::Mutex> cg(r->mu);
    if (r->route && r->route->remoteID != in.ID) r->enqueueProto(line);
  }
}

// Registers the connection as the one route to the server in.ID. The first value returned says
// whether it was added, the second whether other routes exist that should hear of it. With {false,
// false} the caller closes the connection.
std::pair<bool, bool> Server::addRoute(const ClientPtr& c, const Info& in) {
  ClientPtr existing;
  {
    std::lock_guard<base::Mutex> g(mu);
    if (!running) return {false, false};
    auto it = remotes.find(in.ID);
    if (it == remotes.end()) {
      routes[c->cid] = c;
      remotes[in.ID] = c;
      std::string hash;
      {
        std::lock_guard<base::Mutex> cg(c->mu);
        c->route->connectURLs = in.ClientConnectURLs;
        hash = c->route->hash;
      }
      {
        std::lock_guard<base::Mutex> hg(hashMu_);
        routesByHash_[hash] = c;
      }
      {
        // The connection is now tracked in `routes`, so its temporary entry goes.
        std::lock_guard<base::Mutex> gg(grMu_);
        grTmpClients_.erase(c->cid);
      }
      if (!in.LeafNodeURLs.empty() && addLeafNodeURL(in.LeafNodeURLs.front())) sendAsyncLeafNodeInfo();
      return {true, routes.size() > 1};
    }
    existing = it->second;
  }
  // The first connection registered is kept. When the newcomer was dialled
  // by this server, the kept one takes over its URL and type, so that it is
  // redialled when it drops (two servers that dialled each other at once).
  std::optional<Route> copy;
  {
    std::lock_guard<base::Mutex> cg(c->mu);
    if (c->route->didSolicit) {
      copy = *c->route;
      copy->pacache.clear();
    }
    // The newcomer was never registered under these, so they are emptied before its removal, where
    // they would point at the data of the route that is kept.
    c->route->leafnodeURL.clear();
    c->route->hash.clear();
  }
  if (existing != c) {
    std::lock_guard<base::Mutex> eg(existing->mu);
    if (existing->route) {
      if (copy) {
        // Field by field: the kept connection's read task owns its pacache,
        // which stays untouched.
        auto urls = std::move(existing->route->connectURLs);
        Route& kept = *existing->route;
        kept.remoteID = copy->remoteID;
        kept.remoteName = copy->remoteName;
        kept.didSolicit = copy->didSolicit;
        kept.routeType = copy->routeType;
        kept.url = copy->url;
        kept.authRequired = copy->authRequired;
        kept.tlsRequired = copy->tlsRequired;
        kept.gatewayURL = copy->gatewayURL;
        kept.leafnodeURL = copy->leafnodeURL;
        kept.hash = copy->hash;
        kept.proto = copy->proto;
        kept.connectURLs = std::move(urls);
      }
      existing->route->retry = true;
    }
  }
  return {false, false};
}

// Undoes addRoute, and also runs for connections that were never registered. The Route's fields
// are copied out first, because mu must not be taken while c.mu is held: addRoute nests them the
// other way round.
void Server::removeRoute(Client& c) {
  std::string id, hash, gwURL, leafURL;
  {
    std::lock_guard<base::Mutex> cg(c.mu);
    if (c.route) {
      id = c.route->remoteID;
      hash = c.route->hash;
      gwURL = c.route->gatewayURL;
      leafURL = c.route->leafnodeURL;
    }
  }
  if (GatewaysEnabled() && !gwURL.empty() && gateway->removeGatewayURL(gwURL)) gateway->sendAsyncGatewayInfo();
  std::lock_guard<base::Mutex> g(mu);
  // Must precede the erase below: presence in `routes` tells a registered route from a duplicate,
  // whose leaf URL still belongs to the kept one.
  if (!leafURL.empty() && routes.count(c.cid) && removeLeafNodeURL(leafURL)) sendAsyncLeafNodeInfo();
  if (auto it = routes.find(c.cid); it != routes.end() && it->second.get() == &c) routes.erase(it);
  // A duplicate has the same server ID as the route that was kept, so the entry is erased only if
  // it is this very connection.
  if (auto it = remotes.find(id); it != remotes.end() && it->second.get() == &c) remotes.erase(it);
  {
    std::lock_guard<base::Mutex> hg(hashMu_);
    if (auto it = routesByHash_.find(hash); it != routesByHash_.end() && it->second.get() == &c)
      routesByHash_.erase(it);
  }
  std::lock_guard<base::Mutex> gg(grMu_);
  grTmpClients_.erase(c.cid);
}

// Returns a copy, so that callers can lock the routes one at a time without holding mu.
std::vector<ClientPtr> Server::routeConns() {
  std::lock_guard<base::Mutex> g(mu);
  std::vector<ClientPtr> out;
  out.reserve(routes.size());
  for (auto& [id, r] : routes) out.push_back(r);
  return out;
}

ClientPtr Server::routeByHash(const std::string& hash) {
  std::lock_guard<base::Mutex> g(hashMu_);
  auto it = routesByHash_.find(hash);
  return it == routesByHash_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- interest

void Server::UpdateRouteSubscriptionMap(AccountLink* a, const SubPtr& sub, int32_t delta) {
  // An account link of another type casts to null, which the function below ignores.
  updateRouteSubscriptionMap(dynamic_cast<Account*>(a), sub, delta);
}

// Counts local interest per key in rm and announces changes to the routes. A plain subject is sent
// on its first and last subscription only: of +1, +1, -1, -1 the first gives RS+ and the last RS-.
// A queue is sent on each change of weight: RS+ 1, RS+ 2, RS+ 1, RS-.
void Server::updateRouteSubscriptionMap(Account* acc, const SubPtr& sub, int32_t delta) {
  if (!acc || !sub || !sub->client) return;
  int k = sub->client->kind;
  // Interest that came from routes or gateways is not counted, so what one route announced is not
  // announced to the others.
  if (k != CLIENT && k != SYSTEM && k != LEAF) return;
  const bool isq = sub->hasQueue;
  std::unique_lock<base::Mutex> sq;
  // Held until the function returns, so that weight lines for an account's queues are queued in
  // the order of their changes; otherwise an old weight could reach a peer last.
  if (isq) sq = std::unique_lock<base::Mutex>(acc->sqmu);
  std::string key = isq ? sub->subject + " " + sub->queue : sub->subject;
  {
    std::unique_lock<base::RWMutex> g(acc->mu);
    if (!acc->rm) return;
    bool announce = false;
    auto& rm = *acc->rm;
    if (auto it = rm.find(key); it != rm.end()) {
      // Added in 64 bits so that the sum cannot overflow; the stored count stops at INT32_MAX.
      int64_t n = int64_t(it->second) + delta;
      if (n <= 0) {
        rm.erase(it);
        if (isq && acc->lqws) acc->lqws->erase(key);
        announce = true;
      } else {
        it->second = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
        announce = isq;
      }
    } else if (delta > 0) {
      rm[key] = delta;
      announce = true;
    } else {
      announce = isq;
    }
    if (!announce) return;
  }
  // acc->mu has been released by now. The announcing paths take a route's lock before the
  // account's, so holding it here while locking routes could deadlock.
  std::vector<ClientPtr> rs = routeConns();
  if (rs.empty()) return;
  int32_t n = 0;
  {
    std::unique_lock<base::RWMutex> g(acc->mu);
    // The count is read again, so the line shows the state at this point; 0, for a key that is
    // gone, makes it RS-.
    if (acc->rm)
      if (auto it = acc->rm->find(key); it != acc->rm->end()) n = it->second;
    if (isq && acc->lqws) {
      auto it = acc->lqws->find(key);
      if (it != acc->lqws->end() && it->second == n) return;  // already announced
      if (n > 0)
        (*acc->lqws)[key] = n;
      else
        acc->lqws->erase(key);
    }
  }
  const bool tr = TraceEnabled();
  std::string line;
  appendSubLine(line, n > 0, acc->Name, sub->subject, sub->queue, isq, n);
  for (auto& r : rs) {
    // Permissions differ between routes, so each one is asked before the shared line is queued.
    std::lock_guard<base::Mutex> g(r->mu);
    if (!r->pubAllowedFullCheck(sub->subject, false)) continue;
    if (tr) r->traceOp("->> %s", std::string_view(line).substr(0, line.size() - 2), {});
    r->enqueueProto(line);
  }
}

// Announces all local interest to a route that has just been registered, in one buffer.
void Server::sendSubsToRoute(const ClientPtr& route) {
  std::vector<std::shared_ptr<Account>> accs = accounts.Values();
  size_t estimate = 0;
  for (auto& a : accs) {
    std::shared_lock<base::RWMutex> g(a->mu);
    // Rough size of a line: the account name plus 260 bytes for the rest. With an 8-byte name each
    // key counts 268 bytes, so 3913 keys pass the limit of 1048576 and the work moves to its own
    // task.
    if (a->rm) estimate += a->rm->size() * (a->Name.size() + 260);
  }
  // Captures by value because it may run after this function has returned; the shared pointers
  // keep the route and the accounts alive.
  auto send = [this, route, accs] {
    std::string buf;
    buf.reserve(1024);
    // Held while the whole buffer is built. A change made after rm was read needs this lock to
    // send its line, so it reaches the peer after the snapshot and not before it.
    std::lock_guard<base::Mutex> rg(route->mu);
    for (auto& a : accs) {
      std::shared_lock<base::RWMutex> g(a->mu);
      // Every counted key is announced, also for an account without a
      // client here: its service-reply wildcard and the interest that stream
      // imports place in it are this server's too.
      if (!a->rm || a->rm->empty()) continue;
      for (auto& [key, n] : *a->rm) {
        std::string_view k(key), subject = k, queue;
        // Splits the key as updateRouteSubscriptionMap joined it: "foo q" is subject foo and queue
        // q, and no space means a plain subscription.
        size_t sp = k.find(' ');
        if (sp != std::string_view::npos) {
          subject = k.substr(0, sp);
          queue = k.substr(sp + 1);
        }
        if (!route->pubAllowedFullCheck(subject, false)) continue;
        appendSubLine(buf, true, a->Name, subject, queue, sp != std::string_view::npos, n);
      }
    }
    if (!buf.empty()) route->enqueueProto(buf);
    route->Debugf("Sent local subscriptions to route");
  };
  if (estimate > kAnnounceInOwnTask)
    startGoRoutine(send);
  else
    send();
}

// Withdraws everything a closed route had announced, undoing processRemoteSub for the sublists,
// the gateways and the leaf connections.
void Server::removeRemoteSubs(Client& c) {
  StringMap<SubPtr> subs;
  {
    // Deliveries read a subscription's limit under its client's lock.
    std::lock_guard<base::Mutex> g(c.mu);
    // Swapping empties c.subs at once, so a late RS- finds nothing to remove a second time, and
    // the slow part runs without the client's lock.
    subs.swap(c.subs);
    for (auto& [key, s] : subs) {
      s->max = 0;
      s->closed.store(1);
    }
  }
  std::map<std::string, std::vector<SubPtr>> byAcc;
  // Grouped by account for the batch removal. The key starts with the account name, as
  // parseRemoteSubArgs built it: "A foo q" belongs to A.
  for (auto& [key, s] : subs) byAcc[key.substr(0, key.find(' '))].push_back(s);
  for (auto& [name, list] : byAcc) {
    auto a = accounts.Load(name);
    if (!a || !a->sl) continue;
    Debugf("Removing %d subscriptions for account %s", static_cast<int>(list.size()), base::Quote(name));
    if (GatewaysEnabled())
      for (auto& sub : list) GatewayUpdateSubInterest(name, sub, -1);
    // If the batch is refused, the subscriptions are removed one at a time, so that one bad entry
    // does not keep the others in the sublist.
    if (a->sl->RemoveBatch(list))
      for (auto& s : list) (void)a->sl->Remove(s);
    for (auto& s : list) updateLeafNodes(a.get(), s, -1);
  }
}

}  // namespace torvan::broker::server::vuzivo::server
