/*
 * Runs Redirect against a recorder and checks the status, Location, Content-Type and body it
 * produces. One table varies the request path and target under a fixed status; the other fixes the
 * target and varies the method and a Content-Type set beforehand.
 */
#include "platform/http/redirect.h"

#include <gtest/gtest.h>

#include "platform/testsupport/response_recorder.h"

namespace http {
namespace {

// Relative targets join the directory of the path: "/a/b/c" with "../x" becomes "/a/b/../x" and
// cleans to "/a/x". "%zz" shows that a target which fails to parse skips this step, or it would
// come out below "/a/".
TEST(Redirect, LocationIsResolvedAndCleaned) {
  struct Case {
    std::string_view path;    // of the request
    std::string_view target;
    std::string_view want;    // Location
  } cases[] = {
      {"/a/b/c", "d", "/a/b/d"},
      {"/a/b/", "d/", "/a/b/d/"},
      {"/a/b/c", "../x", "/a/x"},
      {"/a/b/c", "../../../../x", "/x"},
      {"/a/b", "/x//y/./z/", "/x/y/z/"},
      {"/a/b", "./", "/a/"},
      {"/a/b", "", "/a/"},  // the directory of the request
      {"", "x", "/x"},
      {"/a/b", "x?q=1/../2", "/a/x?q=1/../2"},  // the query is left alone
      {"/a/b", "https://example.com/../p", "https://example.com/../p"},
      {"/a/b", "//other.example/p/../q", "//other.example/p/../q"},  // has a host: absolute
      {"/a/b", "/caf\xc3\xa9", "/caf%C3%A9"},
      {"/a/b", "%zz", "%zz"},  // does not parse: sent as given
  };
  for (const Case& c : cases) {
    testsupport::ResponseRecorder w;
    Request r;
    r.url.path = std::string(c.path);
    Redirect(w, r, c.target, 302);
    EXPECT_EQ(w.code, 302) << c.target;
    EXPECT_EQ(w.sent.Get("Location"), c.want) << c.path << " + " << c.target;
  }
}

TEST(Redirect, BodyByMethodAndContentType) {
  struct Case {
    std::string_view method;
    bool preset_type;
    std::string_view want_type;
    std::string_view want_body;
  } cases[] = {
      {"GET", false, "text/html; charset=utf-8", "<a href=\"/t?a=1&amp;b=&lt;2&gt;\">Permanent Redirect</a>.\n\n"},
      {"HEAD", false, "text/html; charset=utf-8", ""},
      {"POST", false, "", ""},
      {"GET", true, "application/json", ""},
  };
  for (const Case& c : cases) {
    testsupport::ResponseRecorder w;
    // Must be set before the call, as Redirect looks for it first and then writes no body.
    if (c.preset_type) w.header.Set("Content-Type", "application/json");
    Request r;
    r.method = std::string(c.method);
    r.url.path = "/x";
    // The "&", "<" and ">" in the query show that the link in the body is HTML-escaped.
    Redirect(w, r, "/t?a=1&b=<2>", 308);
    EXPECT_EQ(w.code, 308);
    EXPECT_EQ(w.sent.Get("Content-Type"), c.want_type) << c.method;
    EXPECT_EQ(w.body, c.want_body) << c.method;
  }
}

}  // namespace
}  // namespace http
