#pragma once
// Result<T>: a value or an Error ("gives X and an error").

#include <cassert>
#include <optional>
#include <utility>

#include "platform/errors/error.h"

namespace errors {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }
  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace errors

using errors::Result;

// Returns early with the error of an Error-returning expression.
#define QUARN_RETURN_IF_ERROR(expr)        \
  do {                                     \
    if (::errors::Error _e = (expr); _e) { \
      return _e;                           \
    }                                      \
  } while (0)
