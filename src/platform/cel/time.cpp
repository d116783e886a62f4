// Timestamps (seconds and nanoseconds since the Unix epoch, years 1 to 9999) and
// durations (nanoseconds): conversions, arithmetic with range checks, and the getters.

#include <cstdio>
#include <limits>

#include "platform/cel/decl.h"
#include "platform/cel/zones.h"

namespace cel {

namespace {

using K = Value::Kind;

constexpr int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z
constexpr int64_t kNanos = 1'000'000'000;

// Counts days from 1970-01-01 in the Gregorian calendar, extended backwards. The year is taken to
// start in March, which puts the leap day last. The day isn't checked against the month, so 31
// April comes out as 1 May; ParseTimestamp relies on that.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 makes the division round down for
  // negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from 1 March: for 1 April the month term is (153 * 1 + 2) / 5 = 31.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01, era 4 gives 584388
  // and doe is 135080, so the result is 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and eras.
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, so that the last day of a leap year isn't
  // counted into the next year. Day 0 has doe 135080 and gives 134991 / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year; hence the year correction below.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds down where C++ division rounds towards zero. One second before the epoch must fall on day
// -1, but -1 / 86400 is 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Parsed text, integers and arithmetic results pass through here. It carries nanos into the range
// 0 to 999999999, then checks the limits: 5 s and -1 ns become 4 s and 999999999 ns.
Value MakeTimestamp(int64_t sec, int64_t nanos) {
  // The carry must be added before nanos is reduced, as it is computed from the unreduced value.
  sec += FloorDiv(nanos, kNanos);
  nanos -= FloorDiv(nanos, kNanos) * kNanos;
  if (sec < kMinSeconds || sec > kMaxSeconds) return Value::Err("timestamp out of range");
  return Value::Timestamp(sec, static_cast<int32_t>(nanos));
}

// Reads exactly n decimal digits at pos and fails if the text is too short. On failure out may
// hold a partial number.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Offset east of UTC in seconds for "UTC", "Z", "+hh:mm", "-hh:mm" or "hh:mm".
bool ZoneOffset(std::string_view tz, int64_t& out) {
  if (tz == "UTC" || tz == "Z" || tz == "Etc/UTC" || tz == "GMT") {
    out = 0;
    return true;
  }
  int sign = 1;
  if (!tz.empty() && (tz[0] == '+' || tz[0] == '-')) {
    sign = tz[0] == '-' ? -1 : 1;
    tz.remove_prefix(1);
  }
  int64_t h, m;
  // The size test comes first so that the indexes after it are in range. "-05:30" has lost its
  // sign by now and gives -(5 * 3600 + 30 * 60) = -19800.
  if (tz.size() != 5 || tz[2] != ':' || !Digits(tz, 0, 2, h) || !Digits(tz, 3, 2, m) || m > 59) return false;
  out = sign * (h * 3600 + m * 60);
  return true;
}

Value ParseTimestamp(std::string_view s) {
  int64_t y, mo, d, h, mi, se;
  auto bad = [&] { return Value::Err("cannot parse \"" + std::string(s) + "\" as a timestamp"); };
  // Twenty characters is the shortest valid form, as in 2024-01-02T03:04:05Z, and guarantees that
  // the fixed positions below exist.
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  // A leap second, written as 60, is rejected. The day is only held to 31 here; the length of the
  // month is checked further down.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut off and not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        digits++;
      }
      pos++;
    }
    if (digits == 0) return bad();
    // Pads to nine digits, so that ".5" becomes 500000000.
    for (; digits < 9; digits++) nanos *= 10;
  }
  int64_t offset;
  std::string_view zone = s.substr(pos);
  if (zone == "z") zone = "Z";
  // ZoneOffset also takes names such as "UTC" and offsets without a sign, which the getters allow.
  // A timestamp must have Z or a signed offset, so those are refused here.
  if (zone.empty() || !ZoneOffset(zone, offset) || (zone != "Z" && zone[0] != '+' && zone[0] != '-')) return bad();
  // Converting to days and back exposes a day the month doesn't have: 29 February 2023 returns as
  // 1 March, and 1 differs from 29.
  const int64_t days = DaysFromCivil(y, mo, d);
  int64_t dm, dd, dy;
  CivilFromDays(days, dy, dm, dd);
  if (dd != d) return bad();  // the 31st of a short month
  // The offset is subtracted because local time east of UTC is ahead: 12:00+02:00 is 10:00Z. The
  // range check therefore applies to the UTC time.
  return MakeTimestamp(days * 86400 + h * 3600 + mi * 60 + se - offset, nanos);
}

// Expects 0 to 999999999 and writes nothing for zero; 500000000 becomes ".5". Zero has to leave
// early, since the trimming loop stops at a digit other than 0.
void AppendFraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  std::string f(buf);
  while (f.back() == '0') f.pop_back();
  out += f;
}

