/*
 * Decides whether a request fits a configured method list, query, set of header criteria or
 * protocol name. Configuration arrives as JSON or Quarnfile text and fills the same public field
 * either way; repeated Quarnfile lines add up, except for the protocol, where the last one wins.
 * Provisioning then prepares the method and header matchers, while the other two have no such
 * step. At request time the work is done in MatchWithError, or in MatchesProtocol for protocols,
 * and Match gives the same answer as a plain bool.
 */
#include "modules/quarnhttp/request_matchers.h"

#include <algorithm>

#include "modules/quarnhttp/request_state.h"
#include "platform/http/request.h"
#include "platform/memory/same_bytes.h"

namespace quarnhttp {

namespace {

// A "{" anywhere counts, even an unclosed one: the answer only decides whether the replacer is
// consulted.
bool HasPlaceholder(std::string_view s) { return s.find('{') != std::string_view::npos; }

}  // namespace

// ---- method ----

Error MatchMethod::UnmarshalJSON(std::string_view raw) { return json::Unmarshal(raw, Methods); }
Error MatchMethod::MarshalJSON(std::string& out) const { return json::Marshal(Methods, out); }

quarn::ModuleInfo MatchMethod::QuarnModule() const {
  return {"http.matchers.method", [] { return std::make_shared<MatchMethod>(); }};
}

// Changes ASCII letters only, in place: "Post" becomes "POST" and other bytes stay. Matching
// compares letter case exactly, so a list that skips this step keeps "get", which does not match a
// "GET" request.
Error MatchMethod::Provision(quarn::Context) {
  for (std::string& m : Methods) {
    for (char& c : m) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return {};
}

Result<bool> MatchMethod::MatchWithError(http::Request& r) {
  // Method names are a few bytes: compared in place, lengths first.
  const std::string_view method = r.method;
  // One equal entry is enough; an empty list matches no request.
  for (const std::string& m : Methods) {
    if (m.size() == method.size() && memory::SameBytes(m.data(), method.data(), method.size())) return true;
  }
  return false;
}

// The result can be dereferenced unchecked because MatchWithError returns just true or false here,
// never an error.
bool MatchMethod::Match(http::Request& r) { return *MatchWithError(r); }

Error MatchMethod::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  // Each pass takes one line of the matcher, so "method GET POST" followed by "method PUT" leaves
  // three methods in the list.
  while (d.Next()) {
    for (std::string& m : d.RemainingArgs()) Methods.push_back(std::move(m));
    if (d.NextBlock(0)) return d.Err("malformed method matcher: blocks are not supported");
  }
  return {};
}

// ---- query ----

namespace {

struct QueryPair {
  std::string key, value;
};

// Pairs separated by "&", each cut at its first "="; false when a pair holds ";" or a
// bad escape (the pairs that did parse are kept).
bool ParseQuery(std::string_view q, std::vector<QueryPair>& out) {
  bool ok = true;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Moved past the pair before any check, so that each "continue" below goes on to the next pair
    // instead of looping on this one.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Looked for before unescaping, so an escaped "%3B" does not fail the pair. For "a=1;b&c=2"
    // the first pair is dropped, c=2 is kept and the result is false.
    if (pair.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    // Empty pairs are no failure: "&" alone gives no pairs and true.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // A pair without "=" has an empty value; "a=x=y" has the value "x=y".
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = http::QueryUnescape(k);
    // A key that fails to decode passes its error on to the value, which is then not decoded.
    auto value = key.ok() ? http::QueryUnescape(v) : Result<std::string>(key.error());
    if (!key.ok() || !value.ok()) {
      ok = false;
      continue;
    }
    out.push_back({*std::move(key), *std::move(value)});
  }
  return ok;
}

}  // namespace

Error MatchQuery::UnmarshalJSON(std::string_view raw) { return json::Unmarshal(raw, Params); }
Error MatchQuery::MarshalJSON(std::string& out) const { return json::Marshal(Params, out); }

quarn::ModuleInfo MatchQuery::QuarnModule() const {
  return {"http.matchers.query", [] { return std::make_shared<MatchQuery>(); }};
}

// All configured names must hold, each through at least one of its accepted values.
Result<bool> MatchQuery::MatchWithError(http::Request& r) {
  std::vector<QueryPair> pairs;
  const bool parsed = ParseQuery(r.url.raw_query, pairs);
  // Tested before the parse result: an empty matcher looks only at the pairs that were kept, so it
  // accepts "a=1;b" but not "a=1;b&c=2".
  if (Params.empty()) return pairs.empty();
  // One bad pair fails the match even when the wanted one is there, as in "a=%zz&a=1" for a=1.
  if (!parsed) return false;
  // The replacer (made on first use) only for names and values with placeholders.
  const quarn::Replacer* repl = nullptr;
  // Two buffers, because key may still point into kbuf while vbuf is rewritten for each accepted
  // value.
  std::string kbuf, vbuf;
  auto expand = [&](const std::string& s, std::string& buf) -> std::string_view {
    if (!HasPlaceholder(s)) return s;
    if (repl == nullptr) repl = &GetReplacer(r);
    return repl->ReplaceAll(s, "", buf);
  };
  for (const auto& [name, accepted] : Params) {
    std::string_view key = expand(name, kbuf);
    // Both flags start afresh for each name. A name with an empty list of accepted values can be
    // present but never holds, so it fails the match.
    bool present = false, holds = false;
    for (const QueryPair& p : pairs) {
      if (p.key != key) continue;
      present = true;
      for (const std::string& a : accepted) {
        std::string_view want = expand(a, vbuf);
        // Compared after expansion, so a placeholder that yields "*" accepts any value too.
        // Otherwise the whole value must be equal: "x*" is no wildcard here.
        if (want == "*" || want == p.value) {
          holds = true;
          break;
        }
      }
      if (holds) break;
    }
    if (!present || !holds) return false;
  }
  return true;
}

bool MatchQuery::Match(http::Request& r) { return *MatchWithError(r); }

Error MatchQuery::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  while (d.Next()) {
    for (const std::string& arg : d.RemainingArgs()) {
      if (arg.empty()) continue;
      size_t eq = arg.find('=');
      if (eq == std::string::npos) {
        return d.Errf("malformed query matcher token: %s; must be in param=val format", arg);
      }
      // Cut at the first "=": "c=x=y" accepts "x=y" for c, and "b=" accepts the empty value. A
      // repeated name gains another accepted value.
      Params[arg.substr(0, eq)].push_back(arg.substr(eq + 1));
    }
    if (d.NextBlock(0)) return d.Err("malformed query matcher: blocks are not supported");
  }
  return {};
}

