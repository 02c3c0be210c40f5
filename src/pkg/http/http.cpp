/*
 * Fetches a URL with libcurl and returns the body as text or as decoded JSON. GetString runs the
 * transfer on a blocking thread, while two callbacks share a Transfer on its stack: one gathers
 * the body up to a limit, the other stops the transfer once the context ends. Get builds on
 * GetString and decodes the result.
 */
#include "pkg/http/http.h"

#include <curl/curl.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/sync.h"
#include "base/text.h"
#include "base/url.h"

namespace torvan::pkg::http {

namespace {

struct Transfer {
  const base::Context* ctx;
  size_t max_body;
  std::string body;
  bool too_long = false;
};

size_t OnData(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Checked before appending, so the body never grows past the limit; a body of exactly max_body
  // bytes still passes.
  if (t->body.size() + len > t->max_body) {
    t->too_long = true;
    return 0;  // aborts the transfer
  }
  t->body.append(p, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->IsDone() ? 1 : 0;
}

}  // namespace

base::Result<std::string> GetString(const base::Context& ctx, std::string_view url, const GetOptions& o) {
  static std::once_flag init;
  // curl_global_init must run once, before the first handle is made, even when several callers
  // arrive together.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (base::Error e = ctx.Err()) return base::Unexpected(e);
  std::string shown = base::RedactURL(url);
  CURL* h = curl_easy_init();
  if (!h) return base::Unexpected(base::Errorf("GET {}: cannot create a request", shown));
  Transfer t{&ctx, o.max_body, {}, false};
  std::string u(url);
  curl_easy_setopt(h, CURLOPT_URL, u.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  long timeout_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(o.timeout).count());
  if (auto d = ctx.GetDeadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Now()).count();
    // The nearer limit wins: 60 s allowed with 2.5 s left gives 2500. A deadline already passed
    // gives 1, because libcurl takes 0 as no timeout.
    if (left < timeout_ms) timeout_ms = std::max<long>(1, static_cast<long>(left));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  CURLcode rc = base::Blocking([&] { return curl_easy_perform(h); });
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // The causes libcurl reports only as an aborted transfer come before the general rc check. The
  // context's own error is returned unchanged, so Is still matches it.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return base::Unexpected(ctx.Err());
  if (t.too_long) return base::Unexpected(base::Errorf("GET {}: response body exceeds {} bytes", shown, o.max_body));
  if (rc != CURLE_OK) return base::Unexpected(base::Errorf("GET {}: {}", shown, curl_easy_strerror(rc)));
  if (status < 200 || status > 299) return base::Unexpected(base::Errorf("GET {}: unexpected status {}", shown, status));
  return std::move(t.body);
}

base::Error Get(const base::Context& ctx, std::string_view url, nlohmann::json& target, const GetOptions& o) {
  auto body = GetString(ctx, url, o);
  if (!body) return body.error();
  // The body comes from another server: its nesting is bounded before the
  // document is built, as every JSON document from outside is.
  if (!base::JSONDepthWithin(*body)) return base::Errorf("GET {}: json nested too deeply", base::RedactURL(url));
  // Extraction stops after one value, so text behind it is ignored: {"a":1} {"b":2} yields a = 1.
  std::istringstream in(*body);  // the first JSON value of the body
  try {
    in >> target;
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return {};
}

}  // namespace torvan::pkg::http
