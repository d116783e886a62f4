/*
 * Checks Punycode in both directions on single labels, then the conversion of whole host names.
 * Each label sample is encoded and decoded against fixed text, so a matching mistake in both
 * directions cannot hide. The host cases mix converted labels, labels that must pass unchanged and
 * one that must fail.
 */
#include "platform/text/punycode.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(Punycode, EncodeDecode) {
  // Samples of RFC 3492 section 7.1 and well-known labels.
  const struct {
    const char* utf8;
    const char* puny;
  } cases[] = {
      {"bücher", "bcher-kva"},
      {"münchen", "mnchen-3ya"},
      {"ü", "tda"},
      {"abc", "abc-"},
      {"\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {"\u0644\u064a\u0647\u0645\u0627\u0628\u062a\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064a\u061f",
       "egbpdaj6bu4bxfgehfvwxn"},
      {"3\u5e74B\u7d44\u91d1\u516b\u5148\u751f", "3B-ww4c5e180e575a65lsy2b"},
      {"Bücher", "Bcher-kva"},  // basic code points keep their case
  };
  for (const auto& c : cases) {
    auto enc = PunycodeEncode(c.utf8);
    ASSERT_TRUE(enc.ok()) << c.utf8;
    EXPECT_EQ(*enc, c.puny) << c.utf8;
    // Decodes the expected text rather than the encoder's output, which keeps the two checks
    // independent.
    auto dec = PunycodeDecode(c.puny);
    ASSERT_TRUE(dec.ok()) << c.puny;
    EXPECT_EQ(*dec, c.utf8) << c.puny;
  }
}

// The first two inputs hold characters outside the digits a-z and 0-9.
TEST(Punycode, DecodeRefusesBadInput) {
  for (const char* bad : {"bcher-kv!", "bcher-k\xc3\xa4", "99999999999999", "a-zzzzzzzzzzzzzzzzzzzz"}) {
    EXPECT_FALSE(PunycodeDecode(bad).ok()) << bad;
  }
}

// Unlike ToASCIIUnmapped, which copies any ASCII label, HostToASCII must reject a label that
// starts with "xn--" but does not decode.
TEST(Punycode, HostToASCII) {
  const struct {
    const char* in;
    const char* want;
    const char* err;
  } cases[] = {
      {"bücher.example", "xn--bcher-kva.example", ""},
      {"www.münchen.de", "www.xn--mnchen-3ya.de", ""},
      {"Example.COM", "Example.COM", ""},  // no mapping: ASCII labels stay as written
      {"*.bücher.example", "*.xn--bcher-kva.example", ""},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", ""},
      {"{http.request.host}", "{http.request.host}", ""},
      {"a..b.", "a..b.", ""},  // no validation of empty labels
      {"xn--bcher-kv!.example", "", "idna: invalid label \"xn--bcher-kv!\""},
  };
  for (const auto& c : cases) {
    auto got = HostToASCII(c.in);
    // A non-empty err selects the failure path; the continue keeps the code from reading a value
    // that a failed result does not hold.
    if (*c.err != 0) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace text
