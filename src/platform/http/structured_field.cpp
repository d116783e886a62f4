/*
 * Parses one structured field item, a bare value followed by parameters, from text into an Item.
 * ParseItem drives a Parser, which moves a single cursor forward over the input: the first
 * character of a value selects the method that reads it, and that method leaves the cursor just
 * past what it took. The first error ends the parse and is handed up to the caller.
 */
#include "platform/http/structured_field.h"

#include <cstdlib>

#include "platform/errors/errorf.h"
#include "platform/http/token.h"

namespace sf {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsTChar(char c) { return http::IsTokenChar(static_cast<unsigned char>(c)); }

// Holds only a view, so the input must outlive the parser; text in the results is copied out.
// in_[pos_] may be read only after AtEnd has been ruled out, which Bare does for the methods it
// calls.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<Item> ItemWithParams() {
    Item item;
    Result<BareItem> v = Bare();
    if (!v.ok()) return v.error();
    item.value = std::move(*v);
    if (Error e = Params(item.params)) return e;
    return item;
  }
  void SkipSP() {
    while (pos_ < in_.size() && in_[pos_] == ' ') pos_++;
  }
  bool AtEnd() const { return pos_ >= in_.size(); }

 private:
  // The offset is where the cursor stands, counted from 0, which can be just past the offending
  // character.
  Error Fail(std::string_view what) const { return Errorf("structured field: %s at %d", what, static_cast<int64_t>(pos_)); }

  // Skips no spaces, so in ";a= 1" the blank after '=' is an unexpected character.
  Result<BareItem> Bare() {
    if (AtEnd()) return Fail("empty item");
    char c = in_[pos_];
    if (c == '-' || IsDigit(c)) return Number();
    if (c == '"') return String();
    if (c == '*' || IsAlpha(c)) return Token();
    if (c == ':') return Bytes();
    if (c == '?') return Boolean();
    return Fail("unexpected character");
  }

  Result<BareItem> Number() {
    BareItem it;
    // start includes the sign and digits_start does not, so the limits below count the same for -5
    // and 5.
    size_t start = pos_;
    bool neg = false;
    if (in_[pos_] == '-') {
      neg = true;
      pos_++;
    }
    if (AtEnd() || !IsDigit(in_[pos_])) return Fail("bad number");
    size_t digits_start = pos_;
    bool decimal = false;
    size_t int_digits = 0;
    while (!AtEnd()) {
      char c = in_[pos_];
      if (IsDigit(c)) {
        pos_++;
      } else if (c == '.' && !decimal) {
        // At most 12 digits may stand before the point.
        if (pos_ - digits_start > 12) return Fail("decimal too long");
        decimal = true;
        int_digits = pos_ - digits_start;
        pos_++;
      } else {
        // A second point ends the number too: "1.2.3" stops before ".3", which ParseItem then
        // rejects as trailing characters.
        break;
      }
      // Fifteen digits fit easily in 64 bits, so strtoll below cannot overflow.
      if (!decimal && pos_ - digits_start > 15) return Fail("integer too long");
      // 16 is 12 digits, the point and 3 digits.
      if (decimal && pos_ - digits_start > 16) return Fail("decimal too long");
    }
    // strtoll and strtod need a terminating NUL, which a view into the input lacks. The copy
    // includes the sign.
    std::string num(in_.substr(start, pos_ - start));
    if (!decimal) {
      it.type = BareItem::kInteger;
      it.integer = std::strtoll(num.c_str(), nullptr, 10);
      return it;
    }
    // For "-12.50" this is 6 - 1 - 2 - 1 = 2. "5." gives 0 and is refused.
    size_t frac = pos_ - digits_start - int_digits - 1;
    if (frac == 0 || frac > 3) return Fail("bad decimal");
    (void)neg;
    it.type = BareItem::kDecimal;
    it.decimal = std::strtod(num.c_str(), nullptr);
    return it;
  }

  // A backslash may precede only a quote or another backslash, and is itself dropped. Text that
  // ends before the closing quote is an error, never a shorter string.
  Result<BareItem> String() {
    BareItem it;
    it.type = BareItem::kString;
    pos_++;  // opening quote
    while (!AtEnd()) {
      char c = in_[pos_++];
      if (c == '\\') {
        if (AtEnd()) return Fail("unterminated string");
        char n = in_[pos_++];
        if (n != '"' && n != '\\') return Fail("bad escape");
        it.text.push_back(n);
      } else if (c == '"') {
        return it;
      } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
        return Fail("bad string character");
      } else {
        it.text.push_back(c);
      }
    }
    return Fail("unterminated string");
  }

  Result<BareItem> Token() {
    BareItem it;
    it.type = BareItem::kToken;
    // Bare has checked the first character already. ':' and '/' are allowed after it, so text/html
    // is one token.
    size_t start = pos_++;
    while (!AtEnd() && (IsTChar(in_[pos_]) || in_[pos_] == ':' || in_[pos_] == '/')) pos_++;
    it.text.assign(in_.substr(start, pos_ - start));
    return it;
  }

  Result<BareItem> Bytes() {
    BareItem it;
    it.type = BareItem::kByteSequence;
    size_t start = ++pos_;
    while (!AtEnd() && in_[pos_] != ':') pos_++;
    if (AtEnd()) return Fail("unterminated byte sequence");
    std::string_view b64 = in_.substr(start, pos_ - start);
    pos_++;
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Collects 6 bits per character and emits a byte once 8 are there. "TWE=" has the values 19,
    // 22, 4: 12 bits give 'M' and leave 4, the next 6 make 10 and give 'a', and the last 2 bits
    // are dropped. Older bits left in acc are masked off.
    uint32_t acc = 0;
    int bits = 0;
    for (char c : b64) {
      if (c == '=') break;
      size_t v = kAlphabet.find(c);
      if (v == std::string_view::npos) return Fail("bad byte sequence");
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        it.text.push_back(static_cast<char>((acc >> bits) & 0xff));
      }
    }
    return it;
  }

  Result<BareItem> Boolean() {
    BareItem it;
    it.type = BareItem::kBoolean;
    pos_++;
    if (AtEnd() || (in_[pos_] != '0' && in_[pos_] != '1')) return Fail("bad boolean");
    it.boolean = in_[pos_++] == '1';
    return it;
  }

  // An upper-case letter ends the key: "aB" yields "a" and leaves the cursor at 'B'.
  Result<std::string> Key() {
    if (AtEnd() || !(IsLcAlpha(in_[pos_]) || in_[pos_] == '*')) return Fail("bad key");
    size_t start = pos_++;
    while (!AtEnd()) {
      char c = in_[pos_];
      if (IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '.' || c == '*') {
        pos_++;
      } else {
        break;
      }
    }
    return std::string(in_.substr(start, pos_ - start));
  }

  // Spaces may follow a ';' but not precede it: "1 ;a" ends the parameters at the blank, and
  // ParseItem fails on the rest.
  Error Params(std::vector<std::pair<std::string, BareItem>>& out) {
    while (!AtEnd() && in_[pos_] == ';') {
      pos_++;
      SkipSP();
      Result<std::string> key = Key();
      if (!key.ok()) return key.error();
      // A parameter without '=' is true, so ";a;b=2" gives a = true and b = 2.
      BareItem v;
      v.type = BareItem::kBoolean;
      v.boolean = true;
      if (!AtEnd() && in_[pos_] == '=') {
        pos_++;
        Result<BareItem> b = Bare();
        if (!b.ok()) return b.error();
        v = std::move(*b);
      }
      // A repeated key keeps its first place and takes the last value: ";a=1;b=2;a=3" gives a = 3,
      // b = 2.
      bool replaced = false;
      for (auto& p : out) {
        if (p.first == *key) {
          p.second = v;
          replaced = true;
        }
      }
      if (!replaced) out.emplace_back(std::move(*key), std::move(v));
    }
    return {};
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

// Accepts exactly one item with spaces around it. Blank input fails as an empty item, and "1, 2"
// fails at the comma.
Result<Item> ParseItem(std::string_view in) {
  Parser p(in);
  p.SkipSP();
  Result<Item> item = p.ItemWithParams();
  if (!item.ok()) return item.error();
  p.SkipSP();
  if (!p.AtEnd()) return errors::New("structured field: trailing characters after item");
  return item;
}

}  // namespace sf
