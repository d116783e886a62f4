#pragma once
// The engine's built-in functions (and, or, not, len, index, slice, print, printf,
// println, html, js, urlquery, eq, ne, lt, le, gt, ge, call).

#include "platform/template/value.h"

namespace tmpl {

const FuncMap& Builtins();

// fmt.Sprint of the values: a space between two operands when neither is a string.
std::string Sprint(std::span<const Value> args);
// fmt.Sprintf with the values as arguments.
std::string Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace tmpl
