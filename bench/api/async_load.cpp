/*
 * Keeps calls running against a grpc server from their completion handlers, and measures the CPU
 * that the load itself costs. A constructor or Start begins the first operations; after that a
 * handler counts its result and begins the next one, and a chain ends when its handler begins
 * nothing. The polling thread learns of progress through atomics. For the CPU cost, SnapThreads is
 * called before and after a run and LoadBetween subtracts the two.
 */
#include "async_load.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/timer.h"
#include "protobuf/grpc/serialization.h"
#include "protobuf/torvan_go.h"

namespace torvan::bench {

namespace pb = torvan::protobuf;
namespace pg = torvan::protobuf::grpc;

StreamReader::StreamReader(::grpc::GenericStub& stub, const std::string& method, BB request, OnMsg on_msg)
    : req_(std::move(request)), on_msg_(std::move(on_msg)) {
  stub.PrepareBidiStreamingCall(&ctx_, method, ::grpc::StubOptions(), this);
  // Operations begun before StartCall are held until it, so the request, the half-close and the
  // first read are in place when the call opens.
  StartWriteLast(&req_, ::grpc::WriteOptions());
  StartRead(&in_);
  StartCall();
}

void StreamReader::OnReadDone(bool ok) {
  if (!ok) return;
  // The callback sees in_ itself, which the next StartRead fills again, so it must copy what it
  // wants to keep.
  if (on_msg_) on_msg_(in_);
  got.fetch_add(1, std::memory_order_relaxed);
  StartRead(&in_);
}

EventsWriter::EventsWriter(::grpc::GenericStub& stub) {
  stub.PrepareBidiStreamingCall(&ctx_, "/torvan.torvan/SendEventsStream", ::grpc::StubOptions(), this);
  // The read in flight holds the call open between runs.
  StartRead(&in_);
  StartCall();
}

void EventsWriter::Write(const BB* item, int64_t n) {
  if (n <= 0) return;
  item_ = item;
  // Set before the first write, because that write's completion may count it down on a grpc thread
  // before WriteNext returns.
  remaining_.store(n);
  WriteNext(n);
}

// Only every 16th write and the last flush: the ones between go out with
// them, so that a write's completion does not wait for its own flush.
void EventsWriter::WriteNext(int64_t left) {
  ::grpc::WriteOptions o;
  // With n = 40, the writes at left 33, 17 and 1 go without the hint and push out those buffered
  // before them.
  if (left > 1 && left % 16 != 1) o.set_buffer_hint();
  StartWrite(item_, o);
}

void EventsWriter::OnWriteDone(bool ok) {
  if (!ok) {
    // A failed write drops the rest of the run, and Idle() turns true so that a poller does not
    // wait forever.
    remaining_.store(0);
    return;
  }
  if (const int64_t left = remaining_.fetch_sub(1) - 1; left > 0) WriteNext(left);
}

void EventsWriter::OnReadDone(bool ok) {
  if (!ok) return;
  pb::Result r;
  // An answer that does not decode still counts in results, but not in sent_true.
  if (!pg::DecodeBuffer(in_, pg::Message::Borrow(&r)) && r.Sent) sent_true.fetch_add(1, std::memory_order_relaxed);
  results.fetch_add(1, std::memory_order_relaxed);
  StartRead(&in_);
}

struct UnaryLoad::Call {
  ::grpc::ClientContext ctx;
  BB req, resp;
  int64_t i = 0;
  Clock::time_point t0;
};

UnaryLoad::UnaryLoad(std::vector<::grpc::GenericStub*> stubs, std::string method, int inflight, int64_t total,
                     Clock::time_point until, Make make, Done done)
    : stubs_(std::move(stubs)),
      method_(std::move(method)),
      inflight_(inflight),
      total_(total),
      until_(until),
      make_(std::move(make)),
      done_(std::move(done)) {}

UnaryLoad::~UnaryLoad() {
  stopped_.store(true);
  WaitFinished();
}

void UnaryLoad::WaitFinished() const {
  while (!Finished()) base::SleepFor(std::chrono::milliseconds(1));
}

void UnaryLoad::Start() {
  // Counted as active before any can finish, so that Finished() is not
  // true between two of these starts.
  active_.fetch_add(inflight_);
  for (int k = 0; k < inflight_; ++k) Next();
}

// Requires: the caller counted this call as active.
void UnaryLoad::Next() {
  const int64_t i = issued_.fetch_add(1);
  if (stopped_.load() || i >= total_ || Clock::now() >= until_) {
    stopped_.store(true);
    // A chain's last touch of this object: once stopped_ is set and this count is 0, a waiting
    // destructor may go on.
    active_.fetch_sub(1);
    return;
  }
  auto* c = new Call();
  c->i = i;
  c->req = make_(i);
  c->t0 = Clock::now();
  auto* stub = stubs_[static_cast<size_t>(i) % stubs_.size()];
  stub->UnaryCall(&c->ctx, method_, ::grpc::StubOptions(), &c->req, &c->resp, [this, c](::grpc::Status st) {
    const auto rtt = Clock::now() - c->t0;
    (st.ok() ? ok : failed).fetch_add(1, std::memory_order_relaxed);
    if (done_) done_(c->i, st, c->resp, rtt);
    delete c;
    Next();
  });
}

std::optional<double> StatCpuSecs(const std::string& path, std::string* name) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The name may itself hold spaces or parentheses, hence the last ')'. Skipping two characters
  // from it lands on field 3. An unreadable file leaves the string empty and fails the check
  // below.
  const auto l = all.find('('), r = all.rfind(')');
  if (l == std::string::npos || r == std::string::npos || r + 2 > all.size()) return std::nullopt;
  // Fields 14 and 15, counted from the pid, are the user and system ticks.
  std::istringstream ss(all.substr(r + 2));
  std::string f;
  long ut = 0, st = 0;
  for (int i = 3; i <= 15 && ss >> f; ++i) {
    if (i == 14) ut = std::atol(f.c_str());
    if (i == 15) st = std::atol(f.c_str());
  }
  if (name) *name = all.substr(l + 1, r - l - 1);
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

ThreadTimes SnapThreads() {
  ThreadTimes out;
  out.at = Clock::now();
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    if (auto secs = StatCpuSecs(e.path() / "stat", &name))
      out.by_tid[std::atol(e.path().filename().c_str())] = {std::move(name), *secs};
  }
  return out;
}

LoadCpu LoadBetween(const ThreadTimes& a, const ThreadTimes& b) {
  LoadCpu out;
  const double wall = std::chrono::duration<double>(b.at - a.at).count();
  if (wall <= 0) return out;
  for (auto& [tid, v] : b.by_tid) {
    auto it = a.by_tid.find(tid);
    // A thread born between the snapshots counts from 0; one gone by the second is left out. Going
    // from 1.0 to 2.7 s over 2 s of wall time is a share of 0.85, which sets limited.
    const double used = v.second - (it == a.by_tid.end() ? 0.0 : it->second.second);
    const double share = used / wall;
    out.cores += share;
    if (share > out.busiest) {
      out.busiest = share;
      out.busiest_name = v.first;
    }
  }
  out.limited = out.busiest >= 0.8;
  return out;
}

std::string LoadCpu::Text() const {
  char buf[160];
  std::snprintf(buf, sizeof buf, "load %.2f cores, busiest thread %s %.0f%%%s", cores, busiest_name.c_str(),
                busiest * 100, limited ? "  LOAD-LIMITED (a load thread >= 80% of a core)" : "");
  return buf;
}

}  // namespace torvan::bench
