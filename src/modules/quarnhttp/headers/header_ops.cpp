#include <re2/re2.h>

#include <algorithm>

#include "modules/quarnhttp/headers/headers.h"
#include "modules/quarnhttp/request_state.h"
#include "platform/errors/errorf.h"
#include "platform/text/regexp_template.h"

namespace headers {

// What provisioning works out once so that applying allocates little and scans no
// fixed text for placeholders: delete entries lower-cased, the canonical names of
// "add", "set" and "replace" (in the maps' order), and which texts need the replacer.
struct HeaderOps::Prepared {
  struct Entry {
    std::string text;  // lower-cased (delete) or canonical (replace) when fixed
    bool ph = false;
  };
  // A field of "add" or "set": its canonical name when the name is a fixed token.
  struct Field {
    std::string canonical;
    bool fixed_name = false;    // canonical holds the name
    bool fixed_values = false;  // no value holds a placeholder
  };
  std::vector<Entry> del;
  std::vector<Entry> replace;  // one per field of Replace, in map order
  std::vector<Field> add, set;  // one per field of Add and Set, in map order
  bool clear = false;          // a fixed "*" in delete
  bool needs_replacer = false;

  bool Fits(const HeaderOps& ops) const {
    return del.size() == ops.Delete.size() && replace.size() == ops.Replace.size() && add.size() == ops.Add.size() &&
           set.size() == ops.Set.size();
  }
};

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != lower[i]) return false;
  }
  return true;
}

// Whether name, compared lower-cased, contains / starts / ends with pattern (lower case).
bool ContainsFold(std::string_view name, std::string_view pattern) {
  if (pattern.empty()) return true;
  if (pattern.size() > name.size()) return false;
  for (size_t i = 0; i + pattern.size() <= name.size(); i++) {
    if (EqualFoldASCII(name.substr(i, pattern.size()), pattern)) return true;
  }
  return false;
}
bool HasPrefixFold(std::string_view name, std::string_view pattern) {
  return name.size() >= pattern.size() && EqualFoldASCII(name.substr(0, pattern.size()), pattern);
}
bool HasSuffixFold(std::string_view name, std::string_view pattern) {
  return name.size() >= pattern.size() && EqualFoldASCII(name.substr(name.size() - pattern.size()), pattern);
}

// Expands s when it may hold a placeholder; s itself otherwise.
std::string_view Expand(std::string_view s, const quarn::Replacer& repl, std::string& buf) {
  return repl.ReplaceKnown(s, "", buf);
}

// entry is lower-cased, or already canonical when it is a plain name and canonical is set.
void DeleteEntry(http::Header& h, std::string_view entry, bool canonical) {
  if (entry == "*") return;  // cleared before the other steps
  bool lead = entry.starts_with('*');
  bool trail = entry.size() > 1 && entry.ends_with('*');
  if (lead && trail) {
    std::string_view mid = entry.substr(1, entry.size() - 2);
    h.DeleteIf([&](std::string_view k) { return ContainsFold(k, mid); });
  } else if (lead) {
    std::string_view suffix = entry.substr(1);
    h.DeleteIf([&](std::string_view k) { return HasSuffixFold(k, suffix); });
  } else if (trail) {
    std::string_view prefix = entry.substr(0, entry.size() - 1);
    h.DeleteIf([&](std::string_view k) { return HasPrefixFold(k, prefix); });
  } else if (canonical) {
    h.DeleteIf([&](std::string_view k) { return k == entry; });
  } else {
    std::string canon = http::CanonicalHeaderKey(entry);
    h.DeleteIf([&](std::string_view k) { return k == canon; });
  }
}

