#include "http/server.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string_view>

#include "core/blocking.hpp"
#include "http/connection.hpp"
#include "http/deadline.hpp"
#include "http/h1_connection.hpp"
#include "http/h2_connection.hpp"

namespace varnhold::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::redirect_error;
using asio::use_awaitable;

namespace {

constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::atomic<std::uint64_t> shortages{0};

enum class AcceptFailure { retry_now, retry_later, permanent };

// accept(2) reports some errors that belong to one pending connection, and
// some that are resource shortages which pass; neither should stop the server.
AcceptFailure classify(const boost::system::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return AcceptFailure::permanent;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::retry_later;
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptFailure::retry_now;
    default:
      return AcceptFailure::permanent;
  }
}

enum class Detected { http1, http2, none };

// Reads until the bytes either are the HTTP/2 client preface or cannot be.
// Runs under the first request's header deadline, already set. Waits for the
// first bytes before it takes a buffer for them, so that a crowd of idle
// connections holds no buffers.
asio::awaitable<Detected> detect(asio::ip::tcp::socket& socket, const Deadline& deadline,
                                 beast::flat_buffer& buffer) {
  beast::error_code ec;
  co_await socket.async_wait(asio::ip::tcp::socket::wait_read, redirect_error(use_awaitable, ec));
  if (ec) co_return Detected::none;
  for (;;) {
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t n = std::min(seen.size(), h2_preface.size());
    if (seen.substr(0, n) != h2_preface.substr(0, n)) co_return Detected::http1;
    if (n == h2_preface.size()) co_return Detected::http2;
    auto space = buffer.prepare(4096);
    std::size_t got = co_await socket.async_read_some(space, redirect_error(use_awaitable, ec));
    if (deadline.translate(ec)) co_return Detected::none;
    buffer.commit(got);
  }
}

// A connection over a cap: a short answer, then closed.
asio::awaitable<void> refuse_connection(asio::ip::tcp::socket socket,
                                        std::shared_ptr<const ConnectionShared> shared) {
  Response response = connection_response(bhttp::status::service_unavailable, shared->options);
  response.version(11);
  response.keep_alive(false);
  frame_response(response, false);
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(std::chrono::seconds(1));
  beast::error_code ec;
  co_await bhttp::async_write(stream, response, redirect_error(use_awaitable, ec));
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const ConnectionShared> shared) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  std::optional<ListenerLimits::Slot> slot = shared->limits->admit(peer.address());
  if (!slot) {
    count_refusal(*shared, RefusalCause::connection_cap);
    co_await refuse_connection(std::move(socket), shared);
    co_return;
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  // One timer for every wait of the connection (see deadline.hpp).
  Deadline deadline(socket);
  beast::flat_buffer buffer;
  deadline.expires_after(shared->options.header_timeout);
  Detected protocol = co_await detect(socket, deadline, buffer);
  if (protocol == Detected::http1) {
    co_await serve_http1(socket, deadline, buffer, shared, *slot);
  } else if (protocol == Detected::http2) {
    deadline.stop();
    co_await serve_http2(std::move(socket), std::move(buffer), shared, std::move(*slot));
  }
}

// The allocator keeps what a crowd of connections used after they are gone;
// once such a burst has passed, hand the free memory back to the system.
// Looked at every second (a mutex and a timer; off every request's path). The
// peak is kept from one look to the next until memory has been handed back,
// so a crowd that leaves slowly is noticed too, and each further fall of the
// same size after a trim is handed back again.
asio::awaitable<void> return_memory_after_bursts(std::shared_ptr<ListenerLimits> limits) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  std::size_t peak = 0;
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(redirect_error(use_awaitable, ec));
    if (ec) co_return;
    peak = std::max(peak, limits->take_peak_connections());
    const std::size_t open = limits->open_connections();
    if (!burst_has_passed(peak, open)) continue;
    peak = open;
    co_await run_blocking([]() -> Result<void> {
      ::malloc_trim(0);
      return {};
    });
  }
}

}  // namespace

std::uint64_t accept_shortages() {
  return shortages.load(std::memory_order_relaxed);
}

std::shared_ptr<ListenerLimits> make_listener_limits(const ServerOptions& options) {
  ListenerLimits::Caps caps;
  caps.max_connections =
      options.max_connections != 0 ? options.max_connections : default_max_connections();
  caps.max_per_address = options.max_connections_per_address;
  caps.budget = options.body_budget;
  // One whole body always fits a connection's share.
  caps.connection_share = std::max(options.body_budget_per_connection, options.body_limit);
  caps.address_share = options.body_budget_per_address;
  caps.trusted_proxy = options.trusted_proxy;
  return ListenerLimits::create(caps);
}

asio::awaitable<Result<void>> serve(asio::ip::tcp::acceptor& acceptor, Runtime& runtime,
                                    Handler handler, ServerOptions options,
                                    std::shared_ptr<ListenerLimits> limits) {
  if (!limits) limits = make_listener_limits(options);
  asio::co_spawn(acceptor.get_executor(), return_memory_after_bursts(limits), asio::detached);
  auto shared = std::make_shared<const ConnectionShared>(
      ConnectionShared{std::move(handler), std::move(options), std::move(limits)});
  asio::steady_timer pause(acceptor.get_executor());
  std::chrono::milliseconds backoff{0};
  // After a shortage, connections that queued up meanwhile raise no new
  // readiness event; they are taken with non-blocking accepts until none is left.
  bool drain = false;
  boost::system::error_code ec;
  acceptor.non_blocking(true, ec);
  for (;;) {
    ec.clear();
    try {
      asio::any_io_executor target = runtime.next().get_executor();
      asio::ip::tcp::socket socket(target);
      if (drain) {
        auto home = acceptor.get_executor();
        co_await asio::post(home, use_awaitable);  // let this context's connections run too
        socket = acceptor.accept(target, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          drain = false;
          continue;
        }
      } else {
        socket = co_await acceptor.async_accept(target, redirect_error(use_awaitable, ec));
      }
      if (!ec) {
        backoff = std::chrono::milliseconds{0};
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), shared),
                       [](std::exception_ptr) {});
        continue;
      }
    } catch (const boost::system::system_error& e) {
      // Setting up a socket can run out of descriptors or memory like accept itself.
      ec = e.code();
    } catch (const std::bad_alloc&) {
      ec = std::make_error_code(std::errc::not_enough_memory);
    }
    switch (classify(ec)) {
      case AcceptFailure::retry_now:
        continue;
      case AcceptFailure::retry_later:
        shortages.fetch_add(1, std::memory_order_relaxed);
        // Wait for descriptors or memory to come free, backing off up to a second.
        backoff =
            std::clamp(backoff * 2, std::chrono::milliseconds{10}, std::chrono::milliseconds{1000});
        pause.expires_after(backoff);
        co_await pause.async_wait(redirect_error(use_awaitable, ec));
        drain = true;
        continue;
      case AcceptFailure::permanent:
        co_return fail(ec);
    }
  }
}

}  // namespace varnhold::http
