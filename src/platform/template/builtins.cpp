/*
 * Implements the functions that templates call by name and collects them in one table.
 * MakeBuiltins wraps each body with Fn or VarFn and an argument count; several bodies index their
 * arguments unchecked, so whoever calls them must test min_args and max_args first, as call does
 * here. Failures come back as error Results. Objects are unwrapped by Underlying before len, index
 * and slice look at them, while the comparisons take them as they are.
 */
#include "platform/template/builtins.h"

#include <string>
#include <vector>

#include "platform/template/template.h"
#include "platform/text/format.h"

namespace tmpl {

std::string Sprint(std::span<const Value> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool is_str = args[i].kind() == Kind::String;
    // 1 and 2 give "1 2", while "a" and 1 give "a1": a string on either side suppresses the space.
    if (i > 0 && !is_str && args[i - 1].kind() != Kind::String) out += ' ';
    args[i].Format(out, text::Spec{});
  }
  return out;
}

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  std::vector<text::detail::Arg> list;
  list.reserve(args.size());
  for (const Value& v : args) list.push_back(text::detail::MakeArg(v));
  std::string out;
  text::detail::FormatInto(out, format, list.data(), list.size());
  return out;
}

// Looks at each input byte once, so the & of an entity it has written is not escaped again. Bytes
// of multi-byte UTF-8 characters match no case and pass through unchanged.
std::string HTMLEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JSEscapeString(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // As a signed char, a byte from 0x80 up would be negative and fall into the control range
    // below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // std::isalnum is defined only for unsigned char values and EOF, so a negative char must not
    // reach it.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

// The text that html, js and urlquery escape: one string as it is, else Sprint.
std::string EscaperArg(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind() == Kind::String) return args[0].AsString();
  return Sprint(args);
}

// Unwraps one level only. An Object holding a null pointer stays an Object, which len, index and
// slice then refuse.
Value Underlying(const Value& v) {
  if (v.kind() == Kind::Object && v.AsObject()) return v.AsObject()->Underlying();
  return v;
}

Result<Value> Len(const Value& in) {
  Value v = Underlying(in);
  switch (v.kind()) {
    case Kind::String: return Value(static_cast<int64_t>(v.AsString().size()));
    case Kind::List: return Value(static_cast<int64_t>(v.AsList().size()));
    case Kind::Map: return Value(static_cast<int64_t>(v.AsMap().size()));
    default: return errors::New("len of type " + in.TypeName());
  }
}

// Accepts i equal to cap, since a slice may begin or end right after the last element; Index has
// to refuse that value itself. With cap 3, 3 passes and 4 does not.
Result<int64_t> IndexArg(const Value& v, std::size_t cap) {
  if (v.kind() != Kind::Int) return errors::New("cannot index slice/array with type " + v.TypeName());
  int64_t i = v.AsInt();
  if (i < 0 || static_cast<uint64_t>(i) > cap) return errors::New("index out of range: " + std::to_string(i));
  return i;
}

// Applies the indexes from left to right, each to the result of the one before, so index x 1 "a"
// looks up "a" in element 1 of x. With no index it returns x itself, unwrapped.
Result<Value> Index(std::span<const Value> args) {
  Value item = Underlying(args[0]);
  for (std::size_t k = 1; k < args.size(); ++k) {
    const Value& ix = args[k];
    switch (item.kind()) {
      case Kind::List: {
        Result<int64_t> i = IndexArg(ix, item.AsList().size());
        if (!i.ok()) return i.error();
        if (static_cast<std::size_t>(*i) >= item.AsList().size()) return errors::New("index out of range: " + std::to_string(*i));
        item = item.AsList()[static_cast<std::size_t>(*i)];
        break;
      }
      case Kind::String: {
        Result<int64_t> i = IndexArg(ix, item.AsString().size());
        if (!i.ok()) return i.error();
        if (static_cast<std::size_t>(*i) >= item.AsString().size()) return errors::New("index out of range: " + std::to_string(*i));
        // Strings are indexed by byte: index 1 of "abc" is the number 98. The unsigned cast keeps
        // bytes from 0x80 up positive.
        item = Value(static_cast<int64_t>(static_cast<unsigned char>(item.AsString()[static_cast<std::size_t>(*i)])));
        break;
      }
      case Kind::Map: {
        if (ix.kind() != Kind::String) return errors::New("value has type " + ix.TypeName() + "; should be string");
        const Map& m = item.AsMap();
        auto it = m.find(ix.AsString());
        // A missing key is no error here and yields a default Value.
        item = it == m.end() ? Value() : it->second;
        break;
      }
      case Kind::Nil: return errors::New("index of untyped nil");
      default: return errors::New("can't index item of type " + item.TypeName());
    }
    item = Underlying(item);
  }
  return item;
}

