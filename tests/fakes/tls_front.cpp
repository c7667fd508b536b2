#include "fakes/tls_front.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace varnhold::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Copies `from` to `to` until either side ends, then closes both.
template <class From, class To>
asio::awaitable<void> pipe(std::shared_ptr<From> from, std::shared_ptr<To> to,
                           std::shared_ptr<tcp::socket> plain) {
  std::array<char, 16384> chunk;
  error_code ec;
  for (;;) {
    auto space = asio::buffer(chunk);
    std::size_t n =
        co_await from->async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto bytes = asio::buffer(chunk.data(), n);
    co_await asio::async_write(*to, bytes, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  plain->close(ec);
}

}  // namespace

TlsFront::TlsFront(const TestCa& ca, std::uint16_t backend_port)
    : backend_port_(backend_port), ssl_(asio::ssl::context::tls_server) {
  CertifiedKey leaf = ca.issue({"localhost"}, {"127.0.0.1"});
  ssl_.use_certificate_chain(asio::buffer(leaf.certificate_pem));
  ssl_.use_private_key(asio::buffer(leaf.private_key_pem), asio::ssl::context::pem);
  acceptor_.open(tcp::v4());
  acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor_.listen();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TlsFront::~TlsFront() {
  io_.stop();
  thread_.join();
}

asio::awaitable<void> TlsFront::accept_loop() {
  for (;;) {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TlsFront::serve(tcp::socket socket) {
  using Tls = asio::ssl::stream<tcp::socket>;
  auto tls = std::make_shared<Tls>(std::move(socket), ssl_);
  error_code ec;
  co_await tls->async_handshake(asio::ssl::stream_base::server,
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto backend = std::make_shared<tcp::socket>(io_);
  co_await backend->async_connect({asio::ip::make_address("127.0.0.1"), backend_port_},
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  asio::co_spawn(io_, pipe(tls, backend, backend), asio::detached);
  co_await pipe(backend, tls, backend);
}

}  // namespace varnhold::test
