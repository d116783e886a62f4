#pragma once
// The JSON codec: strict or lenient decoding into typed records, and the system's
// canonical encoder.
//
// A record lists its JSON fields once, in its public section:
//
//   struct Route {
//     std::vector<std::string> hosts;
//     json::Raw handlers_raw;
//     bool terminal = false;
//     QUARN_JSON_FIELDS(Route,
//         QUARN_FIELD(hosts, "host", json::OmitEmpty),
//         QUARN_MODULE_FIELD(handlers_raw, "handle", "namespace=http.handlers inline_key=handler"),
//         QUARN_FIELD(terminal, "terminal", json::OmitEmpty))
//   };
//
// From that table the codec derives decoding (optionally rejecting unknown members),
// encoding in field order, Equal and IsZero. QUARN_EMBED(member) flattens a nested
// record's fields into the outer object, as an embedded struct does in Go.
//
// Supported member types: std::string, bool, every integer type, float, double,
// std::optional<T>, std::vector<T>, std::map<std::string, T>, records, json::Raw,
// json::Value, timeutil::Duration (a number of nanoseconds or Go duration text), and any
// type with `Error UnmarshalJSON(std::string_view)` and/or `Error MarshalJSON(std::string&) const`.
//
// Decoding validates with Boost.JSON first; integers never pass through a double.
// Input nested deeper than kMaxDepth arrays and objects is refused before any of it is
// decoded.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/json/raw.h"
#include "platform/json/value.h"
#include "platform/timeutil/duration.h"

namespace json {

// The deepest nesting of arrays and objects that decoding accepts; deeper input fails
// with the SyntaxError "exceeded max depth". The bound keeps every recursive walk over a
// decoded tree (encoding, copies, comparisons, destruction, typed decoding) well inside
// the 256 KiB stack of a pool or loop thread; decoding into a Value does not recurse.
// Real configurations nest a few dozen levels.
inline constexpr int kMaxDepth = 256;

// Field flags.
inline constexpr unsigned OmitEmpty = 1;  // leave out false, 0, "", empty lists/maps/raw, nullopt
inline constexpr unsigned OmitZero = 2;   // leave out values for which IsZero holds (records too)
inline constexpr unsigned Embed = 4;      // flatten the member's fields into this object

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*ptr;
  std::string_view name;   // the C++ member name
  unsigned flags = 0;
  std::string_view quarn;  // the `quarn` annotation of a raw module field
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view key, M C::*ptr, std::string_view name,
                                unsigned flags = 0, std::string_view quarn = {}) {
  return FieldDesc<C, M>{key, ptr, name, flags, quarn};
}

// A syntax error: the decoder's message and the byte offset where it was detected
// (as Go counts it: the number of bytes read when the error was seen).
struct SyntaxError : errors::Detail {
  std::string msg;
  int64_t offset = 0;
};

// A value of the wrong JSON type for its destination.
struct UnmarshalTypeError : errors::Detail {
  std::string value;   // "string", "number", "number 1.5", "object", "array", "bool"
  std::string type;    // destination type name
  std::string record;  // innermost record type, when inside one
  std::string field;   // dotted path of JSON keys
  int64_t offset = 0;
};

struct DecodeOptions {
  bool disallow_unknown_fields = false;
  // Lower bound for values that will sit inside a tree (at most kMaxDepth).
  int max_depth = kMaxDepth;
};

struct EncodeOptions {
  std::string_view prefix;
  std::string_view indent;  // non-empty: one member per line, as Go's MarshalIndent
  bool escape_html = true;  // "<", ">", "&" as \u003c \u003e \u0026
};

// Self-decoding polymorphic records (modules): QUARN_JSON_FIELDS overrides these, so a
// reference to the base decodes and encodes the concrete record.
namespace detail {
class Reader;
class Encoder;
struct DecodeState;
}  // namespace detail

class Dynamic {
 public:
  virtual ~Dynamic() = default;
  virtual Error JsonDecode_(detail::Reader& r, detail::DecodeState& st) = 0;
  virtual Error JsonEncode_(detail::Encoder& e) const = 0;
  virtual std::string_view JsonDynamicName_() const = 0;
};

