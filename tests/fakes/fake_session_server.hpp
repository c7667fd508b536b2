#pragma once
// A TLS session server on 127.0.0.1 that records each request and answers
// with a scripted reply, then sends its close notification (or just cuts the
// connection). Its certificate, from the test CA, names sessionserver.test.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_ca.hpp"

namespace varnhold::test {

inline constexpr std::string_view session_server_test_host = "sessionserver.test";

class FakeSessionServer {
 public:
  // `names`: the DNS names of its certificate.
  explicit FakeSessionServer(const TestCa& ca, std::vector<std::string> names = {
                                                   std::string(session_server_test_host)});
  ~FakeSessionServer();
  FakeSessionServer(const FakeSessionServer&) = delete;
  FakeSessionServer& operator=(const FakeSessionServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The reply to every following request (default: 204 No Content).
  void answer(std::string reply, bool close_notify = true);
  // Speaks TLS 1.2 at most from now on, so that a client's handshake ends
  // with a read (the server's Finished) instead of a write.
  void limit_to_tls12();
  // Every request received so far, head and body as sent.
  std::vector<std::string> requests() const;

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string reply_ = "HTTP/1.1 204 No Content\r\n\r\n";
  bool close_notify_ = true;
  std::vector<std::string> requests_;
};

}  // namespace varnhold::test
