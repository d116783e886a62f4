/*
 * Reads trace contexts and baggage out of HTTP headers and writes them back, one class per wire
 * format. An extractor parses into a local SpanContext and moves it into the shared Propagated
 * only once the whole value has passed, so a rejected header leaves an earlier format's span in
 * place. Injection of a span does nothing unless the span is valid. The composite runs its formats
 * in order over the same Propagated, which makes list order decide which span survives. The list
 * parser at the end builds that composite from configured names.
 */
#include "platform/otel/propagation.h"

#include <cstdlib>

#include "platform/errors/errorf.h"
#include "platform/otel/strings.h"

namespace otel {

namespace {

std::string_view Trim(std::string_view s) { return TrimSpace(s); }

// Takes a context a format found: valid ones only, marked as coming from elsewhere.
void Accept(SpanContext&& sc, Propagated& out) {
  // An all-zero or partly filled context stops here, and whatever span an earlier format stored in
  // out stays.
  if (!sc.Valid()) return;
  sc.remote = true;
  // Replaces the whole span, trace_state included, so IDs of one format never mix with the state
  // of another. With "tracecontext,b3", a b3 hit also discards the tracestate read before it.
  out.span = std::move(sc);
}

// An empty string passes, so this can't stand in for a length check.
bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Hex of at most 2*n digits, left-padded with zeros (B3 and Jaeger allow short IDs).
bool ParsePaddedHex(std::string_view hex, uint8_t* out, size_t n) {
  // The upper bound must be tested before the subtraction below, which is unsigned and would wrap
  // to a huge padding length.
  if (hex.empty() || hex.size() > 2 * n) return false;
  // For n = 16, the 16 digits "a3ce929d0e0e4736" get 16 zeros in front, so a 64-bit ID lands in
  // the low half of the 128-bit one.
  std::string padded(2 * n - hex.size(), '0');
  padded.append(hex);
  return ParseHexBytes(padded, out, n);
}

std::string Lower(std::string_view s) { return ToLower(s); }

// Checks length, first character and alphabet of each part of a key. Nothing is trimmed here, so
// "a =1" fails on the space in its key.
bool TracestateKey(std::string_view k) {
  // simple-key, or tenant@system.
  auto part = [](std::string_view p, size_t max, bool digit_first) {
    if (p.empty() || p.size() > max) return false;
    char f = p[0];
    if (!((f >= 'a' && f <= 'z') || (digit_first && f >= '0' && f <= '9'))) return false;
    for (char c : p) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/')) {
        return false;
      }
    }
    return true;
  };
  size_t at = k.find('@');
  if (at == std::string_view::npos) return part(k, 256, false);
  // Only the tenant part may start with a digit. The limits add up to the same total as a simple
  // key: 241 + 1 + 14 = 256. A second '@' ends up in the system part, whose alphabet doesn't
  // contain it, so such a key is rejected.
  return part(k.substr(0, at), 241, true) && part(k.substr(at + 1), 14, false);
}

bool TracestateValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  for (char c : v) {
    // Bytes from 0x80 up are refused whether char is signed (they are negative, below 0x20) or
    // unsigned (above 0x7e). Refusing '=' is what makes "a=b=c" fail, since the caller splits at
    // the first '='.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

bool TokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool BaggageValueChar(char c) {
  // baggage-octet: printable US-ASCII except space, '"', ',', ';' and '\'.
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) || (c >= 0x3c && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e);
}

class TraceContextPropagator final : public Propagator {
 public:
  void Extract(const http::Header& h, Propagated& out) const override {
    std::string_view tp = h.Get("traceparent");
    if (tp.empty()) return;
    SpanContext sc;
    if (!ParseTraceparent(Trim(tp), sc)) return;
    std::string joined;
    // The list may be spread over several header fields; they are joined in order with commas and
    // then checked as one list, so the duplicate and count limits apply across fields.
    for (const std::string& v : h.Values("tracestate")) {
      if (!joined.empty()) joined.push_back(',');
      joined.append(v);
    }
    // A malformed list gives an empty trace_state but doesn't cost the caller the span, which is
    // already parsed.
    sc.trace_state = NormalizeTracestate(joined);
    Accept(std::move(sc), out);
  }
  void Inject(const Propagated& in, http::Header& h) const override {
    if (!in.span.Valid()) return;
    h.Set("traceparent", FormatTraceparent(in.span));
    if (in.span.trace_state.empty()) {
      // An older tracestate left in h would otherwise travel with the new traceparent, although it
      // belongs to another context.
      h.Del("tracestate");
    } else {
      h.Set("tracestate", in.span.trace_state);
    }
  }
};

