/*
 * Counts open file bodies in total and per client address, and reads their bytes by absolute
 * position, so no shared file offset is involved. open() takes a slot from the total, then one
 * from the client's share, and only then builds the object; the destructor closes the descriptor
 * and gives both back. read_piece() runs read() on the blocking pool, its job holding a reference
 * that keeps the descriptor open until the read ends.
 */
#include "http/file_body.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "core/blocking.hpp"

namespace varnhold::http {

namespace {

std::atomic<std::size_t> open_bodies{0};

// The bodies each client group holds; an entry goes with its last body.
std::mutex groups_mutex;
std::map<boost::asio::ip::address, std::size_t> open_by_group;

bool take_group_share(const std::optional<boost::asio::ip::address>& client) {
  if (!client) return true;
  std::lock_guard lock(groups_mutex);
  // A new address starts at 0, below the limit of 16, so a refusal never leaves an empty entry
  // behind.
  std::size_t& held = open_by_group[*client];
  if (held >= max_open_file_bodies_per_address) return false;
  ++held;
  return true;
}

void give_group_share(const std::optional<boost::asio::ip::address>& client) {
  if (!client) return;
  std::lock_guard lock(groups_mutex);
  auto it = open_by_group.find(*client);
  if (it == open_by_group.end()) return;
  if (--it->second == 0) open_by_group.erase(it);
}

}  // namespace

std::shared_ptr<const FileBody> FileBody::open(int fd, std::uint64_t offset, std::uint64_t length,
                                               std::optional<boost::asio::ip::address> client) {
  // fetch_add returns the count before this body: 63 admits the 64th, 64 is undone. Adding before
  // testing keeps two threads from both taking the last slot.
  if (open_bodies.fetch_add(1) >= max_open_file_bodies) {
    open_bodies.fetch_sub(1);
    ::close(fd);
    return nullptr;
  }
  if (!take_group_share(client)) {
    open_bodies.fetch_sub(1);
    ::close(fd);
    return nullptr;
  }
  try {
    return std::make_shared<const FileBody>(Permit{}, fd, offset, length, client);
  } catch (...) {
    // No destructor runs when construction fails, so both counts are returned here.
    give_group_share(client);
    open_bodies.fetch_sub(1);
    ::close(fd);
    throw;
  }
}

std::size_t FileBody::open_count() {
  return open_bodies.load();
}

FileBody::FileBody(Permit, int fd, std::uint64_t offset, std::uint64_t length,
                   std::optional<boost::asio::ip::address> client)
    : fd_(fd), offset_(offset), length_(length), client_(std::move(client)) {}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
  give_group_share(client_);
  open_bodies.fetch_sub(1);
}

std::optional<std::string> FileBody::read(std::uint64_t from, std::size_t count) const {
  if (from > length_) return std::nullopt;
  // With length 100 and from 90, count becomes 10; from 100 gives an empty string, not none.
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, length_ - from));
  std::string data(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n =
        ::pread(fd_, data.data() + done, count - done, static_cast<off_t>(offset_ + from + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before count bytes were read.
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
