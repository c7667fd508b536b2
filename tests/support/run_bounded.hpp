#pragma once
// Runs one client coroutine on a private io_context for at most `limit`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>

namespace varnhold::test {

// Returns the coroutine's result, or nothing when the time limit passed (then
// `cancel` is called, which must make the coroutine finish, e.g. by closing
// its socket) or the coroutine threw.
template <class T, class Cancel>
std::optional<T> run_bounded(boost::asio::io_context& io, boost::asio::awaitable<T> op,
                             std::chrono::milliseconds limit, Cancel cancel) {
  std::optional<T> result;
  bool done = false;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr error, T value) {
    done = true;
    if (!error) result.emplace(std::move(value));
  });
  io.restart();
  io.run_for(limit);
  if (!done) {
    cancel();
    io.restart();
    io.run();  // the cancelled operation completes; nothing else is pending
    result.reset();
  }
  return result;
}

}  // namespace varnhold::test
