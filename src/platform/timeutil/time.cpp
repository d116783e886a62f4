/*
 * Turns instants into calendar text and back. A Time holds seconds since year 1, nanoseconds
 * within the second, a Location and sometimes a monotonic reading; its calendar fields are
 * computed on request, by adding the zone offset at that instant and splitting the sum. Formatting
 * and parsing share NextChunk, which cuts a layout into literal text and one element at a time.
 * Parsing collects the fields in a loop and builds the Time after it, through Date. Monotonic
 * readings count from one process-wide base and serve Sub and Since.
 */
#include "platform/timeutil/time.h"

#include <time.h>

#include <chrono>
#include <cstring>

#include "platform/errors/errorf.h"

namespace timeutil {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Seconds from January 1, year 1 to January 1, 1970.
constexpr int64_t kUnixToInternal = (1969LL * 365 + 1969 / 4 - 1969 / 100 + 1969 / 400) * kSecondsPerDay;

// Stored monotonic readings count from here, so Now, AtMonotonic and Since must all subtract this
// same value; two readings are comparable only within one process.
const auto kMonoBase = std::chrono::steady_clock::now();

constexpr std::string_view kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Days before each month of a common year, by month minus one; the thirteenth entry lets DaysIn
// take a difference for December.
constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Rounds towards minus infinity, where / rounds towards zero: -1 over 86400 gives -1, not 0. With
// a positive b the remainder a - q * b is then never negative, which the splitting of times before
// an epoch relies on.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  if (month == 2 && IsLeap(year)) return 29;
  return kDaysBefore[month] - kDaysBefore[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so the leap day is its last day and shifts no later month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the March-based year from 0: March 1 gives 0, April 1 gives (153 + 2) / 5 = 31 and
  // January 1 gives 1532 / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year cycle has 146097 days, and 719468 days lie between March 1 of year 0 and
  // 1970-01-01.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil. For z = 0 the shifted day is 719468, which gives era 4, day 135080
// of the cycle, year 369 and day 306, so January 1 of 1969 + 1.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before the division by 365; the last term keeps day 146096, the end of
  // the cycle, in year 399 rather than 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

// Calendar fields of local seconds since year 1.
struct Fields {
  int64_t year;
  int month, day, hour, min, sec, yday;
  int weekday;
};

// Takes seconds already shifted to local time. Floor division keeps the time of day in 0 to 86399
// for years before 1 too, and the weekday, where 0 is Sunday, is days + 1 reduced modulo 7, so day
// 0 gives 1.
Fields Split(int64_t local_sec) {
  Fields f{};
  int64_t days = FloorDiv(local_sec, kSecondsPerDay);
  int64_t rem = local_sec - days * kSecondsPerDay;
  f.hour = static_cast<int>(rem / 3600);
  f.min = static_cast<int>(rem % 3600 / 60);
  f.sec = static_cast<int>(rem % 60);
  // January 1, year 1 was a Monday.
  f.weekday = static_cast<int>(FloorDiv(days + 1, 7) * -7 + days + 1);
  int64_t unix_days = days - kUnixToInternal / kSecondsPerDay;
  CivilFromDays(unix_days, f.year, f.month, f.day);
  f.yday = kDaysBefore[f.month - 1] + f.day + ((f.month > 2 && IsLeap(f.year)) ? 1 : 0);
  return f;
}

// width is the least number of digits and does not count the sign, so -5 at width 4 gives -0005.
// The magnitude is taken unsigned because that of the least int64 does not fit an int64.
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b += '-';
    u = 0 - u;
  }
  char buf[24];
  int i = sizeof buf;
  while (u >= 10) {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  buf[--i] = static_cast<char>('0' + u);
  for (int w = static_cast<int>(sizeof buf) - i; w < width; ++w) b += '0';
  b.append(buf + i, sizeof buf - i);
}

// Layout elements.
enum Std : int {
  kNone = 0,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  // AppendFormat tests for the Z forms by range, so these five stay together, with this one first
  // and kISO8601ColonSecondsTZ last.
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTZ,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// One step through a layout: literal text, then an element, then what is left. The views point
// into the layout; digits and sep are set for fractions alone.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  int digits = 0;   // fraction digits
  char sep = '.';   // fraction separator
  std::string_view suffix;
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the first element from the left. With none, the whole layout is the prefix and std stays
// kNone, which ends the loops in AppendFormat and DoParse.
Chunk NextChunk(std::string_view layout) {
  auto mk = [&](std::size_t i, Std s, std::size_t len) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = s;
    c.suffix = layout.substr(i + len);
    return c;
  };
  for (std::size_t i = 0; i < layout.size(); ++i) {
    std::string_view rest = layout.substr(i);
    switch (layout[i]) {
      case 'J':
        if (rest.starts_with("Jan")) {
          if (rest.starts_with("January")) return mk(i, kLongMonth, 7);
          // A lower-case letter next makes it an ordinary word, so Janet stays literal text.
          if (!StartsWithLower(rest.substr(3))) return mk(i, kMonth, 3);
        }
        break;
      case 'M':
        if (rest.starts_with("Mon")) {
          if (rest.starts_with("Monday")) return mk(i, kLongWeekDay, 6);
          if (!StartsWithLower(rest.substr(3))) return mk(i, kWeekDay, 3);
        }
        if (rest.starts_with("MST")) return mk(i, kTZ, 3);
        break;
      case '0':
        if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
          static constexpr Std k0x[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return mk(i, k0x[rest[1] - '1'], 2);
        }
        if (rest.starts_with("002")) return mk(i, kZeroYearDay, 3);
        break;
      case '1':
        // Must come before the single 1, or 15 would be read as a month followed by a second.
        if (rest.starts_with("15")) return mk(i, kHour, 2);
        return mk(i, kNumMonth, 1);
      case '2':
        if (rest.starts_with("2006")) return mk(i, kLongYear, 4);
        return mk(i, kDay, 1);
      case '_':
        if (rest.size() >= 2 && rest[1] == '2') {
          // "_2006" is a literal "_" and the long year.
          if (rest.substr(1).starts_with("2006")) return mk(i + 1, kLongYear, 4);
          return mk(i, kUnderDay, 2);
        }
        if (rest.starts_with("__2")) return mk(i, kUnderYearDay, 3);
        break;
      case '3':
        return mk(i, kHour12, 1);
      case '4':
        return mk(i, kMinute, 1);
      case '5':
        return mk(i, kSecond, 1);
      case 'P':
        if (rest.starts_with("PM")) return mk(i, kPM, 2);
        break;
      case 'p':
        if (rest.starts_with("pm")) return mk(i, kpm, 2);
        break;
      case '-':
        // Longer forms come first, since a shorter one can be their prefix: -07:00:00 tested late
        // would be taken as -07:00 with a literal :00.
        if (rest.starts_with("-070000")) return mk(i, kNumSecondsTZ, 7);
        if (rest.starts_with("-07:00:00")) return mk(i, kNumColonSecondsTZ, 9);
        if (rest.starts_with("-0700")) return mk(i, kNumTZ, 5);
        if (rest.starts_with("-07:00")) return mk(i, kNumColonTZ, 6);
        if (rest.starts_with("-07")) return mk(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (rest.starts_with("Z070000")) return mk(i, kISO8601SecondsTZ, 7);
        if (rest.starts_with("Z07:00:00")) return mk(i, kISO8601ColonSecondsTZ, 9);
        if (rest.starts_with("Z0700")) return mk(i, kISO8601TZ, 5);
        if (rest.starts_with("Z07:00")) return mk(i, kISO8601ColonTZ, 6);
        if (rest.starts_with("Z07")) return mk(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
          char ch = rest[1];
          std::size_t j = 1;
          while (j < rest.size() && rest[j] == ch) ++j;
          // Only a run of one repeated digit that ends there is a fraction.
          if (!IsDigitAt(rest, j)) {
            Chunk c = mk(i, ch == '0' ? kFracSecond0 : kFracSecond9, j);
            c.digits = static_cast<int>(j - 1);
            c.sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  Chunk c;
  c.prefix = layout;
  return c;
}

void AppendNano(std::string& b, int nanosec, const Chunk& c) {
  bool trim = c.std == kFracSecond9;
  int n = c.digits;
  if (trim && (n == 0 || nanosec == 0)) return;
  std::size_t start = b.size();
  b += c.sep;
  // Nine digits, of which the first n are kept.
  char digits[9];
  unsigned v = static_cast<unsigned>(nanosec);
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  b.append(digits, n >= 0 && n < 9 ? static_cast<std::size_t>(n) : 9);
  if (trim) {
    while (b.size() > start && b.back() == '0') b.pop_back();
    if (b.size() > start && b.back() == c.sep) b.pop_back();
  }
}

}  // namespace

std::string_view MonthName(Month m) {
  int i = static_cast<int>(m);
  return (i >= 1 && i <= 12) ? kLongMonths[i - 1] : std::string_view("%!Month");
}
std::string_view WeekdayName(Weekday d) {
  int i = static_cast<int>(d);
  return (i >= 0 && i <= 6) ? kLongDays[i] : std::string_view("%!Weekday");
}

// ---- Location ----

bool Location::operator==(const Location& o) const {
  return kind_ == o.kind_ && offset_ == o.offset_ && std::string_view(name_, name_len_) == std::string_view(o.name_, o.name_len_);
}

std::string Location::Name() const {
  switch (kind_) {
    case Kind::UTC: return "UTC";
    case Kind::Local: return "Local";
    case Kind::Fixed: return std::string(name_, name_len_);
  }
  return "";
}

// Gives the offset in seconds east of UTC and the abbreviation in force at unix_sec. abbr can
// point into buf, so it is valid only as long as the caller's buf lives and is unchanged.
void Location::Lookup(int64_t unix_sec, int& offset, std::string_view& abbr, char (&buf)[8]) const {
  switch (kind_) {
    case Kind::UTC:
      offset = 0;
      abbr = "UTC";
      return;
    case Kind::Fixed:
      offset = offset_;
      std::memcpy(buf, name_, name_len_);
      abbr = std::string_view(buf, name_len_);
      return;
    case Kind::Local: {
      time_t tt = static_cast<time_t>(unix_sec);
      struct tm tm;
      if (localtime_r(&tt, &tm) == nullptr) {
        offset = 0;
        abbr = "UTC";
        return;
      }
      offset = static_cast<int>(tm.tm_gmtoff);
      // Abbreviations are cut to 8 bytes and carry no terminating zero; they are copied because
      // tm_zone points to storage of the C library.
      std::size_t n = tm.tm_zone ? std::min<std::size_t>(std::strlen(tm.tm_zone), sizeof buf) : 0;
      if (n > 0) std::memcpy(buf, tm.tm_zone, n);
      abbr = std::string_view(buf, n);
      return;
    }
  }
}

// ---- Time ----

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t = Unix(ts.tv_sec, ts.tv_nsec).Local();
  // The second clock lets Sub and Since measure elapsed time unaffected by steps of the wall
  // clock.
  t.SetMono(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kMonoBase).count());
  return t;
}

Time Time::AtMonotonic(std::chrono::steady_clock::time_point mono) {
  // The wall clock is the monotonic one plus an offset that only a clock step
  // changes: each thread reads both clocks once a second rather than the wall
  // clock on every call.
  struct Offset {
    int64_t wall_minus_mono = 0;
    // Makes the first call of a thread refresh: the first test in the condition then holds for
    // every m, so the subtraction in the second is not reached with this value.
    int64_t next_refresh = INT64_MIN;
  };
  thread_local Offset off;
  const int64_t m = std::chrono::duration_cast<std::chrono::nanoseconds>(mono.time_since_epoch()).count();
  // The second test catches readings more than one second older than the last refresh, as
  // next_refresh lies one second after it.
  if (m >= off.next_refresh || m < off.next_refresh - 2'000'000'000) {
    struct timespec wall, now;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    off.wall_minus_mono = static_cast<int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec - now_ns;
    off.next_refresh = now_ns + 1'000'000'000;
  }
  const int64_t w = m + off.wall_minus_mono;
  Time t = Unix(FloorDiv(w, 1'000'000'000), w - FloorDiv(w, 1'000'000'000) * 1'000'000'000).Local();
  t.SetMono(std::chrono::duration_cast<std::chrono::nanoseconds>(mono - kMonoBase).count());
  return t;
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  // nsec may be out of range either way: -1 becomes 999999999 with sec one less.
  if (nsec < 0 || nsec >= 1000000000) {
    int64_t n = FloorDiv(nsec, 1000000000);
    sec += n;
    nsec -= n * 1000000000;
  }
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.loc_ = Location::LocalLoc();
  return t;
}

Time Time::UnixMilli(int64_t msec) { return Unix(FloorDiv(msec, 1000), (msec - FloorDiv(msec, 1000) * 1000) * 1000000); }
Time Time::UnixMicro(int64_t usec) { return Unix(FloorDiv(usec, 1000000), (usec - FloorDiv(usec, 1000000) * 1000000) * 1000); }

// Fields may be out of range and carry upwards: month 13 is January of the next year, month 0
// December of the year before. The fields are wall time in loc.
Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, const Location& loc) {
  auto norm = [](int64_t& hi, int64_t& lo, int64_t base) {
    if (lo < 0 || lo >= base) {
      int64_t n = FloorDiv(lo, base);
      hi += n;
      lo -= n * base;
    }
  };
  int64_t y = year, m = month - 1, d = day, h = hour, mi = min, s = sec, ns = nsec;
  norm(y, m, 12);
  // Carries run from the smallest unit up, since each may push the next one out of its range.
  norm(s, ns, 1000000000);
  norm(mi, s, 60);
  norm(h, mi, 60);
  norm(d, h, 24);
  // Days are added to the first of the month, so they need no norm against its length: February 30
  // of 2023 becomes March 2.
  int64_t days = DaysFromCivil(y, static_cast<int>(m) + 1, 1) + (d - 1);
  int64_t unix = days * kSecondsPerDay + h * 3600 + mi * 60 + s;
  // Guess the offset at the wall time, then confirm it at the resulting instant.
  int off1 = 0, off2 = 0;
  std::string_view abbr;
  char buf[8];
  // Takes the wall time as if it were UTC. In a zone at +3600, 12:00 is looked up at 12:00 UTC
  // first, then at 11:00 UTC, and the offset found there is subtracted.
  loc.Lookup(unix, off1, abbr, buf);
  if (off1 != 0) {
    loc.Lookup(unix - off1, off2, abbr, buf);
    unix -= off2;
  }
  Time t;
  t.sec_ = unix + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(ns);
  t.loc_ = loc;
  return t;
}

int64_t Time::Unix() const { return sec_ - kUnixToInternal; }
// nsec_ counts forward from the second, so times before 1970 round down: one millisecond before it
// is -1 * 1000 + 999 = -1.
int64_t Time::UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }
int64_t Time::UnixMicro() const { return Unix() * 1000000 + nsec_ / 1000; }
int64_t Time::UnixNano() const { return Unix() * 1000000000 + nsec_; }

void Time::Abs(int64_t& local_sec, int& offset, std::string_view& abbr, char (&buf)[8]) const {
  loc_.Lookup(Unix(), offset, abbr, buf);
  local_sec = sec_ + offset;
}

namespace {
// Each call looks the zone up and splits the instant again, so code that needs several fields does
// better with Clock or DateParts, which do it once.
Fields FieldsOf(const Time& t) {
  int off = t.ZoneOffset();
  return Split(t.SecondsSinceYear1() + off);
}
}  // namespace

int Time::Year() const { return static_cast<int>(FieldsOf(*this).year); }
Month Time::GetMonth() const { return static_cast<Month>(FieldsOf(*this).month); }
int Time::Day() const { return FieldsOf(*this).day; }
int Time::Hour() const { return FieldsOf(*this).hour; }
int Time::Minute() const { return FieldsOf(*this).min; }
int Time::Second() const { return FieldsOf(*this).sec; }
Weekday Time::GetWeekday() const { return static_cast<Weekday>(FieldsOf(*this).weekday); }
int Time::YearDay() const { return FieldsOf(*this).yday; }
void Time::Clock(int& hour, int& min, int& sec) const {
  Fields f = FieldsOf(*this);
  hour = f.hour;
  min = f.min;
  sec = f.sec;
}
void Time::DateParts(int& year, Month& month, int& day) const {
  Fields f = FieldsOf(*this);
  year = static_cast<int>(f.year);
  month = static_cast<Month>(f.month);
  day = f.day;
}

std::string Time::ZoneName() const {
  int off;
  std::string_view abbr;
  char buf[8];
  loc_.Lookup(Unix(), off, abbr, buf);
  return std::string(abbr);
}

int Time::ZoneOffset() const {
  int off;
  std::string_view abbr;
  char buf[8];
  loc_.Lookup(Unix(), off, abbr, buf);
  return off;
}

Time Time::UTC() const { return In(Location::UTCLoc()); }
Time Time::Local() const { return In(Location::LocalLoc()); }
// Keeps the instant and the monotonic reading; only the zone used for the calendar fields changes.
Time Time::In(const Location& loc) const {
  Time t = *this;
  t.loc_ = loc;
  return t;
}

Time Time::Add(Duration d) const {
  int64_t dsec = d.ns / 1000000000;
  // The remainder has the sign of d, so the sum lies above -1e9 and below 2e9 and one carry or
  // borrow is enough: 0.2 s plus -0.5 s gives -0.3 s, then 0.7 s with one second borrowed.
  int64_t nsec = nsec_ + d.ns % 1000000000;
  if (nsec >= 1000000000) {
    ++dsec;
    nsec -= 1000000000;
  } else if (nsec < 0) {
    --dsec;
    nsec += 1000000000;
  }
  Time t = *this;
  t.sec_ += dsec;
  t.nsec_ = static_cast<int32_t>(nsec);
  // Moved along, or Sub between the old and the new Time would miss d.
  if (has_mono_) t.mono_ += d.ns;
  return t;
}

// Adds to the calendar fields and lets Date carry the excess: January 31 plus one month is
// February 31, which becomes March 3, or March 2 in a leap year. The result is built anew, so the
// monotonic reading is not copied.
Time Time::AddDate(int years, int months, int days) const {
  Fields f = FieldsOf(*this);
  Time t = Date(static_cast<int>(f.year) + years, f.month + months, f.day + days, f.hour, f.min, f.sec, nsec_, loc_);
  return t;
}

Duration Time::Sub(const Time& u) const {
  if (has_mono_ && u.has_mono_) return Duration(mono_ - u.mono_);
  // Seconds times 1e9 can exceed 64 bits, so the difference is formed in 128 and held to the int64
  // limits.
  __int128 d = static_cast<__int128>(sec_ - u.sec_) * 1000000000 + (nsec_ - u.nsec_);
  if (d > INT64_MAX) return Duration(INT64_MAX);
  if (d < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(d));
}

// Cuts the time since year 1, in UTC, to a multiple of d: one hour at 10:42:17 UTC takes off
// 42m17s, and 24 hours lead to UTC midnight whatever the location is. The monotonic reading is
// dropped even when d is zero or negative.
Time Time::Truncate(Duration d) const {
  Time t = Round0();
  if (d.ns <= 0) return t;
  __int128 total = static_cast<__int128>(sec_) * 1000000000 + nsec_;
  __int128 r = total % d.ns;
  return t.Add(Duration(-static_cast<int64_t>(r)));
}

Time Time::Round0() const {
  Time t = *this;
  t.has_mono_ = false;
  t.mono_ = 0;
  return t;
}

std::string Time::Format(std::string_view layout) const {
  std::string out;
  out.reserve(layout.size() + 10);
  AppendFormat(out, layout);
  return out;
}

// Converts the instant once, then alternates literal text and elements until NextChunk finds no
// more. name can point into buf, so both live for the whole loop.
void Time::AppendFormat(std::string& b, std::string_view layout) const {
  int offset;
  std::string_view name;
  char buf[8];
  int64_t local;
  Abs(local, offset, name, buf);
  Fields f = Split(local);
  while (!layout.empty()) {
    Chunk c = NextChunk(layout);
    if (!c.prefix.empty()) b.append(c.prefix);
    if (c.std == kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case kYear: {
        int64_t y = f.year < 0 ? -f.year : f.year;
        AppendInt(b, y % 100, 2);
        break;
      }
      case kLongYear: AppendInt(b, f.year, 4); break;
      case kMonth: b.append(kShortMonths[f.month - 1]); break;
      case kLongMonth: b.append(kLongMonths[f.month - 1]); break;
      case kNumMonth: AppendInt(b, f.month, 0); break;
      case kZeroMonth: AppendInt(b, f.month, 2); break;
      case kWeekDay: b.append(kShortDays[f.weekday]); break;
      case kLongWeekDay: b.append(kLongDays[f.weekday]); break;
      case kDay: AppendInt(b, f.day, 0); break;
      case kUnderDay:
        if (f.day < 10) b += ' ';
        AppendInt(b, f.day, 0);
        break;
      case kZeroDay: AppendInt(b, f.day, 2); break;
      case kUnderYearDay:
        if (f.yday < 100) {
          b += ' ';
          if (f.yday < 10) b += ' ';
        }
        AppendInt(b, f.yday, 0);
        break;
      case kZeroYearDay: AppendInt(b, f.yday, 3); break;
      case kHour: AppendInt(b, f.hour, 2); break;
      case kHour12: {
        // Hours 0 and 12 both leave 0 and are written as 12.
        int hr = f.hour % 12;
        AppendInt(b, hr == 0 ? 12 : hr, 0);
        break;
      }
      case kZeroHour12: {
        int hr = f.hour % 12;
        AppendInt(b, hr == 0 ? 12 : hr, 2);
        break;
      }
      case kMinute: AppendInt(b, f.min, 0); break;
      case kZeroMinute: AppendInt(b, f.min, 2); break;
      case kSecond: AppendInt(b, f.sec, 0); break;
      case kZeroSecond: AppendInt(b, f.sec, 2); break;
      case kPM: b.append(f.hour >= 12 ? "PM" : "AM"); break;
      case kpm: b.append(f.hour >= 12 ? "pm" : "am"); break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTZ:
      case kNumShortTZ:
      case kNumColonSecondsTZ: {
        bool iso = c.std >= kISO8601TZ && c.std <= kISO8601ColonSecondsTZ;
        if (iso && offset == 0) {
          b += 'Z';
          break;
        }
        // zone is in minutes: -12600 seconds give -210, written as -, 03 and 30.
        int zone = offset / 60;
        int absoffset = offset;
        if (zone < 0) {
          b += '-';
          zone = -zone;
          absoffset = -absoffset;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        bool colon = c.std == kISO8601ColonTZ || c.std == kNumColonTZ || c.std == kISO8601ColonSecondsTZ ||
                     c.std == kNumColonSecondsTZ;
        bool short_tz = c.std == kNumShortTZ || c.std == kISO8601ShortTZ;
        bool seconds = c.std == kISO8601SecondsTZ || c.std == kNumSecondsTZ || c.std == kISO8601ColonSecondsTZ ||
                       c.std == kNumColonSecondsTZ;
        if (colon) b += ':';
        if (!short_tz) AppendInt(b, zone % 60, 2);
        if (seconds) {
          if (colon) b += ':';
          AppendInt(b, absoffset % 60, 2);
        }
        break;
      }
      case kTZ: {
        if (!name.empty()) {
          b.append(name);
          break;
        }
        // No zone name: print the numeric offset.
        int zone = offset / 60;
        if (zone < 0) {
          b += '-';
          zone = -zone;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        AppendInt(b, zone % 60, 2);
        break;
      }
      case kFracSecond0:
      case kFracSecond9: AppendNano(b, nsec_, c); break;
      default: break;
    }
  }
}

// Adds the monotonic reading, if there is one, as seconds with nine decimals: 1500000000 ns is
// written as m=+1.500000000.
void Time::AppendString(std::string& out) const {
  AppendFormat(out, "2006-01-02 15:04:05.999999999 -0700 MST");
  if (has_mono_) {
    uint64_t m2 = static_cast<uint64_t>(mono_);
    char sign = '+';
    if (mono_ < 0) {
      sign = '-';
      m2 = 0 - m2;
    }
    uint64_t m1 = m2 / 1000000000;
    m2 %= 1000000000;
    uint64_t m0 = m1 / 1000000000;
    m1 %= 1000000000;
    out.append(" m=");
    out += sign;
    // With a part above 1e9 seconds in front, the next one needs its leading zeros.
    int wid = 0;
    if (m0 != 0) {
      AppendInt(out, static_cast<int64_t>(m0), 0);
      wid = 9;
    }
    AppendInt(out, static_cast<int64_t>(m1), wid);
    out += '.';
    AppendInt(out, static_cast<int64_t>(m2), 9);
  }
}

std::string Time::String() const {
  std::string out;
  AppendString(out);
  return out;
}

Error Time::MarshalJSON(std::string& out) const {
  int y = Year();
  // RFC 3339 years have four digits. The check comes before the first append, so out is unchanged
  // on error.
  if (y < 0 || y > 9999) return errors::New("Time.MarshalJSON: year outside of range [0,9999]");
  out += '"';
  AppendFormat(out, RFC3339Nano);
  out += '"';
  return Error();
}

// null leaves the value as it was, and so does an error. The text between the quotes is parsed as
// it stands, without undoing escapes.
Error Time::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") return Error();
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    return errors::New("Time.UnmarshalJSON: input is not a JSON string");
  }
  auto t = Parse(RFC3339, raw.substr(1, raw.size() - 2));
  if (!t.ok()) return t.error();
  *this = *t;
  return Error();
}

Duration Since(const Time& t) {
  // Only the monotonic clock is needed when t has a reading of it.
  if (t.has_mono_) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kMonoBase).count();
    return Duration(now - t.mono_);
  }
  return Time::Now().Sub(t);
}

