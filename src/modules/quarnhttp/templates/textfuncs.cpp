// The text functions of templates: front matter, Markdown, tag stripping, human-readable
// sizes and times, path escaping.

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "modules/quarnhttp/templates/tplcontext.h"
#include "platform/task/blocking.h"
#include "platform/text/format.h"
#include "platform/text/utf8.h"
#include "platform/timeutil/time.h"

namespace templates {

using tmpl::Value;

namespace {

// The outermost value counts as depth 0. Deeper YAML is refused with an error, while deeper TOML
// values become empty; either way the recursion ends.
constexpr int kMaxFrontMatterDepth = 64;

// YAML hands over scalars as text, so their type is decided here, in this order: quoted text,
// boolean, null, integer, floating point, plain text. Thus n: 3 is an integer, n: "3" stays a
// string and n: 3.5 is a double.
Result<Value> FromYAML(const YAML::Node& n, int depth) {
  if (depth > kMaxFrontMatterDepth) return errors::New("front matter nested too deeply");
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return Value();
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return Value(s);  // quoted
      if (s == "true" || s == "True" || s == "TRUE") return Value(true);
      if (s == "false" || s == "False" || s == "FALSE") return Value(false);
      if (s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
      int64_t i = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
      // The whole scalar has to be consumed, so "3 apples" stays text. An integer too large for 64
      // bits also fails here and is then read as a double.
      if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return Value(i);
      double d = 0;
      auto [pd, ecd] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (ecd == std::errc() && pd == s.data() + s.size() && !s.empty()) return Value(d);
      return Value(s);
    }
    case YAML::NodeType::Sequence: {
      tmpl::List l;
      for (const auto& e : n) {
        Result<Value> v = FromYAML(e, depth + 1);
        // The first failing element ends the conversion, so no partly filled list is returned.
        if (!v.ok()) return v;
        l.push_back(*v);
      }
      return Value(std::move(l));
    }
    case YAML::NodeType::Map: {
      tmpl::Map m;
      for (const auto& kv : n) {
        Result<Value> v = FromYAML(kv.second, depth + 1);
        if (!v.ok()) return v;
        m[kv.first.Scalar()] = *v;
      }
      return Value(std::move(m));
    }
  }
  return Value();
}

// Walks tables and arrays recursively and maps each leaf to the matching template value. Unlike
// the YAML conversion it reports no errors, as the parser has already settled the types.
Value FromTOML(const toml::node& n, int depth) {
  if (depth > kMaxFrontMatterDepth) return Value();
  if (auto* t = n.as_table()) {
    tmpl::Map m;
    for (const auto& [k, v] : *t) m[std::string(k.str())] = FromTOML(v, depth + 1);
    return Value(std::move(m));
  }
  if (auto* a = n.as_array()) {
    tmpl::List l;
    for (const auto& v : *a) l.push_back(FromTOML(v, depth + 1));
    return Value(std::move(l));
  }
  if (auto s = n.value<std::string>(); s && n.is_string()) return Value(*s);
  if (n.is_integer()) return Value(static_cast<int64_t>(*n.value<int64_t>()));
  if (n.is_floating_point()) return Value(*n.value<double>());
  if (n.is_boolean()) return Value(*n.value<bool>());
  // Dates and times have no value type here and are passed to templates as their printed text,
  // such as "2024-05-01".
  std::ostringstream os;
  if (n.is_date()) os << *n.as_date();
  else if (n.is_time()) os << *n.as_time();
  else if (n.is_date_time()) os << *n.as_date_time();
  return Value(os.str());
}

Value FromJSON(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(v.get_bool());
    case boost::json::kind::int64: return Value(v.get_int64());
    // This kind holds numbers above the signed 64-bit range. As a double they keep their size but
    // lose exact low digits.
    case boost::json::kind::uint64: return Value(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: return Value(v.get_double());
    case boost::json::kind::string: return Value(std::string(v.get_string()));
    case boost::json::kind::array: {
      tmpl::List l;
      for (const auto& e : v.get_array()) l.push_back(FromJSON(e));
      return Value(std::move(l));
    }
    case boost::json::kind::object: {
      tmpl::Map m;
      for (const auto& kv : v.get_object()) m[std::string(kv.key())] = FromJSON(kv.value());
      return Value(std::move(m));
    }
  }
  return Value();
}

// Counts Unicode spaces such as U+00A0 and U+3000 as blank, not just the ASCII ones. An empty line
// is blank as well.
bool BlankLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    char32_t r = 0;
    std::size_t n = text::DecodeRune(line, i, r);
    // A length of 0 would leave i where it is and loop forever, so such input counts as text.
    if (n == 0) return false;
    bool space = r == ' ' || r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85 ||
                 r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
                 r == 0x202F || r == 0x205F || r == 0x3000;
    if (!space) return false;
    i += n;
  }
  return true;
}

