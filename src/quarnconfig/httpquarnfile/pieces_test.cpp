// The adapter's building blocks on their own: shorthands, specificity, route sorting
// and grouping, matcher sets of site keys, listener mapping.

#include <gtest/gtest.h>

#include "quarnconfig/httpquarnfile/directives.h"
#include "quarnconfig/httpquarnfile/listeners.h"
#include "quarnconfig/httpquarnfile/matchers.h"
#include "quarnconfig/httpquarnfile/servers.h"
#include "quarnconfig/httpquarnfile/shorthands.h"
#include "quarnconfig/httpquarnfile/subroutes.h"

namespace httpquarnfile {
namespace {

// Each pair is an input and its wanted expansion. The dotted forms take a single part after the
// dot: {path.0} expands, while {path.a.b} comes back untouched. A name must match in full, so
// {hosts} is not read as {host}, and text already in long form passes through unchanged. In
// {path.{path.0} only the inner, closed placeholder is replaced, and a backslash before a brace
// does not stop the replacement.
TEST(ShorthandTest, Apply) {
  const std::pair<const char*, const char*> cases[] = {
      {"{path}", "{http.request.uri.path}"},
      {"{path.0}", "{http.request.uri.path.0}"},
      {"{path.a.b}", "{path.a.b}"},
      {"{re.name.1}", "{http.regexp.name.1}"},
      {"{file_match.relative}", "{http.matchers.file.relative}"},
      {"{file.base}", "{http.request.uri.path.file.base}"},
      {"{header.X-Forwarded-For}", "{http.request.header.X-Forwarded-For}"},
      {"{host}{path}", "{http.request.host}{http.request.uri.path}"},
      {"{http.request.host}", "{http.request.host}"},
      {"{hosts}", "{hosts}"},
      {"{rp.upstream.address}", "{http.reverse_proxy.upstream.address}"},
      {"{err.status_code}", "{http.error.status_code}"},
      {"{path.{path.0}", "{path.{http.request.uri.path.0}"},
      {"\\{path}", "\\{http.request.uri.path}"},
      {"{?query}&{%uri}", "{http.request.uri.prefixed_query}&{http.request.uri_escaped}"},
      {"{client_ip}", "{http.vars.client_ip}"},
      {"no braces", "no braces"},
  };
  // One replacer serves all the cases, and the input is streamed into the failure message because
  // the loop would otherwise not show which pair failed.
  ShorthandReplacer r = NewShorthandReplacer();
  for (const auto& [in, want] : cases) EXPECT_EQ(r.Apply(in), want) << in;
}

// The reverse lookup, from long form back to shorthand. Surrounding braces are optional and may be
// doubled, yet the answer has exactly one pair. A header placeholder gives an empty string,
// although Apply does expand {header.X-Forwarded-For}: the lookup does not cover that
// parameterized form.
TEST(ShorthandTest, WasReplaced) {
  EXPECT_EQ(WasReplacedPlaceholderShorthand("{http.request.host}"), "{host}");
  EXPECT_EQ(WasReplacedPlaceholderShorthand("http.request.host"), "{host}");
  EXPECT_EQ(WasReplacedPlaceholderShorthand("{{http.request.host}}"), "{host}");
  EXPECT_EQ(WasReplacedPlaceholderShorthand("{http.vars.client_ip}"), "{client_ip}");
  EXPECT_EQ(WasReplacedPlaceholderShorthand("{http.request.header.X}"), "");
}

// Specificity is the length left once wildcards and closed placeholders are taken out.
// "*.example.com" has 13 characters and loses the star, giving 12; "{host}.example.com" has 18 and
// loses 6, also giving 12. The brace in "/a{x" is never closed, so all 4 characters count.
TEST(SpecificityTest, Values) {
  EXPECT_EQ(specificity("*.example.com"), 12);
  EXPECT_EQ(specificity("{host}.example.com"), 12);
  EXPECT_EQ(specificity("/a{x"), 4);
  EXPECT_EQ(specificity(""), 0);
  EXPECT_EQ(specificity("{a}{b}"), 0);
}

// Entries that cannot be parsed are passed over instead of counting as another port, and an
// unusable port to compare with gives false. A range counts as the wanted port when it contains
// it, so ":79-81" does not differ from "80".
TEST(ListenerPortsTest, UseAnyPortOtherThan) {
  EXPECT_FALSE(listenersUseAnyPortOtherThan({":80"}, "80"));
  EXPECT_TRUE(listenersUseAnyPortOtherThan({":80", ":443"}, "80"));
  EXPECT_FALSE(listenersUseAnyPortOtherThan({"not an address:x"}, "80"));
  EXPECT_FALSE(listenersUseAnyPortOtherThan({":443"}, "x"));
  EXPECT_FALSE(listenersUseAnyPortOtherThan({":79-81"}, "80"));
}

// With no paths the route gets no matcher set at all, not an empty one; the sorting cases rely on
// that difference.
quarnhttp::Route routeWithPaths(std::vector<std::string> paths) {
  quarnhttp::Route r;
  if (!paths.empty()) r.MatcherSetsRaw.push_back({{"path", json::Raw(pathMatcherJSON(paths))}});
  return r;
}

ConfigValue routeValue(const std::string& directive, std::vector<std::string> paths, const std::string& tag) {
  quarnhttp::Route r = routeWithPaths(std::move(paths));
  r.Group = tag;  // marks the value so the order can be read back
  return ConfigValue{"route", r, directive};
}

// Reads back the order left in Group. The any_cast throws when a value holds anything but a Route,
// so callers must pass route values only.
std::vector<std::string> tags(const std::vector<ConfigValue>& vals) {
  std::vector<std::string> out;
  for (const auto& v : vals) out.push_back(std::any_cast<quarnhttp::Route>(v.Value).Group);
  return out;
}

// Directive position decides first. Within one directive, single paths are compared: longer goes
// first, an exact path precedes its prefix form, and equal lengths fall back to byte order. Routes
// with a matcher precede those without, except for vars, where it is the reverse. With two paths
// in a set the lengths are not compared, so "/a", "/b" stays ahead of "/abc" as given.
TEST(SortRoutesTest, DirectiveOrderThenPaths) {
  const auto& order = DefaultDirectiveOrder();
  // Pins the size of the default order, so adding or removing a directive has to be matched here.
  EXPECT_EQ(order.size(), 40u);
  struct Case {
    const char* name;
    std::vector<ConfigValue> in;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"directives by position",
       {routeValue("file_server", {}, "fs"), routeValue("respond", {}, "respond"), routeValue("header", {}, "header")},
       {"header", "respond", "fs"}},
      {"longer path first", {routeValue("handle", {"/api/*"}, "api"), routeValue("handle", {"/api/v1/*"}, "v1")},
       {"v1", "api"}},
      {"exact before prefix", {routeValue("handle", {"/foo*"}, "star"), routeValue("handle", {"/foo"}, "exact")},
       {"exact", "star"}},
      {"same length by bytes", {routeValue("handle", {"/b*"}, "b"), routeValue("handle", {"/a*"}, "a")}, {"a", "b"}},
      {"matched before unmatched", {routeValue("header", {}, "none"), routeValue("header", {"/x*"}, "x")},
       {"x", "none"}},
      {"vars: unmatched first", {routeValue("vars", {"/x*"}, "x"), routeValue("vars", {}, "none")}, {"none", "x"}},
      {"two paths compare only on having a set",
       {routeValue("handle", {"/a", "/b"}, "two"), routeValue("handle", {"/abc"}, "one")},
       {"two", "one"}},
      {"unknown directives at position 0",
       {routeValue("respond", {}, "respond"), routeValue("nope", {}, "nope")},
       {"nope", "respond"}},
  };
  // The reference is not const because sortRoutes reorders the vector in place.
  for (auto& c : cases) {
    sortRoutes(c.in, order);
    EXPECT_EQ(tags(c.in), c.want) << c.name;
  }
}

// A group name is drawn only when at least two values are routes; the bind value, which holds an
// int, does not count towards that.
TEST(GroupRoutesTest, OnlyTwoOrMoreRoutes) {
  Helper h;
  std::vector<ConfigValue> one = {routeValue("x", {}, ""), ConfigValue{"bind", 1, "bind"}};
  h.GroupRoutes(one);
  // Only the first element is read back, since tags would throw on the bind value's int.
  EXPECT_EQ(tags(std::vector<ConfigValue>{one[0]}), std::vector<std::string>{""});
  // No number was used up, which is why the next call starts at group0.
  EXPECT_EQ(*h.groupCounter.n, 0);
  std::vector<ConfigValue> three = {routeValue("a", {}, ""), routeValue("b", {}, ""), routeValue("c", {}, "")};
  h.GroupRoutes(three);
  EXPECT_EQ(tags(three), (std::vector<std::string>{"group0", "group0", "group0"}));
}

TEST(BuildSubrouteTest, GroupsAndConsolidation) {
  counter groups;
  std::vector<std::string> order = DefaultDirectiveOrder();
  // A single rewrite still draws a group name; a single handle gets none.
  auto sr = buildSubroute({routeValue("handle", {"/a"}, "")}, groups, &order);
  ASSERT_TRUE(sr.ok());
  EXPECT_EQ((*sr)->Routes[0].Group, "");
  // The counter has moved although the handle route stayed ungrouped, so the names of later groups
  // depend on such calls too.
  EXPECT_EQ(*groups.n, 1);

  // Neighbours with equal matchers merge their handlers; a grouped one stays apart.
  quarnhttp::Route a = routeWithPaths({"/x"}), b = routeWithPaths({"/x"}), c = routeWithPaths({"/x"});
  a.HandlersRaw.emplace_back("{\"handler\":\"a\"}");
  b.HandlersRaw.emplace_back("{\"handler\":\"b\"}");
  c.HandlersRaw.emplace_back("{\"handler\":\"c\"}");
  c.Group = "g";
  // All three have the matcher "/x". The first two become one route with handlers a then b, and c
  // keeps its own because it has a group, leaving 2 routes.
  quarnhttp::RouteList merged = consolidateRoutes({a, b, c});
  ASSERT_EQ(merged.size(), 2u);
  ASSERT_EQ(merged[0].HandlersRaw.size(), 2u);
  EXPECT_EQ(merged[0].HandlersRaw[1].bytes(), "{\"handler\":\"b\"}");

  // The check for ordered directives depends on the order pointer: the same unknown directive
  // fails with a list and passes with nullptr.
  auto bad = buildSubroute({routeValue("nope", {}, "")}, groups, &order);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("directive 'nope' is not an ordered HTTP handler"), std::string::npos);
  EXPECT_TRUE(buildSubroute({routeValue("nope", {}, "")}, groups, nullptr).ok());
}

