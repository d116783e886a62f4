/*
 * Replaces a request's body with configured text, limits its size, or both, before passing the
 * request on. Replacement comes first, so the limit applies to the new text as well. A request
 * whose length is already over the limit is refused before the next handler runs; otherwise the
 * limit acts while the body is read, and the wrapper turns that failure into the same 413 status.
 * The rest reads the settings from the configuration and registers the handler.
 */
#include "modules/quarnhttp/requestbody/requestbody.h"

#include <cstring>
#include <memory>

#include "modules/quarnhttp/request_state.h"
#include "platform/errors/errorf.h"
#include "platform/http/body_limit.h"
#include "quarnconfig/httpquarnfile/serveroptions.h"
#include "quarnconfig/httpquarnfile/directives.h"

namespace requestbody {

namespace {

// Turns the limiter's "request body too large" into a 413 handler error.
class ErrorWrapper final : public http::Body {
 public:
  explicit ErrorWrapper(std::shared_ptr<http::Body> inner) : inner_(std::move(inner)) {}
  // Only the limiter's error is changed, with the original kept inside the 413; other errors, end
  // of input included, pass through as they are, so readers still recognise them.
  Result<size_t> Read(char* buf, size_t len) override {
    Result<size_t> n = inner_->Read(buf, len);
    if (!n.ok() && errors::As<http::MaxBytesError>(n.error()) != nullptr) {
      return quarnhttp::HTTPError(413, n.error());
    }
    return n;
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<http::Body> inner_;
};

// A body of fixed text whose Close does nothing.
class TextBody final : public http::Body {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  // Copies at most what is left and moves the position on. Five bytes read through a three-byte
  // buffer give 3, then 2, then end of input; an empty text gives end of input at once.
  Result<size_t> Read(char* buf, size_t len) override {
    if (pos_ >= text_.size()) return net::ErrEOF();
    size_t n = std::min(len, text_.size() - pos_);
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// A missing body can be a null pointer or a NoBody object, so both are tested.
bool HasBody(const http::Request& r) {
  return r.body != nullptr && dynamic_cast<http::NoBody*>(r.body.get()) == nullptr;
}

}  // namespace

quarn::ModuleInfo RequestBody::QuarnModule() const {
  return {"http.handlers.request_body", [] { return std::make_shared<RequestBody>(); }};
}

Error RequestBody::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) {
  if (!Set.empty()) {
    if (HasBody(r)) {
      // The old body is closed before its last use here is dropped; if closing fails, the request
      // goes no further.
      if (Error err = r.body->Close()) return err;
    }
    std::string text = quarnhttp::GetReplacer(r).ReplaceKnown(Set, "");
    // The length is taken before the text is moved into the body on the next line, and it is what
    // the limit check below compares.
    r.content_length = static_cast<int64_t>(text.size());
    r.body = std::make_shared<TextBody>(std::move(text));
  }
  if (HasBody(r) && MaxSize > 0) {
    r.body = std::make_shared<ErrorWrapper>(http::MaxBytesReader(&w, r.body, MaxSize));
    // The comparison is strict: with a limit of 10, a length of 10 passes and 11 is refused.
    if (r.content_length > MaxSize) return quarnhttp::HTTPError(413, http::NewMaxBytesError(MaxSize));
  }
  return next.ServeHTTP(w, r);
}

// Settings are stored as they are parsed, so a repeated subdirective replaces the earlier value,
// and an error can leave some already set.
Error RequestBody::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the directive's name
  if (d.NextArg()) return d.Errf("unexpected argument '%s'; request_body takes only a matcher and a block", d.Val());
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "max_size") {
      if (!d.NextArg()) return d.ArgErr();
      std::string size = d.Val();
      if (d.NextArg()) return d.ArgErr();
      Result<int64_t> n = httpquarnfile::parseByteSize(size);
      if (!n.ok()) return d.Errf("parsing max_size: %v", n.error());
      MaxSize = *n;
    } else if (sub == "set") {
      if (!d.NextArg()) return d.ArgErr();
      Set = d.Val();
      if (d.NextArg()) return d.ArgErr();
    } else {
      return d.Errf("unrecognized request_body subdirective '%s'", sub);
    }
  }
  return {};
}

void RegisterModules() {
  quarn::RegisterModule<RequestBody>();
  httpquarnfile::RegisterHandlerDirective("request_body", [](httpquarnfile::Helper h)
                                                              -> Result<httpquarnfile::HandlerPtr> {
    // Each use of the directive gets its own handler, so settings aren't shared between uses.
    auto rb = std::make_shared<RequestBody>();
    if (Error err = rb->UnmarshalQuarnfile(h.Disp())) return err;
    return httpquarnfile::HandlerPtr(rb);
  });
}

}  // namespace requestbody