// ---- public functions (templates defined below) ----

// Decodes the whole input (like Go's json.Unmarshal): trailing non-space bytes are a
// syntax error; empty or cut-off input is "unexpected end of JSON input".
template <class T>
Error Unmarshal(std::string_view data, T& out, DecodeOptions opts = {});

// Decodes the first JSON value only (like Go's json.Decoder.Decode): bytes after it are
// not examined; empty input gives "EOF", cut-off input "unexpected EOF".
template <class T>
Error DecodeFirst(std::string_view data, T& out, DecodeOptions opts = {});

// Appends the encoding of v to out.
template <class T>
Error Marshal(const T& v, std::string& out, const EncodeOptions& opts = {});
template <class T>
Result<std::string> Marshal(const T& v, const EncodeOptions& opts = {});

// Deep equality and zero test through the field tables.
template <class T>
bool Equal(const T& a, const T& b);
template <class T>
bool IsZero(const T& v);

// Whole-input syntax check.
bool Valid(std::string_view data);
// Removes insignificant space (and escapes <>& inside strings when escape_html).
Error Compact(std::string& out, std::string_view src, bool escape_html = true);
// Re-indents compact or spaced JSON as MarshalIndent would.
Error Indent(std::string& out, std::string_view src, std::string_view prefix, std::string_view indent);
// Appends a JSON string literal.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
// Appends a float as the encoder writes it (ECMAScript number-to-text rules).
// Fails for NaN and infinities ("json: unsupported value: NaN").
Error AppendFloat(std::string& out, double v, int bits = 64);

// Generic decode into a Value (numbers keep their literal).
Result<Value> Parse(std::string_view data);

// ---- implementation ----

namespace detail {

template <class T>
concept HasUnmarshalJSON = requires(T& t, std::string_view s) {
  { t.UnmarshalJSON(s) } -> std::same_as<Error>;
};
template <class T>
concept HasMarshalJSON = requires(const T& t, std::string& s) {
  { t.MarshalJSON(s) } -> std::same_as<Error>;
};
template <class T>
concept HasFields = requires { T::JsonFields_(); };
template <class T>
concept IsDynamic = std::is_base_of_v<Dynamic, T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

// Reads text that Validate already accepted; never fails.
class Reader {
 public:
  enum class Tok { Null, True, False, Number, String, Object, Array, End };
  explicit Reader(std::string_view validated, std::size_t pos = 0) : s_(validated), pos_(pos) {}

  Tok Peek();
  std::size_t Offset() const { return pos_; }
  std::string_view SkipValue();  // exact span of the value
  std::string_view ReadNumber();
  void ReadString(std::string& out);
  bool ReadBool();
  void ReadNull();
  void BeginObject();
  bool NextKey(std::string& key);  // false (and consumed) at '}'
  void BeginArray();
  bool NextElement();  // false (and consumed) at ']'

