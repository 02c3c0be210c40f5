// The load side of the API benchmarks: grpc++ callback reactors on the
// generic stub, so that nothing in the load waits on a call. Streams are
// reactors whose next read or write starts from the completion of the last;
// unary calls are kept many in flight, the next one started from the
// completion of each. Completions run on grpc's own threads; the program's
// thread only starts runs and polls their counters.
//
// Every counter is an atomic, safe to read from any thread. A reactor is
// destroyed only after its `done` is set (Cancel, then wait for it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

namespace torvan::bench {

using BB = ::grpc::ByteBuffer;
using Clock = std::chrono::steady_clock;

// A call with one request and a stream of answers (SubscribeToEvents,
// SubscribeToRequests): counts what arrives and hands each message to
// on_msg, on a grpc thread, before the next read starts.
class StreamReader final : public ::grpc::ClientBidiReactor<BB, BB> {
 public:
  using OnMsg = std::function<void(const BB&)>;
  StreamReader(::grpc::GenericStub& stub, const std::string& method, BB request, OnMsg on_msg = nullptr);
  void Cancel() { ctx_.TryCancel(); }
  bool Done() const { return done_.load(); }

  std::atomic<int64_t> got{0};

  void OnReadDone(bool ok) override;
  void OnDone(const ::grpc::Status&) override { done_.store(true); }

 private:
  ::grpc::ClientContext ctx_;
  BB req_, in_;
  OnMsg on_msg_;
  std::atomic<bool> done_{false};
};

// A SendEventsStream: Write(item, n) sends n copies of an event, each write
// started when the last completed; every answer is counted, and those
// answering Sent:true apart.
class EventsWriter final : public ::grpc::ClientBidiReactor<BB, BB> {
 public:
  explicit EventsWriter(::grpc::GenericStub& stub);
  // Requires: Idle(). The item lives until Idle() again.
  void Write(const BB* item, int64_t n);
  bool Idle() const { return remaining_.load() == 0; }
  void Cancel() { ctx_.TryCancel(); }
  bool Done() const { return done_.load(); }

  std::atomic<int64_t> results{0}, sent_true{0};

  void OnWriteDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnDone(const ::grpc::Status&) override { done_.store(true); }

 private:
  void WriteNext(int64_t left);
  ::grpc::ClientContext ctx_;
  BB in_;
  const BB* item_ = nullptr;
  std::atomic<int64_t> remaining_{0};
  std::atomic<bool> done_{false};
};

// Unary calls of one method, `inflight` of them at once spread over the
// stubs, until `total` were started or `until` passed. make(i) gives the
// i-th request; done(i, status, response, round trip) runs on a grpc thread
// when it is answered, before the next call starts.
class UnaryLoad {
 public:
  using Make = std::function<BB(int64_t)>;
  using Done = std::function<void(int64_t, const ::grpc::Status&, const BB&, Clock::duration)>;
  UnaryLoad(std::vector<::grpc::GenericStub*> stubs, std::string method, int inflight, int64_t total,
            Clock::time_point until, Make make, Done done);
  ~UnaryLoad();  // waits for the calls in flight
  void Start();
  // No call starts after this; those in flight finish.
  void Stop() { stopped_.store(true); }
  // Every started call was answered and no more will start.
  bool Finished() const { return stopped_.load() && active_.load() == 0; }
  void WaitFinished() const;
  std::atomic<int64_t> ok{0}, failed{0};

 private:
  struct Call;
  void Next();
  std::vector<::grpc::GenericStub*> stubs_;
  std::string method_;
  int inflight_;
  int64_t total_;
  Clock::time_point until_;
  Make make_;
  Done done_;
  std::atomic<int64_t> issued_{0};
  std::atomic<int> active_{0};
  std::atomic<bool> stopped_{false};
};

// The user and system CPU seconds in a /proc stat file (a process's or a
// thread's), and the name between its parentheses; nullopt when the file
// cannot be read or parsed.
std::optional<double> StatCpuSecs(const std::string& path, std::string* name = nullptr);

// CPU seconds of each of this process's threads.
struct ThreadTimes {
  std::map<long, std::pair<std::string, double>> by_tid;  // tid: name, seconds
  Clock::time_point at;
};
ThreadTimes SnapThreads();

// The load's own CPU between two snapshots: its total in cores, and the
// busiest threads. `limited` is set when a thread used >= 80 % of a core,
// that is when the load may have been the limit of the run.
struct LoadCpu {
  double cores = 0, busiest = 0;  // busiest: the share of a core of the busiest thread
  std::string busiest_name;
  bool limited = false;
  std::string Text() const;
};
LoadCpu LoadBetween(const ThreadTimes& a, const ThreadTimes& b);

}  // namespace torvan::bench
