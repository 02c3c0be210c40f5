#include "ws_host.h"

#include <cstdlib>

#include <fmt/format.h>

#include "broker/client/rivu/ws.h"

namespace torvan::tests::monitor {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += s[i];
  }
  return out;
}

// Reads until the end of the HTTP head; the rest stays in `buf`.
base::Result<std::string> ReadHead(net::Conn& c, std::string& buf) {
  char tmp[4096];
  while (true) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      return head;
    }
    if (buf.size() > 65536) return base::Unexpected(base::Error::New("http head too large"));
    auto r = c.Read(tmp);
    if (r.n) buf.append(tmp, r.n);
    if (r.err && !r.n) return base::Unexpected(r.err);
  }
}

// Reads one frame: (fin, opcode, payload unmasked).
base::Error ReadFrame(net::Conn& c, std::string& buf, bool* fin, int* op, std::string* payload) {
  char tmp[4096];
  auto need = [&](size_t n) -> base::Error {
    while (buf.size() < n) {
      auto r = c.Read(tmp);
      if (r.n) buf.append(tmp, r.n);
      if (r.err && !r.n) return r.err;
    }
    return {};
  };
  if (auto e = need(2)) return e;
  auto b0 = static_cast<uint8_t>(buf[0]), b1 = static_cast<uint8_t>(buf[1]);
  *fin = b0 & 0x80;
  *op = b0 & 0x0F;
  bool masked = b1 & 0x80;
  uint64_t len = b1 & 0x7F;
  size_t at = 2;
  if (len == 126) {
    if (auto e = need(4)) return e;
    len = (uint64_t(uint8_t(buf[2])) << 8) | uint8_t(buf[3]);
    at = 4;
  } else if (len == 127) {
    if (auto e = need(10)) return e;
    len = 0;
    for (int i = 0; i < 8; i++) len = len << 8 | uint8_t(buf[2 + i]);
    at = 10;
  }
  if (len > (64u << 20)) return base::Error::New("websocket frame too large");
  uint8_t key[4] = {};
  if (masked) {
    if (auto e = need(at + 4)) return e;
    for (int i = 0; i < 4; i++) key[i] = uint8_t(buf[at + i]);
    at += 4;
  }
  if (auto e = need(at + len)) return e;
  payload->assign(buf, at, len);
  if (masked)
    for (size_t i = 0; i < payload->size(); i++) (*payload)[i] = char(uint8_t((*payload)[i]) ^ key[i % 4]);
  buf.erase(0, at + len);
  return {};
}

std::string Frame(int op, std::string_view payload, bool mask) {
  std::string f;
  f += char(0x80 | op);
  uint8_t m = mask ? 0x80 : 0;
  if (payload.size() < 126) {
    f += char(m | payload.size());
  } else if (payload.size() < 65536) {
    f += char(m | 126);
    f += char(payload.size() >> 8);
    f += char(payload.size() & 0xFF);
  } else {
    f += char(m | 127);
    for (int i = 7; i >= 0; i--) f += char((uint64_t(payload.size()) >> (8 * i)) & 0xFF);
  }
  if (!mask) return f + std::string(payload);
  uint8_t key[4];
  for (auto& k : key) k = static_cast<uint8_t>(std::rand());
  f.append(reinterpret_cast<char*>(key), 4);
  for (size_t i = 0; i < payload.size(); i++) f += char(uint8_t(payload[i]) ^ key[i % 4]);
  return f;
}

