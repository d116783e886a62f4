/*
 * Rewrites short placeholders in Quarnfile tokens into their full names, and looks up the short
 * form of a full one. Apply works in two stages: a left-to-right scan replaces the fixed
 * shorthands of kPairs, then each entry of kRules makes its own pass over the result for
 * shorthands that carry a name. ApplyToSegment runs this on a segment's tokens, and
 * WasReplacedPlaceholderShorthand reads kPairs backwards. The tables are constant and the replacer
 * holds no state.
 */
#include "quarnconfig/httpquarnfile/shorthands.h"

#include <utility>

namespace httpquarnfile {

namespace {

struct Pair {
  std::string_view shorthand, placeholder;
};

// Each shorthand includes its closing brace, so none is a prefix of another and the order of
// entries does not affect Apply. It also keeps "{path.0}" from matching "{path}", leaving it to
// the rules.
constexpr Pair kPairs[] = {
    {"{host}", "{http.request.host}"},
    {"{hostport}", "{http.request.hostport}"},
    {"{port}", "{http.request.port}"},
    {"{orig_method}", "{http.request.orig_method}"},
    {"{orig_uri}", "{http.request.orig_uri}"},
    {"{orig_path}", "{http.request.orig_uri.path}"},
    {"{orig_dir}", "{http.request.orig_uri.path.dir}"},
    {"{orig_file}", "{http.request.orig_uri.path.file}"},
    {"{orig_query}", "{http.request.orig_uri.query}"},
    {"{orig_?query}", "{http.request.orig_uri.prefixed_query}"},
    {"{method}", "{http.request.method}"},
    {"{uri}", "{http.request.uri}"},
    {"{%uri}", "{http.request.uri_escaped}"},
    {"{path}", "{http.request.uri.path}"},
    {"{%path}", "{http.request.uri.path_escaped}"},
    {"{dir}", "{http.request.uri.path.dir}"},
    {"{file}", "{http.request.uri.path.file}"},
    {"{query}", "{http.request.uri.query}"},
    {"{%query}", "{http.request.uri.query_escaped}"},
    {"{?query}", "{http.request.uri.prefixed_query}"},
    {"{remote}", "{http.request.remote}"},
    {"{remote_host}", "{http.request.remote.host}"},
    {"{remote_port}", "{http.request.remote.port}"},
    {"{scheme}", "{http.request.scheme}"},
    {"{uuid}", "{http.request.uuid}"},
    {"{tls_cipher}", "{http.request.tls.cipher_suite}"},
    {"{tls_version}", "{http.request.tls.version}"},
    {"{tls_client_fingerprint}", "{http.request.tls.client.fingerprint}"},
    {"{tls_client_issuer}", "{http.request.tls.client.issuer}"},
    {"{tls_client_serial}", "{http.request.tls.client.serial}"},
    {"{tls_client_subject}", "{http.request.tls.client.subject}"},
    {"{tls_client_certificate_pem}", "{http.request.tls.client.certificate_pem}"},
    {"{tls_client_certificate_der_base64}", "{http.request.tls.client.certificate_der_base64}"},
    {"{upstream_hostport}", "{http.reverse_proxy.upstream.hostport}"},
    {"{client_ip}", "{http.vars.client_ip}"},
};

// "{<prefix>.<name>}" -> "{<target>.<name>}", the name of word characters and hyphens
// (and dots where allowed).
struct Rule {
  std::string_view prefix, target;
  // With dots, "{re.name.1}" becomes "{http.regexp.name.1}"; without them "{header.a.b}" stays as
  // written, since the name ends at a dot instead of a brace.
  bool dots;
};

// The rules run one after another on the same text. Their targets start with "http", which is no
// rule's prefix, so a rewritten placeholder is not rewritten again; a new prefix must keep that
// true.
constexpr Rule kRules[] = {
    {"header", "http.request.header", false},   {"cookie", "http.request.cookie", false},
    {"labels", "http.request.host.labels", false}, {"path", "http.request.uri.path", false},
    {"file", "http.request.uri.path.file", false}, {"query", "http.request.uri.query", false},
    {"re", "http.regexp", true},                 {"vars", "http.vars", false},
    {"rp", "http.reverse_proxy", true},          {"resp", "http.intercept", true},
    {"err", "http.error", true},                 {"file_match", "http.matchers.file", false},
};

// Spelled-out ASCII ranges keep the result independent of the locale and refuse bytes of
// multi-byte characters.
bool nameChar(char c, bool dots) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         (dots && c == '.');
}

// Copies the input to out, replacing complete matches on the way: for the header rule
// "a{header.X-Id}b" gives "a{http.request.header.X-Id}b". An empty name matches as well.
std::string applyRule(const std::string& in, const Rule& r) {
  const std::string open = "{" + std::string(r.prefix) + ".";
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t at = in.find(open, i);
    if (at == std::string::npos) break;
    std::size_t j = at + open.size();
    while (j < in.size() && nameChar(in[j], r.dots)) ++j;
    if (j < in.size() && in[j] == '}') {
      out.append(in, i, at - i);
      out += "{";
      out += r.target;
      out += ".";
      out.append(in, at + open.size(), j - at - open.size());
      out += "}";
      i = j + 1;
    } else {
      // No match: copy up to and including this brace and search on right behind it, so that a
      // placeholder starting inside the failed one is still found, as in "{header.{header.x}".
      out.append(in, i, at + 1 - i);
      i = at + 1;
    }
  }
  // Adds what follows the last match. i may equal the length here, which append accepts and treats
  // as nothing left.
  out.append(in, i, std::string::npos);
  return out;
}

std::string_view trimBraces(std::string_view s) {
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  return s;
}

}  // namespace

ShorthandReplacer NewShorthandReplacer() { return ShorthandReplacer{}; }

// "{host}{path.0}" first becomes "{http.request.host}{path.0}", and the path rule then gives
// "{http.request.host}{http.request.uri.path.0}".
std::string ShorthandReplacer::Apply(std::string_view text) const {
  std::string out;
  // Both stages need an opening brace to match, so text without one is returned unchanged.
  if (text.find('{') == std::string_view::npos) return std::string(text);
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const auto& p : kPairs) {
        if (text.substr(i).starts_with(p.shorthand)) {
          out += p.placeholder;
          // Moves past the shorthand in the input; the inserted placeholder is not scanned again
          // in this stage.
          i += p.shorthand.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  for (const auto& r : kRules) out = applyRule(out, r);
  return out;
}

void ShorthandReplacer::ApplyToSegment(quarnfile::Segment* segment) const {
  if (!segment) return;
  // Just the text changes, so file and line still point to where the token was written.
  for (auto& t : *segment) t.Text = Apply(t.Text);
}

// "{http.request.uri.path}" and "http.request.uri.path" both give "{path}". Placeholders made by
// kRules, such as those for a header, are not in the table and give an empty string.
std::string WasReplacedPlaceholderShorthand(std::string_view placeholder) {
  std::string_view want = trimBraces(placeholder);
  for (const auto& p : kPairs) {
    if (trimBraces(p.placeholder) == want) return std::string(p.shorthand);
  }
  return "";
}

}  // namespace httpquarnfile
