#pragma once
// Pieces shared by the HTTP/1.1 and HTTP/2 connections (internal to http/).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "http/limits.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

namespace varnhold::http {

// What every connection of one listener shares (immutable after serve starts,
// but for the counters inside `limits`).
struct ConnectionShared {
  Handler handler;
  ServerOptions options;
  std::shared_ptr<ListenerLimits> limits;
};

// A response the connection layer makes itself, decorated like the handler chain's.
Response connection_response(bhttp::status status, const ServerOptions& options);

// The last X-Forwarded-For field's value, the one the nearest proxy wrote;
// empty when there is none.
std::string_view last_forwarded_for(const Fields& fields);

// Counts a client turned away, when the listener counts.
inline void count_refusal(const ConnectionShared& shared, RefusalCause cause) noexcept {
  if (shared.options.metrics) shared.options.metrics->refused(cause);
}

// Counts an answer of the handler chain, when the listener counts.
void count_answer(const ConnectionShared& shared, const Request& request, unsigned status,
                  std::chrono::steady_clock::time_point started) noexcept;

// Runs the handler; an escaping exception becomes a decorated 500. The answer
// is counted by protocol, route and status class, with the time it took.
boost::asio::awaitable<Response> call_handler(const ConnectionShared& shared, Request& request);

// Gives the response the framing it needs: no body for statuses that cannot
// have one, otherwise a Content-Length that matches the body (or the file
// body, which such a status drops). A HEAD answer
// keeps the handler's Content-Length (the body is dropped when writing).
void frame_response(Response& response, bool head_request);

}  // namespace varnhold::http
