/*
 * Turns text into a URLRecord and back with a state machine that walks one byte at a time.
 * ParseURL and ParseURLWithOverride clean the input and hand it to Parser::Run, which fills the
 * record in place while a cursor, a text buffer and three flags carry what one state leaves for
 * the next. A state that meets a byte belonging to its successor steps the cursor back so that the
 * byte is read again. Dot segments, drive letters and default ports are settled during the walk,
 * so Href merely joins the stored parts.
 */
#include "platform/urlpattern/whatwg_url.h"

#include <algorithm>

namespace urlpattern {

namespace {

// Lies outside 0 to 255, the range At gives for real bytes, so even byte 0xFF cannot be taken for
// the end of input.
constexpr int kEOF = -1;

bool IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds s alone, so lower must already be in lower case.
bool EqualsLowerASCII(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (Lower(s[i]) != lower[i]) return false;
  }
  return true;
}

bool IsSingleDot(std::string_view s) { return s == "." || EqualsLowerASCII(s, "%2e"); }

bool IsDoubleDot(std::string_view s) {
  return s == ".." || EqualsLowerASCII(s, ".%2e") || EqualsLowerASCII(s, "%2e.") || EqualsLowerASCII(s, "%2e%2e");
}

// Accepts the '|' spelling too. The path state rewrites it to ':' in the first segment of a file
// path, so stored segments are tested with the stricter form below.
bool IsWindowsDriveLetter(std::string_view s) { return s.size() == 2 && IsAlpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool IsNormalizedWindowsDriveLetter(std::string_view s) { return s.size() == 2 && IsAlpha(s[0]) && s[1] == ':'; }

// The pair must end the text or be followed by a delimiter: "C:" and "C|/x" qualify, "C:x" does
// not.
bool StartsWithWindowsDriveLetter(std::string_view s) {
  if (s.size() < 2 || !IsWindowsDriveLetter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void ShortenPath(URLRecord& url) {
  if (url.scheme == "file" && url.path.size() == 1 && IsNormalizedWindowsDriveLetter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
std::string Prepare(std::string_view input, bool trim) {
  // Overrides pass false, so outer spaces stay in the piece and reach the states as ordinary
  // bytes.
  if (trim) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  }
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

class Parser {
 public:
  Parser(std::string input, URLRecord& url, const URLRecord* base, URLState override)
      : in_(std::move(input)), url_(url), base_(base), override_(override) {}

  bool Run();

 private:
  // A position before or past the text reads as kEOF. The cast keeps bytes of 0x80 and up from
  // turning negative where char is signed.
  int At(long p) const {
    return p >= 0 && static_cast<size_t>(p) < in_.size() ? static_cast<unsigned char>(in_[p]) : kEOF;
  }
  // What follows the current byte, without that byte; the states use it to look ahead.
  std::string_view Remaining() const {
    size_t from = static_cast<size_t>(p_ + 1);
    return from <= in_.size() ? std::string_view(in_).substr(from) : std::string_view();
  }
  bool HasOverride() const { return override_ != URLState::kNone; }

  std::string in_;
  URLRecord& url_;
  const URLRecord* base_;
  URLState override_;
  long p_ = 0;
  std::string buffer_;
  // Run resets neither these flags nor the cursor, so a Parser serves for one Run.
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
};

// Returns true on success, including the early returns of state overrides.
bool Parser::Run() {
  URLState state = HasOverride() ? override_ : URLState::kSchemeStart;
  // p_++ follows each state, so a p_-- inside one means that the next state reads the same byte,
  // and an extra p_++ skips a byte. p_ can be -1 for a moment, hence the signed type.
  for (;; p_++) {
    const int c = At(p_);
    switch (state) {
      case URLState::kNone:
      case URLState::kSchemeStart:
        if (IsAlpha(c)) {
          buffer_ += Lower(static_cast<char>(c));
          state = URLState::kScheme;
        } else if (!HasOverride()) {
          state = URLState::kNoScheme;
          p_--;
        } else {
          return false;
        }
        break;

      case URLState::kScheme:
        if (IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += Lower(static_cast<char>(c));
        } else if (c == ':') {
          if (HasOverride()) {
            // Under an override, a change that is not allowed counts as success and leaves url as
            // it was: crossing between special and other schemes, going to "file" with credentials
            // or a port, or leaving a file URL whose host is empty.
            if (url_.IsSpecial() != IsSpecialScheme(buffer_)) return true;
            if ((url_.IncludesCredentials() || url_.port) && buffer_ == "file") return true;
            if (url_.scheme == "file" && url_.host && url_.host->empty()) return true;
          }
          url_.scheme = buffer_;
          if (HasOverride()) {
            // http with port 443 turned into https ends up with no port, since 443 is now the
            // default.
            if (url_.port && *url_.port == DefaultPort(url_.scheme)) url_.port.reset();
            return true;
          }
          buffer_.clear();
          if (url_.scheme == "file") {
            state = URLState::kFile;
          } else if (url_.IsSpecial() && base_ && base_->scheme == url_.scheme) {
            state = URLState::kSpecialRelativeOrAuthority;
          } else if (url_.IsSpecial()) {
            state = URLState::kSpecialAuthoritySlashes;
          } else if (!Remaining().empty() && Remaining()[0] == '/') {
            state = URLState::kPathOrAuthority;
            p_++;
          } else {
            url_.has_opaque_path = true;
            url_.opaque_path.clear();
            state = URLState::kOpaquePath;
          }
        } else if (!HasOverride()) {
          // The text read so far was no scheme, as in "foo/bar". Setting -1 makes the loop start
          // again at byte 0.
          buffer_.clear();
          state = URLState::kNoScheme;
          p_ = -1;
        } else {
          // An override whose text ends before a ':' also fails here, so its caller has to supply
          // the colon.
          return false;
        }
        break;

      case URLState::kNoScheme:
        // Without a base there is nothing to resolve against, and an opaque base accepts nothing
        // but a new fragment.
        if (!base_ || (base_->has_opaque_path && c != '#')) return false;
        if (base_->has_opaque_path && c == '#') {
          url_.scheme = base_->scheme;
          url_.has_opaque_path = true;
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          url_.fragment = "";
          state = URLState::kFragment;
        } else if (base_->scheme != "file") {
          state = URLState::kRelative;
          p_--;
        } else {
          state = URLState::kFile;
          p_--;
        }
        break;

      case URLState::kSpecialRelativeOrAuthority:
        if (c == '/' && !Remaining().empty() && Remaining()[0] == '/') {
          state = URLState::kSpecialAuthorityIgnoreSlashes;
          p_++;
        } else {
          state = URLState::kRelative;
          p_--;
        }
        break;

      case URLState::kPathOrAuthority:
        if (c == '/') {
          state = URLState::kAuthority;
        } else {
          state = URLState::kPath;
          p_--;
        }
        break;

      case URLState::kRelative:
        url_.scheme = base_->scheme;
        if (c == '/' || (url_.IsSpecial() && c == '\\')) {
          state = URLState::kRelativeSlash;
        } else {
          // The base is copied first and then cut back: '?' replaces the query, '#' keeps path and
          // query, other text drops the query and the last segment. At the end of input the copy
          // stands, so an empty reference gives the base without its fragment.
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = "";
            state = URLState::kQuery;
          } else if (c == '#') {
            url_.fragment = "";
            state = URLState::kFragment;
          } else if (c != kEOF) {
            url_.query.reset();
            ShortenPath(url_);
            state = URLState::kPath;
            p_--;
          }
        }
        break;

      case URLState::kRelativeSlash:
        if (url_.IsSpecial() && (c == '/' || c == '\\')) {
          state = URLState::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = URLState::kAuthority;
        } else {
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          state = URLState::kPath;
          p_--;
        }
        break;

      case URLState::kSpecialAuthoritySlashes:
        state = URLState::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && !Remaining().empty() && Remaining()[0] == '/') {
          p_++;
        } else {
          p_--;
        }
        break;

      case URLState::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = URLState::kAuthority;
          p_--;
        }
        break;

      case URLState::kAuthority:
        if (c == '@') {
          // The earlier '@' turns out to belong to the credentials. In "u:p@q@h" the first '@'
          // stores password "p"; the second finds "q" in the buffer, makes it "%40q" and appends
          // it, giving "p%40q".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (size_t i = 0; i < buffer_.size(); i++) {
            // The first ':' splits name from password; later ones go into the password.
            if (buffer_[i] == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            PercentEncodeAppend(password_token_seen_ ? url_.password : url_.username,
                                std::string_view(buffer_).substr(i, 1), EncodeSet::kUserinfo);
          }
          buffer_.clear();
        } else if (c == kEOF || c == '/' || c == '?' || c == '#' || (url_.IsSpecial() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return false;
          p_ -= static_cast<long>(buffer_.size()) + 1;
          buffer_.clear();
          state = URLState::kHost;
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case URLState::kHost:
      case URLState::kHostname:
        if (HasOverride() && url_.scheme == "file") {
          p_--;
          state = URLState::kFileHost;
        } else if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return false;
          if (override_ == URLState::kHostname) return false;
          std::optional<std::string> host = ParseHost(buffer_, !url_.IsSpecial());
          if (!host) return false;
          url_.host = std::move(host);
          buffer_.clear();
          state = URLState::kPort;
        } else if (c == kEOF || c == '/' || c == '?' || c == '#' || (url_.IsSpecial() && c == '\\')) {
          p_--;
          if (url_.IsSpecial() && buffer_.empty()) return false;
          // An override cannot empty the host while credentials or a port depend on it.
          if (HasOverride() && buffer_.empty() && (url_.IncludesCredentials() || url_.port)) return false;
          std::optional<std::string> host = ParseHost(buffer_, !url_.IsSpecial());
          if (!host) return false;
          url_.host = std::move(host);
          buffer_.clear();
          state = URLState::kPathStart;
          if (HasOverride()) return true;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        break;

      case URLState::kPort:
        if (IsDigit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (c == kEOF || c == '/' || c == '?' || c == '#' || (url_.IsSpecial() && c == '\\') || HasOverride()) {
          if (!buffer_.empty()) {
            long port = 0;
            for (char d : buffer_) {
              port = port * 10 + (d - '0');
              // Tested after each digit, so a long run of digits fails before port can overflow.
              if (port > 65535) return false;
            }
            if (port == DefaultPort(url_.scheme)) {
              url_.port.reset();
            } else {
              url_.port = static_cast<uint16_t>(port);
            }
            buffer_.clear();
          }
          if (HasOverride()) return true;
          state = URLState::kPathStart;
          p_--;
        } else {
          return false;
        }
        break;

      case URLState::kFile:
        url_.scheme = "file";
        url_.host = "";
        if (c == '/' || c == '\\') {
          state = URLState::kFileSlash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = "";
            state = URLState::kQuery;
          } else if (c == '#') {
            url_.fragment = "";
            state = URLState::kFragment;
          } else if (c != kEOF) {
            url_.query.reset();
            if (!StartsWithWindowsDriveLetter(std::string_view(in_).substr(static_cast<size_t>(p_)))) {
              ShortenPath(url_);
            } else {
              url_.path.clear();
            }
            state = URLState::kPath;
            p_--;
          }
        } else {
          state = URLState::kPath;
          p_--;
        }
        break;

      case URLState::kFileSlash:
        if (c == '/' || c == '\\') {
          state = URLState::kFileHost;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            if (!StartsWithWindowsDriveLetter(std::string_view(in_).substr(std::min(in_.size(), static_cast<size_t>(p_)))) &&
                !base_->path.empty() && IsNormalizedWindowsDriveLetter(base_->path[0])) {
              url_.path.push_back(base_->path[0]);
            }
          }
          state = URLState::kPath;
          p_--;
        }
        break;

      case URLState::kFileHost:
        if (c == kEOF || c == '/' || c == '\\' || c == '?' || c == '#') {
          p_--;
          if (!HasOverride() && IsWindowsDriveLetter(buffer_)) {
            state = URLState::kPath;
          } else if (buffer_.empty()) {
            url_.host = "";
            if (HasOverride()) return true;
            state = URLState::kPathStart;
          } else {
            std::optional<std::string> host = ParseHost(buffer_, !url_.IsSpecial());
            if (!host) return false;
            if (*host == "localhost") host = "";
            url_.host = std::move(host);
            if (HasOverride()) return true;
            buffer_.clear();
            state = URLState::kPathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case URLState::kPathStart:
        if (url_.IsSpecial()) {
          state = URLState::kPath;
          if (c != '/' && c != '\\') p_--;
        } else if (!HasOverride() && c == '?') {
          url_.query = "";
          state = URLState::kQuery;
        } else if (!HasOverride() && c == '#') {
          url_.fragment = "";
          state = URLState::kFragment;
        } else if (c != kEOF) {
          state = URLState::kPath;
          if (c != '/') p_--;
        } else if (HasOverride() && !url_.host) {
          url_.path.emplace_back();
        }
        break;

      case URLState::kPath: {
        const bool slash = c == '/' || (url_.IsSpecial() && c == '\\');
        if (c == kEOF || slash || (!HasOverride() && (c == '?' || c == '#'))) {
          // A dot segment at the end leaves an empty segment, so the path still ends in a slash:
          // "/a/b/.." and "/a/." both become ["a", ""]. With a slash behind it, a single dot adds
          // nothing.
          if (IsDoubleDot(buffer_)) {
            ShortenPath(url_);
            if (!slash) url_.path.emplace_back();
          } else if (IsSingleDot(buffer_) && !slash) {
            url_.path.emplace_back();
          } else if (!IsSingleDot(buffer_)) {
            if (url_.scheme == "file" && url_.path.empty() && IsWindowsDriveLetter(buffer_)) buffer_[1] = ':';
            url_.path.push_back(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            url_.query = "";
            state = URLState::kQuery;
          }
          if (c == '#') {
            url_.fragment = "";
            state = URLState::kFragment;
          }
        } else {
          char ch = static_cast<char>(c);
          PercentEncodeAppend(buffer_, std::string_view(&ch, 1), EncodeSet::kPath);
        }
        break;
      }

      case URLState::kOpaquePath:
        if (c == '?') {
          url_.query = "";
          state = URLState::kQuery;
        } else if (c == '#') {
          url_.fragment = "";
          state = URLState::kFragment;
        } else if (c != kEOF) {
          char ch = static_cast<char>(c);
          PercentEncodeAppend(url_.opaque_path, std::string_view(&ch, 1), EncodeSet::kC0Control);
        }
        break;

      case URLState::kQuery:
        if ((!HasOverride() && c == '#') || c == kEOF) {
          if (!url_.query) url_.query = "";
          // The text is appended, so under an override an existing query stays in front unless the
          // caller empties it first.
          PercentEncodeAppend(*url_.query, buffer_, url_.IsSpecial() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer_.clear();
          if (c == '#') {
            url_.fragment = "";
            state = URLState::kFragment;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case URLState::kFragment:
        if (c != kEOF) {
          if (!url_.fragment) url_.fragment = "";
          char ch = static_cast<char>(c);
          PercentEncodeAppend(*url_.fragment, std::string_view(&ch, 1), EncodeSet::kFragment);
        }
        break;
    }
    // A state that stepped back at the end leaves p_ below the size, so this test fails and the
    // next state also gets to see the end of input. Without a step back the walk is over.
    if (c == kEOF && p_ >= static_cast<long>(in_.size())) break;
  }
  return true;
}

}  // namespace

bool IsSpecialScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

int DefaultPort(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return -1;
}

bool URLRecord::IsSpecial() const { return IsSpecialScheme(scheme); }

std::string URLRecord::PathString() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  // ["a", ""] prints as "/a/", and an empty list as nothing.
  for (const std::string& seg : path) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string URLRecord::Href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (IncludesCredentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  // Without a host, the path ["", "x"] would print as "//x" and be read back as host x; the "/."
  // in front keeps it a path.
  if (!host && !has_opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
  out += PathString();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<URLRecord> ParseURL(std::string_view input, const URLRecord* base) {
  URLRecord url;
  Parser parser(Prepare(ToScalarValues(input), true), url, base, URLState::kNone);
  if (!parser.Run()) return std::nullopt;
  return url;
}

bool ParseURLWithOverride(std::string_view input, URLRecord& url, URLState state_override) {
  // No base is given, so kRelative must not be the override: that state reads base_ at once.
  Parser parser(Prepare(ToScalarValues(input), false), url, nullptr, state_override);
  return parser.Run();
}

}  // namespace urlpattern