// Returns the selected part as a new string or list. Omitted indexes keep their defaults, the
// start and the full length: slice "abcdef" 1 3 sets idx to 1, 3, 6 and takes 2 bytes from offset
// 1, "bc".
Result<Value> Slice(std::span<const Value> args) {
  Value item = Underlying(args[0]);
  if (args.size() > 4) return errors::New("too many slice indexes: " + std::to_string(args.size() - 1));
  std::size_t len = 0;
  if (item.kind() == Kind::String) {
    if (args.size() == 4) return errors::New("cannot 3-index slice a string");
    len = item.AsString().size();
  } else if (item.kind() == Kind::List) {
    len = item.AsList().size();
  } else {
    return errors::New("can't slice item of type " + args[0].TypeName());
  }
  int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
  for (std::size_t k = 1; k < args.size(); ++k) {
    Result<int64_t> i = IndexArg(args[k], len);
    if (!i.ok()) return i.error();
    idx[k - 1] = *i;
  }
  if (idx[0] > idx[1]) return errors::New("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]));
  if (item.kind() == Kind::String) {
    return Value(item.AsString().substr(static_cast<std::size_t>(idx[0]), static_cast<std::size_t>(idx[1] - idx[0])));
  }
  const List& l = item.AsList();
  return Value(List(l.begin() + idx[0], l.begin() + idx[1]));
}

// For pairs without an order, Compare returns Less to mean just unequal, so that result is of use
// only to an equality test.
enum class Cmp { Less, Equal, Greater };

// Compares two basic values; equal_only allows bools and nil.
Result<Cmp> Compare(const Value& a, const Value& b, bool equal_only) {
  if (a.IsNumber() && b.IsNumber()) {
    // Two ints are compared as ints because a double cannot hold every int64_t: 9007199254740993
    // and 9007199254740992 would come out equal.
    if (a.kind() == Kind::Int && b.kind() == Kind::Int) {
      return a.AsInt() < b.AsInt() ? Cmp::Less : a.AsInt() == b.AsInt() ? Cmp::Equal : Cmp::Greater;
    }
    double x = a.AsNumber(), y = b.AsNumber();
    return x < y ? Cmp::Less : x == y ? Cmp::Equal : Cmp::Greater;
  }
  if (a.kind() == Kind::String && b.kind() == Kind::String) {
    int c = a.AsString().compare(b.AsString());
    return c < 0 ? Cmp::Less : c == 0 ? Cmp::Equal : Cmp::Greater;
  }
  if (equal_only) {
    // Nil and Invalid count as equal to each other. This test stands before the list, map and func
    // errors, so comparing a list with nil gives an answer instead of failing.
    bool an = a.kind() == Kind::Nil || a.kind() == Kind::Invalid;
    bool bn = b.kind() == Kind::Nil || b.kind() == Kind::Invalid;
    if (an || bn) return an == bn ? Cmp::Equal : Cmp::Less;
    if (a.kind() == Kind::Bool && b.kind() == Kind::Bool) return a.AsBool() == b.AsBool() ? Cmp::Equal : Cmp::Less;
    if (a.kind() == Kind::List || a.kind() == Kind::Map || a.kind() == Kind::Func) {
      return errors::New("non-comparable type " + a.TypeName());
    }
    if (b.kind() == Kind::List || b.kind() == Kind::Map || b.kind() == Kind::Func) {
      return errors::New("non-comparable type " + b.TypeName());
    }
    if (a.kind() == Kind::Object && b.kind() == Kind::Object) {
      return a.AsObject() == b.AsObject() ? Cmp::Equal : Cmp::Less;
    }
    return errors::New("incompatible types for comparison");
  }
  if (a.kind() != b.kind() && !(a.IsNumber() && b.IsNumber())) {
    // A string against a number gets its own message; other operands that arrive here, such as
    // bools or lists, have no order at all.
    if ((a.kind() == Kind::String || a.IsNumber()) && (b.kind() == Kind::String || b.IsNumber())) {
      return errors::New("incompatible types for comparison");
    }
  }
  return errors::New("invalid type for comparison");
}

// True when the first argument equals one of the others, tried from left to right. eq 3 3 "x" is
// true before "x" is reached, but eq 3 "x" 3 fails on the type mismatch. With a single argument
// the loop does not run and the result is false.
Result<Value> Eq(std::span<const Value> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    Result<Cmp> c = Compare(args[0], args[i], true);
    if (!c.ok()) return c.error();
    if (*c == Cmp::Equal) return Value(true);
  }
  return Value(false);
}

