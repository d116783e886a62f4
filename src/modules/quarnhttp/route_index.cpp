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

// Keys hash eight bytes at a time. The bytes are read from a buffer with room for a
// whole word past the key's end (what a word beyond it holds is masked off), so that a
// request's lowered host or path and any of its prefixes hash in place. Finish mixes
// the high bits into the low ones a table indexes by.
constexpr size_t kPad = 8;

inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline uint64_t Finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

constexpr uint64_t kHashSeed = 14695981039346656037ULL;
constexpr uint64_t kHashMul = 0x9e3779b97f4a7c15ULL;

// The hash of p[0..n); p must be readable up to n rounded up to a multiple of eight.
inline uint64_t PaddedHash(const char* p, size_t n) {
  uint64_t h = kHashSeed ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    h = (h ^ LoadWord(p + i)) * kHashMul;
    h ^= h >> 32;
  }
  if (i < n) h = (h ^ (LoadWord(p + i) & (~uint64_t{0} >> (8 * (8 - (n - i)))))) * kHashMul;
  return Finish(h);
}

uint64_t KeyHash(std::string_view key) {
  std::string padded(key);
  padded.append(kPad, '\0');
  return PaddedHash(padded.data(), key.size());
}

// The eight bytes of x with the ASCII capitals lowered.
inline uint64_t LowerWord(uint64_t x) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL, kOnes = 0x0101010101010101ULL;
  const uint64_t low7 = x & ~kHigh;
  const uint64_t from_a = low7 + kOnes * (0x80 - 'A');     // high bit set from 'A' up
  const uint64_t past_z = low7 + kOnes * (0x80 - 'Z' - 1);  // high bit set past 'Z'
  const uint64_t upper = from_a & ~past_z & ~x & kHigh;
  return x | (upper >> 2);
}

// The common Host value in one pass: host lowered (ASCII) into out, which has kPad
// bytes to spare, and hash set to the PaddedHash of the result. false (out and hash
// unspecified) when host is empty, holds a colon, begins with "[" or ends with "]":
// its name is then RequestHostname's.
bool LowerPlainHost(std::string_view host, char* out, uint64_t& hash) {
  const char* p = host.data();
  const size_t n = host.size();
  if (n == 0 || host.front() == '[' || host.back() == ']') return false;
  // The high bit of each byte that is a colon, gathered for one test at the end.
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t colons = 0;
  auto gather = [&colons](uint64_t w) {
    const uint64_t x = w ^ (kOnes * ':');
    colons |= (x - kOnes) & ~x;
  };
  uint64_t h = kHashSeed ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = LoadWord(p + i);
    gather(w);
    const uint64_t lw = LowerWord(w);
    std::memcpy(out + i, &lw, 8);
    h = (h ^ lw) * kHashMul;
    h ^= h >> 32;
  }
  if (i < n) {
    // The last bytes in the low end of a word, zeros above them (no colon, and what
    // the padded hash reads).
    uint64_t w = 0;
    if (n >= 8) {
      w = LoadWord(p + n - 8) >> (8 * (8 - (n - i)));
    } else {
      for (size_t k = 0; k < n; k++) w |= static_cast<uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
    }
    gather(w);
    const uint64_t lw = LowerWord(w);
    std::memcpy(out + i, &lw, 8);
    h = (h ^ lw) * kHashMul;
  }
  hash = Finish(h);
  return (colons & kHigh) == 0;
}

// Copies s lowered (ASCII) into out.
void LowerInto(std::string_view s, char* out) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w = LowerWord(LoadWord(s.data() + i));
    std::memcpy(out + i, &w, 8);
  }
  for (; i < s.size(); i++) out[i] = http::LowerASCII(s[i]);
}

// Room for a request's lowered host or path with kPad bytes to spare: on the stack for
// the usual lengths, else in the thread's buffer, which keeps its capacity.
class LoweredBuffer {
 public:
  char* Get(size_t n) { return n + kPad <= sizeof(stack_) ? stack_ : Heap(n); }

 private:
  [[gnu::noinline]] static char* Heap(size_t n) {
    thread_local std::string heap;  // Start runs no other code while it holds it
    if (heap.size() < n + kPad) heap.resize(n + kPad);
    return heap.data();
  }

  char stack_[256 + kPad];
};

}  // namespace

// Keys -> route lists, by open addressing in a table of a power-of-two size at most a
// quarter full.
class KeyTable {
 public:
  bool empty() const { return keys_.empty(); }

  // The list for key, made when new.
  std::vector<uint32_t>& Add(std::string_view key) {
    const uint64_t h = KeyHash(key);
    if (const std::vector<uint32_t>* found = Find(h, key)) return lists_[static_cast<size_t>(found - lists_.data())];
    if ((keys_.size() + 1) * 4 > slots_.size()) Grow();
    keys_.emplace_back(key);
    lists_.emplace_back();
    Place(h, static_cast<uint32_t>(keys_.size() - 1));
    return lists_.back();
  }

