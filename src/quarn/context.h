#pragma once
// Context: the handle through which one configuration is provisioned. It loads modules
// from their raw JSON, finds apps and carries the hooks run when the configuration is
// unloaded or the process exits. It is also a cancellable standard context.
//
// Copies share the configuration, the module-instance table, the metrics registry and
// the OnCancel/OnExit lists; the ancestry and the standard context are per copy.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errorf.h"
#include "platform/errors/result.h"
#include "platform/json/json.h"
#include "quarn/config.h"
#include "quarn/fatal.h"
#include "quarn/modules.h"

namespace logger {
class Logger;
}
namespace metrics {
class Registry;
}

namespace quarn {

using ModulePtr = std::shared_ptr<Module>;

// "module not configured" (tested by identity).
const Error& ErrNotConfigured();

// What LoadModule gives for each raw field shape.
namespace detail {
template <class M>
struct LoadResult {
  using type = std::monostate;  // unsupported shape: LoadModule fails
};
template <>
struct LoadResult<json::Raw> {
  using type = ModulePtr;
};
template <>
struct LoadResult<std::vector<json::Raw>> {
  using type = std::vector<ModulePtr>;
};
template <>
struct LoadResult<std::vector<std::vector<json::Raw>>> {
  using type = std::vector<std::vector<ModulePtr>>;
};
template <>
struct LoadResult<ModuleMap> {
  using type = std::map<std::string, ModulePtr>;
};
template <>
struct LoadResult<std::vector<ModuleMap>> {
  using type = std::vector<std::map<std::string, ModulePtr>>;
};
template <class T, class A>
struct LoadResult<std::vector<T, A>> {
  using type = std::vector<ModulePtr>;  // a list of anything else: nothing to load
};

struct ContextShared;
}  // namespace detail

template <class M>
using Loaded = typename detail::LoadResult<M>::type;

class Context {
 public:
  // A context without configuration on the background standard context.
  Context() = default;
  Context(context::Context std_ctx, Config* cfg) : ctx_(std::move(std_ctx)), cfg_(cfg) {}

  // ---- standard context ----
  const context::Context& StdContext() const { return ctx_; }
  operator const context::Context&() const { return ctx_; }  // NOLINT: usable where a context is expected
  bool Done() const { return ctx_.Done(); }
  Error Err() const { return ctx_.Err(); }
  Error Cause() const { return ctx_.Cause(); }
  const std::any* Value(const void* key) const { return ctx_.Value(key); }
  // A copy whose standard context carries value under key.
  Context WithValue(const void* key, std::any value) const;

  // The configuration this context provisions; nullptr for command-line tools.
  Config* cfg() const { return cfg_; }

  // ---- module loading ----

  // Loads the modules of one raw field of record (named by its member pointer; the field
  // must be in the record's field table with its `quarn` annotation). On success the raw
  // field is emptied and the instances are returned in the field's shape.
  template <class R, class M, class C>
  Result<Loaded<M>> LoadModule(R& record, M C::*field);

  // Loads, decodes (strictly), provisions and validates the module with this ID.
  Result<ModulePtr> LoadModuleByID(std::string_view id, const json::Raw& raw);

  // The app of that name, loaded on first use.
  Result<ModulePtr> App(std::string_view name);
  // The app of that name when the configuration names it or it is loaded already.
  Result<ModulePtr> AppIfConfigured(std::string_view name);

  // ---- loggers (implemented by the logging package) ----
  logger::Logger Logger() const;
  logger::Logger Logger(const quarn::Module& mod) const;

  // Copy of the ancestry, outermost first (modules no longer alive are skipped).
  std::vector<ModulePtr> Modules() const;
  // The module being provisioned, or nullptr.
  ModulePtr Module() const;

  // Runs when the context is cancelled, in registration order, before any Cleanup.
  void OnCancel(std::function<void()> fn) const;
  // Run by the exit routine for the configuration active when the process exits.
  void OnExit(std::function<void(const context::Context&)> fn) const;
  // The exit functions registered so far (for the exit routine).
  std::vector<std::function<void(const context::Context&)>> ExitFuncs() const;

  // This context's metrics registry; nullptr until the metrics package provides one.
  metrics::Registry* GetMetricsRegistry() const;

  // Module instances loaded through this context (ID -> instances in load order).
  std::map<std::string, std::vector<ModulePtr>> ModuleInstances() const;

 private:
  friend std::pair<Context, std::function<void(Error)>> NewContextWithCause(const Context& parent);