// Reads an optional sign and then one or more numbers with units, which are added up: "1h30m" is
// 5400 seconds. A bare "0" is the one value that needs no unit.
bool ParseDurationText(std::string_view s, int64_t& out) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = 0;
    return true;
  }
  if (s.empty()) return false;
  // Accumulate in long double-free integer nanoseconds with overflow checks.
  __int128 total = 0;
  while (!s.empty()) {
    __int128 whole = 0;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      // Stops long digit runs before they overflow. A value of up to 2^80 times the largest unit
      // still fits in 128 bits.
      if (whole > (static_cast<__int128>(1) << 80)) return false;
      i++;
    }
    int64_t frac = 0, scale = 1;
    bool has_frac = false;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Keeps 15 fraction digits; later ones are read and ignored.
        if (scale < 1'000'000'000'000'000LL) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        has_frac = true;
        i++;
      }
    }
    // Requires at least one digit: ".5s" and "1.s" pass, "s" and ".s" don't.
    if (i == 0 || (i == 1 && s[0] == '.' && !has_frac)) return false;
    s.remove_prefix(i);
    int64_t unit = 0;
    // Microseconds have three spellings: with a plain u, with the micro sign and with the Greek
    // letter mu.
    static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
        {"ns", 1}, {"us", 1000}, {"\xC2\xB5s", 1000}, {"\xCE\xBCs", 1000}, {"ms", 1'000'000}, {"s", kNanos},
        {"m", 60 * kNanos}, {"h", 3600 * kNanos}};
    for (const auto& [name, mult] : kUnits) {
      if (s.substr(0, name.size()) == name) {
        // "m" must not take the "m" of "ms".
        if (name == "m" && s.substr(0, 2) == "ms") continue;
        unit = mult;
        s.remove_prefix(name.size());
        break;
      }
    }
    // No unit matched, so a number with a missing or unknown unit fails the whole text.
    if (unit == 0) return false;
    // "1.5h" adds 1 * 3600 s and 5 * 3600 s / 10, which makes 5400 s. Parts of a nanosecond are
    // cut off.
    total += whole * unit + static_cast<__int128>(frac) * unit / scale;
    if (total > static_cast<__int128>(std::numeric_limits<int64_t>::max())) return false;
  }
  (void)orig;
  out = static_cast<int64_t>(neg ? -total : total);
  return true;
}

Value TimestampPart(const Value& ts, std::string_view tz, std::string_view which) {
  int64_t offset = 0;
  // An empty zone means UTC. Fixed offsets are tried first, then named zones, which get the
  // instant as well because their offset can change with the date.
  if (!tz.empty() && !ZoneOffset(tz, offset) && !NamedZoneOffset(tz, ts.Seconds(), offset)) {
    return Value::Err("unknown time zone: " + std::string(tz));
  }
  const int64_t local = ts.Seconds() + offset;
  // Rounding down keeps secs between 0 and 86399 for times before 1970 too.
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y, m, d;
  CivilFromDays(days, y, m, d);
  if (which == "getFullYear") return Value::Int(y);
  // Month, day of year and getDayOfMonth count from 0, while getDate counts from 1.
  if (which == "getMonth") return Value::Int(m - 1);
  if (which == "getDayOfYear") return Value::Int(days - DaysFromCivil(y, 1, 1));
  if (which == "getDayOfMonth") return Value::Int(d - 1);
  if (which == "getDate") return Value::Int(d);
  // Sunday is 0, and day 0 gives 11 % 7 = 4. The remainder can be as low as -6 for earlier dates,
  // and adding 11 keeps the sum positive.
  if (which == "getDayOfWeek") return Value::Int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  if (which == "getHours") return Value::Int(secs / 3600);
  if (which == "getMinutes") return Value::Int(secs / 60 % 60);
  if (which == "getSeconds") return Value::Int(secs % 60);
  if (which == "getMilliseconds") return Value::Int(ts.Nanos() / 1'000'000);
  return Value::NoSuchOverload(which);
}

// One closure handles a timestamp, a timestamp with a zone, and a duration, with the name choosing
// the part to return.
FunctionImpl Getter(std::string name) {
  return [name](std::span<const Value> a) {
    if (a[0].kind() == K::Timestamp) {
      if (a.size() == 2 && a[1].kind() != K::String) return Value::NoSuchOverload(name);
      return TimestampPart(a[0], a.size() == 2 ? std::string_view(a[1].AsString()) : std::string_view(), name);
    }
    if (a[0].kind() == K::Duration && a.size() == 1) {
      // For a duration the getters return the whole length in that unit, not a clock field: 90
      // minutes gives 1 hour, 90 minutes or 5400 seconds.
      const int64_t n = a[0].DurationNanos();
      if (name == "getHours") return Value::Int(n / (3600 * kNanos));
      if (name == "getMinutes") return Value::Int(n / (60 * kNanos));
      if (name == "getSeconds") return Value::Int(n / kNanos);
      if (name == "getMilliseconds") return Value::Int(n / 1'000'000);
    }
    return Value::NoSuchOverload(name);
  };
}

}  // namespace

// Writes UTC in the form that ParseTimestamp reads, with a fraction only when it isn't zero.
std::string FormatTimestamp(const Value& v) {
  const int64_t days = FloorDiv(v.Seconds(), 86400);
  const int64_t secs = v.Seconds() - days * 86400;
  int64_t y, m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  std::string out = buf;
  AppendFraction(out, v.Nanos());
  out += 'Z';
  return out;
}

