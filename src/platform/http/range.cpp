/*
 * Turns a Range header into byte ranges that fit a representation of known size. ParseRange splits
 * the list at commas, reads each spec with ParsePos, clamps it to the size and drops the specs
 * that select no byte. What is left goes through Coalesce, which merges near neighbours and
 * restores the order asked for. Arithmetic stays within int64 because ParsePos saturates and
 * ranges are clamped before any end is computed.
 */
#include "platform/http/range.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "platform/http/token.h"

namespace http {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only; saturates at the largest int64 instead of overflowing. False
// for an empty or non-digit value.
bool ParsePos(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // The test comes before the multiplication. With d = 7, a v of 922337203685477580 still passes
    // and gives exactly kMax; one more saturates, and a saturated v stays at kMax for all further
    // digits.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  out = v;
  return true;
}

// Merges ranges that overlap or lie within kRangeCoalesceGap of each other.
// Each merged range takes the place of its earliest-asked member.
std::vector<ByteRange> Coalesce(const std::vector<ByteRange>& in) {
  if (in.size() < 2) return in;
  std::vector<size_t> by_start(in.size());
  std::iota(by_start.begin(), by_start.end(), 0);
  std::stable_sort(by_start.begin(), by_start.end(), [&](size_t a, size_t b) { return in[a].start < in[b].start; });
  struct Merged {
    size_t first_asked;
    int64_t start;
    int64_t end;  // exclusive
  };
  std::vector<Merged> merged;
  for (size_t i : by_start) {
    int64_t start = in[i].start, end = in[i].start + in[i].length;  // end <= size: no overflow
    // An overlap makes the difference negative, so it merges too. For 500-600, 0-100, 550-700 the
    // sorted starts are 0, 500 and 550: 500 - 101 = 399 opens a new range, 550 - 601 = -51 extends
    // it to 701.
    if (!merged.empty() && start - merged.back().end <= kRangeCoalesceGap) {
      Merged& m = merged.back();
      // A range that lies inside the merged one ends earlier and must not shorten it.
      m.end = std::max(m.end, end);
      m.first_asked = std::min(m.first_asked, i);
    } else {
      merged.push_back({i, start, end});
    }
  }
  // Each index belongs to one merged range, so no two keys are equal and the sort need not be
  // stable.
  std::sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& b) { return a.first_asked < b.first_asked; });
  std::vector<ByteRange> out;
  out.reserve(merged.size());
  for (const Merged& m : merged) out.push_back({m.start, m.end - m.start});
  return out;
}

}  // namespace

std::string ByteRange::ContentRange(int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

RangeRequest ParseRange(std::string_view header, int64_t size) {
  RangeRequest out;
  auto invalid = [&] {
    out.kind = RangeRequest::Kind::kInvalid;
    return out;
  };
  if (header.empty()) return out;
  size_t eq = header.find('=');
  if (eq == std::string_view::npos) return invalid();
  if (!EqualFold(TrimOWS(header.substr(0, eq)), "bytes")) return out;  // a unit we do not serve: ignored

  std::vector<ByteRange> ranges;
  size_t specs = 0;
  std::string_view rest = header.substr(eq + 1);
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view spec = TrimOWS(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!spec.empty()) {
      // Counted before merging and before the size is looked at, so repeated and unsatisfiable
      // specs use up the limit as well.
      if (++specs > kMaxRangeSpecs) return RangeRequest{};
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return invalid();
      std::string_view first = TrimOWS(spec.substr(0, dash)), last = TrimOWS(spec.substr(dash + 1));
      int64_t a = 0, b = 0;
      if (first.empty()) {
        // Suffix: the last b bytes; none of an empty representation.
        if (!ParsePos(last, b)) return invalid();
        if (b > 0 && size > 0) {
          b = std::min(b, size);
          ranges.push_back({size - b, b});
        }
      } else {
        // Order is checked before size, so "5-4" is malformed whatever the size. An empty last
        // leaves b unused.
        if (!ParsePos(first, a) || (!last.empty() && (!ParsePos(last, b) || b < a))) return invalid();
        if (a < size) {  // else unsatisfiable
          // Both ends are inclusive here: 900-1999 of 1000 bytes ends at 999 and has length 100.
          int64_t end = last.empty() ? size - 1 : std::min(b, size - 1);
          ranges.push_back({a, end - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
  }
  // A list of nothing but empty elements is malformed; one with well-formed specs that select
  // nothing is unsatisfiable.
  if (specs == 0) return invalid();
  if (ranges.empty()) {
    out.kind = RangeRequest::Kind::kUnsatisfiable;
    return out;
  }
  out.kind = RangeRequest::Kind::kPartial;
  out.ranges = Coalesce(ranges);
  return out;
}

}  // namespace http
