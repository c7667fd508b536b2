#pragma once
// The server end of an accepted WebSocket used as a byte stream, so that a TLS
// client (`asio::ssl::stream<WsTunnel&>`) can run over it. Binary messages
// carry the bytes both ways; message boundaries mean nothing. A text message
// from the peer is not tunnel data; the server's own text message is the one
// result line sent at the end by `send_result`.
//
// One read and one write may be outstanding at a time; both belong to one task.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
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

  // Sends the first non-empty buffer of `buffers` as one binary message (an
  // empty message when all are empty) and reports its length.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    boost::asio::const_buffer first = first_non_empty(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, first](auto handler) { start_write(first, Completion(std::move(handler))); }, token);
  }

  // Sends `text` as a text message, then a close message without status or
  // reason, and waits (5 s at most) for the peer's answering close. `sent`
  // runs once both messages are handed to the connection, or the sending has
  // failed, before that wait: what the tunnel holds can go back then. Failures
  // are ignored: the peer may already have gone.
  boost::asio::awaitable<void> send_result(std::string text, std::function<void()> sent = {});

  // Ends the outstanding read and write at once with operation_aborted (for
  // time limits). The WebSocket operations under them keep running, so the
  // connection stays usable for the result line; reads and writes started
  // while they run also end with operation_aborted.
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
  // Hands the result to `handler` on its own executor.
  void finish(Completion handler, boost::system::error_code ec, std::size_t n);
  // Moves the first bytes of `pending_` into `buffer`.
  std::size_t take_pending(boost::asio::mutable_buffer buffer);

  WebSocket socket_;
  boost::beast::flat_buffer pending_;
  bool closed_ = false;
  // The outstanding read and write.
  boost::asio::mutable_buffer read_buffer_;
  std::optional<Completion> read_handler_;
  std::optional<Completion> write_handler_;
  // WebSocket operations still running, possibly after cancel() released their waiters.
  bool message_in_flight_ = false;
  bool write_in_flight_ = false;
  // Lets completions that arrive after the tunnel is gone find out.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace varnhold

namespace boost::system {
template <>
struct is_error_code_enum<varnhold::TunnelError> : std::true_type {};
}  // namespace boost::system
