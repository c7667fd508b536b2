/*
 * Checks that the comparison gives plain string equality, whatever the lengths or the place of the
 * first difference.
 */
#include "core/constant_time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnhold {
namespace {

TEST(ConstantTimeEq, ComparesWholeStrings) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The explicit length 3 keeps the NUL, so the strings differ only after it.
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"xbc", "abc", false},
      {"abc", "ab", false},
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string(64, 'f'), std::string(64, 'f'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_eq(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace varnhold
