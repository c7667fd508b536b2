/*
 * Backs the sign-in chain with the real clocks and a timer wait, and turns a lifetime in seconds
 * into an expiry that cannot wrap around.
 */
#include "signin/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "signin/records.hpp"

namespace varnhold {
namespace asio = boost::asio;

namespace {

asio::awaitable<void> timer_sleep(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

const Clock& system_clock() {
  static const Clock clock{
      [] { return unix_now(); },
      [] { return std::chrono::steady_clock::now(); },
      timer_sleep,
  };
  return clock;
}

std::uint64_t expiry_after(std::int64_t now, std::uint64_t seconds) {
  const std::uint64_t base = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Compares against the room left because adding first could wrap: with base at max - 5, 5
  // seconds gives exactly max and 6 is clamped to it.
  return seconds > max - base ? max : base + seconds;
}

}  // namespace varnhold
