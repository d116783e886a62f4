/*
 * Rewrites log fields before they are written: it drops, hashes, replaces, renames or masks them,
 * or edits parts of a URL, a cookie list or a text. Each filter is a module registered by
 * RegisterFieldFilters. Its settings come from JSON or UnmarshalQuarnfile, Provision or Validate
 * checks them where a filter has such rules, and Filter takes a field by value and returns the
 * changed one. The hash, ip_mask, query and regexp filters go through MapTexts, so one function
 * handles strings and string arrays alike. Both regexp filters need Provision before Filter, as
 * they replace nothing until their patterns are compiled.
 */
#include "modules/logging/field_filters.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>

#include <boost/url/parse.hpp>

#include "platform/net/netip.h"
#include "platform/text/regexp_template.h"
#include "quarn/network_address.h"

namespace logging {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsValidAction(std::string_view type) { return type == "replace" || type == "hash" || type == "delete"; }

// A new list with fn applied to each text of a string or array field; other kinds stay.
template <typename Fn>
LogField MapTexts(LogField f, Fn&& fn) {
  if (f.kind == LogField::Kind::kString) {
    f.str = fn(f.str);
  } else if (f.kind == LogField::Kind::kStrings) {
    std::vector<std::string> out;
    out.reserve(f.strings.size());
    for (const std::string& s : f.strings) out.push_back(fn(s));
    f.strings = std::move(out);
  }
  return f;
}

// Reads "delete|hash <name>" and "replace <name> <value>" lines into actions.
template <typename Action, typename NameOf>
Error ReadActions(quarnfile::Dispenser& d, std::vector<Action>& actions, NameOf name_of) {
  d.Next();  // the filter's name
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    // This must be a copy, because the NextArg calls below move the dispenser on while type is
    // still needed.
    const std::string type = d.Val();
    if (type != "delete" && type != "hash" && type != "replace") {
      return d.Errf("unrecognized subdirective %s", type);
    }
    Action a;
    a.Type = type;
    if (!d.NextArg()) return d.ArgErr();
    name_of(a) = d.Val();
    if (type == "replace") {
      if (!d.NextArg()) return d.ArgErr();
      a.Value = d.Val();
    }
    // Anything left on the line is an error, so "delete a b" is refused instead of acting on a
    // alone. The action is stored only after this check.
    if (d.NextArg()) return d.ArgErr();
    actions.push_back(std::move(a));
  }
  return {};
}

// ReadActions already refuses unknown types, but actions that come from JSON skip it, so Validate
// has to check them again.
template <typename Action>
Error ValidateActions(const std::vector<Action>& actions) {
  for (const Action& a : actions) {
    if (!IsValidAction(a.Type)) return errors::New("invalid action type");
  }
  return {};
}

// ---- query strings (form encoding) ----

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is not a hex digit; QueryUnescape tests for it before combining the
  // two halves.
  return -1;
}

// Form decoding: "+" is a space, %XX a byte; nullopt on a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must lie inside the string. In "a%4" the sign is at 1 and 1 + 2 reaches
      // the size of 3, so the escape is cut short and decoding fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For %2F the digits are 2 and 15, giving 2 * 16 + 15 = 47, which is "/".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Form encoding: unreserved bytes stay, a space is "+", the rest %XX.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    // The unsigned copy matters for bytes above 0x7f: a negative char shifted right would give an
    // index outside the digit table. Such bytes are escaped one at a time, so a two-byte UTF-8
    // character becomes two %XX groups.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
}

// ---- cookies ----

