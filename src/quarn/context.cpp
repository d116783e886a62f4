/*
 * Loads the modules of one configuration from raw JSON and unwinds them on cancellation.
 * NewContextWithCause makes the state that copies of a context share; App consults the
 * configuration's tables and falls back to LoadModuleByID, which constructs, decodes, provisions,
 * validates and finally records an instance. Provision receives a context and may load further
 * modules through it, so the tables can change in the middle of a load. Nothing here locks them,
 * so calls that change them must not overlap.
 */
#include "quarn/context.h"

#include <atomic>

namespace quarn {

namespace detail {

// Shared by every copy made from one NewContextWithCause.
struct ContextShared {
  // Owns the instances until cancellation. A module may keep a context copy that points back here,
  // and emptying this table is what breaks that cycle.
  std::map<std::string, std::vector<ModulePtr>> moduleInstances;
  std::vector<std::function<void()>> cleanupFuncs;
  // Cancellation neither runs nor clears these, unlike the two members above.
  std::vector<std::function<void(const context::Context&)>> exitFuncs;
  std::shared_ptr<metrics::Registry> metricsRegistry;
};

}  // namespace detail

namespace {

std::atomic<MetricsRegistryFactory> metrics_factory{nullptr};

// "http" and "static" give "http.static"; an empty namespace gives the bare name, without a
// leading dot.
std::string ModuleIDFor(std::string_view ns, std::string_view name) {
  if (ns.empty()) return std::string(name);
  std::string id(ns);
  id += '.';
  id += name;
  return id;
}

std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// One static object, because callers test for it by identity; a new error with the same text would
// not match.
const Error& ErrNotConfigured() {
  static const Error e = errors::New("module not configured");
  return e;
}

// Affects only contexts created afterwards; existing ones keep the registry they have, or none.
void SetMetricsRegistryFactory(MetricsRegistryFactory factory) { metrics_factory.store(factory); }

// Takes over the parent's configuration and standard context but not its ancestry or shared lists,
// so modules loaded here are cleaned up by this context's own cancel function.
std::pair<Context, std::function<void(Error)>> NewContextWithCause(const Context& parent) {
  Context c;
  c.cfg_ = parent.cfg_;
  c.shared_ = std::make_shared<detail::ContextShared>();
  if (MetricsRegistryFactory f = metrics_factory.load()) c.shared_->metricsRegistry = f();
  auto [std_ctx, cancel_std] = context::WithCancelCause(parent.ctx_);
  c.ctx_ = std_ctx;
  // The cancel function holds the shared state itself, so the hooks and instances outlive the last
  // context copy and can still be cleaned up.
  std::shared_ptr<detail::ContextShared> shared = c.shared_;
  auto cancel = [shared, cancel_std = std::move(cancel_std)](Error cause) {
    // Comes first so that work watching the context sees the cancellation before its resources are
    // torn down.
    cancel_std(std::move(cause));
    // Taken out first so that a function registering another one cannot invalidate the
    // loop, and so that the modules (which hold copies of this context) are released.
    auto funcs = std::move(shared->cleanupFuncs);
    shared->cleanupFuncs.clear();
    for (auto& f : funcs) f();
    auto instances = std::move(shared->moduleInstances);
    // With both lists emptied, a second call of the cancel function finds no instance to clean up
    // twice.
    shared->moduleInstances.clear();
    // Goes by ID, then by load order within an ID: "a" is cleaned before "b" even if "b" was
    // loaded first. A Cleanup must therefore not count on another module still being up.
    for (const auto& [id, list] : instances) {
      for (const ModulePtr& m : list) {
        auto* cu = dynamic_cast<CleanerUpper*>(m.get());
        if (!cu) continue;
        // A failure is logged and the loop goes on, so one module cannot keep the others from
        // being cleaned up.
        if (Error err = cu->Cleanup()) {
          StdLog(text::Sprintf("[ERROR] %s (0x%x): cleanup: %v", id, reinterpret_cast<uintptr_t>(m.get()), err));
        }
      }
    }
  };
  return {std::move(c), std::move(cancel)};
}

std::pair<Context, std::function<void()>> NewContext(const Context& parent) {
  auto [c, cancel] = NewContextWithCause(parent);
  return {std::move(c), [cancel = std::move(cancel)] { cancel(Error()); }};
}

Context Context::WithValue(const void* key, std::any value) const {
  Context c = *this;
  c.ctx_ = context::WithValue(ctx_, key, std::move(value));
  return c;
}

std::vector<ModulePtr> Context::Modules() const {
  std::vector<ModulePtr> out;
  out.reserve(ancestry_.size());
  for (const auto& w : ancestry_) {
    if (auto m = w.lock()) out.push_back(std::move(m));
  }
  return out;
}

ModulePtr Context::Module() const {
  if (ancestry_.empty()) return nullptr;
  // Gives null as well when the innermost module is gone; it does not fall back to an outer one.
  return ancestry_.back().lock();
}

void Context::OnCancel(std::function<void()> fn) const {
  // A context built directly by a constructor has no shared state, and the function is then
  // dropped without notice. OnExit behaves the same way.
  if (shared_) shared_->cleanupFuncs.push_back(std::move(fn));
}

void Context::OnExit(std::function<void(const context::Context&)> fn) const {
  if (shared_) shared_->exitFuncs.push_back(std::move(fn));
}

std::vector<std::function<void(const context::Context&)>> Context::ExitFuncs() const {
  if (!shared_) return {};
  // Returned as a copy, so the caller can run the functions while one of them registers another.
  return shared_->exitFuncs;
}

metrics::Registry* Context::GetMetricsRegistry() const {
  // The pointer is borrowed: it lasts only as long as a context copy or the cancel function keeps
  // the shared state.
  return shared_ ? shared_->metricsRegistry.get() : nullptr;
}

std::map<std::string, std::vector<ModulePtr>> Context::ModuleInstances() const {
  if (!shared_) return {};
  return shared_->moduleInstances;
}

// Tags are written in the program and not in the configuration, so a bad one ends the process
// instead of returning an error. The code after each check relies on Fatal not returning. A
// missing inline_key comes back as an empty string.
std::pair<std::string, std::string> Context::parseFieldTag(std::string_view field_name, std::string_view tag) {
  auto parsed = ParseStructTag(tag);
  if (!parsed.ok()) Fatal(text::Sprintf("malformed tag on field %s: %v", field_name, parsed.error()));
  auto ns = parsed->find("namespace");
  if (ns == parsed->end()) Fatal(text::Sprintf("missing 'namespace' key in struct tag on field %s", field_name));
  std::string inline_key;
  if (auto ik = parsed->find("inline_key"); ik != parsed->end()) inline_key = ik->second;
  return {ns->second, inline_key};
}

Result<ModulePtr> Context::loadModuleInline(std::string_view inline_key, std::string_view ns,
                                            const json::Raw& raw) {
  auto named = getModuleNameInline(inline_key, raw);
  if (!named.ok()) return named.error();
  auto r = LoadModuleByID(ModuleIDFor(ns, named->name), named->rest);
  if (!r.ok()) return Errorf("loading module '%s': %v", named->name, r.error());
  return r;
}

// Result i belongs to raw[i]. If a later element fails, those before it are already provisioned;
// they stay in the instance table and are cleaned up on cancellation.
Result<std::vector<ModulePtr>> Context::loadModuleList(std::string_view inline_key, std::string_view ns,
                                                       const std::vector<json::Raw>& raw) {
  std::vector<ModulePtr> out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto r = loadModuleInline(inline_key, ns, raw[i]);
    if (!r.ok()) return Errorf("position %d: %v", i, r.error());
    out.push_back(*std::move(r));
  }
  return out;
}

Result<std::map<std::string, ModulePtr>> Context::loadModuleMap(std::string_view ns, std::string_view inline_key,
                                                                const ModuleMap& raw) {
  std::map<std::string, ModulePtr> out;
  for (const auto& [key, value] : raw) {
    // With an inline key the map key is a free label and the module name is read from the value.
    // Without one the key is the name: namespace "http" and key "static" load "http.static".
    if (!inline_key.empty()) {
      auto r = loadModuleInline(inline_key, ns, value);
      if (!r.ok()) return Errorf("key %s: %v", key, r.error());
      out.emplace(key, *std::move(r));
    } else {
      auto r = LoadModuleByID(ModuleIDFor(ns, key), value);
      if (!r.ok()) return Errorf("module name '%s': %v", key, r.error());
      out.emplace(key, *std::move(r));
    }
  }
  return out;
}

Result<ModulePtr> Context::LoadModuleByID(std::string_view id_view, const json::Raw& raw) {
  std::string id(id_view);
  auto info = GetModule(id);
  if (!info.ok()) return Errorf("unknown module: %s", id);
  if (!info->New) return Errorf("module '%s' has no constructor", id);
  ModulePtr val = info->New();
  if (!val) return Errorf("module '%s' has no constructor", id);

  // Empty input keeps the settings made by the constructor. A literal null, with or without spaces
  // around it, is refused.
  if (!raw.empty()) {
    if (Error err = StrictUnmarshalJSON(raw.view(), *val)) {
      return Errorf("decoding module config: %s: %v", id, err);
    }
    if (TrimSpace(raw.view()) == "null") return errors::New("module value cannot be null");
  }

  bool is_app = dynamic_cast<quarn::App*>(val.get()) != nullptr;
  // Apps enter the table before provisioning, so that modules they load can find them.
  if (is_app && cfg_) cfg_->apps[id] = val;
  // A failed app stays in apps as well, so lookups have to consult failedApps first or they would
  // hand out the broken instance.
  auto fail_app = [&](const Error& err) {
    if (is_app && cfg_) cfg_->failedApps[id] = err;
  };

  // The module's own copy of the context carries it at the end of the ancestry.
  Context child = *this;
  // Only the copy is extended, so modules loaded next to each other do not appear in one another's
  // ancestry.
  child.ancestry_.push_back(val);

  // Needed because a failing module is not in the instance table yet, so cancellation would miss
  // it. Cleanup must thus cope with a Provision that stopped halfway.
  auto cleanup_after = [&](Error err) -> Error {
    if (auto* cu = dynamic_cast<CleanerUpper*>(val.get())) {
      if (Error cerr = cu->Cleanup()) err = Errorf("%v; additionally, cleanup: %v", err, cerr);
    }
    return err;
  };

  if (auto* p = dynamic_cast<Provisioner*>(val.get())) {
    if (Error err = p->Provision(child)) {
      err = cleanup_after(std::move(err));
      fail_app(err);
      return Errorf("provision %s: %v", id, err);
    }
  }
  if (auto* v = dynamic_cast<Validator*>(val.get())) {
    if (Error err = v->Validate()) {
      err = cleanup_after(std::move(err));
      fail_app(err);
      return Errorf("%s: invalid configuration: %v", id, err);
    }
  }

  // Reached only after validation. Modules loaded during Provision were recorded earlier, so under
  // a shared ID the inner instance comes before the outer.
  if (shared_) shared_->moduleInstances[id].push_back(val);

  if (is_app && cfg_) {
    // The last emitter app to load replaces an earlier one.
    if (auto emitter = std::dynamic_pointer_cast<EventEmitter>(val)) cfg_->eventEmitter = std::move(emitter);
  }
  return val;
}

Result<ModulePtr> Context::App(std::string_view name_view) {
  std::string name(name_view);
  if (!cfg_) return Errorf("app module %s: %w", name, ErrNotConfigured());
  // An app that failed to provision or validate is not tried again; its first error is repeated. A
  // decoding failure is not recorded here, so the next call loads anew.
  if (auto it = cfg_->failedApps.find(name); it != cfg_->failedApps.end()) {
    return Errorf("loading %s app module: %v", name, it->second);
  }
  if (auto it = cfg_->apps.find(name); it != cfg_->apps.end()) return it->second;
  // Stays empty for an app the configuration does not name, which is then loaded with its
  // constructor's settings.
  json::Raw raw;
  auto raw_it = cfg_->AppsRaw.find(name);
  if (raw_it != cfg_->AppsRaw.end()) raw = raw_it->second;
  auto r = LoadModuleByID(name, raw);
  if (!r.ok()) return Errorf("loading %s app module: %v", name, r.error());
  // Release the raw bytes; the member stays so the name is still known as configured.
  raw_it = cfg_->AppsRaw.find(name);
  if (raw_it != cfg_->AppsRaw.end()) raw_it->second.clear();
  return r;
}

// Unlike App, this does not load an app that the configuration leaves out. That case wraps
// ErrNotConfigured, so a caller can tell it from an app that failed.
Result<ModulePtr> Context::AppIfConfigured(std::string_view name_view) {
  std::string name(name_view);
  if (!cfg_) return Errorf("app module %s: %w", name, ErrNotConfigured());
  if (auto it = cfg_->failedApps.find(name); it != cfg_->failedApps.end()) {
    return Errorf("loading %s app module: %v", name, it->second);
  }
  if (auto it = cfg_->apps.find(name); it != cfg_->apps.end()) return it->second;
  if (auto it = cfg_->AppsRaw.find(name); it != cfg_->AppsRaw.end() && !it->second.empty()) return App(name);
  return Errorf("app module %s: %w", name, ErrNotConfigured());
}

}  // namespace quarn
