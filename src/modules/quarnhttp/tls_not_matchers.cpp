// GCC 12 reports a false out-of-bounds copy in the JSON field decoder once it inlines
// all of a record whose only field is an optional boolean.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include "modules/quarnhttp/tls_not_matchers.h"

#include "platform/errors/errorf.h"
#include "platform/tls/tls.h"

namespace quarnhttp {

// ---- tls ----

quarn::ModuleInfo MatchTLS::QuarnModule() const {
  return {"http.matchers.tls", [] { return std::make_shared<MatchTLS>(); }};
}

// A request without TLS never matches, not even when HandshakeComplete is false, so "early_data"
// does not pick up plain HTTP. With it set to false, a finished handshake compares true == false
// and is refused.
Result<bool> MatchTLS::MatchWithError(http::Request& r) {
  if (r.tls == nullptr) return false;
  if (!HandshakeComplete.has_value()) return true;
  return r.tls->handshake_complete == *HandshakeComplete;
}

// Dereferencing without a check is sound only while MatchWithError returns no error on any path;
// one added there would need handling here.
bool MatchTLS::Match(http::Request& r) { return *MatchWithError(r); }

// The first Next lands on the matcher's name. A bare "tls" leaves HandshakeComplete unset, and
// "tls early_data x" fails the argument count.
Error MatchTLS::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  while (d.Next()) {
    if (d.NextArg()) {
      if (d.Val() != "early_data") return d.Errf("unrecognized option '%s'", d.Val());
      HandshakeComplete = false;
    }
    if (d.NextArg()) return d.ArgErr();
    if (d.NextBlock(0)) return d.Err("malformed tls matcher: blocks are not supported yet");
  }
  return {};
}

// ---- not ----

Error MatchNot::UnmarshalJSON(std::string_view raw) { return json::Unmarshal(raw, MatcherSetsRaw); }
Error MatchNot::MarshalJSON(std::string& out) const { return json::Marshal(MatcherSetsRaw, out); }

quarn::ModuleInfo MatchNot::QuarnModule() const {
  return {"http.matchers.not", [] { return std::make_shared<MatchNot>(); }};
}

// Turns each raw map into one MatcherSet, keeping their order. A module needs at least one of the
// two matcher interfaces, and one that has neither stops provisioning.
Error MatchNot::Provision(quarn::Context ctx) {
  auto loaded = ctx.LoadModule(*this, &MatchNot::MatcherSetsRaw);
  if (!loaded.ok()) return Errorf("loading matcher sets: %w", loaded.error());
  for (const auto& modules : *loaded) {
    MatcherSet set;
    for (const auto& [name, mod] : modules) {
      MatcherRef ref;
      ref.with_error = dynamic_cast<RequestMatcherWithError*>(mod.get());
      ref.plain = dynamic_cast<RequestMatcher*>(mod.get());
      if (ref.with_error == nullptr && ref.plain == nullptr) {
        return Errorf("module is not a request matcher: %s", mod->TypeName());
      }
      // The two interface pointers are borrowed from mod, so the reference keeps the module
      // alongside them.
      ref.module = mod;
      set.matchers.push_back(std::move(ref));
    }
    matcher_sets.sets.push_back(std::move(set));
  }
  return {};
}

// The first set that matches decides the result as false, so later sets are not tried. With no
// sets at all the result is true. An error is returned as it is, never negated into a match.
Result<bool> MatchNot::MatchWithError(http::Request& r) {
  for (const MatcherSet& set : matcher_sets.sets) {
    auto res = set.MatchWithError(r);
    if (!res.ok()) return res.error();
    if (*res) return false;
  }
  return true;
}

// An error counts as no match here, so a failing inner matcher does not make "not" succeed.
bool MatchNot::Match(http::Request& r) {
  auto res = MatchWithError(r);
  return res.ok() && *res;
}

// Each occurrence of the directive adds its own set, and since any matching set refuses the
// request, separate "not" lines exclude independently of each other.
Error MatchNot::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  while (d.Next()) {
    auto set = ParseQuarnfileNestedMatcherSet(d);
    if (!set.ok()) return set.error();
    MatcherSetsRaw.push_back(*std::move(set));
  }
  return {};
}

// Works in two passes: it gathers tokens by matcher name, then lets one fresh module per name
// parse them all. Two "path" lines in a block thus reach a single path module as consecutive
// segments, rather than the second replacing the first in the map.
Result<quarn::ModuleMap> ParseQuarnfileNestedMatcherSet(quarnfile::Dispenser& d) {
  std::map<std::string, std::vector<quarnfile::Token>> by_name;
  const int nesting = d.Nesting();
  while (d.NextArg() || d.NextBlock(nesting)) {
    quarnfile::Token tok = d.GetToken();
    if (tok.Quoted()) {
      // The expression module expects its name first, so a name token is made from a copy of the
      // quoted one, with the quote and heredoc marks cleared so that it reads as a bare word. The
      // quoted token follows unchanged as the argument.
      quarnfile::Token name = tok;
      name.Text = "expression";
      name.wasQuoted = 0;
      name.heredocMarker.clear();
      auto& list = by_name["expression"];
      list.push_back(std::move(name));
      list.push_back(std::move(tok));
      continue;
    }
    auto& list = by_name[tok.Text];
    for (quarnfile::Token& t : d.NextSegment()) list.push_back(std::move(t));
  }
  quarn::ModuleMap out;
  // The map is sorted, so when several matchers are wrong, the error reported is for the first
  // name in alphabetical order, not the first in the file.
  for (auto& [name, tokens] : by_name) {
    auto info = quarn::GetModule("http.matchers." + name);
    if (!info.ok()) return d.Errf("getting matcher module '%s': %v", name, info.error());
    quarn::ModulePtr mod = info->New();
    auto* um = dynamic_cast<quarnfile::Unmarshaler*>(mod.get());
    if (um == nullptr) return d.Errf("matcher module '%s' is not a Quarnfile unmarshaler", name);
    quarnfile::Dispenser nd(std::move(tokens));
    if (Error err = um->UnmarshalQuarnfile(nd)) return err;
    if (dynamic_cast<RequestMatcherWithError*>(mod.get()) == nullptr &&
        dynamic_cast<RequestMatcher*>(mod.get()) == nullptr) {
      return Errorf("matcher module '%s' is not a request matcher", name);
    }
    // The parsed module serves only to produce JSON and is then dropped; Provision loads the
    // matchers anew from that JSON.
    auto js = json::Marshal(*mod);
    if (!js.ok()) return Errorf("marshaling %s matcher: %v", mod->TypeName(), js.error());
    out[name] = json::Raw(*js);
  }
  return out;
}

}  // namespace quarnhttp
