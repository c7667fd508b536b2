#include "core/async_mutex.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace varnhold {
namespace asio = boost::asio;

// A queued waiter: called once with the Guard that hands it the lock.
using Handler = std::move_only_function<void(AsyncMutex::Guard)>;

struct AsyncMutex::State : std::enable_shared_from_this<AsyncMutex::State> {
  std::mutex mutex;
  bool locked = false;
  std::deque<Handler> waiters;

  // Gives the lock (already marked as held) to `handler`.
  void grant(Handler handler) { handler(Guard(shared_from_this())); }

  void enqueue(Handler handler) {
    std::unique_lock lock(mutex);
    if (!locked) {
      // Freed between the failed try_lock and now.
      locked = true;
      lock.unlock();
      grant(std::move(handler));
      return;
    }
    waiters.push_back(std::move(handler));
  }

  void release() {
    std::unique_lock lock(mutex);
    if (waiters.empty()) {
      locked = false;
      return;
    }
    Handler next = std::move(waiters.front());
    waiters.pop_front();
    lock.unlock();
    grant(std::move(next));
  }
};

// A named initiation object: g++ 12 mishandles lambda captures inside a
// co_await operand.
struct AsyncMutex::LockInitiation {
  std::shared_ptr<State> state;
  template <class H>
  void operator()(H handler) const {
    // The waiter resumes on its own executor, never inside the unlocking call.
    // The Guard travels with the posted call: if that call is destroyed without
    // running (its io_context gone), the Guard's destructor passes the lock on.
    state->enqueue([h = std::move(handler)](Guard guard) mutable {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, asio::append(std::move(h), std::move(guard)));
    });
  }
};

AsyncMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  unlock();
}

void AsyncMutex::Guard::unlock() {
  if (auto state = std::move(state_)) state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  LockInitiation initiation{state_};
  Guard guard = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Guard)>(
      initiation, asio::use_awaitable);
  co_return guard;
}

}  // namespace varnhold
