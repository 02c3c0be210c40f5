#include "base/sync.h"
#include "broker/pkg/pipe/pipe.h"

#include <cstring>
#include <vector>

namespace torvan::broker::pkg::pipe {

using base::Chan;
using base::Deadline;
using base::Error;
using base::TimePoint;
using base::Unit;

namespace {

// Returned by a read that may not wait when nothing is queued; never leaves Read.
const Error errWouldBlock = Error::New("would block");

constexpr size_t kChunkRoom = 1024;
// Chunks that grew beyond this are not kept, so one large write does not pin
// its memory in the pool for ever: a chunk keeps the room of the largest
// write it carried, so over hours every pooled chunk would come to have the
// room of the largest writes. Larger writes (a connection's flush of up to
// 32 KiB) take a block of the allocator's and give it back.
constexpr size_t kMaxPooledRoom = 16 << 10;
constexpr size_t kMaxPooled = 4096;  // chunks in the shared list
constexpr size_t kBatch = 32;         // chunks moved between a thread and the list at once
// The room the pool keeps, in the shared list and in each thread's cache. A
// burst to a slow reader fills its queue with large chunks: counted in
// chunks alone, the pool kept what a burst took (4096 chunks of up to
// 64 KiB) after it ended. Beyond these, chunks go back to the allocator.
constexpr size_t kMaxPooledBytes = 1 << 20;
constexpr size_t kMaxCachedBytes = 2 * kBatch * kChunkRoom;

// The chunk pool: a shared list plus a small cache per thread, exchanged in
// batches, so a writer (which takes chunks) and a reader (which gives them
// back) on different threads meet at the shared lock once per batch only.
class ChunkPool {
 public:
  std::string Get() {
    Cache& c = cache();
    if (c.free.empty()) {
      std::lock_guard<base::detail::ChanMutex> l(mu_);
      size_t n = std::min(kBatch, free_.size());
      for (size_t i = 0; i < n; i++) {
        room_ -= free_.back().capacity();
        c.room += free_.back().capacity();
        c.free.push_back(std::move(free_.back()));
        free_.pop_back();
      }
    }
    if (!c.free.empty()) {
      std::string b = std::move(c.free.back());
      c.free.pop_back();
      c.room -= b.capacity();
      return b;
    }
    std::string b;
    b.reserve(kChunkRoom);
    return b;
  }

  void Put(std::string&& b) {
    if (b.capacity() > kMaxPooledRoom) return;
    b.clear();
    Cache& c = cache();
    c.room += b.capacity();
    c.free.push_back(std::move(b));
    if (c.free.size() >= 2 * kBatch || c.room > kMaxCachedBytes) Spill(c, kBatch);
  }

  size_t SharedRoom() {
    std::lock_guard<base::detail::ChanMutex> l(mu_);
    return room_;
  }
  size_t CachedRoom() { return cache().room; }

 private:
  struct Cache {
    std::vector<std::string> free;
    size_t room = 0;  // capacity of the chunks in free
    ~Cache() {
      // A thread that ends hands its chunks back.
      if (!free.empty()) Pool().Spill(*this, free.size());
    }
  };

  static Cache& cache() {
    thread_local Cache c;
    return c;
  }

  // Moves n chunks (more while the cache holds too much room) to the shared
  // list, or frees them when the list is full.
  void Spill(Cache& c, size_t n) {
    std::vector<std::string> drop;  // freed outside the lock
    {
      std::lock_guard<base::detail::ChanMutex> l(mu_);
      for (size_t i = 0; (i < n || c.room > kMaxCachedBytes) && !c.free.empty(); i++) {
        std::string& b = c.free.back();
        c.room -= b.capacity();
        if (free_.size() < kMaxPooled && room_ + b.capacity() <= kMaxPooledBytes) {
          room_ += b.capacity();
          free_.push_back(std::move(b));
        } else {
          drop.push_back(std::move(b));
        }
        c.free.pop_back();
      }
    }
  }

 public:
  static ChunkPool& Pool();

