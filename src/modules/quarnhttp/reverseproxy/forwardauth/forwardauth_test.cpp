/*
 * Adapts small Quarnfiles holding one forward_auth directive and compares the result with
 * hand-written JSON or an expected error text. Site wraps a directive in a site block, Routes runs
 * the adapter and cuts out the server's routes, and Expanded with CopyPair builds the text they
 * must equal. The comparison is on exact strings, so the order of JSON members and of the copied
 * headers is part of what is tested.
 */
#include "modules/quarnhttp/reverseproxy/forwardauth/forwardauth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnconfig/quarnconfig.h"

namespace forwardauth {
namespace {

// The routes of the only server of the adapted Quarnfile, as compact JSON.
std::string Routes(const std::string& quarnfile, std::string* err) {
  auto a = quarnconfig::GetAdapter("quarnfile");
  // The filename reappears in error positions such as "Quarnfile:3", which the error cases look
  // for.
  quarnconfig::Options opts{{"filename", std::string("Quarnfile")}};
  auto r = a->Adapt(quarnfile, &opts);
  if (r.err) {
    *err = r.err.Message();
    return "";
  }
  err->clear();
  const std::string key = R"("routes":)";
  // If the key is missing, the whole JSON is returned, so a failing comparison prints what the
  // adapter really produced.
  size_t at = r.json.find(key);
  if (at == std::string::npos) return r.json;
  std::string tail = r.json.substr(at + key.size());
  // The cut relies on routes being the last member of its server: what follows the array is then
  // just the five braces closing the enclosing objects.
  return tail.substr(0, tail.size() - std::string("}}}}}").size());
}

std::string Site(const std::string& directive) { return ":8080 {\n" + directive + "\n}\n"; }

// The pair of routes that replaces the request header `to` with the answer's `from`.
std::string CopyPair(const std::string& from, const std::string& to) {
  // The delete stands in a route of its own without a matcher, so it runs even when the answer
  // lacks the header; only the set depends on a non-empty value. With Authorization and X-Auth,
  // the client's X-Auth is always dropped and then filled from the answer's Authorization.
  return R"({"handle":[{"handler":"headers","request":{"delete":[")" + to + R"("]}}]},)" +
         R"({"handle":[{"handler":"headers","request":{"set":{")" + to + R"(":["{http.reverse_proxy.header.)" + from +
         R"(}"]}}}],"match":[{"not":[{"vars":{"{http.reverse_proxy.header.)" + from + R"(}":[""]}}]}]})";
}

// The expected route; `match` is the route's matcher member with its trailing comma.
std::string Expanded(const std::string& match, const std::string& copies) {
  // The URI /check?x=1 and the upstream auth:9091 are fixed here, so each expansion case has to
  // use both. The vars route is there even with no copies, and a non-empty `copies` must begin
  // with a comma because it continues that array.
  return R"([{)" + match +
         R"("handle":[{"handle_response":[{"match":{"status_code":[2]},"routes":[{"handle":[{"handler":"vars"}]})" +
         copies + R"(]}],"handler":"reverse_proxy",)" +
         R"("headers":{"request":{"set":{"X-Forwarded-Method":["{http.request.method}"],)" +
         R"("X-Forwarded-Uri":["{http.request.uri}"]}}},"rewrite":{"method":"GET","uri":"/check?x=1"},)" +
         R"("upstreams":[{"dial":"auth:9091"}]}]}])";
}

