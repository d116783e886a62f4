/*
 * Turns the log global option and the logging directives into values the adapter can carry.
 * parseLogHelper serves both forms of log: a null name set means the directive, while the global
 * option passes the set of names already taken. Within it, module-valued subdirectives go through
 * moduleJSON and sampling through parseSampling, and the outcome is one namedCustomLog under class
 * "custom_log". The skip, name and level directives build no log at all; each passes a fixed key
 * and a value to varsHandler. RegisterLogDirectives has to run before a Quarnfile using these
 * directives is read.
 */
#include "quarnconfig/httpquarnfile/logs.h"

#include "modules/quarnhttp/vars.h"
#include "platform/errors/errorf.h"
#include "quarn/duration.h"
#include "quarn/logging.h"
#include "quarnconfig/httpquarnfile/builtins.h"
#include "quarnconfig/httpquarnfile/numbers.h"
#include "quarnconfig/quarnconfig.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace httpquarnfile {

namespace {

// Loads "<ns>.<name>" from the current line and gives its JSON with the inline key set.
Result<json::Raw> moduleJSON(Helper& h, const std::string& ns, const std::string& inlineKey, bool writer) {
  if (!h->NextArg()) return h->ArgErr();
  std::string name = h->Val();
  // For writers these three names are kept as plain text and load no module: "output stdout" gives
  // {"output":"stdout"}. Encoders and cores have no such shorthand, so there the same names are
  // looked up as modules.
  if (writer && (name == "stdout" || name == "stderr" || name == "discard")) {
    if (h->NextArg()) return h->ArgErr();
    return json::Raw("{\"" + inlineKey + "\":\"" + name + "\"}");
  }
  Result<std::shared_ptr<quarn::Module>> mod = quarnfile::UnmarshalModule(h.Disp(), ns + "." + name);
  if (!mod.ok()) return mod.error();
  // A module can load from the writers namespace and still lack the interface that opens a writer,
  // so this is checked here, where the error can name the module.
  if (writer && !dynamic_cast<quarn::WriterOpener*>(mod->get())) {
    return Errorf("module %s (%s) is not a WriterOpener", ns + "." + name, (*mod)->TypeName());
  }
  return json::Raw(quarnconfig::JSONModuleObject(**mod, inlineKey, name, h.warnings));
}

// Fills s from the sampling block. Keys that are left out keep the values s came with, and a
// repeated key is an error, so a later line can't silently replace an earlier one.
Error parseSampling(Helper& h, quarn::LogSampling& s) {
  std::set<std::string> seen;
  for (int nesting = h->Nesting(); h->NextBlock(nesting);) {
    std::string sub = h->Val();
    if (sub != "interval" && sub != "first" && sub != "thereafter") return h->Errf("unrecognized subdirective: %s", sub);
    if (!seen.insert(sub).second) return h->Errf("'%s' specified more than once in the same sampling block", sub);
    if (!h->NextArg()) return h->ArgErr();
    std::string val = h->Val();
    if (sub == "interval") {
      Result<quarn::Duration> d = quarn::ParseDuration(val);
      if (!d.ok()) return h->Errf("failed to parse interval: %v", d.error());
      s.Interval = d->ns;
    } else {
      Result<int64_t> n = atoi(val);
      if (!n.ok()) return h->Errf("failed to parse %s: %v", sub, n.error());
      (sub == "first" ? s.First : s.Thereafter) = *n;
    }
  }
  return {};
}

Result<std::vector<ConfigValue>> parseLog(Helper h) { return parseLogHelper(h, nullptr); }

Result<HandlerPtr> parseLogSkip(Helper h) {
  h->Next();
  // Both spellings are registered to this parser, so the directive token itself tells whether the
  // old one was used. It must be read before NextArg moves the cursor on.
  const bool deprecated = h->Val() == "skip_log";
  if (h->NextArg()) return h->ArgErr();
  if (h->NextBlock(0)) return h->Err("log_skip directive does not accept blocks");
  if (deprecated) {
    quarn::Log().Named("config.adapter.quarnfile").Warn("the 'skip_log' directive is deprecated, please use 'log_skip' instead!");
  }
  return varsHandler("log_skip", true);
}

// Any number of names is accepted, and they are stored as a JSON array even when there is just
// one.
Result<HandlerPtr> parseLogName(Helper h) {
  h->Next();
  json::Array names;
  for (auto& n : h->RemainingArgs()) names.emplace_back(n);
  return varsHandler("access_logger_names", json::Value(std::move(names)));
}

Result<HandlerPtr> parseLogLevel(Helper h) {
  h->Next();
  std::vector<std::string> args = h->RemainingArgs();
  if (args.size() != 1) return h->ArgErr();
  if (h->NextBlock(0)) return h->Err("log_level directive does not accept blocks");
  std::string lower;
  // Only ASCII letters are folded, independent of the locale. "WARNING" becomes "warning" and is
  // then stored under the canonical name "warn"; the error below still quotes the text as it was
  // written.
  for (char c : args[0]) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string level;
  if (lower == "debug") level = "debug";
  else if (lower == "info" || lower.empty()) level = "info";
  else if (lower == "warn" || lower == "warning") level = "warn";
  else if (lower == "error") level = "error";
  else return Errorf("invalid log level %q: expected DEBUG, INFO, WARN, or ERROR", args[0]);
  return varsHandler("log_level", level);
}

}  // namespace

