/*
 * Takes the command from argument lists to its JSON document without starting a server. Build
 * declares the real flags on a set of its own, parses the arguments and calls ReverseProxyConfig.
 * The tests then compare the document, the site address and the upstream lists, or look for text
 * in the error. Parse errors and configuration errors land in the same field, so tests that expect
 * success check that field first.
 */
#include "modules/quarnhttp/reverseproxy/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cli/flag.h"

namespace reverseproxy {
namespace {

// When err is set, the other fields keep their empty defaults.
struct Built {
  std::string json;  // the document, compact
  std::string from;
  std::vector<std::string> to;
  size_t upstreams = 0;
  std::string err;
};

Built Build(const std::vector<std::string>& args) {
  // A new set per call keeps list flags such as --to from carrying values over from an earlier
  // case.
  cli::FlagSet fs("reverse-proxy");
  DefineReverseProxyFlags(fs);
  Built b;
  if (Error e = fs.Parse(args)) {
    b.err = e.Message();
    return b;
  }
  auto r = ReverseProxyConfig(quarncmd::Flags(&fs));
  if (!r.ok()) {
    b.err = r.error().Message();
    return b;
  }
  auto js = json::Marshal(r->Document);
  // A failed encoding sets no err; it shows as an empty text that matches no expected document.
  b.json = js.ok() ? *js : "";
  b.from = r->From;
  b.to = r->To;
  b.upstreams = r->Upstreams;
  return b;
}

// The compact text has its keys in sorted order: config comes before disabled here although the
// code names disabled first. Expected documents must be written in that order.
const std::string kAdmin = R"("admin":{"config":{"persist":false},"disabled":true})";

TEST(ReverseProxyCommand, Documents) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
    std::string from;
  };
  // Whole documents are compared, so an extra key fails a case as much as a missing one. In the
  // third case -c replaces the Host given with -H, x-a comes back as X-A with its comma kept, and
  // the blanks around "X-Down" and "yes" are trimmed. The last case shows that --insecure adds no
  // tls object for an upstream without https.
  for (const Case& tc : std::vector<Case>{
           {"only an upstream: https site localhost",
            {"--to", "127.0.0.1:9000"},
            "{" + kAdmin + R"(,"apps":{"http":{"servers":{"proxy":{"listen":[":443"],"routes":[{"handle":[)"
                R"({"handler":"reverse_proxy","transport":{"protocol":"http"},"upstreams":[{"dial":"127.0.0.1:9000"}]}],)"
                R"("match":[{"host":["localhost"]}]}]}}}}})",
            "https://localhost"},
           {"port only: http site without host matcher",
            {"--from", ":8080", "--to", "localhost:9000"},
            "{" + kAdmin + R"(,"apps":{"http":{"servers":{"proxy":{"automatic_https":{"disable":true},)"
                R"("listen":[":8080"],"routes":[{"handle":[{"handler":"reverse_proxy","transport":{"protocol":"http"},)"
                R"("upstreams":[{"dial":"localhost:9000"}]}]}]}}}}})",
            "http://:8080"},
           {"https upstream, insecure, headers, host header, access log, debug, internal certs, no redirects",
            {"-f", "example.com", "-t", "https://up:8443", "--insecure", "-H", "x-a: 1,2", "-H", "Host: other",
             "-c", "-d", "X-Down :  yes ", "--access-log", "-v", "-i", "-r"},
            "{" + kAdmin + R"(,"apps":{"http":{"servers":{"proxy":{"automatic_https":{"disable_redirects":true},)"
                R"("listen":[":443"],"logs":{},"routes":[{"handle":[{"handler":"reverse_proxy","headers":{)"
                R"("request":{"set":{"Host":["{http.reverse_proxy.upstream.hostport}"],"X-A":["1,2"]}},)"
                R"("response":{"set":{"X-Down":["yes"]}}},"transport":{"protocol":"http","tls":)"
                R"({"insecure_skip_verify":true}},"upstreams":[{"dial":"up:8443"}]}],"match":[{"host":["example.com"]}]}]}}},)"
                R"("tls":{"automation":{"policies":[{"issuers":[{"module":"internal"}],"subjects":["example.com"]}]}}},)"
                R"("logging":{"logs":{"default":{"level":"DEBUG"}}}})",
            "https://example.com"},
           {"insecure without https upstream is ignored",
            {"--from", "http://:8080", "--to", "a:1", "--insecure"},
            "{" + kAdmin + R"(,"apps":{"http":{"servers":{"proxy":{"automatic_https":{"disable":true},)"
                R"("listen":[":8080"],"routes":[{"handle":[{"handler":"reverse_proxy","transport":{"protocol":"http"},)"
                R"("upstreams":[{"dial":"a:1"}]}]}]}}}}})",
            "http://:8080"},
       }) {
    Built b = Build(tc.args);
    // A failed ASSERT leaves the whole test, so later cases do not run; the name in the message
    // tells which one stopped it.
    ASSERT_EQ(b.err, "") << tc.name;
    EXPECT_EQ(b.json, tc.want) << tc.name;
    EXPECT_EQ(b.from, tc.from) << tc.name;
  }
}

