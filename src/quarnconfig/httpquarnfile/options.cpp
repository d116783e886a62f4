/*
 * Parses the global options block, one function per option, and registers each under its name. The
 * parsers share one shape: they get the option's tokens and the value an earlier occurrence left,
 * if there was one, and return the new value in a std::any. Most step onto the option name with a
 * first Next and then read arguments or a block. The type put into the any is a contract with
 * whoever reads the option, since any_cast matches exact types only. Options that build on earlier
 * occurrences, such as order and cert_issuer, copy the existing value and return the extended
 * copy.
 */
#include "quarnconfig/httpquarnfile/options.h"

#include <algorithm>
#include <charconv>

#include "modules/quarnevents/eventsconfig/eventsconfig.h"
#include "platform/errors/errorf.h"
#include "quarn/admin.h"
#include "quarn/config.h"
#include "quarn/duration.h"
#include "quarnconfig/httpquarnfile/listeners.h"
#include "quarnconfig/httpquarnfile/logs.h"
#include "quarnconfig/httpquarnfile/numbers.h"
#include "quarnconfig/httpquarnfile/serveroptions.h"
#include "quarnconfig/quarnconfig.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace httpquarnfile {

namespace {

using D = quarnfile::Dispenser;
using Value = Result<std::any>;

Value parseOptTrue(D&, const std::any*) { return std::any(true); }

Value parseOptPort(D& d, const std::any*) {
  d.Next();
  std::vector<std::string> args = d.RemainingArgs();
  // RemainingArgs stops at the end of the line, so the extra Next catches what is left in the
  // segment, such as a block.
  if (args.size() != 1 || d.Next()) return d.ArgErr();
  Result<int64_t> v = atoi(args[0]);
  if (!v.ok()) return Errorf("converting port '%s' to integer value: %v", args[0], v.error());
  // The any holds an int64_t, so a reader that casts to int gets nothing.
  return std::any(*v);
}

Value parseOptSingleString(D& d, const std::any*) {
  d.Next();
  if (!d.Next()) return d.ArgErr();
  std::string v = d.Val();
  if (d.Next()) return d.ArgErr();
  return std::any(v);
}

Value parseOptDuration(D& d, const std::any*) {
  d.Next();
  if (!d.Next()) return d.ArgErr();
  Result<quarn::Duration> v = quarn::ParseDuration(d.Val());
  if (!v.ok()) return v.error();
  return std::any(*v);
}

// For options whose one accepted value is "off". The name is passed in only for the error message,
// which is why the registrations wrap this in lambdas.
Value parseOptOff(D& d, const char* name) {
  d.Next();
  if (!d.Next()) return d.ArgErr();
  std::string v = d.Val();
  if (d.Next()) return d.ArgErr();
  if (v != "off") return Errorf("%s must be 'off'", name);
  return std::any(std::string("off"));
}

// The result has one of two types: bool false for "off", otherwise a Duration. Readers have to
// test for both.
Value parseStorageCleanInterval(D& d, const std::any*) {
  d.Next();
  if (!d.Next()) return d.ArgErr();
  std::string v = d.Val();
  if (d.Next()) return d.ArgErr();
  if (v == "off") return std::any(false);
  Result<quarn::Duration> dur = quarn::ParseDuration(v);
  if (!dur.ok()) return Errorf("failed to parse storage_clean_interval, must be a duration or 'off' %w", dur.error());
  return std::any(*dur);
}

Value parseOptRenewalWindowRatio(D& d, const std::any*) {
  d.Next();
  if (!d.Next()) return d.ArgErr();
  std::string s = d.Val();
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing must use up the whole text: "0.5x" stops at the x and is refused. The bounds
  // themselves are excluded, so 0 and 1 fail while 0.33 passes.
  if (ec != std::errc() || p != s.data() + s.size()) {
    return Errorf("parsing renewal_window_ratio: %v", Errorf("strconv.ParseFloat: parsing %q: invalid syntax", s));
  }
  if (v <= 0 || v >= 1) return errors::New("renewal_window_ratio must be between 0 and 1 (exclusive)");
  if (d.Next()) return d.ArgErr();
  return std::any(v);
}

// With append, repeated lines add up: an existing [a] and the arguments b c give [a b c]. Without
// it the latest line replaces the earlier one. tls_automate_names uses the first way,
// tls_resolvers the second.
Value parseOptList(D& d, const std::any* existing, bool append) {
  d.Next();
  std::vector<std::string> args = d.RemainingArgs();
  if (args.empty()) return d.ArgErr();
  std::vector<std::string> out;
  if (append && existing) {
    // The pointer form of any_cast gives null on another type instead of throwing, so an
    // unexpected earlier value just means starting from an empty list.
    if (const auto* l = std::any_cast<std::vector<std::string>>(existing)) out = *l;
  }
  out.insert(out.end(), args.begin(), args.end());
  return std::any(out);
}

Value parseOptAutoHTTPS(D& d, const std::any*) {
  d.Next();
  std::vector<std::string> args = d.RemainingArgs();
  if (args.empty()) return d.ArgErr();
  // The words are checked one by one but not against each other, so several may be combined, and
  // they are kept in the order written.
  for (const auto& a : args) {
    if (a != "off" && a != "disable_redirects" && a != "disable_certs" && a != "ignore_loaded_certs") {
      return d.Err("auto_https must be one of 'off', 'disable_redirects', 'disable_certs', or 'ignore_loaded_certs'");
    }
  }
  return std::any(args);
}

Value parseOCSPStaplingOptions(D& d, const std::any*) {
  d.Next();
  std::vector<std::string> args = d.RemainingArgs();
  if (args.size() != 1) return d.ArgErr();
  if (args[0] != "off") return d.Errf("invalid argument '%s'", args[0]);
  return std::any(OCSPConfig{true});
}

// Takes either "smallest" on the line or a block with one kind of common name list. The two kinds
// exclude each other in whichever order they appear; repeating the same kind replaces its list.
Value parseOptPreferredChains(D& d, const std::any*) {
  d.Next();
  ChainPreference cp;
  if (d.NextArg()) {
    if (d.Val() != "smallest" || d.NextArg()) return d.ArgErr();
    cp.Smallest = true;
    return std::any(cp);
  }
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    std::vector<std::string> args = d.RemainingArgs();
    if (args.empty()) return d.ArgErr();
    if (sub == "root_common_name") {
      if (!cp.AnyCommonName.empty()) return d.Err("can't combine root_common_name and any_common_name");
      cp.RootCommonName = args;
    } else if (sub == "any_common_name") {
      if (!cp.RootCommonName.empty()) return d.Err("can't combine root_common_name and any_common_name");
      cp.AnyCommonName = args;
    } else {
      return d.Errf("received unrecognized parameter '%s'", sub);
    }
  }
  // The inline form has already returned, so this catches a missing or empty block.
  if (!cp.Smallest && cp.RootCommonName.empty() && cp.AnyCommonName.empty()) {
    return d.Err("No valid preferred_chains option found");
  }
  return std::any(cp);
}

