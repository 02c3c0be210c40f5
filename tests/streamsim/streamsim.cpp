// The stand-in stream server: protocol, routing and the stream API.
#include "streamsim.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/go.h"
#include "base/timer.h"
#include "wire.h"

namespace streamsim {

namespace {

// Cuts at each separator and keeps empty pieces: "a..b" gives "a", "", "b", and an empty input
// gives one empty piece, so the result is not empty. The pieces are views into s and live only as
// long as its buffer.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Unlike Split, runs of spaces and tabs count as one separator and empty fields are left out, so a
// line of blanks gives an empty list. The views point into the line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    // After the blanks are skipped, i may already be at the end of the line; then j equals i and
    // nothing is added.
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Plain decimal digits only: "42" gives 42, while an empty string, a sign or a stray letter gives
// 0. Callers therefore read 0 as "no number".
uint64_t ToU64(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The value of `key` in a header block ("RIVU/1.0\r\nKey: value\r\n..."), or none.
std::optional<std::string> HeaderValue(std::string_view block, std::string_view key) {
  // The first line whose name is exactly `key`, case included, wins. The leading "RIVU/1.0" line
  // has no colon and is passed over like other lines without one.
  for (auto line : Split(block, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t c = line.find(':');
    if (c == std::string_view::npos || line.substr(0, c) != key) continue;
    // Only the first colon divides name from value, so a value may hold colons itself. Leading
    // spaces go, trailing ones stay.
    std::string_view v = line.substr(c + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return std::string(v);
  }
  return std::nullopt;
}

// Standard base64 with padding. Each group of three bytes fills 24 bits, read out as four 6-bit
// indexes; a short last group is padded with '=', so "Ma" becomes "TWE=". The casts to uint8_t
// keep bytes above 127 from being sign-extended into the other bits.
std::string B64(std::string_view in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    o += k[v >> 18];
    o += k[(v >> 12) & 63];
    o += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    o += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return o;
}

// Builds the JSON object that the API paths and storeLocked use for a failure: code is the broad
// class, such as 400 or 404, and errCode the precise reason.
json ErrReply(std::string type, int code, int errCode, std::string desc) {
  return {{"type", std::move(type)}, {"error", {{"code", code}, {"err_code", errCode}, {"description", std::move(desc)}}}};
}

// Server version "a.b.c" at least (ma, mi, pa).
bool VersionAtLeast(const std::string& v, int ma, int mi, int pa) {
  auto parts = Split(v, '.');
  // Missing parts count as 0, and so does a part with anything but digits in it. The parts are
  // compared as numbers, so "2.10.0" is at least 2.9.0 although it sorts lower as text.
  int n[3] = {0, 0, 0};
  for (size_t i = 0; i < 3 && i < parts.size(); i++) n[i] = static_cast<int>(ToU64(parts[i]));
  if (n[0] != ma) return n[0] > ma;
  if (n[1] != mi) return n[1] > mi;
  return n[2] >= pa;
}

// A header block with a bare 503 status and no payload. It answers a request that nobody listens
// to.
const std::string kNoResponders = "RIVU/1.0 503\r\n\r\n";

}  // namespace

// Token by token match: "*" stands for exactly one token and ">" for one or more at the end. So
// "a.>" matches "a.b" and "a.b.c" but not "a", and "a.*" matches "a.b" but not "a.b.c".
bool SubjectMatches(std::string_view pattern, std::string_view subject) {
  auto p = Split(pattern, '.');
  auto s = Split(subject, '.');
  for (size_t i = 0; i < p.size(); i++) {
    // The subject must still have a token at this place; that is what keeps "a.>" from matching
    // "a". Whatever follows ">" in the pattern is not looked at.
    if (p[i] == ">") return s.size() > i;
    if (i >= s.size()) return false;
    if (p[i] != "*" && p[i] != s[i]) return false;
  }
  return p.size() == s.size();
}

// Nanoseconds since the Unix epoch as UTC text. Zero means "no time" and gives the year 1 text
// rather than 1970; infoLocked counts on this for a stream without messages.
std::string TimeText(int64_t ns) {
  if (ns == 0) return "0001-01-01T00:00:00Z";
  // Rounds down for times before 1970 too, so the fraction stays between 0 and 999999999. For ns =
  // -1, sec is -1 and frac is 999999999.
  int64_t sec = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  int64_t frac = ns - sec * 1000000000;
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  gmtime_r(&t, &tm);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fraction is padded to nine digits and then loses its trailing zeros: 500000000 becomes
  // ".5". As frac is not 0 here, the loop stops at a digit before the string runs out.
  if (frac) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "Z";
}

// One connection. It is shared by serve, the subscriptions and the pending deliveries, so it
// outlives its removal from clients_ while a delivery still holds it.
struct Server::Client {
  int id = 0;
  net::ConnPtr conn;
  base::Mutex wmu;  // one write at a time
};

Server::Server() : Server(Options{}) {}

Server::Server(Options o) : opts_(std::move(o)) {
  // Port 0 lets the system choose a free port, which Port() and Url() report. If listening fails,
  // tcp_ stays unset and only the in-process pipe is served.
  auto l = net::ListenTCP("127.0.0.1:0");
  if (l) tcp_ = *l;
  pipe_ = torvan::broker::pkg::pipe::NewPipe("streamsim");
  // Wall time in nanoseconds is the default until SetClock replaces it. It is set before the
  // accept loops start, because they lead to code that reads it.
  clock_ = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
  };
  if (tcp_) {
    // The count goes up before the goroutine starts, so a Wait in the destructor cannot run past a
    // loop that has not begun yet.
    wg_.Add(1);
    base::Go([this] { acceptLoop(tcp_); });
  }
  wg_.Add(1);
  base::Go([this] { acceptLoop(pipe_->Listener()); });
}

// Stops in a fixed order: mark closing, close the listeners and the connections so that the loops
// end, then wait for all counted goroutines. These use the members, so nothing may be torn down
// before Wait returns.
Server::~Server() {
  std::vector<std::shared_ptr<Client>> cs;
  {
    std::lock_guard g(mu_);
    closing_ = true;
    // Connections are closed from a copy, outside mu_, as each serve loop takes mu_ to remove
    // itself when it ends.
    cs = clients_;
  }
  if (tcp_) tcp_->Close();
  pipe_->Close();
  for (auto& c : cs) c->conn->Close();
  wg_.Wait();
}

// Needs the TCP listener to have opened, as does Port().
std::string Server::Url() const { return "rivu://" + tcp_->Address().String(); }
int Server::Port() const {
  std::string a = tcp_->Address().String();
  // The port is what follows the last colon, so colons in the host part do no harm.
  return static_cast<int>(ToU64(a.substr(a.rfind(':') + 1)));
}

// A connection learns the version from the INFO line sent when it opens, so existing clients keep
// the old one, while the check on named consumer creates follows the new value at once.
void Server::SetVersion(std::string v) {
  std::lock_guard g(mu_);
  opts_.version = std::move(v);
}
void Server::SetPrefix(std::string p) {
  std::lock_guard g(mu_);
  opts_.prefix = std::move(p);
}
void Server::SetPageSize(size_t n) {
  std::lock_guard g(mu_);
  opts_.pageSize = n;
}
void Server::SetClock(std::function<int64_t()> now) {
  std::lock_guard g(mu_);
  clock_ = std::move(now);
}
void Server::SetRecording(bool on) {
  std::lock_guard g(mu_);
  recording_ = on;
}
void Server::SetHook(Hook h) {
  std::lock_guard g(mu_);
  hook_ = std::move(h);
}

std::vector<Request> Server::Requests() {
  std::lock_guard g(mu_);
  return requests_;
}
std::vector<Request> Server::RequestsFor(std::string_view prefix) {
  std::lock_guard g(mu_);
  std::vector<Request> out;
  for (auto& r : requests_)
    if (r.subject.starts_with(prefix)) out.push_back(r);
  return out;
}
// Waits until at least n recorded requests start with `prefix`, or until t has passed. Requests
// recorded before the call count too. On a timeout it returns what there is, so the caller must
// check the size.
std::vector<Request> Server::WaitRequests(std::string_view prefix, size_t n, base::Duration t) {
  auto dl = base::DeadlineIn(t);
  std::unique_lock g(mu_);
  auto count = [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                              [&](const Request& r) { return r.subject.starts_with(prefix); }));
  };
  // handlePub broadcasts after it records a request, which wakes this wait to count again.
  cond_.WaitUntil(g, dl, [&] { return count() >= n; });
  std::vector<Request> out;
  for (auto& r : requests_)
    if (r.subject.starts_with(prefix)) out.push_back(r);
  return out;
}
void Server::ClearRequests() {
  std::lock_guard g(mu_);
  requests_.clear();
}

std::vector<StoredMsg> Server::Messages(const std::string& stream) {
  std::lock_guard g(mu_);
  auto it = streams_.find(stream);
  // Hands out a copy, so the caller can look at it while the server goes on storing. An unknown
  // stream gives an empty list.
  return it == streams_.end() ? std::vector<StoredMsg>{} : it->second.msgs;
}
bool Server::HasConsumer(const std::string& stream, const std::string& name) {
  std::lock_guard g(mu_);
  auto it = streams_.find(stream);
  return it != streams_.end() && it->second.consumers.count(name);
}
int Server::Clients() {
  std::lock_guard g(mu_);
  return static_cast<int>(clients_.size());
}

int64_t Server::now() { return clock_(); }

// Reads opts_, so the caller must hold mu_.
std::string Server::infoLine() {
  json info = {{"server_id", "STREAMSIM"}, {"server_name", "streamsim"}, {"version", opts_.version},
               {"proto", 1},               {"headers", true},           {"max_payload", opts_.maxPayload}};
  return "INFO " + info.dump() + "\r\n";
}

// ---------------------------------------------------------------- protocol

void Server::acceptLoop(std::shared_ptr<net::Listener> ln) {
  for (;;) {
    auto c = ln->Accept();
    if (!c) break;
    // This loop's own count is still held here, so the total cannot fall to 0 between one
    // connection and the next.
    wg_.Add(1);
    base::Go([this, conn = *c] { serve(conn); });
  }
  wg_.Done();
}

// Runs one connection from greeting to cleanup on its own goroutine: registers the client, sends
// INFO, then cuts the incoming bytes into operations until the connection ends.
void Server::serve(net::ConnPtr c) {
  auto cl = std::make_shared<Client>();
  cl->conn = c;
  std::string info;
  {
    std::lock_guard g(mu_);
    // Checked under the same lock that registers the client. So either the destructor or
    // DropClients finds the client in clients_, or this sees the flag; no connection slips between
    // the two.
    if (closing_ || refusing_) {
      c->Close();
      wg_.Done();
      return;
    }
    cl->id = ++nextClient_;
    clients_.push_back(cl);
    // The line is built under mu_ but written after it is released. It is still the first thing
    // the client gets, since messages need a subscription and that is only read further down.
    info = infoLine();
  }
  {
    std::lock_guard w(cl->wmu);
    (void)c->Write(info);
  }
  std::string buf;
  char tmp[65536];
  for (;;) {
    auto r = c->Read(std::span<char>(tmp, sizeof tmp));
    // A read that brings both bytes and an error is not the end yet: its bytes are handled first.
    if (r.n == 0 && r.err) break;
    // One read may hold part of an operation or several, so the bytes collect in buf and the loop
    // below takes out whatever is complete.
    buf.append(tmp, r.n);
    while (auto op = NextOp(buf)) handleOp(cl, *op);
  }
  c->Close();
  {
    std::lock_guard g(mu_);
    std::erase(clients_, cl);
    // The subscriptions go together with the client, so routeLocked finds no target on a closed
    // connection after this.
    std::erase_if(subs_, [&](const Sub& s) { return s.client == cl; });
  }
  wg_.Done();
}

// Handles one complete operation: the command line and, for PUB and HPUB, the payload behind it.
// Verbs are matched without regard to case, and a line that fits no branch is ignored without a
// reply.
void Server::handleOp(const std::shared_ptr<Client>& cl, std::string_view op) {
  size_t e = op.find("\r\n");
  std::string_view line = op.substr(0, e);
  auto f = Fields(line);
  if (f.empty()) return;
  std::string verb(f[0]);
  for (auto& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (verb == "PING") {
    std::lock_guard w(cl->wmu);
    (void)cl->conn->Write("PONG\r\n");
  } else if (verb == "SUB" && (f.size() == 3 || f.size() == 4)) {
    // The line is "SUB subject [queue] sid", so the sid is the last field and a queue exists only
    // with four fields.
    Sub s{cl, std::string(f.back()), std::string(f[1]), f.size() == 4 ? std::string(f[2]) : std::string()};
    {
      // Recorded and registered under one lock, so a test woken by WaitProtocolLine can rely on
      // the subscription being in place.
      std::lock_guard g(mu_);
      lines_.emplace_back(op.substr(0, e + 2));
      subs_.push_back(std::move(s));
    }
    cond_.Broadcast();
  } else if (verb == "UNSUB" && f.size() >= 2) {
    std::lock_guard g(mu_);
    lines_.emplace_back(op.substr(0, e + 2));
    cond_.Broadcast();
    uint64_t max = f.size() > 2 ? ToU64(f[2]) : 0;
    // With SetApplyUnsubMax(false) the line is recorded but the limit is not applied, and the
    // subscription goes on receiving.
    if (max && !applyUnsubMax_) return;
    for (auto it = subs_.begin(); it != subs_.end(); ++it) {
      // A sid is only unique within its connection, so the client must match as well.
      if (it->client != cl || it->sid != f[1]) continue;
      if (max && it->delivered < max)
        it->max = max;
      else
        subs_.erase(it);
      break;
    }
  } else if ((verb == "PUB" && (f.size() == 3 || f.size() == 4)) || (verb == "HPUB" && (f.size() == 4 || f.size() == 5))) {
    bool h = verb == "HPUB";
    Request r;
    r.client = cl->id;
    r.subject = f[1];
    // PUB ends in one number, the payload size; HPUB in two, the header size and the total size.
    // One more field between the subject and the numbers is the reply subject.
    size_t nums = h ? 2 : 1;
    if (f.size() == 2 + nums + 1) r.reply = f[2];
    // Leaves out the line end after the command and the one after the payload. For "PUB a
    // 2\r\nhi\r\n", e is 7 and the size 13, so the body starts at 9 and is 13 - 7 - 4 = 2 bytes
    // long.
    std::string_view body = op.substr(e + 2, op.size() - e - 4);
    if (h) {
      // The header size is the last but one field. It is capped at the body's length, because
      // substr throws when the start lies past the end.
      size_t hl = ToU64(f[f.size() - 2]);
      r.hdr = body.substr(0, std::min(hl, body.size()));
      r.data = body.substr(std::min(hl, body.size()));
    } else {
      r.data = body;
    }
    r.at = base::Now();
    handlePub(cl, std::move(r));
  }
}

// Finds the subscriptions for a subject and appends ready wire bytes to `out`; nothing is written
// here, as the caller holds mu_. The return value tells whether a subscription matched, which
// handlePub needs for its 503 answer. `shown` is the subject printed in the message when it
// differs from the one matched, as with stream messages sent to a deliver or reply subject.
bool Server::routeLocked(std::string_view subject, std::string_view reply, std::string_view hdr,
                         std::string_view data, std::vector<Delivery>& out, std::string_view shown) {
  if (shown.empty()) shown = subject;
  bool any = false;
  std::map<std::string, size_t> groups;  // queue group -> count seen, for a rotating pick
  std::vector<size_t> picked;
  std::map<std::string, std::vector<size_t>> members;
  for (size_t i = 0; i < subs_.size(); i++) {
    if (!SubjectMatches(subs_[i].subject, subject)) continue;
    if (subs_[i].queue.empty())
      picked.push_back(i);
    else
      members[subs_[i].queue].push_back(i);
  }
  // Each queue group gets the message once. The member is chosen by a sum of counters that moves
  // on with API calls and recorded requests. A group exists only with at least one member, so the
  // modulo never divides by 0.
  for (auto& [q, idx] : members) picked.push_back(idx[(apiTotal_ + requests_.size()) % idx.size()]);
  std::vector<size_t> done;
  for (size_t i : picked) {
    Sub& s = subs_[i];
    any = true;
    std::string bytes;
    std::string r = reply.empty() ? "" : std::string(reply) + " ";
    if (hdr.empty())
      bytes = fmt::format("MSG {} {} {}{}\r\n", shown, s.sid, r, data.size());
    else
      bytes = fmt::format("HMSG {} {} {}{} {}\r\n", shown, s.sid, r, hdr.size(), hdr.size() + data.size());
    bytes += hdr;
    bytes += data;
    bytes += "\r\n";
    out.push_back({s.client, std::move(bytes)});
    if (s.max && ++s.delivered >= s.max) done.push_back(i);
  }
  // Removal waits until the loop is over, since `picked` holds indexes into subs_, and runs from
  // the highest index down so that the remaining ones stay right.
  std::sort(done.rbegin(), done.rend());
  for (size_t i : done) subs_.erase(subs_.begin() + static_cast<long>(i));
  return any;
}

// Writes what was routed, after mu_ is released. The caller takes order_ while it still holds mu_
// and passes it in; it is held until the last write, so bytes go out in the order the state
// changed. The locks are taken as mu_, order_, wmu, so nothing in here may take mu_.
void Server::write(std::vector<Delivery>& ds, std::unique_lock<base::Mutex> order) {
  for (auto& d : ds) {
    std::lock_guard w(d.client->wmu);
    (void)d.client->conn->Write(d.bytes);
  }
}

// Routes one message and writes it. It takes mu_ itself, so it must not be called from a method
// whose name ends in Locked.
void Server::Deliver(std::string_view subject, std::string_view reply, std::string_view hdr, std::string_view data,
                     std::string_view shown) {
  std::vector<Delivery> ds;
  std::unique_lock<base::Mutex> order;
  {
    std::lock_guard g(mu_);
    routeLocked(subject, reply, hdr, data, ds, shown);
    order = std::unique_lock(order_);
  }
  write(ds, std::move(order));
}

// Without a delay the message goes out on the calling thread before this returns. With one, a
// counted goroutine sleeps first, so the destructor waits for the whole delay.
void Server::sendLater(Out o) {
  if (o.delay <= base::Duration::zero()) {
    Deliver(o.subject, "", o.hdr, o.data);
    return;
  }
  wg_.Add(1);
  base::Go([this, o = std::move(o)] {
    base::SleepFor(o.delay);
    Deliver(o.subject, "", o.hdr, o.data);
    wg_.Done();
  });
}

// Handles a published message. Pull requests take the first branch, everything else the second. In
// both, state changes happen under mu_, the writes after it, and the hook runs without mu_ so that
// it may call the server's own methods.
void Server::handlePub(const std::shared_ptr<Client>& cl, Request r) {
  const std::string pullPrefix = opts_.prefix + "CONSUMER.MSG.NEXT.";
  if (r.subject.starts_with(pullPrefix)) {
    auto t = Split(std::string_view(r.subject).substr(pullPrefix.size()), '.');
    Hook hook;
    {
      std::lock_guard g(mu_);
      if (recording_) requests_.push_back(r);
      hook = hook_;
    }
    cond_.Broadcast();
    // The rest of the subject must be "stream.consumer". Other shapes, or a request without a
    // reply subject, are recorded but get no answer.
    if (r.reply.empty() || t.size() != 2) return;
    // The hook is asked before pullLocked runs, so a dropped or replaced pull leaves the consumer
    // where it was and the messages are there for the next one.
    Answer a = hook ? hook(r) : Answer::Pass();
    if (a.kind == Answer::kDrop) return;
    if (a.kind == Answer::kReplace) return sendLater(Out{r.reply, a.hdr, a.data, a.delay});
    std::vector<Delivery> ds;
    std::optional<Out> status;
    std::unique_lock<base::Mutex> order;
    {
      std::lock_guard g(mu_);
      status = pullLocked(r, t[0], t[1], ds);
      order = std::unique_lock(order_);
    }
    write(ds, std::move(order));
    // Sent after the messages, so the client sees the closing status last.
    if (status) sendLater(std::move(*status));
    return;
  }
  std::vector<Delivery> ds;
  std::optional<Out> ans;
  Hook hook;
  std::unique_lock<base::Mutex> order;
  {
    std::lock_guard g(mu_);
    if (recording_) requests_.push_back(r);
    // Subscribers get the message first and the server then gives its own answer. Both are done
    // under one lock with the push below, so other publishes cannot come between.
    bool heard = routeLocked(r.subject, r.reply, r.hdr, r.data, ds);
    bool handled = false;
    ans = answerLocked(r, handled);
    // Three conditions for a 503: the server did not claim the subject, no subscription took the
    // message and the sender expects a reply.
    if (!handled && !heard && !r.reply.empty()) ans = Out{r.reply, kNoResponders, ""};
    hook = hook_;
    // Runs after answerLocked so that a message just stored, a consumer just created or a flow
    // control reply just received takes effect at once. These messages are written before the
    // reply to the request itself.
    pushLocked(ds);
    order = std::unique_lock(order_);
  }
  cond_.Broadcast();
  write(ds, std::move(order));
  if (!ans || r.reply.empty()) return;
  // By now the request has taken effect. Unlike with a pull, a drop here loses only the reply: the
  // message is stored or the consumer created all the same.
  Answer a = hook ? hook(r) : Answer::Pass();
  if (a.kind == Answer::kDrop) return;
  if (a.kind == Answer::kReplace) {
    ans->hdr = a.hdr;
    ans->data = a.data;
  }
  ans->subject = r.reply;
  ans->delay = a.delay;
  sendLater(std::move(*ans));
}

// Returns the name of a stream with a subject pattern that covers this subject, or an empty string
// if there is none.
std::string Server::findStreamLocked(std::string_view subject) {
  for (auto& [name, st] : streams_)
    for (auto& s : st.config["subjects"])
      if (s.is_string() && SubjectMatches(s.get<std::string>(), subject)) return name;
  return {};
}

// Decides what the server itself does with a message. `handled` means the subject was claimed,
// whether or not there is an answer; handlePub then sends no 503.
std::optional<Server::Out> Server::answerLocked(const Request& r, bool& handled) {
  if (r.subject.starts_with(opts_.prefix)) {
    handled = true;
    apiTotal_++;
    return apiLocked(std::string_view(r.subject).substr(opts_.prefix.size()), r);
  }
  if (r.subject.starts_with("$JS.FC.")) {
    handled = true;
    // The client answers flow control by publishing to the subject in fcWait. Clearing it lets the
    // pushLocked that follows in handlePub go on with that consumer.
    for (auto& [n, st] : streams_)
      for (auto& [cn, c] : st.consumers)
        if (c.fcWait == r.subject) c.fcWait.clear();
    return std::nullopt;
  }
  if (r.subject.starts_with("$JS.ACK.")) {
    handled = true;
    // Acknowledgements are only logged for Acks(); they do not change the consumer.
    acks_.push_back({r.subject, r.data});
    return Out{r.reply, "", ""};  // confirms a synchronous answer
  }
  std::string name = findStreamLocked(r.subject);
  if (name.empty()) return std::nullopt;
  handled = true;
  // A publish without a reply subject is stored as well; handlePub just discards the answer.
  return storeLocked(streams_[name], name, r);
}

// ------------------------------------------------------------------ streams

std::optional<Server::Out> Server::storeLocked(Stream& st, const std::string& name, const Request& r) {
  auto fail = [&](int errCode, std::string desc) {
    apiErrors_++;
    return Out{r.reply, "", ErrReply("", 400, errCode, std::move(desc)).dump()};
  };
  if (auto v = HeaderValue(r.hdr, "Rivu-Expected-Stream"); v && *v != name)
    return fail(10060, "expected stream does not match");
  if (auto v = HeaderValue(r.hdr, "Rivu-Expected-Last-Sequence"); v && ToU64(*v) != st.lastSeq)
    return fail(10071, fmt::format("wrong last sequence: {}", st.lastSeq));
  if (auto v = HeaderValue(r.hdr, "Rivu-Expected-Last-Subject-Sequence")) {
    // Stays 0 if the subject has no message, so expecting 0 means "only if the subject is empty".
    // Messages are kept in sequence order, so the last match is the newest.
    uint64_t last = 0;
    for (auto& m : st.msgs)
      if (m.subject == r.subject) last = m.seq;
    if (ToU64(*v) != last) return fail(10071, fmt::format("wrong last sequence: {}", last));
  }
  if (auto v = HeaderValue(r.hdr, "Rivu-Expected-Last-Msg-Id"); v && *v != st.lastMsgId)
    return fail(10070, fmt::format("wrong last msg ID: {}", st.lastMsgId));
  auto id = HeaderValue(r.hdr, "Rivu-Msg-Id");
  // A known id stores nothing and returns the sequence of the first message. The expectation
  // checks come before, so a repeat with an outdated expected sequence gets an error instead of
  // the duplicate answer.
  if (id) {
    auto it = st.msgIds.find(*id);
    if (it != st.msgIds.end())
      return Out{r.reply, "", json({{"stream", name}, {"seq", it->second}, {"duplicate", true}}).dump()};
  }
  const json& cfg = st.config;
  if (cfg.value("sealed", false)) return fail(10109, "invalid operation on sealed stream");
  const int64_t maxSize = cfg.value("max_msg_size", int64_t{-1});
  // Counts headers and payload, while the stream's byte total below also counts the subject. For
  // these limits 0 or less means unlimited.
  if (maxSize > 0 && static_cast<int64_t>(r.hdr.size() + r.data.size()) > maxSize)
    return fail(10054, "message size exceeds maximum allowed");
  auto rollup = HeaderValue(r.hdr, "Rivu-Rollup");
  if (rollup && !cfg.value("allow_rollup_hdrs", false)) return fail(10115, "rollup not permitted");
  const bool discardNew = cfg.value("discard", std::string("old")) == "new";
  const int64_t maxMsgs = cfg.value("max_msgs", int64_t{-1});
  const int64_t maxBytes = cfg.value("max_bytes", int64_t{-1});
  auto size = [](const StoredMsg& m) { return m.subject.size() + m.hdr.size() + m.data.size(); };
  uint64_t bytes = 0;
  for (auto& m : st.msgs) bytes += size(m);
  StoredMsg m{st.lastSeq + 1, r.subject, r.hdr, r.data, now()};
  // With discard "new" a full stream refuses: at max_msgs 3 with 3 stored, the next one fails.
  // Otherwise the message goes in and the oldest are dropped below.
  if (discardNew) {
    if (maxMsgs > 0 && static_cast<int64_t>(st.msgs.size()) >= maxMsgs) return fail(10077, "maximum messages exceeded");
    if (maxBytes > 0 && static_cast<int64_t>(bytes + size(m)) > maxBytes) return fail(10047, "maximum bytes exceeded");
  }
  st.lastSeq++;
  st.msgs.push_back(m);
  bytes += size(m);
  // Limits: a rollup keeps only this message of its subject (or of the
  // stream), the per-subject limit the newest ones, then the stream's limits
  // drop the oldest.
  auto dropIf = [&](auto pred) {
    // The new message is spared whatever the predicate says, so a rollup leaves at least that one.
    // `bytes` is kept in step because the limit loop below relies on it.
    std::erase_if(st.msgs, [&](const StoredMsg& o) {
      if (o.seq == m.seq || !pred(o)) return false;
      bytes -= size(o);
      return true;
    });
  };
  if (rollup && *rollup == "sub") dropIf([&](const StoredMsg& o) { return o.subject == m.subject; });
  if (rollup && *rollup == "all") dropIf([](const StoredMsg&) { return true; });
  if (int64_t per = cfg.value("max_msgs_per_subject", int64_t{-1}); per > 0) {
    int64_t count = 0;
    for (auto it = st.msgs.rbegin(); it != st.msgs.rend(); ++it)
      if (it->subject == m.subject) count++;
    // Erases from the oldest end. With a limit of 1 and two messages on the subject, the earlier
    // one goes; the new one is last and stays, as the limit is at least 1.
    for (auto it = st.msgs.begin(); it != st.msgs.end() && count > per;) {
      if (it->subject == m.subject) {
        bytes -= size(*it);
        it = st.msgs.erase(it);
        count--;
      } else {
        ++it;
      }
    }
  }
  // Stops at one message, so a new message that is larger than max_bytes by itself is still kept.
  while (!discardNew && st.msgs.size() > 1 &&
         ((maxMsgs > 0 && static_cast<int64_t>(st.msgs.size()) > maxMsgs) ||
          (maxBytes > 0 && static_cast<int64_t>(bytes) > maxBytes))) {
    bytes -= size(st.msgs.front());
    st.msgs.erase(st.msgs.begin());
  }
  if (id) {
    // The sequence is remembered for the duplicate check and the id for the expected last id. This
    // entry stays even when the message itself is dropped.
    st.msgIds[*id] = m.seq;
    st.lastMsgId = *id;
  }
  return Out{r.reply, "", json({{"stream", name}, {"seq", m.seq}}).dump()};
}

// Describes a stream. With a filter it also lists matching subjects and their message counts, at
// most one page from `offset` on, and sets `total` to the number of matches on all pages. Without
// a filter `total` is 0.
json Server::infoLocked(const std::string& name, const Stream& st, const std::string& filter, size_t offset,
                        size_t& total) {
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> perSubject;
  for (auto& m : st.msgs) {
    bytes += m.subject.size() + m.hdr.size() + m.data.size();
    perSubject[m.subject]++;
  }
  json state = {{"messages", st.msgs.size()},
                {"bytes", bytes},
                {"first_seq", st.msgs.empty() ? st.lastSeq + 1 : st.msgs.front().seq},
                {"first_ts", TimeText(st.msgs.empty() ? 0 : st.msgs.front().time)},
                {"last_seq", st.lastSeq},
                {"last_ts", TimeText(st.msgs.empty() ? 0 : st.msgs.back().time)},
                {"consumer_count", st.consumers.size()},
                {"num_subjects", perSubject.size()}};
  total = 0;
  if (!filter.empty()) {
    json subjects = json::object();
    size_t i = 0;
    for (auto& [s, n] : perSubject) {
      if (!SubjectMatches(filter, s)) continue;
      total++;
      // Counted in `total` above but left out of this page. With offset 2, a page size of 2 and
      // five matches, the third and fourth are listed and total is 5. The map keeps subjects
      // sorted, so pages fit together.
      if (i++ < offset || subjects.size() >= opts_.pageSize) continue;
      subjects[s] = n;
    }
    state["subjects"] = subjects;
  }
  (void)name;
  return {{"config", st.config}, {"created", TimeText(st.created)}, {"state", state}};
}

// The acknowledgement figures are fixed at 0, since acknowledgements are not tied back to
// consumers. num_pending is worked out afresh from eligibleLocked.
json Server::consumerInfoLocked(const std::string& stream, const Stream& st, const std::string& name,
                                const Consumer& c) {
  return {{"stream_name", stream},
          {"name", name},
          {"created", TimeText(c.created)},
          {"config", c.config},
          {"delivered", {{"consumer_seq", c.dseq}, {"stream_seq", c.lastSseq}}},
          {"ack_floor", {{"consumer_seq", 0}, {"stream_seq", 0}}},
          {"num_ack_pending", 0},
          {"num_redelivered", 0},
          {"num_waiting", 0},
          {"num_pending", eligibleLocked(st, c).size()}};
}

// ------------------------------------------------------------ consumers

std::vector<size_t> Server::eligibleLocked(const Stream& st, const Consumer& c) {
  const std::string filter = c.config.value("filter_subject", std::string());
  const bool lastPer = c.config.value("deliver_policy", std::string()) == "last_per_subject";
  // The binary search needs st.msgs sorted by sequence. Appending with rising numbers and erasing
  // keep it so.
  auto from = std::lower_bound(st.msgs.begin(), st.msgs.end(), c.next,
                               [](const StoredMsg& m, uint64_t seq) { return m.seq < seq; });
  std::vector<size_t> out;
  std::set<std::string_view> later;  // subjects seen after the message, for the last per subject
  // Walks from the newest back, so the first message met on a subject is its last one. With
  // sequences 1 on a, 2 on b and 3 on a, last_per_subject takes 3 and 2 and skips 1; the reverse
  // at the end restores rising order.
  for (auto it = st.msgs.end(); it != from;) {
    --it;
    if (!filter.empty() && !SubjectMatches(filter, it->subject)) continue;
    if (lastPer && !later.insert(it->subject).second) continue;
    out.push_back(static_cast<size_t>(it - st.msgs.begin()));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Sends one stored message to `to`, showing its stored subject, and moves the consumer past it.
// Nothing here sends a message a second time. The reply subject carries the sequences and the
// pending count, so the client can read them from there.
void Server::sendConsumerMsgLocked(const std::string& stream, const std::string& name, Consumer& c,
                                   const StoredMsg& m, uint64_t pending, std::string_view to,
                                   std::vector<Delivery>& out) {
  // Leaves one gap in the consumer sequence: after 3 the next message carries 5. SkipConsumerSeq
  // asks for it, and it happens once.
  if (c.skip) {
    c.skip = false;
    c.dseq++;
  }
  c.dseq++;
  c.lastSseq = m.seq;
  c.next = m.seq + 1;
  c.lastSent = base::Now();
  // Nine tokens: $JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer seq>.<time>.<pending>;
  // the long form adds a domain and an account hash in front and a token at the end.
  std::string ack = longAcks_ ? fmt::format("$JS.ACK.{}.ACCHASH.{}.{}.1.{}.{}.{}.{}.{}",
                                            ackDomain_.empty() ? "_" : ackDomain_, stream, name, m.seq, c.dseq,
                                            m.time, pending, ++fcNext_)
                              : fmt::format("$JS.ACK.{}.{}.1.{}.{}.{}.{}", stream, name, m.seq, c.dseq, m.time, pending);
  if (c.config.value("headers_only", false)) {
    std::string hdr = m.hdr.empty() ? std::string("RIVU/1.0\r\n\r\n") : m.hdr;
    // Goes in front of the final empty line, which is the last two bytes, so the block stays well
    // formed: "RIVU/1.0\r\n", then the size line, then "\r\n".
    hdr.insert(hdr.size() - 2, fmt::format("Rivu-Msg-Size: {}\r\n", m.data.size()));
    routeLocked(to, ack, hdr, "", out, m.subject);
  } else {
    routeLocked(to, ack, m.hdr, m.data, out, m.subject);
  }
}

// Brings the push consumers up to date. Consumers without a deliver_subject are pull consumers and
// are passed over, as are those still waiting for a flow control reply.
void Server::pushLocked(std::vector<Delivery>& out) {
  if (pushPaused_) return;
  for (auto& [sname, st] : streams_) {
    for (auto& [cname, c] : st.consumers) {
      const std::string to = c.config.value("deliver_subject", std::string());
      if (to.empty() || !c.fcWait.empty()) continue;
      const bool fc = fcEvery_ > 0 && c.config.value("flow_control", false);
      auto eligible = eligibleLocked(st, c);
      for (size_t k = 0; k < eligible.size(); k++) {
        const StoredMsg& m = st.msgs[eligible[k]];
        // The pending count is what remains after this message: three eligible messages carry 2, 1
        // and 0.
        sendConsumerMsgLocked(sname, cname, c, m, eligible.size() - 1 - k, to, out);
        // After fcEvery_ messages the consumer sends a request with fcWait as its reply subject
        // and stops. What is left stays eligible, since c.next has moved only past the messages
        // sent.
        if (fc && ++c.sinceFc >= fcEvery_) {
          c.sinceFc = 0;
          c.fcWait = fmt::format("$JS.FC.{}.{}.{}", sname, cname, ++fcNext_);
          routeLocked(to, c.fcWait, "RIVU/1.0 100 FlowControl Request\r\n\r\n", "", out);
          break;
        }
      }
    }
  }
}

// Fills a pull request from what is stored now. The messages go to `out`; the return value is the
// status to send after them, or nothing if the request is complete.
std::optional<Server::Out> Server::pullLocked(const Request& r, std::string_view stream, std::string_view consumer,
                                              std::vector<Delivery>& out) {
  // Parsing does not throw here; a payload that is not a JSON object counts as empty, which asks
  // for one message.
  json body = r.data.empty() ? json::object() : json::parse(r.data, nullptr, false);
  if (!body.is_object()) body = json::object();
  const uint64_t batch = std::max<uint64_t>(1, body.value("batch", uint64_t{1}));
  const bool noWait = body.value("no_wait", false);
  const int64_t expires = body.value("expires", int64_t{0});
  auto sit = streams_.find(std::string(stream));
  if (sit == streams_.end()) return Out{r.reply, "RIVU/1.0 404 No Messages\r\n\r\n", ""};
  auto cit = sit->second.consumers.find(std::string(consumer));
  if (cit == sit->second.consumers.end()) return Out{r.reply, "RIVU/1.0 409 Consumer Deleted\r\n\r\n", ""};
  Consumer& c = cit->second;
  uint64_t sent = 0;
  auto eligible = eligibleLocked(sit->second, c);
  for (size_t k = 0; k < eligible.size() && sent < batch; k++) {
    // A request for 5 with 2 eligible messages sends both and goes on to the status below.
    const StoredMsg m = sit->second.msgs[eligible[k]];
    sendConsumerMsgLocked(sit->first, cit->first, c, m, eligible.size() - 1 - k, r.reply, out);
    sent++;
  }
  // A full batch needs no status. With no_wait a partly filled one ends without a status too, and
  // only an empty one gets the 404.
  if (sent >= batch) return std::nullopt;
  if (sent == 0 && noWait) return Out{r.reply, "RIVU/1.0 404 No Messages\r\n\r\n", ""};
  if (noWait) return std::nullopt;
  // A waiting request that is not filled expires.
  return Out{r.reply, "RIVU/1.0 408 Request Timeout\r\n\r\n", "", std::chrono::nanoseconds(std::max<int64_t>(expires, 0))};
}

// Holds the SUB and UNSUB lines in the order they were handled, line ends included.
std::vector<std::string> Server::ProtocolLines() {
  std::lock_guard g(mu_);
  return lines_;
}

bool Server::WaitProtocolLine(std::string_view prefix, base::Duration t) {
  auto dl = base::DeadlineIn(t);
  std::unique_lock g(mu_);
  auto seen = [&] {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  cond_.WaitUntil(g, dl, seen);
  // Evaluated again after the wait, so the result is true only if a line really is there and false
  // on a timeout. Lines recorded before the call count.
  return seen();
}

json Server::LastConsumerConfig() {
  std::lock_guard g(mu_);
  return lastConsumerConfig_;
}

// Both names must exist already, because the lookup by [] would otherwise add an empty entry.
void Server::SkipConsumerSeq(const std::string& stream, const std::string& consumer) {
  std::lock_guard g(mu_);
  streams_[stream].consumers[consumer].skip = true;
}

// Closes every current connection. With `refuse` set, serve also closes new ones right after they
// are accepted, until a call with false allows them again.
void Server::DropClients(bool refuse) {
  std::vector<std::shared_ptr<Client>> cs;
  {
    std::lock_guard g(mu_);
    refusing_ = refuse;
    cs = clients_;
  }
  for (auto& c : cs) c->conn->Close();
}

// The next `times` consumer creates get this error before any other check is made; 0 turns it off.
void Server::FailCreates(int errCode, std::string desc, int times) {
  std::lock_guard g(mu_);
  failCreates_ = times;
  failCode_ = errCode;
  failDesc_ = std::move(desc);
}

// 0 turns flow control off. A consumer also needs flow_control in its own config.
void Server::SetFlowControlEvery(uint64_t n) {
  std::lock_guard g(mu_);
  fcEvery_ = n;
}

// Sends a status message without payload to a push consumer. `lastConsumer` replaces the real
// consumer sequence, so a test can claim one the client has not seen. While flow control is
// pending, the header also names the subject the client has to answer.
void Server::heartbeatLocked(Consumer& c, std::optional<std::string> lastConsumer, std::vector<Delivery>& out) {
  const std::string to = c.config.value("deliver_subject", std::string());
  if (to.empty()) return;
  std::string hdr = "RIVU/1.0 100 Idle Heartbeat\r\n";
  hdr += fmt::format("Rivu-Last-Consumer: {}\r\n", lastConsumer ? *lastConsumer : std::to_string(c.dseq));
  if (!c.fcWait.empty()) hdr += fmt::format("Rivu-Consumer-Stalled: {}\r\n", c.fcWait);
  hdr += "\r\n";
  // Restarts the idle period, so heartbeatLoop leaves the consumer alone until its interval has
  // passed again.
  c.lastSent = base::Now();
  routeLocked(to, "", hdr, "", out);
}

void Server::SendHeartbeat(const std::string& stream, const std::string& consumer,
                           std::optional<std::string> lastConsumer) {
  std::vector<Delivery> ds;
  std::unique_lock<base::Mutex> order;
  {
    std::lock_guard g(mu_);
    heartbeatLocked(streams_[stream].consumers[consumer], std::move(lastConsumer), ds);
    order = std::unique_lock(order_);
  }
  write(ds, std::move(order));
}

void Server::SetIdleHeartbeats(bool on) {
  std::lock_guard g(mu_);
  idleBeats_ = on;
  // beating_ allows only one loop at a time. The loop clears it under mu_ when it decides to stop,
  // so switching off and on quickly either keeps the old loop or starts a new one.
  if (!on || beating_ || closing_) return;
  beating_ = true;
  wg_.Add(1);
  base::Go([this] { heartbeatLoop(); });
}

// Looks at all consumers about every 2 ms and beats for those whose idle_heartbeat, in
// nanoseconds, has passed since their last message or heartbeat. A missing or zero interval means
// no heartbeats.
void Server::heartbeatLoop() {
  for (;;) {
    std::vector<Delivery> ds;
    std::unique_lock<base::Mutex> order;
    {
      std::lock_guard g(mu_);
      if (closing_ || !idleBeats_) {
        beating_ = false;
        // Leaves the outer loop; mu_ is released on the way and the count goes down below.
        break;
      }
      const auto t = base::Now();
      for (auto& [sname, st] : streams_)
        for (auto& [cname, c] : st.consumers) {
          const auto hb = std::chrono::nanoseconds(c.config.value("idle_heartbeat", int64_t{0}));
          if (hb > base::Duration::zero() && t - c.lastSent >= hb) heartbeatLocked(c, std::nullopt, ds);
        }
      order = std::unique_lock(order_);
    }
    write(ds, std::move(order));
    // Sleeps with neither mu_ nor order_ held: write has taken order_ over and released it.
    base::SleepFor(std::chrono::milliseconds(2));
  }
  wg_.Done();
}

void Server::SetLongAckSubjects(bool on, std::string domain) {
  std::lock_guard g(mu_);
  longAcks_ = on;
  ackDomain_ = std::move(domain);
}

std::vector<Server::AckBody> Server::Acks() {
  std::lock_guard g(mu_);
  return acks_;
}

void Server::SetApplyUnsubMax(bool on) {
  std::lock_guard g(mu_);
  applyUnsubMax_ = on;
}

void Server::SetPushPaused(bool paused) {
  std::vector<Delivery> ds;
  std::unique_lock<base::Mutex> order;
  {
    std::lock_guard g(mu_);
    pushPaused_ = paused;
    // When paused this returns at once. When resumed it sends everything that has become eligible
    // in the meantime, without waiting for another publish.
    pushLocked(ds);
    order = std::unique_lock(order_);
  }
  write(ds, std::move(order));
}

// Answers one API request; `op` is the subject without the prefix. It runs with mu_ held, so
// pointers into streams_ stay valid for the whole call. An empty payload counts as an empty
// object.
std::optional<Server::Out> Server::apiLocked(std::string_view op, const Request& r) {
  auto t = Split(op, '.');
  json body = r.data.empty() ? json::object() : json::parse(r.data, nullptr, false);
  auto reply = [&](json j) { return Out{r.reply, "", j.dump()}; };
  auto error = [&](std::string type, int code, int errCode, std::string desc) {
    apiErrors_++;
    return reply(ErrReply(std::move(type), code, errCode, std::move(desc)));
  };
  auto noResponders = [&] { return Out{r.reply, kNoResponders, ""}; };
  if (body.is_discarded() || !body.is_object()) return error("io.rivu.api.v1.error", 400, 10025, "invalid JSON");
  auto streamOf = [&](std::string_view n) -> Stream* {
    auto it = streams_.find(std::string(n));
    return it == streams_.end() ? nullptr : &it->second;
  };
  const size_t off = body.value("offset", size_t{0});
  const size_t page = opts_.pageSize;

  if (op == "INFO") {
    size_t consumers = 0;
    uint64_t store = 0;
    for (auto& [n, st] : streams_) {
      consumers += st.consumers.size();
      // Counts payload bytes only, unlike the "bytes" in a stream's own info.
      for (auto& m : st.msgs) store += m.data.size();
    }
    return reply({{"type", "io.rivu.api.v1.account_info_response"},
                  {"memory", 0},
                  {"storage", store},
                  {"streams", streams_.size()},
                  {"consumers", consumers},
                  {"limits", {{"max_memory", -1}, {"max_storage", -1}, {"max_streams", -1}, {"max_consumers", -1}}},
                  {"api", {{"total", apiTotal_}, {"errors", apiErrors_}}}});
  }
  if (t.size() == 3 && t[0] == "STREAM" && (t[1] == "CREATE" || t[1] == "UPDATE")) {
    std::string type = t[1] == "CREATE" ? "io.rivu.api.v1.stream_create_response" : "io.rivu.api.v1.stream_update_response";
    if (body.value("name", std::string()) != t[2]) return error(type, 400, 10056, "stream name in subject does not match request");
    Stream* st = streamOf(t[2]);
    if (t[1] == "UPDATE" && !st) return error(type, 404, 10059, "stream not found");
    json cfg = body;
    // Defaults the stand-in fills in, as a server would.
    static const json kDefaults = {{"retention", "limits"}, {"max_consumers", -1}, {"max_msgs", -1},
                                   {"max_bytes", -1},       {"discard", "old"},    {"max_age", 0},
                                   {"max_msgs_per_subject", -1}, {"storage", "file"}, {"num_replicas", 1}};
    // Defaults are filled in before the comparison below, so repeating a create with the same
    // short request matches the stored config. An update replaces the whole config: a field left
    // out goes back to its default and does not keep its old value.
    for (auto it = kDefaults.begin(); it != kDefaults.end(); ++it)
      if (!cfg.contains(it.key())) cfg[it.key()] = it.value();
    if (!cfg.contains("subjects") || cfg["subjects"].empty()) cfg["subjects"] = json::array({t[2]});
    if (t[1] == "CREATE") {
      // Creating an existing stream again with an equal config succeeds and leaves its messages
      // alone.
      if (st && st->config != cfg) return error(type, 400, 10058, "stream name already in use with a different configuration");
      if (!st) {
        st = &streams_[std::string(t[2])];
        st->created = now();
      }
    }
    st->config = cfg;
    size_t total;
    json info = infoLocked(std::string(t[2]), *st, "", 0, total);
    info["type"] = type;
    return reply(info);
  }
  if (t.size() == 3 && t[0] == "STREAM" && t[1] == "DELETE") {
    if (!streams_.erase(std::string(t[2]))) return error("io.rivu.api.v1.stream_delete_response", 404, 10059, "stream not found");
    return reply({{"type", "io.rivu.api.v1.stream_delete_response"}, {"success", true}});
  }
  if (t.size() == 3 && t[0] == "STREAM" && t[1] == "INFO") {
    Stream* st = streamOf(t[2]);
    if (!st) return error("io.rivu.api.v1.stream_info_response", 404, 10059, "stream not found");
    size_t total = 0;
    json info = infoLocked(std::string(t[2]), *st, body.value("subjects_filter", std::string()), off, total);
    info["type"] = "io.rivu.api.v1.stream_info_response";
    info["total"] = total;
    info["offset"] = off;
    info["limit"] = page;
    return reply(info);
  }
  if (t.size() == 3 && t[0] == "STREAM" && t[1] == "PURGE") {
    Stream* st = streamOf(t[2]);
    const std::string type = "io.rivu.api.v1.stream_purge_response";
    if (!st) return error(type, 404, 10059, "stream not found");
    if (st->config.value("sealed", false)) return error(type, 400, 10109, "invalid operation on sealed stream");
    if (st->config.value("deny_purge", false)) return error(type, 400, 10114, "stream purge not permitted");
    // `seq` drops messages below that number, `keep` spares the newest ones, and with neither all
    // matches go. The two cannot be combined.
    uint64_t seq = body.value("seq", uint64_t{0}), keep = body.value("keep", uint64_t{0});
    std::string filter = body.value("filter", std::string());
    if (seq && keep) return error(type, 400, 10003, "bad request");
    std::vector<size_t> matching;
    for (size_t i = 0; i < st->msgs.size(); i++)
      if (filter.empty() || SubjectMatches(filter, st->msgs[i].subject)) matching.push_back(i);
    std::vector<size_t> drop;
    for (size_t k = 0; k < matching.size(); k++) {
      const StoredMsg& m = st->msgs[matching[k]];
      // With five matches and keep 2, k + 2 < 5 holds for 0, 1 and 2, so the oldest three go. With
      // seq 4 the message numbered 4 stays.
      if (seq ? m.seq < seq : keep ? k + keep < matching.size() : true) drop.push_back(matching[k]);
    }
    // Erased from the highest index down, so the lower indexes stay right. lastSeq is left as it
    // is, and new messages continue the numbering.
    std::sort(drop.rbegin(), drop.rend());
    for (size_t i : drop) st->msgs.erase(st->msgs.begin() + static_cast<long>(i));
    return reply({{"type", type}, {"success", true}, {"purged", drop.size()}});
  }
  if ((t.size() == 2 && t[0] == "STREAM" && (t[1] == "NAMES" || t[1] == "LIST"))) {
    std::string subject = body.value("subject", std::string());
    std::vector<std::string> names;
    for (auto& [n, st] : streams_) {
      // No subject in the request lists every stream. Otherwise the match is tried both ways:
      // "orders.new" finds a stream on "orders.*", and "orders.>" finds one on "orders.new".
      bool ok = subject.empty();
      for (auto& s : st.config["subjects"])
        if (s.is_string() && (SubjectMatches(s.get<std::string>(), subject) || SubjectMatches(subject, s.get<std::string>())))
          ok = true;
      if (ok) names.push_back(n);
    }
    json items = json::array();
    for (size_t i = off; i < names.size() && items.size() < page; i++) {
      if (t[1] == "NAMES") {
        items.push_back(names[i]);
      } else {
        size_t total;
        items.push_back(infoLocked(names[i], streams_[names[i]], "", 0, total));
      }
    }
    return reply({{"type", t[1] == "NAMES" ? "io.rivu.api.v1.stream_names_response" : "io.rivu.api.v1.stream_list_response"},
                  {"total", names.size()},
                  {"offset", off},
                  {"limit", page},
                  {"streams", items}});
  }
  // Message reads: the API form and both direct forms.
  const bool direct = t.size() >= 3 && t[0] == "DIRECT" && t[1] == "GET";
  if ((t.size() == 4 && t[0] == "STREAM" && t[1] == "MSG" && t[2] == "GET") || direct) {
    std::string name(direct ? t[2] : t[3]);
    Stream* st = streamOf(name);
    uint64_t seq = body.value("seq", uint64_t{0});
    std::string last = body.value("last_by_subj", std::string()), next = body.value("next_by_subj", std::string());
    if (direct && t.size() > 3) {
      // Taken from the raw text rather than from the tokens, as the subject may contain dots
      // itself. It overrides what the body asked for.
      std::string_view rest = op.substr(std::string_view("DIRECT.GET.").size() + name.size() + 1);
      last = rest;
    }
    const StoredMsg* found = nullptr;
    if (st) {
      // Three ways to search, in this order: the last match for a subject, which runs to the end
      // so that the newest wins; the first match at or after seq; or the exact seq.
      for (auto& m : st->msgs) {
        if (!last.empty()) {
          if (SubjectMatches(last, m.subject)) found = &m;
        } else if (!next.empty()) {
          if (m.seq >= seq && SubjectMatches(next, m.subject)) {
            found = &m;
            break;
          }
        } else if (m.seq == seq) {
          found = &m;
          break;
        }
      }
    }
    // The direct form returns the raw payload with its details as headers, and a missing stream
    // looks the same as a missing message. The API form returns JSON with base64 and tells the two
    // apart.
    if (direct) {
      if (!found) return Out{r.reply, "RIVU/1.0 404 Message Not Found\r\n\r\n", ""};
      std::string hdr = fmt::format("RIVU/1.0\r\nRivu-Stream: {}\r\nRivu-Subject: {}\r\nRivu-Sequence: {}\r\nRivu-Time-Stamp: {}\r\n",
                                    name, found->subject, found->seq, TimeText(found->time));
      // The stored message's own headers follow.
      if (size_t nl = found->hdr.find("\r\n"); nl != std::string::npos && found->hdr.size() >= nl + 4)
        hdr += found->hdr.substr(nl + 2, found->hdr.size() - nl - 4);
      hdr += "\r\n";
      return Out{r.reply, hdr, found->data};
    }
    const std::string type = "io.rivu.api.v1.stream_msg_get_response";
    if (!st) return error(type, 404, 10059, "stream not found");
    if (!found) return error(type, 404, 10037, "no message found");
    json m = {{"subject", found->subject}, {"seq", found->seq}, {"time", TimeText(found->time)}};
    if (!found->hdr.empty()) m["hdrs"] = B64(found->hdr);
    if (!found->data.empty()) m["data"] = B64(found->data);
    return reply({{"type", type}, {"message", m}});
  }
  if (t.size() == 4 && t[0] == "STREAM" && t[1] == "MSG" && t[2] == "DELETE") {
    const std::string type = "io.rivu.api.v1.stream_msg_delete_response";
    Stream* st = streamOf(t[3]);
    if (!st) return error(type, 404, 10059, "stream not found");
    if (st->config.value("sealed", false)) return error(type, 400, 10109, "invalid operation on sealed stream");
    if (st->config.value("deny_delete", false)) return error(type, 400, 10113, "message delete not permitted");
    uint64_t seq = body.value("seq", uint64_t{0});
    auto it = std::find_if(st->msgs.begin(), st->msgs.end(), [&](const StoredMsg& m) { return m.seq == seq; });
    if (it == st->msgs.end()) return error(type, 404, 10037, "no message found");
    st->msgs.erase(it);
    // Keeps the sequence and the no_erase flag of the request on record. The other messages keep
    // their numbers, which leaves a gap.
    st->deletes.push_back({seq, body.value("no_erase", false)});
    return reply({{"type", type}, {"success", true}});
  }
  // Consumers.
  const bool durableCreate = t.size() == 5 && t[0] == "CONSUMER" && t[1] == "DURABLE" && t[2] == "CREATE";
  if ((t.size() >= 3 && t[0] == "CONSUMER" && t[1] == "CREATE") || durableCreate) {
    const std::string type = "io.rivu.api.v1.consumer_create_response";
    if (failCreates_ > 0) {
      failCreates_--;
      return error(type, 400, failCode_, failDesc_);
    }
    std::string stream(durableCreate ? t[3] : t[2]);
    std::string name = durableCreate ? std::string(t[4]) : t.size() >= 4 ? std::string(t[3]) : std::string();
    // The named create subjects came with version 2.9.0: older servers do not listen on them.
    if (!durableCreate && t.size() >= 4 && !VersionAtLeast(opts_.version, 2, 9, 0)) return noResponders();
    Stream* st = streamOf(stream);
    if (!st) return error(type, 404, 10059, "stream not found");
    if (body.value("stream_name", std::string()) != stream) return error(type, 400, 10003, "bad request");
    json cfg = body.contains("config") && body["config"].is_object() ? body["config"] : json::object();
    std::string durable = cfg.value("durable_name", std::string());
    std::string cname = cfg.value("name", std::string());
    // The durable form compares durable_name first and falls back to name; the named form does it
    // the other way round.
    if (durableCreate && (durable.empty() ? cname : durable) != name) return error(type, 400, 10016, "consumer name in subject does not match durable name in request");
    if (!durableCreate && !name.empty() && (cname.empty() ? durable : cname) != name)
      return error(type, 400, 10016, "consumer name in subject does not match name in request");
    if (t.size() >= 5 && !durableCreate) {
      // The filter is the rest of the raw subject, dots included, and must equal the one in the
      // config.
      std::string filter(op.substr(fmt::format("CONSUMER.CREATE.{}.{}.", stream, name).size()));
      if (cfg.value("filter_subject", std::string()) != filter)
        return error(type, 400, 10093, "consumer create request did not match filtered subject from create subject");
    }
    // Saved before a name is filled in, so LastConsumerConfig() shows what the client sent.
    lastConsumerConfig_ = cfg;
    if (name.empty()) name = fmt::format("EPH{:05}", ++ephemeral_);
    cfg["name"] = name;
    Consumer& c = st->consumers[name];
    // A creation time of 0 marks a new entry. Creating an existing consumer again replaces its
    // config but keeps its position.
    if (c.created == 0) {
      c.created = now();
      const std::string policy = cfg.value("deliver_policy", std::string("all"));
      if (policy == "by_start_sequence") c.next = cfg.value("opt_start_seq", uint64_t{1});
      if (policy == "new") c.next = st->lastSeq + 1;
      // Starts at the newest message, or at 1 if the stream has not had any. Policies not named
      // here keep the initial position; last_per_subject is dealt with in eligibleLocked.
      if (policy == "last") c.next = st->lastSeq == 0 ? 1 : st->lastSeq;
    }
    c.config = cfg;
    // Built before handlePub pushes anything, so for a new push consumer num_pending covers the
    // whole backlog.
    json info = consumerInfoLocked(stream, *st, name, c);
    info["type"] = type;
    return reply(info);
  }
  if (t.size() == 4 && t[0] == "CONSUMER" && (t[1] == "INFO" || t[1] == "DELETE")) {
    const std::string type = t[1] == "INFO" ? "io.rivu.api.v1.consumer_info_response" : "io.rivu.api.v1.consumer_delete_response";
    Stream* st = streamOf(t[2]);
    if (!st) return error(type, 404, 10059, "stream not found");
    auto it = st->consumers.find(std::string(t[3]));
    if (it == st->consumers.end()) return error(type, 404, 10014, "consumer not found");
    if (t[1] == "DELETE") {
      st->consumers.erase(it);
      return reply({{"type", type}, {"success", true}});
    }
    json info = consumerInfoLocked(std::string(t[2]), *st, it->first, it->second);
    info["type"] = type;
    return reply(info);
  }
  if (t.size() == 3 && t[0] == "CONSUMER" && (t[1] == "LIST" || t[1] == "NAMES")) {
    const std::string type = t[1] == "LIST" ? "io.rivu.api.v1.consumer_list_response" : "io.rivu.api.v1.consumer_names_response";
    Stream* st = streamOf(t[2]);
    if (!st) return error(type, 404, 10059, "stream not found");
    json items = json::array();
    size_t i = 0;
    for (auto& [n, c] : st->consumers) {
      // Skips the entries before the offset and those past the page; "total" still reports all
      // consumers of the stream.
      if (i++ < off || items.size() >= page) continue;
      if (t[1] == "NAMES")
        items.push_back(n);
      else
        items.push_back(consumerInfoLocked(std::string(t[2]), *st, n, c));
    }
    return reply({{"type", type}, {"total", st->consumers.size()}, {"offset", off}, {"limit", page}, {"consumers", items}});
  }
  // An operation that no branch knows gets a 503, as if nothing listened on its subject.
  return noResponders();
}

}  // namespace streamsim