  // The list of key, whose KeyHash is h; nullptr when there is none.
  [[gnu::always_inline]] const std::vector<uint32_t>* Find(uint64_t h, std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const Slot* slots = slots_.data();
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.key == kEmpty) return nullptr;
      if (s.hash != h || s.size != key.size()) continue;
      if (memory::SameBytes(keys_[s.key].data(), key.data(), key.size())) return &lists_[s.key];
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t key = kEmpty;
    uint32_t size = 0;  // the key's length, compared before its bytes
  };

  void Place(uint64_t h, uint32_t key) {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(h) & mask;
    while (slots_[i].key != kEmpty) i = (i + 1) & mask;
    slots_[i] = {h, key, static_cast<uint32_t>(keys_[key].size())};
  }
  void Grow() {
    slots_.assign(std::max<size_t>(16, slots_.size() * 2), Slot{});
    for (uint32_t k = 0; k < keys_.size(); k++) Place(KeyHash(keys_[k]), k);
  }

  std::vector<Slot> slots_;
  std::vector<std::string> keys_;
  std::vector<std::vector<uint32_t>> lists_;  // same order as keys_
};

// The path prefixes of one length, with the set of the bytes they end in: a request's
// path is looked up at that length only when its byte there is one of them.
struct PrefixLength {
  uint32_t length = 0;
  uint64_t last_bytes[4] = {0, 0, 0, 0};

  void AddLast(unsigned char c) { last_bytes[c >> 6] |= uint64_t{1} << (c & 63); }
  bool HasLast(unsigned char c) const { return ((last_bytes[c >> 6] >> (c & 63)) & 1U) != 0; }
};

struct RouteIndex::Data {
  std::vector<uint32_t> always;  // routes without a promise
  KeyTable hosts;                // exact hosts
  KeyTable wild_hosts;           // "*.<rest>" names by their rest
  KeyTable paths;                // path prefixes
  std::vector<PrefixLength> path_lengths;  // the prefixes' distinct lengths, ascending

  void AddPathLength(std::string_view prefix) {
    auto at = std::lower_bound(path_lengths.begin(), path_lengths.end(), prefix.size(),
                               [](const PrefixLength& l, size_t n) { return l.length < n; });
    if (at == path_lengths.end() || at->length != prefix.size()) {
      at = path_lengths.insert(at, PrefixLength{static_cast<uint32_t>(prefix.size())});
    }
    if (!prefix.empty()) at->AddLast(static_cast<unsigned char>(prefix.back()));
  }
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
          d->AddPathLength(p.key);
        }
        break;
    }
  }
  if (indexed < kMinIndexed) return nullptr;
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
    const uint32_t e = list->front();
    if ((e >> 1) == (c.first_ >> 1)) {
      c.first_ |= e;
    } else if (e < c.first_) {
      c.first_ = e;
    }
  };
  add(&d_->always);

  if (!d_->hosts.empty() || !d_->wild_hosts.empty()) {
    // A host without a colon or a bracket is its own name (RequestHostname).
    std::string_view host = r.host;
    LoweredBuffer buf;
    char* lower = buf.Get(host.size());
    uint64_t hash;
    if (!LowerPlainHost(host, lower, hash)) {
      host = RequestHostname(host);
      lower = buf.Get(host.size());
      LowerInto(host, lower);
      hash = PaddedHash(lower, host.size());
    }
    const std::string_view name(lower, host.size());
    add(d_->hosts.Find(hash, name));
    if (!d_->wild_hosts.empty()) {
      if (const void* dot = std::memchr(name.data(), '.', name.size())) {
        const std::string_view rest = name.substr(static_cast<size_t>(static_cast<const char*>(dot) - name.data()) + 1);
        add(d_->wild_hosts.Find(PaddedHash(rest.data(), rest.size()), rest));
      }
    }
  }

  if (!d_->paths.empty()) {
    // The usual path is lowered in one pass; any other is normalised and cleaned as
    // the path matcher does, then copied where it can be hashed in place.
    const std::string_view raw = r.url.path;
    LoweredBuffer buf;
    char* lower = buf.Get(raw.size());
    std::string_view path(lower, raw.size());
    if (!LowerPlainPath(raw, lower)) {
      thread_local std::string normal;
      LowerNormalizedPath(raw, normal);
      if (!normal.empty() && !IsCleanPath(normal, true)) normal = CleanPath(normal, true);
      lower = buf.Get(normal.size());
      std::memcpy(lower, normal.data(), normal.size());
      path = std::string_view(lower, normal.size());
    }
    for (const PrefixLength& l : d_->path_lengths) {
      if (l.length > path.size()) break;
      if (l.length != 0 && !l.HasLast(static_cast<unsigned char>(path[l.length - 1]))) continue;
      add(d_->paths.Find(PaddedHash(path.data(), l.length), path.substr(0, l.length)));
    }
  }
  return c;
}

}  // namespace quarnhttp
