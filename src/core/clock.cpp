#include "core/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>

#include "core/time_source.hpp"

namespace varnhold {
namespace asio = boost::asio;

namespace {

asio::awaitable<void> timer_sleep(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::int64_t unix_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

std::uint64_t expiry_after(std::int64_t now, std::uint64_t seconds) {
  const std::uint64_t base = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return seconds > max - base ? max : base + seconds;
}

const TimeSource& system_time_source() {
  static const TimeSource source{
      [] { return unix_now(); },
      [] { return std::chrono::steady_clock::now(); },
      timer_sleep,
  };
  return source;
}

}  // namespace varnhold
