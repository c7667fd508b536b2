#pragma once
// The turn queue of `serve`: Varnhold opens one tunnel per user at a time, so
// the joins of this relay's key take turns instead of failing. Single-threaded:
// the io_context of `serve` runs on one thread only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

namespace varnhold::relay {

class Turns {
 public:
  enum class Taken { granted, timed_out, queue_full };

  // Waits for the turn until `deadline`, behind at most `max_waiting` others.
  // A granted turn is given back with `give_back` (or by holding a `Turn`).
  boost::asio::awaitable<Taken> take(std::chrono::steady_clock::time_point deadline,
                                     std::size_t max_waiting);

  // Hands the turn to the longest waiting join, or frees it.
  void give_back();

 private:
  struct Waiter {
    Waiter(const boost::asio::any_io_executor& executor,
           std::chrono::steady_clock::time_point deadline)
        : timer(executor, deadline) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A granted turn, given back on every path.
class Turn {
 public:
  explicit Turn(Turns& turns) : turns_(&turns) {}
  ~Turn() { turns_->give_back(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Turns* turns_;
};

}  // namespace varnhold::relay
