/*
 * Holds back a response whose media type is listed, executes it as a template in the same buffer
 * and sends the result with headers that fit the new body; other types pass straight to the
 * client. Settings come from JSON or from the directive parser, which writes the same fields.
 * Provision must run before ServeHTTP, because it fills in the default types and root and copies
 * the delimiters and extension functions that each request's template context reads. A body over
 * the size limit ends in a 500 before anything is rendered.
 */
#include "modules/quarnhttp/templates/templates.h"

#include <string>
#include <vector>

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/responsewriter.h"
#include "platform/errors/errorf.h"
#include "platform/task/blocking.h"
#include "quarnconfig/httpquarnfile/directives.h"
#include "quarnconfig/quarnconfig.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace templates {

namespace {

constexpr std::size_t kLongRenderBytes = 64 << 10;

// Refuses body bytes past MaxRenderedBody while the recorder holds the response back.
class LimitedRecorder final : public quarnhttp::ResponseWriterWrapper {
 public:
  explicit LimitedRecorder(quarnhttp::ResponseRecorder& rec) : ResponseWriterWrapper(rec), rec_(rec) {}
  Result<size_t> Write(std::string_view data) override {
    // Tested before the write, so the buffer stops at the limit: 33554432 bytes are accepted, one
    // more is refused. Unlisted types are not buffered and have no limit here.
    if (rec_.Buffered() && rec_.Buffer()->size() + data.size() > MaxRenderedBody) {
      too_large_ = true;
      return errors::New("response too large to render as a template");
    }
    return rec_.Write(data);
  }
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) override {
    // A direct file send would go round the buffer, so the file's bytes would miss both the size
    // check and the template.
    if (rec_.Buffered()) return http::ErrNotSupported();
    return ResponseWriterWrapper::SendFile(fd, offset, len);
  }
  bool too_large() const { return too_large_; }

 private:
  quarnhttp::ResponseRecorder& rec_;
  bool too_large_ = false;
};

// Drops the fields that describe a body which will not be sent, so an error response does not
// inherit its length, type or validators.
void DeleteEntityHeaders(http::Header& h) {
  for (const char* f : {"Content-Length", "Content-Type", "Etag", "Last-Modified", "Accept-Ranges",
                        "Content-Encoding", "Content-Range"}) {
    h.Del(f);
  }
}

}  // namespace

quarn::ModuleInfo Templates::QuarnModule() const {
  return {"http.handlers.templates", [] { return std::make_shared<Templates>(); }};
}

Error Templates::Provision(quarn::Context ctx) {
  config_.logger = ctx.Logger(*this);
  if (!ExtensionsRaw.empty()) {
    auto mods = ctx.LoadModule(*this, &Templates::ExtensionsRaw);
    if (!mods.ok()) return Errorf("loading template extensions: %v", mods.error());
    for (auto& [name, mod] : *mods) {
      auto* cf = dynamic_cast<CustomFunctions*>(mod.get());
      if (cf == nullptr) return Errorf("loading template extensions: module %s does not provide template functions", name);
      customFuncs_.push_back(cf->CustomTemplateFunctions());
    }
  }
  if (MIMETypes.empty()) MIMETypes = {"text/html", "text/plain", "text/markdown"};
  if (FileRoot.empty()) FileRoot = "{http.vars.root}";
  // Copied here, so a later change to Delimiters has no effect on rendering; their count is
  // checked in Validate.
  config_.delimiters = Delimiters;
  return {};
}

Error Templates::Validate() {
  if (!Delimiters.empty() && Delimiters.size() != 2) {
    return errors::New("delimiters must consist of exactly two elements: opening and closing");
  }
  return {};
}

