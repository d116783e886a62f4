#include "platform/urlpattern/url_pattern.h"

#include "platform/errors/errorf.h"
#include "platform/urlpattern/canonicalize.h"
#include "platform/urlpattern/component.h"
#include "platform/urlpattern/whatwg_url.h"

namespace urlpattern {

namespace {

constexpr Component kAll[] = {Component::kProtocol, Component::kUsername, Component::kPassword, Component::kHostname,
                              Component::kPort,     Component::kPathname, Component::kSearch,   Component::kHash};

enum class InitType : uint8_t { kPattern, kURL };

std::string ProcessBaseURLString(std::string_view s, InitType type) {
  return type == InitType::kPattern ? EscapePatternString(s) : std::string(s);
}

bool IsAbsolutePathname(std::string_view s, InitType type) {
  if (s.empty()) return false;
  if (s[0] == '/') return true;
  if (type == InitType::kURL || s.size() < 2) return false;
  return (s[0] == '\\' || s[0] == '{') && s[1] == '/';
}

bool HasAny(const URLPatternInit& init, std::initializer_list<Component> cs) {
  for (Component c : cs) {
    if (init[c]) return true;
  }
  return false;
}

// Fills in what a base URL gives and canonicalises the parts of a URL input (patterns
// are canonicalised piece by piece when their components compile).
Result<URLPatternInit> ProcessInit(const URLPatternInit& init, InitType type) {
  URLPatternInit result;
  if (type == InitType::kURL) {
    for (Component c : kAll) result[c] = "";
  }
  std::optional<URLRecord> base;
  if (init.base_url) {
    base = ParseURL(*init.base_url);
    if (!base) return Errorf("invalid base URL %q", *init.base_url);
    using C = Component;
    if (!init[C::kProtocol]) result[C::kProtocol] = ProcessBaseURLString(base->scheme, type);
    if (type != InitType::kPattern && !HasAny(init, {C::kProtocol, C::kHostname, C::kPort, C::kUsername})) {
      result[C::kUsername] = ProcessBaseURLString(base->username, type);
    }
    if (type != InitType::kPattern &&
        !HasAny(init, {C::kProtocol, C::kHostname, C::kPort, C::kUsername, C::kPassword})) {
      result[C::kPassword] = ProcessBaseURLString(base->password, type);
    }
    if (!HasAny(init, {C::kProtocol, C::kHostname})) {
      result[C::kHostname] = ProcessBaseURLString(base->host.value_or(""), type);
    }
    if (!HasAny(init, {C::kProtocol, C::kHostname, C::kPort})) {
      result[C::kPort] = base->port ? std::to_string(*base->port) : "";
    }
    if (!HasAny(init, {C::kProtocol, C::kHostname, C::kPort, C::kPathname})) {
      result[C::kPathname] = ProcessBaseURLString(base->PathString(), type);
    }
    if (!HasAny(init, {C::kProtocol, C::kHostname, C::kPort, C::kPathname, C::kSearch})) {
      result[C::kSearch] = ProcessBaseURLString(base->query.value_or(""), type);
    }
    if (!HasAny(init, {C::kProtocol, C::kHostname, C::kPort, C::kPathname, C::kSearch, C::kHash})) {
      result[C::kHash] = ProcessBaseURLString(base->fragment.value_or(""), type);
    }
  }
  auto process = [&](Component c, std::string value, Result<std::string> (*canon)(std::string_view)) -> Error {
    if (type == InitType::kPattern) {
      result[c] = std::move(value);
      return {};
    }
    Result<std::string> v = canon(value);
    if (!v.ok()) return v.error();
    result[c] = std::move(*v);
    return {};
  };
  if (init[Component::kProtocol]) {
    std::string v = *init[Component::kProtocol];
    if (!v.empty() && v.back() == ':') v.pop_back();
    QUARN_RETURN_IF_ERROR(process(Component::kProtocol, v, &CanonicalizeProtocol));
  }
  if (init[Component::kUsername]) {
    QUARN_RETURN_IF_ERROR(process(Component::kUsername, *init[Component::kUsername], &CanonicalizeUsername));
  }
  if (init[Component::kPassword]) {
    QUARN_RETURN_IF_ERROR(process(Component::kPassword, *init[Component::kPassword], &CanonicalizePassword));
  }
  if (init[Component::kHostname]) {
    QUARN_RETURN_IF_ERROR(process(Component::kHostname, *init[Component::kHostname], &CanonicalizeHostname));
  }
  const std::string protocol = result[Component::kProtocol].value_or("");
  if (init[Component::kPort]) {
    if (type == InitType::kPattern) {
      result[Component::kPort] = *init[Component::kPort];
    } else {
      Result<std::string> v = CanonicalizePortFor(*init[Component::kPort], protocol);
      if (!v.ok()) return v.error();
      result[Component::kPort] = std::move(*v);
    }
  }
  if (init[Component::kPathname]) {
    std::string pathname = *init[Component::kPathname];
    if (base && !base->has_opaque_path && !IsAbsolutePathname(pathname, type)) {
      std::string base_path = ProcessBaseURLString(base->PathString(), type);
      size_t slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    if (type == InitType::kPattern) {
      result[Component::kPathname] = std::move(pathname);
    } else {
      Result<std::string> v = (protocol.empty() || IsSpecialScheme(protocol)) ? CanonicalizePathname(pathname)
                                                                             : CanonicalizeOpaquePathname(pathname);
      if (!v.ok()) return v.error();
      result[Component::kPathname] = std::move(*v);
    }
  }
  if (init[Component::kSearch]) {
    std::string v = *init[Component::kSearch];
    if (!v.empty() && v.front() == '?') v.erase(0, 1);
    QUARN_RETURN_IF_ERROR(process(Component::kSearch, v, &CanonicalizeSearch));
  }
  if (init[Component::kHash]) {
    std::string v = *init[Component::kHash];
    if (!v.empty() && v.front() == '#') v.erase(0, 1);
    QUARN_RETURN_IF_ERROR(process(Component::kHash, v, &CanonicalizeHash));
  }
  return result;
}

// Whether port is the scheme's default port written in decimal digits (leading zeros
// too: "080" is port 80 as much as "80" is).
bool IsDefaultPort(std::string_view port, std::string_view scheme) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  long n = 0;
  for (char c : port) {
    n = n * 10 + (c - '0');
    if (n > 65535) return false;
  }
  return n == DefaultPort(scheme);
}

bool HostnamePatternIsIPv6(std::string_view s) {
  if (s.size() < 2) return false;
  return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

Error WrapComponentError(Component c, const Error& e) {
  return Errorf("%s: %w", std::string(ComponentName(c)), e);
}

}  // namespace

std::string_view ComponentName(Component c) {
  static constexpr std::string_view kNames[] = {"protocol", "username", "password", "hostname",
                                                "port",     "pathname", "search",   "hash"};
  return kNames[static_cast<size_t>(c)];
}

URLPattern::URLPattern() = default;
URLPattern::URLPattern(URLPattern&&) noexcept = default;
URLPattern& URLPattern::operator=(URLPattern&&) noexcept = default;
URLPattern::~URLPattern() = default;

Result<URLPattern> URLPattern::Create(std::string_view input, std::optional<std::string_view> base_url,
                                      URLPatternOptions options) {
  Result<URLPatternInit> init = ParseConstructorString(input);
  if (!init.ok()) return init.error();
  if (!base_url && !(*init)[Component::kProtocol]) {
    return Errorf("relative pattern %q needs a base URL", input);
  }
  if (base_url) init->base_url = std::string(*base_url);
  return Create(*init, options);
}

Result<URLPattern> URLPattern::Create(const URLPatternInit& init, URLPatternOptions options) {
  Result<URLPatternInit> processed = ProcessInit(init, InitType::kPattern);
  if (!processed.ok()) return processed.error();
  URLPatternInit& p = *processed;
  for (Component c : kAll) {
    if (!p[c]) p[c] = "*";
  }
  if (IsSpecialScheme(*p[Component::kProtocol]) && IsDefaultPort(*p[Component::kPort], *p[Component::kProtocol])) {
    p[Component::kPort] = "";
  }
  URLPattern pattern;
  auto compile = [&](Component c, EncodingCallback encode, const PatternOptions& opts) -> Error {
    Result<std::unique_ptr<CompiledPatternComponent>> r = CompileComponent(*p[c], encode, opts);
    if (!r.ok()) return WrapComponentError(c, r.error());
    pattern.components_[static_cast<size_t>(c)] = std::move(*r);
    return {};
  };
  const PatternOptions def = PatternOptions::Default();
  QUARN_RETURN_IF_ERROR(compile(Component::kProtocol, &CanonicalizeProtocol, def));
  QUARN_RETURN_IF_ERROR(compile(Component::kUsername, &CanonicalizeUsername, def));
  QUARN_RETURN_IF_ERROR(compile(Component::kPassword, &CanonicalizePassword, def));
  QUARN_RETURN_IF_ERROR(compile(Component::kHostname,
                                HostnamePatternIsIPv6(*p[Component::kHostname]) ? &CanonicalizeIPv6Hostname
                                                                               : &CanonicalizeHostname,
                                PatternOptions::Hostname()));
  QUARN_RETURN_IF_ERROR(compile(Component::kPort, &CanonicalizePort, def));
  PatternOptions compile_options = def;
  compile_options.ignore_case = options.ignore_case;
  if (MatchesSpecialScheme(*pattern.components_[static_cast<size_t>(Component::kProtocol)])) {
    PatternOptions path_options = PatternOptions::Pathname();
    path_options.ignore_case = options.ignore_case;
    QUARN_RETURN_IF_ERROR(compile(Component::kPathname, &CanonicalizePathname, path_options));
  } else {
    QUARN_RETURN_IF_ERROR(compile(Component::kPathname, &CanonicalizeOpaquePathname, compile_options));
  }
  QUARN_RETURN_IF_ERROR(compile(Component::kSearch, &CanonicalizeSearch, compile_options));
  QUARN_RETURN_IF_ERROR(compile(Component::kHash, &CanonicalizeHash, compile_options));
  return pattern;
}

const std::string& URLPattern::PatternString(Component c) const {
  return components_[static_cast<size_t>(c)]->pattern_string;
}

bool URLPattern::HasRegexpGroups() const {
  for (const auto& c : components_) {
    if (c->has_regexp_groups) return true;
  }
  return false;
}

bool URLPattern::MatchComponents(const ComponentValues& values, const GroupVisitor* visit) const {
  // A match without submatches runs on RE2's DFA; groups are extracted (slower) only
  // once every component matched.
  for (size_t i = 0; i < kComponentCount; i++) {
    const CompiledPatternComponent& c = *components_[i];
    if (!c.matches_everything && !re2::RE2::FullMatchN(values[i], *c.regexp, nullptr, 0)) return false;
  }
  if (!visit) return true;
  constexpr int kMaxStackGroups = 16;
  for (size_t i = 0; i < kComponentCount; i++) {
    const CompiledPatternComponent& c = *components_[i];
    const int n = static_cast<int>(c.group_names.size());
    if (n == 0) continue;
    if (c.matches_everything) {  // "*": its one group is the whole value
      visit->fn(visit->ctx, static_cast<Component>(i), c.group_names[0], values[i]);
      continue;
    }
    re2::StringPiece stack[kMaxStackGroups + 1];
    std::vector<re2::StringPiece> heap;
    re2::StringPiece* groups = stack;
    if (n + 1 > kMaxStackGroups + 1) {
      heap.resize(static_cast<size_t>(n) + 1);
      groups = heap.data();
    }
    if (!c.regexp->Match(values[i], 0, values[i].size(), re2::RE2::ANCHOR_BOTH, groups, n + 1)) return false;
    for (int g = 0; g < n; g++) {
      visit->fn(visit->ctx, static_cast<Component>(i), c.group_names[g],
               groups[g + 1].data() ? std::string_view(groups[g + 1].data(), groups[g + 1].size()) : std::string_view());
    }
  }
  return true;
}

std::optional<std::array<std::string, kComponentCount>> URLPattern::URLComponents(std::string_view input,
                                                                                 std::optional<std::string_view> base) {
  std::optional<URLRecord> base_url;
  if (base) {
    base_url = ParseURL(*base);
    if (!base_url) return std::nullopt;
  }
  std::optional<URLRecord> url = ParseURL(input, base_url ? &*base_url : nullptr);
  if (!url) return std::nullopt;
  std::array<std::string, kComponentCount> v;
  v[0] = url->scheme;
  v[1] = url->username;
  v[2] = url->password;
  v[3] = url->host.value_or("");
  v[4] = url->port ? std::to_string(*url->port) : "";
  v[5] = url->PathString();
  v[6] = url->query.value_or("");
  v[7] = url->fragment.value_or("");
  return v;
}

std::optional<URLPatternResult> URLPattern::ExecValues(const std::array<std::string, kComponentCount>& values) const {
  URLPatternResult result;
  ComponentValues views;
  for (size_t i = 0; i < kComponentCount; i++) {
    views[i] = values[i];
    result.components[i].input = values[i];
  }
  for (size_t i = 0; i < kComponentCount; i++) {
    const CompiledPatternComponent& c = *components_[i];
    const int n = static_cast<int>(c.group_names.size());
    std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
    if (!c.regexp->Match(views[i], 0, views[i].size(), re2::RE2::ANCHOR_BOTH, groups.data(), n + 1)) {
      return std::nullopt;
    }
    for (int g = 0; g < n; g++) {
      std::optional<std::string> value;
      if (groups[g + 1].data() && !(groups[g + 1].empty() && c.empty_means_unmatched[g])) {
        value = std::string(groups[g + 1].data(), groups[g + 1].size());
      }
      result.components[i].groups.emplace_back(c.group_names[g], std::move(value));
    }
  }
  return result;
}

bool URLPattern::Test(std::string_view input, std::optional<std::string_view> base) const {
  std::optional<std::array<std::string, kComponentCount>> v = URLComponents(input, base);
  if (!v) return false;
  ComponentValues views;
  for (size_t i = 0; i < kComponentCount; i++) views[i] = (*v)[i];
  return MatchComponents(views);
}

bool URLPattern::Test(const URLPatternInit& input) const { return Exec(input).has_value(); }

std::optional<URLPatternResult> URLPattern::Exec(std::string_view input, std::optional<std::string_view> base) const {
  std::optional<std::array<std::string, kComponentCount>> v = URLComponents(input, base);
  if (!v) return std::nullopt;
  return ExecValues(*v);
}

std::optional<URLPatternResult> URLPattern::Exec(const URLPatternInit& input) const {
  Result<URLPatternInit> processed = ProcessInit(input, InitType::kURL);
  if (!processed.ok()) return std::nullopt;
  std::array<std::string, kComponentCount> v;
  for (size_t i = 0; i < kComponentCount; i++) v[i] = processed->parts[i].value_or("");
  return ExecValues(v);
}

}  // namespace urlpattern
