/*
 * Terminates TLS for each accepted connection, opens a plain TCP connection to the backend port
 * and relays between the two in both directions.
 */
#include "fakes/tls_front.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "core/with_error_code.hpp"
#include "support/pump.hpp"

namespace varnhold::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

LoopbackOptions front_options() {
  LoopbackOptions options;
  options.dns_names = {"localhost"};
  options.ip_addresses = {"127.0.0.1"};
  return options;
}

}  // namespace

TlsFront::TlsFront(const TestCa& ca, std::uint16_t backend_port)
    : server_(
          ca,
          [this, backend_port](std::shared_ptr<TlsStream> tls) -> asio::awaitable<void> {
            tcp::socket backend(server_.context());
            boost::system::error_code ec;
            co_await backend.async_connect({asio::ip::make_address("127.0.0.1"), backend_port},
                                           with(ec));
            // With no backend listening, the client's TLS stream is dropped without a byte of
            // reply.
            if (ec) co_return;
            using namespace asio::experimental::awaitable_operators;
            // Both directions run at once and the handler waits for both, which keeps the backend
            // socket, a local, alive until the relay ends.
            co_await (pump(*tls, backend) && pump(backend, *tls));
          },
          front_options()) {}

}  // namespace varnhold::test
