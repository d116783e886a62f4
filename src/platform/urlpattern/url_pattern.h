#pragma once
// URL patterns of the WHATWG URL Pattern standard: a pattern per URL component
// (protocol, username, password, hostname, port, pathname, search, hash), compiled once
// into RE2 expressions, then tested against URLs or their components.
//
// Differences from the standard's JavaScript setting: group regexps are RE2 syntax
// (no look-around or back-references; a regexp that RE2 refuses or that holds capturing
// groups of its own is an error), and fixed text in a port pattern must be digits.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/result.h"

namespace urlpattern {

struct CompiledPatternComponent;

enum class Component : uint8_t { kProtocol, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash };
inline constexpr size_t kComponentCount = 8;
std::string_view ComponentName(Component c);

// A pattern or an input given by parts; absent parts are nullopt.
struct URLPatternInit {
  std::array<std::optional<std::string>, kComponentCount> parts;
  std::optional<std::string> base_url;

  std::optional<std::string>& operator[](Component c) { return parts[static_cast<size_t>(c)]; }
  const std::optional<std::string>& operator[](Component c) const { return parts[static_cast<size_t>(c)]; }
};

struct URLPatternOptions {
  bool ignore_case = false;
};

struct ComponentResult {
  std::string input;
  // Group names in pattern order; nullopt for a group that took no part in the match.
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct URLPatternResult {
  std::array<ComponentResult, kComponentCount> components;
  const ComponentResult& operator[](Component c) const { return components[static_cast<size_t>(c)]; }
};

// The parts of a URL as the matcher sees them.
using ComponentValues = std::array<std::string_view, kComponentCount>;

// Parses a constructor string ("https://*.example.com/:id") into its parts.
Result<URLPatternInit> ParseConstructorString(std::string_view input);

class URLPattern {
 public:
  URLPattern(URLPattern&&) noexcept;
  URLPattern& operator=(URLPattern&&) noexcept;
  ~URLPattern();

  // From a constructor string, resolved against base_url when given (a string without
  // a protocol needs one).
  static Result<URLPattern> Create(std::string_view input, std::optional<std::string_view> base_url,
                                   URLPatternOptions options = {});
  static Result<URLPattern> Create(const URLPatternInit& init, URLPatternOptions options = {});

  // The normalised pattern string of one component.
  const std::string& PatternString(Component c) const;
  bool HasRegexpGroups() const;

  // Input as a URL string (against base when given) or as parts. Inputs that are not
  // URLs match nothing.
  bool Test(std::string_view input, std::optional<std::string_view> base = std::nullopt) const;
  bool Test(const URLPatternInit& input) const;
  std::optional<URLPatternResult> Exec(std::string_view input, std::optional<std::string_view> base = std::nullopt) const;
  std::optional<URLPatternResult> Exec(const URLPatternInit& input) const;

  // The URL given as its canonical component values. On a match, visit (when set) gets
  // every group in component order: component, name, value (empty for a group that
  // took no part).
  struct GroupVisitor {
    void (*fn)(void* ctx, Component c, std::string_view name, std::string_view value);
    void* ctx;
  };
  bool MatchComponents(const ComponentValues& values, const GroupVisitor* visit = nullptr) const;

  // The canonical component values of a URL string (against base), as matching uses
  // them; nullopt when it is not a URL.
  static std::optional<std::array<std::string, kComponentCount>> URLComponents(
      std::string_view input, std::optional<std::string_view> base = std::nullopt);

 private:
  URLPattern();
  std::optional<URLPatternResult> ExecValues(const std::array<std::string, kComponentCount>& values) const;

  std::array<std::unique_ptr<CompiledPatternComponent>, kComponentCount> components_;
};

}  // namespace urlpattern
