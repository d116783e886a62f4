/*
 * Runs the file matcher against a real temporary directory and checks which candidate wins and
 * what the http.matchers.file.* placeholders then hold. A typical case fills a MatchFile from JSON
 * or directly, sets Root, calls Provision, then passes a request to MatchWithError and reads the
 * result back from that request's replacer. Requests get their path placeholder either by an
 * explicit Set or from AddHTTPPlaceholders, and both routes are covered. Other cases share one
 * request between matchers or calls, because published values and stat results live as long as the
 * request. Path splitting and error entries are tested without the directory.
 */
#include "modules/quarnhttp/fileserver/matcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "modules/quarnhttp/expression.h"
#include "modules/quarnhttp/paths.h"
#include "modules/quarnhttp/placeholders.h"
#include "platform/slashpath/slashpath.h"
#include "platform/testsupport/temp_dir.h"
#include "modules/quarnhttp/test_support.h"

namespace fileserver {
namespace {

using quarnhttp::testing::ErrorContains;

// Splitting needs no Provision: SplitPath alone decides the result. When no delimiter ends a
// segment, the whole path comes back as the file and the rest is empty.
TEST(MatchFileParts, FirstSplit) {
  MatchFile m;
  m.SplitPath = {".php"};
  struct Case {
    std::string path, file, rest;
  };
  // A delimiter counts only where a segment ends, and letter case is ignored. In "/a.phps/b.php/c"
  // the first ".php" is followed by "s" and is passed over, so the split falls after "b.php" and
  // leaves "/c". In "/index.php" the delimiter ends the path, which leaves an empty rest.
  const Case cases[] = {
      {"/index.php/a/b", "/index.php", "/a/b"},
      {"/INDEX.PHP/x", "/INDEX.PHP", "/x"},
      {"/index.phpx/y", "/index.phpx/y", ""},
      {"/index.php", "/index.php", ""},
      {"/a.phps", "/a.phps", ""},
      {"/a.phps/b.php/c", "/a.phps/b.php", "/c"},
  };
  for (const Case& c : cases) {
    auto [file, rest] = m.firstSplit(c.path);
    EXPECT_EQ(file, c.file) << c.path;
    EXPECT_EQ(rest, c.rest) << c.path;
  }
  // The order of SplitPath outranks the position in the path. ".php" is tried first and ends
  // "/a.html/b.php", so nothing remains, although splitting at the earlier ".html" would have
  // given "/a.html" and "/b.php".
  MatchFile two;
  two.SplitPath = {".php", ".html"};
  auto [file, rest] = two.firstSplit("/a.html/b.php");
  EXPECT_EQ(file, "/a.html/b.php");
  EXPECT_EQ(rest, "");
}

// An error entry is "=" followed by a three-digit number, with a leading plus sign accepted.
// Anything else yields an empty error, which lets the caller treat the entry as an ordinary file
// name.
TEST(MatchFileParts, ErrorEntries) {
  EXPECT_EQ(quarnhttp::StatusOf(parseErrorCode("=404")), 404);
  EXPECT_EQ(quarnhttp::StatusOf(parseErrorCode("=+503")), 503);
  // 99 and 1000 lie just outside the three-digit range; the last two have no "=" at the start.
  for (const char* no : {"=", "=abc", "=99", "=1000", "404", "a=404"}) {
    EXPECT_FALSE(parseErrorCode(no)) << no;
  }
}

// Gives each test its own directory tree and module context. Matchers have to be pointed at root
// before they are provisioned.
class MatchFileTest : public ::testing::Test {
 protected:
  // The two text files differ in length, 1 byte against 9, so the size policies have a clear
  // winner. An index.php exists both at the top and in docs, which lets directory requests resolve
  // to a script.
  void SetUp() override {
    std::filesystem::create_directories(root + "/docs");
    std::ofstream(root + "/small.txt") << "1";
    std::ofstream(root + "/big.txt") << "123456789";
    std::ofstream(root + "/index.php") << "<?php";
    std::ofstream(root + "/docs/index.php") << "<?php";
  }

