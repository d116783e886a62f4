#include "quarnconfig/quarnconfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "quarn/admin.h"
#include "quarn/modules.h"
#include "quarnconfig/admin_load.h"

namespace quarnconfig {
namespace {

// Builds one app per server block whose JSON lists the block's keys, and remembers the
// options it was given.
class KeysServerType final : public quarnfile::ServerType {
 public:
  // Keys of all blocks are joined with commas, so "a, b {}" would give "a,b". The single key
  // fail.example selects the failure path, which returns a warning together with the error.
  quarnfile::SetupResult Setup(const std::vector<quarnfile::ServerBlock>& blocks,
                               quarnfile::Options& options) override {
    seen_options = options;
    quarnfile::SetupResult r;
    std::string keys;
    for (const auto& b : blocks) {
      for (const std::string& k : b.GetKeysText()) keys += (keys.empty() ? "" : ",") + k;
    }
    if (keys == "fail.example") {
      r.warnings.push_back({"f", 1, "d", "before failing"});
      r.err = errors::New("setup refused");
      return r;
    }
    r.config.AppsRaw["keys"] = json::Raw(JSON(keys));
    r.warnings.push_back({"Quarnfile", 1, "site", "from setup"});
    return r;
  }
  // A copy taken at the latest Setup call, which the test reads after Adapt has returned.
  quarnfile::Options seen_options;
};

class EchoAdapter final : public Adapter {
 public:
  AdaptResult Adapt(std::string_view body, const Options*) const override {
    AdaptResult r;
    // The body "bad" fails and also leaves a warning; AdaptByContentType expects that warning not
    // to reach its result.
    if (body == "bad") {
      r.err = errors::New("cannot read it");
      r.warnings.push_back({"x", 1, "", "dropped"});
      return r;
    }
    r.json = R"({"admin":{"disabled":true}})";
    r.warnings.push_back({"echo", 7, "", "echoed"});
    return r;
  }
};

// Adapters enter a process-wide registry that allows each name once.
void RegisterTestAdapters() {
  // Several tests need the adapter, and a second registration would return an error, so it happens
  // once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    ASSERT_FALSE(TryRegisterAdapter("qcunittest", std::make_shared<EchoAdapter>()));
  });
}

TEST(AdapterRegistry, RegisterGetAndDuplicate) {
  RegisterTestAdapters();
  ASSERT_NE(GetAdapter("qcunittest"), nullptr);
  EXPECT_EQ(GetAdapter("qcunittest-missing"), nullptr);
  // A different adapter object under the same name is refused as well: the name alone decides.
  Error dup = TryRegisterAdapter("qcunittest", std::make_shared<EchoAdapter>());
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Message(), "qcunittest: already registered");
  // The listing module exists and answers with the same adapter.
  auto info = quarn::GetModule("quarn.adapters.qcunittest");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_TRUE(info->New());
}

// NaN has no JSON form, which makes this a dependable way to have encoding fail.
struct Unencodable {
  double v = std::nan("");
  QUARN_JSON_FIELDS(Unencodable, QUARN_FIELD(v, "v"))
};

struct Handler {
  std::string handler;
  int weight = 0;
  QUARN_JSON_FIELDS(Handler, QUARN_FIELD(handler, "handler"), QUARN_FIELD(weight, "weight"))
};

TEST(JSONHelpers, JSONAndModuleObject) {
  // The list is cleared once, before the module object checks; after that the expected sizes 1, 2
  // and 3 count one new warning per failing call.
  std::vector<warning::Warning> warns;
  // The less-than sign is written as an escape, though plain JSON would allow it.
  EXPECT_EQ(JSON(std::string("a<b"), &warns), R"("a\u003cb")");
  EXPECT_TRUE(warns.empty());

  EXPECT_EQ(JSON(Unencodable{}, &warns), "");
  // Fatal on mismatch, because the next lines read the first element.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].Message.find("NaN"), std::string::npos) << warns[0].Message;
  EXPECT_TRUE(warns[0].File.empty());
  EXPECT_EQ(JSON(Unencodable{}), "") << "no list given: still empty, no crash";

  // The member replaces one of the same name and the members come out sorted.
  warns.clear();
  EXPECT_EQ(JSONModuleObject(Handler{"old", 3}, "handler", "file_server", &warns),
            R"({"handler":"file_server","weight":3})");
  // The new member a comes before handler although it was added last, and empty or zero fields are
  // still written.
  EXPECT_EQ(JSONModuleObject(Handler{"", 0}, "a", "x", &warns), R"({"a":"x","handler":"","weight":0})");
  EXPECT_TRUE(warns.empty());

  EXPECT_EQ(JSONModuleObject(Unencodable{}, "k", "v", &warns), "");
  EXPECT_EQ(warns.size(), 1u);
  // A value that is not an object cannot take a member.
  EXPECT_EQ(JSONModuleObject(42, "k", "v", &warns), "");
  EXPECT_EQ(warns.size(), 2u);
  // The text ends right after the opening brace, hence offset 1 in the warning.
  EXPECT_EQ(JSONModuleObjectFromJSON("{", "k", "v", &warns), "");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_NE(warns[2].Message.find(", at offset 1"), std::string::npos) << warns[2].Message;
}

