#include "modules/quarnhttp/route_index.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "modules/quarnhttp/host_matcher.h"
#include "modules/quarnhttp/path_normalize.h"
#include "modules/quarnhttp/paths.h"
#include "modules/quarnhttp/routes.h"
#include "platform/http/token.h"

namespace quarnhttp {

namespace {

// Fewer indexable routes than this are walked as they are.
constexpr size_t kMinIndexed = 8;

// What one route can promise: nothing, a set of hosts, or a set of path prefixes.
struct RouteKeys {
  enum Kind { kNone, kHosts, kPaths } kind = kNone;
  std::vector<std::string> keys;
};

// Every matcher set must promise the same kind for the route to be indexed by it.
RouteKeys KeysOf(const Route& rt) {
  RouteKeys out;
  if (rt.matcher_sets.empty()) return out;
  for (RouteKeys::Kind kind : {RouteKeys::kHosts, RouteKeys::kPaths}) {
    std::vector<std::string> keys;
    bool every_set = true;
    for (const MatcherSet& set : rt.matcher_sets.sets) {
      bool promised = false;
      for (const MatcherRef& m : set.matchers) {
        const auto* im = dynamic_cast<const IndexableMatcher*>(m.module.get());
        if (im == nullptr) continue;
        std::vector<std::string> k;
        if (kind == RouteKeys::kHosts ? im->IndexHosts(k) : im->IndexPathPrefixes(k)) {
          keys.insert(keys.end(), k.begin(), k.end());
          promised = true;
          break;
        }
      }
      if (!promised) {
        every_set = false;
        break;
      }
    }
    if (every_set) {
      out.kind = kind;
      out.keys = std::move(keys);
      return out;
    }
  }
  return out;
}

void AddSorted(std::vector<uint32_t>& list, uint32_t i) {
  if (list.empty() || list.back() != i) list.push_back(i);  // routes are added in order
}

}  // namespace

struct RouteIndex::Data {
  std::vector<uint32_t> always;  // routes without a promise
  // Exact host -> routes: one hash look-up per request, whatever the number of names.
  struct HostHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<uint32_t>, HostHash, std::equal_to<>> hosts;
  // "*.<rest>" names by their rest: a request's host is looked up without its first label.
  std::unordered_map<std::string, std::vector<uint32_t>, HostHash, std::equal_to<>> wild_hosts;
  // A byte trie of path prefixes; node 0 is the root (the empty prefix).
  struct Node {
    std::vector<std::pair<unsigned char, uint32_t>> children;  // sorted by byte
    std::vector<uint32_t> routes;
  };
  std::vector<Node> trie = std::vector<Node>(1);

  uint32_t Child(uint32_t node, unsigned char c, bool create) {
    auto& ch = trie[node].children;
    auto it = std::lower_bound(ch.begin(), ch.end(), c, [](const auto& e, unsigned char b) { return e.first < b; });
    if (it != ch.end() && it->first == c) return it->second;
    if (!create) return UINT32_MAX;
    const uint32_t id = static_cast<uint32_t>(trie.size());
    ch.insert(it, {c, id});
    trie.emplace_back();
    return id;
  }
  uint32_t Find(uint32_t node, unsigned char c) const {
    const auto& ch = trie[node].children;
    auto it = std::lower_bound(ch.begin(), ch.end(), c, [](const auto& e, unsigned char b) { return e.first < b; });
    return it != ch.end() && it->first == c ? it->second : UINT32_MAX;
  }
};

RouteIndex::RouteIndex(std::unique_ptr<Data> d) : d_(std::move(d)) {}
RouteIndex::~RouteIndex() = default;

std::unique_ptr<const RouteIndex> RouteIndex::Build(const std::vector<Route>& routes) {
  if (routes.size() < kMinIndexed || routes.size() >= UINT32_MAX) return nullptr;
  auto d = std::make_unique<Data>();
  size_t indexed = 0;
  for (uint32_t i = 0; i < routes.size(); i++) {
    RouteKeys k = KeysOf(routes[i]);
    switch (k.kind) {
      case RouteKeys::kNone:
        d->always.push_back(i);
        break;
      case RouteKeys::kHosts:
        indexed++;
        for (std::string& h : k.keys) {
          if (h.starts_with("*.")) {
            AddSorted(d->wild_hosts[h.substr(2)], i);
          } else {
            AddSorted(d->hosts[std::move(h)], i);
          }
        }
        break;
      case RouteKeys::kPaths:
        indexed++;
        for (const std::string& p : k.keys) {
          uint32_t node = 0;
          for (unsigned char c : p) node = d->Child(node, c, true);
          AddSorted(d->trie[node].routes, i);
        }
        break;
    }
  }
  if (indexed < kMinIndexed) return nullptr;
  return std::unique_ptr<const RouteIndex>(new RouteIndex(std::move(d)));
}

RouteIndex::Cursor RouteIndex::Start(const http::Request& r) const {
  Cursor c;
  auto add = [&c](const std::vector<uint32_t>& list) {
    if (list.empty()) return;
    if (c.n_ == Cursor::kMaxLists) {
      c.all_ = true;
      return;
    }
    c.lists_[c.n_++] = &list;
  };
  add(d_->always);

  if (!d_->hosts.empty() || !d_->wild_hosts.empty()) {
    std::string_view host = RequestHostname(r.host);
    char buf[256];
    std::string heap;
    std::string_view lower;
    if (host.size() <= sizeof(buf)) {
      for (size_t i = 0; i < host.size(); i++) buf[i] = http::LowerASCII(host[i]);
      lower = std::string_view(buf, host.size());
    } else {
      heap.assign(host);
      http::LowerASCIIInPlace(heap);
      lower = heap;
    }
    if (auto it = d_->hosts.find(lower); it != d_->hosts.end()) add(it->second);
    if (size_t dot = lower.find('.'); dot != std::string_view::npos && !d_->wild_hosts.empty()) {
      if (auto it = d_->wild_hosts.find(lower.substr(dot + 1)); it != d_->wild_hosts.end()) add(it->second);
    }
  }

  if (d_->trie.size() > 1 || !d_->trie[0].routes.empty()) {
    // The thread's buffers keep their capacity; nothing here runs other code.
    thread_local std::string lower;
    const bool plain = LowerPlainPath(r.url.path, lower);
    if (!plain) LowerNormalizedPath(r.url.path, lower);
    std::string cleaned;
    std::string_view path = lower;
    if (!plain && !lower.empty() && !IsCleanPath(lower, true)) {
      cleaned = CleanPath(lower, true);
      path = cleaned;
    }
    uint32_t node = 0;
    add(d_->trie[0].routes);
    for (unsigned char ch : path) {
      node = d_->Find(node, ch);
      if (node == UINT32_MAX) break;
      add(d_->trie[node].routes);
    }
  }
  return c;
}

size_t RouteIndex::Cursor::Next(size_t from) const {
  if (all_) return from;
  size_t best = SIZE_MAX;
  for (int i = 0; i < n_; i++) {
    const std::vector<uint32_t>& list = *lists_[i];
    auto it = std::lower_bound(list.begin(), list.end(), from);
    if (it != list.end() && *it < best) best = *it;
  }
  return best;
}

}  // namespace quarnhttp
