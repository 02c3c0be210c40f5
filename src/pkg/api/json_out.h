// A streaming JSON writer for the dashboard's records and views: keys come
// out in the order they are written, floating-point numbers in their
// shortest round-trip form (integral values without ".0"), and text as valid
// UTF-8 (bytes that start no valid sequence become U+FFFD), so that any JSON
// reader on another node takes back what this one wrote.
//
// With an indent, the output is laid out like a two-space pretty printer:
// one member per line, empty objects and arrays as {} and [].
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace torvan::pkg::api {

class JsonOut {
 public:
  explicit JsonOut(int indent = 0) : indent_(indent) {}

  JsonOut& BeginObject() { Open('{'); return *this; }
  JsonOut& EndObject() { Close('}'); return *this; }
  JsonOut& BeginArray() { Open('['); return *this; }
  JsonOut& EndArray() { Close(']'); return *this; }
  JsonOut& Key(std::string_view k) {
    Prefix();
    Quoted(k);
    out_ += indent_ ? ": " : ":";
    afterKey_ = true;
    return *this;
  }
  JsonOut& String(std::string_view s) { Prefix(); Quoted(s); return *this; }
  JsonOut& Int(int64_t v) {
    Prefix();
    fmt::format_int f(v);
    out_.append(f.data(), f.size());
    return *this;
  }
  // A non-finite number has no JSON form; it is written as 0.
  JsonOut& Float(double v) {
    Prefix();
    if (!std::isfinite(v)) v = 0;
    fmt::format_to(std::back_inserter(out_), "{}", v);
    return *this;
  }
  JsonOut& Bool(bool v) { Prefix(); out_ += v ? "true" : "false"; return *this; }
  JsonOut& Null() { Prefix(); out_ += "null"; return *this; }

  // Key and value in one call.
  JsonOut& KV(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonOut& KV(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonOut& KI(std::string_view k, int64_t v) { return Key(k).Int(v); }
  JsonOut& KF(std::string_view k, double v) { return Key(k).Float(v); }
  JsonOut& KB(std::string_view k, bool v) { return Key(k).Bool(v); }

  std::string& Str() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Prefix() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    Newline(first_.size());
  }
  void Open(char c) {
    Prefix();
    out_ += c;
    first_.push_back(true);
  }
  void Close(char c) {
    bool empty = first_.back();
    first_.pop_back();
    if (!empty) Newline(first_.size());
    out_ += c;
  }
  void Newline(size_t depth) {
    if (!indent_) return;
    out_ += '\n';
    out_.append(depth * indent_, ' ');
  }
  void Quoted(std::string_view s) {
    out_ += '"';
    for (size_t i = 0; i < s.size();) {
      // A run of bytes that need no escape goes out in one append.
      size_t j = i;
      while (j < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[j]);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++j;
      }
      if (j > i) {
        out_.append(s.data() + i, j - i);
        i = j;
        continue;
      }
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          default:
            if (c < 0x20) fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
            else out_ += static_cast<char>(c);
        }
        ++i;
        continue;
      }
      uint32_t r = 0;
      size_t n = base::DecodeRune(s, i, &r);
      if (n == 0) {
        out_ += "\xef\xbf\xbd";
        ++i;
      } else {
        out_.append(s.substr(i, n));
        i += n;
      }
    }
    out_ += '"';
  }

  std::string out_;
  int indent_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool afterKey_ = false;
};

}  // namespace torvan::pkg::api
