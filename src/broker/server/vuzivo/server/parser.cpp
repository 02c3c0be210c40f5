// The client protocol parser: a byte state machine whose state lives in the
// connection, so an operation may be cut at any byte between two reads.
#include <fmt/format.h>

#include "base/text.h"
#include "broker/server/vuzivo/server/client.h"

namespace torvan::broker::server::vuzivo::server {

namespace {

// Order matters here. parse() goes from a verb to its blank state and on to its argument state
// with state + 1, so OP_PUB, OP_PUB_SPC and PUB_ARG must stay neighbours, as must OP_CONNECT with
// CONNECT_ARG and OP_INFO with INFO_ARG, which have no blank state between them. The numbers also
// show up in error texts.
enum : int {
  OP_START = 0, OP_PLUS, OP_PLUS_O, OP_PLUS_OK, OP_MINUS, OP_MINUS_E, OP_MINUS_ER, OP_MINUS_ERR,
  OP_MINUS_ERR_SPC, MINUS_ERR_ARG, OP_C, OP_CO, OP_CON, OP_CONN, OP_CONNE, OP_CONNEC, OP_CONNECT,
  CONNECT_ARG, OP_P, OP_PU, OP_PUB, OP_PUB_SPC, PUB_ARG, OP_PI, OP_PIN, OP_PING, OP_PO, OP_PON,
  OP_PONG, MSG_PAYLOAD, MSG_END_R, MSG_END_N, OP_S, OP_SU, OP_SUB, OP_SUB_SPC, SUB_ARG, OP_A,
  OP_ASUB, OP_ASUB_SPC, ASUB_ARG, OP_AUSUB, OP_AUSUB_SPC, AUSUB_ARG, OP_L, OP_LS, OP_R, OP_RS,
  OP_U, OP_UN, OP_UNS, OP_UNSU, OP_UNSUB, OP_UNSUB_SPC, UNSUB_ARG, OP_M, OP_MS, OP_MSG,
  OP_MSG_SPC, MSG_ARG, OP_I, OP_IN, OP_INF, OP_INFO, INFO_ARG,
};

// Letter steps of the verbs: in state `from`, the letter `c` (either case)
// leads to `to`.
struct Step {
  int from;
  char c;
  int to;
};
// LMSG and RMSG join at OP_M, so from there on the state no longer tells which letter came first;
// parse() goes by the connection's kind instead. The signs after A, LS and RS are not letters and
// are handled in parse() itself.
constexpr Step kSteps[] = {
    {OP_PLUS, 'o', OP_PLUS_O},   {OP_PLUS_O, 'k', OP_PLUS_OK}, {OP_MINUS, 'e', OP_MINUS_E},
    {OP_MINUS_E, 'r', OP_MINUS_ER}, {OP_MINUS_ER, 'r', OP_MINUS_ERR}, {OP_C, 'o', OP_CO},
    {OP_CO, 'n', OP_CON},        {OP_CON, 'n', OP_CONN},       {OP_CONN, 'e', OP_CONNE},
    {OP_CONNE, 'c', OP_CONNEC},  {OP_CONNEC, 't', OP_CONNECT}, {OP_P, 'i', OP_PI},
    {OP_P, 'o', OP_PO},          {OP_P, 'u', OP_PU},           {OP_PU, 'b', OP_PUB},
    {OP_PI, 'n', OP_PIN},        {OP_PIN, 'g', OP_PING},       {OP_PO, 'n', OP_PON},
    {OP_PON, 'g', OP_PONG},      {OP_S, 'u', OP_SU},           {OP_SU, 'b', OP_SUB},
    {OP_L, 'm', OP_M},           {OP_L, 's', OP_LS},           {OP_R, 'm', OP_M},
    {OP_R, 's', OP_RS},          {OP_U, 'n', OP_UN},           {OP_UN, 's', OP_UNS},
    {OP_UNS, 'u', OP_UNSU},      {OP_UNSU, 'b', OP_UNSUB},     {OP_M, 's', OP_MS},
    {OP_MS, 'g', OP_MSG},        {OP_I, 'n', OP_IN},           {OP_IN, 'f', OP_INF},
    {OP_INF, 'o', OP_INFO},
};

inline char lower(char b) { return (b >= 'A' && b <= 'Z') ? char(b + 32) : b; }
inline bool isSep(char b) { return b == ' ' || b == '\t'; }

// A new argument state must be listed here too. Otherwise its bytes fall through to the letter
// table, which has no step for them, and the line ends in a parse error.
bool isArgState(int s) {
  switch (s) {
    case MINUS_ERR_ARG: case CONNECT_ARG: case PUB_ARG: case SUB_ARG: case ASUB_ARG:
    case AUSUB_ARG: case UNSUB_ARG: case MSG_ARG: case INFO_ARG:
      return true;
    default:
      return false;
  }
}

// Hard bound on a payload size when no limit applies to the connection.
constexpr int64_t kHardMaxPayload = 64ll * 1024 * 1024;

}  // namespace

std::string protoSnippet(size_t start, std::string_view buf) {
  if (start >= buf.size()) return "\"\"";
  // When fewer than 32 bytes remain, the end becomes size - 1, so the last byte is left out: from
  // 10 in a 20-byte text the snippet covers bytes 10 to 18. The check above keeps start at size -
  // 1 or less, so the length cannot go below zero.
  size_t stop = start + 32;
  if (stop > buf.size()) stop = buf.size() - 1;
  return base::Quote(buf.substr(start, stop - start));
}

// A negative mpay means no limit of its own, and the hard bound applies. Zero is a real limit that
// admits only empty payloads.
int64_t Client::payloadLimit() const {
  int32_t m = mpay.load(std::memory_order_relaxed);
  return m >= 0 ? m : kHardMaxPayload;
}

// Tells the peer and builds the error, but does not close the connection; that is left to whoever
// receives the error. The text carries the current `state`, so a caller that has already moved on
// must put the old state back first.
base::Error Client::parseError(std::string_view buf, size_t i) {
  sendErr("Unknown Protocol Operation");
  return base::Error::New(fmt::format("{} parser ERROR, state={}, i={}: proto='{}...'",
                                      typeString(), state, i, protoSnippet(i, buf)));
}

// Moves the message's argument line into argBuf and parses it again from there, so that what pa
// refers to outlives the current read buffer. The choice of parser must match the one made for
// PUB_ARG and MSG_ARG in parse().
base::Error Client::clonePubArg() {
  argBuf.assign(pa.arg.data(), pa.arg.size());
  argBufUsed = true;
  std::string_view a(argBuf);
  if ((kind == ROUTER || kind == GATEWAY || kind == LEAF) && links)
    return links->processRoutedMsgArgs(this, a);
  return processPub(a);
}

// Returns an empty error both when the read ends between operations and when it ends inside one.
// `as` is an offset into this one buffer, so the code after the loop copies whatever is unfinished
// before returning. `mu` is held for the snapshot below and released before any handler is called.
base::Error Client::parse(std::string_view buf) {
  bool authSet;
  int32_t maxCtl;
  bool tr;
  {
    std::lock_guard lk(mu);
    authSet = authSet_ && !(flags & connectSeen);
    maxCtl = mcl.load(std::memory_order_relaxed);
    tr = trace;
  }
  const bool link = kind == ROUTER || kind == GATEWAY || kind == LEAF;
  const size_t len = buf.size();
  size_t i = 0;
  for (; i < len; ++i) {
    const char b = buf[i];
    switch (state) {
      case OP_START: {
        const char lb = lower(b);
        // CONNECT is let through before the authentication check, since it is the operation that
        // can satisfy it. Any other first byte is refused while authentication is pending, even
        // one that starts no verb.
        if (lb == 'c') {
          state = OP_C;
          break;
        }
        if (authSet || (kind == GATEWAY && links && links->gatewayRefusesOps(this))) {
          authViolation();
          return ErrAuthentication;
        }
        switch (lb) {
          case '+': state = OP_PLUS; break;
          case '-': state = OP_MINUS; break;
          case 'a': if (kind == CLIENT) return parseError(buf, i); state = OP_A; break;
          case 'i': state = OP_I; break;
          case 'l': if (kind != LEAF) return parseError(buf, i); state = OP_L; break;
          case 'p': state = OP_P; break;
          case 'r': if (kind == CLIENT) return parseError(buf, i); state = OP_R; break;
          case 's': state = OP_S; break;
          case 'u': state = OP_U; break;
          default: return parseError(buf, i);
        }
        break;
      }
      case OP_PLUS_OK:
        if (b == '\n') {
          drop = 0;
          state = OP_START;
        }
        break;
      case OP_PING:
      case OP_PONG:
        // Bytes between the verb and '\n' are skipped, so "ping extra" counts as a PING.
        if (b == '\n') {
          const bool isPing = state == OP_PING;
          if (tr) traceOp("<<- %s", isPing ? "PING" : "PONG", {});
          if (isPing)
            processPing();
          else
            processPong();
          drop = 0;
          state = OP_START;
        }
        break;
      case OP_MINUS_ERR:
      case OP_PUB:
      case OP_SUB:
      case OP_UNSUB:
      case OP_ASUB:
      case OP_AUSUB:
      case OP_MSG:
        if (!isSep(b)) return parseError(buf, i);
        state = state + 1;
        break;
      case OP_CONNECT:
      case OP_INFO:
        // No blank is needed before the argument: in "CONNECT{" the brace itself moves the state
        // on and becomes the argument's first byte.
        if (!isSep(b)) {
          state = state + 1;
          as = i;
        }
        break;
      case OP_MINUS_ERR_SPC:
      case OP_PUB_SPC:
      case OP_SUB_SPC:
      case OP_UNSUB_SPC:
      case OP_ASUB_SPC:
      case OP_AUSUB_SPC:
      case OP_MSG_SPC:
        if (!isSep(b)) {
          state = state + 1;
          as = i;
        }
        break;
      case OP_A:
        if (b == '+')
          state = OP_ASUB;
        else if (b == '-' || b == 'u')
          state = OP_AUSUB;
        else
          return parseError(buf, i);
        break;
      case OP_LS:
      case OP_RS:
        // From here LS+ and RS+ share the client's SUB states, and LS- and RS- those of UNSUB. The
        // handler is picked by kind once the line is complete.
        if (b == '+')
          state = OP_SUB;
        else if (b == '-')
          state = OP_UNSUB;
        else
          return parseError(buf, i);
        break;
      case MSG_PAYLOAD:
        if (msgBufUsed) {
          // The payload began in an earlier read. Take what is still wanted or what this read
          // holds, whichever is less: with 5 announced, 2 stored and 10 bytes at hand, n is 3. i
          // then moves by n - 1, because the loop adds the last one.
          int64_t want = pa.size - static_cast<int64_t>(msgBuf.size());
          int64_t n = std::min<int64_t>(static_cast<int64_t>(len - i), want);
          if (n > 0) {
            msgBuf.append(buf.data() + i, static_cast<size_t>(n));
            i += static_cast<size_t>(n) - 1;
          } else {
            msgBuf.push_back(b);
          }
          if (static_cast<int64_t>(msgBuf.size()) >= pa.size) state = MSG_END_R;
        } else if (static_cast<int64_t>(i - as) + 1 >= pa.size) {
          // For an empty payload i stands on the control line's '\n', one before `as`. The
          // unsigned difference wraps, reads as -1 once cast, and plus 1 gives 0, which meets a
          // size of 0. The next byte must then be the '\r'.
          state = MSG_END_R;
        }
        break;
      case MSG_END_R:
        // A control line may end in a bare '\n', but a payload needs the full "\r\n".
        if (b != '\r') return parseError(buf, i);
        if (msgBufUsed) msgBuf.push_back(b);
        state = MSG_END_N;
        break;
      case MSG_END_N: {
        if (b != '\n') return parseError(buf, i);
        std::string_view msg;
        if (msgBufUsed) {
          msgBuf.push_back(b);
          msg = msgBuf;
        } else {
          msg = buf.substr(as, i - as + 1);
        }
        if (tr) traceMsg(msg);
        processInboundMsg(msg);
        // The buffers and pa are released only after processInboundMsg(), because msg may view
        // msgBuf and pa may refer to argBuf.
        argBufUsed = false;
        argBuf.clear();
        msgBufUsed = false;
        // A large buffer is given back, so that one big message does not pin its memory for the
        // life of the connection; a small one is kept for reuse.
        if (msgBuf.capacity() > 4096)
          std::string().swap(msgBuf);
        else
          msgBuf.clear();
        drop = 0;
        as = i + 1;
        state = OP_START;
        pa.clear();
        break;
      }
      default:
        if (isArgState(state)) {
          if (b == '\r') {
            drop = 1;
            break;
          }
          if (b != '\n') {
            if (argBufUsed) argBuf.push_back(b);
            break;
          }
          std::string_view arg;
          if (argBufUsed) {
            arg = argBuf;
            argBufUsed = false;  // released; its bytes stay valid until reused
          } else {
            arg = buf.substr(as, i - drop - as);
          }
          base::Error err;
          const int st = state;
          drop = 0;
          as = i + 1;
          // Set before the handler runs, so a finished line leaves the parser ready for the next
          // operation. PUB and MSG lines override it with MSG_PAYLOAD further down.
          state = OP_START;
          switch (st) {
            case MINUS_ERR_ARG:
              processErr(arg);
              break;
            case CONNECT_ARG:
              if (tr) traceOp("<<- %s", "CONNECT", removeSecretsFromTrace(arg));
              if ((err = processConnect(arg))) return err;
              {
                std::lock_guard lk(mu);
                // Read again because processConnect() may have changed it. Without this, a PING
                // following CONNECT in the same read would still be judged by the old value and
                // refused.
                authSet = authSet_ && !(flags & connectSeen);
              }
              break;
            case INFO_ARG:
              if ((err = processInfo(arg))) return err;
              break;
            case SUB_ARG:
              if (tr) traceOp("<<- %s", kind == CLIENT ? "SUB" : kind == LEAF ? "LS+" : "RS+", arg);
              if (kind == CLIENT) {
                err = processSub(arg, false).second;
              } else if (link) {
                if (!links) return parseError(buf, i);
                err = links->processRemoteSub(this, arg);
              }
              if (err) return err;
              break;
            case UNSUB_ARG:
              if (tr)
                traceOp("<<- %s", kind == CLIENT ? "UNSUB" : kind == LEAF ? "LS-" : "RS-", arg);
              if (kind == CLIENT) {
                err = processUnsub(arg);
              } else if (link) {
                if (!links) return parseError(buf, i);
                err = links->processRemoteUnsub(this, arg);
              }
              if (err) return err;
              break;
            case ASUB_ARG:
              if (tr) traceOp("<<- %s", "A+", arg);
              // Kinds other than GATEWAY get this far as well, but their account lines are dropped
              // without an error.
              if (kind == GATEWAY && links && (err = links->processAccountSub(this, arg)))
                return err;
              break;
            case AUSUB_ARG:
              if (tr) traceOp("<<- %s", "A-", arg);
              if (kind == GATEWAY && links) links->processAccountUnsub(this, arg);
              break;
            case PUB_ARG:
            case MSG_ARG: {
              if (st == PUB_ARG) {
                if (tr) traceOp("<<- %s", "PUB", arg);
                if ((err = processPub(arg))) return err;
              } else {
                if (!link || !links) {
                  state = st;
                  return parseError(buf, i);
                }
                if (tr) traceOp("<<- %s", kind == LEAF ? "LMSG" : "RMSG", arg);
                if ((err = links->processRoutedMsgArgs(this, arg))) return err;
              }
              // No payload is ever taken beyond the connection's limit.
              if (pa.size < 0 || pa.size > payloadLimit()) {
                // Puts the argument state back so that the error names it instead of OP_START. The
                // refusal comes before the size is used to move i or reserve memory.
                state = st;
                return parseError(buf, i);
              }
              state = MSG_PAYLOAD;
              if (!msgBufUsed || st == MSG_ARG) {
                // Jump to the last payload byte; the loop's increment lands on it.
                int64_t j = static_cast<int64_t>(as) + pa.size - 2;
                i = static_cast<size_t>(j);  // may be as - 2 for an empty payload
              }
              break;
            }
          }
          break;
        }
        // Letter states.
        {
          const char lb = lower(b);
          int next = -1;
          for (const auto& s : kSteps)
            if (s.from == state && s.c == lb) {
              next = s.to;
              break;
            }
          if (next < 0) return parseError(buf, i);
          state = next;
        }
        break;
    }
  }

  // End of the read.
  if (isArgState(state)) {
    if (!argBufUsed) {
      // Leaves out a '\r' that ended this read. Later bytes of the line are appended to argBuf one
      // by one, without their '\r'.
      argBuf.assign(buf.data() + as, len - as - drop);
      argBufUsed = true;
    }
    // The limit is tested only for a line still open when a read ends. A line that arrives whole
    // in one read is not measured.
    if (static_cast<int64_t>(argBuf.size()) > maxCtl) {
      sendErr("maximum control line exceeded");
      const int st = state;
      closeConnection(MaxControlLineExceeded);
      return base::Error::WithCause(
          fmt::format("maximum control line exceeded: State {}, max_control_line {}, Buffer len {}",
                      st, maxCtl, argBuf.size()),
          ErrMaxControlLine);
    }
  } else if ((state == MSG_PAYLOAD || state == MSG_END_R || state == MSG_END_N) && !msgBufUsed) {
    if (!argBufUsed) {
      if (auto err = clonePubArg()) return parseError(buf, len);
    }
    const size_t left = as <= len ? len - as : 0;
    const size_t room = argBuf.size() < 4096 ? 4096 - argBuf.size() : 0;
    // With the argument "bar.baz.q 5000" room is 4096 - 14 = 4082, so a 5000-byte payload gets a
    // fresh buffer of 5002 bytes, enough for its "\r\n" and no regrowth. Smaller payloads reuse
    // msgBuf.
    if (pa.size > static_cast<int64_t>(room)) {
      if (static_cast<int64_t>(left) > pa.size + 2) return parseError(buf, len);
      std::string().swap(msgBuf);
      msgBuf.reserve(static_cast<size_t>(pa.size) + 2);
    } else {
      msgBuf.clear();
    }
    // What is copied runs from the payload's start to the end of the read, including a '\r'
    // already accepted, so msgBuf agrees with the state in which the next read resumes.
    msgBuf.append(buf.data() + (as <= len ? as : len), left);
    msgBufUsed = true;
  }
  return {};
}

}  // namespace torvan::broker::server::vuzivo::server
