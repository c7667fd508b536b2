#include "relay/serve.hpp"

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/endpoint.hpp"
#include "core/escape.hpp"
#include "core/with_error_code.hpp"
#include "relay/answers.hpp"
#include "relay/local_join.hpp"
#include "relay/screening.hpp"
#include "relay/sentences.hpp"
#include "relay/tunnel_client.hpp"
#include "relay/turns.hpp"

namespace varnhold::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto request_limit = 30s;  // to receive one request
// A connection over the cap is still told why, but only this many at a time
// and only this long; beyond them connections are closed unanswered.
constexpr std::size_t turned_away_limit = 16;
constexpr auto turn_away_limit = 5s;
constexpr std::size_t body_limit = 64 * 1024;

struct Context {
  ServeOptions options;
  tcp::endpoint bound;
  Turns turns;
  std::size_t open = 0;         // connections being served
  std::size_t turned_away = 0;  // connections over the cap being told so
};

// One count, taken when a connection is accepted (so that the next accept
// already sees it) and held by the coroutine that serves it.
class Counted {
 public:
  explicit Counted(std::size_t& count) : count_(&count) { ++*count_; }
  Counted(Counted&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  ~Counted() {
    if (count_) --*count_;
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  Counted& operator=(Counted&&) = delete;

 private:
  std::size_t* count_;
};

asio::awaitable<LocalResponse> route(Context& context, const LocalRequest& request) {
  if (auto refused = screen(request, context.bound)) co_return std::move(*refused);
  co_return co_await answer_join(request, context.options, context.turns);
}

asio::awaitable<void> serve_connection(Context& context, tcp::socket socket,
                                       [[maybe_unused]] Counted counted) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(body_limit);
    stream.expires_after(request_limit);
    co_await http::async_read(stream, buffer, parser, with(ec));
    if (ec == http::error::end_of_stream) break;
    if (ec) {
      if (ec == http::error::body_limit) {
        LocalRequest request;
        LocalResponse response =
            failure(request, http::status::payload_too_large, "IllegalArgumentException",
                    "the join request is larger than 64 KiB");
        response.keep_alive(false);
        co_await http::async_write(stream, response, with(ec));
      }
      break;
    }
    // The join itself has its own deadlines.
    stream.expires_never();
    const LocalRequest& request = parser.get();
    LocalResponse response = co_await route(context, request);
    // A refused client may not sit on one of the connections the joins need.
    if (response.result() != http::status::no_content) response.keep_alive(false);
    stream.expires_after(request_limit);
    co_await http::async_write(stream, response, with(ec));
    if (ec || !response.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// A connection over the cap: its request is read (briefly) so that the
// answer reaches the client instead of a reset.
asio::awaitable<void> turn_away(Context& context, tcp::socket socket,
                                [[maybe_unused]] Counted counted) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(body_limit);
  stream.expires_after(turn_away_limit);
  error_code ec;
  co_await http::async_read(stream, buffer, parser, with(ec));
  if (!ec) {
    LocalResponse response = unavailable(
        parser.get(), fmt::format("this relay already has {} connections open, its limit "
                                  "(--max-connections); try again when one has closed",
                                  context.options.max_connections));
    response.keep_alive(false);
    co_await http::async_write(stream, response, with(ec));
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept_loop(Context& context, tcp::acceptor& acceptor) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(with(ec));
    if (ec) {
      // Out of descriptors or similar: wait a moment instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      co_await pause.async_wait(with(ec));
      continue;
    }
    if (context.open < context.options.max_connections) {
      asio::co_spawn(acceptor.get_executor(),
                     serve_connection(context, std::move(socket), Counted(context.open)),
                     asio::detached);
    } else if (context.turned_away < turned_away_limit) {
      asio::co_spawn(acceptor.get_executor(),
                     turn_away(context, std::move(socket), Counted(context.turned_away)),
                     asio::detached);
    } else {
      socket.close(ec);
    }
  }
}

}  // namespace

int serve(const ServeOptions& options) {
  auto address = loopback_address(options.listen.host);
  if (!address) {
    fmt::print(stderr,
               "varnhold-relay: --listen must be a loopback address (127.0.0.0/8 or [::1]), not "
               "{}: the endpoint answers joins for anyone who reaches it\n",
               options.listen.host);
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  error_code ec;
  const tcp::endpoint wanted(*address,
                             static_cast<unsigned short>(std::stoul(options.listen.port)));
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    fmt::print(stderr, "varnhold-relay: cannot listen on {}: {}\n", options.listen.authority(),
               ec.message());
    return 1;
  }
  // A wrong key or a Varnhold that cannot be reached would otherwise show only
  // at the first join, as that join's failure.
  KeyCheck check;
  asio::co_spawn(io, check_key(options.tunnel), [&check](std::exception_ptr error, KeyCheck done) {
    if (error) std::rethrow_exception(error);
    check = std::move(done);
  });
  io.run();
  io.restart();
  const std::string said = escape::terminal_safe(key_sentence(check, options.tunnel));
  if (check.kind != KeyCheck::Kind::accepted) {
    fmt::print(stderr, "varnhold-relay: {}\n", said);
    return 1;
  }
  fmt::print("{}\n", said);

  const tcp::endpoint local = acceptor.local_endpoint();
  const Endpoint shown{local.address().to_string(), std::to_string(local.port())};
  fmt::print("Serving joins on http://{}\n", shown.authority());
  std::fflush(stdout);

  Context context{.options = options, .bound = local};
  asio::co_spawn(io, accept_loop(context, acceptor), asio::detached);
  io.run();
  return 1;
}

}  // namespace varnhold::relay
