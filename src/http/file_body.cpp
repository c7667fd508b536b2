#include "http/file_body.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/blocking.hpp"

namespace varnhold::http {

namespace {

std::atomic<std::size_t> open_bodies{0};

}  // namespace

std::shared_ptr<const FileBody> FileBody::open(int fd, std::uint64_t offset, std::uint64_t length) {
  if (open_bodies.fetch_add(1) >= max_open_file_bodies) {
    open_bodies.fetch_sub(1);
    ::close(fd);
    return nullptr;
  }
  try {
    return std::make_shared<const FileBody>(Permit{}, fd, offset, length);
  } catch (...) {
    open_bodies.fetch_sub(1);
    ::close(fd);
    throw;
  }
}

std::size_t FileBody::open_count() {
  return open_bodies.load();
}

FileBody::FileBody(Permit, int fd, std::uint64_t offset, std::uint64_t length)
    : fd_(fd), offset_(offset), length_(length) {}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
  open_bodies.fetch_sub(1);
}

std::optional<std::string> FileBody::read(std::uint64_t from, std::size_t count) const {
  if (from > length_) return std::nullopt;
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, length_ - from));
  std::string data(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n =
        ::pread(fd_, data.data() + done, count - done, static_cast<off_t>(offset_ + from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return data;
}

boost::asio::awaitable<std::optional<std::string>> read_piece(std::shared_ptr<const FileBody> body,
                                                              std::uint64_t from) {
  auto job = [body = std::move(body), from]() -> Result<std::optional<std::string>> {
    return body->read(from, file_body_piece);
  };
  Result<std::optional<std::string>> piece = co_await run_blocking(std::move(job));
  if (!piece) co_return std::nullopt;
  co_return std::move(*piece);
}

}  // namespace varnhold::http
