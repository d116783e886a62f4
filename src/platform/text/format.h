#pragma once
// Printf-style formatting with the verbs the system's messages use:
// %v %+v %#v %s %q %d %x %X %o %c %f %e %g %t %p %T %w %%, with flags, width and precision.
// A type prints through, in order of preference: a member
// `void Format(std::string& out, const text::Spec& spec) const`, a member `String()`,
// a member `Message()` (errors), or the built-in rules for numbers, strings,
// pointers, optionals, vectors and maps.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace text {

struct Spec {
  char verb = 'v';
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int precision = -1;
};

// Decodes the UTF-8 sequence at s[i] into r; gives its length, or 0 when it is invalid
// (truncated, overlong, a surrogate or beyond U+10FFFF).
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r);

// Go's strconv.Quote: double quotes, escapes for control and non-printable characters.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Shortest round-trip text of a float in the form fmt's %v gives ("1e+06", "0.5").
std::string FormatFloat(double v, char verb = 'g', int precision = -1);

namespace detail {

void FormatString(std::string& out, std::string_view s, const Spec& spec);
void FormatInt(std::string& out, long long v, const Spec& spec);
void FormatUint(std::string& out, unsigned long long v, const Spec& spec);
void FormatDouble(std::string& out, double v, const Spec& spec);
void FormatBool(std::string& out, bool v, const Spec& spec);
void FormatPointer(std::string& out, const void* p, const Spec& spec);
void Pad(std::string& out, std::size_t start, const Spec& spec);

template <typename T>
concept HasFormat = requires(const T& t, std::string& out, const Spec& s) { t.Format(out, s); };
template <typename T>
concept HasString = requires(const T& t) { { t.String() } -> std::convertible_to<std::string_view>; };
template <typename T>
concept HasMessage = requires(const T& t) { { t.Message() } -> std::convertible_to<std::string_view>; t.IsNil(); };

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
void FormatValue(std::string& out, const T& v, const Spec& spec);

template <typename T>
void FormatValue(std::string& out, const T& v, const Spec& spec) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasFormat<U>) {
    v.Format(out, spec);
  } else if constexpr (HasMessage<U>) {
    if (v.IsNil()) {
      FormatString(out, "<nil>", Spec{'s', false, spec.minus, false, false, false, spec.width, -1});
    } else {
      FormatString(out, v.Message(), spec);
    }
  } else if constexpr (HasString<U>) {
    FormatString(out, std::string_view(v.String()), spec);
  } else if constexpr (std::is_same_v<U, bool>) {
    FormatBool(out, v, spec);
  } else if constexpr (std::is_same_v<U, char>) {
    if (spec.verb == 'c' || spec.verb == 's' || spec.verb == 'v' || spec.verb == 'q') {
      FormatString(out, std::string_view(&v, 1), spec);
    } else {
      FormatInt(out, v, spec);
    }
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    FormatInt(out, static_cast<long long>(v), spec);
  } else if constexpr (std::is_integral_v<U>) {
    FormatUint(out, static_cast<unsigned long long>(v), spec);
  } else if constexpr (std::is_enum_v<U>) {
    FormatInt(out, static_cast<long long>(v), spec);
  } else if constexpr (std::is_floating_point_v<U>) {
    FormatDouble(out, static_cast<double>(v), spec);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    FormatString(out, std::string_view(v), spec);
  } else if constexpr (std::is_null_pointer_v<U>) {
    FormatString(out, "<nil>", spec);
  } else if constexpr (std::is_pointer_v<U>) {
    if (spec.verb == 'p' || v == nullptr) {
      FormatPointer(out, static_cast<const void*>(v), spec);
    } else {
      out += '&';
      FormatValue(out, *v, spec);
    }
  } else if constexpr (IsOptional<U>::value) {
    if (!v) {
      FormatString(out, "<nil>", spec);
    } else {
      FormatValue(out, *v, spec);
    }
  } else if constexpr (IsVector<U>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, e, spec);
    }
    out += ']';
  } else if constexpr (IsMap<U>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, k, spec);
      out += ':';
      FormatValue(out, e, spec);
    }
    out += ']';
  } else {
    static_assert(sizeof(U) == 0, "type has no text form: give it String() or Format()");
  }
}

// Type-erased argument.
struct Arg {
  const void* ptr;
  void (*fn)(std::string&, const void*, const Spec&);
  bool is_error;  // an errors::Error (for %w)
  const void* error_ptr;
};

template <typename T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a{&v, [](std::string& out, const void* p, const Spec& s) { FormatValue(out, *static_cast<const U*>(p), s); },
        false, nullptr};
  if constexpr (HasMessage<U> && requires(const U& u) { u.Unwrap(); }) {
    a.is_error = true;
    a.error_ptr = &v;
  }
  return a;
}

// Formats into out; when wrapped is given, it receives the indexes of arguments used with %w.
void FormatInto(std::string& out, std::string_view fmt, const Arg* args, std::size_t n,
                std::vector<std::size_t>* wrapped = nullptr);

}  // namespace detail

template <typename... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    detail::FormatInto(out, fmt, nullptr, 0);
  } else {
    const detail::Arg list[] = {detail::MakeArg(args)...};
    detail::FormatInto(out, fmt, list, sizeof...(A));
  }
  return out;
}

// Appends to out instead of allocating a new string.
template <typename... A>
void Appendf(std::string& out, std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    detail::FormatInto(out, fmt, nullptr, 0);
  } else {
    const detail::Arg list[] = {detail::MakeArg(args)...};
    detail::FormatInto(out, fmt, list, sizeof...(A));
  }
}

// %v of one value.
template <typename T>
std::string ToString(const T& v) {
  std::string out;
  detail::FormatValue(out, v, Spec{});
  return out;
}

}  // namespace text