Error Templates::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) {
  // Declared before the recorder that keeps a pointer to it; executeTemplate later rewrites this
  // same string, and WriteResponse sends it.
  std::string buf;
  const std::vector<std::string>& types = MIMETypes;
  quarnhttp::ResponseRecorder rec(w, &buf, [&types](int, http::Header& h) {
    std::string_view ct = h.Get("Content-Type");
    for (const std::string& t : types) {
      // A substring test, so "text/html; charset=utf-8" matches "text/html". Without a
      // Content-Type the value is empty and matches none of the default names.
      if (ct.find(t) != std::string_view::npos) return true;
    }
    return false;
  });
  LimitedRecorder limited(rec);
  if (Error err = next.ServeHTTP(limited, r)) {
    if (limited.too_large()) {
      config_.logger.Error("response too large to render as a template",
                           logger::Int64("limit", static_cast<int64_t>(MaxRenderedBody)),
                           logger::String("uri", r.request_uri));
      DeleteEntityHeaders(rec.Header());
      return quarnhttp::HTTPError(500, err);
    }
    return err;
  }
  if (!rec.Buffered()) return {};
  if (limited.too_large()) {
    // The next handler ignored the failed write; the truncated body must not be rendered.
    config_.logger.Error("response too large to render as a template",
                         logger::Int64("limit", static_cast<int64_t>(MaxRenderedBody)),
                         logger::String("uri", r.request_uri));
    DeleteEntityHeaders(rec.Header());
    return quarnhttp::HTTPError(500, errors::New("response too large to render as a template"));
  }
  if (Error err = executeTemplate(buf, rec.Header(), r)) return err;
  http::Header& h = rec.Header();
  int status = rec.Status();
  if (r.method == "HEAD" || (r.method == "CONNECT" && status >= 200 && status <= 299)) {
    // A length left by the next handler counts the unrendered source: "x{{1}}" is 6 bytes, its
    // result "x1" is 2.
    h.Del("Content-Length");
  } else if ((status >= 100 && status <= 199) || status == 204 || status == 304) {
    h.Del("Content-Length");
  } else {
    h.Set("Content-Length", std::to_string(buf.size()));
  }
  // These three describe the source. The rendered page can differ from request to request, so a
  // cache or range request relying on them would get wrong content.
  h.Del("Accept-Ranges");
  h.Del("Last-Modified");
  h.Del("Etag");
  return rec.WriteResponse();
}

Error Templates::executeTemplate(std::string& body, http::Header& header, http::Request& r) {
  auto ctx = std::make_shared<TemplateContext>();
  if (!FileRoot.empty()) {
    // Resolved per request, since the root may hold placeholders, as the default one does.
    ctx->Root = quarnhttp::GetReplacer(r).ReplaceAll(FileRoot, ".");
  }
  ctx->Req = &r;
  ctx->RespHeader = &header;
  ctx->config = &config_;
  ctx->CustomFuncs = customFuncs_;
  // Rendering a large page is long CPU work: it must not hold up the event loop.
  if (body.size() > kLongRenderBytes) task::BeforeLongWork();
  if (Error err = ctx->executeTemplateInBuffer(r.url.path, body)) {
    DeleteEntityHeaders(header);
    // A template's own httpError 404 keeps its 404; other failures, such as bad syntax, become a
    // 500.
    if (quarnhttp::FindHandlerError(err)) return quarnhttp::HTTPError(quarnhttp::StatusOf(err), err);
    return quarnhttp::HTTPError(500, err);
  }
  return {};
}

Error Templates::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the directive name
  if (d.NextArg()) return d.ArgErr();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    if (sub == "mime") {
      MIMETypes = d.RemainingArgs();
      if (MIMETypes.empty()) return d.ArgErr();
    } else if (sub == "between") {
      Delimiters = d.RemainingArgs();
      if (Delimiters.size() != 2) return d.ArgErr();
    } else if (sub == "root") {
      if (!d.AllArgs({&FileRoot})) return d.ArgErr();
    } else if (sub == "extensions") {
      if (d.NextArg()) return d.ArgErr();
      // An earlier block that was empty does not count, as it left the map empty.
      if (!ExtensionsRaw.empty()) return d.Err("extensions already specified");
      for (int ext_nesting = d.Nesting(); d.NextBlock(ext_nesting);) {
        std::string name = d.Val();
        std::string id = "http.handlers.templates.functions." + name;
        Result<std::shared_ptr<quarn::Module>> mod = quarnfile::UnmarshalModule(d, id);
        if (!mod.ok()) return mod.error();
        if (dynamic_cast<CustomFunctions*>(mod->get()) == nullptr) {
          return d.Errf("module %s (%s) does not provide template functions", id, (*mod)->TypeName());
        }
        // Stored as JSON so that Provision loads it the same way as a JSON configuration; a name
        // repeated in the block replaces its earlier entry.
        ExtensionsRaw[name] = json::Raw(quarnconfig::JSON(**mod));
      }
    } else {
      return d.Errf("unrecognized subdirective '%s'", sub);
    }
  }
  return {};
}

void RegisterModules() {
  quarn::RegisterModule<Templates>();
  httpquarnfile::RegisterHandlerDirective("templates", [](httpquarnfile::Helper h) -> Result<httpquarnfile::HandlerPtr> {
    auto t = std::make_shared<Templates>();
    if (Error err = t->UnmarshalQuarnfile(h.Disp())) return err;
    return httpquarnfile::HandlerPtr(t);
  });
}

}  // namespace templates
