#pragma once
// The wall clock in whole seconds, which token expiry is counted in.

#include <cstdint>

namespace varnhold {

// Whole seconds since the Unix epoch on the wall clock (negative before 1970).
std::int64_t unix_now();

// Unix seconds `now` plus `seconds`, saturated at the largest u64; a clock
// before 1970 counts as 0.
std::uint64_t expiry_after(std::int64_t now, std::uint64_t seconds);

}  // namespace varnhold
