/*
 * Checks the log encoders and the field filters behind them by loading modules from JSON, or
 * parsing Quarnfile text, and comparing exact output. Load builds a module by id, At supplies one
 * fixed entry, and Encode runs a clone of the encoder, so expected lines can be spelled out byte
 * for byte. ReadQuarnfile takes another path: it parses text into a module struct and marshals
 * that back to JSON, with no provisioning or encoding. Some tests change process-wide state (TZ,
 * an environment variable, the terminal check) and reset it at their end, so they cannot share a
 * process with tests running in parallel.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "modules/logging/append_encoder.h"
#include "modules/logging/encoders.h"
#include "modules/logging/field_filters.h"
#include "modules/logging/filter_encoder.h"
#include "modules/logging/journald_encoder.h"
#include "platform/http/header.h"
#include "platform/json/json.h"
#include "quarn/context.h"
#include "quarn/log_buffer.h"
#include "quarnconfig/quarnfile/token.h"

namespace logging {
namespace {

// Null comes back in two cases: the load failed, which is also recorded as a test failure, or the
// module is not a logger::Encoder, where the cast yields null with no message. An ASSERT_TRUE on
// the result catches the second case.
std::shared_ptr<logger::Encoder> Load(std::string_view id, std::string_view json) {
  auto mod = quarn::Context().LoadModuleByID(id, json::Raw(json));
  EXPECT_TRUE(mod.ok()) << (mod.ok() ? "" : mod.error().Message());
  if (!mod.ok()) return nullptr;
  return std::dynamic_pointer_cast<logger::Encoder>(*mod);
}

// The nanosecond part, 123456789, has a different digit in each place, so the output shows how
// much a time format keeps: "wall" drops the fraction, the console default shows .123 and the nano
// formats show all nine digits.
logger::Entry At(logger::Level level, std::string_view msg) {
  logger::Entry e;
  e.level = level;
  // 2024-03-09 17:05:42.123456789 UTC
  e.time = logger::TimePoint(std::chrono::duration_cast<logger::TimePoint::duration>(
      std::chrono::nanoseconds(1710003942123456789LL)));
  e.logger_name = "http.log.access";
  e.message = msg;
  return e;
}

// EncodeEntry runs on a clone, so one loaded encoder can serve several calls. The buffer starts
// empty, so the result is one entry with its line ending.
std::string Encode(logger::Encoder& enc, const logger::Entry& e, std::initializer_list<logger::Field> fields) {
  std::string out;
  std::vector<logger::Field> f(fields);
  enc.Clone()->EncodeEntry(e, f, out);
  return out;
}

// The duration is 1900000 ns. The default and "s" print it as seconds, 0.0019, and "string" prints
// 1.9ms, while "ms" counts whole milliseconds and so cuts 1.9 down to 1.
TEST(LogEncoders, JSONAndConsoleSettings) {
  struct Case {
    std::string_view id;
    std::string_view json;
    std::string want;
  };
  // The default ts is a floating point number of seconds, which cannot hold nanoseconds at this
  // size: 1710003942.123456789 comes out as 1710003942.1234567. The unix_nano case prints an
  // integer and keeps the last digits. An unknown level_format such as "weird" does not fail the
  // load; the level key is left out instead.
  const Case cases[] = {
      {"quarn.logging.encoders.json", "{}",
       R"({"level":"info","ts":1710003942.1234567,"logger":"http.log.access","msg":"hi","d":0.0019})"
       "\n"},
      {"quarn.logging.encoders.json", R"({"time_key":"","duration_format":"ms","level_format":"upper"})",
       R"({"level":"INFO","logger":"http.log.access","msg":"hi","d":1})"
       "\n"},
      {"quarn.logging.encoders.json", R"({"time_format":"rfc3339_nano","level_format":"weird","line_ending":""})",
       R"({"ts":"2024-03-09T17:05:42.123456789Z","logger":"http.log.access","msg":"hi","d":0.0019})"
       "\n"},
      {"quarn.logging.encoders.json", R"({"time_format":"common_log","message_key":"m","name_key":""})",
       R"({"level":"info","ts":"09/Mar/2024:17:05:42 +0000","m":"hi","d":0.0019})"
       "\n"},
      {"quarn.logging.encoders.json", R"({"time_format":"wall_nano","duration_format":"string"})",
       R"({"level":"info","ts":"2024/03/09 17:05:42.123456789","logger":"http.log.access","msg":"hi","d":"1.9ms"})"
       "\n"},
      {"quarn.logging.encoders.json", R"({"time_format":"unix_nano","duration_format":"s"})",
       R"({"level":"info","ts":1710003942123456789,"logger":"http.log.access","msg":"hi","d":0.0019})"
       "\n"},
      {"quarn.logging.encoders.console", "{}",
       "2024/03/09 17:05:42.123\t\x1b[34mINFO\x1b[0m\thttp.log.access\thi\t{\"d\":0.0019}\n"},
      {"quarn.logging.encoders.console", R"({"time_key":"","level_format":"lower"})",
       "info\thttp.log.access\thi\t{\"d\":0.0019}\n"},
  };
  for (const Case& c : cases) {
    auto enc = Load(c.id, c.json);
    ASSERT_TRUE(enc) << c.json;
    EXPECT_EQ(Encode(*enc, At(logger::Level::kInfo, "hi"), {logger::Duration("d", timeutil::Duration(1900000))}),
              c.want)
        << c.id << " " << c.json;
  }
}

// TZ is process-wide, and tzset makes the C library read it again, so both steps come before the
// encoders are loaded and used. India is 5:30 ahead of UTC, which turns 17:05:42 into 22:35:42.
TEST(LogEncoders, WallTimeFollowsTimeLocal) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  auto local = Load("quarn.logging.encoders.json", R"({"time_format":"wall","time_local":true})");
  auto utc = Load("quarn.logging.encoders.json", R"({"time_format":"wall"})");
  // unix_nano counts from the epoch, so time_local must not shift it.
  auto nano = Load("quarn.logging.encoders.json", R"({"time_format":"unix_nano","time_local":true})");
  const logger::Entry e = At(logger::Level::kInfo, "x");
  EXPECT_NE(Encode(*local, e, {}).find("\"ts\":\"2024/03/09 22:35:42\""), std::string::npos) << Encode(*local, e, {});
  EXPECT_NE(Encode(*utc, e, {}).find("\"ts\":\"2024/03/09 17:05:42\""), std::string::npos);
  EXPECT_NE(Encode(*nano, e, {}).find("\"ts\":1710003942123456789"), std::string::npos);
  ::unsetenv("TZ");
  ::tzset();
}

// A tokenizing error is recorded as a test failure and gives an empty list, so the caller goes on
// with nothing to parse.
std::vector<quarnfile::Token> Tokens(std::string_view text) {
  auto toks = quarnfile::Tokenize(std::string(text), "Quarnfile");
  EXPECT_TRUE(toks.ok());
  return toks.ok() ? *toks : std::vector<quarnfile::Token>{};
}

// The struct is marshaled even when parsing failed, so the returned JSON means something only
// after *err has been checked. *err is overwritten on each call, which lets a caller reuse one
// Error for several texts. Since M is not provisioned, only errors raised by the parser itself
// show up here.
template <typename M>
std::string ReadQuarnfile(std::string_view text, Error* err) {
  quarnfile::Dispenser d(Tokens(text));
  M m;
  *err = m.UnmarshalQuarnfile(d);
  auto out = json::Marshal(m);
  return out.ok() ? *out : "";
}

TEST(LogEncoders, QuarnfileForms) {
  struct Case {
    std::string_view text;
    std::string want_json;
    std::string want_err;  // a part of the error
  };
  // A repeated setting is not an error: the later level_format replaces the earlier one.
  // time_local is a bare flag, so giving it a value is refused. The "console" texts are parsed by
  // JSONEncoder as well, so these argument errors do not depend on the leading word.
  const Case cases[] = {
      {"json {\n time_key \"\"\n time_local\n level_format upper\n level_format lower\n}",
       R"({"time_key":"","time_local":true,"level_format":"lower"})", ""},
      {"console {\n time_format\n}", "", "wrong argument count"},
      {"console {\n time_format a b\n}", "", "wrong argument count"},
      {"json {\n time_local yes\n}", "", "wrong argument count"},
      {"json {\n colour blue\n}", "", "unrecognized subdirective colour"},
      {"json extra", "", "wrong argument count"},
  };
  for (const Case& c : cases) {
    // An Error converts to true when it holds a failure, so EXPECT_FALSE(err) means that parsing
    // succeeded.
    Error err;
    std::string got = ReadQuarnfile<JSONEncoder>(c.text, &err);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.Message();
      EXPECT_EQ(got, c.want_json) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_NE(err.Message().find(c.want_err), std::string::npos) << err.Message();
    }
  }
}

// Configuration cannot load the mock core, but code can construct it directly. It then reports
// even kFatal as disabled, and Write returns no error.
TEST(LogEncoders, MockCoreIsRefusedByConfigurationAndDropsEverything) {
  auto mod = quarn::Context().LoadModuleByID("quarn.logging.cores.mock", json::Raw("{}"));
  ASSERT_FALSE(mod.ok());
  EXPECT_NE(mod.error().Message().find("mock"), std::string::npos);
  MockCore core;
  EXPECT_FALSE(core.Enabled(logger::Level::kFatal));
  EXPECT_FALSE(core.Write(At(logger::Level::kError, "x"), {}));
}

// The request as the access log writes it: request>headers>Cookie and friends.
class Request final : public logger::ObjectMarshaler {
 public:
  http::Header headers;
  // The order of these calls fixes the key order inside "request" in the expected output:
  // remote_ip, uri, headers. The marshaler gets a pointer to the live headers, so a filter that
  // edited values in place would change the request itself; FiltersNestedKeysAndWholeObjects
  // checks for that.
  errors::Error MarshalLogObject(logger::ObjectEncoder& enc) const override {
    enc.AddString("remote_ip", "192.168.100.25");
    enc.AddString("uri", "/search?q=secret&a=1");
    return enc.AddObject("headers", quarn::LoggableHTTPHeader(&headers, true));
  }
};

TEST(FilterEncoder, FiltersNestedKeysAndWholeObjects) {
  Request req;
  req.headers.Add("Cookie", "session=abc; theme=dark");
  req.headers.Add("Authorization", "Bearer x");
  req.headers.Add("Accept", "*/*");
  auto enc = Load("quarn.logging.encoders.filter", R"({
    "wrap": {"format": "json", "time_key": "", "level_key": "", "name_key": ""},
    "fields": {
      "request>headers>Authorization": {"filter": "delete"},
      "request>headers>Cookie": {"filter": "cookie", "actions": [{"type": "replace", "name": "session", "value": "REDACTED"}]},
      "request>remote_ip": {"filter": "ip_mask", "ipv4_cidr": 16},
      "request>uri": {"filter": "query", "actions": [{"type": "hash", "parameter": "q"}]},
      "size": {"filter": "rename", "name": "bytes"},
      "status": {"filter": "replace", "value": "hidden"}
    }})");
  ASSERT_TRUE(enc);
  std::string got = Encode(*enc, At(logger::Level::kInfo, "handled"),
                           {logger::Object("request", req), logger::Int64("size", 12), logger::Int64("status", 200)});
  EXPECT_EQ(got,
            R"({"msg":"handled","request":{"remote_ip":"192.168.0.0","uri":"/search?a=1&q=)" + FieldHash("secret") +
                R"(","headers":{"Cookie":["session=REDACTED; theme=dark"],"Accept":["*/*"]}},"bytes":12,"status":"hidden"})"
                "\n");
  // The live header values are left alone.
  EXPECT_EQ(req.headers.Get("Cookie"), "session=abc; theme=dark");

  // A filter on the object itself takes it whole.
  auto whole = Load("quarn.logging.encoders.filter", R"({
    "wrap": {"format": "json", "time_key": "", "level_key": "", "name_key": ""},
    "fields": {"request": {"filter": "replace", "value": "x"}, "request>uri": {"filter": "delete"}}})");
  // The object is replaced as a unit, so the delete filter set on request>uri has nothing left to
  // act on.
  EXPECT_EQ(Encode(*whole, At(logger::Level::kInfo, "m"), {logger::Object("request", req)}),
            "{\"msg\":\"m\",\"request\":\"x\"}\n");
}

