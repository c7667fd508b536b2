#include "core/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace varnhold {
namespace {
namespace asio = boost::asio;

// Increments `counter` with a suspension between the read and the write: any
// overlap of two holders loses an increment or trips `inside`.
asio::awaitable<void> increment(AsyncMutex& mutex, int& counter, std::atomic<int>& inside,
                                std::atomic<int>& overlaps, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await mutex.lock();
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    int seen = counter;
    co_await asio::post(ex, asio::use_awaitable);
    counter = seen + 1;
    inside.fetch_sub(1);
  }
}

TEST(AsyncMutex, ExcludesAcrossTwoContextsOnTwoThreads) {
  AsyncMutex mutex;
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  constexpr int kTasksPerContext = 3;
  constexpr int kRounds = 200;

  asio::io_context a;
  asio::io_context b;
  for (int t = 0; t < kTasksPerContext; ++t) {
    asio::co_spawn(a, increment(mutex, counter, inside, overlaps, kRounds), asio::detached);
    asio::co_spawn(b, increment(mutex, counter, inside, overlaps, kRounds), asio::detached);
  }
  std::thread ta([&a] { a.run(); });
  std::thread tb([&b] { b.run(); });
  ta.join();
  tb.join();

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 2 * kTasksPerContext * kRounds);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, WaiterResumesOnItsOwnContext) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());

  asio::io_context b;
  std::thread::id resumed_on;
  bool got = false;
  // Coroutine lambdas stay named: their captures live in the closure object.
  auto waiter = [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    resumed_on = std::this_thread::get_id();
    got = true;
  };
  asio::co_spawn(b, waiter(), asio::detached);
  b.poll();  // queue the waiter
  ASSERT_FALSE(got);

  // Released from another thread; the waiter must run where `b` runs.
  std::thread releaser([&held] { held.reset(); });
  releaser.join();
  std::thread tb([&b] { b.run(); });
  auto b_thread = tb.get_id();
  tb.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(resumed_on, b_thread);
}

asio::awaitable<void> record(AsyncMutex& mutex, std::vector<int>& order, int id) {
  auto guard = co_await mutex.lock();
  order.push_back(id);
  // Yield while holding, so later waiters really queue behind.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

asio::awaitable<void> lock_and_set(AsyncMutex& mutex, bool& flag) {
  auto guard = co_await mutex.lock();
  flag = true;
}

asio::awaitable<void> lock_and_sleep(AsyncMutex& mutex) {
  auto guard = co_await mutex.lock();
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await forever.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, GrantsInFifoOrder) {
  AsyncMutex mutex;
  asio::io_context ctx;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());

  std::vector<int> order;
  for (int i = 0; i < 5; ++i) asio::co_spawn(ctx, record(mutex, order, i), asio::detached);
  ctx.poll();
  EXPECT_TRUE(order.empty());
  held.reset();
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, TryLockRespectsHolderAndQueue) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  first->unlock();
  EXPECT_FALSE(first->owns_lock());

  auto second = mutex.try_lock();
  ASSERT_TRUE(second.has_value());
  // Moving the guard moves the ownership, not a second unlock.
  AsyncMutex::Guard moved = std::move(*second);
  second.reset();
  EXPECT_FALSE(mutex.try_lock().has_value());

  asio::io_context ctx;
  bool waiter_ran = false;
  asio::co_spawn(ctx, lock_and_set(mutex, waiter_ran), asio::detached);
  ctx.poll();
  moved.unlock();
  // The lock now belongs to the queued waiter, not to whoever asks first.
  EXPECT_FALSE(mutex.try_lock().has_value());
  ctx.run();
  EXPECT_TRUE(waiter_ran);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ReleasedWhenHolderFinishesOrIsDestroyed) {
  AsyncMutex mutex;
  {
    asio::io_context ctx;
    bool done = false;
    asio::co_spawn(ctx, lock_and_set(mutex, done), asio::detached);
    ctx.run();
    ASSERT_TRUE(done);
    EXPECT_TRUE(mutex.try_lock().has_value());
  }
  {
    auto ctx = std::make_unique<asio::io_context>();
    asio::co_spawn(*ctx, lock_and_sleep(mutex), asio::detached);
    ctx->poll();
    EXPECT_FALSE(mutex.try_lock().has_value());
    ctx.reset();  // destroys the suspended coroutine and its guard
    EXPECT_TRUE(mutex.try_lock().has_value());
  }
}

TEST(AsyncMutex, HandOverToADestroyedContextFreesTheLock) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  auto ctx = std::make_unique<asio::io_context>();
  bool got = false;
  asio::co_spawn(*ctx, lock_and_set(mutex, got), asio::detached);
  ctx->poll();
  held.reset();  // hands over to the waiter, whose context never runs again
  ctx.reset();
  EXPECT_FALSE(got);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace varnhold