// Builds a block whose parsedKeys run parallel to its Keys, index by index. The parse result is
// dereferenced directly, so keys must be valid addresses.
serverBlock blockWithKeys(const std::vector<std::string>& keys) {
  serverBlock sb;
  for (const auto& k : keys) {
    quarnfile::Token t;
    t.Text = k;
    t.File = "Quarnfile";
    t.Line = 1;
    sb.block.Keys.push_back(t);
    sb.parsedKeys.push_back(ParseAddress(k)->Normalize());
  }
  return sb;
}

// Hosts are gathered per path, without duplicates and in order of first appearance: a.example and
// c.example share the set for /x, and b.example gets its own for /y. A key with neither host nor
// path, such as ":8080", makes the whole block match anything, so no sets remain.
TEST(MatcherSetsTest, FromKeys) {
  struct Case {
    std::vector<std::string> keys;
    std::string want;
  };
  const Case cases[] = {
      {{"a.example", "b.example", "a.example"}, R"([{"host":["a.example","b.example"]}])"},
      {{"a.example/x", "b.example/y", "c.example/x"},
       R"([{"host":["a.example","c.example"],"path":["/x"]},{"host":["b.example"],"path":["/y"]}])"},
      {{"a.example", ":8080", "b.example"}, "[]"},
      // After a key without host no key adds a host, even to another path's set.
      {{"a.example/x", ":8080/x", "b.example/y"}, R"([{"path":["/x"]},{"path":["/y"]}])"},
      {{":443"}, "[]"},
  };
  for (const auto& c : cases) {
    Result<std::vector<quarn::ModuleMap>> sets = compileEncodedMatcherSets(blockWithKeys(c.keys));
    ASSERT_TRUE(sets.ok());
    std::string got = "[";
    // Joins the sets into one JSON string by hand. Members follow the iteration order of the map,
    // and the wanted strings expect host before path.
    for (std::size_t i = 0; i < sets->size(); ++i) {
      got += i ? ",{" : "{";
      bool first = true;
      for (const auto& [k, v] : (*sets)[i]) {
        got += (first ? "\"" : ",\"") + k + "\":" + v.bytes();
        first = false;
      }
      got += "}";
    }
    EXPECT_EQ(got + "]", c.want);
  }
}

