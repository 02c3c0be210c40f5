// A stream whose client stops reading its socket: the server's writes then
// wait for room in the kernel's buffer, and every other call must still be
// served meanwhile. The client is a plain socket speaking just enough
// HTTP/2 to open one server-streaming call with a flow-control window that
// never closes, and a receive buffer of a few kilobytes that it never reads:
// the server's socket fills for certain, with no timing involved.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "base/go.h"
#include "base/timer.h"
#include "protobuf/grpc/client.h"
#include "protobuf/grpc/ping_only_test.h"
#include "protobuf/grpc/service.h"

namespace torvan::protobuf::grpc {
namespace full_socket {
namespace {

using base::Error;
using base::Result;

using UnaryImpl = testutil::PingOnly;

// SubscribeToEvents queues far more than any socket buffer holds (32 MB in
// records of 16 KB) and counts the writes done.
class FloodStreams final : public TorvanStreams {
 public:
  static constexpr int kRecords = 2000;
  std::atomic<int> written{0};

  void SubscribeToEvents(pb::Subscribe, std::shared_ptr<CallbackStream> s) override {
    base::Go([this, s] {
      for (int i = 0; i < kRecords; ++i) {
        pb::EventReceive ev;
        ev.Body = pb::Bytes(std::string(16 * 1024, 'x'));
        s->Write(Message::Own(std::move(ev)), [this](Error err) {
          if (!err) written.fetch_add(1);
        });
      }
      s->Ctx().Done().Recv();
      s->Finish({});
    });
  }
  void SendEventsStream(std::shared_ptr<CallbackStream> s) override { s->Finish({}); }
  void SubscribeToRequests(pb::Subscribe, std::shared_ptr<CallbackStream> s) override { s->Finish({}); }
  void StreamQueueMessage(std::shared_ptr<CallbackStream> s) override { s->Finish({}); }
  void QueuesDownstream(std::shared_ptr<CallbackStream> s) override { s->Finish({}); }
  void QueuesUpstream(std::shared_ptr<CallbackStream> s) override { s->Finish({}); }
};

// HTTP/2 frames, as the client sends them.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  const auto n = static_cast<uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  return f + payload;
}
std::string U32(uint32_t v) {
  std::string s;
  for (int shift : {24, 16, 8, 0}) s += static_cast<char>((v >> shift) & 0xff);
  return s;
}
// A header as a literal without indexing, with a new name (all shorter
// than 127 bytes).
std::string Header(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Opens one SubscribeToEvents call on a socket with a small receive buffer
// and a window of 2^31-1 bytes for the connection and the stream, and reads
// only until the server's settings are acknowledged. Returns the socket.
int OpenUnreadStream(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int small = 4096;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
  const uint32_t kMaxWindow = 0x7fffffff;
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out += Frame(0x4, 0, 0, std::string("\x00\x04", 2) + U32(kMaxWindow));  // SETTINGS_INITIAL_WINDOW_SIZE
  out += Frame(0x8, 0, 0, U32(kMaxWindow - 65535));                        // WINDOW_UPDATE of the connection
  std::string headers = Header(":method", "POST") + Header(":scheme", "http") +
                        Header(":path", "/torvan.torvan/SubscribeToEvents") + Header(":authority", "localhost") +
                        Header("content-type", "application/grpc") + Header("te", "trailers");
  out += Frame(0x1, 0x4, 1, headers);  // HEADERS, END_HEADERS
  pb::Subscribe sub;
  sub.Channel = "flood";
  const std::string body = sub.Marshal();
  out += Frame(0x0, 0x1, 1, std::string(1, '\0') + U32(static_cast<uint32_t>(body.size())) + body);  // DATA, END_STREAM
  if (!SendAll(fd, out)) return ::close(fd), -1;
  // The server's first frame is its SETTINGS; acknowledged, the client
  // reads nothing more.
  char hdr[9];
  size_t got = 0;
  while (got < sizeof hdr) {
    ssize_t n = ::recv(fd, hdr + got, sizeof hdr - got, 0);
    if (n <= 0) return ::close(fd), -1;
    got += static_cast<size_t>(n);
  }
  const size_t len = (static_cast<uint8_t>(hdr[0]) << 16) | (static_cast<uint8_t>(hdr[1]) << 8) | static_cast<uint8_t>(hdr[2]);
  std::string skip(len, '\0');
  for (size_t off = 0; off < len;) {
    ssize_t n = ::recv(fd, skip.data() + off, len - off, 0);
    if (n <= 0) return ::close(fd), -1;
    off += static_cast<size_t>(n);
  }
  if (hdr[3] != 0x4 || !SendAll(fd, Frame(0x4, 0x1, 0, ""))) return ::close(fd), -1;
  return fd;
}

// In a child process of its own: grpc is started as the server process
// starts it, and nothing of an earlier test's grpc lives on.
void OtherCallsWhileASocketIsFull() {
  InitGrpcForProcess();
  UnaryImpl unary;
  FloodStreams streams;
  ServiceOptions o;
  o.streams = &streams;
  auto svc = NewTorvanService(&unary, std::move(o));
  ::grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  if (!svc->BuildAndStart(b)) std::fprintf(stderr, "no server\n"), std::_Exit(2);
  const int fd = OpenUnreadStream(port);
  if (fd < 0) std::fprintf(stderr, "no stream\n"), std::_Exit(3);
  // The writes stop once the kernel's buffers on both ends are full.
  int last = -1;
  for (int i = 0; i < 500 && streams.written.load() != last; ++i) {
    last = streams.written.load();
    base::SleepFor(std::chrono::milliseconds(200));
  }
  if (streams.written.load() >= FloodStreams::kRecords) std::fprintf(stderr, "the socket never filled\n"), std::_Exit(4);
  auto client = NewTorvanClient(
      ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
    if (client->Ping(&ctx, pb::Empty())) ++answered;
  }
  if (answered != 3) std::fprintf(stderr, "%d of 3 pings answered while a socket was full\n", answered), std::_Exit(5);
  ::close(fd);
  svc->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  std::_Exit(0);
}

TEST(FullSocketTest, OtherCallsAreAnsweredWhileAStreamWaitsForRoom) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(OtherCallsWhileASocketIsFull(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace full_socket
}  // namespace torvan::protobuf::grpc
