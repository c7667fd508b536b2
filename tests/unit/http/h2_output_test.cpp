#include "http/h2_output.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace varnhold::http {
namespace {

std::string joined(std::span<const boost::asio::const_buffer> buffers) {
  std::string out;
  for (const auto& buffer : buffers)
    out.append(static_cast<const char*>(buffer.data()), buffer.size());
  return out;
}

// Copied bytes and referenced ones come out in the order they went in, the
// referenced ones in place, held until the write is done.
TEST(H2Output, ReferencesSharedBytesInOrderAndHoldsThemUntilCleared) {
  auto kept = std::make_shared<const std::string>("0123456789abcdef");
  const std::string_view bytes = *kept;
  H2Output output;
  output.append("head1");
  output.append_shared(kept, bytes.substr(0, 8));
  output.append("head2");
  output.append_shared(kept, bytes.substr(8));
  output.append_shared(kept, bytes.substr(0, 0));  // an empty frame adds nothing
  output.append("tail");

  const auto buffers = output.buffers();
  ASSERT_EQ(buffers.size(), 5u);
  EXPECT_EQ(buffers[1].data(), kept->data());
  EXPECT_EQ(buffers[3].data(), kept->data() + 8);
  EXPECT_EQ(joined(buffers), "head101234567head289abcdeftail");
  EXPECT_EQ(output.size(), 14u + kept->size());
  EXPECT_EQ(kept.use_count(), 2);  // held once for its frames

  output.clear();
  EXPECT_TRUE(output.empty());
  EXPECT_EQ(kept.use_count(), 1);
  output.append("next");
  EXPECT_EQ(joined(output.buffers()), "next");
}

// One write stays within its batch sizes and within what one system call
// gathers.
TEST(H2Output, IsFullAtTheBatchSizeOrAtTheGatherLimit) {
  auto small = std::make_shared<const std::string>(10, 's');
  H2Output by_pieces;
  int pieces = 0;
  while (!by_pieces.full()) {
    by_pieces.append("hdr");
    by_pieces.append_shared(small, *small);
    ++pieces;
  }
  EXPECT_LT(by_pieces.buffers().size(), 64u);
  EXPECT_GT(pieces, 8);

  // Copied bytes take memory: a smaller batch of them than of referenced ones.
  H2Output copied;
  copied.append(std::string(64 * 1024 - 1, 'c'));
  EXPECT_FALSE(copied.full());
  copied.append("c");
  EXPECT_TRUE(copied.full());

  auto big = std::make_shared<const std::string>(16384, 'b');
  H2Output referenced;
  for (int i = 0; i < 15; ++i) referenced.append_shared(big, *big);
  EXPECT_FALSE(referenced.full());
  referenced.append_shared(big, *big);
  EXPECT_TRUE(referenced.full());
}

}  // namespace
}  // namespace varnhold::http
