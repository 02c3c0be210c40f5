/*
 * Supplies a plain gathered write for transports without vectored I/O, and joins and splits
 * host:port text. Splitting undoes joining: the brackets put round a host that holds a colon are
 * stripped again, so an IPv6 address survives the round trip. The port stays text here; whether it
 * is a number is not checked.
 */
#include "base/net/conn.h"

namespace torvan::base::net {

// Stops at the first failure; n then counts the earlier buffers plus whatever part of the failed
// one went out.
IoResult Conn::Writev(std::span<const std::string_view> bufs) {
  IoResult total;
  for (std::string_view b : bufs) {
    IoResult r = Write(b);
    total.n += r.n;
    if (r.err) {
      total.err = r.err;
      break;
    }
  }
  return total;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, int port) { return JoinHostPort(host, std::to_string(port)); }

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    std::string t = "address ";
    t += hp;
    t += ": ";
    t += why;
    return Unexpected(Error::New(std::move(t)));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  // Also catches an empty hp, so hp[0] below is in range.
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(kMissingPort);
    // The last colon must directly follow the bracket. In "[::1]:80:1" end is 4 and i is 8, and
    // the colon at 5 makes it one colon too many.
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // j and k step past the brackets already accepted: for "[::1]:80" the searches start at 1 and 5.
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

}  // namespace torvan::base::net
