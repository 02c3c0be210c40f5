// Requests the server answers on "$SYS." subjects: its monitoring pages, its
// statistics, and the number of subscribers to a subject in an account, both
// the debugging service for clients and the request between servers.
#include <openssl/evp.h>

#include <charconv>

#include "base/text.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/events.h"
#include "broker/server/vuzivo/server/leafnode.h"
#include "broker/server/vuzivo/server/monitor_views.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

using json = nlohmann::json;
namespace nkeys = ::torvan::broker::pkg::nkeys;

namespace {

// The answer to a page request: the page's record, the error, and this
// server's block (stamped by the send loop).
struct PageAnswer : EventMsg {
  ServerInfo Server;
  // Stays unset when the payload did not decode, so "data" is left out. When the page itself
  // failed it holds a JSON null, and the answer then has "data": null beside "error".
  std::optional<ojson> Data;
  // 0 means no error and leaves out the "error" block. zReq sets 400 for a payload that does not
  // decode and 500 for a page that fails.
  int Code = 0;
  std::string Description;
  ServerInfo* server() override { return &Server; }
  ojson toJSON() const override {
    ojson j;
    if (Data) j["data"] = *Data;
    if (Code != 0) {
      ojson e;
      e["code"] = Code;
      e["description"] = Description;
      j["error"] = std::move(e);
    }
    // Qualified because the member toJSON() hides the free function of the same name.
    j["server"] = server::toJSON(Server);
    return j;
  }
};

// Declared ahead of its definition because AccNumSubsReq::toJSON below needs it.
std::string base64Std(std::string_view raw);

// The subscriber-count request between servers.
struct AccNumSubsReq : EventMsg {
  std::string Account, Subject;
  std::string Queue;  // omitted when empty
  ojson toJSON() const override {
    ojson j;
    j["acc"] = Account;
    j["subject"] = Subject;
    if (!Queue.empty()) j["queue"] = base64Std(Queue);
    return j;
  }
};

std::string base64Std(std::string_view raw) {
  // Four characters for every three bytes, rounded up: the one byte "q" gives 4 * ((1 + 2) / 3) =
  // 4, for "cQ==". EVP_EncodeBlock also writes a terminating NUL after them, which falls on the
  // string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Fills an options record from a request's JSON object: keys matched without
// regard to case, null and unknown keys leave fields as they are, a value of
// the wrong type is an error.
class OptionsDecoder {
 public:
  explicit OptionsDecoder(const json& j) : j_(j) {}
  void flag(std::string_view key, bool& out) {
    if (const json* v = field(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key, "a boolean");
    }
  }
  template <typename I>
  void integer(std::string_view key, I& out) {
    const json* v = field(key);
    if (!v) return;
    bool ok = false;
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      ok = u <= static_cast<uint64_t>(std::numeric_limits<I>::max());
      if (ok) out = static_cast<I>(u);
    } else if (v->is_number_integer()) {
      // The parser stores non-negative integers as unsigned, so what arrives here is negative. An
      // unsigned field refuses it whatever its size, which is why "cid": -1 is answered with 400.
      auto i = v->get<int64_t>();
      ok = std::is_signed_v<I> && i >= static_cast<int64_t>(std::numeric_limits<I>::min()) &&
           i <= static_cast<int64_t>(std::numeric_limits<I>::max());
      if (ok) out = static_cast<I>(i);
    }
    // Strings, booleans and fractions end here too, as does 1.0, which the parser stores as a
    // floating-point number.
    if (!ok) fail(key, std::is_signed_v<I> ? "an integer" : "an unsigned integer");
  }
  void text(std::string_view key, std::string& out) {
    if (const json* v = field(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "a string");
    }
  }
  Error error() const { return err_; }

 private:
  // After a failure no further key is looked up, so the first error is the one reported. Fields
  // filled before it keep their new values, so the record must not be used once error() is set.
  const json* field(std::string_view key) { return err_ ? nullptr : findKeyFold(j_, key); }
  void fail(std::string_view key, const char* want) {
    err_ = Error::New(fmt::format("cannot decode \"{}\": want {}", key, want));
  }
  // Held by reference: the parsed object must outlive the decoder.
  const json& j_;
  Error err_;
};

// Decodes a request payload into `opts` with `fill`; an empty payload keeps
// the defaults.
template <typename Opts, typename Fill>
std::function<Error(std::string_view)> decoderFor(Opts& opts, Fill fill) {
  // Captures `opts` by reference, so the record must outlive the returned function. `fill` is
  // copied.
  return [&opts, fill](std::string_view payload) -> Error {
    json j;
    try {
      j = json::parse(payload);
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
    // A payload of "null" keeps the defaults like an empty one, while an array such as [1] is
    // refused.
    if (j.is_null()) return {};
    if (!j.is_object()) return Error::New("cannot decode options: want a JSON object");
    OptionsDecoder d(j);
    fill(d, opts);
    return d.error();
  };
}

// Compares whole tokens, so "foo.*" is a wildcard subject and "foo*" is a literal one. An empty
// subject is a single empty token and counts as literal.
bool isWildcardSubject(std::string_view subject) {
  for (size_t p = 0;;) {
    size_t q = subject.find('.', p);
    std::string_view t = subject.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p);
    if (t == "*" || t == ">") return true;
    if (q == std::string_view::npos) return false;
    p = q + 1;
  }
}

// Subscriptions that count: those of client connections, and of leaf-node
// connections on which this server is the hub.
bool countsForSubs(const Subscription& s) {
  Client* c = s.client.get();
  if (!c) return false;
  if (c->kind == CLIENT) return true;
  // On a spoke the leaf connection's subscriptions stand for the hub's clients, which belong to
  // the hub's count. Route and system connections match neither test: each server counts its own
  // clients and the counts are summed, so counting routed interest would count the same subscriber
  // twice.
  return c->kind == LEAF && !(c->leaf && c->leaf->isSpoke);
}

}  // namespace

