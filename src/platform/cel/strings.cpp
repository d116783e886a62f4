// String functions: contains, startsWith, endsWith, matches (RE2, compiled once when the
// pattern is a constant) and the string extension set. Indexes count code points.

#include <re2/re2.h>

#include <memory>

#include "platform/cel/decl.h"
#include "platform/cel/format.h"

namespace cel {

namespace {

using K = Value::Kind;

// Byte offsets of each code point, plus the end.
std::vector<size_t> Offsets(const std::string& s) {
  // Since the end is stored too, size() - 1 is the number of code points and off[i + 1] exists for
  // each code point i. An empty string gives just {0}.
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size(); i++) {
    // Bytes of the form 10xxxxxx continue a code point, so only the others start one: "aé" (61 C3
    // A9) gives 0 and 1, then the end 3.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  }
  out.push_back(s.size());
  return out;
}

// PartialMatch is unanchored, so the pattern may match anywhere in the text unless it carries its
// own ^ and $.
Value Matches(const re2::RE2& re, const Value& text) {
  return Value::Bool(re2::RE2::PartialMatch(text.AsString(), re));
}

// Compiles the pattern on every call. This path serves patterns that are known only at run time;
// the decorator in AddStringFunctions replaces it for constant ones.
Value MatchesDynamic(std::span<const Value> a) {
  if (a[0].kind() != K::String || a[1].kind() != K::String) return Value::NoSuchOverload("matches");
  // Quiet keeps RE2 from logging a bad pattern, which is reported as an error value instead.
  re2::RE2 re(a[1].AsString(), re2::RE2::Quiet);
  if (!re.ok()) return Value::Err("invalid regular expression '" + a[1].AsString() + "': " + re.error());
  return Matches(re, a[0]);
}

// Adds the kind checks around a plain two-string test. The closure keeps the name pointer and not
// a copy of the text, so callers must pass a string that outlives it, such as a literal.
FunctionImpl StringPredicate(const char* name, bool (*pred)(const std::string&, const std::string&)) {
  return [name, pred](std::span<const Value> a) {
    if (a[0].kind() != K::String || a[1].kind() != K::String) return Value::NoSuchOverload(name);
    return Value::Bool(pred(a[0].AsString(), a[1].AsString()));
  };
}

// Accepts the Int kind alone, with no conversion from other numbers. On false, out is left
// untouched.
bool Int(const Value& v, int64_t& out) {
  if (v.kind() != K::Int) return false;
  out = v.AsInt();
  return true;
}

Value CharAt(std::span<const Value> a) {
  int64_t i;
  if (a[0].kind() != K::String || !Int(a[1], i)) return Value::NoSuchOverload("charAt");
  auto off = Offsets(a[0].AsString());
  // n is the length in code points, not bytes.
  const int64_t n = static_cast<int64_t>(off.size()) - 1;
  if (i < 0 || i > n) return Value::Err("index out of range: " + std::to_string(i));
  // The position just past the end is allowed and gives an empty string: on "abc", index 3 returns
  // "" and index 4 is an error.
  if (i == n) return Value::String("");
  return Value::String(a[0].AsString().substr(off[static_cast<size_t>(i)], off[static_cast<size_t>(i) + 1] - off[static_cast<size_t>(i)]));
}

// Serves indexOf and lastIndexOf, with or without a start. Positions come in and go out as code
// points, while the search itself runs on bytes.
Value IndexOfImpl(std::span<const Value> a, bool last) {
  const char* name = last ? "lastIndexOf" : "indexOf";
  if (a[0].kind() != K::String || a[1].kind() != K::String) return Value::NoSuchOverload(name);
  const std::string& s = a[0].AsString();
  const std::string& sub = a[1].AsString();
  auto off = Offsets(s);
  const int64_t n = static_cast<int64_t>(off.size()) - 1;
  // Without a third argument the search covers the whole string: forward from 0, or backward from
  // the end.
  int64_t start = last ? n : 0;
  if (a.size() == 3 && !Int(a[2], start)) return Value::NoSuchOverload(name);
  if (start < 0 || start > n) return Value::Err("index out of range: " + std::to_string(start));
  size_t pos;
  if (last) {
    // rfind returns the last match that begins at or before the offset, so start limits where a
    // match begins, not where it ends: "abcabc" with "abc" and start 2 gives 0.
    pos = s.rfind(sub, off[static_cast<size_t>(start)]);
  } else {
    pos = s.find(sub, off[static_cast<size_t>(start)]);
  }
  if (pos == std::string::npos) return Value::Int(-1);
  // Converts the byte position back by counting the code points before it. In "éa" the "a" is at
  // byte 2, but the result is 1.
  return Value::Int(static_cast<int64_t>(CodePoints(std::string_view(s).substr(0, pos))));
}

Value Casing(std::span<const Value> a, bool upper) {
  if (a[0].kind() != K::String) return Value::NoSuchOverload(upper ? "upperAscii" : "lowerAscii");
  std::string s = a[0].AsString();
  for (char& c : s) {
    // Upper and lower case ASCII letters are 32 apart. Bytes of multi-byte code points fall
    // outside both ranges, so non-ASCII text passes through unchanged.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return Value::String(std::move(s));
}

Value Replace(std::span<const Value> a) {
  if (a[0].kind() != K::String || a[1].kind() != K::String || a[2].kind() != K::String) {
    return Value::NoSuchOverload("replace");
  }
  // A negative limit means no limit; 0 skips the loop and returns the text as it was.
  int64_t limit = -1;
  if (a.size() == 4 && !Int(a[3], limit)) return Value::NoSuchOverload("replace");
  const std::string& s = a[0].AsString();
  const std::string& from = a[1].AsString();
  const std::string& to = a[2].AsString();
  std::string out;
  size_t pos = 0;
  int64_t done = 0;
  while (limit < 0 || done < limit) {
    size_t at;
    // An empty search string matches before each code point and once at the end: "ab" with "-"
    // becomes "-a-b-", or "-ab" with limit 1.
    if (from.empty()) {
      if (pos > s.size()) break;
      at = pos;
    } else {
      // The search always reads the original text from pos, so inserted text is never searched
      // again.
      at = s.find(from, pos);
      if (at == std::string::npos) break;
    }
    out.append(s, pos, at - pos);
    out += to;
    done++;
    if (from.empty()) {
      if (at >= s.size()) {
        pos = s.size() + 1;
        break;
      }
      // Steps over continuation bytes so that the next insertion can't land inside a multi-byte
      // code point.
      size_t next = at + 1;
      while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) next++;
      out.append(s, at, next - at);
      pos = next;
    } else {
      // Continuing after the whole match keeps matches from overlapping: "aaa" with "aa" replaced
      // by "b" gives "ba".
      pos = at + from.size();
    }
  }
  // Copies what follows the last replacement. The test is needed because append throws when pos is
  // beyond the size, and the empty-search branch leaves size + 1 after its insertion at the end.
  if (pos <= s.size()) out.append(s, pos, std::string::npos);
  return Value::String(std::move(out));
}

Value Split(std::span<const Value> a) {
  if (a[0].kind() != K::String || a[1].kind() != K::String) return Value::NoSuchOverload("split");
  // A positive limit is the largest number of pieces, 0 gives an empty list and a negative one
  // means no limit.
  int64_t limit = -1;
  if (a.size() == 3 && !Int(a[2], limit)) return Value::NoSuchOverload("split");
  const std::string& s = a[0].AsString();
  const std::string& sep = a[1].AsString();
  ValueList out;
  if (limit == 0) return Value::List(std::move(out));
  // An empty separator splits into code points. Here an empty text gives an empty list, unlike the
  // branch below, which gives a list with one empty string.
  if (sep.empty()) {
    auto off = Offsets(s);
    for (size_t i = 0; i + 1 < off.size(); i++) {
      // The last permitted piece takes the rest unsplit: "abc" with limit 2 gives "a" and "bc".
      if (limit > 0 && static_cast<int64_t>(out.size()) == limit - 1) {
        out.push_back(Value::String(s.substr(off[i])));
        return Value::List(std::move(out));
      }
      out.push_back(Value::String(s.substr(off[i], off[i + 1] - off[i])));
    }
    return Value::List(std::move(out));
  }
  size_t pos = 0;
  for (;;) {
    // Stops one piece early, because the remainder is added after the loop: "a,b,c" with limit 2
    // gives "a" and "b,c".
    if (limit > 0 && static_cast<int64_t>(out.size()) == limit - 1) break;
    size_t at = s.find(sep, pos);
    if (at == std::string::npos) break;
    out.push_back(Value::String(s.substr(pos, at - pos)));
    pos = at + sep.size();
  }
  // The remainder is added even when empty, so "a," gives "a" and "".
  out.push_back(Value::String(s.substr(pos)));
  return Value::List(std::move(out));
}

Value Substring(std::span<const Value> a) {
  int64_t start, end;
  if (a[0].kind() != K::String || !Int(a[1], start)) return Value::NoSuchOverload("substring");
  auto off = Offsets(a[0].AsString());
  const int64_t n = static_cast<int64_t>(off.size()) - 1;
  // The end is exclusive and defaults to the length, so the two-argument form runs to the end of
  // the text.
  end = n;
  if (a.size() == 3 && !Int(a[2], end)) return Value::NoSuchOverload("substring");
  if (start < 0 || start > n) return Value::Err("index out of range: " + std::to_string(start));
  if (end < 0 || end > n) return Value::Err("index out of range: " + std::to_string(end));
  // Must come before the subtraction below, where a start past the end would wrap around as an
  // unsigned length.
  if (start > end) {
    return Value::Err("invalid substring range. start: " + std::to_string(start) + ", end: " + std::to_string(end));
  }
  const size_t b = off[static_cast<size_t>(start)], e = off[static_cast<size_t>(end)];
  return Value::String(a[0].AsString().substr(b, e - b));
}

// Matches the code points with the Unicode White_Space property. Zero-width space, 0x200B, is not
// among them.
bool IsSpace(uint32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Reads the code point in bytes [b, e), a range taken from neighbouring Offsets entries and so
// never empty. The 0xFFFD returned for overlong runs is not a space, so Trim stops there.
uint32_t Decode(const std::string& s, size_t b, size_t e) {
  uint32_t cp = static_cast<unsigned char>(s[b]);
  if (e - b == 1) return cp;
  if (e - b > 4) return 0xFFFD;  // not UTF-8 (text from a request may be anything)
  // Strips the length bits from the lead byte. For E3 80 80 the mask is 0x0F, leaving 3, and two
  // shifts by 6 bits give 0x3000.
  cp &= 0xFF >> (e - b + 1);
  for (size_t i = b + 1; i < e; i++) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

Value Trim(std::span<const Value> a) {
  if (a[0].kind() != K::String) return Value::NoSuchOverload("trim");
  const std::string& s = a[0].AsString();
  auto off = Offsets(s);
  // Both are indexes into off, with last exclusive. They meet when the text is all spaces or
  // empty, which makes the result empty.
  size_t first = 0, last = off.size() - 1;
  while (first < last && IsSpace(Decode(s, off[first], off[first + 1]))) first++;
  while (last > first && IsSpace(Decode(s, off[last - 1], off[last]))) last--;
  return Value::String(s.substr(off[first], off[last] - off[first]));
}

Value Join(std::span<const Value> a) {
  if (a[0].kind() != K::List) return Value::NoSuchOverload("join");
  std::string sep;
  if (a.size() == 2) {
    if (a[1].kind() != K::String) return Value::NoSuchOverload("join");
    sep = a[1].AsString();
  }
  std::string out;
  bool first = true;
  for (const Value& v : a[0].AsList()) {
    // Elements are checked one by one, since the kind List says nothing about its contents. One
    // that isn't a string fails the whole call.
    if (v.kind() != K::String) return Value::NoSuchOverload("join");
    // A flag is used instead of testing whether out is empty, because the first element may itself
    // be empty: "" and "a" joined with "-" must give "-a".
    if (!first) out += sep;
    first = false;
    out += v.AsString();
  }
  return Value::String(std::move(out));
}

Value Quote(std::span<const Value> a) {
  if (a[0].kind() != K::String) return Value::NoSuchOverload("strings.quote");
  const std::string& s = a[0].AsString();
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // Working byte by byte is enough: the escaped characters are all ASCII, and those values
      // never occur inside a multi-byte code point.
      default: out += c;
    }
  }
  out += '"';
  if (!ValidUTF8(s)) return Value::Err("invalid UTF-8 string");
  return Value::String(std::move(out));
}

}  // namespace

// Where a name has overloads with different argument counts, one implementation serves them and
// tells them apart by a.size().
void AddStringFunctions(Env& env) {
  Declare(env, "contains", {{"contains_string", "string, string -> bool", true}},
          StringPredicate("contains", [](const std::string& s, const std::string& x) {
            return s.find(x) != std::string::npos;
          }));
  Declare(env, "startsWith", {{"starts_with_string", "string, string -> bool", true}},
          StringPredicate("startsWith", [](const std::string& s, const std::string& x) {
            return s.compare(0, x.size(), x) == 0 && s.size() >= x.size();
          }));
  Declare(env, "endsWith", {{"ends_with_string", "string, string -> bool", true}},
          StringPredicate("endsWith", [](const std::string& s, const std::string& x) {
            // The size test must come first. With a longer suffix the unsigned subtraction would
            // wrap and compare would throw.
            return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
          }));
  Declare(env, "matches",
          {{"matches", "string, string -> bool"}, {"matches_string", "string, string -> bool", true}},
          MatchesDynamic);
  // A constant pattern is compiled once, and a bad one fails the program.
  env.AddDecorator([](PlanCall& call) -> Error {
    if (call.function() != "matches" || call.arg_count() != 2) return {};
    const Value* pattern = call.ArgConstant(1);
    // Returning {} here leaves the call as planned, so a pattern that isn't a constant string
    // stays with MatchesDynamic and its run-time checks.
    if (!pattern || pattern->kind() != K::String) return {};
    // An RE2 object can't be copied, so the closure holds it through a shared pointer. Copies of
    // the closure then use the same compiled pattern, which lives as long as the last of them.
    auto re = std::make_shared<const re2::RE2>(pattern->AsString(), re2::RE2::Quiet);
    if (!re->ok()) {
      return errors::New("invalid regular expression '" + pattern->AsString() + "': " + re->error());
    }
    // Only the text is checked at run time, since the pattern's kind was settled above.
    call.Replace(call.overload_id(), 2, [re](std::span<const Value> a) {
      if (a[0].kind() != K::String) return Value::NoSuchOverload("matches");
      return Matches(*re, a[0]);
    });
    return {};
  });

  Declare(env, "charAt", {{"string_char_at_int", "string, int -> string", true}}, CharAt);
  Declare(env, "indexOf",
          {{"string_index_of_string", "string, string -> int", true},
           {"string_index_of_string_int", "string, string, int -> int", true}},
          [](std::span<const Value> a) { return IndexOfImpl(a, false); });
  Declare(env, "lastIndexOf",
          {{"string_last_index_of_string", "string, string -> int", true},
           {"string_last_index_of_string_int", "string, string, int -> int", true}},
          [](std::span<const Value> a) { return IndexOfImpl(a, true); });
  Declare(env, "lowerAscii", {{"string_lower_ascii", "string -> string", true}},
          [](std::span<const Value> a) { return Casing(a, false); });
  Declare(env, "upperAscii", {{"string_upper_ascii", "string -> string", true}},
          [](std::span<const Value> a) { return Casing(a, true); });
  Declare(env, "replace",
          {{"string_replace_string_string", "string, string, string -> string", true},
           {"string_replace_string_string_int", "string, string, string, int -> string", true}},
          Replace);
  Declare(env, "split",
          {{"string_split_string", "string, string -> list(string)", true},
           {"string_split_string_int", "string, string, int -> list(string)", true}},
          Split);
  Declare(env, "substring",
          {{"string_substring_int", "string, int -> string", true},
           {"string_substring_int_int", "string, int, int -> string", true}},
          Substring);
  Declare(env, "trim", {{"string_trim", "string -> string", true}}, Trim);
  Declare(env, "join",
          {{"list_join", "list(string) -> string", true}, {"list_join_string", "list(string), string -> string", true}},
          Join);
  Declare(env, "strings.quote", {{"strings_quote", "string -> string"}}, Quote);
}

}  // namespace cel
