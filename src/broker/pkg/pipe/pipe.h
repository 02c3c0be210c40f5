// The in-memory pipe: a named stream listener on which the message server
// accepts connections, and the dialer internal clients use instead of TCP.
// Each dial makes a connected pair of ends that behave like TCP connections;
// bytes travel as whole chunks (one per write) through two bounded queues.
//
//   auto p = NewPipe(nuid::Next());
//   server side:  auto c = p->Accept();
//   client side:  auto c = p->Dial("tcp", "127.0.0.1:4222");
#pragma once

#include "base/sync.h"
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/timer.h"

namespace torvan::broker::pkg::pipe {

namespace base = torvan::base;
namespace net = torvan::base::net;

struct Options {
  size_t MaxAcceptConn = 10240;  // capacity of the accept queue
  size_t MaxPipeBuffer = 1024;   // chunks queued per direction (one per write)
};
// The shared default sizing.
const Options& DefaultOptions();

// Dial, accept or a second close on a closed listener. Is(net::ErrClosed).
inline const base::Error ErrListenerClosed =
    base::Error::Wrap("InmemoryListener is already closed", net::ErrClosed);
// Write on a closed pair.
inline const base::Error ErrConnClosed = base::Error::New("connection closed");
// A deadline passed while waiting. A timeout, but neither temporary nor a
// network error of the platform's kind.
inline const base::Error ErrTimeout = base::Error::New("timeout", base::Error::kTimeout);

// Chunks come from one process-wide pool; a new one has room for 1024 bytes.
// The pool keeps at most about a MiB of room, and a thread's own cache of it
// at most 64 KiB, in chunks of at most 16 KiB: what a burst took beyond that
// goes back to the allocator.
std::string acquireByteBuffer();
void releaseByteBuffer(std::string&& b);
// The room held by the shared list and the calling thread's cache.
size_t pooledRoom();

class PipeConn;

// One connected pair: Conn1 is the dialler's end, Conn2 the accepting side's.
class PipeConns {
 public:
  std::shared_ptr<PipeConn> c1, c2;
  net::ConnPtr Conn1() const;
  net::ConnPtr Conn2() const;
  // Closes the pair (both directions); always succeeds.
  base::Error Close();
};
PipeConns NewPipeConns(size_t queue_capacity);

namespace detail {
struct PairState;
}

// One end of a pair. Reads are meant for one task at a time; writes may come
// from several tasks (each write is one whole chunk, so they never interleave).
class PipeConn final : public net::Conn {
 public:
  // `side` tells the two ends of a pair apart (0 for the dialler's end, 1 for
  // the accepting side's).
  PipeConn(std::shared_ptr<detail::PairState> pc, base::Chan<std::string> r, base::Chan<std::string> w,
           int side = 0);
  ~PipeConn() override;

  net::IoResult Read(std::span<char> p) override;
  // Read without the copy: the rest of the chunk being read, or else the
  // next one queued (waited for as Read waits when `wait` is true). The view
  // stays valid until the next read or park on this end. Without `wait` and
  // with nothing queued: an empty view and no error. Requires: one reader at
  // a time, as Read.
  std::string_view ReadChunk(bool wait, base::Error* err);
  // A read that parks no task. When a Read would wait (nothing is queued for
  // this end, the pair is open and no read deadline is set), stores `resume`
  // and returns true: the reader ends its task, and `resume` starts it again.
  // It is called exactly once, by the next of: a write from the other end, a
  // close of the pair, a change of this end's read deadline; on the task or
  // thread that did that, so it must do no more than start a task (it may
  // run while the writer holds its own locks). Returns false, dropping
  // `resume`, when a Read would not wait: Read then returns at once (or
  // waits for the deadline that is set).
  // Requires: one reader at a time; no Read or park runs on this end until
  // `resume` was called.
  bool ParkRead(std::function<void()> resume);
  net::IoResult Write(std::string_view p) override;
  base::Error Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  base::Error SetDeadline(base::Deadline t) override;
  base::Error SetReadDeadline(base::Deadline t) override;
  base::Error SetWriteDeadline(base::Deadline t) override;

