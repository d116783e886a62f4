/*
 * Converts between times and HTTP date text; parsing tries the three layouts in turn, and when
 * none fits the error is that of the last one, ANSIC.
 */
#include "platform/http/date.h"

namespace http {

std::string FormatHTTPDate(const timeutil::Time& t) { return t.UTC().Format(timeutil::HTTPDate); }

bool IsUnsetDate(const timeutil::Time& t) { return t.IsZero() || (t.Unix() == 0 && t.Nanosecond() == 0); }

Result<timeutil::Time> ParseHTTPDate(std::string_view value) {
  Result<timeutil::Time> t = timeutil::Parse(timeutil::HTTPDate, value);
  if (!t.ok()) t = timeutil::Parse(timeutil::RFC850, value);
  if (!t.ok()) t = timeutil::Parse(timeutil::ANSIC, value);
  if (!t.ok()) return t;
  return t->UTC();
}

}  // namespace http
