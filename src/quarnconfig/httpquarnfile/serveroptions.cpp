/*
 * Turns `servers` blocks into settings and copies them onto the HTTP servers built from the site
 * blocks. parseServerOptions reads one block token by token into a serverOptions and hands it back
 * in a std::any. applyServerOptions runs later, once the servers exist: it expects the blocks as a
 * vector under the "servers" option, picks at most one for each server, copies its fields and
 * renames servers last. Parsing stops at the first error, and the half-filled result is dropped.
 */
#include "quarnconfig/httpquarnfile/serveroptions.h"

#include <charconv>
#include <cmath>
#include <set>

#include "modules/quarnhttp/ip_sources.h"
#include "platform/errors/errorf.h"
#include "platform/text/bytesize.h"
#include "quarn/listener_wrapper.h"
#include "quarn/logging.h"
#include "quarnconfig/httpquarnfile/numbers.h"
#include "quarnconfig/quarnconfig.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace httpquarnfile {

namespace {

// Takes the next argument on the current line as a duration. The text in what only names the
// setting in the error message.
Result<quarn::Duration> duration(quarnfile::Dispenser& d, const char* what) {
  if (!d.NextArg()) return d.ArgErr();
  Result<quarn::Duration> v = quarn::ParseDuration(d.Val());
  if (!v.ok()) return d.Errf("parsing %s: %v", what, v.error());
  return v;
}

// Reads the inside of a `timeouts` block into o. The nesting level is taken before the first
// NextBlock, which lets the loop end at this block's own closing brace.
Error parseTimeouts(quarnfile::Dispenser& d, serverOptions& o) {
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    // Copied, because the helpers below advance the dispenser and d.Val() then returns a different
    // token.
    std::string sub = d.Val();
    auto dur = [&](quarn::Duration& dst, const char* what) -> Error {
      Result<quarn::Duration> v = duration(d, what);
      if (!v.ok()) return v.error();
      dst = *v;
      return {};
    };
    // Takes a duration and, optionally, a minimum rate. For example, "read_body_idle 30s 1024"
    // sets ReadIdleTimeout to 30 seconds and ReadMinRate to 1024; without the second argument the
    // rate keeps the value it had.
    auto durRate = [&](quarn::Duration& dst, int64_t& rate, const char* what, const char* rateWhat) -> Error {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty() || args.size() > 2) return d.ArgErr();
      Result<quarn::Duration> v = quarn::ParseDuration(args[0]);
      if (!v.ok()) return d.Errf("parsing %s: %v", what, v.error());
      dst = *v;
      if (args.size() == 2) {
        Result<int64_t> r = atoi(args[1]);
        if (!r.ok()) return d.Errf("parsing %s: %v", rateWhat, r.error());
        rate = *r;
      }
      return {};
    };
    // The branches that use the helpers leave their result here for the single check after the
    // chain, while write_max_chunk returns its errors itself.
    Error err;
    if (sub == "read_body") err = dur(o.ReadTimeout, "read_body timeout duration");
    else if (sub == "read_header") err = dur(o.ReadHeaderTimeout, "read_header timeout duration");
    else if (sub == "read_body_idle")
      err = durRate(o.ReadIdleTimeout, o.ReadMinRate, "read_body_idle timeout duration",
                    "read_body_idle min_rate bytes/second");
    else if (sub == "write") err = dur(o.WriteTimeout, "write timeout duration");
    else if (sub == "write_idle")
      err = durRate(o.WriteIdleTimeout, o.WriteMinRate, "write_idle timeout duration",
                    "write_idle min_rate bytes/second");
    else if (sub == "write_max_chunk") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.size() != 1) return d.ArgErr();
      Result<int64_t> n = parseByteSize(args[0]);
      if (!n.ok()) return d.Errf("parsing write_max_chunk: %v", n.error());
      o.MaxWriteChunk = *n;
    } else if (sub == "idle") err = dur(o.IdleTimeout, "idle timeout duration");
    else return d.Errf("unrecognized timeouts option '%s'", sub);
    if (err) return err;
  }
  return {};
}

