// Reading validated JSON text: tokens, strings, numbers, spans; decode errors.

#include <charconv>
#include <cmath>

#include "platform/errors/errorf.h"
#include "platform/json/json.h"
#include "platform/text/utf8.h"

namespace json {
namespace detail {

namespace {

// JSON allows just these four as whitespace; std::isspace would also accept vertical tab and form
// feed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Judges by spelling and not by value: 1.0 and 1e3 are whole numbers, yet both are refused here.
bool IsPlainInteger(std::string_view lit) {
  return lit.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

void Reader::SkipSpace() {
  while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
}

// Decides by the first character alone and leaves pos_ on it. Whatever matches no other case
// counts as Number, so the choice relies on text that has already passed the syntax check.
Reader::Tok Reader::Peek() {
  SkipSpace();
  if (pos_ >= s_.size()) return Tok::End;
  switch (s_[pos_]) {
    case 'n': return Tok::Null;
    case 't': return Tok::True;
    case 'f': return Tok::False;
    case '"': return Tok::String;
    case '{': return Tok::Object;
    case '[': return Tok::Array;
    default: return Tok::Number;
  }
}

// Returns one value as a view of the input text, without copying or decoding it. A scalar ends
// after one pass because depth is still 0; a container goes on until its brackets balance.
std::string_view Reader::SkipValue() {
  SkipSpace();
  std::size_t start = pos_;
  int depth = 0;
  do {
    if (pos_ >= s_.size()) break;
    char c = s_[pos_];
    // Strings are stepped over whole, so a bracket inside one does not touch depth: in {"a":"}"}
    // the quoted brace is passed by. A backslash skips two characters, which keeps an escaped
    // quote from ending the string.
    if (c == '"') {
      ++pos_;
      while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
      ++pos_;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++pos_;
    } else if (c == ',' || c == ':' || IsSpace(c)) {
      ++pos_;
    } else {
      // A number or literal: up to the next delimiter.
      while (pos_ < s_.size() && !IsSpace(s_[pos_]) && s_[pos_] != ',' && s_[pos_] != '}' &&
             s_[pos_] != ']' && s_[pos_] != ':')
        ++pos_;
    }
  } while (depth > 0);
  return s_.substr(start, pos_ - start);
}

// Gathers characters that may occur in a number without checking their order. ParseInt, ParseUint
// and ParseDouble do that check when the literal is converted.
std::string_view Reader::ReadNumber() {
  SkipSpace();
  std::size_t start = pos_;
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      ++pos_;
    } else {
      break;
    }
  }
  return s_.substr(start, pos_ - start);
}

// Appends to out and does not clear it, so a caller that reuses a buffer must clear it first, as
// NextKey does.
void Reader::ReadString(std::string& out) {
  SkipSpace();
  ++pos_;  // opening quote
  while (pos_ < s_.size()) {
    // Plain characters are copied as a run up to the next quote or backslash, not one at a time.
    std::size_t run = pos_;
    while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\') ++pos_;
    out.append(s_.data() + run, pos_ - run);
    if (pos_ >= s_.size()) return;
    if (s_[pos_] == '"') {
      ++pos_;
      return;
    }
    char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](std::size_t at) -> int {
          if (at + 4 > s_.size()) return -1;
          int v = 0;
          for (std::size_t k = 0; k < 4; ++k) {
            int h = HexVal(s_[at + k]);
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          return v;
        };
        // A negative r means fewer than four hex digits could be read; it ends as U+FFFD below.
        int r = hex4(pos_);
        pos_ += 4;
        if (r >= 0xd800 && r < 0xdc00) {
          if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            int r2 = hex4(pos_ + 2);
            if (r2 >= 0xdc00 && r2 < 0xe000) {
              pos_ += 6;
              text::AppendRune(out, 0x10000 + ((static_cast<char32_t>(r) - 0xd800) << 10) +
                                  (static_cast<char32_t>(r2) - 0xdc00));
              break;
            }
          }
          // With no matching low half, pos_ still stands before whatever follows, so a following
          // escape is decoded by the next round and not swallowed.
          text::AppendRune(out, 0xfffd);
        } else if (r >= 0xdc00 && r < 0xe000) {
          text::AppendRune(out, 0xfffd);
        } else {
          text::AppendRune(out, static_cast<char32_t>(r < 0 ? 0xfffd : r));
        }
        break;
      }
      default: out += e; break;  // \" \\ \/
    }
  }
}

