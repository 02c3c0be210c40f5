// The WebSocket layer against a scripted peer on the other end of a pipe:
// handshake answers, frame forms, control frames and read bounds.
#include "broker/client/rivu/ws.h"

#include <malloc.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "base/go.h"
#include "base/timer.h"
#include "broker/pkg/pipe/pipe.h"

namespace torvan::broker::client::rivu {
namespace {

using namespace std::chrono_literals;
namespace pipe = torvan::broker::pkg::pipe;

// Reads exactly n bytes.
std::string ReadN(net::Conn& c, size_t n) {
  // A short result means that the stream ended before n bytes came, so callers have to check the
  // size where it matters.
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    // The request is capped at what is still missing, so the bytes of a following frame stay in
    // the pipe for the next reader.
    auto r = c.Read(std::span<char>(buf, std::min(sizeof(buf), n - out.size())));
    if (r.n == 0) break;
    out.append(buf, r.n);
  }
  return out;
}

// Reads up to and including the blank line that ends the request head. Going one byte at a time
// keeps it from taking anything sent after the head. If the stream ends early, the partial text is
// returned.
std::string ReadRequest(net::Conn& c) {
  std::string req;
  char ch;
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto r = c.Read(std::span<char>(&ch, 1));
    if (r.n == 0) break;
    req += ch;
  }
  return req;
}

// Returns the text between "name: " and the next line end, or an empty string when the name is
// absent. The match is case-sensitive.
std::string HeaderValue(const std::string& req, const std::string& name) {
  auto p = req.find(name + ": ");
  if (p == std::string::npos) return {};
  p += name.size() + 2;
  return req.substr(p, req.find("\r\n", p) - p);
}

// A frame as a server writes it (unmasked).
std::string Frame(int op, std::string_view payload, bool fin = true, bool rsv1 = false) {
  std::string f;
  // The opcode sits in the low four bits, with the final bit and the compression bit above it: a
  // final binary frame (op 2) starts with 0x82, or 0xC2 when compressed.
  f += static_cast<char>(op | (fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0));
  uint64_t n = payload.size();
  // The length takes the shortest of three forms, high byte first. 125 fits in the second byte
  // itself; 5000 (0x1388) becomes 126, 0x13, 0x88; from 65536 on it is 127 and eight bytes.
  if (n <= 125) {
    f += static_cast<char>(n);
  } else if (n <= 65535) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; i--) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  f += payload;
  return f;
}

// A frame header alone with a declared 64-bit length.
std::string BigHeader(int op, uint64_t n, bool rsv1 = false) {
  // No payload follows this header, so a reader that reports an error for it has judged the
  // declared length alone.
  std::string f;
  f += static_cast<char>(op | 0x80 | (rsv1 ? 0x40 : 0));
  f += static_cast<char>(127);
  for (int i = 7; i >= 0; i--) f += static_cast<char>((n >> (8 * i)) & 0xff);
  return f;
}

// Compresses a whole message the way a compressed WebSocket frame carries it. The negative window
// size selects raw deflate, with no zlib header or checksum around the data.
std::string RawDeflate(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // The output is sized for the worst case plus room for the flush marker, so a single deflate
  // call can take all the input.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  // The sync flush ends the data on a byte boundary with an empty block, whose last four bytes are
  // left off the wire; the receiver has to add them back before inflating. The unused tail of the
  // buffer is cut in the same step.
  out.resize(out.size() - z.avail_out - 4);  // without 00 00 FF FF
  deflateEnd(&z);
  return out;
}

