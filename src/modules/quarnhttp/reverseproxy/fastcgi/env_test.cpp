/*
 * Checks how a request and its settings become CGI variables: the path split, the computed values,
 * the header names, and the list that carries the pairs. The table-driven Build test makes each
 * case twice, as an EnvVars map through BuildEnv and as an EnvList through BuildEnvInto, and holds
 * the two against each other before it looks at single values. The list tests use a plain map or
 * vector as their model, so order, replacement and byte counts are compared with something simple.
 * Requests, settings and list pairs are mostly views, so what they point into has to outlive them
 * in every test.
 */
#include "modules/quarnhttp/reverseproxy/fastcgi/env.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace fastcgi {
namespace {

// Expected positions are byte offsets just past the matched segment. "/index.php" is 10 bytes, so
// 10 leaves "/a/b" as path info. In the two-entry case ".php" stands first in the list, and its
// match at 12 wins over ".inc", which ends earlier in the path at 6. The empty entry is passed
// over, and the two-byte character in "/\xc3\xa9.php" counts as two, giving 1 + 2 + 4 = 7.
TEST(FastCGIEnv, SplitPos) {
  struct Case {
    std::vector<std::string> split;
    std::string path;
    int64_t want;
  };
  for (const Case& tc : std::vector<Case>{
           {{}, "/index.php/a", 0},
           {{".php"}, "/index.php/a/b", 10},
           {{".php"}, "/index.php", 10},
           {{".php"}, "/INDEX.PHP", 10},
           {{".php"}, "/a.phps", -1},          // not at a segment end
           {{".php"}, "/a.phps/b.php/c", 13},  // the first one that ends a segment
           {{".php"}, "/x.php.txt", -1},
           {{".php", ".inc"}, "/x.inc/y.php", 12},
           {{"", ".php"}, "/a.php", 6},
           {{".php"}, "/\xc3\xa9.php", 7},
           {{".php"}, "/a.p\xc8\x90p", -1},  // bytes above 0x7f never match
           {{".phpxxxxxxxxxxxxxxx"}, "/a.php", -1},
           {{".php"}, "/", -1},
       }) {
    EXPECT_EQ(SplitPos(tc.split, tc.path), tc.want) << tc.path;
  }
}

// One row of the Build table. The defaults describe a plain HTTP request for /index.php, so a row
// names just what it changes. Rows use designated initializers, which must follow the order of
// declaration here; a new field has to go where existing rows still compile.
struct EnvCase {
  std::string name = "";
  std::vector<std::string> split = {".php"};
  std::string path = "/index.php";
  std::string query = "";
  std::string remote = "192.0.2.7:5000";
  std::string local = "127.0.0.1:8080";
  std::string host = "example.com";
  bool tls = false;
  uint16_t version = 0, cipher = 0;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::vector<std::pair<std::string, std::string>> env = {};
  std::string remainder = "";
  // Variables that must have these values; std::nullopt: must be absent.
  std::map<std::string, std::optional<std::string>> want = {};
};

// The rows run against fixed settings, with /srv/www as the document root and "/orig?q=1" as the
// request before rewrites. A value in want is compared exactly, and std::nullopt asks for absence.
// That tells an empty variable, such as AUTH_TYPE, from one that is not sent, such as
// PATH_TRANSLATED without path info.
TEST(FastCGIEnv, Build) {
  std::vector<EnvCase> cases = {
      {.name = "path info after the script",
       .path = "/index.php/a/b",
       .query = "x=1",
       .want = {{"SCRIPT_NAME", "/index.php"},
                {"DOCUMENT_URI", "/index.php"},
                {"PATH_INFO", "/a/b"},
                {"PATH_TRANSLATED", "/srv/www/a/b"},
                {"SCRIPT_FILENAME", "/srv/www/index.php"},
                {"DOCUMENT_ROOT", "/srv/www"},
                {"QUERY_STRING", "x=1"},
                {"REQUEST_URI", "/orig?q=1"},
                {"GATEWAY_INTERFACE", "CGI/1.1"},
                {"SERVER_SOFTWARE", "Quarn/test"},
                {"REQUEST_SCHEME", "http"},
                {"SERVER_PROTOCOL", "HTTP/1.1"},
                {"REQUEST_METHOD", "GET"},
                {"AUTH_TYPE", ""},
                {"REMOTE_IDENT", ""}}},
      {.name = "no split: everything is path info",
       .split = {},
       .path = "/a/b.php",
       .want = {{"SCRIPT_NAME", ""}, {"DOCUMENT_URI", ""}, {"PATH_INFO", "/a/b.php"}, {"SCRIPT_FILENAME", "/srv/www"}}},
      {.name = "no path info: the file matcher's remainder",
       .remainder = "/rest",
       .want = {{"PATH_INFO", "/rest"}, {"PATH_TRANSLATED", "/srv/www/rest"}}},
      {.name = "no path info at all", .want = {{"PATH_INFO", ""}, {"PATH_TRANSLATED", std::nullopt}}},
      {.name = "no match: the whole path is the script",
       .path = "/a.phps",
       .want = {{"SCRIPT_NAME", "/a.phps"}, {"PATH_INFO", ""}, {"SCRIPT_FILENAME", "/srv/www/a.phps"}}},
      {.name = "traversal stays under the root",
       .path = "/../../etc/passwd.php",
       .want = {{"SCRIPT_FILENAME", "/srv/www/etc/passwd.php"}}},
      {.name = "ipv6 remote",
       .remote = "[::1]:5000",
       .want = {{"REMOTE_ADDR", "::1"}, {"REMOTE_HOST", "::1"}, {"REMOTE_PORT", "5000"}}},
      {.name = "unix peer", .remote = "@", .want = {{"REMOTE_ADDR", "@"}, {"REMOTE_PORT", ""}}},
      {.name = "plain http without port",
       .want = {{"SERVER_PORT", "80"}, {"SERVER_NAME", "example.com"}, {"HTTP_HOST", "example.com"},
                {"HTTPS", std::nullopt}, {"SSL_PROTOCOL", std::nullopt}, {"SERVER_ADDR", "127.0.0.1"}}},
      {.name = "tls without port",
       .tls = true,
       .version = 0x0304,
       .cipher = 0x1301,
       .want = {{"SERVER_PORT", "443"}, {"HTTPS", "on"}, {"REQUEST_SCHEME", "https"}, {"SSL_PROTOCOL", "TLSv1.3"},
                {"SSL_CIPHER", "TLS_AES_128_GCM_SHA256"}}},
      {.name = "tls with an insecure suite and unknown version",
       .tls = true,
       .version = 0x0300,
       .cipher = 0x000a,
       .want = {{"HTTPS", "on"}, {"SSL_PROTOCOL", std::nullopt}, {"SSL_CIPHER", std::nullopt}}},
      {.name = "host with port",
       .local = "/run/quarn.sock",
       .host = "[2001:db8::1]:8443",
       .want = {{"SERVER_NAME", "2001:db8::1"}, {"SERVER_PORT", "8443"}, {"HTTP_HOST", "[2001:db8::1]:8443"},
                {"SERVER_ADDR", std::nullopt}}},
      {.name = "headers",
       .headers = {{"X-Trace-Id", "a"}, {"X-Trace-Id", "b"}, {"Proxy", "http://evil"}, {"Content-Type", "text/x"},
                   {"Content-Length", "12"}},
       .want = {{"HTTP_X_TRACE_ID", "a, b"}, {"HTTP_PROXY", std::nullopt}, {"CONTENT_TYPE", "text/x"},
                {"CONTENT_LENGTH", "12"}, {"HTTP_CONTENT_TYPE", "text/x"}}},
      {.name = "operator env wins over computed and client variables",
       .headers = {{"X-Secret", "from client"}},
       .env = {{"SCRIPT_NAME", "/forced.php"}, {"HTTP_X_SECRET", "operator"}, {"APP_ENV", "prod"}, {"EMPTY", ""}},
       .want = {{"SCRIPT_NAME", "/forced.php"}, {"HTTP_X_SECRET", "operator"}, {"APP_ENV", "prod"}, {"EMPTY", ""}}},
  };
  for (const EnvCase& tc : cases) {
    // Declared before the request and living for the whole pass, because the request holds just a
    // pointer to it. Add, unlike an overwrite, keeps both X-Trace-Id values, which the headers row
    // expects joined as "a, b".
    http::Header h;
    for (const auto& [k, v] : tc.headers) h.Add(k, v);
    EnvSettings s;
    s.document_root = "/srv/www";
    // The settings point into the row itself, so the rows must not be moved or changed while a
    // case runs.
    s.split_path = &tc.split;
    s.env = &tc.env;
    s.server_software = "Quarn/test";
    EnvRequest r;
    r.method = "GET";
    r.path = tc.path;
    r.raw_query = tc.query;
    // Different from every path in the table, so REQUEST_URI can come out right only if it is
    // taken from the original request and not from the rewritten path.
    r.original_escaped_path = "/orig";
    r.original_raw_query = "q=1";
    r.remote_addr = tc.remote;
    r.local_addr = tc.local;
    r.host = tc.host;
    r.proto = "HTTP/1.1";
    r.header = &h;
    r.tls = tc.tls;
    r.tls_version = tc.version;
    r.tls_cipher_suite = tc.cipher;
    r.file_remainder = tc.remainder;
    EnvVars env = BuildEnv(s, r);
    // Into an empty list the pairs come in name order, one per name; into a list
    // that holds pairs already, those stay unless set again.
    {
      EnvList list;
      BuildEnvInto(s, r, list);
      std::vector<std::pair<std::string, std::string>> sorted;
      for (const auto& [k, v] : list.Sorted()) sorted.emplace_back(k, v);
      // Compared as sequences and not as maps: a name that appeared twice or out of order in the
      // list would fail here, while copying into a map would hide it.
      EXPECT_EQ(sorted, (std::vector<std::pair<std::string, std::string>>(env.begin(), env.end()))) << tc.name;
      EnvList held;
      // AUTH_TYPE and HTTP_HOST are computed for each request, so these values have to give way,
      // AUTH_TYPE even to an empty one. ZZZ is set by no row and has to survive.
      held.Set("AUTH_TYPE", "x");
      held.Set("HTTP_HOST", "h");
      held.Set("ZZZ", "z");
      BuildEnvInto(s, r, held);
      // The expected result is the full environment plus ZZZ. The placeholders "x" and "h" are
      // left out on purpose, since finding either would mean an old value outlived the build.
      EnvVars want_held = env;
      want_held["ZZZ"] = "z";
      std::vector<std::pair<std::string, std::string>> got_held;
      for (const auto& [k, v] : held.Sorted()) got_held.emplace_back(k, v);
      EXPECT_EQ(got_held, (std::vector<std::pair<std::string, std::string>>(want_held.begin(), want_held.end())))
          << tc.name;
    }
    for (const auto& [k, v] : tc.want) {
      auto it = env.find(k);
      if (!v) {
        EXPECT_EQ(it, env.end()) << tc.name << ": " << k;
      } else {
        // ASSERT and not EXPECT, because the next line dereferences the iterator and must not run
        // on end().
        ASSERT_NE(it, env.end()) << tc.name << ": " << k;
        EXPECT_EQ(it->second, *v) << tc.name << ": " << k;
      }
    }
    // The 22 base variables are always there.
    for (const char* base : {"AUTH_TYPE", "CONTENT_LENGTH", "CONTENT_TYPE", "GATEWAY_INTERFACE", "PATH_INFO",
                             "QUERY_STRING", "REMOTE_ADDR", "REMOTE_HOST", "REMOTE_PORT", "REMOTE_IDENT",
                             "REMOTE_USER", "REQUEST_METHOD", "REQUEST_SCHEME", "SERVER_NAME", "SERVER_PROTOCOL",
                             "SERVER_SOFTWARE", "DOCUMENT_ROOT", "DOCUMENT_URI", "HTTP_HOST", "REQUEST_URI",
                             "SCRIPT_FILENAME", "SCRIPT_NAME", "SERVER_PORT"}) {
      EXPECT_TRUE(env.count(base)) << tc.name << ": " << base;
    }
  }
}

// Leaves header, split_path and env at their null defaults, so it also needs BuildEnv to accept a
// request that has none of them. An empty original path becomes "/", and no "?" is added when the
// query is empty. The escapes %20 and %41 have to come through as received, without being decoded.
TEST(FastCGIEnv, RequestURIWithoutQueryAndEmptyPath) {
  EnvSettings s;
  s.document_root = "/r";
  EnvRequest r;
  r.original_escaped_path = "";
  EXPECT_EQ(BuildEnv(s, r)["REQUEST_URI"], "/");
  r.original_escaped_path = "/a%20b";
  r.original_raw_query = "x=%41";
  EXPECT_EQ(BuildEnv(s, r)["REQUEST_URI"], "/a%20b?x=%41");
}

// Collects string fields by name for the log test. The other field kinds are accepted and dropped,
// and nested objects and arrays report success without being walked. A key added twice keeps its
// later value.
class MapEncoder final : public logger::ObjectEncoder {
 public:
  std::map<std::string, std::string> got;
  void AddString(std::string_view k, std::string_view v) override { got[std::string(k)] = std::string(v); }
  void AddInt64(std::string_view, int64_t) override {}
  void AddUint64(std::string_view, uint64_t) override {}
  void AddFloat64(std::string_view, double) override {}
  void AddBool(std::string_view, bool) override {}
  void AddDuration(std::string_view, timeutil::Duration) override {}
  void AddTime(std::string_view, logger::TimePoint) override {}
  errors::Error AddObject(std::string_view, const logger::ObjectMarshaler&) override { return {}; }
  errors::Error AddArray(std::string_view, const logger::ArrayMarshaler&) override { return {}; }
  void OpenNamespace(std::string_view) override {}
};

// A field's name in its variable: every byte value at every place of names of
// every length up to two words and a half, against the byte-by-byte rule.
TEST(FastCGIEnv, EnvNameOfFieldEveryByte) {
  // Takes unsigned char so that bytes from 0x80 up compare as 128 to 255 and fall through
  // unchanged. Lower case moves down by 32, as in 'a' 97 to 'A' 65.
  auto want_of = [](unsigned char c) -> char {
    if (c == '-') return '_';
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 32);
    return static_cast<char>(c);
  };
  // The lengths add up to 210 places, and 256 byte values at each make 53760 names. Short lengths
  // and the odd bytes after a full word are covered as well as whole words.
  for (size_t len = 1; len <= 20; len++) {
    for (size_t at = 0; at < len; at++) {
      for (int c = 0; c < 256; c++) {
        std::string key(len, 'a');
        // The filler mixes letters of both cases, a dash, an underscore, a digit and punctuation,
        // so the bytes around the one under test also need different treatment. A change that
        // spilled from one byte into its neighbour would show.
        for (size_t i = 0; i < len; i++) key[i] = "a-Zz_9.~"[i % 8];
        key[at] = static_cast<char>(c);
        std::string want(len, '\0');
        for (size_t i = 0; i < len; i++) want[i] = want_of(static_cast<unsigned char>(key[i]));
        std::string got(len, '\0');
        EnvNameOfField(key, got.data());
        // Stops at the first mismatch, since one wrong byte rule would otherwise fail thousands of
        // times.
        ASSERT_EQ(got, want) << "len " << len << " byte " << c << " at " << at;
      }
    }
  }
}

