/*
 * Provides two handlers for routes that run while a reverse proxy response is being handled: one
 * sends that response to the client, the other copies its header fields into the reply being built
 * and passes the request on. Both find the response through a context object stored on the
 * request, and answer with a 500 error when it is absent. Provision has to run before the header
 * handler serves, since it fills the sets that the filter reads.
 */
#include "modules/quarnhttp/reverseproxy/copyresponse.h"

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "platform/errors/errorf.h"
#include "quarnconfig/httpquarnfile/directives.h"
#include "quarnconfig/httpquarnfile/numbers.h"

namespace reverseproxy {

namespace {
// Returns null when the request carries no such context. The shared pointer is copied, so the
// context stays alive while the handler uses it.
std::shared_ptr<handleResponseContext> contextOf(const http::Request& r) {
  const auto* v = r.ctx.ValueAs<std::shared_ptr<handleResponseContext>>(handleResponseContextKey());
  return v ? *v : nullptr;
}
}  // namespace

quarn::ModuleInfo CopyResponseHandler::QuarnModule() const {
  return {"http.handlers.copy_response", [] { return std::make_shared<CopyResponseHandler>(); }};
}

Error CopyResponseHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler&) {
  quarn::Replacer& repl = quarnhttp::GetReplacer(r);
  auto hrc = contextOf(r);
  if (!hrc) {
    return quarnhttp::HTTPError(500, errors::New("cannot use 'copy_response' outside of reverse_proxy's handle_response routes"));
  }
  if (!StatusCode.empty()) {
    // Placeholders are replaced per request, so the number can only be checked here. Text that is
    // not an integer gives a 500 before the response is changed.
    std::string s = repl.ReplaceAll(StatusCode.String(), "");
    auto n = httpquarnfile::atoi(s);
    if (!n.ok()) return quarnhttp::HTTPError(500, n.error());
    hrc->response->status_code = static_cast<int>(*n);
  }
  // Set before the call, so the response counts as finalized even if sending it fails. The next
  // handler is not called: this one ends the chain.
  hrc->isFinalized = true;
  return hrc->handler->finalizeResponse(w, r, *hrc->response, repl, hrc->start, hrc->logger);
}

Error CopyResponseHandler::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();
  auto args = d.RemainingArgs();
  if (args.size() == 1) {
    // The short form takes a positive integer only. The block form stores its text unparsed, so a
    // placeholder there is left for ServeHTTP to resolve.
    if (auto n = httpquarnfile::atoi(args[0]); n.ok() && *n > 0) {
      StatusCode = args[0];
      return {};
    }
  }
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() != "status") return d.Errf("unrecognized subdirective '%s'", d.Val());
    if (!d.NextArg()) return d.ArgErr();
    StatusCode = d.Val();
  }
  return {};
}

quarn::ModuleInfo CopyResponseHeadersHandler::QuarnModule() const {
  return {"http.handlers.copy_response_headers", [] { return std::make_shared<CopyResponseHeadersHandler>(); }};
}

Error CopyResponseHeadersHandler::Provision(quarn::Context) {
  // Names are put in canonical form (x-foo becomes X-Foo) because ServeHTTP looks up the
  // response's keys in these sets exactly as they stand.
  for (const auto& f : Include) includeMap_.insert(http::CanonicalHeaderKey(f));
  for (const auto& f : Exclude) excludeMap_.insert(http::CanonicalHeaderKey(f));
  return {};
}

Error CopyResponseHeadersHandler::Validate() {
  if (!Include.empty() && !Exclude.empty()) return errors::New("cannot define both 'exclude' and 'include' lists at the same time");
  return {};
}

Error CopyResponseHeadersHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) {
  auto hrc = contextOf(r);
  if (!hrc) {
    return quarnhttp::HTTPError(
        500, errors::New("cannot use 'copy_response_headers' outside of reverse_proxy's handle_response routes"));
  }
  // Works on a copy, so stripping the hop-by-hop fields leaves the stored response intact for a
  // later handler.
  http::Header copy = hrc->response->header;
  stripHopByHopHeaders(copy);
  for (size_t i = 0; i < copy.Size(); i++) {
    const auto& f = copy.At(i);
    if (f.no_values) continue;
    // An empty set means no restriction: with neither list given, every field that has a value is
    // copied.
    if (!includeMap_.empty() && !includeMap_.count(f.key)) continue;
    if (!excludeMap_.empty() && excludeMap_.count(f.key)) continue;
    // Adds and does not replace, so repeated fields all come through and values already set on the
    // reply stay.
    w.Header().AddCanonical(f.key, f.value);
  }
  return next.ServeHTTP(w, r);
}

Error CopyResponseHeadersHandler::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();
  if (d.NextArg()) return d.ArgErr();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    auto args = d.RemainingArgs();
    if (sub == "include") {
      // Lists add up over repeated lines: "include A" followed by "include B C" gives A, B and C.
      Include.insert(Include.end(), args.begin(), args.end());
    } else if (sub == "exclude") {
      Exclude.insert(Exclude.end(), args.begin(), args.end());
    } else {
      return d.Errf("unrecognized subdirective '%s'", sub);
    }
  }
  return {};
}

// Registers both modules and ties each directive name to a parser that fills a new handler, or
// returns the parse error in its place.
void RegisterCopyResponse() {
  quarn::RegisterModule<CopyResponseHandler>();
  quarn::RegisterModule<CopyResponseHeadersHandler>();
  httpquarnfile::RegisterHandlerDirective("copy_response", [](httpquarnfile::Helper h) -> Result<httpquarnfile::HandlerPtr> {
    auto m = std::make_shared<CopyResponseHandler>();
    if (Error e = m->UnmarshalQuarnfile(h.Disp())) return e;
    return httpquarnfile::HandlerPtr(m);
  });
  httpquarnfile::RegisterHandlerDirective("copy_response_headers",
                                          [](httpquarnfile::Helper h) -> Result<httpquarnfile::HandlerPtr> {
                                            auto m = std::make_shared<CopyResponseHeadersHandler>();
                                            if (Error e = m->UnmarshalQuarnfile(h.Disp())) return e;
                                            return httpquarnfile::HandlerPtr(m);
                                          });
}

}  // namespace reverseproxy
