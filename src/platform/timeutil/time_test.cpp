/*
 * Pins down how times are converted, formatted, parsed, normalised and encoded as JSON, and how
 * the monotonic and coarse clocks relate to the wall clock. The first group of tests mostly works
 * on fixed instants, many on the one built by Reference, so their expected strings and counts are
 * exact. Formatting is checked before parsing, and the round-trip test then feeds Format's output
 * back through Parse. The last three tests read real clocks, so they compare against bounds
 * instead of exact values.
 */
#include "platform/timeutil/time.h"

#include "platform/timeutil/coarse_clock.h"

#include <time.h>

#include <gtest/gtest.h>

namespace timeutil {
namespace {

// The reference instant, 2006-01-02 15:04:05.123456789 in a zone named MST at -07:00.
Time Reference() { return Time::Date(2006, 1, 2, 15, 4, 5, 123456789, Location::Fixed("MST", -7 * 3600)); }

// A default-constructed Time is a valid instant in UTC, 62135596800 seconds before the Unix epoch.
// IsZero refers to that instant, which is why Unix(0, 0) is not zero.
TEST(Time, ZeroTimeIsFirstInstantOfYearOne) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.Unix(), -62135596800);
  EXPECT_EQ(z.Year(), 1);
  EXPECT_EQ(z.GetMonth(), Month::January);
  EXPECT_EQ(z.Day(), 1);
  EXPECT_EQ(z.GetWeekday(), Weekday::Monday);
  EXPECT_EQ(z.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(z.Format(RFC822), "01 Jan 01 00:00 UTC");
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
}

TEST(Time, UnixConversions) {
  Time t = Reference();
  EXPECT_EQ(t.Unix(), 1136239445);
  EXPECT_EQ(t.UnixMilli(), 1136239445123);
  EXPECT_EQ(t.UnixMicro(), 1136239445123456);
  EXPECT_EQ(t.UnixNano(), 1136239445123456789);
  // The reference has 123456789 ns past the second; taking off 456789 leaves 123000000, exactly
  // the 123 ms that UnixMilli can express.
  EXPECT_TRUE(Time::UnixMilli(1136239445123).Equal(t.Add(Duration(-456789))));
  // Negative inputs borrow from the seconds so that the nanosecond part stays in 0..999999999: -1
  // microsecond is second -1 plus 999999000 ns.
  EXPECT_TRUE(Time::UnixMicro(-1).Equal(Time::Unix(-1, 999999000)));
  EXPECT_TRUE(Time::Unix(5, -1).Equal(Time::Unix(4, 999999999)));
  EXPECT_EQ(Time::Unix(0, 0).UTC().Format(RFC3339), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time::Unix(-1, 0).UTC().Format(RFC3339), "1969-12-31T23:59:59Z");
  EXPECT_EQ(Time::Unix(784111777, 0).UTC().Format(HTTPDate), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Format replaces the layout elements it recognises and copies everything else unchanged, so a row
// also shows which text is not an element.
TEST(Time, FormatLayoutElements) {
  Time ref = Reference();
  // Padding and fractions are the subtle rows: "_2" pads the day to two columns and "__2" the day
  // of the year to three. Fractions are cut, not rounded, so .123456789 under ".99" gives ".12",
  // and a comma in the layout stays a comma.
  struct Case {
    std::string_view layout;
    std::string want;
  } cases[] = {
      {ANSIC, "Mon Jan  2 15:04:05 2006"},
      {UnixDate, "Mon Jan  2 15:04:05 MST 2006"},
      {RFC822, "02 Jan 06 15:04 MST"},
      {RFC822Z, "02 Jan 06 15:04 -0700"},
      {RFC850, "Monday, 02-Jan-06 15:04:05 MST"},
      {RFC1123, "Mon, 02 Jan 2006 15:04:05 MST"},
      {RFC1123Z, "Mon, 02 Jan 2006 15:04:05 -0700"},
      {RFC3339, "2006-01-02T15:04:05-07:00"},
      {RFC3339Nano, "2006-01-02T15:04:05.123456789-07:00"},
      {Kitchen, "3:04PM"},
      {StampMilli, "Jan  2 15:04:05.123"},
      {CommonLog, "02/Jan/2006:15:04:05 -0700"},
      {"January Monday 1 _2 __2 002 3 03 pm", "January Monday 1  2   2 002 3 03 pm"},
      {"-07 -07:00:00 -070000 Z07 Z070000 Z07:00:00", "-07 -07:00:00 -070000 -07 -070000 -07:00:00"},
      {".000000 .99 ,000 ,9", ".123456 .12 ,123 ,1"},
      {"Janx Monx Jan1", "Janx Monx Jan1"},  // "Jan" followed by a lower-case letter is literal
      {"_2006", "_2006"},
      {"15h", "15h"},
  };
  for (const auto& c : cases) EXPECT_EQ(ref.Format(c.layout), c.want) << c.layout;

  // Without a location argument, Date yields UTC, which the Z07:00 element prints as "Z".
  Time utc = Time::Date(2024, 12, 31, 0, 7, 9, 500000000);
  EXPECT_EQ(utc.Format(RFC3339), "2024-12-31T00:07:09Z");
  EXPECT_EQ(utc.Format(RFC3339Nano), "2024-12-31T00:07:09.5Z");
  // Hour 0 is 12AM on the 12-hour clock, and 31 December is day 366 because 2024 is a leap year.
  EXPECT_EQ(utc.Format("-0700 Z0700 MST 3PM __2 002"), "+0000 Z UTC 12AM 366 366");
  // Zeros in the layout keep trailing zeros, while nines drop them: half a second is ".500" under
  // ".000" but ".5" under ".999999999".
  EXPECT_EQ(utc.Format(".000 .999999999 .9"), ".500 .5 .5");
  // With no fraction at all, the nines form drops the decimal point too, leaving nothing after the
  // last bar.
  EXPECT_EQ(Time::Date(2024, 1, 5, 0, 0, 0, 0).Format("__2|002|.999"), "  5|005|");

  // A fixed zone without a name prints its offset for MST; offsets with seconds.
  Time odd = Time::Date(2020, 6, 1, 12, 0, 0, 0, Location::Fixed("", 5 * 3600 + 30 * 60 + 15));
  // The offset is 5 h 30 min 15 s. The layout element with seconds shows the 15; the name fallback
  // and "-07:00" leave it out.
  EXPECT_EQ(odd.Format("MST Z07:00:00 -07:00"), "+0530 +05:30:15 +05:30");
}

TEST(Time, StringHasMonotonicReadingOnlyForNow) {
  EXPECT_EQ(Reference().String(), "2006-01-02 15:04:05.123456789 -0700 MST");
  Time now = Time::Now();
  std::string s = now.String();
  EXPECT_NE(s.find(" m=+"), std::string::npos) << s;
  // Round0 drops the monotonic reading, and with it the " m=" suffix.
  EXPECT_EQ(now.Round0().String().find(" m="), std::string::npos);
}

// Date accepts fields outside their usual range and carries the excess into the next larger unit,
// in both directions.
TEST(Time, DateNormalisesAndCalendarFields) {
  EXPECT_EQ(Time::Date(2023, 13, 1, 0, 0, 0, 0).Format(DateOnly), "2024-01-01");
  EXPECT_EQ(Time::Date(2024, 2, 30, 0, 0, 0, 0).Format(DateOnly), "2024-03-01");
  EXPECT_EQ(Time::Date(2023, 2, 29, 0, 0, 0, 0).Format(DateOnly), "2023-03-01");
  EXPECT_EQ(Time::Date(2000, 1, 1, 0, 0, -1, 0).Format(DateTime), "1999-12-31 23:59:59");
  // 25:61 carries to 02:01 on the next day, and 1000000001 ns adds one second and leaves 1 ns.
  EXPECT_EQ(Time::Date(2000, 1, 1, 25, 61, 0, 1000000001).Format(RFC3339Nano), "2000-01-02T02:01:01.000000001Z");
  Time t = Time::Date(2024, 2, 29, 23, 59, 58, 0);
  EXPECT_EQ(t.GetWeekday(), Weekday::Thursday);
  EXPECT_EQ(t.YearDay(), 60);
  // Adding a year to 29 February names a day that 2025 lacks, so it rolls over to 1 March.
  EXPECT_EQ(t.AddDate(1, 0, 0).Format(DateOnly), "2025-03-01");
  EXPECT_EQ(t.Add(Second * 3).Format(DateTime), "2024-03-01 00:00:01");
  EXPECT_EQ(t.Add(Second * 3).Sub(t), Second * 3);
  EXPECT_TRUE(t.Before(t.Add(Nanosecond)));
  EXPECT_TRUE(t.Add(Nanosecond).After(t));
  EXPECT_EQ(t.Truncate(Hour).Format(DateTime), "2024-02-29 23:00:00");
}

// The expected values come from localtime_r, so the test holds in whatever zone the machine is set
// to.
TEST(Time, LocalUsesTheSystemZone) {
  Time t = Time::Unix(1700000000, 0);
  time_t tt = 1700000000;
  struct tm tm;
  ASSERT_NE(localtime_r(&tt, &tm), nullptr);
  EXPECT_EQ(t.ZoneOffset(), tm.tm_gmtoff);
  EXPECT_EQ(t.ZoneName(), tm.tm_zone);
  EXPECT_EQ(t.Hour(), tm.tm_hour);
  EXPECT_EQ(t.UTC().ZoneName(), "UTC");
}

TEST(Time, ParseRoundTrips) {
  const Time cases[] = {
      Reference(),
      Time::Date(1999, 12, 31, 23, 59, 59, 0),
      Time::Date(2024, 2, 29, 1, 2, 3, 4, Location::Fixed("", 9 * 3600 + 30 * 60)),
      Time::Date(1, 1, 1, 0, 0, 0, 0),
  };
  for (const Time& t : cases) {
    // These four layouts write the offset as a number, so it survives the trip even for the zone
    // without a name.
    for (std::string_view layout : {RFC3339, RFC3339Nano, RFC1123Z, CommonLog}) {
      std::string s = t.Format(layout);
      auto back = Parse(layout, s);
      ASSERT_TRUE(back.ok()) << s << ": " << back.error().Message();
      EXPECT_EQ(back->Format(layout), s) << layout;
      EXPECT_EQ(back->ZoneOffset(), t.ZoneOffset()) << s;
      // The other three layouts drop the fraction, so the instant itself is compared just for the
      // one that keeps nanoseconds.
      if (layout == RFC3339Nano) {
        EXPECT_TRUE(back->Equal(t)) << s;
      }
    }
  }
}

TEST(Time, ParseValues) {
  auto t = Parse(CommonLog, "10/Oct/2000:13:55:36 -0700");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Unix(), 971211336);

  t = Parse(RFC3339, "2006-01-02T15:04:05.5Z");  // fraction not named by the layout
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Nanosecond(), 500000000);
  EXPECT_EQ(t->GetLocation().kind(), Location::Kind::UTC);

  t = Parse(ANSIC, "Mon Jan  2 15:04:05 2006");
  ASSERT_TRUE(t.ok());
  // A layout without a zone is read as UTC. The same clock reading at -07:00 is 1136239445, which
  // is 25200 seconds later.
  EXPECT_EQ(t->Unix(), 1136214245);

  t = Parse(HTTPDate, "Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Unix(), 784111777);

  // A zone abbreviation that is not the local zone's has no known offset.
  t = Parse(RFC850, "Monday, 02-Jan-06 15:04:05 MST");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->ZoneName(), "MST");
  EXPECT_EQ(t->ZoneOffset(), 0);
  // The clock fields stay as written and the zero offset prints as "Z", although the zone is still
  // named MST.
  EXPECT_EQ(t->Format(RFC3339), "2006-01-02T15:04:05Z");

  // The case of the PM element matters: Kitchen has "PM" and refuses "am", while a "pm" layout
  // accepts it.
  t = Parse(Kitchen, "12:30am");
  ASSERT_FALSE(t.ok());
  t = Parse("3:04pm", "12:30am");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Hour(), 0);

