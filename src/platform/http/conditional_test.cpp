/*
 * Checks the precondition and If-Range decisions and the tag scanner with tables of cases. The
 * requests come from Make, and the dates lie one second before, in and one second after the second
 * of kMod, so the cases sit right at the edge of each date comparison.
 */
#include "platform/http/conditional.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// The half second matters: compared exactly, kMod would be later than kSame and count as modified,
// while the code compares whole seconds and finds them equal.
const timeutil::Time kMod = timeutil::Time::Unix(1000000000, 500000000);  // 01:46:40.5
constexpr std::string_view kBefore = "Sun, 09 Sep 2001 01:46:39 GMT";
constexpr std::string_view kSame = "Sun, 09 Sep 2001 01:46:40 GMT";
constexpr std::string_view kAfter = "Sun, 09 Sep 2001 01:46:41 GMT";

// Builds a request with just a method and headers, which is what the functions under test read
// from it.
Request Make(std::string_view method, std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
  Request r;
  r.method = std::string(method);
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

TEST(Conditional, Preconditions) {
  using P = Precondition;
  struct Case {
    std::string_view name;
    Request req;
    Validators v;
    P want;
  };
  Validators both{"\"abc\"", kMod};
  Validators no_etag{"", kMod};
  Validators no_time{"\"abc\"", {}};
  // Taken as a real time, the epoch would lie before kAfter and give 304; as an unknown time it
  // lets the request proceed.
  Validators epoch{"", timeutil::Time::Unix(0, 0)};
  // The rows follow the order of evaluation: If-Match, If-Unmodified-Since, If-None-Match,
  // If-Modified-Since. In "if-match list" the tag "xyz" fails, the empty element between the
  // commas is skipped and "abc" matches, so the request proceeds. In "if-match malformed" the
  // unquoted abc yields no tag, which counts as no match and gives kFailed. Rows with two headers
  // pin which one wins.
  Case cases[] = {
      {"none", Make("GET", {}), both, P::kProceed},
      {"if-match same", Make("GET", {{"If-Match", "\"abc\""}}), both, P::kProceed},
      {"if-match other", Make("GET", {{"If-Match", "\"xyz\""}}), both, P::kFailed},
      {"if-match list", Make("GET", {{"If-Match", "\"xyz\", ,\"abc\""}}), both, P::kProceed},
      {"if-match star", Make("PUT", {{"If-Match", "*"}}), both, P::kProceed},
      {"if-match weak never", Make("GET", {{"If-Match", "W/\"abc\""}}), both, P::kFailed},
      {"if-match malformed", Make("GET", {{"If-Match", "abc"}}), both, P::kFailed},
      {"if-match without etag", Make("GET", {{"If-Match", "\"abc\""}}), no_etag, P::kFailed},
      {"if-match beats ius", Make("GET", {{"If-Match", "\"xyz\""}, {"If-Unmodified-Since", kAfter}}), both, P::kFailed},
      {"ius ignored beside if-match", Make("GET", {{"If-Match", "\"abc\""}, {"If-Unmodified-Since", kBefore}}), both,
       P::kProceed},
      {"ius before", Make("GET", {{"If-Unmodified-Since", kBefore}}), both, P::kFailed},
      {"ius same second", Make("GET", {{"If-Unmodified-Since", kSame}}), both, P::kProceed},
      {"ius after", Make("GET", {{"If-Unmodified-Since", kAfter}}), both, P::kProceed},
      {"ius unparsable", Make("GET", {{"If-Unmodified-Since", "yesterday"}}), both, P::kProceed},
      {"ius unknown time", Make("GET", {{"If-Unmodified-Since", kBefore}}), no_time, P::kProceed},
      {"inm same get", Make("GET", {{"If-None-Match", "\"abc\""}}), both, P::kNotModified},
      {"inm same head", Make("HEAD", {{"If-None-Match", "\"abc\""}}), both, P::kNotModified},
      {"inm same post", Make("POST", {{"If-None-Match", "\"abc\""}}), both, P::kFailed},
      {"inm weak matches", Make("GET", {{"If-None-Match", "W/\"abc\""}}), both, P::kNotModified},
      {"inm star", Make("GET", {{"If-None-Match", "*"}}), both, P::kNotModified},
      {"inm star put", Make("PUT", {{"If-None-Match", "*"}}), both, P::kFailed},
      {"inm other ignores ims", Make("GET", {{"If-None-Match", "\"xyz\""}, {"If-Modified-Since", kAfter}}), both,
       P::kProceed},
      {"inm without etag", Make("GET", {{"If-None-Match", "\"abc\""}}), no_etag, P::kProceed},
      {"if-match failure beats 304", Make("GET", {{"If-Match", "\"xyz\""}, {"If-None-Match", "\"abc\""}}), both,
       P::kFailed},
      {"ims same second", Make("GET", {{"If-Modified-Since", kSame}}), both, P::kNotModified},
      {"ims after", Make("GET", {{"If-Modified-Since", kAfter}}), both, P::kNotModified},
      {"ims before", Make("GET", {{"If-Modified-Since", kBefore}}), both, P::kProceed},
      {"ims unparsable", Make("GET", {{"If-Modified-Since", "soon"}}), both, P::kProceed},
      {"ims post", Make("POST", {{"If-Modified-Since", kAfter}}), both, P::kProceed},
      {"ims unknown time", Make("GET", {{"If-Modified-Since", kAfter}}), no_time, P::kProceed},
      {"ims epoch is unknown", Make("GET", {{"If-Modified-Since", kAfter}}), epoch, P::kProceed},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, since the loop gives the same source position for every
    // row.
    EXPECT_EQ(EvaluatePreconditions(c.req, c.v), c.want) << c.name;
  }
}

// Covers both forms of If-Range. The date rows accept only the very second of kMod: kAfter is
// refused as well as kBefore. "garbage" scans as no tag and parses as no date, so the range is not
// served.
TEST(Conditional, IfRange) {
  struct Case {
    std::string_view if_range;
    Validators v;
    bool want;
  } cases[] = {
      {"", {"\"abc\"", kMod}, true},
      {"\"abc\"", {"\"abc\"", kMod}, true},
      {"\"xyz\"", {"\"abc\"", kMod}, false},
      {"W/\"abc\"", {"\"abc\"", kMod}, false},
      {"W/\"abc\"", {"W/\"abc\"", kMod}, false},  // weak tags never match strongly
      {kSame, {"\"abc\"", kMod}, true},
      {kAfter, {"\"abc\"", kMod}, false},
      {kBefore, {"\"abc\"", kMod}, false},
      {kSame, {"\"abc\"", {}}, false},
      {"garbage", {"\"abc\"", kMod}, false},
  };
  for (const Case& c : cases) {
    Request r = Make("GET", {});
    // The row with an empty value leaves the header out, so it tests a request without If-Range.
    if (!c.if_range.empty()) r.header.Set("If-Range", c.if_range);
    EXPECT_EQ(IfRangeMatches(r, c.v), c.want) << c.if_range << " vs " << c.v.etag;
  }
}

// Checks where a tag ends and what is left behind it: leading spaces are dropped, while the comma
// after the tag stays in the rest for the caller to skip.
TEST(Conditional, ScanETag) {
  struct Case {
    std::string_view in;
    std::string_view tag;
    std::string_view rest;
  } cases[] = {
      {"\"abc\"", "\"abc\"", ""},
      {"  W/\"abc\", \"d\"", "W/\"abc\"", ", \"d\""},
      {"\"\"", "\"\"", ""},
      {"\"a b\"", "", ""},   // space is not an etag character
      {"\"abc", "", ""},     // unterminated
      {"W/abc", "", ""},
      {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\"", ""},  // obs-text allowed
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::string_view rest = "untouched";
    std::string_view tag = ScanETag(c.in, &rest);
    EXPECT_EQ(tag, c.tag) << c.in;
    // ScanETag writes the rest only when it finds a tag, so rows that expect none say nothing
    // about it.
    if (!tag.empty()) {
      EXPECT_EQ(rest, c.rest) << c.in;
    }
  }
}

}  // namespace
}  // namespace http
