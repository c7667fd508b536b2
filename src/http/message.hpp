#pragma once
// The protocol-neutral request and response that the HTTP/1.1 and HTTP/2
// connections produce and consume. Handlers and layers see only these.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace varnhold::http {

namespace bhttp = boost::beast::http;

using Message = bhttp::request<bhttp::string_body>;

enum class Protocol { http1, http2 };

// Per-request extension data, keyed by type (the authenticated user, for one).
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    items_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <class T>
  const T* get() const {
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

// Why a body could not be buffered; the body extractors turn this into their
// rejection (413 for the size limit, 400 otherwise).
enum class BodyError { none, too_large, unreadable };

// The detail of a too_large body error, the same for both protocols.
inline constexpr std::string_view body_too_large_detail = "length limit exceeded";

struct Request {
  Message message;  // method, target (raw, as sent), headers, body
  Protocol protocol = Protocol::http1;
  // The connection's TCP peer (a reverse proxy, when there is one).
  boost::asio::ip::address peer;
  // Who sent the request: the peer, or behind the trusted reverse proxy the
  // address it forwarded for (X-Forwarded-For's right-most entry).
  boost::asio::ip::address client;
  BodyError body_error = BodyError::none;
  std::string body_error_detail;
  Extensions extensions;
  // The route the router chose, as its index among the table's paths (0: the
  // fallback); counted by the connection once the request is answered.
  std::size_t route = 0;

  // The path part of the target (before '?'), not percent-decoded.
  std::string_view path() const;
  // The query part of the target (after '?'), empty when there is none.
  std::string_view query() const;
};

struct Handoff;  // http/takeover.hpp
class FileBody;  // http/file_body.hpp

// Bytes that live in a buffer kept by someone else (a cached file's), shared
// for as long as an answer needs them instead of copied into it.
struct SharedBytes {
  std::shared_ptr<const void> owner;  // keeps `bytes` alive
  std::string_view bytes;

  explicit operator bool() const { return owner != nullptr; }
};

struct Response : bhttp::response<bhttp::string_body> {
  using bhttp::response<bhttp::string_body>::response;
  // When set (only on a 101 answer over HTTP/1.1), the connection hands itself
  // over instead of writing this response; the taker writes the 101 itself.
  // A `Takeover` (http/takeover.hpp), spelled out here so that this header
  // need not include the socket types.
  std::function<void(Handoff&&)> takeover;
  // When set, the body is this file's bytes, written in pieces; body() stays
  // empty and Content-Length is the file body's size (a static file over the
  // cache's per-file limit).
  std::shared_ptr<const FileBody> file;
  // When set, the body is these bytes, referenced rather than copied (a file
  // answered from the cache); body() stays empty.
  SharedBytes shared_body;

  // The body held in memory: the shared bytes when set, else body().
  std::string_view body_bytes() const {
    return shared_body ? shared_body.bytes : std::string_view(body());
  }
};

// A bare status answer with an empty body.
Response make_response(bhttp::status status);
// A plain-text answer.
Response text_response(bhttp::status status, std::string body);

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// `response` as the task a handler or layer returns, for one that answers
// without waiting and so can be a plain function rather than a coroutine.
boost::asio::awaitable<Response> answer_now(Response response);

}  // namespace varnhold::http
