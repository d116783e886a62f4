// The canonical encoder's text rules: string escapes, numbers, compaction, indentation.

#include <charconv>
#include <cmath>

#include "platform/errors/errorf.h"
#include "platform/json/json.h"
#include "platform/text/format.h"

namespace json {

namespace {

// Turns values and ready-made JSON into the encoder's output, appending to a string the caller
// owns. Compact and Indent validate their whole input first, and their simple byte scans depend on
// that. Text produced elsewhere enters through Encoder::Raw or FinishMarshalJSON, both of which go
// through Compact, while EncodeValueGeneric walks a Value tree and relies on AppendString and
// AppendFloat for its leaves.
constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends the inside of a string literal (no quotes).
void AppendStringBody(std::string& out, std::string_view s, bool escape_html) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' && !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
      }
      ++i;
      start = i;
      continue;
    }
    char32_t r = 0;
    std::size_t n = text::DecodeRune(s, i, r);
    // A zero length means that nothing could be decoded at i. Only one byte is replaced before
    // decoding resumes, so two such bytes in a row give two escapes.
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // This applies whatever escape_html says, whereas Compact escapes these two characters only
    // when the flag is set.
    if (r == 0x2028 || r == 0x2029) {
      // Valid JSON but not valid JavaScript source.
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  AppendStringBody(out, s, escape_html);
  out += '"';
}

Error AppendFloat(std::string& out, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) {
    return Errorf("json: unsupported value: %s", text::FormatFloat(v));
  }
  double abs = std::fabs(v);
  bool exp_form = false;
  // Zero has to be kept out of the range test: it lies below 1e-6 and would otherwise be written
  // with an exponent.
  if (abs != 0) {
    if (bits == 32) {
      auto f = static_cast<float>(abs);
      exp_form = f < 1e-6f || f >= 1e21f;
    } else {
      exp_form = abs < 1e-6 || abs >= 1e21;
    }
  }
  // The thresholds keep fixed notation short, at most 21 digits before the point, so 64 bytes are
  // enough. Moving them could need a larger buffer, as 1e300 in fixed form takes 301 characters.
  char buf[64];
  std::to_chars_result r;
  auto fmt = exp_form ? std::chars_format::scientific : std::chars_format::fixed;
  if (bits == 32) {
    // Converting as a float yields the shortest digits that identify the float: 0.1f gives 0.1,
    // where its double value would give 0.10000000149011612.
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  }
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // std::to_chars writes at least two exponent digits. Only negative exponents can have a leading
  // zero here, since positive ones start at 21.
  if (exp_form && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // e-07 -> e-7
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return {};
}

// Validation comes before the first append, so a syntax error leaves out as it was. src must not
// view out's own storage, because growing out can move it.
Error Compact(std::string& out, std::string_view src, bool escape_html) {
  std::size_t begin;
  QUARN_RETURN_IF_ERROR(detail::Validate(src, true, begin));
  out.reserve(out.size() + src.size());
  for (std::size_t i = 0; i < src.size();) {
    char c = src[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    // Copy the string literal, escaping what the encoder would.
    std::size_t j = i + 1;
    while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
    // The scan for j steps two bytes at each backslash, so an escaped quote does not end the
    // literal: in "a\"b" starting at i = 0, j stops at 5 and the body is the four bytes between
    // the quotes.
    std::string_view body = src.substr(i + 1, j - i - 1);
    out += '"';
    std::size_t start = 0;
    for (std::size_t k = 0; k < body.size(); ++k) {
      char b = body[k];
      // Escapes already in the source are kept as written; skipping the byte after the backslash
      // leaves both in the pending run.
      if (b == '\\') {
        ++k;
        continue;
      }
      if (escape_html && (b == '<' || b == '>' || b == '&')) {
        out.append(body.data() + start, k - start);
        out += "\\u00";
        out += kHex[static_cast<unsigned char>(b) >> 4];
        out += kHex[b & 0xf];
        start = k + 1;
      } else if (escape_html && static_cast<unsigned char>(b) == 0xe2 && k + 2 < body.size() &&
                 static_cast<unsigned char>(body[k + 1]) == 0x80 &&
                 (static_cast<unsigned char>(body[k + 2]) & 0xfe) == 0xa8) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so masking the lowest bit matches
        // both and the last byte picks the escape.
        out.append(body.data() + start, k - start);
        out += (static_cast<unsigned char>(body[k + 2]) == 0xa8) ? "\\u2028" : "\\u2029";
        k += 2;
        start = k + 1;
      }
    }
    out.append(body.data() + start, body.size() - start);
    out += '"';
    i = j + 1;
  }
  return {};
}