// ---------------------------------------------------------------- pages and statistics

void Server::zReq(const std::string& reply, std::string_view payload,
                  const std::function<Error(std::string_view)>& decode, const std::function<Result<ojson>()>& page) {
  // Without a reply subject there is nowhere to send the answer, so the page is not built.
  if (!eventsOn() || reply.empty()) return;
  auto m = std::make_shared<PageAnswer>();
  Error err;
  if (!payload.empty()) {
    if ((err = decode(payload))) m->Code = 400;
  }
  // Decoding has to come first: `page` reads the same options record that `decode` has just
  // filled.
  if (!err) {
    auto r = page();
    m->Data = r ? std::move(*r) : ojson();
    if (!r) {
      err = r.error();
      m->Code = 500;
    }
  }
  if (err) m->Description = err.Text();
  sendInternalMsgLocked(reply, "", std::move(m), true);
}

// Each branch keeps its options record on the stack and hands zReq two functions sharing it, one
// that fills it and one that builds the page from it. This works because zReq calls both before it
// returns. Page names are matched exactly, and an unknown one gets no answer.
void Server::pageRequest(std::string_view page, const std::string& reply, std::string_view payload) {
  auto ok = [](auto&& rec) -> Result<ojson> { return ToJSON(rec); };
  auto fromResult = [](auto&& r) -> Result<ojson> {
    if (!r) return base::Unexpected(r.error());
    return ToJSON(*r);
  };
  if (page == "VARZ") {
    // There are no options to read, but the payload must still be a JSON object or null: {"x":1}
    // gives the usual record and [1] gives a 400 error.
    struct VarzOptions {} o;
    zReq(reply, payload, decoderFor(o, [](OptionsDecoder&, VarzOptions&) {}), [&] { return ok(Varz()); });
  } else if (page == "SUBSZ") {
    SubszOptions o;
    zReq(reply, payload,
         decoderFor(o,
                    [](OptionsDecoder& d, SubszOptions& o) {
                      d.integer("offset", o.Offset);
                      d.integer("limit", o.Limit);
                      d.flag("subscriptions", o.Subscriptions);
                      d.text("test", o.Test);
                    }),
         [&] { return fromResult(Subsz(&o)); });
  } else if (page == "CONNZ") {
    ConnzOptions o;
    zReq(reply, payload,
         decoderFor(o,
                    [](OptionsDecoder& d, ConnzOptions& o) {
                      d.text("sort", o.Sort);
                      // The key differs from the field: "auth" is the flag that sets Username,
                      // while "user" below sets the User text.
                      d.flag("auth", o.Username);
                      d.flag("subscriptions", o.Subscriptions);
                      d.flag("subscriptions_detail", o.SubscriptionsDetail);
                      d.integer("offset", o.Offset);
                      d.integer("limit", o.Limit);
                      d.integer("cid", o.CID);
                      d.integer("state", o.State);
                      d.text("user", o.User);
                      d.text("acc", o.Account);
                    }),
         [&] { return fromResult(Connz(&o)); });
  } else if (page == "ROUTEZ") {
    RoutezOptions o;
    zReq(reply, payload,
         decoderFor(o,
                    [](OptionsDecoder& d, RoutezOptions& o) {
                      d.flag("subscriptions", o.Subscriptions);
                      d.flag("subscriptions_detail", o.SubscriptionsDetail);
                    }),
         [&] { return ok(Routez(&o)); });
  } else if (page == "GATEWAYZ") {
    GatewayzOptions o;
    zReq(reply, payload,
         decoderFor(o,
                    [](OptionsDecoder& d, GatewayzOptions& o) {
                      d.text("name", o.Name);
                      d.flag("accounts", o.Accounts);
                      d.text("account_name", o.AccountName);
                    }),
         [&] { return ok(Gatewayz(&o)); });
  } else if (page == "LEAFZ") {
    LeafzOptions o;
    zReq(reply, payload,
         decoderFor(o, [](OptionsDecoder& d, LeafzOptions& o) { d.flag("subscriptions", o.Subscriptions); }),
         [&] { return ok(Leafz(&o)); });
  }
}