  // True once either end of the pair closed.
  bool Stopped() const;
  // True while the other end's reader is parked (ParkRead) and not yet
  // resumed.
  bool PeerParked() const;

 private:
  struct DeadlineState {
    base::Mutex mu;
    base::Timer timer;              // only while a wait runs: an idle end holds none
    int waits = 0;                  // waits between BeginWait and EndWait
    bool fired = false;             // a passed deadline: every wait fails at once
    base::Deadline deadline = base::kNoDeadline;
    // What a wait selects on from its start to its EndWait: the timer, made
    // for the first wait and dropped after the last, or a closed channel once
    // the deadline passed. A deadline set or moved meanwhile re-arms it.
    base::Chan<base::TimePoint> BeginWait();
    void EndWait();
    void Update(base::Deadline t);
    // After the signal fired: true (and every later wait fails at once) when
    // the deadline set now has passed; false when it was cleared or moved
    // meanwhile, and the wait goes on.
    bool Expire();
    // True when a deadline is set or has passed.
    bool Set();
  };

  size_t readSome(std::span<char> p, bool wait, base::Error* err);
  base::Error readNextByteBuffer(bool wait);
  void dropChunk();  // gives the chunk being read back to the pool

  std::shared_ptr<detail::PairState> pc_;
  base::Chan<std::string> rCh_, wCh_;
  const int side_;
  // The chunk being read and the read position in it (reader only).
  std::string b_;
  size_t off_ = 0;
  bool has_b_ = false;
  DeadlineState rd_, wd_;
};

class InmemoryListener final : public net::Listener {
 public:
  explicit InmemoryListener(const Options& opts);

  // Waits for the next dialled connection.
  base::Result<net::ConnPtr> Accept() override;
  // Makes a pair, queues its accepting end and waits until it is accepted or
  // the listener closes. Dials are handed over one at a time. When the
  // deadline passes first the pair is closed (an accept skips it) and the
  // dial fails with ErrTimeout.
  base::Result<net::ConnPtr> Dial(base::Deadline deadline = base::kNoDeadline);
  base::Error Close() override;
  net::Addr Address() const override { return Addr(); }
  net::Addr Addr() const;

 private:
  struct AcceptConn {
    std::shared_ptr<PipeConn> conn;
    base::Chan<base::Unit> accepted;  // closed by the accept side when it takes conn
  };
  const Options opts_;
  base::Mutex mu_;  // guards closed_
  bool closed_ = false;
  base::Chan<AcceptConn> conns_;
  base::Chan<base::Unit> closedCh_;  // closed by Close: ends waiting dials
  base::Chan<base::Unit> lock_;      // one slot: the dial being handed over
};
std::shared_ptr<InmemoryListener> NewInmemoryListener(const Options& opts);

// The named pipe: the listener's Accept, Addr and Close, plus the dialer.
class Pipe {
 public:
  explicit Pipe(std::string name);

  const std::string& Name() const { return name_; }
  // The address given to the most recent Dial (informational).
  std::string Address() const;
  void SetShutdown() { shutdown_.store(true); }
  bool IsClosed() const { return shutdown_.load(); }

  // The custom-dialer operation: the network is ignored, the address kept.
  // A deadline bounds the wait for the accepting side (see InmemoryListener).
  base::Result<net::ConnPtr> Dial(std::string_view network, std::string_view address,
                                  base::Deadline deadline = base::kNoDeadline);
  base::Result<net::ConnPtr> Accept() { return ln_->Accept(); }
  net::Addr Addr() const { return ln_->Addr(); }
  base::Error Close() { return ln_->Close(); }
  // The pipe as a stream listener.
  std::shared_ptr<net::Listener> Listener() const { return ln_; }

 private:
  const std::string name_;
  mutable base::Mutex addr_mu_;
  std::string address_;
  std::atomic<bool> shutdown_{false};
  std::shared_ptr<InmemoryListener> ln_;
};
std::shared_ptr<Pipe> NewPipe(std::string name);

}  // namespace torvan::broker::pkg::pipe