// ---- Parsing ----

namespace {


bool LowerEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Matches a name at the start of val, in any case, and removes it; idx counts from 0. On a miss
// val and idx stay unchanged.
template <std::size_t N>
bool LookupName(const std::string_view (&tab)[N], std::string_view& val, int& idx) {
  for (std::size_t i = 0; i < N; ++i) {
    if (val.size() >= tab[i].size() && LowerEq(val.substr(0, tab[i].size()), tab[i])) {
      idx = static_cast<int>(i);
      val.remove_prefix(tab[i].size());
      return true;
    }
  }
  return false;
}

// Reads one or two digits and leaves the rest: 7:05 gives 7, while fixed demands two digits and
// refuses it. s and out stay unchanged on failure.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  std::size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

bool Atoi(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Leaves room for ten times v plus a digit up to 9; a few values near the limit are refused as
    // well.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Consumes prefix from value. A run of spaces in prefix matches one or more spaces, or the end of
// value; other characters must match exactly. On failure value stays where the match broke off,
// which the error then quotes.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Gives the length of a sign and hour number, 0 if there is none or it exceeds 23: +3 gives 2, +24
// gives 0.
std::size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '+' && value[0] != '-')) return 0;
  std::size_t i = 1;
  int64_t x = 0;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
    x = x * 10 + (value[i] - '0');
    if (x > 1000) return 0;
    ++i;
  }
  if (i == 1 || x > 23) return 0;
  return i;
}

