// The list extension set: lists.range, slice, flatten, distinct, reverse and sort.

#include <algorithm>

#include "platform/cel/decl.h"

namespace cel {

namespace {

using K = Value::Kind;

// A zero or negative size gives an empty list, as the loop never runs. The limit is checked before
// anything is built, which bounds the elements one call can create.
Value Range(std::span<const Value> a) {
  if (a[0].kind() != K::Int) return Value::NoSuchOverload("lists.range");
  const int64_t n = a[0].AsInt();
  if (n > 1'000'000) return Value::Err("lists.range() size exceeds the limit of 1000000");
  ValueList out;
  for (int64_t i = 0; i < n; i++) out.push_back(Value::Int(i));
  return Value::List(std::move(out));
}

Value Slice(std::span<const Value> a) {
  if (a[0].kind() != K::List || a[1].kind() != K::Int || a[2].kind() != K::Int) {
    return Value::NoSuchOverload("slice");
  }
  const ValueList& l = a[0].AsList();
  const int64_t from = a[1].AsInt(), to = a[2].AsInt();
  if (from < 0 || to < 0) return Value::Err("cannot slice(" + std::to_string(from) + ", " + std::to_string(to) + "), negative indexes not supported");
  if (from > to) return Value::Err("cannot slice(" + std::to_string(from) + ", " + std::to_string(to) + "), start index must be less than or equal to end index");
  // With from at most to already known, this one test keeps both iterators below within the list;
  // to equal to the size is allowed.
  if (to > static_cast<int64_t>(l.size())) return Value::Err("cannot slice(" + std::to_string(from) + ", " + std::to_string(to) + "), list is length " + std::to_string(l.size()));
  return Value::List(ValueList(l.begin() + from, l.begin() + to));
}

// Depth is the number of list levels still to open. With depth 1, [1, [2, [3]]] gives [1, 2, [3]];
// with depth 0 the elements are copied as they are.
void FlattenInto(const ValueList& l, int64_t depth, ValueList& out) {
  for (const Value& v : l) {
    if (v.kind() == K::List && depth > 0) {
      FlattenInto(v.AsList(), depth - 1, out);
    } else {
      out.push_back(v);
    }
  }
}

Value Flatten(std::span<const Value> a) {
  if (a[0].kind() != K::List) return Value::NoSuchOverload("flatten");
  int64_t depth = 1;
  if (a.size() == 2) {
    if (a[1].kind() != K::Int) return Value::NoSuchOverload("flatten");
    depth = a[1].AsInt();
    if (depth < 0) return Value::Err("level must be non-negative");
    // Values nest no deeper than the parser allows; larger depths change nothing.
    depth = std::min<int64_t>(depth, 256);
  }
  ValueList out;
  FlattenInto(a[0].AsList(), depth, out);
  return Value::List(std::move(out));
}

// Keeps the first of equal elements, in input order: [1, 2, 1] gives [1, 2]. Each element is
// compared with those kept so far, so a list without duplicates takes quadratic time.
Value Distinct(std::span<const Value> a) {
  if (a[0].kind() != K::List) return Value::NoSuchOverload("distinct");
  ValueList out;
  for (const Value& v : a[0].AsList()) {
    bool seen = false;
    for (const Value& o : out) {
      Value e = Equal(v, o);
      // An Equal result that is not a bool counts as different, so both elements are kept.
      if (e.kind() == K::Bool && e.AsBool()) {
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(v);
  }
  return Value::List(std::move(out));
}

Value Reverse(std::span<const Value> a) {
  if (a[0].kind() != K::List) return Value::NoSuchOverload("reverse");
  return Value::List(ValueList(a[0].AsList().rbegin(), a[0].AsList().rend()));
}

Value Sort(std::span<const Value> a) {
  if (a[0].kind() != K::List) return Value::NoSuchOverload("sort");
  ValueList out = a[0].AsList();
  for (size_t i = 1; i < out.size(); i++) {
    bool ok;
    (void)Compare(out[0], out[i], ok);
    // Every later element is tested against the first before sorting, because the comparator has
    // no way to report a failure. The kinds must match as well, so an int and a double are refused
    // even if Compare can order them. A list of one element is not tested.
    if (!ok || out[0].kind() != out[i].kind()) return Value::Err("list elements must have the same type");
  }
  // Elements that compare equal keep their input order.
  std::stable_sort(out.begin(), out.end(), [](const Value& x, const Value& y) {
    bool ok;
    return Compare(x, y, ok) < 0;
  });
  return Value::List(std::move(out));
}

}  // namespace

// The handlers check kinds themselves because the arguments of an expression that was only parsed,
// or typed dyn, have not been checked before the call.
void AddListFunctions(Env& env) {
  Declare(env, "lists.range", {{"lists_range", "int -> list(int)"}}, Range);
  Declare(env, "slice", {{"list_slice", "list(A), int, int -> list(A)", true}}, Slice);
  Declare(env, "flatten",
          {{"list_flatten", "list(list(A)) -> list(A)", true}, {"list_flatten_int", "list(dyn), int -> list(dyn)", true}},
          Flatten);
  Declare(env, "distinct", {{"list_distinct", "list(A) -> list(A)", true}}, Distinct);
  Declare(env, "reverse", {{"list_reverse", "list(A) -> list(A)", true}}, Reverse);
  Declare(env, "sort", {{"list_sort", "list(A) -> list(A)", true}}, Sort);
}

}  // namespace cel