// Strips ASCII white space, including the "\r" of a CRLF line, so that "---\r\n" still opens front
// matter. The casts matter because isspace is undefined for negative char values.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Splits a page into metadata and body. For "---\na: 1\n...\nrest" the opening line is "---", the
// earliest closing marker is "\n...", the parsed part is "\na: 1\n" and the body is "\nrest". A
// page whose first non-blank line is no known marker is returned whole as the body.
Result<ParsedMarkdownDoc> extractFrontMatter(std::string_view input) {
  ParsedMarkdownDoc doc;
  // The first non-blank line that ends with "\n".
  std::size_t start = 0;
  std::string_view first;
  std::size_t first_end = std::string_view::npos;
  while (true) {
    std::size_t nl = input.find('\n', start);
    // A last line without a newline is not considered, so an input of just "---" is ordinary text.
    if (nl == std::string_view::npos) break;
    std::string_view line = input.substr(start, nl - start);
    if (!BlankLine(line)) {
      first = line;
      first_end = nl;
      break;
    }
    start = nl + 1;
  }
  struct Kind {
    std::string_view open;
    std::vector<std::string_view> closes;
    int parser;  // 0 YAML, 1 TOML, 2 JSON
  };
  static const Kind kinds[] = {{"---", {"---", "..."}, 0}, {"+++", {"+++"}, 1}, {"{", {"}"}, 2}};
  const Kind* kind = nullptr;
  if (first_end != std::string_view::npos) {
    std::string_view fence = TrimSpace(first);
    for (const Kind& k : kinds) {
      if (fence == k.open) {
        kind = &k;
        break;
      }
    }
  }
  if (kind == nullptr) {
    doc.Body = std::string(input);
    return doc;
  }
  // Keeping that newline lets a marker on the very next line match: "---\n---\n" closes at
  // position 0 and gives empty metadata.
  std::string_view after = input.substr(first_end);  // starts at the "\n" ending the opening line
  std::size_t best = std::string_view::npos;
  std::size_t best_len = 0;
  for (std::string_view close : kind->closes) {
    std::string needle = "\n" + std::string(close);
    // The marker counts at the start of a line alone. In JSON front matter the first "}" in column
    // one therefore ends the block, and closing braces of inner objects must be indented.
    std::size_t at = after.find(needle);
    // YAML has two closing markers, and the one that comes first in the text wins, whichever is
    // listed first.
    if (at != std::string_view::npos && (best == std::string_view::npos || at < best)) {
      best = at;
      best_len = needle.size();
    }
  }
  if (best == std::string_view::npos) return errors::New("unterminated front matter");
  // The extra character is the newline before the closing marker, so the last metadata line stays
  // complete.
  std::string fm(after.substr(0, best + 1));
  doc.Body = std::string(after.substr(best + best_len));
  // The parsers report bad input by throwing. The two specific handlers come before the general
  // one, since both types derive from std::exception and would otherwise lose their prefix in the
  // message.
  try {
    switch (kind->parser) {
      case 0: {
        YAML::Node n = YAML::Load(fm);
        if (n.IsMap()) {
          Result<Value> v = FromYAML(n, 0);
          if (!v.ok()) return v.error();
          doc.Meta = v->AsMap();
        } else if (n.IsNull() || !n.IsDefined()) {
          // Front matter that is empty or holds nothing but comments counts as no metadata, not as
          // an error.
          doc.Meta = tmpl::Map{};
        } else {
          return errors::New("yaml: front matter is not a mapping");
        }
        break;
      }
      case 1: {
        toml::table t = toml::parse(fm);
        doc.Meta = FromTOML(t, 0).AsMap();
        break;
      }
      default: {
        boost::json::error_code ec;
        // The braces served as markers and were cut off, so they are put back to form an object
        // again.
        boost::json::value v = boost::json::parse("{" + fm + "}", ec);
        if (ec) return errors::New(ec.message());
        doc.Meta = FromJSON(v).AsMap();
      }
    }
  } catch (const YAML::Exception& e) {
    return errors::New(std::string("yaml: ") + e.what());
  } catch (const toml::parse_error& e) {
    return errors::New(std::string("toml: ") + std::string(e.description()));
  } catch (const std::exception& e) {
    return errors::New(e.what());
  }
  return doc;
}