 private:
  void SkipSpace();
  std::string_view s_;
  std::size_t pos_;
};

struct DecodeState {
  bool disallow_unknown = false;
  std::vector<std::string> path;
  std::string_view record;
};

// Error builders.
Error TypeError(const DecodeState& st, std::size_t offset, std::string_view what, std::string_view type);
Error UnknownField(std::string_view key);
Error NumberError(const DecodeState& st, std::size_t offset, std::string_view literal,
                  std::string_view type);
std::string_view TokName(Reader::Tok t);
bool ParseInt(std::string_view lit, int64_t& out);
bool ParseUint(std::string_view lit, uint64_t& out);
bool ParseDouble(std::string_view lit, double& out);
bool KeyMatches(std::string_view field_key, std::string_view key, bool exact);
Error DecodeDuration(Reader& r, DecodeState& st, timeutil::Duration& d);
Error DecodeValueGeneric(Reader& r, DecodeState& st, Value& v);
// Syntax check; whole=false stops after the first value (Decoder semantics). Nesting
// deeper than max_depth (capped at kMaxDepth) is "exceeded max depth".
Error Validate(std::string_view data, bool whole, std::size_t& value_begin, int max_depth = kMaxDepth);

template <class T>
std::string TypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::string>) return "string";
  else if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, Raw>) return "json.RawMessage";
  else if constexpr (std::is_same_v<U, Value>) return "interface {}";
  else if constexpr (std::is_same_v<U, timeutil::Duration>) return "time.Duration";
  else if constexpr (std::is_same_v<U, double>) return "float64";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_same_v<U, int>) return "int";
  else if constexpr (std::is_same_v<U, unsigned>) return "uint";
  else if constexpr (std::is_integral_v<U>) {
    return (std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (IsOptional<U>::value) return "*" + TypeName<typename U::value_type>();
  else if constexpr (IsVector<U>::value) return "[]" + TypeName<typename U::value_type>();
  else if constexpr (IsStringMap<U>::value) return "map[string]" + TypeName<typename U::mapped_type>();
  else if constexpr (HasFields<U>) return std::string(U::JsonName_());
  else return "value";
}

template <class T>
Error DecodeValue(Reader& r, DecodeState& st, T& out);

template <class T>
Error DecodeRecordFields(Reader& r, DecodeState& st, T& out, const std::string& key, bool exact,
                         bool& found);

template <class T, class F>
Error DecodeOneField(Reader& r, DecodeState& st, T& out, const F& f, const std::string& key,
                     bool exact, bool& found) {
  using M = typename F::Member;
  if (found) return {};
  if constexpr (HasFields<M>) {
    if (f.flags & Embed) return DecodeRecordFields(r, st, out.*f.ptr, key, exact, found);
  }
  if (!KeyMatches(f.key, key, exact)) return {};
  found = true;
  st.path.push_back(std::string(f.key));
  Error e = DecodeValue(r, st, out.*f.ptr);
  if (!e) st.path.pop_back();
  return e;
}

template <class T>
Error DecodeRecordFields(Reader& r, DecodeState& st, T& out, const std::string& key, bool exact,
                         bool& found) {
  static constexpr auto fields = T::JsonFields_();
  Error err;
  std::apply(
      [&](const auto&... f) {
        ((err = err ? err : DecodeOneField(r, st, out, f, key, exact, found)), ...);
      },
      fields);
  return err;
}

template <class T>
Error DecodeRecord(Reader& r, DecodeState& st, T& out) {
  auto tok = r.Peek();
  if (tok == Reader::Tok::Null) {
    r.ReadNull();
    return {};
  }
  if (tok != Reader::Tok::Object) return TypeError(st, r.Offset(), TokName(tok), TypeName<T>());
  std::string_view saved = st.record;
  st.record = T::JsonName_();
  r.BeginObject();
  std::string key;
  while (r.NextKey(key)) {
    bool found = false;
    QUARN_RETURN_IF_ERROR(DecodeRecordFields(r, st, out, key, true, found));
    if (!found) QUARN_RETURN_IF_ERROR(DecodeRecordFields(r, st, out, key, false, found));
    if (!found) {
      if (st.disallow_unknown) return UnknownField(key);
      r.SkipValue();
    }
  }
  st.record = saved;
  return {};
}

// What QUARN_JSON_FIELDS installs: a custom UnmarshalJSON wins over the field table.
template <class T>
Error DecodeSelf(T& out, Reader& r, DecodeState& st) {
  if constexpr (HasUnmarshalJSON<T>) {
    return out.UnmarshalJSON(r.SkipValue());
  } else {
    return DecodeRecord(r, st, out);
  }
}

template <class I>
Error DecodeInteger(Reader& r, DecodeState& st, I& out) {
  auto tok = r.Peek();
  if (tok == Reader::Tok::Null) {
    r.ReadNull();
    return {};
  }
  if (tok != Reader::Tok::Number) return TypeError(st, r.Offset(), TokName(tok), TypeName<I>());
  std::size_t at = r.Offset();
  std::string_view lit = r.ReadNumber();
  if constexpr (std::is_signed_v<I>) {
    int64_t v;
    if (!ParseInt(lit, v) || v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<I>::max())) {
      return NumberError(st, at, lit, TypeName<I>());
    }
    out = static_cast<I>(v);
  } else {
    uint64_t v;
    if (!ParseUint(lit, v) || v > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return NumberError(st, at, lit, TypeName<I>());
    }
    out = static_cast<I>(v);
  }
  return {};
}

