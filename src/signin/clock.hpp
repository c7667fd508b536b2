#pragma once
// The clocks and the waiting of the sign-in chain, replaceable so that tests
// can stand still in time or skip the device-code polling interval.
//
// `unix_now` is the wall clock in whole seconds (expiry of tokens);
// `monotonic_now` is used only for the device-code deadline; `sleep` waits on
// the calling coroutine's executor.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

namespace varnhold {

struct Clock {
  std::function<std::int64_t()> unix_now;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
};

// The real clocks and an Asio timer; lives until the process exits.
const Clock& system_clock();

// Unix seconds `now` plus `seconds`, saturated at the largest u64; a clock
// before 1970 counts as 0.
std::uint64_t expiry_after(std::int64_t now, std::uint64_t seconds);

}  // namespace varnhold
