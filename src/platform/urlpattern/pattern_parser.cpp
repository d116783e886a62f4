#include "platform/urlpattern/pattern_parser.h"

#include <algorithm>

#include "platform/errors/errorf.h"
#include "platform/urlpattern/tokenizer.h"

namespace urlpattern {

namespace {

constexpr std::string_view kFullWildcardRegexp = ".*";

std::string_view ModifierString(PartModifier m) {
  switch (m) {
    case PartModifier::kZeroOrMore:
      return "*";
    case PartModifier::kOptional:
      return "?";
    case PartModifier::kOneOrMore:
      return "+";
    case PartModifier::kNone:
      break;
  }
  return "";
}

class PatternParser {
 public:
  PatternParser(std::vector<Token> tokens, const PatternOptions& options, EncodingCallback encode)
      : tokens_(std::move(tokens)), options_(options), encode_(encode),
        segment_wildcard_(SegmentWildcardRegexp(options)) {}

  Result<std::vector<Part>> Run() {
    while (index_ < tokens_.size()) {
      const Token* char_token = TryConsume(TokenType::kChar);
      const Token* name_token = TryConsume(TokenType::kName);
      const Token* regexp_or_wildcard = TryConsumeRegexpOrWildcard(name_token);
      if (name_token || regexp_or_wildcard) {
        std::string prefix = char_token ? std::string(char_token->value) : "";
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        QUARN_RETURN_IF_ERROR(MaybeAddPartFromPending());
        const Token* modifier = TryConsumeModifier();
        QUARN_RETURN_IF_ERROR(AddPart(prefix, name_token, regexp_or_wildcard, "", modifier));
        continue;
      }
      const Token* fixed = char_token ? char_token : TryConsume(TokenType::kEscapedChar);
      if (fixed) {
        pending_ += fixed->value;
        continue;
      }
      if (TryConsume(TokenType::kOpen)) {
        std::string prefix = ConsumeText();
        const Token* name = TryConsume(TokenType::kName);
        const Token* re = TryConsumeRegexpOrWildcard(name);
        std::string suffix = ConsumeText();
        QUARN_RETURN_IF_ERROR(ConsumeRequired(TokenType::kClose));
        const Token* modifier = TryConsumeModifier();
        QUARN_RETURN_IF_ERROR(AddPart(prefix, name, re, suffix, modifier));
        continue;
      }
      QUARN_RETURN_IF_ERROR(MaybeAddPartFromPending());
      QUARN_RETURN_IF_ERROR(ConsumeRequired(TokenType::kEnd));
    }
    return std::move(parts_);
  }

