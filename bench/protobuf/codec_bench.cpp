// Encode and decode of an Event with a 1 KiB body and of a QueueMessage with
// attributes and policy: the records' own codec beside the protoc-generated
// classes of the same schema. Pairs of runs share a name apart from the suffix
// /records or /libprotobuf.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "protobuf/torvan_go.h"
#include "torvan_go.pb.h"

namespace {

namespace rec = torvan::protobuf;

// All values are fixed, so the encoded size is the same from run to run. The body of 1024 bytes
// makes up most of the message.
rec::Event MakeEvent() {
  rec::Event e;
  e.EventID = "X9fR2kq8LmPzT4vW7yBn0c";
  e.ClientID = "client-producer-01";
  e.Channel = "orders.created";
  e.Metadata = "content-type=application/json";
  e.Body = std::string(1024, 'b');
  e.Store = true;
  e.Tags = {{"region", "eu-west-1"}, {"tenant", "acme"}};
  return e;
}

// The times agree with the policy: ExpirationAt lies 3600 s after Timestamp, as ExpirationSeconds
// says, and DelayedTo lies 60 s after it, as DelaySeconds says, all counted in nanoseconds.
rec::QueueMessage MakeQueueMessage() {
  rec::QueueMessage m;
  m.MessageID = "Qm7TzP1xK0vR9sW3aB5nYe";
  m.ClientID = "client-sender-07";
  m.Channel = "billing.invoices";
  m.Metadata = "invoice";
  m.Body = std::string(128, 'q');
  m.Tags = {{"priority", "high"}, {"source", "erp"}};
  // Attributes and Policy hold nothing until emplace creates them; the references then fill the
  // stored objects in place.
  auto& a = m.Attributes.emplace();
  a.Timestamp = 1765768800123456789;
  a.Sequence = 918273;
  a.ReceiveCount = 2;
  a.ReRouted = true;
  a.ReRoutedFromQueue = "billing.pending";
  a.ExpirationAt = 1765772400123456789;
  a.DelayedTo = 1765768860123456789;
  auto& p = m.Policy.emplace();
  p.ExpirationSeconds = 3600;
  p.DelaySeconds = 60;
  p.MaxReceiveCount = 5;
  p.MaxReceiveQueue = "billing.dead";
  return m;
}

// The output string is created inside the loop, so its allocation and release are timed, as they
// are in EncodeLibprotobuf.
template <class R>
void EncodeRecords(benchmark::State& state, const R& r) {
  for (auto _ : state) {
    std::string out = r.Marshal();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(r.Size()));
}

// Each pass decodes into a new record. Reusing one would let strings and containers keep their
// capacity and hide the allocation cost that a first decode pays.
template <class R>
void DecodeRecords(benchmark::State& state, const std::string& in) {
  for (auto _ : state) {
    R r;
    auto err = r.Unmarshal(in);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

// The message is filled once, before timing, from the records' own encoding, so both codecs encode
// the same content. The byte count can use wire.size() because main has checked that the generated
// class computes the same size.
template <class P>
void EncodeLibprotobuf(benchmark::State& state, const std::string& wire) {
  P p;
  p.ParseFromString(wire);
  for (auto _ : state) {
    std::string out = p.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

// As in DecodeRecords, construction and destruction of the message fall inside the timed loop.
template <class P>
void DecodeLibprotobuf(benchmark::State& state, const std::string& in) {
  for (auto _ : state) {
    P p;
    bool ok = p.ParseFromString(in);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

// These four are initialized in the order written, before main starts. The wire strings must stay
// below the objects they are encoded from, or Marshal would run on an object not yet constructed.
const rec::Event kEvent = MakeEvent();
const rec::QueueMessage kQueueMessage = MakeQueueMessage();
const std::string kEventWire = kEvent.Marshal();
const std::string kQueueMessageWire = kQueueMessage.Marshal();

void BM_EventEncode_records(benchmark::State& s) { EncodeRecords(s, kEvent); }
// The generated type has to be named explicitly, since it can't be deduced from the wire string.
// torvan::Event is the generated class and rec::Event the record.
void BM_EventEncode_libprotobuf(benchmark::State& s) { EncodeLibprotobuf<torvan::Event>(s, kEventWire); }
void BM_EventDecode_records(benchmark::State& s) { DecodeRecords<rec::Event>(s, kEventWire); }
void BM_EventDecode_libprotobuf(benchmark::State& s) { DecodeLibprotobuf<torvan::Event>(s, kEventWire); }
void BM_QueueMessageEncode_records(benchmark::State& s) { EncodeRecords(s, kQueueMessage); }
void BM_QueueMessageEncode_libprotobuf(benchmark::State& s) {
  EncodeLibprotobuf<torvan::QueueMessage>(s, kQueueMessageWire);
}
void BM_QueueMessageDecode_records(benchmark::State& s) { DecodeRecords<rec::QueueMessage>(s, kQueueMessageWire); }
void BM_QueueMessageDecode_libprotobuf(benchmark::State& s) {
  DecodeLibprotobuf<torvan::QueueMessage>(s, kQueueMessageWire);
}

BENCHMARK(BM_EventEncode_records);
BENCHMARK(BM_EventEncode_libprotobuf);
BENCHMARK(BM_EventDecode_records);
BENCHMARK(BM_EventDecode_libprotobuf);
BENCHMARK(BM_QueueMessageEncode_records);
BENCHMARK(BM_QueueMessageEncode_libprotobuf);
BENCHMARK(BM_QueueMessageDecode_records);
BENCHMARK(BM_QueueMessageDecode_libprotobuf);

}  // namespace

// A hand-written main takes the place of BENCHMARK_MAIN so that the check can run first. If either
// message fails to parse, or its recomputed size differs from the records' encoding, the program
// exits with 1 before any benchmark starts.
int main(int argc, char** argv) {
  // Both codecs must agree on what they measure.
  torvan::Event e;
  torvan::QueueMessage q;
  if (!e.ParseFromString(kEventWire) || e.ByteSizeLong() != kEventWire.size() ||
      !q.ParseFromString(kQueueMessageWire) || q.ByteSizeLong() != kQueueMessageWire.size()) {
    std::fprintf(stderr, "the generated classes read the records' encodings differently\n");
    return 1;
  }
  // Goes to stderr, so that the benchmark report on stdout stays parseable, for example as JSON.
  std::fprintf(stderr, "encoded sizes: Event %zu bytes, QueueMessage %zu bytes\n", kEventWire.size(),
               kQueueMessageWire.size());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
