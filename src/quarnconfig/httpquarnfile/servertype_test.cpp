/*
 * Checks how parsed Quarnfile blocks become the JSON configuration document, by two routes. The
 * tests of key checks, caller options and the empty result build blocks by hand with tok and site
 * and call Setup directly, which lets them feed it blocks the parser would refuse and look at the
 * options map afterwards. The others pass Quarnfile text through adaptJSON, so that registry,
 * parser and Setup run together, and then examine the resulting JSON.
 */
#include "quarnconfig/httpquarnfile/servertype.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "quarn/duration.h"
#include "quarnconfig/httpquarnfile/logs.h"
#include "quarnconfig/quarnconfig.h"

namespace httpquarnfile {
namespace {

quarnfile::Token tok(const std::string& text, int line = 1) {
  quarnfile::Token t;
  t.File = "Quarnfile";
  t.Line = line;
  t.Text = text;
  return t;
}

quarnfile::ServerBlock site(std::vector<std::string> keys, std::vector<std::vector<std::string>> segments) {
  quarnfile::ServerBlock b;
  b.HasBraces = true;
  for (const auto& k : keys) b.Keys.push_back(tok(k));
  int line = 2;
  for (const auto& seg : segments) {
    quarnfile::Segment s;
    for (const auto& t : seg) s.push_back(tok(t, line));
    ++line;
    b.Segments.push_back(s);
  }
  return b;
}

TEST(SetupTest, KeyChecks) {
  ServerType st;
  Options opts;
  // The parser refuses such a key first; Setup still checks what it is given.
  quarnfile::SetupResult r = st.Setup({site({"@m"}, {{"respond", "x"}})}, opts);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "Quarnfile:1: cannot define a matcher outside of a site block: '@m'");
  // In the second position it is an address like any other.
  r = st.Setup({site({":80", "@m"}, {})}, opts);
  // Setup may succeed or fail for some other reason here; the check rules out just the matcher
  // message.
  EXPECT_FALSE(r.err && r.err.Message().find("cannot define a matcher") != std::string::npos);

  // The keyless block comes second on purpose: in first place it would be read as global options,
  // as in NoServerNoHTTPApp.
  r = st.Setup({site({":80"}, {}), site({}, {{"debug"}})}, opts);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "server block without any key is global configuration, and if used, it must be first");
}

TEST(SetupTest, CallerOptionsOfTheWrongKindWarnAndTheCallersMapStays) {
  ServerType st;
  // http_port holds a string and grace_period a plain int, which gives one warning each, in that
  // order. The order entry is dropped without a third warning.
  Options opts{{"http_port", std::string("80")}, {"grace_period", 5}, {"order", std::vector<std::string>{"x"}}};
  quarnfile::SetupResult r = st.Setup({site({":8080"}, {{"respond", "x"}})}, opts);
  ASSERT_FALSE(r.err) << r.err.Message();
  // Fatal on mismatch, because the next lines index both entries.
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0].Message, "not an integer type");
  EXPECT_EQ(r.warnings[1].Message, "not a duration type");
  std::string http = r.config.AppsRaw.at("http").bytes();
  EXPECT_EQ(http.find("http_port"), std::string::npos) << http;
  // The caller's order is dropped (respond still adapts), and the caller's map is kept.
  EXPECT_EQ(opts.size(), 3u);
  // An entry here would mean that routes Setup collects for itself had leaked into the caller's
  // map.
  EXPECT_FALSE(opts.count("named_routes"));
}

// A port from the caller and a grace_period from the text are both set, yet without a site to
// serve the result holds no app and no logging section.
TEST(SetupTest, NoServerNoHTTPApp) {
  ServerType st;
  Options opts{{"http_port", int64_t{8080}}};
  quarnfile::SetupResult r = st.Setup({site({}, {{"grace_period", "5s"}})}, opts);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.config.AppsRaw.empty());
  EXPECT_FALSE(r.config.Logging);
}

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void, so r.json is
// returned even after a failed adaptation.
std::string adaptJSON(const std::string& text) {
  quarnconfig::AdaptResult r = quarnconfig::GetAdapter("quarnfile")->Adapt(text, nullptr);
  EXPECT_FALSE(r.err) << r.err.Message();
  return r.json;
}