// A client frame read back: opcode, flags and unmasked payload.
struct ClientFrame {
  // Both bytes stay zero when the stream ends before a frame header. The header string collects
  // the raw header including the mask key, so its size shows which length form was used.
  uint8_t b0 = 0, b1 = 0;
  std::string header;
  std::string payload;
};
ClientFrame ReadClientFrame(net::Conn& c) {
  ClientFrame f;
  f.header = ReadN(c, 2);
  if (f.header.size() < 2) return f;
  f.b0 = static_cast<uint8_t>(f.header[0]);
  f.b1 = static_cast<uint8_t>(f.header[1]);
  // The top bit of the second byte is the mask flag and not part of the length: 0xFE gives 126,
  // which announces a two-byte length.
  uint64_t n = f.b1 & 0x7f;
  if (n == 126) {
    std::string e = ReadN(c, 2);
    f.header += e;
    n = (uint64_t(uint8_t(e[0])) << 8) | uint8_t(e[1]);
  } else if (n == 127) {
    std::string e = ReadN(c, 8);
    f.header += e;
    n = 0;
    for (char ch : e) n = (n << 8) | uint8_t(ch);
  }
  // The key is read without looking at the mask flag, so this helper suits only the masked frames
  // of a client. On an unmasked frame it would take four payload bytes for the key.
  std::string key = ReadN(c, 4);
  f.header += key;
  f.payload = ReadN(c, n);
  // Masking is an XOR with the four key bytes in turn, so applying it again restores the payload.
  for (size_t i = 0; i < f.payload.size(); i++) f.payload[i] ^= key[i & 3];
  return f;
}

struct Peer {
  // Declared before the two ends because members are initialised in order and both ends are taken
  // from the pair.
  pipe::PipeConns pair = pipe::NewPipeConns(1024);
  net::ConnPtr client = pair.Conn1();
  net::ConnPtr server = pair.Conn2();
  ~Peer() { pair.Close(); }
};

// Answers the upgrade with `status`, the given headers (the accept key
// replaces "{accept}") and `extra` bytes in the same write.
base::Chan<std::string> Answer(net::ConnPtr s, std::string status, std::string headers, std::string extra = {}) {
  // Room for one value lets the task hand over the request and finish without waiting for the test
  // to receive it.
  auto done = base::MakeChan<std::string>(1);
  // The answer comes from a separate task because wsHandshake blocks the test until the reply
  // arrives. Capturing by copy keeps the strings and the connection pointer alive after this
  // function has returned.
  base::Go([=] {
    std::string req = ReadRequest(*s);
    std::string accept = wsAcceptKey(HeaderValue(req, "Sec-WebSocket-Key"));
    std::string h = headers;
    // Headers without the placeholder go out unchanged, which is how a test sends a wrong accept
    // key.
    if (auto p = h.find("{accept}"); p != std::string::npos) h.replace(p, 8, accept);
    // Each header brings its own line end, so the added one forms the blank line, and `extra`
    // follows directly behind it.
    s->Write("HTTP/1.1 " + status + "\r\n" + h + "\r\n" + extra);
    done.Send(req);
  });
  return done;
}

// Ends with a line end so that tests can append further headers to it.
const std::string kOk = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n";

TEST(WsHandshake, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto k = wsMakeChallengeKey();
  ASSERT_TRUE(k);
  // 24 characters is the base64 length of a 16-byte key.
  EXPECT_EQ(k->size(), 24u);
}

// Runs one handshake per row, each on a fresh pipe. The server may leave an offered compression
// unanswered, which gives an uncompressed connection, but accepting it with only one of the two
// no-context-takeover flags fails the handshake.
TEST(WsHandshake, AnswerTable) {
  struct Case {
    std::string name, status, headers;
    bool compression;
    std::string wantErr;  // empty: success
    bool wantCompress;
  } cases[] = {
      {"plain", "101 Switching Protocols", kOk, false, "", false},
      {"mixed case", "101 Switching Protocols",
       "Upgrade: WebSocket\r\nConnection: UPGRADE\r\nSec-WebSocket-Accept: {accept}\r\n", false, "", false},
      {"status 200", "200 OK", kOk, false, "invalid websocket connection", false},
      {"bad accept", "101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: nope\r\n", false,
       "invalid websocket connection", false},
      {"extra connection token", "101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: upgrade, keep-alive\r\nSec-WebSocket-Accept: {accept}\r\n", false,
       "invalid websocket connection", false},
      {"no extension answer", "101 Switching Protocols", kOk, true, "", false},
      {"one flag", "101 Switching Protocols",
       kOk + "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n", true,
       "compression negotiation error", false},
      {"both flags", "101 Switching Protocols",
       kOk + "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n",
       true, "", true},
  };
  for (const auto& c : cases) {
    Peer p;
    auto req = Answer(p.server, c.status, c.headers);
    auto w = wsHandshake(p.client, {.host = "h:80", .compression = c.compression, .timeout = 2s});
    // The wait is bounded, and a missing request becomes an empty string, which the checks on the
    // request line and headers below then report.
    std::string got = req.RecvUntil(base::DeadlineIn(5s)).value.value_or("");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(w) << c.name << ": " << w.error().Text();
      EXPECT_EQ((*w)->compress(), c.wantCompress) << c.name;
    } else {
      ASSERT_FALSE(w) << c.name;
      EXPECT_EQ(w.error().Text(), c.wantErr) << c.name;
    }
    EXPECT_TRUE(got.starts_with("GET / HTTP/1.1\r\n")) << got;
    EXPECT_NE(got.find("Host: h:80\r\n"), std::string::npos);
    EXPECT_NE(got.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
    // The extension has to be offered exactly when the options ask for compression.
    EXPECT_EQ(got.find("permessage-deflate") != std::string::npos, c.compression) << c.name;
  }
}

