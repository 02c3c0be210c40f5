/*
 * Serves a small in-memory message broker over generic async grpc: events, requests with
 * responses, and queues. Run takes tags from one completion queue; a finished read leads to
 * OnRequest, which picks the work by method name, and answers leave through the call's own out
 * queue, drained by Pump. Work that must be stored goes to batch_ through Append and its answer to
 * later_ through Later, and Flush writes the batch before it releases those answers. Several
 * indexes hold plain Call pointers, so Forget has to clear them before MaybeFree deletes a call.
 */
#include "bare_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "protobuf/grpc/serialization.h"
#include "records.h"
#include "protobuf/torvan_go.h"

namespace torvan::bench {

namespace {

namespace pb = torvan::protobuf;
namespace pg = torvan::protobuf::grpc;
using BB = ::grpc::ByteBuffer;


struct Call;
enum Op { kNew, kRead, kWrite, kFinish, kDone };
// The completion queue hands back just a pointer, so this says which call and which operation
// completed. Tags live inside their Call, which therefore must neither move nor be freed while one
// of its operations is in flight.
struct Tag {
  Call* c;
  Op op;
};

struct Call {
  ~Call() = default;
  ::grpc::GenericServerContext ctx;
  ::grpc::GenericServerAsyncReaderWriter rw{&ctx};
  std::string method;
  BB in;
  std::deque<BB> out;
  BB cur;
  // reading, writing and finishing are true while that operation's tag is still to come from the
  // queue. finish_due means that a status is set but not yet handed to grpc; done means that the
  // call is over and nothing more can be sent.
  bool reading = false, writing = false, finish_due = false, finishing = false, done = false;
  ::grpc::Status status;
  Tag tnew{this, kNew}, tread{this, kRead}, twrite{this, kWrite}, tfinish{this, kFinish}, tdone{this, kDone};
  std::string channel, group, request_id;  // a subscription's, a waiting request's
  // While this is above 0, later_ or pulls_ still points to the call, and MaybeFree keeps it.
  int pending = 0;  // answers that wait for the next append, or a pull waiting for messages
  bool finish_when_answered = false;  // a sender that half-closed with answers pending
};

using SysClock = std::chrono::system_clock;
using Clock = std::chrono::steady_clock;
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SysClock::now().time_since_epoch()).count();
}

