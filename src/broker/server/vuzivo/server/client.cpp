/*
 * Carries a connection from its first bytes to its teardown: it reads and parses input, matches
 * published messages to subscriptions, queues them on the receivers and writes them out. A message
 * handled in a read round is appended to each receiver's queue by deliverMsg, which also notes the
 * receiver in pcd; at the end of the round flushClients writes those queues in place or wakes
 * their write tasks. The mutex mu guards a connection's shared state and is released during socket
 * writes. sendErr, sendOK and closeConnection take it themselves and must be called without it,
 * whereas queueOutbound, flushOutbound and sendPing expect it held. Closing sets closeStarted
 * once, flushes what it may, and ends in a single pass of teardownConn.
 */
#include "base/sync.h"
#include "broker/server/vuzivo/server/client.h"
#include "broker/server/vuzivo/server/leafnode.h"
#include "broker/server/vuzivo/server/routes.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/latency.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/sched.h"
#include "base/text.h"
#include "broker/pkg/pipe/pipe.h"

namespace torvan::broker::server::vuzivo::server {

using base::Duration;
using base::Now;
using namespace std::chrono_literals;

// Reasons count from 1, so reason r is at index r - 1 and the names must stay in the order of the
// codes. A new reason needs both an entry here and a higher bound in the check.
const char* ClosedStateString(int reason) {
  static const char* const names[] = {
      "Client Closed", "Authentication Timeout", "Authentication Failure", "TLS Handshake Failure",
      "Slow Consumer (Pending Bytes)", "Slow Consumer (Write Deadline)", "Write Error", "Read Error",
      "Parse Error", "Stale Connection", "Protocol Violation", "Bad Client Protocol Version",
      "Incorrect Port", "Maximum Account Connections Exceeded", "Maximum Connections Exceeded",
      "Maximum Message Payload Exceeded", "Maximum Control Line Exceeded",
      "Maximum Subscriptions Exceeded", "Duplicate Route", "Route Removed", "Server Shutdown",
      "Authentication Expired", "Wrong Gateway", "Missing Account", "Credentials Revoked"};
  if (reason < 1 || reason > 25) return "Unknown State";
  return names[reason - 1];
}

// ---------------------------------------------------------------- helpers

int64_t parseSize(std::string_view d) {
  // INT64_MAX has 19 digits, so longer text is refused before any arithmetic. Every failure gives
  // -1, which callers can use as a marker since no sign is accepted in the input.
  if (d.empty() || d.size() > 19) return -1;
  int64_t n = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return -1;
    int v = c - '0';
    // Tested before the multiplication, which would otherwise overflow. With n =
    // 922337203685477580 a last digit 7 gives exactly INT64_MAX and passes; with 8 the bound drops
    // to ...579 and the number is refused.
    if (n > (INT64_MAX - v) / 10) return -1;
    n = n * 10 + v;
  }
  return n;
}

namespace {

// Room for n items: on the stack up to N, else taken from the heap.
template <class T, size_t N>
class StackOrHeap {
 public:
  // Only a request above N fills the heap vector, and data() recognises that case by the vector
  // not being empty. The pointer is valid while this object lives and stays in place.
  explicit StackOrHeap(size_t n) {
    if (n > N) heap_.resize(n);
  }
  T* data() { return heap_.empty() ? stack_.data() : heap_.data(); }

 private:
  std::array<T, N> stack_;
  std::vector<T> heap_;
};

// The size of a connection's first outbound chunk; it doubles as traffic grows.
constexpr int32_t kFirstOutboundChunk = 512;
// The read buffer grows to this (and shrinks back) with the traffic.
constexpr int32_t kMaxReadBuffer = 65536;
// The bytes of a pipe's queued chunks parsed in one round of the read loop,
// as the largest read buffer would hold: a writer that never pauses does not
// hold back the round's flush.
constexpr size_t kMaxPipeRound = 65536;

std::string_view base_trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n' || s[b] == '\f' || s[b] == '\v')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n' || s[e - 1] == '\f' || s[e - 1] == '\v')) --e;
  return s.substr(b, e - b);
}

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Splits at any of the separator bytes; at most `max` tokens are kept and the
// count seen is returned.
template <size_t N>
size_t splitArgs(std::string_view s, const char* seps, std::array<std::string_view, N>& out) {
  // The count goes on past N although no further token is stored, so a caller can see that there
  // were too many: four words into an array of three return 4. The stored tokens are views into s
  // and must not outlive it.
  size_t n = 0, st = 0;
  bool in = false;
  // A table of the separators rather than a search of `seps` for each byte:
  // every PUB line's arguments pass through here.
  std::array<bool, 256> sepTable{};
  for (const char* p = seps; *p; ++p) sepTable[static_cast<unsigned char>(*p)] = true;
  auto isSep = [&](char c) { return sepTable[static_cast<unsigned char>(c)]; };
  for (size_t i = 0; i <= s.size(); ++i) {
    // The end of the text acts as one more separator, so a last token with nothing after it is
    // still closed.
    bool sep = i == s.size() || isSep(s[i]);
    if (sep) {
      if (in) {
        if (n < N) out[n] = s.substr(st, i - st);
        ++n;
        in = false;
      }
    } else if (!in) {
      in = true;
      st = i;
    }
  }
  return n;
}

// Removes the last two bytes without looking at them, so the caller must pass a message that ends
// in CRLF. Anything shorter than two bytes gives an empty view.
std::string_view stripCRLF(std::string_view m) {
  return m.size() >= 2 ? m.substr(0, m.size() - 2) : std::string_view();
}

// Drops `n` entries of a map in its own order.
template <typename M>
void pruneMap(M& m, size_t n) {
  // Which entries go is up to the map's iteration order, not to their age. That suits the caches
  // here, since a dropped entry is simply computed again.
  for (auto it = m.begin(); it != m.end() && n > 0; --n) it = m.erase(it);
}

}  // namespace

base::Result<std::pair<std::string, std::optional<std::string>>> splitSubjectQueue(
    std::string_view sq) {
  std::array<std::string_view, 3> f;
  // One word is a subject, two are a subject and a queue name. Zero words or more than two are an
  // error that quotes the input.
  size_t n = splitArgs(sq, " \t\r\n\f\v", f);
  if (n == 1) return std::pair{std::string(f[0]), std::optional<std::string>()};
  if (n == 2) return std::pair{std::string(f[0]), std::optional<std::string>(std::string(f[1]))};
  return base::Unexpected(base::Error::New(fmt::format("invalid subject-queue {}", base::Quote(sq))));
}

// Replaces the values of the secret fields of a CONNECT argument by
// "[REDACTED]", every occurrence, quoted or not.
std::string removeSecretsFromTrace(std::string_view arg) {
  static const std::string_view keys[] = {"pass", "auth_token", "jwt", "sig", "nkey"};
  std::string out(arg);
  for (auto key : keys) {
    size_t from = 0;
    for (;;) {
      size_t k = out.find(key, from);
      if (k == std::string::npos) break;
      // The next search starts behind this key whatever happens below, so every early continue
      // still makes progress.
      from = k + key.size();
      // The key must start a name: after a quote, brace, comma, space or the start.
      if (k > 0 && !(out[k - 1] == '"' || out[k - 1] == '{' || out[k - 1] == ',' || isWS(out[k - 1])))
        continue;
      // Fewest further non-space bytes, then an optional quote, spaces and ':' or '='.
      size_t j = from;
      size_t sepAt = std::string::npos;
      // Walks from the key to the separator. Letters may lie between, so "password" is caught
      // through the key "pass": w, o, r and d are passed, then the quote and the colon match. A
      // quote that no separator follows ends the walk.
      for (; j < out.size() && !isWS(out[j]); ++j) {
        size_t t = j;
        if (out[t] == '"') ++t;
        while (t < out.size() && isWS(out[t])) ++t;
        if (t < out.size() && (out[t] == ':' || out[t] == '=')) {
          sepAt = t;
          break;
        }
        if (out[j] == '"') break;
      }
      if (sepAt == std::string::npos) {
        // The walk also stops at a space, as in "pass : x", so the separator is looked for once
        // more beyond the spaces.
        size_t t = j;
        while (t < out.size() && isWS(out[t])) ++t;
        if (t < out.size() && (out[t] == ':' || out[t] == '=')) sepAt = t;
      }
      if (sepAt == std::string::npos) continue;
      size_t v = sepAt + 1;
      while (v < out.size() && isWS(out[v])) ++v;
      bool quoted = v < out.size() && out[v] == '"';
      if (quoted) ++v;
      size_t e = v;
      // In a quoted value a backslash takes the next byte with it, so an escaped quote does not
      // end the secret early. An unquoted value may contain spaces and runs to a comma, quote,
      // closing brace or line end.
      if (quoted) {
        while (e < out.size() && out[e] != '"') e += (out[e] == '\\' && e + 1 < out.size()) ? 2 : 1;
        if (e > out.size()) e = out.size();
      } else {
        while (e < out.size() && out[e] != '"' && out[e] != ',' && out[e] != '\r' && out[e] != '\n' &&
               out[e] != '}')
          ++e;
      }
      out.replace(v, e - v, "[REDACTED]");
      // The marker is 10 bytes long. Going on behind it keeps the replacement from being searched,
      // and later occurrences of the same key are still found.
      from = v + 10;
    }
  }
  return out;
}

// ---------------------------------------------------------------- record

Client::Client(ServerHooks* s, base::net::ConnPtr c, int k, base::TimePoint now)
    : kind(k), start(now), startWall(base::WallClock::now()), nc(std::move(c)), srv(s), last(now) {
  // Without a server the options and limits keep their defaults. A configured subscription limit
  // of 0 means none and is stored as -1, the value that processSub tests for.
  if (srv) {
    sopts = srv->GetClientOptions();
    mpay = sopts.MaxPayload;
    msubs = sopts.MaxSubs == 0 ? -1 : sopts.MaxSubs;
  }
}

Client::~Client() = default;

const char* Client::typeString() const {
  switch (kind) {
    case CLIENT: return "Client";
    case ROUTER: return "Router";
    case GATEWAY: return "Gateway";
    case LEAF: return "LeafNode";
    default: return "Unknown Type";
  }
}

void Client::initClient() {
  cid = srv ? srv->NextClientID() : 0;
  out.sz = 512;
  // Room for one signal: a wake-up sent while the writer is busy is kept, and further ones merge
  // with it, so senders never block and none is lost.
  out.sch = base::MakeChan<base::Unit>(1);
  out.wdl = sopts.WriteDeadline;
  out.mp = sopts.MaxPending;
  echo = true;
  if (srv) trace = kind == SYSTEM ? (srv->TraceSysAcc() && srv->TraceEnabled()) : srv->TraceEnabled();
  std::string addr;
  if (nc) {
    addr = nc->RemoteAddr().String();
    if (!addr.empty()) {
      // The last colon splits off the port, which also works for IPv6: "[::1]:4222" gives host
      // "::1" and port 4222 once the brackets are removed.
      size_t colon = addr.rfind(':');
      if (colon != std::string::npos && colon + 1 < addr.size()) {
        std::string h = addr.substr(0, colon);
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        int p = 0;
        bool ok = colon + 1 < addr.size();
        for (size_t i = colon + 1; i < addr.size() && ok; ++i) {
          if (addr[i] < '0' || addr[i] > '9') ok = false;
          else p = p * 10 + (addr[i] - '0');
          // Stops at the first value above 65535, before p can overflow. A bad port leaves host
          // and port both unset.
          if (p > 65535) ok = false;
        }
        if (ok) {
          host = h;
          port = static_cast<uint16_t>(p);
        }
      }
    }
  }
  // A percent sign, as in an IPv6 zone, is doubled in ncs. ncsPlain_ keeps the address as it is,
  // and logf prefixes its lines with that one.
  std::string doubled;
  for (char ch : addr) {
    doubled.push_back(ch);
    if (ch == '%') doubled.push_back('%');
  }
  static const char* const idTags[] = {"cid", "rid", "gid", "", "lid"};
  if (kind == SYSTEM) {
    ncs = ncsPlain_ = "SYSTEM";
  } else {
    // The tag is indexed by kind, so the order of idTags has to follow the kind numbers; a kind
    // outside 0 to 4 falls back to "cid".
    const char* tag = (kind >= 0 && kind <= 4) ? idTags[kind] : "cid";
    ncs = fmt::format("{} - {}:{}", doubled, tag, cid);
    ncsPlain_ = fmt::format("{} - {}:{}", addr, tag, cid);
  }
}

std::string Client::GetName() {
  std::lock_guard lk(mu);
  return opts.Name;
}

// Empty once teardownConn has dropped the transport, and for a connection that never had one.
std::optional<base::net::Addr> Client::RemoteAddress() {
  std::lock_guard lk(mu);
  if (!nc) return std::nullopt;
  return nc->RemoteAddr();
}

AccountPtr Client::Account() {
  std::lock_guard lk(mu);
  return acc;
}

