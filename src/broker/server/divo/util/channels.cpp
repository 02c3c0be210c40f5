/*
 * Packs channel names into as few control messages as a greedy, in-order split allows and
 * publishes them one by one. SendChannelsList keeps one request and one buffer for the whole run;
 * encodeChannelsRequest refills both from a start index and reports how many names it took, which
 * moves the index on. The first error ends the run without a flush, and chunks published before it
 * stay published.
 */
#include "broker/server/divo/util/channels.h"

#include <span>

#include "broker/server/divo/util/util.h"

namespace torvan::broker::server::divo::util {

base::Result<EncodedChannels> encodeChannelsRequest(spb::CtrlMsg& req, const std::vector<std::string>& channels,
                                                    std::string& buf, size_t sizeEstimate, int64_t maxPayload,
                                                    size_t start) {
  std::string& data = req.Data;
  // The request is reused, so the previous chunk's names must go first.
  data.clear();
  size_t size = sizeEstimate;
  size_t taken = 0;
  for (size_t i = start; i < channels.size(); i++) {
    const std::string& name = channels[i];
    // The entry's length is two bytes: a longer name cannot be encoded.
    if (name.size() > 0xFFFF)
      return base::Unexpected(base::Errorf("channel name too long for the channels list ({} bytes)", name.size()));
    // Two bytes of length precede each name. With an estimate of 17, "a" raises the size to 20 and
    // "bc" to 24.
    const size_t needed = size + name.size() + 2;
    // A negative limit is tested first, because the cast would turn it into a huge one.
    if (maxPayload < 0 || needed > static_cast<uint64_t>(maxPayload)) break;
    char len[2];
    ByteOrder.PutUint16(len, static_cast<uint16_t>(name.size()));
    data.append(len, 2);
    data.append(name);
    size = needed;
    taken++;
  }
  if (taken == 0) return EncodedChannels{};
  if (buf.empty()) {
    buf.resize(size);
  } else if (buf.size() < size) {
    // The spare tenth saves resizing for slightly larger later chunks: a size of 100 gives 110
    // bytes.
    buf.resize(static_cast<size_t>(static_cast<float>(size) * 1.1f));
  }
  // The estimate covers the data field's key and length, so the encoding
  // fits; a failure here is an accounting fault, reported rather than sent.
  if (req.Size() > buf.size() || req.Size() > static_cast<uint64_t>(maxPayload))
    return base::Unexpected(base::Errorf("request size is {} (max payload is {})", req.Size(), maxPayload));
  const size_t n = req.MarshalTo(std::span<char>(buf.data(), buf.size()));
  return EncodedChannels{n, taken};
}

base::Error SendChannelsList(const std::vector<std::string>& channels, const std::string& subject,
                             const std::string& reply, ChannelsListConn& conn, const std::string& serverID) {
  const int64_t maxPayload = conn.MaxPayload();
  spb::CtrlMsg req;
  req.MsgType = spb::CtrlMsg_Type::Partitioning;
  req.ServerID = serverID;
  const size_t sizeEstimate = req.Size() + 9;
  std::string buf;
  for (size_t start = 0; start < channels.size();) {
    auto enc = encodeChannelsRequest(req, channels, buf, sizeEstimate, maxPayload, start);
    if (!enc) return enc.error();
    // Without this check the index would not advance and the loop would never end.
    if (enc->taken == 0) return base::Error::New("message payload too small to send channels list");
    if (base::Error err = conn.Publish(subject, reply, std::string_view(buf.data(), enc->length))) return err;
    start += enc->taken;
  }
  return conn.FlushTimeout(std::chrono::seconds(10));
}

}  // namespace torvan::broker::server::divo::util