template <class T>
Error DecodeValue(Reader& r, DecodeState& st, T& out) {
  using Tok = Reader::Tok;
  if constexpr (std::is_same_v<T, Raw>) {
    out = Raw(r.SkipValue());
    return {};
  } else if constexpr (HasUnmarshalJSON<T>) {
    return out.UnmarshalJSON(r.SkipValue());
  } else if constexpr (HasFields<T>) {
    return DecodeRecord(r, st, out);
  } else if constexpr (IsDynamic<T>) {
    return out.JsonDecode_(r, st);
  } else if constexpr (std::is_same_v<T, Value>) {
    return DecodeValueGeneric(r, st, out);
  } else if constexpr (std::is_base_of_v<timeutil::Duration, T>) {
    return DecodeDuration(r, st, out);
  } else if constexpr (IsOptional<T>::value) {
    if (r.Peek() == Tok::Null) {
      r.ReadNull();
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return DecodeValue(r, st, *out);
  } else if constexpr (IsVector<T>::value) {
    auto tok = r.Peek();
    if (tok == Tok::Null) {
      r.ReadNull();
      out.clear();
      return {};
    }
    if (tok != Tok::Array) return TypeError(st, r.Offset(), TokName(tok), TypeName<T>());
    out.clear();
    r.BeginArray();
    while (r.NextElement()) {
      out.emplace_back();
      QUARN_RETURN_IF_ERROR(DecodeValue(r, st, out.back()));
    }
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    auto tok = r.Peek();
    if (tok == Tok::Null) {
      r.ReadNull();
      out.clear();
      return {};
    }
    if (tok != Tok::Object) return TypeError(st, r.Offset(), TokName(tok), TypeName<T>());
    r.BeginObject();
    std::string key;
    while (r.NextKey(key)) {
      typename T::mapped_type v{};
      QUARN_RETURN_IF_ERROR(DecodeValue(r, st, v));
      out.insert_or_assign(key, std::move(v));
    }
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto tok = r.Peek();
    if (tok == Tok::Null) {
      r.ReadNull();
      return {};
    }
    if (tok != Tok::String) return TypeError(st, r.Offset(), TokName(tok), "string");
    out.clear();
    r.ReadString(out);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    auto tok = r.Peek();
    if (tok == Tok::Null) {
      r.ReadNull();
      return {};
    }
    if (tok != Tok::True && tok != Tok::False) return TypeError(st, r.Offset(), TokName(tok), "bool");
    out = r.ReadBool();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return DecodeInteger(r, st, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto tok = r.Peek();
    if (tok == Tok::Null) {
      r.ReadNull();
      return {};
    }
    if (tok != Tok::Number) return TypeError(st, r.Offset(), TokName(tok), TypeName<T>());
    std::size_t at = r.Offset();
    std::string_view lit = r.ReadNumber();
    double d;
    if (!ParseDouble(lit, d) ||
        (std::is_same_v<T, float> && (d > 3.4028234663852886e38 || d < -3.4028234663852886e38))) {
      return NumberError(st, at, lit, TypeName<T>());
    }
    out = static_cast<T>(d);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type cannot be decoded from JSON: give it a field table or UnmarshalJSON");
  }
}

template <class T>
Error DecodeTop(std::string_view data, T& out, DecodeOptions opts, bool whole) {
  std::size_t begin = 0;
  QUARN_RETURN_IF_ERROR(Validate(data, whole, begin, opts.max_depth));
  Reader r(data, begin);
  DecodeState st;
  st.disallow_unknown = opts.disallow_unknown_fields;
  return DecodeValue(r, st, out);
}

// ---- encoding ----

class Encoder {
 public:
  Encoder(std::string& out, bool escape_html) : out(out), escape_html(escape_html) {}
  std::string& out;
  bool escape_html;
  void String(std::string_view s) { AppendString(out, s, escape_html); }
  Error Raw(std::string_view raw);  // compacted
};

template <class T>
Error EncodeValue(Encoder& e, const T& v);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, Raw>) return v.empty();
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_base_of_v<timeutil::Duration, T>) return v.ns == 0;
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull() || (v.IsString() && v.AsString().empty()) || (v.IsBool() && !v.AsBool()) ||
           (v.IsArray() && v.AsArray().empty()) || (v.IsObject() && v.AsObject().empty());
  } else if constexpr (requires { { v.empty() } -> std::convertible_to<bool>; }) return v.empty();
  else return false;
}

