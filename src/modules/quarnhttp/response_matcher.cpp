// ResponseMatcher (declared with the writers in responsewriter.h) and its Quarnfile form.

#include <charconv>

#include "modules/quarnhttp/responsewriter.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace quarnhttp {

// Status and headers must both agree. Without a status list the status is not looked at, while a
// list that is present but empty matches nothing. A code below 100 stands for a class: 4 covers
// 400 to 499.
bool ResponseMatcher::Match(int status, const http::Header& header) const {
  if (StatusCode.has_value()) {
    bool found = false;
    for (int c : *StatusCode) {
      if (c == status || (c < 100 && status >= c * 100 && status <= c * 100 + 99)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return MatchHeaders(header, Headers);
}

namespace {

// strconv.Atoi's rules: an optional sign, then decimal digits only.
Error ParseStatus(std::string_view s, int& out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return Errorf("strconv.Atoi: parsing %q: invalid syntax", s);
  for (char c : digits) {
    if (c < '0' || c > '9') return Errorf("strconv.Atoi: parsing %q: invalid syntax", s);
  }
  // std::from_chars accepts a minus sign but no plus, so the plus is skipped. The syntax was
  // checked above, which leaves only the range to fail.
  const char* begin = s.data() + (s.front() == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) return Errorf("strconv.Atoi: parsing %q: value out of range", s);
  return {};
}

}  // namespace

Error ParseNamedResponseMatcher(quarnfile::Dispenser& d, std::map<std::string, ResponseMatcher>& matchers) {
  d.Next();  // the matcher's name
  std::string name = d.Val();
  if (matchers.contains(name)) return d.Errf("matcher is defined more than once: %s", name);
  ResponseMatcher m;
  // Arguments are tried before the block, so the one-line form and the block form share this loop.
  for (int nesting = d.Nesting(); d.NextArg() || d.NextBlock(nesting);) {
    std::string what = d.Val();
    if (what == "header") {
      quarnfile::Dispenser seg = d.NewFromNextSegment();
      if (Error e = UnmarshalHeaderCriteria(seg, m.Headers)) return e;
    } else if (what == "status") {
      // Created once, so several status lines add to the same list.
      if (!m.StatusCode.has_value()) m.StatusCode.emplace();
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      for (std::string arg : args) {
        // "4xx" is cut to "4", the class form that Match understands.
        if (arg.size() == 3 && arg.ends_with("xx")) arg.resize(1);
        int code = 0;
        if (Error e = ParseStatus(arg, code)) return d.Errf("bad status value '%s': %v", arg, e);
        m.StatusCode->push_back(code);
      }
    } else {
      return d.Errf("unrecognized response matcher %s", what);
    }
  }
  // Stored only after the whole definition was read; an error leaves the map unchanged.
  matchers[name] = std::move(m);
  return {};
}

}  // namespace quarnhttp
