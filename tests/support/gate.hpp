#pragma once
// A gate that handler coroutines wait at until the test opens it: the
// asynchronous counterpart of eventually(), for a fake that must hold its
// answer until the test has seen what it wants.
//
// open() may come from any thread. Each waiting coroutine's executor must run
// on one thread (an io_context per thread, as the test servers have), so
// that the wake-up cannot overtake the wait it ends.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "core/with_error_code.hpp"

namespace varnhold::test {

class Gate {
 public:
  // Waits until the gate is open or `limit` has passed; whether it is open.
  boost::asio::awaitable<bool> wait(std::chrono::milliseconds limit) {
    auto timer = std::make_shared<boost::asio::steady_timer>(
        co_await boost::asio::this_coro::executor, limit);
    {
      std::lock_guard lock(mutex_);
      if (open_) co_return true;
      waiting_.push_back(timer);
    }
    boost::system::error_code ec;
    co_await timer->async_wait(with(ec));
    std::lock_guard lock(mutex_);
    co_return open_;
  }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    for (const auto& waiting : waiting_) {
      if (auto timer = waiting.lock()) {
        boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      }
    }
    waiting_.clear();
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiting_;
};

}  // namespace varnhold::test