// The list sent in place of a map: in name order, the last value of a name set
// more than once, and the same pairs a map filled in the same order holds.
TEST(FastCGIEnv, ListOrdersAndKeepsLastValue) {
  EnvList list;
  EnvVars map;
  // Deliberately out of name order, with HTTP_X_A set three times and CONTENT_LENGTH going from
  // empty to "5", so both sorting and replacement have work to do.
  const std::vector<std::pair<std::string, std::string>> sets = {
      {"SERVER_PORT", "80"}, {"AUTH_TYPE", ""},         {"HTTP_X_A", "one"}, {"CONTENT_LENGTH", ""},
      {"HTTP_X_A", "two"},   {"REQUEST_METHOD", "GET"}, {"ZED", "z"},        {"CONTENT_LENGTH", "5"},
      {"A", "first"},        {"HTTP_X_A", "three"},     {"A", "last"},
  };
  for (const auto& [k, v] : sets) {
    // Names and values kept by the list itself must stay valid as it grows.
    list.Set(list.Keep(k), list.Keep(v));
    // Assignment in the map replaces an earlier value, which is the behaviour the list has to
    // match.
    map[k] = v;
  }
  // Asked before the first call to Sorted, so the lookup must find the latest value while the
  // pairs are still in the order they were set.
  EXPECT_EQ(list.Get("HTTP_X_A"), "three");
  EXPECT_EQ(list.Get("CONTENT_LENGTH"), "5");
  // Get answers "" for a missing name, the same as for an empty value. Has is what tells the two
  // apart.
  EXPECT_EQ(list.Get("MISSING"), "");
  EXPECT_FALSE(list.Has("MISSING"));
  EXPECT_TRUE(list.Has("ZED"));
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& [k, v] : list.Sorted()) sorted.emplace_back(k, v);
  const std::vector<std::pair<std::string, std::string>> want(map.begin(), map.end());
  EXPECT_EQ(sorted, want);
  EXPECT_EQ(list.ToMap(), map);
  // Set after sorting: ordered again when asked.
  list.Set("B", "b");
  // A is already present and sorted, so this has to replace its value, while B just before it adds
  // a new name. Both must show up although the list was ordered once.
  list.Set("A", "again");
  map["B"] = "b";
  map["A"] = "again";
  EXPECT_EQ(list.ToMap(), map);
  // The bytes counted as pairs came, went in again and were replaced are those
  // the pairs hold.
  size_t bytes = 0;
  // Names count as well as values. A replaced value must leave the total, or HTTP_X_A, set three
  // times, would be counted with "one" and "two" too.
  for (const auto& [k, v] : list.Sorted()) bytes += k.size() + v.size();
  EXPECT_EQ(list.PairBytes(), bytes);
  list.Clear();
  EXPECT_EQ(list.PairBytes(), 0u);
  // One byte of name and five of value make 6, which also shows that counting restarts from zero
  // after Clear.
  list.Append("X", "12345");
  EXPECT_EQ(list.PairBytes(), 6u);
}

