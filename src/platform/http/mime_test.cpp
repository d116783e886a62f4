/*
 * Table tests for the two lookups on file names: each case feeds one input and compares the
 * returned view with the expected text, where an empty result means no type or no extension.
 */
#include "platform/http/mime.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// The row with an embedded NUL gives its length of 6, since a view made from the bare literal
// would end at the NUL.
TEST(Mime, TypeByExtension) {
  struct Case {
    std::string_view ext;
    std::string_view want;
  } cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".Js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".JPG", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".7z", "application/x-7z-compressed"},   // first entry
      {".zst", "application/zstd"},             // last entry
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".unknownext", ""},
      {".tar.gz", ""},  // an extension is one suffix
      {"html", ""},     // the dot is part of an extension
      {".", ""},
      {"", ""},
      {".averyveryverylongextension", ""},
      {std::string_view(".h\0tml", 6), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TypeByExtension(c.ext), c.want) << c.ext;
  }
}

// Only a dot after the last slash counts, so "dir.d/file" gives nothing, while "trailing." gives
// the lone dot.
TEST(Mime, Ext) {
  struct Case {
    std::string_view name;
    std::string_view want;
  } cases[] = {
      {"index.html", ".html"},
      {"/srv/www/a.tar.gz", ".gz"},
      {"dir.d/file", ""},
      {"noext", ""},
      {".hidden", ".hidden"},
      {"trailing.", "."},
      {"a/b/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ext(c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace http
