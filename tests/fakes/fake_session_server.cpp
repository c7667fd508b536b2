/*
 * Reads one HTTP request per TLS connection, optionally holds it, then writes the scripted reply
 * and ends the connection. The test's thread sets the reply and reads the requests under a mutex.
 * The hold state has no lock and is instead changed by tasks posted to the server's thread, where
 * serve uses it. Counters are atomic, so they can be read from either side.
 */
#include "fakes/fake_session_server.hpp"

#include <array>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <memory>

#include "core/with_error_code.hpp"

namespace varnhold::test {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Bounds of every loop and wait below.
constexpr std::size_t max_request_bytes = 64 * 1024;
constexpr auto connection_limit = 30s;
constexpr auto hold_limit = 10s;

LoopbackOptions session_options(std::vector<std::string> names) {
  LoopbackOptions options;
  options.dns_names = std::move(names);
  options.ip_addresses = {"127.0.0.1"};
  // The reply and the close notification are two writes; Nagle would hold
  // the second back for the client's delayed ACK.
  options.no_delay = true;
  // A client that stalls must not keep its connection for ever.
  options.connection_limit = connection_limit;
  return options;
}

}  // namespace

FakeSessionServer::FakeSessionServer(const TestCa& ca, std::vector<std::string> names)
    : server_(
          ca, [this](std::shared_ptr<TlsStream> tls) { return serve(std::move(tls)); },
          session_options(std::move(names))) {}

FakeSessionServer::~FakeSessionServer() {
  server_.stop();
}

void FakeSessionServer::answer(std::string reply, bool close_notify) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
  close_notify_ = close_notify;
}

void FakeSessionServer::limit_to_tls12() {
  // Set on the shared context, so it affects connections whose TLS object is created afterwards.
  SSL_CTX_set_max_proto_version(server_.tls().native_handle(), TLS1_2_VERSION);
}

std::vector<std::string> FakeSessionServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeSessionServer::keep_requests(bool keep) {
  std::lock_guard lock(mutex_);
  keep_requests_ = keep;
}

void FakeSessionServer::hold(std::size_t count, std::chrono::milliseconds delay) {
  server_.run_on_thread([this, count, delay] {
    hold_count_ = count;
    waiting_ = 0;
    delay_ = delay;
    // The limit runs from this call, not from the first request held.
    gate_.expires_after(hold_limit);
  });
}

void FakeSessionServer::answer_at_once() {
  server_.run_on_thread([this] {
    hold_count_ = 0;
    delay_ = {};
    gate_.cancel();
  });
}

asio::awaitable<void> FakeSessionServer::serve(std::shared_ptr<TlsStream> tls) {
  error_code ec;
  std::string data;
  auto buffer = asio::dynamic_buffer(data, max_request_bytes);
  // Returns the length up to and including the blank line; data may already hold some of the body
  // beyond it.
  std::size_t head = co_await asio::async_read_until(*tls, buffer, "\r\n\r\n", with(ec));
  if (ec) co_return;
  std::size_t length = 0;
  // The prefix is 16 characters long and matched by exact case. Without it, length stays 0 and no
  // body is awaited.
  if (auto at = data.find("Content-Length: "); at != std::string::npos && at < head) {
    const char* first = data.data() + at + 16;
    std::from_chars(first, data.data() + head, length);
  }
  // head is at most the limit, so the subtraction cannot wrap, whereas head + length could for a
  // huge length.
  if (length > max_request_bytes - head) co_return;
  for (std::size_t i = 0; i < max_request_bytes && data.size() < head + length; ++i) {
    std::array<char, 4096> chunk;
    auto space = asio::buffer(chunk);
    std::size_t n = co_await tls->async_read_some(space, with(ec));
    if (ec) co_return;
    data.append(chunk.data(), n);
  }

  if (hold_count_ > 0) {
    // The last one to arrive opens the gate for all.
    if (++waiting_ >= hold_count_) {
      gate_.cancel();
    } else {
      co_await gate_.async_wait(with(ec));
    }
  }
  if (delay_.count() > 0) {
    asio::steady_timer wait(server_.context(), delay_);
    co_await wait.async_wait(with(ec));
  }

  const bool join = data.starts_with("POST /session/minecraft/join HTTP/1.1\r\n");
  std::string reply;
  bool close_notify = true;
  {
    // Copies the reply so that the lock is released before the write suspends; a later answer()
    // changes the next reply, not this one.
    std::lock_guard lock(mutex_);
    if (keep_requests_) requests_.push_back(data);
    reply = reply_;
    close_notify = close_notify_;
  }
  auto out = asio::buffer(reply);
  co_await asio::async_write(*tls, out, with(ec));
  if (ec) co_return;
  // Counted after the write succeeds, so a client may have its reply slightly before the count
  // moves.
  ++answered_;
  if (join) ++joins_;
  if (close_notify) co_await tls->async_shutdown(with(ec));
}

}  // namespace varnhold::test