// Loads the wrapper named by the current token, so the dispenser must already stand on it. The
// namespace and name form the module ID: "tls" under quarn.listeners becomes quarn.listeners.tls.
// The result is the module's JSON with its name stored under "wrapper".
Result<json::Raw> wrapperModule(quarnfile::Dispenser& d, const std::string& ns, bool packet) {
  std::string name = d.Val();
  std::string id = ns + "." + name;
  Result<std::shared_ptr<quarn::Module>> mod = quarnfile::UnmarshalModule(d, id);
  if (!mod.ok()) return mod.error();
  // A module can be found under the ID and still not implement the interface, so the cast tests
  // the object itself. The packet flag selects which of the two interfaces is required.
  if (!packet && !dynamic_cast<quarn::ListenerWrapper*>(mod->get())) {
    return Errorf("module %s (%s) is not a listener wrapper", id, (*mod)->TypeName());
  }
  if (packet && !dynamic_cast<quarn::PacketConnWrapper*>(mod->get())) {
    return Errorf("module %s (%s) is not a packet conn wrapper", id, (*mod)->TypeName());
  }
  return json::Raw(quarnconfig::JSONModuleObject(**mod, "wrapper", (*mod)->QuarnModule().ID.Name()));
}

Result<serverOptions> unmarshalQuarnfileServerOptions(quarnfile::Dispenser& d) {
  serverOptions o;
  // Steps onto the option name, so that the NextArg below reads what follows it.
  d.Next();
  if (d.NextArg()) {
    // The address is optional. Left empty, it makes the block match any server in
    // applyServerOptions.
    o.ListenerAddress = d.Val();
    if (d.NextArg()) return d.ArgErr();
  }
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    if (sub == "name") {
      // A block without an address can match several servers, and they cannot share one name
      // because the name becomes their map key. The address therefore has to be on the opening
      // line.
      if (o.ListenerAddress.empty()) return d.Errf("cannot set a name for a server without a listener address");
      if (!d.NextArg()) return d.ArgErr();
      o.Name = d.Val();
    } else if (sub == "listener_wrappers" || sub == "packet_conn_wrappers") {
      const bool packet = sub == "packet_conn_wrappers";
      // NextBlock leaves the dispenser on the wrapper's name, which is where wrapperModule starts.
      // Wrappers are appended in the order written, and a repeated section adds to the same list.
      for (int n2 = d.Nesting(); d.NextBlock(n2);) {
        Result<json::Raw> w = wrapperModule(d, packet ? "quarn.packetconns" : "quarn.listeners", packet);
        if (!w.ok()) return w.error();
        (packet ? o.PacketConnWrappersRaw : o.ListenerWrappersRaw).push_back(std::move(*w));
      }
    } else if (sub == "timeouts") {
      if (Error err = parseTimeouts(d, o)) return err;
    } else if (sub == "trusted_proxies") {
      if (!d.NextArg()) return d.Err("trusted_proxies expects an IP range source module name as its first argument");
      std::string name = d.Val();
      std::string id = "http.ip_sources." + name;
      Result<std::shared_ptr<quarn::Module>> mod = quarnfile::UnmarshalModule(d, id);
      if (!mod.ok()) return mod.error();
      // Checked while parsing, so a module of the wrong kind is reported here and not when the
      // server loads its JSON.
      if (!dynamic_cast<quarnhttp::IPRangeSource*>(mod->get())) {
        return Errorf("module %s (%s) is not an IP range source", id, (*mod)->TypeName());
      }
      o.TrustedProxiesRaw = json::Raw(quarnconfig::JSONModuleObject(**mod, "source", name));
    } else if (sub == "trusted_proxies_strict") {
      if (d.NextArg()) return d.ArgErr();
      o.TrustedProxiesStrict = 1;
    } else if (sub == "trusted_proxies_unix") {
      if (d.NextArg()) return d.ArgErr();
      o.TrustedProxiesUnix = true;
    } else if (sub == "client_ip_headers") {
      while (d.NextArg()) {
        std::string hdr = d.Val();
        // The comparison uses the exact spelling and covers earlier client_ip_headers lines as
        // well, since o keeps what they added.
        for (const auto& h : o.ClientIPHeaders) {
          if (h == hdr) return d.Errf("client IP header %s specified more than once", hdr);
        }
        o.ClientIPHeaders.push_back(hdr);
      }
      // This option takes its values on one line only, so an opened block is an error.
      if (d.NextBlock(d.Nesting())) return d.ArgErr();
    } else if (sub == "metrics") {
      quarn::Log().Warn(
          "The nested 'metrics' option inside `servers` is deprecated and will be removed in the next major version. "
          "Use the global 'metrics' option instead.");
      // The bare option is enough to make metrics present, with per_host not yet set by the block.
      // Writing the option again starts from a fresh Metrics and drops an earlier per_host.
      o.metrics = Metrics{};
      for (int n2 = d.Nesting(); d.NextBlock(n2);) {
        if (d.Val() == "per_host") {
          o.metrics->PerHost = true;
        } else {
          return d.Errf("unrecognized metrics option '%s'", d.Val());
        }
      }
    } else if (sub == "max_header_size") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.size() != 1) return d.ArgErr();
      Result<int64_t> n = parseByteSize(args[0]);
      if (!n.ok()) return d.Errf("parsing max_header_size: %v", n.error());
      o.MaxHeaderBytes = *n;
    } else if (sub == "enable_full_duplex") {
      if (d.NextArg()) return d.ArgErr();
      o.EnableFullDuplex = true;
    } else if (sub == "log_credentials") {
      if (d.NextArg()) return d.ArgErr();
      o.ShouldLogCredentials = true;
    } else if (sub == "protocols") {
      while (d.NextArg()) {
        std::string p = d.Val();
        if (p != "h1" && p != "h2" && p != "h2c" && p != "h3") {
          return d.Errf("unknown protocol '%s': expected h1, h2, h2c, or h3", p);
        }
        // Repeats are refused across separate protocols lines too, and the order written is kept.
        for (const auto& q : o.Protocols) {
          if (q == p) return d.Errf("protocol %s specified more than once", p);
        }
        o.Protocols.push_back(p);
      }
      if (d.NextBlock(d.Nesting())) return d.ArgErr();
    } else if (sub == "strict_sni_host") {
      // The bare option means the same as "on". Only "insecure_off" stores false, which differs
      // from leaving the option out, where nothing is assigned.
      if (d.NextArg()) {
        if (d.Val() != "on" && d.Val() != "insecure_off") {
          return d.Errf("strict_sni_host only supports 'on' or 'insecure_off', got '%s'", d.Val());
        }
        o.StrictSNIHost = d.Val() != "insecure_off";
      } else {
        o.StrictSNIHost = true;
      }
    } else if (sub == "keepalive_interval" || sub == "keepalive_idle") {
      Result<quarn::Duration> v =
          duration(d, sub == "keepalive_interval" ? "keepalive interval duration" : "keepalive idle duration");
      if (!v.ok()) return v.error();
      (sub == "keepalive_interval" ? o.KeepAliveInterval : o.KeepAliveIdle) = *v;
    } else if (sub == "keepalive_count") {
      if (!d.NextArg()) return d.ArgErr();
      Result<int64_t> n = atoi(d.Val());
      // The number is parsed as 64 bits but must fit in 32: 2147483648 parses and is still
      // refused. Testing n.ok() first keeps *n from being read after a failed parse.
      if (!n.ok() || *n > INT32_MAX || *n < INT32_MIN) {
        return d.Errf("parsing keepalive count int: %v",
                      n.ok() ? Errorf("strconv.ParseInt: parsing %q: value out of range", d.Val()) : n.error());
      }
      o.KeepAliveCount = *n;
    } else if (sub == "expected_underscore_headers" || sub == "expected_dot_headers") {
      // A repeated line replaces the earlier list, unlike client_ip_headers, which appends.
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      (sub == "expected_underscore_headers" ? o.ExpectedUnderscoreHeaders : o.ExpectedDotHeaders) = args;
    } else if (sub == "trace") {
      if (d.NextArg()) return d.ArgErr();
      o.Trace = true;
    } else if (sub == "0rtt") {
      if (!d.NextArg()) return d.ArgErr();
      if (d.Val() != "off") return d.Errf("unsupported 0rtt argument '%s' (only 'off' is supported)", d.Val());
      // Assigned only here; without the option the field keeps its default.
      o.Allow0RTT = false;
    } else {
      return d.Errf("unrecognized servers option '%s'", sub);
    }
  }
  return o;
}

}  // namespace

