// The constructor string parser: "https://*.example.com:8080/:id?q#h" split into the
// pattern strings of its components.
#include "platform/urlpattern/canonicalize.h"
#include "platform/urlpattern/component.h"
#include "platform/urlpattern/tokenizer.h"
#include "platform/urlpattern/url_pattern.h"

namespace urlpattern {

namespace {

enum class State : uint8_t { kInit, kProtocol, kAuthority, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash, kDone };

// The component a state collects; states without one are never asked.
Component ComponentOf(State s) {
  switch (s) {
    case State::kProtocol: return Component::kProtocol;
    case State::kUsername: return Component::kUsername;
    case State::kPassword: return Component::kPassword;
    case State::kHostname: return Component::kHostname;
    case State::kPort: return Component::kPort;
    case State::kPathname: return Component::kPathname;
    case State::kSearch: return Component::kSearch;
    default: return Component::kHash;
  }
}

class ConstructorParser {
 public:
  ConstructorParser(std::string_view input, std::vector<Token> tokens) : in_(input), tokens_(std::move(tokens)) {}

  Result<URLPatternInit> Run() {
    while (index_ < tokens_.size()) {
      increment_ = 1;
      if (tokens_[index_].type == TokenType::kEnd) {
        if (state_ == State::kInit) {
          Rewind();
          if (IsHashPrefix()) {
            ChangeState(State::kHash, 1);
          } else if (IsSearchPrefix()) {
            ChangeState(State::kSearch, 1);
          } else {
            ChangeState(State::kPathname, 0);
          }
          index_ += increment_;
          continue;
        }
        if (state_ == State::kAuthority) {
          RewindAndSetState(State::kHostname);
          index_ += increment_;
          continue;
        }
        ChangeState(State::kDone, 0);
        break;
      }
      if (tokens_[index_].type == TokenType::kOpen) {
        group_depth_++;
        index_ += increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (tokens_[index_].type == TokenType::kClose) {
          group_depth_--;
        } else {
          index_ += increment_;
          continue;
        }
      }
      switch (state_) {
        case State::kInit:
          if (IsNonSpecialPatternChar(index_, ":")) RewindAndSetState(State::kProtocol);
          break;
        case State::kProtocol:
          if (IsNonSpecialPatternChar(index_, ":")) {
            if (Error e = ComputeProtocolMatchesSpecialScheme()) return e;
            State next = State::kPathname;
            int skip = 1;
            if (NextIsAuthoritySlashes()) {
              next = State::kAuthority;
              skip = 3;
            } else if (protocol_matches_special_) {
              next = State::kAuthority;
            }
            ChangeState(next, skip);
          }
          break;
        case State::kAuthority:
          if (IsNonSpecialPatternChar(index_, "@")) {
            RewindAndSetState(State::kUsername);
          } else if (IsNonSpecialPatternChar(index_, "/") || IsSearchPrefix() || IsHashPrefix()) {
            RewindAndSetState(State::kHostname);
          }
          break;
        case State::kUsername:
          if (IsNonSpecialPatternChar(index_, ":")) {
            ChangeState(State::kPassword, 1);
          } else if (IsNonSpecialPatternChar(index_, "@")) {
            ChangeState(State::kHostname, 1);
          }
          break;
        case State::kPassword:
          if (IsNonSpecialPatternChar(index_, "@")) ChangeState(State::kHostname, 1);
          break;
        case State::kHostname:
          if (IsNonSpecialPatternChar(index_, "[")) {
            bracket_depth_++;
          } else if (IsNonSpecialPatternChar(index_, "]")) {
            bracket_depth_--;
          } else if (IsNonSpecialPatternChar(index_, ":") && bracket_depth_ == 0) {
            ChangeState(State::kPort, 1);
          } else if (IsNonSpecialPatternChar(index_, "/")) {
            ChangeState(State::kPathname, 0);
          } else if (IsSearchPrefix()) {
            ChangeState(State::kSearch, 1);
          } else if (IsHashPrefix()) {
            ChangeState(State::kHash, 1);
          }
          break;
        case State::kPort:
          if (IsNonSpecialPatternChar(index_, "/")) {
            ChangeState(State::kPathname, 0);
          } else if (IsSearchPrefix()) {
            ChangeState(State::kSearch, 1);
          } else if (IsHashPrefix()) {
            ChangeState(State::kHash, 1);
          }
          break;
        case State::kPathname:
          if (IsSearchPrefix()) {
            ChangeState(State::kSearch, 1);
          } else if (IsHashPrefix()) {
            ChangeState(State::kHash, 1);
          }
          break;
        case State::kSearch:
          if (IsHashPrefix()) ChangeState(State::kHash, 1);
          break;
        case State::kHash:
        case State::kDone:
          break;
      }
      index_ += increment_;
    }
    if (result_[Component::kHostname] && !result_[Component::kPort]) result_[Component::kPort] = "";
    return std::move(result_);
  }

