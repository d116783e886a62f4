#include "modules/quarnhttp/headers/headers.h"
#include "modules/quarnhttp/request_state.h"
#include "platform/http/file_sender.h"

namespace headers {

quarn::ModuleInfo Handler::QuarnModule() const {
  return {"http.handlers.headers", [] { return std::make_shared<Handler>(); }};
}

Error Handler::Provision(quarn::Context ctx) {
  if (Request) {
    if (Error err = Request->Provision(ctx)) return err;
  }
  if (Response) {
    if (Error err = Response->Provision(ctx)) return err;
  }
  return {};
}

Error Handler::Validate() {
  if (Request) {
    if (Error err = Request->validate()) return err;
  }
  if (Response) {
    if (Error err = Response->Ops.validate()) return err;
  }
  return {};
}

Error Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) {
  if (Request) Request->ApplyToRequest(r);
  if (!Response) return next.ServeHTTP(w, r);
  // Operations without placeholders never make the request build its replacer.
  const quarn::Replacer& repl = Response->Ops.NeedsReplacer() ? quarnhttp::GetReplacer(r) : NoPlaceholders();
  if (Response->Deferred || Response->Require) {
    DeferredHeaderWriter ww(w, repl, Response->Require ? &*Response->Require : nullptr, &Response->Ops);
    return next.ServeHTTP(ww, r);
  }
  Response->ApplyTo(w.Header(), repl);
  return next.ServeHTTP(w, r);
}

void DeferredHeaderWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  if (status < 100 || status >= 200) wrote_header_ = true;
  if (require_ == nullptr || require_->Match(status, w_->Header())) ops_->ApplyTo(w_->Header(), *repl_);
  w_->WriteHeader(status);
}

Result<size_t> DeferredHeaderWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  return w_->Write(data);
}

// A file body sends the header first like any body, so the operations run before it.
Result<int64_t> DeferredHeaderWriter::SendFile(int fd, int64_t offset, int64_t len) {
  if (!wrote_header_) WriteHeader(200);
  return http::SendFileRange(*w_, fd, offset, len);
}

// A flush before any status sends the header (status 200), so the operations run first.
Error DeferredHeaderWriter::FlushError() {
  if (!wrote_header_) WriteHeader(200);
  return http::ResponseController(*w_).Flush();
}

}  // namespace headers
