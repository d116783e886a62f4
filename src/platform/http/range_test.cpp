/*
 * Checks how Range headers are classified and which byte ranges come out, and how a range is
 * written back as a Content-Range value. Most cases sit in one table of header, size, expected
 * kind and expected ranges. ManyRanges builds headers too long to write out, for the limit on the
 * number of specs.
 */
#include "platform/http/range.h"

#include <gtest/gtest.h>

#include <limits>

namespace http {
namespace {

using Kind = RangeRequest::Kind;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Expected ranges are pairs of start and length, not first and last position: "bytes=500-600"
// becomes {500, 101}. The gap rows pin the merge limit from both sides: 0-9 ends at exclusive
// position 10, so a next start of 90 is 80 away and merges, while 91 is 81 away and stays apart.
// Sizes of kMax exercise the ends of the int64 range.
TEST(Range, Parse) {
  struct Case {
    std::string_view header;
    int64_t size;
    Kind kind;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"", 1000, Kind::kWhole, {}},
      {"bytes=0-499", 1000, Kind::kPartial, {{0, 500}}},
      {"bytes=500-", 1000, Kind::kPartial, {{500, 500}}},
      {"bytes=-200", 1000, Kind::kPartial, {{800, 200}}},
      {"bytes=-2000", 1000, Kind::kPartial, {{0, 1000}}},
      {"bytes=900-1999", 1000, Kind::kPartial, {{900, 100}}},
      {"bytes=0-0,-1", 1000, Kind::kPartial, {{0, 1}, {999, 1}}},
      {"BYTES = 0-1 ", 1000, Kind::kPartial, {{0, 2}}},
      {"bytes=1000-,0-1", 1000, Kind::kPartial, {{0, 2}}},  // the unsatisfiable one is dropped
      {"bytes=0-1, ,,2-3", 1000, Kind::kPartial, {{0, 4}}},  // empty list elements; adjacent merged
      // Order as asked; overlapping and nearby ranges merged where the first of them was.
      {"bytes=500-600,0-100", 1000, Kind::kPartial, {{500, 101}, {0, 101}}},
      {"bytes=0-100,50-150,500-600", 1000, Kind::kPartial, {{0, 151}, {500, 101}}},
      {"bytes=500-600,0-100,550-700", 1000, Kind::kPartial, {{500, 201}, {0, 101}}},
      {"bytes=100-200,0-50", 1000, Kind::kPartial, {{0, 201}}},   // gap of 49
      {"bytes=0-9,91-99", 1000, Kind::kPartial, {{0, 10}, {91, 9}}},  // gap of 81
      {"bytes=0-9,90-99", 1000, Kind::kPartial, {{0, 100}}},          // gap of 80
      // Numbers beyond 64 bits.
      {"bytes=99999999999999999999-", 1000, Kind::kUnsatisfiable, {}},
      {"bytes=0-99999999999999999999", 1000, Kind::kPartial, {{0, 1000}}},
      {"bytes=-99999999999999999999", 1000, Kind::kPartial, {{0, 1000}}},
      {"bytes=9223372036854775807-9223372036854775807", 1000, Kind::kUnsatisfiable, {}},
      {"bytes=0-", kMax, Kind::kPartial, {{0, kMax}}},
      {"bytes=-1", kMax, Kind::kPartial, {{kMax - 1, 1}}},
      {"bytes=9223372036854775806-99999999999999999999", kMax, Kind::kPartial, {{kMax - 1, 1}}},
      // Unsatisfiable.
      {"bytes=1000-", 1000, Kind::kUnsatisfiable, {}},
      {"bytes=-0", 1000, Kind::kUnsatisfiable, {}},
      {"bytes=1000-2000,-0", 1000, Kind::kUnsatisfiable, {}},
      {"bytes=0-", 0, Kind::kUnsatisfiable, {}},
      {"bytes=-5", 0, Kind::kUnsatisfiable, {}},
      // Malformed.
      {"bytes", 1000, Kind::kInvalid, {}},
      {"bytes=", 1000, Kind::kInvalid, {}},
      {"bytes=,", 1000, Kind::kInvalid, {}},
      {"bytes=abc", 1000, Kind::kInvalid, {}},
      {"bytes=5-4", 1000, Kind::kInvalid, {}},
      {"bytes=-", 1000, Kind::kInvalid, {}},
      {"bytes=1-2-3", 1000, Kind::kInvalid, {}},
      {"bytes=+1-2", 1000, Kind::kInvalid, {}},
      {"bytes=--1", 1000, Kind::kInvalid, {}},
      {"bytes=0-1,x", 1000, Kind::kInvalid, {}},
      // Other units are not ours to serve.
      {"items=0-5", 1000, Kind::kWhole, {}},
  };
  for (const Case& c : cases) {
    RangeRequest got = ParseRange(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    // Compared for every kind, so the kinds other than kPartial must leave the list empty.
    EXPECT_EQ(got.ranges, c.ranges) << c.header;
  }
}

// Writes n specs of len bytes whose starts are step apart: (3, 1000, 1) gives
// "bytes=0-0,1000-1000,2000-2000". A step of 0 repeats the same range.
std::string ManyRanges(int n, int64_t step, int64_t len) {
  std::string h = "bytes=";
  for (int i = 0; i < n; i++) {
    if (i) h += ",";
    h += std::to_string(i * step) + "-" + std::to_string(i * step + len - 1);
  }
  return h;
}

TEST(Range, ManyRanges) {
  // Up to the limit, every distinct range is served.
  RangeRequest at_limit = ParseRange(ManyRanges(kMaxRangeSpecs, 1000, 1), 1'000'000);
  ASSERT_EQ(at_limit.kind, Kind::kPartial);
  // One-byte ranges 1000 apart leave gaps of 999, far over the merge limit, so the count must come
  // through unchanged.
  EXPECT_EQ(at_limit.ranges.size(), kMaxRangeSpecs);
  // One more and the request is answered with the whole representation.
  EXPECT_EQ(ParseRange(ManyRanges(kMaxRangeSpecs + 1, 1000, 1), 1'000'000).kind, Kind::kWhole);
  // The same ranges repeated collapse into one.
  RangeRequest repeated = ParseRange(ManyRanges(150, 0, 1000), 1000);
  // 150 specs stay under the limit, so this is answered by merging and not by falling back to the
  // whole.
  ASSERT_EQ(repeated.kind, Kind::kPartial);
  EXPECT_EQ(repeated.ranges, std::vector<ByteRange>({{0, 1000}}));
}

TEST(Range, ContentRange) {
  EXPECT_EQ((ByteRange{0, 500}).ContentRange(1000), "bytes 0-499/1000");
  // The last position is start + length - 1; adding first must still fit when the range ends at
  // kMax.
  EXPECT_EQ((ByteRange{kMax - 1, 1}).ContentRange(kMax), "bytes 9223372036854775806-9223372036854775806/9223372036854775807");
}

}  // namespace
}  // namespace http