// In plain mode one key without a host empties the list, as the block then takes any host. Logger
// mode skips that key and keeps a port other than 80 or 443 as part of the name, with brackets
// kept around an IPv6 address.
TEST(HostsFromKeysTest, PlainAndLoggerMode) {
  serverBlock sb = blockWithKeys({"a.example:8080", ":9000"});
  EXPECT_TRUE(sb.hostsFromKeys(false).empty());
  EXPECT_EQ(sb.hostsFromKeys(true), std::vector<std::string>{"a.example:8080"});
  EXPECT_EQ(blockWithKeys({"a.example:443", "b.example:80"}).hostsFromKeys(true),
            (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(blockWithKeys({"[::1]:8443"}).hostsFromKeys(true), std::vector<std::string>{"[::1]:8443"});
}

TEST(ListenerMappingTest, GroupsByListenerAndProtocol) {
  Options opts;
  // Renders each association as its addresses, with protocols in parentheses, followed by the keys
  // it serves. It captures opts by reference, so a later change to opts affects only the calls
  // after it.
  auto listenersOf = [&](std::vector<serverBlock> blocks) {
    Result<ListenerMap> m = mapAddressToProtocolToServerBlocks(blocks, opts);
    // EXPECT is used because gtest's ASSERT macros return void and cannot stand in a lambda that
    // returns a string.
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().Message());
    std::vector<sbAddrAssociation> assocs = consolidateAddrMappings(*m);
    std::string out;
    for (const auto& a : assocs) {
      out += "[";
      for (const auto& awp : a.addressesWithProtocols) {
        out += awp.address + "(";
        for (std::size_t i = 0; i < awp.protocols.size(); ++i) out += (i ? "|" : "") + awp.protocols[i];
        out += ")";
      }
      out += " =>";
      for (const auto& sb : a.serverBlocks) {
        for (const auto& k : sb.block.Keys) out += " " + k.Text;
      }
      out += "]";
    }
    return out;
  };
  auto bound = [](serverBlock sb, std::vector<std::string> addrs, std::vector<std::string> protos) {
    (*sb.pile)["bind"].push_back(ConfigValue{"bind", addressesWithProtocols{std::move(addrs), std::move(protos)}, "bind"});
    return sb;
  };
  // One block is split when its keys need different listeners, and each part carries only its own
  // key.
  EXPECT_EQ(listenersOf({blockWithKeys({"example.com", "example.com:8443"})}),
            "[:443() => example.com][:8443() => example.com:8443]");
  EXPECT_EQ(listenersOf({blockWithKeys({"a.example"}), blockWithKeys({"b.example"})}),
            "[:443() => a.example b.example]");
  // Two listeners that serve the same block are folded into one association, with the addresses in
  // string order and not in bind order.
  EXPECT_EQ(listenersOf({bound(blockWithKeys({":80"}), {"192.0.2.1", "127.0.0.1"}, {})}),
            "[127.0.0.1:80()192.0.2.1:80() => :80]");
  EXPECT_EQ(listenersOf({bound(blockWithKeys({":80"}), {"127.0.0.1"}, {"h2", "h1"})}), "[127.0.0.1:80(h1|h2) => :80]");
  // The port comes from the site key, so the 9000 in the bind address gives way to 80.
  EXPECT_EQ(listenersOf({bound(blockWithKeys({":80"}), {"127.0.0.1:9000"}, {})}), "[127.0.0.1:80() => :80]");
  // String order again: ":443" sorts before ":80", whatever the order of the blocks.
  EXPECT_EQ(listenersOf({blockWithKeys({":80"}), blockWithKeys({":443"})}), "[:443() => :443][:80() => :80]");
  EXPECT_EQ(listenersOf({bound(blockWithKeys({":80"}), {"unix//run/q.sock"}, {})}), "[unix//run/q.sock() => :80]");
  // Stored as int64_t because std::any keeps the exact type, and a cast to another integer type
  // would not match.
  opts["http_port"] = int64_t{8080};
  EXPECT_EQ(listenersOf({blockWithKeys({"http://a.example"})}), "[:8080() => http://a.example]");
}

// Listeners are keyed by address with a set of protocols, so a repeated address adds to the set
// instead of making a second entry or replacing the first.
TEST(ListenerMappingTest, TwoBindsOfOneHostUniteProtocols) {
  serverBlock sb = blockWithKeys({":80"});
  (*sb.pile)["bind"].push_back(ConfigValue{"bind", addressesWithProtocols{{"127.0.0.1"}, {"h3"}}, "bind"});
  (*sb.pile)["bind"].push_back(ConfigValue{"bind", addressesWithProtocols{{"127.0.0.1"}, {"h1"}}, "bind"});
  auto listeners = listenersForServerBlockAddress(sb, sb.parsedKeys[0], Options{});
  ASSERT_TRUE(listeners.ok());
  ASSERT_EQ(listeners->size(), 1u);
  EXPECT_EQ(listeners->begin()->first, "127.0.0.1:80");
  EXPECT_EQ(listeners->begin()->second, (std::set<std::string>{"h1", "h3"}));
}

}  // namespace
}  // namespace httpquarnfile