Value parseOptStorage(D& d, const std::any*) {
  d.Next();
  if (!d.NextArg()) return d.ArgErr();
  std::string id = "quarn.storage." + d.Val();
  Result<std::shared_ptr<quarn::Module>> mod = quarnfile::UnmarshalModule(d, id);
  if (!mod.ok()) return mod.error();
  // The module is checked here but stored as a plain Module pointer, so readers cast to the
  // converter interface again.
  if (!dynamic_cast<quarn::StorageConverter*>(mod->get())) return Errorf("module %s is not a quarn.StorageConverter", id);
  return std::any(*mod);
}

// Each cert_issuer line adds one issuer after those already configured, so the order of the lines
// is the order of the list.
Value parseOptCertIssuer(D& d, const std::any* existing) {
  d.Next();
  if (!d.NextArg()) return d.ArgErr();
  std::string id = "tls.issuance." + d.Val();
  Result<std::shared_ptr<quarn::Module>> mod = quarnfile::UnmarshalModule(d, id);
  if (!mod.ok()) return mod.error();
  std::vector<std::shared_ptr<quarn::Module>> issuers;
  if (existing) {
    if (const auto* l = std::any_cast<std::vector<std::shared_ptr<quarn::Module>>>(existing)) issuers = *l;
  }
  issuers.push_back(*mod);
  return std::any(issuers);
}

Value parseOptDNS(D& d, bool optional) {
  d.Next();
  if (!d.NextArg()) {
    // An any without a value records that the option was given without a provider, which differs
    // from the option being absent. acme_dns allows this; dns does not.
    if (optional) return std::any();
    return d.ArgErr();
  }
  std::string id = "dns.providers." + d.Val();
  Result<std::shared_ptr<quarn::Module>> mod = quarnfile::UnmarshalModule(d, id);
  if (!mod.ok()) return mod.error();
  return std::any(*mod);
}

