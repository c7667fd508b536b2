#pragma once
// Comparing secrets (API key digests, tokens) without telling, by the time
// taken, how much of a guess was right.

#include <string_view>

namespace varnhold {

// Compares without an early exit on the first differing byte; only the
// lengths may leak.
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace varnhold
