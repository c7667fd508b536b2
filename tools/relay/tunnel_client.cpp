#include "relay/tunnel_client.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <concepts>
#include <memory>
#include <optional>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/tls_client.hpp"
#include "core/tls_peer_name.hpp"
#include "core/with_error_code.hpp"

namespace varnhold::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

// Both connections of one tunnel, shared by its two copying directions.
template <class Socket>
struct Tunnel {
  Tunnel(const asio::any_io_executor& executor,
         std::shared_ptr<asio::ssl::context> tls) requires std::same_as<Socket, TlsSocket>
      : tls_context(std::move(tls)), ws(executor, *tls_context), upstream(executor) {}
  explicit Tunnel(const asio::any_io_executor& executor) requires std::same_as<Socket, PlainSocket>
      : ws(executor), upstream(executor) {}

  std::shared_ptr<asio::ssl::context> tls_context;  // outlives the stream that uses it
  Socket ws;
  beast::tcp_stream upstream;
  std::optional<std::string> result;
  std::string ended_by;
};

// Varnhold → session server, until the result line and the close.
template <class Socket>
asio::awaitable<void> from_server(std::shared_ptr<Tunnel<Socket>> tunnel) {
  error_code ec;
  for (;;) {
    beast::flat_buffer message;
    co_await tunnel->ws.async_read(message, with(ec));
    if (ec) break;
    if (tunnel->ws.got_text()) {
      tunnel->result = beast::buffers_to_string(message.data());
      continue;  // Varnhold's close follows
    }
    if (!tunnel->upstream.socket().is_open()) continue;
    auto bytes = message.data();
    co_await asio::async_write(tunnel->upstream, bytes, with(ec));
    // A lost session-server connection is for Varnhold to notice (it times
    // out); the WebSocket stays open for the result line.
  }
  if (ec != websocket::error::closed) tunnel->ended_by = ec.message();
  tunnel->upstream.close();
}

// Session server → Varnhold. The session server's end changes nothing: the
// WebSocket stays open until the result line arrives.
template <class Socket>
asio::awaitable<void> from_session_server(std::shared_ptr<Tunnel<Socket>> tunnel) {
  std::array<char, 16384> chunk;
  error_code ec;
  for (;;) {
    auto space = asio::buffer(chunk);
    std::size_t n = co_await tunnel->upstream.async_read_some(space, with(ec));
    if (ec) co_return;
    tunnel->ws.binary(true);
    auto bytes = asio::buffer(chunk.data(), n);
    co_await tunnel->ws.async_write(bytes, with(ec));
    if (ec) co_return;
  }
}

JoinOutcome outcome(JoinOutcome::Kind kind, std::string text, unsigned status = 0) {
  return JoinOutcome{.kind = kind, .status = status, .text = std::move(text)};
}

// A query string value: RFC 3986 unreserved bytes kept, every other byte %XX.
std::string query_value(std::string_view value) {
  return percent_encode(value, "-_.~");
}

// The TLS client configuration for Varnhold: the system's trust store or the
// given CA file.
Result<std::shared_ptr<asio::ssl::context>> tls_context(const TunnelSettings& connection) {
  auto context = connection.ca_file ? make_tls_client_context(CaFileTrust{*connection.ca_file})
                                    : make_tls_client_context(SystemTrustStore{});
  if (!context) return fail(fmt::format("cannot set up TLS: {}", context.error().message));
  return context;
}

// Connects to Varnhold, with TLS for a TlsSocket; why not, or nothing.
template <class Socket>
asio::awaitable<std::optional<std::string>> open_connection(
    Tunnel<Socket>& tunnel, const tcp::resolver::results_type& addresses,
    const TunnelSettings& settings, const JoinLimits& limits) {
  auto& server_stream = beast::get_lowest_layer(tunnel.ws);
  error_code ec;
  server_stream.expires_after(limits.connect);
  co_await server_stream.async_connect(addresses, with(ec));
  if (ec) co_return ec.message();
  // TLS handshakes are many small records each way: Nagle's algorithm would
  // hold each one back for the peer's delayed acknowledgement.
  error_code ignored;
  server_stream.socket().set_option(tcp::no_delay(true), ignored);
  if constexpr (std::same_as<Socket, TlsSocket>) {
    auto& tls = tunnel.ws.next_layer();
    if (!set_tls_peer_name(tls.native_handle(), settings.server.host)) {
      co_return fmt::format("{} cannot name a TLS server", settings.server.host);
    }
    co_await tls.async_handshake(asio::ssl::stream_base::client, with(ec));
    if (ec) co_return fmt::format("TLS handshake failed: {}", ec.message());
  }
  co_return std::nullopt;
}