TEST(ReverseProxyCommand, UpstreamLists) {
  Built comma = Build({"--from", ":8080", "--to", "a:1,b:2"});
  Built repeated = Build({"--from", ":8080", "--to", "a:1", "-t", "b:2"});
  ASSERT_EQ(comma.err, "");
  ASSERT_EQ(repeated.err, "");
  // A comma list and a repeated flag, long or short, must lead to the same document.
  EXPECT_EQ(comma.json, repeated.json);
  EXPECT_EQ(comma.to, (std::vector<std::string>{"a:1", "b:2"}));
  Built range = Build({"--from", ":8080", "--to", "127.0.0.1:9000-9002"});
  ASSERT_EQ(range.err, "");
  // The log lists the value as given; the handler gets one upstream per port.
  EXPECT_EQ(range.to, (std::vector<std::string>{"127.0.0.1:9000-9002"}));
  EXPECT_EQ(range.upstreams, 3u);
  EXPECT_EQ(comma.upstreams, 2u);
  // The search text includes the brackets of the array, so it fixes the order of the ports and
  // rules out further entries.
  EXPECT_NE(range.json.find(R"([{"dial":"127.0.0.1:9000"},{"dial":"127.0.0.1:9001"},{"dial":"127.0.0.1:9002"}])"),
            std::string::npos)
      << range.json;
}

TEST(ReverseProxyCommand, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The number in a header error is the position of the flag counted from 0: after a good "X: 1"
  // the bad "X:" is reported as 1. An expected text may be just the start of a longer message, as
  // with "for now".
  for (const Case& tc : std::vector<Case>{
           {{}, "--to is required"},
           {{"--to", ","}, "--to is required"},
           {{"--from", "localhost/path", "--to", "a:1"}, "paths are not allowed: localhost/path"},
           {{"--to", "a:1", "-H", "NoColon"},
            "header-up 0: invalid format \"NoColon\" (expecting \"Field: value\")"},
           {{"--to", "a:1", "-H", "X: 1", "-H", "X:"}, "header-up 1: invalid format \"X:\" (expecting \"Field: value\")"},
           {{"--to", "a:1", "-d", ": v"}, "header-down 0: invalid format \": v\" (expecting \"Field: value\")"},
           {{"--to", "http://a:1/x"}, "invalid upstream address http://a:1/x: for now"},
           {{"--to", "http://a:443"}, "invalid upstream address http://a:443: upstream address has conflicting scheme"},
       }) {
    // Input that is wrongly accepted leaves err empty, where the expected text cannot be found, so
    // that fails the case too.
    Built b = Build(tc.args);
    EXPECT_NE(b.err.find(tc.error), std::string::npos) << "got: " << b.err;
  }
}

}  // namespace
}  // namespace reverseproxy
