// Monitoring listener: HTTP/1.1 over Boost.Beast on top of net::Conn (plain
// TCP, or TLS for secure monitoring). The pages come from their own code.
#include "base/sync.h"
#include "broker/server/vuzivo/server/monitor.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/go.h"
#include "base/net/beast_stream.h"
#include "base/text.h"
#include "base/timer.h"
#include "base/tls/tls.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

using net::ConnStream;

// Accepts TCP connections and hands them out wrapped in TLS.
class TLSListener : public net::Listener {
 public:
  // The listener shares ownership of the context, because Accept passes only the raw pointer on to
  // each connection.
  TLSListener(net::ListenerPtr inner, std::shared_ptr<SSL_CTX> ctx) : inner_(std::move(inner)), ctx_(std::move(ctx)) {}
  Result<net::ConnPtr> Accept() override {
    auto r = inner_->Accept();
    if (!r) return r;
    return net::ConnPtr(base::tls::Conn::Server(*r, ctx_.get()));
  }
  Error Close() override { return inner_->Close(); }
  net::Addr Address() const override { return inner_->Address(); }

 private:
  net::ListenerPtr inner_;
  std::shared_ptr<SSL_CTX> ctx_;
};

// Works on a clone, so the client-certificate settings in tc stay as they are for its other users.
Result<std::shared_ptr<SSL_CTX>> monitorTLSContext(const TLSConfig& tc) {
  // Secure monitoring never asks for a client certificate.
  auto c = tc.Clone();
  c->ClientAuth = ClientAuthType::NoClientCert;
  c->ClientCAs = nullptr;
  return c->NewServerContext();
}

}  // namespace

void MonitorServer::Handle(const std::string& path, HTTPHandlerFunc h) {
  std::lock_guard<base::Mutex> g(mu_);
  routes_[path] = std::move(h);
}

bool MonitorServer::HasHandler(const std::string& path) const {
  std::lock_guard<base::Mutex> g(mu_);
  return routes_.count(path) > 0;
}

// Copies the handler under the lock but runs it outside, so a slow page does not hold up other
// requests and a handler may itself call Handle or HasHandler without deadlock.
void MonitorServer::ServeHTTP(const HTTPRequest& req, HTTPResponse& resp) const {
  HTTPHandlerFunc h;
  {
    std::lock_guard<base::Mutex> g(mu_);
    auto it = routes_.find(req.path);
    if (it != routes_.end()) h = it->second;
  }
  // An empty function registered for a path ends here too, just like a path that was never
  // registered.
  if (!h) {
    resp.status = 404;
    resp.headers["Content-Type"] = "text/plain; charset=utf-8";
    resp.body = "404 page not found\n";
    return;
  }
  try {
    h(req, resp);
  } catch (const std::exception& e) {
    // Starting from a fresh response drops whatever headers and body the handler had set before it
    // threw.
    resp = HTTPResponse{};
    resp.status = 500;
    resp.body = std::string("internal error: ") + e.what() + "\n";
  }
}

Error MonitorServer::Serve(const net::ListenerPtr& l) {
  {
    std::lock_guard<base::Mutex> g(mu_);
    // A Close that came before Serve is honoured here. Otherwise the listener is stored so that a
    // later Close can reach it and end the accept loop.
    if (closed_) return net::ErrClosed;
    ln_ = l;
  }
  for (;;) {
    auto r = l->Accept();
    if (!r) return r.error();
    net::ConnPtr c = *r;
    {
      std::lock_guard<base::Mutex> g(mu_);
      // Close sets closed_ and copies conns_ under this same lock. So a new connection is either
      // in that copy and closed there, or sees closed_ here; checking and inserting under separate
      // locks would let one slip through.
      if (closed_) {
        c->Close();
        return net::ErrClosed;
      }
      conns_.insert(c);
    }
    // The task holds the server and the connection alive until it is done. It leaves conns_ only
    // after closing, so Close can still find a connection that is being served.
    base::Go([self = shared_from_this(), c] {
      self->serveConn(c);
      c->Close();
      std::lock_guard<base::Mutex> g(self->mu_);
      self->conns_.erase(c);
    });
  }
}