// Decides mostly by shape how long an abbreviation is: three capitals, four ending in T, five
// ending in T, and a few names tested one by one.
bool ParseTimeZone(std::string_view value, std::size_t& length) {
  if (value.size() < 3) return false;
  // These hold a lower-case letter, which the count of capitals below would stop at.
  if (value.starts_with("ChST") || value.starts_with("MeST")) {
    length = 4;
    return true;
  }
  if (value.starts_with("GMT")) {
    // An hour offset belongs to the name, so GMT+3 has length 5.
    length = 3 + ParseSignedOffset(value.substr(3));
    return true;
  }
  if (value[0] == '+' || value[0] == '-') {
    length = ParseSignedOffset(value);
    return length > 0;
  }
  std::size_t n = 0;
  for (; n < 6 && n < value.size(); ++n) {
    if (value[n] < 'A' || value[n] > 'Z') break;
  }
  switch (n) {
    case 5:
      if (value[4] == 'T') {
        length = 5;
        return true;
      }
      return false;
    case 4:
      if (value[3] == 'T' || value.starts_with("WITA")) {
        length = 4;
        return true;
      }
      return false;
    case 3:
      length = 3;
      return true;
    default:
      return false;
  }
}

bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// Parses the fraction in value[0:nbytes] (separator included); range_err set when out of range.
bool ParseNanoseconds(std::string_view value, std::size_t nbytes, int& ns, std::string_view& range_err) {
  if (value.empty() || !CommaOrPeriod(value[0])) return false;
  // Nine digits and the separator; further digits are dropped without rounding.
  if (nbytes > 10) nbytes = 10;
  int64_t v;
  if (!Atoi(value.substr(1, nbytes - 1), v)) return false;
  if (v < 0) {
    range_err = "fractional second";
    return true;
  }
  // Scales to nanoseconds: .5 has nbytes 2, so 5 is multiplied by ten 8 times.
  for (std::size_t i = 0; i < 10 - nbytes; ++i) v *= 10;
  ns = static_cast<int>(v);
  return true;
}

