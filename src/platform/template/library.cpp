/*
 * Builds the table of general-purpose functions that templates call by name, covering text,
 * regular expressions, lists, dicts, arithmetic, hashes, dates, paths and environment lookups.
 * Make fills the table with lambdas that read their arguments through shared coercion helpers
 * (Str, ToInt, ToFloat, ToList), so the leniency of those helpers decides how odd input behaves
 * across the library. Failures a template should see travel back as an error in Result, while many
 * lookups and conversions fall back to an empty string, zero or an empty list. Times pass through
 * templates as an Object wrapper made by TimeValue and unwrapped by AsTime. GeneralFunctions
 * builds the table on first use and then hands out the same one.
 */
#include "platform/template/library.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/slashpath/slashpath.h"
#include "platform/template/builtins.h"
#include "platform/text/base64.h"
#include "platform/uuid/uuid.h"

namespace tmpl {

namespace {

// Carries a timeutil::Time as a template value. AsTime recognises this exact type with a
// dynamic_cast, which is how the date functions get the time back out.
class TimeObject final : public Object {
 public:
  explicit TimeObject(timeutil::Time t) : t_(t) {}
  std::string TypeName() const override { return "time.Time"; }
  std::string String() const override { return t_.String(); }
  // Two layers of failure are kept apart: nullopt means the name is not a member, while a Result
  // holding an error means the member exists but was called wrongly. Only Format looks at args;
  // the other members ignore them.
  std::optional<Result<Value>> Member(std::string_view name, std::span<const Value> args) override {
    if (name == "Format") {
      if (args.size() != 1 || args[0].kind() != Kind::String) return Result<Value>(errors::New("Format takes one layout"));
      return Result<Value>(Value(t_.Format(args[0].AsString())));
    }
    if (name == "Unix") return Result<Value>(Value(t_.Unix()));
    if (name == "UnixNano") return Result<Value>(Value(t_.UnixNano()));
    if (name == "Year") return Result<Value>(Value(t_.Year()));
    if (name == "Month") return Result<Value>(Value(static_cast<int>(t_.GetMonth())));
    if (name == "Day") return Result<Value>(Value(t_.Day()));
    if (name == "Hour") return Result<Value>(Value(t_.Hour()));
    if (name == "Minute") return Result<Value>(Value(t_.Minute()));
    if (name == "Second") return Result<Value>(Value(t_.Second()));
    // UTC and Local wrap their result again, so a template can chain another member onto it.
    if (name == "UTC") return Result<Value>(TimeValue(t_.UTC()));
    if (name == "Local") return Result<Value>(TimeValue(t_.Local()));
    if (name == "IsZero") return Result<Value>(Value(t_.IsZero()));
    if (name == "String") return Result<Value>(Value(t_.String()));
    return std::nullopt;
  }
  const timeutil::Time& time() const { return t_; }

 private:
  timeutil::Time t_;
};

// Gives a lambda without a declared return type the type Result<Value>. Lambdas that also return
// errors have to spell that type out instead.
Result<Value> Ok(Value v) { return v; }

// Nil and invalid values become empty text here instead of whatever ToText would print, so a
// missing value disappears from string output.
std::string Str(const Value& v) {
  if (v.kind() == Kind::Nil || v.kind() == Kind::Invalid) return "";
  return ToText(v);
}

// Lenient integer coercion used by the counting and arithmetic functions. Text that is not a
// number yields 0 rather than an error; the kinds without a case, such as lists and maps, fail.
Result<int64_t> ToInt(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: return v.AsInt();
    case Kind::Float: return static_cast<int64_t>(v.AsFloat());
    case Kind::Bool: return static_cast<int64_t>(v.AsBool());
    case Kind::Nil:
    case Kind::Invalid: return int64_t{0};
    case Kind::String: {
      const std::string& s = v.AsString();
      int64_t out = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      // The parse must consume the whole string. "42" returns here, while "3.7" stops at the dot
      // and goes on to strtod, which gives 3.7 and then 3 after truncation.
      if (ec == std::errc() && p == s.data() + s.size()) return out;
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // strtod reports no progress by leaving end at the start, which for an empty string is also
      // its end, hence the separate empty test.
      if (!s.empty() && end == s.c_str() + s.size()) return static_cast<int64_t>(d);
      return int64_t{0};
    }
    default: return errors::New("unable to cast " + v.String() + " of type " + v.TypeName() + " to int64");
  }
}

// Never fails. Unlike ToInt it accepts a numeric prefix, so "3.5kg" gives 3.5 here but 0 from
// ToInt; kinds without a case give 0.
double ToFloat(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: return static_cast<double>(v.AsInt());
    case Kind::Float: return v.AsFloat();
    case Kind::Bool: return v.AsBool() ? 1 : 0;
    case Kind::String: return std::strtod(v.AsString().c_str(), nullptr);
    default: return 0;
  }
}

// Lets list functions accept nearly anything: an Object is first replaced by its underlying value,
// nil becomes an empty list, and a lone scalar or map becomes a list of one.
List ToList(const Value& v) {
  Value u = v;
  if (u.kind() == Kind::Object && u.AsObject()) u = u.AsObject()->Underlying();
  if (u.kind() == Kind::List) return u.AsList();
  if (u.kind() == Kind::Nil || u.kind() == Kind::Invalid) return {};
  return {u};
}

// The single definition of emptiness behind default, coalesce, compact, all and any, so a change
// in Truth shifts all of them together.
bool Empty(const Value& v) { return !v.Truth(); }