void MonitorServer::serveConn(const net::ConnPtr& c) {
  ConnStream stream(c);
  // Lives outside the loop because a read may take in the first bytes of the next request; a
  // buffer made per request would lose them.
  boost::beast::flat_buffer buf;
  for (;;) {
    // A Beast parser handles a single message, so each request on a kept-alive connection needs a
    // new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    boost::system::error_code ec;
    http::read(stream, buf, parser, ec);
    // A peer that simply hangs up also arrives here as an error. Only an oversized header gets an
    // answer; every other error ends the connection silently.
    if (ec) {
      if (ec == http::error::header_limit) {
        http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
        res.set(http::field::connection, "close");
        res.prepare_payload();
        http::write(stream, res, ec);
      }
      return;
    }
    auto& msg = parser.get();
    HTTPRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    // Without a "?" q is npos and substr takes the whole target. "/connz?subs=1" gives path
    // "/connz" and query "subs=1", both still percent-encoded.
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    // Assignment means that the last value wins when a header is repeated.
    for (const auto& f : msg) req.headers[base::ToLower(std::string(f.name_string()))] = std::string(f.value());
    req.body = std::move(msg.body());
    req.remoteAddr = c->RemoteAddr().String();

    HTTPResponse resp;
    ServeHTTP(req, resp);
    http::response<http::string_body> res{static_cast<http::status>(resp.status), msg.version()};
    for (const auto& [k, v] : resp.headers) res.set(k, v);
    res.body() = std::move(resp.body);
    // Set after the page's headers are copied, so the client's request decides whether the
    // connection stays open. prepare_payload must follow the body, since it derives Content-Length
    // from it.
    res.keep_alive(msg.keep_alive());
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

// Takes copies under the lock and closes outside it, because the connection tasks need mu_ to
// remove themselves. closed_ is never reset, so a closed server can't serve again.
void MonitorServer::Close() {
  net::ListenerPtr ln;
  std::set<net::ConnPtr> conns;
  {
    std::lock_guard<base::Mutex> g(mu_);
    closed_ = true;
    ln = ln_;
    conns = conns_;
  }
  if (ln) ln->Close();
  for (auto& c : conns) c->Close();
}

// ---- query values and the answer writer ----

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass: in "x%20y" the escape gives 2 * 16 + 0 = 32, a space, and i skips the two
// digits. An escape cut short at the end, such as "%4", is copied unchanged.
std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 &&
               hexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);  // a malformed escape stays as sent
    }
  }
  return out;
}

// Calls fn(key, value) for each pair, decoded, until it returns true.
template <class F>
bool forEachQueryPair(std::string_view query, F fn) {
  while (!query.empty()) {
    // Both "&" and ";" separate pairs, and the empty pair in "a=1&&b=2" is skipped.
    size_t amp = query.find_first_of("&;");
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k = queryUnescape(pair.substr(0, eq));
    // Only the first "=" splits, so "a=b=c" has the value "b=c". A key without "=" gets an empty
    // value.
    std::string v = eq == std::string_view::npos ? std::string() : queryUnescape(pair.substr(eq + 1));
    if (fn(k, v)) return true;
  }
  return false;
}

}  // namespace

std::string QueryValue(std::string_view query, std::string_view key) {
  std::string out;
  // Keys are compared after decoding. The callback takes v as non-const so that it can move the
  // value out, and returning true stops the scan at the first match.
  forEachQueryPair(query, [&](const std::string& k, std::string& v) {
    if (k != key) return false;
    out = std::move(v);
    return true;
  });
  return out;
}

void ResponseHandler(HTTPResponse& w, const HTTPRequest& r, std::string_view data) {
  std::string cb = QueryValue(r.query, "callback");
  bool valid = !cb.empty();
  // Checks the decoded name, so "%28" counts as "(" and fails. One bad character turns the answer
  // into plain JSON rather than an error. The cast matters because isalnum is undefined for
  // negative values.
  for (char c : cb)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '.') valid = false;
  if (valid) {
    w.headers["Content-Type"] = "application/javascript";
    w.body = cb + "(" + std::string(data) + ")";
  } else {
    w.headers["Content-Type"] = "application/json";
    w.body = std::string(data);
  }
}

