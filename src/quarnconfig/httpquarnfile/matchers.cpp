/*
 * Builds the matcher sets that decide which requests a route applies to. parseMatcherDefinitions
 * groups the tokens of a named definition by matcher and has buildMatcher turn each group into
 * JSON, stored in defs under the full "@name". matcherSetFromMatcherToken later resolves a
 * directive's matcher token against defs, so the definitions must be read first.
 * compileEncodedMatcherSets works apart from these, on a site's parsed keys alone.
 */
#include "quarnconfig/httpquarnfile/matchers.h"

#include <algorithm>

#include "modules/quarnhttp/routes.h"
#include "platform/errors/errorf.h"
#include "quarnconfig/httpquarnfile/listeners.h"
#include "quarnconfig/quarnconfig.h"

namespace httpquarnfile {

namespace {

// Lets the matcher module of that name read its tokens and gives its JSON.
Result<json::Raw> buildMatcher(const std::string& defName, const std::string& matcherName,
                               std::vector<quarnfile::Token> tokens) {
  quarnfile::Dispenser d(std::move(tokens));
  // The context gets the name without its leading "@". substr throws on an empty string, so
  // defName must hold at least one character.
  d.SetContext("matcher_name", defName.substr(1));
  Result<quarn::ModuleInfo> info = quarn::GetModule("http.matchers." + matcherName);
  if (!info.ok()) return Errorf("getting matcher module '%s': %v", matcherName, info.error());
  std::shared_ptr<quarn::Module> mod = info->New();
  auto* unm = dynamic_cast<quarnfile::Unmarshaler*>(mod.get());
  if (!unm) return Errorf("matcher module '%s' is not a Quarnfile unmarshaler", matcherName);
  if (Error err = unm->UnmarshalQuarnfile(d)) return err;
  // Either matcher interface will do. Reading tokens and matching requests are separate abilities,
  // so passing the unmarshaler check above doesn't settle this one.
  if (!dynamic_cast<quarnhttp::RequestMatcherWithError*>(mod.get()) &&
      !dynamic_cast<quarnhttp::RequestMatcher*>(mod.get())) {
    return Errorf("matcher module '%s' is not a request matcher", matcherName);
  }
  return json::Raw(quarnconfig::JSON(*mod));
}

}  // namespace

std::string pathMatcherJSON(const std::vector<std::string>& paths) { return quarnconfig::JSON(paths); }

Error parseMatcherDefinitions(quarnfile::Dispenser& d, MatcherDefs& defs) {
  d.Next();
  const std::string name = d.Val();
  if (defs.count(name)) return Errorf("matcher is defined more than once: %s", name);
  // The entry is made before any matcher is read, so a definition without matchers is still known
  // by name, with an empty set.
  quarn::ModuleMap& set = defs[name];

  if (d.NextArg()) {
    if (d.GetToken().Quoted()) {
      quarnfile::Token expr = d.GetToken();
      // A quoted first argument is shorthand for the expression matcher. The module is given a
      // leading name token as if "expression" had been written out; copying the quoted token keeps
      // its other fields, such as its position, for error messages.
      quarnfile::Token nameTok = expr;
      nameTok.Text = "expression";
      Result<json::Raw> m = buildMatcher(name, "expression", {nameTok, expr});
      if (!m.ok()) return m.error();
      set["expression"] = std::move(*m);
      return {};
    }
    // Steps back over the peeked argument so that the loop's own NextArg finds it again.
    d.Prev();
  }

  // Tokens of a repeated matcher are joined before its module reads them, so several lines of one
  // matcher end up in one module instead of the last replacing the others. names keeps the order
  // of first use, which the sorted map would lose.
  std::map<std::string, std::vector<quarnfile::Token>> tokens;
  std::vector<std::string> names;
  for (int nesting = d.Nesting(); d.NextArg() || d.NextBlock(nesting);) {
    std::string matcherName = d.Val();
    if (!tokens.count(matcherName)) names.push_back(matcherName);
    std::vector<quarnfile::Token> seg = d.NextSegment();
    auto& list = tokens[matcherName];
    list.insert(list.end(), seg.begin(), seg.end());
  }
  for (const auto& matcherName : names) {
    Result<json::Raw> m = buildMatcher(name, matcherName, tokens[matcherName]);
    if (!m.ok()) return m.error();
    set[matcherName] = std::move(*m);
  }
  return {};
}

Result<MatcherTokenSet> matcherSetFromMatcherToken(const quarnfile::Token& tkn, const MatcherDefs& defs,
                                                   Warnings* warnings) {
  // "*" counts as a matcher token but carries no set, so it is distinct both from an ordinary
  // argument (isMatcher false) and from a set that restricts requests.
  if (tkn.Text == "*") return MatcherTokenSet{std::nullopt, true};
  if (tkn.Text.starts_with('/')) {
    quarn::ModuleMap set;
    set["path"] = json::Raw(quarnconfig::JSON(std::vector<std::string>{tkn.Text}, warnings));
    return MatcherTokenSet{std::move(set), true};
  }
  if (tkn.Text.starts_with('@')) {
    auto it = defs.find(tkn.Text);
    if (it == defs.end()) return Errorf("unrecognized matcher name: %s", tkn.Text);
    return MatcherTokenSet{it->second, true};
  }
  return MatcherTokenSet{};
}

Result<std::vector<quarn::ModuleMap>> compileEncodedMatcherSets(const serverBlock& sb) {
  // Hosts that share a path, gathered into one set. The keys a.example, b.example and a.example/x
  // give two pairs: both hosts with no path, and a.example with /x.
  struct hostPathPair {
    std::vector<std::string> hostm;
    std::vector<std::string> pathm;
  };
  std::vector<hostPathPair> pairs;
  bool catchAll = false;
  for (const Address& key : sb.parsedKeys) {
    hostPathPair* chosen = nullptr;
    for (auto& p : pairs) {
      if ((key.Path.empty() && p.pathm.empty()) || (p.pathm.size() == 1 && p.pathm[0] == key.Path)) {
        chosen = &p;
        break;
      }
    }
    if (!chosen) {
      hostPathPair p;
      if (!key.Path.empty()) p.pathm.push_back(key.Path);
      pairs.push_back(std::move(p));
      // Taken again after push_back, which may move the vector's elements.
      chosen = &pairs.back();
    }
    // A key without a host stands for every host, so the hosts gathered for its path are dropped,
    // and from then on no key adds a host to any pair.
    if (key.Host.empty() && !catchAll) {
      chosen->hostm.clear();
      catchAll = true;
    }
    if (catchAll) continue;
    if (std::find(chosen->hostm.begin(), chosen->hostm.end(), key.Host) == chosen->hostm.end()) {
      chosen->hostm.push_back(key.Host);
    }
  }
  std::vector<quarn::ModuleMap> out;
  for (const auto& p : pairs) {
    quarn::ModuleMap set;
    if (!p.hostm.empty()) set["host"] = json::Raw(quarnconfig::JSON(p.hostm));
    if (!p.pathm.empty()) set["path"] = json::Raw(quarnconfig::JSON(p.pathm));
    // A pair with neither host nor path would be an empty set and is left out. A lone ":80" key
    // therefore gives an empty result.
    if (!set.empty()) out.push_back(std::move(set));
  }
  return out;
}

}  // namespace httpquarnfile