// The tunnel itself, once connected to Varnhold: the switch to WebSocket, the
// connection to the session server, and the relaying until the result line.
template <class Socket>
asio::awaitable<JoinOutcome> run_tunnel(std::shared_ptr<Tunnel<Socket>> tunnel,
                                        const TunnelSettings& settings, const std::string& uuid,
                                        const std::string& server_id, const JoinLimits& limits) {
  const auto executor = co_await asio::this_coro::executor;
  auto& server_stream = beast::get_lowest_layer(tunnel->ws);
  error_code ec;
  tunnel->ws.set_option(
      websocket::stream_base::decorator([key = settings.api_key](websocket::request_type& request) {
        request.set(beast::http::field::authorization, "Bearer " + key);
      }));
  tunnel->ws.read_message_max(max_tunnel_message);
  const std::string target =
      "/api/authenticate?uuid=" + query_value(uuid) + "&server_id=" + query_value(server_id);
  websocket::response_type response;
  server_stream.expires_after(limits.upgrade);
  co_await tunnel->ws.async_handshake(response, settings.server.authority(), target, with(ec));
  if (ec) {
    if (response.result_int() != 0) {
      co_return outcome(JoinOutcome::Kind::refused, "", response.result_int());
    }
    co_return outcome(JoinOutcome::Kind::unreachable,
                      fmt::format("WebSocket handshake failed: {}", ec.message()));
  }
  // One deadline for the whole exchange: a stalled peer cannot hold the relay.
  server_stream.expires_after(limits.tunnel);
  // The id under which Varnhold records this join; anything but a plain token
  // is ignored, since it goes into a query later.
  std::string join_id;
  if (auto id = response.find("Varnhold-Join-Id"); id != response.end()) {
    const std::string_view value = id->value();
    if (!value.empty() && value.size() <= 64 && std::ranges::all_of(value, [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        })) {
      join_id = value;
    }
  }

  tcp::resolver resolver(executor);
  const Endpoint& session = settings.session_server;
  auto session_addresses = co_await resolver.async_resolve(session.host, session.port, with(ec));
  if (!ec) {
    tunnel->upstream.expires_after(limits.connect);
    co_await tunnel->upstream.async_connect(session_addresses, with(ec));
  }
  if (ec) {
    // Without the session server the join cannot succeed. Closing the tunnel
    // ends Varnhold's handshake at once (it reads the end of the stream),
    // instead of after its 10-second time limit, and frees the key's turn.
    const std::string why = ec.message();
    server_stream.expires_after(limits.connect);
    co_await tunnel->ws.async_close(websocket::close_code::normal, with(ec));
    co_return outcome(JoinOutcome::Kind::session_server_unreachable, why);
  }
  // The connection had the connect limit; the exchange has the tunnel's.
  tunnel->upstream.expires_after(limits.tunnel);
  error_code ignored;
  tunnel->upstream.socket().set_option(tcp::no_delay(true), ignored);
  asio::co_spawn(executor, from_session_server(tunnel), asio::detached);
  co_await from_server(tunnel);

  if (!tunnel->result) {
    std::string why = tunnel->ended_by.empty() ? "closed" : tunnel->ended_by;
    co_return outcome(JoinOutcome::Kind::no_result, why);
  }
  JoinOutcome joined = outcome(JoinOutcome::Kind::result, *tunnel->result);
  joined.join_id = std::move(join_id);
  co_return joined;
}

template <class Socket>
asio::awaitable<JoinOutcome> open_and_run_tunnel(std::shared_ptr<Tunnel<Socket>> tunnel,
                                                 const tcp::resolver::results_type& addresses,
                                                 const TunnelSettings& settings,
                                                 const std::string& uuid,
                                                 const std::string& server_id,
                                                 const JoinLimits& limits) {
  if (auto failed = co_await open_connection(*tunnel, addresses, settings, limits)) {
    co_return outcome(JoinOutcome::Kind::unreachable, std::move(*failed));
  }
  co_return co_await run_tunnel(tunnel, settings, uuid, server_id, limits);
}

