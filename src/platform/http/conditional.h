#pragma once
// Conditional requests: If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since and If-Range judged against a representation's validators,
// in the order and with the comparisons HTTP semantics prescribe.

#include <string_view>

#include "platform/http/request.h"
#include "platform/timeutil/time.h"

namespace http {

// What identifies the current representation.
struct Validators {
  std::string_view etag;         // as sent in ETag ("\"x\"", "W/\"x\""); "" when none
  timeutil::Time last_modified;  // zero (or the Unix epoch) when unknown
};

enum class Precondition {
  kProceed,      // serve the request
  kNotModified,  // 304
  kFailed,       // 412
};

// The preconditions of r, in their order of precedence: If-Match (else
// If-Unmodified-Since) can fail the request; If-None-Match (else, for GET and
// HEAD, If-Modified-Since) answers GET and HEAD with 304 and fails others.
Precondition EvaluatePreconditions(const Request& r, const Validators& v);

// Whether a Range in r may be served: true without If-Range, else only when
// its entity tag matches strongly or its date equals the modification time.
bool IfRangeMatches(const Request& r, const Validators& v);

// The first entity tag at the start of s (after spaces), with the rest of s
// after it; "" when s does not start with one.
std::string_view ScanETag(std::string_view s, std::string_view* rest = nullptr);
// Strong comparison: both the same and neither weak.
bool ETagStrongMatch(std::string_view a, std::string_view b);
// Weak comparison: the same once any "W/" is dropped.
bool ETagWeakMatch(std::string_view a, std::string_view b);

}  // namespace http
