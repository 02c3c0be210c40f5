// Fault tolerance: servers of one group share a store, and the one holding
// the store's exclusive lock is active; the others wait in standby for its
// heartbeats to stop.
#include <cstdio>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/text.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/divo/util/util.h"

namespace torvan::broker::server::divo::server {

namespace {

// Seconds from January 1 of year 1 to the Unix epoch.
constexpr int64_t kUnixToInternal = 62135596800;

// Appends the low n bytes of v, highest byte first; bits above them are dropped. putBE(out,
// 0xffff, 2) appends ff ff.
void putBE(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must make sure that n bytes exist from off on, as nothing is checked here;
// decodeFTTime does so by testing the exact length first.
uint64_t getBE(std::string_view b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}

util::BackoffTimeCheck newFTBackoff() {
  auto b = util::NewBackoffTimeCheck(1s, 2, 60s);
  return *b;  // valid constants
}

}  // namespace

// std::_Exit runs no destructors or exit handlers and need not flush streams, so stderr is flushed
// by hand first.
void endProcess(logger::DivoLogger& log, const std::string& text) {
  log.Fatalf("%s", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

ftTime toFTTime(base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t nsec = ns % 1'000'000'000;
  // Division truncates towards zero, so an instant before 1970 can leave a negative remainder: -1
  // ns gives sec 0 and nsec -1, turned here into sec -1 and nsec 999999999.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    sec--;
  }
  return {sec + kUnixToInternal, static_cast<int32_t>(nsec)};
}

// The layout that decodeFTTime reads back: version byte 1, eight bytes of seconds, four of
// nanoseconds and a two-byte zone offset of -1, 15 bytes in all.
std::string encodeFTTime(const ftTime& t) {
  std::string out;
  out.reserve(15);
  out.push_back(1);
  putBE(out, static_cast<uint64_t>(t.sec), 8);
  putBE(out, static_cast<uint32_t>(t.nsec), 4);
  putBE(out, static_cast<uint16_t>(int16_t{-1}), 2);
  return out;
}

Result<ftTime> decodeFTTime(std::string_view b) {
  if (b.empty()) return base::Unexpected(Error::New("activation time: no data"));
  if (b[0] != 1 && b[0] != 2) return base::Unexpected(Error::New("activation time: unsupported version"));
  if (b.size() != (b[0] == 1 ? 15u : 16u)) return base::Unexpected(Error::New("activation time: invalid length"));
  // The seconds are counted in UTC whatever the zone offset says, so the
  // offset plays no part in the instant.
  ftTime t;
  t.sec = static_cast<int64_t>(getBE(b, 1, 8));
  t.nsec = static_cast<int32_t>(getBE(b, 9, 4));
  return t;
}

// Shifts d by a random amount below a tenth of it, so servers with equal settings seldom time out
// together: 1000 ticks become 901 to 1099. Below 10 ticks the span is 0 and d comes back
// unchanged.
base::Duration ftGetRandomInterval(base::Duration d) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t span = static_cast<int64_t>(static_cast<double>(d.count()) * 0.1);
  if (span <= 0) return d;
  int64_t r = std::uniform_int_distribution<int64_t>(0, span - 1)(rng);
  return (rng() & 1) ? d + base::Duration(r) : d - base::Duration(r);
}

Error DivoServer::ftSetup() {
  if (opts.StoreType != stores::TypeFile && opts.StoreType != stores::TypeSQL)
    return Error::New(fmt::format("ft: only {} or {} stores supported in FT mode", stores::TypeFile, stores::TypeSQL));
  base::Duration hb = ftHBIntervalSetting, missed = ftHBMissedIntervalSetting;
  if (missed.count() < static_cast<int64_t>(static_cast<double>(hb.count()) * 1.1))
    return Error::New(fmt::format(
        "ft: the missed heartbeat interval needs to be at least 10% of the heartbeat interval (hb={} missed hb={}",
        base::DurationString(hb), base::DurationString(missed)));
  ftHBInterval = ftGetRandomInterval(hb);
  ftHBMissedInterval = ftGetRandomInterval(missed);
  ftSubject = fmt::format("{}.{}.{}", "_DIVO.ft", opts.ID, opts.FTGroupName);
  // The callback holds its own copy of the channel handle and does not touch the server. A
  // heartbeat that finds the channel full is dropped, which costs nothing in standby, as the
  // queued ones already restart the wait.
  base::Chan<rivu::MsgPtr> ch = ftHBCh;
  auto sub = ftnc->Subscribe(ftSubject, [ch](const rivu::MsgPtr& m) { (void)ch.TrySend(m); });
  if (!sub) return Error::New(fmt::format("ft: unable to subscribe on ft subject: {}", sub.error().Text()));
  (void)(*sub)->SetPendingLimits(-1, -1);
  std::unique_lock g(mu);
  ftSub = *sub;
  state = divo::server::State::FT_STANDBY;
  return {};
}

Result<bool> DivoServer::ftGetStoreLock() {
  std::shared_ptr<stores::Store> st;
  {
    // Only the pointer is read under mu; the lock attempt runs without it, so a slow store does
    // not block other users of mu.
    std::shared_lock g(mu);
    st = store;
  }
  auto r = st->GetExclusiveLock();
  if (!r) return base::Unexpected(Error::New(fmt::format("ft: fatal error getting the store lock: {}", r.error().Text())));
  return *r;
}

Error DivoServer::ftStart() {
  log->Noticef("Starting in standby mode");
  auto bo = newFTBackoff();
  for (;;) {
    base::Chan<rivu::MsgPtr>::RecvCase hb(ftHBCh);
    base::Chan<base::Unit>::RecvCase quit(ftQuit);
    int r = base::Select({&hb, &quit}, {.deadline = base::DeadlineIn(ftHBMissedInterval)});
    // A message on the heartbeat channel starts the wait over, so the lock is tried only after a
    // full missed interval of silence, also on the first round.
    if (r == 0) continue;
    if (r == 1) return {};
    auto locked = ftGetStoreLock();
    if (!locked) {
      log->Errorf("ft: error attempting to get the store lock: %v", locked.error());
      continue;
    }
    if (*locked) break;
    if (bo.Ok()) log->Noticef("ft: unable to get store lock at this time, going back to standby");
  }
  ftTime activation = toFTTime(base::WallClock::now());
  log->Noticef("Server is active");
  // Started before start(), so standbys can hear heartbeats however long the activation takes. The
  // activation time is fixed once, after the lock was won, and goes out in every heartbeat.
  startServerTask([self = shared_from_this(), activation] { self->ftSendHBLoop(activation); });
  return start(divo::server::State::FT_ACTIVE);
}

void DivoServer::ftSendHBLoop(ftTime activationTime) {
  ConnPtr c;
  {
    std::shared_lock g(mu);
    c = ftnc;
  }
  spb::CtrlMsg hb;
  hb.MsgType = spb::CtrlMsg_Type::FTHeartbeat;
  hb.ServerID = serverID;
  hb.Data = encodeFTTime(activationTime);
  const std::string bytes = hb.Marshal();
  auto bo = newFTBackoff();
  for (;;) {
    if (auto err = c->Publish(ftSubject, bytes); err && bo.Ok()) log->Errorf("Unable to send FT heartbeat: %v", err);
    for (;;) {
      base::Chan<rivu::MsgPtr>::RecvCase got(ftHBCh);
      base::Chan<base::Unit>::RecvCase quit(ftQuit);
      int r = base::Select({&got, &quit}, {.deadline = base::DeadlineIn(ftHBInterval)});
      if (r == 1) return;
      if (r != 0) break;  // the timer: the next heartbeat
      spb::CtrlMsg m;
      // An unreadable message, another type or this server's own heartbeat is skipped; the
      // received value is tested before it is dereferenced.
      if (!got.ok || !got.value || m.Unmarshal((*got.value)->Data) || m.MsgType != spb::CtrlMsg_Type::FTHeartbeat ||
          m.ServerID == serverID)
        continue;
      auto t = decodeFTTime(m.Data);
      if (!t) {
        log->Errorf("Error decoding activation time: %v", t.error());
        break;
      }
      std::string claim = fmt::format("ft: serverID {} claims to be active", base::Quote(m.ServerID));
      // Two servers must never both serve one store; with equal times the
      // greater ID gives way.
      if (*t < activationTime || (*t == activationTime && serverID > m.ServerID))
        endProcess(*log, fmt::format("{}, aborting", claim));
      log->Errorf("%s", claim);
      // Leaving the inner wait publishes the next heartbeat at once, so the other server soon gets
      // this one's activation time and can make the same comparison.
      break;
    }
  }
}

}  // namespace torvan::broker::server::divo::server
