// format() of the string extension set: "%s", "%d", "%f", "%e", "%b", "%o", "%x", "%X"
// (with an optional precision, "%.3f") and "%%".

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/cel/decl.h"
#include "platform/cel/format.h"

namespace cel {

// Renders a format string and a list of arguments into one string for CEL's format(). Format scans
// the text once, copies ordinary characters and hands each clause the next unused argument.
// AppendText, AppendInteger and Special append to the shared output and return false for a value
// they do not handle, which lets Format try another form or return an error value. AddStringFormat
// registers the function with an Env.
std::string FormatTimestamp(const Value& v);
std::string FormatDuration(const Value& v);

namespace {

using K = Value::Kind;

// Handles NaN and the infinities for the s, d, f and e clauses. A false result means that out is
// untouched and the caller must format the number itself.
bool Special(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
  } else {
    return false;
  }
  return true;
}

Value Fail(const std::string& clause, const Value& v) {
  return Value::Err("error during formatting: " + clause + ", was given " + std::string(KindTypeName(v)));
}

// The %s form; false for values it cannot show.
bool AppendText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case K::String:
    case K::Bytes:
    case K::Type: out += v.AsString(); return true;
    case K::Int: out += std::to_string(v.AsInt()); return true;
    case K::Uint: out += std::to_string(v.AsUint()); return true;
    case K::Double:
      if (!Special(v.AsDouble(), out)) out += FormatDouble(v.AsDouble());
      return true;
    case K::Bool: out += v.AsBool() ? "true" : "false"; return true;
    case K::Null: out += "null"; return true;
    case K::Timestamp: out += FormatTimestamp(v); return true;
    case K::Duration: out += FormatDuration(v); return true;
    case K::List: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out += ", ";
        first = false;
        // Elements are rendered recursively and without quotes, so a list of "a" and 1 gives [a,
        // 1]. One unsupported element fails the whole list; the partial text left in out does not
        // matter, because Format then returns an error.
        if (!AppendText(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case K::Map: {
      std::vector<std::pair<std::string, std::string>> entries;
      for (const auto& [k, e] : v.AsMap()) {
        std::string ks, es;
        if (!AppendText(ks, k) || !AppendText(es, e)) return false;
        entries.emplace_back(std::move(ks), std::move(es));
      }
      // Sorting makes the output independent of the map's iteration order. It compares the
      // rendered text, so the key 10 comes before 2.
      std::sort(entries.begin(), entries.end());
      out += '{';
      for (size_t i = 0; i < entries.size(); i++) {
        if (i) out += ", ";
        out += entries[i].first + ": " + entries[i].second;
      }
      out += '}';
      return true;
    }
    default: return false;
  }
}

std::string InBase(uint64_t u, int base, bool upper) {
  // The loop below produces no digits for zero.
  if (u == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (u) {
    s += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  }
  // Digits come out lowest first: 6 in base 2 yields 0, 1, 1 and is reversed to 110.
  std::reverse(s.begin(), s.end());
  return s;
}

// Integers (and, for binary, bools) in a base; false when v is not one.
bool AppendInteger(std::string& out, const Value& v, int base, bool upper, bool allow_bool) {
  if (v.kind() == K::Int) {
    const int64_t i = v.AsInt();
    if (i < 0) out += '-';
    // Negating after the cast to unsigned is defined even for the smallest int64_t, whose
    // magnitude does not fit in a signed value. -255 in base 16 becomes -ff.
    out += InBase(i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i), base, upper);
    return true;
  }
  if (v.kind() == K::Uint) {
    out += InBase(v.AsUint(), base, upper);
    return true;
  }
  if (allow_bool && v.kind() == K::Bool) {
    out += v.AsBool() ? "1" : "0";
    return true;
  }
  return false;
}

Value Format(std::span<const Value> a) {
  if (a[0].kind() != K::String || a[1].kind() != K::List) return Value::NoSuchOverload("format");
  const std::string& f = a[0].AsString();
  const ValueList& args = a[1].AsList();
  std::string out;
  // Position of the next argument; %% does not advance it.
  size_t next = 0;
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      i++;
      continue;
    }
    // -1 means that no precision was given. A dot without digits means 0, so "%.f" prints no
    // decimals.
    int precision = -1;
    size_t p = i + 1;
    if (p < f.size() && f[p] == '.') {
      precision = 0;
      p++;
      while (p < f.size() && f[p] >= '0' && f[p] <= '9' && precision < 1000) precision = precision * 10 + (f[p++] - '0');
    }
    if (p >= f.size()) return Value::Err("could not parse formatting clause: unexpected end of string");
    const char verb = f[p];
    // Leaves i on the verb, so the loop's own increment moves past the clause. In "%.2f" starting
    // at 0, p stops at 3 and scanning resumes at 4.
    i = p;
    if (std::string_view("sdfeboxX").find(verb) == std::string_view::npos) {
      return Value::Err(std::string("could not parse formatting clause: unrecognized formatting clause \"") + verb +
                        "\"");
    }
    // Checked before the access below, so a format with more clauses than arguments ends in an
    // error value.
    if (next >= args.size()) {
      return Value::Err("index " + std::to_string(next) + " out of range");
    }
    const Value& v = args[next++];
    switch (verb) {
      case 's':
        if (!AppendText(out, v)) {
          return Fail("string clause can only be used on strings, bools, bytes, ints, doubles, maps, lists, types, "
                      "durations, and timestamps", v);
        }
        break;
      case 'd':
        // A double is accepted here only when it is NaN or infinite; a finite one falls through to
        // AppendInteger and fails.
        if (v.kind() == K::Double && Special(v.AsDouble(), out)) break;
        if (!AppendInteger(out, v, 10, false, false)) return Fail("decimal clause can only be used on integers", v);
        break;
      case 'f':
      case 'e': {
        if (v.kind() != K::Double) {
          return Fail(verb == 'f' ? "fixed-point clause can only be used on doubles"
                                  : "scientific clause can only be used on doubles", v);
        }
        if (Special(v.AsDouble(), out)) break;
        char buf[1200];
        // Six decimals are used when the clause gives no precision, as in C's printf.
        std::snprintf(buf, sizeof buf, verb == 'f' ? "%.*f" : "%.*e", precision < 0 ? 6 : precision, v.AsDouble());
        out += buf;
        break;
      }
      case 'b':
        if (!AppendInteger(out, v, 2, false, true)) return Fail("only integers and bools can be formatted as binary", v);
        break;
      case 'o':
        if (!AppendInteger(out, v, 8, false, false)) return Fail("octal clause can only be used on integers", v);
        break;
      default: {  // x, X
        const bool upper = verb == 'X';
        if (v.kind() == K::String || v.kind() == K::Bytes) {
          // Each byte becomes exactly two digits, high half first, so "hi" gives 6869. The
          // unsigned type keeps bytes above 127 from producing a negative table index.
          for (unsigned char c : v.AsString()) {
            out += (upper ? "0123456789ABCDEF" : "0123456789abcdef")[c >> 4];
            out += (upper ? "0123456789ABCDEF" : "0123456789abcdef")[c & 15];
          }
        } else if (!AppendInteger(out, v, 16, upper, false)) {
          return Fail("only integers, byte buffers, and strings can be formatted as hex", v);
        }
      }
    }
  }
  return Value::String(std::move(out));
}

}  // namespace

void AddStringFormat(Env& env) {
  Declare(env, "format", {{"string_format", "string, list(dyn) -> string", true}}, Format);
}

}  // namespace cel
