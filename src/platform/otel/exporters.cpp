/*
 * Turns the OTEL_* environment variables into exporters and delivers spans and metrics through
 * them. SpanExporterFromEnv and MetricExporterFromEnv choose between OTLP, console and none; for
 * OTLP, SenderFromEnv picks the protocol and ConfigFromEnv gathers endpoint, headers, time-out and
 * compression. The OTLP exporters encode a batch and pass the bytes to their sender, while the
 * console ones write text to a stdio stream. Bad settings come back as errors when the exporter is
 * built, except a malformed header, which is reported and skipped.
 */
#include "platform/otel/exporters.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>

#include "platform/errors/errorf.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/metrics/exposition.h"
#include "platform/otel/otlp.h"
#include "platform/otel/strings.h"

namespace otel {

namespace {

// The result points into the argument, so it must not outlive it. The casts matter because isspace
// is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) { return ToUpper(s); }

// The signal's own variable, else the general one; null when neither is set.
const char* EnvFor(std::string_view signal, std::string_view suffix) {
  // For "traces" and "TIMEOUT" this reads OTEL_EXPORTER_OTLP_TRACES_TIMEOUT, then
  // OTEL_EXPORTER_OTLP_TIMEOUT. A variable set to an empty string counts as unset, so an empty
  // specific one still falls back to the general one.
  std::string specific = "OTEL_EXPORTER_OTLP_" + Upper(signal) + "_" + std::string(suffix);
  if (const char* v = std::getenv(specific.c_str()); v != nullptr && *v != '\0') return v;
  std::string general = "OTEL_EXPORTER_OTLP_" + std::string(suffix);
  if (const char* v = std::getenv(general.c_str()); v != nullptr && *v != '\0') return v;
  return nullptr;
}

// Decoded %XX escapes; a malformed value stays as written.
std::string PercentDecoded(std::string_view in) {
  std::string out;
  // On failure the input is returned whole, never a half-decoded out.
  if (!PercentDecode(in, out)) return std::string(in);
  return out;
}

// Compresses the whole input in one call and returns a complete gzip stream.
Result<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib format, which is what Content-Encoding: gzip promises.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::New("gzip: cannot initialise the compressor");
  }
  // deflateBound gives the largest size the output can take, so a single deflate with Z_FINISH is
  // enough and no loop is needed. The string is cut to the bytes really written afterwards.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Ended before rc is looked at, so the compressor's memory is freed on failure as well.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return errors::New("gzip: compression failed");
  return out;
}

// The sender of a signal's OTLP exporter, by the protocol its variables name.
Result<std::unique_ptr<OTLPSender>> SenderFromEnv(std::string_view signal, const char* grpc_method) {
  std::string specific = "OTEL_EXPORTER_OTLP_" + Upper(signal) + "_PROTOCOL";
  const char* p = std::getenv(specific.c_str());
  if (p == nullptr || *p == '\0') p = std::getenv("OTEL_EXPORTER_OTLP_PROTOCOL");
  // With neither variable set, or both empty, the protocol is http/protobuf. The value is trimmed
  // but otherwise compared exactly, so "GRPC" is refused.
  std::string_view proto = p != nullptr && *p != '\0' ? Trim(p) : std::string_view("http/protobuf");
  if (proto == "http/protobuf") {
    Result<OTLPHTTPConfig> cfg = OTLPHTTPConfigFromEnv(signal);
    if (!cfg.ok()) return cfg.error();
    return std::unique_ptr<OTLPSender>(std::make_unique<OTLPHTTPClient>(*std::move(cfg)));
  }
  if (proto == "grpc") {
    Result<OTLPHTTPConfig> cfg = OTLPGRPCConfigFromEnv(signal);
    if (!cfg.ok()) return cfg.error();
    // Only gRPC needs the method name; over HTTP the signal is told apart by the endpoint's path.
    return std::unique_ptr<OTLPSender>(std::make_unique<OTLPGRPCClient>(*std::move(cfg), grpc_method));
  }
  return errors::New("invalid OTLP protocol - should be one of ['grpc', 'http/protobuf']");
}

// gRPC request paths, in the form /package.Service/Method.
constexpr const char* kTraceExport = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
constexpr const char* kMetricsExport = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";

const char* KindName(SpanKind k) {
  switch (k) {
    case SpanKind::kInternal: return "internal";
    case SpanKind::kServer: return "server";
    case SpanKind::kClient: return "client";
    case SpanKind::kProducer: return "producer";
    case SpanKind::kConsumer: return "consumer";
    case SpanKind::kUnspecified: break;
  }
  return "unspecified";
}

