/*
 * Runs the rest of a route inside a server span and manages the tracer provider that all such
 * handlers share. Provisioning freezes the settings into an immutable Wrapper and takes one hold
 * on the provider; cleaning up gives that hold back, and the last one out closes the provider. For
 * a request, the parent context is read from the headers or an enclosing handler, the span is
 * started and published to headers, variables and log fields, and the next handler runs. Status,
 * size and configured attributes are added afterwards, before the span ends. A mutex guards the
 * provider and its hold count.
 */
#include "modules/quarnhttp/tracing/tracing.h"

#include <mutex>

#include "modules/quarnhttp/extra_log_fields.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/responsewriter.h"
#include "platform/errors/errorf.h"
#include "platform/otel/batch_processor.h"
#include "platform/otel/exporters.h"
#include "platform/otel/propagation.h"
#include "quarn/logging.h"
#include "quarn/version.h"
#include "quarnconfig/httpquarnfile/directives.h"

namespace tracing {

// Built once by Provision and then reached through a pointer to const, so requests can read it
// without a lock.
struct Tracing::Wrapper {
  std::shared_ptr<otel::CompositePropagator> propagators;
  std::shared_ptr<otel::TracerProvider> provider;
  std::string span_name;
  bool span_name_ph = false;
  std::map<std::string, std::string> span_attributes;
};

namespace {

// The mutex guards both other members. The count goes up with each successful getTracerProvider
// and down with each cleanupTracerProvider, and it stops at zero.
struct SharedProvider {
  std::mutex mu;
  std::shared_ptr<otel::TracerProvider> provider;
  int holders = 0;
};

SharedProvider& Shared() {
  // Allocated once and not deleted, so no static destructor can take the mutex or provider away
  // from a handler cleaned up late in process exit.
  static auto* s = new SharedProvider();
  return *s;
}

// "host:port" / "[v6]:port" / "host" into its parts; port 0 when none.
void SplitHostPort(std::string_view hp, std::string_view& host, int64_t& port) {
  // Set the fallback first: each early return below then leaves the whole input as the host and 0
  // as the port. "example.com" has no colon and takes this path.
  host = hp;
  port = 0;
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return;
  // A first colon that differs from the last means several colons. Without a leading bracket that
  // is an address such as "::1", whose final "1" must not be read as a port.
  if (hp.find(':') != colon && (hp.empty() || hp.front() != '[')) return;  // a bare IPv6 address
  std::string_view p = hp.substr(colon + 1);
  int64_t n = 0;
  for (char c : p) {
    if (c < '0' || c > '9' || n > 65535) return;
    n = n * 10 + (c - '0');
  }
  if (p.empty()) return;
  host = hp.substr(0, colon);
  // Brackets belong to the host:port notation and not to the address, so "[::1]:443" gives "::1"
  // and 443.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = n;
}

// The result can point into the request's own proto string, so it must not outlive the request.
// The caller copies it straight away.
std::string_view ProtocolVersion(const http::Request& r) {
  // Any HTTP/1 minor version other than 0 is reported as "1.1".
  if (r.proto_major == 1) return r.proto_minor == 0 ? "1.0" : "1.1";
  if (r.proto_major == 2) return "2";
  if (r.proto_major == 3) return "3";
  return r.proto;
}

// The attributes an HTTP server span starts with.
void SetRequestAttributes(otel::Span& span, http::Request& r) {
  span.SetAttribute("http.request.method", r.method);
  span.SetAttribute("url.scheme", std::string(r.tls ? "https" : "http"));
  span.SetAttribute("url.path", r.url.path);
  if (!r.url.raw_query.empty()) span.SetAttribute("url.query", r.url.raw_query);
  std::string_view host;
  int64_t port = 0;
  SplitHostPort(r.host, host, port);
  if (!host.empty()) span.SetAttribute("server.address", std::string(host));
  if (port != 0) span.SetAttribute("server.port", port);
  std::string_view peer;
  int64_t peer_port = 0;
  SplitHostPort(r.remote_addr, peer, peer_port);
  if (!peer.empty()) span.SetAttribute("network.peer.address", std::string(peer));
  if (peer_port != 0) span.SetAttribute("network.peer.port", peer_port);
  // Both checks come before ClientIP(): a request may carry no state, and the state may have no
  // function for finding the client address. In either case the attribute is left out.
  if (quarnhttp::RequestState* st = quarnhttp::StateOf(r); st != nullptr && st->client_ip_func != nullptr) {
    if (const std::string& ip = st->ClientIP(); !ip.empty()) span.SetAttribute("client.address", ip);
  }
  if (std::string_view ua = r.UserAgent(); !ua.empty()) span.SetAttribute("user_agent.original", std::string(ua));
  span.SetAttribute("network.protocol.version", std::string(ProtocolVersion(r)));
}

}  // namespace

const void* SpanContextKey() {
  // The address of this static serves as the key, so it cannot collide with another package's key.
  // The stored value plays no part.
  static const char key = 0;
  return &key;
}

const otel::SpanContext* SpanContextOf(const http::Request& r) {
  const std::any* v = r.ctx.Value(SpanContextKey());
  // The pointer leads into the value held by the request's context, so copy the span context if it
  // is needed after that context is replaced.
  return v != nullptr ? std::any_cast<otel::SpanContext>(v) : nullptr;
}

// The factory runs with the mutex held, so it must not call any of the functions here that lock
// it. If it fails, the return comes before the count is raised, and the caller has nothing to give
// back.
Result<std::shared_ptr<otel::TracerProvider>> getTracerProvider(const ProviderFactory& make) {
  SharedProvider& s = Shared();
  std::lock_guard lock(s.mu);
  if (!s.provider) {
    Result<otel::TracerProviderOptions> opts = make();
    if (!opts.ok()) return opts.error();
    s.provider = std::make_shared<otel::TracerProvider>(*std::move(opts));
  }
  ++s.holders;
  return s.provider;
}

Error cleanupTracerProvider(const logger::Logger& log) {
  SharedProvider& s = Shared();
  std::lock_guard lock(s.mu);
  // With two holders the first call lowers the count to 1 and leaves the provider running. The
  // second reaches 0 and closes it.
  if (s.holders > 0) --s.holders;
  if (s.holders == 0 && s.provider) {
    // A failed flush is logged and not returned, so that shutdown still runs.
    if (Error e = s.provider->ForceFlush()) log.Error("forcing flush", logger::String("error", e.Message()));
    if (Error e = s.provider->Shutdown()) return errors::Errorf("tracerProvider shutdown error: %w", e);
    s.provider.reset();
  }
  return {};
}

int TracerProviderHolders() {
  std::lock_guard lock(Shared().mu);
  return Shared().holders;
}

std::shared_ptr<otel::TracerProvider> CurrentTracerProvider() {
  std::lock_guard lock(Shared().mu);
  return Shared().provider;
}

otel::Resource HandlerResource() {
  otel::Resource r = otel::Resource::Default();
  otel::SetAttr(r.attrs, "webengine.name", std::string("Quarn"));
  otel::SetAttr(r.attrs, "webengine.version", quarn::Version().simple);
  return r;
}

Result<otel::TracerProviderOptions> ProviderOptionsFromEnv() {
  Result<std::shared_ptr<otel::SpanExporter>> exporter = otel::SpanExporterFromEnv();
  // An exporter that cannot be built fails provisioning, whereas problems with the resource or
  // sampler settings go to the error reporter and do not stop it.
  if (!exporter.ok()) return errors::Errorf("creating trace exporter error: %w", exporter.error());
  otel::TracerProviderOptions opts;
  // The resource must be complete before the batch processor is built below, because it is passed
  // to that constructor.
  opts.resource = HandlerResource().Merge(otel::Resource::FromEnv(otel::ReportError));
  opts.sampler = otel::SamplerFromEnv(otel::ReportError);
  opts.attribute_count_limit = static_cast<size_t>(otel::EnvInt("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", 128));
  opts.processor = std::make_shared<otel::BatchSpanProcessor>(
      *std::move(exporter), opts.resource, otel::Scope{"quarn/tracing", quarn::Version().simple},
      otel::BatchOptions::FromEnv());
  return opts;
}

quarn::ModuleInfo Tracing::QuarnModule() const {
  return {"http.handlers.tracing", [] { return std::make_shared<Tracing>(); }};
}

Error Tracing::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  auto w = std::make_shared<Wrapper>();
  w->span_name = SpanName.empty() ? "handler" : SpanName;
  // Decided once here, so that a name without a brace skips the replacer on each request.
  w->span_name_ph = w->span_name.find('{') != std::string::npos;
  w->span_attributes = SpanAttributes;
  w->propagators = otel::PropagatorsFromEnv(otel::ReportError);
  Result<std::shared_ptr<otel::TracerProvider>> tp = getTracerProvider(ProviderOptionsFromEnv);
  // Returning here leaves holds_provider_ false and otel_ empty, so a later Cleanup releases
  // nothing.
  if (!tp.ok()) return tp.error();
  holds_provider_ = true;
  w->provider = *tp;
  otel_ = std::move(w);
  return {};
}

