#include "broker/pkg/pipe/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/timer.h"

namespace torvan::broker::pkg::pipe {
namespace {

using namespace std::chrono_literals;
using base::ChanStatus;
using base::DeadlineIn;
using base::Error;
using base::Go;
using base::MakeChan;
using base::SleepFor;

// Runs fn as a task; the returned channel receives its result.
template <typename F>
auto Async(F fn) {
  auto ch = MakeChan<decltype(fn())>(1);
  Go([ch, fn] { ch.Send(fn()); });
  return ch;
}

// Waits (bounded) for an async result.
template <typename T>
T Await(const base::Chan<T>& ch) {
  auto r = ch.RecvUntil(DeadlineIn(5s));
  EXPECT_TRUE(r.ok()) << "task did not finish in time";
  return r.ok() ? std::move(*r.value) : T{};
}

std::string ReadStr(net::Conn& c, size_t n, Error* err = nullptr) {
  std::string buf(n, '\0');
  net::IoResult r = c.Read(buf);
  if (err) *err = r.err;
  buf.resize(r.n);
  return buf;
}

TEST(Pipe, ChunksAndPartialReads) {
  PipeConns p = NewPipeConns(DefaultOptions().MaxPipeBuffer);
  // A 5000-byte write is one chunk, read in 100-byte pieces.
  std::string big(5000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  EXPECT_EQ(p.c1->Write(big).n, 5000u);
  std::string got;
  while (got.size() < big.size()) {
    std::string part = ReadStr(*p.c2, 100);
    ASSERT_EQ(part.size(), 100u);
    got += part;
  }
  EXPECT_EQ(got, big);

  // Two writes read as one; the read takes what is queued and does not wait.
  p.c1->Write("0123456789");
  p.c1->Write("abcdefghij");
  EXPECT_EQ(ReadStr(*p.c2, 100), "0123456789abcdefghij");

  // An empty buffer returns at once with nothing queued.
  EXPECT_EQ(p.c2->Read(std::span<char>()).n, 0u);
  EXPECT_FALSE(p.c2->Read(std::span<char>()).err);

  // Both directions work.
  p.c2->Write("back");
  EXPECT_EQ(ReadStr(*p.c1, 10), "back");
}

// ReadChunk hands each write over whole, after the rest of a chunk that a
// Read began; without a wait it reports an empty queue, then a close as EOF
// once what was queued before it is taken.
TEST(Pipe, ReadChunkTakesChunksWhole) {
  PipeConns p = NewPipeConns(DefaultOptions().MaxPipeBuffer);
  p.c1->Write("0123456789");
  p.c1->Write("abc");
  EXPECT_EQ(ReadStr(*p.c2, 4), "0123");
  Error err;
  EXPECT_EQ(p.c2->ReadChunk(true, &err), "456789");
  EXPECT_EQ(p.c2->ReadChunk(false, &err), "abc");
  EXPECT_FALSE(err);
  EXPECT_TRUE(p.c2->ReadChunk(false, &err).empty());
  EXPECT_FALSE(err);

  // A waiting ReadChunk gets the next write.
  auto got = Async([c = p.c2] {
    Error e;
    return std::string(c->ReadChunk(true, &e));
  });
  SleepFor(10ms);
  p.c1->Write("later");
  EXPECT_EQ(Await(got), "later");

  p.c1->Write("last");
  p.c1->Close();
  EXPECT_EQ(p.c2->ReadChunk(true, &err), "last");
  EXPECT_FALSE(err);
  EXPECT_TRUE(p.c2->ReadChunk(true, &err).empty());
  EXPECT_TRUE(err.Is(base::ErrEOF)) << err.Text();
}

// A burst of large writes to a reader that is behind fills the queue with
// chunks of the writes' size; once read, the pool keeps a bounded part of
// that room, not all of it.
TEST(Pipe, PoolKeepsBoundedRoomAfterABurst) {
  constexpr size_t kChunks = 1024, kSize = 12 << 10;
  PipeConns p = NewPipeConns(kChunks);
  const std::string big(kSize, 'b');
  for (size_t i = 0; i < kChunks; i++) ASSERT_EQ(p.c1->Write(big).n, kSize);
  for (size_t i = 0; i < kChunks; i++) ASSERT_EQ(ReadStr(*p.c2, kSize).size(), kSize);
  p.Close();
  EXPECT_LE(pooledRoom(), (1u << 20) + (64u << 10) + kSize);
  // The pool still serves: a chunk taken and given back is there again.
  std::string b = acquireByteBuffer();
  const size_t room = b.capacity();
  releaseByteBuffer(std::move(b));
  EXPECT_EQ(acquireByteBuffer().capacity(), room);
}

TEST(Pipe, CloseDeliversQueuedDataThenEOF) {
  PipeConns p = NewPipeConns(16);
  p.c1->Write("one");
  p.c1->Write("two");
  EXPECT_FALSE(p.c1->Close());
  EXPECT_FALSE(p.c1->Close());  // again: nothing changes
  for (net::Conn* c : {static_cast<net::Conn*>(p.c1.get()), static_cast<net::Conn*>(p.c2.get())}) {
    net::IoResult w = c->Write("x");
    EXPECT_EQ(w.n, 0u);
    EXPECT_EQ(w.err.Text(), "connection closed");
  }
  // What was queued before the close is read first, then end of stream.
  Error err;
  EXPECT_EQ(ReadStr(*p.c2, 4, &err), "onet");
  EXPECT_EQ(ReadStr(*p.c2, 100, &err), "wo");
  EXPECT_FALSE(err);
  ReadStr(*p.c2, 100, &err);
  EXPECT_TRUE(err.Is(base::ErrEOF));
  ReadStr(*p.c1, 100, &err);
  EXPECT_TRUE(err.Is(base::ErrEOF));
}

TEST(Pipe, FullQueueBlocksWriterUntilReadCloseOrDeadline) {
  enum Release { kRead, kClose, kDeadline };
  for (Release how : {kRead, kClose, kDeadline}) {
    SCOPED_TRACE(how);
    PipeConns p = NewPipeConns(DefaultOptions().MaxPipeBuffer);
    for (size_t i = 0; i < DefaultOptions().MaxPipeBuffer; i++) ASSERT_FALSE(p.c1->Write("c").err);
    // The deadline lies well past the check below, which a loaded machine
    // can reach late.
    if (how == kDeadline) p.c1->SetWriteDeadline(DeadlineIn(500ms));
    auto w = Async([&] { return p.c1->Write("last"); });
    SleepFor(30ms);
    ASSERT_EQ(w.TryRecv().status, ChanStatus::kWouldBlock) << "write did not wait";
    if (how == kRead) ReadStr(*p.c2, 1);
    if (how == kClose) p.c2->Close();
    net::IoResult r = Await(w);
    switch (how) {
      case kRead:
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.n, 4u);
        break;
      case kClose:
        EXPECT_EQ(r.err.Text(), "connection closed");
        break;
      case kDeadline:
        EXPECT_TRUE(r.err.Is(ErrTimeout));
        EXPECT_EQ(r.n, 0u);
        // Once fired, later waits fail at once, but room is still used.
        EXPECT_TRUE(p.c1->Write("again").err.Is(ErrTimeout));
        ReadStr(*p.c2, 1);
        EXPECT_FALSE(p.c1->Write("fits").err);
        break;
    }
  }
}

TEST(Pipe, ReadDeadlines) {
  PipeConns p = NewPipeConns(16);
  Error err;
  // Passed deadline, nothing queued: "timeout" at once; a timeout but not a
  // temporary or platform network error.
  p.c2->SetReadDeadline(DeadlineIn(-1s));
  ReadStr(*p.c2, 10, &err);
  ASSERT_TRUE(err.Is(ErrTimeout));
  EXPECT_EQ(err.Text(), "timeout");
  EXPECT_TRUE(err.Timeout());
  EXPECT_FALSE(err.Temporary());
  EXPECT_FALSE(err.IsNetError());
  // With data queued the read returns the data despite the deadline.
  p.c1->Write("data");
  EXPECT_EQ(ReadStr(*p.c2, 10, &err), "data");
  EXPECT_FALSE(err);

  // A running deadline ends a wait, and later waits fail at once.
  p.c2->SetReadDeadline(DeadlineIn(20ms));
  ReadStr(*p.c2, 10, &err);
  EXPECT_TRUE(err.Is(ErrTimeout));
  ReadStr(*p.c2, 10, &err);
  EXPECT_TRUE(err.Is(ErrTimeout));

  // A zero deadline removes it: the next read waits normally for data.
  p.c2->SetReadDeadline(base::kNoDeadline);
  auto r = Async([&] { return ReadStr(*p.c2, 10); });
  SleepFor(30ms);
  EXPECT_EQ(r.TryRecv().status, ChanStatus::kWouldBlock);
  p.c1->Write("late");
  EXPECT_EQ(Await(r), "late");

  // A deadline set again after a timeout lets the next wait run to it.
  p.c2->SetReadDeadline(DeadlineIn(-1s));
  ReadStr(*p.c2, 10, &err);
  p.c2->SetDeadline(DeadlineIn(1h));
  r = Async([&] { return ReadStr(*p.c2, 10); });
  SleepFor(30ms);
  EXPECT_EQ(r.TryRecv().status, ChanStatus::kWouldBlock);
  p.c1->Write("ok");
  EXPECT_EQ(Await(r), "ok");
}

TEST(Pipe, DeadlineSetDuringWaitWakesReader) {
  PipeConns p = NewPipeConns(16);
  auto r = Async([&] {
    Error err;
    ReadStr(*p.c2, 10, &err);
    return err;
  });
  SleepFor(30ms);
  p.c2->SetReadDeadline(DeadlineIn(-1ms));
  EXPECT_TRUE(Await(r).Is(ErrTimeout));

  p.c2->SetReadDeadline(base::kNoDeadline);
  r = Async([&] {
    Error err;
    ReadStr(*p.c2, 10, &err);
    return err;
  });
  SleepFor(30ms);
  p.c2->SetReadDeadline(DeadlineIn(20ms));
  EXPECT_TRUE(Await(r).Is(ErrTimeout));

  // A close wakes a waiting reader with end of stream.
  p.c2->SetReadDeadline(base::kNoDeadline);
  r = Async([&] {
    Error err;
    ReadStr(*p.c2, 10, &err);
    return err;
  });
  SleepFor(30ms);
  p.c1->Close();
  EXPECT_TRUE(Await(r).Is(base::ErrEOF));
}

// A deadline cleared just as it fires is not lost: a read after the clear
// waits for data instead of timing out. A zero-byte write sends nothing.
TEST(Pipe, ClearedDeadlineAndEmptyWrites) {
  auto p = NewPipeConns(8);
  auto a = p.Conn1(), b = p.Conn2();
  for (int round = 0; round < 300; round++) {
    auto first = Async([&] {
      Error e;
      std::string s = ReadStr(*b, 4, &e);
      return std::make_pair(s, e);
    });
    b->SetReadDeadline(DeadlineIn(100us));
    SleepFor(100us);
    b->SetReadDeadline(base::kNoDeadline);
    SleepFor(200us);
    ASSERT_EQ(a->Write("x").n, 1u);
    auto [got, err] = Await(first);
    if (err) {
      // It timed out before the clear; the next read, with no deadline, gets
      // the data.
      ASSERT_EQ(err, ErrTimeout);
      Error e2;
      ASSERT_EQ(ReadStr(*b, 4, &e2), "x") << "round " << round;
      ASSERT_FALSE(e2) << "round " << round << ": " << e2.Text();
    } else {
      ASSERT_EQ(got, "x");
    }
  }
  // Zero-byte writes: no empty chunk reaches the reader.
  EXPECT_EQ(a->Write("").n, 0u);
  EXPECT_FALSE(a->Write("").err);
  ASSERT_EQ(a->Write("yz").n, 2u);
  Error e;
  EXPECT_EQ(ReadStr(*b, 8, &e), "yz");
  EXPECT_FALSE(e);
  p.Close();
  EXPECT_EQ(a->Write("").err, ErrConnClosed);
}

TEST(Pipe, ConcurrentWritersNeverInterleave) {
  PipeConns p = NewPipeConns(8);
  constexpr int kWriters = 4, kEach = 500;
  base::WaitGroup wg;
  for (int w = 0; w < kWriters; w++) {
    wg.Add();
    Go([&, w] {
      std::string msg(32, static_cast<char>('A' + w));
      for (int i = 0; i < kEach; i++) p.c1->Write(msg);
      wg.Done();
    });
  }
  std::map<char, int> counts;
  size_t total = 0;
  std::string buf(32, '\0');
  while (total < size_t(kWriters) * kEach * 32) {
    // Read exactly one message's worth at a time; every chunk is whole.
    p.c2->SetReadDeadline(DeadlineIn(5s));
    net::IoResult r = p.c2->Read(buf);
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.n % 32, 0u);
    for (size_t i = 0; i < r.n; i += 32) {
      ASSERT_EQ(std::string(buf.data() + i, 32), std::string(32, buf[i]));
      counts[buf[i]]++;
    }
    total += r.n;
  }
  ASSERT_TRUE(wg.WaitUntil(DeadlineIn(5s)));
  for (int w = 0; w < kWriters; w++) EXPECT_EQ(counts[static_cast<char>('A' + w)], kEach);
}

// A parked read holds no task: its resume runs once, on the first of a write
// from the other end, a close (of either end) or a read deadline change; a
// park that finds data, a partly read chunk, a close or a deadline refuses.
TEST(Pipe, ParkedReadResumesOnceOnWriteCloseOrDeadline) {
  enum Wake { kWrite, kCloseOther, kCloseSelf, kDeadline, kDeadlineCleared };
  for (Wake how : {kWrite, kCloseOther, kCloseSelf, kDeadline, kDeadlineCleared}) {
    SCOPED_TRACE(how);
    PipeConns p = NewPipeConns(16);
    std::atomic<int> resumed{0};
    auto resume = [&] { resumed++; };
    ASSERT_TRUE(p.c2->ParkRead(resume));
    // Writes the parked end makes itself do not resume it.
    ASSERT_FALSE(p.c2->Write("out").err);
    EXPECT_EQ(resumed, 0);
    switch (how) {
      case kWrite:
        p.c1->Write("a");
        p.c1->Write("b");  // a second event finds nothing to call
        break;
      case kCloseOther:
        p.c1->Close();
        break;
      case kCloseSelf:
        p.c2->Close();
        break;
      case kDeadline:
        p.c2->SetReadDeadline(DeadlineIn(20ms));
        break;
      case kDeadlineCleared:
        p.c2->SetDeadline(base::kNoDeadline);
        break;
    }
    EXPECT_EQ(resumed, 1);
    Error err;
    switch (how) {
      case kWrite:
        EXPECT_FALSE(p.c2->ParkRead(resume));
        EXPECT_EQ(ReadStr(*p.c2, 10, &err), "ab");
        EXPECT_TRUE(p.c2->ParkRead(resume));  // drained: it parks again
        p.c1->Close();
        EXPECT_EQ(resumed, 2);
        break;
      case kCloseOther:
      case kCloseSelf:
        EXPECT_FALSE(p.c2->ParkRead(resume));
        ReadStr(*p.c2, 10, &err);
        EXPECT_TRUE(err.Is(base::ErrEOF));
        break;
      case kDeadline:
        EXPECT_FALSE(p.c2->ParkRead(resume));  // Read waits for the deadline
        ReadStr(*p.c2, 10, &err);
        EXPECT_TRUE(err.Is(ErrTimeout));
        break;
      case kDeadlineCleared:
        EXPECT_TRUE(p.c2->ParkRead(resume));  // nothing to wait for: parks again
        p.c1->Write("x");
        EXPECT_EQ(resumed, 2);
        break;
    }
    EXPECT_EQ(ReadStr(*p.c1, 10, &err), "out");
  }

  // Data left in a chunk, or queued, is read without parking.
  PipeConns p = NewPipeConns(16);
  int resumed = 0;
  p.c1->Write("0123456789");
  EXPECT_FALSE(p.c2->ParkRead([&] { resumed++; }));
  EXPECT_EQ(ReadStr(*p.c2, 4), "0123");
  EXPECT_FALSE(p.c2->ParkRead([&] { resumed++; }));
  EXPECT_EQ(ReadStr(*p.c2, 10), "456789");
  EXPECT_EQ(resumed, 0);
}

// A reader that parks whenever it finds nothing and is started again as a
// new task by its resume, against writers racing it: every chunk arrives,
// in each writer's order, and the close ends it.
TEST(Pipe, ParkingReaderLosesNoWakeAgainstRacingWriters) {
  constexpr int kWriters = 3, kEach = 2000;
  PipeConns p = NewPipeConns(4);  // small: writers also wait for room
  struct Reader {
    std::shared_ptr<PipeConn> c;
    std::vector<int> last = std::vector<int>(kWriters, -1);
    int got = 0;
    std::atomic<int> tasks{0};
    base::Chan<bool> done = MakeChan<bool>(1);
    bool inOrder = true;
    void Run() {
      tasks++;
      char buf[16];
      for (;;) {
        if (c->ParkRead([this] { Go([this] { Run(); }); })) return;
        net::IoResult r = c->Read(std::span<char>(buf, 4));  // one record each
        if (r.err) {
          done.Send(inOrder && got == kWriters * kEach);
          return;
        }
        for (size_t i = 0; i + 4 <= r.n; i += 4) {
          int w = buf[i] - 'a', n = std::stoi(std::string(buf + i + 1, 3), nullptr, 16);
          inOrder = inOrder && (n == ((last[w] + 1) & 0xfff));
          last[w] = n;
          got++;
        }
      }
    }
  } rd{p.c2};
  base::WaitGroup wg;
  for (int w = 0; w < kWriters; w++) {
    wg.Add();
    Go([&, w] {
      for (int i = 0; i < kEach; i++) {
        char rec[5];
        std::snprintf(rec, sizeof rec, "%c%03x", 'a' + w, i & 0xfff);
        p.c1->Write(std::string_view(rec, 4));
        if (i % 64 == 0) base::Yield();  // let the reader drain and park
      }
      wg.Done();
    });
  }
  Go([&] { rd.Run(); });
  ASSERT_TRUE(wg.WaitUntil(DeadlineIn(10s))) << "a writer hung";
  p.c1->Close();
  auto r = rd.done.RecvUntil(DeadlineIn(10s));
  ASSERT_TRUE(r.ok()) << "the reader was not resumed";
  EXPECT_TRUE(*r.value) << "got " << rd.got << " records";
  EXPECT_GT(rd.tasks, 1) << "the reader never parked";
}

TEST(Pipe, AddressesAndListenerErrors) {
  auto pipe = NewPipe("pipe-name");
  EXPECT_EQ(pipe->Name(), "pipe-name");
  EXPECT_EQ(pipe->Address(), "");
  EXPECT_FALSE(pipe->IsClosed());
  EXPECT_EQ(pipe->Addr().Network(), "memory");
  EXPECT_EQ(pipe->Addr().String(), "In-memoryListener");
  EXPECT_EQ(pipe->Listener()->Address().String(), "In-memoryListener");

  auto accepted = Async([&] { return pipe->Accept(); });
  auto c = pipe->Dial("tcp", "127.0.0.1:4222");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(pipe->Address(), "127.0.0.1:4222");
  auto s = Await(accepted);
  ASSERT_TRUE(s.has_value());
  for (const net::Conn* e : {c->get(), s->get()}) {
    EXPECT_EQ(e->LocalAddr().Network(), "pipe");
    EXPECT_EQ(e->LocalAddr().String(), "pipe");
    EXPECT_EQ(e->RemoteAddr().Network(), "pipe");
    EXPECT_EQ(e->RemoteAddr().String(), "pipe");
  }
  (*c)->Write("ping");
  EXPECT_EQ(ReadStr(**s, 10), "ping");

  pipe->SetShutdown();
  EXPECT_TRUE(pipe->IsClosed());
  EXPECT_FALSE(pipe->Close());
  const char* kClosed = "InmemoryListener is already closed: use of closed network connection";
  EXPECT_EQ(pipe->Close().Text(), kClosed);
  auto d = pipe->Dial("tcp", "10.0.0.1:1");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), kClosed);
  EXPECT_TRUE(d.error().Is(net::ErrClosed));
  EXPECT_EQ(pipe->Address(), "10.0.0.1:1");  // recorded even though the dial failed
  auto a = pipe->Accept();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), kClosed);
  // Ends made before the close still work.
  (*s)->Write("pong");
  EXPECT_EQ(ReadStr(**c, 10), "pong");
}