// Builds a two-argument comparison from a test on the Cmp result. pred is captured by value
// because the Function outlives this call.
template <typename P>
Function Ordered(P pred) {
  return Fn(2, [pred](std::span<const Value> a) -> Result<Value> {
    Result<Cmp> c = Compare(a[0], a[1], false);
    if (!c.ok()) return c.error();
    return Value(pred(*c));
  });
}

FuncMap MakeBuiltins() {
  FuncMap m;
  // and/or are evaluated lazily by the engine; these bodies serve "call".
  m["and"] = VarFn(1, [](std::span<const Value> a) -> Result<Value> {
    for (const Value& v : a) {
      // The deciding argument itself is returned, not a bool. back() below is valid because at
      // least one argument is required.
      if (!v.Truth()) return v;
    }
    return a.back();
  });
  m["or"] = VarFn(1, [](std::span<const Value> a) -> Result<Value> {
    for (const Value& v : a) {
      if (v.Truth()) return v;
    }
    return a.back();
  });
  m["not"] = Fn(1, [](std::span<const Value> a) -> Result<Value> { return Value(!a[0].Truth()); });
  m["len"] = Fn(1, [](std::span<const Value> a) { return Len(a[0]); });
  m["index"] = VarFn(1, Index);
  m["slice"] = VarFn(1, Slice);
  m["print"] = VarFn(0, [](std::span<const Value> a) -> Result<Value> { return Value(Sprint(a)); });
  m["println"] = VarFn(0, [](std::span<const Value> a) -> Result<Value> {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Unlike print, this puts a space between strings too.
      if (i > 0) out += ' ';
      a[i].Format(out, text::Spec{});
    }
    out += '\n';
    return Value(out);
  });
  m["printf"] = VarFn(1, [](std::span<const Value> a) -> Result<Value> {
    if (a[0].kind() != Kind::String) return errors::New("printf: format must be a string");
    return Value(Sprintf(a[0].AsString(), a.subspan(1)));
  });
  m["html"] = VarFn(0, [](std::span<const Value> a) -> Result<Value> { return Value(HTMLEscapeString(EscaperArg(a))); });
  m["js"] = VarFn(0, [](std::span<const Value> a) -> Result<Value> { return Value(JSEscapeString(EscaperArg(a))); });
  m["urlquery"] = VarFn(0, [](std::span<const Value> a) -> Result<Value> { return Value(QueryEscape(EscaperArg(a))); });
  m["eq"] = VarFn(1, Eq);
  m["ne"] = Fn(2, [](std::span<const Value> a) -> Result<Value> {
    Result<Value> e = Eq(a);
    if (!e.ok()) return e;
    return Value(!e->AsBool());
  });
  m["lt"] = Ordered([](Cmp c) { return c == Cmp::Less; });
  m["le"] = Ordered([](Cmp c) { return c != Cmp::Greater; });
  m["gt"] = Ordered([](Cmp c) { return c == Cmp::Greater; });
  m["ge"] = Ordered([](Cmp c) { return c != Cmp::Less; });
  m["call"] = VarFn(1, [](std::span<const Value> a) -> Result<Value> {
    if (a[0].kind() != Kind::Func) return errors::New("non-function of type " + a[0].TypeName());
    const Function& f = a[0].AsFunc();
    // a[0] is the function itself and does not count as an argument. A negative max_args means no
    // upper limit.
    int n = static_cast<int>(a.size()) - 1;
    if (n < f.min_args || (f.max_args >= 0 && n > f.max_args)) {
      return errors::New("wrong number of args: got " + std::to_string(n) + " want " + std::to_string(f.min_args));
    }
    return f.fn(a.subspan(1));
  });
  return m;
}

}  // namespace

const FuncMap& Builtins() {
  // Built once on first use and not changed afterwards. The executor recognises the and and or
  // entries by their addresses in this map, so they must stay in place.
  static const FuncMap m = MakeBuiltins();
  return m;
}

}  // namespace tmpl
