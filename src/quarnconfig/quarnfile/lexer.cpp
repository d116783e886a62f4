/*
 * Splits configuration text into tokens: bare words, double-quoted and backquoted strings, and
 * heredocs. Tokenize builds a lexer, calls load once and then next until it returns false, after
 * which the error tells a failure from the normal end. next decodes one character at a time and
 * keeps quote, escape, comment and heredoc state in locals, while the read position and line
 * counters stay in the object between calls. Line numbers matter beyond error messages, because
 * isNextOnNewLine uses them to decide whether two tokens share a line.
 */
#include <algorithm>

#include "platform/errors/errorf.h"
#include "quarnconfig/quarnfile/token.h"

namespace quarnfile {

// Returned by load for input of zero bytes, so Tokenize fails on it, whereas text with only blanks
// or comments succeeds with no tokens.
const Error& ErrEOF() {
  static const Error err = errors::New("EOF");
  return err;
}

// Text has lost the marker lines of a heredoc and the last line feed. A body of two lines, "a\nb",
// holds one break; adding 2 gives 3, the distance from the opening line to the closing marker.
int Token::NumLineBreaks() const {
  int n = static_cast<int>(std::count(Text.begin(), Text.end(), '\n'));
  if (wasQuoted == U'<') n += 2;  // the opening and closing marker lines
  return n;
}

bool IsSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops before 0x200B, so a zero-width space is part of a word.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Needs pos < s.size(). Valid input advances pos by the length of the sequence; anything malformed
// yields 0xFFFD and advances by one byte, so callers always make progress. Example: E2 82 AC gives
// 2, then 0x82, then 0x20AC.
char32_t DecodeRune(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // Checked before the continuation bytes are read, as a sequence cut off by the end of input
  // would run past the view.
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, such as E0 80 80 which decodes to 0 and is below 0x800, as well as
  // surrogates and values beyond Unicode.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

// Does not validate c. A malformed input byte arrives here as 0xFFFD and is therefore stored as
// three bytes.
void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isNextOnNewLine(const Token& a, const Token& b) {
  if (a.File != b.File) return true;
  if (a.imports != b.imports) return true;
  return a.Line + a.NumLineBreaks() < b.Line;
}

namespace {

// Accepts an empty marker; next rejects that case before calling. Allowing only ASCII is what lets
// the closing marker be matched byte by byte.
bool validMarker(std::string_view m) {
  for (char c : m) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The rune that ends at byte offset end of s (end > 0).
char32_t runeBefore(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes, the longest tail a character can have.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  char32_t c = DecodeRune(s, pos);
  // If the decoded character does not end exactly at end, the bytes are malformed and the result
  // is one that is not white space.
  return pos == end ? c : 0xFFFD;
}

// Holds a view, so the input must outlive the object.
class lexer {
 public:
  explicit lexer(std::string_view input) : in_(input) {}

  Error load() {
    line_ = 1;
    if (in_.empty()) return ErrEOF();
    std::size_t pos = 0;
    // Skips a leading byte order mark, which would otherwise become part of the first word.
    if (DecodeRune(in_, pos) == 0xFEFF) pos_ = pos;
    return {};
  }

  // True with token() filled; false at the end of input or on error (err set).
  bool next(Error& err);
  Token& token() { return token_; }

 private:
  bool read(char32_t& c) {
    if (pos_ >= in_.size()) return false;
    c = DecodeRune(in_, pos_);
    return true;
  }
  // True when nothing follows, or the next character is white space.
  bool atWordEnd() const {
    if (pos_ >= in_.size()) return true;
    // Decodes with a copy of the position, so looking ahead consumes nothing.
    std::size_t p = pos_;
    return IsSpaceRune(DecodeRune(in_, p));
  }
  Result<std::string> finalizeHeredoc(std::string_view body, std::string_view marker) const;

  std::string_view in_;
  std::size_t pos_ = 0;
  Token token_;
  int line_ = 1;
  int skipped_ = 0;
};

// Expects body to end with the marker. The white space before the closing marker is the
// indentation removed from each line: with two spaces before the marker, "  a" and "    b" become
// "a" and "  b".
Result<std::string> lexer::finalizeHeredoc(std::string_view body, std::string_view marker) const {
  const std::size_t marker_at = body.size() - marker.size();
  const std::size_t last_nl = body.rfind('\n', marker_at == 0 ? 0 : marker_at - 1);
  if (last_nl == std::string_view::npos || last_nl >= marker_at) {
    // The closing marker stands on the first body line.
    return std::string();
  }
  const std::string_view padding = body.substr(last_nl + 1, marker_at - last_nl - 1);
  std::string out;
  out.reserve(last_nl + 1);
  std::size_t start = 0;
  int index = 0;
  // last_nl is itself a line feed, so the find below succeeds for every start that enters the
  // loop.
  while (start <= last_nl) {
    const std::size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    // Blank lines are exempt from the indentation check.
    if (line.empty() || line == "\r") {
      out.push_back('\n');
      ++index;
      continue;
    }
    if (line.substr(0, padding.size()) != padding) {
      std::string_view clean = line;
      while (!clean.empty() && (clean.back() == '\r' || clean.back() == '\n')) clean.remove_suffix(1);
      return Errorf(
          "mismatched leading whitespace in heredoc <<%s on line #%d [%s], expected whitespace [%s] "
          "to match the closing marker",
          marker, line_ + index + 1, clean, padding);
    }
    for (char c : line.substr(padding.size())) {
      if (c != '\r') out.push_back(c);
    }
    out.push_back('\n');
    ++index;
  }
  // Drops only the line feed in front of the closing marker; a blank line before it leaves one in
  // the text.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool lexer::next(Error& err) {
  enum class Quote { kNone, kDouble, kBack };
  enum class Heredoc { kNone, kBody };
  std::string val;
  Quote quote = Quote::kNone;
  Heredoc heredoc = Heredoc::kNone;
  std::string marker;
  std::vector<std::size_t> fail;  // prefix function over the marker
  std::size_t matched = 0;
  bool escaped = false;
  bool comment = false;
  // Set by "\<", so that "\<<EOF" becomes the plain word "<<EOF" and does not open a heredoc.
  bool escaped_lt = false;

  auto make = [&](char32_t quoted) {
    token_.Text = std::move(val);
    token_.wasQuoted = quoted;
    return true;
  };
  auto advance_line = [&] {
    line_ += 1 + skipped_;
    skipped_ = 0;
  };

  char32_t ch;
  while (true) {
    if (!read(ch)) {
      if (heredoc == Heredoc::kBody) {
        err = Errorf("incomplete heredoc <<%s on line #%d, expected ending marker %s", marker,
                     line_ + skipped_, marker);
        return false;
      }
      // err is left untouched, which marks the normal end of input.
      if (val.empty()) return false;
      return make(0);
    }

    // The line that opens a heredoc: "<<" and the marker up to the line feed.
    if (quote == Quote::kNone && heredoc == Heredoc::kNone && !escaped_lt && val.size() >= 2 &&
        val[0] == '<' && val[1] == '<') {
      // A space before the line feed means this was an ordinary word starting with "<<".
      if (ch == ' ') return make(0);
      if (ch == '\r') continue;
      if (ch == '\n') {
        if (val.size() == 2) {
          err = Errorf(
              "missing opening heredoc marker on line #%d; must contain only alphanumeric "
              "characters, dashes and underscores; got empty string",
              line_);
          return false;
        }
        if (val[2] == '<') {
          err = Errorf("too many '<' for heredoc on line #%d; only use two, for example <<END", line_);
          return false;
        }
        marker = val.substr(2);
        if (!validMarker(marker)) {
          err = Errorf(
              "heredoc marker on line #%d must contain only alphanumeric characters, dashes and "
              "underscores; got '%s'",
              line_, marker);
          return false;
        }
        // Each entry is the length of the longest proper prefix of the marker that also ends
        // there: "ABAB" gives 0, 0, 1, 2. After a mismatch, matching resumes from that length
        // without rereading the body.
        fail.assign(marker.size(), 0);
        for (std::size_t i = 1, k = 0; i < marker.size(); ++i) {
          while (k > 0 && marker[i] != marker[k]) k = fail[k - 1];
          if (marker[i] == marker[k]) ++k;
          fail[i] = k;
        }
        // Counts the opening line's feed. val held the marker word and is reused for the body, so
        // it is cleared.
        ++skipped_;
        val.clear();
        heredoc = Heredoc::kBody;
        continue;
      }
      AppendRune(val, ch);
      continue;
    }

    if (heredoc == Heredoc::kBody) {
      const std::size_t before = val.size();
      AppendRune(val, ch);
      if (ch == '\n') ++skipped_;
      // Markers are ASCII, so matching bytes matches characters.
      for (std::size_t i = before; i < val.size(); ++i) {
        const char b = val[i];
        while (matched > 0 && b != marker[matched]) matched = fail[matched - 1];
        if (b == marker[matched]) ++matched;
        if (matched == marker.size()) {
          // The closing marker counts only as a whole word: white space (or the start
          // of the body) before it and white space (or the end) after it.
          const std::size_t at = val.size() - marker.size();
          const bool word_start = at == 0 || IsSpaceRune(runeBefore(val, at));
          // With marker EOF, neither "XEOF" nor "EOFX" closes the heredoc.
          if (word_start && i + 1 == val.size() && atWordEnd()) {
            Result<std::string> text = finalizeHeredoc(val, marker);
            if (!text.ok()) {
              err = text.error();
              return false;
            }
            // No extra 1 as in advance_line: the line feed after the closing marker is still
            // unread and is counted when it is reached.
            line_ += skipped_;
            skipped_ = 0;
            token_.Text = std::move(*text);
            token_.wasQuoted = U'<';
            token_.heredocMarker = marker;
            return true;
          }
          // Falls back after a full match that was not a closing marker; otherwise the next
          // comparison would index past the marker's last character.
          matched = fail[matched - 1];
        }
      }
      continue;
    }

    // The backslash is held back until the next character decides whether it is kept. Heredoc
    // bodies are handled above, so theirs stay literal.
    if (ch == '\\' && !escaped && quote != Quote::kBack) {
      escaped = true;
      continue;
    }

    if (quote == Quote::kNone) {
      if (IsSpaceRune(ch)) {
        // Ignored instead of ending the word, so CRLF and LF files give the same tokens.
        if (ch == '\r') continue;
        if (ch == '\n') {
          if (escaped) {
            ++skipped_;
          } else {
            advance_line();
          }
          comment = false;
          escaped = false;
        }
        // The line counter may already have moved on, but token_.Line was fixed at the word's
        // first character.
        if (!val.empty()) return make(0);
        continue;
      }
      // Starts a comment only at the beginning of a word; "a#b" is one word.
      if (val.empty() && ch == '#') comment = true;
      if (comment) continue;
      if (val.empty()) {
        // Quotes are likewise recognised only here, at the first character. Recording the line now
        // makes a token that spans lines report where it begins.
        token_ = Token{};
        token_.Line = line_;
        if (ch == '"') {
          quote = Quote::kDouble;
          continue;
        }
        if (ch == '`') {
          quote = Quote::kBack;
          continue;
        }
      }
      if (escaped) {
        escaped = false;
        if (ch == '<') {
          escaped_lt = true;
        } else {
          // The backslash goes back in for everything except "<", so "\{" remains two characters
          // and differs from a real brace.
          val.push_back('\\');
        }
      }
      AppendRune(val, ch);
      continue;
    }

    if (quote == Quote::kDouble) {
      if (escaped) {
        // Inside double quotes only the escaped quote loses its backslash.
        if (ch != '"') val.push_back('\\');
        escaped = false;
      } else if (ch == '"') {
        return make(U'"');
      }
      if (ch == '\n') advance_line();
      AppendRune(val, ch);
      continue;
    }

    // Backquotes: no escapes at all.
    if (ch == '`') return make(U'`');
    if (ch == '\n') advance_line();
    AppendRune(val, ch);
  }
}

}  // namespace

Result<std::vector<Token>> Tokenize(std::string_view input, std::string_view file_name) {
  lexer l(input);
  if (Error err = l.load()) return err;
  std::vector<Token> tokens;
  Error err;
  while (l.next(err)) {
    Token& t = l.token();
    // The lexer does not know the file name, so it is added to each token here.
    t.File = std::string(file_name);
    tokens.push_back(std::move(t));
    t = Token{};
  }
  // On failure the tokens read so far are discarded.
  if (err) return err;
  return tokens;
}

}  // namespace quarnfile