TEST(Pipe, WaitingDialEndsWhenListenerCloses) {
  auto ln = NewInmemoryListener(DefaultOptions());
  // Nobody accepts: the dial waits for acceptance until the close.
  auto d = Async([&] { return ln->Dial(); });
  SleepFor(30ms);
  ASSERT_EQ(d.TryRecv().status, ChanStatus::kWouldBlock);
  EXPECT_FALSE(ln->Close());  // does not wait for the dial
  auto r = Await(d);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrListenerClosed));
  // Its end is not handed out after the close.
  EXPECT_TRUE(ln->Accept().error().Is(ErrListenerClosed));
}

TEST(Pipe, ConcurrentDialsRaceListenerClose) {
  for (int round = 0; round < 20; round++) {
    auto ln = NewInmemoryListener(DefaultOptions());
    constexpr int kDialers = 8;
    std::atomic<int> ok{0}, failed{0};
    base::WaitGroup wg;
    wg.Add(kDialers + 1);
    for (int i = 0; i < kDialers; i++) {
      Go([&] {
        auto c = ln->Dial();
        (c ? ok : failed)++;
        if (c) (*c)->Close();
        wg.Done();
      });
    }
    Go([&] {
      // Accept a few, then stop accepting.
      for (int i = 0; i < round % 4; i++) {
        auto c = ln->Accept();
        if (!c) break;
      }
      wg.Done();
    });
    SleepFor(std::chrono::milliseconds(round % 3));
    ln->Close();
    ASSERT_TRUE(wg.WaitUntil(DeadlineIn(5s))) << "a dial or accept hung after the close";
    EXPECT_EQ(ok + failed, kDialers);
    EXPECT_LE(ok.load(), round % 4);
  }
}

TEST(Pipe, DialDeadlineClosesTheUnacceptedPair) {
  auto p = NewPipe("deadline");
  auto r = p->Dial("tcp", "x", base::DeadlineIn(50ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  // The abandoned pair is skipped; the next dial is accepted normally.
  base::Chan<net::ConnPtr> got = base::MakeChan<net::ConnPtr>(1);
  base::Go([&] {
    auto c = p->Accept();
    if (c) got.Send(*c);
  });
  auto d = p->Dial("tcp", "y", base::DeadlineIn(5s));
  ASSERT_TRUE(d) << d.error().Text();
  auto srv = got.Recv();
  ASSERT_TRUE(srv);
  ASSERT_FALSE((*d)->Write("hi").err);
  char buf[4];
  auto n = (*srv)->Read(buf);
  EXPECT_EQ(std::string_view(buf, n.n), "hi");
  p->Close();
}

}  // namespace
}  // namespace torvan::broker::pkg::pipe
