#include "platform/http/header.h"

#include "platform/http/token.h"
#include "platform/memory/copy_bytes.h"
#include "platform/memory/same_bytes.h"
#include "platform/text/byte_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace http {

namespace {

// What canonicalizing makes of a byte: one table look-up where three tests were.
enum KeyByte : uint8_t { kNotToken, kLower, kUpper, kDash, kOther };
constexpr auto kKeyBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) t[c] = kNotToken;
    else if (c >= 'a' && c <= 'z') t[c] = kLower;
    else if (c >= 'A' && c <= 'Z') t[c] = kUpper;
    else if (c == '-') t[c] = kDash;
    else t[c] = kOther;
  }
  return t;
}();

bool IsCanonical(std::string_view k) {
  // The case a letter must have: upper at the start and after a dash, lower elsewhere.
  uint8_t wrong = kLower;
  for (unsigned char c : k) {
    const uint8_t b = kKeyBytes[c];
    if (b == kNotToken) return true;  // left unchanged anyway
    if (b == wrong) return false;
    wrong = b == kDash ? kLower : kUpper;
  }
  return true;
}

// Compares a stored canonical key with a lookup key that may need canonicalizing,
// without building a string.
bool KeyEquals(std::string_view canonical, std::string_view key) {
  if (canonical.size() != key.size()) return false;
  bool upper = true;
  for (size_t i = 0; i < key.size(); i++) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    unsigned char want = static_cast<unsigned char>(canonical[i]);
    if (c == want) {
      upper = c == '-';
      continue;
    }
    // Differs only by the case canonicalization would fix.
    if (upper && c >= 'a' && c <= 'z' && want == c - 32) {
      upper = false;
      continue;
    }
    if (!upper && c >= 'A' && c <= 'Z' && want == c + 32) continue;
    return false;
  }
  return true;
}

// Whether a and b hold the same n bytes, without a call for short strings.
inline bool SameShort(const char* a, const char* b, size_t n) { return memory::SameBytes(a, b, n); }

bool Sendable(std::string_view k) {
  bool ok = !k.empty();
  for (unsigned char c : k) ok &= IsTokenChar(c);
  return ok;
}

}  // namespace

[[gnu::always_inline]] inline void Header::AssignKey(Field& f, std::string_view key) {
  if (f.key.size() == key.size() && SameShort(f.key.data(), key.data(), key.size())) return;
  f.key.assign(key);
  f.key_sendable = Sendable(f.key);
}

[[gnu::always_inline]] inline void Header::AssignValue(Field& f, std::string_view v) {
  // Most values a field is given are the one it held (the same field of the
  // previous response on a connection), or of its length (a date).
  if (f.value.size() == v.size()) {
    if (SameShort(f.value.data(), v.data(), v.size())) return;
    // memmove: v may be a view into f.value.
    std::memmove(f.value.data(), v.data(), v.size());
  } else {
    f.value.assign(v);
  }
  // NUL too: a client sending the field then needs no look of its own.
  f.value_clean = !text::ContainsLineBreakOrNul(f.value);
}

bool CanonicalizeInPlace(std::string& key) {
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return false;
  }
  bool upper = true;
  for (char& ch : key) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (upper && c >= 'a' && c <= 'z') ch = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') ch = static_cast<char>(c + 32);
    upper = ch == '-';
  }
  return true;
}

bool CanonicalKeyEquals(std::string_view canonical, std::string_view key) { return KeyEquals(canonical, key); }

std::string CanonicalHeaderKey(std::string_view key) {
  std::string s(key);
  CanonicalizeInPlace(s);
  return s;
}

Header& Header::operator=(const Header& o) {
  if (this == &o) return *this;
  Clear();
  wire_ok_ = false;
  // One allocation, not one per doubling, with room for the few fields a copy
  // usually gains (a proxy's forwarding fields).
  if (fields_.capacity() < o.n_) fields_.reserve(o.n_ + 6);
  for (size_t i = 0; i < o.n_; i++) {
    Field& f = NewField();
    const Field& src = o.fields_[i];
    if (f.key.size() != src.key.size() || !SameShort(f.key.data(), src.key.data(), src.key.size())) {
      f.key.assign(src.key);
      f.key_sendable = src.key_sendable;
    }
    if (f.value.size() != src.value.size() || !SameShort(f.value.data(), src.value.data(), src.value.size())) {
      f.value.assign(src.value);
      f.value_clean = src.value_clean;
    }
    f.no_values = src.no_values;
  }
  return *this;
}

