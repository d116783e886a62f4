/*
 * Loads filters by ID from JSON, runs each on one field and compares the resulting text, list,
 * kind or key with the wanted one. Most loads go through one helper that hands back the filter
 * interface; tests of refused settings call the context directly, because they need the error
 * itself. The Quarnfile parsers are driven on plain filter objects with a tokenized directive,
 * without any loading.
 */
#include "modules/logging/field_filters.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "quarnconfig/quarnfile/token.h"

namespace logging {
namespace {

// EXPECT only records a failure, since ASSERT cannot be used in a function that returns a value.
// The result is therefore null when loading failed or when the module is no LogFieldFilter.
std::shared_ptr<LogFieldFilter> Load(std::string_view name, std::string_view json) {
  auto mod = quarn::Context().LoadModuleByID("quarn.logging.encoders.filter." + std::string(name), json::Raw(json));
  EXPECT_TRUE(mod.ok()) << name << ": " << (mod.ok() ? "" : mod.error().Message());
  if (!mod.ok()) return nullptr;
  return std::dynamic_pointer_cast<LogFieldFilter>(*mod);
}

LogField Strings(std::vector<std::string> v) {
  LogField f;
  f.key = "k";
  f.SetStrings(std::move(v));
  return f;
}

TEST(FieldFilters, TextsAndArrays) {
  struct Case {
    std::string_view filter;
    std::string_view json;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ip_mask", R"({"ipv4_cidr":16})", "192.168.100.25", "192.168.0.0"},
      {"ip_mask", R"({"ipv4_cidr":16})", "192.168.100.25:8443", "192.168.0.0:8443"},
      {"ip_mask", R"({"ipv4_cidr":16})", "::ffff:10.1.2.3", "10.1.0.0"},
      {"ip_mask", R"({"ipv6_cidr":32})", "2001:db8:1::1", "2001:db8::"},
      {"ip_mask", R"({"ipv6_cidr":32})", "[2001:db8:1::1]:443", "[2001:db8::]:443"},
      {"ip_mask", R"({"ipv4_cidr":24,"ipv6_cidr":32})", "10.0.0.7,2001:db8:1::1 ,  x", "10.0.0.0, 2001:db8::, x"},
      // A family without a prefix length stays as it is.
      {"ip_mask", R"({"ipv4_cidr":16})", "2001:db8:1::1", "2001:db8:1::1"},
      {"ip_mask", R"({"ipv6_cidr":64})", "192.168.100.25", "192.168.100.25"},
      {"query", R"({"actions":[{"type":"hash","parameter":"b"}]})", "/p?b=x&a=1", "/p?a=1&b=" + FieldHash("x")},
      {"query", R"({"actions":[{"type":"delete","parameter":"z"}]})", "/p?b=hello world&a=1", "/p?b=hello world&a=1"},
      {"query", R"({"actions":[{"type":"replace","parameter":"t","value":"R"}]})",
       "https://h.example/p?t=1&t=2#f", "https://h.example/p?t=R&t=R#f"},
      {"query", R"({"actions":[{"type":"delete","parameter":"t"}]})", "/p?t=1", "/p"},
      {"regexp", R"x({"regexp":"(\\d+)-(?P<w>\\w+)","value":"${w}:$1"})x", "a 12-ab 3-c", "a ab:12 c:3"},
      {"multi_regexp", R"({"operations":[{"regexp":"a","value":"b"},{"regexp":"b","value":"c"}]})", "ab", "cc"},
      {"hash", "{}", "secret", FieldHash("secret")},
      {"replace", R"({"value":"x"})", "anything", "x"},
  };
  for (const Case& c : cases) {
    auto f = Load(c.filter, c.json);
    ASSERT_TRUE(f);
    LogField out = f->Filter(LogField::String("k", c.in));
    EXPECT_EQ(out.str, c.want) << c.filter << " " << c.json << " " << c.in;
  }
  // The hash cases above compute their wanted text with FieldHash itself, so only this line pins
  // the length: four bytes, two hex digits each.
  EXPECT_EQ(FieldHash("secret").size(), 8u);
}

TEST(FieldFilters, CookiesAndSetCookies) {
  auto cookie = Load("cookie", R"({"actions":[{"type":"delete","name":"a"},{"type":"hash","name":"h"}]})");
  // Cookies from both lines end up in one: a is dropped, b stays, and the hashed h from the second
  // line is joined on with "; ".
  std::vector<std::string> lines = {"a=1; b=2", "h=v"};
  LogField out = cookie->Filter(Strings(lines));
  EXPECT_EQ(out.strings, std::vector<std::string>{"b=2; h=" + FieldHash("v")});
  // When no cookie is left, the list is empty; it does not hold one empty text.
  EXPECT_EQ(cookie->Filter(Strings({"a=1"})).strings, std::vector<std::string>{});

  auto set = Load("set_cookie", R"({"actions":[{"type":"replace","name":"id","value":"X"},{"type":"delete","name":"gone"}]})");
  // Only the value changes: the double space before HttpOnly, the blanks around "=" and the quotes
  // survive. The line of a deleted cookie disappears, and a line without "=" is kept.
  out = set->Filter(Strings({"id=abc; Path=/;  HttpOnly", "id = \"q\" ;Secure", "gone=1", "not a cookie", "other=1"}));
  EXPECT_EQ(out.strings,
            (std::vector<std::string>{"id=X; Path=/;  HttpOnly", "id = \"X\" ;Secure", "not a cookie", "other=1"}));

  // Numbers and objects pass through what works on texts.
  LogField number(logger::Int64("n", 5));
  EXPECT_EQ(Load("hash", "{}")->Filter(number).kind, LogField::Kind::kOther);
  EXPECT_EQ(Load("replace", R"({"value":"v"})")->Filter(number).kind, LogField::Kind::kString);
  EXPECT_EQ(Load("rename", R"({"name":"m"})")->Filter(number).key, "m");
  EXPECT_EQ(Load("delete", "{}")->Filter(number).kind, LogField::Kind::kSkip);
}

TEST(FieldFilters, ProvisioningAndQuarnfileErrors) {
  const std::pair<std::string_view, std::string_view> bad_json[] = {
      {R"({"ipv4_cidr":33})", "invalid IPv4 mask: 33 (must be between 0 and 32)"},
      {R"({"ipv6_cidr":-1})", "invalid IPv6 mask: -1 (must be between 0 and 128)"},
  };
  for (const auto& [json, want] : bad_json) {
    auto mod = quarn::Context().LoadModuleByID("quarn.logging.encoders.filter.ip_mask", json::Raw(json));
    ASSERT_FALSE(mod.ok());
    // Searching for a part of the message lets the loader put its own text around it.
    EXPECT_NE(mod.error().Message().find(want), std::string::npos) << mod.error().Message();
  }
  auto action = quarn::Context().LoadModuleByID("quarn.logging.encoders.filter.query",
                                                json::Raw(R"({"actions":[{"type":"mask","parameter":"a"}]})"));
  ASSERT_FALSE(action.ok());
  EXPECT_NE(action.error().Message().find("invalid action type"), std::string::npos);

  std::string many = R"({"operations":[)";
  // 51 operations are one more than kMaxOperations; the comma goes before every element but the
  // first.
  for (int i = 0; i < 51; ++i) many += std::string(i ? "," : "") + R"({"regexp":"a","value":"b"})";
  many += "]}";
  auto multi = quarn::Context().LoadModuleByID("quarn.logging.encoders.filter.multi_regexp", json::Raw(many));
  ASSERT_FALSE(multi.ok());
  EXPECT_NE(multi.error().Message().find("too many regexp operations: 51 (maximum 50 allowed)"), std::string::npos);

  // The same limit holds while parsing a block, but this message gives no count.
  std::string block = "multi_regexp {\n";
  for (int i = 0; i < 51; ++i) block += " regexp a b\n";
  block += "}";
  MultiRegexpFilter m;
  auto toks = quarnfile::Tokenize(block, "Quarnfile");
  quarnfile::Dispenser d(*toks);
  Error err = m.UnmarshalQuarnfile(d);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("too many regexp operations (maximum 50 allowed)"), std::string::npos);

  IPMaskFilter ip;
  // ip_mask takes at most two prefix lengths on its line, so the 8 is one too many.
  auto toks2 = quarnfile::Tokenize("ip_mask 16 32 8", "Quarnfile");
  quarnfile::Dispenser d2(*toks2);
  err = ip.UnmarshalQuarnfile(d2);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("too many arguments"), std::string::npos);
}

TEST(FieldFilters, MultiRegexpCutsLongTexts) {
  // Replacing the empty match at "^" by nothing leaves the text alone, so the shorter result can
  // only come from the cut at kMaxInputLength.
  auto f = Load("multi_regexp", R"({"operations":[{"regexp":"^","value":""}]})");
  std::string big(2000000, 'x');
  EXPECT_EQ(f->Filter(LogField::String("k", big)).str.size(), 1000000u);
}

}  // namespace
}  // namespace logging
