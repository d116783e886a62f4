#include "modules/quarnhttp/header_criteria.h"

#include "quarn/replacer.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace quarnhttp {

namespace {

bool MatchPattern(std::string_view pattern, std::string_view value) {
  if (pattern == "*") return true;
  bool lead = pattern.size() >= 1 && pattern.front() == '*';
  bool trail = pattern.size() >= 1 && pattern.back() == '*';
  if (lead && trail && pattern.size() >= 2) {
    return value.find(pattern.substr(1, pattern.size() - 2)) != std::string_view::npos;
  }
  if (lead) return value.ends_with(pattern.substr(1));
  if (trail) return value.starts_with(pattern.substr(0, pattern.size() - 1));
  return value == pattern;
}

// The values of one field (canonical name); nullopt when the field is absent.
std::optional<std::vector<std::string_view>> FieldValues(const http::Header& header, const std::string& field,
                                                         std::string_view host,
                                                         const std::vector<std::string>* codings) {
  std::vector<std::string_view> vals;
  if (field == "Host" && !host.empty()) {
    vals.push_back(host);
    return vals;
  }
  bool present = false;
  for (size_t i = 0; i < header.Size(); i++) {
    const http::Header::Field& f = header.At(i);
    if (f.key != field) continue;
    present = true;
    if (!f.no_values) vals.push_back(f.value);
  }
  if (!present && field == "Transfer-Encoding" && codings != nullptr && !codings->empty()) {
    for (const std::string& c : *codings) vals.push_back(c);
    return vals;
  }
  if (!present) return std::nullopt;
  return vals;
}

}  // namespace

std::optional<std::vector<std::string_view>> GetHeaderFieldVals(const http::Header& header, std::string_view field,
                                                                std::string_view host,
                                                                const std::vector<std::string>* transfer_codings) {
  return FieldValues(header, http::CanonicalHeaderKey(field), host, transfer_codings);
}

bool MatchHeaders(const http::Header& header, const HeaderCriteria& criteria, std::string_view host,
                  const std::vector<std::string>* transfer_codings, const quarn::Replacer* repl) {
  std::string buf;
  for (const auto& [name, patterns] : criteria) {
    std::optional<std::vector<std::string_view>> vals =
        FieldValues(header, http::CanonicalHeaderKey(name), host, transfer_codings);
    if (!patterns.has_value()) {
      if (vals.has_value()) return false;
      continue;
    }
    if (!vals.has_value()) return false;
    if (patterns->empty()) continue;
    bool matched = false;
    for (std::string_view v : *vals) {
      for (const std::string& p : *patterns) {
        std::string_view pat = repl != nullptr ? repl->ReplaceAll(p, "", buf) : std::string_view(p);
        if (MatchPattern(pat, v)) {
          matched = true;
          break;
        }
      }
      if (matched) break;
    }
    if (!matched) return false;
  }
  return true;
}

Error UnmarshalHeaderCriteria(quarnfile::Dispenser& d, HeaderCriteria& criteria) {
  while (d.Next()) {
    std::string field;
    if (!d.Args({&field})) return d.Err("malformed header matcher: expected field");
    if (field.starts_with("!")) {
      if (field.size() == 1) return d.Err("malformed header matcher: must have field name following ! character");
      // Kept as written: the absence test canonicalizes when it looks the field up.
      criteria[field.substr(1)] = std::nullopt;
      if (d.NextArg()) return d.Err("malformed header matcher: null matching headers cannot have a field value");
    } else {
      if (!d.NextArg()) return d.Err("malformed header matcher: expected both field and value");
      // Lines with the same field add alternatives.
      auto& list = criteria[http::CanonicalHeaderKey(field)];
      if (!list.has_value()) list.emplace();
      list->push_back(d.Val());
    }
    if (d.NextBlock(0)) return d.Err("malformed header matcher: blocks are not supported");
  }
  return {};
}

}  // namespace quarnhttp
