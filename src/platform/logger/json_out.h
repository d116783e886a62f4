#pragma once
// The byte level of the JSON log encoder: plain-text tests, string escapes and the
// output buffer. Object marshalers that write their members straight as JSON
// (ObjectMarshaler::AppendJSONMembers) use the same pieces, so that what they write is
// what the encoder writes for the same members.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/memory/copy_bytes.h"

namespace logger {

namespace json_detail {

inline constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
inline size_t ValidUTF8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Bytes that a JSON string takes as they are (ASCII other than controls, quote and
// backslash); the rest need a look.
inline constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The bits of a word of eight bytes that mark a byte a JSON string cannot take as
// it is (the high bit of each such byte), to be gathered over several words.
[[gnu::always_inline]] inline uint64_t LookBits(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // A byte with its high bit set, below 0x20, or equal to '"' or '\\' is marked.
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  const uint64_t special = (w - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes);
  return ((special & ~w) | w) & kHigh;
}

// Whether a word of eight bytes holds one that a JSON string cannot take as it is.
[[gnu::always_inline]] inline bool WordNeedsLook(uint64_t w) { return LookBits(w) != 0; }

// The length of the run of plain bytes at the start of s. Eight bytes are looked at
// together: every field of every access entry comes through here.
inline size_t PlainPrefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (WordNeedsLook(w)) break;
  }
  while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

template <typename T>
inline uint64_t Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether every byte of s is plain: a word at a time, the last one overlapping. A short
// s makes one word of two overlapping loads, padded with spaces.
[[gnu::always_inline]] inline bool AllPlain(std::string_view s) {
  const char* d = s.data();
  const size_t n = s.size();
  uint64_t w;
  if (n < 8) {
    if (n >= 4) {
      w = Load<uint32_t>(d) | Load<uint32_t>(d + n - 4) << 32;
    } else if (n >= 2) {
      w = Load<uint16_t>(d) | Load<uint16_t>(d + n - 2) << 16 | 0x2020202000000000ULL;
    } else if (n == 1) {
      w = static_cast<unsigned char>(d[0]) | 0x2020202020202000ULL;
    } else {
      return true;
    }
    return !WordNeedsLook(w);
  }
  for (size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&w, d + i, 8);
    if (WordNeedsLook(w)) return false;
  }
  std::memcpy(&w, d + n - 8, 8);
  return !WordNeedsLook(w);
}

// Copies s to d (room for s.size() bytes) when every byte of s is plain, storing the
// words that are looked at as they are loaded: true when it did. False when a byte is
// not plain; d then holds any of s's bytes, to be written over.
[[gnu::always_inline]] inline bool CopyIfPlain(char* d, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n < 8) {
    if (!AllPlain(s)) return false;
    memory::CopyBytes(d, p, n);
    return true;
  }
  uint64_t look = 0;
  uint64_t w;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&w, p + i, 8);
    look |= LookBits(w);
    std::memcpy(d + i, &w, 8);
  }
  std::memcpy(&w, p + n - 8, 8);
  look |= LookBits(w);
  std::memcpy(d + n - 8, &w, 8);
  return look == 0;
}

// JSON string contents: quotes, backslashes and control bytes escaped, invalid UTF-8
// replaced by U+FFFD.
template <typename Out>
void AppendEscaped(Out& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    i += PlainPrefix(s.substr(i));
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidUTF8Len(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
}

using memory::CopyBytes;

}  // namespace json_detail

// The end of a string, written through a pointer: the string is grown ahead of the
// writing (by a step, not per piece) and cut back to what was written when the buffer
// goes. While a buffer is alive, the string's own size counts the room ahead too:
// everything written to it goes through the buffer.
class JSONOut {
 public:
  // The writing position and the end of the room are kept as pointers into the
  // string's storage: every byte of an entry goes through Grow.
  explicit JSONOut(std::string& s) : s_(s), base_(s.data()), cur_(base_ + s.size()), end_(cur_) {}
  // Writes from pos on into the room s already has (its size), growing it when that is
  // not enough; s keeps its size when the buffer goes: the owner keeps the length
  // written (size()) apart, so that room made once serves many entries.
  struct KeepRoom {};
  JSONOut(std::string& s, size_t pos, KeepRoom)
      : s_(s), base_(s.data()), cur_(base_ + pos), end_(base_ + s.size()), keep_room_(true) {}
  ~JSONOut() {
    if (!keep_room_) s_.resize(size());
  }
  JSONOut(const JSONOut&) = delete;
  JSONOut& operator=(const JSONOut&) = delete;