// The field is added to the encoder with AddString, not passed to EncodeEntry, so this covers the
// path on which a logger carries its own fields. The clone is encoded directly because the field
// lives in it.
TEST(FilterEncoder, LoggerFieldsAreFilteredToo) {
  auto enc = Load("quarn.logging.encoders.filter", R"({
    "wrap": {"format": "json", "time_key": "", "level_key": "", "name_key": ""},
    "fields": {"token": {"filter": "hash"}}})");
  ASSERT_TRUE(enc);
  auto clone = enc->Clone();
  clone->AddString("token", "abc");
  std::string out;
  std::vector<logger::Field> none;
  clone->EncodeEntry(At(logger::Level::kInfo, "m"), none, out);
  EXPECT_EQ(out, "{\"msg\":\"m\",\"token\":\"" + FieldHash("abc") + "\"}\n");
}

// Several regexp lines for one field are merged into a single multi_regexp filter whose operations
// keep the order of the lines; a lone one stays a plain regexp filter. The fields are marshaled in
// name order, so ip comes before uri.
TEST(FilterEncoder, QuarnfileMergesRegexpsAndRefusesMixes) {
  Error err;
  std::string got = ReadQuarnfile<FilterEncoder>(
      "filter {\n wrap console\n fields {\n  uri regexp a b\n  uri regexp c d\n  ip regexp e f\n }\n}", &err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got,
            R"({"wrap":{"format":"console"},"fields":{"ip":{"filter":"regexp","regexp":"e","value":"f"},)"
            R"("uri":{"filter":"multi_regexp","operations":[{"regexp":"a","value":"b"},{"regexp":"c","value":"d"}]}}})");
  // Mixing regexp with another filter is refused whichever comes first, and two other filters on
  // one field get a message of their own.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"filter {\n a regexp x y\n a delete\n}", "cannot mix regexp filters with other filter types for field a"},
      {"filter {\n a delete\n a regexp x y\n}", "cannot mix regexp filters with other filter types for field a"},
      {"filter {\n a delete\n a hash\n}",
       "field a already has a filter; multiple non-regexp filters per field are not supported"},
      {"filter {\n wrap filter.delete\n}", "is not a log encoder"},
  };
  for (const auto& [text, want] : bad) {
    ReadQuarnfile<FilterEncoder>(text, &err);
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err.Message().find(want), std::string::npos) << err.Message();
  }
}

