#pragma once
// ExtraLogFields: fields that handlers add to one request's access-log entry
// (log_append, tracing, the request ID). Owned copies: the fields stay valid after
// whatever they were made from is gone. Belongs to one request; no lock.

#include <span>
#include <string_view>
#include <vector>

#include "platform/logger/field.h"

namespace quarnhttp {

class ExtraLogFields {
 public:
  // Appends f (an earlier field with the same key stays).
  void Add(const logger::Field& f);
  // Replaces the fields with f's key by f (appends when there is none).
  void Set(const logger::Field& f);
  // Views into the stored fields, valid until the next Add, Set or Clear.
  std::span<const logger::Field> Fields() const { return view_; }
  bool Empty() const { return view_.empty(); }
  void Clear();

 private:
  void Rebuild();
  std::vector<logger::StoredFields> stored_;
  std::vector<logger::Field> view_;
};

}  // namespace quarnhttp
