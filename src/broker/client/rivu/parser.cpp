/*
 * Turns chunks of server bytes into handler calls. parse() steps through a chunk with state_ as
 * its place in the protocol and as_ as the index where the current argument or payload starts. At
 * the newline of a message's argument line, argText() yields the text, and processMsgArgs() or
 * processHeaderMsgArgs() fills ma_, whose size tells parse() how far to jump. If the chunk ends
 * inside a line or payload, the tail of parse() moves the bytes into members and re-points ma_, so
 * the chunk need not outlive the call.
 */
#include "broker/client/rivu/parser.h"

#include <fmt/format.h>

namespace torvan::broker::client::rivu {

namespace {

// The numbers appear in parse error texts and state_ starts as a bare 0, so OP_START must stay
// first, and inserting a state renumbers those after it.
enum State : int {
  OP_START = 0,
  OP_PLUS,
  OP_PLUS_O,
  OP_PLUS_OK,
  OP_MINUS,
  OP_MINUS_E,
  OP_MINUS_ER,
  OP_MINUS_ERR,
  OP_MINUS_ERR_SPC,
  MINUS_ERR_ARG,
  OP_M,
  OP_MS,
  OP_MSG,
  OP_MSG_SPC,
  MSG_ARG,
  MSG_PAYLOAD,
  MSG_END,
  OP_H,
  OP_P,
  OP_PI,
  OP_PIN,
  OP_PING,
  OP_PO,
  OP_PON,
  OP_PONG,
  OP_I,
  OP_IN,
  OP_INF,
  OP_INFO,
  OP_INFO_SPC,
  INFO_ARG,
};

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline bool blank(char c) { return c == ' ' || c == '\t'; }

// Decimal digits only, at most 19 of them, no overflow; else -1.
int64_t parseInt64(std::string_view d) {
  if (d.empty() || d.size() > 19) return -1;
  int64_t n = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return -1;
    int v = c - '0';
    // Tested before multiplying, so n cannot overflow. For 9223372036854775808 the last step has n
    // = 922337203685477580 and v = 8; the bound is then 922337203685477579 and the result -1. A
    // final 7 still passes.
    if (n > (INT64_MAX - v) / 10) return -1;
    n = n * 10 + v;
  }
  return n;
}

// Splits at blanks, CR and LF, skipping empty fields; at most 6 are kept
// (more only matter as "too many").
size_t splitArgs(std::string_view arg, std::string_view* out, size_t max) {
  size_t n = 0, start = 0;
  bool in = false;
  for (size_t i = 0; i <= arg.size(); i++) {
    bool sep = i == arg.size() || arg[i] == ' ' || arg[i] == '\t' || arg[i] == '\r' || arg[i] == '\n';
    if (sep) {
      if (in) {
        if (n < max) out[n] = arg.substr(start, i - start);
        n++;
        in = false;
      }
    } else if (!in) {
      in = true;
      start = i;
    }
  }
  return n;
}

}  // namespace

base::Error Parser::processMsgArgs(std::string_view arg) {
  std::string_view f[5];
  size_t n = splitArgs(arg, f, 5);
  // The optional reply sits before the size, so the field count decides what the third field
  // means: "foo 1 5" has size 5, "foo.bar 9 _INBOX.r 3" has a reply and size 3.
  switch (n) {
    case 3:
      ma_.subject = f[0];
      ma_.sid = parseInt64(f[1]);
      // ma_ is reused from message to message, so an absent reply has to be cleared.
      ma_.reply = {};
      ma_.size = parseInt64(f[2]);
      break;
    case 4:
      ma_.subject = f[0];
      ma_.sid = parseInt64(f[1]);
      ma_.reply = f[2];
      ma_.size = parseInt64(f[3]);
      break;
    default:
      return base::Errorf("rivu: processMsgArgs Parse Error: '{}'", arg);
  }
  if (ma_.sid < 0) return base::Errorf("rivu: processMsgArgs Bad or Missing Sid: '{}'", arg);
  if (ma_.size < 0) return base::Errorf("rivu: processMsgArgs Bad or Missing Size: '{}'", arg);
  if (ma_.size > maxPayload_) return base::Errorf("rivu: processMsgArgs Size Exceeds Maximum Payload: '{}'", arg);
  return {};
}

