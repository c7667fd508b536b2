#pragma once
// The one outbound HTTPS client of the server, on libcurl.
//
// A client runs one libcurl multi handle on a thread of its own; callers await
// their answers, which are handed back on their own executors. The thread and
// libcurl's global set-up (with the system trust store) come with the first
// request, so a server that never signs anyone in pays for neither. Finished
// connections stay in libcurl's cache, so that a device-code sign-in polling
// every few seconds reuses one connection instead of a TCP and TLS handshake
// per poll.
//
// Behaviour of every request:
// - HTTP/1.1 over TLS 1.2 or later only; libcurl reads the body however it is
//   framed;
// - redirects are never followed: a 3xx answer is returned unchanged;
// - only https URLs are fetched (anything else, or a URL with user
//   information, is invalid_request; a fragment is not sent, bytes beyond
//   ASCII are percent-encoded), and every answer's body is capped
//   (`max_body_bytes`), its heads and trailers together too (128 KiB);
// - any answer that arrives completely is a response, whatever its status
//   (informational 1xx heads before it are skipped);
// - server certificates are verified with the host name (no partial
//   wildcards such as `f*.example.com`) against the system trust store, or
//   only against the CA file when one is given;
// - proxies are libcurl's reading of the environment: `https_proxy` or
//   `HTTPS_PROXY`, else `all_proxy` or `ALL_PROXY` (http://, https://,
//   socks4[a]:// and socks5[h]:// proxies, credentials in the URL), except
//   for what `no_proxy` or `NO_PROXY` lists (`*`, host names, domains,
//   addresses and address ranges such as 10.0.0.0/8);
// - the connect time limit (lookup, TCP with IPv6-to-IPv4 fallback, proxy,
//   TLS handshake) runs inside the request time limit, which bounds the whole
//   request from its start to the last byte of the body;
// - exactly these headers are sent: `Host` first (the request's own `Host`
//   header replaces it), then the request's headers in their order, then
//   `Content-Length` for a request with a body or a POST. No `Accept`,
//   `Expect`, `User-Agent`, `Content-Type`, `Connection` or
//   `Accept-Encoding` of its own; a request may not frame its body itself
//   (`Content-Length`, `Transfer-Encoding`: invalid_request).
//
// Destroying the client while requests are in flight is allowed, from any
// thread: those requests complete with `HttpsErrc::shut_down`, on their own
// executors, and so does any request made afterwards.
//
// Request bodies and headers carry tokens: nothing here logs them, and no
// error message quotes them or a proxy's credentials.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/metrics.hpp"

namespace varnhold {

// Error kinds of the client, carried in `Error::code`.
enum class HttpsErrc {
  transport = 1,    // could not connect, send or receive the head (the cause in the message)
  timed_out,        // a time limit passed before the answer's head arrived
  body_too_large,   // the answer's body (declared or actual) exceeds the request's cap
  invalid_request,  // the request itself cannot be sent (bad method, header or URL)
  body_unreadable,  // an answer's status and headers arrived, then its body broke off or
                    // did not arrive in time
  shut_down,        // the client was destroyed before the answer arrived
};

const std::error_category& https_category();
std::error_code make_error_code(HttpsErrc e);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Every answer is capped: the outside services' answers are a few kilobytes,
// and none may fill the server's memory.
inline constexpr std::size_t default_max_body_bytes = 1024 * 1024;

struct HttpsRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // sent in this order
  std::string body;
  // An answer whose body is longer than this many bytes (by its
  // Content-Length or by the bytes that arrive) fails with body_too_large and
  // the connection is closed at once. Unset: `default_max_body_bytes`.
  std::optional<std::size_t> max_body_bytes;
  // Which outside service this is, for the metrics; unset: not counted.
  std::optional<OutboundService> service;
};

struct HttpsResponse {
  unsigned status = 0;
  HeaderList headers;  // in the order received, names as received, trailers last
  std::string body;

  // The first header of that name (compared without case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpsClientOptions {
  // Until the connection (through any proxy, TLS included) is ready; counts
  // against `request_timeout` too.
  std::chrono::milliseconds connect_timeout{5000};
  // The whole request, from its start until the whole body has arrived.
  std::chrono::milliseconds request_timeout{20000};
  // Trust only the certificates in this PEM file (tests); by default the
  // operating system's trust store.
  std::optional<std::filesystem::path> ca_file;
  // Counts every request that names its service, by outcome and time taken.
  std::shared_ptr<Metrics> metrics;
};

class HttpsClient {
 public:
  static Result<std::shared_ptr<HttpsClient>> create(HttpsClientOptions options = {});

  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Sends the request and returns the complete answer, or an Error whose code
  // is one of HttpsErrc. Safe to call concurrently from any executor.
  boost::asio::awaitable<Result<HttpsResponse>> request(HttpsRequest request);

  // Ends every request in flight with shut_down, handing each back to its
  // executor, and returns once they are; later requests are served as usual.
  // For an owner whose executors go away while the client lives on.
  void cancel_all();

 private:
  struct Engine;

  explicit HttpsClient(std::shared_ptr<Engine> engine);
  // Shared with the requests being awaited, which may outlive the client.
  std::shared_ptr<Engine> engine_;
};

// How a request ended, as the metrics count it.
OutboundOutcome outbound_outcome(const Result<HttpsResponse>& result);

// application/x-www-form-urlencoded text of `fields`, keys in the given order:
// letters, digits and `*-._` are kept, a space becomes '+', every other byte
// becomes %XX (upper-case hex).
std::string form_urlencoded(const HeaderList& fields);

// Sets the body to the encoded form and appends `Content-Type:
// application/x-www-form-urlencoded` unless the request already has one.
void set_form_body(HttpsRequest& request, const HeaderList& fields);

// Sets the body to the compact JSON text and appends `Content-Type:
// application/json` unless the request already has one. Invalid UTF-8 in
// strings is replaced rather than thrown about.
void set_json_body(HttpsRequest& request, std::string json_text);
void set_json_body(HttpsRequest& request, const nlohmann::json& value);
void set_json_body(HttpsRequest& request, const nlohmann::ordered_json& value);

}  // namespace varnhold

template <>
struct std::is_error_code_enum<varnhold::HttpsErrc> : std::true_type {};
