#pragma once
// A mutex for coroutines: waiters are suspended, never threads blocked. It is
// meant for locks held across network requests and awaited from coroutines
// that may run on different io_contexts.
//
// - `lock()` completes in FIFO order. A waiter is resumed through its own
//   associated executor (the coroutine's), never inside the unlocking call.
// - `Guard` owns the lock; destroying or `unlock()`ing it hands the lock to the
//   next waiter (or frees it). That is safe from any thread.
// - A hand-over that is never run (its io_context destroyed before it ran)
//   releases the lock again, so the lock cannot be lost that way.
// - A Guard keeps the lock's state alive, so it may outlive the AsyncMutex.
// - A waiter cannot be cancelled; the io_context of a waiting coroutine must
//   keep existing until its turn comes.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace varnhold {

class AsyncMutex {
  struct State;
  struct LockInitiation;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // Releases the lock early; afterwards the guard owns nothing.
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits (suspended) until the lock is ours.
  boost::asio::awaitable<Guard> lock();
  // Takes the lock only if it is free and nobody is queued for it.
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace varnhold
