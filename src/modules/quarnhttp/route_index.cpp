#include "modules/quarnhttp/route_index.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "modules/quarnhttp/host_matcher.h"
#include "modules/quarnhttp/path_normalize.h"
#include "modules/quarnhttp/paths.h"
#include "modules/quarnhttp/routes.h"
#include "platform/http/token.h"
#include "platform/memory/same_bytes.h"

namespace quarnhttp {

namespace {

// Fewer indexable routes than this are walked as they are.
constexpr size_t kMinIndexed = 8;

// What one route can promise: nothing, a set of hosts, or a set of path prefixes. A key
// is exact when it is exact for a matcher that is alone in its set: a request found
// under it matches the route.
struct RouteKeys {
  enum Kind { kNone, kHosts, kPaths } kind = kNone;
  std::vector<IndexKey> keys;
};

// Every matcher set must promise the same kind for the route to be indexed by it.
RouteKeys KeysOf(const Route& rt) {
  RouteKeys out;
  if (rt.matcher_sets.empty()) return out;
  for (RouteKeys::Kind kind : {RouteKeys::kHosts, RouteKeys::kPaths}) {
    std::vector<IndexKey> keys;
    bool every_set = true;
    for (const MatcherSet& set : rt.matcher_sets.sets) {
      bool promised = false;
      for (const MatcherRef& m : set.matchers) {
        const auto* im = dynamic_cast<const IndexableMatcher*>(m.module.get());
        if (im == nullptr) continue;
        std::vector<IndexKey> k;
        if (kind == RouteKeys::kHosts ? im->IndexHosts(k) : im->IndexPathPrefixes(k)) {
          const bool alone = set.matchers.size() == 1;
          for (IndexKey& key : k) {
            key.exact = key.exact && alone;
            keys.push_back(std::move(key));
          }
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

// List entries are (route << 1) | exact, so that a list sorted by entry is sorted by
// route. Routes are added in order; a route added twice is exact when either entry is.
void AddSorted(std::vector<uint32_t>& list, uint32_t route, bool exact) {
  const uint32_t e = (route << 1) | (exact ? 1U : 0U);
  if (!list.empty() && (list.back() >> 1) == route) {
    list.back() |= e;
    return;
  }
  list.push_back(e);
}

// Path keys hash byte by byte (FNV-1a), so that every prefix of a request's path
// hashes as the path is read; host keys hash eight bytes at a time. Finish mixes the
// high bits into the low ones a table indexes by.
constexpr uint64_t kHashSeed = 14695981039346656037ULL;
inline uint64_t HashStep(uint64_t h, unsigned char c) { return (h ^ c) * 1099511628211ULL; }
inline uint64_t Finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

struct PathHash {
  static uint64_t Of(std::string_view key) {
    uint64_t h = kHashSeed;
    for (unsigned char c : key) h = HashStep(h, c);
    return Finish(h);
  }
};

// The bytes p[0..n) (n < 8) as the low bytes of a word.
inline uint64_t LoadTail(const char* p, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; i++) w |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return w;
}

struct HostHash {
  static uint64_t Of(std::string_view key) {
    uint64_t h = kHashSeed ^ key.size();
    size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, key.data() + i, 8);
      h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
      h ^= h >> 32;
    }
    if (i < key.size()) h = (h ^ LoadTail(key.data() + i, key.size() - i)) * 0x9e3779b97f4a7c15ULL;
    return Finish(h);
  }
};

// The eight bytes of x with the ASCII capitals lowered.
inline uint64_t LowerWord(uint64_t x) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL, kOnes = 0x0101010101010101ULL;
  const uint64_t low7 = x & ~kHigh;
  const uint64_t from_a = low7 + kOnes * (0x80 - 'A');     // high bit set from 'A' up
  const uint64_t past_z = low7 + kOnes * (0x80 - 'Z' - 1);  // high bit set past 'Z'
  const uint64_t upper = from_a & ~past_z & ~x & kHigh;
  return x | (upper >> 2);
}

// Copies s lowered (ASCII) into out.
void LowerInto(std::string_view s, char* out) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    w = LowerWord(w);
    std::memcpy(out + i, &w, 8);
  }
  for (; i < s.size(); i++) out[i] = http::LowerASCII(s[i]);
}

}  // namespace

// Keys -> route lists, by open addressing in a table of a power-of-two size at most a
// quarter full.
template <typename Hasher>
class KeyTable {
 public:
  bool empty() const { return keys_.empty(); }

  // The list for key, made when new.
  std::vector<uint32_t>& Add(std::string_view key) {
    const uint64_t h = Hash(key);
    if (const std::vector<uint32_t>* found = Find(h, key)) return lists_[static_cast<size_t>(found - lists_.data())];
    if ((keys_.size() + 1) * 4 > slots_.size()) Grow();
    keys_.emplace_back(key);
    lists_.emplace_back();
    Place(h, static_cast<uint32_t>(keys_.size() - 1));
    return lists_.back();
  }

  static uint64_t Hash(std::string_view key) { return Hasher::Of(key); }

