/*
 * Prints and parses signed nanosecond counts as text such as 1h2m3.5s. String fills a buffer from
 * its end, so the unit goes in first, then the fraction, then the whole part, and each helper
 * returns the new start. ParseDuration reads terms of number and unit, adds them up as an unsigned
 * magnitude and applies the sign last.
 */
#include "platform/timeutil/duration.h"

#include "platform/errors/errorf.h"
#include "platform/text/format.h"

namespace timeutil {

namespace {

// Formats v/10^prec with trailing zeros of the fraction removed into buf ending at w.
int FormatFrac(char* buf, int w, uint64_t& v, int prec) {
  // Stays false while only trailing zeros have been seen; for v 1500 and prec 3 the digits are 0,
  // 0, 5, so .5 is written and v is left as 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

Error Invalid(std::string_view orig) { return Errorf("time: invalid duration %s", text::Quote(orig)); }

}  // namespace

std::string Duration::String() const {
  // The longest result, for the least int64, is -2562047h47m16.854775808s, 25 characters.
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns);
  bool neg = ns < 0;
  // Negated as unsigned, because the magnitude of the least int64 does not fit an int64.
  if (neg) u = 0 - u;
  if (u < static_cast<uint64_t>(Second.ns)) {
    int prec = 0;
    --w;
    buf[w] = 's';
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < static_cast<uint64_t>(Microsecond.ns)) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < static_cast<uint64_t>(Millisecond.ns)) {
      prec = 3;
      // U+00B5 micro sign
      --w;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit; the sign is already off, so -0 passes too.
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    std::size_t pl = s.size();
    // integer part
    std::size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before the multiplication, which could wrap; the flag stays set while the rest of
      // the digits are read.
      if (v > (UINT64_C(1) << 63) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > (UINT64_C(1) << 63)) overflow = true;
    }
    if (overflow) return Invalid(orig);
    s.remove_prefix(i);
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      pl = s.size();
      i = 0;
      bool over = false;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Digits beyond the precision of f are read but dropped, and scale stays in step with f.
        if (over) continue;
        if (f > (UINT64_C(1) << 63) / 10) {
          over = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > (UINT64_C(1) << 63)) {
          over = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(i);
      post = pl != s.size();
    }
    if (!pre && !post) return Invalid(orig);
    i = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      // The unit runs to the next digit or dot, so "1 s" has the unit " s" and is refused with it
      // quoted.
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return Errorf("time: missing unit in duration %s", text::Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000;
    else if (u == "m") unit = 60ULL * 1000000000;
    else if (u == "h") unit = 3600ULL * 1000000000;
    else return Errorf("time: unknown unit %s in duration %s", text::Quote(u), text::Quote(orig));
    if (v > (UINT64_C(1) << 63) / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale 10, so this adds 5 * (3600e9 / 10) = 1800e9 to the 3600e9 of
      // the whole part.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (UINT64_C(1) << 63)) return Invalid(orig);
    }
    d += v;
    if (d > (UINT64_C(1) << 63)) return Invalid(orig);
  }
  if (neg) return Duration(-static_cast<int64_t>(d));
  // 2^63 passes the checks above as a magnitude, but has no positive int64.
  if (d > (UINT64_C(1) << 63) - 1) return Invalid(orig);
  return Duration(static_cast<int64_t>(d));
}

}  // namespace timeutil