TEST(WsHandshake, ProxyPathAndLeftoverFrames) {
  Peer p;
  // The first frame travels in the same write as the headers, so the handshake may already have
  // read it along with them. The read below checks that those bytes reach the frame reader and are
  // not lost.
  auto req = Answer(p.server, "101 Switching Protocols", kOk, Frame(2, "INFO {}\r\n"));
  auto w = wsHandshake(p.client, {.host = "h:80", .proxyPath = "rivu", .timeout = 2s});
  ASSERT_TRUE(w);
  EXPECT_TRUE(req.Recv()->starts_with("GET /rivu HTTP/1.1\r\n"));
  char buf[64];
  auto r = (*w)->Read(buf);
  EXPECT_EQ(std::string(buf, r.n), "INFO {}\r\n");
}

TEST(WsHandshake, SilentServerTimesOut) {
  Peer p;
  // No Answer task is started, so nothing ever replies and only the 50 ms timeout can end the
  // handshake.
  auto w = wsHandshake(p.client, {.host = "h:80", .timeout = 50ms});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Timeout()) << w.error().Text();
}

TEST(WsNegotiation, ExtensionValues) {
  using V = std::vector<std::string>;
  // The first value tells whether permessage-deflate was found, the second whether both
  // no-context-takeover flags came with it. The rows cover other extensions, mixed case, stray
  // spaces, comma-separated lists and repeated headers.
  EXPECT_EQ(wsPMCExtensionSupport(V{}), std::make_pair(false, false));
  EXPECT_EQ(wsPMCExtensionSupport(V{"x-other"}), std::make_pair(false, false));
  EXPECT_EQ(wsPMCExtensionSupport(V{" PerMessage-Deflate ;client_no_context_takeover ; Server_No_Context_Takeover"}),
            std::make_pair(true, true));
  EXPECT_EQ(wsPMCExtensionSupport(V{"foo, permessage-deflate; server_no_context_takeover"}),
            std::make_pair(true, false));
  EXPECT_EQ(wsPMCExtensionSupport(V{"permessage-deflate", "permessage-deflate; a; b"}), std::make_pair(true, false));
}

// A connected WsConn over a pipe, the server end kept for the test.
struct Linked {
  // Declared before `ws`, so on destruction the client connection pointer is released first and
  // the pipe is closed after it.
  Peer p;
  std::shared_ptr<WsConn> ws;
  explicit Linked(bool compress = false) {
    std::string h = kOk;
    if (compress)
      h += "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n";
    auto done = Answer(p.server, "101 Switching Protocols", h);
    auto w = wsHandshake(p.client, {.host = "h:80", .compression = compress, .timeout = 2s});
    EXPECT_TRUE(w);
    // A failed handshake is recorded by the check above and leaves `ws` null, since a constructor
    // cannot use the ASSERT macros to stop the test.
    if (w) ws = *w;
    // Waits for the answering task to be done with the server end, so that from here on the test
    // alone reads and writes it.
    done.Recv();
  }
  // The client's read of everything, in a task; results: data and error.
  std::string ReadAll(base::Error* err, size_t max = 1 << 20) {
    std::string out;
    char buf[4096];
    // The bound is tested between reads, so the result can pass `max` by less than one buffer.
    // When the bound ends the loop, `err` is left untouched.
    while (out.size() < max) {
      auto r = ws->Read(buf);
      // Appended before the error is looked at, so bytes delivered together with an error are
      // kept.
      out.append(buf, r.n);
      if (r.err) {
        *err = r.err;
        break;
      }
    }
    return out;
  }
};

