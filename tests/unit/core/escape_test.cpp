#include "core/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace varnhold::escape {
namespace {

using namespace std::string_view_literals;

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
      const auto cp = text::decode_utf8(shown, pos);
      ASSERT_TRUE(cp.has_value()) << shown;
      EXPECT_FALSE(is_log_escaped(cp->value)) << shown;
      pos += cp->length;
    }
  }
  for (std::string_view never_bare : {"", "a b", "a=b", "a\"b", "a\\b", "\t"}) {
    EXPECT_FALSE(is_log_bare(never_bare)) << never_bare;
  }
}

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
}  // namespace varnhold::escape
