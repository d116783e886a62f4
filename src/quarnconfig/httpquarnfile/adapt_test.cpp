// Whole Quarnfiles through the registered "quarnfile" adapter, compared with the JSON
// configuration they must produce.

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"
#include "quarnconfig/quarnconfig.h"

namespace httpquarnfile {
namespace {

// Finds the adapter by name in the registry, so the test program must have it linked in and
// registered; no header of the adapter itself is included here. The result carries either the JSON
// or an error, and the callers look at err first.
quarnconfig::AdaptResult adapt(const std::string& text) {
  std::shared_ptr<quarnconfig::Adapter> a = quarnconfig::GetAdapter("quarnfile");
  // A missing adapter comes back through the same err field as a failed adaptation instead of
  // ending in a null dereference. Golden then stops with this text, and Failures does not find the
  // message it expects, so neither test can pass by accident.
  if (!a) {
    quarnconfig::AdaptResult r;
    r.err = errors::New("no quarnfile adapter");
    return r;
  }
  // This name is what the expected errors show in front of the line number, as in "Quarnfile:2:
  // unrecognized directive: foo". Changing it here means changing those expectations too.
  quarnconfig::Options opts{{"filename", std::string("Quarnfile")}};
  // The options are passed by address and live until the call has returned.
  return a->Adapt(text, &opts);
}

// Worked example for the order of sites: four sites on :8080 written as catch-all, *.example.com,
// example.com, a.example.com come out as a.example.com, example.com, *.example.com, catch-all, all
// in srv0. For one host the longer path goes first, so /abc comes before /a. Each of these sites
// is wrapped in a subroute and marked terminal, while a lone site without a host puts its routes
// straight into the server.
struct GoldenCase {
  // Names the rule that the case pins and labels its failures, so it should differ from case to
  // case.
  const char* name;
  // The written order is often not the resulting one. With error /y, abort /x, root and vars on
  // consecutive lines, the result has root and vars joined in one route, then abort, then error.
  // Inside a route block the written order stays. Order options apply in turn: "abort first"
  // followed by "error first" leaves error ahead of abort, because the later line moves its
  // directive in front of the earlier one.
  const char* quarnfile;
  // Values appear in the units of the configuration, not of the Quarnfile: grace_period 10s is 10
  // * 1 000 000 000 = 10000000000 ns, shutdown_delay 1d is 86400 s or 86400000000000 ns, and
  // max_header_size 1KiB is 1024 bytes. Line breaks and indentation in the raw strings do not
  // matter, as the text is parsed before it is compared.
  const char* json;
};

// Each expectation follows the adapter's rules by hand: directive order, groups, site
// sorting, wrapping of sites and listener grouping.
const GoldenCase kGolden[] = {
    {"only site without host is placed unwrapped", ":8080 {\n\trespond \"hi\"\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":8080"],
        "routes":[{"handle":[{"handler":"static_response","body":"hi"}]}]}}}}})"},

    {"sites of one listener sorted: specific, wildcard, catch-all",
     ":8080 {\n\trespond \"d\"\n}\n*.example.com:8080 {\n\trespond \"c\"\n}\nexample.com:8080 {\n\trespond \"b\"\n}\n"
     "a.example.com:8080 {\n\trespond \"a\"\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":8080"],"routes":[
        {"match":[{"host":["a.example.com"]}],"terminal":true,
         "handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"a"}]}]}]},
        {"match":[{"host":["example.com"]}],"terminal":true,
         "handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"b"}]}]}]},
        {"match":[{"host":["*.example.com"]}],"terminal":true,
         "handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"c"}]}]}]},
        {"terminal":true,
         "handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"d"}]}]}]}]}}}}})"},

    {"longer path first for one host, hosts and paths of several keys",
     "a.example:8080/a, b.example:8080/a {\n\trespond \"a\"\n}\na.example:8080/abc {\n\trespond \"abc\"\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":8080"],"routes":[
        {"match":[{"host":["a.example"],"path":["/abc"]}],"terminal":true,
         "handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"abc"}]}]}]},
        {"match":[{"host":["a.example","b.example"],"path":["/a"]}],"terminal":true,
         "handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"a"}]}]}]}]}}}}})"},

    {"one server per listener, http:// on another port skips automatic https",
     "http://a.example {\n\trespond \"a\"\n}\nhttp://b.example:8080 {\n\trespond \"b\"\n}\n",
     R"({"apps":{"http":{"servers":{
        "srv0":{"listen":[":80"],"routes":[{"match":[{"host":["a.example"]}],"terminal":true,
          "handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"a"}]}]}]}]},
        "srv1":{"listen":[":8080"],"automatic_https":{"skip":["b.example"]},
          "routes":[{"match":[{"host":["b.example"]}],"terminal":true,
          "handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"b"}]}]}]}]}}}}})"},

    {"sibling handle blocks share one group, the matched one first",
     ":8080 {\n\thandle {\n\t\trespond \"rest\"\n\t}\n\thandle /api/* {\n\t\trespond \"api\"\n\t}\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":8080"],"routes":[
        {"group":"group2","match":[{"path":["/api/*"]}],
         "handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"api"}]}]}]},
        {"group":"group2",
         "handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"rest"}]}]}]}]}}}}})"},

    {"route keeps the written order",
     ":8080 {\n\troute {\n\t\trespond /a \"A\"\n\t\tredir /b /c\n\t}\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":8080"],"routes":[{"handle":[{"handler":"subroute","routes":[
        {"match":[{"path":["/a"]}],"handle":[{"handler":"static_response","body":"A"}]},
        {"match":[{"path":["/b"]}],"handle":[{"handler":"static_response","headers":{"Location":["/c"]},
          "status_code":302}]}]}]}]}}}}})"},

    {"directive order, merged neighbours, root with a wildcard matcher",
     ":8080 {\n\terror /y \"nope\" 403\n\tabort /x\n\troot * /srv\n\tvars foo bar\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":8080"],"routes":[
        {"handle":[{"handler":"vars","foo":"bar"},{"handler":"vars","root":"/srv"}]},
        {"match":[{"path":["/x"]}],"handle":[{"handler":"static_response","abort":true}]},
        {"match":[{"path":["/y"]}],"handle":[{"handler":"error","error":"nope","status_code":403}]}]}}}}})"},

    {"vars: the less specific route first",
     ":80 {\n\tvars /x* a 1\n\tvars b 2\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":80"],"routes":[
        {"handle":[{"handler":"vars","b":2}]},
        {"match":[{"path":["/x*"]}],"handle":[{"handler":"vars","a":1}]}]}}}}})"},

    {"redir forms",
     ":80 {\n\tredir /a /b permanent\n\tredir /c /d 401\n\tredir /e /f {http.vars.code}\n\tredir /g /h temporary\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":80"],"routes":[
        {"match":[{"path":["/a"]}],"handle":[{"handler":"static_response","headers":{"Location":["/b"]},"status_code":301}]},
        {"match":[{"path":["/c"]}],"handle":[{"handler":"static_response","headers":{"Location":["/d"]},"status_code":401}]},
        {"match":[{"path":["/e"]}],"handle":[{"handler":"static_response","headers":{"Location":["/f"]},
          "status_code":"{http.vars.code}"}]},
        {"match":[{"path":["/g"]}],"handle":[{"handler":"static_response","headers":{"Location":["/h"]},
          "status_code":302}]}]}}}}})"},

    {"handle_errors with classes first, then exact codes",
     ":8080 {\n\trespond \"x\"\n\thandle_errors 404 5xx 410 {\n\t\trespond \"err {err.status_code}\"\n\t}\n"
     "\thandle_errors {\n\t\trespond \"other\"\n\t}\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":8080"],
        "routes":[{"handle":[{"handler":"static_response","body":"x"}]}],
        "errors":{"routes":[
          {"match":[{"expression":"{http.error.status_code} >= 500 && {http.error.status_code} <= 599 || {http.error.status_code} in [404, 410]"}],
           "handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response",
             "body":"err {http.error.status_code}"}]}]}]},
          {"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"other"}]}]}]}]}}}}}})"},

    {"named routes: every handler of an unmatched body kept, invoked routes followed",
     "&(common) {\n\tvars x 1\n\trespond \"common\"\n\tinvoke inner\n}\n&(inner) {\n\trespond /i \"inner\"\n}\n"
     "&(unused) {\n\trespond \"u\"\n}\n:8080 {\n\tinvoke common\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":8080"],
        "routes":[{"handle":[{"handler":"invoke","name":"common"}]}],
        "named_routes":{
          "common":{"handle":[{"handler":"vars","x":1},{"handler":"invoke","name":"inner"},
                              {"handler":"static_response","body":"common"}]},
          "inner":{"handle":[{"handler":"subroute","routes":[{"match":[{"path":["/i"]}],
                              "handle":[{"handler":"static_response","body":"inner"}]}]}]}}}}}}})"},

    {"bind: one server for both addresses, protocols per listener",
     ":8080 {\n\tbind ::1 127.0.0.1\n\trespond \"b\"\n}\n:8081 {\n\tbind 127.0.0.1:9999 {\n\t\tprotocols h2 h1\n\t}\n}\n",
     R"({"apps":{"http":{"servers":{
        "srv0":{"listen":["127.0.0.1:8080","[::1]:8080"],"routes":[{"handle":[{"handler":"static_response","body":"b"}]}]},
        "srv1":{"listen":["127.0.0.1:8081"],"listen_protocols":[["h1","h2"]]}}}}})"},

    {"site logs: generated and given names, host mapping and the default log's exclusions",
     "localhost:8080 {\n\tlog {\n\t\toutput stderr\n\t}\n\trespond \"l\"\n}\n:8081 {\n\tlog access {\n\t\tlevel INFO\n\t}\n}\n"
     "b.example:8082 {\n\tlog\n}\nc.example:8082 {\n\trespond \"c\"\n}\n",
     R"({"logging":{"logs":{
          "access":{"level":"INFO","include":["http.log.access.access"]},
          "default":{"exclude":["http.log.access.access","http.log.access.log0"]},
          "log0":{"writer":{"output":"stderr"},"include":["http.log.access.log0"]}}},
        "apps":{"http":{"servers":{
          "srv0":{"listen":[":8080"],"logs":{"logger_names":{"localhost":["log0"]}},
            "routes":[{"match":[{"host":["localhost"]}],"terminal":true,
              "handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"l"}]}]}]}]},
          "srv1":{"listen":[":8081"],"logs":{"default_logger_name":"access"}},
          "srv2":{"listen":[":8082"],"logs":{"logger_names":{"b.example":[""]},"skip_hosts":["c.example:8082"]},
            "routes":[{"match":[{"host":["b.example"]}],"terminal":true},
              {"match":[{"host":["c.example"]}],"terminal":true,
              "handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"c"}]}]}]}]}}}}})"},

    {"debug alone gives a debug default log and no http app", "{\n\tdebug\n}\n",
     R"({"logging":{"logs":{"default":{"level":"DEBUG"}}}})"},

    {"global options and a servers entry that renames its server",
     "{\n\thttp_port 8080\n\tgrace_period 10s\n\tshutdown_delay 1d\n\tadmin localhost:2999\n\tpersist_config off\n"
     "\tservers :8080 {\n\t\tname web\n\t\tprotocols h1\n\t\ttimeouts {\n\t\t\tidle 30s\n\t\t}\n\t}\n"
     "\tmetrics {\n\t\tper_host\n\t}\n\tauto_https disable_redirects\n}\nhttp://x.example {\n\trespond \"x\"\n}\n",
     R"({"admin":{"listen":"localhost:2999","config":{"persist":false}},
        "apps":{"http":{"http_port":8080,"grace_period":10000000000,"shutdown_delay":86400000000000,
          "metrics":{"per_host":true},
          "servers":{"web":{"listen":[":8080"],"idle_timeout":30000000000,"protocols":["h1"],
            "automatic_https":{"disable_redirects":true},
            "routes":[{"match":[{"host":["x.example"]}],"terminal":true,
              "handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"x"}]}]}]}]}}}}})"},

    {"placeholder shorthands in site tokens",
     ":80 {\n\trespond \"{path} {header.X-Y} {query.a} {re.n.1} {host}{uri} {path.a.b} {file_match.relative}\"\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":80"],"routes":[{"handle":[{"handler":"static_response",
        "body":"{http.request.uri.path} {http.request.header.X-Y} {http.request.uri.query.a} {http.regexp.n.1} {http.request.host}{http.request.uri} {path.a.b} {http.matchers.file.relative}"}]}]}}}}})"},

    {"log directives set request variables",
     ":80 {\n\tlog_skip /x\n\tlog_name /y a b\n\tlog_level /z WARNING\n\tlog_name\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":80"],"routes":[
        {"match":[{"path":["/x"]}],"handle":[{"handler":"vars","log_skip":true}]},
        {"match":[{"path":["/y"]}],"handle":[{"handler":"vars","access_logger_names":["a","b"]}]},
        {"handle":[{"handler":"vars","access_logger_names":[]}]},
        {"match":[{"path":["/z"]}],"handle":[{"handler":"vars","log_level":"warn"}]}]}}}}})"},

    {"order option moves a directive",
     "{\n\torder respond before vars\n}\n:80 {\n\tvars a 1\n\trespond /r \"r\"\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":80"],"routes":[
        {"match":[{"path":["/r"]}],"handle":[{"handler":"static_response","body":"r"}]},
        {"handle":[{"handler":"vars","a":1}]}]}}}}})"},

    {"named matchers: one-line and block forms, repeated lines joined, the expression shorthand",
     ":80 {\n\t@get method GET\n\t@api {\n\t\tpath /api/*\n\t\theader X-A 1\n\t\theader X-B 2\n\t}\n"
     "\t@e `{path} == \"/x\"`\n\t@notget not method GET\n"
     "\trespond @get \"get\"\n\trespond @api \"api\"\n\trespond @e \"e\"\n\trespond @notget \"notget\"\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":80"],"routes":[
        {"match":[{"method":["GET"]}],"handle":[{"handler":"static_response","body":"get"}]},
        {"match":[{"path":["/api/*"],"header":{"X-A":["1"],"X-B":["2"]}}],"handle":[{"handler":"static_response","body":"api"}]},
        {"match":[{"expression":{"expr":"{http.request.uri.path} == \"/x\"","name":"e"}}],
         "handle":[{"handler":"static_response","body":"e"}]},
        {"match":[{"not":[{"method":["GET"]}]}],"handle":[{"handler":"static_response","body":"notget"}]}]}}}}})"},

    {"a host matcher in a route wraps the only site; nested definitions are scoped to their block",
     ":80 {\n\t@h host a.example\n\trespond @h \"h\"\n\thandle /a {\n\t\t@in path /a/in\n\t\trespond @in \"in\"\n\t}\n"
     "\thandle /b {\n\t\t@in path /b/in\n\t\trespond @in \"in\"\n\t}\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":80"],"routes":[{"terminal":true,"handle":[{"handler":"subroute",
        "routes":[
          {"group":"group2","match":[{"path":["/a"]}],"handle":[{"handler":"subroute","routes":[
            {"match":[{"path":["/a/in"]}],"handle":[{"handler":"static_response","body":"in"}]}]}]},
          {"group":"group2","match":[{"path":["/b"]}],"handle":[{"handler":"subroute","routes":[
            {"match":[{"path":["/b/in"]}],"handle":[{"handler":"static_response","body":"in"}]}]}]},
          {"match":[{"host":["a.example"]}],"handle":[{"handler":"static_response","body":"h"}]}]}]}]}}}}})"},

    {"log host names, a log without host name, and a catch-all site without a log",
     "a.example:8080 {\n\tlog named {\n\t\thostnames x.example y.example\n\t\tlevel INFO\n\t}\n"
     "\tlog quiet {\n\t\tno_hostname\n\t\tlevel INFO\n\t}\n}\n:8080 {\n\trespond \"c\"\n}\n",
     R"({"logging":{"logs":{
          "default":{"exclude":["http.log.access.named","http.log.access.quiet"]},
          "named":{"level":"INFO","include":["http.log.access.named"]},
          "quiet":{"level":"INFO","include":["http.log.access.quiet"]}}},
        "apps":{"http":{"servers":{"srv0":{"listen":[":8080"],
          "logs":{"logger_names":{"x.example":["named"],"y.example":["named"]},"skip_unmapped_hosts":true},
          "routes":[{"match":[{"host":["a.example"]}],"terminal":true},
            {"terminal":true,"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","body":"c"}]}]}]}]}}}}})"},

    {"root and fs behind matchers, handle nested in route",
     ":80 {\n\troot /x /srv\n\tfs /y mystore\n\troute /r {\n\t\thandle /r/a {\n\t\t\trespond \"deep\"\n\t\t}\n"
     "\t\trespond \"r\"\n\t}\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":80"],"routes":[
        {"match":[{"path":["/y"]}],"handle":[{"handler":"vars","fs":"mystore"}]},
        {"match":[{"path":["/x"]}],"handle":[{"handler":"vars","root":"/srv"}]},
        {"match":[{"path":["/r"]}],"handle":[{"handler":"subroute","routes":[
          {"match":[{"path":["/r/a"]}],"handle":[{"handler":"subroute","routes":[
            {"handle":[{"handler":"static_response","body":"deep"}]}]}]},
          {"handle":[{"handler":"static_response","body":"r"}]}]}]}]}}}}})"},

    {"order lines apply one after the other",
     "{\n\torder abort first\n\torder error first\n}\n:80 {\n\trespond \"x\"\n\tabort /a\n\terror /e 500\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":80"],"routes":[
        {"match":[{"path":["/e"]}],"handle":[{"handler":"error","status_code":500}]},
        {"match":[{"path":["/a"]}],"handle":[{"handler":"static_response","abort":true}]},
        {"handle":[{"handler":"static_response","body":"x"}]}]}}}}})"},

    {"storage module, admin off and persistence off, without sites",
     "{\n\tstorage file_system {\n\t\troot /a\n\t}\n\tpersist_config off\n\tadmin off\n}\n",
     R"({"admin":{"disabled":true,"config":{"persist":false}},"storage":{"module":"file_system","root":"/a"}})"},

    {"servers option: listener wrappers and trusted proxies through their modules",
     "{\n\tservers {\n\t\tlistener_wrappers {\n\t\t\thttp_redirect\n\t\t\ttls\n\t\t}\n"
     "\t\ttrusted_proxies static 10.0.0.0/8\n\t\tclient_ip_headers X-Real-IP\n\t\tkeepalive_count 3\n"
     "\t\tmax_header_size 1KiB\n\t}\n}\n:8080 {\n\trespond x\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":[":8080"],
        "listener_wrappers":[{"wrapper":"http_redirect"},{"wrapper":"tls"}],
        "trusted_proxies":{"source":"static","ranges":["10.0.0.0/8"]},"client_ip_headers":["X-Real-IP"],
        "keepalive_count":3,"max_header_bytes":1024,
        "routes":[{"handle":[{"handler":"static_response","body":"x"}]}]}}}}})"},

    {"default_bind gives the listener host", "{\n\tdefault_bind 127.0.0.1\n}\n:8080 {\n\trespond \"x\"\n}\n",
     R"({"apps":{"http":{"servers":{"srv0":{"listen":["127.0.0.1:8080"],
        "routes":[{"handle":[{"handler":"static_response","body":"x"}]}]}}}}})"},
};

