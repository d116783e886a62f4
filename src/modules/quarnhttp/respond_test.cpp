/*
 * Tests the steps of the "respond" command that need no running server: settling flags and the
 * final argument, filling the body template, and building the JSON server records. The tests call
 * the functions directly, mostly over tables whose rows are successes unless want_error is filled
 * in. Flags are parsed by the real flag set from respondFlags, so short, long and joined spellings
 * are covered along with the settings.
 */
#include "modules/quarnhttp/respond.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace quarnhttp {
namespace {

// The rows pin down who wins between flags and the final argument. "404" alone is a status, but
// after "--status 200" it is the body. "1000" and "42" are numbers outside 100 to 999 and leave
// the defaults of 200 and an empty body. With "--body x", a following "hello" is ignored, while
// giving both flags and an argument is an error.
TEST(Respond, StatusBodyAndHeadersFromFlags) {
  struct Case {
    std::vector<std::string> args;
    int64_t want_status;
    std::string want_body;
    std::map<std::string, std::string> want_headers = {};
    // When this is filled in, the wanted status, body and headers of the row are not looked at.
    std::string want_error = {};
  } cases[] = {
      {{}, 200, ""},
      {{"404"}, 404, ""},
      {{"1000"}, 200, ""},
      {{"42"}, 200, ""},
      {{"hello"}, 200, "hello"},
      {{"--status", "200", "404"}, 200, "404"},
      // Every form of the status flag counts as given.
      {{"-s", "201", "404"}, 201, "404"},
      {{"--status=202", "404"}, 202, "404"},
      {{"-s201", "404"}, 201, "404"},
      {{"--body", "x", "404"}, 404, "x"},
      {{"--body", "x", "hello"}, 200, "x"},
      {{"--body", "x", "--status", "201", "y"}, 0, "", {}, "unflagged argument \"y\" is overridden by flags"},
      {{"-b", "x", "-s", "201", "y"}, 0, "", {}, "unflagged argument \"y\" is overridden by flags"},
      {{"--body", "x", "--status", "201"}, 201, "x"},
      {{"a", "b"}, 0, "", {}, "too many unflagged arguments"},
      {{"-H", "x-one: 1", "--header", " X-Two :  two words ", "-H", "X-One: again"},
       200,
       "",
       {{"X-One", "again"}, {"X-Two", "two words"}}},
      {{"-H", "X-Empty:"}, 0, "", {}, "header 0: invalid format \"X-Empty:\" (expecting \"Field: value\")"},
      {{"-H", "ok: 1", "-H", "no colon"}, 0, "", {}, "header 1: invalid format \"no colon\" (expecting \"Field: value\")"},
      {{"-H", ": value"}, 0, "", {}, "header 0: invalid format \": value\""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    // A new flag set per row: parsed values and the record of which flags were given live in it,
    // and would otherwise carry over to the next row.
    auto fs = respondFlags();
    ASSERT_FALSE(fs->Parse(c.args)) << label;
    auto got = respondSettings(quarncmd::Flags(fs.get()));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok()) << label;
      // A part of the message is enough, so a row may give just its beginning.
      EXPECT_NE(got.error().Message().find(c.want_error), std::string::npos) << label << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << label << ": " << got.error().Message();
    EXPECT_EQ(got->status, c.want_status) << label;
    EXPECT_EQ(got->body, c.want_body) << label;
    EXPECT_EQ(got->headers, c.want_headers) << label;
  }
}

TEST(Respond, BodyTemplate) {
  struct Case {
    std::string tpl;
    std::string want;
    std::string want_error = {};
  } cases[] = {
      {"", ""},
      {"plain {placeholder} text", "plain {placeholder} text"},
      {"n={{.N}} port={{ .Port }} addr={{.Address}}", "n=2 port=8082 addr=localhost:8082"},
      {"a  {{- .N -}}  b", "a2b"},
      {"a {{/* note */}}b", "a b"},
      {"{{.N}}{{.N}}", "22"},
      {"x {{.Nope}}", "", "can't evaluate field Nope"},
      {"line\n{{.N", "", "template: body:2: unclosed action"},
      {"{{if .N}}x{{end}}", "", "unsupported action"},
  };
  for (const auto& c : cases) {
    // Number, port and address are the same for all rows, so "{{.N}}{{.N}}" must give "22".
    auto got = executeBodyTemplate(c.tpl, 2, 8082, "localhost:8082");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok()) << c.tpl;
      EXPECT_NE(got.error().Message().find(c.want_error), std::string::npos) << c.tpl << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.tpl << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.tpl;
  }
}