// Looks at the first letter only, then steps over "true" (4) or "false" (5). Call it once Peek has
// returned True or False.
bool Reader::ReadBool() {
  SkipSpace();
  bool v = s_[pos_] == 't';
  pos_ += v ? 4 : 5;
  return v;
}

void Reader::ReadNull() {
  SkipSpace();
  pos_ += 4;
}

void Reader::BeginObject() {
  SkipSpace();
  ++pos_;
}

// Moves to the next member and leaves pos_ after the colon, so the caller must consume the value
// before calling again. On false the closing brace has been consumed and key keeps its old
// content.
bool Reader::NextKey(std::string& key) {
  SkipSpace();
  if (pos_ < s_.size() && s_[pos_] == ',') {
    ++pos_;
    SkipSpace();
  }
  if (pos_ >= s_.size() || s_[pos_] == '}') {
    ++pos_;
    return false;
  }
  key.clear();
  ReadString(key);
  SkipSpace();
  ++pos_;  // ':'
  return true;
}

void Reader::BeginArray() {
  SkipSpace();
  ++pos_;
}

// The array counterpart of NextKey: true leaves pos_ at an element the caller must consume, false
// means the closing bracket has been passed.
bool Reader::NextElement() {
  SkipSpace();
  if (pos_ < s_.size() && s_[pos_] == ',') {
    ++pos_;
    SkipSpace();
  }
  if (pos_ >= s_.size() || s_[pos_] == ']') {
    ++pos_;
    return false;
  }
  return true;
}

std::string_view TokName(Reader::Tok t) {
  switch (t) {
    case Reader::Tok::Null: return "null";
    case Reader::Tok::True:
    case Reader::Tok::False: return "bool";
    case Reader::Tok::Number: return "number";
    case Reader::Tok::String: return "string";
    case Reader::Tok::Object: return "object";
    case Reader::Tok::Array: return "array";
    case Reader::Tok::End: return "end";
  }
  return "value";
}

// Joins the path with dots: record Config with path apps, http gives "Config.apps.http". The
// message is built from te before te is moved into the error as its detail.
Error TypeError(const DecodeState& st, std::size_t offset, std::string_view what, std::string_view type) {
  UnmarshalTypeError te;
  te.value = std::string(what);
  te.type = std::string(type);
  te.record = std::string(st.record);
  for (std::size_t i = 0; i < st.path.size(); ++i) {
    if (i) te.field += '.';
    te.field += st.path[i];
  }
  te.offset = static_cast<int64_t>(offset);
  std::string msg = "json: cannot unmarshal " + te.value;
  if (!te.record.empty() || !te.field.empty()) {
    msg += " into Go struct field " + te.record + "." + te.field + " of type " + te.type;
  } else {
    msg += " into Go value of type " + te.type;
  }
  return errors::WithDetail(std::move(msg), std::move(te));
}

Error NumberError(const DecodeState& st, std::size_t offset, std::string_view literal, std::string_view type) {
  return TypeError(st, offset, "number " + std::string(literal), type);
}

Error UnknownField(std::string_view key) { return Errorf("json: unknown field %q", key); }

// The whole literal must be used up and fit into int64_t. On overflow from_chars leaves out
// unchanged, so callers must look at the result first.
bool ParseInt(std::string_view lit, int64_t& out) {
  if (!IsPlainInteger(lit)) return false;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size();
}

// A leading minus is refused whatever follows, so even -0 is no unsigned value.
bool ParseUint(std::string_view lit, uint64_t& out) {
  if (!IsPlainInteger(lit) || (!lit.empty() && lit[0] == '-')) return false;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size();
}

bool ParseDouble(std::string_view lit, double& out) {
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  // from_chars gives the same code for too large and too small and leaves out unset, so strtod has
  // to tell them apart: 1e-400 becomes 0, 1e400 becomes infinity and fails. The copy supplies the
  // terminating zero strtod needs.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero, as Go's ParseFloat does; overflow is an error.
    std::string s(lit);
    double v = std::strtod(s.c_str(), nullptr);
    if (std::isinf(v)) return false;
    out = v;
    return true;
  }
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size();
}

