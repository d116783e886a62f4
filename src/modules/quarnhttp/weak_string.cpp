/*
 * Holds configuration text that may have been written as a JSON string, number or boolean, and
 * converts it on demand. Decoding stores the text, while encoding and the getters parse it again,
 * so a value such as "{http.vars.s}" can sit unchanged where a number is usual.
 */
#include "modules/quarnhttp/weak_string.h"

#include <charconv>

#include "platform/json/json.h"

namespace quarnhttp {

bool ParseDecimalInt(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // from_chars takes a '-' itself; a '+' may not be followed by another sign.
  if (digits.empty() || (digits.data() != s.data() && digits[0] == '-')) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // Leftover characters such as the "a" in "12a" fail, as does overflow; out then keeps its old
  // value.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  out = v;
  return true;
}

Error WeakString::UnmarshalJSON(std::string_view raw) {
  if (raw.empty()) return errors::New("unexpected end of JSON input");
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string s;
    // Decoding into a local keeps s_ unchanged when the string is malformed, as in "a"b".
    if (Error err = json::Unmarshal(raw, s)) return err;
    s_ = std::move(s);
    return {};
  }
  if (raw == "null") return {};
  s_.assign(raw);
  return {};
}

Error WeakString::MarshalJSON(std::string& out) const {
  if (s_ == "true" || s_ == "false") {
    out += s_;
    return {};
  }
  if (int64_t v; ParseDecimalInt(s_, v)) {
    out += std::to_string(v);
    return {};
  }
  json::AppendString(out, s_);
  return {};
}

int64_t WeakString::Int() const {
  int64_t v = 0;
  return ParseDecimalInt(s_, v) ? v : 0;
}

double WeakString::Float64() const {
  std::string_view s = s_;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || (s.data() != s_.data() && s[0] == '-')) return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // A range error such as "1e400" gives 0, not infinity.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

bool WeakString::Bool() const { return s_ == "true"; }

}  // namespace quarnhttp
