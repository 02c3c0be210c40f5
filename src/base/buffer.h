// A growable byte buffer with a read position: appends go to the end, reads
// and Consume take from the front. Consumed space is reclaimed when the
// buffer empties or when the dead prefix outgrows the live bytes.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace torvan::base {

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t reserve) { b_.reserve(reserve); }

  // The unread bytes.
  std::string_view View() const { return std::string_view(b_).substr(off_); }
  size_t Len() const { return b_.size() - off_; }
  bool Empty() const { return Len() == 0; }
  size_t Cap() const { return b_.capacity(); }

  void Append(std::string_view p) {
    Compact(p.size());
    b_.append(p);
  }
  void Append(char c) {
    Compact(1);
    b_.push_back(c);
  }

  // Drops up to n unread bytes from the front.
  void Consume(size_t n) {
    off_ += std::min(n, Len());
    if (off_ == b_.size()) Reset();
  }
  // Copies up to p.size() unread bytes into p and consumes them.
  size_t Read(std::span<char> p) {
    size_t n = std::min(p.size(), Len());
    if (n) std::memcpy(p.data(), b_.data() + off_, n);
    Consume(n);
    return n;
  }
  // Keeps only the first n unread bytes.
  void Truncate(size_t n) {
    if (n < Len()) b_.resize(off_ + n);
  }
  // Empties the buffer and keeps its memory.
  void Reset() {
    b_.clear();
    off_ = 0;
  }
  // Takes the unread bytes out as a string and empties the buffer.
  std::string Take() {
    if (off_) b_.erase(0, off_);
    off_ = 0;
    std::string out;
    out.swap(b_);
    return out;
  }

 private:
  // Moves the live bytes to the front before growing, when the consumed
  // prefix is at least as large as what is still unread.
  void Compact(size_t extra) {
    if (off_ == 0 || b_.size() + extra <= b_.capacity()) return;
    if (off_ >= Len()) {
      b_.erase(0, off_);
      off_ = 0;
    }
  }

  std::string b_;
  size_t off_ = 0;
};

}  // namespace torvan::base
