/*
 * Exercises the byte-level text helpers: UTF-8 checking, decoding, repair and cutting, trimming by
 * a given set of bytes, and ASCII-only case handling. Most tests run a table of inputs and
 * expected results, with bytes written as escapes so that malformed sequences stay visible. The
 * tables favour the boundaries, such as the last code point, overlong forms and the characters
 * just outside the letter ranges.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace varnhold::text {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  // The sv suffix keeps a literal's full length, so "a\0b"sv is three bytes; converting from a
  // plain pointer would stop at the NUL.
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
  // The position must be the first byte of a character. In the second row, 0xC3 gives the bits
  // 0x03 and 0xA9 gives 0x29, so the value is 0x03 * 64 + 0x29 = 0xE9 with length 2. Bytes after
  // the character, like the "!", are not counted.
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

// Replacement goes byte by byte, not once per broken sequence: the three bytes of an encoded
// surrogate become three U+FFFD, nine bytes in all. The output can thus be up to three times as
// long as the input.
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
  // The no-break space literals are split because a hex escape takes every hex digit after it, and
  // the "a" would become part of \xa0.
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
  // The one-sided forms leave the other end alone.
  EXPECT_EQ(trim_start("  x  ", " "), "x  ");
  EXPECT_EQ(trim_end("  x  ", " "), "  x");
  EXPECT_EQ(trim_end(" \t\r\n", " \t\r\n"), "");
}

TEST(Case, LowersAsciiLettersOnly) {
  EXPECT_EQ(ascii_lower("Content-TYPE: Application/JSON"), "content-type: application/json");
  // The characters @ [ ` { sit directly before A, after Z, before a and after z, so a range that
  // is off by one would change one of them.
  EXPECT_EQ(ascii_lower("\xc3\x89t\xc3\xa9@[`{"), "\xc3\x89t\xc3\xa9@[`{");  // É stays
  EXPECT_EQ(ascii_lower(""), "");
}

TEST(Case, ComparesIgnoringAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The É/é pair and the bracket pair each differ only in bit 0x20, as upper and lower case
  // letters do. A comparison that merely ignored that bit would wrongly call them equal.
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
  // 0x1f and 0x7f lie just outside the printable range of 0x20 to 0x7e. CR and LF matter most,
  // since either could end a header line early.
  for (std::string_view bad : {"a\rb"sv, "a\nb"sv, "\x7f"sv, "\x1f"sv, "caf\xc3\xa9"sv, "a\0b"sv}) {
    EXPECT_FALSE(is_visible_ascii(bad)) << testing::PrintToString(std::string(bad));
  }
}

TEST(Utf8, CutsNeverThroughACharacter) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string expected;
  };
  // The limit counts bytes, not characters. In "a€" the euro sign takes bytes 1 to 3, so a limit
  // of 3 would split it and the cut moves back to 1.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xc3\xa9", 3, "ab"},  // é would straddle the cut: it goes whole
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"\xf0\x9f\x98\x80z", 3, ""},  // a four-byte character at the start
      {"a\xe2\x82\xac", 3, "a"},
      {"a\xe2\x82\xac", 0, ""},
  };
  for (const Case& c : cases) {
    // The cut edits its argument in place, so it works on a copy and the message below can still
    // show the original.
    std::string cut = c.text;
    cut_utf8(cut, c.max_bytes);
    EXPECT_EQ(cut, c.expected) << testing::PrintToString(c.text) << " to " << c.max_bytes;
  }
}

}  // namespace
}  // namespace varnhold::text
