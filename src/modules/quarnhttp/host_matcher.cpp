#include "modules/quarnhttp/host_matcher.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/server.h"
#include "platform/errors/errorf.h"
#include "platform/http/token.h"
#include "platform/text/punycode.h"

namespace quarnhttp {

namespace {

// Label by label; "*" stands for exactly one label; other labels compare without
// regard to letter case.
bool WildcardHostMatch(std::string_view pattern, std::string_view host) {
  for (;;) {
    size_t pd = pattern.find('.'), hd = host.find('.');
    if ((pd == std::string_view::npos) != (hd == std::string_view::npos)) return false;
    std::string_view pl = pattern.substr(0, pd), hl = host.substr(0, hd);
    if (pl != "*" && !http::EqualFold(pl, hl)) return false;
    if (pd == std::string_view::npos) return true;
    pattern.remove_prefix(pd + 1);
    host.remove_prefix(hd + 1);
  }
}

bool HostPatternMatch(std::string_view pattern, std::string_view host) {
  if (pattern.find('*') != std::string_view::npos) return WildcardHostMatch(pattern, host);
  return http::EqualFold(pattern, host);
}

}  // namespace

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t kLowBits = 0x7f7f7f7f7f7f7f7fULL;
constexpr uint64_t kOnes = 0x0101010101010101ULL;

// The high bit of each byte of w that equals c.
inline uint64_t BytesEqual(uint64_t w, unsigned char c) {
  const uint64_t t = w ^ (kOnes * c);
  return ~(((t & kLowBits) + kLowBits) | t) & kHighBits;
}

// The usual forms of a Host value in one pass: "name" (no colon: HostPart keeps it
// whole) and "name:port" (one colon, no brackets: split). false for anything else.
bool SplitPlainHost(std::string_view v, std::string_view& out) {
  const char* p = v.data();
  const size_t n = v.size();
  size_t colon = std::string_view::npos;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((BytesEqual(w, '[') | BytesEqual(w, ']')) != 0) return false;
    if (const uint64_t c = BytesEqual(w, ':')) {
      if (colon != std::string_view::npos || (c & (c - 1)) != 0) return false;
      colon = i + static_cast<size_t>(__builtin_ctzll(c)) / 8;
    }
  }
  if (i < n && n >= 8) {
    // The last bytes as the end of one word, the bytes seen already masked off.
    uint64_t w;
    std::memcpy(&w, p + n - 8, 8);
    const uint64_t unseen = ~uint64_t{0} << (8 * (8 - (n - i)));
    if (((BytesEqual(w, '[') | BytesEqual(w, ']')) & unseen) != 0) return false;
    if (const uint64_t c = BytesEqual(w, ':') & unseen) {
      if (colon != std::string_view::npos || (c & (c - 1)) != 0) return false;
      colon = n - 8 + static_cast<size_t>(__builtin_ctzll(c)) / 8;
    }
    i = n;
  }
  for (; i < n; i++) {
    if (p[i] == '[' || p[i] == ']') return false;
    if (p[i] == ':') {
      if (colon != std::string_view::npos) return false;
      colon = i;
    }
  }
  out = colon == std::string_view::npos ? v : v.substr(0, colon);
  return true;
}

}  // namespace

std::string_view RequestHostname(std::string_view host_value) {
  if (std::string_view plain; SplitPlainHost(host_value, plain)) return plain;
  std::string_view h = HostPart(host_value);
  if (h.size() == host_value.size()) {
    if (!h.empty() && h.front() == '[') h.remove_prefix(1);
    if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  }
  return h;
}

Error MatchHost::UnmarshalJSON(std::string_view raw) { return json::Unmarshal(raw, Hosts); }
Error MatchHost::MarshalJSON(std::string& out) const { return json::Marshal(Hosts, out); }

quarn::ModuleInfo MatchHost::QuarnModule() const {
  return {"http.matchers.host", [] { return std::make_shared<MatchHost>(); }};
}

uint8_t MatchHost::NameForm(std::string_view name) {
  uint8_t form = 0;
  if (name.find('{') != std::string_view::npos) form |= kPlaceholderName;
  if (name.find('*') != std::string_view::npos) form |= kWildcardName;
  if (form == 0 && name.find_first_of(":[]") == std::string_view::npos) form |= kPlainName;
  return form;
}

namespace {

// Whether RequestHostname(v) equals name without regard to letter case, for a name
// without ":" or brackets and a Host value v that does not begin with "[": the request's
// host is then a beginning of v (all of it, the part before its one colon, or all but
// a last "]"), so that only the bytes after the name's length need a look.
bool ExactNameMatch(std::string_view v, std::string_view name) {
  const size_t n = name.size();
  if (v.size() < n || !http::EqualFold(v.substr(0, n), name)) return false;
  if (v.size() == n) return true;
  if (v[n] == ']') return v.size() == n + 1;  // "name]": the last bracket is dropped
  if (v[n] != ':') return false;
  // "name:port" splits when the port holds no colon and no bracket.
  for (size_t i = n + 1; i < v.size(); i++) {
    if (v[i] == ':' || v[i] == '[' || v[i] == ']') return false;
  }
  return true;
}

}  // namespace

bool MatchHost::Fuzzy(std::string_view pattern) { return pattern.find_first_of("{*") != std::string_view::npos; }