std::string Lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF, which bytes above 127 become where char is signed. Conversion works byte by byte, not by
  // Unicode character.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Treats set as a collection of single bytes, not as a prefix or suffix: trimming "xyaxy" with
// "yx" on both sides leaves "a". The b < e checks stop both scans on text made up entirely of set
// bytes.
std::string TrimSet(std::string_view s, std::string_view set, bool left, bool right) {
  std::size_t b = 0, e = s.size();
  if (left) while (b < e && set.find(s[b]) != std::string_view::npos) ++b;
  if (right) while (e > b && set.find(s[e - 1]) != std::string_view::npos) --e;
  return std::string(s.substr(b, e - b));
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty search text would be found at every position without moving i forward, so the loop
  // below would not end.
  if (from.empty()) return s;
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find(from, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    out += to;
    // Continues after the matched text in the input, so inserted replacement text is never
    // searched again.
    i = j + from.size();
  }
  out.append(s, i);
  return out;
}

// Keeps empty pieces: "a,,b," split on "," gives "a", "", "b" and "". Empty input with a nonempty
// separator gives one empty piece, while an empty separator cuts the text into single bytes.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find(sep, i);
    if (j == std::string_view::npos) break;
    out.emplace_back(s.substr(i, j - i));
    i = j + sep.size();
  }
  out.emplace_back(s.substr(i));
  return out;
}

Value StrList(const std::vector<std::string>& v) {
  List l;
  for (const auto& s : v) l.emplace_back(s);
  return Value(std::move(l));
}

// Hashes the text form of the value, so the integer 5 and the string "5" share a digest provided
// they print alike. The result is lowercase hex, two digits per byte.
Result<Value> Digest(const char* algo, const Value& v) {
  std::string in = Str(v);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(in.data(), in.size(), md, &n, EVP_get_digestbyname(algo), nullptr) != 1) {
    return errors::New(std::string(algo) + " digest failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first, so byte 0xAF becomes "af".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return Value(out);
}

// The caller's holder owns the expression, and the returned pointer is valid only as long as
// holder is alive and unchanged. Quiet stops RE2 from logging a bad pattern, since the error is
// returned to the template instead.
Result<RE2*> Compile(const Value& pattern, std::unique_ptr<RE2>& holder) {
  holder = std::make_unique<RE2>(Str(pattern), RE2::Quiet);
  if (!holder->ok()) return errors::New("error parsing regexp: " + holder->error());
  return holder.get();
}

// The replacement text's "$1", "${1}", "$name", "${name}" and "$$" in RE2's rewrite
// notation ("\\1"); a group that does not exist expands to nothing.
std::string RewriteOf(const RE2& re, std::string_view repl) {
  std::string out;
  const std::map<std::string, int>& named = re.NamedCapturingGroups();
  for (std::size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c == '\\') {
      // A backslash starts a group reference in RE2's notation, so a literal one has to be
      // doubled.
      out += "\\\\";
      continue;
    }
    if (c != '$' || i + 1 >= repl.size()) {
      out += c;
      continue;
    }
    if (repl[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::size_t b = i + 1, e = b;
    bool braced = repl[b] == '{';
    if (braced) {
      e = repl.find('}', b);
      if (e == std::string_view::npos) {
        out += c;
        // Without a closing brace the dollar is kept as plain text and the scan resumes at the
        // brace.
        continue;
      }
    } else {
      while (e < repl.size() && (std::isalnum(static_cast<unsigned char>(repl[e])) || repl[e] == '_')) ++e;
      // A dollar followed by something that cannot start a name, as in "$-", stays literal.
      if (e == b) {
        out += c;
        continue;
      }
    }
    // Unbraced names run as far as letters, digits and underscores go. "$1x" therefore asks for a
    // group named "1x" and normally expands to nothing, while "${1}x" becomes "\1x".
    std::string name(braced ? repl.substr(b + 1, e - b - 1) : repl.substr(b, e - b));
    int group = -1;
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)); })) {
      // The length limit keeps stoi from throwing on a huge number and loses nothing, because
      // groups above 9 are dropped below anyway.
      group = name.size() <= 2 ? std::stoi(name) : -1;
    } else if (auto it = named.find(name); it != named.end()) {
      group = it->second;
    }
    // RE2 rewrite strings have only the single-digit references \0 to \9. A named group numbered
    // above 9 is dropped as well.
    if (group >= 0 && group <= 9 && group <= re.NumberOfCapturingGroups()) {
      out += '\\';
      out += static_cast<char>('0' + group);
    }
    // Leaves i on the last character consumed, because the loop adds one: that is the closing
    // brace, or the character before e when there are no braces.
    i = braced ? e : e - 1;
  }
  return out;
}

using Args = std::span<const Value>;

