#include "http/h1_connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "http/deadline.hpp"
#include "http/file_body.hpp"
#include "http/h1_head.hpp"
#include "http/takeover.hpp"

namespace varnhold::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::redirect_error;
using asio::use_awaitable;
using Socket = asio::ip::tcp::socket;

namespace {

// What an idle keep-alive connection keeps of its read buffer and its text for
// answer heads; more is given back after the request that needed it.
constexpr std::size_t kept_buffer_bytes = 16 * 1024;
// How much of a head one read takes at most.
constexpr std::size_t head_read_chunk = 8 * 1024;

// string_body's reader reserves a declared Content-Length before a byte of the
// body has arrived; this one grows with what arrives (never past the declared
// length), so that memory follows the bytes the budget was charged for.
struct ArrivingBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      declared_ = length;
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = asio::buffer_size(buffers);
      const std::size_t size = body_.size();
      if (n > body_.max_size() - size) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      if (size + n > body_.capacity()) {
        std::size_t wanted = std::max(size + n, body_.capacity() * 2);
        if (declared_ && *declared_ < wanted) {
          wanted = std::max<std::size_t>(size + n, static_cast<std::size_t>(*declared_));
        }
        body_.reserve(wanted);
      }
      body_.resize(size + n);
      ec = {};
      return asio::buffer_copy(asio::buffer(body_.data() + size, n), buffers);
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    boost::optional<std::uint64_t> declared_;
  };
};

using Parser = bhttp::request_parser<ArrivingBody, FieldsAllocator>;
using SteadyClock = std::chrono::steady_clock;

// After a final answer the unread rest of a request (an oversized body, say)
// is drained for a short while, so that closing does not reset the connection
// before the client has read the answer.
constexpr std::chrono::milliseconds linger_limit = std::chrono::seconds(5);
constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// The peer went away or timed out: nobody is left to answer.
bool peer_gone(const beast::error_code& ec) {
  return !is_http_error(ec) || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message;
}

void mark_too_large(Request& request) {
  request.body_error = BodyError::too_large;
  request.body_error_detail = std::string(body_too_large_detail);
}

bool expects_continue(const bhttp::request_header<Fields>& message) {
  auto expect = message[bhttp::field::expect];
  return message.version() >= 11 && beast::iequals(expect, "100-continue");
}

// The head, then the file body piece by piece, each read on the blocking pool
// while nothing else is buffered. False when the peer stalled or left, or the
// file shrank (the connection must end: the Content-Length cannot be kept).
asio::awaitable<bool> write_file_response(Socket& socket, Deadline& deadline, std::string& head,
                                          std::shared_ptr<const FileBody> file,
                                          std::chrono::milliseconds idle_timeout) {
  beast::error_code ec;
  std::uint64_t done = 0;
  do {
    std::string piece;
    if (done < file->size()) {
      std::optional<std::string> read = co_await read_piece(file, done);
      if (!read || read->empty()) co_return false;
      piece = std::move(*read);
    }
    // The head goes out with the first piece.
    const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(piece)};
    deadline.expires_after(idle_timeout);
    co_await asio::async_write(socket, out, redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    head.clear();
    done += piece.size();
  } while (done < file->size());
  co_return true;
}

// Writes `response`; `head` is the connection's text for heads, reused from
// one answer to the next.
asio::awaitable<bool> write_response(Socket& socket, Deadline& deadline, Response& response,
                                     bool header_only, std::chrono::milliseconds idle_timeout,
                                     std::string& head) {
  beast::error_code ec;
  head.clear();
  if (response.file && !header_only && !response.chunked()) {
    append_head(response, head);
    std::shared_ptr<const FileBody> file = response.file;
    co_return co_await write_file_response(socket, deadline, head, std::move(file), idle_timeout);
  }
  if (response.chunked()) {
    // Chunk framing is the serializer's; no handler answers this way today.
    append_headers_as_fields(response);  // the serializer writes fields only
    if (response.shared_body) {
      response.body().assign(response.shared_body.bytes);
      response.shared_body = {};
    }
    bhttp::response<bhttp::string_body>& message = response;
    bhttp::response_serializer<bhttp::string_body> serializer{message};
    if (header_only) {
      deadline.expires_after(idle_timeout);
      co_await bhttp::async_write_header(socket, serializer, redirect_error(use_awaitable, ec));
      co_return !ec;
    }
    while (!serializer.is_done()) {
      deadline.expires_after(idle_timeout);
      co_await bhttp::async_write_some(socket, serializer, redirect_error(use_awaitable, ec));
      if (ec) co_return false;
    }
    co_return true;
  }
  append_head(response, head);
  const std::string_view body = header_only ? std::string_view{} : response.body_bytes();
  const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
  // The limit is for a stalled peer, not a slow one: it starts again with
  // every piece the socket takes.
  deadline.expires_after(idle_timeout);
  std::size_t written = socket.write_some(out, ec);  // most answers fit the send buffer
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) co_return false;
  while (written < head.size() + body.size()) {
    std::array<asio::const_buffer, 2> rest;
    if (written < head.size()) {
      rest = {asio::buffer(head.data() + written, head.size() - written), asio::buffer(body)};
    } else {
      const std::size_t done = written - head.size();
      rest = {asio::const_buffer(), asio::buffer(body.data() + done, body.size() - done)};
    }
    deadline.expires_after(idle_timeout);
    const std::size_t n = co_await socket.async_write_some(rest, redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    written += n;
  }
  co_return true;
}

