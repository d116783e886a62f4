// The file_server, try_files and encode directives through the Quarnfile adapter.

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "quarnconfig/quarnconfig.h"

namespace fileserver {
namespace {

// Runs text through the "quarnfile" adapter. The filename option is what appears in the expected
// hide lists as "./Quarnfile", so changing it here means changing the golden cases too.
quarnconfig::AdaptResult Adapt(const std::string& text) {
  std::shared_ptr<quarnconfig::Adapter> a = quarnconfig::GetAdapter("quarnfile");
  quarnconfig::Options opts{{"filename", std::string("Quarnfile")}};
  return a->Adapt(text, &opts);
}

// One input and the routes it must adapt to; name is only used to label a failure.
struct Golden {
  const char* name;
  const char* quarnfile;
  const char* routes;  // the server's routes
};

// The expected JSON shows only fields that were set, plus the hidden Quarnfile that file_server
// adds by itself. In the try_files case with a query, "b?x=1" splits the entries into three
// routes, each carrying the policy, and the line "other line" in the block is ignored. In the last
// case prefer lists zstd before gzip although the directive line names gzip first.
const Golden kGolden[] = {
    {"browse on the directive line, the Quarnfile hidden", ":8080 {\n\tfile_server browse\n}\n",
     R"([{"handle":[{"handler":"file_server","browse":{},"hide":["./Quarnfile"]}]}])"},
    {"block subdirectives",
     ":8080 {\n\tfile_server /static/* {\n\t\troot /srv\n\t\tindex a.html b.html\n\t\thide .git\n"
     "\t\tprecompressed\n\t\tdisable_canonical_uris\n\t\tpass_thru\n\t\tstatus 404\n"
     "\t\tetag_file_extensions .etag\n\t\tbrowse tpl.html {\n\t\t\tsort size desc\n\t\t\treveal_symlinks\n"
     "\t\t\tfile_limit 10\n\t\t}\n\t}\n}\n",
     R"([{"match":[{"path":["/static/*"]}],"handle":[{"handler":"file_server","root":"/srv",
        "index_names":["a.html","b.html"],"hide":[".git","./Quarnfile"],
        "precompressed":{"br":{},"gzip":{},"zstd":{}},"precompressed_order":["br","zstd","gzip"],
        "canonical_uris":false,"pass_thru":true,"status_code":404,"etag_file_extensions":[".etag"],
        "browse":{"template_file":"tpl.html","sort":["size","desc"],"reveal_symlinks":true,"file_limit":10}}]}])"},
    {"precompressed formats in the order given", ":8080 {\n\tfile_server {\n\t\tprecompressed gzip br\n\t}\n}\n",
     R"([{"handle":[{"handler":"file_server","hide":["./Quarnfile"],
        "precompressed":{"br":{},"gzip":{}},"precompressed_order":["gzip","br"]}]}])"},
    {"an explicit hide of the Quarnfile is not repeated", ":8080 {\n\tfile_server {\n\t\thide ./Quarnfile\n\t}\n}\n",
     R"([{"handle":[{"handler":"file_server","hide":["./Quarnfile"]}]}])"},
    {"try_files without a query: one route", ":8080 {\n\ttry_files a b c\n}\n",
     R"([{"match":[{"file":{"try_files":["a","b","c"]}}],
        "handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}"}]}])"},
    {"try_files with a query: three routes in one group", ":8080 {\n\ttry_files a b?x=1 c {\n\t\tpolicy largest_size\n\t\tother line\n\t}\n}\n",
     R"([{"group":"group0","match":[{"file":{"try_files":["a"],"try_policy":"largest_size"}}],
        "handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}"}]},
        {"group":"group0","match":[{"file":{"try_files":["b"],"try_policy":"largest_size"}}],
        "handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}?x=1"}]},
        {"group":"group0","match":[{"file":{"try_files":["c"],"try_policy":"largest_size"}}],
        "handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}"}]}])"},
    {"bare encode: zstd and gzip", ":8080 {\n\tencode\n}\n",
     R"([{"handle":[{"handler":"encode","encodings":{"gzip":{},"zstd":{}},"prefer":["zstd","gzip"]}]}])"},
    {"encode with a block", ":8080 {\n\tencode gzip {\n\t\tzstd best\n\t\tminimum_length 256\n\t}\n}\n",
     R"([{"handle":[{"handler":"encode","encodings":{"gzip":{},"zstd":{"level":"best"}},
        "prefer":["zstd","gzip"],"minimum_length":256}]}])"},
};

// Both sides are parsed and compared as JSON values, so the line breaks and indentation inside the
// expected strings do not matter.
TEST(FileServerDirectives, Golden) {
  for (const Golden& c : kGolden) {
    // The loop body is shared by all cases, so the trace is what tells which one failed. An ASSERT
    // failure also ends the loop, leaving later cases unchecked.
    SCOPED_TRACE(c.name);
    quarnconfig::AdaptResult r = Adapt(c.quarnfile);
    ASSERT_FALSE(r.err) << r.err.Message();
    json::Value got, want_routes;
    // Unmarshal returns an Error, which is false on success.
    ASSERT_FALSE(json::Unmarshal(r.json, got)) << r.json;
    ASSERT_FALSE(json::Unmarshal(c.routes, want_routes)) << c.routes;
    // Points into got and is moved one key deeper on each step, so got must outlive it.
    const json::Value* routes = &got;
    // srv0 is the name the adapter gives the only server in these inputs.
    for (const char* k : {"apps", "http", "servers", "srv0", "routes"}) {
      routes = routes->Find(k);
      // This must stop the test at a missing key, since the next step would follow a null pointer.
      ASSERT_NE(routes, nullptr) << r.json;
    }
    EXPECT_EQ(*routes, want_routes) << r.json;
  }
}

// Each input breaks one rule of a directive, and the error has to come back through the whole
// adapter, not just from the parsing function.
TEST(FileServerDirectives, Failures) {
  struct Case {
    const char* quarnfile;
    // Only a part of the message: the module case, for instance, leaves out the lookup error that
    // follows the module name.
    const char* want;
  };
  // In the browse case the word on the directive line has already turned browsing on, so the
  // browse line in the block is the second one. The last case repeats the same policy value to
  // show that repetition itself is refused, not only a conflict.
  const Case cases[] = {
      {":8080 {\n\tfile_server bogus\n}\n", "wrong argument count"},
      {":8080 {\n\tfile_server browse extra\n}\n", "wrong argument count"},
      {":8080 {\n\tfile_server browse {\n\t\tbrowse\n\t}\n}\n", "browsing is already configured"},
      {":8080 {\n\tfile_server {\n\t\tfs a\n\t\tfs b\n\t}\n}\n", "file system already specified"},
      {":8080 {\n\tfile_server {\n\t\tprecompressed nope\n\t}\n}\n",
       "getting module named 'http.precompressed.nope'"},
      {":8080 {\n\tfile_server {\n\t\tbrowse {\n\t\t\tsort up\n\t\t}\n\t}\n}\n", "unknown sort option 'up'"},
      {":8080 {\n\tfile_server {\n\t\tbrowse {\n\t\t\tfile_limit x\n\t\t}\n\t}\n}\n",
       "file_limit should have an integer value"},
      {":8080 {\n\tfile_server {\n\t\tbogus\n\t}\n}\n", "unknown subdirective 'bogus'"},
      {":8080 {\n\ttry_files\n}\n", "wrong argument count"},
      {":8080 {\n\ttry_files a {\n\t\tpolicy bogus\n\t}\n}\n", "unrecognized try policy: bogus"},
      {":8080 {\n\ttry_files a {\n\t\tpolicy first_exist\n\t\tpolicy first_exist\n\t}\n}\n",
       "try policy already configured"},
  };
  for (const Case& c : cases) {
    quarnconfig::AdaptResult r = Adapt(c.quarnfile);
    // A case that adapts without an error stops the test here, before its message is looked at.
    ASSERT_TRUE(r.err) << c.quarnfile;
    EXPECT_NE(r.err.Message().find(c.want), std::string::npos) << r.err.Message();
  }
}

}  // namespace
}  // namespace fileserver
