// The reverse-proxy command: a one-site reverse proxy from flags alone. It builds a
// whole configuration (an http app with one server and one reverse_proxy route, a tls
// app when asked for), runs it and blocks.

#include "modules/quarnhttp/reverseproxy/command.h"

#include <chrono>
#include <map>
#include <thread>

#include "modules/quarnhttp/reverseproxy/addresses.h"
#include "platform/errors/errorf.h"
#include "platform/http/header.h"
#include "platform/logger/field.h"
#include "quarn/config.h"
#include "quarn/exit.h"
#include "quarn/lifecycle.h"
#include "quarn/logging.h"
#include "quarn/network_address.h"
#include "quarnconfig/httpquarnfile/addresses.h"

namespace reverseproxy {

namespace {

// In a raw string the line breaks, indents and quotes reach the help output as they stand here.
constexpr const char* kLong = R"(
A simple but production-ready reverse proxy. Useful for quick deployments,
demos, and development.

Simply shuttles HTTP(S) traffic from the --from address to the --to address.
Multiple --to addresses may be specified by repeating the flag.

Unless otherwise specified in the addresses, the --from address will be
assumed to be HTTPS if a hostname is given, and the --to address will be
assumed to be HTTP.

If the --from address has a host or IP, Quarn will attempt to serve the
proxy over HTTPS with a certificate (unless overridden by the HTTP scheme
or port).

If serving HTTPS: 
  --disable-redirects can be used to avoid binding to the HTTP port.
  --internal-certs can be used to force issuance certs using the internal
    CA instead of attempting to issue a public certificate.

For proxying:
  --header-up can be used to set a request header to send to the upstream.
  --header-down can be used to set a response header to send back to the client.
  --change-host-header sets the Host header on the request to the address
    of the upstream, instead of defaulting to the incoming Host header.
	This is a shortcut for --header-up "Host: {http.reverse_proxy.upstream.hostport}".
  --insecure disables TLS verification with the upstream. WARNING: THIS
    DISABLES SECURITY BY NOT VERIFYING THE UPSTREAM'S CERTIFICATE.
)";

// Strips spaces and tabs only. Text made of nothing else gives an empty string, which the callers
// below treat as a missing part.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// "Field: value" values of a header flag as set operations; a later value for the
// same field replaces the earlier.
Result<std::map<std::string, std::string>> headerSets(quarncmd::Flags flags, const char* name) {
  auto list = flags.FlagSet().GetStringList(name);
  if (!list.ok()) return errors::Errorf("invalid header flag: %v", list.error());
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < list->size(); i++) {
    const std::string& v = (*list)[i];
    // The first colon splits, so a value may hold more of them: "Host: a:80" gives Host and a:80.
    // Without a colon both parts stay empty and the check below refuses the entry, as it does an
    // empty value.
    size_t colon = v.find(':');
    std::string field = colon == std::string::npos ? "" : trim(std::string_view(v).substr(0, colon));
    std::string value = colon == std::string::npos ? "" : trim(std::string_view(v).substr(colon + 1));
    if (field.empty() || value.empty()) {
      return errors::Errorf("%s %d: invalid format \"%s\" (expecting \"Field: value\")", name, static_cast<int>(i), v);
    }
    // The canonical name makes x-a and X-A one key. It also lets --change-host-header find a Host
    // entry however the user spelled it.
    out[http::CanonicalHeaderKey(field)] = value;
  }
  return out;
}

// A field's value becomes an array of one string and is not split at commas: X-A with 1,2 gives
// {"set":{"X-A":["1,2"]}}.
json::Value setOps(const std::map<std::string, std::string>& sets) {
  json::Object set;
  for (const auto& [field, value] : sets) set[field] = json::Array{json::Value(value)};
  return json::Object{{"set", json::Value(std::move(set))}};
}

}  // namespace

