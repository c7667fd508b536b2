/*
 * Reads the wall clock in whole seconds and computes expiry times that never wrap around.
 */
#include "core/clock.hpp"

#include <chrono>
#include <limits>

namespace varnhold {

std::int64_t unix_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

std::uint64_t expiry_after(std::int64_t now, std::uint64_t seconds) {
  const std::uint64_t base = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Testing against the room left avoids computing a sum that could wrap.
  return seconds > max - base ? max : base + seconds;
}

}  // namespace varnhold
