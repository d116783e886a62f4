/*
 * Turns one configured value into a typed log field and stores it with the request's state.
 * ServeHTTP chooses the moment: a response-body value runs the next handler on a copying writer
 * and adds the field afterwards, an early one is added first, and the rest are added once the
 * route returns. addLogField then resolves the value, trying the body forms, a single placeholder,
 * a variable name and finally the literal text.
 */
#include "modules/quarnhttp/logging/log_append.h"

#include <algorithm>

#include "modules/quarnhttp/extra_log_fields.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/responsewriter.h"
#include "platform/http/file_sender.h"
#include "platform/text/base64.h"
#include "quarnconfig/httpquarnfile/directives.h"

namespace quarnhttp::logging {

namespace {

constexpr std::string_view kRespBody = "{http.response.body}";
constexpr std::string_view kRespBody64 = "{http.response.body_base64}";
constexpr std::string_view kReqBody = "{http.request.body}";
constexpr std::string_view kReqBody64 = "{http.request.body_base64}";

// Passes the response on unchanged while keeping a copy of the first body bytes.
class BodyCopier final : public ResponseWriterWrapper {
 public:
  BodyCopier(http::ResponseWriter& w, std::string& copy) : ResponseWriterWrapper(w), copy_(copy) {}

  Result<size_t> Write(std::string_view data) override {
    Result<size_t> n = w_->Write(data);
    // Just the part the client's writer accepted is kept, so a short write is not logged as if it
    // had gone out whole.
    if (n.ok()) Keep(data.substr(0, *n));
    return n;
  }
  // File bodies are copied through Write, so that their bytes are seen.
  Result<int64_t> SendFile(int, int64_t, int64_t) override { return http::ErrNotSupported(); }

 private:
  void Keep(std::string_view data) {
    // Taking the smaller value keeps the unsigned subtraction from wrapping. With 10 bytes held,
    // the room is 1048576 - 10 = 1048566; once the copy is full it is 0 and nothing more is added.
    size_t room = static_cast<size_t>(kMaxLoggedBodyBytes) - std::min(copy_.size(), size_t(kMaxLoggedBodyBytes));
    copy_.append(data.substr(0, std::min(room, data.size())));
  }
  // The string belongs to ServeHTTP, so the copier must not outlive that call.
  std::string& copy_;
};

logger::Field FieldOf(const std::string& key, const quarn::AnyValue& v) {
  const auto& var = v.variant();
  if (const auto* b = std::get_if<bool>(&var)) return logger::Bool(key, *b);
  if (const auto* i = std::get_if<int64_t>(&var)) return logger::Int64(key, *i);
  if (const auto* u = std::get_if<uint64_t>(&var)) return logger::Uint64(key, *u);
  if (const auto* d = std::get_if<double>(&var)) return logger::Float64(key, *d);
  if (const auto* f = std::get_if<float>(&var)) return logger::Float64(key, *f);
  if (const auto* s = std::get_if<std::string>(&var)) return logger::String(key, *s);
  if (const auto* d = std::get_if<timeutil::Duration>(&var)) return logger::Duration(key, *d);
  // Types without a field kind of their own are logged as text.
  logger::Field f = logger::Any(key, "");
  f.text = quarn::ToString(v);
  return f;
}

}  // namespace

quarn::ModuleInfo LogAppend::QuarnModule() const {
  return {"http.handlers.log_append", [] { return std::make_shared<LogAppend>(); }};
}

void LogAppend::addLogField(http::Request& r, const std::string* body) const {
  RequestState* state = StateOf(r);
  // A request without state has no log entry to add to, so the field is dropped silently.
  if (state == nullptr) return;
  ExtraLogFields& fields = state->LogFields();
  if (Value == kRespBody) {
    fields.Add(logger::String(Key, body ? *body : std::string()));
    return;
  }
  if (Value == kRespBody64) {
    fields.Add(logger::String(Key, body ? text::Base64StdEncode(*body) : std::string()));
    return;
  }
  // Exactly one opening brace is required, so "{a}{b}" or text around a placeholder goes on to the
  // variable lookup and is not expanded.
  if (Value.size() >= 2 && Value.front() == '{' && Value.back() == '}' &&
      std::count(Value.begin(), Value.end(), '{') == 1) {
    // Braces are trimmed from both ends: "{http.vars.num}" has start 1 and end 13, which gives the
    // 13 characters "http.vars.num". For "{}" both searches find nothing and the key is empty.
    size_t start = Value.find_first_not_of("{}");
    size_t end = Value.find_last_not_of("{}");
    std::string key = start == std::string::npos ? std::string() : Value.substr(start, end - start + 1);
    quarn::AnyValue v;
    if (!state->Replacer().Get(key, v) || v.IsNone()) {
      // A value no provider knows is left out of the entry (the stored log fields
      // have no null).
      return;
    }
    fields.Add(FieldOf(Key, v));
    return;
  }
  if (const quarn::AnyValue* v = state->GetVar(Value); v != nullptr && !v->IsNone()) {
    fields.Add(FieldOf(Key, *v));
    return;
  }
  fields.Add(logger::String(Key, Value));
}

Error LogAppend::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  const bool resp_body = Value == kRespBody || Value == kRespBody64;
  const bool early = Early || Value == kReqBody || Value == kReqBody64;
  // This test comes before the early one, so Early has no effect on response-body values: there is
  // no body until the next handler has run.
  if (resp_body) {
    std::string copy;
    BodyCopier copier(w, copy);
    Error err = next.ServeHTTP(copier, r);
    // The field is added even when the handler failed, with whatever was written until then,
    // possibly nothing.
    addLogField(r, &copy);
    return err;
  }
  if (early) {
    addLogField(r, nullptr);
    return next.ServeHTTP(w, r);
  }
  Error err = next.ServeHTTP(w, r);
  addLogField(r, nullptr);
  return err;
}

Error LogAppend::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the directive name
  if (!d.NextArg()) return d.ArgErr();
  Key = d.Val();
  if (!d.NextArg()) return d.ArgErr();
  Value = d.Val();
  // The length check leaves a lone "<" as a key of its own, while "<user" sets Early and becomes
  // "user".
  if (Key.size() > 1 && Key.starts_with('<')) {
    Early = true;
    Key.erase(0, 1);
  }
  return {};
}

void RegisterModules() {
  quarn::RegisterModule<LogAppend>();
  httpquarnfile::RegisterHandlerDirective("log_append",
                                          [](httpquarnfile::Helper h) -> Result<httpquarnfile::HandlerPtr> {
                                            // Each use of the directive gets its own handler, so
                                            // keys and values are not shared between routes.
                                            auto la = std::make_shared<LogAppend>();
                                            if (Error err = la->UnmarshalQuarnfile(h.Disp())) return err;
                                            return httpquarnfile::HandlerPtr(la);
                                          });
}

}  // namespace quarnhttp::logging