// String literals are copied verbatim, so any HTML escaping must have been done already, as
// Marshal does by encoding first. The prefix follows each line break but is not put before the
// first line.
Error Indent(std::string& out, std::string_view src, std::string_view prefix, std::string_view indent) {
  std::size_t begin;
  QUARN_RETURN_IF_ERROR(detail::Validate(src, true, begin));
  int depth = 0;
  bool need_indent = false;  // after an opening bracket, before knowing if it is empty
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int k = 0; k < depth; ++k) out += indent;
  };
  for (std::size_t i = 0; i < src.size();) {
    char c = src[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    // The line break after an opening bracket waits until something other than a closing bracket
    // follows. For [[]] the second "[" triggers the break for the first and then sets the flag
    // again for itself.
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
      out.append(src.data() + i, j + 1 - i);
      i = j + 1;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        need_indent = true;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: "{}" / "[]"
        } else {
          // Depth drops before the break so that the closing bracket lines up with the line that
          // opened it.
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
    ++i;
  }
  return {};
}

namespace detail {

Error Encoder::Raw(std::string_view raw) { return Compact(out, raw, escape_html); }

// A failure reported by the method wins and produced is then ignored; otherwise Compact checks the
// text, so malformed output becomes an error instead of reaching e.out.
Error FinishMarshalJSON(Encoder& e, std::string_view type_name, const Error& err, std::string_view produced) {
  if (err) return Errorf("json: error calling MarshalJSON for type %s: %v", type_name, err);
  Error ce = Compact(e.out, produced, e.escape_html);
  if (ce) return Errorf("json: error calling MarshalJSON for type %s: %v", type_name, ce);
  return {};
}

// Recurses once per nesting level, so stack use follows the depth of the tree. An error partway
// leaves the text written so far in e.out; Marshal cuts its output back to the starting length.
Error EncodeValueGeneric(Encoder& e, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: e.out += "null"; return {};
    case Value::Kind::Bool: e.out += v.AsBool() ? "true" : "false"; return {};
    case Value::Kind::Number: {
      const Number& n = v.AsNumber();
      // Integers keep every digit; other numbers take the encoder's float form.
      if (n.IsInteger()) {
        e.out += n.literal;
        return {};
      }
      // The original spelling is lost here: 1.50 comes out as 1.5.
      return AppendFloat(e.out, n.Float64());
    }
    case Value::Kind::String: e.String(v.AsString()); return {};
    case Value::Kind::Array: {
      e.out += '[';
      bool first = true;
      for (const Value& x : v.AsArray()) {
        if (!first) e.out += ',';
        first = false;
        QUARN_RETURN_IF_ERROR(EncodeValueGeneric(e, x));
      }
      e.out += ']';
      return {};
    }
    case Value::Kind::Object: {
      e.out += '{';
      bool first = true;
      for (const auto& [k, x] : v.AsObject()) {
        if (!first) e.out += ',';
        first = false;
        e.String(k);
        e.out += ':';
        QUARN_RETURN_IF_ERROR(EncodeValueGeneric(e, x));
      }
      e.out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace detail
}  // namespace json
