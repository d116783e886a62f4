/*
 * Checks the base64 and base32 functions against known pairs, and the strict decoders against
 * malformed text. The buffer decoder is compared with the string decoder, which serves as its
 * reference. The punycode and host name conversions are tested here too.
 */
#include "platform/text/base64.h"

#include <gtest/gtest.h>

#include "platform/text/punycode.h"

namespace text {
namespace {

TEST(Base64, RoundTripsAndRFCVectors) {
  struct Case {
    std::string in, std_enc, url_enc;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  // The last case, bytes fb ff bf, splits into 62, 63, 62, 63, the two values on which the
  // alphabets differ.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64StdEncode(c.in), c.std_enc);
    EXPECT_EQ(Base64RawURLEncode(c.in), c.url_enc);
    auto d1 = Base64StdDecode(c.std_enc);
    ASSERT_TRUE(d1.ok()) << c.std_enc;
    EXPECT_EQ(*d1, c.in);
    auto d2 = Base64RawURLDecode(c.url_enc);
    ASSERT_TRUE(d2.ok()) << c.url_enc;
    EXPECT_EQ(*d2, c.in);
  }
}

TEST(Base64, DecodeToABufferAgreesWithDecode) {
  for (std::string_view in : {"", "Zg==", "Zm8=", "Zm9vYmFy", "+/+/", "YmVuY2g6YmVuY2gtc2VjcmV0", "Zg=", "Zh==", "Z===",
                              "Zm9v!mFy", "===="}) {
    // The longest input has 24 characters and decodes to at most 18 bytes, so nullopt here can
    // only mean bad input.
    char buf[64];
    std::optional<size_t> n = Base64StdDecodeTo(in, buf, sizeof buf);
    Result<std::string> want = Base64StdDecode(in);
    // Must stop the test on a mismatch, since want is dereferenced below whenever n has a value.
    ASSERT_EQ(n.has_value(), want.ok()) << in;
    if (n) {
      EXPECT_EQ(std::string_view(buf, *n), *want) << in;
    }
  }
  char small[5];
  EXPECT_FALSE(Base64StdDecodeTo("Zm9vYmFy", small, sizeof small).has_value());  // 6 bytes do not fit
  EXPECT_EQ(Base64StdDecodeTo("Zm9vYg==", small, sizeof small), 4u);              // padding needs no room
}

TEST(Base64, RawURLRefusesOtherForms) {
  // These fail for padding, for the other alphabet's + and /, for a lone character, for non-zero
  // trailing bits ("Zh") and for a byte in neither alphabet.
  for (const char* bad : {"Zg==", "Zm8=", "+/+/", "a/b", "Z", "Zh", "Zm9vY!"}) {
    EXPECT_FALSE(Base64RawURLDecode(bad).ok()) << bad;
  }
  // The first two have lengths that are no multiple of four; "Zh==" is padded well but leaves the
  // bits 0001.
  for (const char* bad : {"Zg", "Zg=", "-_-_", "Zh=="}) {
    EXPECT_FALSE(Base64StdDecode(bad).ok()) << bad;
  }
}

TEST(Base32, RFCVectors) {
  struct Case {
    std::string in, padded;
  } cases[] = {{"", ""},         {"f", "MY======"},         {"fo", "MZXQ===="},
               {"foo", "MZXW6==="}, {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI======"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base32StdEncode(c.in), c.padded);
    // With no "=" in the text find gives npos, and substr then keeps it whole, as for "fooba".
    std::string unpadded = c.padded.substr(0, c.padded.find('='));
    EXPECT_EQ(Base32StdEncode(c.in, false), unpadded);
  }
}

TEST(Punycode, RFCSamplesAndToASCII) {
  EXPECT_EQ(*PunycodeEncode("bücher"), "bcher-kva");
  EXPECT_EQ(*PunycodeEncode("münchen"), "mnchen-3ya");
  // RFC 3492 sample (A) Arabic (Egyptian).
  EXPECT_EQ(*PunycodeEncode("\xd9\x84\xd9\x8a\xd9\x87\xd9\x85\xd8\xa7\xd8\xa8\xd8\xaa\xd9\x83\xd9\x84\xd9\x85"
                            "\xd9\x88\xd8\xb4\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\x9f"),
            "egbpdaj6bu4bxfgehfvwxn");
  // Just the label with a non-ASCII letter is encoded, and the capitals stay as they were.
  EXPECT_EQ(*HostToASCII("Bücher.Example.COM"), "xn--Bcher-kva.Example.COM");
  EXPECT_EQ(*HostToASCII("plain.example"), "plain.example");
  // The byte 0xff occurs in no valid UTF-8, so the conversion must fail.
  EXPECT_FALSE(HostToASCII("bad\xff.example").ok());
}

}  // namespace
}  // namespace text