// ---- on the server ----

Error Server::StartMonitoring() {
  auto o = getOpts();
  if (o->HTTPPort != 0 && o->HTTPSPort != 0)
    return Error::New(fmt::format("can't specify both HTTP ({}) and HTTPs ({}) ports", o->HTTPPort, o->HTTPSPort));
  // A port of -1 counts as set here and is turned into 0 by startMonitoring. With both ports 0,
  // monitoring stays off and no error is given.
  if (o->HTTPPort != 0) return startMonitoring(false);
  if (o->HTTPSPort != 0) {
    if (!o->TLSConfig) return Error::New("TLS cert and key required for HTTPS");
    return startMonitoring(true);
  }
  return {};
}

Error Server::StartHTTPMonitoring() { return startMonitoring(false); }
Error Server::StartHTTPSMonitoring() { return startMonitoring(true); }

// Binds the port before returning, so a listen failure reaches the caller directly; only the
// accept loop runs in a task of its own.
Error Server::startMonitoring(bool secure) {
  auto o = getOpts();
  {
    std::lock_guard<base::Mutex> g(mu);
    httpReqStats = {{"/", 0}, {"/varz", 0}, {"/connz", 0}, {"/routez", 0}, {"/gatewayz", 0}, {"/subsz", 0}};
  }
  std::string scheme = secure ? "https" : "http";
  int port = secure ? o->HTTPSPort : o->HTTPPort;
  // Port 0 lets the system pick a free port. The real one is read back from the bound address for
  // the log line.
  if (port == -1) port = 0;
  std::string hp = net::JoinHostPort(o->HTTPHost, port);
  auto l = net::ListenTCP(hp);
  if (!l) return Error::New("can't listen to the monitor port: " + l.error().Text());
  net::ListenerPtr tcp = *l;
  int bound = port;
  if (auto sp = net::SplitHostPort(tcp->Address().String())) bound = std::atoi(sp->port.c_str());
  net::ListenerPtr ln = tcp;
  if (secure) {
    // Checked again because StartHTTPSMonitoring gets here without passing StartMonitoring's
    // check. The socket is already bound by now, so each failure from here on must close it.
    if (!o->TLSConfig) {
      tcp->Close();
      return Error::New("TLS cert and key required for HTTPS");
    }
    auto ctx = monitorTLSContext(*o->TLSConfig);
    if (!ctx) {
      tcp->Close();
      return Error::New("can't listen to the monitor port: " + ctx.error().Text());
    }
    ln = std::make_shared<TLSListener>(tcp, *ctx);
  }
  Noticef("Starting %s monitor on %s", scheme, net::JoinHostPort(o->HTTPHost, bound));

  // The monitoring pages register on this router; each counts its requests
  // in httpReqStats.
  auto srv = std::make_shared<MonitorServer>();
  registerMonitorPages(*srv);
  {
    std::lock_guard<base::Mutex> g(mu);
    // Here http is the server's listener field, not the Beast namespace alias.
    http = ln;
    monitoringServer_ = srv;
  }
  auto self = shared_from_this();
  base::Go([self, srv, ln, hp] {
    Error e = srv->Serve(ln);
    bool down;
    {
      std::lock_guard<base::Mutex> g(self->mu);
      down = self->shutdown;
    }
    // A closed listener or a server shutting down is a normal end; any other accept error is
    // fatal.
    if (e && !down && !e.Is(net::ErrClosed))
      self->Fatalf("Error starting monitor on %s: %s", base::Quote(hp), e);
    srv->Close();
    {
      std::lock_guard<base::Mutex> g(self->mu);
      // Clears the pointer only if it is still this instance, so a monitor started in the meantime
      // is kept.
      if (self->monitoringServer_ == srv) self->monitoringServer_ = nullptr;
    }
    self->done.Send(true);
  });
  return {};
}

