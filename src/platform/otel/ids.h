#pragma once
// Trace and span identifiers and the span context that travels between services
// (W3C Trace Context: 16-byte trace ID, 8-byte span ID, flags, tracestate).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace otel {

struct TraceID {
  std::array<uint8_t, 16> b{};
  bool Valid() const;  // not all zero
  // 32 lowercase hex digits.
  std::string Hex() const;
  bool operator==(const TraceID&) const = default;
};

struct SpanID {
  std::array<uint8_t, 8> b{};
  bool Valid() const;
  std::string Hex() const;  // 16 lowercase hex digits
  bool operator==(const SpanID&) const = default;
};

// Parses exactly 2*N lowercase or uppercase hex digits into out; false otherwise.
bool ParseHexBytes(std::string_view hex, uint8_t* out, size_t n);
// Writes 2*n lowercase hex digits of in to out.
void WriteHex(const uint8_t* in, size_t n, char* out);

inline constexpr uint8_t kFlagSampled = 0x01;

struct SpanContext {
  TraceID trace_id;
  SpanID span_id;
  uint8_t flags = 0;
  std::string trace_state;  // the W3C tracestate list, as validated text
  bool remote = false;      // came from another process

  bool Valid() const { return trace_id.Valid() && span_id.Valid(); }
  bool Sampled() const { return (flags & kFlagSampled) != 0; }
};

// Random identifiers from a per-thread generator seeded from the system's entropy;
// never all zero.
TraceID NewTraceID();
SpanID NewSpanID();

}  // namespace otel