class BaggagePropagator final : public Propagator {
 public:
  void Extract(const http::Header& h, Propagated& out) const override {
    std::string joined;
    for (const std::string& v : h.Values("baggage")) {
      if (!joined.empty()) joined.push_back(',');
      joined.append(v);
    }
    // Without a baggage field, out.baggage keeps its value. The span is never touched here.
    if (!joined.empty()) out.baggage = NormalizeBaggage(joined);
  }
  void Inject(const Propagated& in, http::Header& h) const override {
    if (!in.baggage.empty()) h.Set("baggage", in.baggage);
  }
};

// multi_ selects only the form that is written; extraction understands both forms in either mode.
class B3Propagator final : public Propagator {
 public:
  explicit B3Propagator(bool multi) : multi_(multi) {}
  void Extract(const http::Header& h, Propagated& out) const override {
    // The single field wins over the multiple ones, as B3 readers do.
    if (std::string_view single = Trim(h.Get("b3")); !single.empty()) {
      // The outcome is final: when the single field is malformed, the X-B3-* fields are not tried
      // as a fallback.
      ExtractSingle(single, out);
      return;
    }
    SpanContext sc;
    std::string_view trace = Trim(h.Get("X-B3-TraceId")), span = Trim(h.Get("X-B3-SpanId"));
    if (!ParseB3Trace(trace, sc.trace_id) || span.size() != 16 || !ParseHexBytes(span, sc.span_id.b.data(), 8)) {
      return;
    }
    std::string_view sampled = Trim(h.Get("X-B3-Sampled")), flags = Trim(h.Get("X-B3-Flags"));
    // Flags "1" is tested first and settles the matter, so it wins even over Sampled "0". A
    // missing Sampled field is accepted and leaves the flags as constructed, while an unknown
    // value rejects the whole context.
    if (flags == "1" || sampled == "1" || sampled == "true") {
      sc.flags = kFlagSampled;
    } else if (!sampled.empty() && sampled != "0" && sampled != "false") {
      return;
    }
    Accept(std::move(sc), out);
  }
  void Inject(const Propagated& in, http::Header& h) const override {
    if (!in.span.Valid()) return;
    if (multi_) {
      h.Set("X-B3-TraceId", in.span.trace_id.Hex());
      h.Set("X-B3-SpanId", in.span.span_id.Hex());
      h.Set("X-B3-Sampled", in.span.Sampled() ? "1" : "0");
    } else {
      h.Set("b3", in.span.trace_id.Hex() + "-" + in.span.span_id.Hex() + (in.span.Sampled() ? "-1" : "-0"));
    }
  }

 private:
  static bool ParseB3Trace(std::string_view s, TraceID& id) {
    if (s.size() != 16 && s.size() != 32) return false;
    // The length test above narrows what ParsePaddedHex would take: short IDs other than exactly
    // 16 digits are refused.
    return ParsePaddedHex(s, id.b.data(), 16);
  }
  static void ExtractSingle(std::string_view v, Propagated& out) {
    // {trace}-{span}[-{sampling}[-{parent}]]; "0", "1" or "d" alone carry no IDs.
    std::vector<std::string_view> parts = SplitOn(v, '-');
    // A lone "0" splits into one part and ends here, leaving out as it was.
    if (parts.size() < 2 || parts.size() > 4) return;
    SpanContext sc;
    if (!ParseB3Trace(parts[0], sc.trace_id) || parts[1].size() != 16 ||
        !ParseHexBytes(parts[1], sc.span_id.b.data(), 8)) {
      return;
    }
    if (parts.size() >= 3) {
      // "d" is folded into the sampled flag, so a debug request is written onward as a plain "1".
      if (parts[2] == "1" || parts[2] == "d") {
        sc.flags = kFlagSampled;
      } else if (parts[2] != "0") {
        return;
      }
    }
    // The parent ID is checked for form, then dropped; a bad one still rejects the whole value.
    if (parts.size() == 4 && (parts[3].size() != 16 || !LowerHex(parts[3]))) return;
    Accept(std::move(sc), out);
  }
  bool multi_;
};

