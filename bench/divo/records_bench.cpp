// Encode and decode of the streaming records: MsgProto with 1 KiB of data,
// SubState, and a RaftOperation carrying a 64-message Batch; each beside the
// protoc-generated class of the same schema. Pairs share a name apart from the
// suffix /records or /libprotobuf; "allocs" is heap allocations per operation.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "broker/server/divo/spb/protocol.h"
#include "pb/protocol.pb.h"
#include "spb/protocol.pb.h"

namespace {
// Times encoding and decoding over shared inputs and counts heap use through a replaced global
// operator new. The records are built once, before main, and their own encoder produces the wire
// bytes that both decoders read and from which the libprotobuf messages are filled. Four templates
// hold the timed loops, one for each pairing of direction and library, and the small BM_ functions
// bind them to a record. Each loop is bracketed by a reading of the counter and a call to Allocs,
// so set-up must come before the first reading.
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// Also counts new[], whose default form forwards here, but not over-aligned new or direct malloc
// calls. A size of 0 becomes 1 because malloc(0) may return null, while new must return a valid
// pointer or throw. Relaxed order is enough for a plain tally, and the counter is
// constant-initialized, so it works even while the global records are being built.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced new comes from malloc, so both the plain and the sized delete must hand
// it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace pb = torvan::broker::client::divo::pb;
namespace spb = torvan::broker::server::divo::spb;

// The timestamp moves with the sequence, so the messages of a batch differ in both fields while
// their data has the same length.
pb::MsgProto MakeMsg(size_t data, uint64_t seq) {
  return pb::MsgProto{.Sequence = seq,
                      .Subject = "_EVENTS_STORE_.orders.created",
                      .Data = std::string(data, 'd'),
                      .Timestamp = 1765768800123456789 + static_cast<int64_t>(seq),
                      .RedeliveryCount = 0};
}

// The designated initializers must keep the order in which SubState declares its fields. String
// lengths matter to the decode's allocation count: "workers" fits the inline buffer of common
// std::string implementations, while the 29-character inbox needs the heap.
spb::SubState MakeSubState() {
  return spb::SubState{.ID = 42,
                       .ClientID = "client-producer-01",
                       .QGroup = "workers",
                       .Inbox = "_INBOX.X9fR2kq8LmPzT4vW7yBn0c",
                       .AckInbox = "_DIVO.acks.Qm7TzP1xK0vR9sW3aB5nYe.orders.created",
                       .MaxInFlight = 1024,
                       .AckWaitInSecs = 30,
                       .DurableName = "durable-1",
                       .LastSent = 918273,
                       .IsDurable = true};
}

spb::RaftOperation MakeBatchOp() {
  // PublishBatch has to be set here, since the loop below reaches through it.
  spb::RaftOperation op{.PublishBatch = spb::Batch{}, .ChannelID = 7};
  // Sequences run from 1000 to 1063, and the data alone adds up to 64 x 128 = 8,192 bytes.
  for (uint64_t i = 0; i < 64; i++) op.PublishBatch->Messages.push_back(MakeMsg(128, 1000 + i));
  return op;
}

// Reports the allocations since before, divided by the iterations: 3,000 over 1,000 iterations
// shows as 3. The right side is evaluated before the counter entry is created, so that insertion
// is not counted. The tally is global and includes allocations made by other threads meanwhile.
void Allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

template <class R>
void EncodeRecords(benchmark::State& state, const R& r) {
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    // The output string is created and destroyed in each iteration, so its allocation and release
    // are part of the cost.
    std::string out = r.Marshal();
    benchmark::DoNotOptimize(out);
  }
  Allocs(state, before);
  // Size() is the encoded length, which turns the iteration count into bytes per second.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(r.Size()));
}

