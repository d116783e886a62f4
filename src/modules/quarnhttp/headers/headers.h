#pragma once
// Header operations (HeaderOps: add, set, delete with wildcards, replace by substring
// or regular expression, all with placeholders), and the handler "http.handlers.headers"
// that applies them to requests and to responses, at once or when the response header
// is written. The reverse proxy and server push reuse HeaderOps.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/responsewriter.h"
#include "platform/errors/result.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarn/replacer.h"

namespace re2 {
class RE2;
}

namespace headers {

// A text replacement inside the values of one field.
struct Replacement {
  std::string Search;        // substring, every occurrence replaced; placeholders
  std::string SearchRegexp;  // RE2 expression; placeholders
  std::string Replace;       // replacement ($1, ${name} for submatches); placeholders

  QUARN_JSON_FIELDS(Replacement, QUARN_FIELD(Search, "search", json::OmitEmpty),
                    QUARN_FIELD(SearchRegexp, "search_regexp", json::OmitEmpty),
                    QUARN_FIELD(Replace, "replace", json::OmitEmpty))

  // Compiled by HeaderOps::Provision when SearchRegexp holds no placeholder.
  std::shared_ptr<const re2::RE2> re;
};

// What to do to a set of header fields. Applied in a fixed order: clear ("*" in
// delete), add, set, delete, replace. Read-only once provisioned; any number of
// requests apply it at once.
struct HeaderOps {
  std::map<std::string, std::vector<std::string>> Add;
  std::map<std::string, std::vector<std::string>> Set;
  std::vector<std::string> Delete;
  std::map<std::string, std::vector<Replacement>> Replace;

  QUARN_JSON_FIELDS(HeaderOps, QUARN_FIELD(Add, "add", json::OmitEmpty), QUARN_FIELD(Set, "set", json::OmitEmpty),
                    QUARN_FIELD(Delete, "delete", json::OmitEmpty),
                    QUARN_FIELD(Replace, "replace", json::OmitEmpty))

  // Merges "set" names that differ only in case (the values of the name that sorts
  // first come first) and compiles the fixed regular expressions. Call again after
  // changing the operations.
  Error Provision(quarn::Context ctx = {});
  // Refuses a replacement with both kinds of search.
  Error validate() const;
  // Applies every operation to h in place; placeholders are expanded with repl
  // (unknown ones stay as written).
  void ApplyTo(http::Header& h, const quarn::Replacer& repl) const;
  // The same on the request's header with its host visible as the field "Host" (so
  // "set" of Host changes the request's host), with the request's replacer.
  void ApplyToRequest(http::Request& r) const;
  void ApplyToRequest(http::Request& r, const quarn::Replacer& repl) const;

  bool empty() const { return Add.empty() && Set.empty() && Delete.empty() && Replace.empty(); }
  // Whether some text holds a placeholder (so a replacer is needed to apply them).
  bool NeedsReplacer() const;

  struct Prepared;

 private:
  std::shared_ptr<const Prepared> prepared_;  // nullptr until provisioned
};

// The response side: operations, an optional condition on the response, and whether
// they wait for the response header to be written.
struct RespHeaderOps {
  HeaderOps Ops;
  std::optional<quarnhttp::ResponseMatcher> Require;
  bool Deferred = false;

  QUARN_JSON_FIELDS(RespHeaderOps, QUARN_EMBED(Ops), QUARN_FIELD(Require, "require", json::OmitEmpty),
                    QUARN_FIELD(Deferred, "deferred", json::OmitEmpty))

  Error Provision(quarn::Context ctx = {}) { return Ops.Provision(ctx); }
  void ApplyTo(http::Header& h, const quarn::Replacer& repl) const { Ops.ApplyTo(h, repl); }
};

// Adds one Quarnfile header line (field with an optional prefix "+", "-", "?" or ">",
// value, optional replacement) to ops. resp is the response side for response headers
// (nullptr for request headers, where "?" is refused).
Error applyHeaderOp(HeaderOps& ops, RespHeaderOps* resp, std::string_view field, std::string_view value,
                    const std::optional<std::string>& replacement);

// Whether s holds a placeholder: after its first "{" a "}" with something between.
bool hasPlaceholder(std::string_view s);

// The handler "http.handlers.headers".
class Handler final : public quarn::Module,
                      public quarn::Provisioner,
                      public quarn::Validator,
                      public quarnhttp::MiddlewareHandler {
 public:
  std::optional<HeaderOps> Request;
  std::optional<RespHeaderOps> Response;

  QUARN_JSON_FIELDS(Handler, QUARN_FIELD(Request, "request", json::OmitEmpty),
                    QUARN_FIELD(Response, "response", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*headers.Handler"; }

  Error Provision(quarn::Context ctx) override;
  Error Validate() override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;
};

// A writer that applies response operations when the response header is written, on
// every way a header can go out (WriteHeader, Write, a file body, a flush). One per
// request.
class DeferredHeaderWriter final : public quarnhttp::ResponseWriterWrapper, public http::Flusher {
 public:
  DeferredHeaderWriter(http::ResponseWriter& w, const quarn::Replacer& repl,
                       const quarnhttp::ResponseMatcher* require, const HeaderOps* ops)
      : ResponseWriterWrapper(w), repl_(&repl), require_(require), ops_(ops) {}

  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) override;
  Error FlushError() override;

 private:
  const quarn::Replacer* repl_;
  const quarnhttp::ResponseMatcher* require_;
  const HeaderOps* ops_;
  bool wrote_header_ = false;
};

// A replacer with no providers, for operations without placeholders.
const quarn::Replacer& NoPlaceholders();

// Registers the module and the "header" and "request_header" directives.
void RegisterModules();

}  // namespace headers
