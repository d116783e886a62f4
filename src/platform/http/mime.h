#pragma once
// Media types by file name extension, from a fixed table of common web types
// (the same answers on every host, whatever its /etc/mime.types says).

#include <string_view>

namespace http {

// The media type for an extension with its leading dot (".html"), compared
// without regard to case; "" when the table has none. Text types carry
// "; charset=utf-8".
std::string_view TypeByExtension(std::string_view ext);

// The extension of a slash-separated name: from its last "." after the last
// "/", or "" when there is none ("a/b.tar.gz" -> ".gz", "a.d/b" -> "").
std::string_view Ext(std::string_view name);

}  // namespace http