// The list's name order is the byte order of the names (unsigned bytes, a prefix
// first), whatever their lengths and wherever they first differ.
TEST(FastCGIEnv, NameOrderIsByteOrder) {
  // The names meet at word edges: 7, 8, 9, 16 and 17 bytes, with differences just before and after
  // the eighth byte. Those with a zero byte or a byte above 0x7f are built with an explicit
  // length, as a plain C string would end at the zero.
  const std::vector<std::string> names = {
      "", "A", "AB", "ABCDEFG", "ABCDEFGH", "ABCDEFGHI", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQ",
      "ABCDEFGHIJKLMNOQ", "CONTENT_LENGTH", "CONTENT_TYPE", "CONTENT_", "REQUEST_METHOD", "REQUEST_SCHEME",
      "REQUEST_URI", "REQUEST_", "HTTP_X_A", "HTTP_X_AB", "HTTP_X_B", std::string("HTTP_\x80", 6),
      std::string("HTTP_\xff", 6), std::string("HTTP_X\x01", 7), std::string("ABCDEFGH\x00", 9),
      std::string("ABCDEFGH\xe9Z", 10), "ABCDEFGHZ",
  };
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      // std::string_view orders char data as unsigned bytes, so it serves as the reference. Each
      // name also meets itself, where less-than must be false.
      EXPECT_EQ(EnvList::NameLess(a, b), std::string_view(a) < std::string_view(b)) << a << " < " << b;
    }
  }
}

