#include "quarnconfig/quarnfile/formatter.h"

#include <deque>

#include "quarnconfig/quarnfile/token.h"

namespace quarnfile {

namespace {

std::string_view trimSpace(std::string_view s) {
  // Trim Unicode white space at both ends.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t p = start;
    if (!IsSpaceRune(DecodeRune(s, p))) break;
    start = p;
  }
  s.remove_prefix(start);
  while (!s.empty()) {
    std::size_t begin = s.size() - 1;
    while (begin > 0 && s.size() - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    std::size_t p = begin;
    const char32_t c = DecodeRune(s, p);
    if (p != s.size() || !IsSpaceRune(c)) break;
    s.remove_suffix(s.size() - begin);
  }
  return s;
}

bool validMarkerChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

class formatter {
 public:
  std::string run(std::string_view input);

 private:
  enum class Quote { kNone, kDouble, kBack, kBackInDouble };
  enum class Heredoc { kNone, kMarker, kBody };

  // A dropped carriage return must not let the bytes around it join into one
  // character: then it is kept (invisibly to the layout rules).
  void keepCRIfJoining() {
    if (out_.empty() || pos_ >= input_.size()) return;
    const auto before = static_cast<unsigned char>(out_.back());
    const auto after = static_cast<unsigned char>(input_[pos_]);
    if (before >= 0x80 && (after & 0xC0) == 0x80) out_.push_back('\r');
  }
  // Whether the lexer is inside a bare word: after a glued character, or right after a
  // "{" that is not written yet.
  bool inWord() const { return glued_ || (brace_ && !brace_written_ && prev_ == '{'); }
  // Whether the next input character would continue the current bare word.
  bool nextGlues() const {
    if (pos_ >= input_.size()) return false;
    std::size_t p = pos_;
    return !IsSpaceRune(DecodeRune(input_, p));
  }
  void write(char32_t c) {
    if (c == 0xFFFD) {
      // Only the character being handled can be one: copy its bytes, valid or not.
      out_.append(input_.substr(cur_, pos_ - cur_));
    } else {
      AppendRune(out_, c);
    }
    last_ = c;
  }
  void writeTabs() {
    for (int i = 0; i < indent_; ++i) write('\t');
  }
  void endWord() {
    if (first_word_.empty()) first_word_ = word_;
    word_.clear();
  }
  void stepB();
  void stepsW1to5(bool glued);
  void tokenChar(char32_t c);
  void handle(char32_t c);
  bool handleRest(char32_t c);

