/*
 * Pushes resources to the client ahead of the response that needs them. ServeHTTP sends the
 * configured targets first, then runs the next handler behind a wrapping writer, which pushes the
 * response's own Link targets when the status is written. Both stages share one set of push
 * headers, built once per call. A marker header on pushed requests stops them from pushing again,
 * and a request variable keeps Link targets from going out twice. A push failure ends its stage
 * but does not fail the request.
 */
#include "modules/quarnhttp/push/push.h"

#include "modules/quarnhttp/access_log.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/responsewriter.h"
#include "modules/quarnhttp/server.h"
#include "quarn/log_buffer.h"
#include "platform/errors/errorf.h"
#include "quarnconfig/httpquarnfile/directives.h"

namespace push {

namespace {

constexpr std::string_view kMarker = "Quarn-Push";

// The result is a view into s and lives no longer than it. Text that is all whitespace gives an
// empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Pushes Link targets when the status is written; every other operation goes straight
// to the writer it wraps.
class linkPusher final : public quarnhttp::ResponseWriterWrapper {
 public:
  // Holds references only. The object lives on the stack of ServeHTTP, which also owns the header,
  // so it must not be used once the next handler has returned.
  linkPusher(http::ResponseWriter& w, const Handler& h, http::Pusher& pusher, const http::Header& header,
             http::Request& r)
      : ResponseWriterWrapper(w), handler_(h), pusher_(pusher), header_(header), request_(r) {}

  void WriteHeader(int status) override {
    const http::Header& hdr = w_->Header();
    // The mark is kept on the request, not in this object, so nested push handlers see each
    // other's. It also covers repeated calls: with status 103 followed by 200, only the first call
    // that finds a Link field pushes.
    if (hdr.Has("Link") && quarnhttp::GetVar(request_, kPushedLink) == nullptr) {
      std::vector<std::string> links = hdr.Values("Link");
      handler_.Logger().Debug("pushing Link resources", logger::Strings("linked", links));
      quarnhttp::SetVar(request_, kPushedLink, true);
      // Pushing precedes the forwarded status, so the promises are made before the response that
      // refers to them begins.
      servePreloadLinks(pusher_, header_, links);
    }
    w_->WriteHeader(status);
  }

 private:
  const Handler& handler_;
  http::Pusher& pusher_;
  const http::Header& header_;
  http::Request& request_;
};

}  // namespace

quarn::ModuleInfo Handler::QuarnModule() const {
  return {"http.handlers.push", [] { return std::make_shared<Handler>(); }};
}

Error Handler::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  if (Headers) {
    if (Error err = Headers->Ops.Provision(ctx)) return Errorf("provisioning header operations: %v", err);
  }
  return {};
}

// Only the listed fields are taken from the request, so cookies and authorization are not carried
// over by default. Repeated fields are all kept. The configured operations run last and therefore
// see, and can change, everything set before them.
http::Header Handler::initializePushHeaders(const http::Request& r, const quarn::Replacer& repl) const {
  http::Header hdr;
  hdr.Set(kMarker, "1");
  for (std::string_view field : {"Accept-Encoding", "Accept-Language", "Accept", "Cache-Control", "User-Agent"}) {
    for (size_t i = 0; i < r.header.Size(); i++) {
      const http::Header::Field& f = r.header.At(i);
      if (!r.header.IsMarker(i) && f.key == field) hdr.AddCanonical(f.key, f.value);
    }
  }
  if (Headers) Headers->Ops.ApplyTo(hdr, repl);
  return hdr;
}

Error Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) {
  auto* pusher = dynamic_cast<http::Pusher*>(&w);
  // Without push support, or for a request that is itself a push, the handler steps aside and
  // passes on the original writer, so Link fields are not examined either.
  if (pusher == nullptr || r.header.Has(kMarker)) return next.ServeHTTP(w, r);

  quarn::Replacer& repl = quarnhttp::GetReplacer(r);
  // Affects only the debug log below: it is handed to the loggable header as the credentials
  // setting and does not change what is pushed.
  bool creds = false;
  if (const quarnhttp::Server* srv = quarnhttp::ServerOf(r); srv != nullptr && srv->Logs) {
    creds = srv->Logs->ShouldLogCredentials;
  }
  http::PushOptions opts;
  opts.header = initializePushHeaders(r, repl);
  for (const Resource& res : Resources) {
    if (logger_.Enabled(logger::Level::kDebug)) {
      quarn::LoggableHTTPHeader lh(&opts.header, creds);
      logger_.Debug("pushing resource", logger::String("uri", r.request_uri), logger::String("push_method", res.Method),
                    logger::String("push_target", res.Target), logger::Object("push_headers", lh));
    }
    opts.method = res.Method.empty() ? "GET" : res.Method;
    // A placeholder without a value becomes ".", so "/r/{http.request.header.X-Nope}" turns into
    // "/r/." when that field is missing.
    std::string target = repl.ReplaceAll(res.Target, ".");
    // A failure skips the remaining resources and is not returned; the route still runs.
    if (pusher->Push(target, &opts)) break;
  }
  linkPusher lp(w, *this, *pusher, opts.header, r);
  return next.ServeHTTP(lp, r);
}