template <class T>
Error EncodeRecordFields(Encoder& e, const T& v, bool& first);

template <class T, class F>
Error EncodeOneField(Encoder& e, const T& v, const F& f, bool& first) {
  using M = typename F::Member;
  const M& m = v.*f.ptr;
  if constexpr (HasFields<M>) {
    if (f.flags & Embed) return EncodeRecordFields(e, m, first);
  }
  if ((f.flags & OmitEmpty) && IsEmptyValue(m)) return {};
  if ((f.flags & OmitZero) && IsZero(m)) return {};
  if (!first) e.out += ',';
  first = false;
  e.String(f.key);
  e.out += ':';
  return EncodeValue(e, m);
}

template <class T>
Error EncodeRecordFields(Encoder& e, const T& v, bool& first) {
  static constexpr auto fields = T::JsonFields_();
  Error err;
  std::apply([&](const auto&... f) { ((err = err ? err : EncodeOneField(e, v, f, first)), ...); },
             fields);
  return err;
}

template <class T>
Error EncodeRecord(Encoder& e, const T& v) {
  e.out += '{';
  bool first = true;
  QUARN_RETURN_IF_ERROR(EncodeRecordFields(e, v, first));
  e.out += '}';
  return {};
}

Error EncodeValueGeneric(Encoder& e, const Value& v);
// Checks and compacts what a MarshalJSON method produced.
Error FinishMarshalJSON(Encoder& e, std::string_view type_name, const Error& err,
                        std::string_view produced);

template <class T>
Error CallMarshalJSON(Encoder& e, std::string_view type_name, const T& v) {
  std::string produced;
  Error err = v.MarshalJSON(produced);
  return FinishMarshalJSON(e, type_name, err, produced);
}

template <class T>
Error EncodeSelf(const T& v, Encoder& e) {
  if constexpr (HasMarshalJSON<T>) {
    return CallMarshalJSON(e, T::JsonName_(), v);
  } else {
    return EncodeRecord(e, v);
  }
}

template <class T>
Error EncodeValue(Encoder& e, const T& v) {
  if constexpr (std::is_same_v<T, Raw>) {
    if (v.empty()) {
      e.out += "null";
      return {};
    }
    return e.Raw(v.view());
  } else if constexpr (HasMarshalJSON<T>) {
    return CallMarshalJSON(e, TypeName<T>(), v);
  } else if constexpr (HasFields<T>) {
    return EncodeRecord(e, v);
  } else if constexpr (IsDynamic<T>) {
    return v.JsonEncode_(e);
  } else if constexpr (std::is_same_v<T, Value>) {
    return EncodeValueGeneric(e, v);
  } else if constexpr (std::is_base_of_v<timeutil::Duration, T>) {
    e.out += std::to_string(v.ns);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      e.out += "null";
      return {};
    }
    return EncodeValue(e, *v);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {
      // As a nil list in Go; use std::optional or a non-empty list for "[]".
      e.out += "null";
      return {};
    }
    e.out += '[';
    bool first = true;
    for (const auto& x : v) {
      if (!first) e.out += ',';
      first = false;
      QUARN_RETURN_IF_ERROR(EncodeValue(e, x));
    }
    e.out += ']';
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (v.empty()) {
      e.out += "null";
      return {};
    }
    e.out += '{';
    bool first = true;
    for (const auto& [k, x] : v) {  // std::map: already sorted by key bytes
      if (!first) e.out += ',';
      first = false;
      e.String(k);
      e.out += ':';
      QUARN_RETURN_IF_ERROR(EncodeValue(e, x));
    }
    e.out += '}';
    return {};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    e.String(v);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    e.out += v ? "true" : "false";
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    e.out += std::to_string(v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    return AppendFloat(e.out, static_cast<double>(v), sizeof(T) == 4 ? 32 : 64);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be encoded as JSON: give it a field table or MarshalJSON");
  }
}

