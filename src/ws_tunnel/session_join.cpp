#include "ws_tunnel/session_join.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/endpoint.hpp"
#include "core/escape.hpp"
#include "core/text.hpp"
#include "core/tls_client.hpp"
#include "core/tls_peer_name.hpp"
#include "core/with_error_code.hpp"

namespace varnhold {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using boost::system::error_code;

std::string join_body(std::string_view access_token, std::string_view uuid,
                      std::string_view server_id) {
  return "{\"accessToken\":" + escape::json_string(access_token) +
         ",\"selectedProfile\":" + escape::json_string(uuid) +
         ",\"serverId\":" + escape::json_string(server_id) + "}";
}

std::string join_request(std::string_view host, std::string_view body) {
  return fmt::format(
      "POST /session/minecraft/join HTTP/1.1\r\n"
      "Host: {}\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: {}\r\n"
      "Connection: close\r\n"
      "\r\n"
      "{}",
      host, body.size(), body);
}

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The next word of `text` from `pos` on, skipping runs of ASCII whitespace.
std::string_view next_word(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
  std::size_t start = pos;
  while (pos < text.size() && !is_ascii_space(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

}  // namespace

bool mojang_join_succeeded(std::string_view reply) {
  if (reply.size() < 2) return false;
  auto end = reply.find("\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view status_line = reply.substr(0, end);
  if (!text::is_utf8(status_line)) return false;
  std::size_t pos = 0;
  std::string_view version = next_word(status_line, pos);
  std::string_view status = next_word(status_line, pos);
  return (version == "HTTP/1.1" || version == "HTTP/1.0") && status == "204";
}

namespace {

// A time limit on one step of the join. When it runs out, the tunnel's
// outstanding operations are aborted, which ends the step's TLS operation.
// The tunnel task runs on one thread, so `done` needs no lock.
class StepLimit {
 public:
  StepLimit(WsTunnel& tunnel, std::chrono::milliseconds limit)
      : timer_(tunnel.get_executor()), state_(std::make_shared<State>()) {
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, &tunnel](const error_code& ec) {
      if (ec || state->done) return;
      state->expired = true;
      tunnel.cancel();
    });
  }
  StepLimit(const StepLimit&) = delete;
  StepLimit& operator=(const StepLimit&) = delete;
  ~StepLimit() { finish(); }

  // Stops the clock; whether the limit had run out.
  bool finish() {
    state_->done = true;
    timer_.cancel();
    return state_->expired;
  }

 private:
  struct State {
    bool done = false;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace

std::string refusal_detail(std::string_view reply, std::string_view access_token,
                           std::size_t limit) {
  // The body as the session server meant it: chunk framing and lengths are
  // the transport's, not its words. What is cut off or malformed keeps what
  // was decoded up to there.
  std::string_view status_line = reply.substr(0, reply.find("\r\n"));
  std::string body;
  bool decoded = false;
  {
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(reply.size());
    boost::system::error_code ec;
    std::string_view rest = reply;
    while (!rest.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      if (ec || used == 0) break;
    }
    if (parser.is_header_done()) {
      decoded = true;
      body = std::move(parser.get().body());
    }
  }
  if (!decoded) {
    const std::size_t head_end = reply.find("\r\n\r\n");
    if (head_end != std::string_view::npos) body = reply.substr(head_end + 4);
  }
  std::string detail(status_line);
  if (!body.empty()) {
    detail += ": ";
    detail += body;
  }
  // The session server has no reason to echo the token; if it ever did, the
  // log still must not show it, not even a part cut off at the limit.
  if (!access_token.empty()) {
    for (std::size_t at = 0; (at = detail.find(access_token, at)) != std::string::npos;) {
      detail.replace(at, access_token.size(), "[token]");
      at += 7;
    }
  }
  text::cut_utf8(detail, limit);
  return detail;
}

asio::awaitable<JoinOutcome> run_join(WsTunnel& tunnel, std::string uuid, std::string server_id,
                                      std::string access_token,
                                      std::shared_ptr<const Settings> settings) {
  auto line = [](std::string_view result) { return JoinOutcome{std::string(result), {}}; };
  const std::string_view roots = settings->session_server_roots_pem.empty()
                                     ? builtin_root_certificates()
                                     : std::string_view(settings->session_server_roots_pem);
  // Shared by every tunnel of the same anchors (a context costs tens of
  // kilobytes); it keeps nothing one join could leave for the next.
  auto context = shared_tls_client_context(roots);
  if (!context) co_return line(result_handshake);
  const std::string& host = settings->session_server_host;
  if (!is_valid_server_name(host)) co_return line(result_handshake);

  ssl::stream<WsTunnel&> tls(tunnel, **context);
  if (!set_tls_peer_name(tls.native_handle(), host)) co_return line(result_handshake);

  error_code ec;
  {
    StepLimit limit(tunnel, settings->tunnel_handshake_limit);
    co_await tls.async_handshake(ssl::stream_base::client, with(ec));
    if (limit.finish()) co_return line(result_timeout);
  }
  if (ec) {
    fmt::print(stderr, "tls connect error: {}\n", ec.message());
    co_return line(result_handshake);
  }

  const std::string body = join_body(access_token, uuid, server_id);
  const std::string request = join_request(host, body);
  {
    StepLimit limit(tunnel, settings->tunnel_write_limit);
    auto bytes = asio::buffer(request);
    co_await asio::async_write(tls, bytes, with(ec));
    if (limit.finish()) co_return line(result_timeout);
  }
  if (ec) {
    fmt::print(stderr, "write error: {}\n", ec.message());
    co_return line(result_write);
  }
  // The write ends once the tunnel has queued the TLS records; the flush
  // waits until the connection has taken them, with its own time limit.
  {
    StepLimit limit(tunnel, settings->tunnel_flush_limit);
    co_await tunnel.async_flush(asio::redirect_error(asio::use_awaitable, ec));
    if (limit.finish()) co_return line(result_timeout);
  }
  if (ec) {
    fmt::print(stderr, "flush error: {}\n", ec.message());
    co_return line(result_write);
  }

  // Grown as the reply arrives (it is a few hundred bytes): a buffer of the
  // whole limit per tunnel would hold 64 KiB of memory for every open join.
  std::string reply;
  {
    StepLimit limit(tunnel, settings->tunnel_read_limit);
    std::array<char, 4096> chunk;
    while (reply.size() <= max_join_reply) {
      std::size_t n = co_await tls.async_read_some(asio::buffer(chunk), with(ec));
      reply.append(chunk.data(), n);
      if (ec) break;
    }
    if (limit.finish()) co_return line(result_timeout);
  }
  // The reply ends with the server's close notification (eof); the stream's
  // end without one is a truncation and fails like any other read error.
  if (ec && ec != asio::error::eof) co_return line(result_read);
  if (reply.size() > max_join_reply) co_return line(result_read);
  if (mojang_join_succeeded(reply)) co_return line(result_ok);
  co_return JoinOutcome{std::string(result_status), refusal_detail(reply, access_token)};
}

asio::awaitable<JoinOutcome> handle_socket(WebSocket socket, std::string uuid,
                                           std::string server_id, std::string access_token,
                                           TunnelPermits permits,
                                           std::shared_ptr<const Settings> settings,
                                           std::function<void(const JoinOutcome&)> on_outcome) {
  WsTunnel tunnel(std::move(socket));
  // The step limits only release this task's waits; the WebSocket layer's own
  // operations keep going (a relay that floods pings and never reads blocks
  // the pong writes, and every write after them). Closing the connection
  // ends them all.
  auto running = std::make_shared<bool>(true);
  asio::steady_timer hard_limit(tunnel.get_executor(), settings->tunnel_hard_limit);
  hard_limit.async_wait([running, &tunnel](const error_code& ec) {
    if (ec || !*running) return;
    beast::get_lowest_layer(tunnel.socket()).close();
  });
  JoinOutcome outcome = co_await run_join(tunnel, std::move(uuid), std::move(server_id),
                                          std::move(access_token), std::move(settings));
  if (on_outcome) on_outcome(outcome);
  // The permits go back once the result line and the close message are out;
  // waiting for the relay's answering close holds neither.
  std::optional<TunnelPermits> held(std::move(permits));
  std::function<void()> give_back = [&held] { held.reset(); };
  co_await tunnel.send_result(outcome.line, std::move(give_back));
  *running = false;
  hard_limit.cancel();
  co_return outcome;
}

}  // namespace varnhold
