/*
 * Switches on the kind of a Value to decide its truth, name, printed form and equality. kind()
 * turns the variant's position into a Kind, and the other methods pick the matching accessor from
 * it, so an accessor runs only on the alternative it fits. Format and DeepEqual recurse through
 * lists and maps; String and ToText are built on Format.
 */
#include "platform/template/value.h"

#include <cmath>
#include <string>

#include "platform/text/format.h"

namespace tmpl {

// Defined here because Value is still an incomplete type where the header declares Object. The
// default is nil: no list or map form.
Value Object::Underlying() const { return Value(); }

// The numbers are positions in the type list of v_, so reordering that list means changing this
// switch. Kind has its own order (Nil is position 0 here but second in the enum), so a cast would
// not do.
Kind Value::kind() const {
  switch (v_.index()) {
    case 0: return Kind::Nil;
    case 1: return Kind::Invalid;
    case 2: return Kind::Bool;
    case 3: return Kind::Int;
    case 4: return Kind::Float;
    case 5: return Kind::String;
    case 6: return Kind::List;
    case 7: return Kind::Map;
    case 8: return Kind::Object;
    default: return Kind::Func;
  }
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::Invalid:
    case Kind::Nil: return false;
    case Kind::Bool: return AsBool();
    case Kind::Int: return AsInt() != 0;
    // NaN compares unequal to 0 and so counts as true; -0.0 counts as false.
    case Kind::Float: return AsFloat() != 0;
    case Kind::String: return !AsString().empty();
    case Kind::List: return !AsList().empty();
    case Kind::Map: return !AsMap().empty();
    // A null object pointer still has kind Object, not Nil, so it is tested here and in TypeName
    // and Format.
    case Kind::Object: return AsObject() != nullptr;
    case Kind::Func: return true;
  }
  return false;
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::Invalid: return "<invalid>";
    case Kind::Nil: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
    case Kind::Object: return AsObject() ? AsObject()->TypeName() : "<nil>";
    case Kind::Func: return "func";
  }
  return "";
}

// Appends to out without clearing it. Lists and maps hand spec down to each element, while
// brackets, separators and map keys are written raw.
void Value::Format(std::string& out, const text::Spec& spec) const {
  switch (kind()) {
    case Kind::Invalid: text::detail::FormatString(out, "<no value>", spec); return;
    case Kind::Nil: text::detail::FormatString(out, "<nil>", spec); return;
    case Kind::Bool: text::detail::FormatBool(out, AsBool(), spec); return;
    case Kind::Int: text::detail::FormatInt(out, AsInt(), spec); return;
    case Kind::Float: text::detail::FormatDouble(out, AsFloat(), spec); return;
    case Kind::String: text::detail::FormatString(out, AsString(), spec); return;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& e : AsList()) {
        if (!first) out += ' ';
        first = false;
        e.Format(out, spec);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      // The map iterates in key order, so the output is stable: b=2, a=1 prints as "map[a:1 b:2]".
      for (const auto& [k, e] : AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        e.Format(out, spec);
      }
      out += ']';
      return;
    }
    case Kind::Object:
      text::detail::FormatString(out, AsObject() ? AsObject()->String() : "<nil>", spec);
      return;
    case Kind::Func: text::detail::FormatString(out, "func", spec); return;
  }
}

std::string Value::String() const {
  std::string out;
  Format(out, text::Spec{});
  return out;
}

std::string ToText(const Value& v) {
  if (v.kind() == Kind::String) return v.AsString();
  return v.String();
}

bool DeepEqual(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) {
    // Two ints are compared as integers because a double cannot tell 9007199254740993 from
    // 9007199254740992. A mixed pair goes through double, so 1 equals 1.0.
    if (a.kind() == Kind::Int && b.kind() == Kind::Int) return a.AsInt() == b.AsInt();
    return a.AsNumber() == b.AsNumber();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Invalid:
    case Kind::Nil: return true;
    case Kind::Bool: return a.AsBool() == b.AsBool();
    case Kind::String: return a.AsString() == b.AsString();
    case Kind::List: {
      const List& x = a.AsList();
      const List& y = b.AsList();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!DeepEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Map: {
      const Map& x = a.AsMap();
      const Map& y = b.AsMap();
      if (x.size() != y.size()) return false;
      // Equal sizes and the same key order let both iterators advance in step, and j cannot pass
      // its end.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !DeepEqual(i->second, j->second)) return false;
      }
      return true;
    }
    case Kind::Object: return a.AsObject() == b.AsObject();
    // Compares addresses: copies of one Value share a Function and are equal, two Values built
    // from the same Function are not.
    case Kind::Func: return &a.AsFunc() == &b.AsFunc();
    default: return false;
  }
}

}  // namespace tmpl
