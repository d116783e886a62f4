#pragma once
// An index over a long route list: most routes carry host or path matchers that can
// only match requests for a few exact hosts or path prefixes. The index finds, per
// request, the routes that can possibly match it, so that a list of a thousand sites
// costs about as much as a list of one. Routes the index cannot judge are always
// candidates, and every candidate is tested by its own matchers, in list order, unless
// the index itself proves that the route matches (a route whose only matcher is an
// exact host list or a path prefix the request's key was found under).

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"

namespace quarnhttp {

struct Route;

// One key a matcher promises. exact: every request found under the key matches the
// matcher (a host equal to it, a path that begins with it), so that the matcher need not
// run for such a request.
struct IndexKey {
  std::string key;
  bool exact = false;
};

// A matcher that can promise, before any request, which requests it never matches.
class IndexableMatcher {
 public:
  virtual ~IndexableMatcher() = default;
  // Lower-case host names: the matcher matches no request whose host (lower case, port
  // dropped) is none of them. A name "*.<rest>" stands for any one label followed by
  // ".<rest>". false when it cannot promise that.
  virtual bool IndexHosts(std::vector<IndexKey>& out) const = 0;
  // Lower-case path prefixes: it matches no request whose path (lower case, cleaned
  // with runs of slashes merged) begins with none of them. false when it cannot
  // promise that.
  virtual bool IndexPathPrefixes(std::vector<IndexKey>& out) const = 0;
};

class RouteIndex {
 public:
  // nullptr when too few routes can be indexed for an index to pay.
  static std::unique_ptr<const RouteIndex> Build(const std::vector<Route>& routes);
  ~RouteIndex();

  // The candidates for one request, in list order. Cheap to make; holds no pointer
  // into the request.
  class Cursor {
   public:
    // The first candidate at or after from; SIZE_MAX when none. proven: the index has
    // shown that the candidate's matcher sets match the request.
    size_t Next(size_t from, bool& proven) const;
    // A cursor for which every route is a candidate (a list without an index).
    static Cursor Every() {
      Cursor c;
      c.all_ = true;
      return c;
    }

   private:
    friend class RouteIndex;
    static constexpr int kMaxLists = 24;
    const std::vector<uint32_t>* lists_[kMaxLists];
    int n_ = 0;
    bool all_ = false;  // too many lists: every route is a candidate
    // The first entry of all the lists (exact when any list's first entry for that
    // route is), UINT32_MAX when they are empty: a walk's first step needs no search.
    uint32_t first_ = UINT32_MAX;
  };
  Cursor Start(const http::Request& r) const;

  struct Data;

 private:
  explicit RouteIndex(std::unique_ptr<Data> d);
  std::unique_ptr<Data> d_;
};

// Inline: the route walk calls it once per candidate.
inline size_t RouteIndex::Cursor::Next(size_t from, bool& proven) const {
  proven = false;
  if (all_) return from;
  if (first_ == UINT32_MAX) return SIZE_MAX;
  if (from <= (first_ >> 1)) {
    proven = (first_ & 1U) != 0;
    return first_ >> 1;
  }
  if (from >= (UINT32_MAX >> 1)) return SIZE_MAX;  // past every indexed route
  const uint32_t key = static_cast<uint32_t>(from << 1);
  uint32_t best = UINT32_MAX;
  for (int i = 0; i < n_; i++) {
    const std::vector<uint32_t>& list = *lists_[i];
    if (list.back() < key) continue;  // nothing at or after from
    // Most lists hold a route or two: walked, not bisected.
    const uint32_t* it = list.data();
    if (list.size() > 8) {
      it = &*std::lower_bound(list.begin(), list.end(), key);
    } else {
      while (*it < key) it++;
    }
    if ((*it >> 1) == (best >> 1)) {
      best |= *it;
    } else if (*it < best) {
      best = *it;
    }
  }
  if (best == UINT32_MAX) return SIZE_MAX;
  proven = (best & 1U) != 0;
  return best >> 1;
}

}  // namespace quarnhttp
