#include "bare_server.h"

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
#include "protobuf/torvan_go.h"

namespace torvan::bench {

namespace {

namespace pb = torvan::protobuf;
namespace pg = torvan::protobuf::grpc;
using BB = ::grpc::ByteBuffer;

template <class T>
BB Encode(const T& rec) {
  return pg::EncodeBuffer(pg::Message::Borrow(&rec));
}
template <class T>
T Decode(const BB& b) {
  T rec;
  (void)pg::DecodeBuffer(b, pg::Message::Borrow(&rec));
  return rec;
}

struct Call;
enum Op { kNew, kRead, kWrite, kFinish, kDone };
struct Tag {
  Call* c;
  Op op;
};

struct Call {
  ::grpc::GenericServerContext ctx;
  ::grpc::GenericServerAsyncReaderWriter rw{&ctx};
  std::string method;
  BB in;
  std::deque<BB> out;
  BB cur;
  bool reading = false, writing = false, finish_due = false, finishing = false, done = false;
  ::grpc::Status status;
  Tag tnew{this, kNew}, tread{this, kRead}, twrite{this, kWrite}, tfinish{this, kFinish}, tdone{this, kDone};
  std::string channel, group, request_id;  // a subscription's, a waiting request's
};

// Everything runs on the one thread that polls the queue.
class Bare {
 public:
  explicit Bare(int port) {
    ::grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), ::grpc::InsecureServerCredentials());
    b.RegisterAsyncGenericService(&svc_);
    b.SetMaxReceiveMessageSize(-1);
    cq_ = b.AddCompletionQueue();
    server_ = b.BuildAndStart();
  }

  void Run() {
    for (int i = 0; i < 64; ++i) Accept();
    void* t;
    bool ok;
    while (cq_->Next(&t, &ok)) {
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
    c->ctx.AsyncNotifyWhenDone(&c->tdone);
    svc_.RequestCall(&c->ctx, &c->rw, cq_.get(), cq_.get(), &c->tnew);
  }
  void Read(Call* c) {
    c->reading = true;
    c->rw.Read(&c->in, &c->tread);
  }
  void Send(Call* c, BB b) {
    if (c->done || c->finish_due) return;
    c->out.push_back(std::move(b));
    Pump(c);
  }
  void Finish(Call* c, ::grpc::Status st) {
    if (c->finish_due) return;
    c->finish_due = true;
    c->status = std::move(st);
    Pump(c);
  }
  void Reply(Call* c, BB b) {
    c->out.push_back(std::move(b));
    Finish(c, ::grpc::Status::OK);
  }
  void Pump(Call* c) {
    if (c->writing || c->finishing || c->done) return;
    if (!c->out.empty()) {
      c->cur = std::move(c->out.front());
      c->out.pop_front();
      c->writing = true;
      c->rw.Write(c->cur, &c->twrite);
      return;
    }
    if (c->finish_due && !c->finishing) {
      c->finishing = true;
      c->rw.Finish(c->status, &c->tfinish);
      c->finish_due = false;
      c->status = ::grpc::Status::OK;
      c->out.clear();
    }
  }
  void MaybeFree(Call* c) {
    if (c->done && !c->reading && !c->writing && !c->finishing && c->method.size() > 0) delete c;
  }

  void OnHalfClose(Call* c) {
    // A client's sending side ended; subscriptions stay until cancelled.
    if (c->method == "/torvan.torvan/SendEventsStream") Finish(c, ::grpc::Status::OK);
  }

  void OnRequest(Call* c) {
    const std::string& m = c->method;
    if (m == "/torvan.torvan/SendEventsStream" || m == "/torvan.torvan/SendEvent") {
      auto ev = Decode<pb::Event>(c->in);
      Publish(ev);
      pb::Result r;
      r.EventID = ev.EventID;
      r.Sent = true;
      if (m == "/torvan.torvan/SendEvent") return Reply(c, Encode(r));
      if (ev.Store) Send(c, Encode(r));
      return Read(c);
    }
    if (m == "/torvan.torvan/SubscribeToEvents" || m == "/torvan.torvan/SubscribeToRequests") {
      auto s = Decode<pb::Subscribe>(c->in);
      c->channel = s.Channel;
      c->group = s.Group;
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
      c->request_id = req.RequestID;
      waiting_[req.RequestID] = c;
      req.ReplyChannel = req.RequestID;
      return Send(r, Encode(req));
    }
    if (m == "/torvan.torvan/SendResponse") {
      auto res = Decode<pb::Response>(c->in);
      auto it = waiting_.find(res.RequestID);
      if (it != waiting_.end()) {
        Call* asker = it->second;
        waiting_.erase(it);
        asker->request_id.clear();
        Reply(asker, Encode(res));
      }
      return Reply(c, Encode(pb::Empty()));
    }
    if (m == "/torvan.torvan/SendQueueMessage") {
      auto q = Decode<pb::QueueMessage>(c->in);
      pb::SendQueueMessageResult r;
      r.MessageID = q.MessageID;
      r.SentAt = 1;
      return Reply(c, Encode(r));
    }
    if (m == "/torvan.torvan/Ping") return Reply(c, Encode(pb::PingResult()));
    Finish(c, ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "not in the bare server"));
  }

  // The subscribers of a channel's group (the empty group: every member
  // gets each event), or the responders of a channel, in turn.
  struct Group {
    std::vector<Call*> members;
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
    for (auto it = lo; it != events_.end() && it->first.compare(0, ev.Channel.size() + 1, ev.Channel + '\0') == 0;
         ++it) {
      auto& g = it->second;
      if (g.members.empty()) continue;
      if (it->first.size() == ev.Channel.size() + 1) {
        for (Call* c : g.members) Send(c, wire);
      } else {
        Send(g.members[g.next++ % g.members.size()], wire);
      }
    }
  }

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
  }

  ::grpc::AsyncGenericService svc_;
  std::unique_ptr<::grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<::grpc::Server> server_;
  std::map<std::string, Group> events_;      // channel '\0' group
  std::map<std::string, Group> responders_;  // channel
  std::map<std::string, Call*> waiting_;     // request id: the asker
};

}  // namespace

void RunBareServer(int port) {
  Bare b(port);
  b.Run();
}

}  // namespace torvan::bench
