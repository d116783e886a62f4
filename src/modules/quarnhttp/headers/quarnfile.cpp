// The "header" and "request_header" directives.

#include "modules/quarnhttp/headers/headers.h"
#include "quarnconfig/httpquarnfile/directives.h"

namespace headers {

namespace {

using httpquarnfile::ConfigValue;
using httpquarnfile::Helper;
using Values = Result<std::vector<ConfigValue>>;

// Drops one colon at most: "X-A:" becomes "X-A", but "X-A::" keeps a colon.
std::string TrimColon(std::string field) {
  if (field.ends_with(':')) field.pop_back();
  return field;
}

// True for the main handler of a directive that had only "?" lines: its Response exists but holds
// nothing. A condition or the deferred flag alone makes it count as non-empty, so a block with
// just "match" still yields a handler.
bool IsEmptyHandler(const Handler& h) {
  return !h.Request && (!h.Response || (h.Response->Ops.empty() && !h.Response->Require && !h.Response->Deferred));
}

void Append(std::vector<ConfigValue>& out, std::vector<ConfigValue> in) {
  for (auto& v : in) out.push_back(std::move(v));
}

//   header [<matcher>] [[+|-|?|>]<field> [<value|regexp> [<replacement>]]] {
//       [+|-|?|>]<field> [<value|regexp> [<replacement>]]
//       match <response matcher criteria>
//       defer
//   }
Values parseHeader(Helper h) {
  h->Next();
  Result<std::optional<quarn::ModuleMap>> set = h.ExtractMatcherSet();
  if (!set.ok()) return set.error();
  h->Next();

  // Collects every line without "?". Response is created up front because the lines, "defer" and
  // "match" all write into it.
  auto main = std::make_shared<Handler>();
  main->Response.emplace();
  std::vector<std::shared_ptr<Handler>> defaults;

  auto line = [&](const std::string& field, const std::string& value,
                  const std::optional<std::string>& replacement) -> Error {
    Error err;
    // A default applies only when its field is absent, and that condition sits in Require, which
    // covers a whole handler. Sharing a handler would put the other operations under the same
    // condition, so each "?" line gets its own.
    if (field.starts_with('?')) {
      auto d = std::make_shared<Handler>();
      d->Response.emplace();
      defaults.push_back(d);
      err = applyHeaderOp(d->Response->Ops, &*d->Response, field, value, replacement);
    } else {
      err = applyHeaderOp(main->Response->Ops, &*main->Response, field, value, replacement);
    }
    return err ? h->Err(err.Message()) : Error{};
  };
  // A missing value is read as an empty string, but a missing replacement stays std::nullopt,
  // since its presence decides between set and replace.
  auto read_line = [&](std::string field) -> Error {
    std::string value;
    std::optional<std::string> replacement;
    if (h->NextArg()) value = h->Val();
    if (h->NextArg()) replacement = h->Val();
    return line(field, value, replacement);
  };

  bool has_args = false;
  if (h->NextArg()) {
    has_args = true;
    // A colon after the name ("X-A:", as in a curl command) is no part of the name.
    if (Error err = read_line(TrimColon(h->Val()))) return err;
  }

  std::optional<quarnhttp::ResponseMatcher> match;
  while (h->NextBlock(0)) {
    std::string field = h->Val();
    if (field == "defer") {
      main->Response->Deferred = true;
      continue;
    }
    if (field == "match") {
      std::map<std::string, quarnhttp::ResponseMatcher> matchers;
      quarnfile::Dispenser seg = h->NewFromNextSegment();
      if (Error err = quarnhttp::ParseNamedResponseMatcher(seg, matchers)) return err;
      // The result is looked up under the directive word itself, "match". A second "match" line
      // overwrites the first.
      match = matchers["match"];
      continue;
    }
    // Reached only for header fields: "defer" and "match" are handled above, so they remain
    // allowed in a block after inline arguments.
    if (has_args) return h->Err("cannot specify headers in both arguments and block");
    if (Error err = read_line(TrimColon(field))) return err;
  }

  // Done after the whole block is read, so "match" may stand before or after the "?" lines it
  // affects.
  if (match) {
    main->Response->Require = match;
    for (auto& d : defaults) {
      // Require can be dereferenced because applyHeaderOp fills it for every "?" line, with the
      // defaulted field required to be absent.
      quarnhttp::ResponseMatcher& req = *d->Response->Require;
      req.StatusCode = match->StatusCode;
      for (const auto& [field, crit] : match->Headers) {
        // Set holds canonical names, so the criterion's name is made canonical for the lookup. A
        // criterion with values contradicts the default, which needs the field absent, and is
        // refused. A null one ("!X-Def") asks for what the default already requires, so it is
        // skipped.
        if (d->Response->Ops.Set.contains(http::CanonicalHeaderKey(field))) {
          if (crit) {
            return h->Errf("cannot match on response header %s and also set a default for it",
                           http::CanonicalHeaderKey(field));
          }
          continue;
        }
        req.Headers[field] = crit;
      }
    }
  }

  std::vector<ConfigValue> out;
  // The main handler goes first, so its operations are listed ahead of the defaults; all share the
  // same matcher set.
  if (!IsEmptyHandler(*main)) Append(out, h.NewRoute(*set, main));
  for (const auto& d : defaults) Append(out, h.NewRoute(*set, d));
  return out;
}

//   request_header [<matcher>] [+|-]<field> [<value|regexp>] [<replacement>]
Values parseRequestHeader(Helper h) {
  h->Next();
  Result<std::optional<quarn::ModuleMap>> set = h.ExtractMatcherSet();
  if (!set.ok()) return set.error();
  h->Next();
  if (!h->NextArg()) return h->ArgErr();
  std::string field = TrimColon(h->Val());
  std::string value;
  std::optional<std::string> replacement;
  if (h->NextArg()) value = h->Val();
  if (h->NextArg()) replacement = h->Val();
  // At most three arguments are accepted: "X-A a b c" is an error rather than having its last word
  // ignored.
  if (h->NextArg()) return h->ArgErr();

  auto handler = std::make_shared<Handler>();
  handler->Request.emplace();
  // The null response side is what makes "?" fail and keeps "-" from asking for deferral.
  if (Error err = applyHeaderOp(*handler->Request, nullptr, field, value, replacement)) return h->Err(err.Message());
  return h.NewRoute(*set, handler);
}

}  // namespace

void RegisterModules() {
  quarn::RegisterModule<Handler>();
  httpquarnfile::RegisterDirective("header", parseHeader);
  httpquarnfile::RegisterDirective("request_header", parseRequestHeader);
}

}  // namespace headers