// A value that is one whole placeholder is resolved: the environment variable gives "prod", and
// the request placeholder gives null, as there is no request here. "{a}{b}" is two placeholders
// and stays as written. The configured status wins over the entry's 200, and the key is written
// once. Added fields follow the entry's own, sorted by name.
TEST(AppendEncoder, AddsFieldsAndWritesOneKeyPerName) {
  ::setenv("APPEND_TEST_VAR", "prod", 1);
  auto enc = Load("quarn.logging.encoders.append", R"({
    "wrap": {"format": "json", "time_key": "", "level_key": "", "name_key": ""},
    "fields": {"env": "{env.APPEND_TEST_VAR}", "unset": "{env.APPEND_TEST_UNSET}", "req": "{http.request.uri}",
               "n": 3, "list": [1, "a"], "nothing": null, "two": "{a}{b}", "status": "configured"}})");
  ASSERT_TRUE(enc);
  std::string got = Encode(*enc, At(logger::Level::kInfo, "m"), {logger::Int64("status", 200), logger::String("x", "y")});
  EXPECT_EQ(got,
            R"({"msg":"m","x":"y","env":"prod","list":[1,"a"],"n":3,"nothing":null,"req":null,"status":"configured","two":"{a}{b}","unset":""})"
            "\n");
  ::unsetenv("APPEND_TEST_VAR");
}