bool IsTokenChar(unsigned char c) {
  // Cuts off control characters, the space, DEL and non-ASCII bytes; the list below then removes
  // the separators. A name such as "a b" or "a=b" therefore fails.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsCookieName(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Space and comma are accepted here although strict cookie syntax excludes them. The semicolon is
// refused because it ends a pair, the quote and backslash because they would confuse quoting.
bool IsCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// The cookie value without its quotes; quoted tells whether it had them.
std::optional<std::string> ParseCookieValue(std::string_view raw, bool allow_quotes, bool* quoted) {
  *quoted = false;
  // The size test keeps a lone quote from counting as both the opening and the closing one. It
  // then stays in raw and is refused by the byte check below.
  if (allow_quotes && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    *quoted = true;
  }
  for (char c : raw) {
    if (!IsCookieValueByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(raw);
}

// A value as the cookie writer writes it: invalid bytes dropped, quoted when it holds
// a space or a comma.
std::string SanitizeCookieValue(std::string_view v, bool quoted) {
  std::string out;
  for (char c : v) {
    if (IsCookieValueByte(static_cast<unsigned char>(c))) out += c;
  }
  // The first and last kept bytes are what count: " a" gets quotes, so that a reader trimming
  // spaces does not lose the blank, while "a b" stays bare.
  if (quoted || (!out.empty() && (out.front() == ' ' || out.front() == ',' || out.back() == ' ' || out.back() == ','))) {
    return "\"" + out + "\"";
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

struct Cookie {
  std::string name;
  std::string value;
  bool quoted = false;
};

// The cookies of Cookie header lines; pairs that do not parse are dropped.
std::vector<Cookie> ReadCookies(const std::vector<std::string>& lines) {
  std::vector<Cookie> out;
  for (const std::string& line : lines) {
    std::string_view rest = TrimSpace(line);
    while (!rest.empty()) {
      std::string_view part;
      size_t semi = rest.find(';');
      if (semi == std::string_view::npos) {
        part = rest;
        rest = {};
      } else {
        part = rest.substr(0, semi);
        rest = rest.substr(semi + 1);
      }
      part = TrimSpace(part);
      // Skips the empty parts that a doubled or trailing semicolon leaves behind.
      if (part.empty()) continue;
      std::string_view name = part, val;
      if (size_t eq = part.find('='); eq != std::string_view::npos) {
        name = part.substr(0, eq);
        val = part.substr(eq + 1);
      }
      if (!IsCookieName(name)) continue;
      Cookie c;
      auto v = ParseCookieValue(val, true, &c.quoted);
      if (!v) continue;
      c.name = std::string(name);
      c.value = *std::move(v);
      out.push_back(std::move(c));
    }
  }
  return out;
}

// The cookie of a Set-Cookie line (its name, value and whether it was quoted).
std::optional<Cookie> ParseSetCookie(std::string_view line) {
  // Attributes such as Path follow the first semicolon and are not looked at. With no semicolon,
  // find gives npos and substr takes the whole line.
  std::string_view first = line.substr(0, line.find(';'));
  size_t eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = TrimSpace(first.substr(0, eq));
  if (!IsCookieName(name)) return std::nullopt;
  Cookie c;
  auto v = ParseCookieValue(TrimSpace(first.substr(eq + 1)), true, &c.quoted);
  if (!v) return std::nullopt;
  c.name = std::string(name);
  c.value = *std::move(v);
  return c;
}

// The line with the cookie's value replaced, everything else kept byte for byte.
std::string RewriteSetCookieValue(const std::string& line, const Cookie& c, std::string_view value) {
  size_t semi = line.find(';');
  std::string_view first = std::string_view(line).substr(0, semi);
  size_t eq = first.find('=');
  if (eq == std::string_view::npos || TrimSpace(first.substr(0, eq)) != c.name) return line;
  std::string_view raw = first.substr(eq + 1);
  size_t lead = 0;
  while (lead < raw.size() && (raw[lead] == ' ' || raw[lead] == '\t')) ++lead;
  // Stopping at lead keeps an all-blank value from being counted twice: the blanks are then copied
  // as the leading part, and the trailing part is empty.
  size_t trail = raw.size();
  while (trail > lead && (raw[trail - 1] == ' ' || raw[trail - 1] == '\t')) --trail;
  std::string_view trimmed = raw.substr(lead, trail - lead);
  // first is a prefix of line, so an index found in one is valid in the other.
  std::string out(line.substr(0, eq + 1));
  out.append(raw.substr(0, lead));
  const bool quote = c.quoted && trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"';
  if (quote) out += '"';
  out.append(value);
  if (quote) out += '"';
  out.append(raw.substr(trail));
  if (semi != std::string::npos) out.append(line.substr(semi));
  return out;
}

// ---- regular expressions ----

std::string ReplaceAll(const re2::RE2& re, std::string_view text, std::string_view tmpl) {
  return text::RegexpReplaceAll(re, text, tmpl);
}

Result<std::shared_ptr<const re2::RE2>> Compile(const std::string& pattern) {
  re2::RE2::Options opts;
  // RE2 would otherwise write its own log message for a bad pattern. The error is returned to the
  // caller instead, so nothing is lost. RE2 does not throw, which is why ok() has to be checked.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) return Errorf("error parsing regexp: %s", re->error());
  return std::shared_ptr<const re2::RE2>(re);
}

Error ParseInt(quarnfile::Dispenser& d, const std::string& text, int64_t& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character it cannot use, so "16x" parses as 16 with the end
  // pointer short of the end; comparing pointers refuses it. Values too large for 64 bits also
  // fail here. The range of a mask is checked later, in IPMaskFilter::Provision.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) {
    return d.Errf("error parsing %s: %v", text, errors::New("invalid syntax"));
  }
  return {};
}

}  // namespace

// Keeps the first four of the 32 digest bytes as eight lowercase hex digits: "abc" gives ba7816bf.
// Equal inputs give equal hashes, so entries can still be matched up, but with 32 bits two
// different values may collide.
std::string FieldHash(std::string_view s) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  std::string out(8, '0');
  for (int i = 0; i < 4; ++i) {
    // Byte i fills positions 2i and 2i + 1, high half first: 0xba becomes "b" and then "a".
    out[2 * i] = kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[digest[i] & 15];
  }
  return out;
}

// ---- delete, hash, replace, rename ----

quarn::ModuleInfo DeleteFilter::QuarnModule() const {
  // The last part of the id is the name used as "filter" in JSON and on a Quarnfile line, so
  // changing it breaks existing configurations.
  return {"quarn.logging.encoders.filter.delete", [] { return std::make_shared<DeleteFilter>(); }};
}
LogField DeleteFilter::Filter(LogField f) const {
  // The key and value stay in the field; the kind alone marks it as one to leave out.
  f.kind = LogField::Kind::kSkip;
  return f;
}
Error DeleteFilter::UnmarshalQuarnfile(quarnfile::Dispenser&) { return {}; }

quarn::ModuleInfo HashFilter::QuarnModule() const {
  return {"quarn.logging.encoders.filter.hash", [] { return std::make_shared<HashFilter>(); }};
}
LogField HashFilter::Filter(LogField f) const {
  return MapTexts(std::move(f), [](const std::string& s) { return FieldHash(s); });
}
Error HashFilter::UnmarshalQuarnfile(quarnfile::Dispenser&) { return {}; }

quarn::ModuleInfo ReplaceFilter::QuarnModule() const {
  return {"quarn.logging.encoders.filter.replace", [] { return std::make_shared<ReplaceFilter>(); }};
}
LogField ReplaceFilter::Filter(LogField f) const {
  // SetString also changes the kind, so a number or an object becomes a string field. That is how
  // a filter on a whole object can stand in for all of its contents.
  f.SetString(Value);
  return f;
}
Error ReplaceFilter::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  // Steps onto the filter's own name, so that the NextArg after it reads the first argument. The
  // other parsers here that take arguments start the same way.
  d.Next();
  if (d.NextArg()) Value = d.Val();
  return {};
}

quarn::ModuleInfo RenameFilter::QuarnModule() const {
  return {"quarn.logging.encoders.filter.rename", [] { return std::make_shared<RenameFilter>(); }};
}
LogField RenameFilter::Filter(LogField f) const {
  f.key = Name;
  return f;
}
Error RenameFilter::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();
  if (d.NextArg()) Name = d.Val();
  return {};
}

