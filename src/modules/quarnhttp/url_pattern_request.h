#pragma once
// The request's URL as the url_pattern matcher tests it: the path with Windows forms
// normalised and cleaned (runs of "/" merged when merge_slashes), encoded again, then
// "?" and the raw query when there is one; against the base "http(s)://" + Host.

#include <array>
#include <optional>
#include <string>

#include "platform/http/request.h"
#include "platform/urlpattern/url_pattern.h"

namespace quarnhttp {

// The input URL (path and query) and the base URL; the URL tested is the two joined.
std::string URLPatternInput(const http::Request& r, bool merge_slashes);
std::string URLPatternBase(const http::Request& r);

// Their canonical component values through the URL parser; nullopt when they are not a
// URL (a bad Host, say).
std::optional<std::array<std::string, urlpattern::kComponentCount>> RequestURLComponents(const http::Request& r,
                                                                                        bool merge_slashes);

// The same values without parsing, for the common request whose parts are already
// canonical (a plain path, a lower-case host name, a query with nothing to encode).
// Views point into r and port_buf. False when the request needs the parser.
struct PortBuffer {
  char digits[8];
};
bool FastRequestURLComponents(const http::Request& r, bool merge_slashes, urlpattern::ComponentValues& out,
                              PortBuffer& port_buf);

}  // namespace quarnhttp