base::Error Parser::processHeaderMsgArgs(std::string_view arg) {
  std::string_view f[6];
  size_t n = splitArgs(arg, f, 6);
  switch (n) {
    case 4:
      ma_.subject = f[0];
      ma_.sid = parseInt64(f[1]);
      ma_.reply = {};
      ma_.hdr = parseInt64(f[2]);
      ma_.size = parseInt64(f[3]);
      break;
    case 5:
      ma_.subject = f[0];
      ma_.sid = parseInt64(f[1]);
      ma_.reply = f[2];
      ma_.hdr = parseInt64(f[3]);
      ma_.size = parseInt64(f[4]);
      break;
    default:
      return base::Errorf("rivu: processHeaderMsgArgs Parse Error: '{}'", arg);
  }
  if (ma_.sid < 0) return base::Errorf("rivu: processHeaderMsgArgs Bad or Missing Sid: '{}'", arg);
  // hdr counts within size and may equal it: 12 of 12 is a header block with an empty body.
  if (ma_.hdr < 0 || ma_.hdr > ma_.size)
    return base::Errorf("rivu: processHeaderMsgArgs Bad or Missing Header Size: '{}'", arg);
  if (ma_.size < 0) return base::Errorf("rivu: processHeaderMsgArgs Bad or Missing Size: '{}'", arg);
  if (ma_.size > maxPayload_)
    return base::Errorf("rivu: processHeaderMsgArgs Size Exceeds Maximum Payload: '{}'", arg);
  return {};
}

base::Error Parser::parseErr(std::string_view buf, size_t i) {
  return base::Errorf("rivu: Parse Error [{}]: '{}'", state_, buf.substr(i));
}

base::Error Parser::argTooLong() {
  return base::Errorf("rivu: Parse Error [{}]: argument line longer than {} bytes", state_, kMaxArgLine);
}

std::string_view Parser::argText(std::string_view buf, size_t i) {
  if (hasArgBuf_) return argBuf_;
  // i is the newline, and drop_ is 1 if a "\r" was seen. In "MSG foo 1 5\r\n" as_ is 4 and i is
  // 12, so 12 - 1 - 4 = 7 bytes remain: "foo 1 5".
  return buf.substr(as_, i - drop_ - as_);
}

// Call only after processMsg() has returned: the subject, reply and payload it was given may view
// these buffers.
void Parser::resetMsg() {
  hasArgBuf_ = false;
  hasMsgBuf_ = false;
  msgCopied_ = false;
  argBuf_.clear();
  msgBuf_.clear();
  if (!ownMsg_.empty() || ownMsg_.capacity() > kScratchSize) ownMsg_ = std::string();
}

// A half-read keyword such as "MS" lives in state_ alone, so the two flags are enough to tell
// whether anything is held; subjCopy_ is only viewed while hasMsgBuf_ is set.
void Parser::Trim() {
  // A held split (argument line or payload) is still pointed at by ma_.
  if (hasArgBuf_ || hasMsgBuf_) return;
  argBuf_ = std::string();
  msgBuf_ = std::string();
  ownMsg_ = std::string();
  subjCopy_ = std::string();
}

