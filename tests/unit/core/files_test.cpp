#include "core/files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace varnhold {
namespace {
using test::TempDir;

TEST(ReadFile, GivesTheExactBytesOrNoneWhenMissing) {
  TempDir dir;
  // Larger than one read, with a NUL and a byte that is not UTF-8.
  std::string bytes(40000, 'x');
  bytes += std::string("\0\xff end", 6);
  dir.write("big", bytes);
  dir.write("empty", "");

  auto big = read_file(dir / "big");
  ASSERT_TRUE(big.has_value()) << big.error().message;
  ASSERT_TRUE(big->has_value());
  EXPECT_EQ(**big, bytes);

  auto empty = read_file(dir / "empty");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_EQ(**empty, "");

  auto missing = read_file(dir / "missing.toml");
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->has_value());
}

TEST(ReadFile, UnreadablePathsAreErrorsWithTheSystemText) {
  TempDir dir;
  dir.write("file", "x");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::string name;
    std::errc code;
  };
  const Case cases[] = {
      {"folder", std::errc::is_a_directory},
      {"file/below", std::errc::not_a_directory},
      {"missing/below", std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    auto result = read_file(dir / c.name);
    // ENOENT for any part of the path counts as "no file".
    if (c.code == std::errc::no_such_file_or_directory) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_FALSE(result->has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().message, std::make_error_code(c.code).message()) << c.name;
  }
}

}  // namespace
}  // namespace varnhold
