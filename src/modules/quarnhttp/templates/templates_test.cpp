/*
 * Checks the template functions, the handler around them and the directive that configures it.
 * Function tests execute a text directly in a TemplateContext over a temporary site root, without
 * the handler. Handler tests provision a Templates object, let a small next handler write a page
 * and inspect what reached a recording writer, so they also cover buffering, header changes and
 * error statuses. Directive tests parse configuration text, once on its own and once through the
 * whole adapter.
 */
#include "modules/quarnhttp/templates/templates.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "modules/quarnhttp/test_support.h"
#include "quarnconfig/quarnconfig.h"
#include "platform/testsupport/pool_thread.h"
#include "platform/testsupport/response_recorder.h"
#include "platform/testsupport/temp_dir.h"

namespace templates {
namespace {

namespace fs = std::filesystem;
using quarnhttp::testing::ErrorContains;

// A site root with a few files, removed at the end of the test.
struct Site {
  // Fills the root with the files that the cases name. The members below are already initialized
  // when this body runs, so root is valid for the writes.
  Site() {
    Write("inc.html", "{{index .Args 0}}-{{index .Args 1}}");
    Write("plain.txt", "raw {{not a template}}");
    Write("defs.html", "{{define \"greet\"}}hi {{.}}{{end}}");
    // Includes itself, so rendering it would not end without a nesting limit.
    Write("self.html", "x{{include \"self.html\"}}");
    Write("sub/a.txt", "a");
    Write("nested.html", "[{{include \"sub/a.txt\"}}]");
  }
  void Write(const std::string& name, const std::string& body) const {
    // Creates "sub" before "sub/a.txt" is opened; an ofstream does not make directories itself.
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    std::ofstream(root + "/" + name) << body;
  }
  // Must stay above root: members are initialized in declaration order and root is read from tmp.
  testsupport::TempDir tmp{"quarn-tpl"};
  std::string root = tmp.path();
};

struct Case {
  const char* name;
  const char* text;
  const char* want;
  // Empty means the text must render to want. Otherwise the error must contain this string and
  // want is not looked at.
  const char* err = "";
};

// Executes template texts without the handler. The request and response header belong to the
// fixture, so what one case sets on them is still there for the next case of the same test.
class FunctionsTest : public ::testing::Test {
 protected:
  // Makes a new context for each call, so definitions imported by one text do not leak into the
  // next. The error goes out through err, and the buffer is returned even when execution failed.
  std::string Run(const std::string& text, Error* err) {
    auto ctx = std::make_shared<TemplateContext>();
    ctx->Root = site.root;
    ctx->Req = &req.req;
    ctx->RespHeader = &resp;
    std::string buf = text;
    *err = ctx->executeTemplateInBuffer("page", buf);
    return buf;
  }
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Error err;
      std::string out = Run(c.text, &err);
      // Looks at the first character: an empty string starts with its terminator, which is false.
      if (*c.err) {
        EXPECT_TRUE(ErrorContains(err, c.err));
      } else {
        // ASSERT leaves RunCases at once, so the cases after an unexpected error are not run,
        // while a failed EXPECT lets the loop go on.
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(out, c.want);
      }
    }
  }
  Site site;
  quarnhttp::testing::StatefulRequest req;
  http::Header resp;
};

