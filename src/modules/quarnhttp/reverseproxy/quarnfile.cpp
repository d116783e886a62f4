// The Quarnfile syntax of reverse_proxy and of its transport.

#include <algorithm>

#include "modules/quarnhttp/reverseproxy/addresses.h"
#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "modules/quarnhttp/reverseproxy/selectionpolicies.h"
#include "modules/quarnhttp/subroute.h"
#include "modules/quarnhttp/tls_not_matchers.h"
#include "platform/errors/errorf.h"
#include "quarn/logging.h"
#include "quarn/network_address.h"
#include "quarnconfig/httpquarnfile/directives.h"
#include "quarnconfig/httpquarnfile/numbers.h"
#include "quarnconfig/quarnconfig.h"

namespace reverseproxy {

namespace {

// "unlimited" is -1; otherwise a number with an optional decimal (kB, MB...) or
// binary (KiB, MiB...) unit, case-insensitive.
Result<int64_t> parseByteSize(std::string_view s) {
  // Compared before the lower-casing below, so "Unlimited" is not accepted, unlike "MB" or "mb".
  if (s == "unlimited") return int64_t{-1};
  // Stops behind the last leading digit or point, so "1.5MB" gives "1.5" and leaves "MB" as the
  // unit. A sign is not part of a number here.
  size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) i++;
  // Nothing numeric at the front: an empty text, "MB" and "-1" all end here.
  if (i == 0) return Errorf("invalid size: %s", s);
  double num = 0;
  try {
    // std::stod throws when it finds no number, as in ".", or when the number is too large for a
    // double; both become an ordinary error.
    num = std::stod(std::string(s.substr(0, i)));
  } catch (const std::exception&) {
    return Errorf("invalid size: %s", s);
  }
  std::string unit(s.substr(i));
  while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, double> units[] = {
      {"", 1},          {"b", 1},           {"k", 1e3},          {"kb", 1e3},         {"m", 1e6},
      {"mb", 1e6},      {"g", 1e9},         {"gb", 1e9},         {"t", 1e12},         {"tb", 1e12},
      {"ki", 1024.0},   {"kib", 1024.0},    {"mi", 1048576.0},   {"mib", 1048576.0},  {"gi", 1073741824.0},
      {"gib", 1073741824.0}, {"ti", 1099511627776.0}, {"tib", 1099511627776.0}};
  // The product is formed in floating point and then cut to a whole number of bytes: "1.5kB" gives
  // 1500 and "1.5KiB" gives 1536. A number without a unit matches the empty name and counts bytes.
  for (const auto& [u, m] : units) {
    if (unit == u) return static_cast<int64_t>(num * m);
  }
  return Errorf("unhandled size name: %s", unit);
}

// A duration, or a bare whole number of nanoseconds.
Result<quarn::Duration> parseDurationOrInt(std::string_view s) {
  // The whole number is tried first, so "5" means 5 nanoseconds; "5s" fails here and goes on to
  // ParseDuration.
  if (auto n = httpquarnfile::atoi(s); n.ok()) return quarn::Duration(timeutil::Duration{*n});
  return quarn::ParseDuration(s);
}

// "5xx" -> 5; other texts as integers.
Result<int64_t> parseStatus(std::string_view s) {
  // Only the class digit is kept, so a stored 5 means the whole class while 503 means that one
  // status. The "xx" must be in lower case.
  if (s.size() == 3 && s.substr(1) == "xx") s = s.substr(0, 1);
  return httpquarnfile::atoi(s);
}

Upstream makeUpstream(std::string dial) {
  Upstream u;
  u.Dial = std::move(dial);
  return u;
}

// Takes the single argument of a subdirective and fails both when there is none and when a second
// follows. The value is copied before the second NextArg, which moves on to another token.
Result<std::string> oneArg(quarnfile::Dispenser& d) {
  if (!d.NextArg()) return d.ArgErr();
  std::string v = d.Val();
  if (d.NextArg()) return d.ArgErr();
  return v;
}

}  // namespace

