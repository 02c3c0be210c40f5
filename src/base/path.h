// Lexical slash-separated path helpers (no file system access).
#pragma once

#include <string>
#include <string_view>

namespace torvan::base {

// The shortest path naming the same place, worked out on the text alone:
// repeated "/" collapse to one, "." elements go, each ".." removes the
// element before it ("/.." is "/"; leading ".." of a relative path stay),
// no trailing "/" except for the root. The empty path is ".".
std::string CleanPath(std::string_view p);

// a and b joined by "/" and cleaned; an empty element is skipped, and two
// empty elements give "".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace torvan::base
