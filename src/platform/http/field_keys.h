#pragma once
// Canonical keys of the header fields the HTTP/1 parser recognises, made once, so
// that a parsed field is stored without looking at its name's letters again.

#include <string_view>

#include <boost/beast/http/field.hpp>

namespace http {

// CanonicalHeaderKey of f's name ("Content-Type", "Www-Authenticate"); empty for
// field::unknown, whose name must be canonicalized as it came.
std::string_view CanonicalFieldKey(boost::beast::http::field f);

}  // namespace http