std::shared_ptr<MonitorServer> Server::HTTPHandler() {
  std::lock_guard<base::Mutex> g(mu);
  return monitoringServer_;
}

}  // namespace torvan::broker::server::vuzivo::server

// ---- process usage ----

namespace torvan::broker::server::vuzivo::server {

namespace {

constexpr int64_t kTicksPerSecond = 100;
constexpr int64_t kPageSize = 4096;

// Only sampleOnce touches lastTotal and lastAge, and its runs follow one another, so they need no
// lock. pcpu is atomic because ProcUsage reads it from other tasks.
struct Sampler {
  std::string statPath = "/proc/" + std::to_string(::getpid()) + "/stat";
  std::atomic<int64_t> pcpu{0};  // tenths of a percent of one processor
  int64_t lastTotal = 0;
  int64_t lastAge = 0;
  std::once_flag started;
};

Sampler& sampler() {
  // Never deleted, so a timer that fires during process exit still finds a live object.
  static Sampler* s = new Sampler();  // lives for the process
  return *s;
}

bool readFile(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

int64_t digits(std::string_view s) {
  if (s.empty()) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

void sampleOnce() {
  Sampler& s = sampler();
  std::string content, up;
  if (!readFile(s.statPath, &content)) return;  // sampling stops for good
  ProcStat st = parseProcStat(content);
  // Start ticks are at index 21, so 22 fields are needed. Returning before AfterFunc ends the
  // sampling, and pcpu keeps its last value.
  if (st.fields < 22) return;
  if (!readFile("/proc/uptime", &up)) return;
  // atoll stops at the decimal point, leaving whole seconds.
  int64_t uptime = std::atoll(up.c_str());
  int64_t total = st.utime + st.stime;
  int64_t age = uptime - st.startTicks / kTicksPerSecond;
  // 50 ticks in 1 second give 50 * 1000 / 100 / 1 = 500, which is 50.0 percent. The first sample
  // starts from zeros and so averages over the whole life of the process. The check avoids
  // dividing by zero when the age has not moved.
  if (age - s.lastAge > 0) s.pcpu.store(((total - s.lastTotal) * 1000 / kTicksPerSecond) / (age - s.lastAge));
  s.lastTotal = total;
  s.lastAge = age;
  base::AfterFunc(std::chrono::seconds(1), sampleOnce);
}

}  // namespace

ProcStat parseProcStat(std::string_view content) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < content.size()) {
    while (i < content.size() && std::isspace(static_cast<unsigned char>(content[i]))) i++;
    size_t j = i;
    while (j < content.size() && !std::isspace(static_cast<unsigned char>(content[j]))) j++;
    if (j > i) f.push_back(content.substr(i, j - i));
    i = j;
  }
  ProcStat st;
  st.fields = f.size();
  // Indexes count from zero, and a field beyond the end reads as -1, like one that is not a
  // number.
  auto at = [&](size_t k) { return k < f.size() ? digits(f[k]) : -1; };
  st.utime = at(13);
  st.stime = at(14);
  st.startTicks = at(21);
  st.vsize = at(22);
  st.rssPages = at(23);
  return st;
}

void StartProcUsageSampler() {
  // The first caller takes the first sample itself before returning, so ProcUsage already has a
  // CPU figure to read.
  std::call_once(sampler().started, [] { sampleOnce(); });
}

base::Result<ProcessUsage> ProcUsage() {
  StartProcUsageSampler();
  std::string content;
  if (!readFile(sampler().statPath, &content))
    return base::Unexpected(Error::New("open " + sampler().statPath + ": " + std::strerror(errno)));
  ProcStat st = parseProcStat(content);
  // The resident pages are at index 23, two fields further than the sampler needs.
  if (st.fields < 24)
    return base::Unexpected(Error::New("process stat file has " + std::to_string(st.fields) + " fields, need 24"));
  ProcessUsage u;
  u.rss = st.rssPages * kPageSize;
  u.vss = st.vsize;
  u.pcpu = static_cast<double>(sampler().pcpu.load()) / 10.0;
  return u;
}

}  // namespace torvan::broker::server::vuzivo::server
