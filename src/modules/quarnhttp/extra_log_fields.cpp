/*
 * Keeps owned copies in stored_ and flattens them into view_ again after each addition; Set erases
 * entries whose first key matches and then appends, so a replaced field moves to the end.
 */
#include "modules/quarnhttp/extra_log_fields.h"

namespace quarnhttp {

void ExtraLogFields::Add(const logger::Field& f) {
  stored_.emplace_back(std::span<const logger::Field>(&f, 1));
  Rebuild();
}

void ExtraLogFields::Set(const logger::Field& f) {
  std::erase_if(stored_, [&](const logger::StoredFields& s) {
    return !s.Fields().empty() && s.Fields()[0].key == f.key;
  });
  Add(f);
}

void ExtraLogFields::Clear() {
  stored_.clear();
  view_.clear();
}

void ExtraLogFields::Rebuild() {
  view_.clear();
  for (const auto& s : stored_) view_.insert(view_.end(), s.Fields().begin(), s.Fields().end());
}

}  // namespace quarnhttp