  // Day 60 of a leap year is 31 days of January plus 29 of February.
  t = Parse("2006 002", "2024 060");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Format(DateOnly), "2024-02-29");

  t = Parse("Jan 2 06", "feb 3 70");  // month names are matched without case
  ASSERT_TRUE(t.ok());
  // The two-digit year 70 falls in the 1900s, whereas 06 above was read as 2006.
  EXPECT_EQ(t->Format(DateOnly), "1970-02-03");
}

// Text that does not fit the layout is reported with the layout element and the remaining input; a
// field out of range or trailing text is reported against the value alone. Parse refuses 30
// February, which Date would carry into March.
TEST(Time, ParseErrors) {
  struct Case {
    std::string_view layout, value, err;
  } cases[] = {
      {RFC3339, "2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {RFC3339, "2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {RFC3339, "2006-02-30T15:04:05Z", R"(parsing time "2006-02-30T15:04:05Z": day out of range)"},
      {RFC3339, "2006-01-02T25:04:05Z", R"(parsing time "2006-01-02T25:04:05Z": hour out of range)"},
      {RFC3339, "2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {RFC3339, "x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {RFC1123, "Mon, 02 Foo 2006 15:04:05 MST",
       R"(parsing time "Mon, 02 Foo 2006 15:04:05 MST" as "Mon, 02 Jan 2006 15:04:05 MST": cannot parse "Foo 2006 15:04:05 MST" as "Jan")"},
      {"2006 002", "2023 366", R"(parsing time "2023 366": day-of-year out of range)"},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.layout, c.value);
    ASSERT_FALSE(t.ok()) << c.value;
    EXPECT_EQ(t.error().Message(), c.err);
  }
}

TEST(Time, JSON) {
  std::string out;
  // The returned Error converts to true on failure, so ASSERT_FALSE here means that marshalling
  // succeeded.
  ASSERT_FALSE(Reference().MarshalJSON(out));
  EXPECT_EQ(out, "\"2006-01-02T15:04:05.123456789-07:00\"");
  Time back;
  ASSERT_FALSE(back.UnmarshalJSON(out));
  EXPECT_TRUE(back.Equal(Reference()));
  Time untouched = Reference();
  // JSON null counts as success and leaves the time as it was.
  EXPECT_FALSE(untouched.UnmarshalJSON("null"));
  EXPECT_TRUE(untouched.Equal(Reference()));
  EXPECT_EQ(back.UnmarshalJSON("12").Message(), "Time.UnmarshalJSON: input is not a JSON string");
  std::string big;
  // Year 10000 does not fit the four-digit year of RFC 3339, so marshalling fails.
  EXPECT_TRUE(Time::Date(10000, 1, 1, 0, 0, 0, 0).MarshalJSON(big));
}

}  // namespace
}  // namespace timeutil

