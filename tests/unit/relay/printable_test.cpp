// What the relay prints of the server's line: control characters and
// bidirectional overrides escaped, the rest unchanged.

#include "relay/printable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnhold::relay {
namespace {

TEST(Printable, EscapesWhatCouldSteerATerminal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VARNHOLD/1 OK", "VARNHOLD/1 OK"},
      {"VARNHOLD/1 ERROR status", "VARNHOLD/1 ERROR status"},
      {"", ""},
      // C0: escape sequences, line breaks, the bell, NUL.
      {"\x1b]0;owned\x07", "\\x1B]0;owned\\x07"},
      {"a\r\nb\tc", "a\\x0D\\x0Ab\\x09c"},
      {std::string("x\0y", 3), "x\\x00y"},
      {"\x1f", "\\x1F"},
      {"del\x7f", "del\\x7F"},
      // C1 as UTF-8 (U+0080, CSI U+009B, U+009F).
      {"\xc2\x80", "\\u{0080}"},
      {"\xc2\x9bK", "\\u{009B}K"},
      {"\xc2\x9f", "\\u{009F}"},
      // Bidirectional embeddings, overrides and isolates.
      {"\xe2\x80\xaa", "\\u{202A}"},
      {"OK \xe2\x80\xaezyx", "OK \\u{202E}zyx"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u{2066}x\\u{2069}"},
      // Their neighbours stay.
      {"\xe2\x80\xa9", "\xe2\x80\xa9"},
      {"\xe2\x80\xaf", "\xe2\x80\xaf"},
      {"\xe2\x81\xa5", "\xe2\x81\xa5"},
      {"\xe2\x81\xaa", "\xe2\x81\xaa"},
      {"\xc2\xa0", "\xc2\xa0"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xae", "caf\xc3\xa9 \xf0\x9f\x8e\xae"},
      // Bytes that start no UTF-8 character, a raw C1 byte among them.
      {"\x9bK", "\\x9BK"},
      {"\xff\xfe", "\\xFF\\xFE"},
      {"\xe2\x80", "\\xE2\\x80"},
      {"\xc0\xaf", "\\xC0\\xAF"},
      // The backslash is doubled, so no escape can be forged.
      {"\\x1B", "\\\\x1B"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(printable(text), shown) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace varnhold::relay
