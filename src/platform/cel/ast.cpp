#include "platform/cel/ast.h"

#include <utility>

namespace cel {

namespace {

// Moves e's children that nothing else holds into pending, so that e goes
// without taking them down inside its own destructor.
void TakeChildren(Expr& e, std::vector<ExprPtr>& pending) {
  auto take = [&pending](ExprPtr& c) {
    if (c && c.use_count() == 1) pending.push_back(std::move(c));
  };
  take(e.target);
  for (ExprPtr& a : e.args) take(a);
  for (Expr::Entry& en : e.entries) {
    take(en.key);
    take(en.value);
  }
  take(e.iter_range);
  take(e.accu_init);
  take(e.loop_cond);
  take(e.loop_step);
  take(e.result);
}

bool HasChildren(const Expr& e) {
  return e.target || !e.args.empty() || !e.entries.empty() || e.iter_range || e.accu_init || e.loop_cond ||
         e.loop_step || e.result;
}

}  // namespace

Expr::~Expr() {
  if (!HasChildren(*this)) return;
  std::vector<ExprPtr> pending;
  TakeChildren(*this, pending);
  while (!pending.empty()) {
    ExprPtr e = std::move(pending.back());
    pending.pop_back();
    TakeChildren(*e, pending);
    // e goes here, its children already taken: its destructor recurses no further.
  }
}

}  // namespace cel
