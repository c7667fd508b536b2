#pragma once
// The one byte copier of the tests' proxies and fronts: copies one stream to
// another (TCP socket or TLS stream, either way round) until the first ends or
// either fails, then shuts down the TCP connection under `to` for sending, so
// that its peer reads the end as it would from the original sender. Both ways
// at once:
//
//   using namespace boost::asio::experimental::awaitable_operators;
//   co_await (pump(client, upstream) && pump(upstream, client));

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "core/with_error_code.hpp"

namespace varnhold::test {

template <class From, class To>
boost::asio::awaitable<void> pump(From& from, To& to) {
  std::array<char, 16384> chunk;
  boost::system::error_code ec;
  for (;;) {
    auto space = boost::asio::buffer(chunk);
    const std::size_t n = co_await from.async_read_some(space, with(ec));
    if (ec) break;
    auto bytes = boost::asio::buffer(chunk.data(), n);
    co_await boost::asio::async_write(to, bytes, with(ec));
    if (ec) break;
  }
  to.lowest_layer().shutdown(boost::asio::socket_base::shutdown_send, ec);
}

}  // namespace varnhold::test
