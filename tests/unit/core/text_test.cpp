#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnhold::text {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {""sv, true},
      {"plain ascii\x7f"sv, true},
      {"\xc3\xa9"sv, true},               // é
      {"\xe2\x82\xac"sv, true},           // €
      {"\xf0\x9f\x98\x80"sv, true},       // U+1F600
      {"\xf4\x8f\xbf\xbf"sv, true},       // U+10FFFF, the last code point
      {"a\0b"sv, true},                   // NUL is a code point
      {"\x80"sv, false},                  // stray continuation byte
      {"\xc3"sv, false},                  // truncated
      {"\xe2\x82"sv, false},              // truncated
      {"\xc0\xaf"sv, false},              // overlong '/'
      {"\xe0\x80\xaf"sv, false},          // overlong, three bytes
      {"\xf0\x80\x80\xaf"sv, false},      // overlong, four bytes
      {"\xed\xa0\x80"sv, false},          // surrogate U+D800
      {"\xf4\x90\x80\x80"sv, false},      // past U+10FFFF
      {"\xf8\x88\x80\x80\x80"sv, false},  // five-byte form
      {"\xc3\x28"sv, false},              // second byte not a continuation
      {"ok\xff"sv, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Utf8, DecodesOneCodePointAndItsLength) {
  struct Case {
    std::string_view bytes;
    std::size_t pos;
    char32_t value;  // 0 with length 0: malformed
    std::size_t length;
  };
  const Case cases[] = {
      {"a"sv, 0, U'a', 1},
      {"x\xc3\xa9"sv, 1, U'\u00e9', 2},
      {"\xe3\x80\x80"sv, 0, U'\u3000', 3},
      {"\xf0\x9f\x98\x80!"sv, 0, U'\U0001F600', 4},
      {"\xe3\x80"sv, 0, 0, 0},
      {"\xa9"sv, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto cp = decode_utf8(c.bytes, c.pos);
    if (c.length == 0) {
      EXPECT_FALSE(cp.has_value()) << testing::PrintToString(std::string(c.bytes));
    } else {
      ASSERT_TRUE(cp.has_value()) << testing::PrintToString(std::string(c.bytes));
      EXPECT_EQ(cp->value, c.value);
      EXPECT_EQ(cp->length, c.length);
    }
  }
}

TEST(Utf8, LossyReplacesEachBadByte) {
  const std::string_view fffd = "\xef\xbf\xbd";
  struct Case {
    std::string_view bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"caf\xc3\xa9"sv, "caf\xc3\xa9"},
      {"a\xffz"sv, "a" + std::string(fffd) + "z"},
      {"\xe2\x82"sv, std::string(fffd) + std::string(fffd)},  // truncated: one each
      {"\xed\xa0\x80"sv, std::string(fffd) + std::string(fffd) + std::string(fffd)},
      {"\xc0\xaf"sv, std::string(fffd) + std::string(fffd)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.expected) << testing::PrintToString(std::string(c.bytes));
    EXPECT_TRUE(is_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(Whitespace, EachSetTrimsOnlyItsOwnBytes) {
  struct Case {
    std::string_view input;
    std::string_view set;
    std::string_view expected;
  };
  const Case cases[] = {
      {" \ta b\t ", http_whitespace, "a b"},
      {"\r\n a \r\n", http_whitespace, "\r\n a \r\n"},  // OWS is SP and HTAB only
      {"\v\f\r\n\t a \t\n\r\f\v", ascii_whitespace, "a"},
      {"\xc2\xa0"
       "a",
       ascii_whitespace,
       "\xc2\xa0"
       "a"},  // no-break space is not ASCII space
      {"   ", http_whitespace, ""},
      {"", ascii_whitespace, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.input, c.set), c.expected) << testing::PrintToString(std::string(c.input));
  }
  EXPECT_EQ(trim_ows(" \tx\t "), "x");
  EXPECT_EQ(trim_start("  x  ", " "), "x  ");
  EXPECT_EQ(trim_end("  x  ", " "), "  x");
  EXPECT_EQ(trim_end(" \t\r\n", " \t\r\n"), "");
}

TEST(Case, LowersAsciiLettersOnly) {
  EXPECT_EQ(ascii_lower("Content-TYPE: Application/JSON"), "content-type: application/json");
  EXPECT_EQ(ascii_lower("\xc3\x89t\xc3\xa9@[`{"), "\xc3\x89t\xc3\xa9@[`{");  // É stays
  EXPECT_EQ(ascii_lower(""), "");
}

TEST(Case, ComparesIgnoringAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Example.ORG", "example.org", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é differ: ASCII only
      {"[", "{", false},                // 0x5B and 0x7B are not letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(Case, VisibleAsciiIsTabAndPrintables) {
  EXPECT_TRUE(is_visible_ascii(""));
  EXPECT_TRUE(is_visible_ascii("Bearer abc~ \t!"));
  for (std::string_view bad : {"a\rb"sv, "a\nb"sv, "\x7f"sv, "\x1f"sv, "caf\xc3\xa9"sv, "a\0b"sv}) {
    EXPECT_FALSE(is_visible_ascii(bad)) << testing::PrintToString(std::string(bad));
  }
}

TEST(Hex, DigitValues) {
  const std::string_view digits = "0123456789abcdef";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(hex_digit_value(digits[i]), static_cast<int>(i)) << digits[i];
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])));
    EXPECT_EQ(hex_digit_value(upper), static_cast<int>(i)) << upper;
  }
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) {
    EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
  }
}

