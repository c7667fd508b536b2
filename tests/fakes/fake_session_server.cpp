#include "fakes/fake_session_server.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace varnhold::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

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

asio::awaitable<void> FakeSessionServer::accept_loop() {
  for (;;) {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakeSessionServer::serve(tcp::socket socket) {
  asio::ssl::stream<tcp::socket> tls(std::move(socket), ssl_);
  error_code ec;
  co_await tls.async_handshake(asio::ssl::stream_base::server,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::string data;
  auto buffer = asio::dynamic_buffer(data);
  std::size_t head = co_await asio::async_read_until(tls, buffer, "\r\n\r\n",
                                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::size_t length = 0;
  if (auto at = data.find("Content-Length: "); at != std::string::npos) {
    length = std::stoul(data.substr(at + 16));
  }
  while (data.size() < head + length) {
    std::array<char, 4096> chunk;
    auto space = asio::buffer(chunk);
    std::size_t n =
        co_await tls.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    data.append(chunk.data(), n);
  }
  std::string reply;
  bool close_notify = true;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(data);
    reply = reply_;
    close_notify = close_notify_;
  }
  auto out = asio::buffer(reply);
  co_await asio::async_write(tls, out, asio::redirect_error(asio::use_awaitable, ec));
  if (close_notify) co_await tls.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace varnhold::test
