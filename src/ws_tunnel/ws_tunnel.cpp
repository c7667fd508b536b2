#include "ws_tunnel/ws_tunnel.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <chrono>
#include <utility>

namespace varnhold {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// How long the closing handshake may wait for the peer's answering close
// before the connection is simply dropped.
constexpr auto close_wait_limit = std::chrono::seconds(5);

// Boost's category base has a non-virtual destructor; the one instance is static.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class TunnelErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ws_tunnel"; }
  std::string message(int value) const override {
    switch (static_cast<TunnelError>(value)) {
      case TunnelError::text_message:
        return "text frames are not valid tunnel data";
    }
    return "unknown tunnel error";
  }
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    if (static_cast<TunnelError>(value) == TunnelError::text_message) {
      return boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence)
          .default_error_condition();
    }
    return {value, *this};
  }
};
#pragma GCC diagnostic pop

// The peer ended the byte stream: its close message, or the connection's end.
bool is_end_of_stream(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof;
}

}  // namespace

const boost::system::error_category& tunnel_error_category() {
  static const TunnelErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(TunnelError error) {
  return {static_cast<int>(error), tunnel_error_category()};
}

WsTunnel::WsTunnel(WebSocket socket) : socket_(std::move(socket)) {}

std::size_t WsTunnel::take_pending(asio::mutable_buffer buffer) {
  std::size_t n = asio::buffer_copy(buffer, pending_.data());
  pending_.consume(n);
  // A message is a TLS flight of up to several KiB, and a tunnel spends most
  // of its life waiting for the next one: hold no room for it meanwhile.
  if (pending_.size() == 0) pending_.shrink_to_fit();
  return n;
}

void WsTunnel::start_read(asio::mutable_buffer buffer, Completion handler) {
  read_buffer_ = buffer;
  read_handler_.emplace(std::move(handler));
  const bool answer_now = buffer.size() == 0 || pending_.size() != 0 || closed_;
  if (answer_now || message_in_flight_) {
    // The answer is known already (or a message read abandoned by cancel()
    // is still running); it must still not come from inside the initiating call.
    asio::post(socket_.get_executor(), [this] {
      if (read_buffer_.size() == 0) return complete_read({}, 0);
      if (pending_.size() != 0) return complete_read({}, take_pending(read_buffer_));
      if (closed_) return complete_read(asio::error::eof, 0);
      complete_read(asio::error::operation_aborted, 0);
    });
    return;
  }
  read_message();
}

void WsTunnel::read_message() {
  message_in_flight_ = true;
  socket_.async_read(pending_,
                     [this, alive = std::weak_ptr<bool>(alive_)](error_code ec, std::size_t) {
                       if (alive.expired()) return;
                       message_in_flight_ = false;
                       if (ec) {
                         pending_.clear();
                         if (is_end_of_stream(ec)) closed_ = true;
                         if (!read_handler_) return;  // abandoned by cancel()
                         return complete_read(closed_ ? error_code(asio::error::eof) : ec, 0);
                       }
                       if (!socket_.got_binary()) {
                         pending_.clear();
                         if (!read_handler_) return;
                         return complete_read(make_error_code(TunnelError::text_message), 0);
                       }
                       if (!read_handler_) return;
                       // An empty binary message carries nothing; wait for the next one.
                       if (pending_.size() == 0) return read_message();
                       complete_read({}, take_pending(read_buffer_));
                     });
}

void WsTunnel::complete_read(error_code ec, std::size_t n) {
  // Asio 1.81's any_completion_handler has no usable move assignment, hence
  // the optional and emplace/reset instead of assigning.
  Completion handler(std::move(*read_handler_));
  read_handler_.reset();
  finish(std::move(handler), ec, n);
}

void WsTunnel::complete_write(error_code ec, std::size_t n) {
  Completion handler(std::move(*write_handler_));
  write_handler_.reset();
  finish(std::move(handler), ec, n);
}

void WsTunnel::start_write(asio::const_buffer buffer, Completion handler) {
  write_buffer_ = buffer;
  write_handler_.emplace(std::move(handler));
  // Answered by posting, never inside the initiating call.
  asio::post(socket_.get_executor(), [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired() && write_handler_) accept_write();
  });
}