TEST(Quoting, EachFormatEscapesItsOwnWay) {
  // One input with every class of byte: quote, backslash, solidus, the five
  // lettered controls, two other controls, DEL, and UTF-8.
  const std::string_view input = "a\"b\\c/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9";
  EXPECT_EQ(json_string(input), R"("a\"b\\c/\b\t\n\f\r\u0001\u001f)"
                                "\x7f\xc3\xa9\"");
  EXPECT_EQ(toml_basic_string(input), R"("a\"b\\c/\b\t\n\f\r\u0001\u001F\u007F)"
                                      "\xc3\xa9\"");
  EXPECT_EQ(log_quoted(input), R"("a\"b\\c/\x08\t\n\x0c\r\x01\x1f\x7f)"
                               "\xc3\xa9\"");
  for (auto* quote : {json_string, toml_basic_string, log_quoted}) {
    EXPECT_EQ(quote(""), "\"\"");
    EXPECT_EQ(quote("plain"), "\"plain\"");
  }
}

// What a terminal would act on or reorder never reaches the operator log as
// it is: C0 and C1 controls, DEL, the bidirectional formatting characters,
// the line and paragraph separators, and every byte of broken UTF-8.
TEST(Quoting, LogValuesEscapeEveryControlAndBrokenUtf8) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view quoted;  // without the surrounding quotation marks
    bool bare;
  };
  const Case cases[] = {
      {"plain", "Steve", "Steve", true},
      {"two-byte letter", "J\xC3\xA9r\xC3\xB4me", "J\xC3\xA9r\xC3\xB4me", true},
      {"four-byte emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"C0 and DEL", "\x1b[2J\x7f", R"(\x1b[2J\x7f)", false},
      {"first C1 (PAD)", "\xC2\x80", R"(\u0080)", false},
      {"CSI",
       "\xC2\x9B"
       "2J",
       R"(\u009b2J)", false},
      {"NEL",
       "a\xC2\x85"
       "b",
       R"(a\u0085b)", false},
      {"last C1 (APC)", "\xC2\x9F", R"(\u009f)", false},
      {"no-break space after the C1 range", "\xC2\xA0", "\xC2\xA0", true},
      {"arabic letter mark", "\xD8\x9C", R"(\u061c)", false},
      {"LRM and RLM", "\xE2\x80\x8E\xE2\x80\x8F", R"(\u200e\u200f)", false},
      {"zero-width joiner stays", "\xE2\x80\x8D", "\xE2\x80\x8D", true},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)", false},
      {"LRE to RLO", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
       R"(\u202a\u202b\u202c\u202d\u202e)", false},
      {"narrow no-break space after RLO stays", "\xE2\x80\xAF", "\xE2\x80\xAF", true},
      {"invisible plus before LRI stays", "\xE2\x81\xA5", "\xE2\x81\xA5", true},
      {"LRI to PDI", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
       R"(\u2066\u2067\u2068\u2069)", false},
      {"inhibit symmetric swapping after PDI stays", "\xE2\x81\xAA", "\xE2\x81\xAA", true},
      {"stray continuation byte",
       "a\x80"
       "b",
       R"(a\x80b)", false},
      {"invalid byte", "\xFF\xFE", R"(\xff\xfe)", false},
      {"truncated sequence", "\xE2\x80", R"(\xe2\x80)", false},
      {"overlong slash", "\xC0\xAF", R"(\xc0\xaf)", false},
      {"surrogate", "\xED\xA0\x80", R"(\xed\xa0\x80)", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)", false},
      // An encoded C1 control split by a broken byte is escaped either way.
      {"broken then C1", "\xC2\xC2\x9B", R"(\xc2\u009b)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_quoted(c.input), "\"" + std::string(c.quoted) + "\"");
    EXPECT_EQ(is_log_bare(c.input), c.bare);
    // What reaches a terminal unquoted escapes exactly what the log escapes.
    const std::string shown = terminal_safe(c.input);
    EXPECT_EQ(shown == c.input, c.quoted == c.input) << shown;
    for (std::size_t pos = 0; pos < shown.size();) {
      const auto cp = decode_utf8(shown, pos);
      ASSERT_TRUE(cp.has_value()) << shown;
      EXPECT_FALSE(is_log_escaped(cp->value)) << shown;
      pos += cp->length;
    }
  }
  for (std::string_view never_bare : {"", "a b", "a=b", "a\"b", "a\\b", "\t"}) {
    EXPECT_FALSE(is_log_bare(never_bare)) << never_bare;
  }
}

TEST(Quoting, PercentEncodingKeepsLettersDigitsAndTheGivenBytes) {
  struct Case {
    std::string_view input;
    std::string_view keep;
    bool space_as_plus;
    std::string_view expected;
  };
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

}  // namespace
}  // namespace varnhold::text

