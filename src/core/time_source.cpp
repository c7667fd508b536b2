/*
 * Supplies the process-wide time source: the wall clock, the steady clock and a coroutine sleep,
 * built on the first call and handed out by const reference afterwards.
 */
#include "core/time_source.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "core/clock.hpp"

namespace varnhold {
namespace asio = boost::asio;

namespace {

asio::awaitable<void> timer_sleep(std::chrono::seconds duration) {
  // The timer lives in the coroutine frame, so it outlasts the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

const TimeSource& system_time_source() {
  static const TimeSource source{
      [] { return unix_now(); },
      [] { return std::chrono::steady_clock::now(); },
      timer_sleep,
  };
  return source;
}

}  // namespace varnhold
