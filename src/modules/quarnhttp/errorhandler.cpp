/*
 * Ends a request by returning an HTTPError that holds a status and a message; neither the response
 * writer nor the next handler is touched. Provision parses a fixed status once, and ServeHTTP
 * parses one with placeholders on each request, after expanding them.
 */
#include "modules/quarnhttp/errorhandler.h"

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/status_config.h"

namespace quarnhttp {

quarn::ModuleInfo StaticError::QuarnModule() const {
  return {"http.handlers.error", [] { return std::make_shared<StaticError>(); }};
}

Error StaticError::Provision(quarn::Context) {
  const std::string& code = StatusCode.String();
  // The value depends on the request, so prepared_ stays false and ServeHTTP does the parsing.
  if (code.find('{') != std::string::npos) return {};
  prepared_ = true;
  // A bad status such as "abc" does not fail Provision: the error is kept and each request answers
  // 500 with it as the cause, in place of ErrorMessage. With no status, status_ stays 500.
  if (!code.empty()) status_err_ = ParseStatus(code, status_);
  return {};
}

Error StaticError::ServeHTTP(http::ResponseWriter&, http::Request& r, Handler&) {
  int status = 500;
  if (prepared_) {
    if (status_err_) return HTTPError(500, status_err_);
    status = status_;
  } else if (!StatusCode.empty()) {
    std::string buf;
    // A status that could not go on a status line is the configuration's fault: 500.
    if (Error err = ParseStatus(GetReplacer(r).ReplaceAll(StatusCode.String(), "", buf), status)) {
      return HTTPError(500, err);
    }
  }
  std::string msg = ErrorMessage.find('{') == std::string::npos ? ErrorMessage
                                                                 : GetReplacer(r).ReplaceKnown(ErrorMessage, "");
  return HTTPError(status, errors::New(std::move(msg)));
}

Error StaticError::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  if (Error err = ReadTextOrStatusArgs(d, ErrorMessage, StatusCode)) return err;
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    if (sub == "message") {
      if (!ErrorMessage.empty()) return d.Err("message already specified");
      if (!d.AllArgs({&ErrorMessage})) return d.ArgErr();
    } else {
      return d.Errf("unrecognized subdirective '%s'", sub);
    }
  }
  return {};
}

}  // namespace quarnhttp
