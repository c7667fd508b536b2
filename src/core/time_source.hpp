#pragma once
// Where the sign-in chain and token renewal take the time from, and how they
// wait: replaceable so that tests can stand still in time or skip the
// device-code polling interval.
//
// `unix_now` is the wall clock in whole seconds (expiry of tokens);
// `monotonic_now` is used only for the device-code deadline; `sleep` waits on
// the calling coroutine's executor.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

namespace varnhold {

struct TimeSource {
  std::function<std::int64_t()> unix_now;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
};

// The real clocks and an Asio timer; lives until the process exits.
const TimeSource& system_time_source();

}  // namespace varnhold