Error Tracing::Cleanup() {
  if (!holds_provider_) return {};
  // Cleared before the release, so a second call does nothing even if this one returns an error.
  holds_provider_ = false;
  if (Error e = cleanupTracerProvider(logger_)) return errors::Errorf("tracerProvider shutdown: %w", e);
  return {};
}

Error Tracing::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) {
  // Without a successful Provision there is no provider, and the request passes through untraced.
  if (!otel_) return next.ServeHTTP(w, r);
  const Wrapper& o = *otel_;

  // The incoming context: a propagated one from the header fields, else the span of
  // an enclosing tracing handler.
  otel::Propagated in;
  o.propagators->Extract(r.header, in);
  otel::SpanContext parent = in.span;
  // A valid context from the headers wins. The enclosing span matters when no propagator is
  // configured, since an outer handler then leaves no header fields for this one to read.
  if (!parent.Valid()) {
    if (const otel::SpanContext* enclosing = SpanContextOf(r)) parent = *enclosing;
  }

  // The name is needed to start the span, so its placeholders see only what is known before the
  // route runs. Unknown ones become empty.
  std::string name = o.span_name_ph ? quarnhttp::GetReplacer(r).ReplaceAll(o.span_name, "") : o.span_name;
  otel::Span span = o.provider->StartSpan(std::move(name), parent, otel::SpanKind::kServer);
  if (span.IsRecording()) SetRequestAttributes(span, r);
  const otel::SpanContext& sc = span.Context();

  // Requests made for this one (a proxied upstream) continue the trace from this span.
  otel::Propagated out{sc, std::move(in.baggage)};
  // This must follow Extract, which needs the caller's fields. Writing first would make the span
  // its own parent.
  o.propagators->Inject(out, r.header);

  // An unsampled span still has valid IDs, so variables and log fields are set whether or not the
  // span is recorded.
  if (sc.Valid()) {
    std::string trace_id = sc.trace_id.Hex(), span_id = sc.span_id.Hex();
    if (quarnhttp::RequestState* st = quarnhttp::StateOf(r)) {
      quarnhttp::ExtraLogFields& fields = st->LogFields();
      fields.Add(logger::String("traceID", trace_id));
      fields.Add(logger::String("spanID", span_id));
      // The strings are moved here, after the log fields above have read them.
      st->SetVar("trace_id", std::move(trace_id));
      st->SetVar("span_id", std::move(span_id));
    }
  }

  // Kept so the context can be put back after the route. Otherwise code running later would take
  // the finished span for the current one.
  context::Context outer = r.ctx;
  r.ctx = context::WithValue(outer, SpanContextKey(), sc);
  quarnhttp::ResponseRecorder rec = quarnhttp::NewResponseRecorder(w);
  Error err = next.ServeHTTP(rec, r);
  r.ctx = std::move(outer);

  if (span.IsRecording()) {
    int status = rec.Status();
    // A status of 0 means that the route wrote no response. An error then supplies its own status,
    // 502 for an HTTPError(502), and success counts as 200.
    if (status == 0) status = err ? quarnhttp::StatusOf(err) : 200;
    span.SetAttribute("http.response.status_code", static_cast<int64_t>(status));
    if (rec.Size() > 0) span.SetAttribute("http.response.body.size", static_cast<int64_t>(rec.Size()));
    // Server errors alone mark the span as failed. A 404 keeps its status code attribute and
    // leaves the span's status unset.
    if (status >= 500) {
      span.SetAttribute("error.type", std::to_string(status));
      span.SetStatus(otel::StatusCode::kError, err ? std::string_view(err.Message()) : std::string_view());
    }
    if (!o.span_attributes.empty()) {
      quarn::Replacer& repl = quarnhttp::GetReplacer(r);
      // Expanded after the route, so these values can use placeholders that later handlers filled
      // in.
      for (const auto& [key, value] : o.span_attributes) span.SetAttribute(key, repl.ReplaceAll(value, ""));
    }
  }
  span.End();
  return err;
}