// ---- ip_mask ----

quarn::ModuleInfo IPMaskFilter::QuarnModule() const {
  return {"quarn.logging.encoders.filter.ip_mask", [] { return std::make_shared<IPMaskFilter>(); }};
}

// Mask casts these values to int and builds a prefix from them, so they must be in range before
// Filter runs. Zero is accepted and means that addresses of that family are not masked.
Error IPMaskFilter::Provision(quarn::Context) {
  if (IPv4MaskRaw < 0 || IPv4MaskRaw > 32) return Errorf("invalid IPv4 mask: %d (must be between 0 and 32)", IPv4MaskRaw);
  if (IPv6MaskRaw < 0 || IPv6MaskRaw > 128) {
    return Errorf("invalid IPv6 mask: %d (must be between 0 and 128)", IPv6MaskRaw);
  }
  return {};
}

std::string IPMaskFilter::Mask(std::string_view text) const {
  std::string out;
  size_t start = 0;
  bool first = true;
  // The "<=" lets an empty text run once and gives a trailing comma its own empty piece, for which
  // start equals the size. The loop ends at the break once no comma is left.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view piece = TrimSpace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                           : comma - start));
    if (!first) out += ", ";
    first = false;

    // If the split fails, the whole piece is taken as the host and no port is written back.
    std::string_view host = piece, port;
    Result<quarn::HostPort> hp = quarn::SplitHostPort(piece);
    const bool has_port = hp.ok();
    if (has_port) {
      host = hp->host;
      port = hp->port;
    }
    std::optional<net::IPAddr> ip = net::IPAddr::Parse(host);
    int bits = 0;
    if (ip) {
      bits = (ip->Is4() || ip->Is4In6()) ? static_cast<int>(IPv4MaskRaw) : static_cast<int>(IPv6MaskRaw);
    }
    if (!ip || bits == 0) {
      // Not an address, or no mask for its family: left as it is.
      out.append(piece);
    } else {
      net::IPAddr addr = *ip;
      // The IPv4 address is the last four of the 16 bytes. It has to be unwrapped first, as the
      // mask counts bits of the 32-bit address.
      if (addr.Is4In6()) addr = net::IPAddr::V4(addr.Bytes() + 12);
      std::string masked = net::IPPrefix(addr, bits).Masked().Addr().String();
      if (has_port) {
        // A colon in the masked text means IPv6, which needs brackets so that the port can be told
        // apart from the address.
        if (masked.find(':') != std::string::npos) {
          out += '[';
          out += masked;
          out += "]:";
        } else {
          out += masked;
          out += ':';
        }
        out.append(port);
      } else {
        out += masked;
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

LogField IPMaskFilter::Filter(LogField f) const {
  return MapTexts(std::move(f), [this](const std::string& s) { return Mask(s); });
}

Error IPMaskFilter::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();
  // Masks can be given by position, IPv4 first and IPv6 second, or by name in a block. Both write
  // the same members and the block is read last, so its values win.
  std::vector<std::string> args = d.RemainingArgs();
  if (args.size() > 2) return d.Err("too many arguments");
  if (args.size() >= 1) QUARN_RETURN_IF_ERROR(ParseInt(d, args[0], IPv4MaskRaw));
  if (args.size() >= 2) QUARN_RETURN_IF_ERROR(ParseInt(d, args[1], IPv6MaskRaw));
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub != "ipv4" && sub != "ipv6") return d.Errf("unrecognized subdirective %s", sub);
    if (!d.NextArg()) return d.ArgErr();
    QUARN_RETURN_IF_ERROR(ParseInt(d, d.Val(), sub == "ipv4" ? IPv4MaskRaw : IPv6MaskRaw));
  }
  return {};
}