// Adapts each input, parses both the result and the expectation, and compares the two values. The
// ASSERTs leave the whole test, so a case that cannot be adapted or parsed stops the ones after
// it, while a mere difference is reported and the loop goes on.
TEST(QuarnfileAdaptTest, Golden) {
  // Nothing carries over between cases: generated names start afresh for each Quarnfile, which is
  // why "group2" and "srv0" turn up in several expectations. Named matchers are scoped more
  // narrowly still. Two sibling handle blocks can both define @in, one for /a/in and one for
  // /b/in, and each respond uses the definition of its own block.
  for (const auto& c : kGolden) {
    // The assertions below sit on the same source lines for all cases, so without this label a
    // failure would not tell which case it belongs to. It lasts until the end of the iteration.
    SCOPED_TRACE(c.name);
    quarnconfig::AdaptResult r = adapt(c.quarnfile);
    // Comes before the JSON is read, which is of use only without an error. Warnings in the result
    // are not looked at, so a case passes with or without them.
    ASSERT_FALSE(r.err) << r.err.Message();
    json::Value got, want;
    // Unmarshal returns an error, so false means that the text parsed. The raw text is printed,
    // since it is what would be at fault.
    ASSERT_FALSE(json::Unmarshal(r.json, got)) << r.json;
    // Keeps a typing mistake in the table apart from a wrong result. Expectations also have to
    // spell out what the adapter derives: a log block without a name becomes log0, gets an include
    // of http.log.access.log0, and adds the same name to the exclusions of the default log. A site
    // on the same server without a log of its own shows up under skip_hosts.
    ASSERT_FALSE(json::Unmarshal(c.json, want)) << "bad expectation";
    EXPECT_EQ(got, want) << "got:  " << r.json << "\nwant: " << c.json;
  }
}

