/*
 * Parses durations that may use a "d" unit and converts them to and from JSON. Each day count is
 * rewritten as hours, and the resulting text goes to the general duration parser.
 */
#include "quarn/duration.h"

#include <charconv>
#include <cstdint>

#include "platform/errors/errorf.h"
#include "platform/json/json.h"

namespace quarn {

namespace {

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+'; }

// Reads a whole text as a 64-bit float, with strconv's error texts.
Result<double> ParseFloat(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes no leading '+'.
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    // A second sign, as in "+-5", puts the full text back, so from_chars stops at the plus and a
    // syntax error follows.
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits = s;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Number text that is out of range still consumes all its characters, so it passes this check
  // and gets the range error below.
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) {
    return Errorf("strconv.ParseFloat: parsing %q: invalid syntax", s);
  }
  if (ec == std::errc::result_out_of_range) {
    return Errorf("strconv.ParseFloat: parsing %q: value out of range", s);
  }
  return v;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view in) {
  if (in.size() > 1024) return errors::New("parsing duration: input string too long");
  std::string s;
  bool has_day = in.find('d') != std::string_view::npos;
  if (has_day) {
    s.assign(in);
    std::size_t run_start = 0;
    bool in_number = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char ch = s[i];
      if (ch == 'd') {
        // For "1h1.5d" the run starts at index 2, so "1.5" becomes "36h" and the text becomes
        // "1h36h".
        auto days = ParseFloat(std::string_view(s).substr(run_start, i - run_start));
        if (!days.ok()) return days.error();
        char buf[400];
        // Fixed format avoids an exponent, and the buffer has room for the 309 digits of the
        // largest double.
        auto res = std::to_chars(buf, buf + sizeof buf, *days * 24.0, std::chars_format::fixed);
        std::string hours(buf, res.ptr);
        hours += 'h';
        s.replace(run_start, i + 1 - run_start, hours);
        // Continue after the inserted "h", which ends the number run.
        i = run_start + hours.size() - 1;
        in_number = false;
        continue;
      }
      // A run starts at a number character after any other; other characters end it.
      if (!in_number) run_start = i;
      in_number = IsNumberChar(ch);
    }
  }
  auto d = timeutil::ParseDuration(has_day ? std::string_view(s) : in);
  if (!d.ok()) return d.error();
  return Duration(*d);
}

Error Duration::UnmarshalJSON(std::string_view raw) {
  if (raw.empty()) return errors::New("unexpected end of JSON input");
  // Quoted text is parsed as a duration; anything else is read as whole nanoseconds.
  if (raw.front() == '"' && raw.back() == '"') {
    std::size_t b = 0, e = raw.size();
    while (b < e && raw[b] == '"') ++b;
    while (e > b && raw[e - 1] == '"') --e;
    auto d = ParseDuration(raw.substr(b, e - b));
    if (!d.ok()) return d.error();
    *this = *d;
    return Error();
  }
  std::optional<int64_t> v;
  QUARN_RETURN_IF_ERROR(json::Unmarshal(raw, v));
  // A value that leaves the optional empty counts as zero.
  ns = v.value_or(0);
  return Error();
}

Error Duration::MarshalJSON(std::string& out) const {
  // The longest int64_t takes 20 characters with its sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, ns);
  out.append(buf, res.ptr);
  return Error();
}

}  // namespace quarn
