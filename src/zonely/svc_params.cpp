#include "zonely/svc_params.h"

#include "platform/errors/errorf.h"

namespace zonely {

namespace {

// White space between parameters, the same that is trimmed around the text, so
// that no key or value can begin or end with what trimming would take away.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Zone-file specials that a value may not carry even escaped.
constexpr bool IsIllegalInValue(char c) { return c == '(' || c == ')' || c == ';'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

void LowerInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

// Unescapes one raw value and splits it at the commas that were not escaped.
Result<std::vector<std::string>> UnescapeValues(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (IsIllegalInValue(raw[i])) {
      return Errorf("illegal character in value %q at position %d: %s", raw, i, std::string_view(&raw[i], 1));
    }
  }
  std::vector<std::string> values;
  std::string cur;
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c == ',') {
      values.push_back(std::move(cur));
      cur.clear();
      ++i;
      continue;
    }
    if (c != '\\') {
      cur += c;
      ++i;
      continue;
    }
    if (i + 1 == raw.size()) break;  // a lone backslash at the end says nothing
    const char next = raw[i + 1];
    if (!IsDigit(next)) {
      cur += next;  // "\," "\"" "\\": the character itself
      i += 2;
      continue;
    }
    if (raw.size() - (i + 1) < 3) {
      return Errorf("value ends with incomplete escape sequence: %s", raw.substr(i + 1));
    }
    const std::string_view digits = raw.substr(i + 1, 3);
    if (!IsDigit(digits[1]) || !IsDigit(digits[2])) {
      return Errorf("invalid decimal escape sequence: %s", digits);
    }
    const int octet = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    if (octet > 255) return Errorf("invalid decimal octet in escape sequence: %s (%d)", digits, octet);
    cur += static_cast<char>(octet);
    i += 4;
  }
  values.push_back(std::move(cur));
  return values;
}

void AppendEscaped(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case ',': out += "\\,"; break;
      case '\\': out += "\\\\"; break;
      case '(': out += "\\040"; break;
      case ')': out += "\\041"; break;
      case ';': out += "\\059"; break;
      default: out += c;
    }
  }
}

}  // namespace

std::string SvcParams::String() const {
  std::string out;
  for (const auto& [key, values] : *this) {
    if (!out.empty()) out += ' ';
    out += key;
    // One empty value reads back as a flag; "k=," is two empty values.
    bool has_value = values.size() > 1, quote = false;
    for (const std::string& v : values) {
      has_value = has_value || !v.empty();
      for (char c : v) quote = quote || c == '"' || IsSpace(c);
    }
    if (!has_value) continue;
    out += '=';
    if (quote) out += '"';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      AppendEscaped(out, values[i]);
    }
    if (quote) out += '"';
  }
  return out;
}

Result<SvcParams> ParseSvcParams(std::string_view text) {
  const std::string_view in = TrimSpace(text);
  if (in.size() > kMaxSvcParamsLen) return Errorf("input too long: %d", in.size());
  SvcParams params;
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    while (i < n && !IsSpace(in[i]) && in[i] != '=') ++i;
    if (i == n || IsSpace(in[i])) {
      // A flag, kept as written; runs of white space separate like one.
      if (i > start) params.insert_or_assign(std::string(in.substr(start, i - start)), std::vector<std::string>{});
      ++i;
      continue;
    }
    if (i == start) return Errorf("missing key before '=' at position %d", i);
    std::string key(in.substr(start, i - start));
    LowerInPlace(key);
    ++i;  // past '='
    std::string_view raw;
    if (i < n && in[i] == '"') {
      const std::size_t begin = ++i;
      while (i < n && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
      if (i >= n) return Errorf("missing closing DQUOTE in value of %q", key);
      raw = in.substr(begin, i - begin);
      ++i;  // past the closing quote
      if (i < n && !IsSpace(in[i])) return Errorf("missing white space after DQUOTE at position %d", i - 1);
    } else {
      const std::size_t begin = i;
      while (i < n && !IsSpace(in[i])) {
        if (in[i] == '"') return Errorf("illegal DQUOTE at position %d", i);
        i += in[i] == '\\' ? 2 : 1;
      }
      if (i > n) i = n;  // a value ending in a backslash
      raw = in.substr(begin, i - begin);
    }
    ++i;  // past the separating white space
    if (raw.empty()) continue;
    auto values = UnescapeValues(raw);
    if (!values.ok()) return values.error();
    if (values->size() == 1 && values->front().empty()) continue;  // as empty as "key="
    params.insert_or_assign(std::move(key), std::move(*values));
  }
  return params;
}

}  // namespace zonely
