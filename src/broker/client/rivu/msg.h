// One message as sent or received (`Msg`) and its header fields (`Header`),
// with the header block's wire form and its reader.
//
//   auto m = std::make_shared<Msg>();
//   m->Subject = "foo";  m->Header.Add("A", "b");  m->Data = "hello";
//   nc->PublishMsg(m);                    // HPUB foo 18 23
//
// A received Msg owns its Subject, Reply and Data. A Msg built for sending
// stays the caller's: publishing copies its bytes, so it may be reused as
// soon as the call returns. Neither Msg nor Header locks: a message is not
// to be changed while another task reads or publishes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "broker/client/rivu/options.h"

namespace torvan::broker::client::rivu {

// Header fields: key to the ordered list of its values. Keys are
// case-sensitive and kept as written ("Status" and "status" are two keys).
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Appends value to the key's list, creating it.
  void Add(std::string_view key, std::string_view value);
  // Replaces the key's list by the single value.
  void Set(std::string_view key, std::string_view value);
  // The first value; empty when the key is absent.
  std::string Get(std::string_view key) const;
  // The whole list; empty when the key is absent.
  const std::vector<std::string>& Values(std::string_view key) const;
  void Del(std::string_view key);

  bool Empty() const { return m_.empty(); }
  size_t Size() const { return m_.size(); }
  const Map& Fields() const { return m_; }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  friend bool operator==(const Header& a, const Header& b) { return a.m_ == b.m_; }

 private:
  Map m_;
};

// Stream-consumer state a subscription made through the stream extensions
// carries; see subscription.h.
struct jsSub;
struct barrierInfo;
class AckOpt;
struct MsgMetadata;

struct Msg {
  std::string Subject;
  std::string Reply;  // empty: none
  rivu::Header Header;
  std::string Data;   // payload without the header block
  SubPtr Sub;         // the receiving subscription; null on messages built for sending

  // Link of an asynchronous subscription's pending list.
  MsgPtr next;
  // Set only on barrier markers, which sit in a pending list as a message.
  std::shared_ptr<barrierInfo> barrier;
  // Acknowledged flag of a stream message (stream extensions).
  std::atomic<uint32_t> ackd{0};
  // When the message entered its subscription's pending list; set only on
  // subscriptions that asked for it (Subscription::StampArrivals).
  base::TimePoint arrived{};

  // Publishes data to Reply on the connection of Sub.
  base::Error Respond(std::string_view data) const;
  // Sets resp->Subject to this message's Reply (the caller's record changes)
  // and publishes it with its own Reply and Header.
  base::Error RespondMsg(const MsgPtr& resp) const;
  // The header block of Header; none when Header is empty.
  std::optional<std::string> headerBytes() const;
  // Subject, Reply, Data and Header compared; Sub and the links are not.
  bool Equal(const Msg* other) const;

  // Answers to a stream message (js.h): sent on Reply without waiting, except
  // AckSync, which waits for the server's reply (the stream context's wait,
  // 5 s without one). All but InProgress mark the message answered, after
  // which a further answer fails with "message was already acknowledged".
  base::Error Ack();
  base::Error Ack(std::vector<AckOpt> opts);
  base::Error AckSync();
  base::Error AckSync(std::vector<AckOpt> opts);
  base::Error Nak();
  base::Error Nak(std::vector<AckOpt> opts);
  // "-NAK {"delay": <ns>}" for a positive delay, else "-NAK".
  base::Error NakWithDelay(base::Duration delay);
  base::Error NakWithDelay(base::Duration delay, std::vector<AckOpt> opts);
  base::Error InProgress();
  base::Error InProgress(std::vector<AckOpt> opts);
  base::Error Term();
  base::Error Term(std::vector<AckOpt> opts);
  // Stream, consumer, sequences, deliveries, time and pending count from Reply.
  base::Result<MsgMetadata> Metadata() const;
  // The common step of the answers.
  base::Error ackReply(std::string_view body, bool sync, const std::vector<AckOpt>& opts);

 private:
  base::Result<std::shared_ptr<Conn>> boundConn() const;
};

// Reads a header block (the first bytes of an HMSG payload): the
// "RIVU/1.0" line with an optional inline status, then the header lines up
// to the empty line. Values are copies. Fails with ErrBadHeaderMsg, or with
// base::ErrEOF when the block ends before its empty line.
base::Result<rivu::Header> decodeHeadersMsg(std::string_view block);

// Reads header lines after the first line, up to and including the empty
// line; `in` is advanced past what was read. Lines end in "\r\n" or "\n".
base::Error readMIMEHeader(std::string_view& in, rivu::Header& h);

// Header keys the header block carries: HTTP token characters only.
bool isHeaderToken(std::string_view key);

// "_INBOX." followed by a fresh unique identifier (29 characters).
std::string NewInbox();
inline constexpr std::string_view kInboxPrefix = "_INBOX.";

inline constexpr std::string_view kHdrLine = "RIVU/1.0\r\n";
inline constexpr std::string_view kStatusHdr = "Status";
inline constexpr std::string_view kDescrHdr = "Description";
inline constexpr std::string_view kNoResponders = "503";
inline constexpr std::string_view kControlMsg = "100";

}  // namespace torvan::broker::client::rivu