// Parses the text, gives headings their ids by rewriting the tree, then renders it. The tree, the
// parser and the rendered string are C allocations that are freed by hand, so an early return has
// to release what exists by then.
Result<std::string> RenderMarkdown(std::string_view markdown) {
  // A function-local static runs its initializer once, even when several threads arrive together,
  // so the extensions are registered a single time.
  static const bool registered = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return true;
  }();
  (void)registered;
  if (markdown.size() > (64 << 10)) task::BeforeLongWork();  // long CPU work leaves the event loop
  // Raw HTML passes through as the page author wrote it (CMARK_OPT_UNSAFE); footnotes on.
  // Fenced code keeps its language as the class "language-NAME" for highlighting styles.
  int options = CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES;
  cmark_parser* parser = cmark_parser_new(options);
  if (parser == nullptr) return errors::New("markdown: out of memory");
  // Has to happen before the text is fed in, because the extensions take part in the parsing. A
  // name that is not found is skipped, and its syntax then stays plain text.
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);
  if (doc == nullptr) {
    cmark_parser_free(parser);
    return errors::New("markdown: rendering failed");
  }
  // Headings get id attributes derived from their text, as anchors.
  std::map<std::string, int> used;
  cmark_iter* it = cmark_iter_new(doc);
  cmark_event_type ev;
  // Headings are collected first and replaced later, since unlinking nodes during the walk would
  // pull them from under the iterator.
  std::vector<std::pair<cmark_node*, std::string>> headings;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    cmark_node* n = cmark_iter_get_node(it);
    // A heading is visited on entry and again on exit; taking the entry alone lists it once.
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(n) != CMARK_NODE_HEADING) continue;
    std::string textc;
    // A second walk below the heading gathers text at any depth, so words inside emphasis, links
    // or code also count towards the id.
    cmark_iter* sub = cmark_iter_new(n);
    cmark_event_type sev;
    while ((sev = cmark_iter_next(sub)) != CMARK_EVENT_DONE) {
      cmark_node* c = cmark_iter_get_node(sub);
      if (sev == CMARK_EVENT_ENTER &&
          (cmark_node_get_type(c) == CMARK_NODE_TEXT || cmark_node_get_type(c) == CMARK_NODE_CODE)) {
        if (const char* lit = cmark_node_get_literal(c)) textc += lit;
      }
    }
    cmark_iter_free(sub);
    std::string id;
    // Letters and digits are lowered, runs of spaces, hyphens and underscores become one hyphen,
    // other ASCII characters vanish and non-ASCII bytes are kept. "Title, here!" gives
    // "title-here", and "A - B" gives "a-b".
    for (char ch : textc) {
      auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c)) id += static_cast<char>(std::tolower(c));
      else if ((c == ' ' || c == '-' || c == '_') && !id.empty() && id.back() != '-') id += '-';
      else if (c >= 0x80) id += ch;
    }
    while (!id.empty() && id.back() == '-') id.pop_back();
    // A heading made of punctuation alone leaves nothing, and an empty id would be no use as an
    // anchor.
    if (id.empty()) id = "heading";
    int& count = used[id];
    // The first "intro" keeps its name, the second becomes "intro-1" and the third "intro-2".
    if (count++ > 0) id += "-" + std::to_string(count - 1);
    headings.emplace_back(n, id);
  }
  cmark_iter_free(it);
  char* html = nullptr;
  if (headings.empty()) {
    html = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
  } else {
    // Each heading is rendered with its id through a custom block around its content.
    for (auto& [n, id] : headings) {
      int level = cmark_node_get_heading_level(n);
      std::string lv = std::to_string(level);
      // The id needs no escaping, because quotes, ampersands and angle brackets were dropped when
      // it was built.
      std::string open = "<h" + lv + " id=\"" + id + "\">";
      std::string close = "</h" + lv + ">\n";
      cmark_node* custom = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
      // The library copies both strings, so they may go out of scope after this round of the loop.
      cmark_node_set_on_enter(custom, open.c_str());
      cmark_node_set_on_exit(custom, close.c_str());
      // The heading's inline content moves into a paragraph-less custom block.
      cmark_node* inl = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
      // Unlinking the first child moves the next one up, so the loop keeps the order and ends when
      // the heading is empty.
      while (cmark_node* child = cmark_node_first_child(n)) {
        cmark_node_unlink(child);
        cmark_node_append_child(inl, child);
      }
      cmark_node_append_child(custom, inl);
      // The heading marks the place for the new block, so it is freed after the insertion. Its
      // children have moved by then and are not freed with it.
      cmark_node_insert_before(n, custom);
      cmark_node_free(n);
    }
    // Uses the extension list held by the parser, which is why the parser is freed after
    // rendering.
    html = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
  }
  std::string out = html ? html : "";
  free(html);  // NOLINT: allocated by cmark's default allocator
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