// ---- equality and zero ----

template <class T>
bool EqualValue(const T& a, const T& b);

template <class T>
bool EqualRecord(const T& a, const T& b) {
  static constexpr auto fields = T::JsonFields_();
  return std::apply([&](const auto&... f) { return (EqualValue(a.*f.ptr, b.*f.ptr) && ...); }, fields);
}

template <class T>
bool EqualValue(const T& a, const T& b) {
  if constexpr (HasFields<T>) return EqualRecord(a, b);
  else if constexpr (IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a || EqualValue(*a, *b);
  } else if constexpr (IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!EqualValue(a[i], b[i])) return false;
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia->first != ib->first || !EqualValue(ia->second, ib->second)) return false;
    return true;
  } else {
    return a == b;
  }
}

template <class T>
bool IsZeroValue(const T& v) {
  if constexpr (HasFields<T>) {
    static constexpr auto fields = T::JsonFields_();
    return std::apply([&](const auto&... f) { return (IsZeroValue(v.*f.ptr) && ...); }, fields);
  } else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, Raw> || std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, Value>) return v.IsNull();
  else return v == T{};
}

}  // namespace detail

template <class T>
Error Unmarshal(std::string_view data, T& out, DecodeOptions opts) {
  return detail::DecodeTop(data, out, opts, true);
}

template <class T>
Error DecodeFirst(std::string_view data, T& out, DecodeOptions opts) {
  return detail::DecodeTop(data, out, opts, false);
}

template <class T>
Error Marshal(const T& v, std::string& out, const EncodeOptions& opts) {
  if (opts.indent.empty() && opts.prefix.empty()) {
    std::size_t start = out.size();
    detail::Encoder e(out, opts.escape_html);
    Error err = detail::EncodeValue(e, v);
    if (err) out.resize(start);
    return err;
  }
  std::string compact;
  detail::Encoder e(compact, opts.escape_html);
  QUARN_RETURN_IF_ERROR(detail::EncodeValue(e, v));
  return Indent(out, compact, opts.prefix, opts.indent);
}

template <class T>
Result<std::string> Marshal(const T& v, const EncodeOptions& opts) {
  std::string out;
  Error err = Marshal(v, out, opts);
  if (err) return err;
  return out;
}

template <class T>
bool Equal(const T& a, const T& b) {
  return detail::EqualValue(a, b);
}

template <class T>
bool IsZero(const T& v) {
  return detail::IsZeroValue(v);
}

}  // namespace json

// The field table of a record; put it in the record's public section.
#define QUARN_JSON_FIELDS(Type, ...)                                                       \
  static constexpr std::string_view JsonName_() { return #Type; }                          \
  static constexpr auto JsonFields_() {                                                    \
    using JsonSelf_ [[maybe_unused]] = Type;                                                             \
    return std::make_tuple(__VA_ARGS__);                                                   \
  }                                                                                        \
  ::errors::Error JsonDecode_(::json::detail::Reader& r_, ::json::detail::DecodeState& s_) { \
    return ::json::detail::DecodeSelf(*this, r_, s_);                                      \
  }                                                                                        \
  ::errors::Error JsonEncode_(::json::detail::Encoder& e_) const {                         \
    return ::json::detail::EncodeSelf(*this, e_);                                          \
  }                                                                                        \
  std::string_view JsonDynamicName_() const { return #Type; }

// QUARN_FIELD(member, "key" [, flags])
#define QUARN_FIELD(member, key, ...) \
  ::json::Field(key, &JsonSelf_::member, #member __VA_OPT__(, ) __VA_ARGS__)
// A raw sub-module field with its `quarn` annotation ("namespace=... inline_key=...").
#define QUARN_MODULE_FIELD(member, key, annotation) \
  ::json::Field(key, &JsonSelf_::member, #member, ::json::OmitEmpty, annotation)
// Flattens a nested record's fields into this object.
#define QUARN_EMBED(member) ::json::Field("", &JsonSelf_::member, #member, ::json::Embed)