// Reads one log block in either form. The caller's set is changed as well as read: a global log's
// name is added to it before the block is parsed.
Result<std::vector<ConfigValue>> parseLogHelper(Helper h, std::set<std::string>* globalLogNames) {
  h->Next();
  std::string name;
  if (h->NextArg()) {
    name = h->Val();
    if (h->NextArg()) return h->ArgErr();
  }
  if (globalLogNames) {
    // The default name is filled in before the duplicate check, so two unnamed global logs collide
    // on "default" just as two logs with the same explicit name do.
    if (name.empty()) name = "default";
    if (globalLogNames->count(name)) return h->WrapErr(errors::New("duplicate global log option for: " + name));
    globalLogNames->insert(name);
  }

  quarn::CustomLog cl;
  std::vector<std::string> hostnames;
  bool noHostname = false;
  // Guards the subdirectives that hold a single value. include, exclude and hostnames stay out of
  // it because their repeated lines add up.
  std::set<std::string> once;
  for (int nesting = h->Nesting(); h->NextBlock(nesting);) {
    std::string sub = h->Val();
    if (sub == "output" || sub == "format" || sub == "core" || sub == "level" || sub == "sampling" ||
        sub == "no_hostname") {
      if (!once.insert(sub).second) return h->Errf("'%s' subdirective specified more than once in the same log block", sub);
    }
    if (sub == "output") {
      Result<json::Raw> w = moduleJSON(h, "quarn.logging.writers", "output", true);
      if (!w.ok()) return w.error();
      cl.Base.WriterRaw = std::move(*w);
    } else if (sub == "format") {
      Result<json::Raw> e = moduleJSON(h, "quarn.logging.encoders", "format", false);
      if (!e.ok()) return e.error();
      cl.Base.EncoderRaw = std::move(*e);
    } else if (sub == "core") {
      Result<json::Raw> c = moduleJSON(h, "quarn.logging.cores", "module", false);
      if (!c.ok()) return c.error();
      cl.Base.CoreRaw = std::move(*c);
    } else if (sub == "level") {
      if (!h->NextArg()) return h->ArgErr();
      cl.Base.Level = h->Val();
      if (h->NextArg()) return h->ArgErr();
    } else if (sub == "sampling") {
      quarn::LogSampling s;
      h->RemainingArgs();
      if (Error err = parseSampling(h, s)) return err;
      cl.Base.Sampling = s;
    } else if (sub == "include" || sub == "exclude") {
      if (!globalLogNames) return h->Errf("%s is not allowed in the log directive", sub);
      auto& list = sub == "include" ? cl.Include : cl.Exclude;
      for (auto& n : h->RemainingArgs()) list.push_back(n);
    } else if (sub == "hostnames") {
      if (globalLogNames) return h->Errf("hostnames is not allowed in the log global options");
      std::vector<std::string> args = h->RemainingArgs();
      if (args.empty()) return h->ArgErr();
      hostnames.insert(hostnames.end(), args.begin(), args.end());
    } else if (sub == "no_hostname") {
      if (h->NextArg()) return h->ArgErr();
      noHostname = true;
    } else {
      return h->Errf("unrecognized subdirective: %s", sub);
    }
  }

  // Must be taken before Include is set below, or no directive would ever count as empty.
  // Hostnames and no_hostname live outside cl, so a block with just those is still empty.
  const bool empty = quarnconfig::JSON(cl) == "{}";
  // An unnamed directive with real settings needs a name of its own. The counter sits in the
  // shared State so that it carries over between directives: the first becomes "log0", the next
  // "log1".
  if (!globalLogNames && name.empty() && !empty) {
    int64_t n = 0;
    if (h.State) {
      if (auto it = h.State->find("logCounter"); it != h.State->end()) {
        if (const auto* v = std::any_cast<int64_t>(&it->second)) n = *v;
      }
      (*h.State)["logCounter"] = n + 1;
    }
    name = "log" + std::to_string(n);
  }
  // Ties a site's log to the access logger of the same name. Nothing is overwritten, since include
  // and exclude are refused in the directive form.
  if (!globalLogNames && !name.empty()) cl.Include = {"http.log.access." + name};

  namedCustomLog ncl;
  ncl.name = name;
  ncl.hostnames = std::move(hostnames);
  // Left unset when nothing was configured, which lets readers tell a bare log directive from one
  // that defines its own log.
  if (!empty) ncl.log = std::move(cl);
  ncl.noHostname = noHostname;
  return std::vector<ConfigValue>{ConfigValue{"custom_log", std::move(ncl), ""}};
}

void RegisterLogDirectives() {
  RegisterDirective("log", parseLog);
  RegisterHandlerDirective("skip_log", parseLogSkip);
  RegisterHandlerDirective("log_skip", parseLogSkip);
  RegisterHandlerDirective("log_name", parseLogName);
  RegisterHandlerDirective("log_level", parseLogLevel);
}

}  // namespace httpquarnfile