  struct Out {
    Result<bool> matched = false;
    std::string relative, absolute, remainder, type;
  };
  // Takes one configuration through unmarshal, Provision, Validate and a match on a fresh request.
  // A placeholder with no value is returned as an empty string, so callers can't tell unset from
  // empty here.
  Out Match(const std::string& js, const std::string& path) {
    MatchFile m;
    EXPECT_FALSE(json::Unmarshal(js, m)) << js;
    // Set after the unmarshal and before Provision, so the temporary directory is in place by the
    // time the matcher prepares itself.
    m.Root = root;
    EXPECT_FALSE(m.Provision(tc.ctx));
    EXPECT_FALSE(m.Validate());
    quarnhttp::testing::StatefulRequest sr;
    sr.req.url.path = path;
    // No placeholder provider is installed on this request, so the path has to be put on the
    // replacer by hand for "{http.request.uri.path}" to expand.
    quarnhttp::GetReplacer(sr.req).Set("http.request.uri.path", path);
    Out o;
    o.matched = m.MatchWithError(sr.req);
    quarn::Replacer& repl = quarnhttp::GetReplacer(sr.req);
    o.relative = repl.GetString("http.matchers.file.relative").value_or("");
    o.absolute = repl.GetString("http.matchers.file.absolute").value_or("");
    o.remainder = repl.GetString("http.matchers.file.remainder").value_or("");
    o.type = repl.GetString("http.matchers.file.type").value_or("");
    return o;
  }

