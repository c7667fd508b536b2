#pragma once
// The multi-threaded runtime: one io_context per worker thread. A connection
// lives on one context for its whole life, so its coroutines never need a strand.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace varnhold::http {

class Runtime {
 public:
  // `threads` == 0 means one per logical processor (at least one).
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context(std::size_t index) { return *contexts_.at(index); }
  std::size_t size() const { return contexts_.size(); }

  // A context with a thread of its own for listening sockets, serving no
  // connection. Asio keeps the record it makes of every socket it registers
  // (its per-descriptor state) for reuse and never frees it; that record is
  // made by the thread that completes the accept, from that thread's
  // allocator arena. On a thread that does nothing else the records of a
  // crowd lie together, where among the connections' own memory each one
  // kept a page of the freed connections from going back to the system.
  boost::asio::io_context& acceptor_context() { return *acceptor_; }
  // The contexts in turn, for spreading connections (safe from any thread).
  boost::asio::io_context& next();

  // Starts one thread per context, and the acceptor context's. Fails (as a value) when a thread
  // cannot be created.
  [[nodiscard]] Result<void> start();
  // Waits for the worker threads; they run until stop() (or forever).
  void join();
  // Lets the contexts run out and stops them; join() then returns.
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::unique_ptr<boost::asio::io_context> acceptor_;
  // One per context, the acceptor's last.
  std::vector<std::optional<WorkGuard>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace varnhold::http