  size_t size() const { return static_cast<size_t>(cur_ - base_); }
  // What was written from position from (a size() taken earlier) on; valid until the
  // next write.
  std::string_view Written(size_t from) const { return {base_ + from, size() - from}; }
  bool empty() const { return cur_ == base_; }
  char back() const { return cur_[-1]; }

  // n more bytes at the end, to be written in place.
  [[gnu::always_inline]] char* Grow(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) Expand(n);
    char* p = cur_;
    cur_ += n;
    return p;
  }
  // Takes back what was written from p on (p from Grow, in what this buffer wrote).
  void BackTo(char* p) { cur_ = p; }
  // Inlined, so that the copy of a literal piece (a key, punctuation) is a few stores.
  [[gnu::always_inline]] void operator+=(char c) { *Grow(1) = c; }
  [[gnu::always_inline]] void operator+=(std::string_view v) { append(v.data(), v.size()); }
  [[gnu::always_inline]] void append(const char* p, size_t n) { json_detail::CopyBytes(Grow(n), p, n); }
  void append(const char* b, const char* e) { append(b, static_cast<size_t>(e - b)); }

  // A JSON string: quoted, with the escapes of log entries.
  [[gnu::always_inline]] void Quoted(std::string_view v) {
    char* p = Grow(v.size() + 2);
    *p++ = '"';
    if (json_detail::CopyIfPlain(p, v)) {
      p[v.size()] = '"';
      return;
    }
    cur_ = p;
    json_detail::AppendEscaped(*this, v);
    *this += '"';
  }
  // Text written as it is (punctuation and a pre-encoded key such as `,"uri":`), then v
  // as a JSON string; one piece when v is plain.
  [[gnu::always_inline]] void RawQuoted(std::string_view raw, std::string_view v) {
    char* p = Grow(raw.size() + v.size() + 2);
    json_detail::CopyBytes(p, raw.data(), raw.size());
    p += raw.size();
    QuotedAt(p, v);
  }
  // The same with raw a literal, copied in stores of its known length.
  template <size_t N>
  [[gnu::always_inline]] void RawQuoted(const char (&raw)[N], std::string_view v) {
    char* p = Grow(N - 1 + v.size() + 2);
    std::memcpy(p, raw, N - 1);
    QuotedAt(p + N - 1, v);
  }
  // A member key of any text, quoted and escaped, and its colon.
  void Key(std::string_view key) {
    if (json_detail::AllPlain(key)) {
      char* p = Grow(key.size() + 3);
      *p++ = '"';
      json_detail::CopyBytes(p, key.data(), key.size());
      p += key.size();
      p[0] = '"';
      p[1] = ':';
      return;
    }
    *this += '"';
    json_detail::AppendEscaped(*this, key);
    append("\":", 2);
  }
  void Int(int64_t v) {
    char buf[32];
    append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void Uint(uint64_t v) {
    char buf[32];
    append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void Bool(bool v) { v ? append("true", 4) : append("false", 5); }

 private:
  // Makes room for n bytes and some more: up to what the string holds already when
  // that is near, so that the steady state fills reserved memory without allocating.
  [[gnu::noinline]] void Expand(size_t n) {
    constexpr size_t kStep = 1024;
    const size_t pos = size();
    size_t target = pos + n + kStep / 2;
    const size_t cap = s_.capacity();
    if (target < cap) target = std::min(cap, pos + n + kStep);
    s_.resize(target);
    base_ = s_.data();
    cur_ = base_ + pos;
    end_ = base_ + s_.size();
  }

  // Writes v quoted at p, where Grow made room for it as plain text and its quotes (up
  // to the end of the room): escaped from p on when it is not plain.
  [[gnu::always_inline]] void QuotedAt(char* p, std::string_view v) {
    *p++ = '"';
    if (json_detail::CopyIfPlain(p, v)) {
      p[v.size()] = '"';
      return;
    }
    cur_ = p;
    json_detail::AppendEscaped(*this, v);
    *this += '"';
  }

  std::string& s_;
  char* base_;
  char* cur_;
  char* end_;
  bool keep_room_ = false;
};

}  // namespace logger