// Arithmetic keeps integers when every operand is one.
template <typename IntOp, typename FloatOp>
Function Arith(IntOp iop, FloatOp fop) {
  return VarFn(1, [iop, fop](Args a) -> Result<Value> {
    // Tests for the absence of floats, so strings and booleans also take the integer path: adding
    // 1 and the string "2.5" gives 3. One float operand moves the whole calculation to double.
    bool all_int = std::all_of(a.begin(), a.end(), [](const Value& v) { return v.kind() != Kind::Float; });
    if (all_int) {
      Result<int64_t> acc = ToInt(a[0]);
      if (!acc.ok()) return acc.error();
      int64_t r = *acc;
      // Folds from the left, so sub 10 3 2 is (10 - 3) - 2 = 5, and a single operand comes back
      // coerced but otherwise unchanged. The first failing step ends the call.
      for (std::size_t i = 1; i < a.size(); ++i) {
        Result<int64_t> x = ToInt(a[i]);
        if (!x.ok()) return x.error();
        Result<int64_t> y = iop(r, *x);
        if (!y.ok()) return y.error();
        r = *y;
      }
      return Value(r);
    }
    double r = ToFloat(a[0]);
    for (std::size_t i = 1; i < a.size(); ++i) r = fop(r, ToFloat(a[i]));
    return Value(r);
  });
}

