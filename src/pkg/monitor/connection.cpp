/*
 * Serves one monitoring session over a WebSocket: it validates the query, starts the watcher for
 * the requested kind and forwards what that reports to the client as text. Items travel from the
 * watcher through transports to the loop in MonitorHandlerFunc, which turns them into strings for
 * frames, and the WebSocket task writes those out. The client switches the flow with "start" and
 * "stop". When the loop ends, on an error, a closed socket or an ended context, it cancels the
 * context both tasks share and waits for them.
 */
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <limits>

#include <fmt/format.h>

#include "base/go.h"
#include "pkg/entities/errors.h"
#include "pkg/logging/logger.h"
#include "pkg/monitor/monitor.h"

namespace torvan::pkg::monitor {

namespace entities = torvan::pkg::entities;

namespace {

constexpr size_t kTransportsQueue = 100;
constexpr size_t kErrorsQueue = 10;
constexpr size_t kFramesQueue = 100;
constexpr size_t kRepliesQueue = 10;

// Without a global factory the caller gets a default-constructed logger.
logging::Logger MonitorLogger() {
  if (auto* f = logging::LoggerFactory::Get()) return f->NewLogger("monitor");
  return {};
}

// The match is exact and case-sensitive. 0 means unknown and ends in the default branch of the
// switch in MonitorHandlerFunc, whose case numbers must match these.
int KindOf(const std::string& k) {
  if (k == "events") return 1;
  if (k == "events_store") return 2;
  if (k == "commands") return 3;
  if (k == "queries") return 4;
  if (k == "queue") return 5;
  return 0;
}

// A decimal integer with an optional sign; anything else counts as 0, and a
// number beyond the 64-bit range as the nearest limit.
int64_t MaxSizeOf(std::string_view s) {
  bool neg = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  int64_t v = 0;
  // from_chars understands a minus but not a plus, so only a plus is skipped: "+5" is parsed from
  // "5", "-5" as a whole.
  auto [p, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), v);
  // v is left unchanged in this case, so the sign picks the limit. A huge negative number stays
  // negative and is refused by paramsToMonitorRequest.
  if (ec == std::errc::result_out_of_range)
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

using FrameChan = base::Chan<std::string>;

// The WebSocket side of a connection: the only writer on it; its reader task
// is the only reader.
base::Error websocketHandler(const base::Context& cctx, HttpRequest& req, FrameChan frames, ErrorChan errors,
                             const UpgradeOptions& uo, const std::string& hostName) {
  auto log = MonitorLogger();
  auto up = req.Upgrade(uo);
  if (!up) {
    log.Errorw("error on upgrade to websocket", "error", up.error().Text());
    return up.error();
  }
  std::shared_ptr<WebSocket> ws = *up;
  auto replies = base::MakeChan<std::string>(kRepliesQueue);
  // Starts as false: no frame goes out until the client sends "start".
  auto started = std::make_shared<std::atomic<bool>>(false);
  base::WaitGroup reader;
  reader.Add();
  // reader is captured by reference, which holds because this function waits for the task before
  // returning.
  base::Go([&reader, ws, replies, started, errors, cctx, hostName, log] {
    while (true) {
      auto m = ws->Read();
      // A failed read, including one after the client has left, ends the task and is also reported
      // to errors, which ends the session loop.
      if (!m) {
        log.Debugw("error on read from websocket", "error", m.error().Text());
        (void)errors.Send(m.error(), cctx);
        break;
      }
      if (!m->text) continue;
      log.Debugw("websocket read", "command", m->data);
      if (m->data == "stop") {
        // Stopped before the reply goes out: the writer, once it has the
        // reply, drops every frame after it.
        started->store(false);
        (void)replies.Send("Broker disconnected.", cctx);
      } else if (m->data == "start") {
        started->store(true);
        (void)replies.Send(hostName + " Broker connected.", cctx);
      } else {
        (void)replies.Send("Unknown command", cctx);
      }
    }
    reader.Done();
  });

  base::Error result;
  while (true) {
    FrameChan::RecvCase r(replies);
    FrameChan::RecvCase f(frames);
    int which = base::Select({&r, &f}, {.ctx = &cctx});
    if (which < 0) break;  // the connection ended
    std::string* text = nullptr;
    if (which == 0 && r.ok) text = &*r.value;
    // While stopped, frames are still received and thrown away, so the queue does not fill up and
    // hold back the session loop.
    if (which == 1 && f.ok && started->load()) text = &*f.value;
    if (!text) continue;
    if (base::Error err = ws->WriteText(*text)) {
      log.Errorw("error on write to websocket", "error", err.Text());
      result = err;
      break;
    }
  }
  // The reader leaves its loop only when Read fails, so the socket is closed before waiting for
  // it.
  ws->Close();
  reader.Wait();
  return result;
}

}  // namespace

// A name starting with a digit gets a prefix: "7f3a" becomes "torvan-7f3a", while "web1" and an
// empty name stay as they are.
std::string MonitorHostName(std::string name) {
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') return "torvan-" + name;
  return name;
}

// Looked up once per process; a later change of the host name is not seen. If the lookup fails,
// the result stays empty.
const std::string& getHostname() {
  static const std::string name = [] {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte is withheld and stays zero, so buf is terminated even if the name is cut.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return MonitorHostName(buf);
  }();
  return name;
}

// A missing channel is reported before a negative size. A size that is not a number becomes 0 and
// passes; an unknown kind is left to the caller.
base::Result<MonitorRequest> paramsToMonitorRequest(const HttpRequest& req) {
  MonitorRequest r;
  r.Channel = req.QueryParam("channel");
  r.Kind = KindOf(req.QueryParam("kind"));
  r.MaxBodySize = MaxSizeOf(req.QueryParam("max_size"));
  if (r.Channel.empty()) return base::Unexpected(entities::ErrInvalidChannel);
  if (r.MaxBodySize < 0) return base::Unexpected(entities::ErrInvalidBodySize);
  return r;
}

base::Error MonitorHandlerFunc(const base::Context& ctx, HttpRequest& req, const MonitorHost& host) {
  auto log = MonitorLogger();
  auto [cctx, cancel] = base::WithCancel(ctx);
  auto mr = paramsToMonitorRequest(req);
  if (!mr) {
    cancel();
    log.Errorw(mr.error().Text());
    return mr.error();
  }
  MonitorRequest m = *mr;
  auto transports = base::MakeChan<TransportRef>(kTransportsQueue);
  auto errors = base::MakeChan<base::Error>(kErrorsQueue);
  // One pointer serves all kinds, so the three watcher functions must keep the same signature.
  decltype(&NewEventsMonitor) watcher = nullptr;
  switch (m.Kind) {
    case 1: case 2: watcher = &NewEventsMonitor; break;
    case 3: case 4: watcher = &NewRequestResponseMonitor; break;
    case 5: watcher = &NewQueueMessagesMonitor; break;
    default:
      cancel();
      return entities::ErrInvalidKind;
  }
  std::shared_ptr<config::Config> cfg = host.config ? host.config : config::GetConfig();
  base::WaitGroup tasks;
  tasks.Add();
  // tasks is captured by reference here, and req as well in the task below; tasks.Wait() before
  // the return keeps both valid.
  base::Go([&tasks, watcher, cctx, transports, m, errors, cfg] {
    watcher(cctx, transports, m, errors, cfg);
    tasks.Done();
  });

  auto frames = base::MakeChan<std::string>(kFramesQueue);
  log.Debugw("starting wab socket session", "channel", m.Channel, "kind", m.Kind, "max_size", m.MaxBodySize);
  UpgradeOptions uo;
  uo.originAllowed = host.originAllowed;
  std::string hostName = host.hostName.empty() ? getHostname() : MonitorHostName(host.hostName);
  // Room for one value lets the WebSocket task leave its result without waiting, even when the
  // loop below has already ended.
  auto wsDone = base::MakeChan<base::Error>(1);
  tasks.Add();
  base::Go([&tasks, &req, cctx, frames, errors, uo, hostName, wsDone, cancel] {
    base::Error err = websocketHandler(cctx, req, frames, errors, uo, hostName);
    (void)wsDone.TrySend(err);
    // Nothing reads frames any more: hand-overs to it give up.
    cancel();
    tasks.Done();
  });

  base::Error result;
  while (true) {
    base::Chan<base::Unit>::RecvCase reqDone(req.RequestContext().Done());
    base::Chan<base::Error>::RecvCase errCase(errors);
    base::Chan<base::Error>::RecvCase wsCase(wsDone);
    base::Chan<TransportRef>::RecvCase tCase(transports);
    // The result is the position in this list, so the comparisons below depend on its order.
    int which = base::Select({&reqDone, &errCase, &wsCase, &tCase}, {.ctx = &ctx});
    if (which == base::kSelectCanceled) break;
    if (which == 0) {
      log.Debugw("wab socket session ended", "channel", m.Channel, "kind", m.Kind, "max_size", m.MaxBodySize);
      break;
    }
    if (which == 1) {
      result = errCase.value ? *errCase.value : base::Error();
      log.Debugw("wab socket session ended with error", "error", result.Text(), "channel", m.Channel, "kind",
                 m.Kind, "max_size", m.MaxBodySize);
      break;
    }
    if (which == 2) {
      if (wsCase.value) result = *wsCase.value;
      break;
    }
    if (!tCase.ok) continue;
    TransportRef t = std::move(*tCase.value);
    std::string frame;
    // An item carrying an error is sent in its own string form, without the DTO conversion.
    if (t->Error) {
      frame = t->String();
    } else if (auto s = TransformToDtoString(*t)) {
      frame = std::move(*s);
    } else {
      log.Errorw("error on transform to string", "error", s.error().Text());
      // One item that cannot be converted is skipped; the session goes on.
      continue;
    }
    // Releases this reference before the hand-over, which may have to wait for room in frames.
    t.reset();
    // Gives up once the WebSocket task has gone (it cancels cctx).
    (void)frames.Send(std::move(frame), cctx);
  }
  // Cancel before waiting: the WebSocket task would otherwise keep waiting for replies and frames,
  // and Wait would not return.
  cancel();
  tasks.Wait();
  return result;
}

}  // namespace torvan::pkg::monitor