namespace timeutil {
namespace {

// Since measures on the monotonic clock when the time has a reading of it, so a wall
// clock that differs (or is stepped) does not change the elapsed time.
TEST(Since, UsesTheMonotonicReadingWhenThereIsOne) {
  const auto mono = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  const Time t = Time::AtMonotonic(mono);
  EXPECT_TRUE(t.HasMonotonic());
  const Duration d = Since(t);
  // The lower bound is exact because both readings come from the steady clock. The upper one is
  // wide so that a slow machine does not fail the test.
  EXPECT_GE(d.ns, 5'000'000'000);
  EXPECT_LT(d.ns, 60'000'000'000);
  // Without the reading, the wall clocks are compared: t was 5 s ago on the wall clock too.
  EXPECT_GT(Since(t.Round0()).ns, 4'900'000'000);
  EXPECT_LT(Since(t.Round0()).ns, 60'000'000'000);
}

// The wall time derived from a monotonic instant matches a wall clock read,
// for fresh instants and for ones on either side of the offset's refresh.
TEST(AtMonotonic, MatchesTheWallClock) {
  for (auto shift : {std::chrono::seconds(0), std::chrono::seconds(-3), std::chrono::seconds(3)}) {
    const auto mono = std::chrono::steady_clock::now() + shift;
    // Dropping the monotonic readings on both sides leaves just the wall times to compare.
    const Time derived = Time::AtMonotonic(mono).Round0();
    const Time expected = Time::Now().Round0().Add(Duration(shift));
    // The two clocks are read at slightly different moments, which the 50 ms allowance covers.
    EXPECT_LT(std::abs(derived.Sub(expected).ns), 50'000'000) << shift.count();
    EXPECT_TRUE(derived.GetLocation() == Time::Now().GetLocation());
  }
}

// The coarse clock counts from the precise one's origin, is not behind it by
// more than a tick (deadlines from it are not early), and is not far ahead.
TEST(CoarseNow, StaysCloseToThePreciseClock) {
  // Each coarse reading is bracketed by two precise ones, so a pause between the calls widens the
  // accepted range instead of failing the test.
  for (int i = 0; i < 1000; ++i) {
    const auto before = std::chrono::steady_clock::now();
    const auto coarse = CoarseNow();
    const auto after = std::chrono::steady_clock::now();
    ASSERT_GE(coarse, before - std::chrono::milliseconds(4));
    ASSERT_LE(coarse, after + std::chrono::milliseconds(50));
  }
}

}  // namespace
}  // namespace timeutil
