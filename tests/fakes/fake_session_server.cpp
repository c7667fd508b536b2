#include "fakes/fake_session_server.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <future>
#include <memory>

#include "core/with_error_code.hpp"

namespace varnhold::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Bounds of every loop and wait below.
constexpr std::size_t max_accepts = 1'000'000;
constexpr std::size_t max_request_bytes = 64 * 1024;
constexpr auto connection_limit = 30s;
constexpr auto hold_limit = 10s;

}  // namespace

FakeSessionServer::FakeSessionServer(const TestCa& ca, std::vector<std::string> names)
    : ssl_(asio::ssl::context::tls_server) {
  CertifiedKey leaf = ca.issue(names, {"127.0.0.1"});
  ssl_.use_certificate_chain(asio::buffer(leaf.certificate_pem));
  ssl_.use_private_key(asio::buffer(leaf.private_key_pem), asio::ssl::context::pem);
  acceptor_.open(tcp::v4());
  acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor_.listen();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FakeSessionServer::~FakeSessionServer() {
  io_.stop();
  thread_.join();
}

void FakeSessionServer::answer(std::string reply, bool close_notify) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
  close_notify_ = close_notify;
}

void FakeSessionServer::limit_to_tls12() {
  SSL_CTX_set_max_proto_version(ssl_.native_handle(), TLS1_2_VERSION);
}

std::vector<std::string> FakeSessionServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeSessionServer::keep_requests(bool keep) {
  std::lock_guard lock(mutex_);
  keep_requests_ = keep;
}

template <class F>
void FakeSessionServer::on_io(F f) {
  std::promise<void> done;
  asio::post(io_, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

void FakeSessionServer::hold(std::size_t count, std::chrono::milliseconds delay) {
  on_io([this, count, delay] {
    hold_count_ = count;
    waiting_ = 0;
    delay_ = delay;
    gate_.expires_after(hold_limit);
  });
}

void FakeSessionServer::answer_at_once() {
  on_io([this] {
    hold_count_ = 0;
    delay_ = {};
    gate_.cancel();
  });
}

asio::awaitable<void> FakeSessionServer::accept_loop() {
  for (std::size_t i = 0; i < max_accepts; ++i) {
    error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(with(ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // out of descriptors for a moment, say
    // The reply and the close notification are two writes; Nagle would hold
    // the second back for the client's delayed ACK.
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakeSessionServer::serve(tcp::socket socket) {
  using Stream = asio::ssl::stream<tcp::socket>;
  auto tls = std::make_shared<Stream>(std::move(socket), ssl_);
  // A client that stalls must not keep its connection for ever.
  asio::steady_timer guard(io_, connection_limit);
  guard.async_wait([weak = std::weak_ptr<Stream>(tls)](const error_code& ec) {
    if (auto stream = weak.lock(); stream && !ec) {
      error_code ignored;
      stream->lowest_layer().close(ignored);
    }
  });
  error_code ec;
  co_await tls->async_handshake(asio::ssl::stream_base::server, with(ec));
  if (ec) co_return;
  std::string data;
  auto buffer = asio::dynamic_buffer(data, max_request_bytes);
  std::size_t head = co_await asio::async_read_until(*tls, buffer, "\r\n\r\n", with(ec));
  if (ec) co_return;
  std::size_t length = 0;
  if (auto at = data.find("Content-Length: "); at != std::string::npos && at < head) {
    const char* first = data.data() + at + 16;
    std::from_chars(first, data.data() + head, length);
  }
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
    asio::steady_timer wait(io_, delay_);
    co_await wait.async_wait(with(ec));
  }

  const bool join = data.starts_with("POST /session/minecraft/join HTTP/1.1\r\n");
  std::string reply;
  bool close_notify = true;
  {
    std::lock_guard lock(mutex_);
    if (keep_requests_) requests_.push_back(data);
    reply = reply_;
    close_notify = close_notify_;
  }
  auto out = asio::buffer(reply);
  co_await asio::async_write(*tls, out, with(ec));
  if (ec) co_return;
  ++answered_;
  if (join) ++joins_;
  if (close_notify) co_await tls->async_shutdown(with(ec));
}

}  // namespace varnhold::test
