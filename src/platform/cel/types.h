#pragma once
// CEL types as the checker sees them: primitives, list(T), map(K, V), type(T), object
// types by name, dyn, and type parameters of generic overloads.

#include <memory>
#include <string>
#include <vector>

namespace cel {

struct Type;
using TypePtr = std::shared_ptr<const Type>;

struct Type {
  enum class Kind { Dyn, Null, Bool, Int, Uint, Double, String, Bytes, List, Map, TypeType, Timestamp, Duration,
                    Object, Param, Error };
  Kind kind = Kind::Dyn;
  std::vector<TypePtr> params;  // list: elem; map: key, value; type: the type
  std::string name;             // object and type-parameter names

  static TypePtr Dyn();
  static TypePtr Null();
  static TypePtr Bool();
  static TypePtr Int();
  static TypePtr Uint();
  static TypePtr Double();
  static TypePtr String();
  static TypePtr Bytes();
  static TypePtr Timestamp();
  static TypePtr Duration();
  static TypePtr Error();
  static TypePtr List(TypePtr elem);
  static TypePtr Map(TypePtr key, TypePtr value);
  static TypePtr TypeOf(TypePtr t);  // type(t)
  static TypePtr Object(std::string name);
  static TypePtr Param(std::string name);
};

// "int", "list(string)", "map(string, dyn)", "http.Request", ...
std::string TypeName(const Type& t);
bool SameType(const Type& a, const Type& b);

}  // namespace cel
