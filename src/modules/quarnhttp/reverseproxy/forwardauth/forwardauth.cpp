#include "modules/quarnhttp/reverseproxy/forwardauth/forwardauth.h"

#include <map>
#include <string>

#include "modules/quarnhttp/headers/headers.h"
#include "modules/quarnhttp/response_handler.h"
#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "modules/quarnhttp/rewrite/rewrite.h"
#include "modules/quarnhttp/routes.h"
#include "platform/http/header.h"
#include "platform/json/json.h"
#include "quarnconfig/quarnconfig.h"

namespace forwardauth {

namespace {

std::string Quoted(std::string_view s) {
  auto out = json::Marshal(std::string(s));
  return out.ok() ? *out : "\"\"";
}

quarnhttp::Route HandlerRoute(std::string handler_json) {
  quarnhttp::Route r;
  r.HandlersRaw.emplace_back(std::move(handler_json));
  return r;
}

// The routes run on a 2xx answer. Every target header is first removed from the
// client's request, so that a value sent by the client never reaches the backend as
// if the service had vouched for it; it is set again only from a non-empty header of
// the answer.
std::vector<quarnhttp::Route> SuccessRoutes(const std::map<std::string, std::string>& copy) {
  std::vector<quarnhttp::Route> routes;
  routes.push_back(HandlerRoute(R"({"handler":"vars"})"));
  for (const auto& [source, target] : copy) {
    const std::string from = http::CanonicalHeaderKey(source);
    const std::string to = http::CanonicalHeaderKey(target);
    const std::string placeholder = "{http.reverse_proxy.header." + from + "}";
    routes.push_back(HandlerRoute(R"({"handler":"headers","request":{"delete":[)" + Quoted(to) + "]}}"));
    quarnhttp::Route set = HandlerRoute(R"({"handler":"headers","request":{"set":{)" + Quoted(to) + ":[" +
                                        Quoted(placeholder) + "]}}}");
    quarn::ModuleMap m;
    m["not"] = json::Raw(R"([{"vars":{)" + Quoted(placeholder) + R"(:[""]}}])");
    set.MatcherSetsRaw.push_back(std::move(m));
    routes.push_back(std::move(set));
  }
  return routes;
}

}  // namespace

Result<std::vector<httpquarnfile::ConfigValue>> parseQuarnfile(httpquarnfile::Helper h) {
  if (!h->Next()) return h->ArgErr();
  auto set = h.ExtractMatcherSet();
  if (!set.ok()) return set.error();
  h->Next();  // the name again, after the matcher token was taken out
  quarnfile::Dispenser d(h->NextSegment());

  auto rp = std::make_shared<reverseproxy::Handler>();
  rp->Headers.emplace();
  rp->Headers->Request.emplace();
  rp->Headers->Request->Set["X-Forwarded-Method"] = {"{http.request.method}"};
  rp->Headers->Request->Set["X-Forwarded-Uri"] = {"{http.request.uri}"};
  rp->Rewrite.emplace();
  rp->Rewrite->Method = "GET";

  bool have_uri = false;
  // Source name as written -> target name; ordered by source, a later target replacing.
  std::map<std::string, std::string> copy;
  while (d.Next()) {
    while (d.NextBlock(0)) {
      // Lines of nested blocks (a transport block, say) belong to reverse_proxy.
      if (d.Nesting() != 1) continue;
      const std::string v = d.Val();
      if (v == "uri") {
        if (!d.NextArg()) return d.ArgErr();
        if (have_uri) return d.Errf("cannot re-declare uri: %s", d.Val());
        rp->Rewrite->URI = d.Val();
        have_uri = true;
        d.DeleteN(2);
      } else if (v == "copy_headers") {
        std::vector<std::string> names = d.RemainingArgs();
        int tokens = static_cast<int>(names.size()) + 1;
        bool block = false;
        for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
          block = true;
          names.push_back(d.Val());
          tokens++;
        }
        // With a block the cursor is on its closing brace: the two braces go too.
        if (block) tokens += 2;
        for (const std::string& n : names) {
          size_t gt = n.find('>');
          if (gt == std::string::npos) {
            copy[n] = n;
          } else {
            std::string source = n.substr(0, gt);
            std::string target = n.substr(gt + 1);
            if (size_t second = target.find('>'); second != std::string::npos) target.resize(second);
            if (source.empty() || target.empty()) return d.Errf("invalid copy_headers entry: %s", n);
            copy[source] = target;
          }
        }
        if (copy.empty()) return d.ArgErr();
        d.DeleteN(tokens);
      }
    }
  }
  d.Reset();
  if (!have_uri) return d.Err("the 'uri' subdirective is required");

  quarnhttp::ResponseHandler success;
  success.Match.emplace();
  success.Match->StatusCode = std::vector<int>{2};
  success.Routes = SuccessRoutes(copy);
  rp->HandleResponse.push_back(std::move(success));

  httpquarnfile::Helper hd = h.WithDispenser(&d);
  if (Error e = rp->UnmarshalQuarnfile(d); e) return e;
  if (Error e = rp->FinalizeUnmarshalQuarnfile(hd); e) return e;

  quarnhttp::Route route;
  if (*set) route.MatcherSetsRaw.push_back(**set);
  route.HandlersRaw.emplace_back(quarnconfig::JSONModuleObject(*rp, "handler", "reverse_proxy", h.warnings));
  return std::vector<httpquarnfile::ConfigValue>{{"route", std::move(route), ""}};
}

void RegisterModules() { httpquarnfile::RegisterDirective("forward_auth", parseQuarnfile); }

}  // namespace forwardauth
