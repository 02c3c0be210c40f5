// Answers to stream messages and the metadata their reply subjects carry.
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/js.h"
#include "broker/client/rivu/subscription.h"

namespace torvan::broker::client::rivu {

using namespace std::chrono_literals;

namespace {

// Answers a stream message by sending a short text body to its reply subject, and reads delivery
// metadata back out of that same subject. The public answer methods all funnel into ackReply,
// which validates, picks a fire-and-forget publish or a request that waits, and then marks the
// message answered. Metadata and the sequence lookup split the subject separately: one copies
// tokens into strings, the other only takes views.
constexpr std::string_view kAckAck = "+ACK";
constexpr std::string_view kAckNak = "-NAK";
constexpr std::string_view kAckProgress = "+WPI";
constexpr std::string_view kAckTerm = "+TERM";
constexpr base::Duration kDefaultAckWait = 5s;

AckOpt NakDelay(base::Duration d) {
  return AckOpt([d](ackOpts& o) {
    o.nakDelay = d;
    return base::Error();
  });
}

}  // namespace

base::Error Msg::ackReply(std::string_view body, bool sync, const std::vector<AckOpt>& opts) {
  ackOpts o;
  // Options run in order, and the first failure returns before anything is checked or sent.
  for (auto& opt : opts)
    if (auto e = opt.configure(o)) return e;
  if (!Sub) return ErrMsgNotBound;
  if (Reply.empty()) return ErrMsgNoReply;

  std::shared_ptr<Conn> nc;
  bool ackNone = false;
  std::shared_ptr<js> ctx;
  {
    // The lock covers only the copying of strong references, so it is not held during a network
    // wait below.
    std::lock_guard l(Sub->mu);
    nc = Sub->conn.lock();
    if (Sub->jsi) {
      ackNone = Sub->jsi->ackNone;
      ctx = Sub->jsi->js.lock();
    }
  }
  if (ackd.load(std::memory_order_acquire) == 1) return ErrMsgAlreadyAckd;
  if (ackNone) return ErrCantAckIfConsumerAckNone;
  if (o.ttl > base::Duration::zero() && o.ctx) return ErrContextAndTimeout;
  if (!nc) return ErrInvalidConnection;

  // A time limit or cancellation context makes even the plain, non-sync forms wait for the
  // server's reply.
  const bool wait = sync || o.ctx || o.ttl > base::Duration::zero();
  // The limit falls back from the option to the stream context's wait, then to 5 s when that
  // context is gone.
  base::Duration limit = o.ttl > base::Duration::zero() ? o.ttl : ctx ? ctx->opts().wait : kDefaultAckWait;
  std::string text(body);
  // A delay whose count is 5000 turns the body into -NAK {"delay": 5000}.
  if (o.nakDelay > base::Duration::zero()) text = fmt::format("{} {{\"delay\": {}}}", body, o.nakDelay.count());

  base::Error err;
  if (!wait) {
    err = nc->Publish(Reply, text);
  } else if (o.ctx) {
    auto r = nc->RequestWithContext(*o.ctx, Reply, text);
    if (!r) err = r.error();
  } else {
    auto r = nc->Request(Reply, text, limit);
    if (!r) err = r.error();
  }
  // A failed send leaves the mark unset, so the caller can try again. Progress never sets it,
  // because a final answer must still be accepted afterwards.
  if (!err && body != kAckProgress) ackd.store(1, std::memory_order_release);
  return err;
}

base::Error Msg::Ack() { return ackReply(kAckAck, false, {}); }
base::Error Msg::Ack(std::vector<AckOpt> opts) { return ackReply(kAckAck, false, opts); }
base::Error Msg::AckSync() { return ackReply(kAckAck, true, {}); }
base::Error Msg::AckSync(std::vector<AckOpt> opts) { return ackReply(kAckAck, true, opts); }
base::Error Msg::Nak() { return ackReply(kAckNak, false, {}); }
base::Error Msg::Nak(std::vector<AckOpt> opts) { return ackReply(kAckNak, false, opts); }
base::Error Msg::NakWithDelay(base::Duration delay) { return NakWithDelay(delay, {}); }
base::Error Msg::NakWithDelay(base::Duration delay, std::vector<AckOpt> opts) {
  // Appended last, so this delay is applied after the caller's options; zero or less sends a bare
  // -NAK.
  if (delay > base::Duration::zero()) opts.push_back(NakDelay(delay));
  return ackReply(kAckNak, false, opts);
}
base::Error Msg::InProgress() { return ackReply(kAckProgress, false, {}); }
base::Error Msg::InProgress(std::vector<AckOpt> opts) { return ackReply(kAckProgress, false, opts); }
base::Error Msg::Term() { return ackReply(kAckTerm, false, {}); }
base::Error Msg::Term(std::vector<AckOpt> opts) { return ackReply(kAckTerm, false, opts); }

// ----------------------------------------------------------------- metadata

base::Result<std::vector<std::string>> getMetadataFields(std::string_view subject) {
  std::vector<std::string> t;
  size_t start = 0;
  for (;;) {
    size_t dot = subject.find('.', start);
    t.emplace_back(subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (t.size() < 9 || t.size() == 10 || t[0] != "$JS" || t[1] != "ACK") return base::Unexpected(ErrNotJSMessage);
  if (t.size() == 9) {
    // Nine tokens become eleven: two empty ones go in at index 2, moving the stream name from 2 to
    // 4, so callers can use one set of indexes.
    t.insert(t.begin() + 2, 2, std::string());
  } else if (t[2] == "_") {
    // An underscore stands for no domain, matching the empty domain of the short form.
    t[2].clear();
  }
  return t;
}

bool getSequenceFields(std::string_view subject, std::string_view& sseq, std::string_view& dseq) {
  std::array<std::string_view, 11> t;
  size_t n = 0, start = 0;
  for (;;) {
    size_t dot = subject.find('.', start);
    // Tokens past the eleventh are counted but not stored, so longer subjects still pass without
    // overrunning the array.
    if (n < t.size()) t[n] = subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    n++;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n < 9 || n == 10 || t[0] != "$JS" || t[1] != "ACK") return false;
  const size_t off = n == 9 ? 2 : 0;  // the short form has no domain and account hash
  // With nine tokens the sequences sit at 5 and 6, otherwise at 7 and 8. Both views are valid only
  // while the subject's storage lives.
  sseq = t[7 - off];
  dseq = t[8 - off];
  return true;
}

uint64_t parseNum(std::string_view d) {
  if (d.empty()) return ~uint64_t{0};
  uint64_t n = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return ~uint64_t{0};
    // For example, 18446744073709551616 (2^64) comes out as 0.
    n = n * 10 + static_cast<uint64_t>(c - '0');  // unsigned: wraps beyond 64 bits
  }
  return n;
}

base::Result<MsgMetadata> Msg::Metadata() const {
  if (!Sub) return base::Unexpected(ErrMsgNotBound);
  if (Reply.empty()) return base::Unexpected(ErrMsgNoReply);
  auto t = getMetadataFields(Reply);
  if (!t) return base::Unexpected(t.error());
  const auto& f = *t;
  MsgMetadata md;
  md.Domain = f[2];
  md.Stream = f[4];
  md.Consumer = f[5];
  md.NumDelivered = parseNum(f[6]);
  md.Sequence.Stream = parseNum(f[7]);
  md.Sequence.Consumer = parseNum(f[8]);
  // A malformed time token parses as all ones, which the cast turns into -1, one nanosecond before
  // the Unix epoch, rather than an error.
  md.Timestamp = Time::UnixNano(static_cast<int64_t>(parseNum(f[9]))).Local();
  md.NumPending = parseNum(f[10]);
  return md;
}

}  // namespace torvan::broker::client::rivu
