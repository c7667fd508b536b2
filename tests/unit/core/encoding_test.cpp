/*
 * Checks the hex and percent codecs in both directions, mostly through tables of input and
 * expected output. Decoders are strict: a malformed digit, length or escape refuses the whole
 * input instead of giving a partial result. The percent functions take flags because a plus sign
 * means a space in some texts and itself in others.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnhold {
namespace {

using namespace std::string_view_literals;

TEST(Hex, DigitValues) {
  const std::string_view digits = "0123456789abcdef";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(hex_digit_value(digits[i]), static_cast<int>(i)) << digits[i];
    // `std::toupper` is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])));
    EXPECT_EQ(hex_digit_value(upper), static_cast<int>(i)) << upper;
  }
  // Most of these are ASCII neighbours of the valid ranges: `/` and `:` enclose the digits, `@`
  // and the backtick come just before `A` and `a`, and `G` and `g` follow `F` and `f`.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) {
    EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
  }
}

TEST(Hex, EncodesAndDecodesBytes) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "007fabff");
  EXPECT_EQ(hex_encode(bytes, HexCase::upper), "007FABFF");
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>{}), "");

  struct Case {
    std::string_view digits;
    std::optional<std::array<std::uint8_t, 2>> bytes;
  };
  const Case cases[] = {
      {"00ff", std::array<std::uint8_t, 2>{0x00, 0xff}},
      {"aBcD", std::array<std::uint8_t, 2>{0xab, 0xcd}},
      {"00f", std::nullopt},    // too short
      {"00fff", std::nullopt},  // too long
      {"0g00", std::nullopt},
      {" 0ff", std::nullopt},  // nothing is trimmed
      {"+0ff", std::nullopt},
  };
  for (const Case& c : cases) {
    // The output size fixes the input length: two bytes need exactly four digits, so three or five
    // are refused. The array is compared only after a success.
    std::array<std::uint8_t, 2> out{};
    EXPECT_EQ(hex_decode(c.digits, out), c.bytes.has_value()) << c.digits;
    if (c.bytes) {
      EXPECT_EQ(out, *c.bytes) << c.digits;
    }
  }
}

TEST(Percent, EncodingKeepsLettersDigitsAndTheGivenBytes) {
  struct Case {
    std::string_view input;
    std::string_view keep;
    bool space_as_plus;
    std::string_view expected;
  };
  // Work is done per byte, so the two UTF-8 bytes of one letter become `%C3%A9`. With spaces
  // written as plus, a real plus must become `%2B` or it would read back as a space.
  const Case cases[] = {
      {"aZ09-_.~", "-_.~", false, "aZ09-_.~"},
      {"a b&c=d/\xc3\xa9", "-_.~", false, "a%20b%26c%3Dd%2F%C3%A9"},
      {"a b*c", "*-._", true, "a+b*c"},
      {"a+b", "*-._", true, "a%2Bb"},
      {std::string_view("\0\x7f", 2), "", false, "%00%7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_encode(c.input, c.keep, c.space_as_plus), c.expected)
        << testing::PrintToString(std::string(c.input));
  }
}

TEST(Percent, DecodingRefusesMalformedEscapesAndReadsPlusOnlyWhenAsked) {
  struct Case {
    std::string_view text;
    bool plus_is_space;
    std::optional<std::string> expected;
  };
  // Hex digits of either case are accepted. In `a+b%2B` the raw plus turns into a space, but the
  // escaped one stays a plus.
  const Case cases[] = {
      {"a%20b%2fc%2F", false, "a b/c/"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%00%ff%C3%A9", false, std::string("\0\xff\xc3\xa9", 4)},
      {"", false, ""},
      {"%", false, std::nullopt},
      {"a%2", false, std::nullopt},
      {"%zz", true, std::nullopt},
      {"%+1", true, std::nullopt},  // '+' is no digit, even as a space
      {"100%", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.text, c.plus_is_space), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace varnhold
