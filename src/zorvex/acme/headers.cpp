// The response headers the protocol reads: Link, Content-Type, Retry-After.

#include <algorithm>
#include <regex>

#include "platform/errors/errorf.h"
#include "zorvex/acme/client.h"

namespace zorvex::acme {

std::vector<std::string> ExtractLinks(const Response* resp, std::string_view rel) {
  std::vector<std::string> out;
  if (resp == nullptr) return out;
  // Both groups match as little as possible, so two links in one value stay apart. The rel
  // parameter must come first after the semicolon and be quoted.
  static const std::regex re(R"re(<(.+?)>;\s*rel="(.+?)")re");
  for (const std::string& v : resp->header.Values("Link")) {
    for (auto it = std::sregex_iterator(v.begin(), v.end(), re); it != std::sregex_iterator(); ++it) {
      if ((*it)[2].str() != rel) continue;
      if (out.size() >= kMaxLinks) return out;
      out.push_back((*it)[1].str());
    }
  }
  return out;
}

std::string ParseMediaType(const Response* resp) {
  if (resp == nullptr) return {};
  std::string_view v = resp->header.Get("Content-Type");
  // Without a semicolon find gives npos, and substr then keeps the whole value.
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

Result<timeutil::Time> RetryAfterTime(const Response* resp, const timeutil::Time& now) {
  // The zero time means that no wait was asked for, which RetryAfter turns into its fallback. A
  // date is returned here as it stands; bounding it is left to RetryAfter.
  if (resp == nullptr) return timeutil::Time();
  std::string_view v = resp->header.Get("Retry-After");
  if (v.empty()) return timeutil::Time();
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything beyond the clamp is the clamp: a huge count must not overflow.
    const int64_t max_sec = kMaxRetryAfter.ns / 1000000000LL;
    int64_t n = 0;
    for (char c : v) {
      // Checking after each digit keeps n at or below max_sec before the next multiplication.
      // "120" runs through 1, 12 and 120.
      n = n * 10 + (c - '0');
      if (n > max_sec) {
        n = max_sec;
        break;
      }
    }
    return now.Add(timeutil::Second * n);
  }
  auto t = timeutil::Parse(timeutil::HTTPDate, v);
  if (!t.ok()) return t.error();
  return *t;
}

Result<timeutil::Duration> RetryAfter(const Response* resp, timeutil::Duration fallback,
                                      const timeutil::Time& now) {
  auto t = RetryAfterTime(resp, now);
  if (!t.ok()) return Errorf("response had invalid Retry-After header: %v", t.error());
  // A header of "0" gives now itself and thus a wait of zero, not the fallback.
  if (t->IsZero()) return fallback;
  timeutil::Duration d = t->Sub(now);
  // A date in the past asks for no wait, not a negative one; a far one is bounded.
  return std::clamp(d, timeutil::Duration(0), kMaxRetryAfter);
}

}  // namespace zorvex::acme
