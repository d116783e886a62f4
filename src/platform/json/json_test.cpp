/*
 * Checks a JSON library that maps C++ records to and from JSON text, following Go's encoding rules
 * and error wording. The records at the top list their members through field macros, and the tests
 * feed literal text to the decoder or filled records to the encoder and compare values, messages
 * or output exactly. Calls that can fail return an Error that tests true on failure, so
 * ASSERT_FALSE around one means success. Each test builds its own records, so order between tests
 * does not matter. The last test combines both directions, decoding systematically damaged
 * documents and re-encoding what still decodes.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/errors/errorf.h"
#include "platform/text/format.h"

namespace {

// Decodes itself from a JSON string "a-b" into two parts; encodes back.
struct Pair {
  std::string a, b;
  // The raw text is decoded as a JSON string first, so quotes and escapes are gone before the
  // split. Only the first dash separates: "a-b-c" gives a = "a" and b = "b-c". The dash check must
  // precede the substr calls, because npos + 1 wraps to 0 and would put the whole text into b. On
  // failure both parts keep their old values.
  Error UnmarshalJSON(std::string_view raw) {
    std::string s;
    QUARN_RETURN_IF_ERROR(json::Unmarshal(raw, s));
    auto dash = s.find('-');
    if (dash == std::string::npos) return errors::New("pair needs a dash");
    a = s.substr(0, dash);
    b = s.substr(dash + 1);
    return {};
  }
  // Goes through AppendString so that the joined text comes out quoted and escaped. A dash inside
  // a would not survive a round trip, since decoding splits at the first one.
  Error MarshalJSON(std::string& out) const {
    json::AppendString(out, a + "-" + b);
    return {};
  }
  bool operator==(const Pair&) const = default;
};

struct Inner {
  std::string name;
  int64_t big = 0;
  // Only name may be left out of the output; big has no omit option. Tests build Inner{"x", 1} by
  // position, so the order of the two members matters.
  QUARN_JSON_FIELDS(Inner, QUARN_FIELD(name, "name", json::OmitEmpty), QUARN_FIELD(big, "big"))
};

// Embedded in Rec, where its members appear at the top level of the JSON object instead of under a
// key of their own.
struct Common {
  std::string id;
  bool debug = false;
  QUARN_JSON_FIELDS(Common, QUARN_FIELD(id, "@id", json::OmitEmpty), QUARN_FIELD(debug, "debug", json::OmitEmpty))
};

// Holds one member for each kind of target the decoder and encoder are tested with. The order of
// the entries in the field list is the order of keys in the output, which the encoding test
// compares literally.
struct Rec {
  Common common;
  std::string str;
  bool flag = false;
  int port = 0;
  uint8_t small = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double ratio = 0;
  std::optional<bool> maybe;
  std::vector<std::string> list;
  std::map<std::string, int> counts;
  Inner inner;
  std::vector<Inner> inners;
  json::Raw raw;
  timeutil::Duration timeout;
  Pair pair;
  json::Value any;
  // The records inner and pair need OmitZero, because OmitEmpty never drops a record. With
  // OmitEmpty on them a default Rec would no longer encode as "{}".
  QUARN_JSON_FIELDS(Rec, QUARN_EMBED(common), QUARN_FIELD(str, "str", json::OmitEmpty),
                    QUARN_FIELD(flag, "flag", json::OmitEmpty), QUARN_FIELD(port, "port", json::OmitEmpty),
                    QUARN_FIELD(small, "small", json::OmitEmpty), QUARN_FIELD(i64, "i64", json::OmitEmpty),
                    QUARN_FIELD(u64, "u64", json::OmitEmpty), QUARN_FIELD(ratio, "ratio", json::OmitEmpty),
                    QUARN_FIELD(maybe, "maybe", json::OmitEmpty), QUARN_FIELD(list, "list", json::OmitEmpty),
                    QUARN_FIELD(counts, "counts", json::OmitEmpty), QUARN_FIELD(inner, "inner", json::OmitZero),
                    QUARN_FIELD(inners, "inners", json::OmitEmpty), QUARN_FIELD(raw, "raw", json::OmitEmpty),
                    QUARN_FIELD(timeout, "timeout", json::OmitEmpty), QUARN_FIELD(pair, "pair", json::OmitZero),
                    QUARN_FIELD(any, "any", json::OmitEmpty))
};

TEST(JSONDecode, FillsEveryKindOfMember) {
  Rec r;
  std::string in = R"({"@id":"x1","debug":true,"str":"a\u00e9\n\ud83d\ude00","flag":true,"port":-8080,"small":255,
    "i64":-9223372036854775808,"u64":18446744073709551615,"ratio":0.25,"maybe":false,
    "list":["a","b"],"counts":{"z":1,"a":2},"inner":{"name":"n","big":9007199254740993},
    "inners":[{"big":1},{"name":"q"}],"raw":  { "k" : [1, 2] } ,"timeout":"1m30s","pair":"x-y",
    "any":{"n":12345678901234567890,"l":[true,null]}})";
  ASSERT_FALSE(json::Unmarshal(in, r, {.disallow_unknown_fields = true}));
  EXPECT_EQ(r.common.id, "x1");
  EXPECT_TRUE(r.common.debug);
  EXPECT_EQ(r.str, "a\xc3\xa9\n\xf0\x9f\x98\x80");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.port, -8080);
  EXPECT_EQ(r.small, 255);
  EXPECT_EQ(r.i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.ratio, 0.25);
  // Must be an ASSERT, since the next line dereferences the optional. A present false has to
  // differ from an absent member.
  ASSERT_TRUE(r.maybe.has_value());
  EXPECT_FALSE(*r.maybe);
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.counts, (std::map<std::string, int>{{"a", 2}, {"z", 1}}));
  EXPECT_EQ(r.inner.name, "n");
  EXPECT_EQ(r.inner.big, 9007199254740993LL);  // not rounded through a double
  ASSERT_EQ(r.inners.size(), 2u);
  EXPECT_EQ(r.inners[0].big, 1);
  EXPECT_EQ(r.inners[1].name, "q");
  EXPECT_EQ(r.raw.bytes(), R"({ "k" : [1, 2] })");  // exact bytes, inner spacing kept
  EXPECT_EQ(r.timeout, timeutil::Minute + timeutil::Second * 30);
  EXPECT_EQ(r.pair.a, "x");
  EXPECT_EQ(r.pair.b, "y");
  ASSERT_TRUE(r.any.IsObject());
  // The number is above the int64 maximum, so the test compares its literal text, which a dynamic
  // value keeps digit for digit.
  EXPECT_EQ(r.any.Find("n")->AsNumber().literal, "12345678901234567890");
  // Printing sorts the keys: l comes before n although the input has them the other way round.
  EXPECT_EQ(text::Sprintf("%+v", r.any), "map[l:[true <nil>] n:12345678901234567890]");
}

TEST(JSONDecode, NullAndAbsentStayDistinct) {
  Rec r;
  r.str = "keep";
  r.maybe = true;
  r.list = {"x"};
  // The members start out filled, so the test can tell a null that clears (maybe, list) from one
  // that changes nothing (str). A raw member records the null itself, unlike one that was absent,
  // which stays empty.
  ASSERT_FALSE(json::Unmarshal(R"({"str":null,"maybe":null,"list":null,"raw":null})", r));
  EXPECT_EQ(r.str, "keep");  // null leaves a plain value alone
  EXPECT_FALSE(r.maybe.has_value());
  EXPECT_TRUE(r.list.empty());
  EXPECT_TRUE(r.raw.IsNull());
  Rec absent;
  ASSERT_FALSE(json::Unmarshal("{}", absent));
  EXPECT_TRUE(absent.raw.empty());
}

TEST(JSONDecode, DurationFromNumberOrText) {
  struct Case {
    std::string in;
    // Nanoseconds, compared only when err is empty; the 0 in the failing rows is a filler.
    int64_t ns;
    std::string err;
  } cases[] = {
      {R"({"timeout":1500000000})", 1500000000, ""},
      {R"({"timeout":"250ms"})", 250000000, ""},
      {R"({"timeout":"-1h"})", -3600000000000LL, ""},
      {R"({"timeout":"soon"})", 0, R"(time: invalid duration "soon")"},
      {R"({"timeout":1.5})", 0, "json: cannot unmarshal number 1.5 into Go struct field Rec.timeout of type time.Duration"},
      {R"({"timeout":true})", 0, "json: cannot unmarshal bool into Go struct field Rec.timeout of type time.Duration"},
  };
  for (const auto& c : cases) {
    Rec r;
    Error err = json::Unmarshal(c.in, r);
    // A successful decode has an empty message, so this one comparison covers both the good and
    // the failing rows.
    EXPECT_EQ(err.Message(), c.err) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(r.timeout.ns, c.ns) << c.in;
    }
  }
}

// A duration type of its own, as configuration records use.
struct DayDuration : timeutil::Duration {
  // This method takes precedence over the usual duration decoding: "1d" is accepted here, and "2d"
  // fails with this type's own message. There is no matching MarshalJSON, so encoding still writes
  // the plain count of nanoseconds.
  Error UnmarshalJSON(std::string_view raw) {
    std::string s;
    QUARN_RETURN_IF_ERROR(json::Unmarshal(raw, s));
    if (s != "1d") return errors::New("only 1d");
    ns = (timeutil::Hour * 24).ns;
    return {};
  }
};

struct WithDays {
  DayDuration keep;
  QUARN_JSON_FIELDS(WithDays, QUARN_FIELD(keep, "keep", json::OmitEmpty))
};

TEST(JSONDecode, DurationTypesOfTheirOwn) {
  WithDays w;
  ASSERT_FALSE(json::Unmarshal(R"({"keep":"1d"})", w));
  EXPECT_EQ(w.keep.ns, (timeutil::Hour * 24).ns);
  EXPECT_EQ(*json::Marshal(w), R"({"keep":86400000000000})");
  EXPECT_EQ(*json::Marshal(WithDays{}), "{}");  // zero is empty, as for any integer
  // An error from a member's own UnmarshalJSON comes through with its text unchanged, without a
  // field path added.
  EXPECT_EQ(json::Unmarshal(R"({"keep":"2d"})", w).Message(), "only 1d");
}

TEST(JSONDecode, UnknownMembers) {
  Rec r;
  // The unknown member holds nested arrays and objects, so the lenient run below has to skip a
  // whole value, not just one token, to reach port.
  Error err = json::Unmarshal(R"({"str":"a","bogus":{"deep":[1,{"x":2}]},"port":3})", r,
                              {.disallow_unknown_fields = true});
  EXPECT_EQ(err.Message(), R"(json: unknown field "bogus")");
  // Lenient decoding skips the member and carries on.
  Rec lenient;
  ASSERT_FALSE(json::Unmarshal(R"({"str":"a","bogus":{"deep":[1,{"x":2}]},"port":3})", lenient));
  EXPECT_EQ(lenient.port, 3);
  // Unknown members inside nested records are found too; the name is quoted with escapes.
  err = json::Unmarshal(R"({"inner":{"na\"me":1}})", r, {.disallow_unknown_fields = true});
  EXPECT_EQ(err.Message(), R"(json: unknown field "na\"me")");
  // Keys match case-insensitively when no exact key fits, as Go's decoder does.
  Rec folded;
  ASSERT_FALSE(json::Unmarshal(R"({"PORT":7,"Str":"s"})", folded, {.disallow_unknown_fields = true}));
  EXPECT_EQ(folded.port, 7);
  EXPECT_EQ(folded.str, "s");
}

TEST(JSONDecode, TypeMismatches) {
  struct Case {
    // The wording depends on the target. A number that does not fit a numeric member is quoted in
    // the message, as in "number 256", while a number aimed at a bool is not. For nested members
    // the message names the innermost record and then the path from the root, hence
    // "Inner.inner.big".
    std::string in, err;
  } cases[] = {
      {R"({"port":"80"})", "json: cannot unmarshal string into Go struct field Rec.port of type int"},
      {R"({"small":256})", "json: cannot unmarshal number 256 into Go struct field Rec.small of type uint8"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into Go struct field Rec.small of type uint8"},
      {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Rec.port of type int"},
      {R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Rec.i64 of type int64"},
      {R"({"u64":-1})", "json: cannot unmarshal number -1 into Go struct field Rec.u64 of type uint64"},
      {R"({"flag":1})", "json: cannot unmarshal number into Go struct field Rec.flag of type bool"},
      {R"({"list":{}})", "json: cannot unmarshal object into Go struct field Rec.list of type []string"},
      {R"({"inner":{"big":"1"}})", "json: cannot unmarshal string into Go struct field Inner.inner.big of type int64"},
      {R"({"ratio":1e400})", "json: cannot unmarshal number 1e400 into Go struct field Rec.ratio of type float64"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Rec"},
      {R"({"pair":"nodash"})", "pair needs a dash"},
  };
  for (const auto& c : cases) {
    Rec r;
    Error err = json::Unmarshal(c.in, r);
    EXPECT_EQ(err.Message(), c.err) << c.in;
  }
  Rec r;
  Error err = json::Unmarshal(R"({"port":"80"})", r);
  // Callers can get at the details without parsing the message. The field here is the bare path
  // "port", without the record name that the message puts in front.
  const auto* te = errors::As<json::UnmarshalTypeError>(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->field, "port");
  EXPECT_EQ(te->type, "int");
}

TEST(JSONDecode, SyntaxErrorsCarryOffsets) {
  struct Case {
    std::string in;
    // True decodes with Unmarshal, which rejects anything but space after the value. False uses
    // DecodeFirst, which stops after one value and reports running out of input as "EOF" when only
    // space was found, or "unexpected EOF" inside a value.
    bool whole;
    std::string msg;
    // Counts the bytes read up to and including the offending one: in {"a":} the closing brace is
    // the sixth byte, so the offset is 6. When the input ends too early it is the input's length,
    // 5 for {"a": and 0 for empty text.
    int64_t offset;  // -1: no syntax detail
  } cases[] = {
      {R"({"a":})", true, "invalid character '}' looking for beginning of value", 6},
      {R"({"a" 1})", true, "invalid character '1' after object key", 6},
      {R"({"a":1 "b":2})", true, "invalid character '\"' after object key:value pair", 8},
      {R"([1 2])", true, "invalid character '2' after array element", 4},
      {R"({1:2})", true, "invalid character '1' looking for beginning of object key string", 2},
      {R"({"a":tru})", true, "invalid character '}' in literal true (expecting 'e')", 9},
      {R"(-x)", true, "invalid character 'x' in numeric literal", 2},
      {R"([1.])", true, "invalid character ']' after decimal point in numeric literal", 4},
      {R"({"a":1}x)", true, "invalid character 'x' after top-level value", 8},
      {R"({"a":1} x)", false, "", -1},  // the first value is complete; the rest is not read
      {R"({"a":)", true, "unexpected end of JSON input", 5},
      {R"({"a":)", false, "unexpected EOF", -1},
      {"", true, "unexpected end of JSON input", 0},
      {"  ", false, "EOF", -1},
  };
  for (const auto& c : cases) {
    json::Value v;
    Error err = c.whole ? json::Unmarshal(c.in, v) : json::DecodeFirst(c.in, v);
    EXPECT_EQ(err.Message(), c.msg) << c.in;
    const auto* se = errors::As<json::SyntaxError>(err);
    // Covers the row that succeeds as well as the plain end-of-input errors; none of them may
    // carry a SyntaxError.
    if (c.offset < 0) {
      EXPECT_EQ(se, nullptr) << c.in;
    } else {
      ASSERT_NE(se, nullptr) << c.in;
      EXPECT_EQ(se->offset, c.offset) << c.in;
    }
  }
}

TEST(JSONEncode, FieldOrderSortedMapsEscapes) {
  Rec r;
  r.common.id = "id<1>";
  r.str = "a&b \"q\" \\ \n\t\x01 \xe2\x80\xa8 \xff";
  r.port = 443;
  // Keys are sorted by byte value, so the capital in "Mid" puts it before "alpha".
  r.counts = {{"zeta", 1}, {"alpha", 2}, {"Mid", 3}};
  r.inner.big = 9007199254740993LL;
  // Raw text is not copied as it stands: spacing outside strings is dropped and < and > are
  // escaped, but its members keep their order, b before a.
  r.raw = json::Raw(R"({ "b" : "<x>" ,  "a":[ 1 ] })");
  r.pair = Pair{"p", "q"};
  auto out = json::Marshal(r);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out,
            R"({"@id":"id\u003c1\u003e","str":"a\u0026b \"q\" \\ \n\t\u0001 \u2028 \ufffd","port":443,)"
            R"("counts":{"Mid":3,"alpha":2,"zeta":1},"inner":{"big":9007199254740993},)"
            R"("raw":{"b":"\u003cx\u003e","a":[1]},"pair":"p-q"})");
  // Without HTML escaping the characters stay.
  json::EncodeOptions plain;
  plain.escape_html = false;
  // Positional braces work only while Common stays an aggregate, so giving it a constructor could
  // break this line.
  Common c{"<&>", false};
  EXPECT_EQ(*json::Marshal(c, plain), R"({"@id":"<&>"})");
}

// Plain digits are used from 1e-6 up to but not including 1e21, and exponent form outside that
// range. Small exponents are written without a padding zero, 1e-7 and not 1e-07. The literal
// 9007199254740993.0 is already rounded to 2^53 by the double type, so the even neighbour is the
// right answer.
TEST(JSONEncode, NumbersInShortestForm) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {9007199254740993.0, "9007199254740992"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_FALSE(json::AppendFloat(out, c.v));
    EXPECT_EQ(out, c.want) << c.v;
  }
  std::string out;
  // Passing 32 asks for the shortest text that identifies the value as a float. Treated as a
  // double, 0.1f would need many more digits, since widening exposes its rounding error.
  ASSERT_FALSE(json::AppendFloat(out, 0.1f, 32));
  EXPECT_EQ(out, "0.1");
  // JSON has no spelling for NaN or the infinities, so encoding them has to fail.
  EXPECT_EQ(json::Marshal(std::numeric_limits<double>::quiet_NaN()).error().Message(),
            "json: unsupported value: NaN");
  EXPECT_EQ(json::Marshal(-std::numeric_limits<double>::infinity()).error().Message(),
            "json: unsupported value: -Inf");
}

TEST(JSONEncode, Indentation) {
  std::map<std::string, json::Value> m;
  m["b"] = json::Value(json::Array{json::Value(1), json::Value("x")});
  m["a"] = json::Value(json::Object{});
  m["c"] = json::Value(json::Array{});
  json::EncodeOptions o;
  o.indent = "\t";
  // Empty arrays and objects stay on one line as [] and {}, with no line break inside.
  EXPECT_EQ(*json::Marshal(m, o), "{\n\t\"a\": {},\n\t\"b\": [\n\t\t1,\n\t\t\"x\"\n\t],\n\t\"c\": []\n}");
  o.prefix = "> ";
  o.indent = "  ";
  // The prefix follows each line break and comes before the indent, so the element line is "> "
  // plus two spaces plus 1. The first line gets no prefix.
  EXPECT_EQ(*json::Marshal(std::vector<int>{1}, o), "[\n>   1\n> ]");
}

TEST(JSONEncode, RoundTripKeepsBigIntegers) {
  // The first three integers would change if they passed through a double: a is 2^53 + 1 and c is
  // the uint64 maximum. By contrast 1.0 and 1e3 are not written as integers, so they are
  // reformatted to 1 and 1000.
  std::string in = R"({"a":9007199254740993,"b":-9223372036854775808,"c":18446744073709551615,"d":1.0,"e":1e3})";
  auto v = json::Parse(in);
  ASSERT_TRUE(v.ok());
  // Integers keep their digits; other numbers take the float form.
  EXPECT_EQ(*json::Marshal(*v),
            R"({"a":9007199254740993,"b":-9223372036854775808,"c":18446744073709551615,"d":1,"e":1000})");
}

TEST(JSONEncode, BadMarshalerOutputFails) {
  struct Bad {
    Error MarshalJSON(std::string& out) const {
      // Reports success while appending broken text, so the encoder can notice the problem only by
      // checking what the method wrote.
      out += "{oops";
      return {};
    }
  };
  auto r = json::Marshal(Bad{});
  ASSERT_FALSE(r.ok());
  // Matches just the start of the message, leaving the spelling of the local type's name open.
  EXPECT_NE(r.error().Message().find("json: error calling MarshalJSON for type"), std::string::npos);
  // A raw value that is not JSON fails instead of producing broken output.
  Rec rec;
  rec.raw = json::Raw("{not json");
  EXPECT_FALSE(json::Marshal(rec).ok());
}

TEST(JSONRecords, EqualAndZero) {
  Rec a, b;
  EXPECT_TRUE(json::IsZero(a));
  EXPECT_TRUE(json::Equal(a, b));
  b.inners.push_back(Inner{"x", 1});
  EXPECT_FALSE(json::IsZero(b));
  EXPECT_FALSE(json::Equal(a, b));
  a.inners.push_back(Inner{"x", 1});
  EXPECT_TRUE(json::Equal(a, b));
  // Both lists still have one element with the same name, so this difference shows only if the
  // comparison goes into each element's members.
  a.inners[0].big = 2;
  EXPECT_FALSE(json::Equal(a, b));
  Rec c;
  c.common.debug = true;  // an embedded member counts
  EXPECT_FALSE(json::IsZero(c));
  Rec d;
  d.maybe = false;  // present-but-false is not zero
  EXPECT_FALSE(json::IsZero(d));
  // OmitZero leaves the zero record out, OmitEmpty never leaves a record out.
  EXPECT_EQ(*json::Marshal(Rec{}), "{}");
}

TEST(JSONValue, GoStylePrinting) {
  auto v = json::Parse(R"({"root":"/srv","n":1.5,"big":1e21,"m":{"x":[1,"a",null,false]},"e":{}})");
  ASSERT_TRUE(v.ok());
  // Strings print without quotes, null prints as <nil>, and nested maps have their keys sorted
  // too.
  EXPECT_EQ(text::Sprintf("%+v", *v), "map[big:1e+21 e:map[] m:map[x:[1 a <nil> false]] n:1.5 root:/srv]");
  EXPECT_EQ(text::Sprintf("%v", json::Value()), "<nil>");
}

TEST(JSONCompact, StripsSpaceOutsideStrings) {
  std::string out;
  // The second string holds an escaped quote followed by a space. Taking that quote for the end of
  // the string would strip the space, which the expected output keeps. Compacting also escapes <
  // and >.
  ASSERT_FALSE(json::Compact(out, " { \"a b\" : [ 1 , \"<\\\" >\" ] } "));
  EXPECT_EQ(out, R"({"a b":[1,"\u003c\" \u003e"]})");
  EXPECT_TRUE(json::Valid(out));
  EXPECT_FALSE(json::Valid("{"));
}

}  // namespace

namespace {

// Every prefix and single-byte mutation of a document: decoding agrees with the syntax
// check, never reads outside the input, and whatever decodes re-encodes to valid JSON.
TEST(JSONDecode, MutatedInputsAgreeWithValidation) {
  const std::string doc =
      R"({"@id":"a\"b\\c\u00e9","str":"s","port":-12,"ratio":1.5e-3,"list":["x","y"],)"
      R"("counts":{"k":1},"inner":{"name":"n","big":9007199254740993},"raw":[true,false,null,{"q":[]}],)"
      R"("timeout":"1s","pair":"a-b","any":{"z":[1,2.5,"t"]}})";
  // Mostly characters with a meaning in JSON syntax, so one replacement can open or close a
  // container, split a string, or turn a digit into an exponent or sign.
  const char subs[] = {'}', ']', '"', '\\', ',', ':', 'x', '0', '{', '[', ' ', 'e', '-', '.'};
  std::vector<std::string> inputs;
  // The bound is inclusive, so the list runs from the empty input to the complete, undamaged
  // document.
  for (std::size_t n = 0; n <= doc.size(); ++n) inputs.push_back(doc.substr(0, n));
  for (std::size_t i = 0; i < doc.size(); ++i) {
    for (char c : subs) {
      std::string m = doc;
      m[i] = c;
      inputs.push_back(std::move(m));
    }
  }
  for (const std::string& in : inputs) {
    json::Value v;
    Error verr = json::Unmarshal(in, v);
    // Valid syntax can still fail here. Replacing the first 2 in 9007199254740993 with e gives
    // 9007199e54740993, a well-formed number far beyond a double, which must be reported as a type
    // error and not as a syntax error.
    if (verr) {
      // Bad syntax, or a number no double can hold ("1e999").
      if (json::Valid(in)) {
        EXPECT_NE(errors::As<json::UnmarshalTypeError>(verr), nullptr) << in << ": " << verr.Message();
      } else {
        EXPECT_NE(errors::As<json::SyntaxError>(verr), nullptr) << in << ": " << verr.Message();
      }
      continue;
    }
    EXPECT_TRUE(json::Valid(in)) << in;
    auto again = json::Marshal(v);
    ASSERT_TRUE(again.ok()) << in;
    EXPECT_TRUE(json::Valid(*again)) << *again;
    Rec r;
    // A well-formed mutation may still be refused by the typed record, for instance when a key was
    // altered into an unknown name. That is allowed, so only successful decodes are taken further.
    Error rerr = json::Unmarshal(in, r, {.disallow_unknown_fields = true});
    if (!rerr) {
      auto enc = json::Marshal(r);
      // Failing to encode is tolerated here; the rule is that output, when there is any, must be
      // valid JSON.
      if (enc.ok()) {
        EXPECT_TRUE(json::Valid(*enc)) << *enc;
      }
    }
  }
}

}  // namespace