// Reads the directive in one pass: the addresses on its own line, then the block, and last the
// transport, which can be settled only when the scheme of every address is known. The routes of
// handle_response are merely set aside here, so FinalizeUnmarshalQuarnfile has to follow. On an
// error the handler keeps what was read so far.
Error Handler::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  // Named matchers belong to one directive, so none may remain from an earlier parse.
  responseMatchers.clear();
  d.Next();
  std::string commonScheme;
  // Needed beside commonScheme because a bare address has an empty scheme, and that too fixes the
  // choice for those that follow.
  bool schemeSeen = false;
  std::shared_ptr<quarn::Module> transport;
  std::string transportName;
  // Noted before the block is read and so speaks of a transport the handler already had, not of
  // one this block names.
  const bool transportPreset = !TransportRaw.empty();

  auto appendUpstream = [&](const std::string& address) -> Error {
    auto pa = parseUpstreamDialAddress(address);
    if (!pa.ok()) return d.WrapErr(pa.error());
    const std::string& scheme = pa->scheme;
    // Tested ahead of the general check so that these two schemes get a message naming the one to
    // use instead.
    if (scheme == "ws") return d.Err("the scheme ws:// is only supported in browsers; use http:// instead");
    if (scheme == "wss") return d.Err("the scheme wss:// is only supported in browsers; use https:// instead");
    if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "h2c") {
      return d.Errf("unsupported URL scheme %s://", scheme);
    }
    // Every upstream of one handler speaks the same protocol: the first address fixes
    // it, a bare address included (so neither order of "a:80 https://b" passes).
    if (schemeSeen && commonScheme != scheme) {
      return d.Errf(
          "for now, all proxy upstreams must use the same scheme (transport protocol); expecting '%s://' but got "
          "'%s://'",
          commonScheme, scheme);
    }
    commonScheme = scheme;
    schemeSeen = true;
    // Stored as text, before any parsing: a port still to be filled in has no number that could be
    // checked or expanded now.
    if (pa->replaceablePort()) {
      Upstreams.push_back(makeUpstream(pa->dialAddr()));
      return {};
    }
    // Parsed even when only the text is kept below, so that a malformed address is reported while
    // the configuration is read.
    auto na = quarn::ParseNetworkAddressWithDefaults(pa->dialAddr(), "tcp", 0);
    if (!na.ok()) return d.WrapErr(na.error());
    // A unix socket has no ports to expand, and a port without a dash is a single address, so
    // either becomes one upstream with the text unchanged.
    if (pa->network.rfind("unix", 0) == 0 || pa->port.find('-') == std::string::npos) {
      Upstreams.push_back(makeUpstream(pa->dialAddr()));
      return {};
    }
    // "localhost:8000-8002" becomes three upstreams, for 8000, 8001 and 8002. They must be split
    // here because fillDialInfo refuses a dial text that stands for more than one address. The
    // wide counter can go past 65535, so a range that ends there still stops.
    for (uint64_t p = na->StartPort; p <= na->EndPort; p++) {
      Upstreams.push_back(makeUpstream(quarn::JoinNetworkAddress("", pa->host, std::to_string(p))));
    }
    return {};
  };
  auto addUpstreams = [&](const std::vector<std::string>& addrs) -> Error {
    for (const std::string& a : addrs) {
      // Stops at the first bad address and wraps the cause, so the message names the address as it
      // was written.
      if (Error e = appendUpstream(a)) return Errorf("parsing upstream '%s': %w", a, e);
    }
    return {};
  };

  // These come before any "to" line, so an address beside the directive's name decides the scheme
  // for the whole block.
  if (Error e = addUpstreams(d.RemainingArgs())) return e;

  // Creates the settings on first use, so a block without any active health line leaves them
  // unset. passiveHC and lb below work the same way.
  auto activeHC = [&]() -> ActiveHealthChecks& {
    if (!HealthChecks) HealthChecks.emplace();
    if (!HealthChecks->Active) HealthChecks->Active.emplace();
    return *HealthChecks->Active;
  };
  auto passiveHC = [&]() -> PassiveHealthChecks& {
    // Shared with activeHC: whichever runs first creates HealthChecks, and the other adds its half
    // to it.
    if (!HealthChecks) HealthChecks.emplace();
    if (!HealthChecks->Passive) HealthChecks->Passive.emplace();
    return *HealthChecks->Passive;
  };
  // The type is written with its namespace because the member LoadBalancing hides the type of the
  // same name inside the class.
  auto lb = [&]() -> reverseproxy::LoadBalancing& {
    if (!LoadBalancing) LoadBalancing.emplace();
    return *LoadBalancing;
  };

  // The nesting level is taken once, before the block is entered, so that NextBlock can tell the
  // end of this block from the end of an inner one.
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    if (!sub.empty() && sub[0] == '@') {
      // Takes the whole definition, with its block, out as a dispenser of its own. The loop then
      // goes on with the next subdirective.
      quarnfile::Dispenser seg = d.NewFromNextSegment();
      if (Error e = quarnhttp::ParseNamedResponseMatcher(seg, responseMatchers)) return e;
      continue;
    }
    if (sub == "to") {
      auto args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      // May be repeated; the addresses add to those already read, under the same scheme rule.
      if (Error e = addUpstreams(args)) return e;
    } else if (sub == "dynamic") {
      if (!d.NextArg()) return d.ArgErr();
      // A handler has room for one dynamic source, so a second line is refused rather than
      // replacing the first.
      if (!DynamicUpstreamsRaw.empty()) return d.Err("dynamic upstreams already specified");
      std::string name = d.Val();
      std::string id = "http.reverse_proxy.upstreams." + name;
      auto mod = quarnfile::UnmarshalModule(d, id);
      if (!mod.ok()) return mod.error();
      // A module found under this name need not be of the right kind, so the type is checked
      // before it is stored.
      if (!dynamic_cast<UpstreamSource*>(mod->get())) {
        return d.Errf("module %s (%s) is not an UpstreamSource", id, (*mod)->TypeName());
      }
      auto js = json::Marshal(**mod);
      if (!js.ok()) return js.error();
      // Kept as JSON, with the module's name placed under "source" so that the right module can be
      // found again when the configuration is loaded.
      DynamicUpstreamsRaw = json::Raw(quarnconfig::JSONModuleObjectFromJSON(*js, "source", name, nullptr));
    } else if (sub == "lb_policy") {
      if (!d.NextArg()) return d.ArgErr();
      // Looks at the policy itself and not just at LoadBalancing, which an earlier lb_retries or
      // lb_try_duration line may already have created.
      if (LoadBalancing && !LoadBalancing->SelectionPolicyRaw.empty()) {
        return d.Err("load balancing selection policy already specified");
      }
      auto raw = readSelectionPolicy(d);
      if (!raw.ok()) return raw.error();
      lb().SelectionPolicyRaw = *std::move(raw);
    } else if (sub == "lb_retries") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      auto n = httpquarnfile::atoi(*v);
      if (!n.ok()) return d.Errf("bad lb_retries number '%s': %v", *v, n.error());
      lb().Retries = *n;
    } else if (sub == "lb_try_duration") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      auto dur = quarn::ParseDuration(*v);
      if (!dur.ok()) return d.Errf("bad duration value %s: %v", *v, dur.error());
      lb().TryDuration = *dur;
    } else if (sub == "lb_try_interval") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      auto dur = quarn::ParseDuration(*v);
      if (!dur.ok()) return d.Errf("bad interval value '%s': %v", *v, dur.error());
      lb().TryInterval = *dur;
    } else if (sub == "lb_retry_match") {
      auto set = quarnhttp::ParseQuarnfileNestedMatcherSet(d);
      if (!set.ok()) return d.Errf("failed to parse lb_retry_match: %v", set.error());
      // Each lb_retry_match line adds a matcher set of its own; earlier ones stay.
      lb().RetryMatchRaw.push_back(*std::move(set));
    } else if (sub == "health_uri" || sub == "health_path" || sub == "health_body" || sub == "health_method" ||
               sub == "health_request_body") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      // Called once the argument is known to be good, so a malformed line does not create empty
      // settings.
      ActiveHealthChecks& a = activeHC();
      if (sub == "health_uri") a.URI = *v;
      if (sub == "health_path") {
        a.Path = *v;
        // A warning and not an error: the value still goes to Path, a field separate from URI, and
        // the configuration still loads.
        quarn::Log().Named("config.adapter.quarnfile")
            .Warn("the 'health_path' subdirective is deprecated, please use 'health_uri' instead!");
      }
      if (sub == "health_body") a.ExpectBody = *v;
      if (sub == "health_method") a.Method = *v;
      if (sub == "health_request_body") a.Body = *v;
    } else if (sub == "health_upstream") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      auto hp = quarn::SplitHostPort(*v);
      if (!hp.ok()) return d.Errf("health_upstream is malformed '%s': %v", *v, hp.error());
      // The port must be a plain number, so neither a range nor a placeholder passes. The parsed
      // parts serve only this check; the text is stored whole.
      if (auto p = httpquarnfile::atoi(hp->port); !p.ok()) return d.Errf("bad port number '%s': %v", *v, p.error());
      activeHC().Upstream = *v;
    } else if (sub == "health_port") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      if (!activeHC().Upstream.empty()) return d.Err("the 'health_port' subdirective is ignored if 'health_upstream' is used!");
      auto p = httpquarnfile::atoi(*v);
      if (!p.ok()) return d.Errf("bad port number '%s': %v", *v, p.error());
      activeHC().Port = *p;
    } else if (sub == "health_interval" || sub == "health_timeout") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      // Both names share this path. The assignment after it picks the field with a conditional
      // that yields the member itself, and only the chosen branch is evaluated.
      auto dur = quarn::ParseDuration(*v);
      if (!dur.ok()) {
        return d.Errf(sub == "health_interval" ? "bad interval value %s: %v" : "bad timeout value %s: %v", *v,
                      dur.error());
      }
      (sub == "health_interval" ? activeHC().Interval : activeHC().Timeout) = *dur;
    } else if (sub == "health_status") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      // "2xx" is stored as 2 and "204" as 204.
      auto s = parseStatus(*v);
      if (!s.ok()) return d.Errf("bad status value '%s': %v", *v, s.error());
      activeHC().ExpectStatus = *s;
    } else if (sub == "health_follow_redirects") {
      // A flag: being present is enough, and any argument is an error.
      if (d.NextArg()) return d.ArgErr();
      activeHC().FollowRedirects = true;
    } else if (sub == "health_headers") {
      std::map<std::string, std::vector<std::string>> headers;
      for (int n2 = d.Nesting(); d.NextBlock(n2);) {
        std::string field = d.Val();
        auto vals = d.RemainingArgs();
        // A field written without values is recorded with one empty value, so that it does not
        // vanish from the map.
        if (vals.empty()) vals.emplace_back();
        auto& dst = headers[field];
        // The same field on two lines collects the values of both, in order.
        dst.insert(dst.end(), vals.begin(), vals.end());
      }
      // Replaces the whole map, so a second health_headers block takes the place of the first
      // instead of adding to it.
      activeHC().Headers = std::move(headers);
    } else if (sub == "health_passes" || sub == "health_fails") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      auto n = httpquarnfile::atoi(*v);
      if (!n.ok()) {
        return d.Errf(sub == "health_passes" ? "invalid passes count '%s': %v" : "invalid fails count '%s': %v", *v,
                      n.error());
      }
      (sub == "health_passes" ? activeHC().Passes : activeHC().Fails) = *n;
    } else if (sub == "max_fails" || sub == "unhealthy_request_count") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      auto n = httpquarnfile::atoi(*v);
      if (!n.ok()) {
        return d.Errf(sub == "max_fails" ? "invalid maximum fail count '%s': %v"
                                         : "invalid maximum connection count '%s': %v",
                      *v, n.error());
      }
      (sub == "max_fails" ? passiveHC().MaxFails : passiveHC().UnhealthyRequestCount) = *n;
    } else if (sub == "fail_duration" || sub == "unhealthy_latency") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      auto dur = quarn::ParseDuration(*v);
      if (!dur.ok()) return d.Errf("bad duration value '%s': %v", *v, dur.error());
      (sub == "fail_duration" ? passiveHC().FailDuration : passiveHC().UnhealthyLatency) = *dur;
    } else if (sub == "unhealthy_status") {
      auto args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      for (const std::string& a : args) {
        auto s = parseStatus(a);
        if (!s.ok()) return d.Errf("bad status value '%s': %v", a, s.error());
        // One entry for each argument, and further lines add to the list: "5xx 429" stores 5 and
        // 429. Since the arguments are converted one by one, those before a bad one are already
        // stored when the error is returned.
        passiveHC().UnhealthyStatus.push_back(*s);
      }
    } else if (sub == "header_up" || sub == "header_down") {
      auto args = d.RemainingArgs();
      if (args.empty() || args.size() > 3) return d.ArgErr();
      // Only the form with a field and a value is looked at. This merely warns; the operation is
      // added on the next line all the same.
      if (sub == "header_up" && args.size() == 2) warnRedundantHeaderUp(args[0], args[1]);
      if (Error e = addHeaderOp(sub == "header_up", args)) return d.WrapErr(e);
    } else if (sub == "method" || sub == "rewrite") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      // method and rewrite fill different fields of one object, so either may come first and
      // neither discards the other.
      if (!Rewrite) Rewrite.emplace();
      (sub == "method" ? Rewrite->Method : Rewrite->URI) = *v;
    } else if (sub == "trusted_proxies") {
      for (const std::string& a : d.RemainingArgs()) {
        // A shorthand for six entries. They go in as text like the others and are parsed in
        // Provision, where the bare "::1" becomes "::1/128" and a bad entry is reported.
        if (a == "private_ranges") {
          for (const char* r : {"192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8", "127.0.0.1/8", "fd00::/8", "::1"}) {
            TrustedProxies.emplace_back(r);
          }
        } else {
          TrustedProxies.push_back(a);
        }
      }
    } else if (sub == "request_buffers" || sub == "response_buffers" || sub == "stream_buffer_size") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      // "unlimited" arrives as -1 and "4KiB" as 4096.
      auto n = parseByteSize(*v);
      if (!n.ok()) return d.Errf("invalid byte size '%s': %v", *v, n.error());
      if (sub == "request_buffers") RequestBuffers = *n;
      if (sub == "response_buffers") ResponseBuffers = *n;
      if (sub == "stream_buffer_size") StreamBufferSize = *n;
    } else if (sub == "flush_interval" || sub == "stream_timeout" || sub == "stream_close_delay") {
      if (!d.NextArg()) return d.ArgErr();
      std::string v = d.Val();
      // Unlike the health and retry durations, these also take a bare whole number, read as
      // nanoseconds.
      auto dur = parseDurationOrInt(v);
      if (!dur.ok()) return d.Errf("bad duration value '%s': %v", v, dur.error());
      if (sub == "flush_interval") FlushInterval = *dur;
      if (sub == "stream_timeout") StreamTimeout = *dur;
      if (sub == "stream_close_delay") StreamCloseDelay = *dur;
    } else if (sub == "proxy_status_name") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      ProxyStatusName = *v;
    } else if (sub == "verbose_logs") {
      if (VerboseLogs) return d.Err("verbose_logs already specified");
      VerboseLogs = true;
    } else if (sub == "transport") {
      if (!d.NextArg()) return d.ArgErr();
      if (transportPreset) return d.Err("transport already specified");
      transportName = d.Val();
      std::string id = "http.reverse_proxy.transport." + transportName;
      auto mod = quarnfile::UnmarshalModule(d, id);
      if (!mod.ok()) return mod.error();
      // The handler sends its requests through this interface, so a module without it cannot serve
      // as a transport.
      if (!dynamic_cast<http::RoundTripper*>(mod->get())) {
        return d.Errf("module %s (%s) is not a RoundTripper", id, (*mod)->TypeName());
      }
      // Held as an object until the block ends, because the scheme of the addresses may still have
      // to switch on TLS or h2c in it.
      transport = *mod;
    } else if (sub == "replace_status") {
      auto args = d.RemainingArgs();
      // With one argument that argument is the status code; with two the matcher comes first.
      if (args.size() != 1 && args.size() != 2) {
        return d.Err("must have one or two arguments: an optional response matcher, and a status code");
      }
      quarnhttp::ResponseHandler rh;
      if (args.size() == 2) {
        if (args[0].empty() || args[0][0] != '@') return d.Err("must use a named response matcher, starting with '@'");
        // Looked up at once, so the matcher has to be defined above this line in the block.
        auto it = responseMatchers.find(args[0]);
        if (it == responseMatchers.end()) {
          return d.Errf("no named response matcher defined with name '%s'", args[0].substr(1));
        }
        rh.Match = it->second;
        rh.StatusCode = args[1];
      } else {
        rh.StatusCode = args[0];
      }
      // An opening block here would hold routes, which a replaced status has no use for.
      if (d.NextBlock(d.Nesting())) return d.Err("cannot define routes for 'replace_status', use 'handle_response' instead.");
      HandleResponse.push_back(std::move(rh));
    } else if (sub == "handle_response") {
      // Set aside because parsing its routes needs the Helper that only FinalizeUnmarshalQuarnfile
      // receives. Its matcher is looked up there too, so it may be defined further down in the
      // block.
      handleResponseSegments.push_back(d.NewFromNextSegment());
    } else {
      return d.Errf("unrecognized subdirective %s", sub);
    }
  }

  if ((commonScheme == "https" || commonScheme == "h2c") && !transport) {
    transport = std::make_shared<HTTPTransport>();
    transportName = "http";
  }
  // Nothing was named or needed; TransportRaw stays as it was, with a transport the handler
  // already had left in place.
  if (!transport) return {};
  if (auto* tt = dynamic_cast<TLSTransport*>(transport.get())) {
    if (commonScheme == "https" && !tt->TLSEnabled()) {
      if (Error e = tt->EnableTLS(TLSConfig{})) return e;
    }
    // The opposite mix is refused, as the address and the transport contradict each other. A bare
    // address does not reach this, since its scheme is empty.
    if (commonScheme == "http" && tt->TLSEnabled()) {
      return d.Err("upstream address scheme is HTTP but transport is configured for HTTP+TLS (HTTPS)");
    }
    if (commonScheme == "h2c") {
      if (auto* h2 = dynamic_cast<H2CTransport*>(transport.get())) {
        if (Error e = h2->EnableH2C()) return e;
      }
    }
  } else if (commonScheme == "https") {
    // Such a transport offers no way to switch TLS on, so the parse fails rather than sending in
    // the clear what was asked to be encrypted.
    return d.Errf("upstreams are configured for HTTPS but transport module does not support TLS: %s",
                  transport->TypeName());
  }
  auto js = json::Marshal(*transport);
  if (!js.ok()) return js.error();
  auto zero = json::Marshal(HTTPTransport{});
  // An http transport that marshals just like a default one says nothing new and is left out. Any
  // other transport is written even without settings, because its name alone matters.
  if (transportName != "http" || !zero.ok() || *js != *zero) {
    TransportRaw = json::Raw(quarnconfig::JSONModuleObjectFromJSON(*js, "protocol", transportName, nullptr));
  }
  return {};
}