// Reads the options without taking mu. An Nkey takes precedence over a user name, and "N/A" stands
// for a connection that gave neither.
std::string Client::getAuthUser() const {
  if (!opts.Nkey.empty()) return "Nkey " + base::Quote(opts.Nkey);
  if (!opts.Username.empty()) return "User " + base::Quote(opts.Username);
  return "User \"N/A\"";
}

Duration Client::getRTTValue() {
  std::lock_guard lk(mu);
  return rtt;
}

// Moves the connection from its current account to another: leave the old one, take on the new
// one's limits, then join if there is room. It takes mu in short sections and calls the accounts
// between them, so the caller must not hold it.
base::Error Client::registerWithAccount(const AccountPtr& a) {
  if (!a || !a->AccountSublist()) return ErrBadAccount;
  AccountPtr old;
  bool wasAdded;
  {
    std::lock_guard lk(mu);
    old = acc;
    wasAdded = accAdded_;
    // Reading and clearing the flag in one locked section means that either this call or
    // teardownConn undoes the registration, never both.
    accAdded_ = false;
  }
  // A connection that was never admitted to its account leaves that
  // account's counters untouched.
  if (old && wasAdded && old->RemoveClient(this) == 1 && srv) srv->DecActiveAccounts();
  {
    std::lock_guard lk(mu);
    acc = a;
    applyAccountLimits();
  }
  // At this point acc already names the new account while accAdded_ is still false. A refused
  // connection therefore reports against the right account, and its teardown does not subtract it
  // from a count it never joined.
  if ((kind == CLIENT && a->MaxTotalConnectionsReached()) ||
      (kind == LEAF && a->MaxTotalLeafNodesReached()))
    return ErrTooManyAccountConnections;
  if (a->AddClient(this) == 0 && srv) srv->IncActiveAccounts();
  std::lock_guard lk(mu);
  accAdded_ = true;
  return {};
}

// Too many connections closes this one; other registration failures are logged and sent to the
// peer, and the caller decides what follows.
void Client::reportErrRegisterAccount(const AccountPtr& a, const base::Error& err) {
  if (err.Is(ErrTooManyAccountConnections)) {
    maxAccountConnExceeded();
    return;
  }
  Errorf(fmt::format("Problem registering with account [{}]", a ? a->AccountName() : ""));
  sendErr("Failed Account Registration");
}

// Called with mu held. The account's limit replaces the current one, then a lower server limit
// wins: an account limit of 1048576 and a server limit of 65536 give 65536. An account limit of -1
// changes nothing, since no positive server limit is below -1.
void Client::applyAccountLimits() {
  if (!acc || (kind != CLIENT && kind != LEAF)) return;
  int32_t amsubs = acc->MaxSubsLimit(), ampay = acc->MaxPayloadLimit();
  if (amsubs != -1) msubs = amsubs;
  if (ampay != -1) mpay = ampay;
  if (mpay != -1 && sopts.MaxPayload != 0 && sopts.MaxPayload < ampay) {
    Errorf(fmt::format("Max Payload set to {} from server config which overrides {} from account claims",
                       sopts.MaxPayload, ampay));
    mpay = sopts.MaxPayload;
  }
  if (msubs != -1 && sopts.MaxSubs != 0 && sopts.MaxSubs < amsubs) {
    Errorf(fmt::format(
        "Max Subscriptions set to {} from server config which overrides {} from account claims",
        sopts.MaxSubs, amsubs));
    msubs = sopts.MaxSubs;
  }
  if (msubs != -1 && static_cast<int64_t>(subs.size()) >= msubs) {
    if (auto self = weak_from_this().lock()) {
      // Reporting and closing both take mu, which is held here, so they run in a task of their own
      // that also keeps the connection alive. The 20 ms pause gives the error line time to go out
      // before the close.
      base::Go([self] {
        self->maxSubsExceeded();
        base::SleepFor(20ms);
        self->closeConnection(MaxSubscriptionsExceeded);
      });
    }
  }
}

namespace {

// Permission lists are stored as subscriptions without a client, so that the same index that
// routes messages can answer whether a subject is covered.
SubPtr permEntry(std::string subject, std::optional<std::string> queue = std::nullopt) {
  auto s = std::make_shared<Subscription>();
  s->subject = std::move(subject);
  if (queue) {
    s->queue = std::move(*queue);
    s->hasQueue = true;
  }
  return s;
}

}  // namespace

// Builds the indexes that the publish and subscribe checks match against. Publish entries are
// inserted whole as a subject; subscribe entries may carry a queue name after the subject. A null
// argument leaves the permissions as they were.
void Client::setPermissions(const Permissions* p) {
  if (!p) return;
  perms = std::make_unique<ClientPermissions>();
  // A blank entry is reported and skipped; it never reaches the index.
  auto insertWhole = [&](const SublistPtr& sl, const std::string& e) {
    if (base_trim(e).empty() || hasProtocolBreak(e)) {
      Errorf(fmt::format("invalid subject-queue {}", base::Quote(e)));
      return;
    }
    if (auto err = sl->Insert(permEntry(e))) Errorf(err.Text());
  };
  auto insertSplit = [&](const SublistPtr& sl, const std::string& e) {
    auto r = splitSubjectQueue(e);
    if (!r) {
      Errorf(r.error().Text());
      return;
    }
    if (auto err = sl->Insert(permEntry(r->first, r->second))) Errorf(err.Text());
  };
  if (p->Publish) {
    // The allow index is made even for an empty list. It then matches nothing, so no subject
    // passes the allow check, whereas a missing list puts no limit on publishing.
    if (p->Publish->Allow) {
      perms->pub.allow = NewSublistWithCache();
      for (auto& e : *p->Publish->Allow) insertWhole(perms->pub.allow, e);
    }
    if (p->Publish->Deny && !p->Publish->Deny->empty()) {
      perms->pub.deny = NewSublistWithCache();
      for (auto& e : *p->Publish->Deny) insertWhole(perms->pub.deny, e);
    }
  }
  if (p->Response) {
    perms->resp = *p->Response;
    // This map exists only with a response permission; deliverMsg takes its presence as the sign
    // to remember the reply subjects it hands to this client.
    replies = std::make_unique<StringMap<RespEntry>>();
  }
  if (p->Subscribe) {
    // Unlike the publish side, an empty subscribe list counts as no list and allows every subject.
    if (p->Subscribe->Allow && !p->Subscribe->Allow->empty()) {
      perms->sub.allow = NewSublistWithCache();
      for (auto& e : *p->Subscribe->Allow) insertSplit(perms->sub.allow, e);
    }
    if (p->Subscribe->Deny && !p->Subscribe->Deny->empty()) {
      perms->sub.deny = NewSublistWithCache();
      // The deny entries are also kept as text, since loadMsgDenyFilter builds a second index from
      // them when a wildcard subscription calls for it.
      darray = *p->Subscribe->Deny;
      for (auto& e : *p->Subscribe->Deny) insertSplit(perms->sub.deny, e);
    }
  }
}

// Builds the filter that deliverMsg consults for each message through checkDenySub. Its cache of
// answers starts empty, so the filter has to be rebuilt when the deny list changes.
void Client::loadMsgDenyFilter() {
  mperms = std::make_unique<MsgDeny>();
  mperms->deny = NewSublistWithCache();
  for (auto& e : darray) {
    if (base_trim(e).empty() || hasProtocolBreak(e)) continue;
    mperms->deny->Insert(permEntry(e));
  }
}

// ---------------------------------------------------------------- logging

void Client::logf(LogLevel lvl, const std::string& text) {
  if (!srv) return;
  // The text is joined and not used as a format, so percent signs in it need no escaping.
  srv->Log(lvl, ncsPlain_ + " - " + text);
}

// The level test saves the log call but not the formatting, which the caller has already done when
// it built the text.
void Client::Debugf(const std::string& text) {
  if (srv && srv->DebugEnabled()) logf(LogLevel::kDebug, text);
}

void Client::Tracef(const std::string& text) {
  if (srv && srv->TraceEnabled()) logf(LogLevel::kTrace, text);
}

void Client::Error(const base::Error& err) { logf(LogLevel::kError, err.Text()); }

void Client::traceOp(const char* format, std::string_view op, std::string_view arg) {
  std::string list = "[";
  if (!op.empty()) list += op;
  if (!arg.empty()) {
    if (!op.empty()) list += ' ';
    list += arg;
  }
  list += ']';
  std::string f(format);
  // Puts the bracketed list in place of the first %s, so "->> %s" with PONG reads "->> [PONG]".
  // Because this is a plain replacement, percent signs in the peer's argument stay ordinary text.
  size_t p = f.find("%s");
  if (p != std::string::npos) f.replace(p, 2, list);
  Tracef(f);
}

void Client::traceMsg(std::string_view msg) {
  auto payload = stripCRLF(msg);
  // A limit of zero or less traces the whole payload; a longer one than the limit is cut and
  // marked with dots.
  int max = sopts.MaxTracedMsgLen;
  if (max > 0 && payload.size() > static_cast<size_t>(max))
    Tracef(fmt::format("<<- MSG_PAYLOAD: [\"{}...\"]", payload.substr(0, max)));
  else
    Tracef(fmt::format("<<- MSG_PAYLOAD: [{}]", base::Quote(payload)));
}

// ---------------------------------------------------------------- CONNECT

