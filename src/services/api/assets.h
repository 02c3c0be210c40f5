// The dashboard files, built into the program from the "assets" folder, and
// their serving below "/".
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace torvan::pkg::web {
struct Context;
}

namespace torvan::services::api {

// One file of the set, generated at build time.
struct EmbeddedFile {
  const char* path;  // below "assets", "/"-separated: "dashboard/index.html"
  const unsigned char* data;
  size_t size;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

// Answers a GET for `path` (as received, escaped) from the set: a file with
// its content type, ETag (304 on a match) and single byte ranges (206, 416);
// a folder without its "/" is redirected (301), with it its "index.html".
// A path that names nothing is the web layer's 404 error; one that cannot
// be unescaped "failed to unescape path variable: ...".
base::Error ServeAsset(pkg::web::Context& c, std::string_view path);

// "/" + path with "." and ".." resolved and duplicate slashes removed; never
// above "/".
std::string CleanPath(std::string_view path);

}  // namespace torvan::services::api