[[gnu::always_inline]] inline Header::Field& Header::NewField() {
  wire_ok_ = false;
  if (n_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[n_++];
  f.no_values = false;
  return f;
}

void Header::EraseAt(size_t i) {
  wire_ok_ = false;
  // Rotate the dead field past the live ones so its strings stay for reuse.
  std::rotate(fields_.begin() + static_cast<std::ptrdiff_t>(i), fields_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              fields_.begin() + static_cast<std::ptrdiff_t>(n_));
  n_--;
}

std::string_view Header::Get(std::string_view key) const {
  for (size_t i = 0; i < n_; i++) {
    if (KeyEquals(fields_[i].key, key)) return fields_[i].no_values ? std::string_view() : fields_[i].value;
  }
  return {};
}

std::string_view Header::GetCanonical(std::string_view key) const {
  for (size_t i = 0; i < n_; i++) {
    const std::string& k = fields_[i].key;
    if (k.size() == key.size() && SameShort(k.data(), key.data(), key.size())) {
      return fields_[i].no_values ? std::string_view() : fields_[i].value;
    }
  }
  return {};
}

bool Header::HasCanonical(std::string_view key) const {
  for (size_t i = 0; i < n_; i++) {
    const std::string& k = fields_[i].key;
    if (k.size() == key.size() && SameShort(k.data(), key.data(), key.size())) return true;
  }
  return false;
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (size_t i = 0; i < n_; i++) {
    if (!fields_[i].no_values && KeyEquals(fields_[i].key, key)) out.push_back(fields_[i].value);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  for (size_t i = 0; i < n_; i++) {
    if (KeyEquals(fields_[i].key, key)) return true;
  }
  return false;
}

bool Header::SetFirst(std::string_view key, std::string_view value, bool canonical) {
  // Reuse the first field of key; drop the others.
  size_t first = n_;
  for (size_t i = 0; i < n_;) {
    const std::string& k = fields_[i].key;
    if (canonical ? k.size() == key.size() && SameShort(k.data(), key.data(), key.size()) : KeyEquals(k, key)) {
      if (first == n_) {
        first = i;
        i++;
        continue;
      }
      EraseAt(i);
      continue;
    }
    i++;
  }
  if (first == n_) return false;
  Field& f = fields_[first];
  // The same value again keeps the bytes last written for the fields.
  if (f.no_values || f.value.size() != value.size() || !SameShort(f.value.data(), value.data(), value.size())) {
    wire_ok_ = false;
    AssignValue(f, value);
    f.no_values = false;
  }
  return true;
}

void Header::Set(std::string_view key, std::string_view value) {
  if (!SetFirst(key, value, false)) Add(key, value);
}

void Header::SetCanonical(std::string_view key, std::string_view value) {
  if (!SetFirst(key, value, true)) AddCanonical(key, value);
}

void Header::Add(std::string_view key, std::string_view value) {
  Field& f = NewField();
  AssignKey(f, key);
  // Case changes keep a token a token: key_sendable stands.
  if (!IsCanonical(key)) CanonicalizeInPlace(f.key);
  AssignValue(f, value);
}

void Header::AddCanonical(std::string_view key, std::string_view value) {
  // Most often the field reused holds this key and value already (the same field
  // of the previous response on the connection): checked without a call (longer
  // texts, compared by memcmp, take the other way), the rest (growth, copies, the
  // looks at the bytes) a tail call away.
  if (n_ < fields_.size()) {
    const Field& f = fields_[n_];
    if (f.key.size() == key.size() && f.value.size() == value.size() && !f.no_values && key.size() <= 32 &&
        value.size() <= 32 && SameShort(f.key.data(), key.data(), key.size()) &&
        SameShort(f.value.data(), value.data(), value.size())) {
      n_++;
      return;
    }
  }
  AddCanonicalField(key, value);
}

[[gnu::noinline]] void Header::AddCanonicalField(std::string_view key, std::string_view value) {
  // A field reused keeps what it holds already (a marker's key becoming a field's).
  Field& f = NewField();
  AssignKey(f, key);
  AssignValue(f, value);
}

void Header::Del(std::string_view key) {
  for (size_t i = 0; i < n_;) {
    if (KeyEquals(fields_[i].key, key)) {
      EraseAt(i);
    } else {
      i++;
    }
  }
}

void Header::SetEmpty(std::string_view key) {
  Del(key);
  Field& f = NewField();
  AssignKey(f, key);
  if (!IsCanonical(key)) CanonicalizeInPlace(f.key);
  f.value.clear();
  f.value_clean = true;
  f.no_values = true;
}

bool Header::IsEmptyMarker(std::string_view key) const {
  bool found = false;
  for (size_t i = 0; i < n_; i++) {
    if (KeyEquals(fields_[i].key, key)) {
      if (!fields_[i].no_values) return false;
      found = true;
    }
  }
  return found;
}

std::vector<std::string> Header::Keys() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < n_; i++) {
    if (std::find(out.begin(), out.end(), fields_[i].key) == out.end()) out.push_back(fields_[i].key);
  }
  return out;
}

