/*
 * Keeps a process-wide map from module ID to registration record, and reads the small pieces of
 * configuration that name a module. RegisterModule is the one writer and takes the registry lock
 * exclusively; the lookup and listing functions share it and hand back copies, so their results
 * outlive the lock. Registration faults go to Fatal, while lookup, tag and JSON faults come back
 * as errors.
 */
#include "quarn/modules.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "quarn/fatal.h"

namespace quarn {

namespace {

// mu guards modules. std::less<> lets find take a string_view without building a string first.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, ModuleInfo, std::less<>> modules;
};

// The registry is built on first use, so a static initializer in another source file can register
// a module whatever the initialization order.
Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: read until the last thread ends
  return *r;
}

}  // namespace

// The view points into id_, so it must not outlive this ModuleID.
std::string_view ModuleID::Namespace() const {
  auto dot = id_.rfind('.');
  if (dot == std::string::npos) return {};
  return std::string_view(id_).substr(0, dot);
}

std::string_view ModuleID::Name() const {
  if (id_.empty()) return {};
  auto dot = id_.rfind('.');
  if (dot == std::string::npos) return id_;
  return std::string_view(id_).substr(dot + 1);
}

void RegisterModule(const Module& instance) {
  ModuleInfo info = instance.QuarnModule();
  if (info.ID.empty()) Fatal("module ID missing");
  if (info.ID.String() == "quarn" || info.ID.String() == "admin") {
    Fatal(text::Sprintf("module ID '%s' is reserved", info.ID.String()));
  }
  if (!info.New) Fatal("missing ModuleInfo.New");
  // New runs here, before the lock is taken, so a constructor that reads the registry cannot
  // deadlock.
  if (!info.New()) Fatal("ModuleInfo.New must return a non-nil module instance");
  Registry& reg = TheRegistry();
  std::unique_lock lock(reg.mu);
  if (reg.modules.count(info.ID.String())) {
    // Unlocked first, so code that runs on the way out can still read the registry.
    lock.unlock();
    Fatal(text::Sprintf("module already registered: %s", info.ID.String()));
  }
  // The key is copied out before info is moved in the same call; reading info.ID after that would
  // be unreliable.
  std::string id = info.ID.String();
  reg.modules.emplace(std::move(id), std::move(info));
}

Result<ModuleInfo> GetModule(std::string_view id) {
  Registry& reg = TheRegistry();
  std::shared_lock lock(reg.mu);
  auto it = reg.modules.find(id);
  if (it == reg.modules.end()) return Errorf("module not registered: %s", id);
  return it->second;
}

namespace {

// An empty string gives no labels rather than one empty label, which makes the scope "" match IDs
// of exactly one label.
std::vector<std::string_view> SplitLabels(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

std::vector<ModuleInfo> GetModules(std::string_view scope) {
  Registry& reg = TheRegistry();
  std::shared_lock lock(reg.mu);
  std::vector<std::string_view> scope_labels = SplitLabels(scope);
  std::vector<ModuleInfo> out;
  for (const auto& [id, info] : reg.modules) {  // the map keeps IDs in byte order
    std::vector<std::string_view> labels = SplitLabels(id);
    // This must come before std::equal, which reads as many labels as the scope has without
    // checking the length.
    if (labels.size() != scope_labels.size() + 1) continue;
    if (!std::equal(scope_labels.begin(), scope_labels.end(), labels.begin())) continue;
    out.push_back(info);
  }
  return out;
}

std::vector<std::string> Modules() {
  Registry& reg = TheRegistry();
  std::shared_lock lock(reg.mu);
  std::vector<std::string> out;
  out.reserve(reg.modules.size());
  for (const auto& [id, info] : reg.modules) out.push_back(id);
  return out;
}

Result<std::map<std::string, std::string>> ParseStructTag(std::string_view tag) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // i also counts the empty pieces between doubled spaces.
  for (int i = 0;; ++i) {
    auto space = tag.find(' ', start);
    std::string_view piece = tag.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) return Errorf("missing key in '%s' (pair %d)", piece, i);
      // Only the first '=' splits, and a repeated key keeps its last value.
      out.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

// %w keeps the original error in the chain, so callers can still find the SyntaxError.
Error WrapDecodeError(Error err) {
  if (const auto* se = errors::As<json::SyntaxError>(err)) {
    return Errorf("%w, at offset %d", err, se->offset);
  }
  return err;
}

Result<InlineModule> getModuleNameInline(std::string_view key, const json::Raw& raw) {
  // Plain (lenient) decoding; numbers keep their literal text, so no integer is altered
  // on its way to the module's own strict decoding.
  std::map<std::string, json::Value> obj;
  QUARN_RETURN_IF_ERROR(json::Unmarshal(raw.view(), obj));
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->second.IsString() || it->second.AsString().empty()) {
    return Errorf("module name not specified with key '%s' in %+v", key, obj);
  }
  InlineModule out;
  // Copied before erase destroys the member that holds it.
  out.name = it->second.AsString();
  obj.erase(it);
  std::string rest;
  if (Error err = json::Marshal(obj, rest)) return Errorf("re-encoding module configuration: %v", err);
  if (obj.empty()) rest = "{}";  // an empty map encodes as null; the module still gets an object
  out.rest = json::Raw(std::move(rest));
  return out;
}

}  // namespace quarn
