#pragma once
// Errorf: a formatted error; arguments used with %w are wrapped (Is/As see them).

#include "platform/errors/error.h"
#include "platform/text/format.h"

namespace errors {

// Cold and out of line, like Error::Make: the formatting stays off the hot paths.
template <typename... A>
[[gnu::cold, gnu::noinline]] Error Errorf(std::string_view fmt, const A&... args) {
  std::string message;
  std::vector<std::size_t> wrapped_at;
  std::vector<Error> wrapped;
  if constexpr (sizeof...(A) > 0) {
    const text::detail::Arg list[] = {text::detail::MakeArg(args)...};
    text::detail::FormatInto(message, fmt, list, sizeof...(A), &wrapped_at);
    for (std::size_t i : wrapped_at) {
      const auto& e = *static_cast<const Error*>(list[i].error_ptr);
      if (e) wrapped.push_back(e);
    }
  } else {
    text::detail::FormatInto(message, fmt, nullptr, 0);
  }
  return Error::Make(std::move(message), std::move(wrapped));
}

}  // namespace errors

using errors::Errorf;