TEST(SetupTest, DebugAndGlobalLogs) {
  struct Case {
    const char* name;
    const char* quarnfile;
    const char* logging;  // the "logging" member, or "" for none
  };
  // In the include and exclude case the includes of errs also become excludes of the default log:
  // a, http.log.error and b come out sorted as a, b, http.log.error, while errs keeps its own
  // includes in written order.
  const Case cases[] = {
      {"debug gives a default log without level its level",
       "{\n\tdebug\n\tlog {\n\t\toutput stderr\n\t}\n}\n",
       R"({"logs":{"default":{"writer":{"output":"stderr"},"level":"DEBUG"}}})"},
      {"a level of its own stays", "{\n\tdebug\n\tlog {\n\t\tlevel WARN\n\t}\n}\n",
       R"({"logs":{"default":{"level":"WARN"}}})"},
      {"a blockless default log means no default log at all", "{\n\tdebug\n\tlog\n}\n", ""},
      {"writer and sampling",
       "{\n\tlog {\n\t\toutput discard\n\t\tsampling {\n\t\t\tinterval 1s\n\t\t\tfirst 2\n\t\t\tthereafter 3\n"
       "\t\t}\n\t}\n}\n",
       R"({"logs":{"default":{"writer":{"output":"discard"},"sampling":{"interval":1000000000,"first":2,"thereafter":3}}}})"},
      {"global logs with include and exclude, repeated lines accumulate",
       "{\n\tlog {\n\t\texclude a\n\t}\n\tlog errs {\n\t\tinclude http.log.error\n\t\tinclude b\n\t\texclude c\n\t}\n}\n",
       R"({"logs":{"default":{"exclude":["a","b","http.log.error"]},"errs":{"include":["http.log.error","b"],"exclude":["c"]}}})"},
      {"site log names excluded from the default once, over several sites",
       ":80 {\n\tlog shared {\n\t\tlevel INFO\n\t}\n}\n:81 {\n\tlog shared {\n\t\tlevel INFO\n\t}\n}\n",
       R"({"logs":{"default":{"exclude":["http.log.access.shared"]},"shared":{"level":"INFO","include":["http.log.access.shared"]}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = adaptJSON(c.quarnfile);
    json::Value doc;
    ASSERT_FALSE(json::Unmarshal(out, doc)) << out;
    const auto& obj = doc.AsObject();
    // An empty expectation means the member must be absent; an empty object would fail too.
    if (std::string(c.logging).empty()) {
      EXPECT_FALSE(obj.count("logging")) << out;
      continue;
    }
    ASSERT_TRUE(obj.count("logging")) << out;
    // Both sides are compared as parsed values, so the order of object members does not matter,
    // but the order inside arrays does.
    json::Value want;
    ASSERT_FALSE(json::Unmarshal(c.logging, want));
    EXPECT_EQ(obj.at("logging"), want) << out;
  }
}

// Port 8080 takes the servers entry that names it, and 8081 falls to the entry without an address.
// The entries are not merged: api shows neither the credentials flag nor strict_sni_host. The
// second server is srv1, not srv0, because the index counts the renamed server too.
TEST(SetupTest, ServersOptionsChooseByListener) {
  std::string out = adaptJSON(
      "{\n\tservers :8080 {\n\t\tname api\n\t\ttrace\n\t}\n\tservers {\n\t\tlog_credentials\n\t\tstrict_sni_host insecure_off\n\t}\n}\n"
      ":8080 {\n\trespond 1\n}\n:8081 {\n\trespond 2\n}\n");
  json::Value doc;
  ASSERT_FALSE(json::Unmarshal(out, doc)) << out;
  const auto& servers = doc.AsObject().at("apps").AsObject().at("http").AsObject().at("servers").AsObject();
  ASSERT_EQ(servers.size(), 2u) << out;
  ASSERT_TRUE(servers.count("api")) << out;
  ASSERT_TRUE(servers.count("srv1")) << out;
  EXPECT_EQ(servers.at("api").AsObject().at("logs"), json::Value(json::Object{{"trace", true}}));
  EXPECT_FALSE(servers.at("api").AsObject().count("strict_sni_host"));
  EXPECT_EQ(servers.at("srv1").AsObject().at("logs"), json::Value(json::Object{{"should_log_credentials", true}}));
  EXPECT_EQ(servers.at("srv1").AsObject().at("strict_sni_host"), json::Value(false));
}

// per_host is given under servers while the global metrics line is bare; the bare line must not
// wipe out the setting that moves up.
TEST(SetupTest, DeprecatedServerMetricsMoveToTheApp) {
  std::string out = adaptJSON("{\n\tservers {\n\t\tmetrics {\n\t\t\tper_host\n\t\t}\n\t}\n\tmetrics\n}\n:80 {\n\trespond 1\n}\n");
  json::Value doc;
  ASSERT_FALSE(json::Unmarshal(out, doc)) << out;
  const auto& http = doc.AsObject().at("apps").AsObject().at("http").AsObject();
  EXPECT_EQ(http.at("metrics"), json::Value(json::Object{{"per_host", true}})) << out;
  EXPECT_FALSE(http.at("servers").AsObject().at("srv0").AsObject().count("metrics")) << out;
}

// Unnamed site logs draw their names from one counter for the whole document. Restarted at each
// site, it would call both logs log0 and their settings would share one entry.
TEST(SetupTest, LogCounterSpansSites) {
  std::string out = adaptJSON(":80 {\n\tlog {\n\t\tlevel INFO\n\t}\n}\n:81 {\n\tlog {\n\t\tlevel INFO\n\t}\n}\n");
  EXPECT_NE(out.find("\"log0\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"log1\""), std::string::npos) << out;
  EXPECT_NE(out.find("http.log.access.log1"), std::string::npos) << out;
}

}  // namespace
}  // namespace httpquarnfile
