/*
 * Formats text from a format string in the style of Go's fmt, and offers quoting, UTF-8 decoding
 * and float formatting on their own. FormatInto reads one directive at a time into a Spec and
 * calls the argument's own function with it. The typed formatters append to the shared output,
 * remember where their part began, and let Pad widen that part in place. Mistakes in a format do
 * not fail the call but show up as markers in the text.
 */
#include "platform/text/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace text {

namespace {

// The parser compares with this before it takes another digit, so a width or precision stays at or
// below 10000009 and cannot overflow an int.
constexpr int kMaxWidth = 1000000;

// Refuses the control ranges, the soft hyphen, surrogates and values past U+10FFFF; all other code
// points pass, unassigned ones too.
bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xa0) return false;
  if (r == 0xad) return false;  // soft hyphen
  return r <= 0x10ffff && !(r >= 0xd800 && r <= 0xdfff);
}

// Writes exactly the given number of digits, with leading zeros: 0xad in four digits is "00ad".
void AppendHex(std::string& out, unsigned long v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (i * 4)) & 0xf];
}

}  // namespace

// Returns the number of bytes read, or 0 for invalid UTF-8, in which case r is left unset. The
// index i must lie inside s. For the bytes c3 bc the lead gives 3, and 3 << 6 | 0x3c is 0xfc.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) { r = c; return 1; }
  std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  // An n of 0 is a continuation byte where a lead byte should be; the last test catches a sequence
  // cut off by the end of s.
  if (n == 0 || c >= 0xf8 || i + n > s.size()) return 0;
  char32_t v = c & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3f);
  }
  // The smallest value for each length, which refuses overlong forms: c0 80 would decode to 0,
  // below 0x80.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  r = v;
  return n;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = DecodeRune(s, i, r);
    // An invalid byte is written as \x and two digits, and the scan resumes at the very next byte,
    // so valid text after it is kept.
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (IsPrintableRune(r)) {
            out += c;
          } else {
            out += "\\x";
            AppendHex(out, r, 2);
          }
      }
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// A negative precision means none was given: f and e then use 6 digits, while the remaining verbs
// use the shortest digits that read back as v.
std::string FormatFloat(double v, char verb, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  if (verb == 'f' || verb == 'F') {
    if (precision < 0) precision = 6;
    auto r = precision < 0 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                           : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    return std::string(buf, r.ptr);
  }
  if (verb == 'e' || verb == 'E') {
    if (precision < 0) precision = 6;
    auto r = precision < 0 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                           : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision);
    std::string s(buf, r.ptr);
    // Exponents have at least two digits, as in C and Go.
    auto e = s.find('e');
    if (e != std::string::npos && s.size() - e == 3) s.insert(e + 2, "0");
    // to_chars writes a lower-case e, so the capital is put in afterwards.
    if (verb == 'E') s[e] = 'E';
    return s;
  }
  // %g / %v: shortest digits; exponent form when exp < -4 or exp >= eprec.
  if (precision >= 0) {
    std::snprintf(buf, sizeof buf, "%.*g", precision == 0 ? 1 : precision, v);
    return buf;
  }
  // The scientific form is made first to learn the decimal exponent, which picks the layout.
  // 100000 has exponent 5 and stays fixed; 1000000 has 6 and becomes "1e+06". At the small end
  // 0.0001 stays fixed and 0.00001 becomes "1e-05".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string mant = sci.substr(0, epos);
  std::string digits;
  bool neg = false;
  for (char c : mant) {
    if (c == '-') neg = true;
    else if (c != '.') digits += c;
  }
  const int eprec = 6;  // shortest form: fmt decides on a precision of 6
  if (exp < -4 || exp >= eprec) {
    std::string out = neg ? "-" : "";
    // The mantissa always has a first digit; the point is written just when more follow.
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace detail {

// Widens what was appended since start to spec.width, counted in bytes; a negative width means
// none. Minus wins over zero.
void Pad(std::string& out, std::size_t start, const Spec& spec) {
  std::size_t len = out.size() - start;
  if (spec.width < 0 || len >= static_cast<std::size_t>(spec.width)) return;
  std::size_t fill = spec.width - len;
  if (spec.minus) {
    out.append(fill, ' ');
  } else if (spec.zero) {
    std::size_t at = start;
    // Zeros go behind a sign, so "-7" at width 5 becomes "-0007".
    if (at < out.size() && (out[at] == '-' || out[at] == '+')) ++at;
    out.insert(at, fill, '0');
  } else {
    out.insert(start, fill, ' ');
  }
}

void FormatString(std::string& out, std::string_view s, const Spec& spec) {
  std::size_t start = out.size();
  // Precision cuts the input before the verb is applied, so quotes and hex digits do not count
  // towards it.
  if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < s.size()) s = s.substr(0, spec.precision);
  switch (spec.verb) {
    case 'q':
      // A raw string cannot hold a backquote, so such text falls back to the escaped form.
      if (spec.sharp && s.find('`') == std::string_view::npos) {
        out += '`';
        out.append(s);
        out += '`';
      } else {
        AppendQuoted(out, s);
      }
      break;
    case 'x':
    case 'X': {
      static const char* lower = "0123456789abcdef";
      static const char* upper = "0123456789ABCDEF";
      const char* h = spec.verb == 'x' ? lower : upper;
      // Read as unsigned char so that the shift gives an index from 0 to 15 for bytes from 0x80 up
      // as well.
      for (unsigned char c : s) {
        out += h[c >> 4];
        out += h[c & 0xf];
      }
      break;
    }
    default:
      out.append(s);
  }
  Spec pad = spec;
  // Text is filled with blanks even when the zero flag is set.
  pad.zero = false;
  Pad(out, start, pad);
}

void FormatUint(std::string& out, unsigned long long v, const Spec& spec) {
  std::size_t start = out.size();
  // Base 2 needs up to 64 digits, the longest case.
  char buf[72];
  int base = 10;
  switch (spec.verb) {
    case 'x': case 'X': base = 16; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    case 'c': {
      // The character is encoded as UTF-8 by hand and passed on as a string, so width and blanks
      // work as for text. The value 0xfc gives the bytes c3 bc.
      Spec s = spec;
      s.verb = 's';
      std::string u;
      char32_t r = static_cast<char32_t>(v);
      if (r < 0x80) u += static_cast<char>(r);
      else if (r < 0x800) { u += static_cast<char>(0xc0 | (r >> 6)); u += static_cast<char>(0x80 | (r & 0x3f)); }
      else if (r < 0x10000) { u += static_cast<char>(0xe0 | (r >> 12)); u += static_cast<char>(0x80 | ((r >> 6) & 0x3f)); u += static_cast<char>(0x80 | (r & 0x3f)); }
      else { u += static_cast<char>(0xf0 | (r >> 18)); u += static_cast<char>(0x80 | ((r >> 12) & 0x3f)); u += static_cast<char>(0x80 | ((r >> 6) & 0x3f)); u += static_cast<char>(0x80 | (r & 0x3f)); }
      FormatString(out, u, s);
      return;
    }
    default: break;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  if (spec.sharp && base == 16) out += "0x";
  if (spec.sharp && base == 8) out += '0';
  std::string_view digits(buf, r.ptr - buf);
  if (spec.verb == 'X') {
    for (char c : digits) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else {
    out.append(digits);
  }
  Pad(out, start, spec);
}

void FormatInt(std::string& out, long long v, const Spec& spec) {
  if (spec.verb == 'c') {
    FormatUint(out, static_cast<unsigned long long>(v), spec);
    return;
  }
  std::size_t start = out.size();
  if (v < 0) {
    out += '-';
  } else if (spec.plus) {
    out += '+';
  } else if (spec.space) {
    out += ' ';
  }
  // Negated as unsigned, because the smallest long long has no positive counterpart; this way it
  // gives 2^63.
  unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  Spec inner = spec;
  // The digits must not be padded on their own: with the sign already written, -7 at width 5 would
  // come out six wide.
  inner.width = -1;
  FormatUint(out, mag, inner);
  Pad(out, start, spec);
}

void FormatDouble(std::string& out, double v, const Spec& spec) {
  std::size_t start = out.size();
  char verb = spec.verb == 'v' ? 'g' : spec.verb;
  std::string s = FormatFloat(v, verb, spec.precision);
  // The sign goes in before Pad, so zero fill lands behind it: 1.5 under %+07.2f is "+001.50".
  if (spec.plus && v >= 0) out += '+';
  out += s;
  Pad(out, start, spec);
}

void FormatBool(std::string& out, bool v, const Spec& spec) {
  std::size_t start = out.size();
  out += v ? "true" : "false";
  Pad(out, start, spec);
}

void FormatPointer(std::string& out, const void* p, const Spec& spec) {
  std::size_t start = out.size();
  // A null pointer reads "<nil>" except under %p, which gives "0x0".
  if (p == nullptr && spec.verb != 'p') {
    out += "<nil>";
  } else {
    out += "0x";
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(p), 16);
    out.append(buf, r.ptr);
  }
  Pad(out, start, spec);
}

// Here next is the argument the coming directive takes. For %w the index of an error argument is
// added to wrapped, which may be null.
void FormatInto(std::string& out, std::string_view fmt, const Arg* args, std::size_t n,
                std::vector<std::size_t>* wrapped) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c != '%') {
      std::size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags may come in any order, and a 0 counts as a flag just here, before the width: %05d sets
    // zero, then width 5.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '+') spec.plus = true;
      else if (f == '-') spec.minus = true;
      else if (f == '#') spec.sharp = true;
      else if (f == '0') spec.zero = true;
      else if (f == ' ') spec.space = true;
      else break;
    }
    if (i < fmt.size() && fmt[i] == '*') {
      ++i;
      spec.width = 0;  // width from arguments is not used by the system's messages
      if (next < n) ++next;
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        // As Go does, a width past a million ends the format (and no output that large is made).
        if (spec.width > kMaxWidth) {
          // Moving to the end of the format makes the check before the verb write the NOVERB
          // marker and stop.
          i = fmt.size();
          break;
        }
        spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (fmt[i] - '0');
        ++i;
      }
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, not the unset value.
      spec.precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        if (spec.precision > kMaxWidth) {
          i = fmt.size();
          break;
        }
        spec.precision = spec.precision * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = fmt[i++];
    // Handled before the argument check, since %% uses up no argument.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    // The marker names the verb, as in "%!d(MISSING)", and the rest of the format is still
    // processed.
    if (next >= n) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next];
    if (spec.verb == 'w') {
      if (wrapped && a.is_error) wrapped->push_back(next);
      spec.verb = 'v';
    }
    a.fn(out, a.ptr, spec);
    ++next;
  }
  // Arguments that no directive took are listed at the end with a default Spec, so none is lost
  // silently.
  if (next < n) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      args[k].fn(out, args[k].ptr, Spec{});
    }
    out += ')';
  }
}

}  // namespace detail
}  // namespace text