// The first case prints the outer argument count after the include: 0 shows that the arguments 1
// and 2 were visible to the included file alone. The two dot-dot cases fail as missing files, one
// because the path is held below the root, the other because percent escapes are not decoded in
// file names.
TEST_F(FunctionsTest, FileFunctions) {
  RunCases({
      {"include with arguments", "{{include \"inc.html\" 1 2}}|{{len .Args}}", "1-2|0"},
      {"include of a nested path", "{{include \"nested.html\"}}", "[a]"},
      {"readFile is not executed", "{{readFile \"plain.txt\"}}", "raw {{not a template}}"},
      {"import adds definitions", "{{import \"defs.html\"}}{{template \"greet\" \"you\"}}", "hi you"},
      {"dot-dot stays below the root", "{{readFile \"../../../../etc/hostname\"}}", "", "No such file"},
      {"encoded dot-dot is a plain name", "{{readFile \"%2e%2e/plain.txt\"}}", "", "No such file"},
      {"include recursion is bounded", "{{include \"self.html\"}}", "", "include nesting exceeds 16 levels"},
      {"fileExists of a missing file", "{{fileExists \"nope\"}} {{fileExists \"plain.txt\"}}", "false true"},
      {"listFiles of a file", "{{listFiles \"plain.txt\"}}", "", "plain.txt is not a directory"},
      {"listFiles of a directory", "{{listFiles \"/sub\"}}", "[a.txt]"},
      {"fileStat", "{{(fileStat \"sub/a.txt\").Name}} {{(fileStat \"sub/a.txt\").Size}} {{(fileStat \"sub\").IsDir}}",
       "a.txt 1 true"},
  });
}

// A context without a root must refuse each file function, including fileExists, which could
// otherwise answer false and hide the setup mistake.
TEST_F(FunctionsTest, NoRootFails) {
  auto ctx = std::make_shared<TemplateContext>();
  for (const char* text : {"{{readFile \"a\"}}", "{{include \"a\"}}", "{{import \"a\"}}", "{{listFiles \"a\"}}",
                           "{{fileStat \"a\"}}", "{{fileExists \"a\"}}"}) {
    // Execution rewrites its buffer in place, so each text is copied into a string of its own.
    std::string buf = text;
    EXPECT_TRUE(ErrorContains(ctx->executeTemplateInBuffer("p", buf), "root file system not specified")) << text;
  }
}

// The size "999999" gives "1000 kB" because the unit is chosen before rounding: 999.999 kB is
// still below one MB and then rounds up. The quoted attribute case has a ">" inside its quotes,
// which must not end the tag.
TEST_F(FunctionsTest, TextFunctions) {
  setenv("QUARN_TPL_TEST", "set-value", 1);
  RunCases({
      {"stripHTML tags", "{{stripHTML \"a<b>c</b>d\"}}", "acd"},
      {"stripHTML lone bracket", "{{stripHTML \"x > y\"}}", "x > y"},
      {"stripHTML quoted attribute", "{{stripHTML \"<a title='1>2'>t</a>\"}}", "t"},
      {"stripHTML unterminated", "{{stripHTML \"a<b\"}}", "a"},
      {"humanize size", "{{humanize \"size\" \"999999\"}}|{{humanize \"size\" \"5\"}}|{{humanize \"size\" \"1500\"}}",
       "1000 kB|5 B|1.5 kB"},
      {"humanize bad size", "{{humanize \"size\" \"-1\"}}", "", "humanize: size cannot be parsed"},
      {"humanize unknown kind", "{{humanize \"bytes\" \"1\"}}", "", "no know function was given"},
      {"humanize old time", "{{humanize \"time\" \"Mon, 01 Jan 1900 15:04:05 -0700\"}}", "a long while ago"},
      {"humanize bad time", "{{humanize \"time\" \"yesterday\"}}", "", "humanize: time cannot be parsed"},
      {"pathEscape", "{{pathEscape \"a b/c?d;e,f@g:h\"}}", "a%20b%2Fc%3Fd%3Be%2Cf@g:h"},
      {"env", "{{env \"QUARN_TPL_TEST\"}}|{{env \"QUARN_TPL_UNSET_X\"}}", "set-value|"},
      {"placeholder without file provider", "[{{placeholder \"file./etc/hostname\"}}]", "[]"},
      {"general library", "{{upper \"a\"}} {{default \"d\" \"\"}} {{list 1 2 | len}}", "A d 2"},
  });
}