class JaegerPropagator final : public Propagator {
 public:
  void Extract(const http::Header& h, Propagated& out) const override {
    // Lowercasing comes first so that "%3A" and "%3a" both match the search below, and uppercase
    // hex digits become acceptable too.
    std::string v = Lower(Trim(h.Get("uber-trace-id")));
    // A URL-encoded field ("%3A") is decoded by Jaeger clients; accept it too.
    for (size_t p; (p = v.find("%3a")) != std::string::npos;) v.replace(p, 3, ":");
    // The parts are views into v, so v must not change after this split; the replacements above
    // have to be finished by now.
    std::vector<std::string_view> parts = SplitOn(v, ':');
    if (parts.size() != 4) return;
    SpanContext sc;
    // Leading zeros may be missing: "f067aa0ba902b7" has 14 digits and is read as
    // 00f067aa0ba902b7. The third part, the parent, is not looked at.
    if (!ParsePaddedHex(parts[0], sc.trace_id.b.data(), 16) || !ParsePaddedHex(parts[1], sc.span_id.b.data(), 8)) {
      return;
    }
    if (parts[3].empty() || parts[3].size() > 2 || !LowerHex(parts[3])) return;
    // The part is a view without a terminating NUL, hence the copy for strtoul. The hex check
    // before it has ruled out signs and an "0x" prefix. Only bit 0 counts: "3" is sampled, "2" is
    // not.
    if (std::strtoul(std::string(parts[3]).c_str(), nullptr, 16) & 0x1) sc.flags = kFlagSampled;
    Accept(std::move(sc), out);
  }
  void Inject(const Propagated& in, http::Header& h) const override {
    if (!in.span.Valid()) return;
    // The parent is written as a constant 0, which keeps the four parts that Extract insists on.
    h.Set("uber-trace-id", in.span.trace_id.Hex() + ":" + in.span.span_id.Hex() + ":0:" +
                               (in.span.Sampled() ? "1" : "0"));
  }
};

class XRayPropagator final : public Propagator {
 public:
  // Walks the ';'-separated pairs in whatever order they come. Keys other than the three below are
  // skipped, but a piece without '=' rejects the header, as does a bad value for a known key.
  void Extract(const http::Header& h, Propagated& out) const override {
    std::string_view v = Trim(h.Get("X-Amzn-Trace-Id"));
    if (v.empty()) return;
    SpanContext sc;
    bool have_root = false, have_parent = false;
    while (!v.empty()) {
      size_t semi = v.find(';');
      std::string_view kv = Trim(v.substr(0, semi));
      // Clearing v after the last pair ends the loop. A single trailing ';' also leaves v empty
      // and is tolerated, whereas an empty piece between two pairs fails the '=' test below.
      v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) return;
      std::string_view key = kv.substr(0, eq), val = kv.substr(eq + 1);
      if (key == "Root") {
        // 1-{8 hex epoch}-{24 hex random}
        if (val.size() != 35 || val.substr(0, 2) != "1-" || val[10] != '-') return;
        std::string hex = std::string(val.substr(2, 8)) + std::string(val.substr(11));
        if (!LowerHex(hex) || !ParseHexBytes(hex, sc.trace_id.b.data(), 16)) return;
        have_root = true;
      } else if (key == "Parent") {
        if (!LowerHex(val) || !ParseHexBytes(val, sc.span_id.b.data(), 8)) return;
        have_parent = true;
      } else if (key == "Sampled") {
        if (val == "1") {
          sc.flags = kFlagSampled;
        } else if (val != "0" && val != "?") {
          return;
        }
      }
    }
    // Pairs may be missing altogether, so both IDs have to have been seen before the span is
    // taken.
    if (!have_root || !have_parent || !sc.Valid()) return;
    sc.remote = true;
    out.span = std::move(sc);
  }
  void Inject(const Propagated& in, http::Header& h) const override {
    if (!in.span.Valid()) return;
    std::string t = in.span.trace_id.Hex();
    // The reverse of the Root parsing: the first 8 of the 32 digits go before the dash, the other
    // 24 after it.
    h.Set("X-Amzn-Trace-Id", "Root=1-" + t.substr(0, 8) + "-" + t.substr(8) + ";Parent=" + in.span.span_id.Hex() +
                                 ";Sampled=" + (in.span.Sampled() ? "1" : "0"));
  }
};