class ServerWs final : public mon::WebSocket {
 public:
  ServerWs(net::ConnPtr c, std::string leftover) : c_(std::move(c)), buf_(std::move(leftover)) {}
  base::Result<mon::WsMessage> Read() override {
    mon::WsMessage msg;
    bool started = false;
    while (true) {
      bool fin;
      int op;
      std::string payload;
      if (auto e = ReadFrame(*c_, buf_, &fin, &op, &payload)) return base::Unexpected(e);
      if (op == 8) {  // close: answer and end
        (void)write(Frame(8, payload.substr(0, 2), false));
        return base::Unexpected(base::Error::New("websocket: close 1000 (normal)"));
      }
      if (op == 9) {
        if (auto e = write(Frame(10, payload, false))) return base::Unexpected(e);
        continue;
      }
      if (op == 10) continue;
      if (!started) {
        msg.text = op == 1;
        started = true;
      }
      msg.data += payload;
      if (fin) return msg;
    }
  }
  base::Error WriteText(std::string_view text) override { return write(Frame(1, text, false)); }
  void Close() override { (void)c_->Close(); }

 private:
  base::Error write(const std::string& f) {
    std::lock_guard<base::Mutex> l(mu_);
    return c_->Write(f).err;
  }
  net::ConnPtr c_;
  std::string buf_;  // the reader's alone
  base::Mutex mu_;
};

class Request final : public mon::HttpRequest {
 public:
  Request(net::ConnPtr c, std::string head, std::string leftover, const base::Context& reqCtx)
      : c_(std::move(c)), leftover_(std::move(leftover)), ctx_(reqCtx) {
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    if (q != std::string::npos) {
      std::string_view qs = std::string_view(target).substr(q + 1);
      while (!qs.empty()) {
        size_t amp = qs.find('&');
        std::string_view kv = qs.substr(0, amp);
        size_t eq = kv.find('=');
        std::string k = Unescape(kv.substr(0, eq)), v = eq == std::string_view::npos ? "" : Unescape(kv.substr(eq + 1));
        query_.emplace_back(k, v);
        if (amp == std::string_view::npos) break;
        qs.remove_prefix(amp + 1);
      }
    }
    size_t at = eol == std::string::npos ? head.size() : eol + 2;
    while (at < head.size()) {
      size_t e = head.find("\r\n", at);
      std::string h = head.substr(at, e == std::string::npos ? std::string::npos : e - at);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        headers_.emplace_back(Lower(h.substr(0, colon)), v);
      }
      if (e == std::string::npos) break;
      at = e + 2;
    }
  }
  std::string QueryParam(std::string_view name) const override {
    for (const auto& [k, v] : query_)
      if (k == name) return v;
    return {};
  }
  const base::Context& RequestContext() const override { return ctx_; }
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers_)
      if (k == Lower(name)) return v;
    return {};
  }
  base::Result<std::shared_ptr<mon::WebSocket>> Upgrade(const mon::UpgradeOptions& o) override {
    auto refuse = [&](int code, const char* reason, const std::string& text) {
      (void)c_->Write(fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
                                  "Connection: close\r\n\r\n{}",
                                  code, reason, text.size(), text));
      return base::Unexpected(base::Error::New(text));
    };
    if (Lower(Header("Connection")).find("upgrade") == std::string::npos)
      return refuse(400, "Bad Request",
                    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
                    "'Connection' header");
    if (Lower(Header("Upgrade")) != "websocket")
      return refuse(400, "Bad Request",
                    "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
                    "'Upgrade' header");
    if (Header("Sec-WebSocket-Version") != "13")
      return refuse(400, "Bad Request", "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
    std::string key = Header("Sec-WebSocket-Key");
    if (key.empty()) return refuse(400, "Bad Request", "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
    std::string origin = Header("Origin");
    if (!origin.empty()) {
      bool ok;
      if (o.originAllowed) {
        ok = o.originAllowed(origin);
      } else {
        size_t s = origin.find("://");
        ok = s != std::string::npos && Lower(origin.substr(s + 3)) == Lower(Header("Host"));
      }
      if (!ok) return refuse(403, "Forbidden", "websocket: request origin not allowed by Upgrader.CheckOrigin");
    }
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + broker::client::rivu::wsAcceptKey(key) + "\r\n\r\n";
    if (auto e = c_->Write(answer).err) return base::Unexpected(e);
    return std::shared_ptr<mon::WebSocket>(std::make_shared<ServerWs>(c_, std::move(leftover_)));
  }

 private:
  net::ConnPtr c_;
  std::string leftover_;
  base::Context ctx_;
  std::vector<std::pair<std::string, std::string>> query_, headers_;
};

}  // namespace

