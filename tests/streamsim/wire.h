// Splitting a client's byte stream into whole protocol operations, for the
// test peers that read what a messaging client sends.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace streamsim {

// Takes the first whole operation off `buf`: its line with the line end and,
// for PUB and HPUB, the payload and its line end. None while more bytes are
// needed (buf is left as it was).
inline std::optional<std::string> NextOp(std::string& buf) {
  size_t e = buf.find("\r\n");
  if (e == std::string::npos) return std::nullopt;
  std::string_view line(buf.data(), e);
  size_t need = e + 2;
  if (line.starts_with("PUB ") || line.starts_with("HPUB ")) {
    size_t sp = line.rfind(' ');
    size_t n = 0;
    std::string_view num = line.substr(sp + 1);
    std::from_chars(num.data(), num.data() + num.size(), n);
    need += n + 2;
  }
  if (buf.size() < need) return std::nullopt;
  std::string op = buf.substr(0, need);
  buf.erase(0, need);
  return op;
}

}  // namespace streamsim
