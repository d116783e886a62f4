#include "platform/urlpattern/fuzz_properties.h"

#include "platform/urlpattern/url_pattern.h"
#include "platform/urlpattern/whatwg_url.h"

namespace urlpattern {

namespace {

std::string URLViolation(std::string_view input) {
  std::optional<URLRecord> url = ParseURL(input);
  if (!url) return "";
  const std::string href = url->Href();
  std::optional<URLRecord> again = ParseURL(href);
  if (!again) return "the serialisation " + href + " of a URL does not parse";
  if (again->Href() != href) return "the serialisation " + href + " parses to " + again->Href();
  return "";
}

// A pattern built from the component strings of from (nullopt when it does not compile).
std::optional<URLPattern> Rebuild(const URLPattern& from, URLPatternOptions options) {
  URLPatternInit init;
  for (size_t i = 0; i < kComponentCount; i++) init.parts[i] = from.PatternString(static_cast<Component>(i));
  // Parts given as an init lose one trailing ":" of the protocol, one leading "?" of
  // the search and one leading "#" of the hash; give them one to lose.
  std::string& protocol = *init[Component::kProtocol];
  if (!protocol.empty() && protocol.back() == ':') protocol += ':';
  std::string& search = *init[Component::kSearch];
  if (!search.empty() && search.front() == '?') search.insert(0, "?");
  std::string& hash = *init[Component::kHash];
  if (!hash.empty() && hash.front() == '#') hash.insert(0, "#");
  Result<URLPattern> r = URLPattern::Create(init, options);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::string FuzzPropertyViolation(std::string_view data) {
  if (data.empty()) return "";
  const URLPatternOptions options{(data[0] & 1) != 0};
  data.remove_prefix(1);
  const size_t nul = data.find('\0');
  const std::string_view input = data.substr(0, nul);
  std::optional<std::string_view> base;
  if (nul != std::string_view::npos) base = data.substr(nul + 1);

  if (std::string v = URLViolation(input); !v.empty()) return v;
  if (base) {
    if (std::string v = URLViolation(*base); !v.empty()) return v;
  }

  Result<URLPattern> p = URLPattern::Create(input, base, options);
  if (!p.ok()) return "";
  // Normalising is stable: a pattern built from the normalised component strings
  // compiles and normalises to the same strings.
  std::optional<URLPattern> again = Rebuild(*p, options);
  if (!again) return "the normalised component strings do not compile";
  for (size_t i = 0; i < kComponentCount; i++) {
    const auto c = static_cast<Component>(i);
    if (p->PatternString(c) != again->PatternString(c)) {
      return std::string(ComponentName(c)) + " normalises " + p->PatternString(c) + " to " + again->PatternString(c);
    }
  }
  (void)p->Exec(input, base);
  (void)p->Test("https://user:pass@www.example.com:8080/a/b/c.html?q=1#frag");
  return "";
}

}  // namespace urlpattern