TEST(WsWriter, FrameFormsAndCloseOnce) {
  Linked l;
  std::string data(200, 'a');
  ASSERT_FALSE(l.ws->Write(data).err);
  ClientFrame f = ReadClientFrame(*l.p.server);
  // 0x82 is a final binary frame, 0xFE is the mask flag plus 126, and 0x00C8 is 200. The four key
  // bytes after them make the header 8 bytes long.
  EXPECT_EQ(f.header.substr(0, 4), std::string("\x82\xFE\x00\xC8", 4));
  EXPECT_EQ(f.header.size(), 8u);
  EXPECT_EQ(f.payload, data);

  std::string big(70000, 'b');
  ASSERT_FALSE(l.ws->Write(big).err);
  f = ReadClientFrame(*l.p.server);
  EXPECT_EQ(f.header.substr(0, 2), std::string("\x82\xFF", 2));
  // Two bytes, an eight-byte length and the four-byte key.
  EXPECT_EQ(f.header.size(), 14u);
  EXPECT_EQ(f.payload, big);

  ASSERT_FALSE(l.ws->Write("x").err);
  f = ReadClientFrame(*l.p.server);
  EXPECT_EQ(f.header.size(), 6u);

  ASSERT_FALSE(l.ws->EnqueueClose(1000, ""));
  f = ReadClientFrame(*l.p.server);
  EXPECT_EQ(f.b0, 0x88);
  // A close payload starts with the status, high byte first: 1000 is 0x03E8.
  EXPECT_EQ(f.payload, std::string("\x03\xE8", 2));
  ASSERT_FALSE(l.ws->EnqueueClose(1001, "again"));  // only one close frame ever
  // A write after the close reports no error, yet puts nothing on the wire, as the read at the end
  // shows.
  auto r = l.ws->Write("after close");
  EXPECT_FALSE(r.err);
  // Nothing follows the close frame.
  l.p.server->SetReadDeadline(base::DeadlineIn(50ms));
  char b;
  EXPECT_EQ(l.p.server->Read(std::span<char>(&b, 1)).n, 0u);
}

TEST(WsWriter, CompressedFrameInflatesBack) {
  Linked l(true);
  std::string data(5000, 'z');
  ASSERT_FALSE(l.ws->Write(data).err);
  ClientFrame f = ReadClientFrame(*l.p.server);
  EXPECT_EQ(f.b0, 0xC2);  // final, compressed, binary
  EXPECT_LT(f.payload.size(), 100u);
  // The sender leaves out the four bytes that end a sync flush; inflate needs them back to
  // complete the last block.
  std::string in = f.payload + std::string("\x00\x00\xff\xff", 4);
  z_stream z{};
  inflateInit2(&z, -15);
  // Twice the expected size, so that output longer than the original would show up in the
  // comparison.
  std::string out(10000, '\0');
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  EXPECT_EQ(out, data);
}

TEST(WsReader, ControlFramesAndMessages) {
  Linked l(true);
  std::string ping(125, 'p');
  std::string part = RawDeflate("hello, compressed world");
  // The ping has the largest payload a control frame may carry. "two " comes in two fragments, and
  // the compressed message in three, cut at bytes 5 and 8, with the compression bit on the first
  // only. The trailing pong must add nothing to the data.
  std::string stream = Frame(9, ping) + Frame(2, "one ") + Frame(2, "tw", false) + Frame(0, "o ") +
                       Frame(2, part.substr(0, 5), false, true) + Frame(0, part.substr(5, 3), false) +
                       Frame(0, part.substr(8)) + Frame(10, "ignored");
  l.p.server->Write(stream);
  char buf[256];
  std::string got;
  // A read may return only part of the data, so the loop goes on until all 31 expected bytes are
  // there.
  while (got.size() < std::string("one two hello, compressed world").size()) {
    auto r = l.ws->Read(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    got.append(buf, r.n);
  }
  EXPECT_EQ(got, "one two hello, compressed world");
  ClientFrame pong = ReadClientFrame(*l.p.server);
  // 0x8A is a final pong, and it has to carry the ping's payload back unchanged.
  EXPECT_EQ(pong.b0, 0x8A);
  EXPECT_EQ(pong.payload, ping);

  // The server's close is echoed and ends the stream.
  l.p.server->Write(Frame(8, std::string("\x03\xE9", 2) + "bye"));
  auto r = l.ws->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is(base::ErrEOF));
  ClientFrame echo = ReadClientFrame(*l.p.server);
  EXPECT_EQ(echo.b0, 0x88);
  EXPECT_EQ(echo.payload, std::string("\x03\xE9", 2) + "bye");
}