// ---- query ----

quarn::ModuleInfo QueryFilter::QuarnModule() const {
  return {"quarn.logging.encoders.filter.query", [] { return std::make_shared<QueryFilter>(); }};
}

Error QueryFilter::Validate() { return ValidateActions(Actions); }

// Rebuilds the query from decoded pairs, so its form may change even where no action applies:
// "/s?b=2&a=1&b=3" becomes "/s?a=1&b=2&b=3". A text that does not parse as a URL is returned as it
// came.
std::string QueryFilter::Apply(const std::string& url) const {
  // Parsing serves only as a check; the splitting below is done by hand. A leading slash selects
  // the request-target grammar, because as a general reference "//x/y" would be read as host x
  // with path /y.
  const bool ok = url.starts_with("/") ? boost::urls::parse_origin_form(url).has_value()
                                       : boost::urls::parse_uri_reference(url).has_value();
  if (!ok) return url;
  // The fragment is cut off before looking for "?", since a question mark after "#" belongs to the
  // fragment.
  size_t hash = url.find('#');
  std::string_view before_fragment = std::string_view(url).substr(0, hash);
  size_t q = before_fragment.find('?');
  std::string_view base = before_fragment.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : before_fragment.substr(q + 1);

  // The map orders the output by key, and the vector keeps repeated values of one key in their
  // original order.
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Pairs holding a semicolon or a bad escape do not reach params, so they are missing from the
    // output too. A key without "=" counts as having an empty value and is written back as "a=".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    params[*key].push_back(*value);
  }
  // Actions run in their configured order and see each other's results: replace followed by hash
  // on one parameter logs the hash of the replacement, and after a delete later actions find
  // nothing. An action covers every value of a repeated parameter.
  for (const QueryFilterAction& a : Actions) {
    auto it = params.find(a.Parameter);
    if (it == params.end()) continue;
    if (a.Type == "delete") {
      params.erase(it);
    } else if (a.Type == "replace") {
      for (std::string& v : it->second) v = a.Value;
    } else if (a.Type == "hash") {
      for (std::string& v : it->second) v = FieldHash(v);
    }
  }
  std::string out(base);
  std::string encoded;
  for (const auto& [k, values] : params) {
    for (const std::string& v : values) {
      if (!encoded.empty()) encoded += '&';
      AppendQueryEscaped(encoded, k);
      encoded += '=';
      AppendQueryEscaped(encoded, v);
    }
  }
  // When no pair is left, the question mark goes as well.
  if (!encoded.empty()) {
    out += '?';
    out += encoded;
  }
  if (hash != std::string::npos) out.append(url.substr(hash));
  return out;
}