asio::awaitable<void> close_gracefully(Socket& socket, Deadline& deadline,
                                       std::chrono::milliseconds idle_timeout) {
  beast::error_code ec;
  socket.shutdown(Socket::shutdown_send, ec);
  deadline.expires_after(std::min(idle_timeout, linger_limit));
  std::array<char, 8192> sink;
  while (!ec) {  // ends at the peer's close or the time limit
    auto space = asio::buffer(sink);
    co_await socket.async_read_some(space, redirect_error(use_awaitable, ec));
  }
  socket.close(ec);
}

asio::awaitable<void> reject(Socket& socket, Deadline& deadline, bhttp::status status,
                             const ServerOptions& options, std::string& head) {
  Response response = connection_response(status, options);
  response.keep_alive(false);
  bool written =
      co_await write_response(socket, deadline, response, false, options.idle_timeout, head);
  if (written) co_await close_gracefully(socket, deadline, options.idle_timeout);
}

enum class BodyRefusal { none, over_budget, too_slow };

// Reads the body into the parser's message, never beyond the limit, charging
// the bytes to `reservation` as they arrive. Returns whether the request was
// read completely; `ec` is set when the peer vanished, and `refusal` when the
// connection must be answered and closed instead.
asio::awaitable<bool> read_body(Socket& socket, Deadline& deadline, beast::flat_buffer& buffer,
                                Parser& parser, Request& request, const ConnectionShared& shared,
                                SteadyClock::time_point request_deadline,
                                ListenerLimits::Reservation& reservation, BodyRefusal& refusal,
                                beast::error_code& ec) {
  const ServerOptions& options = shared.options;
  if (parser.is_done()) co_return true;
  auto length = parser.content_length();
  if (length && *length > options.body_limit) {
    // Do not invite the body (no 100 Continue) and do not read it.
    mark_too_large(request);
    co_return false;
  }
  if (expects_continue(parser.get())) {
    deadline.expires_after(options.idle_timeout);
    auto line = asio::buffer(continue_line);
    co_await asio::async_write(socket, line, redirect_error(use_awaitable, ec));
    if (ec) co_return false;
  }
  parser.body_limit(options.body_limit);
  while (!parser.is_done()) {
    // Each read waits for the idle limit at most, and never past the request's deadline.
    deadline.expires_at(std::min(SteadyClock::now() + options.idle_timeout, request_deadline));
    co_await bhttp::async_read_some(socket, buffer, parser, redirect_error(use_awaitable, ec));
    ec = deadline.translate(ec);
    const std::size_t arrived = parser.get().body().size();
    if (arrived > reservation.bytes() && !reservation.grow(arrived - reservation.bytes())) {
      refusal = BodyRefusal::over_budget;
      std::string().swap(parser.get().body());
      reservation.release();  // before the refusal's answer, which may linger
      co_return false;
    }
    if (!ec) continue;
    if (ec == beast::error::timeout && SteadyClock::now() >= request_deadline) {
      refusal = BodyRefusal::too_slow;
      co_return false;
    }
    if (ec == bhttp::error::body_limit) {
      ec = {};
      parser.get().body().clear();
      mark_too_large(request);
      co_return false;
    }
    if (peer_gone(ec)) co_return false;
    request.body_error = BodyError::unreadable;
    request.body_error_detail = ec.message();
    parser.get().body().clear();
    ec = {};
    co_return false;
  }
  co_return true;
}

// Hands the connection to the response's taker; the connection stops here.
void hand_over(Socket& socket, Deadline& deadline, beast::flat_buffer& buffer, Request& request,
               Response& response) {
  Takeover takeover = std::move(response.takeover);
  deadline.stop();
  try {
    takeover(Handoff{std::move(socket), std::move(buffer), std::move(request)});
  } catch (...) {
    // The taker owns the socket now; its failure is its own.
  }
}

}  // namespace