// A close payload under two bytes holds no status and is answered with 1005 (0x03ED). A reason
// that is not valid UTF-8 is answered with 1007 (0x03EF) and a text. In each case the read still
// ends as a plain end of stream.
TEST(WsReader, CloseStatusForShortAndBadText) {
  struct Case {
    std::string payload, want;
  } cases[] = {
      {"x", std::string("\x03\xED", 2)},
      {"", std::string("\x03\xED", 2)},
      {std::string("\x03\xE8", 2) + "\xff", std::string("\x03\xEF", 2) + "invalid utf8 body in close frame"},
  };
  for (const auto& c : cases) {
    // A new connection for each case, because a connection sends only one close frame.
    Linked l;
    l.p.server->Write(Frame(8, c.payload));
    base::Error err;
    l.ReadAll(&err);
    EXPECT_TRUE(err.Is(base::ErrEOF));
    EXPECT_EQ(ReadClientFrame(*l.p.server).payload, c.want);
  }
}

// Each row breaks one framing rule and must surface as the read's error with that exact text. In
// the two-frame rows the first frame is valid and opens a message, and the second is the one at
// fault.
TEST(WsReader, ProtocolViolationsFailTheRead) {
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {Frame(9, std::string(126, 'p')), "control frame length bigger than maximum allowed of 125 bytes"},
      {Frame(0, "x"), "invalid continuation frame"},
      {Frame(2, "a", false) + Frame(2, "b"), "new message started before final frame for previous message was received"},
      {Frame(2, "a", false) + Frame(0, "b", true, true), "invalid continuation frame"},
      {Frame(3, "x"), "unknown opcode 3"},
      {Frame(9, "x", true, true), "control frame should not be compressed"},
      {Frame(9, "x", false), "control frame does not have final bit set"},
  };
  for (const auto& c : cases) {
    Linked l;
    l.p.server->Write(c.bytes);
    base::Error err;
    l.ReadAll(&err);
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(WsReader, OversizedFramesAndBombsFailWithoutGrowing) {
  struct mallinfo2 before = mallinfo2();
  {
    Linked l;
    // Declares 2^40 bytes and sends none of them, so the error has to come from the header, before
    // any payload is awaited. The limit of 1 MiB in the message applies without a call to
    // SetReadLimit.
    l.p.server->Write(BigHeader(2, uint64_t{1} << 40));
    base::Error err;
    l.ReadAll(&err);
    EXPECT_EQ(err.Text(), "websocket frame of 1099511627776 bytes exceeds the limit of 1048576 bytes");
  }
  {
    Linked l;
    l.ws->SetReadLimit(4096);
    l.p.server->Write(Frame(2, std::string(5000, 'x')));
    base::Error err;
    l.ReadAll(&err);
    EXPECT_EQ(err.Text(), "websocket frame of 5000 bytes exceeds the limit of 4096 bytes");
  }
  {
    Linked l(true);
    std::string bomb = RawDeflate(std::string(16 << 20, '\0'));  // 16 MiB of zeros in ~16 KiB
    // Makes sure the compressed frame itself is within the 1 MiB limit, so that the failure below
    // comes from the inflated size and not from the frame length.
    ASSERT_LT(bomb.size(), 1u << 20);
    l.p.server->Write(Frame(2, bomb, true, true));
    base::Error err;
    l.ReadAll(&err);
    EXPECT_EQ(err.Text(), "websocket message inflates beyond the limit of 1048576 bytes");
  }
  struct mallinfo2 after = mallinfo2();
  // Both readings are taken outside the blocks, when the connections are gone, so the bound covers
  // memory still in use afterwards. 8 MiB is half of what the last message would inflate to.
  EXPECT_LT(after.uordblks, before.uordblks + (8u << 20));
}

}  // namespace
}  // namespace torvan::broker::client::rivu
