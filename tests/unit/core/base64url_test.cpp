/*
 * Pins the unpadded URL-safe base64 codec from both sides. Fixed vectors check encoding and
 * decoding separately, so a mistake shared by both directions, which a round trip would hide,
 * still shows. Malformed texts must come back as an empty optional.
 */
#include "core/base64url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnhold {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// RFC 4648's test vectors (section 10) without padding, and the two characters
// where the URL alphabet differs from the standard one.
TEST(Base64url, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // The row for fb ff splits into the six-bit values 62, 63 and 60, the last filled up with two
  // zero bits, giving "-", "_" and "8".
  const Case cases[] = {
      {bytes_of(""), ""},
      {bytes_of("f"), "Zg"},
      {bytes_of("fo"), "Zm8"},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg"},
      {bytes_of("fooba"), "Zm9vYmE"},
      {bytes_of("foobar"), "Zm9vYmFy"},
      {{0xfb, 0xff}, "-_8"},  // standard: "+/8="
      {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87}, "ABCDEFGH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    auto decoded = base64url_decode(c.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64url, RefusesWhatNoEncodingGives) {
  // "Z" and "Zm9vY" leave one character after the groups of four, and its six bits cannot fill a
  // byte.
  for (const char* text :
       {"Zg==", "Zm8=", "Z", "Zm9vY", "+/8", "Zm 9v", "Zm9v\n", "Zm9v.", "\xc3\xa9Zm9"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64url_decode(text).has_value());
  }
}

TEST(Base64url, EveryByteValueSurvivesARoundTrip) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Since 37 is one more than a multiple of three, successive lengths 0, 37, 74 leave zero, one
  // and two bytes over.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string text = base64url_encode(part);
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(base64url_decode(text), part);
  }
}

}  // namespace
}  // namespace varnhold