// In "</a.css>; rel=preload, bad>part<" the first entry yields the uri /a.css with rel set to
// preload. The second is dropped because its closing bracket comes before the opening one.
std::vector<linkResource> parseLinkHeader(std::string_view value) {
  std::vector<linkResource> out;
  if (value.empty()) return out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string_view part = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Moving one past the end is what stops the loop, since a start equal to the size is still a
    // valid, empty last part. The parameter loop below ends the same way.
    start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    size_t li = part.find('<'), ri = part.find('>');
    if (li == std::string_view::npos || ri == std::string_view::npos || ri < li) continue;
    linkResource l;
    l.uri = TrimSpace(part.substr(li + 1, ri - li - 1));
    std::string_view params = TrimSpace(part.substr(ri + 1));
    size_t p = 0;
    while (p <= params.size()) {
      size_t semi = params.find(';', p);
      std::string_view piece =
          TrimSpace(params.substr(p, semi == std::string_view::npos ? std::string_view::npos : semi - p));
      p = semi == std::string_view::npos ? params.size() + 1 : semi + 1;
      size_t eq = piece.find('=');
      std::string key(TrimSpace(piece.substr(0, eq)));
      // The text after ">" normally starts with ";", which makes the first piece empty; it is
      // skipped here.
      if (key.empty()) continue;
      // A parameter without "=" gets its own name as value, so "nopush" maps to "nopush". A
      // repeated key keeps the last value, and quotation marks are not removed.
      l.params[key] = eq == std::string_view::npos ? key : std::string(TrimSpace(piece.substr(eq + 1)));
    }
    out.push_back(std::move(l));
  }
  return out;
}

void servePreloadLinks(http::Pusher& pusher, const http::Header& hdr, const std::vector<std::string>& links) {
  http::PushOptions opts;
  opts.method = "GET";
  opts.header = hdr;
  for (const std::string& link : links) {
    for (const linkResource& res : parseLinkHeader(link)) {
      if (res.params.contains("nopush")) continue;
      if (res.uri.starts_with("//") || res.uri.starts_with("http://") || res.uri.starts_with("https://")) continue;
      // Leaves both loops, so later Link values are not tried either.
      if (pusher.Push(res.uri, &opts)) return;
    }
  }
}

Error Handler::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the directive name
  if (d.NextArg()) Resources.push_back({"", d.Val()});
  while (d.NextBlock(0)) {
    std::string what = d.Val();
    if (what == "headers") {
      if (d.NextArg()) return d.ArgErr();
      for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
        std::vector<std::string> args{d.Val()};
        for (auto& a : d.RemainingArgs()) args.push_back(std::move(a));
        // Created on the first operation, so an empty headers block leaves the option unset.
        if (!Headers) Headers.emplace();
        if (args.size() > 3) return d.ArgErr();
        // Left unset unless a third argument is present, which keeps "no replacement" distinct
        // from an empty one.
        std::optional<std::string> replacement;
        if (args.size() == 3) replacement = args[2];
        Error err = headers::applyHeaderOp(Headers->Ops, nullptr, args[0], args.size() > 1 ? args[1] : "", replacement);
        if (err) return d.Err(err.Message());
      }
      continue;
    }
    if (what == "GET" || what == "HEAD") {
      if (!d.NextArg()) return d.ArgErr();
      Resources.push_back({what, d.Val()});
      continue;
    }
    // Any other word is taken as a target; its empty method becomes GET when the request is
    // served.
    Resources.push_back({"", what});
  }
  return {};
}

void RegisterModules() {
  quarn::RegisterModule<Handler>();
  httpquarnfile::RegisterHandlerDirective("push", [](httpquarnfile::Helper h) -> Result<httpquarnfile::HandlerPtr> {
    auto p = std::make_shared<Handler>();
    if (Error err = p->UnmarshalQuarnfile(h.Disp())) return err;
    return httpquarnfile::HandlerPtr(p);
  });
}

}  // namespace push