  Result<ModulePtr> loadModuleInline(std::string_view inline_key, std::string_view ns, const json::Raw& raw);
  Result<std::map<std::string, ModulePtr>> loadModuleMap(std::string_view ns, std::string_view inline_key,
                                                         const ModuleMap& raw);
  Result<std::vector<ModulePtr>> loadModuleList(std::string_view inline_key, std::string_view ns,
                                                const std::vector<json::Raw>& raw);
  static std::pair<std::string, std::string> parseFieldTag(std::string_view field_name, std::string_view tag);

  context::Context ctx_;
  std::shared_ptr<detail::ContextShared> shared_;
  Config* cfg_ = nullptr;
  // Non-owning: a module can keep a copy of its context without owning itself.
  std::vector<std::weak_ptr<quarn::Module>> ancestry_;
};

// A new context with its own module table, cancel and exit lists and metrics registry,
// under the parent's configuration and standard context. The cancel function cancels
// with the cause, runs the OnCancel functions, then Cleanup of every loaded instance.
std::pair<Context, std::function<void(Error)>> NewContextWithCause(const Context& parent);
// As NewContextWithCause; the cancel function cancels without a cause.
std::pair<Context, std::function<void()>> NewContext(const Context& parent);

// Seam for the metrics package: makes each new context's registry with its collectors.
using MetricsRegistryFactory = std::shared_ptr<metrics::Registry> (*)();
void SetMetricsRegistryFactory(MetricsRegistryFactory factory);

// ---- LoadModule ----

template <class R, class M, class C>
Result<Loaded<M>> Context::LoadModule(R& record, M C::*field) {
  static_assert(std::is_base_of_v<C, R>, "field must be a member of the record");
  static constexpr auto fields = R::JsonFields_();
  std::string_view tag, name;
  bool found = false;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using F = std::remove_cvref_t<decltype(f)>;
              if constexpr (std::is_same_v<typename F::Member, M> &&
                            std::is_base_of_v<typename F::Class, R>) {
                if (!found && static_cast<M R::*>(f.ptr) == static_cast<M R::*>(field)) {
                  found = true;
                  tag = f.quarn;
                  name = f.name;
                }
              }
            }(),
            ...);
      },
      fields);
  if (!found) {
    Fatal(text::Sprintf("field %s does not exist in %s", "(not in the field table)", R::JsonName_()));
  }
  auto [ns, inline_key] = parseFieldTag(name, tag);
  M& raw = record.*field;

  if constexpr (std::is_same_v<M, json::Raw>) {
    if (inline_key.empty()) Fatal("unable to determine module name without inline_key when type is not a ModuleMap");
    auto r = loadModuleInline(inline_key, ns, raw);
    if (!r.ok()) return r.error();
    raw.clear();
    return *std::move(r);
  } else if constexpr (std::is_same_v<M, std::vector<json::Raw>>) {
    if (inline_key.empty()) Fatal("unable to determine module name without inline_key because type is not a ModuleMap");
    auto r = loadModuleList(inline_key, ns, raw);
    if (!r.ok()) return r.error();
    M().swap(raw);
    return *std::move(r);
  } else if constexpr (std::is_same_v<M, std::vector<std::vector<json::Raw>>>) {
    if (inline_key.empty()) Fatal("unable to determine module name without inline_key because type is not a ModuleMap");
    Loaded<M> out;
    for (const auto& inner : raw) {
      auto r = loadModuleList(inline_key, ns, inner);
      if (!r.ok()) return r.error();
      out.push_back(*std::move(r));
    }
    M().swap(raw);
    return out;
  } else if constexpr (IsModuleMapType<M>) {
    auto r = loadModuleMap(ns, inline_key, raw);
    if (!r.ok()) return r.error();
    M().swap(raw);
    return *std::move(r);
  } else if constexpr (std::is_same_v<M, std::vector<ModuleMap>>) {
    Loaded<M> out;
    for (const auto& m : raw) {
      auto r = loadModuleMap(ns, inline_key, m);
      if (!r.ok()) return r.error();
      out.push_back(*std::move(r));
    }
    M().swap(raw);
    return out;
  } else if constexpr (json::detail::IsVector<M>::value) {
    return Loaded<M>{};  // a list of anything else holds no modules
  } else if constexpr (json::detail::IsStringMap<M>::value) {
    if (inline_key.empty()) {
      Fatal(text::Sprintf("expected ModuleMap because inline_key is empty; but we do not recognize this type: %s",
                          json::detail::TypeName<M>()));
    }
    return Errorf("unrecognized type for module: %s", json::detail::TypeName<M>());
  } else {
    return Errorf("unrecognized type for module: %s", json::detail::TypeName<M>());
  }
}

}  // namespace quarn
