#pragma once
// Byte-range requests: the Range header read against a representation's size,
// with unsatisfiable, overlapping and abusive requests told apart.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;  // at least 1

  // "bytes 0-99/1000"
  std::string ContentRange(int64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
  enum class Kind {
    kWhole,          // no Range, another unit, or more ranges than are served: send all
    kPartial,        // send ranges (206)
    kUnsatisfiable,  // no range overlaps the representation (416)
    kInvalid,        // malformed byte ranges (416)
  };
  Kind kind = Kind::kWhole;
  // kPartial: the ranges to send, in the order asked for, with overlapping or
  // nearly adjacent ones merged into one (where the first of them was).
  std::vector<ByteRange> ranges;
};

// More range specs than this in one header are not served piecemeal: the
// whole representation is sent instead.
inline constexpr size_t kMaxRangeSpecs = 200;
// Ranges this close are sent as one part: a gap shorter than a part's own
// header costs less to send than a new part.
inline constexpr int64_t kRangeCoalesceGap = 80;

// Reads a Range header value for a representation of size bytes. Numbers too
// large for 64 bits mean "beyond any end" (a first position) or "to the end"
// (a last position or a suffix length).
RangeRequest ParseRange(std::string_view header, int64_t size);

}  // namespace http
