#pragma once
// A TLS session server on 127.0.0.1 that records each request and answers
// with a scripted reply, then sends its close notification (or just cuts the
// connection). Its certificate, from the test CA, names sessionserver.test.
// For load, it can hold its answers until many joins are open at once.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.hpp"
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

  std::uint16_t port() const { return server_.port(); }
  // The reply to every following request (default: 204 No Content).
  void answer(std::string reply, bool close_notify = true);
  // Speaks TLS 1.2 at most from now on, so that a client's handshake ends
  // with a read (the server's Finished) instead of a write.
  void limit_to_tls12();
  // Every request received so far, head and body as sent.
  std::vector<std::string> requests() const;
  // Off: requests are only counted, so that a long load does not grow the
  // process by every request it sent.
  void keep_requests(bool keep);

  // Holds every answer until `count` requests are waiting (at most 10 s),
  // then `delay` longer, so that `count` connections are open at once.
  void hold(std::size_t count, std::chrono::milliseconds delay);
  // Answers at once again.
  void answer_at_once();

  // Requests answered so far, and how many of them were joins.
  std::size_t answered() const { return answered_; }
  std::size_t joins() const { return joins_; }

 private:
  boost::asio::awaitable<void> serve(std::shared_ptr<TlsStream> tls);

  mutable std::mutex mutex_;
  std::string reply_ = "HTTP/1.1 204 No Content\r\n\r\n";
  bool close_notify_ = true;
  bool keep_requests_ = true;
  std::vector<std::string> requests_;
  std::atomic<std::size_t> answered_{0};
  std::atomic<std::size_t> joins_{0};
  // After the state its connections use, which must outlive them; the
  // destructor stops it before the gate below goes.
  LoopbackServer server_;
  // Hold state, used on the server's thread only.
  boost::asio::steady_timer gate_{server_.context()};
  std::size_t hold_count_ = 0;
  std::size_t waiting_ = 0;
  std::chrono::milliseconds delay_{0};
};

}  // namespace varnhold::test