 private:

  base::detail::ChanMutex mu_;  // held for a batch move only
  std::vector<std::string> free_;
  size_t room_ = 0;  // capacity of the chunks in free_
};

ChunkPool& ChunkPool::Pool() {
  static ChunkPool* p = new ChunkPool();  // shared by every pipe, for the whole process
  return *p;
}

ChunkPool& Pool() { return ChunkPool::Pool(); }

// The already-fired deadline signal: a closed channel, so every wait on it
// returns at once.
Chan<TimePoint> FiredSignal() {
  static const Chan<TimePoint> c = [] {
    auto ch = base::MakeChan<TimePoint>(0);
    ch.Close();
    return ch;
  }();
  return c;
}

// Ends a deadline wait (DeadlineState::EndWait) when it leaves its scope.
template <class State>
struct WaitEnd {
  State& s;
  ~WaitEnd() { s.EndWait(); }
};

const net::Addr kPipeAddr{"pipe", "pipe"};
const net::Addr kListenerAddr{"memory", "In-memoryListener"};

}  // namespace

const Options& DefaultOptions() {
  static const Options o;
  return o;
}

std::string acquireByteBuffer() { return Pool().Get(); }
void releaseByteBuffer(std::string&& b) { Pool().Put(std::move(b)); }
size_t pooledRoom() { return Pool().SharedRoom() + Pool().CachedRoom(); }

namespace detail {

// The resume of an end's reader that stopped waiting (PipeConn::ParkRead).
// Whatever ends the wait (a write into the end's queue, a close, a deadline
// change) first makes its change, then calls Wake; the reader first arms the
// slot, then looks for such a change. Either the reader sees the change
// (the queue's lock, the deadline's lock, or the sequentially consistent
// stop flag orders the two), or the waker sees the armed slot.
struct ReadPark {
  base::detail::FutexLock mu;  // guards fn and gen; held for a move only
  std::function<void()> fn;
  uint64_t gen = 0;  // counts arms, so a reader takes back only its own
  std::atomic<bool> armed{false};

  uint64_t Arm(std::function<void()>&& f) {
    std::lock_guard<base::detail::FutexLock> l(mu);
    fn = std::move(f);
    armed.store(true, std::memory_order_seq_cst);
    return ++gen;
  }
  // Takes back the resume of arm `g`. False when a waker took it first (and
  // calls it; the reader it starts may already have armed again).
  bool Disarm(uint64_t g) {
    std::function<void()> f;
    {
      std::lock_guard<base::detail::FutexLock> l(mu);
      if (!armed.load(std::memory_order_relaxed) || gen != g) return false;
      armed.store(false, std::memory_order_relaxed);
      f = std::move(fn);
      fn = nullptr;
    }
    return true;  // f (and what it holds) goes outside the lock
  }
  void Wake() {
    if (!armed.load(std::memory_order_seq_cst)) return;
    std::function<void()> f;
    {
      std::lock_guard<base::detail::FutexLock> l(mu);
      if (!armed.load(std::memory_order_relaxed)) return;
      armed.store(false, std::memory_order_relaxed);
      f = std::move(fn);
      fn = nullptr;
    }
    f();
  }
};

struct PairState {
  Chan<Unit> stopCh = base::MakeChan<Unit>(0);
  base::Mutex stopChLock;
  std::atomic<bool> stopped{false};
  ReadPark parks[2];  // by the reading end's side

