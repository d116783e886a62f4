#pragma once
// Header: HTTP header fields under canonical keys ("Content-Type"), each key with
// one or more values in arrival order. Stored flat so that a connection can
// reuse one Header (and its strings' capacity) for every request it reads.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// "content-type" -> "Content-Type". Keys with bytes outside the token set
// are returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);
// Canonicalizes in place; false (and unchanged) when key is not a valid token.
bool CanonicalizeInPlace(std::string& key);
// Whether key names the field stored under canonical (CanonicalHeaderKey(key) ==
// canonical), without building the canonical form.
bool CanonicalKeyEquals(std::string_view canonical, std::string_view key);

class Header {
 public:
  struct Field {
    std::string key;    // canonical
    std::string value;
    bool no_values = false;  // recorded with no values (see SetEmpty)
    // key is a non-empty token, so it may go on the wire. Worked out when key is
    // given; a field reused with the same key (the next request on a connection)
    // keeps it without looking at the bytes again.
    bool key_sendable = false;
    // value holds no CR, LF or NUL, known since value was given (false: not known).
    bool value_clean = true;
  };

  Header() = default;
  Header(const Header& o) { *this = o; }
  Header& operator=(const Header& o);
  Header(Header&& o) noexcept = default;
  Header& operator=(Header&& o) noexcept = default;

  // First value of key (canonicalized), "" when absent.
  std::string_view Get(std::string_view key) const;
  // Every value of key in order.
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces all values of key.
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // Records key with no values: nothing is sent for it, but it counts as
  // present (a response with "Content-Type" recorded empty is not sniffed).
  void SetEmpty(std::string_view key);
  // Whether key is present with no values.
  bool IsEmptyMarker(std::string_view key) const;

  // The same without canonicalizing key (it must be canonical already).
  std::string_view GetCanonical(std::string_view key) const;
  bool HasCanonical(std::string_view key) const;
  void AddCanonical(std::string_view key, std::string_view value);
  // Set with a key already in canonical form.
  void SetCanonical(std::string_view key, std::string_view value);

  // Distinct keys in first-appearance order.
  std::vector<std::string> Keys() const;
  // All fields (one per value), in insertion order.
  size_t Size() const { return n_; }
  const Field& At(size_t i) const { return fields_[i]; }
  bool empty() const { return n_ == 0; }
  bool IsMarker(size_t i) const { return fields_[i].no_values; }
  // The value of field i, to change it in place (the field keeps its position).
  std::string& MutableValue(size_t i) {
    wire_ok_ = false;
    fields_[i].value_clean = false;  // checked again when written
    return fields_[i].value;
  }
  // Removes every field whose key pred accepts; the others keep their order.
  template <class Pred>
  void DeleteIf(Pred pred) {
    for (size_t i = 0; i < n_;) {
      if (pred(std::string_view(fields_[i].key))) {
        EraseAt(i);
      } else {
        i++;
      }
    }
  }

  void Clear() { n_ = 0; }
  // Makes room for n fields without reallocating.
  void Reserve(size_t n) { fields_.reserve(n); }

  // Appends "Key: value\r\n" for every field (but those whose key skip accepts).
  void WriteTo(std::string& out) const { WriteTo(out, nullptr); }
  void WriteTo(std::string& out, bool (*skip)(std::string_view key)) const;
  // The bytes WriteTo(out) appends, and the same written at p (size of them, as
  // WireSize gave): returns the end.
  size_t WireSize() const;
  char* WriteWire(char* p, size_t size) const;
  // The same for a header reused request after request (a connection's response
  // header): when its fields are the ones it held at the last call, given again
  // with the same bytes, the bytes that call wrote are copied instead of written
  // field by field. Not const: the copy kept is part of the header's state.
  size_t CachedWireSize();
  char* WriteCachedWire(char* p, size_t size);

  bool operator==(const Header& o) const;

 private:
  Field& NewField();
  // AddCanonical past its check for the field it reuses.
  void AddCanonicalField(std::string_view key, std::string_view value);
  // Writes f's wire line at p (room for it is there); returns its end.
  static char* WriteFieldLine(char* p, const Field& f);
  // Gives f key as it is (no canonicalizing), keeping its bytes and key_sendable
  // when they are the same already.
  static void AssignKey(Field& f, std::string_view key);
  // Gives f value, keeping its bytes and value_clean when they are the same already.
  static void AssignValue(Field& f, std::string_view value);
  void EraseAt(size_t i);
  // Gives value to the first field of key and drops the others; false when
  // there is none. canonical: key is in canonical form, compared as it is.
  bool SetFirst(std::string_view key, std::string_view value, bool canonical);

  std::vector<Field> fields_;  // [0, n_) live; the rest are kept for reuse
  size_t n_ = 0;
  // What WriteCachedWire wrote last, for fields [0, wire_n_); wire_ok_ while none
  // of those has changed since (every change but a Clear resets it).
  std::string wire_;
  size_t wire_n_ = 0;
  bool wire_ok_ = false;
};

// The value of the first cookie named name over all Cookie lines, without surrounding
// quotes; empty when there is none. fold compares names without regard to ASCII case.
std::string_view CookieValue(const Header& h, std::string_view name, bool fold = false);

}  // namespace http
