/*
 * Decides whether a header satisfies a set of criteria, and reads such criteria from configuration
 * tokens. Matching and value listing share one scan, which finds a field's values and passes them
 * to a callback; the callback's result decides whether the scan stops early. Matching then weighs
 * two separate facts, whether the field was present and whether a value was accepted, since
 * absence, presence and pattern criteria use them differently.
 */
#include "modules/quarnhttp/header_criteria.h"

#include "platform/http/token.h"
#include "platform/memory/same_bytes.h"
#include "quarn/replacer.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace quarnhttp {

namespace {

// A star counts only at either end; inside a pattern, as in "a*b", it is an ordinary character. An
// empty pattern matches only an empty value.
bool MatchPattern(std::string_view pattern, std::string_view value) {
  if (pattern == "*") return true;
  bool lead = pattern.size() >= 1 && pattern.front() == '*';
  bool trail = pattern.size() >= 1 && pattern.back() == '*';
  // "*json*" is cut to "json" and searched for anywhere in the value. "**" leaves an empty middle,
  // which is found in every value.
  if (lead && trail && pattern.size() >= 2) {
    return value.find(pattern.substr(1, pattern.size() - 2)) != std::string_view::npos;
  }
  if (lead) {
    const size_t n = pattern.size() - 1;
    // The size test comes first so the offset cannot wrap below zero: for "*.com" n is 4, and
    // "a.com" is compared from offset 1.
    return value.size() >= n && memory::SameBytes(value.data() + value.size() - n, pattern.data() + 1, n);
  }
  if (trail) {
    const size_t n = pattern.size() - 1;
    return value.size() >= n && memory::SameBytes(value.data(), pattern.data(), n);
  }
  return value.size() == pattern.size() && memory::SameBytes(value.data(), pattern.data(), pattern.size());
}

// Calls fn(value) for each value of one field (any case) until it gives true;
// tells whether the field is present at all and whether fn gave true.
struct FieldScan {
  bool present = false;
  bool matched = false;
};
template <class Fn>
FieldScan ScanField(const http::Header& header, std::string_view field, std::string_view host,
                    const std::vector<std::string>* codings, Fn&& fn) {
  FieldScan out;
  // A given host replaces whatever the header holds under this name; with an empty host the lookup
  // falls through to the header's own fields.
  if (!host.empty() && http::EqualFold(field, "Host")) {
    out.present = true;
    out.matched = fn(host);
    return out;
  }
  for (size_t i = 0; i < header.Size(); i++) {
    const http::Header::Field& f = header.At(i);
    // Most fields are written as the criteria name them: equal bytes are equal keys.
    if (f.key.size() != field.size()) continue;
    if (!memory::SameBytes(f.key.data(), field.data(), field.size()) && !http::CanonicalKeyEquals(f.key, field)) {
      continue;
    }
    out.present = true;
    // An entry flagged as having no values makes the field present but never matched.
    if (!f.no_values && fn(std::string_view(f.value))) {
      out.matched = true;
      return out;
    }
  }
  // The codings are consulted only after the header loop found no such field, so a stored one
  // takes precedence.
  if (!out.present && codings != nullptr && !codings->empty() && http::EqualFold(field, "Transfer-Encoding")) {
    out.present = true;
    for (const std::string& c : *codings) {
      if (fn(std::string_view(c))) {
        out.matched = true;
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string_view>> GetHeaderFieldVals(const http::Header& header, std::string_view field,
                                                                std::string_view host,
                                                                const std::vector<std::string>* transfer_codings) {
  std::vector<std::string_view> vals;
  // Returning false keeps the scan going through every value. The collected views borrow from the
  // header, host and codings, so these must outlive the result.
  FieldScan scan = ScanField(header, field, host, transfer_codings, [&](std::string_view v) {
    vals.push_back(v);
    return false;
  });
  if (!scan.present) return std::nullopt;
  return vals;
}

bool MatchHeaders(const http::Header& header, const HeaderCriteria& criteria, std::string_view host,
                  const std::vector<std::string>* transfer_codings, const quarn::Replacer* repl) {
  std::string buf;
  for (const auto& [name, patterns] : criteria) {
    const std::string_view field = name;
    const bool any_value = !patterns.has_value() || patterns->empty();
    FieldScan scan = ScanField(header, field, host, transfer_codings, [&](std::string_view v) {
      if (any_value) return true;  // presence decides
      for (const std::string& p : *patterns) {
        // The result may lie in buf, so it is matched before the next pattern is expanded.
        std::string_view pat = repl != nullptr ? repl->ReplaceAll(p, "", buf) : std::string_view(p);
        if (MatchPattern(pat, v)) return true;
      }
      return false;
    });
    if (!patterns.has_value()) {
      if (scan.present) return false;
      continue;
    }
    if (!scan.present) return false;
    // This precedes the matched test because a field present without values would fail there.
    if (patterns->empty()) continue;
    if (!scan.matched) return false;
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
      // A null left under this key by an earlier "!" line becomes a list here, so the later line
      // decides.
      if (!list.has_value()) list.emplace();
      list->push_back(d.Val());
    }
    if (d.NextBlock(0)) return d.Err("malformed header matcher: blocks are not supported");
  }
  return {};
}

}  // namespace quarnhttp
