/*
 * Runs a server coroutine on a loopback listener and talks HTTP/1.1 to it through calls that block
 * the test. Each exchange is a short coroutine driven by run_bounded() on the client's own
 * io_context; an empty result means the time ran out, while a socket error comes back inside the
 * result. request() is write_raw() followed by read_response(). Bytes that arrive beyond a
 * response stay in `buffer_`, where take_buffered() and read_raw() pick them up. After a timed-out
 * read or write the socket is closed, so the connection cannot be reused.
 */
#include "support/harness.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <exception>
#include <sstream>
#include <stdexcept>

#include "support/run_bounded.hpp"

namespace varnhold::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::redirect_error;
using asio::use_awaitable;

std::string lower_case(std::string_view text) {
  std::string out(text);
  // Taking the character as unsigned matters: std::tolower is undefined for negative values, which
  // plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

TestServer::TestServer(http::Handler handler, http::ServerOptions options, std::size_t threads)
    : limits_(http::make_listener_limits(options)),
      runtime_(threads),
      acceptor_(runtime_.context(0)) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Binding to port 0 lets the system choose, so the real number is known only now. The socket is
  // already listening, so a client may connect as soon as the constructor returns, and early
  // connections wait in the backlog.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(runtime_.context(0),
                 http::serve(acceptor_, runtime_, std::move(handler), std::move(options), limits_),
                 [](std::exception_ptr, Result<void>) {});
  if (!runtime_.start()) throw std::runtime_error("cannot start the test runtime");
}

TestServer::~TestServer() {
  // The runtime is stopped and joined before the acceptor is closed, so that its threads do not
  // use the acceptor meanwhile.
  runtime_.stop();
  runtime_.join();
  boost::system::error_code ec;
  acceptor_.close(ec);
}

std::optional<std::string> ClientResponse::header(std::string_view name) const {
  // Stored names are already lower-case, so only the argument needs folding: "Content-Type" finds
  // "content-type".
  std::string wanted = lower_case(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

// ---- HTTP/1.1 client ----

H1Client::H1Client(std::uint16_t port, std::chrono::milliseconds timeout)
    : socket_(io_), timeout_(timeout) {
  socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  socket_.set_option(asio::ip::tcp::no_delay(true));
}

Result<void> H1Client::write_raw(std::string_view bytes) {
  // The coroutine takes its own copy of the bytes, which keeps the buffer valid while the write is
  // suspended.
  auto op = [](asio::ip::tcp::socket& socket, std::string data) -> asio::awaitable<Result<void>> {
    boost::system::error_code ec;
    auto buffer = asio::buffer(data);
    co_await asio::async_write(socket, buffer, redirect_error(use_awaitable, ec));
    if (ec) co_return fail(ec);
    co_return Result<void>{};
  };
  auto result = run_bounded(io_, op(socket_, std::string(bytes)), timeout_, [this] { close(); });
  if (!result) return fail("time limit exceeded");
  return *result;
}

Result<ClientResponse> H1Client::read_response(bool head_request) {
  auto op = [](asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
               bool head) -> asio::awaitable<Result<ClientResponse>> {
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast's default limits would reject large answers, so the body limit is lifted and the
    // header limit raised to 1 MiB.
    parser.body_limit(boost::none);
    parser.header_limit(1024 * 1024);
    // An answer to HEAD may announce a Content-Length with no body behind it; without this the
    // parser would wait for bytes that never come.
    parser.skip(head);
    boost::system::error_code ec;
    co_await bhttp::async_read(socket, buffer, parser, redirect_error(use_awaitable, ec));
    if (ec) co_return fail(ec);
    ClientResponse response;
    const auto& message = parser.get();
    response.status = message.result_int();
    for (const auto& field : message) {
      response.headers.emplace_back(lower_case(field.name_string()), std::string(field.value()));
    }
    response.body = message.body();
    co_return response;
  };
  auto result = run_bounded(io_, op(socket_, buffer_, head_request), timeout_, [this] { close(); });
  if (!result) return fail("time limit exceeded");
  return *result;
}

Result<ClientResponse> H1Client::request(const ClientRequest& request) {
  bhttp::request<bhttp::string_body> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(11);
  message.set(bhttp::field::host, "127.0.0.1");
  // insert() adds without replacing, so repeated names are all sent, and a Host given by the
  // caller goes out beside the default one.
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  message.body() = request.body;
  // Skipped for an empty body, so a POST without one carries no Content-Length of 0.
  if (!request.body.empty()) message.prepare_payload();
  std::string wire;
  {
    std::ostringstream out;
    out << message;
    wire = out.str();
  }
  auto written = write_raw(wire);
  if (!written) return std::unexpected(written.error());
  return read_response(request.method == "HEAD");
}

std::string H1Client::take_buffered() {
  std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  return out;
}

Result<std::string> H1Client::read_raw(std::size_t size) {
  // Bytes already buffered came before anything still in the socket, so they are returned first
  // and without a read.
  if (buffer_.size() > 0) {
    std::string out = take_buffered();
    return out;
  }
  auto op = [](asio::ip::tcp::socket& socket,
               std::size_t wanted) -> asio::awaitable<Result<std::string>> {
    std::string data(wanted, '\0');
    boost::system::error_code ec;
    auto space = asio::buffer(data);
    // Returns as soon as some bytes arrive, hence the trim: asking for 100 and getting 12 yields a
    // string of 12.
    std::size_t n = co_await socket.async_read_some(space, redirect_error(use_awaitable, ec));
    if (ec) co_return fail(ec);
    data.resize(n);
    co_return data;
  };
  auto result = run_bounded(io_, op(socket_, size), timeout_, [this] { close(); });
  if (!result) return fail("time limit exceeded");
  return *result;
}

bool H1Client::wait_closed(std::chrono::milliseconds limit) {
  const bool closed = closed_within(limit);
  if (!closed) close();
  return closed;
}

bool H1Client::closed_within(std::chrono::milliseconds limit) {
  auto op = [](asio::ip::tcp::socket& socket) -> asio::awaitable<bool> {
    std::array<char, 4096> sink;
    boost::system::error_code ec;
    // Reads until an error, which ends the wait. End of file or a reset counts as closed;
    // operation_aborted means our own cancel stopped the read, so the connection was still open.
    while (!ec) {
      auto space = asio::buffer(sink);
      co_await socket.async_read_some(space, redirect_error(use_awaitable, ec));
    }
    co_return ec != asio::error::operation_aborted;
  };
  // Cancelling instead of closing ends the pending read but keeps the socket usable. Bytes read
  // here are dropped and do not enter `buffer_`.
  auto result = run_bounded(io_, op(socket_), limit, [this] {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  });
  return result.value_or(false);
}

void H1Client::close() {
  // Passing an error code keeps close() from throwing, so it may be called again on a socket that
  // is already closed.
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace varnhold::test
