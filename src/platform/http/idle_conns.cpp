/*
 * Keeps idle connections in two parallel arrays, loops_ and lists_, that grow together and never
 * shrink, so an emptied list is used again when its loop next gives a connection back. Put
 * appends, so as long as callers pass rising seq values each list runs from oldest to newest. The
 * other methods rely on that order and compare only fronts or backs. n_ has to change with every
 * insertion and removal.
 */
#include "platform/http/idle_conns.h"

namespace http::client_internal {

IdleConns::List* IdleConns::Own(const void* loop) {
  for (size_t i = 0; i < loops_.size(); i++) {
    if (loops_[i] == loop) return &lists_[i];
  }
  return nullptr;
}

void IdleConns::Put(const void* loop, IdleConn ic) {
  List* l = Own(loop);
  if (l == nullptr) {
    loops_.push_back(loop);
    // Growing lists_ may move its elements, so a List pointer got earlier from Own must not be
    // kept across this.
    l = &lists_.emplace_back();
  }
  l->conns.push_back(std::move(ic));
  n_++;
}

IdleConn IdleConns::Take(const void* loop) {
  // Null skips Own even if Put made a list for null, so that list gets no preference.
  List* best = loop != nullptr ? Own(loop) : nullptr;
  if (best == nullptr || best->conns.empty()) {
    best = nullptr;
    for (List& x : lists_) {
      if (!x.conns.empty() && (best == nullptr || x.conns.back().seq > best->conns.back().seq)) best = &x;
    }
  }
  IdleConn ic = std::move(best->conns.back());
  best->conns.pop_back();
  n_--;
  return ic;
}

IdleConns::List* IdleConns::Oldest() {
  List* best = nullptr;
  for (List& x : lists_) {
    if (!x.conns.empty() && (best == nullptr || x.conns.front().seq < best->conns.front().seq)) best = &x;
  }
  return best;
}

uint64_t IdleConns::OldestSeq() const {
  uint64_t s = UINT64_MAX;
  for (const List& x : lists_) {
    if (!x.conns.empty() && x.conns.front().seq < s) s = x.conns.front().seq;
  }
  return s;
}

IdleConn IdleConns::TakeOldest() {
  List* l = Oldest();
  IdleConn ic = std::move(l->conns.front());
  l->conns.erase(l->conns.begin());
  n_--;
  return ic;
}

std::optional<std::chrono::steady_clock::time_point> IdleConns::TakeExpired(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration timeout,
    std::vector<std::shared_ptr<PooledConn>>& out) {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (List& x : lists_) {
    // Each list went idle in order: its expired ones lead it.
    std::vector<IdleConn>& v = x.conns;
    // With a timeout of 90 s and now at 100 s, since 10 s goes (100 <= 100), while 11 s stays and
    // makes next 101 s.
    size_t n = 0;
    while (n < v.size() && v[n].since + timeout <= now) n++;
    for (size_t i = 0; i < n; i++) out.push_back(std::move(v[i].conn));
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    n_ -= n;
    if (!v.empty() && (!next || v.front().since + timeout < *next)) next = v.front().since + timeout;
  }
  return next;
}

void IdleConns::TakeAll(std::vector<std::shared_ptr<PooledConn>>& out) {
  for (List& x : lists_) {
    for (IdleConn& ic : x.conns) out.push_back(std::move(ic.conn));
    x.conns.clear();
  }
  n_ = 0;
}

}  // namespace http::client_internal
