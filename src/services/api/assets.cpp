/*
 * Answers web requests for static files that are built into the program. The first request builds
 * a table of all embedded files with their ETags and of the folders their paths imply, and later
 * requests only read it. A request path is unescaped, cleaned and looked up in that table, so a
 * path can only ever name an embedded file. The answer is then a redirect, an error, "not
 * modified", one byte range or the whole file.
 */
#include "services/api/assets.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/web/web.h"

namespace torvan::services::api {

namespace web = torvan::pkg::web;

namespace {

// `data` is a view of the embedded bytes and owns nothing; the ETag is computed once, when the
// table is built.
struct Entry {
  std::string_view data;
  std::string etag;
};

// std::less<> lets both containers be searched with a string_view without building a string.
struct FileSet {
  std::map<std::string, Entry, std::less<>> files;
  std::set<std::string, std::less<>> folders;  // "" is the root
};

// FNV-1a over the content: the files never change while the program runs.
std::string ETagOf(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : data) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  // The double quotes are part of the stored tag, so it can be compared with request headers as
  // they arrive.
  return fmt::format("\"{:016x}-{:x}\"", h, data.size());
}

// The table is built on the first call, which the language makes safe for concurrent callers, and
// is only read afterwards.
const FileSet& Files() {
  static const FileSet set = [] {
    FileSet s;
    s.folders.insert("");
    for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
      const auto& f = kEmbeddedFiles[i];
      std::string_view data(reinterpret_cast<const char*>(f.data), f.size);
      s.files.emplace(f.path, Entry{data, ETagOf(data)});
      std::string_view p = f.path;
      // Adds each parent folder of the file: "a/b/c.js" gives "a" and "a/b".
      for (size_t at = p.find('/'); at != std::string_view::npos; at = p.find('/', at + 1))
        s.folders.emplace(p.substr(0, at));
    }
    return s;
  }();
  return set;
}

// Strict unescaping of a path: every "%" starts two hexadecimal digits.
base::Result<std::string> PathUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    std::string_view bad = s.substr(i, 3);
    // The length test comes first, so a "%" near the end never reads past the text. "%41" passes
    // and gives 4 * 16 + 1 = 65, the letter "A".
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0)
      return base::Unexpected(
          base::Error::New(fmt::format("failed to unescape path variable: invalid URL escape \"{}\"", bad)));
    out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
    i += 2;
  }
  return out;
}

std::string_view ContentType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".txt", "text/plain; charset=utf-8"},
  };
  size_t dot = path.rfind('.');
  // A dot counts only in the last part of the path: "v1.2/readme" has no extension and gets the
  // fallback type. The comparison is exact, so upper-case extensions get it too.
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos)
    for (const auto& [ext, type] : kTypes)
      if (path.substr(dot) == ext) return type;
  return "application/octet-stream";
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range over `size` bytes: false
// when the header is not a single range of that form (the whole file is
// answered), `*ok` false when it cannot be satisfied.
bool ParseRange(std::string_view h, uint64_t size, uint64_t* from, uint64_t* to, bool* ok) {
  if (!h.starts_with("bytes=")) return false;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return false;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return false;
  auto num = [](std::string_view s, uint64_t* v) {
    // Nineteen digits always fit in 64 bits, so the sum below cannot overflow.
    if (s.empty() || s.size() > 19) return false;
    uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *v = n;
    return true;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  uint64_t x = 0, y = 0;
  *ok = true;
  // The last n bytes: with size 100, "bytes=-30" gives 70 to 99, and "bytes=-200" gives the whole
  // file, 0 to 99.
  if (a.empty()) {
    if (!num(b, &y)) return false;
    if (y == 0 || size == 0) return *ok = false, true;
    *from = y >= size ? 0 : size - y;
    *to = size - 1;
    return true;
  }
  if (!num(a, &x)) return false;
  if (!b.empty() && (!num(b, &y) || y < x)) return false;
  // This also catches an empty file, so `size - 1` below cannot wrap around.
  if (x >= size) return *ok = false, true;
  *from = x;
  *to = b.empty() || y >= size ? size - 1 : y;
  return true;
}

}  // namespace

// Resolves "." and ".." and drops empty parts: "/a/./b//../c" becomes "/a/c". A ".." at the root
// is ignored, so the result never climbs above "/". A trailing slash is lost.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    std::string_view seg = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string out = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

base::Error ServeAsset(web::Context& c, std::string_view path) {
  auto raw = PathUnescape(path);
  if (!raw) return raw.error();
  // Cleaning has to follow unescaping, or an escaped ".." would get past it.
  std::string clean = CleanPath(*raw);
  std::string key = clean.substr(1);
  const FileSet& set = Files();
  bool folder = set.folders.contains(key);
  // Looks at the unescaped path because the cleaned one has lost its trailing slash. Without the
  // redirect, relative links in the folder's index page would resolve against the parent folder.
  if (folder && !raw->ends_with('/')) {
    // The redirect names the path as the client sent it, "/" added.
    c.res.status = 301;
    c.res.Set("Location", std::string(path) + "/");
    return {};
  }
  if (folder) key = key.empty() ? "index.html" : key + "/index.html";
  auto it = set.files.find(key);
  if (it == set.files.end()) return web::HTTPError(c, 404);
  const Entry& e = it->second;
  c.res.Set("Content-Type", std::string(ContentType(key)));
  c.res.Set("ETag", e.etag);
  c.res.Set("Accept-Ranges", "bytes");
  std::string inm = c.req.Header("If-None-Match");
  // Checked before any range, so a client whose copy is current gets 304 even if it asked for a
  // part.
  if (!inm.empty() && (web::HasToken(inm, e.etag) || inm == "*")) {
    c.res.status = 304;
    return {};
  }
  uint64_t from = 0, to = 0;
  bool ok = true;
  std::string range = c.req.Header("Range");
  std::string ifRange = c.req.Header("If-Range");
  // With If-Range set, the part is sent only if the tag still matches; otherwise the whole file
  // goes out, so that parts of two versions are not joined.
  if (!range.empty() && (ifRange.empty() || ifRange == e.etag) && ParseRange(range, e.data.size(), &from, &to, &ok)) {
    if (!ok) {
      c.res.status = 416;
      c.res.Set("Content-Range", fmt::format("bytes */{}", e.data.size()));
      c.res.Set("Content-Type", "text/plain; charset=utf-8");
      c.res.body = "invalid range: failed to overlap\n";
      return {};
    }
    c.res.status = 206;
    c.res.Set("Content-Range", fmt::format("bytes {}-{}/{}", from, to, e.data.size()));
    // `to` is inclusive, hence the + 1: "bytes=0-0" is one byte.
    c.res.body = std::string(e.data.substr(from, to - from + 1));
    return {};
  }
  c.res.status = 200;
  c.res.body = std::string(e.data);
  return {};
}

}  // namespace torvan::services::api