// Builds the document from the inside out: upstreams and transport, then the handler, its route,
// the server, the apps and the top level. It returns at the first invalid flag and starts nothing
// itself; cmdReverseProxy runs the result.
Result<ProxyCommandConfig> ReverseProxyConfig(quarncmd::Flags flags) {
  auto raw_to = flags.FlagSet().GetStringList("to");
  if (!raw_to.ok()) return errors::Errorf("invalid to flag: %v", raw_to.error());
  // Every use of --to may hold several addresses separated by commas.
  std::vector<std::string> to;
  for (const std::string& v : *raw_to) {
    size_t start = 0;
    // Steps from comma to comma and drops empty pieces: "a:1,,b:2" gives a:1 and b:2, while ","
    // gives nothing and ends in the error below.
    for (;;) {
      size_t comma = v.find(',', start);
      std::string a = trim(std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!a.empty()) to.push_back(std::move(a));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (to.empty()) return errors::New("--to is required");

  const std::string from = flags.String("from");
  auto parsed = httpquarnfile::ParseAddress(from);
  if (!parsed.ok()) return errors::Errorf("invalid downstream address %s: %v", from, parsed.error());
  httpquarnfile::Address site = *parsed;
  if (!site.Path.empty()) return errors::Errorf("paths are not allowed: %s", from);
  // The scheme has to be settled before the port, whose default depends on it. example.com becomes
  // https on 443 and example.com:80 becomes http; :8080 has no host to get a certificate for, so
  // it becomes http too.
  if (site.Scheme.empty()) site.Scheme = (site.Port == "80" || site.Host.empty()) ? "http" : "https";
  if (site.Port.empty()) site.Port = site.Scheme == "http" ? "80" : "443";

  std::string upstream_scheme;
  json::Array upstreams;
  std::vector<std::string> dials;
  for (const std::string& t : to) {
    auto addr = parseUpstreamDialAddress(t);
    if (!addr.ok()) return errors::Errorf("invalid upstream address %s: %v", t, addr.error());
    if (upstream_scheme.empty()) upstream_scheme = addr->scheme;
    const std::string dial = addr->dialAddr();
    dials.push_back(dial);
    // The joined text is parsed again to learn whether its port is a range; dials keeps the range
    // whole for the log.
    auto na = quarn::ParseNetworkAddressWithDefaults(dial, "tcp", 0);
    if (!na.ok()) return errors::Errorf("invalid upstream address %s: %v", dial, na.error());
    if (na->PortRangeSize() > 1) {
      for (uint64_t i = 0; i < na->PortRangeSize(); i++) {
        upstreams.push_back(json::Object{{"dial", json::Value(na->JoinHostPort(i))}});
      }
    } else {
      upstreams.push_back(json::Object{{"dial", json::Value(dial)}});
    }
  }

  json::Object transport{{"protocol", json::Value("http")}};
  // An https upstream gets a tls object even if it stays empty. --insecure is read only in this
  // branch, so it has no effect with another scheme.
  if (upstream_scheme == "https") {
    json::Object tls;
    if (flags.Bool("insecure")) tls["insecure_skip_verify"] = json::Value(true);
    transport["tls"] = json::Value(std::move(tls));
  }

  // Counted before the array is moved into the handler, after which its size can no longer be
  // relied on.
  const size_t upstream_count = upstreams.size();
  json::Object handler{{"handler", json::Value("reverse_proxy")},
                       {"transport", json::Value(std::move(transport))},
                       {"upstreams", json::Value(std::move(upstreams))}};
  auto up = headerSets(flags, "header-up");
  if (!up.ok()) return up.error();
  auto down = headerSets(flags, "header-down");
  if (!down.ok()) return down.error();
  // Comes after the header flags are read, so it wins over a Host given with --header-up. The
  // value is a placeholder for the address of the upstream.
  if (flags.Bool("change-host-header")) (*up)["Host"] = "{http.reverse_proxy.upstream.hostport}";
  // With no header changes the key is left out, and likewise each direction that has none.
  if (!up->empty() || !down->empty()) {
    json::Object headers;
    if (!up->empty()) headers["request"] = setOps(*up);
    if (!down->empty()) headers["response"] = setOps(*down);
    handler["headers"] = json::Value(std::move(headers));
  }

  json::Object route{{"handle", json::Array{json::Value(std::move(handler))}}};
  // A site such as :8080 has no host, so its route gets no matcher and is not tied to a host name.
  if (!site.Host.empty()) route["match"] = json::Array{json::Object{{"host", json::Array{json::Value(site.Host)}}}};

  // Only the port goes into the listener: example.com listens on :443, and its name is checked by
  // the route's matcher.
  json::Object srv{{"listen", json::Array{json::Value(":" + site.Port)}},
                   {"routes", json::Array{json::Value(std::move(route))}}};
  if (flags.Bool("access-log")) srv["logs"] = json::Object{};
  // Plain http switches automatic HTTPS off as a whole, so --disable-redirects matters only for an
  // https site.
  if (site.Scheme == "http") {
    srv["automatic_https"] = json::Object{{"disable", json::Value(true)}};
  } else if (flags.Bool("disable-redirects")) {
    srv["automatic_https"] = json::Object{{"disable_redirects", json::Value(true)}};
  }

  json::Object apps{{"http", json::Object{{"servers", json::Object{{"proxy", json::Value(std::move(srv))}}}}}};
  // The policy names the site's host as its subject, so without a host --internal-certs adds
  // nothing.
  if (flags.Bool("internal-certs") && !site.Host.empty()) {
    json::Object policy{{"subjects", json::Array{json::Value(site.Host)}},
                        {"issuers", json::Array{json::Object{{"module", json::Value("internal")}}}}};
    apps["tls"] = json::Object{{"automation", json::Object{{"policies", json::Array{json::Value(std::move(policy))}}}}};
  }

  json::Object cfg;
  // The running proxy has no admin endpoint and does not store this configuration.
  cfg["admin"] = json::Object{{"disabled", json::Value(true)},
                              {"config", json::Object{{"persist", json::Value(false)}}}};
  cfg["apps"] = json::Value(std::move(apps));
  if (flags.Bool("debug")) {
    cfg["logging"] = json::Object{{"logs", json::Object{{"default", json::Object{{"level", json::Value("DEBUG")}}}}}};
  }
  return ProxyCommandConfig{json::Value(std::move(cfg)), site.String(), std::move(dials), upstream_count};
}

namespace {

// Returns only on failure, with exit code 1; once the configuration runs it blocks. Signal
// handling is set up first, so it is in place before anything starts.
std::pair<int, Error> cmdReverseProxy(quarncmd::Flags flags) {
  quarn::trapSignalsCrossPlatform();
  auto built = ReverseProxyConfig(flags);
  if (!built.ok()) return {1, built.error()};
  // A Config is filled by decoding JSON, so the document is written out as text and read back.
  auto encoded = json::Marshal(built->Document);
  if (!encoded.ok()) return {1, encoded.error()};
  quarn::Config cfg;
  if (Error err = json::Unmarshal(*encoded, cfg)) return {1, err};
  if (Error err = quarn::Run(cfg)) return {1, err};

  quarn::Log().Info("quarn proxying", logger::String("from", built->From), logger::Strings("to", built->To));
  // The document itself names no policy. With a single upstream there is nothing to choose, so the
  // line is left out.
  if (built->Upstreams > 1) {
    quarn::Log().Info("using default load balancing policy", logger::String("policy", "random"));
  }
  // Run has already returned at this point, and leaving the function would end the command, so
  // this thread sleeps for good.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

// The names must match those that ReverseProxyConfig reads. Because this is separate from the
// registration, a test can declare the same flags on its own set.
void DefineReverseProxyFlags(cli::FlagSet& fs) {
  fs.String("from", "f", "localhost", "Address on which to receive traffic");
  fs.StringList("to", "t", {}, "Upstream address(es) to which traffic should be sent");
  fs.Bool("change-host-header", "c", false, "Set upstream Host header to address of upstream");
  fs.Bool("insecure", "", false,
          "Disable TLS verification (WARNING: DISABLES SECURITY BY NOT VERIFYING TLS CERTIFICATES!)");
  fs.Bool("disable-redirects", "r", false, "Disable HTTP->HTTPS redirects");
  fs.Bool("internal-certs", "i", false, "Use internal CA for issuing certs");
  fs.StringList("header-up", "H", {}, "Set a request header to send to the upstream (format: \"Field: value\")");
  fs.StringList("header-down", "d", {},
                "Set a response header to send back to the client (format: \"Field: value\")");
  fs.Bool("access-log", "", false, "Enable the access log");
  fs.Bool("debug", "v", false, "Enable verbose debug logs");
}

namespace {

// Declares the flags on the parser entry and runs the command through the adapter
// that logs a failure once and carries the exit code.
void setUp(cli::Command& entry) {
  DefineReverseProxyFlags(entry.Flags());
  entry.SetRun(quarncmd::WrapCommandFunc(cmdReverseProxy));
}

}  // namespace

void RegisterReverseProxyCommand() {
  // Flags and Func stay null because setUp puts both the flags and the run function on the parser
  // entry.
  quarncmd::RegisterCommand({
      .Name = "reverse-proxy",
      .Usage = "[--from <addr>] [--to <addr>] [--change-host-header] [--insecure] [--internal-certs] "
               "[--disable-redirects] [--header-up \"Field: value\"] [--header-down \"Field: value\"] "
               "[--access-log] [--debug]",
      .Short = "A quick and production-ready reverse proxy",
      .Long = kLong,
      .Flags = nullptr,
      .Func = nullptr,
      .SetupFunc = setUp,
  });
}

}  // namespace reverseproxy
