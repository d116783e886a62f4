/*
 * Records what a proxied request learns about its upstream, response and timings in plain members,
 * and turns one into a placeholder value when Lookup is asked for it. Each setter stores its
 * values and raises their bits in set_, and Lookup answers a fixed name only while its bit is up,
 * so old contents behind a lowered bit stay unseen. Header fields have no bits: hasHeader_ gates
 * them, and header() picks the borrowed response's header over the owned copy. Forget and Clear
 * mostly lower these flags and leave the storage for the next recording.
 */
#include "modules/quarnhttp/reverseproxy/values.h"

#include "modules/quarnhttp/reverseproxy/hosts.h"

#include "platform/http/client.h"
#include "platform/http/response.h"
#include "platform/memory/same_bytes.h"

namespace reverseproxy {

namespace {

constexpr std::string_view kHeaderPart = "header.";

// Indexed by Field, in the enum's order: the position found here is also the bit in set_ and the
// case in Lookup, so a name out of place would answer with another field's value.
constexpr std::string_view kNames[ProxyValues::kFieldCount] = {
    "upstream.address",  "upstream.hostport", "upstream.host",        "upstream.port",
    "upstream.requests", "upstream.max_requests", "upstream.fails",   "upstream.latency",
    "upstream.latency_ms", "upstream.duration", "upstream.duration_ms", "status_code",
    "status_text",       "duration",          "duration_ms",          "retries",
};

// The cast comes before the division to keep the fraction: 2,500,000 ns gives 2.5.
double millis(timeutil::Duration d) { return static_cast<double>(d.ns) / 1e6; }

}  // namespace

// Passing a null host makes Lookup fall back to requests_, the fixed number stored here.
void ProxyValues::SetUpstream(std::string_view address, std::string_view hostport, std::string_view host,
                              std::string_view port, int64_t requests, int64_t max_requests, int64_t fails) {
  SetUpstream(address, hostport, host, port, nullptr, max_requests, fails);
  requests_ = requests;
}

// The limit and the fails are snapshots taken now; with a host given, the requests in flight are
// read at look-up.
void ProxyValues::SetUpstream(std::string_view address, std::string_view hostport, std::string_view host,
                              std::string_view port, const Host* counters, int64_t max_requests, int64_t fails) {
  // A pooled state's values mostly name the upstream of its last request.
  auto keep = [](std::string& to, std::string_view v) {
    if (to.size() != v.size() || !memory::SameBytes(to.data(), v.data(), v.size())) to.assign(v);
  };
  keep(text_[0], address);
  keep(text_[1], hostport);
  keep(text_[2], host);
  keep(text_[3], port);
  host_ = counters;
  // The new attempt's round trip has not been counted yet. A flag left up from the last attempt
  // would take one off too early, so 2 others in flight would read as 1.
  counting_.store(false, std::memory_order_relaxed);
  maxRequests_ = max_requests;
  fails_ = fails;
  // Bits 0 to 6, raised in one step.
  constexpr uint32_t kUpstreamFields = (uint32_t{1} << kUpstreamAddress) | (uint32_t{1} << kUpstreamHostport) |
                                       (uint32_t{1} << kUpstreamHost) | (uint32_t{1} << kUpstreamPort) |
                                       (uint32_t{1} << kUpstreamRequests) | (uint32_t{1} << kUpstreamMaxRequests) |
                                       (uint32_t{1} << kUpstreamFails);
  set_ |= kUpstreamFields;
}

void ProxyValues::SetLatency(timeutil::Duration d) {
  latency_ = d;
  latencyMs_ = millis(d);
  Mark(kUpstreamLatency);
  Mark(kUpstreamLatencyMs);
}

void ProxyValues::SetUpstreamDuration(timeutil::Duration d) {
  upstreamDuration_ = d;
  upstreamDurationMs_ = millis(d);
  Mark(kUpstreamDuration);
  Mark(kUpstreamDurationMs);
}

void ProxyValues::SetDuration(timeutil::Duration d) {
  duration_ = d;
  durationMs_ = millis(d);
  Mark(kDuration);
  Mark(kDurationMs);
}

void ProxyValues::SetRetries(int64_t n) {
  retries_ = n;
  Mark(kRetries);
}

void ProxyValues::SetResponse(int status, const http::Header& header) {
  // header() prefers a borrowed response, so one left here would hide the copy.
  borrowed_.reset();
  header_ = header;
  hasHeader_ = true;
  statusCode_ = status;
  statusTextCode_ = status;
  Mark(kStatusCode);
  Mark(kStatusText);
}

void ProxyValues::SetResponse(int status, std::shared_ptr<const http::Response> res) {
  // Sharing ownership keeps the response alive while its header is read; what header_ still holds
  // is hidden meanwhile.
  borrowed_ = std::move(res);
  hasHeader_ = true;
  statusCode_ = status;
  statusTextCode_ = status;
  Mark(kStatusCode);
  Mark(kStatusText);
}

void ProxyValues::OwnHeader() {
  if (!borrowed_) return;
  // Copy first, since the release may destroy the response.
  header_ = borrowed_->header;
  borrowed_.reset();
}

const http::Header& ProxyValues::header() const { return borrowed_ ? borrowed_->header : header_; }

// Writes out only when it returns true.
bool ProxyValues::Lookup(std::string_view key, quarn::AnyValue& out) const {
  if (!key.starts_with(kProxyValuesPrefix)) return false;
  const std::string_view name = key.substr(kProxyValuesPrefix.size());
  if (name.starts_with(kHeaderPart)) {
    if (!hasHeader_) return false;
    const std::string_view k = name.substr(kHeaderPart.size());
    const http::Header& h = header();
    // As recorded one by one: each distinct field name, its only value (none for a
    // field recorded without values) or all its values joined.
    size_t count = 0, first = 0;
    for (size_t i = 0; i < h.Size(); i++) {
      // The match is by exact bytes: "content-type" does not find "Content-Type".
      if (h.At(i).key != k) continue;
      if (count++ == 0) first = i;
    }
    if (count == 0) return false;
    std::string joined;
    if (count == 1) {
      if (!h.IsMarker(first)) joined = h.At(first).value;
    } else {
      // Two values "a=1" and "b=2" read as "a=1,b=2".
      for (const std::string& v : h.Values(h.At(first).key)) {
        if (!joined.empty()) joined += ",";
        joined += v;
      }
    }
    out = std::move(joined);
    return true;
  }
  for (uint8_t f = 0; f < kFieldCount; f++) {
    if (kNames[f] != name) continue;
    if (!Has(static_cast<Field>(f))) return false;
    switch (f) {
      case kUpstreamAddress:
      case kUpstreamHostport:
      case kUpstreamHost:
      // Relies on the four text fields being consecutive in Field and in the order of text_.
      case kUpstreamPort: out = text_[f - kUpstreamAddress]; break;
      case kUpstreamRequests:
        // With 3 in flight, this request's own among them, the answer is 2.
        out = host_ != nullptr ? host_->NumRequests() - (counting_.load(std::memory_order_relaxed) ? 1 : 0) : requests_;
        break;
      case kUpstreamMaxRequests: out = maxRequests_; break;
      case kUpstreamFails: out = fails_; break;
      case kUpstreamLatency: out = latency_; break;
      case kUpstreamLatencyMs: out = latencyMs_; break;
      case kUpstreamDuration: out = upstreamDuration_; break;
      case kUpstreamDurationMs: out = upstreamDurationMs_; break;
      case kStatusCode: out = statusCode_; break;
      case kStatusText: out = std::string(http::StatusText(statusTextCode_)); break;
      case kDuration: out = duration_; break;
      case kDurationMs: out = durationMs_; break;
      case kRetries: out = retries_; break;
      default: return false;
    }
    return true;
  }
  return false;
}

void ProxyValues::Forget(std::string_view key, bool prefix) {
  if (key.size() < kProxyValuesPrefix.size()) {
    // Only a prefix shorter than ours reaches here so: it covers everything.
    if (prefix) Clear();
    return;
  }
  if (!key.starts_with(kProxyValuesPrefix)) return;
  const std::string_view name = key.substr(kProxyValuesPrefix.size());
  if (name.starts_with(kHeaderPart)) {
    // No other name starts so: the header's fields alone.
    if (!hasHeader_) return;
    const std::string_view k = name.substr(kHeaderPart.size());
    // The whole header goes, so a borrowed one is let go without being copied.
    if (prefix && k.empty()) {
      hasHeader_ = false;
      borrowed_.reset();
    } else {
      // The response is shared and const, so fields are removed from a copy. hasHeader_ stays true
      // even if none remain; Lookup then finds no match.
      OwnHeader();
      header_.DeleteIf([&](std::string_view fk) { return prefix ? fk.starts_with(k) : fk == k; });
    }
    return;
  }
  for (uint8_t f = 0; f < kFieldCount; f++) {
    // As a prefix, "upstream.latency" also drops "upstream.latency_ms"; as an exact key it drops
    // only itself. An empty name, from a key equal to our prefix, drops every field when prefix is
    // set.
    if (prefix ? kNames[f].starts_with(name) : kNames[f] == name) set_ &= ~(uint32_t{1} << f);
  }
  // The test runs the other way round here: a prefix ending inside "header.", such as "he" or
  // nothing at all, covers all header fields.
  if (prefix && kHeaderPart.starts_with(name)) {
    hasHeader_ = false;
    borrowed_.reset();
  }
}

// The texts and header_ keep their contents, unreachable until recorded again, which lets
// SetUpstream skip rewriting an unchanged text.
void ProxyValues::Clear() {
  set_ = 0;
  host_ = nullptr;
  counting_.store(false, std::memory_order_relaxed);
  hasHeader_ = false;
  borrowed_.reset();
}

}  // namespace reverseproxy
