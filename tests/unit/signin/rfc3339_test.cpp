// The RFC 3339 reader behind Xbox Live's NotAfter: accepted forms with their
// Unix seconds, and every kind of refusal with its message.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "signin/answers.hpp"

namespace varnhold {
namespace {

// One input and its outcome. The error text also chooses the branch in the loop below, so seconds
// is not looked at for refusals and those rows just carry 0.
struct Case {
  std::string text;
  std::int64_t seconds;  // when accepted
  std::string error;     // empty: accepted
};

// An offset is subtracted to reach UTC: 14:30:45+02:00 and 07:00:45-05:30 both mean 12:30:45Z,
// hence the same 1709209845.
TEST(Rfc3339, ReadsOrRefuses) {
  // A wrong character where the form fixes one, such as the dash that "24-02-29" has in place of
  // the third year digit.
  const std::string invalid = "input contains invalid characters";
  // The text ends while still correct so far: "+02:0" lacks a digit, whereas "+0200" is invalid
  // because a 0 stands where the colon belongs.
  const std::string short_input = "premature end of input";
  // The shape is right but the value is not: 1900 is no leap year, being divisible by 100 but not
  // 400, while 2000 is one. 23:59:60 is read, but second 61 is refused.
  const std::string range = "input is out of range";
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0, ""},
      {"2100-01-01T00:00:00Z", 4102444800, ""},
      // Xbox Live's own form: seven fraction digits, dropped rather than rounded.
      {"2100-01-01T00:00:00.9999999Z", 4102444800, ""},
      {"2024-02-29T12:30:45.5Z", 1709209845, ""},
      {"2024-02-29t12:30:45z", 1709209845, ""},
      {"2024-02-29 12:30:45Z", 1709209845, ""},
      {"2024-02-29T14:30:45+02:00", 1709209845, ""},
      {"2024-02-29T07:00:45-05:30", 1709209845, ""},
      {"2024-02-29T12:30:45+00:00", 1709209845, ""},
      {"2024-02-29T12:30:45-00:00", 1709209845, ""},
      {"1969-12-31T23:59:59Z", -1, ""},
      {"2000-02-29T00:00:00Z", 951782400, ""},
      {"9999-12-31T23:59:59Z", 253402300799, ""},
      // A leap second counts as the second before it.
      {"2016-12-31T23:59:60Z", 1483228799, ""},
      {"2016-12-31T23:59:59Z", 1483228799, ""},

      {"", 0, short_input},
      {"2024", 0, short_input},
      {"2024-02-29", 0, short_input},
      {"2024-02-29T12:30", 0, short_input},
      {"2024-02-29T12:30:45", 0, short_input},
      {"2024-02-29T12:30:45.", 0, short_input},
      {"2024-02-29T12:30:45+02", 0, short_input},
      {"2024-02-29T12:30:45+02:0", 0, short_input},
      {"24-02-29T12:30:45Z", 0, invalid},
      {"2024/02/29T12:30:45Z", 0, invalid},
      {"2024-02-29X12:30:45Z", 0, invalid},
      {"2024-2-29T12:30:45Z", 0, invalid},
      {"2024-02-29T12:30:45.Z", 0, invalid},
      {"2024-02-29T12:30:45UTC", 0, invalid},
      {"2024-02-29T12:30:45+0200", 0, invalid},
      {"+2024-02-29T12:30:45Z", 0, invalid},
      {"2024-02-29T12:30:45ZZ", 0, "trailing input"},
      {"2024-02-29T12:30:45Z ", 0, "trailing input"},
      {"2024-02-29T12:30:45+02:00:00", 0, "trailing input"},
      {"2023-02-29T00:00:00Z", 0, range},
      {"1900-02-29T00:00:00Z", 0, range},
      {"2024-04-31T00:00:00Z", 0, range},
      {"2024-00-10T00:00:00Z", 0, range},
      {"2024-13-10T00:00:00Z", 0, range},
      {"2024-01-00T00:00:00Z", 0, range},
      {"2024-01-01T24:00:00Z", 0, range},
      {"2024-01-01T00:60:00Z", 0, range},
      {"2024-01-01T00:00:61Z", 0, range},
      {"2024-01-01T00:00:00+24:00", 0, range},
      {"2024-01-01T00:00:00+00:60", 0, range},
  };
  for (const Case& c : cases) {
    auto read = parse_rfc3339(c.text);
    if (c.error.empty()) {
      // ASSERT leaves the test here, since the next line dereferences the result. The streamed
      // text is evaluated only on failure, when there is an error to read.
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, c.seconds) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text << " read as " << *read;
      EXPECT_EQ(read.error().message, c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace varnhold
