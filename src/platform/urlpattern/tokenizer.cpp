#include "platform/urlpattern/tokenizer.h"

#include "platform/errors/errorf.h"

namespace urlpattern {

uint32_t DecodeCodePoint(std::string_view s, size_t i, size_t* next) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = 1;
  uint32_t cp = c;
  if (c >= 0xC0 && c < 0xE0) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c < 0xF0) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c < 0xF8) {
    n = 4;
    cp = c & 0x07;
  } else if (c >= 0x80) {
    *next = i + 1;
    return 0xFFFD;
  }
  if (i + n > s.size()) {
    *next = i + 1;
    return 0xFFFD;
  }
  for (size_t k = 1; k < n; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      *next = i + 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  *next = i + n;
  return cp;
}

bool IsValidNameCodePoint(uint32_t cp, bool first) {
  if (cp < 0x80) {
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '$' || cp == '_') return true;
    return !first && cp >= '0' && cp <= '9';
  }
  if (first) return IsUnicodeIDStart(cp);
  return cp == 0x200C || cp == 0x200D || IsUnicodeIDContinue(cp);
}

namespace {

bool IsASCII(uint32_t cp) { return cp < 0x80; }

class Tokenizer {
 public:
  Tokenizer(std::string_view input, TokenizePolicy policy) : in_(input), policy_(policy) {}

  Result<std::vector<Token>> Run() {
    while (index_ < in_.size()) {
      SeekAndGet(index_);
      if (cp_ == '*') {
        AddDefault(TokenType::kAsterisk);
        continue;
      }
      if (cp_ == '+' || cp_ == '?') {
        AddDefault(TokenType::kOtherModifier);
        continue;
      }
      if (cp_ == '\\') {
        if (next_ == in_.size()) {
          if (Error e = TokenizingError(next_, index_)) return e;
          continue;
        }
        size_t escaped_index = next_;
        SeekAndGet(next_);
        Add(TokenType::kEscapedChar, next_, escaped_index, next_ - escaped_index);
        continue;
      }
      if (cp_ == '{') {
        AddDefault(TokenType::kOpen);
        continue;
      }
      if (cp_ == '}') {
        AddDefault(TokenType::kClose);
        continue;
      }
      if (cp_ == ':') {
        if (Error e = Name()) return e;
        continue;
      }
      if (cp_ == '(') {
        if (Error e = Regexp()) return e;
        continue;
      }
      AddDefault(TokenType::kChar);
    }
    Add(TokenType::kEnd, index_, index_, 0);
    return std::move(tokens_);
  }

 private:
  void SeekAndGet(size_t at) { cp_ = DecodeCodePoint(in_, at, &next_); }

  void Add(TokenType type, size_t next_position, size_t value_position, size_t value_length) {
    tokens_.push_back(Token{type, index_, in_.substr(value_position, value_length)});
    index_ = next_position;
  }
  void AddDefault(TokenType type) { Add(type, next_, index_, next_ - index_); }

  Error TokenizingError(size_t next_position, size_t value_position) {
    if (policy_ == TokenizePolicy::kStrict) {
      return Errorf("invalid pattern at position %d: %q", static_cast<int>(value_position),
                    in_.substr(value_position, next_position > value_position ? next_position - value_position : 1));
    }
    Add(TokenType::kInvalidChar, next_position, value_position, next_position - value_position);
    return {};
  }

  Error Name() {
    size_t name_start = next_, pos = next_;
    while (pos < in_.size()) {
      SeekAndGet(pos);
      if (!IsValidNameCodePoint(cp_, pos == name_start)) break;
      pos = next_;
    }
    if (pos <= name_start) return TokenizingError(name_start, index_);
    Add(TokenType::kName, pos, name_start, pos - name_start);
    return {};
  }

  Error Regexp() {
    int depth = 1;
    size_t start = next_, pos = next_;
    bool error = false;
    while (pos < in_.size()) {
      SeekAndGet(pos);
      if (!IsASCII(cp_) || (pos == start && cp_ == '?')) {
        error = true;
        break;
      }
      if (cp_ == '\\') {
        if (next_ == in_.size()) {
          error = true;
          break;
        }
        SeekAndGet(next_);
        if (!IsASCII(cp_)) {
          error = true;
          break;
        }
        pos = next_;
        continue;
      }
      if (cp_ == ')') {
        depth--;
        if (depth == 0) {
          pos = next_;
          break;
        }
      } else if (cp_ == '(') {
        depth++;
        if (next_ == in_.size()) {
          error = true;
          break;
        }
        SeekAndGet(next_);
        if (cp_ != '?') {
          error = true;
          break;
        }
        pos = next_;
        continue;
      }
      pos = next_;
    }
    if (error || depth != 0 || pos - start - 1 == 0) return TokenizingError(start, index_);
    Add(TokenType::kRegexp, pos, start, pos - start - 1);
    return {};
  }

  std::string_view in_;
  TokenizePolicy policy_;
  std::vector<Token> tokens_;
  size_t index_ = 0, next_ = 0;
  uint32_t cp_ = 0;
};

}  // namespace

Result<std::vector<Token>> Tokenize(std::string_view input, TokenizePolicy policy) {
  return Tokenizer(input, policy).Run();
}

}  // namespace urlpattern