std::shared_ptr<const HeaderOps::Prepared> Prepare(const HeaderOps& ops) {
  auto p = std::make_shared<HeaderOps::Prepared>();
  for (const auto& d : ops.Delete) {
    HeaderOps::Prepared::Entry e;
    e.ph = hasPlaceholder(d);
    if (!e.ph) {
      e.text = ToLower(d);
      if (e.text == "*") p->clear = true;
      // A plain name is compared with the stored (canonical) names as it is.
      if (!e.text.starts_with('*') && !e.text.ends_with('*')) e.text = http::CanonicalHeaderKey(e.text);
    } else {
      p->needs_replacer = true;
    }
    p->del.push_back(std::move(e));
  }
  for (const auto& [name, reps] : ops.Replace) {
    HeaderOps::Prepared::Entry e;
    e.ph = hasPlaceholder(name);
    if (!e.ph) e.text = http::CanonicalHeaderKey(name);
    if (e.ph) p->needs_replacer = true;
    for (const auto& r : reps) {
      if (hasPlaceholder(r.Search) || hasPlaceholder(r.SearchRegexp) || hasPlaceholder(r.Replace)) {
        p->needs_replacer = true;
      }
    }
    p->replace.push_back(std::move(e));
  }
  for (const auto* m : {&ops.Add, &ops.Set}) {
    auto& fields = m == &ops.Add ? p->add : p->set;
    for (const auto& [name, values] : *m) {
      HeaderOps::Prepared::Field f;
      // A name or value with any brace goes through the replacer, which also drops
      // escaping backslashes.
      const bool name_braces = name.find_first_of("{}") != std::string::npos;
      if (hasPlaceholder(name)) p->needs_replacer = true;
      if (!name_braces) {
        f.canonical = name;
        f.fixed_name = http::CanonicalizeInPlace(f.canonical);
      }
      f.fixed_values = true;
      for (const auto& v : values) {
        if (hasPlaceholder(v)) p->needs_replacer = true;
        if (v.find_first_of("{}") != std::string::npos) f.fixed_values = false;
      }
      fields.push_back(std::move(f));
    }
  }
  return p;
}

}  // namespace

bool hasPlaceholder(std::string_view s) {
  size_t open = s.find('{');
  if (open == std::string_view::npos) return false;
  size_t close = s.find('}', open);
  return close != std::string_view::npos && close > open + 1;
}

const quarn::Replacer& NoPlaceholders() {
  static const std::shared_ptr<quarn::Replacer> r = quarn::NewEmptyReplacer();
  return *r;
}

Error HeaderOps::Provision(quarn::Context) {
  if (!Set.empty()) {
    // std::map keeps the names in byte order, so names differing only in case merge
    // with the values of the one that sorts first in front.
    std::map<std::string, std::vector<std::string>> merged;
    for (auto& [name, values] : Set) {
      auto& dst = merged[http::CanonicalHeaderKey(name)];
      dst.insert(dst.end(), values.begin(), values.end());
    }
    Set = std::move(merged);
  }
  for (auto& [field, reps] : Replace) {
    for (size_t i = 0; i < reps.size(); i++) {
      Replacement& r = reps[i];
      r.re.reset();
      if (r.SearchRegexp.empty() || hasPlaceholder(r.SearchRegexp)) continue;
      Result<std::shared_ptr<const re2::RE2>> re = text::CompileRegexp(r.SearchRegexp);
      if (!re.ok()) return Errorf("replacement %d for header field '%s': %v", i, field, re.error());
      r.re = *re;
    }
  }
  prepared_ = Prepare(*this);
  return {};
}

Error HeaderOps::validate() const {
  for (const auto& [field, reps] : Replace) {
    for (const auto& r : reps) {
      if (!r.Search.empty() && !r.SearchRegexp.empty()) {
        return Errorf("cannot specify both a substring search and a regular expression search for field '%s'", field);
      }
    }
  }
  return {};
}

bool HeaderOps::NeedsReplacer() const {
  if (prepared_) return prepared_->needs_replacer;
  return Prepare(*this)->needs_replacer;
}

