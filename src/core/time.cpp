/*
 * Converts between Unix times and the RFC 3339, compact and HTTP date forms, all in UTC. The
 * writers split a time into calendar parts with utc_parts and leave the layout to fmt. RFC 3339
 * text is read by a cursor that moves from field to field, while HTTP dates have a fixed width and
 * are read by position. The two parsers differ on a second of 60 and on days past the month's end.
 */
#include "core/time.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <ctime>

#include "core/text.hpp"

namespace varnhold {

namespace chr = std::chrono;

namespace {

// The parts of a UTC time, as fmt's chrono formatting takes them.
std::tm utc_parts(chr::sys_seconds t) {
  // Rounds down, not toward zero, so times before 1970 work: -1 falls on day -1 with 86399 seconds
  // left, which is 23:59:59.
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day date{day};
  const chr::hh_mm_ss time{t - day};
  std::tm parts{};
  parts.tm_year = static_cast<int>(date.year()) - 1900;
  parts.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  parts.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  // c_encoding counts from Sunday as 0, as tm_wday does; http_date's day name depends on it.
  parts.tm_wday = static_cast<int>(chr::weekday{day}.c_encoding());
  parts.tm_yday = static_cast<int>((day - chr::sys_days{date.year() / 1 / 1}).count());
  parts.tm_hour = static_cast<int>(time.hours().count());
  parts.tm_min = static_cast<int>(time.minutes().count());
  parts.tm_sec = static_cast<int>(time.seconds().count());
  return parts;
}

std::tm utc_parts(std::int64_t unix_seconds) {
  return utc_parts(chr::sys_seconds{chr::seconds{unix_seconds}});
}

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; the messages are those
// the sign-in chain has always reported.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  // Each helper moves pos_ past what it accepts, and the chain stops at the first mismatch, so
  // failure() sees where reading ended. The cursor is not reset, so a reader serves for one call.
  Result<std::int64_t> read() {
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(4, year) || !literal("-") || !digits(2, month) || !literal("-") ||
        !digits(2, day) || !separator() || !digits(2, hour) || !literal(":") ||
        !digits(2, minute) || !literal(":") || !digits(2, second)) {
      return failure();
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      // The fraction needs at least one digit but is dropped, not rounded: 12:00:00.9 reads as
      // 12:00:00.
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      if (pos_ == start) return failure();
    }
    chr::seconds offset{0};
    if (pos_ >= text_.size()) return fail("premature end of input");
    const char sign = text_[pos_];
    if (sign == 'Z' || sign == 'z') {
      ++pos_;
    } else if (sign == '+' || sign == '-') {
      ++pos_;
      std::int64_t oh = 0, om = 0;
      if (!digits(2, oh) || !literal(":") || !digits(2, om)) return failure();
      if (oh > 23 || om > 59) return fail("input is out of range");
      // The offset is how far local time is ahead of UTC, so it is subtracted below:
      // 10:00:00+02:00 becomes 08:00:00 UTC.
      offset = chr::hours{oh} + chr::minutes{om};
      if (sign == '-') offset = -offset;
    } else {
      return fail("input contains invalid characters");
    }
    if (pos_ != text_.size()) return fail("trailing input");
    const chr::year_month_day date{chr::year{static_cast<int>(year)},
                                   chr::month{static_cast<unsigned>(month)},
                                   chr::day{static_cast<unsigned>(day)}};
    // digits() has kept month and day within 0 to 99; ok() then refuses month 0 or 30 February.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) {
      return fail("input is out of range");
    }
    // A leap second is folded into the one before it, so 23:59:60 and 23:59:59 give the same
    // result.
    if (second == 60) second = 59;
    const chr::sys_seconds t = chr::sys_days{date} + chr::hours{hour} + chr::minutes{minute} +
                               chr::seconds{second} - offset;
    return t.time_since_epoch().count();
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Takes exactly count digits. Running out of text sets short_, while a wrong character does not,
  // which is how failure() picks its message.
  bool digits(std::size_t count, std::int64_t& out) {
    out = 0;
    for (std::size_t i = 0; i < count; ++i, ++pos_) {
      if (pos_ >= text_.size()) {
        short_ = true;
        return false;
      }
      if (!is_digit(text_[pos_])) return false;
      out = out * 10 + (text_[pos_] - '0');
    }
    return true;
  }
  bool literal(std::string_view expected) {
    if (pos_ >= text_.size()) {
      short_ = true;
      return false;
    }
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }
  bool separator() {
    if (pos_ >= text_.size()) {
      short_ = true;
      return false;
    }
    const char c = text_[pos_];
    if (c != 'T' && c != 't' && c != ' ') return false;
    ++pos_;
    return true;
  }
  // The position test covers a fraction cut off after its dot, where no helper has set short_:
  // "12:00:00." reports a premature end, "12:00:00.Z" invalid characters.
  std::unexpected<Error> failure() const {
    return fail(short_ || pos_ >= text_.size() ? "premature end of input"
                                               : "input contains invalid characters");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool short_ = false;
};

constexpr std::array<std::string_view, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

Result<std::int64_t> parse_rfc3339(std::string_view text) {
  return Rfc3339Reader(text).read();
}

std::string rfc3339_utc(std::int64_t unix_seconds) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc_parts(unix_seconds));
}

std::string rfc3339_utc_ms(std::int64_t unix_ms) {
  const chr::sys_time<chr::milliseconds> t{chr::milliseconds{unix_ms}};
  // Rounding down keeps the remainder within 0 to 999: -1 ms is second -1 plus 999 ms, written as
  // 23:59:59.999.
  const auto second = chr::floor<chr::seconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", utc_parts(second), (t - second).count());
}

std::string compact_utc(std::int64_t unix_seconds) {
  return fmt::format("{:%Y%m%dT%H%M%SZ}", utc_parts(unix_seconds));
}

std::string http_date(std::int64_t unix_seconds) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S GMT}", utc_parts(unix_seconds));
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // The length is tested first, which keeps the fixed positions below in range. The day name plays
  // no part in the result.
  text = text::trim_ows(text);
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto number = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, value);
    // The number must fill its field: "6 " would parse as 6 but stop one character short, and is
    // refused.
    if (ec != std::errc{} || end != text.data() + pos + len) return std::nullopt;
    return value;
  };
  unsigned month = 0;  // 1 to 12 once found
  for (std::size_t i = 0; i < month_names.size(); ++i) {
    // Month names match only in this exact case; with no match month stays 0 and the text is
    // refused below.
    if (text.substr(8, 3) == month_names[i]) month = static_cast<unsigned>(i + 1);
  }
  auto day = number(5, 2);
  auto year = number(12, 4);
  auto hour = number(17, 2);
  auto minute = number(20, 2);
  auto second = number(23, 2);
  // The tests for missing numbers come before the range tests, which dereference them.
  if (month == 0 || !day || !year || !hour || !minute || !second || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  // Counted from the first of the month, so that a day past the month's end
  // runs on into the next, as timegm has it.
  const chr::sys_days first{chr::year{*year} / chr::month{month} / chr::day{1}};
  // 31 Feb 2023 is 1 February plus 30 days, 3 March. A second of 60 likewise carries over:
  // 08:49:60 becomes 08:50:00.
  const chr::sys_seconds t = first + chr::days{*day - 1} + chr::hours{*hour} +
                             chr::minutes{*minute} + chr::seconds{*second};
  return t.time_since_epoch().count();
}

}  // namespace varnhold