// Writes the attributes as one JSON object in their given order; an empty list gives {}. Strings
// are escaped, numbers and booleans stand bare.
void AppendAttrs(std::string& out, const Attributes& attrs) {
  out.push_back('{');
  bool first = true;
  for (const Attribute& a : attrs) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, a.key);
    out.push_back(':');
    if (const auto* s = std::get_if<std::string>(&a.value)) {
      json::AppendString(out, *s);
    } else if (const auto* b = std::get_if<bool>(&a.value)) {
      out += *b ? "true" : "false";
    } else if (const auto* i = std::get_if<int64_t>(&a.value)) {
      out += std::to_string(*i);
    } else if (const auto* d = std::get_if<double>(&a.value)) {
      char buf[32];
      // 17 significant digits bring back the same double when read, at the price of output like
      // 0.10000000000000001 for 0.1. The longest result has 24 characters, which fits buf.
      std::snprintf(buf, sizeof buf, "%.17g", *d);
      out += buf;
    }
  }
  out.push_back('}');
}

}  // namespace

namespace {

// The settings both protocols share; over HTTP a general endpoint gets the signal's
// path, over gRPC every endpoint is used as it is.
Result<OTLPHTTPConfig> ConfigFromEnv(std::string_view signal, bool grpc) {
  // The signal name serves twice: as written it ends the HTTP path, as in /v1/traces, and in upper
  // case it forms the variable names.
  OTLPHTTPConfig cfg;
  std::string path = "/v1/" + std::string(signal);
  std::string specific = "OTEL_EXPORTER_OTLP_" + Upper(signal) + "_ENDPOINT";
  if (const char* v = std::getenv(specific.c_str()); v != nullptr && *v != '\0') {
    // An endpoint set for the signal itself is used as given, with no path added, even over HTTP.
    cfg.endpoint = std::string(Trim(v));
  } else if (const char* g = std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT"); g != nullptr && *g != '\0') {
    std::string base(Trim(g));
    if (!grpc) {
      while (!base.empty() && base.back() == '/') base.pop_back();
      // Trailing slashes are gone by now, so a base with or without them gets exactly one before
      // v1.
      base += path;
    }
    cfg.endpoint = base;
  } else {
    // The + binds tighter than the ?:, so the path is added to the HTTP default alone.
    cfg.endpoint = grpc ? "http://localhost:4317" : "http://localhost:4318" + path;
  }
  // A gRPC endpoint is not held to a scheme here.
  if (!grpc && cfg.endpoint.rfind("http://", 0) != 0 && cfg.endpoint.rfind("https://", 0) != 0) {
    return errors::Errorf("invalid OTLP endpoint %q: want an http:// or https:// URL", cfg.endpoint);
  }
  // Parses a comma-separated list of key=value pairs into cfg.headers. From "a=1, b=x=y,,c" come a
  // with 1 and b with x=y, since only the first = splits; the empty piece is passed over and c is
  // reported. Percent decoding comes after the splitting, so %2C puts a comma into a value without
  // ending the pair.
  auto add_headers = [&](const char* v) {
    std::string_view rest = v;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view pair = Trim(rest.substr(0, comma));
      if (size_t eq = pair.find('='); eq != std::string_view::npos && !Trim(pair.substr(0, eq)).empty()) {
        std::string key = PercentDecoded(Trim(pair.substr(0, eq)));
        std::string value = PercentDecoded(Trim(pair.substr(eq + 1)));
        bool replaced = false;
        // A key already present gets the new value in place, so the later one wins and no key is
        // listed twice. This is what lets a signal's own headers override the general ones. Keys
        // are compared with their case.
        for (auto& [k, val] : cfg.headers) {
          if (k == key) {
            val = value;
            replaced = true;
          }
        }
        if (!replaced) cfg.headers.emplace_back(std::move(key), std::move(value));
      } else if (!pair.empty()) {
        ReportError(errors::Errorf("invalid OTLP header: %q", pair));
      }
      // No comma left means the piece just handled was the last.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  };
  // The general headers first, then the signal's own over them.
  if (const char* v = std::getenv("OTEL_EXPORTER_OTLP_HEADERS")) add_headers(v);
  std::string specific_headers = "OTEL_EXPORTER_OTLP_" + Upper(signal) + "_HEADERS";
  if (const char* v = std::getenv(specific_headers.c_str())) add_headers(v);
  if (const char* v = EnvFor(signal, "TIMEOUT")) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    // The whole value must be a number: "10s" stops at the s and is refused, and so are zero and
    // negative values. When the variable is unset, the time-out OTLPHTTPConfig starts with stays.
    if (*end != '\0' || ms <= 0) return errors::Errorf("invalid OTLP timeout %q: want milliseconds", v);
    cfg.timeout_ms = ms;
  }
  if (const char* v = EnvFor(signal, "COMPRESSION")) {
    std::string_view c = Trim(v);
    // An unknown method is an error rather than a silent fall back to plain bodies.
    if (c == "gzip") {
      cfg.gzip = true;
    } else if (c != "none") {
      return errors::Errorf("invalid OTLP compression %q: want gzip or none", c);
    }
  }
  return cfg;
}

}  // namespace