// The bodies start with a newline because the cut ends right after the closing marker, not after
// its line. The yaml case also has an empty line before the opening marker, which is skipped, and
// an unquoted 3 that arrives as a number.
TEST_F(FunctionsTest, FrontMatter) {
  RunCases({
      {"none", "{{$d := splitFrontMatter \"just text\"}}{{len $d.Meta}}|{{$d.Body}}", "0|just text"},
      {"yaml", "{{$d := splitFrontMatter \"\\n---\\ntitle: Hi\\nn: 3\\n---\\nbody\"}}{{$d.Meta.title}} {{$d.Meta.n}}|{{$d.Body}}",
       "Hi 3|\nbody"},
      {"yaml closed by dots", "{{$d := splitFrontMatter \"---\\na: 1\\n...\\nrest\"}}{{$d.Meta.a}}|{{$d.Body}}", "1|\nrest"},
      {"toml", "{{$d := splitFrontMatter \"+++\\ntitle = \\\"T\\\"\\n+++\\nx\"}}{{$d.Meta.title}}|{{$d.Body}}", "T|\nx"},
      {"json", "{{$d := splitFrontMatter \"{\\n\\\"a\\\": \\\"b\\\"\\n}\\ny\"}}{{$d.Meta.a}}|{{$d.Body}}", "b|\ny"},
      {"unterminated", "{{splitFrontMatter \"---\\na: 1\\n\"}}", "", "unterminated front matter"},
      {"bad yaml", "{{splitFrontMatter \"---\\na: [\\n---\\n\"}}", "", "yaml"},
  });
}

// The doubled backslashes reach the template as escapes inside its string literal, so the template
// parser, not the C++ compiler, turns them into the line breaks that Markdown needs.
TEST_F(FunctionsTest, Markdown) {
  Error err;
  std::string out = Run(
      "{{markdown \"# Title here\\n\\n*em* ~~del~~ <span class=x>raw</span>\\n\\n| a | b |\\n|---|---|\\n| 1 | 2 |\\n\\n"
      "- [x] done\\n\\nhttps://example.com\\n\\n```go\\nx := 1\\n```\\n\\n<script>kept</script>\"}}",
      &err);
  ASSERT_FALSE(err) << err.Message();
  // The id is the heading's text in lower case with the space turned into a hyphen.
  EXPECT_NE(out.find("<h1 id=\"title-here\">"), std::string::npos) << out;
  EXPECT_NE(out.find("<em>em</em>"), std::string::npos) << out;
  EXPECT_NE(out.find("<del>del</del>"), std::string::npos) << out;
  EXPECT_NE(out.find("<span class=x>raw</span>"), std::string::npos) << out;
  EXPECT_NE(out.find("<table>"), std::string::npos) << out;
  // The mark of a ticked task list item.
  EXPECT_NE(out.find("checked"), std::string::npos) << out;
  EXPECT_NE(out.find("<a href=\"https://example.com\">"), std::string::npos) << out;
  EXPECT_NE(out.find("<code class=\"language-go\">"), std::string::npos) << out;
  // Raw HTML is passed through, script elements included, so page authors are in full control of
  // the output.
  EXPECT_NE(out.find("<script>kept</script>"), std::string::npos) << out;
}

// The host loses its port, the remote address loses its port, the quotes around a cookie value are
// removed and the "+" in the query reads as a space. An absent cookie gives an empty string, not
// an error.
TEST_F(FunctionsTest, ContextMembers) {
  req.req.host = "example.com:8443";
  req.req.remote_addr = "192.0.2.1:5555";
  req.req.method = "POST";
  req.req.url.path = "/p";
  req.req.url.raw_query = "a=1&b=x+y";
  req.req.header.Add("Cookie", "one=1; two=\"2\"");
  req.req.header.Set("X-Test", "yes");
  RunCases({
      {"request fields", "{{.Req.Method}} {{.Req.URL.Path}} {{.Req.URL.Query.Get \"b\"}} {{.Req.Header.Get \"X-Test\"}}",
       "POST /p x y yes"},
      {"host", "{{.Host}}", "example.com"},
      {"remote ip", "{{.RemoteIP}}", "192.0.2.1"},
      {"cookies", "{{.Cookie \"two\"}}|{{.Cookie \"none\"}}", "2|"},
      {"header set inserts nothing", "a{{.RespHeader.Set \"X-A\" \"1\"}}b", "ab"},
  });
  // The template wrote through the context's pointer, so the change shows in the fixture's own
  // header.
  EXPECT_EQ(resp.Get("X-A"), "1");
  // A bracketed host without its closing bracket cannot be split, and the error has to come out of
  // the template.
  req.req.host = "[::1";
  RunCases({{"bad host", "{{.Host}}", "", "missing ']'"}});
}

