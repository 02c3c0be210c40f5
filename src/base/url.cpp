#include "base/url.h"

#include <algorithm>

#include "base/text.h"

namespace torvan::base {

std::string RedactURL(std::string_view u) {
  constexpr std::string_view kMask = "xxxxx";
  size_t scheme = u.find("://");
  if (scheme == std::string_view::npos) return std::string(u);
  size_t start = scheme + 3;
  // The authority ends at the first of these characters, so an '@' in the path or query is not
  // taken for the end of a user part.
  size_t auth_end = std::min(u.find_first_of("/?#", start), u.size());
  std::string out(u.substr(0, start));
  std::string_view authority = u.substr(start, auth_end - start);
  // The last '@' counts, so a password containing one is masked whole: "u:p@q@h" gives
  // "u:xxxxx@h".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    size_t colon = authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) out.append(authority.substr(0, colon + 1));
    out.append(kMask);
    // Keeps the '@' itself, which is copied with the host.
    authority.remove_prefix(at);
  }
  out.append(authority);
  size_t q = u.find('?', auth_end);
  if (q == std::string_view::npos) {
    out.append(u.substr(auth_end));
    return out;
  }
  size_t frag = std::min(u.find('#', q), u.size());
  out.append(u.substr(auth_end, q + 1 - auth_end));
  // Each "name=value" of the query, names compared without regard to case.
  std::string_view query = u.substr(q + 1, frag - q - 1);
  for (bool first = true; ; first = false) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!first) out += '&';
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    bool secret = false;
    for (std::string_view s : {"token", "access_token", "key", "secret", "password", "jwt"})
      secret = secret || EqualFold(name, s);
    // A bare name without '=' has no value to mask and is copied as it is.
    if (secret && eq != std::string_view::npos) {
      out.append(part.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  out.append(u.substr(frag));
  return out;
}

}  // namespace torvan::base