  std::string_view input_;
  std::size_t cur_ = 0;  // the character being handled
  std::size_t pos_ = 0;  // just after it
  char32_t prev_ = 0;  // the input character handled before this one
  std::string out_;
  char32_t last_ = 0;
  bool line_start_ = true;
  int indent_ = 0;
  int pending_breaks_ = 0;
  bool space_before_ = true;
  bool escaped_ = false;
  bool escaped_lt_ = false;
  bool comment_ = false;
  Quote quote_ = Quote::kNone;
  Heredoc heredoc_ = Heredoc::kNone;
  std::u32string marker_;
  std::u32string window_;
  std::size_t body_line_len_ = 0;
  bool brace_ = false;
  bool brace_written_ = false;
  bool brace_space_ = false;
  bool brace_after_break_ = false;
  bool brace_glued_ = false;
  bool import_line_ = false;
  // The last character read was part of a bare word, so the lexer glues the next
  // non-space character to it: nothing may be inserted in between.
  bool glued_ = false;
  bool escape_starts_word_ = false;
  bool lt_starts_word_ = false;  // the last '<' written began a word (a heredoc may follow)
  std::string word_;
  std::string first_word_;
};

void formatter::stepB() {
  const bool glued = brace_glued_;
  if (!glued && indent_ == 0 && last_ == '}') {
    write('\n');
    write('\n');
  }
  brace_ = false;
  if (glued) {
    // Glued to the word before it: one token for the lexer, so it stays glued.
  } else if (brace_after_break_ && import_line_) {
    if (last_ != '\n') write('\n');
    writeTabs();
  } else if (line_start_) {
    writeTabs();
  } else if (!(brace_space_ && IsSpaceRune(last_))) {
    write(' ');
  }
  write('{');
  brace_written_ = true;
  brace_after_break_ = false;
  write('\n');
  line_start_ = true;
  pending_breaks_ = 0;
  if (indent_ < 10) ++indent_;
  glued_ = false;
}

void formatter::stepsW1to5(bool glued) {
  if (!glued) {
    const int breaks = pending_breaks_ > 2 ? 2 : pending_breaks_;
    for (int i = 0; i < breaks; ++i) {
      write('\n');
      line_start_ = true;
    }
    pending_breaks_ = 0;
    if (line_start_) writeTabs();
    if (indent_ == 0 && last_ == '}' && line_start_) {
      write('\n');
      write('\n');
    }
    if (!line_start_ && space_before_ && last_ != ' ') write(' ');
  }
  if (brace_ && !brace_written_) {
    write('{');
    brace_written_ = true;
  }
}

// Steps W1 to W7 for a character of a token.
void formatter::tokenChar(char32_t c) {
  stepsW1to5(glued_);
  space_before_ = space_before_ && c == '<';
  AppendRune(word_, c);
  write(c);
  line_start_ = false;
}

bool formatter::handleRest(char32_t c) {
  // Rule 4: a token that begins with a single '<' is not followed by a space.
  // Only when nothing stood between: white space after a '<' still separates words.
  if (last_ == '<' && space_before_ && prev_ == '<') space_before_ = false;

  // Rule 5: comments are copied as they are.
  if (comment_) {
    write(c);
    if (c == '\n') {
      line_start_ = true;
      space_before_ = true;
      comment_ = false;
      glued_ = false;
    }
    return true;
  }

  // Rule 6: a backslash.
  // Backquoted text has no escapes.
  if (c == '\\' && !escaped_ && quote_ != Quote::kBack) {
    if (brace_ && !brace_written_ && space_before_) stepB();
    escape_starts_word_ = quote_ == Quote::kNone && !inWord();
    stepsW1to5(glued_);
    write('\\');
    escaped_ = true;
    space_before_ = false;
    line_start_ = false;
    if (quote_ == Quote::kNone) glued_ = true;
    return true;
  }

  // Rule 7: the escaped character.
  if (escaped_) {
    write(c);
    // An escaped '<' outside quotes keeps the lexer's word from opening a heredoc; escaped
    // white space ends that word.
    if (c != '\r' && IsSpaceRune(c)) escaped_lt_ = false;
    if (c == '<' && quote_ == Quote::kNone) escaped_lt_ = true;
    escaped_ = false;
    // An escaped line feed does not end the line for the lexer.
    if (c == '\n') last_ = 0;
    // The lexer skips carriage returns without touching a pending escape.
    if (c == '\r' && quote_ == Quote::kNone) {
      escaped_ = true;
      return true;
    }
    // At the start of a word the lexer keeps the escape pending over spaces.
    if (quote_ == Quote::kNone && escape_starts_word_ && c != '\n' && IsSpaceRune(c)) {
      escaped_ = true;
      return true;
    }
    if (quote_ == Quote::kNone) {
      // At the start of a word the lexer still opens quotes and comments after a backslash.
      if (escape_starts_word_) {
        if (c == '"') {
          // The escape stays pending for the first character inside the quotes.
          quote_ = Quote::kDouble;
          escaped_ = true;
          return true;
        }
        if (c == '`') quote_ = Quote::kBack;
        // As for the lexer, '#' begins a comment only at the start of a word.
        if (c == '#') comment_ = true;
      }
      glued_ = !IsSpaceRune(c) && quote_ == Quote::kNone && !comment_;
      // An escaped space after a word ends that word for the lexer.
      if (IsSpaceRune(c) && c != '\r') space_before_ = true;
    }
    return true;
  }

  // Rule 8: quotes.
  const Quote before = quote_;
  if (c == '`') {
    switch (quote_) {
      case Quote::kNone:
        // Quotes open only where the lexer starts a word.
        if (!inWord()) quote_ = Quote::kBack;
        break;
      case Quote::kBack: quote_ = Quote::kNone; break;
      case Quote::kDouble:
        // Backquotes mean nothing inside double quotes to the lexer.
        break;
      case Quote::kBackInDouble: quote_ = Quote::kDouble; break;
    }
  }
  if (quote_ == Quote::kDouble) {
    if (c == '"') quote_ = Quote::kNone;
    write(c);
    glued_ = false;
    return true;
  }
  if (c == '"') {
    if (quote_ == Quote::kNone && !inWord()) {
      quote_ = Quote::kDouble;
    } else if (quote_ == Quote::kBackInDouble) {
      quote_ = Quote::kNone;
    }
  }
  if (quote_ == Quote::kBack || quote_ == Quote::kBackInDouble) {
    const bool opened = c == '`' && (before == Quote::kNone || before == Quote::kDouble);
    if (opened) {
      if (brace_ && !brace_written_ && space_before_) stepB();
      stepsW1to5(glued_);
    }
    write(c);
    if (opened) line_start_ = false;
    space_before_ = false;
    glued_ = false;
    return true;
  }

  // Rule 9: outside quotes.
  if (IsSpaceRune(c)) {
    // A carriage return does not end a word for the lexer either. Inside a word it
    // is kept, so that the bytes around it cannot join into another character.
    if (c == '\r') {
      keepCRIfJoining();
      return true;
    }
    endWord();
    if (c == '\n') {
      if (!first_word_.empty()) {
        import_line_ = indent_ == 0 && first_word_ == "import";
      } else {
        import_line_ = import_line_ && brace_ && !brace_written_ && brace_after_break_;
      }
      ++pending_breaks_;
      first_word_.clear();
    }
    escaped_lt_ = false;
    space_before_ = true;
    glued_ = false;
    return true;
  }

  if (brace_ && !brace_written_ && space_before_) stepB();
  // As for the lexer, '#' begins a comment only at the start of a word.
  if (c == '#' && !inWord()) comment_ = true;
  if (c == '{') {
    endWord();
    if (brace_ && !brace_written_) {
      // Only a glued "{" can follow a pending one (white space would have written it):
      // both belong to one word.
      stepsW1to5(glued_);
      glued_ = true;
    }
    brace_ = true;
    brace_written_ = false;
    brace_glued_ = glued_;
    brace_space_ = space_before_ && !line_start_;
    brace_after_break_ = pending_breaks_ > 0;
    if (brace_space_ && pending_breaks_ == 0 && last_ != ' ') write(' ');
    space_before_ = false;
    return true;
  }
  // A "}" that begins a longer word is part of that word for the lexer.
  if (c == '}' && !glued_ && (space_before_ || !brace_) && !nextGlues()) {
    endWord();
    if (last_ != '\n') {
      write('\n');
      line_start_ = true;
    }
    if (indent_ > 0) --indent_;
    writeTabs();
    write('}');
    pending_breaks_ = 0;
    space_before_ = false;
    glued_ = true;
    return true;
  }
  const bool opens_quote = c == '"' && quote_ == Quote::kDouble;
  const bool closes_backquote = c == '`' && before == Quote::kBack;
  lt_starts_word_ = c == '<' && !inWord();
  tokenChar(c);
  // A closed backquote ends the lexer's token, as an opened quote begins one.
  glued_ = !opens_quote && !closes_backquote && !comment_;
  return true;
}

void formatter::handle(char32_t c) {
  // Rule 1: "<<" at the start of a token opens a heredoc marker.
  if (quote_ == Quote::kNone && heredoc_ == Heredoc::kNone && !escaped_lt_ && lt_starts_word_ && last_ == '<' &&
      prev_ == '<' && c == '<' && !comment_ && !escaped_) {
    write('<');
    heredoc_ = Heredoc::kMarker;
    marker_.clear();
    space_before_ = false;
    return;
  }
  if (heredoc_ == Heredoc::kMarker) {
    if (c == '\n') {
      bool valid = !marker_.empty();
      for (char32_t m : marker_) valid = valid && validMarkerChar(m);
      write('\n');
      if (valid) {
        heredoc_ = Heredoc::kBody;
        window_.clear();
        body_line_len_ = 0;
      } else {
        marker_.clear();
        heredoc_ = Heredoc::kNone;
        line_start_ = true;
        glued_ = false;
      }
      return;
    }
    if (c == '\r') {
      keepCRIfJoining();
      return;
    }
    // As in the lexer, only a space ends the opening line's word; tabs and the like
    // stay part of it.
    if (c == ' ') {
      marker_.clear();
      heredoc_ = Heredoc::kNone;
      // The lexer reads "<<word" followed by a space as a plain word, but as a heredoc
      // opening when a line feed follows directly: keep the space.
      write(' ');
      handleRest(c);
      return;
    }
    marker_.push_back(c);
    write(c);
    return;
  }
  if (heredoc_ == Heredoc::kBody) {
    // The closing marker counts only as a whole word, as the lexer reads it.
    window_.push_back(c);
    if (window_.size() > marker_.size() + 2) window_.erase(window_.begin());
    if (IsSpaceRune(c) && window_.size() >= marker_.size() + 1 &&
        window_.compare(window_.size() - 1 - marker_.size(), marker_.size(), marker_) == 0) {
      const bool word_start = body_line_len_ == marker_.size() ||
                              (window_.size() == marker_.size() + 2 && IsSpaceRune(window_.front()));
      if (word_start) {
        window_.clear();
        marker_.clear();
        heredoc_ = Heredoc::kNone;
        glued_ = false;
        // The marker ended the token even when a carriage return follows it.
        if (c == '\r') space_before_ = true;
        handleRest(c);
        return;
      }
    }
    write(c);
    ++body_line_len_;
    if (c == '\n') {
      window_.clear();
      body_line_len_ = 0;
    }
    return;
  }
  handleRest(c);
}

std::string formatter::run(std::string_view input) {
  input = trimSpace(input);
  out_.reserve(input.size() + input.size() / 8 + 1);
  input_ = input;
  while (pos_ < input_.size()) {
    cur_ = pos_;
    const char32_t c = DecodeRune(input_, pos_);
    handle(c);
    if (c != '\r' || quote_ != Quote::kNone) prev_ = c;
  }
  if (brace_ && !brace_written_) stepB();
  std::string result(trimSpace(out_));
  result.push_back('\n');
  return result;
}

}  // namespace

std::string Format(std::string_view input) {
  formatter f;
  return f.run(input);
}

}  // namespace quarnfile
