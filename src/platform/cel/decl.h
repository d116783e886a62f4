#pragma once
// Compact declarations of the standard functions: "int, int -> int" signatures.

#include <initializer_list>
#include <string>

#include "platform/cel/env.h"

namespace cel {

struct Sig {
  const char* id;
  const char* signature;  // "int, list(A) -> bool"
  bool member = false;
};

// Declares name with the overloads, all served by dispatch.
void Declare(Env& env, const std::string& name, std::initializer_list<Sig> sigs, FunctionImpl dispatch,
             bool variadic = false);

}  // namespace cel