// The second stage, run after UnmarshalQuarnfile on the same handler. It parses the
// handle_response blocks set aside there and orders all response handlers so that those with a
// matcher come first. If A and C have no matcher while B and D have one, the order A, B, C, D
// becomes B, D, A, C.
Error Handler::FinalizeUnmarshalQuarnfile(httpquarnfile::Helper& h) {
  std::vector<quarnhttp::ResponseHandler> withMatcher, without;
  // Entries made so far (preset and replace_status) come before handle_response ones
  // within each group.
  for (auto& rh : HandleResponse) (rh.Match ? withMatcher : without).push_back(std::move(rh));
  for (quarnfile::Dispenser& seg : handleResponseSegments) {
    // Moves onto the name of the segment itself, so that RemainingArgs returns what follows it.
    seg.Next();
    auto args = seg.RemainingArgs();
    if (args.size() > 1) {
      std::string list = "[";
      // Builds the list for the message with single spaces, as in "[@a @b]".
      for (size_t i = 0; i < args.size(); i++) list += (i ? " " : "") + args[i];
      list += "]";
      return seg.Errf(
          "too many arguments for 'handle_response': only a single response matcher name is allowed, but got: %s",
          list);
    }
    quarnhttp::ResponseHandler rh;
    if (args.size() == 1) {
      if (args[0].empty() || args[0][0] != '@') return seg.Err("must use a named response matcher, starting with '@'");
      auto it = responseMatchers.find(args[0]);
      if (it == responseMatchers.end()) {
        return seg.Errf("no named response matcher defined with name '%s'", args[0].substr(1));
      }
      rh.Match = it->second;
    }
    // The block from the current token on is parsed as a subroute of directives.
    std::vector<quarnfile::Token> toks(seg.Tokens().begin() + seg.Cursor(), seg.Tokens().end());
    // Lives in the loop body beside the helper that points to it, and so outlasts the parsing
    // below.
    quarnfile::Dispenser sub(std::move(toks));
    httpquarnfile::Helper hh = h.WithDispenser(&sub);
    auto sr = httpquarnfile::ParseSegmentAsSubroute(hh);
    if (!sr.ok()) return sr.error();
    // The parser returns a general handler, and the routes can be reached only through its actual
    // type.
    auto* subroute = dynamic_cast<quarnhttp::Subroute*>(sr->get());
    if (!subroute) return seg.Err("segment was not parsed as a subroute");
    rh.Routes = subroute->Routes;
    (rh.Match ? withMatcher : without).push_back(std::move(rh));
  }
  // The entries in it were moved from above and are empty shells, so they are dropped before the
  // ordered lists are put in.
  HandleResponse.clear();
  for (auto& rh : withMatcher) HandleResponse.push_back(std::move(rh));
  for (auto& rh : without) HandleResponse.push_back(std::move(rh));
  // Both lists served only the parse, and nothing of them may reach a later one.
  responseMatchers.clear();
  handleResponseSegments.clear();
  return {};
}