// Run does not pass through Templates, so the removal of these two fields is the work of httpError
// itself and not of the handler's cleanup.
TEST_F(FunctionsTest, HTTPErrorCarriesStatus) {
  resp.Set("Etag", "\"x\"");
  resp.Set("Content-Type", "text/html");
  Error err;
  Run("a{{httpError 404}}", &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(quarnhttp::StatusOf(err), 404);
  EXPECT_FALSE(resp.Has("Etag"));
  EXPECT_FALSE(resp.Has("Content-Type"));
}

// The header carries the nesting depth between virtual requests: 3 is refused as a cycle, and a
// value that does not parse is an error of its own instead of counting as zero.
TEST_F(FunctionsTest, HTTPIncludeDepthHeader) {
  req.req.header.Set("Quarn-Templates-Include", "3");
  Error err;
  Run("{{httpInclude \"/x\"}}", &err);
  EXPECT_TRUE(ErrorContains(err, "virtual request cycle"));
  req.req.header.Set("Quarn-Templates-Include", "z");
  Run("{{httpInclude \"/x\"}}", &err);
  EXPECT_TRUE(ErrorContains(err, "parsing Quarn-Templates-Include"));
}

// The handler, driven with a next link that writes a page.
struct HandlerCase {
  const char* name;
  std::string method = "GET";
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  // Reached by successful rows alone; rows with want_error hold 0 here because the loop moves on
  // before the comparison.
  int want_status = 200;
  std::string want_body;
  bool want_error = false;
  int want_error_status = 0;
};

// Each row sends one page through a freshly provisioned handler. Listed types come out rendered,
// unlisted or absent types come out byte for byte, and a template failure has to leave the client
// without any output, so that the error can still be answered with its own status.
TEST(TemplatesHandlerTest, RendersListedTypes) {
  Site site;
  std::vector<HandlerCase> cases = {
      {"rendered html", "GET", "text/html; charset=utf-8", "<p>{{.Req.Method}} {{include \"sub/a.txt\"}}</p>", 200,
       "<p>GET a</p>"},
      {"json passes unchanged", "GET", "application/json", "{\"a\":\"{{x}}\"}", 200, "{\"a\":\"{{x}}\"}"},
      {"no content type passes", "GET", "", "{{.Req.Method}}", 200, "{{.Req.Method}}"},
      {"syntax error", "GET", "text/html", "{{if}}", 0, "", true, 500},
      {"httpError", "GET", "text/html", "{{httpError 404}}", 0, "", true, 404},
      {"head", "HEAD", "text/plain", "x{{1}}", 200, "x1"},
  };
  for (const HandlerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Templates t;
    t.FileRoot = site.root;
    quarnhttp::testing::TestContext tc;
    // Supplies the default media types, which the text/html and text/plain rows depend on; with an
    // empty list nothing would be buffered.
    ASSERT_FALSE(t.Provision(tc.ctx));
    ASSERT_FALSE(t.Validate());
    quarnhttp::testing::StatefulRequest req;
    req.req.method = c.method;
    req.req.url.path = "/page.html";
    testsupport::ResponseRecorder w;
    auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& rw, http::Request&) -> Error {
      // Left unset for the row without a type, which checks that such a page is not taken for a
      // template.
      if (!c.content_type.empty()) rw.Header().Set("Content-Type", c.content_type);
      rw.Header().Set("Etag", "\"abc\"");
      rw.Header().Set("Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT");
      rw.Header().Set("Accept-Ranges", "bytes");
      // The length of the source, which must not survive rendering: a client would wait for or cut
      // off bytes of the new body.
      rw.Header().Set("Content-Length", std::to_string(c.body.size()));
      rw.WriteHeader(200);
      (void)rw.Write(c.body);
      return {};
    });
    Error err = t.ServeHTTP(w, req.req, *next);
    if (c.want_error) {
      ASSERT_TRUE(err);
      EXPECT_EQ(quarnhttp::StatusOf(err), c.want_error_status);
      // The recorder's code stays 0 as long as no status was written to it, so this proves that
      // the page was still held back when the template failed.
      EXPECT_EQ(w.code, 0) << "nothing may reach the client";
      EXPECT_FALSE(w.header.Has("Etag"));
      EXPECT_FALSE(w.header.Has("Content-Type"));
      EXPECT_FALSE(w.header.Has("Last-Modified"));
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(w.code, c.want_status);
    EXPECT_EQ(w.body, c.want_body);
    // Inferred from the rows themselves, so a page meant to be rendered has to change. One whose
    // output equals its source would be checked as if it had passed through.
    bool rendered = c.want_body != c.body;
    if (rendered) {
      EXPECT_FALSE(w.sent.Has("Etag"));
      EXPECT_FALSE(w.sent.Has("Last-Modified"));
      EXPECT_FALSE(w.sent.Has("Accept-Ranges"));
      if (c.method == "HEAD") {
        // For HEAD the length is dropped, not recomputed, although the template was still
        // executed.
        EXPECT_FALSE(w.sent.Has("Content-Length"));
      } else {
        EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(c.want_body.size()));
      }
    } else {
      // A page that was not rendered keeps its validator, as its bytes are those the next handler
      // described.
      EXPECT_EQ(w.sent.Get("Etag"), "\"abc\"");
    }
  }
}

