#include "http/runtime.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <string>

namespace varnhold::http {

namespace {

std::unique_ptr<boost::asio::io_context> make_context() {
  // Hint 1: each context is run by exactly one thread (others may still post to it).
  auto context = std::make_unique<boost::asio::io_context>(1);
  // The I/O machinery (epoll, eventfd) is otherwise created with a context's
  // first socket, which may come at a moment when descriptors run short.
  try {
    boost::asio::steady_timer warm_up(*context);
  } catch (...) {
    // Created later, on first use, instead.
  }
  return context;
}

}  // namespace

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) {
    threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  }
  contexts_.reserve(threads);
  guards_.reserve(threads + 1);
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(make_context());
    guards_.emplace_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  acceptor_ = make_context();
  guards_.emplace_back(boost::asio::make_work_guard(*acceptor_));
}

Runtime::~Runtime() {
  stop();
  join();
}

boost::asio::io_context& Runtime::next() {
  std::size_t index = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return *contexts_[index];
}

Result<void> Runtime::start() {
  try {
    // The workers' threads first, then the acceptor's, each started once.
    for (std::size_t i = threads_.size(); i <= contexts_.size(); ++i) {
      boost::asio::io_context* context =
          i < contexts_.size() ? contexts_[i].get() : acceptor_.get();
      threads_.emplace_back([context] {
        // Connection coroutines never let exceptions escape; keep running if one does.
        for (;;) {
          try {
            context->run();
            return;
          } catch (...) {
          }
        }
      });
    }
  } catch (const std::exception& e) {
    return fail(std::string("cannot start worker thread: ") + e.what());
  }
  return {};
}

void Runtime::join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void Runtime::stop() {
  for (auto& guard : guards_) guard.reset();
  for (auto& context : contexts_) context->stop();
  acceptor_->stop();
}

}  // namespace varnhold::http
