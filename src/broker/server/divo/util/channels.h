// The channel-list exchange of partitioned servers: a server sends the names
// of the channels it owns as control messages of type Partitioning, each
// carrying one chunk of the channel-list encoding and each within the
// connection's maximum payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "broker/server/divo/spb/protocol.h"

namespace torvan::broker::server::divo::util {

// What the sender needs of a messaging connection. The messaging client's
// connection implements it; it does its own locking.
class ChannelsListConn {
 public:
  virtual ~ChannelsListConn() = default;
  // Publishes data on the subject with the reply subject and no headers.
  virtual base::Error Publish(const std::string& subject, const std::string& reply, std::string_view data) = 0;
  // Sends a PING and waits at most `timeout` for its PONG.
  virtual base::Error FlushTimeout(base::Duration timeout) = 0;
  // The maximum payload the connected server announced.
  virtual int64_t MaxPayload() = 0;
};

// Publishes the names in list order, split into as many messages as the
// maximum payload requires, then flushes with a 10-second timeout. A payload
// too small for the message and the first remaining name fails with
// "message payload too small to send channels list" before that chunk is
// published. An empty list publishes nothing and only flushes.
base::Error SendChannelsList(const std::vector<std::string>& channels, const std::string& subject,
                             const std::string& reply, ChannelsListConn& conn, const std::string& serverID);

struct EncodedChannels {
  size_t length = 0;  // bytes of the encoded message at the front of the buffer
  size_t taken = 0;   // names taken, from the start index
};

// Encodes one chunk: the names from `start` that fit `maxPayload` go into
// req.Data, and req is encoded into `buf` (grown when too small: to the
// exact size the first time, to 1.1 times it later). `sizeEstimate` is the
// encoded size of req without data plus 9.
base::Result<EncodedChannels> encodeChannelsRequest(spb::CtrlMsg& req, const std::vector<std::string>& channels,
                                                    std::string& buf, size_t sizeEstimate, int64_t maxPayload,
                                                    size_t start);

}  // namespace torvan::broker::server::divo::util