TEST(ForwardAuth, Expansion) {
  struct Case {
    std::string name;
    std::string directive;
    std::string want;
  };
  // In the last case the first line gives A to X-One, B to B and C to C, with the second B
  // changing nothing. The later line then overwrites A with X-Two, leaving three pairs in source
  // order.
  for (const Case& tc : std::vector<Case>{
           {"uri only", "forward_auth auth:9091 {\n uri /check?x=1\n}", Expanded("", "")},
           {"matcher token", "forward_auth /app/* auth:9091 {\n uri /check?x=1\n}",
            Expanded(R"("match":[{"path":["/app/*"]}],)", "")},
           {"copied headers in byte order of the source names",
            "forward_auth auth:9091 {\n uri /check?x=1\n copy_headers Remote-User Remote-Email\n}",
            Expanded("", "," + CopyPair("Remote-Email", "Remote-Email") + "," + CopyPair("Remote-User", "Remote-User"))},
           {"lower-case entry is canonicalised",
            "forward_auth auth:9091 {\n uri /check?x=1\n copy_headers remote-user\n}",
            Expanded("", "," + CopyPair("Remote-User", "Remote-User"))},
           {"renamed entry", "forward_auth auth:9091 {\n uri /check?x=1\n copy_headers Authorization>X-Auth\n}",
            Expanded("", "," + CopyPair("Authorization", "X-Auth"))},
           {"block entries, repeated lines add up, later target replaces, duplicates once",
            "forward_auth auth:9091 {\n uri /check?x=1\n copy_headers B {\n  A>X-One\n  C B\n }\n"
            " copy_headers A>X-Two\n}",
            Expanded("", "," + CopyPair("A", "X-Two") + "," + CopyPair("B", "B") + "," + CopyPair("C", "C"))},
       }) {
    std::string err;
    std::string got = Routes(Site(tc.directive), &err);
    ASSERT_EQ(err, "") << tc.name;
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

TEST(ForwardAuth, ReverseProxyLinesKeepTheirMeaning) {
  std::string err;
  std::string got = Routes(Site("forward_auth auth:9091 {\n uri /check\n header_up X-Extra yes\n"
                                " transport http {\n  dial_timeout 3s\n }\n"
                                " @denied status 401\n handle_response @denied {\n  respond \"no\" 403\n }\n}"),
                           &err);
  ASSERT_EQ(err, "");
  // The user's header joins the same set as the two built-in ones, and X-Extra sorts before
  // X-Forwarded-Method. The 3s timeout is written in nanoseconds, hence 3000000000.
  EXPECT_NE(got.find(R"("X-Extra":["yes"],"X-Forwarded-Method")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("dial_timeout":3000000000)"), std::string::npos) << got;
  // The success handler comes first, the block's own entry after it.
  size_t success = got.find(R"({"match":{"status_code":[2]})");
  size_t denied = got.find(R"({"match":{"status_code":[401]})");
  ASSERT_NE(success, std::string::npos) << got;
  // npos is the largest size_t, so without this check a missing 401 entry would still pass the
  // order comparison.
  ASSERT_NE(denied, std::string::npos) << got;
  EXPECT_LT(success, denied);
}

TEST(ForwardAuth, Errors) {
  struct Case {
    std::string directive;
    std::string error;
  };
  for (const Case& tc : std::vector<Case>{
           {"forward_auth auth:9091 {\n uri\n}", "unexpected line ending after 'uri', at Quarnfile:3"},
           {"forward_auth auth:9091 {\n uri /a\n uri /b\n}", "cannot re-declare uri: /b"},
           {"forward_auth auth:9091 {\n uri /a\n copy_headers\n}", "unexpected line ending after 'copy_headers', at Quarnfile:4"},
           {"forward_auth auth:9091 {\n uri /a\n copy_headers >X\n}", "invalid copy_headers entry: >X"},
           {"forward_auth auth:9091 {\n copy_headers A\n}", "the 'uri' subdirective is required"},
           // A uri line of a nested block is the transport's, not the service URI.
           {"forward_auth auth:9091 {\n transport http {\n  uri /x\n }\n}", "the 'uri' subdirective is required"},
           {"forward_auth @nope auth:9091 {\n uri /a\n}", "nope"},
           {"forward_auth auth:9091 {\n uri /a\n bogus_line 1\n}", "unrecognized subdirective bogus_line"},
       }) {
    std::string err;
    Routes(Site(tc.directive), &err);
    // An adaptation that unexpectedly succeeds leaves err empty, so the search fails and the case
    // is reported.
    EXPECT_NE(err.find(tc.error), std::string::npos) << tc.directive << "\n got: " << err;
  }
}

}  // namespace
}  // namespace forwardauth