TEST(TemplatesHandlerTest, CustomDelimitersAndValidation) {
  Templates t;
  // One element is the invalid count here; an empty list would be accepted.
  t.Delimiters = {"[["};
  EXPECT_TRUE(ErrorContains(t.Validate(), "delimiters must consist of exactly two elements: opening and closing"));
  t.Delimiters = {"[[", "]]"};
  ASSERT_FALSE(t.Validate());
  quarnhttp::testing::TestContext tc;
  // Has to follow the assignment of Delimiters, because Provision copies them into the
  // configuration used for rendering.
  ASSERT_FALSE(t.Provision(tc.ctx));
  quarnhttp::testing::StatefulRequest req;
  testsupport::ResponseRecorder w;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& rw, http::Request&) -> Error {
    rw.Header().Set("Content-Type", "text/html");
    (void)rw.Write("{{.Req.Method}} [[.Req.Method]]");
    return {};
  });
  ASSERT_FALSE(t.ServeHTTP(w, req.req, *next));
  // With other delimiters set, the usual double braces are plain text, and the bracketed action
  // alone is executed.
  EXPECT_EQ(w.body, "{{.Req.Method}} GET");
}

// The next handler here discards the failed write and reports success, so the 500 has to come from
// the handler's second check, made after the next handler has returned.
TEST(TemplatesHandlerTest, OversizedBodyIsRefused) {
  Templates t;
  quarnhttp::testing::TestContext tc;
  ASSERT_FALSE(t.Provision(tc.ctx));
  quarnhttp::testing::StatefulRequest req;
  testsupport::ResponseRecorder w;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& rw, http::Request&) -> Error {
    rw.Header().Set("Content-Type", "text/html");
    std::string chunk(1 << 20, 'x');
    // 32 MiB divided by 1 MiB is 32, and the inclusive bound makes 33 writes: the first 32 fill
    // the buffer exactly to the limit and the last one is refused.
    for (std::size_t i = 0; i <= MaxRenderedBody / chunk.size(); ++i) (void)rw.Write(chunk);
    return {};
  });
  Error err = t.ServeHTTP(w, req.req, *next);
  ASSERT_TRUE(err);
  EXPECT_EQ(quarnhttp::StatusOf(err), 500);
  // No status reached the writer, so the truncated page was not sent.
  EXPECT_EQ(w.code, 0);
}