LogField QueryFilter::Filter(LogField f) const {
  return MapTexts(std::move(f), [this](const std::string& s) { return Apply(s); });
}

Error QueryFilter::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  return ReadActions(d, Actions, [](QueryFilterAction& a) -> std::string& { return a.Parameter; });
}

// ---- cookie ----

quarn::ModuleInfo CookieFilter::QuarnModule() const {
  return {"quarn.logging.encoders.filter.cookie", [] { return std::make_shared<CookieFilter>(); }};
}

Error CookieFilter::Validate() { return ValidateActions(Actions); }

// Joins the cookies of all lines into one: "a=1; b=2" and "c=3" with b deleted give the single
// line "a=1; c=3". A field that is not a string array passes through unchanged.
LogField CookieFilter::Filter(LogField f) const {
  if (f.kind != LogField::Kind::kStrings) return f;
  std::string line;
  for (Cookie& c : ReadCookies(f.strings)) {
    // The first action with a matching name decides, unlike in QueryFilter::Apply, where several
    // can apply in turn. Names are compared with case.
    auto action = std::find_if(Actions.begin(), Actions.end(), [&](const auto& a) { return a.Name == c.name; });
    if (action != Actions.end()) {
      if (action->Type == "delete") continue;
      if (action->Type == "replace") c.value = action->Value;
      if (action->Type == "hash") c.value = FieldHash(c.value);
    }
    // The separator depends on what has been written so far, so deleting the first cookie leaves
    // no stray "; " at the front.
    if (!line.empty()) line += "; ";
    line += c.name;
    line += '=';
    line += SanitizeCookieValue(c.value, false);
  }
  std::vector<std::string> out;
  // With no cookie left the field becomes an empty array, not an array holding an empty string.
  if (!line.empty()) out.push_back(std::move(line));
  f.SetStrings(std::move(out));
  return f;
}

Error CookieFilter::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  return ReadActions(d, Actions, [](CookieFilterAction& a) -> std::string& { return a.Name; });
}

// ---- set_cookie ----

quarn::ModuleInfo SetCookieFilter::QuarnModule() const {
  return {"quarn.logging.encoders.filter.set_cookie", [] { return std::make_shared<SetCookieFilter>(); }};
}

Error SetCookieFilter::Validate() { return ValidateActions(Actions); }