class OTTracePropagator final : public Propagator {
 public:
  void Extract(const http::Header& h, Propagated& out) const override {
    std::string_view trace = Trim(h.Get("ot-tracer-traceid")), span = Trim(h.Get("ot-tracer-spanid"));
    SpanContext sc;
    if ((trace.size() != 16 && trace.size() != 32) || !ParsePaddedHex(trace, sc.trace_id.b.data(), 16) ||
        span.size() != 16 || !ParseHexBytes(span, sc.span_id.b.data(), 8)) {
      return;
    }
    std::string sampled = Lower(Trim(h.Get("ot-tracer-sampled")));
    if (sampled == "true" || sampled == "1") {
      // Unlike in B3, the sampling field is required here: a missing one is empty, matches neither
      // branch and drops the context.
      sc.flags = kFlagSampled;
    } else if (sampled != "false" && sampled != "0") {
      return;
    }
    Accept(std::move(sc), out);
  }
  void Inject(const Propagated& in, http::Header& h) const override {
    if (!in.span.Valid()) return;
    // OpenTracing carries 64-bit trace IDs: the low half of ours.
    h.Set("ot-tracer-traceid", in.span.trace_id.Hex().substr(16));
    h.Set("ot-tracer-spanid", in.span.span_id.Hex());
    h.Set("ot-tracer-sampled", in.span.Sampled() ? "true" : "false");
  }
};

}  // namespace

std::string FormatTraceparent(const SpanContext& sc) {
  std::string s = "00-";
  // The length is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55. Filling with '-' puts the separators at 35 and
  // 52 in place, and the hex writes cover 3 to 34, 36 to 51 and 53 to 54 around them.
  s.resize(55, '-');
  WriteHex(sc.trace_id.b.data(), 16, s.data() + 3);
  WriteHex(sc.span_id.b.data(), 8, s.data() + 36);
  uint8_t flags = sc.flags;
  // The flags byte is written whole, while ParseTraceparent keeps only the sampled bit.
  WriteHex(&flags, 1, s.data() + 53);
  return s;
}

bool ParseTraceparent(std::string_view v, SpanContext& out) {
  // version "-" trace-id "-" parent-id "-" flags, all lowercase hex. Version ff is
  // invalid; version 00 has exactly these fields; a later version may add fields
  // after another "-".
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return false;
  std::string_view version = v.substr(0, 2);
  if (!LowerHex(version) || version == "ff") return false;
  if (version == "00" && v.size() != 55) return false;
  if (v.size() > 55 && v[55] != '-') return false;
  std::string_view trace = v.substr(3, 32), span = v.substr(36, 16), flags = v.substr(53, 2);
  if (!LowerHex(trace) || !LowerHex(span) || !LowerHex(flags)) return false;
  SpanContext sc;
  ParseHexBytes(trace, sc.trace_id.b.data(), 16);
  ParseHexBytes(span, sc.span_id.b.data(), 8);
  uint8_t f = 0;
  ParseHexBytes(flags, &f, 1);
  // Other bits are dropped, so flags "ff" are stored as 01 and won't be passed on.
  sc.flags = f & kFlagSampled;
  if (!sc.Valid()) return false;
  // out is assigned only after every check, so a failed parse leaves the caller's context
  // untouched.
  out = std::move(sc);
  return true;
}

