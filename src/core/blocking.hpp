#pragma once
// The pool for blocking work (file-system calls). Worker threads of the
// runtime never block on files; they hop to this pool and back.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>

#include "core/error.hpp"

namespace varnhold {

// The process-wide blocking pool (created on first use, lives until exit).
boost::asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes on the caller's executor.
// `fn` returns a Result<T>; an escaping exception becomes "background task failed".
template <class F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(blocking_pool().get_executor(), boost::asio::use_awaitable);
  std::optional<R> result;
  try {
    result.emplace(fn());
  } catch (...) {
    result.emplace(std::unexpected<Error>(
        Error{"background task failed", std::make_error_code(std::errc::io_error)}));
  }
  co_await boost::asio::post(home, boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace varnhold