Error MatchHost::Provision(quarn::Context) {
  std::unordered_map<std::string, size_t> seen;
  seen.reserve(Hosts.size());
  for (size_t i = 0; i < Hosts.size(); i++) {
    auto ascii = text::HostToASCII(Hosts[i]);
    if (!ascii.ok()) return Errorf("converting hostname '%s' to ASCII: %w", Hosts[i], ascii.error());
    std::string lower = *ascii;
    http::LowerASCIIInPlace(lower);
    auto [it, fresh] = seen.emplace(lower, i);
    if (!fresh) {
      return Errorf("host at index %d is repeated at index %d: %s", static_cast<int64_t>(it->second),
                    static_cast<int64_t>(i), Hosts[i]);
    }
    Hosts[i] = Fuzzy(*ascii) ? std::move(*ascii) : std::move(lower);
  }
  fuzzy_count_ = 0;
  placeholders_ = std::any_of(Hosts.begin(), Hosts.end(),
                              [](const std::string& h) { return h.find('{') != std::string::npos; });
  if (Large()) {
    std::sort(Hosts.begin(), Hosts.end(), [](const std::string& a, const std::string& b) {
      const bool fa = Fuzzy(a), fb = Fuzzy(b);
      if (fa != fb) return fa;
      return a < b;
    });
    fuzzy_count_ = static_cast<size_t>(
        std::find_if(Hosts.begin(), Hosts.end(), [](const std::string& h) { return !Fuzzy(h); }) - Hosts.begin());
  }
  forms_.resize(Hosts.size());
  for (size_t i = 0; i < Hosts.size(); i++) forms_[i] = NameForm(Hosts[i]);
  provisioned_ = true;
  return {};
}

bool MatchHost::MatchHostValue(std::string_view host_value, const quarn::Replacer* repl) const {
  // The forms of the names as provisioning found them (a matcher used unprovisioned, or
  // whose list changed since, looks at each name).
  const bool known = provisioned_ && forms_.size() == Hosts.size();
  const bool plain_done = known && !Large() && (host_value.empty() || host_value.front() != '[');
  if (plain_done) {
    // Plain names are compared with the Host value as it is; the host is split from its
    // port only when another name needs it.
    bool others = false;
    for (size_t i = 0; i < Hosts.size(); i++) {
      if ((forms_[i] & kPlainName) == 0) {
        others = true;
      } else if (ExactNameMatch(host_value, Hosts[i])) {
        return true;
      }
    }
    if (!others) return false;
  }
  std::string_view host = RequestHostname(host_value);
  size_t walk = Hosts.size();
  if (Large()) {
    // Exact names are lower case and sorted after the fuzzy ones.
    char stack[256];
    std::string heap;
    std::string_view lower;
    if (host.size() <= sizeof(stack)) {
      for (size_t i = 0; i < host.size(); i++) stack[i] = http::LowerASCII(host[i]);
      lower = std::string_view(stack, host.size());
    } else {
      heap.assign(host);
      http::LowerASCIIInPlace(heap);
      lower = heap;
    }
    auto it = std::lower_bound(Hosts.begin() + static_cast<ptrdiff_t>(fuzzy_count_), Hosts.end(), lower,
                               [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    if (it != Hosts.end() && *it == lower) return true;
    walk = fuzzy_count_;
  }
  std::string buf;
  for (size_t i = 0; i < walk; i++) {
    std::string_view pattern = Hosts[i];
    const uint8_t form = known ? forms_[i] : NameForm(pattern);
    if (plain_done && (form & kPlainName) != 0) continue;
    if ((form & kPlaceholderName) != 0) {
      if (repl == nullptr) continue;
      pattern = repl->ReplaceAll(pattern, "", buf);
      if (HostPatternMatch(pattern, host)) return true;
      continue;
    }
    if ((form & kWildcardName) != 0 ? WildcardHostMatch(pattern, host) : http::EqualFold(pattern, host)) return true;
  }
  return false;
}

Result<bool> MatchHost::MatchWithError(http::Request& r) {
  // Only placeholders need the request's replacer (made on first use).
  return MatchHostValue(r.host, placeholders_ ? &GetReplacer(r) : nullptr);
}

bool MatchHost::Match(http::Request& r) {
  auto res = MatchWithError(r);
  return res.ok() && *res;
}

bool MatchHost::IndexHosts(std::vector<IndexKey>& out) const {
  // Provisioning lower-cased every exact name; a matcher built without it promises nothing.
  if (!provisioned_) return false;
  const size_t before = out.size();
  for (const std::string& h : Hosts) {
    if (!Fuzzy(h)) {
      // A request host equal to the name, lower-cased, is equal to it in any case.
      out.push_back({h, true});
      continue;
    }
    // A wildcard first label over fixed labels: the index finds it by the rest.
    std::string_view rest = std::string_view(h).substr(std::min<size_t>(2, h.size()));
    if (!h.starts_with("*.") || rest.empty() || Fuzzy(rest)) {
      out.resize(before);
      return false;
    }
    std::string lower(h);
    http::LowerASCIIInPlace(lower);
    out.push_back({std::move(lower), false});
  }
  return true;
}

Error MatchHost::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  while (d.Next()) {
    for (std::string& h : d.RemainingArgs()) Hosts.push_back(std::move(h));
    if (d.NextBlock(0)) return d.Err("malformed host matcher: blocks are not supported");
  }
  return {};
}

}  // namespace quarnhttp
