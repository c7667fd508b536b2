#pragma once
// The server end of an accepted WebSocket used as a byte stream, so that a TLS
// client (`asio::ssl::stream<WsTunnel&>`) can run over it. Binary messages
// carry the bytes both ways; message boundaries mean nothing. A text message
// from the peer is not tunnel data; the server's own text message is the one
// result line sent at the end by `send_result`.
//
// One read, one write and one flush may be outstanding at a time; all belong
// to one task.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace varnhold {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Errors of the tunnel itself (WebSocket errors are passed on as they are).
enum class TunnelError {
  text_message = 1,  // "text frames are not valid tunnel data"
};

const boost::system::error_category& tunnel_error_category();
boost::system::error_code make_error_code(TunnelError error);

class WsTunnel {
 public:
  using executor_type = WebSocket::executor_type;
  // The TLS stream asks for a lowest layer; the tunnel is its own.
  using lowest_layer_type = WsTunnel;

  using Completion =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using FlushCompletion = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Bytes of binary messages that may wait to go out; a write beyond them
  // waits until the connection has taken enough.
  static constexpr std::size_t max_queued_bytes = 64 * 1024;

  // Takes the accepted connection over. No I/O.
  explicit WsTunnel(WebSocket socket);

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  // Reads into the first non-empty buffer of `buffers`: bytes left over from
  // an earlier message first, otherwise the next binary message with data.
  // End of stream (asio::error::eof) after the peer's close or the
  // connection's end, for every later read too. A read with data at hand, or
  // into an empty buffer, completes by posting, never inside this call.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first = first_non_empty(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, first](auto handler) { start_read(first, Completion(std::move(handler))); }, token);
  }

  // Queues the first non-empty buffer of `buffers` as one binary message (an
  // empty message when all are empty) and reports its length. The message
  // goes out behind the ones queued before it; `async_flush` waits for that.
  // While `max_queued_bytes` wait already, the write waits for room. A
  // message that could not be sent fails every later write and flush.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    boost::asio::const_buffer first = first_non_empty(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, first](auto handler) { start_write(first, Completion(std::move(handler))); }, token);
  }

  // Completes once every queued message has been handed to the connection,
  // or with the error that stopped one of them.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_flush(FlushCompletion(std::move(handler))); }, token);
  }

  // Sends `text` as a text message, then a close message without status or
  // reason, and waits (5 s at most) for the peer's answering close. Binary
  // messages still queued go first (5 s at most; none when a time limit
  // already gave up on them). `sent` runs once both messages are handed to
  // the connection, or the sending has failed, before that wait: what the
  // tunnel holds can go back then. Failures are ignored: the peer may
  // already have gone.
  boost::asio::awaitable<void> send_result(std::string text, std::function<void()> sent = {});

  // Ends the outstanding read, write and flush at once with
  // operation_aborted (for time limits). The WebSocket operations under them
  // keep running, so the connection stays usable for the result line; reads
  // started while a message read runs also end with operation_aborted.
  void cancel();

  WebSocket& socket() { return socket_; }
  bool closed() const { return closed_; }

 private:
  template <class Buffers>
  static auto first_non_empty(const Buffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    using Buffer = std::conditional_t<boost::asio::is_mutable_buffer_sequence<Buffers>::value,
                                      boost::asio::mutable_buffer, boost::asio::const_buffer>;
    for (; it != end; ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  void start_read(boost::asio::mutable_buffer buffer, Completion handler);
  void read_message();
  void complete_read(boost::system::error_code ec, std::size_t n);
  void complete_write(boost::system::error_code ec, std::size_t n);
  void start_write(boost::asio::const_buffer buffer, Completion handler);
  // Queues the waiting write's message if there is room (or fails it).
  void accept_write();
  // Starts sending the next queued message unless one is on its way.
  void send_next();
  void start_flush(FlushCompletion handler);
  // Completes the waiting flush once the queue is empty or has failed.
  void settle_flush();
  void complete_flush(boost::system::error_code ec);
  bool sending() const { return sending_ || !outgoing_.empty(); }
  // Hands the result to `handler` on its own executor.
  void finish(Completion handler, boost::system::error_code ec, std::size_t n);
  // Moves the first bytes of `pending_` into `buffer`.
  std::size_t take_pending(boost::asio::mutable_buffer buffer);

  WebSocket socket_;
  boost::beast::flat_buffer pending_;
  bool closed_ = false;
  // The outstanding read, write (waiting for room in the queue) and flush.
  boost::asio::mutable_buffer read_buffer_;
  std::optional<Completion> read_handler_;
  boost::asio::const_buffer write_buffer_;
  std::optional<Completion> write_handler_;
  std::optional<FlushCompletion> flush_handler_;
  // Binary messages not yet handed to the connection; the front one is being
  // sent while `sending_`.
  std::deque<std::string> outgoing_;
  std::size_t queued_bytes_ = 0;
  bool sending_ = false;
  // Why the last message could not be sent; every later write and flush fails with it.
  boost::system::error_code send_error_;
  // A time limit gave up on queued messages: they may never go out.
  bool stalled_ = false;
  // A message read still running, possibly after cancel() released its waiter.
  bool message_in_flight_ = false;
  // Lets completions that arrive after the tunnel is gone find out.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace varnhold

namespace boost::system {
template <>
struct is_error_code_enum<varnhold::TunnelError> : std::true_type {};
}  // namespace boost::system
