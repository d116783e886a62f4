/*
 * Builds error values and searches the trees they form. New, Wrap and Sentinel end in Make or
 * MakeSentinel, which fill a const shared state once; an Error is only a pointer to it. Is
 * compares those pointers, going down through the wrapped causes, so equal text alone never makes
 * two errors match.
 */
#include "platform/errors/error.h"

namespace errors {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }

const std::vector<Error>& Error::Unwrap() const { return impl_ ? impl_->wrapped : kNoCauses; }

Error Error::Make(std::string message, std::vector<Error> wrapped,
                  std::shared_ptr<const Detail> detail) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), std::move(wrapped), std::move(detail)});
  return e;
}

Error Error::MakeSentinel(std::string message) {
  Error e;
  const Impl* impl = new Impl{std::move(message), {}, nullptr};  // lives until exit
  // Aliasing an empty owner: the pointer without a count to keep.
  e.impl_ = std::shared_ptr<const Impl>(std::shared_ptr<const Impl>(), impl);
  return e;
}

Error New(std::string message) { return Error::Make(std::move(message)); }

Error Sentinel(std::string message) { return Error::MakeSentinel(std::move(message)); }

Error Wrap(std::string message, Error cause) {
  std::vector<Error> wrapped;
  // An empty cause is dropped, so wrapping success still gives an error, one without causes.
  if (cause) wrapped.push_back(std::move(cause));
  return Error::Make(std::move(message), std::move(wrapped));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::string message;
  for (auto& e : errs) {
    if (!e) continue;
    if (!kept.empty()) message += '\n';
    message += e.Message();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  // A lone error comes back as itself, not rewrapped, so its identity and detail survive.
  if (kept.size() == 1) return kept.front();
  return Error::Make(std::move(message), std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // An empty Error matches only another empty one.
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  for (const Error& w : err.Unwrap()) {
    if (Is(w, target)) return true;
  }
  return false;
}

}  // namespace errors