KeyCheck key_check(KeyCheck::Kind kind, std::string text, unsigned status = 0) {
  return KeyCheck{.kind = kind, .status = status, .text = std::move(text)};
}

// The user named by a GET /api/session answer: {"username","uuids","admin"}.
KeyCheck read_user(std::string_view body) {
  auto parsed = json::parse_document(body);
  if (!parsed || !parsed->value().is_object()) {
    return key_check(KeyCheck::Kind::unreadable, "the answer is not a JSON object");
  }
  const json::Json& user = parsed->value();
  auto name = user.find("username");
  auto uuids = user.find("uuids");
  auto admin = user.find("admin");
  if (name == user.end() || !name->is_string() || uuids == user.end() || !uuids->is_array() ||
      admin == user.end() || !admin->is_boolean()) {
    return key_check(KeyCheck::Kind::unreadable,
                     "the answer lacks username, uuids or admin: is --server Varnhold?");
  }
  KeyCheck check{.kind = KeyCheck::Kind::accepted};
  check.username = name->get<std::string>();
  check.admin = admin->get<bool>();
  check.accounts = uuids->size();
  return check;
}

}  // namespace

std::string reason_of_page(std::string_view body) {
  auto parsed = json::parse_document(body);
  if (!parsed || !parsed->value().is_object()) return {};
  const json::Json& page = parsed->value();
  auto events = page.find("events");
  if (events == page.end() || !events->is_array() || events->empty()) return {};
  const json::Json& event = (*events)[0];
  if (!event.is_object()) return {};
  auto reason = event.find("reason");
  if (reason == event.end() || !reason->is_string()) return {};
  // One line, however the session server wrote it.
  std::string line;
  bool gap = false;
  for (const char c : reason->get_ref<const std::string&>()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      gap = true;
      continue;
    }
    if (gap && !line.empty()) line += ' ';
    gap = false;
    line += c;
  }
  text::cut_utf8(line, max_reason_bytes);
  return line;
}

namespace {

// One GET with the relay's key, as plain HTTP on the connection the tunnel's
// WebSocket would use; the answer, or why there is none.
struct ApiAnswer {
  std::optional<std::string> failed;
  unsigned status = 0;
  std::string body;
};

template <class Socket>
asio::awaitable<ApiAnswer> api_get(std::shared_ptr<Tunnel<Socket>> tunnel,
                                   const tcp::resolver::results_type& addresses,
                                   const TunnelSettings& settings, const std::string& target,
                                   const JoinLimits& limits) {
  if (auto failed = co_await open_connection(*tunnel, addresses, settings, limits)) {
    co_return ApiAnswer{.failed = std::move(*failed)};
  }
  auto& stream = tunnel->ws.next_layer();
  auto& server_stream = beast::get_lowest_layer(tunnel->ws);
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, settings.server.authority());
  request.set(http::field::authorization, "Bearer " + settings.api_key);
  request.set(http::field::accept, "application/json");
  request.set(http::field::user_agent, "varnhold-relay");
  request.keep_alive(false);
  error_code ec;
  server_stream.expires_after(limits.connect);
  co_await http::async_write(stream, request, with(ec));
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  beast::flat_buffer buffer;
  if (!ec) co_await http::async_read(stream, buffer, parser, with(ec));
  if (ec)
    co_return ApiAnswer{.failed = fmt::format("no answer to GET {}: {}", target, ec.message())};
  co_return ApiAnswer{.status = parser.get().result_int(), .body = std::move(parser.get().body())};
}

template <class Socket>
asio::awaitable<KeyCheck> ask_session(std::shared_ptr<Tunnel<Socket>> tunnel,
                                      const tcp::resolver::results_type& addresses,
                                      const TunnelSettings& settings, const JoinLimits& limits) {
  ApiAnswer answer = co_await api_get(tunnel, addresses, settings, "/api/session", limits);
  if (answer.failed) co_return key_check(KeyCheck::Kind::unreachable, std::move(*answer.failed));
  if (answer.status != 200) co_return key_check(KeyCheck::Kind::refused, "", answer.status);
  co_return read_user(answer.body);
}