// What the list keeps stays valid as it grows past its first block, and a
// cleared list (reused for the next request) starts empty.
TEST(FastCGIEnv, ListKeepsValuesAcrossGrowthAndClear) {
  EnvList list;
  // The second round fills the same list after Clear, so leftovers from the first would appear as
  // extra or wrong pairs.
  for (int round = 0; round < 2; round++) {
    std::vector<std::pair<std::string, std::string>> want;
    for (int i = 0; i < 40; i++) {
      // Starting at 100 gives every number three digits, so N100 to N139 sort in the order they
      // are made and want needs no sorting.
      std::string name = "N" + std::to_string(100 + i);
      // Lengths run unevenly from 0 to below 900: i = 9 gives 873 and i = 10 gives 970 % 900 = 70.
      // Values of mixed size leave blocks partly filled at different points.
      std::string value(static_cast<size_t>(i * 97 % 900), static_cast<char>('a' + i % 26));
      // name and value die at the end of each pass, so the list must keep its own copy of both;
      // setting views of them directly would leave the pairs dangling.
      list.Set(list.Keep(name), list.KeepJoined({"<", value, ">"}));
      want.emplace_back(name, "<" + value + ">");
    }
    const std::string huge(10000, 'h');  // larger than a block on its own
    list.Set("ZZ", list.Keep(huge));
    want.emplace_back("ZZ", huge);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [k, v] : list.Sorted()) got.emplace_back(k, v);
    EXPECT_EQ(got, want) << round;
    // Must come after the comparison, because the views from Sorted may point into storage that
    // Clear gives up.
    list.Clear();
    EXPECT_TRUE(list.Sorted().empty());
    EXPECT_FALSE(list.Has("N100"));
  }
}

