#include "http/h2_output.hpp"

namespace varnhold::http {

namespace {

// What one write may copy: the write batch the connection always had.
constexpr std::size_t copied_batch = 64 * 1024;
// What it may send in all: referenced bytes cost no memory of ours, and fewer
// larger writes cost fewer system calls.
constexpr std::size_t write_batch = 256 * 1024;
// Each referenced piece adds up to two buffers (the copied bytes before it,
// then itself), the copied tail one more: no more buffers than a gathered
// write sends in one system call (Asio's limit is 64).
constexpr std::size_t max_shared_pieces = 31;
// What an idle connection keeps of its lists.
constexpr std::size_t kept_entries = 8;

template <class T>
void release_if_large(std::vector<T>& list) {
  if (list.capacity() > kept_entries) std::vector<T>().swap(list);
}

}  // namespace

void H2Output::append_shared(const std::shared_ptr<const void>& owner, std::string_view bytes) {
  if (bytes.empty()) return;
  shared_.push_back(Shared{.copied_before = copied_.size(), .bytes = bytes});
  shared_bytes_ += bytes.size();
  // The frames of one stream follow each other: its owner is held once.
  if (owners_.empty() || owners_.back() != owner) owners_.push_back(owner);
}

bool H2Output::full() const {
  return copied_.size() >= copied_batch || size() >= write_batch ||
         shared_.size() >= max_shared_pieces;
}

std::span<const boost::asio::const_buffer> H2Output::buffers() {
  buffers_.clear();
  std::size_t copied_done = 0;
  for (const Shared& piece : shared_) {
    if (piece.copied_before > copied_done) {
      buffers_.emplace_back(copied_.data() + copied_done, piece.copied_before - copied_done);
      copied_done = piece.copied_before;
    }
    buffers_.emplace_back(piece.bytes.data(), piece.bytes.size());
  }
  if (copied_.size() > copied_done) {
    buffers_.emplace_back(copied_.data() + copied_done, copied_.size() - copied_done);
  }
  return buffers_;
}

void H2Output::clear() {
  copied_.clear();
  shared_.clear();
  shared_bytes_ = 0;
  owners_.clear();
  buffers_.clear();
}

void H2Output::shrink(std::size_t kept_bytes) {
  if (copied_.capacity() > kept_bytes) std::string().swap(copied_);
  release_if_large(shared_);
  release_if_large(owners_);
  release_if_large(buffers_);
}

}  // namespace varnhold::http