// ---------------------------------------------------------------- subscriber counts

int32_t Server::totalSubs(const ResultPtr& r, const std::optional<std::string>& queue) {
  // Without `queue`, plain subscriptions and the members of every queue group count. With it, only
  // members of the group of that name do. Two plain subscriptions on "foo" plus one member each in
  // groups q and r give 4, and 1 for queue "q".
  if (!r) return 0;
  int32_t n = 0;
  if (!queue) {
    for (const auto& s : r->psubs)
      if (countsForSubs(*s)) n++;
  }
  for (const auto& group : r->qsubs) {
    // The first member's queue name stands for the whole group, and the test for an empty group
    // must come before front().
    if (group.empty() || (queue && group.front()->queue != *queue)) continue;
    for (const auto& s : group)
      if (countsForSubs(*s)) n++;
  }
  return n;
}

int32_t Server::countSubs(Account& acc, const std::string& subject, const std::optional<std::string>& queue) {
  SublistPtr sl;
  {
    // The lock covers just the copy of the pointer, so matching and scanning run without holding
    // the account's lock.
    std::shared_lock<base::RWMutex> g(acc.mu);
    sl = acc.sl;
  }
  if (!sl) return 0;
  // A literal subject counts what a message on it would reach, so "foo.bar" includes a
  // subscription to "foo.*". A wildcard subject instead counts subscriptions whose own subject
  // lies within it: "foo.*" includes "foo.bar", but "baz.*" leaves out the wider "baz.>". That
  // takes a scan of all the account's subscriptions.
  if (!isWildcardSubject(subject)) return totalSubs(sl->Match(subject), queue);
  std::vector<SubPtr> all;
  sl->All(all);
  int32_t n = 0;
  for (const auto& s : all) {
    if (!countsForSubs(*s) || !subjectIsSubsetMatch(s->subject, subject)) continue;
    if (queue && s->queue != *queue) continue;
    n++;
  }
  return n;
}

void Server::nsubsRequest(const std::string& reply, std::string_view msg) {
  if (!eventsRunning()) return;
  // A malformed request is logged and gets no answer, so the asking server waits until its
  // deadline.
  auto fail = [this](std::string_view why) {
    if (ClientPtr c = SystemClientForLog())
      c->Errorf(fmt::format("Error unmarshalling account nsubs request message: {}", why));
  };
  auto j = json::parse(msg, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("invalid JSON");
  std::string accName, subject;
  std::optional<std::string> queue;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"acc", &accName}, {"subject", &subject}}) {
    if (const json* v = findKeyFold(j, key)) {
      if (!v->is_string()) return fail(fmt::format("\"{}\" is not a string", key));
      *out = v->get<std::string>();
    }
  }
  // A queue that is given but empty stays distinct from one that is absent: "" decodes to an empty
  // name, which selects no group for a literal subject, while an absent key counts everything.
  if (const json* v = findKeyFold(j, "queue")) {
    auto q = v->is_string() ? nkeys::Base64Decode(v->get<std::string>(), false)
                            : Result<std::string>(base::Unexpected(Error::New("not a string")));
    if (!q) return fail(fmt::format("\"queue\" is not base64: {}", q.error().Text()));
    queue = std::move(*q);
  }
  auto acc = lookupAccount(accName);
  // A server without connections in the account stays silent instead of answering 0. The asker
  // counts answers up to an expected number, so an extra one could end its wait before a real
  // count arrives.
  if (!acc || !*acc || (*acc)->numLocalAndLeafConnections() == 0 || reply.empty()) return;
  int32_t n = countSubs(**acc, subject, queue);
  // The payload is the bare number, because the asker's handler parses the whole text as an
  // integer.
  sendInternalMsgLocked(reply, "", std::make_shared<RawMsg>(std::to_string(n)), false);
}