// An input that must be refused, with the text its error must contain. The refusals come from
// different stages: some while tokens are read, such as an unknown directive, and some only when
// the whole configuration is put together, such as two sites with the same address or two servers
// with the same name. The latter concern no single token and carry no position.
struct BadCase {
  const char* quarnfile;
  // A part of the error, so it can stop where the rest is of no interest: "parsing
  // max_header_size: " leaves out the words of the size parser, and the text for duplicate servers
  // options ends before the addresses. It must not be empty, since an empty string is found in any
  // message.
  const char* message;
};

// Each failure names what is wrong and, where a token is at fault, its file and line.
const BadCase kBad[] = {
    {"respond {\n\trespond \"x\"\n}\n",
     "Quarnfile:1: parsed 'respond' as a site address, but it is a known directive; directives must appear in a site block"},
    {"localhost\nfoo bar\n",
     "Quarnfile:2: unrecognized directive: foo\nDid you mean to define a second site? If so, you must use curly braces "
     "around each site to separate their configurations."},
    {"localhost {\n\tfoo bar\n}\n", "Quarnfile:2: unrecognized directive: foo"},
    {"{\n\tnope 1\n}\n:80\n", "Quarnfile:2: unrecognized global option: nope"},
    {"{\n\thttp_port abc\n}\n:80\n",
     "parsing quarnfile tokens for 'http_port': converting port 'abc' to integer value: strconv.Atoi: parsing \"abc\": "
     "invalid syntax"},
    {"&(a) {\n\trespond 1\n}\n&(a) {\n\trespond 2\n}\n", "cannot have duplicate named_routes: a"},
    {"{\n\tservers {\n\t\tprotocols h1\n\t}\n\tservers {\n\t\tprotocols h2\n\t}\n}\n:80\n",
     "cannot have 'servers' global options with duplicate listener addresses: "},
    {"{\n\tservers {\n\t\tname x\n\t}\n}\n:80\n",
     "parsing quarnfile tokens for 'servers': cannot set a name for a server without a listener address, at Quarnfile:3"},
    {"{\n\tservers :80 {\n\t\tprotocols h1 h1\n\t}\n}\n:80\n",
     "parsing quarnfile tokens for 'servers': protocol h1 specified more than once, at Quarnfile:3"},
    {"{\n\tservers :80 {\n\t\tname a\n\t}\n\tservers :81 {\n\t\tname a\n\t}\n}\n:80 {\n}\n:81 {\n}\n",
     "applying global server options: cannot use duplicate server name 'a'"},
    {"{\n\torder respond before respond\n}\n:80\n",
     "parsing quarnfile tokens for 'order': directive 'respond' not found, at Quarnfile:2"},
    {"{\n\torder nope first\n}\n:80\n",
     "parsing quarnfile tokens for 'order': nope is not a registered directive, at Quarnfile:2"},
    {":80 {\n\tredir /a /b 200\n}\n",
     "parsing quarnfile tokens for 'redir': Redir code not in the 3xx range or 401: '200', at Quarnfile:2"},
    {":80 {\n\tredir /a /b nope\n}\n",
     "parsing quarnfile tokens for 'redir': Not a supported redir code type or not valid integer: 'nope', at Quarnfile:2"},
    {":80 {\n\tredir\n}\n",
     "parsing quarnfile tokens for 'redir': wrong argument count or unexpected line ending after 'redir', at Quarnfile:2"},
    {":80 {\n\thandle_errors 4x4 {\n\t\trespond 1\n\t}\n}\n",
     "parsing quarnfile tokens for 'handle_errors': bad status value '4x4': strconv.Atoi: parsing \"4x4\": invalid "
     "syntax, at Quarnfile:2"},
    {":80 {\n\thandle_errors Axx {\n\t\trespond 1\n\t}\n}\n",
     "parsing quarnfile tokens for 'handle_errors': bad status value 'A': strconv.Atoi: parsing \"A\": invalid syntax, at "
     "Quarnfile:2"},
    {":80 {\n\thandle_errors 4040 {\n\t\trespond 1\n\t}\n}\n",
     "parsing quarnfile tokens for 'handle_errors': bad status value '4040', at Quarnfile:2"},
    {":80 {\n\troot a b c\n}\n",
     "parsing quarnfile tokens for 'root': too many arguments; should only be a matcher and a path, at Quarnfile:2"},
    {":80 {\n\troot\n}\n",
     "parsing quarnfile tokens for 'root': too few arguments; must have at least a root path, at Quarnfile:2"},
    {":80 {\n\thandle {\n\t\tfoo\n\t}\n}\n",
     "parsing quarnfile tokens for 'handle': unrecognized directive: foo - are you sure your Quarnfile structure "
     "(nesting and braces) is correct?, at Quarnfile:4"},
    {":80 {\n\thandle {\n\t\tbind 1.2.3.4\n\t}\n}\n",
     "parsing quarnfile tokens for 'handle': directive 'bind' is not an ordered HTTP handler, so it cannot be used here - "
     "try placing within a route block or using the order global option"},
    {":80 {\n\troute {\n\t\tbind 1.2.3.4\n\t}\n}\n",
     "parsing quarnfile tokens for 'route': bind directive returned something other than an HTTP route or subroute"},
    {":80 {\n\troute {\n\t\thandle_errors {\n\t\t\trespond 1\n\t\t}\n\t}\n}\n",
     "parsing quarnfile tokens for 'route': handle_errors directive returned something other than an HTTP route or "
     "subroute"},
    {":80 {\n\tbind 1.2.3.4 {\n\t\tprotocol h1\n\t}\n}\n",
     "parsing quarnfile tokens for 'bind': unknown subdirective: protocol, at Quarnfile:3"},
    {":80 {\n\tbind 1.2.3.4 {\n\t\tprotocols\n\t}\n}\n",
     "parsing quarnfile tokens for 'bind': protocols requires one or more arguments, at Quarnfile:3"},
    {"a.example:80 {\n\trespond 1\n}\na.example:80 {\n\trespond 2\n}\n", "ambiguous site definition: a.example:80"},
    {":80 {\n\tinvoke nope\n}\n", "cannot invoke named route 'nope', which was not defined"},
    {":80 {\n\tinvoke a b\n}\n",
     "parsing quarnfile tokens for 'invoke': wrong argument count or unexpected line ending after 'b', at Quarnfile:2"},
    {":80 {\n\tabort now\n}\n",
     "parsing quarnfile tokens for 'abort': wrong argument count or unexpected line ending after 'now', at Quarnfile:2"},
    {":80 {\n\tfs a b\n}\n",
     "parsing quarnfile tokens for 'fs': wrong argument count or unexpected line ending after 'b', at Quarnfile:2"},
    {"http://a.example:8080 {\n\trespond 1\n}\nhttps://b.example:8080 {\n\trespond 2\n}\n",
     "server listening on [:8080] is configured for HTTP and cannot natively multiplex HTTP and HTTPS: "
     "https://b.example:8080"},
    {"https://b.example:8080 {\n\trespond 2\n}\n:8080 {\n\trespond 1\n}\n",
     "server listening on [:8080] is configured for HTTPS and cannot natively multiplex HTTP and HTTPS: :8080 (try "
     "specifying https:// in the address)"},
    {"ws://a.example {\n\trespond 1\n}\n",
     "server block 0, key 0 (ws://a.example): determining listener address: the scheme ws:// is only supported in "
     "browsers; use http:// instead"},
    {":80 {\n}\nftp://a.example, b.example {\n\trespond 1\n}\n",
     "server block 1, key 0 (ftp://a.example): determining listener address: unsupported URL scheme ftp://"},
    {"https://a.example:80 {\n\trespond 1\n}\n",
     "server block 0, key 0 (https://a.example:80): determining listener address: [https://a.example:80] scheme and "
     "port violate convention"},
    {"a.example:99999 {\n\trespond 1\n}\n", "parsing key: port 99999 is out of range"},
    {"a.example:x1 {\n\trespond 1\n}\n", "parsing key: invalid port 'x1': strconv.Atoi: parsing \"x1\": invalid syntax"},
    {":80 {\n\tlog_level fatal\n}\n",
     "parsing quarnfile tokens for 'log_level': invalid log level \"fatal\": expected DEBUG, INFO, WARN, or ERROR"},
    {":80 {\n\tlog_level a b\n}\n",
     "parsing quarnfile tokens for 'log_level': wrong argument count or unexpected line ending after 'b', at Quarnfile:2"},
    {":80 {\n\tlog_skip /x y\n}\n",
     "parsing quarnfile tokens for 'log_skip': wrong argument count or unexpected line ending after 'y', at Quarnfile:2"},
    {":80 {\n\tlog {\n\t\tinclude a\n\t}\n}\n",
     "parsing quarnfile tokens for 'log': include is not allowed in the log directive, at Quarnfile:3"},
    {":80 {\n\tlog {\n\t\toutput stderr\n\t\toutput stdout\n\t}\n}\n",
     "parsing quarnfile tokens for 'log': 'output' subdirective specified more than once in the same log block, at "
     "Quarnfile:4"},
    {":80 {\n\tlog {\n\t\tsampling {\n\t\t\tfirst 1\n\t\t\tfirst 2\n\t\t}\n\t}\n}\n",
     "parsing quarnfile tokens for 'log': 'first' specified more than once in the same sampling block, at Quarnfile:5"},
    {"{\n\tlog {\n\t\thostnames a\n\t}\n}\n",
     "parsing quarnfile tokens for 'log': hostnames is not allowed in the log global options, at Quarnfile:3"},
    {"{\n\tlog\n\tlog\n}\n", "parsing quarnfile tokens for 'log': duplicate global log option for: default, at Quarnfile:3"},
    {":80 {\n\trespond @nope \"x\"\n}\n", "parsing quarnfile tokens for 'respond': unrecognized matcher name: @nope"},
    {":80 {\n\trespond @ \"x\"\n}\n", "parsing quarnfile tokens for 'respond': unrecognized matcher name: @"},
    {":80 {\n\t@a method GET\n\t@a method POST\n}\n", "matcher is defined more than once: @a"},
    {":80 {\n\t@a method GET\n\thandle {\n\t\t@a method POST\n\t}\n}\n",
     "parsing quarnfile tokens for 'handle': matcher is defined more than once: @a"},
    {":80 {\n\t@a nope 1\n}\n", "getting matcher module 'nope': module not registered: http.matchers.nope"},
    {"{\n\tauto_https sometimes\n}\n:80\n",
     "parsing quarnfile tokens for 'auto_https': auto_https must be one of 'off', 'disable_redirects', 'disable_certs', "
     "or 'ignore_loaded_certs', at Quarnfile:2"},
    {"{\n\tpersist_config on\n}\n:80\n", "parsing quarnfile tokens for 'persist_config': persist_config must be 'off'"},
    {"{\n\tadmin off {\n\t\torigins a\n\t}\n}\n",
     "parsing quarnfile tokens for 'admin': No more option is allowed after turning off admin config"},
    {"{\n\ton_demand_tls {\n\t}\n}\n",
     "parsing quarnfile tokens for 'on_demand_tls': expected at least one config parameter for on_demand_tls"},
    {"{\n\ton_demand_tls {\n\t\task http://a\n\t\task http://b\n\t}\n}\n",
     "parsing quarnfile tokens for 'on_demand_tls': on-demand TLS permission module (or 'ask') already specified, at "
     "Quarnfile:4"},
    {"{\n\ton_demand_tls {\n\t\tinterval 1m\n\t}\n}\n",
     "the on_demand_tls 'interval' option is no longer supported, remove it from your config"},
    {"{\n\tacme_eab x {\n\t\tkey_id a\n\t}\n}\n",
     "parsing quarnfile tokens for 'acme_eab': wrong argument count or unexpected line ending after 'x'"},
    {"{\n\tech {\n\t}\n}\n", "parsing quarnfile tokens for 'ech': wrong argument count or unexpected line ending after 'ech', at Quarnfile:2"},
    {"{\n\tdns\n}\n", "parsing quarnfile tokens for 'dns': wrong argument count"},
    {"{\n\tmetrics {\n\t\tper_server\n\t}\n}\n",
     "parsing quarnfile tokens for 'metrics': unrecognized metrics option 'per_server', at Quarnfile:3"},
    {"{\n\tstorage_clean_interval soon\n}\n",
     "parsing quarnfile tokens for 'storage_clean_interval': failed to parse storage_clean_interval, must be a duration "
     "or 'off' "},
    {"{\n\tservers {\n\t\ttimeouts {\n\t\t\twrite_idle 1s 2 3\n\t\t}\n\t}\n}\n",
     "parsing quarnfile tokens for 'servers': wrong argument count"},
    {"{\n\tservers {\n\t\t0rtt on\n\t}\n}\n",
     "parsing quarnfile tokens for 'servers': unsupported 0rtt argument 'on' (only 'off' is supported)"},
    {"{\n\tservers {\n\t\tstrict_sni_host maybe\n\t}\n}\n",
     "strict_sni_host only supports 'on' or 'insecure_off', got 'maybe'"},
    {"{\n\tservers {\n\t\tclient_ip_headers A B A\n\t}\n}\n", "client IP header A specified more than once"},
    {"{\n\tservers {\n\t\tmax_header_size lots\n\t}\n}\n", "parsing max_header_size: "},
    {"{\n\tservers {\n\t\tnope\n\t}\n}\n", "unrecognized servers option 'nope'"},
    {"{\n\trenewal_window_ratio 1\n}\n",
     "parsing quarnfile tokens for 'renewal_window_ratio': renewal_window_ratio must be between 0 and 1 (exclusive)"},
};

