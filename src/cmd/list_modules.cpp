/*
 * Sorts module IDs by the build component that provides them and renders the result as text or
 * JSON. classifyModules works from its arguments alone, which lets a caller pass in its own
 * look-up and build record; getModules supplies the real ones. Both formatters read the resulting
 * ModuleLists without changing it and keep the same group order: standard, non-standard, unknown.
 */
#include "cmd/list_modules.h"

#include "cmd/module_registry.h"
#include "platform/errors/errorf.h"
#include "platform/json/json.h"
#include "platform/text/format.h"

namespace quarncmd {
namespace {

// Compares whole path segments, not bare prefixes. With base "quarn", "quarn/a" matches because
// the character at index 5 is a slash, while "quarnx/z" has an x there and fails. The size check
// comes first so that this index exists.
bool Within(std::string_view path, std::string_view base) {
  return path == base || (path.size() > base.size() && path.starts_with(base) &&
                          path[base.size()] == '/');
}

// One entry of the JSON listing.
struct jsonModuleInfo {
  std::string ModuleName;
  std::string ModuleType;
  std::string Version;
  std::string PackageURL;
  QUARN_JSON_FIELDS(jsonModuleInfo,
                    QUARN_FIELD(ModuleName, "module_name"),
                    QUARN_FIELD(ModuleType, "module_type"),
                    QUARN_FIELD(Version, "version", json::OmitEmpty),
                    QUARN_FIELD(PackageURL, "package_url", json::OmitEmpty))
};

void AppendModuleLine(std::string& out, const moduleInfo& m, bool packages, bool versions) {
  out += m.quarnModuleID;
  if (versions && m.dependency) {
    out += ' ';
    out += m.dependency->Version;
  }
  if (packages && m.dependency) {
    out += ' ';
    out += m.dependency->Path;
    if (m.dependency->Replace) {
      out += " => ";
      out += m.dependency->Replace->Path;
    }
  }
  if (m.err) text::Appendf(out, " [%v]", m.err);
  out += '\n';
}

}  // namespace

ModuleLists classifyModules(const std::vector<std::string>& ids, const PackagePathFunc& package_of,
                            const BuildRecord& record) {
  ModuleLists lists;
  for (const std::string& id : ids) {
    Result<std::string> pkg = package_of(id);
    if (!pkg.ok()) {
      lists.unknown.push_back({id, std::nullopt, pkg.error()});
      continue;
    }
    // The program's own module comes first, so it wins over a dependency of the
    // same path length.
    const Dependency* best = nullptr;
    // The strict comparison keeps the earlier component on equal lengths. For
    // "example.com/plugins/dns/x", the 19 characters of "example.com/plugins" give way to the 23
    // of "example.com/plugins/dns".
    auto consider = [&](const Dependency& d) {
      if (!Within(*pkg, d.Path)) return;
      if (!best || d.Path.size() > best->Path.size()) best = &d;
    };
    if (!record.Main.Path.empty()) consider(record.Main);
    for (const Dependency& d : record.Deps) consider(d);
    // best points into record, so the component is copied here and the lists do not depend on the
    // record's lifetime.
    moduleInfo info{id, best ? std::optional<Dependency>(*best) : std::nullopt, {}};
    // The group depends on the package path alone, not on the component found, so a non-standard
    // module may have no dependency at all.
    if (Within(*pkg, kCoreModulePath)) {
      lists.standard.push_back(std::move(info));
    } else {
      lists.nonstandard.push_back(std::move(info));
    }
  }
  return lists;
}

Result<ModuleLists> getModules() {
  std::optional<BuildRecord> record = ReadBuildInfo();
  if (!record) return errors::New("no build info");
  return classifyModules(registeredModuleIDs(), modulePackagePath, *record);
}

std::string formatModuleList(const ModuleLists& lists, bool packages, bool versions,
                             bool skip_standard) {
  std::string out;
  // Stays false when the standard group is skipped or empty; the next group then starts without a
  // blank line, even after a total of 0.
  bool printed_standard = false;
  if (!skip_standard) {
    for (const moduleInfo& m : lists.standard) AppendModuleLine(out, m, packages, versions);
    text::Appendf(out, "\n  Standard modules: %d\n", lists.standard.size());
    printed_standard = !lists.standard.empty();
  }
  if (!lists.nonstandard.empty()) {
    if (printed_standard) out += '\n';
    for (const moduleInfo& m : lists.nonstandard) AppendModuleLine(out, m, packages, versions);
    text::Appendf(out, "\n  Non-standard modules: %d\n", lists.nonstandard.size());
  }
  if (!lists.unknown.empty()) {
    if (printed_standard || !lists.nonstandard.empty()) out += '\n';
    for (const moduleInfo& m : lists.unknown) AppendModuleLine(out, m, packages, versions);
    text::Appendf(out, "\n  Unknown modules: %d\n", lists.unknown.size());
  }
  return out;
}

Result<std::string> formatModuleListJSON(const ModuleLists& lists, bool skip_standard) {
  std::vector<jsonModuleInfo> entries;
  auto add = [&](const std::vector<moduleInfo>& list, const char* type) {
    for (const moduleInfo& m : list) {
      // There is no field for the look-up error, so an unknown module shows just its name and
      // type; OmitEmpty drops the two empty strings.
      jsonModuleInfo e{m.quarnModuleID, type, "", ""};
      if (m.dependency) {
        e.Version = m.dependency->Version;
        e.PackageURL = m.dependency->Path;
      }
      entries.push_back(std::move(e));
    }
  };
  if (!skip_standard) add(lists.standard, "standard");
  add(lists.nonstandard, "non-standard");
  add(lists.unknown, "unknown");
  // The encoder writes an empty list as null; this listing is a list in every case.
  if (entries.empty()) return std::string("[]");
  json::EncodeOptions opts;
  opts.indent = "  ";
  return json::Marshal(entries, opts);
}

}  // namespace quarncmd