namespace varnhold::text {
namespace {

TEST(TerminalSafe, EscapesWhatCouldSteerATerminalAndNothingElse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VARNHOLD/1 OK", "VARNHOLD/1 OK"},
      {"Steve_01", "Steve_01"},
      {"", ""},
      // C0: escape sequences, line breaks, the bell, NUL.
      {"\x1b]0;owned\x07", "\\x1B]0;owned\\x07"},
      {"a\r\nb\tc", "a\\x0D\\x0Ab\\x09c"},
      {std::string("x\0y", 3), "x\\x00y"},
      {"del\x7f", "del\\x7F"},
      // C1 as UTF-8 (U+0080, CSI U+009B, U+009F).
      {"\xc2\x80", "\\u{0080}"},
      {"\xc2\x9bK", "\\u{009B}K"},
      // Bidirectional marks, embeddings, overrides and isolates.
      {"\xd8\x9c", "\\u{061C}"},
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\u{200E}\\u{200F}"},
      {"OK \xe2\x80\xaezyx", "OK \\u{202E}zyx"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u{2066}x\\u{2069}"},
      // Line and paragraph separators.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u{2028}b\\u{2029}"},
      // Their neighbours stay.
      {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xc2\xa0",
       "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xc2\xa0"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xae \"q\"", "caf\xc3\xa9 \xf0\x9f\x8e\xae \"q\""},
      // Bytes that start no UTF-8 character, a raw C1 byte among them.
      {"\x9bK", "\\x9BK"},
      {"\xff\xfe", "\\xFF\\xFE"},
      {"\xe2\x80", "\\xE2\\x80"},
      {"\xc0\xaf", "\\xC0\\xAF"},
      // The backslash is doubled, so no escape can be forged.
      {"\\x1B", "\\\\x1B"},
  };
  for (const auto& [input, shown] : cases) {
    EXPECT_EQ(terminal_safe(input), shown) << "'" << input << "'";
  }
}

}  // namespace
}  // namespace varnhold::text

namespace varnhold::text {
namespace {

TEST(ConsoleLine, EscapesTheOutsideValueAndCutsAtTheLimit) {
  EXPECT_EQ(console_line("Added account: ", "Steve"), "Added account: Steve");
  EXPECT_EQ(console_line("x: ", "a\nb"), "x: a\\x0Ab");
  // The fixed part is ours and stays as it is.
  EXPECT_EQ(console_line("a\\b: ", "c\\d"), "a\\b: c\\\\d");

  const std::string mark = "\u2026";
  EXPECT_TRUE(cut_line(std::string(max_line_bytes, 'a')) == std::string(max_line_bytes, 'a'));
  const std::string cut = cut_line(std::string(max_line_bytes + 1, 'a'));
  EXPECT_TRUE(cut == std::string(max_line_bytes - mark.size(), 'a') + mark);
  EXPECT_EQ(cut.size(), max_line_bytes);
  // Never half a character: a two-byte character that straddles the cut goes whole.
  std::string wide(max_line_bytes - mark.size() - 1, 'a');
  wide += "\xc3\xa9\xc3\xa9\xc3\xa9";
  EXPECT_TRUE(cut_line(wide) == std::string(max_line_bytes - mark.size() - 1, 'a') + mark);
  // Escaping counts: a value of control characters grows fourfold, then is cut.
  const std::string escaped = console_line("p: ", std::string(max_line_bytes, '\x1b'));
  EXPECT_EQ(escaped.size(), max_line_bytes);
  EXPECT_TRUE(escaped.ends_with(mark)) << escaped.substr(4000);
  EXPECT_EQ(escaped.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace varnhold::text
