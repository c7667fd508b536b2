/*
 * Serves loopback connections from one background thread, giving each to a handler coroutine,
 * directly or after a TLS handshake. Both public constructors delegate to the private one, which
 * binds and listens before the thread starts, so the port is known and clients can connect once
 * construction returns. The accept loop, handshakes, timers and handlers are all spawned on the
 * same io_context, run by that single thread. Stopping the context therefore halts them together,
 * wherever they are suspended.
 */
#include "support/loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>

#include "core/with_error_code.hpp"

namespace varnhold::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

LoopbackServer::LoopbackServer(Handler handler, LoopbackOptions options)
    : LoopbackServer(std::move(handler), nullptr, nullptr, std::move(options)) {}

LoopbackServer::LoopbackServer(const TestCa& ca, TlsHandler handler, LoopbackOptions options)
    : LoopbackServer(nullptr, std::move(handler), &ca, std::move(options)) {}

LoopbackServer::LoopbackServer(Handler handler, TlsHandler tls_handler, const TestCa* ca,
                               LoopbackOptions options)
    : handler_(std::move(handler)),
      tls_handler_(std::move(tls_handler)),
      options_(std::move(options)) {
  // Null for plain TCP, in which case tls_ stays without a certificate and is not used by the
  // accept loop.
  if (ca) {
    const CertifiedKey leaf = ca->issue(options_.dns_names, options_.ip_addresses);
    tls_.use_certificate_chain(asio::buffer(leaf.certificate_pem));
    tls_.use_private_key(asio::buffer(leaf.private_key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint wanted(asio::ip::make_address(options_.address), 0);
  acceptor_.open(wanted.protocol());
  acceptor_.bind(wanted);
  acceptor_.listen(options_.backlog);
  // The bind asked for port 0, so the port the system chose has to be read back from the acceptor.
  endpoint_ = acceptor_.local_endpoint();
  asio::co_spawn(io_, accept_loop(), [](std::exception_ptr) {});
  // Started last: the accept loop is already queued, so run() has work and does not return at
  // once.
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
  stop();
}

void LoopbackServer::stop() {
  // Makes run() return without waiting for pending operations. The joinable() test lets the
  // destructor call this again after an explicit stop().
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

asio::awaitable<void> LoopbackServer::accept_loop() {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(with(ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // out of descriptors for a moment, say
    ++accepted_;
    // A failure here is ignored; ec is fresh on the next round.
    if (options_.no_delay) socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<tcp::socket>(std::move(socket));
    // A handler that throws ends its own connection only.
    if (tls_handler_) {
      asio::co_spawn(io_, serve_tls(std::move(connection)), [](std::exception_ptr) {});
    } else {
      asio::co_spawn(io_, handler_(std::move(connection)), [](std::exception_ptr) {});
    }
  }
}

asio::awaitable<void> LoopbackServer::serve_tls(std::shared_ptr<tcp::socket> socket) {
  auto stream = std::make_shared<TlsStream>(std::move(*socket), tls_);
  // Ends with this coroutine, so a connection that is done holds no timer.
  asio::steady_timer guard(io_);
  if (options_.connection_limit.count() > 0) {
    guard.expires_after(options_.connection_limit);
    // The weak pointer keeps the timer from prolonging the stream's life. A cancelled wait arrives
    // with ec set and closes nothing.
    guard.async_wait([weak = std::weak_ptr<TlsStream>(stream)](const error_code& ec) {
      if (auto open = weak.lock(); open && !ec) {
        error_code ignored;
        open->lowest_layer().close(ignored);
      }
    });
  }
  error_code ec;
  co_await stream->async_handshake(asio::ssl::stream_base::server, with(ec));
  if (ec) co_return;
  // Awaited, not spawned, so that guard lives on and the limit covers the handler as well as the
  // handshake.
  co_await tls_handler_(std::move(stream));
}

std::uint16_t unused_loopback_port() {
  asio::io_context io;
  tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The port is read before probe is destroyed, which releases it for the caller.
  return probe.local_endpoint().port();
}

}  // namespace varnhold::test
