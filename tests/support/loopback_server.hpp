#pragma once
// The one server of the tests' own making: an io_context on a thread of its
// own, an acceptor on 127.0.0.1 with an OS-chosen port, and an accept loop
// that hands each connection to a handler coroutine. With a test CA it speaks
// TLS: each connection is handed over after the server's side of the
// handshake, with a certificate from that CA.
//
//   LoopbackServer echo([](std::shared_ptr<tcp::socket> socket) -> asio::awaitable<void> {
//     co_await pump(*socket, *socket);
//   });
//   ... connect to echo.port() ...
//
// Fakes of the outside services, proxies and forwarders are handlers on it;
// the server of the product itself runs in TestServer (harness.hpp).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.hpp"

namespace varnhold::test {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct LoopbackOptions {
  // The address listened on; "::1" for IPv6 (the constructor throws where
  // there is none).
  std::string address = "127.0.0.1";
  int backlog = boost::asio::socket_base::max_listen_connections;
  // Turns Nagle off on every accepted connection, for servers that answer in
  // several small writes.
  bool no_delay = false;
  // With TLS: the names the certificate lists.
  std::vector<std::string> dns_names = default_test_dns_names;
  std::vector<std::string> ip_addresses = default_test_ip_addresses;
  // With TLS: each connection is closed this long after it was accepted,
  // whatever it is doing, so that a client that stalls in the handshake or
  // after it cannot keep it for ever. Zero: no limit.
  std::chrono::milliseconds connection_limit{0};
};

class LoopbackServer {
 public:
  using Handler =
      std::function<boost::asio::awaitable<void>(std::shared_ptr<boost::asio::ip::tcp::socket>)>;
  using TlsHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<TlsStream>)>;

  // Plain TCP: `handler` gets each accepted connection.
  explicit LoopbackServer(Handler handler, LoopbackOptions options = {});
  // TLS: `handler` gets each connection whose handshake succeeded; the others
  // are closed.
  LoopbackServer(const TestCa& ca, TlsHandler handler, LoopbackOptions options = {});
  // Stops the thread; connections still open die with the io_context.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return endpoint_.port(); }
  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
  // The context the handlers run on, for their timers and outbound sockets.
  boost::asio::io_context& context() { return io_; }
  // The TLS settings, which a test may change (say, the highest version).
  boost::asio::ssl::context& tls() { return tls_; }
  // Connections accepted so far (TLS handshakes done or not).
  std::size_t accepted() const { return accepted_; }

  // Runs `f` on the server's thread and returns once it has run, for state
  // that the handlers use without a lock.
  template <class F>
  void run_on_thread(F f) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Stops serving and joins the thread (the destructor does it too), for an
  // owner whose handlers use members that go before this object.
  void stop();

 private:
  LoopbackServer(Handler handler, TlsHandler tls_handler, const TestCa* ca,
                 LoopbackOptions options);
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve_tls(std::shared_ptr<boost::asio::ip::tcp::socket> socket);

  // Declared before the context: coroutine frames it destroys still refer to them.
  Handler handler_;
  TlsHandler tls_handler_;
  LoopbackOptions options_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  boost::asio::ip::tcp::endpoint endpoint_;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
std::uint16_t unused_loopback_port();

}  // namespace varnhold::test
