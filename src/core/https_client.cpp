#include "core/https_client.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/tls_peer_name.hpp"

namespace varnhold {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

class HttpsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "https"; }
  std::string message(int value) const override {
    switch (static_cast<HttpsErrc>(value)) {
      case HttpsErrc::transport:
        return "transport error";
      case HttpsErrc::timed_out:
        return "timed out";
      case HttpsErrc::body_too_large:
        return "response body too large";
      case HttpsErrc::invalid_request:
        return "invalid request";
      case HttpsErrc::body_unreadable:
        return "response body unreadable";
      case HttpsErrc::shut_down:
        return "HTTPS client shut down";
    }
    return "unknown HTTPS error";
  }
};

std::unexpected<Error> https_error(HttpsErrc code, std::string message) {
  return fail(std::move(message), make_error_code(code));
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         text::equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::ranges::any_of(
      headers, [&](const auto& h) { return text::equals_ignoring_ascii_case(h.first, name); });
}

// RFC 9110 token characters (methods and header names).
bool is_token(std::string_view text) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// ---- URLs ------------------------------------------------------------------

struct Authority {
  std::string host;  // without brackets
  bool ipv6 = false;
  std::uint16_t port = 0;
  std::string userinfo;  // still percent-encoded; empty when absent

  bool is_literal() const {
    error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
  }
  // host[:port] as written in a Host header or a CONNECT line.
  std::string host_port(bool with_port) const {
    std::string text = ipv6 ? "[" + host + "]" : host;
    if (with_port) text += ":" + std::to_string(port);
    return text;
  }
};

bool is_host_name(std::string_view host) {
  return !host.empty() && host.size() <= 253 && std::ranges::all_of(host, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
  });
}

// "[userinfo@]host[:port]"; the error is the reason, without the text itself
// (a proxy's text may hold a password).
Result<Authority> parse_authority(std::string_view text, std::uint16_t default_port) {
  Authority out;
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  std::string_view port_text;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 address");
    out.host = std::string(text.substr(1, close - 1));
    out.ipv6 = true;
    error_code ec;
    (void)asio::ip::make_address_v6(out.host, ec);
    if (ec) return fail("invalid IPv6 address");
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("invalid text after the IPv6 address");
      port_text = rest.substr(1);
    }
  } else {
    auto colon = text.find(':');
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) port_text = text.substr(colon + 1);
    if (!is_host_name(out.host)) return fail("invalid host name");
    out.host = text::ascii_lower(out.host);
  }
  out.port = default_port;
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      return fail("invalid port");
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

struct Target {
  Authority authority;
  std::string path;  // path and query as sent on the request line
};

Result<Target> parse_https_url(std::string_view url) {
  // Tokens travel in these requests: never in clear text, whatever the settings say.
  static constexpr std::string_view scheme = "https://";
  if (!istarts_with(url, scheme)) {
    return https_error(HttpsErrc::invalid_request, "only https URLs are fetched");
  }
  url.remove_prefix(scheme.size());
  const auto authority_end = url.find_first_of("/?#");
  auto authority = parse_authority(url.substr(0, authority_end), 443);
  if (!authority) {
    return https_error(HttpsErrc::invalid_request, "invalid URL: " + authority.error().message);
  }
  // Credentials in a URL end up in logs and histories; the callers never need them.
  if (!authority->userinfo.empty() || url.substr(0, authority_end).contains('@')) {
    return https_error(HttpsErrc::invalid_request, "URLs with user information are refused");
  }
  std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view() : url.substr(authority_end);
  rest = rest.substr(0, rest.find('#'));  // a fragment is for the client, never sent
  Target target{std::move(*authority), {}};
  if (!rest.starts_with('/')) target.path = "/";
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : rest) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      return https_error(HttpsErrc::invalid_request, "invalid character in the URL");
    }
    if (byte >= 0x80) {
      target.path += '%';
      target.path += hex[byte >> 4];
      target.path += hex[byte & 0x0F];
    } else {
      target.path += c;
    }
  }
  return target;
}

// ---- Proxies ---------------------------------------------------------------

struct Proxy {
  Authority authority;
  std::string credentials;  // Base64 of "user:password", empty without
};

