#pragma once
// Dispenser: the cursor over a token list through which all Quarnfile reading is done.

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/errors/errorf.h"
#include "quarnconfig/quarnfile/token.h"

namespace quarnfile {

// A token read as a typed value; monostate when there is no current token.
using Scalar = std::variant<std::monostate, std::int64_t, double, bool, std::string>;

class Dispenser {
 public:
  Dispenser() = default;
  explicit Dispenser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // Moving.
  bool Next();
  bool Prev();
  bool NextArg();
  bool NextLine();
  bool NextBlock(int initial_nesting);
  void Reset() {
    cursor_ = -1;
    nesting_ = 0;
  }

  // Reading.
  int Nesting() const { return nesting_; }
  std::string Val() const;
  std::string ValRaw() const;
  Scalar ScalarVal() const;
  int Line() const;
  std::string File() const;
  Token GetToken() const;
  bool Args(std::initializer_list<std::string*> targets);
  bool AllArgs(std::initializer_list<std::string*> targets);
  int CountRemainingArgs();
  std::vector<std::string> RemainingArgs();
  std::vector<std::string> RemainingArgsRaw();
  std::vector<Token> RemainingArgsAsTokens();
  std::vector<Token> NextSegment();
  Dispenser NewFromNextSegment();

  void SetContext(const std::string& key, std::any value) { context_[key] = std::move(value); }
  const std::any* GetContext(const std::string& key) const;
  std::string GetContextString(const std::string& key) const;

  // Editing: both change the token list in place and give it.
  const std::vector<Token>& Delete();
  const std::vector<Token>& DeleteN(int n);

  // Errors at the current token's position.
  Error WrapErr(const Error& err) const;
  Error Err(std::string_view msg) const { return WrapErr(errors::New(std::string(msg))); }
  template <typename... A>
  Error Errf(std::string_view format, const A&... args) const {
    return WrapErr(Errorf(format, args...));
  }
  Error EOFErr() const { return Errf("unexpected EOF"); }
  Error ArgErr() const;
  Error SyntaxErr(std::string_view expected) const;

  // Line tests used by the parser.
  bool isNewLine() const;
  bool isNextOnNewLine() const;
  bool nextOnSameLine();

  const std::vector<Token>& Tokens() const { return tokens_; }
  std::vector<Token>& MutableTokens() { return tokens_; }
  int Cursor() const { return cursor_; }
  void SetCursor(int c) { cursor_ = c; }

 private:
  bool hasCurrent() const { return cursor_ >= 0 && cursor_ < static_cast<int>(tokens_.size()); }
  const Token* current() const { return hasCurrent() ? &tokens_[cursor_] : nullptr; }
  bool currentIs(bool open) const {
    const Token* t = current();
    return t && (open ? t->IsOpenBrace() : t->IsCloseBrace());
  }

  std::vector<Token> tokens_;
  int cursor_ = -1;
  int nesting_ = 0;
  std::map<std::string, std::any> context_;
};

inline Dispenser NewDispenser(std::vector<Token> tokens) { return Dispenser(std::move(tokens)); }

}  // namespace quarnfile