// Registers each function under its template name. Argument order is part of that interface:
// several text helpers take the text last and their settings first, while list and dict helpers
// often take the container first, so check each one before changing it.
FuncMap Make() {
  FuncMap m;
  // --- strings
  m["trim"] = Fn(1, [](Args a) { return Ok(Value(TrimSet(Str(a[0]), " \t\r\n\v\f", true, true))); });
  m["trimAll"] = Fn(2, [](Args a) { return Ok(Value(TrimSet(Str(a[1]), Str(a[0]), true, true))); });
  // Removes at most one copy of the prefix; trimAll is the one that strips repeatedly.
  m["trimPrefix"] = Fn(2, [](Args a) {
    std::string s = Str(a[1]), p = Str(a[0]);
    return Ok(Value(s.starts_with(p) ? s.substr(p.size()) : s));
  });
  m["trimSuffix"] = Fn(2, [](Args a) {
    std::string s = Str(a[1]), p = Str(a[0]);
    return Ok(Value(s.ends_with(p) ? s.substr(0, s.size() - p.size()) : s));
  });
  m["upper"] = Fn(1, [](Args a) { return Ok(Value(Upper(Str(a[0])))); });
  m["lower"] = Fn(1, [](Args a) { return Ok(Value(Lower(Str(a[0])))); });
  m["title"] = Fn(1, [](Args a) {
    std::string s = Str(a[0]);
    bool start = true;
    for (char& c : s) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        start = true;
      } else if (start) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        start = false;
      }
    }
    return Ok(Value(s));
  });
  m["repeat"] = Fn(2, [](Args a) -> Result<Value> {
    Result<int64_t> n = ToInt(a[0]);
    if (!n.ok()) return n.error();
    std::string s = Str(a[1]), out;
    // Limits the result to 64 MiB. The product is taken in double so that a huge count cannot
    // overflow int64 and slip under the limit.
    if (*n < 0 || static_cast<double>(*n) * static_cast<double>(s.size()) > 64.0 * 1024 * 1024) {
      return errors::New("repeat: count out of range");
    }
    for (int64_t i = 0; i < *n; ++i) out += s;
    return Value(out);
  });
  m["substr"] = Fn(3, [](Args a) -> Result<Value> {
    Result<int64_t> b = ToInt(a[0]), e = ToInt(a[1]);
    if (!b.ok()) return b.error();
    if (!e.ok()) return e.error();
    std::string s = Str(a[2]);
    int64_t n = static_cast<int64_t>(s.size());
    int64_t start = std::clamp<int64_t>(*b, 0, n);
    // A negative or too large end means the end of the text. For "hello", bounds 1 and 3 give
    // "el", and 2 and -1 give "llo". Offsets count bytes.
    int64_t end = *e < 0 || *e > n ? n : *e;
    if (end < start) return Value("");
    return Value(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  });
  m["trunc"] = Fn(2, [](Args a) -> Result<Value> {
    Result<int64_t> n = ToInt(a[0]);
    if (!n.ok()) return n.error();
    std::string s = Str(a[1]);
    auto len = static_cast<int64_t>(s.size());
    // A positive count keeps the front and a negative one keeps the tail: -3 on "hello" starts at
    // 5 - 3 = 2 and gives "llo". Counts beyond the length return the whole text.
    if (*n >= 0) return Value(s.substr(0, static_cast<std::size_t>(std::min(*n, len))));
    return Value(len + *n > 0 ? s.substr(static_cast<std::size_t>(len + *n)) : s);
  });
  m["contains"] = Fn(2, [](Args a) { return Ok(Value(Str(a[1]).find(Str(a[0])) != std::string::npos)); });
  m["hasPrefix"] = Fn(2, [](Args a) { return Ok(Value(Str(a[1]).starts_with(Str(a[0])))); });
  m["hasSuffix"] = Fn(2, [](Args a) { return Ok(Value(Str(a[1]).ends_with(Str(a[0])))); });
  m["replace"] = Fn(3, [](Args a) { return Ok(Value(ReplaceAll(Str(a[2]), Str(a[0]), Str(a[1])))); });
  m["splitList"] = Fn(2, [](Args a) { return Ok(StrList(Split(Str(a[1]), Str(a[0])))); });
  // Returns a map rather than a list, so that pieces can be reached as fields: "a.b" split on "."
  // gives _0 = "a" and _1 = "b". Use splitList for a list.
  m["split"] = Fn(2, [](Args a) {
    Map out;
    std::vector<std::string> parts = Split(Str(a[1]), Str(a[0]));
    for (std::size_t i = 0; i < parts.size(); ++i) out["_" + std::to_string(i)] = Value(parts[i]);
    return Ok(Value(std::move(out)));
  });
  m["join"] = Fn(2, [](Args a) {
    std::string out, sep = Str(a[0]);
    List l = ToList(a[1]);
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (i) out += sep;
      out += Str(l[i]);
    }
    return Ok(Value(out));
  });
  m["quote"] = VarFn(0, [](Args a) {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Nil arguments vanish together with their separator, whereas an empty string is still
      // quoted.
      if (a[i].IsNil()) continue;
      if (!out.empty()) out += ' ';
      out += text::Quote(Str(a[i]));
    }
    return Ok(Value(out));
  });
  m["squote"] = VarFn(0, [](Args a) {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].IsNil()) continue;
      if (!out.empty()) out += ' ';
      out += "'" + Str(a[i]) + "'";
    }
    return Ok(Value(out));
  });
  m["cat"] = VarFn(0, [](Args a) {
    std::string out;
    for (const Value& v : a) {
      if (v.IsNil()) continue;
      // The space depends on what has been written so far, not on the position. Leading empty
      // strings add nothing, but "a", "" and "b" give two spaces between the letters.
      if (!out.empty()) out += ' ';
      out += Str(v);
    }
    return Ok(Value(out));
  });
  // Pads the first line and every line after a newline, including empty ones, so 2 on "a\nb" gives
  // "  a\n  b". Negative widths count as 0 and widths above 1024 as 1024.
  auto indent = [](int64_t n, const std::string& s) {
    std::string pad(static_cast<std::size_t>(std::max<int64_t>(0, std::min<int64_t>(n, 1024))), ' ');
    return pad + ReplaceAll(s, "\n", "\n" + pad);
  };
  m["indent"] = Fn(2, [indent](Args a) -> Result<Value> {
    Result<int64_t> n = ToInt(a[0]);
    if (!n.ok()) return n.error();
    return Value(indent(*n, Str(a[1])));
  });
  m["nindent"] = Fn(2, [indent](Args a) -> Result<Value> {
    Result<int64_t> n = ToInt(a[0]);
    if (!n.ok()) return n.error();
    // The leading newline is added after indenting, so it gets no padding of its own.
    return Value("\n" + indent(*n, Str(a[1])));
  });
  m["nospace"] = Fn(1, [](Args a) {
    std::string out;
    for (char c : Str(a[0])) {
      if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    }
    return Ok(Value(out));
  });
  m["abbrev"] = Fn(2, [](Args a) -> Result<Value> {
    Result<int64_t> n = ToInt(a[0]);
    if (!n.ok()) return n.error();
    std::string s = Str(a[1]);
    // Below 4 there is no room for a character plus the dots, so the text is returned whole.
    // Otherwise the dots count towards the width: 5 on "abcdefgh" gives "ab...".
    if (*n < 4 || static_cast<int64_t>(s.size()) <= *n) return Value(s);
    return Value(s.substr(0, static_cast<std::size_t>(*n - 3)) + "...");
  });
  m["plural"] = Fn(3, [](Args a) -> Result<Value> {
    Result<int64_t> n = ToInt(a[2]);
    if (!n.ok()) return n.error();
    // Zero and negative counts take the plural form.
    return *n == 1 ? a[0] : a[1];
  });
  m["toString"] = Fn(1, [](Args a) { return Ok(Value(Str(a[0]))); });
  m["toStrings"] = Fn(1, [](Args a) {
    List out;
    for (const Value& v : ToList(a[0])) out.emplace_back(Str(v));
    return Ok(Value(std::move(out)));
  });
  // --- regular expressions
  m["regexMatch"] = Fn(2, [](Args a) -> Result<Value> {
    std::unique_ptr<RE2> re;
    Result<RE2*> r = Compile(a[0], re);
    if (!r.ok()) return r.error();
    // Finds the pattern anywhere in the text; a template that needs a full match must anchor the
    // pattern itself.
    return Value(RE2::PartialMatch(Str(a[1]), **r));
  });
  m["regexFind"] = Fn(2, [](Args a) -> Result<Value> {
    std::unique_ptr<RE2> re;
    Result<RE2*> r = Compile(a[0], re);
    if (!r.ok()) return r.error();
    std::string s = Str(a[1]);
    re2::StringPiece match;
    if (!(*r)->Match(s, 0, s.size(), RE2::UNANCHORED, &match, 1)) return Value("");
    return Value(std::string(match));
  });
  m["regexFindAll"] = Fn(3, [](Args a) -> Result<Value> {
    std::unique_ptr<RE2> re;
    Result<RE2*> r = Compile(a[0], re);
    if (!r.ok()) return r.error();
    Result<int64_t> n = ToInt(a[2]);
    if (!n.ok()) return n.error();
    std::string s = Str(a[1]);
    List out;
    std::size_t pos = 0;
    re2::StringPiece match;
    // A negative limit means no limit, and 0 gives an empty list. Searching the full text from
    // pos, not a shortened copy, keeps "^" tied to the real start. pos may equal the size, so an
    // empty match at the very end still counts.
    while (pos <= s.size() && (*n < 0 || static_cast<int64_t>(out.size()) < *n) &&
           (*r)->Match(s, pos, s.size(), RE2::UNANCHORED, &match, 1)) {
      out.emplace_back(std::string(match));
      // match points into s, so the pointer difference is its offset. After an empty match the
      // position moves one further, or the same match would repeat forever: "a*" on "baac" yields
      // "", "aa", "" and "".
      std::size_t next = static_cast<std::size_t>(match.data() - s.data()) + match.size();
      pos = match.empty() ? next + 1 : next;
    }
    return Value(std::move(out));
  });
  m["regexReplaceAll"] = Fn(3, [](Args a) -> Result<Value> {
    std::unique_ptr<RE2> re;
    Result<RE2*> r = Compile(a[0], re);
    if (!r.ok()) return r.error();
    std::string s = Str(a[1]);
    RE2::GlobalReplace(&s, **r, RewriteOf(**r, Str(a[2])));
    return Value(s);
  });
  m["regexQuoteMeta"] = Fn(1, [](Args a) { return Ok(Value(RE2::QuoteMeta(Str(a[0])))); });
  // --- defaults and logic
  m["default"] = VarFn(1, [](Args a) -> Result<Value> {
    // The fallback comes first and the tested value second. With the value left out altogether,
    // the fallback is used.
    if (a.size() < 2 || Empty(a[1])) return a[0];
    return a[1];
  });
  m["empty"] = Fn(1, [](Args a) { return Ok(Value(Empty(a[0]))); });
  m["coalesce"] = VarFn(0, [](Args a) -> Result<Value> {
    for (const Value& v : a) {
      if (!Empty(v)) return v;
    }
    return Value();
  });
  // The condition is the last argument, after the two results.
  m["ternary"] = Fn(3, [](Args a) -> Result<Value> { return a[2].Truth() ? a[0] : a[1]; });
  m["all"] = VarFn(0, [](Args a) {
    // With no arguments this is true, whereas any is false.
    return Ok(Value(std::all_of(a.begin(), a.end(), [](const Value& v) { return !Empty(v); })));
  });
  m["any"] = VarFn(0, [](Args a) {
    return Ok(Value(std::any_of(a.begin(), a.end(), [](const Value& v) { return !Empty(v); })));
  });
  // --- lists
  m["list"] = VarFn(0, [](Args a) { return Ok(Value(List(a.begin(), a.end()))); });
  m["first"] = Fn(1, [](Args a) -> Result<Value> {
    List l = ToList(a[0]);
    return l.empty() ? Value() : l.front();
  });
  m["last"] = Fn(1, [](Args a) -> Result<Value> {
    List l = ToList(a[0]);
    return l.empty() ? Value() : l.back();
  });
  m["rest"] = Fn(1, [](Args a) -> Result<Value> {
    List l = ToList(a[0]);
    // The empty check is needed because begin() + 1 would be out of range for an empty list;
    // initial has the same guard for end() - 1.
    return l.empty() ? Value(List{}) : Value(List(l.begin() + 1, l.end()));
  });
  m["initial"] = Fn(1, [](Args a) -> Result<Value> {
    List l = ToList(a[0]);
    return l.empty() ? Value(List{}) : Value(List(l.begin(), l.end() - 1));
  });
  m["append"] = Fn(2, [](Args a) {
    List l = ToList(a[0]);
    l.push_back(a[1]);
    return Ok(Value(std::move(l)));
  });
  m["prepend"] = Fn(2, [](Args a) {
    List l = ToList(a[0]);
    l.insert(l.begin(), a[1]);
    return Ok(Value(std::move(l)));
  });
  m["concat"] = VarFn(0, [](Args a) {
    List out;
    for (const Value& v : a) {
      List l = ToList(v);
      out.insert(out.end(), l.begin(), l.end());
    }
    return Ok(Value(std::move(out)));
  });
  m["reverse"] = Fn(1, [](Args a) {
    List l = ToList(a[0]);
    std::reverse(l.begin(), l.end());
    return Ok(Value(std::move(l)));
  });
  m["uniq"] = Fn(1, [](Args a) {
    List out;
    for (const Value& v : ToList(a[0])) {
      // Keeps the first of equal elements and their order. Elements are compared pairwise through
      // DeepEqual, so cost grows with the square of the number of distinct values.
      if (std::none_of(out.begin(), out.end(), [&](const Value& o) { return DeepEqual(o, v); })) out.push_back(v);
    }
    return Ok(Value(std::move(out)));
  });
  // Takes the wanted element first and the list second, the reverse of without.
  m["has"] = Fn(2, [](Args a) {
    List l = ToList(a[1]);
    return Ok(Value(std::any_of(l.begin(), l.end(), [&](const Value& o) { return DeepEqual(o, a[0]); })));
  });
  m["without"] = VarFn(1, [](Args a) {
    List out;
    for (const Value& v : ToList(a[0])) {
      if (std::none_of(a.begin() + 1, a.end(), [&](const Value& o) { return DeepEqual(o, v); })) out.push_back(v);
    }
    return Ok(Value(std::move(out)));
  });
  m["compact"] = Fn(1, [](Args a) {
    List out;
    for (const Value& v : ToList(a[0])) {
      if (!Empty(v)) out.push_back(v);
    }
    return Ok(Value(std::move(out)));
  });
  m["sortAlpha"] = Fn(1, [](Args a) {
    std::vector<std::string> s;
    for (const Value& v : ToList(a[0])) s.push_back(Str(v));
    // Compares text bytes even for numbers, so 10 sorts before 9, and the returned elements are
    // strings.
    std::sort(s.begin(), s.end());
    return Ok(StrList(s));
  });
  auto until_step = [](int64_t start, int64_t stop, int64_t step) -> Result<Value> {
    List out;
    // A zero step would never reach stop, so it gives an empty list, as does a step pointing away
    // from stop. Start 0, stop 10 and step 3 give 0, 3, 6, 9.
    if (step == 0) return Value(List{});
    for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
      // Caps the list at one million elements so that a template cannot exhaust memory with a
      // large bound.
      if (out.size() >= 1000000) return errors::New("sequence too long");
      out.emplace_back(i);
    }
    return Value(std::move(out));
  };
  m["until"] = Fn(1, [until_step](Args a) -> Result<Value> {
    Result<int64_t> n = ToInt(a[0]);
    if (!n.ok()) return n.error();
    // Negative bounds count downwards: -3 gives 0, -1, -2.
    return until_step(0, *n, *n >= 0 ? 1 : -1);
  });
  m["untilStep"] = Fn(3, [until_step](Args a) -> Result<Value> {
    Result<int64_t> s = ToInt(a[0]), e = ToInt(a[1]), st = ToInt(a[2]);
    if (!s.ok() || !e.ok() || !st.ok()) return errors::New("untilStep: integers expected");
    return until_step(*s, *e, *st);
  });
  // --- dictionaries
  m["dict"] = VarFn(0, [](Args a) {
    Map out;
    // Arguments alternate between key and value. A trailing key without a value gets an empty
    // string, and a repeated key keeps its last value.
    for (std::size_t i = 0; i < a.size(); i += 2) out[Str(a[i])] = i + 1 < a.size() ? a[i + 1] : Value("");
    return Ok(Value(std::move(out)));
  });
  m["get"] = Fn(2, [](Args a) -> Result<Value> {
    if (a[0].kind() != Kind::Map) return Value("");
    auto it = a[0].AsMap().find(Str(a[1]));
    // A missing key reads as an empty string, just like a stored empty string; hasKey tells the
    // two apart.
    return it == a[0].AsMap().end() ? Value("") : it->second;
  });
  m["set"] = Fn(3, [](Args a) -> Result<Value> {
    if (a[0].kind() != Kind::Map) return errors::New("set: first argument must be a dict");
    Value d = a[0];
    d.MutableMap()[Str(a[1])] = a[2];
    return d;
  });
  m["unset"] = Fn(2, [](Args a) -> Result<Value> {
    if (a[0].kind() != Kind::Map) return errors::New("unset: first argument must be a dict");
    Value d = a[0];
    auto& mm = d.MutableMap();
    if (auto it = mm.find(Str(a[1])); it != mm.end()) mm.erase(it);
    return d;
  });
  m["hasKey"] = Fn(2, [](Args a) {
    return Ok(Value(a[0].kind() == Kind::Map && a[0].AsMap().contains(Str(a[1]))));
  });
  // Accepts several dicts and skips other kinds. A key present in two dicts is listed twice, so
  // pass the result through uniq for a set.
  m["keys"] = VarFn(0, [](Args a) {
    List out;
    for (const Value& d : a) {
      if (d.kind() != Kind::Map) continue;
      for (const auto& [k, v] : d.AsMap()) out.emplace_back(k);
    }
    return Ok(Value(std::move(out)));
  });
  m["values"] = Fn(1, [](Args a) {
    List out;
    if (a[0].kind() == Kind::Map) {
      for (const auto& [k, v] : a[0].AsMap()) out.push_back(v);
    }
    return Ok(Value(std::move(out)));
  });
  m["pick"] = VarFn(1, [](Args a) {
    Map out;
    if (a[0].kind() == Kind::Map) {
      for (std::size_t i = 1; i < a.size(); ++i) {
        auto it = a[0].AsMap().find(Str(a[i]));
        if (it != a[0].AsMap().end()) out[it->first] = it->second;
      }
    }
    return Ok(Value(std::move(out)));
  });
  m["omit"] = VarFn(1, [](Args a) {
    Map out;
    if (a[0].kind() == Kind::Map) {
      out = a[0].AsMap();
      for (std::size_t i = 1; i < a.size(); ++i) {
        if (auto it = out.find(Str(a[i])); it != out.end()) out.erase(it);
      }
    }
    return Ok(Value(std::move(out)));
  });
  m["merge"] = VarFn(1, [](Args a) -> Result<Value> {
    if (a[0].kind() != Kind::Map) return errors::New("merge: dicts expected");
    Value d = a[0];
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i].kind() != Kind::Map) continue;
      // emplace leaves existing keys alone, so earlier dicts win: {a:1} merged with {a:2, b:3}
      // gives {a:1, b:3}. Nested dicts are taken whole, not merged.
      for (const auto& [k, v] : a[i].AsMap()) d.MutableMap().emplace(k, v);
    }
    return d;
  });
  m["pluck"] = VarFn(1, [](Args a) {
    List out;
    std::string key = Str(a[0]);
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i].kind() != Kind::Map) continue;
      // Dicts lacking the key are left out, so the result can be shorter than the argument list
      // and positions need not line up.
      if (auto it = a[i].AsMap().find(key); it != a[i].AsMap().end()) out.push_back(it->second);
    }
    return Ok(Value(std::move(out)));
  });
  // --- arithmetic
  m["add"] = Arith([](int64_t x, int64_t y) -> Result<int64_t> { return x + y; }, [](double x, double y) { return x + y; });
  m["sub"] = Arith([](int64_t x, int64_t y) -> Result<int64_t> { return x - y; }, [](double x, double y) { return x - y; });
  m["mul"] = Arith([](int64_t x, int64_t y) -> Result<int64_t> { return x * y; }, [](double x, double y) { return x * y; });
  m["div"] = Arith(
      [](int64_t x, int64_t y) -> Result<int64_t> {
        // Integer division by zero is undefined in C++, so it must be caught before the operator
        // runs. Quotients truncate towards zero: -7 by 2 is -3.
        if (y == 0) return errors::New("integer divide by zero");
        return x / y;
      },
      [](double x, double y) { return x / y; });
  m["mod"] = Arith(
      [](int64_t x, int64_t y) -> Result<int64_t> {
        if (y == 0) return errors::New("integer divide by zero");
        // The remainder takes the sign of the dividend, so -7 mod 3 is -1; fmod follows the same
        // rule.
        return x % y;
      },
      [](double x, double y) { return std::fmod(x, y); });
  m["max"] = Arith([](int64_t x, int64_t y) -> Result<int64_t> { return std::max(x, y); },
                   [](double x, double y) { return std::max(x, y); });
  m["min"] = Arith([](int64_t x, int64_t y) -> Result<int64_t> { return std::min(x, y); },
                   [](double x, double y) { return std::min(x, y); });
  m["add1"] = Fn(1, [](Args a) -> Result<Value> {
    Result<int64_t> n = ToInt(a[0]);
    if (!n.ok()) return n.error();
    // Goes through ToInt even for floats, so 2.9 becomes 2 and then 3.
    return Value(*n + 1);
  });
  m["floor"] = Fn(1, [](Args a) { return Ok(Value(std::floor(ToFloat(a[0])))); });
  m["ceil"] = Fn(1, [](Args a) { return Ok(Value(std::ceil(ToFloat(a[0])))); });
  m["round"] = VarFn(1, [](Args a) -> Result<Value> {
    double p = a.size() > 1 ? std::pow(10.0, ToFloat(a[1])) : 1.0;
    // Scales, rounds and scales back: 2.346 to 2 places is 234.6, then 235, then 2.35. std::round
    // sends halves away from zero.
    return Value(std::round(ToFloat(a[0]) * p) / p);
  });
  // --- conversions
  m["atoi"] = Fn(1, [](Args a) -> Result<Value> {
    std::string s = Str(a[0]);
    int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Stricter than int: the whole text must be a decimal integer, so "3.7" gives 0 here but 3
    // there.
    return Value(ec == std::errc() && p == s.data() + s.size() ? out : 0);
  });
  m["int"] = Fn(1, [](Args a) -> Result<Value> {
    Result<int64_t> n = ToInt(a[0]);
    if (!n.ok()) return n.error();
    return Value(*n);
  });
  // Has to follow the registration of "int", since indexing a missing key would insert an empty
  // function.
  m["int64"] = m["int"];
  m["float64"] = Fn(1, [](Args a) { return Ok(Value(ToFloat(a[0]))); });
  m["toDecimal"] = Fn(1, [](Args a) {
    std::string s = Str(a[0]);
    int64_t out = 0;
    // Reads the text as octal, as in file modes: "755" is 7*64 + 5*8 + 5 = 493. A digit 8 or 9
    // makes the result 0.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 8);
    return Ok(Value(ec == std::errc() && p == s.data() + s.size() ? out : 0));
  });
  // --- encodings and hashes
  m["b64enc"] = Fn(1, [](Args a) { return Ok(Value(text::Base64StdEncode(Str(a[0])))); });
  m["b64dec"] = Fn(1, [](Args a) -> Result<Value> {
    Result<std::string> r = text::Base64StdDecode(Str(a[0]));
    // A decoding failure does not stop the template; the error message becomes the function's
    // output.
    if (!r.ok()) return Value(r.error().Message());
    return Value(*r);
  });
  m["b32enc"] = Fn(1, [](Args a) { return Ok(Value(text::Base32StdEncode(Str(a[0])))); });
  m["sha1sum"] = Fn(1, [](Args a) { return Digest("SHA1", a[0]); });
  m["sha256sum"] = Fn(1, [](Args a) { return Digest("SHA256", a[0]); });
  m["adler32sum"] = Fn(1, [](Args a) {
    uint32_t s1 = 1, s2 = 0;
    for (char c : Str(a[0])) {
      // 65521 is the Adler-32 modulus, the largest prime below 65536. Reducing at every step keeps
      // both sums within 16 bits, so they pack into one 32-bit word. For "a" both sums are 98,
      // printed as the decimal 6422626.
      s1 = (s1 + static_cast<unsigned char>(c)) % 65521;
      s2 = (s2 + s1) % 65521;
    }
    return Ok(Value(std::to_string((s2 << 16) | s1)));
  });
  m["uuidv4"] = Fn(0, [](Args) -> Result<Value> {
    Result<uuid::UUID> u = uuid::NewRandom();
    if (!u.ok()) return u.error();
    return Value(u->String());
  });
  // --- dates
  m["now"] = Fn(0, [](Args) { return Ok(TimeValue(timeutil::Time::Now())); });
  // Integers are read as Unix seconds. Values that are neither a time nor an integer, numeric
  // strings included, silently become the current time.
  auto to_time = [](const Value& v) -> timeutil::Time {
    if (const timeutil::Time* t = AsTime(v)) return *t;
    if (v.kind() == Kind::Int) return timeutil::Time::Unix(v.AsInt(), 0);
    return timeutil::Time::Now();
  };
  m["date"] = Fn(2, [to_time](Args a) { return Ok(Value(to_time(a[1]).Local().Format(Str(a[0])))); });
  m["dateInZone"] = Fn(3, [to_time](Args a) {
    timeutil::Time t = to_time(a[1]);
    std::string zone = Str(a[2]);
    t = zone == "UTC" || zone.empty() ? t.UTC() : t.Local();
    return Ok(Value(t.Format(Str(a[0]))));
  });
  m["htmlDate"] = Fn(1, [to_time](Args a) { return Ok(Value(to_time(a[0]).Local().Format("2006-01-02"))); });
  m["unixEpoch"] = Fn(1, [to_time](Args a) { return Ok(Value(std::to_string(to_time(a[0]).Unix()))); });
  m["toDate"] = Fn(2, [](Args a) -> Result<Value> {
    // The layout comes first and the text second. Unlike to_time, unparsable text is an error
    // here.
    Result<timeutil::Time> t = timeutil::ParseInLocation(Str(a[0]), Str(a[1]), timeutil::Location::LocalLoc());
    if (!t.ok()) return t.error();
    return TimeValue(*t);
  });
  // --- paths
  m["base"] = Fn(1, [](Args a) {
    std::string p = slashpath::Clean(Str(a[0]));
    // The root is handled first because taking what follows its only slash would give an empty
    // name.
    if (p == "/") return Ok(Value("/"));
    std::size_t i = p.rfind('/');
    return Ok(Value(i == std::string::npos ? p : p.substr(i + 1)));
  });
  m["dir"] = Fn(1, [](Args a) {
    std::string p = Str(a[0]);
    std::size_t i = p.rfind('/');
    // Keeps the slash in the cut, so "/a" gives "/" and not an empty path.
    return Ok(Value(slashpath::Clean(i == std::string::npos ? "" : p.substr(0, i + 1))));
  });
  m["clean"] = Fn(1, [](Args a) { return Ok(Value(slashpath::Clean(Str(a[0])))); });
  m["ext"] = Fn(1, [](Args a) {
    std::string p = Str(a[0]);
    for (std::size_t i = p.size(); i > 0; --i) {
      // Stopping at a slash keeps dots in directory names out: "a.d/file" has no extension.
      // "x.tar.gz" gives ".gz", since the scan runs from the end.
      if (p[i - 1] == '/') break;
      if (p[i - 1] == '.') return Ok(Value(p.substr(i - 1)));
    }
    return Ok(Value(""));
  });
  m["isAbs"] = Fn(1, [](Args a) { return Ok(Value(Str(a[0]).starts_with("/"))); });
  // --- types
  m["typeOf"] = Fn(1, [](Args a) { return Ok(Value(a[0].TypeName())); });
  m["kindOf"] = Fn(1, [](Args a) {
    // Indexed by the numeric value of Kind, so the order must follow that enum, and a new kind
    // needs an entry both here and in the copy in kindIs.
    static const char* names[] = {"invalid", "invalid", "bool", "int", "float64", "string", "slice", "map", "ptr", "func"};
    return Ok(Value(names[static_cast<int>(a[0].kind())]));
  });
  m["kindIs"] = Fn(2, [](Args a) {
    static const char* names[] = {"invalid", "invalid", "bool", "int", "float64", "string", "slice", "map", "ptr", "func"};
    return Ok(Value(Str(a[0]) == names[static_cast<int>(a[1].kind())]));
  });
  m["deepEqual"] = Fn(2, [](Args a) { return Ok(Value(DeepEqual(a[0], a[1]))); });
  // --- environment
  m["env"] = Fn(1, [](Args a) {
    const char* v = std::getenv(Str(a[0]).c_str());
    // getenv returns null for an unset variable, which reads here the same as one set to empty.
    return Ok(Value(v ? v : ""));
  });
  m["expandenv"] = Fn(1, [](Args a) {
    std::string s = Str(a[0]), out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '$' || i + 1 >= s.size()) {
        out += s[i];
        continue;
      }
      std::size_t b = i + 1, e = b;
      bool braced = s[b] == '{';
      if (braced) e = s.find('}', b);
      else while (e < s.size() && (std::isalnum(static_cast<unsigned char>(s[e])) || s[e] == '_')) ++e;
      // An unclosed brace or a dollar without a name is copied literally. So "$$X" gives a dollar
      // followed by the value of X, unlike "$$" in regexReplaceAll, where the pair collapses to
      // one dollar.
      if (e == std::string::npos || e == b) {
        out += s[i];
        continue;
      }
      std::string name = braced ? s.substr(b + 1, e - b - 1) : s.substr(b, e - b);
      const char* v = std::getenv(name.c_str());
      out += v ? v : "";
      i = braced ? e : e - 1;
    }
    return Ok(Value(out));
  });
  return m;
}

}  // namespace

Value TimeValue(const timeutil::Time& t) { return Value(std::make_shared<TimeObject>(t)); }

// Returns null for a value that is not a wrapped time. The pointer refers into the object the
// value holds, so it must not be used after that object is gone.
const timeutil::Time* AsTime(const Value& v) {
  if (v.kind() != Kind::Object) return nullptr;
  auto* t = dynamic_cast<TimeObject*>(v.AsObject().get());
  return t ? &t->time() : nullptr;
}

// The local static is initialised once, even when several threads arrive together, and the
// reference stays valid until static destruction at exit.
const FuncMap& GeneralFunctions() {
  static const FuncMap m = Make();
  return m;
}

}  // namespace tmpl