// Each line is a cookie of its own with attributes, so lines are handled one by one and not merged
// as in CookieFilter. Lines that do not parse, or that no action names, are kept as they are.
LogField SetCookieFilter::Filter(LogField f) const {
  if (f.kind != LogField::Kind::kStrings) return f;
  std::vector<std::string> out;
  for (const std::string& line : f.strings) {
    std::optional<Cookie> c = ParseSetCookie(line);
    if (!c) {
      out.push_back(line);
      continue;
    }
    auto action = std::find_if(Actions.begin(), Actions.end(), [&](const auto& a) { return a.Name == c->name; });
    if (action == Actions.end()) {
      out.push_back(line);
    } else if (action->Type == "replace") {
      // There is no branch for "delete": the line is simply not added to out. Validate limits the
      // types to three, so what falls through here is a delete.
      out.push_back(RewriteSetCookieValue(line, *c, action->Value));
    } else if (action->Type == "hash") {
      out.push_back(RewriteSetCookieValue(line, *c, FieldHash(c->value)));
    }
  }
  f.SetStrings(std::move(out));
  return f;
}

Error SetCookieFilter::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  return ReadActions(d, Actions, [](CookieFilterAction& a) -> std::string& { return a.Name; });
}

// ---- regexp ----

quarn::ModuleInfo RegexpFilter::QuarnModule() const {
  return {"quarn.logging.encoders.filter.regexp", [] { return std::make_shared<RegexpFilter>(); }};
}

Error RegexpFilter::Provision(quarn::Context) {
  auto re = Compile(RawRegexp);
  if (!re.ok()) return re.error();
  re_ = *std::move(re);
  return {};
}

LogField RegexpFilter::Filter(LogField f) const {
  // re_ is set by Provision; before that the field is returned as it is instead of dereferencing
  // null.
  if (!re_) return f;
  return MapTexts(std::move(f), [this](const std::string& s) { return ReplaceAll(*re_, s, Value); });
}

Error RegexpFilter::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();
  if (d.NextArg()) RawRegexp = d.Val();
  if (d.NextArg()) Value = d.Val();
  return {};
}

// ---- multi_regexp ----

quarn::ModuleInfo MultiRegexpFilter::QuarnModule() const {
  return {"quarn.logging.encoders.filter.multi_regexp", [] { return std::make_shared<MultiRegexpFilter>(); }};
}

// For building the filter in code, as opposed to from a configuration. The limits are tested
// before anything is stored, so a refused call leaves Operations as it was. Lengths are counted in
// bytes.
Error MultiRegexpFilter::AddOperation(std::string pattern, std::string value) {
  if (Operations.size() >= kMaxOperations) {
    return Errorf("cannot add operation: maximum %d operations allowed", static_cast<int64_t>(kMaxOperations));
  }
  if (pattern.empty()) return errors::New("regexp pattern cannot be empty");
  if (pattern.size() > kMaxPatternLength) {
    return Errorf("regexp pattern too long: %d characters (maximum %d)", static_cast<int64_t>(pattern.size()),
                  static_cast<int64_t>(kMaxPatternLength));
  }
  RegexpFilterOperation op;
  op.RawRegexp = std::move(pattern);
  op.Value = std::move(value);
  Operations.push_back(std::move(op));
  return {};
}

// Repeats the limits of AddOperation because JSON fills Operations directly. Length is checked
// before compiling, so an oversized pattern does not reach RE2. The positions in the messages
// count from 0.
Error MultiRegexpFilter::Provision(quarn::Context) {
  const auto max_ops = static_cast<int64_t>(kMaxOperations);
  const auto max_len = static_cast<int64_t>(kMaxPatternLength);
  if (Operations.size() > kMaxOperations) {
    return Errorf("too many regexp operations: %d (maximum %d allowed)", static_cast<int64_t>(Operations.size()), max_ops);
  }
  if (Operations.empty()) return errors::New("multi_regexp filter requires at least one operation");
  for (size_t i = 0; i < Operations.size(); ++i) {
    // A reference, so the compiled pattern is stored in Operations itself, where Apply looks for
    // it.
    RegexpFilterOperation& op = Operations[i];
    const auto n = static_cast<int64_t>(i);
    if (op.RawRegexp.size() > kMaxPatternLength) {
      return Errorf("regexp pattern %d too long: %d characters (maximum %d)", n,
                    static_cast<int64_t>(op.RawRegexp.size()), max_len);
    }
    if (op.RawRegexp.empty()) return Errorf("regexp pattern %d cannot be empty", n);
    auto re = Compile(op.RawRegexp);
    if (!re.ok()) return Errorf("compiling regexp pattern %d (%s): %v", n, op.RawRegexp, re.error());
    op.re = *std::move(re);
  }
  return {};
}

