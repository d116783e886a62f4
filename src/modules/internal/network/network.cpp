/*
 * Turns a configured proxy address into a function that answers, for an outgoing request, which
 * proxy to use. Provision keeps the context and logger, Validate parses the address as written,
 * and ProxyFunc returns either a closure that expands placeholders per request or one that parses
 * a fixed text. RegisterModules makes both modules available for loading by ID.
 */
#include "modules/internal/network/network.h"

#include "platform/errors/errorf.h"
#include "quarn/replacer.h"

namespace network {

quarn::ModuleInfo ProxyFromURL::QuarnModule() const {
  return {"quarn.network_proxy.url", [] { return std::make_shared<ProxyFromURL>(); }};
}

Error ProxyFromURL::Provision(quarn::Context ctx) {
  ctx_ = ctx;
  logger_ = ctx.Logger(*this);
  return {};
}

Error ProxyFromURL::Validate() {
  auto u = http::ParseURL(URL);
  if (!u.ok()) return u.error();
  return {};
}

quarn::ProxyFunction ProxyFromURL::ProxyFunc() {
  // The closures capture these copies and not the module, so they stay valid after it is destroyed
  // and do not see later changes to URL.
  const std::string raw = URL;
  const logger::Logger log = logger_;
  if (raw.find('{') != std::string::npos && raw.find('}') != std::string::npos) {
    return [raw, log](const http::Request& r) -> Result<std::optional<http::URL>> {
      std::shared_ptr<quarn::Replacer> repl = quarn::ReplacerFromContext(r.ctx);
      if (!repl) {
        log.Error("failed to obtain replacer from request");
        return errors::New("failed to obtain replacer from request");
      }
      // Unknown placeholders become empty text, so "{unknown.a}{unknown.b}" expands to nothing and
      // is refused below.
      std::string expanded = repl->ReplaceAll(raw, "");
      if (expanded.empty()) {
        log.Error("network_proxy URL was empty after applying placeholders", logger::String("initial_value", raw),
                  logger::String("final_value", expanded), logger::String("hint", "check for invalid placeholders"));
        return errors::New("empty value for network_proxy URL");
      }
      auto u = http::ParseURL(expanded);
      if (!u.ok()) {
        log.Warn("failed to derive transport proxy from network_proxy URL");
        return u.error();
      }
      // A value without a scheme can parse and still have no host: "{proxy.host}" expanding to
      // "proxy.internal:3128" stops here.
      if (u->Hostname().empty()) return errors::New("supplied network_proxy URL is missing a host value");
      QUARN_LOG(log, kDebug, "setting transport proxy url", logger::String("url", expanded));
      return std::optional<http::URL>(*std::move(u));
    };
  }
  return [raw](const http::Request&) -> Result<std::optional<http::URL>> {
    auto u = http::ParseURL(raw);
    if (!u.ok()) return u.error();
    return std::optional<http::URL>(*std::move(u));
  };
}

Error ProxyFromURL::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the module name
  d.Next();
  URL = d.Val();
  return {};
}

quarn::ModuleInfo ProxyFromNone::QuarnModule() const {
  return {"quarn.network_proxy.none", [] { return std::make_shared<ProxyFromNone>(); }};
}

void RegisterModules() {
  quarn::RegisterModule<ProxyFromURL>();
  quarn::RegisterModule<ProxyFromNone>();
}

}  // namespace network
