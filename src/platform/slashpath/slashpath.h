#pragma once
// "/"-separated paths (storage keys, import paths, URL paths): empty and "." parts vanish,
// ".." removes the part before it (and nothing at the root).

#include <initializer_list>
#include <string>
#include <string_view>

namespace slashpath {

// The shortest equivalent path; "" cleans to ".".
std::string Clean(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> parts);

}  // namespace slashpath