// Covers line endings, the filename option, and failures in Setup, in the parser and from an
// absent server type.
TEST(QuarnfileAdapter, AdaptsThroughServerType) {
  auto st = std::make_shared<KeysServerType>();
  QuarnfileAdapter adapter(st);

  // Canonical text, CRLF line ends: no formatting warning; the server type's warnings come
  // first; strings are written with <>& escaped.
  AdaptResult r = adapter.Adapt("a<b.example {\r\n\trespond\r\n}\r\n", nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.json, R"({"apps":{"keys":"a\u003cb.example"}})");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].Message, "from setup");
  EXPECT_TRUE(st->seen_options.empty()) << "absent options reach Setup as an empty map";

  // A missing final newline triggers the formatting warning, whose File shows which name was used.
  // An empty name or a value that is not a string falls back to Quarnfile.
  struct Case {
    const char* name;
    Options options;
    const char* want_file;
  } cases[] = {
      {"named", {{"filename", std::string("site.conf")}}, "site.conf"},
      {"empty name", {{"filename", std::string()}}, "Quarnfile"},
      {"number", {{"filename", 7}}, "Quarnfile"},
  };
  for (const Case& c : cases) {
    // Lacks only the final newline: warned at the text's last line.
    AdaptResult got = adapter.Adapt("x.example {\n\trespond\n}", &c.options);
    ASSERT_FALSE(got.err) << c.name;
    ASSERT_EQ(got.warnings.size(), 2u) << c.name;
    EXPECT_EQ(got.warnings[1].File, c.want_file) << c.name;
    EXPECT_EQ(got.warnings[1].Line, 3) << c.name;
    EXPECT_EQ(got.warnings[1].Message,
              "Quarnfile input is not formatted; run 'quarn fmt --overwrite' to fix inconsistencies");
  }

  AdaptResult failed = adapter.Adapt("fail.example\n", nullptr);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err.Message(), "setup refused");
  EXPECT_TRUE(failed.json.empty());
  EXPECT_EQ(failed.warnings.size(), 1u) << "Setup's warnings are kept with its error";

  // The block is not closed, so this error comes from parsing, not from the server type, which
  // would accept the key x.
  AdaptResult parse_err = adapter.Adapt("x {\n", nullptr);
  EXPECT_TRUE(parse_err.err);
  EXPECT_TRUE(parse_err.json.empty());

  // A null server type must give an error and not be dereferenced.
  QuarnfileAdapter none(nullptr);
  AdaptResult no_type = none.Adapt("x\n", nullptr);
  ASSERT_TRUE(no_type.err);
  EXPECT_EQ(no_type.err.Message(), "no server type");
}

// JSON bodies come back byte for byte, so "{ }" keeps its blank and an array passes too. For other
// types the part after the slash names the adapter, and parameters such as x=y do not affect the
// choice.
TEST(AdminLoad, AdaptByContentType) {
  RegisterTestAdapters();
  struct Case {
    const char* content_type;
    const char* body;
    const char* want_json;   // when no error
    const char* want_error;  // empty: success
    std::size_t warnings;
  } cases[] = {
      {"", "{\"a\":1}", "{\"a\":1}", "", 0},
      {"application/json", "{ }", "{ }", "", 0},
      {"Application/JSON; charset=utf-8", "[]", "[]", "", 0},
      {"text/qcunittest", "anything", R"({"admin":{"disabled":true}})", "", 1},
      {"application/qcunittest; x=y", "anything", R"({"admin":{"disabled":true}})", "", 1},
      {"text/nosuchadapter", "x", "", "unrecognized config adapter 'nosuchadapter'", 0},
      {"qcunittest", "x", "", "malformed Content-Type", 0},
      {"text/", "x", "", "invalid Content-Type: ", 0},
      {"text/qcunittest; =bad", "x", "", "invalid Content-Type: ", 0},
      {"text/qcunittest", "bad", "", "adapting config using qcunittest adapter: cannot read it", 0},
  };
  for (const Case& c : cases) {
    AdaptedBody got = adaptByContentType(c.content_type, c.body);
    if (*c.want_error == '\0') {
      EXPECT_FALSE(got.err) << c.content_type << ": " << got.err.Message();
      EXPECT_EQ(got.json, c.want_json) << c.content_type;
    } else {
      ASSERT_TRUE(got.err) << c.content_type;
      // Compares the beginning only, because some messages go on with the text of the Content-Type
      // parser.
      EXPECT_TRUE(got.err.Message().starts_with(c.want_error)) << c.content_type << ": " << got.err.Message();
      // Each failure must carry an APIError with status 400, which puts the fault on the request.
      const quarn::APIError* api = quarn::AsAPIError(got.err);
      ASSERT_NE(api, nullptr) << c.content_type;
      EXPECT_EQ(api->HTTPStatus, 400) << c.content_type;
    }
    EXPECT_EQ(got.warnings.size(), c.warnings) << c.content_type;
  }
}

// The directive may stand in any of the header values, among others separated by commas and in any
// letter case, but must match as a whole: must-revalidate-later and xmust-revalidate do not count.
TEST(AdminLoad, MustRevalidate) {
  struct Case {
    std::vector<std::string> values;
    bool want;
  } cases[] = {
      {{}, false},
      {{"no-cache"}, false},
      {{"no-cache, Must-Revalidate"}, true},
      {{"max-age=0", "must-revalidate"}, true},
      {{"must-revalidate-later"}, false},
      {{"xmust-revalidate"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(MustRevalidate(c.values), c.want) << text::Sprintf("%v", c.values);
}

}  // namespace
}  // namespace quarnconfig