// ---- transport http ----

Error HTTPTransport::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();
  // Creates the TLS settings on first use, so a transport block without any TLS line leaves them
  // unset.
  auto tlsCfg = [&]() -> TLSConfig& {
    if (!TLS) TLS.emplace();
    return *TLS;
  };
  auto ka = [&]() -> KeepAlive& {
    if (!KeepAlive_) KeepAlive_.emplace();
    return *KeepAlive_;
  };
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    // Defined inside the loop so that the message can name the current subdirective. The three
    // helpers write to dst only when the value has been parsed, so a bad one leaves the field as
    // it was.
    auto durArg = [&](quarn::Duration& dst) -> Error {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      auto dur = quarn::ParseDuration(*v);
      if (!dur.ok()) return d.Errf("parsing %s: %v", sub, dur.error());
      dst = *dur;
      return {};
    };
    auto sizeArg = [&](int64_t& dst) -> Error {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      auto n = parseByteSize(*v);
      if (!n.ok()) return d.Errf("invalid %s size '%s': %v", sub, *v, n.error());
      dst = *n;
      return {};
    };
    auto intArg = [&](int64_t& dst) -> Error {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      auto n = httpquarnfile::atoi(*v);
      if (!n.ok()) return d.Errf("parsing %s: %v", sub, n.error());
      dst = *n;
      return {};
    };
    // Collects the result of the branches that use a helper, to be checked once below; the other
    // branches return their errors directly.
    Error e;
    if (sub == "read_buffer") {
      e = sizeArg(ReadBufferSize);
    } else if (sub == "write_buffer") {
      e = sizeArg(WriteBufferSize);
    } else if (sub == "max_response_header") {
      e = sizeArg(MaxResponseHeaderSize);
    } else if (sub == "proxy_protocol") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      // Checked here so that a wrong version is reported with its place in the configuration.
      if (*v != "v1" && *v != "v2") return d.Errf("unrecognized proxy protocol version: %s", *v);
      ProxyProtocol = *v;
    } else if (sub == "dial_timeout") {
      e = durArg(DialTimeout);
    } else if (sub == "dial_fallback_delay") {
      e = durArg(FallbackDelay);
    } else if (sub == "response_header_timeout") {
      e = durArg(ResponseHeaderTimeout);
    } else if (sub == "expect_continue_timeout") {
      e = durArg(ExpectContinueTimeout);
    } else if (sub == "read_timeout") {
      e = durArg(ReadTimeout);
    } else if (sub == "write_timeout") {
      e = durArg(WriteTimeout);
    } else if (sub == "local_address") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      LocalAddress = *v;
    } else if (sub == "max_conns_per_host") {
      e = intArg(MaxConnsPerHost);
    } else if (sub == "tls") {
      if (d.NextArg()) return d.ArgErr();
      // Called for its effect alone: the line carries no settings, but the TLS object must exist
      // afterwards.
      tlsCfg();
    } else if (sub == "tls_client_auth") {
      auto args = d.RemainingArgs();
      // The certificate comes first and its key second; neither is accepted alone.
      if (args.size() != 2) return d.ArgErr();
      tlsCfg().ClientCertificateFile = args[0];
      tlsCfg().ClientCertificateKeyFile = args[1];
    } else if (sub == "tls_insecure_skip_verify") {
      if (d.NextArg()) return d.ArgErr();
      tlsCfg().InsecureSkipVerify = true;
    } else if (sub == "tls_timeout") {
      e = durArg(tlsCfg().HandshakeTimeout);
    } else if (sub == "tls_trusted_ca_certs") {
      auto args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      auto& files = tlsCfg().RootCAPEMFiles;
      // Repeated lines add up, and tls_trust_pool below appends to the same list.
      files.insert(files.end(), args.begin(), args.end());
    } else if (sub == "tls_trust_pool") {
      auto args = d.RemainingArgs();
      // "file" is the one source supported and needs at least one path after it, which is why the
      // copy starts behind the first argument.
      if (args.size() < 2 || args[0] != "file") return d.Errf("unsupported tls_trust_pool source; use: tls_trust_pool file <pem>...");
      auto& files = tlsCfg().RootCAPEMFiles;
      files.insert(files.end(), args.begin() + 1, args.end());
    } else if (sub == "tls_server_name") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      tlsCfg().ServerName = *v;
    } else if (sub == "tls_renegotiation") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      if (*v != "never" && *v != "once" && *v != "freely") return d.Errf("invalid TLS renegotiation level: %s", *v);
      tlsCfg().Renegotiation = *v;
    } else if (sub == "tls_except_ports") {
      auto args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      // Replaces the ports of an earlier line, unlike the CA files, which accumulate. Curves and
      // Versions do the same.
      tlsCfg().ExceptPorts = args;
    } else if (sub == "tls_curves") {
      auto args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      tlsCfg().Curves = args;
    } else if (sub == "keepalive") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      // One word serves for two settings: "off" disables keep-alive, while a duration such as "2m"
      // sets the idle timeout and leaves Enabled alone.
      if (*v == "off") {
        ka().Enabled = false;
      } else {
        auto dur = quarn::ParseDuration(*v);
        if (!dur.ok()) return d.Errf("parsing keepalive: %v", dur.error());
        ka().IdleConnTimeout = *dur;
      }
    } else if (sub == "keepalive_interval") {
      e = durArg(ka().ProbeInterval);
    } else if (sub == "keepalive_idle_conns") {
      e = intArg(ka().MaxIdleConns);
    } else if (sub == "keepalive_idle_conns_per_host") {
      e = intArg(ka().MaxIdleConnsPerHost);
    } else if (sub == "versions") {
      auto args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      Versions = args;
    } else if (sub == "compression") {
      auto v = oneArg(d);
      if (!v.ok()) return v.error();
      // Compression can only be switched off here, so even "on" is refused.
      if (*v != "off") return d.Errf("unrecognized compression setting: %s", *v);
      Compression = false;
    } else {
      return d.Errf("unrecognized subdirective %s", sub);
    }
    // Stops at the first failure, before NextBlock moves on to another line.
    if (e) return e;
  }
  return {};
}

// ---- directive registration ----

void RegisterDirectives() {
  // Makes a fresh handler for each use of the directive and runs both stages in their fixed order:
  // the second depends on the matchers and segments that the first one collected.
  httpquarnfile::RegisterHandlerDirective("reverse_proxy", [](httpquarnfile::Helper h) -> Result<httpquarnfile::HandlerPtr> {
    auto rp = std::make_shared<Handler>();
    if (Error e = rp->UnmarshalQuarnfile(h.Disp())) return e;
    if (Error e = rp->FinalizeUnmarshalQuarnfile(h)) return e;
    return httpquarnfile::HandlerPtr(rp);
  });
}

}  // namespace reverseproxy
