#pragma once
// Error values: a message, optional wrapped causes, an optional typed detail.
// An empty Error means success. Identity (for sentinels) is the shared state:
// copies of one Error are the same error; two New calls never are.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace errors {

// Typed payload that callers look for with As<T>() (HTTP status, syntax offset, ...).
struct Detail {
  virtual ~Detail() = default;
};

class Error {
 public:
  Error() = default;

  // True when this holds an error.
  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }

  // The full text, as Go's err.Error() prints it. Empty for no error.
  const std::string& Message() const;

  // Direct causes (several after Join or an Errorf with more than one %w).
  const std::vector<Error>& Unwrap() const;
  const Detail* GetDetail() const { return impl_ ? impl_->detail.get() : nullptr; }

  // Same error (identity), not same text.
  bool operator==(const Error& other) const { return impl_ == other.impl_; }

  // Errors are the rare way out of a call: building one is kept off the
  // callers' hot paths (their error branches go out of line).
  [[gnu::cold]] static Error Make(std::string message, std::vector<Error> wrapped = {},
                    std::shared_ptr<const Detail> detail = nullptr);
  // An error that lives until exit and whose copies count no references: a
  // sentinel returned on hot paths from every thread (an end of input) would
  // otherwise bounce its reference count between the cores.
  static Error MakeSentinel(std::string message);

 private:
  struct Impl {
    std::string message;
    std::vector<Error> wrapped;
    std::shared_ptr<const Detail> detail;
  };
  std::shared_ptr<const Impl> impl_;
};

[[gnu::cold]] Error New(std::string message);

// New for a sentinel kept in a static (see Error::MakeSentinel).
Error Sentinel(std::string message);

// An error with its own message that wraps cause (Is/As see through it).
[[gnu::cold]] Error Wrap(std::string message, Error cause);

// An error whose detail callers can find with As<T>().
template <typename T>
[[gnu::cold]] Error WithDetail(std::string message, T detail, std::vector<Error> wrapped = {}) {
  return Error::Make(std::move(message), std::move(wrapped),
                     std::make_shared<const T>(std::move(detail)));
}

// Joins non-empty errors with newlines; empty when all are empty.
Error Join(std::vector<Error> errs);

// Whether err or anything it wraps is target (by identity).
bool Is(const Error& err, const Error& target);

// The first detail of type T in err's tree, depth first; nullptr when none.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* d = dynamic_cast<const T*>(err.GetDetail())) return d;
  for (const Error& w : err.Unwrap()) {
    if (auto* d = As<T>(w)) return d;
  }
  return nullptr;
}

}  // namespace errors

using errors::Error;