// The credentials are accepted only inside the block; an argument on the option's own line is an
// error.
Value parseOptACMEEAB(D& d, const std::any*) {
  d.Next();
  if (d.NextArg()) return d.ArgErr();
  EAB eab;
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    if (sub == "key_id" || sub == "mac_key") {
      if (!d.NextArg()) return d.ArgErr();
      (sub == "key_id" ? eab.KeyID : eab.MACKey) = d.Val();
    } else {
      return d.Errf("unrecognized parameter '%s'", sub);
    }
  }
  return std::any(eab);
}

Value parseOptAdmin(D& d, const std::any*) {
  d.Next();
  quarn::AdminConfig cfg;
  if (d.NextArg()) {
    std::string v = d.Val();
    if (v == "off") {
      // Next rather than NextArg, so a block after "off" is refused as well as a further argument.
      if (d.Next()) return d.Err("No more option is allowed after turning off admin config");
      cfg.Disabled = true;
      return std::any(cfg);
    }
    cfg.Listen = v;
    if (d.NextArg()) return d.ArgErr();
  }
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    if (sub == "enforce_origin") {
      cfg.EnforceOrigin = true;
    } else if (sub == "origins") {
      cfg.Origins = d.RemainingArgs();
    } else {
      return d.Errf("unrecognized parameter '%s'", sub);
    }
  }
  // Reached when only a block was given, or nothing at all: settings such as origins still need an
  // address to apply to.
  if (cfg.Listen.empty() && !cfg.Disabled) cfg.Listen = quarn::DefaultAdminListen();
  return std::any(cfg);
}

Value parseOptDefaultBind(D& d, const std::any*) {
  d.Next();
  addressesWithProtocols b;
  b.addresses = d.RemainingArgs();
  // A block without addresses still needs an entry for its protocols to belong to, so a single
  // empty address is put in.
  if (b.addresses.empty()) b.addresses = {""};
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() != "protocols") return d.Errf("unknown subdirective: %s", d.Val());
    std::vector<std::string> protos = d.RemainingArgs();
    if (protos.empty()) return d.Errf("protocols requires one or more arguments");
    b.protocols = std::move(protos);
  }
  // Wrapped as a list of "bind" config values, the class that listener addresses are carried in,
  // rather than as a bare struct.
  return std::any(std::vector<ConfigValue>{ConfigValue{"bind", std::move(b), ""}});
}

Value parseOptECH(D& d, const std::any*) {
  d.Next();
  ECH ech;
  std::vector<std::string> names = d.RemainingArgs();
  if (names.empty()) return d.ArgErr();
  // Each name becomes a configuration of its own, while each dns line below adds one publication
  // that covers all the names. Two names and one dns line give two configurations and one
  // publication listing both.
  for (const auto& n : names) ech.Configs.push_back(ECHConfiguration{n});
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() != "dns") return d.Errf("ech: unrecognized subdirective '%s'", d.Val());
    if (!d.NextArg()) return d.ArgErr();
    std::string provider = d.Val();
    Result<std::shared_ptr<quarn::Module>> mod = quarnfile::UnmarshalModule(d, "dns.providers." + provider);
    if (!mod.ok()) return mod.error();
    // The provider's name is set inside its own JSON under "name", and that object is then nested
    // under "provider".
    std::string prov = quarnconfig::JSONModuleObject(**mod, "name", provider);
    ECHPublication pub;
    pub.Configs = names;
    pub.Publishers["dns"] = json::Raw("{\"provider\":" + prov + "}");
    ech.Publication.push_back(std::move(pub));
  }
  return std::any(ech);
}

