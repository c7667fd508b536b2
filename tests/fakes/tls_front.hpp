#pragma once
// A TLS-terminating front on 127.0.0.1, as a reverse proxy would stand before
// the server: each TLS connection is relayed byte for byte to a plain TCP
// port. Its certificate, from the given CA, names localhost and 127.0.0.1.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <thread>

#include "support/test_ca.hpp"

namespace varnhold::test {

class TlsFront {
 public:
  TlsFront(const TestCa& ca, std::uint16_t backend_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  std::uint16_t backend_port_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

}  // namespace varnhold::test