std::string NormalizeTracestate(std::string_view v) {
  std::string out;
  int members = 0;
  // Views into v, so the comparison costs no copies; the limit of 32 members keeps the linear
  // search short.
  std::vector<std::string_view> keys;
  std::string_view rest = v;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view m = Trim(rest.substr(0, comma));
    // Empty members are skipped without counting towards the limit: " , a=1,, b=2 ," becomes
    // "a=1,b=2".
    if (!m.empty()) {
      size_t eq = m.find('=');
      if (eq == std::string_view::npos || !TracestateKey(m.substr(0, eq)) || !TracestateValue(m.substr(eq + 1))) {
        return {};
      }
      for (std::string_view k : keys) {
        if (k == m.substr(0, eq)) return {};  // duplicate keys make the list invalid
      }
      keys.push_back(m.substr(0, eq));
      if (++members > 32) return {};
      if (!out.empty()) out.push_back(',');
      out.append(m);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string NormalizeBaggage(std::string_view v) {
  std::string out;
  int members = 0;
  std::string_view rest = v;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view m = Trim(rest.substr(0, comma));
    if (!m.empty()) {
      // key OWS "=" OWS value *( OWS ";" OWS property )
      std::string_view kv = m.substr(0, m.find(';'));
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) return {};
      std::string_view key = Trim(kv.substr(0, eq)), val = Trim(kv.substr(eq + 1));
      if (key.empty()) return {};
      for (char c : key) {
        if (!TokenChar(c)) return {};
      }
      // An empty value passes this loop, so "k=" is allowed here, unlike in a tracestate.
      for (char c : val) {
        if (!BaggageValueChar(c)) return {};
      }
      if (++members > 180) return {};
      if (!out.empty()) out.push_back(',');
      // The member goes out with its properties and inner spacing as received; only the spaces
      // around it are gone.
      out.append(m);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Measured on the normalized text, so dropped spaces and empty members don't use up the limit.
  if (out.size() > 8192) return {};
  return out;
}

void CompositePropagator::Extract(const http::Header& h, Propagated& out) const {
  // Each format sees the same out, so a later one that finds nothing leaves the earlier result
  // standing.
  for (const auto& p : ps_) p->Extract(h, out);
}

void CompositePropagator::Inject(const Propagated& in, http::Header& h) const {
  for (const auto& p : ps_) p->Inject(in, h);
}

std::unique_ptr<Propagator> NewTraceContext() { return std::make_unique<TraceContextPropagator>(); }
std::unique_ptr<Propagator> NewBaggage() { return std::make_unique<BaggagePropagator>(); }
std::unique_ptr<Propagator> NewB3(bool multi) { return std::make_unique<B3Propagator>(multi); }
std::unique_ptr<Propagator> NewJaeger() { return std::make_unique<JaegerPropagator>(); }
std::unique_ptr<Propagator> NewXRay() { return std::make_unique<XRayPropagator>(); }
std::unique_ptr<Propagator> NewOTTrace() { return std::make_unique<OTTracePropagator>(); }

std::shared_ptr<CompositePropagator> PropagatorsFromList(std::string_view list, bool set,
                                                         const std::function<void(const Error&)>& report) {
  auto defaults = [] {
    std::vector<std::unique_ptr<Propagator>> ps;
    ps.push_back(NewTraceContext());
    ps.push_back(NewBaggage());
    return std::make_shared<CompositePropagator>(std::move(ps));
  };
  if (!set || Trim(list).empty()) return defaults();
  std::vector<std::unique_ptr<Propagator>> ps;
  std::string_view rest = list;
  while (true) {
    size_t comma = rest.find(',');
    std::string name = Lower(Trim(rest.substr(0, comma)));
    // Returns at once, discarding what was collected. Names before "none" may already have been
    // reported, names after it are not looked at.
    if (name == "none") return std::make_shared<CompositePropagator>(std::vector<std::unique_ptr<Propagator>>{});
    if (name == "tracecontext") {
      ps.push_back(NewTraceContext());
    } else if (name == "baggage") {
      ps.push_back(NewBaggage());
    } else if (name == "b3") {
      ps.push_back(NewB3(false));
    } else if (name == "b3multi") {
      ps.push_back(NewB3(true));
    } else if (name == "jaeger") {
      ps.push_back(NewJaeger());
    } else if (name == "xray") {
      ps.push_back(NewXRay());
    } else if (name == "ottrace") {
      ps.push_back(NewOTTrace());
    } else if (!name.empty() && report) {
      report(errors::Errorf("unknown propagator: %q", name));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Reached with nothing collected for lists such as "bogus" or ","; the report has been made by
  // then.
  if (ps.empty()) return defaults();
  return std::make_shared<CompositePropagator>(std::move(ps));
}

std::shared_ptr<CompositePropagator> PropagatorsFromEnv(const std::function<void(const Error&)>& report) {
  const char* v = std::getenv("OTEL_PROPAGATORS");
  // A null pointer must not reach string_view, so it becomes an empty string, and the flag carries
  // the difference between unset and empty.
  return PropagatorsFromList(v ? v : "", v != nullptr, report);
}

}  // namespace otel