template <class R>
void DecodeRecords(benchmark::State& state, const std::string& in) {
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    // A fresh record each time keeps storage from one decode from being reused by the next; its
    // construction and destruction are timed too.
    R r;
    auto err = r.Unmarshal(in);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(r);
  }
  Allocs(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

template <class P>
void EncodeLibprotobuf(benchmark::State& state, const std::string& wire) {
  P p;
  // Filling the message from the records' wire bytes gives both encoders the same content. It
  // happens before the counter is read, so the parse is not charged to the encode.
  p.ParseFromString(wire);
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    std::string out = p.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
  Allocs(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

template <class P>
void DecodeLibprotobuf(benchmark::State& state, const std::string& in) {
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    // Built anew in each iteration, like the record in DecodeRecords, so that neither side gains
    // from reused fields.
    P p;
    bool ok = p.ParseFromString(in);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(p);
  }
  Allocs(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

// Globals in one source file are initialized from top to bottom, so each record must stand above
// the wire string made from it.
const pb::MsgProto kMsg = MakeMsg(1024, 918273);
const std::string kMsgWire = kMsg.Marshal();
const spb::SubState kSub = MakeSubState();
const std::string kSubWire = kSub.Marshal();
const spb::RaftOperation kOp = MakeBatchOp();
const std::string kOpWire = kOp.Marshal();

void BM_MsgProtoEncode_records(benchmark::State& s) { EncodeRecords(s, kMsg); }
// The leading :: selects the protoc-generated class; a plain pb here means the namespace alias for
// the hand-written records.
void BM_MsgProtoEncode_libprotobuf(benchmark::State& s) { EncodeLibprotobuf<::pb::MsgProto>(s, kMsgWire); }
// The record type appears only inside the template and can't be deduced from the arguments, so it
// is named explicitly.
void BM_MsgProtoDecode_records(benchmark::State& s) { DecodeRecords<pb::MsgProto>(s, kMsgWire); }
void BM_MsgProtoDecode_libprotobuf(benchmark::State& s) { DecodeLibprotobuf<::pb::MsgProto>(s, kMsgWire); }
// MarshalTo into a reused buffer, as the file store writes: no allocation.
void BM_MsgProtoMarshalTo_records(benchmark::State& s) {
  // Sized to the exact encoded length and allocated before the counter is read; each iteration
  // overwrites the same bytes.
  std::string buf(kMsg.Size(), '\0');
  uint64_t before = g_allocs.load();
  for (auto _ : s) benchmark::DoNotOptimize(kMsg.MarshalTo(buf));
  Allocs(s, before);
}
void BM_SubStateEncode_records(benchmark::State& s) { EncodeRecords(s, kSub); }
void BM_SubStateEncode_libprotobuf(benchmark::State& s) { EncodeLibprotobuf<::spb::SubState>(s, kSubWire); }
void BM_SubStateDecode_records(benchmark::State& s) { DecodeRecords<spb::SubState>(s, kSubWire); }
void BM_SubStateDecode_libprotobuf(benchmark::State& s) { DecodeLibprotobuf<::spb::SubState>(s, kSubWire); }
void BM_RaftBatch64Encode_records(benchmark::State& s) { EncodeRecords(s, kOp); }
void BM_RaftBatch64Encode_libprotobuf(benchmark::State& s) { EncodeLibprotobuf<::spb::RaftOperation>(s, kOpWire); }
void BM_RaftBatch64Decode_records(benchmark::State& s) { DecodeRecords<spb::RaftOperation>(s, kOpWire); }
void BM_RaftBatch64Decode_libprotobuf(benchmark::State& s) { DecodeLibprotobuf<::spb::RaftOperation>(s, kOpWire); }

// With no fixed iteration count the library chooses one and may call a function several times,
// which is why allocations are reported as an average.
BENCHMARK(BM_MsgProtoEncode_records);
BENCHMARK(BM_MsgProtoEncode_libprotobuf);
BENCHMARK(BM_MsgProtoDecode_records);
BENCHMARK(BM_MsgProtoDecode_libprotobuf);
BENCHMARK(BM_MsgProtoMarshalTo_records);
BENCHMARK(BM_SubStateEncode_records);
BENCHMARK(BM_SubStateEncode_libprotobuf);
BENCHMARK(BM_SubStateDecode_records);
BENCHMARK(BM_SubStateDecode_libprotobuf);
BENCHMARK(BM_RaftBatch64Encode_records);
BENCHMARK(BM_RaftBatch64Encode_libprotobuf);
BENCHMARK(BM_RaftBatch64Decode_records);
BENCHMARK(BM_RaftBatch64Decode_libprotobuf);

}  // namespace

BENCHMARK_MAIN();