// Adapts each input and searches the error for the expected text. The status values show how
// closely the texts follow the parsing: "4x4" is not a class and goes to the number conversion
// whole, "Axx" is a class by its form and only its "A" is converted, and "4040" converts without
// trouble but is refused for its value, so its message has no conversion error in it.
TEST(QuarnfileAdaptTest, Failures) {
  for (const auto& c : kBad) {
    // BadCase has no name, so the input itself labels the failure.
    SCOPED_TRACE(c.quarnfile);
    // Scoping of matchers has a limit that appears here as an error: a handle block may not define
    // @a again when the site around it already has one, although sibling blocks may each define
    // the same name.
    quarnconfig::AdaptResult r = adapt(c.quarnfile);
    // Fatal, because the next line needs a message to search. When an input is accepted by
    // mistake, the JSON is printed to show what the adapter made of it, and the cases after it do
    // not run.
    ASSERT_TRUE(r.err) << r.json;
    // A search and not a comparison, as the adapter may put its own context around the text:
    // "matcher is defined more than once: @a" is also the end of the longer message for the nested
    // case. The full message is printed on failure, so a changed wording can be read off directly.
    EXPECT_NE(r.err.Message().find(c.message), std::string::npos) << r.err.Message();
  }
}

// One target with special characters is written into three places of the page: a script, a refresh
// URL and a link. Each place has its own rules of escaping, so each is checked against its own
// exact text. A single escaping for all three would fail at least one of the checks.
TEST(QuarnfileAdaptTest, RedirHTMLEscapesEachPlace) {
  // Once the C++ and the Quarnfile quoting are undone, the target is /f?a=1&b="x');<p> and so
  // holds an ampersand, both kinds of quotes and both angle brackets. The * fills the place of the
  // matcher; without it the target, which begins with a slash, could be taken for a path matcher.
  quarnconfig::AdaptResult r = adapt(":80 {\n\tredir * \"/f?a=1&b=\\\"x');<p>\" html\n}\n");
  ASSERT_FALSE(r.err) << r.err.Message();
  // Has to outlive the references taken below, which point into it.
  json::Value got;
  ASSERT_FALSE(json::Unmarshal(r.json, got));
  // The site has no host and stands alone, so it is not wrapped, and the redirect's handler is
  // found at routes[0].handle[0] without a subroute in between. A second directive or a host in
  // the input would change this path.
  const json::Value& handler =
      got.AsObject().at("apps").AsObject().at("http").AsObject().at("servers").AsObject().at("srv0").AsObject()
          .at("routes").AsArray()[0].AsObject().at("handle").AsArray()[0];
  const auto& h = handler.AsObject();
  // Accepts a handler without headers as well as one whose headers lack Location; "headers" is
  // read only when it is there.
  EXPECT_EQ(h.count("headers") ? h.at("headers").AsObject().count("Location") : 0u, 0u);
  // The page itself does the redirecting, so it is sent as an ordinary 200 and not with the 302 of
  // a plain redir. The comparison is between JSON values because the member can also be a string,
  // as with "{http.vars.code}" in the golden cases.
  EXPECT_EQ(h.at("status_code"), json::Value(200));
  // In the script the ampersand becomes \x26 and the angle brackets \x3c and \x3e, while the
  // quotes get a backslash. The expected strings double each backslash once more for C++.
  const std::string& body = h.at("body").AsString();
  // In the script the target is a JavaScript string: entities would not be decoded
  // there, and nothing may end the string or the element.
  EXPECT_NE(body.find("window.location.replace(\"/f?a=1\\x26b=\\\"x\\');\\x3cp\\x3e\");"), std::string::npos) << body;
  // In attributes and text it is HTML-escaped; the refresh URL keeps its own quotes.
  EXPECT_NE(body.find("content=\"0; URL='/f?a=1&amp;b=&#34;x%27);&lt;p&gt;'\""), std::string::npos) << body;
  // Here the single quote is &#39;, while the refresh URL has %27. The browser decodes entities
  // before it reads the refresh value, so &#39; would turn back into a quote there and end
  // URL='...' early; a percent-encoded quote stays part of the URL. In the link the attribute is
  // enclosed in double quotes, so the entity is enough, and the target and the visible text are
  // escaped alike.
  EXPECT_NE(body.find("<a href=\"/f?a=1&amp;b=&#34;x&#39;);&lt;p&gt;\">/f?a=1&amp;b=&#34;x&#39;);&lt;p&gt;</a>"),
            std::string::npos)
      << body;
}

