// Byte streams between raft nodes, carried as messages through the message
// server: the clustered streaming server opens no port of its own for raft.
//
// Subjects: a node accepts on "raft.<addr>.accept"; each side of a stream
// receives on its own inbox "raft.<addr>.request.<inbox>". A dialler sends
// {"id","inbox","check"} (JSON) as a request to the accept subject and gets
// {"inbox"} back; the acceptor then asks the dialler's check inbox whether
// the dialler took the response ("1": not yet, "2": yes, empty: gave up) so
// that a dial which timed out leaves no half-open stream behind.
//
// On the wire a stream is the messages published to the peer's inbox, each
// at most the connection's maximum payload; an empty message closes it.
//
// Concurrency: a layer and its streams are safe for concurrent use by many
// tasks; one task reads a given stream at a time. Read waits for data, the
// stream's deadline or its close; Accept waits for a connect request or the
// layer's close; Dial waits at most the smaller of its time-out and the
// layer's own bound. A stream's lock and the layer's are never held together.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "broker/client/rivu/conn.h"
#include "broker/server/divo/logger/logger.h"

namespace torvan::broker::server::divo::raft {

namespace rivu = torvan::broker::client::rivu;

// End of stream: the stream was closed, here or by the peer.
extern const base::Error ErrEOF;
extern const base::Error ErrTransportShutdown;  // "raft-rivu: transport is being shutdown"

class RivuStreamLayer;

class RivuConn : public std::enable_shared_from_this<RivuConn> {
 public:
  struct WriteResult {
    size_t n = 0;
    base::Error err;
  };
  // Copies bytes of the first received chunk (never of two) into `buf`.
  // Waits while nothing is queued, at most the deadline's time; "rivu:
  // timeout" when it runs out, ErrEOF once closed.
  base::Result<size_t> Read(char* buf, size_t len);
  // Publishes the bytes in chunks of at most the maximum payload, without
  // flushing; on a failed publish, the bytes already sent and the error.
  WriteResult Write(std::string_view data);
  // Sends the close marker and closes; a second call does nothing.
  base::Error Close() { return close(true); }
  // Zero time: reads wait without limit; else at most the time left now.
  void SetDeadline(base::Deadline t);
  void SetReadDeadline(base::Deadline t) { SetDeadline(t); }
  void SetWriteDeadline(base::Deadline t) { SetDeadline(t); }
  const std::string& LocalAddr() const { return localAddr; }
  const std::string& RemoteAddr() const { return remoteAddr; }

  // Receive step of the inbox subscription. Public for the layer.
  void onMsg(const rivu::MsgPtr& m);
  RivuConn(std::shared_ptr<RivuStreamLayer> parent, std::string local, std::string remote);

 private:
  friend class RivuStreamLayer;
  base::Error close(bool sendMarker);

  base::RWMutex mu;
  std::shared_ptr<rivu::Conn> conn;
  bool streamConn = false;
  std::string localAddr, remoteAddr;
  rivu::SubPtr sub;
  base::Duration subTimeout{0};
  std::deque<std::string> pending;  // received chunks not read yet
  size_t headOff = 0;               // bytes of pending.front() already read
  base::Chan<base::Unit> ch = base::MakeChan<base::Unit>(1);
  std::string outbox;
  bool closed = false;
  std::weak_ptr<RivuStreamLayer> parent;
};
using RivuConnPtr = std::shared_ptr<RivuConn>;

class RivuStreamLayer : public std::enable_shared_from_this<RivuStreamLayer> {
 public:
  // Gives a peer's address a messaging connection of its own.
  using ConnMaker = std::function<base::Result<std::shared_ptr<rivu::Conn>>(const std::string& addr)>;

  static base::Result<std::shared_ptr<RivuStreamLayer>> New(std::string addr, std::shared_ptr<rivu::Conn> conn,
                                                            logger::LoggerPtr log, base::Duration timeout,
                                                            ConnMaker maker = nullptr);
  base::Result<RivuConnPtr> Dial(const std::string& addr, base::Duration timeout);
  base::Result<RivuConnPtr> Accept();
  // Closes every stream (each sends its marker), then the connection.
  base::Error Close();
  const std::string& Addr() const { return localAddr; }

  // Test view: the dial state of a stream inbox ("1", "2"), empty when none.
  std::string DialState(const std::string& inbox);
  size_t NumConns();

 private:
  friend class RivuConn;
  RivuStreamLayer() = default;
  base::Result<RivuConnPtr> newConn(const std::string& remote);
  base::Error subscribeInbox(const RivuConnPtr& c, const std::string& inbox);
  void forget(const RivuConnPtr& c, const std::string& inbox);
  // Adds a dialled or accepted stream, or closes it when the layer closed.
  base::Result<RivuConnPtr> admit(const RivuConnPtr& c);

  std::shared_ptr<rivu::Conn> conn;
  ConnMaker makeConn;
  std::string localAddr;
  rivu::SubPtr sub, csub;
  logger::LoggerPtr log;
  base::Mutex mu;  // guards conns and closed
  std::set<RivuConnPtr> conns;
  bool closed = false;
  base::Duration dfTimeout = std::chrono::seconds(2);
  base::Mutex dialMu;  // guards dialInboxes only
  std::unordered_map<std::string, std::string> dialInboxes;
};
using RivuStreamLayerPtr = std::shared_ptr<RivuStreamLayer>;

}  // namespace torvan::broker::server::divo::raft
