// The built-in admin.api route modules: /load (JSON documents; config adapters join
// with the Quarnfile adapter) and /metrics.

#include "platform/errors/errorf.h"
#include "platform/metrics/exposition.h"
#include "platform/metrics/metrics.h"
#include "quarn/admin.h"
#include "quarn/context.h"
#include "quarn/lifecycle.h"
#include "quarn/logging.h"

namespace quarn {

namespace {

constexpr int64_t kMaxLoadBody = 100 * 1024 * 1024;

bool MustRevalidate(const http::Header& h) {
  for (const std::string& v : h.Values("Cache-Control")) {
    std::string lower = v;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t i = 0;
    while (i <= lower.size()) {
      std::size_t comma = lower.find(',', i);
      if (comma == std::string::npos) comma = lower.size();
      std::string_view t = std::string_view(lower).substr(i, comma - i);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (t == "must-revalidate") return true;
      i = comma + 1;
    }
  }
  return false;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-local-typedefs"

class AdminLoad final : public Module, public AdminRouter {
 public:
  QUARN_JSON_FIELDS(AdminLoad)
  ModuleInfo QuarnModule() const override {
    return {"admin.api.load", [] { return std::make_shared<AdminLoad>(); }};
  }
  std::vector<AdminRoute> Routes() override {
    return {{"/load", std::make_shared<AdminHandlerFunc>(handleLoad)}};
  }

  static Error handleLoad(http::ResponseWriter&, http::Request& r) {
    if (r.method != "POST") return NewAPIError(405, errors::New("method not allowed"));
    std::string body;
    // Same cap as the /config/ routes: a client cannot make the process buffer without end.
    if (r.body) {
      if (Error err = http::ReadAll(*r.body, body, kMaxLoadBody); err) {
        return NewAPIError(400, Errorf("reading request body: %v", err));
      }
    }
    std::string_view ct = r.header.Get("Content-Type");
    if (!ct.empty()) {
      std::string media(ct.substr(0, ct.find(';')));
      while (!media.empty() && media.back() == ' ') media.pop_back();
      for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!media.ends_with("/json")) {
        std::size_t slash = media.find('/');
        if (slash == std::string::npos) return NewAPIError(400, errors::New("malformed Content-Type"));
        return NewAPIError(400, Errorf("unrecognized config adapter '%s'", media.substr(slash + 1)));
      }
    }
    if (Error err = Load(body, MustRevalidate(r.header)); err) {
      return NewAPIError(400, Errorf("loading config: %v", err));
    }
    ClearLastConfigIfDifferent(r.header.Get("Quarn-Config-Source-File"), r.header.Get("Quarn-Config-Source-Adapter"));
    Log().Named("admin.api").Info("load complete");
    return {};
  }
};

class AdminMetrics final : public Module, public AdminRouter, public Provisioner {
 public:
  QUARN_JSON_FIELDS(AdminMetrics)
  ModuleInfo QuarnModule() const override {
    return {"admin.api.metrics", [] { return std::make_shared<AdminMetrics>(); }};
  }
  Error Provision(Context ctx) override {
    registry_ = ctx.GetMetricsRegistry();
    if (!registry_) return errors::New("no metrics registry found");
    holder_ = ctx;  // the registry belongs to the context's shared state
    return {};
  }
  std::vector<AdminRoute> Routes() override {
    metrics::Registry* reg = registry_;
    Context keep = holder_;
    return {{"/metrics", std::make_shared<AdminHandlerFunc>([reg, keep](http::ResponseWriter& w, http::Request&) {
               auto [families, err] = reg->Gather();
               (void)err;
               std::string out;
               metrics::Write(out, families, metrics::Format::kText);
               w.Header().Set("Content-Type", std::string(metrics::ContentType(metrics::Format::kText)));
               (void)w.Write(out);
               return Error();
             })}};
  }

 private:
  metrics::Registry* registry_ = nullptr;
  Context holder_;
};

#pragma GCC diagnostic pop

}  // namespace

void RegisterAdminRouteModules() {
  RegisterModule(AdminLoad{});
  RegisterModule(AdminMetrics{});
}

}  // namespace quarn