// The target is a request header whose value is known only when a request arrives. The adapter
// cannot escape it for HTML in advance, so the target goes into a Refresh header and the page is
// written without it.
TEST(QuarnfileAdaptTest, RedirHTMLKeepsExpandedTargetsOutOfTheBody) {
  // {header.X-Target} is a shorthand that the adapter expands to {http.request.header.X-Target},
  // the form expected below. /go is the path matcher here, so the second argument is the target.
  quarnconfig::AdaptResult r = adapt(":80 {\n\tredir /go {header.X-Target} html\n}\n");
  ASSERT_FALSE(r.err) << r.err.Message();
  json::Value got;
  ASSERT_FALSE(json::Unmarshal(r.json, got));
  // The same way down as in the test before. The path matcher adds a "match" to the route but
  // leaves its place as the first one and its handler unwrapped.
  const auto& h = got.AsObject().at("apps").AsObject().at("http").AsObject().at("servers").AsObject().at("srv0")
                      .AsObject().at("routes").AsArray()[0].AsObject().at("handle").AsArray()[0].AsObject();
  // Header values are lists even when there is one value, hence the array. The 0 is the delay in
  // seconds, so the browser moves on at once, and the placeholder stays in the value to be filled
  // in for each request.
  EXPECT_EQ(h.at("headers").AsObject().at("Refresh"), json::Value(json::Array{"0; url={http.request.header.X-Target}"}));
  // Looks for the opening brace alone, which covers the shorthand and the expanded form of the
  // placeholder. The whole page is searched, so a style rule or a script block with braces in this
  // page would fail the test as well.
  EXPECT_EQ(h.at("body").AsString().find('{'), std::string::npos) << h.at("body").AsString();
}

}  // namespace
}  // namespace httpquarnfile
