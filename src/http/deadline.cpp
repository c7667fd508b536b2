#include "http/deadline.hpp"

#include <boost/beast/core/error.hpp>
#include <cstdint>

namespace varnhold::http {

struct Deadline::State {
  explicit State(boost::asio::ip::tcp::socket& watched)
      : timer(watched.get_executor()), socket(&watched) {}
  boost::asio::steady_timer timer;
  boost::asio::ip::tcp::socket* socket;  // null once stopped
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed_for = Clock::time_point::max();  // max: no wait outstanding
  // Tells a wait's completion that a later arm() or stop() replaced it (a
  // completion may already be queued when the timer is set again).
  std::uint64_t generation = 0;
  bool expired = false;
};

Deadline::Deadline(boost::asio::ip::tcp::socket& socket)
    : state_(std::make_shared<State>(socket)) {}

Deadline::~Deadline() {
  stop();
}

void Deadline::expires_at(Clock::time_point when) {
  state_->deadline = when;
  if (when < state_->armed_for && state_->socket != nullptr) arm(state_, when);
}

void Deadline::expires_never() {
  // A wait still outstanding finds no deadline when it fires and ends there.
  state_->deadline = Clock::time_point::max();
}

void Deadline::arm(const std::shared_ptr<State>& state, Clock::time_point when) {
  state->armed_for = when;
  const std::uint64_t generation = ++state->generation;
  state->timer.expires_at(when);  // a wait outstanding ends with operation_aborted
  state->timer.async_wait([state, generation](const boost::system::error_code& ec) {
    if (ec || generation != state->generation || state->socket == nullptr) return;
    state->armed_for = Clock::time_point::max();
    if (state->deadline == Clock::time_point::max()) return;
    if (Clock::now() < state->deadline) {
      arm(state, state->deadline);  // moved on since the timer was set
      return;
    }
    state->expired = true;
    boost::system::error_code ignored;
    state->socket->close(ignored);
  });
}

bool Deadline::expired() const {
  return state_->expired;
}

boost::system::error_code Deadline::translate(const boost::system::error_code& ec) const {
  if (ec && state_->expired) return boost::beast::error::timeout;
  return ec;
}

void Deadline::stop() {
  if (state_->socket == nullptr) return;
  state_->socket = nullptr;
  ++state_->generation;
  state_->armed_for = Clock::time_point::max();
  state_->timer.cancel();
}

}  // namespace varnhold::http