void HeaderOps::ApplyTo(http::Header& h, const quarn::Replacer& repl) const {
  std::shared_ptr<const Prepared> local;
  const Prepared* p = prepared_.get();
  if (p == nullptr || !p->Fits(*this)) {
    local = Prepare(*this);
    p = local.get();
  }
  std::string buf, buf2;

  // 1. Clear.
  bool clear = p->clear;
  for (size_t i = 0; i < Delete.size() && !clear; i++) {
    if (p->del[i].ph && Expand(Delete[i], repl, buf) == "*") clear = true;
  }
  if (clear) h.Clear();

  // 2. Add.
  size_t field = 0;
  for (const auto& [name, values] : Add) {
    const Prepared::Field& pf = p->add[field++];
    if (pf.fixed_name && pf.fixed_values) {
      for (const auto& v : values) h.AddCanonical(pf.canonical, v);
      continue;
    }
    std::string_view key = Expand(name, repl, buf);
    for (const auto& v : values) h.Add(key, Expand(v, repl, buf2));
  }

  // 3. Set.
  field = 0;
  for (const auto& [name, values] : Set) {
    const Prepared::Field& pf = p->set[field++];
    if (pf.fixed_name && pf.fixed_values && values.size() == 1) {
      h.SetCanonical(pf.canonical, values[0]);
      continue;
    }
    std::string_view key = Expand(name, repl, buf);
    if (values.size() > 1 && EqualFoldASCII(key, "set-cookie")) {
      h.Del(key);
      for (const auto& v : values) h.Add(key, Expand(v, repl, buf2));
      continue;
    }
    if (values.size() == 1) {
      h.Set(key, Expand(values[0], repl, buf2));
      continue;
    }
    std::string joined;
    for (size_t i = 0; i < values.size(); i++) {
      if (i > 0) joined += ',';
      joined += Expand(values[i], repl, buf2);
    }
    h.Set(key, joined);
  }

  // 4. Delete.
  for (size_t i = 0; i < Delete.size(); i++) {
    if (!p->del[i].ph) {
      DeleteEntry(h, p->del[i].text, true);
    } else {
      DeleteEntry(h, ToLower(Expand(Delete[i], repl, buf)), false);
    }
  }

  // 5. Replace.
  size_t idx = 0;
  for (const auto& [name, reps] : Replace) {
    const Prepared::Entry& pe = p->replace[idx++];
    std::string canon = pe.ph ? http::CanonicalHeaderKey(Expand(name, repl, buf)) : std::string();
    std::string_view field = pe.ph ? std::string_view(canon) : std::string_view(pe.text);
    bool all = field == "*";
    for (const auto& r : reps) {
      std::string search(Expand(r.Search, repl, buf));
      std::string replace(Expand(r.Replace, repl, buf2));
      std::shared_ptr<const re2::RE2> re = r.re;
      if (!re && !r.SearchRegexp.empty()) {
        // An expression with placeholders is compiled for this request; one that does
        // not compile changes nothing.
        Result<std::shared_ptr<const re2::RE2>> c = text::CompileRegexp(Expand(r.SearchRegexp, repl, buf));
        if (!c.ok()) continue;
        re = *c;
      }
      for (size_t i = 0; i < h.Size(); i++) {
        if (h.IsMarker(i) || (!all && h.At(i).key != field)) continue;
        std::string& value = h.MutableValue(i);
        if (re) {
          value = text::RegexpReplaceAll(*re, value, replace);
        } else {
          value = text::ReplaceSubstrings(value, search, replace);
        }
      }
    }
  }
}

void HeaderOps::ApplyToRequest(http::Request& r) const {
  if (!NeedsReplacer()) return ApplyToRequest(r, NoPlaceholders());
  ApplyToRequest(r, quarnhttp::GetReplacer(r));
}

void HeaderOps::ApplyToRequest(http::Request& r, const quarn::Replacer& repl) const {
  // The host travels apart from the header map; it is shown to the operations as the
  // last "Host" value and read back from there.
  std::vector<std::string> saved = r.header.Values("Host");
  bool had_host = r.header.Has("Host");
  r.header.AddCanonical("Host", r.host);
  ApplyTo(r.header, repl);
  std::string host;
  for (size_t i = 0; i < r.header.Size(); i++) {
    if (!r.header.IsMarker(i) && r.header.At(i).key == "Host") host = r.header.At(i).value;
  }
  r.host = std::move(host);
  r.header.Del("Host");
  if (had_host) {
    if (saved.empty()) {
      r.header.SetEmpty("Host");
    } else {
      for (const auto& v : saved) r.header.AddCanonical("Host", v);
    }
  }
}

Error applyHeaderOp(HeaderOps& ops, RespHeaderOps* resp, std::string_view field, std::string_view value,
                    const std::optional<std::string>& replacement) {
  if (field.starts_with('+')) {
    ops.Add[http::CanonicalHeaderKey(field.substr(1))].emplace_back(value);
    return {};
  }
  if (field.starts_with('-')) {
    ops.Delete.emplace_back(field.substr(1));
    if (resp) resp->Deferred = true;
    return {};
  }
  if (field.starts_with('?')) {
    if (!resp) {
      return Errorf(
          "%v: the default header modifier ('?') can only be used on response headers; for conditional manipulation "
          "of request headers, use matchers",
          field);
    }
    std::string name(field.substr(1));
    if (!resp->Require) resp->Require.emplace();
    resp->Require->Headers[name] = std::nullopt;
    resp->Ops.Set[http::CanonicalHeaderKey(name)] = {std::string(value)};
    return {};
  }
  if (replacement) {
    size_t start = field.find_first_not_of("+-?>");
    std::string name(start == std::string_view::npos ? std::string_view() : field.substr(start));
    ops.Replace[name].push_back(Replacement{std::string(value), "", *replacement, nullptr});
    if (field.starts_with('>') && resp) resp->Deferred = true;
    return {};
  }
  if (field.starts_with('>')) {
    ops.Set[http::CanonicalHeaderKey(field.substr(1))] = {std::string(value)};
    if (resp) resp->Deferred = true;
    return {};
  }
  ops.Set[http::CanonicalHeaderKey(field)] = {std::string(value)};
  return {};
}

}  // namespace headers