 private:
  const Token* TryConsume(TokenType type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  const Token* TryConsumeModifier() {
    const Token* t = TryConsume(TokenType::kOtherModifier);
    return t ? t : TryConsume(TokenType::kAsterisk);
  }
  const Token* TryConsumeRegexpOrWildcard(const Token* name_token) {
    const Token* t = TryConsume(TokenType::kRegexp);
    if (!name_token && !t) t = TryConsume(TokenType::kAsterisk);
    return t;
  }
  Error ConsumeRequired(TokenType type) {
    if (TryConsume(type)) return {};
    const Token& t = tokens_[std::min(index_, tokens_.size() - 1)];
    if (t.type == TokenType::kEnd) return Errorf("unexpected end of pattern");
    return Errorf("unexpected %q at position %d", t.value, static_cast<int>(t.index));
  }
  std::string ConsumeText() {
    std::string result;
    for (;;) {
      const Token* t = TryConsume(TokenType::kChar);
      if (!t) t = TryConsume(TokenType::kEscapedChar);
      if (!t) break;
      result += t->value;
    }
    return result;
  }

  Result<std::string> Encode(std::string_view s) {
    if (s.empty()) return std::string();
    return encode_(s);
  }

  Error MaybeAddPartFromPending() {
    if (pending_.empty()) return {};
    Result<std::string> encoded = Encode(pending_);
    if (!encoded.ok()) return encoded.error();
    pending_.clear();
    // Text that canonicalises to nothing (a lone newline, say) adds no part: an empty
    // fixed part would make the pattern string of the next part ambiguous ("**?").
    if (encoded->empty()) return {};
    parts_.push_back(Part{PartType::kFixedText, std::move(*encoded), PartModifier::kNone, "", "", ""});
    return {};
  }

  Error AddPart(const std::string& prefix, const Token* name_token, const Token* regexp_or_wildcard,
                const std::string& suffix, const Token* modifier_token) {
    PartModifier modifier = PartModifier::kNone;
    if (modifier_token) {
      if (modifier_token->value == "?") {
        modifier = PartModifier::kOptional;
      } else if (modifier_token->value == "*") {
        modifier = PartModifier::kZeroOrMore;
      } else {
        modifier = PartModifier::kOneOrMore;
      }
    }
    if (!name_token && !regexp_or_wildcard && modifier == PartModifier::kNone) {
      pending_ += prefix;
      return {};
    }
    QUARN_RETURN_IF_ERROR(MaybeAddPartFromPending());
    if (!name_token && !regexp_or_wildcard) {
      if (prefix.empty()) return {};
      Result<std::string> encoded = Encode(prefix);
      if (!encoded.ok()) return encoded.error();
      if (encoded->empty()) return {};  // "{}+" would match only the empty text anyway
      parts_.push_back(Part{PartType::kFixedText, std::move(*encoded), modifier, "", "", ""});
      return {};
    }
    std::string regexp_value;
    if (!regexp_or_wildcard) {
      regexp_value = segment_wildcard_;
    } else if (regexp_or_wildcard->type == TokenType::kAsterisk) {
      regexp_value = kFullWildcardRegexp;
    } else {
      regexp_value = regexp_or_wildcard->value;
    }
    PartType type = PartType::kRegexp;
    if (regexp_value == segment_wildcard_) {
      type = PartType::kSegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == kFullWildcardRegexp) {
      type = PartType::kFullWildcard;
      regexp_value.clear();
    }
    std::string name;
    if (name_token) {
      name = name_token->value;
    } else {
      name = std::to_string(next_numeric_name_++);
    }
    for (const Part& p : parts_) {
      if (p.name == name) return Errorf("duplicate group name %q", name);
    }
    Result<std::string> encoded_prefix = Encode(prefix);
    if (!encoded_prefix.ok()) return encoded_prefix.error();
    Result<std::string> encoded_suffix = Encode(suffix);
    if (!encoded_suffix.ok()) return encoded_suffix.error();
    parts_.push_back(Part{type, std::move(regexp_value), modifier, std::move(name), std::move(*encoded_prefix),
                          std::move(*encoded_suffix)});
    return {};
  }

  std::vector<Token> tokens_;
  const PatternOptions& options_;
  EncodingCallback encode_;
  std::string segment_wildcard_;
  std::vector<Part> parts_;
  std::string pending_;
  size_t index_ = 0;
  int next_numeric_name_ = 0;
};

GeneratedRegexp Generate(const std::vector<Part>& parts, const PatternOptions& options, bool for_re2) {
  GeneratedRegexp out;
  std::string& r = out.source;
  r = "^";
  for (const Part& part : parts) {
    if (part.type == PartType::kFixedText) {
      if (part.modifier == PartModifier::kNone) {
        r += EscapeRegexpString(part.value);
      } else {
        r += "(?:" + EscapeRegexpString(part.value) + ")";
        r += ModifierString(part.modifier);
      }
      continue;
    }
    out.names.push_back(part.name);
    std::string value = part.value;
    if (part.type == PartType::kSegmentWildcard) {
      value = (for_re2 && options.delimiter.empty()) ? "(?s:.)+?" : SegmentWildcardRegexp(options);
    } else if (part.type == PartType::kFullWildcard) {
      value = kFullWildcardRegexp;
    }
    const std::string_view mod = ModifierString(part.modifier);
    const bool single = part.modifier == PartModifier::kNone || part.modifier == PartModifier::kOptional;
    if (part.prefix.empty() && part.suffix.empty()) {
      if (single) {
        r += "(" + value + ")";
        r += mod;
      } else {
        r += "((?:" + value + ")";
        r += mod;
        r += ")";
      }
      continue;
    }
    const std::string pre = EscapeRegexpString(part.prefix), suf = EscapeRegexpString(part.suffix);
    if (single) {
      r += "(?:" + pre + "(" + value + ")" + suf + ")";
      r += mod;
      continue;
    }
    r += "(?:" + pre + "((?:" + value + ")(?:" + suf + pre + "(?:" + value + "))*)" + suf + ")";
    if (part.modifier == PartModifier::kZeroOrMore) r += "?";
  }
  r += "$";
  return out;
}

bool StartsWithDigit(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

}  // namespace

std::string EscapeRegexpString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string EscapePatternString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string SegmentWildcardRegexp(const PatternOptions& options) {
  return "[^" + EscapeRegexpString(options.delimiter) + "]+?";
}

Result<std::vector<Part>> ParsePatternString(std::string_view input, const PatternOptions& options,
                                             EncodingCallback encode) {
  Result<std::vector<Token>> tokens = Tokenize(input, TokenizePolicy::kStrict);
  if (!tokens.ok()) return tokens.error();
  return PatternParser(std::move(*tokens), options, encode).Run();
}

GeneratedRegexp GenerateRegexp(const std::vector<Part>& parts, const PatternOptions& options) {
  return Generate(parts, options, false);
}

GeneratedRegexp GenerateRE2Regexp(const std::vector<Part>& parts, const PatternOptions& options) {
  return Generate(parts, options, true);
}

std::string GeneratePatternString(const std::vector<Part>& parts, const PatternOptions& options) {
  std::string result;
  for (size_t i = 0; i < parts.size(); i++) {
    const Part& part = parts[i];
    const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
    const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (part.type == PartType::kFixedText) {
      if (part.modifier == PartModifier::kNone) {
        result += EscapePatternString(part.value);
      } else {
        result += "{" + EscapePatternString(part.value) + "}";
        result += ModifierString(part.modifier);
      }
      continue;
    }
    const bool custom_name = !StartsWithDigit(part.name);
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    if (!needs_grouping && custom_name && part.type == PartType::kSegmentWildcard &&
        part.modifier == PartModifier::kNone && next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::kFixedText) {
        size_t after = 0;
        if (!next->value.empty() && IsValidNameCodePoint(DecodeCodePoint(next->value, 0, &after), false)) {
          needs_grouping = true;
        }
      } else if (StartsWithDigit(next->name)) {
        needs_grouping = true;
      }
    }
    if (!needs_grouping && part.prefix.empty() && previous && previous->type == PartType::kFixedText &&
        !previous->value.empty() && !options.prefix.empty() &&
        std::string_view(previous->value).ends_with(options.prefix)) {
      needs_grouping = true;
    }
    if (needs_grouping) result += "{";
    result += EscapePatternString(part.prefix);
    if (custom_name) result += ":" + part.name;
    if (part.type == PartType::kRegexp) {
      result += "(" + part.value + ")";
    } else if (part.type == PartType::kSegmentWildcard && !custom_name) {
      result += "(" + SegmentWildcardRegexp(options) + ")";
    } else if (part.type == PartType::kFullWildcard) {
      if (!custom_name && (!previous || previous->type == PartType::kFixedText ||
                           previous->modifier != PartModifier::kNone || needs_grouping || !part.prefix.empty())) {
        result += "*";
      } else {
        result += "(" + std::string(kFullWildcardRegexp) + ")";
      }
    }
    if (part.type == PartType::kSegmentWildcard && custom_name && !part.suffix.empty()) {
      size_t after = 0;
      if (IsValidNameCodePoint(DecodeCodePoint(part.suffix, 0, &after), false)) result += "\\";
    }
    result += EscapePatternString(part.suffix);
    if (needs_grouping) result += "}";
    result += ModifierString(part.modifier);
  }
  return result;
}

}  // namespace urlpattern
