/*
 * Parses a set of basic site directives into HTTP handlers, routes or config values.
 * RegisterBuiltinDirectives binds each directive name to its parser: those that yield one handler
 * return a HandlerPtr, while bind, root and handle_errors build their config values themselves.
 * The parsers that read tokens directly first call Next to step onto the directive name. Two of
 * them also record something beyond their result: root writes to BlockState and invoke adds to
 * State.
 */
#include "quarnconfig/httpquarnfile/builtins.h"

#include <set>

#include "modules/quarnhttp/errorhandler.h"
#include "modules/quarnhttp/invoke.h"
#include "modules/quarnhttp/staticresp.h"
#include "modules/quarnhttp/subroute.h"
#include "modules/quarnhttp/vars.h"
#include "platform/errors/errorf.h"
#include "quarnconfig/httpquarnfile/directives.h"
#include "quarnconfig/httpquarnfile/listeners.h"
#include "quarnconfig/httpquarnfile/numbers.h"
#include "quarnconfig/httpquarnfile/subroutes.h"
#include "quarnconfig/quarnconfig.h"

namespace httpquarnfile {

namespace {

using Values = Result<std::vector<ConfigValue>>;

Values parseBind(Helper h) {
  h->Next();
  addressesWithProtocols b;
  b.addresses = h->RemainingArgs();
  // The nesting level is read once, before NextBlock moves the cursor into the block. If protocols
  // appears more than once, the last line replaces the earlier ones.
  for (int nesting = h->Nesting(); h->NextBlock(nesting);) {
    if (h->Val() != "protocols") return h->Errf("unknown subdirective: %s", h->Val());
    std::vector<std::string> protos = h->RemainingArgs();
    if (protos.empty()) return h->Errf("protocols requires one or more arguments");
    b.protocols = std::move(protos);
  }
  return std::vector<ConfigValue>{ConfigValue{"bind", std::move(b), ""}};
}

Values parseRoot(Helper h) {
  h->Next();
  // The count decides the form before anything is consumed: one argument is the path alone, two
  // are a matcher and a path.
  int n = h->CountRemainingArgs();
  if (n == 0) return h->Errf("too few arguments; must have at least a root path");
  if (n > 2) return h->Errf("too many arguments; should only be a matcher and a path");
  if (n == 1) {
    h->NextArg();
    std::string root = h->Val();
    (*h.BlockState)["root"] = root;
    return h.NewRoute(std::nullopt, varsHandler("root", root));
  }
  Result<std::optional<quarn::ModuleMap>> set = h.ExtractMatcherSet();
  if (!set.ok()) return set.error();
  // Steps onto the directive name again and then onto the path, after ExtractMatcherSet has dealt
  // with the matcher.
  h->Next();
  h->NextArg();
  std::string root = h->Val();
  // Recorded for the block only when no matcher set came back, since a root limited to some
  // requests does not hold for the whole site.
  if (!*set) (*h.BlockState)["root"] = root;
  return h.NewRoute(*set, varsHandler("root", root));
}

// Takes exactly one argument, the name, and stores it under the variable "fs"; none or a second
// one is an error.
Result<HandlerPtr> parseFilesystem(Helper h) {
  h->Next();
  if (!h->NextArg()) return h->ArgErr();
  std::string name = h->Val();
  if (h->NextArg()) return h->ArgErr();
  return varsHandler("fs", name);
}

Result<HandlerPtr> parseVars(Helper h) {
  auto v = std::make_shared<quarnhttp::VarsMiddleware>();
  if (Error err = v->UnmarshalQuarnfile(h.Disp())) return err;
  return HandlerPtr(v);
}

Result<HandlerPtr> parseRespond(Helper h) {
  auto sr = std::make_shared<quarnhttp::StaticResponse>();
  if (Error err = sr->UnmarshalQuarnfile(h.Disp())) return err;
  return HandlerPtr(sr);
}

Result<HandlerPtr> parseError(Helper h) {
  auto se = std::make_shared<quarnhttp::StaticError>();
  if (Error err = se->UnmarshalQuarnfile(h.Disp())) return err;
  return HandlerPtr(se);
}

Result<HandlerPtr> parseAbort(Helper h) {
  h->Next();
  // Next also crosses line ends, so a following block is refused just like an argument.
  for (; h->Next();) return h->ArgErr();
  auto sr = std::make_shared<quarnhttp::StaticResponse>();
  sr->Abort = true;
  return HandlerPtr(sr);
}

// A "{" with a "}" after it, which the handler expands per request.
bool hasPlaceholder(std::string_view s) {
  // The closing brace is searched from the opening one onwards, so "}a{" does not count.
  std::size_t open = s.find('{');
  return open != std::string_view::npos && s.find('}', open) != std::string_view::npos;
}

// For a string literal of a script element: no quote, backslash, line end or markup
// character survives, whatever the target holds.
std::string jsStringEscape(std::string_view s) {
  std::string out;
  // Unsigned, so that bytes of multi-byte UTF-8 characters are not negative and do not fall under
  // the control character test below; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '<': out += "\\x3c"; break;
      case '>': out += "\\x3e"; break;
      case '&': out += "\\x26"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          // Two hex digits, high half first: a tab, byte 9, becomes \x09.
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  // One pass over the input, so the ampersands of entities already written are not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// The refresh URL sits in single quotes inside the attribute, so an apostrophe there is
// percent-encoded (it means the same in a URL) before the attribute escaping.
std::string refreshURLEscape(std::string_view s) {
  std::string quoted;
  for (char c : s) {
    // HTML escaping alone would not do: the browser turns &#39; back into an apostrophe before it
    // reads the refresh value, and that would end the quoted URL early.
    if (c == '\'') {
      quoted += "%27";
    } else {
      quoted += c;
    }
  }
  return htmlEscape(quoted);
}


// Reads a target and an optional code, and builds a static response. No code or "temporary" gives
// 302, "permanent" 301, and "html" a 200 page that redirects from the browser side; a placeholder
// is kept as the status unchecked, and a number must be 300 to 399 or 401.
Result<HandlerPtr> parseRedir(Helper h) {
  h->Next();
  if (!h->NextArg()) return h->ArgErr();
  std::string to = h->Val();
  std::string code;
  if (h->NextArg()) code = h->Val();

  auto sr = std::make_shared<quarnhttp::StaticResponse>();
  std::string status;
  if (code.empty() || code == "temporary") {
    status = "302";
  } else if (code == "permanent") {
    status = "301";
  } else if (code == "html") {
    status = "200";
    sr->Headers["Content-Type"] = {"text/html; charset=utf-8"};
    if (hasPlaceholder(to)) {
      // The body is not re-escaped after expansion, so a target that is only known per
      // request stays out of it: the Refresh field redirects, and a field value cannot
      // become markup or script.
      sr->Headers["Refresh"] = {"0; url=" + to};
      sr->Body = redirHTMLBody("");
    } else {
      sr->Body = redirHTMLBody(to);
    }
  } else if (code.starts_with('{')) {
    status = code;
  } else {
    Result<int64_t> n = atoi(code);
    if (!n.ok()) return h->Errf("Not a supported redir code type or not valid integer: '%s'", code);
    if ((*n < 300 || *n > 399) && *n != 401) return h->Errf("Redir code not in the 3xx range or 401: '%v'", *n);
    status = code;
  }
  // Of the accepted codes only "html" leads to 200, and that form redirects through its page or
  // the Refresh field instead.
  if (status != "200") sr->Headers["Location"] = {to};
  sr->StatusCode = status;
  return HandlerPtr(sr);
}

Values parseRoute(Helper h) {
  Values vals = parseSegmentAsConfig(h);
  if (!vals.ok()) return vals.error();
  // The values must all be routes or subroutes, as parseRouteHandler passes them to buildSubroute.
  // One other value, such as the one bind returns, fails the whole directive.
  for (const auto& v : *vals) {
    if (v.Value.type() != typeid(quarnhttp::Route) && v.Value.type() != typeid(quarnhttp::Subroute)) {
      return h->Errf(
          "%s directive returned something other than an HTTP route or subroute: %s (only handler directives can be "
          "used in routes)",
          v.directive, "httpquarnfile.ConfigValue{Class:\"" + v.Class + "\", directive:\"" + v.directive + "\"}");
    }
  }
  return vals;
}

Result<HandlerPtr> parseRouteHandler(Helper h) {
  Values vals = parseRoute(h);
  if (!vals.ok()) return vals.error();
  // The group counter is the helper's own, not a fresh one, so numbering continues across the
  // routes built from this helper.
  Result<std::shared_ptr<quarnhttp::Subroute>> sr = buildSubroute(std::move(*vals), h.groupCounter, nullptr);
  if (!sr.ok()) return sr.error();
  return HandlerPtr(*sr);
}

Result<HandlerPtr> parseHandle(Helper h) { return ParseSegmentAsSubroute(h); }

// Turns the status arguments into one matcher expression, parses the block as a subroute, and
// wraps that in a route guarded by the expression. Without arguments the route has no matcher and
// so applies to every error status.
Values parseHandleErrors(Helper h) {
  h->Next();
  std::vector<std::string> args = h->RemainingArgs();
  std::string expression;
  std::vector<std::string> codes;
  const std::string ph = "{http.error.status_code}";
  for (const auto& v : args) {
    if (v.size() != 3) return h->Errf("bad status value '%s'", v);
    if (v.ends_with("xx")) {
      if (Result<int64_t> d = atoi(v.substr(0, 1)); !d.ok()) {
        return h->Errf("bad status value '%s': %v", v.substr(0, 1), d.error());
      }
      if (!expression.empty()) expression += " || ";
      std::string c(1, v[0]);
      // "4xx" becomes a test for >= 400 && <= 499. Ranges are joined with || without parentheses,
      // which works because && binds tighter.
      expression += ph + " >= " + c + "00 && " + ph + " <= " + c + "99";
      continue;
    }
    if (Result<int64_t> n = atoi(v); !n.ok()) return h->Errf("bad status value '%s': %v", v, n.error());
    codes.push_back(v);
  }
  // Single codes are gathered into one list after the ranges, whatever their order in the
  // arguments: "500 4xx 502" ends in "|| {http.error.status_code} in [500, 502]".
  if (!codes.empty()) {
    if (!expression.empty()) expression += " || ";
    expression += ph + " in [";
    for (std::size_t i = 0; i < codes.size(); ++i) expression += (i ? ", " : "") + codes[i];
    expression += "]";
  }
  if (!args.empty()) {
    h->Reset();
    h->Next();
    h->RemainingArgs();
  }
  // Takes back the last advance, because the same token cursor goes on to ParseSegmentAsSubroute.
  h->Prev();

  Result<HandlerPtr> handler = ParseSegmentAsSubroute(h);
  if (!handler.ok()) return handler.error();
  auto inner = std::dynamic_pointer_cast<quarnhttp::Subroute>(*handler);
  if (!inner) return h->Errf("segment was not parsed as a subroute");

  quarnhttp::Route route;
  // The parsed subroute is stored as JSON with its handler name, inside a second subroute, so that
  // the matcher can sit on the route around it.
  route.HandlersRaw.emplace_back(quarnconfig::JSONModuleObject(*inner, "handler", "subroute", h.warnings));
  if (!expression.empty()) route.MatcherSetsRaw.push_back({{"expression", json::Raw(h.JSON(expression))}});
  auto wrapped = std::make_shared<quarnhttp::Subroute>();
  wrapped->Routes.push_back(std::move(route));
  return std::vector<ConfigValue>{ConfigValue{"error_route", std::move(wrapped), ""}};
}

Result<HandlerPtr> parseInvoke(Helper h) {
  h->Next();
  if (!h->NextArg()) return h->ArgErr();
  std::string name = h->Val();
  // Accepts one name only; a further argument or a block is an error.
  if (h->NextArg() || h->NextBlock(0)) return h->ArgErr();
  auto& slot = (*h.State)["named_route"];
  // The pointer form of any_cast gives null for an empty slot instead of throwing. The first
  // invoke therefore creates the set, and the pointer must be fetched again after the assignment.
  // Repeated names merge in the set.
  auto* names = std::any_cast<std::set<std::string>>(&slot);
  if (!names) {
    slot = std::set<std::string>{};
    names = std::any_cast<std::set<std::string>>(&slot);
  }
  names->insert(name);
  auto inv = std::make_shared<quarnhttp::Invoke>();
  inv->Name = name;
  return HandlerPtr(inv);
}

}  // namespace

HandlerPtr varsHandler(const std::string& key, json::Value value) {
  auto v = std::make_shared<quarnhttp::VarsMiddleware>();
  v->Vars[key] = std::move(value);
  return v;
}

// Builds the page for "redir ... html", escaping the target separately for each place it appears.
// For "/a'b&c" the script gets /a\'b\x26c, the refresh URL /a%27b&amp;c and the link
// /a&#39;b&amp;c. An empty target gives a page without script, refresh element or link.
std::string redirHTMLBody(std::string_view target) {
  std::string body = "<!DOCTYPE html>\n<html>\n\t<head>\n\t\t<title>Redirecting...</title>\n";
  if (target.empty()) return body + "\t</head>\n\t<body>Redirecting...</body>\n</html>\n";
  body += "\t\t<script>window.location.replace(\"" + jsStringEscape(target) + "\");</script>\n";
  body += "\t\t<meta http-equiv=\"refresh\" content=\"0; URL='" + refreshURLEscape(target) + "'\">\n";
  body += "\t</head>\n\t<body>Redirecting to <a href=\"" + htmlEscape(target) + "\">" + htmlEscape(target) +
          "</a>...</body>\n</html>\n";
  return body;
}

// The register call must match the parser's return type: RegisterHandlerDirective for a
// HandlerPtr, RegisterDirective for a list of config values.
void RegisterBuiltinDirectives() {
  RegisterDirective("bind", parseBind);
  RegisterHandlerDirective("fs", parseFilesystem);
  RegisterDirective("root", parseRoot);
  RegisterHandlerDirective("vars", parseVars);
  RegisterHandlerDirective("redir", parseRedir);
  RegisterHandlerDirective("respond", parseRespond);
  RegisterHandlerDirective("abort", parseAbort);
  RegisterHandlerDirective("error", parseError);
  RegisterHandlerDirective("route", parseRouteHandler);
  RegisterHandlerDirective("handle", parseHandle);
  RegisterDirective("handle_errors", parseHandleErrors);
  RegisterHandlerDirective("invoke", parseInvoke);
}

}  // namespace httpquarnfile
