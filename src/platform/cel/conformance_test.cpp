// Runner of the public CEL conformance tests. tests/integration/test_cel_conformance.sh
// dumps them to JSON and points CEL_CONFORMANCE_JSON at the file; without it the test
// skips.
//
// Sections skipped as a whole, and why:
//   proto2, proto3, proto2_ext, enums, wrappers, dynamic, type_deductions' field tests:
//     protocol buffer messages, enums and wrapper types; this implementation has no
//     protobuf message types (its objects are the server's request and names).
//   optionals, block_ext, encoders_ext, macros2 (two-variable comprehensions),
//   namespace (containers): extensions the server's expressions do not offer.
//   unknowns: partial evaluation with unknown values is not supported.
// Single tests are skipped when they need message types, containers or declared
// functions; the known gaps below are listed by name with the reason.

#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/cel/env.h"

namespace cel {
namespace {

namespace bj = boost::json;

const std::set<std::string> kSkippedSections = {"proto2", "proto3", "proto2_ext", "enums", "wrappers", "dynamic",
                                                "optionals", "block_ext", "encoders_ext", "macros2", "namespace",
                                                "unknowns", "type_deductions"};

// Single tests that fail for a known reason: name -> reason.
const std::map<std::string, std::string> kKnownGaps = {
    {"fields/qualified_identifier_resolution/qualified_identifier_resolution_unchecked",
     "dotted variable names resolve only in checked expressions"},
};

// Collects 6 bits per character and emits a byte whenever 8 are ready; bits is the number held
// minus 8. For "TWE=", T and W give 1238 with bits at 4, and 1238 >> 4 is 77, 'M'; E then gives
// 'a', and '=' stops. The URL-safe '-' and '_' are accepted, and other unknown characters are
// skipped.
std::string Base64Decode(std::string_view in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    if (c == '=') break;
    const size_t p = chars.find(c == '-' ? '+' : (c == '_' ? '/' : c));
    if (p == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      // Used bits are never cleared from val; the mask cuts them off.
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// Thrown to leave a test from any depth of the conversion helpers; the loop over the tests catches
// it and counts a skip, not a failure.
struct Unsupported {};

Value FromJSON(const bj::value& jv);

// Builds durations and timestamps by evaluating duration(s) or timestamp(s) in a small environment
// of its own, so no second parser for these formats is needed. Other message types skip the test.
Value FromObjectValue(const bj::object& o) {
  const std::string type(o.at("@type").as_string());
  // The type field is a URL that ends in the message name, so the suffix is compared.
  if (type.ends_with("google.protobuf.Duration")) {
    MapActivation act;
    // The text is bound as a variable and not pasted into the expression, so it needs no quoting.
    act.Bind("s", Value::String(std::string(o.at("value").as_string())));
    Env env;
    env.AddVariable("s", Type::String());
    auto ast = env.Compile("duration(s)");
    return (*env.MakeProgram(*ast))->Eval(act);
  }
  if (type.ends_with("google.protobuf.Timestamp")) {
    MapActivation act;
    act.Bind("s", Value::String(std::string(o.at("value").as_string())));
    Env env;
    env.AddVariable("s", Type::String());
    auto ast = env.Compile("timestamp(s)");
    return (*env.MakeProgram(*ast))->Eval(act);
  }
  throw Unsupported{};
}

// JSON has no literals for NaN and the infinities, so protobuf's JSON form writes them as strings;
// ordinary numbers may arrive in either form.
double JSONDouble(const bj::value& v) {
  if (v.is_string()) {
    const std::string s(v.as_string());
    if (s == "NaN") return std::nan("");
    if (s == "Infinity") return INFINITY;
    if (s == "-Infinity") return -INFINITY;
    return std::strtod(s.c_str(), nullptr);
  }
  return v.to_number<double>();
}

// The name of the field that is present tells the kind of value. Lists and maps recurse, so one
// unsupported element deep inside skips the whole test.
Value FromJSON(const bj::value& jv) {
  const bj::object& o = jv.as_object();
  if (auto* v = o.if_contains("int64Value")) {
    // Protobuf's JSON form writes 64-bit integers as strings, since many JSON readers hold numbers
    // as doubles and lose digits above 2^53. Plain numbers are accepted too.
    return Value::Int(v->is_string() ? std::stoll(std::string(v->as_string())) : v->to_number<int64_t>());
  }
  if (auto* v = o.if_contains("uint64Value")) {
    return Value::Uint(v->is_string() ? std::stoull(std::string(v->as_string())) : v->to_number<uint64_t>());
  }
  if (auto* v = o.if_contains("doubleValue")) return Value::Double(JSONDouble(*v));
  if (auto* v = o.if_contains("stringValue")) return Value::String(std::string(v->as_string()));
  if (auto* v = o.if_contains("bytesValue")) return Value::Bytes(Base64Decode(v->as_string()));
  if (auto* v = o.if_contains("boolValue")) return Value::Bool(v->as_bool());
  // Just the presence of the field counts; its content says nothing more.
  if (o.contains("nullValue")) return Value();
  if (auto* v = o.if_contains("typeValue")) return Value::TypeValue(std::string(v->as_string()));
  if (auto* v = o.if_contains("listValue")) {
    ValueList out;
    // An absent "values" field means an empty list, and an absent "entries" field below means an
    // empty map.
    if (auto* vals = v->as_object().if_contains("values")) {
      for (const auto& e : vals->as_array()) out.push_back(FromJSON(e));
    }
    return Value::List(std::move(out));
  }
  if (auto* v = o.if_contains("mapValue")) {
    ValueMap out;
    if (auto* entries = v->as_object().if_contains("entries")) {
      for (const auto& e : entries->as_array()) {
        out.emplace_back(FromJSON(e.as_object().at("key")), FromJSON(e.as_object().at("value")));
      }
    }
    return Value::Map(std::move(out));
  }
  if (auto* v = o.if_contains("objectValue")) return FromObjectValue(v->as_object());
  throw Unsupported{};
}

// Reads the declared types of test variables, recursing into lists and maps. An unknown primitive
// or well-known name falls through the later checks to the throw at the end, so the test is
// skipped instead of run with a wrong type.
TypePtr TypeFromJSON(const bj::value& jv) {
  const bj::object& o = jv.as_object();
  if (auto* p = o.if_contains("primitive")) {
    const std::string s(p->as_string());
    if (s == "INT64") return Type::Int();
    if (s == "UINT64") return Type::Uint();
    if (s == "DOUBLE") return Type::Double();
    if (s == "BOOL") return Type::Bool();
    if (s == "STRING") return Type::String();
    if (s == "BYTES") return Type::Bytes();
  }
  if (auto* l = o.if_contains("listType")) {
    auto* e = l->as_object().if_contains("elemType");
    // An absent element type is read as dyn.
    return Type::List(e ? TypeFromJSON(*e) : Type::Dyn());
  }
  if (auto* m = o.if_contains("mapType")) {
    return Type::Map(TypeFromJSON(m->as_object().at("keyType")), TypeFromJSON(m->as_object().at("valueType")));
  }
  if (auto* w = o.if_contains("wellKnown")) {
    const std::string s(w->as_string());
    if (s == "TIMESTAMP") return Type::Timestamp();
    if (s == "DURATION") return Type::Duration();
  }
  if (o.contains("dyn")) return Type::Dyn();
  if (o.contains("null")) return Type::Null();
  throw Unsupported{};
}

// Same value, same kinds (1 and 1u differ), NaN equal to NaN.
bool SameValue(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Double:
      // NaN compares unequal to itself, so it needs its own test. 0.0 and -0.0 still count as the
      // same.
      return (std::isnan(a.AsDouble()) && std::isnan(b.AsDouble())) || a.AsDouble() == b.AsDouble();
    case Value::Kind::List: {
      if (a.AsList().size() != b.AsList().size()) return false;
      for (size_t i = 0; i < a.AsList().size(); i++) {
        if (!SameValue(a.AsList()[i], b.AsList()[i])) return false;
      }
      return true;
    }
    case Value::Kind::Map: {
      if (a.AsMap().size() != b.AsMap().size()) return false;
      // With equal sizes and unique keys it is enough to find each key of a in b, so the order of
      // entries plays no part. Values are compared by SameValue again, which keeps nested 1 and 1u
      // apart.
      for (const auto& [k, v] : a.AsMap()) {
        const Value* o = MapFind(b.AsMap(), k);
        if (!o || !SameValue(v, *o)) return false;
      }
      return true;
    }
    default: {
      // Equal can return an error value, so that is ruled out before AsBool; an error counts as
      // different.
      Value e = Equal(a, b);
      return !e.IsError() && e.AsBool();
    }
  }
}

// "" when the test passes, else why not; throws Unsupported to skip it.
std::string RunOne(const bj::object& t) {
  if (t.contains("container") || t.contains("checkOnly")) throw Unsupported{};
  // Protocol buffer messages (wrappers, JSON values, test messages).
  const std::string_view text = t.at("expr").as_string();
  // A plain text search: an expression that names Timestamp or Duration goes on, even if it also
  // names another protobuf type.
  if (text.find("google.protobuf.") != std::string_view::npos && text.find("google.protobuf.Timestamp") == std::string_view::npos &&
      text.find("google.protobuf.Duration") == std::string_view::npos) {
    throw Unsupported{};
  }
  if (text.find("TestAllTypes") != std::string_view::npos) throw Unsupported{};
  // Each test gets its own environment, so its variables cannot leak into the next one.
  Env env;
  if (auto* decls = t.if_contains("typeEnv")) {
    for (const auto& d : decls->as_array()) {
      const bj::object& decl = d.as_object();
      // Declarations other than variables, such as functions, have no implementation to run here.
      if (!decl.contains("ident")) throw Unsupported{};
      env.AddVariable(std::string(decl.at("name").as_string()), TypeFromJSON(decl.at("ident").as_object().at("type")));
    }
  }
  MapActivation act;
  if (auto* b = t.if_contains("bindings")) {
    for (const auto& [name, v] : b->as_object()) {
      if (!v.as_object().contains("value")) throw Unsupported{};
      Value val = FromJSON(v.as_object().at("value"));
      act.Bind(std::string(name), val);
      // Without declared types the bound names are declared as dyn; otherwise the checker would
      // report them as undeclared.
      if (!t.contains("typeEnv")) env.AddVariable(std::string(name), Type::Dyn());
    }
  }
  const std::string expr(t.at("expr").as_string());
  const bool check = !(t.contains("disableCheck") && t.at("disableCheck").as_bool());
  auto ast = check ? env.Compile(expr) : env.Parse(expr);
  const bj::value* want = t.if_contains("value");
  // Just the value of a typed result is compared; the type given beside it is not looked at.
  if (!want && t.contains("typedResult")) want = t.at("typedResult").as_object().if_contains("result");
  const bool want_error = t.contains("evalError") || t.contains("anyEvalErrors");
  if (!ast) {
    // A test that wants an error passes whether it comes from compiling, from building the program
    // or from evaluation. The message is not compared.
    if (want_error) return {};
    return "compile error: " + ast.error().Message();
  }
  auto prog = env.MakeProgram(*ast);
  if (!prog) {
    if (want_error) return {};
    return "program error: " + prog.error().Message();
  }
  Value got = (*prog)->Eval(act);
  if (want_error) return got.IsError() ? "" : "want an error, got " + DebugString(got);
  if (!want) {
    // No value given: the test expects true.
    if (got.kind() == Value::Kind::Bool && got.AsBool()) return {};
    return "want true, got " + DebugString(got);
  }
  // Converted after the evaluation, so an expected value of an unsupported kind still skips the
  // test here.
  Value expected = FromJSON(*want);
  if (!SameValue(got, expected)) return "want " + DebugString(expected) + ", got " + DebugString(got);
  return {};
}

TEST(CelConformance, Sections) {
  const char* path = std::getenv("CEL_CONFORMANCE_JSON");
  if (!path) GTEST_SKIP() << "CEL_CONFORMANCE_JSON is not set (tests/integration/test_cel_conformance.sh sets it)";
  std::ifstream in(path);
  // Leaves the test at once, since without the file there is nothing to parse.
  ASSERT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  const bj::value doc = bj::parse(ss.str());
  std::map<std::string, std::array<int, 3>> per_section;  // passed, failed, skipped
  for (const auto& entry : doc.as_array()) {
    const bj::object& e = entry.as_object();
    const std::string section(e.at("section").as_string());
    const std::string name = section + "/" + std::string(e.at("suite").as_string()) + "/" +
                             std::string(e.at("name").as_string());
    // Creates the row even when the whole section is skipped, so the section still shows in the
    // summary.
    auto& counts = per_section[section];
    if (kSkippedSections.count(section)) {
      counts[2]++;
      continue;
    }
    std::string failure;
    try {
      failure = RunOne(e.at("test").as_object());
    } catch (const Unsupported&) {
      counts[2]++;
      continue;
    }
    if (failure.empty()) {
      counts[0]++;
      // A known gap that starts to pass is reported as a failure, so the list cannot go stale. One
      // that still fails is counted as skipped below.
      EXPECT_FALSE(kKnownGaps.count(name)) << name << " passes now: remove it from the known gaps";
    } else if (kKnownGaps.count(name)) {
      counts[2]++;
    } else {
      counts[1]++;
      // Does not stop the loop, so one run lists all mismatches and still prints the table.
      ADD_FAILURE() << name << ": " << std::string(e.at("test").as_object().at("expr").as_string()) << ": "
                    << failure;
    }
  }
  for (const auto& [section, c] : per_section) {
    std::printf("%-16s %4d passed %4d failed %4d skipped\n", section.c_str(), c[0], c[1], c[2]);
  }
}

}  // namespace
}  // namespace cel
