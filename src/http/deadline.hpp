#pragma once
// One time limit for every wait of a connection, kept by one timer.
//
// Beast's tcp_stream arms and cancels a timer around each read and write
// (two timer-queue operations and a handler allocation every time). Here,
// moving the deadline only stores a time point; the timer is re-armed only
// when the new deadline is earlier than the time it is set for, and when it
// fires early (the deadline has moved on since) it waits again for the rest.
// With the usual order of a kept-alive connection (idle 75 s, then the
// header limit, then a write) that is about once per header limit, not twice
// per request.
//
// When the deadline passes the socket is closed, which ends every operation
// on it (with operation_aborted); expired() tells that apart from a peer's
// doing, as beast::error::timeout does for tcp_stream.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>

namespace varnhold::http {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches `socket`, which must outlive this object or be released through
  // stop() first. Nothing runs until a deadline is set.
  explicit Deadline(boost::asio::ip::tcp::socket& socket);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void expires_after(std::chrono::milliseconds limit) { expires_at(Clock::now() + limit); }
  void expires_at(Clock::time_point when);
  // No limit until the next expires_*.
  void expires_never();

  // Whether the deadline passed and closed the socket.
  bool expired() const;

  // After an operation on the socket: its error, or beast::error::timeout
  // when the deadline closed the socket under it.
  boost::system::error_code translate(const boost::system::error_code& ec) const;

  // Stops watching: the socket is never closed by this object afterwards
  // (before it is moved away, for one).
  void stop();

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state, Clock::time_point when);

  std::shared_ptr<State> state_;
};

}  // namespace varnhold::http
