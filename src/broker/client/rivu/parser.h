// The parser of server operations: a byte-at-a-time state machine that
// resumes across chunks. Arguments and payloads that arrive whole are handed
// over in place; a split one is copied once (into the 4 KiB scratch area, or
// into one buffer of the payload's exact size).
//
// One Parser per transport, used by one task (the read loop); it holds no
// lock and calls its handler from that task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace torvan::broker::client::rivu {

namespace base = torvan::base;

// Arguments of a MSG or HMSG operation. subject and reply view either the
// chunk or the parser's scratch: valid only during the processMsg call.
struct MsgArg {
  std::string_view subject;
  std::string_view reply;
  int64_t sid = 0;
  int64_t hdr = -1;   // header block length; -1 for MSG
  int64_t size = 0;   // payload length, header block included
};

// What the parser calls for each complete operation.
class ParserHandler {
 public:
  virtual ~ParserHandler() = default;
  // `payload` is valid during the call only. When `owned` is not null the
  // payload lives in that string, a buffer allocated for this one message,
  // which the callee may take (move from) instead of copying.
  virtual void processMsg(const MsgArg& ma, std::string_view payload, std::string* owned) = 0;
  virtual void processErr(std::string_view text) = 0;
  virtual void processPing() = 0;
  virtual void processPong() = 0;
  virtual void processAsyncInfo(std::string_view info) = 0;
};

class Parser {
 public:
  // Bounds: an argument line longer than this is a parse error.
  static constexpr size_t kMaxArgLine = 64 * 1024;
  static constexpr size_t kScratchSize = 4096;

  explicit Parser(ParserHandler* h) : h_(h) {}
  // Payload limit of MSG and HMSG sizes (the server's max_payload).
  void setMaxPayload(int64_t n) { maxPayload_ = n > 0 ? n : kDefaultMaxPayload; }

  // Parses one chunk. An error leaves the parser unusable.
  base::Error parse(std::string_view buf);

  int state() const { return state_; }

  // Gives back the scratch buffers of split operations when none is held,
  // for a reader about to go idle: one split line or payload would
  // otherwise leave up to kScratchSize bytes behind on every idle
  // connection. Between chunks only.
  void Trim();

 private:
  static constexpr int64_t kDefaultMaxPayload = 64 * 1024 * 1024;

  base::Error processMsgArgs(std::string_view arg);
  base::Error processHeaderMsgArgs(std::string_view arg);
  base::Error parseErr(std::string_view buf, size_t i);
  base::Error argTooLong();
  // The text of an argument line at its "\n".
  std::string_view argText(std::string_view buf, size_t i);
  void resetMsg();

  ParserHandler* h_;
  int state_ = 0;
  size_t as_ = 0;
  int drop_ = 0;
  int hdr_ = -1;
  MsgArg ma_;
  bool hasArgBuf_ = false;  // argBuf_ holds a split argument line
  std::string argBuf_;
  bool hasMsgBuf_ = false;  // msgBuf_ (or ownMsg_ when msgCopied_) holds a split payload
  bool msgCopied_ = false;
  std::string msgBuf_;      // split payload that fits the scratch
  std::string ownMsg_;      // split payload with a buffer of its own
  int64_t maxPayload_ = kDefaultMaxPayload;
  // Subject and reply of a split message, copied out of the chunk.
  std::string subjCopy_;
};

}  // namespace torvan::broker::client::rivu
