#pragma once
// The http.reverse_proxy.* placeholders of a request, recorded as plain fields of a
// value source in the request's replacer: an attempt records about twenty values
// (the upstream, its counters, the response's status and fields, the timings), and
// most configurations read none of them. Each becomes a placeholder value only when
// one is asked for, with the kind and text Set would have given it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/header.h"
#include "platform/timeutil/duration.h"
#include "quarn/replacer.h"

namespace http {
struct Response;
}  // namespace http

namespace reverseproxy {

class Host;

inline constexpr std::string_view kProxyValuesPrefix = "http.reverse_proxy.";

class ProxyValues final : public quarn::ValueSource {
 public:
  // The values without a field of the response header, by their names after the prefix.
  enum Field : uint8_t {
    kUpstreamAddress,      // "upstream.address": text
    kUpstreamHostport,     // "upstream.hostport": text
    kUpstreamHost,         // "upstream.host": text
    kUpstreamPort,         // "upstream.port": text
    kUpstreamRequests,     // "upstream.requests": integer
    kUpstreamMaxRequests,  // "upstream.max_requests": integer
    kUpstreamFails,        // "upstream.fails": integer
    kUpstreamLatency,      // "upstream.latency": duration
    kUpstreamLatencyMs,    // "upstream.latency_ms": float
    kUpstreamDuration,     // "upstream.duration": duration
    kUpstreamDurationMs,   // "upstream.duration_ms": float
    kStatusCode,           // "status_code": integer
    kStatusText,           // "status_text": text (the reason phrase of the status)
    kDuration,             // "duration": duration
    kDurationMs,           // "duration_ms": float
    kRetries,              // "retries": integer
    kFieldCount
  };

  // The upstream of an attempt.
  void SetUpstream(std::string_view address, std::string_view hostport, std::string_view host, std::string_view port,
                   int64_t requests, int64_t max_requests, int64_t fails);
  // The same with the host's requests in flight read from host when asked for (its
  // total is a sum over the loops' shards, and most requests never ask): host
  // outlives the request (a static upstream's), and this request's own round trip
  // is left out while it counts (SetCounting).
  void SetUpstream(std::string_view address, std::string_view hostport, std::string_view host, std::string_view port,
                   const Host* counters, int64_t max_requests, int64_t fails);
  // Without the replacer's lock: a look-up elsewhere may read it meanwhile.
  void SetCounting(bool counting) { counting_.store(counting, std::memory_order_relaxed); }
  void SetLatency(timeutil::Duration d);
  void SetUpstreamDuration(timeutil::Duration d);
  void SetDuration(timeutil::Duration d);
  void SetRetries(int64_t n);
  // The response's status and header ("header.<Field-Name>": its values joined by ","),
  // the header copied.
  void SetResponse(int status, const http::Header& header);
  // The same with res's header read where it is, without a copy, as long as it
  // stands: whoever changes res.header afterwards calls OwnHeader first.
  void SetResponse(int status, std::shared_ptr<const http::Response> res);
  // Copies a header read where it is, which is about to change.
  void OwnHeader();

  bool Lookup(std::string_view key, quarn::AnyValue& out) const override;
  void Forget(std::string_view key, bool prefix) override;
  void Clear() override;

 private:
  void Mark(Field f) { set_ |= uint32_t{1} << f; }
  bool Has(Field f) const { return (set_ & (uint32_t{1} << f)) != 0; }

  uint32_t set_ = 0;
  std::string text_[4];  // address, hostport, host, port
  const Host* host_ = nullptr;  // requests_ read from it when set
  std::atomic<bool> counting_{false};
  int64_t requests_ = 0, maxRequests_ = 0, fails_ = 0, statusCode_ = 0, retries_ = 0;
  int statusTextCode_ = 0;
  timeutil::Duration latency_, upstreamDuration_, duration_;
  // The durations in milliseconds, from the same readings.
  double latencyMs_ = 0, upstreamDurationMs_ = 0, durationMs_ = 0;
  const http::Header& header() const;
  // The response header's fields, when recorded: borrowed_'s, or header_ (kept
  // from one request to the next).
  bool hasHeader_ = false;
  std::shared_ptr<const http::Response> borrowed_;
  http::Header header_;
};

}  // namespace reverseproxy