Result<OTLPHTTPConfig> OTLPHTTPConfigFromEnv(std::string_view signal) { return ConfigFromEnv(signal, false); }
Result<OTLPHTTPConfig> OTLPGRPCConfigFromEnv(std::string_view signal) { return ConfigFromEnv(signal, true); }

// One setting limits both connecting and the request as a whole, so a slow dial uses up time that
// the rest of the exchange would have had.
OTLPHTTPClient::OTLPHTTPClient(OTLPHTTPConfig cfg) : cfg_(std::move(cfg)), client_(std::make_unique<http::Client>()) {
  auto transport = std::make_shared<http::Transport>();
  transport->dial_timeout = std::chrono::milliseconds(cfg_.timeout_ms);
  transport->max_idle_conns_per_host = 1;
  client_->transport = transport;
  client_->timeout = std::chrono::milliseconds(cfg_.timeout_ms);
}

// Defaulted here, where http::Client is a complete type, as deleting client_ requires.
OTLPHTTPClient::~OTLPHTTPClient() = default;

// Makes one attempt and does not retry; the error goes back to the caller, and BatchSpanProcessor
// then counts the batch as failed.
Error OTLPHTTPClient::Send(std::string body) {
  // Compression comes first because the request takes over the finished body. If it fails, nothing
  // is sent.
  if (cfg_.gzip) {
    Result<std::string> z = Gzip(body);
    if (!z.ok()) return z.error();
    body = *std::move(z);
  }
  Result<http::Request> req =
      http::NewRequest(context::Background(), "POST", cfg_.endpoint, std::make_shared<http::StringBody>(std::move(body)));
  if (!req.ok()) return errors::Errorf("OTLP export to %s: %v", cfg_.endpoint, req.error());
  req->header.Set("Content-Type", "application/x-protobuf");
  req->header.Set("User-Agent", "quarn-otlp/" QUARN_VERSION);
  if (cfg_.gzip) req->header.Set("Content-Encoding", "gzip");
  for (const auto& [k, v] : cfg_.headers) req->header.Set(k, v);
  Result<std::shared_ptr<http::Response>> resp = client_->Do(*req);
  if (!resp.ok()) return errors::Errorf("OTLP export to %s: %v", cfg_.endpoint, resp.error());
  // Read a little of the answer (the error text), then release the connection.
  std::string text;
  char buf[4096];
  // A read error just ends the loop: the outcome depends on the status, which has already arrived.
  // The size limit keeps a very long answer from being read to its end.
  while (text.size() < 16384) {
    Result<size_t> n = (*resp)->body->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    text.append(buf, *n);
  }
  (void)(*resp)->body->Close();
  int status = (*resp)->status_code;
  // Any 2xx counts as delivered. Everything else is an error, including a redirect that gets this
  // far.
  if (status < 200 || status > 299) {
    return errors::Errorf("OTLP export to %s: server answered %s", cfg_.endpoint, (*resp)->status);
  }
  return {};
}

Error OTLPSpanExporter::Export(const Resource& res, const Scope& scope, std::span<const SpanData> spans) {
  // An empty batch succeeds without a request.
  if (spans.empty()) return {};
  return sender_->Send(EncodeTraceRequest(res, scope, spans));
}

