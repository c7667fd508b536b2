#pragma once
// The listener: accepts connections on a bound acceptor and serves each one,
// HTTP/1.1 or HTTP/2 (cleartext, prior knowledge) on the same port, on one of
// the runtime's contexts.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.hpp"
#include "core/metrics.hpp"
#include "http/limits.hpp"
#include "http/message.hpp"
#include "http/runtime.hpp"

namespace varnhold::http {

struct ServerOptions {
  // A request's header block must have arrived this long after the server
  // started waiting for it (from accept for the first request, from the first
  // byte of a later request on a kept-alive connection).
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  // A connection with no request in progress is closed after this long; also
  // the limit for a stalled body read or response write.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(75);
  // Request line plus header fields (HTTP/1.1), or the decoded header list
  // (HTTP/2). 64 KiB leaves room for large cookies; larger gets 431.
  std::size_t max_header_bytes = 64 * 1024;
  // From the first byte of a request until its body is complete: a client
  // that trickles its body cannot hold a connection for longer (408, closed).
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
  // Request bodies are buffered up to this size; a larger body reaches the
  // handler as BodyError::too_large with nothing buffered.
  std::size_t body_limit = 2 * 1024 * 1024;
  // Bytes of requests still arriving, over all connections: bodies being
  // buffered and the decoded header lists of HTTP/2 streams whose request has
  // not been answered. Counted as the bytes arrive, never by a declared
  // length. A body that does not fit is refused with 503 and its connection
  // closed; an HTTP/2 header list that does not fit resets its stream
  // (ENHANCE_YOUR_CALM).
  std::size_t body_budget = 64 * 1024 * 1024;
  // What one connection, and one client address (an IPv6 client by its /64;
  // a trusted reverse proxy not counted), may hold of that
  // budget, so that no single client takes it from the others. A connection's
  // share holds at least one whole body of `body_limit`.
  std::size_t body_budget_per_connection = 4 * 1024 * 1024;
  std::size_t body_budget_per_address = 16 * 1024 * 1024;
  // Open connections over all (0: from the descriptor limit and the memory
  // budget, see default_max_connections) and per client address (loopback
  // ones included; a trusted reverse proxy is not counted per address).
  // Beyond either, a connection is answered 503 and closed.
  std::size_t max_connections = 0;
  std::size_t max_connections_per_address = 256;
  // The reverse proxy in front (config.toml's trusted_proxy), if any.
  std::optional<boost::asio::ip::address> trusted_proxy;
  // Applied to every response the connection layer makes itself (400, 431,
  // 500), so those carry the same headers as the handler chain's answers.
  std::function<void(Response&)> decorate;
  // Where answered requests and refused clients are counted; none: not counted.
  std::shared_ptr<Metrics> metrics;
};

// The caps that `options` sets for one listener.
std::shared_ptr<ListenerLimits> make_listener_limits(const ServerOptions& options);

// Accepts forever on `acceptor` (already bound and listening), serving every
// connection on `runtime.next()` with `handler`. Transient accept failures
// (descriptor or memory exhaustion, aborted connections) are waited out.
// Returns only when accepting fails permanently (for instance, the acceptor
// was closed). `limits` (from make_listener_limits) may be given by a caller
// that watches its counters.
boost::asio::awaitable<Result<void>> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                           Runtime& runtime, Handler handler, ServerOptions options,
                                           std::shared_ptr<ListenerLimits> limits = nullptr);

// How many times accepting, on any listener of this process, has met a
// shortage of descriptors or memory and waited for it to pass. Lets a test or
// an operator see that the server was starved rather than idle.
std::uint64_t accept_shortages();

}  // namespace varnhold::http
