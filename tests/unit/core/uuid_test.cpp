/*
 * Checks which spellings of a UUID are read and how it is written back. Accepted input is reduced
 * to 32 lowercase hex digits, so that different spellings of one UUID compare equal.
 */
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnhold {
namespace {

TEST(NormalizeUuid, AcceptsExactlyTheFourForms) {
  const std::string canonical = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    bool accepted;
  };
  // The forms are bare, hyphenated as 8-4-4-4-12, hyphenated in braces, and hyphenated after
  // "urn:uuid:". Hex digits may mix case, but the urn prefix must be lowercase. Several refused
  // rows have the right length of 36 with a hyphen moved or replaced by a digit, so counting
  // characters is not enough.
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789ABCDEF", true},
      {"01234567-89ab-cdef-0123-456789abcdef", true},
      {"01234567-89AB-CDEF-0123-456789ABCDEF", true},
      {"{01234567-89ab-cdef-0123-456789abcdef}", true},
      {"{01234567-89AB-cdef-0123-456789abcdef}", true},
      {"urn:uuid:01234567-89ab-cdef-0123-456789abcdef", true},
      {"urn:uuid:01234567-89AB-CDEF-0123-456789ABCDEF", true},
      {" 0123456789abcdef0123456789abcdef", false},
      {"0123456789abcdef0123456789abcdef ", false},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"01234567-89ab-cdef-0123-456789abcdeg", false},
      {"0123456-789ab-cdef-0123-456789abcdef", false},
      {"01234567-89abc-def-0123-456789abcdef", false},
      {"01234567089ab-cdef-0123-456789abcdef", false},
      {"URN:UUID:01234567-89ab-cdef-0123-456789abcdef", false},
      {"urn:uuid:0123456789abcdef0123456789abcdef", false},
      {"{01234567-89ab-cdef-0123-456789abcdef", false},
      {"(01234567-89ab-cdef-0123-456789abcdef)", false},
      {"{0123456789abcdef0123456789abcdef}", false},
      {"01234567-89ab-cdef-0123-456789abcdef-", false},
      {"+123456789abcdef0123456789abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = normalize_uuid(c.text);
    if (c.accepted) {
      EXPECT_EQ(got, std::optional<std::string>(canonical)) << c.text;
    } else {
      // Refusal is an empty optional; nothing is trimmed or repaired first.
      EXPECT_EQ(got, std::nullopt) << c.text;
    }
  }
}

TEST(Uuid, WritesCanonicalAndHyphenatedForms) {
  // Braces and uppercase in the input leave no trace in either output form.
  auto uuid = Uuid::parse("{F0E1D2C3-B4A5-9687-7869-5A4B3C2D1E0F}");
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(uuid->simple(), "f0e1d2c3b4a5968778695a4b3c2d1e0f");
  EXPECT_EQ(uuid->hyphenated(), "f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f");
  // The hyphenated output is itself an accepted form, so writing and reading again gives an equal
  // value.
  EXPECT_EQ(Uuid::parse(uuid->hyphenated()), uuid);
}

}  // namespace
}  // namespace varnhold
