#include "base/sync.h"
#include "pkg/http/http.h"
#include "base/sync.h"

#include "base/sync.h"
#include <curl/curl.h>
#include "base/sync.h"

#include "base/sync.h"
#include <mutex>
#include "base/sync.h"
#include <sstream>
#include "base/sync.h"
#include <nlohmann/json.hpp>
#include "base/sync.h"

#include "base/sync.h"
namespace torvan::pkg::http {
#include "base/sync.h"

#include "base/sync.h"
namespace {
#include "base/sync.h"

#include "base/sync.h"
struct Transfer {
#include "base/sync.h"
  const base::Context* ctx;
#include "base/sync.h"
  size_t max_body;
#include "base/sync.h"
  std::string body;
#include "base/sync.h"
  bool too_long = false;
#include "base/sync.h"
};
#include "base/sync.h"

#include "base/sync.h"
size_t OnData(char* p, size_t size, size_t n, void* user) {
#include "base/sync.h"
  auto* t = static_cast<Transfer*>(user);
#include "base/sync.h"
  size_t len = size * n;
#include "base/sync.h"
  if (t->body.size() + len > t->max_body) {
#include "base/sync.h"
    t->too_long = true;
#include "base/sync.h"
    return 0;  // aborts the transfer
#include "base/sync.h"
  }
#include "base/sync.h"
  t->body.append(p, len);
#include "base/sync.h"
  return len;
#include "base/sync.h"
}
#include "base/sync.h"

#include "base/sync.h"
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
#include "base/sync.h"
  auto* t = static_cast<Transfer*>(user);
#include "base/sync.h"
  return t->ctx->IsDone() ? 1 : 0;
#include "base/sync.h"
}
#include "base/sync.h"

#include "base/sync.h"
}  // namespace
#include "base/sync.h"

#include "base/sync.h"
std::string StripUserinfo(std::string_view url) {
#include "base/sync.h"
  auto scheme = url.find("://");
#include "base/sync.h"
  if (scheme == std::string_view::npos) return std::string(url);
#include "base/sync.h"
  size_t start = scheme + 3;
#include "base/sync.h"
  size_t end = url.find_first_of("/?#", start);
#include "base/sync.h"
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
#include "base/sync.h"
  auto at = authority.rfind('@');
#include "base/sync.h"
  if (at == std::string_view::npos) return std::string(url);
#include "base/sync.h"
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
#include "base/sync.h"
}
#include "base/sync.h"

#include "base/sync.h"
base::Result<std::string> GetString(const base::Context& ctx, std::string_view url, const GetOptions& o) {
#include "base/sync.h"
  static std::once_flag init;
#include "base/sync.h"
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
#include "base/sync.h"
  if (base::Error e = ctx.Err()) return base::Unexpected(e);
#include "base/sync.h"
  std::string shown = StripUserinfo(url);
#include "base/sync.h"
  CURL* h = curl_easy_init();
#include "base/sync.h"
  if (!h) return base::Unexpected(base::Errorf("GET {}: cannot create a request", shown));
#include "base/sync.h"
  Transfer t{&ctx, o.max_body, {}, false};
#include "base/sync.h"
  std::string u(url);
#include "base/sync.h"
  curl_easy_setopt(h, CURLOPT_URL, u.c_str());
#include "base/sync.h"
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
#include "base/sync.h"
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#include "base/sync.h"
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
#include "base/sync.h"
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
#include "base/sync.h"
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#include "base/sync.h"
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#include "base/sync.h"
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
#include "base/sync.h"
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
#include "base/sync.h"
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
#include "base/sync.h"
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
#include "base/sync.h"
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
#include "base/sync.h"
  long timeout_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(o.timeout).count());
#include "base/sync.h"
  if (auto d = ctx.GetDeadline()) {
#include "base/sync.h"
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Now()).count();
#include "base/sync.h"
    if (left < timeout_ms) timeout_ms = std::max<long>(1, static_cast<long>(left));
#include "base/sync.h"
  }
#include "base/sync.h"
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
#include "base/sync.h"
  CURLcode rc = base::Blocking([&] { return curl_easy_perform(h); });
#include "base/sync.h"
  long status = 0;
#include "base/sync.h"
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
#include "base/sync.h"
  curl_easy_cleanup(h);
#include "base/sync.h"
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return base::Unexpected(ctx.Err());
#include "base/sync.h"
  if (t.too_long) return base::Unexpected(base::Errorf("GET {}: response body exceeds {} bytes", shown, o.max_body));
#include "base/sync.h"
  if (rc != CURLE_OK) return base::Unexpected(base::Errorf("GET {}: {}", shown, curl_easy_strerror(rc)));
#include "base/sync.h"
  if (status < 200 || status > 299) return base::Unexpected(base::Errorf("GET {}: unexpected status {}", shown, status));
#include "base/sync.h"
  return std::move(t.body);
#include "base/sync.h"
}
#include "base/sync.h"

#include "base/sync.h"
base::Error Get(const base::Context& ctx, std::string_view url, nlohmann::json& target, const GetOptions& o) {
#include "base/sync.h"
  auto body = GetString(ctx, url, o);
#include "base/sync.h"
  if (!body) return body.error();
#include "base/sync.h"
  std::istringstream in(*body);  // the first JSON value of the body
#include "base/sync.h"
  try {
#include "base/sync.h"
    in >> target;
#include "base/sync.h"
  } catch (const std::exception& e) {
#include "base/sync.h"
    return base::Error::New(e.what());
#include "base/sync.h"
  }
#include "base/sync.h"
  return {};
#include "base/sync.h"
}
#include "base/sync.h"

#include "base/sync.h"
}  // namespace torvan::pkg::http