// Rows with an error text must fail with it. The checks after the branch fit the full block alone,
// so another valid row would need expected values of its own.
TEST(TemplatesDirectiveTest, Parses) {
  struct DCase {
    const char* name;
    const char* input;
    const char* err;
  };
  std::vector<DCase> cases = {
      {"full block", "templates {\n mime text/html text/x\n between [[ ]]\n root /srv\n}", ""},
      {"between needs two", "templates {\n between [[\n}", "wrong argument count"},
      {"mime needs one", "templates {\n mime\n}", "wrong argument count"},
      {"unknown subdirective", "templates {\n mimes text/html\n}", "unrecognized subdirective 'mimes'"},
      {"argument on the line", "templates foo", "wrong argument count"},
  };
  for (const DCase& c : cases) {
    SCOPED_TRACE(c.name);
    Templates t;
    Error err = quarnhttp::testing::UnmarshalQuarnfileText(c.input, t);
    if (*c.err) {
      EXPECT_TRUE(ErrorContains(err, c.err));
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(t.MIMETypes, (std::vector<std::string>{"text/html", "text/x"}));
    EXPECT_EQ(t.Delimiters, (std::vector<std::string>{"[[", "]]"}));
    EXPECT_EQ(t.FileRoot, "/srv");
  }
}

}  // namespace
}  // namespace templates

namespace templates {
namespace {

// Follows the recursion down to its limit on a pool thread. If the nested calls needed more stack
// than such a thread has, the test would crash instead of reporting the limit's error, so a higher
// limit or larger frames must still pass here.
TEST_F(FunctionsTest, IncludeRecursionFitsAPoolThreadStack) {
  testsupport::OnPoolThread([&] {
    Error err;
    Run("{{include \"self.html\"}}", &err);
    EXPECT_TRUE(ErrorContains(err, "include nesting exceeds"));
  });
}

// An extension module's functions, reached directly and through maybe.
class TestFunctions final : public quarn::Module, public CustomFunctions {
 public:
  // The module has no settings, so an empty JSON object is a complete configuration for it.
  QUARN_JSON_FIELDS(TestFunctions)
  quarn::ModuleInfo QuarnModule() const override {
    return {"http.handlers.templates.functions.test", [] { return std::make_shared<TestFunctions>(); }};
  }
  std::string TypeName() const override { return "*templates.TestFunctions"; }
  tmpl::FuncMap CustomTemplateFunctions() override {
    tmpl::FuncMap m;
    // One function that succeeds visibly and one that fails, so a test can tell a working call, a
    // skipped call and a passed-on error apart.
    m["shout"] = tmpl::Fn(1, [](std::span<const tmpl::Value> a) -> Result<tmpl::Value> {
      return tmpl::Value(tmpl::ToText(a[0]) + "!");
    });
    m["nope"] = tmpl::Fn(0, [](std::span<const tmpl::Value>) -> Result<tmpl::Value> { return errors::New("nope failed"); });
    return m;
  }
};

// Covers the difference that maybe makes: an unknown function name yields nothing, while a
// function that exists and fails still fails the page.
TEST(TemplatesHandlerTest, ExtensionFunctionsAndMaybe) {
  static std::once_flag once;
  // Guarded so that repeating the test in one process does not register the same module twice.
  std::call_once(once, [] { quarn::RegisterModule<TestFunctions>(); });
  Templates t;
  // The key is the last part of the module's name; the namespace in front of it comes from the
  // field's declaration.
  t.ExtensionsRaw["test"] = json::Raw("{}");
  quarnhttp::testing::TestContext tc;
  ASSERT_FALSE(t.Provision(tc.ctx));
  struct Case {
    const char* page;
    const char* want;
    const char* err;
  };
  for (const Case& c : std::vector<Case>{
           {"{{shout \"a\"}} {{maybe \"shout\" \"b\"}} [{{maybe \"missing\" 1}}]", "a! b! []", ""},
           {"{{maybe \"nope\"}}", "", "nope failed"},
       }) {
    SCOPED_TRACE(c.page);
    quarnhttp::testing::StatefulRequest req;
    testsupport::ResponseRecorder w;
    std::string page = c.page;
    auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& rw, http::Request&) -> Error {
      rw.Header().Set("Content-Type", "text/html");
      (void)rw.Write(page);
      return {};
    });
    Error err = t.ServeHTTP(w, req.req, *next);
    if (*c.err) {
      EXPECT_TRUE(ErrorContains(err, c.err));
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(w.body, c.want);
    }
  }
}

}  // namespace
}  // namespace templates