std::string FormatDuration(const Value& v) {
  const int64_t n = v.DurationNanos();
  // Negating as unsigned also works for the smallest int64_t, whose magnitude doesn't fit in the
  // signed type. The sign is written separately so that -500 ms comes out as "-0.5s".
  const uint64_t a = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  out += std::to_string(a / kNanos);
  AppendFraction(out, static_cast<int64_t>(a % kNanos));
  out += 's';
  return out;
}

Value ToTimestamp(std::span<const Value> a) {
  switch (a[0].kind()) {
    case K::Timestamp: return a[0];
    case K::String: return ParseTimestamp(a[0].AsString());
    // An integer is taken as whole seconds since the epoch and may be out of range.
    case K::Int: return MakeTimestamp(a[0].AsInt(), 0);
    default: return Value::NoSuchOverload("timestamp");
  }
}

Value ToDuration(std::span<const Value> a) {
  switch (a[0].kind()) {
    case K::Duration: return a[0];
    case K::String: {
      int64_t n;
      if (!ParseDurationText(a[0].AsString(), n)) {
        return Value::Err("cannot parse \"" + a[0].AsString() + "\" as a duration");
      }
      return Value::Duration(n);
    }
    default: return Value::NoSuchOverload("duration");
  }
}

Value TimeAdd(const Value& x, const Value& y) {
  if (x.kind() == K::Timestamp && y.kind() == K::Duration) {
    // Both parts of the split duration carry its sign, so nanos can go negative and MakeTimestamp
    // borrows a second: 10 s plus -1.5 s passes 9 and -500000000, giving 8.5 s.
    return MakeTimestamp(x.Seconds() + y.DurationNanos() / kNanos, x.Nanos() + y.DurationNanos() % kNanos);
  }
  if (x.kind() == K::Duration && y.kind() == K::Timestamp) return TimeAdd(y, x);
  if (x.kind() == K::Duration && y.kind() == K::Duration) {
    int64_t r;
    if (__builtin_add_overflow(x.DurationNanos(), y.DurationNanos(), &r)) return Value::Err("integer overflow");
    return Value::Duration(r);
  }
  return Value::NoSuchOverload("_+_");
}

Value TimeSub(const Value& x, const Value& y) {
  if (x.kind() == K::Timestamp && y.kind() == K::Duration) {
    // The smallest int64_t has no positive counterpart, so it can't be negated for TimeAdd below.
    if (y.DurationNanos() == std::numeric_limits<int64_t>::min()) return Value::Err("integer overflow");
    return TimeAdd(x, Value::Duration(-y.DurationNanos()));
  }
  if (x.kind() == K::Timestamp && y.kind() == K::Timestamp) {
    // Needs 128 bits: timestamps can lie almost 10000 years apart, while int64_t nanoseconds cover
    // about 292 years.
    const __int128 n = static_cast<__int128>(x.Seconds() - y.Seconds()) * kNanos + (x.Nanos() - y.Nanos());
    if (n > std::numeric_limits<int64_t>::max() || n < std::numeric_limits<int64_t>::min()) {
      return Value::Err("integer overflow");
    }
    return Value::Duration(static_cast<int64_t>(n));
  }
  if (x.kind() == K::Duration && y.kind() == K::Duration) {
    int64_t r;
    if (__builtin_sub_overflow(x.DurationNanos(), y.DurationNanos(), &r)) return Value::Err("integer overflow");
    return Value::Duration(r);
  }
  return Value::NoSuchOverload("_-_");
}

void AddTimeFunctions(Env& env) {
  Declare(env, "timestamp",
          {{"string_to_timestamp", "string -> timestamp"}, {"timestamp_to_timestamp", "timestamp -> timestamp"},
           {"int64_to_timestamp", "int -> timestamp"}},
          ToTimestamp);
  Declare(env, "duration",
          {{"string_to_duration", "string -> duration"}, {"duration_to_duration", "duration -> duration"}},
          ToDuration);
  for (const char* name : {"getFullYear", "getMonth", "getDayOfYear", "getDayOfMonth", "getDate", "getDayOfWeek"}) {
    const std::string n = name;
    // The ids live for one pass of the loop, and so do the c_str() pointers given to Declare.
    const std::string id1 = "timestamp_to_" + n, id2 = "timestamp_to_" + n + "_with_tz";
    Declare(env, n, {{id1.c_str(), "timestamp -> int", true}, {id2.c_str(), "timestamp, string -> int", true}},
            Getter(n));
  }
  // Unlike the date getters above, these also take a duration, without a zone.
  for (const char* name : {"getHours", "getMinutes", "getSeconds", "getMilliseconds"}) {
    const std::string n = name;
    const std::string id1 = "timestamp_to_" + n, id2 = "timestamp_to_" + n + "_with_tz",
                      id3 = "duration_to_" + n;
    Declare(env, n,
            {{id1.c_str(), "timestamp -> int", true}, {id2.c_str(), "timestamp, string -> int", true},
             {id3.c_str(), "duration -> int", true}},
            Getter(n));
  }
}

}  // namespace cel