WsHost::WsHost(const base::Context& ctx, mon::MonitorHost host) : ctx_(ctx), host_(std::move(host)) {
  auto l = net::ListenTCP("127.0.0.1:0");
  if (!l) return;
  ln_ = *l;
  port_ = std::stoi((*net::SplitHostPort(ln_->Address().String())).port);
  wg_.Add();
  base::Go([this] {
    while (true) {
      auto c = ln_->Accept();
      if (!c) break;
      wg_.Add();
      base::Go([this, c = *c] {
        serve(c);
        wg_.Done();
      });
    }
    wg_.Done();
  });
}

WsHost::~WsHost() {
  if (ln_) (void)ln_->Close();
  wg_.Wait();
}

void WsHost::serve(net::ConnPtr c) {
  std::string buf;
  auto head = ReadHead(*c, buf);
  if (!head) {
    (void)c->Close();
    return;
  }
  auto [reqCtx, cancel] = base::WithCancel(ctx_);
  Request req(c, *head, std::move(buf), reqCtx);
  base::Error err = mon::MonitorHandlerFunc(ctx_, req, host_);
  cancel();
  {
    std::lock_guard<base::Mutex> l(mu_);
    results_.push_back(err);
  }
  // The route answers nothing itself: a request that got no upgrade ends here.
  (void)c->Close();
}

std::vector<base::Error> WsHost::Results() {
  std::lock_guard<base::Mutex> l(mu_);
  return results_;
}

size_t WsHost::Ended() {
  std::lock_guard<base::Mutex> l(mu_);
  return results_.size();
}

base::Result<std::unique_ptr<WsClient>> WsClient::Dial(int port, std::string_view target, std::string_view origin) {
  auto c = net::DialTCP(fmt::format("127.0.0.1:{}", port));
  if (!c) return base::Unexpected(c.error());
  auto w = std::make_unique<WsClient>();
  w->conn_ = *c;
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n",
      target, port);
  if (!origin.empty()) req += fmt::format("Origin: {}\r\n", origin);
  req += "\r\n";
  if (auto e = w->conn_->Write(req).err) return base::Unexpected(e);
  (void)w->conn_->SetReadDeadline(base::DeadlineIn(std::chrono::seconds(10)));
  auto head = ReadHead(*w->conn_, w->buf_);
  if (!head) {
    w->status_ = 0;  // closed without an answer
    return w;
  }
  w->status_ = std::stoi(head->substr(9, 3));
  return w;
}

base::Error WsClient::Send(std::string_view text) { return conn_->Write(Frame(1, text, true)).err; }

base::Result<std::string> WsClient::Next(base::Duration wait) {
  (void)conn_->SetReadDeadline(base::DeadlineIn(wait));
  while (true) {
    bool fin;
    int op;
    std::string payload;
    if (auto e = ReadFrame(*conn_, buf_, &fin, &op, &payload)) return base::Unexpected(e);
    if (op == 1) return payload;
    if (op == 8) return base::Unexpected(base::Error::New("closed by the server"));
  }
}

void WsClient::Close() {
  (void)conn_->Write(Frame(8, std::string("\x03\xe8", 2), true));
  (void)conn_->Close();
}

base::Result<std::string> PlainGet(int port, std::string_view target) {
  auto c = net::DialTCP(fmt::format("127.0.0.1:{}", port));
  if (!c) return base::Unexpected(c.error());
  (void)(*c)->Write(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target));
  (void)(*c)->SetReadDeadline(base::DeadlineIn(std::chrono::seconds(10)));
  std::string all;
  char tmp[4096];
  while (true) {
    auto r = (*c)->Read(tmp);
    if (r.n) all.append(tmp, r.n);
    if (r.err) break;
  }
  (void)(*c)->Close();
  return all;
}

}  // namespace torvan::tests::monitor