// The four credential variables must come out empty by default and in full when log_credentials is
// set. HTTP_X stands for the ordinary variables and keeps its value either way.
TEST(FastCGIEnv, LoggableEnvBlanksCredentials) {
  EnvVars vars{{"HTTP_COOKIE", "s=1"}, {"HTTP_AUTHORIZATION", "Basic x"}, {"HTTP_PROXY_AUTHORIZATION", "y"},
               {"HTTP_SET_COOKIE", "z"}, {"HTTP_X", "v"}};
  for (bool creds : {false, true}) {
    MapEncoder enc;
    LoggableEnv le;
    le.vars = &vars;
    le.log_credentials = creds;
    // An errors::Error converts to true when it holds a failure, so false here means success.
    ASSERT_FALSE(le.MarshalLogObject(enc));
    EXPECT_EQ(enc.got["HTTP_COOKIE"], creds ? "s=1" : "");
    EXPECT_EQ(enc.got["HTTP_AUTHORIZATION"], creds ? "Basic x" : "");
    EXPECT_EQ(enc.got["HTTP_PROXY_AUTHORIZATION"], creds ? "y" : "");
    EXPECT_EQ(enc.got["HTTP_SET_COOKIE"], creds ? "z" : "");
    EXPECT_EQ(enc.got["HTTP_X"], "v");
  }
}

}  // namespace
}  // namespace fastcgi