// Counts locally, then, if other servers are expected to answer, registers a handler on a fresh
// inbox, publishes the count request and leaves a task to wait and reply. The caller itself does
// not wait.
void Server::debugSubscribers(Client* c, const std::string& reply, std::string_view msg) {
  if (!c || c->kind != CLIENT || reply.empty()) return;
  std::shared_ptr<Account> acc;
  {
    // The lock guards reading the client's account. The shared pointer taken here keeps the
    // account alive after the unlock and inside the waiting task.
    std::lock_guard<base::Mutex> g(c->mu);
    if (Account* a = c->acc ? c->acc->AsAccount() : nullptr) acc = a->shared_from_this();
  }
  if (!acc) return;

  // "subject" or "subject queue": one space between the two; more pieces
  // are ignored.
  std::string_view args = base::TrimSpace(msg);
  size_t sp = args.find(' ');
  std::string subject(args.substr(0, sp));
  std::optional<std::string> queue;
  if (sp != std::string_view::npos) {
    std::string_view rest = args.substr(sp + 1);
    // With two spaces, as in "foo  q", the rest starts with a space and the queue is given but
    // empty. "foo q extra" yields "q".
    queue = std::string(rest.substr(0, rest.find(' ')));
  }

  // Shared and atomic because the inbox handler adds to it while the waiting task may read it, and
  // both can outlive this call.
  auto count = std::make_shared<std::atomic<int32_t>>(countSubs(*acc, subject, queue));
  const int expected = acc->expectedRemoteResponses();
  if (expected == 0) {
    (void)sendInternalAccountMsg(acc.get(), reply, std::to_string(count->load()));
    return;
  }

  // Ask the other servers that reported connections in the account; their
  // answers are summed for at most 500 ms.
  auto responses = std::make_shared<std::atomic<int>>(0);
  // Room for the one signal: when the last answer comes before the waiting
  // task waits, the signal is kept rather than lost to a full 500 ms wait.
  auto done = base::MakeChan<base::Unit>(1);
  std::string inbox;
  {
    // The handler is stored before the request is sent, both under `mu`, so even the fastest
    // answer finds it.
    std::lock_guard<base::Mutex> g(mu);
    if (!eventsEnabled() || !sys->replies) return;
    inbox = newRespInbox();
    (*sys->replies)[inbox] = [count, responses, done, expected](const SubPtr&, Client*, const std::string&,
                                                                 const std::string&, std::string_view m) {
      int32_t v = 0;
      // The whole payload must be a number to be added, but any payload counts as an answer. With
      // a local count of 1 and two answers expected, "5" and "x" give 6 and end the wait early.
      auto [p, ec] = std::from_chars(m.data(), m.data() + m.size(), v);
      if (ec == std::errc() && p == m.data() + m.size()) count->fetch_add(v);
      if (responses->fetch_add(1) + 1 == expected) (void)done.TrySend({});
    };
    auto req = std::make_shared<AccNumSubsReq>();
    req->Account = acc->Name;
    req->Subject = subject;
    if (queue) req->Queue = *queue;
    sendInternalMsg("$SYS.REQ.ACCOUNT.NSUBS", inbox, std::move(req), false);
  }
  // A weak reference, so that the waiting task does not keep the server alive. The quit channel is
  // copied for the same reason, as the wait can then watch it without the server.
  std::weak_ptr<Server> ws = weak_from_this();
  auto quit = quitCh;
  base::Go([ws, quit, done, inbox, acc, reply, count] {
    {
      base::Chan<base::Unit>::RecvCase dc(done);
      base::Chan<base::Unit>::RecvCase qc(quit);
      (void)base::Select({&dc, &qc}, {.deadline = base::DeadlineIn(std::chrono::milliseconds(500))});
    }
    // Whether the wait ended by the signal, by the quit channel or by the deadline, the sum
    // reached so far is sent, provided the server still exists.
    auto s = ws.lock();
    if (!s) return;
    {
      std::lock_guard<base::Mutex> g(s->mu);
      // The eventing state may have gone during the wait, so it is tested again. Removing the
      // inbox keeps handlers from piling up with each request.
      if (s->sys && s->sys->replies) s->sys->replies->erase(inbox);
    }
    (void)s->sendInternalAccountMsg(acc.get(), reply, std::to_string(count->load()));
  });
}

}  // namespace torvan::broker::server::vuzivo::server
