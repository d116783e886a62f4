#include <algorithm>
#include <charconv>
#include <cmath>

#include "modules/quarnhttp/encode/encoding.h"

namespace encode {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

struct Preference {
  std::string encoding;
  double q = 1;
  int prefer_order = -1;
};

// The quality a parameter list gives: 1 unless a "q=" parameter parses as a number
// from 0 to 1. Every parameter is looked at, so "gzip;level=1;q=0" declines gzip.
double Quality(std::string_view params) {
  double q = 1;
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = TrimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view num = p.substr(2);
    float f = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), f);
    if (ec != std::errc() || end != num.data() + num.size()) continue;
    double v = static_cast<double>(f);
    if (std::isnan(v) || v < 0 || v > 1) continue;
    q = v;
  }
  return q;
}

}  // namespace

std::vector<std::string> AcceptedEncodings(const http::Request& r, const std::vector<std::string>& prefer) {
  std::vector<std::string> out;
  AcceptedEncodingsInto(r, prefer, out);
  return out;
}

void AcceptedEncodingsInto(const http::Request& r, const std::vector<std::string>& prefer,
                           std::vector<std::string>& out) {
  out.clear();
  const http::Header& h = r.header;
  // One look over the fields: the Accept-Encoding lines, and a WebSocket key.
  const http::Header::Field* only = nullptr;  // the one Accept-Encoding line with values
  size_t lines = 0, with_values = 0;
  bool websocket = false, key_seen = false;
  for (size_t i = 0; i < h.Size(); i++) {
    const http::Header::Field& f = h.At(i);
    if (f.key.size() == 15 && f.key == "Accept-Encoding") {
      lines++;
      if (!f.no_values) {
        with_values++;
        only = &f;
      }
    } else if (!key_seen && f.key.size() == 17 && f.key == "Sec-Websocket-Key") {
      key_seen = true;
      websocket = !f.no_values && !f.value.empty();
    }
  }
  if (lines == 0) return;
  // The common single coding without parameters or list ("gzip"): as the list below
  // would give it.
  if (with_values == 1 && !only->value.empty() && only->value.find_first_of(",; \t\n\r\v\f") == std::string::npos) {
    std::string& name = out.emplace_back(only->value);
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (websocket && name != "identity") out.clear();
    return;
  }

  // Per thread and kept: the members' names stay in their strings' own storage.
  thread_local std::vector<Preference> prefs;
  prefs.clear();
  for (size_t i = 0; i < h.Size(); i++) {
    const http::Header::Field& f = h.At(i);
    if (f.no_values || f.key != "Accept-Encoding") continue;
    std::string_view rest = f.value;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view member = rest.substr(0, comma);
      size_t semi = member.find(';');
      std::string_view name = TrimSpace(member.substr(0, semi));
      if (!name.empty()) {
        double q = semi == std::string_view::npos ? 1.0 : Quality(member.substr(semi + 1));
        if (q >= 0.00001) {
          Preference& p = prefs.emplace_back();
          p.encoding.assign(name);
          for (char& c : p.encoding) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
          if (!websocket || p.encoding == "identity") {
            p.q = q;
            p.prefer_order = -1;
            for (size_t i = 0; i < prefer.size(); i++) {
              if (prefer[i] == p.encoding) {
                p.prefer_order = static_cast<int>(prefer.size() - i);
                break;
              }
            }
          } else {
            prefs.pop_back();
          }
        }
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  auto before = [](const Preference& a, const Preference& b) {
    if (std::abs(a.q - b.q) < 0.00001) return a.prefer_order > b.prefer_order;
    return a.q > b.q;
  };
  if (prefs.size() <= 8) {
    // The usual few members: an insertion sort (stable too) allocates nothing.
    for (size_t i = 1; i < prefs.size(); i++) {
      for (size_t j = i; j > 0 && before(prefs[j], prefs[j - 1]); j--) std::swap(prefs[j], prefs[j - 1]);
    }
  } else {
    std::stable_sort(prefs.begin(), prefs.end(), before);
  }
  // Assigned, not moved: both keep their storage for the next request.
  out.resize(prefs.size());
  for (size_t i = 0; i < prefs.size(); i++) out[i].assign(prefs[i].encoding);
}

}  // namespace encode