// Bare 3 and true become a JSON number and a boolean, while the quoted "3" stays a string. Inside
// the fields block, wrap is an ordinary field name, which is the way to add a field called that.
TEST(AppendEncoder, QuarnfileValuesAreTyped) {
  Error err;
  std::string got = ReadQuarnfile<AppendEncoder>(
      "append {\n level 3\n quoted \"3\"\n flag true\n fields {\n  wrap x\n }\n}", &err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got, R"({"fields":{"flag":true,"level":3,"quoted":"3","wrap":"x"}})");
  // A field takes exactly one value, so both none and two are errors.
  ReadQuarnfile<AppendEncoder>("append {\n a\n}", &err);
  EXPECT_TRUE(err);
  ReadQuarnfile<AppendEncoder>("append {\n a 1 2\n}", &err);
  EXPECT_TRUE(err);
}

// The number in angle brackets is the syslog severity that journald reads from the start of a
// line, where lower is more severe: debug is 7 and fatal is 2. The "{" in each expected prefix
// checks that nothing stands between it and the JSON.
TEST(JournaldEncoder, PrefixesLevelsAndDropsConsoleTime) {
  auto json = Load("quarn.logging.encoders.journald", "{}");
  ASSERT_TRUE(json);
  const std::pair<logger::Level, std::string_view> prefixes[] = {
      {logger::Level::kDebug, "<7>{"}, {logger::Level::kInfo, "<6>{"}, {logger::Level::kWarn, "<4>{"},
      {logger::Level::kError, "<3>{"}, {logger::Level::kFatal, "<2>{"}};
  for (const auto& [level, want] : prefixes) {
    std::string got = Encode(*json, At(level, "m"), {});
    EXPECT_TRUE(got.starts_with(want)) << got;
    EXPECT_NE(got.find("\"ts\":"), std::string::npos);  // JSON keeps its time
  }
  auto console = Load("quarn.logging.encoders.journald",
                      R"({"wrap": {"format": "console", "time_key": "ts", "level_format": "upper"}})");
  ASSERT_TRUE(console);
  // The console form drops the time even though time_key is set, and the stack follows on lines of
  // its own. The prefix is written once, before the first line, not again for the stack lines.
  logger::Entry e = At(logger::Level::kError, "m");
  e.stack = "frame1\nframe2";
  EXPECT_EQ(Encode(*console, e, {}), "<3>ERROR\thttp.log.access\tm\nframe1\nframe2\n");
}

