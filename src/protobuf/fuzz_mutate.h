// Input mutations for the bounded random-input decode runs of the record
// codecs: overwritten, cut, inserted and repeated bytes, with a bias towards
// bytes that mean something to a decoder.
#pragma once

#include <random>
#include <string>

namespace torvan::protobuf {

inline std::string Mutate(std::mt19937_64& rng, std::string s) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; i++) {
    switch (rng() % 5) {
      case 0:
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:
        if (!s.empty()) s.resize(rng() % s.size());
        break;
      case 2:
        s.insert(s.begin() + static_cast<long>(rng() % (s.size() + 1)), static_cast<char>(rng()));
        break;
      case 3:  // a continuation byte, a group start or end, a length-ish byte
        s.insert(s.begin() + static_cast<long>(rng() % (s.size() + 1)),
                 static_cast<char>(rng() % 2 ? 0x80 | rng() : (rng() % 16) << 3 | (3 + rng() % 2)));
        break;
      default:
        if (!s.empty()) {
          size_t at = rng() % s.size();
          s += s.substr(at, rng() % (s.size() - at + 1));
        }
    }
  }
  return s;
}

}  // namespace torvan::protobuf
