#include "platform/text/utf8.h"

#include <locale.h>
#include <wctype.h>

#include "platform/text/format.h"

namespace text {

namespace {

// The case tables of the C.UTF-8 locale (the "C" locale knows only ASCII); nullptr
// when the system has no such locale, and then only ASCII letters are lowered.
locale_t UTF8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

void ToLowerInto(std::string_view s, std::string& out) {
  // ASCII (the usual text) is lowered in place over a copy, in one pass.
  out.assign(s.data(), s.size());
  char* p = out.data();
  size_t i = 0;
  for (; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) break;
    if (static_cast<unsigned char>(c - 'A') < 26) p[i] = static_cast<char>(c + ('a' - 'A'));
  }
  if (i == s.size()) return;
  out.clear();
  out.reserve(s.size());
  locale_t loc = UTF8Locale();
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      AppendRune(out, 0xFFFD);
      i++;
      continue;
    }
    if (r < 0x80) {
      out += (r >= 'A' && r <= 'Z') ? static_cast<char>(r + ('a' - 'A')) : static_cast<char>(r);
    } else if (loc != nullptr) {
      AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ToLower(std::string_view s) {
  std::string out;
  ToLowerInto(s, out);
  return out;
}

}  // namespace text