base::Error Parser::parse(std::string_view buf) {
  size_t i = 0;
  const size_t n = buf.size();
  for (; i < n; i++) {
    const char b = buf[i];
    switch (state_) {
      case OP_START:
        switch (upper(b)) {
          case '+': state_ = OP_PLUS; break;
          case '-': state_ = OP_MINUS; break;
          // hdr_ tells the two message kinds apart once they share OP_M: below 0 means MSG, else
          // HMSG. ma_.hdr is reset here because processMsgArgs() does not set it, and a MSG after
          // an HMSG would otherwise report the old header length.
          case 'M': hdr_ = -1; ma_.hdr = -1; state_ = OP_M; break;
          case 'H': hdr_ = 0; ma_.hdr = 0; state_ = OP_H; break;
          case 'P': state_ = OP_P; break;
          case 'I': state_ = OP_I; break;
          default: return parseErr(buf, i);
        }
        break;
      case OP_H:
        if (upper(b) != 'M') return parseErr(buf, i);
        state_ = OP_M;
        break;
      case OP_M:
        if (upper(b) != 'S') return parseErr(buf, i);
        state_ = OP_MS;
        break;
      case OP_MS:
        if (upper(b) != 'G') return parseErr(buf, i);
        state_ = OP_MSG;
        break;
      case OP_MSG:
        if (!blank(b)) return parseErr(buf, i);
        state_ = OP_MSG_SPC;
        break;
      case OP_MSG_SPC:
        if (!blank(b)) {
          state_ = MSG_ARG;
          as_ = i;
        }
        break;
      case MSG_ARG:
        if (b == '\r') {
          drop_ = 1;
        } else if (b == '\n') {
          std::string_view arg = argText(buf, i);
          base::Error e = hdr_ >= 0 ? processHeaderMsgArgs(arg) : processMsgArgs(arg);
          if (e) return e;
          drop_ = 0;
          // In "MSG foo 1 5\r\nhello\r\n" as_ becomes 13 and the jump below sets i to 17; the
          // loop's i++ then lands on 18, the "\r" behind "hello". With size 0, i stays on the
          // newline.
          as_ = i + 1;
          state_ = MSG_PAYLOAD;
          // Jump to the byte behind the payload; past the chunk's end the
          // split handling below keeps what arrived.
          if (!hasMsgBuf_) i = as_ + static_cast<size_t>(ma_.size) - 1;
        } else if (hasArgBuf_) {
          argBuf_ += b;
          if (argBuf_.size() > kMaxArgLine) return argTooLong();
        }
        break;
      // Delivery waits for the byte behind the payload, so a chunk that ends exactly with the
      // payload is held like a split one and delivered with the next chunk.
      case MSG_PAYLOAD: {
        const size_t size = static_cast<size_t>(ma_.size);
        if (hasMsgBuf_) {
          std::string& mb = msgCopied_ ? ownMsg_ : msgBuf_;
          if (mb.size() >= size) {
            h_->processMsg(ma_, mb, msgCopied_ ? &ownMsg_ : nullptr);
            resetMsg();
            state_ = MSG_END;
          } else {
            // Takes the missing bytes or the rest of the chunk, whichever is less. With "hel" held
            // of 5 bytes and "lo\r\n" arriving, toCopy is 2 and i ends on 1; i++ reaches the "\r",
            // where the payload goes out.
            size_t toCopy = std::min(size - mb.size(), n - i);
            mb.append(buf.data() + i, toCopy);
            i += toCopy - 1;
          }
        } else if (i - as_ >= size) {
          h_->processMsg(ma_, buf.substr(as_, size), nullptr);
          // Needed even for a payload read in place: if its argument line was split, subject and
          // reply view argBuf_ until now.
          resetMsg();
          state_ = MSG_END;
        }
        break;
      }
      case MSG_END:
        if (b == '\n') {
          drop_ = 0;
          as_ = i + 1;
          state_ = OP_START;
        }
        break;
      case OP_PLUS:
        if (upper(b) != 'O') return parseErr(buf, i);
        state_ = OP_PLUS_O;
        break;
      case OP_PLUS_O:
        if (upper(b) != 'K') return parseErr(buf, i);
        state_ = OP_PLUS_OK;
        break;
      case OP_PLUS_OK:
        if (b == '\n') {
          drop_ = 0;
          state_ = OP_START;
        }
        break;
      case OP_MINUS:
        if (upper(b) != 'E') return parseErr(buf, i);
        state_ = OP_MINUS_E;
        break;
      case OP_MINUS_E:
        if (upper(b) != 'R') return parseErr(buf, i);
        state_ = OP_MINUS_ER;
        break;
      case OP_MINUS_ER:
        if (upper(b) != 'R') return parseErr(buf, i);
        state_ = OP_MINUS_ERR;
        break;
      case OP_MINUS_ERR:
        if (!blank(b)) return parseErr(buf, i);
        state_ = OP_MINUS_ERR_SPC;
        break;
      case OP_MINUS_ERR_SPC:
        if (!blank(b)) {
          state_ = MINUS_ERR_ARG;
          as_ = i;
        }
        break;
      case MINUS_ERR_ARG:
        if (b == '\r') {
          drop_ = 1;
        } else if (b == '\n') {
          std::string_view arg = argText(buf, i);
          std::string held;
          // Frees argBuf_ for the next line before the handler runs. arg must be set again after
          // the swap: a short string keeps its bytes inside the object, so the old view could
          // point at the emptied argBuf_.
          if (hasArgBuf_) {
            held.swap(argBuf_);
            hasArgBuf_ = false;
            arg = held;
          }
          h_->processErr(arg);
          drop_ = 0;
          as_ = i + 1;
          state_ = OP_START;
        } else if (hasArgBuf_) {
          argBuf_ += b;
          if (argBuf_.size() > kMaxArgLine) return argTooLong();
        }
        break;
      case OP_P:
        switch (upper(b)) {
          case 'I': state_ = OP_PI; break;
          case 'O': state_ = OP_PO; break;
          default: return parseErr(buf, i);
        }
        break;
      case OP_PO:
        if (upper(b) != 'N') return parseErr(buf, i);
        state_ = OP_PON;
        break;
      case OP_PON:
        if (upper(b) != 'G') return parseErr(buf, i);
        state_ = OP_PONG;
        break;
      case OP_PONG:
        if (b == '\n') {
          h_->processPong();
          drop_ = 0;
          state_ = OP_START;
        }
        break;
      case OP_PI:
        if (upper(b) != 'N') return parseErr(buf, i);
        state_ = OP_PIN;
        break;
      case OP_PIN:
        if (upper(b) != 'G') return parseErr(buf, i);
        state_ = OP_PING;
        break;
      case OP_PING:
        if (b == '\n') {
          h_->processPing();
          drop_ = 0;
          state_ = OP_START;
        }
        break;
      case OP_I:
        if (upper(b) != 'N') return parseErr(buf, i);
        state_ = OP_IN;
        break;
      case OP_IN:
        if (upper(b) != 'F') return parseErr(buf, i);
        state_ = OP_INF;
        break;
      case OP_INF:
        if (upper(b) != 'O') return parseErr(buf, i);
        state_ = OP_INFO;
        break;
      case OP_INFO:
        if (!blank(b)) return parseErr(buf, i);
        state_ = OP_INFO_SPC;
        break;
      case OP_INFO_SPC:
        if (!blank(b)) {
          state_ = INFO_ARG;
          as_ = i;
        }
        break;
      case INFO_ARG:
        if (b == '\r') {
          drop_ = 1;
        } else if (b == '\n') {
          std::string_view arg = argText(buf, i);
          std::string held;
          if (hasArgBuf_) {
            held.swap(argBuf_);
            hasArgBuf_ = false;
            arg = held;
          }
          h_->processAsyncInfo(arg);
          drop_ = 0;
          as_ = i + 1;
          state_ = OP_START;
        } else if (hasArgBuf_) {
          argBuf_ += b;
          if (argBuf_.size() > kMaxArgLine) return argTooLong();
        }
        break;
      default:
        return parseErr(buf, i);
    }
  }

  // The chunk ended inside an operation: keep what it holds.
  if ((state_ == MSG_ARG || state_ == MINUS_ERR_ARG || state_ == INFO_ARG) && !hasArgBuf_) {
    // Leaves out a "\r" that ended the chunk. For "MSG foo 1 5\r" n is 12 and drop_ 1, so bytes 4
    // to 10 are kept, and the "\n" of the next chunk completes the line.
    size_t end = n - static_cast<size_t>(drop_);
    if (end - as_ > kMaxArgLine) return argTooLong();
    argBuf_.reserve(kScratchSize);
    argBuf_.assign(buf.data() + as_, end - as_);
    hasArgBuf_ = true;
  }
  if (state_ == MSG_PAYLOAD && !hasMsgBuf_) {
    if (!hasArgBuf_) {
      // Subject and reply still point into this chunk.
      subjCopy_.assign(ma_.subject);
      subjCopy_.append(ma_.reply);
      // Both views are taken after the append, which may move the string's bytes. "foo.bar" and
      // "_INBOX.r" become one 15-byte string, cut at 7.
      ma_.subject = std::string_view(subjCopy_).substr(0, ma_.subject.size());
      ma_.reply = std::string_view(subjCopy_).substr(ma_.subject.size());
    }
    std::string_view rest = as_ < n ? buf.substr(as_) : std::string_view();
    const size_t size = static_cast<size_t>(ma_.size);
    size_t used = hasArgBuf_ ? argBuf_.size() : subjCopy_.size();
    // Arguments and payload share the scratch limit: with 3 bytes used, a payload of 4093 still
    // goes to msgBuf_ and 4094 gets its own buffer. The min() keeps the unsigned subtraction from
    // wrapping when the argument line alone exceeds kScratchSize.
    if (size > kScratchSize - std::min(used, kScratchSize)) {
      ownMsg_ = std::string();
      // Reserving the full size up front spares the appends of later chunks a reallocation.
      ownMsg_.reserve(size);
      ownMsg_.assign(rest);
      msgCopied_ = true;
    } else {
      msgBuf_.reserve(kScratchSize);
      msgBuf_.assign(rest);
    }
    hasMsgBuf_ = true;
  }
  return {};
}

}  // namespace torvan::broker::client::rivu