// Builds one span as a single-line JSON object by appending text. Names, messages and attribute
// strings go through json::AppendString for quoting; ids in hex, numbers and kind names need no
// escaping and are added directly.
std::string SpanJSON(const Resource& res, const Scope& scope, const SpanData& s) {
  std::string out = "{\"name\":";
  json::AppendString(out, s.name);
  out += ",\"trace_id\":\"" + s.context.trace_id.Hex() + "\",\"span_id\":\"" + s.context.span_id.Hex() + "\"";
  // A root span has no valid parent id, so the field is left out rather than written as zeros.
  if (s.parent_span_id.Valid()) out += ",\"parent_span_id\":\"" + s.parent_span_id.Hex() + "\"";
  out += ",\"kind\":\"";
  out += KindName(s.kind);
  out += "\",\"start_time_unix_nano\":" + std::to_string(s.start_unix_nano) +
         ",\"end_time_unix_nano\":" + std::to_string(s.end_unix_nano) + ",\"attributes\":";
  AppendAttrs(out, s.attributes);
  out += ",\"status\":{\"code\":\"";
  out += s.status == StatusCode::kError ? "error" : s.status == StatusCode::kOk ? "ok" : "unset";
  out += "\"";
  // The message appears only when there is one; the code is written every time, with "unset" for a
  // status that is neither error nor ok.
  if (!s.status_message.empty()) {
    out += ",\"message\":";
    json::AppendString(out, s.status_message);
  }
  out += "},\"scope\":{\"name\":";
  json::AppendString(out, scope.name);
  out += ",\"version\":";
  json::AppendString(out, scope.version);
  out += "},\"resource\":";
  AppendAttrs(out, res.attrs);
  out += "}";
  return out;
}

// Gathers one line per span and writes them together. An empty batch writes nothing and succeeds.
Error ConsoleSpanExporter::Export(const Resource& res, const Scope& scope, std::span<const SpanData> spans) {
  std::string text;
  for (const SpanData& s : spans) {
    text += SpanJSON(res, scope, s);
    text.push_back('\n');
  }
  // The flush matters for the result too: without it a failing write could sit in the stdio buffer
  // and go unnoticed here.
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0) {
    return errors::New("console span exporter: writing failed");
  }
  return {};
}

// Unset, empty or blank means otlp. The OTLP settings are read only on that path, so a bad
// endpoint does not stop console or none from working.
Result<std::shared_ptr<SpanExporter>> SpanExporterFromEnv() {
  const char* v = std::getenv("OTEL_TRACES_EXPORTER");
  std::string_view name = v != nullptr ? Trim(v) : std::string_view();
  if (name.empty() || name == "otlp") {
    Result<std::unique_ptr<OTLPSender>> sender = SenderFromEnv("traces", kTraceExport);
    if (!sender.ok()) return sender.error();
    return std::shared_ptr<SpanExporter>(std::make_shared<OTLPSpanExporter>(*std::move(sender)));
  }
  if (name == "console") return std::shared_ptr<SpanExporter>(std::make_shared<ConsoleSpanExporter>());
  // "none" still yields an object, so callers need no null check.
  if (name == "none") return std::shared_ptr<SpanExporter>(std::make_shared<NoneSpanExporter>());
  return errors::New("unknown exporter or metrics producer");
}

Error OTLPMetricExporter::Export(const Resource& res, const Scope& scope,
                                 const std::vector<metrics::MetricFamily>& families, int64_t start, int64_t now) {
  // As with spans, nothing to send means success without a request.
  if (families.empty()) return {};
  return sender_->Send(EncodeMetricsRequest(res, scope, families, start, now));
}

// Resource, scope and the two times are ignored: only the metric families go into the text.
Error ConsoleMetricExporter::Export(const Resource&, const Scope&, const std::vector<metrics::MetricFamily>& families,
                                    int64_t, int64_t) {
  std::string text;
  metrics::WriteText(text, families);
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0) {
    return errors::New("console metric exporter: writing failed");
  }
  return {};
}

// Follows the same choice as SpanExporterFromEnv, with its own variable and the metrics signal, so
// traces and metrics can go to different places. The error names the rejected value.
Result<std::shared_ptr<MetricExporter>> MetricExporterFromEnv() {
  const char* v = std::getenv("OTEL_METRICS_EXPORTER");
  std::string_view name = v != nullptr ? Trim(v) : std::string_view();
  if (name.empty() || name == "otlp") {
    Result<std::unique_ptr<OTLPSender>> sender = SenderFromEnv("metrics", kMetricsExport);
    if (!sender.ok()) return sender.error();
    return std::shared_ptr<MetricExporter>(std::make_shared<OTLPMetricExporter>(*std::move(sender)));
  }
  if (name == "console") return std::shared_ptr<MetricExporter>(std::make_shared<ConsoleMetricExporter>());
  if (name == "none") return std::shared_ptr<MetricExporter>(std::make_shared<NoneMetricExporter>());
  return errors::Errorf("unknown metrics exporter %q: want otlp, console or none", name);
}

}  // namespace otel