// Compares the complete JSON text, with the keys of each object in alphabetical order. Server
// number 1 turns the body "n{{.N}}" into "n1", the status 201 is written as a string, and the
// header value sits in an array.
TEST(Respond, ServerRecord) {
  RespondSettings s;
  s.status = 201;
  s.body = "n{{.N}}";
  s.headers = {{"X-A", "b"}};
  auto srv = buildHTTPServer(1, 9001, "127.0.0.1:9001", s, true);
  ASSERT_TRUE(srv.ok());
  EXPECT_EQ(*json::Marshal(*srv),
            R"({"automatic_https":{"disable_redirects":true},"idle_timeout":30000000000,"listen":["127.0.0.1:9001"],)"
            R"("logs":{},"max_header_bytes":10240,"read_header_timeout":10000000000,)"
            R"("routes":[{"handle":[{"body":"n1","handler":"static_response","headers":{"X-A":["b"]},"status_code":"201"}]}]})");
  // Default settings have an empty body, and access logging is off here, so neither key may
  // appear.
  RespondSettings plain;
  auto quiet = buildHTTPServer(0, 0, "unix//tmp/s.sock", plain, false);
  ASSERT_TRUE(quiet.ok());
  std::string js = *json::Marshal(*quiet);
  EXPECT_EQ(js.find("\"logs\""), std::string::npos) << js;
  EXPECT_EQ(js.find("\"body\""), std::string::npos) << js;
  RespondSettings bad;
  // An unknown field in the template must make the whole record fail.
  bad.body = "{{.Bad}}";
  EXPECT_FALSE(buildHTTPServer(0, 0, ":0", bad, false).ok());
}

// Each body spells out number, port and address, so one string shows all three values given to the
// template. "localhost" has no port and gets the default 0, which makes its address "localhost:0".
// The unix socket path appears unchanged, with number and port 0. The range 9-8 runs backwards and
// must be refused.
TEST(Respond, OneServerPerPortOfTheRange) {
  RespondSettings s;
  s.body = "{{.N}}@{{.Port}}@{{.Address}}";
  struct Case {
    std::string listen;
    std::map<std::string, std::pair<std::string, std::string>> want;  // name -> (listen, body)
    std::string want_error = {};
  } cases[] = {
      {"127.0.0.1:8000-8002",
       {{"static0", {"127.0.0.1:8000", "0@8000@127.0.0.1:8000"}},
        {"static1", {"127.0.0.1:8001", "1@8001@127.0.0.1:8001"}},
        {"static2", {"127.0.0.1:8002", "2@8002@127.0.0.1:8002"}}}},
      {":0", {{"static0", {":0", "0@0@:0"}}}},
      {"localhost", {{"static0", {"localhost:0", "0@0@localhost:0"}}}},
      {"unix//tmp/r.sock", {{"static0", {"unix//tmp/r.sock", "0@0@unix//tmp/r.sock"}}}},
      {"127.0.0.1:9-8", {}, "end port"},
  };
  for (const auto& c : cases) {
    auto got = buildServers(c.listen, s, false);
    if (!c.want_error.empty()) {
      EXPECT_FALSE(got.ok()) << c.listen;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.listen << ": " << got.error().Message();
    // The loop below looks only at wanted names, so this count is what catches a surplus server.
    ASSERT_EQ(got->size(), c.want.size()) << c.listen;
    // The object is moved into a value to be searched by name, so got must not be used after this.
    const json::Value all(std::move(*got));
    for (const auto& [name, want] : c.want) {
      const json::Value* srv = all.Find(name);
      ASSERT_NE(srv, nullptr) << c.listen << ": " << name;
      EXPECT_EQ(srv->Find("listen")->AsArray()[0].AsString(), want.first) << c.listen;
      const json::Value& handler = srv->Find("routes")->AsArray()[0].Find("handle")->AsArray()[0];
      EXPECT_EQ(handler.Find("body")->AsString(), want.second) << c.listen;
    }
  }
}

}  // namespace
}  // namespace quarnhttp