// ---- header ----

Error MatchHeader::UnmarshalJSON(std::string_view raw) { return json::Unmarshal(raw, Criteria); }
Error MatchHeader::MarshalJSON(std::string& out) const { return json::Marshal(Criteria, out); }

quarn::ModuleInfo MatchHeader::QuarnModule() const {
  return {"http.matchers.header", [] { return std::make_shared<MatchHeader>(); }};
}

bool MatchHeader::Placeholders() const {
  // Looks at the values only, not at field names; a null criterion has no values and is passed
  // over.
  for (const auto& [field, patterns] : Criteria) {
    if (patterns && std::any_of(patterns->begin(), patterns->end(), HasPlaceholder)) return true;
  }
  return false;
}

// The answer is not refreshed later: if Criteria gains its first placeholder after this, matching
// still runs without a replacer until the matcher is provisioned again.
Error MatchHeader::Provision(quarn::Context) {
  patterns_ = Placeholders() ? Patterns::kPlaceholders : Patterns::kPlain;
  return {};
}

Result<bool> MatchHeader::MatchWithError(http::Request& r) {
  const bool placeholders =
      patterns_ == Patterns::kUnknown ? Placeholders() : patterns_ == Patterns::kPlaceholders;
  // The replacer (made on first use) only when a pattern needs it.
  const quarn::Replacer* repl = placeholders ? &GetReplacer(r) : nullptr;
  // The host and the transfer codings are passed beside the header map because the request holds
  // them in fields of their own.
  return MatchHeaders(r.header, Criteria, r.host, &r.transfer_encoding, repl);
}

bool MatchHeader::Match(http::Request& r) { return *MatchWithError(r); }

Error MatchHeader::UnmarshalQuarnfile(quarnfile::Dispenser& d) { return UnmarshalHeaderCriteria(d, Criteria); }

// ---- protocol ----

bool MatchesProtocol(std::string_view protocol, const http::Request& r) {
  // Names are compared with letter case, and "grpc" tests only the start of the content type, so
  // "application/grpc+proto" passes whatever the HTTP version.
  if (protocol == "grpc") {
    std::string_view ct = r.header.Get("Content-Type");
    return ct.starts_with("application/grpc");
  }
  // These two look at TLS alone: an HTTP/2 request over TLS is "https" and also "http/2".
  if (protocol == "https") return r.tls != nullptr;
  if (protocol == "http") return r.tls == nullptr;
  if (protocol == "http/1.0") return r.proto_major == 1 && r.proto_minor == 0;
  // Later major versions count as well, so HTTP/2 satisfies both "http/1.0+" and "http/1.1+".
  if (protocol == "http/1.0+") return r.ProtoAtLeast(1, 0);
  if (protocol == "http/1.1") return r.proto_major == 1 && r.proto_minor == 1;
  if (protocol == "http/1.1+") return r.ProtoAtLeast(1, 1);
  if (protocol == "http/2") return r.proto_major == 2;
  if (protocol == "http/2+") return r.proto_major >= 2;
  if (protocol == "http/3") return r.proto_major == 3;
  if (protocol == "http/3+") return r.proto_major >= 3;
  // An unknown name, such as "spdy" or "HTTP", is not an error; it simply matches nothing.
  return false;
}

Error MatchProtocol::UnmarshalJSON(std::string_view raw) { return json::Unmarshal(raw, Protocol); }
Error MatchProtocol::MarshalJSON(std::string& out) const { return json::Marshal(Protocol, out); }

quarn::ModuleInfo MatchProtocol::QuarnModule() const {
  return {"http.matchers.protocol", [] { return std::make_shared<MatchProtocol>(); }};
}

Result<bool> MatchProtocol::MatchWithError(http::Request& r) { return MatchesProtocol(Protocol, r); }

bool MatchProtocol::Match(http::Request& r) { return MatchesProtocol(Protocol, r); }

Error MatchProtocol::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  while (d.Next()) {
    std::vector<std::string> args = d.RemainingArgs();
    if (args.size() != 1) return d.Err("expected exactly one protocol");
    // Assigned, not appended: "protocol http" followed by "protocol https" leaves "https".
    Protocol = std::move(args[0]);
  }
  return {};
}

}  // namespace quarnhttp