namespace {

// Overwrites just the options that the object names. Field names are matched without case, unknown
// ones are ignored and null leaves the default. Fields are stored as they are read, so a type
// error can leave earlier ones already changed.
base::Error decodeConnect(std::string_view arg, ClientOpts& o) {
  // The final false turns parse exceptions off; malformed text gives a discarded value, which the
  // next line tests.
  nlohmann::json j = nlohmann::json::parse(arg.begin(), arg.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return base::Error::New("invalid CONNECT: malformed JSON object");
  auto typeErr = [](const std::string& k) {
    return base::Error::New(fmt::format("invalid CONNECT: wrong type for field \"{}\"", k));
  };
  auto perm = [&](const nlohmann::json& v, std::shared_ptr<const SubjectPermission>& dst) -> bool {
    if (!v.is_object()) return false;
    SubjectPermission sp;
    for (auto& [k, lv] : v.items()) {
      std::string lk = k;
      std::transform(lk.begin(), lk.end(), lk.begin(), ::tolower);
      if (lk != "allow" && lk != "deny") continue;
      // A null list stays absent while [] is stored as an empty list. setPermissions treats the
      // two differently for publishing.
      if (lv.is_null()) continue;
      if (!lv.is_array()) return false;
      std::vector<std::string> l;
      for (auto& e : lv) {
        if (!e.is_string()) return false;
        l.push_back(e.get<std::string>());
      }
      (lk == "allow" ? sp.Allow : sp.Deny) = std::move(l);
    }
    dst = std::make_shared<const SubjectPermission>(std::move(sp));
    return true;
  };
  for (auto& [key, v] : j.items()) {
    std::string k = key;
    std::transform(k.begin(), k.end(), k.begin(), ::tolower);
    if (v.is_null()) continue;
    bool* b = nullptr;
    std::string* s = nullptr;
    if (k == "echo") b = &o.Echo;
    else if (k == "verbose") b = &o.Verbose;
    else if (k == "pedantic") b = &o.Pedantic;
    else if (k == "tls_required") b = &o.TLSRequired;
    else if (k == "new_account") b = &o.AccountNew;
    else if (k == "nkey") s = &o.Nkey;
    else if (k == "jwt") s = &o.JWT;
    else if (k == "sig") s = &o.Sig;
    else if (k == "auth_token") s = &o.Authorization;
    else if (k == "user") s = &o.Username;
    else if (k == "pass") s = &o.Password;
    else if (k == "name") s = &o.Name;
    else if (k == "lang") s = &o.Lang;
    else if (k == "version") s = &o.Version;
    else if (k == "account") s = &o.Account;
    if (b) {
      if (!v.is_boolean()) return typeErr(key);
      *b = v.get<bool>();
    } else if (s) {
      if (!v.is_string()) return typeErr(key);
      *s = v.get<std::string>();
    } else if (k == "protocol") {
      if (!v.is_number_integer()) return typeErr(key);
      int64_t p = v.get<int64_t>();
      // Clamped to the int range so that a huge number cannot wrap into a valid protocol:
      // 5000000000 becomes INT32_MAX, which processConnect then refuses for a client.
      o.Protocol = p > INT32_MAX ? INT32_MAX : p < INT32_MIN ? INT32_MIN : static_cast<int>(p);
    } else if (k == "import" || k == "export") {
      if (!perm(v, k == "import" ? o.Import : o.Export)) return typeErr(key);
    }
  }
  return {};
}

}  // namespace

// Reads the options under mu, then authenticates, binds an account and checks the protocol with
// the mutex released, because those steps send errors, close the connection or register it, and
// each of them locks again.
base::Error Client::processConnect(std::string_view arg) {
  int proto;
  std::string accName;
  bool accNew, verbose, hasJWT;
  {
    std::unique_lock lk(mu);
    if (!clearAuthTimer()) {
      // The authentication timer fired: its handler is closing the connection.
      lk.unlock();
      // Looks for the close every 25 ms, up to 400 times or about 10 seconds. The mutex is free
      // between looks because the timer's handler needs it to close.
      for (int i = 0; i < 400; ++i) {
        {
          std::lock_guard g(mu);
          if (isClosed()) break;
        }
        base::SleepFor(25ms);
      }
      return {};
    }
    auto now = Now();
    last = now;
    if (kind == CLIENT) {
      // The time from accept to CONNECT serves as a first round-trip estimate. It is at least 1 ns
      // because deliverMsg reads zero as never measured and would send a ping.
      rtt = now - start;
      if (rtt.count() <= 0) rtt = Duration(1);
      if (srv) {
        // The ping schedule starts afresh from CONNECT, with the shorter first interval.
        clearPingTimer();
        setFirstPingTimer();
      }
    }
    // On an error connectSeen stays clear, so the connection still counts as one that has not
    // introduced itself.
    if (auto err = decodeConnect(arg, opts)) return err;
    flags |= connectSeen;
    echo = opts.Echo;
    proto = opts.Protocol;
    accName = opts.Account;
    accNew = opts.AccountNew;
    verbose = opts.Verbose;
    hasJWT = !opts.JWT.empty();
  }
  if (srv) {
    if (kind == CLIENT && proto >= 1) srv->AddClientProto(1);
    if (!srv->CheckAuthentication(this)) {
      if (hasJWT) {
        auto a = Account();
        if (a && a != srv->GlobalAccount()) return ErrTooManyAccountConnections;
      }
      authViolation();
      // authViolation has already reported and closed the connection; readOn knows this error and
      // does not report or close again.
      return ErrAuthentication;
    }
    if (!accName.empty()) {
      AccountPtr a;
      if (srv->NewAccountsAllowed()) {
        auto [na, isNew] = srv->LookupOrRegisterAccount(accName);
        // A request for a new account must not land in one that exists already, so the lookup says
        // whether it has just been created.
        if (accNew && !isNew) {
          sendErrAndErr("account exists");
          return ErrAccountExists;
        }
        a = na;
      } else {
        auto r = srv->LookupAccount(accName);
        if (!r) {
          Errorf(r.error().Text());
          sendErr("account missing");
          return r.error();
        }
        if (accNew) {
          sendErrAndErr("account exists");
          return ErrAccountExists;
        }
        a = *r;
      }
      if (auto err = registerWithAccount(a)) {
        reportErrRegisterAccount(a, err);
        return ErrBadAccount;
      }
    } else if (!Account()) {
      // With no account named and none bound by the authentication, the connection joins the
      // global account.
      registerWithAccount(srv->GlobalAccount());
    }
  }
  switch (kind) {
    case CLIENT:
      // Clients may speak protocol 0 or 1. The error is queued before the close, since nothing can
      // be queued once closing has begun.
      if (proto < 0 || proto > 1) {
        sendErr("invalid client protocol");
        closeConnection(BadClientProtocolVersion);
        return ErrBadClientProtocol;
      }
      if (verbose) sendOK();
      return {};
    case ROUTER:
    case GATEWAY:
    case LEAF:
      return links ? links->processLinkConnect(this, arg) : base::Error();
    default:
      return {};
  }
}

void Client::sendErrAndErr(const std::string& text) {
  sendErr(text);
  Errorf(text);
}

void Client::sendErrAndDebug(const std::string& text) {
  sendErr(text);
  Debugf(text);
}

// Send, then close: queueOutbound drops data after closeStarted is set, so in the reverse order
// the peer would never learn the reason. The other handlers that end a connection follow the same
// order.
void Client::authTimeout() {
  sendErrAndDebug("Authentication Timeout");
  closeConnection(AuthenticationTimeout);
}

void Client::authExpired() {
  sendErrAndDebug("User Authentication Expired");
  closeConnection(AuthenticationExpired);
}

void Client::accountAuthExpired() {
  sendErrAndDebug("Account Authentication Expired");
  closeConnection(AuthenticationExpired);
}

void Client::authViolation() {
  std::string line = ErrAuthentication.Text();
  if (srv) {
    // With trusted keys the line carries no user detail. In the other cases the key or user name
    // goes to the server's log alone; the peer gets the same general text each time.
    if (srv->HasTrustedKeys()) {
    } else if (srv->HasNkeyUsers()) {
      line = fmt::format("{} - Nkey {}", line, base::Quote(opts.Nkey));
    } else if (srv->HasUsers()) {
      line = fmt::format("{} - User {}", line, base::Quote(opts.Username));
    }
  }
  Errorf(line);
  sendErr("Authorization Violation");
  closeConnection(AuthenticationFailure);
  if (srv) srv->SendAuthErrorEvent(this);
}

void Client::maxAccountConnExceeded() {
  sendErrAndErr(ErrTooManyAccountConnections.Text());
  closeConnection(MaxAccountConnectionsExceeded);
}

void Client::maxConnExceeded() {
  sendErrAndErr("maximum connections exceeded");
  closeConnection(MaxConnectionsExceeded);
}

void Client::maxSubsExceeded() { sendErrAndErr("maximum subscriptions exceeded"); }

void Client::maxPayloadViolation(int64_t sz, int32_t max) {
  Errorf(fmt::format("{}: {} vs {}", ErrMaxPayload.Text(), sz, max));
  sendErr("Maximum Payload Violation");
  closeConnection(MaxPayloadExceeded);
}

// ---------------------------------------------------------------- PUB SUB UNSUB

base::Error Client::processPub(std::string_view arg) {
  std::array<std::string_view, 3> t;
  size_t n = splitArgs(arg, " \t", t);
  pa.arg = arg;
  auto parseErr = [&] {
    return base::Error::New(fmt::format("processPub Parse Error: '{}'", arg));
  };
  // "foo 5" has no reply and "foo inbox 5" has one; the last word is the size in both. The reply
  // is cleared explicitly, as pa still holds the values of the previous message.
  if (n == 2) {
    pa.subject = t[0];
    pa.reply = {};
    pa.szb = t[1];
  } else if (n == 3) {
    pa.subject = t[0];
    pa.reply = t[1];
    pa.szb = t[2];
  } else {
    return parseErr();
  }
  // A CR or LF inside a subject or reply would inject protocol lines.
  if (hasProtocolBreak(pa.subject) || hasProtocolBreak(pa.reply)) return parseErr();
  pa.size = parseSize(pa.szb);
  if (pa.size < 0)
    return base::Error::New(fmt::format("processPub Bad or Missing Size: '{}'", arg));
  // The limit is atomic and read without mu, as this runs for every message. -1 means no limit.
  if (int32_t max = mpay.load(std::memory_order_relaxed); max != -1 && pa.size > max) {
    maxPayloadViolation(pa.size, max);
    return ErrMaxPayload;
  }
  // A pedantic client is told about the bad subject, but no error is returned, so the message is
  // still processed.
  if (opts.Pedantic && !IsValidLiteralSubject(pa.subject)) sendErr("Invalid Publish Subject");
  return {};
}

namespace {

// No groups means no queue restriction, hence true. The members of a group share one queue name,
// so the first stands for all, and a name with wildcards covers each queue that fits it.
bool queueMatches(std::string_view queue, const std::vector<std::vector<SubPtr>>& groups) {
  if (groups.empty()) return true;
  for (auto& g : groups) {
    if (g.empty()) continue;
    const std::string& qname = g.front()->queue;
    if (qname == queue) return true;
    if (!subjectIsLiteral(qname) && subjectIsSubsetMatch(queue, qname)) return true;
  }
  return false;
}

bool hasWildcardToken(std::string_view s) { return !subjectIsLiteral(s); }

}  // namespace

// Expects mu to be held. The subject has to be in the allow list, if there is one, and outside the
// deny list.
bool Client::canSubscribe(std::string_view subject) {
  if (!perms) return true;
  bool allowed = true;
  if (perms->sub.allow) allowed = !perms->sub.allow->Match(subject)->psubs.empty();
  if (allowed && perms->sub.deny) {
    allowed = perms->sub.deny->Match(subject)->psubs.empty();
    // A wildcard subscription can pass and still cover a denied subject, for example foo.* with
    // foo.bar denied. It is accepted, and the filter loaded here then holds back the denied
    // messages one at a time.
    if (allowed && !mperms && hasWildcardToken(subject)) {
      for (auto& d : darray) {
        if (!base_trim(d).empty() && IsValidSubject(std::string(base_trim(d)))) {
          loadMsgDenyFilter();
          break;
        }
      }
    }
  }
  return allowed;
}

// If any matching entry names a queue, the queue entries alone decide and plain ones are not
// consulted. With "foo q1" denied, queue q2 on foo is allowed and q1 is not; with plain "foo"
// denied, both are refused.
bool Client::canQueueSubscribe(std::string_view subject, std::string_view queue) {
  if (!perms) return true;
  bool allowed = true;
  if (perms->sub.allow) {
    auto r = perms->sub.allow->Match(subject);
    allowed = !r->qsubs.empty() ? queueMatches(queue, r->qsubs) : !r->psubs.empty();
  }
  if (allowed && perms->sub.deny) {
    auto r = perms->sub.deny->Match(subject);
    allowed = !r->qsubs.empty() ? !queueMatches(queue, r->qsubs) : r->psubs.empty();
  }
  return allowed;
}

// An error in the result means malformed arguments. A null subscription without an error means
// that the request was refused and the client has already been told. noForward keeps the new
// interest from being announced to other servers.
std::pair<SubPtr, base::Error> Client::processSub(std::string_view argIn, bool noForward) {
  in.subs++;
  std::string arg(argIn);
  std::array<std::string_view, 3> t;
  size_t n = splitArgs(std::string_view(arg), " \t\r\n", t);
  if (n != 2 && n != 3)
    return {nullptr, base::Error::New(fmt::format("processSub Parse Error: '{}'", arg))};
  auto sub = std::make_shared<Subscription>();
  // The subscription holds a strong reference to its connection and the connection's map holds the
  // subscription. teardownConn breaks this cycle by clearing the map.
  sub->client = weak_from_this().lock();
  sub->subject = std::string(t[0]);
  if (n == 3) {
    sub->queue = std::string(t[1]);
    sub->hasQueue = true;
  }
  sub->sid = std::string(t[n - 1]);

  std::unique_lock lk(mu);
  AccountPtr a = acc;
  // Once closing has begun nothing may be added, because teardown collects the subscriptions a
  // single time. The unregistered object is returned as if all went well.
  if (kind != SYSTEM && isClosed()) return {sub, {}};
  if (kind == CLIENT) {
    bool ok = sub->hasQueue ? canQueueSubscribe(sub->subject, sub->queue) : canSubscribe(sub->subject);
    if (!ok) {
      // The report takes mu again through sendErr, so the lock goes first.
      lk.unlock();
      subPermissionViolation(*sub);
      return {nullptr, {}};
    }
  }
  if (msubs != -1 && static_cast<int64_t>(subs.size()) >= msubs) {
    lk.unlock();
    maxSubsExceeded();
    return {nullptr, {}};
  }
  SubPtr existing;
  base::Error ierr;
  if (auto it = subs.find(sub->sid); it == subs.end()) {
    // Sized for one entry at first (the library's first table has 13
    // slots): most connections, the internal ones above all, hold one.
    if (subs.bucket_count() == 1) subs.reserve(1);
    subs.emplace(sub->sid, sub);
    // The map and the account's index change under the same lock. If the index refuses the
    // subject, the map entry is taken back and the client gets an error.
    if (a && a->AccountSublist()) {
      ierr = a->AccountSublist()->Insert(sub);
      if (ierr) subs.erase(sub->sid);
    }
  } else {
    // A repeated sid returns the subscription already there; the new subject is not used and
    // nothing is announced again.
    existing = it->second;
  }
  bool verbose = opts.Verbose;
  lk.unlock();
  if (ierr) {
    sendErr("Invalid Subject");
    return {nullptr, {}};
  }
  if (verbose && kind != SYSTEM) sendOK();
  if (existing) return {existing, {}};
  if (!a) return {sub, {}};
  if (auto err = a->AddShadowSubscriptions(this, sub)) Errorf(err.Text());
  if (!noForward && srv) {
    // Routes and gateways hear of interest from clients and internal connections only, while leaf
    // nodes are told whatever the kind.
    if (kind == CLIENT || kind == SYSTEM) {
      srv->UpdateRouteSubscriptionMap(a.get(), sub, 1);
      if (srv->GatewaysEnabled()) srv->GatewayUpdateSubInterest(a->AccountName(), sub, 1);
    }
    srv->UpdateLeafNodes(a.get(), sub, 1);
  }
  return {sub, {}};
}

// force ignores a message limit that has not been reached yet. remove is false during teardown,
// where the index has been emptied in a batch already and the map is cleared afterwards.
void Client::unsubscribe(const AccountPtr& a, const SubPtr& sub, bool force, bool remove) {
  std::unique_lock lk(mu);
  // With a limit of 5 and 3 messages received the subscription stays; the delivery that reaches
  // the limit removes it.
  if (!force && sub->max > 0 && sub->nm < sub->max) {
    Debugf(fmt::format("Deferring actual UNSUB({}): {} max, {} received", sub->subject, sub->max,
                       sub->nm));
    return;
  }
  if (trace) traceOp("<-> %s", "DELSUB", sub->sid);
  if (remove) {
    if (auto it = subs.find(sub->sid); it != subs.end() && it->second == sub) subs.erase(it);
    if (a && a->AccountSublist()) a->AccountSublist()->Remove(sub);
  }
  // Taken out under the lock and removed from the other accounts after it is released, so no
  // account work runs with mu held.
  std::vector<SubPtr> shadows = std::move(sub->shadow);
  sub->shadow.clear();
  // A sender may still hold an older match result with this subscription in it; deliverMsg sees
  // the mark and skips it.
  sub->closed.store(1);
  lk.unlock();
  if (a && !shadows.empty()) a->RemoveShadows(this, shadows);
  if (a) a->CheckForRespEntry(sub->subject);
}

base::Error Client::processUnsub(std::string_view arg) {
  std::array<std::string_view, 2> t;
  size_t n = splitArgs(arg, " \t\r\n", t);
  // -1 stands for no limit. A count that does not parse also gives -1 and, like 0, removes the
  // subscription at once.
  int64_t max = -1;
  if (n == 2)
    max = parseSize(t[1]);
  else if (n != 1)
    return base::Error::New(fmt::format("processUnsub Parse Error: '{}'", arg));
  in.subs++;
  SubPtr sub;
  AccountPtr a;
  bool removeNow = false;
  bool verbose;
  {
    std::lock_guard lk(mu);
    verbose = opts.Verbose;
    // An unknown sid is not an error: nothing is removed, and a verbose client still gets its OK.
    if (auto it = subs.find(t[0]); it != subs.end()) {
      sub = it->second;
      a = acc;
      if (max > 0) {
        // With a positive count the subscription stays and deliverMsg ends it. "UNSUB 7 5"
        // therefore sets the limit to 5 and announces nothing yet.
        sub->max = max;
      } else {
        sub->max = 0;
        removeNow = true;
      }
    }
  }
  if (verbose) sendOK();
  if (removeNow) {
    // force can stay false, since max was set to 0 above and the deferral in unsubscribe needs a
    // positive max.
    unsubscribe(a, sub, false, true);
    if (srv && ((kind == CLIENT && a) || kind == SYSTEM)) {
      srv->UpdateRouteSubscriptionMap(a.get(), sub, -1);
      if (srv->GatewaysEnabled() && a) srv->GatewayUpdateSubInterest(a->AccountName(), sub, -1);
    }
    if (srv) srv->UpdateLeafNodes(a.get(), sub, -1);
  }
  return {};
}

bool Client::checkDenySub(std::string_view subject) {
  // The caller holds the receiver's mutex and has checked that mperms exists. Answers are cached
  // per subject, both denied and allowed.
  if (auto it = mperms->dcache.find(subject); it != mperms->dcache.end()) return it->second;
  if (!mperms->deny->Match(subject)->psubs.empty()) {
    mperms->dcache.emplace(std::string(subject), true);
    return true;
  }
  mperms->dcache.emplace(std::string(subject), false);
  // The 257th entry brings the cache down to 224, so trimming happens once in a while and not on
  // each new subject.
  if (mperms->dcache.size() > 256) pruneMap(mperms->dcache, 33);
  return false;
}

// ---------------------------------------------------------------- fan-out

void Client::processInboundMsg(std::string_view msg) {
  switch (kind) {
    case CLIENT:
      processInboundClientMsg(msg);
      break;
    case ROUTER:
    case GATEWAY:
    case LEAF:
      if (links) links->processInboundRoutedMsg(this, msg);
      break;
    default:
      break;
  }
}

void Client::pubPermissionViolation(std::string_view subject) {
  sendErr(fmt::format("Permissions Violation for Publish to {}", base::Quote(subject)));
  Errorf(fmt::format("Publish Violation - {}, Subject {}", getAuthUser(), base::Quote(subject)));
}

void Client::replySubjectViolation(std::string_view reply) {
  sendErr(fmt::format("Permissions Violation for Publish with Reply of {}", base::Quote(reply)));
  Errorf(fmt::format("Publish Violation - {}, Reply {}", getAuthUser(), base::Quote(reply)));
}

void Client::subPermissionViolation(const Subscription& sub) {
  if (sub.hasQueue) {
    sendErr(fmt::format("Permissions Violation for Subscription to {} using queue {}",
                        base::Quote(sub.subject), base::Quote(sub.queue)));
    Errorf(fmt::format("Subscription Violation - {}, Subject {}, Queue: {}, SID {}", getAuthUser(),
                       base::Quote(sub.subject), base::Quote(sub.queue), sub.sid));
  } else {
    sendErr(fmt::format("Permissions Violation for Subscription to {}", base::Quote(sub.subject)));
    Errorf(fmt::format("Subscription Violation - {}, Subject {}, SID {}", getAuthUser(),
                       base::Quote(sub.subject), sub.sid));
  }
}

// Looks in the cache first, then in the allow and deny lists. With checkReply a refused subject
// can still pass as an answer to a message this client received.
bool Client::pubAllowedFullCheck(std::string_view subject, bool checkReply) {
  if (!perms || (!perms->pub.allow && !perms->pub.deny)) return true;
  if (auto it = perms->pcache.find(subject); it != perms->pcache.end()) return it->second;
  bool allowed = !perms->pub.allow || !perms->pub.allow->Match(subject)->psubs.empty();
  if (allowed && perms->pub.deny) allowed = perms->pub.deny->Match(subject)->psubs.empty();
  if (!allowed && checkReply && perms->resp) {
    std::lock_guard lk(mu);
    if (replies) {
      if (auto it = replies->find(subject); it != replies->end()) {
        it->second.n++;
        // n counts this use already. With MaxMsgs 1 the first answer has n = 1 and passes, the
        // second has n = 2, which drops the entry and is refused.
        if (perms->resp->MaxMsgs > 0 && it->second.n > perms->resp->MaxMsgs) {
          replies->erase(it);
        } else if (perms->resp->Expires.count() > 0 && Now() - it->second.t > perms->resp->Expires) {
          replies->erase(it);
        } else {
          allowed = true;
        }
      }
    }
    // Leaves before the cache is filled: the answer depends on a count and an age, and the same
    // subject may be permitted or refused next time.
    return allowed;
  }
  perms->pcache.emplace(std::string(subject), allowed);
  if (perms->pcache.size() > 128) pruneMap(perms->pcache, 33);
  return allowed;
}

// Checks the subject and reply, then matches the account's subscriptions and fans out. A violation
// drops the message but keeps the connection open.
void Client::processInboundClientMsg(std::string_view msg) {
  in.msgs++;
  // The trailing CRLF is part of msg but not of the payload that is counted.
  in.bytes += static_cast<int32_t>(msg.size() - 2);
  auto starts = [](std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; };
  // This prefix is reserved for replies mapped by gateways, so a client may not publish to it; the
  // two reserved prefixes are refused as a reply subject below.
  if (kind == CLIENT && pa.subject.size() > 5 && starts(pa.subject, "_GR_.")) {
    pubPermissionViolation(pa.subject);
    return;
  }
  if (perms && (perms->pub.allow || perms->pub.deny) && !pubAllowedFullCheck(pa.subject, true)) {
    pubPermissionViolation(pa.subject);
    return;
  }
  if ((pa.reply.size() > 3 && starts(pa.reply, "_R_.")) ||
      (pa.reply.size() > 5 && starts(pa.reply, "_GR_."))) {
    replySubjectViolation(pa.reply);
    return;
  }
  // The OK confirms that the message was accepted, and it goes out whether or not anyone is
  // subscribed.
  if (opts.Verbose) sendOK();
  AccountPtr a;
  {
    std::lock_guard lk(mu);
    a = acc;
  }
  if (!srv || !a) return;
  // A reply to a request that came through a gateway goes back there.
  if (cgwrt.load() > 0 && srv->HandleGWReplyMap(this, msg)) return;
  // Requests through service imports and responses to them; the account's
  // own subscribers get the message all the same.
  if (class Account* ia = a->AsAccount(); ia && ia->hasSvcImports.load(std::memory_order_relaxed))
    checkForImportServices(*ia, msg);
  // This connection answers a tracked request from another server.
  if (hasRRTracking.load(std::memory_order_relaxed)) sendRemoteLatency(pa.subject);
  Sublist* sl = a->AccountSublist();
  if (!sl) return;
  // Read before Match. If the index changes in between, the fresher result is stored under the
  // older number and is dropped at the next message, whereas the reverse order could keep a stale
  // one.
  uint64_t gen = sl->GenID();
  ResultPtr r;
  if (in.hasResults && in.genid == gen) {
    if (auto it = in.results.find(pa.subject); it != in.results.end()) r = it->second;
  } else {
    // A change of the index makes all stored results suspect, so the whole cache goes and not just
    // this subject.
    in.results.clear();
    in.hasResults = true;
    in.genid = gen;
  }
  if (!r) {
    r = sl->Match(pa.subject);
    in.results.emplace(std::string(pa.subject), r);
    // The cache lives in the read task and needs no lock. At 513 entries it is cut to 480.
    if (in.results.size() > 512) pruneMap(in.results, 33);
  }
  bool gw = srv->GatewaysEnabled();
  std::vector<std::string> queues;
  if (!r->empty()) {
    // Bit 1 asks for the names of the queue groups served, which is worth collecting only when
    // gateways have queue interest too.
    int fl = (!r->qsubs.empty() && gw && srv->GatewayTotalQSubs() > 0) ? 1 : 0;
    queues = processMsgResults(a.get(), r, msg, pa.subject, pa.reply, fl);
  }
  // Other clusters skip the queue groups served here.
  if (gw) srv->SendMsgToGateways(this, a.get(), msg, pa.subject, pa.reply, queues);
}

// Merges the targets so that each route or leaf connection gets the message once. Queue names
// gather in qs, each followed by a space: groups q1 and q2 on one connection give "q1 q2 ".
void Client::addSubToRouteTargets(const SubPtr& sub) {
  if (rts.capacity() == 0) rts.reserve(8);
  for (auto& t : rts) {
    if (t.sub->client == sub->client) {
      if (sub->hasQueue) {
        t.qs += sub->queue;
        t.qs += ' ';
      }
      return;
    }
  }
  rts.push_back({sub, sub->hasQueue ? sub->queue + " " : std::string()});
}

// Plain subscribers get their copy first, then one member per queue group, and routes and leaf
// connections last, so that the groups a connection serves travel in one line. In fl, bit 1
// collects served queue names, bit 2 serves queue groups whatever the source, and bit 4 lets a
// message from a route go on to routes.
std::vector<std::string> Client::processMsgResults(AccountLink* a, const ResultPtr& r,
                                                   std::string_view msg, std::string_view subject,
                                                   std::string_view reply, int fl) {
  std::vector<std::string> queues;
  rts.clear();
  bool gwrply = false;
  std::string_view creply = reply;
  if (reply.size() > 19 && reply.substr(0, 5) == "_GR_.") {
    gwrply = true;
    // A gateway reply carries 19 bytes in front of the subject that was first used. Local clients
    // are shown the original, while routes and leaf connections get the full form.
    creply = reply.substr(19);
  }
  // "MSG <subject> <sid> [reply] <size>\r\n"
  auto buildHeader = [&](const Subscription& s, std::string_view rep) -> std::string_view {
    // One buffer is reused for all headers, so the returned view is good until the next header is
    // built. deliverMsg has copied it into the receiver's queue by then.
    msgb.assign("MSG ");
    if (s.im && !s.imPrefix.empty()) msgb += s.imPrefix;
    msgb += subject;
    msgb += ' ';
    msgb += s.sid;
    msgb += ' ';
    if (!rep.empty()) {
      msgb += rep;
      msgb += ' ';
    }
    msgb += pa.szb;
    msgb += "\r\n";
    return msgb;
  };
  // A message from a spoke leaf connection stays off the routes. The role is
  // set before this connection's read task delivers anything.
  const bool spoke = kind == LEAF && leaf && leaf->isSpoke;
  for (auto& s : r->psubs) {
    Client* sc = s->client.get();
    if (!sc) continue;
    switch (sc->kind) {
      case ROUTER:
        // A message that came from a route is not passed to another one unless bit 4 asks for it.
        if ((fl & 4) || (kind != ROUTER && !(kind == LEAF && spoke))) addSubToRouteTargets(s);
        break;
      case GATEWAY:
        break;
      case LEAF:
        // A leaf connection does not get back what it sent.
        if (sc != this) addSubToRouteTargets(s);
        break;
      default:
        deliverMsg(s, subject, creply, buildHeader(*s, creply), msg, gwrply);
    }
  }
  // A routed message reaches queue groups only if the sender named them in pa.queues or bit 2 is
  // set; without this each server would pick a member of its own.
  if (kind == CLIENT || !pa.queues.empty() || (fl & 2)) {
    for (auto& g : r->qsubs) {
      if (g.empty()) continue;
      if (!pa.queues.empty()) {
        bool found = false;
        for (auto q : pa.queues)
          if (q == g.front()->queue) found = true;
        if (!found) continue;
      }
      SubPtr fallback;
      // The candidates: on the stack for a group of up to 16 (a pick per
      // message must not allocate).
      StackOrHeap<const SubPtr*, 16> room(g.size());
      const SubPtr** cs = room.data();
      size_t ncs = 0;
      if (kind == ROUTER) {
        // A message from a route prefers the clients connected here; the first other member is
        // kept in case none of them takes it.
        for (auto& m : g) {
          if (m->client && m->client->kind == CLIENT)
            cs[ncs++] = &m;
          else if (!fallback)
            fallback = m;
        }
      } else {
        for (auto& m : g) cs[ncs++] = &m;
      }
      // A member on a route or leaf connection counts with the weight its
      // server announced (its number of members there); a weight below 1
      // never picks it. The start is drawn over the summed weights.
      auto weightOf = [](const SubPtr& m) -> int64_t {
        Client* mc = m->client.get();
        if (mc && (mc->kind == ROUTER || mc->kind == LEAF)) return std::max<int32_t>(0, m->qw.load(std::memory_order_relaxed));
        return 1;
      };
      int64_t total = 0;
      for (size_t k = 0; k < ncs; ++k) total += weightOf(*cs[k]);
      size_t startIdx = 0;
      if (total > 0 && ncs > 1) {
        // The generator (2.5 KiB) is made by the first pick among several
        // members: most connections never deliver to a queue group.
        if (!in.prand)
          in.prand = std::make_unique<std::mt19937_64>(static_cast<uint64_t>(Now().time_since_epoch().count()));
        // Takes a point within the summed weights and finds the member it falls on. For weights 1,
        // 1 and 3 a pick of 3 goes to 2, then 1, then -2, so the third member starts; it does so
        // for three of the five values.
        int64_t pick = static_cast<int64_t>((*in.prand)() % static_cast<uint64_t>(total));
        for (size_t k = 0; k < ncs; ++k) {
          pick -= weightOf(*cs[k]);
          if (pick < 0) {
            startIdx = k;
            break;
          }
        }
      }
      // Begins at the drawn member and goes round the group until one accepts, so a closed or
      // refusing member does not cost the group its message.
      for (size_t k = 0; k < ncs; ++k) {
        const SubPtr& m = *cs[(startIdx + k) % ncs];
        Client* mc = m->client.get();
        if (!mc || weightOf(m) == 0 || (spoke && mc->kind == ROUTER)) continue;
        if (mc->kind == ROUTER || mc->kind == LEAF) {
          if ((kind == CLIENT || kind == LEAF) && mc->kind == LEAF) {
            // A leaf member is held back in favour of any later candidate and used only if the
            // round finds no one else.
            if (!fallback) fallback = m;
            continue;
          }
          addSubToRouteTargets(m);
          if (fl & 1) queues.push_back(m->queue);
          fallback.reset();
          break;
        }
        // Only a client is shown the original reply; other receivers need the mapped form to
        // answer through the gateway.
        std::string_view rep = (gwrply && mc->kind == CLIENT) ? creply : reply;
        if (deliverMsg(m, subject, rep, buildHeader(*m, rep), msg, gwrply)) {
          if (fl & 1) queues.push_back(m->queue);
          fallback.reset();
          break;
        }
      }
      if (fallback) {
        addSubToRouteTargets(fallback);
        if (fl & 1) queues.push_back(fallback->queue);
      }
    }
  }
  // With account A, subject foo, reply inbox, queues q1 and q2 and size 5 a route gets "RMSG A foo
  // + inbox q1 q2 5". Without a reply the "+ inbox" part is a single "|". Leaf lines begin with
  // LMSG and leave the account out.
  for (auto& t : rts) {
    Client* tc = t.sub->client.get();
    msgb.assign(tc->kind == LEAF ? "LMSG " : "RMSG ");
    if (tc->kind != LEAF) {
      msgb += a ? a->AccountName() : "";
      msgb += ' ';
    } else if (t.sub->im && !t.sub->imPrefix.empty()) {
      msgb += t.sub->imPrefix;
    }
    msgb += subject;
    msgb += ' ';
    if (!t.qs.empty()) {
      if (!reply.empty()) {
        msgb += "+ ";
        msgb += reply;
        msgb += ' ';
      } else {
        msgb += "| ";
      }
      msgb += t.qs;
    } else if (!reply.empty()) {
      msgb += reply;
      msgb += ' ';
    }
    msgb += pa.szb;
    msgb += "\r\n";
    deliverMsg(t.sub, subject, reply, msgb, msg, false);
  }
  // Releases the subscriptions, and through them the connections, that the targets held.
  rts.clear();
  return queues;
}

// Queues one message on the receiver and reports whether it was taken; false lets a queue group
// try its next member. It locks the receiver's mutex, so no caller may hold that one, and this may
// be the same connection.
bool Client::deliverMsg(const SubPtr& sub, std::string_view subject, std::string_view reply,
                        std::string_view header, std::string_view msg, bool gwrply) {
  Client* r = sub->client.get();
  if (!r) return false;
  std::unique_lock lk(r->mu);
  if (r == this && !r->echo) return false;
  if (r->mperms && r->checkDenySub(subject)) return false;
  if (sub->closed.load() == 1) return false;
  sub->nm++;
  // Auto-unsubscribe actions run after the receiver's mutex is released.
  AccountPtr racc;
  bool doUnsub = false, forward = false;
  auto runDeferred = [&] {
    if (!doUnsub) return;
    // unsubscribe locks the receiver again, so this has to run after lk is released. Every exit
    // below this point calls it for that reason.
    r->unsubscribe(racc, sub, true, true);
    if (forward && srv) {
      srv->UpdateRouteSubscriptionMap(racc.get(), sub, -1);
      if (srv->GatewaysEnabled() && racc) srv->GatewayUpdateSubInterest(racc->AccountName(), sub, -1);
    }
  };
  if (sub->max > 0 && r->kind != ROUTER) {
    forward = r->kind == CLIENT || (r->kind == SYSTEM && r->srv);
    racc = r->acc;
    // With a limit of 5 the fifth message is still delivered and the subscription removed after
    // it. A sixth one that was already on its way is dropped and triggers the same removal.
    if (sub->nm == sub->max) {
      r->Debugf(fmt::format("Auto-unsubscribe limit of {} reached for sid '{}'", sub->max, sub->sid));
      doUnsub = true;
    } else if (sub->nm > sub->max) {
      r->Debugf(fmt::format("Auto-unsubscribe limit [{}] exceeded", sub->max));
      lk.unlock();
      doUnsub = true;
      runDeferred();
      return false;
    }
  }
  const int64_t psz = static_cast<int64_t>(msg.size()) - 2;
  // Only deliveries change the receiver's counters, and all of them hold its
  // mutex: a plain read and write (no locked add) is enough, while others
  // read the counters at any time.
  r->outMsgs.store(r->outMsgs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  r->outBytes.store(r->outBytes.load(std::memory_order_relaxed) + psz, std::memory_order_relaxed);
  // These totals belong to the sending read task and are added to the server's shared counters
  // once per round by addOutStats.
  in.outMsgs++;
  in.outBytes += psz;
  if (r->kind == SYSTEM) {
    lk.unlock();
    // An internal subscriber is handed the payload directly, without the CRLF and without passing
    // through an outbound queue.
    if (srv) srv->DeliverInternalMsg(sub, this, subject, pa.reply, stripCRLF(msg));
    runDeferred();
    return true;
  }
  // Slows a client that publishes faster than this receiver drains. Other kinds do not wait, since
  // holding up a route would hold up everyone whose messages it carries.
  if (kind == CLIENT && r->out.hasStc) r->stalledWait(this, lk);
  // Checked after the stall, because the wait releases the mutex and the receiver may have closed
  // in the meantime.
  if (r->isClosed()) {
    lk.unlock();
    runDeferred();
    return false;
  }
  if (r->kind == CLIENT && pa.reply.size() > 15) {
    // The receiver's answer to a reply that came through a gateway is sent
    // back through it.
    if (gwrply && srv) srv->TrackGWReply(r, pa.reply);
    // Zero means that no round trip has been measured yet; a request on its way to this client is
    // taken as the occasion to do so.
    if (r->rtt.count() == 0) r->sendRTTPingLocked();
    // A tracked request from another server: this client's answer sends the
    // responder's half of the measurement.
    if (kind != CLIENT && isTrackedReply(pa.reply) && r->acc)
      if (class Account* ra = r->acc->AsAccount(); ra && ra->IsExportServiceTracking(subject))
        r->trackRemoteReply(reply, pa.reply);
  }
  r->queueOutbound(header);
  r->queueOutbound(msg);
  r->out.pm++;
  // The receiver may publish to this reply under its response permission. pubAllowedFullCheck
  // counts the uses and checks the age of the entry made here.
  if (r->replies && !reply.empty()) {
    (*r->replies)[std::string(reply)] = RespEntry{Now(), 0};
    if (r->replies->size() > 4096) r->pruneReplyPerms();
  }
  // With over 128 KiB queued the writer is woken now instead of at the end of the sender's read
  // round.
  if (r->out.pm > 1 && r->out.pb > 131072) r->flushSignal();
  // Each receiver is entered once per round, and fsp tells its writer how many senders still owe
  // it a flush. flushClients takes the count back, so the two steps must stay paired.
  if (pcd.find(r) == pcd.end()) {
    pcd.emplace(r, sub->client);
    r->out.fsp++;
  }
  if (r->trace) r->traceOp("->> %s", "", header.substr(0, header.size() - 2));
  lk.unlock();
  runDeferred();
  return true;
}

// Expects mu to be held. Removes the entries that are used up or too old; with neither limit set
// it removes nothing.
void Client::pruneReplyPerms() {
  if (!replies || !perms || !perms->resp) return;
  auto now = Now();
  for (auto it = replies->begin(); it != replies->end();) {
    bool used = perms->resp->MaxMsgs > 0 && it->second.n >= perms->resp->MaxMsgs;
    bool expired = perms->resp->Expires.count() > 0 && now - it->second.t > perms->resp->Expires;
    it = (used || expired) ? replies->erase(it) : std::next(it);
  }
}

void Client::stalledWait(Client* producer, std::unique_lock<base::Mutex>& lk) {
  // The channel is copied because a flush can close and reset out.stc as soon as the mutex is
  // free. The close wakes every sender waiting on it.
  auto stc = out.stc;
  int64_t pb = out.pb, mp = out.mp;
  Duration ttl;
  int64_t hmp = mp / 2;
  if (pb >= mp) {
    ttl = 1s;
  } else if (pb <= hmp) {
    ttl = 100ms;
  } else if (hmp / 10 == 0) {
    // Too small a limit for tenths: scale within 100 ms to 1 s instead.
    ttl = 100ms + 900ms * (pb - hmp) / std::max<int64_t>(1, mp - hmp);
  } else {
    // Grows by 100 ms for each tenth of the upper half. With mp = 1000 and pb = 750 it is 100 * (1
    // + 250 / 50) = 600 ms.
    ttl = 100ms * (1 + (pb - hmp) / (hmp / 10));
  }
  lk.unlock();
  auto res = stc.RecvUntil(base::DeadlineIn(ttl));
  if (res.status == base::ChanStatus::kTimeout)
    producer->Debugf(fmt::format("Timed out of fast producer stall ({})", base::DurationString(ttl)));
  lk.lock();
}

// ---------------------------------------------------------------- read and write paths

void Client::flushSignal() {
  // Expects mu to be held. In on-demand mode a task is started if none runs; once closing has
  // begun the signal goes to the channel like any other.
  if ((flags & writeOnDemand) && !(flags & (writeLoopRunning | closeStarted))) {
    (void)startWriteTask();
    return;
  }
  out.sch.TrySend(base::Unit{});
}

bool Client::startWriteTask() {
  auto self = weak_from_this().lock();
  if (!srv || !self) return false;
  // Set before the start, since the task may run at once on another thread. If it cannot be
  // started the flag is taken back, or later signals would wait for a task that does not exist.
  flags |= writeLoopRunning;
  if (srv->StartOnDemandTask([self] { self->writeLoop(); })) return true;
  flags &= static_cast<uint16_t>(~writeLoopRunning);
  return false;
}

void Client::startWritingOnDemand() {
  std::lock_guard lk(mu);
  flags |= writeOnDemand;
  // Output queued before the switch had nobody to start a task for it, so it is signalled now.
  if (out.pb > 0) flushSignal();
}

void Client::addOutStats() {
  if (in.outMsgs == 0) return;
  if (srv) {
    srv->Stats().outMsgs.fetch_add(in.outMsgs, std::memory_order_relaxed);
    srv->Stats().outBytes.fetch_add(in.outBytes, std::memory_order_relaxed);
  }
  in.outMsgs = in.outBytes = 0;
}

void Client::readLoop() {
  base::net::ConnPtr conn;
  {
    std::lock_guard lk(mu);
    // A connection closed before its reader started needs no loop; its teardown is already under
    // way.
    if (isClosed()) return;
    in.rsz = 512;
    mcl = 4096;
    if (srv) mcl = sopts.MaxControlLine > 0 ? sopts.MaxControlLine : 4096;
    conn = nc;
  }
  auto* pipe = srv ? dynamic_cast<pkg::pipe::PipeConn*>(conn.get()) : nullptr;
  readOn(conn, pipe);
}

// Runs read rounds until the connection ends or, for a pipe with nothing to read, until the wait
// can be parked. Each round parses the input, adds up the counters, flushes the receivers and
// adapts the buffer size.
void Client::readOn(const base::net::ConnPtr& conn, pkg::pipe::PipeConn* pipe) {
  // The parked read holds the connection as the waiting task would.
  auto self = pipe ? weak_from_this().lock() : nullptr;
  if (!self) pipe = nullptr;
  // A pipe's chunks are parsed where they lie; other transports read into
  // a buffer of the size the reads adapt to.
  std::string buf;
  if (!pipe) buf.assign(static_cast<size_t>(in.rsz), '\0');
  for (;;) {
    if (pipe) {
      // If the read is parked this task ends, and the callback starts another one that re-enters
      // here when data arrives. Otherwise something is there to read already and EndPark takes the
      // announcement back.
      srv->BeginPark();
      if (pipe->ParkRead([self, conn, pipe] {
            if (!self->srv->StartParkedRead([self, conn, pipe] { self->readOn(conn, pipe); }))
              // Out of memory for the task: the connection ends (its write
              // path sees the close) rather than stay open unread.
              pipe->Close();
          }))
        return;
      srv->EndPark();
    }
    base::net::IoResult res;
    std::string_view chunk;
    if (pipe) {
      chunk = pipe->ReadChunk(true, &res.err);
      res.n = chunk.size();
    } else {
      res = conn->Read(std::span<char>(buf.data(), buf.size()));
      chunk = std::string_view(buf.data(), res.n);
    }
    // An error that comes together with data is left for the end of the round, so that the last
    // bytes are still parsed.
    if (res.n == 0 && res.err) {
      closeConnection(res.err.Is(base::ErrEOF) ? ClientClosed : ReadError);
      break;
    }
    auto st = Now();
    in.msgs = in.bytes = in.subs = 0;
    auto err = parse(chunk);
    // The chunks already queued behind it belong to the same round (one
    // flush of what they produced), up to what one buffer would hold.
    while (pipe && !err && res.n < kMaxPipeRound) {
      base::Error e;
      chunk = pipe->ReadChunk(false, &e);
      if (chunk.empty()) break;
      res.n += chunk.size();
      err = parse(chunk);
    }
    // Runs before the error check, so messages delivered ahead of a bad line are counted as well.
    addOutStats();
    if (err) {
      if (Now() - st >= 2s) Warnf(fmt::format("Readloop processing time: {}", base::DurationString(Now() - st)));
      // A zero budget only wakes the writers: what was parsed before the error still reaches its
      // receivers, but this task writes nothing for them.
      flushClients(Duration(0));
      // These two errors come from handlers that have closed the connection with their own reason.
      if (!err.Is(ErrMaxPayload) && !err.Is(ErrAuthentication)) {
        Error(err);
        closeConnection(ProtocolViolation);
      }
      break;
    }
    if (in.msgs > 0) {
      inMsgs.fetch_add(in.msgs);
      inBytes.fetch_add(in.bytes);
      if (srv) {
        srv->Stats().inMsgs.fetch_add(in.msgs);
        srv->Stats().inBytes.fetch_add(in.bytes);
      }
    }
    // A client's reader writes its receivers' data in place, unless other
    // tasks wait on this worker (other publishers' readers, most likely):
    // then the receivers' writers take it once those tasks have run, and
    // each receiver gets one write for all of that round's messages instead
    // of one per publisher's read. A reader that filled its largest buffer
    // has more to read at once and keeps writing in place, so its receivers
    // are not left waiting behind it.
    const bool more = res.n >= static_cast<size_t>(kMaxReadBuffer);
    auto lastT = flushClients(kind == CLIENT && (more || !base::detail::WorkerHasReady()) ? Duration(1ms)
                                                                                          : Duration(0));
    bool closed;
    {
      std::lock_guard lk(mu);
      closed = isClosed();
      if (in.msgs > 0 || in.subs > 0) last = lastT;
      int32_t c = in.rsz;
      // A full read doubles the buffer, and reads below half of it halve it from the third one on.
      // A 512-byte buffer filled once becomes 1024, and three reads under 512 bring it back. The
      // size stays between 64 and 65536.
      int64_t n = static_cast<int64_t>(res.n);
      if (n >= c)
        in.srs = 0;
      else if (n < c / 2)
        in.srs++;
      if (n >= c && c < kMaxReadBuffer)
        c *= 2;
      else if (n < c && c > 64 && in.srs > 2)
        c /= 2;
      if (c != in.rsz) {
        in.rsz = c;
        if (!pipe) buf.assign(static_cast<size_t>(c), '\0');
      }
    }
    if (Now() - st >= 2s) Warnf(fmt::format("Readloop processing time: {}", base::DurationString(Now() - st)));
    if (closed) break;
    if (res.err) {
      closeConnection(res.err.Is(base::ErrEOF) ? ClientClosed : ReadError);
      break;
    }
  }
  // Cached results hold subscriptions and so keep other connections alive; they are dropped with
  // the task.
  in.results.clear();
  in.hasResults = false;
  // The route's match cache holds subscriptions, which hold their
  // connections (this one among them): it goes with the read task.
  if (route) route->pacache.clear();
  // Connections owed a flush must not be kept alive by this task.
  pcd.clear();
}

// Settles what deliverMsg recorded in pcd. Queues are written in place while the time budget
// lasts; with none left or none given, the receivers' own write tasks are woken.
base::TimePoint Client::flushClients(Duration budget) {
  auto lastT = Now();
  for (auto& [c, ref] : pcd) {
    std::unique_lock lk(c->mu);
    // Being sent data counts as activity, so processPingTimer puts off its ping for this receiver.
    c->last = lastT;
    c->out.fsp--;
    if (c->flags & closeStarted) continue;
    if (budget.count() > 0 && c->flushOutbound(lk))
      budget -= c->out.lft;
    else
      c->flushSignal();
  }
  pcd.clear();
  return lastT;
}

// Copies data behind what is already queued; expects mu to be held. out.p is the chunk being
// filled, out.nb the finished chunks in order and out.s a spare kept for its storage. pb always
// includes the bytes of both p and nb.
bool Client::queueOutbound(std::string_view data) {
  if (flags & closeStarted) return false;
  const int64_t n = static_cast<int64_t>(data.size());
  out.pb += n;
  // A client that would pass its limit is closed and this data is not queued. Other kinds have no
  // such bound here.
  if (kind == CLIENT && out.pb > out.mp) {
    out.pb -= n;
    slowConsumers.fetch_add(1);
    if (srv) srv->Stats().slowConsumers.fetch_add(1);
    Noticef(fmt::format("Slow Consumer Detected: MaxPending of {} Exceeded", out.mp));
    markClosedNoFlush(SlowConsumerPendingBytes);
    return false;
  }
  auto newChunk = [&](size_t cap) {
    // The spare is taken if it is large enough, which saves an allocation per chunk under steady
    // traffic.
    if (out.hasS && out.s.capacity() >= cap) {
      out.p.swap(out.s);
      out.s.clear();
      out.hasS = false;
      out.p.clear();
    } else {
      out.p = std::string();
      out.p.reserve(cap);
    }
    out.hasP = true;
  };
  std::string_view rest = data;
  if (!out.hasP && rest.size() < 65536) {
    if (out.sz == 0) out.sz = kFirstOutboundChunk;
    newChunk(static_cast<size_t>(out.sz));
  }
  if (out.hasP && out.p.capacity() - out.p.size() >= rest.size()) {
    out.p.append(rest);
  } else {
    // Fills the free end of the current chunk before starting another: with 100 bytes free and 300
    // to add, 100 go here and 200 into the next chunk. Larger data is not split, to spare the
    // extra piece.
    if (out.hasP && out.p.size() < out.p.capacity() && rest.size() < static_cast<size_t>(out.sz)) {
      size_t room = out.p.capacity() - out.p.size();
      out.p.append(rest.substr(0, room));
      rest.remove_prefix(room);
    }
    if (out.hasP && !out.p.empty()) {
      out.nb.push_back(std::move(out.p));
      out.p = std::string();
      out.hasP = false;
    }
    // Data above 64 KiB gets a chunk of its own with exactly its size, outside the doubling
    // scheme.
    if (rest.size() > 65536) {
      out.nb.emplace_back(rest);
    } else {
      if (!out.hasP) {
        // Needing another chunk before the last was flushed is a sign of traffic, so chunks double
        // up to 64 KiB.
        if (out.sz * 2 <= 65536) out.sz *= 2;
        if (rest.size() > static_cast<size_t>(out.sz)) {
          out.p = std::string();
          out.p.reserve(rest.size());
          out.hasP = true;
        } else {
          newChunk(static_cast<size_t>(out.sz));
        }
      }
      out.p.append(rest);
    }
  }
  // From half of the limit on, publishing clients wait on this channel in stalledWait until
  // flushOutbound closes it.
  if (out.pb > out.mp / 2 && !out.hasStc) {
    out.stc = base::MakeChan<base::Unit>(0);
    out.hasStc = true;
  }
  return false;
}

void Client::enqueueProtoAndFlush(std::string_view proto, bool doFlush,
                                  std::unique_lock<base::Mutex>* lk) {
  if (isClosed()) return;
  queueOutbound(proto);
  // Writes at once only if asked to and given the lock to release; otherwise, or if another task
  // is writing, the writer is signalled.
  if (!(doFlush && lk && flushOutbound(*lk))) flushSignal();
}

// Writes everything queued so far. Called and left with the mutex held, but released during the
// write, so callers must look at the state again. False means that another task was writing and
// this call wrote nothing; true includes the cases where the connection was closed.
bool Client::flushOutbound(std::unique_lock<base::Mutex>& lk) {
  if (flags & flushInProgress) {
    lk.unlock();
    base::Yield();  // let the flusher run; this task parks meanwhile
    lk.lock();
    return false;
  }
  // Keeps a second writer out while the mutex is free, which would mix up the byte order. The
  // guard clears the flag on every return, at which point the mutex is held again.
  flags |= flushInProgress;
  struct Clear {
    Client* c;
    ~Clear() { c->flags &= static_cast<uint16_t>(~flushInProgress); }
  } clear{this};
  if (!nc || !srv || out.pb == 0) return true;
  if (out.hasP) {
    out.nb.push_back(std::move(out.p));
    out.p = std::string();
    out.hasP = false;
  }
  std::vector<std::string> wnb;
  // The chunks leave the queue before the mutex does, so senders append to fresh ones and never
  // touch what is being written.
  wnb.swap(out.nb);
  if (out.hasS) {
    // Senders get the spare as their current chunk in the meantime.
    out.p = std::move(out.s);
    out.s = std::string();
    out.p.clear();
    out.hasP = true;
    out.hasS = false;
  }
  const size_t firstLen = wnb.empty() ? 0 : wnb.front().size();
  const int64_t attempted = out.pb;
  const int32_t pm = out.pm;
  const Duration wdl = out.wdl;
  auto conn = nc;
  lk.unlock();

  auto st = Now();
  const auto deadline = st + wdl;
  conn->SetWriteDeadline(deadline);
  // The list for the write: on the stack for the few chunks of a flush
  // (a flush per delivery must not allocate it).
  StackOrHeap<std::string_view, 8> room(wnb.size());
  std::span<std::string_view> bufs(room.data(), wnb.size());
  // The views point into wnb, so its strings must not move before the unwritten rest has been
  // taken from them.
  for (size_t k = 0; k < wnb.size(); ++k) bufs[k] = wnb[k];
  int64_t written = 0;
  base::Error err;
  size_t bi = 0;
  while (bi < bufs.size()) {
    auto res = conn->Writev(std::span<const std::string_view>(bufs.data() + bi, bufs.size() - bi));
    size_t n = res.n;
    written += static_cast<int64_t>(n);
    // Accounts for a partial write: with chunks of 10 and 20 bytes and 15 written, bi moves to the
    // second chunk and 5 bytes are cut from its front.
    while (n > 0 && bi < bufs.size()) {
      if (n >= bufs[bi].size()) {
        n -= bufs[bi].size();
        ++bi;
      } else {
        bufs[bi].remove_prefix(n);
        n = 0;
      }
    }
    while (bi < bufs.size() && bufs[bi].empty()) ++bi;
    if (res.err) {
      err = res.err;
      break;
    }
    if (bi < bufs.size() && res.n == 0) {
      // No progress and no error: try again until the deadline, then give up
      // with a write error rather than dropping the data.
      if (Now() >= deadline) {
        err = base::ErrShortWrite;
        break;
      }
      base::Yield();
    }
  }
  conn->SetWriteDeadline(base::kNoDeadline);
  auto took = Now() - st;
  lk.lock();

  if (err) {
    if (err.IsNetError() && err.Timeout()) {
      // True means that the connection has been closed. False keeps it open, and the unwritten
      // bytes are put back below.
      if (handleWriteTimeout(written, attempted, wnb.size())) return true;
    } else {
      std::string line = fmt::format("Error flushing: {}", err.Text());
      if (kind == CLIENT)
        Debugf(line);
      else
        Errorf(line);
      markClosedNoFlush(WriteError);
      return true;
    }
  }
  out.lft = took;
  out.lwb = static_cast<int32_t>(written);
  // Just what was written is subtracted, because senders may have added to pb while the mutex was
  // free. The message count is reduced by its value before the write for the same reason.
  out.pb -= written;
  out.pm -= pm;
  // Storage of a fully written first chunk is kept for reuse while more is
  // queued or traffic has grown the chunks; a connection with little to send
  // holds none once it is written (most internal connections are idle
  // subscribers), and allocates its next small chunk when it needs one.
  std::string reuse;
  bool haveReuse = false;
  if ((out.pb > 0 || out.sz > kFirstOutboundChunk) && firstLen > 0 && written >= static_cast<int64_t>(firstLen) && !wnb.empty()) {
    reuse = std::move(wnb.front());
    haveReuse = true;
  }
  if (written < attempted) {
    // The unwritten rest goes in front of what was queued meanwhile.
    std::vector<std::string> rest;
    for (size_t k = bi; k < bufs.size(); ++k) {
      // A chunk still at its full size was not begun and can be moved. A shorter view means that
      // its start is already sent, so only the tail is copied.
      if (k < wnb.size() && bufs[k].size() == wnb[k].size() && !(haveReuse && k == 0))
        rest.push_back(std::move(wnb[k]));
      else
        rest.emplace_back(bufs[k]);
    }
    for (auto& c : out.nb) rest.push_back(std::move(c));
    if (out.hasP && !out.p.empty()) {
      rest.push_back(std::move(out.p));
      out.p = std::string();
      out.hasP = false;
    }
    out.nb.swap(rest);
  } else if (written >= out.sz) {
    out.sws = 0;
  }
  // Bytes just written plus bytes still waiting are the measure of traffic. Above the chunk size
  // the size doubles; below it, it halves once more than two such flushes have been counted. With
  // sz = 512, t = 2000 gives 1024.
  int64_t t = out.lwb + out.pb;
  if (t < out.sz && out.sz > 64) {
    if (++out.sws > 2) out.sz /= 2;
  }
  if (t > out.sz && out.sz < 65536) out.sz *= 2;
  // The storage is reused only if it still suits the adapted size, as the current chunk or else as
  // the spare.
  if (haveReuse && reuse.capacity() >= static_cast<size_t>(out.sz)) {
    reuse.clear();
    if (!out.hasP) {
      out.p = std::move(reuse);
      out.hasP = true;
    } else if (!out.hasS || out.s.capacity() < static_cast<size_t>(out.sz)) {
      out.s = std::move(reuse);
      out.hasS = true;
    }
  }
  // Covers both a partial write and data queued during it; without the signal that data would wait
  // for the next sender.
  if (out.pb > 0) flushSignal();
  if (out.hasStc && (written >= attempted || out.pb < out.mp / 2)) {
    // Closing wakes all stalled senders at once, where a sent value would reach a single one. A
    // new channel is made when the queue grows again.
    out.stc.Close();
    out.stc = {};
    out.hasStc = false;
  }
  return true;
}

// Decides whether a write that missed its deadline ends the connection. Expects mu to be held;
// true means closed.
bool Client::handleWriteTimeout(int64_t written, int64_t attempted, size_t chunks) {
  if (isTLS && !(flags & tlsHandshakeDone)) {
    markClosedNoFlush(TLSHandshakeFailure);
    return true;
  }
  // A peer that has not sent its expected CONNECT is closed without being counted as a slow
  // consumer.
  if ((flags & connectExpected) && !(flags & connectSeen)) {
    markClosedNoFlush(SlowConsumerWriteDeadline);
    return true;
  }
  slowConsumers.fetch_add(1);
  if (srv) srv->Stats().slowConsumers.fetch_add(1);
  Noticef(fmt::format("Slow Consumer Detected: WriteDeadline of {} exceeded with {} chunks of {} total bytes.",
                      base::DurationString(out.wdl), chunks, attempted));
  // A route, gateway or leaf connection that took at least some bytes is given another chance,
  // since dropping it would cut off many users. One that took nothing is closed like a client.
  if (kind == CLIENT || written == 0) {
    markClosedNoFlush(SlowConsumerWriteDeadline);
    return true;
  }
  return false;
}

void Client::markClosedNoFlush(int reason) {
  if (markConnAsClosed(nullptr, reason, true)) {
    // No write task owns the end: tear down from a task of its own, since
    // the caller holds the mutex.
    if (auto self = weak_from_this().lock()) {
      auto task = [self] { self->teardownConn(); };
      if (srv) srv->StartTeardown(task);
      else base::Go(task);
    }
  }
}

void Client::flushAndClose(std::unique_lock<base::Mutex>* lk, bool minimalFlush) {
  if (lk && !(flags & noFlushAtClose)) {
    // Another connection's reader may be writing this one's data in place,
    // out of the queue with the mutex released: closing under it would cut
    // that write and drop what was queued behind it (an error sent just
    // before the close). Its write ends by its deadline.
    for (int i = 0; flags & flushInProgress; ++i) {
      lk->unlock();
      if (i < 16)
        base::Yield();
      else
        base::SleepFor(1ms);
      lk->lock();
    }
  }
  if (lk && !(flags & noFlushAtClose) && out.pb > 0) {
    // A closing task that is not the connection's own writer waits at most 100 ms for the peer to
    // take the last bytes.
    if (minimalFlush && out.wdl > 100ms) out.wdl = 100ms;
    flushOutbound(*lk);
  }
  out.p = std::string();
  out.s = std::string();
  out.hasP = out.hasS = false;
  if (nc) {
    nc->SetWriteDeadline(base::DeadlineIn(100ms));
    nc->Close();
  }
}

// Waits for a signal, writes the queue and repeats until the connection closes, then carries out
// its end. In on-demand mode it returns as soon as there is nothing to write.
void Client::writeLoop() {
  bool onDemand;
  {
    std::lock_guard lk(mu);
    onDemand = flags & writeOnDemand;
    // A task started on demand owns the connection's end from its start (a
    // close saw it running and left the teardown to it).
    if (!onDemand) {
      if (isClosed()) return;
      flags |= writeLoopRunning;
    }
  }
  // Copied so that the waits below need no access to out while the mutex is free.
  auto sch = out.sch;
  bool mayWait = true;
  {
    std::unique_lock lk(mu);
    for (;;) {
      // Started on demand: with everything written, or a reader writing in
      // place (it signals when it leaves output behind), the task ends and
      // the next signal starts another.
      if (onDemand && !(flags & closeStarted) && ((mayWait && out.pb == 0) || (flags & flushInProgress))) {
        flags &= static_cast<uint16_t>(~writeLoopRunning);
        return;
      }
      // Also waits when a few senders are still in their read round and little is queued, so that
      // their messages go out in one write. Ten or more senders, or 64 KiB, end the patience.
      if (!(flags & closeStarted) && mayWait &&
          (out.pb == 0 || (out.fsp > 0 && out.fsp < 10 && out.pb < 65536))) {
        // With nothing queued the wait has no deadline: every producer
        // signals after queueing, and so does a close. An idle connection
        // (ten thousand subscriptions are ten thousand of them) then holds
        // no timer and never wakes. Data waiting for its producer's flush
        // keeps the one-second bound.
        const bool idle = out.pb == 0;
        lk.unlock();
        if (idle)
          sch.Recv();
        else
          sch.RecvUntil(base::DeadlineIn(1s));
        lk.lock();
      }
      if (flags & closeStarted) {
        flushAndClose(&lk, false);
        break;
      }
      if (flags & flushInProgress) {
        // A reader is writing this connection's data in place. It signals
        // when it leaves some behind (and so does a close), so wait for that
        // rather than spin on the flag.
        lk.unlock();
        sch.RecvUntil(base::DeadlineIn(1s));
        lk.lock();
        mayWait = false;
        continue;
      }
      if (!(flags & closeStarted) && out.pb < 65536 && base::detail::WorkerHasReady()) {
        // Other tasks wait on this worker, likely more producers for this
        // connection: let them run first, and write what they all queued in
        // one go (most wakes here come from a producer's reader, and would
        // otherwise run right after it).
        lk.unlock();
        base::Yield();
        lk.lock();
        if (flags & (flushInProgress | closeStarted)) continue;
      }
      // False means that another task was writing, so the next pass skips the ordinary wait and
      // checks what was left.
      mayWait = flushOutbound(lk);
    }
  }
  // Outside the locked block, because teardownConn takes the mutex itself.
  teardownConn();
}

// ---------------------------------------------------------------- pings, timers, replies

void Client::processPing() {
  // A client's first PING after CONNECT may be answered with a fresh INFO line behind the PONG: if
  // the server's URLs changed since the connection started, or its payload limit differs from the
  // configured one. firstPongDone makes sure that this happens once.
  bool infoCheck = false;
  {
    std::lock_guard lk(mu);
    if (isClosed()) return;
    sendPong();
    ping.last = Now();
    if (kind != CLIENT || !(flags & connectSeen)) return;
    if (opts.Protocol >= 1 && srv)
      infoCheck = !(flags & firstPongDone);
    else
      flags |= firstPongDone;
  }
  if (!infoCheck) return;
  // The server is asked with the mutex released, so the flag is tested again after it is retaken.
  int64_t curls = srv->LastClientURLsUpdate();
  std::string info = srv->InfoJSON();
  std::lock_guard lk(mu);
  if (flags & firstPongDone) return;
  flags |= firstPongDone;
  int64_t startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        startWall.time_since_epoch()).count();
  if ((curls != 0 && curls >= startNs) || mpay != sopts.MaxPayload) {
    enqueueProto(generateClientInfoJSON(info));
  }
}

void Client::processPong() {
  {
    std::lock_guard lk(mu);
    // One answer clears all outstanding pings, so processPingTimer counts only those unanswered in
    // a row.
    ping.out = 0;
    rtt = Now() - rttStart;
    if (rtt.count() <= 0) rtt = Duration(1);
  }
  if (links) links->processLinkPong(this);
}

void Client::sendPong() {
  if (trace) traceOp("->> %s", "PONG", {});
  enqueueProto("PONG\r\n");
}

// Expects mu to be held. Each ping restarts the measurement and adds to the unanswered ones;
// processPong settles both.
void Client::sendPing() {
  rttStart = Now();
  ping.out++;
  if (trace) traceOp("->> %s", "PING", {});
  enqueueProto("PING\r\n");
}

bool Client::sendRTTPingLocked() {
  // Holds the ping back until the first PONG has been sent or the connection is two seconds old.
  // False means that none was sent.
  if (!(flags & closeStarted) && ((flags & firstPongDone) || Now() - start > 2s)) {
    sendPing();
    return true;
  }
  return false;
}

bool Client::sendRTTPing() {
  std::lock_guard lk(mu);
  return sendRTTPingLocked();
}

namespace {
std::string roundSeconds(Duration d) {
  // Adding half a second before cutting rounds to the nearest second: 1.4 s prints as 1 s and 1.5
  // s as 2 s.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + 500ms);
  return base::DurationString(s);
}
}  // namespace

void Client::processPingTimer() {
  std::unique_lock lk(mu);
  // The timer fires once and is spent by now; setPingTimer at the end arms the next one.
  ping.tmr = base::Timer();
  if (isClosed()) return;
  Debugf(fmt::format("{} Ping Timer", typeString()));
  auto pi = srv ? srv->GetClientOptions().PingInterval : sopts.PingInterval;
  int maxOut = srv ? srv->GetClientOptions().MaxPingsOut : sopts.MaxPingsOut;
  auto now = Now();
  // A connection that was never pinged has no measurement start: that counts
  // as long past (the zero of the steady clock is boot time, not "never").
  bool needRTT = rtt.count() == 0 || rttStart == base::TimePoint{} ||
                 now - rttStart > std::chrono::hours(1);
  // Recent traffic in either direction shows that the peer is alive and saves a ping, unless a
  // measurement of the round trip is due.
  if (!needRTT && now - last < pi) {
    Debugf(fmt::format("Delaying PING due to client activity {} ago", roundSeconds(now - last)));
  } else if (!needRTT && now - ping.last < pi) {
    Debugf(fmt::format("Delaying PING due to remote ping {} ago", roundSeconds(now - ping.last)));
  } else if (ping.out + 1 > maxOut) {
    // With a maximum of 2 and two pings unanswered, a third would exceed it and the connection is
    // given up.
    Debugf("Stale Client Connection - Closing");
    enqueueProto("-ERR 'Stale Connection'\r\n");
    lk.unlock();
    closeConnection(StaleConnection);
    return;
  } else {
    sendPing();
  }
  setPingTimer();
}

void Client::setPingTimer() {
  if (!srv || inProcess) return;
  auto d = srv->GetClientOptions().PingInterval;
  // A weak reference: a pending timer does not keep a closed connection in memory, and finds
  // nothing to do if it fires late.
  std::weak_ptr<Client> w = weak_from_this();
  ping.tmr = base::AfterFunc(d, [w] {
    if (auto c = w.lock()) c->processPingTimer();
  });
}

void Client::setFirstPingTimer() {
  if (!srv || inProcess) return;
  auto o = srv->GetClientOptions();
  Duration d = o.PingInterval;
  if (!o.DisableShortFirstPing) {
    // The first ping comes within seconds instead of after a full interval. A client with a
    // two-minute interval is pinged after 2 s plus a random part below 400 ms.
    Duration cap = kind == CLIENT ? Duration(2s) : Duration(1s);
    if (d > cap) d = cap;
  }
  if (d.count() / 5 > 0) {
    thread_local std::mt19937_64 rng(static_cast<uint64_t>(Now().time_since_epoch().count()));
    // Up to a fifth is added at random so that connections made together do not ping together.
    d += Duration(static_cast<int64_t>(rng() % static_cast<uint64_t>(d.count() / 5)));
  }
  std::weak_ptr<Client> w = weak_from_this();
  ping.tmr = base::AfterFunc(d, [w] {
    if (auto c = w.lock()) c->processPingTimer();
  });
}

void Client::clearPingTimer() {
  if (ping.tmr) {
    ping.tmr.Stop();
    ping.tmr = base::Timer();
  }
}

// False only if a timer was set and has already fired, which processConnect takes as a sign that
// the connection is being closed. Without a timer it returns true. It does not take mu itself.
bool Client::clearAuthTimer() {
  if (!atmr) return true;
  bool stopped = atmr.Stop();
  atmr = base::Timer();
  authSet_ = false;
  return stopped;
}

// Leaves the locking to its caller, unlike setExpirationTimer. Both use the one timer in atmr, so
// setting either replaces the other.
void Client::setAuthTimer(Duration d) {
  std::weak_ptr<Client> w = weak_from_this();
  atmr = base::AfterFunc(d, [w] {
    if (auto c = w.lock()) c->authTimeout();
  });
  authSet_ = true;
}

void Client::setExpirationTimer(Duration d) {
  std::lock_guard lk(mu);
  std::weak_ptr<Client> w = weak_from_this();
  atmr = base::AfterFunc(d, [w] {
    if (auto c = w.lock()) c->authExpired();
  });
}

std::string Client::generateClientInfoJSON(std::string infoJSON) {
  // The ordered form keeps the fields in the server's order. Text that is no JSON object gives an
  // INFO line with an empty body.
  auto j = nlohmann::ordered_json::parse(infoJSON, nullptr, false);
  std::string body;
  if (!j.is_discarded() && j.is_object()) {
    if (cid) j["client_id"] = cid;
    else j.erase("client_id");
    if (!host.empty()) j["client_ip"] = host;
    else j.erase("client_ip");
    j["max_payload"] = mpay.load();
    // Invalid UTF-8 is replaced during output, where the default handler would throw.
    body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return "INFO " + body + " \r\n";
}

void Client::sendErr(std::string_view text) {
  std::lock_guard lk(mu);
  if (trace) traceOp("->> %s", "-ERR", text);
  std::string line;
  // The fixed parts take 6 bytes before the text and 3 after it.
  line.reserve(text.size() + 9);
  line += "-ERR '";
  line += text;
  line += "'\r\n";
  enqueueProto(line);
}

void Client::sendOK() {
  std::lock_guard lk(mu);
  if (trace) traceOp("->> %s", "OK", {});
  enqueueProto("+OK\r\n");
  // Flushed in place at the end of the current read; counted like any other
  // producer so the pending-flush count stays balanced.
  if (pcd.find(this) == pcd.end()) {
    if (auto self = weak_from_this().lock()) {
      pcd.emplace(this, std::move(self));
      out.fsp++;
    }
  }
}

base::Error Client::processInfo(std::string_view arg) {
  auto j = nlohmann::json::parse(arg.begin(), arg.end(), nullptr, false);
  // The JSON is checked for all kinds before a link handler sees it; for a client a valid INFO has
  // no effect.
  if (j.is_discarded() || !j.is_object()) return base::Error::New("invalid INFO: malformed JSON object");
  if ((kind == ROUTER || kind == GATEWAY || kind == LEAF) && links)
    return links->processLinkInfo(this, arg);
  return {};
}

void Client::processErr(std::string_view text) {
  switch (kind) {
    case CLIENT: Errorf(fmt::format("Client Error {}", text)); break;
    case ROUTER:
      Errorf(fmt::format("Route Error {}", text));
      if (srv) srv->RouteRefused(text);
      break;
    case GATEWAY: Errorf(fmt::format("Gateway Error {}", text)); break;
    case LEAF:
      Errorf(fmt::format("Leafnode Error {}", text));
      if (links) links->processLinkErr(this, text);
      // A leaf connection leaves the reaction to its link handler, while the other kinds go on to
      // the close below.
      return;
    default: return;
  }
  closeConnection(ParseError);
}

// ---------------------------------------------------------------- close

void Client::closeConnection(int reason) {
  std::unique_lock lk(mu);
  // The first close wins: a later call with another reason returns here and the recorded reason
  // stays.
  if (!nc || (flags & closeStarted)) return;
  bool td = markConnAsClosed(&lk, reason, false);
  lk.unlock();
  if (td) teardownConn();
}

// Called with mu held. Returns true if the caller has to run teardownConn, and false if a write
// task will do it or the close was already under way. A null lk means that the mutex cannot be
// released, so nothing is flushed.
bool Client::markConnAsClosed(std::unique_lock<base::Mutex>* lk, int reason, bool skipFlush) {
  if (flags & closeStarted) return false;
  flags |= closeStarted;
  if (skipFlush) flags |= noFlushAtClose;
  closeReason_.store(reason);
  std::string line = fmt::format("{} connection closed: {}", typeString(), ClosedStateString(reason));
  if (kind == ROUTER || kind == GATEWAY)
    Noticef(line);
  else
    Debugf(line);
  // A running write task may be asleep on the channel, so it is woken to do the final flush and
  // the teardown.
  if (flags & writeLoopRunning) {
    out.sch.TrySend(base::Unit{});
    return false;
  }
  // The write task carries out the close, as a long-lived one would.
  if ((flags & writeOnDemand) && startWriteTask()) return false;
  flushAndClose(lk, true);
  return true;
}

// Undoes everything the connection registered elsewhere. It locks in short sections because the
// server and the accounts are called in between; the steps are independent of how the connection
// came to its end.
void Client::teardownConn() {
  ClientPtr self = weak_from_this().lock();
  AccountPtr a;
  std::vector<SubPtr> list;
  bool hadConn;
  {
    std::lock_guard lk(mu);
    // More than one path can lead here; the first to arrive does the work.
    if (torndown_) return;
    torndown_ = true;
    hadConn = nc != nullptr;
  }
  // Record the closed connection before its subscriptions go.
  if ((kind == CLIENT || kind == LEAF) && hadConn && srv && self) srv->SaveClosedClient(self, closeReason_.load());
  {
    std::lock_guard lk(mu);
    clearAuthTimer();
    clearPingTimer();
    if (out.hasStc) {
      // Senders stalled on this connection are released, since no flush will come to wake them.
      out.stc.Close();
      out.stc = {};
      out.hasStc = false;
    }
    nc = nullptr;
    a = acc;
    if (kind == CLIENT || kind == LEAF) {
      for (auto& [sid, s] : subs) {
        // Marked under the lock, so a delivery that takes the mutex later refuses the subscription
        // instead of queueing on a closed connection.
        s->max = 0;
        s->closed.store(1);
        list.push_back(s);
      }
    }
  }
  if ((kind == CLIENT || kind == LEAF) && a && a->AccountSublist()) {
    // If the batch removal reports an error, the subscriptions are removed one at a time so that
    // none stays in the index.
    if (a->AccountSublist()->RemoveBatch(list))
      for (auto& s : list) a->AccountSublist()->Remove(s);
  }
  if (srv) {
    srv->RemoveClient(this);
    if ((kind == CLIENT || kind == LEAF) && a) {
      // Members of the same queue group are added up and reported to routes and leaf nodes in one
      // update: three members on "foo q" give a single change of -3.
      std::unordered_map<std::string, std::pair<SubPtr, int32_t>> qsubs;
      // A spoke's interest (the hub's) was never counted for routes and
      // gateways, so its end is not taken from them either.
      bool spoke;
      {
        std::lock_guard lk(mu);
        spoke = kind == LEAF && leaf && leaf->isSpoke;
      }
      bool gw = srv->GatewaysEnabled() && !spoke;
      for (auto& s : list) {
        unsubscribe(a, s, true, false);
        if (!s->hasQueue) {
          if (!spoke) srv->UpdateRouteSubscriptionMap(a.get(), s, -1);
          srv->UpdateLeafNodes(a.get(), s, -1);
        } else {
          auto& e = qsubs[s->subject + " " + s->queue];
          if (!e.first) e.first = s;
          e.second++;
        }
        if (gw) srv->GatewayUpdateSubInterest(a->AccountName(), s, -1);
      }
      for (auto& [k, e] : qsubs) {
        if (!spoke) srv->UpdateRouteSubscriptionMap(a.get(), e.first, -e.second);
        srv->UpdateLeafNodes(a.get(), e.first, -e.second);
      }
    }
  }
  bool wasAdded;
  {
    std::lock_guard lk(mu);
    wasAdded = accAdded_;
    // Claimed under the lock as in registerWithAccount, so the account's count goes down once at
    // most.
    accAdded_ = false;
  }
  if (a && wasAdded && a->RemoveClient(this) == 1 && srv) srv->DecActiveAccounts();
  // Subscriptions refer back to this connection: drop them so the record can go.
  std::lock_guard lk(mu);
  subs.clear();
}

// Applies changed permissions and imports to existing subscriptions. They are sorted under the
// lock and acted on after it is released, because unsubscribe and sendErr take it again.
void Client::processSubsOnConfigReload(const std::set<std::string>& accounts) {
  std::vector<SubPtr> removed, reimport;
  AccountPtr a;
  {
    std::lock_guard lk(mu);
    if (!perms && !acc) return;
    a = acc;
    bool checkImports = a && accounts.count(a->AccountName()) > 0;
    // The old filter and its cached answers no longer apply. canSubscribe loads a new one in the
    // loop below if a remaining wildcard subscription needs it.
    mperms.reset();
    for (auto& [sid, s] : subs) {
      bool ok = s->hasQueue ? canQueueSubscribe(s->subject, s->queue) : canSubscribe(s->subject);
      if (!ok)
        removed.push_back(s);
      else if (checkImports)
        reimport.push_back(s);
    }
  }
  for (auto& s : reimport) {
    std::vector<SubPtr> old;
    {
      std::lock_guard lk(mu);
      // The old shadows are set aside first, so that those made for the new imports do not mix
      // with them, and are removed once the new ones are in place.
      old = std::move(s->shadow);
      s->shadow.clear();
    }
    if (auto err = a->AddShadowSubscriptions(this, s)) Errorf(err.Text());
    if (!old.empty()) a->RemoveShadows(this, old);
  }
  for (auto& s : removed) {
    // Removal is forced because the permission is gone, whatever message limit is still open. The
    // client and the server's log are told afterwards.
    unsubscribe(a, s, true, true);
    sendErr(fmt::format("Permissions Violation for Subscription to {} (sid {})", base::Quote(s->subject),
                        base::Quote(s->sid)));
    if (srv)
      srv->Log(LogLevel::kNotice, fmt::format("Removed sub {} (sid {}) for {} - not authorized",
                                              base::Quote(s->subject), base::Quote(s->sid), getAuthUser()));
  }
}

void Client::setNoReconnect() {
  std::lock_guard lk(mu);
  flags |= reconnectSuppressed;
}

}  // namespace torvan::broker::server::vuzivo::server