// Drops what stands between "<" and ">" and keeps the rest. In "<a title='1>2'>t</a>" the quoted
// ">" is skipped, the next one closes the tag and "t" is kept. A ">" outside a tag is copied,
// while a "<" that is not closed drops what follows: "a<b" gives "a".
std::string StripHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int depth = 0;
  char quote = 0;
  for (char c : s) {
    if (depth > 0) {
      // Quotes have a meaning inside a tag alone; in running text they are copied like other
      // characters.
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
        continue;
      }
      if (c == quote) {
        quote = 0;
        continue;
      }
      if (quote != 0) continue;
    }
    if (c == '<' && quote == 0) {
      // Tags are counted, not flagged, so each "<" needs a ">" of its own before text is kept
      // again.
      ++depth;
    } else if (c == '>' && quote == 0) {
      if (depth > 0) --depth;
      else out += c;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

// Uses powers of 1000 and one decimal below ten: 1500 gives "1.5 kB". Values under ten bytes are
// printed without a decimal, as "5 B".
std::string HumanDecimalSize(uint64_t n) {
  if (n < 10) return std::to_string(n) + " B";
  static const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  int e = 0;
  double div = 1;
  // Stops at index 6, the last unit; the largest 64-bit value is about 18 EB, so no higher one is
  // needed.
  while (e < 6 && static_cast<double>(n) / (div * 1000) >= 1) {
    div *= 1000;
    ++e;
  }
  double v = static_cast<double>(n) / div;
  if (v < 10) {
    double r = std::floor(v * 10 + 0.5) / 10;
    // Rounding can lift a value such as 9.96 to 10, which then takes the form without a decimal,
    // like other values from ten up.
    if (r < 10) return text::Sprintf("%.1f %s", r, units[e]);
    return text::Sprintf("%.0f %s", r, units[e]);
  }
  return text::Sprintf("%.0f %s", std::floor(v + 0.5), units[e]);
}

// The kind is "size", or "time" with an optional layout after a colon. Sizes are unsigned whole
// numbers of bytes; times are compared with the current clock. An unknown kind is an error.
Result<std::string> Humanize(std::string_view kind, std::string_view value) {
  std::string_view name = kind, arg;
  bool has_arg = false;
  if (std::size_t colon = kind.find(':'); colon != std::string_view::npos) {
    name = kind.substr(0, colon);
    arg = kind.substr(colon + 1);
    has_arg = true;
  }
  if (name == "size") {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // A minus sign, an empty text or trailing characters, as in "12kB", count as invalid syntax;
    // too many digits are reported as out of range.
    if (ec != std::errc() || p != value.data() + value.size() || value.empty()) {
      std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return errors::New("humanize: size cannot be parsed: strconv.ParseUint: parsing " + text::Quote(value) + ": " + why);
    }
    return HumanDecimalSize(n);
  }
  if (name == "time") {
    std::string_view layout = has_arg ? arg : std::string_view("Mon, 02 Jan 2006 15:04:05 -0700");
    Result<timeutil::Time> t = timeutil::Parse(layout, value);
    if (!t.ok()) return errors::New("humanize: time cannot be parsed: " + t.error().Message());
    timeutil::Time now = timeutil::Time::Now();
    bool later = t->After(now);
    std::string label = later ? "from now" : "ago";
    // Taken from whole seconds and in the direction that makes the distance positive; the label
    // carries the direction.
    int64_t secs = later ? t->Unix() - now.Unix() : now.Unix() - t->Unix();
    if (secs < 0) secs = 0;
    // A month is 30 days and a year 360, so these are rough distances and not calendar dates.
    const int64_t minute = 60, hour = 3600, day = 86400, week = 7 * day, month30 = 30 * day, year360 = 360 * day;
    struct Row {
      int64_t below;
      const char* fmt;
      int64_t unit;  // 0: no number
    };
    // Ordered by rising limits, because the first row whose limit exceeds the distance is used.
    // 100 days is past the 60-day limit but below 360 days, and 100 / 30 rounded down gives "3
    // months".
    static const Row rows[] = {
        {1, "now", 0},
        {2, "1 second %s", 0},
        {minute, "%d seconds %s", 1},
        {2 * minute, "1 minute %s", 0},
        {hour, "%d minutes %s", minute},
        {2 * hour, "1 hour %s", 0},
        {day, "%d hours %s", hour},
        {2 * day, "1 day %s", 0},
        {7 * day, "%d days %s", day},
        {14 * day, "1 week %s", 0},
        {30 * day, "%d weeks %s", week},
        {60 * day, "1 month %s", 0},
        {360 * day, "%d months %s", month30},
        {540 * day, "1 year %s", 0},
        {720 * day, "2 years %s", 0},
        {13320 * day, "%d years %s", year360},
    };
    for (const Row& r : rows) {
      if (secs >= r.below) continue;
      if (std::string_view(r.fmt) == "now") return std::string("now");
      // Rows without a unit have a single placeholder, for the label, so the arguments passed have
      // to differ from those of the counted rows.
      if (r.unit == 0) return text::Sprintf(r.fmt, label);
      return text::Sprintf(r.fmt, secs / r.unit, label);
    }
    // Reached from 13320 days on, which is 37 years of 360 days.
    return "a long while " + label;
  }
  return errors::New("no know function was given");
}

// Escapes byte by byte for use as a single path segment, so "/" is escaped too: "b/c" gives
// "b%2Fc". A multi-byte UTF-8 character becomes one escape per byte.
std::string PathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '@' || c == '-' || c == '.' || c == '_' || c == '~' || c == '$' || c == '&' ||
        c == '+' || c == ':' || c == '=') {
      out += ch;
    } else {
      out += '%';
      // The high four bits come first, then the low four: 0x2F gives "2" and "F". The unsigned
      // type keeps the index in range for bytes from 0x80 up.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace templates