void WsTunnel::accept_write() {
  if (send_error_) return complete_write(send_error_, 0);
  // The queue is full: the write waits until sent messages make room.
  if (queued_bytes_ != 0 && queued_bytes_ + write_buffer_.size() > max_queued_bytes) return;
  outgoing_.emplace_back(static_cast<const char*>(write_buffer_.data()), write_buffer_.size());
  queued_bytes_ += write_buffer_.size();
  const std::size_t n = write_buffer_.size();
  send_next();
  complete_write({}, n);
}

void WsTunnel::send_next() {
  if (sending_ || outgoing_.empty()) return;
  sending_ = true;
  socket_.binary(true);
  socket_.async_write(asio::buffer(outgoing_.front()),
                      [this, alive = std::weak_ptr<bool>(alive_)](error_code ec, std::size_t) {
                        if (alive.expired()) return;
                        sending_ = false;
                        queued_bytes_ -= outgoing_.front().size();
                        outgoing_.pop_front();
                        if (ec) {
                          // The connection is broken for writing: nothing
                          // queued behind this message can go out either.
                          send_error_ = ec;
                          outgoing_.clear();
                          queued_bytes_ = 0;
                        }
                        send_next();
                        if (write_handler_) accept_write();
                        settle_flush();
                      });
}

void WsTunnel::start_flush(FlushCompletion handler) {
  flush_handler_.emplace(std::move(handler));
  asio::post(socket_.get_executor(), [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) settle_flush();
  });
}

void WsTunnel::settle_flush() {
  if (flush_handler_ && (send_error_ || !sending())) complete_flush(send_error_);
}

void WsTunnel::complete_flush(error_code ec) {
  FlushCompletion handler(std::move(*flush_handler_));
  flush_handler_.reset();
  auto executor = asio::get_associated_executor(handler, socket_.get_executor());
  asio::dispatch(executor,
                 [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

void WsTunnel::finish(Completion handler, error_code ec, std::size_t n) {
  auto executor = asio::get_associated_executor(handler, socket_.get_executor());
  asio::dispatch(executor,
                 [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
}

void WsTunnel::cancel() {
  // Cancelling the WebSocket's own operations would fail the connection for
  // good (and with it the result line), so they are left to finish and only
  // their waiters are released.
  auto alive = std::weak_ptr<bool>(alive_);
  if (read_handler_) {
    asio::post(socket_.get_executor(), [this, alive] {
      if (!alive.expired() && read_handler_) complete_read(asio::error::operation_aborted, 0);
    });
  }
  if (write_handler_) {
    asio::post(socket_.get_executor(), [this, alive] {
      if (!alive.expired() && write_handler_) complete_write(asio::error::operation_aborted, 0);
    });
  }
  if (flush_handler_) {
    asio::post(socket_.get_executor(), [this, alive] {
      if (!alive.expired() && flush_handler_) complete_flush(asio::error::operation_aborted);
    });
  }
  if (sending()) stalled_ = true;
}

asio::awaitable<void> WsTunnel::send_result(std::string text, std::function<void()> sent) {
  auto notify = [&sent] {
    if (sent) std::exchange(sent, {})();
  };
  error_code ec;
  // What the TLS layer queued last (an alert, say) goes out first, unless a
  // time limit already gave up on it (a relay that stopped reading): then
  // nothing more can be sent on the connection.
  if (sending() && !stalled_ && !send_error_) {
    asio::steady_timer limit(socket_.get_executor(), close_wait_limit);
    limit.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const error_code& waited) {
      if (!waited && !alive.expired()) cancel();
    });
    co_await async_flush(asio::redirect_error(asio::use_awaitable, ec));
    limit.cancel();
  }
  if (sending() || send_error_) {
    notify();
    co_return;
  }
  socket_.text(true);
  auto message = asio::buffer(text);
  co_await socket_.async_write(message, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    notify();
    co_return;
  }

  // Closing waits for the peer's answering close; a relay that never answers
  // must not hold the tunnel open.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = close_wait_limit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  socket_.set_option(limits);
  // The close message's write starts inside async_close, behind the result
  // line that is already out; only the wait for the answer comes after
  // `sent`, so the relay's answer (or its silence) holds nothing back.
  asio::steady_timer closed(socket_.get_executor(), asio::steady_timer::time_point::max());
  auto done = std::make_shared<bool>(false);
  websocket::close_reason no_status{};
  socket_.async_close(no_status, [&closed, done](error_code) {
    *done = true;
    closed.cancel();
  });
  notify();
  if (!*done) co_await closed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace varnhold
