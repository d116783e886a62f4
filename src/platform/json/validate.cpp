// Syntax checking with Boost.JSON's SAX parser, and error texts in the form the rest of
// the system reports them ("invalid character '}' looking for beginning of value").

#include <boost/json/basic_parser_impl.hpp>
#include <algorithm>
#include <string>

#include "platform/errors/errorf.h"
#include "platform/json/json.h"

namespace json {
namespace detail {

namespace {

namespace bj = boost::json;

// Events are not needed: the typed decoder reads the validated text itself.
struct NullHandler {
  // The largest size_t turns off Boost's own length limits, which leaves nesting depth as the
  // limit set in Validate.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  // Returning true tells the parser to go on; these handlers neither keep anything nor stop the
  // parse.
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t, bj::error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Go's quoteChar.
std::string QuoteChar(unsigned char c) {
  // Inside single quotes the single quote needs a backslash and the double quote does not, the
  // reverse of a double-quoted string, so both are settled before text::Quote is asked.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = text::Quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  // Drops the first and last character of the quoted form and puts single quotes in their place.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Walks the valid prefix data[0:pos) to learn what the scanner expected at pos, and
// returns the context phrase of the message.
std::string ContextAt(std::string_view data, std::size_t pos) {
  // States that differ only in whether a closing bracket may come: after '{' the object may end,
  // after its comma a key must follow. Arrays are split likewise, so a ']' that follows a comma is
  // not taken as the end.
  enum class Expect { Value, KeyOrEnd, Key, Colon, CommaOrEndObj, ValueOrEndArr, CommaOrEndArr, Done };
  std::vector<char> stack;  // '{' or '['
  Expect ex = Expect::Value;
  // The next state depends on the container now on top, so on a closing bracket the stack must be
  // popped before this is called.
  auto after_value = [&] {
    if (stack.empty()) ex = Expect::Done;
    else ex = stack.back() == '{' ? Expect::CommaOrEndObj : Expect::CommaOrEndArr;
  };
  std::size_t i = 0;
  while (i < pos) {
    char c = data[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    switch (ex) {
      case Expect::Value:
      case Expect::ValueOrEndArr:
        if (c == ']' && ex == Expect::ValueOrEndArr) {
          stack.pop_back();
          ++i;
          after_value();
          continue;
        }
        if (c == '{') {
          stack.push_back('{');
          ex = Expect::KeyOrEnd;
          ++i;
          continue;
        }
        if (c == '[') {
          stack.push_back('[');
          ex = Expect::ValueOrEndArr;
          ++i;
          continue;
        }
        if (c == '"') {
          ++i;
          while (i < pos && data[i] != '"') {
            if (data[i] == '\\') {
              ++i;
              if (i < pos && data[i] == 'u') {
                std::size_t k = 0;
                ++i;
                while (k < 4 && i < pos) ++k, ++i;
                if (k < 4) return "in \\u hexadecimal character escape";
                continue;
              }
              if (i >= pos) return "in string escape code";
            }
            ++i;
          }
          // The prefix ended before the closing quote, so the character at pos stands inside the
          // string, for instance a raw control character.
          if (i >= pos) return "in string literal";
          ++i;
          after_value();
          continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::size_t st = i;
          if (c == '-') ++i;
          while (i < pos && data[i] >= '0' && data[i] <= '9') ++i;
          // Only a minus has been seen, as in -x, so a digit was due at pos.
          if (i - st == 1 && c == '-' && i >= pos) return "in numeric literal";
          if (i < pos && data[i] == '.') {
            ++i;
            // The prefix ends right after the point, as in 1.x with pos at 2, where a digit must
            // come.
            if (i >= pos) return "after decimal point in numeric literal";
            while (i < pos && data[i] >= '0' && data[i] <= '9') ++i;
          }
          if (i < pos && (data[i] == 'e' || data[i] == 'E')) {
            ++i;
            if (i < pos && (data[i] == '+' || data[i] == '-')) ++i;
            if (i >= pos) return "in exponent of numeric literal";
            while (i < pos && data[i] >= '0' && data[i] <= '9') ++i;
          }
          // A number has no closing mark, so a bad character behind its digits is judged as what
          // follows the value: [1x with pos at 2 gives "after array element".
          after_value();
          continue;
        }
        if (c == 't' || c == 'f' || c == 'n') {
          std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
          // The letters are counted and not compared. When pos cuts the word short, k is the index
          // of the letter that was due: for trux with pos at 3 that is 'e'.
          std::size_t k = 0;
          while (k < word.size() && i < pos) ++k, ++i;
          if (k < word.size()) {
            return "in literal " + std::string(word) + " (expecting " + QuoteChar(word[k]) + ")";
          }
          after_value();
          continue;
        }
        return "looking for beginning of value";
      case Expect::KeyOrEnd:
      case Expect::Key:
        if (c == '}' && ex == Expect::KeyOrEnd) {
          stack.pop_back();
          ++i;
          after_value();
          continue;
        }
        if (c == '"') {
          ++i;
          while (i < pos && data[i] != '"') {
            if (data[i] == '\\') {
              ++i;
              if (i >= pos) return "in string escape code";
            }
            ++i;
          }
          if (i >= pos) return "in string literal";
          ++i;
          ex = Expect::Colon;
          continue;
        }
        return "looking for beginning of object key string";
      case Expect::Colon:
        if (c == ':') {
          ++i;
          // Sets Value and not ValueOrEndArr, because a colon must be followed by a value.
          ex = Expect::Value;
          continue;
        }
        return "after object key";
      case Expect::CommaOrEndObj:
        if (c == ',') {
          ++i;
          ex = Expect::Key;
          continue;
        }
        if (c == '}') {
          stack.pop_back();
          ++i;
          after_value();
          continue;
        }
        return "after object key:value pair";
      case Expect::CommaOrEndArr:
        if (c == ',') {
          ++i;
          // For [1,] with pos at 3 the walk ends in this state, and the message is "looking for
          // beginning of value".
          ex = Expect::Value;
          continue;
        }
        if (c == ']') {
          stack.pop_back();
          ++i;
          after_value();
          continue;
        }
        return "after array element";
      case Expect::Done:
        return "after top-level value";
    }
  }
  // The prefix was used up between tokens, so the state itself says what was expected at pos.
  switch (ex) {
    case Expect::Value:
    case Expect::ValueOrEndArr: return "looking for beginning of value";
    case Expect::KeyOrEnd:
    case Expect::Key: return "looking for beginning of object key string";
    case Expect::Colon: return "after object key";
    case Expect::CommaOrEndObj: return "after object key:value pair";
    case Expect::CommaOrEndArr: return "after array element";
    case Expect::Done: return "after top-level value";
  }
  return "looking for beginning of value";
}

// Stores the text both as the error's message and in the SyntaxError detail. The detail gets its
// copy first, since msg is moved away in the last step.
Error MakeSyntaxError(std::string msg, std::size_t offset) {
  SyntaxError se;
  se.msg = msg;
  se.offset = static_cast<int64_t>(offset);
  return errors::WithDetail(std::move(msg), std::move(se));
}

// The character at which the prefix stops being valid. Boost reports the failing
// position; a bad character inside a number or literal is where Go's scanner also stops.
std::size_t ErrorPos(std::string_view data, std::size_t consumed) {
  // Clamped to the data size, so that callers can compare pos with the size before they index.
  std::size_t pos = consumed < data.size() ? consumed : data.size();
  if (pos < data.size() && (data[pos] == 't' || data[pos] == 'f' || data[pos] == 'n')) {
    // Boost reports a bad literal at its first letter; Go at the first wrong one.
    std::string_view word = data[pos] == 't' ? "true" : data[pos] == 'f' ? "false" : "null";
    // For trux k reaches 3 and the x is reported. For tru the position becomes data.size(), which
    // Validate treats as input cut short and not as a bad character.
    std::size_t k = 0;
    while (k < word.size() && pos + k < data.size() && data[pos + k] == word[k]) ++k;
    pos += k;
  }
  return pos;
}

}  // namespace

// With whole set, data must hold one value and nothing but space around it; without it, text
// behind the first value is left to the caller. An empty Error means success. value_begin is set
// past the leading space even when the check fails.
Error Validate(std::string_view data, bool whole, std::size_t& value_begin, int max_depth) {
  value_begin = 0;
  while (value_begin < data.size() && IsSpace(data[value_begin])) ++value_begin;
  if (value_begin == data.size()) {
    if (whole) return MakeSyntaxError("unexpected end of JSON input", data.size());
    // Having no value at all gives "EOF", while a value that breaks off gives "unexpected EOF"
    // further down, so a caller reading value after value can tell a normal end from a truncated
    // one.
    static const Error eof = errors::New("EOF");
    return eof;
  }
  bj::parse_options opt;
  // The caller's limit can lower the depth but not raise it above kMaxDepth, and a negative one
  // counts as 0.
  opt.max_depth = static_cast<std::size_t>(std::clamp(max_depth, 0, kMaxDepth));
  // Bytes that are not valid UTF-8 inside strings do not fail the syntax check.
  opt.allow_invalid_utf8 = true;
  bj::basic_parser<NullHandler> p(opt);
  bj::error_code ec;
  std::size_t n = p.write_some(false, data.data(), data.size(), ec);
  if (!ec && whole) {
    // Only space may follow the value.
    std::size_t i = n;
    while (i < data.size() && IsSpace(data[i])) ++i;
    // Offsets in syntax errors count the bytes up to and including the bad one, hence i + 1: in "1
    // x" the x has index 2 and is reported at 3.
    if (i < data.size()) {
      return MakeSyntaxError(
          "invalid character " + QuoteChar(static_cast<unsigned char>(data[i])) + " after top-level value",
          i + 1);
    }
    return {};
  }
  if (!ec) return {};
  if (ec == bj::error::extra_data) {
    if (!whole) return {};
    std::size_t i = n;
    while (i < data.size() && IsSpace(data[i])) ++i;
    return MakeSyntaxError(
        "invalid character " + QuoteChar(static_cast<unsigned char>(data[i])) + " after top-level value", i + 1);
  }
  if (ec == bj::error::too_deep) return MakeSyntaxError("exceeded max depth", n);
  std::size_t pos = ErrorPos(data, n);
  // The second test catches a literal such as tru, for which ErrorPos ran to the end of the data.
  // It must come before data[pos] is read below.
  if (ec == bj::error::incomplete || pos >= data.size()) {
    if (whole) return MakeSyntaxError("unexpected end of JSON input", data.size());
    static const Error unexpected_eof = errors::New("unexpected EOF");
    return unexpected_eof;
  }
  std::string ctx = ContextAt(data, pos);
  return MakeSyntaxError("invalid character " + QuoteChar(static_cast<unsigned char>(data[pos])) + " " + ctx,
                         pos + 1);
}

}  // namespace detail

// The position of the value is required by Validate but not used here. Since whole is true, "1 2"
// is not valid.
bool Valid(std::string_view data) {
  std::size_t begin;
  return !detail::Validate(data, true, begin);
}

}  // namespace json