size_t Header::WireSize() const {
  size_t total = 0;
  for (size_t i = 0; i < n_; i++) {
    const Field& f = fields_[i];
    if (f.no_values || !f.key_sendable) continue;
    total += f.key.size() + f.value.size() + 4;
  }
  return total;
}

char* Header::WriteFieldLine(char* p, const Field& f) {
  memory::CopyBytes(p, f.key.data(), f.key.size());
  p += f.key.size();
  p[0] = ':';
  p[1] = ' ';
  p += 2;
  memory::CopyBytes(p, f.value.data(), f.value.size());
  // Line breaks inside a value would split the header (response splitting):
  // they become spaces.
  if (!f.value_clean && text::ContainsEither(f.value, '\r', '\n')) {
    for (size_t j = 0; j < f.value.size(); j++) {
      if (p[j] == '\r' || p[j] == '\n') p[j] = ' ';
    }
  }
  p += f.value.size();
  p[0] = '\r';
  p[1] = '\n';
  return p + 2;
}

char* Header::WriteWire(char* p, size_t size) const {
  if (size == 0) return p;
  for (size_t i = 0; i < n_; i++) {
    const Field& f = fields_[i];
    // A name that is not a token could smuggle a line; it is dropped.
    if (f.no_values || !f.key_sendable) continue;
    p = WriteFieldLine(p, f);
  }
  return p;
}

size_t Header::CachedWireSize() { return wire_ok_ && wire_n_ == n_ ? wire_.size() : WireSize(); }

char* Header::WriteCachedWire(char* p, size_t size) {
  if (wire_ok_ && wire_n_ == n_) {
    std::memcpy(p, wire_.data(), size);
    return p + size;
  }
  char* end = WriteWire(p, size);
  wire_.assign(p, size);
  wire_n_ = n_;
  wire_ok_ = true;
  return end;
}

void Header::WriteTo(std::string& out, bool (*skip)(std::string_view key)) const {
  if (skip == nullptr) {
    const size_t size = WireSize();
    const size_t at = out.size();
    out.resize(at + size);
    WriteWire(out.data() + at, size);
    return;
  }
  // Sized first, then copied in place: one growth of out per 64 fields instead
  // of four appends per field. Which fields go out is worked out once, in a mask.
  for (size_t base = 0; base < n_; base += 64) {
    const size_t end = std::min(n_, base + 64);
    uint64_t send = 0;
    size_t total = 0;
    for (size_t i = base; i < end; i++) {
      const Field& f = fields_[i];
      // A name that is not a token could smuggle a line; it is dropped.
      if (f.no_values || !f.key_sendable || (skip != nullptr && skip(f.key))) continue;
      send |= uint64_t{1} << (i - base);
      total += f.key.size() + f.value.size() + 4;
    }
    const size_t at = out.size();
    out.resize(at + total);
    char* p = out.data() + at;
    for (size_t i = base; i < end; i++) {
      if (!(send & (uint64_t{1} << (i - base)))) continue;
      p = WriteFieldLine(p, fields_[i]);
    }
  }
}

bool Header::operator==(const Header& o) const {
  if (n_ != o.n_) return false;
  for (size_t i = 0; i < n_; i++) {
    if (fields_[i].key != o.fields_[i].key || fields_[i].value != o.fields_[i].value ||
        fields_[i].no_values != o.fields_[i].no_values) {
      return false;
    }
  }
  return true;
}

namespace {

std::string_view TrimCookieSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view CookieValue(const Header& h, std::string_view name, bool fold) {
  for (size_t i = 0; i < h.Size(); ++i) {
    if (h.IsMarker(i) || h.At(i).key != "Cookie") continue;
    std::string_view line = h.At(i).value;
    size_t pos = 0;
    while (pos <= line.size()) {
      size_t semi = line.find(';', pos);
      if (semi == std::string_view::npos) semi = line.size();
      std::string_view part = TrimCookieSpace(line.substr(pos, semi - pos));
      pos = semi + 1;
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view k = TrimCookieSpace(part.substr(0, eq));
      if (k.empty() || !(fold ? EqualFold(k, name) : k == name)) continue;
      std::string_view v = TrimCookieSpace(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

}  // namespace http