// Parses a size into a signed 64-bit count. The range test must come before the cast, because a
// value such as 9223372036854775808, one above INT64_MAX, would otherwise turn negative.
Result<int64_t> parseByteSize(std::string_view s) {
  Result<uint64_t> n = text::ParseBytes(s);
  if (!n.ok()) return n.error();
  if (*n > static_cast<uint64_t>(INT64_MAX)) return Errorf("too large: %s", s);
  return static_cast<int64_t>(*n);
}

// The existing value is ignored: each block yields its own object and is not merged into an
// earlier one.
Result<std::any> parseServerOptions(quarnfile::Dispenser& d, const std::any*) {
  Result<serverOptions> o = unmarshalQuarnfileServerOptions(d);
  if (!o.ok()) return o.error();
  return std::any(std::move(*o));
}

Error applyServerOptions(std::map<std::string, quarnhttp::Server>& servers, const Options& options, Warnings*) {
  auto it = options.find("servers");
  if (it == options.end()) return {};
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, and that case
  // is treated like having no options.
  const auto* list = std::any_cast<std::vector<serverOptions>>(&it->second);
  if (!list) return {};
  // Duplicate names are refused before any server is touched, so this error leaves the map as it
  // was. Unnamed blocks are exempt.
  std::set<std::string> names;
  for (const auto& o : *list) {
    if (!o.Name.empty() && !names.insert(o.Name).second) return Errorf("cannot use duplicate server name '%s'", o.Name);
  }
  // Renames wait until the loop is over, because moving a node to another key during the iteration
  // could make the loop skip servers or visit one twice.
  std::vector<std::pair<std::string, std::string>> renames;
  for (auto& [key, srv] : servers) {
    const serverOptions* opts = nullptr;
    for (const auto& o : *list) {
      if (o.ListenerAddress.empty() ||
          std::find(srv.Listen.begin(), srv.Listen.end(), o.ListenerAddress) != srv.Listen.end()) {
        opts = &o;
        break;
      }
    }
    // A server that no block matches keeps all its settings.
    if (!opts) continue;
    // The fields are copied whether or not the block set them, so an option left out overwrites
    // the server's value with the default from serverOptions. Anything that must survive has to be
    // set on the server after this call.
    srv.ListenerWrappersRaw = opts->ListenerWrappersRaw;
    srv.PacketConnWrappersRaw = opts->PacketConnWrappersRaw;
    srv.ReadTimeout = opts->ReadTimeout;
    srv.ReadHeaderTimeout = opts->ReadHeaderTimeout;
    srv.ReadIdleTimeout = opts->ReadIdleTimeout;
    srv.ReadMinRate = opts->ReadMinRate;
    srv.WriteTimeout = opts->WriteTimeout;
    srv.WriteIdleTimeout = opts->WriteIdleTimeout;
    srv.WriteMinRate = opts->WriteMinRate;
    srv.MaxWriteChunk = opts->MaxWriteChunk;
    srv.IdleTimeout = opts->IdleTimeout;
    srv.KeepAliveInterval = opts->KeepAliveInterval;
    srv.KeepAliveIdle = opts->KeepAliveIdle;
    srv.KeepAliveCount = opts->KeepAliveCount;
    srv.MaxHeaderBytes = opts->MaxHeaderBytes;
    srv.EnableFullDuplex = opts->EnableFullDuplex;
    srv.ExpectedUnderscoreHeaders = opts->ExpectedUnderscoreHeaders;
    srv.ExpectedDotHeaders = opts->ExpectedDotHeaders;
    srv.Protocols = opts->Protocols;
    srv.StrictSNIHost = opts->StrictSNIHost;
    srv.TrustedProxiesRaw = opts->TrustedProxiesRaw;
    srv.ClientIPHeaders = opts->ClientIPHeaders;
    srv.TrustedProxiesStrict = opts->TrustedProxiesStrict;
    srv.TrustedProxiesUnix = opts->TrustedProxiesUnix;
    srv.Allow0RTT = opts->Allow0RTT;
    srv.Metrics = opts->metrics ? json::Raw(quarnconfig::JSON(*opts->metrics)) : json::Raw();
    // Logs is created only when absent, which preserves logging settings the server already has.
    // The two flags are only ever switched on here; false leaves them alone.
    if (opts->ShouldLogCredentials) {
      if (!srv.Logs) srv.Logs.emplace();
      srv.Logs->ShouldLogCredentials = true;
    }
    if (opts->Trace) {
      if (!srv.Logs) srv.Logs.emplace();
      srv.Logs->Trace = true;
    }
    if (!opts->Name.empty()) renames.emplace_back(key, opts->Name);
  }
  for (auto& [from, to] : renames) {
    // Extracting the node allows its key to be changed in place, so the Server is neither copied
    // nor rebuilt.
    auto node = servers.extract(from);
    node.key() = to;
    servers.insert(std::move(node));
  }
  return {};
}

}  // namespace httpquarnfile
