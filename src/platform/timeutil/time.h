#pragma once
// Time: an instant as seconds since January 1 of year 1 (UTC) plus nanoseconds, shown in a
// location (UTC, the process's local zone, or a fixed offset). The zero Time is the first
// instant of year 1 in UTC. Formatting and parsing follow the reference-time layouts
// ("2006-01-02T15:04:05Z07:00", "02/Jan/2006:15:04:05 -0700", ...).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/result.h"
#include "platform/text/format.h"
#include "platform/timeutil/duration.h"

namespace timeutil {

enum class Month { January = 1, February, March, April, May, June, July, August, September, October, November, December };
enum class Weekday { Sunday = 0, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

std::string_view MonthName(Month m);
std::string_view WeekdayName(Weekday d);

// Common layouts.
inline constexpr std::string_view Layout = "01/02 03:04:05PM '06 -0700";
inline constexpr std::string_view ANSIC = "Mon Jan _2 15:04:05 2006";
inline constexpr std::string_view UnixDate = "Mon Jan _2 15:04:05 MST 2006";
inline constexpr std::string_view RFC822 = "02 Jan 06 15:04 MST";
inline constexpr std::string_view RFC822Z = "02 Jan 06 15:04 -0700";
inline constexpr std::string_view RFC850 = "Monday, 02-Jan-06 15:04:05 MST";
inline constexpr std::string_view RFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view RFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
inline constexpr std::string_view RFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view RFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view Kitchen = "3:04PM";
inline constexpr std::string_view Stamp = "Jan _2 15:04:05";
inline constexpr std::string_view StampMilli = "Jan _2 15:04:05.000";
inline constexpr std::string_view DateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view DateOnly = "2006-01-02";
inline constexpr std::string_view TimeOnly = "15:04:05";
// HTTP dates (IMF-fixdate) are formatted from a UTC time with this layout.
inline constexpr std::string_view HTTPDate = "Mon, 02 Jan 2006 15:04:05 GMT";
// Common Log Format time stamps.
inline constexpr std::string_view CommonLog = "02/Jan/2006:15:04:05 -0700";

// Where a Time is shown. Local looks the offset up in the process's zone for each instant.
class Location {
 public:
  enum class Kind : uint8_t { UTC, Local, Fixed };

  static constexpr Location UTCLoc() { return Location(Kind::UTC, 0, "UTC"); }
  static constexpr Location LocalLoc() { return Location(Kind::Local, 0, ""); }
  // A zone that always has the given name and offset (seconds east of UTC).
  static constexpr Location Fixed(std::string_view name, int offset_sec) { return Location(Kind::Fixed, offset_sec, name); }

  Kind kind() const { return kind_; }
  // Offset and abbreviation in effect at unix second `unix_sec`.
  void Lookup(int64_t unix_sec, int& offset, std::string_view& abbr, char (&buf)[8]) const;
  std::string Name() const;

  bool operator==(const Location& o) const;

 private:
  // Inline: every Time starts with one (UTC), and a call per Time would cost more
  // than the few bytes it copies.
  constexpr Location(Kind k, int off, std::string_view name) : kind_(k), offset_(off) {
    name_len_ = static_cast<uint8_t>(name.size() < sizeof name_ ? name.size() : sizeof name_);
    for (uint8_t i = 0; i < name_len_; i++) name_[i] = name[i];
  }
  Kind kind_ = Kind::UTC;
  int32_t offset_ = 0;
  uint8_t name_len_ = 0;
  char name_[7] = {};
};

class Time {
 public:
  Time() = default;  // zero time: year 1, January 1, 00:00:00 UTC

  static Time Now();
  // The wall time at the steady-clock instant mono, with mono as its monotonic
  // reading. Worked out from a per-thread offset between the two clocks, read
  // again each second, so it costs no clock read; a step of the wall clock shows
  // within that second.
  static Time AtMonotonic(std::chrono::steady_clock::time_point mono);
  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixMilli(int64_t msec);
  static Time UnixMicro(int64_t usec);
  // Normalises out-of-range fields like Go's time.Date (month 13 is January of the next year).
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                   const Location& loc = Location::UTCLoc());

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int64_t UnixNano() const;
  int Nanosecond() const { return nsec_; }

  // Calendar fields in the Time's location.
  int Year() const;
  Month GetMonth() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  Weekday GetWeekday() const;
  int YearDay() const;  // 1..366
  void Clock(int& hour, int& min, int& sec) const;
  void DateParts(int& year, Month& month, int& day) const;
  // Zone abbreviation and offset in seconds east of UTC.
  std::string ZoneName() const;
  int ZoneOffset() const;

  Time UTC() const;
  Time Local() const;
  Time In(const Location& loc) const;
  const Location& GetLocation() const { return loc_; }

  Time Add(Duration d) const;
  Time AddDate(int years, int months, int days) const;
  Duration Sub(const Time& u) const;
  Time Truncate(Duration d) const;  // relative to the zero time, as Go does
  bool Before(const Time& u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
  bool After(const Time& u) const { return u.Before(*this); }
  bool Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  int Compare(const Time& u) const { return Before(u) ? -1 : (After(u) ? 1 : 0); }
  // Drops the monotonic clock reading.
  Time Round0() const;
  bool HasMonotonic() const { return has_mono_; }

  // Formats with a reference-time layout.
  std::string Format(std::string_view layout) const;
  void AppendFormat(std::string& out, std::string_view layout) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST" and " m=+0.000000000" with a monotonic reading.
  std::string String() const;
  void Format(std::string& out, const text::Spec&) const { AppendString(out); }
  void AppendString(std::string& out) const;

  // JSON: a string in RFC 3339 with nanoseconds.
  Error MarshalJSON(std::string& out) const;
  Error UnmarshalJSON(std::string_view raw);

  // Seconds since January 1, year 1 UTC (the internal representation).
  int64_t SecondsSinceYear1() const { return sec_; }

 private:
  void Abs(int64_t& local_sec, int& offset, std::string_view& abbr, char (&buf)[8]) const;
  void SetMono(int64_t m) { mono_ = m; has_mono_ = true; }
  friend Duration Since(const Time& t);

  int64_t sec_ = 0;
  int32_t nsec_ = 0;
  bool has_mono_ = false;
  int64_t mono_ = 0;  // nanoseconds since the process's monotonic base
  Location loc_ = Location::UTCLoc();
};

// Parses value with a reference-time layout. Without a zone in the value the result is UTC;
// an offset that matches the local zone gives a Local time, another a fixed zone.
Result<Time> Parse(std::string_view layout, std::string_view value);
// As Parse, but a value without zone information is read in loc.
Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Location& loc);

// Time elapsed since t (monotonic when t has a reading).
Duration Since(const Time& t);

}  // namespace timeutil
