#pragma once
// Text from Varnhold or the network as the relay prints it: a line that
// reaches a terminal must not be able to move the cursor, change colours,
// retitle the window or reorder what is shown.

#include <string>
#include <string_view>

namespace varnhold::relay {

// `text` with C0 control characters, DEL and undecodable bytes as \xNN, C1
// control characters and the bidirectional embeddings, overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069) as \u{NNNN}, and the backslash doubled,
// so that an escape in the output is always one the relay wrote. Everything
// else, other UTF-8 included, is unchanged.
std::string printable(std::string_view text);

}  // namespace varnhold::relay