Error MultiRegexpFilter::Validate() {
  const auto max_ops = static_cast<int64_t>(kMaxOperations);
  if (Operations.empty()) return errors::New("multi_regexp filter requires at least one operation");
  if (Operations.size() > kMaxOperations) {
    return Errorf("too many regexp operations: %d (maximum %d allowed)", static_cast<int64_t>(Operations.size()), max_ops);
  }
  for (size_t i = 0; i < Operations.size(); ++i) {
    const RegexpFilterOperation& op = Operations[i];
    const auto n = static_cast<int64_t>(i);
    if (op.RawRegexp.empty()) return Errorf("regexp pattern %d cannot be empty", n);
    if (op.RawRegexp.size() > kMaxPatternLength) {
      return Errorf("regexp pattern %d too long: %d characters (maximum %d)", n,
                    static_cast<int64_t>(op.RawRegexp.size()), static_cast<int64_t>(kMaxPatternLength));
    }
    // Provision has to run first: it alone fills re, so a missing one here means that the step was
    // skipped.
    if (!op.re) return Errorf("regexp pattern %d not compiled (call Provision first)", n);
  }
  return {};
}

// Runs the operations as a chain, each on the output of the one before: a to b followed by b to c
// turns "a" into "c". Their order is therefore part of the configuration.
std::string MultiRegexpFilter::Apply(std::string_view text) const {
  // substr stops at the end of a shorter text, so this only cuts longer ones. The cut bounds the
  // work per value, and what lies beyond it is dropped from the log.
  std::string cur(text.substr(0, kMaxInputLength));
  for (const RegexpFilterOperation& op : Operations) {
    if (!op.re) continue;
    cur = ReplaceAll(*op.re, cur, op.Value);
    // A replacement can be longer than its match, so the limit is applied again after each step to
    // keep the next one bounded too.
    if (cur.size() > kMaxInputLength) cur.resize(kMaxInputLength);
  }
  return cur;
}

LogField MultiRegexpFilter::Filter(LogField f) const {
  return MapTexts(std::move(f), [this](const std::string& s) { return Apply(s); });
}

Error MultiRegexpFilter::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() != "regexp") return d.Errf("unrecognized subdirective %s", d.Val());
    // Tested before the line is read, so going over the limit is reported at the line that does
    // so, not later by Provision without a position.
    if (Operations.size() >= kMaxOperations) {
      return d.Errf("too many regexp operations (maximum %d allowed)", static_cast<int64_t>(kMaxOperations));
    }
    if (!d.NextArg()) return d.ArgErr();
    std::string pattern = d.Val();
    if (pattern.size() > kMaxPatternLength) {
      return d.Errf("regexp pattern too long (maximum %d characters)", static_cast<int64_t>(kMaxPatternLength));
    }
    if (pattern.empty()) return d.Err("regexp pattern cannot be empty");
    if (!d.NextArg()) return d.ArgErr();
    RegexpFilterOperation op;
    op.RawRegexp = std::move(pattern);
    op.Value = d.Val();
    Operations.push_back(std::move(op));
  }
  if (Operations.empty()) return d.Err("multi_regexp filter requires at least one regexp operation");
  return {};
}

// Has to run before a configuration names one of these filters, since modules are looked up by id.
// A new filter needs a line here as well as its QuarnModule.
void RegisterFieldFilters() {
  quarn::RegisterModule<DeleteFilter>();
  quarn::RegisterModule<HashFilter>();
  quarn::RegisterModule<ReplaceFilter>();
  quarn::RegisterModule<IPMaskFilter>();
  quarn::RegisterModule<QueryFilter>();
  quarn::RegisterModule<CookieFilter>();
  quarn::RegisterModule<SetCookieFilter>();
  quarn::RegisterModule<RegexpFilter>();
  quarn::RegisterModule<RenameFilter>();
  quarn::RegisterModule<MultiRegexpFilter>();
}

}  // namespace logging