  // Must stay declared before root: members are initialised in declaration order, and root takes
  // its value from tmp.path().
  testsupport::TempDir tmp{"quarn-mf"};
  std::string root = tmp.path();
  quarnhttp::testing::TestContext tc;
};

// Entries led by the request path read it from the request where the request's
// own placeholders give it, and from a value set under its name when there is one;
// either way the candidates are those the expanded text names.
TEST_F(MatchFileTest, RequestPathEntries) {
  struct Case {
    const char* js;
    const char* path;      // the request's path
    const char* override;  // a value set under http.request.uri.path (nullptr: none)
    bool matched;
    const char* relative;
    const char* remainder;
  };
  // The expected value is the cleaned join of path and trailing text: "/docs" with "/../small.txt"
  // becomes "/small.txt", and "/" with "/index.php" becomes "/index.php". A trailing slash written
  // in the entry is kept, so "/docs" with "/" reports "/docs/", while one that comes from the
  // request is dropped, as "/small.txt/" shows.
  const Case cases[] = {
      {R"({"try_files":["{http.request.uri.path}"]})", "/small.txt", nullptr, true, "/small.txt", ""},
      {R"({"try_files":["{http.request.uri.path}/index.php"]})", "/docs", nullptr, true, "/docs/index.php", ""},
      {R"({"try_files":["{http.request.uri.path}/index.php"]})", "/small.txt", nullptr, false, "", ""},
      {R"({"try_files":["{http.request.uri.path}", "=404"]})", "/nope", nullptr, false, "", ""},
      {R"({"try_files":["{http.request.uri.path}"], "split_path":[".php"]})", "/index.php/a/b", nullptr, true,
       "/index.php", "/a/b"},
      {R"({"try_files":["{http.request.uri.path}/"]})", "/docs", nullptr, true, "/docs/", ""},
      {R"({"try_files":["{http.request.uri.path}{http.request.uri.query}"]})", "/small.txt", nullptr, true,
       "/small.txt", ""},
      {R"({"try_files":["{http.request.uri.path}"]})", "/nope.txt", "/big.txt", true, "/big.txt", ""},
      {R"({"try_files":["{http.request.uri.path}/index.php"]})", "/nope", "/docs", true, "/docs/index.php", ""},
      // Paths that are not clean are cleaned with the text after them, clean ones
      // before and after them or not.
      {R"({"try_files":["{http.request.uri.path}/index.php"]})", "/docs/", nullptr, true, "/docs/index.php", ""},
      {R"({"try_files":["{http.request.uri.path}/index.php"]})", "/x/../docs", nullptr, true, "/docs/index.php",
       ""},
      {R"({"try_files":["{http.request.uri.path}/index.php"]})", "/docs", nullptr, true, "/docs/index.php", ""},
      {R"({"try_files":["{http.request.uri.path}/index.php"]})", "/", nullptr, true, "/index.php", ""},
      {R"({"try_files":["{http.request.uri.path}/index.php"]})", "//docs", nullptr, true, "/docs/index.php", ""},
      {R"({"try_files":["{http.request.uri.path}/./index.php"]})", "/docs", nullptr, true, "/docs/index.php", ""},
      {R"({"try_files":["{http.request.uri.path}/../small.txt"]})", "/docs", nullptr, true, "/small.txt", ""},
      {R"({"try_files":["{http.request.uri.path}"]})", "/small.txt/", nullptr, true, "/small.txt", ""},
      {R"({"try_files":["{http.request.uri.path}"]})", "/docs/../small.txt", nullptr, true, "/small.txt", ""},
      {R"({"try_files":["{http.request.uri.path}"]})", "/small.txt", nullptr, true, "/small.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.js) + " " + c.path);
    MatchFile m;
    ASSERT_FALSE(json::Unmarshal(c.js, m));
    m.Root = root;
    ASSERT_FALSE(m.Provision(tc.ctx));
    quarnhttp::testing::StatefulRequest sr;
    // With this provider the path placeholder comes from the request's own URL, unlike in the
    // Match helper, where it is set explicitly.
    sr.state->add_placeholders = &quarnhttp::AddHTTPPlaceholders;
    sr.req.url.path = c.path;
    quarn::Replacer& repl = quarnhttp::GetReplacer(sr.req);
    // Has to happen before the match. The override rows use a request path that does not exist,
    // such as "/nope.txt", so they pass only if the set value is the one used.
    if (c.override != nullptr) repl.Set("http.request.uri.path", std::string(c.override));
    Result<bool> got = m.MatchWithError(sr.req);
    if (!c.matched) {
      // The "=404" row ends in an error and the other unmatched rows in a plain false, so both are
      // accepted. The ok() test comes first because an error result holds no bool to read.
      EXPECT_TRUE(!got.ok() || !*got);
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got);
    EXPECT_EQ(repl.GetString("http.matchers.file.relative").value_or("?"), c.relative);
    EXPECT_EQ(repl.GetString("http.matchers.file.remainder").value_or("?"), c.remainder);
    EXPECT_EQ(repl.GetString("http.matchers.file.absolute").value_or("?"), root + c.relative);
  }
}

// The candidate's absolute path is the cleaned root joined with the request path,
// whatever form the root is written in.
TEST_F(MatchFileTest, RootForms) {
  struct Case {
    std::string root, path;
  };
  // Each row names an existing file by a different spelling. With "/" as the root, the request
  // path itself carries the full temporary directory, which checks that the join adds no second
  // slash.
  const Case cases[] = {
      {root, "/small.txt"},          {root + "/", "/small.txt"},   {root + "//", "/small.txt"},
      {root + "/docs/..", "/small.txt"}, {root + "/./", "/docs/index.php"}, {"/", root + "/small.txt"},
      {root, "/docs//index.php"},    {root, "/docs/../small.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + c.path);
    MatchFile m;
    ASSERT_FALSE(json::Unmarshal(R"({"try_files":["{http.request.uri.path}"]})", m));
    m.Root = c.root;
    ASSERT_FALSE(m.Provision(tc.ctx));
    quarnhttp::testing::StatefulRequest sr;
    sr.state->add_placeholders = &quarnhttp::AddHTTPPlaceholders;
    sr.req.url.path = c.path;
    Result<bool> got = m.MatchWithError(sr.req);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got);
    // Both halves are cleaned before joining: root + "/docs/.." reduces to root, and
    // "/docs/../small.txt" reduces to "/small.txt".
    const std::string want = quarnhttp::SanitizedPathJoin(slashpath::Clean(c.root), slashpath::Clean(c.path));
    EXPECT_EQ(quarnhttp::GetReplacer(sr.req).GetString("http.matchers.file.absolute").value_or("?"), want);
  }
}

// Covers the choice between candidates, the file and directory types, and what happens when
// nothing exists.
TEST_F(MatchFileTest, Policies) {
  struct Case {
    std::string js, path;
    bool matched;
    std::string relative, type;
  };
  // A missing try_files falls back to the request path, whereas an empty list matches nothing. A
  // literal entry needs its trailing slash to match a directory, so "/docs/" matches and "/docs"
  // does not; a bare "/" does not match either. Under first_exist_fallback the last entry is taken
  // without existing, which is why "/b" is reported as a file, but an earlier entry that exists
  // still wins.
  const Case cases[] = {
      {"{}", "/small.txt", true, "/small.txt", "file"},
      {"{}", "/nope.txt", false, "", ""},
      {R"({"try_files":[]})", "/small.txt", false, "", ""},
      {R"({"try_files":["/docs/"]})", "/", true, "/docs/", "directory"},
      {R"({"try_files":["/docs"]})", "/", false, "", ""},
      {R"({"try_files":["/"]})", "/", false, "", ""},
      {R"({"try_files":["/a","/b"],"try_policy":"first_exist_fallback"})", "/", true, "/b", "file"},
      {R"({"try_files":["/small.txt","/b"],"try_policy":"first_exist_fallback"})", "/", true, "/small.txt", "file"},
      {R"({"try_files":["/small.txt","/big.txt"],"try_policy":"largest_size"})", "/", true, "/big.txt", "file"},
      {R"({"try_files":["/big.txt","/small.txt"],"try_policy":"smallest_size"})", "/", true, "/small.txt", "file"},
      {R"({"try_files":["{http.request.uri.path}","/index.php"]})", "/missing", true, "/index.php", "file"},
      {R"({"try_files":["/../../etc/passwd"]})", "/", false, "", ""},
      // A directory request put in through a placeholder is tried as a file first, so
      // the directory's index script comes next.
      {R"({"try_files":["{http.request.uri.path}","{http.request.uri.path}/index.php"]})", "/docs/", true,
       "/docs/index.php", "file"},
      {R"({"try_files":["{http.request.uri.path}/"]})", "/docs", true, "/docs/", "directory"},
  };
  for (const Case& c : cases) {
    Out o = Match(c.js, c.path);
    ASSERT_TRUE(o.matched.ok()) << c.js;
    EXPECT_EQ(*o.matched, c.matched) << c.js << " " << c.path;
    EXPECT_EQ(o.relative, c.relative) << c.js;
    EXPECT_EQ(o.type, c.type) << c.js;
    // Without a match the helper returns an empty absolute path, so the join with root holds only
    // for matched rows.
    if (c.matched) {
      EXPECT_EQ(o.absolute, root + c.relative) << c.js;
    }
  }
  Out split = Match(R"({"try_files":["{http.request.uri.path}"],"split_path":[".php"]})", "/index.php/a/b");
  EXPECT_TRUE(*split.matched);
  EXPECT_EQ(split.relative, "/index.php");
  EXPECT_EQ(split.remainder, "/a/b");
  // Entries are tried in order, so "=404" in front ends the search with an error although
  // small.txt exists. Placed last, it is never reached once small.txt has matched.
  Out err = Match(R"({"try_files":["=404","/small.txt"]})", "/");
  ASSERT_FALSE(err.matched.ok());
  EXPECT_EQ(quarnhttp::StatusOf(err.matched.error()), 404);
  Out after = Match(R"({"try_files":["/small.txt","=404"]})", "/");
  EXPECT_TRUE(after.matched.ok() && *after.matched);
}

// The chosen file's values are read as if each had been set on the replacer when
// the matcher matched: a later match, Set, Delete or DeleteByPrefix of a name wins,
// a matcher that does not match leaves them, and a replacer reused for the next
// request has none.
TEST_F(MatchFileTest, PublishedValuesFollowLaterWrites) {
  // Each operation acts on the same request, so a case is a short history of writes and only the
  // state after the last one is checked.
  enum Op { kMatchSmall, kMatchDocs, kMatchNone, kSetRelative, kDeleteType, kDeletePrefix, kReset };
  struct Want {
    const char* relative;  // nullptr: no value
    const char* type;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    Want want;
  };
  const Case cases[] = {
      {"match", {kMatchSmall}, {"/small.txt", "file"}},
      {"set after match", {kMatchSmall, kSetRelative}, {"/set", "file"}},
      {"match after set", {kSetRelative, kMatchSmall}, {"/small.txt", "file"}},
      {"second match", {kMatchSmall, kMatchDocs}, {"/docs/", "directory"}},
      {"no match keeps", {kMatchSmall, kMatchNone}, {"/small.txt", "file"}},
      {"delete one", {kMatchSmall, kDeleteType}, {"/small.txt", nullptr}},
      {"delete prefix", {kMatchSmall, kSetRelative, kDeletePrefix}, {nullptr, nullptr}},
      {"match after delete", {kMatchSmall, kDeletePrefix, kMatchDocs}, {"/docs/", "directory"}},
      {"next request", {kMatchSmall, kReset}, {nullptr, nullptr}},
  };
  // Provisions a matcher with a single literal entry. The three built from it are reused by every
  // case, while the request is new each time, so no published value carries over between cases.
  auto matcher = [&](const char* entry) {
    auto m = std::make_unique<MatchFile>();
    m->TryFiles = std::vector<std::string>{entry};
    m->Root = root;
    EXPECT_FALSE(m->Provision(tc.ctx));
    return m;
  };
  auto small = matcher("/small.txt"), docs = matcher("/docs/"), none = matcher("/none.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarnhttp::testing::StatefulRequest sr;
    quarn::Replacer& repl = quarnhttp::GetReplacer(sr.req);
    for (Op op : c.ops) {
      switch (op) {
        case kMatchSmall: EXPECT_TRUE(*small->MatchWithError(sr.req)); break;
        case kMatchDocs: EXPECT_TRUE(*docs->MatchWithError(sr.req)); break;
        case kMatchNone: EXPECT_FALSE(*none->MatchWithError(sr.req)); break;
        case kSetRelative: repl.Set("http.matchers.file.relative", std::string("/set")); break;
        case kDeleteType: repl.Delete("http.matchers.file.type"); break;
        case kDeletePrefix: repl.DeleteByPrefix("http.matchers."); break;
        // The replacer object survives and keeps its registered providers, so this shows that the
        // published file values do not outlive the reset.
        case kReset: repl.ResetForReuse(repl.ProviderCount()); break;
      }
    }
    // Keeps a missing value distinct from an empty string, which matters because an empty
    // remainder is a real published value.
    auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    EXPECT_EQ(repl.GetString("http.matchers.file.relative"), opt(c.want.relative));
    EXPECT_EQ(repl.GetString("http.matchers.file.type"), opt(c.want.type));
    // The expected absolute path is derived from the type and not from relative, because a later
    // Set changes one name only: after "/set" is written to relative, absolute is still root +
    // "/small.txt".
    if (c.want.type != nullptr) {
      const bool dir = std::string_view(c.want.type) == "directory";
      EXPECT_EQ(repl.GetString("http.matchers.file.absolute"), root + (dir ? "/docs/" : "/small.txt"));
      EXPECT_EQ(repl.GetString("http.matchers.file.remainder"), std::optional<std::string>(""));
    }
  }
}

// The matchers of one request share what their stats found: a php_fastcgi site's
// directory redirect ("{path}/index.php") and rewrite ("{path}", ...) together
// give what each gives alone, whatever the request path is.
TEST_F(MatchFileTest, MatchersOfOneRequestAgreeWithEachAlone) {
  std::ofstream(root + "/docs/page.html") << "x";
  auto matcher = [&](std::vector<std::string> entries, const char* policy) {
    auto m = std::make_unique<MatchFile>();
    m->TryFiles = std::move(entries);
    m->TryPolicy = policy;
    m->SplitPath = {".php"};
    m->Root = root;
    EXPECT_FALSE(m->Provision(tc.ctx));
    return m;
  };
  // Order matters, since each matcher may meet stat results left by those before it. The entries
  // overlap on purpose: the first two both ask for index.php under the path, and the last asks for
  // a name below page.html, which is a file.
  std::unique_ptr<MatchFile> chain[] = {
      matcher({"{http.request.uri.path}/index.php"}, ""),
      matcher({"{http.request.uri.path}", "{http.request.uri.path}/index.php", "index.php"}, "first_exist_fallback"),
      matcher({"{http.request.uri.path}/", "{http.request.uri.path}/page.html"}, ""),
      matcher({"{http.request.uri.path}/page.html/x", "{http.request.uri.path}"}, ""),
  };
  struct Got {
    bool matched;
    std::string relative, type;
    bool operator==(const Got&) const = default;
  };
  auto run = [](MatchFile& m, http::Request& r) {
    Result<bool> got = m.MatchWithError(r);
    EXPECT_TRUE(got.ok());
    quarn::Replacer& repl = quarnhttp::GetReplacer(r);
    return Got{got.ok() && *got, repl.GetString("http.matchers.file.relative").value_or(""),
               repl.GetString("http.matchers.file.type").value_or("")};
  };
  // Mixes files, directories with and without a trailing slash, missing names, names below a file
  // and script paths with a remainder, so that a result found for one form is tested against the
  // others.
  for (const char* path : {"/small.txt", "/docs", "/docs/", "/nope", "/nope/", "/", "/small.txt/x", "/index.php",
                           "/index.php/a/b", "/docs/index.php", "/docs/page.html", "/docs/nope.php/x"}) {
    SCOPED_TRACE(path);
    quarnhttp::testing::StatefulRequest shared;
    shared.state->add_placeholders = &quarnhttp::AddHTTPPlaceholders;
    shared.req.url.path = path;
    // The shared request goes through the whole chain, while each matcher also gets a new request
    // of its own to supply the expected result.
    for (const auto& m : chain) {
      quarnhttp::testing::StatefulRequest alone;
      alone.state->add_placeholders = &quarnhttp::AddHTTPPlaceholders;
      alone.req.url.path = path;
      const Got want = run(*m, alone.req);
      const Got got = run(*m, shared.req);
      // A matcher that does not match leaves earlier values in place, so on the shared request the
      // placeholders may still describe a previous matcher's file. Only the outcome is comparable
      // then.
      if (want.matched) {
        EXPECT_EQ(got, want);
      } else {
        EXPECT_FALSE(got.matched);
      }
    }
  }
}

// What the stats found serves the rest of its request only: the next request
// stats again.
TEST_F(MatchFileTest, StatsServeOneRequest) {
  // One provisioned matcher serves all the requests here, so any difference between them comes
  // from the request's own state and not from the matcher.
  MatchFile m;
  m.TryFiles = std::vector<std::string>{"{http.request.uri.path}"};
  m.Root = root;
  ASSERT_FALSE(m.Provision(tc.ctx));
  const std::string file = root + "/late.txt";
  auto request = [&] {
    auto sr = std::make_unique<quarnhttp::testing::StatefulRequest>();
    sr->state->add_placeholders = &quarnhttp::AddHTTPPlaceholders;
    sr->req.url.path = "/late.txt";
    return sr;
  };
  {
    auto first = request();
    EXPECT_FALSE(*m.MatchWithError(first->req));
    std::ofstream(file) << "x";
    EXPECT_FALSE(*m.MatchWithError(first->req));  // the same request: as its stat found
  }
  auto next = request();
  EXPECT_TRUE(*m.MatchWithError(next->req));
  std::filesystem::remove(file);
  // The file is gone, yet this request already found it, so the answer stays true. Together with
  // the earlier false this shows that both hits and misses are remembered.
  EXPECT_TRUE(*m.MatchWithError(next->req));
  // Ends the request before the final one starts, which then has to stat again and finds nothing.
  next.reset();
  EXPECT_FALSE(*m.MatchWithError(request()->req));
}

TEST_F(MatchFileTest, ValidateAndQuarnfile) {
  // The policy name is checked by Validate alone, so no Provision is needed to get the error.
  MatchFile bad;
  bad.TryPolicy = "biggest";
  EXPECT_TRUE(ErrorContains(bad.Validate(), "unknown try policy biggest"));

  MatchFile m;
  // Files given on the directive line and those in the try_files block add up in the order
  // written: "a b" followed by "c" gives a, b, c.
  ASSERT_FALSE(quarnhttp::testing::UnmarshalQuarnfileText(
      "file a b {\n root /srv\n try_files c\n try_policy largest_size\n split_path .php\n}", m));
  EXPECT_EQ(m.TryFiles, (std::optional<std::vector<std::string>>(std::vector<std::string>{"a", "b", "c"})));
  EXPECT_EQ(m.Root, "/srv");
  EXPECT_EQ(m.TryPolicy, "largest_size");
  // The "fs" key exists in the JSON form only; the block syntax rejects it.
  MatchFile u;
  EXPECT_TRUE(ErrorContains(quarnhttp::testing::UnmarshalQuarnfileText("file {\n fs x\n}", u),
                            "unrecognized subdirective: fs"));
  MatchFile e;
  EXPECT_TRUE(ErrorContains(quarnhttp::testing::UnmarshalQuarnfileText("file {\n try_files\n}", e), "wrong argument"));
}

TEST_F(MatchFileTest, CELFunction) {
  // Expressions that name no root look under the working directory, so the test moves into the
  // fixture's tree. The working directory belongs to the whole process, hence the saved path to
  // return to.
  const std::string old_cwd = std::filesystem::current_path().string();
  ASSERT_TRUE(chdir(root.c_str()) == 0);
  struct Case {
    std::string expr;
    std::string path;
    bool provision_ok;
    bool matched;
  };
  // Arguments are strings, placeholders or a single map of options. A wrong argument type or an
  // unsupported key such as 'fs' is refused when the expression is provisioned, before any request
  // is seen.
  const Case cases[] = {
      {"file()", "/small.txt", true, true},
      {"file()", "/none.txt", true, false},
      {"file('/none', {http.request.uri.path})", "/big.txt", true, true},
      {"file({'root': '" + root + "', 'try_files': ['/big.txt']})", "/", true, true},
      {"file(1)", "/", false, false},
      {"file({'fs': 'x'})", "/", false, false},
      {"file('a', 1)", "/", false, false},
  };
  for (const Case& c : cases) {
    quarnhttp::MatchExpression m;
    m.Expr = c.expr;
    Error err = m.Provision(tc.ctx);
    EXPECT_EQ(!err, c.provision_ok) << c.expr << ": " << (err ? err.Message() : "");
    // An expression that failed to provision has nothing to match with, so its row ends here.
    if (err) continue;
    quarnhttp::testing::StatefulRequest sr;
    sr.req.url.path = c.path;
    quarnhttp::GetReplacer(sr.req).Set("http.request.uri.path", c.path);
    Result<bool> got = m.MatchWithError(sr.req);
    ASSERT_TRUE(got.ok()) << c.expr;
    EXPECT_EQ(*got, c.matched) << c.expr;
  }
  ASSERT_TRUE(chdir(old_cwd.c_str()) == 0);
}

}  // namespace
}  // namespace fileserver