  // The list of key, whose Hash is h; nullptr when there is none.
  const std::vector<uint32_t>* Find(uint64_t h, std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.key == kEmpty) return nullptr;
      if (s.hash != h) continue;
      const std::string& k = keys_[s.key];
      if (k.size() == key.size() && memory::SameBytes(k.data(), key.data(), key.size())) return &lists_[s.key];
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t key = kEmpty;
  };

  void Place(uint64_t h, uint32_t key) {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(h) & mask;
    while (slots_[i].key != kEmpty) i = (i + 1) & mask;
    slots_[i] = {h, key};
  }
  void Grow() {
    slots_.assign(std::max<size_t>(16, slots_.size() * 2), Slot{});
    for (uint32_t k = 0; k < keys_.size(); k++) Place(Hash(keys_[k]), k);
  }

  std::vector<Slot> slots_;
  std::vector<std::string> keys_;
  std::vector<std::vector<uint32_t>> lists_;  // same order as keys_
};

struct RouteIndex::Data {
  std::vector<uint32_t> always;  // routes without a promise
  KeyTable<HostHash> hosts;        // exact hosts
  KeyTable<HostHash> wild_hosts;   // "*.<rest>" names by their rest
  KeyTable<PathHash> paths;        // path prefixes
  std::vector<uint32_t> path_lengths;  // the prefixes' distinct lengths, ascending
};

RouteIndex::RouteIndex(std::unique_ptr<Data> d) : d_(std::move(d)) {}
RouteIndex::~RouteIndex() = default;

std::unique_ptr<const RouteIndex> RouteIndex::Build(const std::vector<Route>& routes) {
  if (routes.size() < kMinIndexed || routes.size() >= (UINT32_MAX >> 1)) return nullptr;
  auto d = std::make_unique<Data>();
  size_t indexed = 0;
  for (uint32_t i = 0; i < routes.size(); i++) {
    RouteKeys k = KeysOf(routes[i]);
    switch (k.kind) {
      case RouteKeys::kNone:
        AddSorted(d->always, i, false);
        break;
      case RouteKeys::kHosts:
        indexed++;
        for (const IndexKey& h : k.keys) {
          if (h.key.starts_with("*.")) {
            AddSorted(d->wild_hosts.Add(std::string_view(h.key).substr(2)), i, false);
          } else {
            AddSorted(d->hosts.Add(h.key), i, h.exact);
          }
        }
        break;
      case RouteKeys::kPaths:
        indexed++;
        for (const IndexKey& p : k.keys) {
          AddSorted(d->paths.Add(p.key), i, p.exact);
          d->path_lengths.push_back(static_cast<uint32_t>(p.key.size()));
        }
        break;
    }
  }
  if (indexed < kMinIndexed) return nullptr;
  std::sort(d->path_lengths.begin(), d->path_lengths.end());
  d->path_lengths.erase(std::unique(d->path_lengths.begin(), d->path_lengths.end()), d->path_lengths.end());
  return std::unique_ptr<const RouteIndex>(new RouteIndex(std::move(d)));
}

RouteIndex::Cursor RouteIndex::Start(const http::Request& r) const {
  Cursor c;
  auto add = [&c](const std::vector<uint32_t>* list) {
    if (list == nullptr || list->empty()) return;
    if (c.n_ == Cursor::kMaxLists) {
      c.all_ = true;
      return;
    }
    c.lists_[c.n_++] = list;
  };
  add(&d_->always);

  if (!d_->hosts.empty() || !d_->wild_hosts.empty()) {
    // A host without a colon or a closing bracket is its own name (RequestHostname).
    std::string_view host = r.host;
    if (host.empty() || host.back() == ']' || host.front() == '[' ||
        std::memchr(host.data(), ':', host.size()) != nullptr) {
      host = RequestHostname(host);
    }
    char buf[256];
    std::string heap;
    char* lower = buf;
    if (host.size() > sizeof(buf)) {
      heap.resize(host.size());
      lower = heap.data();
    }
    LowerInto(host, lower);
    const std::string_view name(lower, host.size());
    add(d_->hosts.Find(HostHash::Of(name), name));
    if (!d_->wild_hosts.empty()) {
      if (const void* dot = std::memchr(name.data(), '.', name.size())) {
        const std::string_view rest = name.substr(static_cast<size_t>(static_cast<const char*>(dot) - name.data()) + 1);
        add(d_->wild_hosts.Find(HostHash::Of(rest), rest));
      }
    }
  }

  if (!d_->paths.empty()) {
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
    // Each prefix length the table holds is looked up once, hashed as the path is read.
    const std::vector<uint32_t>& lengths = d_->path_lengths;
    size_t next = 0;
    uint64_t h = kHashSeed;
    if (lengths[0] == 0) {
      add(d_->paths.Find(Finish(h), std::string_view()));
      next++;
    }
    for (size_t i = 0; i < path.size() && next < lengths.size(); i++) {
      h = HashStep(h, static_cast<unsigned char>(path[i]));
      if (i + 1 == lengths[next]) {
        add(d_->paths.Find(Finish(h), path.substr(0, i + 1)));
        next++;
      }
    }
  }
  return c;
}

size_t RouteIndex::Cursor::Next(size_t from, bool& proven) const {
  proven = false;
  if (all_) return from;
  if (from >= (UINT32_MAX >> 1)) return SIZE_MAX;  // past every indexed route
  const uint32_t key = static_cast<uint32_t>(from << 1);
  uint32_t best = UINT32_MAX;
  for (int i = 0; i < n_; i++) {
    const std::vector<uint32_t>& list = *lists_[i];
    auto it = std::lower_bound(list.begin(), list.end(), key);
    if (it == list.end()) continue;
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