asio::awaitable<void> serve_http1(Socket& socket, Deadline& deadline, beast::flat_buffer& buffer,
                                  std::shared_ptr<const ConnectionShared> shared,
                                  const ListenerLimits::Slot& slot) {
  const ServerOptions& options = shared->options;
  const auto header_limit = static_cast<std::uint32_t>(
      std::min<std::size_t>(options.max_header_bytes, std::numeric_limits<std::uint32_t>::max()));
  beast::error_code ec;
  // Lets an answer that fits the send buffer go out without a wait (see write_response).
  socket.non_blocking(true, ec);
  ec = {};
  std::string head;  // the heads of the answers, one after the other
  const asio::ip::address peer = socket.remote_endpoint(ec).address();
  ec = {};
  for (bool first = true;; first = false) {
    if (!first) {
      // Between requests the connection is idle until the next one starts.
      if (buffer.size() == 0) {
        deadline.expires_after(options.idle_timeout);
        auto space = buffer.prepare(4096);
        std::size_t n = co_await socket.async_read_some(space, redirect_error(use_awaitable, ec));
        if (ec) co_return;
        buffer.commit(n);
      }
      deadline.expires_after(options.header_timeout);
    }
    const SteadyClock::time_point request_deadline = SteadyClock::now() + options.request_timeout;

    // Made first: the parser puts the fields into the request's arena.
    Request request;
    Parser parser(std::piecewise_construct, std::make_tuple(),
                  std::make_tuple(request.arena->allocator()));
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);  // the body's limit is applied in read_body
    // The head is charged to the request budget by the bytes that arrived, as
    // a body is: a client that sends most of a head and stops holds no more
    // than its share. What the parser took and what waits in the buffer both
    // count.
    ListenerLimits::Reservation head_charge = slot.reservation();
    std::size_t parsed = 0;
    bool head_over_budget = false;
    while (!parser.is_header_done()) {
      if (buffer.size() != 0) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        parsed += used;
        if (ec == bhttp::error::need_more) {
          ec = {};
        } else if (ec || parser.is_header_done()) {
          break;
        } else if (used != 0) {
          continue;
        }
      }
      const std::size_t n = co_await socket.async_read_some(buffer.prepare(head_read_chunk),
                                                            redirect_error(use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
      const std::size_t held = parsed + buffer.size();
      if (held > head_charge.bytes() && !head_charge.grow(held - head_charge.bytes())) {
        head_over_budget = true;
        break;
      }
    }
    head_charge.release();
    if (head_over_budget) {
      count_refusal(*shared, RefusalCause::header_budget);
      co_await reject(socket, deadline, bhttp::status::service_unavailable, options, head);
      co_return;
    }
    ec = deadline.translate(ec);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        count_refusal(*shared, RefusalCause::header_budget);
        co_await reject(socket, deadline, bhttp::status::request_header_fields_too_large, options,
                        head);
      } else if (!peer_gone(ec)) {
        co_await reject(socket, deadline, bhttp::status::bad_request, options, head);
      }
      co_return;
    }

    request.protocol = Protocol::http1;
    request.peer = peer;
    request.client = shared->limits->request_client(peer, last_forwarded_for(parser.get().base()));
    // Given back once the handler is done with the body; behind the trusted
    // proxy, charged to the client it forwarded for (nothing is held yet, so
    // the move always fits).
    ListenerLimits::Reservation reservation = slot.reservation();
    (void)reservation.charge_to_client(request.client);
    BodyRefusal refusal = BodyRefusal::none;
    bool complete = co_await read_body(socket, deadline, buffer, parser, request, *shared,
                                       request_deadline, reservation, refusal, ec);
    if (refusal == BodyRefusal::over_budget) {
      count_refusal(*shared, RefusalCause::body_budget);
      co_await reject(socket, deadline, bhttp::status::service_unavailable, options, head);
      co_return;
    }
    // A body still trickling in at the deadline: the deadline has closed the
    // connection already.
    if (refusal == BodyRefusal::too_slow) co_return;
    if (ec) co_return;
    auto received = parser.release();
    // The same arena on both sides: the fields move, nothing is copied.
    request.message = Message(std::move(received.base()), std::move(received.body()));
    const bool head_request = request.message.method() == bhttp::verb::head;
    const bool request_keep_alive = request.message.keep_alive();

    // The handler's task is awaited here rather than through call_handler,
    // which would add a coroutine frame to every request.
    Response response;
    bool failed = false;
    const auto started = SteadyClock::now();
    try {
      response = co_await shared->handler(request);
    } catch (...) {
      failed = true;  // answered below: a co_await may not appear in a handler block
    }
    if (failed) response = connection_response(bhttp::status::internal_server_error, options);
    count_answer(*shared, request, response.result_int(), started);
    if (response.takeover) {
      hand_over(socket, deadline, buffer, request, response);
      co_return;
    }
    response.version(11);
    frame_response(response, head_request);
    const bool keep_alive = complete && request_keep_alive && response.keep_alive();
    response.keep_alive(keep_alive);
    bool written = co_await write_response(socket, deadline, response, head_request,
                                           options.idle_timeout, head);
    if (!written) co_return;
    if (!keep_alive) {
      co_await close_gracefully(socket, deadline, options.idle_timeout);
      co_return;
    }
    // A large head grew the buffer; an idle connection keeps only a small one.
    if (buffer.size() == 0 && buffer.capacity() > kept_buffer_bytes) buffer.shrink_to_fit();
    if (head.capacity() > kept_buffer_bytes) std::string().swap(head);
  }
}

}  // namespace varnhold::http
