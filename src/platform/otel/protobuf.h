#pragma once
// A protocol-buffer wire-format writer, enough for the OTLP messages: varints,
// fixed 32/64-bit values, doubles, length-delimited bytes and nested messages.
// Fields are written in the order the caller gives; zero values are the caller's
// to leave out (proto3 writes no default values).

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace otel::pb {

class Writer {
 public:
  void Varint(uint32_t field, uint64_t v) {
    Tag(field, 0);
    RawVarint(v);
  }
  void Bool(uint32_t field, bool v) { Varint(field, v ? 1 : 0); }
  void Int64(uint32_t field, int64_t v) { Varint(field, static_cast<uint64_t>(v)); }
  void Fixed64(uint32_t field, uint64_t v) {
    Tag(field, 1);
    RawFixed64(v);
  }
  void Double(uint32_t field, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    Fixed64(field, bits);
  }
  void Fixed32(uint32_t field, uint32_t v) {
    Tag(field, 5);
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void Bytes(uint32_t field, std::string_view v) {
    Tag(field, 2);
    RawVarint(v.size());
    buf_.append(v);
  }
  void String(uint32_t field, std::string_view v) { Bytes(field, v); }

  // A nested message or packed list: Begin writes the tag and gives a mark; what
  // is written until End(mark) becomes the field's body.
  size_t Begin(uint32_t field) {
    Tag(field, 2);
    return buf_.size();
  }
  void End(size_t mark);

  // Inside a packed list.
  void RawFixed64(uint64_t v) {
    for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void RawDouble(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    RawFixed64(bits);
  }

  const std::string& data() const { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  void Tag(uint32_t field, uint32_t wire) { RawVarint((static_cast<uint64_t>(field) << 3) | wire); }
  void RawVarint(uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    buf_.push_back(static_cast<char>(v));
  }
  std::string buf_;
};

}  // namespace otel::pb
