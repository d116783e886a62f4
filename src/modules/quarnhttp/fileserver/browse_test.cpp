/*
 * Checks directory listings in two ways. Most tests build a real temporary directory, send a
 * request through Serve and inspect the recorded response, so reading, hiding, choosing the format
 * and rendering run together. The sorting, paging, cookie and size tests call the helpers directly
 * on listings or values made in memory, which keeps their expected results independent of the file
 * system.
 */
#include "modules/quarnhttp/fileserver/browse.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "modules/quarnhttp/test_support.h"
#include "platform/http/date.h"
#include "platform/testsupport/response_recorder.h"
#include "platform/testsupport/temp_dir.h"

namespace fileserver {
namespace {

namespace fs = std::filesystem;

struct Dir {
  // The temporary stream is flushed and closed at the end of the statement, so the file has its
  // full size before a listing reads it.
  void File(const std::string& name, std::size_t size) const { std::ofstream(path + "/" + name) << std::string(size, 'x'); }
  // Must stay declared before path, whose initialiser reads it; members are initialised in
  // declaration order.
  testsupport::TempDir tmp{"quarn-browse"};
  std::string path = tmp.path();
};

// A directory with files, a subdirectory, links and awkward names.
struct Fixture {
  Fixture() {
    d.File("B.txt", 3);
    d.File("a.txt", 10);
    fs::create_directory(d.path + "/c");
    // Left out of listings by the dot-name test in Serve, so it must not show up in names or
    // counts.
    d.File(".secret", 1000);
    // A link to a directory is listed as a directory, with a trailing slash and the symlink flag.
    fs::create_directory_symlink(d.path + "/c", d.path + "/link");
    // The target is never created, so the link can't be followed; it must still be listed, as a
    // non-directory.
    fs::create_symlink(d.path + "/missing", d.path + "/dangle");
    // A relative URL starting with "a:" would parse as a scheme; the "./" prefix prevents that.
    d.File("a:b", 1);
    d.File("my file?.txt", 1);
    d.File("<x&'\">.txt", 1);
  }
  Dir d;
};

struct Served {
  testsupport::ResponseRecorder w;
  Error err;
};

// Runs one request against dir and returns both the recorded response and the error. The path is
// set on the current URL and on the original URL in the request state. Check err first: on
// failure, ServeBrowse reports through it.
Served Serve(const std::string& dir, const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
             const Browse& cfg = {}, const std::string& query = "") {
  quarnhttp::testing::StatefulRequest req;
  req.req.url.path = path;
  req.req.url.raw_query = query;
  req.state->original.url.path = path;
  for (const auto& [k, v] : headers) req.req.header.Add(k, v);
  BrowseParams p;
  p.dir_path = dir;
  p.root = dir;
  p.hidden = [](const std::string& full) {
    // The hide test gets the full path, so the name is cut out after the last slash:
    // "/tmp/x/.secret" gives ".secret". Without a slash, rfind yields npos, and adding 1 wraps to
    // 0, which keeps the whole string.
    std::string base = full.substr(full.rfind('/') + 1);
    return !base.empty() && base[0] == '.';
  };
  Served s;
  s.err = ServeBrowse(cfg, p, s.w, req.req);
  return s;
}

TEST(BrowseTest, JSONListing) {
  Fixture f;
  // JSON must win here although HTML is listed first and the media type is in upper case.
  Served s = Serve(f.d.path, "/dir/", {{"Accept", "text/html;q=0.1, APPLICATION/JSON"}}, {}, "sort=name");
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.w.code, 200);
  EXPECT_EQ(s.w.sent.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(s.w.sent.Get("Vary"), "Accept, Accept-Encoding");
  EXPECT_FALSE(s.w.sent.Get("Last-Modified").empty());
  EXPECT_EQ(s.w.body.back(), '\n');
  EXPECT_NE(s.w.body.find("\\u003cx\\u0026'\\\"\\u003e.txt"), std::string::npos) << s.w.body;
  boost::json::array items = boost::json::parse(s.w.body).as_array();
  std::map<std::string, boost::json::object> by_name;
  // Keyed by name, so the checks below don't depend on the listing order.
  for (auto& v : items) by_name[std::string(v.as_object().at("name").as_string())] = v.as_object();
  EXPECT_FALSE(by_name.contains(".secret"));
  ASSERT_TRUE(by_name.contains("c/"));
  EXPECT_TRUE(by_name["c/"].at("is_dir").as_bool());
  ASSERT_TRUE(by_name.contains("link/"));
  EXPECT_TRUE(by_name["link/"].at("is_symlink").as_bool());
  EXPECT_TRUE(by_name["link/"].at("is_dir").as_bool());
  ASSERT_TRUE(by_name.contains("dangle"));
  EXPECT_FALSE(by_name["dangle"].at("is_dir").as_bool());
  EXPECT_EQ(by_name["a:b"].at("url").as_string(), "./a:b");
  EXPECT_EQ(by_name["my file?.txt"].at("url").as_string(), "./my%20file%3F.txt");
  EXPECT_EQ(by_name["a.txt"].at("size").as_int64(), 10);
  std::string mt(by_name["a.txt"].at("mod_time").as_string());
  EXPECT_EQ(mt.back(), 'Z') << mt;
  // '<' is 0x3C, below the letters of either case, so this name comes first whether or not case is
  // folded.
  EXPECT_EQ(std::string(items[0].as_object().at("name").as_string()), "<x&'\">.txt");  // name sort, bytewise
}

// An empty listing must encode as an empty array, not null. The page uses the plural for 0, since
// its singular form is tied to a count of exactly 1.
TEST(BrowseTest, EmptyDirectory) {
  Dir d;
  Served s = Serve(d.path, "/", {{"Accept", "application/json"}});
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.w.body, "[]\n");
  Served h = Serve(d.path, "/", {});
  ASSERT_FALSE(h.err) << h.err.Message();
  EXPECT_NE(h.w.body.find("<b>0</b> directories"), std::string::npos);
  EXPECT_NE(h.w.body.find("<b>0</b> files"), std::string::npos);
}

TEST(BrowseTest, HTMLListingEscapesNames) {
  Fixture f;
  Served s = Serve(f.d.path, "/dir/", {});
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.w.sent.Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& b = s.w.body;
  EXPECT_NE(b.find("&lt;x&amp;&#39;&#34;&gt;.txt"), std::string::npos);
  // One unescaped use of the name, in text or in an attribute such as data-name, would make this
  // fail.
  EXPECT_EQ(b.find("<x&'"), std::string::npos);
  EXPECT_NE(b.find("<title>dir</title>"), std::string::npos);
  EXPECT_NE(b.find("href=\"./my%20file%3F.txt\""), std::string::npos);
  EXPECT_EQ(b.find(".secret"), std::string::npos);
  std::string csp(s.w.sent.Get("Content-Security-Policy"));
  ASSERT_NE(csp.find("script-src 'nonce-"), std::string::npos) << csp;
  // Skips the 7 characters of 'nonce- and takes the 36 of a UUID's text form. The script tag must
  // carry the same value as the header.
  std::string nonce = csp.substr(csp.find("'nonce-") + 7, 36);
  EXPECT_NE(b.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
  // Counts c and the link to it; the dangling link counts as a file.
  EXPECT_NE(b.find("<b>2</b> directories"), std::string::npos);
}

TEST(BrowseTest, TextTable) {
  Dir d;
  d.File("a.txt", 1536);
  // The first entry is the access time, the second the modification time that the table prints.
  // The size below is 1536 / 1024 = 1.5 KiB.
  timespec times[2] = {{1136214245, 0}, {1136214245, 0}};  // 2006-01-02 15:04:05 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, (d.path + "/a.txt").c_str(), times, 0), 0);
  Served s = Serve(d.path, "/", {{"Accept", "text/plain"}});
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(s.w.body, "Name\tSize\tModified\n----\t----\t--------\na.txt\t1.5 KiB\tJanuary 2, 2006 at 15:04:05\n");
}

TEST(BrowseTest, IfModifiedSince) {
  Dir d;
  d.File("a.txt", 1);
  timespec times[2] = {{1136214245, 0}, {1136214245, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (d.path + "/a.txt").c_str(), times, 0), 0);
  // Creating a.txt set the directory's own modification time to now, so it is pinned after the
  // file is written. Both times then equal the header's second, which gives 304; a header one
  // second earlier gives 200, and an unparsable date is ignored.
  ASSERT_EQ(utimensat(AT_FDCWD, d.path.c_str(), times, 0), 0);
  Served same = Serve(d.path, "/", {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}});
  EXPECT_EQ(same.w.code, 304);
  EXPECT_TRUE(same.w.body.empty());
  Served earlier = Serve(d.path, "/", {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:04 GMT"}});
  EXPECT_EQ(earlier.w.code, 200);
  Served bad = Serve(d.path, "/", {{"If-Modified-Since", "yesterday"}});
  EXPECT_EQ(bad.w.code, 200);
}

// The redirect must keep the query string, and 308 makes clients repeat the request with the same
// method.
TEST(BrowseTest, TrailingSlashRedirect) {
  Dir d;
  Served s = Serve(d.path, "/docs", {}, {}, "a=1");
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.w.code, 308);
  EXPECT_EQ(s.w.sent.Get("Location"), "/docs/?a=1");
}

TEST(BrowseTest, MissingDirectoryIs404) {
  Served s = Serve("/nonexistent-quarn-dir", "/x/", {});
  ASSERT_TRUE(s.err);
  EXPECT_EQ(quarnhttp::StatusOf(s.err), 404);
}

TEST(BrowseTest, TemplateFileAndBreadcrumbs) {
  Dir d;
  std::string tpl = d.path + "/.listing.tpl";
  std::ofstream(tpl) << "{{range .Breadcrumbs}}[{{.Link}}|{{.Text}}]{{end}} {{.CanGoUp}} {{.Name}} {{.Path}}";
  Browse cfg;
  cfg.TemplateFile = tpl;
  Served s = Serve(d.path, "/a/b c/", {}, cfg);
  ASSERT_FALSE(s.err) << s.err.Message();
  // Breadcrumb links are relative to the current directory: two levels up for the root, one for a,
  // and empty for the directory itself. Path is URL-escaped and has no trailing slash, while Name
  // stays unescaped.
  EXPECT_EQ(s.w.body, "[../../|/][../|a][|b c] true b c /a/b%20c");
  Served top = Serve(d.path, "/", {}, cfg);
  EXPECT_EQ(top.w.body, "[|/] false / /");
  // Opening the stream truncates the file. The next request uses the same path and must see the
  // broken text, so a template parsed earlier can't be reused here.
  std::ofstream(tpl) << "{{if}}";
  Served broken = Serve(d.path, "/", {}, cfg);
  ASSERT_TRUE(broken.err);
  EXPECT_NE(broken.err.Message().find("parsing browse template: parsing browse template file:"), std::string::npos);
}

Listing Synthetic(int n) {
  Listing l;
  for (int i = 0; i < n; ++i) {
    FileInfo f;
    // The zero padding makes name order match numeric order up to 100 items; without it "f10"
    // would sort before "f2".
    f.Name = "f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    l.Items.push_back(f);
  }
  return l;
}

TEST(BrowseTest, OffsetAndLimit) {
  struct Case {
    int count;
    const char* limit;
    const char* offset;
    std::size_t want_items;
    std::string first;
    int want_offset, want_limit;
  };
  // The offset is applied first. With 12 items, offset 5 leaves 7, fewer than the limit of 10, so
  // nothing is cut and Limit is reported as 0. With 30 items, 25 remain and are cut to 10. An
  // offset past the end empties the list but is still reported; unusable or negative values count
  // as absent.
  std::vector<Case> cases = {
      {12, "10", "5", 7, "f05", 5, 0},
      {30, "10", "5", 10, "f05", 5, 10},
      {12, "", "50", 0, "", 50, 0},
      {12, "x", "-3", 12, "f00", 0, 0},
      {12, "12", "", 12, "f00", 0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.limit) + "/" + c.offset);
    Listing l = Synthetic(c.count);
    ApplySortAndLimit(l, "name", "asc", c.limit, c.offset);
    EXPECT_EQ(l.Items.size(), c.want_items);
    if (!c.first.empty()) {
      EXPECT_EQ(l.Items[0].Name, c.first);
    }
    EXPECT_EQ(l.Offset, c.want_offset);
    EXPECT_EQ(l.Limit, c.want_limit);
  }
}

TEST(BrowseTest, Sorting) {
  auto make = [] {
    Listing l;
    auto add = [&](std::string name, bool dir, int64_t size, int64_t t) {
      // lower_name is left empty, so sorting by name must ignore case without relying on the
      // caller to fill it.
      FileInfo f;
      f.Name = std::move(name);
      f.IsDir = dir;
      f.Size = size;
      f.ModTime = timeutil::Time::Unix(t, 0);
      l.Items.push_back(f);
    };
    add("B.txt", false, 5, 3);
    add("a.txt", false, 50, 1);
    add("c/", true, 4096, 2);
    add("d/", true, 10, 4);
    return l;
  };
  struct Case {
    const char* sort;
    const char* order;
    std::vector<std::string> want;
  };
  // By size, directories rank below files and go by name among themselves, so c/ with 4096 comes
  // before d/ with 10; desc is the exact reverse. An unknown key leaves the items in insertion
  // order but is still reported in Sort.
  std::vector<Case> cases = {
      {"namedirfirst", "asc", {"c/", "d/", "a.txt", "B.txt"}},
      {"name", "asc", {"a.txt", "B.txt", "c/", "d/"}},
      {"name", "desc", {"d/", "c/", "B.txt", "a.txt"}},
      {"size", "asc", {"c/", "d/", "B.txt", "a.txt"}},
      {"size", "desc", {"a.txt", "B.txt", "d/", "c/"}},
      {"time", "asc", {"a.txt", "c/", "B.txt", "d/"}},
      {"bogus", "asc", {"B.txt", "a.txt", "c/", "d/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sort) + " " + c.order);
    Listing l = make();
    ApplySortAndLimit(l, c.sort, c.order, "", "");
    std::vector<std::string> got;
    for (auto& f : l.Items) got.push_back(f.Name);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(l.Sort, c.sort);
  }
}

TEST(BrowseTest, SortCookies) {
  struct Case {
    const char* query;
    const char* cookie;
    std::vector<std::string> config;
    std::vector<std::string> want_set_cookies;
    const char* want_sort;
    const char* want_order;
  };
  // A recognised sort in the query is stored in a cookie, while a value read from a cookie isn't
  // sent again. An unknown key is applied to the listing but not stored. Configured options win
  // over the cookie and set both cookies. With no source at all, the result is namedirfirst and
  // asc.
  std::vector<Case> cases = {
      {"sort=size", "", {}, {"sort=size; HttpOnly; SameSite=Lax"}, "size", "asc"},
      {"", "sort=time; order=desc", {}, {}, "time", "desc"},
      {"sort=bogus", "", {}, {}, "bogus", "asc"},
      {"", "sort=name", {"time", "desc"}, {"sort=time; HttpOnly; SameSite=Lax", "order=desc; HttpOnly; SameSite=Lax"},
       "time", "desc"},
      {"", "", {}, {}, "namedirfirst", "asc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    quarnhttp::testing::StatefulRequest req;
    req.req.url.raw_query = c.query;
    if (*c.cookie) req.req.header.Set("Cookie", c.cookie);
    Browse cfg;
    cfg.SortOptions = c.config;
    testsupport::ResponseRecorder w;
    Listing l;
    BrowseApplyQueryParams(cfg, w, req.req, l);
    EXPECT_EQ(w.header.Values("Set-Cookie"), c.want_set_cookies);
    EXPECT_EQ(l.Sort, c.want_sort);
    EXPECT_EQ(l.Order, c.want_order);
  }
}

TEST(BrowseTest, HumanSizesAndModes) {
  // Values that would round to 10.0 lose their decimal: 10137 / 1024 is 9.899 and prints 9.9,
  // while 10189 / 1024 is 9.9502 and prints 10. The unit is picked before rounding, so 1048575
  // prints as 1024 KiB rather than 1.0 MiB.
  std::vector<std::pair<int64_t, std::string>> sizes = {
      {9, "9 B"},          {1023, "1023 B"},        {1536, "1.5 KiB"},      {10137, "9.9 KiB"},
      {10189, "10 KiB"},   {1048575, "1024 KiB"},   {1048576, "1.0 MiB"},
  };
  for (auto& [n, want] : sizes) EXPECT_EQ(HumanBinarySize(n), want) << n;
  EXPECT_EQ(ModeString(GoMode(S_IFDIR | 0755)), "drwxr-xr-x");
  EXPECT_EQ(ModeString(GoMode(S_IFREG | 0640)), "-rw-r-----");
  EXPECT_EQ(ModeString(GoMode(S_IFLNK | 0777)), "Lrwxrwxrwx");
  // The directory flag sits in bit 31, away from the position S_IFDIR has in a stat mode, while
  // the permission bits keep their places.
  EXPECT_EQ(GoMode(S_IFDIR | 0755), (1u << 31) | 0755);
}

TEST(BrowseTest, FileLimitCutsBeforeSorting) {
  Dir d;
  for (int i = 0; i < 5; ++i) d.File("f" + std::to_string(i), 1);
  Browse cfg;
  cfg.FileLimit = 3;
  Served s = Serve(d.path, "/", {{"Accept", "application/json"}}, cfg);
  ASSERT_FALSE(s.err);
  // Checks the count alone, because which three of the five files are kept depends on the order in
  // which the directory is read.
  EXPECT_EQ(boost::json::parse(s.w.body).as_array().size(), 3u);
}

}  // namespace
}  // namespace fileserver
