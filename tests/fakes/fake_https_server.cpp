/*
 * Serves scripted answers over TLS and keeps a record of what clients sent. LoopbackServer starts
 * the serve coroutine for a connection, which parses requests in a loop, copies each into a
 * RecordedRequest, lets answer_for choose the answer and writes it out. Ordinary answers go
 * through serialize, while raw or deliberately mis-framed ones are written piece by piece on a
 * separate path. The test's thread and the connections share the queues, handlers and records
 * under one mutex. An answer has to be scripted before its request arrives, or the client gets the
 * 404.
 */
#include "fakes/fake_https_server.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "fmt/format.h"
#include "support/loopback_server.hpp"

namespace varnhold::test {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Lowers ASCII letters alone, whatever the locale: 'H' (72) becomes 'h' (104), and other bytes
    // compare as they are.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first match wins. The view points into the list's own string, so it holds only while the
// list lives unchanged.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Written by hand rather than with Beast's serializer, which groups repeated
// header names: the script's header order goes out unchanged.
std::string head(const ScriptedResponse& answer) {
  // Stops short of the blank line that ends the header block, so that callers can still add their
  // framing headers; each caller must write that blank line itself.
  std::string out = fmt::format("HTTP/1.1 {} Scripted\r\n", answer.status);
  for (const auto& [name, value] : answer.headers) out += fmt::format("{}: {}\r\n", name, value);
  return out;
}

// Needs declared_content_length to be set, which serve checks before calling. A body of 3 bytes
// declared as 10 leaves the client waiting for 7 more.
std::string raw_with_declared_length(const ScriptedResponse& answer) {
  return head(answer) + fmt::format("Content-Length: {}\r\n\r\n", *answer.declared_content_length) +
         answer.body;
}

std::string serialize(const ScriptedResponse& answer, bool keep_alive) {
  std::string out = head(answer);
  if (!keep_alive) out += "Connection: close\r\n";
  if (answer.chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t kChunk = 16 * 1024;
    // Each piece is preceded by its size in hex. A body of 40000 bytes goes out as 4000, 4000 and
    // 1c40 (16384 + 16384 + 7232). An empty body skips the loop, as a chunk of size zero would
    // mean the end.
    for (std::size_t at = 0; at < answer.body.size(); at += kChunk) {
      auto piece = std::string_view(answer.body).substr(at, kChunk);
      out += fmt::format("{:x}\r\n", piece.size());
      out += piece;
      out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
  }
  // A scripted Content-Length wins, however its name is capitalised, so the answer does not carry
  // two of them.
  if (!find_header(answer.headers, "content-length")) {
    out += fmt::format("Content-Length: {}\r\n", answer.body.size());
  }
  out += "\r\n";
  out += answer.body;
  return out;
}

LoopbackOptions certificate_names(const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses) {
  LoopbackOptions options;
  options.dns_names = dns_names;
  options.ip_addresses = ip_addresses;
  return options;
}

}  // namespace

// The view borrows from this record. Since requests() returns copies, keep the returned vector in
// a variable before holding on to a header from it.
std::optional<std::string_view> RecordedRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

ScriptedResponse json_response(unsigned status, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

struct FakeHttpsServer::Impl {
  using Route = std::pair<std::string, std::string>;

  // The handler captures this and may run as soon as the server accepts. Members are initialised
  // in declaration order, so the mutex and maps already exist by then.
  Impl(const TestCa& ca, LoopbackOptions options)
      : server(
            ca, [this](std::shared_ptr<TlsStream> stream) { return serve(std::move(stream)); },
            std::move(options)) {}

  // Mutable so that the const requests() overloads can lock it. It is not held across a co_await.
  mutable std::mutex mutex;
  std::map<Route, std::deque<ScriptedResponse>> queued;  // guarded by mutex
  std::map<Route, ScriptHandler> handlers;               // guarded by mutex
  std::vector<RecordedRequest> recorded;                 // guarded by mutex
  // Last: it stops before the state its connections use goes.
  LoopbackServer server;

  // Records the request and picks its answer under one lock. With two answers queued and a handler
  // set, the first two requests drain the queue and the third reaches the handler.
  ScriptedResponse answer_for(const RecordedRequest& request) {
    ScriptHandler handler;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      Route route{request.method, request.path};
      // A drained queue stays in the map, so finding the route is not enough: front() on an empty
      // deque would be undefined.
      if (auto q = queued.find(route); q != queued.end() && !q->second.empty()) {
        ScriptedResponse answer = std::move(q->second.front());
        q->second.pop_front();
        return answer;
      }
      // Copied out so that it runs after the lock is released. A handler may then call enqueue, on
      // or requests, which would deadlock on this non-recursive mutex otherwise.
      if (auto h = handlers.find(route); h != handlers.end()) handler = h->second;
    }
    // An exception derived from std::exception ends up in serve's catch, and the client sees its
    // connection close without an answer.
    if (handler) return handler(request);
    ScriptedResponse missing;
    missing.status = 404;
    missing.body = fmt::format("no scripted answer for {} {}", request.method, request.path);
    return missing;
  }

  // Sends `piece` `count` times in writes of about 64 KiB.
  static asio::awaitable<void> send_repeated(TlsStream& stream, const std::string& piece,
                                             std::size_t count) {
    // An empty piece would divide by zero below.
    if (piece.empty() || count == 0) co_return;
    // A piece of 1000 bytes gives 65 per batch; one larger than 64 KiB gives 0, raised to 1 so
    // that the loop advances.
    const std::size_t per_batch = std::max<std::size_t>(1, 64 * 1024 / piece.size());
    std::string batch;
    for (std::size_t i = 0; i < std::min(per_batch, count); ++i) batch += piece;
    for (std::size_t left = count; left > 0;) {
      // The last write sends a prefix of the batch: 200 pieces at 65 per batch go out as 65, 65,
      // 65 and 5.
      const std::size_t n = std::min(per_batch, left);
      auto out = asio::buffer(batch.data(), n * piece.size());
      co_await asio::async_write(stream, out, asio::use_awaitable);
      left -= n;
    }
  }

  // The coroutine's frame owns the shared pointer, which keeps the stream alive across every
  // suspension.
  asio::awaitable<void> serve(std::shared_ptr<TlsStream> tls) {
    TlsStream& stream = *tls;
    try {
      // Outlives the loop's iterations because a read may take in bytes of the next request, which
      // the next parser must find here. The parser is new each time, as it handles a single
      // message.
      boost::beast::flat_buffer buffer;
      for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        // Must be set before the read. A larger body makes the read throw, which ends the
        // connection.
        parser.body_limit(64 * 1024 * 1024);
        // Also throws when the client closes an idle connection, so the catch below is the usual
        // way out of this loop.
        co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
        auto request = parser.release();

        RecordedRequest record;
        record.method = std::string(request.method_string());
        record.target = std::string(request.target());
        // "/a?x=1" splits into "/a" and "x=1". Without '?', the position is npos and substr(0,
        // npos) yields the whole target.
        auto question = record.target.find('?');
        record.path = record.target.substr(0, question);
        if (question != std::string::npos) record.query = record.target.substr(question + 1);
        for (const auto& field : request) {
          record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        record.body = std::move(request.body());

        ScriptedResponse answer = answer_for(record);
        // The request is already recorded at this point, so a test can see it while the answer is
        // delayed. The wait comes before the close check, so a close can be delayed too.
        if (answer.delay.count() > 0) {
          asio::steady_timer timer(server.context(), answer.delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
        if (answer.close_connection) co_return;  // the socket closes with the stream
        if (answer.raw || answer.declared_content_length) {
          // `raw` wins when both are set. The bytes need a named local, since the buffer only
          // refers to them and the write may suspend.
          std::string bytes = answer.raw ? *answer.raw : raw_with_declared_length(answer);
          auto out = asio::buffer(bytes);
          co_await asio::async_write(stream, out, asio::use_awaitable);
          co_await send_repeated(stream, answer.repeat, answer.repeat_count);
          auto tail = asio::buffer(answer.raw_tail);
          if (!answer.raw_tail.empty())
            co_await asio::async_write(stream, tail, asio::use_awaitable);
          if (answer.cut_after_sending) co_return;  // the socket closes with the stream
          // The client alone decides when a mis-framed answer ends; a well
          // framed one may be followed by another request.
          continue;
        }

        std::string bytes = serialize(answer, request.keep_alive());
        auto out = asio::buffer(bytes);
        co_await asio::async_write(stream, out, asio::use_awaitable);
        if (!request.keep_alive()) co_return;
      }
    } catch (const std::exception&) {
      // The client closed or broke the connection: nothing to answer.
    }
  }
};

FakeHttpsServer::FakeHttpsServer(const TestCa& ca, const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses)
    : impl_(std::make_unique<Impl>(ca, certificate_names(dns_names, ip_addresses))) {}

FakeHttpsServer::~FakeHttpsServer() = default;

std::uint16_t FakeHttpsServer::port() const {
  return impl_->server.port();
}

std::string FakeHttpsServer::base_url() const {
  return fmt::format("https://127.0.0.1:{}", impl_->server.port());
}

// Nothing is inserted between the two parts, so the argument brings its own leading slash.
std::string FakeHttpsServer::url(std::string_view path_and_query) const {
  return base_url() + std::string(path_and_query);
}

// The path must be given without a query: lookups use the part of the target before '?', so a path
// containing '?' would never match.
void FakeHttpsServer::enqueue(std::string method, std::string path, ScriptedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[{std::move(method), std::move(path)}].push_back(std::move(response));
}

void FakeHttpsServer::on(std::string method, std::string path, ScriptHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

std::size_t FakeHttpsServer::connections() const {
  return impl_->server.accepted();
}

// Returns a copy made under the lock, because connections may append while the caller reads.
std::vector<RecordedRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeHttpsServer::requests(std::string_view method,
                                                       std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    // Exact, case-sensitive comparison; the query plays no part, so "/a?x=1" is found under "/a".
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace varnhold::test
