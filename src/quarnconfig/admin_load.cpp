/*
 * Serves two POST routes that take a configuration in any format with a registered adapter: one
 * loads it into the running program, the other only returns the adapted JSON. Both read the body
 * into a pooled buffer and pass it to adaptByContentType, which picks the adapter from the media
 * subtype. Client mistakes come back as API errors with status 400, or 405 for a wrong method. The
 * HTTP config loader uses adaptByContentType too, so a change there affects pulled configurations
 * as well.
 */
#include "quarnconfig/admin_load.h"

#include <mutex>

#include "platform/errors/errorf.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "quarn/admin.h"
#include "quarn/lifecycle.h"
#include "quarn/logging.h"
#include "quarn/modules.h"
#include "quarnconfig/http_loader.h"
#include "quarnconfig/quarnconfig.h"

namespace quarnconfig {

namespace {

// Reusable body buffers shared by both handlers, so large configs are not reallocated
// on every request.
class BufferPool {
 public:
  std::string Get() {
    std::lock_guard lock(mu_);
    // An empty pool is no error: the caller gets a new string, which may join the pool when it is
    // put back.
    if (free_.empty()) return {};
    std::string b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::string b) {
    // Clearing keeps the capacity, which is what the pool is for, and lets Get hand out only empty
    // strings.
    b.clear();
    std::lock_guard lock(mu_);
    // Keep few and not the huge ones, so one big upload does not pin memory forever.
    if (free_.size() < 8 && b.capacity() <= 4 * 1024 * 1024) free_.push_back(std::move(b));
  }

