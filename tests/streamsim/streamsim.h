// A stand-in stream server for the messaging client's stream tests: the
// client protocol (INFO with headers, PUB/HPUB, SUB with queues, UNSUB with
// a maximum, PING) with wildcard routing to MSG/HMSG, and the persistent
// stream API as JSON request/reply under a settable prefix, over in-memory
// streams on a settable clock. Test-only: it keeps everything in memory,
// judges only what the tests need, and answers a request nobody hears with
// the "no responders" status.
//
//   streamsim::Server s;                          // TCP on loopback and a pipe
//   auto nc = Connect(s.Url()) / over s.Pipe();
//   s.SetHook([](const streamsim::Request& r) { ... return streamsim::Answer::Drop(); });
//
// Safe for concurrent use: one lock guards the state; writes to a client are
// made outside it, one at a time per client and in the order of the state
// they show.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/go.h"
#include "base/clock.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "broker/pkg/pipe/pipe.h"

namespace streamsim {

namespace base = torvan::base;
namespace net = torvan::base::net;
using json = nlohmann::json;

// One PUB or HPUB a client sent.
struct Request {
  int client = 0;
  std::string subject;
  std::string reply;
  std::string hdr;  // the header block, empty without one
  std::string data;
  base::TimePoint at;
};

// What the hook makes of the server's answer to a request.
struct Answer {
  enum Kind { kPass, kDrop, kReplace } kind = kPass;
  std::string hdr;   // kReplace: header block (empty: none)
  std::string data;  // kReplace: payload
  base::Duration delay{0};
  static Answer Pass() { return {}; }
  static Answer Drop() { return {kDrop}; }
  static Answer Replace(std::string data, std::string hdr = {}) { return {kReplace, std::move(hdr), std::move(data)}; }
  static Answer Delay(base::Duration d) { return {kPass, {}, {}, d}; }
};
using Hook = std::function<Answer(const Request&)>;

struct StoredMsg {
  uint64_t seq = 0;
  std::string subject;
  std::string hdr;
  std::string data;
  int64_t time = 0;  // Unix nanoseconds
};

class Server {
 public:
  struct Options {
    std::string version = "2.9.0";
    std::string prefix = "$JS.API.";
    size_t pageSize = 256;
    int64_t maxPayload = 1 << 20;
  };
  Server();
  explicit Server(Options o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Url() const;  // "rivu://127.0.0.1:<port>"
  int Port() const;
  const std::shared_ptr<torvan::broker::pkg::pipe::Pipe>& Pipe() const { return pipe_; }

  // Settings; they apply to later connections (version) and requests.
  void SetVersion(std::string v);
  void SetPrefix(std::string p);
  void SetPageSize(size_t n);
  // Unix nanoseconds of "now" for stored messages and created times.
  void SetClock(std::function<int64_t()> now);
  void SetHook(Hook h);
  // Off: requests are not kept (benchmarks); on by default.
  void SetRecording(bool on);

  // Every PUB and HPUB received so far, in arrival order.
  std::vector<Request> Requests();
  // Those whose subject starts with `prefix`.
  std::vector<Request> RequestsFor(std::string_view prefix);
  // Waits (bounded) until n requests under `prefix` arrived.
  std::vector<Request> WaitRequests(std::string_view prefix, size_t n, base::Duration t = std::chrono::seconds(5));
  void ClearRequests();

  // Sends a message to every matching subscription, as a client publish
  // would; with `shown`, the MSG line names that subject instead.
  void Deliver(std::string_view subject, std::string_view reply, std::string_view hdr, std::string_view data,
               std::string_view shown = {});

  // Every SUB and UNSUB line clients sent (with CR LF), in arrival order.
  std::vector<std::string> ProtocolLines();
  // Waits (bounded) until a line starting with `prefix` arrived.
  bool WaitProtocolLine(std::string_view prefix, base::Duration t = std::chrono::seconds(5));
  // The last create request's consumer configuration, as sent.
  json LastConsumerConfig();
  // Push consumers: the next consumer sequence given out is skipped once.
  void SkipConsumerSeq(const std::string& stream, const std::string& consumer);
  // The next `times` consumer creates fail with this error and change nothing.
  void FailCreates(int errCode, std::string desc, int times = 1);
  // Closes every client connection; with refuse, later ones are closed at once.
  void DropClients(bool refuse = false);
  // Push consumers with flow control ask for an answer after every n
  // messages and hold delivery until it comes; 0: never.
  void SetFlowControlEvery(uint64_t n);
  // An idle heartbeat from a push consumer: its last consumer sequence (or
  // `lastConsumer` instead, a wrong value on demand), and the reply it waits
  // on when held by flow control.
  void SendHeartbeat(const std::string& stream, const std::string& consumer,
                     std::optional<std::string> lastConsumer = std::nullopt);
  // Push consumers stop (or resume) delivering.
  void SetPushPaused(bool paused);
  // Off: a client's UNSUB with a maximum is kept in the line record but not
  // applied, so messages past the maximum still reach the client (tests of
  // the client's own limit). On by default.
  void SetApplyUnsubMax(bool on);
  // On: push consumers with an idle heartbeat send one whenever nothing went
  // to their deliver subject for that long. Off by default (tests that need
  // silence, or a scripted beat, keep it off).
  void SetIdleHeartbeats(bool on);
  // On: acknowledgement subjects carry a domain and an account hash and a
  // trailing token ("$JS.ACK.<domain>.<hash>.<stream>.<consumer>..." with 12
  // tokens); an empty domain is written "_". Off: the 9-token form.
  void SetLongAckSubjects(bool on, std::string domain = "");
  // Every acknowledgement body a client sent to an ack subject, with it.
  struct AckBody {
    std::string subject, body;
  };
  std::vector<AckBody> Acks();

  // Stored state, for checks.
  std::vector<StoredMsg> Messages(const std::string& stream);
  bool HasConsumer(const std::string& stream, const std::string& name);
  int Clients();

 private:
  struct Client;
  struct Sub {
    std::shared_ptr<Client> client;
    std::string sid;
    std::string subject;
    std::string queue;
    uint64_t max = 0;
    uint64_t delivered = 0;
  };
  struct Consumer {
    json config;
    int64_t created = 0;
    uint64_t next = 1;      // next stream sequence to deliver
    uint64_t dseq = 0;      // last consumer sequence given out
    uint64_t lastSseq = 0;  // stream sequence of that delivery
    bool skip = false;      // skip the next consumer sequence
    uint64_t sinceFc = 0;   // messages since the last flow-control request
    std::string fcWait;     // the flow-control reply delivery waits on
    base::TimePoint lastSent{};  // last message or heartbeat to the deliver subject
  };
  struct Stream {
    json config;
    int64_t created = 0;
    std::vector<StoredMsg> msgs;
    uint64_t lastSeq = 0;
    std::string lastMsgId;
    std::map<std::string, uint64_t> msgIds;  // id -> sequence
    std::map<std::string, Consumer> consumers;
    std::vector<std::pair<uint64_t, bool>> deletes;  // sequence, no_erase
  };
  // One reply to send: subject, header block, payload.
  struct Out {
    std::string subject, hdr, data;
    base::Duration delay{0};
  };
  struct Delivery {
    std::shared_ptr<Client> client;
    std::string bytes;
  };

  void acceptLoop(std::shared_ptr<net::Listener> ln);
  void serve(net::ConnPtr c);
  void handleOp(const std::shared_ptr<Client>& cl, std::string_view op);
  void handlePub(const std::shared_ptr<Client>& cl, Request r);
  // Requires: mu_ held. Routes one message; deliveries are written later.
  // `shown`, when given, is the subject the MSG line names instead (a
  // consumer's delivery shows the stored message's subject).
  bool routeLocked(std::string_view subject, std::string_view reply, std::string_view hdr, std::string_view data,
                   std::vector<Delivery>& out, std::string_view shown = {});
  // Writes what was made under mu_; `order`, taken before mu_ was let go,
  // keeps the writes in the order of the state they show (a heartbeat made
  // before two deliveries must not reach the client after them).
  void write(std::vector<Delivery>& ds, std::unique_lock<base::Mutex> order);
  // Requires: mu_ held. Delivers what push consumers have not sent yet.
  void pushLocked(std::vector<Delivery>& out);
  // Requires: mu_ held. One stream message to a consumer's subject, with the
  // count of messages still pending for it behind this one.
  void sendConsumerMsgLocked(const std::string& stream, const std::string& name, Consumer& c, const StoredMsg& m,
                             uint64_t pending, std::string_view to, std::vector<Delivery>& out);
  // Requires: mu_ held. Indexes of the messages a consumer has still to get:
  // from its next sequence, matching its filter, and only the last of each
  // subject for the last-per-subject policy.
  std::vector<size_t> eligibleLocked(const Stream& st, const Consumer& c);
  // Requires: mu_ held. A pull request: messages now, and a status reply.
  std::optional<Out> pullLocked(const Request& r, std::string_view stream, std::string_view consumer,
                                std::vector<Delivery>& out);
  void sendLater(Out o);
  // The server's own answer to a request (API, stream publish, ack), or none.
  std::optional<Out> answerLocked(const Request& r, bool& handled);
  std::optional<Out> apiLocked(std::string_view op, const Request& r);
  std::optional<Out> storeLocked(Stream& st, const std::string& name, const Request& r);
  json infoLocked(const std::string& name, const Stream& st, const std::string& filter, size_t offset,
                  size_t& total);
  json consumerInfoLocked(const std::string& stream, const Stream& st, const std::string& name, const Consumer& c);
  std::string findStreamLocked(std::string_view subject);
  int64_t now();
  std::string infoLine();
  // Requires: mu_ held. An idle heartbeat to a push consumer's deliver subject.
  void heartbeatLocked(Consumer& c, std::optional<std::string> lastConsumer, std::vector<Delivery>& out);
  // The idle-heartbeat cadence, while switched on.
  void heartbeatLoop();

  Options opts_;
  std::shared_ptr<net::Listener> tcp_;
  std::shared_ptr<torvan::broker::pkg::pipe::Pipe> pipe_;
  base::WaitGroup wg_;

  base::Mutex mu_;
  base::Mutex order_;  // taken under mu_ by what writes after it: see write
  base::CondVar cond_;
  bool closing_ = false;
  std::vector<std::shared_ptr<Client>> clients_;
  std::vector<Sub> subs_;
  std::map<std::string, Stream> streams_;
  std::vector<Request> requests_;
  Hook hook_;
  bool recording_ = true;
  std::function<int64_t()> clock_;
  int nextClient_ = 0;
  uint64_t apiTotal_ = 0, apiErrors_ = 0;
  uint64_t ephemeral_ = 0;
  std::vector<std::string> lines_;
  json lastConsumerConfig_;
  bool pushPaused_ = false;
  bool applyUnsubMax_ = true;
  bool refusing_ = false;
  uint64_t fcEvery_ = 0;
  uint64_t fcNext_ = 0;
  bool idleBeats_ = false, beating_ = false;
  bool longAcks_ = false;
  std::string ackDomain_;
  std::vector<AckBody> acks_;
  int failCreates_ = 0, failCode_ = 0;
  std::string failDesc_;
};

// Subject matching with "*" (one token) and ">" (the rest).
bool SubjectMatches(std::string_view pattern, std::string_view subject);
// RFC 3339 with nine fraction digits trimmed of trailing zeros, UTC.
std::string TimeText(int64_t unixNanos);

}  // namespace streamsim
