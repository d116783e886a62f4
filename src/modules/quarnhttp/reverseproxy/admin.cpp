/*
 * Builds the upstream list for the admin endpoint from three sources in turn: static hosts,
 * addresses with requests in flight that the static pass did not give, then dynamic hosts. The
 * route handler encodes the list as JSON and answers a method other than GET with a 405 error.
 */
#include "modules/quarnhttp/reverseproxy/admin.h"

#include <set>

#include "modules/quarnhttp/reverseproxy/hosts.h"
#include "platform/errors/errorf.h"

namespace reverseproxy {

quarn::ModuleInfo adminUpstreams::QuarnModule() const {
  return {"admin.api.reverse_proxy", [] { return std::make_shared<adminUpstreams>(); }};
}

std::vector<upstreamStatus> listUpstreams() {
  std::vector<upstreamStatus> out;
  std::set<std::string> seen;
  rangeStaticHosts([&](const std::string& dial, const Host& h) {
    out.push_back({dial, h.NumRequests(), h.Fails()});
    seen.insert(dial);
  });
  for (const auto& [addr, n] : getInFlightRequests()) {
    // An address from this map comes with a request count alone, so its failures are given as 0;
    // idle ones are left out.
    if (n > 0 && !seen.count(addr)) out.push_back({addr, n, 0});
  }
  rangeDynamicHosts([&](const std::string& dial, const Host& h) { out.push_back({dial, h.NumRequests(), h.Fails()}); });
  return out;
}

std::vector<quarn::AdminRoute> adminUpstreams::Routes() {
  return {{"/reverse_proxy/upstreams",
           std::make_shared<quarn::AdminHandlerFunc>([](http::ResponseWriter& w, http::Request& r) -> Error {
             if (r.method != "GET") return quarn::NewAPIError(405, errors::New("method not allowed"));
             w.Header().Set("Content-Type", "application/json");
             auto js = json::Marshal(listUpstreams());
             if (!js.ok()) return quarn::NewAPIError(500, js.error());
             std::string body = *js;
             // Should an empty list be encoded as null, the client still gets an array.
             if (body == "null") body = "[]";
             body.push_back('\n');
             auto wr = w.Write(body);
             if (!wr.ok()) return quarn::NewAPIError(500, wr.error());
             return {};
           })}};
}

}  // namespace reverseproxy