TEST(WrappingEncoders, DefaultFormatFollowsTheTerminal) {
  auto saved = quarn::SetStderrTerminalCheck([] { return true; });
  quarn::StderrWriter stderr_writer;
  for (std::string_view id : {"quarn.logging.encoders.filter", "quarn.logging.encoders.append",
                              "quarn.logging.encoders.journald"}) {
    auto mod = quarn::Context().LoadModuleByID(id, json::Raw("{}"));
    ASSERT_TRUE(mod.ok());
    auto* cfd = dynamic_cast<quarn::ConfiguresFormatterDefault*>(mod->get());
    ASSERT_TRUE(cfd);
    // ConfigureDefaultFormat has to run before encoding, as it picks the wrapped format from the
    // writer. For stderr on a terminal that is the console format, recognized below by the blue
    // INFO.
    ASSERT_FALSE(cfd->ConfigureDefaultFormat(stderr_writer));
    std::string got = Encode(*std::dynamic_pointer_cast<logger::Encoder>(*mod), At(logger::Level::kInfo, "m"), {});
    EXPECT_NE(got.find("\x1b[34mINFO\x1b[0m"), std::string::npos) << id << ": " << got;
    // Only the journald encoder drops the console time.
    EXPECT_EQ(got.find("2024/03/09") == std::string::npos, id == "quarn.logging.encoders.journald") << got;
  }
  quarn::SetStderrTerminalCheck(saved);
}

}  // namespace
}  // namespace logging