Error ParseError(std::string_view layout, std::string_view value, std::string_view layout_elem,
                 std::string_view value_elem, std::string_view message) {
  // An empty message names the element that failed; otherwise message follows the quoted value,
  // and layout_elem and value_elem go unused.
  if (message.empty()) {
    return errors::New("parsing time " + text::Quote(value) + " as " + text::Quote(layout) + ": cannot parse " +
                       text::Quote(value_elem) + " as " + text::Quote(layout_elem));
  }
  return errors::New("parsing time " + text::Quote(value) + std::string(message));
}

// Walks layout and value in step. Each element consumes its part of value and may store a field;
// the checks and conversions that need several fields wait until the loop is over. default_loc
// applies when the value names no zone, and local is where offsets and abbreviations are looked
// up.
Result<Time> DoParse(std::string_view layout, std::string_view value, const Location& default_loc,
                     const Location& local) {
  const std::string_view alayout = layout, avalue = value;
  std::string_view range_err;
  bool am_set = false, pm_set = false;
  int64_t year = 0;
  // -1 marks month, day and yday as not given, which a parsed 0 must not be confused with.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  const Location* z = nullptr;
  static const Location kUTC = Location::UTCLoc();
  int zone_offset = -1;
  std::string_view zone_name;

  for (;;) {
    Chunk c = NextChunk(layout);
    std::string_view stdstr = layout.substr(c.prefix.size(), layout.size() - c.prefix.size() - c.suffix.size());
    if (!Skip(value, c.prefix)) return ParseError(alayout, avalue, c.prefix, value, "");
    if (c.std == kNone) {
      if (!value.empty()) return ParseError(alayout, avalue, "", value, ": extra text: " + text::Quote(value));
      break;
    }
    layout = c.suffix;
    // A case may consume part of value before it fails, so the error quotes it from here.
    std::string_view hold = value;
    bool ok = true;
    int tmp = 0;
    switch (c.std) {
      case kYear: {
        int64_t y;
        if (value.size() < 2 || !Atoi(value.substr(0, 2), y)) {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        // 69 to 99 fall in the 1900s and 00 to 68 in the 2000s.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear:
        // The digit test keeps out a sign, which Atoi would accept.
        if (value.size() < 4 || !IsDigitAt(value, 0) || !Atoi(value.substr(0, 4), year)) {
          ok = false;
          break;
        }
        value.remove_prefix(4);
        break;
      case kMonth:
        ok = LookupName(kShortMonths, value, month);
        month++;
        break;
      case kLongMonth:
        ok = LookupName(kLongMonths, value, month);
        month++;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, c.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case kWeekDay:
        // The weekday must be a valid name but is not compared with the date.
        ok = LookupName(kShortDays, value, tmp);
        break;
      case kLongWeekDay:
        ok = LookupName(kLongDays, value, tmp);
        break;
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The range is checked after the loop, when month and year are known.
        ok = GetNum(value, c.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        for (int i = 0; i < 2; ++i) {
          if (c.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(value, c.std == kZeroYearDay, yday);
        break;
      case kHour:
        ok = GetNum(value, false, hour);
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, c.std == kZeroHour12, hour);
        if (hour < 0 || hour > 12) range_err = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, c.std == kZeroMinute, min);
        if (min < 0 || min >= 60) range_err = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, c.std == kZeroSecond, sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction in the value that the layout does not name is still read.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          // A fraction element that comes next in the layout reads the digits itself.
          Chunk next = NextChunk(layout);
          if (next.std == kFracSecond0 || next.std == kFracSecond9) break;
          std::size_t n = 2;
          while (n < value.size() && IsDigitAt(value, n)) ++n;
          ok = ParseNanoseconds(value, n, nsec, range_err);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        // Applied after the loop, since the marker may come before the hour.
        if (p == (c.std == kPM ? "PM" : "pm")) pm_set = true;
        else if (p == (c.std == kPM ? "AM" : "am")) am_set = true;
        else ok = false;
        break;
      }
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ColonSecondsTZ:
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          z = &kUTC;
          break;
        }
        [[fallthrough]];
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTZ:
      case kNumColonSecondsTZ: {
        std::string_view sign, hh, mm, ss = "00";
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (c.std == kNumShortTZ || c.std == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTZ) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int hr = 0, mi = 0, se = 0;
        ok = GetNum(hh, true, hr) && GetNum(mm, true, mi) && GetNum(ss, true, se);
        // -03:30 gives (3 * 60 + 30) * 60 = 12600, then -12600.
        zone_offset = (hr * 60 + mi) * 60 + se;
        if (sign[0] == '-') zone_offset = -zone_offset;
        else if (sign[0] != '+') ok = false;
        break;
      }
      case kTZ: {
        if (value.starts_with("UTC")) {
          z = &kUTC;
          value.remove_prefix(3);
          break;
        }
        std::size_t n = 0;
        if (!ParseTimeZone(value, n)) {
          ok = false;
          break;
        }
        // Kept as a name, since its offset can depend on the date, which may not be complete yet.
        zone_name = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        std::size_t ndigit = 1 + static_cast<std::size_t>(c.digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = ParseNanoseconds(value, ndigit, nsec, range_err);
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        // This fraction is optional, so a value without one passes and nsec stays as it is.
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || value[1] < '0' || value[1] > '9') break;
        std::size_t i = 0;
        while (i + 1 < value.size() && value[i + 1] >= '0' && value[i + 1] <= '9') ++i;
        ok = ParseNanoseconds(value, 1 + i, nsec, range_err);
        value.remove_prefix(1 + i);
        break;
      }
      default: break;
    }
    // Tested before ok, so a number out of range gets the more exact message.
    if (!range_err.empty()) {
      return ParseError(alayout, avalue, stdstr, value, ": " + std::string(range_err) + " out of range");
    }
    if (!ok) return ParseError(alayout, avalue, stdstr, hold, "");
  }
  // 12 PM stays 12 and 12 AM becomes 0.
  if (pm_set && hour < 12) hour += 12;
  else if (am_set && hour == 12) hour = 0;

  if (yday >= 0) {
    int d = 0, m = 0;
    if (IsLeap(year)) {
      // Day 60 is February 29 in a leap year; later days move down by one so that the common-year
      // table fits.
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        yday--;
      }
    }
    if (yday < 1 || yday > 365) return ParseError(alayout, avalue, "", value, ": day-of-year out of range");
    if (m == 0) {
      // No month exceeds 31 days, so this guess is right or one too low. Day 60 of a common year
      // gives 59 / 31 + 1 = 2, and 59 < 60 raises it to 3, so d is 60 - 59 = 1, March 1.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[m] < yday) m++;
      d = yday - kDaysBefore[m - 1];
    }
    if (month >= 0 && month != m) return ParseError(alayout, avalue, "", value, ": day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return ParseError(alayout, avalue, "", value, ": day-of-year does not match day");
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Without a year element year is 0, a leap year by IsLeap, so February 29 passes.
  if (day < 1 || day > DaysIn(month, year)) return ParseError(alayout, avalue, "", value, ": day out of range");

  int y = static_cast<int>(year);
  if (z != nullptr) return Time::Date(y, month, day, hour, min, sec, nsec, *z);

  if (zone_offset != -1) {
    // The wall time is first taken as UTC, then shifted: 12:00 at +02:00 is 10:00 UTC.
    Time t = Time::Date(y, month, day, hour, min, sec, nsec, Location::UTCLoc()).Add(Duration(-int64_t(zone_offset) * 1000000000));
    int off;
    std::string_view name;
    char buf[8];
    local.Lookup(t.Unix(), off, name, buf);
    // When the local zone has this offset at that instant, and the same name if one was read, the
    // result uses it in place of a fixed zone.
    if (off == zone_offset && (zone_name.empty() || name == zone_name)) return t.In(local);
    return t.In(Location::Fixed(zone_name, zone_offset));
  }
  if (!zone_name.empty()) {
    Time t = Time::Date(y, month, day, hour, min, sec, nsec, Location::UTCLoc());
    int off;
    std::string_view name;
    char buf[8];
    // Looked up at the wall time read as UTC, because the true instant is unknown until the offset
    // is.
    local.Lookup(t.Unix(), off, name, buf);
    if (name == zone_name) return t.Add(Duration(-int64_t(off) * 1000000000)).In(local);
    // An abbreviation the local zone does not use at that time tells no offset, so the name is
    // kept in a fixed zone at 0; GMT with hours carries its own.
    int offset = 0;
    if (zone_name.size() > 3 && zone_name.starts_with("GMT")) {
      int64_t h = 0;
      Atoi(zone_name.substr(3), h);
      offset = static_cast<int>(h * 3600);
    }
    return t.In(Location::Fixed(zone_name, offset));
  }
  return Time::Date(y, month, day, hour, min, sec, nsec, default_loc);
}

}  // namespace

// A value without a zone is UTC here; the local zone only serves to recognise offsets and
// abbreviations.
Result<Time> Parse(std::string_view layout, std::string_view value) {
  return DoParse(layout, value, Location::UTCLoc(), Location::LocalLoc());
}

Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Location& loc) {
  return DoParse(layout, value, loc, loc);
}

}  // namespace timeutil