 private:
  // Guards free_, since handlers may run on several threads at once.
  std::mutex mu_;
  std::vector<std::string> free_;
};

BufferPool& Pool() {
  // Never deleted, so a handler still finishing during static destruction can give its buffer
  // back.
  static auto* pool = new BufferPool();
  return *pool;
}

// Returns the buffer to the pool on every way out of a handler.
struct PooledBuffer {
  // Views into buf, such as the body view in handleLoad, are valid only while this object lives.
  std::string buf = Pool().Get();
  ~PooledBuffer() { Pool().Put(std::move(buf)); }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because std::tolower is undefined for negative values other than EOF, which a
  // plain char above 0x7f can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Rejects controls, space, non-ASCII bytes and the listed separators. As '/' is among them,
// "a/b/c" fails on its subtype "b/c".
bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The lower-cased media type of a Content-Type value; parameters are checked for form
// only and otherwise ignored.
Result<std::string> ParseMediaType(std::string_view v) {
  // For "Application/JSON; charset=utf-8" the part before the semicolon is trimmed and later
  // lower-cased to "application/json". Without a semicolon, semi is npos and substr takes the
  // whole value.
  std::size_t semi = v.find(';');
  std::string_view media = Trim(v.substr(0, semi));
  if (media.empty()) return errors::New("mime: no media type");
  std::size_t slash = media.find('/');
  std::string_view major = media.substr(0, slash);
  for (char c : major) {
    if (!IsTokenChar(c)) return errors::New("mime: expected token after slash");
  }
  if (slash != std::string_view::npos) {
    std::string_view minor = media.substr(slash + 1);
    if (minor.empty()) return errors::New("mime: expected token after slash");
    for (char c : minor) {
      if (!IsTokenChar(c)) return errors::New("mime: unexpected content after media subtype");
    }
  }
  if (semi != std::string_view::npos) {
    std::string_view rest = v.substr(semi + 1);
    while (!rest.empty()) {
      std::size_t next = rest.find(';');
      std::string_view param = Trim(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
      // Empty pieces are skipped, so a trailing semicolon is accepted.
      if (param.empty()) continue;
      if (param.find('=') == std::string_view::npos || param.front() == '=') {
        return errors::New("mime: invalid media parameter");
      }
    }
  }
  return Lower(media);
}

Error ReadBody(http::Request& r, std::string& out) {
  // A request without a body leaves out as it was, which for a pooled buffer means empty.
  if (!r.body) return {};
  if (Error err = http::ReadAll(*r.body, out, kMaxAdminLoadBody); err) {
    return quarn::NewAPIError(400, Errorf("reading request body: %v", err));
  }
  return {};
}

Error handleLoad(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return quarn::NewAPIError(405, errors::New("method not allowed"));
  PooledBuffer pb;
  QUARN_RETURN_IF_ERROR(ReadBody(r, pb.buf));
  std::string_view body = pb.buf;
  AdaptedBody adapted;
  // Without the header the body goes to Load as it is, with no copy into adapted.json. A header
  // that is present but empty also leaves the text unchanged.
  if (r.header.Has("Content-Type")) {
    adapted = adaptByContentType(r.header.Get("Content-Type"), body);
    if (adapted.err) {
      return quarn::NewAPIError(400, adapted.err, "", std::move(adapted.warnings));
    }
    // From here body views adapted.json, so adapted.json must stay untouched until Load returns.
    body = adapted.json;
  }
  if (Error err = quarn::Load(body, MustRevalidate(r.header.Values("Cache-Control"))); err) {
    return quarn::NewAPIError(400, Errorf("loading config: %v", err), "", std::move(adapted.warnings));
  }
  // Reached only after Load succeeds, so a rejected configuration never gets here.
  quarn::ClearLastConfigIfDifferent(r.header.Get("Quarn-Config-Source-File"),
                                    r.header.Get("Quarn-Config-Source-Adapter"));
  quarn::Log().Named("admin.api").Info("load complete");
  // A load without warnings writes no response body.
  if (adapted.warnings.empty()) return {};
  struct Body {
    std::vector<warning::Warning> Warnings;
    QUARN_JSON_FIELDS(Body, QUARN_FIELD(Warnings, "warnings"))
  };
  Result<std::string> out = json::Marshal(Body{std::move(adapted.warnings)});
  if (!out.ok()) return out.error();
  out->push_back('\n');
  if (auto n = w.Write(*out); !n.ok()) return n.error();
  return {};
}

Error handleAdapt(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return quarn::NewAPIError(405, errors::New("method not allowed"));
  PooledBuffer pb;
  QUARN_RETURN_IF_ERROR(ReadBody(r, pb.buf));
  AdaptedBody adapted = adaptByContentType(r.header.Get("Content-Type"), pb.buf);
  // Returned as it is because adaptByContentType has already attached the status.
  if (adapted.err) return adapted.err;
  struct Body {
    std::vector<warning::Warning> Warnings;
    json::Raw Result;
    QUARN_JSON_FIELDS(Body, QUARN_FIELD(Warnings, "warnings", json::OmitEmpty), QUARN_FIELD(Result, "result"))
  };
  // The result is written compactly whatever spacing the body had.
  std::string compact;
  // Whatever fails to compact came from the client (directly or through its adapter).
  if (Error err = json::Compact(compact, adapted.json); err) {
    return quarn::NewAPIError(400, Errorf("invalid JSON: %v", err), "", std::move(adapted.warnings));
  }
  // Raw puts the compacted JSON in place without quoting it as a string: { "a": 1 } becomes
  // {"result":{"a":1}}. For JSON media types, compacting is also the first check of the body's
  // syntax in this handler, since adaptByContentType does not parse it.
  Body b{std::move(adapted.warnings), json::Raw(compact)};
  Result<std::string> out = json::Marshal(b);
  if (!out.ok()) return out.error();
  out->push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  if (auto n = w.Write(*out); !n.ok()) return n.error();
  return {};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-local-typedefs"

// Holds no state; both routes point at free functions, so instances are interchangeable.
class adminLoad final : public quarn::Module, public quarn::AdminRouter {
 public:
  QUARN_JSON_FIELDS(adminLoad)
  quarn::ModuleInfo QuarnModule() const override {
    return {"admin.api.load", [] { return std::make_shared<adminLoad>(); }};
  }
  std::vector<quarn::AdminRoute> Routes() override {
    return {{"/load", std::make_shared<quarn::AdminHandlerFunc>(handleLoad)},
            {"/adapt", std::make_shared<quarn::AdminHandlerFunc>(handleAdapt)}};
  }
};

#pragma GCC diagnostic pop

}  // namespace

// Splits each value at commas and compares whole tokens without regard to case. "no-cache,
// Must-Revalidate" matches on its second token, while "must-revalidate=1" does not match.
bool MustRevalidate(const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    std::string_view rest = v;
    while (true) {
      std::size_t comma = rest.find(',');
      if (Lower(Trim(rest.substr(0, comma))) == "must-revalidate") return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

AdaptedBody adaptByContentType(std::string_view content_type, std::string_view body) {
  AdaptedBody out;
  if (content_type.empty()) {
    out.json = body;
    return out;
  }
  Result<std::string> media = ParseMediaType(content_type);
  if (!media.ok()) {
    out.err = quarn::NewAPIError(400, Errorf("invalid Content-Type: %v", media.error()));
    return out;
  }
  // The slash makes this an exact test of the subtype: "text/json" passes, but
  // "application/problem+json" goes on to look for an adapter called "problem+json".
  if (media->ends_with("/json")) {
    out.json = body;
    return out;
  }
  std::size_t slash = media->find('/');
  // ParseMediaType accepts a bare word such as "json", so the missing slash has to be caught here.
  if (slash == std::string::npos) {
    out.err = quarn::NewAPIError(400, errors::New("malformed Content-Type"));
    return out;
  }
  // The major type plays no part in the choice. The name is already lower-case, so an adapter must
  // be registered in lower case to be found by it.
  std::string name = media->substr(slash + 1);
  std::shared_ptr<Adapter> adapter = GetAdapter(name);
  if (!adapter) {
    out.err = quarn::NewAPIError(400, Errorf("unrecognized config adapter '%s'", name));
    return out;
  }
  AdaptResult r = adapter->Adapt(body, nullptr);
  if (r.err) {
    out.err = quarn::NewAPIError(400, Errorf("adapting config using %s adapter: %v", name, r.err));
    return out;
  }
  out.json = std::move(r.json);
  out.warnings = std::move(r.warnings);
  return out;
}

void RegisterAdminLoad() { quarn::RegisterModule(adminLoad{}); }

void RegisterModules() {
  RegisterAdminLoad();
  RegisterHTTPLoader();
}

}  // namespace quarnconfig
