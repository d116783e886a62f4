/*
 * Maps a file name to a content type in two steps: Ext cuts the extension off a name, dot
 * included, and TypeByExtension looks that up in a fixed table, ignoring ASCII case. Both report
 * "nothing found" as an empty view, and the result of Ext can be passed on as it is, since an
 * empty or dot-only extension simply finds no type. Nothing is allocated and no state changes
 * between calls.
 */
#include "platform/http/mime.h"

#include <algorithm>
#include <array>

#include "platform/http/token.h"

namespace http {

namespace {

// Both views point at string literals, so a type handed out from the table stays valid for the
// whole run of the program.
struct TypeEntry {
  std::string_view ext;  // lower case, without the dot
  std::string_view type;
};

// Sorted by extension (checked below) for a binary search.
constexpr TypeEntry kTypes[] = {
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apng", "image/apng"},
    {"atom", "application/atom+xml"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"br", "application/x-brotli"},
    {"bz2", "application/x-bzip2"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"deb", "application/vnd.debian.binary-package"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ics", "text/calendar; charset=utf-8"},
    {"jar", "application/java-archive"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"jxl", "image/jxl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"},
    {"rss", "application/rss+xml"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/mp2t"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"vcf", "text/vcard; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml; charset=utf-8"},
    {"xz", "application/x-xz"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
};

// Strict comparison rejects duplicates as well as wrong order. Order is by character, not length:
// "jpeg" comes before "jpg" because 'e' < 'p', and "7z" leads because digits sort before letters.
constexpr bool Sorted() {
  for (size_t i = 1; i < std::size(kTypes); i++) {
    if (!(kTypes[i - 1].ext < kTypes[i].ext)) return false;
  }
  return true;
}
static_assert(Sorted(), "kTypes must stay sorted by extension");

// Also the size of the stack buffer in TypeByExtension, so it bounds what the lowering loop may
// write. A longer table entry could never be found.
constexpr size_t kMaxExt = 16;  // longer than any extension in the table

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
  // The dot is not counted against kMaxExt: 17 characters with the dot still fit the buffer, 18 do
  // not.
  if (ext.size() < 2 || ext[0] != '.' || ext.size() - 1 > kMaxExt) return "";
  std::array<char, kMaxExt> lower{};
  for (size_t i = 1; i < ext.size(); i++) {
    lower[i - 1] = LowerASCII(ext[i]);
  }
  // The buffer has no terminator of its own when full, so the length is given: ".HTML" gives a key
  // of 4 characters, "html".
  std::string_view key(lower.data(), ext.size() - 1);
  const TypeEntry* end = std::end(kTypes);
  const TypeEntry* it = std::lower_bound(std::begin(kTypes), end, key,
                                         [](const TypeEntry& e, std::string_view k) { return e.ext < k; });
  // lower_bound gives the first entry not less than the key, which need not be a match: "htmx"
  // lands on "ico", and "zzz" runs past "zst" to end, which must be tested before it is read.
  if (it == end || it->ext != key) return "";
  return it->type;
}

// Scans backwards, so the last dot wins: "a/b.tar.gz" gives ".gz". A slash ends the search, so the
// dot in "conf.d/hosts" is not taken for an extension, while a leading dot counts and ".profile"
// is returned whole. The result is a view into name and lives no longer than its characters.
std::string_view Ext(std::string_view name) {
  // i is one past the character examined, which lets the unsigned count stop at 0 without
  // wrapping.
  for (size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return "";
}

}  // namespace http
