/*
 * Judges a request's conditional headers against the validators of the current representation.
 * Each header is reduced to a Cond, and kNone passes the decision on to the next header in
 * precedence. Tag lists run through AnyETag, which cuts tags off with ScanETag and leaves the
 * comparison to its caller; dates run through ModifiedSince. The functions keep no state, and
 * scanned tags are views into the header text, so that text must outlive them.
 */
#include "platform/http/conditional.h"

#include "platform/http/date.h"

namespace http {

namespace {

// Three-valued: a header that is absent (or must be ignored) decides nothing.
enum class Cond { kNone, kTrue, kFalse };

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Walks a list of entity tags: "*" or a tag for which match holds gives true.
template <typename Match>
Cond AnyETag(std::string_view list, Match match) {
  // Only an empty value decides nothing: ", ," holds no tag either but ends as kFalse, so as
  // If-Match it fails the request.
  if (list.empty()) return Cond::kNone;
  while (true) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t')) list.remove_prefix(1);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return Cond::kTrue;
    std::string_view tag = ScanETag(list, &list);
    // After a failed scan list has not moved on, so going round again would never end.
    if (tag.empty()) break;
    if (match(tag)) return Cond::kTrue;
  }
  return Cond::kFalse;
}

// Compares an HTTP-date header with the modification time in whole seconds:
// kTrue when modified since, kFalse when not. Absent, unparsable or unknown: kNone.
Cond ModifiedSince(std::string_view value, const timeutil::Time& mod) {
  if (value.empty() || IsUnsetDate(mod)) return Cond::kNone;
  Result<timeutil::Time> t = ParseHTTPDate(value);
  if (!t.ok()) return Cond::kNone;
  // HTTP dates carry no fraction: a file changed at 1000000000.5 counts as unmodified since
  // 1000000000.
  return mod.Unix() > t->Unix() ? Cond::kTrue : Cond::kFalse;
}

Cond IfMatch(const Request& r, const Validators& v) {
  return AnyETag(r.header.Get("If-Match"), [&](std::string_view t) { return ETagStrongMatch(t, v.etag); });
}

Cond IfUnmodifiedSince(const Request& r, const Validators& v) {
  Cond modified = ModifiedSince(r.header.Get("If-Unmodified-Since"), v.last_modified);
  if (modified == Cond::kNone) return Cond::kNone;
  return modified == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

// True when none of the listed tags matches.
Cond IfNoneMatch(const Request& r, const Validators& v) {
  Cond any = AnyETag(r.header.Get("If-None-Match"), [&](std::string_view t) { return ETagWeakMatch(t, v.etag); });
  if (any == Cond::kNone) return Cond::kNone;
  return any == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

}  // namespace

std::string_view ScanETag(std::string_view s, std::string_view* rest) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  // start is 2 only when s has those two characters, so the subtraction cannot wrap.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      if (rest) *rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    // etagc: %x21 / %x23-7E / obs-text
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool ETagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  // Two missing tags are equal but must not match.
  return !a.empty() && a == b;
}

Precondition EvaluatePreconditions(const Request& r, const Validators& v) {
  Cond c = IfMatch(r, v);
  if (c == Cond::kNone) c = IfUnmodifiedSince(r, v);
  if (c == Cond::kFalse) return Precondition::kFailed;
  switch (IfNoneMatch(r, v)) {
    case Cond::kFalse:
      return IsGetOrHead(r) ? Precondition::kNotModified : Precondition::kFailed;
    case Cond::kNone:
      // Reached only when If-None-Match decided nothing; a tag list that fails to match makes the
      // date irrelevant.
      if (IsGetOrHead(r) && ModifiedSince(r.header.Get("If-Modified-Since"), v.last_modified) == Cond::kFalse) {
        return Precondition::kNotModified;
      }
      break;
    case Cond::kTrue:
      break;
  }
  return Precondition::kProceed;
}

bool IfRangeMatches(const Request& r, const Validators& v) {
  std::string_view ir = r.header.Get("If-Range");
  if (ir.empty()) return true;
  std::string_view tag = ScanETag(ir);
  if (!tag.empty()) return ETagStrongMatch(tag, v.etag);
  if (IsUnsetDate(v.last_modified)) return false;
  Result<timeutil::Time> t = ParseHTTPDate(ir);
  // Equality, not order: a date later than the modification time also refuses the range.
  return t.ok() && t->Unix() == v.last_modified.Unix();
}

}  // namespace http
