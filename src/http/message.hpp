#pragma once
// The protocol-neutral request and response that the HTTP/1.1 and HTTP/2
// connections produce and consume. Handlers and layers see only these.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/resource_allocator.hpp"

namespace varnhold::http {

namespace bhttp = boost::beast::http;

// A request's header fields (and its target) live in its arena (below).
using FieldsAllocator = ResourceAllocator<char>;
using Fields = bhttp::basic_fields<FieldsAllocator>;
using Message = bhttp::request<bhttp::string_body, Fields>;

// The memory of one request's head: the fields and the target are carved from
// one block that comes with the request, so a parsed head costs one
// allocation instead of one per field (a head larger than the block takes
// more from the heap, as needed). Nothing is given back before the request
// goes: a request's fields are written once and read. Each request has its
// own (HTTP/2 runs many streams on a connection at once), held on the heap so
// that moving the request (the WebSocket takeover moves it out of the
// connection) leaves its fields where they are.
class RequestArena {
 public:
  RequestArena() : resource_(block_.data(), block_.size()) {}
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;

  FieldsAllocator allocator() { return FieldsAllocator(&resource_); }

 private:
  // Room for a typical API client's head (a browser's may take a second block).
  alignas(std::max_align_t) std::array<std::byte, 1024> block_;
  std::pmr::monotonic_buffer_resource resource_;
};

enum class Protocol { http1, http2 };

// The one piece of per-request data a layer attaches (the authenticated user),
// by shared handle: attaching it copies nothing and allocates nothing when the
// handle already exists. A second insert replaces the first, whatever its type.
class Extensions {
 public:
  template <class T>
  void insert(std::shared_ptr<const T> value) {
    type_ = value ? &typeid(T) : nullptr;
    value_ = std::move(value);
  }
  // A value of its own (tests, and layers without a shared one): one allocation.
  template <class T>
  void insert(T value) {
    insert(std::make_shared<const T>(std::move(value)));
  }
  template <class T>
  const T* get() const {
    return type_ != nullptr && *type_ == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
  }

 private:
  const std::type_info* type_ = nullptr;
  std::shared_ptr<const void> value_;
};

// Why a body could not be buffered; the body extractors turn this into their
// rejection (413 for the size limit, 400 otherwise).
enum class BodyError { none, too_large, unreadable };

// The detail of a too_large body error, the same for both protocols.
inline constexpr std::string_view body_too_large_detail = "length limit exceeded";

struct Request {
  Request();
  Request(Request&&) noexcept = default;
  // A copy has an arena of its own.
  Request(const Request& other);
  // Replaces this request whole: the fields in the old arena go with it.
  Request& operator=(Request&& other) noexcept;
  Request& operator=(const Request& other);

  // Declared before the message, which is destroyed first.
  std::unique_ptr<RequestArena> arena;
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

// Header lines prepared once for every answer: as the text the HTTP/1.1
// connection writes (each "Name: value\r\n", laid out as Beast writes a
// field), and as the same names and values for whatever needs them as fields.
struct HeaderBlock {
  std::string text;
  std::vector<std::pair<std::string, std::string>> fields;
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
  // When set (HTTP/1.1 only), headers that go out after every field of the
  // answer, which holds none of their names. Owned by the layer that set it,
  // which the route table holds for as long as any connection serves it.
  const HeaderBlock* appended_headers = nullptr;
};

// Moves the appended headers into the fields, after the answer's own, for a
// writer that writes fields only; the bytes such a writer then sends are
// those of the appended block.
void append_headers_as_fields(Response& response);

// A bare status answer with an empty body.
Response make_response(bhttp::status status);
// A plain-text answer.
Response text_response(bhttp::status status, std::string body);

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// `response` as the task a handler or layer returns, for one that answers
// without waiting and so can be a plain function rather than a coroutine.
boost::asio::awaitable<Response> answer_now(Response response);

}  // namespace varnhold::http
