/*
 * Creates type descriptions, prints them and compares them. Types without parameters or a name are
 * shared instances, while the others are allocated on each call, so equal types can have different
 * addresses and must be compared with SameType. The factories return pointers to const, which lets
 * one type be a parameter of several others.
 */
#include "platform/cel/types.h"

namespace cel {

namespace {
// The object is writable only here; returning it as a TypePtr makes it const for callers.
TypePtr Make(Type::Kind k) {
  auto t = std::make_shared<Type>();
  t->kind = k;
  return t;
}
}  // namespace

// A function-local static is built once, on the first call, even when several threads arrive
// together.
TypePtr Type::Dyn() { static const TypePtr t = Make(Kind::Dyn); return t; }
TypePtr Type::Null() { static const TypePtr t = Make(Kind::Null); return t; }
TypePtr Type::Bool() { static const TypePtr t = Make(Kind::Bool); return t; }
TypePtr Type::Int() { static const TypePtr t = Make(Kind::Int); return t; }
TypePtr Type::Uint() { static const TypePtr t = Make(Kind::Uint); return t; }
TypePtr Type::Double() { static const TypePtr t = Make(Kind::Double); return t; }
TypePtr Type::String() { static const TypePtr t = Make(Kind::String); return t; }
TypePtr Type::Bytes() { static const TypePtr t = Make(Kind::Bytes); return t; }
TypePtr Type::Timestamp() { static const TypePtr t = Make(Kind::Timestamp); return t; }
TypePtr Type::Duration() { static const TypePtr t = Make(Kind::Duration); return t; }
TypePtr Type::Error() { static const TypePtr t = Make(Kind::Error); return t; }

TypePtr Type::List(TypePtr elem) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::List;
  t->params = {std::move(elem)};
  return t;
}

TypePtr Type::Map(TypePtr key, TypePtr value) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::Map;
  t->params = {std::move(key), std::move(value)};
  return t;
}

TypePtr Type::TypeOf(TypePtr of) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::TypeType;
  // A null argument gives the bare type with no parameters, which TypeName prints as "type".
  if (of) t->params = {std::move(of)};
  return t;
}

TypePtr Type::Object(std::string name) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::Object;
  t->name = std::move(name);
  return t;
}

TypePtr Type::Param(std::string name) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::Param;
  t->name = std::move(name);
  return t;
}

// Recurses into the parameters. List and Map read them without checking the count, so such types
// must come from the factories, which fill them in.
std::string TypeName(const Type& t) {
  switch (t.kind) {
    case Type::Kind::Dyn: return "dyn";
    case Type::Kind::Null: return "null_type";
    case Type::Kind::Bool: return "bool";
    case Type::Kind::Int: return "int";
    case Type::Kind::Uint: return "uint";
    case Type::Kind::Double: return "double";
    case Type::Kind::String: return "string";
    case Type::Kind::Bytes: return "bytes";
    case Type::Kind::Timestamp: return "google.protobuf.Timestamp";
    case Type::Kind::Duration: return "google.protobuf.Duration";
    case Type::Kind::Error: return "*error*";
    case Type::Kind::List: return "list(" + TypeName(*t.params[0]) + ")";
    case Type::Kind::Map: return "map(" + TypeName(*t.params[0]) + ", " + TypeName(*t.params[1]) + ")";
    case Type::Kind::TypeType: return t.params.empty() ? "type" : "type(" + TypeName(*t.params[0]) + ")";
    case Type::Kind::Object:
    case Type::Kind::Param: return t.name;
  }
  return "?";
}

// Compares structure exactly, with no notion of assignability: dyn equals only dyn, and type
// parameters are equal only if their names are.
bool SameType(const Type& a, const Type& b) {
  if (a.kind != b.kind || a.name != b.name || a.params.size() != b.params.size()) return false;
  for (size_t i = 0; i < a.params.size(); i++) {
    if (!SameType(*a.params[i], *b.params[i])) return false;
  }
  return true;
}

}  // namespace cel