namespace templates {
namespace {

// The directive through the Quarnfile adapter: its place in the route and its JSON keys.
TEST(TemplatesDirectiveTest, AdaptsToTheHandler) {
  // Runs a whole site block through the adapter, so the directive's registration, its parser and
  // the JSON field names are checked together.
  std::shared_ptr<quarnconfig::Adapter> a = quarnconfig::GetAdapter("quarnfile");
  ASSERT_TRUE(a);
  quarnconfig::Options opts{{"filename", std::string("Quarnfile")}};
  quarnconfig::AdaptResult r =
      a->Adapt(":8080 {\n\trespond \"x\"\n\ttemplates {\n\t\tbetween [[ ]]\n\t\tmime text/html\n\t}\n}\n", &opts);
  ASSERT_FALSE(r.err) << r.err.Message();
  // The root was not given, so its key is absent: empty fields are left out of the JSON.
  EXPECT_NE(r.json.find(R"({"delimiters":["[[","]]"],"handler":"templates","mime_types":["text/html"]})"),
            std::string::npos)
      << r.json;
  // templates runs before respond whatever their order in the block.
  EXPECT_LT(r.json.find("\"templates\""), r.json.find("\"static_response\"")) << r.json;

  // A misspelled subdirective must stop the adaptation and not be dropped silently.
  quarnconfig::AdaptResult bad = a->Adapt(":8080 {\n\ttemplates {\n\t\tbetwen [[ ]]\n\t}\n}\n", &opts);
  EXPECT_TRUE(ErrorContains(bad.err, "unrecognized subdirective 'betwen'"));
}

}  // namespace
}  // namespace templates

namespace templates {
namespace {

// The offsets are turned into times relative to the current clock, written out and read back by
// Humanize, which takes its own later reading of the clock. The five-day row has an extra minute
// for that delay: with exactly five days, a second lost in between would give "4 days from now".
// For past times the delay only adds to the distance.
TEST(HumanizeTest, RelativeTimes) {
  const char* layout = "2006-01-02T15:04:05Z07:00";
  struct Case {
    int64_t offset_sec;  // from now; negative is past
    const char* want;
  };
  const int64_t day = 86400;
  for (const Case& c : std::vector<Case>{
           {-90, "1 minute ago"},
           {-3 * 3600 - 60, "3 hours ago"},
           {-36 * 3600, "1 day ago"},
           {-3 * day - 60, "3 days ago"},
           {-10 * day, "1 week ago"},
           {-20 * day, "2 weeks ago"},
           {-100 * day, "3 months ago"},
           {-400 * day, "1 year ago"},
           {-800 * day, "2 years ago"},
           {-20000 * day, "a long while ago"},
           {5 * day + 60, "5 days from now"},
       }) {
    SCOPED_TRACE(c.want);
    timeutil::Time t = timeutil::Time::Unix(timeutil::Time::Now().Unix() + c.offset_sec, 0);
    // The layout has colons of its own; Humanize splits at the first one, so the rest of the
    // layout stays whole.
    Result<std::string> got = Humanize(std::string("time:") + layout, t.Format(layout));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace templates
