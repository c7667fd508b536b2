/*
 * Passes one turn between coroutines in arrival order; each waiter sleeps on its own timer until
 * its deadline or a handover wakes it.
 */
#include "relay/turns.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/with_error_code.hpp"

namespace varnhold::relay {

boost::asio::awaitable<Turns::Taken> Turns::take(std::chrono::steady_clock::time_point deadline,
                                                 std::size_t max_waiting) {
  if (!busy_) {
    busy_ = true;
    co_return Taken::granted;
  }
  if (waiters_.size() >= max_waiting) co_return Taken::queue_full;
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor, deadline);
  waiters_.push_back(waiter);
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(with(ec));
  // The flag decides, not the timer's result: a grant may land after expiry but before this
  // coroutine resumes.
  if (waiter->granted) co_return Taken::granted;
  std::erase(waiters_, waiter);
  co_return Taken::timed_out;
}

void Turns::give_back() {
  if (waiters_.empty()) {
    busy_ = false;
    return;
  }
  // busy_ stays true through the handover, so a newcomer cannot overtake.
  auto next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

}  // namespace varnhold::relay