const char* first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return nullptr;
}

// Whether `host` is listed in no_proxy: "*", the host itself, or a domain it
// is part of (".example.com" and "example.com" both cover "a.example.com").
// Address literals match only themselves.
bool bypasses_proxy(const Authority& target, std::string_view list) {
  const bool literal = target.is_literal();
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = text::trim_ows(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    if (entry.starts_with('[')) {
      entry = entry.substr(1, entry.find(']') - 1);
    } else if (std::ranges::count(entry, ':') == 1) {
      entry = entry.substr(0, entry.find(':'));  // ports are not told apart
    }
    if (!literal) {
      while (entry.starts_with('.')) entry.remove_prefix(1);
    }
    if (entry.empty()) continue;
    if (text::equals_ignoring_ascii_case(target.host, entry)) return true;
    if (!literal && target.host.size() > entry.size() &&
        text::equals_ignoring_ascii_case(
            std::string_view(target.host).substr(target.host.size() - entry.size()), entry) &&
        target.host[target.host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string percent_decode(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const int high = i + 2 < encoded.size() ? text::hex_digit_value(encoded[i + 1]) : -1;
    const int low = high >= 0 ? text::hex_digit_value(encoded[i + 2]) : -1;
    if (encoded[i] == '%' && low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

// The proxy the environment names for `target`, if any.
Result<std::optional<Proxy>> proxy_for(const Authority& target) {
  const char* setting = first_env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (!setting) return std::nullopt;
  if (const char* no_proxy = first_env({"no_proxy", "NO_PROXY"});
      no_proxy && bypasses_proxy(target, no_proxy)) {
    return std::nullopt;
  }
  std::string_view text = setting;
  if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    if (!text::equals_ignoring_ascii_case(text.substr(0, scheme_end), "http")) {
      return https_error(HttpsErrc::invalid_request,
                         fmt::format("unsupported proxy scheme {}:// (only http:// proxies)",
                                     text.substr(0, std::min<std::size_t>(scheme_end, 16))));
    }
    text.remove_prefix(scheme_end + 3);
  }
  text = text.substr(0, text.find('/'));
  auto authority = parse_authority(text, 1080);
  if (!authority) {
    return https_error(HttpsErrc::invalid_request,
                       "invalid proxy setting: " + authority.error().message);
  }
  Proxy proxy{std::move(*authority), {}};
  if (!proxy.authority.userinfo.empty()) {
    proxy.credentials = base64(percent_decode(proxy.authority.userinfo));
    proxy.authority.userinfo.clear();
  }
  return proxy;
}

// ---- The request on the wire ------------------------------------------------

struct Prepared {
  Target target;
  std::optional<Proxy> proxy;
  std::string head_and_body;  // the whole request, ready to write
  bool head = false;          // a HEAD request: no body comes back
  std::size_t cap = default_max_body_bytes;
};

Result<Prepared> prepare(const HttpsRequest& request) {
  if (!is_token(request.method)) {
    return https_error(HttpsErrc::invalid_request, "invalid HTTP method");
  }
  auto target = parse_https_url(request.url);
  if (!target) return std::unexpected(std::move(target.error()));
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) {
      return https_error(HttpsErrc::invalid_request,
                         fmt::format("invalid header {}", is_token(name) ? name : "name"));
    }
    // The body is framed here; a second framing would let the two disagree.
    if (text::equals_ignoring_ascii_case(name, "content-length") ||
        text::equals_ignoring_ascii_case(name, "transfer-encoding")) {
      return https_error(HttpsErrc::invalid_request,
                         fmt::format("header {} is set by the client itself", name));
    }
  }
  auto proxy = proxy_for(target->authority);
  if (!proxy) return std::unexpected(std::move(proxy.error()));

  Prepared out;
  out.head = request.method == "HEAD";
  out.cap = request.max_body_bytes.value_or(default_max_body_bytes);
  std::string& text = out.head_and_body;
  text.reserve(256 + request.body.size());
  text += fmt::format("{} {} HTTP/1.1\r\n", request.method, target->path);
  const auto own_host = std::ranges::find_if(request.headers, [](const auto& h) {
    return text::equals_ignoring_ascii_case(h.first, "host");
  });
  if (own_host != request.headers.end()) {
    text += fmt::format("{}: {}\r\n", own_host->first, own_host->second);
  } else {
    text += fmt::format("Host: {}\r\n", target->authority.host_port(target->authority.port != 443));
  }
  for (auto h = request.headers.begin(); h != request.headers.end(); ++h) {
    if (h == own_host) continue;
    text += h->first;
    text += h->second.empty() ? ":" : ": ";
    text += h->second;
    text += "\r\n";
  }
  if (!request.body.empty() || request.method == "POST") {
    text += fmt::format("Content-Length: {}\r\n", request.body.size());
  }
  text += "\r\n";
  text += request.body;
  out.target = std::move(*target);
  out.proxy = std::move(*proxy);
  return out;
}

// Collects an answer's status, headers (in order, names as received) and body,
// refusing any body byte beyond the cap.
class ResponseParser final : public http::basic_parser<false> {
 public:
  ResponseParser(HttpsResponse& response, std::size_t cap) : response_(response), cap_(cap) {
    response_.status = 0;
    response_.headers.clear();
    response_.body.clear();
    body_limit(cap);
    // Sign-in answers carry many cookies; 8 KiB (Beast's default) is not enough.
    header_limit(128 * 1024);
  }

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_response_impl(int code, boost::beast::string_view, int, error_code&) override {
    response_.status = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    response_.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (length && *length > cap_) {
      ec = http::error::body_limit;
      return;
    }
    if (length) response_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    if (body.size() > cap_ - response_.body.size()) {
      ec = http::error::body_limit;
      return 0;
    }
    response_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  HttpsResponse& response_;
  std::size_t cap_;
};

// ---- One request in flight --------------------------------------------------

enum class Stop { none, timed_out, shut_down };

// The connection of one request and what may end it from outside: its time
// limit and the client's destruction. Only ever touched on its strand.
struct Flight : std::enable_shared_from_this<Flight> {
  Flight(const asio::any_io_executor& executor, ssl::context& context)
      : strand(executor), stream(executor, context), deadline(executor), wake(executor) {}

  // Arms the time limit of the next phase; an earlier one no longer counts.
  void arm(std::chrono::milliseconds limit) {
    const std::uint64_t phase = ++generation;
    deadline.expires_after(limit);
    deadline.async_wait([self = shared_from_this(), phase](const error_code& ec) {
      if (!ec && phase == self->generation) self->abort(Stop::timed_out);
    });
  }

  // Ends whatever the request is waiting for; it then sees `stop`.
  void abort(Stop why) {
    if (stop != Stop::none || finished) return;
    stop = why;
    close();
  }

  void close() {
    ++generation;
    error_code ignored;
    deadline.cancel();
    wake.cancel();
    if (resolver) resolver->cancel();
    stream.next_layer().close(ignored);
  }

  asio::any_io_executor strand;
  ssl::stream<tcp::socket> stream;
  asio::steady_timer deadline;
  // Waited on while a name is being looked up: the lookup itself cannot be
  // cut short, its waiter can.
  asio::steady_timer wake;
  std::shared_ptr<tcp::resolver> resolver;
  std::uint64_t generation = 0;
  Stop stop = Stop::none;
  bool finished = false;
  std::list<std::shared_ptr<Flight>>::iterator place;
};

auto with(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

bool is_eof(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == http::error::end_of_stream;
}

}  // namespace

const std::error_category& https_category() {
  static const HttpsCategory category;
  return category;
}

std::error_code make_error_code(HttpsErrc e) {
  return {static_cast<int>(e), https_category()};
}

std::optional<std::string_view> HttpsResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

struct HttpsClient::Engine {
  explicit Engine(HttpsClientOptions o) : options(std::move(o)) {}

  // The TLS configuration, built once by whichever request comes first.
  Result<ssl::context*> tls_context() {
    std::call_once(tls_once, [this] {
      try {
        auto made = std::make_unique<ssl::context>(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(made->native_handle(), TLS1_2_VERSION);
        made->set_verify_mode(ssl::verify_peer);
        if (options.ca_file) {
          made->load_verify_file(options.ca_file->string());
        } else {
          made->set_default_verify_paths();
        }
        tls = std::move(made);
      } catch (const std::exception& e) {
        tls_failure = fmt::format("cannot set up TLS: {}", e.what());
      }
    });
    if (!tls) return https_error(HttpsErrc::transport, tls_failure);
    return tls.get();
  }

  bool enlist(const std::shared_ptr<Flight>& flight) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    flights.push_front(flight);
    flight->place = flights.begin();
    return true;
  }

  void delist(Flight& flight) {
    std::lock_guard lock(mutex);
    flights.erase(flight.place);
  }

  // Every request in flight ends with shut_down, on its own strand; a request
  // that enlists later is refused.
  void shut_down() {
    std::lock_guard lock(mutex);
    stopping = true;
    for (const auto& flight : flights) {
      asio::post(flight->strand, [flight] { flight->abort(Stop::shut_down); });
    }
  }

  static asio::awaitable<Result<HttpsResponse>> run(std::shared_ptr<Engine> self,
                                                    HttpsRequest request);
  asio::awaitable<Result<HttpsResponse>> exchange(Prepared prepared);
  asio::awaitable<Result<void>> connect(Flight& flight, const Prepared& prepared);

  const HttpsClientOptions options;
  std::once_flag tls_once;
  std::unique_ptr<ssl::context> tls;
  std::string tls_failure;

  std::mutex mutex;
  bool stopping = false;                       // guarded by mutex
  std::list<std::shared_ptr<Flight>> flights;  // guarded by mutex
};

namespace {

// The error for a failed step: what ended it from outside, else `otherwise`.
std::unexpected<Error> step_failed(const Flight& flight, HttpsErrc otherwise, std::string message,
                                   std::string_view slow, std::chrono::milliseconds limit) {
  switch (flight.stop) {
    case Stop::shut_down:
      return https_error(HttpsErrc::shut_down, "HTTPS client shut down");
    case Stop::timed_out:
      return https_error(HttpsErrc::timed_out,
                         fmt::format("{} took longer than {} ms", slow, limit.count()));
    case Stop::none:
      break;
  }
  return https_error(otherwise, std::move(message));
}

}  // namespace

// Resolves, connects (through the proxy when there is one) and shakes hands,
// all within the connect time limit.
asio::awaitable<Result<void>> HttpsClient::Engine::connect(Flight& flight,
                                                           const Prepared& prepared) {
  const auto limit = options.connect_timeout;
  const Authority& server = prepared.target.authority;
  const Authority& peer = prepared.proxy ? prepared.proxy->authority : server;
  const std::string where = prepared.proxy ? fmt::format("proxy {}", peer.host_port(true))
                                           : server.host_port(server.port != 443);
  const std::string slow = fmt::format("connecting to {}", where);
  error_code ec;

  std::vector<tcp::endpoint> endpoints;
  if (peer.is_literal()) {
    endpoints.emplace_back(asio::ip::make_address(peer.host), peer.port);
  } else {
    struct Lookup {
      error_code ec;
      tcp::resolver::results_type results;
      bool done = false;
    };
    auto lookup = std::make_shared<Lookup>();
    flight.resolver = std::make_shared<tcp::resolver>(flight.strand);
    flight.resolver->async_resolve(
        peer.host, std::to_string(peer.port),
        [lookup, resolver = flight.resolver, self = flight.shared_from_this()](
            const error_code& result, tcp::resolver::results_type found) {
          lookup->ec = result;
          lookup->results = std::move(found);
          lookup->done = true;
          self->wake.cancel();
        });
    flight.wake.expires_at(asio::steady_timer::time_point::max());
    co_await flight.wake.async_wait(with(ec));
    flight.resolver.reset();
    if (!lookup->done || flight.stop != Stop::none) {
      co_return step_failed(flight, HttpsErrc::transport, "lookup cancelled", slow, limit);
    }
    if (lookup->ec) {
      // The wording operators already know from the sign-in reasons.
      const char* what = prepared.proxy ? "proxy" : "host";
      co_return https_error(HttpsErrc::transport,
                            fmt::format("Could not resolve {}: {}", what, peer.host));
    }
    for (const auto& entry : lookup->results) endpoints.push_back(entry.endpoint());
  }

  auto& socket = flight.stream.next_layer();
  co_await asio::async_connect(socket, endpoints, with(ec));
  if (ec || flight.stop != Stop::none) {
    co_return step_failed(flight, HttpsErrc::transport,
                          fmt::format("could not connect to {}: {}", where, ec.message()), slow,
                          limit);
  }
  socket.set_option(tcp::no_delay(true), ec);

  if (prepared.proxy) {
    const std::string tunnel_to = server.host_port(true);
    std::string connect_request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", tunnel_to);
    if (!prepared.proxy->credentials.empty()) {
      connect_request += "Proxy-Authorization: Basic " + prepared.proxy->credentials + "\r\n";
    }
    connect_request += "\r\n";
    auto request_bytes = asio::buffer(connect_request);
    co_await asio::async_write(socket, request_bytes, with(ec));
    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // an answer to CONNECT has no body, whatever it declares
    if (!ec) co_await http::async_read_header(socket, buffer, answer, with(ec));
    if (ec || flight.stop != Stop::none) {
      co_return step_failed(flight, HttpsErrc::transport,
                            fmt::format("{} gave no answer to CONNECT: {}", where, ec.message()),
                            slow, limit);
    }
    const unsigned status = answer.get().result_int();
    if (status < 200 || status > 299) {
      co_return https_error(
          HttpsErrc::transport,
          fmt::format("{} refused the tunnel to {} (HTTP {})", where, tunnel_to, status));
    }
    // The server speaks only after the TLS hello: nothing may follow the answer yet.
    if (buffer.size() != 0) {
      co_return https_error(HttpsErrc::transport,
                            fmt::format("{} sent data before the tunnel was used", where));
    }
  }

  SSL* session = flight.stream.native_handle();
  if (!set_tls_peer_name(session, server.host)) {
    co_return https_error(HttpsErrc::transport,
                          fmt::format("cannot check the certificate name {}", server.host));
  }
  co_await flight.stream.async_handshake(ssl::stream_base::client, with(ec));
  if (ec || flight.stop != Stop::none) {
    const long verified = SSL_get_verify_result(session);
    std::string message =
        verified != X509_V_OK
            ? fmt::format("certificate of {} not accepted: {}", server.host,
                          X509_verify_cert_error_string(verified))
            : fmt::format("TLS handshake with {} failed: {}", server.host, ec.message());
    co_return step_failed(flight, HttpsErrc::transport, std::move(message), slow, limit);
  }
  co_return Result<void>{};
}

// The whole request on the flight's strand.
asio::awaitable<Result<HttpsResponse>> HttpsClient::Engine::exchange(Prepared prepared) {
  auto context = tls_context();
  if (!context) co_return std::unexpected(std::move(context.error()));
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto flight = std::make_shared<Flight>(strand, **context);
  if (!enlist(flight)) co_return https_error(HttpsErrc::shut_down, "HTTPS client shut down");
  // Whatever way this ends, the connection closes and no timer keeps the flight.
  struct Done {
    Engine& engine;
    Flight& flight;
    ~Done() {
      flight.finished = true;
      flight.close();
      engine.delist(flight);
    }
  } done{*this, *flight};

  try {
    flight->arm(options.connect_timeout);
    auto connected = co_await connect(*flight, prepared);
    if (!connected) co_return std::unexpected(std::move(connected.error()));

    const auto limit = options.request_timeout;
    const std::string& host = prepared.target.authority.host;
    const std::string slow = fmt::format("the answer from {}", host);
    flight->arm(limit);
    error_code ec;
    auto request_bytes = asio::buffer(prepared.head_and_body);
    co_await asio::async_write(flight->stream, request_bytes, with(ec));
    if (ec || flight->stop != Stop::none) {
      co_return step_failed(*flight, HttpsErrc::transport,
                            fmt::format("could not send the request to {}: {}", host, ec.message()),
                            slow, limit);
    }

    HttpsResponse response;
    boost::beast::flat_buffer buffer;
    std::optional<ResponseParser> parser;
    // Informational heads (100, 103) come before the answer; skip them.
    do {
      parser.emplace(response, prepared.cap);
      if (prepared.head) parser->skip(true);
      co_await http::async_read_header(flight->stream, buffer, *parser, with(ec));
    } while (!ec && response.status >= 100 && response.status < 200 && response.status != 101);
    if (ec == http::error::body_limit) {
      co_return https_error(HttpsErrc::body_too_large,
                            fmt::format("response body exceeds {} bytes", prepared.cap));
    }
    if (ec || flight->stop != Stop::none) {
      const std::string why = is_eof(ec) ? std::string("connection closed") : ec.message();
      co_return step_failed(*flight, HttpsErrc::transport,
                            fmt::format("no answer from {}: {}", host, why), slow, limit);
    }

    if (!parser->is_done()) co_await http::async_read(flight->stream, buffer, *parser, with(ec));
    // A body that runs until the connection closes ends like this over TLS
    // when the server skips its close_notify, as many do.
    if (ec == ssl::error::stream_truncated && parser->need_eof()) {
      ec = {};
      parser->put_eof(ec);
    }
    if (ec == http::error::body_limit) {
      co_return https_error(HttpsErrc::body_too_large,
                            fmt::format("response body exceeds {} bytes", prepared.cap));
    }
    if (ec || flight->stop != Stop::none) {
      // A final answer's head arrived, then its body broke off: an answer
      // nobody can read, not a service that cannot be reached.
      const std::string why = is_eof(ec) || ec == http::error::partial_message
                                  ? std::string("the connection closed before the whole body")
                                  : ec.message();
      co_return step_failed(*flight, HttpsErrc::body_unreadable, why, slow, limit);
    }
    co_return response;
  } catch (const std::exception& e) {
    co_return https_error(HttpsErrc::transport, fmt::format("HTTPS request failed: {}", e.what()));
  }
}

Result<std::shared_ptr<HttpsClient>> HttpsClient::create(HttpsClientOptions options) {
  // The file itself is read by the first request (with the rest of the TLS
  // set-up); a wrong path is a configuration error to report now.
  if (options.ca_file) {
    std::error_code ec;
    std::FILE* file = std::filesystem::is_regular_file(*options.ca_file, ec)
                          ? std::fopen(options.ca_file->c_str(), "rb")
                          : nullptr;
    if (!file) return fail(fmt::format("CA file not found: {}", options.ca_file->string()));
    std::fclose(file);
  }
  auto engine = std::make_shared<Engine>(std::move(options));
  return std::shared_ptr<HttpsClient>(new HttpsClient(std::move(engine)));
}

HttpsClient::HttpsClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

HttpsClient::~HttpsClient() {
  engine_->shut_down();
}

// Runs the exchange on a strand of the caller's executor, so that the time
// limit and the destructor's cancellation never race with the request even on
// a multi-threaded executor. The frame owns the engine: the client may go away
// meanwhile.
asio::awaitable<Result<HttpsResponse>> HttpsClient::Engine::run(std::shared_ptr<Engine> self,
                                                                HttpsRequest request) {
  auto prepared = prepare(request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(caller);
  auto task = self->exchange(std::move(*prepared));
  auto result = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  co_return result;
}

asio::awaitable<Result<HttpsResponse>> HttpsClient::request(HttpsRequest request) {
  return Engine::run(engine_, std::move(request));
}

std::string form_urlencoded(const HeaderList& fields) {
  // The form encoding of the URL standard: letters, digits and *-._ as they
  // are, space as '+'.
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += text::percent_encode(key, "*-._", true);
    out += '=';
    out += text::percent_encode(value, "*-._", true);
  }
  return out;
}

void set_form_body(HttpsRequest& request, const HeaderList& fields) {
  request.body = form_urlencoded(fields);
  if (!has_header(request.headers, "content-type")) {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
}

void set_json_body(HttpsRequest& request, std::string json_text) {
  request.body = std::move(json_text);
  if (!has_header(request.headers, "content-type")) {
    request.headers.emplace_back("Content-Type", "application/json");
  }
}

void set_json_body(HttpsRequest& request, const nlohmann::json& value) {
  set_json_body(request, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void set_json_body(HttpsRequest& request, const nlohmann::ordered_json& value) {
  set_json_body(request,
                value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace varnhold