Error Tracing::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the directive's name
  // By now a matcher token is no longer expected, so anything left on the directive's line is an
  // error.
  if (d.NextArg()) return d.ArgErr();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() == "span") {
      if (!d.NextArg()) return d.ArgErr();
      // A repeated span line replaces the earlier name.
      SpanName = d.Val();
      if (d.NextArg()) return d.ArgErr();
    } else if (d.Val() == "span_attributes") {
      if (d.NextArg()) return d.ArgErr();
      for (int inner = d.Nesting(); d.NextBlock(inner);) {
        std::string key = d.Val();
        if (!d.NextArg()) return d.ArgErr();
        std::string value = d.Val();
        if (d.NextArg()) return d.ArgErr();
        // Assigning through the key lets a later line win: "a 1" followed by "a 3" leaves "3".
        SpanAttributes[key] = std::move(value);
      }
    } else {
      return d.ArgErr();
    }
  }
  return {};
}

void RegisterModules() {
  // Failures of the OpenTelemetry layer that have no caller to return to (exports of
  // spans and metrics, malformed environment values) go to the default log.
  otel::SetErrorHandler([](const Error& e) {
    quarn::Log().Named("opentelemetry").Error("opentelemetry error", logger::String("error", e.Message()));
  });
  quarn::RegisterModule<Tracing>();
  httpquarnfile::RegisterHandlerDirective("tracing", [](httpquarnfile::Helper h) -> Result<httpquarnfile::HandlerPtr> {
    auto t = std::make_shared<Tracing>();
    if (Error err = t->UnmarshalQuarnfile(h.Disp())) return err;
    return httpquarnfile::HandlerPtr(t);
  });
}

}  // namespace tracing