// Everything runs on the one thread that polls the queue.
class Bare {
 public:
  explicit Bare(int port) {
    ::grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), ::grpc::InsecureServerCredentials());
    b.RegisterAsyncGenericService(&svc_);
    // -1 lifts grpc's limit on the size of a received message.
    b.SetMaxReceiveMessageSize(-1);
    cq_ = b.AddCompletionQueue();
    server_ = b.BuildAndStart();
    // O_APPEND puts new records behind those of earlier runs. Nothing reads the file back, so
    // queues start empty.
    fd_ = ::open("bare-store.dat", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      std::perror("bare-store.dat");
      std::exit(1);
    }
  }

  void Run() {
    // Each accepted call starts a replacement under kNew, so 64 accepts stay open for calls that
    // arrive together.
    for (int i = 0; i < 64; ++i) Accept();
    void* t;
    bool ok;
    for (;;) {
      // A batch of appends is written once nothing else is ready (with one
      // waiting, the queue is only asked for what is ready already), or once
      // it waited 50 us: a queue that never runs dry must not hold its
      // answers back. Then the answers.
      if (!batch_.empty() && Clock::now() - batch_since_ > std::chrono::microseconds(50)) Flush();
      // A deadline of now turns AsyncNext into a poll. With no batch, the wait lasts until the
      // nearest pull runs out, at most a second.
      const auto deadline = !batch_.empty() ? SysClock::now() : NextPullDeadline();
      const auto st = cq_->AsyncNext(&t, &ok, deadline);
      if (st == ::grpc::CompletionQueue::SHUTDOWN) break;
      if (st == ::grpc::CompletionQueue::TIMEOUT) {
        Flush();
        // An expired pull that took messages appends a record, which makes batch_ non-empty again;
        // a later pass of the loop writes it and answers the pull.
        ExpirePulls();
        continue;
      }
      auto* tag = static_cast<Tag*>(t);
      Call* c = tag->c;
      switch (tag->op) {
        case kNew:
          Accept();
          if (!ok) break;
          c->method = c->ctx.method();
          Read(c);
          break;
        case kRead:
          c->reading = false;
          if (ok)
            OnRequest(c);
          else
            OnHalfClose(c);
          break;
        case kWrite:
          c->writing = false;
          // After a failed write the call is dead, so nothing more is started and kDone brings the
          // cleanup.
          if (ok) Pump(c);
          break;
        case kFinish:
          c->finishing = false;
          break;
        case kDone:
          c->done = true;
          Forget(c);
          break;
      }
      MaybeFree(c);
    }
  }

 private:
  void Accept() {
    auto* c = new Call();
    // grpc requires this before the call is requested. The kDone tag it sets up is how the loop
    // learns of a cancelled call.
    c->ctx.AsyncNotifyWhenDone(&c->tdone);
    svc_.RequestCall(&c->ctx, &c->rw, cq_.get(), cq_.get(), &c->tnew);
  }
  void Read(Call* c) {
    c->reading = true;
    // Each read fills the same buffer, so OnRequest decodes a message before it starts the next
    // read.
    c->rw.Read(&c->in, &c->tread);
  }
  void Send(Call* c, BB b) {
    if (c->done || c->finish_due) return;
    c->out.push_back(std::move(b));
    Pump(c);
  }
  void Finish(Call* c, ::grpc::Status st) {
    // While one finish waits, a second is ignored and the earlier status stands. Messages already
    // in out are still sent first, since Pump leaves the status for last.
    if (c->finish_due) return;
    c->finish_due = true;
    c->status = std::move(st);
    Pump(c);
  }
  void Reply(Call* c, BB b) {
    // Pushed directly rather than through Send, which would start a plain write at once. This way
    // finish_due is already set when Pump runs, and answer and status can go out together.
    c->out.push_back(std::move(b));
    Finish(c, ::grpc::Status::OK);
  }
  void Pump(Call* c) {
    // grpc allows one write in flight per call. The kWrite completion calls Pump again, so what is
    // queued meanwhile is not lost.
    if (c->writing || c->finishing || c->done) return;
    if (c->out.size() == 1 && c->finish_due) {
      // The last message and the status in one batch, as a unary answer.
      c->cur = std::move(c->out.front());
      c->out.clear();
      c->finishing = true;
      c->finish_due = false;
      c->rw.WriteAndFinish(c->cur, ::grpc::WriteOptions(), c->status, &c->tfinish);
      c->status = ::grpc::Status::OK;
      return;
    }
    if (!c->out.empty()) {
      c->cur = std::move(c->out.front());
      c->out.pop_front();
      c->writing = true;
      // More behind it: it goes out with them, one flush for the lot.
      ::grpc::WriteOptions o;
      // With three messages queued and no finish due, the first two carry the hint and the third
      // flushes them all.
      if (!c->out.empty()) o.set_buffer_hint();
      c->rw.Write(c->cur, o, &c->twrite);
      return;
    }
    // Reached with out empty: a status alone, as for an error or a sender's stream whose answers
    // have all gone out.
    if (c->finish_due && !c->finishing) {
      c->finishing = true;
      c->rw.Finish(c->status, &c->tfinish);
      c->finish_due = false;
      c->status = ::grpc::Status::OK;
      c->out.clear();
    }
  }
  void MaybeFree(Call* c) {
    // Tags in flight and entries in later_ or pulls_ point to the call, so all must be gone first.
    // The method is empty until a call has been accepted, which keeps unaccepted ones out.
    if (c->done && !c->reading && !c->writing && !c->finishing && c->pending == 0 && c->method.size() > 0) delete c;
  }

  void OnHalfClose(Call* c) {
    // A client's sending side ended; subscriptions stay until cancelled.
    // A sender's stream ends once its stored events are answered.
    if (c->method != "/torvan.torvan/SendEventsStream") return;
    if (c->pending > 0)
      c->finish_when_answered = true;
    else
      Finish(c, ::grpc::Status::OK);
  }

  void OnRequest(Call* c) {
    const std::string& m = c->method;
    if (m == "/torvan.torvan/SendEventsStream" || m == "/torvan.torvan/SendEvent") {
      auto ev = Decode<pb::Event>(c->in);
      const bool unary = m == "/torvan.torvan/SendEvent";
      pb::Result r;
      // The sender's own ID is kept; an empty one is replaced, and the answer reports the ID in
      // use.
      r.EventID = ev.EventID.empty() ? NextID() : ev.EventID;
      r.Sent = true;
      if (ev.Store) {
        // Stored, then answered: the answer waits for the batch's write.
        ev.EventID = r.EventID;
        Append('E', Encode(ev));
        Later(c, Encode(r), unary);
        // Reads on without waiting for the write, so one stream can have many events in a batch.
        // That is why pending is a count and not a flag.
        if (!unary) Read(c);
        return;
      }
      Publish(ev);
      if (unary) return Reply(c, Encode(r));
      return Read(c);
    }
    if (m == "/torvan.torvan/SubscribeToEvents" || m == "/torvan.torvan/SubscribeToRequests") {
      auto s = Decode<pb::Subscribe>(c->in);
      c->channel = s.Channel;
      c->group = s.Group;
      // Event subscribers are indexed by channel and group, responders by channel alone: all
      // responders of a channel share one rotation, whatever their group.
      if (m == "/torvan.torvan/SubscribeToEvents")
        events_[c->channel + '\0' + c->group].members.push_back(c);
      else
        responders_[c->channel].members.push_back(c);
      return Read(c);  // learns of the half-close; the call stays
    }
    if (m == "/torvan.torvan/SendRequest") {
      auto req = Decode<pb::Request>(c->in);
      auto it = responders_.find(req.Channel);
      if (it == responders_.end() || it->second.members.empty())
        return Finish(c, ::grpc::Status(::grpc::StatusCode::INTERNAL, "Error 301: no responder"));
      auto& g = it->second;
      Call* r = g.members[g.next++ % g.members.size()];
      // Remembered so that Forget can remove the waiting_ entry if the asker leaves before its
      // response comes.
      c->request_id = req.RequestID;
      waiting_[req.RequestID] = c;
      // Filled in for the responder; the way back is found by RequestID, not by this field.
      req.ReplyChannel = req.RequestID;
      return Send(r, Encode(req));
    }
    if (m == "/torvan.torvan/SendResponse") {
      auto res = Decode<pb::Response>(c->in);
      auto it = waiting_.find(res.RequestID);
      if (it != waiting_.end()) {
        Call* asker = it->second;
        waiting_.erase(it);
        // Cleared so that the asker's own end does not erase a newer entry under the same ID.
        asker->request_id.clear();
        Reply(asker, Encode(res));
      }
      // A response that nobody waits for is dropped, but its sender is still answered.
      return Reply(c, Encode(pb::Empty()));
    }
    if (m == "/torvan.torvan/SendQueueMessage") {
      auto q = Decode<pb::QueueMessage>(c->in);
      if (q.MessageID.empty()) q.MessageID = NextID();
      pb::QueueMessageAttributes a;
      a.Timestamp = NowNs();
      a.Sequence = ++queue_seq_;
      q.Attributes = a;
      pb::SendQueueMessageResult r;
      r.MessageID = q.MessageID;
      r.SentAt = a.Timestamp;
      // Before Enqueue, which may complete a waiting pull and append its 'A' record: the message's
      // own record has to come first. Encoding also has to precede the move of q.
      Append('Q', Encode(q));
      Later(c, Encode(r), true);
      Enqueue(std::move(q));
      return;
    }
    if (m == "/torvan.torvan/ReceiveQueueMessages") return Pull(c, Decode<pb::ReceiveQueueMessagesRequest>(c->in));
    if (m == "/torvan.torvan/Ping") return Reply(c, Encode(pb::PingResult()));
    Finish(c, ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "not in the bare server"));
  }

  // Counts from 1 in each run, so the first is bare-1 and a restart begins again there.
  std::string NextID() { return "bare-" + std::to_string(++ids_); }

  // A record for the next write: its size, its kind, its bytes.
  void Append(char kind, const BB& rec) {
    std::vector<::grpc::Slice> slices;
    (void)rec.Dump(&slices);
    // The size covers the record's bytes only, in the machine's byte order. A record of 10 bytes
    // takes 4 + 1 + 10 = 15 in the batch.
    const uint32_t n = static_cast<uint32_t>(rec.Length());
    if (batch_.empty()) batch_since_ = Clock::now();
    batch_.append(reinterpret_cast<const char*>(&n), sizeof n);
    batch_.push_back(kind);
    for (auto& sl : slices) batch_.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  }
  // An answer sent once the records before it are written.
  void Later(Call* c, BB answer, bool last) {
    c->pending++;
    later_.push_back({c, std::move(answer), last});
  }
  void Flush() {
    if (batch_.empty()) return;
    const char* p = batch_.data();
    size_t left = batch_.size();
    bool failed = false;
    // write() may take only part of the batch, so the loop goes on from where it stopped, and a
    // signal just repeats the call. On any other error the whole batch counts as failed, and each
    // answer in it becomes an INTERNAL status.
    while (left > 0) {
      const ssize_t w = ::write(fd_, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = true;
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    batch_.clear();
    auto later = std::move(later_);
    later_.clear();
    for (auto& l : later) {
      // One entry, one count: a call with three answers here cannot be freed before its third.
      l.c->pending--;
      if (failed) {
        Finish(l.c, ::grpc::Status(::grpc::StatusCode::INTERNAL, "store write failed"));
      } else if (l.last) {
        Reply(l.c, std::move(l.answer));
      } else {
        Send(l.c, std::move(l.answer));
        // The stream's sender had already half-closed, so the last stored answer is also what ends
        // the call.
        if (l.c->pending == 0 && l.c->finish_when_answered) Finish(l.c, ::grpc::Status::OK);
      }
      MaybeFree(l.c);
    }
  }

  // ---- queues: kept messages, and pulls waiting for them

  struct WaitingPull {
    Call* c;
    pb::ReceiveQueueMessagesResponse resp;
    int32_t max;
    SysClock::time_point deadline;
    bool queued = false;  // in pulls_, counted in its call's pending
  };

  void Enqueue(pb::QueueMessage q) {
    auto& waiting = pulls_[q.Channel];
    if (!waiting.empty()) {
      // The oldest pull collects until it has its maximum or its deadline passes. With a maximum
      // of 3, two messages leave it in front and the third ends it.
      auto& w = waiting.front();
      Take(w.resp, std::move(q));
      if (w.resp.MessagesReceived >= w.max) {
        // Moved out before pop_front, which destroys the element that w refers to.
        auto done = std::move(w);
        waiting.pop_front();
        EndPull(std::move(done));
      }
      return;
    }
    kept_[q.Channel].push_back(std::move(q));
  }
  static void Take(pb::ReceiveQueueMessagesResponse& resp, pb::QueueMessage q) {
    if (q.Attributes) q.Attributes->ReceiveCount++;
    resp.Messages.push_back(std::move(q));
    resp.MessagesReceived++;
  }
  void Pull(Call* c, const pb::ReceiveQueueMessagesRequest& req) {
    pb::ReceiveQueueMessagesResponse resp;
    resp.RequestID = req.RequestID;
    resp.IsPeak = req.IsPeak;
    // An invalid pull is reported inside the response, while the call itself ends with status OK.
    if (req.MaxNumberOfMessages < 1 || req.WaitTimeSeconds < 0) {
      resp.IsError = true;
      resp.Error = "invalid pull";
      return Reply(c, Encode(resp));
    }
    auto& kept = kept_[req.Channel];
    // A peek copies messages and leaves them in the queue. It bypasses Take, so ReceiveCount does
    // not rise, and it answers at once even when there is nothing to show.
    if (req.IsPeak) {
      for (size_t i = 0; i < kept.size() && resp.MessagesReceived < req.MaxNumberOfMessages; ++i) {
        resp.Messages.push_back(kept[i]);
        resp.MessagesReceived++;
      }
      return Reply(c, Encode(resp));
    }
    while (!kept.empty() && resp.MessagesReceived < req.MaxNumberOfMessages) {
      Take(resp, std::move(kept.front()));
      kept.pop_front();
    }
    // A wait of 0 becomes one second. With a maximum of 10, 4 messages kept and a wait of 0, the
    // pull takes the 4 and waits up to a second for 6 more.
    WaitingPull w{c, std::move(resp), req.MaxNumberOfMessages,
                  SysClock::now() + std::chrono::seconds(req.WaitTimeSeconds == 0 ? 1 : req.WaitTimeSeconds)};
    if (w.resp.MessagesReceived >= w.max) return EndPull(std::move(w));
    // Forget looks up the waiting pull by this channel if the caller goes away.
    c->channel = req.Channel;
    c->pending++;
    w.queued = true;
    pulls_[req.Channel].push_back(std::move(w));
  }
  // Answers a pull; what it took is written before the answer.
  void EndPull(WaitingPull w) {
    // A pull filled at once was never put in pulls_ and never counted, so there is nothing to take
    // back.
    if (w.queued) w.c->pending--;
    if (w.resp.MessagesReceived == 0) {
      Reply(w.c, Encode(w.resp));
      return;
    }
    // The record lists the taken IDs, each closed by a newline: messages a and b give "a\nb\n". An
    // empty pull took nothing and was answered above without a record.
    std::string taken;
    for (auto& q : w.resp.Messages) taken += q.MessageID + '\n';
    pb::Result rec;
    rec.EventID = std::move(taken);
    Append('A', Encode(rec));
    Later(w.c, Encode(w.resp), true);
  }
  SysClock::time_point NextPullDeadline() const {
    auto at = SysClock::now() + std::chrono::seconds(1);
    for (auto& [ch, ws] : pulls_)
      for (auto& w : ws) at = std::min(at, w.deadline);
    return at;
  }
  void ExpirePulls() {
    const auto now = SysClock::now();
    for (auto& [ch, ws] : pulls_) {
      for (auto it = ws.begin(); it != ws.end();) {
        if (it->deadline <= now) {
          auto w = std::move(*it);
          // EndPull does not touch pulls_, so the iterator that erase returns stays good. The
          // call's pointer is saved first because w is moved away.
          it = ws.erase(it);
          Call* c = w.c;
          EndPull(std::move(w));
          MaybeFree(c);
        } else {
          ++it;
        }
      }
    }
  }

  // The subscribers of a channel's group (the empty group: every member
  // gets each event), or the responders of a channel, in turn.
  struct Group {
    std::vector<Call*> members;
    // Only ever grows; the modulo is taken at use, so the index stays in range after members
    // leave. With 3 members, a count of 4 picks member 1.
    size_t next = 0;
  };

  void Publish(const pb::Event& ev) {
    pb::EventReceive out;
    out.EventID = ev.EventID;
    out.Channel = ev.Channel;
    out.Metadata = ev.Metadata;
    out.Body = ev.Body;
    out.Tags = ev.Tags;
    const BB wire = Encode(out);
    // Every group of the channel (the empty group: each member).
    auto lo = events_.lower_bound(ev.Channel + '\0');
    // Keys that begin with the channel and '\0' lie next to each other in the map, so the scan
    // stops at the first that does not. The '\0' keeps channel "a" from matching "ab".
    for (auto it = lo; it != events_.end() && it->first.compare(0, ev.Channel.size() + 1, ev.Channel + '\0') == 0;
         ++it) {
      auto& g = it->second;
      if (g.members.empty()) continue;
      // A key with nothing after the '\0' belongs to the empty group.
      if (it->first.size() == ev.Channel.size() + 1) {
        for (Call* c : g.members) Send(c, wire);
      } else {
        Send(g.members[g.next++ % g.members.size()], wire);
      }
    }
  }

  // Runs once the call is over, before MaybeFree, so that no index keeps a pointer to it. Entries
  // in later_ stay; their pending count holds the call until Flush has gone through them.
  void Forget(Call* c) {
    auto drop = [c](std::map<std::string, Group>& idx) {
      auto it = idx.find(c->channel + '\0' + c->group);
      if (it == idx.end()) return;
      std::erase(it->second.members, c);
    };
    if (c->method == "/torvan.torvan/SubscribeToEvents") drop(events_);
    if (c->method == "/torvan.torvan/SubscribeToRequests") {
      auto it = responders_.find(c->channel);
      if (it != responders_.end()) std::erase(it->second.members, c);
    }
    if (!c->request_id.empty()) waiting_.erase(c->request_id);
    if (c->method == "/torvan.torvan/ReceiveQueueMessages") {
      auto it = pulls_.find(c->channel);
      if (it == pulls_.end()) return;
      for (auto w = it->second.begin(); w != it->second.end();) {
        if (w->c != c) {
          ++w;
          continue;
        }
        // A pull whose caller went away: what it took goes back, in front.
        auto& kept = kept_[c->channel];
        // Walked backwards because push_front reverses: for a taken before b, b goes in first and
        // then a, which restores the order. ReceiveCount keeps its increase.
        for (auto m = w->resp.Messages.rbegin(); m != w->resp.Messages.rend(); ++m) kept.push_front(std::move(*m));
        c->pending--;
        w = it->second.erase(w);
      }
    }
  }

  ::grpc::AsyncGenericService svc_;
  // Declared before server_ and so destroyed after it, as the server uses this queue.
  std::unique_ptr<::grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<::grpc::Server> server_;
  std::map<std::string, Group> events_;      // channel '\0' group
  std::map<std::string, Group> responders_;  // channel
  std::map<std::string, Call*> waiting_;     // request id: the asker
  std::map<std::string, std::deque<pb::QueueMessage>> kept_;  // queue: messages not yet received
  std::map<std::string, std::deque<WaitingPull>> pulls_;       // queue: pulls waiting for messages
  uint64_t queue_seq_ = 0, ids_ = 0;
  int fd_ = -1;
  std::string batch_;  // records for the next write
  Clock::time_point batch_since_;  // when its first record came
  struct Answer {
    Call* c;
    BB answer;
    bool last;  // the call's last message
  };
  std::vector<Answer> later_;  // answers after the next write
};

}  // namespace

// Blocks the calling thread in the loop until the queue reports shutdown; if the store file cannot
// be opened, the process exits with 1.
void RunBareServer(int port) {
  Bare b(port);
  b.Run();
}

}  // namespace torvan::bench
