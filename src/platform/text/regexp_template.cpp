/*
 * Compiles patterns for RE2 and replaces text by regular expression or by plain substring.
 * CompileRegexp passes the pattern through RE2Syntax first. RegexpReplaceAll finds the matches in
 * turn and lets ExpandRegexpTemplate write the replacement for each, while RegexpFind returns the
 * groups of one match for a caller to use. Groups are views into the searched text, so that text
 * must outlive them.
 */
#include "platform/text/regexp_template.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "platform/errors/errorf.h"

namespace text {

namespace {

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string RE2Syntax(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  for (size_t i = 0; i < pattern.size(); i++) {
    // Copies an escape as a pair, so the parenthesis in "\(?<" is not taken for the start of a
    // group.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      out += pattern[i];
      out += pattern[++i];
      continue;
    }
    if (pattern.compare(i, 3, "(?<") == 0 && i + 3 < pattern.size() && pattern[i + 3] != '=' &&
        pattern[i + 3] != '!') {
      out += "(?P<";
      // Together with the loop's own increment this skips the three characters just replaced.
      i += 2;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

Result<std::shared_ptr<const re2::RE2>> CompileRegexp(std::string_view pattern) {
  re2::RE2::Options opts;
  // Errors reach the caller through the result, so RE2 need not log them as well.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(RE2Syntax(pattern), opts);
  if (!re->ok()) return errors::New(re->error());
  return std::shared_ptr<const re2::RE2>(re);
}

// Braces end a name early: "$1x" looks up a group called "1x", while "${1}x" gives group 1
// followed by an x.
void ExpandRegexpTemplate(std::string& out, std::string_view tmpl, const re2::RE2& re,
                          const std::vector<std::string_view>& groups) {
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '$' || i + 1 >= tmpl.size()) {
      out += tmpl[i];
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string_view name;
    size_t end;
    if (tmpl[i + 1] == '{') {
      size_t close = tmpl.find('}', i + 2);
      // Without a closing brace only the dollar sign is consumed here; scanning goes on at the
      // brace, so later references still expand.
      if (close == std::string_view::npos) {
        out += tmpl[i];
        continue;
      }
      name = tmpl.substr(i + 2, close - i - 2);
      end = close + 1;
      if (name.empty() || !std::all_of(name.begin(), name.end(), IsNameByte)) {
        out += tmpl[i];
        continue;
      }
    } else {
      size_t j = i + 1;
      while (j < tmpl.size() && IsNameByte(tmpl[j])) ++j;
      if (j == i + 1) {
        out += tmpl[i];
        continue;
      }
      name = tmpl.substr(i + 1, j - i - 1);
      end = j;
    }
    int index = -1;
    int num = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), num);
    // The whole name must be a number that fits an int; otherwise it is looked up among the named
    // groups, and an unknown name leaves index at -1.
    if (r.ec == std::errc() && r.ptr == name.data() + name.size()) {
      index = num;
    } else {
      const auto& named = re.NamedCapturingGroups();
      if (auto it = named.find(std::string(name)); it != named.end()) index = it->second;
    }
    // A null data pointer marks a group that took no part in the match.
    if (index >= 0 && static_cast<size_t>(index) < groups.size() && groups[index].data() != nullptr) {
      out.append(groups[index].data(), groups[index].size());
    }
    i = end - 1;
  }
}

// pos is where the next search starts, copied is how much of text is already in out. Replacing
// "a*" by "x" in "baac" gives "xbxcx": the empty match at 3 abuts "aa" and is skipped, the one at
// the end counts.
std::string RegexpReplaceAll(const re2::RE2& re, std::string_view text, std::string_view tmpl) {
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  std::vector<std::string_view> groups(pieces.size());
  std::string out;
  size_t pos = 0, copied = 0;
  bool after_match = false;
  size_t last_end = std::string_view::npos;
  while (pos <= text.size()) {
    // Passing the whole text with an offset, not a substring, lets assertions such as \b see the
    // byte before pos.
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED, pieces.data(),
                  static_cast<int>(pieces.size()))) {
      break;
    }
    for (size_t g = 0; g < pieces.size(); g++) groups[g] = std::string_view(pieces[g].data(), pieces[g].size());
    // The pointer difference is a valid offset because group 0 points into text.
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    if (groups[0].empty() && after_match && start == last_end) {
      // Advance by one byte past an empty match that abuts the previous one.
      if (start >= text.size()) break;
      pos = start + 1;
      after_match = false;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    ExpandRegexpTemplate(out, tmpl, re, groups);
    copied = end;
    last_end = end;
    after_match = true;
    // An empty match would be found again at the same place, so one byte is copied and stepped
    // over to make progress.
    if (end == start) {
      if (end >= text.size()) break;
      out.append(text.substr(end, 1));
      copied = end + 1;
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

// On false groups keeps its earlier content; on true it is resized to the group count plus one.
bool RegexpFind(const re2::RE2& re, std::string_view text, std::vector<std::string_view>& groups) {
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, pieces.data(),
                static_cast<int>(pieces.size()))) {
    return false;
  }
  groups.resize(pieces.size());
  for (size_t g = 0; g < pieces.size(); g++) groups[g] = std::string_view(pieces[g].data(), pieces[g].size());
  return true;
}

std::string ReplaceSubstrings(std::string_view s, std::string_view search, std::string_view repl, int64_t n) {
  std::string out;
  if (n == 0) return std::string(s);
  // The replacement before the first character counts towards n: "aé" with "-" gives "-a-é-", and
  // with n = 2 "-a-é".
  if (search.empty()) {
    out.append(repl);
    int64_t done = 1;
    for (size_t i = 0; i < s.size();) {
      size_t len = 1;
      // A lead byte takes up to three continuation bytes with it, so no replacement lands inside a
      // character.
      if (static_cast<unsigned char>(s[i]) >= 0xC0) {
        while (i + len < s.size() && len < 4 && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) len++;
      }
      out.append(s.substr(i, len));
      i += len;
      if (n < 0 || done < n) {
        out.append(repl);
        done++;
      }
    }
    return out;
  }
  size_t copied = 0;
  int64_t done = 0;
  // Searching resumes after the match, never in the replacement, so "aa" by "b" turns "aaa" into
  // "ba".
  for (size_t pos = s.find(search); pos != std::string_view::npos && (n < 0 || done < n);
       pos = s.find(search, copied)) {
    out.append(s.substr(copied, pos - copied));
    out.append(repl);
    copied = pos + search.size();
    done++;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace text
