#include "vantle/keys.h"

#include <cstdint>
#include <cstdio>

#include "platform/slashpath/slashpath.h"

namespace vantle {
namespace {

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool KeepByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '@' || c == '.' || c == '-';
}

// 32-bit FNV-1a, lower-case hex without leading zeros.
std::string FastHash(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", h);
  return buf;
}

std::string SiteFile(std::string_view issuer_key, std::string_view name, std::string_view ext) {
  std::string file = Safe(name);
  file.append(ext);
  return slashpath::Join({"certificates", Safe(issuer_key), Safe(name), file});
}

}  // namespace

std::string Safe(std::string_view str) {
  // 1. Lower-case (the two non-ASCII letters whose lower case is ASCII included) and trim.
  std::string lower;
  lower.reserve(str.size());
  for (std::size_t i = 0; i < str.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(str[i]);
    if (c >= 'A' && c <= 'Z') {
      lower.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xE2 && str.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      lower.push_back('k');
      i += 2;
    } else if (c == 0xC4 && str.substr(i, 2) == "\xC4\xB0") {  // LATIN CAPITAL I WITH DOT ABOVE
      lower.push_back('i');
      i += 1;
    } else {
      lower.push_back(static_cast<char>(c));
    }
  }
  std::size_t b = 0, e = lower.size();
  while (b < e && IsAsciiSpace(static_cast<unsigned char>(lower[b]))) ++b;
  while (e > b && IsAsciiSpace(static_cast<unsigned char>(lower[e - 1]))) --e;

  // 2. and 3. Replacements, then drop every byte outside [\w@.-].
  std::string out;
  out.reserve(e - b + 16);
  for (std::size_t i = b; i < e; ++i) {
    unsigned char c = static_cast<unsigned char>(lower[i]);
    switch (c) {
      case ' ': out.push_back('_'); break;
      case '+': out.append("_plus_"); break;
      case '*': out.append("wildcard_"); break;
      case ':': out.push_back('-'); break;
      default:
        if (KeepByte(c)) out.push_back(static_cast<char>(c));
    }
  }

  // 4. Remove ".." only now: dropping characters earlier could join dots into a
  // new "..". Scanning from the left never leaves a ".." behind ("..." -> ".").
  std::string safe;
  safe.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '.' && i + 1 < out.size() && out[i + 1] == '.') {
      ++i;
      continue;
    }
    safe.push_back(out[i]);
  }
  // An empty or "." part would vanish from a joined key and make it name its parent.
  if (safe.empty() || safe == ".") return "_";
  return safe;
}

std::string KeyBuilder::CertsPrefix(std::string_view issuer_key) const {
  return slashpath::Join({"certificates", Safe(issuer_key)});
}

std::string KeyBuilder::CertsSitePrefix(std::string_view issuer_key, std::string_view name) const {
  return slashpath::Join({"certificates", Safe(issuer_key), Safe(name)});
}

std::string KeyBuilder::SiteCert(std::string_view issuer_key, std::string_view name) const {
  return SiteFile(issuer_key, name, ".crt");
}

std::string KeyBuilder::SitePrivateKey(std::string_view issuer_key, std::string_view name) const {
  return SiteFile(issuer_key, name, ".key");
}

std::string KeyBuilder::SiteMeta(std::string_view issuer_key, std::string_view name) const {
  return SiteFile(issuer_key, name, ".json");
}

std::string KeyBuilder::OCSPStaple(std::span<const std::string> names, std::string_view pem_bundle) const {
  std::string part = FastHash(pem_bundle);
  if (!names.empty()) part = names.front() + "-" + part;
  return slashpath::Join({"ocsp", Safe(part)});
}

}  // namespace vantle