 private:
  const Token& SafeToken(size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }

  bool IsNonSpecialPatternChar(size_t i, std::string_view value) const {
    const Token& t = SafeToken(i);
    if (t.value != value) return false;
    return t.type == TokenType::kChar || t.type == TokenType::kEscapedChar || t.type == TokenType::kInvalidChar;
  }
  bool NextIsAuthoritySlashes() const {
    return IsNonSpecialPatternChar(index_ + 1, "/") && IsNonSpecialPatternChar(index_ + 2, "/");
  }
  bool IsSearchPrefix() const {
    if (IsNonSpecialPatternChar(index_, "?")) return true;
    if (tokens_[index_].value != "?") return false;
    if (index_ == 0) return true;
    const TokenType prev = SafeToken(index_ - 1).type;
    return !(prev == TokenType::kName || prev == TokenType::kRegexp || prev == TokenType::kClose ||
             prev == TokenType::kAsterisk);
  }
  bool IsHashPrefix() const { return IsNonSpecialPatternChar(index_, "#"); }

  void Rewind() {
    index_ = component_start_;
    increment_ = 0;
  }
  void RewindAndSetState(State s) {
    Rewind();
    state_ = s;
  }

  std::string MakeComponentString() const {
    const size_t start = SafeToken(component_start_).index;
    const size_t end = tokens_[index_].index;
    return std::string(in_.substr(start, end - start));
  }

  static bool In(State s, std::initializer_list<State> set) {
    for (State x : set) {
      if (x == s) return true;
    }
    return false;
  }

  void ChangeState(State next, size_t skip) {
    if (state_ != State::kInit && state_ != State::kAuthority && state_ != State::kDone) {
      result_[ComponentOf(state_)] = MakeComponentString();
    }
    if (state_ != State::kInit && next != State::kDone) {
      if (In(state_, {State::kProtocol, State::kAuthority, State::kUsername, State::kPassword}) &&
          In(next, {State::kPort, State::kPathname, State::kSearch, State::kHash}) && !result_[Component::kHostname]) {
        result_[Component::kHostname] = "";
      }
      if (In(state_, {State::kProtocol, State::kAuthority, State::kUsername, State::kPassword, State::kHostname,
                      State::kPort}) &&
          In(next, {State::kSearch, State::kHash}) && !result_[Component::kPathname]) {
        result_[Component::kPathname] = protocol_matches_special_ ? "/" : "";
      }
      if (In(state_, {State::kProtocol, State::kAuthority, State::kUsername, State::kPassword, State::kHostname,
                      State::kPort, State::kPathname}) &&
          next == State::kHash && !result_[Component::kSearch]) {
        result_[Component::kSearch] = "";
      }
    }
    state_ = next;
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }

  Error ComputeProtocolMatchesSpecialScheme() {
    Result<std::unique_ptr<CompiledPatternComponent>> c =
        CompileComponent(MakeComponentString(), &CanonicalizeProtocol, PatternOptions::Default());
    if (!c.ok()) return c.error();
    protocol_matches_special_ = MatchesSpecialScheme(**c);
    return {};
  }

  std::string_view in_;
  std::vector<Token> tokens_;
  URLPatternInit result_;
  size_t component_start_ = 0, index_ = 0, increment_ = 1;
  int group_depth_ = 0, bracket_depth_ = 0;
  bool protocol_matches_special_ = false;
  State state_ = State::kInit;
};

}  // namespace

Result<URLPatternInit> ParseConstructorString(std::string_view input) {
  Result<std::vector<Token>> tokens = Tokenize(input, TokenizePolicy::kLenient);
  if (!tokens.ok()) return tokens.error();
  return ConstructorParser(input, std::move(*tokens)).Run();
}

}  // namespace urlpattern
