#include "relay/serve.hpp"

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/constant_time.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/with_error_code.hpp"
#include "relay/local_guard.hpp"
#include "relay/sentences.hpp"
#include "relay/tunnel_client.hpp"
#include "ws_tunnel/protocol.hpp"

namespace varnhold::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr auto turn_limit = 30s;     // how long a join waits for the key's turn
constexpr auto request_limit = 30s;  // to receive one request
// A connection over the cap is still told why, but only this many at a time
// and only this long; beyond them connections are closed unanswered.
constexpr std::size_t turned_away_limit = 16;
constexpr auto turn_away_limit = 5s;
constexpr std::size_t body_limit = 64 * 1024;

// Varnhold opens one tunnel per user at a time, so the joins of this relay's
// key take turns instead of failing. Single-threaded: the io_context runs on
// one thread only.
class Turns {
 public:
  enum class Taken { granted, timed_out, queue_full };

  // Waits for the turn until `deadline`, behind at most `max_waiting` others.
  asio::awaitable<Taken> take(std::chrono::steady_clock::time_point deadline,
                              std::size_t max_waiting) {
    if (!busy_) {
      busy_ = true;
      co_return Taken::granted;
    }
    if (waiters_.size() >= max_waiting) co_return Taken::queue_full;
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, deadline);
    waiters_.push_back(waiter);
    error_code ec;
    co_await waiter->timer.async_wait(with(ec));
    if (waiter->granted) co_return Taken::granted;
    std::erase(waiters_, waiter);
    co_return Taken::timed_out;
  }

  void give_back() {
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

 private:
  struct Waiter {
    Waiter(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline)
        : timer(executor, deadline) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The turn, given back on every path.
class Turn {
 public:
  explicit Turn(Turns& turns) : turns_(&turns) {}
  ~Turn() { turns_->give_back(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Turns* turns_;
};

struct Context {
  ServeOptions options;
  tcp::endpoint bound;
  Turns turns;
  std::size_t open = 0;         // connections being served
  std::size_t turned_away = 0;  // connections over the cap being told so
};

// One count, taken when a connection is accepted (so that the next accept
// already sees it) and held by the coroutine that serves it.
class Counted {
 public:
  explicit Counted(std::size_t& count) : count_(&count) { ++*count_; }
  Counted(Counted&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  ~Counted() {
    if (count_) --*count_;
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  Counted& operator=(Counted&&) = delete;

 private:
  std::size_t* count_;
};

Response answer(const Request& request, http::status status) {
  Response response(status, request.version());
  response.set(http::field::server, "varnhold-relay");
  response.keep_alive(request.keep_alive());
  return response;
}

// The session server's failure shape, which client libraries show to the user.
Response failure(const Request& request, http::status status, std::string_view error,
                 std::string_view message) {
  Response response = answer(request, status);
  json::OrderedJson body;
  body["error"] = error;
  body["errorMessage"] = message;
  response.set(http::field::content_type, "application/json; charset=utf-8");
  response.body() = body.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
  response.prepare_payload();
  return response;
}

Response forbidden(const Request& request, std::string_view message) {
  return failure(request, http::status::forbidden, "ForbiddenOperationException", message);
}

Response bad_request(const Request& request, std::string_view message) {
  return failure(request, http::status::bad_request, "IllegalArgumentException", message);
}

Response unavailable(const Request& request, std::string_view message) {
  return failure(request, http::status::service_unavailable, "ServiceUnavailableException",
                 message);
}

// Varnhold refused the tunnel: the session server's failure that fits best,
// with the sentence the Node package gives for that status.
Response refusal(const Request& request, unsigned status) {
  const std::string message = refusal_sentence(status);
  switch (status) {
    case 401:
    case 403:
    case 404:
      return forbidden(request, message);
    case 429:
      return failure(request, http::status::too_many_requests, "TooManyRequestsException", message);
    case 400:
      return bad_request(request, message);
    default:
      return failure(request, http::status::bad_gateway, "ServiceUnavailableException", message);
  }
}

asio::awaitable<Response> join(Context& context, const Request& request) {
  // The server's strict reader: other members are ignored, a listed one given twice is refused.
  auto parsed = json::parse_document(request.body());
  if (!parsed || !parsed->value().is_object()) {
    co_return bad_request(request, "the join request must be a JSON object");
  }
  std::string access_token, selected_profile, server_id;
  json::FieldReader fields(parsed->root());
  fields.required("accessToken", access_token)
      .required("selectedProfile", selected_profile)
      .required("serverId", server_id);
  if (fields.repeated()) {
    co_return bad_request(request,
                          "the join request must be a JSON object that names "
                          "accessToken, selectedProfile and serverId once each");
  }
  if (!fields.finish()) {
    co_return bad_request(request, "accessToken, selectedProfile and serverId must be strings");
  }
  const auto uuid = profile_uuid(selected_profile);
  if (!uuid) co_return bad_request(request, "selectedProfile must be a UUID of 32 hex digits");
  if (server_id.empty() || server_id.size() > max_server_id_bytes) {
    co_return bad_request(request, "serverId must be 1 to 128 bytes long");
  }
  if (context.options.token && !constant_time_eq(access_token, *context.options.token)) {
    co_return forbidden(request, "Invalid token: the accessToken is not this relay's token");
  }

  const auto deadline = std::chrono::steady_clock::now() + turn_limit;
  switch (co_await context.turns.take(deadline, context.options.max_waiting_joins)) {
    case Turns::Taken::granted:
      break;
    case Turns::Taken::timed_out:
      co_return failure(request, http::status::too_many_requests, "TooManyRequestsException",
                        "another join of this relay's API key took longer than 30 seconds");
    case Turns::Taken::queue_full:
      co_return unavailable(
          request, fmt::format("the queue of joins waiting for this relay's API key is full ({} "
                               "wait behind the one running, --max-waiting-joins); try again "
                               "later",
                               context.options.max_waiting_joins));
  }
  Turn turn(context.turns);
  // Other programs may share the key: Varnhold's 429 is tried again until the
  // turn's deadline.
  TurnTaking taking =
      co_await join_taking_turns(context.options.tunnel, *uuid, server_id, deadline);
  const JoinOutcome& outcome = taking.outcome;
  if (taking.still_busy()) {
    co_return failure(request, http::status::too_many_requests, "TooManyRequestsException",
                      busy_sentence(taking.waited, taking.tries));
  }
  // Text from Varnhold is in it: a client may show it on a terminal.
  const std::string sentence =
      text::terminal_safe(outcome_sentence(outcome, context.options.tunnel));
  switch (outcome.kind) {
    case JoinOutcome::Kind::result:
      if (outcome.ok()) co_return answer(request, http::status::no_content);
      co_return forbidden(request, sentence);
    case JoinOutcome::Kind::session_server_unreachable:
      // This relay's own network: its operator should see it too.
      fmt::print(stderr, "varnhold-relay: {}\n", sentence);
      co_return failure(request, http::status::bad_gateway, "ServiceUnavailableException",
                        sentence);
    case JoinOutcome::Kind::unreachable:
    case JoinOutcome::Kind::no_result:
      co_return failure(request, http::status::bad_gateway, "ServiceUnavailableException",
                        sentence);
    case JoinOutcome::Kind::refused:
      break;
  }
  co_return refusal(request, outcome.status);
}

// The answer to anything but a join that a program sent itself, or none.
// Whatever a page can make a browser send fails one of these before the body
// is read or Varnhold is asked.
std::optional<Response> screen(const Context& context, const Request& request) {
  // A page whose name was rebound to 127.0.0.1 reaches this port as its own
  // origin; only the Host field still shows the page's name.
  if (request.count(http::field::host) != 1 ||
      !names_listener(request[http::field::host], context.bound)) {
    const Endpoint shown{context.bound.address().to_string(), std::to_string(context.bound.port())};
    return failure(request, http::status::misdirected_request, "MisdirectedRequestException",
                   fmt::format("this relay answers only requests for {} or localhost:{} (the "
                               "Host header)",
                               shown.authority(), shown.port));
  }
  if (request.target() != "/session/minecraft/join") {
    return failure(request, http::status::not_found, "NotFoundException",
                   "only POST /session/minecraft/join is served here");
  }
  if (request.method() != http::verb::post) {
    // Also a browser's preflight (OPTIONS): no Access-Control-* header is
    // ever sent, so no page is allowed to follow it.
    Response response =
        failure(request, http::status::method_not_allowed, "MethodNotAllowedException", "use POST");
    response.set(http::field::allow, "POST");
    return response;
  }
  // Forms and no-cors fetches can send only text/plain, form-urlencoded or
  // multipart bodies.
  if (request.count(http::field::content_type) != 1 ||
      !is_json_media_type(request[http::field::content_type])) {
    return failure(request, http::status::unsupported_media_type, "UnsupportedMediaTypeException",
                   "the join request must be sent with Content-Type: application/json");
  }
  if (request.count(http::field::origin) != 0) {
    return forbidden(request,
                     "requests from web pages are refused: this request carries an Origin header");
  }
  const auto [first, last] = request.equal_range("Sec-Fetch-Site");
  for (auto field = first; field != last; ++field) {
    if (text::trim_ows(field->value()) != "none") {
      return forbidden(request,
                       "requests from web pages are refused: Sec-Fetch-Site is not \"none\"");
    }
  }
  return std::nullopt;
}

asio::awaitable<Response> route(Context& context, const Request& request) {
  if (auto refused = screen(context, request)) co_return std::move(*refused);
  co_return co_await join(context, request);
}

asio::awaitable<void> serve_connection(Context& context, tcp::socket socket,
                                       [[maybe_unused]] Counted counted) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(body_limit);
    stream.expires_after(request_limit);
    co_await http::async_read(stream, buffer, parser, with(ec));
    if (ec == http::error::end_of_stream) break;
    if (ec) {
      if (ec == http::error::body_limit) {
        Request request;
        Response response =
            failure(request, http::status::payload_too_large, "IllegalArgumentException",
                    "the join request is larger than 64 KiB");
        response.keep_alive(false);
        co_await http::async_write(stream, response, with(ec));
      }
      break;
    }
    // The join itself has its own deadlines.
    stream.expires_never();
    const Request& request = parser.get();
    Response response = co_await route(context, request);
    // A refused client may not sit on one of the connections the joins need.
    if (response.result() != http::status::no_content) response.keep_alive(false);
    stream.expires_after(request_limit);
    co_await http::async_write(stream, response, with(ec));
    if (ec || !response.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// A connection over the cap: its request is read (briefly) so that the
// answer reaches the client instead of a reset.
asio::awaitable<void> turn_away(Context& context, tcp::socket socket,
                                [[maybe_unused]] Counted counted) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(body_limit);
  stream.expires_after(turn_away_limit);
  error_code ec;
  co_await http::async_read(stream, buffer, parser, with(ec));
  if (!ec) {
    Response response = unavailable(
        parser.get(), fmt::format("this relay already has {} connections open, its limit "
                                  "(--max-connections); try again when one has closed",
                                  context.options.max_connections));
    response.keep_alive(false);
    co_await http::async_write(stream, response, with(ec));
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept_loop(Context& context, tcp::acceptor& acceptor) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(with(ec));
    if (ec) {
      // Out of descriptors or similar: wait a moment instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      co_await pause.async_wait(with(ec));
      continue;
    }
    if (context.open < context.options.max_connections) {
      asio::co_spawn(acceptor.get_executor(),
                     serve_connection(context, std::move(socket), Counted(context.open)),
                     asio::detached);
    } else if (context.turned_away < turned_away_limit) {
      asio::co_spawn(acceptor.get_executor(),
                     turn_away(context, std::move(socket), Counted(context.turned_away)),
                     asio::detached);
    } else {
      socket.close(ec);
    }
  }
}

}  // namespace

int serve(const ServeOptions& options) {
  auto address = loopback_address(options.listen.host);
  if (!address) {
    fmt::print(stderr,
               "varnhold-relay: --listen must be a loopback address (127.0.0.0/8 or [::1]), not "
               "{}: the endpoint answers joins for anyone who reaches it\n",
               options.listen.host);
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  error_code ec;
  const tcp::endpoint wanted(*address,
                             static_cast<unsigned short>(std::stoul(options.listen.port)));
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    fmt::print(stderr, "varnhold-relay: cannot listen on {}: {}\n", options.listen.authority(),
               ec.message());
    return 1;
  }
  // A wrong key or a Varnhold that cannot be reached would otherwise show only
  // at the first join, as that join's failure.
  KeyCheck check;
  asio::co_spawn(io, check_key(options.tunnel), [&check](std::exception_ptr error, KeyCheck done) {
    if (error) std::rethrow_exception(error);
    check = std::move(done);
  });
  io.run();
  io.restart();
  const std::string said = text::terminal_safe(key_sentence(check, options.tunnel));
  if (check.kind != KeyCheck::Kind::accepted) {
    fmt::print(stderr, "varnhold-relay: {}\n", said);
    return 1;
  }
  fmt::print("{}\n", said);

  const tcp::endpoint local = acceptor.local_endpoint();
  const Endpoint shown{local.address().to_string(), std::to_string(local.port())};
  fmt::print("Serving joins on http://{}\n", shown.authority());
  std::fflush(stdout);

  Context context{.options = options, .bound = local};
  asio::co_spawn(io, accept_loop(context, acceptor), asio::detached);
  io.run();
  return 1;
}

}  // namespace varnhold::relay