// Collects the names of the global logs read so far so that parseLogHelper can refuse a duplicate.
// An existing value of another type is reported as an error here, not skipped, since its names
// would otherwise go unnoticed.
Value parseLogOptions(D& d, const std::any* existing) {
  std::set<std::string> names;
  std::vector<ConfigValue> prior;
  if (existing && existing->has_value()) {
    const auto* list = std::any_cast<std::vector<ConfigValue>>(existing);
    if (!list) return Errorf("existing log values of unexpected type: %s", TypeNameOf(*existing));
    for (const auto& v : *list) {
      const auto* ncl = std::any_cast<namedCustomLog>(&v.Value);
      if (!ncl) return Errorf("existing log value of unexpected type: %s", TypeNameOf(*existing));
      names.insert(ncl->name);
    }
    prior = *list;
  }
  Warnings warnings;
  // State stays unset because the global form never reaches the log counter. The helper is passed
  // by value, but it points at d and at the local warnings, so the cursor moves and the warnings
  // arrive here.
  Helper h;
  h.d = &d;
  h.warnings = &warnings;
  Result<std::vector<ConfigValue>> vals = parseLogHelper(h, &names);
  if (!vals.ok()) return vals.error();
  // This parser's signature has no way to hand warnings on, so they become an error listing each
  // one, separated by spaces within brackets.
  if (!warnings.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      list += (i ? " " : "") + std::string("{File:") + warnings[i].File + " Line:" + std::to_string(warnings[i].Line) +
              " Directive:" + warnings[i].Directive + " Message:" + warnings[i].Message + "}";
    }
    return Errorf("warnings found in parsing global log options: %s", list + "]");
  }
  return std::any(*vals);
}

Value parseMetricsOptions(D& d, const std::any*) {
  d.Next();
  Metrics m;
  if (d.NextArg()) return std::any(m);
  // The block's options only switch flags on, so their order and repetition make no difference.
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    if (sub == "per_host") m.PerHost = true;
    else if (sub == "observe_catchall_hosts") m.ObserveCatchallHosts = true;
    else if (sub == "otlp") m.OTLP = true;
    else return d.Errf("unrecognized metrics option '%s'", sub);
  }
  return std::any(m);
}

Value parseOptOnDemand(D& d, const std::any*) {
  d.Next();
  if (d.NextArg()) return d.ArgErr();
  OnDemandConfig od;
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    if (sub == "ask" || sub == "permission") {
      if (!d.NextArg()) return d.ArgErr();
      // ask and permission fill the same field, so whichever comes second is refused, even when it
      // repeats the first.
      if (!od.PermissionRaw.empty()) return d.Err("on-demand TLS permission module (or 'ask') already specified");
      if (sub == "ask") {
        // ask is shorthand for the "http" permission module with the URL as its endpoint. The URL
        // goes through the JSON writer so that quotes and backslashes in it are escaped.
        od.PermissionRaw = json::Raw(quarnconfig::JSONModuleObjectFromJSON(
            "{\"endpoint\":" + quarnconfig::JSON(d.Val()) + "}", "module", "http", nullptr));
      } else {
        std::string name = d.Val();
        std::string id = "tls.permission." + name;
        Result<std::shared_ptr<quarn::Module>> mod = quarnfile::UnmarshalModule(d, id);
        if (!mod.ok()) return mod.error();
        od.PermissionRaw = json::Raw(quarnconfig::JSONModuleObject(**mod, "module", name));
      }
    } else if (sub == "interval") {
      // The two retired options are still recognised so that the user is told to remove them
      // instead of getting the general message for unknown parameters.
      return d.Err("the on_demand_tls 'interval' option is no longer supported, remove it from your config");
    } else if (sub == "burst") {
      return d.Err("the on_demand_tls 'burst' option is no longer supported, remove it from your config");
    } else {
      return d.Errf("unrecognized parameter '%s'", sub);
    }
  }
  // An absent or empty block ends here, since no permission module was set.
  if (od.PermissionRaw.empty()) return d.Err("expected at least one config parameter for on_demand_tls");
  return std::any(od);
}

Value parseOptEvents(D& d, const std::any*) {
  Result<eventsconfig::AppValue> app = eventsconfig::parseOptEvents(d);
  if (!app.ok()) return app.error();
  return std::any(*app);
}

}  // namespace

