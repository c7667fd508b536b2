#pragma once
// A response body that stays in its file: the connection reads it in pieces
// on the blocking pool while it writes, so that a large file never sits in
// memory whole and a slow reader holds one piece at a time.
//
// - The body is `length` bytes of an open file from `offset`; the descriptor
//   is owned and closed with the last reference.
// - The length is fixed when the answer is made (Content-Length says it). A
//   file that shrinks meanwhile cannot keep that promise: a piece comes back
//   short and the connection ends the answer abnormally (HTTP/1.1 closes the
//   connection, h2c resets the stream) rather than send a truncated body as
//   if whole.
// - Each holds a descriptor for as long as its answer is being written, which
//   a client can stretch (an h2c window kept shut, up to 100 streams per
//   connection). So at most max_open_file_bodies exist at once: the
//   descriptors kept back for state files and the outbound client stay free.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace varnhold::http {

inline constexpr std::size_t max_open_file_bodies = 64;
// What one client address group (http/limits.hpp) may hold of them, so that
// one client cannot take every slot from the others.
inline constexpr std::size_t max_open_file_bodies_per_address = 16;

class FileBody {
  struct Permit {};  // only open() makes one, so every instance is counted

 public:
  // Takes ownership of `fd`; none (and `fd` closed) when max_open_file_bodies
  // are open already, or `client`'s group holds its share of them (a client
  // counted in no group, such as a trusted proxy, meets the total only).
  static std::shared_ptr<const FileBody> open(
      int fd, std::uint64_t offset, std::uint64_t length,
      std::optional<boost::asio::ip::address> client = std::nullopt);
  // The file bodies open now.
  static std::size_t open_count();

  FileBody(Permit, int fd, std::uint64_t offset, std::uint64_t length,
           std::optional<boost::asio::ip::address> client);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::uint64_t size() const { return length_; }

  // Bytes [from, from + count) of the body, count clipped to its end; none
  // when the file no longer holds them all (it shrank, or a read failed).
  // Blocks on the disk: call it on the blocking pool.
  std::optional<std::string> read(std::uint64_t from, std::size_t count) const;

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::optional<boost::asio::ip::address> client_;
};

// The size of the pieces the connections read and write.
inline constexpr std::size_t file_body_piece = 64 * 1024;

// `body->read(from, file_body_piece)` on the blocking pool, resumed on the
// caller's executor.
boost::asio::awaitable<std::optional<std::string>> read_piece(std::shared_ptr<const FileBody> body,
                                                              std::uint64_t from);

}  // namespace varnhold::http