// Without exact, only ASCII letters are folded and all other bytes must be equal. Folding never
// changes the length, which is why sizes can be compared first.
bool KeyMatches(std::string_view field_key, std::string_view key, bool exact) {
  if (exact) return field_key == key;
  if (field_key.size() != key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char a = field_key[i], b = key[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Accepts an integer count or a duration string. A null, like an error, leaves d as it was, so a
// value set beforehand survives.
Error DecodeDuration(Reader& r, DecodeState& st, timeutil::Duration& d) {
  auto tok = r.Peek();
  switch (tok) {
    case Reader::Tok::Null: r.ReadNull(); return {};
    case Reader::Tok::Number: {
      // Taken before ReadNumber moves on, so that an error points at the start of the literal.
      std::size_t at = r.Offset();
      std::string_view lit = r.ReadNumber();
      int64_t v;
      if (!ParseInt(lit, v)) return NumberError(st, at, lit, "time.Duration");
      d = timeutil::Duration(v);
      return {};
    }
    case Reader::Tok::String: {
      std::string s;
      r.ReadString(s);
      auto parsed = timeutil::ParseDuration(s);
      if (!parsed.ok()) return parsed.error();
      d = *parsed;
      return {};
    }
    default: return TypeError(st, r.Offset(), TokName(tok), "time.Duration");
  }
}

namespace {

// A value that is no array or object.
Error ReadScalar(Reader& r, DecodeState& st, Reader::Tok tok, Value& v) {
  switch (tok) {
    case Reader::Tok::Null: r.ReadNull(); v = Value(); return {};
    case Reader::Tok::True:
    case Reader::Tok::False: v = Value(r.ReadBool()); return {};
    case Reader::Tok::Number: {
      // Integers keep their text; anything a double cannot hold is refused, as a
      // decoder into float64 would.
      std::size_t at = r.Offset();
      std::string_view lit = r.ReadNumber();
      int64_t i;
      uint64_t u;
      double d;
      // The order matters: an integer that fits 64 bits passes without a look at its double value.
      // A longer integer goes through ParseDouble and is accepted if finite, while 1e400 is
      // refused.
      if (!(IsPlainInteger(lit) && (ParseInt(lit, i) || ParseUint(lit, u))) && !ParseDouble(lit, d)) {
        return NumberError(st, at, lit, "float64");
      }
      v = Value(Number{std::string(lit)});
      return {};
    }
    case Reader::Tok::String: {
      std::string s;
      r.ReadString(s);
      v = Value(std::move(s));
      return {};
    }
    default: break;
  }
  // Reached for End; arrays and objects are handled by the caller before it gets here.
  return errors::New("unexpected end of JSON input");
}

}  // namespace

// Iterative, so that nesting costs heap and not the small stacks of loop threads.
Error DecodeValueGeneric(Reader& r, DecodeState& st, Value& v) {
  struct Open {
    Value container;  // an Array or an Object being filled
    std::string key;  // of the member being read, in an Object
  };
  std::vector<Open> open;
  Value cur;
  for (;;) {
    const Reader::Tok tok = r.Peek();
    if (tok == Reader::Tok::Array) {
      r.BeginArray();
      // An empty container is not pushed: NextElement has already consumed its bracket, so it is a
      // finished value like a scalar.
      if (r.NextElement()) {
        open.push_back({Value(Array{}), {}});
        continue;
      }
      cur = Value(Array{});
    } else if (tok == Reader::Tok::Object) {
      r.BeginObject();
      std::string key;
      if (r.NextKey(key)) {
        open.push_back({Value(Object{}), std::move(key)});
        continue;
      }
      cur = Value(Object{});
    } else {
      QUARN_RETURN_IF_ERROR(ReadScalar(r, st, tok, cur));
    }
    // cur is complete: add it to its container, closing every container it completes.
    for (;;) {
      if (open.empty()) {
        v = std::move(cur);
        return {};
      }
      Open& o = open.back();
      if (o.container.IsArray()) {
        o.container.AsArray().push_back(std::move(cur));
        if (r.NextElement()) break;
      } else {
        // With a repeated key the last value wins. The key is moved out here, and NextKey clears
        // it before filling it again.
        o.container.AsObject().insert_or_assign(std::move(o.key), std::move(cur));
        if (r.NextKey(o.key)) break;
      }
      // The finished container becomes cur before pop_back destroys its slot, and the loop then
      // adds it to its parent.
      cur = std::move(o.container);
      open.pop_back();
    }
  }
}

}  // namespace detail
}  // namespace json