// Moves one directive within the order and returns the whole list. Earlier order lines are built
// upon; the first starts from the default order. The directive must already be registered, so
// registration has to come before parsing.
Result<std::any> parseOptOrder(quarnfile::Dispenser& d, const std::any* existing) {
  d.Next();
  if (!d.Next()) return d.ArgErr();
  std::string dir = d.Val();
  if (!DirectiveRegistered(dir)) return d.Errf("%s is not a registered directive", dir);
  if (!d.Next()) return d.ArgErr();
  std::string pos = d.Val();
  std::vector<std::string> order;
  if (existing) {
    if (const auto* l = std::any_cast<std::vector<std::string>>(existing)) order = *l;
  }
  if (order.empty()) order = DefaultDirectiveOrder();
  // Removed before the target is looked up, so the directive never appears twice and the position
  // found is still right at the insert. With [a b c], "c before a" goes through [a b] to [c a b].
  // Naming a directive as its own target fails as not found.
  std::erase(order, dir);
  if (pos == "first" || pos == "last") {
    if (d.NextArg()) return d.ArgErr();
    if (pos == "first") {
      order.insert(order.begin(), dir);
    } else {
      order.push_back(dir);
    }
    return std::any(order);
  }
  if (pos != "before" && pos != "after") return d.Errf("unknown positional '%s'", pos);
  if (!d.NextArg()) return d.ArgErr();
  std::string other = d.Val();
  if (d.NextArg()) return d.ArgErr();
  auto it = std::find(order.begin(), order.end(), other);
  if (it == order.end()) return d.Errf("directive '%s' not found", other);
  order.insert(pos == "before" ? it : it + 1, dir);
  return std::any(order);
}

// Must run before a global options block is read. The lambdas fix the extra argument of the shared
// parsers, such as the option name for parseOptOff or the append flag for parseOptList.
void RegisterGlobalOptions() {
  RegisterGlobalOption("debug", parseOptTrue);
  RegisterGlobalOption("http_port", parseOptPort);
  RegisterGlobalOption("https_port", parseOptPort);
  RegisterGlobalOption("default_bind", parseOptDefaultBind);
  RegisterGlobalOption("grace_period", parseOptDuration);
  RegisterGlobalOption("shutdown_delay", parseOptDuration);
  RegisterGlobalOption("default_sni", parseOptSingleString);
  RegisterGlobalOption("fallback_sni", parseOptSingleString);
  RegisterGlobalOption("order", parseOptOrder);
  RegisterGlobalOption("storage", parseOptStorage);
  RegisterGlobalOption("storage_check", [](D& d, const std::any*) { return parseOptOff(d, "storage_check"); });
  RegisterGlobalOption("storage_clean_interval", parseStorageCleanInterval);
  RegisterGlobalOption("renew_interval", parseOptDuration);
  RegisterGlobalOption("ocsp_interval", parseOptDuration);
  RegisterGlobalOption("acme_ca", parseOptSingleString);
  RegisterGlobalOption("acme_ca_root", parseOptSingleString);
  RegisterGlobalOption("acme_dns", [](D& d, const std::any*) { return parseOptDNS(d, true); });
  RegisterGlobalOption("acme_eab", parseOptACMEEAB);
  RegisterGlobalOption("cert_issuer", parseOptCertIssuer);
  RegisterGlobalOption("skip_install_trust", parseOptTrue);
  RegisterGlobalOption("email", parseOptSingleString);
  RegisterGlobalOption("admin", parseOptAdmin);
  RegisterGlobalOption("on_demand_tls", parseOptOnDemand);
  RegisterGlobalOption("local_certs", parseOptTrue);
  RegisterGlobalOption("key_type", parseOptSingleString);
  RegisterGlobalOption("auto_https", parseOptAutoHTTPS);
  RegisterGlobalOption("metrics", parseMetricsOptions);
  RegisterGlobalOption("servers", parseServerOptions);
  RegisterGlobalOption("ocsp_stapling", parseOCSPStaplingOptions);
  RegisterGlobalOption("cert_lifetime", parseOptDuration);
  RegisterGlobalOption("log", parseLogOptions);
  RegisterGlobalOption("preferred_chains", parseOptPreferredChains);
  RegisterGlobalOption("persist_config", [](D& d, const std::any*) { return parseOptOff(d, "persist_config"); });
  RegisterGlobalOption("dns", [](D& d, const std::any*) { return parseOptDNS(d, false); });
  RegisterGlobalOption("tls_resolvers", [](D& d, const std::any* e) { return parseOptList(d, e, false); });
  RegisterGlobalOption("tls_automate_names", [](D& d, const std::any* e) { return parseOptList(d, e, true); });
  RegisterGlobalOption("ech", parseOptECH);
  RegisterGlobalOption("renewal_window_ratio", parseOptRenewalWindowRatio);
  RegisterGlobalOption("events", parseOptEvents);
}

}  // namespace httpquarnfile
