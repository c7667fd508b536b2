// Times as text: the RFC 3339 reader behind Xbox Live's NotAfter and the
// activity API's since/until (accepted forms with their Unix seconds, and
// every kind of refusal with its message), the UTC forms the server writes,
// and the HTTP date both ways.
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnhold {
namespace {

TEST(Rfc3339, ReadsOrRefuses) {
  struct Case {
    std::string text;
    // Refused rows hold 0 here, and that value is never compared.
    std::int64_t seconds;  // when accepted
    std::string error;     // empty: accepted
  };
  // The wording depends on where reading stops. Text that ends while still matching is premature,
  // a wrong character in a fixed position is invalid, and a well-formed field with an impossible
  // value is out of range. So "+02" ends too early, while "+0200" has a digit where the colon
  // belongs.
  const std::string invalid = "input contains invalid characters";
  const std::string short_input = "premature end of input";
  const std::string range = "input is out of range";
  // The offset is subtracted to reach UTC: 14:30:45+02:00 and 07:00:45-05:30 are both 12:30:45Z,
  // or 1709209845. The calendar runs back to year 0 by Gregorian rules, so 2000 has a 29 February
  // and 1900 does not. Second 60 is accepted and 61 refused.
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
      {"0000-01-01T00:00:00Z", -62167219200, ""},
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
      // The text after << is evaluated only when the assertion fails, so error() is not called on
      // a good value; the same holds for *read in the other branch.
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, c.seconds) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text << " read as " << *read;
      // The exact message is compared, so rewording an error in the reader means changing this
      // table too.
      EXPECT_EQ(read.error().message, c.error) << c.text;
    }
  }
}

// Formats one instant in each written form and parses the results again, so writer and reader
// cannot drift apart unnoticed.
TEST(UtcText, EachFormOfOneInstant) {
  struct Case {
    std::int64_t unix_ms;
    std::string rfc3339, rfc3339_ms, compact, http;
  };
  // Milliseconds are padded to three digits, as in .007, and never round the second up: 37.999
  // stays at 37 in the forms without a fraction.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z", "19700101T000000Z",
       "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951'825'600'007, "2000-02-29T12:00:00Z", "2000-02-29T12:00:00.007Z", "20000229T120000Z",
       "Tue, 29 Feb 2000 12:00:00 GMT"},
      {784'111'777'999, "1994-11-06T08:49:37Z", "1994-11-06T08:49:37.999Z", "19941106T084937Z",
       "Sun, 06 Nov 1994 08:49:37 GMT"},
      {-1'000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.000Z", "19691231T235959Z",
       "Wed, 31 Dec 1969 23:59:59 GMT"},
      {253'402'300'799'123, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.123Z", "99991231T235959Z",
       "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    // Division truncates toward zero, which matters before 1970: -1000 gives -1 as wanted, but -1
    // would give 0 and not -1. A new negative row should therefore be a whole number of seconds.
    const std::int64_t seconds = c.unix_ms / 1000;
    EXPECT_EQ(rfc3339_utc(seconds), c.rfc3339);
    EXPECT_EQ(rfc3339_utc_ms(c.unix_ms), c.rfc3339_ms);
    EXPECT_EQ(compact_utc(seconds), c.compact);
    EXPECT_EQ(http_date(seconds), c.http);
    // What is written reads back.
    EXPECT_EQ(parse_rfc3339(c.rfc3339), seconds) << c.rfc3339;
    // The fraction is dropped on reading, so the millisecond form gives back the same whole
    // second.
    EXPECT_EQ(parse_rfc3339(c.rfc3339_ms), seconds) << c.rfc3339_ms;
    EXPECT_EQ(parse_http_date(c.http), seconds) << c.http;
  }
}

TEST(HttpDate, ReadsImfFixdateOnly) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  // Day, hour, minute and second are each checked against a fixed range, whatever the month. Day
  // 31 of February 2023 therefore passes and runs three days past the 28th, to 3 March. Second 60
  // also carries, giving 1483228800, whereas parse_rfc3339 reads the same leap second as
  // 1483228799. Blanks around the date are trimmed, month names are case-sensitive, and the two
  // older HTTP date forms are refused.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {" \tSun, 06 Nov 1994 08:49:37 GMT\t ", 784111777},
      {"Thu, 29 Feb 2024 12:30:45 GMT", 1709209845},
      // The weekday is not checked; a day or second past its range carries over.
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Fri, 31 Feb 2023 00:00:00 GMT", 1677801600},  // 3 March
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:3x GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // A refusal is an empty optional with no message, so one comparison covers accepted and
    // refused rows alike.
    EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text;
  }
}

}  // namespace
}  // namespace varnhold