  void Stop() {
    {
      std::lock_guard<base::Mutex> l(stopChLock);
      if (stopped.load(std::memory_order_relaxed)) return;
      stopped.store(true, std::memory_order_seq_cst);
      stopCh.Close();
    }
    // Outside the lock: a resume may start a reader that closes at once.
    parks[0].Wake();
    parks[1].Wake();
  }
};

}  // namespace detail

// ---- pairs ----

net::ConnPtr PipeConns::Conn1() const { return c1; }
net::ConnPtr PipeConns::Conn2() const { return c2; }
Error PipeConns::Close() {
  if (c1) c1->Close();
  return {};
}

PipeConns NewPipeConns(size_t queue_capacity) {
  auto st = std::make_shared<detail::PairState>();
  auto a = base::MakeChan<std::string>(queue_capacity);
  auto b = base::MakeChan<std::string>(queue_capacity);
  PipeConns p;
  p.c1 = std::make_shared<PipeConn>(st, a, b, 0);
  p.c2 = std::make_shared<PipeConn>(st, b, a, 1);
  return p;
}

// ---- deadlines ----

Chan<TimePoint> PipeConn::DeadlineState::BeginWait() {
  std::lock_guard<base::Mutex> l(mu);
  ++waits;
  if (fired) return FiredSignal();
  // With no deadline the wait still selects on the (stopped) timer, so a
  // deadline set while it waits reaches it.
  if (!timer) {
    timer = base::NewStoppedTimer();
    if (deadline != base::kNoDeadline) timer.ResetAt(deadline);
  }
  return timer.C();
}

void PipeConn::DeadlineState::EndWait() {
  std::lock_guard<base::Mutex> l(mu);
  if (--waits > 0 || !timer) return;
  timer.Stop();
  timer = base::Timer();
}

void PipeConn::DeadlineState::Update(Deadline t) {
  std::lock_guard<base::Mutex> l(mu);
  deadline = t;
  const TimePoint now = base::Now();
  fired = t != base::kNoDeadline && t <= now;
  // No wait runs: the next one arms a timer for what is set now.
  if (!timer) return;
  timer.Stop();  // also discards a fire nobody took
  if (t == base::kNoDeadline) return;
  timer.ResetAt(fired ? now : t);  // a passed deadline wakes the waits at once
}

bool PipeConn::DeadlineState::Set() {
  std::lock_guard<base::Mutex> l(mu);
  return fired || deadline != base::kNoDeadline;
}

bool PipeConn::DeadlineState::Expire() {
  std::lock_guard<base::Mutex> l(mu);
  if (!fired && deadline != base::kNoDeadline && deadline <= base::Now()) fired = true;
  return fired;
}

// ---- one end ----

PipeConn::PipeConn(std::shared_ptr<detail::PairState> pc, Chan<std::string> r, Chan<std::string> w,
                   int side)
    : pc_(std::move(pc)), rCh_(std::move(r)), wCh_(std::move(w)), side_(side & 1) {}

PipeConn::~PipeConn() {
  if (rd_.timer) rd_.timer.Stop();
  if (wd_.timer) wd_.timer.Stop();
}

bool PipeConn::Stopped() const { return pc_->stopped.load(std::memory_order_acquire); }
bool PipeConn::PeerParked() const { return pc_->parks[1 - side_].armed.load(std::memory_order_seq_cst); }

net::IoResult PipeConn::Write(std::string_view p) {
  // Nothing to send: an empty chunk would read as a zero-byte Read.
  if (p.empty()) return {0, Stopped() ? ErrConnClosed : Error()};
  std::string chunk = acquireByteBuffer();
  chunk.assign(p.data(), p.size());  // one whole chunk, never split
  if (Stopped()) {
    releaseByteBuffer(std::move(chunk));
    return {0, ErrConnClosed};
  }
  detail::ReadPark& peer = pc_->parks[side_ ^ 1];
  Chan<std::string>::SendCase put(wCh_, std::move(chunk));
  if (base::Select({&put}, {.has_default = true}) == 0) {
    peer.Wake();
    return {p.size(), {}};
  }

  const Chan<TimePoint> deadline = wd_.BeginWait();
  WaitEnd end{wd_};
  for (;;) {
    Chan<Unit>::RecvCase stop(pc_->stopCh);
    Chan<TimePoint>::RecvCase dl(deadline);
    switch (base::Select({&put, &stop, &dl})) {
      case 0:
        peer.Wake();
        return {p.size(), {}};
      case 1:
        releaseByteBuffer(std::move(put.pending()));
        return {0, ErrConnClosed};
      default:
        if (!wd_.Expire()) continue;  // cleared or moved as it fired
        releaseByteBuffer(std::move(put.pending()));
        return {0, ErrTimeout};
    }
  }
}

net::IoResult PipeConn::Read(std::span<char> p) {
  if (p.empty()) return {};
  Error err;
  size_t n = readSome(p, true, &err);
  if (err) return {0, err};
  while (n < p.size()) {
    size_t m = readSome(p.subspan(n), false, &err);
    if (err) {
      if (err == errWouldBlock) break;
      return {n, err};
    }
    n += m;
  }
  return {n, {}};
}

std::string_view PipeConn::ReadChunk(bool wait, Error* err) {
  *err = {};
  if (!has_b_ || off_ == b_.size()) {
    if (Error e = readNextByteBuffer(wait)) {
      if (e != errWouldBlock) *err = e;
      return {};
    }
  }
  std::string_view v(b_.data() + off_, b_.size() - off_);
  off_ = b_.size();
  return v;
}

bool PipeConn::ParkRead(std::function<void()> resume) {
  if (has_b_ && off_ < b_.size()) return false;
  dropChunk();  // a parked end holds no chunk: the one read to its end goes back
  detail::ReadPark& park = pc_->parks[side_];
  const uint64_t g = park.Arm(std::move(resume));
  // An idle end keeps no room in its queue either: the next write makes it.
  bool ready = pc_->stopped.load(std::memory_order_seq_cst) || rCh_.TrimmedLen() > 0 || rd_.Set();
  // A waker that took the resume meanwhile calls it: the read goes on there.
  return !ready || !park.Disarm(g);
}

size_t PipeConn::readSome(std::span<char> p, bool wait, Error* err) {
  if (!has_b_ || off_ == b_.size()) {
    if (Error e = readNextByteBuffer(wait)) {
      *err = e;
      return 0;
    }
  }
  size_t n = std::min(b_.size() - off_, p.size());
  std::memcpy(p.data(), b_.data() + off_, n);
  off_ += n;
  return n;
}

void PipeConn::dropChunk() {
  if (has_b_) {
    releaseByteBuffer(std::move(b_));
    b_ = std::string();
    has_b_ = false;
  }
  off_ = 0;
}

Error PipeConn::readNextByteBuffer(bool wait) {
  dropChunk();
  auto take = [&](std::string&& chunk) {
    b_ = std::move(chunk);
    has_b_ = true;
  };
  auto r = rCh_.TryRecv();
  if (r.ok()) {
    take(std::move(*r.value));
    return {};
  }
  if (!wait) return errWouldBlock;

  int i;
  {
    const Chan<TimePoint> deadline = rd_.BeginWait();
    WaitEnd end{rd_};
    for (;;) {
      Chan<std::string>::RecvCase next(rCh_);
      Chan<Unit>::RecvCase stop(pc_->stopCh);
      Chan<TimePoint>::RecvCase dl(deadline);
      i = base::Select({&next, &stop, &dl});
      if (i == 0) {
        take(std::move(*next.value));
        return {};
      }
      if (i == 1 || rd_.Expire()) break;
      // The deadline was cleared or moved as it fired: wait on.
    }
  }
  // Stopped or timed out: data queued before that still comes first.
  r = rCh_.TryRecv();
  if (r.ok()) {
    take(std::move(*r.value));
    return {};
  }
  return i == 1 ? base::ErrEOF : ErrTimeout;
}

Error PipeConn::Close() {
  pc_->Stop();
  return {};
}

net::Addr PipeConn::LocalAddr() const { return kPipeAddr; }
net::Addr PipeConn::RemoteAddr() const { return kPipeAddr; }

Error PipeConn::SetDeadline(Deadline t) {
  rd_.Update(t);
  wd_.Update(t);
  pc_->parks[side_].Wake();  // a parked reader waits for the deadline in Read
  return {};
}
Error PipeConn::SetReadDeadline(Deadline t) {
  rd_.Update(t);
  pc_->parks[side_].Wake();
  return {};
}
Error PipeConn::SetWriteDeadline(Deadline t) {
  wd_.Update(t);
  return {};
}

// ---- listener ----

InmemoryListener::InmemoryListener(const Options& opts)
    : opts_(opts),
      conns_(base::MakeChan<AcceptConn>(opts.MaxAcceptConn)),
      closedCh_(base::MakeChan<Unit>(0)),
      lock_(base::MakeChan<Unit>(1)) {}

std::shared_ptr<InmemoryListener> NewInmemoryListener(const Options& opts) {
  return std::make_shared<InmemoryListener>(opts);
}

base::Result<net::ConnPtr> InmemoryListener::Dial(base::Deadline deadline) {
  PipeConns pair = NewPipeConns(opts_.MaxPipeBuffer);
  auto fail = [&](const base::Error& e) {
    pair.Close();
    return base::Unexpected(e);
  };
  auto failed = [&](int r) { return fail(r == base::kSelectTimeout ? ErrTimeout : ErrListenerClosed); };
  // Take the hand-over slot; a close or the deadline ends the wait for it.
  {
    Chan<Unit>::SendCase take(lock_, Unit{});
    Chan<Unit>::RecvCase closed(closedCh_);
    int r = base::Select({&take, &closed}, {.deadline = deadline});
    if (r != 0) return failed(r);
  }
  struct Release {
    Chan<Unit> lock;
    ~Release() { lock.TryRecv(); }
  } release{lock_};
  {
    std::lock_guard<base::Mutex> l(mu_);
    if (closed_) return fail(ErrListenerClosed);
  }
  auto accepted = base::MakeChan<Unit>(0);
  {
    Chan<AcceptConn>::SendCase put(conns_, AcceptConn{pair.c2, accepted});
    Chan<Unit>::RecvCase closed(closedCh_);
    int r = base::Select({&put, &closed}, {.deadline = deadline});
    if (r == base::kSelectTimeout) return fail(ErrTimeout);
    if (r != 0 || !put.ok) return fail(ErrListenerClosed);
  }
  Chan<Unit>::RecvCase acc(accepted);
  Chan<Unit>::RecvCase closed(closedCh_);
  int r = base::Select({&acc, &closed}, {.deadline = deadline});
  if (r != 0) {
    // Closed or timed out while waiting; an accept that got in first still
    // counts. Closing the pair makes a later accept skip it.
    if (accepted.TryRecv().status != base::ChanStatus::kClosed) return failed(r);
  }
  return pair.Conn1();
}

base::Result<net::ConnPtr> InmemoryListener::Accept() {
  for (;;) {
    std::optional<AcceptConn> e = conns_.Recv();
    if (!e) return base::Unexpected(ErrListenerClosed);
    // A dial that gave up (the listener closed meanwhile) closed its pair.
    if (e->conn->Stopped()) continue;
    e->accepted.Close();
    return net::ConnPtr(e->conn);
  }
}

Error InmemoryListener::Close() {
  std::lock_guard<base::Mutex> l(mu_);
  if (closed_) return ErrListenerClosed;
  closed_ = true;
  conns_.Close();
  closedCh_.Close();
  return {};
}

net::Addr InmemoryListener::Addr() const { return kListenerAddr; }

// ---- pipe ----

Pipe::Pipe(std::string name) : name_(std::move(name)), ln_(NewInmemoryListener(DefaultOptions())) {}

std::shared_ptr<Pipe> NewPipe(std::string name) { return std::make_shared<Pipe>(std::move(name)); }

std::string Pipe::Address() const {
  std::lock_guard<base::Mutex> l(addr_mu_);
  return address_;
}

base::Result<net::ConnPtr> Pipe::Dial(std::string_view network, std::string_view address,
                                      base::Deadline deadline) {
  {
    std::lock_guard<base::Mutex> l(addr_mu_);
    address_.assign(address);
  }
  return ln_->Dial(deadline);
}

}  // namespace torvan::broker::pkg::pipe
