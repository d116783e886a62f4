/*
 * Checks the staleness limit to the nanosecond and the lock file format in both directions. The
 * staleness cases derive their times from a single reading of the clock, so they do not depend on
 * how fast the test runs. The codec test compares the exact text written, then feeds the decoder
 * foreign, empty and broken contents.
 */
#include "vantle/lockfile.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

using timeutil::Time;

TEST(LockStaleness, Boundaries) {
  const Time now = Time::Now().Round0();
  const timeutil::Duration ten = timeutil::Second * 10;
  const Time exactly = now.Add(-ten);
  // One nanosecond past the limit, the smallest step that must turn the answer from fresh to
  // stale.
  const Time older = exactly.Add(-timeutil::Nanosecond);
  const Time long_ago = now.Add(-timeutil::Hour * 5);
  struct Case {
    const char* name;
    LockMeta meta;
    bool stale;
  };
  // The rows with a zero "updated" show the fallback to "created". In the fifth row "updated" is
  // 1s old and wins over a "created" from five hours ago.
  const Case cases[] = {
      {"updated exactly 10s ago", {long_ago, exactly, ""}, false},
      {"updated 10s and 1ns ago", {long_ago, older, ""}, true},
      {"created only, exactly 10s", {exactly, Time{}, ""}, false},
      {"created only, older", {older, Time{}, ""}, true},
      {"updated recently, created long ago", {long_ago, now.Add(-timeutil::Second), ""}, false},
      {"both zero", {Time{}, Time{}, ""}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileLockIsStale(c.meta, now, ten), c.stale) << c.name;
  }
}

TEST(LockMetaCodec, RoundTripAndTolerance) {
  LockMeta meta;
  meta.created = *timeutil::Parse(timeutil::RFC3339, "2026-12-17T20:28:49.1Z");
  // The nine-digit fraction and the +01:00 offset would be lost if the encoder rounded or
  // converted to UTC.
  meta.updated = *timeutil::Parse(timeutil::RFC3339, "2026-12-17T21:28:54.000000005+01:00");
  meta.owner = "host:12:abc/1";
  std::string text = EncodeLockMeta(meta);
  EXPECT_EQ(text,
            "{\"created\":\"2026-12-17T20:28:49.1Z\",\"updated\":\"2026-12-17T21:28:54.000000005+01:00\","
            "\"owner\":\"host:12:abc/1\"}\n");
  auto back = DecodeLockMeta(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(back->created.Equal(meta.created));
  EXPECT_TRUE(back->updated.Equal(meta.updated));
  // The offset survives as well as the instant: +01:00 is 3600 seconds.
  EXPECT_EQ(back->updated.ZoneOffset(), 3600);
  EXPECT_EQ(back->owner, meta.owner);

  // A file written now carries the local offset (or "Z") and round-trips.
  LockMeta now{Time::Now().Round0(), Time::Now().Round0(), ""};
  auto again = DecodeLockMeta(EncodeLockMeta(now));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->created.Equal(now.created));

  // Files of holders that record no owner, with extra members and trailing data.
  auto foreign = DecodeLockMeta("{\"created\":\"2026-12-17T20:28:49Z\",\"x\":[1],\"updated\":null} trailing");
  ASSERT_TRUE(foreign.ok()) << foreign.error().Message();
  EXPECT_FALSE(foreign->created.IsZero());
  EXPECT_TRUE(foreign->updated.IsZero());
  EXPECT_EQ(foreign->owner, "");

  // No bytes at all and white space alone must both be reported as an empty file.
  for (const char* empty : {"", "  \n"}) {
    auto r = DecodeLockMeta(empty);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrEmptyLockfile()));
  }
  // In turn: text cut inside a string, an object left open, an array in place of an object, a
  // number as a time, and a string that is no time. None of them may pass for an empty file.
  for (const char* bad : {"{\"created\":\"2026-12", "{", "[1]", "{\"created\":5}", "{\"created\":\"yesterday\"}"}) {
    auto r = DecodeLockMeta(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_FALSE(errors::Is(r.error(), ErrEmptyLockfile())) << bad;
  }
}

}  // namespace
}  // namespace vantle
