/*
 * Fills a table of canonical keys on the first call, indexed by the parser's field number, and
 * then answers with views into it, valid until the program exits.
 */
#include "platform/http/field_keys.h"

#include <string>
#include <vector>

#include "platform/http/header.h"

namespace http {

std::string_view CanonicalFieldKey(boost::beast::http::field f) {
  namespace bhttp = boost::beast::http;
  static const std::vector<std::string> keys = [] {
    const unsigned n = static_cast<unsigned>(bhttp::field::xref) + 1;
    std::vector<std::string> k(n);
    // Slot 0, field::unknown, is left empty on purpose.
    for (unsigned i = 1; i < n; i++) {
      auto name = bhttp::to_string(static_cast<bhttp::field>(i));
      k[i] = CanonicalHeaderKey(std::string_view(name.data(), name.size()));
    }
    return k;
  }();
  const unsigned i = static_cast<unsigned>(f);
  return i < keys.size() ? std::string_view(keys[i]) : std::string_view();
}

}  // namespace http
