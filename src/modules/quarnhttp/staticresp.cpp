#include "modules/quarnhttp/staticresp.h"

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/status_config.h"
#include "platform/errors/errorf.h"
#include "platform/json/json.h"
#include "platform/text/format.h"

namespace quarnhttp {

namespace {

bool HasPlaceholder(std::string_view s) { return s.find('{') != std::string_view::npos; }

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

}  // namespace

// What a request needs of the configuration, worked out once.
struct StaticResponse::Prepared {
  struct Field {
    std::string name;  // canonical unless it has placeholders
    bool name_ph = false;
    std::vector<std::string> values;
    bool values_ph = false;
  };
  std::vector<Field> headers;
  // A fixed "Content-Type" is among headers: the response has one after them.
  bool sets_content_type = false;
  bool body_ph = false;
  std::string_view content_type;  // for a body without placeholders ("" when empty)
  bool status_ph = false;
  int status = 0;    // a fixed configured status; 0 when none is configured
  Error status_err;  // why the fixed status is unusable

  static Prepared From(const StaticResponse& sr) {
    Prepared p;
    for (const auto& [name, values] : sr.Headers) {
      Field f;
      f.name_ph = HasPlaceholder(name);
      f.name = f.name_ph ? name : http::CanonicalHeaderKey(name);
      f.values = values;
      for (const auto& v : values) f.values_ph = f.values_ph || HasPlaceholder(v);
      if (!f.name_ph && f.name == "Content-Type") p.sets_content_type = true;
      p.headers.push_back(std::move(f));
    }
    p.body_ph = HasPlaceholder(sr.Body);
    if (!p.body_ph && !sr.Body.empty()) p.content_type = BodyContentType(sr.Body);
    p.status_ph = HasPlaceholder(sr.StatusCode.String());
    if (!p.status_ph && !sr.StatusCode.empty()) p.status_err = ParseStatus(sr.StatusCode.String(), p.status);
    return p;
  }
};

std::string_view BodyContentType(std::string_view body) {
  size_t b = body.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return kText;
  size_t e = body.find_last_not_of(" \t\r\n\v\f");
  std::string_view t = body.substr(b, e - b + 1);
  bool bracketed = (t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']');
  if (t.size() > 2 && bracketed && json::Valid(t)) return kJSON;
  return kText;
}

quarn::ModuleInfo StaticResponse::QuarnModule() const {
  return {"http.handlers.static_response", [] { return std::make_shared<StaticResponse>(); }};
}

Error StaticResponse::Provision(quarn::Context) {
  prepared_ = std::make_shared<const Prepared>(Prepared::From(*this));
  return {};
}

Error StaticResponse::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  if (Abort) http::Abort();

  // Built in code without provisioning: work it out for this request.
  std::shared_ptr<const Prepared> own;
  const Prepared* p = prepared_.get();
  if (p == nullptr) {
    own = std::make_shared<const Prepared>(Prepared::From(*this));
    p = own.get();
  }

  http::Header& h = w.Header();
  if (Close) {
    r.close = true;
    h.Set("Connection", "close");
  }

  std::string buf;  // only used when something holds a placeholder
  quarn::Replacer* repl = nullptr;
  auto replacer = [&]() -> quarn::Replacer& {
    if (repl == nullptr) repl = &GetReplacer(r);
    return *repl;
  };

  for (const Prepared::Field& f : p->headers) {
    std::string name;
    if (f.name_ph) {
      name = http::CanonicalHeaderKey(replacer().ReplaceKnown(f.name, ""));
    }
    std::string_view key = f.name_ph ? std::string_view(name) : std::string_view(f.name);
    if (f.values.empty()) {
      h.SetEmpty(key);
      continue;
    }
    for (size_t i = 0; i < f.values.size(); i++) {
      std::string_view v = f.values_ph ? replacer().ReplaceKnown(f.values[i], "", buf) : f.values[i];
      // key is canonical already (made so at provisioning, or just above).
      if (i == 0) {
        h.SetCanonical(key, v);
      } else {
        h.AddCanonical(key, v);
      }
    }
  }

  std::string body_buf;
  std::string_view body = Body;
  if (p->body_ph) body = replacer().ReplaceKnown(Body, "", body_buf);

  if (!p->sets_content_type && !h.Has("Content-Type")) {
    if (!body.empty()) {
      h.SetCanonical("Content-Type", p->body_ph ? BodyContentType(body) : p->content_type);
    } else {
      // Recorded with no value: nothing is sent, and nothing is guessed from the body.
      h.SetEmpty("Content-Type");
    }
  }

  int status = 200;
  // A fixed configured status stands whatever error is being handled: the
  // error's status is only looked up when it could be the answer.
  const bool fixed_status = !p->status_ph && !p->status_err && p->status != 0;
  if (const Error* handled = fixed_status ? nullptr : HandlerChainError(r)) {
    if (const HandlerError* he = FindHandlerError(*handled); he != nullptr && he->StatusCode > 0) {
      status = he->StatusCode;
    }
  }
  if (p->status_ph) {
    if (Error err = ParseStatus(replacer().ReplaceAll(StatusCode.String(), "", buf), status)) {
      return HTTPError(500, err);
    }
  } else if (p->status_err) {
    return HTTPError(500, p->status_err);
  } else if (p->status != 0) {
    status = p->status;
  } else if (status < 100 || status > 999) {
    return HTTPError(500, Errorf("status code %d is outside 100-999", static_cast<int64_t>(status)));
  }

  w.WriteHeader(status);
  if (status == 103) return next.ServeHTTP(w, r);  // hints only; the answer comes later
  if (!body.empty()) (void)w.Write(body);
  return {};
}

Error StaticResponse::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  if (Error err = ReadTextOrStatusArgs(d, Body, StatusCode)) return err;
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    if (sub == "body") {
      if (!Body.empty()) return d.Err("body already specified");
      if (!d.AllArgs({&Body})) return d.ArgErr();
    } else if (sub == "close") {
      if (Close) return d.Err("close already specified");
      Close = true;
    } else {
      return d.Errf("unrecognized subdirective '%s'", sub);
    }
  }
  return {};
}

}  // namespace quarnhttp
