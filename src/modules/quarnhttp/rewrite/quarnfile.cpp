// The "rewrite", "method", "uri" and "handle_path" directives.

#include <charconv>

#include "modules/quarnhttp/rewrite/rewrite.h"
#include "modules/quarnhttp/subroute.h"
#include "quarnconfig/httpquarnfile/directives.h"
#include "quarnconfig/quarnconfig.h"

namespace rewrite {

namespace {

using httpquarnfile::ConfigValue;
using httpquarnfile::Helper;
using httpquarnfile::HandlerPtr;
using Values = Result<std::vector<ConfigValue>>;

//   rewrite [<matcher>] <to>
Values parseRewrite(Helper h) {
  h->Next();
  // The count decides how the first argument is read, so it is taken before anything is consumed.
  int n = h->CountRemainingArgs();
  if (n == 0) return h->Errf("too few arguments; must have at least a rewrite URI");
  if (n > 2) return h->Errf("too many arguments; should only be a matcher and a URI");
  auto rw = std::make_shared<Rewrite>();
  // A lone argument is the URI even when it looks like a path matcher: "rewrite /index.html"
  // rewrites each request that reaches it and matches on nothing.
  if (n == 1) {
    h->NextArg();
    rw->URI = h->Val();
    return h.NewRoute(std::nullopt, rw);
  }
  Result<std::optional<quarn::ModuleMap>> set = h.ExtractMatcherSet();
  if (!set.ok()) return set.error();
  // Matcher extraction leaves the cursor before the directive name again, so Next steps onto the
  // name and NextArg onto the URI. For "rewrite /old /new" that is "/new".
  h->Next();
  h->NextArg();
  rw->URI = h->Val();
  return h.NewRoute(*set, rw);
}

//   method [<matcher>] <method>
Result<HandlerPtr> parseMethod(Helper h) {
  h->Next();
  if (!h->NextArg()) return h->ArgErr();
  auto rw = std::make_shared<Rewrite>();
  // The method is kept as typed; RewriteRequest expands and upper-cases it for each request, so
  // "post" is accepted here.
  rw->Method = h->Val();
  if (h->NextArg()) return h->ArgErr();
  return HandlerPtr(rw);
}

// One query operation from its arguments:
//   -<key>                  delete
//   +<key> <value>          add
//   <key>><new key>         rename
//   <key> <search> <repl>   regular-expression replace
//   <key> <value>           set
Error applyQueryOps(Helper& h, queryOps& ops, const std::vector<std::string>& args) {
  // args must hold at least one element; parseURI calls this only with a non-empty list. The first
  // argument alone picks the operation, and a leading sign is tested before '>', so "-a>b" deletes
  // the key "a>b".
  const std::string& key = args[0];
  const size_t n = args.size();
  if (key.starts_with('-')) {
    if (n != 1) return h->ArgErr();
    // A whole run of leading dashes is dropped: "--x" deletes "x". A bare "-" gives an empty name,
    // which queryOps::do_ skips.
    size_t start = key.find_first_not_of('-');
    ops.Delete.push_back(start == std::string::npos ? "" : key.substr(start));
    return {};
  }
  if (key.starts_with('+')) {
    if (n != 2) return h->ArgErr();
    size_t start = key.find_first_not_of('+');
    ops.Add.push_back({start == std::string::npos ? "" : key.substr(start), args[1]});
    return {};
  }
  if (size_t gt = key.find('>'); gt != std::string::npos) {
    if (n != 1) return h->ArgErr();
    std::string rest = key.substr(gt + 1);
    // A second '>' ends the new name, so "a>b>c" renames "a" to "b".
    if (size_t second = rest.find('>'); second != std::string::npos) rest.resize(second);
    ops.Rename.push_back({key.substr(0, gt), rest});
    return {};
  }
  if (n == 3) {
    // The search text goes into SearchRegexp and the plain Search stays empty. The compiled
    // pattern is null until Provision fills it.
    ops.Replace.push_back(queryOpsReplacement{key, "", args[1], args[2], nullptr});
    return {};
  }
  if (n != 2) return h->ArgErr();
  ops.Set.push_back({key, args[1]});
  return {};
}

//   uri [<matcher>] strip_prefix <prefix>
//   uri [<matcher>] strip_suffix <suffix>
//   uri [<matcher>] replace <find> <replace> [<limit>]
//   uri [<matcher>] path_regexp <find> <replace>
//   uri [<matcher>] query [<operation>] {
//       <operation>
//   }
Result<HandlerPtr> parseURI(Helper h) {
  h->Next();
  std::vector<std::string> args = h->RemainingArgs();
  if (args.empty()) return h->ArgErr();
  auto rw = std::make_shared<Rewrite>();
  const std::string& what = args[0];
  if (what == "strip_prefix") {
    if (args.size() != 2) return h->ArgErr();
    rw->StripPathPrefix = args[1];
  } else if (what == "strip_suffix") {
    if (args.size() != 2) return h->ArgErr();
    rw->StripPathSuffix = args[1];
  } else if (what == "replace") {
    if (args.size() != 3 && args.size() != 4) return h->ArgErr();
    int64_t limit = 0;
    // A missing or empty limit stays 0, which substrReplacer::do_ takes as no limit.
    if (args.size() == 4 && !args[3].empty()) {
      const std::string& s = args[3];
      auto res = std::from_chars(s.data(), s.data() + s.size(), limit);
      // The number must use up the whole argument: "2x" stops the parse at "x" and is refused, as
      // is a value too large for 64 bits.
      if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
        return h->Errf("limit must be an integer; invalid: %v",
                       errors::New("strconv.Atoi: parsing \"" + s + "\": invalid syntax"));
      }
    }
    rw->URISubstring.push_back({args[1], args[2], limit});
  } else if (what == "path_regexp") {
    if (args.size() != 3) return h->ArgErr();
    rw->PathRegexp.push_back(regexReplacer{args[1], args[2], nullptr});
  } else if (what == "query") {
    // At most four: the word "query" and the three arguments of the longest operation, the
    // regular-expression replace.
    if (args.size() > 4) return h->ArgErr();
    // Query is present even with no operation at all, so a bare "uri query" still parses and
    // re-encodes the query of a request.
    rw->Query.emplace();
    bool has_args = args.size() > 1;
    if (has_args) {
      if (Error err = applyQueryOps(h, *rw->Query, std::vector<std::string>(args.begin() + 1, args.end()))) {
        return err;
      }
    }
    while (h->NextBlock(0)) {
      // The line's own operation has already been stored by now; the first line of a block is
      // enough to refuse the mix.
      if (has_args) return h->Err("Cannot specify uri query rewrites in both argument and block");
      std::vector<std::string> qargs{h->Val()};
      for (auto& a : h->RemainingArgs()) qargs.push_back(std::move(a));
      if (Error err = applyQueryOps(h, *rw->Query, qargs)) return err;
    }
  } else {
    return h->Errf("unrecognized URI manipulation '%s'", what);
  }
  return HandlerPtr(rw);
}

//   handle_path <path> {
//       <directives...>
//   }
Values parseHandlePath(Helper h) {
  h->Next();
  if (!h->NextArg()) return h->ArgErr();
  std::string path = h->Val();
  if (!path.starts_with('/')) return h->Errf("path matcher must begin with '/', got %s", path);
  std::string strip = path;
  if (strip.ends_with("/*")) {
    strip.resize(strip.size() - 2);
  } else if (strip.ends_with('*')) {
    strip.pop_back();
  }

  // The path stands where a directive name would, so that the block parses as the
  // segment of a directive.
  h->Reset();
  h->Next();
  Result<HandlerPtr> handler = httpquarnfile::ParseSegmentAsSubroute(h);
  if (!handler.ok()) return handler.error();
  auto subroute = std::dynamic_pointer_cast<quarnhttp::Subroute>(*handler);
  if (!subroute) return h->Errf("segment was not parsed as a subroute");

  Rewrite strip_rw;
  strip_rw.StripPathPrefix = strip;
  quarnhttp::Route route;
  route.HandlersRaw.emplace_back(quarnconfig::JSONModuleObject(strip_rw, "handler", "rewrite", h.warnings));
  // The strip goes in front of the block's own routes so that its directives see the path without
  // the prefix.
  subroute->Routes.insert(subroute->Routes.begin(), std::move(route));

  // The matcher keeps the path as written, wildcard included, and sits on the outer route, so it
  // is tested against the path before the strip.
  quarn::ModuleMap matcher{{"path", json::Raw(h.JSON(std::vector<std::string>{path}))}};
  return h.NewRoute(matcher, subroute);
}

}  // namespace

// "rewrite" and "handle_path" build their own routes and matchers, so they register as full
// directives. "method" and "uri" return just a handler and never look at a matcher themselves; it
// is dealt with before their parsers run.
void RegisterModules() {
  quarn::RegisterModule<Rewrite>();
  httpquarnfile::RegisterDirective("rewrite", parseRewrite);
  httpquarnfile::RegisterHandlerDirective("method", parseMethod);
  httpquarnfile::RegisterHandlerDirective("uri", parseURI);
  httpquarnfile::RegisterDirective("handle_path", parseHandlePath);
}

}  // namespace rewrite
