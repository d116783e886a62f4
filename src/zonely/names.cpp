#include "zonely/names.h"

#include "platform/http/token.h"

namespace zonely {

namespace {

std::string_view TrimOneDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string RelativeName(std::string_view name, std::string_view zone) {
  const std::string_view n = TrimOneDot(name);
  const std::string_view z = TrimOneDot(zone);
  if (!z.empty() && n.size() >= z.size() && http::EqualFold(n.substr(n.size() - z.size()), z)) {
    if (n.size() == z.size()) {
      // The zone's apex; an empty name is no name at all.
      return name.empty() ? std::string() : std::string("@");
    }
    // Cut only at a label boundary: "notexample.com" is not inside "example.com".
    if (n[n.size() - z.size() - 1] == '.') {
      return std::string(n.substr(0, n.size() - z.size() - 1));
    }
  }
  return std::string(n);
}

std::string AbsoluteName(std::string_view name, std::string_view zone) {
  if (zone.empty()) {
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return std::string(name);
  }
  if (name.empty() || name == "@") return std::string(zone);
  if (name.back() == '.') return std::string(name);
  std::string out;
  out.reserve(name.size() + 1 + zone.size());
  out.append(name).append(".").append(zone);
  return out;
}

}  // namespace zonely