// The session server's reason for refusing the join `join_id`, as Varnhold's
// activity record holds it; empty when the record is off, the key may not
// read it, or anything else goes wrong: the reason only adds to a sentence.
template <class Socket>
asio::awaitable<std::string> ask_reason(std::shared_ptr<Tunnel<Socket>> tunnel,
                                        const tcp::resolver::results_type& addresses,
                                        const TunnelSettings& settings, const std::string& join_id,
                                        const JoinLimits& limits) {
  ApiAnswer answer = co_await api_get(tunnel, addresses, settings,
                                      "/api/activity?kind=join&limit=1&join_id=" + join_id, limits);
  if (answer.failed || answer.status != 200) co_return std::string();
  co_return reason_of_page(answer.body);
}

// Resolves Varnhold's address and runs `use` on a connection of the right kind.
template <class Outcome, class Use>
asio::awaitable<Outcome> with_varnhold(const TunnelSettings& settings, Use use,
                                       Outcome (*failure)(std::string)) {
  const auto executor = co_await asio::this_coro::executor;
  error_code ec;
  tcp::resolver resolver(executor);
  auto addresses =
      co_await resolver.async_resolve(settings.server.host, settings.server.port, with(ec));
  if (ec) {
    co_return failure(fmt::format("cannot resolve {}: {}", settings.server.host, ec.message()));
  }
  if (!settings.tls) {
    auto tunnel = std::make_shared<Tunnel<PlainSocket>>(executor);
    co_return co_await use(tunnel, addresses);
  }
  auto context = tls_context(settings);
  if (!context) co_return failure(context.error().message);
  auto tunnel = std::make_shared<Tunnel<TlsSocket>>(executor, *context);
  co_return co_await use(tunnel, addresses);
}

}  // namespace

asio::awaitable<JoinOutcome> join_through_varnhold(const TunnelSettings& settings, std::string uuid,
                                                   std::string server_id, JoinLimits limits) {
  auto use = [&](auto tunnel, const tcp::resolver::results_type& addresses) {
    return open_and_run_tunnel(tunnel, addresses, settings, uuid, server_id, limits);
  };
  // Named: g++ 12 mishandles lambdas inside a co_await expression.
  JoinOutcome (*failure)(std::string) = [](std::string why) {
    return outcome(JoinOutcome::Kind::unreachable, std::move(why));
  };
  JoinOutcome joined = co_await with_varnhold<JoinOutcome>(settings, use, failure);
  if (joined.kind == JoinOutcome::Kind::result && joined.text == result_status &&
      !joined.join_id.empty()) {
    // What the session server said is in Varnhold's record of this join; a
    // short look, and the sentence goes out without it otherwise.
    const JoinLimits look{.connect = limits.reason};
    auto ask = [&](auto tunnel, const tcp::resolver::results_type& addresses) {
      return ask_reason(tunnel, addresses, settings, joined.join_id, look);
    };
    std::string (*none)(std::string) = [](std::string) { return std::string(); };
    joined.reason = co_await with_varnhold<std::string>(settings, ask, none);
  }
  co_return joined;
}

asio::awaitable<TurnTaking> join_taking_turns(const TunnelSettings& settings, std::string uuid,
                                              std::string server_id,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::chrono::milliseconds retry) {
  TurnTaking taking;
  const auto first_try = std::chrono::steady_clock::now();
  for (;;) {
    ++taking.tries;
    taking.outcome = co_await join_through_varnhold(settings, uuid, server_id);
    const auto now = std::chrono::steady_clock::now();
    taking.waited = std::chrono::round<std::chrono::seconds>(now - first_try);
    if (!taking.still_busy() || now + retry >= deadline) co_return taking;
    asio::steady_timer pause(co_await asio::this_coro::executor, retry);
    error_code ec;
    co_await pause.async_wait(with(ec));
  }
}

asio::awaitable<KeyCheck> check_key(const TunnelSettings& settings, JoinLimits limits) {
  auto use = [&](auto tunnel, const tcp::resolver::results_type& addresses) {
    return ask_session(tunnel, addresses, settings, limits);
  };
  KeyCheck (*failure)(std::string) = [](std::string why) {
    return key_check(KeyCheck::Kind::unreachable, std::move(why));
  };
  co_return co_await with_varnhold<KeyCheck>(settings, use, failure);
}

}  // namespace varnhold::relay
