#pragma once
// What the h2c connection writes in one go: the bytes nghttp2 serialises,
// copied into a small buffer of the output's own, and between them the
// bodies of DATA frames that stay where they are (a cached file's bytes),
// referenced by the write instead of copied.
//
// - The owners of the referenced bytes are held until clear(), which the
//   writer calls once the write that reads them has completed: a stream
//   reset or a connection closed mid-write cannot free them under it.
// - full() bounds one write: the bytes it copies (the connection's memory),
//   its bytes in all, and the buffers one gathered write takes in one system
//   call.

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold::http {

class H2Output {
 public:
  // Appends a copy of `bytes`.
  void append(std::string_view bytes) { copied_.append(bytes); }
  // Appends `bytes` by reference; `owner` keeps them alive until clear().
  void append_shared(const std::shared_ptr<const void>& owner, std::string_view bytes);

  bool empty() const { return copied_.empty() && shared_.empty(); }
  // All bytes appended, copied and referenced.
  std::size_t size() const { return copied_.size() + shared_bytes_; }
  // Whether one more append would make the write too big.
  bool full() const;

  // The bytes in order; valid until the next append or clear().
  std::span<const boost::asio::const_buffer> buffers();

  // Empties it after a write and lets go of the owners.
  void clear();
  // While waiting, keeps no more than `kept_bytes` of buffer (and only small
  // lists): a burst of answers grew them.
  void shrink(std::size_t kept_bytes);

 private:
  // Referenced bytes, placed after the first `copied_before` copied bytes.
  struct Shared {
    std::size_t copied_before;
    std::string_view bytes;
  };

  std::string copied_;
  std::vector<Shared> shared_;
  std::size_t shared_bytes_ = 0;
  std::vector<std::shared_ptr<const void>> owners_;
  std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace varnhold::http
